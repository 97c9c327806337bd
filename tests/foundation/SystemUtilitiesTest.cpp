/*
 * Checks the file and system helpers against a real temporary directory: making, listing, moving
 * and deleting entries, file times, existence and disk space. Each test builds its files through
 * the fixture, calls a helper with a wide path, and then looks at the result through the standard
 * library or system calls with the narrow path. The captured log is part of the expected result,
 * so a test also fixes which failures are logged, in which order and with which error number. Some
 * cases need system features such as symbolic links, named pipes or a second file system.
 */
#include "foundation/SystemUtilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "FileTestSupport.h"
#include "foundation/FileAccess.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// Builds the error text that ends the expected log lines: the number in brackets, then the
// system's wording. ENOENT gives "(2) No such file or directory".
std::string ErrorPart(int iError)
{
    return "(" + std::to_string(iError) + ") " + std::strerror(iError);
}

// googletest makes a new fixture object for each test, so every test starts with its own directory
// and log.
class SystemUtilitiesTest : public testing::Test
{
protected:
    // Writes a file below the temporary directory, empty unless bytes are given.
    void Touch(const std::string& sRelative, std::vector<uint8_t> Bytes = {})
    {
        test::WriteWholeFile(m_Directory.Narrow(sRelative), Bytes);
    }

    // Narrow gives the path for system calls and log texts, Wide the same path for the helpers
    // under test.
    test::CTemporaryDirectory m_Directory;
    test::CCapturingLogger m_Logger;
};

TEST_F(SystemUtilitiesTest, SmallSystemServices)
{
    EXPECT_EQ(InitializeSockets(), 0);
    EXPECT_EQ(GetPathSeparator(), L'/');
    EXPECT_TRUE(YieldTimeSlice("test"));
    EXPECT_FALSE(ReturnFalse());
    SleepTraced(1);
    // A negative time must return too; the test would not end if it meant waiting for ever.
    SleepTraced(-1);
}

TEST_F(SystemUtilitiesTest, RequiredAccessLevels)
{
    // The expected level for each index from 0 to 31. Indexes on either side of the table give 0,
    // as the last two checks show.
    const int Levels[32] = {0, 5, 5, 6, 6, 8, 8, 6, 6, 6, 8, 6, 6, 6, 6, 6,
                            6, 5, 6, 8, 8, 6, 6, 4, 3, 6, 3, 3, 5, 8, 6, 5};
    for (int i = 0; i < 32; ++i)
    {
        EXPECT_EQ(GetRequiredAccessLevel(i), Levels[i]) << i;
    }
    EXPECT_EQ(GetRequiredAccessLevel(24), 3);
    EXPECT_EQ(GetRequiredAccessLevel(32), 0);
    EXPECT_EQ(GetRequiredAccessLevel(-1), 0);
}

TEST_F(SystemUtilitiesTest, CreateDirectoryTraced)
{
    EXPECT_TRUE(CreateDirectoryTraced(m_Directory.Wide("d").c_str()));
    EXPECT_TRUE(fs::is_directory(m_Directory.Narrow("d")));
    // An existing directory is success and nothing is logged.
    EXPECT_TRUE(CreateDirectoryTraced(m_Directory.Wide("d").c_str()));
    EXPECT_THAT(m_Logger.Lines(), IsEmpty());
    // A file of that name is not.
    Touch("f");
    // The system reports EEXIST for a file and for a directory of that name alike, so success
    // depends on what is really there.
    EXPECT_FALSE(CreateDirectoryTraced(m_Directory.Wide("f").c_str()));
    // This helper makes one level only: with the parent "none" missing it fails with ENOENT, where
    // CreateDirectoryPath would make the parent.
    EXPECT_FALSE(CreateDirectoryTraced(m_Directory.Wide("none/d").c_str()));
    EXPECT_THAT(m_Logger.Lines(),
                ElementsAre(Pair(ellError, "Error creating directory " + m_Directory.Narrow("f") + ": " +
                                               ErrorPart(EEXIST)),
                            Pair(ellError, "Error creating directory " + m_Directory.Narrow("none/d") + ": " +
                                               ErrorPart(ENOENT))));
}

TEST_F(SystemUtilitiesTest, CreateDirectoryPathMakesMissingParents)
{
    ASSERT_TRUE(CreateDirectoryTraced(m_Directory.Wide("a").c_str()));
    EXPECT_TRUE(CreateDirectoryPath(m_Directory.Wide("a/b/c/").c_str()));
    EXPECT_TRUE(fs::is_directory(m_Directory.Narrow("a/b/c")));
    // Neither x nor y exists, and repeated separators count as one, also at the end.
    EXPECT_TRUE(CreateDirectoryPath(m_Directory.Wide("x/y//z///").c_str()));
    EXPECT_TRUE(fs::is_directory(m_Directory.Narrow("x/y/z")));
    EXPECT_TRUE(CreateDirectoryPath(m_Directory.Wide("a/b/c").c_str()));
}

TEST_F(SystemUtilitiesTest, CreateDirectoryPathFailures)
{
    // 300 characters are too many once the first attempt fails.
    std::wstring wsLong = m_Directory.Wide("p");
    while (wsLong.size() < 300)
    {
        // Each round adds a separator and at most 40 letters, which keeps every single name short,
        // so that only the total length counts. At 290 characters the last round adds the
        // separator and 9 letters and ends at exactly 300.
        wsLong += L"/" + std::wstring(std::min<size_t>(40, 300 - wsLong.size() - 1), L'q');
    }
    ASSERT_EQ(wsLong.size(), 300u);
    EXPECT_FALSE(CreateDirectoryPath(wsLong.c_str()));
    // The path is refused as a whole: not even its first missing directory was made.
    EXPECT_FALSE(fs::exists(m_Directory.Narrow("p")));
    // One character less is accepted, so 299 is the longest path that can have its parents made.
    const std::wstring wsFits = wsLong.substr(0, 299);
    EXPECT_TRUE(CreateDirectoryPath(wsFits.c_str()));

    // A file in the way stops the walk forward.
    Touch("file");
    EXPECT_FALSE(CreateDirectoryPath(m_Directory.Wide("file/sub/deeper").c_str()));
    EXPECT_FALSE(CreateDirectoryPath(L""));
    EXPECT_FALSE(CreateDirectoryPath(nullptr));
}

TEST_F(SystemUtilitiesTest, ListFiles)
{
    std::vector<std::wstring> Names = {L"kept"};
    ASSERT_TRUE(CreateDirectoryTraced(m_Directory.Wide("rec").c_str()));
    // Nothing matches in the empty directory, which gives -1. The name already in the list stays,
    // since results are appended.
    EXPECT_EQ(ListFiles(m_Directory.Wide("rec").c_str(), L".mif", Names), -1);
    Touch("rec/b.mif");
    Touch("rec/a.mif");
    Touch("rec/a.mfd");
    Touch("rec/c.MIF");
    ASSERT_TRUE(CreateDirectoryTraced(m_Directory.Wide("rec/dir.mif").c_str()));
    // The link's name matches and it leads to a regular file, but it must not be listed.
    ASSERT_EQ(::symlink(m_Directory.Narrow("rec/a.mif").c_str(), m_Directory.Narrow("rec/link.mif").c_str()),
              0);
    // Two names are left: the directory and the link are no regular files, and c.MIF differs in
    // case. The new names are sorted among themselves and follow "kept".
    EXPECT_EQ(ListFiles(m_Directory.Wide("rec").c_str(), L".mif", Names), 2);
    EXPECT_THAT(Names, ElementsAre(L"kept", L"a.mif", L"b.mif"));
    Names.clear();
    // An empty ending matches every name, and a separator at the end of the directory changes
    // nothing.
    EXPECT_EQ(ListFiles((m_Directory.Wide("rec") + L"/").c_str(), L"", Names), 4);
    EXPECT_THAT(Names, ElementsAre(L"a.mfd", L"a.mif", L"b.mif", L"c.MIF"));
    // Only a directory matches: the search starts and finds no file.
    Names.clear();
    ASSERT_TRUE(CreateDirectoryTraced(m_Directory.Wide("rec/only.dirs").c_str()));
    // 0 and -1 differ: here a name matches but is no file, while -1 means that no name matched or
    // the directory could not be searched.
    EXPECT_EQ(ListFiles(m_Directory.Wide("rec").c_str(), L".dirs", Names), 0);
    EXPECT_EQ(ListFiles(m_Directory.Wide("none").c_str(), L".mif", Names), -1);
    EXPECT_THAT(Names, IsEmpty());
}

TEST_F(SystemUtilitiesTest, ListFilesPatterns)
{
    // The names include one without a dot and two with characters that a pattern could take as
    // special.
    for (const char* szName : {"a.mif", "b.mfd", "README", "x[1].txt", "q.t?t", "LocationsLog_7.txt"})
    {
        Touch(szName);
    }
    struct
    {
        // In an ending, * and ? are wildcards and brackets stand for themselves. ".m?f" finds
        // a.mif but not b.mfd, and ".*" finds README too, although that name has no dot.
        const wchar_t* wszEnding;
        int iCount;
        // Expected in order of character codes, so capitals come before small letters.
        std::vector<std::wstring> Names;
    } const Cases[] = {
        {L".*", 6, {L"LocationsLog_7.txt", L"README", L"a.mif", L"b.mfd", L"q.t?t", L"x[1].txt"}},
        {L"", 6, {L"LocationsLog_7.txt", L"README", L"a.mif", L"b.mfd", L"q.t?t", L"x[1].txt"}},
        {L".m?f", 1, {L"a.mif"}},
        {L".m*", 2, {L"a.mif", L"b.mfd"}},
        {L"[1].txt", 1, {L"x[1].txt"}},
        {L"_7.txt", 1, {L"LocationsLog_7.txt"}},
        {L".none", -1, {}},
    };
    for (const auto& Case : Cases)
    {
        // Adds the ending to a failure message, since the cases share the same two checks.
        SCOPED_TRACE(testing::PrintToString(std::wstring(Case.wszEnding)));
        std::vector<std::wstring> Names;
        EXPECT_EQ(ListFiles(m_Directory.Wide().c_str(), Case.wszEnding, Names), Case.iCount);
        EXPECT_EQ(Names, Case.Names);
    }
}

TEST_F(SystemUtilitiesTest, ListSubdirectories)
{
    std::vector<std::wstring> Names;
    // An existing directory without subdirectories gives 0, not the -1 that ListFiles gives when
    // nothing matches.
    EXPECT_EQ(ListSubdirectories(m_Directory.Wide().c_str(), Names), 0);
    ASSERT_TRUE(CreateDirectoryPath(m_Directory.Wide("z/inner").c_str()));
    ASSERT_TRUE(CreateDirectoryTraced((m_Directory.Wide() + L"/m\u00E9").c_str()));
    ASSERT_TRUE(CreateDirectoryTraced(m_Directory.Wide(".hidden").c_str()));
    Touch("file");
    ASSERT_EQ(::symlink(m_Directory.Narrow("z").c_str(), m_Directory.Narrow("link").c_str()), 0);
    // Two of the entries count. The hidden directory, the file and the link to a directory are
    // left out, and "inner" is not reached because the search does not go down into z.
    EXPECT_EQ(ListSubdirectories(m_Directory.Wide().c_str(), Names), 2);
    EXPECT_THAT(Names, ElementsAre(L"m\u00E9", L"z"));
    EXPECT_EQ(ListSubdirectories(m_Directory.Wide("none").c_str(), Names), -1);
}

TEST_F(SystemUtilitiesTest, ReadDirectoryEntries)
{
    std::vector<SDirectoryEntry> Entries;
    EXPECT_EQ(ReadDirectoryEntries(m_Directory.Wide().c_str(), Entries), 0);
    ASSERT_TRUE(CreateDirectoryPath(m_Directory.Wide("z/inner").c_str()));
    ASSERT_TRUE(CreateDirectoryTraced(m_Directory.Wide(".hidden").c_str()));
    // C3 A9 is the UTF-8 form of U+00E9, so the entry must carry this name in both forms. The size
    // of 1500 tells the file from the entries of size 0.
    Touch("m\xC3\xA9.bin", std::vector<uint8_t>(1500, 7));
    Touch(".dot");
    // The byte FF never occurs in UTF-8, so this name has no wide form.
    Touch("bad\xFF");
    ASSERT_EQ(::symlink(m_Directory.Narrow("z").c_str(), m_Directory.Narrow("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(m_Directory.Narrow("pipe").c_str(), 0600), 0);
    uint64_t uiLastWrite = 0;
    // The write time is read through another helper, to be compared with the one in the entry.
    ASSERT_TRUE(GetFileTimes((m_Directory.Wide() + L"/m\u00E9.bin").c_str(), nullptr, nullptr, &uiLastWrite));

    // Folders and regular files, hidden ones too; no link, pipe or name that is no UTF-8.
    Entries.resize(1);
    EXPECT_EQ(ReadDirectoryEntries((m_Directory.Wide() + L"/").c_str(), Entries), 4);
    // The one entry kept by resize stays in front and the four found are appended after it. It is
    // removed before the comparison.
    ASSERT_EQ(Entries.size(), 5u);
    Entries.erase(Entries.begin());
    // The entries are sorted here because the order in which a directory is read is not fixed.
    std::sort(Entries.begin(), Entries.end(),
              [](const SDirectoryEntry& Left, const SDirectoryEntry& Right)
              { return Left.m_sName < Right.m_sName; });
    std::vector<std::tuple<std::string, std::wstring, bool, uint64_t>> Seen;
    for (const SDirectoryEntry& Entry : Entries)
    {
        Seen.emplace_back(Entry.m_sName, Entry.m_wsName, Entry.m_bDirectory, Entry.m_uiSize);
    }
    // Directories are expected with size 0, whatever size the file system gives them.
    EXPECT_THAT(Seen, ElementsAre(std::make_tuple(".dot", L".dot", false, 0u),
                                  std::make_tuple(".hidden", L".hidden", true, 0u),
                                  std::make_tuple("m\xC3\xA9.bin", L"m\u00E9.bin", false, 1500u),
                                  std::make_tuple("z", L"z", true, 0u)));
    // After sorting, index 2 is the file of 1500 bytes.
    EXPECT_EQ(Entries[2].m_uiLastWrite, uiLastWrite);
    EXPECT_EQ(ReadDirectoryEntries(m_Directory.Wide("none").c_str(), Entries), -1);
}

TEST_F(SystemUtilitiesTest, DeleteFileAndDirectory)
{
    Touch("f");
    EXPECT_TRUE(DeleteFileTraced(m_Directory.Wide("f").c_str()));
    EXPECT_FALSE(fs::exists(m_Directory.Narrow("f")));
    // Deleting a missing file is a failure and is logged, unlike making a directory that already
    // exists.
    EXPECT_FALSE(DeleteFileTraced(m_Directory.Wide("f").c_str()));
    ASSERT_TRUE(CreateDirectoryTraced(m_Directory.Wide("d").c_str()));
    ASSERT_TRUE(CreateDirectoryTraced(m_Directory.Wide("d/e").c_str()));
    // A directory that is not empty is refused, not emptied, so the inner one has to go first.
    EXPECT_FALSE(DeleteDirectoryTraced(m_Directory.Wide("d").c_str()));
    EXPECT_TRUE(DeleteDirectoryTraced(m_Directory.Wide("d/e").c_str()));
    EXPECT_TRUE(DeleteDirectoryTraced(m_Directory.Wide("d").c_str()));
    EXPECT_THAT(m_Logger.Lines(),
                ElementsAre(Pair(ellError,
                                 "Error deleting file " + m_Directory.Narrow("f") + ": " + ErrorPart(ENOENT)),
                            Pair(ellError, "Error deleting directory " + m_Directory.Narrow("d") + ": " +
                                               ErrorPart(ENOTEMPTY))));
}

// A plain rename(2) would replace the target without a word. The files have 2 bytes and 1 byte, so
// their sizes show that neither was touched.
TEST_F(SystemUtilitiesTest, MoveNeverReplacesATarget)
{
    Touch("from", {1, 2});
    Touch("to", {3});
    EXPECT_FALSE(MoveFileTraced(m_Directory.Wide("from").c_str(), m_Directory.Wide("to").c_str()));
    EXPECT_EQ(test::ReadWholeFile(m_Directory.Narrow("from")).size(), 2u);
    EXPECT_EQ(test::ReadWholeFile(m_Directory.Narrow("to")).size(), 1u);
    EXPECT_THAT(m_Logger.Lines(),
                ElementsAre(Pair(ellError, "Error moving file from " + m_Directory.Narrow("from") + " to " +
                                               m_Directory.Narrow("to") + ": " + ErrorPart(EEXIST))));
    EXPECT_TRUE(MoveFileTraced(m_Directory.Wide("from").c_str(), m_Directory.Wide("moved").c_str()));
    EXPECT_EQ(test::ReadWholeFile(m_Directory.Narrow("moved")), (std::vector<uint8_t>{1, 2}));
    EXPECT_FALSE(fs::exists(m_Directory.Narrow("from")));
}

TEST_F(SystemUtilitiesTest, RenameFileInDirectoryJoinsWithOneSeparator)
{
    Touch("old");
    EXPECT_TRUE(RenameFileInDirectory(m_Directory.Wide().c_str(), L"old", L"new"));
    EXPECT_TRUE(fs::exists(m_Directory.Narrow("new")));
    // The directory may be given with or without a separator at its end, and the file is found in
    // both cases.
    EXPECT_TRUE(RenameFileInDirectory((m_Directory.Wide() + L"/").c_str(), L"new", L"newer"));
    EXPECT_TRUE(fs::exists(m_Directory.Narrow("newer")));
    EXPECT_THAT(m_Logger.Lines(), IsEmpty());
}

// rename(2) fails between two file systems, so the move has to copy the contents and the mode and
// then remove the source.
TEST_F(SystemUtilitiesTest, MoveAcrossFileSystemsCopies)
{
    struct stat Here;
    struct stat Shm;
    // Different device numbers prove that the two directories are on different file systems.
    // Without that the move would be a plain rename, and the test is skipped.
    if (::stat(m_Directory.Path().c_str(), &Here) != 0 || ::stat("/dev/shm", &Shm) != 0 ||
        Here.st_dev == Shm.st_dev || ::access("/dev/shm", W_OK) != 0)
    {
        GTEST_SKIP() << "no second writable file system";
    }
    const std::vector<uint8_t> Bytes(200000, 0x5A);
    Touch("big", Bytes);
    ::chmod(m_Directory.Narrow("big").c_str(), 0640);
    // The target lies outside the temporary directory, so the process identifier keeps its name
    // apart from other runs and the test removes it itself, before and after.
    const std::string sTarget = "/dev/shm/tvx-move-" + std::to_string(::getpid());
    ::unlink(sTarget.c_str());
    // Widening character by character is enough here because the path is plain ASCII.
    const std::wstring wsTarget(sTarget.begin(), sTarget.end());
    EXPECT_TRUE(MoveFileTraced(m_Directory.Wide("big").c_str(), wsTarget.c_str()));
    EXPECT_FALSE(fs::exists(m_Directory.Narrow("big")));
    EXPECT_EQ(test::ReadWholeFile(sTarget), Bytes);
    struct stat Moved;
    ASSERT_EQ(::stat(sTarget.c_str(), &Moved), 0);
    // A newly created file would get its mode from the creating call and the umask, so 0640 shows
    // that the mode was carried over.
    EXPECT_EQ(Moved.st_mode & 0777, 0640u);
    // Back again onto an existing name is refused and leaves both.
    Touch("big", {1});
    EXPECT_FALSE(MoveFileTraced(wsTarget.c_str(), m_Directory.Wide("big").c_str()));
    // The refused copy must leave its source in place, with its full length.
    EXPECT_EQ(test::ReadWholeFile(sTarget).size(), Bytes.size());
    ::unlink(sTarget.c_str());
}

TEST_F(SystemUtilitiesTest, FileExistsAndSize)
{
    Touch("f", {1, 2, 3});
    EXPECT_TRUE(FileExists(m_Directory.Wide("f").c_str()));
    EXPECT_FALSE(FileExists(m_Directory.Wide("none").c_str()));
    EXPECT_FALSE(FileExists(m_Directory.Wide().c_str()));
    EXPECT_EQ(GetFileSizeByName(m_Directory.Wide("f").c_str()), 3);
    // A missing file gives 0, the same as an empty one, so the size alone does not tell whether a
    // file exists.
    EXPECT_EQ(GetFileSizeByName(m_Directory.Wide("none").c_str()), 0);
    CFileAccess Holder;
    ASSERT_TRUE(Holder.Open(m_Directory.Wide("f").c_str(), efomOpenExisting, false));
    // While Holder has the file open in this way the answer is false, and it becomes true again
    // after Close. The function therefore tells more than whether the name is there.
    EXPECT_FALSE(FileExists(m_Directory.Wide("f").c_str()));
    Holder.Close();
    EXPECT_TRUE(FileExists(m_Directory.Wide("f").c_str()));
}

TEST_F(SystemUtilitiesTest, NamedPipeIsNoFileAndNothingWaitsForIt)
{
    const std::string sPipe = m_Directory.Narrow("pipe");
    ASSERT_EQ(::mkfifo(sPipe.c_str(), 0600), 0) << std::strerror(errno);
    const std::wstring wsPipe = m_Directory.Wide("pipe");
    // The starting values are the opposite of what is expected, so an answer that was never filled
    // in fails the test.
    struct SAnswers
    {
        bool m_bExists = true;
        int64_t m_iSize = -1;
        std::vector<bool> m_Opened;
    };
    // Asked on a thread of its own: an open that waited for a writer would hold it, and the test
    // then releases it by opening the pipe itself rather than hanging.
    std::promise<SAnswers> Promise;
    std::future<SAnswers> Future = Promise.get_future();
    std::thread Asker(
        [&]
        {
            SAnswers Answers;
            Answers.m_bExists = FileExists(wsPipe.c_str());
            Answers.m_iSize = GetFileSizeByName(wsPipe.c_str());
            // Each opening mode is tried, including those that would create or empty a regular
            // file.
            for (int iMode : {efomRead, efomOpenExisting, efomOpenAlways, efomCreateAlways})
            {
                CFileAccess File;
                Answers.m_Opened.push_back(File.Open(wsPipe.c_str(), iMode, true));
            }
            // Set once at the very end, so a ready future means that none of the calls above
            // waited.
            Promise.set_value(Answers);
        });
    const bool bAnswered = Future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    int iRelease = -1;
    if (!bAnswered)
    {
        // Opening a pipe for reading and writing does not wait on Linux, and it supplies the
        // writer that a blocked open is waiting for.
        iRelease = ::open(sPipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    // The join has to come before the assertion below: a failed ASSERT returns at once, and
    // destroying a thread that is still joinable ends the program.
    Asker.join();
    if (iRelease >= 0)
    {
        ::close(iRelease);
    }
    ASSERT_TRUE(bAnswered) << "an open of a named pipe waited for a writer";
    const SAnswers Answers = Future.get();
    EXPECT_FALSE(Answers.m_bExists);
    EXPECT_EQ(Answers.m_iSize, 0);
    EXPECT_THAT(Answers.m_Opened, ElementsAre(false, false, false, false));
    bool bLogged = false;
    for (const auto& Line : m_Logger.Lines())
    {
        // Several lines may be logged, so one that has the level, the text and EINVAL together is
        // enough.
        bLogged = bLogged ||
                  (Line.first == ellError && Line.second.find("Error opening file") != std::string::npos &&
                   Line.second.find(ErrorPart(EINVAL)) != std::string::npos);
    }
    EXPECT_TRUE(bLogged);
    // The pipe is still a pipe: nothing was created or truncated in its place.
    struct stat Status;
    ASSERT_EQ(::stat(sPipe.c_str(), &Status), 0);
    // Opening with efomCreateAlways in particular must not have put a regular file here.
    EXPECT_TRUE(S_ISFIFO(Status.st_mode));
}

TEST_F(SystemUtilitiesTest, FileTimesRoundTrip)
{
    Touch("f");
    // 2020-01-02 03:04:05.1234567 UTC and 1999-12-31 23:59:59 UTC as file times.
    const uint64_t uiWrite = 132224798451234567ULL;
    const uint64_t uiAccess = 125911583990000000ULL;
    EXPECT_TRUE(SetFileTimes(m_Directory.Wide("f").c_str(), nullptr, &uiAccess, &uiWrite));
    uint64_t uiCreation = 0;
    uint64_t uiReadAccess = 0;
    uint64_t uiReadWrite = 0;
    ASSERT_TRUE(GetFileTimes(m_Directory.Wide("f").c_str(), &uiCreation, &uiReadAccess, &uiReadWrite));
    EXPECT_EQ(uiReadWrite, uiWrite);
    EXPECT_EQ(uiReadAccess, uiAccess);
    // No creation time was passed to SetFileTimes, so there is no exact value to expect.
    EXPECT_NE(uiCreation, 0u);
    // The system's own view of the write time agrees: seconds since 1970.
    struct stat Status;
    ASSERT_EQ(::stat(m_Directory.Narrow("f").c_str(), &Status), 0);
    // The subtracted number is the distance from 1601 to 1970 in units of 100 nanoseconds, and
    // 10000000 such units make one second.
    EXPECT_EQ(static_cast<uint64_t>(Status.st_mtim.tv_sec), (uiWrite - 116444736000000000ULL) / 10000000ULL);
    // The fraction of uiWrite is 1234567 units, which times 100 makes 123456700 nanoseconds.
    EXPECT_EQ(static_cast<uint64_t>(Status.st_mtim.tv_nsec), 123456700u);

    // A null time is left as it was.
    const uint64_t uiLaterWrite = uiWrite + 10000000ULL;
    EXPECT_TRUE(SetFileTimes(m_Directory.Wide("f").c_str(), &uiLaterWrite, nullptr, &uiLaterWrite));
    ASSERT_TRUE(GetFileTimes(m_Directory.Wide("f").c_str(), nullptr, &uiReadAccess, &uiReadWrite));
    EXPECT_EQ(uiReadAccess, uiAccess);
    EXPECT_EQ(uiReadWrite, uiLaterWrite);

    // Directories give their times too.
    EXPECT_TRUE(GetFileTimes(m_Directory.Wide().c_str(), nullptr, nullptr, &uiReadWrite));
    EXPECT_THAT(m_Logger.Lines(), IsEmpty());
}

TEST_F(SystemUtilitiesTest, FileTimesOfMissingFiles)
{
    uint64_t uiTime = 0;
    EXPECT_FALSE(SetFileTimes(m_Directory.Wide("none").c_str(), nullptr, &uiTime, &uiTime));
    // Setting the times of a missing file fails without a log line, while reading them below logs
    // one.
    EXPECT_THAT(m_Logger.Lines(), IsEmpty());
    EXPECT_FALSE(GetFileTimes(m_Directory.Wide("none").c_str(), &uiTime, &uiTime, &uiTime));
    EXPECT_THAT(m_Logger.Lines(),
                ElementsAre(Pair(ellError, "Error opening file for time of " + m_Directory.Narrow("none") +
                                               ": " + ErrorPart(ENOENT))));
}

TEST_F(SystemUtilitiesTest, DiskSpaceAgreesWithDf)
{
    uint64_t uiTotal = 0;
    uint64_t uiFree = 0;
    ASSERT_TRUE(GetAvailableDiskSpace(m_Directory.Wide().c_str(), &uiTotal, &uiFree));
    int iStatus = 0;
    // -B1 makes df count in bytes, and tail drops its heading line, leaving the two numbers to
    // read.
    std::istringstream Output(test::RunCommand(
        "df -B1 --output=size,avail '" + m_Directory.Path().string() + "' | tail -n 1", iStatus));
    ASSERT_EQ(iStatus, 0);
    uint64_t uiDfTotal = 0;
    uint64_t uiDfFree = 0;
    Output >> uiDfTotal >> uiDfFree;
    EXPECT_EQ(uiTotal, uiDfTotal);
    // Other programs write meanwhile; the free space agrees within a margin.
    const uint64_t uiMargin = 256ULL << 20;
    EXPECT_LE(uiFree, uiDfFree + uiMargin);
    EXPECT_GE(uiFree + uiMargin, uiDfFree);
    EXPECT_LE(uiFree, uiTotal);

    EXPECT_FALSE(GetAvailableDiskSpace(m_Directory.Wide("none").c_str(), &uiTotal, &uiFree));
    EXPECT_THAT(m_Logger.Lines(),
                ElementsAre(Pair(ellError, "Error getting available disk space: " + ErrorPart(ENOENT))));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
