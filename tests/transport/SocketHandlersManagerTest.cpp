#include "transport/SocketHandlersManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// A handler over one end of a socket pair that records the calls it gets.
class CRecordingHandler : public ISocketTrafficHandler
{
public:
    explicit CRecordingHandler(int iWanted = SOCKET_EVENT_READABLE)
        : m_iWanted(iWanted)
    {
        int Pair[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, Pair));
        m_Socket = Pair[0];
        m_Peer = Pair[1];
    }
    ~CRecordingHandler() override
    {
        if (m_Socket >= 0)
            close(m_Socket);
        if (m_Peer >= 0)
            close(m_Peer);
    }
    int32_t AddRef() override { return ++m_iReferences; }
    int32_t Release() override { return --m_iReferences; }

    int GetWantedEvents() override { return m_iWanted; }
    SocketHandle GetSocket() override { return m_Socket; }
    int HandleInput() override
    {
        Enter("in");
        if (m_pOnInput)
            m_pOnInput(this);
        Leave();
        return 42;
    }
    void AfterInput(int iResult) override { Record("after" + std::to_string(iResult)); }
    void HandleOutput() override
    {
        Enter("out");
        Leave();
    }
    void HandleError() override
    {
        Enter("err");
        Leave();
    }

    void ClosePeer()
    {
        close(m_Peer);
        m_Peer = -1;
    }
    void PokePeer() { ASSERT_EQ(1, write(m_Peer, "x", 1)); }
    std::vector<std::string> TakeCalls()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return std::move(m_Calls);
    }

    std::atomic<int32_t> m_iReferences{0};
    std::atomic<int> m_iWanted;
    std::atomic<int> m_iInside{0};
    std::atomic<int> m_iMaxInside{0};
    std::atomic<int> m_iServed{0};
    void (*m_pOnInput)(CRecordingHandler*) = nullptr;
    CSocketHandlersManager* m_pManager = nullptr;

private:
    void Record(const std::string& Call)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Calls.push_back(Call);
    }
    void Enter(const char* szCall)
    {
        int iInside = ++m_iInside;
        int iMax = m_iMaxInside;
        while (iInside > iMax && !m_iMaxInside.compare_exchange_weak(iMax, iInside))
        {
        }
        // Recorded before it is counted: a test that sees the count then reads the calls.
        Record(szCall);
        ++m_iServed;
    }
    void Leave() { --m_iInside; }

    int m_Socket;
    int m_Peer;
    std::mutex m_Mutex;
    std::vector<std::string> m_Calls;
};

TEST(SocketHandlersManagerTest, NothingToPollWithoutHandlersOrWantedEvents)
{
    CSocketHandlersManager Manager;
    EXPECT_EQ(eswrNothingToPoll, Manager.Wait(1000));

    CRecordingHandler Handler(0);
    Manager.AddHandler(&Handler);
    EXPECT_EQ(eswrNothingToPoll, Manager.Wait(1000));
    Manager.RemoveHandler(&Handler);
    EXPECT_EQ(0, Handler.m_iReferences.load());
}

TEST(SocketHandlersManagerTest, OneRegistrationPerSocketAndRemovalBySocket)
{
    CSocketHandlersManager Manager;
    CRecordingHandler First, Other;
    Manager.AddHandler(&First);
    EXPECT_EQ(1, First.m_iReferences.load());
    Manager.AddHandler(&First);
    EXPECT_EQ(1, First.m_iReferences.load());
    EXPECT_EQ(1u, Manager.GetHandlerCount());
    Manager.RemoveHandler(&Other); // not registered: nothing happens
    EXPECT_EQ(1u, Manager.GetHandlerCount());
    Manager.RemoveHandler(&First);
    EXPECT_EQ(0u, Manager.GetHandlerCount());
    EXPECT_EQ(0, First.m_iReferences.load());
}

TEST(SocketHandlersManagerTest, TimeOutWhenNothingIsReady)
{
    CSocketHandlersManager Manager;
    CRecordingHandler Handler;
    Manager.AddHandler(&Handler);
    EXPECT_EQ(eswrTimedOut, Manager.Wait(5));
    EXPECT_TRUE(Handler.TakeCalls().empty());
    Manager.RemoveHandler(&Handler);
}

TEST(SocketHandlersManagerTest, AWaitOfLessThanAMillisecondWaitsThatLong)
{
    CSocketHandlersManager Manager;
    CRecordingHandler Handler;
    Manager.AddHandler(&Handler);
    // A job due this soon used to be polled for in a loop: such a wait returned at once. A wait
    // never ends early, so only the lower bound is checked.
    for (uint64_t uiMicroseconds : {300u, 700u, 1500u})
    {
        const auto Start = std::chrono::steady_clock::now();
        EXPECT_EQ(eswrTimedOut, Manager.WaitMicroseconds(uiMicroseconds));
        const auto Waited =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - Start);
        EXPECT_GE(static_cast<uint64_t>(Waited.count()), uiMicroseconds);
    }
    EXPECT_TRUE(Handler.TakeCalls().empty());
    Manager.RemoveHandler(&Handler);
}

TEST(SocketHandlersManagerTest, InputAndAfterInputComeBeforeErrorAndOutput)
{
    CSocketHandlersManager Manager;
    CRecordingHandler Handler(SOCKET_EVENT_READABLE | SOCKET_EVENT_WRITABLE);
    Manager.AddHandler(&Handler);
    Handler.PokePeer();
    EXPECT_EQ(eswrServed, Manager.Wait(1000));
    EXPECT_EQ((std::vector<std::string>{"in", "after42", "out"}), Handler.TakeCalls());

    Handler.m_iWanted = SOCKET_EVENT_READABLE;
    Handler.ClosePeer(); // readable (end of stream) and hung up in one pass
    EXPECT_EQ(eswrServed, Manager.Wait(1000));
    EXPECT_EQ((std::vector<std::string>{"in", "after42", "err"}), Handler.TakeCalls());
    Manager.RemoveHandler(&Handler);
}

TEST(SocketHandlersManagerTest, HandlerRemovedDuringThePassIsStillServedInIt)
{
    CSocketHandlersManager Manager;
    CRecordingHandler Handler(SOCKET_EVENT_READABLE | SOCKET_EVENT_WRITABLE);
    Handler.m_pManager = &Manager;
    Handler.m_pOnInput = [](CRecordingHandler* pSelf) { pSelf->m_pManager->RemoveHandler(pSelf); };
    Manager.AddHandler(&Handler);
    Handler.PokePeer();
    EXPECT_EQ(eswrServed, Manager.Wait(1000));
    EXPECT_EQ((std::vector<std::string>{"in", "after42", "out"}), Handler.TakeCalls());
    EXPECT_EQ(0u, Manager.GetHandlerCount());
    EXPECT_EQ(0, Handler.m_iReferences.load());
}

TEST(SocketHandlersManagerTest, TwoPollingThreadsNeverServeOneSocketAtOnce)
{
    CSocketHandlersManager Manager;
    std::vector<std::unique_ptr<CRecordingHandler>> Handlers;
    for (int i = 0; i < 40; ++i)
    {
        // Always readable and writable: every pass finds every idle socket ready.
        Handlers.push_back(
            std::make_unique<CRecordingHandler>(SOCKET_EVENT_READABLE | SOCKET_EVENT_WRITABLE));
        Handlers.back()->PokePeer();
        Manager.AddHandler(Handlers.back().get());
    }
    auto Poll = [&]
    {
        for (int i = 0; i < 300; ++i)
            Manager.Wait(50);
    };
    std::thread A(Poll), B(Poll);
    A.join();
    B.join();
    for (auto& pHandler : Handlers)
    {
        EXPECT_EQ(1, pHandler->m_iMaxInside.load());
        EXPECT_GT(pHandler->m_iServed.load(), 0);
        Manager.RemoveHandler(pHandler.get());
    }
}

// Holds the manager's lock (it is asked for its events under it) until it is let go.
class CStallingHandler : public CRecordingHandler
{
public:
    int GetWantedEvents() override
    {
        if (!m_bStalled.exchange(true))
        {
            m_Inside = true;
            while (!m_bGo)
                std::this_thread::yield();
        }
        return SOCKET_EVENT_READABLE;
    }
    std::atomic<bool> m_bStalled{false};
    std::atomic<bool> m_Inside{false};
    std::atomic<bool> m_bGo{false};
};

TEST(SocketHandlersManagerTest, LockHeldLongerThanTheTimeOutGivesTimedOut)
{
    CSocketHandlersManager Manager;
    CStallingHandler Handler;
    Manager.AddHandler(&Handler);
    std::thread Holder([&] { Manager.Wait(10); });
    while (!Handler.m_Inside)
        std::this_thread::yield();
    EXPECT_EQ(eswrTimedOut, Manager.Wait(20));
    Handler.m_bGo = true;
    Holder.join();
    Manager.RemoveHandler(&Handler);
}

TEST(SocketHandlersManagerTest, LargeSetsServeOnlyTheReadySockets)
{
    CSocketHandlersManager Manager;
    std::vector<std::unique_ptr<CRecordingHandler>> Handlers;
    for (int i = 0; i < 300; ++i)
    {
        Handlers.push_back(std::make_unique<CRecordingHandler>());
        Manager.AddHandler(Handlers.back().get());
    }
    Handlers[299]->PokePeer();
    Handlers[0]->PokePeer();
    EXPECT_EQ(eswrServed, Manager.Wait(1000));
    EXPECT_EQ(1, Handlers[0]->m_iServed.load());
    EXPECT_EQ(1, Handlers[299]->m_iServed.load());
    EXPECT_EQ(0, Handlers[150]->m_iServed.load());
    Manager.TakePollTime();
    EXPECT_EQ(eswrServed, Manager.Wait(1000));
    Manager.TakePollTime();
    EXPECT_EQ(0u, Manager.TakePollTime()); // taking the time resets it
    for (auto& pHandler : Handlers)
        Manager.RemoveHandler(pHandler.get());
}

// A handler whose last reference goes while the manager shuts down, and which then removes itself
// and another handler from the manager (as a closing connection does).
class CSelfRemovingHandler : public CRecordingHandler
{
public:
    int32_t Release() override
    {
        const int32_t iLeft = --m_iReferences;
        if (iLeft == 0 && m_pManager)
        {
            m_pManager->RemoveHandler(this);
            if (m_pOther)
                m_pManager->RemoveHandler(m_pOther);
        }
        return iLeft;
    }
    CRecordingHandler* m_pOther = nullptr;
};

TEST(SocketHandlersManagerTest, ShutdownReleasesHandlersThatRemoveThemselves)
{
    auto* pManager = new CSocketHandlersManager();
    constexpr size_t HANDLERS = 8;
    CSelfRemovingHandler Handlers[HANDLERS];
    for (size_t i = 0; i < HANDLERS; ++i)
    {
        Handlers[i].m_pManager = pManager;
        // Each takes the next one out of the map too, under the walk.
        Handlers[i].m_pOther = &Handlers[(i + 1) % HANDLERS];
        pManager->AddHandler(&Handlers[i]);
    }
    EXPECT_EQ(HANDLERS, pManager->GetHandlerCount());
    delete pManager;
    for (const CSelfRemovingHandler& Handler : Handlers)
        EXPECT_EQ(0, Handler.m_iReferences.load());
}

TEST(SocketHandlersManagerTest, PollCounterWrapsFromItsLargestValue)
{
    CSocketHandlersManager Manager;
    Manager.SetPollCounter(INT32_MAX);
    CRecordingHandler Handler;
    Manager.AddHandler(&Handler);
    Handler.PokePeer();
    EXPECT_EQ(eswrServed, Manager.Wait(1000));
    EXPECT_EQ(INT32_MIN, Manager.GetPollCounter());
    EXPECT_EQ(eswrServed, Manager.Wait(1000)); // the byte is still there
    EXPECT_EQ(INT32_MIN + 1, Manager.GetPollCounter());
    Manager.RemoveHandler(&Handler);
}

// The poll time is the time spent inside the poll, in microseconds: not less than a time-out that
// passed with nothing ready, not more than the wait as the caller saw it.
TEST(SocketHandlersManagerTest, PollTimeIsTheTimeSpentInsideThePoll)
{
    CSocketHandlersManager Manager;
    CRecordingHandler Handler;
    Manager.AddHandler(&Handler);
    Manager.TakePollTime();
    for (uint32_t uiMilliseconds : {1u, 20u, 60u})
    {
        const auto Start = std::chrono::steady_clock::now();
        EXPECT_EQ(eswrTimedOut, Manager.Wait(uiMilliseconds));
        const auto Waited =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - Start);
        const uint64_t uiPollTime = Manager.TakePollTime();
        EXPECT_GE(uiPollTime, uint64_t(uiMilliseconds) * 1000 * 99 / 100) << uiMilliseconds;
        EXPECT_LE(uiPollTime, uint64_t(Waited.count()) * 101 / 100 + 50) << uiMilliseconds;
    }
    EXPECT_EQ(0u, Manager.TakePollTime());
    Manager.RemoveHandler(&Handler);
}

// Events a handler starts to want while it is served are watched from the next pass on, without
// a wake; events it keeps wanting stay watched.
TEST(SocketHandlersManagerTest, EventsWantedWhileServedAreWatchedAfterIt)
{
    CSocketHandlersManager Manager;
    CRecordingHandler Handler(SOCKET_EVENT_READABLE);
    Manager.AddHandler(&Handler);
    Handler.PokePeer();
    EXPECT_EQ(eswrServed, Manager.Wait(1000));
    EXPECT_EQ(eswrServed, Manager.Wait(1000)); // the byte stays unread
    EXPECT_EQ((std::vector<std::string>{"in", "after42", "in", "after42"}), Handler.TakeCalls());
    EXPECT_EQ(1u, Manager.GetWatchedCount());
    Handler.m_pOnInput = [](CRecordingHandler* pSelf)
    { pSelf->m_iWanted = SOCKET_EVENT_READABLE | SOCKET_EVENT_WRITABLE; };
    EXPECT_EQ(eswrServed, Manager.Wait(1000));
    EXPECT_EQ((std::vector<std::string>{"in", "after42"}), Handler.TakeCalls());
    Handler.m_pOnInput = nullptr;
    EXPECT_EQ(eswrServed, Manager.Wait(1000));
    EXPECT_EQ((std::vector<std::string>{"in", "after42", "out"}), Handler.TakeCalls());
    Manager.RemoveHandler(&Handler);
    EXPECT_EQ(0u, Manager.GetWatchedCount());
}

// A handler that starts wanting output while another thread's poll waits for its input only has
// that poll end at once, so the output is served long before the poll's time-out.
TEST(SocketHandlersManagerTest, WakeEndsAPollThatDoesNotWaitForWhatIsNowWanted)
{
    CSocketHandlersManager Manager;
    CRecordingHandler Handler(SOCKET_EVENT_READABLE);
    Manager.AddHandler(&Handler);
    std::atomic<bool> bStop{false};
    std::atomic<int> iTimedOut{0};
    std::thread Poller(
        [&]
        {
            while (!bStop)
                if (Manager.Wait(30000) == eswrTimedOut)
                    ++iTimedOut;
        });
    const auto Start = std::chrono::steady_clock::now();
    usleep(50000); // most likely inside its poll by now; the test holds either way
    Handler.m_iWanted = SOCKET_EVENT_READABLE | SOCKET_EVENT_WRITABLE;
    Manager.WakeHandler(&Handler);
    while (Handler.m_iServed == 0 && std::chrono::steady_clock::now() - Start < std::chrono::seconds(20))
        usleep(1000);
    const auto Elapsed = std::chrono::steady_clock::now() - Start;
    const std::vector<std::string> Calls = Handler.TakeCalls();
    ASSERT_FALSE(Calls.empty());
    EXPECT_EQ("out", Calls[0]);
    EXPECT_LT(Elapsed, std::chrono::seconds(10));
    // Stop: wanting nothing, the poller finds nothing to poll and goes round without waiting.
    bStop = true;
    Handler.m_iWanted = 0;
    Manager.WakeHandler(&Handler);
    Handler.PokePeer();
    Poller.join();
    Manager.RemoveHandler(&Handler);
}

TEST(SocketHandlersManagerTest, WakePollsEndsThePollUnderWay)
{
    CSocketHandlersManager Manager;
    CRecordingHandler Handler(SOCKET_EVENT_READABLE);
    Manager.AddHandler(&Handler);
    // A poll holding an idle socket, with a time-out no test waits for.
    std::atomic<bool> bEnded{false};
    int iResult = 0;
    std::thread Poller(
        [&]
        {
            iResult = Manager.Wait(0x7FFFFFFF);
            bEnded = true;
        });
    // A wake reaches only a poll already under way, so it is repeated until the poll has ended.
    const auto Start = std::chrono::steady_clock::now();
    while (!bEnded && std::chrono::steady_clock::now() - Start < std::chrono::seconds(20))
    {
        Manager.WakePolls();
        usleep(2000);
    }
    const bool bWoken = bEnded;
    // Whatever happened, the poll must end before the test does.
    Handler.PokePeer();
    Poller.join();
    EXPECT_TRUE(bWoken);
    EXPECT_EQ(eswrTimedOut, iResult);
    EXPECT_TRUE(Handler.TakeCalls().empty());
    Manager.RemoveHandler(&Handler);
}

// Counts how often the manager asks for the wanted events.
class CAskCountingHandler : public CRecordingHandler
{
public:
    using CRecordingHandler::CRecordingHandler;
    int GetWantedEvents() override
    {
        ++m_iAsked;
        return CRecordingHandler::GetWantedEvents();
    }
    std::atomic<int> m_iAsked{0};
};

// A pass asks only the sockets that are ready or were served, not every registration: the idle
// ones are asked once, when they are first watched.
TEST(SocketHandlersManagerTest, APassAsksOnlyTheReadyAndServedSockets)
{
    CSocketHandlersManager Manager;
    std::vector<std::unique_ptr<CAskCountingHandler>> Handlers;
    for (int i = 0; i < 200; ++i)
    {
        Handlers.push_back(std::make_unique<CAskCountingHandler>());
        Manager.AddHandler(Handlers.back().get());
    }
    Handlers[7]->PokePeer();
    EXPECT_EQ(eswrServed, Manager.Wait(1000));
    EXPECT_EQ(200u, Manager.GetWatchedCount());
    const int iIdleAsks = Handlers[100]->m_iAsked.load();
    EXPECT_EQ(1, iIdleAsks);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(eswrServed, Manager.Wait(1000)); // the byte stays unread
    EXPECT_EQ(6, Handlers[7]->m_iServed.load());
    for (size_t i = 0; i < Handlers.size(); ++i)
    {
        if (i != 7)
        {
            EXPECT_EQ(iIdleAsks, Handlers[i]->m_iAsked.load()) << i;
            EXPECT_EQ(0, Handlers[i]->m_iServed.load()) << i;
        }
    }
    for (auto& pHandler : Handlers)
        Manager.RemoveHandler(pHandler.get());
    EXPECT_EQ(0u, Manager.GetWatchedCount());
}

// A handler that wants nothing is left out of the poll set and asked again at every pass, so it is
// served as soon as it wants something, without a wake; one that stops wanting after it was served
// leaves the set.
TEST(SocketHandlersManagerTest, AHandlerThatWantsNothingIsAskedAgainAtEveryPass)
{
    CSocketHandlersManager Manager;
    CAskCountingHandler Handler(0);
    Manager.AddHandler(&Handler);
    Handler.PokePeer();
    EXPECT_EQ(eswrNothingToPoll, Manager.Wait(1000));
    EXPECT_EQ(eswrNothingToPoll, Manager.Wait(1000));
    EXPECT_EQ(2, Handler.m_iAsked.load());
    EXPECT_EQ(0u, Manager.GetWatchedCount());

    Handler.m_iWanted = SOCKET_EVENT_READABLE;
    EXPECT_EQ(eswrServed, Manager.Wait(1000));
    EXPECT_EQ((std::vector<std::string>{"in", "after42"}), Handler.TakeCalls());
    EXPECT_EQ(1u, Manager.GetWatchedCount());

    // Served, then wanting nothing: out of the set after the pass.
    Handler.m_pOnInput = [](CRecordingHandler* pSelf) { pSelf->m_iWanted = 0; };
    EXPECT_EQ(eswrServed, Manager.Wait(1000));
    EXPECT_EQ(0u, Manager.GetWatchedCount());
    EXPECT_EQ(eswrNothingToPoll, Manager.Wait(1000));
    Manager.RemoveHandler(&Handler);
    EXPECT_EQ(0, Handler.m_iReferences.load());
}

// A readable socket that is reported while its handler now wants only output is not served as
// input; the set follows what the handler wants from then on.
TEST(SocketHandlersManagerTest, EventsNoLongerWantedAreNotServed)
{
    CSocketHandlersManager Manager;
    CRecordingHandler Handler(SOCKET_EVENT_READABLE);
    Manager.AddHandler(&Handler);
    EXPECT_EQ(eswrTimedOut, Manager.Wait(1));  // watched for input now
    Handler.m_iWanted = SOCKET_EVENT_WRITABLE; // changed without a wake: only growth needs one
    Handler.PokePeer();
    // Reported readable, but input is no longer wanted; the set then watches for output.
    const int iFirst = Manager.Wait(1000);
    std::vector<std::string> Calls = Handler.TakeCalls();
    if (iFirst == eswrTimedOut)
    {
        EXPECT_TRUE(Calls.empty());
        EXPECT_EQ(eswrServed, Manager.Wait(1000));
        Calls = Handler.TakeCalls();
    }
    EXPECT_EQ((std::vector<std::string>{"out"}), Calls);
    Manager.RemoveHandler(&Handler);
}

// A handle the kernel will not watch (a regular file) is reported to its handler as an error, as
// an invalid handle is, and the other sockets are still served in that pass.
TEST(SocketHandlersManagerTest, AHandleThePollSetRefusesIsReportedAsAnError)
{
    CSocketHandlersManager Manager;
    class CFileHandler : public CRecordingHandler
    {
    public:
        CFileHandler()
        {
            char szPath[] = "/tmp/tvx-shm-XXXXXX";
            m_File = mkstemp(szPath);
            unlink(szPath);
        }
        ~CFileHandler() override { close(m_File); }
        SocketHandle GetSocket() override { return m_File; }
        int m_File;
    } File;
    ASSERT_GE(File.m_File, 0);
    CRecordingHandler Ready;
    Manager.AddHandler(&File);
    Manager.AddHandler(&Ready);
    Ready.PokePeer();
    EXPECT_EQ(eswrServed, Manager.Wait(1000));
    EXPECT_EQ((std::vector<std::string>{"err"}), File.TakeCalls());
    EXPECT_EQ((std::vector<std::string>{"in", "after42"}), Ready.TakeCalls());
    Manager.RemoveHandler(&File);
    Manager.RemoveHandler(&Ready);
    EXPECT_EQ(0, File.m_iReferences.load());
}

// A socket removed while another thread waits is no longer watched nor served; registering it
// again watches it again.
TEST(SocketHandlersManagerTest, RemovalDuringAWaitStopsWatchingTheSocket)
{
    CSocketHandlersManager Manager;
    CRecordingHandler Handler(SOCKET_EVENT_READABLE);
    CRecordingHandler Other(SOCKET_EVENT_READABLE);
    Manager.AddHandler(&Handler);
    Manager.AddHandler(&Other);
    EXPECT_EQ(eswrTimedOut, Manager.Wait(1));
    EXPECT_EQ(2u, Manager.GetWatchedCount());
    std::atomic<int> iResult{0};
    std::thread Poller([&] { iResult = Manager.Wait(30000); });
    Manager.RemoveHandler(&Handler);
    EXPECT_EQ(1u, Manager.GetWatchedCount());
    Handler.PokePeer(); // not watched: does not end the wait
    Other.PokePeer();   // ends it
    Poller.join();
    EXPECT_EQ(eswrServed, iResult.load());
    EXPECT_TRUE(Handler.TakeCalls().empty());
    EXPECT_EQ((std::vector<std::string>{"in", "after42"}), Other.TakeCalls());
    Manager.AddHandler(&Handler);
    EXPECT_EQ(eswrServed, Manager.Wait(1000));
    EXPECT_EQ((std::vector<std::string>{"in", "after42"}), Handler.TakeCalls());
    Manager.RemoveHandler(&Handler);
    Manager.RemoveHandler(&Other);
}

// Two threads waiting at once both end on one WakePolls.
TEST(SocketHandlersManagerTest, WakePollsEndsEveryWaitUnderWay)
{
    CSocketHandlersManager Manager;
    CRecordingHandler Handler(SOCKET_EVENT_READABLE);
    Manager.AddHandler(&Handler);
    EXPECT_EQ(eswrTimedOut, Manager.Wait(1));
    std::atomic<int> iEnded{0};
    auto Poll = [&]
    {
        Manager.Wait(0x7FFFFFFF);
        ++iEnded;
    };
    std::thread A(Poll), B(Poll);
    const auto Start = std::chrono::steady_clock::now();
    while (iEnded < 2 && std::chrono::steady_clock::now() - Start < std::chrono::seconds(20))
    {
        Manager.WakePolls();
        usleep(2000);
    }
    const int iWoken = iEnded;
    // Whatever happened, the waits must end before the test does.
    while (iEnded < 2)
    {
        Handler.PokePeer();
        usleep(1000);
    }
    A.join();
    B.join();
    EXPECT_EQ(2, iWoken);
    Manager.RemoveHandler(&Handler);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
