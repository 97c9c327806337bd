// Element handles: navigation, structure, text and attribute forms, and the empty handle.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

const wchar_t URI[] = L"urn:test";

// An empty handle gives an empty name, so a search that found nothing shows up as a failed
// comparison and needs no check of its own.
std::wstring NameOf(const XmlElement& Element)
{
    std::wstring wsName;
    Element.GetName(wsName);
    return wsName;
}

// An absent attribute and an empty one both give an empty string here. A test that must tell them
// apart has to look at the result of GetAttribute itself.
std::wstring AttributeText(const XmlElement& Element, const wchar_t* wszName)
{
    std::wstring wsValue;
    Element.GetAttribute(wszName, wsValue);
    return wsValue;
}

// A chain such as Root.FindChildByName(...).GetText(...) works without checks in between only
// because every call on an empty handle returns and does nothing. This test fixes that contract
// call by call.
TEST(XmlElementTest, EmptyHandleDoesNothingAndReportsFailure)
{
    const XmlElement Empty;
    EXPECT_FALSE(Empty.IsValid());
    EXPECT_FALSE(Empty.GetChild(L"tvx:A", URI, true).IsValid());
    EXPECT_FALSE(Empty.AddChild(L"tvx:A", URI).IsValid());
    EXPECT_FALSE(Empty.GetFirstChild().IsValid());
    EXPECT_FALSE(Empty.GetNextSibling().IsValid());
    EXPECT_FALSE(Empty.FindChildByNamespace(L"A", URI).IsValid());
    EXPECT_EQ(Empty.RemoveChildren(L"tvx:A"), 0);
    EXPECT_FALSE(Empty.RemoveLastChild());
    // The setters return nothing, so the test is that these calls come back at all with no element
    // behind the handle.
    Empty.SetText(L"x");
    Empty.SetInt(1);
    Empty.SetBool(true);
    Empty.SetAttribute(L"a", URI, L"x");
    Empty.SetAttributeInt(L"a", URI, 1);
    Empty.SetAttributeUtf8(L"a", URI, "x");

    std::wstring wsText = L"untouched";
    // GetText leaves its target as it was, whereas GetName clears it; the number getters and
    // AppendAttributesText side with GetText.
    EXPECT_FALSE(Empty.GetText(wsText));
    EXPECT_EQ(wsText, L"untouched");
    std::wstring wsName = L"cleared";
    EXPECT_FALSE(Empty.GetName(wsName));
    EXPECT_TRUE(wsName.empty());
    int32_t iValue = 7;
    EXPECT_FALSE(Empty.GetInt(iValue));
    EXPECT_FALSE(Empty.GetAttributeInt(L"a", iValue));
    EXPECT_EQ(iValue, 7);
    std::wstring wsLine = L"keep";
    EXPECT_FALSE(Empty.AppendAttributesText(wsLine));
    EXPECT_EQ(wsLine, L"keep");
    EXPECT_FALSE(Empty.ParseAttributes(L" a=\"1\"/>"));
}

TEST(XmlElementTest, GetChildFindsWhatAddChildAlwaysAppends)
{
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"tvx:Message", URI);
    // With true as its last argument GetChild creates the child when none has that name and
    // otherwise returns the first one found. With false it never creates.
    const XmlElement First = Root.GetChild(L"tvx:A", URI, true);
    EXPECT_TRUE(First.IsValid());
    EXPECT_EQ(Root.GetChild(L"tvx:A", URI, true), First);
    EXPECT_EQ(Root.GetChild(L"tvx:A", URI, false), First);
    EXPECT_FALSE(Root.GetChild(L"tvx:B", URI, false).IsValid());
    EXPECT_FALSE(Root.GetChild(L"tvx:a", URI, false).IsValid()); // case matters
    EXPECT_FALSE(Root.GetChild(L"A", URI, false).IsValid());     // the prefix is part of the name

    const XmlElement Second = Root.AddChild(L"tvx:A", URI);
    const XmlElement Third = Root.AddChild(L"tvx:A", URI);
    // All three children have the same name and no content, so these inequalities show that
    // handles compare by element and not by what the element holds.
    EXPECT_NE(Second, First);
    EXPECT_NE(Third, Second);
    EXPECT_EQ(First.GetNextSibling(), Second);
    EXPECT_FALSE(Third.GetNextSibling().IsValid());
    EXPECT_FALSE(Root.GetNextSibling().IsValid());
}

TEST(XmlElementTest, RemoveChildrenKeepsTheOrderOfTheOthers)
{
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"r", nullptr);
    // The two b children are not neighbours, and each stands between others, so removal has to
    // relink the chain in the middle twice.
    for (const wchar_t* wszName : {L"a", L"b", L"c", L"b", L"d"})
        Root.AddChild(wszName, nullptr);
    EXPECT_EQ(Root.RemoveChildren(L"b"), 2);
    std::vector<std::wstring> Names;
    for (XmlElement Child = Root.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
        Names.push_back(NameOf(Child));
    EXPECT_EQ(Names, (std::vector<std::wstring>{L"a", L"c", L"d"}));

    // The children are now a, c, d. Two removals from the end take d and then c, the third takes
    // a, and the fourth has nothing left and reports false.
    EXPECT_TRUE(Root.RemoveLastChild());
    EXPECT_TRUE(Root.RemoveLastChild());
    EXPECT_EQ(NameOf(Root.GetFirstChild()), L"a");
    EXPECT_TRUE(Root.RemoveLastChild());
    EXPECT_FALSE(Root.RemoveLastChild());
    EXPECT_FALSE(Root.GetFirstChild().IsValid());
    // The element can take new children after losing all of them.
    Root.AddChild(L"e", nullptr);
    std::string sText;
    ASSERT_TRUE(Document.ToUtf8Text(sText));
    EXPECT_EQ(sText, "<r><e/></r>");
}

TEST(XmlElementTest, GetChildFindsEveryNameAmongManyAlsoAfterRemovalsAndUnderParsedElements)
{
    // More names than a search can tell apart by a quick mark, several alike in length and ending.
    std::vector<std::wstring> Names;
    // The digit i % 10 stands before i, so 4 gives tvx:Field44e and 14 gives tvx:Field414e. Names
    // stay unique because everything after the first digit is i itself, yet many share their
    // length and last characters.
    for (int i = 0; i < 150; ++i)
        Names.push_back(L"tvx:Field" + std::to_wstring(i % 10) + std::to_wstring(i) + L"e");
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"tvx:Message", URI);
    std::vector<XmlElement> Added;
    // Only even places are added, 75 elements in all, so the element for Names[i] sits at Added[i
    // / 2].
    for (size_t i = 0; i < Names.size(); i += 2)
    {
        Added.push_back(Root.GetChild(Names[i].c_str(), URI, true));
        EXPECT_EQ(Root.GetChild(Names[i].c_str(), URI, false), Added.back()) << i;
    }
    // The odd names resemble the added ones closely but were never added; a search that trusted a
    // partial match would return something for them.
    for (size_t i = 0; i < Names.size(); ++i)
    {
        const XmlElement Found = Root.GetChild(Names[i].c_str(), URI, false);
        if (i % 2 == 0)
            EXPECT_EQ(Found, Added[i / 2]) << i;
        else
            EXPECT_FALSE(Found.IsValid()) << i;
    }
    // A removed name is gone, and comes back when added again.
    EXPECT_EQ(Root.RemoveChildren(Names[4].c_str()), 1);
    // An odd name, never added: the removal counts zero and must not disturb the others.
    EXPECT_EQ(Root.RemoveChildren(Names[5].c_str()), 0);
    EXPECT_FALSE(Root.GetChild(Names[4].c_str(), URI, false).IsValid());
    const XmlElement Again = Root.AddChild(Names[4].c_str(), URI);
    EXPECT_EQ(Root.GetChild(Names[4].c_str(), URI, false), Again);
    // Names[6] was the fourth one added. Its old handle must still match after a neighbour was
    // removed and appended again at the end.
    EXPECT_EQ(Root.GetChild(Names[6].c_str(), URI, false), Added[3]);

    // Parsed elements: every child is found, and so is one added to them afterwards.
    XmlDocument Parsed;
    // The parser builds these children without AddChild, so whatever GetChild relies on must hold
    // for them as well. The two a children check that the first one wins.
    const XmlElement ParsedRoot = Parsed.LoadFromTextW(L"<r><a/><bb x='1'/><a>second</a></r>");
    ASSERT_TRUE(ParsedRoot.IsValid());
    EXPECT_EQ(ParsedRoot.GetChild(L"a", nullptr, false), ParsedRoot.GetFirstChild());
    EXPECT_EQ(AttributeText(ParsedRoot.GetChild(L"bb", nullptr, false), L"x"), L"1");
    const XmlElement Added2 = ParsedRoot.GetChild(L"c", nullptr, true);
    EXPECT_EQ(ParsedRoot.GetChild(L"c", nullptr, false), Added2);
    // The name exists, so true adds nothing. The count of 2 in the next line would be 3 if it did.
    EXPECT_EQ(ParsedRoot.GetChild(L"a", nullptr, true), ParsedRoot.GetFirstChild());
    EXPECT_EQ(ParsedRoot.RemoveChildren(L"a"), 2);
    std::string sText;
    ASSERT_TRUE(Parsed.ToUtf8Text(sText));
    EXPECT_EQ(sText, "<r><bb x=\"1\"/><c/></r>");
}

TEST(XmlElementTest, NamesAndUrisOfEveryLengthAndCharacterAreWrittenAsGiven)
{
    // Long names and URIs pass a conversion buffer of their own; characters outside ASCII and a
    // character outside the Basic Multilingual Plane take the general conversion.
    const std::wstring wsLongName = L"p:" + std::wstring(200, L'n');
    const std::wstring wsLongUri = L"urn:" + std::wstring(200, L'u');
    XmlDocument Document;
    // The root's URI is long as well, so its declaration takes the same path as the long element
    // name below.
    const XmlElement Root = Document.CreateRoot(L"p:R\u00e9", wsLongUri.c_str());
    ASSERT_TRUE(Root.IsValid());
    Root.AddChild(wsLongName.c_str(), wsLongUri.c_str()); // same URI: declared once
    // Another URI for p: is declared on the child, and only there.
    Root.AddChild(L"p:\U0001F600", L"urn:\u00fcber").AddChild(L"p:D", L"urn:\u00fcber");
    // The root declares only p:, so q: is declared where it is used. The next child is a sibling
    // and not a descendant, which is why it has to declare q: again.
    Root.GetChild(L"q:C", L"urn:q", true).SetTextFromCString(L"caf\u00e9 & <b>");
    // A null text pointer counts as empty text, and the element is written in its short form.
    Root.AddChild(L"q:Empty", L"urn:q").SetTextFromCString(nullptr);
    std::string sText;
    ASSERT_TRUE(Document.ToUtf8Text(sText));
    const std::string sLongName = "p:" + std::string(200, 'n');
    const std::string sLongUri = "urn:" + std::string(200, 'u');
    // The literal is split after \xBC because the b and e that follow are hexadecimal digits and
    // would be read as part of the escape.
    EXPECT_EQ(sText, "<p:R\xC3\xA9 xmlns:p=\"" + sLongUri + "\"><" + sLongName +
                         "/>"
                         "<p:\xF0\x9F\x98\x80 xmlns:p=\"urn:\xC3\xBC"
                         "ber\"><p:D/></p:\xF0\x9F\x98\x80>"
                         "<q:C xmlns:q=\"urn:q\">caf\xC3\xA9 &amp; &lt;b&gt;</q:C><q:Empty "
                         "xmlns:q=\"urn:q\"/></p:R\xC3\xA9>");
    // The search goes by the full name alone: with a null URI it finds elements that were created
    // with one.
    EXPECT_TRUE(Root.GetChild(wsLongName.c_str(), nullptr, false).IsValid());
    EXPECT_TRUE(Root.GetChild(L"p:\U0001F600", nullptr, false).IsValid());
}

// The URI decides here and not the prefix. The input reuses s: for another URI on one child, binds
// a default namespace on another and leaves y: unbound.
TEST(XmlElementTest, FindChildByNamespaceUsesTheDeclarationsInScope)
{
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromTextW(
        L"<s:Envelope xmlns:s='urn:soap' xmlns:x='urn:x'><x:Body/><y:Body/><s:Body xmlns:s='urn:other'/>"
        L"<Body xmlns='urn:default'/><s:Header/></s:Envelope>");
    ASSERT_TRUE(Root.IsValid());
    EXPECT_EQ(NameOf(Root.FindChildByNamespace(L"Body", L"urn:x")), L"x:Body");
    // This child redeclares s: for itself, so its own declaration must be looked at before the one
    // on the Envelope.
    EXPECT_EQ(NameOf(Root.FindChildByNamespace(L"Body", L"urn:other")), L"s:Body");
    EXPECT_EQ(NameOf(Root.FindChildByNamespace(L"Body", L"urn:default")), L"Body");
    // The redeclaration ended with the sibling that made it, so here s: means the Envelope's URI
    // again.
    EXPECT_EQ(NameOf(Root.FindChildByNamespace(L"Header", L"urn:soap")), L"s:Header");
    // The only child spelled s:Body belongs to urn:other; a search by prefix would wrongly return
    // it.
    EXPECT_FALSE(Root.FindChildByNamespace(L"Body", L"urn:soap").IsValid());
    EXPECT_FALSE(Root.FindChildByNamespace(L"Body", L"").IsValid()); // y: is undeclared
}

TEST(XmlElementTest, NumberAndTruthForms)
{
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"r", nullptr);
    struct SDoubleCase
    {
        double m_dValue;
        const wchar_t* m_wszWritten;
    };
    // Numbers are written with six significant digits in the shorter of plain and exponent form.
    // 1234567 is rounded to 1.23457e+06, 100000 just fits, and the exponent form also begins below
    // 0.0001, as 1e-5 shows.
    const SDoubleCase DoubleCases[] = {
        {0.1, L"0.1"},    {1234567.0, L"1.23457e+06"}, {2.5, L"2.5"}, {-0.0001, L"-0.0001"},
        {1e-5, L"1e-05"}, {100000.0, L"100000"},
    };
    for (const SDoubleCase& Case : DoubleCases)
    {
        Root.SetAttributeDouble(L"d", nullptr, Case.m_dValue);
        EXPECT_EQ(AttributeText(Root, L"d"), Case.m_wszWritten);
        Root.SetDouble(Case.m_dValue);
        std::wstring wsText;
        Root.GetText(wsText);
        EXPECT_EQ(wsText, Case.m_wszWritten);
    }
    Root.SetAttributeBool(L"b", nullptr, true);
    EXPECT_EQ(AttributeText(Root, L"b"), L"True");
    Root.SetAttributeBool(L"b", nullptr, false);
    EXPECT_EQ(AttributeText(Root, L"b"), L"False");
    // The smallest value has no positive counterpart in 32 bits, so a writer that negates first
    // and adds the sign later would overflow.
    Root.SetAttributeInt(L"i", nullptr, INT32_MIN);
    EXPECT_EQ(AttributeText(Root, L"i"), L"-2147483648");
    Root.SetAttributeInt64(L"l", nullptr, INT64_MAX);
    EXPECT_EQ(AttributeText(Root, L"l"), L"9223372036854775807");

    struct SReadCase
    {
        const wchar_t* m_wszText;
        int32_t m_iInt;
        int64_t m_iInt64;
        double m_dDouble;
        bool m_bBool;
    };
    // Reading takes the number at the front and ignores the rest, so +3.5e2 is 3 as an integer but
    // 350 as a double. Text without a number is 0, and values out of range stop at the limits of
    // the type. Truth goes by a leading t or y: "1" is false.
    const SReadCase ReadCases[] = {
        {L"12abc", 12, 12, 12.0, false},
        {L"  -7", -7, -7, -7.0, false},
        {L"+3.5e2", 3, 3, 350.0, false},
        {L"abc", 0, 0, 0.0, false},
        {L"", 0, 0, 0.0, false},
        {L"yes", 0, 0, 0.0, true},
        {L"True", 0, 0, 0.0, true},
        {L"t", 0, 0, 0.0, true},
        {L"1", 1, 1, 1.0, false},
        {L"99999999999", INT32_MAX, 99999999999LL, 99999999999.0, false},
        {L"-99999999999999999999", INT32_MIN, INT64_MIN, -1e20, false},
    };
    for (const SReadCase& Case : ReadCases)
    {
        Root.SetAttribute(L"v", nullptr, Case.m_wszText);
        Root.SetText(Case.m_wszText);
        // The starting values differ from every expected result in the table, and the bool starts
        // as the opposite, so a getter that reports success without writing is caught.
        int32_t iValue = -1;
        int64_t iValue64 = -1;
        double dValue = -1;
        bool bValue = !Case.m_bBool;
        // True means that the attribute exists, not that it held a number: "abc" and the empty
        // text succeed as well and give 0.
        ASSERT_TRUE(Root.GetAttributeInt(L"v", iValue));
        ASSERT_TRUE(Root.GetAttributeInt64(L"v", iValue64));
        ASSERT_TRUE(Root.GetAttributeDouble(L"v", dValue));
        ASSERT_TRUE(Root.GetAttributeBool(L"v", bValue));
        EXPECT_EQ(iValue, Case.m_iInt) << Case.m_wszText;
        EXPECT_EQ(iValue64, Case.m_iInt64) << Case.m_wszText;
        EXPECT_DOUBLE_EQ(dValue, Case.m_dDouble) << Case.m_wszText;
        EXPECT_EQ(bValue, Case.m_bBool) << Case.m_wszText;
        // Set back before the text getters run, or the values left by the attribute getters would
        // satisfy the checks.
        iValue = -1;
        bValue = !Case.m_bBool;
        ASSERT_TRUE(Root.GetInt(iValue));
        ASSERT_TRUE(Root.GetBool(bValue));
        EXPECT_EQ(iValue, Case.m_iInt) << Case.m_wszText;
        EXPECT_EQ(bValue, Case.m_bBool) << Case.m_wszText;
    }

    int32_t iUnchanged = 42;
    EXPECT_FALSE(Root.GetAttributeInt(L"absent", iUnchanged));
    EXPECT_EQ(iUnchanged, 42);
    std::string sUnchanged = "keep";
    EXPECT_FALSE(Root.GetAttributeUtf8(L"absent", sUnchanged));
    EXPECT_EQ(sUnchanged, "keep");
}

TEST(XmlElementTest, Utf8AccessorsConvert)
{
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"r", nullptr);
    // The four-byte sequence must come out as one wide character and the two-byte one likewise, so
    // six characters are expected from nine bytes.
    Root.SetAttributeUtf8(L"a", nullptr, "caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(AttributeText(Root, L"a"),
              (std::wstring{L'c', L'a', L'f', wchar_t(0xE9), L' ', wchar_t(0x1F600)}));
    Root.SetAttributeUtf8String(L"b", nullptr, std::string("x\xE2\x82\xAC"));
    std::string sValue;
    ASSERT_TRUE(Root.GetAttributeUtf8(L"b", sValue));
    EXPECT_EQ(sValue, "x\xE2\x82\xAC");
    Root.SetTextUtf8("\xC3\xA9t\xC3\xA9");
    ASSERT_TRUE(Root.GetTextUtf8(sValue));
    EXPECT_EQ(sValue, "\xC3\xA9t\xC3\xA9");
    Root.SetAttributeFromCString(L"c", nullptr, L"wide");
    EXPECT_EQ(AttributeText(Root, L"c"), L"wide");
    // A null value still creates the attribute. GetAttribute therefore succeeds and empties the
    // target, where an absent name would make it fail.
    Root.SetAttributeUtf8(L"d", nullptr, nullptr);
    std::wstring wsEmpty = L"x";
    EXPECT_TRUE(Root.GetAttribute(L"d", wsEmpty));
    EXPECT_TRUE(wsEmpty.empty());
}

TEST(XmlElementTest, AttributeLinesRoundTripWithoutNamespaces)
{
    XmlDocument Document;
    const XmlElement Event = Document.CreateRoot(L"tvx:Event", URI);
    Event.SetAttribute(L"tvx:Type", URI, L"Alarm");
    Event.SetAttribute(L"tvx:Text", URI, L"a \"quoted\" <text> & 'more'");
    Event.SetAttributeInt(L"tvx:Channel", URI, 3);
    std::wstring wsLine;
    ASSERT_TRUE(Event.AppendAttributesText(wsLine));
    EXPECT_EQ(wsLine.find(L"xmlns"), std::wstring::npos);
    // The attributes come in sorted order and not in the order they were set: Channel, Text, Type.
    // Each one brings its own leading blank, so the result can be appended directly to text that
    // is already there.
    EXPECT_EQ(wsLine,
              L" tvx:Channel=\"3\" tvx:Text=\"a &quot;quoted&quot; &lt;text&gt; &amp; &apos;more&apos;\""
              L" tvx:Type=\"Alarm\"");

    XmlDocument Reader;
    const XmlElement Read = Reader.CreateRoot(L"tvx:Event", URI);
    Read.SetAttribute(L"tvx:Type", URI, L"Kept");
    // The call fails only when it reaches the end without a closing mark. What it read up to there
    // stays on the element, which the next three checks rely on.
    EXPECT_FALSE(Read.ParseAttributes(wsLine.c_str())); // no closing '/' or '>'
    EXPECT_EQ(AttributeText(Read, L"tvx:Channel"), L"3");
    EXPECT_EQ(AttributeText(Read, L"tvx:Text"), L"a \"quoted\" <text> & 'more'");
    EXPECT_EQ(AttributeText(Read, L"tvx:Type"), L"Kept"); // an existing name keeps its value

    XmlDocument Again;
    const XmlElement ReadAgain = Again.CreateRoot(L"tvx:Event", nullptr);
    EXPECT_TRUE(ReadAgain.ParseAttributes((wsLine + L"/>").c_str()));
    EXPECT_EQ(AttributeText(ReadAgain, L"tvx:Type"), L"Alarm");
    // An unquoted value is refused here just as in a full document.
    EXPECT_FALSE(ReadAgain.ParseAttributes(L" broken=1>"));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
