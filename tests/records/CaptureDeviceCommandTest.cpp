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

#include "RecordSamples.h"
#include "RecordTestSupport.h"
#include "foundation/XmlDocument.h"
#include "records/BinaryPayload.h"
#include "records/CaptureDeviceCommand.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using namespace test;

// Collects the prefixed names of the direct children in document order, so comparing the result
// with ExpectedChildNames checks order and count as well as presence. Attributes are no children
// and don't appear here, nor do deeper elements such as the "tvx:Index" entries inside
// "tvx:Indices".
std::vector<std::string> ChildNames(const XmlElement& Element)
{
    std::vector<std::string> Names;
    for (XmlElement Child = Element.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
    {
        std::wstring wsName;
        Child.GetName(wsName);
        // Copying wide characters one by one into a narrow string keeps only ASCII names intact,
        // which is enough for the names compared here.
        Names.push_back(std::string(wsName.begin(), wsName.end()));
    }
    return Names;
}

// Builds the list that ChildNames should return for a set of items. The order of Items is kept, so
// the item lists double as the expected element order.
std::vector<std::string> ExpectedChildNames(const std::vector<std::string>& Items)
{
    std::vector<std::string> Names;
    for (const std::string& sItem : Items)
    {
        // An XML name that starts with '@' stands for an attribute and is skipped, since
        // ChildNames sees elements only. The lookup uses at(), so an item name that the table
        // lacks throws instead of quietly adding an empty entry.
        const char* szXmlName = GetItems().at(sItem).m_szXmlName;
        if (szXmlName[0] != '@')
            Names.push_back(std::string("tvx:") + szXmlName);
    }
    return Names;
}

TEST(CaptureDeviceCommandTest, TypeTableCoversEveryTypeOnce)
{
    // A multiset keeps repeats: a type listed in two rows gets a count of 2 and fails below, where
    // a plain set would hide it.
    std::multiset<int> Types;
    for (const STypeItems& Row : GetTypeTable())
    {
        Types.insert(Row.m_Types.begin(), Row.m_Types.end());
        for (const std::string& sItem : SplitWords(Row.m_szItems))
            EXPECT_EQ(GetItems().count(sItem), 1u) << sItem;
    }
    EXPECT_EQ(Types.size(), 115u);
    // With a total of 115 and each of 0 to 114 present exactly once, there is no room left for a
    // type number outside that range.
    for (int i = 0; i < 115; ++i)
        EXPECT_EQ(Types.count(i), 1u) << i;
}

TEST(CaptureDeviceCommandTest, FreshCommandHasItsInitialValues)
{
    SCaptureDeviceCommand Command;
    EXPECT_EQ(Command.m_ectType, ectUndefined);
    // Channel 0 is a real channel, so "no channel" has to be -1. GetRequiredFeature depends on
    // this for type 13, where video channel 0 asks for a feature and -1 does not.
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
    // Comparing whole records rather than single fields means that a compared field which Clear
    // leaves at its full value makes the test fail. The one deliberate difference, the index list,
    // is put into Expected by hand.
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
        // Type 0 comes first, so the message is still empty here and the check sees only what this
        // one call did. No expected record is stored for it, which keeps Expected in step with the
        // elements: its first entry is type 1.
        if (iType == 0)
        {
            EXPECT_FALSE(Message.m_Root.GetFirstChild().IsValid()) << "type 0 writes nothing";
            continue;
        }
        // Only the items of the type go into the expected record, although the written command was
        // filled beyond them. A value that is written or read for the wrong type therefore shows
        // up as a difference.
        Expected.push_back(MakeExpectedCommand(iType, Items));
    }
    const std::string sText = Message.Text();

    // Elements and expected records are paired by position alone, so both must stay in ascending
    // type order.
    XmlElement Element = Message.m_Root.GetFirstChild();
    for (const SCaptureDeviceCommand& ExpectedCommand : Expected)
    {
        // Stops the test when the message holds fewer commands than expected, before an invalid
        // element is used. The check after the loop covers the opposite case, an element too many.
        ASSERT_TRUE(Element.IsValid());
        const int iType = ExpectedCommand.m_ectType;
        EXPECT_EQ(ChildNames(Element), ExpectedChildNames(TypeItems(iType))) << "type " << iType;
        // Each element needs a fresh record. FromXML leaves a field alone when its item is
        // missing, so a reused record could carry a value over from the type before and hide the
        // gap.
        SCaptureDeviceCommand Read;
        Read.FromXML(Element);
        EXPECT_EQ(Read, ExpectedCommand) << "type " << iType << " " << ExpectedCommand.GetTypeName();
        Element = Element.GetNextSibling();
    }
    EXPECT_FALSE(Element.IsValid());

    test::RunXmllint("--noout", sText);
    // 115 types less type 0, which writes no element, gives 114. The next check finds the same
    // number of type attributes, one on each command.
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceCommand"), 114);
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceCommand/@tvx:Type"), 114);
    // The predicate matches the attribute by its local name, whatever its prefix, and picks the
    // command by its type text. The codec is expected as a name in the message.
    EXPECT_EQ(test::XPathString(sText, "/tvx:Message/tvx:CaptureDeviceCommand[@*[local-name()=\"Type\"]="
                                       "\"Set Channel Attributes\"]/tvx:Codec"),
              "H264");
    // XPath positions start at 1, so [1] is the first command written. That is type 1, because
    // type 0 left nothing in the message.
    EXPECT_EQ(test::XPathString(sText, "/tvx:Message/tvx:CaptureDeviceCommand[1]/@tvx:MonitorsChain"),
              "12,7");
    // The count runs over all 114 commands together, so a second type that also wrote its index
    // list would push it above 2.
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceCommand/tvx:Indices/tvx:Index"), 2);

    // Reformatting puts line breaks and indentation between the elements. Reading must come to the
    // same records, so GetFirstChild and GetNextSibling have to step over that white space and
    // hand out elements only.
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

// For this type the media type decides which items are written. Video adds the picture items, both
// audio directions share one list with the sample items, and a serial port gets only the items
// common to all four cases.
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
        // The command is filled first and only its media type is changed. Items of the other media
        // types thus still hold values and would appear in the child list if the choice were
        // wrong.
        SCaptureDeviceCommand Command = MakeFullCommand(ectSetChannelAttributes);
        Command.m_emtMediaType = Case.m_emtType;
        SMessageDocument Message;
        Command.ToXML(Message.m_Root);
        const XmlElement Element = Message.m_Root.GetFirstChild();
        const std::vector<std::string> Items = SplitWords(Case.m_szItems);
        EXPECT_EQ(ChildNames(Element), ExpectedChildNames(Items)) << Case.m_emtType;
        SCaptureDeviceCommand Expected = MakeExpectedCommand(ectSetChannelAttributes, Items);
        // MakeExpectedCommand is not told which media type this case uses, so it has to be set
        // again here to match what was written.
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
        // MakeFullCommand supplies a distance and a rectangle, so their absence from the text
        // comes from m_bEnable being false and not from empty fields.
        SCaptureDeviceCommand Command = MakeFullCommand(ectType);
        Command.m_bEnable = false;
        SMessageDocument Message;
        Command.ToXML(Message.m_Root);
        const std::string sText = Message.Text();
        // The search needs the "tvx:" prefix: the type name "Set Distance Trigger" is itself part
        // of the text and contains "Distance".
        EXPECT_EQ(sText.find("tvx:Distance"), std::string::npos) << sText;
        EXPECT_EQ(sText.find("tvx:XStart"), std::string::npos) << sText;
        SCaptureDeviceCommand Read;
        Read.FromXML(Message.m_Root.GetFirstChild());
        EXPECT_FALSE(Read.m_bEnable);
        // Nothing was in the message for these fields, so they keep the initial values of a fresh
        // record: 0 for the distance and -1 for the edges of the rectangle.
        EXPECT_EQ(Read.m_iDistance, 0);
        EXPECT_EQ(Read.m_iXStart, -1);
        EXPECT_EQ(Read.m_iYEnd, -1);
    }

    // Enable read as false stops the reading of Distance and the rectangle even when they are there.
    SMessageDocument Message;
    // This element is built by hand because ToXML leaves the values out when Enable is false.
    // XStart is an attribute while Distance is a child, so both kinds of item are covered.
    const XmlElement Element = Message.m_Root.AddChild(L"tvx:CaptureDeviceCommand", TVX_NAMESPACE_URI);
    Element.SetAttribute(L"tvx:Type", TVX_NAMESPACE_URI, L"Set Distance Trigger");
    Element.SetAttribute(L"tvx:XStart", TVX_NAMESPACE_URI, L"5");
    Element.AddChild(L"tvx:Enable", TVX_NAMESPACE_URI).SetText(L"False");
    Element.AddChild(L"tvx:Distance", TVX_NAMESPACE_URI).SetText(L"100");
    SCaptureDeviceCommand Read;
    Read.FromXML(Element);
    EXPECT_EQ(Read.m_ectType, ectSetDistanceTrigger);
    EXPECT_EQ(Read.m_iDistance, 0);
    // Only the type changes. The element still carries XStart="5" and Enable "False", so an
    // m_iXStart of -1 after the second read shows that the attribute was passed over.
    Element.SetAttribute(L"tvx:Type", TVX_NAMESPACE_URI, L"Set VMD Rectangle");
    Read.FromXML(Element);
    EXPECT_EQ(Read.m_iXStart, -1);
}

TEST(CaptureDeviceCommandTest, LenientReading)
{
    // Unknown type name: the type stays as it was, so nothing of a type is read.
    SMessageDocument Message;
    const XmlElement Element = Message.m_Root.AddChild(L"tvx:CaptureDeviceCommand", TVX_NAMESPACE_URI);
    // This differs from the known name "Start Streaming" only in its capitals, which shows that
    // type names are matched with regard to case.
    Element.SetAttribute(L"tvx:Type", TVX_NAMESPACE_URI, L"start streaming");
    Element.SetAttribute(L"tvx:DeviceID", TVX_NAMESPACE_URI, L"17");
    Element.SetAttribute(L"tvx:Unknown", TVX_NAMESPACE_URI, L"x");
    Element.AddChild(L"tvx:Index", TVX_NAMESPACE_URI).SetText(L"4");
    Element.AddChild(L"tvx:Surprise", TVX_NAMESPACE_URI).SetText(L"4");
    SCaptureDeviceCommand Read;
    Read.FromXML(Element);
    EXPECT_EQ(Read.m_ectType, ectUndefined);
    // The device ID is read whatever the type is, while the index belongs to particular types.
    // With the type undefined, the child holding 4 is ignored and m_iIndex stays 0.
    EXPECT_EQ(Read.m_iDeviceID, 17);
    EXPECT_EQ(Read.m_iIndex, 0);
    // Writing nothing for type 0, the record stays out of the message.
    SMessageDocument Other;
    // The false result tells the caller that no element was added, so a record without a type
    // can't leave an empty command behind.
    EXPECT_FALSE(Read.ToXML(Other.m_Root));
    EXPECT_FALSE(Other.m_Root.GetFirstChild().IsValid());

    // The exact name: unknown children are skipped, a missing item keeps its value.
    Element.SetAttribute(L"tvx:Type", TVX_NAMESPACE_URI, L"Start Streaming");
    SCaptureDeviceCommand Kept;
    // The element has no media type child. Setting a value other than the initial one beforehand
    // makes it visible that reading leaves the field alone.
    Kept.m_emtMediaType = emtAudio;
    Kept.FromXML(Element);
    EXPECT_EQ(Kept.m_ectType, ectStartStreaming);
    EXPECT_EQ(Kept.m_emtMediaType, emtAudio);
    // The same child that was ignored under the unknown type name is read now that the type is
    // known.
    EXPECT_EQ(Kept.m_iIndex, 4);

    // Writing twice into one element leaves one child per name; the index list is replaced.
    SCaptureDeviceCommand Multi = MakeFullCommand(ectStartStreamingMultipleChannels);
    SMessageDocument Twice;
    const XmlElement Target = Twice.m_Root.AddChild(L"tvx:CaptureDeviceCommand", TVX_NAMESPACE_URI);
    // With true as its second argument, Sync writes the record into an element that already
    // exists, where ToXML adds a new one to its parent. That allows the same target to be written
    // twice.
    Multi.Sync(Target, true);
    // The second write carries a single index. A count of 1 below therefore means that the earlier
    // entries were removed, since appending would leave more.
    Multi.m_Indices = {5};
    Multi.Sync(Target, true);
    const std::string sText = Twice.Text();
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceCommand/tvx:MediaType"), 1);
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceCommand/tvx:Indices/tvx:Index"), 1);

    // A command without "tvx:Indices" reads an empty list.
    SCaptureDeviceCommand NoList;
    // Lists and single values behave differently here: a missing single item keeps what the record
    // held, but a missing list wipes the three entries set beforehand.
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
        // Held as a plain number so that the table can include values without a type, such as 500.
        // Both that value and the undefined type 0 need the administrative level.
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

// The feature follows from the type first. For some types the media type or the channel numbers
// decide as well: type 1 gives edfWatchVideo for video, but edfSetMiscParameters for emtEthernet.
TEST(CaptureDeviceCommandTest, RequiredFeatures)
{
    const struct
    {
        int m_iType;
        EMediaType m_emtMedia;
        // Only type 13 has channels set in this table. Channels -1 and -1 give no feature, audio
        // channel 0 alone gives edfRecordAudio, and video 0 with audio 3 gives edfRecordVideo, so
        // video goes first when both are present.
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
        // The numbers 115 and -1 lie just outside the types 0 to 114. They yield edfUndefined even
        // with a video media type, so the media type alone never selects a feature for them.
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
    // An empty chain has no first monitor, and 0 is returned for it.
    EXPECT_EQ(Command.GetFirstChainMonitorID(), 0);
    Command.PrependMonitorToChain(5);
    EXPECT_EQ(Command.m_wsMonitorsChain, L"5");
    // The newest monitor goes to the front, with a comma only when the chain already has an entry:
    // "5" becomes "12,5". The first ID is then the number before the comma, 12.
    Command.PrependMonitorToChain(12);
    EXPECT_EQ(Command.m_wsMonitorsChain, L"12,5");
    EXPECT_EQ(Command.GetFirstChainMonitorID(), 12);

    // 0 is the code of the undefined role itself, -1 lies below the accepted codes, and 4 and 100
    // lie above them. All four read back as 0.
    for (const int iCode : {-1, 0, 4, 100})
    {
        Command.SetMachineRoleCode(iCode);
        EXPECT_EQ(Command.m_emrMachineRole, emrUndefined) << iCode;
        EXPECT_EQ(Command.GetMachineRoleCode(), 0);
    }
    Command.SetMachineRoleCode(2);
    EXPECT_EQ(Command.m_emrMachineRole, emrServer);
    EXPECT_EQ(Command.GetMachineRoleCode(), 2);
    // The result depends on both the type and the role. Deleting a recording counts with the
    // server role, starting one does not, and deleting no longer counts once the role code is 1.
    Command.m_ectType = ectDeleteRecording;
    EXPECT_TRUE(Command.IsServerStorageCommand());
    Command.m_ectType = ectStartRecording;
    EXPECT_FALSE(Command.IsServerStorageCommand());
    Command.m_ectType = ectDeleteRecording;
    Command.SetMachineRoleCode(1);
    EXPECT_FALSE(Command.IsServerStorageCommand());

    // The function answers the negative question, so false for 59 means that this type does ask
    // for file content.
    EXPECT_FALSE(IsNotFileContentRequest(59));
    EXPECT_TRUE(IsNotFileContentRequest(58));
    EXPECT_STREQ(Command.GetTypeName(), L"Delete Recording");
    // 115 is one past the last type. The name lookup must answer "Unknown" for it, while
    // GetRecordType still gives 1 because it doesn't depend on the command type.
    Command.m_ectType = static_cast<ECommandType>(115);
    EXPECT_STREQ(Command.GetTypeName(), L"Unknown");
    EXPECT_EQ(Command.GetRecordType(), 1);
}

// Type and media type choose title and icon, with a general "Media" title and the plain icon for
// media other than video and audio. For type 98 m_bEnable separates a call from a failed call, and
// only the former gets the ringtone.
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
        // The ID is the type number as decimal text, so two notifications of the same type share
        // one ID.
        EXPECT_EQ(wsId, std::to_wstring(Case.m_iType));
    }
    SCaptureDeviceCommand Other;
    // A type without a notification returns false and leaves the title alone, yet icon, sound and
    // ID are filled in all the same. Callers must go by the result and not by whether the strings
    // are empty.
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
    // The zero bytes matter: code that treated the payload as zero-terminated text would lose data
    // at the very first byte.
    const uint8_t abyData[] = {0x00, 0x10, 0x00, 0xfe, 0x7f};
    SCaptureDeviceCommand Command;
    Command.m_ectType = ectSend;
    Command.m_iIndex = 2;
    Command.m_iReceiveToken = 9;
    // The record holds a bare pointer and not the bytes themselves, so the array has to live until
    // the payload has been appended.
    Command.m_pData = abyData;
    Command.m_iDataSize = sizeof(abyData);
    std::string sMessage = test::WriteRecordMessage(Command);
    ASSERT_TRUE(AppendBinaryPayload(Command, sMessage));

    size_t iTextLength = 0;
    const uint8_t* pBytes = nullptr;
    size_t iByteCount = 0;
    ASSERT_TRUE(SplitMessagePayload(sMessage.data(), sMessage.size(), iTextLength, pBytes, iByteCount));
    SCaptureDeviceCommand Read;
    // Only the first iTextLength characters are handed to the XML reader, because the bytes behind
    // them are not part of the document.
    ASSERT_TRUE(test::ReadRecordMessage(sMessage.substr(0, iTextLength), L"tvx:CaptureDeviceCommand", Read));
    ASSERT_TRUE(AttachBinaryPayload(Read, pBytes, iByteCount));
    ASSERT_EQ(Read.m_iDataSize, 5);
    // Both strings are built with an explicit length of 5. Without it the leading zero byte would
    // make them empty, and the comparison would prove nothing.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Read.m_pData), 5),
              std::string(reinterpret_cast<const char*>(abyData), 5));

    // One byte short, or one too many: refused.
    SCaptureDeviceCommand Short;
    test::ReadRecordMessage(sMessage.substr(0, iTextLength), L"tvx:CaptureDeviceCommand", Short);
    // The text announces 5 bytes and only 4 are offered. The refusal must leave m_pData null, so
    // that no caller reads past the bytes that arrived.
    EXPECT_FALSE(AttachBinaryPayload(Short, pBytes, iByteCount - 1));
    EXPECT_EQ(Short.m_pData, nullptr);
    // The extra byte goes onto a copy of the whole message. Splitting still succeeds, since the
    // mismatch with the announced size is noticed only when the payload is attached.
    std::string sLonger = sMessage + "X";
    ASSERT_TRUE(SplitMessagePayload(sLonger.data(), sLonger.size(), iTextLength, pBytes, iByteCount));
    EXPECT_FALSE(AttachBinaryPayload(Short, pBytes, iByteCount));
    EXPECT_EQ(Short.m_pData, nullptr);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
