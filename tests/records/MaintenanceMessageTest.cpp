// The maintenance message: every one of the 27 types written with its children in order and read back
// field by field through message text, the address and feature lists, payloads, and xmllint's view.

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MessageTypeTestSupport.h"
#include "RecordTestSupport.h"
#include "records/BinaryPayload.h"
#include "records/MaintenanceMessage.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::SMessageDocument;
using test::Words;

// Pins down the XML form of SMaintenanceMessage type by type. GetItems holds one setter per child
// element, and GetTypeTable tells which children a type has and in what order. MakeMessage joins
// the two: with every key it builds an overfull message for writing, with just a type's own keys
// it builds what must be read back. The remaining tests cover what the table can't show: type 0,
// inexact type names, initial values, list items without a known name, the order of addresses and
// the binary payload that travels behind the text.
struct SItem
{
    // Without the "tvx:" prefix, because it is compared with the output of ChildLocalNames, which
    // cuts that prefix off.
    const char* m_szXmlName;
    // The value should differ from the member's initial one; otherwise a child that gets lost on
    // the way would still compare equal after reading.
    std::function<void(SMaintenanceMessage&)> m_Set;
};

// The map is built once, on the first call. Callers look keys up with at(), which throws on an
// unknown key, so a misspelt word in the type table fails the test instead of being passed over.
const std::map<std::string, SItem>& GetItems()
{
    static const std::map<std::string, SItem> Items = {
        {"PortNumber", {"PortNumber", [](SMaintenanceMessage& M) { M.m_iPortNumber = 12655; }}},
        {"HasRecordableStorage",
         {"HasRecordableStorage", [](SMaintenanceMessage& M) { M.m_bHasRecordableStorage = true; }}},
        {"HasDownloadsFolder",
         {"HasDownloadsFolder", [](SMaintenanceMessage& M) { M.m_bHasDownloadsFolder = true; }}},
        {"ApplicationName",
         {"ApplicationName", [](SMaintenanceMessage& M) { M.m_wsApplicationName = L"TVX ActiveX Control"; }}},
        {"ProductName",
         {"ProductName", [](SMaintenanceMessage& M) { M.m_wsProductName = L"TVX <&> \u00e9"; }}},
        {"Version", {"Version", [](SMaintenanceMessage& M) { M.m_wsVersion = L"5.2.1"; }}},
        {"TransportProtocol",
         {"TransportProtocol", [](SMaintenanceMessage& M) { M.m_etpTransportProtocol = etpUDP; }}},
        {"Time", {"Time", [](SMaintenanceMessage& M) { M.m_wsTime = L"2024-03-05 10:20:30"; }}},
        {"ApplicationType",
         {"ApplicationType", [](SMaintenanceMessage& M) { M.m_eatApplicationType = eatAciveXControl; }}},
        {"Platform", {"Platform", [](SMaintenanceMessage& M) { M.m_eplPlatform = eplLinuxX8664Bits; }}},
        {"VersionNumber", {"VersionNumber", [](SMaintenanceMessage& M) { M.m_iVersionNumber = 502; }}},
        {"CanUpgradeSoftware",
         {"CanUpgradeSoftware", [](SMaintenanceMessage& M) { M.m_bCanUpgradeSoftware = true; }}},
        {"UsesLocalAddresses",
         {"UsesLocalAddresses", [](SMaintenanceMessage& M) { M.m_bUsesLocalAddresses = true; }}},
        {"SplitMessagePackets",
         {"SplitMessagePackets", [](SMaintenanceMessage& M) { M.m_bSplitMessagePackets = true; }}},
        {"DisconnectionTime",
         {"DisconnectionTime", [](SMaintenanceMessage& M) { M.m_iDisconnectionTime = 120; }}},
        {"ConnectionToken", {"ConnectionToken", [](SMaintenanceMessage& M) { M.m_iConnectionToken = -99; }}},
        {"DataSize", {"DataSize", [](SMaintenanceMessage& M) { M.m_iDataSize = 5; }}},
        {"Directory", {"Directory", [](SMaintenanceMessage& M) { M.m_wsDirectory = L"updates/5.2"; }}},
        {"FileName", {"FileName", [](SMaintenanceMessage& M) { M.m_wsFileName = L"setup 5.2.exe"; }}},
        {"Size", {"Size", [](SMaintenanceMessage& M) { M.m_iSize = 1048576; }}},
        {"Offset", {"Offset", [](SMaintenanceMessage& M) { M.m_iOffset = 65536; }}},
        {"ReceiveToken", {"ReceiveToken", [](SMaintenanceMessage& M) { M.m_iReceiveToken = 77; }}},
        {"FileTransferCategory",
         {"FileTransferCategory",
          [](SMaintenanceMessage& M) { M.m_essFileTransferCategory = essSoftwareUpdate; }}},
        {"DeviceID", {"DeviceID", [](SMaintenanceMessage& M) { M.m_iDeviceID = 4711; }}},
        {"DeviceAccessLevel",
         {"DeviceAccessLevel", [](SMaintenanceMessage& M) { M.m_edalDeviceAccessLevel = edalPassive; }}},
        {"Address", {"Address", [](SMaintenanceMessage& M) { M.m_wsAddress = L"server.example:12654"; }}},
        {"NetworkAppAddresses",
         {"NetworkAppAddresses",
          [](SMaintenanceMessage& M) {
              // Two entries show that the list keeps its length and order, and the port 0 of the
              // second shows that a zero survives the round trip.
              M.m_NetworkAppAddresses = {{L"10.0.0.2", 12654}, {L"192.168.1.7", 0}};
          }}},
        {"Index", {"Index", [](SMaintenanceMessage& M) { M.m_iIndex = 3; }}},
        {"Enable", {"Enable", [](SMaintenanceMessage& M) { M.m_bEnable = true; }}},
        {"DeviceFeatures",
         {"DeviceFeatures",
          [](SMaintenanceMessage& M) {
              M.m_DeviceFeatures = {edfWatchVideo, edfPlayback, edfViewFileTransfers};
          }}},
        {"Recordings",
         {"Recordings",
          [](SMaintenanceMessage& M)
          {
              // Fields not set here keep their initial values, on the written side as well as in
              // the expected message, so they compare equal.
              SRecordingEntry Entry;
              Entry.m_iIdentifier = 8;
              Entry.m_iDeviceID = 4711;
              Entry.m_iVideoChannel = 0;
              Entry.m_bManual = true;
              M.m_Recordings.m_Recordings = {Entry};
          }}},
        {"Result", {"Result", [](SMaintenanceMessage& M) { M.m_iResult = -3; }}},
        {"Error", {"Error", [](SMaintenanceMessage& M) { M.m_wsError = L"No such file: <a&b>"; }}},
        {"Name", {"Name", [](SMaintenanceMessage& M) { M.m_wsName = L"operator"; }}},
    };
    return Items;
}

// One row serves all types that share the same children, so a type number belongs in exactly one
// row.
struct STypeItems
{
    std::vector<int> m_Types;
    // Keys of GetItems separated by blanks, in document order. An empty text stands for a type
    // without children.
    const char* m_szItems;
};

// The order of the words matters: the round trip test compares them with the children as a
// sequence. Types 16 and 17, for instance, differ just in the Index that follows
// NetworkAppAddresses.
const std::vector<STypeItems>& GetTypeTable()
{
    static const std::vector<STypeItems> Table = {
        {{1, 2, 7, 9, 15}, ""},
        {{3}, "PortNumber"},
        {{4}, "HasRecordableStorage HasDownloadsFolder"},
        {{5},
         "ApplicationName ProductName Version TransportProtocol Time ApplicationType Platform VersionNumber "
         "CanUpgradeSoftware UsesLocalAddresses SplitMessagePackets DisconnectionTime"},
        {{6}, "ConnectionToken"},
        {{8, 20}, "DataSize"},
        {{10}, "Directory FileName Size VersionNumber"},
        {{11}, "Directory FileName Offset Size ReceiveToken FileTransferCategory"},
        {{12}, "Directory FileName ReceiveToken"},
        {{13}, "DeviceID DeviceAccessLevel"},
        {{14}, "Address"},
        {{16}, "NetworkAppAddresses"},
        {{17}, "NetworkAppAddresses Index"},
        {{18}, "Enable"},
        {{19}, "DeviceID DeviceFeatures"},
        {{21}, "Recordings"},
        {{22}, "ReceiveToken Address FileName DataSize DeviceID"},
        {{23}, "ReceiveToken Address Result"},
        {{24}, "Error"},
        {{25}, "Name"},
        {{26}, "DeviceID Name"},
        {{27}, "DeviceID Address"},
    };
    return Table;
}

// Starts from a default message, so members whose key is not in Keys keep their initial values.
// This lets the same function build both the overfull message that is written and the exact one
// that is expected.
SMaintenanceMessage MakeMessage(int iType, const std::vector<std::string>& Keys)
{
    SMaintenanceMessage Message;
    Message.m_emntType = static_cast<EMaintenanceMessageType>(iType);
    // The setters of this file each touch a different member, so the order of the keys has no
    // influence on the result.
    for (const std::string& sKey : Keys)
        GetItems().at(sKey).m_Set(Message);
    return Message;
}

// The keys come in the sorted order of the map, not in document order, which is enough for setting
// members.
std::vector<std::string> AllKeys()
{
    std::vector<std::string> Keys;
    for (const auto& [sKey, Item] : GetItems())
        Keys.push_back(sKey);
    return Keys;
}

// A multiset keeps duplicates that a set would hide. The total of 27 together with one hit for
// each number from 1 to 27 leaves no room for a missing, doubled or foreign type.
TEST(MaintenanceMessageTest, TableCoversEveryTypeOnce)
{
    std::multiset<int> Types;
    for (const STypeItems& Row : GetTypeTable())
        Types.insert(Row.m_Types.begin(), Row.m_Types.end());
    ASSERT_EQ(Types.size(), 27u);
    for (int iType = 1; iType <= 27; ++iType)
        EXPECT_EQ(Types.count(iType), 1u) << iType;
}

// The written messages have all items set, so a child that doesn't belong to the type would show
// up as an extra name. Type 3, for example, is written from a full message but must yield
// PortNumber alone.
TEST(MaintenanceMessageTest, EveryTypeWritesItsChildrenInOrderAndReadsThemBack)
{
    SMessageDocument Message;
    // All types go under one root. Written keeps the types in writing order, which is how
    // CheckEveryType pairs the elements with their rows again.
    const auto Written = test::WriteEveryType(
        GetTypeTable(), [](int iType) { return MakeMessage(iType, AllKeys()); }, Message.m_Root);
    const std::string sText = Message.Text();
    test::RunXmllint("--noout", sText);

    test::CheckEveryType(sText, Written,
                         [](const XmlElement& Element, int iType, const std::string& sItems)
                         {
                             const std::vector<std::string> Children = test::ChildLocalNames(Element);
                             // A vector rather than a set, so that a changed order of children
                             // fails as well as a missing one.
                             std::vector<std::string> Expected;
                             for (const std::string& sKey : Words(sItems))
                                 Expected.push_back(GetItems().at(sKey).m_szXmlName);
                             EXPECT_EQ(Children, Expected) << "type " << iType;

                             SMaintenanceMessage Read;
                             Read.FromXML(Element);
                             // The expected message has just this type's items set. For type 3
                             // that is port number 12655, with all other members as in a fresh
                             // message.
                             EXPECT_EQ(Read, MakeMessage(iType, Words(sItems))) << "type " << iType;
                         });
}

// Type 0 is not in the table: ToXML reports false and must leave the root without a child, not
// with an empty element.
TEST(MaintenanceMessageTest, NoTypeWritesNothing)
{
    // All items are set, so the empty result comes from the type and not from a lack of content.
    SMaintenanceMessage Message = MakeMessage(0, AllKeys());
    SMessageDocument Document;
    EXPECT_FALSE(Message.ToXML(Document.m_Root));
    EXPECT_FALSE(Document.m_Root.GetFirstChild().IsValid());
}

TEST(MaintenanceMessageTest, AliveIsABareElement)
{
    // Full of values that this type has no use for; the expected text still closes the element at
    // once, with Type as its sole attribute.
    SMaintenanceMessage Message = MakeMessage(emntAlive, AllKeys());
    EXPECT_NE(test::WriteRecordMessage(Message).find("<tvx:MaintenanceMessage tvx:Type=\"Alive\"/>"),
              std::string::npos);
}

// Type 5 with nothing but initial values. Members with a named value are written even when
// untouched, such as 60 for the disconnection time.
TEST(MaintenanceMessageTest, FreshNodeAttributesLeaveOutTheUnnamedApplicationType)
{
    SMaintenanceMessage Fresh = MakeMessage(5, {});
    const std::string sText = test::WriteRecordMessage(Fresh);
    const std::string sRoot = "/tvx:Message/tvx:MaintenanceMessage/";
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:DisconnectionTime"), "60");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:TransportProtocol"), "Any");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:Platform"), "Undefined");
    // The table lists ApplicationType for type 5, but the initial value has no name, so the child
    // is dropped instead of being written empty.
    EXPECT_EQ(test::CountXPath(sText, sRoot + "tvx:ApplicationType"), 0);
}

// A trailing blank, a different case and an empty name all count as unknown types.
TEST(MaintenanceMessageTest, TypeNamesAreExact)
{
    for (const char* szType : {"Alive ", "alive", ""})
    {
        const std::string sText =
            std::string("<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:MaintenanceMessage "
                        "tvx:Type=\"") +
            szType + "\"><tvx:Name>x</tvx:Name></tvx:MaintenanceMessage></tvx:Message>";
        SMaintenanceMessage Read;
        // An unknown type is not a read error: the call succeeds and the record is left as it was,
        // here equal to a default one, so the Name child is ignored too.
        ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:MaintenanceMessage", Read));
        EXPECT_EQ(Read, SMaintenanceMessage()) << szType;
    }
}

TEST(MaintenanceMessageTest, DeviceUserAndImageAddressReadTheirOwnItems)
{
    // Both types get the same three children, though each of them owns just two, so one child is
    // surplus in either case.
    const std::string sItems =
        "<tvx:DeviceID>5</tvx:DeviceID><tvx:Name>n</tvx:Name><tvx:Address>a</tvx:Address>";
    for (const auto& [szType, bName] :
         {std::pair{"Device User", true}, std::pair{"Device Image Address", false}})
    {
        const std::string sText =
            std::string("<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:MaintenanceMessage "
                        "tvx:Type=\"") +
            szType + "\">" + sItems + "</tvx:MaintenanceMessage></tvx:Message>";
        SMaintenanceMessage Read;
        // Preset so that the member the type doesn't own can be seen to stay untouched instead of
        // being cleared.
        Read.m_wsAddress = L"kept";
        Read.m_wsName = L"kept";
        ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:MaintenanceMessage", Read));
        EXPECT_EQ(Read.m_iDeviceID, 5);
        EXPECT_EQ(Read.m_wsName, bName ? L"n" : L"kept");
        EXPECT_EQ(Read.m_wsAddress, bName ? L"kept" : L"a");
    }
}

TEST(MaintenanceMessageTest, UnknownFeatureNamesAreSkipped)
{
    const std::string sText =
        "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:MaintenanceMessage tvx:Type=\"Device Allowed "
        "Features\">"
        "<tvx:DeviceFeatures><tvx:DeviceFeature tvx:Name=\"Watch Video\"/><tvx:DeviceFeature "
        "tvx:Name=\"Fly\"/>"
        "<tvx:DeviceFeature/><tvx:DeviceFeature tvx:Name=\"Playback\"/></tvx:DeviceFeatures>"
        "</tvx:MaintenanceMessage></tvx:Message>";
    SMaintenanceMessage Read;
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:MaintenanceMessage", Read));
    // Of the four items, "Fly" and the one without a name are left out, and the other two keep
    // their order.
    EXPECT_EQ(Read.m_DeviceFeatures, (std::vector<EDeviceFeature>{edfWatchVideo, edfPlayback}));

    // A value without a name is written as a bare item.
    SMaintenanceMessage Message = MakeMessage(19, {});
    // The value 99 stands for a feature that has no name.
    Message.m_DeviceFeatures = {edfNaming, static_cast<EDeviceFeature>(99)};
    const std::string sWritten = test::WriteRecordMessage(Message);
    const std::string sItem = "/tvx:Message/tvx:MaintenanceMessage/tvx:DeviceFeatures/tvx:DeviceFeature";
    EXPECT_EQ(test::CountXPath(sWritten, sItem), 2);
    // XPath counts from 1, so [2] is the item written for 99. It is there but has no attribute.
    EXPECT_EQ(test::CountXPath(sWritten, sItem + "[2]/@*"), 0);
}

TEST(MaintenanceMessageTest, NetworkAppAddressOrder)
{
    const SNetworkAppAddress A{L"10.0.0.10", 5};
    const SNetworkAppAddress B{L"10.0.0.2", 1};
    const SNetworkAppAddress C{L"10.0.0.2", 2};
    EXPECT_TRUE(A < B);
    EXPECT_FALSE(B < A);
    EXPECT_TRUE(B < C);
    // An element must not be less than itself; sorted containers and std::sort rely on this.
    EXPECT_FALSE(C < C);
    EXPECT_TRUE((SNetworkAppAddress{L"10.0.0", 9} < SNetworkAppAddress{L"10.0.0.1", 0}));
}

// Walks the whole way of a payload: write the text, append the bytes, split the two again, read
// the text and attach the bytes. The types are the three whose row contains DataSize.
TEST(MaintenanceMessageTest, PayloadOfUpgradeTravelsBehindTheText)
{
    // The length is given because the payload contains a zero byte; without it the string would
    // end after "MZ".
    const std::string sPayload("MZ\x00\x90\xff", 5);
    for (const int iType : {8, 20, 22})
    {
        // The DataSize setter gives 5, which is the length of sPayload. The two have to be changed
        // together.
        SMaintenanceMessage Message = MakeMessage(iType, {"DataSize"});
        Message.m_pData = reinterpret_cast<const uint8_t*>(sPayload.data());
        std::string sWire = test::WriteRecordMessage(Message);
        ASSERT_TRUE(AppendBinaryPayload(Message, sWire));
        size_t iTextLength = 0;
        const uint8_t* pBytes = nullptr;
        size_t iByteCount = 0;
        ASSERT_TRUE(SplitMessagePayload(sWire.data(), sWire.size(), iTextLength, pBytes, iByteCount));
        SMaintenanceMessage Read;
        // Just the part before the payload goes to the XML reader, since the raw bytes behind it
        // are not XML.
        ASSERT_TRUE(test::ReadRecordMessage(sWire.substr(0, iTextLength), L"tvx:MaintenanceMessage", Read));
        ASSERT_TRUE(AttachBinaryPayload(Read, pBytes, iByteCount));
        // Stops the test here, before the pointer is used to build a string.
        ASSERT_NE(Read.m_pData, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(Read.m_pData), 5), sPayload);
        EXPECT_EQ(Read.GetRecordType(), 7);
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
