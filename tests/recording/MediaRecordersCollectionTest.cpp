// The recorders collection against a scripted manager: recorders started and stopped by command
// (one table of the cases where reasons, channels and devices meet), the channel gate of a start,
// the triggers (motion, input ports, geofences, disabled channels) with their delayed stops, the
// channels opened once a status arrives, the eligibility of remote devices, saved recordings
// resumed, and a release that leaves no queued job on a freed collection.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "manager/devices/HasCaptureDeviceInformation.h"
#include "recording/MediaRecordersCollection.h"
#include "records/CaptureDeviceEvent.h"
#include "records/EventTypeTable.h"
#include "records/RecordingsList.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/recording/RecordersCollectionTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CCommandLog;
using test::CScriptedRecordersHost;

// Device 7 is both known to the scripted host and local to it, so its triggers record without
// remote recording switched on.
constexpr int32_t DEVICE = 7;
// A device whose video channel has no attached audio.
constexpr int32_t PLAIN_DEVICE = 9;
// Known to the host but left out of its local set, so its triggers and saved recordings count as
// remote.
constexpr int32_t REMOTE_DEVICE = 8;
// Passed to SetEventSecond so that a delayed stop stays queued for the whole test, 3,600,000,000
// against the fixture's usual 1000. The LL is needed because the product does not fit in 32 bits.
constexpr int64_t LONG_SECOND = 3600LL * 1000000;

// Video 0 (audio 0 attached) and 1 enabled, video 2 disabled; audio 0 enabled, audio 1 disabled.
CCaptureDeviceStatus MakeStatus(int32_t iDeviceID, bool bAttachedAudio = true)
{
    CCaptureDeviceStatus Status;
    Status.m_iDeviceID = iDeviceID;
    Status.m_VideoChannels.resize(3);
    // The tests rely on this: asking device 7 for video 0 alone gives "7/0/0", while device 9
    // gives a recorder with audio -1. Video 1 is left without attached audio and shows up as
    // "7/1/-1".
    Status.m_VideoChannels[0].m_iAudioChannel = bAttachedAudio ? 0 : -1;
    Status.m_VideoChannels[2].m_bEnable = false;
    Status.m_AudioChannels.resize(2);
    Status.m_AudioChannels[1].m_bEnable = false;
    Status.m_iDefaultChannel = 0;
    Status.m_iDefaultAudioChannel = 0;
    return Status;
}

// The index is a channel for motion and channel events and a port for port events. The value is 1
// or 0 for motion and for enabled channels, and the port's new value for ports.
SCaptureDeviceEvent MakeEvent(EEventType eetType, int32_t iDeviceID, int32_t iIndex, int64_t llValue)
{
    SCaptureDeviceEvent Event;
    Event.m_eetType = eetType;
    Event.m_iDeviceID = iDeviceID;
    Event.m_iIndex = iIndex;
    Event.m_llValue = llValue;
    return Event;
}

// The collection, with a flag that tells when it is destroyed.
class CWatchedCollection : public CMediaRecordersCollection
{
public:
    // The flag must outlive the collection, since the destructor writes through the pointer.
    explicit CWatchedCollection(bool* pbDestroyed)
        : m_pbDestroyed(pbDestroyed)
    {
    }
    ~CWatchedCollection() override { *m_pbDestroyed = true; }

private:
    bool* m_pbDestroyed;
};

// Public: the cases of a table are lambdas that act on the fixture.
class RecordersCollectionTest : public ::testing::Test
{
public:
    // The table tests call MakeCollection again for each case, so this first collection is simply
    // dropped by them.
    void SetUp() override { MakeCollection(); }

    void TearDown() override { DropCollection(); }

    // Builds a fresh host, command log, logger and collection, so that identifiers, commands and
    // message counts of one case cannot leak into the next.
    void MakeCollection()
    {
        // Comes first because it checks the old collection's destruction through m_bDestroyed and
        // still needs the old host; both are replaced below. On the first call there is no
        // collection and it does nothing.
        DropCollection();
        m_pHost = new AutoDeleteThreadObjectImpl<CScriptedRecordersHost>();
        m_pCommands = new AutoDeleteThreadObjectImpl<CCommandLog>();
        m_pLogger = new CRecordingLoggerObject(ellDebug);
        // Must be cleared again for each collection. A true left by the previous one would let the
        // check in DropCollection pass even if the new collection were still held.
        m_bDestroyed = false;
        m_pCollection = new AutoDeleteThreadObjectImpl<CWatchedCollection>(&m_bDestroyed);
        m_pCollection->SetHost(m_pHost.Get());
        m_pCollection->SetLogger(m_pLogger.Get());
        // A very short event second, so that a delayed stop falls due and runs within the RunJobs
        // call that follows a trigger's end.
        m_pCollection->SetEventSecond(1000);
        // A fixed answer, 2^40 in total with half of it free, keeps the tests independent of the
        // disk they run on.
        m_pCollection->SetDiskSpaceQuery(
            [](const std::wstring&, uint64_t* puiTotal, uint64_t* puiFree)
            {
                *puiTotal = 1ULL << 40;
                *puiFree = 1ULL << 39;
                return true;
            });
        m_pCollection->AttachProtocolManager(m_pCommands.Get());
        m_pHost->m_Statuses[DEVICE] = MakeStatus(DEVICE);
        m_pHost->m_Statuses[PLAIN_DEVICE] = MakeStatus(PLAIN_DEVICE, false);
        m_pHost->m_Statuses[REMOTE_DEVICE] = MakeStatus(REMOTE_DEVICE);
        // The host knows all three devices, but only 7 and 9 are local. A test takes a device out
        // of m_Known to make it unreachable.
        m_pHost->m_Known = {DEVICE, PLAIN_DEVICE, REMOTE_DEVICE};
        m_pHost->m_Local = {DEVICE, PLAIN_DEVICE};
        // Done last, when host, logger and protocol manager are in place, because Configure makes
        // the collection act on the settings at once. The temporary directory belongs to the
        // fixture, so the cases of one table share it.
        Configure(
            [&](CMediaRecorderConfiguration& Configuration)
            {
                Configuration.m_wsRootDirectory = m_Directory.Wide();
                Configuration.m_bDeleteOldFiles = false;
            });
    }

    // Ends the collection in three steps: release its resources, let the host work off what is
    // queued, then give up the fixture's reference. It can be called repeatedly, as a null pointer
    // skips it all.
    void DropCollection()
    {
        if (m_pCollection.Get() != nullptr)
        {
            m_pCollection->ReleaseAllResources();
            // Runs before the pointer is cleared, so that jobs still in the queue get worked off
            // and let go of what they hold.
            m_pHost->RunJobs();
            m_pCollection = nullptr;
            // The destructor can only have run if the fixture held the last reference, so a false
            // flag here means that something else still keeps the collection alive.
            EXPECT_TRUE(m_bDestroyed) << "a queued job still holds the collection";
        }
    }

    // Changes the live settings in place and then tells the collection. The second call matters:
    // switching motion recording off, for example, has to end the motion recordings that are
    // running.
    void Configure(const std::function<void(CMediaRecorderConfiguration&)>& Change)
    {
        Change(*m_pCollection->GetStorageSettings());
        m_pCollection->HandleConfigurationChange();
    }

    // A channel of -1 means that none is asked for. The result is the recorder's identifier, or
    // NO_RECORDER when the start is refused.
    uint32_t Start(int32_t iDeviceID, int32_t iVideo, int32_t iAudio, uint32_t uiReasons = errManual)
    {
        SCaptureDeviceCommand Command;
        Command.m_iDeviceID = iDeviceID;
        Command.m_iVideoChannel = iVideo;
        Command.m_iAudioChannel = iAudio;
        return m_pCollection->SetRecording(Command, uiReasons);
    }

    // Writes the motion into the host's stored status and hands over that same status, so what the
    // collection receives and what it can ask the host for agree. The channel must be 0 to 2, as
    // MakeStatus creates three.
    void SetMotion(int32_t iDeviceID, int32_t iChannel, bool bDetected)
    {
        SVideoChannelStatus& Channel = m_pHost->m_Statuses[iDeviceID].m_VideoChannels[size_t(iChannel)];
        Channel.m_bDetectMotion = true;
        Channel.m_bMotionDetected = bDetected;
        m_pCollection->AcceptDeviceStatus(m_pHost->m_Statuses[iDeviceID]);
        m_pHost->RunJobs();
    }

    // Delivers the event and runs the queued jobs, but leaves the host's stored status as it is. A
    // test whose outcome depends on the status, such as a port's value, has to write it there
    // first.
    void Event(EEventType eetType, int32_t iDeviceID, int32_t iIndex, int64_t llValue)
    {
        m_pCollection->HandleDeviceEvent(MakeEvent(eetType, iDeviceID, iIndex, llValue));
        m_pHost->RunJobs();
    }

    // "device/video/audio", with " m" for a manual recording, in id order.
    std::vector<std::string> Recorders()
    {
        SRecordingsList List;
        m_pCollection->GetStatus(List);
        std::vector<std::string> Texts;
        for (const SRecordingEntry& Entry : List.m_Recordings)
        {
            // A missing channel is printed as -1, so a manual recorder of video 1 without audio
            // reads "7/1/-1 m".
            Texts.push_back(std::to_string(Entry.m_iDeviceID) + "/" + std::to_string(Entry.m_iVideoChannel) +
                            "/" + std::to_string(Entry.m_iAudioChannel) + (Entry.m_bManual ? " m" : ""));
        }
        return Texts;
    }

    // The index counts in the same order as the texts of Recorders(), so IdOf(0) belongs to its
    // first entry. An index past the end gives -1.
    int32_t IdOf(size_t nIndex)
    {
        SRecordingsList List;
        m_pCollection->GetStatus(List);
        return nIndex < List.m_Recordings.size() ? List.m_Recordings[nIndex].m_iIdentifier : -1;
    }

    // Searches everything the current logger has kept, and removes nothing. MakeCollection
    // installs a new logger, so messages of earlier cases are not found.
    bool Logged(const std::string& sText)
    {
        for (const auto& Message : m_pLogger->Messages())
        {
            if (Message.m_sText.find(sText) != std::string::npos)
            {
                return true;
            }
        }
        return false;
    }

    // The logged record with the text, as "text name=value ...".
    std::string Message(const std::string& sText)
    {
        for (const auto& Logged : m_pLogger->Messages())
        {
            if (Logged.m_sText.find(sText) != std::string::npos)
            {
                // The first match wins. Without one the result is empty, so a caller's search in
                // it fails too.
                return Logged.m_sText;
            }
        }
        return "";
    }

    // Declared first and therefore destroyed last, after the objects that may still use the
    // directory.
    test::CTemporaryDirectory m_Directory;
    CStickyPtr<CScriptedRecordersHost> m_pHost;
    CStickyPtr<CCommandLog> m_pCommands;
    CStickyPtr<CRecordingLoggerObject> m_pLogger;
    CStickyPtr<CMediaRecordersCollection> m_pCollection;
    // Declared after the collection pointer, so it goes before it. TearDown has to drop the
    // collection while the flag still exists.
    bool m_bDestroyed = false;
};

TEST_F(RecordersCollectionTest, StartAndStopEdgeCases)
{
    struct SCase
    {
        const char* m_szName;
        std::function<void(RecordersCollectionTest&)> m_Steps;
        // Commands in the order sent, as command number, device and channel: "1 7 v0" goes out
        // when video 0 of device 7 starts, "2 7 v0" when it stops.
        std::vector<std::string> m_Commands;
        std::vector<std::string> m_Recorders;
        int m_iStatusMessages;
    };
    const SCase Cases[] = {
        {"started twice: one recorder, one pair of commands, one status message",
         [](RecordersCollectionTest& T)
         {
             // Video 0 brings its attached audio 0, hence two commands. The second start finds the
             // same pair of channels and returns the same identifier.
             const uint32_t uiFirst = T.Start(DEVICE, 0, -1);
             EXPECT_EQ(T.Start(DEVICE, 0, -1), uiFirst);
         },
         {"1 7 v0", "1 7 a0"},
         {"7/0/0 m"},
         1},
        {"a stop by hand keeps the recorder that motion holds, and its streams",
         [](RecordersCollectionTest& T)
         {
             // Motion creates "7/0/0" and the manual start only adds a second reason to it. Taking
             // the manual reason away leaves motion, so the answer is false and no stop command is
             // sent. Creation, added reason and removed reason make the three status messages.
             T.SetMotion(DEVICE, 0, true);
             const uint32_t uiID = T.Start(DEVICE, 0, -1);
             EXPECT_FALSE(T.m_pCollection->StopRecording(uiID, true, errManual));
         },
         {"1 7 v0", "1 7 a0"},
         {"7/0/0"},
         3},
        {"a channel two recorders share keeps streaming while one remains",
         [](RecordersCollectionTest& T)
         {
             // Without attached audio these are two different recorders, 9/0/-1 and 9/0/0. Each
             // start sends its own command for video 0, but the stop for it goes out once, when
             // the second recorder ends.
             const uint32_t uiVideo = T.Start(PLAIN_DEVICE, 0, -1);
             const uint32_t uiMixed = T.Start(PLAIN_DEVICE, 0, 0);
             EXPECT_NE(uiVideo, uiMixed);
             EXPECT_TRUE(T.m_pCollection->StopRecording(uiVideo, true, errManual));
             EXPECT_TRUE(T.m_pCollection->StopRecording(uiMixed, true, errManual));
         },
         {"1 9 v0", "1 9 v0", "1 9 a0", "2 9 v0", "2 9 a0"},
         {},
         4},
        {"event time 0: a motion recording becomes a manual one when the motion ends",
         [](RecordersCollectionTest& T)
         {
             // The event time has to be 0 before the motion ends. No stop follows then: the
             // recorder stays, now marked manual, and its streams go on.
             T.Configure([](CMediaRecorderConfiguration& C) { C.m_iRecordingEventTime = 0; });
             T.SetMotion(DEVICE, 0, true);
             T.SetMotion(DEVICE, 0, false);
         },
         {"1 7 v0", "1 7 a0"},
         {"7/0/0 m"},
         2},
        {"a disconnection removes the automatic recorders and keeps the manual ones",
         [](RecordersCollectionTest& T)
         {
             // The manual recorder is on video 1 and the motion recorder on video 0, so the two do
             // not merge. Only the latter goes, and no stop commands are sent to the disconnected
             // device.
             T.Start(DEVICE, 1, -1);
             T.SetMotion(DEVICE, 0, true);
             T.m_pCollection->HandleDeviceDisconnection(DEVICE);
             T.m_pHost->RunJobs();
         },
         {"1 7 v1", "1 7 v0", "1 7 a0"},
         {"7/1/-1 m"},
         3},
        {"a saved manual recording of a remote device starts nothing without remote recording",
         [](RecordersCollectionTest& T)
         {
             SRecordingsList Saved;
             // The fields are identifier, device, video, audio and manual. The entry is manual and
             // has channels, so only the device being remote can rule it out.
             Saved.m_Recordings.push_back({4, REMOTE_DEVICE, 0, 0, true});
             EXPECT_EQ(T.m_pCollection->RestartSavedRecordings(Saved), 0);
             EXPECT_TRUE(
                 T.Logged("Recording is not from a local device and not recording from remote devices"));
         },
         {},
         {},
         0},
        {"the stop of an unknown recorder answers false and sends nothing",
         [](RecordersCollectionTest& T)
         { EXPECT_FALSE(T.m_pCollection->StopRecording(42, true, errManual)); },
         {},
         {},
         0},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        // Each case counts commands and status messages from zero, which needs a new host and
        // command log.
        MakeCollection();
        Case.m_Steps(*this);
        EXPECT_EQ(m_pCommands->Take(), Case.m_Commands);
        EXPECT_EQ(Recorders(), Case.m_Recorders);
        EXPECT_EQ(m_pHost->StatusMessages(), Case.m_iStatusMessages);
    }
}

TEST_F(RecordersCollectionTest, AStartTakesTheChannelsTheStatusAllows)
{
    struct SCase
    {
        int32_t m_iDevice;
        int32_t m_iVideo;
        int32_t m_iAudio;
        std::string m_sRecorder; // empty: refused
    };
    // Device 20 has no status in the host, so its channel 3 cannot be checked and is taken as
    // asked. Device 7 has one, so its disabled channels are dropped, and the start is refused if
    // nothing remains.
    const SCase Cases[] = {
        {DEVICE, 0, -1, "7/0/0 m"}, // the attached audio comes along
        {DEVICE, 2, -1, ""},        // disabled video, no audio
        {DEVICE, 2, 0, "7/-1/0 m"}, // disabled video dropped
        {DEVICE, 0, 1, "7/0/-1 m"}, // disabled audio dropped
        {DEVICE, -1, 1, ""},        // disabled audio, no video
        {DEVICE, -1, -1, ""},       // nothing to record
        {20, 3, -1, "20/3/-1 m"},   // no status yet: as asked
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(std::to_string(Case.m_iDevice) + " " + std::to_string(Case.m_iVideo) + " " +
                     std::to_string(Case.m_iAudio));
        MakeCollection();
        const uint32_t uiID = Start(Case.m_iDevice, Case.m_iVideo, Case.m_iAudio);
        if (Case.m_sRecorder.empty())
        {
            // A refused start must leave no trace: no identifier, no recorder and no command.
            EXPECT_EQ(uiID, CMediaRecordersCollection::NO_RECORDER);
            EXPECT_TRUE(Recorders().empty());
            EXPECT_TRUE(m_pCommands->Take().empty());
        }
        else
        {
            // Identifiers start at 1 in a new collection, which holds here because MakeCollection
            // runs for each case.
            EXPECT_EQ(uiID, 1u);
            EXPECT_EQ(Recorders(), std::vector<std::string>{Case.m_sRecorder});
        }
    }
}

TEST_F(RecordersCollectionTest, MotionStartsAMixedRecorderAndARenewedTriggerCancelsItsStop)
{
    // With the long second the stop queued by the end of the motion cannot run before the test
    // looks at it.
    m_pCollection->SetEventSecond(LONG_SECOND);
    Event(eetVisualMotionDetected, DEVICE, 0, 1);
    ASSERT_EQ(Recorders(), std::vector<std::string>{"7/0/0"});
    const int32_t iID = IdOf(0);
    Event(eetVisualMotionDetected, DEVICE, 0, 0);
    EXPECT_TRUE(m_pCollection->IsRecordingStopPending(iID, errMotion));
    // Motion returns while the stop is pending. The stop is cancelled and the same recorder
    // carries on.
    Event(eetVisualMotionDetected, DEVICE, 0, 1);
    EXPECT_FALSE(m_pCollection->IsRecordingStopPending(iID, errMotion));
    EXPECT_EQ(Recorders(), std::vector<std::string>{"7/0/0"});

    // The end of the motion, with a short event time: the stop runs and the streams end.
    m_pCollection->SetEventSecond(1000);
    // Discards the commands of the start, so that the next Take shows only those of the stop.
    m_pCommands->Take();
    Event(eetVisualMotionDetected, DEVICE, 0, 0);
    EXPECT_TRUE(Recorders().empty());
    EXPECT_EQ(m_pCommands->Take(), (std::vector<std::string>{"2 7 v0", "2 7 a0"}));

    // Motion in the status does the same; with motion recording off, nothing.
    SetMotion(DEVICE, 1, true);
    EXPECT_EQ(Recorders(), std::vector<std::string>{"7/1/-1"});
    // The motion on channel 1 is still on; the changed setting alone ends the recorder, without an
    // event.
    Configure([](CMediaRecorderConfiguration& C) { C.m_bRecordIfMotionDetected = false; });
    EXPECT_TRUE(Recorders().empty()) << "the configuration change ends motion recordings";
    Event(eetVisualMotionDetected, DEVICE, 0, 1);
    EXPECT_TRUE(Recorders().empty());
}

TEST_F(RecordersCollectionTest, InputPortsAwayFromTheirDefaultsRecordTheirChannels)
{
    CCaptureDeviceConfiguration Configuration;
    Configuration.m_InputPorts.resize(2);
    // Port 0 rests at 0 and records videos 0 and 1; port 1 rests at 1 and records audio 0. A port
    // triggers by leaving its own default, so for port 1 the value 0 is the alarm.
    Configuration.m_InputPorts[0].m_iDefaultValue = 0;
    Configuration.m_InputPorts[0].m_VideoChannels = {0, 1};
    Configuration.m_InputPorts[1].m_iDefaultValue = 1;
    Configuration.m_InputPorts[1].m_AudioChannels = {0};
    m_pHost->m_Configurations[DEVICE] = Configuration;
    m_pHost->m_Statuses[DEVICE].m_InputPorts.resize(2);
    // Puts port 1 at its default, so that only port 0 is away from rest in the first part.
    m_pHost->m_Statuses[DEVICE].m_InputPorts[1].m_iValue = 1;

    // Both alarm switches off: nothing.
    m_pHost->m_Statuses[DEVICE].m_InputPorts[0].m_iValue = 1;
    Event(eetInputPortValueSet, DEVICE, 0, 1);
    EXPECT_TRUE(Recorders().empty());

    Configure([](CMediaRecorderConfiguration& C) { C.m_bRecordVideoOnAlarm = true; });
    m_pCollection->SetEventSecond(LONG_SECOND);
    // Two recorders come from one port: video 0 with its attached audio, and video 1 alone.
    Event(eetInputPortValueSet, DEVICE, 0, 1);
    EXPECT_EQ(Recorders(), (std::vector<std::string>{"7/0/0", "7/1/-1"}));
    // Back to the default: both stops are queued, and run.
    m_pHost->m_Statuses[DEVICE].m_InputPorts[0].m_iValue = 0;
    Event(eetInputPortValueSet, DEVICE, 0, 0);
    EXPECT_TRUE(m_pCollection->IsRecordingStopPending(IdOf(0), errInputPort));
    EXPECT_TRUE(m_pCollection->IsRecordingStopPending(IdOf(1), errInputPort));
    // The pending stops were queued with the long second. They are cancelled and the event is
    // repeated, so that new stops are queued with the short one. Cancelling removes no recorder,
    // so IdOf(1) still finds the second.
    m_pCollection->SetEventSecond(1000);
    m_pCollection->CancelRecordingStop(IdOf(0), errInputPort);
    m_pCollection->CancelRecordingStop(IdOf(1), errInputPort);
    Event(eetInputPortValueSet, DEVICE, 0, 0);
    EXPECT_TRUE(Recorders().empty());

    // The audio port, with audio on alarm; and the default channel woken by a port.
    Configure([](CMediaRecorderConfiguration& C) { C.m_bRecordAudioOnAlarm = true; });
    m_pHost->m_Statuses[DEVICE].m_InputPorts[1].m_iValue = 0;
    Event(eetInputPortValueSet, DEVICE, 1, 0);
    EXPECT_EQ(Recorders(), std::vector<std::string>{"7/-1/0"});
    m_pHost->m_Statuses[DEVICE].m_InputPorts[1].m_iValue = 1;
    Event(eetInputPortValueSet, DEVICE, 1, 1);
    EXPECT_TRUE(Recorders().empty());
    // Both alarm switches are on by now, so the wakeup records the default video with its audio
    // and also the default audio on its own.
    m_pHost->m_Statuses[DEVICE].m_bPortWakeup = true;
    m_pHost->m_Extensions[DEVICE] = CCaptureDeviceStatusExtension();
    m_pCollection->HandleDeviceInputsState(DEVICE, L"port");
    EXPECT_EQ(Recorders(), (std::vector<std::string>{"7/0/0", "7/-1/0"}));
}

TEST_F(RecordersCollectionTest, GeofenceAlarmsRecordTheDefaultChannels)
{
    // One fence that the device is inside of and that raises an alarm. The empty list Quiet below
    // ends that alarm.
    SGeofenceList Alarm;
    Alarm.m_Fences.resize(1);
    Alarm.m_Fences[0].m_bInside = true;
    Alarm.m_Fences[0].m_Entry.m_bAlarm = true;
    const SGeofenceList Quiet;
    struct SCase
    {
        bool m_bVideo;
        bool m_bAudio;
        bool m_bLocation;
        std::vector<std::string> m_Recorders;
    };
    // With both switches on, one recorder is enough, as video 0 already carries audio 0. The last
    // case differs from the second only in the missing location.
    const SCase Cases[] = {
        {false, false, true, {}},      {true, false, true, {"7/0/0"}}, {false, true, true, {"7/-1/0"}},
        {true, true, true, {"7/0/0"}}, {true, false, false, {}}, // the location is required and unknown
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(std::to_string(Case.m_bVideo) + std::to_string(Case.m_bAudio) +
                     std::to_string(Case.m_bLocation));
        MakeCollection();
        if (Case.m_bLocation)
        {
            m_pHost->m_Locations[DEVICE] = SLocationInfo();
        }
        Configure(
            [&](CMediaRecorderConfiguration& C)
            {
                C.m_bRecordVideoOnAlarm = Case.m_bVideo;
                C.m_bRecordAudioOnAlarm = Case.m_bAudio;
            });
        // The start is visible at once, without running jobs. The end of the alarm is a delayed
        // stop and needs RunJobs.
        m_pCollection->HandleDeviceGeofence(DEVICE, Alarm);
        EXPECT_EQ(Recorders(), Case.m_Recorders);
        m_pCollection->HandleDeviceGeofence(DEVICE, Quiet);
        m_pHost->RunJobs();
        EXPECT_TRUE(Recorders().empty());
    }
    // A zone event looks at the device's last fences.
    m_pHost->m_Fences[DEVICE] = Alarm;
    // The collection is still that of the last case, which had no location, so one has to be
    // supplied here.
    m_pHost->m_Locations[DEVICE] = SLocationInfo();
    Configure([](CMediaRecorderConfiguration& C) { C.m_bRecordVideoOnAlarm = true; });
    Event(eetZoneEntry, DEVICE, 0, 1);
    EXPECT_EQ(Recorders(), std::vector<std::string>{"7/0/0"});
}

TEST_F(RecordersCollectionTest, ADisabledChannelStopsEveryReasonAtOnce)
{
    // A delayed stop could not run within this test, so the empty list below shows that disabling
    // a channel does not wait for the event time.
    m_pCollection->SetEventSecond(LONG_SECOND);
    Start(DEVICE, 0, -1);
    // Motion joins the manual recorder on video 0, which now has two reasons. Disabling the
    // channel must remove both.
    SetMotion(DEVICE, 0, true);
    m_pCommands->Take();
    Event(eetVideoChannelEnabled, DEVICE, 0, 0);
    EXPECT_TRUE(Recorders().empty());
    EXPECT_EQ(m_pCommands->Take(), (std::vector<std::string>{"2 7 v0", "2 7 a0"}));
    // Audio likewise; an enabled channel changes nothing.
    Start(DEVICE, -1, 0);
    Event(eetAudioChannelEnabled, DEVICE, 0, 1);
    EXPECT_EQ(Recorders(), std::vector<std::string>{"7/-1/0 m"});
    Event(eetAudioChannelEnabled, DEVICE, 0, 0);
    EXPECT_TRUE(Recorders().empty());
}

TEST_F(RecordersCollectionTest, AStatusOpensTheChannelsOfRecordersThatAskedForNone)
{
    // Device 8 is remote, so its saved recordings are only taken up with this flag set.
    m_pCollection->SetMonitorFlag(true);
    // A status before any recorder: nothing.
    m_pCollection->AcceptDeviceStatus(m_pHost->m_Statuses[REMOTE_DEVICE]);
    m_pHost->RunJobs();
    EXPECT_TRUE(m_pCommands->Take().empty());

    // Saved recordings of a device that is not reachable yet wait for its status.
    m_pHost->m_Known.erase(REMOTE_DEVICE);
    SRecordingsList Saved;
    // Of the four entries the first two are resumed. The third has no channel and the fourth is
    // not manual, which gives the count of 2 and the two messages about them.
    Saved.m_Recordings.push_back({1, REMOTE_DEVICE, 0, 0, true});
    Saved.m_Recordings.push_back({2, REMOTE_DEVICE, 1, -1, true});
    Saved.m_Recordings.push_back({3, REMOTE_DEVICE, -1, -1, true});
    Saved.m_Recordings.push_back({4, REMOTE_DEVICE, 1, -1, false});
    EXPECT_EQ(m_pCollection->RestartSavedRecordings(Saved), 2);
    EXPECT_TRUE(m_pCommands->Take().empty());
    EXPECT_TRUE(Logged("Recording will not start as the device is not reachable"));
    EXPECT_TRUE(Logged("Recording has no video and no audio channel"));
    EXPECT_TRUE(Logged("Recording is not manual"));
    m_pCollection->AcceptDeviceStatus(m_pHost->m_Statuses[REMOTE_DEVICE]);
    m_pHost->RunJobs();
    // The arriving status opens the channels of both waiting recorders together: one command lists
    // videos 0 and 1, another audio 0.
    EXPECT_EQ(m_pCommands->Take(), (std::vector<std::string>{"46 8 v[0,1]", "46 8 a[0]"}));
    // Once asked, never again.
    m_pCollection->AcceptDeviceStatus(m_pHost->m_Statuses[REMOTE_DEVICE]);
    m_pHost->RunJobs();
    EXPECT_TRUE(m_pCommands->Take().empty());
}

TEST_F(RecordersCollectionTest, TriggersOfRemoteDevicesNeedRemoteRecording)
{
    for (const bool bFlag : {false, true})
    {
        SCOPED_TRACE(bFlag);
        MakeCollection();
        m_pCollection->SetMonitorFlag(bFlag);
        EXPECT_EQ(m_pCollection->GetMonitorFlag(), bFlag);
        // Channel 0 is triggered through the status and channel 1 through an event, so both ways
        // are held to the flag.
        SetMotion(REMOTE_DEVICE, 0, true);
        Event(eetVisualMotionDetected, REMOTE_DEVICE, 1, 1);
        EXPECT_EQ(Recorders(),
                  bFlag ? (std::vector<std::string>{"8/0/0", "8/1/-1"}) : std::vector<std::string>{});
    }
}

// A local device whose answers are its public members, returned by reference. A test fills them
// directly, and the device must live as long as those references are used.
class CLocalDevice : public IHasCaptureDeviceInformation
{
public:
    const CCaptureDeviceConfiguration& GetConfiguration() override { return m_Configuration; }
    const CCaptureDeviceStatus& GetStatus() override { return m_Status; }
    const CCaptureDeviceRules& GetRules() override { return m_Rules; }
    const CCaptureDeviceStatusExtension& GetStatusExtension() override { return m_Extension; }
    const SGeofenceList& GetFences() override { return m_Fences; }

    CCaptureDeviceConfiguration m_Configuration;
    CCaptureDeviceStatus m_Status;
    CCaptureDeviceRules m_Rules;
    CCaptureDeviceStatusExtension m_Extension;
    SGeofenceList m_Fences;
};

TEST_F(RecordersCollectionTest, SavedManualRecordingsResumeFromALocalDevicesStatus)
{
    // Started with the motion reason, so the recorder on video 1 exists but is not yet manual.
    Start(DEVICE, 1, -1, errMotion);
    m_pCommands->Take();
    CStickyPtr<CLocalDevice> pDevice(new AutoDeleteThreadObjectImpl<CLocalDevice>());
    pDevice->m_Status = MakeStatus(DEVICE);
    // Entry 6 names the same channels as the running motion recorder, entry 5 names channels that
    // nothing records yet.
    pDevice->m_Status.m_Recordings.m_Recordings = {{5, DEVICE, 0, 0, true}, {6, DEVICE, 1, -1, true}};
    m_pCollection->AcceptLocalDevice(pDevice.Get());
    // The first starts a recorder; the second finds the motion recorder and makes it manual.
    EXPECT_EQ(Recorders(), (std::vector<std::string>{"7/1/-1 m", "7/0/0 m"}));
    // Only entry 5 needs streams. Video 1 is already running, so making its recorder manual sends
    // no command, and the log counts one started recorder.
    EXPECT_EQ(m_pCommands->Take(), (std::vector<std::string>{"1 7 v0", "1 7 a0"}));
    EXPECT_NE(Message("Recordings Resumed").find("tvx:Name=\"Started\" tvx:Value=\"1\""), std::string::npos)
        << Message("Recordings Resumed");
    EXPECT_EQ(m_pHost->m_LocalStatusChanges.back(), 0);
}

TEST_F(RecordersCollectionTest, AReleaseRemovesEveryQueuedJobBeforeTheCollectionGoes)
{
    m_pCollection->SetEventSecond(LONG_SECOND);
    SetMotion(DEVICE, 0, true);
    SetMotion(DEVICE, 0, false);
    ASSERT_TRUE(m_pCollection->IsRecordingStopPending(IdOf(0), errMotion));
    // These three calls are made directly and not through the fixture's helpers, which would run
    // the jobs. Their work stays in the queue beside the pending stop.
    m_pCollection->AcceptDeviceStatus(m_pHost->m_Statuses[DEVICE]);
    m_pCollection->HandleDeviceEvent(MakeEvent(eetVisualMotionDetected, DEVICE, 0, 1));
    m_pCollection->HandleDeviceDisconnection(DEVICE);
    // Makes sure that there is something to remove, as the test would otherwise prove nothing.
    EXPECT_GT(m_pHost->m_pScheduler->GetQueueLength(), 0);
    m_pCollection->ReleaseAllResources();
    // Gives up the fixture's reference without running jobs first. The flag can only be true if
    // the release took the collection's references out of the queue. TearDown then finds a null
    // pointer and skips its own release.
    m_pCollection = nullptr;
    EXPECT_TRUE(m_bDestroyed);
    // Whatever is left in the queue is aborted and runs nothing.
    m_pCommands->Take();
    m_pHost->RunJobs();
    EXPECT_TRUE(m_pCommands->Take().empty());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
