/*
 * Checks the file-backed registry of classes, type libraries and categories. Registrations are
 * made through the store and then read back as a flat map of key paths to values, which shows
 * leftovers as well as what is missing. The tests cover registering again, unregistering, cutting
 * long descriptions, and refusing damaged files or texts that would damage the file. Each test
 * keeps its store in its own temporary folder.
 */
#include <fstream>
#include <gtest/gtest.h>

#include "desktop/com/RegistrationStore.h"
#include "tests/desktop/com/ComTestSupport.h"

namespace tvx
{

namespace TVX_FILE_LOCAL
{

const SGuid ClassId{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const SGuid LibraryId{0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};
const SGuid CategoryId{0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};

// Only the program id varies. The class id stays the same, so registering twice with different
// program ids means renaming one class, not adding another.
SClassRegistration MakeRegistration(const std::string& ProgId)
{
    SClassRegistration Registration;
    Registration.m_ClassId = ClassId;
    Registration.m_ProgId = ProgId;
    Registration.m_TypeName = "Test Control";
    Registration.m_ModulePath = "/opt/test.so";
    Registration.m_uiFlags = 3;
    Registration.m_uiMiscStatus = 0x20191;
    Registration.m_bControl = true;
    Registration.m_bHasTypeLibrary = true;
    Registration.m_TypeLibraryId = LibraryId;
    Registration.m_usMajorVersion = 1;
    return Registration;
}

TEST(RegistrationStoreTest, RegisteringAgainLeavesOneRegistration)
{
    test::CTemporaryFolder Folder;
    CRegistrationStore Store(Folder / "registry");
    ASSERT_TRUE(Store.RegisterClass(MakeRegistration("Old.ProgId.1")));
    // The mark is set between two registrations of the class, so that the end of the test can show
    // that registering again does not wipe it.
    ASSERT_TRUE(Store.RegisterClassImplementedCategory(ClassId, CategoryId));
    ASSERT_TRUE(Store.RegisterClass(MakeRegistration("Test.Control.1")));
    ASSERT_TRUE(Store.RegisterClass(MakeRegistration("Test.Control.1")));

    std::map<std::string, std::string> Keys;
    ASSERT_TRUE(Store.ReadKeys(Keys));
    int iProgIds = 0;
    // Each program id has a key that ends in "\CLSID", which is 6 characters long, so counting
    // these endings counts the program ids. Three registrations under two names must leave one.
    for (const auto& Item : Keys)
        iProgIds += Item.first.size() > 6 && Item.first.compare(Item.first.size() - 6, 6, "\\CLSID") == 0;
    EXPECT_EQ(1, iProgIds);
    SGuid Found;
    ASSERT_TRUE(Store.FindClassByProgId("Test.Control.1", Found));
    EXPECT_EQ(ClassId, Found);
    EXPECT_FALSE(Store.FindClassByProgId("Old.ProgId.1", Found));
    std::string Value;
    ASSERT_TRUE(Store.GetModulePath(ClassId, Value));
    EXPECT_EQ("/opt/test.so", Value);
    ASSERT_TRUE(Store.GetValue("CLSID\\" + GuidToString(ClassId) + "\\MiscStatus\\1", Value));
    // The status is stored in decimal: 0x20191 is 131072 + 401 = 131473.
    EXPECT_EQ("131473", Value);
    // The category mark made between the registrations is still there.
    EXPECT_TRUE(Store.GetValue(
        "CLSID\\" + GuidToString(ClassId) + "\\Implemented Categories\\" + GuidToString(CategoryId), Value));
}

TEST(RegistrationStoreTest, UnregisteringKeepsCategoriesAndTheirMarks)
{
    test::CTemporaryFolder Folder;
    CRegistrationStore Store(Folder / "registry");
    ASSERT_TRUE(Store.RegisterTypeLibrary(LibraryId, 1, 0, "Test library", "/opt/test.so"));
    ASSERT_TRUE(Store.RegisterClass(MakeRegistration("Test.Control.1")));
    ASSERT_TRUE(Store.RegisterCategory(CategoryId, 0x409, L"Controls that are safely scriptable"));
    ASSERT_TRUE(Store.RegisterClassImplementedCategory(ClassId, CategoryId));

    ASSERT_TRUE(Store.UnregisterTypeLibrary(LibraryId, 1, 0));
    ASSERT_TRUE(Store.UnregisterClass(ClassId, "Test.Control.1"));
    std::map<std::string, std::string> Keys;
    ASSERT_TRUE(Store.ReadKeys(Keys));
    const std::string Category = GuidToString(CategoryId);
    // The whole map is compared, so a key left behind by the class or the type library fails the
    // test. What stays is the category, its description and the class's mark. The language 0x409
    // appears in the key as hexadecimal digits without a prefix.
    const std::map<std::string, std::string> Expected{
        {"CLSID\\" + GuidToString(ClassId) + "\\Implemented Categories\\" + Category, ""},
        {"Component Categories\\" + Category, ""},
        {"Component Categories\\" + Category + "\\409", "Controls that are safely scriptable"},
    };
    EXPECT_EQ(Expected, Keys);
}

TEST(RegistrationStoreTest, CategoryDescriptionsAreCutAt127Characters)
{
    test::CTemporaryFolder Folder;
    CRegistrationStore Store(Folder / "registry");
    // 200 characters go in and the first 127 are kept; the call succeeds and does not refuse the
    // long text.
    ASSERT_TRUE(Store.RegisterCategory(CategoryId, 0x409, std::wstring(200, L'd')));
    std::string Value;
    ASSERT_TRUE(Store.GetValue("Component Categories\\" + GuidToString(CategoryId) + "\\409", Value));
    EXPECT_EQ(std::string(127, 'd'), Value);
}

TEST(RegistrationStoreTest, ABadStoreIsNeitherReadNorOverwritten)
{
    test::CTemporaryFolder Folder;
    const std::string Path = Folder / "registry";
    // A missing header, a line without the tab between key and value, and a key that appears
    // twice.
    const char* aszBad[] = {"garbage\n", "TVXRegistry 1\nno tab here\n", "TVXRegistry 1\nA\t1\nA\t2\n"};
    for (const char* szBad : aszBad)
    {
        std::ofstream(Path, std::ios::binary) << szBad;
        CRegistrationStore Store(Path);
        std::map<std::string, std::string> Keys;
        std::string Reason;
        EXPECT_FALSE(Store.ReadKeys(Keys, &Reason)) << szBad;
        // Registering must fail on a store that cannot be read, since writing a new one would lose
        // what the file holds. The file is then compared byte for byte.
        EXPECT_FALSE(Store.RegisterClass(MakeRegistration("Test.Control.1")));
        std::ifstream File(Path, std::ios::binary);
        EXPECT_EQ(szBad, std::string(std::istreambuf_iterator<char>(File), {}));
    }
    // A store in a folder that does not exist cannot be written.
    CRegistrationStore Missing(Folder / "no/such/registry");
    EXPECT_FALSE(Missing.RegisterClass(MakeRegistration("Test.Control.1")));
    // Texts that would break the file's lines are refused.
    CRegistrationStore Store(Folder / "fresh");
    // A line break would end the entry early, and a tab, as in the next case, would split it in
    // the wrong place.
    EXPECT_FALSE(Store.RegisterClass(MakeRegistration("Bad\nProgId")));
    EXPECT_FALSE(Store.RegisterTypeLibrary(LibraryId, 1, 0, "name\twith tab", "/x"));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
