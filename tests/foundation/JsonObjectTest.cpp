// JSON values: the fixed written form, the lenient reader and its warnings, nesting limits, and checks
// against jq.
#include <pthread.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileTestSupport.h"
#include "foundation/JsonObject.h"
#include "foundation/JsonObjectPtr.h"
#include "foundation/Utf8.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CCapturingLogger;
using test::CTemporaryDirectory;
using test::RunCommand;
using test::WriteWholeFile;

// Runs JSON text and hand-built values through CJSONObjectPtr and compares what comes out with an
// exact written form. Parse, Text and MakeInteger are the short ways in and out: text to value,
// value to wide text, and number to value. Tables of cases drive the reader, with a capturing
// logger where the warning matters, and other tests build values directly to check ordering,
// sharing, kind changes and depth. The last test passes the written text through jq and reads it
// back.
CJSONObjectPtr Parse(const wchar_t* wszText, bool* pParsed = nullptr)
{
    CJSONObjectPtr Value;
    const bool bParsed = Value.FromText(wszText);
    if (pParsed != nullptr)
        *pParsed = bParsed;
    // The value is handed back after a failed parse too, because a text cut short still leaves the
    // members read so far.
    return Value;
}

// Ignores ToText's result, so a value that cannot be written shows as a text that does not match.
std::wstring Text(const CJSONObjectPtr& Value)
{
    std::wstring wsText;
    Value.ToText(wsText);
    return wsText;
}

// Makes a new value on each call, so two members share a value only where a test stores the same
// handle twice.
CJSONObjectPtr MakeInteger(int32_t iValue)
{
    CJSONObjectPtr Value = CJSONObjectPtr::Create();
    Value->SetInteger(iValue);
    return Value;
}

TEST(JsonObjectTest, WritesMembersInOrdinalOrder)
{
    CJSONObjectPtr Value;
    // An empty handle needs no Create first: storing a member makes it a struct.
    Value.SetMember(L"b", MakeInteger(1));
    Value.SetMemberText(L"a", L"x");
    CJSONObjectPtr True = CJSONObjectPtr::Create();
    True->SetBoolean(true);
    Value.SetMember(L"C", True);
    // Names are ordered by character code, not alphabetically: C is 0x43 and comes before a at
    // 0x61, whatever the order of storing.
    EXPECT_EQ(Text(Value), L"{ \"C\":true, \"a\":\"x\", \"b\":1 }");
    EXPECT_EQ(Value.GetKind(), ejkStruct);

    CJSONObjectPtr Empty;
    EXPECT_EQ(Text(Empty), L"null");
    EXPECT_EQ(Empty.GetKind(), ejkNull);
    CJSONObjectPtr EmptyStruct = CJSONObjectPtr::Create();
    EmptyStruct->MakeStruct();
    // The space after the opening brace and the one before the closing brace are both written even
    // with nothing between them.
    EXPECT_EQ(Text(EmptyStruct), L"{  }");
}

// The reader accepts more than strict JSON: trailing commas, hexadecimal and octal numbers, and
// literals in any of the letter cases tried here. What it writes has one form only, so different
// inputs can be compared by their text.
TEST(JsonObjectTest, ReadsAndWritesTheFixedForm)
{
    struct SCase
    {
        const wchar_t* m_wszInput;
        const wchar_t* m_wszWritten;
    };
    // A leading zero means octal only if the digits allow it: 017 becomes 15, but 08 becomes 8.
    // Integers beyond 32 bits stop at the nearest limit, so 4294967296 becomes 2147483647. Doubles
    // are written with six significant digits, so 123456789.0 becomes 1.23457e+08. A null member
    // is dropped while a null array element stays; 1e400 is too large for a double, yet its member
    // is kept and written as null.
    const SCase Cases[] = {
        {L"[1, 2 ,3,]", L"[ 1, 2, 3 ]"},
        {L"[]", L"[  ]"},
        {L"[null]", L"[ null ]"},
        {L"{\"a\":null,\"b\":2}", L"{ \"b\":2 }"},
        {L"{\"v\":0x10}", L"{ \"v\":16 }"},
        {L"{\"v\":017}", L"{ \"v\":15 }"},
        {L"{\"v\":08}", L"{ \"v\":8 }"},
        {L"{\"v\":1.5e3}", L"{ \"v\":1500 }"},
        {L"{\"v\":NULL}", L"{  }"},
        {L"{\"v\":4294967296}", L"{ \"v\":2147483647 }"},
        {L"{\"v\":-4294967296}", L"{ \"v\":-2147483648 }"},
        {L"{\"v\":TRUE,\"w\":False}", L"{ \"v\":true, \"w\":false }"},
        {L"{\"v\":-0.5,}", L"{ \"v\":-0.5 }"},
        {L"{\"v\":1e400}", L"{ \"v\":null }"},
        {L"{\"v\":0.1}", L"{ \"v\":0.1 }"},
        {L"{\"v\":123456789.0}", L"{ \"v\":1.23457e+08 }"},
        {L"{\"a\":1,\"a\":2}", L"{ \"a\":2 }"},
        {L" \t\r\n{ \"x\" : [ { } , [ ] ] } \n", L"{ \"x\":[ {  }, [  ] ] }"},
        {L"\"just a string\"", L"\"just a string\""},
        {L"42", L"42"},
        {L"\"\\u00e9\\ud83d\\ude00\\/\\\\\\\"\\q\"", L"\"\xE9\x1F600\\/\\\\\\\"q\""},
    };
    for (const SCase& Case : Cases)
    {
        // Starts as the opposite of the expected result, so the check also proves that Parse set
        // it.
        bool bParsed = false;
        const CJSONObjectPtr Value = Parse(Case.m_wszInput, &bParsed);
        EXPECT_TRUE(bParsed) << Case.m_wszInput;
        EXPECT_EQ(Text(Value), Case.m_wszWritten) << Case.m_wszInput;
    }
}

TEST(JsonObjectTest, EscapesStrings)
{
    CJSONObjectPtr Value = CJSONObjectPtr::Create();
    // The length is given as 11 characters, one for each escape or plain character in the literal.
    // Control characters without a short escape come out as four lower-case hexadecimal digits,
    // and the character 0xE9 stays as it is.
    Value->SetString(std::wstring(L"\x01\t/\xE9\b\f\n\r\"\\\x1F", 11));
    EXPECT_EQ(Text(Value), L"\"\\u0001\\t\\/\xE9\\b\\f\\n\\r\\\"\\\\\\u001f\"");
    // Storing a member turns the string into a struct and drops its text. Names are escaped by the
    // same rule as values.
    Value.SetMemberText(L"k\"ey", L"v");
    EXPECT_EQ(Text(Value), L"{ \"k\\\"ey\":\"v\" }");
}

TEST(JsonObjectTest, RejectsMalformedTextWithItsWarning)
{
    struct SCase
    {
        const wchar_t* m_wszInput;
        const char* m_szWarning; // null: no particular warning
    };
    // Positions count from zero: in {k:1} the bare k is character 1, and the unclosed string of
    // four characters fails at 4, its end. A number or word is taken whole before it is judged, so
    // the warning quotes all of 1.2.3 and not just the part that went wrong.
    const SCase Cases[] = {
        {L"{k:1}", "JSON parse failed at char #1"},
        {L"{\"a\":1} x", "Invalid char after JSON object: x"},
        {L"\"abc", "JSON parse failed at char #4"},
        {L"\"\\u12\"", "Invalid JSON string hex char sequence: 12\""},
        {L"\"\\u12", "Invalid JSON string hex char sequence: 12"},
        {L"{\"a\"", "Missing colon after JSON variable name."},
        {L"{\"a\" 1}", "Expecting colon after JSON variable name, found 1."},
        {L"{\"a\":1", "JSON struct not terminated after value."},
        {L"{\"a\":1 \"b\":2}", "Unexpected character after JSON struct variable: \""},
        {L"{", "JSON struct not terminated."},
        {L"[", "JSON array not terminated."},
        {L"[1 2]", "Invalid char after JSON array element: 2"},
        {L"[1", nullptr},
        {L"[,]", "Empty JSON value, ending with --> , <--"},
        {L"{\"a\":}", "Empty JSON value, ending with --> } <--"},
        {L"[abc]", "Unrecognizable JSON object value: abc"},
        {L"[0x]", "Unrecognizable JSON object value: 0x"},
        {L"[1.2.3]", "Unrecognizable JSON object value: 1.2.3"},
        {L"[--1]", "Unrecognizable JSON object value: --1"},
        {L"'x'", "Empty JSON value, ending with --> ' <--"},
        {L"", nullptr},
        {L"  \n ", nullptr},
    };
    CCapturingLogger Logger;
    for (const SCase& Case : Cases)
    {
        // Without this, a warning from an earlier case could satisfy a later one.
        Logger.Clear();
        bool bParsed = true;
        Parse(Case.m_wszInput, &bParsed);
        EXPECT_FALSE(bParsed) << Case.m_wszInput;
        if (Case.m_szWarning == nullptr)
            continue;
        bool bFound = false;
        // The expected line may stand anywhere in the log, but both its level and its whole text
        // must match.
        for (const auto& Line : Logger.Lines())
            bFound = bFound || (Line.first == ellWarning && Line.second == Case.m_szWarning);
        EXPECT_TRUE(bFound) << Case.m_wszInput << " did not warn " << Case.m_szWarning;
    }
    Logger.Clear();
    // Blank text fails without a word in the log, unlike the malformed texts above.
    Parse(L" \t");
    EXPECT_TRUE(Logger.Lines().empty());
}

TEST(JsonObjectTest, KindChangesDropWhatNoLongerFits)
{
    CJSONObjectPtr Value;
    Value.SetMember(L"a", MakeInteger(1));
    ASSERT_NE(Value->GetMembers(), nullptr);
    Value->MakeArray();
    EXPECT_EQ(Value->GetMembers(), nullptr);
    Value->GetElements()->Append(MakeInteger(2));
    Value->MakeStruct(); // a struct drops the elements
    EXPECT_EQ(Text(Value), L"{  }");
    Value->MakeArray();
    // The array comes back empty, which proves that the 2 was really dropped and not just hidden
    // while the value was a struct.
    EXPECT_EQ(Text(Value), L"[  ]");
    Value->GetElements()->Append(MakeInteger(3));
    Value->MakeArray(); // and an array keeps its own
    EXPECT_EQ(Text(Value), L"[ 3 ]");
    Value->SetString(L"s");
    EXPECT_EQ(Value->GetElements(), nullptr);
    EXPECT_EQ(Text(Value), L"\"s\"");

    // Storing null removes the member; so does an empty handle.
    Value.SetMember(L"x", MakeInteger(1));
    Value.SetMember(L"y", MakeInteger(2));
    // One store passes a value of null kind and the next a handle with no value at all; both must
    // take out the member stored above.
    Value.SetMember(L"x", CJSONObjectPtr::Create());
    Value.SetMember(L"y", CJSONObjectPtr());
    EXPECT_EQ(Text(Value), L"{  }");
}

// The reader must give the same result as storing the members one by one: a later null removes the
// name, and a value after that null brings it back, as in 1, null, 3, which ends as 3.
TEST(JsonObjectTest, MembersReadInAnyOrderEndInOrderAndTheLastStoreOfANameDecides)
{
    const struct
    {
        const wchar_t* wszText;
        const wchar_t* wszWritten;
    } aCases[] = {
        {L"{\"b\":1,\"a\":2}", L"{ \"a\":2, \"b\":1 }"},
        {L"{\"a\":1,\"a\":2}", L"{ \"a\":2 }"},
        {L"{\"a\":1,\"a\":null}", L"{  }"},
        {L"{\"a\":1,\"a\":null,\"a\":3}", L"{ \"a\":3 }"},
        {L"{\"a\":null,\"b\":1}", L"{ \"b\":1 }"},
        {L"{\"c\":1,\"b\":2,\"c\":null,\"a\":3}", L"{ \"a\":3, \"b\":2 }"},
        {L"{\"b\":{\"y\":1,\"x\":2},\"a\":[{\"d\":1,\"c\":2}]}",
         L"{ \"a\":[ { \"c\":2, \"d\":1 } ], \"b\":{ \"x\":2, \"y\":1 } }"},
        // UTF-16 order: a surrogate pair sorts before U+FF21.
        {L"{\"\\uFF21\":1,\"\\uD83D\\uDE00\":2,\"z\":3}", L"{ \"z\":3, \"\U0001F600\":2, \"\xFF21\":1 }"},
    };
    for (const auto& Case : aCases)
    {
        bool bParsed = false;
        const CJSONObjectPtr Value = Parse(Case.wszText, &bParsed);
        EXPECT_TRUE(bParsed) << Case.wszText;
        EXPECT_EQ(Text(Value), Case.wszWritten) << Case.wszText;
    }
    const CJSONObjectPtr Unicode = Parse(L"{\"\\uFF21\":1,\"\\uD83D\\uDE00\":2,\"z\":3}");
    // Lookup must agree with the UTF-16 order of the names. As a code point 1F600 is above FF21,
    // but its first half D83D is below it, so a search by code point could miss either name.
    EXPECT_EQ(Unicode.GetMember(L"\U0001F600")->GetInteger(), 2);
    EXPECT_EQ(Unicode.GetMember(L"\xFF21")->GetInteger(), 1);

    // A text cut short keeps what it read, in order, and lookups find it.
    const CJSONObjectPtr Cut = Parse(L"{\"b\":1,\"a\":2,");
    EXPECT_EQ(Text(Cut), L"{ \"a\":2, \"b\":1 }");
    EXPECT_EQ(Cut.GetMember(L"a")->GetInteger(), 2);
    EXPECT_EQ(Cut.GetMember(L"b")->GetInteger(), 1);
}

TEST(JsonObjectTest, ManyMembersInFallingOrderWithRepeatsAndNulls)
{
    // Names in falling order put each one before all others, the worst case for keeping order
    // while reading; every third name comes back later as null and is removed.
    constexpr int MEMBERS = 30000;
    // Pads to six digits so that text order equals number order: 7 becomes 000007 and sorts before
    // 000010.
    auto Name = [](int i)
    {
        std::string sName = std::to_string(i);
        return std::string(6 - sName.size(), '0') + sName;
    };
    std::string sText = "{";
    for (int i = MEMBERS - 1; i >= 0; --i)
        sText += "\"" + Name(i) + "\":" + std::to_string(i) + ",";
    for (int i = 0; i < MEMBERS; i += 3)
        sText += "\"" + Name(i) + "\":null,";
    // The closing member has no comma after it, and its name sorts behind all the digits.
    sText += "\"end\":true}";
    CJSONObjectPtr Value;
    ASSERT_TRUE(Value.FromUtf8Text(sText.data(), sText.size()));
    // The names 0, 3, up to 29997 are removed, which is (30000 + 2) / 3 = 10000 of them. With the
    // closing member added, 30000 - 10000 + 1 = 20001 remain.
    EXPECT_EQ(Value->GetMembers()->GetCount(), size_t(MEMBERS - (MEMBERS + 2) / 3 + 1));
    std::string sPrevious;
    for (const auto& Member : Value->GetMembers()->GetMembers())
    {
        // A strict comparison, so a name left in twice would fail as well as one out of place.
        EXPECT_LT(sPrevious, Member.first);
        sPrevious = Member.first;
    }
    for (int i = 0; i < MEMBERS; ++i)
    {
        const std::string sName = Name(i);
        const CJSONObjectPtr Member = Value.GetMember(std::wstring(sName.begin(), sName.end()).c_str());
        // Multiples of three came back as null and must be gone. The others must hold their own
        // number; -1 stands in for a wrong kind and equals no i.
        if (i % 3 == 0)
            EXPECT_TRUE(Member.IsEmpty()) << i;
        else
            EXPECT_EQ(Member.GetKind() == ejkInteger ? Member->GetInteger() : -1, i) << i;
    }
}

// Storing a member keeps a reference to the value, not a copy, so a change through one handle is
// seen through each struct that holds it.
TEST(JsonObjectTest, MembersAreSharedAndAccessorsCheckTheirKinds)
{
    CJSONObjectPtr Shared = MakeInteger(5);
    CJSONObjectPtr First;
    CJSONObjectPtr Second;
    First.SetMember(L"n", Shared);
    Second.SetMember(L"n", Shared);
    Shared->SetInteger(6);
    EXPECT_EQ(First.GetMember(L"n")->GetInteger(), 6);
    EXPECT_EQ(Second.GetMember(L"n").Get(), Shared.Get());

    First.SetMemberUtf8(L"s", "caf\xC3\xA9");
    // The text must survive both failed reads below, which shows that a failed getter leaves its
    // output alone.
    std::wstring wsValue = L"untouched";
    EXPECT_FALSE(First.GetMemberString(L"n", wsValue)); // not a string
    EXPECT_FALSE(First.GetMemberString(L"absent", wsValue));
    EXPECT_EQ(wsValue, L"untouched");
    EXPECT_TRUE(First.GetMemberString(L"s", wsValue));
    EXPECT_EQ(wsValue, L"caf\xE9");
    std::string sValue;
    EXPECT_TRUE(First.GetMemberUtf8(L"s", sValue));
    EXPECT_EQ(sValue, "caf\xC3\xA9");
    // A lookup in an integer or in an empty handle gives an empty handle, so lookups can be
    // chained without a check at each step.
    EXPECT_TRUE(First.GetMember(L"n").GetMember(L"x").IsEmpty());
    EXPECT_TRUE(CJSONObjectPtr().GetMember(L"n").IsEmpty());
    EXPECT_FALSE(CJSONObjectPtr().GetMemberString(L"n", wsValue));
}

TEST(JsonObjectTest, NestingIsBounded)
{
    std::wstring wsWithin;
    std::wstring wsBeyond;
    // Builds exactly the greatest depth the reader accepts; wsBeyond adds a single level, so the
    // two texts test both sides of the limit.
    for (int i = 0; i < MAX_JSON_NESTING_DEPTH; ++i)
        wsWithin += L"[";
    wsWithin += std::wstring(MAX_JSON_NESTING_DEPTH, L']');
    wsBeyond = L"[" + wsWithin + L"]";
    bool bParsed = false;
    const CJSONObjectPtr Within = Parse(wsWithin.c_str(), &bParsed);
    EXPECT_TRUE(bParsed);
    std::wstring wsText;
    EXPECT_TRUE(Within.ToText(wsText));
    Parse(wsBeyond.c_str(), &bParsed);
    EXPECT_FALSE(bParsed);
    const std::wstring wsHostile(1000000, L'{');
    Parse(wsHostile.c_str(), &bParsed);
    EXPECT_FALSE(bParsed);

    // A value that holds itself cannot be written.
    CJSONObjectPtr Loop = CJSONObjectPtr::Create();
    // The struct now holds a handle to itself, so writing it would never end without a depth
    // limit.
    Loop.SetMember(L"self", Loop);
    // wsText still holds the text written for Within, so the check after this one shows that a
    // refused write clears its output.
    EXPECT_FALSE(Loop.ToText(wsText));
    EXPECT_TRUE(wsText.empty());
    Loop->SetNull(); // breaks the cycle so the value can go
}

// Runs as a thread function; pResult points to a bool of the creating test. The values live in an
// inner block so that they are destroyed on this thread's small stack before it returns.
void* DestroyDeepValue(void* pResult)
{
    // Built by hand, deeper than the reader accepts; its destruction must not recurse per level.
    {
        CJSONObjectPtr Root = CJSONObjectPtr::Create();
        CJSONObjectPtr Current = Root;
        for (int i = 0; i < 100000; ++i)
        {
            CJSONObjectPtr Child = CJSONObjectPtr::Create();
            Current->MakeArray();
            Current->GetElements()->Append(Child);
            // Root keeps the whole chain alive through the nested arrays, so Current can move on
            // to the innermost value.
            Current = Child;
        }
        std::wstring wsText;
        *static_cast<bool*>(pResult) = !Root.ToText(wsText);
    }
    return nullptr;
}

TEST(JsonObjectTest, DeepValuesAreDestroyedOnASmallStack)
{
    pthread_attr_t Attributes;
    ASSERT_EQ(pthread_attr_init(&Attributes), 0);
    // 100000 bytes for 100000 levels leaves one byte a level, so a destructor or writer that
    // recursed through all of them would overrun the stack.
    ASSERT_EQ(pthread_attr_setstacksize(&Attributes, 100000), 0);
    bool bRefused = false;
    pthread_t Thread;
    ASSERT_EQ(pthread_create(&Thread, &Attributes, DestroyDeepValue, &bRefused), 0);
    // The join must come before bRefused is read, since the thread writes it, and it also keeps
    // the variable alive for as long as the thread needs it.
    pthread_join(Thread, nullptr);
    pthread_attr_destroy(&Attributes);
    EXPECT_TRUE(bRefused);
}

TEST(JsonObjectTest, Utf8TextIsCheckedAndConverted)
{
    CJSONObjectPtr Value;
    const std::string sText = "{\"name\":\"K\xC3\xB6ln \xF0\x9F\x98\x80\"}";
    ASSERT_TRUE(Value.FromUtf8Text(sText.data(), sText.size()));
    std::string sOut;
    ASSERT_TRUE(Value.ToUtf8Text(sOut));
    // Characters beyond ASCII come out as the same UTF-8 bytes, not as escapes.
    EXPECT_EQ(sOut, "{ \"name\":\"K\xC3\xB6ln \xF0\x9F\x98\x80\" }");
    CCapturingLogger Logger;
    // C3 opens a two-byte sequence, but the byte after it is a plain parenthesis and cannot
    // continue it, so the whole text is refused.
    const std::string sBad = "{\"name\":\"\xC3(\"}";
    CJSONObjectPtr Bad;
    EXPECT_FALSE(Bad.FromUtf8Text(sBad.data(), sBad.size()));
}

// UTF-8 text is read in place when it is strict UTF-8 and through the wide copy otherwise; both give the
// same values, and warnings count characters, not bytes.
TEST(JsonObjectTest, Utf8TextReadInPlaceOrThroughTheCopyGivesTheSameValues)
{
    struct SCase
    {
        std::string m_sInput;
        bool m_bParsed;
        const char* m_szWritten; // UTF-8 as ToUtf8Text writes it
    };
    // The case with a zero byte gives its length, 9, because a string built from the bare literal
    // would end at that zero and lose the brace behind it.
    const SCase Cases[] = {
        // Two UTF-16 halves, each encoded in three bytes, are one character.
        {"\"\xED\xA0\xBD\xED\xB8\x80\"", true, "\"\xF0\x9F\x98\x80\""},
        // A sequence cut by the end of the text ends it quietly; a zero byte ends it too.
        {"{\"a\":\"\xC3\xA9\"} \xC3", true, "{ \"a\":\"\xC3\xA9\" }"},
        {std::string("{\"a\":1}\0{", 9), true, "{ \"a\":1 }"},
        // A lone half written as an escape has no UTF-8 form.
        {"[\"\\ud800x\"]", true, "[ \"\xEF\xBF\xBDx\" ]"},
        {"\"\\ud83d\\ude00\"", true, "\"\xF0\x9F\x98\x80\""},
        // Names in the order of their UTF-16 forms: U+1F600 (D83D DE00) before U+E000.
        {"{\"\xEE\x80\x80\":1,\"\xF0\x9F\x98\x80\":2,\"a\":3}", true,
         "{ \"a\":3, \"\xF0\x9F\x98\x80\":2, \"\xEE\x80\x80\":1 }"},
        {"{\"\xC3\xA9\":\"\\u00e9\\/\"}", true, "{ \"\xC3\xA9\":\"\xC3\xA9\\/\" }"},
    };
    for (const SCase& Case : Cases)
    {
        CJSONObjectPtr Value;
        EXPECT_EQ(Value.FromUtf8Text(Case.m_sInput.data(), Case.m_sInput.size()), Case.m_bParsed)
            << Case.m_sInput;
        std::string sOut;
        Value.ToUtf8Text(sOut);
        EXPECT_EQ(sOut, Case.m_szWritten) << Case.m_sInput;
        // The wide form reads back to the same value.
        std::wstring wsText;
        // Goes through the wide writer and reader as well, so both routes must end in the same
        // UTF-8 text.
        Value.ToText(wsText);
        CJSONObjectPtr Again;
        EXPECT_TRUE(Again.FromText(wsText.c_str()));
        std::string sAgain;
        Again.ToUtf8Text(sAgain);
        EXPECT_EQ(sAgain, Case.m_szWritten) << Case.m_sInput;
    }

    struct SWarningCase
    {
        std::string m_sInput;
        const char* m_szWarning;
    };
    // In the first text the closing brace is character 6 but byte 8, so the number shows which is
    // counted. The hexadecimal warning quotes four characters, here eight bytes. The digit 1 is
    // written as \x31 because a plain 1 after \xA9 would be read as part of that escape.
    const SWarningCase Warnings[] = {
        {"{\"\xC3\xA9\xC3\xA9\":}", "JSON parse failed at char #6"},
        {"[\xC3\xA9\x31]", "Unrecognizable JSON object value: \xC3\xA9\x31"},
        {"\"\\u\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"",
         "Invalid JSON string hex char sequence: \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"{\"name\":\"\xC3(\"}", "Invalid UTF-8 in JSON text at byte #10"},
    };
    CCapturingLogger Logger;
    for (const SWarningCase& Case : Warnings)
    {
        Logger.Clear();
        CJSONObjectPtr Value;
        EXPECT_FALSE(Value.FromUtf8Text(Case.m_sInput.data(), Case.m_sInput.size())) << Case.m_sInput;
        bool bFound = false;
        for (const auto& Line : Logger.Lines())
            bFound = bFound || (Line.first == ellWarning && Line.second == Case.m_szWarning);
        EXPECT_TRUE(bFound) << Case.m_sInput << " did not warn " << Case.m_szWarning;
    }
}

// Strings keep what the wide interface gives them; a high and a low half in a row are one character.
TEST(JsonObjectTest, WideStringsKeepTheirCharacters)
{
    CJSONObjectPtr Value;
    Value.SetMemberString(L"lone", std::wstring{wchar_t(0xDC00), L'x'});
    // The halves D83D and DE00 are joined when stored, so the getter returns one character,
    // 0x1F600.
    Value.SetMemberString(L"pair", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)});
    // The byte FF cannot occur in UTF-8; it is replaced by U+FFFD and the rest of the string is
    // kept.
    Value.SetMemberUtf8(L"utf8", "caf\xC3\xA9 \xFF");
    std::wstring wsValue;
    EXPECT_TRUE(Value.GetMemberString(L"lone", wsValue));
    EXPECT_EQ(wsValue, (std::wstring{wchar_t(0xDC00), L'x'}));
    EXPECT_TRUE(Value.GetMemberString(L"pair", wsValue));
    EXPECT_EQ(wsValue, std::wstring(1, wchar_t(0x1F600)));
    EXPECT_TRUE(Value.GetMemberString(L"utf8", wsValue));
    EXPECT_EQ(wsValue, L"caf\xE9 \xFFFD");
    std::string sValue;
    EXPECT_TRUE(Value.GetMemberUtf8(L"lone", sValue));
    // A lone half has no UTF-8 form, so this getter gives the three bytes of U+FFFD, while the
    // wide getter above returned the half itself.
    EXPECT_EQ(sValue, "\xEF\xBF\xBDx");
    EXPECT_EQ(Value.GetMember(L"pair")->GetStringUtf8(), "\xF0\x9F\x98\x80");
    std::wstring wsText;
    ASSERT_TRUE(Value.ToText(wsText));
    EXPECT_EQ(wsText, std::wstring(L"{ \"lone\":\"") + wchar_t(0xDC00) + L"x\", \"pair\":\"" +
                          wchar_t(0x1F600) + L"\", \"utf8\":\"caf\xE9 \xFFFD\" }");
}

TEST(JsonObjectTest, JqAcceptsWhatWeWriteAndItsOutputReadsBackEqual)
{
    CTemporaryDirectory Directory;
    CJSONObjectPtr Value;
    Value.SetMemberText(L"to", L"device/\"7\"\n\t\\ \x01");
    // These characters take two, three and four bytes in UTF-8, so each longer form passes through
    // jq.
    Value.SetMemberString(L"unicode", std::wstring{wchar_t(0xE9), wchar_t(0x20AC), wchar_t(0x1F600)});
    CJSONObjectPtr Data = CJSONObjectPtr::Create();
    Data->MakeArray();
    for (int i = -2; i < 3; ++i)
        Data->GetElements()->Append(MakeInteger(i * 1000000));
    CJSONObjectPtr Number = CJSONObjectPtr::Create();
    // Has few enough digits to survive the six that the writer keeps; a longer number would read
    // back changed.
    Number->SetDouble(-1.25e-7);
    Data->GetElements()->Append(Number);
    // A null element must keep its place in the array, unlike a null member of a struct.
    Data->GetElements()->Append(CJSONObjectPtr::Create());
    CJSONObjectPtr Nested;
    Nested.SetMember(L"flag", MakeInteger(1));
    Nested.SetMember(L"list", Data);
    Value.SetMember(L"Zdata", Nested);
    Value.SetMember(L"priority", MakeInteger(10));

    std::string sText;
    ASSERT_TRUE(Value.ToUtf8Text(sText));
    WriteWholeFile(Directory.Narrow("ours.json"), std::vector<uint8_t>(sText.begin(), sText.end()));
    int iStatus = 0;
    // With -e, jq also fails if its last output is null or false, so status 0 means that it read a
    // real value.
    RunCommand("jq -e . < '" + Directory.Narrow("ours.json") + "' > /dev/null", iStatus);
    EXPECT_EQ(iStatus, 0) << sText;

    const std::string sCompact = RunCommand("jq -c -S . < '" + Directory.Narrow("ours.json") + "'", iStatus);
    ASSERT_EQ(iStatus, 0);
    CJSONObjectPtr FromJq;
    ASSERT_TRUE(FromJq.FromUtf8Text(sCompact.data(), sCompact.size())) << sCompact;
    std::wstring wsOurs;
    std::wstring wsTheirs;
    ASSERT_TRUE(Value.ToText(wsOurs));
    ASSERT_TRUE(FromJq.ToText(wsTheirs));
    // jq spaces and escapes its output differently, so the texts are compared only after our
    // reader and writer have brought both to the same form.
    EXPECT_EQ(wsTheirs, wsOurs);

    // jq's ASCII output escapes everything beyond ASCII, pairs included.
    const std::string sAscii = RunCommand("jq -a -S . < '" + Directory.Narrow("ours.json") + "'", iStatus);
    ASSERT_EQ(iStatus, 0);
    CJSONObjectPtr FromAscii;
    ASSERT_TRUE(FromAscii.FromUtf8Text(sAscii.data(), sAscii.size())) << sAscii;
    ASSERT_TRUE(FromAscii.ToText(wsTheirs));
    EXPECT_EQ(wsTheirs, wsOurs);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
