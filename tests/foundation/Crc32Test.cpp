// The CRC-32 against zlib's for every length around the folding's edges, at every alignment, in
// pieces, and for the check value of the standard.
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Crc32.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

std::vector<uint8_t> Pattern(size_t uSize, uint32_t uiSeed)
{
    std::vector<uint8_t> Bytes(uSize);
    for (uint8_t& by : Bytes)
    {
        uiSeed = uiSeed * 1103515245u + 12345u;
        by = static_cast<uint8_t>(uiSeed >> 24);
    }
    return Bytes;
}

uint32_t Zlib(uint32_t uiCrc, const uint8_t* pby, size_t uLength)
{
    return static_cast<uint32_t>(crc32(uiCrc, pby, static_cast<uInt>(uLength)));
}

TEST(Crc32, MatchesZlibForEveryLengthAlignmentAndStart)
{
    const std::vector<uint8_t> Bytes = Pattern(5000, 7);
    // Lengths around 16, 64 and 128 (where folding starts and changes) and file block sizes.
    std::vector<size_t> Lengths;
    for (size_t u = 0; u <= 300; ++u)
        Lengths.push_back(u);
    for (size_t u : {999u, 1000u, 1001u, 1023u, 1024u, 4096u, 4911u})
        Lengths.push_back(u);
    for (size_t uLength : Lengths)
        for (size_t uAlign = 0; uAlign < 16; ++uAlign)
            for (uint32_t uiStart : {0u, 0xFFFFFFFFu, 0x12345678u})
                ASSERT_EQ(Zlib(uiStart, Bytes.data() + uAlign, uLength),
                          UpdateCrc32(uiStart, Bytes.data() + uAlign, uLength))
                    << uLength << " at " << uAlign << " from " << uiStart;
}

TEST(Crc32, PiecesGiveTheWholeAndTheCheckValue)
{
    const std::string Check = "123456789";
    EXPECT_EQ(0xCBF43926u, UpdateCrc32(0, Check.data(), Check.size()));
    EXPECT_EQ(0u, UpdateCrc32(0, nullptr, 0));
    const std::vector<uint8_t> Bytes = Pattern(1 << 20, 3);
    const uint32_t uiWhole = UpdateCrc32(0, Bytes.data(), Bytes.size());
    EXPECT_EQ(Zlib(0, Bytes.data(), Bytes.size()), uiWhole);
    for (size_t uCut : {1u, 63u, 64u, 1000u, 65537u})
    {
        const uint32_t uiFirst = UpdateCrc32(0, Bytes.data(), uCut);
        EXPECT_EQ(uiWhole, UpdateCrc32(uiFirst, Bytes.data() + uCut, Bytes.size() - uCut)) << uCut;
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
