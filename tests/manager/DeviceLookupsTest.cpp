// The manager's side of device channels without a network: the latency of a device's media time,
// the histories that serve a device, events given to the handlers, and the lookups' copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/MemBlockPtr.h"
#include "foundation/XmlDocument.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/seams/EventsHistory.h"
#include "manager/seams/LocationsHistory.h"
#include "manager/seams/StandInSubsystemsFactory.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MediaRecorderConfiguration.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/DeviceTestSupport.h"
#include "tests/manager/FakeRecordersCollection.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Device ids in the order the fakes were called. The log lives in the factory rather than in a
// history, so a test can read it without reaching the history object that wrote it.
struct SHistoryLog
{
    // Gets an id from SetDeviceID, not from logged events, so it shows which devices were given an
    // events history of their own.
    std::vector<int32_t> m_EventDevices;
    // Holds only the device id of each logged event; the event's type is not kept.
    std::vector<int32_t> m_LoggedEventDevices;
    std::vector<int32_t> m_LocationDevices;
};

// Writes the ids it is given into the shared log and ignores everything else. It keeps a
// reference, so the log must outlive it.
class CRecordingEventsHistory : public IEventsHistory
{
public:
    explicit CRecordingEventsHistory(SHistoryLog& Log)
        : m_Log(Log)
    {
    }
    void SetStorageSettings(CMediaRecorderConfiguration*) override {}
    void SetOneFilePerDay(bool) override {}
    void SetDeviceID(int32_t iDeviceID) override { m_Log.m_EventDevices.push_back(iDeviceID); }
    void SetDeviceInformationSource(IHasLastDeviceStatus*) override {}
    // Reports success without writing to the bool output, so a caller sees whatever value it had
    // put there.
    bool LogEvent(const SCaptureDeviceEvent& Event, bool, bool*) override
    {
        m_Log.m_LoggedEventDevices.push_back(Event.m_iDeviceID);
        return true;
    }
    void WriteMultipleEventsToFile() override {}
    void HandleConfigurationChange() override {}

private:
    SHistoryLog& m_Log;
};

// The locations counterpart: only SetDeviceID leaves a trace, and logging or writing locations
// reports 0.
class CRecordingLocationsHistory : public ILocationsHistory
{
public:
    explicit CRecordingLocationsHistory(SHistoryLog& Log)
        : m_Log(Log)
    {
    }
    void SetStorageSettings(CMediaRecorderConfiguration*) override {}
    void SetOneFilePerDay(bool) override {}
    void SetDeviceID(int32_t iDeviceID) override { m_Log.m_LocationDevices.push_back(iDeviceID); }
    int LogLocation(const SLocationInfo&, bool) override { return 0; }
    int WriteMultipleLocationsToFile(bool) override { return 0; }
    void HandleConfigurationChange() override {}
    void Close() override {}

private:
    SHistoryLog& m_Log;
};

// The stand-ins, with histories that say what they were told.
class CHistoriesFactory : public test::CFakeRecordersFactory
{
public:
    // Each call makes a new object and the factory keeps no pointer to it, so two different
    // pointers in a test mean two separate histories, though both write to the same m_Log.
    ILocationsHistory* CreateLocationsHistory() override { return new CRecordingLocationsHistory(m_Log); }
    IEventsHistory* CreateEventsHistory() override { return new CRecordingEventsHistory(m_Log); }
    SHistoryLog m_Log;
};

// Runs a started manager with recording histories, a recording logger and a handler that counts
// events. Devices are put straight into the registry by Register, so no socket is opened.
class DeviceLookupsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Manager = MakeDevicesTestManager();
        // Set before Start, so anything the manager makes through the factory from then on is
        // already a recording fake.
        m_Manager->SetSubsystemsFactory(&m_Factory);
        m_Manager->Start();
        m_Manager->SetLogger(m_Logger.Get());
        m_Manager->AddMonitorHandler(m_Handler.Get());
    }
    void TearDown() override
    {
        m_Manager->ReleaseAllResources();
        m_Manager->SetLogger(nullptr);
        // Dropped here, while the factory, the logger and the handler it was given still exist.
        m_Manager = nullptr;
    }
    // A device registered on a conversation of its own, as a configuration registers it.
    CStickyPtr<CClockChannel> Register(int32_t iDeviceID)
    {
        CStickyPtr<CClockChannel> Channel(new AutoDeleteThreadObjectImpl<CClockChannel>());
        const std::string Text = "<tvx:CaptureDeviceConfig xmlns:tvx=\"urn:talvex:tvx\" tvx:DeviceID=\"" +
                                 std::to_string(iDeviceID) + "\"/>";
        XmlDocument Document;
        Channel->UpdateConfiguration(Document.LoadFromText(Text.data(), Text.size()));
        m_Contexts.emplace_back(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        // The channel gets its conversation before it enters the registry, and the same context is
        // passed to both calls, so the two agree on which conversation serves the device.
        Channel->AddConnectionContext(m_Contexts.back().Get());
        bool bNewContext = false;
        int32_t iPrevState = 0;
        EXPECT_TRUE(m_Manager->GetCaptureDeviceChannels()->AddNewCaptureDeviceChannel(
            -1, Channel.Get(), m_Contexts.back().Get(), bNewContext, iPrevState));
        // This is the registered object itself, not a copy, so a test can drive the clock of the
        // channel that the manager looks up.
        return Channel;
    }
    // Counts messages that contain the text; a message that contains it twice still counts once.
    size_t Logged(const std::string& Text)
    {
        size_t n = 0;
        for (const auto& Message : m_Logger->Messages())
            n += Message.m_sText.find(Text) != std::string::npos ? 1 : 0;
        return n;
    }

    // Declared before m_Manager and so destroyed after it, which keeps m_Log valid for histories
    // that still refer to it.
    CHistoriesFactory m_Factory;
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CStickyPtr<CDeviceRecordsHandler> m_Handler{new AutoDeleteThreadObjectImpl<CDeviceRecordsHandler>()};
    CStickyPtr<CDevicesTestManager> m_Manager;
    // Holds the conversations in the order of the Register calls, so m_Contexts[0] belongs to the
    // first device registered.
    std::vector<CStickyPtr<CMessagingConnectionContext>> m_Contexts;
};

// Adds the conditions for a latency one at a time, expecting a refusal until the last is met, so
// the order of the steps matters.
TEST_F(DeviceLookupsTest, LatencyNeedsTheEarthTimeAValidCurrentTimeAndASynchronisedChannel)
{
    CStickyPtr<CClockChannel> Channel = Register(12);
    int64_t iLatency = -5;
    // No earth time yet.
    EXPECT_FALSE(m_Manager->CalculateLatency(12, 0, 3'000'000, iLatency));
    m_Manager->SetEarthTime(0, 2'000'000);
    // A current time before the earth time's own: false, logged once.
    EXPECT_FALSE(m_Manager->CalculateLatency(12, 0, 1'999'999, iLatency));
    EXPECT_FALSE(m_Manager->CalculateLatency(12, 0, 1'000'000, iLatency));
    EXPECT_EQ(1u, Logged("Bad current timestamp comparison with NTP timestamp"));
    // The channel's clock is only estimated: false.
    Channel->CheckDeviceTimestamp(0, 2'500'000);
    EXPECT_FALSE(m_Manager->CalculateLatency(12, 0, 3'000'000, iLatency));
    // Synchronised through the earth time: device time 0 is local 2,000,000.
    Channel->SetEarthTimeReference(0, 2'000'000);
    const std::string Text =
        R"(<tvx:CaptureDeviceStatusExtension xmlns:tvx="urn:talvex:tvx" tvx:DeviceID="12">)"
        R"(<tvx:Time><tvx:TimestampSync tvx:NTPTime="0" tvx:Timestamp="0"/></tvx:Time>)"
        R"(</tvx:CaptureDeviceStatusExtension>)";
    XmlDocument Document;
    // The pair ties device time 0 to NTP time 0, which the reference places at local 2,000,000. At
    // local 3,000,000 the latency is therefore 3,000,000 - 2,000,000 = 1,000,000.
    Channel->UpdateStatusExtension(Document.LoadFromText(Text.data(), Text.size()));
    EXPECT_TRUE(m_Manager->CalculateLatency(12, 0, 3'000'000, iLatency));
    EXPECT_EQ(1'000'000, iLatency);
    // Device 13 was never registered: the call fails and the latency found for device 12 stays in
    // the output.
    EXPECT_FALSE(m_Manager->CalculateLatency(13, 0, 3'000'000, iLatency));
    EXPECT_EQ(1'000'000, iLatency);
}

// A device's timestamp pair that arrives before the earth time has a reference (the device sends
// it when its stream starts, the first SNTP answer may come later) counts once the earth time
// synchronises.
TEST_F(DeviceLookupsTest, APairThatCameBeforeTheEarthTimeCountsOnceTheEarthTimeSynchronises)
{
    CStickyPtr<CClockChannel> Channel = Register(12);
    // This gives the manager its earth time but not the channel its reference, which follows only
    // at SetEarthTimeReference below.
    m_Manager->SetEarthTime(0, 2'000'000);
    const std::string Text =
        R"(<tvx:CaptureDeviceStatusExtension xmlns:tvx="urn:talvex:tvx" tvx:DeviceID="12">)"
        R"(<tvx:Time><tvx:TimestampSync tvx:NTPTime="0" tvx:Timestamp="0"/></tvx:Time>)"
        R"(</tvx:CaptureDeviceStatusExtension>)";
    XmlDocument Document;
    Channel->UpdateStatusExtension(Document.LoadFromText(Text.data(), Text.size()));
    int64_t iLatency = -5;
    EXPECT_FALSE(m_Manager->CalculateLatency(12, 0, 3'000'000, iLatency));
    Channel->SetEarthTimeReference(0, 2'000'000);
    // No second pair is sent after the refusal above, so the latency that follows can only come
    // from the pair the channel received earlier.
    m_Manager->ReportTimestampSync(0, 2'000'000);
    EXPECT_TRUE(m_Manager->CalculateLatency(12, 0, 3'000'000, iLatency));
    EXPECT_EQ(1'000'000, iLatency);
}

// Switches from one shared history to one per device on a running manager, then follows a logged
// event and a disconnection into the device's own history.
TEST_F(DeviceLookupsTest, HistoriesAreSharedOrTheDevicesOwnMadeOnFirstUse)
{
    CStickyPtr<CClockChannel> Channel = Register(12);
    CStickyPtr<CCaptureDeviceChannel> Holder;
    IEventsHistory* pShared = m_Manager->GetEventsHistory(12, Holder);
    ASSERT_NE(nullptr, pShared);
    // While the history is shared, even a device that was never registered gets it.
    EXPECT_EQ(pShared, m_Manager->GetEventsHistory(99, Holder));
    m_Manager->GetRecordersStorageSettings()->m_bSeparateDeviceFolders = true;
    // With separate folders a history belongs to a device's channel, so device 99, which has none,
    // gets null and callers must check for it.
    EXPECT_EQ(nullptr, m_Manager->GetEventsHistory(99, Holder));
    EXPECT_EQ(nullptr, m_Manager->GetLocationsHistory(99, Holder));
    IEventsHistory* pOwn = m_Manager->GetEventsHistory(12, Holder);
    ASSERT_NE(nullptr, pOwn);
    EXPECT_NE(pShared, pOwn);
    // Holder comes back with the channel whose history was returned, and holds on to it while the
    // raw history pointer is in use.
    EXPECT_EQ(Channel.Get(), Holder.Get());
    EXPECT_EQ(pOwn, m_Manager->GetEventsHistory(12, Holder));
    ASSERT_NE(nullptr, m_Manager->GetLocationsHistory(12, Holder));
    // A single entry after two lookups shows that the history was made once and reused, and that
    // the shared one was never given a device id.
    EXPECT_EQ(std::vector<int32_t>{12}, m_Factory.m_Log.m_EventDevices);
    EXPECT_EQ(std::vector<int32_t>{12}, m_Factory.m_Log.m_LocationDevices);

    // An event goes to the device's own history and to the handlers.
    SCaptureDeviceEvent Event;
    Event.m_eetType = eetDeviceConnected;
    Event.m_iDeviceID = 12;
    m_Manager->AddCaptureDeviceEvent(Event);
    EXPECT_EQ(std::vector<int32_t>{12}, m_Factory.m_Log.m_LoggedEventDevices);
    EXPECT_EQ(1u, m_Handler->CountEvents(eetDeviceConnected, 12));
    // Taken out of the registry, the channel logs its disconnection into its own history.
    std::vector<int32_t> Disconnected;
    std::vector<int32_t> SemiOnline;
    int32_t iMobile = 0;
    // This is the device's only conversation, so its end takes the channel out of the registry.
    m_Manager->GetCaptureDeviceChannels()->LeaveByConnectionDisconnection(m_Contexts[0].Get(), 0,
                                                                          Disconnected, iMobile, SemiOnline);
    // The first 12 is the connection event added above, the second the disconnection.
    EXPECT_EQ((std::vector<int32_t>{12, 12}), m_Factory.m_Log.m_LoggedEventDevices);
}

// Presets each output with a recognisable value, so that an untouched output can be told from one
// that was cleared.
TEST_F(DeviceLookupsTest, LookupsOfUnknownDevicesLeaveTheirOutputsAlone)
{
    CStickyPtr<CClockChannel> Channel = Register(12);
    CCaptureDeviceStatus Status;
    Status.m_wsName = L"kept";
    EXPECT_FALSE(m_Manager->GetLastDeviceStatus(77, Status));
    EXPECT_EQ(L"kept", Status.m_wsName);
    std::wstring Name = L"kept";
    EXPECT_FALSE(m_Manager->GetDeviceName(77, Name));
    EXPECT_EQ(L"kept", Name);
    // Known, no status yet: the name is empty and the status lookup answers false.
    EXPECT_TRUE(m_Manager->GetDeviceName(12, Name));
    EXPECT_TRUE(Name.empty());
    EXPECT_FALSE(m_Manager->GetLastDeviceStatus(12, Status));
    EXPECT_TRUE(m_Manager->HasDeviceConnections(12));
    EXPECT_TRUE(m_Manager->IsValidChannelForDevice(12, m_Contexts[0].Get()));
    CStickyPtr<CMessagingConnectionContext> Other(
        new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    // Being a live context is not enough: this one was never added to the device's channel.
    EXPECT_FALSE(m_Manager->IsValidChannelForDevice(12, Other.Get()));
    CMemBlockPtr Block;
    std::wstring Text = L"x";
    std::string Text2 = "y";
    // Device 12 is known but has no memory block. Unlike the lookups of device 77, this failure
    // empties both texts, so a caller cannot count on keeping their old contents.
    EXPECT_FALSE(m_Manager->GetLastDeviceMemoryBlock(12, Block, Text, Text2));
    EXPECT_TRUE(Text.empty());
    EXPECT_TRUE(Text2.empty());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
