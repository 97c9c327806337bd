// The opening handshake of a conversation (connection messages, "Send Features", the ready
// messages) against the scripted peer (tests/peers/scripted_peer.py, written from the byte layouts),
// over loopback: the engine opening the conversation and accepting it, on plain UDP messaging and on
// TCP, whichever side's "Send Features" comes first.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/MutualExclusionLock.h"
#include "manager/ConnectionsSet.h"
#include "protocol/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace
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

class HandshakePeerTest : public ::testing::TestWithParam<SHandshakeCase>
{
protected:
    void SetUp() override
    {
        if (!HasProgram("python3"))
            GTEST_SKIP() << "python3 is not installed";
        m_Provider.SetTrafficListener(&m_Listener);
        m_Manager = MakeTestManager(false);
        m_Manager->SetPacketPoolSize(256);
        m_Manager->Start();
        m_Manager->SetLogger(m_Logger.Get());
        m_Manager->SetApplicationIdentity(14, L"TVX ActiveX Control", L"TVX", 5, 0x07010000);
        ASSERT_EQ(1, m_Manager->StartPollingThreads(&m_Listener, 1));
    }
    void TearDown() override
    {
        if (!m_Manager)
            return;
        if (m_Link)
            m_Link->Disconnect();
        m_Link = nullptr;
        m_Manager->ReleaseAllResources();
        EXPECT_EQ(256, m_Manager->GetFreeBinaryPackets());
        m_Manager->SetLogger(nullptr);
        m_Provider.SetTrafficListener(nullptr);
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

    CSocketTrafficListener m_Listener;
    CSingleAddressProvider m_Provider;
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CManagerHolder m_Manager;
    CStickyPtr<IDisconnectable> m_Link;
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
    [](const ::testing::TestParamInfo<SHandshakeCase>& Info) { return std::string(Info.param.m_szName); });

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
    int iUdpPort = 0;
    int iTcpPort = 0;
    ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", &iUdpPort, &iTcpPort));
    CScriptedPeerRun Peer(std::string(bTcp ? "--tcp-connect" : "--udp-connect") +
                              " 127.0.0.1:" + std::to_string(bTcp ? iTcpPort : iUdpPort),
                          sScript);
    CStickyPtr<CMessagingConnectionContext> Context = Conversation(Peer);
    ASSERT_TRUE(Context) << Peer.Output();
    ASSERT_TRUE(EventuallyWhile(
        [&]
        {
            CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
            return Context->IsReadyReceived();
        },
        [&] { return Peer.Running(); }))
        << Peer.Output();
    {
        CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
        SMaintenanceMessage Release;
        Release.m_emntType = emntTestMessage;
        Context->SendXmlMessage(Release, 0);
    }
    EXPECT_TRUE(Peer.Finish()) << Peer.Output();
    const auto Refused = LoggedWith(*m_Logger, "Invalid binary packet in message");
    ASSERT_EQ(1u, Refused.size()) << Peer.Output();
    EXPECT_NE(std::string::npos, Refused[0].find("\"Error\" tvx:Value=\"3\"")) << Refused[0];
    EXPECT_NE(std::string::npos, Refused[0].find("\"Size\" tvx:Value=\"20\"")) << Refused[0];
    // Every packet of the pool is back once the engine lets go (TearDown counts them).
}

INSTANTIATE_TEST_SUITE_P(AcceptedConversations, BinaryPacketMessageTest,
                         ::testing::Values(SHandshakeCase{"Tcp", false, TRANSPORT_MODE_TCP, false},
                                           SHandshakeCase{"PlainUdp", false, TRANSPORT_MODE_PLAIN_UDP,
                                                          false}),
                         [](const ::testing::TestParamInfo<SHandshakeCase>& Info)
                         { return std::string(Info.param.m_szName); });

} // namespace
} // namespace tvx::test

namespace tvx::test
{
namespace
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
    // The engine's only conversation once it is ready (bounded); null otherwise.
    static CStickyPtr<CMessagingConnectionContext> ReadyConversation(SEngine& Engine)
    {
        CStickyPtr<CMessagingConnectionContext> Context;
        Eventually(
            [&]
            {
                CConnectionsSet* pSet = Engine.m_Manager->GetConnectionsSet();
                if (pSet->GetCount() != 1 || !pSet->FindContextById(pSet->GetLastNumber(), Context))
                    return false;
                CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
                return Context->IsReadyReceived();
            });
        return Context;
    }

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
    CStickyPtr<CMessagingConnectionContext> Client = ReadyConversation(m_Client);
    CStickyPtr<CMessagingConnectionContext> Server = ReadyConversation(m_Server);
    ASSERT_TRUE(Client);
    ASSERT_TRUE(Server);
    EXPECT_TRUE(Server->IsServerSide());
    EXPECT_FALSE(Client->IsServerSide());
    EXPECT_EQ(GetParam() == 0, Client->HasPacketStream());
    EXPECT_EQ(GetParam() == 0, Server->HasPacketStream());
}

std::string TransportModeName(const ::testing::TestParamInfo<int>& Info)
{
    static const char* const aszNames[] = {"PacketStream", "Tcp", "PlainUdp"};
    return aszNames[Info.param];
}

INSTANTIATE_TEST_SUITE_P(TransportModes, TwoEnginesTest, ::testing::Values(0, 1, 2), TransportModeName);

} // namespace
} // namespace tvx::test
