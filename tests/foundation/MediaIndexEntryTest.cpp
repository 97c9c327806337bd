/*
 * Checks how media index entries of kinds 0, 1 and 2 are laid out in bytes, read back, counted and
 * located in a file. A record does not hold its own kind, so the reader has to set it before Read;
 * kinds 1 and 2 store it once in a 4-byte file header, and kind 0 has no header. The parameterized
 * tests join the parts: header, records in order, count from the file size, then a seek and a read
 * for each record. They do so through a memory block and through a real file, which a Python
 * script also decodes.
 */
#include "foundation/MediaIndexEntry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "FileTestSupport.h"
#include "foundation/FileAccess.h"
#include "foundation/MemBlockPtr.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Clears the entry before filling it, so no field starts out undefined. Tests that read also use
// it to give the entry the kind that Read goes by.
SMediaIndexEntry MakeEntry(int32_t iKind, int32_t iType, uint64_t uiOffset, uint64_t uiTime, uint32_t uiSize,
                           uint32_t uiFlags)
{
    SMediaIndexEntry Entry;
    Entry.Clear();
    Entry.m_iKind = iKind;
    Entry.m_iType = iType;
    Entry.m_uiFileOffset = uiOffset;
    Entry.m_uiTime = uiTime;
    Entry.m_uiSize = uiSize;
    Entry.m_uiFlags = uiFlags;
    return Entry;
}

// The record written through a writer, which the encoded record must equal byte for byte.
std::vector<uint8_t> WriteToBlock(const SMediaIndexEntry& Entry)
{
    CMemBlockPtr Block;
    EXPECT_TRUE(Entry.Write(&Block));
    // The position after the write is the record's length. The block's size is no use here, since
    // an owned block grows in steps: 25 bytes written to an empty one make it 32 bytes large.
    std::vector<uint8_t> Written(Block.GetData(), Block.GetData() + Block.GetPosition());
    // The buffer has one byte more than the longest record and is filled with 0xEE. Cutting it to
    // the length Encode returns makes both a wrong length and a skipped byte show up in the
    // comparison.
    std::vector<uint8_t> Encoded(MEDIA_INDEX_RECORD_SIZE_KIND2 + 1, 0xEE);
    Encoded.resize(Entry.Encode(Encoded.data()));
    EXPECT_EQ(Encoded, Written);
    return Written;
}

TEST(MediaIndexEntry, LayoutsOfTheThreeKinds)
{
    const SMediaIndexEntry Kind2 = MakeEntry(2, 7, 0x1000, 0x0102030405060708ULL, 300, 3);
    // Kind 2 takes 25 bytes, lowest byte first: 8 of time, 8 of offset, 4 of size, 4 of flags and
    // 1 of type. The size 300 is 0x12C and so appears as 2C 01 00 00.
    EXPECT_EQ(WriteToBlock(Kind2), (std::vector<uint8_t>{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00,
                                                         0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x01,
                                                         0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07}));
    // Kind 1 has the same order without the flags, which makes 21 bytes.
    const SMediaIndexEntry Kind1 = MakeEntry(1, 7, 0x1000, 0x0102030405060708ULL, 300, 3);
    EXPECT_EQ(WriteToBlock(Kind1),
              (std::vector<uint8_t>{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x10, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00, 0x07}));
    // Kind 0 keeps the low 32 bits of the offset and nothing of time, size and flags.
    const SMediaIndexEntry Kind0 = MakeEntry(0, 7, (uint64_t{1} << 32) + 0x1234, 99, 300, 3);
    // Here the type comes first, followed by 4 bytes of offset. The 2^32 part of the offset is
    // lost and 0x1234 remains as 34 12 00 00.
    EXPECT_EQ(WriteToBlock(Kind0), (std::vector<uint8_t>{0x07, 0x34, 0x12, 0x00, 0x00}));
}

TEST(MediaIndexEntry, KindZeroReadsBackWithoutTimeSizeAndHighOffset)
{
    const SMediaIndexEntry Written = MakeEntry(0, 7, (uint64_t{1} << 32) + 0x1234, 99, 300, 3);
    CMemBlockPtr Block;
    ASSERT_TRUE(Written.Write(&Block));
    // Writing left the position behind the record, so it has to go back before the read.
    ASSERT_TRUE(Block.SetPosition(0));
    // The time, size and offset start with other values, so the zeros expected below can only come
    // from Read itself.
    SMediaIndexEntry Read = MakeEntry(0, 1, 0xFFFFFFFFFFFFFFFFULL, 55, 66, 0);
    ASSERT_TRUE(Read.Read(&Block));
    EXPECT_EQ(Read.m_iType, 7);
    EXPECT_EQ(Read.m_uiFileOffset, 0x1234u);
    EXPECT_EQ(Read.m_uiTime, 0u);
    EXPECT_EQ(Read.m_uiSize, 0u);
}

TEST(MediaIndexEntry, TypeByteIsSignExtended)
{
    for (int32_t iKind : {0, 1, 2})
    {
        SCOPED_TRACE(iKind);
        // The type is stored in one byte. 0x80 goes out as 128 and comes back as -128, so types
        // outside -128 to 127 do not survive a round trip.
        const SMediaIndexEntry Written = MakeEntry(iKind, 0x80, 1, 2, 3, 4);
        CMemBlockPtr Block;
        ASSERT_TRUE(Written.Write(&Block));
        ASSERT_TRUE(Block.SetPosition(0));
        SMediaIndexEntry Read = MakeEntry(iKind, 0, 0, 0, 0, 0);
        ASSERT_TRUE(Read.Read(&Block));
        EXPECT_EQ(Read.m_iType, -128);
    }
}

TEST(MediaIndexEntry, UnknownKindsNeitherReadNorWrite)
{
    // 64 bytes are more than any record needs, so a failure here comes from the kind and not from
    // a lack of data.
    const std::vector<uint8_t> Bytes(64, 0x11);
    for (int32_t iKind : {3, -1, 0x7FFFFFFF})
    {
        SCOPED_TRACE(iKind);
        CMemBlockPtr Block(Bytes.data(), static_cast<int32_t>(Bytes.size()));
        SMediaIndexEntry Entry = MakeEntry(iKind, 5, 6, 7, 8, 9);
        EXPECT_FALSE(Entry.Read(&Block));
        EXPECT_EQ(Entry.m_iType, 5);
        EXPECT_EQ(Entry.m_uiFileOffset, 6u);
        // Back to the start, so that the position checked after the failed Write shows what Write
        // alone did.
        ASSERT_TRUE(Block.SetPosition(0));
        EXPECT_FALSE(Entry.Write(&Block));
        EXPECT_EQ(Block.GetPosition(), 0);
        EXPECT_EQ(Block.GetData()[0], 0x11);
        // Encode reports an unknown kind by the length 0 and must leave the caller's buffer as it
        // was.
        std::vector<uint8_t> Record(MEDIA_INDEX_RECORD_SIZE_KIND2, 0x11);
        EXPECT_EQ(Entry.Encode(Record.data()), 0u);
        EXPECT_EQ(Record, std::vector<uint8_t>(MEDIA_INDEX_RECORD_SIZE_KIND2, 0x11));
    }
}

TEST(MediaIndexEntry, ShortReadsFail)
{
    const std::vector<uint8_t> Bytes(24, 0);
    for (int32_t iKind : {0, 1, 2})
    {
        SCOPED_TRACE(iKind);
        // One byte less than a whole record, which is 5, 21 or 25 bytes for kinds 0, 1 and 2.
        const int32_t iShort = iKind == 0 ? 4 : iKind == 1 ? 20 : 24;
        CMemBlockPtr Block(Bytes.data(), iShort);
        SMediaIndexEntry Entry = MakeEntry(iKind, 0, 0, 0, 0, 0);
        EXPECT_FALSE(Entry.Read(&Block));
    }
    // Three of the header's four bytes.
    CMemBlockPtr Header(Bytes.data(), 3);
    SMediaIndexEntry Entry;
    Entry.Clear();
    EXPECT_FALSE(Entry.ReadFileHeader(&Header));
}

TEST(MediaIndexEntry, HeaderOnlyForTimedKinds)
{
    for (int32_t iKind : {0, 1, 2})
    {
        SCOPED_TRACE(iKind);
        const SMediaIndexEntry Entry = MakeEntry(iKind, 0, 0, 0, 0, 0);
        CMemBlockPtr Block;
        ASSERT_TRUE(Entry.WriteFileHeader(&Block));
        // For kind 0 WriteFileHeader succeeds without writing a byte, so callers can call it for
        // any of the three kinds.
        ASSERT_EQ(Block.GetPosition(), iKind == 0 ? 0 : 4);
        EXPECT_EQ(GetMediaIndexHeaderSize(iKind != 0), iKind == 0 ? 0u : 4u);
        if (iKind != 0)
        {
            EXPECT_EQ(std::vector<uint8_t>(Block.GetData(), Block.GetData() + 4),
                      (std::vector<uint8_t>{static_cast<uint8_t>(iKind), 0, 0, 0}));
        }
    }
}

TEST(MediaIndexEntry, CountsAndOffsets)
{
    // An unfinished record at the end is not counted: 4 + 25 * 3 + 10 is 89 bytes, and 85 / 25
    // gives 3. A file of 3 bytes is shorter than the header and must give 0, where an unsigned 3 -
    // 4 would wrap to a huge count. Kind 0 has no header to take off, so 12 / 5 gives 2.
    struct
    {
        int32_t iKind;
        uint64_t uiFileSize;
        uint64_t uiCount;
    } const Counts[] = {
        {2, 4 + 25 * 3 + 10, 3},
        {1, 3, 0},
        {0, 12, 2},
        {1, 4, 0},
        {1, 4 + 21 * 2, 2},
        {0, 0, 0},
        {2, 0, 0},
        // Any kind other than 0 and 2 counts 21-byte records after a header.
        {7, 4 + 21, 1},
    };
    for (const auto& Case : Counts)
    {
        SCOPED_TRACE(testing::Message() << Case.iKind << " " << Case.uiFileSize);
        EXPECT_EQ(GetMediaIndexEntriesCount(Case.iKind, Case.uiFileSize), Case.uiCount);
    }
    // The offset is the header size plus the index times the record size: 2 * 5 = 10, 4 + 2 * 21 =
    // 46 and 4 + 2 * 25 = 54.
    EXPECT_EQ(GetMediaIndexEntryOffset(0, 2), 10u);
    EXPECT_EQ(GetMediaIndexEntryOffset(1, 2), 46u);
    EXPECT_EQ(GetMediaIndexEntryOffset(2, 2), 54u);
    EXPECT_EQ(GetMediaIndexEntryOffset(2, 0), 4u);
    // A record number from a peer that no file can hold does not wrap onto a real record.
    EXPECT_EQ(GetMediaIndexEntryOffset(2, UINT64_MAX / 5), UINT64_MAX);
    // This is the first index for which 4 + 21 * index no longer fits in 64 bits, so the limit is
    // tested exactly and not just far beyond it.
    EXPECT_EQ(GetMediaIndexEntryOffset(1, (UINT64_MAX - 4) / 21 + 1), UINT64_MAX);
    EXPECT_EQ(GetMediaIndexEntriesCount(0, UINT64_MAX), UINT64_MAX / 5);
}

// A whole index of each kind written through one IFileRW and read back record by record, the way
// players seek: to the record's offset, then one read.
class MediaIndexRoundTrip : public testing::TestWithParam<int32_t>
{
protected:
    // The values are chosen to fill the fields. Types run through -1, 0 and 1, with -100 at entry
    // 7; offsets pass 32 bits from entry 2 on; times have their highest byte set; and the flags
    // repeat the index in all four bytes, so a shifted or shortened field does not compare equal.
    static std::vector<SMediaIndexEntry> MakeEntries(int32_t iKind)
    {
        std::vector<SMediaIndexEntry> Entries;
        for (uint32_t i = 0; i < 50; ++i)
        {
            Entries.push_back(MakeEntry(iKind, static_cast<int32_t>(i % 3) - 1 + (i == 7 ? -100 : 0),
                                        0xFFFFF000ULL * i + 17, 1000000ULL * i + 0x0100000000000000ULL,
                                        1400 * i + 1, i * 0x01010101u));
        }
        return Entries;
    }

    // The header has to go first, because GetMediaIndexEntryOffset counts it in for kinds 1 and 2.
    // For kind 0 the same call adds nothing.
    static void WriteAll(IFileRW* pFile, int32_t iKind, const std::vector<SMediaIndexEntry>& Entries)
    {
        ASSERT_TRUE(MakeEntry(iKind, 0, 0, 0, 0, 0).WriteFileHeader(pFile));
        for (const SMediaIndexEntry& Entry : Entries)
        {
            ASSERT_TRUE(Entry.Write(pFile));
        }
    }

    static void ReadAllAndCompare(IFileRW* pFile, int32_t iKind, uint64_t uiFileSize,
                                  const std::vector<SMediaIndexEntry>& Entries)
    {
        SMediaIndexEntry Header;
        // For kind 0 no header is read, and the check of the kind below relies on Clear having set
        // it to 0.
        Header.Clear();
        if (iKind != 0)
        {
            ASSERT_TRUE(pFile->SetPosition(0));
            ASSERT_TRUE(Header.ReadFileHeader(pFile));
        }
        ASSERT_EQ(Header.m_iKind, iKind);
        ASSERT_EQ(GetMediaIndexEntriesCount(iKind, uiFileSize), Entries.size());
        // Backwards, so that a reader that ignores the positioning would fail.
        for (size_t i = Entries.size(); i-- > 0;)
        {
            // The index goes from 49 down to 0. The loop compares before it decrements, so the
            // unsigned index is never used after wrapping.
            SCOPED_TRACE(i);
            SMediaIndexEntry Read;
            Read.Clear();
            // Read takes the layout from this field. Left at the cleared value, every record would
            // be read as the 5 bytes of kind 0.
            Read.m_iKind = iKind;
            ASSERT_TRUE(pFile->SetPosition(static_cast<int64_t>(GetMediaIndexEntryOffset(iKind, i))));
            ASSERT_TRUE(Read.Read(pFile));
            const SMediaIndexEntry& Expected = Entries[i];
            EXPECT_EQ(Read.m_iType, Expected.m_iType);
            if (iKind == 0)
            {
                // For entry 2 the offset 0x1FFFFE011 comes back as 0xFFFFE011.
                EXPECT_EQ(Read.m_uiFileOffset, Expected.m_uiFileOffset & 0xFFFFFFFFu);
                EXPECT_EQ(Read.m_uiTime, 0u);
                EXPECT_EQ(Read.m_uiSize, 0u);
            }
            else
            {
                EXPECT_EQ(Read.m_uiFileOffset, Expected.m_uiFileOffset);
                EXPECT_EQ(Read.m_uiTime, Expected.m_uiTime);
                EXPECT_EQ(Read.m_uiSize, Expected.m_uiSize);
            }
            // Only kind 2 stores flags; for the others the field must still be 0 after the read.
            EXPECT_EQ(Read.m_uiFlags, iKind == 2 ? Expected.m_uiFlags : 0u);
        }
    }
};

TEST_P(MediaIndexRoundTrip, ThroughAMemoryBlock)
{
    const int32_t iKind = GetParam();
    const std::vector<SMediaIndexEntry> Entries = MakeEntries(iKind);
    CMemBlockPtr Block;
    WriteAll(&Block, iKind, Entries);
    // The block may be larger than what was written: its size is whatever it grew to.
    ReadAllAndCompare(&Block, iKind, static_cast<uint64_t>(Block.GetPosition()), Entries);
}

TEST_P(MediaIndexRoundTrip, ThroughAFileCheckedByPython)
{
    const int32_t iKind = GetParam();
    const std::vector<SMediaIndexEntry> Entries = MakeEntries(iKind);
    test::CTemporaryDirectory Directory;
    const std::wstring wsPath = Directory.Wide("index.mif");
    {
        // The inner scope ends the writing object before the file is opened again for reading and
        // handed to Python.
        CFileAccess File;
        ASSERT_TRUE(File.Open(wsPath.c_str(), efomCreateAlways, false));
        WriteAll(&File, iKind, Entries);
    }
    CFileAccess File;
    ASSERT_TRUE(File.Open(wsPath.c_str(), efomRead, true));
    ReadAllAndCompare(&File, iKind, static_cast<uint64_t>(File.GetSize()), Entries);

    // An outside reader of the layout agrees on every field.
    const char* szScript = "import struct,sys\n"
                           "d=open(sys.argv[1],'rb').read()\n"
                           "k=int(sys.argv[2])\n"
                           "if k==0:\n"
                           "  f,h='<bI',0\n"
                           "  rows=[(r[0],r[1]) for r in struct.iter_unpack(f,d)]\n"
                           "else:\n"
                           "  assert struct.unpack_from('<I',d)[0]==k\n"
                           "  f='<QQIb' if k==1 else '<QQIIb'\n"
                           "  rows=[(r[-1],r[1],r[0],r[2])+((r[3],) if k==2 else ()) for r in "
                           "struct.iter_unpack(f,d[4:])]\n"
                           "print(';'.join(','.join(str(v) for v in r) for r in rows))\n";
    // The "<" in the script's formats means lowest byte first and no padding, which gives records
    // of 5, 21 and 25 bytes. iter_unpack raises an error unless the data is a whole number of
    // records, so stray bytes end in a status other than 0. Each row is put in the order type,
    // offset, time, size, flags, as in the expected text below.
    const std::string sScriptPath = Directory.Narrow("check.py");
    test::WriteWholeFile(sScriptPath, std::vector<uint8_t>(szScript, szScript + std::strlen(szScript)));
    int iStatus = 0;
    std::string sOutput = test::RunCommand("python3 '" + sScriptPath + "' '" + Directory.Narrow("index.mif") +
                                               "' " + std::to_string(iKind),
                                           iStatus);
    ASSERT_EQ(iStatus, 0) << sOutput;
    std::string sExpected;
    for (size_t i = 0; i < Entries.size(); ++i)
    {
        const SMediaIndexEntry& Entry = Entries[i];
        // The cast matches the signed byte the script reads. std::to_string gets it promoted to
        // int, so entry 7 gives "-100" and not a character.
        sExpected += (i == 0 ? "" : ";") + std::to_string(static_cast<int8_t>(Entry.m_iType)) + ",";
        if (iKind == 0)
        {
            sExpected += std::to_string(Entry.m_uiFileOffset & 0xFFFFFFFFu);
            continue;
        }
        sExpected += std::to_string(Entry.m_uiFileOffset) + "," + std::to_string(Entry.m_uiTime) + "," +
                     std::to_string(Entry.m_uiSize);
        if (iKind == 2)
        {
            sExpected += "," + std::to_string(Entry.m_uiFlags);
        }
    }
    // Python's print ends the output with a line break that the expected text does not have.
    while (!sOutput.empty() && sOutput.back() == '\n')
    {
        sOutput.pop_back();
    }
    EXPECT_EQ(sOutput, sExpected);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, MediaIndexRoundTrip, testing::Values(0, 1, 2));

} // namespace TVX_FILE_LOCAL
} // namespace tvx
