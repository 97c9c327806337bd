// Documents: text and file forms, encodings of files, and checks of the writer's output by xmllint.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileTestSupport.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"
#include "foundation/XmlValueTree.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CCapturingLogger;
using test::CTemporaryDirectory;
using test::ReadWholeFile;
using test::RunCommand;
using test::WriteWholeFile;

// Elements and attributes get this URI next to their tvx: names. The writer turns it into an
// xmlns:tvx declaration on its own, so expected texts contain one although no test sets such an
// attribute.
const wchar_t URI[] = L"urn:talvex:test";

// The tree's text without a declaration in front, for comparing trees whatever their source.
std::wstring TreeText(const XmlDocument& Document)
{
    std::wstring wsText;
    // The result is ignored on purpose: a document without a root leaves the string empty, so
    // comparing it with a real tree fails instead of passing.
    Document.ToText(wsText);
    // A document read from text that had a declaration writes this one in front, while a tree made
    // by CreateRoot writes none. compare() clamps its length, so a text shorter than the
    // declaration simply does not match.
    const std::wstring wsDeclaration = L"<?xml version='1.0' encoding='UTF-8'?>";
    if (wsText.compare(0, wsDeclaration.size(), wsDeclaration) == 0)
        wsText.erase(0, wsDeclaration.size());
    return wsText;
}

// A status-like document with namespaces, nesting, special and non-ASCII characters.
void BuildSample(XmlDocument& Document)
{
    const XmlElement Root = Document.CreateRoot(L"tvx:Message", URI);
    const XmlElement Status = Root.AddChild(L"tvx:Status", URI);
    // Holds all five characters that markup reserves, so the value survives only if the writer
    // escapes and the reader restores each of them.
    Status.SetAttribute(L"tvx:DeviceID", URI, L"Cam <7> & \"friends\" 'n' co");
    Status.SetAttributeInt(L"tvx:Battery", URI, 87);
    Status.SetAttributeDouble(L"tvx:Latitude", URI, 47.123456);
    // The last element is a whole code point in one wchar_t, which relies on the 32-bit wchar_t of
    // Linux.
    Status.SetAttribute(L"tvx:Name", URI,
                        std::wstring{L'K', wchar_t(0xF6), L'l', L'n', L' ', wchar_t(0x1F600)});
    // AddChild appends even when the name exists, so this gives three siblings of one name; ports
    // 0 and 2 hold true, port 1 holds false.
    for (int i = 0; i < 3; ++i)
    {
        const XmlElement Port = Status.AddChild(L"tvx:Port", URI);
        Port.SetAttributeInt(L"tvx:Index", URI, i);
        Port.SetBool(i % 2 == 0);
    }
    Status.AddChild(L"tvx:Empty", URI);
    Root.AddChild(L"tvx:Text", URI)
        .SetText(std::wstring{L'a', L'<', L'b', L'>', L'&', wchar_t(0x20AC), wchar_t(0x10348)});
    // A second namespace inside the first: the prefix is declared on the outer element and the
    // inner one inherits it.
    Root.AddChild(L"other:Thing", L"urn:other").AddChild(L"other:Inner", L"urn:other");
}

// Single quotes stop the shell from splitting or expanding the path. Nothing inside is escaped, so
// the path must not contain a single quote itself.
std::string Quote(const std::string& sPath)
{
    return "'" + sPath + "'";
}

TEST(XmlDocumentTest, TextHasNoMarkAndFilesHaveOne)
{
    CTemporaryDirectory Directory;
    XmlDocument Document;
    Document.CreateRoot(L"tvx:Message", URI).SetAttribute(L"tvx:A", URI, L"1");
    std::string sText;
    // The message form carries neither a mark nor a declaration; the file form below is the same
    // bytes behind the three-byte UTF-8 mark EF BB BF.
    ASSERT_TRUE(Document.ToUtf8Text(sText));
    EXPECT_EQ(sText, "<tvx:Message tvx:A=\"1\" xmlns:tvx=\"urn:talvex:test\"/>");
    ASSERT_TRUE(Document.SaveToFile(Directory.Wide("a.xml").c_str()));
    const std::vector<uint8_t> Bytes = ReadWholeFile(Directory.Narrow("a.xml"));
    // ASSERT and not EXPECT, because the indexing and begin() + 3 below would run past the end of
    // a shorter file.
    ASSERT_GE(Bytes.size(), 3u);
    EXPECT_EQ(Bytes[0], 0xEF);
    EXPECT_EQ(Bytes[1], 0xBB);
    EXPECT_EQ(Bytes[2], 0xBF);
    EXPECT_EQ(std::string(Bytes.begin() + 3, Bytes.end()), sText);

    // Appending keeps what the text held before.
    std::string sAppended = "<?head?>";
    ASSERT_TRUE(Document.AppendUtf8Text(sAppended));
    EXPECT_EQ(sAppended, "<?head?>" + sText);

    XmlDocument Empty;
    std::string sEmpty = "x";
    // On a document without a root the calls treat their target differently: AppendUtf8Text and
    // ToText leave it alone, ToUtf8Text empties it. Callers may depend on either, so both are
    // pinned here.
    EXPECT_FALSE(Empty.AppendUtf8Text(sEmpty));
    EXPECT_EQ(sEmpty, "x");
    EXPECT_FALSE(Empty.ToUtf8Text(sEmpty));
    EXPECT_TRUE(sEmpty.empty());
    std::wstring wsEmpty = L"untouched";
    EXPECT_FALSE(Empty.ToText(wsEmpty));
    EXPECT_EQ(wsEmpty, L"untouched");
    EXPECT_FALSE(Empty.SaveToFile(Directory.Wide("empty.xml").c_str()));
}

TEST(XmlDocumentTest, SavedTreeLoadsBackEqual)
{
    CTemporaryDirectory Directory;
    XmlDocument Document;
    BuildSample(Document);
    // A character 0 travels as "&null;".
    Document.GetRoot().AddChild(L"tvx:Zero", URI).SetText(std::wstring(L"a\0b", 3));
    const std::wstring wsPath = Directory.Wide("sample.xml");
    ASSERT_TRUE(Document.SaveToFile(wsPath.c_str()));
    XmlDocument Loaded;
    ASSERT_TRUE(Loaded.LoadFromFile(wsPath.c_str()).IsValid());
    // Comparing the written texts covers names, attributes, order and content at once, since the
    // writer is deterministic about all of them.
    EXPECT_EQ(TreeText(Loaded), TreeText(Document));
    std::wstring wsZero;
    Loaded.GetRoot().FindChildByName(L"tvx:Zero").GetText(wsZero);
    // The length 3 has to be given: without it the literal would end at its zero and the
    // comparison would be with "a" alone.
    EXPECT_EQ(wsZero, std::wstring(L"a\0b", 3));
}

TEST(XmlDocumentTest, CopiesShareTheTree)
{
    XmlDocument Copy;
    {
        // The inner scope ends before the check, so Copy alone must keep the tree alive.
        XmlDocument Document;
        Document.CreateRoot(L"a", nullptr);
        Copy = Document;
        // The child is added through a third handle after Copy was assigned. Copy shows it only if
        // all three refer to one tree; a deep copy would still read <a/>.
        XmlDocument Third(Document);
        Third.GetRoot().AddChild(L"b", nullptr);
    }
    std::string sText;
    ASSERT_TRUE(Copy.ToUtf8Text(sText));
    EXPECT_EQ(sText, "<a><b/></a>");
    // Going through a reference makes this a self-assignment. An operator that let go of its own
    // tree before taking the other's would leave no valid root.
    const XmlDocument& Same = Copy;
    Copy = Same;
    EXPECT_TRUE(Copy.GetRoot().IsValid());
}

TEST(XmlDocumentTest, ReadsUtf8AndUtf16Files)
{
    CTemporaryDirectory Directory;
    // U+1F600 and U+10348 become surrogate pairs in UTF-16.
    const std::string sText = "<a x='\xC3\xA9'>\xF0\x9F\x98\x80 \xF0\x90\x8D\x88</a>";
    WriteWholeFile(Directory.Narrow("utf8.xml"), std::vector<uint8_t>(sText.begin(), sText.end()));
    int iStatus = 0;
    const std::string sSource = Quote(Directory.Narrow("utf8.xml"));
    // The doubled backslashes leave octal escapes for printf: 357 273 277 is EF BB BF. The mark is
    // written first and the source appended with >>, so the order of the two commands matters.
    RunCommand("printf '\\357\\273\\277' > " + Quote(Directory.Narrow("utf8bom.xml")) + " && cat " + sSource +
                   " >> " + Quote(Directory.Narrow("utf8bom.xml")),
               iStatus);
    ASSERT_EQ(iStatus, 0);
    // 377 376 is FF FE, the little-endian mark. With the byte order named in the target encoding
    // iconv writes no mark, so printf has to supply it.
    RunCommand("printf '\\377\\376' > " + Quote(Directory.Narrow("le-bom.xml")) +
                   " && iconv -f UTF-8 -t UTF-16LE " + sSource + " >> " +
                   Quote(Directory.Narrow("le-bom.xml")),
               iStatus);
    ASSERT_EQ(iStatus, 0);
    RunCommand("printf '\\376\\377' > " + Quote(Directory.Narrow("be-bom.xml")) +
                   " && iconv -f UTF-8 -t UTF-16BE " + sSource + " >> " +
                   Quote(Directory.Narrow("be-bom.xml")),
               iStatus);
    ASSERT_EQ(iStatus, 0);
    // Without a mark only the bytes tell the encoding: the opening '<' is 3C 00 here and 00 3C in
    // the big-endian file below.
    RunCommand("iconv -f UTF-8 -t UTF-16LE " + sSource + " > " + Quote(Directory.Narrow("le.xml")), iStatus);
    ASSERT_EQ(iStatus, 0);
    RunCommand("iconv -f UTF-8 -t UTF-16BE " + sSource + " > " + Quote(Directory.Narrow("be.xml")), iStatus);
    ASSERT_EQ(iStatus, 0);

    // The same for all six files: the writer turns the single quotes into double ones, and each
    // surrogate pair has become one character.
    const std::wstring wsExpected{L'<',          L'a',
                                  L' ',          L'x',
                                  L'=',          L'"',
                                  wchar_t(0xE9), L'"',
                                  L'>',          wchar_t(0x1F600),
                                  L' ',          wchar_t(0x10348),
                                  L'<',          L'/',
                                  L'a',          L'>'};
    for (const char* szName : {"utf8.xml", "utf8bom.xml", "le-bom.xml", "be-bom.xml", "le.xml", "be.xml"})
    {
        XmlDocument Document;
        EXPECT_TRUE(Document.LoadFromFile(Directory.Wide(szName).c_str()).IsValid()) << szName;
        EXPECT_EQ(TreeText(Document), wsExpected) << szName;
    }
}

TEST(XmlDocumentTest, FileFailuresAreWarnedWithoutSecrets)
{
    CTemporaryDirectory Directory;
    CCapturingLogger Logger;
    XmlDocument Document;
    Document.CreateRoot(L"kept", nullptr);
    EXPECT_FALSE(Document.LoadFromFile(Directory.Wide("missing.xml").c_str()).IsValid());
    bool bCannotRead = false;
    // Searches every captured line, so other messages may accompany this one; the broken texts
    // below are stricter and allow exactly one line.
    for (const auto& Line : Logger.Lines())
        bCannotRead =
            bCannotRead || Line.second == "Cannot read XML file \"" + Directory.Narrow("missing.xml") + "\"";
    EXPECT_TRUE(bCannotRead);

    // Text that does not parse cannot be told apart into names and values: none of it is quoted,
    // whatever form its secrets take (quoted, unquoted, in CDATA, after a '/').
    const std::string Broken[] = {
        "<tvx:Login tvx:Password=\"hunter2\"><tvx:Key>hunter2</tvx:Key>" + std::string(2000, 'z'),
        "<a><Pin>hunter2</Pin><PassPhrase>x</a>",
        "<a Pass=hunter2/>",
        "<a><![CDATA[<Password>hunter2</Password>]]></a>",
        "<cfg><Password x=\"a/b\">hunter2</Password>",
        "<cfg tvx:SMSCommandAuthCode='hunter2'>",
    };
    for (const std::string& sBroken : Broken)
    {
        // Drops the lines of the round before, as the count of one below is per file.
        Logger.Clear();
        WriteWholeFile(Directory.Narrow("broken.xml"), std::vector<uint8_t>(sBroken.begin(), sBroken.end()));
        EXPECT_FALSE(Document.LoadFromFile(Directory.Wide("broken.xml").c_str()).IsValid());
        EXPECT_TRUE(Document.GetRoot().IsValid()); // the previous root stays
        const auto Lines = Logger.Lines();
        ASSERT_EQ(Lines.size(), 1u);
        EXPECT_EQ(Lines[0].first, ellWarning);
        // The length is the only thing told about the content: <a Pass=hunter2/> has 17
        // characters, so its line ends in "(17 characters not shown)".
        EXPECT_EQ(Lines[0].second, "Invalid XML file \"" + Directory.Narrow("broken.xml") + "\": \"(" +
                                       std::to_string(sBroken.size()) + " characters not shown)\"");
    }
}

TEST(XmlDocumentTest, XmllintAcceptsWhatWeWriteAndItsFormattingReadsBackEqual)
{
    CTemporaryDirectory Directory;
    XmlDocument Document;
    BuildSample(Document);
    const std::wstring wsPath = Directory.Wide("sample.xml");
    ASSERT_TRUE(Document.SaveToFile(wsPath.c_str()));
    int iStatus = 0;
    // Error output is folded into the returned text, so it can be shown on failure. It must also
    // be empty, because a mere warning need not change the exit status.
    const std::string sErrors =
        RunCommand("xmllint --noout " + Quote(Directory.Narrow("sample.xml")) + " 2>&1", iStatus);
    EXPECT_EQ(iStatus, 0) << sErrors;
    EXPECT_TRUE(sErrors.empty()) << sErrors;

    // Indented, with its own declaration; plain ASCII output turns characters into references.
    for (const char* szOptions : {"--format", "--format --encode ASCII", "--format --encode UTF-16"})
    {
        const std::string sFormatted = Directory.Narrow("formatted.xml");
        RunCommand(std::string("xmllint ") + szOptions + " " + Quote(Directory.Narrow("sample.xml")) + " > " +
                       Quote(sFormatted),
                   iStatus);
        ASSERT_EQ(iStatus, 0) << szOptions;
        XmlDocument Formatted;
        ASSERT_TRUE(Formatted.LoadFromFile(Directory.Wide("formatted.xml").c_str()).IsValid()) << szOptions;
        EXPECT_EQ(TreeText(Formatted), TreeText(Document)) << szOptions;
    }

    // The same through the message form (UTF-8 text without a mark) on xmllint's standard input.
    std::string sText;
    ASSERT_TRUE(Document.ToUtf8Text(sText));
    WriteWholeFile(Directory.Narrow("message.xml"), std::vector<uint8_t>(sText.begin(), sText.end()));
    const std::string sCanonical =
        RunCommand("xmllint --format --encode ASCII - < " + Quote(Directory.Narrow("message.xml")), iStatus);
    ASSERT_EQ(iStatus, 0);
    XmlDocument Canonical;
    // Parsed from memory with an explicit size; TreeText then removes the declaration that xmllint
    // put in front.
    ASSERT_TRUE(Canonical.LoadFromText(sCanonical.data(), sCanonical.size()).IsValid()) << sCanonical;
    EXPECT_EQ(TreeText(Canonical), TreeText(Document));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
