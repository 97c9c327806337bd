// Device records over real conversations with the scripted peer (tests/peers/scripted_peer.py,
// written from the byte layouts): in the client role the engine connects to the peer as its server
// and takes the devices' records from it; in the server role the peer connects as a device and is
// admitted through the access-rights table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Connection.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/monitors/AccessRightsTable.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MaintenanceMessage.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/DeviceTestSupport.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr int TRANSPORT_TCP = 1;
using CContextHolder = CStickyPtr<CMessagingConnectionContext>;

std::string Config(int iDevice, const std::string& Attributes = "")
{
    return "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"" + std::to_string(iDevice) + "\" " + Attributes +
           "/>\n";
}

std::string Status(int iDevice, const std::string& Name)
{
    return "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"" + std::to_string(iDevice) + "\"><tvx:Name>" +
           Name + "</tvx:Name></tvx:CaptureDeviceStatus>\n";
}

std::string Maintenance(const std::string& Type, const std::string& Body)
{
    return "send <tvx:MaintenanceMessage tvx:Type=\"" + Type + "\">" + Body + "</tvx:MaintenanceMessage>\n";
}

// A device of our own on a plain socket: it sends framed messages and reads only when told to.
class CRawDevice
{
public:
    explicit CRawDevice(int iPort)
    {
        m_iSocket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in Engine{};
        Engine.sin_family = AF_INET;
        Engine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Engine.sin_port = htons(static_cast<uint16_t>(iPort));
        m_bConnected = connect(m_iSocket, reinterpret_cast<sockaddr*>(&Engine), sizeof(Engine)) == 0;
        socklen_t uLength = sizeof(Engine);
        getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&Engine), &uLength);
        m_iLocalPort = ntohs(Engine.sin_port);
    }
    ~CRawDevice()
    {
        StopReading();
        close(m_iSocket);
    }
    CRawDevice(const CRawDevice&) = delete;
    CRawDevice& operator=(const CRawDevice&) = delete;

    bool IsConnected() const { return m_bConnected; }
    int GetLocalPort() const { return m_iLocalPort; }
    // One "tvx:Message" holding the record, framed as binary conversations frame it.
    bool Send(const std::string& Record)
    {
        const std::string Text = "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\">" + Record + "</tvx:Message>";
        std::string Frame("\x01\x2a\x53\xe8", 4);
        const uint32_t uiLength = static_cast<uint32_t>(Text.size());
        for (int i = 0; i < 4; ++i)
            Frame.push_back(static_cast<char>((uiLength >> (8 * i)) & 0xFF));
        Frame += Text;
        return send(m_iSocket, Frame.data(), Frame.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(Frame.size());
    }
    // Reads and drops whatever arrives until StopReading.
    void StartReading()
    {
        m_Reader = std::thread(
            [this]
            {
                char abyBuffer[65536];
                while (!m_bStop.load())
                {
                    pollfd Poll{m_iSocket, POLLIN, 0};
                    if (poll(&Poll, 1, 20) > 0 && recv(m_iSocket, abyBuffer, sizeof(abyBuffer), 0) <= 0)
                        return;
                }
            });
    }
    void StopReading()
    {
        m_bStop = true;
        if (m_Reader.joinable())
            m_Reader.join();
    }

private:
    int m_iSocket = -1;
    int m_iLocalPort = 0;
    bool m_bConnected = false;
    std::atomic<bool> m_bStop{false};
    std::thread m_Reader;
};

class DeviceRecordsPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!CanRunScriptedPeer())
            GTEST_SKIP() << "python3 is not installed";
        m_Provider.SetTrafficListener(&m_Listener);
        m_Manager = MakeDevicesTestManager();
        m_Manager->Start();
        m_Manager->SetLogger(m_Logger.Get());
        m_Manager->AddMonitorHandler(m_Handler.Get());
        ASSERT_EQ(1, m_Manager->StartPollingThreads(&m_Listener, 1));
    }
    void TearDown() override
    {
        if (!m_Manager)
            return;
        m_Manager->ReleaseAllResources();
        m_Manager->SetLogger(nullptr);
        m_Provider.SetTrafficListener(nullptr);
    }
    size_t Logged(const std::string& Text)
    {
        size_t n = 0;
        for (const auto& Message : m_Logger->Messages())
            n += Message.m_sText.find(Text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool AnyLogHolds(const std::string& Text) { return Logged(Text) != 0; }
    CCaptureDeviceChannel* Find(int32_t iDevice, CStickyPtr<CCaptureDeviceChannel>& Holder)
    {
        return m_Manager->GetCaptureDeviceChannels()->FindDevice(iDevice, Holder);
    }
    void Touch(const std::string& Name) { std::ofstream(m_Directory.Narrow(Name)) << "go\n"; }
    std::string File(const std::string& Name) { return m_Directory.Narrow(Name); }

    CTemporaryDirectory m_Directory;
    CSocketTrafficListener m_Listener;
    CSingleAddressProvider m_Provider;
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CStickyPtr<CDeviceRecordsHandler> m_Handler{new AutoDeleteThreadObjectImpl<CDeviceRecordsHandler>()};
    CStickyPtr<CDevicesTestManager> m_Manager;
};

// The engine as the control runs it: two conversations with servers that pass on two devices.
TEST_F(DeviceRecordsPeerTest, ClientRoleKeepsTheRecordsTheServersPassOn)
{
    const std::string ScriptA = Config(5, "tvx:Password=\"pw5\"") + Status(5, "Alpha") +
                                "send <tvx:CaptureDeviceStatusExtension tvx:DeviceID=\"5\"/>\n"
                                "send <tvx:CaptureDeviceRules tvx:DeviceID=\"5\"/>\n" +
                                Config(6) + Status(9, "Nobody") + "wait-file " + File("step2") + "\n" +
                                Status(6, "Gamma") +
                                "await CaptureDeviceCommand Type=\"Stop all streams\" DeviceID=5\n"
                                "wait-file " +
                                File("done") + "\n";
    const std::string ScriptB = Config(5) + "wait-file " + File("b-go") + "\n" + Status(5, "Beta") +
                                Status(6, "Not mine") + Status(5, "Beta2") + "wait-file " + File("done") +
                                "\n";
    CScriptedPeerRun PeerA("--tcp-listen 127.0.0.1:0", ScriptA, SScriptedPeerOptions().Timeout(120));
    CScriptedPeerRun PeerB("--tcp-listen 127.0.0.1:0", ScriptB, SScriptedPeerOptions().Timeout(120));
    const int iPortA = PeerA.WaitForPort();
    const int iPortB = PeerB.WaitForPort();
    ASSERT_GT(iPortA, 0);
    ASSERT_GT(iPortB, 0);
    CStickyPtr<IDisconnectable> LinkA(m_Manager->StartConnectionToServer(
        &m_Provider, "127.0.0.1", iPortA, 0, nullptr, false, TRANSPORT_TCP, nullptr));
    ASSERT_TRUE(LinkA);
    // B's conversation after A's has taken device 5, so that A's is the default.
    CStickyPtr<CCaptureDeviceChannel> Channel;
    ASSERT_TRUE(Eventually([&] { return Find(5, Channel) != nullptr; }));
    CStickyPtr<IDisconnectable> LinkB(m_Manager->StartConnectionToServer(
        &m_Provider, "127.0.0.1", iPortB, 0, nullptr, false, TRANSPORT_TCP, nullptr));
    ASSERT_TRUE(LinkB);
    auto* pA = dynamic_cast<CMessagingConnectionContext*>(LinkA.Get());
    auto* pB = dynamic_cast<CMessagingConnectionContext*>(LinkB.Get());
    ASSERT_NE(nullptr, pA);
    ASSERT_NE(nullptr, pB);

    CCaptureDeviceConfiguration Configuration;
    CCaptureDeviceStatus Status5;
    ASSERT_TRUE(Eventually(
        [&]
        {
            return Channel->CountConnectionContexts() == 2 && m_Manager->GetLastDeviceStatus(5, Status5) &&
                   m_Manager->GetLastDeviceConfiguration(6, Configuration) &&
                   m_Handler->Seen().m_Rules.size() == 1 && m_Handler->Seen().m_Configurations.size() == 3;
        }));
    EXPECT_EQ(L"Alpha", Status5.m_wsName);
    // A configuration before the first status: the configuration is known, the status is not.
    CCaptureDeviceStatus Status6;
    EXPECT_FALSE(m_Manager->GetLastDeviceStatus(6, Status6));
    EXPECT_EQ(6, Configuration.m_iDeviceID);
    // A status of a device nobody configured is ignored.
    EXPECT_FALSE(m_Manager->GetLastDeviceStatus(9, Status6));
    EXPECT_FALSE(m_Manager->IsKnownDevice(9));
    // On a conversation this engine opened the passwords stay as the server sent them.
    EXPECT_EQ(L"pw5", Channel->GetConfigurationPassword());
    CContextHolder Default;
    EXPECT_EQ(pA, Channel->GetDefaultContext(Default));
    EXPECT_EQ(1u, m_Handler->CountEvents(eetDeviceConnected, 5));
    EXPECT_EQ(1u, m_Handler->CountEvents(eetDeviceConnected, 6));
    const CDeviceRecordsHandler::SSeen Seen = m_Handler->Seen();
    EXPECT_EQ((std::vector<int32_t>{5, 6, 5}), Seen.m_Configurations);
    EXPECT_EQ(std::vector<int32_t>{5}, Seen.m_Statuses);
    EXPECT_EQ(std::vector<int32_t>{5}, Seen.m_Extensions);
    // Configurations and statuses from conversations this engine opened go to no remote monitor;
    // status extensions and rules do.
    for (const CDevicesTestManager::SForwarded& Forwarded : m_Manager->Forwarded())
        EXPECT_EQ(std::string::npos, Forwarded.m_Text.find("CaptureDeviceConfig")) << Forwarded.m_Text;

    // A's status of device 6 first: A then waits for "Stop all streams" (what comes before its wait
    // would not count).
    Touch("step2");
    ASSERT_TRUE(Eventually([&] { return m_Manager->GetLastDeviceStatus(6, Status6); }));
    Touch("b-go");
    // B's status makes it the default of device 5: A is told to stop the device's streams.
    ASSERT_TRUE(Eventually([&] { return Channel->GetStatusName() == L"Beta2"; }));
    EXPECT_EQ(pB, Channel->GetDefaultContext(Default));
    // B's status of device 6, which B does not carry, changed nothing.
    ASSERT_TRUE(m_Manager->GetLastDeviceStatus(6, Status6));
    EXPECT_EQ(L"Gamma", Status6.m_wsName);
    Touch("done");
    EXPECT_TRUE(PeerA.Finish()) << PeerA.Output();
    EXPECT_TRUE(PeerB.Finish()) << PeerB.Output();
    LinkA->Disconnect();
    LinkB->Disconnect();
}

// The engine as a server: devices are admitted through the access-rights table (deny by default),
// their passwords never kept, forwarded or logged; maintenance messages about a device count only
// from its own conversations; media messages can be switched off.
TEST_F(DeviceRecordsPeerTest, ServerRoleAdmitsDevicesThroughTheAccessRightsTable)
{
    CAccessRightsTable* pTable = m_Manager->GetAccessRights();
    pTable->AddDevice(21, L"plainpw");
    pTable->AddDeviceDigest(22, L"B6AAB4FA0195A6E381794274669F5DE3"); // MD5 of "digestpw"
    pTable->AddDevice(24, L"right");
    pTable->AddDevice(26, L"p26");
    pTable->AddDevice(27, L"p27");
    pTable->AddDevice(28, L"p28");
    int iTcpPort = 0;
    ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", nullptr, &iTcpPort));
    const std::string Target = "--tcp-connect 127.0.0.1:" + std::to_string(iTcpPort);
    const std::string ScriptA =
        Config(21, "tvx:Password=\"plainpw\" tvx:SMSCommandAuthCode=\"4321\"") +
        Config(21, "tvx:Password=\"plainpw\"") + Config(22, "tvx:Password=\"digestpw\"") +
        Config(24, "tvx:Password=\"wrong\"") + Config(25, "tvx:Password=\"unlisted\"") +
        Maintenance("Set Device Access Level",
                    "<tvx:DeviceID>21</tvx:DeviceID><tvx:DeviceAccessLevel>Active</tvx:DeviceAccessLevel>") +
        Maintenance(
            "Device Allowed Features",
            "<tvx:DeviceID>21</tvx:DeviceID><tvx:DeviceFeatures><tvx:DeviceFeature tvx:Name=\"Watch Video\"/>"
            "</tvx:DeviceFeatures>") +
        Maintenance("Enable Media Messages", "<tvx:Enable>false</tvx:Enable>") +
        Config(27, "tvx:Password=\"p27\"") +
        Maintenance("Enable Media Messages", "<tvx:Enable>true</tvx:Enable>") +
        Config(28, "tvx:Password=\"p28\"") + "wait-file " + File("done") + "\n";
    CScriptedPeerRun PeerA(Target, ScriptA, SScriptedPeerOptions().Timeout(120));
    ASSERT_TRUE(
        EventuallyWhile([&] { return m_Manager->IsKnownDevice(28); }, [&] { return PeerA.Running(); }))
        << PeerA.Output();

    EXPECT_TRUE(m_Manager->IsKnownDevice(21));
    EXPECT_TRUE(m_Manager->IsKnownDevice(22));
    EXPECT_FALSE(m_Manager->IsKnownDevice(24));
    EXPECT_FALSE(m_Manager->IsKnownDevice(25));
    EXPECT_FALSE(m_Manager->IsKnownDevice(27));
    EXPECT_EQ(2u, Logged("Device Rejection (internal permissions)"));
    // The kept configuration has no passwords; the channel keeps the one it was admitted with.
    CCaptureDeviceConfiguration Kept;
    ASSERT_TRUE(m_Manager->GetLastDeviceConfiguration(21, Kept));
    EXPECT_TRUE(Kept.m_wsPassword.empty());
    EXPECT_TRUE(Kept.m_wsSMSCommandAuthCode.empty());
    CStickyPtr<CCaptureDeviceChannel> Channel;
    ASSERT_NE(nullptr, Find(21, Channel));
    EXPECT_EQ(L"plainpw", Channel->GetConfigurationPassword());
    EXPECT_TRUE(m_Handler->LastConfiguration().m_wsPassword.empty());
    // A repeated configuration: informed again, connected once, no second conversation entry.
    EXPECT_EQ(1u, m_Handler->CountEvents(eetDeviceConnected, 21));
    EXPECT_EQ(1u, Channel->CountConnectionContexts());
    EXPECT_EQ(1u, Logged(R"("Prev-State" tvx:Value="1")"));
    // Forwarded to the monitors without the secrets.
    const std::vector<CDevicesTestManager::SForwarded> Forwarded = m_Manager->Forwarded();
    size_t iForwarded21 = 0;
    for (const CDevicesTestManager::SForwarded& Item : Forwarded)
    {
        iForwarded21 += Item.m_iDeviceID == 21 ? 1 : 0;
        EXPECT_EQ(std::string::npos, Item.m_Text.find("plainpw")) << Item.m_Text;
        EXPECT_EQ(std::string::npos, Item.m_Text.find("4321")) << Item.m_Text;
        EXPECT_EQ(std::string::npos, Item.m_Text.find("digestpw")) << Item.m_Text;
    }
    EXPECT_EQ(2u, iForwarded21);
    for (const char* szSecret : {"plainpw", "digestpw", "wrong", "unlisted", "4321", "p27", "p28"})
        EXPECT_FALSE(AnyLogHolds(szSecret)) << szSecret;
    // Maintenance messages of the device's own conversation.
    EXPECT_EQ(6, Channel->GetDeviceAccessLevel());
    EXPECT_EQ(std::vector<int32_t>{1}, Channel->CopyAllowedFeatures());
    EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{21, 6}}), m_Handler->Seen().m_AccessLevels);

    // Another conversation speaking of device 21 changes nothing.
    const std::string ScriptB =
        Maintenance(
            "Set Device Access Level",
            "<tvx:DeviceID>21</tvx:DeviceID><tvx:DeviceAccessLevel>Administrative</tvx:DeviceAccessLevel>") +
        Maintenance(
            "Device Allowed Features",
            "<tvx:DeviceID>21</tvx:DeviceID><tvx:DeviceFeatures><tvx:DeviceFeature tvx:Name=\"Hear Audio\"/>"
            "</tvx:DeviceFeatures>") +
        Config(26, "tvx:Password=\"p26\"") + "wait-file " + File("done") + "\n";
    CScriptedPeerRun PeerB(Target, ScriptB, SScriptedPeerOptions().Timeout(120));
    ASSERT_TRUE(
        EventuallyWhile([&] { return m_Manager->IsKnownDevice(26); }, [&] { return PeerB.Running(); }))
        << PeerB.Output();
    EXPECT_EQ(6, Channel->GetDeviceAccessLevel());
    EXPECT_EQ(std::vector<int32_t>{1}, Channel->CopyAllowedFeatures());
    EXPECT_EQ(1u, m_Handler->Seen().m_AccessLevels.size());
    Touch("done");
    EXPECT_TRUE(PeerA.Finish()) << PeerA.Output();
    EXPECT_TRUE(PeerB.Finish()) << PeerB.Output();
}

TEST_F(DeviceRecordsPeerTest, MobileStreamersAreRefusedAtTheDefaultLimitAndAdmittedUnderAHigherOne)
{
    m_Manager->GetAccessRights()->AddDevice(31, L"p");
    m_Manager->GetAccessRights()->AddDevice(32, L"p");
    int iTcpPort = 0;
    ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", nullptr, &iTcpPort));
    const std::string Script =
        Maintenance("Node Attributes", "<tvx:ApplicationType>Talvex Service Tool</tvx:ApplicationType>") +
        Config(31, "tvx:Password=\"p\"") +
        "await MaintenanceMessage Type=Error Error=\"Device not allowed\"\n" + "wait-file " + File("go") +
        "\n" + Config(32, "tvx:Password=\"p\"") + "wait-file " + File("done") + "\n";
    CScriptedPeerRun Peer("--tcp-connect 127.0.0.1:" + std::to_string(iTcpPort), Script,
                          SScriptedPeerOptions().Timeout(120));
    ASSERT_TRUE(EventuallyWhile(
        [&] { return Logged("Capture Device Rejection (mobile streamers limit reached)") == 1; },
        [&] { return Peer.Running(); }))
        << Peer.Output();
    EXPECT_FALSE(m_Manager->IsKnownDevice(31));
    EXPECT_EQ(0, m_Manager->GetMobileStreamersCount());
    m_Manager->SetMobileStreamersLimit(1);
    Touch("go");
    ASSERT_TRUE(Eventually([&] { return m_Manager->IsKnownDevice(32); })) << Peer.Output();
    EXPECT_EQ(1, m_Manager->GetMobileStreamersCount());
    CStickyPtr<CCaptureDeviceChannel> Channel;
    ASSERT_NE(nullptr, Find(32, Channel));
    EXPECT_TRUE(Channel->IsCountedAsMobileStreamer());
    Touch("done");
    EXPECT_TRUE(Peer.Finish()) << Peer.Output();
}

// A device on two conversations: the one whose peer stopped reading is the loaded one, whatever
// the order and priorities; each conversation is a route in the statistics that reach the
// handlers every second; rules reach the monitors without the outside streams' credentials.
TEST_F(DeviceRecordsPeerTest, LeastLoadedRoutingStatisticsAndRulesForMonitors)
{
    m_Manager->GetAccessRights()->AddDevice(41, L"p");
    int iTcpPort = 0;
    ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", nullptr, &iTcpPort));
    const std::string Config41 = R"(<tvx:CaptureDeviceConfig tvx:DeviceID="41" tvx:Password="p"/>)";
    CRawDevice Stalled(iTcpPort);
    ASSERT_TRUE(Stalled.IsConnected());
    ASSERT_TRUE(Stalled.Send(Config41));
    CStickyPtr<CCaptureDeviceChannel> Channel;
    ASSERT_TRUE(Eventually([&] { return Find(41, Channel) != nullptr; }));
    CRawDevice Reading(iTcpPort);
    ASSERT_TRUE(Reading.IsConnected());
    Reading.StartReading();
    ASSERT_TRUE(Reading.Send(Config41));
    ASSERT_TRUE(
        Reading.Send(R"(<tvx:CaptureDeviceRules tvx:DeviceID="41"><tvx:MediaStreams><tvx:MediaOutputStreams>)"
                     R"(<tvx:MediaOutputStream tvx:Name="out1" tvx:UserName="streamuser" )"
                     R"(tvx:Password="rulesecret"/></tvx:MediaOutputStreams></tvx:MediaStreams>)"
                     R"(</tvx:CaptureDeviceRules>)"));
    ASSERT_TRUE(Eventually(
        [&] { return Channel->CountConnectionContexts() == 2 && !m_Handler->Seen().m_Rules.empty(); }));
    std::vector<CContextHolder> Contexts = Channel->CopyConnectionContexts();
    ASSERT_EQ(2u, Contexts.size());
    CMessagingConnectionContext* pStalled = Contexts[0].Get();
    CMessagingConnectionContext* pReading = Contexts[1].Get();
    // Equal (empty) queues: the smaller priority value, then the earlier one.
    CContextHolder Chosen;
    EXPECT_EQ(pStalled, Channel->GetLeastLoadedContext(Chosen));
    pStalled->SetPriority(-1);
    pReading->SetPriority(5);

    // Fill the stalled conversation until bytes wait in its queue (bounded).
    SMaintenanceMessage Bulk;
    Bulk.m_emntType = emntError;
    // Letters from a fixed pseudo-random sequence: compression cannot shrink the bulk to a size the
    // kernel's buffers would swallow whole.
    uint32_t uiSeed = 12345;
    Bulk.m_wsError.resize(60000);
    for (wchar_t& Char : Bulk.m_wsError)
    {
        uiSeed = uiSeed * 1664525u + 1013904223u;
        Char = static_cast<wchar_t>(L'a' + (uiSeed >> 24) % 26);
    }
    for (int i = 0; i < 4000 && pStalled->GetCurrentWriteQueueLength() == 0; ++i)
        pStalled->SendXmlMessage(Bulk, 0);
    ASSERT_GT(pStalled->GetCurrentWriteQueueLength(), 0);
    EXPECT_EQ(pReading, Channel->GetLeastLoadedContext(Chosen));
    EXPECT_EQ(pReading, Chosen.Get());
    CContextHolder Default;
    EXPECT_EQ(pStalled, Channel->GetDefaultContext(Default));

    // Routing statistics: one route per conversation, to the handlers.
    SMonitorMessage Statistics;
    ASSERT_TRUE(Eventually(
        [&]
        {
            for (const SMonitorMessage& Message : m_Handler->Seen().m_Messages)
                if (Message.m_emmtType == emmtDeviceRoutingStatistics && Message.m_iDeviceID == 41)
                {
                    Statistics = Message;
                    return true;
                }
            return false;
        }));
    ASSERT_EQ(2u, Statistics.m_RouteStatistics.size());
    EXPECT_EQ("127.0.0.1", Statistics.m_RouteStatistics[0].m_sAddress);

    // The rules in the monitors' form.
    bool bRulesForwarded = false;
    for (const CDevicesTestManager::SForwarded& Item : m_Manager->Forwarded())
    {
        if (Item.m_Text.find("CaptureDeviceRules") == std::string::npos)
            continue;
        bRulesForwarded = true;
        EXPECT_NE(std::string::npos, Item.m_Text.find("out1")) << Item.m_Text;
        EXPECT_EQ(std::string::npos, Item.m_Text.find("rulesecret")) << Item.m_Text;
        EXPECT_EQ(std::string::npos, Item.m_Text.find("streamuser")) << Item.m_Text;
    }
    EXPECT_TRUE(bRulesForwarded);
    CCaptureDeviceRules Rules;
    ASSERT_TRUE(m_Manager->GetLastDeviceRules(41, Rules));
    ASSERT_EQ(1u, Rules.m_MediaOutputStreams.size());
    EXPECT_EQ(L"rulesecret", Rules.m_MediaOutputStreams[0].m_wsPassword);
    Reading.StopReading();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
