// CRsaPrivateOperation: the RSA private operation of one key, prepared once and used for many
// decryptions: the key's integers, the Montgomery contexts of n, p and q, and a blinding pair
// (A = r^e, Ai = r^-1 mod n) that each use squares and that is drawn afresh from a new random r
// every 32 uses, as OpenSSL's own blinding does.
//
// Contract: Create answers null when the key has no usable modulus, holds negative values, or the
// arithmetic cannot prepare it. Decrypt runs the CRT form when the key has dp and dq (else the
// plain exponent d), always blinded and constant-time in the secret exponents, and checks the
// result with the public exponent; it writes exactly nLength bytes big-endian and answers false
// (nothing reliable written) when the base is not below n, the result does not fit or the check or
// the arithmetic fails. Every secret value is wiped when the object is destroyed.
//
// Threads: Decrypt may run on several threads at once; the shared blinding pair is taken and
// advanced under the object's mutex, everything else is read-only after Create.
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "security/RsaKeys.h"

namespace tvx
{

class CRsaPrivateOperation
{
public:
    static std::shared_ptr<CRsaPrivateOperation> Create(const RsaPublicKey& PublicKey,
                                                        const RsaPrivateKey& PrivateKey);
    ~CRsaPrivateOperation();
    CRsaPrivateOperation(const CRsaPrivateOperation&) = delete;
    CRsaPrivateOperation& operator=(const CRsaPrivateOperation&) = delete;

    // The modulus's byte length.
    int GetKeyBytes() const { return m_iKeyBytes; }

    bool Decrypt(size_t nLength, uint8_t* pOutput, const uint8_t* pCipher, size_t nCipher);

private:
    CRsaPrivateOperation() = default;

    bool Prepare(const RsaPublicKey& PublicKey, const RsaPrivateKey& PrivateKey);
    // Copies of the blinding pair for one use, advancing the shared pair.
    bool TakeBlinding(BIGNUM* pBlind, BIGNUM* pUnblind, BN_CTX* pContext);

    int m_iKeyBytes = 0;
    bool m_bCrt = false;
    BIGNUM* m_pN = nullptr;
    BIGNUM* m_pE = nullptr;
    BIGNUM* m_pD = nullptr;
    BIGNUM* m_pP = nullptr;
    BIGNUM* m_pQ = nullptr;
    BIGNUM* m_pDP = nullptr;
    BIGNUM* m_pDQ = nullptr;
    BIGNUM* m_pQInv = nullptr;
    BN_MONT_CTX* m_pMontN = nullptr;
    BN_MONT_CTX* m_pMontP = nullptr;
    BN_MONT_CTX* m_pMontQ = nullptr;

    std::mutex m_BlindingMutex;
    BIGNUM* m_pBlind = nullptr;
    BIGNUM* m_pUnblind = nullptr;
    // Uses of the current pair; a new pair is drawn at BLINDING_USES.
    int m_iBlindingUses = 0;
};

} // namespace tvx
