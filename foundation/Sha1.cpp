/*
 * Computes SHA-1 digests piece by piece. Updates and the final padding run through shared
 * digest-block templates, which receive the local compression function as a template argument.
 * That function folds 64-byte blocks into the five state words with 80 unrolled steps. Finishing
 * writes the state out in big-endian order and then resets the context, so the same record can
 * take the next message.
 */
#include "foundation/Sha1.h"

#include <cstring>

#include "foundation/DigestBlocks.h"

namespace tvx
{

namespace
{

// iBits must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t RotateLeft(uint32_t uiValue, int iBits)
{
    return (uiValue << iBits) | (uiValue >> (32 - iBits));
}

// Works byte by byte, so neither the alignment of pBytes nor the byte order of the machine
// matters: 61 62 63 80 gives 0x61626380.
inline uint32_t LoadBigEndian32(const uint8_t* pBytes)
{
    return (uint32_t(pBytes[0]) << 24) | (uint32_t(pBytes[1]) << 16) | (uint32_t(pBytes[2]) << 8) |
           uint32_t(pBytes[3]);
}

// One step of the compression; the five working words rotate through the parameters, so the
// caller passes them in the order of the step and no copies are made. The message schedule is
// kept as a ring of 16 words.
template <int I>
inline __attribute__((always_inline)) void Sha1Step(uint32_t a, uint32_t& b, uint32_t c, uint32_t d,
                                                    uint32_t& e, uint32_t* w)
{
    uint32_t uiWord;
    if constexpr (I < 16)
    {
        uiWord = w[I];
    }
    else
    {
        // Modulo 16, I + 13, I + 8 and I + 2 are the words 3, 8 and 14 steps back; w[I & 15] holds
        // the one 16 back until the next line overwrites it. Step 16 mixes w[13], w[8], w[2] and
        // w[0].
        uiWord = RotateLeft(w[(I + 13) & 15] ^ w[(I + 8) & 15] ^ w[(I + 2) & 15] ^ w[I & 15], 1);
        w[I & 15] = uiWord;
    }
    if constexpr (I < 20)
    {
        // Takes the bit of c where b has a 1 and the bit of d where b has a 0.
        e += ((b & (c ^ d)) ^ d) + 0x5A827999u;
    }
    else if constexpr (I < 40)
    {
        e += (b ^ c ^ d) + 0x6ED9EBA1u;
    }
    else if constexpr (I < 60)
    {
        e += ((b & c) | (d & (b | c))) + 0x8F1BBCDCu;
    }
    else
    {
        e += (b ^ c ^ d) + 0xCA62C1D6u;
    }
    e += uiWord + RotateLeft(a, 5);
    b = RotateLeft(b, 30);
}

// Step i changes e, and the next step receives that word in the place of a. After five steps each
// word is back under its own letter, so groups can follow one another and the sums after step 79
// line up with puiState.
#define TVX_SHA1_FIVE_STEPS(i)                                                                               \
    Sha1Step<(i)>(a, b, c, d, e, w);                                                                         \
    Sha1Step<(i) + 1>(e, a, b, c, d, w);                                                                     \
    Sha1Step<(i) + 2>(d, e, a, b, c, w);                                                                     \
    Sha1Step<(i) + 3>(c, d, e, a, b, w);                                                                     \
    Sha1Step<(i) + 4>(b, c, d, e, a, w)

void Sha1TransformBlocks(uint32_t* puiState, const uint8_t* pBlocks, size_t nBlocks)
{
    uint32_t w[16];
    for (; nBlocks > 0; --nBlocks, pBlocks += SHA1_BLOCK_SIZE)
    {
        for (int i = 0; i < 16; ++i)
        {
            w[i] = LoadBigEndian32(pBlocks + 4 * i);
        }
        uint32_t a = puiState[0];
        uint32_t b = puiState[1];
        uint32_t c = puiState[2];
        uint32_t d = puiState[3];
        uint32_t e = puiState[4];
        TVX_SHA1_FIVE_STEPS(0);
        TVX_SHA1_FIVE_STEPS(5);
        TVX_SHA1_FIVE_STEPS(10);
        TVX_SHA1_FIVE_STEPS(15);
        TVX_SHA1_FIVE_STEPS(20);
        TVX_SHA1_FIVE_STEPS(25);
        TVX_SHA1_FIVE_STEPS(30);
        TVX_SHA1_FIVE_STEPS(35);
        TVX_SHA1_FIVE_STEPS(40);
        TVX_SHA1_FIVE_STEPS(45);
        TVX_SHA1_FIVE_STEPS(50);
        TVX_SHA1_FIVE_STEPS(55);
        TVX_SHA1_FIVE_STEPS(60);
        TVX_SHA1_FIVE_STEPS(65);
        TVX_SHA1_FIVE_STEPS(70);
        TVX_SHA1_FIVE_STEPS(75);
        puiState[0] += a;
        puiState[1] += b;
        puiState[2] += c;
        puiState[3] += d;
        puiState[4] += e;
    }
}

#undef TVX_SHA1_FIVE_STEPS

} // namespace

void Sha1Init(SSha1Context* pContext)
{
    pContext->m_auiState[0] = 0x67452301u;
    pContext->m_auiState[1] = 0xEFCDAB89u;
    pContext->m_auiState[2] = 0x98BADCFEu;
    pContext->m_auiState[3] = 0x10325476u;
    pContext->m_auiState[4] = 0xC3D2E1F0u;
    pContext->m_uiBlockCountLow = 0;
    pContext->m_uiBlockCountHigh = 0;
    pContext->m_uiBufferedBytes = 0;
}

void Sha1Transform(uint32_t* puiState, const uint8_t* pBlock)
{
    Sha1TransformBlocks(puiState, pBlock, 1);
}

void Sha1Update(SSha1Context* pContext, size_t n, const void* pBytes)
{
    UpdateDigestBlocks<SSha1Context, Sha1TransformBlocks>(pContext, n, pBytes);
}

void Sha1Final(SSha1Context* pContext, size_t n, uint8_t* pOutput)
{
    FinishDigestBlocks<SSha1Context, Sha1TransformBlocks>(pContext, true);
    // Must come before Sha1Init, which overwrites the state words read here.
    WriteDigestBigEndian(n < SHA1_DIGEST_SIZE ? n : SHA1_DIGEST_SIZE, pOutput, pContext->m_auiState);
    Sha1Init(pContext);
    // The block held message bytes; leave nothing of them behind.
    memset(pContext->m_abBuffer, 0, sizeof(pContext->m_abBuffer));
}

void WriteDigestBigEndian(size_t n, uint8_t* pOutput, const uint32_t* puiWords)
{
    for (; n >= 4; n -= 4, pOutput += 4, ++puiWords)
    {
        uint32_t uiWord = *puiWords;
        pOutput[0] = uint8_t(uiWord >> 24);
        pOutput[1] = uint8_t(uiWord >> 16);
        pOutput[2] = uint8_t(uiWord >> 8);
        pOutput[3] = uint8_t(uiWord);
    }
    // Handles the last 0 to 3 bytes. For n = 6 the loop above writes one word and this one takes
    // bits 31-24 and 23-16 of the second; with nothing left, puiWords is not read.
    for (size_t i = 0; i < n; ++i)
    {
        pOutput[i] = uint8_t(*puiWords >> (24 - 8 * i));
    }
}

} // namespace tvx
