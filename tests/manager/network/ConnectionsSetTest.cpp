#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/Scheduler.h"
#include "foundation/StickyPtr.h"
#include "manager/network/ConnectionContextsVector.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/AutomaticConnection.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MonitorIdentification.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/AutomaticConnectionDoubles.h"
#include "tests/protocol/ContextLoopbackServer.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "transport/InternetConnection.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using CContextObject = AutoDeleteThreadObjectImpl<CMessagingConnectionContext>;
using CContextHolder = CStickyPtr<CMessagingConnectionContext>;
using test::Eventually;

// A UDP socket on 127.0.0.1 with a port of the system's choosing.
class CUdpSocket
{
public:
    CUdpSocket()
    {
        m_iSocket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::bind(m_iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)));
        socklen_t iLength = sizeof(Address);
        ::getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&Address), &iLength);
        m_iPort = ntohs(Address.sin_port);
    }
    ~CUdpSocket() { ::close(m_iSocket); }
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;

    void SendTo(const CUdpSocket& Target, const std::string& Bytes)
    {
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Address.sin_port = htons(static_cast<uint16_t>(Target.m_iPort));
        ASSERT_EQ(static_cast<ssize_t>(Bytes.size()),
                  ::sendto(m_iSocket, Bytes.data(), Bytes.size(), 0, reinterpret_cast<sockaddr*>(&Address),
                           sizeof(Address)));
    }
    // Waits for one datagram; its length, and where it came from.
    int Receive(std::string& FromAddress, int& iFromPort)
    {
        char Buffer[2048];
        sockaddr_in From{};
        socklen_t iLength = sizeof(From);
        const ssize_t iBytes =
            ::recvfrom(m_iSocket, Buffer, sizeof(Buffer), 0, reinterpret_cast<sockaddr*>(&From), &iLength);
        char Text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &From.sin_addr, Text, sizeof(Text));
        FromAddress = Text;
        iFromPort = ntohs(From.sin_port);
        return static_cast<int>(iBytes);
    }

    int m_iSocket;
    int m_iPort = 0;
};

class ConnectionsSetTest : public ::testing::Test
{
protected:
    ConnectionsSetTest()
        : m_pLogger(new CRecordingLoggerObject(ellWarning))
        , m_pManager(new test::CStandInManagerObject())
    {
        m_Provider.SetTrafficListener(&m_Listener);
    }
    ~ConnectionsSetTest() override
    {
        m_Set.DisconnectAll();
        m_Provider.SetTrafficListener(nullptr);
    }

    // A datagram conversation with a peer at the address and port, as the datagram intake makes
    // them (accepted) or as the engine opens them.
    CContextHolder MakeDatagramContext(const char* szPeer, int iPeerPort, bool bAccepted,
                                       INetworkConnectionsProvider* pProvider = nullptr)
    {
        CContextHolder Context(new CContextObject());
        Context->StartUdpClientProtocol(m_pManager.Get(), bAccepted, nullptr, szPeer, iPeerPort,
                                        m_pLogger.Get(), pProvider != nullptr ? pProvider : &m_Provider,
                                        ecfTvxBin);
        Context->SetLocalAddressText("127.0.0.1");
        return Context;
    }
    CContextHolder AddDatagramContext(const char* szPeer, int iPeerPort, bool bAccepted = true)
    {
        CContextHolder Context = MakeDatagramContext(szPeer, iPeerPort, bAccepted);
        m_Set.AddContext(Context.Get());
        return Context;
    }
    int Logged(const std::string& Text)
    {
        int iCount = 0;
        for (const auto& Message : m_pLogger->Messages())
            iCount += Message.m_sText.find(Text) != std::string::npos ? 1 : 0;
        return iCount;
    }

    CSocketTrafficListener m_Listener;
    CSocketConnectionsProvider m_Provider;
    CStickyPtr<CRecordingLogger> m_pLogger;
    CStickyPtr<test::CStandInManager> m_pManager;
    CConnectionsSet m_Set;
};

TEST_F(ConnectionsSetTest, NumbersStartAtOneAndAreNeverReused)
{
    CContextHolder A = AddDatagramContext("127.0.0.1", 5000);
    CContextHolder B = AddDatagramContext("127.0.0.1", 5001);
    CContextHolder C = AddDatagramContext("127.0.0.1", 5002);
    EXPECT_EQ(1, A->GetCommandContextId());
    EXPECT_EQ(2, B->GetCommandContextId());
    EXPECT_EQ(3, C->GetCommandContextId());
    m_Set.RemoveContext(B.Get());
    CContextHolder D = AddDatagramContext("127.0.0.1", 5003);
    EXPECT_EQ(4, D->GetCommandContextId());
    EXPECT_EQ(3u, m_Set.GetCount());

    CContextHolder Holder(D.Get());
    EXPECT_EQ(nullptr, m_Set.FindContextById(2, Holder));
    EXPECT_EQ(nullptr, m_Set.FindContextById(99, Holder));
    EXPECT_EQ(nullptr, m_Set.FindContextById(0, Holder));
    EXPECT_EQ(D.Get(), Holder.Get()) << "a lookup that finds nothing leaves the holder alone";
    EXPECT_EQ(C.Get(), m_Set.FindContextById(3, Holder));
    EXPECT_EQ(C.Get(), Holder.Get());
}

// Adding a member again must neither renumber it nor take a second reference that no removal
// would ever give back.
TEST_F(ConnectionsSetTest, AddingAMemberAgainChangesNothing)
{
    CContextHolder A = AddDatagramContext("127.0.0.1", 5000);
    m_Set.AddContext(A.Get());
    EXPECT_EQ(1, A->GetCommandContextId());
    EXPECT_EQ(1u, m_Set.GetCount());
    EXPECT_EQ(1, m_Set.GetLastNumber());
    m_Set.RemoveContext(A.Get());
    // Only the test's own reference is left.
    EXPECT_EQ(2, A->AddRef());
    EXPECT_EQ(1, A->Release());
}

TEST_F(ConnectionsSetTest, RemovingOrEndingANonMember)
{
    CContextHolder Member = AddDatagramContext("127.0.0.1", 5000);
    CContextHolder Stranger = MakeDatagramContext("127.0.0.1", 5001, true);
    m_Set.RemoveContext(Stranger.Get());
    m_Set.RemoveContext(nullptr);
    m_Set.DisconnectIfMember(Stranger.Get());
    m_Set.DisconnectIfMember(nullptr);
    EXPECT_TRUE(Stranger->IsActive());
    EXPECT_EQ(1u, m_Set.GetCount());
    // Ending a context by name ends it, member or not.
    m_Set.DisconnectContext(Stranger.Get());
    EXPECT_FALSE(Stranger->IsActive());
    m_Set.DisconnectIfMember(Member.Get());
    EXPECT_FALSE(Member->IsActive());
    EXPECT_EQ(0u, m_Set.GetCount());
    EXPECT_FALSE(m_Set.IsMember(Member.Get()));
}

TEST_F(ConnectionsSetTest, LookupsByTokenAndTarget)
{
    CContextHolder A = AddDatagramContext("127.0.0.1", 5000);
    CContextHolder B = AddDatagramContext("127.0.0.2", 5000);
    CContextHolder C = AddDatagramContext("127.0.0.2", 5000);
    CContextHolder Holder;
    EXPECT_EQ(B.Get(), m_Set.FindContextByToken(B->GetConnectionToken(), Holder));
    EXPECT_EQ(B.Get(), Holder.Get());
    EXPECT_EQ(nullptr, m_Set.FindContextByToken(0, Holder));
    EXPECT_EQ(B.Get(), Holder.Get());

    EXPECT_EQ(B.Get(),
              m_Set.FindMatchingContext(&m_Provider, nullptr, "127.0.0.1", "127.0.0.2", 0, 5000, Holder));
    EXPECT_EQ(A.Get(),
              m_Set.FindMatchingContext(&m_Provider, nullptr, nullptr, "127.0.0.1", 0, 5000, Holder));
    EXPECT_EQ(A.Get(), Holder.Get());
    // No match empties the holder.
    EXPECT_EQ(nullptr,
              m_Set.FindMatchingContext(&m_Provider, nullptr, nullptr, "127.0.0.1", 0, 5001, Holder));
    EXPECT_FALSE(Holder);
    EXPECT_EQ(nullptr,
              m_Set.FindMatchingContext(&m_Provider, nullptr, "10.0.0.1", "127.0.0.1", 0, 5000, Holder));
    EXPECT_EQ(nullptr, m_Set.FindMatchingContext(nullptr, nullptr, nullptr, "127.0.0.1", 0, 5000, Holder));
}

TEST_F(ConnectionsSetTest, DatagramOriginIsCountedOnEveryMatchAndTheLastAnswers)
{
    CUdpSocket Listener;
    CUdpSocket Peer;
    CUdpSocket Other;
    CContextHolder First = AddDatagramContext("127.0.0.1", Peer.m_iPort);
    CContextHolder Unrelated = AddDatagramContext("127.0.0.1", Other.m_iPort);
    CContextHolder Second = AddDatagramContext("127.0.0.1", Peer.m_iPort);

    Peer.SendTo(Listener, "hello");
    std::string From;
    int iFromPort = 0;
    const int iLength = Listener.Receive(From, iFromPort);
    ASSERT_EQ(5, iLength);
    CContextHolder Holder;
    EXPECT_EQ(Second.Get(), m_Set.FindDatagramContext(&m_Provider, nullptr, "127.0.0.1", From.c_str(),
                                                      iFromPort, iLength, Holder));
    EXPECT_EQ(Second.Get(), Holder.Get());
    EXPECT_EQ(1, First->GetDatagramsReceived());
    EXPECT_EQ(1, Second->GetDatagramsReceived());
    EXPECT_EQ(0, Unrelated->GetDatagramsReceived());

    // From a port no member talks to: nothing, and the holder is emptied.
    CUdpSocket Stranger;
    Stranger.SendTo(Listener, "hi");
    ASSERT_EQ(2, Listener.Receive(From, iFromPort));
    EXPECT_EQ(nullptr, m_Set.FindDatagramContext(&m_Provider, nullptr, "127.0.0.1", From.c_str(), iFromPort,
                                                 2, Holder));
    EXPECT_FALSE(Holder);
    EXPECT_EQ(1, First->GetDatagramsReceived());

    // A member that moves to another port is found at its new one and no longer at its old one;
    // one that leaves the set is not found.
    First->SetDatagramTarget("127.0.0.1", iFromPort, false);
    EXPECT_EQ(First.Get(), m_Set.FindDatagramContext(&m_Provider, nullptr, "127.0.0.1", From.c_str(),
                                                     iFromPort, 2, Holder));
    EXPECT_EQ(2, First->GetDatagramsReceived());
    EXPECT_EQ(Second.Get(), m_Set.FindDatagramContext(&m_Provider, nullptr, "127.0.0.1", From.c_str(),
                                                      Peer.m_iPort, 2, Holder));
    EXPECT_EQ(2, First->GetDatagramsReceived());
    m_Set.RemoveContext(Second.Get());
    EXPECT_EQ(nullptr, m_Set.FindDatagramContext(&m_Provider, nullptr, "127.0.0.1", From.c_str(),
                                                 Peer.m_iPort, 2, Holder));
    // Out of the set, a move tells nobody.
    Second->SetDatagramTarget("127.0.0.1", iFromPort, false);
    EXPECT_EQ(First.Get(), m_Set.FindDatagramContext(&m_Provider, nullptr, "127.0.0.1", From.c_str(),
                                                     iFromPort, 2, Holder));
}

TEST_F(ConnectionsSetTest, TcpContextsAreFoundByTheirConnectionAndPollDropsTheEndedInactiveOnes)
{
    test::CContextLoopbackServer Server(m_pManager.Get(), m_pLogger.Get());
    Server.m_OnAccepted = [this](test::CContextLoopbackServer::CContextObject& Context)
    { m_Set.AddContext(&Context); };
    const int iPort = Server.Start();
    ASSERT_NE(0, iPort);

    std::vector<int> Clients;
    for (int i = 0; i < 2; ++i)
    {
        const int iSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Address.sin_port = htons(static_cast<uint16_t>(iPort));
        ASSERT_EQ(0, ::connect(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)));
        Clients.push_back(iSocket);
    }
    ASSERT_TRUE(Eventually([&] { return m_Set.GetCount() == 2; }));
    const auto Accepted = Server.Contexts();
    ASSERT_EQ(2u, Accepted.size());
    for (const auto& Context : Accepted)
    {
        CStickyPtr<IInternetConnection> Connection;
        ASSERT_NE(nullptr, Context->GetConnection(Connection));
        CContextHolder Holder;
        EXPECT_EQ(Context.Get(), m_Set.FindContextByConnection(Connection.Get(), Holder));
    }
    CContextHolder Holder;
    EXPECT_EQ(nullptr, m_Set.FindContextByConnection(nullptr, Holder));

    // The first client leaves: its context ends and the next poll drops it; the other stays.
    ::close(Clients[0]);
    ASSERT_TRUE(Eventually([&] { return !Accepted[0]->IsActive(); }));
    m_Set.Poll();
    EXPECT_FALSE(m_Set.IsMember(Accepted[0].Get()));
    EXPECT_TRUE(m_Set.IsMember(Accepted[1].Get()));
    ::close(Clients[1]);
    Server.Stop();
}

// Every readable and writable report looks its conversation up by connection. A conversation that
// goes on over another connection, a member that leaves, and a connection freed and made again at
// the same address for another member must never be answered from an earlier lookup.
TEST_F(ConnectionsSetTest, ALookupByConnectionFollowsTheConnectionsTheMembersHoldNow)
{
    const auto Start = [this](CMessagingConnectionContext* pContext, IInternetConnection* pConnection)
    {
        pContext->StartTcpClientProtocol(m_pManager.Get(), pConnection, true, nullptr, nullptr, 0, false,
                                         m_pLogger.Get(), nullptr, ecfUnknown, false);
    };
    std::vector<CContextHolder> Contexts;
    std::vector<CStickyPtr<test::CFakeConnectionObject>> Connections;
    for (int i = 0; i < 40; ++i)
    {
        Contexts.emplace_back(new CContextObject());
        Connections.emplace_back(new test::CFakeConnectionObject());
        Start(Contexts.back().Get(), Connections.back().Get());
        m_Set.AddContext(Contexts.back().Get());
    }
    // Asked twice: the second answer comes from the first.
    for (int iRound = 0; iRound < 2; ++iRound)
    {
        for (size_t i = 0; i < Contexts.size(); ++i)
        {
            CContextHolder Holder;
            EXPECT_EQ(Contexts[i].Get(), m_Set.FindContextByConnection(Connections[i].Get(), Holder));
            EXPECT_EQ(Contexts[i].Get(), Holder.Get());
        }
    }

    // The first member goes on over a new connection: the old one is nobody's any more.
    CStickyPtr<test::CFakeConnectionObject> Old = Connections[0];
    Connections[0] = new test::CFakeConnectionObject();
    Start(Contexts[0].Get(), Connections[0].Get());
    CContextHolder Holder(Contexts[5].Get());
    EXPECT_EQ(nullptr, m_Set.FindContextByConnection(Old.Get(), Holder));
    EXPECT_EQ(Contexts[5].Get(), Holder.Get()) << "a lookup that finds nothing leaves the holder alone";
    EXPECT_EQ(Contexts[0].Get(), m_Set.FindContextByConnection(Connections[0].Get(), Holder));

    // A member that left is not found by its connection, though it still holds it.
    m_Set.RemoveContext(Contexts[1].Get());
    EXPECT_EQ(nullptr, m_Set.FindContextByConnection(Connections[1].Get(), Holder));

    // Connections let go of and made anew for other members, often at an address an earlier
    // lookup saw: each is answered with the member that holds it now, however often this goes on.
    const size_t uChurned = Contexts.size() - 2;
    for (int iTurn = 0; iTurn < 300; ++iTurn)
    {
        const size_t uFrom = 2 + static_cast<size_t>(iTurn) % uChurned;
        const size_t uTo = 2 + (static_cast<size_t>(iTurn) + 1 + static_cast<size_t>(iTurn) % 5) % uChurned;
        // The first goes on over a new connection, which frees its old one; the next connection
        // made goes to the second.
        Connections[uFrom] = new test::CFakeConnectionObject();
        Start(Contexts[uFrom].Get(), Connections[uFrom].Get());
        Connections[uTo] = new test::CFakeConnectionObject();
        Start(Contexts[uTo].Get(), Connections[uTo].Get());
        for (const size_t u : {uTo, uFrom})
        {
            ASSERT_EQ(Contexts[u].Get(), m_Set.FindContextByConnection(Connections[u].Get(), Holder))
                << "turn " << iTurn;
        }
    }
    for (size_t i = 2; i < Contexts.size(); ++i)
    {
        EXPECT_EQ(Contexts[i].Get(), m_Set.FindContextByConnection(Connections[i].Get(), Holder));
    }
    for (const CContextHolder& Context : Contexts)
    {
        Context->Disconnect();
    }
}

// A conversation whose receive time-out passed ends (its upkeep says so) but stays active while it
// reconnects: the set keeps it until its Disconnect has run.
TEST_F(ConnectionsSetTest, PollKeepsAnEndedConversationUntilItsDisconnectHasRun)
{
    test::CContextLoopbackServer Server(m_pManager.Get(), m_pLogger.Get());
    const int iPort = Server.Start();
    ASSERT_NE(0, iPort);
    test::CListenerPollingThread Polling(m_Listener);
    ASSERT_TRUE(Polling.StartThread("TVX Client Polling", 0));

    CStickyPtr<IInternetConnection> Connection(m_Provider.CreateReliableConnection());
    ASSERT_TRUE(Connection);
    CContextHolder Client(new CContextObject());
    Client->SetTransportProtocol(etpTCP);
    Client->StartTcpClientProtocol(m_pManager.Get(), Connection.Get(), false, "127.0.0.1", "127.0.0.1", iPort,
                                   false, m_pLogger.Get(), &m_Provider, ecfTvxBin, false);
    Client->SetDisconnectionTime(1, false);
    m_Set.AddContext(Client.Get());
    ASSERT_TRUE(Connection->Connect("127.0.0.1", false, iPort, nullptr));
    ASSERT_TRUE(Eventually([&] { return Connection->GetConnectionState() == ecsOpen; }));

    // Nothing arrives from the server: after a second the upkeep gives up on the conversation.
    ASSERT_TRUE(Eventually(
        [&]
        {
            m_Set.Poll();
            return Logged("TCP Connection Receive Timeout") > 0;
        }));
    EXPECT_TRUE(Client->IsActive());
    EXPECT_TRUE(m_Set.IsMember(Client.Get()));
    m_Set.Poll();
    EXPECT_TRUE(m_Set.IsMember(Client.Get()));

    Client->Disconnect();
    EXPECT_TRUE(m_Set.IsMember(Client.Get()));
    m_Set.Poll();
    EXPECT_FALSE(m_Set.IsMember(Client.Get()));
    Polling.m_bRun = false;
    EXPECT_TRUE(Polling.WaitForExit(10000));
    Server.Stop();
}

TEST_F(ConnectionsSetTest, DisconnectByPrioritySparesTheExcludedTheBetterAndOtherTargets)
{
    CContextHolder Excluded = AddDatagramContext("127.0.0.1", 5000, false);
    CContextHolder Better = AddDatagramContext("127.0.0.1", 5000, false);
    CContextHolder Same = AddDatagramContext("127.0.0.1", 5000, false);
    CContextHolder Worse = AddDatagramContext("127.0.0.1", 5000, false);
    CContextHolder NoPriority = AddDatagramContext("127.0.0.1", 5000, false);
    CContextHolder OtherAddress = AddDatagramContext("127.0.0.2", 5000, false);
    CContextHolder OtherPort = AddDatagramContext("127.0.0.1", 5001, false);
    Excluded->SetPriority(1);
    Better->SetPriority(0);
    Same->SetPriority(1);
    Worse->SetPriority(2);
    OtherAddress->SetPriority(3);
    OtherPort->SetPriority(3);

    EXPECT_EQ(2, m_Set.DisconnectByPriority(&m_Provider, 1, "127.0.0.1", 0, 5000, Excluded.Get()));
    for (const CContextHolder& Ended : {Same, Worse})
    {
        EXPECT_FALSE(Ended->IsActive());
        EXPECT_FALSE(m_Set.IsMember(Ended.Get()));
    }
    for (const CContextHolder& Kept : {Excluded, Better, NoPriority, OtherAddress, OtherPort})
    {
        EXPECT_TRUE(Kept->IsActive());
        EXPECT_TRUE(m_Set.IsMember(Kept.Get()));
    }
    EXPECT_EQ(1, m_Set.DisconnectByPriority(&m_Provider, 0, "127.0.0.1", 0, 5000, Better.Get()));
    EXPECT_FALSE(Excluded->IsActive());
    EXPECT_TRUE(NoPriority->IsActive());
}

TEST_F(ConnectionsSetTest, DisconnectByLocalAddressAndByAcceptedFlag)
{
    CSocketConnectionsProvider OtherProvider;
    CContextHolder A = AddDatagramContext("127.0.0.1", 5000, true);
    CContextHolder B = AddDatagramContext("127.0.0.1", 5001, true);
    CContextHolder C = MakeDatagramContext("127.0.0.1", 5002, false, &OtherProvider);
    m_Set.AddContext(C.Get());
    CContextHolder D = AddDatagramContext("127.0.0.1", 5003, false);
    B->SetLocalAddressText("10.0.0.2");
    C->SetLocalAddressText("10.0.0.2");
    D->SetLocalAddressText("10.0.0.20");

    EXPECT_EQ(1, m_Set.DisconnectByLocalAddress(&m_Provider, "10.0.0.2"));
    EXPECT_FALSE(B->IsActive());
    EXPECT_TRUE(C->IsActive());
    EXPECT_TRUE(D->IsActive());
    EXPECT_EQ(0, m_Set.DisconnectByLocalAddress(&m_Provider, nullptr));

    // The accepted ones, then the opened ones.
    EXPECT_EQ(1, m_Set.DisconnectRemoteClients(true));
    EXPECT_FALSE(A->IsActive());
    EXPECT_TRUE(C->IsActive());
    EXPECT_EQ(2, m_Set.DisconnectRemoteClients(false));
    EXPECT_FALSE(C->IsActive());
    EXPECT_FALSE(D->IsActive());
    EXPECT_EQ(0u, m_Set.GetCount());
}

// A manager whose clean-up after a conversation opens a new one, as a reconnecting peer would.
class CReopeningManager : public test::CStandInManager
{
public:
    bool HandleConnectionTermination(CMessagingConnectionContext* pContext) override
    {
        test::CStandInManager::HandleConnectionTermination(pContext);
        if (m_pSet != nullptr && m_iReopen > 0)
        {
            --m_iReopen;
            CContextHolder Context(new CContextObject());
            m_Opened.push_back(Context);
            m_pSet->AddContext(Context.Get());
        }
        return true;
    }
    CConnectionsSet* m_pSet = nullptr;
    int m_iReopen = 0;
    std::vector<CContextHolder> m_Opened;
};

TEST_F(ConnectionsSetTest, DisconnectAllEndsEveryMemberAndLetsGoOfThoseAddedMeanwhile)
{
    CStickyPtr<CReopeningManager> Manager(new AutoDeleteThreadObjectImpl<CReopeningManager>());
    Manager->m_pSet = &m_Set;
    Manager->m_iReopen = 1;
    std::vector<CContextHolder> Contexts;
    for (int i = 0; i < 7; ++i)
    {
        Contexts.emplace_back(new CContextObject());
        Contexts.back()->StartUdpClientProtocol(Manager.Get(), true, nullptr, "127.0.0.1", 6000 + i, nullptr,
                                                &m_Provider, ecfTvxBin);
        m_Set.AddContext(Contexts.back().Get());
    }
    m_Set.DisconnectAll();
    EXPECT_EQ(0u, m_Set.GetCount());
    for (const CContextHolder& Context : Contexts)
        EXPECT_FALSE(Context->IsActive());
    ASSERT_EQ(1u, Manager->m_Opened.size());
    // The set's reference to the late one is gone: the manager's is the last.
    EXPECT_EQ(2, Manager->m_Opened[0]->AddRef());
    EXPECT_EQ(1, Manager->m_Opened[0]->Release());
    Manager->m_Opened.clear();
    for (const CContextHolder& Context : Contexts)
        Context->SetProtocolManager(nullptr);
}

// One thread handles a context (it holds that context's processing lock) and asks the set about
// it; another ends the same context through the set. Neither may wait for the other for ever.
TEST_F(ConnectionsSetTest, EndingAContextThatAnotherThreadIsHandlingDoesNotDeadlock)
{
    CContextHolder Handled = AddDatagramContext("127.0.0.1", 5000);
    const int32_t iNumber = Handled->GetCommandContextId();
    std::atomic<bool> bHolding{false};
    std::thread Handler(
        [&]
        {
            CMutualExclusionLock Lock(Handled->GetProcessingLock());
            bHolding = true;
            // The handling looks its context up until it is gone from the set.
            CContextHolder Holder;
            while (m_Set.FindContextById(iNumber, Holder) != nullptr)
            {
                Holder = nullptr;
                std::this_thread::yield();
            }
        });
    ASSERT_TRUE(Eventually([&] { return bHolding.load(); }));
    m_Set.DisconnectIfMember(Handled.Get());
    Handler.join();
    EXPECT_FALSE(Handled->IsActive());
    EXPECT_FALSE(m_Set.IsMember(Handled.Get()));
}

TEST_F(ConnectionsSetTest, SnapshotsHoldTheirOwnReferencesAndLeaveOutTheOneAsked)
{
    std::vector<CContextHolder> Contexts;
    for (int i = 0; i < 8; ++i)
        Contexts.push_back(AddDatagramContext("127.0.0.1", 7000 + i));
    {
        CConnectionContextsVector Small(m_Set, Contexts[0].Get());
        EXPECT_EQ(7u, Small.GetCount());
        for (size_t i = 0; i < Small.GetCount(); ++i)
            EXPECT_NE(Contexts[0].Get(), Small[i]);
        m_Set.DisconnectAll();
        // The snapshot keeps its contexts alive after the set let go.
        for (size_t i = 0; i < Small.GetCount(); ++i)
            EXPECT_FALSE(Small[i]->IsActive());
    }
    for (const CContextHolder& Context : Contexts)
    {
        EXPECT_EQ(2, Context->AddRef());
        EXPECT_EQ(1, Context->Release());
    }
}

// The automatic connection registers its paths with the set and, when a context's report tells it
// that its last path went, calls back into the set to open a new one.
TEST(ConnectionsSetAutomaticConnectionTest, PathsComeAndGoThroughTheSetAndEndInTheManagersOrder)
{
    test::CFiguresConnectionsProvider Provider;
    CConnectionsSet Set;
    CStickyPtr<test::CAddressReplayManager> Manager(new test::CAddressReplayManagerObject());
    CStickyPtr<CAutomaticConnection> Automatic(new AutoDeleteThreadObjectImpl<CAutomaticConnection>());
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"viewer";
    Automatic->SetConnectionsProvider(&Provider);
    Automatic->SetServerAddress("10.9.0.1");
    Automatic->SetPorts(12654, 12655);
    Automatic->SetTransportKind(eatkTcp);
    Automatic->SetDefaultConnectionFormat(ecfTvxBin);
    Automatic->SetMonitorIdentification(&Identification);
    Automatic->SetProtocolManager(Manager.Get());
    Automatic->SetConnectionsSet(&Set);
    Manager->SetAddresses({{L"eth0", 2, 1, "10.1.0.2"}});
    Manager->ReportLocalAddresses(&Provider, Automatic.Get());
    ASSERT_EQ(1u, Set.GetCount());
    CContextHolder Path;
    ASSERT_NE(nullptr, Set.FindContextById(1, Path));
    EXPECT_EQ(12654, Path->GetTcpPort());
    Path->ReportConnectionStatus(true);
    EXPECT_EQ(std::set<int32_t>{1}, Automatic->GetConnectedIds());

    // The set ends the connected path; its report makes the automatic connection open a new one
    // through the set while the set is ending the old.
    Set.DisconnectIfMember(Path.Get());
    EXPECT_FALSE(Path->IsActive());
    EXPECT_EQ(2, Manager->m_iReports.load());
    ASSERT_EQ(1u, Set.GetCount());
    CContextHolder NewPath;
    ASSERT_NE(nullptr, Set.FindContextById(2, NewPath));
    EXPECT_TRUE(NewPath->IsActive());

    // The manager's order: the automatic connections first, so no new path comes while the set
    // ends its contexts.
    Automatic->Disconnect();
    Set.DisconnectAll();
    EXPECT_EQ(0u, Set.GetCount());
    EXPECT_FALSE(NewPath->IsActive());
}

// The every-second walk closes the period of both counters on every member; a non-member keeps
// its open period.
TEST_F(ConnectionsSetTest, ClosingTrafficPeriodsReachesEveryMember)
{
    CContextHolder A = AddDatagramContext("127.0.0.1", 5000);
    CContextHolder B = AddDatagramContext("127.0.0.1", 5001);
    CContextHolder Outside = MakeDatagramContext("127.0.0.1", 5002, true);
    for (CMessagingConnectionContext* pContext : {A.Get(), B.Get(), Outside.Get()})
    {
        pContext->GetSentCounter().AddPacket(100);
        pContext->GetReceivedCounter().AddPacket(40);
        pContext->GetReceivedCounter().AddPacket(2);
    }
    m_Set.CloseTrafficPeriods();
    for (CMessagingConnectionContext* pContext : {A.Get(), B.Get()})
    {
        EXPECT_EQ(100, pContext->GetSentCounter().m_iLastPeriodBytes);
        EXPECT_EQ(0, pContext->GetSentCounter().m_iPeriodBytes);
        EXPECT_EQ(42, pContext->GetReceivedCounter().m_iLastPeriodBytes);
        EXPECT_EQ(2, pContext->GetReceivedCounter().m_iLastPeriodPackets);
        EXPECT_EQ(0, pContext->GetReceivedCounter().m_iPeriodPackets);
    }
    EXPECT_EQ(100, Outside->GetSentCounter().m_iPeriodBytes);
    EXPECT_EQ(0, Outside->GetSentCounter().m_iLastPeriodBytes);
    // A quiet second gives an empty last period.
    m_Set.CloseTrafficPeriods();
    EXPECT_EQ(0, A->GetSentCounter().m_iLastPeriodBytes);
    EXPECT_EQ(100, A->GetSentCounter().m_iTotalBytes);
}

// A device that went away is forgotten by every member's peer: announced or still waiting, it is
// queued anew when it comes back. A non-member keeps what it knew.
TEST_F(ConnectionsSetTest, ADisconnectedDeviceIsForgottenByEveryMember)
{
    CContextHolder A = AddDatagramContext("127.0.0.1", 5000);
    CContextHolder B = AddDatagramContext("127.0.0.1", 5001);
    CContextHolder Outside = MakeDatagramContext("127.0.0.1", 5002, true);
    for (CMessagingConnectionContext* pContext : {A.Get(), B.Get(), Outside.Get()})
    {
        pContext->AddDeviceId(5);
        pContext->AddDeviceId(6);
        // Not started: the announcement of 7 waits.
        EXPECT_EQ(2, pContext->QueueDeviceToSend(7));
    }
    m_Set.HandleDeviceDisconnected(5);
    m_Set.HandleDeviceDisconnected(7);
    for (CMessagingConnectionContext* pContext : {A.Get(), B.Get()})
    {
        EXPECT_EQ(2, pContext->QueueDeviceToSend(5));
        EXPECT_EQ(0, pContext->QueueDeviceToSend(6));
        EXPECT_EQ(2, pContext->QueueDeviceToSend(7));
    }
    EXPECT_EQ(0, Outside->QueueDeviceToSend(5));
    EXPECT_EQ(3, Outside->QueueDeviceToSend(7));
    // The clock-change walk leaves the members as they are.
    m_Set.NotifyClockChange();
    EXPECT_EQ(2u, m_Set.GetCount());
    EXPECT_EQ(0, A->QueueDeviceToSend(6));
}

// One conversation per application name and device token, however often it is asked for; its
// start is scheduled once, and it is found only by its own pair.
TEST_F(ConnectionsSetTest, OneFcmConversationPerApplicationAndToken)
{
    CStickyPtr<IScheduler> Scheduler(new AutoDeleteThreadObjectImpl<CScheduler>());
    m_pManager->m_pScheduler = Scheduler;
    CContextHolder Datagram = AddDatagramContext("127.0.0.1", 5000);

    m_Set.FindOrAddFcmClientContext(m_pManager.Get(), m_pLogger.Get(), "app", "token-1");
    m_Set.FindOrAddFcmClientContext(m_pManager.Get(), m_pLogger.Get(), "app", "token-1");
    EXPECT_EQ(2u, m_Set.GetCount());
    EXPECT_EQ(1, Scheduler->CountDueTasks());
    CContextHolder Holder(Datagram.Get());
    CMessagingConnectionContext* pFirst = m_Set.GetFcmClientContext("app", "token-1", Holder);
    ASSERT_NE(nullptr, pFirst);
    EXPECT_EQ(pFirst, Holder.Get());
    EXPECT_EQ(2, pFirst->GetCommandContextId());
    EXPECT_TRUE(pFirst->IsFcmConnectionFor("app", "token-1"));

    // Another token, or the same token of another application, is another conversation.
    m_Set.FindOrAddFcmClientContext(m_pManager.Get(), m_pLogger.Get(), "app", "token-2");
    m_Set.FindOrAddFcmClientContext(m_pManager.Get(), m_pLogger.Get(), "other", "token-1");
    EXPECT_EQ(4u, m_Set.GetCount());
    EXPECT_EQ(3, Scheduler->CountDueTasks());
    CContextHolder Second;
    ASSERT_NE(nullptr, m_Set.GetFcmClientContext("app", "token-2", Second));
    EXPECT_NE(pFirst, Second.Get());

    // Without a full pair nothing is made, and nothing is found.
    m_Set.FindOrAddFcmClientContext(m_pManager.Get(), m_pLogger.Get(), nullptr, "token-1");
    m_Set.FindOrAddFcmClientContext(m_pManager.Get(), m_pLogger.Get(), "app", nullptr);
    EXPECT_EQ(4u, m_Set.GetCount());
    CContextHolder Missing(Datagram.Get());
    EXPECT_EQ(nullptr, m_Set.GetFcmClientContext("app", "token-3", Missing));
    EXPECT_EQ(nullptr, m_Set.GetFcmClientContext(nullptr, "token-1", Missing));
    EXPECT_EQ(Datagram.Get(), Missing.Get()) << "a lookup that finds nothing leaves the holder alone";

    // An ended conversation leaves, and the next ask makes a new one.
    m_Set.DisconnectContext(Holder.Get());
    EXPECT_EQ(nullptr, m_Set.GetFcmClientContext("app", "token-1", Missing));
    m_Set.FindOrAddFcmClientContext(m_pManager.Get(), m_pLogger.Get(), "app", "token-1");
    CContextHolder Again;
    ASSERT_NE(nullptr, m_Set.GetFcmClientContext("app", "token-1", Again));
    EXPECT_NE(pFirst, Again.Get());
    EXPECT_EQ(5, Again->GetCommandContextId());

    m_Set.DisconnectAll();
    Scheduler->AbortAll();
    m_pManager->m_pScheduler = nullptr;
}

// Two threads asking for the same pair at once make one conversation.
TEST_F(ConnectionsSetTest, ConcurrentFcmAsksMakeOneConversation)
{
    constexpr int THREADS = 4;
    std::atomic<int> iReady{0};
    std::vector<std::thread> Threads;
    for (int i = 0; i < THREADS; ++i)
    {
        Threads.emplace_back(
            [&]
            {
                ++iReady;
                while (iReady.load() < THREADS)
                    std::this_thread::yield();
                for (int j = 0; j < 20; ++j)
                    m_Set.FindOrAddFcmClientContext(m_pManager.Get(), m_pLogger.Get(), "app", "token");
            });
    }
    for (std::thread& Thread : Threads)
        Thread.join();
    EXPECT_EQ(1u, m_Set.GetCount());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
