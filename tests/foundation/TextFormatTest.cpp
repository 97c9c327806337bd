#include "foundation/TextFormat.h"
#include "foundation/TextUtilities.h"
#include "tests/foundation/CommaLocaleTest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <locale.h>
#include <string>
#include <sys/types.h>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(TextFormatTest, NumbersAndTextsFollowPrintf)
{
    // The same format through the C library gives the expected text for everything but wide
    // arguments, so it serves as the reference for these.
    char Reference[256];
    snprintf(Reference, sizeof(Reference),
             "[%5d|%-5d|%05.1f|%+lld|%zu|%#x|%X|%o|%e|%g|%c|%.2s|%-4s|%*d|%.*f|%%|%p]", 42, -7, 3.14159,
             1LL << 40, static_cast<size_t>(7), 255, 0xABCu, 8u, 12345.678, 0.0001, 'Q', "xyz", "ab", 6, 9, 2,
             2.5, static_cast<void*>(Reference));
    EXPECT_EQ(FormatText("[%5d|%-5d|%05.1f|%+lld|%zu|%#x|%X|%o|%e|%g|%c|%.2s|%-4s|%*d|%.*f|%%|%p]", 42, -7,
                         3.14159, 1LL << 40, static_cast<size_t>(7), 255, 0xABCu, 8u, 12345.678, 0.0001, 'Q',
                         "xyz", "ab", 6, 9, 2, 2.5, static_cast<void*>(Reference)),
              Reference);
    EXPECT_EQ(FormatText("%hhd %hu %ld %jd %td %zd", static_cast<signed char>(-4),
                         static_cast<unsigned short>(65535), -5L, static_cast<intmax_t>(-9),
                         static_cast<ptrdiff_t>(3), static_cast<ssize_t>(-2)),
              "-4 65535 -5 -9 3 -2");
    EXPECT_EQ(FormatText("%-*d|", -4, 1), "1   |") << "a negative width from an argument means left-aligned";
    const char* volatile szNull = nullptr;
    EXPECT_EQ(FormatText("%s", szNull), "(null)");
}

// Integers and doubles are written without the C library; every flag, width and precision must still
// give exactly what it gives.
TEST(TextFormatTest, NumberDirectivesMatchTheCLibrary)
{
    const char* const INTEGER_FORMATS[] = {"%d",    "%5d",  "%-5d|", "%05d",     "%+d",    "% d",
                                           "%.3d",  "%.0d", "%8.3d", "%-+8.3d|", "%+05d",  "% 05d",
                                           "%x",    "%#x",  "%#X",   "%#o",      "%#.0o",  "%.0x",
                                           "%#08x", "%o",   "%u",    "%+u",      "%#5.3x", "%'d"};
    const long long INTEGERS[] = {0, 1, -1, 42, -42, 2147483647LL, -2147483647LL - 1, 1234567};
    for (const char* szFormat : INTEGER_FORMATS)
    {
        for (const long long iValue : INTEGERS)
        {
            char Reference[64];
            snprintf(Reference, sizeof(Reference), szFormat, static_cast<int>(iValue));
            EXPECT_EQ(FormatText(szFormat, static_cast<int>(iValue)), Reference) << szFormat << " " << iValue;
        }
    }
    const unsigned long long LARGE[] = {0, 18446744073709551615ULL, 9223372036854775808ULL};
    for (const char* szFormat : {"%llu", "%llx", "%#llo", "%lld", "%20lld", "%-+21lld|", "%zu"})
    {
        for (const unsigned long long uiValue : LARGE)
        {
            char Reference[64];
            snprintf(Reference, sizeof(Reference), szFormat, uiValue);
            EXPECT_EQ(FormatText(szFormat, uiValue), Reference) << szFormat << " " << uiValue;
        }
    }
    const char* const DOUBLE_FORMATS[] = {"%f",    "%.0f", "%10.3f", "%-10.3f|", "%+f",  "% f",   "%010.2f",
                                          "%e",    "%E",   "%.0e",   "%+12.4e",  "%g",   "%G",    "%.0g",
                                          "%.10g", "%#g",  "%#.0f",  "%a",       "%08g", "%-8g|", "%.20f"};
    const double DOUBLES[] = {0.0,  -0.0,        1.0,   -1.5,      0.1,         2.5,      3.14159265358979,
                              1e-5, 123456789.0, 1e300, -2.5e-300, 0.000123456, HUGE_VAL, -HUGE_VAL,
                              NAN};
    for (const char* szFormat : DOUBLE_FORMATS)
    {
        for (const double dValue : DOUBLES)
        {
            char Reference[512];
            snprintf(Reference, sizeof(Reference), szFormat, dValue);
            EXPECT_EQ(FormatText(szFormat, dValue), Reference) << szFormat << " " << dValue;
            char Bounded[512];
            EXPECT_EQ(FormatString(Bounded, sizeof(Bounded), szFormat, dValue),
                      static_cast<int>(strlen(Reference)));
            EXPECT_STREQ(Bounded, Reference) << szFormat << " " << dValue;
        }
    }
}

TEST(TextFormatTest, WideArgumentsBecomeUtf8WithoutTheLocale)
{
    // The process stays in the "C" locale, where the C library cannot write these characters.
    std::setlocale(LC_ALL, "C");
    const wchar_t* wszText = L"caf\u00e9 \u20ac \U0001F600";
    char Probe[64];
    EXPECT_LT(snprintf(Probe, sizeof(Probe), "%ls", wszText), 0) << "the C library became locale-free";
    EXPECT_EQ(FormatText("<%ls>", wszText), "<caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80>");
    EXPECT_EQ(FormatText("%S|%lc|%C", L"\u00fc", static_cast<wint_t>(0x20AC), static_cast<wchar_t>(0x1F600)),
              "\xc3\xbc|\xe2\x82\xac|\xf0\x9f\x98\x80");
    // Width counts the bytes of the result, precision the wide characters of the argument.
    EXPECT_EQ(FormatText("[%6ls]", L"\u00e9"), "[    \xc3\xa9]");
    EXPECT_EQ(FormatText("[%.2ls]", L"\u00e9\u00e8\u00ea"), "[\xc3\xa9\xc3\xa8]");
    const wchar_t* volatile wszNull = nullptr;
    EXPECT_EQ(FormatText("%ls", wszNull), "(null)");
}

TEST(TextFormatTest, WideFormatsTakeBothTextKinds)
{
    EXPECT_EQ(FormatTextW(L"%ls-%S-%s-%d-%c-%lc", L"w\u00e9", L"x", "\xc3\xa9\xf0\x9f\x98\x80", -12, 'a',
                          static_cast<wint_t>(0x1F600)),
              L"w\u00e9-x-\u00e9\U0001F600--12-a-\U0001F600");
    EXPECT_EQ(FormatTextW(L"%5.1f|%-3s|%x", 2.25, "a", 255u), L"  2.2|a  |ff");
}

class LocaleIndependenceTest : public test::CCommaLocaleTest
{
};

TEST_F(LocaleIndependenceTest, NumbersKeepTheDecimalPoint)
{
    EXPECT_EQ(FormatText("%.2f %g", 1.5, 0.25), "1.50 0.25");
    EXPECT_EQ(FormatTextW(L"%.2f", 1.5), L"1.50");
    EXPECT_EQ(StringToDoubleW(L"2.5"), 2.5);
    EXPECT_EQ(DoubleToStringW(0.5), L"0.5");
}

TEST(TextFormatTest, BoundedFormattingReportsTextThatDoesNotFit)
{
    struct SCase
    {
        size_t m_iSize;
        int m_iResult;
        const char* m_szBuffer;
    };
    // "hello" needs 6 bytes with its terminator.
    const SCase Cases[] = {{6, 5, "hello"}, {16, 5, "hello"}, {5, -1, "hell"}, {1, -1, ""}};
    for (const SCase& Case : Cases)
    {
        char Buffer[16];
        std::memset(Buffer, 'X', sizeof(Buffer));
        EXPECT_EQ(FormatString(Buffer, Case.m_iSize, "%s", "hello"), Case.m_iResult) << Case.m_iSize;
        EXPECT_STREQ(Buffer, Case.m_szBuffer) << Case.m_iSize;
    }
    char Untouched = 'X';
    EXPECT_EQ(FormatString(&Untouched, 0, "%d", 1), -1);
    EXPECT_EQ(Untouched, 'X');

    wchar_t Wide[4];
    EXPECT_EQ(FormatStringW(Wide, 4, L"%d", 123), 3);
    EXPECT_STREQ(Wide, L"123");
    EXPECT_EQ(FormatStringW(Wide, 4, L"%d", 1234), -1);
    EXPECT_STREQ(Wide, L"123");
}

// A text that does not fit is cut before a UTF-8 sequence, never inside it.
TEST(TextFormatTest, CutTextKeepsWholeUtf8Sequences)
{
    struct SCase
    {
        size_t m_iSize;
        const char* m_szBuffer;
    };
    // "a" then e-acute (2 bytes), the euro sign (3) and an emoji (4): 10 bytes.
    const char* szText = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const SCase Cases[] = {
        {2, "a"},
        {3, "a"},
        {4, "a\xC3\xA9"},
        {5, "a\xC3\xA9"},
        {6, "a\xC3\xA9"},
        {7, "a\xC3\xA9\xE2\x82\xAC"},
        {10, "a\xC3\xA9\xE2\x82\xAC"},
    };
    for (const SCase& Case : Cases)
    {
        char Buffer[16];
        EXPECT_EQ(FormatString(Buffer, Case.m_iSize, "%s", szText), -1) << Case.m_iSize;
        EXPECT_STREQ(Buffer, Case.m_szBuffer) << Case.m_iSize;
    }
    // Bytes that are no UTF-8 are cut where they must be.
    char Buffer[4];
    EXPECT_EQ(FormatString(Buffer, sizeof(Buffer), "%s", "\x80\x80\x80\x80\x80"), -1);
    EXPECT_STREQ(Buffer, "\x80\x80\x80");
    EXPECT_EQ(FormatString(Buffer, sizeof(Buffer), "%ls", L"\u00E9\u00E9"), -1);
    EXPECT_STREQ(Buffer, "\xC3\xA9");
}

TEST(TextFormatTest, LongResultsAreNotCut)
{
    const std::string sLong(5000, 'z');
    EXPECT_EQ(FormatText("%s%300d", sLong.c_str(), 1).size(), 5300u);
    EXPECT_EQ(FormatText("%.300f", 1.0).size(), 302u);
}

TEST(TextFormatTest, UnknownConversionsAreWrittenAsTheyStand)
{
    // Formats are ours, but a slip must not shift the arguments or read past the text.
    const char* szUnknown = "%d%y|%s";
    EXPECT_EQ(FormatText(szUnknown, 5, "a"), "5%y|a");
    const char* szTrailing = "100%";
    EXPECT_EQ(FormatText(szTrailing, 0), "100%");
    EXPECT_EQ(FormatText("%d%%", 5), "5%");
}

TEST(TextFormatTest, SystemErrorTextIsTheSystemsAndOneLine)
{
    EXPECT_EQ(FormatSystemErrorText(ENOENT), L"No such file or directory");
    EXPECT_EQ(FormatSystemErrorText(ECONNREFUSED), L"Connection refused");
    const std::wstring wsUnknown = FormatSystemErrorText(123456);
    EXPECT_FALSE(wsUnknown.empty());
    EXPECT_NE(wsUnknown.find(L"123456"), std::wstring::npos);
    EXPECT_EQ(wsUnknown.find_first_of(L"\r\n"), std::wstring::npos);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
