// Datagram intake and TCP connection events against the scripted peer (tests/peers/scripted_peer.py,
// written from the byte layouts) over loopback: what the engine answers and logs for each kind of
// datagram a stranger or a peer sends, and what happens to conversations when TCP connections end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/MutualExclusionLock.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/RecordingBehavior.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// A probe (type 16) and its answer (17): every datagram sent before it has been handled.
const std::string SETTLE = "packet 16\nexpect-packet 17\n";
const std::string PEER_ATTRIBUTES =
    "send <tvx:MaintenanceMessage tvx:Type=\"Node Attributes\"><tvx:ApplicationName>Scripted Peer"
    "</tvx:ApplicationName><tvx:TransportProtocol>UDP</tvx:TransportProtocol></tvx:MaintenanceMessage>\n";

class IntakePeerTest : public CLoopbackEngineTest
{
protected:
    IntakePeerTest()
        : CLoopbackEngineTest(64)
    {
    }
    void SetUp() override
    {
        if (!HasProgram("python3"))
            GTEST_SKIP() << "python3 is not installed";
        ASSERT_NO_FATAL_FAILURE(StartEngine());
        ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", &m_iUdpPort, &m_iTcpPort));
    }
    // Runs the script as a UDP client of the engine's listener; true when it passed.
    bool RunDatagramScript(const std::string& sScript)
    {
        CScriptedPeerRun Peer("--udp-connect 127.0.0.1:" + std::to_string(m_iUdpPort), sScript);
        const bool bPassed = Peer.Finish();
        m_sPeerOutput = Peer.Output();
        return bPassed;
    }
    std::vector<std::string> Logged(const char* szText) { return LoggedWith(*m_Logger, szText); }

    int m_iUdpPort = 0;
    int m_iTcpPort = 0;
    std::string m_sPeerOutput;
};

TEST_F(IntakePeerTest, GarbageIsLoggedWithItsBytesUpTo40)
{
    const std::string Forty(80, 'a');
    ASSERT_TRUE(RunDatagramScript("raw " + Forty + "\nraw " + Forty + "ab\n" + SETTLE)) << m_sPeerOutput;
    const std::vector<std::string> Invalid = Logged("Invalid packet received");
    ASSERT_EQ(2u, Invalid.size());
    std::string Hex;
    for (int i = 0; i < 40; ++i)
        Hex += "AA";
    EXPECT_NE(std::string::npos, Invalid[0].find(Hex)) << Invalid[0];
    EXPECT_EQ(std::string::npos, Invalid[1].find("Buffer")) << Invalid[1];
    EXPECT_EQ(0u, m_Manager->GetConnectionsSet()->GetCount());
}

TEST_F(IntakePeerTest, StreamDataFromAStrangerIsAnsweredWithResetAndAResetIsIgnored)
{
    ASSERT_TRUE(RunDatagramScript("packet 44\nexpect-packet 46\npacket 46\n" + SETTLE)) << m_sPeerOutput;
    EXPECT_EQ(1u, Logged("Sending packet stream reset due to missing context").size());
    // One reset only: the peer's reset got none.
    size_t iResets = 0;
    for (size_t i = m_sPeerOutput.find("got packet type=46"); i != std::string::npos;
         i = m_sPeerOutput.find("got packet type=46", i + 1))
        ++iResets;
    EXPECT_EQ(1u, iResets) << m_sPeerOutput;
    EXPECT_EQ(0u, m_Manager->GetConnectionsSet()->GetCount());
}

TEST_F(IntakePeerTest, AClientStartMakesAPacketStreamSession)
{
    ASSERT_TRUE(RunDatagramScript("packet 47 session=5\nexpect-packet 48 session=5\n")) << m_sPeerOutput;
    EXPECT_EQ(1u, Logged("Binary Packet Stream Session Beginning").size());
    EXPECT_EQ(1u, m_Manager->GetConnectionsSet()->GetCount());
}

TEST_F(IntakePeerTest, AMessageSessionStartMakesATraditionalPacketSession)
{
    ASSERT_TRUE(RunDatagramScript(PEER_ATTRIBUTES + "await MaintenanceMessage Type=\"Node Attributes\"\n"))
        << m_sPeerOutput;
    EXPECT_EQ(1u, Logged("Traditional Packet Session Beginning").size());
    EXPECT_EQ(1u, m_Manager->GetConnectionsSet()->GetCount());
}

TEST_F(IntakePeerTest, ATokenOfATcpConversationIsAcceptedOverUdpAndAStrangeOneRejected)
{
    const std::string Udp = "127.0.0.1:" + std::to_string(m_iUdpPort);
    CScriptedPeerRun Peer("--tcp-connect 127.0.0.1:" + std::to_string(m_iTcpPort),
                          PEER_ATTRIBUTES + "await MaintenanceMessage Type=\"Set Connection Token\"\n" +
                              "datagram " + Udp + " 10 token=${ConnectionToken}\ndatagram " + Udp +
                              " 10 token=0\nawait MaintenanceMessage Type=\"Test Message\"\n");
    const auto PeerRuns = [&] { return Peer.Running(); };
    EXPECT_TRUE(EventuallyWhile([&] { return m_Manager->GetConnectionsSet()->GetCount() == 1; }, PeerRuns));
    CStickyPtr<CMessagingConnectionContext> Context;
    m_Manager->GetConnectionsSet()->FindContextById(m_Manager->GetConnectionsSet()->GetLastNumber(), Context);
    ASSERT_TRUE(Context);
    // Read under the lock the polling thread writes it under.
    EXPECT_TRUE(EventuallyWhile(
        [&]
        {
            CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
            return Context->IsTokenAccepted();
        },
        PeerRuns));
    EXPECT_TRUE(EventuallyWhile([&] { return Logged("Connection token rejected").size() == 1; }, PeerRuns));
    EXPECT_EQ(1u, Logged("Connection token test packet received").size());
    {
        // Lets the peer go.
        CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
        SMaintenanceMessage Release;
        Release.m_emntType = emntTestMessage;
        Context->SendXmlMessage(Release, 0);
    }
    EXPECT_TRUE(Peer.Finish()) << Peer.Output();
}

TEST_F(IntakePeerTest, AnAcceptedTcpConversationGoesWhenThePeerCloses)
{
    CScriptedPeerRun Peer("--tcp-connect 127.0.0.1:" + std::to_string(m_iTcpPort),
                          PEER_ATTRIBUTES + "await MaintenanceMessage Type=\"Node Attributes\"\nclose\n");
    EXPECT_TRUE(Peer.Finish()) << Peer.Output();
    EXPECT_TRUE(Eventually([&] { return m_Manager->GetConnectionsSet()->GetCount() == 0; }));
}

TEST_F(IntakePeerTest, ATcpConversationThisEngineOpenedReconnects)
{
    // The peer closes the first connection; the engine connects again and says who it is again.
    CScriptedPeerRun Peer("--tcp-listen 127.0.0.1:0",
                          "await MaintenanceMessage Type=\"Node Attributes\"\nclose\n", 2);
    const int iPort = Peer.WaitForPort();
    ASSERT_GT(iPort, 0) << Peer.Output();
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"viewer";
    m_Link = CStickyPtr<IDisconnectable>(m_Manager->StartConnectionToServer(
        &m_Provider, "127.0.0.1", iPort, iPort, nullptr, false, 1, &Identification));
    ASSERT_TRUE(m_Link);
    EXPECT_TRUE(Peer.Finish()) << Peer.Output();
    EXPECT_NE(std::string::npos, Peer.Output().find("passed 2 of 2")) << Peer.Output();
}

// Our server's "Disconnect" ends the conversation this engine opened for good, over TCP and over
// plain UDP: the peer sees it closed, the handlers hear of the node's end once, and the conversation
// leaves the set.
TEST_F(IntakePeerTest, OurServersDisconnectEndsTheConversationOnce)
{
    CStickyPtr<CRecordingBehavior> Handler(new AutoDeleteThreadObjectImpl<CRecordingBehavior>());
    m_Manager->AddMonitorHandler(Handler.Get());
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"viewer";
    for (const bool bTcp : {true, false})
    {
        SCOPED_TRACE(bTcp ? "TCP" : "plain UDP");
        Handler->ClearLines();
        CScriptedPeerRun Server(bTcp ? "--tcp-listen 127.0.0.1:0" : "--udp 127.0.0.1:0",
                                "await MaintenanceMessage Type=\"Node Attributes\"\nsend " +
                                    MaintenanceXml("Disconnect") + "\nexpect-close\n");
        const int iPort = Server.WaitForPort();
        ASSERT_GT(iPort, 0) << Server.Output();
        m_Link = CStickyPtr<IDisconnectable>(m_Manager->StartConnectionToServer(
            &m_Provider, "127.0.0.1", iPort, iPort, nullptr, false, bTcp ? 1 : 2, &Identification));
        ASSERT_TRUE(m_Link);
        EXPECT_TRUE(Server.Finish()) << Server.Output();
        EXPECT_TRUE(Eventually([&] { return m_Manager->GetConnectionsSet()->GetCount() == 0; }));
        const std::vector<std::string> Lines = Handler->Lines();
        EXPECT_EQ(1, std::count_if(Lines.begin(), Lines.end(),
                                   [](const std::string& Line)
                                   { return Line.rfind("HandleNodeDisconnection", 0) == 0; }));
        m_Link->Disconnect();
        m_Link = nullptr;
    }
}

// A flood of datagrams against a 64-packet pool that holders outside the intake have emptied: the
// first datagram that finds it empty logs the failure with the pool's dump (once), every datagram
// disconnects the accepted conversations (here one message session) and reports the recovery;
// nothing crashes, and once the holders give their packets back every packet is in the pool.
TEST_F(IntakePeerTest, AFloodOnAnEmptiedPoolDisconnectsTheRemoteClientsAndRecovers)
{
    ASSERT_TRUE(RunDatagramScript(PEER_ATTRIBUTES + "await MaintenanceMessage Type=\"Node Attributes\"\n"))
        << m_sPeerOutput;
    ASSERT_EQ(1u, m_Manager->GetConnectionsSet()->GetCount());
    std::vector<SBinaryPacketFields*> Held;
    while (SBinaryPacketFields* pPacket = m_Manager->GetPacketsPool()->GetPacket())
    {
        pPacket->m_ppsPoolStatus = eppsLocked;
        Held.push_back(pPacket);
    }
    std::string Flood;
    for (int i = 0; i < 20; ++i)
        Flood += "packet 16\n";
    ASSERT_TRUE(RunDatagramScript(Flood)) << m_sPeerOutput;
    EXPECT_TRUE(Eventually([&] { return Logged("Packet allocation error recovery report").size() == 20; }));
    EXPECT_EQ(20u, Logged("Process Packet: binary pool allocation failure").size());
    EXPECT_EQ(64u, Logged("Pool Packet").size());
    const std::vector<std::string> Reports = Logged("Packet allocation error recovery report");
    EXPECT_NE(std::string::npos, Reports[0].find("\"Disconnected\" tvx:Value=\"1\"")) << Reports[0];
    EXPECT_EQ(0u, m_Manager->GetConnectionsSet()->GetCount());
    for (SBinaryPacketFields* pPacket : Held)
        pPacket->ReturnToPool();
    EXPECT_TRUE(Eventually([&] { return m_Manager->GetFreeBinaryPackets() == 64; }));
    // The engine answers again.
    ASSERT_TRUE(RunDatagramScript(SETTLE)) << m_sPeerOutput;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
