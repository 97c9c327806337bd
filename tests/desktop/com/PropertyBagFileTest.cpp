/*
 * Checks that a property bag survives being saved and loaded, and that it refuses names and files
 * it cannot represent. Each test works on a bag held by SBagHolder, and those that need a file put
 * it in a temporary folder removed at the end. The rule behind the refusals is all or nothing: a
 * failed write or load leaves the bag's contents as they were.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/com/PropertyBagFile.h"
#include "tests/desktop/com/ComTestSupport.h"

namespace tvx
{

namespace TVX_FILE_LOCAL
{

// Gives up its reference with Release instead of delete, because the bag counts its references.
struct SBagHolder
{
    CPropertyBagFile* m_pBag = new CPropertyBagFile();
    ~SBagHolder() { m_pBag->Release(); }
    CPropertyBagFile* operator->() const { return m_pBag; }
};

void WriteFile(const std::string& Path, const std::string& Content)
{
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // a following Load. Binary mode keeps the bytes exactly as given.
    std::ofstream(Path, std::ios::binary) << Content;
}

TEST(PropertyBagFileTest, EveryTypeComesBackFromTheFile)
{
    test::CTemporaryFolder Folder;
    const std::string Path = Folder / "bag";
    // Each special character tests the file's escaping. The backslash followed by "tab" must not
    // come back as a tab character, and the last letter lies beyond 16 bits.
    const std::wstring Text = L"line1\nline2\t\\tab \u00e9\U0001F600=";
    {
        SBagHolder Bag;
        CVariantHolder Value(MakeVariantText(Text));
        ASSERT_EQ(S_OK, Bag->Write(L"Text", Value.Get()));
        ASSERT_EQ(S_OK, Bag->Write(L"I4", MakeVariantI4(-12)));
        ASSERT_EQ(S_OK, Bag->Write(L"I8", MakeVariantI8(-1234567890123LL)));
        ASSERT_EQ(S_OK, Bag->Write(L"R8", MakeVariantR8(0.1)));
        ASSERT_EQ(S_OK, Bag->Write(L"Bool", MakeVariantBool(true)));
        ASSERT_EQ(S_OK, Bag->Write(L"I4", MakeVariantI4(7))); // replaces
        std::string Reason;
        ASSERT_TRUE(Bag->Save(Path, &Reason)) << Reason;
    }
    struct stat Status;
    ASSERT_EQ(0, stat(Path.c_str(), &Status));
    // Only the owner may read or write the saved file.
    EXPECT_EQ(0600u, Status.st_mode & 0777);

    SBagHolder Bag;
    std::string Reason;
    ASSERT_TRUE(Bag->Load(Path, &Reason)) << Reason;
    // Six writes leave five entries, because the second I4 replaced the first.
    EXPECT_EQ(5u, Bag->GetCount());
    CVariantHolder Value;
    ASSERT_EQ(S_OK, Bag->Read(L"Text", &Value.Get()));
    std::wstring Read;
    ASSERT_TRUE(VariantToText(Value.Get(), Read));
    EXPECT_EQ(Text, Read);
    SVariant Number;
    ASSERT_EQ(S_OK, Bag->Read(L"I4", &Number));
    EXPECT_EQ(7, Number.m_lVal);
    ASSERT_EQ(S_OK, Bag->Read(L"I8", &Number));
    EXPECT_EQ(-1234567890123LL, Number.m_llVal);
    ASSERT_EQ(S_OK, Bag->Read(L"R8", &Number));
    // Compared exactly: 0.1 has no exact binary form, so the file must carry enough digits to give
    // back the same double.
    EXPECT_EQ(0.1, Number.m_dblVal);
    ASSERT_EQ(S_OK, Bag->Read(L"Bool", &Number));
    EXPECT_EQ(-1, Number.m_boolVal);
    EXPECT_EQ(E_INVALIDARG, Bag->Read(L"Missing", &Number));
}

TEST(PropertyBagFileTest, NamesTheFileCannotHoldAreRefused)
{
    SBagHolder Bag;
    // An equals sign ends the name and a line break ends the entry in the file, so neither can be
    // part of a name.
    const wchar_t* awszBad[] = {L"", L"a=b", L"line\nend", L"tab\t"};
    for (const wchar_t* wszName : awszBad)
        EXPECT_EQ(E_INVALIDARG, Bag->Write(wszName, MakeVariantI4(1))) << wszName;
    EXPECT_EQ(E_INVALIDARG, Bag->Write(std::wstring(CPropertyBagFile::MAX_NAME_LENGTH + 1, L'n').c_str(),
                                       MakeVariantI4(1)));
    EXPECT_EQ(0u, Bag->GetCount());
}

TEST(PropertyBagFileTest, ABadFileIsRefusedWholeAndChangesNothing)
{
    test::CTemporaryFolder Folder;
    const std::string Path = Folder / "bag";
    const char* aszBad[] = {
        "",
        "NotABag 1\nA=I4:1\n",
        "TVXPropertyBag 1\nA=I4:1\nA=I4:2\n",
        "TVXPropertyBag 1\nA=I4:2147483648\n",
        "TVXPropertyBag 1\nA=I4:1x\n",
        "TVXPropertyBag 1\nA=I8:\n",
        "TVXPropertyBag 1\nA=XX:1\n",
        "TVXPropertyBag 1\nA\n",
        "TVXPropertyBag 1\n=I4:1\n",
        "TVXPropertyBag 1\nA=BSTR:bad\\q\n",
        "TVXPropertyBag 1\nA=BSTR:ends\\\n",
        "TVXPropertyBag 1\nA=BSTR:\xff\xfe\n",
        "TVXPropertyBag 1\nA=BOOL:2\n",
        "TVXPropertyBag 1\nA=R8:1.5e\n",
    };
    SBagHolder Bag;
    ASSERT_EQ(S_OK, Bag->Write(L"Kept", MakeVariantI4(5)));
    for (const char* szBad : aszBad)
    {
        WriteFile(Path, szBad);
        std::string Reason;
        EXPECT_FALSE(Bag->Load(Path, &Reason)) << szBad;
        EXPECT_FALSE(Reason.empty());
        // Still the one entry written before the loop. In the duplicate case the first A line is
        // valid by itself, yet it must not reach the bag.
        EXPECT_EQ(1u, Bag->GetCount());
    }
    std::string Reason;
    EXPECT_FALSE(Bag->Load(Folder / "missing", &Reason));
    // The value alone is as long as the limit, so the header and the name push the file over it.
    // The exact reason is checked to show that the size caused the refusal.
    WriteFile(Path, "TVXPropertyBag 1\nA=BSTR:" + std::string(CPropertyBagFile::MAX_FILE_SIZE, 'x') + "\n");
    EXPECT_FALSE(Bag->Load(Path, &Reason));
    EXPECT_EQ("file larger than the limit", Reason);
    SVariant Value;
    EXPECT_EQ(S_OK, Bag->Read(L"Kept", &Value));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
