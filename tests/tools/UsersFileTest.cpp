// The server program's users file: what a good file puts into the access rights table (digests
// only, the denying defaults kept), every kind of bad line refused with its line number and the
// table left untouched, and the file's mode and kind checked before anything is read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "foundation/Md5.h"
#include "manager/monitors/AccessRightsTable.h"
#include "tests/foundation/FileTestSupport.h"
#include "tools/UsersFile.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Feeds text in the users file's format to CUsersFile and then asks the access rights table what
// it holds. The parsing tests hand their text straight to LoadText, while the tests on the fixture
// go through Load with real paths, where mode, kind and size decide as well. A load answers in
// three ways, by its result, the table and the error text, and a refusal is checked in the error
// text too. The sample below serves both the first test and the realm test, so a changed entry
// must be followed up in both.
constexpr const char* GOOD_FILE = "# the operators\n"
                                  "user operator password \"open sesame\"\n"
                                  "  # indented comment with an \"unclosed quote\n"
                                  "\n"
                                  "user viewer digest 5f4dcc3b5aa765d61d8327deb882cf99\r\n"
                                  "user \"Jo \\\"Q\\\" \\\\ Public\" password x\n"
                                  "device 7 password camera7\n"
                                  "device 8 digest 0D107D09F5BBE40CADE3DE5C71E9E9B7\n"
                                  "user-level operator 8\n"
                                  "device-level 7 3\n"
                                  "user-device-level viewer 7 5\n"
                                  "user-device-level operator 7 2";

// The sample mixes forms the parser must accept: a comment whose open quote does not matter, a
// blank line, one line ending in CR LF, digests in either letter case and a last line without a
// line end.
TEST(UsersFileTest, AGoodFileFillsTheTableWithDigestsAndKeepsTheDenyingDefaults)
{
    CAccessRightsTable Table;
    std::string Error;
    ASSERT_TRUE(CUsersFile::LoadText(GOOD_FILE, "users", Table, Error)) << Error;

    EXPECT_TRUE(Table.VerifyUserPassword(L"operator", L"open sesame"));
    EXPECT_FALSE(Table.VerifyUserPassword(L"operator", L"open"));
    // md5sum's lower-case digest of "password" is kept upper-case, as the table compares.
    EXPECT_TRUE(Table.VerifyUserPassword(L"viewer", L"password"));
    EXPECT_TRUE(Table.VerifyUserPassword(L"Jo \"Q\" \\ Public", L"x"));
    EXPECT_TRUE(Table.VerifyDevicePassword(7, L"camera7"));
    EXPECT_FALSE(Table.VerifyDevicePassword(7, L"camera8"));
    EXPECT_TRUE(Table.VerifyDevicePassword(8, L"letmein"));
    // No plain password is kept: nothing can be handed out.
    std::wstring Password;
    EXPECT_FALSE(Table.GetUserPassword(L"operator", Password));

    // The most specific entry wins. Operator on device 7 has a pair entry of 2, which beats both
    // the user's level 8 and the device's level 3.
    EXPECT_EQ(2, Table.GetUserDeviceLevel(L"operator", 7));
    // Device 8 has no level and no pair entry, so the user's own level 8 applies.
    EXPECT_EQ(8, Table.GetUserDeviceLevel(L"operator", 8));
    EXPECT_EQ(5, Table.GetUserDeviceLevel(L"viewer", 7));
    // A user the file does not name still gets the level of device 7, which is 3.
    EXPECT_EQ(3, Table.GetUserDeviceLevel(L"nobody", 7));
    // Unlisted users, devices and levels stay denied.
    EXPECT_EQ(1, Table.GetDefaultLevel());
    EXPECT_EQ(1, Table.GetUserDeviceLevel(L"viewer", 8));
    EXPECT_FALSE(Table.VerifyUserPassword(L"stranger", L""));
    EXPECT_FALSE(Table.VerifyDevicePassword(9, L""));
    EXPECT_FALSE(Table.GetAllowUnlistedUsers());
    EXPECT_FALSE(Table.GetAcceptUnlistedDevices());
}

// One refused line and a part of the error it must give; the part is searched for, so it need not
// be the whole message.
struct SBadLine
{
    const char* m_szLine;
    const char* m_szReason;
};

// The realm is LoadText's last argument. With an empty one no HA1 is stored even for a user given
// by password, hence the two rounds.
TEST(UsersFileTest, UsersGivenByPasswordGetTheHA1OfTheWebRealm)
{
    for (const char* szRealm : {"", "user@camera-host"})
    {
        CAccessRightsTable Table;
        std::string Error;
        ASSERT_TRUE(CUsersFile::LoadText(GOOD_FILE, "users", Table, Error, szRealm)) << Error;
        std::string HA1;
        EXPECT_EQ(szRealm[0] != 0, Table.GetUserRealmDigest(L"operator", HA1)) << szRealm;
        if (szRealm[0] != 0)
        {
            // md5sum of "operator:user@camera-host:open sesame", as htdigest writes it.
            const std::string Text = std::string("operator:") + szRealm + ":open sesame";
            std::string Expected;
            ComputeMd5Hex(Text.data(), Text.size(), 2, Expected);
            EXPECT_EQ(Expected, HA1);
            EXPECT_EQ(32u, HA1.size());
            // HA1 is kept in lower case, unlike the password digests, which the table holds in
            // upper case.
            EXPECT_EQ(std::string::npos, HA1.find_first_of("ABCDEF"));
        }
        // A user given by digest has no password to make one from.
        EXPECT_FALSE(Table.GetUserRealmDigest(L"viewer", HA1));
        EXPECT_FALSE(Table.GetUserRealmDigest(L"nobody", HA1));
    }
}

TEST(UsersFileTest, EveryBadLineIsRefusedWithItsNumberAndTheTableStaysAsItWas)
{
    // One byte over the limit, and made of '#' so that it would pass as a comment if the length
    // were not checked for comments too.
    const std::string LongLine(CUsersFile::MAX_LINE_LENGTH + 1, '#');
    // Several cases sit just past a limit: 2147483648 is one more than the largest identifier, the
    // first bad digest has 31 digits, and levels 0 and 9 enclose 1 to 8. The "listed twice" cases
    // repeat entries of the three good lines put before each case, so those lines and this table
    // must change together.
    const SBadLine aCases[] = {
        {"admin password x", "unknown entry (expected user, device"},
        // A password that slipped to the front of a line is not repeated in the error.
        {"secret3", "unknown entry"},
        {"\"secret3 with spaces\" x", "unknown entry"},
        {"user bob", "\"user\" takes 3 words, found 1"},
        {"user bob password", "\"user\" takes 3 words, found 2"},
        {"user bob password a b", "\"user\" takes 3 words, found 4"},
        {"user bob secret x", "expected \"password\" or \"digest\""},
        {"user \"\" password x", "empty user name"},
        {"user logout password x", "user name is reserved for logging out"},
        {"user-level logout 8", "user name is reserved for logging out"},
        {"user \"bob password x", "unclosed quote"},
        {"user \"bob\"x password x", "a quoted word must end at a space"},
        {"user \"b\\ob\" password x", "a backslash in quotes"},
        {"user bob password \x01x", "control character"},
        {"user b\xC3 password x", "user name is no valid UTF-8"},
        {"user bob password \xFFx", "password is no valid UTF-8"},
        {"user bob digest 5f4dcc3b5aa765d61d8327deb882cf9", "digest must be 32 hexadecimal digits"},
        {"user bob digest 5f4dcc3b5aa765d61d8327deb882cf9g", "digest must be 32 hexadecimal digits"},
        {"device 0 password x", "device identifier must be a number from 1 to 2147483647"},
        {"device -3 password x", "device identifier must be a number"},
        {"device 2147483648 password x", "device identifier must be a number"},
        {"device 12345678901 password x", "device identifier must be a number"},
        {"device 7x password x", "device identifier must be a number"},
        {"device-level 7 0", "level must be a number from 1 to 8"},
        {"device-level 7 9", "level must be a number from 1 to 8"},
        {"user-level bob Active", "level must be a number from 1 to 8"},
        {"user-device-level bob 7", "\"user-device-level\" takes 3 words, found 2"},
        {"user alice password y", "\"user\" for this user is listed twice"},
        {"user alice digest 5f4dcc3b5aa765d61d8327deb882cf99", "\"user\" for this user is listed twice"},
        {"device 5 password z", "\"device\" for this device is listed twice"},
        {"user-device-level alice 5 4", "\"user-device-level\" for this user and device is listed twice"},
        {LongLine.c_str(), "longer than 4096 bytes"},
    };
    for (const SBadLine& Case : aCases)
    {
        const std::string Text = std::string("user alice password secret1\n"
                                             "device 5 password secret2\n"
                                             "user-device-level alice 5 6\n") +
                                 Case.m_szLine + "\nuser carol password c\n";
        CAccessRightsTable Table;
        std::string Error;
        EXPECT_FALSE(CUsersFile::LoadText(Text, "users.txt", Table, Error)) << Case.m_szLine;
        EXPECT_EQ(0u, Error.find("users.txt:4: ")) << Error;
        EXPECT_NE(std::string::npos, Error.find(Case.m_szReason)) << Case.m_szLine << ": " << Error;
        // The passwords of the good lines and the misplaced ones in the cases all contain
        // "secret", so this one search catches any of them echoed in the message.
        EXPECT_EQ(std::string::npos, Error.find("secret")) << Error;
        // The entries before the bad line were valid, yet none may reach the table: a load takes
        // effect as a whole or not at all.
        EXPECT_EQ(-1, Table.FindUser(L"alice"));
        EXPECT_EQ(-1, Table.FindDevice(5));
        EXPECT_EQ(-1, Table.FindUserDeviceEntry(L"alice", 5));
    }
}

TEST(UsersFileTest, ALeadingByteOrderMarkIsSkippedAndOnlyThere)
{
    CAccessRightsTable Table;
    std::string Error;
    ASSERT_TRUE(CUsersFile::LoadText("\xEF\xBB\xBFuser alice password x\n", "users", Table, Error)) << Error;
    EXPECT_TRUE(Table.VerifyUserPassword(L"alice", L"x"));
    CAccessRightsTable Second;
    EXPECT_FALSE(CUsersFile::LoadText("user alice password x\n\xEF\xBB\xBFuser bob password y\n", "users",
                                      Second, Error));
    EXPECT_EQ(0u, Error.find("users:2: unknown entry")) << Error;
}

class UsersFileModeTest : public ::testing::Test
{
protected:
    std::string WriteUsers(mode_t Mode)
    {
        const std::string Path = m_Folder.Narrow("users");
        std::ofstream(Path, std::ios::trunc) << "user alice password secret1\n";
        // The temporary stream above is already closed here, so the text is on file before the
        // mode changes. chmod sets the exact bits, which the umask would otherwise trim.
        chmod(Path.c_str(), Mode);
        return Path;
    }
    test::CTemporaryDirectory m_Folder;
};

TEST_F(UsersFileModeTest, OnlyAFileWithoutGroupOrOtherAccessIsRead)
{
    // Most refused modes add a single bit to 0600, so read, write and execute access are each
    // shown to be enough for a refusal; 0700 shows that the owner's execute bit does not matter.
    const struct
    {
        mode_t m_Mode;
        bool m_bAccepted;
    } aCases[] = {{0600, true},  {0400, true},  {0700, true},  {0640, false}, {0604, false},
                  {0620, false}, {0602, false}, {0610, false}, {0644, false}, {0666, false}};
    for (const auto& Case : aCases)
    {
        const std::string Path = WriteUsers(Case.m_Mode);
        CAccessRightsTable Table;
        std::string Error;
        EXPECT_EQ(Case.m_bAccepted, CUsersFile::Load(Path, Table, Error)) << std::oct << Case.m_Mode;
        // Alice is the first user of a fresh table, so she is found at index 0; -1 means not
        // found.
        EXPECT_EQ(Case.m_bAccepted ? 0 : -1, Table.FindUser(L"alice")) << std::oct << Case.m_Mode;
        if (!Case.m_bAccepted)
        {
            char szMode[8];
            std::snprintf(szMode, sizeof(szMode), "%04o", static_cast<unsigned>(Case.m_Mode));
            EXPECT_NE(std::string::npos, Error.find("refused: group or others have access to it (mode " +
                                                    std::string(szMode) + ")"))
                << Error;
            EXPECT_NE(std::string::npos, Error.find("chmod 600")) << Error;
        }
    }
}

TEST_F(UsersFileModeTest, AMissingFileADirectoryAndAnOversizedFileAreRefused)
{
    // One table serves all four loads, as none of them may add to it; the last check relies on
    // that.
    CAccessRightsTable Table;
    std::string Error;
    EXPECT_FALSE(CUsersFile::Load(m_Folder.Narrow("absent"), Table, Error));
    EXPECT_NE(std::string::npos, Error.find("cannot open")) << Error;

    const std::string Directory = m_Folder.Narrow("directory");
    // Mode 0700 would pass the check for group and other access, so the refusal must come from the
    // kind.
    mkdir(Directory.c_str(), 0700);
    EXPECT_FALSE(CUsersFile::Load(Directory, Table, Error));
    EXPECT_NE(std::string::npos, Error.find("is no regular file")) << Error;

    // A FIFO with no writer would block a plain open() for ever.
    const std::string Fifo = m_Folder.Narrow("fifo");
    ASSERT_EQ(0, mkfifo(Fifo.c_str(), 0600));
    EXPECT_FALSE(CUsersFile::Load(Fifo, Table, Error));
    EXPECT_NE(std::string::npos, Error.find(Fifo + ": is no regular file")) << Error;

    const std::string Large = WriteUsers(0600);
    {
        // The inner block closes the stream, so that everything is written before Load looks at
        // the size.
        std::ofstream Out(Large, std::ios::app);
        const std::string Comment = "# " + std::string(1000, 'x') + "\n";
        // A comment line has 1003 bytes, and 1048576 / 1003 gives 1045; counting from 0 up to and
        // including that writes 1046 lines, or 1049138 bytes, just over the limit. Each line stays
        // far below the 4096-byte line limit, so only the file's size can be the cause.
        for (size_t i = 0; i <= CUsersFile::MAX_FILE_SIZE / Comment.size(); ++i)
            Out << Comment;
    }
    EXPECT_FALSE(CUsersFile::Load(Large, Table, Error));
    EXPECT_NE(std::string::npos, Error.find("larger than 1048576 bytes")) << Error;
    EXPECT_EQ(-1, Table.FindUser(L"alice"));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
