// RSA keys read from PKCS#1 DER (RSAPublicKey, RSAPrivateKey).
//
// Contract: RsaPublicKeyInit and RsaPrivateKeyInit initialise every integer and set the byte size to 0;
// RsaPublicKeyFree and RsaPrivateKeyFree wipe and free them. ParseRsaPublicKey and ParseRsaPrivateKey
// read the structure at the reader's current element, which must be an enterable SEQUENCE, and answer 1
// on success and 0 otherwise, without a message (the caller logs and refuses the key); the integers
// may hold partial values after a refusal. uiMaxBits limits every integer (0: no limit). A key is
// usable when its modulus has at least 12 bytes; RsaKeyBytes answers the modulus's byte length then,
// else 0. The private key's modulus is the public key's n; the private byte size is that of p x q.
//
// Threads: no shared state.
#pragma once

#include <cstdint>

#include "security/MultiPrecisionInt.h"

namespace tvx
{

struct DerReader;

struct RsaPublicKey
{
    // Byte size of the modulus, 0 when the key is not usable.
    int m_iBytes;
    MultiPrecisionInt m_N;
    MultiPrecisionInt m_E;
};

struct RsaPrivateKey
{
    // Byte size of p x q.
    int m_iBytes;
    MultiPrecisionInt m_D;
    MultiPrecisionInt m_P;
    MultiPrecisionInt m_Q;
    MultiPrecisionInt m_DP;
    MultiPrecisionInt m_DQ;
    MultiPrecisionInt m_QInv;
};

bool RsaPublicKeyInit(RsaPublicKey* pKey);
void RsaPublicKeyFree(RsaPublicKey* pKey);
bool RsaPrivateKeyInit(RsaPrivateKey* pKey);
void RsaPrivateKeyFree(RsaPrivateKey* pKey);

int RsaKeyBytes(const MultiPrecisionInt* n);
int ParseRsaPublicKey(RsaPublicKey* pKey, uint32_t uiMaxBits, DerReader* pReader);
int ParseRsaPrivateKey(RsaPublicKey* pPublicKey, RsaPrivateKey* pPrivateKey, uint32_t uiMaxBits,
                       DerReader* pReader);

} // namespace tvx
