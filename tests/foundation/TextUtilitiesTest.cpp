#include "foundation/TextUtilities.h"

#include "FileTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::RunCommand;

TEST(TextUtilitiesTest, CaseTouchesAsciiLettersOnly)
{
    char szText[] = "abc-XYZ \xc3\xa9z";
    EXPECT_EQ(MakeUpperAscii(szText), 11u);
    EXPECT_STREQ(szText, "ABC-XYZ \xc3\xa9Z");
    std::string sText = "MiXeD \xc3\x89";
    EXPECT_EQ(ToLowerCase(sText), 8u);
    EXPECT_EQ(sText, "mixed \xc3\x89");
    std::wstring wsText = L"\u00c9A1";
    ToLowerCaseW(wsText);
    EXPECT_EQ(wsText, L"\u00c9a1");
    AssignLowerCase("ABCdef", 4, sText);
    EXPECT_EQ(sText, "abcd");
    std::wstring wsName = L"a b/c\u0080\u0081\u00e9-Z9";
    ReplaceNonAlphanumericW(wsName);
    EXPECT_EQ(wsName, L"a_b_c_\u0081\u00e9_Z9");
}

TEST(TextUtilitiesTest, FindBytes)
{
    const char* szData = "abcabcd";
    struct SCase
    {
        const char* m_szPattern;
        ptrdiff_t m_iPatternLength;
        ptrdiff_t m_iLength;
        ptrdiff_t m_iExpected;
    };
    const SCase Cases[] = {
        {"", 0, 7, 0},   {"abcd", 4, 7, 3},  {"c", 1, 7, 2},   {"abcabcdx", 8, 7, -1},
        {"x", 1, 7, -1}, {"abcd", 4, 6, -1}, {"a", 1, -1, -1}, {"a", -1, 7, -1},
    };
    for (const SCase& Case : Cases)
    {
        EXPECT_EQ(FindBytes(szData, Case.m_iLength, Case.m_szPattern, Case.m_iPatternLength),
                  Case.m_iExpected)
            << Case.m_szPattern << " in " << Case.m_iLength;
    }
}

TEST(TextUtilitiesTest, FindCharacters)
{
    const wchar_t* wszText = L"  ab, c";
    EXPECT_EQ(FindFirstOfSetW(wszText, L" ,", true), wszText + 2);
    EXPECT_EQ(FindFirstOfSetW(wszText, L",", false), wszText + 4);
    EXPECT_EQ(FindFirstOfSetW(wszText, L"xyz", false), nullptr);
    EXPECT_EQ(FindFirstOfSetW(L"   ", L" ", true), nullptr);
    EXPECT_EQ(FindFirstNotOfW(wszText, 7, L" ab", 3), wszText + 4);
    EXPECT_EQ(FindFirstNotOfW(wszText, 4, L" ab", 3), nullptr);

    size_t Positions[2] = {99, 99};
    EXPECT_EQ(FindCharPositions("a,b,c,d", 7, ',', 2, Positions), 2u) << "the limit holds";
    EXPECT_EQ(Positions[0], 1u);
    EXPECT_EQ(Positions[1], 3u);
    EXPECT_EQ(FindCharPositionsW(L"a,b", 3, L',', 2, Positions), 1u);
    EXPECT_EQ(FindCharPositions("abc", 3, ',', 2, Positions), 0u);

    const wchar_t* const List[] = {L"eth", L"wlan", L"", nullptr};
    EXPECT_EQ(FindPrefixInList(L"wlan0", List), 1);
    EXPECT_EQ(FindPrefixInList(L"eth1", List), 0);
    const wchar_t* const Short[] = {L"eth", nullptr};
    EXPECT_EQ(FindPrefixInList(L"et", Short), -1);
}

TEST(TextUtilitiesTest, CompareNoCaseGivesThePositionOfTheDifference)
{
    struct SCase
    {
        const wchar_t* m_wszA;
        const wchar_t* m_wszB;
        int m_iText;
        int m_iPath;
    };
    const SCase Cases[] = {
        {L"abc", L"ABD", -3, -3}, {L"ab", L"abc", -3, -3},
        {L"abc", L"ab", 3, 3},    {L"Same", L"sAME", 0, 0},
        {L"", L"", 0, 0},         {L"b", L"A", 1, 1},
        {L"a\\b", L"A/B", 2, 0},  {L"\u00e9", L"\u00c9", 1, 1},
    };
    for (const SCase& Case : Cases)
    {
        EXPECT_EQ(CompareTextNoCaseW(Case.m_wszA, Case.m_wszB), Case.m_iText);
        EXPECT_EQ(ComparePathsNoCase(Case.m_wszA, Case.m_wszB), Case.m_iPath);
    }
}

TEST(TextUtilitiesTest, PathPieces)
{
    std::wstring wsPath = L"a/b/";
    RemoveTrailingPathSeparator(wsPath);
    EXPECT_EQ(wsPath, L"a/b");
    RemoveTrailingPathSeparator(wsPath);
    EXPECT_EQ(wsPath, L"a/b");
    EnsureTrailingPathSeparator(wsPath);
    EXPECT_EQ(wsPath, L"a/b/");
    wsPath = L"a\\";
    EnsureTrailingPathSeparator(wsPath);
    EXPECT_EQ(wsPath, L"a\\");
    wsPath.clear();
    EnsureTrailingPathSeparator(wsPath);
    EXPECT_EQ(wsPath, L"");

    struct SSplit
    {
        const wchar_t* m_wszPath;
        const wchar_t* m_wszRest;
        const wchar_t* m_wszName;
    };
    const SSplit Splits[] = {
        {L"dir/sub\\file.txt", L"dir/sub\\", L"file.txt"}, {L"file", L"", L"file"}, {L"dir/", L"dir/", L""}};
    for (const SSplit& Split : Splits)
    {
        std::wstring wsRest = Split.m_wszPath;
        std::wstring wsName = L"old";
        SplitLastPathComponent(wsRest, wsName);
        EXPECT_EQ(wsRest, Split.m_wszRest);
        EXPECT_EQ(wsName, Split.m_wszName);
    }

    struct SExtension
    {
        const wchar_t* m_wszPath;
        const wchar_t* m_wszExtension;
    };
    const SExtension Extensions[] = {{L"a/b.tar.gz", L".gz"},
                                     {L"a.d/file", L""},
                                     {L"file.", L"."},
                                     {L"noext", L""},
                                     {L"x\\.hidden", L".hidden"}};
    for (const SExtension& Case : Extensions)
    {
        std::wstring wsExtension = L"old";
        GetFileExtensionW(Case.m_wszPath, wsExtension);
        EXPECT_EQ(wsExtension, Case.m_wszExtension) << Case.m_wszPath;
    }

    EXPECT_TRUE(IsPlainFileName(L"file.txt"));
    EXPECT_FALSE(IsPlainFileName(L""));
    EXPECT_FALSE(IsPlainFileName(L"a/b"));
    EXPECT_FALSE(IsPlainFileName(L"a\\b"));
    EXPECT_FALSE(IsPlainFileName(std::wstring(L"a\0b", 3)));
}

TEST(TextUtilitiesTest, SafeRelativePaths)
{
    struct SCase
    {
        std::wstring m_wsPath;
        bool m_bSafe;
    };
    const SCase Cases[] = {
        {L"\\a", false},   {L"/a", false},   {L"a\\\\b", false}, {L"a//b", false},
        {L"..\\a", false}, {L"..", false},   {L"a/..", false},   {L"a/../b", false},
        {L"", true},       {L"a\\b", true},  {L"a\\", true},     {L"a/b/c.txt", true},
        {L"...", true},    {L"..a/b", true}, {L".", true},       {std::wstring(L"a\0/..", 5), false},
    };
    for (const SCase& Case : Cases)
    {
        EXPECT_EQ(IsSafeRelativePath(Case.m_wsPath), Case.m_bSafe)
            << std::string(Case.m_wsPath.begin(), Case.m_wsPath.end());
    }
}

TEST(TextUtilitiesTest, TrimAndSplitWords)
{
    std::string sText = "\t \x01 hello world \r\n";
    TrimSpaces(sText);
    EXPECT_EQ(sText, "hello world");
    sText = " \n ";
    TrimSpaces(sText);
    EXPECT_EQ(sText, "");

    std::vector<std::wstring> Words = {L"stale"};
    SplitWords(L"  Front-Camera_2 \u00e9x9 ", Words);
    EXPECT_EQ(Words, (std::vector<std::wstring>{L"Front", L"Camera", L"2", L"x9"}));
    SplitWords(L"--", Words);
    EXPECT_TRUE(Words.empty());
}

TEST(TextUtilitiesTest, DecimalReadingSaturatesAndStopsAtText)
{
    EXPECT_EQ(WideStringToInt(L"  -42xyz"), -42);
    EXPECT_EQ(WideStringToInt(L"+7"), 7);
    EXPECT_EQ(WideStringToInt(L"abc"), 0);
    EXPECT_EQ(WideStringToInt(L"99999999999"), 2147483647);
    EXPECT_EQ(WideStringToInt(L"-99999999999"), -2147483647 - 1);
    EXPECT_EQ(WideStringToInt(L"-2147483648"), -2147483647 - 1);
    EXPECT_EQ(StringToInt64("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(StringToInt64("9223372036854775808"), INT64_MAX);
    EXPECT_EQ(StringToInt64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(StringToInt64("-99999999999999999999"), INT64_MIN);
    EXPECT_EQ(StringToInt64W(L"123456789012"), 123456789012LL);
    EXPECT_EQ(StringToInt64(""), 0);
    EXPECT_DOUBLE_EQ(StringToDoubleW(L" 2.5e3 rest"), 2500.0);
    EXPECT_DOUBLE_EQ(StringToDoubleW(L"-0.125"), -0.125);
    EXPECT_EQ(StringToDoubleW(L"x1"), 0.0);
    EXPECT_EQ(StringToDoubleW(L"1\u00e9"), 1.0);
}

TEST(TextUtilitiesTest, BooleansAndDigits)
{
    for (const wchar_t* wszTrue : {L"True", L"t", L"Yes", L"y"})
    {
        EXPECT_TRUE(StringToBool(wszTrue)) << wszTrue;
    }
    for (const wchar_t* wszFalse : {L"", L"False", L"1", L"on"})
    {
        EXPECT_FALSE(StringToBool(wszFalse));
    }
    EXPECT_STREQ(BoolToStringW(true), L"True");
    EXPECT_STREQ(BoolToStringW(false), L"False");
    EXPECT_TRUE(IsAllDigits("0123", 4));
    EXPECT_TRUE(IsAllDigits("", 0));
    EXPECT_FALSE(IsAllDigits("12a", 3));
    EXPECT_TRUE(IsAllDigitsW(L"98", 2));
    EXPECT_FALSE(IsAllDigitsW(L"9 ", 2));
}

TEST(TextUtilitiesTest, DecimalBytesAndIPv4Addresses)
{
    uint8_t Bytes[4] = {};
    EXPECT_EQ(ParseDecimalBytesW(L"10.0.255.7", 10, L'.', Bytes, 4), 4u);
    EXPECT_EQ(Bytes[2], 255);
    EXPECT_EQ(ParseDecimalBytesW(L"1.256.3", 7, L'.', Bytes, 4), 1u) << "256 ends the reading";
    EXPECT_EQ(ParseDecimalBytesW(L"1.2.3.4.5", 9, L'.', Bytes, 2), 2u) << "a full buffer ends the reading";
    EXPECT_EQ(ParseDecimalBytesW(L"1.2", 2, L'.', Bytes, 4), 1u) << "the count ends the reading";
    EXPECT_EQ(ParseDecimalBytesW(L"1:2;3", 5, L':', Bytes, 4), 2u);
    EXPECT_EQ(ParseDecimalBytesW(L"00000000000000000000001", 23, L'.', Bytes, 4), 1u);

    struct SCase
    {
        const wchar_t* m_wszText;
        uint32_t m_uiAddress;
    };
    const SCase Cases[] = {
        {L"192.168.1.10", 0xC0A8010A}, {L"1.2.3", 0xFFFFFFFF},     {L"0.0.0.0", 0},
        {L"1.2.3.4.5", 0xFFFFFFFF},    {L"1.2.3.400", 0xFFFFFFFF}, {L"255.255.255.255", 0xFFFFFFFF},
        {L"10.1.2.3:80", 0x0A010203},  {L"", 0xFFFFFFFF},
    };
    for (const SCase& Case : Cases)
    {
        EXPECT_EQ(ParseIPv4AddressW(Case.m_wszText, std::wcslen(Case.m_wszText), L'.'), Case.m_uiAddress)
            << Case.m_wszText;
    }
}

TEST(TextUtilitiesTest, NumberTexts)
{
    EXPECT_EQ(IntToString(-12), "-12");
    EXPECT_EQ(Int64ToString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(IntToStringW(2147483647), L"2147483647");
    EXPECT_EQ(Int64ToStringW(1LL << 40), L"1099511627776");
    EXPECT_EQ(Int64ToHexStringW(0xABC), L"0x0000000000000ABC");
    EXPECT_EQ(Int64ToHexStringW(-1), L"0xFFFFFFFFFFFFFFFF");
    EXPECT_EQ(DoubleToStringW(0.1), L"0.1");
    EXPECT_EQ(DoubleToStringW(1e20), L"1e+20");

    struct SCase
    {
        uint64_t m_uiCount;
        const char* m_szText;
    };
    const SCase Cases[] = {
        {0, "0 bytes"},           {1023, "1023 bytes"},
        {1024, "1.0 KB"},         {1536, "1.5 KB"},
        {1048576, "1.00 MB"},     {1073741823, "1024.00 MB"},
        {1073741824, "1.000 GB"}, {UINT64_MAX, "17179869184.000 GB"},
    };
    for (const SCase& Case : Cases)
    {
        std::string sText;
        EXPECT_EQ(FormatByteSize(Case.m_uiCount, sText), std::strlen(Case.m_szText));
        EXPECT_EQ(sText, Case.m_szText);
    }
    EXPECT_FALSE(IsPowerOfTwo(0));
    EXPECT_TRUE(IsPowerOfTwo(1));
    EXPECT_TRUE(IsPowerOfTwo(1ULL << 63));
    EXPECT_FALSE(IsPowerOfTwo(6));
}

TEST(TextUtilitiesTest, Hexadecimal)
{
    const uint8_t Bytes[] = {0x00, 0xAB, 0x7F, 0xFF};
    std::string sHex;
    BytesToHexString(Bytes, 4, 1, sHex);
    EXPECT_EQ(sHex, "00AB7FFF");
    BytesToHexString(Bytes, 4, 0, sHex);
    EXPECT_EQ(sHex, "00ab7fff");
    BytesToHexString(Bytes, 4, 2, sHex);
    EXPECT_EQ(sHex, "00ab7fff") << "only 1 means upper case";

    EXPECT_EQ(HexPairToByte('a', 'F'), 0xAF);
    EXPECT_EQ(HexPairToByte('0', '9'), 0x09);
    EXPECT_EQ(HexPairToByte('g', '0'), -1);
    EXPECT_EQ(HexPairToByte('0', ' '), -1);

    uint8_t Decoded[3] = {};
    EXPECT_EQ(HexToBytes("01zzFe7", 7, Decoded), 3u);
    EXPECT_EQ(Decoded[0], 0x01);
    EXPECT_EQ(Decoded[1], 0xFF) << "a bad pair gives 0xFF";
    EXPECT_EQ(Decoded[2], 0xFE);

    EXPECT_EQ(HexToIntW(L"1aF", 3), 0x1AF);
    EXPECT_EQ(HexToIntW(L"1aF", 2), 0x1A);
    EXPECT_EQ(HexToIntW(L"12", 10), 0x12) << "the terminator ends the reading";
    EXPECT_EQ(HexToIntW(L"1x", 2), -1);
    EXPECT_EQ(HexToIntW(L"7FFFFFFFFFFFFFFF", 16), INT64_MAX);
    EXPECT_EQ(HexToIntW(L"10000000000000000", 17), -1) << "too large for the result";
}

TEST(TextUtilitiesTest, UrlCodingCases)
{
    std::string sText("a%2Fb+c%2", 9);
    EXPECT_EQ(UrlDecode(sText), 7u);
    EXPECT_EQ(sText, "a/b c%2");
    sText = "%zz%4a%";
    UrlDecode(sText);
    EXPECT_EQ(sText, "%zzJ%");
    sText = "%00x";
    EXPECT_EQ(UrlDecode(sText), 2u);
    EXPECT_EQ(sText, std::string("\0x", 2));

    sText = " ~/-._aZ09";
    EXPECT_EQ(UrlEncode(sText), 14u);
    EXPECT_EQ(sText, "%20%7E/-._aZ09");
    sText = "\xc3\xa9&=+";
    UrlEncode(sText);
    EXPECT_EQ(sText, "%C3%A9%26%3D%2B");
}

TEST(TextUtilitiesTest, UrlCodingAgreesWithPython)
{
    const std::vector<std::string> Cases = {"plain", "a b&c=d", "\xc3\xa9t\xc3\xa9 100%", "~tilde/path?q#f",
                                            "+-*"};
    std::string sInput;
    for (const std::string& sCase : Cases)
    {
        std::string sEncoded = sCase;
        UrlEncode(sEncoded);
        sInput += sEncoded + "\n";
    }
    // python decodes what we encoded, and encodes (with quote_plus) what we then decode.
    const std::string sScript = "import sys, urllib.parse as u\n"
                                "for line in sys.stdin.read().splitlines():\n"
                                "    t = u.unquote_to_bytes(line)\n"
                                "    print(t.hex(), u.quote_plus(t))\n";
    std::istringstream Output(
        RunCommand("printf '%s' '" + sInput + "' | /usr/bin/python3 -c \"" + sScript + "\""));
    for (const std::string& sCase : Cases)
    {
        std::string sHex;
        std::string sQuoted;
        ASSERT_TRUE(static_cast<bool>(Output >> sHex >> sQuoted)) << "python3 gave no answer";
        std::string sOursHex;
        BytesToHexString(sCase.data(), sCase.size(), 0, sOursHex);
        EXPECT_EQ(sHex, sOursHex) << sCase;
        UrlDecode(sQuoted);
        EXPECT_EQ(sQuoted, sCase);
    }
}

TEST(TextUtilitiesTest, MimeTypes)
{
    struct SCase
    {
        const char* m_szExtension;
        bool m_bFound;
        const char* m_szType;
        bool m_bImage;
    };
    const SCase Cases[] = {
        {"JPG", true, "image/jpeg", true},
        {"jpeg", true, "image/jpeg", true},
        {"png", true, "image/png", true},
        {"Html", true, "text/html", false},
        {"exe", true, "application/vnd.microsoft.portable-executable", false},
        {"xyz", false, "application/xyz", false},
        {"X-Y+z", false, "application/x-y+z", false},
        {"js\r\nSet-Cookie: a=b", false, "application/octet-stream", false},
        {"", false, "application/octet-stream", false},
        {"jp", false, "application/jp", false},
    };
    for (const SCase& Case : Cases)
    {
        std::string sType = "old";
        EXPECT_EQ(GetMimeTypeFromExtension(Case.m_szExtension, std::strlen(Case.m_szExtension), sType),
                  Case.m_bFound)
            << Case.m_szExtension;
        EXPECT_EQ(sType, Case.m_szType);
        EXPECT_EQ(IsImageExtension(Case.m_szExtension, std::strlen(Case.m_szExtension)), Case.m_bImage);
    }
    EXPECT_TRUE(IsImageFile(L"dir.x/Shot.GIF"));
    EXPECT_FALSE(IsImageFile(L"shot.gif/clip"));
    EXPECT_FALSE(IsImageFile(L"clip.mp4"));
    EXPECT_FALSE(IsImageFile(L"jpg"));
}

TEST(TextUtilitiesTest, WaveHeaderIsReadByPython)
{
    uint8_t Header[WAVE_HEADER_SIZE];
    ASSERT_TRUE(BuildWaveHeader(Header, 2, 2, 8000, 4000));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Header), 4), "RIFF");
    std::string sFile(reinterpret_cast<const char*>(Header), sizeof(Header));
    sFile.append(4000, '\x01');
    char Name[] = "/tmp/tvx_wave_XXXXXX";
    const int iFile = mkstemp(Name);
    ASSERT_GE(iFile, 0);
    ASSERT_EQ(write(iFile, sFile.data(), sFile.size()), static_cast<ssize_t>(sFile.size()));
    close(iFile);
    const std::string sOutput = RunCommand(
        std::string("/usr/bin/python3 -c \"import wave; w = wave.open('") + Name +
        "'); print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), w.getcomptype())\"");
    unlink(Name);
    EXPECT_EQ(sOutput, "2 2 8000 1000 NONE\n");
}

TEST(TextUtilitiesTest, WaveHeaderRefusesSizesItCannotHold)
{
    uint8_t Header[WAVE_HEADER_SIZE] = {};
    EXPECT_FALSE(BuildWaveHeader(Header, 0, 2, 8000, 0));
    EXPECT_FALSE(BuildWaveHeader(Header, 1, 0, 8000, 0));
    EXPECT_FALSE(BuildWaveHeader(Header, 1, 2, 0, 0));
    EXPECT_FALSE(BuildWaveHeader(Header, 1, 2, 8000, 0xFFFFFFFF - 35)) << "RIFF size would wrap";
    EXPECT_FALSE(BuildWaveHeader(Header, 65535, 4, 8000, 0)) << "block alignment beyond 16 bits";
    EXPECT_EQ(Header[0], 0) << "a refused header writes nothing";
    EXPECT_TRUE(BuildWaveHeader(Header, 1, 2, 8000, 0xFFFFFFFF - 36));
}

TEST(TextUtilitiesTest, WordsSimilarity)
{
    struct SCase
    {
        const wchar_t* m_wszA;
        const wchar_t* m_wszB;
        double m_dScore;
    };
    const SCase Cases[] = {
        {L"Front Camera", L"front camera", 2.0},
        {L"Cam1", L"Camera", 0.5},
        {L"one two three", L"one two three", 3.0},
        {L"abc", L"xyz", 0.0},
        {L"", L"abc", 0.0},
        {L"--", L"--", 0.0},
        // "cam" pairs with "camera" (0.5) or with "cam" (1); the best is taken first.
        {L"cam", L"camera cam", 0.5},
    };
    for (const SCase& Case : Cases)
    {
        EXPECT_DOUBLE_EQ(ComputeWordsSimilarity(Case.m_wszA, Case.m_wszB), Case.m_dScore)
            << Case.m_wszA << " / " << Case.m_wszB;
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
