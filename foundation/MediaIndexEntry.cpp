/*
 * Converts index entries to and from their fixed-size records, and computes record counts and
 * offsets for index files. The entry's m_iKind drives everything: it selects the record size, the
 * field layout and whether a file header exists. For a file with a header, ReadFileHeader must
 * therefore run before Read, as it sets the kind that Read depends on. Write encodes into a stack
 * buffer through Encode and sends the record in a single call.
 */
#include "foundation/MediaIndexEntry.h"

#include "foundation/ByteOrder.h"
#include "foundation/FileInterfaces.h"

namespace tvx
{

namespace
{

// An unknown kind falls through to 21 bytes. Read and Encode reject such kinds before calling
// this; the count and offset functions accept the fallback.
uint32_t GetRecordSize(int32_t iKind)
{
    if (iKind == emikUntimed)
    {
        return MEDIA_INDEX_RECORD_SIZE_KIND0;
    }
    if (iKind == emikTimedWithFlags)
    {
        return MEDIA_INDEX_RECORD_SIZE_KIND2;
    }
    return MEDIA_INDEX_RECORD_SIZE_KIND1;
}

} // namespace

void SMediaIndexEntry::Clear()
{
    m_iKind = emikUntimed;
    m_iType = 0;
    m_uiFileOffset = 0;
    m_uiTime = 0;
    m_uiSize = 0;
    m_uiFlags = 0;
}

bool SMediaIndexEntry::ReadFileHeader(IFileReader* pFile)
{
    uint8_t Header[MEDIA_INDEX_FILE_HEADER_SIZE];
    if (pFile == nullptr || pFile->Read(Header, sizeof(Header)) != static_cast<int32_t>(sizeof(Header)))
    {
        return false;
    }
    // The kind is stored without a range check; an unknown value makes the following Read return
    // false.
    m_iKind = static_cast<int32_t>(ReadUInt32LE(Header));
    return true;
}

bool SMediaIndexEntry::WriteFileHeader(IFileWriter* pFile) const
{
    // This test precedes the null check, so an untimed entry succeeds even without a writer.
    if (m_iKind == emikUntimed)
    {
        return true;
    }
    uint8_t Header[MEDIA_INDEX_FILE_HEADER_SIZE];
    WriteUInt32LE(Header, static_cast<uint32_t>(m_iKind));
    return pFile != nullptr && pFile->Write(Header, sizeof(Header)) == static_cast<int32_t>(sizeof(Header));
}

bool SMediaIndexEntry::Read(IFileReader* pFile)
{
    if (pFile == nullptr || (m_iKind != emikUntimed && m_iKind != emikTimed && m_iKind != emikTimedWithFlags))
    {
        return false;
    }
    uint8_t Record[MEDIA_INDEX_RECORD_SIZE_KIND2];
    const int32_t iRecordSize = static_cast<int32_t>(GetRecordSize(m_iKind));
    // A short read returns before any field is assigned, so the entry keeps its former values.
    if (pFile->Read(Record, iRecordSize) != iRecordSize)
    {
        return false;
    }
    // The type byte is signed on disk.
    if (m_iKind == emikUntimed)
    {
        // A stored byte of 0xFF reads back as -1.
        m_iType = static_cast<int8_t>(Record[0]);
        m_uiFileOffset = ReadUInt32LE(Record + 1);
        m_uiTime = 0;
        m_uiSize = 0;
        return true;
    }
    m_uiTime = ReadUInt64LE(Record);
    m_uiFileOffset = ReadUInt64LE(Record + 8);
    m_uiSize = ReadUInt32LE(Record + 16);
    // The type is the last byte in both timed layouts: index 20 of 21, or index 24 of 25, behind
    // the flags.
    m_iType = static_cast<int8_t>(Record[iRecordSize - 1]);
    if (m_iKind == emikTimedWithFlags)
    {
        m_uiFlags = ReadUInt32LE(Record + 20);
    }
    return true;
}

uint32_t SMediaIndexEntry::Encode(uint8_t* pRecord) const
{
    if (m_iKind != emikUntimed && m_iKind != emikTimed && m_iKind != emikTimedWithFlags)
    {
        return 0;
    }
    const uint32_t uiRecordSize = GetRecordSize(m_iKind);
    if (m_iKind == emikUntimed)
    {
        pRecord[0] = static_cast<uint8_t>(m_iType);
        // Only the low 32 bits are kept: an offset of 0x100000010 is stored as 0x10.
        WriteUInt32LE(pRecord + 1, static_cast<uint32_t>(m_uiFileOffset));
        return uiRecordSize;
    }
    WriteUInt64LE(pRecord, m_uiTime);
    WriteUInt64LE(pRecord + 8, m_uiFileOffset);
    WriteUInt32LE(pRecord + 16, m_uiSize);
    if (m_iKind == emikTimedWithFlags)
    {
        WriteUInt32LE(pRecord + 20, m_uiFlags);
    }
    pRecord[uiRecordSize - 1] = static_cast<uint8_t>(m_iType);
    return uiRecordSize;
}

bool SMediaIndexEntry::Write(IFileWriter* pFile) const
{
    uint8_t Record[MEDIA_INDEX_RECORD_SIZE_KIND2];
    const int32_t iRecordSize = static_cast<int32_t>(Encode(Record));
    // An unknown kind encodes to size 0, which stops the write before the unfilled buffer is used.
    return pFile != nullptr && iRecordSize != 0 && pFile->Write(Record, iRecordSize) == iRecordSize;
}

uint32_t GetMediaIndexHeaderSize(bool bHasHeader)
{
    return bHasHeader ? MEDIA_INDEX_FILE_HEADER_SIZE : 0;
}

uint64_t GetMediaIndexEntriesCount(int32_t iKind, uint64_t uiFileSize)
{
    const uint64_t uiHeader = GetMediaIndexHeaderSize(iKind != emikUntimed);
    // Without this test the unsigned subtraction below would wrap to a huge count.
    if (uiFileSize < uiHeader)
    {
        return 0;
    }
    // The division ignores an incomplete last record: 50 bytes of kind 1 give (50 - 4) / 21 = 2
    // records, with 4 bytes left over.
    return (uiFileSize - uiHeader) / GetRecordSize(iKind);
}

uint64_t GetMediaIndexEntryOffset(int32_t iKind, uint64_t uiNumber)
{
    uint64_t uiOffset;
    // Record 3 of kind 2 starts at 3 * 25 + 4 = 79. The product and the sum are checked separately
    // because either can overflow.
    if (__builtin_mul_overflow(uiNumber, static_cast<uint64_t>(GetRecordSize(iKind)), &uiOffset) ||
        __builtin_add_overflow(uiOffset, static_cast<uint64_t>(GetMediaIndexHeaderSize(iKind != emikUntimed)),
                               &uiOffset))
    {
        return UINT64_MAX;
    }
    return uiOffset;
}

} // namespace tvx
