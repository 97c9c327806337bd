// The key derivation functions of the secure session: P_hash and the TLS 1.0 PRF (RFC 2246
// section 5) and the SSL 3.0 derivation of master secrets and key blocks (RFC 6101).
//
// Contract: outputs of any length are written whole. TlsPrf splits the secret into two halves of
// (s + 1) / 2 bytes, which share the middle byte when s is odd, runs P_MD5 over the first and
// P_SHA1 over the second with the label's characters (no terminator) and the seed as seed, and XORs
// the two. PrfSsl builds its output from SHA-1 over "A", "BB", "CCC" ... with the secret and the two
// randoms in the order given, each digest then MD5-ed with the secret. Answers false when memory
// could not be had; nothing here is logged.
//
// Threads: plain functions; the descriptors are constant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx
{

struct HashDescriptor;

bool PHash(const uint8_t* pSecret, size_t nSecret, const uint8_t* pSeed, size_t nSeed, uint8_t* pOutput,
           size_t nOutput, const HashDescriptor* pDescriptor);
bool TlsPrf(const uint8_t* pSecret, size_t nSecret, const char* szLabel, const uint8_t* pSeed, size_t nSeed,
            uint8_t* pOutput, size_t nOutput);
// At most 26 blocks of 16 bytes exist ("A" to "Z" repeated): longer outputs answer false.
bool PrfSsl(const uint8_t* pSecret, size_t nSecret, const uint8_t* pFirstRandom, const uint8_t* pSecondRandom,
            uint8_t* pOutput, size_t nOutput);

} // namespace tvx
