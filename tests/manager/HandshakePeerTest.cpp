// The opening handshake of a conversation (connection messages, "Send Features", the ready
// messages) against the scripted peer (tests/peers/scripted_peer.py, written from the byte layouts),
// over loopback: the engine opening the conversation and accepting it, on plain UDP messaging and on
// TCP, whichever side's "Send Features" comes first; then maintenance messages on the established
// conversation (a corrupt "Binary Packet", "File Request Error"); last, a conversation the engine
// opens over a connect that completes late starts once; a "Send Features" repeated after the
// handshake does not send the ready messages again; a device's image address, on a conversation the
// engine accepted and on ones it opened to listening devices (one on 8080 in a network namespace of
// the test's own), and its published files.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MutualExclusionLock.h"
#include "foundation/Utf8.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorBehaviorBase.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/seams/DownloadAgentsCollection.h"
#include "manager/seams/FileDownloadAgent.h"
#include "manager/seams/StandInSubsystemsFactory.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorIdentification.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/FakeRecordersCollection.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/NamespaceEngines.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "tests/transport/NetworkNamespace.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr int TRANSPORT_MODE_TCP = 1;
constexpr int TRANSPORT_MODE_PLAIN_UDP = 2;

const std::string PEER_ATTRIBUTES =
    "send " +
    MaintenanceXml("Node Attributes", "<tvx:ApplicationName>Scripted Peer</tvx:ApplicationName>"
                                      "<tvx:ProductName>Peer</tvx:ProductName>"
                                      "<tvx:Version>7.1.0.0</tvx:Version>"
                                      "<tvx:TransportProtocol>UDP</tvx:TransportProtocol>"
                                      "<tvx:DisconnectionTime>60</tvx:DisconnectionTime>") +
    "\n";
const std::string PEER_FEATURES = "send " + MaintenanceXml("Send Features") + "\n";
const std::string PEER_READY =
    "send " + MaintenanceXml("Ready", "<tvx:HasRecordableStorage>true</tvx:HasRecordableStorage>") + "\n";

struct SHandshakeCase
{
    const char* m_szName;
    bool m_bEngineOpens;
    int m_iTransportMode;
    bool m_bPeerFeaturesFirst;
};

std::string CaseName(const ::testing::TestParamInfo<SHandshakeCase>& Info)
{
    return Info.param.m_szName;
}

// Conversations the engine accepted, engine's "Send Features" first, on both transports.
const SHandshakeCase ACCEPTED_CASES[] = {{"Tcp", false, TRANSPORT_MODE_TCP, false},
                                         {"PlainUdp", false, TRANSPORT_MODE_PLAIN_UDP, false}};

// The peer's side of the handshake. A "Send Features" sent before the peer's "Node Attributes" is
// the first the engine gets; sent after the engine's, it is the second.
std::string PeerScript(const SHandshakeCase& Case)
{
    std::string Script;
    if (Case.m_bEngineOpens)
        Script += "await MaintenanceMessage Type=\"Node Attributes\"\n";
    if (Case.m_bPeerFeaturesFirst)
        Script += PEER_FEATURES + PEER_ATTRIBUTES;
    else
        Script += PEER_ATTRIBUTES + "await MaintenanceMessage Type=\"Send Features\"\n" + PEER_FEATURES;
    if (!Case.m_bEngineOpens)
    {
        // Orders only a main server gives: an accepted conversation ignores them and goes on.
        Script += "send " + MaintenanceXml("Change Server Address", "<tvx:Address>127.0.0.9</tvx:Address>") +
                  "\nsend " + MaintenanceXml("Disconnect") + "\nsend " +
                  MaintenanceXml("Start New Connections",
                                 "<tvx:NetworkAppAddresses><tvx:NetworkAppAddress><tvx:Address>127.0.0.9"
                                 "</tvx:Address><tvx:PortNumber>9</tvx:PortNumber></tvx:NetworkAppAddress>"
                                 "</tvx:NetworkAppAddresses><tvx:Index>1</tvx:Index>") +
                  "\n";
    }
    if (Case.m_bEngineOpens)
        Script += "await MonitorIdentification UserName=viewer\n";
    else
        Script += "await MonitorIdentification\n";
    Script += "await MaintenanceMessage Type=\"Ready\"\n";
    if (Case.m_bPeerFeaturesFirst)
        Script += "await MaintenanceMessage Type=\"Send Features\"\n";
    // A repeated "Ready" changes nothing. The peer stays until the test has seen the engine ready.
    return Script + PEER_READY + PEER_READY + "await MaintenanceMessage Type=\"Test Message\"\n";
}

// Whether the conversation got the peer's "Ready" (read under the lock the polling thread writes it
// under), waiting as long as the peer runs.
bool AwaitReady(CMessagingConnectionContext* pContext, const CScriptedPeerRun& Peer)
{
    return EventuallyWhile(
        [&]
        {
            CMutualExclusionLock Lock(pContext->GetProcessingLock(), INFINITE_TIMEOUT);
            return pContext->IsReadyReceived();
        },
        [&] { return Peer.Running(); });
}

// The "Test Message" the peer's handshake script waits for at its end.
void ReleasePeer(CMessagingConnectionContext* pContext)
{
    CMutualExclusionLock Lock(pContext->GetProcessingLock(), INFINITE_TIMEOUT);
    SMaintenanceMessage Release;
    Release.m_emntType = emntTestMessage;
    pContext->SendXmlMessage(Release, 0);
}

class HandshakePeerTest : public CLoopbackEngineTest, public ::testing::WithParamInterface<SHandshakeCase>
{
protected:
    HandshakePeerTest()
        : CLoopbackEngineTest(256)
    {
    }
    void SetUp() override
    {
        if (!HasProgram("python3"))
            GTEST_SKIP() << "python3 is not installed";
        ASSERT_NO_FATAL_FAILURE(StartEngine(m_pFactory));
        m_Manager->SetApplicationIdentity(14, L"TVX ActiveX Control", L"TVX", 5, 0x07010000);
    }
    // The conversation of the handshake once the peer opened it.
    CStickyPtr<CMessagingConnectionContext> Conversation(const CScriptedPeerRun& Peer)
    {
        CStickyPtr<CMessagingConnectionContext> Context;
        EventuallyWhile([&] { return m_Manager->GetConnectionsSet()->GetCount() == 1; },
                        [&] { return Peer.Running(); });
        m_Manager->GetConnectionsSet()->FindContextById(m_Manager->GetConnectionsSet()->GetLastNumber(),
                                                        Context);
        return Context;
    }
    size_t Logged(const char* szText) { return LoggedWith(*m_Logger, szText).size(); }
    // The engine in the server role and the peer connecting to it with the script.
    std::unique_ptr<CScriptedPeerRun> ConnectPeer(bool bTcp, const std::string& sScript)
    {
        int iUdpPort = 0;
        int iTcpPort = 0;
        if (!m_Manager->StartServerRole(&m_Provider, "127.0.0.1", &iUdpPort, &iTcpPort))
            return nullptr;
        return std::make_unique<CScriptedPeerRun>(
            std::string(bTcp ? "--tcp-connect" : "--udp-connect") +
                " 127.0.0.1:" + std::to_string(bTcp ? iTcpPort : iUdpPort),
            sScript);
    }

    // The factory of the manager's subsystems when a test needs its own; set before SetUp.
    IManagerSubsystemsFactory* m_pFactory = nullptr;
};

TEST_P(HandshakePeerTest, CompletesAndReadyIsTakenOnce)
{
    const SHandshakeCase& Case = GetParam();
    const bool bTcp = Case.m_iTransportMode == TRANSPORT_MODE_TCP;
    std::unique_ptr<CScriptedPeerRun> Peer;
    if (Case.m_bEngineOpens)
    {
        Peer = std::make_unique<CScriptedPeerRun>(bTcp ? "--tcp-listen 127.0.0.1:0" : "--udp 127.0.0.1:0",
                                                  PeerScript(Case));
        const int iPort = Peer->WaitForPort();
        ASSERT_GT(iPort, 0) << Peer->Output();
        CMonitorIdentification Identification;
        Identification.m_wsUserName = L"viewer";
        Identification.m_wsPassword = L"secret";
        m_Link = CStickyPtr<IDisconnectable>(m_Manager->StartConnectionToServer(
            &m_Provider, "127.0.0.1", iPort, iPort, nullptr, false, Case.m_iTransportMode, &Identification));
        ASSERT_TRUE(m_Link);
    }
    else
    {
        int iUdpPort = 0;
        int iTcpPort = 0;
        ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", &iUdpPort, &iTcpPort));
        Peer =
            std::make_unique<CScriptedPeerRun>(std::string(bTcp ? "--tcp-connect" : "--udp-connect") +
                                                   " 127.0.0.1:" + std::to_string(bTcp ? iTcpPort : iUdpPort),
                                               PeerScript(Case));
    }
    CStickyPtr<CMessagingConnectionContext> Context = Conversation(*Peer);
    ASSERT_TRUE(Context) << Peer->Output();
    // Read under the lock the polling thread writes it under.
    EXPECT_TRUE(EventuallyWhile(
        [&]
        {
            CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
            return Context->IsReadyReceived();
        },
        [&] { return Peer->Running(); }));
    // No conversation was opened to the address of "Start New Connections".
    EXPECT_EQ(1u, m_Manager->GetConnectionsSet()->GetCount());
    {
        // Lets the peer go.
        CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
        SMaintenanceMessage Release;
        Release.m_emntType = emntTestMessage;
        Context->SendXmlMessage(Release, 0);
    }
    EXPECT_TRUE(Peer->Finish()) << Peer->Output();
    EXPECT_EQ(1u, Logged("Sending ready messages")) << Peer->Output();
}

INSTANTIATE_TEST_SUITE_P(
    RolesAndTransports, HandshakePeerTest,
    ::testing::Values(
        SHandshakeCase{"OpenedPlainUdpEngineFeaturesFirst", true, TRANSPORT_MODE_PLAIN_UDP, false},
        SHandshakeCase{"OpenedPlainUdpPeerFeaturesFirst", true, TRANSPORT_MODE_PLAIN_UDP, true},
        SHandshakeCase{"OpenedTcpEngineFeaturesFirst", true, TRANSPORT_MODE_TCP, false},
        SHandshakeCase{"OpenedTcpPeerFeaturesFirst", true, TRANSPORT_MODE_TCP, true},
        SHandshakeCase{"AcceptedPlainUdpEngineFeaturesFirst", false, TRANSPORT_MODE_PLAIN_UDP, false},
        SHandshakeCase{"AcceptedPlainUdpPeerFeaturesFirst", false, TRANSPORT_MODE_PLAIN_UDP, true},
        SHandshakeCase{"AcceptedTcpEngineFeaturesFirst", false, TRANSPORT_MODE_TCP, false},
        SHandshakeCase{"AcceptedTcpPeerFeaturesFirst", false, TRANSPORT_MODE_TCP, true}),
    CaseName);

// After the handshake the peer sends a "Binary Packet" whose attached packet has a wrong version
// byte, then a "Test Message": the engine refuses the packet with the parse result of the bytes that
// came and answers the test message, so the conversation goes on.
class BinaryPacketMessageTest : public HandshakePeerTest
{
};

TEST_P(BinaryPacketMessageTest, ACorruptPacketIsRefusedAndThePoolKeepsItsPackets)
{
    const SHandshakeCase& Case = GetParam();
    const bool bTcp = Case.m_iTransportMode == TRANSPORT_MODE_TCP;
    // "TVX", type 2, version 0xFF, then 15 bytes of a header that is never read.
    const std::string sCorrupt = "5456580"
                                 "2FF" +
                                 std::string(30, '1');
    std::string sScript = PeerScript(Case);
    sScript += "send-data " + sCorrupt + " " +
               MaintenanceXml("Binary Packet",
                              "<tvx:DataSize>" + std::to_string(sCorrupt.size() / 2) + "</tvx:DataSize>") +
               "\nsend " + MaintenanceXml("Test Message") +
               "\nawait MaintenanceMessage Type=\"Test Message Received\"\n";
    std::unique_ptr<CScriptedPeerRun> Peer = ConnectPeer(bTcp, sScript);
    ASSERT_TRUE(Peer);
    CStickyPtr<CMessagingConnectionContext> Context = Conversation(*Peer);
    ASSERT_TRUE(Context) << Peer->Output();
    ASSERT_TRUE(AwaitReady(Context.Get(), *Peer)) << Peer->Output();
    ReleasePeer(Context.Get());
    EXPECT_TRUE(Peer->Finish()) << Peer->Output();
    const auto Refused = LoggedWith(*m_Logger, "Invalid binary packet in message");
    ASSERT_EQ(1u, Refused.size()) << Peer->Output();
    EXPECT_NE(std::string::npos, Refused[0].find("\"Error\" tvx:Value=\"3\"")) << Refused[0];
    EXPECT_NE(std::string::npos, Refused[0].find("\"Size\" tvx:Value=\"20\"")) << Refused[0];
    // Every packet of the pool is back once the engine lets go (TearDown counts them).
}

INSTANTIATE_TEST_SUITE_P(AcceptedConversations, BinaryPacketMessageTest, ::testing::ValuesIn(ACCEPTED_CASES),
                         CaseName);

// After the handshake the peer sends "Send Features" three more times: the ready messages went out
// once, with the handshake, and are not sent again.
class RepeatedFeaturesTest : public HandshakePeerTest
{
};

TEST_P(RepeatedFeaturesTest, TheReadyMessagesGoOutOnce)
{
    const SHandshakeCase& Case = GetParam();
    std::string sScript = PeerScript(Case);
    for (int i = 0; i < 3; ++i)
        sScript += PEER_FEATURES;
    sScript += "send " + MaintenanceXml("Test Message") +
               "\nawait MaintenanceMessage Type=\"Test Message Received\"\n";
    std::unique_ptr<CScriptedPeerRun> Peer =
        ConnectPeer(Case.m_iTransportMode == TRANSPORT_MODE_TCP, sScript);
    ASSERT_TRUE(Peer);
    CStickyPtr<CMessagingConnectionContext> Context = Conversation(*Peer);
    ASSERT_TRUE(Context) << Peer->Output();
    ASSERT_TRUE(AwaitReady(Context.Get(), *Peer)) << Peer->Output();
    ReleasePeer(Context.Get());
    EXPECT_TRUE(Peer->Finish()) << Peer->Output();
    EXPECT_EQ(1u, Logged("Sending ready messages")) << Peer->Output();
}

INSTANTIATE_TEST_SUITE_P(AcceptedConversations, RepeatedFeaturesTest, ::testing::ValuesIn(ACCEPTED_CASES),
                         CaseName);

// Download agents the test registers while the conversation runs; the manager's collection and the
// test share them (the collection may outlive the fixture's members at the manager's release).
struct SDownloadsState
{
    // One download agent on a conversation.
    class CAgent : public IFileDownloadAgent
    {
    public:
        bool HandleFileBlock(uint64_t, const uint8_t*, int32_t) override { return true; }
        void HandleSenderDone() override {}
        void SetFileSize(uint64_t) override {}
        bool IsFinished() override { return false; }
        CMessagingConnectionContext* GetConnectionContext() override { return m_pContext; }
        int32_t GetDeviceID() override { return 0; }
        uint64_t GetStartOffset() override { return 0; }
        CMessagingConnectionContext* m_pContext = nullptr;
    };

    void Add(uint32_t uiNumber, CMessagingConnectionContext* pContext)
    {
        CStickyPtr<CAgent> Agent(new AutoDeleteThreadObjectImpl<CAgent>());
        Agent->m_pContext = pContext;
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Agents[uiNumber] = Agent;
    }
    std::vector<uint32_t> Numbers()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        std::vector<uint32_t> Found;
        for (const auto& Entry : m_Agents)
            Found.push_back(Entry.first);
        return Found;
    }
    std::vector<std::string> Removed()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Removed;
    }

    std::mutex m_Mutex;
    std::map<uint32_t, CStickyPtr<CAgent>> m_Agents;
    std::vector<std::string> m_Removed;
};

class CSharedDownloads : public IDownloadAgentsCollection
{
public:
    explicit CSharedDownloads(std::shared_ptr<SDownloadsState> State)
        : m_State(std::move(State))
    {
    }
    void SetMaxPacketDataSize(int32_t) override {}
    void CloseTrafficPeriods() override {}
    void HandleConnectionTermination(CMessagingConnectionContext*) override {}
    IFileDownloadAgent* FindAgent(uint32_t uiNumber, CStickyPtr<IFileDownloadAgent>& Holder) override
    {
        std::lock_guard<std::mutex> Guard(m_State->m_Mutex);
        auto Found = m_State->m_Agents.find(uiNumber);
        if (Found == m_State->m_Agents.end())
            return nullptr;
        Holder = Found->second.Get();
        return Holder.Get();
    }
    void RemoveAgent(uint32_t uiNumber, int32_t iResult) override
    {
        std::lock_guard<std::mutex> Guard(m_State->m_Mutex);
        m_State->m_Agents.erase(uiNumber);
        m_State->m_Removed.push_back(std::to_string(uiNumber) + "/" + std::to_string(iResult));
    }
    void ReleaseAllResources() override
    {
        std::lock_guard<std::mutex> Guard(m_State->m_Mutex);
        m_State->m_Agents.clear();
    }
    bool StartDownload(const SFileDownloadRequest&) override { return false; }

private:
    std::shared_ptr<SDownloadsState> m_State;
};

class CDownloadsFactory : public test::CFakeRecordersFactory
{
public:
    IDownloadAgentsCollection* CreateDownloadAgentsCollection(CMessagingProtocolManagement*) override
    {
        return new CSharedDownloads(m_State);
    }
    std::shared_ptr<SDownloadsState> m_State = std::make_shared<SDownloadsState>();
};

// After the handshake the peer reports that it cannot serve three files: one this conversation's
// download asked for, one of a download on another conversation and one nobody asked for. Only the
// first download ends, with the error result 3.
class FileRequestErrorTest : public HandshakePeerTest
{
protected:
    void SetUp() override
    {
        m_pFactory = &m_Factory;
        HandshakePeerTest::SetUp();
    }
    CDownloadsFactory m_Factory;
};

TEST_P(FileRequestErrorTest, EndsOnlyThisConversationsDownload)
{
    const auto Error = [](int iToken)
    {
        return "send " +
               MaintenanceXml("File Request Error",
                              "<tvx:Directory>Downloads</tvx:Directory>"
                              "<tvx:FileName>clip.mp4</tvx:FileName><tvx:ReceiveToken>" +
                                  std::to_string(iToken) + "</tvx:ReceiveToken>") +
               "\n";
    };
    const std::string sScript = PeerScript(GetParam()) + Error(22) + Error(23) + Error(21) + "send " +
                                MaintenanceXml("Test Message") +
                                "\nawait MaintenanceMessage Type=\"Test Message Received\"\n";
    std::unique_ptr<CScriptedPeerRun> Peer =
        ConnectPeer(GetParam().m_iTransportMode == TRANSPORT_MODE_TCP, sScript);
    ASSERT_TRUE(Peer);
    CStickyPtr<CMessagingConnectionContext> Context = Conversation(*Peer);
    ASSERT_TRUE(Context) << Peer->Output();
    ASSERT_TRUE(AwaitReady(Context.Get(), *Peer)) << Peer->Output();
    CStickyPtr<CMessagingConnectionContext> Other(
        new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    m_Factory.m_State->Add(21, Context.Get());
    m_Factory.m_State->Add(22, Other.Get());
    ReleasePeer(Context.Get());
    // The peer's last step waits for the answer to its test message, sent after the three errors.
    EXPECT_TRUE(Peer->Finish()) << Peer->Output();
    EXPECT_EQ(std::vector<std::string>{"21/3"}, m_Factory.m_State->Removed());
    EXPECT_EQ(std::vector<uint32_t>{22}, m_Factory.m_State->Numbers());
}

INSTANTIATE_TEST_SUITE_P(AcceptedConversations, FileRequestErrorTest, ::testing::ValuesIn(ACCEPTED_CASES),
                         CaseName);

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// One engine in the server role, one connecting to it in the given transport mode.
class TwoEnginesTest : public ::testing::TestWithParam<int>
{
protected:
    struct SEngine
    {
        CSocketTrafficListener m_Listener;
        CSingleAddressProvider m_Provider;
        CManagerHolder m_Manager;
    };
    void SetUp() override
    {
        for (SEngine* pEngine : {&m_Server, &m_Client})
        {
            pEngine->m_Provider.SetTrafficListener(&pEngine->m_Listener);
            pEngine->m_Manager = MakeTestManager(false);
            pEngine->m_Manager->SetPacketPoolSize(256);
            pEngine->m_Manager->Start();
            ASSERT_EQ(1, pEngine->m_Manager->StartPollingThreads(&pEngine->m_Listener, 1));
        }
    }
    void TearDown() override
    {
        if (m_Link)
            m_Link->Disconnect();
        m_Link = nullptr;
        for (SEngine* pEngine : {&m_Client, &m_Server})
        {
            pEngine->m_Manager->ReleaseAllResources();
            EXPECT_EQ(256, pEngine->m_Manager->GetFreeBinaryPackets());
            pEngine->m_Provider.SetTrafficListener(nullptr);
        }
    }

    // First made and last gone: the polling threads may log into it until TearDown joined them.
    CProcessLoggerScope m_ProcessLog{ellError};
    SEngine m_Server;
    SEngine m_Client;
    CStickyPtr<IDisconnectable> m_Link;
};

TEST_P(TwoEnginesTest, CompleteTheHandshakeTogether)
{
    int iUdpPort = 0;
    int iTcpPort = 0;
    ASSERT_TRUE(m_Server.m_Manager->StartServerRole(&m_Server.m_Provider, "127.0.0.1", &iUdpPort, &iTcpPort));
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"viewer";
    m_Link = CStickyPtr<IDisconnectable>(m_Client.m_Manager->StartConnectionToServer(
        &m_Client.m_Provider, "127.0.0.1", iTcpPort, iUdpPort, nullptr, false, GetParam(), &Identification));
    ASSERT_TRUE(m_Link);
    CStickyPtr<CMessagingConnectionContext> Client = ReadyConversation(*m_Client.m_Manager);
    CStickyPtr<CMessagingConnectionContext> Server = ReadyConversation(*m_Server.m_Manager);
    ASSERT_TRUE(Client);
    ASSERT_TRUE(Server);
    EXPECT_TRUE(Server->IsServerSide());
    EXPECT_FALSE(Client->IsServerSide());
    EXPECT_EQ(GetParam() == 0, Client->HasPacketStream());
    EXPECT_EQ(GetParam() == 0, Server->HasPacketStream());
    // The datagram intake takes a conversation's lock once: handling a packet-stream packet does not
    // take it again (the relock's chain of frames would go on right below the lock with it).
    for (const auto& Message : m_ProcessLog->Messages())
    {
        const size_t uLock = Message.m_sText.find("ME::Lock");
        const size_t uNext = uLock == std::string::npos ? uLock : Message.m_sText.find('\n', uLock);
        EXPECT_TRUE(uNext == std::string::npos || Message.m_sText.compare(uNext + 1, 8, "MCC::HCP") != 0)
            << Message.m_sText;
    }
}

std::string TransportModeName(const ::testing::TestParamInfo<int>& Info)
{
    static const char* const aszNames[] = {"PacketStream", "Tcp", "PlainUdp"};
    return aszNames[Info.param];
}

INSTANTIATE_TEST_SUITE_P(TransportModes, TwoEnginesTest, ::testing::Values(0, 1, 2), TransportModeName);

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Keeps the download addresses the manager tells its handlers.
class CDownloadInfoNotices : public CMonitorBehaviorBase
{
public:
    void HandleDownloadInfo(int32_t iDeviceID, const std::wstring& wsAddress) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Lines.push_back(std::to_string(iDeviceID) + " " + WideToUtf8(wsAddress));
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Lines;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

// The device's steps: it identifies itself, and it says where its images are.
std::string DeviceConfig(int iDevice)
{
    return "send '<tvx:CaptureDeviceConfig tvx:DeviceID=\"" + std::to_string(iDevice) + "\"/>'\n";
}

std::string ImageAddress(int iDevice, const std::string& sAddress)
{
    return "send " +
           MaintenanceXml("Device Image Address", "<tvx:DeviceID>" + std::to_string(iDevice) +
                                                      "</tvx:DeviceID><tvx:Address>" + sAddress +
                                                      "</tvx:Address>") +
           "\n";
}

// A device on an accepted TCP conversation says where its images are: a path becomes a URL on the
// conversation's host and the server port, an absolute address stays as it is, and an address for
// a device that is not on this conversation changes nothing.
class DeviceImageAddressTest : public HandshakePeerTest
{
};

TEST_P(DeviceImageAddressTest, ReachesTheHandlersFromTheDevicesOwnConversation)
{
    CStickyPtr<CDownloadInfoNotices> Notices(new AutoDeleteThreadObjectImpl<CDownloadInfoNotices>());
    m_Manager->AddMonitorHandler(Notices.Get());
    m_Manager->GetAccessRights()->SetAcceptUnlistedDevices(true);
    const std::string sScript = PeerScript(GetParam()) + DeviceConfig(5) + ImageAddress(6, "/other.jpg") +
                                ImageAddress(5, "/snap.jpg") +
                                ImageAddress(5, "http://camera.test/image.jpg") +
                                "await MaintenanceMessage Type=\"Test Message\"\n";
    std::unique_ptr<CScriptedPeerRun> Peer = ConnectPeer(true, sScript);
    ASSERT_TRUE(Peer);
    CStickyPtr<CMessagingConnectionContext> Context = Conversation(*Peer);
    ASSERT_TRUE(Context) << Peer->Output();
    ASSERT_TRUE(AwaitReady(Context.Get(), *Peer)) << Peer->Output();
    ReleasePeer(Context.Get());
    // The device's messages came in order on one conversation: the last one closes them.
    EXPECT_TRUE(
        EventuallyWhile([&] { return Notices->Lines().size() >= 2; }, [&] { return Peer->Running(); }));
    EXPECT_EQ(
        (std::vector<std::string>{"5 http://127.0.0.1:12654/snap.jpg", "5 http://camera.test/image.jpg"}),
        Notices->Lines());
    CStickyPtr<CCaptureDeviceChannel> Device;
    ASSERT_NE(nullptr, m_Manager->GetCaptureDeviceChannels()->FindDevice(5, Device));
    EXPECT_EQ(L"http://camera.test/image.jpg", Device->GetDownloadInformation());
    // The device stays until the test has looked.
    ReleasePeer(Context.Get());
    EXPECT_TRUE(Peer->Finish()) << Peer->Output();
}

INSTANTIATE_TEST_SUITE_P(AcceptedConversation, DeviceImageAddressTest, ::testing::Values(ACCEPTED_CASES[0]),
                         CaseName);

// A device that listens for the engine, which opens a TCP conversation to it as to a server and
// passes the handshake. A path the device names becomes a URL on the host and the port the engine
// connected to, an absolute address stays, and an address for a device that another of the
// engine's conversations carries changes nothing. The device listens on 8080 inside a network
// namespace of the test's own, or on a port of the system's choosing on loopback; the other device
// always on one of the system's choosing.
struct SOpenedDeviceCase
{
    const char* m_szName;
    // 0: a port of the system's choosing, on the machine's loopback.
    int m_iPort;
};

const SOpenedDeviceCase OPENED_DEVICE_CASES[] = {{"Port8080InANamespace", 8080}, {"ChosenPort", 0}};

// The port of the case the steps run (set before the fork).
int g_iDevicePort = 0;

// Opens the engine's conversation to the listening device (port gets its port) and lets the
// device's script go on past the handshake; null when a step failed.
CMessagingConnectionContext* OpenToDevice(SEngine& Engine, CScriptedPeerRun& Device,
                                          CStickyPtr<IDisconnectable>& Link, int& iPort, SSteps& Out)
{
    iPort = Device.WaitForPort();
    if (!Out.Check(iPort > 0, "the device listens: " + Device.Output()))
        return nullptr;
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"viewer";
    Link = CStickyPtr<IDisconnectable>(Engine.m_Manager->StartConnectionToServer(
        &Engine.m_Provider, "127.0.0.1", iPort, iPort, nullptr, false, TRANSPORT_MODE_TCP, &Identification));
    auto* pContext = dynamic_cast<CMessagingConnectionContext*>(Link.Get());
    if (!Out.Check(pContext != nullptr && AwaitReady(pContext, Device),
                   "the handshake with the device on port " + std::to_string(iPort) + ": " + Device.Output()))
        return nullptr;
    ReleasePeer(pContext);
    return pContext;
}

std::string OpenedDeviceSteps()
{
    SSteps Out;
    if (g_iDevicePort != 0 && std::system("ip link set lo up") != 0)
        return "FAIL loopback";
    SEngine Engine;
    StartEngine(Engine, 256, Out);
    Engine.m_Manager->SetApplicationIdentity(14, L"TVX ActiveX Control", L"TVX", 5, 0x07010000);
    CStickyPtr<CDownloadInfoNotices> Notices(new AutoDeleteThreadObjectImpl<CDownloadInfoNotices>());
    Engine.m_Manager->AddMonitorHandler(Notices.Get());
    const std::string sHandshake = PeerScript(SHandshakeCase{"", true, TRANSPORT_MODE_TCP, false});

    // Device 6 on a conversation of its own, known before device 5 names it.
    CScriptedPeerRun Other("--tcp-listen 127.0.0.1:0",
                           sHandshake + DeviceConfig(6) + ImageAddress(6, "/snap.jpg"),
                           SScriptedPeerOptions().Held());
    CStickyPtr<IDisconnectable> OtherLink;
    int iOtherPort = 0;
    if (OpenToDevice(Engine, Other, OtherLink, iOtherPort, Out) != nullptr)
        Out.Check(EventuallyWhile([&] { return !Notices->Lines().empty(); }, [&] { return Other.Running(); }),
                  "device 6 named its address");
    CScriptedPeerRun Device("--tcp-listen 127.0.0.1:" + std::to_string(g_iDevicePort),
                            sHandshake + DeviceConfig(5) + ImageAddress(6, "/other.jpg") +
                                ImageAddress(5, "/snap.jpg") +
                                ImageAddress(5, "http://camera.test/image.jpg"),
                            SScriptedPeerOptions().Held());
    CStickyPtr<IDisconnectable> Link;
    int iPort = 0;
    // The device's messages come in order on one conversation: the last one closes them.
    if (OpenToDevice(Engine, Device, Link, iPort, Out) != nullptr)
        Out.Check(
            EventuallyWhile([&] { return Notices->Lines().size() >= 3; }, [&] { return Device.Running(); }),
            "device 5 named its addresses");
    Out.Check(g_iDevicePort == 0 || iPort == g_iDevicePort, "device 5 on port " + std::to_string(iPort));

    const std::string sOther = "http://127.0.0.1:" + std::to_string(iOtherPort) + "/snap.jpg";
    const std::vector<std::string> Lines = Notices->Lines();
    std::string sLines;
    for (const std::string& sLine : Lines)
        sLines += " [" + sLine + "]";
    Out.Check(Lines == std::vector<std::string>{"6 " + sOther,
                                                "5 http://127.0.0.1:" + std::to_string(iPort) + "/snap.jpg",
                                                "5 http://camera.test/image.jpg"},
              "the handlers were told:" + sLines);
    // Each channel keeps what its own device named last.
    for (const auto& [iDevice, sKept] :
         {std::pair<int, std::string>{6, sOther}, {5, "http://camera.test/image.jpg"}})
    {
        CStickyPtr<CCaptureDeviceChannel> Channel;
        Out.Check(Engine.m_Manager->GetCaptureDeviceChannels()->FindDevice(iDevice, Channel) != nullptr &&
                      Channel->GetDownloadInformation() == Utf8ToWide(sKept),
                  "device " + std::to_string(iDevice) + " keeps " + sKept);
    }
    Out.Check(Device.Finish(), "device 5's script passed: " + Device.Output());
    Out.Check(Other.Finish(), "device 6's script passed: " + Other.Output());
    for (CStickyPtr<IDisconnectable>* pLink : {&Link, &OtherLink})
    {
        if (*pLink)
            (*pLink)->Disconnect();
        *pLink = nullptr;
    }
    StopEngine(Engine, 256, Out);
    return Out.m_Text;
}

class DeviceImageAddressOpenedTest : public ::testing::TestWithParam<SOpenedDeviceCase>
{
};

TEST_P(DeviceImageAddressOpenedTest, APathBecomesAUrlOnThePortTheEngineConnectedTo)
{
    if (!CanRunScriptedPeer())
        GTEST_SKIP() << "python3 is not installed";
    g_iDevicePort = GetParam().m_iPort;
    std::string Output;
    if (g_iDevicePort == 0)
        Output = OpenedDeviceSteps();
    else if (CanMakeNetworkNamespace())
        Output = RunInNetworkNamespace(OpenedDeviceSteps);
    else
        GTEST_SKIP() << "network namespaces need root and a kernel that allows them (the case on a port of "
                        "the system's choosing runs without)";
    EXPECT_EQ(Output.find("FAIL"), std::string::npos) << Output;
    EXPECT_EQ(Output.rfind("failed", 0), std::string::npos) << Output;
    EXPECT_NE(Output.find("ok the handlers were told"), std::string::npos) << Output;
}

INSTANTIATE_TEST_SUITE_P(OpenedConversation, DeviceImageAddressOpenedTest,
                         ::testing::ValuesIn(OPENED_DEVICE_CASES),
                         [](const ::testing::TestParamInfo<SOpenedDeviceCase>& Info)
                         { return std::string(Info.param.m_szName); });

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// The engine opens a TCP conversation whose connect completes only after the call that started it
// (here: its polling thread starts later, as a loaded machine delays it). The opening of the
// connection starts the conversation; the upkeep pass after it leaves that handshake alone instead
// of starting it over, which would leave a peer that already answered waiting for good.
class LateOpenedTcpConversationTest : public CLoopbackEngineTest
{
protected:
    // On the test's clock the upkeep runs only when the test runs it.
    LateOpenedTcpConversationTest()
        : CLoopbackEngineTest(256, true)
    {
    }
};

TEST_F(LateOpenedTcpConversationTest, StartsOnceAndTheUpkeepLeavesTheHandshakeAlone)
{
    // The kernel completes the connect to a listening socket; nobody needs to accept it.
    int iPort = 0;
    const int iServer = OpenLoopbackSocket(SOCK_STREAM, iPort);
    ASSERT_GE(iServer, 0);
    ASSERT_NO_FATAL_FAILURE(StartEngine(nullptr, false));
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"viewer";
    m_Link = CStickyPtr<IDisconnectable>(m_Manager->StartConnectionToServer(
        &m_Provider, "127.0.0.1", iPort, iPort, nullptr, false, TRANSPORT_MODE_TCP, &Identification));
    ASSERT_TRUE(m_Link);
    ASSERT_NO_FATAL_FAILURE(StartPolling());
    EXPECT_TRUE(
        Eventually([&] { return !LoggedWith(*m_Logger, "Sending start connection message").empty(); }));
    CStickyPtr<CMessagingConnectionContext> Context;
    ASSERT_NE(nullptr, m_Manager->GetConnectionsSet()->FindContextById(
                           m_Manager->GetConnectionsSet()->GetLastNumber(), Context));
    EXPECT_EQ(0, Context->ProcessConnection());
    {
        CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
        EXPECT_TRUE(Context->WasStartConnectionSent());
    }
    EXPECT_EQ(1u, LoggedWith(*m_Logger, "Reliable Connection Beginning").size());
    close(iServer);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// A device publishes files on its own accepted conversation: each is answered with "File Published"
// (the request's token, the URL on the host it named, the result), a name that is no plain file
// name answers 4, and a file for a device that is not on this conversation is refused, logged and
// not answered.
class PublishFilePeerTest : public HandshakePeerTest
{
};

TEST_P(PublishFilePeerTest, TheDevicesOwnConversationPublishesAndIsAnswered)
{
    CTemporaryDirectory Root;
    CMediaRecorderConfiguration* pSettings = m_Manager->GetRecordersStorageSettings();
    ASSERT_NE(nullptr, pSettings);
    pSettings->m_wsRootDirectory = Root.Wide();
    m_Manager->SetLocalTime(SDateTime{2026, 12, 14, 9, 5, 7});
    m_Manager->GetAccessRights()->SetAcceptUnlistedDevices(true);
    const auto Publish =
        [](int iToken, int iDevice, const std::string& sName, const std::string& sHex, int iSize)
    {
        return "send-data " + sHex + " " +
               MaintenanceXml("Publish File", "<tvx:ReceiveToken>" + std::to_string(iToken) +
                                                  "</tvx:ReceiveToken><tvx:Address>127.0.0.1</tvx:Address>"
                                                  "<tvx:FileName>" +
                                                  sName + "</tvx:FileName><tvx:DataSize>" +
                                                  std::to_string(iSize) + "</tvx:DataSize><tvx:DeviceID>" +
                                                  std::to_string(iDevice) + "</tvx:DeviceID>") +
               "\n";
    };
    const std::string sUrl = "http://127.0.0.1:12654/Downloads/2026/12+December/14/09_05_07_";
    const std::string sScript =
        PeerScript(GetParam()) + "send '<tvx:CaptureDeviceConfig tvx:DeviceID=\"5\"/>'\n" +
        Publish(71, 6, "other.txt", "6f74686572", 5) + Publish(72, 5, "report.pdf", "25504446", 4) +
        "await MaintenanceMessage Type=\"File Published\" ReceiveToken=72 Result=0 Address=" + sUrl +
        "report.pdf\n" + Publish(74, 5, "..", "00", 1) +
        "await MaintenanceMessage Type=\"File Published\" ReceiveToken=74 Result=4\n" +
        // Its file tells the test that the peer has seen every answer and waits for the release.
        "send " +
        MaintenanceXml("Publish File",
                       "<tvx:ReceiveToken>75</tvx:ReceiveToken><tvx:Address>127.0.0.1</tvx:Address>"
                       "<tvx:FileName>done.txt</tvx:FileName><tvx:DeviceID>5</tvx:DeviceID>") +
        "\nawait MaintenanceMessage Type=\"Test Message\"\n";
    std::unique_ptr<CScriptedPeerRun> Peer = ConnectPeer(true, sScript);
    ASSERT_TRUE(Peer);
    CStickyPtr<CMessagingConnectionContext> Context = Conversation(*Peer);
    ASSERT_TRUE(Context) << Peer->Output();
    ASSERT_TRUE(AwaitReady(Context.Get(), *Peer)) << Peer->Output();
    ReleasePeer(Context.Get());
    EXPECT_TRUE(EventuallyWhile([&] { return Logged("Publish File Rejection (permissions)") == 1; },
                                [&] { return Peer->Running(); }));
    const std::filesystem::path Day = Root.Path() / "2026/12 December/14";
    EXPECT_TRUE(EventuallyWhile([&] { return std::filesystem::exists(Day / "09_05_07_done.txt"); },
                                [&] { return Peer->Running(); }));
    ReleasePeer(Context.Get());
    EXPECT_TRUE(Peer->Finish()) << Peer->Output();
    EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator(Day), {}));
    std::ifstream In(Day / "09_05_07_report.pdf", std::ios::binary);
    EXPECT_EQ("%PDF", std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()));
}

INSTANTIATE_TEST_SUITE_P(AcceptedConversation, PublishFilePeerTest, ::testing::Values(ACCEPTED_CASES[0]),
                         CaseName);

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
