// One record of a recording's frame index, and the size arithmetic of index files.
//
// Contract: an index holds one fixed-size record per recorded media packet, all integers
// little-endian without padding, in one of three layouts chosen by the entry's kind:
//   kind 0,  5 bytes: type (1), file offset (4, low 32 bits only); no file header
//   kind 1, 21 bytes: time (8), file offset (8), size (4), type (1)
//   kind 2, 25 bytes: time (8), file offset (8), size (4), flags (4), type (1)
// Files of kinds 1 and 2 begin with a 4-byte header holding the kind. The type byte reads back
// sign-extended. A kind-0 read gives time 0, size 0 and an offset below 2^32; flags are stored in
// kind 2 only and are left as they were by reads of the other kinds. Records are read through an
// IFileReader and written through an IFileWriter (a CFileAccess or a CMemBlockPtr, so an index can
// sit in a file or in memory), each at the current position. Callers Clear an entry, set its kind,
// then read or fill it.
//
// Threads: a plain record; whoever owns it.
#pragma once

#include <cstdint>

namespace tvx
{

class IFileReader;
class IFileWriter;

enum EMediaIndexKind : int32_t
{
    emikUntimed = 0,
    emikTimed = 1,
    emikTimedWithFlags = 2,
};

constexpr uint32_t MEDIA_INDEX_FILE_HEADER_SIZE = 4;
constexpr uint32_t MEDIA_INDEX_RECORD_SIZE_KIND0 = 5;
constexpr uint32_t MEDIA_INDEX_RECORD_SIZE_KIND1 = 21;
constexpr uint32_t MEDIA_INDEX_RECORD_SIZE_KIND2 = 25;

struct SMediaIndexEntry
{
    int32_t m_iType;
    uint64_t m_uiFileOffset;
    uint64_t m_uiTime;
    int32_t m_iKind;
    uint32_t m_uiSize;
    uint32_t m_uiFlags;

    // Kind 0 and every field 0.
    void Clear();
    // Reads the 4-byte header and takes the kind from it; false when fewer than 4 bytes arrive.
    bool ReadFileHeader(IFileReader* pFile);
    // Kind 0 writes nothing (true); other kinds write the kind as 4 bytes, true when all were
    // written.
    bool WriteFileHeader(IFileWriter* pFile) const;
    // Reads one record of the entry's kind; false on a short read, or at once for a kind other
    // than 0, 1 and 2.
    bool Read(IFileReader* pFile);
    // Writes one record in the layout of the entry's kind; true when all its bytes were written,
    // false for any other kind.
    bool Write(IFileWriter* pFile) const;
    // The record Write writes, put into pRecord (room for MEDIA_INDEX_RECORD_SIZE_KIND2 bytes); its
    // size, or 0 (nothing put) for a kind other than 0, 1 and 2.
    uint32_t Encode(uint8_t* pRecord) const;
    // The same header operations under the names the recorders use.
    bool ReadIndexHeader(IFileReader* pFile) { return ReadFileHeader(pFile); }
    bool WriteIndexHeader(IFileWriter* pFile) const { return WriteFileHeader(pFile); }
};

// 4 when the index has a header (kinds 1 and 2), else 0.
uint32_t GetMediaIndexHeaderSize(bool bHasHeader);
// Whole records in an index file of uiFileSize bytes: (size - header) / record size, where the
// header is 4 for kinds other than 0 and the record size 5 for kind 0, 25 for kind 2 and 21 for
// any other kind; 0 when the file is smaller than its header.
uint64_t GetMediaIndexEntriesCount(int32_t iKind, uint64_t uiFileSize);
// The byte offset of record uiNumber: header + number * record size. A record number so large
// that its offset cannot be held in 64 bits gives UINT64_MAX, which no file position reaches.
uint64_t GetMediaIndexEntryOffset(int32_t iKind, uint64_t uiNumber);

} // namespace tvx
