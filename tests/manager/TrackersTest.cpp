#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/HasCaptureDeviceInformation.h"
#include "manager/devices/TrackerInformationRetriever.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/TrackerMessage.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/GeofenceList.h"
#include "records/MonitorIdentification.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/DeviceTestSupport.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/MediaStreamTestSupport.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/RecordingBehavior.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

const char V1[] = "*HQ,4106010001,V1,121314,A,2233.4500,N,11400.9000,E,0.00,0,150116,FFFFFBFF#";
const char V4[] = "*HQ,4106010001,V4,CK,31,7,85,101010,A,2233.4500,S,11400.9000,W,0.00,0,010203,FFFFFBFF#";

// The device a tracker stands for, as a host's records would give it.
class CTrackerDevice : public IHasCaptureDeviceInformation
{
public:
    explicit CTrackerDevice(int32_t iDeviceID)
    {
        m_Configuration.m_iDeviceID = iDeviceID;
        m_Fences.m_Fences.resize(1);
        m_Fences.m_Fences[0].m_wsName = L"Depot";
    }
    const CCaptureDeviceConfiguration& GetConfiguration() override { return m_Configuration; }
    const CCaptureDeviceStatus& GetStatus() override { return m_Status; }
    const CCaptureDeviceRules& GetRules() override { return m_Rules; }
    const CCaptureDeviceStatusExtension& GetStatusExtension() override { return m_Extension; }
    const SGeofenceList& GetFences() override { return m_Fences; }

private:
    CCaptureDeviceConfiguration m_Configuration;
    CCaptureDeviceStatus m_Status;
    CCaptureDeviceRules m_Rules;
    CCaptureDeviceStatusExtension m_Extension;
    SGeofenceList m_Fences;
};

// The host's answer to an IMEI: the tracker "4106010001" is device 31, "9" is device 0.
class CTestRetriever : public ITrackerInformationRetriever
{
public:
    IHasCaptureDeviceInformation*
    RetrieveDeviceInformation(const std::string& Imei,
                              CStickyPtr<IHasCaptureDeviceInformation>& Holder) override
    {
        if (Imei == "4106010001")
            Holder = new AutoDeleteThreadObjectImpl<CTrackerDevice>(31);
        else if (Imei == "9")
            Holder = new AutoDeleteThreadObjectImpl<CTrackerDevice>(0);
        else
            return nullptr;
        return Holder.Get();
    }
};

// A tracker on loopback: datagrams to the engine's listener, answers read back.
class CUdpTracker : public CLoopbackDatagramSocket
{
public:
    using CLoopbackDatagramSocket::CLoopbackDatagramSocket;

    void Send(const std::string& Text) { CLoopbackDatagramSocket::Send(Text.data(), Text.size()); }
    // The next answer, or "" when none comes within the bound.
    std::string Receive()
    {
        char achData[512];
        const ssize_t iLength = CLoopbackDatagramSocket::Receive(achData, sizeof(achData));
        return iLength > 0 ? std::string(achData, static_cast<size_t>(iLength)) : std::string();
    }
};

class TrackersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Provider.SetTrafficListener(&m_Listener);
        m_Manager = MakeTestManager(false);
        m_Manager->SetPacketPoolSize(64);
        m_Manager->Start();
        m_Manager->SetLogger(m_Logger.Get());
        m_pBehavior = new AutoDeleteThreadObjectImpl<CRecordingBehavior>();
        m_Manager->AddMonitorHandler(m_pBehavior.Get());
        ASSERT_EQ(1, m_Manager->StartPollingThreads(&m_Listener, 1));
        ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", &m_iUdpPort, &m_iTcpPort));
    }
    void TearDown() override
    {
        m_Manager->ReleaseAllResources();
        m_Manager->SetTrackerInformationRetriever(nullptr);
        m_Manager->SetLogger(nullptr);
        m_Provider.SetTrafficListener(nullptr);
    }
    size_t Logged(const char* szText)
    {
        size_t uCount = 0;
        for (const auto& Entry : m_Logger->Messages())
            uCount += Entry.m_sText.find(szText) != std::string::npos ? 1 : 0;
        return uCount;
    }
    // A TCP tracker connection; its socket, or -1.
    int ConnectTcp()
    {
        const int iSocket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in Engine{};
        Engine.sin_family = AF_INET;
        Engine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Engine.sin_port = htons(static_cast<uint16_t>(m_iTcpPort));
        if (connect(iSocket, reinterpret_cast<sockaddr*>(&Engine), sizeof(Engine)) != 0)
        {
            close(iSocket);
            return -1;
        }
        return iSocket;
    }
    static std::string ReceiveTcp(int iSocket)
    {
        pollfd Poll{iSocket, POLLIN, 0};
        if (poll(&Poll, 1, 30000) != 1)
            return "";
        char achData[512];
        const ssize_t iLength = recv(iSocket, achData, sizeof(achData), 0);
        return iLength > 0 ? std::string(achData, static_cast<size_t>(iLength)) : std::string();
    }
    // What reached the monitor handlers of the tracker's state.
    std::vector<std::string> StateLines() { return m_pBehavior->LinesButRoutingStatistics(); }
    size_t TrackerConversations(int32_t iFormat)
    {
        size_t uCount = 0;
        CConnectionsSet* pSet = m_Manager->GetConnectionsSet();
        for (int iNumber = 1; iNumber <= pSet->GetLastNumber(); ++iNumber)
        {
            CStickyPtr<CMessagingConnectionContext> Found;
            if (pSet->FindContextById(iNumber, Found) != nullptr && Found->GetConnectionFormat() == iFormat)
                ++uCount;
        }
        return uCount;
    }

    CSocketTrafficListener m_Listener;
    CSocketConnectionsProvider m_Provider;
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CManagerHolder m_Manager;
    CStickyPtr<CRecordingBehavior> m_pBehavior;
    CTestRetriever m_Retriever;
    int m_iUdpPort = 0;
    int m_iTcpPort = 0;
};

TEST_F(TrackersTest, WithoutRetrieverUdpTrackersAreAnsweredLoggedAndDropped)
{
    CUdpTracker Tracker(m_iUdpPort);
    Tracker.Send(V1);
    EXPECT_EQ("*HQ,4106010001,CK,121314#", Tracker.Receive());
    EXPECT_EQ(1u, Logged("Tracker packet but missing information retriever"));
    EXPECT_EQ(0u, Logged("Invalid packet received"));
    EXPECT_EQ(0u, TrackerConversations(ecfTrackerUdp));
    EXPECT_TRUE(m_pBehavior->Lines().empty());
}

TEST_F(TrackersTest, WithoutRetrieverTcpTrackersAreAcknowledgedOnceLoggedAndDropped)
{
    const int iSocket = ConnectTcp();
    ASSERT_GE(iSocket, 0);
    const std::string Texts = std::string(V1) + V4;
    ASSERT_EQ(static_cast<ssize_t>(Texts.size()), send(iSocket, Texts.data(), Texts.size(), 0));
    EXPECT_EQ("*HQ,4106010001,CK,121314#", ReceiveTcp(iSocket));
    EXPECT_TRUE(Eventually([&] { return Logged("Tracker packet but missing information retriever") == 1; }))
        << "two packets of a tracker without a retriever, one line";
    // Nothing of a device reaches the handlers while the conversation lasts; its end, once the
    // socket closes, is reported as any conversation's, so the check comes before the close.
    const std::vector<std::string> Lines = m_pBehavior->Lines();
    EXPECT_TRUE(Lines.empty()) << testing::PrintToString(Lines);
    close(iSocket);
}

TEST_F(TrackersTest, UnknownAndInvalidDevicesAreRefused)
{
    m_Manager->SetTrackerInformationRetriever(&m_Retriever);
    CUdpTracker Tracker(m_iUdpPort);
    Tracker.Send("imei:359710049095095,tracker,1,2;");
    EXPECT_TRUE(Eventually([&] { return Logged("Tracker packet for unknown device") == 1; }));
    EXPECT_EQ("359710049095095", m_Manager->GetLastUnknownImei());
    Tracker.Send("*HQ,9,LINK,101112,0,0,55,0,0,150116,0#");
    EXPECT_EQ("*HQ,9,CK,101112#", Tracker.Receive());
    EXPECT_EQ(1u, Logged("Invalid device identifier"));
    EXPECT_EQ(0u, TrackerConversations(ecfTrackerUdp));
}

TEST_F(TrackersTest, WithTheDefaultLimitATrackerWithoutChannelIsRejected)
{
    m_Manager->SetTrackerInformationRetriever(&m_Retriever);
    CUdpTracker Tracker(m_iUdpPort);
    Tracker.Send(V4);
    EXPECT_FALSE(Tracker.Receive().empty());
    EXPECT_EQ(1u, Logged("Tracker Rejection (mobile streamers limit reached)"));
    EXPECT_FALSE(m_Manager->GetCaptureDeviceChannels()->HasDevice(31));
    EXPECT_TRUE(m_pBehavior->Lines().empty());
}

// Without limit the first message gives the device its channel, and the tracker's state reaches
// the monitor handlers the way the device's own status packets do: one location carrying the satellites, the
// battery and the signal (1.0 is 255).
TEST_F(TrackersTest, TrackerTextsMakeTheDevicesChannelAndFeedItsState)
{
    m_Manager->SetTrackerInformationRetriever(&m_Retriever);
    m_Manager->SetMobileStreamersLimit(-1);
    CUdpTracker Tracker(m_iUdpPort);
    Tracker.Send(V4);
    EXPECT_FALSE(Tracker.Receive().empty());
    EXPECT_TRUE(Eventually([&] { return StateLines().size() >= 3; }));
    EXPECT_TRUE(m_Manager->GetCaptureDeviceChannels()->HasDevice(31));
    EXPECT_EQ(1, m_Manager->GetMobileStreamersCount());
    EXPECT_EQ(1u, TrackerConversations(ecfTrackerUdp));
    // The device's fences go with its other records, for the monitors' geo-fences message.
    std::wstring FenceName;
    EXPECT_TRUE(m_Manager->GetDeviceFenceName(31, 0, FenceName));
    EXPECT_EQ(L"Depot", FenceName);
    const auto Lines = StateLines();
    ASSERT_EQ(3u, Lines.size());
    EXPECT_EQ(0u, Lines[0].find("HandleLocationUpdate 31"));
    EXPECT_EQ(0u, Lines[1].find("HandleBatteryStatus 31"));
    EXPECT_EQ("HandleSignalQuality 31 255", Lines[2]);
    EXPECT_EQ(1u, Logged("Tracker Packet Session Beginning"));
    // The location is kept as a device's own location packet would be.
    SLocationInfo Kept;
    EXPECT_TRUE(m_Manager->GetDeviceLocation(31, Kept));
    EXPECT_EQ(31u, Kept.m_uiDeviceId);

    // The next message from the same address finds its conversation and the channel.
    m_pBehavior->ClearLines();
    Tracker.Send(V1);
    EXPECT_FALSE(Tracker.Receive().empty());
    EXPECT_TRUE(Eventually([&] { return StateLines().size() >= 1; }));
    EXPECT_EQ(1u, TrackerConversations(ecfTrackerUdp));
    EXPECT_EQ(1u, m_Manager->GetCaptureDeviceChannels()->GetCount());
    EXPECT_EQ(1, m_Manager->GetMobileStreamersCount());
    EXPECT_EQ(1u, Logged("Tracker Packet Session Beginning"));
}

// A tracker's new device is queued for the monitors that may see it (here the far end of a
// conversation this engine opened, which sees every device).
TEST_F(TrackersTest, ANewTrackerDeviceIsQueuedForTheMonitors)
{
    m_Manager->SetTrackerInformationRetriever(&m_Retriever);
    m_Manager->SetMobileStreamersLimit(-1);
    CStickyPtr<CMessagingConnectionContext> Monitor(
        new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    Monitor->SetProtocolManager(m_Manager.Get());
    Monitor->SetConnectionFormat(ecfTvxBin);
    Monitor->SetReadyReceived(true);
    CStickyPtr<CKeepingSenderObject> Sender(new CKeepingSenderObject());
    Monitor->SetMessageCarrier(emcDatagram);
    Monitor->SetPacketSender(Sender.Get());
    m_Manager->AcceptRemoteMonitor(Monitor.Get(), CMonitorIdentification());
    CUdpTracker Tracker(m_iUdpPort);
    Tracker.Send(V4);
    EXPECT_FALSE(Tracker.Receive().empty());
    // The state follows the channel's making and announcement.
    EXPECT_TRUE(Eventually([&] { return StateLines().size() >= 3; }));
    EXPECT_EQ(3, Monitor->QueueDeviceToSend(31));
    // Once the device is announced, the monitor hears of its state as of a device of ours: its
    // location, battery and signal packets.
    Monitor->AddDeviceId(31);
    Sender->Take();
    m_pBehavior->ClearLines();
    Tracker.Send(V4);
    EXPECT_FALSE(Tracker.Receive().empty());
    EXPECT_TRUE(Eventually([&] { return StateLines().size() >= 3; }));
    std::vector<uint32_t> Types;
    uint32_t uiSatellites = 0;
    for (const std::string& Datagram : Sender->Take())
    {
        SBinaryPacketFields Packet;
        if (Packet.Parse(reinterpret_cast<const uint8_t*>(Datagram.data()),
                         static_cast<int32_t>(Datagram.size())) != eppValid ||
            Packet.m_uiDeviceId != 31)
            continue;
        Types.push_back(Packet.m_bptPacketType);
        if (Packet.m_bptPacketType == ebptLocationWithTime)
            uiSatellites = Packet.m_uiSatellitesCount;
    }
    // A position with satellites travels in the location packet that carries them.
    EXPECT_EQ((std::vector<uint32_t>{ebptLocationWithTime, ebptBatteryStatus, ebptSignalQuality}), Types);
    EXPECT_EQ(7u, uiSatellites);
    Monitor->Disconnect();
}

// A TCP tracker's conversation joins the channel the UDP tracker made, even with the limit 0.
TEST_F(TrackersTest, ADeviceWithAChannelTakesTrackerDataAtTheLimit)
{
    m_Manager->SetTrackerInformationRetriever(&m_Retriever);
    m_Manager->SetMobileStreamersLimit(-1);
    CUdpTracker Tracker(m_iUdpPort);
    Tracker.Send(V1);
    EXPECT_FALSE(Tracker.Receive().empty());
    EXPECT_TRUE(Eventually([&] { return StateLines().size() >= 1; }));
    m_Manager->SetMobileStreamersLimit(0);
    m_pBehavior->ClearLines();
    const int iSocket = ConnectTcp();
    ASSERT_GE(iSocket, 0);
    // Satellites without a position come as a count of their own.
    const std::string Text =
        "*HQ,4106010001,V4,CK,31,7,85,101010,V,2233.4500,S,11400.9000,W,0.00,0,010203,F#";
    ASSERT_EQ(static_cast<ssize_t>(Text.size()), send(iSocket, Text.data(), Text.size(), 0));
    EXPECT_FALSE(ReceiveTcp(iSocket).empty());
    EXPECT_TRUE(Eventually([&] { return StateLines().size() >= 2; }));
    close(iSocket);
    const auto Lines = StateLines();
    std::string Joined;
    for (const std::string& Line : Lines)
        Joined += Line + "; ";
    ASSERT_GE(Lines.size(), 2u) << Joined;
    EXPECT_EQ("HandleGPSSatellitesCount 31 7", Lines[0]);
    EXPECT_EQ(0u, Lines[1].find("HandleBatteryStatus 31"));
    EXPECT_EQ(0u, Logged("Tracker Rejection (mobile streamers limit reached)"));
    EXPECT_EQ(1, m_Manager->GetMobileStreamersCount());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
