// How events, monitor messages and channel-rates packets change a device status: each event type on
// its entry, indexes outside every list (never a write outside an array), default channels, the
// control and rate messages and the packet.

#include <climits>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "records/ChannelRatesPacket.h"
#include "records/MonitorMessage.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// A status with two entries in every list and three phone entries.
CCaptureDeviceStatus MakeStatus()
{
    CCaptureDeviceStatus Status;
    Status.m_iDeviceID = 4711;
    Status.m_VideoChannels.resize(2);
    Status.m_AudioChannels.resize(2);
    Status.m_AudioOutChannels.resize(2);
    Status.m_SerialPorts.resize(2);
    // Port entries hold the value first and the name second, as the rows for types 36 and 81
    // confirm by changing m_iValue.
    Status.m_InputPorts = {{0, L"In 0"}, {0, L"In 1"}};
    Status.m_OutputPorts = {{0, L"Out 0"}, {0, L"Out 1"}};
    // Three entries instead of two make index 2 valid for phone events only. Erasing entry 1 must
    // leave A and C, so a wrong erase position shows up in the comparison.
    Status.m_PhoneEntries = {{L"A", L"1", false}, {L"B", L"2", true}, {L"C", L"3", false}};
    Status.m_Controls = {L"g0", L"g1"};
    for (SVideoChannelStatus& Channel : Status.m_VideoChannels)
    {
        Channel.m_Controls = {L"v0", L"v1"};
        // The two parameter sets have lists of different length. Encoder control 1 therefore
        // misses in set 0 and hits r1 in set 1, which the message tests rely on to tell the sets
        // apart.
        Channel.m_Parameters[0].m_EncoderControls = {L"e0"};
        Channel.m_Parameters[1].m_EncoderControls = {L"r0", L"r1"};
        // The rates differ between the sets, so a rate written to the wrong set, or a refused rate
        // that still overwrites something, breaks the comparison.
        Channel.m_Parameters[0].m_iBitrate = 100;
        Channel.m_Parameters[0].m_iFrameRate = 10;
        Channel.m_Parameters[1].m_iBitrate = 200;
        Channel.m_Parameters[1].m_iFrameRate = 20;
    }
    // Channel 0 keeps an empty control list, so a message for audio channel 0, control 0 has a
    // valid channel but no control to change.
    Status.m_AudioChannels[1].m_Controls = {L"a0"};
    Status.m_AudioOutChannels[1].m_Controls = {L"o0"};
    return Status;
}

// Takes the type as a plain int so that the case tables can hold numbers and a loop can run
// through a whole range of types, including ones that no table lists. Fields not set here keep
// their constructed values.
SCaptureDeviceEvent MakeEvent(int iType, int32_t iIndex, int64_t llValue, const wchar_t* wszName = L"")
{
    SCaptureDeviceEvent Event;
    Event.m_eetType = static_cast<EEventType>(iType);
    Event.m_iIndex = iIndex;
    Event.m_llValue = llValue;
    Event.m_wsName = wszName;
    return Event;
}

// An event type that changes entry 1 of a list, with the change it makes there.
struct SIndexedCase
{
    // Passed to MakeEvent, which casts it to EEventType, and printed when a comparison fails so
    // that the row can be found.
    int m_iType;
    // Rows whose event carries a name leave this at 0. Flags are given as 0 or a nonzero number.
    int64_t m_llValue;
    const wchar_t* m_wszName;
    // Makes the expected change directly on a fresh MakeStatus() result. The event under test and
    // this function must arrive at equal statuses.
    std::function<void(CCaptureDeviceStatus&)> m_Apply;
};

// A value beyond 32 bits: fields take its low word (0x00000200 = 512).
constexpr int64_t WIDE_VALUE = 0x700000200LL;

// The table serves two tests: one checks the change in each row, the other skips these types when
// it checks that the rest change nothing. A newly handled type between -1 and 90 that changes
// entry 0 or 1 needs a row here or in GetDeviceCases(), or that second test fails.
const std::vector<SIndexedCase>& GetIndexedCases()
{
    // Built once, on the first call, and returned by reference. The lambdas name entry 1 because
    // the test sends index 1. Some rows carry an extra point: type 15 sends 5 to show that any
    // nonzero value sets a flag, type 81 stores a negative value, and type 10 picks a video
    // channel by index while its value is the audio channel to store.
    static const std::vector<SIndexedCase> Cases = {
        {2, WIDE_VALUE, L"", [](CCaptureDeviceStatus& S) { S.m_AudioChannels[1].m_iBitrate = 512; }},
        {3, 0, L"", [](CCaptureDeviceStatus& S) { S.m_AudioChannels[1].m_bEnable = false; }},
        {4, 0, L"Mic", [](CCaptureDeviceStatus& S) { S.m_AudioChannels[1].m_wsName = L"Mic"; }},
        {5, 1, L"", [](CCaptureDeviceStatus& S) { S.m_AudioChannels[1].m_bStreaming = true; }},
        {7, WIDE_VALUE, L"", [](CCaptureDeviceStatus& S) { S.m_AudioChannels[1].m_iSampleRate = 512; }},
        {8, WIDE_VALUE, L"",
         [](CCaptureDeviceStatus& S) { S.m_AudioChannels[1].m_iEncodedSampleRate = 512; }},
        {9, 2, L"", [](CCaptureDeviceStatus& S) { S.m_AudioChannels[1].m_iNumberOfChannels = 2; }},
        {10, 1, L"", [](CCaptureDeviceStatus& S) { S.m_VideoChannels[1].m_iAudioChannel = 1; }},
        {12, WIDE_VALUE, L"", [](CCaptureDeviceStatus& S) { S.m_AudioOutChannels[1].m_iBitrate = 512; }},
        {13, 0, L"", [](CCaptureDeviceStatus& S) { S.m_AudioOutChannels[1].m_bEnable = false; }},
        {14, 0, L"Speaker", [](CCaptureDeviceStatus& S) { S.m_AudioOutChannels[1].m_wsName = L"Speaker"; }},
        {15, 5, L"", [](CCaptureDeviceStatus& S) { S.m_AudioOutChannels[1].m_bStreaming = true; }},
        {17, WIDE_VALUE, L"", [](CCaptureDeviceStatus& S) { S.m_AudioOutChannels[1].m_iSampleRate = 512; }},
        {18, 2, L"", [](CCaptureDeviceStatus& S) { S.m_AudioOutChannels[1].m_iNumberOfChannels = 2; }},
        {35, 0, L"Door", [](CCaptureDeviceStatus& S) { S.m_InputPorts[1].m_wsName = L"Door"; }},
        {36, 1, L"", [](CCaptureDeviceStatus& S) { S.m_InputPorts[1].m_iValue = 1; }},
        {52, 0, L"", [](CCaptureDeviceStatus& S) { S.m_SerialPorts[1].m_bEnable = false; }},
        {53, 1, L"", [](CCaptureDeviceStatus& S) { S.m_SerialPorts[1].m_bStreaming = true; }},
        {54, 0, L"COM2", [](CCaptureDeviceStatus& S) { S.m_SerialPorts[1].m_wsName = L"COM2"; }},
        {55, 9600, L"", [](CCaptureDeviceStatus& S) { S.m_SerialPorts[1].m_iBaudRate = 9600; }},
        {65, 0, L"", [](CCaptureDeviceStatus& S) { S.m_PhoneEntries.erase(S.m_PhoneEntries.begin() + 1); }},
        {66, 0, L"", [](CCaptureDeviceStatus& S) { S.m_VideoChannels[1].m_bEnable = false; }},
        {67, 0, L"Road", [](CCaptureDeviceStatus& S) { S.m_VideoChannels[1].m_wsName = L"Road"; }},
        {68, 1, L"", [](CCaptureDeviceStatus& S) { S.m_VideoChannels[1].m_bStreaming = true; }},
        {70, WIDE_VALUE, L"",
         [](CCaptureDeviceStatus& S)
         {
             // The event sets the current and the requested bitrate of parameter set 0 together.
             // Set 1 must stay at 200, which the comparison of the whole status also covers. A
             // rates message, by contrast, leaves the requested bitrate alone.
             S.m_VideoChannels[1].m_Parameters[0].m_iBitrate = 512;
             S.m_VideoChannels[1].m_Parameters[0].m_iRequestedBitrate = 512;
         }},
        {71, 25, L"",
         [](CCaptureDeviceStatus& S)
         {
             // As with the bitrate, the current value and the requested one move together, here
             // from 10 and the constructed value to 25, and only in set 0.
             S.m_VideoChannels[1].m_Parameters[0].m_iFrameRate = 25;
             S.m_VideoChannels[1].m_Parameters[0].m_iRequestedFramerate = 25;
         }},
        {73, 0, L"Detected",
         [](CCaptureDeviceStatus& S) { S.m_VideoChannels[1].m_esgsSignalState = esgsDetected; }},
        {75, 1, L"", [](CCaptureDeviceStatus& S) { S.m_VideoChannels[1].m_bMotionDetected = true; }},
        {76, 1, L"", [](CCaptureDeviceStatus& S) { S.m_VideoChannels[1].m_bDetectMotion = true; }},
        {80, 0, L"Siren", [](CCaptureDeviceStatus& S) { S.m_OutputPorts[1].m_wsName = L"Siren"; }},
        {81, -1, L"", [](CCaptureDeviceStatus& S) { S.m_OutputPorts[1].m_iValue = -1; }},
    };
    return Cases;
}

// Event types that change a field of the status itself, whatever the index.
const std::vector<SIndexedCase>& GetDeviceCases()
{
    // The lambdas use no index, because the test sends these events with one that fits no list.
    // Type 64 has a positive value here; its negative case is checked separately in the test.
    static const std::vector<SIndexedCase> Cases = {
        {1, 1, L"", [](CCaptureDeviceStatus& S) { S.m_bGpsActive = true; }},
        {23, 0, L"LTE", [](CCaptureDeviceStatus& S) { S.m_wsConnectionTechnology = L"LTE"; }},
        {24, 0, L"Carrier", [](CCaptureDeviceStatus& S) { S.m_wsProviderName = L"Carrier"; }},
        {29, 0, L"Truck 7", [](CCaptureDeviceStatus& S) { S.m_wsName = L"Truck 7"; }},
        {41, WIDE_VALUE, L"", [](CCaptureDeviceStatus& S) { S.m_iMaxPacketSize = 512; }},
        {48, 0, L"Help", [](CCaptureDeviceStatus& S) { S.m_wsPhoneText = L"Help"; }},
        {49, 1, L"", [](CCaptureDeviceStatus& S) { S.m_bPhoneTextEnable = true; }},
        {50, 1, L"", [](CCaptureDeviceStatus& S) { S.m_bPhoneTextActive = true; }},
        {63, 1, L"", [](CCaptureDeviceStatus& S) { S.m_bHasRecordableStorage = true; }},
        {64, 3600, L"", [](CCaptureDeviceStatus& S) { S.m_iRestartPeriod = 3600; }},
    };
    return Cases;
}

// Builds two equal statuses, changes one through the event and the other through m_Apply, and
// compares them whole. That catches a missing change as well as a stray one in another entry or
// list.
TEST(CaptureDeviceStatusUpdatesTest, IndexedEventsChangeOnlyTheirEntry)
{
    for (const SIndexedCase& Case : GetIndexedCases())
    {
        CCaptureDeviceStatus Status = MakeStatus();
        Status.UpdateFromEvent(MakeEvent(Case.m_iType, 1, Case.m_llValue, Case.m_wszName));
        CCaptureDeviceStatus Expected = MakeStatus();
        Case.m_Apply(Expected);
        EXPECT_EQ(Status, Expected) << "type " << Case.m_iType;
        // Indexes outside the list change nothing (the phone list has a third entry).
        for (const int32_t iIndex : {3, 2, -1, INT_MAX, INT_MIN})
        {
            // Index 2 is the third phone entry, so type 65 would rightly erase it. Index 3 is the
            // first one outside the phone list and still checks its upper bound.
            if (Case.m_iType == 65 && iIndex == 2)
                continue;
            // A new status for each index keeps a wrong change made by one index from being hidden
            // or repeated by the next.
            CCaptureDeviceStatus Untouched = MakeStatus();
            // Value and name are the ones that did change entry 1 above, so the index is the only
            // reason left for nothing to happen.
            Untouched.UpdateFromEvent(MakeEvent(Case.m_iType, iIndex, Case.m_llValue, Case.m_wszName));
            EXPECT_EQ(Untouched, MakeStatus()) << "type " << Case.m_iType << " index " << iIndex;
        }
    }
}

TEST(CaptureDeviceStatusUpdatesTest, DeviceEventsChangeTheDeviceFields)
{
    for (const SIndexedCase& Case : GetDeviceCases())
    {
        CCaptureDeviceStatus Status = MakeStatus();
        // INT_MIN would be refused by any list lookup. The change must happen all the same, which
        // shows that the index plays no part for these types.
        Status.UpdateFromEvent(MakeEvent(Case.m_iType, INT_MIN, Case.m_llValue, Case.m_wszName));
        CCaptureDeviceStatus Expected = MakeStatus();
        Case.m_Apply(Expected);
        EXPECT_EQ(Status, Expected) << "type " << Case.m_iType;
    }
    CCaptureDeviceStatus Status = MakeStatus();
    // A nonzero start value makes the refusal visible: the event with -1 must leave 60, neither
    // storing -1 nor resetting the period to 0.
    Status.m_iRestartPeriod = 60;
    Status.UpdateFromEvent(MakeEvent(64, 0, -1));
    EXPECT_EQ(Status.m_iRestartPeriod, 60);
}

// Types 77 and 11 take the new default channel from the event's index, not from its value, which
// stays 0 in all these cases. An index is stored if it is -1 or lies within the channel list;
// otherwise the old default remains.
TEST(CaptureDeviceStatusUpdatesTest, DefaultChannels)
{
    struct SCase
    {
        int m_iType;
        int32_t m_iIndex;
        // An expected 5 means that the event was refused, since both defaults are set to 5
        // beforehand.
        int32_t m_iExpected;
    };
    // With two channels, {77, 1, 1} moves the default from 5 to 1, while {77, 2, 5} is one past
    // the end and leaves 5. -1 is the one negative index accepted; -2 and INT_MIN are refused.
    const SCase Cases[] = {{77, -1, -1}, {77, 1, 1}, {77, 2, 5}, {77, -2, 5}, {77, INT_MIN, 5},
                           {11, -1, -1}, {11, 1, 1}, {11, 2, 5}, {11, -2, 5}, {11, INT_MAX, 5}};
    for (const SCase& Case : Cases)
    {
        CCaptureDeviceStatus Status = MakeStatus();
        // 5 lies outside the two-entry lists, so it cannot come from an accepted index and clearly
        // marks an untouched field.
        Status.m_iDefaultChannel = 5;
        Status.m_iDefaultAudioChannel = 5;
        Status.UpdateFromEvent(MakeEvent(Case.m_iType, Case.m_iIndex, 0));
        const int32_t iField = Case.m_iType == 77 ? Status.m_iDefaultChannel : Status.m_iDefaultAudioChannel;
        EXPECT_EQ(iField, Case.m_iExpected) << Case.m_iType << " " << Case.m_iIndex;
    }
}

TEST(CaptureDeviceStatusUpdatesTest, SignalStateNamesAreExact)
{
    CCaptureDeviceStatus Status = MakeStatus();
    // The lower-case name matches no state. The event must then leave the old state in place, as
    // it must not fall back to some other one.
    Status.UpdateFromEvent(MakeEvent(73, 0, 0, L"detected"));
    EXPECT_EQ(Status, MakeStatus());
    Status.UpdateFromEvent(MakeEvent(73, 0, 0, L"Missing"));
    EXPECT_EQ(Status.m_VideoChannels[0].m_esgsSignalState, esgsMissing);
}

TEST(CaptureDeviceStatusUpdatesTest, OtherEventTypesChangeNothing)
{
    // These two types change a default channel and have their own test, so neither table contains
    // them and they must be added by hand.
    std::set<int> Handled = {11, 77};
    for (const SIndexedCase& Case : GetIndexedCases())
        Handled.insert(Case.m_iType);
    for (const SIndexedCase& Case : GetDeviceCases())
        Handled.insert(Case.m_iType);
    // The range starts below zero and ends beyond 81, the highest type in the tables, so types
    // just outside the known ones are tried as well.
    for (int iType = -1; iType <= 90; ++iType)
    {
        if (Handled.count(iType) != 0)
            continue;
        // Both indexes exist in all the lists of MakeStatus(), so a bounds check cannot be what
        // keeps the status unchanged.
        for (const int32_t iIndex : {0, 1})
        {
            CCaptureDeviceStatus Status = MakeStatus();
            // The value is nonzero and the name is a valid signal state. An event wrongly routed
            // to a number, flag, name or state field would therefore leave a visible change.
            Status.UpdateFromEvent(MakeEvent(iType, iIndex, 7, L"Detected"));
            EXPECT_EQ(Status, MakeStatus()) << "type " << iType;
        }
    }
}

// Leaves the stream destination and both rates as constructed; tests that need them set them
// afterwards. The constructed destination selects parameter set 0, as the rates test shows.
SMonitorMessage MakeMessage(EMonitorMessageType emmtType, EMediaType emtMediaType, int32_t iIndex,
                            int32_t iControl, const wchar_t* wszValue)
{
    SMonitorMessage Message;
    Message.m_emmtType = emmtType;
    Message.m_emtMediaType = emtMediaType;
    Message.m_iIndex = iIndex;
    Message.m_iControl = iControl;
    Message.m_wsValueText = wszValue;
    return Message;
}

TEST(CaptureDeviceStatusUpdatesTest, ControlValueMessages)
{
    struct SCase
    {
        EMediaType m_emtMediaType;
        int32_t m_iIndex;
        int32_t m_iControl;
        // Returns a pointer into the status it is given. It has to be a function because the
        // status is created anew for each case.
        std::function<std::wstring*(CCaptureDeviceStatus&)> m_Field;
    };
    const SCase Cases[] = {
        {emtVideo, 1, 1, [](CCaptureDeviceStatus& S) { return &S.m_VideoChannels[1].m_Controls[1]; }},
        {emtAudio, 1, 0, [](CCaptureDeviceStatus& S) { return &S.m_AudioChannels[1].m_Controls[0]; }},
        {emtAudioOut, 1, 0, [](CCaptureDeviceStatus& S) { return &S.m_AudioOutChannels[1].m_Controls[0]; }},
        {emtGeneral, 99, 1, [](CCaptureDeviceStatus& S) { return &S.m_Controls[1]; }},
    };
    for (const SCase& Case : Cases)
    {
        CCaptureDeviceStatus Status = MakeStatus();
        const SMonitorMessage Message = MakeMessage(emmtChannelControlValueChange, Case.m_emtMediaType,
                                                    Case.m_iIndex, Case.m_iControl, L"new");
        // The result tells whether something changed, not whether the target exists. The first
        // message replaces the old text and gives true; the same message again finds L"new"
        // already there and gives false. The emtGeneral case sends index 99 to show that the
        // device's own controls ignore the channel index.
        EXPECT_TRUE(Status.UpdateFromMonitorMessage(Message)) << Case.m_emtMediaType;
        EXPECT_EQ(*Case.m_Field(Status), L"new");
        EXPECT_FALSE(Status.UpdateFromMonitorMessage(Message)) << Case.m_emtMediaType;
    }
    // Controls, channels or media types that do not exist change nothing.
    const SMonitorMessage Misses[] = {
        MakeMessage(emmtChannelControlValueChange, emtVideo, 1, 2, L"x"),
        MakeMessage(emmtChannelControlValueChange, emtVideo, 2, 0, L"x"),
        MakeMessage(emmtChannelControlValueChange, emtAudio, 0, 0, L"x"),
        MakeMessage(emmtChannelControlValueChange, emtAudioOut, -1, 0, L"x"),
        MakeMessage(emmtChannelControlValueChange, emtGeneral, 0, -1, L"x"),
        MakeMessage(emmtChannelControlValueChange, emtSerialPort, 0, 0, L"x"),
        MakeMessage(emmtEncoderControlValueChange, emtAudio, 0, 0, L"x"),
        MakeMessage(emmtEncoderControlValueChange, emtVideo, 0, 1, L"x"),
        MakeMessage(emmtEncoderControlValueChange, emtVideo, INT_MIN, 0, L"x"),
        MakeMessage(emmtDeviceTextMessage, emtVideo, 0, 0, L"x"),
    };
    // Several misses sit just past a valid target: video control 2 where there are two, video
    // channel 2 where there are two, and encoder control 1 in set 0, which has only e0. Audio
    // channel 0 exists but has no controls.
    for (const SMonitorMessage& Message : Misses)
    {
        CCaptureDeviceStatus Status = MakeStatus();
        EXPECT_FALSE(Status.UpdateFromMonitorMessage(Message)) << Message.m_emmtType;
        EXPECT_EQ(Status, MakeStatus());
    }
    // Encoder controls take the parameter set of the stream destination.
    CCaptureDeviceStatus Status = MakeStatus();
    // Channel 0 and control 1 are the pair that missed above. With the recording destination the
    // lookup goes to set 1, where control 1 is r1, so the message now succeeds.
    SMonitorMessage Encoder = MakeMessage(emmtEncoderControlValueChange, emtVideo, 0, 1, L"cbr");
    Encoder.m_emsdMediaStreamDestination = emsdRecording;
    EXPECT_TRUE(Status.UpdateFromMonitorMessage(Encoder));
    EXPECT_EQ(Status.m_VideoChannels[0].m_Parameters[1].m_EncoderControls[1], L"cbr");
    // The destination is used to choose a parameter set, so a value beyond the two sets has to be
    // refused before any lookup.
    Encoder.m_emsdMediaStreamDestination = static_cast<EMediaStreamDestination>(2);
    EXPECT_FALSE(Status.UpdateFromMonitorMessage(Encoder));
}

TEST(CaptureDeviceStatusUpdatesTest, ChannelRatesMessages)
{
    CCaptureDeviceStatus Status = MakeStatus();
    SMonitorMessage Rates = MakeMessage(emmtChannelRatesChange, emtVideo, 1, 0, L"");
    // The frame rate is left as constructed. It must then not overwrite the stored 10, so a
    // message can carry one rate alone.
    Rates.m_iBitrate = 256;
    EXPECT_TRUE(Status.UpdateFromMonitorMessage(Rates));
    EXPECT_FALSE(Status.UpdateFromMonitorMessage(Rates));
    EXPECT_EQ(Status.m_VideoChannels[1].m_Parameters[0].m_iBitrate, 256);
    EXPECT_EQ(Status.m_VideoChannels[1].m_Parameters[0].m_iFrameRate, 10);
    // Unlike event type 70, a rates message reports only the current bitrate and leaves the
    // requested one at 0.
    EXPECT_EQ(Status.m_VideoChannels[1].m_Parameters[0].m_iRequestedBitrate, 0);
    Rates.m_emsdMediaStreamDestination = emsdRecording;
    Rates.m_iFrameRate = 30;
    Rates.m_iBitrate = -5;
    // The two rates are judged separately: the frame rate goes from 20 to 30, the negative bitrate
    // is ignored and 200 stays. One accepted change is enough for true.
    EXPECT_TRUE(Status.UpdateFromMonitorMessage(Rates));
    EXPECT_EQ(Status.m_VideoChannels[1].m_Parameters[1].m_iFrameRate, 30);
    EXPECT_EQ(Status.m_VideoChannels[1].m_Parameters[1].m_iBitrate, 200);

    // Taken after the accepted messages, so the misses below are measured against the changed
    // status and not against MakeStatus().
    const CCaptureDeviceStatus Before = Status;
    // The tuples hold media type, channel index and parameter set. In turn they fail on a media
    // type other than video, a channel one past the end, a negative channel and a set beyond the
    // two.
    for (const auto& [emtType, iIndex, iSet] : {std::tuple{emtAudio, 0, 0}, std::tuple{emtVideo, 2, 0},
                                                std::tuple{emtVideo, -1, 0}, std::tuple{emtVideo, 0, 2}})
    {
        SMonitorMessage Miss = MakeMessage(emmtChannelRatesChange, emtType, iIndex, 0, L"");
        Miss.m_emsdMediaStreamDestination = static_cast<EMediaStreamDestination>(iSet);
        // Rates of 1 would be valid and differ from all stored rates, so a miss that got through
        // would show in the final comparison.
        Miss.m_iBitrate = 1;
        Miss.m_iFrameRate = 1;
        EXPECT_FALSE(Status.UpdateFromMonitorMessage(Miss));
    }
    EXPECT_EQ(Status, Before);
}

TEST(CaptureDeviceStatusUpdatesTest, ChannelRatesPackets)
{
    CCaptureDeviceStatus Status = MakeStatus();
    SChannelRatesPacket Packet;
    Packet.m_iPacketType = CHANNEL_RATES_PACKET_TYPE;
    Packet.m_uiVideoChannel = 1;
    Packet.m_uiParameterSet = 1;
    // Rate A goes to the bitrate and rate B to the frame rate. A zero rate leaves the stored one,
    // so this packet changes only the frame rate, from 20 to 15.
    Packet.m_uiRateA = 0;
    Packet.m_uiRateB = 15;
    EXPECT_TRUE(Status.UpdateFromPacket(Packet));
    EXPECT_FALSE(Status.UpdateFromPacket(Packet));
    EXPECT_EQ(Status.m_VideoChannels[1].m_Parameters[1].m_iFrameRate, 15);
    EXPECT_EQ(Status.m_VideoChannels[1].m_Parameters[1].m_iBitrate, 200);
    // Rate B still holds the 15 already stored, so the next true can only come from the bitrate
    // changing from 200 to 300.
    Packet.m_uiRateA = 300;
    EXPECT_TRUE(Status.UpdateFromPacket(Packet));
    EXPECT_EQ(Status.m_VideoChannels[1].m_Parameters[1].m_iBitrate, 300);

    const CCaptureDeviceStatus Before = Status;
    // Copies of a packet that was just accepted, each spoiled in a single field, so that field
    // alone must cause the refusal.
    SChannelRatesPacket Misses[] = {Packet, Packet, Packet, Packet};
    Misses[0].m_uiParameterSet = 2;
    Misses[1].m_uiVideoChannel = 2;
    // The largest unsigned value turns into -1 if it is converted to a signed 32-bit index, so it
    // must fail the check on either side of the range.
    Misses[2].m_uiVideoChannel = 0xFFFFFFFFu;
    Misses[3].m_iPacketType = 33;
    for (SChannelRatesPacket& Miss : Misses)
    {
        // Both rates differ from the stored 300 and 15 and the other stored rates, so the false
        // result comes from the spoiled field and not from equal values.
        Miss.m_uiRateA = 1;
        Miss.m_uiRateB = 1;
        EXPECT_FALSE(Status.UpdateFromPacket(Miss));
    }
    EXPECT_EQ(Status, Before);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
