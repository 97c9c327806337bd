// The capture-device command: every one of the 115 types written with its items and read back field
// by field, the element order of each type, the conditional items, xmllint's view of the text, and
// the helper operations (access level, feature, monitors chain, push texts, payload).

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordTestSupport.h"
#include "foundation/XmlDocument.h"
#include "records/BinaryPayload.h"
#include "records/CaptureDeviceCommand.h"

namespace tvx
{
namespace
{

using test::SMessageDocument;

// One item of a command: its XML name ("@" marks an attribute of the command element) and how a test
// gives it a value other than its initial one.
struct SItem
{
    const char* m_szXmlName;
    std::function<void(SCaptureDeviceCommand&)> m_Set;
};

const std::map<std::string, SItem>& GetItems()
{
    static const std::map<std::string, SItem> Items = {
        {"MediaType", {"MediaType", [](SCaptureDeviceCommand& C) { C.m_emtMediaType = emtVideo; }}},
        {"Index", {"Index", [](SCaptureDeviceCommand& C) { C.m_iIndex = 3; }}},
        {"MediaStreamDestination",
         {"MediaStreamDestination",
          [](SCaptureDeviceCommand& C) { C.m_emsdMediaStreamDestination = emsdRecording; }}},
        {"Bitrate", {"Bitrate", [](SCaptureDeviceCommand& C) { C.m_iBitrate = 256000; }}},
        {"BaudRate", {"BaudRate", [](SCaptureDeviceCommand& C) { C.m_iBitrate = 256000; }}},
        {"FrameRate", {"FrameRate", [](SCaptureDeviceCommand& C) { C.m_iFrameRate = 25; }}},
        {"Width", {"Width", [](SCaptureDeviceCommand& C) { C.m_iWidth = 1280; }}},
        {"Height", {"Height", [](SCaptureDeviceCommand& C) { C.m_iHeight = 720; }}},
        {"Name", {"Name", [](SCaptureDeviceCommand& C) { C.m_wsName = L"Front <gate> & \u00e9"; }}},
        {"NewName", {"NewName", [](SCaptureDeviceCommand& C) { C.m_wsNewName = L"renamed.rec"; }}},
        {"Deinterlace", {"Deinterlace", [](SCaptureDeviceCommand& C) { C.m_bDeinterlace = true; }}},
        {"SampleRate", {"SampleRate", [](SCaptureDeviceCommand& C) { C.m_iSampleRate = 16000; }}},
        {"NumberOfChannels",
         {"NumberOfChannels", [](SCaptureDeviceCommand& C) { C.m_iNumberOfChannels = 2; }}},
        {"UseSingleEncoder",
         {"UseSingleEncoder", [](SCaptureDeviceCommand& C) { C.m_bUseSingleEncoder = false; }}},
        {"DisplayFrameText",
         {"DisplayFrameText", [](SCaptureDeviceCommand& C) { C.m_bDisplayFrameText = true; }}},
        {"WriteLocation", {"WriteLocation", [](SCaptureDeviceCommand& C) { C.m_bWriteLocation = true; }}},
        {"DetectMotion", {"DetectMotion", [](SCaptureDeviceCommand& C) { C.m_bDetectMotion = true; }}},
        {"SyncFrames", {"SyncFrames", [](SCaptureDeviceCommand& C) { C.m_bSyncFrames = true; }}},
        {"FilterNoise", {"FilterNoise", [](SCaptureDeviceCommand& C) { C.m_bFilterNoise = true; }}},
        {"EnableParallelInOut",
         {"EnableParallelInOut", [](SCaptureDeviceCommand& C) { C.m_bEnableParallelInOut = true; }}},
        {"Enable", {"Enable", [](SCaptureDeviceCommand& C) { C.m_bEnable = true; }}},
        {"Codec", {"Codec", [](SCaptureDeviceCommand& C) { C.m_iCodec = 7; }}},
        {"Value", {"Value", [](SCaptureDeviceCommand& C) { C.m_iValue = -41; }}},
        {"RestartPeriod", {"RestartPeriod", [](SCaptureDeviceCommand& C) { C.m_iValue = -41; }}},
        {"Minutes", {"Minutes", [](SCaptureDeviceCommand& C) { C.m_iValue = -41; }}},
        {"ValueText", {"Value", [](SCaptureDeviceCommand& C) { C.m_wsValueText = L"auto"; }}},
        {"RealValue", {"Value", [](SCaptureDeviceCommand& C) { C.m_dRealValue = 12.5; }}},
        {"MachineRole", {"MachineRole", [](SCaptureDeviceCommand& C) { C.m_emrMachineRole = emrServer; }}},
        {"VideoChannel", {"VideoChannel", [](SCaptureDeviceCommand& C) { C.m_iVideoChannel = 2; }}},
        {"AudioChannel", {"AudioChannel", [](SCaptureDeviceCommand& C) { C.m_iAudioChannel = 1; }}},
        {"Angle", {"Angle", [](SCaptureDeviceCommand& C) { C.m_iAngle = 90; }}},
        {"CameraSpeed", {"Speed", [](SCaptureDeviceCommand& C) { C.m_iCameraSpeed = 5; }}},
        {"Speed", {"Speed", [](SCaptureDeviceCommand& C) { C.m_dSpeed = 2.5; }}},
        {"TimeInMilliseconds",
         {"TimeInMilliseconds", [](SCaptureDeviceCommand& C) { C.m_iTimeInMilliseconds = 1500; }}},
        {"LocationIndex", {"LocationIndex", [](SCaptureDeviceCommand& C) { C.m_iLocationIndex = 4; }}},
        {"ZoomDirection", {"Direction", [](SCaptureDeviceCommand& C) { C.m_ezdZoomDirection = ezdOut; }}},
        {"FocusDirection", {"Direction", [](SCaptureDeviceCommand& C) { C.m_efdFocusDirection = efdFar; }}},
        {"IrisDirection", {"Direction", [](SCaptureDeviceCommand& C) { C.m_eidIrisDirection = eidClose; }}},
        {"Time", {"Time", [](SCaptureDeviceCommand& C) { C.m_iTime = 30; }}},
        {"NumberOfSeconds", {"NumberOfSeconds", [](SCaptureDeviceCommand& C) { C.m_iTime = 30; }}},
        {"TimeText", {"Time", [](SCaptureDeviceCommand& C) { C.m_wsTimeText = L"2024-03-05 10:20:30"; }}},
        {"StorageSource",
         {"StorageSource", [](SCaptureDeviceCommand& C) { C.m_essStorageSource = essDownloads; }}},
        {"Directory", {"Directory", [](SCaptureDeviceCommand& C) { C.m_wsDirectory = L"2024/03 March"; }}},
        {"ReceiveToken", {"ReceiveToken", [](SCaptureDeviceCommand& C) { C.m_iReceiveToken = 77; }}},
        {"PlaybackType",
         {"PlaybackType", [](SCaptureDeviceCommand& C) { C.m_eptPlaybackType = eptLocation; }}},
        {"Position", {"Position", [](SCaptureDeviceCommand& C) { C.m_llPosition = 5000000000LL; }}},
        {"Size", {"Size", [](SCaptureDeviceCommand& C) { C.m_llSize = 6000000000LL; }}},
        {"SendLocations", {"SendLocations", [](SCaptureDeviceCommand& C) { C.m_bSendLocations = true; }}},
        {"ResetBuffer", {"ResetBuffer", [](SCaptureDeviceCommand& C) { C.m_bResetBuffer = false; }}},
        {"CommandIndex", {"CommandIndex", [](SCaptureDeviceCommand& C) { C.m_iCommandIndex = 9; }}},
        {"Indices",
         {"Indices",
          [](SCaptureDeviceCommand& C) {
              C.m_Indices = {0, 2};
          }}},
        {"Text", {"Text", [](SCaptureDeviceCommand& C) { C.m_wsText = L"Hello\nthere"; }}},
        {"PhoneNumber",
         {"PhoneNumber", [](SCaptureDeviceCommand& C) { C.m_wsPhoneNumber = L"+972500000000"; }}},
        {"SendImage", {"SendImage", [](SCaptureDeviceCommand& C) { C.m_bSendImage = true; }}},
        {"Distance", {"Distance", [](SCaptureDeviceCommand& C) { C.m_iDistance = 250; }}},
        {"XStart", {"@XStart", [](SCaptureDeviceCommand& C) { C.m_iXStart = 10; }}},
        {"XEnd", {"@XEnd", [](SCaptureDeviceCommand& C) { C.m_iXEnd = 20; }}},
        {"YStart", {"@YStart", [](SCaptureDeviceCommand& C) { C.m_iYStart = 30; }}},
        {"YEnd", {"@YEnd", [](SCaptureDeviceCommand& C) { C.m_iYEnd = 40; }}},
        {"Control", {"Control", [](SCaptureDeviceCommand& C) { C.m_iControl = 6; }}},
        {"Publish", {"Publish", [](SCaptureDeviceCommand& C) { C.m_bPublish = true; }}},
        {"SourceDeviceID", {"SourceDeviceID", [](SCaptureDeviceCommand& C) { C.m_iSourceDeviceID = 88; }}},
        {"Timestamp",
         {"Timestamp", [](SCaptureDeviceCommand& C) { C.m_llTimestamp = 133000000000000000LL; }}},
        {"Address", {"Address", [](SCaptureDeviceCommand& C) { C.m_wsAddress = L"rtmp://127.0.0.1/live"; }}},
        {"UserName", {"UserName", [](SCaptureDeviceCommand& C) { C.m_wsUserName = L"streamer"; }}},
        {"Password", {"Password", [](SCaptureDeviceCommand& C) { C.m_wsPassword = L"p\"w'd"; }}},
        {"TransportProtocol",
         {"TransportProtocol", [](SCaptureDeviceCommand& C) { C.m_etpTransportProtocol = etpTCP; }}},
        {"OperationLimit",
         {"OperationLimit", [](SCaptureDeviceCommand& C) { C.m_eolOperationLimit = eolCompleteShutdown; }}},
        {"PacketNumber", {"PacketNumber", [](SCaptureDeviceCommand& C) { C.m_iPacketNumber = 1001; }}},
        {"NumPackets", {"NumPackets", [](SCaptureDeviceCommand& C) { C.m_iNumPackets = 12; }}},
        {"DST", {"DST", [](SCaptureDeviceCommand& C) { C.m_bDST = true; }}},
        {"DataSize", {"DataSize", [](SCaptureDeviceCommand& C) { C.m_iDataSize = 4; }}},
        {"Hash", {"Hash", [](SCaptureDeviceCommand& C) { C.m_sHash = "3f2a\xc3\xa9"; }}},
        {"SendData", {"SendData", [](SCaptureDeviceCommand& C) { C.m_bSendData = false; }}},
    };
    return Items;
}

// The items each command type carries after its attributes, in order. Type 11 depends on its media
// type and is listed for video; TypeItems() adapts it.
struct STypeItems
{
    std::vector<int> m_Types;
    const char* m_szItems;
};

const std::vector<STypeItems>& GetTypeTable()
{
    static const std::vector<STypeItems> Table = {
        {{0, 17, 48, 53, 82, 114}, ""},
        {{1, 2, 19, 56, 58}, "MediaType Index"},
        {{3}, "MediaType Index MediaStreamDestination Bitrate"},
        {{4}, "MediaType Index MediaStreamDestination FrameRate"},
        {{5}, "MediaType Index MediaStreamDestination Width Height"},
        {{6}, "MediaType Index Name"},
        {{7, 62}, "Name"},
        {{8}, "MediaType Index MediaStreamDestination Deinterlace"},
        {{9}, "MediaType Index SampleRate"},
        {{10}, "MediaType Index NumberOfChannels"},
        {{11},
         "MediaType Index MediaStreamDestination UseSingleEncoder FrameRate Width Height Deinterlace "
         "DisplayFrameText WriteLocation DetectMotion SyncFrames Bitrate Name Enable Codec"},
        {{12, 30, 32, 102}, "Index Value"},
        {{13}, "MachineRole VideoChannel AudioChannel"},
        {{14}, "MachineRole Index"},
        {{15, 16}, "Index Name"},
        {{18}, "MediaType Index Enable"},
        {{20}, "MediaType Index MediaStreamDestination"},
        {{21}, "Index Angle CameraSpeed TimeInMilliseconds"},
        {{22, 25}, "Index LocationIndex Name"},
        {{23}, "Index LocationIndex"},
        {{24}, "Index ZoomDirection TimeInMilliseconds"},
        {{26, 29, 33, 51, 60, 73, 81}, "Index"},
        {{27}, "Index FocusDirection TimeInMilliseconds"},
        {{28}, "Index IrisDirection TimeInMilliseconds"},
        {{31, 83}, "Index Value Name"},
        {{34}, "Index LocationIndex Time"},
        {{35}, "MachineRole StorageSource Directory ReceiveToken"},
        {{36}, "MachineRole StorageSource PlaybackType Directory Name Position SendLocations"},
        {{37, 42}, "MachineRole PlaybackType Index"},
        {{38}, "ResetBuffer MachineRole PlaybackType Index CommandIndex"},
        {{39, 41, 93}, "MachineRole PlaybackType Index CommandIndex"},
        {{40}, "MachineRole PlaybackType Index Position CommandIndex ResetBuffer"},
        {{43}, "MachineRole Index FrameRate"},
        {{44}, "MachineRole StorageSource Directory Name NewName ReceiveToken"},
        {{45}, "MachineRole StorageSource Directory Name ReceiveToken"},
        {{46}, "MediaType Indices"},
        {{47}, "Value"},
        {{49}, "Text"},
        {{50}, "Index Name PhoneNumber SendImage"},
        {{52, 63, 64, 65, 66, 67, 68}, "Enable"},
        {{54}, "TimeText"},
        {{55}, "Index AudioChannel"},
        {{57}, "MachineRole StorageSource Directory"},
        {{59}, "MachineRole StorageSource Directory Name Position Size ReceiveToken"},
        {{61}, "Text PhoneNumber"},
        {{69}, "Enable Distance"},
        {{70}, "Index Enable XStart XEnd YStart YEnd"},
        {{71}, "MediaType Index Control ValueText"},
        {{72}, "MachineRole PlaybackType Index Speed"},
        {{74}, "Time"},
        {{75}, "Index ReceiveToken Name Position Size SendData"},
        {{76}, "Index ReceiveToken Name Text"},
        {{77, 107, 108}, "Index ReceiveToken"},
        {{78}, "RestartPeriod"},
        {{79}, "MachineRole Name Text Publish SourceDeviceID Timestamp"},
        {{80}, "Index Enable Name Address UserName Password VideoChannel AudioChannel TransportProtocol"},
        {{84, 91}, "VideoChannel Index Value"},
        {{85}, "Value OperationLimit"},
        {{86}, "TimeText OperationLimit"},
        {{87}, "OperationLimit"},
        {{88, 89}, "Index Enable Value"},
        {{90}, "Index Enable"},
        {{92}, "Enable RealValue"},
        {{94, 95}, "Enable Name Value"},
        {{96}, "MachineRole PlaybackType Index Time CommandIndex"},
        {{97, 98}, "Enable Name SourceDeviceID"},
        {{99}, "MachineRole PlaybackType Index PacketNumber NumPackets"},
        {{100}, "MediaType Index MediaStreamDestination Control ValueText"},
        {{101},
         "MachineRole SourceDeviceID TimeText StorageSource VideoChannel AudioChannel Name Directory "
         "NumberOfSeconds Index Timestamp"},
        {{103},
         "MachineRole SourceDeviceID TimeText StorageSource VideoChannel AudioChannel NumberOfSeconds "
         "PlaybackType SendLocations Index"},
        {{104}, "Name Minutes DST"},
        {{105}, "DataSize"},
        {{106}, "MediaType Index BaudRate"},
        {{109}, "Index ReceiveToken DataSize"},
        {{110, 111}, "ReceiveToken"},
        {{112}, "ReceiveToken DataSize"},
        {{113}, "Hash"},
    };
    return Table;
}

std::vector<std::string> SplitWords(const char* szText)
{
    std::vector<std::string> Words;
    std::istringstream Stream(szText);
    std::string sWord;
    while (Stream >> sWord)
        Words.push_back(sWord);
    return Words;
}

std::vector<std::string> TypeItems(int iType)
{
    for (const STypeItems& Row : GetTypeTable())
    {
        for (const int iRowType : Row.m_Types)
        {
            if (iRowType == iType)
                return SplitWords(Row.m_szItems);
        }
    }
    ADD_FAILURE() << "type " << iType << " has no row";
    return {};
}

// A command of the type with every item of the record set to a value other than its initial one.
SCaptureDeviceCommand MakeFullCommand(int iType)
{
    SCaptureDeviceCommand Command;
    for (const auto& Entry : GetItems())
        Entry.second.m_Set(Command);
    Command.m_ectType = static_cast<ECommandType>(iType);
    Command.m_iDeviceID = 1234;
    Command.m_wsMonitorsChain = L"12,7";
    return Command;
}

// What a fresh command reads back: the attributes and the items of the type, nothing else.
SCaptureDeviceCommand MakeExpectedCommand(int iType, const std::vector<std::string>& Items)
{
    SCaptureDeviceCommand Command;
    for (const std::string& sItem : Items)
        GetItems().at(sItem).m_Set(Command);
    Command.m_ectType = static_cast<ECommandType>(iType);
    Command.m_iDeviceID = 1234;
    Command.m_wsMonitorsChain = L"12,7";
    return Command;
}

std::vector<std::string> ChildNames(const XmlElement& Element)
{
    std::vector<std::string> Names;
    for (XmlElement Child = Element.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
    {
        std::wstring wsName;
        Child.GetName(wsName);
        Names.push_back(std::string(wsName.begin(), wsName.end()));
    }
    return Names;
}

std::vector<std::string> ExpectedChildNames(const std::vector<std::string>& Items)
{
    std::vector<std::string> Names;
    for (const std::string& sItem : Items)
    {
        const char* szXmlName = GetItems().at(sItem).m_szXmlName;
        if (szXmlName[0] != '@')
            Names.push_back(std::string("tvx:") + szXmlName);
    }
    return Names;
}

TEST(CaptureDeviceCommandTest, TypeTableCoversEveryTypeOnce)
{
    std::multiset<int> Types;
    for (const STypeItems& Row : GetTypeTable())
    {
        Types.insert(Row.m_Types.begin(), Row.m_Types.end());
        for (const std::string& sItem : SplitWords(Row.m_szItems))
            EXPECT_EQ(GetItems().count(sItem), 1u) << sItem;
    }
    EXPECT_EQ(Types.size(), 115u);
    for (int i = 0; i < 115; ++i)
        EXPECT_EQ(Types.count(i), 1u) << i;
}

TEST(CaptureDeviceCommandTest, FreshCommandHasItsInitialValues)
{
    SCaptureDeviceCommand Command;
    EXPECT_EQ(Command.m_ectType, ectUndefined);
    EXPECT_EQ(Command.m_iVideoChannel, -1);
    EXPECT_EQ(Command.m_iAudioChannel, -1);
    EXPECT_EQ(Command.m_iLocationIndex, -1);
    EXPECT_EQ(Command.m_iXStart, -1);
    EXPECT_EQ(Command.m_iXEnd, -1);
    EXPECT_EQ(Command.m_iYStart, -1);
    EXPECT_EQ(Command.m_iYEnd, -1);
    EXPECT_EQ(Command.m_llTimestamp, -1);
    EXPECT_EQ(Command.m_dSpeed, 1.0);
    EXPECT_EQ(Command.m_eptPlaybackType, eptMedia);
    EXPECT_EQ(Command.m_essStorageSource, essRecording);
    EXPECT_TRUE(Command.m_bUseSingleEncoder);
    EXPECT_TRUE(Command.m_bResetBuffer);
    EXPECT_TRUE(Command.m_bSendData);
    EXPECT_EQ(Command.m_pData, nullptr);

    // Clear restores all of it but keeps the index list.
    SCaptureDeviceCommand Full = MakeFullCommand(46);
    Full.Clear();
    SCaptureDeviceCommand Expected;
    Expected.m_Indices = {0, 2};
    EXPECT_EQ(Full, Expected);
}

// Every type, one message holding all of them: element order per type, field-by-field read-back,
// xmllint --noout, the namespace as xmllint sees it, and the text reformatted by xmllint read back.
TEST(CaptureDeviceCommandTest, EveryTypeRoundTripsWithExactlyItsItems)
{
    SMessageDocument Message;
    std::vector<SCaptureDeviceCommand> Expected;
    for (int iType = 0; iType < 115; ++iType)
    {
        SCaptureDeviceCommand Command = MakeFullCommand(iType);
        const std::vector<std::string> Items = TypeItems(iType);
        Command.ToXML(Message.m_Root);
        if (iType == 0)
        {
            EXPECT_FALSE(Message.m_Root.GetFirstChild().IsValid()) << "type 0 writes nothing";
            continue;
        }
        Expected.push_back(MakeExpectedCommand(iType, Items));
    }
    const std::string sText = Message.Text();

    XmlElement Element = Message.m_Root.GetFirstChild();
    for (const SCaptureDeviceCommand& ExpectedCommand : Expected)
    {
        ASSERT_TRUE(Element.IsValid());
        const int iType = ExpectedCommand.m_ectType;
        EXPECT_EQ(ChildNames(Element), ExpectedChildNames(TypeItems(iType))) << "type " << iType;
        SCaptureDeviceCommand Read;
        Read.FromXML(Element);
        EXPECT_EQ(Read, ExpectedCommand) << "type " << iType << " " << ExpectedCommand.GetTypeName();
        Element = Element.GetNextSibling();
    }
    EXPECT_FALSE(Element.IsValid());

    test::RunXmllint("--noout", sText);
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceCommand"), 114);
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceCommand/@tvx:Type"), 114);
    EXPECT_EQ(test::XPathString(sText, "/tvx:Message/tvx:CaptureDeviceCommand[@*[local-name()=\"Type\"]="
                                       "\"Set Channel Attributes\"]/tvx:Codec"),
              "H264");
    EXPECT_EQ(test::XPathString(sText, "/tvx:Message/tvx:CaptureDeviceCommand[1]/@tvx:MonitorsChain"),
              "12,7");
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceCommand/tvx:Indices/tvx:Index"), 2);

    const std::string sFormatted = test::RunXmllint("--format", sText);
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(sFormatted.data(), sFormatted.size());
    ASSERT_TRUE(Root.IsValid());
    Element = Root.GetFirstChild();
    for (const SCaptureDeviceCommand& ExpectedCommand : Expected)
    {
        ASSERT_TRUE(Element.IsValid());
        SCaptureDeviceCommand Read;
        Read.FromXML(Element);
        EXPECT_EQ(Read, ExpectedCommand) << "formatted, type " << ExpectedCommand.m_ectType;
        Element = Element.GetNextSibling();
    }
}

TEST(CaptureDeviceCommandTest, ChannelAttributesFollowTheMediaType)
{
    const struct
    {
        EMediaType m_emtType;
        const char* m_szItems;
    } aCases[] = {
        {emtVideo,
         "MediaType Index MediaStreamDestination UseSingleEncoder FrameRate Width Height Deinterlace "
         "DisplayFrameText WriteLocation DetectMotion SyncFrames Bitrate Name Enable Codec"},
        {emtAudio, "MediaType Index SampleRate NumberOfChannels FilterNoise EnableParallelInOut Bitrate Name "
                   "Enable Codec"},
        {emtAudioOut,
         "MediaType Index SampleRate NumberOfChannels FilterNoise EnableParallelInOut Bitrate Name "
         "Enable Codec"},
        {emtSerialPort, "MediaType Index Bitrate Name Enable Codec"},
    };
    for (const auto& Case : aCases)
    {
        SCaptureDeviceCommand Command = MakeFullCommand(ectSetChannelAttributes);
        Command.m_emtMediaType = Case.m_emtType;
        SMessageDocument Message;
        Command.ToXML(Message.m_Root);
        const XmlElement Element = Message.m_Root.GetFirstChild();
        const std::vector<std::string> Items = SplitWords(Case.m_szItems);
        EXPECT_EQ(ChildNames(Element), ExpectedChildNames(Items)) << Case.m_emtType;
        SCaptureDeviceCommand Expected = MakeExpectedCommand(ectSetChannelAttributes, Items);
        Expected.m_emtMediaType = Case.m_emtType;
        SCaptureDeviceCommand Read;
        Read.FromXML(Element);
        EXPECT_EQ(Read, Expected) << Case.m_emtType;
    }
}

TEST(CaptureDeviceCommandTest, DisabledTriggerAndRectangleCarryNoValues)
{
    for (const ECommandType ectType : {ectSetDistanceTrigger, ectSetVMDRectangle})
    {
        SCaptureDeviceCommand Command = MakeFullCommand(ectType);
        Command.m_bEnable = false;
        SMessageDocument Message;
        Command.ToXML(Message.m_Root);
        const std::string sText = Message.Text();
        EXPECT_EQ(sText.find("tvx:Distance"), std::string::npos) << sText;
        EXPECT_EQ(sText.find("tvx:XStart"), std::string::npos) << sText;
        SCaptureDeviceCommand Read;
        Read.FromXML(Message.m_Root.GetFirstChild());
        EXPECT_FALSE(Read.m_bEnable);
        EXPECT_EQ(Read.m_iDistance, 0);
        EXPECT_EQ(Read.m_iXStart, -1);
        EXPECT_EQ(Read.m_iYEnd, -1);
    }

    // Enable read as false stops the reading of Distance and the rectangle even when they are there.
    SMessageDocument Message;
    const XmlElement Element = Message.m_Root.AddChild(L"tvx:CaptureDeviceCommand", TVX_NAMESPACE_URI);
    Element.SetAttribute(L"tvx:Type", TVX_NAMESPACE_URI, L"Set Distance Trigger");
    Element.SetAttribute(L"tvx:XStart", TVX_NAMESPACE_URI, L"5");
    Element.AddChild(L"tvx:Enable", TVX_NAMESPACE_URI).SetText(L"False");
    Element.AddChild(L"tvx:Distance", TVX_NAMESPACE_URI).SetText(L"100");
    SCaptureDeviceCommand Read;
    Read.FromXML(Element);
    EXPECT_EQ(Read.m_ectType, ectSetDistanceTrigger);
    EXPECT_EQ(Read.m_iDistance, 0);
    Element.SetAttribute(L"tvx:Type", TVX_NAMESPACE_URI, L"Set VMD Rectangle");
    Read.FromXML(Element);
    EXPECT_EQ(Read.m_iXStart, -1);
}

TEST(CaptureDeviceCommandTest, LenientReading)
{
    // Unknown type name: the type stays as it was, so nothing of a type is read.
    SMessageDocument Message;
    const XmlElement Element = Message.m_Root.AddChild(L"tvx:CaptureDeviceCommand", TVX_NAMESPACE_URI);
    Element.SetAttribute(L"tvx:Type", TVX_NAMESPACE_URI, L"start streaming");
    Element.SetAttribute(L"tvx:DeviceID", TVX_NAMESPACE_URI, L"17");
    Element.SetAttribute(L"tvx:Unknown", TVX_NAMESPACE_URI, L"x");
    Element.AddChild(L"tvx:Index", TVX_NAMESPACE_URI).SetText(L"4");
    Element.AddChild(L"tvx:Surprise", TVX_NAMESPACE_URI).SetText(L"4");
    SCaptureDeviceCommand Read;
    Read.FromXML(Element);
    EXPECT_EQ(Read.m_ectType, ectUndefined);
    EXPECT_EQ(Read.m_iDeviceID, 17);
    EXPECT_EQ(Read.m_iIndex, 0);
    // Writing nothing for type 0, the record stays out of the message.
    SMessageDocument Other;
    EXPECT_FALSE(Read.ToXML(Other.m_Root));
    EXPECT_FALSE(Other.m_Root.GetFirstChild().IsValid());

    // The exact name: unknown children are skipped, a missing item keeps its value.
    Element.SetAttribute(L"tvx:Type", TVX_NAMESPACE_URI, L"Start Streaming");
    SCaptureDeviceCommand Kept;
    Kept.m_emtMediaType = emtAudio;
    Kept.FromXML(Element);
    EXPECT_EQ(Kept.m_ectType, ectStartStreaming);
    EXPECT_EQ(Kept.m_emtMediaType, emtAudio);
    EXPECT_EQ(Kept.m_iIndex, 4);

    // Writing twice into one element leaves one child per name; the index list is replaced.
    SCaptureDeviceCommand Multi = MakeFullCommand(ectStartStreamingMultipleChannels);
    SMessageDocument Twice;
    const XmlElement Target = Twice.m_Root.AddChild(L"tvx:CaptureDeviceCommand", TVX_NAMESPACE_URI);
    Multi.Sync(Target, true);
    Multi.m_Indices = {5};
    Multi.Sync(Target, true);
    const std::string sText = Twice.Text();
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceCommand/tvx:MediaType"), 1);
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceCommand/tvx:Indices/tvx:Index"), 1);

    // A command without "tvx:Indices" reads an empty list.
    SCaptureDeviceCommand NoList;
    NoList.m_Indices = {1, 2, 3};
    const XmlElement Bare = Twice.m_Root.AddChild(L"tvx:CaptureDeviceCommand", TVX_NAMESPACE_URI);
    Bare.SetAttribute(L"tvx:Type", TVX_NAMESPACE_URI, L"Start Streaming Multiple Channels");
    NoList.FromXML(Bare);
    EXPECT_TRUE(NoList.m_Indices.empty());
}

TEST(CaptureDeviceCommandTest, AccessLevels)
{
    const struct
    {
        int m_iType;
        EDeviceAccessLevel m_edalLevel;
    } aCases[] = {{0, edalAdministrative},  {58, edalAdministrative}, {97, edalSearchable},
                  {53, edalAware},          {1, edalPassive},         {114, edalPassive},
                  {12, edalActive},         {109, edalActive},        {3, edalAdvanced},
                  {106, edalAdvanced},      {6, edalAdministrative},  {112, edalAdministrative},
                  {500, edalAdministrative}};
    for (const auto& Case : aCases)
    {
        SCaptureDeviceCommand Command;
        Command.m_ectType = static_cast<ECommandType>(Case.m_iType);
        EXPECT_EQ(Command.GetRequiredAccessLevel(), Case.m_edalLevel) << Case.m_iType;
    }
}

TEST(CaptureDeviceCommandTest, RequiredFeatures)
{
    const struct
    {
        int m_iType;
        EMediaType m_emtMedia;
        int32_t m_iVideo;
        int32_t m_iAudio;
        EDeviceFeature m_edfFeature;
    } aCases[] = {
        {1, emtVideo, -1, -1, edfWatchVideo},
        {1, emtDiagnosticStream, -1, -1, edfWatchVideo},
        {2, emtTemperature, -1, -1, edfHearAudio},
        {46, emtVideoOut, -1, -1, edfBroadcastVideo},
        {58, emtAudioOut, -1, -1, edfBroadcastAudio},
        {1, emtEthernet, -1, -1, edfSetMiscParameters},
        {3, emtVideoOut, -1, -1, edfSetVideoParameters},
        {106, emtAudioOut, -1, -1, edfSetAudioParameters},
        {11, emtSerialPort, -1, -1, edfSetMiscParameters},
        {70, emtUndefined, -1, -1, edfSetVideoParameters},
        {31, emtUndefined, -1, -1, edfNaming},
        {18, emtUndefined, -1, -1, edfEnabling},
        {84, emtUndefined, -1, -1, edfSetPortValues},
        {13, emtUndefined, -1, -1, edfUndefined},
        {13, emtUndefined, 0, -1, edfRecordVideo},
        {13, emtUndefined, 0, 3, edfRecordVideo},
        {13, emtUndefined, -1, 0, edfRecordAudio},
        {17, emtUndefined, -1, -1, edfResetDevice},
        {19, emtVideo, -1, -1, edfResetVideo},
        {20, emtAudio, -1, -1, edfResetAudio},
        {20, emtAudioOut, -1, -1, edfSetMiscParameters},
        {34, emtUndefined, -1, -1, edfMoveCamera},
        {28, emtUndefined, -1, -1, edfZoomCamera},
        {22, emtUndefined, -1, -1, edfSaveCameraLocation},
        {33, emtUndefined, -1, -1, edfResetCameraLocations},
        {103, emtUndefined, -1, -1, edfPlayback},
        {14, emtUndefined, -1, -1, edfModifyRecordings},
        {79, emtUndefined, -1, -1, edfSetSMSParameters},
        {114, emtUndefined, -1, -1, edfSetMiscParameters},
        {69, emtUndefined, -1, -1, edfAddEvents},
        {98, emtUndefined, -1, -1, edfUndefined},
        {113, emtUndefined, -1, -1, edfUndefined},
        {115, emtVideo, -1, -1, edfUndefined},
        {-1, emtVideo, -1, -1, edfUndefined},
    };
    for (const auto& Case : aCases)
    {
        SCaptureDeviceCommand Command;
        Command.m_ectType = static_cast<ECommandType>(Case.m_iType);
        Command.m_emtMediaType = Case.m_emtMedia;
        Command.m_iVideoChannel = Case.m_iVideo;
        Command.m_iAudioChannel = Case.m_iAudio;
        EXPECT_EQ(Command.GetRequiredFeature(), Case.m_edfFeature) << Case.m_iType << " " << Case.m_emtMedia;
    }
}

TEST(CaptureDeviceCommandTest, MonitorsChainMachineRoleAndNames)
{
    SCaptureDeviceCommand Command;
    EXPECT_EQ(Command.GetFirstChainMonitorID(), 0);
    Command.PrependMonitorToChain(5);
    EXPECT_EQ(Command.m_wsMonitorsChain, L"5");
    Command.PrependMonitorToChain(12);
    EXPECT_EQ(Command.m_wsMonitorsChain, L"12,5");
    EXPECT_EQ(Command.GetFirstChainMonitorID(), 12);

    for (const int iCode : {-1, 0, 4, 100})
    {
        Command.SetMachineRoleCode(iCode);
        EXPECT_EQ(Command.m_emrMachineRole, emrUndefined) << iCode;
        EXPECT_EQ(Command.GetMachineRoleCode(), 0);
    }
    Command.SetMachineRoleCode(2);
    EXPECT_EQ(Command.m_emrMachineRole, emrServer);
    EXPECT_EQ(Command.GetMachineRoleCode(), 2);
    Command.m_ectType = ectDeleteRecording;
    EXPECT_TRUE(Command.IsServerStorageCommand());
    Command.m_ectType = ectStartRecording;
    EXPECT_FALSE(Command.IsServerStorageCommand());
    Command.m_ectType = ectDeleteRecording;
    Command.SetMachineRoleCode(1);
    EXPECT_FALSE(Command.IsServerStorageCommand());

    EXPECT_FALSE(IsNotFileContentRequest(59));
    EXPECT_TRUE(IsNotFileContentRequest(58));
    EXPECT_STREQ(Command.GetTypeName(), L"Delete Recording");
    Command.m_ectType = static_cast<ECommandType>(115);
    EXPECT_STREQ(Command.GetTypeName(), L"Unknown");
    EXPECT_EQ(Command.GetRecordType(), 1);
}

TEST(CaptureDeviceCommandTest, PushNotificationTexts)
{
    const struct
    {
        int m_iType;
        EMediaType m_emtMedia;
        bool m_bEnable;
        const wchar_t* m_wszTitle;
        const wchar_t* m_wszIcon;
        const wchar_t* m_wszSound;
    } aCases[] = {
        {1, emtVideo, false, L"Video request", L"video_on", L"notification"},
        {1, emtAudio, false, L"Audio request", L"mic_on", L"notification"},
        {1, emtAudioOut, false, L"Media request", L"icon", L"notification"},
        {2, emtVideo, false, L"Video request failed", L"video_off", L"notification"},
        {2, emtAudio, false, L"Audio request failed", L"mic", L"notification"},
        {2, emtUndefined, false, L"Media request failed", L"icon", L"notification"},
        {79, emtUndefined, false, L"Text message", L"text_message", L"notification"},
        {98, emtUndefined, true, L"Call request", L"call", L"ringtone"},
        {98, emtUndefined, false, L"Call request failed", L"call", L"notification"},
    };
    for (const auto& Case : aCases)
    {
        SCaptureDeviceCommand Command;
        Command.m_ectType = static_cast<ECommandType>(Case.m_iType);
        Command.m_emtMediaType = Case.m_emtMedia;
        Command.m_bEnable = Case.m_bEnable;
        std::wstring wsTitle, wsIcon, wsSound, wsId;
        EXPECT_TRUE(Command.GetPushNotificationTexts(wsTitle, wsIcon, wsSound, wsId));
        EXPECT_EQ(wsTitle, Case.m_wszTitle);
        EXPECT_EQ(wsIcon, Case.m_wszIcon);
        EXPECT_EQ(wsSound, Case.m_wszSound);
        EXPECT_EQ(wsId, std::to_wstring(Case.m_iType));
    }
    SCaptureDeviceCommand Other;
    Other.m_ectType = ectSetTime;
    std::wstring wsTitle = L"keep", wsIcon, wsSound, wsId;
    EXPECT_FALSE(Other.GetPushNotificationTexts(wsTitle, wsIcon, wsSound, wsId));
    EXPECT_EQ(wsTitle, L"keep");
    EXPECT_EQ(wsIcon, L"icon");
    EXPECT_EQ(wsSound, L"notification");
    EXPECT_EQ(wsId, L"54");
}

// The payload of a "Send" command rides behind the message text and is attached on reading only when
// the announced size matches what arrived.
TEST(CaptureDeviceCommandTest, PayloadTravelsBehindTheText)
{
    const uint8_t abyData[] = {0x00, 0x10, 0x00, 0xfe, 0x7f};
    SCaptureDeviceCommand Command;
    Command.m_ectType = ectSend;
    Command.m_iIndex = 2;
    Command.m_iReceiveToken = 9;
    Command.m_pData = abyData;
    Command.m_iDataSize = sizeof(abyData);
    std::string sMessage = test::WriteRecordMessage(Command);
    ASSERT_TRUE(AppendBinaryPayload(Command, sMessage));

    size_t iTextLength = 0;
    const uint8_t* pBytes = nullptr;
    size_t iByteCount = 0;
    ASSERT_TRUE(SplitMessagePayload(sMessage.data(), sMessage.size(), iTextLength, pBytes, iByteCount));
    SCaptureDeviceCommand Read;
    ASSERT_TRUE(test::ReadRecordMessage(sMessage.substr(0, iTextLength), L"tvx:CaptureDeviceCommand", Read));
    ASSERT_TRUE(AttachBinaryPayload(Read, pBytes, iByteCount));
    ASSERT_EQ(Read.m_iDataSize, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Read.m_pData), 5),
              std::string(reinterpret_cast<const char*>(abyData), 5));

    // One byte short, or one too many: refused.
    SCaptureDeviceCommand Short;
    test::ReadRecordMessage(sMessage.substr(0, iTextLength), L"tvx:CaptureDeviceCommand", Short);
    EXPECT_FALSE(AttachBinaryPayload(Short, pBytes, iByteCount - 1));
    EXPECT_EQ(Short.m_pData, nullptr);
    std::string sLonger = sMessage + "X";
    ASSERT_TRUE(SplitMessagePayload(sLonger.data(), sLonger.size(), iTextLength, pBytes, iByteCount));
    EXPECT_FALSE(AttachBinaryPayload(Short, pBytes, iByteCount));
    EXPECT_EQ(Short.m_pData, nullptr);
}

} // namespace
} // namespace tvx
