// The devices' side of the engine against scripted devices (tests/peers/scripted_peer.py, written
// from the byte layouts) on real TCP conversations on loopback: status packets, events, locations
// and the end of a device's conversations, seen by a monitor behaviour, the histories and the
// device records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/DateTime.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/DeviceLocationsMap.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/FakeRecordersCollection.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/RecordingBehavior.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// The pool is kept small and of a known size, so a packet that is not given back shows at once:
// the tests compare the free count with this number after handling, and TearDown compares it
// again.
constexpr int32_t POOL_SIZE = 64;
// The device the push-notification stand-in knows.
constexpr int32_t PUSH_DEVICE = 77;

// What the histories were given, one line each.
struct SHistoryLog
{
    // Guards m_Lines, since the engine may log from its own threads while the test reads. Both
    // histories write to the same log, so events and locations stand in it in the order they were
    // logged.
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;

    void Add(const std::string& sLine)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Lines.push_back(sLine);
    }
    // Returns a copy made under the lock, so a test can walk through it while further lines are
    // still being added.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Lines;
    }
};

// Writes no files and ignores its settings: an event becomes one line of device number and event
// type, for example "event 200 34". The event's value is left out here; CDeviceSideBehavior is
// where it is noted.
class CLoggingEventsHistory : public IEventsHistory
{
public:
    explicit CLoggingEventsHistory(SHistoryLog& Log)
        : m_Log(Log)
    {
    }
    void SetStorageSettings(CMediaRecorderConfiguration*) override {}
    void SetOneFilePerDay(bool) override {}
    void SetDeviceID(int32_t) override {}
    void SetDeviceInformationSource(IHasLastDeviceStatus*) override {}
    bool LogEvent(const SCaptureDeviceEvent& Event, bool, bool* pbWritten) override
    {
        m_Log.Add("event " + std::to_string(Event.m_iDeviceID) + " " + std::to_string(Event.m_eetType));
        // The out pointer is optional. Event and write are both reported as successful, so the
        // engine goes on as after a real write.
        if (pbWritten != nullptr)
            *pbWritten = true;
        return true;
    }
    void WriteMultipleEventsToFile() override {}
    void HandleConfigurationChange() override {}

private:
    SHistoryLog& m_Log;
};

// A location becomes a line of device number and extra value, as in "location 200 86401". The
// extra value is what tells the locations of one device apart when the tests check which of them
// were logged.
class CLoggingLocationsHistory : public ILocationsHistory
{
public:
    explicit CLoggingLocationsHistory(SHistoryLog& Log)
        : m_Log(Log)
    {
    }
    void SetStorageSettings(CMediaRecorderConfiguration*) override {}
    void SetOneFilePerDay(bool) override {}
    void SetDeviceID(int32_t) override {}
    int LogLocation(const SLocationInfo& Location, bool) override
    {
        m_Log.Add("location " + std::to_string(Location.m_uiDeviceId) + " " +
                  std::to_string(Location.m_uiExtraValue));
        return 0;
    }
    int WriteMultipleLocationsToFile(bool) override { return 0; }
    void HandleConfigurationChange() override {}
    void Close() override {}

private:
    SHistoryLog& m_Log;
};

// The answer of HasDevice decides what happens when a device's last conversation ends: device 77
// stays known, as APushRegisteredDeviceStaysSemiOnline checks, while device 100 is disconnected
// and forgotten.
struct SPushDevices : IFCMDevicesMap
{
    bool HasDevice(int32_t iDeviceID) override { return iDeviceID == PUSH_DEVICE; }
    int32_t RemoveDevice(const std::string&, const std::string&) override { return 0; }
    void HandleConnectionTermination(CMessagingConnectionContext*) override {}
};

// The stand-ins, but histories that log and a push map that knows one device.
class CDeviceSideFactory : public IManagerSubsystemsFactory
{
public:
    explicit CDeviceSideFactory(SHistoryLog& Log)
        : m_Log(Log)
    {
    }
    IMediaRecordersCollection* CreateMediaRecordersCollection() override
    {
        return Base().CreateMediaRecordersCollection();
    }
    IPlaybackAgentsCollection* CreatePlaybackAgentsCollection(CMessagingProtocolManagement* pManager) override
    {
        return Base().CreatePlaybackAgentsCollection(pManager);
    }
    IUploadAgentsCollection* CreateUploadAgentsCollection(CMessagingProtocolManagement* pManager) override
    {
        return Base().CreateUploadAgentsCollection(pManager);
    }
    IDownloadAgentsCollection* CreateDownloadAgentsCollection(CMessagingProtocolManagement* pManager) override
    {
        return Base().CreateDownloadAgentsCollection(pManager);
    }
    // Both histories are given the same log, the one the fixture passes to the factory, so
    // m_Histories has to outlive whatever they are used by.
    ILocationsHistory* CreateLocationsHistory() override { return new CLoggingLocationsHistory(m_Log); }
    IEventsHistory* CreateEventsHistory() override { return new CLoggingEventsHistory(m_Log); }
    IUserSessionCookiesMap* CreateUserSessionCookiesMap() override
    {
        return Base().CreateUserSessionCookiesMap();
    }
    IFCMConnection* CreateFCMConnection(IFCMAppCallback* pCallback) override
    {
        return Base().CreateFCMConnection(pCallback);
    }
    IFCMDevicesMap* CreateFCMDevicesMap(IFCMConnection*, IFCMDevicesCallback*) override
    {
        return new SPushDevices();
    }
    IGuestMediaDistribution* CreateGuestMediaDistribution(CMessagingProtocolManagement* pManager) override
    {
        return Base().CreateGuestMediaDistribution(pManager);
    }
    IWebFrontEndHandlers* CreateWebFrontEnd(CMessagingProtocolManagement* pManager) override
    {
        return Base().CreateWebFrontEnd(pManager);
    }

private:
    static CStandInSubsystemsFactory& Base() { return CFakeRecordersFactory::GetFakeInstance(); }
    SHistoryLog& m_Log;
};

// Keeps the texts handed to the monitors of devices.
class CDeviceSideManager : public CTestManager
{
public:
    std::vector<std::string> Forwarded()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Forwarded;
    }

protected:
    // Replaces the sending and does not call the base class: the text is kept for Forwarded and
    // goes no further. It takes the lock because the engine's threads can get here while a test
    // reads.
    void SendMessageToDeviceMonitors(CCaptureDeviceChannel*, const std::string& Text) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Forwarded.push_back(Text);
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Forwarded;
};

// Adds the values the shared behaviour leaves out.
class CDeviceSideBehavior : public CRecordingBehavior
{
public:
    // The value is noted before the base class records its own line. A test that has waited for
    // the base's line with HasLine can therefore rely on the value being in Values already. The
    // other two handlers keep the same order.
    void HandleLocationUpdate(const SLocationInfo& L) override
    {
        Note("location " + std::to_string(L.m_uiDeviceId) +
             " first=" + ((L.m_uiFlags & LOCATION_FIRST) ? "1" : "0"));
        CRecordingBehavior::HandleLocationUpdate(L);
    }
    // The line has one number more than the history's: device, type and value. A global time event
    // with value 1 from device 200 reads "event 200 34 1" here and "event 200 34" in the history.
    void HandleDeviceEvent(const SCaptureDeviceEvent& E) override
    {
        Note("event " + std::to_string(E.m_iDeviceID) + " " + std::to_string(E.m_eetType) + " " +
             std::to_string(E.m_llValue));
        CRecordingBehavior::HandleDeviceEvent(E);
    }
    void HandleBatteryStatus(const SBatteryStatus& B) override
    {
        Note("battery " + std::to_string(B.m_uiDeviceId) + " " + std::to_string(B.m_uiFlags));
        CRecordingBehavior::HandleBatteryStatus(B);
    }
    std::vector<std::string> Values()
    {
        std::lock_guard<std::mutex> Guard(m_ValuesMutex);
        return m_Values;
    }
    // Compares whole lines, so the value has to be given too: "event 100 26" would not match
    // "event 100 26 0". It searches the noted values, whereas HasLine searches the lines of the
    // base class.
    bool HasValue(const std::string& sLine)
    {
        const std::vector<std::string> Lines = Values();
        return std::find(Lines.begin(), Lines.end(), sLine) != Lines.end();
    }
    bool HasLine(const std::string& sLine)
    {
        const std::vector<std::string> All = Lines();
        return std::find(All.begin(), All.end(), sLine) != All.end();
    }

private:
    // The lock is released on return, before the handler calls the base class, so this mutex is
    // not held while the base does its own recording.
    void Note(const std::string& sLine)
    {
        std::lock_guard<std::mutex> Guard(m_ValuesMutex);
        m_Values.push_back(sLine);
    }
    std::mutex m_ValuesMutex;
    // Nothing in this class empties the list, so its counts cover the whole test, including what
    // came before a ClearLines call.
    std::vector<std::string> m_Values;
};

// One line of a device's script. The newline ends the command, which lets tests join several with
// +. A conversation that sends only this is counted in the device's channel but does not become
// its default one.
std::string Configuration(int32_t iDeviceID)
{
    return "send '<tvx:CaptureDeviceConfig tvx:DeviceID=\"" + std::to_string(iDeviceID) + "\"/>'\n";
}

// The record holds exactly one video channel. The channel rates packets need it: their bit rate
// and frame rate are written to the first entry of m_VideoChannels, which the tests then read.
std::string Status(int32_t iDeviceID, const char* szName)
{
    return "send '<tvx:CaptureDeviceStatus tvx:DeviceID=\"" + std::to_string(iDeviceID) + "\"><tvx:Name>" +
           szName +
           "</tvx:Name><tvx:VideoChannels><tvx:VideoChannel/></tvx:VideoChannels>"
           "</tvx:CaptureDeviceStatus>'\n";
}

// szMore goes unchanged into the tag as further attributes, such as a name or a value. The script
// puts the whole record in single quotes, so the attributes have to use double quotes.
std::string Event(int32_t iDeviceID, const char* szType, const char* szMore = "")
{
    return "send '<tvx:CaptureDeviceEvent tvx:DeviceID=\"" + std::to_string(iDeviceID) + "\" tvx:Type=\"" +
           szType + "\" " + szMore + "/>'\n";
}

class DeviceSidePeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping leaves SetUp at this point, with m_Manager still empty. TearDown runs all the
        // same and has to cope with that.
        if (!HasProgram("python3"))
            GTEST_SKIP() << "python3 is not installed";
        m_Provider.SetTrafficListener(&m_Listener);
        auto* pManager = new AutoDeleteThreadObjectImpl<CDeviceSideManager>();
        // Switched off because the semi-online test compares the engine's last-active time with
        // GetUnixTime.
        pManager->m_bManualClock = false;
        m_Manager = CStickyPtr<CDeviceSideManager>(pManager);
        m_Manager->SetSubsystemsFactory(&m_Factory);
        m_Manager->SetPacketPoolSize(POOL_SIZE);
        m_Manager->Start();
        m_Manager->SetLogger(m_Logger.Get());
        // The test devices are not entered in the access rights table, so without this setting
        // their numbers would be unlisted ones.
        m_Manager->GetAccessRights()->SetAcceptUnlistedDevices(true);
        CMediaRecorderConfiguration* pSettings = m_Manager->GetRecordersStorageSettings();
        ASSERT_NE(pSettings, nullptr);
        // Several tests read what the histories were given, so recording is switched on for events
        // and for locations before a device connects.
        pSettings->m_bRecordEvents = true;
        pSettings->m_bRecordLocations = true;
        m_Behavior = CStickyPtr<CDeviceSideBehavior>(new AutoDeleteThreadObjectImpl<CDeviceSideBehavior>());
        m_Manager->AddMonitorHandler(m_Behavior.Get());
        ASSERT_EQ(2, m_Manager->StartPollingThreads(&m_Listener, 2));
        // The call writes the port it listens on to m_iPort. StartDevice builds the device's
        // address from it, so no device can be started before this has succeeded.
        ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", nullptr, &m_iPort));
        ASSERT_GT(m_iPort, 0);
    }
    void TearDown() override
    {
        // The manager is missing when SetUp was skipped, and there is nothing to release then.
        if (m_Manager.Get() == nullptr)
            return;
        m_Manager->ReleaseAllResources();
        // Counted after the release, when no conversation can still hold a packet. This catches a
        // lost packet on paths where the test itself does not look at the pool.
        EXPECT_EQ(POOL_SIZE, m_Manager->GetFreeBinaryPackets());
        m_Manager->SetLogger(nullptr);
        m_Provider.SetTrafficListener(nullptr);
    }
    // One scripted device on a TCP conversation with the engine; its script ends held, so the
    // conversation stays open until the test lets it go (Finish). Its time-out covers the other
    // devices a test starts meanwhile; m_iDevicesRunning counts the devices whose process still runs.
    std::unique_ptr<CScriptedPeerRun> StartDevice(const std::string& sScript)
    {
        // A device opens with its node attributes, which make the conversation a connected one.
        return std::make_unique<CScriptedPeerRun>(
            "--tcp-connect 127.0.0.1:" + std::to_string(m_iPort),
            "send '<tvx:MaintenanceMessage tvx:Type=\"Node Attributes\"><tvx:TransportProtocol>TCP"
            "</tvx:TransportProtocol></tvx:MaintenanceMessage>'\n" +
                sScript,
            SScriptedPeerOptions().Timeout(120).Held().CountedIn(m_iDevicesRunning));
    }
    // Waits for what the devices make happen without a bound of its own while one of them still
    // runs (each is bounded by its time-out), then as the shared bounded wait does.
    template <class F>
    bool Eventually(F&& Condition)
    {
        // The count is read again at each check instead of once at the start, because devices end
        // while the wait is going on. Once it has dropped to zero only the bounded wait remains,
        // so a condition that can't come true ends the test with a failure.
        return EventuallyWhile(Condition, [&] { return m_iDevicesRunning.load() > 0; });
    }
    // Counts messages, not occurrences: a message that holds the text twice adds one. A part of
    // the message is enough for a match.
    size_t CountLogged(const char* szText)
    {
        size_t uCount = 0;
        for (const auto& Message : m_Logger->Messages())
            uCount += Message.m_sText.find(szText) != std::string::npos ? 1 : 0;
        return uCount;
    }
    // Waits only until the device has a channel. Its status may not have been taken over yet, so
    // tests that need the status wait for "AcceptDeviceStatus" as well.
    bool Registered(int32_t iDeviceID)
    {
        return Eventually([&] { return m_Manager->GetCaptureDeviceChannels()->HasDevice(iDeviceID); });
    }
    // Gives the default conversation of the device, or null if the device is not registered. The
    // caller supplies Holder because the local Channel is gone on return; the raw pointer is meant
    // for use while Holder is kept.
    CMessagingConnectionContext* DeviceContext(int32_t iDeviceID,
                                               CStickyPtr<CMessagingConnectionContext>& Holder)
    {
        CStickyPtr<CCaptureDeviceChannel> Channel;
        if (m_Manager->GetCaptureDeviceChannels()->FindDevice(iDeviceID, Channel) == nullptr)
            return nullptr;
        return Channel->GetDefaultContext(Holder);
    }
    // Sets the device number and nothing else. The other fields may still hold values from an
    // earlier use, so the caller has to set those that its packet type reads. Null means the pool
    // gave no packet.
    SBinaryPacketFields* Packet(EBinaryPacketType eType, uint32_t uiDeviceID)
    {
        SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(eType);
        if (pPacket != nullptr)
            pPacket->m_uiDeviceId = uiDeviceID;
        return pPacket;
    }
    // A request of type 65 towards the device, not built yet.
    SBinaryPacketFields* Request(int32_t iDeviceID)
    {
        SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptRequest65);
        if (pPacket != nullptr)
        {
            pPacket->m_uiDeviceId = static_cast<uint32_t>(iDeviceID);
            pPacket->m_uiTransferId = 4242;
        }
        return pPacket;
    }
    // For packets that go out on a conversation, which come back only when the send is done, so
    // the count needs a wait. Packets handled by a direct call are back when the call returns, and
    // the tests compare the count immediately.
    bool AllPacketsBack()
    {
        return Eventually([&] { return m_Manager->GetFreeBinaryPackets() == POOL_SIZE; });
    }

    // The order of these members matters, as they are destroyed from last to first: behaviour and
    // manager go before the logger, provider, listener, factory and log that they were given or
    // work with.
    SHistoryLog m_Histories;
    CDeviceSideFactory m_Factory{m_Histories};
    CSocketTrafficListener m_Listener;
    CSocketConnectionsProvider m_Provider;
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CStickyPtr<CDeviceSideManager> m_Manager;
    CStickyPtr<CDeviceSideBehavior> m_Behavior;
    int m_iPort = 0;
    // Each CScriptedPeerRun is given this counter itself, not a copy. The runs are local variables
    // of the tests, so they are gone before the fixture is.
    std::atomic<int> m_iDevicesRunning{0};
};

// The packets as the context packet dispatch hands them over, on the devices' own conversations.
TEST_F(DeviceSidePeerTest, StatusPacketsOfTheDevicesConversationReachTheBehaviourOnce)
{
    auto Device = StartDevice(Configuration(100) + Status(100, "Van"));
    // Waits for the status and not just for the registration, because the channel rates case below
    // writes into the video channel which the status brings.
    ASSERT_TRUE(Eventually([&] { return m_Behavior->HasLine("AcceptDeviceStatus 100"); }))
        << Device->Output();
    CStickyPtr<CMessagingConnectionContext> Context;
    // This has to be the device's own conversation. Over another one the same packets would be
    // dropped, as PacketsOfAnotherConversationAreDropped shows.
    ASSERT_NE(DeviceContext(100, Context), nullptr);
    // Removes the lines of the connection phase, so that the comparison at the end sees only what
    // the packets below caused.
    m_Behavior->ClearLines();
    struct SCase
    {
        EBinaryPacketType m_eType;
        std::function<void(SBinaryPacketFields&)> m_Fill;
        const char* m_szLine;
    };
    const SCase Cases[] = {
        {ebptSignalQuality, [](SBinaryPacketFields& P) { P.m_bySignalQuality = 33; },
         "HandleSignalQuality 100 33"},
        {ebptSatellitesCount, [](SBinaryPacketFields& P) { P.m_uiSatellitesCount = 7; },
         "HandleGPSSatellitesCount 100 7"},
        {ebptBatteryStatus,
         [](SBinaryPacketFields& P)
         {
             // Flag 0x08 stands for charging and 0x04 makes the charge count as the new partial
             // power, so 0x0C asks for both.
             P.m_uiFlags = 0x0C;
             P.m_dChargePart = 0.5;
         },
         "HandleBatteryStatus 100"},
        {ebptLocation, [](SBinaryPacketFields& P) { P.m_uiFlags = LOCATION_POSITION_PRESENT; },
         "HandleLocationUpdate 100"},
        {ebptLocationWithTime, [](SBinaryPacketFields& P) { P.m_uiFlags = 0x0C; },
         "HandleLocationUpdate 100"},
        {ebptLocationExtended,
         [](SBinaryPacketFields& P)
         {
             P.m_uiFlags = 0x18;
             // The first value of an extended location arrives as m_uiExtraValue, which is read
             // back from the stored location at the end of the test.
             P.m_auiValues[0] = 1700000000;
         },
         "HandleLocationUpdate 100"},
        {ebptDeviceValue, [](SBinaryPacketFields& P) { P.m_uiValue = 12; },
         "HandleDevicePacketType31 100 12"},
        {ebptChannelRates,
         [](SBinaryPacketFields& P)
         {
             // Value 1 is the bit rate and value 2 the frame rate. Value 0 and the channel index
             // keep the zeros set in the loop, so the rates land in the first parameter set of the
             // only video channel.
             P.m_auiValues[1] = 256000;
             P.m_auiValues[2] = 15;
         },
         "HandleChannelRatesPacket 34"},
        {ebptDeviceReport36, [](SBinaryPacketFields& P) { P.m_uiValue = 9; }, "HandleDevicePacketType36 100"},
        {ebptDeviceReport43, [](SBinaryPacketFields&) {}, "HandleDevicePacketType43 100"},
        {ebptDeviceReport51, [](SBinaryPacketFields&) {}, "HandleDevicePacketType51 100"},
    };
    std::vector<std::string> Expected;
    for (const SCase& Case : Cases)
    {
        SBinaryPacketFields* pPacket = Packet(Case.m_eType, 100);
        ASSERT_NE(pPacket, nullptr);
        // A pool packet keeps the values of its last use.
        pPacket->m_uiFlags = 0;
        // A channel index left over from an earlier use could point past the one video channel of
        // the status, and the rates would not be found where the test looks.
        pPacket->m_uiChannelIndex = 0;
        std::fill(std::begin(pPacket->m_auiValues), std::end(pPacket->m_auiValues), 0u);
        // Has to come after the resets above, which would otherwise wipe out what the case sets.
        Case.m_Fill(*pPacket);
        EXPECT_TRUE(m_Manager->HandleDevicePacket(Context.Get(), pPacket)) << Case.m_szLine;
        Expected.push_back(Case.m_szLine);
        // Every packet completed once and is back.
        EXPECT_EQ(m_Manager->GetFreeBinaryPackets(), POOL_SIZE) << Case.m_szLine;
    }
    // Comparing the complete list checks three things together: each packet reached its handler,
    // did so once, and in the order sent. Lines of the routing statistics are taken out because
    // they do not come from these packets.
    EXPECT_EQ(m_Behavior->LinesButRoutingStatistics(), Expected);
    // Only the first location of the device is marked first.
    const std::vector<std::string> Values = m_Behavior->Values();
    // Three of the cases are locations: one marked first and two not. The list of values was not
    // emptied by ClearLines, but no location had arrived before the cases.
    EXPECT_EQ(std::count(Values.begin(), Values.end(), "location 100 first=1"), 1);
    EXPECT_EQ(std::count(Values.begin(), Values.end(), "location 100 first=0"), 2)
        << ::testing::PrintToString(Values);
    // The rates are in the status before the monitors hear of them.
    CCaptureDeviceStatus Status;
    ASSERT_TRUE(m_Manager->GetLastDeviceStatus(100, Status));
    ASSERT_EQ(Status.m_VideoChannels.size(), 1u);
    EXPECT_EQ(Status.m_VideoChannels[0].m_Parameters[0].m_iBitrate, 256000);
    EXPECT_EQ(Status.m_VideoChannels[0].m_Parameters[0].m_iFrameRate, 15);
    SLocationInfo Location;
    // Each location replaces the last one, so this is the extended location, the third that was
    // sent.
    ASSERT_TRUE(m_Manager->GetDeviceLocation(100, Location));
    EXPECT_EQ(Location.m_uiExtraValue, 1700000000u);
    // A packet type that is not the devices' side's is not handled, and given back.
    SBinaryPacketFields* pOther = Packet(ebptPing, 100);
    ASSERT_NE(pOther, nullptr);
    // False tells that the type was not handled, yet the packet is back in the pool. The caller
    // must therefore not give it back itself, whatever the result.
    EXPECT_FALSE(m_Manager->HandleDevicePacket(Context.Get(), pOther));
    EXPECT_EQ(m_Manager->GetFreeBinaryPackets(), POOL_SIZE);
    EXPECT_TRUE(Device->Finish()) << Device->Output();
}

// The same packets as the device sends them, through the context packet dispatch.
TEST_F(DeviceSidePeerTest, StatusPacketsFromTheWireReachTheBehaviour)
{
    auto Device = StartDevice(Configuration(100) + Status(100, "Van") +
                              "packet 20 device=100 signal=33\n"
                              "packet 27 device=100 satellites=7\n"
                              "packet 28 device=100 flags=0x0C charge=5000 minutes=90\n"
                              "packet 19 device=100 flags=0x08 lat=100 lon=200 alt=0\n"
                              "packet 29 device=100 flags=0x0C lat=100 lon=200 satellites=5\n"
                              "packet 35 device=100 flags=0x18 extra=1700000000 lat=1 lon=2\n"
                              "packet 31 device=100 value=12\n"
                              "packet 34 device=100 channel=0 paramset=0 ratea=256000 rateb=15\n"
                              "packet 36 device=100 value=9\n"
                              "packet 43 device=100\n"
                              "packet 51 device=100 valuea=1 valueb=2\n");
    // The packet of type 51 is the last in the script, and one TCP conversation delivers in order.
    // When its line is there, the packets before it have arrived too.
    ASSERT_TRUE(Eventually([&] { return m_Behavior->HasLine("HandleDevicePacketType51 100"); }))
        << Device->Output();
    const std::vector<std::string> Expected = {
        "HandleSignalQuality 100 33",      "HandleGPSSatellitesCount 100 7", "HandleBatteryStatus 100",
        "HandleLocationUpdate 100",        "HandleLocationUpdate 100",       "HandleLocationUpdate 100",
        "HandleDevicePacketType31 100 12", "HandleChannelRatesPacket 34",    "HandleDevicePacketType36 100",
        "HandleDevicePacketType43 100",    "HandleDevicePacketType51 100",
    };
    // The list can't be cleared between the status and the packets, as the script sends them
    // without a pause. Picking out the expected lines leaves the connection phase aside, while a
    // wrong order or a repeated packet still makes the comparison fail.
    std::vector<std::string> Seen;
    for (const std::string& sLine : m_Behavior->Lines())
        if (std::find(Expected.begin(), Expected.end(), sLine) != Expected.end())
            Seen.push_back(sLine);
    EXPECT_EQ(Seen, Expected);
    CCaptureDeviceStatus Status;
    ASSERT_TRUE(m_Manager->GetLastDeviceStatus(100, Status));
    ASSERT_EQ(Status.m_VideoChannels.size(), 1u);
    EXPECT_EQ(Status.m_VideoChannels[0].m_Parameters[0].m_iBitrate, 256000);
    SLocationInfo Location;
    ASSERT_TRUE(m_Manager->GetDeviceLocation(100, Location));
    EXPECT_EQ(Location.m_uiExtraValue, 1700000000u);
    EXPECT_TRUE(AllPacketsBack());
    EXPECT_TRUE(Device->Finish()) << Device->Output();
}

TEST_F(DeviceSidePeerTest, BatteryPacketsSetTheChargingStateAndThePartialPowerByTheirFlags)
{
    auto Device = StartDevice(Configuration(100) + Status(100, "Van"));
    ASSERT_TRUE(Eventually([&] { return m_Behavior->HasLine("AcceptDeviceStatus 100"); }))
        << Device->Output();
    CStickyPtr<CMessagingConnectionContext> Context;
    ASSERT_NE(DeviceContext(100, Context), nullptr);
    struct SCase
    {
        uint32_t m_uiFlags;
        double m_dCharge;
        EChargingState m_ecsState;
        double m_dPartialPower;
    };
    // Full wins over charging; the partial power changes only with flag 0x04.
    const SCase Cases[] = {
        {0x1C, 0.75, ecsFull, 0.75}, {0x00, 0.10, ecsNotCharging, 0.75}, {0x08, 0.20, ecsCharging, 0.75},
        {0x14, 0.30, ecsFull, 0.30}, {0x0C, 0.40, ecsCharging, 0.40},
    };
    // The cases build on each other and can't be reordered. The first sets the partial power to
    // 0.75; flags 0x00 and 0x08 leave it there although the packets say 0.10 and 0.20; 0x14 and
    // 0x0C contain 0x04 and change it to 0.30 and 0.40.
    for (const SCase& Case : Cases)
    {
        SBinaryPacketFields* pPacket = Packet(ebptBatteryStatus, 100);
        ASSERT_NE(pPacket, nullptr);
        pPacket->m_uiFlags = Case.m_uiFlags;
        pPacket->m_dChargePart = Case.m_dCharge;
        EXPECT_TRUE(m_Manager->HandleDevicePacket(Context.Get(), pPacket));
        CCaptureDeviceStatusExtension Extension;
        ASSERT_TRUE(m_Manager->GetLastDeviceStatusExtension(100, Extension));
        // The state is taken anew from each packet: 0x1C and 0x14 contain 0x10 and give full, 0x0C
        // and 0x08 give charging, and 0x00 gives not charging instead of keeping the state before.
        EXPECT_EQ(Extension.GetChargingState(), Case.m_ecsState) << Case.m_uiFlags;
        // An exact comparison of doubles works here only as long as the charge is stored as it was
        // given, without rounding or a narrower type on the way.
        EXPECT_EQ(Extension.GetPartialPower(), Case.m_dPartialPower) << Case.m_uiFlags;
    }
    EXPECT_EQ(m_Manager->GetFreeBinaryPackets(), POOL_SIZE);
    EXPECT_TRUE(Device->Finish()) << Device->Output();
}

TEST_F(DeviceSidePeerTest, PacketsOfAnotherConversationAreDropped)
{
    auto Owner = StartDevice(Configuration(100) + Status(100, "Van"));
    auto Other = StartDevice(Configuration(200) + Status(200, "Car"));
    ASSERT_TRUE(Eventually([&] { return m_Behavior->HasLine("AcceptDeviceStatus 100"); })) << Owner->Output();
    ASSERT_TRUE(Eventually([&] { return m_Behavior->HasLine("AcceptDeviceStatus 200"); })) << Other->Output();
    CStickyPtr<CMessagingConnectionContext> Foreign;
    // The conversation belongs to device 200, while the packets below name device 100. That
    // mismatch is the only reason for dropping them, as both devices are connected and have a
    // status.
    ASSERT_NE(DeviceContext(200, Foreign), nullptr);
    m_Behavior->ClearLines();
    for (const EBinaryPacketType eType :
         {ebptSignalQuality, ebptSatellitesCount, ebptBatteryStatus, ebptLocation, ebptLocationWithTime,
          ebptLocationExtended, ebptDeviceValue, ebptChannelRates, ebptDeviceReport36, ebptDeviceReport43,
          ebptDeviceReport51, ebptRequest65})
    {
        SBinaryPacketFields* pPacket = Packet(eType, 100);
        ASSERT_NE(pPacket, nullptr);
        // Values that would leave a trace if a packet were applied: with 0x1C a battery packet
        // would set the charging state to full. The checks after the loop look for such traces.
        pPacket->m_uiFlags = 0x1C;
        pPacket->m_auiValues[1] = 1;
        // A dropped packet still counts as handled, so the result is true. False is kept for types
        // that this side does not know, like the ping in the first test.
        EXPECT_TRUE(m_Manager->HandleDevicePacket(Foreign.Get(), pPacket)) << eType;
        EXPECT_EQ(m_Manager->GetFreeBinaryPackets(), POOL_SIZE) << eType;
    }
    EXPECT_EQ(m_Behavior->LinesButRoutingStatistics(), std::vector<std::string>());
    SLocationInfo Location;
    EXPECT_FALSE(m_Manager->GetDeviceLocation(100, Location));
    CCaptureDeviceStatusExtension Extension;
    ASSERT_TRUE(m_Manager->GetLastDeviceStatusExtension(100, Extension));
    // Still unknown, so the battery packet with the flags for full did not get through to the
    // record of device 100.
    EXPECT_EQ(Extension.GetChargingState(), ecsUnknown);
    EXPECT_TRUE(Other->Finish()) << Other->Output();
    EXPECT_TRUE(Owner->Finish()) << Owner->Output();
}

TEST_F(DeviceSidePeerTest, EventsAreAppliedLoggedReportedAndForwardedOrRejected)
{
    auto Owner = StartDevice(Configuration(100) + Status(100, "Van"));
    // Device 100 has to be registered before the other script starts. Otherwise the rename sent
    // for it below could be rejected because the device is offline, and not because it came over
    // the wrong conversation.
    ASSERT_TRUE(Registered(100));
    // The first four events are rejected, each for a different reason: foreign conversation,
    // unknown type, device 0, and device 300 being offline. The oversleep of device 300 is
    // accepted although that device is not registered. The last three come from device 200 about
    // itself and are accepted.
    auto Other = StartDevice(Configuration(200) + Status(200, "Car") +
                             Event(100, "Device Rename", "tvx:Name=\"Stolen\"") +
                             Event(200, "No Such Event") + Event(0, "Device Rename", "tvx:Name=\"X\"") +
                             Event(300, "Device Rename", "tvx:Name=\"Y\"") + Event(300, "Device Oversleep") +
                             Event(200, "Device Rename", "tvx:Name=\"Lorry\"") +
                             Event(200, "Minimal Partial Battery Power Change", "tvx:Value=\"0.25\"") +
                             Event(200, "Global time support", "tvx:Value=\"1\""));
    // The last event is handled once the history has it and it went on to the monitors (it is
    // forwarded after the history write): the ones before it were handled too.
    ASSERT_TRUE(Eventually(
        [&]
        {
            const std::vector<std::string> Lines = m_Histories.Lines();
            const std::vector<std::string> Sent = m_Manager->Forwarded();
            // Both conditions are needed. The history line alone may be there before the last
            // event was forwarded, and the forwarded texts are counted by name because other texts
            // can go to the monitors too.
            return std::find(Lines.begin(), Lines.end(), "event 200 34") != Lines.end() &&
                   std::count_if(Sent.begin(), Sent.end(),
                                 [](const std::string& sText)
                                 { return sText.find("CaptureDeviceEvent") != std::string::npos; }) >= 3;
        }))
        << Other->Output();

    // Each reason has to be logged exactly once, which shows that each bad event was stopped by
    // its own check and that no good one was.
    EXPECT_EQ(CountLogged("Event rejected because of invalid device context"), 1u);
    EXPECT_EQ(CountLogged("Event rejected because event type is unknown."), 1u);
    EXPECT_EQ(CountLogged("Event rejected because device is unspecified."), 1u);
    EXPECT_EQ(CountLogged("Event rejected because device is offline"), 1u);
    // Applied to status, rules and status extension; the foreign rename changed nothing.
    CCaptureDeviceStatus Status;
    ASSERT_TRUE(m_Manager->GetLastDeviceStatus(200, Status));
    EXPECT_EQ(Status.m_wsName, L"Lorry");
    ASSERT_TRUE(m_Manager->GetLastDeviceStatus(100, Status));
    EXPECT_EQ(Status.m_wsName, L"Van");
    CCaptureDeviceRules Rules;
    ASSERT_TRUE(m_Manager->GetLastDeviceRules(200, Rules));
    double dMinimum = 0;
    EXPECT_TRUE(Rules.GetMinPartialPower(dMinimum));
    // The value 0.25 can be held exactly in binary, so reading it from text and comparing with ==
    // gives no rounding difference.
    EXPECT_EQ(dMinimum, 0.25);
    CCaptureDeviceStatusExtension Extension;
    ASSERT_TRUE(m_Manager->GetLastDeviceStatusExtension(200, Extension));
    EXPECT_TRUE(Extension.HasGlobalTime());
    // Histories and handlers got the accepted events and the oversleep of the unknown device.
    const std::vector<std::string> Logged = {"event 300 27", "event 200 29", "event 200 20", "event 200 34"};
    std::vector<std::string> Events;
    // Keeps event lines and leaves out type 25, whose place in the log depends on when the devices
    // connected. The search for " 25" would also match a device number beginning with 25, so the
    // devices of this test must not have one.
    for (const std::string& sLine : m_Histories.Lines())
        if (sLine.rfind("event ", 0) == 0 && sLine.find(" 25") == std::string::npos) // not "Device Connected"
            Events.push_back(sLine);
    EXPECT_EQ(Events, Logged);
    // These events carry no value attribute, and the handlers get 0 for it.
    EXPECT_TRUE(m_Behavior->HasValue("event 300 27 0"));
    EXPECT_TRUE(m_Behavior->HasValue("event 200 29 0"));
    // The three accepted events of the registered device went on to its monitors as they came.
    const std::vector<std::string> Forwarded = m_Manager->Forwarded();
    size_t uEvents = 0;
    for (const std::string& sText : Forwarded)
    {
        if (sText.find("CaptureDeviceEvent") == std::string::npos)
            continue;
        ++uEvents;
        EXPECT_NE(sText.find("tvx:DeviceID=\"200\""), std::string::npos) << sText;
    }
    // Four events were logged but three forwarded: the oversleep of device 300 went to the history
    // and the handlers, not to monitors of a device.
    EXPECT_EQ(uEvents, 3u);
    EXPECT_TRUE(Other->Finish()) << Other->Output();
    EXPECT_TRUE(Owner->Finish()) << Owner->Output();
}

TEST_F(DeviceSidePeerTest, LocationsAreLoggedByTheGpsTimeRules)
{
    // Device 100 keeps no global time: its locations are logged. Device 200 says it keeps global
    // time: only its locations with a GPS date-time past the first day are. Device 300 is unknown.
    auto First = StartDevice(Configuration(100) + Status(100, "Van"));
    auto Second = StartDevice(Configuration(200) + Status(200, "Car") +
                              Event(200, "Global time support", "tvx:Value=\"1\""));
    ASSERT_TRUE(Eventually([&] { return m_Behavior->HasLine("AcceptDeviceStatus 100"); })) << First->Output();
    // Device 200 must be known to keep global time before its locations are tried, or they would
    // be logged like those of device 100. The value 1 at the end shows that the event arrived with
    // its setting.
    ASSERT_TRUE(Eventually([&] { return m_Behavior->HasValue("event 200 34 1"); })) << Second->Output();
    struct SCase
    {
        uint32_t m_uiDevice;
        uint32_t m_uiFlags;
        uint32_t m_uiExtra;
        bool m_bFirst;
    };
    // The limit is tested from both sides: 86400 is exactly one day and is not logged, 86401 is.
    // Device 300 without the time flag is not logged even with the extra value 5, but is with the
    // flag and 1700000000. The last column tells whether it is the device's first location.
    const SCase Cases[] = {
        {100, LOCATION_POSITION_PRESENT, 0, true},
        {200, LOCATION_POSITION_PRESENT, 0, true},
        {200, LOCATION_POSITION_PRESENT | LOCATION_GLOBAL_TIME_PRESENT, 86400, false},
        {200, LOCATION_POSITION_PRESENT | LOCATION_GLOBAL_TIME_PRESENT, 86401, false},
        {300, LOCATION_POSITION_PRESENT, 5, true},
        {300, LOCATION_POSITION_PRESENT | LOCATION_GLOBAL_TIME_PRESENT, 1700000000, false},
    };
    for (const SCase& Case : Cases)
    {
        SBinaryPacketFields* pPacket = Packet(ebptLocationExtended, Case.m_uiDevice);
        ASSERT_NE(pPacket, nullptr);
        SLocationInfo Location;
        Location.m_uiDeviceId = Case.m_uiDevice;
        Location.m_uiFlags = Case.m_uiFlags;
        Location.m_uiExtraValue = Case.m_uiExtra;
        // Called directly, without a conversation, which makes it possible to try device 300 that
        // never connected. The call also takes charge of the packet, as the free count at the end
        // confirms.
        EXPECT_TRUE(m_Manager->DistributeDeviceLocation(Location, pPacket, true));
        // The call sets the mark in the Location passed to it, so the caller's own object is
        // checked here.
        EXPECT_EQ((Location.m_uiFlags & LOCATION_FIRST) != 0, Case.m_bFirst) << Case.m_uiDevice;
    }
    std::vector<std::string> Locations;
    for (const std::string& sLine : m_Histories.Lines())
        if (sLine.rfind("location ", 0) == 0)
            Locations.push_back(sLine);
    EXPECT_EQ(Locations,
              std::vector<std::string>({"location 100 0", "location 200 86401", "location 300 1700000000"}));
    // Every location was still stored and reported.
    SDeviceLocationsRing Ring;
    ASSERT_TRUE(m_Manager->GetDeviceLocations()->GetDeviceRing(200, Ring));
    // All three locations of device 200 are in the ring, although only one of them was logged: the
    // time rules concern the history alone.
    EXPECT_EQ(Ring.m_iCount, 3);
    const std::vector<std::string> Lines = m_Behavior->Lines();
    EXPECT_EQ(std::count(Lines.begin(), Lines.end(), "HandleLocationUpdate 200"), 3);
    EXPECT_EQ(m_Manager->GetFreeBinaryPackets(), POOL_SIZE);
    EXPECT_TRUE(Second->Finish()) << Second->Output();
    EXPECT_TRUE(First->Finish()) << First->Output();
}

TEST_F(DeviceSidePeerTest, TheEndOfTheOnlyConversationDisconnectsTheDevice)
{
    auto Device = StartDevice(Configuration(100) + Status(100, "Van"));
    ASSERT_TRUE(Registered(100));
    // Finish lets the held script end, and with it the device's only conversation. The engine
    // notices this on its own threads, so the effects are waited for below.
    EXPECT_TRUE(Device->Finish()) << Device->Output();
    ASSERT_TRUE(Eventually([&] { return m_Behavior->HasValue("event 100 26 0"); }));
    EXPECT_TRUE(Eventually([&] { return m_Behavior->HasLine("HandleDeviceDisconnection 100"); }));
    EXPECT_FALSE(m_Manager->IsKnownDevice(100));
    CCaptureDeviceStatus Status;
    EXPECT_FALSE(m_Manager->GetLastDeviceStatus(100, Status));
    const std::vector<std::string> Logged = m_Histories.Lines();
    // Exactly one disconnect event may be logged, however many steps of the clean-up deal with the
    // device.
    EXPECT_EQ(std::count(Logged.begin(), Logged.end(), "event 100 26"), 1);
    EXPECT_TRUE(AllPacketsBack());
}

TEST_F(DeviceSidePeerTest, APushRegisteredDeviceStaysSemiOnline)
{
    auto Device = StartDevice(Configuration(PUSH_DEVICE) + Status(PUSH_DEVICE, "Phone"));
    ASSERT_TRUE(Registered(PUSH_DEVICE));
    // Taken before the conversation ends, so that together with iAfter it encloses the last-active
    // time which the engine reports.
    const int64_t iBefore = GetUnixTime();
    EXPECT_TRUE(Device->Finish()) << Device->Output();
    // The value at the end of the line is a time and not known beforehand, so the lines are found
    // by their beginning. The space after 28 keeps longer type numbers from matching.
    const std::string sPrefix = "event " + std::to_string(PUSH_DEVICE) + " 28 ";
    ASSERT_TRUE(Eventually(
        [&]
        {
            for (const std::string& sLine : m_Behavior->Values())
                if (sLine.rfind(sPrefix, 0) == 0)
                    return true;
            return false;
        }));
    const int64_t iAfter = GetUnixTime();
    int64_t iLastActive = -1;
    for (const std::string& sLine : m_Behavior->Values())
        if (sLine.rfind(sPrefix, 0) == 0)
            iLastActive = std::stoll(sLine.substr(sPrefix.size()));
    // The conversation was heard just before it ended.
    EXPECT_GE(iLastActive, iBefore - 2);
    EXPECT_LE(iLastActive, iAfter);
    EXPECT_TRUE(m_Manager->IsKnownDevice(PUSH_DEVICE));
    CCaptureDeviceStatusExtension Extension;
    ASSERT_TRUE(m_Manager->GetLastDeviceStatusExtension(PUSH_DEVICE, Extension));
    // The time in the event and the one kept in the device's record have to be the same, not
    // merely close.
    EXPECT_EQ(Extension.m_llOnline, iLastActive);
    EXPECT_FALSE(m_Behavior->HasValue("event " + std::to_string(PUSH_DEVICE) + " 26 0"));
    EXPECT_FALSE(m_Behavior->HasLine("HandleDeviceDisconnection " + std::to_string(PUSH_DEVICE)));
    // Known but without a conversation: a packet for it completes once with -1.
    SBinaryPacketFields* pPacket = Request(PUSH_DEVICE);
    ASSERT_NE(pPacket, nullptr);
    // The result is true even though nothing can be sent: the packet was accepted and completed.
    // The failure shows only in m_iLastSendResult.
    EXPECT_TRUE(m_Manager->ForwardPacketToDevice(pPacket));
    EXPECT_EQ(pPacket->m_iLastSendResult, -1);
    EXPECT_EQ(m_Manager->GetFreeBinaryPackets(), POOL_SIZE);
}

TEST_F(DeviceSidePeerTest, APacketForTheDeviceReachesItsConversation)
{
    // The script checks the other end: it expects a packet of type 65 with the transfer number
    // 4242 that Request sets. If it does not come, Finish fails at the end of the test.
    auto Device =
        StartDevice(Configuration(100) + Status(100, "Van") + "expect-packet 65 device=100 transfer=4242\n");
    ASSERT_TRUE(Registered(100));
    // The status makes the conversation the device's default one, so the packet is not forwarded
    // before it has been accepted.
    ASSERT_TRUE(Eventually([&] { return m_Behavior->HasLine("AcceptDeviceStatus 100"); }));
    SBinaryPacketFields* pPacket = Request(100);
    ASSERT_NE(pPacket, nullptr);
    EXPECT_TRUE(m_Manager->ForwardPacketToDevice(pPacket));
    EXPECT_TRUE(AllPacketsBack());
    // Read after the packet is back, because only then is the send finished and its result set.
    // The fields of a pool packet keep their values until it is used again.
    EXPECT_EQ(pPacket->m_iLastSendResult, 0);
    EXPECT_TRUE(Device->Finish()) << Device->Output();
}

TEST_F(DeviceSidePeerTest, AMediaPacketOfThisNodeReachesTheDevicesConversation)
{
    // Talk-back audio leaves this way: a type-21 packet built here for the device's channel.
    auto Device = StartDevice(Configuration(100) + Status(100, "Van") +
                              "expect-packet 21 device=100 channel=3 sequence=7\n");
    ASSERT_TRUE(Registered(100));
    ASSERT_TRUE(Eventually([&] { return m_Behavior->HasLine("AcceptDeviceStatus 100"); }));
    SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptAudioOut);
    ASSERT_NE(pPacket, nullptr);
    // The descriptor stores only a pointer to these bytes and copies nothing itself, so they have
    // to exist as long as it is in use.
    static const uint8_t abyPayload[] = {0xFF, 0xF1, 0x50, 0x80};
    SMediaPacketDescriptor Descriptor{};
    // Device, channel and sequence number must agree with the expect-packet line of the script,
    // which is what checks that they arrive unchanged.
    Descriptor.m_uiDeviceId = 100;
    Descriptor.m_iChannelIndex = 3;
    Descriptor.m_uiSequenceNumber = 7;
    Descriptor.m_iMediaType = 7;
    Descriptor.m_pPayload = abyPayload;
    Descriptor.m_uiPayloadLength = sizeof(abyPayload);
    // The packet has to be built from the descriptor before it is sent, so a failure here ends the
    // test instead of sending an unfinished packet.
    ASSERT_TRUE(pPacket->CreateMediaPacket(Descriptor));
    EXPECT_TRUE(m_Manager->SendPacketToDevice(Descriptor, pPacket));
    EXPECT_TRUE(AllPacketsBack());
    EXPECT_TRUE(Device->Finish()) << Device->Output();
}

TEST_F(DeviceSidePeerTest, TheEndOfANonDefaultConversationChangesNothingVisible)
{
    auto First = StartDevice(Configuration(100) + Status(100, "Van"));
    ASSERT_TRUE(Registered(100));
    // The second conversation of the device sends no status, so the first stays its default.
    auto Second = StartDevice(Configuration(100));
    CStickyPtr<CCaptureDeviceChannel> Channel;
    ASSERT_NE(m_Manager->GetCaptureDeviceChannels()->FindDevice(100, Channel), nullptr);
    // Both conversations have to be attached before the second one ends. Without this wait the
    // later check for a count of 1 could already be met by the first conversation alone, and the
    // test would prove nothing.
    ASSERT_TRUE(Eventually([&] { return Channel->CountConnectionContexts() == 2; })) << Second->Output();
    const std::vector<std::string> Before = m_Behavior->Values();
    EXPECT_TRUE(Second->Finish()) << Second->Output();
    // Settled: the device's channel no longer holds the second conversation.
    ASSERT_TRUE(Eventually([&] { return Channel->CountConnectionContexts() == 1; }));
    // Comparing the complete lists shows that no event of any type was reported, neither a
    // disconnect (26) nor a change to semi-online (28).
    EXPECT_EQ(m_Behavior->Values(), Before);
    EXPECT_FALSE(m_Behavior->HasLine("HandleDeviceDisconnection 100"));
    EXPECT_TRUE(m_Manager->IsKnownDevice(100));
    CCaptureDeviceStatus Status;
    ASSERT_TRUE(m_Manager->GetLastDeviceStatus(100, Status));
    EXPECT_EQ(Status.m_wsName, L"Van");
    EXPECT_TRUE(First->Finish()) << First->Output();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
