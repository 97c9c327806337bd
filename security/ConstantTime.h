// Comparisons whose running time does not depend on the values compared, for the checks of record
// padding, record MACs and Finished values: a peer that measures how long a refusal takes must learn
// nothing about where the bytes differed.
//
// Contract: the masks are all ones for true and zero for false. CtMaskLess and CtMaskEqual take
// values below 2^63 (lengths and byte values). ConstantTimeEquals compares n bytes and reads all of
// them whatever they hold.
//
// Threads: plain functions without state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx
{

// All ones when a < b.
inline uint64_t CtMaskLess(uint64_t a, uint64_t b)
{
    return 0 - ((a - b) >> 63);
}

// All ones when a == b.
inline uint64_t CtMaskEqual(uint64_t a, uint64_t b)
{
    const uint64_t d = a ^ b;
    return ((d | (0 - d)) >> 63) - 1;
}

// a where the mask is all ones, else b.
inline uint64_t CtSelect(uint64_t uiMask, uint64_t a, uint64_t b)
{
    return (a & uiMask) | (b & ~uiMask);
}

inline bool ConstantTimeEquals(const uint8_t* pFirst, const uint8_t* pSecond, size_t n)
{
    uint8_t byDifference = 0;
    for (size_t i = 0; i < n; ++i)
    {
        byDifference |= static_cast<uint8_t>(pFirst[i] ^ pSecond[i]);
    }
    return CtMaskEqual(byDifference, 0) != 0;
}

} // namespace tvx
