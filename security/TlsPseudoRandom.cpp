/*
 * Stretches a secret into as many bytes as the caller asks for, in the TLS 1.0 way and in the SSL
 * 3.0 way. TlsPrf runs PHash twice, once with MD5 and once with SHA-1, and XORs the two streams;
 * PrfSsl nests the plain hashes itself and does not use PHash. No state is kept between calls, so
 * equal inputs give equal output.
 */
#include "security/TlsPseudoRandom.h"

#include <cstring>
#include <vector>

#include "foundation/Hmac.h"
#include "foundation/Md5.h"
#include "foundation/Sha1.h"
#include "foundation/StateScope.h"

namespace tvx
{

namespace
{

constexpr size_t RANDOM_SIZE = 32;
constexpr size_t SSL_PRF_LETTERS = 26;

// The volatile pointer keeps the compiler from dropping these writes to a buffer that is about to
// be freed.
void Wipe(std::vector<uint8_t>& Bytes)
{
    volatile uint8_t* p = Bytes.data();
    for (size_t i = 0; i < Bytes.size(); ++i)
    {
        p[i] = 0;
    }
}

} // namespace

// A(1) is the HMAC of the seed and each later A the HMAC of the one before; output block i is the
// HMAC of A(i) followed by the seed. The key is set once, so the loop relies on Final leaving each
// object ready for another message under it.
bool PHash(const uint8_t* pSecret, size_t nSecret, const uint8_t* pSeed, size_t nSeed, uint8_t* pOutput,
           size_t nOutput, const HashDescriptor* pDescriptor)
{
    TVX_STATE_SCOPE("SSS::PH11");
    // One object computes the A values, the other the output blocks.
    HmacContext Chain;
    HmacContext Block;
    if (!Chain.SetHash(pDescriptor) || !Block.SetHash(pDescriptor) || !Chain.SetKey(nSecret, pSecret) ||
        !Block.SetKey(nSecret, pSecret))
    {
        return false;
    }
    const size_t nDigest = pDescriptor->m_nDigestSize;
    uint8_t abyA[HMAC_MAX_DIGEST_SIZE];
    uint8_t abyOut[HMAC_MAX_DIGEST_SIZE];
    Chain.Update(nSeed, pSeed);
    Chain.Final(nDigest, abyA);
    size_t nDone = 0;
    while (nDone < nOutput)
    {
        Block.Update(nDigest, abyA);
        Block.Update(nSeed, pSeed);
        Block.Final(nDigest, abyOut);
        // The last block is cut to fit: 48 bytes with SHA-1 take 20, 20 and 8.
        const size_t nTake = nOutput - nDone < nDigest ? nOutput - nDone : nDigest;
        memcpy(pOutput + nDone, abyOut, nTake);
        nDone += nTake;
        Chain.Update(nDigest, abyA);
        Chain.Final(nDigest, abyA);
    }
    memset(abyA, 0, sizeof(abyA));
    memset(abyOut, 0, sizeof(abyOut));
    return true;
}

bool TlsPrf(const uint8_t* pSecret, size_t nSecret, const char* szLabel, const uint8_t* pSeed, size_t nSeed,
            uint8_t* pOutput, size_t nOutput)
{
    TVX_STATE_SCOPE("SSS::PRF11");
    // Rounding up makes the halves of an odd secret share the middle byte: for 5 bytes, MD5 gets
    // bytes 0 to 2 and SHA-1 bytes 2 to 4. A 48-byte secret splits into 24 and 24.
    const size_t nHalf = (nSecret + 1) / 2;
    const size_t nLabel = strlen(szLabel);
    std::vector<uint8_t> Seed(nLabel + nSeed);
    memcpy(Seed.data(), szLabel, nLabel);
    if (nSeed > 0)
    {
        memcpy(Seed.data() + nLabel, pSeed, nSeed);
    }
    std::vector<uint8_t> Sha1Part(nOutput);
    const bool bDone =
        PHash(pSecret, nHalf, Seed.data(), Seed.size(), pOutput, nOutput, &g_Md5HashDescriptor) &&
        PHash(pSecret + (nSecret - nHalf), nHalf, Seed.data(), Seed.size(), Sha1Part.data(), nOutput,
              &g_Sha1HashDescriptor);
    // After a failure nothing is combined and pOutput may hold the MD5 stream alone, so it must
    // not be used.
    for (size_t i = 0; bDone && i < nOutput; ++i)
    {
        pOutput[i] ^= Sha1Part[i];
    }
    Wipe(Sha1Part);
    return bDone;
}

// Both randoms must be 32 bytes long, and their order changes the result, so the caller picks it
// for each derivation.
bool PrfSsl(const uint8_t* pSecret, size_t nSecret, const uint8_t* pFirstRandom, const uint8_t* pSecondRandom,
            uint8_t* pOutput, size_t nOutput)
{
    TVX_STATE_SCOPE("SSS::PRFSSL");
    // Each round has its own letter and yields 16 bytes, so 26 letters allow at most 416 bytes;
    // more is refused before anything is written.
    if (nOutput > SSL_PRF_LETTERS * MD5_DIGEST_SIZE)
    {
        return false;
    }
    uint8_t abyLetters[SSL_PRF_LETTERS];
    uint8_t abyInner[SHA1_DIGEST_SIZE];
    uint8_t abyBlock[MD5_DIGEST_SIZE];
    size_t nDone = 0;
    for (size_t i = 1; nDone < nOutput; ++i)
    {
        // Round 1 hashes A, round 2 BB, round 3 CCC; round 26 fills the array exactly with Z.
        memset(abyLetters, static_cast<int>(0x41 + i - 1), i);
        SSha1Context Sha1;
        Sha1Init(&Sha1);
        Sha1Update(&Sha1, i, abyLetters);
        Sha1Update(&Sha1, nSecret, pSecret);
        Sha1Update(&Sha1, RANDOM_SIZE, pFirstRandom);
        Sha1Update(&Sha1, RANDOM_SIZE, pSecondRandom);
        Sha1Final(&Sha1, SHA1_DIGEST_SIZE, abyInner);
        SMd5Context Md5;
        Md5Init(&Md5);
        Md5Update(&Md5, nSecret, pSecret);
        Md5Update(&Md5, SHA1_DIGEST_SIZE, abyInner);
        Md5Final(&Md5, MD5_DIGEST_SIZE, abyBlock);
        const size_t nTake = nOutput - nDone < MD5_DIGEST_SIZE ? nOutput - nDone : MD5_DIGEST_SIZE;
        memcpy(pOutput + nDone, abyBlock, nTake);
        nDone += nTake;
    }
    memset(abyInner, 0, sizeof(abyInner));
    memset(abyBlock, 0, sizeof(abyBlock));
    return true;
}

} // namespace tvx
