/*
 * Checks the text that RenderStateScopes makes of hand-built frame chains. Most tests link
 * SStateScope and SStateVariable records on the stack, render them through Render or RenderOne and
 * compare the result with an exact string, one CR LF line per tagged frame with the innermost
 * first. CGuardedPages supplies addresses that cannot be read, to show where a bad pointer costs
 * one value, one variable or the rest of the chain. The last larger test renders one chain into
 * each buffer size up to its full length and looks for writes past the end and for values cut in
 * half.
 */
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "GuardedPages.h"
#include "foundation/StateScope.h"
#include "platform/statereport/SafeMemory.h"
#include "platform/statereport/ScopeRenderer.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// The buffer has one byte more than the renderer is told of, so a size of 0 still passes a real
// address. The text is cut by the returned length, not by a terminating zero.
std::string Render(const SStateScope* pScope, int iSize = 4096)
{
    std::vector<char> Buffer(static_cast<size_t>(iSize) + 1);
    const int iLength = RenderStateScopes(pScope, Buffer.data(), iSize);
    return std::string(Buffer.data(), static_cast<size_t>(iLength));
}

// One frame "T::x" with one variable "v" of the given code at the given address.
std::string RenderOne(uint32_t uiTypeCode, const void* pAddress, int iSize = 4096)
{
    // The chain holds pointers to these two locals, so it has to be rendered before they go out of
    // scope, as the return statement does.
    SStateScope Scope;
    InitStateScope(&Scope, "T::x", nullptr);
    SStateVariable Variable;
    AddStateVariable(&Variable, "v", pAddress, uiTypeCode);
    AppendStateVariable(&Scope, &Variable);
    return Render(&Scope, iSize);
}

// Gives the form expected of pointers, 16 upper-case digits with leading zeros: address 0x7f01
// becomes 0x0000000000007F01.
std::string Hex16(const void* p)
{
    char Text[32];
    snprintf(Text, sizeof(Text), "0x%016llX",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return Text;
}

// One row of the table below. The value is held as 64 bits whatever its type, and the test narrows
// it before storing it.
struct SValueCase
{
    const char* m_szWhat;
    uint32_t m_uiTypeCode;
    int64_t m_iValue; // stored at the variable's address in the type's own width
    const char* m_szExpected;
};

TEST(ScopeRenderer, NumbersAreWrittenByTheirTypeCode)
{
    const SValueCase Cases[] = {
        {"enumeration", esvtEnumeration, 0x12AB, "0x000012AB"},
        {"int32 zero", esvtInt32, 0, "0"},
        {"int32 below a thousand", esvtInt32, 999, "999"},
        {"int32 groups", esvtInt32, 1234567, "1,234,567"},
        {"int32 negative group", esvtInt32, -1000, "-1,000"},
        {"int32 minimum", esvtInt32, INT32_MIN, "-2,147,483,648"},
        {"thread id", esvtInt32, 5132, "5,132"},
        {"uint32", esvtUInt32, 0xFFFFFFFF, "0xFFFFFFFF"},
        {"bit set", esvtBitSet32, 0x80000005, "0b10000000000000000000000000000101"},
        {"boolean true", esvtBoolean, 1, "True"},
        {"boolean other non-zero", esvtBoolean, 0x40, "True"},
        {"boolean false", esvtBoolean, 0, "False"},
        {"int64 zero", esvtInt64, 0, "0"},
        {"int64 minimum", esvtInt64, INT64_MIN, "-9,223,372,036,854,775,808"},
        {"int64 maximum", esvtInt64, INT64_MAX, "9,223,372,036,854,775,807"},
        {"byte", esvtByte, 0x07, "0x07"},
        {"int16 minimum", esvtInt16, -32768, "-32,768"},
        {"int16 zero", esvtInt16, 0, "0"},
        {"uint16", esvtUInt16, 0xBEEF, "0xBEEF"},
        {"unknown code", 99, 0xCAFE, "0x0000CAFE"},
    };
    for (const SValueCase& Case : Cases)
    {
        // Aligned for the widest type and zeroed, so the bytes after a narrower value are known.
        alignas(8) unsigned char Value[8] = {};
        // Narrowing keeps the low bits: 0xFFFFFFFF becomes -1 here, whose four bytes are the same
        // as those of the unsigned value, so one copy serves signed and unsigned codes.
        const int32_t i32 = static_cast<int32_t>(Case.m_iValue);
        const int16_t i16 = static_cast<int16_t>(Case.m_iValue);
        const uint8_t ui8 = static_cast<uint8_t>(Case.m_iValue);
        switch (Case.m_uiTypeCode)
        {
            case esvtInt64:
                memcpy(Value, &Case.m_iValue, 8);
                break;
            case esvtInt16:
            case esvtUInt16:
                memcpy(Value, &i16, 2);
                break;
            case esvtBoolean:
            case esvtByte:
                memcpy(Value, &ui8, 1);
                break;
            // Takes the 32-bit codes and the unknown code 99, which is expected to show as a
            // 32-bit hexadecimal number: 0xCAFE gives 0x0000CAFE.
            default:
                memcpy(Value, &i32, 4);
        }
        EXPECT_EQ(RenderOne(Case.m_uiTypeCode, Value), std::string("T::x v=") + Case.m_szExpected + "\r\n")
            << Case.m_szWhat;
    }
}

// Shared by two tests that differ in how memory is read. The variable's own address is readable
// throughout; what changes is the pointer stored there, which is null, good, misaligned or
// unreadable. An unreadable plain pointer still shows its address after (BAD), while an unreadable
// text shows INVALID.
void CheckPointersAndTexts()
{
    CGuardedPages Pages;
    ASSERT_TRUE(Pages.IsValid());
    const void* pNull = nullptr;
    const void* pGood = &Pages;
    const void* pBad = Pages.Unreadable();
    EXPECT_EQ(RenderOne(esvtPointer, &pNull), "T::x v=NULL\r\n");
    EXPECT_EQ(RenderOne(esvtPointer, &pGood), "T::x v=" + Hex16(pGood) + "\r\n");
    EXPECT_EQ(RenderOne(esvtPointer, &pBad), "T::x v=(BAD)" + Hex16(pBad) + "\r\n");

    const char* szNull = nullptr;
    const char* szText = "Copy Stream";
    const char* szBad = Pages.Unreadable();
    EXPECT_EQ(RenderOne(esvtText, &szNull), "T::x v=NULL\r\n");
    EXPECT_EQ(RenderOne(esvtText, &szText), "T::x v=\"Copy Stream\"\r\n");
    EXPECT_EQ(RenderOne(esvtText, &szBad), "T::x v=INVALID\r\n");

    const wchar_t* wszNull = nullptr;
    // A wchar_t has 32 bits on Linux, so U+1D11E is a single unit here and is expected as the four
    // UTF-8 bytes F0 9D 84 9E, next to three bytes for U+20AC and two for each accented letter.
    const wchar_t* wszText = L"Gr\u00FC\u00DFe \u20AC\U0001D11E";
    // One byte past an aligned address: the memory can be read, but the pointer cannot belong to a
    // wchar_t. The expected text is NULL, not INVALID.
    const wchar_t* wszOdd = reinterpret_cast<const wchar_t*>(reinterpret_cast<uintptr_t>(wszText) + 1);
    const wchar_t* wszBad = reinterpret_cast<const wchar_t*>(Pages.Unreadable());
    EXPECT_EQ(RenderOne(esvtWideText, &wszNull), "T::x v=NULL\r\n");
    // The literal is split before the letter e, which would otherwise be read as a further digit
    // of the escape \x9F.
    EXPECT_EQ(RenderOne(esvtWideText, &wszText), "T::x v=\"Gr\xC3\xBC\xC3\x9F"
                                                 "e \xE2\x82\xAC\xF0\x9D\x84\x9E\"\r\n");
    EXPECT_EQ(RenderOne(esvtWideText, &wszOdd), "T::x v=NULL\r\n");
    EXPECT_EQ(RenderOne(esvtWideText, &wszBad), "T::x v=INVALID\r\n");
    // Units that are no code point become U+FFFD.
    const wchar_t Broken[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0};
    // 0xD800 is a surrogate and 0x110000 is one past the last code point, U+10FFFF. Each is
    // replaced on its own by EF BF BD, and the text goes on to its zero.
    const wchar_t* wszBroken = Broken;
    EXPECT_EQ(RenderOne(esvtWideText, &wszBroken), "T::x v=\"a\xEF\xBF\xBD\xEF\xBF\xBD\"\r\n");
}

TEST(ScopeRenderer, PointersAndTexts)
{
    CheckPointersAndTexts();
}

// The same where the kernel copy is refused and the reads go through a pipe.
TEST(ScopeRenderer, PointersAndTextsThroughPipeReads)
{
    // The setting outlives the test, so it has to be put back. A failed ASSERT in the helper
    // returns from the helper alone, and the reset below is still reached.
    UsePipeReadsForTesting(true);
    CheckPointersAndTexts();
    UsePipeReadsForTesting(false);
}

TEST(ScopeRenderer, TextsRunningIntoUnreadableMemory)
{
    CGuardedPages Pages;
    ASSERT_TRUE(Pages.IsValid());
    memcpy(Pages.ReadableEnd(3), "abc", 3); // no terminating zero before the protected page
    const char* szCut = Pages.ReadableEnd(3);
    // A narrow text keeps the bytes that were read before the fault; the wide text further down is
    // given up as a whole.
    EXPECT_EQ(RenderOne(esvtText, &szCut), "T::x v=\"abc\"\r\n");

    wchar_t* pWide = reinterpret_cast<wchar_t*>(Pages.ReadableEnd(2 * sizeof(wchar_t)));
    pWide[0] = L'x';
    pWide[1] = L'y';
    const wchar_t* wszCut = pWide;
    EXPECT_EQ(RenderOne(esvtWideText, &wszCut), "T::x v=INVALID\r\n");
}

TEST(ScopeRenderer, VariablesThatCannotBeReadAreSkipped)
{
    CGuardedPages Pages;
    ASSERT_TRUE(Pages.IsValid());
    int32_t iFirst = 1;
    int32_t iLast = 3;
    SStateScope Scope;
    InitStateScope(&Scope, "T::x", nullptr);
    SStateVariable Variables[4];
    AddStateVariable(&Variables[0], "iFirst", &iFirst, esvtInt32);
    AddStateVariable(&Variables[1], "iGone", Pages.Unreadable(), esvtInt32);
    // Here the name is unreadable and the value is fine. Both kinds of damage drop the one
    // variable, and the walk goes on to iLast because the records themselves can be read.
    AddStateVariable(&Variables[2], Pages.Unreadable(), &iFirst, esvtInt32);
    AddStateVariable(&Variables[3], "iLast", &iLast, esvtInt32);
    for (SStateVariable& Variable : Variables)
    {
        AppendStateVariable(&Scope, &Variable);
    }
    EXPECT_EQ(Render(&Scope), "T::x iFirst=1 iLast=3\r\n");

    // A variable record that is itself unreadable ends the list.
    Variables[0].m_pNext = reinterpret_cast<SStateVariable*>(Pages.Unreadable());
    EXPECT_EQ(Render(&Scope), "T::x iFirst=1\r\n");
}

TEST(ScopeRenderer, ChainsRunInnermostFirstAndStopAtBrokenFrames)
{
    CGuardedPages Pages;
    ASSERT_TRUE(Pages.IsValid());
    SStateScope Outer, Untagged, Inner;
    InitStateScope(&Outer, "Win32 Thread Main", nullptr);
    // A frame without a tag writes no line, but its parent is still followed.
    InitStateScope(&Untagged, nullptr, &Outer);
    InitStateScope(&Inner, "ME::Lock", &Untagged);
    EXPECT_EQ(Render(&Inner), "ME::Lock\r\nWin32 Thread Main\r\n");
    EXPECT_EQ(Render(nullptr), "");

    // A parent that is unreadable or misaligned ends the chain; so does an unreadable tag.
    Inner.m_pParent = reinterpret_cast<SStateScope*>(Pages.Unreadable());
    EXPECT_EQ(Render(&Inner), "ME::Lock\r\n");
    // This address is readable, so it is the alignment that ends the chain.
    Inner.m_pParent = reinterpret_cast<SStateScope*>(reinterpret_cast<uintptr_t>(&Outer) + 1);
    EXPECT_EQ(Render(&Inner), "ME::Lock\r\n");
    Inner.m_pParent = &Outer;
    Outer.m_szTag = Pages.Unreadable();
    EXPECT_EQ(Render(&Inner), "ME::Lock\r\n");

    // A chain that loops through untagged frames ends; a tagged loop ends with the buffer.
    Untagged.m_pParent = &Untagged;
    // Returning at all is part of the check: untagged frames write nothing, so a full buffer
    // cannot stop this loop and the renderer needs another bound.
    EXPECT_EQ(Render(&Untagged), "");
    Inner.m_pParent = &Inner;
    // A line takes 10 bytes, so at most ten of them fit before the room runs out.
    const std::string Looped = Render(&Inner, 100);
    EXPECT_LE(Looped.size(), 100u);
    EXPECT_EQ(Looped.substr(0, 20), "ME::Lock\r\nME::Lock\r\n");
}

TEST(ScopeRenderer, RoomRulesForTextsBitSetsAndWideTexts)
{
    const std::string Long(100, 'a');
    const char* szLong = Long.c_str();
    // Copied while at least 15 bytes are left: 14 remain for the quote, CR LF and 11 unused.
    const std::string Cut = RenderOne(esvtText, &szLong, 60);
    ASSERT_EQ(Cut.size(), 60u - 11u);
    // Traced for 60 bytes: the 8 bytes up to the opening quote leave 52, and copying from 52 down
    // to 14 takes 38 letters. The quote and CR LF use 3 of the 14, which makes 49 bytes.
    EXPECT_EQ(Cut, "T::x v=\"" + std::string(60 - 11 - 8 - 3, 'a') + "\"\r\n");

    // A bit set needs more than 40 bytes of room after "T::x v=".
    const uint32_t uiBits = 1;
    // The name and the line end are still written when the value is left out.
    EXPECT_EQ(RenderOne(esvtBitSet32, &uiBits, 7 + 40), "T::x v=\r\n");
    EXPECT_EQ(RenderOne(esvtBitSet32, &uiBits, 7 + 41), "T::x v=0b" + std::string(31, '0') + "1\r\n");

    // A wide text is written whole or not at all.
    const wchar_t* wszText = L"0123456789";
    // The quoted text takes 12 bytes, yet 25 bytes of room are too few and 26 are enough: the room
    // asked for is larger than the room used.
    EXPECT_EQ(RenderOne(esvtWideText, &wszText, 7 + 25), "T::x v=\r\n");
    EXPECT_EQ(RenderOne(esvtWideText, &wszText, 7 + 26), "T::x v=\"0123456789\"\r\n");
}

// Splits at CR LF and records a failure in the running test if anything follows the last one.
// Empty text gives no lines and passes.
std::vector<std::string> SplitLines(const std::string& Text)
{
    std::vector<std::string> Lines;
    size_t iAt = 0;
    for (size_t iEnd; (iEnd = Text.find("\r\n", iAt)) != std::string::npos; iAt = iEnd + 2)
    {
        Lines.push_back(Text.substr(iAt, iEnd - iAt));
    }
    EXPECT_EQ(iAt, Text.size()) << "text after the last line end";
    return Lines;
}

// A long chain rendered into every buffer size up to its full length: nothing is written past the
// size; every line ends with CR LF and is its frame's full line up to a whole value.
TEST(ScopeRenderer, SmallBuffersEndAfterTheLastWholeLineOrValue)
{
    constexpr int FRAMES = 12;
    SStateScope Frames[FRAMES];
    SStateVariable Variables[FRAMES][2];
    int64_t iBig = -1234567890123LL;
    uint32_t dwFlags = 0x00C0FFEE;
    static const char* const s_Tags[] = {"SCH::Poll", "ME::Lock", "SSB::Wt", "CST::thMain"};
    for (int i = 0; i < FRAMES; ++i)
    {
        // Frame 0 is the outermost, so rendering starts at the last frame and the lines come out
        // in the reverse of this order.
        InitStateScope(&Frames[i], s_Tags[i % 4], i == 0 ? nullptr : &Frames[i - 1]);
        AddStateVariable(&Variables[i][0], "iBig", &iBig, esvtInt64);
        AddStateVariable(&Variables[i][1], "dwFlags", &dwFlags, esvtUInt32);
        AppendStateVariable(&Frames[i], &Variables[i][0]);
        AppendStateVariable(&Frames[i], &Variables[i][1]);
    }
    const std::string Full = Render(&Frames[FRAMES - 1], 1 << 16);
    const std::vector<std::string> FullLines = SplitLines(Full);
    ASSERT_EQ(FullLines.size(), static_cast<size_t>(FRAMES));

    for (int iSize = 0; iSize <= static_cast<int>(Full.size()); ++iSize)
    {
        // The 16 extra bytes keep their fill unless the renderer writes past the size it was
        // given. At size 0 the whole buffer is such a guard.
        std::vector<char> Buffer(static_cast<size_t>(iSize) + 16, '#');
        const int iLength = RenderStateScopes(&Frames[FRAMES - 1], Buffer.data(), iSize);
        ASSERT_LE(iLength, iSize);
        for (size_t i = static_cast<size_t>(iSize); i < Buffer.size(); ++i)
        {
            ASSERT_EQ(Buffer[i], '#') << "written past " << iSize;
        }
        const std::vector<std::string> Lines =
            SplitLines(std::string(Buffer.data(), static_cast<size_t>(iLength)));
        ASSERT_LE(Lines.size(), FullLines.size());
        for (size_t i = 0; i < Lines.size(); ++i)
        {
            const std::string& Line = Lines[i];
            ASSERT_EQ(FullLines[i].compare(0, Line.size(), Line), 0) << iSize << ": " << Line;
            // A shortened line may stop only where the full line has a space. "SCH::Poll" passes,
            // but "SCH::Poll iBig=-1" fails because a comma comes next in -1,234,567,890,123.
            ASSERT_TRUE(Line.size() == FullLines[i].size() || FullLines[i][Line.size()] == ' ')
                << iSize << ": " << Line;
        }
    }
    // A 200-byte buffer in particular.
    char Small[200];
    // The first three full lines take 56, 52 and 53 bytes, 161 together, and the fourth would
    // bring them to 215, so a length between 151 and 200 shows that the room is put to use.
    const int iSmall = RenderStateScopes(&Frames[FRAMES - 1], Small, sizeof(Small));
    EXPECT_GT(iSmall, 150);
    EXPECT_LE(iSmall, 200);
    EXPECT_EQ(std::string(Small, 2), FullLines[0].substr(0, 2));
}

TEST(ScopeRenderer, NibbleToHexChar)
{
    EXPECT_EQ(NibbleToHexChar(0), '0');
    EXPECT_EQ(NibbleToHexChar(9), '9');
    // Only the low four bits count: 0x1F gives the digit for 15.
    EXPECT_EQ(NibbleToHexChar(10), 'A');
    EXPECT_EQ(NibbleToHexChar(0x1F), 'F');
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
