/*
 * Checks the conversion between wide text and UTF-8 in both directions, including how faulty input
 * is replaced and reported. Two tests send their cases through a shell command to Python and
 * compare its answers line by line, so cases and answers must stay in the same order. The others
 * use tables of fixed results. The cases treat a wide character as a whole code point, so wchar_t
 * must hold values above 0xFFFF. The checked decoder is judged by its text and by the offset of
 * the first fault, where -1 means none.
 */
#include "foundation/Utf8.h"

#include "FileTestSupport.h"
#include "HexText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Runs a shell command and gives what it wrote to its standard output.
using test::RunCommand;
using test::ToHex;

// Takes two digits at a time, so "c3a9" gives the bytes 0xC3 and 0xA9. An odd last digit is
// ignored, and std::stoi throws if a pair does not start with a hex digit.
std::string FromHex(const std::string& sHex)
{
    std::string sBytes;
    for (size_t i = 0; i + 1 < sHex.size(); i += 2)
    {
        sBytes.push_back(static_cast<char>(std::stoi(sHex.substr(i, 2), nullptr, 16)));
    }
    return sBytes;
}

// Gives decimal numbers parted by blanks, "97 233" for a and é, which Python's int() reads
// directly. The cast makes a negative wchar_t show as a large positive number.
std::string CodePointsText(const std::wstring& wsText)
{
    std::string sText;
    for (wchar_t c : wsText)
    {
        sText += (sText.empty() ? "" : " ") + std::to_string(static_cast<uint32_t>(c));
    }
    return sText;
}

TEST(Utf8Test, EncodingAgreesWithPython)
{
    // The cases sit on both sides of the points where the encoded length grows: 0x7F and 0x80,
    // 0x7FF and 0x800, 0xFFFF and 0x10000.
    const std::vector<std::wstring> Cases = {
        L"",
        L"plain ASCII",
        std::wstring(1, L'\x7F') + L"\x80",
        L"\u00e9\u07FF\u0800",
        L"\u20ac\uFFFD\uFFFF",
        L"\U00010000\U0001F600\U0010FFFF",
        L"mixed \u00fc\u4e2d\U0001F4A9 end",
    };
    // Each line is a marker and the code points, so that an empty case is still a line.
    std::string sScript = "import sys\nfor line in sys.stdin.read().splitlines():\n"
                          "    cps = [int(x) for x in line.split()[1:]]\n"
                          "    print(''.join(chr(c) for c in cps).encode('utf-8').hex())\n";
    std::string sInput;
    for (const std::wstring& wsCase : Cases)
    {
        sInput += "x " + CodePointsText(wsCase) + "\n";
    }
    // The input stands in single quotes and the script in double quotes, so the input must hold no
    // single quote and the script no double quote, dollar sign, backquote or backslash that the
    // shell would act on.
    const std::string sCommand = "printf '%s' '" + sInput + "' | /usr/bin/python3 -c \"" + sScript + "\"";
    std::istringstream Output(RunCommand(sCommand));
    for (const std::wstring& wsCase : Cases)
    {
        std::string sExpected;
        ASSERT_TRUE(static_cast<bool>(std::getline(Output, sExpected))) << "python3 gave no answer";
        const std::string sOurs = WideToUtf8(wsCase);
        EXPECT_EQ(ToHex(sOurs), sExpected) << CodePointsText(wsCase);
        // The computed length has to equal the bytes really produced, with no terminator counted.
        EXPECT_EQ(GetUtf8LengthW(wsCase.data(), wsCase.size()), sOurs.size());
        EXPECT_EQ(Utf8ToWide(sOurs), wsCase) << "no round trip for " << CodePointsText(wsCase);
    }
}

TEST(Utf8Test, FourByteSequencesStayOneCharacter)
{
    const std::string sEmoji = "\xf0\x9f\x98\x80";
    std::wstring wsText;
    EXPECT_EQ(Utf8ToWide(sEmoji.data(), sEmoji.size(), wsText), 1u);
    // The payload bits of the four bytes add up as 0x1F << 12 plus 0x18 << 6, which is 0x1F600.
    EXPECT_EQ(static_cast<uint32_t>(wsText[0]), 0x1F600u);
    EXPECT_EQ(WideToUtf8(wsText), sEmoji) << "must not become two 3-byte halves";
}

TEST(Utf8Test, SurrogatesInWideTextAreJoinedOrReplaced)
{
    struct SCase
    {
        std::wstring m_wsText;
        std::string m_sUtf8;
    };
    // D83D and DE00 join as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A half without its partner,
    // or a value above 0x10FFFF, becomes U+FFFD (EF BF BD), and the character after a lone half is
    // kept. The literal before "a" is split because the hex escape would otherwise take the a as
    // another digit.
    const SCase Cases[] = {
        {{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}, "\xf0\x9f\x98\x80"},
        {{static_cast<wchar_t>(0xD83D), L'a'},
         "\xef\xbf\xbd"
         "a"},
        {{static_cast<wchar_t>(0xDE00)}, "\xef\xbf\xbd"},
        {{static_cast<wchar_t>(0x110000)}, "\xef\xbf\xbd"},
        {{static_cast<wchar_t>(-1)}, "\xef\xbf\xbd"},
    };
    for (const SCase& Case : Cases)
    {
        EXPECT_EQ(WideToUtf8(Case.m_wsText), Case.m_sUtf8) << CodePointsText(Case.m_wsText);
        // The length must count the three bytes of a replacement too, or a buffer sized by it
        // would not fit the text.
        EXPECT_EQ(GetUtf8LengthW(Case.m_wsText.data(), Case.m_wsText.size()), Case.m_sUtf8.size());
    }
}

// For each input python tells whether it is UTF-8, and where and why it stops being so; our
// decoder must agree on the text before that point and on whether there is a fault.
TEST(Utf8Test, DecodingAgreesWithPythonOnValidAndInvalidInput)
{
    const std::vector<std::string> Cases = {
        "",
        "abc",
        "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
        "ab\xc3",           // cut off in a 2-byte sequence
        "ab\xe2\x82",       // cut off in a 3-byte sequence
        "\xf0\x9f\x98",     // cut off in a 4-byte sequence
        "a\xc3(b",          // bad continuation
        "a\xe2\x28\xa1",    // bad second byte of three
        "a\xe2\x82\x28",    // bad third byte of three
        "\xf0\x9f\x28\x80", // bad third byte of four
        "x\x80y",           // continuation byte without a lead
        "\xc0\xaf",         // overlong slash
        "\xe0\x80\xaf",     // overlong slash, 3 bytes
        "\xed\xa0\x80",     // encoded surrogate
        "\xf4\x90\x80\x80", // above U+10FFFF
        "\xff",             // never valid
        "ok\xfe\xc3\xa9",   // a bad byte followed by good text
    };
    // Python answers "ok" with the text, or "end" or "bad" with the offset where the faulty
    // sequence starts and the text before it. A '-' stands for empty text, so that reading by
    // words still finds one.
    const std::string sScript = "import sys\n"
                                "for h in sys.stdin.read().split():\n"
                                "    b = bytes.fromhex(h[1:])\n"
                                "    try:\n"
                                "        print('ok', b.decode('utf-8').encode('utf-8').hex() or '-')\n"
                                "    except UnicodeDecodeError as e:\n"
                                "        end = 'end' if e.reason == 'unexpected end of data' else 'bad'\n"
                                "        print(end, e.start, b[:e.start].hex() or '-')\n";
    std::string sInput;
    for (const std::string& sCase : Cases)
    {
        // A marker in front keeps empty cases as words.
        sInput += "x" + ToHex(sCase) + " ";
    }
    std::istringstream Output(RunCommand("echo '" + sInput + "' | /usr/bin/python3 -c \"" + sScript + "\""));
    for (const std::string& sCase : Cases)
    {
        std::string sLine;
        ASSERT_TRUE(static_cast<bool>(std::getline(Output, sLine))) << "python3 gave no answer";
        std::istringstream Line(sLine);
        std::string sVerdict;
        Line >> sVerdict;
        std::wstring wsOurs;
        // The start value -2 is neither an offset nor the -1 for no fault, so a decoder that fails
        // to set it is noticed.
        ptrdiff_t iBad = -2;
        Utf8ToWideChecked(sCase.data(), sCase.size(), wsOurs, &iBad);
        if (sVerdict == "ok")
        {
            std::string sHex;
            Line >> sHex;
            EXPECT_EQ(iBad, -1) << ToHex(sCase);
            EXPECT_EQ(ToHex(WideToUtf8(wsOurs)), sHex == "-" ? "" : sHex) << ToHex(sCase);
            continue;
        }
        size_t iStart = 0;
        std::string sPrefixHex;
        Line >> iStart >> sPrefixHex;
        const std::string sPrefix = FromHex(sPrefixHex == "-" ? "" : sPrefixHex);
        // What comes before the fault decodes alike.
        EXPECT_EQ(WideToUtf8(wsOurs).substr(0, sPrefix.size()), sPrefix) << ToHex(sCase);
        if (sVerdict == "end")
        {
            EXPECT_EQ(iBad, -1) << "a cut-off end is quiet: " << ToHex(sCase);
            // An incomplete sequence at the end is dropped without a replacement character, so the
            // result is exactly the text before it.
            EXPECT_EQ(WideToUtf8(wsOurs), sPrefix) << ToHex(sCase);
        }
        else
        {
            // Python names the lead byte, while the decoder may name the byte that broke the
            // sequence. For "a\xe2\x82\x28" Python says 1 and the decoder 3, so an offset within
            // the four bytes from the lead is accepted.
            EXPECT_GE(iBad, static_cast<ptrdiff_t>(iStart)) << ToHex(sCase);
            EXPECT_LT(iBad, static_cast<ptrdiff_t>(iStart + 4)) << ToHex(sCase);
        }
    }
}

TEST(Utf8Test, BadSequencesAreReplacedAndDecodingGoesOn)
{
    struct SCase
    {
        std::string m_sInput;
        std::wstring m_wsResult;
        ptrdiff_t m_iBad;
    };
    // The byte that breaks a sequence is looked at again: '(' is kept, and C3 after a broken E2
    // starts an é. A complete but forbidden sequence, such as ED A0 80, gives one U+FFFD and the
    // offset of its lead, while C0 AF gives two. With several faults the first offset is reported:
    // in "caf\xe9 au lait" it is 4, the blank after the lead.
    const SCase Cases[] = {
        {"a\xc3(b", L"a\uFFFD(b", 2},
        {"a\xe2\x82\x28zz", L"a\uFFFD(zz", 3},
        {"caf\xe9 au lait \xe9t\xe9!", L"caf\uFFFD au lait \uFFFDt\uFFFD!", 4},
        {"\xf0\x9f\x98(\xc3\xa9", L"\uFFFD(\u00E9", 3},
        {"\xe2\xc3\xa9", L"\uFFFD\u00E9", 1},
        {"x\x80y", L"x\uFFFDy", 1},
        {"\xc0\xaf!", L"\uFFFD\uFFFD!", 0},
        {"\xed\xa0\x80z", L"\uFFFDz", 0},
        {"\xf4\x90\x80\x80z", L"\uFFFDz", 0},
        {"ab\xe2\x82", L"ab", -1},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3), -1},
    };
    for (const SCase& Case : Cases)
    {
        std::wstring wsResult;
        ptrdiff_t iBad = -2;
        EXPECT_EQ(Utf8ToWideChecked(Case.m_sInput.data(), Case.m_sInput.size(), wsResult, &iBad),
                  Case.m_wsResult.size())
            << ToHex(Case.m_sInput);
        EXPECT_EQ(wsResult, Case.m_wsResult) << ToHex(Case.m_sInput);
        EXPECT_EQ(iBad, Case.m_iBad) << ToHex(Case.m_sInput);
    }
}

TEST(Utf8Test, BufferEncodingWritesWholeSequencesAndTerminates)
{
    // The characters take 1, 2 and 4 bytes, so with the terminator the whole text needs 8.
    const std::wstring wsText = L"a\u00e9\U0001F600";
    struct SCase
    {
        size_t m_iSize;
        std::string m_sExpected;
    };
    // A character that does not fit together with the terminator is left out whole. Size 3 has
    // room for "a" and one more byte, but é needs two, so the result stays "a"; size 7 lacks one
    // byte for the last character.
    const SCase Cases[] = {
        {1, ""}, {2, "a"}, {3, "a"}, {4, "a\xc3\xa9"}, {7, "a\xc3\xa9"}, {8, "a\xc3\xa9\xf0\x9f\x98\x80"},
    };
    for (const SCase& Case : Cases)
    {
        char Buffer[16];
        // The filler shows a write past the given size: the byte at index m_iSize must still be X.
        // The array is larger than the biggest size tested, so that index exists.
        std::fill(std::begin(Buffer), std::end(Buffer), 'X');
        EXPECT_EQ(WideToUtf8Buffer(wsText.data(), wsText.size(), Buffer, Case.m_iSize),
                  Case.m_sExpected.size())
            << Case.m_iSize;
        EXPECT_EQ(std::string(Buffer), Case.m_sExpected) << Case.m_iSize;
        EXPECT_EQ(Buffer[Case.m_iSize], 'X') << "wrote past the buffer of " << Case.m_iSize;
    }
    char Untouched = 'X';
    // With size zero not even the terminator may be written.
    EXPECT_EQ(WideToUtf8Buffer(wsText.data(), wsText.size(), &Untouched, 0), 0u);
    EXPECT_EQ(Untouched, 'X');
}

// Old peers send a character outside the BMP as two three-byte surrogate halves: they make one
// character; a half without its partner stays a fault.
TEST(Utf8Test, JoinsOldPeersSurrogateHalvesIntoOneCharacter)
{
    struct SCase
    {
        std::string m_sUtf8;
        std::wstring m_wsExpected;
        ptrdiff_t m_iBad;
    };
    // ED A0 BD is the half D83D and ED B8 80 the half DE00. They join only in this order;
    // reversed, they give two replacement characters and a fault at offset 0. A joined pair counts
    // as no fault, so its offset is -1.
    const std::vector<SCase> Cases = {
        {"\xed\xa0\xbd\xed\xb8\x80", {static_cast<wchar_t>(0x1F600)}, -1},
        {"a\xed\xa0\xbd\xed\xb8\x80z", {L'a', static_cast<wchar_t>(0x1F600), L'z'}, -1},
        {"\xed\xa0\xbd"
         "b",
         {static_cast<wchar_t>(0xFFFD), L'b'},
         0},
        {"\xed\xb8\x80\xed\xa0\xbd", {static_cast<wchar_t>(0xFFFD), static_cast<wchar_t>(0xFFFD)}, 0},
    };
    for (const SCase& Case : Cases)
    {
        std::wstring wsResult;
        ptrdiff_t iBad = -2;
        Utf8ToWideChecked(Case.m_sUtf8.data(), Case.m_sUtf8.size(), wsResult, &iBad);
        EXPECT_EQ(wsResult, Case.m_wsExpected) << ToHex(Case.m_sUtf8);
        EXPECT_EQ(iBad, Case.m_iBad) << ToHex(Case.m_sUtf8);
    }
    // Encoding again gives the regular four-byte form, so the six-byte form is not passed on.
    EXPECT_EQ(WideToUtf8(Utf8ToWide(std::string("\xed\xa0\xbd\xed\xb8\x80"))), "\xf0\x9f\x98\x80");
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
