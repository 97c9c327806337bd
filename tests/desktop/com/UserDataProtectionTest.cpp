/*
 * Protects texts with a key kept in a file in a given folder and checks what is written, what
 * comes back and what is refused. The key file is what ties objects together: a second object on
 * the same folder opens the first one's texts, while one on another folder cannot. The tests work
 * in temporary folders, so they never meet a real key.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/com/UserDataProtection.h"
#include "tests/desktop/com/ComTestSupport.h"

namespace tvx
{

TEST(UserDataProtectionTest, ASecretComesBackAndIsNeverStoredInTheClear)
{
    test::CTemporaryFolder Folder;
    CUserDataProtection Protection(Folder / "config");
    const std::wstring Secret = L"p\u00e4ssw\u00f6rd \U0001F511";
    std::wstring First;
    std::wstring Second;
    std::string Reason;
    ASSERT_TRUE(Protection.Protect(Secret, First, &Reason)) << Reason;
    ASSERT_TRUE(Protection.Protect(Secret, Second, &Reason)) << Reason;
    EXPECT_EQ(std::wstring::npos, First.find(L"p\u00e4ss"));
    EXPECT_EQ(0u, First.find(L"TVXP1:"));
    // A fresh nonce each time.
    EXPECT_NE(First, Second);

    std::wstring Read;
    ASSERT_TRUE(Protection.Unprotect(First, Read, &Reason)) << Reason;
    EXPECT_EQ(Secret, Read);
    // A new object on the same folder has nothing in memory, so it must take the key from the
    // file.
    ASSERT_TRUE(CUserDataProtection(Folder / "config").Unprotect(Second, Read, &Reason));
    EXPECT_EQ(Secret, Read);
    // Read still holds the secret here, so the last check also shows that an empty result
    // overwrites it.
    std::wstring Empty;
    ASSERT_TRUE(Protection.Protect(L"", Empty));
    ASSERT_TRUE(Protection.Unprotect(Empty, Read));
    EXPECT_EQ(L"", Read);

    struct stat Status;
    ASSERT_EQ(0, stat(Protection.GetKeyPath().c_str(), &Status));
    EXPECT_EQ(0600u, Status.st_mode & 0777);
    EXPECT_EQ(32, Status.st_size);
    ASSERT_EQ(0, stat((Folder / "config").c_str(), &Status));
    EXPECT_EQ(0700u, Status.st_mode & 0777);
}

TEST(UserDataProtectionTest, TextsNotMadeWithThisKeyAreRefused)
{
    test::CTemporaryFolder Folder;
    CUserDataProtection Protection(Folder / "mine");
    std::wstring Protected;
    ASSERT_TRUE(Protection.Protect(L"secret", Protected));
    std::wstring Changed = Protected;
    // Index 10 lies behind the six characters of the prefix, so the protected part changes;
    // choosing between A and B makes sure that the character really differs.
    Changed[10] = Changed[10] == L'A' ? L'B' : L'A';
    const std::wstring aBad[] = {
        L"",
        L"secret",
        L"TVXP1:",
        L"TVXP1:AAAA",
        Changed,
        Protected.substr(0, Protected.size() - 4),
        L"TVXP1:" + std::wstring(CUserDataProtection::MAX_PROTECTED_LENGTH * 2 + 4, L'A'),
    };
    for (const std::wstring& Bad : aBad)
    {
        // The preset text shows that a failed call clears its output.
        std::wstring Read = L"untouched";
        std::string Reason;
        EXPECT_FALSE(Protection.Unprotect(Bad, Read, &Reason));
        EXPECT_EQ(L"", Read);
        EXPECT_FALSE(Reason.empty());
    }
    // Another user's key (another folder) does not open it.
    CUserDataProtection Other(Folder / "other");
    std::wstring Unused;
    // Gives the other folder a working key, so the refusal below is not due to a missing one.
    ASSERT_TRUE(Other.Protect(L"x", Unused));
    std::wstring Read;
    EXPECT_FALSE(Other.Unprotect(Protected, Read));
}

TEST(UserDataProtectionTest, AKeyFileOthersCanReadOrOfTheWrongSizeIsRefused)
{
    test::CTemporaryFolder Folder;
    CUserDataProtection Protection(Folder.GetPath());
    std::wstring Protected;
    ASSERT_TRUE(Protection.Protect(L"secret", Protected));

    // The object has already used its key, so its refusal shows that the file's mode is checked
    // again on later calls.
    ASSERT_EQ(0, chmod(Protection.GetKeyPath().c_str(), 0644));
    std::wstring Read;
    std::string Reason;
    EXPECT_FALSE(Protection.Unprotect(Protected, Read, &Reason));
    EXPECT_EQ("the key file is not private to this user", Reason);
    EXPECT_FALSE(Protection.Protect(L"secret", Read, &Reason));

    // Restores the mode, so that the size, now 32 + 1 = 33 bytes, is the reason for the next
    // refusal.
    ASSERT_EQ(0, chmod(Protection.GetKeyPath().c_str(), 0600));
    {
        std::ofstream Key(Protection.GetKeyPath(), std::ios::binary | std::ios::app);
        Key << 'x';
    }
    EXPECT_FALSE(Protection.Unprotect(Protected, Read, &Reason));
    EXPECT_EQ("the key file does not hold a key", Reason);
}

} // namespace tvx
