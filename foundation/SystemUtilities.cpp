/*
 * Offers wide-string file, directory, disk-space and waiting calls on top of the Linux system
 * calls. A path enters as wchar_t text and becomes UTF-8 through ToSystemPath, where null turns
 * into an empty string; names read from a directory go back the other way through NameToWide. File
 * times cross the border as 100-ns counts since 1601 and are converted to and from seconds and
 * nanoseconds since 1970. The larger operations are built from the smaller ones: a rename in a
 * directory is a move, a move falls back to copy and unlink, and a directory path is made by
 * repeated single-directory calls. The functions keep no state between calls, and the calls that
 * change the disk mostly log the system error before they return false.
 */
#include "foundation/SystemUtilities.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "foundation/FileAccess.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/TextFormat.h"
#include "foundation/Utf8.h"

namespace tvx
{

namespace
{

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t FILE_TIME_UNIX_EPOCH = 116444736000000000ULL;
constexpr uint64_t FILE_TIME_UNITS_PER_SECOND = 10000000ULL;
// The buffer of a file copied across file systems.
constexpr size_t MOVE_COPY_BUFFER_SIZE = 65536;

// Null and empty become the same empty string. The system calls refuse an empty path with ENOENT,
// so most callers need no null check of their own; the listing functions read it as the current
// directory instead.
std::string ToSystemPath(const wchar_t* wszPath)
{
    return wszPath != nullptr ? WideToUtf8(std::wstring(wszPath)) : std::string();
}

// For log arguments only matched by %ls and for joining names, where a null pointer must not
// arrive.
const wchar_t* OrEmpty(const wchar_t* wszText)
{
    return wszText != nullptr ? wszText : L"";
}

// Counts 100-ns units from 1970 first and shifts to 1601 last. One second and 500 ns after 1970
// gives 10000000 + 5 units, plus the epoch offset: 116444736010000005.
uint64_t TimespecToFileTime(const struct statx_timestamp& Time)
{
    // Times before 1601 are taken as its start, times too far ahead for 64 bits as the last one.
    int64_t iUnits;
    if (__builtin_mul_overflow(static_cast<int64_t>(Time.tv_sec),
                               static_cast<int64_t>(FILE_TIME_UNITS_PER_SECOND), &iUnits) ||
        __builtin_add_overflow(iUnits, static_cast<int64_t>(Time.tv_nsec / 100), &iUnits))
    {
        // Either step may overflow; the sign of the seconds tells at which end of the range the
        // time lies.
        return Time.tv_sec < 0 ? 0 : UINT64_MAX;
    }
    if (iUnits < -static_cast<int64_t>(FILE_TIME_UNIX_EPOCH))
    {
        return 0;
    }
    // A negative count wraps in the cast, and the unsigned addition wraps it back to the right
    // value. This holds because the check above ensures that the sum is not below 0.
    return static_cast<uint64_t>(iUnits) + FILE_TIME_UNIX_EPOCH;
}

// The inverse of TimespecToFileTime. The nanoseconds must stay in 0 to 999999999 even before 1970,
// so the seconds are rounded down and the nanoseconds count forward from there.
struct timespec FileTimeToTimespec(uint64_t uiFileTime)
{
    struct timespec Time;
    if (uiFileTime >= FILE_TIME_UNIX_EPOCH)
    {
        const uint64_t uiUnits = uiFileTime - FILE_TIME_UNIX_EPOCH;
        Time.tv_sec = static_cast<time_t>(uiUnits / FILE_TIME_UNITS_PER_SECOND);
        Time.tv_nsec = static_cast<long>(uiUnits % FILE_TIME_UNITS_PER_SECOND) * 100;
    }
    else
    {
        const uint64_t uiUnits = FILE_TIME_UNIX_EPOCH - uiFileTime;
        // Rounds the distance to 1970 up to whole seconds. One unit before 1970 has uiUnits 1, so
        // uiSeconds is 1, tv_sec is -1 and tv_nsec is (10000000 - 1) * 100 = 999999900.
        const uint64_t uiSeconds = (uiUnits + FILE_TIME_UNITS_PER_SECOND - 1) / FILE_TIME_UNITS_PER_SECOND;
        Time.tv_sec = -static_cast<time_t>(uiSeconds);
        Time.tv_nsec = static_cast<long>(uiSeconds * FILE_TIME_UNITS_PER_SECOND - uiUnits) * 100;
    }
    return Time;
}

// Copies a regular file to a target that must not exist yet, keeping its mode and times, and
// removes the source; on failure the target is removed and errno tells why.
bool CopyFileAndRemoveSource(const std::string& sFrom, const std::string& sTo)
{
    // Without blocking, so that a named pipe cannot hold the move; only regular files are copied.
    const int iSource = ::open(sFrom.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (iSource < 0)
    {
        return false;
    }
    struct stat Status;
    // Kept in a variable because close may change errno, which the caller reads after a failure.
    int iStatusError = 0;
    if (::fstat(iSource, &Status) != 0)
    {
        iStatusError = errno;
    }
    else if (!S_ISREG(Status.st_mode))
    {
        // Only files move between file systems; a directory keeps the rename's answer.
        iStatusError = EXDEV;
    }
    if (iStatusError != 0)
    {
        ::close(iSource);
        errno = iStatusError;
        return false;
    }
    // O_EXCL makes an existing target fail here, so a move never overwrites one. It also means
    // that the cleanup at the end can only remove a file this call created. The mode limits later
    // opens, not this descriptor, so a read-only source can still be copied.
    const int iTarget = ::open(sTo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Status.st_mode & 07777);
    // This path leaves without unlinking the target: whatever holds that name was not made here.
    if (iTarget < 0)
    {
        const int iError = errno;
        ::close(iSource);
        errno = iError;
        return false;
    }
    std::vector<char> Buffer(MOVE_COPY_BUFFER_SIZE);
    int iError = 0;
    for (;;)
    {
        const ssize_t iRead = ::read(iSource, Buffer.data(), Buffer.size());
        if (iRead < 0 && errno == EINTR)
        {
            continue;
        }
        if (iRead < 0)
        {
            iError = errno;
            break;
        }
        if (iRead == 0)
        {
            break;
        }
        // A write may take fewer bytes than offered. If 65536 were read and 40000 taken, the next
        // round offers the 25536 that remain, starting at offset 40000.
        ssize_t iDone = 0;
        while (iDone < iRead)
        {
            const ssize_t iWritten =
                ::write(iTarget, Buffer.data() + iDone, static_cast<size_t>(iRead - iDone));
            if (iWritten < 0 && errno == EINTR)
            {
                continue;
            }
            if (iWritten <= 0)
            {
                // A write that takes nothing sets no errno, so EIO stands in; without this exit
                // the loop would repeat forever.
                iError = iWritten < 0 ? errno : EIO;
                break;
            }
            iDone += iWritten;
        }
        if (iError != 0)
        {
            break;
        }
    }
    if (iError == 0)
    {
        // The times are set after the last write, since each write would move the modification
        // time to now. The result is not checked: a copy whose times could not be set still counts
        // as moved.
        const struct timespec Times[2] = {Status.st_atim, Status.st_mtim};
        ::futimens(iTarget, Times);
        // The data must have reached the disk before the source is unlinked below, or a crash
        // between the two could lose both copies.
        if (::fsync(iTarget) != 0)
        {
            iError = errno;
        }
    }
    // Close can report a late write error, so it is checked before the source goes. An earlier
    // error is kept because it is nearer to the cause.
    if (::close(iTarget) != 0 && iError == 0)
    {
        iError = errno;
    }
    ::close(iSource);
    // If the source cannot be removed, the move counts as failed and the target is removed again,
    // so the file does not stay behind under both names.
    if (iError == 0 && ::unlink(sFrom.c_str()) != 0)
    {
        iError = errno;
    }
    if (iError != 0)
    {
        ::unlink(sTo.c_str());
        errno = iError;
        return false;
    }
    return true;
}

// What a directory entry is for the listings; links, pipes, devices and entries that cannot be
// examined are all eekOther.
enum EEntryKind
{
    eekOther,
    eekFile,
    eekDirectory,
};

// Symbolic links are neither files nor directories here: listings never lead out of a folder.
EEntryKind GetEntryKind(int iDirectory, const struct dirent* pEntry)
{
    switch (pEntry->d_type)
    {
        case DT_REG:
            return eekFile;
        case DT_DIR:
            return eekDirectory;
        // Some file systems do not fill in the type; only then is the extra fstatat below needed.
        case DT_UNKNOWN:
            break;
        default:
            return eekOther;
    }
    struct stat Status;
    // The name is resolved relative to the open directory, so the current directory does not
    // matter. An entry that vanished since it was read ends up as eekOther.
    if (::fstatat(iDirectory, pEntry->d_name, &Status, AT_SYMLINK_NOFOLLOW) != 0)
    {
        return eekOther;
    }
    return S_ISREG(Status.st_mode) ? eekFile : S_ISDIR(Status.st_mode) ? eekDirectory : eekOther;
}

// The wide form of a name from the disk; false for a name that is no valid UTF-8, which could not
// be handed back to the system unchanged.
bool NameToWide(const char* szName, std::wstring& wsName)
{
    ptrdiff_t iBadPosition = -1;
    const size_t iLength = std::char_traits<char>::length(szName);
    Utf8ToWideChecked(szName, iLength, wsName, &iBadPosition);
    // Valid input leaves iBadPosition at -1. The conversion back must also give the same bytes,
    // because callers later open the file by the wide name.
    return iBadPosition < 0 && WideToUtf8(wsName) == std::string(szName, iLength);
}

// The search pattern "*" followed by the ending, with the wildcards '*' and '?' of the ending
// honoured. As in the searches of the original platform, a final ".*" also matches names without a
// dot, so "*.*" lists every name; every other character, '[' included, stands for itself.
std::string MakeSearchPattern(const std::string& sEnding)
{
    std::string sPattern = "*";
    std::string sRest = sEnding;
    // The final ".*" is cut off here and a single '*' is added after the loop, so the dot is no
    // longer required. An ending of ".*" becomes "**", which matches every name, while ".txt"
    // becomes "*.txt".
    const bool bAnyExtension = sRest.size() >= 2 && sRest.compare(sRest.size() - 2, 2, ".*") == 0;
    if (bAnyExtension)
    {
        sRest.resize(sRest.size() - 2);
    }
    for (const char c : sRest)
    {
        if (c == '[' || c == ']')
        {
            // A bracket set with one member matches just that character: "a[1].txt" becomes
            // "*a[[]1[]].txt".
            sPattern += '[';
            sPattern += c;
            sPattern += ']';
        }
        else
        {
            sPattern += c;
        }
    }
    if (bAnyExtension)
    {
        sPattern += '*';
    }
    return sPattern;
}

// Pairs of command code and required level, searched by the first column in
// GetRequiredAccessLevel; the position of a row has no meaning. Adding a row means changing the
// array size too.
const int RequiredAccessLevels[32][2] = {
    {0, 0},  {1, 5},  {2, 5},  {3, 6},  {4, 6},  {5, 8},  {6, 8},  {7, 6},  {8, 6},  {9, 6},  {10, 8},
    {11, 6}, {12, 6}, {13, 6}, {14, 6}, {15, 6}, {16, 6}, {17, 5}, {18, 6}, {19, 8}, {20, 8}, {21, 6},
    {22, 6}, {23, 4}, {24, 3}, {25, 6}, {26, 3}, {27, 3}, {28, 5}, {29, 8}, {30, 6}, {31, 5},
};

} // namespace

// Nothing needs setting up before sockets are used on this platform, so this reports 0 at once.
int InitializeSockets()
{
    return 0;
}

wchar_t GetPathSeparator()
{
    return L'/';
}

// The stage text is ignored, and the result is true whatever the scheduler does.
bool YieldTimeSlice(const char* /*szStage*/)
{
    ::sched_yield();
    return true;
}

// Sleeps for at least the given milliseconds; 0 or a negative value only gives up the time slice.
void SleepTraced(int iSleepTimeMS)
{
    TVX_STATE_SCOPE("SlMS");
    TVX_STATE_VARIABLE(iSleepTimeMS, esvtInt32);
    if (iSleepTimeMS <= 0)
    {
        ::sched_yield();
        return;
    }
    struct timespec Remaining;
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    Remaining.tv_sec = iSleepTimeMS / 1000;
    Remaining.tv_nsec = static_cast<long>(iSleepTimeMS % 1000) * 1000000L;
    // When a signal interrupts the sleep, nanosleep stores the time left in the same structure, so
    // the next round sleeps only the rest. Other errors end the wait.
    while (::nanosleep(&Remaining, &Remaining) != 0 && errno == EINTR)
    {
    }
}

bool ReturnFalse()
{
    return false;
}

// Answers whether the file could be opened for shared reading now, not merely whether the name
// exists: a file this process may not read, or one locked exclusively, gives false.
bool FileExists(const wchar_t* wszPath)
{
    const std::string sPath = ToSystemPath(wszPath);
    if (sPath.empty())
    {
        return false;
    }
    // Non-blocking, so that a named pipe does not hold the caller.
    const int iHandle = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (iHandle < 0)
    {
        return false;
    }
    struct stat Status;
    // Only a regular file is a file: a pipe or a device would hold a later open or read.
    bool bResult = ::fstat(iHandle, &Status) == 0 && S_ISREG(Status.st_mode);
    // A file held without sharing by one of our own opens does not open for a sharing reader.
    if (bResult && ::flock(iHandle, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    {
        bResult = false;
    }
    ::close(iHandle);
    // The shared lock taken by the test went away with the close above. A flock that fails for a
    // reason other than a conflict does not change the answer.
    return bResult;
}

// A file that cannot be opened gives 0, the same as an empty one, so callers cannot tell the two
// apart by the result.
int64_t GetFileSizeByName(const wchar_t* wszPath)
{
    CFileAccess File;
    if (!File.Open(wszPath, efomRead, true))
    {
        return 0;
    }
    return File.GetSize();
}

bool DeleteFileTraced(const wchar_t* wszPath)
{
    const std::string sPath = ToSystemPath(wszPath);
    if (::unlink(sPath.c_str()) != 0)
    {
        // Saved first, because the formatting and logging calls may change errno.
        const int iError = errno;
        LogFormatted(GetProcessLogger(), ellError, "Error deleting file %ls: (%d) %ls", OrEmpty(wszPath),
                     iError, FormatSystemErrorText(iError).c_str());
        return false;
    }
    return true;
}

// Removes only an empty directory; rmdir refuses one that still has entries.
bool DeleteDirectoryTraced(const wchar_t* wszPath)
{
    const std::string sPath = ToSystemPath(wszPath);
    if (::rmdir(sPath.c_str()) != 0)
    {
        const int iError = errno;
        LogFormatted(GetProcessLogger(), ellError, "Error deleting directory %ls: (%d) %ls", OrEmpty(wszPath),
                     iError, FormatSystemErrorText(iError).c_str());
        return false;
    }
    return true;
}

// Tries up to three ways in turn: the no-replace rename, a check followed by a plain rename, and a
// copy across file systems. Each leaves its outcome in iResult and errno, which the single log
// statement at the end reports.
bool MoveFileTraced(const wchar_t* wszFrom, const wchar_t* wszTo)
{
    const std::string sFrom = ToSystemPath(wszFrom);
    const std::string sTo = ToSystemPath(wszTo);
    // A move never replaces an existing target.
    int iResult = ::renameat2(AT_FDCWD, sFrom.c_str(), AT_FDCWD, sTo.c_str(), RENAME_NOREPLACE);
    if (iResult != 0 && (errno == EINVAL || errno == ENOSYS))
    {
        // A file system without the no-replace rename: check, then rename.
        struct stat Status;
        // Uses lstat so that a symbolic link counts as an existing target even when it points
        // nowhere.
        if (::lstat(sTo.c_str(), &Status) == 0)
        {
            // iResult is still non-zero from the first attempt, so setting errno is enough to make
            // the move fail with this reason.
            errno = EEXIST;
        }
        else
        {
            iResult = ::rename(sFrom.c_str(), sTo.c_str());
        }
    }
    // Tested after the fallback, because either rename may report that the two paths are on
    // different file systems.
    if (iResult != 0 && errno == EXDEV)
    {
        iResult = CopyFileAndRemoveSource(sFrom, sTo) ? 0 : -1;
    }
    if (iResult != 0)
    {
        const int iError = errno;
        LogFormatted(GetProcessLogger(), ellError, "Error moving file from %ls to %ls: (%d) %ls",
                     OrEmpty(wszFrom), OrEmpty(wszTo), iError, FormatSystemErrorText(iError).c_str());
        return false;
    }
    return true;
}

// Both names are joined to the same directory: "logs", "a" and "b" move "logs/a" to "logs/b". With
// a null or empty directory no separator is added, so the names stay relative to the current
// directory rather than the root.
bool RenameFileInDirectory(const wchar_t* wszDirectory, const wchar_t* wszOldName, const wchar_t* wszNewName)
{
    std::wstring wsDirectory = OrEmpty(wszDirectory);
    if (!wsDirectory.empty() && wsDirectory.back() != GetPathSeparator())
    {
        wsDirectory.push_back(GetPathSeparator());
    }
    const std::wstring wsFrom = wsDirectory + OrEmpty(wszOldName);
    const std::wstring wsTo = wsDirectory + OrEmpty(wszNewName);
    return MoveFileTraced(wsFrom.c_str(), wsTo.c_str());
}

// Makes one level only and succeeds when the directory is already there, which lets
// CreateDirectoryPath use it both to test and to make a prefix. The process umask reduces the mode
// 0777.
bool CreateDirectoryTraced(const wchar_t* wszPath)
{
    const std::string sPath = ToSystemPath(wszPath);
    if (::mkdir(sPath.c_str(), 0777) == 0)
    {
        return true;
    }
    int iError = errno;
    if (iError == EEXIST)
    {
        struct stat Status;
        // Uses stat, which follows links, so a symbolic link to a directory is accepted as one.
        if (::stat(sPath.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode))
        {
            return true;
        }
        // Something that is not a directory holds the name.
        iError = EEXIST;
    }
    LogFormatted(GetProcessLogger(), ellError, "Error creating directory %ls: (%d) %ls", OrEmpty(wszPath),
                 iError, FormatSystemErrorText(iError).c_str());
    return false;
}

// Makes a directory with its missing parents. It first tries the whole path, then walks back to a
// prefix that works, then forward again. Each failed attempt on the way back is logged by
// CreateDirectoryTraced, so error lines can appear even when the result is true. Directories made
// before a later failure stay.
bool CreateDirectoryPath(const wchar_t* wszPath)
{
    TVX_STATE_SCOPE("MU::CDP");
    if (wszPath == nullptr)
    {
        return false;
    }
    if (CreateDirectoryTraced(wszPath))
    {
        return true;
    }
    std::wstring wsPath = wszPath;
    // The length limit applies only to the step-by-step part; the direct attempt above has already
    // been made.
    if (wsPath.empty() || wsPath.size() > MAX_CREATE_DIRECTORY_PATH_LENGTH)
    {
        return false;
    }
    const wchar_t wcSeparator = GetPathSeparator();
    if (wsPath.back() == wcSeparator)
    {
        // Trailing separators are dropped so that the first cut found below is a real parent and
        // not the same directory again.
        while (!wsPath.empty() && wsPath.back() == wcSeparator)
        {
            wsPath.pop_back();
        }
        if (wsPath.empty())
        {
            return false;
        }
        if (CreateDirectoryTraced(wsPath.c_str()))
        {
            return true;
        }
        YieldTimeSlice("MU::CDP trailing");
    }
    // Back from the end: find the longest prefix that exists or can be made.
    std::vector<size_t> Cuts;
    bool bResult = false;
    // Stops before index 0, so a leading separator is not a cut and the root is not tried. A path
    // with no inner separator finds no cut and fails, as its direct attempt already did.
    for (size_t i = wsPath.size() - 1; i > 0; --i)
    {
        if (wsPath[i] != wcSeparator)
        {
            continue;
        }
        // Cuts are stored from the longest prefix to the shortest, so the last element is the one
        // that worked. For "a/b/c" with nothing present, "a/b" fails at 3, "a" succeeds at 1, and
        // Cuts is {3, 1}.
        Cuts.push_back(i);
        bResult = CreateDirectoryTraced(wsPath.substr(0, i).c_str());
        if (bResult)
        {
            break;
        }
        YieldTimeSlice("MU::CDP back");
    }
    if (!bResult)
    {
        return false;
    }
    // Forward again: each restored cut makes the next longer path.
    Cuts.pop_back();
    // The cut that worked has been removed, so back() is the next longer prefix. In the example
    // Cuts is {3}: this makes "a/b", then, with no cuts left, the full "a/b/c", and stops. A
    // failure at any level ends the loop with false.
    while (bResult)
    {
        const size_t iEnd = Cuts.empty() ? wsPath.size() : Cuts.back();
        bResult = CreateDirectoryTraced(wsPath.substr(0, iEnd).c_str());
        YieldTimeSlice("MU::CDP forward");
        if (Cuts.empty())
        {
            break;
        }
        Cuts.pop_back();
    }
    return bResult;
}

// Each output pointer may be null when that time is not wanted. On failure none of them is
// written.
bool GetFileTimes(const wchar_t* wszPath, uint64_t* puiCreation, uint64_t* puiLastAccess,
                  uint64_t* puiLastWrite)
{
    const std::string sPath = ToSystemPath(wszPath);
    // O_PATH needs no read permission on the file itself and does not block on a pipe; it also
    // works for directories.
    const int iHandle = ::open(sPath.c_str(), O_PATH | O_CLOEXEC);
    if (iHandle < 0)
    {
        const int iError = errno;
        LogFormatted(GetProcessLogger(), ellError, "Error opening file for time of %ls: (%d) %ls",
                     OrEmpty(wszPath), iError, FormatSystemErrorText(iError).c_str());
        return false;
    }
    struct statx Status;
    const int iResult = ::statx(iHandle, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
                                STATX_ATIME | STATX_MTIME | STATX_BTIME, &Status);
    // Taken before close can change it; it has a meaning only when iResult is not 0.
    const int iError = errno;
    ::close(iHandle);
    if (iResult != 0)
    {
        LogFormatted(GetProcessLogger(), ellError, "Error getting file time of %ls: (%d) %ls",
                     OrEmpty(wszPath), iError, FormatSystemErrorText(iError).c_str());
        return false;
    }
    // Not every file system records a creation time. The returned mask tells, and the last write
    // time stands in when it is missing.
    if (puiCreation != nullptr)
    {
        *puiCreation =
            TimespecToFileTime((Status.stx_mask & STATX_BTIME) != 0 ? Status.stx_btime : Status.stx_mtime);
    }
    if (puiLastAccess != nullptr)
    {
        *puiLastAccess = TimespecToFileTime(Status.stx_atime);
    }
    if (puiLastWrite != nullptr)
    {
        *puiLastWrite = TimespecToFileTime(Status.stx_mtime);
    }
    return true;
}

// The creation time is ignored, as Linux has no call that sets it. A null pointer leaves that time
// as it is. Missing paths and directories give false without a log line, unlike a failure of the
// set itself.
bool SetFileTimes(const wchar_t* wszPath, const uint64_t* /*puiCreation*/, const uint64_t* puiLastAccess,
                  const uint64_t* puiLastWrite)
{
    const std::string sPath = ToSystemPath(wszPath);
    struct stat Status;
    if (sPath.empty() || ::stat(sPath.c_str(), &Status) != 0 || S_ISDIR(Status.st_mode))
    {
        return false;
    }
    struct timespec Times[2];
    Times[0].tv_sec = 0;
    // UTIME_OMIT tells utimensat to keep the present value, so a time that was not given is
    // neither cleared nor set to now.
    Times[0].tv_nsec = UTIME_OMIT;
    Times[1] = Times[0];
    if (puiLastAccess != nullptr)
    {
        Times[0] = FileTimeToTimespec(*puiLastAccess);
    }
    if (puiLastWrite != nullptr)
    {
        Times[1] = FileTimeToTimespec(*puiLastWrite);
    }
    if (::utimensat(AT_FDCWD, sPath.c_str(), Times, 0) != 0)
    {
        const int iError = errno;
        LogFormatted(GetProcessLogger(), ellError, "Error setting file time of %ls: (%d) %ls",
                     OrEmpty(wszPath), iError, FormatSystemErrorText(iError).c_str());
        return false;
    }
    return true;
}

bool GetAvailableDiskSpace(const wchar_t* wszDirectory, uint64_t* puiTotalBytes, uint64_t* puiFreeBytes)
{
    const std::string sPath = ToSystemPath(wszDirectory);
    struct statvfs Status;
    if (::statvfs(sPath.c_str(), &Status) != 0)
    {
        const int iError = errno;
        LogFormatted(GetProcessLogger(), ellError, "Error getting available disk space: (%d) %ls", iError,
                     FormatSystemErrorText(iError).c_str());
        return false;
    }
    // Block counts are in units of f_frsize; f_bsize is used only when that is 0. With a unit of
    // 4096, 1000 available blocks are 4096000 bytes.
    const uint64_t uiUnit = Status.f_frsize != 0 ? Status.f_frsize : Status.f_bsize;
    uint64_t uiTotal;
    uint64_t uiFree;
    if (__builtin_mul_overflow(static_cast<uint64_t>(Status.f_blocks), uiUnit, &uiTotal))
    {
        uiTotal = UINT64_MAX;
    }
    // f_bavail counts the blocks open to ordinary users, without those reserved for the superuser,
    // so the result can be less than all the free space. A product beyond 64 bits is held at the
    // maximum.
    if (__builtin_mul_overflow(static_cast<uint64_t>(Status.f_bavail), uiUnit, &uiFree))
    {
        uiFree = UINT64_MAX;
    }
    if (puiTotalBytes != nullptr)
    {
        *puiTotalBytes = uiTotal;
    }
    if (puiFreeBytes != nullptr)
    {
        *puiFreeBytes = uiFree;
    }
    return true;
}

// Appends the matching file names to Names and returns how many were added. The result is -1 when
// the directory cannot be opened or no entry matches, and 0 when entries match but none is a
// usable file.
int ListFiles(const wchar_t* wszDirectory, const wchar_t* wszEnding, std::vector<std::wstring>& Names)
{
    const std::string sPath = ToSystemPath(wszDirectory);
    const std::string sEnding = ToSystemPath(wszEnding);
    DIR* pDirectory = ::opendir(sPath.empty() ? "." : sPath.c_str());
    if (pDirectory == nullptr)
    {
        return -1;
    }
    const std::string sPattern = MakeSearchPattern(sEnding);
    bool bAnyMatch = false;
    std::vector<std::wstring> Found;
    while (const struct dirent* pEntry = ::readdir(pDirectory))
    {
        if (::fnmatch(sPattern.c_str(), pEntry->d_name, FNM_NOESCAPE) != 0)
        {
            continue;
        }
        // Set before the kind is checked, so a matching directory also counts. The entries "." and
        // ".." can match too: an empty folder that lists them gives 0 for ".*" but -1 for ".txt".
        bAnyMatch = true;
        std::wstring wsName;
        if (GetEntryKind(::dirfd(pDirectory), pEntry) == eekFile && NameToWide(pEntry->d_name, wsName))
        {
            Found.push_back(std::move(wsName));
        }
    }
    ::closedir(pDirectory);
    if (!bAnyMatch)
    {
        return -1;
    }
    // The system lists in no particular order; callers get a stable one.
    std::sort(Found.begin(), Found.end());
    // Only the new names are sorted; whatever the caller had in the vector stays in front,
    // untouched.
    Names.insert(Names.end(), Found.begin(), Found.end());
    return static_cast<int>(std::min<size_t>(Found.size(), INT_MAX));
}

// Unlike ListFiles, finding nothing gives 0, and -1 means only that the directory could not be
// opened.
int ListSubdirectories(const wchar_t* wszDirectory, std::vector<std::wstring>& Names)
{
    const std::string sPath = ToSystemPath(wszDirectory);
    DIR* pDirectory = ::opendir(sPath.empty() ? "." : sPath.c_str());
    if (pDirectory == nullptr)
    {
        return -1;
    }
    std::vector<std::wstring> Found;
    while (const struct dirent* pEntry = ::readdir(pDirectory))
    {
        std::wstring wsName;
        // The test on the first character drops "." and "..", and with them every directory whose
        // name begins with a dot.
        if (pEntry->d_name[0] != '.' && GetEntryKind(::dirfd(pDirectory), pEntry) == eekDirectory &&
            NameToWide(pEntry->d_name, wsName))
        {
            Found.push_back(std::move(wsName));
        }
    }
    ::closedir(pDirectory);
    std::sort(Found.begin(), Found.end());
    Names.insert(Names.end(), Found.begin(), Found.end());
    return static_cast<int>(std::min<size_t>(Found.size(), INT_MAX));
}

// Appends files and directories with their size and last write time, in the order the system lists
// them, without sorting. Names beginning with a dot are kept, except "." and "..". Entries that
// cannot be examined or converted are left out without failing the call.
int ReadDirectoryEntries(const wchar_t* wszDirectory, std::vector<SDirectoryEntry>& Entries)
{
    const std::string sPath = ToSystemPath(wszDirectory);
    DIR* pDirectory = ::opendir(sPath.empty() ? "." : sPath.c_str());
    if (pDirectory == nullptr)
    {
        return -1;
    }
    const size_t uBefore = Entries.size();
    SDirectoryEntry Entry;
    while (const struct dirent* pEntry = ::readdir(pDirectory))
    {
        const char* szName = pEntry->d_name;
        // Known links, pipes and devices are dropped here, which saves a statx for each; entries
        // of unknown type pass and are decided by the statx below.
        if ((szName[0] == '.' && (szName[1] == 0 || (szName[1] == '.' && szName[2] == 0))) ||
            (pEntry->d_type != DT_REG && pEntry->d_type != DT_DIR && pEntry->d_type != DT_UNKNOWN))
        {
            continue;
        }
        struct statx Status;
        // The type is checked again from the status, since it may have been unknown. NameToWide
        // comes last, so names are converted only for entries that will be kept.
        if (::statx(::dirfd(pDirectory), szName, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                    STATX_TYPE | STATX_SIZE | STATX_MTIME, &Status) != 0 ||
            (!S_ISREG(Status.stx_mode) && !S_ISDIR(Status.stx_mode)) || !NameToWide(szName, Entry.m_wsName))
        {
            continue;
        }
        Entry.m_sName = szName;
        Entry.m_bDirectory = S_ISDIR(Status.stx_mode);
        Entry.m_uiSize = Entry.m_bDirectory ? 0 : Status.stx_size;
        Entry.m_uiLastWrite = TimespecToFileTime(Status.stx_mtime);
        // Entry is reused after the move; the fields set here are assigned anew for each entry
        // before it is pushed, so nothing carries over.
        Entries.push_back(std::move(Entry));
    }
    ::closedir(pDirectory);
    // Counts only what this call added: with 3 entries before and 10 after, the result is 7.
    return static_cast<int>(std::min<size_t>(Entries.size() - uBefore, INT_MAX));
}

int GetRequiredAccessLevel(int iFileCommandCode)
{
    for (const auto& Row : RequiredAccessLevels)
    {
        if (Row[0] == iFileCommandCode)
        {
            return Row[1];
        }
    }
    // A code not in the table gives 0, which is also the level listed for code 0, so the result
    // alone does not show whether the code was known.
    return 0;
}

} // namespace tvx
