/*
 * Opens regular files through POSIX calls, moves bytes to and from them, and decodes text files of
 * unknown encoding into wide characters. One descriptor serves the object: -1 means closed, and
 * Open keeps a new one only after its checks and lock have passed. Sequential calls share the
 * descriptor's file position, which ReadAt leaves alone. Transfers repeat after short counts until
 * the request is met, a read reaches the end or an error comes. ReadTextFile builds on this: open,
 * detect the encoding, step back to just behind the mark, read the rest and decode it.
 */
#include "foundation/FileAccess.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Logger.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/StateScope.h"
#include "foundation/TextFormat.h"
#include "foundation/Utf8.h"

namespace tvx
{

namespace
{

// Joins the UTF-16 units of a text file into wide characters, pairing surrogates.
void Utf16ToWide(const uint8_t* pBytes, size_t iLength, bool bLittleEndian, std::wstring& wsText)
{
    wsText.clear();
    // Whole units only: 5 bytes give 2 units.
    const size_t iUnits = iLength / 2;
    wsText.reserve(iUnits);
    auto UnitAt = [&](size_t i) -> uint32_t
    {
        const uint8_t* p = pBytes + 2 * i;
        return bLittleEndian ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
    };
    for (size_t i = 0; i < iUnits; ++i)
    {
        uint32_t uiUnit = UnitAt(i);
        // A high surrogate joins the next unit only if that is a low one: D83D DE00 gives 0x10000
        // + (0x3D << 10) + 0x200 = 0x1F600. One without a partner, or at the very end, is kept as
        // it stands, and the unit after it is then handled on its own.
        if (uiUnit >= 0xD800 && uiUnit <= 0xDBFF && i + 1 < iUnits)
        {
            const uint32_t uiLow = UnitAt(i + 1);
            if (uiLow >= 0xDC00 && uiLow <= 0xDFFF)
            {
                uiUnit = 0x10000 + ((uiUnit - 0xD800) << 10) + (uiLow - 0xDC00);
                ++i;
            }
        }
        wsText.push_back(static_cast<wchar_t>(uiUnit));
    }
}

} // namespace

CFileAccess::CFileAccess()
    : m_iHandle(-1)
    , m_uiLastError(0)
{
}

CFileAccess::~CFileAccess()
{
    Close();
}

bool CFileAccess::Open(const wchar_t* wszPath, int iMode, bool bShare)
{
    Close();
    int iFlags;
    switch (iMode)
    {
        case efomRead:
            iFlags = O_RDONLY;
            break;
        // O_TRUNC is left out on purpose: it would empty the file before the lock below is held.
        // Up to that point both modes act alike.
        case efomCreateAlways:
        case efomOpenAlways:
            iFlags = O_RDWR | O_CREAT;
            break;
        case efomOpenExisting:
            iFlags = O_RDWR;
            break;
        default:
            return false;
    }
    const std::wstring wsPath = wszPath != nullptr ? wszPath : L"";
    const std::string sPath = WideToUtf8(wsPath);
    int iError = 0;
    int iHandle = -1;
    // A null or empty path ends here as "no such file" without a system call, and is then logged
    // like other failed opens.
    if (sPath.empty())
    {
        iError = ENOENT;
    }
    else
    {
        do
        {
            // Without blocking: opening a named pipe would otherwise wait for a writer.
            iHandle = ::open(sPath.c_str(), iFlags | O_CLOEXEC | O_NONBLOCK, 0666);
        } while (iHandle < 0 && errno == EINTR);
        if (iHandle < 0)
        {
            iError = errno;
        }
    }
    // Each condition in this chain performs a step as well as testing it, so the order counts:
    // type checks, lock, truncation, flags. The first failure sets iError and skips the steps
    // after it.
    if (iHandle >= 0)
    {
        struct stat Status;
        if (::fstat(iHandle, &Status) != 0)
        {
            iError = errno;
        }
        else if (S_ISDIR(Status.st_mode))
        {
            iError = EISDIR;
        }
        // Only regular files are files: a pipe or a device would block or never end.
        else if (!S_ISREG(Status.st_mode))
        {
            iError = EINVAL;
        }
        // Sharing among our own opens: a shared lock for opens that share, an exclusive one for
        // opens that do not. A file system without such locks simply does not enforce them.
        else if (::flock(iHandle, (bShare ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        {
            iError = EWOULDBLOCK;
        }
        // Truncate only once the file is ours, so that a refused open destroys nothing; and only
        // a file that holds data: truncating a new file costs nothing here but makes ext4 write
        // its data back as soon as it is closed (taken for a file rewritten in place).
        else if (iMode == efomCreateAlways && Status.st_size > 0 && ::ftruncate(iHandle, 0) != 0)
        {
            iError = errno;
        }
        // The open's own flags without O_NONBLOCK (F_SETFL ignores the access mode and O_CREAT
        // among them): one call, with no read of the flags first.
        else if (::fcntl(iHandle, F_SETFL, iFlags) != 0)
        {
            iError = errno;
        }
        // The error was saved before this close, which may change errno. Closing also gives up a
        // lock already taken.
        if (iError != 0)
        {
            ::close(iHandle);
            iHandle = -1;
        }
    }
    if (iHandle < 0)
    {
        m_uiLastError = static_cast<uint32_t>(iError);
        LogFormatted(GetProcessLogger(), ellError, "Error opening file %ls: (%d) %ls", wsPath.c_str(), iError,
                     FormatSystemErrorText(iError).c_str());
        return false;
    }
    // A successful open does not reset the last error, so that value means something only after a
    // call has failed.
    m_iHandle = iHandle;
    return true;
}

void CFileAccess::Close()
{
    if (m_iHandle >= 0)
    {
        // The lock goes with the descriptor.
        ::close(m_iHandle);
        m_iHandle = -1;
    }
}

int64_t CFileAccess::GetSize()
{
    // Asks the descriptor instead of seeking to the end, so the file position stays put; a failure
    // here is neither logged nor stored as the last error.
    struct stat Status;
    if (m_iHandle < 0 || ::fstat(m_iHandle, &Status) != 0)
    {
        return 0;
    }
    return static_cast<int64_t>(Status.st_size);
}

namespace
{

// Read and ReadAt: up to iCount bytes at iPosition, or at the file position when it is negative.
int32_t ReadFrom(int iHandle, int64_t iPosition, void* pDestination, int32_t iCount, uint32_t& uiLastError)
{
    // Must come before the cast to size_t, which would turn a negative count into a huge one.
    if (iCount <= 0)
    {
        return 0;
    }
    uint8_t* pBytes = static_cast<uint8_t*>(pDestination);
    int32_t iDone = 0;
    // One call may deliver less than asked. With 10 bytes wanted and 4 left in the file, the first
    // pass gives 4, the next gives 0 and ends the loop, and the result is 4.
    while (iDone < iCount)
    {
        const size_t uiWanted = static_cast<size_t>(iCount - iDone);
        const ssize_t iRead =
            iPosition < 0 ? ::read(iHandle, pBytes + iDone, uiWanted)
                          : ::pread(iHandle, pBytes + iDone, uiWanted, static_cast<off_t>(iPosition + iDone));
        if (iRead < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            // errno is copied first because the logging calls may overwrite it. The result is 0
            // even if earlier passes already delivered bytes, and for Read the file position has
            // then moved past them.
            const int iError = errno;
            uiLastError = static_cast<uint32_t>(iError);
            LogFormatted(GetProcessLogger(), ellError, "Error reading from file: (%d) %ls", iError,
                         FormatSystemErrorText(iError).c_str());
            return 0;
        }
        if (iRead == 0)
        {
            break;
        }
        iDone += static_cast<int32_t>(iRead);
    }
    return iDone;
}

} // namespace

int32_t CFileAccess::Read(void* pDestination, int32_t iCount)
{
    return ReadFrom(m_iHandle, -1, pDestination, iCount, m_uiLastError);
}

int32_t CFileAccess::ReadAt(int64_t iPosition, void* pDestination, int32_t iCount)
{
    // A negative position is refused here because ReadFrom would take it as a request to read at
    // the file position.
    return iPosition < 0 ? 0 : ReadFrom(m_iHandle, iPosition, pDestination, iCount, m_uiLastError);
}

int32_t CFileAccess::Write(const void* pData, int32_t iCount)
{
    if (iCount <= 0)
    {
        return 0;
    }
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
    int32_t iDone = 0;
    while (iDone < iCount)
    {
        const ssize_t iWritten = ::write(m_iHandle, pBytes + iDone, static_cast<size_t>(iCount - iDone));
        if (iWritten <= 0)
        {
            if (iWritten < 0 && errno == EINTR)
            {
                continue;
            }
            // A write that returns 0 sets no errno, so it is reported as an I/O error; treating it
            // as progress would let the loop spin forever. Bytes written by earlier passes stay in
            // the file although the result is 0.
            const int iError = iWritten < 0 ? errno : EIO;
            m_uiLastError = static_cast<uint32_t>(iError);
            LogFormatted(GetProcessLogger(), ellError, "Error writing to file: (%d) %ls", iError,
                         FormatSystemErrorText(iError).c_str());
            return 0;
        }
        iDone += static_cast<int32_t>(iWritten);
    }
    return iDone;
}

bool CFileAccess::SetPosition(int64_t iPosition)
{
    // Positions beyond the end are accepted, and the file grows only when something is written
    // there. A negative position or a closed file makes the call fail.
    if (::lseek(m_iHandle, static_cast<off_t>(iPosition), SEEK_SET) < 0)
    {
        const int iError = errno;
        m_uiLastError = static_cast<uint32_t>(iError);
        LogFormatted(GetProcessLogger(), ellError, "Error setting file position to %lld: (%d) %ls",
                     static_cast<long long>(iPosition), iError, FormatSystemErrorText(iError).c_str());
        return false;
    }
    return true;
}

int64_t CFileAccess::GetPosition()
{
    // Moving by 0 bytes from the current place changes nothing and returns the offset.
    const off_t iPosition = ::lseek(m_iHandle, 0, SEEK_CUR);
    if (iPosition < 0)
    {
        const int iError = errno;
        m_uiLastError = static_cast<uint32_t>(iError);
        LogFormatted(GetProcessLogger(), ellError, "Error getting file position: (%d) %ls", iError,
                     FormatSystemErrorText(iError).c_str());
        return 0;
    }
    return static_cast<int64_t>(iPosition);
}

bool CFileAccess::Flush()
{
    return m_iHandle >= 0 && ::fsync(m_iHandle) == 0;
}

bool CFileAccess::WriteAt(int64_t iPosition, uint32_t uiCount, const void* pData)
{
    if (!SetPosition(iPosition))
    {
        return false;
    }
    // The write count is signed 32-bit; a larger request goes in pieces.
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
    uint32_t uiLeft = uiCount;
    // 3,000,000,000 bytes go as 2,147,483,647 and then 852,516,353. A count of 0 only moves the
    // position and succeeds.
    while (uiLeft > 0)
    {
        const int32_t iPiece = static_cast<int32_t>(uiLeft > INT32_MAX ? INT32_MAX : uiLeft);
        // A piece is at least 1 byte, so the 0 that Write returns on failure can't pass for
        // success.
        if (Write(pBytes, iPiece) != iPiece)
        {
            return false;
        }
        pBytes += iPiece;
        uiLeft -= static_cast<uint32_t>(iPiece);
    }
    return true;
}

bool CFileAccess::WriteUtf8ByteOrderMark()
{
    static const uint8_t Mark[3] = {0xEF, 0xBB, 0xBF};
    return Write(Mark, 3) == 3;
}

bool CFileAccess::DetectTextEncoding(int* piEncoding, int* piMarkLength)
{
    TVX_STATE_SCOPE("FA::DTFE1");
    const int64_t iSize = GetSize();
    // A 2-byte file is still examined; its third byte stays 0, and the UTF-8 mark is tested only
    // when 3 bytes were read.
    const int32_t iWanted = static_cast<int32_t>(iSize < 3 ? iSize : 3);
    uint8_t Bytes[3] = {};
    if (iWanted < 2 || Read(Bytes, iWanted) != iWanted)
    {
        return false;
    }
    int iEncoding;
    int iMarkLength = 0;
    // Marks are tested before the guess by zero bytes: FF FE has no zero byte and would otherwise
    // count as UTF-8.
    if (iWanted >= 3 && Bytes[0] == 0xEF && Bytes[1] == 0xBB && Bytes[2] == 0xBF)
    {
        iEncoding = eteUtf8;
        iMarkLength = 3;
    }
    else if (Bytes[0] == 0xFF && Bytes[1] == 0xFE)
    {
        iEncoding = eteUtf16LittleEndian;
        iMarkLength = 2;
    }
    else if (Bytes[0] == 0xFE && Bytes[1] == 0xFF)
    {
        iEncoding = eteUtf16BigEndian;
        iMarkLength = 2;
    }
    else if (Bytes[0] != 0)
    {
        // Without a mark, the zero byte of the first character decides: "A" is 41 00 in
        // little-endian order and 00 41 in big-endian, while two non-zero bytes are taken as 8-bit
        // text.
        iEncoding = Bytes[1] != 0 ? eteUtf8 : eteUtf16LittleEndian;
    }
    else if (Bytes[1] != 0)
    {
        iEncoding = eteUtf16BigEndian;
    }
    else
    {
        return false;
    }
    // Either result may be left out by passing null.
    if (piEncoding != nullptr)
    {
        *piEncoding = iEncoding;
    }
    if (piMarkLength != nullptr)
    {
        *piMarkLength = iMarkLength;
    }
    return true;
}

bool ReadTextFile(const wchar_t* wszPath, std::wstring& wsText)
{
    TVX_STATE_SCOPE("FA::TOS");
    TVX_STATE_VARIABLE(wszPath, esvtWideText);
    wsText.clear();
    CFileAccess File;
    if (!File.Open(wszPath, efomRead, true))
    {
        return false;
    }
    int iEncoding = 0;
    int iMarkLength = 0;
    if (!File.DetectTextEncoding(&iEncoding, &iMarkLength))
    {
        LogFormatted(GetProcessLogger(), ellWarning, "No detection of text encoding for file: %s",
                     WideToUtf8(std::wstring(wszPath)).c_str());
        return false;
    }
    const int64_t iSize = File.GetSize();
    // This limit is what makes the narrowing of iSize to 32 bits below lossless.
    if (iSize > MAX_TEXT_FILE_SIZE)
    {
        LogFormatted(GetProcessLogger(), ellWarning, "Text file too large (%lld bytes): %s",
                     static_cast<long long>(iSize), WideToUtf8(std::wstring(wszPath)).c_str());
        return false;
    }
    // Detection has moved the position by up to 3 bytes, even when the mark is shorter or absent,
    // so reading restarts right after the mark, or at 0 without one.
    if (!File.SetPosition(iMarkLength))
    {
        return false;
    }
    // A 10-byte file with a UTF-8 mark leaves 7 bytes to read; one that holds nothing but its mark
    // leaves 0 and gives an empty text with a true result.
    const int32_t iCount = static_cast<int32_t>(iSize) - iMarkLength;
    CMemBlockPtr Content;
    if (iCount <= 0 || Content.Resize(iCount) == nullptr)
    {
        return true;
    }
    const int32_t iRead = File.Read(Content.GetData(), iCount);
    if (iRead <= 0)
    {
        return true;
    }
    // Decoding uses the count really read, which is smaller than iCount if the file shrank after
    // its size was taken.
    if (iEncoding == eteUtf8)
    {
        Utf8ToWide(reinterpret_cast<const char*>(Content.GetData()), static_cast<size_t>(iRead), wsText);
    }
    else
    {
        Utf16ToWide(Content.GetData(), static_cast<size_t>(iRead), iEncoding == eteUtf16LittleEndian, wsText);
    }
    return true;
}

} // namespace tvx
