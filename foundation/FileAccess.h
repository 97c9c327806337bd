// A thin wrapper of an operating-system file behind the file interfaces, and the reading of text
// files whose encoding is not known in advance.
//
// Contract: a closed object (after construction or Close) holds no file and its last error is 0
// until an operation fails. Open closes a held file first. Failed opens, reads, writes and
// positioning store the errno value as the last error and log one line at error level to the
// process logger: "Error opening file %ls: (%d) %ls", "Error reading from file: (%d) %ls",
// "Error writing to file: (%d) %ls", "Error setting file position to %lld: (%d) %ls",
// "Error getting file position: (%d) %ls". Both SetPosition slots move the one file position.
// Sharing is kept between the opens of this class: a file opened without the share flag cannot be
// opened again until it is closed, and one opened with the share flag only by opens that share
// too. Directories do not open. The object is deleted through its own type.
//
// Threads: no lock; one thread at a time, or guarded by the owner.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/FileInterfaces.h"

namespace tvx
{

enum EFileOpenMode : int
{
    efomRead = 1,         // read; the file must exist
    efomCreateAlways = 2, // read and write; created or truncated
    efomOpenAlways = 3,   // read and write; opened or created
    efomOpenExisting = 4, // read and write; the file must exist
};

enum ETextEncoding : int
{
    eteUtf8 = 1, // also any 8-bit text
    eteUtf16LittleEndian = 2,
    eteUtf16BigEndian = 3,
};

// The largest text file ReadTextFile takes in: its content is read with one signed 32-bit count.
constexpr int64_t MAX_TEXT_FILE_SIZE = INT32_MAX;

class CFileAccess final : public IRandomPositionWriter, public IFileRW
{
public:
    CFileAccess();
    ~CFileAccess() override;
    CFileAccess(const CFileAccess&) = delete;
    CFileAccess& operator=(const CFileAccess&) = delete;

    // Opens wszPath in one of the EFileOpenMode modes; any other mode closes and returns false.
    // Only a regular file opens, and the open never waits (a named pipe is refused at once).
    bool Open(const wchar_t* wszPath, int iMode, bool bShare);
    void Close();
    bool IsOpen() const { return m_iHandle >= 0; }
    // The size of the open file; 0 when it cannot be had.
    int64_t GetSize();
    // The errno value of the last failed open, read, write or positioning; 0 before any.
    uint32_t GetLastError() const { return m_uiLastError; }

    // IFileReader: reads up to iCount bytes; 0 on failure or at the end.
    int32_t Read(void* pDestination, int32_t iCount) override;
    // Reads up to iCount bytes at iPosition without using or moving the file position, so reads
    // of one file at different offsets need no positioning; 0 on failure or at the end.
    int32_t ReadAt(int64_t iPosition, void* pDestination, int32_t iCount);
    // Both slots: moves to iPosition bytes from the start.
    bool SetPosition(int64_t iPosition) override;
    // The current offset; 0 on failure.
    int64_t GetPosition() override;
    // IFileWriter: writes iCount bytes; returns the bytes written, 0 on failure.
    int32_t Write(const void* pData, int32_t iCount) override;
    // Flushes the system's buffers of the file to the disk.
    bool Flush() override;
    // IRandomPositionWriter: SetPosition, then Write; the position is left after the bytes.
    bool WriteAt(int64_t iPosition, uint32_t uiCount, const void* pData) override;

    // Writes EF BB BF at the current position; true when the three bytes were written.
    bool WriteUtf8ByteOrderMark();
    // On a file positioned at its start: reads up to 3 bytes and tells the encoding (ETextEncoding)
    // and the length of its byte-order mark. False for a file of fewer than 2 bytes, one that
    // begins with two zero bytes, or a failed read.
    bool DetectTextEncoding(int* piEncoding, int* piMarkLength);

private:
    int m_iHandle;
    uint32_t m_uiLastError;
};

// Reads a whole text file of UTF-8 (or 8-bit), UTF-16 little-endian or UTF-16 big-endian text,
// with or without a byte-order mark, into wsText. False when the file does not open, its encoding
// cannot be told (logged as a warning), it exceeds MAX_TEXT_FILE_SIZE or positioning fails; a read
// that fails gives an empty text and still true. UTF-16 surrogate pairs become one character; an
// odd last byte is dropped.
bool ReadTextFile(const wchar_t* wszPath, std::wstring& wsText);

} // namespace tvx
