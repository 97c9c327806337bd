// The monitor message: every one of the 40 types written with its items in order and read back field
// by field through message text, payloads behind the text, the media file and route lists, the
// monitors chain, and xmllint's view of the text.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MessageTypeTestSupport.h"
#include "RecordTestSupport.h"
#include "records/BinaryPayload.h"
#include "records/MonitorMessage.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::SMessageDocument;
using test::Words;

// One item of a message: its XML name ("@" marks an attribute of the message element) and how a test
// gives it a value other than its initial one.
struct SItem
{
    // May differ from the key in the map: ValueText is written as Value, MediaFiles as
    // MediaFilesList and PacketSize as the attribute Size.
    const char* m_szXmlName;
    // Several keys may set the same member, since types can give one member different XML names.
    std::function<void(SMonitorMessage&)> m_Set;
};

// One entry for each of four file types. An entry sets just fields that are written for its type,
// because the list must compare equal after reading and a field that isn't written would come back
// with its initial value.
std::vector<SMediaFileEntry> SampleMediaFiles()
{
    SMediaFileEntry Video;
    Video.m_emftMediaFileType = emftVideoFile;
    Video.m_wsName = L"cam 1 & <2>.mp4";
    Video.m_wsStartingTime = L"2024-03-05 10:00:00";
    Video.m_wsEndingTime = L"2024-03-05 10:10:00";
    Video.m_iDeviceID = 4711;
    Video.m_wsMediaFileExtension = L"mp4";
    Video.m_iDuration = 600;
    Video.m_iVideoChannel = 1;
    // Copied after Video is complete, so the two differ in type and audio channel alone.
    SMediaFileEntry Mixed = Video;
    Mixed.m_emftMediaFileType = emftMixedFile;
    // Channel 0 is a real channel; a channel that isn't there is -1.
    Mixed.m_iAudioChannel = 0;
    SMediaFileEntry Log;
    Log.m_emftMediaFileType = emftEventsLog;
    Log.m_wsName = L"EventsLog_2024_03_05.txt";
    Log.m_wsEndingTime = L"2024-03-05 23:59:59";
    // Larger than 4294967295, so a size that passes through 32 bits anywhere would come back
    // changed.
    Log.m_llSize = 5000000000LL;
    // Has a type and a name and nothing else, which gives the two attributes that the media file
    // test counts.
    SMediaFileEntry Folder;
    Folder.m_emftMediaFileType = emftFilesFolder;
    Folder.m_wsName = L"2024";
    // The media file test addresses the entries by position, [1] to [4], so a new entry belongs at
    // the end, and the count of 4 there has to follow.
    return {Video, Mixed, Log, Folder};
}

// Index and PlaybackIndex set the same member, as do DataSize and PacketSize, and StartingTime and
// Time. Such pairs must give the same value: MakeFull runs all setters, so with different values
// the last would win and the message read back would no longer match the expected one.
const std::map<std::string, SItem>& GetItems()
{
    static const std::map<std::string, SItem> Items = {
        {"MonitorID", {"MonitorID", [](SMonitorMessage& M) { M.m_iMonitorID = 31; }}},
        {"DeviceID", {"DeviceID", [](SMonitorMessage& M) { M.m_iDeviceID = 4711; }}},
        {"Text", {"@Text", [](SMonitorMessage& M) { M.m_wsText = L"Hello <there> & \"you\"\n"; }}},
        {"MonitorsChain", {"MonitorsChain", [](SMonitorMessage& M) { M.m_wsMonitorsChain = L"12,7,3"; }}},
        {"MediaType", {"MediaType", [](SMonitorMessage& M) { M.m_emtMediaType = emtAudioOut; }}},
        {"Index", {"Index", [](SMonitorMessage& M) { M.m_iIndex = 2; }}},
        {"PlaybackIndex", {"PlaybackIndex", [](SMonitorMessage& M) { M.m_iIndex = 2; }}},
        {"DataSize", {"DataSize", [](SMonitorMessage& M) { M.m_iDataSize = 6; }}},
        {"PacketSize", {"@Size", [](SMonitorMessage& M) { M.m_iDataSize = 6; }}},
        {"Directory", {"Directory", [](SMonitorMessage& M) { M.m_wsDirectory = L"2024/03 March"; }}},
        {"FreeSpaceMBytes", {"FreeSpaceMBytes", [](SMonitorMessage& M) { M.m_iFreeSpaceMBytes = 2048; }}},
        {"ReceiveToken", {"ReceiveToken", [](SMonitorMessage& M) { M.m_iReceiveToken = 77; }}},
        {"StorageHostType",
         {"StorageHostType", [](SMonitorMessage& M) { M.m_eshtStorageHostType = eshtNode; }}},
        {"StorageSource", {"StorageSource", [](SMonitorMessage& M) { M.m_essStorageSource = essDownloads; }}},
        {"MediaFiles", {"MediaFilesList", [](SMonitorMessage& M) { M.m_MediaFiles = SampleMediaFiles(); }}},
        {"Name", {"Name", [](SMonitorMessage& M) { M.m_wsName = L"Door sensor \u00e9"; }}},
        {"Size", {"Size", [](SMonitorMessage& M) { M.m_llSize = 6000000000LL; }}},
        {"MediaFileExtension",
         {"MediaFileExtension", [](SMonitorMessage& M) { M.m_wsMediaFileExtension = L"flv"; }}},
        {"StartingTime",
         {"StartingTime", [](SMonitorMessage& M) { M.m_wsStartingTime = L"2024-03-05 10:00:00"; }}},
        {"Time", {"Time", [](SMonitorMessage& M) { M.m_wsStartingTime = L"2024-03-05 10:00:00"; }}},
        {"EndingTime", {"EndingTime", [](SMonitorMessage& M) { M.m_wsEndingTime = L"2024-03-05 11:00:00"; }}},
        {"NumberOfSeconds", {"NumberOfSeconds", [](SMonitorMessage& M) { M.m_iNumberOfSeconds = 3600; }}},
        {"AudioChannel",
         {"AudioChannel",
          [](SMonitorMessage& M)
          {
              // Sets three fields of the descriptor and leaves the others at their initial values,
              // which the expected message shares.
              M.m_AudioChannel.m_iIndex = 1;
              M.m_AudioChannel.m_iSampleRate = 16000;
              M.m_AudioChannel.m_iCompressionAlgorithm = 5;
          }}},
        {"VideoChannel",
         {"VideoChannel",
          [](SMonitorMessage& M)
          {
              M.m_VideoChannel.m_iIndex = 0;
              M.m_VideoChannel.m_iWidth = 1280;
              M.m_VideoChannel.m_iHeight = 720;
              M.m_VideoChannel.m_iCompressionAlgorithm = 7;
          }}},
        {"DeviceAccessLevel",
         {"DeviceAccessLevel", [](SMonitorMessage& M) { M.m_edalDeviceAccessLevel = edalAdvanced; }}},
        {"Control", {"Control", [](SMonitorMessage& M) { M.m_iControl = 4; }}},
        {"ValueText", {"Value", [](SMonitorMessage& M) { M.m_wsValueText = L"auto <on>"; }}},
        {"MediaStreamDestination",
         {"MediaStreamDestination",
          [](SMonitorMessage& M) { M.m_emsdMediaStreamDestination = emsdRecording; }}},
        {"Bitrate", {"Bitrate", [](SMonitorMessage& M) { M.m_iBitrate = 256000; }}},
        {"FrameRate", {"FrameRate", [](SMonitorMessage& M) { M.m_iFrameRate = 25; }}},
        {"Value", {"Value", [](SMonitorMessage& M) { M.m_iValue = -41; }}},
        {"DefaultValue", {"DefaultValue", [](SMonitorMessage& M) { M.m_iDefaultValue = 1; }}},
        {"Enable", {"Enable", [](SMonitorMessage& M) { M.m_bEnable = true; }}},
        {"NTPTime", {"@NTPTime", [](SMonitorMessage& M) { M.m_llNTPTime = 133000000000000000LL; }}},
        {"Timestamp", {"@Timestamp", [](SMonitorMessage& M) { M.m_llTimestamp = -5000000000LL; }}},
        {"SourceDeviceID", {"SourceDeviceID", [](SMonitorMessage& M) { M.m_iSourceDeviceID = 88; }}},
        {"FunctionalState",
         {"FunctionalState", [](SMonitorMessage& M) { M.m_esfsFunctionalState = esfsReadOnly; }}},
        {"RouteStatistics",
         {"RouteStatistics",
          [](SMonitorMessage& M) {
              // The second address holds the UTF-8 bytes of an accented letter, and its number is
              // 0, so both non-ASCII text and a zero have to survive.
              M.m_RouteStatistics = {{"10.0.0.1:12654", 1000}, {"h\xc3\xa9te.example", 0}};
          }}},
    };
    return Items;
}

// Types with the same items share a row, and a type number may occur in one row only.
struct STypeItems
{
    std::vector<int> m_Types;
    // Keys of GetItems, not XML names, separated by blanks. Children must be named in document
    // order, while the place of an attribute among them has no effect on the check.
    const char* m_szItems;
};

// Each word leads through GetItems to an XML name. The row of type 3, "DeviceID Text", for
// example, means one child DeviceID and one attribute Text beside Type. The row of types 0, 10 and
// 11 is empty, so these have no items at all.
const std::vector<STypeItems>& GetTypeTable()
{
    static const std::vector<STypeItems> Table = {
        {{0, 10, 11}, ""},
        {{1}, "MonitorID"},
        {{2}, "DeviceID"},
        {{3}, "DeviceID Text"},
        {{4}, "DeviceID MonitorsChain Text"},
        {{5, 6}, "DeviceID MediaType Index DataSize"},
        {{7}, "PacketSize"},
        {{8},
         "DeviceID MonitorsChain Directory FreeSpaceMBytes ReceiveToken StorageHostType StorageSource "
         "MediaFiles"},
        {{9},
         "DeviceID MonitorsChain PlaybackIndex Directory Name Size MediaFileExtension DataSize StartingTime "
         "EndingTime NumberOfSeconds StorageHostType StorageSource AudioChannel VideoChannel"},
        {{12}, "DeviceID DeviceAccessLevel"},
        {{13}, "DeviceID MonitorsChain Index DataSize"},
        {{14}, "DeviceID MediaType Index Control ValueText"},
        {{15}, "DeviceID MediaType Index MediaStreamDestination Bitrate FrameRate"},
        {{16}, "DeviceID MonitorsChain ReceiveToken Text DataSize"},
        {{17}, "DeviceID Name Index Value DefaultValue"},
        {{18, 21}, "DeviceID Name Index Value"},
        {{19, 20, 22}, "DeviceID Name Index"},
        {{23}, "DeviceID MonitorsChain Enable"},
        {{24}, "DeviceID NTPTime Timestamp"},
        {{25}, "DeviceID MediaType MediaStreamDestination Index Control ValueText"},
        {{26},
         "MonitorsChain StorageHostType StorageSource DeviceID Index Time Directory Name MediaFileExtension"},
        {{27}, "MonitorsChain StorageHostType StorageSource DeviceID Index"},
        {{28},
         "MonitorsChain StorageHostType StorageSource DeviceID Index StartingTime NumberOfSeconds "
         "SourceDeviceID"},
        {{29}, "DeviceID DataSize"},
        {{30}, "MonitorsChain ValueText"},
        {{31}, "DeviceID Size FunctionalState"},
        {{32}, "DeviceID RouteStatistics"},
        {{33, 34}, "DeviceID Index MonitorsChain ReceiveToken"},
        {{35}, "DeviceID Index MonitorsChain ReceiveToken DataSize"},
        {{36, 37}, "DeviceID MonitorsChain ReceiveToken"},
        {{38}, "DeviceID MonitorsChain ReceiveToken DataSize"},
        {{39}, "DeviceID DataSize MediaFileExtension MonitorsChain"},
    };
    return Table;
}

// A message of the type with every item set, and the one that reads back: the type and its items.
SMonitorMessage MakeFull(int iType)
{
    SMonitorMessage Message;
    Message.m_emmtType = static_cast<EMonitorMessageType>(iType);
    // Runs in the sorted order of the keys, so for two keys with one member the later key decides
    // the value.
    for (const auto& [sKey, Item] : GetItems())
        Item.m_Set(Message);
    return Message;
}

// Members outside sItems keep their initial values. Other tests use it with a shorter list than
// the table has, to get a message of a type with few items filled in.
SMonitorMessage MakeExpected(int iType, const std::string& sItems)
{
    SMonitorMessage Message;
    Message.m_emmtType = static_cast<EMonitorMessageType>(iType);
    for (const std::string& sKey : Words(sItems))
        GetItems().at(sKey).m_Set(Message);
    return Message;
}

// Turns each wide character into one char, which is right for ASCII text only. It is used for
// attribute names, not for their values.
std::string Narrow(const std::wstring& wsText)
{
    return std::string(wsText.begin(), wsText.end());
}

// Also checks the words of the table, since a key unknown to GetItems would make at() throw in the
// tests that follow.
TEST(MonitorMessageTest, TableCoversEveryTypeOnce)
{
    std::multiset<int> Types;
    for (const STypeItems& Row : GetTypeTable())
    {
        Types.insert(Row.m_Types.begin(), Row.m_Types.end());
        for (const std::string& sKey : Words(Row.m_szItems))
            EXPECT_EQ(GetItems().count(sKey), 1u) << sKey;
    }
    // The total of 40 rules out numbers outside the range, and the loop below rules out gaps and
    // doubles from 0 to 39.
    ASSERT_EQ(Types.size(), 40u);
    for (int iType = 0; iType < 40; ++iType)
        EXPECT_EQ(Types.count(iType), 1u) << iType;
}

// MakeFull sets all items, so the text shows whether a type writes more than its own. Reading then
// has to give a message with just the items of the type.
TEST(MonitorMessageTest, EveryTypeWritesItsItemsInOrderAndReadsThemBack)
{
    SMessageDocument Message;
    // Written holds type and item list in writing order, which CheckEveryType uses to match the
    // elements.
    const auto Written = test::WriteEveryType(GetTypeTable(), MakeFull, Message.m_Root);
    const std::string sText = Message.Text();
    test::RunXmllint("--noout", sText);

    test::CheckEveryType(sText, Written,
                         [](const XmlElement& Element, int iType, const std::string& sItems)
                         {
                             // The children in document order, and the attributes beside Type, are exactly
                             // the type's items.
                             const std::vector<std::string> Children = test::ChildLocalNames(Element);
                             std::vector<std::string> ExpectedChildren;
                             // Type is expected on all elements, even where the item list is
                             // empty. A set is used because the order of attributes has no meaning
                             // in XML.
                             std::set<std::string> ExpectedAttributes = {"Type"};
                             for (const std::string& sKey : Words(sItems))
                             {
                                 const std::string sXmlName = GetItems().at(sKey).m_szXmlName;
                                 // The "@" only marks the kind of item and is cut off before the
                                 // comparison.
                                 if (sXmlName[0] == '@')
                                     ExpectedAttributes.insert(sXmlName.substr(1));
                                 else
                                     ExpectedChildren.push_back(sXmlName);
                             }
                             EXPECT_EQ(Children, ExpectedChildren) << "type " << iType;
                             std::wstring wsAttributes;
                             Element.AppendAttributesText(wsAttributes);
                             std::set<std::string> Attributes;
                             // Takes the names out of the attribute text: a name starts 5
                             // characters after the match of " tvx:" and ends before the next '='.
                             // With a match at 0 in ' tvx:Size="6"' the '=' is at 9, and 9 - 0 - 5
                             // gives the 4 characters of "Size". A sample value containing " tvx:"
                             // would be taken for a name, so the setters must avoid it.
                             for (size_t iPos = wsAttributes.find(L" tvx:"); iPos != std::wstring::npos;
                                  iPos = wsAttributes.find(L" tvx:", iPos + 1))
                                 Attributes.insert(Narrow(wsAttributes.substr(
                                     iPos + 5, wsAttributes.find(L'=', iPos) - iPos - 5)));
                             EXPECT_EQ(Attributes, ExpectedAttributes) << "type " << iType;

                             SMonitorMessage Read;
                             Read.FromXML(Element);
                             // For type 7 this means that the attribute Size has come back as the
                             // data size 6, with all other members as in a fresh message.
                             EXPECT_EQ(Read, MakeExpected(iType, sItems)) << "type " << iType;
                         });
}

// The types are those whose row has DataSize or PacketSize; a new type with either of them belongs
// in this list too.
TEST(MonitorMessageTest, PayloadsTravelBehindTheText)
{
    // The zero byte needs the explicit length 6. The markup characters and the byte ff would break
    // the XML if the payload were treated as part of the text.
    const std::string sPayload = std::string("\x00\x01<>&\xff", 6);
    for (const int iType : {5, 6, 7, 9, 13, 16, 29, 35, 38, 39})
    {
        SMonitorMessage Message = MakeExpected(iType, "DeviceID");
        // The size goes into the text and is what the attached byte count is measured against, so
        // it has to equal the payload's length.
        Message.m_iDataSize = static_cast<int32_t>(sPayload.size());
        // Points at the bytes of sPayload, which is declared outside the loop and so outlives the
        // message.
        Message.m_pData = reinterpret_cast<const uint8_t*>(sPayload.data());
        std::string sWire = test::WriteRecordMessage(Message);
        ASSERT_TRUE(AppendBinaryPayload(Message, sWire));
        size_t iTextLength = 0;
        const uint8_t* pBytes = nullptr;
        size_t iByteCount = 0;
        ASSERT_TRUE(SplitMessagePayload(sWire.data(), sWire.size(), iTextLength, pBytes, iByteCount));
        SMonitorMessage Read;
        // Reads the text part alone; the payload bytes behind it are not XML.
        ASSERT_TRUE(test::ReadRecordMessage(sWire.substr(0, iTextLength), L"tvx:MonitorCommand", Read));
        ASSERT_TRUE(AttachBinaryPayload(Read, pBytes, iByteCount)) << iType;
        const uint8_t** ppPayload = nullptr;
        // Returns the size and gives the address of the payload pointer, hence the double
        // dereference below. The assertion ends the test before a null ppPayload could be used.
        ASSERT_EQ(Read.GetBinaryData(ppPayload), 6) << iType;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(*ppPayload), 6), sPayload);
        // A payload cut short is refused.
        SMonitorMessage Short = Read;
        EXPECT_FALSE(AttachBinaryPayload(Short, pBytes, iByteCount - 1));
        // After the refusal the pointer is null, so a record can't be left pointing at fewer bytes
        // than its size promises.
        EXPECT_EQ(Short.m_pData, nullptr);
    }
}

// Unlike a maintenance message of type 0, a monitor message of type 0 is written, with the type
// name Undefined.
TEST(MonitorMessageTest, DefaultAndPacketForms)
{
    SMonitorMessage Default;
    std::string sText = test::WriteRecordMessage(Default);
    EXPECT_EQ(sText, "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:MonitorCommand "
                     "tvx:Type=\"Undefined\"/></tvx:Message>");
    SMonitorMessage Packet;
    Packet.m_emmtType = emmtPacket;
    Packet.m_iDataSize = 1400;
    // Set although a packet has no DeviceID item; the expected text shows that it is left out.
    Packet.m_iDeviceID = 5;
    sText = test::WriteRecordMessage(Packet);
    EXPECT_NE(sText.find("<tvx:MonitorCommand tvx:Size=\"1400\" tvx:Type=\"Packet\"/>"), std::string::npos)
        << sText;
}

TEST(MonitorMessageTest, MediaFileAttributesFollowTheFileType)
{
    // Contains the four sample entries in their order, so [1] is the video, [2] the mixed file,
    // [3] the log and [4] the folder.
    SMonitorMessage Message = MakeExpected(8, "MediaFiles");
    const std::string sText = test::WriteRecordMessage(Message);
    const std::string sList = "/tvx:Message/tvx:MonitorCommand/tvx:MediaFilesList/tvx:MediaFile";
    EXPECT_EQ(test::CountXPath(sText, sList), 4);
    EXPECT_EQ(test::XPathString(sText, sList + "[1]/@tvx:MediaType"), "Video File");
    // The video entry has just a video channel, while the mixed entry, otherwise the same, also
    // writes its audio channel 0.
    EXPECT_EQ(test::CountXPath(sText, sList + "[1]/@tvx:VideoChannel"), 1);
    EXPECT_EQ(test::CountXPath(sText, sList + "[1]/@tvx:AudioChannel"), 0);
    EXPECT_EQ(test::CountXPath(sText, sList + "[2]/@tvx:AudioChannel"), 1);
    EXPECT_EQ(test::XPathString(sText, sList + "[3]/@tvx:Size"), "5000000000");
    EXPECT_EQ(test::CountXPath(sText, sList + "[3]/@tvx:DeviceID"), 0);
    EXPECT_EQ(test::CountXPath(sText, sList + "[4]/@*"), 2);

    // An audio file read back keeps its video channel at -1 even when the item carries one.
    const std::string sAudio =
        "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:MonitorCommand tvx:Type=\"Media Files List\">"
        "<tvx:MediaFilesList><tvx:MediaFile tvx:MediaType=\"Audio File\" tvx:VideoChannel=\"3\" "
        "tvx:AudioChannel=\"2\" tvx:Size=\"9\"/><tvx:Other/><tvx:MediaFile tvx:MediaType=\"audio file\" "
        "tvx:AudioChannel=\"2\"/></tvx:MediaFilesList></tvx:MonitorCommand></tvx:Message>";
    SMonitorMessage Read;
    Read.m_emmtType = emmtMediaFilesList;
    ASSERT_TRUE(test::ReadRecordMessage(sAudio, L"tvx:MonitorCommand", Read));
    // Three children but two entries: tvx:Other is skipped. The assertion protects the indexing
    // below.
    ASSERT_EQ(Read.m_MediaFiles.size(), 2u);
    EXPECT_EQ(Read.m_MediaFiles[0].m_emftMediaFileType, emftAudioFile);
    EXPECT_EQ(Read.m_MediaFiles[0].m_iVideoChannel, -1);
    EXPECT_EQ(Read.m_MediaFiles[0].m_iAudioChannel, 2);
    // The item says 9, but an audio file doesn't take its size from the text, so the initial 0
    // stays.
    EXPECT_EQ(Read.m_MediaFiles[0].m_llSize, 0);
    // An unknown file type name leaves the type undefined and reads nothing more.
    EXPECT_EQ(Read.m_MediaFiles[1].m_emftMediaFileType, emftUndefined);
    EXPECT_EQ(Read.m_MediaFiles[1].m_iAudioChannel, -1);
}

// Reading fills the descriptor in place and doesn't reset it first, so what the element lacks
// keeps its value.
TEST(MonitorMessageTest, PlaybackInitializationKeepsDescriptorFieldsTheElementLacks)
{
    const std::string sText =
        "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:MonitorCommand tvx:Type=\"Playback Initialization\">"
        "<tvx:VideoChannel><tvx:FrameRate>12</tvx:FrameRate></tvx:VideoChannel>"
        "<tvx:VideoChannel tvx:Index=\"9\"/></tvx:MonitorCommand></tvx:Message>";
    SMonitorMessage Read;
    Read.m_VideoChannel.m_iIndex = 4;
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:MonitorCommand", Read));
    // The preset 4 stays: the first VideoChannel has no index, and the index 9 of the second one
    // is not taken over.
    EXPECT_EQ(Read.m_VideoChannel.m_iIndex, 4);
    EXPECT_EQ(Read.m_VideoChannel.m_iFrameRate, 12);
}

// A call takes the first number off the chain and returns it. From "12,7,3" it returns 12 and
// leaves "7,3" for the next hop.
TEST(MonitorMessageTest, MonitorsChainPopsOneHopAtATime)
{
    struct SCase
    {
        const wchar_t* m_wszChain;
        int32_t m_iMonitorID;
        // True when nothing is left after the number taken, which also holds for an empty chain.
        bool m_bLastHop;
        const wchar_t* m_wszRest;
    };
    // The odd inputs don't fail. An empty chain or a part that isn't a number gives 0, and a
    // number too large for 32 bits gives 2147483647. The part is removed in each case.
    const SCase Cases[] = {
        {L"12,7,3", 12, false, L"7,3"},
        {L"3", 3, true, L""},
        {L"", 0, true, L""},
        {L"x,5", 0, false, L"5"},
        {L"99999999999,1", 2147483647, false, L"1"},
    };
    for (const SCase& Case : Cases)
    {
        SMonitorMessage Message;
        Message.m_wsMonitorsChain = Case.m_wszChain;
        // Starts as false, so the cases that expect true prove that the call sets it.
        bool bLastHop = false;
        EXPECT_EQ(Message.PopMonitorFromChain(bLastHop), Case.m_iMonitorID) << Case.m_wszChain;
        EXPECT_EQ(bLastHop, Case.m_bLastHop) << Case.m_wszChain;
        EXPECT_EQ(Message.m_wsMonitorsChain, Case.m_wszRest);
    }
}

TEST(MonitorMessageTest, TypeNames)
{
    SMonitorMessage Message;
    Message.m_emmtType = emmtSelfImageUpdate;
    EXPECT_STREQ(Message.GetTypeName(), L"Self Image Update");
    // The type numbers end at 39, so 40 is the first one without a name.
    Message.m_emmtType = static_cast<EMonitorMessageType>(40);
    // The result is null and not an empty text, so it must be checked before it is used as a
    // string.
    EXPECT_EQ(Message.GetTypeName(), nullptr);
    EXPECT_EQ(Message.GetRecordType(), 10);
}

// Type names are compared exactly. The name in lower case is unknown, yet reading still reports
// success.
TEST(MonitorMessageTest, UnknownTypeNameReadsNothing)
{
    const std::string sText = "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:MonitorCommand "
                              "tvx:Type=\"set monitor id\"><tvx:MonitorID>5</tvx:MonitorID>"
                              "</tvx:MonitorCommand></tvx:Message>";
    SMonitorMessage Read;
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:MonitorCommand", Read));
    // Equal to a default message, so the MonitorID child with the value 5 has been ignored along
    // with the type.
    EXPECT_EQ(Read, SMonitorMessage());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
