#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <pthread.h>
#include <thread>

#include "foundation/Scheduler.h"
#include "manager/ManagementPollingThread.h"
#include "platform/os/CreationFaults.h"
#include "tests/manager/ManagerTestSupport.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr const char* POLLING_THREAD_NAME = "TVX Polling";

TEST(ManagementPollingThreadTest, WaitFollowsTheNextTask)
{
    struct SCase
    {
        bool m_bHasNext;
        int64_t m_iMicroseconds;
        uint32_t m_uiWait;
    } aCases[] = {
        {false, 0, 100}, {true, 40000, 40}, {true, 500, 0},      {true, 999, 0},      {true, 1000, 1},
        {true, 1001, 2}, {true, 49300, 50}, {true, 99999, 100},  {true, 100000, 100}, {true, 1000000, 100},
        {true, 0, 0},    {true, -5000, 0},  {false, 40000, 100},
    };
    for (const SCase& Case : aCases)
        EXPECT_EQ(Case.m_uiWait,
                  CManagementPollingThread::ComputeWaitMilliseconds(Case.m_bHasNext, Case.m_iMicroseconds))
            << Case.m_iMicroseconds;
}

void NoOp(IScheduler*, uintptr_t, uintptr_t, bool*) {}

TEST(ManagementPollingThreadTest, PassesWaitForTheNextTaskAndOnTheirEventWhenNothingIsPolled)
{
    CSteppedTrafficListener Listener;
    CManagerHolder Manager = MakeTestManager();
    Manager->Start();
    CManualClockScheduler* pScheduler = Manager->GetManualScheduler();
    ASSERT_EQ(1, Manager->StartPollingThreads(&Listener, 1));

    // Nothing due before the every-second job: the longest wait.
    EXPECT_EQ(100u, Listener.WaitForCall(1));
    // Tasks scheduled from this thread shorten the next pass's wait.
    pScheduler->Schedule(40000, "in 40 ms", nullptr, &NoOp, nullptr, 0, 0);
    Listener.Permit(eswrServed);
    EXPECT_EQ(40u, Listener.WaitForCall(2));
    pScheduler->Schedule(500, "in 500 us", nullptr, &NoOp, nullptr, 0, 0);
    Listener.Permit(eswrTimedOut);
    EXPECT_EQ(0u, Listener.WaitForCall(3));
    // A job within a millisecond is waited for to the microsecond, not polled for.
    EXPECT_EQ(std::vector<uint64_t>{500}, Listener.GetMicrosecondWaits());

    // Served or busy: straight to the next pass, no wait on the own event.
    CManagementPollingThread* pThread = Manager->GetPollingThread();
    ASSERT_NE(nullptr, pThread);
    EXPECT_EQ(0u, pThread->GetEventWaitCount());
    // Nothing to poll: the thread waits on its own event (for the 0 ms left), then polls again.
    Listener.Permit(eswrNothingToPoll);
    EXPECT_EQ(0u, Listener.WaitForCall(4));
    EXPECT_EQ(1u, pThread->GetEventWaitCount());
    Listener.Permit(eswrPollFailed);
    Listener.WaitForCall(5);
    EXPECT_EQ(2u, pThread->GetEventWaitCount());

    Listener.Open();
    Manager->ReleaseAllResources();
    EXPECT_EQ(nullptr, Manager->GetPollingThread());
}

TEST(ManagementPollingThreadTest, AJobThatBecomesFirstWakesThePollUntilRelease)
{
    CSteppedTrafficListener Listener;
    CManagerHolder Manager = MakeTestManager();
    Manager->Start();
    CManualClockScheduler* pScheduler = Manager->GetManualScheduler();
    ASSERT_EQ(1, Manager->StartPollingThreads(&Listener, 1));
    EXPECT_EQ(100u, Listener.WaitForCall(1));
    EXPECT_EQ(0, Listener.GetWakes());

    // Earlier than everything queued (the every-second job): the poll is cut short.
    pScheduler->Schedule(40000, "in 40 ms", nullptr, &NoOp, nullptr, 0, 0);
    EXPECT_EQ(1, Listener.GetWakes());
    // Behind the first job: the wait computed for the first still holds.
    pScheduler->Schedule(80000, "in 80 ms", nullptr, &NoOp, nullptr, 0, 0);
    EXPECT_EQ(1, Listener.GetWakes());

    Listener.Open();
    Manager->ReleaseAllResources();
    // The owner deletes the listener after the release: the scheduler never reaches it again.
    pScheduler->Schedule(0, "after release", nullptr, &NoOp, nullptr, 0, 0);
    EXPECT_EQ(1, Listener.GetWakes());
}

void ScheduleIn10Ms(IScheduler* pScheduler, uintptr_t, uintptr_t, bool*)
{
    pScheduler->Schedule(10000, "in 10 ms", nullptr, &NoOp, nullptr, 0, 0);
}

// A job that a polling thread queues itself (from a task it runs) wakes no poll: the thread
// computes its next wait from it before it waits again.
TEST(ManagementPollingThreadTest, AJobAPollingThreadQueuesWakesNoPollAndShortensItsNextWait)
{
    CSteppedTrafficListener Listener;
    CManagerHolder Manager = MakeTestManager();
    Manager->Start();
    CManualClockScheduler* pScheduler = Manager->GetManualScheduler();
    ASSERT_EQ(1, Manager->StartPollingThreads(&Listener, 1));
    EXPECT_EQ(100u, Listener.WaitForCall(1));

    pScheduler->Schedule(0, "queues a job", nullptr, &ScheduleIn10Ms, nullptr, 0, 0);
    EXPECT_EQ(1, Listener.GetWakes());
    Listener.Permit(eswrServed);
    EXPECT_EQ(10u, Listener.WaitForCall(2));
    EXPECT_EQ(1, Listener.GetWakes());

    Listener.Open();
    Manager->ReleaseAllResources();
}

std::string CurrentThreadName()
{
    char szName[32] = {};
    pthread_getname_np(pthread_self(), szName, sizeof(szName));
    return szName;
}

struct STaskProbe
{
    std::promise<std::string> m_ThreadName;
};

void RecordThreadName(IScheduler*, uintptr_t uiProbe, uintptr_t, bool*)
{
    reinterpret_cast<STaskProbe*>(uiProbe)->m_ThreadName.set_value(CurrentThreadName());
}

TEST(ManagementPollingThreadTest, RealListenerRunsTasksOnOneThenTwoPollingThreadsAndShutdownJoinsThem)
{
    // Threads of earlier tests may still be leaving.
    const int iBefore = WaitForThreadsNamed(POLLING_THREAD_NAME, 0);
    CSocketTrafficListener Listener;
    CSocketConnectionsProvider Provider;
    Provider.SetTrafficListener(&Listener);
    {
        CManagerHolder Manager = MakeTestManager(false);
        Manager->Start();
        EXPECT_EQ(1, Manager->GetPollingThreadsCount());
        for (int iThreads = 1; iThreads <= 2; ++iThreads)
        {
            ASSERT_EQ(1, Manager->StartPollingThreads(&Listener, 1));
            EXPECT_EQ(iThreads, Manager->GetPollingThreadsCount());
            STaskProbe Probe;
            std::future<std::string> Name = Probe.m_ThreadName.get_future();
            Manager->GetOwnScheduler()->Schedule(0, "probe", nullptr, &RecordThreadName, nullptr,
                                                 reinterpret_cast<uintptr_t>(&Probe), 0);
            ASSERT_EQ(std::future_status::ready, Name.wait_for(std::chrono::seconds(60)));
            EXPECT_EQ(POLLING_THREAD_NAME, Name.get());
            // Each thread names itself when it begins.
            EXPECT_EQ(iBefore + iThreads, WaitForThreadsNamed(POLLING_THREAD_NAME, iBefore + iThreads));
        }
        Manager->ReleaseAllResources();
        // Joined: the loops have ended, so no polling thread uses the listener this test deletes
        // next; the threads themselves are on their way out.
        EXPECT_EQ(iBefore, WaitForThreadsNamed(POLLING_THREAD_NAME, iBefore));
        Manager->ReleaseAllResources();
    }
}

// A release on a polling thread cannot join: the thread objects stay the manager's until the
// owner's release joins every polling thread (the other one among them) before it returns.
TEST(ManagementPollingThreadTest, ReleaseFromAPollingThreadDoesNotWaitForItselfAndTheOwnerJoins)
{
    // Threads of earlier tests may still be leaving.
    const int iBefore = WaitForThreadsNamed(POLLING_THREAD_NAME, 0);
    CSocketTrafficListener Listener;
    std::promise<void> Released;
    std::future<void> ReleasedFuture = Released.get_future();
    struct SContext
    {
        CMessagingProtocolManagement* m_pManager;
        std::promise<void>* m_pReleased;
    };
    {
        CManagerHolder Manager = MakeTestManager(false);
        Manager->Start();
        ASSERT_EQ(2, Manager->StartPollingThreads(&Listener, 2));
        SContext Context{Manager.Get(), &Released};
        Manager->GetOwnScheduler()->Schedule(
            0, "release", nullptr,
            [](IScheduler*, uintptr_t uiContext, uintptr_t, bool*)
            {
                SContext* pContext = reinterpret_cast<SContext*>(uiContext);
                pContext->m_pManager->ReleaseAllResources();
                pContext->m_pReleased->set_value();
            },
            nullptr, reinterpret_cast<uintptr_t>(&Context), 0);
        ASSERT_EQ(std::future_status::ready, ReleasedFuture.wait_for(std::chrono::seconds(60)));
        EXPECT_TRUE(Manager->IsStopping());
        EXPECT_NE(nullptr, Manager->GetPollingThread());
        // The owner's release joins both threads, so the listener may go right after it.
        Manager->ReleaseAllResources();
        EXPECT_EQ(nullptr, Manager->GetPollingThread());
    }
    EXPECT_EQ(iBefore, WaitForThreadsNamed(POLLING_THREAD_NAME, iBefore));
}

TEST(ManagementPollingThreadTest, ReleaseReturnsOnlyWhenNoThreadUsesTheListenerAnyMore)
{
    CSteppedTrafficListener Listener;
    CManagerHolder Manager = MakeTestManager();
    Manager->Start();
    ASSERT_EQ(1, Manager->StartPollingThreads(&Listener, 1));
    // The thread is inside the listener's Wait.
    Listener.WaitForCall(1);
    EXPECT_EQ(1, Listener.GetInside());
    // The listener lets its caller go only once the manager is stopping.
    std::thread Opener(
        [&]
        {
            while (!Manager->IsStopping())
                std::this_thread::yield();
            Listener.Open();
        });
    Manager->ReleaseAllResources();
    // The owner deletes the listener right after this: nothing may be inside it or come later.
    EXPECT_EQ(0, Listener.GetInside());
    Listener.MarkGone();
    Opener.join();
    EXPECT_EQ(0, WaitForThreadsNamed("TVX Polling", 0));
    EXPECT_EQ(0, Listener.GetLateCalls());
}

TEST(ManagementPollingThreadTest, AThreadThatCannotStartIsNotCounted)
{
    CSteppedTrafficListener Listener;
    CManagerHolder Manager = MakeTestManager();
    Manager->Start();
    OsInjectCreationFailure(ookThread, 11);
    EXPECT_EQ(0, Manager->StartPollingThreads(&Listener, 1));
    EXPECT_EQ(1, Manager->GetPollingThreadsCount());
    Listener.Open();
    Manager->ReleaseAllResources();
}

TEST(ManagementPollingThreadTest, StopBeforeTheThreadRunsStillEndsIt)
{
    CSteppedTrafficListener Listener;
    Listener.Open();
    for (int i = 0; i < 20; ++i)
    {
        CManagerHolder Manager = MakeTestManager();
        Manager->Start();
        ASSERT_EQ(2, Manager->StartPollingThreads(&Listener, 2));
        // At once: the threads may not have begun their loops yet; the join must still return.
        Manager->ReleaseAllResources();
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
