/*
 * Drives a manager in its server role from loopback sockets and checks the replies, the log and
 * the number of connections. The engine handles traffic on its own polling thread, so a test must
 * know when earlier input is done: mostly it awaits the answer to a probe sent last, otherwise it
 * waits, within a bound, for a count or a log text. The fixture gives each test a fresh manager
 * with 64 pool packets and requires all 64 to be free after the release, so a packet lost on the
 * way fails the test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "manager/network/ConnectionsSet.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/PeerTestSupport.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// A UDP socket on loopback that plays the peer of the engine's server role.
class CDatagramPeer : public CLoopbackDatagramSocket
{
public:
    using CLoopbackDatagramSocket::CLoopbackDatagramSocket;

    // A packet of the type without payload.
    void SendPacket(EBinaryPacketType Type, uint32_t uiFlags = 0)
    {
        // The packet comes from the peer's own pool, not the engine's, so sending still works
        // while a test holds the engine's packets. A failed ASSERT leaves this method alone; the
        // calling test goes on.
        SBinaryPacketFields* pPacket = m_Pool.GetPacket();
        ASSERT_NE(nullptr, pPacket);
        // The flags reach the wire for message fragments alone; with another type uiFlags has no
        // effect.
        if (Type == ebptMessageFragment)
        {
            ASSERT_TRUE(pPacket->CreateMessageFragmentPacket(nullptr, 0, uiFlags, 0, 0));
        }
        else
        {
            pPacket->m_bptPacketType = Type;
            ASSERT_TRUE(pPacket->CreatePacketFromInfo());
        }
        Send(pPacket->m_pPacketStart, static_cast<size_t>(pPacket->m_iPacketLength));
        pPacket->ReturnToPool();
    }
    // The type of the next datagram, or -1 when none comes within the bound.
    int ReceiveType()
    {
        uint8_t abyData[2048];
        const ssize_t iLength = Receive(abyData, sizeof(abyData));
        if (iLength < 0)
            return -1;
        SBinaryPacketFields* pPacket = m_Pool.GetPacket();
        const int iResult = pPacket->Parse(abyData, static_cast<int32_t>(iLength));
        // A datagram that does not parse gives -2, which keeps it apart from silence (-1) in a
        // failure's output.
        const int iType = iResult == eppValid ? static_cast<int>(pPacket->m_bptPacketType) : -2;
        m_uiLastFlags = pPacket->m_uiFlags;
        pPacket->ReturnToPool();
        return iType;
    }
    // Every datagram sent before this one has been handled once the probe's answer is back.
    void Settle() { SendPacket(ebptDatagramProbe); }

    uint32_t m_uiLastFlags = 0;

private:
    // Keep this above m_bAllocated: members are initialised in the order of declaration, and the
    // next initialiser calls Allocate on this pool. Four packets are ample, as each method returns
    // its packet before it ends.
    BinaryPacketsPool m_Pool{4};
    bool m_bAllocated = m_Pool.Allocate();
};

class PacketIntakeTest : public ::testing::Test
{
protected:
    // The pool size is set before Start. The server role writes the port it got to m_iUdpPort, and
    // the peer takes that port as its destination, so the peer is made last.
    void SetUp() override
    {
        m_Provider.SetTrafficListener(&m_Listener);
        m_Manager = MakeTestManager(false);
        m_Manager->SetPacketPoolSize(64);
        m_Manager->Start();
        m_Manager->SetLogger(m_Logger.Get());
        ASSERT_EQ(1, m_Manager->StartPollingThreads(&m_Listener, 1));
        ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", &m_iUdpPort, nullptr));
        ASSERT_GT(m_iUdpPort, 0);
        m_pPeer = std::make_unique<CDatagramPeer>(m_iUdpPort);
    }
    void TearDown() override
    {
        m_pPeer.reset();
        m_Manager->ReleaseAllResources();
        // The polling threads are joined and the listeners closed: every packet is back.
        EXPECT_EQ(64, m_Manager->GetFreeBinaryPackets());
        m_Manager->SetLogger(nullptr);
        m_Provider.SetTrafficListener(nullptr);
    }
    std::vector<std::string> Logged(const char* szText) { return LoggedWith(*m_Logger, szText); }

    // Members are destroyed from the bottom up: the manager goes before the logger, the provider
    // and the listener it was given to use.
    CSocketTrafficListener m_Listener;
    CSocketConnectionsProvider m_Provider;
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CManagerHolder m_Manager;
    int m_iUdpPort = 0;
    std::unique_ptr<CDatagramPeer> m_pPeer;
};

TEST_F(PacketIntakeTest, AProbeIsAnsweredAndGarbageIsLoggedWithItsBytesUpTo40)
{
    m_pPeer->Settle();
    EXPECT_EQ(ebptDatagramProbeAnswer, m_pPeer->ReceiveType());
    // One buffer serves both sides of the limit: its first 40 bytes are sent, then all 41.
    std::vector<uint8_t> Garbage(41, 0xAB);
    m_pPeer->Send(Garbage.data(), 40);
    m_pPeer->Send(Garbage.data(), 41);
    m_pPeer->Settle();
    EXPECT_EQ(ebptDatagramProbeAnswer, m_pPeer->ReceiveType());
    const std::vector<std::string> Invalid = Logged("Invalid packet received");
    ASSERT_EQ(2u, Invalid.size());
    // 40 bytes of 0xAB must show up as 80 hex digits in the first message.
    std::string Hex;
    for (int i = 0; i < 40; ++i)
        Hex += "AB";
    EXPECT_NE(std::string::npos, Invalid[0].find(Hex));
    // One byte over the limit the packet is still reported, but without the dump of its bytes.
    EXPECT_EQ(std::string::npos, Invalid[1].find("Buffer"));
}

TEST_F(PacketIntakeTest, StreamDataFromAnUnknownSenderIsAnsweredWithResetAndAResetIsIgnored)
{
    m_pPeer->SendPacket(ebptStreamData);
    EXPECT_EQ(ebptStreamReset, m_pPeer->ReceiveType());
    m_pPeer->SendPacket(ebptStreamReset);
    // Had the reset been answered, that answer would be queued ahead of the probe's and
    // ReceiveType would return it first.
    m_pPeer->Settle();
    // Nothing came before the probe's answer.
    EXPECT_EQ(ebptDatagramProbeAnswer, m_pPeer->ReceiveType());
    EXPECT_EQ(1u, Logged("Sending packet stream reset due to missing context").size());
    EXPECT_EQ(0u, m_Manager->GetConnectionsSet()->GetCount());
}

TEST_F(PacketIntakeTest, ASessionStartMakesATraditionalPacketSessionAndAnUnknownFragmentIsRejected)
{
    // A fragment of no session is answered with a reset fragment.
    m_pPeer->SendPacket(ebptMessageFragment, 0x04);
    EXPECT_EQ(ebptMessageFragment, m_pPeer->ReceiveType());
    // Masked, so that other flags set in the answer do not matter.
    EXPECT_EQ(0x10u, m_pPeer->m_uiLastFlags & 0x10u);
    // A reset fragment of no session is ignored.
    m_pPeer->SendPacket(ebptMessageFragment, 0x10);
    m_pPeer->SendPacket(ebptMessageFragment, 0x01);
    m_pPeer->Settle();
    // The loop also ends on a negative result, so silence (-1) or an unreadable datagram (-2)
    // fails the check below instead of looping on.
    int iType = m_pPeer->ReceiveType();
    // The new session may speak first; the probe's answer comes in any case.
    while (iType != ebptDatagramProbeAnswer && iType >= 0)
        iType = m_pPeer->ReceiveType();
    EXPECT_EQ(ebptDatagramProbeAnswer, iType);
    EXPECT_EQ(1u, m_Manager->GetConnectionsSet()->GetCount());
    EXPECT_EQ(1u, Logged("Traditional Packet Session Beginning").size());
}

TEST_F(PacketIntakeTest, ASessionStartIsIgnoredWhenInsecureConnectionsAreRefused)
{
    // Changed on the running manager before anything is sent, so the session start below already
    // meets the refusal.
    m_Manager->SetAcceptInsecureConnections(false);
    m_pPeer->SendPacket(ebptMessageFragment, 0x01);
    m_pPeer->Settle();
    EXPECT_EQ(ebptDatagramProbeAnswer, m_pPeer->ReceiveType());
    EXPECT_EQ(1u, Logged("Insecure packet connection ignored").size());
    EXPECT_EQ(0u, m_Manager->GetConnectionsSet()->GetCount());
}

TEST_F(PacketIntakeTest, APacketWithoutReceiverIsHandledWithoutSendingOrDereferencing)
{
    // A pool of the test's own builds the packets, which leaves the manager's count of 64 free
    // packets to show what ParsePacket itself took and gave back.
    BinaryPacketsPool Pool(2);
    ASSERT_TRUE(Pool.Allocate());
    for (EBinaryPacketType Type : {ebptStreamData, ebptDatagramProbe, ebptStreamClientStart})
    {
        SBinaryPacketFields* pPacket = Pool.GetPacket();
        pPacket->m_bptPacketType = Type;
        ASSERT_TRUE(pPacket->CreatePacketFromInfo());
        // The bytes are copied out because the packet goes back to its pool before they are
        // parsed.
        std::vector<uint8_t> Bytes(pPacket->m_pPacketStart,
                                   pPacket->m_pPacketStart + pPacket->m_iPacketLength);
        pPacket->ReturnToPool();
        m_Manager->ParsePacket(nullptr, nullptr, "127.0.0.1", 9, Bytes.data(), static_cast<int>(Bytes.size()),
                               nullptr);
    }
    std::vector<uint8_t> Garbage(3, 0x11);
    // Bytes that are no packet, this time without even a sender address.
    m_Manager->ParsePacket(nullptr, nullptr, nullptr, 0, Garbage.data(), 3, nullptr);
    EXPECT_EQ(64, m_Manager->GetFreeBinaryPackets());
}

TEST_F(PacketIntakeTest, AnAcceptedTcpConversationGoesWhenItsConnectionCloses)
{
    int iTcpPort = 0;
    // The null pointer leaves out the datagram listener, which SetUp has already started; this
    // call asks for a TCP port alone.
    ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", nullptr, &iTcpPort));
    ASSERT_GT(iTcpPort, 0);
    const int iSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Engine{};
    Engine.sin_family = AF_INET;
    Engine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Engine.sin_port = htons(static_cast<uint16_t>(iTcpPort));
    ASSERT_EQ(0, connect(iSocket, reinterpret_cast<sockaddr*>(&Engine), sizeof(Engine)));
    // connect returns once the system has completed the handshake, which may be before the polling
    // thread accepts, so the count is waited for. The same holds for the close below.
    EXPECT_TRUE(Eventually([&] { return m_Manager->GetConnectionsSet()->GetCount() == 1; }));
    close(iSocket);
    EXPECT_TRUE(Eventually([&] { return m_Manager->GetConnectionsSet()->GetCount() == 0; }));
}

TEST_F(PacketIntakeTest, AFloodOnAnEmptyPoolLogsRecoversAndLosesNoPacket)
{
    std::vector<SBinaryPacketFields*> Held;
    // Empties the engine's pool: GetPacket gives null when no packet is left, which ends the loop.
    // The locked status marks the packets as lent, to be checked after the flood.
    while (SBinaryPacketFields* pPacket = m_Manager->GetPacketsPool()->GetPacket())
    {
        pPacket->m_ppsPoolStatus = eppsLocked;
        Held.push_back(pPacket);
    }
    for (int i = 0; i < 20; ++i)
        m_pPeer->SendPacket(ebptDatagramProbe);
    // Settle would not do here: its probe would need a packet from the empty pool too and would
    // add to the counts. Each of the 20 probes must give one failure and one recovery report.
    EXPECT_TRUE(Eventually([&] { return Logged("Packet allocation error recovery report").size() == 20; }));
    EXPECT_EQ(20u, Logged("Process Packet: binary pool allocation failure").size());
    // The pool is written to the log once, at the first failure.
    EXPECT_EQ(static_cast<size_t>(64), Logged("Pool Packet").size());
    // Lent packets stay with their holder.
    for (SBinaryPacketFields* pPacket : Held)
        EXPECT_EQ(eppsLocked, pPacket->m_ppsPoolStatus);
    // The packets must be back before the next probe, which needs one to be answered, and before
    // TearDown counts 64.
    for (SBinaryPacketFields* pPacket : Held)
        pPacket->ReturnToPool();
    m_pPeer->Settle();
    EXPECT_EQ(ebptDatagramProbeAnswer, m_pPeer->ReceiveType());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
