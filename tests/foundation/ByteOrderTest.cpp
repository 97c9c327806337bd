/*
 * Checks the fixed-width readers and writers for 16, 24, 32 and 64 bits in both byte orders, at
 * addresses one past the start of a buffer. Readers are tested against a known byte sequence, and
 * writers by looking at single bytes and reading the value back. The signed 24-bit writer has its
 * own table of cases.
 */
#include "foundation/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(ByteOrderTest, ReadersTakeTheBytesInTheirOrderAtAnyAlignment)
{
    // One byte in front so that every multi-byte read is unaligned.
    const uint8_t Bytes[] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    const uint8_t* p = Bytes + 1;
    EXPECT_EQ(ReadUInt16LE(p), 0x0201u);
    EXPECT_EQ(ReadUInt16BE(p), 0x0102u);
    EXPECT_EQ(ReadUInt24LE(p), 0x030201u);
    EXPECT_EQ(ReadUInt24BE(p), 0x010203u);
    EXPECT_EQ(ReadUInt32LE(p), 0x04030201u);
    EXPECT_EQ(ReadUInt32BE(p), 0x01020304u);
    // All eight bytes are used. The last one, 0x88, has its top bit set and becomes the highest
    // byte here, so a sign extension on the way would show.
    EXPECT_EQ(ReadUInt64LE(p), 0x8807060504030201ULL);
    EXPECT_EQ(ReadUInt64BE(p), 0x0102030405060788ULL);
}

TEST(ByteOrderTest, WritersAndReadersRoundTripTheHighestBits)
{
    uint8_t Buffer[9] = {};
    // The first byte written is checked as well as the round trip, because a writer and a reader
    // that shared the same wrong order would still agree with each other.
    WriteUInt16LE(Buffer + 1, 0xFEDC);
    EXPECT_EQ(Buffer[1], 0xDC);
    EXPECT_EQ(ReadUInt16LE(Buffer + 1), 0xFEDC);
    WriteUInt16BE(Buffer + 1, 0xFEDC);
    EXPECT_EQ(Buffer[1], 0xFE);
    EXPECT_EQ(ReadUInt16BE(Buffer + 1), 0xFEDC);
    WriteUInt24LE(Buffer + 1, 0xABCDEF);
    EXPECT_EQ(ReadUInt24LE(Buffer + 1), 0xABCDEFu);
    WriteUInt24BE(Buffer + 1, 0xABCDEF);
    EXPECT_EQ(Buffer[1], 0xAB);
    EXPECT_EQ(ReadUInt24BE(Buffer + 1), 0xABCDEFu);
    WriteUInt32LE(Buffer + 1, 0xF1E2D3C4);
    EXPECT_EQ(Buffer[1], 0xC4);
    EXPECT_EQ(ReadUInt32LE(Buffer + 1), 0xF1E2D3C4u);
    WriteUInt32BE(Buffer + 1, 0xF1E2D3C4);
    EXPECT_EQ(Buffer[1], 0xF1);
    EXPECT_EQ(ReadUInt32BE(Buffer + 1), 0xF1E2D3C4u);
    WriteUInt64LE(Buffer + 1, 0xF0E1D2C3B4A59687ULL);
    EXPECT_EQ(Buffer[1], 0x87);
    EXPECT_EQ(Buffer[8], 0xF0);
    EXPECT_EQ(ReadUInt64LE(Buffer + 1), 0xF0E1D2C3B4A59687ULL);
    WriteUInt64BE(Buffer + 1, 0xF0E1D2C3B4A59687ULL);
    EXPECT_EQ(Buffer[1], 0xF0);
    EXPECT_EQ(Buffer[8], 0x87);
    EXPECT_EQ(ReadUInt64BE(Buffer + 1), 0xF0E1D2C3B4A59687ULL);
    // Checked once after all eight writers, since each of them started at index 1.
    EXPECT_EQ(Buffer[0], 0) << "a writer touched the byte before its field";
}

TEST(ByteOrderTest, WriteInt24BECarriesTheSignBitOnTop)
{
    struct SCase
    {
        int32_t m_iValue;
        uint8_t m_Expected[3];
    };
    // Bit 31 of the value takes the place of bit 23, and the lower 23 bits are kept. So 0x80123456
    // turns 0x12 into 0x92, and 0x7FFFFFFF loses its bit 23 and starts with 0x7F.
    const SCase Cases[] = {
        {-1, {0xFF, 0xFF, 0xFF}},
        {0x00123456, {0x12, 0x34, 0x56}},
        {static_cast<int32_t>(0x80123456), {0x92, 0x34, 0x56}},
        {0, {0x00, 0x00, 0x00}},
        {0x7FFFFFFF, {0x7F, 0xFF, 0xFF}},
    };
    for (const SCase& Case : Cases)
    {
        // Filled with a value that none of the cases expects, so a byte left unwritten is noticed,
        // and the fourth byte guards the end.
        uint8_t Buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        WriteInt24BE(Buffer, Case.m_iValue);
        EXPECT_EQ(0, std::memcmp(Buffer, Case.m_Expected, 3)) << Case.m_iValue;
        EXPECT_EQ(Buffer[3], 0xAA) << "wrote past its three bytes";
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
