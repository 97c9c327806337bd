#include "transport/DatagramsListener.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/transport/DatagramTestSupport.h"
#include "transport/PacketsSender.h"

namespace tvx
{
namespace
{

using test::CRecordingParser;
using test::CTestPacket;
using test::CUdpPeer;
using test::SPolledProvider;

class DatagramsListenerTest : public ::testing::Test
{
protected:
    IPacketsReceiver* Listen(const char* szAddress = "127.0.0.1", int iPort = 0, int iMulticast = 0)
    {
        m_iPort = iPort;
        m_Listener =
            m_Net.m_Provider.CreateDatagramsListener(L"", szAddress, &m_iPort, iMulticast, &m_Parser);
        return m_Listener.Get();
    }
    CDatagramsListener* Concrete() { return dynamic_cast<CDatagramsListener*>(m_Listener.Get()); }
    void TearDown() override
    {
        if (m_Listener)
            m_Listener->Disconnect();
    }

    SPolledProvider m_Net;
    CRecordingParser m_Parser;
    CStickyPtr<IPacketsReceiver> m_Listener;
    int m_iPort = 0;
    CUdpPeer m_Peer;
};

TEST_F(DatagramsListenerTest, ReceivesOnTheChosenPortWithTheSender)
{
    ASSERT_NE(nullptr, Listen());
    EXPECT_GT(m_iPort, 0);
    EXPECT_EQ(m_iPort, m_Listener->GetPort());
    EXPECT_STREQ("127.0.0.1", m_Listener->GetLocalAddress());
    EXPECT_EQ(1u, m_Net.m_Listener.GetHandlerCount());

    ASSERT_TRUE(m_Peer.SendTo(m_iPort, "hello"));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Parser.Count() == 1; }));
    auto Datagrams = m_Parser.Datagrams();
    EXPECT_EQ("127.0.0.1", Datagrams[0].m_Sender);
    EXPECT_EQ(m_Peer.GetPort(), Datagrams[0].m_iPort);
    EXPECT_EQ("hello", Datagrams[0].m_Bytes);
    EXPECT_EQ(nullptr, Datagrams[0].m_pPacket);
    EXPECT_EQ(m_Listener.Get(), Datagrams[0].m_pReceiver);
}

TEST_F(DatagramsListenerTest, LentBufferCarriesTheDatagramAndGoesBack)
{
    CTestPacket Packet(16384);
    m_Parser.m_Packets = {&Packet};
    ASSERT_NE(nullptr, Listen());
    ASSERT_TRUE(m_Peer.SendTo(m_iPort, "payload"));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Parser.Count() == 1; }));
    EXPECT_EQ(&Packet, m_Parser.Datagrams()[0].m_pPacket);
    EXPECT_EQ("payload", std::string(reinterpret_cast<char*>(Packet.m_Buffer.data()), 7));
    EXPECT_EQ(1, Packet.m_iReturns);
    EXPECT_EQ(0, Concrete()->GetEntriesPool().GetInUse());
    EXPECT_EQ(1, Concrete()->GetEntriesPool().GetMostInUse());
}

struct SOversizeCase
{
    size_t m_uiLentBytes; // 0: the listener's own buffer
    size_t m_uiSentBytes;
    size_t m_uiExpectedBytes;
    bool m_bLogged;
};

class DatagramsListenerOversizeTest : public DatagramsListenerTest,
                                      public ::testing::WithParamInterface<SOversizeCase>
{
};

TEST_P(DatagramsListenerOversizeTest, LargerThanTheBufferIsLoggedAndCut)
{
    const SOversizeCase& Case = GetParam();
    CProcessLoggerScope Logger(ellDebug);
    CTestPacket Packet(Case.m_uiLentBytes);
    if (Case.m_uiLentBytes)
        m_Parser.m_Packets = {&Packet};
    ASSERT_NE(nullptr, Listen());
    std::string Bytes(Case.m_uiSentBytes, 'x');
    for (size_t i = 0; i < Bytes.size(); ++i)
        Bytes[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(m_Peer.SendTo(m_iPort, Bytes));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Parser.Count() == 1; }));
    EXPECT_EQ(Bytes.substr(0, Case.m_uiExpectedBytes), m_Parser.Datagrams()[0].m_Bytes);
    bool bLogged = false;
    for (const auto& Message : Logger->Messages())
        bLogged |= Message.m_sText == "Input datagrams buffer size may be too small!" &&
                   Message.m_iLevel == ellWarning;
    EXPECT_EQ(Case.m_bLogged, bLogged);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DatagramsListenerOversizeTest,
                         ::testing::Values(SOversizeCase{100, 300, 100, true},
                                           SOversizeCase{100, 100, 100, false},
                                           SOversizeCase{0, 20000, 16384, true},
                                           SOversizeCase{0, 16384, 16384, false}));

TEST_F(DatagramsListenerTest, EmptyDatagramReturnsTheLentPacketAndParsesNothing)
{
    CTestPacket Packet(16384);
    m_Parser.m_Packets = {&Packet};
    ASSERT_NE(nullptr, Listen());
    ASSERT_TRUE(m_Peer.SendTo(m_iPort, ""));
    ASSERT_TRUE(m_Net.PollUntil([&] { return Packet.m_iReturns == 1; }));
    // A datagram after it shows that the empty one was served and dropped, not left waiting.
    ASSERT_TRUE(m_Peer.SendTo(m_iPort, "next"));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Parser.Count() == 1; }));
    EXPECT_EQ("next", m_Parser.Datagrams()[0].m_Bytes);
}

TEST_F(DatagramsListenerTest, WithEveryEntryInUseTheDatagramIsParsedAtOnce)
{
    CTestPacket Packet(16384);
    m_Parser.m_Packets = {&Packet};
    // Built directly, so that no poll loop serves it behind the test's back.
    CStickyPtr<CDatagramsListener> Listener(new AutoDeleteThreadObjectImpl<CDatagramsListener>());
    Listener->SetParser(&m_Parser);
    ASSERT_TRUE(Listener->StartListening(L"", "127.0.0.1", 0, true, false));
    CReceivedDatagramsPool& Pool = Listener->GetEntriesPool();
    std::vector<int> Taken;
    for (int i = 0; i < CReceivedDatagramsPool::DEFAULT_CAPACITY; ++i)
        Taken.push_back(Pool.Take());
    EXPECT_EQ(-1, Pool.Take());
    const int iFailedBefore = Pool.GetFailedTakes();

    ASSERT_TRUE(m_Peer.SendTo(Listener->GetPort(), "inline"));
    pollfd Entry{Listener->GetSocket(), POLLIN, 0};
    ASSERT_EQ(1, poll(&Entry, 1, 3000));
    EXPECT_EQ(-1, Listener->HandleInput());
    ASSERT_EQ(1u, m_Parser.Count());
    EXPECT_EQ("inline", m_Parser.Datagrams()[0].m_Bytes);
    EXPECT_EQ(iFailedBefore + 1, Pool.GetFailedTakes());
    EXPECT_EQ(1, Packet.m_iReturns);
    for (int iIndex : Taken)
        Pool.Put(iIndex);
    EXPECT_EQ(0, Pool.GetInUse());
    Listener->Disconnect();
}

TEST_F(DatagramsListenerTest, ReceiveBufferSizeIsASetting)
{
    CStickyPtr<CDatagramsListener> Listener(new AutoDeleteThreadObjectImpl<CDatagramsListener>());
    EXPECT_EQ(CDatagramsListener::SOCKET_RECEIVE_BUFFER_BYTES, Listener->GetReceiveBufferSize());
    Listener->SetReceiveBufferSize(4096);
    ASSERT_TRUE(Listener->StartListening(L"", "127.0.0.1", 0, true, false));
    auto KernelSize = [&]
    {
        int iBytes = 0;
        socklen_t uiLength = sizeof(iBytes);
        getsockopt(static_cast<int>(Listener->GetSocket()), SOL_SOCKET, SO_RCVBUF, &iBytes, &uiLength);
        return iBytes;
    };
    const int iSmall = KernelSize();
    Listener->SetReceiveBufferSize(64 * 1024);
    EXPECT_EQ(64 * 1024, Listener->GetReceiveBufferSize());
    EXPECT_GT(KernelSize(), iSmall);
    Listener->Disconnect();
}

TEST_F(DatagramsListenerTest, SenderKeepsTheSharedSocketUntilItLetsGo)
{
    ASSERT_NE(nullptr, Listen());
    CStickyPtr<IPacketsSender> Sender(m_Listener->CreateSender());
    ASSERT_TRUE(Sender);
    EXPECT_EQ(m_iPort, Sender->GetPort());
    ASSERT_TRUE(Sender->SetTarget("127.0.0.1", false, false, m_Peer.GetPort()));
    const SocketHandle Socket = Concrete()->GetSocket();

    m_Listener->Disconnect();
    EXPECT_EQ(-1, m_Listener->GetPort());
    EXPECT_EQ(0u, m_Net.m_Listener.GetHandlerCount());
    EXPECT_EQ(nullptr, m_Listener->CreateSender());

    EXPECT_EQ(4, Sender->Send("ping", 4, nullptr, 0));
    std::string Bytes;
    int iFrom = 0;
    ASSERT_TRUE(m_Peer.Receive(&Bytes, &iFrom));
    EXPECT_EQ("ping", Bytes);
    EXPECT_EQ(m_iPort, iFrom); // it left from the listener's port
    EXPECT_NE(-1, fcntl(Socket, F_GETFD));
    Sender->Disconnect();
    EXPECT_EQ(-1, fcntl(Socket, F_GETFD));
}

TEST_F(DatagramsListenerTest, RestartAfterAnErrorKeepsParserAndRegistration)
{
    CProcessLoggerScope Logger(ellDebug);
    ASSERT_NE(nullptr, Listen());
    Concrete()->HandleError();
    EXPECT_EQ(m_iPort, m_Listener->GetPort());
    EXPECT_EQ(1u, m_Net.m_Listener.GetHandlerCount());
    const std::string Expected =
        "Socket restart listening 127.0.0.1:" + std::to_string(m_iPort) + " result: Success";
    bool bLogged = false;
    for (const auto& Message : Logger->Messages())
        bLogged |= Message.m_sText == Expected;
    EXPECT_TRUE(bLogged);

    ASSERT_TRUE(m_Peer.SendTo(m_iPort, "after restart"));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Parser.Count() == 1; }));
    EXPECT_EQ("after restart", m_Parser.Datagrams()[0].m_Bytes);
}

TEST_F(DatagramsListenerTest, PortInUseGivesNullAndRegistersNothing)
{
    CProcessLoggerScope Logger(ellDebug);
    EXPECT_EQ(nullptr, Listen("127.0.0.1", m_Peer.GetPort()));
    EXPECT_EQ(0u, m_Net.m_Listener.GetHandlerCount());
    bool bLogged = false;
    for (const auto& Message : Logger->Messages())
        bLogged |= Message.m_sText.rfind("Failed to bind a UDP server socket: socket error ", 0) == 0 &&
                   Message.m_iLevel == ellError;
    EXPECT_TRUE(bLogged);
}

TEST_F(DatagramsListenerTest, MalformedLocalAddressIsRefused)
{
    EXPECT_EQ(nullptr, Listen("127.0.0.1.5"));
    EXPECT_EQ(nullptr, Listen("127.0.0.1", 70000));
    EXPECT_EQ(0u, m_Net.m_Listener.GetHandlerCount());
}

TEST_F(DatagramsListenerTest, MulticastListenersShareAPortAndJoinTheGroupOnTheNamedInterface)
{
    // Joined on the loopback interface only, and sent with a time-to-live of 0, so that nothing
    // leaves the machine.
    const char* szGroup = "239.255.77.1";
    m_iPort = 0;
    m_Listener = m_Net.m_Provider.CreateDatagramsListener(L"lo", szGroup, &m_iPort, 1, &m_Parser);
    ASSERT_TRUE(m_Listener);
    EXPECT_STREQ(szGroup, m_Listener->GetLocalAddress());
    CRecordingParser SecondParser;
    int iSecondPort = m_iPort;
    CStickyPtr<IPacketsReceiver> Second(
        m_Net.m_Provider.CreateDatagramsListener(L"lo", szGroup, &iSecondPort, 1, &SecondParser));
    ASSERT_TRUE(Second); // address reuse lets both listen on the port

    int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr Interface{};
    inet_pton(AF_INET, "127.0.0.1", &Interface);
    setsockopt(iSocket, IPPROTO_IP, IP_MULTICAST_IF, &Interface, sizeof(Interface));
    int iTimeToLive = 0;
    setsockopt(iSocket, IPPROTO_IP, IP_MULTICAST_TTL, &iTimeToLive, sizeof(iTimeToLive));
    sockaddr_in Target{};
    Target.sin_family = AF_INET;
    Target.sin_port = htons(static_cast<uint16_t>(m_iPort));
    inet_pton(AF_INET, szGroup, &Target.sin_addr);
    ASSERT_EQ(5, sendto(iSocket, "group", 5, 0, reinterpret_cast<sockaddr*>(&Target), sizeof(Target)));
    close(iSocket);
    EXPECT_TRUE(m_Net.PollUntil([&] { return m_Parser.Count() == 1 && SecondParser.Count() == 1; }));
    EXPECT_EQ("group", m_Parser.Datagrams()[0].m_Bytes);
    Second->Disconnect();
}

} // namespace
} // namespace tvx
