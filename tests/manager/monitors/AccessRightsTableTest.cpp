/*
 * Checks who the access rights table lets in and at which level, through its public calls alone.
 * Each test builds its own table, so no entry or setting passes from one test to the next.
 * Passwords are stored either plain or as a digest, and levels come from separate entries for a
 * pair, a device or a user, with a default behind them. The digest format is compared with one
 * that Python computes independently. The last tests use one table from two threads and search the
 * recorded log for secrets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Md5.h"
#include "foundation/Utf8.h"
#include "manager/monitors/AccessRightsTable.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Mixes UTF-8 lengths so that a wrong conversion changes the digest: six ASCII letters take one
// byte each, the two umlauts two each, the euro sign three and the last character four, 17 bytes
// in all.
const std::wstring NON_ASCII_PASSWORD = L"p\u00e4ssw\u00f6rd\u20ac\U0001F511";

// The digest as Python's hashlib computes it, from the password's UTF-8 bytes in hexadecimal.
std::wstring PythonDigest(const std::wstring& wsPassword, bool bUpper)
{
    std::string Hex;
    // The byte must be unsigned: a negative char would widen to an int, so 0xC3 would print as
    // ffffffc3 and be cut to "ff" by the three-byte buffer.
    for (unsigned char c : WideToUtf8(wsPassword))
    {
        char Digits[3];
        snprintf(Digits, sizeof(Digits), "%02x", c);
        Hex += Digits;
    }
    // Only hexadecimal digits of the password enter the command line, so no character of it can
    // upset the shell's quoting or depend on its locale. The trailing 1 or 0 arrives as
    // sys.argv[1].
    std::string Output = test::RunCommand(
        "python3 -c 'import hashlib,sys; d=hashlib.md5(bytes.fromhex(\"" + Hex +
        "\")).hexdigest(); print(d.upper() if sys.argv[1]==\"1\" else d)' " + (bUpper ? "1" : "0"));
    // Python's print ends the line; with that character left on, the text would have 33 characters
    // and match no digest.
    while (!Output.empty() && (Output.back() == '\n' || Output.back() == '\r'))
        Output.pop_back();
    return Utf8ToWide(Output);
}

TEST(AccessRightsTableTest, AFreshTableLetsNobodyIn)
{
    CAccessRightsTable Table;
    EXPECT_FALSE(Table.VerifyUserPassword(L"anyone", L"anything"));
    EXPECT_FALSE(Table.VerifyUserPassword(L"", L""));
    EXPECT_FALSE(Table.VerifyDevicePassword(7, L"anything"));
    EXPECT_EQ(1, Table.GetDefaultLevel());
    EXPECT_EQ(1, Table.GetDeviceLevel(7));
    EXPECT_EQ(1, Table.GetUserLevel(L"anyone"));
    EXPECT_EQ(1, Table.GetUserDeviceLevel(L"anyone", 7));
    // Level 1 is what device 7 has by default, so the refusal here comes from the setting for
    // unlisted users, not from the level.
    EXPECT_FALSE(Table.IsUnlistedAccessAllowed(7, 1));
    EXPECT_FALSE(Table.IsUserDeviceLevelAllowed(L"anyone", 7, 2));
}

TEST(AccessRightsTableTest, TheDefaultsAreSettingsAndResetDeniesAgain)
{
    CAccessRightsTable Table;
    Table.SetDefaultLevel(8);
    Table.SetAllowUnlistedUsers(true);
    Table.SetAcceptUnlistedDevices(true);
    EXPECT_TRUE(Table.VerifyUserPassword(L"anyone", L"anything"));
    EXPECT_TRUE(Table.VerifyDevicePassword(7, L"anything"));
    EXPECT_EQ(8, Table.GetUserDeviceLevel(L"anyone", 7));
    EXPECT_TRUE(Table.IsUnlistedAccessAllowed(7, 8));
    // Gives Reset an entry to remove besides the three settings, so that both kinds of state are
    // checked afterwards.
    Table.AddUser(L"u", L"p", true);
    Table.Reset();
    EXPECT_EQ(-1, Table.FindUser(L"u"));
    EXPECT_FALSE(Table.GetAllowUnlistedUsers());
    EXPECT_FALSE(Table.GetAcceptUnlistedDevices());
    EXPECT_EQ(1, Table.GetDefaultLevel());
}

TEST(AccessRightsTableTest, UnlistedAccessNeedsBothTheSettingAndTheLevel)
{
    CAccessRightsTable Table;
    Table.AddDeviceLevel(7, 6);
    EXPECT_FALSE(Table.IsUnlistedAccessAllowed(7, 3));
    Table.SetAllowUnlistedUsers(true);
    EXPECT_TRUE(Table.IsUnlistedAccessAllowed(7, 6));
    EXPECT_FALSE(Table.IsUnlistedAccessAllowed(7, 7));
    // Device 8 has no entry and falls back to the default level 1, which is below 3 even with the
    // setting on.
    EXPECT_FALSE(Table.IsUnlistedAccessAllowed(8, 3));
}

TEST(AccessRightsTableTest, DigestsAreUpperCaseMd5OfUtf8AsPythonComputesThem)
{
    if (!test::HasProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    const std::wstring Upper = PythonDigest(NON_ASCII_PASSWORD, true);
    const std::wstring Lower = PythonDigest(NON_ASCII_PASSWORD, false);
    ASSERT_EQ(32u, Upper.size());
    // The digest must contain at least one letter. If it were all decimal digits, both spellings
    // would be equal and the lower-case refusals below could not hold.
    ASSERT_NE(Upper, Lower);

    CAccessRightsTable Table;
    // A user stored with the digest of the password, and the same digest the host keeps.
    Table.AddUser(L"ana", NON_ASCII_PASSWORD, false);
    Table.AddUserDigest(L"bo", Upper);
    Table.AddUserDigest(L"cy", Lower);
    Table.AddDevice(3, NON_ASCII_PASSWORD);
    Table.AddDeviceDigest(4, Upper);
    Table.AddDeviceDigest(5, Lower);
    for (const wchar_t* wszUser : {L"ana", L"bo"})
    {
        EXPECT_TRUE(Table.VerifyUserPassword(wszUser, NON_ASCII_PASSWORD)) << wszUser;
        // The same password without its last two characters, which shows that the three-byte and
        // four-byte characters count too.
        EXPECT_FALSE(Table.VerifyUserPassword(wszUser, L"p\u00e4ssw\u00f6rd")) << wszUser;
        // The digest is no password.
        EXPECT_FALSE(Table.VerifyUserPassword(wszUser, Upper)) << wszUser;
    }
    EXPECT_TRUE(Table.VerifyDevicePassword(3, NON_ASCII_PASSWORD));
    EXPECT_TRUE(Table.VerifyDevicePassword(4, NON_ASCII_PASSWORD));
    // A digest in lower case never matches any password.
    EXPECT_FALSE(Table.VerifyUserPassword(L"cy", NON_ASCII_PASSWORD));
    // Offering the stored text itself fails as well, so there is no fallback to a plain comparison
    // for a digest entry.
    EXPECT_FALSE(Table.VerifyUserPassword(L"cy", Lower));
    EXPECT_FALSE(Table.VerifyDevicePassword(5, NON_ASCII_PASSWORD));
}

TEST(AccessRightsTableTest, PlainAndDigestUsers)
{
    CAccessRightsTable Table;
    EXPECT_FALSE(Table.HasUserWithFlag());
    Table.AddUser(L"plain", L"secret", true);
    // An empty plain password is a real one: this user gets in with empty input, while an unknown
    // name with empty input is refused.
    Table.AddUser(L"empty", L"", true);
    std::wstring Password;
    EXPECT_TRUE(Table.GetUserPassword(L"plain", Password));
    EXPECT_EQ(L"secret", Password);
    EXPECT_TRUE(Table.VerifyUserPassword(L"plain", L"secret"));
    EXPECT_FALSE(Table.VerifyUserPassword(L"plain", L"Secret"));
    EXPECT_TRUE(Table.VerifyUserPassword(L"empty", L""));
    EXPECT_FALSE(Table.VerifyUserPassword(L"Plain", L"secret"));
    EXPECT_FALSE(Table.HasUserWithFlag());
    EXPECT_FALSE(Table.GetUserPassword(L"nobody", Password));

    Table.AddUser(L"hashed", L"secret", false);
    // A marker value: a failed read must leave the caller's string as it was.
    Password = L"unchanged";
    EXPECT_FALSE(Table.GetUserPassword(L"hashed", Password));
    EXPECT_EQ(L"unchanged", Password);
    EXPECT_TRUE(Table.HasUserWithFlag());
    EXPECT_TRUE(Table.VerifyUserPassword(L"hashed", L"secret"));

    // Changing the plain user to a digest, and back.
    ASSERT_EQ(0, Table.FindUser(L"plain"));
    EXPECT_TRUE(Table.SetUser(0, L"plain", L"other", false));
    EXPECT_FALSE(Table.GetUserPassword(L"plain", Password));
    EXPECT_TRUE(Table.VerifyUserPassword(L"plain", L"other"));
    EXPECT_TRUE(Table.SetUser(0, L"plain", L"third", true));
    EXPECT_TRUE(Table.GetUserPassword(L"plain", Password));
    EXPECT_EQ(L"third", Password);
}

TEST(AccessRightsTableTest, LevelsGoUserDeviceThenDeviceThenUserThenDefault)
{
    CAccessRightsTable Table;
    Table.SetDefaultLevel(4);
    const int32_t iPair = Table.AddUserDeviceEntry(L"u", 9, 5);
    Table.AddDeviceLevel(9, 3);
    Table.AddUserLevel(L"u", 7);
    // The lookups walk down the order one step at a time: the pair gives 5; without it the
    // device's 3 wins over the user's 7; device 10 has no entry, so the user's 7 applies; user v
    // has none either and gets the default 4.
    EXPECT_EQ(5, Table.GetUserDeviceLevel(L"u", 9));
    EXPECT_TRUE(Table.RemoveUserDeviceEntry(iPair));
    EXPECT_EQ(3, Table.GetUserDeviceLevel(L"u", 9));
    EXPECT_EQ(7, Table.GetUserDeviceLevel(L"u", 10));
    EXPECT_EQ(4, Table.GetUserDeviceLevel(L"v", 10));
    EXPECT_EQ(3, Table.GetDeviceLevel(9));
    EXPECT_EQ(7, Table.GetUserLevel(L"u"));
    EXPECT_TRUE(Table.IsUserDeviceLevelAllowed(L"u", 10, 7));
    EXPECT_FALSE(Table.IsUserDeviceLevelAllowed(L"u", 10, 8));
    // The first of two entries counts.
    Table.AddDeviceLevel(9, 8);
    EXPECT_EQ(3, Table.GetDeviceLevel(9));
    EXPECT_TRUE(IsAccessLevelAtLeast(6, 6));
    EXPECT_FALSE(IsAccessLevelAtLeast(5, 6));
}

TEST(AccessRightsTableTest, ChangesByPositionRefuseBadPositions)
{
    CAccessRightsTable Table;
    std::wstring Name = L"kept";
    int32_t iDevice = -5;
    int32_t iLevel = -6;
    // The table is still empty, so even position 0 is out of range. The marker values above must
    // survive every refused read.
    for (int32_t iIndex : {-1, 0, 1, INT32_MAX, INT32_MIN})
    {
        EXPECT_FALSE(Table.SetUser(iIndex, L"x", L"y", true)) << iIndex;
        EXPECT_FALSE(Table.SetDevice(iIndex, 1, L"y")) << iIndex;
        EXPECT_FALSE(Table.GetUserDeviceEntry(iIndex, Name, iDevice, iLevel)) << iIndex;
        EXPECT_FALSE(Table.SetUserDeviceEntry(iIndex, L"x", 1, 2)) << iIndex;
        EXPECT_FALSE(Table.RemoveUserDeviceEntry(iIndex)) << iIndex;
    }
    EXPECT_EQ(L"kept", Name);
    EXPECT_EQ(-5, iDevice);
    EXPECT_EQ(-6, iLevel);

    EXPECT_EQ(0, Table.AddUserDeviceEntry(L"a", 1, 2));
    EXPECT_EQ(1, Table.AddUserDeviceEntry(L"b", 3, 4));
    // Two entries occupy positions 0 and 1, so 2, one past the end, is refused and nothing is
    // appended.
    EXPECT_FALSE(Table.SetUserDeviceEntry(2, L"c", 5, 6));
    EXPECT_TRUE(Table.SetUserDeviceEntry(1, L"c", 5, 6));
    EXPECT_EQ(1, Table.FindUserDeviceEntry(L"c", 5));
    EXPECT_EQ(-1, Table.FindUserDeviceEntry(L"c", 3));
    // Removal closes the gap: the entry at position 1 moves to 0, so positions kept from before a
    // removal may no longer fit.
    EXPECT_TRUE(Table.RemoveUserDeviceEntry(0));
    EXPECT_TRUE(Table.GetUserDeviceEntry(0, Name, iDevice, iLevel));
    EXPECT_EQ(L"c", Name);
    EXPECT_EQ(5, iDevice);
    EXPECT_EQ(6, iLevel);
    EXPECT_FALSE(Table.GetUserDeviceEntry(1, Name, iDevice, iLevel));

    EXPECT_EQ(0, Table.AddDevice(8, L"pw"));
    EXPECT_TRUE(Table.SetDevice(0, 9, L"new"));
    EXPECT_EQ(-1, Table.FindDevice(8));
    EXPECT_EQ(0, Table.FindDevice(9));
    EXPECT_TRUE(Table.VerifyDevicePassword(9, L"new"));
    EXPECT_FALSE(Table.VerifyDevicePassword(9, L"pw"));
}

// The polling thread changes the table while other threads ask it for levels and passwords.
TEST(AccessRightsTableTest, LookupsWhileAnotherThreadChangesTheTable)
{
    CAccessRightsTable Table;
    Table.AddUser(L"u", L"pw", false);
    Table.AddUserLevel(L"u", 5);
    std::atomic<bool> bDone{false};
    std::thread Reader(
        [&]
        {
            int iChecks = 0;
            // At least 100 checks run even if the changes finish before this thread gets going.
            while (!bDone || iChecks < 100)
            {
                const int32_t iLevel = Table.GetUserDeviceLevel(L"u", iChecks % 50);
                // With a pair entry the level is 6, without one the user's own 5. The default 1
                // would mean a lookup saw the table half changed.
                EXPECT_TRUE(iLevel == 5 || iLevel == 6) << iLevel;
                EXPECT_TRUE(Table.VerifyUserPassword(L"u", L"pw"));
                ++iChecks;
            }
        });
    for (int i = 0; i < 2000; ++i)
    {
        const int32_t iIndex = Table.AddUserDeviceEntry(L"u", i % 50, 6);
        // The position is still right because only this thread adds and removes. Two of three
        // entries stay, so the table grows while it is read.
        if (i % 3 == 0)
            Table.RemoveUserDeviceEntry(iIndex);
        // Switches the user between plain on even rounds and digest on odd ones. The password
        // stays the same, so the reader's check must succeed at every moment.
        Table.SetUser(0, L"u", L"pw", i % 2 == 0);
    }
    // Must come before the join, since the reader loops until it sees this flag.
    bDone = true;
    Reader.join();
}

TEST(AccessRightsTableTest, NothingLogsAPasswordOrADigest)
{
    CProcessLoggerScope Logger(ellDebug);
    CAccessRightsTable Table;
    Table.AddUser(L"u", L"hunter2", false);
    Table.AddUser(L"v", L"hunter3", true);
    Table.AddDevice(1, L"hunter4");
    // Wrong passwords are tried too, so that anything logged about a failed check is covered. All
    // of them share the prefix "hunter", which lets one search find any of them.
    Table.VerifyUserPassword(L"u", L"hunter5");
    Table.VerifyUserPassword(L"v", L"hunter6");
    Table.VerifyDevicePassword(1, L"hunter7");
    Table.SetUser(0, L"u", L"hunter8", false);
    std::wstring Password;
    Table.GetUserPassword(L"v", Password);
    for (const auto& Message : Logger->Messages())
    {
        EXPECT_EQ(std::string::npos, Message.m_sText.find("hunter")) << Message.m_sText;
        std::string Digest;
        ComputeMd5HexOfText(L"hunter2", 1, Digest);
        EXPECT_EQ(std::string::npos, Message.m_sText.find(Digest)) << Message.m_sText;
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
