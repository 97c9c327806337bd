// The capture-device rules: a full record round-trips through message text, the monitor form (no
// local control, audio, NTP or synchronisation, and no outside-stream credentials), the defaults as
// written, the presence flags of optional items, the accessors and the changes events make.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordTestSupport.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::SMessageDocument;

// Prefix for the XPath expressions below. Most are appended as child paths, while one starting
// with "//" searches at any depth under the record.
const std::string ROOT = "/tvx:Message/tvx:CaptureDeviceRules";

// Fills the parts that the monitor form carries too, apart from the stream credentials. It is kept
// separate from FillLocalAndTime so that the monitor test can build its expected record from this
// function alone. Later tests rely on the exact list sizes and values set here.
void FillStreamsPortsAndEvents(CCaptureDeviceRules& Rules)
{
    Rules.m_iDeviceID = 4711;
    SMediaOutputStream Output;
    Output.m_bEnable = true;
    Output.m_wsName = L"YouTube <live>";
    Output.m_wsAddress = L"rtmp://127.0.0.1/live";
    Output.m_wsUserName = L"streamer";
    Output.m_wsPassword = L"out-secret";
    Output.m_iVideoChannel = 0;
    Output.m_iAudioChannel = 1;
    Output.m_etpTransportProtocol = etpTCP;
    // The second, default-built stream checks that a blank entry keeps its place in the list. It
    // is also the one left over when EventsChangeTheRules removes index 0.
    Rules.m_MediaOutputStreams = {Output, SMediaOutputStream()};
    SMediaInputStream Input;
    Input.m_bEnable = true;
    Input.m_wsName = L"Camera 2";
    Input.m_wsAddress = L"rtsp://127.0.0.1/cam";
    Input.m_wsUserName = L"viewer";
    Input.m_wsPassword = L"in-secret";
    Input.m_epaVideoProcessingAction = epaTranscode;
    Input.m_epaAudioProcessingAction = epaDisable;
    Rules.m_MediaInputStreams = {Input};
    Rules.m_Ports.m_iMinutes = 15;
    Rules.m_Ports.m_bCellularModemEnable = false;
    Rules.m_ForwardingRules = {{L"10.0.0.1", 8080, etpUDP}, {L"", 0, etpAny}};
    // Positional values: the fourth flag is the one for low battery and the last number is
    // m_iMinimalTime. EventsChangeTheRules starts from these flags.
    Rules.m_PhoneTextMessages = {false, false, true, true, true, true, 300};
    // More digits than six: a central location must come back exactly.
    Rules.m_CentralLocation.m_dLatitude = 32.08531267;
    Rules.m_CentralLocation.m_dLongitude = -34.781844219;
    Rules.m_CentralLocation.m_iDistance = 250;
    Rules.m_CentralLocation.m_bEnable = true;
    SVmdChannelParams Full;
    // The presence bits say which optional parts of the entry exist. The three entries cover all
    // bits, one bit and none, so a part that is written or read without its bit breaks the round
    // trip.
    Full.m_uiPresence = evppRectZone | evppSpacialThreshold | evppLightThreshold;
    Full.m_iMotionSpacialThreshold = 100;
    Full.m_iMotionLightThreshold = 200;
    Full.m_iIndex = 2;
    Full.m_iDetectionValue = 0;
    Full.m_iXStart = 10;
    Full.m_iXEnd = 20;
    Full.m_iYStart = 30;
    Full.m_iYEnd = 40;
    SVmdChannelParams Light;
    Light.m_uiPresence = evppLightThreshold;
    Light.m_iMotionLightThreshold = 7;
    Rules.m_VmdChannelParams = {Full, Light, SVmdChannelParams()};
    // In each rule the second number is the camera power port index and the last is the rotation,
    // so channel 0 is turned by 90 and channel 1 by 180.
    Rules.m_VideoChannelRules = {{1, 3, 1, 90}, {0, -1, 0, 180}};
    // The flag and the number go together: without the flag the battery attribute is not written,
    // and the 0.25 would be lost.
    Rules.m_bMinPartialPowerSet = true;
    Rules.m_dMinPartialPower = 0.25;
    // The first member holds the bits for the limits that apply, followed by name, minimum and
    // maximum. CPU has both limits, Battery only a maximum and Case neither, so the zeros of the
    // last two are not limits.
    Rules.m_TemperatureLimits = {
        {etlpMinimum | etlpMaximum, L"CPU", -10, 85}, {etlpMaximum, L"Battery", 0, 60}, {0, L"Case", 0, 0}};
    Rules.m_TimeSettings.m_wsName = L"Asia/Jerusalem";
    Rules.m_TimeSettings.m_iMinutes = 120;
    Rules.m_TimeSettings.m_bDST = true;
}

// Fills what ToXMLForMonitor leaves out. The values differ from the defaults, so a part missing
// from the full form fails the round trip, and a part leaking into the monitor form fails the
// comparison there.
void FillLocalAndTime(CCaptureDeviceRules& Rules)
{
    // Must be on for the operation mode to survive, since the mode is read only while local
    // control is enabled.
    Rules.m_LocalControl.m_bEnable = true;
    Rules.m_LocalControl.m_eiomInitialOperationMode = eiomOfflineRecording;
    Rules.m_eacgAudioChannelsGrouping = eacgMultipleChannels;
    // The NTP and location switches are the reverse of their defaults, which are on, on and off.
    Rules.m_TimeSettings.m_bNtpEnable = false;
    Rules.m_TimeSettings.m_bSyncByNtp = false;
    Rules.m_TimeSettings.m_bSyncByLocation = true;
    Rules.m_TimeSettings.m_wsServerAddress = L"ntp.example";
}

TEST(CaptureDeviceRulesTest, FullRecordRoundTrips)
{
    CCaptureDeviceRules Rules;
    FillStreamsPortsAndEvents(Rules);
    FillLocalAndTime(Rules);
    const std::string sText = test::WriteRecordMessage(Rules);
    test::RunXmllint("--noout", sText);
    CCaptureDeviceRules Read;
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:CaptureDeviceRules", Read));
    // Compares the whole record, so a field added to the rules and to its equality operator is
    // covered here once the fill functions set it.
    EXPECT_EQ(Read, Rules);
    // The device's own form keeps the outside streams' credentials.
    EXPECT_NE(sText.find("out-secret"), std::string::npos);
    EXPECT_NE(sText.find("in-secret"), std::string::npos);
}

TEST(CaptureDeviceRulesTest, MonitorFormCarriesNoCredentialsAndOnlyTheZone)
{
    CCaptureDeviceRules Rules;
    FillStreamsPortsAndEvents(Rules);
    FillLocalAndTime(Rules);
    SMessageDocument Message;
    // Works on the same filled record as the full form, so whatever is absent from the text was
    // left out by this call and not by the test data.
    ASSERT_TRUE(Rules.ToXMLForMonitor(Message.m_Root));
    const std::string sText = Message.Text();
    test::RunXmllint("--noout", sText);
    // The word "secret" covers both passwords, "out-secret" and "in-secret". Searching the raw
    // text also finds them outside the attributes where they belong.
    for (const char* szSecret : {"secret", "streamer", "viewer"})
        EXPECT_EQ(sText.find(szSecret), std::string::npos) << szSecret;
    for (const char* szPath : {"/tvx:LocalControl", "/tvx:AudioChannelRules", "/tvx:Time/tvx:Synchronization",
                               "/tvx:Time/tvx:NTP", "//@tvx:UserName", "//@tvx:Password"})
        EXPECT_EQ(test::CountXPath(sText, ROOT + szPath), 0) << szPath;
    // The zone checked next is the only child of the time element.
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:Time/*"), 1);
    EXPECT_EQ(test::XPathString(sText, ROOT + "/tvx:Time/tvx:Zone/@tvx:Name"), "Asia/Jerusalem");

    CCaptureDeviceRules Read;
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:CaptureDeviceRules", Read));
    // FillLocalAndTime is left out on purpose: the parts missing from the monitor form must read
    // back as the defaults of a fresh record.
    CCaptureDeviceRules Expected;
    FillStreamsPortsAndEvents(Expected);
    // The credentials come back empty, while the stream names, addresses and channels stay.
    for (SMediaOutputStream& Stream : Expected.m_MediaOutputStreams)
        Stream.m_wsUserName.clear(), Stream.m_wsPassword.clear();
    for (SMediaInputStream& Stream : Expected.m_MediaInputStreams)
        Stream.m_wsUserName.clear(), Stream.m_wsPassword.clear();
    EXPECT_EQ(Read, Expected);
}

TEST(CaptureDeviceRulesTest, DefaultRecordAsWritten)
{
    CCaptureDeviceRules Rules;
    const std::string sText = test::WriteRecordMessage(Rules);
    struct SCase
    {
        const char* m_szPath;
        const char* m_szValue;
    };
    const SCase Cases[] = {
        {"/tvx:PhoneTextMessages/@tvx:SendOnContactAlarm", "True"},
        {"/tvx:PhoneTextMessages/@tvx:SendOnMotionDetection", "True"},
        {"/tvx:PhoneTextMessages/@tvx:SendOnLocationEvent", "False"},
        {"/tvx:PhoneTextMessages/@tvx:MinimalTime", "60"},
        {"/tvx:Location/tvx:CentralLocation/@tvx:Distance", "1000"},
        {"/tvx:Location/tvx:CentralLocation/@tvx:Enable", "False"},
        {"/tvx:Ports/tvx:PortWakeup/@tvx:Minutes", "-1"},
        {"/tvx:Ports/tvx:PortWakeup/tvx:CellularModem/@tvx:Enable", "True"},
        {"/tvx:LocalControl/@tvx:Enable", "False"},
        {"/tvx:AudioChannelRules/@tvx:AudioChannelsGrouping", "Fixed"},
        {"/tvx:Time/tvx:NTP/@tvx:Enable", "True"},
        {"/tvx:Time/tvx:NTP/@tvx:ServerAddress", "pool.ntp.org"},
        {"/tvx:Time/tvx:Synchronization/@tvx:NTP", "True"},
        {"/tvx:Time/tvx:Synchronization/tvx:Location/@tvx:Enable", "False"},
        {"/tvx:Time/tvx:Zone/@tvx:Minutes", "0"},
        {"/tvx:Time/tvx:Zone/@tvx:DST", "False"},
    };
    // The paths in the table are relative to the record, so ROOT is put in front of each.
    for (const SCase& Case : Cases)
        EXPECT_EQ(test::XPathString(sText, ROOT + Case.m_szPath), Case.m_szValue) << Case.m_szPath;
    // The battery element is written even when no minimum is set, only without its attribute. A
    // reader must therefore look for the attribute and not for the element.
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:Battery"), 1);
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:Battery/@*"), 0);
    // The mode is left out while local control is off.
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:LocalControl/@tvx:InitialOperationMode"), 0);
    // Both stream containers are written although the lists are empty.
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:MediaStreams/tvx:MediaOutputStreams"), 1);
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:MediaStreams/tvx:MediaInputStreams"), 1);
    double dMinPartialPower = 0.0;
    // Returns false because no minimum is set, yet still stores the default 0.3 in the argument.
    // Callers must go by the return value. The temperature getters behave differently and leave
    // the argument alone on failure.
    EXPECT_FALSE(Rules.GetMinPartialPower(dMinPartialPower));
    EXPECT_DOUBLE_EQ(dMinPartialPower, 0.3);
}

TEST(CaptureDeviceRulesTest, OptionalItemsFollowTheirPresenceFlags)
{
    CCaptureDeviceRules Rules;
    SVmdChannelParams Spacial;
    // Only this bit is set, so the item gets a single attribute and no child element for the zone,
    // whatever the other fields hold.
    Spacial.m_uiPresence = evppSpacialThreshold;
    Spacial.m_iMotionSpacialThreshold = 1234;
    Rules.m_VmdChannelParams = {Spacial};
    const std::string sText = test::WriteRecordMessage(Rules);
    const std::string sItem = ROOT + "/tvx:MotionDetection/tvx:VMDChParamsVec/tvx:VMDChParams";
    EXPECT_EQ(test::CountXPath(sText, sItem + "/@*"), 1);
    EXPECT_EQ(test::CountXPath(sText, sItem + "/*"), 0);
    CCaptureDeviceRules Read;
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:CaptureDeviceRules", Read));
    ASSERT_EQ(Read.m_VmdChannelParams.size(), 1u);
    const SVmdChannelParams& Params = Read.m_VmdChannelParams[0];
    EXPECT_EQ(Params.m_uiPresence, static_cast<uint32_t>(evppSpacialThreshold));
    // Items missing from the text read back as their defaults: 5000 for the light threshold, and 0
    // to -1 for both axes of the zone.
    EXPECT_EQ(Params.m_iMotionLightThreshold, 5000);
    EXPECT_EQ(Params.m_iXStart, 0);
    EXPECT_EQ(Params.m_iXEnd, -1);
    EXPECT_EQ(Params.m_iYStart, 0);
    EXPECT_EQ(Params.m_iYEnd, -1);

    // Reading without the battery attribute clears the set flag.
    CCaptureDeviceRules Set;
    // Set beforehand, so the check proves that reading clears the flag and does not merely leave
    // it at its default.
    Set.m_bMinPartialPowerSet = true;
    ASSERT_TRUE(test::ReadRecordMessage(
        "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:CaptureDeviceRules><tvx:Battery/>"
        "<tvx:LocalControl tvx:Enable=\"False\" tvx:InitialOperationMode=\"Low "
        "Power\"/></tvx:CaptureDeviceRules>"
        "</tvx:Message>",
        L"tvx:CaptureDeviceRules", Set));
    EXPECT_FALSE(Set.m_bMinPartialPowerSet);
    // The operation mode is read only with local control enabled.
    EXPECT_EQ(Set.m_LocalControl.m_eiomInitialOperationMode, eiomOnline);
}

TEST(CaptureDeviceRulesTest, Accessors)
{
    CCaptureDeviceRules Rules;
    FillStreamsPortsAndEvents(Rules);
    // The value 99 is a marker. It shows below that a failed lookup does not write to the
    // argument.
    int32_t iTemperature = 99;
    EXPECT_TRUE(Rules.GetMinimumTemperature(L"CPU", iTemperature));
    EXPECT_EQ(iTemperature, -10);
    EXPECT_TRUE(Rules.GetMaximumTemperature(L"Battery", iTemperature));
    EXPECT_EQ(iTemperature, 60);
    iTemperature = 99;
    // Battery has only a maximum, "cpu" differs from "CPU" in letter case, and Case has no limits
    // at all, so all three lookups fail.
    EXPECT_FALSE(Rules.GetMinimumTemperature(L"Battery", iTemperature));
    EXPECT_FALSE(Rules.GetMaximumTemperature(L"cpu", iTemperature));
    EXPECT_FALSE(Rules.GetMaximumTemperature(L"Case", iTemperature));
    EXPECT_EQ(iTemperature, 99);
    EXPECT_EQ(Rules.GetVideoChannelRotation(1), 180);
    // The list holds channels 0 and 1, so 2 is the first index past the end. It gives -1, as a
    // negative index does.
    EXPECT_EQ(Rules.GetVideoChannelRotation(2), -1);
    EXPECT_EQ(Rules.GetVideoChannelRotation(-1), -1);
    bool bEnable = false;
    std::wstring wsName, wsAddress, wsUserName, wsPassword;
    int32_t iVideo = 0, iAudio = 0;
    ETransportProtocol etpProtocol = etpAny;
    EXPECT_TRUE(Rules.GetMediaOutputStream(0, bEnable, wsName, wsAddress, wsUserName, wsPassword, iVideo,
                                           iAudio, etpProtocol));
    EXPECT_TRUE(bEnable);
    EXPECT_EQ(wsUserName, L"streamer");
    EXPECT_EQ(wsPassword, L"out-secret");
    EXPECT_EQ(iAudio, 1);
    EXPECT_EQ(etpProtocol, etpTCP);
    // Two streams exist, so index 2 is just past the end. This and the negative index must return
    // false.
    EXPECT_FALSE(Rules.GetMediaOutputStream(2, bEnable, wsName, wsAddress, wsUserName, wsPassword, iVideo,
                                            iAudio, etpProtocol));
    EXPECT_FALSE(Rules.GetMediaOutputStream(-1, bEnable, wsName, wsAddress, wsUserName, wsPassword, iVideo,
                                            iAudio, etpProtocol));
    EXPECT_EQ(Rules.GetTimeSettings().m_wsName, L"Asia/Jerusalem");
}

// Builds an event with just the fields the rules look at. Callers pass -1 as index for events that
// concern no channel or stream, and set m_dRealValue themselves where it is needed.
SCaptureDeviceEvent MakeEvent(EEventType eetType, int32_t iIndex, int64_t llValue,
                              const wchar_t* wszName = L"")
{
    SCaptureDeviceEvent Event;
    Event.m_eetType = eetType;
    Event.m_iIndex = iIndex;
    Event.m_llValue = llValue;
    Event.m_wsName = wszName;
    return Event;
}

TEST(CaptureDeviceRulesTest, EventsChangeTheRules)
{
    CCaptureDeviceRules Rules;
    FillStreamsPortsAndEvents(Rules);

    SCaptureDeviceEvent Power = MakeEvent(eetMinimalPartialBatteryPowerChange, -1, 0);
    // The new minimum is taken from the real value. The integer value of this event is 0 and must
    // not be used.
    Power.m_dRealValue = 0.4;
    Rules.UpdateFromEvent(Power);
    double dPower = 0.0;
    EXPECT_TRUE(Rules.GetMinPartialPower(dPower));
    EXPECT_DOUBLE_EQ(dPower, 0.4);
    // Clears the set flag, so the getter reports false again.
    Rules.UpdateFromEvent(MakeEvent(eetMinimalPartialBatteryPowerDisabled, -1, 0));
    EXPECT_FALSE(Rules.GetMinPartialPower(dPower));

    Rules.UpdateFromEvent(MakeEvent(eetDistanceTriggerActive, -1, 1));
    EXPECT_TRUE(Rules.m_CentralLocation.m_bDistanceTriggerActive);
    // Switches off the enable flag of the central location as well as the active trigger; the fill
    // function had enabled it.
    Rules.UpdateFromEvent(MakeEvent(eetDistanceTriggerDisabled, -1, 0));
    EXPECT_FALSE(Rules.m_CentralLocation.m_bDistanceTriggerActive);
    EXPECT_FALSE(Rules.m_CentralLocation.m_bEnable);

    int32_t iTemperature = 0;
    // A limit for a name that is not in the list is ignored, and no entry is created for it.
    Rules.UpdateFromEvent(MakeEvent(eetMinimalTemperatureChange, -1, 5, L"Nowhere"));
    EXPECT_FALSE(Rules.GetMinimumTemperature(L"Nowhere", iTemperature));
    // The event value has 64 bits and the limit 32. Hexadecimal 100000046 is 4294967296 plus 70,
    // and only the low 32 bits are kept, which gives 70.
    Rules.UpdateFromEvent(MakeEvent(eetMaximalTemperatureChange, -1, 0x100000046LL, L"Case"));
    EXPECT_TRUE(Rules.GetMaximumTemperature(L"Case", iTemperature));
    EXPECT_EQ(iTemperature, 70);
    // Case started without limits. Each change event sets the bit of its own limit along with the
    // number, and each removal below makes the matching getter fail again.
    Rules.UpdateFromEvent(MakeEvent(eetMinimalTemperatureChange, -1, -5, L"Case"));
    EXPECT_TRUE(Rules.GetMinimumTemperature(L"Case", iTemperature));
    EXPECT_EQ(iTemperature, -5);
    Rules.UpdateFromEvent(MakeEvent(eetMinimalTemperatureRemoved, -1, 0, L"Case"));
    EXPECT_FALSE(Rules.GetMinimumTemperature(L"Case", iTemperature));
    Rules.UpdateFromEvent(MakeEvent(eetMaximalTemperatureRemoved, -1, 0, L"Case"));
    EXPECT_FALSE(Rules.GetMaximumTemperature(L"Case", iTemperature));

    Rules.UpdateFromEvent(MakeEvent(eetTextPhoneMinimalTime, -1, 45));
    EXPECT_EQ(Rules.m_PhoneTextMessages.m_iMinimalTime, 45);
    const EEventType PhoneTypes[] = {eetTextPhoneOnContactAlarm,   eetTextPhoneOnMotionDetection,
                                     eetTextPhoneOnLocationEvent,  eetTextPhoneOnLowBattery,
                                     eetTextPhoneOnBadTemperature, eetTextPhoneOnStorageEvent};
    // Zero turns a flag off, and 2 shows that a nonzero value other than 1 turns it on. The first
    // two flags go from false to true, the low battery flag goes from true to false, and the
    // others stay true.
    for (const EEventType eetType : PhoneTypes)
        Rules.UpdateFromEvent(MakeEvent(eetType, -1, eetType == eetTextPhoneOnLowBattery ? 0 : 2));
    EXPECT_EQ(Rules.m_PhoneTextMessages, (SPhoneTextMessageRules{true, true, true, false, true, true, 45}));

    Rules.UpdateFromEvent(MakeEvent(eetVideoFrameRotationChange, 1, 270));
    // Index 2 is past the end and -1 is negative, so both events are ignored: channel 0 keeps 90
    // and only channel 1 changes to 270.
    Rules.UpdateFromEvent(MakeEvent(eetVideoFrameRotationChange, 2, 90));
    Rules.UpdateFromEvent(MakeEvent(eetVideoFrameRotationChange, -1, 90));
    EXPECT_EQ(Rules.GetVideoChannelRotation(0), 90);
    EXPECT_EQ(Rules.GetVideoChannelRotation(1), 270);

    // Thresholds: a value sets it and its bit, a negative value clears the bit; out-of-range indexes
    // change nothing.
    Rules.UpdateFromEvent(MakeEvent(eetVMDSpacialThresholdChange, 1, 300));
    // Entry 0 started with all three bits and loses the one for light, leaving zone and spacial.
    // Entry 1 had only light and has just gained spacial with 300. Entry 2 must stay without bits,
    // although index 3 lies right after it.
    Rules.UpdateFromEvent(MakeEvent(eetVMDLightThresholdChange, 0, -1));
    Rules.UpdateFromEvent(MakeEvent(eetVMDLightThresholdChange, 3, 1));
    Rules.UpdateFromEvent(MakeEvent(eetVMDSpacialThresholdChange, -2, 1));
    EXPECT_EQ(Rules.m_VmdChannelParams[1].m_iMotionSpacialThreshold, 300);
    EXPECT_EQ(Rules.m_VmdChannelParams[1].m_uiPresence,
              static_cast<uint32_t>(evppSpacialThreshold | evppLightThreshold));
    EXPECT_EQ(Rules.m_VmdChannelParams[0].m_uiPresence,
              static_cast<uint32_t>(evppRectZone | evppSpacialThreshold));
    EXPECT_EQ(Rules.m_VmdChannelParams[2].m_uiPresence, 0u);
    const std::string sText = test::WriteRecordMessage(Rules);
    // XPath counts from one, so item [1] is entry 0 of the vector. With its light bit cleared the
    // threshold must not be written.
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:MotionDetection/tvx:VMDChParamsVec/tvx:VMDChParams[1]/"
                                             "@tvx:MotionLightThreshold"),
              0);

    // With two streams, index 2 and index -1 are both out of range and must remove nothing.
    Rules.UpdateFromEvent(MakeEvent(eetMediaOutputStreamRemoved, 2, 0));
    Rules.UpdateFromEvent(MakeEvent(eetMediaOutputStreamRemoved, -1, 0));
    ASSERT_EQ(Rules.m_MediaOutputStreams.size(), 2u);
    // Removing index 0 moves the blank stream from position 1 to the front, so indexes held from
    // before a removal no longer fit.
    Rules.UpdateFromEvent(MakeEvent(eetMediaOutputStreamRemoved, 0, 0));
    ASSERT_EQ(Rules.m_MediaOutputStreams.size(), 1u);
    EXPECT_EQ(Rules.m_MediaOutputStreams[0], SMediaOutputStream());
    Rules.UpdateFromEvent(MakeEvent(eetMediaOutputStreamsRemoved, 0, 0));
    EXPECT_TRUE(Rules.m_MediaOutputStreams.empty());

    // Other events leave the rules alone.
    const CCaptureDeviceRules Before = Rules;
    for (int iType = 0; iType <= 86; ++iType)
    {
        // Skips the numbers of the types that may change the rules. If a further type starts to
        // change them, it has to be added here, or the comparison after the loop fails.
        if ((iType >= 20 && iType <= 21) || (iType >= 32 && iType <= 33) || (iType >= 39 && iType <= 45) ||
            (iType >= 56 && iType <= 62) || iType == 74 || iType == 78 || iType == 79)
            continue;
        // Index 0, value 1 and the name CPU match an existing video channel, motion entry and
        // temperature limit, so a change made by mistake has something to act on.
        Rules.UpdateFromEvent(MakeEvent(static_cast<EEventType>(iType), 0, 1, L"CPU"));
    }
    EXPECT_EQ(Rules, Before);
}

TEST(CaptureDeviceRulesTest, ReadingStartsListEntriesFromTheirDefaults)
{
    const std::string sText =
        "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:CaptureDeviceRules "
        "tvx:DeviceID=\"3\"><tvx:MediaStreams>"
        "<tvx:MediaInputStreams><tvx:MediaInputStream tvx:Name=\"in\"><tvx:VideoChannel "
        "tvx:ProcessingAction=\"transcode\"/></tvx:MediaInputStream></"
        "tvx:MediaInputStreams><tvx:MediaOutputStreams>"
        "<tvx:MediaOutputStream/></tvx:MediaOutputStreams></tvx:MediaStreams><tvx:VideoChannelRules>"
        "<tvx:VideoChannels><tvx:VideoChannel tvx:CameraPowerPortIndex=\"2\"/></tvx:VideoChannels>"
        "</tvx:VideoChannelRules></tvx:CaptureDeviceRules></tvx:Message>";
    // The target is filled first, so old entries would show if reading appended to the lists or
    // reused their elements.
    CCaptureDeviceRules Read;
    FillStreamsPortsAndEvents(Read);
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:CaptureDeviceRules", Read));
    EXPECT_EQ(Read.m_iDeviceID, 3);
    ASSERT_EQ(Read.m_MediaInputStreams.size(), 1u);
    EXPECT_EQ(Read.m_MediaInputStreams[0].m_wsName, L"in");
    // "transcode" in lower case is not a known action, so the entry keeps its default,
    // epaForwardAsIs. The old list held epaTranscode at this position, which must not survive
    // either.
    EXPECT_EQ(Read.m_MediaInputStreams[0].m_epaVideoProcessingAction, epaForwardAsIs);
    ASSERT_EQ(Read.m_MediaOutputStreams.size(), 1u);
    EXPECT_EQ(Read.m_MediaOutputStreams[0], SMediaOutputStream());
    ASSERT_EQ(Read.m_VideoChannelRules.size(), 1u);
    // Only the 2 comes from the text. The other three numbers are defaults, not the values of the
    // rule that stood here before.
    EXPECT_EQ(Read.m_VideoChannelRules[0], (SVideoChannelRule{1, 2, 0, 0}));
    // Lists whose elements are absent from the text are emptied and do not keep their former
    // entries.
    EXPECT_TRUE(Read.m_TemperatureLimits.empty());
    EXPECT_TRUE(Read.m_ForwardingRules.empty());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
