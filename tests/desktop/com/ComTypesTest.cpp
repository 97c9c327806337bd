/*
 * Checks the basic types of the object model: GUIDs to text and back, length-prefixed strings, and
 * variants that own their text and convert only where nothing is lost.
 */
#include <gtest/gtest.h>

#include "desktop/com/ComTypes.h"
#include "desktop/com/Variant.h"

namespace tvx
{

TEST(ComTypesTest, GuidTextRoundTripAndRefusals)
{
    const SGuid Guid{0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
    EXPECT_EQ("{7DD95801-9882-11CF-9FA9-00AA006C42C4}", GuidToString(Guid));
    SGuid Read;
    // Lower-case digits are read too, though GuidToString writes upper case.
    ASSERT_TRUE(GuidFromString("{7dd95801-9882-11cf-9fa9-00aa006c42c4}", Read));
    EXPECT_EQ(Guid, Read);

    const char* aszBad[] = {
        "",
        "7DD95801-9882-11CF-9FA9-00AA006C42C4",
        "{7DD95801-9882-11CF-9FA9-00AA006C42C}",
        "{7DD95801-9882-11CF-9FA9-00AA006C42C4 }",
        "{7DD95801+9882-11CF-9FA9-00AA006C42C4}",
        "{7DD9580G-9882-11CF-9FA9-00AA006C42C4}",
    };
    // The cases are an empty text, missing braces, a digit too few, a space before the brace, a
    // wrong separator and a digit that is not hexadecimal. A refused text must leave the output as
    // it was.
    for (const char* szBad : aszBad)
    {
        SGuid Untouched = Guid;
        EXPECT_FALSE(GuidFromString(szBad, Untouched)) << szBad;
        EXPECT_EQ(Guid, Untouched);
    }
}

TEST(ComTypesTest, TextsAreLengthPrefixedAndVariantsOwnThem)
{
    // The length is given because the text has a zero character inside, where a plain literal
    // would end.
    const std::wstring Text(L"a\0b\u00e9", 4);
    BSTR bstrText = SysAllocString(Text);
    ASSERT_NE(nullptr, bstrText);
    EXPECT_EQ(4u, SysStringLen(bstrText));
    EXPECT_EQ(L'\0', bstrText[4]);
    EXPECT_EQ(0u, SysStringLen(nullptr));
    SysFreeString(bstrText);
    SysFreeString(nullptr);

    SVariant Original = MakeVariantText(Text);
    SVariant Copy;
    ASSERT_EQ(S_OK, VariantCopy(Copy, Original));
    // The copy must have its own string: the original is cleared before the copy is read, so a
    // shared pointer would be left dangling.
    EXPECT_NE(Original.m_bstrVal, Copy.m_bstrVal);
    VariantClear(Original);
    std::wstring Read;
    ASSERT_TRUE(VariantToText(Copy, Read));
    EXPECT_EQ(Text, Read);
    VariantClear(Copy);
    EXPECT_EQ(VT_EMPTY, Copy.m_eType);
}

// The values lie on both sides of the 32-bit limits: 2147483647 converts and 2147483648 does not.
// True becomes -1, the variant form of true, and a double is refused even when it is a whole
// number.
TEST(ComTypesTest, IntegersConvertOnlyWithinRange)
{
    struct SCase
    {
        SVariant m_Value;
        bool m_bConverts;
        int32_t m_iValue;
    } aCases[] = {
        {MakeVariantI4(-7), true, -7},           {MakeVariantI8(2147483647), true, 2147483647},
        {MakeVariantI8(2147483648LL), false, 0}, {MakeVariantI8(-2147483649LL), false, 0},
        {MakeVariantBool(true), true, -1},       {MakeVariantR8(1.0), false, 0},
    };
    for (SCase& Case : aCases)
    {
        int32_t iValue = 0;
        EXPECT_EQ(Case.m_bConverts, VariantToInt32(Case.m_Value, iValue));
        if (Case.m_bConverts)
        {
            EXPECT_EQ(Case.m_iValue, iValue);
        }
    }
    std::wstring Text;
    EXPECT_FALSE(VariantToText(MakeVariantI4(1), Text));
}

} // namespace tvx
