#include "transport/ReliableConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/BufferedConnectionReader.h"
#include "foundation/SimpleThread.h"
#include "foundation/StreamInterfaces.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/transport/ReceiveInterposer.h"
#include "transport/ConnectionsListener.h"
#include "transport/ConnectionsServer.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

struct SEventRecord
{
    IInternetConnection* m_pConnection;
    int m_iEvent;
    bool m_bAccepted;
};

// Records the events of the connections it manages; keeps accepted connections alive, reads what
// arrives and, when asked, sends it back.
class CRecordingManager : public IConnectionProtocolManagement
{
public:
    ~CRecordingManager() override { DropAccepted(); }

    void ManageConnectionProtocol(bool bAccepted, const char*, const char*, int, const char*, int,
                                  IInternetConnection* pConnection, int iEvent,
                                  CSocketConnectionsProvider*) override
    {
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            if (++m_Inside[pConnection] > 1)
                m_bOverlap = true;
            m_Events.push_back({pConnection, iEvent, bAccepted});
            if (iEvent == eceOpened && bAccepted)
            {
                pConnection->AddRef();
                m_Accepted.push_back(pConnection);
            }
        }
        if (iEvent == eceReadable && m_bRead)
        {
            char Buffer[65536];
            const int iCapacity = std::min<int>(m_iReadCapacity, sizeof(Buffer));
            int iRead;
            while ((iRead = pConnection->Receive(Buffer, iCapacity)) > 0)
            {
                {
                    std::lock_guard<std::mutex> Guard(m_Mutex);
                    m_Received[pConnection].append(Buffer, static_cast<size_t>(iRead));
                }
                if (m_bEcho)
                {
                    EXPECT_EQ(iRead, pConnection->Send(Buffer, iRead, nullptr));
                }
            }
        }
        std::lock_guard<std::mutex> Guard(m_Mutex);
        --m_Inside[pConnection];
    }

    int Count(int iEvent, IInternetConnection* pConnection = nullptr)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        int iCount = 0;
        for (const SEventRecord& Event : m_Events)
            if (Event.m_iEvent == iEvent && (!pConnection || Event.m_pConnection == pConnection))
                ++iCount;
        return iCount;
    }
    size_t AcceptedCount()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Accepted.size();
    }
    IInternetConnection* Accepted(size_t uiIndex)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return uiIndex < m_Accepted.size() ? m_Accepted[uiIndex] : nullptr;
    }
    std::string Received(IInternetConnection* pConnection)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Received[pConnection];
    }
    size_t ReceivedTotal()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        size_t uiTotal = 0;
        for (auto& Entry : m_Received)
            uiTotal += Entry.second.size();
        return uiTotal;
    }
    void DropAccepted()
    {
        std::vector<IInternetConnection*> Accepted;
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            Accepted.swap(m_Accepted);
        }
        for (IInternetConnection* pConnection : Accepted)
        {
            pConnection->Disconnect();
            pConnection->Release();
        }
    }

    std::atomic<bool> m_bRead{true};
    std::atomic<bool> m_bEcho{false};
    // Bytes each receive of the readable event asks for (at most 65,536).
    std::atomic<int> m_iReadCapacity{65536};
    bool m_bOverlap = false;

private:
    std::mutex m_Mutex;
    std::vector<SEventRecord> m_Events;
    std::vector<IInternetConnection*> m_Accepted;
    std::map<IInternetConnection*, std::string> m_Received;
    std::map<IInternetConnection*, int> m_Inside;
};

struct SCompletion
{
    const void* m_pSource;
    int m_iSent;
    int m_iResult;
};

class CCompletions : public IDataTransportHandler
{
public:
    bool HandleDataTransport(const void* pBlock, int iLength, int iResult) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_List.push_back({pBlock, iLength, iResult});
        return true;
    }
    std::vector<SCompletion> Take()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_List;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_List.size();
    }

private:
    std::mutex m_Mutex;
    std::vector<SCompletion> m_List;
};

// A plain blocking loopback socket for the other end.
int RawConnect(int iPort)
{
    int iSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<uint16_t>(iPort));
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval Timeout{10, 0};
    setsockopt(iSocket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof(Timeout));
    if (connect(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0)
    {
        close(iSocket);
        return -1;
    }
    return iSocket;
}

// A raw listening socket on a port of the system's choosing.
int RawListen(int* piPort, int iReceiveBuffer = 0)
{
    int iSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (iReceiveBuffer > 0)
        setsockopt(iSocket, SOL_SOCKET, SO_RCVBUF, &iReceiveBuffer, sizeof(iReceiveBuffer));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)));
    EXPECT_EQ(0, listen(iSocket, 16));
    socklen_t iLength = sizeof(Address);
    getsockname(iSocket, reinterpret_cast<sockaddr*>(&Address), &iLength);
    *piPort = ntohs(Address.sin_port);
    return iSocket;
}

uint8_t PatternByte(size_t uiOffset)
{
    return static_cast<uint8_t>((uiOffset * 7919u) >> 5);
}

class ReliableConnectionTest : public ::testing::Test
{
protected:
    ReliableConnectionTest() { m_Provider.SetTrafficListener(&m_Listener); }
    ~ReliableConnectionTest() override
    {
        m_ServerManager.DropAccepted();
        for (IInternetConnection* pConnection : m_Clients)
        {
            pConnection->Disconnect();
            pConnection->Release();
        }
        if (m_pServer)
        {
            m_pServer->Disconnect();
            m_pServer->Release();
        }
        EXPECT_EQ(0u, m_Listener.GetHandlerCount());
    }

    int StartServer()
    {
        int iPort = 0;
        m_pServer = m_Provider.CreateConnectionsServer("127.0.0.1", &iPort, &m_ServerManager);
        EXPECT_NE(nullptr, m_pServer);
        if (m_pServer)
            m_pServer->AddRef();
        return iPort;
    }
    IInternetConnection* NewClient()
    {
        IInternetConnection* pConnection = m_Provider.CreateReliableConnection();
        pConnection->AddRef();
        m_Clients.push_back(pConnection);
        return pConnection;
    }
    bool PumpUntil(const std::function<bool()>& Done, int iMaximumPasses = 1000)
    {
        for (int i = 0; i < iMaximumPasses; ++i)
        {
            if (Done())
                return true;
            m_Listener.Wait(10);
        }
        return Done();
    }
    // Connects a new client to our own server and waits until both ends are open.
    IInternetConnection* OpenPair(int iPort)
    {
        IInternetConnection* pClient = NewClient();
        size_t uiAccepted = m_ServerManager.AcceptedCount();
        EXPECT_TRUE(pClient->Connect("127.0.0.1", false, iPort, &m_ClientManager));
        EXPECT_TRUE(PumpUntil(
            [&] {
                return m_ClientManager.Count(eceOpened, pClient) == 1 &&
                       m_ServerManager.AcceptedCount() > uiAccepted;
            }));
        return pClient;
    }

    CSocketTrafficListener m_Listener;
    CSocketConnectionsProvider m_Provider;
    CRecordingManager m_ServerManager;
    CRecordingManager m_ClientManager;
    IConnectionsListener* m_pServer = nullptr;
    std::vector<IInternetConnection*> m_Clients;
};

TEST_F(ReliableConnectionTest, ServerReportsTheChosenPortAndStopsOnce)
{
    int iPort = StartServer();
    EXPECT_GT(iPort, 0);
    EXPECT_EQ(iPort, m_pServer->GetPort());
    EXPECT_EQ(1u, m_Listener.GetHandlerCount());

    int iSamePort = iPort;
    EXPECT_EQ(nullptr, m_Provider.CreateConnectionsServer("127.0.0.1", &iSamePort, &m_ServerManager));
    EXPECT_EQ(1u, m_Listener.GetHandlerCount());

    m_pServer->Disconnect();
    EXPECT_EQ(-1, m_pServer->GetPort());
    EXPECT_EQ(0u, m_Listener.GetHandlerCount());
    m_pServer->Disconnect();
    EXPECT_EQ(-1, m_pServer->GetPort());
}

// One readable event empties the system's queue of waiting clients, a bounded number per pass.
TEST_F(ReliableConnectionTest, OneReadableEventAcceptsTheWaitingClientsUpToTheBound)
{
    int iPort = StartServer();
    constexpr int CLIENTS = CConnectionsServer::MAXIMUM_ACCEPTS_PER_PASS + 6;
    static_assert(CLIENTS <= CConnectionsServer::LISTEN_BACKLOG, "every client waits in the queue");
    std::vector<int> Raw;
    for (int i = 0; i < CLIENTS; ++i)
    {
        Raw.push_back(RawConnect(iPort));
        ASSERT_GE(Raw.back(), 0);
    }
    EXPECT_EQ(eswrServed, m_Listener.Wait(1000));
    EXPECT_EQ(static_cast<size_t>(CConnectionsServer::MAXIMUM_ACCEPTS_PER_PASS),
              m_ServerManager.AcceptedCount());
    EXPECT_TRUE(PumpUntil([&] { return m_ServerManager.AcceptedCount() == CLIENTS; }));
    EXPECT_EQ(CLIENTS, m_ServerManager.Count(eceOpened));
    for (int iSocket : Raw)
        close(iSocket);
}

// Runs passes as a polling thread does: one that found nothing to poll waits before the next.
bool PollLikeAThread(CSocketTrafficListener& Listener, const std::function<bool()>& Done, int iPasses)
{
    for (int i = 0; i < iPasses && !Done(); ++i)
        if (Listener.Wait(10) != eswrServed)
            usleep(10000);
    return Done();
}

size_t CountMessagesStartingWith(CProcessLoggerScope& Logger, const std::string& Start)
{
    size_t uiCount = 0;
    for (const auto& Message : Logger->Messages())
        uiCount += Message.m_sText.rfind(Start, 0) == 0;
    return uiCount;
}

// Out of descriptors, accept fails while the client stays queued: the server rests and says so
// once, then accepts when descriptors are free again.
TEST_F(ReliableConnectionTest, AcceptOutOfDescriptorsRestsAndLogsOnce)
{
    int iPort = StartServer();
    int iRaw = RawConnect(iPort);
    ASSERT_GE(iRaw, 0);
    CProcessLoggerScope Logger(ellDebug);
    // The sanitizer checks an object's type once with a pipe of its own: let it see the logger
    // and the manager while descriptors are still free.
    LogFormatted(GetProcessLogger(), ellDebug, "%s", "before the descriptors run out");
    EXPECT_EQ(0u, m_ServerManager.AcceptedCount());
    rlimit Old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &Old));
    rlimit Low = Old;
    Low.rlim_cur = static_cast<rlim_t>(iRaw) + 16;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &Low));
    std::vector<int> Fillers;
    for (int iFiller; (iFiller = dup(iRaw)) >= 0;)
        Fillers.push_back(iFiller);
    const int iError = errno;
    PollLikeAThread(
        m_Listener, [] { return false; }, 30);
    const size_t uiAccepted = m_ServerManager.AcceptedCount();
    for (int iFiller : Fillers)
        close(iFiller);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &Old));
    EXPECT_EQ(EMFILE, iError);
    EXPECT_EQ(0u, uiAccepted);
    EXPECT_EQ(1u, CountMessagesStartingWith(Logger, "Failed to accept socket: socket error 24 = "));
    EXPECT_TRUE(PollLikeAThread(
        m_Listener, [&] { return m_ServerManager.AcceptedCount() == 1; }, 500));
    close(iRaw);
}

TEST_F(ReliableConnectionTest, BlocksArriveWholeInOrderAndCompleteOnce)
{
    int iPort = StartServer();
    IInternetConnection* pClient = OpenPair(iPort);
    ASSERT_EQ(ecsOpen, pClient->GetConnectionState());
    EXPECT_STREQ("127.0.0.1", pClient->GetLocalAddress());
    EXPECT_GT(pClient->GetLocalPort(), 0);
    IInternetConnection* pServerSide = m_ServerManager.Accepted(0);
    ASSERT_NE(nullptr, pServerSide);

    CCompletions Completions;
    std::vector<std::vector<uint8_t>> Blocks;
    std::string Expected;
    size_t uiOffset = 0;
    for (int i = 0; i < 60; ++i)
    {
        std::vector<uint8_t> Block(static_cast<size_t>(1 + (i * 977) % 20000));
        for (uint8_t& Byte : Block)
            Byte = PatternByte(uiOffset++);
        Blocks.push_back(std::move(Block));
    }
    for (auto& Block : Blocks)
    {
        int iLength = static_cast<int>(Block.size());
        ASSERT_TRUE(PumpUntil([&] { return pClient->GetAvailableWriteQueueLength() >= iLength; }));
        ASSERT_EQ(iLength, pClient->Send(Block.data(), iLength, &Completions));
        Expected.append(reinterpret_cast<const char*>(Block.data()), Block.size());
    }
    ASSERT_TRUE(PumpUntil(
        [&]
        {
            return m_ServerManager.Received(pServerSide).size() >= Expected.size() &&
                   Completions.Count() == Blocks.size() && m_ClientManager.Count(eceWritable, pClient) >= 1;
        }));
    EXPECT_EQ(Expected, m_ServerManager.Received(pServerSide));
    auto Done = Completions.Take();
    ASSERT_EQ(Blocks.size(), Done.size());
    for (size_t i = 0; i < Done.size(); ++i)
    {
        EXPECT_EQ(Blocks[i].data(), Done[i].m_pSource) << i;
        EXPECT_EQ(static_cast<int>(Blocks[i].size()), Done[i].m_iSent) << i;
        EXPECT_TRUE(Done[i].m_iResult == 0 || Done[i].m_iResult == CReliableConnection::RESULT_SENT_LATER)
            << i;
    }
    EXPECT_EQ(0, pClient->GetCurrentWriteQueueLength());
}

TEST_F(ReliableConnectionTest, SendRefusesWhatCannotBeQueuedWhole)
{
    IInternetConnection* pIdle = NewClient();
    uint8_t Data[16] = {};
    EXPECT_EQ(0, pIdle->Send(Data, 16, nullptr)); // not open
    EXPECT_EQ(0, pIdle->GetAvailableWriteQueueLength());
    EXPECT_EQ(CReliableConnection::MAXIMUM_BLOCK_BYTES, pIdle->GetMaximumWriteQueueLength());
    EXPECT_EQ(262104, pIdle->GetMaximumWriteQueueLength());
    EXPECT_TRUE(pIdle->HasReceiveTimeoutElapsed(0));
    EXPECT_FALSE(pIdle->Connect("no-such-host", false, 80, &m_ClientManager));
    EXPECT_EQ(ecsClosed, pIdle->GetConnectionState());
    EXPECT_FALSE(pIdle->Connect("127.0.0.1", false, 70000, &m_ClientManager));
    EXPECT_EQ(ecsClosed, pIdle->GetConnectionState());

    int iPort = StartServer();
    IInternetConnection* pClient = OpenPair(iPort);
    CCompletions Completions;
    EXPECT_EQ(5, pClient->Send(Data, 5, &Completions)); // something queued or in flight
    const int iQueued = pClient->GetCurrentWriteQueueLength();
    struct SCase
    {
        const void* m_pData;
        int m_iLength;
    } Cases[] = {{Data, 0}, {Data, -1}, {Data, -262144}, {nullptr, 4}};
    for (const SCase& Case : Cases)
    {
        EXPECT_EQ(0, pClient->Send(Case.m_pData, Case.m_iLength, &Completions)) << Case.m_iLength;
        EXPECT_EQ(iQueued, pClient->GetCurrentWriteQueueLength()) << Case.m_iLength;
    }
    std::vector<uint8_t> Huge(262105);
    EXPECT_EQ(0, pClient->Send(Huge.data(), 262105, &Completions));
    ASSERT_TRUE(PumpUntil([&] { return m_ServerManager.ReceivedTotal() == 5 && Completions.Count() == 1; }));
    EXPECT_EQ(5, Completions.Take()[0].m_iSent);
}

TEST_F(ReliableConnectionTest, PeerEndGivesClosedAndAcceptedConnectionsCannotReconnect)
{
    int iPort = StartServer();
    int iRaw = RawConnect(iPort);
    ASSERT_GE(iRaw, 0);
    ASSERT_TRUE(PumpUntil([&] { return m_ServerManager.AcceptedCount() == 1; }));
    IInternetConnection* pServerSide = m_ServerManager.Accepted(0);
    close(iRaw);
    ASSERT_TRUE(PumpUntil([&] { return m_ServerManager.Count(eceClosed, pServerSide) == 1; }));
    EXPECT_EQ(0, m_ServerManager.Count(eceReadable, pServerSide));
    EXPECT_EQ(ecsClosed, pServerSide->GetConnectionState());
    EXPECT_EQ(erqsClosed, pServerSide->GetReadQueueState());
    for (int i = 0; i < 5; ++i)
        m_Listener.Wait(1);
    EXPECT_EQ(1, m_ServerManager.Count(eceClosed, pServerSide));
    EXPECT_EQ(errCannotReopen, pServerSide->Reconnect());
    EXPECT_EQ(ecsClosed, pServerSide->GetConnectionState());
}

TEST_F(ReliableConnectionTest, ReconnectOpensAConnectedClientAgain)
{
    int iPort = StartServer();
    IInternetConnection* pClient = OpenPair(iPort);
    EXPECT_EQ(errConnecting, pClient->Reconnect());
    ASSERT_TRUE(PumpUntil([&] { return m_ClientManager.Count(eceOpened, pClient) == 2; }));
    EXPECT_EQ(ecsOpen, pClient->GetConnectionState());
    // The server sees the first connection end and the second one open.
    ASSERT_TRUE(PumpUntil(
        [&] { return m_ServerManager.AcceptedCount() == 2 && m_ServerManager.Count(eceClosed) == 1; }));
    pClient->Disconnect();
    EXPECT_EQ(errCannotReopen, pClient->Reconnect()); // the target was forgotten
}

TEST_F(ReliableConnectionTest, RefusedConnectGivesClosedOnly)
{
    int iPort = 0;
    close(RawListen(&iPort)); // a port on which nobody listens any more
    IInternetConnection* pClient = NewClient();
    if (pClient->Connect("127.0.0.1", false, iPort, &m_ClientManager))
    {
        ASSERT_TRUE(PumpUntil([&] { return m_ClientManager.Count(eceClosed, pClient) == 1; }));
    }
    for (int i = 0; i < 5; ++i)
        m_Listener.Wait(1);
    EXPECT_EQ(0, m_ClientManager.Count(eceOpened));
    EXPECT_EQ(0, m_ClientManager.Count(eceWritable));
    EXPECT_LE(m_ClientManager.Count(eceClosed), 1);
    EXPECT_EQ(ecsClosed, pClient->GetConnectionState());
}

bool HasMessage(CProcessLoggerScope& Logger, int iLevel, const std::string& Text)
{
    for (const auto& Message : Logger->Messages())
        if (Message.m_iLevel == iLevel && Message.m_sText == Text)
            return true;
    return false;
}

TEST_F(ReliableConnectionTest, FailuresAreLoggedWithTheSystemText)
{
    CProcessLoggerScope Logger(ellDebug);
    IInternetConnection* pClient = NewClient();
    uint8_t Data[16] = {};
    EXPECT_EQ(0, pClient->Send(Data, 16, nullptr));
    EXPECT_TRUE(HasMessage(Logger, ellError, "Sending 16 bytes to a connection which is not open!"));

    int iPort = 0;
    close(RawListen(&iPort));
    const std::string Target = "127.0.0.1:" + std::to_string(iPort);
    if (pClient->Connect("127.0.0.1", false, iPort, &m_ClientManager))
    {
        ASSERT_TRUE(PumpUntil([&] { return m_ClientManager.Count(eceClosed, pClient) == 1; }));
        bool bFound = false;
        for (const auto& Message : Logger->Messages())
            bFound = bFound || (Message.m_iLevel == ellError &&
                                Message.m_sText.rfind("Error 111 [Connection refused] in connection with " +
                                                          Target + " using 127.0.0.1:",
                                                      0) == 0);
        EXPECT_TRUE(bFound);
    }
    else
    {
        EXPECT_TRUE(
            HasMessage(Logger, ellError,
                       "Failed to connect a TCP client socket: socket error 111 = Connection refused"));
    }

    int iServerPort = StartServer();
    IInternetConnection* pOpen = OpenPair(iServerPort);
    EXPECT_EQ(0, pOpen->Send(Data, 0, nullptr));
    EXPECT_TRUE(HasMessage(
        Logger, ellWarning,
        "Invalid socket connection packet size to send in 127.0.0.1:" + std::to_string(iServerPort) + ": 0"));
    std::vector<uint8_t> Huge(262105);
    EXPECT_EQ(0, pOpen->Send(Huge.data(), 262105, nullptr));
    EXPECT_TRUE(HasMessage(Logger, ellWarning, "TCP Send: no place for block of size 262105"));
}

// A reader that takes its time makes the socket take blocks in parts; every block still arrives
// whole and in order and is completed once.
TEST_F(ReliableConnectionTest, SlowReaderForcesPartialWritesWithoutLoss)
{
    int iPort = 0;
    int iListener = RawListen(&iPort, 4096);
    IInternetConnection* pClient = NewClient();
    ASSERT_TRUE(pClient->Connect("127.0.0.1", false, iPort, &m_ClientManager));
    int iRaw = accept(iListener, nullptr, nullptr);
    ASSERT_GE(iRaw, 0);
    close(iListener);
    ASSERT_TRUE(PumpUntil([&] { return m_ClientManager.Count(eceOpened, pClient) == 1; }));

    constexpr size_t TOTAL = 6u << 20;
    constexpr int BLOCK = 50000;
    std::vector<uint8_t> Source(TOTAL);
    for (size_t i = 0; i < TOTAL; ++i)
        Source[i] = PatternByte(i);
    CCompletions Completions;
    size_t uiQueued = 0, uiReceived = 0;
    size_t uiBlocks = 0;
    bool bInOrder = true;
    uint8_t Buffer[8192];
    for (int iPass = 0; iPass < 100000 && (uiReceived < TOTAL || Completions.Count() < uiBlocks); ++iPass)
    {
        while (uiQueued < TOTAL && pClient->GetAvailableWriteQueueLength() >= BLOCK)
        {
            int iLength = static_cast<int>(std::min<size_t>(BLOCK, TOTAL - uiQueued));
            ASSERT_EQ(iLength, pClient->Send(Source.data() + uiQueued, iLength, &Completions));
            uiQueued += static_cast<size_t>(iLength);
            ++uiBlocks;
        }
        m_Listener.Wait(2);
        // Slow: a few kilobytes per pass, after the buffers had time to fill up.
        if (iPass > 20)
        {
            ssize_t iRead = recv(iRaw, Buffer, sizeof(Buffer), MSG_DONTWAIT);
            for (ssize_t i = 0; i < iRead; ++i)
                bInOrder = bInOrder && Buffer[i] == PatternByte(uiReceived + static_cast<size_t>(i));
            if (iRead > 0)
                uiReceived += static_cast<size_t>(iRead);
        }
    }
    EXPECT_EQ(TOTAL, uiReceived);
    EXPECT_TRUE(bInOrder);
    auto Done = Completions.Take();
    ASSERT_EQ(uiBlocks, Done.size());
    int iLater = 0;
    for (size_t i = 0; i < Done.size(); ++i)
    {
        EXPECT_EQ(Source.data() + i * BLOCK, Done[i].m_pSource);
        EXPECT_EQ(static_cast<int>(std::min<size_t>(BLOCK, TOTAL - i * BLOCK)), Done[i].m_iSent);
        iLater += Done[i].m_iResult == CReliableConnection::RESULT_SENT_LATER;
        EXPECT_TRUE(Done[i].m_iResult == 0 || Done[i].m_iResult == CReliableConnection::RESULT_SENT_LATER);
    }
    EXPECT_GT(iLater, 0) << "no block had to wait for the socket";
    close(iRaw);
}

// An owner that does not wait for the writable report after each send gets it only after a send
// that had to wait for the socket; the blocks and their completions stay as they were.
TEST_F(ReliableConnectionTest, WritableReportOnlyAfterSendsThatWaitedWhenAsked)
{
    int iPort = 0;
    int iListener = RawListen(&iPort, 4096);
    IInternetConnection* pClient = NewClient();
    pClient->SetWritableAfterEverySend(false);
    ASSERT_TRUE(pClient->Connect("127.0.0.1", false, iPort, &m_ClientManager));
    int iRaw = accept(iListener, nullptr, nullptr);
    ASSERT_GE(iRaw, 0);
    close(iListener);
    ASSERT_TRUE(PumpUntil([&] { return m_ClientManager.Count(eceOpened, pClient) == 1; }));

    constexpr int SMALL = 100;
    constexpr int SMALL_COUNT = 20;
    constexpr int LARGE = 200000;
    constexpr int MOST_LARGE = 64;
    std::vector<uint8_t> Source(SMALL * SMALL_COUNT + LARGE * MOST_LARGE);
    for (size_t i = 0; i < Source.size(); ++i)
        Source[i] = PatternByte(i);
    CCompletions Completions;
    for (int i = 0; i < SMALL_COUNT; ++i)
        ASSERT_EQ(SMALL, pClient->Send(Source.data() + i * SMALL, SMALL, &Completions));
    for (int i = 0; i < 5; ++i)
        m_Listener.Wait(1);
    EXPECT_EQ(0, m_ClientManager.Count(eceWritable, pClient));
    auto Done = Completions.Take();
    ASSERT_EQ(static_cast<size_t>(SMALL_COUNT), Done.size());
    for (const SCompletion& Completion : Done)
        EXPECT_EQ(0, Completion.m_iResult);

    // The peer reads nothing yet: large blocks fill the socket's buffers until one has to wait.
    size_t uiSent = SMALL * SMALL_COUNT;
    size_t uiBlocks = SMALL_COUNT;
    while (uiBlocks < SMALL_COUNT + MOST_LARGE && Completions.Count() == uiBlocks)
    {
        ASSERT_EQ(LARGE, pClient->Send(Source.data() + uiSent, LARGE, &Completions));
        uiSent += LARGE;
        ++uiBlocks;
    }
    ASSERT_LT(Completions.Count(), uiBlocks) << "no block had to wait for the socket";
    Source.resize(uiSent);
    std::vector<uint8_t> Received;
    uint8_t Buffer[65536];
    ASSERT_TRUE(PumpUntil(
        [&]
        {
            ssize_t iRead;
            while ((iRead = recv(iRaw, Buffer, sizeof(Buffer), MSG_DONTWAIT)) > 0)
                Received.insert(Received.end(), Buffer, Buffer + iRead);
            return Received.size() == Source.size() && m_ClientManager.Count(eceWritable, pClient) > 0;
        }));
    EXPECT_TRUE(Source == Received);
    EXPECT_EQ(1, m_ClientManager.Count(eceWritable, pClient));
    Done = Completions.Take();
    ASSERT_EQ(uiBlocks, Done.size());
    EXPECT_EQ(CReliableConnection::RESULT_SENT_LATER, Done.back().m_iResult);
    EXPECT_EQ(LARGE, Done.back().m_iSent);
    close(iRaw);
}

TEST_F(ReliableConnectionTest, ClosingMidSendAbortsEveryQueuedBlockInOrder)
{
    int iPort = 0;
    int iListener = RawListen(&iPort, 4096);
    IInternetConnection* pClient = NewClient();
    ASSERT_TRUE(pClient->Connect("127.0.0.1", false, iPort, &m_ClientManager));
    int iRaw = accept(iListener, nullptr, nullptr);
    ASSERT_GE(iRaw, 0);
    ASSERT_TRUE(PumpUntil([&] { return m_ClientManager.Count(eceOpened, pClient) == 1; }));

    // Nobody reads: fill the socket and then the queue, with blocks that the socket takes in parts.
    constexpr int BLOCK = 100000;
    constexpr int MOST = 60;
    std::vector<uint8_t> Source(size_t(BLOCK) * MOST, 0xAB);
    CCompletions Completions;
    int iBlocks = 0;
    for (int iPass = 0; iPass < 2000 && iBlocks < MOST; ++iPass)
    {
        if (pClient->Send(Source.data() + size_t(iBlocks) * BLOCK, BLOCK, &Completions) > 0)
            ++iBlocks;
        else if (pClient->GetCurrentWriteQueueLength() > 150000)
            break;
        m_Listener.Wait(1);
    }
    const size_t uiCompletedBefore = Completions.Count();
    ASSERT_LT(uiCompletedBefore, static_cast<size_t>(iBlocks));

    pClient->Disconnect();
    auto Done = Completions.Take();
    ASSERT_EQ(static_cast<size_t>(iBlocks), Done.size());
    for (size_t i = 0; i < Done.size(); ++i)
    {
        EXPECT_EQ(Source.data() + i * BLOCK, Done[i].m_pSource) << i;
        if (i >= uiCompletedBefore)
        {
            EXPECT_EQ(CReliableConnection::RESULT_ABORTED, Done[i].m_iResult) << i;
            EXPECT_LT(Done[i].m_iSent, BLOCK) << i;
        }
    }
    EXPECT_EQ(0, pClient->GetCurrentWriteQueueLength());
    EXPECT_EQ(0u, pClient->GetOldestQueuedDataTime());

    // A new connection of the same object carries nothing of the old queue.
    ASSERT_TRUE(pClient->Connect("127.0.0.1", false, iPort, &m_ClientManager));
    int iSecond = accept(iListener, nullptr, nullptr);
    ASSERT_GE(iSecond, 0);
    ASSERT_TRUE(PumpUntil([&] { return m_ClientManager.Count(eceOpened, pClient) == 2; }));
    for (int i = 0; i < 20; ++i)
        m_Listener.Wait(2);
    uint8_t Byte;
    EXPECT_EQ(-1, recv(iSecond, &Byte, 1, MSG_DONTWAIT));
    EXPECT_EQ(Completions.Count(), static_cast<size_t>(iBlocks));
    close(iSecond);
    close(iRaw);
    close(iListener);
}

// The polling threads of the engine: each pass waits on the listener for at most 20 ms.
class CPollingThread : public CSimpleThread
{
public:
    explicit CPollingThread(CSocketTrafficListener& Listener)
        : m_Listener(Listener)
    {
    }
    std::atomic<bool> m_bRun{true};
    std::atomic<int> m_iPasses{0};

protected:
    int ThreadMain(int) override
    {
        while (m_bRun)
        {
            m_Listener.Wait(20);
            ++m_iPasses;
        }
        return 0;
    }

private:
    CSocketTrafficListener& m_Listener;
};

TEST_F(ReliableConnectionTest, TwoPollingThreadsServeHundredsOfClients)
{
    constexpr int CLIENTS = 300;
    m_ServerManager.m_bEcho = true;
    int iPort = StartServer();
    CPollingThread First(m_Listener), Second(m_Listener);
    ASSERT_TRUE(First.StartThread("TVX Polling", 0));
    ASSERT_TRUE(Second.StartThread("TVX Polling", 0));

    std::vector<int> Clients;
    for (int i = 0; i < CLIENTS; ++i)
    {
        int iSocket = RawConnect(iPort);
        ASSERT_GE(iSocket, 0);
        Clients.push_back(iSocket);
    }
    for (int i = 0; i < CLIENTS; ++i)
    {
        std::string Message = "message " + std::to_string(i);
        ASSERT_EQ(static_cast<ssize_t>(Message.size()), send(Clients[i], Message.data(), Message.size(), 0));
    }
    int iEchoed = 0;
    for (int i = 0; i < CLIENTS; ++i)
    {
        std::string Message = "message " + std::to_string(i);
        std::string Echo(Message.size(), '\0');
        size_t uiHave = 0;
        while (uiHave < Echo.size())
        {
            ssize_t iRead = recv(Clients[i], &Echo[uiHave], Echo.size() - uiHave, 0);
            if (iRead <= 0)
                break;
            uiHave += static_cast<size_t>(iRead);
        }
        iEchoed += Echo == Message;
    }
    EXPECT_EQ(CLIENTS, iEchoed);
    for (int iSocket : Clients)
        close(iSocket);
    // Every closed client is reported closed once.
    for (int i = 0; i < 500 && m_ServerManager.Count(eceClosed) < CLIENTS; ++i)
        usleep(10000);
    EXPECT_EQ(CLIENTS, m_ServerManager.Count(eceClosed));

    First.m_bRun = false;
    Second.m_bRun = false;
    EXPECT_TRUE(First.WaitForExit(10000));
    EXPECT_TRUE(Second.WaitForExit(10000));
    EXPECT_GT(First.m_iPasses.load(), 0);
    EXPECT_GT(Second.m_iPasses.load(), 0);
    EXPECT_FALSE(m_ServerManager.m_bOverlap) << "one connection was served by two threads at once";
    EXPECT_EQ(CLIENTS, m_ServerManager.Count(eceOpened));
}

// A one-shot gate: the first thread to reach it stops until the test opens it (bounded).
class CGate
{
public:
    void Reach()
    {
        std::unique_lock<std::mutex> Guard(m_Mutex);
        m_bReached = true;
        m_Changed.notify_all();
        m_Changed.wait_for(Guard, std::chrono::seconds(20), [&] { return m_bOpen; });
    }
    bool WaitReached()
    {
        std::unique_lock<std::mutex> Guard(m_Mutex);
        return m_Changed.wait_for(Guard, std::chrono::seconds(20), [&] { return m_bReached; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_bOpen = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bReached = false;
    bool m_bOpen = false;
};

// Whether a flag is set within the time (the flag is set by another thread).
bool BecomesTrue(const std::atomic<bool>& bFlag, int iMilliseconds)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
    while (!bFlag && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bFlag;
}

class ReliableConnectionRawPeerTest : public ReliableConnectionTest
{
protected:
    ~ReliableConnectionRawPeerTest() override
    {
        test::SetReceiveHook(nullptr);
        for (int iSocket : m_RawSockets)
            close(iSocket);
    }
    // A client of ours connected to a raw socket; the raw end in *piRaw.
    IInternetConnection* OpenClientToRaw(int* piRaw)
    {
        if (m_iListener < 0)
        {
            m_iListener = RawListen(&m_iRawPort);
            m_RawSockets.push_back(m_iListener);
        }
        IInternetConnection* pClient = NewClient();
        EXPECT_TRUE(pClient->Connect("127.0.0.1", false, m_iRawPort, &m_ClientManager));
        *piRaw = accept(m_iListener, nullptr, nullptr);
        EXPECT_GE(*piRaw, 0);
        m_RawSockets.push_back(*piRaw);
        EXPECT_TRUE(PumpUntil([&] { return m_ClientManager.Count(eceOpened, pClient) == 1; }));
        return pClient;
    }
    static SocketHandle SocketOf(IInternetConnection* pConnection)
    {
        return static_cast<CReliableConnection*>(pConnection)->GetSocket();
    }

    int m_iListener = -1;
    int m_iRawPort = 0;
    std::vector<int> m_RawSockets;
};

// A read under way when another thread closes the connection still reads this connection's
// socket: the close waits for it, so the descriptor number cannot pass to another connection
// whose bytes the read would take.
TEST_F(ReliableConnectionRawPeerTest, ReceiveNeverReadsADescriptorClosedMeanwhile)
{
    m_ClientManager.m_bRead = false;
    int iRaw = -1;
    IInternetConnection* pClient = OpenClientToRaw(&iRaw);
    ASSERT_EQ(5, send(iRaw, "first", 5, 0));
    const SocketHandle Socket = SocketOf(pClient);
    CGate Gate;
    std::atomic<bool> bArmed{true};
    test::SetReceiveHook(
        [&](int iSocket, int iFlags)
        {
            if (iSocket == Socket && iFlags == 0 && bArmed.exchange(false))
                Gate.Reach();
        });
    std::string Read;
    std::thread Reader(
        [&]
        {
            char Buffer[64];
            for (int i = 0; i < 1000 && Read.empty(); ++i)
            {
                int iRead = pClient->Receive(Buffer, sizeof(Buffer));
                if (iRead > 0)
                    Read.assign(Buffer, static_cast<size_t>(iRead));
            }
        });
    ASSERT_TRUE(Gate.WaitReached());
    std::atomic<bool> bClosed{false};
    std::thread Closer(
        [&]
        {
            pClient->Disconnect();
            bClosed = true;
        });
    if (BecomesTrue(bClosed, 300))
    {
        // The descriptor was closed under the read: a new socket takes its number and has bytes.
        int iOther = RawConnect(m_iRawPort);
        int iOtherPeer = accept(m_iListener, nullptr, nullptr);
        EXPECT_EQ(Socket, iOther);
        EXPECT_EQ(5, send(iOtherPeer, "other", 5, 0));
        usleep(10000);
        Gate.Open();
        Reader.join();
        close(iOther);
        close(iOtherPeer);
    }
    else
    {
        Gate.Open();
        Reader.join();
    }
    Closer.join();
    EXPECT_NE("other", Read);
    EXPECT_EQ(ecsClosed, pClient->GetConnectionState());
}

// Another polling thread may read the bytes that made the socket readable before this thread
// handles the event: nothing waiting is not the peer's end.
TEST_F(ReliableConnectionRawPeerTest, ReadableEventAfterAnotherReaderKeepsTheConnection)
{
    m_ClientManager.m_bRead = false;
    int iRaw = -1;
    IInternetConnection* pClient = OpenClientToRaw(&iRaw);
    ASSERT_EQ(3, send(iRaw, "abc", 3, 0));
    ASSERT_TRUE(PumpUntil([&] { return m_ClientManager.Count(eceReadable, pClient) >= 1; }));
    char Buffer[16];
    EXPECT_EQ(3, pClient->Receive(Buffer, sizeof(Buffer)));
    const int iReadable = m_ClientManager.Count(eceReadable, pClient);
    static_cast<CReliableConnection*>(pClient)->HandleInput();
    EXPECT_EQ(ecsOpen, pClient->GetConnectionState());
    EXPECT_EQ(0, m_ClientManager.Count(eceClosed, pClient));
    EXPECT_EQ(iReadable, m_ClientManager.Count(eceReadable, pClient));
    ASSERT_EQ(1, send(iRaw, "d", 1, 0));
    ASSERT_TRUE(PumpUntil([&] { return m_ClientManager.Count(eceReadable, pClient) > iReadable; }));
    EXPECT_EQ(1, pClient->Receive(Buffer, sizeof(Buffer)));
    EXPECT_EQ('d', Buffer[0]);
}

// Checks, from inside a completion handler, that the connection's lock is free: another thread
// must be able to take it while the handler runs.
class CLockProbingCompletions : public CCompletions
{
public:
    bool HandleDataTransport(const void* pBlock, int iLength, int iResult) override
    {
        if (m_pConnection && !m_Probe.joinable())
        {
            auto pDone = std::make_shared<std::atomic<bool>>(false);
            IInternetConnection* pConnection = m_pConnection;
            m_Probe = std::thread(
                [pConnection, pDone]
                {
                    pConnection->GetOldestQueuedDataTime();
                    *pDone = true;
                });
            m_bLockFreeInHandler = BecomesTrue(*pDone, 5000);
        }
        return CCompletions::HandleDataTransport(pBlock, iLength, iResult);
    }
    ~CLockProbingCompletions()
    {
        if (m_Probe.joinable())
            m_Probe.join();
    }

    IInternetConnection* m_pConnection = nullptr;
    bool m_bLockFreeInHandler = false;

private:
    std::thread m_Probe;
};

TEST_F(ReliableConnectionRawPeerTest, AbortedBlocksAreToldWithTheLockFree)
{
    int iRaw = -1;
    IInternetConnection* pClient = OpenClientToRaw(&iRaw);
    CProcessLoggerScope Logger(ellDebug);
    // Nobody reads: blocks pile up in the queue behind a full socket.
    constexpr int BLOCK = 100000;
    std::vector<uint8_t> Source(size_t(BLOCK) * 40, 0x5A);
    CLockProbingCompletions Completions;
    int iBlocks = 0;
    for (int iPass = 0; iPass < 2000 && iBlocks < 40; ++iPass)
    {
        if (pClient->Send(Source.data() + size_t(iBlocks) * BLOCK, BLOCK, &Completions) > 0)
            ++iBlocks;
        else if (pClient->GetCurrentWriteQueueLength() > 150000)
            break;
        m_Listener.Wait(1);
    }
    const size_t uiBefore = Completions.Count();
    ASSERT_LT(uiBefore, static_cast<size_t>(iBlocks));
    Completions.m_pConnection = pClient;
    pClient->Disconnect();
    EXPECT_TRUE(Completions.m_bLockFreeInHandler);
    auto Done = Completions.Take();
    ASSERT_EQ(static_cast<size_t>(iBlocks), Done.size());
    for (size_t i = uiBefore; i < Done.size(); ++i)
        EXPECT_EQ(CReliableConnection::RESULT_ABORTED, Done[i].m_iResult) << i;
    EXPECT_EQ(0u, CountMessagesStartingWith(Logger, "Thread Relocking Error"));
}

// A thread that is not polling sends while the polling thread sits in a long poll that waits for
// input only: the blocks leave at once, not at the poll's time-out.
TEST_F(ReliableConnectionRawPeerTest, SendFromAnotherThreadDoesNotWaitForThePollTimeOut)
{
    int iRaw = -1;
    IInternetConnection* pClient = OpenClientToRaw(&iRaw);
    for (int i = 0; i < 3; ++i)
        m_Listener.Wait(1); // open and idle: polled for input only
    std::thread Sender(
        [&]
        {
            // Gives the polling thread time to be inside its poll; passes either way when fixed.
            usleep(100000);
            EXPECT_EQ(3, pClient->Send("one", 3, nullptr));
            EXPECT_EQ(3, pClient->Send("two", 3, nullptr));
        });
    const auto Start = std::chrono::steady_clock::now();
    std::string Received;
    for (int i = 0; i < 20 && Received.size() < 6; ++i)
    {
        m_Listener.Wait(30000);
        char Buffer[16];
        ssize_t iRead;
        while ((iRead = recv(iRaw, Buffer, sizeof(Buffer), MSG_DONTWAIT)) > 0)
            Received.append(Buffer, static_cast<size_t>(iRead));
    }
    const auto Elapsed = std::chrono::steady_clock::now() - Start;
    Sender.join();
    EXPECT_EQ("onetwo", Received);
    EXPECT_LT(Elapsed, std::chrono::seconds(15)) << "the second block waited for the poll's time-out";
}

// A block sent while nothing is queued leaves at once, also while the writable report of the send
// before it is still due (no poll pass between them); the report still comes. So a closing word
// sent right before a close reaches the peer ahead of the connection's end.
TEST_F(ReliableConnectionRawPeerTest, BlocksSentBeforeTheWritableReportLeaveAtOnce)
{
    int iRaw = -1;
    IInternetConnection* pClient = OpenClientToRaw(&iRaw);
    CCompletions Completions;
    ASSERT_EQ(3, pClient->Send("one", 3, &Completions));
    ASSERT_EQ(3, pClient->Send("two", 3, &Completions));
    auto Done = Completions.Take();
    ASSERT_EQ(2u, Done.size());
    EXPECT_EQ(0, Done[0].m_iResult);
    EXPECT_EQ(0, Done[1].m_iResult);
    ASSERT_TRUE(PumpUntil([&] { return m_ClientManager.Count(eceWritable, pClient) == 1; }));

    ASSERT_EQ(5, pClient->Send("three", 5, &Completions));
    ASSERT_EQ(3, pClient->Send("end", 3, &Completions));
    pClient->Disconnect();
    Done = Completions.Take();
    ASSERT_EQ(4u, Done.size());
    EXPECT_EQ(0, Done[2].m_iResult);
    EXPECT_EQ(0, Done[3].m_iResult);
    std::string Received;
    bool bEnded = false;
    ASSERT_TRUE(PumpUntil(
        [&]
        {
            char Buffer[16];
            ssize_t iRead;
            while ((iRead = recv(iRaw, Buffer, sizeof(Buffer), MSG_DONTWAIT)) > 0)
                Received.append(Buffer, static_cast<size_t>(iRead));
            bEnded = bEnded || iRead == 0;
            return bEnded;
        }));
    EXPECT_EQ("onetwothreeend", Received);
}

// A peer that sends its request and ends its side still gets the reply, then the end.
TEST_F(ReliableConnectionTest, HalfClosingPeerGetsItsRepliesBeforeTheEnd)
{
    m_ServerManager.m_bEcho = true;
    int iPort = StartServer();
    for (size_t uiSize : {size_t(5), size_t(60000)})
    {
        SCOPED_TRACE(uiSize);
        std::string Request(uiSize, '\0');
        for (size_t i = 0; i < uiSize; ++i)
            Request[i] = static_cast<char>(PatternByte(i));
        // Request and end are both waiting before the server takes the client in.
        int iRaw = RawConnect(iPort);
        ASSERT_GE(iRaw, 0);
        ASSERT_EQ(static_cast<ssize_t>(uiSize), send(iRaw, Request.data(), uiSize, 0));
        ASSERT_EQ(0, shutdown(iRaw, SHUT_WR));
        const int iClosedBefore = m_ServerManager.Count(eceClosed);
        std::string Reply;
        bool bEnded = false;
        for (int iPass = 0; iPass < 2000 && !bEnded; ++iPass)
        {
            m_Listener.Wait(5);
            char Buffer[65536];
            ssize_t iRead;
            while ((iRead = recv(iRaw, Buffer, sizeof(Buffer), MSG_DONTWAIT)) > 0)
                Reply.append(Buffer, static_cast<size_t>(iRead));
            bEnded = iRead == 0;
        }
        EXPECT_TRUE(bEnded);
        EXPECT_TRUE(Reply == Request) << Reply.size() << " of " << uiSize << " bytes came back";
        EXPECT_TRUE(PumpUntil([&] { return m_ServerManager.Count(eceClosed) == iClosedBefore + 1; }));
        close(iRaw);
    }
}

std::string PatternText(size_t uiSize)
{
    std::string Text(uiSize, '\0');
    for (size_t i = 0; i < uiSize; ++i)
        Text[i] = static_cast<char>(PatternByte(i));
    return Text;
}

// A peer that sends more than one readable report reads ahead at once and then ends its side:
// every byte it sent before the end reaches the receives, in order, whatever they ask for at a
// time, and the end then closes the connection once, without a readable event of its own.
TEST_F(ReliableConnectionTest, EveryByteSentBeforeThePeersEndIsReceived)
{
    constexpr int LOOKAHEAD = CReliableConnection::LOOKAHEAD_BYTES;
    struct SCase
    {
        size_t m_uiSize;
        int m_iReadCapacity;
        bool m_bClose; // close instead of ending the sending side only
    } Cases[] = {
        {1, 65536, false},
        {LOOKAHEAD - 1, 65536, true},
        {LOOKAHEAD, 65536, false},
        {LOOKAHEAD + 1, 65536, true},
        {3 * LOOKAHEAD + 5, 65536, false},
        {3 * LOOKAHEAD + 5, 1000, true},
        {LOOKAHEAD, LOOKAHEAD, false},
        {2 * LOOKAHEAD, LOOKAHEAD - 1, false},
        {200000, 65536, true},
        {200000, 3, false},
    };
    int iPort = StartServer();
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(testing::Message() << Case.m_uiSize << " bytes read " << Case.m_iReadCapacity
                                        << " at a time" << (Case.m_bClose ? ", then closed" : ""));
        m_ServerManager.m_iReadCapacity = Case.m_iReadCapacity;
        const std::string Sent = PatternText(Case.m_uiSize);
        const size_t uiAccepted = m_ServerManager.AcceptedCount();
        const int iClosedBefore = m_ServerManager.Count(eceClosed);
        int iRaw = RawConnect(iPort);
        ASSERT_GE(iRaw, 0);
        // From its own thread: the bytes may fill the socket before the pass takes any.
        std::thread Sender(
            [&]
            {
                size_t uiDone = 0;
                while (uiDone < Sent.size())
                {
                    const ssize_t iSent = send(iRaw, Sent.data() + uiDone, Sent.size() - uiDone, 0);
                    if (iSent <= 0)
                        break;
                    uiDone += static_cast<size_t>(iSent);
                }
                if (Case.m_bClose)
                    close(iRaw);
                else
                    shutdown(iRaw, SHUT_WR);
            });
        const bool bClosed =
            PumpUntil([&] { return m_ServerManager.Count(eceClosed) == iClosedBefore + 1; }, 3000);
        Sender.join();
        if (!Case.m_bClose)
            close(iRaw);
        ASSERT_TRUE(bClosed);
        ASSERT_EQ(uiAccepted + 1, m_ServerManager.AcceptedCount());
        IInternetConnection* pServerSide = m_ServerManager.Accepted(uiAccepted);
        const std::string Received = m_ServerManager.Received(pServerSide);
        EXPECT_TRUE(Received == Sent) << Received.size() << " of " << Sent.size() << " bytes received";
        EXPECT_EQ(1, m_ServerManager.Count(eceClosed, pServerSide));
        EXPECT_EQ(erqsClosed, pServerSide->GetReadQueueState());
    }
}

// Bytes a readable report read ahead and nobody took at once stay readable beside those the
// socket still holds: a reader that comes later finds them all and gets every one in order.
TEST_F(ReliableConnectionRawPeerTest, ALaterReaderGetsTheBytesReadAheadAndTheRest)
{
    constexpr size_t SIZE = 3 * CReliableConnection::LOOKAHEAD_BYTES + 5;
    m_ClientManager.m_bRead = false;
    int iRaw = -1;
    IInternetConnection* pClient = OpenClientToRaw(&iRaw);
    const std::string Sent = PatternText(SIZE);
    ASSERT_EQ(static_cast<ssize_t>(SIZE), send(iRaw, Sent.data(), SIZE, 0));
    ASSERT_TRUE(PumpUntil(
        [&]
        {
            return m_ClientManager.Count(eceReadable, pClient) >= 1 &&
                   pClient->GetAvailableReadQueueLength() == static_cast<int>(SIZE);
        }));
    EXPECT_EQ(erqsOpenDataSignalled, pClient->GetReadQueueState());
    CBufferedConnectionReader Reader(pClient, DEFAULT_READER_BUFFER_SIZE);
    std::string Received(SIZE, '\0');
    EXPECT_EQ(static_cast<int32_t>(SIZE), Reader.Read(Received.data(), static_cast<int32_t>(SIZE), true));
    EXPECT_TRUE(Received == Sent);
    EXPECT_EQ(0, pClient->GetAvailableReadQueueLength());
    EXPECT_EQ(erqsOpenNothingSignalled, pClient->GetReadQueueState());
    // Taken in parts: what is left stays readable until the last part.
    const int iReadable = m_ClientManager.Count(eceReadable, pClient);
    ASSERT_EQ(5, send(iRaw, "fghij", 5, 0));
    ASSERT_TRUE(PumpUntil([&] { return m_ClientManager.Count(eceReadable, pClient) > iReadable; }));
    EXPECT_EQ(5, pClient->GetAvailableReadQueueLength());
    char Buffer[8];
    EXPECT_EQ(2, pClient->Receive(Buffer, 2));
    EXPECT_EQ(erqsOpenDataSignalled, pClient->GetReadQueueState());
    EXPECT_EQ(3, pClient->GetAvailableReadQueueLength());
    EXPECT_EQ(3, pClient->Receive(Buffer + 2, sizeof(Buffer) - 2));
    EXPECT_EQ("fghij", std::string(Buffer, 5));
    EXPECT_EQ(erqsOpenNothingSignalled, pClient->GetReadQueueState());
    EXPECT_EQ(ecsOpen, pClient->GetConnectionState());
}

// A reset from the peer is a read error: the connection closes once with the system's text for
// it, and no readable event comes before.
TEST_F(ReliableConnectionTest, ResetByThePeerClosesWithTheReadError)
{
    CProcessLoggerScope Logger(ellDebug);
    int iPort = StartServer();
    int iRaw = RawConnect(iPort);
    ASSERT_GE(iRaw, 0);
    ASSERT_TRUE(PumpUntil([&] { return m_ServerManager.AcceptedCount() == 1; }));
    IInternetConnection* pServerSide = m_ServerManager.Accepted(0);
    const linger Abort{1, 0};
    ASSERT_EQ(0, setsockopt(iRaw, SOL_SOCKET, SO_LINGER, &Abort, sizeof(Abort)));
    close(iRaw);
    ASSERT_TRUE(PumpUntil([&] { return m_ServerManager.Count(eceClosed, pServerSide) == 1; }));
    EXPECT_EQ(0, m_ServerManager.Count(eceReadable, pServerSide));
    bool bFound = false;
    for (const auto& Message : Logger->Messages())
        bFound = bFound ||
                 (Message.m_iLevel == ellError &&
                  Message.m_sText.rfind("Error 104 [Connection reset by peer] in connection with", 0) == 0);
    EXPECT_TRUE(bFound);
    for (int i = 0; i < 5; ++i)
        m_Listener.Wait(1);
    EXPECT_EQ(1, m_ServerManager.Count(eceClosed, pServerSide));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
