// The exchange helpers every record is built on: value forms, leniency of reading, enumerations by
// exact name, lists, the network endpoint, the name tables and the binary payload behind a message.

#include <concepts>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordTestSupport.h"
#include "foundation/Logger.h"
#include "foundation/XmlDocument.h"
#include "records/BinaryPayload.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CommandTypeTable.h"
#include "records/DeviceEnumerations.h"
#include "records/EventTypeTable.h"
#include "records/MediaEnumerations.h"
#include "records/MessageTypeTables.h"
#include "records/NetworkEndpoint.h"
#include "records/RecordSync.h"
#include "records/XMLAble.h"
#include "tests/foundation/FileTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::SMessageDocument;

// Loads "<tvx:Message xmlns:tvx=...>" + sInner + "</tvx:Message>" and gives its root.
XmlElement LoadMessage(XmlDocument& Document, const std::string& sInner)
{
    // The namespace constant is wide text while the parser is fed bytes. Cutting each character
    // down to a char is correct as long as the URI is plain ASCII.
    std::string sNamespace;
    for (const wchar_t* p = TVX_NAMESPACE_URI; *p != 0; ++p)
        sNamespace.push_back(static_cast<char>(*p));
    // Nothing is escaped here: sInner is markup by intention, and the URI must not contain a
    // quote, an ampersand or an opening angle bracket.
    const std::string sText = "<tvx:Message xmlns:tvx=\"" + sNamespace + "\">" + sInner + "</tvx:Message>";
    // The caller owns the document and keeps it in scope while it uses the root. The text is a
    // local that ends with this call, so the tests rely on the document not pointing into it
    // afterwards.
    return Document.LoadFromText(sText.data(), sText.size());
}

struct SIntReadCase
{
    // Markup placed inside the message element, which may hold no child, or one with a different
    // name or namespace.
    const char* m_szInner;
    // The value of the field after the read; 77 in the rows where the field must keep what it held
    // before.
    int32_t m_iExpected;
    // The expected return value. It tells whether the child exists, not whether its text is a
    // number.
    bool m_bFound;
};

// A child that is present counts as found even when its text holds no number, and the field then
// becomes 0. Names are matched with their case and namespace, so "tvx:bitrate" and a "Bitrate"
// without prefix are both treated as missing.
TEST(RecordSyncTest, IntegerChildReadsLeadingNumberOrLeavesFieldWhenMissing)
{
    // Reading stops at the first character that does not fit: "12kbit" gives 12 and "0x10" gives
    // 0, as the x ends a decimal number. Numbers beyond 32 bits are held at the nearest limit
    // instead of wrapping round. The lowest limit is written as -2147483647 - 1 because the
    // literal 2147483648 does not fit an int.
    const SIntReadCase aCases[] = {
        {"<tvx:Bitrate>12kbit</tvx:Bitrate>", 12, true},
        {"<tvx:Bitrate>kbit</tvx:Bitrate>", 0, true},
        {"<tvx:Bitrate></tvx:Bitrate>", 0, true},
        {"<tvx:Bitrate> -40</tvx:Bitrate>", -40, true},
        {"<tvx:Bitrate>0x10</tvx:Bitrate>", 0, true},
        {"<tvx:Bitrate>99999999999</tvx:Bitrate>", 2147483647, true},
        {"<tvx:Bitrate>-99999999999</tvx:Bitrate>", -2147483647 - 1, true},
        {"<tvx:bitrate>5</tvx:bitrate>", 77, false},
        {"<Bitrate>5</Bitrate>", 77, false},
        {"", 77, false},
    };
    for (const SIntReadCase& Case : aCases)
    {
        // Each case gets a document of its own, so nothing from an earlier row can be found by a
        // later one.
        XmlDocument Document;
        const XmlElement Root = LoadMessage(Document, Case.m_szInner);
        // Ends the whole test, since the reads below would otherwise report a broken fixture as a
        // missing child.
        ASSERT_TRUE(Root.IsValid()) << Case.m_szInner;
        // None of the texts above reads as 77, so the value can only remain if the field was left
        // alone.
        int32_t iBitrate = 77;
        EXPECT_EQ(SyncChildInt(Root, L"tvx:Bitrate", TVX_NAMESPACE_URI, false, iBitrate), Case.m_bFound)
            << Case.m_szInner;
        EXPECT_EQ(iBitrate, Case.m_iExpected) << Case.m_szInner;
    }
}

// The rows show T and Y, in either case, standing for true. Other text gives false, including "1",
// so a number is not a way to say yes.
TEST(RecordSyncTest, BoolReadsFromFirstLetterOnly)
{
    const struct
    {
        const char* m_szText;
        bool m_bExpected;
    } aCases[] = {{"True", true}, {"true", true},   {"yes", true}, {"Y", true},
                  {"1", false},   {"False", false}, {"", false},   {"no", false}};
    for (const auto& Case : aCases)
    {
        XmlDocument Document;
        const XmlElement Root =
            LoadMessage(Document, std::string("<tvx:Enable>") + Case.m_szText + "</tvx:Enable>");
        // Starts at the opposite of the expected value, so a read that leaves the field untouched
        // fails. For "1" the flag starts as true and has to become false.
        bool bEnable = !Case.m_bExpected;
        EXPECT_TRUE(SyncChildBool(Root, L"tvx:Enable", TVX_NAMESPACE_URI, false, bEnable));
        EXPECT_EQ(bEnable, Case.m_bExpected) << Case.m_szText;
    }
}

// Writes each value form into one message, checks the text from outside, then parses that text
// into a second document and compares. Reading from the same document could hide an error in the
// serializing or parsing.
TEST(RecordSyncTest, WritesEveryValueFormAndReadsItBack)
{
    SMessageDocument Message;
    int32_t iInt = -12;
    // Needs more than 32 bits, so a helper that narrows the value on the way would be noticed.
    int64_t iInt64 = -1234567890123LL;
    // An exact binary fraction, 1/8, with a short decimal form. That is what allows the exact
    // comparisons at the end.
    double dDouble = 0.125;
    bool bBool = true;
    // Holds the reserved XML characters and letters that take two and three bytes in UTF-8. The
    // same text is used as element content and as an attribute, where a quote needs escaping too.
    std::wstring wsText = L"a<b & \"c\" \u00e9\u4e2d";
    // Already UTF-8, unlike the wide text above. The letter t after \xa9 is not a hexadecimal
    // digit, so it ends the escape there.
    std::string sUtf8 = "\xc3\xa9t\xc3\xa9";
    SyncChildInt(Message.m_Root, L"tvx:Int", TVX_NAMESPACE_URI, true, iInt);
    SyncChildInt64(Message.m_Root, L"tvx:Int64", TVX_NAMESPACE_URI, true, iInt64);
    SyncChildDouble(Message.m_Root, L"tvx:Double", TVX_NAMESPACE_URI, true, dDouble);
    SyncChildBool(Message.m_Root, L"tvx:Bool", TVX_NAMESPACE_URI, true, bBool);
    SyncChildText(Message.m_Root, L"tvx:Text", TVX_NAMESPACE_URI, true, wsText);
    SyncChildUtf8(Message.m_Root, L"tvx:Utf8", TVX_NAMESPACE_URI, true, sUtf8);
    SyncAttributeInt64(Message.m_Root, L"tvx:Big", true, iInt64);
    SyncAttributeDouble(Message.m_Root, L"tvx:Real", true, dDouble);
    SyncAttributeText(Message.m_Root, L"tvx:Label", true, wsText);
    const std::string sText = Message.Text();
    // Fixes the written form: the flag is spelled "True" with a capital letter.
    EXPECT_NE(sText.find("<tvx:Bool>True</tvx:Bool>"), std::string::npos) << sText;
    EXPECT_NE(sText.find("<tvx:Int64>-1234567890123</tvx:Int64>"), std::string::npos) << sText;
    EXPECT_NE(sText.find("<tvx:Double>0.125</tvx:Double>"), std::string::npos) << sText;
    // Lets an independent parser judge the message, so an error made the same way in writing and
    // reading cannot cancel itself out.
    test::RunXmllint("--noout", sText);
    // The result is compared as UTF-8 bytes: \xc3\xa9 is U+00E9 and \xe4\xb8\xad is U+4E2D, the
    // last two characters of wsText.
    EXPECT_EQ(test::XPathString(sText, "/tvx:Message/@tvx:Label"), "a<b & \"c\" \xc3\xa9\xe4\xb8\xad");

    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(sText.data(), sText.size());
    // The targets start with values different from the written ones, so a field that is not read
    // fails its comparison.
    int32_t iIntRead = 0;
    int64_t iInt64Read = 0;
    int64_t iBigRead = 0;
    double dDoubleRead = 0;
    double dRealRead = 0;
    bool bBoolRead = false;
    std::wstring wsTextRead;
    std::wstring wsLabelRead;
    std::string sUtf8Read;
    EXPECT_TRUE(SyncChildInt(Root, L"tvx:Int", TVX_NAMESPACE_URI, false, iIntRead));
    EXPECT_TRUE(SyncChildInt64(Root, L"tvx:Int64", TVX_NAMESPACE_URI, false, iInt64Read));
    EXPECT_TRUE(SyncChildDouble(Root, L"tvx:Double", TVX_NAMESPACE_URI, false, dDoubleRead));
    EXPECT_TRUE(SyncChildBool(Root, L"tvx:Bool", TVX_NAMESPACE_URI, false, bBoolRead));
    EXPECT_TRUE(SyncChildText(Root, L"tvx:Text", TVX_NAMESPACE_URI, false, wsTextRead));
    EXPECT_TRUE(SyncChildUtf8(Root, L"tvx:Utf8", TVX_NAMESPACE_URI, false, sUtf8Read));
    EXPECT_TRUE(SyncAttributeInt64(Root, L"tvx:Big", false, iBigRead));
    EXPECT_TRUE(SyncAttributeDouble(Root, L"tvx:Real", false, dRealRead));
    EXPECT_TRUE(SyncAttributeText(Root, L"tvx:Label", false, wsLabelRead));
    EXPECT_EQ(iIntRead, iInt);
    EXPECT_EQ(iInt64Read, iInt64);
    EXPECT_EQ(iBigRead, iInt64);
    EXPECT_EQ(dDoubleRead, dDouble);
    EXPECT_EQ(dRealRead, dDouble);
    EXPECT_TRUE(bBoolRead);
    EXPECT_EQ(wsTextRead, wsText);
    EXPECT_EQ(wsLabelRead, wsText);
    EXPECT_EQ(sUtf8Read, sUtf8);
}

// The whole text has to equal a name in the table: another case, a trailing blank or the number of
// the value is not accepted. The result is false both for a missing element and for an unknown
// name, and the field then keeps its value.
TEST(RecordSyncTest, EnumerationsTravelByExactName)
{
    // In the row with two elements the first one counts, so Ethernet wins over Audio.
    const struct
    {
        const char* m_szInner;
        EMediaType m_emtExpected;
        bool m_bResult;
    } aCases[] = {
        {"<tvx:MediaType>Video</tvx:MediaType>", emtVideo, true},
        {"<tvx:MediaType>video</tvx:MediaType>", emtAudioOut, false},
        {"<tvx:MediaType>Video </tvx:MediaType>", emtAudioOut, false},
        {"<tvx:MediaType>1</tvx:MediaType>", emtAudioOut, false},
        {"<tvx:MediaType></tvx:MediaType>", emtAudioOut, false},
        {"<tvx:MediaType>Ethernet</tvx:MediaType><tvx:MediaType>Audio</tvx:MediaType>", emtEthernet, true},
        {"", emtAudioOut, false},
    };
    for (const auto& Case : aCases)
    {
        XmlDocument Document;
        const XmlElement Root = LoadMessage(Document, Case.m_szInner);
        // No row contains this value's name, so finding it afterwards means that the field was not
        // touched.
        EMediaType emtType = emtAudioOut;
        EXPECT_EQ(SyncEnumElement(Root, L"tvx:MediaType", TVX_NAMESPACE_URI, false, emtType, MediaTypeTable),
                  Case.m_bResult)
            << Case.m_szInner;
        EXPECT_EQ(emtType, Case.m_emtExpected) << Case.m_szInner;
    }
}

// A value that has no row in its name table cannot be written, because the reader knows names
// alone. The helpers then return false and leave the element as it was.
TEST(RecordSyncTest, EnumerationValueWithoutNameWritesNothing)
{
    SMessageDocument Message;
    EMachineRole emrRole = emrUndefined;
    EZoomDirection ezdDirection = ezdUndefined;
    // The casts make values outside the named enumerators, such as a number from a wrong field or
    // a peer with more types.
    EMediaType emtType = static_cast<EMediaType>(99);
    int32_t iCodec = 11;
    EChargingState ecsState = static_cast<EChargingState>(-1);
    EXPECT_FALSE(SyncEnumElement(Message.m_Root, L"tvx:MachineRole", TVX_NAMESPACE_URI, true, emrRole,
                                 MachineRoleTable));
    EXPECT_FALSE(SyncEnumElement(Message.m_Root, L"tvx:Direction", TVX_NAMESPACE_URI, true, ezdDirection,
                                 ZoomDirectionTable));
    EXPECT_FALSE(
        SyncEnumElement(Message.m_Root, L"tvx:MediaType", TVX_NAMESPACE_URI, true, emtType, MediaTypeTable));
    EXPECT_FALSE(
        SyncCompressionAlgorithmElement(Message.m_Root, L"tvx:Codec", TVX_NAMESPACE_URI, true, iCodec));
    EXPECT_FALSE(SyncEnumAttribute(Message.m_Root, L"tvx:ChargingState", true, ecsState, ChargingStateTable));
    // Checks that the refused writes did not leave an empty element behind.
    EXPECT_FALSE(Message.m_Root.GetFirstChild().IsValid());
    // The same check for the refused attribute, since an attribute with an empty value would show
    // up in this text.
    std::wstring wsAttributes;
    Message.m_Root.AppendAttributesText(wsAttributes);
    EXPECT_EQ(wsAttributes, L"");

    // The same variable, element and table now succeed, so the refusal above came from the value
    // and not from the setup.
    emrRole = emrServer;
    EXPECT_TRUE(SyncEnumElement(Message.m_Root, L"tvx:MachineRole", TVX_NAMESPACE_URI, true, emrRole,
                                MachineRoleTable));
    EXPECT_EQ(Message.Text().find("<tvx:MachineRole>Server</tvx:MachineRole>") != std::string::npos, true);
}

// This table holds two names for some values: Yes and True for one, No and False for another.
// Writing takes the name that comes first in the table, so swapping such rows would change what is
// sent although reading would still work.
TEST(RecordSyncTest, VideoRotationWritesFirstNameAndReadsBoth)
{
    SMessageDocument Message;
    EVideoRotationSupport evrsValue = evrsYes;
    SyncEnumAttribute(Message.m_Root, L"tvx:VideoRotation", true, evrsValue, VideoRotationSupportTable);
    std::wstring wsValue;
    Message.m_Root.GetAttribute(L"tvx:VideoRotation", wsValue);
    EXPECT_EQ(wsValue, L"Yes");
    for (const auto& Pair :
         {std::pair{L"False", evrsNo}, std::pair{L"True", evrsYes}, std::pair{L"No", evrsNo}})
    {
        // Overwrites the attribute on the same element, so each pass reads exactly one spelling.
        Message.m_Root.SetAttribute(L"tvx:VideoRotation", TVX_NAMESPACE_URI, Pair.first);
        // Reset before each read to a value that none of the three names stands for, so a result
        // left from the previous pass cannot satisfy the check.
        evrsValue = evrsViewerOnly;
        EXPECT_TRUE(SyncEnumAttribute(Message.m_Root, L"tvx:VideoRotation", false, evrsValue,
                                      VideoRotationSupportTable));
        EXPECT_EQ(evrsValue, Pair.second);
    }
}

// A small sub-record for the list helper.
struct SItem
{
    // Unusual initial values, so that a part missing from the XML can be recognized after reading.
    int32_t m_iNumber = -5;
    std::wstring m_wsName = L"initial";

    // One method serves both directions, as the list helper expects. The result reports the name
    // alone, and it does not decide whether an item stays: the test below keeps an item that has a
    // number but no name.
    bool Sync(const XmlElement& Element, bool bWrite)
    {
        SyncAttributeInt(Element, L"tvx:Number", bWrite, m_iNumber);
        return SyncChildText(Element, L"tvx:Name", TVX_NAMESPACE_URI, bWrite, m_wsName);
    }
};

TEST(RecordSyncTest, ListsAreReplacedOnWritingAndRebuiltOnReading)
{
    SMessageDocument Message;
    // The last argument asks for the container to be created if it is missing; the reads further
    // down pass false.
    const XmlElement Container = Message.m_Root.GetChild(L"tvx:Items", TVX_NAMESPACE_URI, true);
    std::vector<SItem> Items(3);
    Items[0].m_iNumber = 1;
    Items[1].m_iNumber = 2;
    Items[2].m_iNumber = 3;
    // A child with another name, placed before the items to show that replacing the list leaves it
    // alone.
    Container.AddChild(L"tvx:Other", TVX_NAMESPACE_URI);
    SyncList(Container, L"tvx:Item", TVX_NAMESPACE_URI, true, Items, 10);
    // After writing three items and then two, the message must hold two. A helper that appends
    // would leave five, and one that overwrites in place would leave three.
    Items.resize(2);
    SyncList(Container, L"tvx:Item", TVX_NAMESPACE_URI, true, Items, 10);
    const std::string sText = Message.Text();
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:Items/tvx:Item"), 2) << sText;
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:Items/tvx:Other"), 1) << sText;

    // Reading: items in document order, unknown children skipped, missing parts at their initial values.
    XmlDocument Document;
    // The last item has no namespace prefix, so it is skipped just like tvx:Junk, and two of the
    // four children remain.
    const XmlElement Root =
        LoadMessage(Document, "<tvx:Items><tvx:Item tvx:Number=\"7\"/><tvx:Junk/>"
                              "<tvx:Item><tvx:Name>x</tvx:Name></tvx:Item><Item/></tvx:Items>");
    // Starts with five entries, which have to be gone after the read; the result is exactly what
    // the XML holds.
    std::vector<SItem> Read(5);
    SyncList(Root.GetChild(L"tvx:Items", TVX_NAMESPACE_URI, false), L"tvx:Item", TVX_NAMESPACE_URI, false,
             Read, 10);
    ASSERT_EQ(Read.size(), 2u);
    EXPECT_EQ(Read[0].m_iNumber, 7);
    EXPECT_EQ(Read[0].m_wsName, L"initial");
    EXPECT_EQ(Read[1].m_iNumber, -5);
    EXPECT_EQ(Read[1].m_wsName, L"x");

    // A missing container empties the list.
    SyncList(Root.GetChild(L"tvx:Missing", TVX_NAMESPACE_URI, false), L"tvx:Item", TVX_NAMESPACE_URI, false,
             Read, 10);
    // Reading from an element that is not there clears the target, unlike the single-value
    // helpers, which keep the old value.
    EXPECT_TRUE(Read.empty());
}

// The container holds four items, and three kinds of list are read from it with limits of 2, 3 and
// 1. Each read keeps the first items up to its limit and logs one warning, however many items it
// leaves out.
TEST(RecordSyncTest, ListsReadStopAtTheirLimitWithOneWarning)
{
    // Has to exist before the first read, because the number of lines collected from here on is
    // what the test counts.
    test::CCapturingLogger Logger;
    XmlDocument Document;
    const XmlElement Root =
        LoadMessage(Document, "<tvx:Items><tvx:Item tvx:Number=\"1\" tvx:Value=\"a\">1</tvx:Item>"
                              "<tvx:Other/><tvx:Item tvx:Value=\"b\">2</tvx:Item>"
                              "<tvx:Item tvx:Number=\"3\">3</tvx:Item><tvx:Item/></tvx:Items>");
    const XmlElement Items = Root.GetChild(L"tvx:Items", TVX_NAMESPACE_URI, false);
    std::vector<SItem> Records;
    SyncList(Items, L"tvx:Item", TVX_NAMESPACE_URI, false, Records, 2);
    ASSERT_EQ(Records.size(), 2u);
    EXPECT_EQ(Records[0].m_iNumber, 1);
    // The second item has no number attribute and so keeps the initial -5. The unrelated element
    // between the items did not use up a place.
    EXPECT_EQ(Records[1].m_iNumber, -5);
    std::vector<int32_t> Numbers;
    // Reads the text of the same elements instead of their attributes, which is why each item
    // carries both.
    SyncIntList(Items, L"tvx:Item", TVX_NAMESPACE_URI, false, Numbers, 3);
    EXPECT_EQ(Numbers, (std::vector<int32_t>{1, 2, 3}));
    std::vector<std::wstring> Texts;
    SyncTextAttributeList(Items, L"tvx:Item", TVX_NAMESPACE_URI, L"tvx:Value", false, Texts, 1);
    EXPECT_EQ(Texts, (std::vector<std::wstring>{L"a"}));
    const auto Lines = Logger.Lines();
    // Three reads were cut short, giving three lines. The first read alone left out two items, so
    // a warning for each item would give more.
    ASSERT_EQ(Lines.size(), 3u);
    for (const auto& Line : Lines)
        EXPECT_EQ(Line.first, ellWarning);
    // A list within its limit reads whole and says nothing.
    SyncList(Items, L"tvx:Item", TVX_NAMESPACE_URI, false, Records, 4);
    // Four items against a limit of 4: reaching the limit exactly is not an overflow, and no
    // further line appears. The two records from the earlier read were replaced, otherwise there
    // would be six.
    EXPECT_EQ(Records.size(), 4u);
    EXPECT_EQ(Logger.Lines().size(), 3u);
}

// An element handle that refers to nothing is a valid argument in both directions. The calls
// return false and leave the field as it was, so callers can pass on the result of a failed child
// lookup without testing it first.
TEST(RecordSyncTest, EmptyHandleChangesNothing)
{
    const XmlElement Empty;
    int32_t iValue = 3;
    std::wstring wsValue = L"keep";
    EMediaType emtType = emtAudio;
    EXPECT_FALSE(SyncChildInt(Empty, L"tvx:A", TVX_NAMESPACE_URI, true, iValue));
    EXPECT_FALSE(SyncChildInt(Empty, L"tvx:A", TVX_NAMESPACE_URI, false, iValue));
    EXPECT_FALSE(SyncAttributeText(Empty, L"tvx:A", false, wsValue));
    EXPECT_FALSE(SyncEnumElement(Empty, L"tvx:MediaType", TVX_NAMESPACE_URI, false, emtType, MediaTypeTable));
    EXPECT_EQ(iValue, 3);
    EXPECT_EQ(wsValue, L"keep");
    EXPECT_EQ(emtType, emtAudio);
    std::vector<int32_t> List = {1};
    // Writing must not alter the list even though there is nowhere to write to. Only reading from
    // such a handle empties a list.
    SyncIntList(Empty, L"tvx:Index", TVX_NAMESPACE_URI, true, List, 10);
    EXPECT_EQ(List.size(), 1u);
}

TEST(RecordSyncTest, NetworkEndpointUsesThreeAttributes)
{
    SMessageDocument Message;
    const XmlElement Element = Message.m_Root.AddChild(L"tvx:Target", TVX_NAMESPACE_URI);
    SNetworkEndpoint Endpoint;
    Endpoint.m_wsAddress = L"stream.example";
    Endpoint.m_iPortNumber = 1935;
    // Written by name, so the message carries "UDP" rather than the number of the enumerator.
    Endpoint.m_etpProtocol = etpUDP;
    Endpoint.Sync(Element, true);
    const std::string sText = Message.Text();
    EXPECT_EQ(test::XPathString(sText, "/tvx:Message/tvx:Target/@tvx:Protocol"), "UDP");
    EXPECT_EQ(test::XPathString(sText, "/tvx:Message/tvx:Target/@tvx:PortNumber"), "1935");

    SNetworkEndpoint Read;
    // Reads back from the element just written, starting with a default endpoint, so the
    // comparison covers the address, the port and the protocol.
    Read.Sync(Element, false);
    EXPECT_EQ(Read, Endpoint);

    // Only what is present is taken.
    XmlDocument Document;
    const XmlElement Root = LoadMessage(Document, "<tvx:Target tvx:Protocol=\"udp\" tvx:PortNumber=\"80\"/>");
    // Starts as a full copy, so each field shows whether it was taken or kept. The port changes
    // from 1935 to 80, the address is absent and stays, and the lower-case "udp" leaves the
    // protocol at the value it started with.
    SNetworkEndpoint Partial = Endpoint;
    Partial.Sync(Root.GetFirstChild(), false);
    EXPECT_EQ(Partial.m_wsAddress, L"stream.example");
    EXPECT_EQ(Partial.m_iPortNumber, 80);
    EXPECT_EQ(Partial.m_etpProtocol, etpUDP);
}

TEST(RecordSyncTest, RecordsCompareByFieldsAndNeverThroughTheInterface)
{
    // Through the interface two records would be equal whatever they hold.
    EXPECT_FALSE(std::equality_comparable<IXMLAble>);
    // The concept is checked inside an expectation, so losing the comparison appears as a failed
    // test here.
    EXPECT_TRUE(std::equality_comparable<SCaptureDeviceCommand>);
    SCaptureDeviceCommand First;
    SCaptureDeviceCommand Second;
    EXPECT_TRUE(First == Second);
    // One differing field must be enough to make two records unequal. The tests that compare a
    // command read back with an expected one depend on this.
    Second.m_wsName = L"other";
    EXPECT_FALSE(First == Second);
}

TEST(NameTablesTest, RowsAndLookups)
{
    ECommandType ectType = ectUndefined;
    EXPECT_TRUE(ParseCommandTypeName(L"Set Interlace", ectType));
    EXPECT_EQ(ectType, 8);
    EXPECT_TRUE(ParseCommandTypeName(L"Set Channel Attributes", ectType));
    EXPECT_EQ(ectType, 11);
    // A failed lookup returns false and leaves the output alone, so the 11 from the lookup before
    // is still there. The case of the letters has to match.
    EXPECT_FALSE(ParseCommandTypeName(L"set interlace", ectType));
    EXPECT_EQ(ectType, 11);
    EEventType eetType = eetUndefined;
    EXPECT_TRUE(ParseEventTypeName(L"Device Connected", eetType));
    EXPECT_EQ(eetType, 25);
    EXPECT_FALSE(ParseEventTypeName(L"device connected", eetType));
    EXPECT_EQ(eetType, 25);
    // A value without a row gives a null pointer, not an empty text, so callers have to test the
    // result before using it as a string.
    EXPECT_EQ(FindEnumName(EventTypeTable, 0), nullptr);
    EXPECT_STREQ(GetMediaTypeName(15), L"Ethernet");
    EXPECT_EQ(GetMediaTypeName(16), nullptr);
    int32_t iCodec = -1;
    EXPECT_TRUE(ParseCompressionAlgorithmName(L"HEVC", iCodec));
    EXPECT_EQ(iCodec, 10);
    EMediaFileFormat emffFormat = emffAny;
    EXPECT_TRUE(ParseFileFormatName(L"MP4", emffFormat));
    EXPECT_EQ(emffFormat, emffMP4);

    // The application table ends with a row without a name, never matched.
    EXPECT_EQ(ApplicationTypeTable[APPLICATION_TYPE_TABLE_SIZE - 1].m_wszName, nullptr);
    // The nameless row has no text to compare with, so the search has to step over it instead of
    // handing a null pointer to a string comparison. The output keeps its 42.
    int32_t iValue = 42;
    EXPECT_FALSE(FindEnumValueByName(ApplicationTypeTable, L"", iValue));
    EXPECT_EQ(iValue, 42);
}

// Every named table: the count of rows, names unique, and (but for the rotation table) values unique.
TEST(NameTablesTest, TablesHaveTheirSizesAndUniqueNames)
{
    struct STable
    {
        const SNameTableRow* m_pRows;
        int m_iCount;
        // The count is written out by hand, so a row added or lost by accident fails until this
        // number is changed as well.
        int m_iExpected;
        // False for a table that has several names for one value, where repeated values are
        // intended.
        bool m_bValuesUnique;
    };
    const STable aTables[] = {
        {CommandTypeTable, COMMAND_TYPE_TABLE_SIZE, 115, true},
        {EventTypeTable, EVENT_TYPE_TABLE_SIZE, 85, true},
        {MonitorMessageTypeTable, MONITOR_MESSAGE_TYPE_TABLE_SIZE, 40, true},
        {MaintenanceMessageTypeTable, MAINTENANCE_MESSAGE_TYPE_TABLE_SIZE, 27, true},
        {MediaTypeTable, MEDIA_TYPE_TABLE_SIZE, 16, true},
        {DeviceFeatureTable, DEVICE_FEATURE_TABLE_SIZE, 32, true},
        {ApplicationTypeTable, APPLICATION_TYPE_TABLE_SIZE, 18, true},
        {PlatformTable, PLATFORM_TABLE_SIZE, 27, true},
        {MediaFileTypeTable, MEDIA_FILE_TYPE_TABLE_SIZE, 11, true},
        {DeviceAccessLevelTable, DEVICE_ACCESS_LEVEL_TABLE_SIZE, 9, true},
        {TransportProtocolTable, TRANSPORT_PROTOCOL_TABLE_SIZE, 3, true},
        {MachineRoleTable, MACHINE_ROLE_TABLE_SIZE, 3, true},
        {StorageFunctionalStateTable, STORAGE_FUNCTIONAL_STATE_TABLE_SIZE, 7, true},
        {NetworkConnectionTypeTable, NETWORK_CONNECTION_TYPE_TABLE_SIZE, 8, true},
        {VideoRotationSupportTable, VIDEO_ROTATION_SUPPORT_TABLE_SIZE, 5, false},
    };
    for (const STable& Table : aTables)
    {
        EXPECT_EQ(Table.m_iCount, Table.m_iExpected);
        for (int i = 0; i < Table.m_iCount; ++i)
        {
            // Starting at i + 1 compares each pair once and no row with itself. For the 115
            // command types that makes 115 * 114 / 2 = 6555 pairs.
            for (int j = i + 1; j < Table.m_iCount; ++j)
            {
                const wchar_t* wszA = Table.m_pRows[i].m_wszName;
                const wchar_t* wszB = Table.m_pRows[j].m_wszName;
                // The application table has a row without a name, and std::wcscmp must not be
                // given a null pointer.
                if (wszA != nullptr && wszB != nullptr)
                {
                    EXPECT_NE(std::wcscmp(wszA, wszB), 0) << i << " " << j;
                }
                if (Table.m_bValuesUnique)
                {
                    EXPECT_NE(Table.m_pRows[i].m_iValue, Table.m_pRows[j].m_iValue) << i << " " << j;
                }
            }
        }
    }
    // The row number of a command type equals its value, from 0 to 114. A row inserted in the
    // middle would break this for the rows behind it, even if names and values stayed unique.
    for (int i = 0; i < COMMAND_TYPE_TABLE_SIZE; ++i)
        EXPECT_EQ(CommandTypeTable[i].m_iValue, i);
}

// The payload travels behind the zero byte that ends the message text.
class CPayloadRecord final : public IXMLAble
{
public:
    // Both XML directions do nothing and report success, since the tests below look at the payload
    // alone.
    bool ToXML(const XmlElement&) override { return true; }
    bool FromXML(const XmlElement&) override { return true; }
    // Hands out the address of the pointer member together with the size. Sending reads the
    // payload through it, and receiving can store a pointer through it, so one method serves both
    // directions.
    int32_t GetBinaryData(const uint8_t**& ppPayloadField) override
    {
        ppPayloadField = &m_pData;
        return m_iDataSize;
    }
    int32_t GetRecordType() const override { return 99; }

    // Refers to bytes owned by someone else; the record neither copies nor frees them.
    const uint8_t* m_pData = nullptr;
    // The announced size. It is signed and can disagree with what arrived, so it has to be checked
    // before it is used as a length.
    int32_t m_iDataSize = 0;
};

TEST(BinaryPayloadTest, AppendsAfterZeroByteAndAttachesOnlyExactLengths)
{
    // Begins with a zero byte on purpose: the split has to take the first zero of the message as
    // the separator and leave the ones behind it to the payload.
    const uint8_t abyPayload[] = {0, 1, 2, 0xff};
    CPayloadRecord Sender;
    Sender.m_pData = abyPayload;
    Sender.m_iDataSize = 4;
    std::string sMessage = "<tvx:Message/>";
    ASSERT_TRUE(AppendBinaryPayload(Sender, sMessage));
    // The text has 14 characters, then come the separator and the 4 payload bytes, 19 in all.
    ASSERT_EQ(sMessage.size(), 14u + 1 + 4);
    EXPECT_EQ(sMessage[14], '\0');
    EXPECT_EQ(std::memcmp(sMessage.data() + 15, abyPayload, 4), 0);

    size_t iTextLength = 0;
    const uint8_t* pBytes = nullptr;
    size_t iByteCount = 0;
    // The first zero is at index 14, so the text length is 14, the payload starts at index 15 and
    // 19 - 15 = 4 bytes remain.
    ASSERT_TRUE(SplitMessagePayload(sMessage.data(), sMessage.size(), iTextLength, pBytes, iByteCount));
    EXPECT_EQ(iTextLength, 14u);
    EXPECT_EQ(iByteCount, 4u);

    CPayloadRecord Receiver;
    Receiver.m_iDataSize = 4;
    EXPECT_TRUE(AttachBinaryPayload(Receiver, pBytes, iByteCount));
    // The record points into the message and holds no copy. sMessage therefore has to outlive the
    // receiver's use of the data and must not be changed meanwhile.
    EXPECT_EQ(Receiver.m_pData, pBytes);

    // Announced sizes that differ from what arrived are refused and leave no pointer behind.
    for (const int32_t iAnnounced : {3, 5, -1, 0, 2147483647})
    {
        Receiver.m_iDataSize = iAnnounced;
        // Set to a valid pointer before each attempt, so the null found afterwards must come from
        // the refusal. Otherwise a caller could go on using bytes of an earlier message.
        Receiver.m_pData = abyPayload;
        EXPECT_FALSE(AttachBinaryPayload(Receiver, pBytes, iByteCount)) << iAnnounced;
        EXPECT_EQ(Receiver.m_pData, nullptr) << iAnnounced;
    }
    // A size was announced but no bytes came, which is refused like any other difference.
    Receiver.m_iDataSize = 2;
    EXPECT_FALSE(AttachBinaryPayload(Receiver, nullptr, 0));

    // Nothing appended without a payload; a message without a zero byte has no attachment.
    CPayloadRecord Empty;
    std::string sPlain = "<tvx:Message/>";
    EXPECT_TRUE(AppendBinaryPayload(Empty, sPlain));
    // Without a pointer the size is ignored: nothing is appended, and the call still counts as a
    // success.
    Empty.m_iDataSize = 10;
    EXPECT_TRUE(AppendBinaryPayload(Empty, sPlain));
    EXPECT_EQ(sPlain, "<tvx:Message/>");
    // With a pointer present, a negative size is an error, because it cannot be turned into a
    // length.
    Empty.m_iDataSize = -3;
    Empty.m_pData = abyPayload;
    EXPECT_FALSE(AppendBinaryPayload(Empty, sPlain));
    // Without a zero byte the result is false, but the outputs are still set: the whole message is
    // text and the payload count is 0.
    EXPECT_FALSE(SplitMessagePayload(sPlain.data(), sPlain.size(), iTextLength, pBytes, iByteCount));
    EXPECT_EQ(iTextLength, sPlain.size());
    EXPECT_EQ(iByteCount, 0u);
    // Announcing 0 with 0 bytes received is a match and succeeds, whereas 0 against 4 bytes was
    // refused in the loop above.
    Empty.m_iDataSize = 0;
    EXPECT_TRUE(AttachBinaryPayload(Empty, pBytes, iByteCount));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
