// The server program's log file: one line a message at or above the level, line breaks inside a
// message kept on its line, an overlong message cut visibly, and a file others may read refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "foundation/FileLogger.h"
#include "tests/foundation/FileTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// A file that can't be opened gives an empty string, so a missing log shows up as failed content
// checks.
std::string ReadText(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

TEST(FileLoggerTest, EachMessageAtOrAboveTheLevelIsOneLineOfTheFile)
{
    test::CTemporaryDirectory Folder;
    const std::string Path = Folder.Narrow("server.log");
    {
        // The block destroys the logger before the file is read.
        CFileLogger Logger(ellInformation);
        std::string Error;
        ASSERT_TRUE(Logger.Open(Path, Error)) << Error;
        LogText(&Logger, ellDebug, "not kept");
        // Each of the two break characters becomes a space, hence the two spaces in the pattern
        // below.
        LogText(&Logger, ellInformation, "first\r\nsecond");
        LogFormatted(&Logger, ellError, "count %d of %s", 3, "five");
        LogText(&Logger, ellWarning, std::string(10000, 'x').c_str());
        // Cutting a message is not a failed write.
        EXPECT_EQ(0u, Logger.GetFailedWrites());
    }
    const std::string Text = ReadText(Path);
    // regex_match has to cover the whole text, so the dropped debug message or any additional line
    // fails the test. The x+ leaves the exact cut length open.
    const std::regex Expected("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z info first  second\n"
                              "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z error count 3 of five\n"
                              "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z warning x+ \\[cut\\]\n");
    EXPECT_TRUE(std::regex_match(Text, Expected)) << Text.substr(0, 300);
    struct stat Status
    {
    };
    ASSERT_EQ(0, stat(Path.c_str(), &Status));
    // The mask removes the file type and keeps all permission bits, so the mode must be exactly
    // 0600.
    EXPECT_EQ(0600u, Status.st_mode & 07777);
}

TEST(FileLoggerTest, ALogThatOthersMayReadIsRefusedAndAppendedLogsKeepTheirLines)
{
    test::CTemporaryDirectory Folder;
    const std::string Path = Folder.Narrow("server.log");
    std::ofstream(Path) << "earlier line\n";
    // Set explicitly, because the mode of a newly created file depends on the umask.
    chmod(Path.c_str(), 0644);
    CFileLogger Logger(ellDebug);
    std::string Error;
    EXPECT_FALSE(Logger.Open(Path, Error));
    EXPECT_NE(std::string::npos, Error.find("chmod 600")) << Error;
    chmod(Path.c_str(), 0600);
    // A refused Open leaves the logger usable for another attempt.
    ASSERT_TRUE(Logger.Open(Path, Error)) << Error;
    LogText(&Logger, ellDebug, "later line");
    // The logger is still open, so the line must reach the file without waiting for a close.
    const std::string Text = ReadText(Path);
    EXPECT_EQ(0u, Text.find("earlier line\n")) << Text;
    EXPECT_NE(std::string::npos, Text.find("Z debug later line\n")) << Text;
}

TEST(FileLoggerTest, AFullLogIsRenamedAndTheOldestOfTheKeptFilesGoes)
{
    test::CTemporaryDirectory Folder;
    const std::string Path = Folder.Narrow("server.log");
    std::ofstream(Path) << std::string(50, 'e') << "\n";
    chmod(Path.c_str(), 0600);
    CFileLogger Logger(ellDebug);
    std::string Error;
    ASSERT_TRUE(Logger.Open(Path, Error)) << Error;
    // Each line is about 70 bytes: the earlier 51 bytes and two lines reach 150, so every file
    // holds at most three lines and no line is split or lost between files.
    Logger.SetSizeLimit(150, 2);
    // A line is 68 bytes: 24 for the time, 6 for the level with its spaces, 37 for the message and
    // 1 for the break. Two lines (136) stay under the limit and three (204) pass it.
    for (int i = 0; i < 9; ++i)
        LogFormatted(&Logger, ellInformation, "line %d %s", i, std::string(30, 'x').c_str());
    EXPECT_EQ(0u, Logger.GetFailedWrites());
    const std::string Newest = ReadText(Path);
    const std::string Older = ReadText(Path + ".1");
    const std::string Oldest = ReadText(Path + ".2");
    EXPECT_NE(std::string::npos, Oldest.find("line 3 ")) << Oldest;
    EXPECT_NE(std::string::npos, Older.find("line 5 ")) << Older;
    EXPECT_NE(std::string::npos, Newest.find("line 8 ")) << Newest;
    // The first file moves to ".1", then ".2", and the next rename drops it.
    EXPECT_EQ(std::string::npos, (Oldest + Older + Newest).find("eeee")) << "the first file went";
    struct stat Status
    {
    };
    EXPECT_NE(0, stat((Path + ".3").c_str(), &Status));
    for (const std::string& Name : {Path, Path + ".1", Path + ".2"})
    {
        ASSERT_EQ(0, stat(Name.c_str(), &Status)) << Name;
        EXPECT_EQ(0600u, Status.st_mode & 07777) << Name;
        // A file may pass the limit by the one line that crosses it; 80 leaves room for its 68
        // bytes.
        EXPECT_LE(Status.st_size, 150 + 80) << Name;
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
