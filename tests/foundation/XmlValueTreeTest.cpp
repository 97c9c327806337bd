// The XML value tree: parsing, writing, escaping, namespaces and the limits that protect it from
// hostile text.
#include <pthread.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/XmlDocument.h"
#include "foundation/XmlNode.h"
#include "foundation/XmlValueTree.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Parses the text and returns what the writer makes of it. A failed parse leaves the fresh
// document without a root, so the result is empty; pParsed lets a caller see that failure
// directly.
std::wstring WriteBack(const wchar_t* wszText, bool* pParsed = nullptr)
{
    XmlDocument Document;
    const bool bParsed = Document.LoadFromTextW(wszText).IsValid();
    if (pParsed != nullptr)
        *pParsed = bParsed;
    std::wstring wsText;
    Document.ToText(wsText);
    return wsText;
}

struct SRoundTripCase
{
    const wchar_t* m_wszInput;
    const wchar_t* m_wszWritten;
};

TEST(XmlValueTreeTest, ParsesAndWritesOneLine)
{
    // The rows fix the reader's habits. Blanks at the start of each text run go, those at its end
    // stay, and the runs are joined behind the children: "hello \n" and "world" around <b/> become
    // one text after it. Of repeated attributes the first counts. A bad digit in a reference gives
    // U+FFFF, while an unknown or unfinished entity stays as typed and has its & escaped. Any
    // processing instruction, wherever it stands, yields the standard declaration.
    const SRoundTripCase Cases[] = {
        {L"<a/>", L"<a/>"},
        {L"<?xml version='1.0'?><a x='1'>t</a>", L"<?xml version='1.0' encoding='UTF-8'?><a x=\"1\">t</a>"},
        {L"<a>\n  hello \n<b/>\n world</a>", L"<a><b/>hello \nworld</a>"},
        {L"<a q='1' q='2'/>", L"<a q=\"1\"/>"},
        {L"<a b='2' A='1' a='3'/>", L"<a A=\"1\" a=\"3\" b=\"2\"/>"},
        {L"<a>&#65;&#x41;&#X41;</a>", L"<a>AAA</a>"},
        {L"<a>&#x4G;</a>", L"<a>\xFFFF</a>"},
        {L"<a>&foo; &amp; &lt;&gt;&quot;&apos;</a>", L"<a>&amp;foo; &amp; &lt;&gt;&quot;&apos;</a>"},
        {L"<a>&null;</a>", L"<a>&null;</a>"},
        {L"<a>x & y</a>", L"<a>x &amp; y</a>"},
        {L"<a>&#65</a>", L"<a>&amp;#65</a>"},
        {L"<a v = \"x'y\" w='p\"q'/>", L"<a v=\"x&apos;y\" w=\"p&quot;q\"/>"},
        {L"  <a>\t<b>1</b><b>2</b>\r\n</a>  ", L"<a><b>1</b><b>2</b></a>"},
        {L"<a></a>", L"<a/>"},
        {L"<a>   </a>", L"<a/>"},
        {L"<?pi a='1' ?><a/>", L"<?xml version='1.0' encoding='UTF-8'?><a/>"},
        {L"<a/><?late x='1'?>", L"<?xml version='1.0' encoding='UTF-8'?><a/>"},
        {L"<a>t1<b/>t2</a>", L"<a><b/>t1t2</a>"},
        {L"<a:b xmlns:a='u'><a:c/></a:b>", L"<a:b xmlns:a=\"u\"><a:c/></a:b>"},
    };
    for (const SRoundTripCase& Case : Cases)
    {
        bool bParsed = false;
        EXPECT_EQ(WriteBack(Case.m_wszInput, &bParsed), Case.m_wszWritten) << Case.m_wszInput;
        EXPECT_TRUE(bParsed) << Case.m_wszInput;
    }
}

TEST(XmlValueTreeTest, RejectsMalformedText)
{
    // Some of these are well-formed XML that this parser does not take: comments, CDATA, DOCTYPE
    // and a blank before the '>' of an end tag. The others break the structure, such as a second
    // root, text outside the root or a tag left open.
    const wchar_t* const Cases[] = {
        L"",
        L"   \r\n\t",
        L"<a></a >",
        L"<a></b>",
        L"<a/><b/>",
        L"x<a/>",
        L"<a/>x",
        L"<a>",
        L"<a><b></a>",
        L"</a>",
        L"<a/></a>",
        L"<",
        L"<a",
        L"<>",
        L"< a/>",
        L"<a x/>",
        L"<a x=1/>",
        L"<a x='1/>",
        L"<a x='1'",
        L"<a x='1' / >",
        L"<a/ >",
        L"<!-- c --><a/>",
        L"<a><!-- c --></a>",
        L"<a><![CDATA[x]]></a>",
        L"<!DOCTYPE a><a/>",
        L"<?xml version='1.0'><a/>",
        L"<?xml?><a/>",
        L"<a>text",
        L"<a>&amp;</a><",
    };
    // Each text gets a fresh document, so the second check shows that a failed parse leaves no
    // partly built root behind.
    for (const wchar_t* wszCase : Cases)
    {
        XmlDocument Document;
        EXPECT_FALSE(Document.LoadFromTextW(wszCase).IsValid()) << wszCase;
        EXPECT_FALSE(Document.GetRoot().IsValid()) << wszCase;
    }
}

TEST(XmlValueTreeTest, FailedParseKeepsThePreviousRoot)
{
    XmlDocument Document;
    ASSERT_TRUE(Document.LoadFromTextW(L"<old x='1'/>").IsValid());
    // The error shows only at </new>, after new and b have already been read. The old tree may
    // therefore be given up only once the whole text has parsed.
    EXPECT_FALSE(Document.LoadFromTextW(L"<new><b></new>").IsValid());
    std::wstring wsText;
    ASSERT_TRUE(Document.ToText(wsText));
    EXPECT_EQ(wsText, L"<old x=\"1\"/>");
}

TEST(XmlValueTreeTest, NumericReferencesKeepCharactersBeyondTheBasicPlane)
{
    struct SCase
    {
        const wchar_t* m_wszInput;
        std::wstring m_wsText;
    };
    // The two halves combine as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. The twenty-digit number
    // exceeds even 64 bits, so adding up digits without a limit could wrap round to some valid
    // character. A reference with no digits at all adds up to 0.
    const SCase Cases[] = {
        {L"<a>&#x1F600;</a>", std::wstring(1, wchar_t(0x1F600))},
        {L"<a>&#128512;</a>", std::wstring(1, wchar_t(0x1F600))},
        // Two halves of a pair, as a UTF-16 writer would reference them.
        {L"<a>&#xD83D;&#xDE00;</a>", std::wstring(1, wchar_t(0x1F600))},
        // Beyond Unicode: no character, like a bad digit.
        {L"<a>&#x110000;</a>", std::wstring(1, wchar_t(0xFFFF))},
        {L"<a>&#99999999999999999999;</a>", std::wstring(1, wchar_t(0xFFFF))},
        {L"<a>&#;</a>", std::wstring(1, wchar_t(0))},
    };
    for (const SCase& Case : Cases)
    {
        XmlDocument Document;
        const XmlElement Root = Document.LoadFromTextW(Case.m_wszInput);
        ASSERT_TRUE(Root.IsValid()) << Case.m_wszInput;
        std::wstring wsText;
        ASSERT_TRUE(Root.GetText(wsText));
        EXPECT_EQ(wsText, Case.m_wsText) << Case.m_wszInput;
    }
}

TEST(XmlValueTreeTest, Utf8TextIsDecodedAndWrittenAsRealUtf8)
{
    // e-acute (2 bytes), euro (3 bytes), U+1F600 (4 bytes), and U+1F600 as two 3-byte halves.
    const std::string sInput = "<a v='\xC3\xA9\xE2\x82\xAC'>\xF0\x9F\x98\x80|\xED\xA0\xBD\xED\xB8\x80</a>";
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(sInput.data(), sInput.size());
    ASSERT_TRUE(Root.IsValid());
    std::wstring wsValue;
    ASSERT_TRUE(Root.GetAttribute(L"v", wsValue));
    EXPECT_EQ(wsValue, (std::wstring{wchar_t(0xE9), wchar_t(0x20AC)}));
    std::wstring wsText;
    ASSERT_TRUE(Root.GetText(wsText));
    EXPECT_EQ(wsText, (std::wstring{wchar_t(0x1F600), L'|', wchar_t(0x1F600)}));
    std::string sOutput;
    ASSERT_TRUE(Document.ToUtf8Text(sOutput));
    // Both spellings of the character leave as the same four bytes, so the two-halves form is
    // accepted on input but not passed on.
    EXPECT_EQ(sOutput, "<a v=\"\xC3\xA9\xE2\x82\xAC\">\xF0\x9F\x98\x80|\xF0\x9F\x98\x80</a>");
}

// Long ASCII runs are read many bytes at a time; a character that must be written as a reference, or a
// non-ASCII one, anywhere in such a run must still be found.
// The tree keeps UTF-8; what the wide setters hand it that UTF-8 cannot hold is kept as the wide getters
// gave it back before, and every UTF-8 form (getters, writer) shows it as U+FFFD.
TEST(XmlValueTreeTest, WideTextWithoutAUtf8FormKeepsItsWideForm)
{
    struct SCase
    {
        // What the setter is given, what the wide getter must return, and what the UTF-8 getter
        // and writer must show. The first two differ where halves are joined or a value lies
        // beyond Unicode.
        std::wstring m_wsSet;
        std::wstring m_wsWide;
        std::string m_sUtf8;
    };
    const SCase Cases[] = {
        // A lone half comes back as it was set; UTF-8 has no form for it.
        {std::wstring{L'a', wchar_t(0xD800), L'b'}, std::wstring{L'a', wchar_t(0xD800), L'b'},
         "a\xEF\xBF\xBD"
         "b"},
        {std::wstring{wchar_t(0xDC00)}, std::wstring{wchar_t(0xDC00)}, "\xEF\xBF\xBD"},
        // A pair of halves is one character, as the parser reads it.
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, std::wstring{wchar_t(0x1F600)}, "\xF0\x9F\x98\x80"},
        // Low before high: two lone halves.
        {std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}, std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)},
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Beyond Unicode.
        {std::wstring{wchar_t(0x110000)}, std::wstring{wchar_t(0xFFFD)}, "\xEF\xBF\xBD"},
    };
    for (const SCase& Case : Cases)
    {
        XmlDocument Document;
        const XmlElement Root = Document.CreateRoot(L"r", nullptr);
        Root.SetText(Case.m_wsSet);
        Root.SetAttribute(L"v", nullptr, Case.m_wsSet);
        std::wstring wsText;
        std::wstring wsValue;
        ASSERT_TRUE(Root.GetText(wsText));
        ASSERT_TRUE(Root.GetAttribute(L"v", wsValue));
        EXPECT_EQ(wsText, Case.m_wsWide);
        EXPECT_EQ(wsValue, Case.m_wsWide);
        std::string sText;
        std::string sValue;
        ASSERT_TRUE(Root.GetTextUtf8(sText));
        ASSERT_TRUE(Root.GetAttributeUtf8(L"v", sValue));
        EXPECT_EQ(sText, Case.m_sUtf8);
        EXPECT_EQ(sValue, Case.m_sUtf8);
        std::string sXml;
        ASSERT_TRUE(Document.ToUtf8Text(sXml));
        // The UTF-8 text has no room for a lone half and shows U+FFFD, while the wide text below
        // carries the half itself. Only the wide form brings such a value back unchanged.
        EXPECT_EQ(sXml, "<r v=\"" + Case.m_sUtf8 + "\">" + Case.m_sUtf8 + "</r>");
        std::wstring wsXml;
        ASSERT_TRUE(Document.ToText(wsXml));
        EXPECT_EQ(wsXml, L"<r v=\"" + Case.m_wsWide + L"\">" + Case.m_wsWide + L"</r>");
        // The length is counted in wide characters. For the first case it is 6 + 3 + 2 + 3 + 4 =
        // 18, although the UTF-8 text takes 22 bytes because each U+FFFD needs three.
        EXPECT_EQ(Document.GetTree()->GetXMLLength(), wsXml.size());
    }
}

// Parsed UTF-8 strings stay inside the document's own copy, entities replaced where they stood; each
// string still changes alone.
TEST(XmlValueTreeTest, ParsedStringsChangeAloneAndKeepTheirEntitiesReplaced)
{
    // Every replaced entity is shorter than its spelling, so the strings shrink where they stand.
    // The root's text comes in three runs around e and f, and the two halves of one character lie
    // in different runs: they can only be joined once the runs are put together.
    const std::string sInput =
        "<r a='x&amp;y' b='&#xD83D;&#xDE00;&#65;' c='\xC3\xA9&lt;' d='&#xD800;'>t1&gt;<e/>"
        "t2&#xD83D;<f g='&#x85;'/>&#xDE00;</r>";
    const std::wstring wsSmile(1, wchar_t(0x1F600));
    // Only a and the root's text are parameters, since only they are changed below. The values of
    // b, c, d and g are fixed here, so each call also proves that the neighbours were not touched.
    const auto Check = [&](const XmlElement& Root, const std::wstring& wsA, const std::wstring& wsText)
    {
        std::wstring wsValue;
        ASSERT_TRUE(Root.GetAttribute(L"a", wsValue));
        EXPECT_EQ(wsValue, wsA);
        ASSERT_TRUE(Root.GetAttribute(L"b", wsValue));
        EXPECT_EQ(wsValue, wsSmile + L"A");
        ASSERT_TRUE(Root.GetAttribute(L"c", wsValue));
        EXPECT_EQ(wsValue, (std::wstring{wchar_t(0xE9), L'<'}));
        ASSERT_TRUE(Root.GetAttribute(L"d", wsValue));
        EXPECT_EQ(wsValue, std::wstring(1, wchar_t(0xD800)));
        ASSERT_TRUE(Root.GetText(wsValue));
        EXPECT_EQ(wsValue, wsText);
        ASSERT_TRUE(Root.FindChildByName(L"f").GetAttribute(L"g", wsValue));
        EXPECT_EQ(wsValue, std::wstring(1, wchar_t(0x85)));
    };
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(sInput.data(), sInput.size());
    ASSERT_TRUE(Root.IsValid());
    // t1>, t2 with the high half, and the low half behind <f/> have become one text that ends in a
    // single character.
    Check(Root, L"x&y", L"t1>t2" + wsSmile);

    // Written and read again: the same values (the C1 control and the lone half as references or U+FFFD).
    std::string sWritten;
    ASSERT_TRUE(Document.ToUtf8Text(sWritten));
    EXPECT_NE(sWritten.find("a=\"x&amp;y\""), std::string::npos) << sWritten;
    EXPECT_NE(sWritten.find("g=\"&#133;\""), std::string::npos) << sWritten;
    EXPECT_NE(sWritten.find("d=\"\xEF\xBF\xBD\""), std::string::npos) << sWritten;

    // Shorter and longer values: the neighbours keep theirs.
    Root.SetAttribute(L"a", nullptr, L"a much longer value than the one parsed");
    // The new value is far longer than the parsed x&y. Writing it over the old place would run
    // into b, which Check reads next.
    Check(Root, L"a much longer value than the one parsed", L"t1>t2" + wsSmile);
    // Now shorter than the value before, and the text is replaced too; nothing of the longer
    // strings may remain.
    Root.SetAttribute(L"a", nullptr, L"s");
    Root.SetText(L"new");
    Check(Root, L"s", L"new");
    // The wide form is used for the second reading because d holds a lone half. Read back from
    // UTF-8 it would be U+FFFD, and Check would fail.
    std::wstring wsText;
    ASSERT_TRUE(Document.ToText(wsText));
    XmlDocument Again;
    const XmlElement AgainRoot = Again.LoadFromTextW(wsText.c_str());
    ASSERT_TRUE(AgainRoot.IsValid()) << sWritten;
    Check(AgainRoot, L"s", L"new");
}

TEST(XmlValueTreeTest, EveryPlaceOfALongRunIsLookedAt)
{
    struct SCase
    {
        const char* szCharacter;
        const char* szWritten;
        wchar_t wcRead;
    };
    // One character for each reason to leave a fast run: controls, markup, DEL, an entity to
    // replace and a multi-byte sequence. The tab is written as a reference because XML parsers
    // turn a bare one in an attribute into a blank.
    const SCase CASES[] = {{"\x01", "&#1;", wchar_t(1)},
                           {">", "&gt;", L'>'},
                           {"\x7F", "&#127;", wchar_t(0x7F)},
                           {"&amp;", "&amp;", L'&'},
                           {"\"", "&quot;", L'"'},
                           {"\t", "&#9;", L'\t'},
                           {"\xC3\xA9", "\xC3\xA9", wchar_t(0xE9)}};
    for (const SCase& Case : CASES)
    {
        // The character moves through all 40 places of the value, so it meets every offset of a
        // block read at once as well as the seams between blocks and the shorter remainder.
        for (size_t iPlace = 0; iPlace < 40; ++iPlace)
        {
            const std::string sValue =
                std::string(iPlace, 'a') + Case.szCharacter + std::string(39 - iPlace, 'b');
            // The value stands in single quotes so that the '"' case can appear in it unescaped.
            const std::string sInput = "<r v='" + sValue + "'/>";
            XmlDocument Document;
            const XmlElement Root = Document.LoadFromText(sInput.data(), sInput.size());
            ASSERT_TRUE(Root.IsValid()) << sInput;
            std::wstring wsValue;
            ASSERT_TRUE(Root.GetAttribute(L"v", wsValue));
            EXPECT_EQ(wsValue, std::wstring(iPlace, L'a') + Case.wcRead + std::wstring(39 - iPlace, L'b'))
                << sInput;
            std::string sOutput;
            ASSERT_TRUE(Document.ToUtf8Text(sOutput));
            // The runs on both sides must come out whole: a scan that stops one place early or
            // late would lose or double a letter.
            EXPECT_EQ(sOutput, "<r v=\"" + std::string(iPlace, 'a') + Case.szWritten +
                                   std::string(39 - iPlace, 'b') + "\"/>")
                << sInput;
        }
    }
}

// The UTF-8 parser finds names, blanks and tag ends 16 bytes at a time; the wide parser goes character
// by character, so it is the reference: every spelling, with the name ending at every place of a block,
// must parse (or fail) alike and give the same tree.
TEST(XmlValueTreeTest, Utf8TextReadsAsItsWideFormWhereverANameEnds)
{
    // Each N becomes the generated name, while the other letters stay. Malformed spellings are
    // included on purpose, because both parsers must also agree on what they refuse.
    const char* const TEMPLATES[] = {
        "<N k = 'v'>t</N>",
        "<N\tk\t=\t\"v\"/>",
        "<N\r\nk\n=\r'v'></N>",
        "<N k='v' N='w'/>",
        "<r N = 'v' a\t='w'/>",
        "<N/>",
        "<N />",
        "<N>text</N>",
        "<r><N a='1' b = '2'>x</N><N/></r>",
        "<N></N>",
        "<N></N >",
        "<N></Nx>",
        "<Nx></N>",
        "<r><N></r></N>",
        "<N k 'v'/>",
        "<N k='v'",
        "<N",
        "<N k='&amp;\"'>&lt;&#65;</N>",
    };
    int iCases = 0;
    for (const char* szTemplate : TEMPLATES)
    {
        // Up to 34 characters take the end of the name past two blocks of 16 and two places into a
        // third.
        for (size_t iNameLength = 1; iNameLength <= 34; ++iNameLength)
        {
            // The fourth character is a colon, so length 6 gives abc:ef and longer names carry a
            // prefix. Length 1 gives just a, which makes the name in the fifth template repeat the
            // a already there.
            std::string sName;
            for (size_t i = 0; i < iNameLength; ++i)
                sName += i == 3 ? ':' : static_cast<char>('a' + i % 26);
            std::string sInput;
            for (const char* p = szTemplate; *p != 0; ++p)
                sInput += *p == 'N' ? sName : std::string(1, *p);
            // Widening byte by byte is a correct conversion only because the templates and names
            // are pure ASCII.
            const std::wstring wsInput(sInput.begin(), sInput.end());
            XmlDocument Wide;
            XmlDocument Utf8;
            const bool bWide = Wide.LoadFromTextW(wsInput.c_str()).IsValid();
            // No expected result is listed anywhere: whether a spelling is valid is decided by the
            // wide parser.
            ASSERT_EQ(Utf8.LoadFromText(sInput.data(), sInput.size()).IsValid(), bWide) << sInput;
            std::wstring wsWide;
            std::wstring wsUtf8;
            Wide.ToText(wsWide);
            Utf8.ToText(wsUtf8);
            // When both parsers refuse the text, both strings are empty and match.
            EXPECT_EQ(wsUtf8, wsWide) << sInput;
            ++iCases;
        }
    }
    // Guards against a loop that quietly runs short: 18 templates with 34 name lengths make 612
    // cases. A new template needs this number changed.
    EXPECT_EQ(iCases, 18 * 34);
}

TEST(XmlValueTreeTest, InvalidUtf8FailsTheParse)
{
    // FF occurs nowhere in UTF-8, C3 lacks its second byte, and a lone 80 continues nothing. The
    // overlong pair C0 BC spells 3C, which would slip a '<' past a scanner that looks at bytes
    // only. The last two are sequences cut short, one in a name and one after the root has already
    // closed.
    const std::string Cases[] = {
        "<a>\xFF</a>",
        "<a>\xC3(</a>",
        "<a>\xC0\xBC</a>",         // overlong '<'
        "<a>\xF4\x90\x80\x80</a>", // beyond U+10FFFF
        "<a x='\x80'/>",
        "<\xE2\x82/>",
        "<a/>\xC3",
    };
    for (const std::string& sCase : Cases)
    {
        XmlDocument Document;
        EXPECT_FALSE(Document.LoadFromText(sCase.data(), sCase.size()).IsValid()) << sCase;
    }
}

TEST(XmlValueTreeTest, Utf8TextEndsAtItsFirstZeroByte)
{
    // The size 23 covers the 8 bytes of the element, the zero and the 14 bytes behind it. The
    // parse succeeds, so those 14 are never read as markup, where text behind the root would be an
    // error.
    const std::string sInput("<a>x</a>\0binary payload", 23);
    XmlDocument Document;
    EXPECT_TRUE(Document.LoadFromText(sInput.data(), sInput.size()).IsValid());
    // Here the zero comes before the end tag. What remains is <a>x, an element left open, so the
    // same rule makes this parse fail.
    const std::string sCut("<a>x\0</a>", 9);
    EXPECT_FALSE(Document.LoadFromText(sCut.data(), sCut.size()).IsValid());
}

TEST(XmlValueTreeTest, WritesTheSixSpecialCharactersAsEntities)
{
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"r", nullptr);
    // The explicit 9 keeps the zero at the second place inside the string. The plain 0 in front of
    // it checks that the digit is not mistaken for the character.
    const std::wstring wsSpecial(L"0\0\"&'<>\x01\xE9", 9);
    Root.SetAttribute(L"v", nullptr, wsSpecial);
    Root.SetText(wsSpecial);
    std::wstring wsText;
    ASSERT_TRUE(Document.ToText(wsText));
    // &null; is this library's own entity, as XML has no way to write character 0. U+00E9 needs no
    // entity and stays.
    EXPECT_EQ(
        wsText,
        L"<r v=\"0&null;&quot;&amp;&apos;&lt;&gt;&#1;\xE9\">0&null;&quot;&amp;&apos;&lt;&gt;&#1;\xE9</r>");
    // The length has to count each character at its written size, for instance six for the zero
    // and five for &amp;.
    EXPECT_EQ(Document.GetTree()->GetXMLLength(), wsText.size());

    XmlDocument Reloaded;
    const XmlElement ReloadedRoot = Reloaded.LoadFromTextW(wsText.c_str());
    ASSERT_TRUE(ReloadedRoot.IsValid());
    std::wstring wsValue;
    ASSERT_TRUE(ReloadedRoot.GetAttribute(L"v", wsValue));
    EXPECT_EQ(wsValue, wsSpecial);
    ASSERT_TRUE(ReloadedRoot.GetText(wsValue));
    EXPECT_EQ(wsValue, wsSpecial);
}

TEST(XmlValueTreeTest, LengthMatchesTheWrittenText)
{
    // The first input gives only a version, while the written declaration also names an encoding.
    // The length must describe the output, so measuring the input would give a smaller number.
    const wchar_t* const Cases[] = {
        L"<?xml version='1.0'?><a x='&lt;1&gt;'><b>&amp;</b><c/><d>t</d>tail</a>",
        L"<a/>",
        L"<a><b><c><d/></c></b></a>",
    };
    for (const wchar_t* wszCase : Cases)
    {
        XmlDocument Document;
        ASSERT_TRUE(Document.LoadFromTextW(wszCase).IsValid());
        std::wstring wsText;
        ASSERT_TRUE(Document.ToText(wsText));
        EXPECT_EQ(Document.GetTree()->GetXMLLength(), wsText.size()) << wszCase;
    }
}

TEST(XmlValueTreeTest, DeclaresEachNamespaceOnceOnTheHighestElement)
{
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"tvx:Message", L"U");
    const XmlElement Same = Root.AddChild(L"tvx:DeviceID", L"U");
    // The same prefix with another URI: X needs a declaration of its own that hides the root's,
    // and Y below it inherits V without repeating it.
    const XmlElement Other = Root.AddChild(L"tvx:X", L"V");
    const XmlElement Inner = Other.AddChild(L"tvx:Y", L"V");
    // A null or empty URI means that nothing is declared. The name keeps its prefix and simply
    // falls under the root's declaration.
    Root.AddChild(L"tvx:NoUri", nullptr);
    Root.AddChild(L"tvx:EmptyUri", L"");
    // A name without a prefix gets a default declaration, xmlns="W", which applies to this element
    // and not to its siblings.
    Root.AddChild(L"plain", L"W");
    std::wstring wsText;
    ASSERT_TRUE(Document.ToText(wsText));
    EXPECT_EQ(wsText, L"<tvx:Message xmlns:tvx=\"U\"><tvx:DeviceID/><tvx:X xmlns:tvx=\"V\"><tvx:Y/></tvx:X>"
                      L"<tvx:NoUri/><tvx:EmptyUri/><plain xmlns=\"W\"/></tvx:Message>");

    std::string_view LocalName;
    std::string_view Uri;
    // Y carries no declaration in the text; its URI comes from the nearest element above that
    // binds tvx, which is X and not the root.
    ASSERT_TRUE(Inner.GetNode()->GetNamespace(LocalName, Uri));
    EXPECT_EQ(LocalName, "Y");
    EXPECT_EQ(Uri, "V");
    // The prefix may be passed with its colon, as here, or without it, as in the next lookup.
    ASSERT_TRUE(Same.GetNode()->ResolvePrefix("tvx:", Uri));
    EXPECT_EQ(Uri, "U");
    // A failed lookup also empties the output, so the U left by the call before cannot be taken
    // for an answer.
    EXPECT_FALSE(Same.GetNode()->ResolvePrefix("other", Uri));
    EXPECT_TRUE(Uri.empty());
}

TEST(XmlValueTreeTest, AttributesSortByUtf16CodeUnits)
{
    // U+FF21 sorts after U+1F600 in UTF-16 (0xFF21 > 0xD83D), though not by code point.
    const std::wstring wsHigh(1, wchar_t(0xFF21));
    const std::wstring wsSupplementary(1, wchar_t(0x1F600));
    // Plain code unit order, so capitals come before small letters and a string comes before any
    // longer one that begins with it.
    EXPECT_LT(CompareUtf16Ordinal(L"B", L"a"), 0);
    EXPECT_LT(CompareUtf16Ordinal(L"a", L"ab"), 0);
    EXPECT_EQ(CompareUtf16Ordinal(L"ab", L"ab"), 0);
    EXPECT_LT(CompareUtf16Ordinal(wsSupplementary, wsHigh), 0);
    // The first half D83D is compared with D7FF, the last unit below the surrogates, so the
    // character sorts after everything up to there and before U+E000 and higher.
    EXPECT_GT(CompareUtf16Ordinal(wsSupplementary, L"\xD7FF"), 0);
    // Both begin with D83D, so the second halves DE00 and DE01 have to decide.
    EXPECT_LT(CompareUtf16Ordinal(std::wstring(1, wchar_t(0x1F600)), std::wstring(1, wchar_t(0x1F601))), 0);
}

TEST(XmlValueTreeTest, ManyAttributesStayOrderedAndUnique)
{
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"r", nullptr);
    // Counts down and sets each of the 50 names twice. n7 gets 57 first and 7 later, so the final
    // 7 shows that setting an existing name replaces its value, unlike a repeat in parsed text.
    for (int i = 99; i >= 0; --i)
        Root.SetAttributeInt((L"n" + std::to_wstring(i % 50)).c_str(), nullptr, i);
    const SXMLNode* pNode = Root.GetNode();
    ASSERT_EQ(pNode->m_uiAttributeCount, 50u);
    // Strictly less for each pair of neighbours proves the order and the uniqueness together. The
    // order is by text, so n10 stands before n2.
    for (uint32_t i = 1; i < pNode->m_uiAttributeCount; ++i)
        EXPECT_LT(CompareUtf16Ordinal(pNode->m_pAttributes[i - 1].m_Name.View(),
                                      pNode->m_pAttributes[i].m_Name.View()),
                  0);
    int32_t iValue = -1;
    ASSERT_TRUE(Root.GetAttributeInt(L"n7", iValue));
    EXPECT_EQ(iValue, 7);
}

TEST(XmlValueTreeTest, EscapingHelpers)
{
    // The length 9 includes the zero at the end, which must become &null; and not end the work
    // early.
    std::wstring wsText(L"a<b>&\"c'\0", 9);
    EscapeXmlTextW(wsText);
    EXPECT_EQ(wsText, L"a&lt;b&gt;&amp;&quot;c&apos;&null;");
    std::wstring wsPlain(L"plain \xE9");
    EscapeXmlTextW(wsPlain);
    EXPECT_EQ(wsPlain, L"plain \xE9");
    // The bytes of a multi-byte character all lie above 7F and can never be mistaken for markup,
    // so they pass unchanged.
    std::string sText("x<y & \xC3\xA9");
    EscapeXmlTextUtf8(sText);
    EXPECT_EQ(sText, "x&lt;y &amp; \xC3\xA9");
}

TEST(XmlValueTreeTest, NestingBeyondTheLimitIsRefused)
{
    std::wstring wsWithin;
    std::wstring wsBeyond;
    // Opens exactly as many levels as the limit allows, the root included. The second text uses <=
    // and so has one level more, which places the border exactly.
    for (int i = 0; i < MAX_XML_NESTING_DEPTH; ++i)
        wsWithin += L"<a>";
    for (int i = 0; i < MAX_XML_NESTING_DEPTH; ++i)
        wsWithin += L"</a>";
    for (int i = 0; i <= MAX_XML_NESTING_DEPTH; ++i)
        wsBeyond += L"<a>";
    for (int i = 0; i <= MAX_XML_NESTING_DEPTH; ++i)
        wsBeyond += L"</a>";
    XmlDocument Document;
    EXPECT_TRUE(Document.LoadFromTextW(wsWithin.c_str()).IsValid());
    EXPECT_FALSE(Document.LoadFromTextW(wsBeyond.c_str()).IsValid());
    // Many siblings are no nesting.
    std::wstring wsWide = L"<a>";
    for (int i = 0; i < 10000; ++i)
        wsWide += L"<b/>";
    wsWide += L"</a>";
    EXPECT_TRUE(Document.LoadFromTextW(wsWide.c_str()).IsValid());
}

// Builds, writes, parses back and destroys a tree far deeper than the parser accepts, on a thread with
// the engine's 100,000-byte stack: nothing in the tree may recurse per level.
void* BuildDeepTree(void* pResult)
{
    // As many levels as the stack has bytes. Even the smallest recursive frame per level would
    // overflow it, and the whole test program would crash.
    constexpr int DEPTH = 100000;
    auto* pOk = static_cast<bool*>(pResult);
    {
        // The inner scope makes both documents end on this thread, so that taking the tree apart
        // also has to manage with the small stack.
        XmlDocument Document;
        XmlElement Element = Document.CreateRoot(L"d", nullptr);
        // Starts at 1 because the root is already the first level. An invalid element ends the
        // loop early, and the size check below then fails.
        for (int i = 1; i < DEPTH && Element.IsValid(); ++i)
            Element = Element.AddChild(L"d", nullptr);
        Element.SetText(L"leaf");
        std::wstring wsText;
        const bool bWritten = Document.ToText(wsText);
        const bool bLength = wsText.size() == Document.GetTree()->GetXMLLength();
        // Each level writes <d> and </d>, 7 characters, and the text leaf adds 4, which makes
        // 700004 in all.
        const bool bShape = wsText.size() == size_t(DEPTH) * 7 + 4;
        XmlDocument Copy;
        // The text is well formed, so the depth alone is the reason to refuse it. The refusal
        // itself must not use stack per level either.
        const bool bRefused = !Copy.LoadFromTextW(wsText.c_str()).IsValid();
        *pOk = bWritten && bLength && bRefused && bShape;
        // Half of the tree goes with its root's first child, the rest with the document.
        XmlElement Middle = Document.GetRoot();
        // After 50000 steps down, removing the child takes 49999 levels away in one call. This
        // covers the removal of a subtree apart from the end of a document.
        for (int i = 0; i < DEPTH / 2; ++i)
            Middle = Middle.GetFirstChild();
        *pOk = *pOk && Middle.RemoveLastChild();
    }
    return nullptr;
}

TEST(XmlValueTreeTest, DeepTreesAreWrittenAndDestroyedWithoutRecursion)
{
    pthread_attr_t Attributes;
    ASSERT_EQ(pthread_attr_init(&Attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&Attributes, 100000), 0);
    // Starts as false, so a thread that returns without setting it fails the test.
    bool bOk = false;
    pthread_t Thread;
    ASSERT_EQ(pthread_create(&Thread, &Attributes, BuildDeepTree, &bOk), 0);
    // The thread writes into bOk on this function's stack, so the join must come before the value
    // is read and before the function returns.
    pthread_join(Thread, nullptr);
    pthread_attr_destroy(&Attributes);
    EXPECT_TRUE(bOk);
}

TEST(XmlValueTreeTest, AFourMegabyteElementOfAttributesParses)
{
    // Names in falling order, each of which a table kept sorted while reading would insert at its
    // front, and a repeated name at the end whose first value must stay.
    const int iCount = 260000;
    std::string sText = "<r";
    for (int i = iCount; i > 0; --i)
        sText += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    sText += " a1='late'/>";
    ASSERT_GT(sText.size(), size_t(4) << 20);
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(sText.data(), sText.size());
    ASSERT_TRUE(Root.IsValid());
    const SXMLNode* pNode = Root.GetNode();
    // The repeated a1 adds no entry, so the count is that of the loop and not one more.
    ASSERT_EQ(pNode->m_uiAttributeCount, uint32_t(iCount));
    // ASSERT ends the test at the first wrong pair; with EXPECT a broken order could print a
    // message for each of the 260000 entries.
    for (uint32_t i = 1; i < pNode->m_uiAttributeCount; ++i)
        ASSERT_LT(CompareUtf16Ordinal(pNode->m_pAttributes[i - 1].m_Name.View(),
                                      pNode->m_pAttributes[i].m_Name.View()),
                  0);
    std::wstring wsValue;
    ASSERT_TRUE(Root.GetAttribute(L"a1", wsValue));
    // a1 was the last name of the loop and is followed directly by its repeat, so "late" would
    // show up here if the later value won.
    EXPECT_EQ(wsValue, L"1");
    ASSERT_TRUE(Root.GetAttribute(L"a260000", wsValue));
    EXPECT_EQ(wsValue, L"260000");
}

TEST(XmlValueTreeTest, AnAttributeLineKeepsTheValuesTheElementHasAndTheFirstOfARepeat)
{
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"r", nullptr);
    Root.SetAttribute(L"m", nullptr, L"kept");
    // Meets both rules in one line: m exists on the element and keeps its value, z repeats within
    // the line and keeps its first. The new names are then merged into sorted order around m.
    ASSERT_TRUE(ParseXmlAttributes(Root.GetNode(), L"z='1' m='new' b='2' z='3' a='4'>", 0));
    std::wstring wsText;
    ASSERT_TRUE(Document.ToText(wsText));
    EXPECT_EQ(wsText, L"<r a=\"4\" b=\"2\" m=\"kept\" z=\"1\"/>");
}

// What the writer makes of blanks and control characters in an attribute value and in a text, so
// that any XML parser, and ours, reads the same characters back.
TEST(XmlValueTreeTest, BlanksAndControlCharactersTravelAsReferences)
{
    struct SCase
    {
        std::wstring m_wsValue;
        const wchar_t* m_wszAttribute;
        const wchar_t* m_wszText;
    };
    // In attributes a bare tab, CR or LF would be read as a blank, so all three become references.
    // In text only CR needs that, since XML reads CR LF as LF alone. Blanks at the start of a text
    // are written as references too, because this reader drops them; a text of three blanks
    // therefore consists of references only. DEL and the controls from 80 to 9F are also
    // referenced, while U+00A0 is not.
    const SCase Cases[] = {
        {L" secret", L" secret", L"&#32;secret"},
        {L"\t\r\n x", L"&#9;&#13;&#10; x", L"&#9;&#13;&#10;&#32;x"},
        {L"a\r\nb\tc", L"a&#13;&#10;b&#9;c", L"a&#13;\nb\tc"},
        {std::wstring(L"\x01\x1F\x7F\x85\x9F\xA0", 6), L"&#1;&#31;&#127;&#133;&#159;\xA0",
         L"&#1;&#31;&#127;&#133;&#159;\xA0"},
        {L"trail ", L"trail ", L"trail "},
        {L"   ", L"   ", L"&#32;&#32;&#32;"},
    };
    for (const SCase& Case : Cases)
    {
        XmlDocument Document;
        const XmlElement Root = Document.CreateRoot(L"r", nullptr);
        Root.SetAttribute(L"v", nullptr, Case.m_wsValue);
        Root.AddChild(L"t", nullptr).SetText(Case.m_wsValue);
        Root.SetText(Case.m_wsValue);
        std::wstring wsText;
        ASSERT_TRUE(Document.ToText(wsText));
        // The root's own text follows its child in the output, so the same text form appears
        // twice, once in each element.
        EXPECT_EQ(wsText, std::wstring(L"<r v=\"") + Case.m_wszAttribute + L"\"><t>" + Case.m_wszText +
                              L"</t>" + Case.m_wszText + L"</r>");
        EXPECT_EQ(Document.GetTree()->GetXMLLength(), wsText.size());
        std::string sText;
        ASSERT_TRUE(Document.ToUtf8Text(sText));
        // Two documents, so that the wide and the UTF-8 parser each read the writer's matching
        // form. They are declared outside the loop and outlive the handles it goes through.
        XmlDocument Wide;
        XmlDocument Narrow;
        for (const XmlElement& Read :
             {Wide.LoadFromTextW(wsText.c_str()), Narrow.LoadFromText(sText.data(), sText.size())})
        {
            ASSERT_TRUE(Read.IsValid()) << sText;
            std::wstring wsValue;
            ASSERT_TRUE(Read.GetAttribute(L"v", wsValue));
            EXPECT_EQ(wsValue, Case.m_wsValue) << sText;
            ASSERT_TRUE(Read.GetText(wsValue));
            EXPECT_EQ(wsValue, Case.m_wsValue) << sText;
            ASSERT_TRUE(Read.GetFirstChild().GetText(wsValue));
            EXPECT_EQ(wsValue, Case.m_wsValue) << sText;
        }
    }
}

TEST(XmlValueTreeTest, SecretNamesAreKnownByTheirLastWords)
{
    // The prefix before a colon is ignored and so is the case. A short word such as Pin counts
    // when it begins at a capital, behind a mark or at the start of the name.
    for (const wchar_t* wszName : {L"Password",
                                   L"tvx:ConfigPassword",
                                   L"tvx:SMSCommandAuthCode",
                                   L"smscommandauthcode",
                                   L"PIN",
                                   L"Pin",
                                   L"PinCode",
                                   L"SIM_PIN",
                                   L"pass",
                                   L"PassPhrase",
                                   L"passwd",
                                   L"pwd",
                                   L"tvx:Key",
                                   L"StreamKey",
                                   L"api_key",
                                   L"AccessToken",
                                   L"ClientSecret",
                                   L"Credentials",
                                   L"PasswordHash",
                                   L"x:Digest"})
        EXPECT_TRUE(IsSecretXmlName(wszName)) << wszName;
    // Near misses: the word stands at the front and not at the end, as in KeyFrame, or no new word
    // begins where it does, as in Spin and Compass.
    for (const wchar_t* wszName : {L"Passive", L"Ping", L"KeyFrame", L"Name", L"Spin", L"UserName",
                                   L"Compass", L"Keyboard", L"Value", L"tvx:Text", L""})
        EXPECT_FALSE(IsSecretXmlName(wszName)) << wszName;
}

TEST(XmlValueTreeTest, LoggableTextMasksEverySecretOnTheTree)
{
    // A secret element hides its text, its attributes and everything below it, while its siblings
    // stay readable. An attribute value can name a secret as well: Name='ConfigPassword' hides
    // Value and the text but stays visible itself. An element without content has nothing to hide
    // and gets no mask.
    const std::pair<const char*, const char*> Cases[] = {
        {"<a tvx:SMSCommandAuthCode='hunter2' User='bob'/>",
         "<a User=\"bob\" tvx:SMSCommandAuthCode=\"***\"/>"},
        {"<c><Password x='a/b'>hunter2</Password><n>1</n></c>",
         "<c><Password x=\"***\">***</Password><n>1</n></c>"},
        {"<c><Pin>hunter2</Pin><PassPhrase>hunter2</PassPhrase><Pass>hunter2</Pass><Ping>5</Ping>"
         "<Passive>True</Passive><KeyFrame>1</KeyFrame></c>",
         "<c><Pin>***</Pin><PassPhrase>***</PassPhrase><Pass>***</Pass><Ping>5</Ping>"
         "<Passive>True</Passive><KeyFrame>1</KeyFrame></c>"},
        {"<c><Credentials User='hunter2'><Name>hunter2</Name><x><y>hunter2</y></x></Credentials><z>1</z></c>",
         "<c><Credentials User=\"***\"><Name>***</Name><x><y>***</y></x></Credentials><z>1</z></c>"},
        {"<m xmlns:tvx='u'><tvx:P tvx:Name='ConfigPassword' tvx:Value='hunter2'>hunter2</tvx:P>"
         "<tvx:P tvx:Name='Port' tvx:Value='80'/></m>",
         "<m xmlns:tvx=\"u\"><tvx:P tvx:Name=\"ConfigPassword\" tvx:Value=\"***\">***</tvx:P>"
         "<tvx:P tvx:Name=\"Port\" tvx:Value=\"80\"/></m>"},
        {"<Password/>", "<Password/>"},
    };
    for (const auto& [szInput, szExpected] : Cases)
    {
        XmlDocument Document;
        ASSERT_TRUE(Document.LoadFromText(szInput, std::strlen(szInput)).IsValid()) << szInput;
        std::string sLogged;
        ASSERT_TRUE(Document.GetTree()->ToLoggableUtf8(sLogged));
        EXPECT_EQ(sLogged, szExpected);
        // The tree itself is left as it was.
        std::string sPlain;
        ASSERT_TRUE(Document.ToUtf8Text(sPlain));
        // The mask may exist only in the logged text. No input contains three asterisks, so
        // finding them here would mean that masking had changed the tree.
        EXPECT_EQ(sPlain.find("***"), std::string::npos);
    }
}

TEST(XmlValueTreeTest, SecretNamesAreKnownByTheirLastLettersAlsoInLongNames)
{
    // Only a name's last letters and digits decide; words that begin further back are too long to
    // be one of the listed words.
    for (const char* szName : {"MyVeryLongAndWordyPassword", "XXXXXXXXXXXXXXXXPin",
                               "abcdefghijklmnopqrstuvwxyz_pass", "SMS_Auth_Code", "ThisIsTheCredentials",
                               "x_pin", "tvx:Deeply.Nested.Name.For.A.Session_Key", "A1B2C3D4E5F6token"})
        EXPECT_TRUE(IsSecretXmlName(std::string_view(szName))) << szName;
    // Each name fails for its ending: a digit or letter follows the word, another word comes last,
    // or pin continues a run of small letters. A name of marks only, like ":" or "__", has no last
    // word at all.
    for (const char* szName :
         {"Superpassword1", "CredentialsX", "Averylongnamethatendsinpin", "xpin", "Passwordless",
          "KeyFrameIntervalInSeconds", "Port12", "tvx:Value", ":", "__", "Token_Count"})
        EXPECT_FALSE(IsSecretXmlName(std::string_view(szName))) << szName;
}

TEST(XmlValueTreeTest, EveryListedSecretWordIsKnownInEveryCaseAndPlace)
{
    // Most names are answered from their last two letters alone: every word and ending of the lists
    // must still get through that first look, in any case, behind a prefix and before trailing marks.
    for (const std::string Word :
         {"password", "passwd", "pwd",        "pass",        "passphrase", "passcode", "pin",
          "pincode",  "secret", "credential", "credentials", "key",        "token",    "authcode",
          "hash",     "digest", "apikey",     "privatekey",  "sessionkey", "authkey"})
    {
        // The shift from small to capital letters below is plain arithmetic, so the words in the
        // list must consist of a to z only.
        std::string Upper = Word;
        for (char& c : Upper)
            c = static_cast<char>(c - 'a' + 'A');
        const std::string Capitalised = Upper.substr(0, 1) + Word.substr(1);
        // Seven spellings for each word. In the last one the word is recognised by the step from
        // the small e of Device to a capital, and Word + "__" checks that marks at the end are
        // skipped before the last letters are taken.
        for (const std::string& Name : {Word, Upper, "tvx:" + Capitalised, "My_" + Word, Word + "__",
                                        "a.b:" + Capitalised, "Device" + Upper})
        {
            // Both overloads are asked, as the narrow and the wide form have to give the same
            // answer for every spelling.
            EXPECT_TRUE(IsSecretXmlName(std::string_view(Name))) << Name;
            EXPECT_TRUE(IsSecretXmlName(std::wstring(Name.begin(), Name.end()))) << Name;
        }
    }
    // Includes names with fewer than two letters or digits to look at and one where a non-ASCII
    // character stands before the last letter, so a look at the last two must cope with finding
    // less.
    for (const char* szName : {"tvx:Value", "tvx:Name", "Port12", "x", "tvx:", "t", "9", "a:b", "\xC3\xA9t"})
        EXPECT_FALSE(IsSecretXmlName(std::string_view(szName))) << szName;
}

TEST(XmlValueTreeTest, ATreeHoldsSecretsExactlyWhenMaskingCouldChangeIt)
{
    // Twenty harmless elements of one name. The two texts derived from it add a twenty-first with
    // the same name that does hold a secret, so an answer drawn from the earlier ones would be
    // wrong.
    std::string sMany = "<a>";
    for (int i = 0; i < 20; ++i)
        sMany += "<tvx:Value tvx:Name='Port" + std::to_string(i) + "'>" + std::to_string(i) + "</tvx:Value>";
    const std::string sManyThenSecret = sMany + "<tvx:Value tvx:Name='Port'  tvx:ApiKey='k'/></a>";
    const std::string sManyThenNamedSecret = sMany + "<tvx:Value tvx:Name='DevicePassword'>x</tvx:Value></a>";
    // Closed only now, because the two texts above continue from the open form.
    sMany += "</a>";
    const std::pair<std::string, bool> Cases[] = {
        {"<a><b Name='Password'>x</b></a>", true},
        {"<a x:Key='1'/>", true},
        {"<a><c/><AccessToken>t</AccessToken></a>", true},
        {"<a><b><c><d><e PIN='1'/></d></c></b></a>", true},
        {"<a><Value Name='Port1'>1</Value><Passive>1</Passive></a>", false},
        {"<Message><Status Type='4'/></Message>", false},
        {sMany, false},
        {sManyThenSecret, true},
        {sManyThenNamedSecret, true},
    };
    for (const auto& [sText, bSecrets] : Cases)
    {
        XmlDocument Document;
        ASSERT_TRUE(Document.LoadFromText(sText.data(), sText.size()).IsValid()) << sText;
        EXPECT_EQ(Document.GetTree()->HoldsSecrets(), bSecrets) << sText;
        std::string sPlain;
        std::string sLogged;
        ASSERT_TRUE(Document.GetTree()->ToUtf8(sPlain));
        ASSERT_TRUE(Document.GetTree()->ToLoggableUtf8(sLogged));
        // Ties the quick answer to the real effect: the logged text differs from the plain one
        // exactly when HoldsSecrets says so. New cases with a secret need a value in it, as an
        // empty one such as <Password/> is logged unchanged.
        EXPECT_EQ(sPlain != sLogged, bSecrets) << sText;
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
