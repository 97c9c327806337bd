/*
 * Computes MD5 digests, either piece by piece through a context or in one call. Md5TransformBlocks
 * does the compression and is handed as a template argument to the shared block helpers, which
 * feed it from Md5Update and Md5Final. The one-shot functions build on each other: wide text
 * becomes UTF-8, its bytes become a digest, and the digest becomes hex. A context must pass
 * through Md5Init before its first update; Md5Final reinitialises it for the next message.
 */
#include "foundation/Md5.h"

#include <cstring>

#include "foundation/DigestBlocks.h"

#include "foundation/TextUtilities.h"

namespace tvx
{

namespace
{

// One additive constant per step, indexed directly by the step number I.
constexpr uint32_t g_auiSines[64] = {
    0xD76AA478u, 0xE8C7B756u, 0x242070DBu, 0xC1BDCEEEu, 0xF57C0FAFu, 0x4787C62Au, 0xA8304613u, 0xFD469501u,
    0x698098D8u, 0x8B44F7AFu, 0xFFFF5BB1u, 0x895CD7BEu, 0x6B901122u, 0xFD987193u, 0xA679438Eu, 0x49B40821u,
    0xF61E2562u, 0xC040B340u, 0x265E5A51u, 0xE9B6C7AAu, 0xD62F105Du, 0x02441453u, 0xD8A1E681u, 0xE7D3FBC8u,
    0x21E1CDE6u, 0xC33707D6u, 0xF4D50D87u, 0x455A14EDu, 0xA9E3E905u, 0xFCEFA3F8u, 0x676F02D9u, 0x8D2A4C8Au,
    0xFFFA3942u, 0x8771F681u, 0x6D9D6122u, 0xFDE5380Cu, 0xA4BEEA44u, 0x4BDECFA9u, 0xF6BB4B60u, 0xBEBFBC70u,
    0x289B7EC6u, 0xEAA127FAu, 0xD4EF3085u, 0x04881D05u, 0xD9D4D039u, 0xE6DB99E5u, 0x1FA27CF8u, 0xC4AC5665u,
    0xF4292244u, 0x432AFF97u, 0xAB9423A7u, 0xFC93A039u, 0x655B59C3u, 0x8F0CCC92u, 0xFFEFF47Du, 0x85845DD1u,
    0x6FA87E4Fu, 0xFE2CE6E0u, 0xA3014314u, 0x4E0811A1u, 0xF7537E82u, 0xBD3AF235u, 0x2AD7D2BBu, 0xEB86D391u,
};

// Four rotation counts per round, used in turn. Step 17 is in round 1 with I & 3 equal to 1, so it
// reads index 5 and rotates by 9.
constexpr int g_aiShifts[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// iBits must be 1 to 31, since a shift by 32 is undefined for a 32-bit value; the table stays
// within 4 to 23.
inline uint32_t RotateLeft(uint32_t uiValue, int iBits)
{
    return (uiValue << iBits) | (uiValue >> (32 - iBits));
}

// Building the word from single bytes works for any alignment and host byte order: 01 02 03 04
// gives 0x04030201.
inline uint32_t LoadLittleEndian32(const uint8_t* pBytes)
{
    return uint32_t(pBytes[0]) | (uint32_t(pBytes[1]) << 8) | (uint32_t(pBytes[2]) << 16) |
           (uint32_t(pBytes[3]) << 24);
}

// One step of the compression; the four working words rotate through the parameters.
template <int I>
inline __attribute__((always_inline)) void Md5Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d,
                                                   const uint32_t* x)
{
    constexpr int iRound = I / 16;
    // Each round visits all 16 message words in its own order. Step 17 takes word (5 * 17 + 1) &
    // 15 = 6, step 33 takes word 8 and step 49 takes word 7.
    constexpr int iWord = iRound == 0   ? I
                          : iRound == 1 ? (5 * I + 1) & 15
                          : iRound == 2 ? (3 * I + 5) & 15
                                        : (7 * I) & 15;
    // The word and the constant do not depend on the previous step, so they are added first.
    uint32_t uiSum = a + x[iWord] + g_auiSines[I];
    if constexpr (iRound == 0)
    {
        // Selects bit by bit: c where b is 1, d where b is 0.
        uiSum += d ^ (b & (c ^ d));
    }
    else if constexpr (iRound == 1)
    {
        // (b & d) | (c & ~d) as two independent additions: the terms never share a bit.
        uiSum += c & ~d;
        uiSum += b & d;
    }
    else if constexpr (iRound == 2)
    {
        uiSum += b ^ c ^ d;
    }
    else
    {
        uiSum += c ^ (b | ~d);
    }
    // Only a is written; the other three words stay as they are until a later step receives them
    // in the first position.
    a = b + RotateLeft(uiSum, g_aiShifts[iRound * 4 + (I & 3)]);
}

// Four steps update a, d, c and b once each, after which the names are back in their starting
// roles. That is why each use can begin with a again, and why i must be a multiple of 4.
#define TVX_MD5_FOUR_STEPS(i)                                                                                \
    Md5Step<(i)>(a, b, c, d, x);                                                                             \
    Md5Step<(i) + 1>(d, a, b, c, x);                                                                         \
    Md5Step<(i) + 2>(c, d, a, b, x);                                                                         \
    Md5Step<(i) + 3>(b, c, d, a, x)

void Md5TransformBlocks(uint32_t* puiState, const uint8_t* pBlocks, size_t nBlocks)
{
    uint32_t x[16];
    for (; nBlocks > 0; --nBlocks, pBlocks += MD5_BLOCK_SIZE)
    {
        for (int i = 0; i < 16; ++i)
        {
            x[i] = LoadLittleEndian32(pBlocks + 4 * i);
        }
        // The working words start as copies because the state from before the block is added back
        // after step 63. With a block count of 0 the state is left untouched.
        uint32_t a = puiState[0];
        uint32_t b = puiState[1];
        uint32_t c = puiState[2];
        uint32_t d = puiState[3];
        TVX_MD5_FOUR_STEPS(0);
        TVX_MD5_FOUR_STEPS(4);
        TVX_MD5_FOUR_STEPS(8);
        TVX_MD5_FOUR_STEPS(12);
        TVX_MD5_FOUR_STEPS(16);
        TVX_MD5_FOUR_STEPS(20);
        TVX_MD5_FOUR_STEPS(24);
        TVX_MD5_FOUR_STEPS(28);
        TVX_MD5_FOUR_STEPS(32);
        TVX_MD5_FOUR_STEPS(36);
        TVX_MD5_FOUR_STEPS(40);
        TVX_MD5_FOUR_STEPS(44);
        TVX_MD5_FOUR_STEPS(48);
        TVX_MD5_FOUR_STEPS(52);
        TVX_MD5_FOUR_STEPS(56);
        TVX_MD5_FOUR_STEPS(60);
        puiState[0] += a;
        puiState[1] += b;
        puiState[2] += c;
        puiState[3] += d;
    }
}

#undef TVX_MD5_FOUR_STEPS

} // namespace

void Md5Init(SMd5Context* pContext)
{
    pContext->m_auiState[0] = 0x67452301u;
    pContext->m_auiState[1] = 0xEFCDAB89u;
    pContext->m_auiState[2] = 0x98BADCFEu;
    pContext->m_auiState[3] = 0x10325476u;
    pContext->m_uiBlockCountLow = 0;
    pContext->m_uiBlockCountHigh = 0;
    pContext->m_uiBufferedBytes = 0;
}

void Md5Transform(uint32_t* puiState, const uint8_t* pBlock)
{
    Md5TransformBlocks(puiState, pBlock, 1);
}

void Md5Update(SMd5Context* pContext, size_t n, const void* pBytes)
{
    UpdateDigestBlocks<SMd5Context, Md5TransformBlocks>(pContext, n, pBytes);
}

void Md5Final(SMd5Context* pContext, size_t n, uint8_t* pOutput)
{
    FinishDigestBlocks<SMd5Context, Md5TransformBlocks>(pContext, false);
    // The digest must be written before Md5Init overwrites the state words. The clamp keeps a
    // larger n from reading past the four words.
    WriteDigestLittleEndian(n < MD5_DIGEST_SIZE ? n : MD5_DIGEST_SIZE, pOutput, pContext->m_auiState);
    Md5Init(pContext);
    // The block held message bytes; leave nothing of them behind.
    memset(pContext->m_abBuffer, 0, sizeof(pContext->m_abBuffer));
}

// For n = 6 the loop writes the first word whole and the tail writes the two low bytes of the
// second. When n is a multiple of 4 the tail does not run, so no word beyond the last one needed
// is read.
void WriteDigestLittleEndian(size_t n, uint8_t* pOutput, const uint32_t* puiWords)
{
    for (; n >= 4; n -= 4, pOutput += 4, ++puiWords)
    {
        uint32_t uiWord = *puiWords;
        pOutput[0] = uint8_t(uiWord);
        pOutput[1] = uint8_t(uiWord >> 8);
        pOutput[2] = uint8_t(uiWord >> 16);
        pOutput[3] = uint8_t(uiWord >> 24);
    }
    for (size_t i = 0; i < n; ++i)
    {
        pOutput[i] = uint8_t(*puiWords >> (8 * i));
    }
}

void ComputeMd5(const void* pBytes, size_t n, uint8_t* pDigest)
{
    SMd5Context Context;
    Md5Init(&Context);
    Md5Update(&Context, n, pBytes);
    Md5Final(&Context, MD5_DIGEST_SIZE, pDigest);
}

void ComputeMd5Hex(const void* pBytes, size_t n, int iCaseFlag, std::string& sHex)
{
    uint8_t abDigest[MD5_DIGEST_SIZE];
    // The digest is complete before sHex is cleared, so pBytes may point into sHex itself.
    ComputeMd5(pBytes, n, abDigest);
    sHex.clear();
    BytesToHexString(abDigest, MD5_DIGEST_SIZE, iCaseFlag == 1 ? 1 : 0, sHex);
}

void ComputeMd5HexOfText(const std::wstring& sText, int iCaseFlag, std::string& sHex)
{
    std::string sUtf8;
    WideToUtf8(sText.data(), sText.size(), sUtf8);
    ComputeMd5Hex(sUtf8.data(), sUtf8.size(), iCaseFlag, sHex);
    // The text is usually a password; leave no copy of it in freed memory.
    if (!sUtf8.empty())
    {
        // Unlike a plain memset just before destruction, explicit_bzero is not dropped by the
        // optimiser as a dead store.
        explicit_bzero(sUtf8.data(), sUtf8.size());
    }
}

void ComputeMd5HexW(const std::wstring& sText, int iCaseFlag, std::wstring& sHex)
{
    // The result is built in a separate string, so sText and sHex may be the same object.
    std::string sNarrow;
    ComputeMd5HexOfText(sText, iCaseFlag, sNarrow);
    // Hex digits are ASCII, so each byte is one character.
    sHex.assign(sNarrow.begin(), sNarrow.end());
}

} // namespace tvx
