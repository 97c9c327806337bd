#include "foundation/Crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tvx
{

namespace
{

// zlib's own, for the short stretches and the processors without carry-less multiplication.
uint32_t ZlibCrc32(uint32_t uiCrc, const uint8_t* pbyData, size_t uLength)
{
    while (uLength > 0)
    {
        const uInt uPiece = static_cast<uInt>(uLength < 0x40000000 ? uLength : 0x40000000);
        uiCrc = static_cast<uint32_t>(crc32(uiCrc, pbyData, uPiece));
        pbyData += uPiece;
        uLength -= uPiece;
    }
    return uiCrc;
}

#if defined(__x86_64__)

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load(const uint8_t* pbyData)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pbyData));
}

// The lane carried forward over the distance the constants stand for, added to the next lane.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i Lane, __m128i Constants, __m128i Next)
{
    const __m128i Low = _mm_clmulepi64_si128(Lane, Constants, 0x00);
    const __m128i High = _mm_clmulepi64_si128(Lane, Constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(High, Low), Next);
}

// Folds a multiple of 16 bytes (at least 64) into the inverted CRC register: four lanes of 128
// bits folded 64 bytes at a time, then into one lane, then reduced to 32 bits (Barrett). The
// constants are powers of x modulo the polynomial, bit-reflected, for the fold distances used.
__attribute__((target("pclmul,sse4.1"))) uint32_t FoldCrc32(uint32_t uiRegister, const uint8_t* pbyData,
                                                            size_t uLength)
{
    alignas(16) static const uint64_t s_aK1K2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t s_aK3K4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t s_aK5K0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t s_aPoly[] = {0x01db710641, 0x01f7011641};
    __m128i X1 = _mm_xor_si128(Load(pbyData), _mm_cvtsi32_si128(static_cast<int>(uiRegister)));
    __m128i X2 = Load(pbyData + 16);
    __m128i X3 = Load(pbyData + 32);
    __m128i X4 = Load(pbyData + 48);
    pbyData += 64;
    uLength -= 64;
    __m128i K = _mm_load_si128(reinterpret_cast<const __m128i*>(s_aK1K2));
    while (uLength >= 64)
    {
        X1 = Fold(X1, K, Load(pbyData));
        X2 = Fold(X2, K, Load(pbyData + 16));
        X3 = Fold(X3, K, Load(pbyData + 32));
        X4 = Fold(X4, K, Load(pbyData + 48));
        pbyData += 64;
        uLength -= 64;
    }
    K = _mm_load_si128(reinterpret_cast<const __m128i*>(s_aK3K4));
    X1 = Fold(X1, K, X2);
    X1 = Fold(X1, K, X3);
    X1 = Fold(X1, K, X4);
    while (uLength >= 16)
    {
        X1 = Fold(X1, K, Load(pbyData));
        pbyData += 16;
        uLength -= 16;
    }
    // 128 bits to 64.
    __m128i X2b = _mm_clmulepi64_si128(X1, K, 0x10);
    const __m128i Mask = _mm_setr_epi32(~0, 0, ~0, 0);
    X1 = _mm_xor_si128(_mm_srli_si128(X1, 8), X2b);
    K = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s_aK5K0));
    X2b = _mm_srli_si128(X1, 4);
    X1 = _mm_and_si128(X1, Mask);
    X1 = _mm_xor_si128(_mm_clmulepi64_si128(X1, K, 0x00), X2b);
    // 64 bits to 32.
    K = _mm_load_si128(reinterpret_cast<const __m128i*>(s_aPoly));
    X2b = _mm_and_si128(X1, Mask);
    X2b = _mm_clmulepi64_si128(X2b, K, 0x10);
    X2b = _mm_and_si128(X2b, Mask);
    X2b = _mm_clmulepi64_si128(X2b, K, 0x00);
    X1 = _mm_xor_si128(X1, X2b);
    return static_cast<uint32_t>(_mm_extract_epi32(X1, 1));
}

bool HasCarrylessMultiplication()
{
    static const bool s_bHas = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return s_bHas;
}

#endif

} // namespace

uint32_t UpdateCrc32(uint32_t uiCrc, const void* pData, size_t uLength)
{
    const uint8_t* pbyData = static_cast<const uint8_t*>(pData);
    if (pbyData == nullptr || uLength == 0)
    {
        return uiCrc;
    }
#if defined(__x86_64__)
    if (uLength >= 64 && HasCarrylessMultiplication())
    {
        const size_t uFolded = uLength & ~static_cast<size_t>(15);
        uiCrc = ~FoldCrc32(~uiCrc, pbyData, uFolded);
        pbyData += uFolded;
        uLength -= uFolded;
    }
#endif
    return uLength > 0 ? ZlibCrc32(uiCrc, pbyData, uLength) : uiCrc;
}

} // namespace tvx
