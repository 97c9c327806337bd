// Thin wrappers over operating-system services that the engine uses everywhere: socket start-up,
// file and directory operations with error reporting, directory listings, disk space, sleeping
// inside a trace frame, and the access levels that file commands require.
//
// Contract: paths are wide text, handed to the system as UTF-8; the path separator is '/'. File
// times are 100-ns units since 1601-01-01 UTC. Failures of file-system calls are logged to the
// process logger at error level with the failing action, the errno value and the system's text
// for it ("Error deleting file %ls: (%d) %ls" and the like) and reported by the result; nothing is
// retried except the parent-first loop of CreateDirectoryPath.
//
// Threads: no shared state; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvx
{

// The longest path CreateDirectoryPath works on, in characters.
constexpr size_t MAX_CREATE_DIRECTORY_PATH_LENGTH = 299;

// Nothing needs starting on this system; 0 (success).
int InitializeSockets();
// The separator put between path components.
wchar_t GetPathSeparator();
// Gives up the rest of the time slice; the stage text only documents the call site. True.
bool YieldTimeSlice(const char* szStage);
// Sleeps inside the trace frame "SlMS" that shows iSleepTimeMS in a thread report; a negative
// time does not sleep.
void SleepTraced(int iSleepTimeMS);
bool ReturnFalse();

// True when the path is a regular file that opens for reading with read and write sharing; a
// named pipe or a device is no file (and the test never waits on one).
bool FileExists(const wchar_t* wszPath);
// The file's size through a CFileAccess opened for reading; 0 when it cannot be opened.
int64_t GetFileSizeByName(const wchar_t* wszPath);
bool DeleteFileTraced(const wchar_t* wszPath);
// Removes an empty directory.
bool DeleteDirectoryTraced(const wchar_t* wszPath);
// Moves or renames a file or directory; fails when the target exists. A file moves across file
// systems by copying.
bool MoveFileTraced(const wchar_t* wszFrom, const wchar_t* wszTo);
// MoveFileTraced of the directory joined with each name.
bool RenameFileInDirectory(const wchar_t* wszDirectory, const wchar_t* wszOldName, const wchar_t* wszNewName);
// Creates one directory; an existing directory counts as success.
bool CreateDirectoryTraced(const wchar_t* wszPath);
// Creates a directory and any missing parents; the path has 1 to MAX_CREATE_DIRECTORY_PATH_LENGTH
// characters.
bool CreateDirectoryPath(const wchar_t* wszPath);
// The times of a file or directory; a null pointer skips that time. This system keeps no creation
// time everywhere: where the file system has none, the last write time stands in for it.
bool GetFileTimes(const wchar_t* wszPath, uint64_t* puiCreation, uint64_t* puiLastAccess,
                  uint64_t* puiLastWrite);
// Sets the times of a file; a null time is left unchanged. The creation time cannot be set on
// this system and is ignored. False without logging when the file cannot be opened.
bool SetFileTimes(const wchar_t* wszPath, const uint64_t* puiCreation, const uint64_t* puiLastAccess,
                  const uint64_t* puiLastWrite);
// The total bytes of the volume holding the directory and the bytes free to the caller.
bool GetAvailableDiskSpace(const wchar_t* wszDirectory, uint64_t* puiTotalBytes, uint64_t* puiFreeBytes);
// Appends the names of the regular files in the directory that match "*" followed by wszEnding
// ('*' and '?' are wildcards; ".*" at the end also matches names without a dot, so ".*" lists
// every file), in name order; returns their count, or -1 when no entry matches or the directory
// cannot be read. Names are compared case-sensitively.
int ListFiles(const wchar_t* wszDirectory, const wchar_t* wszEnding, std::vector<std::wstring>& Names);
// Appends the names of the directories in the directory that do not begin with ".", in name
// order; returns their count, or -1 when the directory cannot be read.
int ListSubdirectories(const wchar_t* wszDirectory, std::vector<std::wstring>& Names);
// One sub-folder or regular file of a folder, with what a listing shows of it.
struct SDirectoryEntry
{
    std::string m_sName; // as on the disk: valid UTF-8
    std::wstring m_wsName;
    bool m_bDirectory = false;
    uint64_t m_uiSize = 0;
    uint64_t m_uiLastWrite = 0;
};
// Appends the sub-folders and regular files of the directory with their sizes and last-write
// times, from one read of the directory and one status read per entry, in no particular order.
// Symbolic links and other kinds, "." and "..", names that are no valid UTF-8 and entries that
// vanish before their status is read are left out. Returns their count, or -1 when the directory
// cannot be read.
int ReadDirectoryEntries(const wchar_t* wszDirectory, std::vector<SDirectoryEntry>& Entries);

// The lowest monitor access level that a file command requires; 0 for a code without a row.
int GetRequiredAccessLevel(int iFileCommandCode);

} // namespace tvx
