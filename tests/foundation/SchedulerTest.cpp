/*
 * Tests a time-ordered job queue through its public calls, mostly on one thread with a clock that
 * moves only when the test moves it. Jobs and abort notices append text to a journal shared by the
 * tests, which the fixture clears first, so order and number of calls can be compared directly. A
 * typical test schedules, advances the clock, polls, then checks the journal, the queue length and
 * the text dump. The scheduler lives by reference count, and the fixture gives its reference back
 * at the end. Where a second thread takes part, promises and atomics fix the moment at which the
 * threads meet.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/EventObject.h"
#include "foundation/ScheduledTaskMethod.h"
#include "foundation/Scheduler.h"
#include "tests/foundation/RecordingLogger.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// A scheduler whose clock the test sets (raw units are microseconds). An optional hook runs on
// every reading, with the scheduler's lock held, so a test can hold that lock from another thread.
class CTestScheduler : public CScheduler
{
public:
    // Starts above zero, so due times in a dump read as 1000000 plus the delay: a delay of 500000
    // shows as rt=1500000. Atomic because some tests have the scheduler read it on a second
    // thread.
    std::atomic<int64_t> m_iNow{1000000};
    // Not synchronised itself: set it before the second thread starts and clear it only after that
    // thread has finished.
    std::function<void()> m_OnRead;

protected:
    int64_t ReadStopwatch() override
    {
        if (m_OnRead)
        {
            m_OnRead();
        }
        return m_iNow.load();
    }
};

using CTestSchedulerObject = AutoDeleteThreadObjectImpl<CTestScheduler>;

// What the jobs did, in order.
std::vector<std::string> g_Journal;

// Leaves the again flag untouched, so a job with this callback runs once.
void RecordRun(IScheduler*, uintptr_t uiParameter1, uintptr_t uiParameter2, bool*)
{
    g_Journal.push_back("run " + std::to_string(uiParameter1) + "," + std::to_string(uiParameter2));
}

void RecordAborted(IScheduler*, uintptr_t uiParameter1, uintptr_t uiParameter2)
{
    g_Journal.push_back("aborted " + std::to_string(uiParameter1) + "," + std::to_string(uiParameter2));
}

// Asks for another run every time, so such a job stays queued until it is removed or the scheduler
// goes away.
void RunAgain(IScheduler*, uintptr_t uiParameter1, uintptr_t, bool* pbAgain)
{
    g_Journal.push_back("again " + std::to_string(uiParameter1));
    *pbAgain = true;
}

// Both pointers refer to one object: m_pObject gives access to the clock, the hook and the
// reference count, m_pScheduler to the calls under test.
class SchedulerTest : public ::testing::Test
{
protected:
    SchedulerTest()
    {
        g_Journal.clear();
        m_pObject = new CTestSchedulerObject();
        // The one reference the fixture owns. Unless a test adds another, the matching Release
        // returns 0 and ends the scheduler.
        m_pObject->AddRef();
        m_pScheduler = m_pObject;
    }
    ~SchedulerTest() override
    {
        // Null when a test has already released the scheduler itself; a second Release would then
        // touch a destroyed object.
        if (m_pObject != nullptr)
        {
            m_pObject->Release();
        }
    }

    // Only moves the clock; no job runs until something polls. A negative value steps the clock
    // back.
    void Advance(int64_t iMicroseconds) { m_pObject->m_iNow += iMicroseconds; }

    std::string Dump()
    {
        char szBuffer[4096];
        // The returned length excludes the terminating null and can be used as the string's size.
        // Entries whose lines did not fit in the buffer would be absent from the text.
        int iLength = m_pScheduler->DumpQueue(szBuffer, sizeof(szBuffer));
        return std::string(szBuffer, static_cast<size_t>(iLength));
    }

    CTestSchedulerObject* m_pObject = nullptr;
    CScheduler* m_pScheduler = nullptr;
};

TEST_F(SchedulerTest, RunsJobsInDueOrderAsTheirTimeComes)
{
    m_pScheduler->Schedule(300, "third", nullptr, RecordRun, nullptr, 3, 0);
    m_pScheduler->Schedule(100, "first", nullptr, RecordRun, nullptr, 1, 0);
    m_pScheduler->Schedule(200, "second", nullptr, RecordRun, nullptr, 2, 0);
    m_pScheduler->Schedule(250, "between", nullptr, RecordRun, nullptr, 25, 0);

    EXPECT_EQ(esprIdle, m_pScheduler->Poll());
    EXPECT_TRUE(g_Journal.empty());
    // One microsecond short of the shortest delay. The next step makes the clock equal to the due
    // time, and that is already enough to run the job.
    Advance(99);
    EXPECT_EQ(esprIdle, m_pScheduler->Poll());
    Advance(1);
    EXPECT_EQ(esprPopped, m_pScheduler->Poll());
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("run 1,0"));
    // Passes the due times of the three remaining jobs at once, so a single pass has to run them
    // all, sorted by due time and not by the order in which they were scheduled.
    Advance(1000);
    EXPECT_EQ(esprPopped, m_pScheduler->Poll());
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("run 1,0", "run 2,0", "run 25,0", "run 3,0"));
    EXPECT_EQ(0, m_pScheduler->GetQueueLength());
}

TEST_F(SchedulerTest, ZeroDelayRunsAtTheNextPoll)
{
    m_pScheduler->Schedule(0, "now", nullptr, RecordRun, nullptr, 7, 8);
    // A delay of zero is due at the current clock value, without any advance. Counting does not
    // run the job, so the poll below still finds it.
    EXPECT_EQ(1, m_pScheduler->CountDueTasks());
    EXPECT_EQ(esprPopped, m_pScheduler->Poll());
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("run 7,8"));
}

TEST_F(SchedulerTest, RepeatedJobRunsAgainAfterTheSameDelayWithANewSequenceNumber)
{
    m_pScheduler->Schedule(500000, "tick", nullptr, RunAgain, nullptr, 1, 0);
    EXPECT_THAT(Dump(), ::testing::HasSubstr("[1] tick: 0.500 seconds [rt=1500000]"));

    // Run late: the next due time counts from the run, not from the old due time.
    Advance(700000);
    m_pScheduler->Poll();
    EXPECT_EQ(1u, g_Journal.size());
    EXPECT_EQ(1, m_pScheduler->GetQueueLength());
    // The run happened at 1000000 + 700000 = 1700000, so the repeat is due at 2200000; counting
    // from the old due time would give 2000000. The number in brackets shows that the repeat is a
    // new entry.
    EXPECT_THAT(Dump(), ::testing::HasSubstr("[2] tick: 0.500 seconds [rt=2200000]"));

    // Brings the clock to 2199999, the last value at which the repeat must still wait.
    Advance(499999);
    m_pScheduler->Poll();
    EXPECT_EQ(1u, g_Journal.size());
    Advance(1);
    m_pScheduler->Poll();
    EXPECT_EQ(2u, g_Journal.size());
    EXPECT_THAT(Dump(), ::testing::HasSubstr("[3] tick: "));
}

// A repeating job is queued again under the lock its pass already holds, by both polling
// paths: neither may report it as a thread relocking its own mutex.
TEST_F(SchedulerTest, RepeatingJobsAreQueuedAgainWithoutARelockReport)
{
    // Opened before the first poll, since the loop at the end searches the messages collected
    // through it.
    CProcessLoggerScope Logger(ellError);
    m_pScheduler->Schedule(100, "tick", nullptr, RunAgain, nullptr, 1, 0);
    Advance(100);
    m_pScheduler->Poll();
    Advance(100);
    int64_t iMicroseconds = 0;
    // The first run went through Poll and this second one goes through the other polling call, so
    // both paths queue a repeat. The result is true because that repeat is now waiting.
    EXPECT_TRUE(m_pScheduler->PollAndGetTimeToNext(&iMicroseconds));
    EXPECT_EQ(2u, g_Journal.size());
    EXPECT_EQ(1, m_pScheduler->GetQueueLength());
    for (const auto& Message : Logger->Messages())
        EXPECT_EQ(std::string::npos, Message.m_sText.find("Relocking")) << Message.m_sText;
}

TEST_F(SchedulerTest, ZeroDelayRepeatRunsOncePerPollInsteadOfHoldingThePoller)
{
    m_pScheduler->Schedule(0, "spin", nullptr, RunAgain, nullptr, 1, 0);
    // The clock stands still, so each repeat is due the moment it is queued. A pass that also took
    // entries queued during itself would never end.
    for (int i = 1; i <= 3; ++i)
    {
        EXPECT_EQ(esprPopped, m_pScheduler->Poll());
        EXPECT_EQ(static_cast<size_t>(i), g_Journal.size());
    }
    // The queued repeat is due at once.
    int64_t iTime = -1;
    EXPECT_TRUE(m_pScheduler->PollAndGetTimeToNext(&iTime));
    EXPECT_EQ(4u, g_Journal.size());
    EXPECT_EQ(0, iTime);
}

TEST_F(SchedulerTest, JobScheduledByAJobWaitsForTheNextPass)
{
    // The lambda captures nothing and reaches the scheduler through this static. It is assigned in
    // a separate statement because a static's initialiser runs only once, while each run of the
    // test gets a new scheduler.
    static IScheduler* s_pScheduler;
    s_pScheduler = m_pScheduler;
    m_pScheduler->Schedule(
        0, "parent", nullptr,
        [](IScheduler*, uintptr_t, uintptr_t, bool*)
        {
            g_Journal.push_back("parent");
            s_pScheduler->Schedule(0, "child", nullptr, RecordRun, nullptr, 2, 0);
        },
        nullptr, 0, 0);
    // The child is due at the same clock value as its parent, yet it was queued during this pass
    // and so is left for the next one.
    m_pScheduler->Poll();
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("parent"));
    m_pScheduler->Poll();
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("parent", "run 2,0"));
}

// A task object that counts its runs and keeps the first parameter of each abort notice. The count
// goes up before the hook is called, so a hook sees its own run included.
class CountingTask : public IScheduledTask
{
public:
    void Run(IScheduler*, uintptr_t uiParameter1, uintptr_t, bool* pbAgain) override
    {
        ++m_iRuns;
        if (m_OnRun)
        {
            m_OnRun(uiParameter1, pbAgain);
        }
    }
    void OnAborted(IScheduler*, uintptr_t uiParameter1, uintptr_t) override
    {
        m_Aborted.push_back(uiParameter1);
    }

    int m_iRuns = 0;
    std::vector<uintptr_t> m_Aborted;
    std::function<void(uintptr_t, bool*)> m_OnRun;
};

TEST_F(SchedulerTest, TaskAndCallbackBothRunAndShareTheAgainFlag)
{
    CountingTask Task;
    // The task sets the flag and the callback below only copies what it finds. A true copy shows
    // that the task ran first and that both were given the same flag.
    Task.m_OnRun = [](uintptr_t, bool* pbAgain) { *pbAgain = true; };
    bool bSeenByCallback = false;
    static bool* s_pbSeen;
    s_pbSeen = &bSeenByCallback;
    m_pScheduler->Schedule(
        10, "both", &Task, [](IScheduler*, uintptr_t, uintptr_t, bool* pbAgain) { *s_pbSeen = *pbAgain; },
        nullptr, 0, 0);
    Advance(10);
    m_pScheduler->Poll();
    EXPECT_EQ(1, Task.m_iRuns);
    EXPECT_TRUE(bSeenByCallback);
    EXPECT_EQ(1, m_pScheduler->GetQueueLength());
    // The repeat still refers to Task, a local that is gone before the fixture releases the
    // scheduler. Left queued, it would be aborted at that point through a dangling pointer.
    m_pScheduler->RemoveTask(&Task, nullptr);
}

TEST_F(SchedulerTest, PollGivesUpAtOnceWhileAnotherThreadHoldsTheLock)
{
    m_pScheduler->Schedule(0, "due", nullptr, RecordRun, nullptr, 1, 0);

    std::promise<void> Holding;
    std::promise<void> Release;
    std::shared_future<void> ReleaseFuture = Release.get_future().share();
    // Lets only the first clock reading block. Later readings pass straight through, and the
    // promise, which may be set only once, is not set again.
    std::atomic<bool> bHoldOnce{true};
    m_pObject->m_OnRead = [&]
    {
        if (bHoldOnce.exchange(false))
        {
            Holding.set_value();
            ReleaseFuture.wait();
        }
    };
    // CountDueTasks reads the clock under the scheduler's lock; the hook keeps it there.
    std::thread Holder([&] { m_pScheduler->CountDueTasks(); });
    // Without this wait the poll below could run before the other thread has the lock, and would
    // then simply run the job.
    Holding.get_future().wait();

    // A due job is queued, so an idle result can only mean that the poll did not get the lock and
    // did not wait for it.
    EXPECT_EQ(esprIdle, m_pScheduler->Poll());
    EXPECT_TRUE(g_Journal.empty());

    // Has to come before the join, because the other thread is blocked in the hook until this
    // promise is set.
    Release.set_value();
    Holder.join();
    // The hook refers to locals of this test, so it is removed before they go out of scope, and
    // after the join because the other thread was using it.
    m_pObject->m_OnRead = nullptr;
    EXPECT_EQ(esprPopped, m_pScheduler->Poll());
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("run 1,0"));
}

TEST_F(SchedulerTest, NothingMatchesWithoutTaskAndCallback)
{
    m_pScheduler->Schedule(10, "job", nullptr, RecordRun, RecordAborted, 1, 2);
    // The queued entry has a null task itself. Comparing null with null must not count as a match,
    // or this call would remove a job nobody named.
    EXPECT_EQ(0, m_pScheduler->RemoveTask(nullptr, nullptr));
    EXPECT_FALSE(m_pScheduler->RemoveTaskWithParameters(nullptr, nullptr, 1, 2));
    EXPECT_FALSE(m_pScheduler->FindTask(nullptr, nullptr));
    EXPECT_FALSE(m_pScheduler->FindTaskWithParameters(nullptr, nullptr, 1, 2));
    EXPECT_EQ(1, m_pScheduler->GetQueueLength());
    EXPECT_TRUE(g_Journal.empty());
}

TEST_F(SchedulerTest, FindAndRemoveMatchTaskOrCallbackAndParameters)
{
    CountingTask Task;
    m_pScheduler->Schedule(10, "task a", &Task, nullptr, nullptr, 1, 2);
    m_pScheduler->Schedule(10, "task b", &Task, nullptr, nullptr, 3, 4);
    m_pScheduler->Schedule(10, "callback", nullptr, RecordRun, RecordAborted, 5, 6);

    EXPECT_TRUE(m_pScheduler->FindTask(&Task, nullptr));
    EXPECT_TRUE(m_pScheduler->FindTask(nullptr, RecordRun));
    EXPECT_TRUE(m_pScheduler->FindTaskWithParameters(&Task, nullptr, 3, 4));
    // Both parameters have to match. The line after it fails for another reason: 5,6 belongs to
    // the entry that has a callback and no task.
    EXPECT_FALSE(m_pScheduler->FindTaskWithParameters(&Task, nullptr, 3, 5));
    EXPECT_FALSE(m_pScheduler->FindTaskWithParameters(&Task, nullptr, 5, 6));
    // A match on either the task or the callback is enough: this entry has no task, but its
    // callback and parameters fit.
    EXPECT_TRUE(m_pScheduler->FindTaskWithParameters(&Task, RecordRun, 5, 6));

    EXPECT_FALSE(m_pScheduler->RemoveTaskWithParameters(&Task, nullptr, 9, 9));
    EXPECT_TRUE(m_pScheduler->RemoveTaskWithParameters(&Task, nullptr, 3, 4));
    EXPECT_THAT(Task.m_Aborted, ::testing::ElementsAre(3u));
    EXPECT_FALSE(m_pScheduler->FindTaskWithParameters(&Task, nullptr, 3, 4));
    // The aborted entry stays in the heap until it comes to the top.
    EXPECT_EQ(3, m_pScheduler->GetQueueLength());

    EXPECT_EQ(1, m_pScheduler->RemoveTask(nullptr, RecordRun));
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("aborted 5,6"));
    // Only "task a" is counted, because "task b" was aborted above. An aborted entry is neither
    // found nor counted again, which is why the same call then returns 0.
    EXPECT_EQ(1, m_pScheduler->RemoveTask(&Task, nullptr));
    EXPECT_EQ(0, m_pScheduler->RemoveTask(&Task, nullptr));
    EXPECT_FALSE(m_pScheduler->FindTask(&Task, nullptr));

    // Aborted entries leave without running and count as popped.
    Advance(10);
    EXPECT_EQ(esprPopped, m_pScheduler->Poll());
    EXPECT_EQ(0, Task.m_iRuns);
    EXPECT_EQ(0, m_pScheduler->GetQueueLength());
}

TEST_F(SchedulerTest, RemovingAJobDuringItsRunAbortsOnlyItsOtherEntries)
{
    CountingTask Task;
    // Starts at -1, a value that shows up if the hook was never reached.
    int iRemoved = -1;
    // Called on the polling thread from inside the run, so it cannot wait for that run to end. It
    // returns 1 for the second entry alone; the running one is not counted.
    Task.m_OnRun = [&](uintptr_t, bool*) { iRemoved = m_pScheduler->RemoveTask(&Task, nullptr); };
    m_pScheduler->Schedule(10, "first", &Task, nullptr, nullptr, 1, 0);
    m_pScheduler->Schedule(20, "second", &Task, nullptr, nullptr, 2, 0);
    Advance(10);
    m_pScheduler->Poll();
    EXPECT_EQ(1, Task.m_iRuns);
    EXPECT_EQ(1, iRemoved);
    EXPECT_THAT(Task.m_Aborted, ::testing::ElementsAre(2u));
    Advance(100);
    m_pScheduler->Poll();
    EXPECT_EQ(1, Task.m_iRuns);
}

// The run kept what its next run would need: the entry it asked for is aborted, once.
TEST_F(SchedulerTest, AJobThatRemovesItselfIsNotQueuedAgainAndItsRepeatIsAborted)
{
    CountingTask Task;
    // The repeat is asked for before the removal, yet the removal wins: nothing is left in the
    // queue and the task gets a single abort notice with parameter 1.
    Task.m_OnRun = [&](uintptr_t, bool* pbAgain)
    {
        *pbAgain = true;
        m_pScheduler->RemoveTask(&Task, nullptr);
    };
    m_pScheduler->Schedule(10, "repeating", &Task, nullptr, nullptr, 1, 0);
    Advance(10);
    m_pScheduler->Poll();
    EXPECT_EQ(1, Task.m_iRuns);
    EXPECT_FALSE(m_pScheduler->FindTask(&Task, nullptr));
    EXPECT_EQ(0, m_pScheduler->GetQueueLength());
    EXPECT_THAT(Task.m_Aborted, ::testing::ElementsAre(1u));
}

// Removes from another thread while the job runs on the poller: the remove returns only once the
// run is over (so the owner may then free the task), and the job is not queued again although it
// asks to be: the repeat it asked for is aborted before the remove returns. The job holds its run
// until the remove returns, bounded, so that a remove that does not wait is caught.
TEST(SchedulerThreadsTest, RemoveFromAnotherThreadWaitsForTheRunAndAbortsTheRepeat)
{
    // Goes through both ways of removing, with a fresh scheduler and task for each.
    for (bool bWithParameters : {false, true})
    {
        auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        pScheduler->AddRef();
        std::atomic<bool> bRunning{false};
        std::atomic<bool> bRunEnded{false};
        std::promise<void> RemoveReturned;
        std::shared_future<void> RemoveReturnedFuture = RemoveReturned.get_future().share();
        CountingTask* pTask = new CountingTask;
        pTask->m_OnRun = [&](uintptr_t, bool* pbAgain)
        {
            *pbAgain = true;
            bRunning = true;
            // The remove is expected to wait for this run, so the future does not become ready and
            // the full 300 ms pass. Without the limit the run and the remove would wait for each
            // other for ever.
            RemoveReturnedFuture.wait_for(std::chrono::milliseconds(300));
            bRunEnded = true;
        };
        pScheduler->Schedule(0, "repeating", pTask, nullptr, nullptr, 4, 5);
        std::thread Poller(
            [&]
            {
                // Bounded: the job is due at once and runs in the first pass.
                for (int i = 0; i < 1000 && !bRunEnded; ++i)
                {
                    pScheduler->Poll();
                }
            });
        // Makes sure the remove below meets a job that is running, not one that is still queued.
        while (!bRunning)
        {
            std::this_thread::yield();
        }
        if (bWithParameters)
        {
            // The running entry does not count as removed, hence false here and 0 in the other
            // branch, although its repeat is aborted and reported with parameter 4.
            EXPECT_FALSE(pScheduler->RemoveTaskWithParameters(pTask, nullptr, 4, 5));
        }
        else
        {
            EXPECT_EQ(0, pScheduler->RemoveTask(pTask, nullptr));
        }
        EXPECT_TRUE(bRunEnded) << "the remove returned while the job still ran";
        EXPECT_THAT(pTask->m_Aborted, ::testing::ElementsAre(4u));
        RemoveReturned.set_value();
        // The poller thread uses the scheduler, the task and the locals its hook refers to, so it
        // has to end before any of them is destroyed.
        Poller.join();
        EXPECT_EQ(1, pTask->m_iRuns);
        EXPECT_FALSE(pScheduler->FindTask(pTask, nullptr));
        EXPECT_EQ(0, pScheduler->GetQueueLength());
        delete pTask;
        pScheduler->Release();
    }
}

TEST_F(SchedulerTest, AbortNotificationMayUseTheScheduler)
{
    static IScheduler* s_pScheduler;
    s_pScheduler = m_pScheduler;
    m_pScheduler->Schedule(
        10, "job", nullptr, RecordRun,
        [](IScheduler*, uintptr_t uiParameter1, uintptr_t)
        {
            g_Journal.push_back("aborted " + std::to_string(uiParameter1));
            // Only the original job queues a replacement; the notice of another entry would queue
            // nothing.
            if (uiParameter1 == 1)
            {
                s_pScheduler->Schedule(5, "replacement", nullptr, RecordRun, nullptr, 9, 0);
            }
        },
        1, 0);
    // The replacement has the same callback but the parameters 9,0, so this removal of 1,0 leaves
    // it queued and it runs at the next poll.
    EXPECT_TRUE(m_pScheduler->RemoveTaskWithParameters(nullptr, RecordRun, 1, 0));
    EXPECT_TRUE(m_pScheduler->FindTaskWithParameters(nullptr, RecordRun, 9, 0));
    Advance(10);
    m_pScheduler->Poll();
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("aborted 1", "run 9,0"));
}

TEST_F(SchedulerTest, RemoveTaskAlsoAbortsWhatItsNotificationsQueue)
{
    static IScheduler* s_pScheduler;
    s_pScheduler = m_pScheduler;
    m_pScheduler->Schedule(
        10, "job", nullptr, RecordRun,
        [](IScheduler*, uintptr_t, uintptr_t)
        {
            g_Journal.push_back("aborted");
            s_pScheduler->Schedule(5, "replacement", nullptr, RecordRun, RecordAborted, 9, 0);
        },
        0, 0);
    // Without parameters the replacement matches too, so the count is 2: the job and what its
    // notice queued. The replacement's own notice only writes to the journal, so the removal comes
    // to an end.
    EXPECT_EQ(2, m_pScheduler->RemoveTask(nullptr, RecordRun));
    EXPECT_FALSE(m_pScheduler->FindTask(nullptr, RecordRun));
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("aborted", "aborted 9,0"));
}

// One case: how many entries are queued, how many of them are aborted, then the queue length and
// the Removed count expected in the dump. The length includes aborted entries that have not been
// dropped yet.
struct SRebuildCase
{
    int iEntries;
    int iAborted;
    int iLengthAfter;
    int iRemovedAfter;
};

class SchedulerRebuildTest : public SchedulerTest, public ::testing::WithParamInterface<SRebuildCase>
{
};

TEST_P(SchedulerRebuildTest, HeapIsRebuiltWhenAbortedEntriesAreMoreThanHalfOfMoreThanNine)
{
    const SRebuildCase& Case = GetParam();
    for (int i = 0; i < Case.iEntries; ++i)
    {
        // Delays grow with the index, so the parameter also gives the position in due order.
        m_pScheduler->Schedule(1000 + i, "job", nullptr, RecordRun, RecordAborted, static_cast<uintptr_t>(i),
                               0);
    }
    // Abort the latest entries, so that none of them reaches the top of the heap.
    for (int i = 0; i < Case.iAborted; ++i)
    {
        uintptr_t uiParameter = static_cast<uintptr_t>(Case.iEntries - 1 - i);
        EXPECT_TRUE(m_pScheduler->RemoveTaskWithParameters(nullptr, RecordRun, uiParameter, 0));
    }
    EXPECT_EQ(Case.iLengthAfter, m_pScheduler->GetQueueLength());
    // The line ending belongs to the searched text; without it, an expected count of 1 would also
    // match 10.
    EXPECT_THAT(Dump(), ::testing::HasSubstr("Removed=" + std::to_string(Case.iRemovedAfter) + "\r\n"));
    EXPECT_EQ(static_cast<size_t>(Case.iAborted), g_Journal.size());

    // What is left still runs in order, once each.
    g_Journal.clear();
    Advance(1000000);
    m_pScheduler->Poll();
    // The loop below runs over the journal's own size and could not notice missing runs, so the
    // number is settled first.
    ASSERT_EQ(static_cast<size_t>(Case.iEntries - Case.iAborted), g_Journal.size());
    for (size_t i = 0; i < g_Journal.size(); ++i)
    {
        // The entries with the highest indices were aborted, so those left are numbered from 0
        // without gaps and the journal position equals the parameter.
        EXPECT_EQ("run " + std::to_string(i) + ",0", g_Journal[i]);
    }
    EXPECT_EQ(0, m_pScheduler->GetQueueLength());
}

// With 10 entries the fifth abort is exactly half and changes nothing; the sixth triggers the
// rebuild and leaves 4. Nine aborted out of nine stay, because the queue is not longer than nine.
// With 20, the eleventh abort is the first past half and leaves 9.
INSTANTIATE_TEST_SUITE_P(Cases, SchedulerRebuildTest,
                         ::testing::Values(SRebuildCase{10, 6, 4, 0}, SRebuildCase{10, 5, 10, 5},
                                           SRebuildCase{9, 9, 9, 9}, SRebuildCase{20, 11, 9, 0}));

TEST_F(SchedulerTest, RemoveTaskRebuildsOnceAfterAbortingAll)
{
    for (int i = 0; i < 12; ++i)
    {
        m_pScheduler->Schedule(1000 + i, "job", nullptr, i < 8 ? RecordRun : RunAgain, RecordAborted,
                               static_cast<uintptr_t>(i), 0);
    }
    // A check after each abort would rebuild at the seventh (7 of 12), leaving 5 entries, and the
    // eighth would then stay behind as Removed=1. One check after all eight gives a length of 4
    // and Removed=0.
    EXPECT_EQ(8, m_pScheduler->RemoveTask(nullptr, RecordRun));
    EXPECT_EQ(4, m_pScheduler->GetQueueLength());
    EXPECT_THAT(Dump(), ::testing::HasSubstr("Removed=0\r\n"));
}

TEST_F(SchedulerTest, TimeToNextOnEmptyQueueLeavesTheValue)
{
    int64_t iTime = 12345;
    // False means that nothing is queued, and the output is then not written, so a caller has to
    // check the result before using the time.
    EXPECT_FALSE(m_pScheduler->PollAndGetTimeToNext(&iTime));
    EXPECT_EQ(12345, iTime);
}

TEST_F(SchedulerTest, TimeToNextRunsDueJobsAndGivesTheWaitOfTheNext)
{
    m_pScheduler->Schedule(0, "due", nullptr, RecordRun, nullptr, 1, 0);
    m_pScheduler->Schedule(30000, "later", nullptr, RecordRun, nullptr, 2, 0);
    int64_t iTime = -1;
    EXPECT_TRUE(m_pScheduler->PollAndGetTimeToNext(&iTime));
    // The due job has been run first, so the time is that of the job after it. It shrinks with the
    // clock: 10000 later, 20000 are left.
    EXPECT_EQ(30000, iTime);
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("run 1,0"));
    Advance(10000);
    EXPECT_TRUE(m_pScheduler->PollAndGetTimeToNext(&iTime));
    EXPECT_EQ(20000, iTime);
    Advance(20000);
    // The clock is now exactly at the last job's due time. The call runs it, finds the queue empty
    // and returns false.
    EXPECT_FALSE(m_pScheduler->PollAndGetTimeToNext(&iTime));
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("run 1,0", "run 2,0"));
}

TEST_F(SchedulerTest, AbortedTopEntriesAreSkippedForTheTimeToNext)
{
    m_pScheduler->Schedule(100, "aborted", nullptr, RecordRun, nullptr, 1, 0);
    m_pScheduler->Schedule(500, "kept", nullptr, RecordRun, nullptr, 2, 0);
    m_pScheduler->RemoveTaskWithParameters(nullptr, RecordRun, 1, 0);
    int64_t iTime = -1;
    EXPECT_TRUE(m_pScheduler->PollAndGetTimeToNext(&iTime));
    // The aborted entry was due first and would have given 100. It is also dropped from the queue
    // here, although two entries are far too few for a rebuild.
    EXPECT_EQ(500, iTime);
    EXPECT_EQ(1, m_pScheduler->GetQueueLength());
    EXPECT_THAT(Dump(), ::testing::HasSubstr("Removed=0\r\n"));
}

TEST_F(SchedulerTest, ClockSteppingBackKeepsTheRestOfEveryWait)
{
    m_pScheduler->Schedule(1000, "job", nullptr, RecordRun, nullptr, 1, 0);
    Advance(200);
    // Makes the scheduler read the clock at 1000200. Without this reading it could not know that
    // 200 µs of the wait had passed before the step back.
    EXPECT_EQ(0, m_pScheduler->CountDueTasks());
    Advance(-500); // 800 µs of the wait are left
    int64_t iTime = -1;
    EXPECT_TRUE(m_pScheduler->PollAndGetTimeToNext(&iTime));
    // The clock is now 999700. Measured against the old due time of 1001000 the wait would have
    // grown to 1300; what counts is the 1000 - 200 that were left.
    EXPECT_EQ(800, iTime);
    Advance(799);
    m_pScheduler->Poll();
    EXPECT_TRUE(g_Journal.empty());
    Advance(1);
    m_pScheduler->Poll();
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("run 1,0"));
}

TEST_F(SchedulerTest, ExtremeDelaysNeitherOverflowNorRunEarly)
{
    // Added to a clock of 1000000, this delay would overflow a signed 64-bit value; a wrapped sum
    // would be negative and make the job due at once.
    m_pScheduler->Schedule(INT64_MAX, "never", nullptr, RecordRun, nullptr, 1, 0);
    m_pScheduler->Schedule(INT64_MIN, "long ago", nullptr, RecordRun, nullptr, 2, 0);
    m_pScheduler->Schedule(-5, "just passed", nullptr, RecordRun, nullptr, 3, 0);
    EXPECT_EQ(2, m_pScheduler->CountDueTasks());
    int64_t iTime = -1;
    EXPECT_TRUE(m_pScheduler->PollAndGetTimeToNext(&iTime));
    // Negative delays are due immediately and still keep their order: the one further in the past
    // runs first, although both run in the same pass.
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("run 2,0", "run 3,0"));
    EXPECT_GT(iTime, 0);
    EXPECT_EQ(1, m_pScheduler->GetQueueLength());
    EXPECT_THAT(Dump(), ::testing::HasSubstr("[1] never: "));
}

TEST_F(SchedulerTest, AbortAllNotifiesEveryQueuedEntryOnce)
{
    m_pScheduler->Schedule(10, "a", nullptr, RecordRun, RecordAborted, 1, 0);
    m_pScheduler->Schedule(20, "b", nullptr, RecordRun, RecordAborted, 2, 0);
    m_pScheduler->Schedule(30, "c", nullptr, RecordRun, nullptr, 3, 0);
    m_pScheduler->RemoveTaskWithParameters(nullptr, RecordRun, 2, 0);
    // Drops the notice for "b", so that the journal shows only what AbortAll reports.
    g_Journal.clear();
    // Counts "a" and "c". "b" was aborted before and is not counted or notified again, while "c"
    // counts although it has no abort callback, so only one notice appears.
    EXPECT_EQ(2, m_pScheduler->AbortAll());
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("aborted 1,0"));
    EXPECT_EQ(0, m_pScheduler->GetQueueLength());
    EXPECT_THAT(Dump(), ::testing::HasSubstr("Removed=0\r\n"));
}

TEST_F(SchedulerTest, DestroyingTheSchedulerAbortsWhatIsQueued)
{
    m_pScheduler->Schedule(10, "a", nullptr, RecordRun, RecordAborted, 1, 0);
    m_pScheduler->Schedule(20, "b", nullptr, RecordRun, RecordAborted, 2, 0);
    // Gives back the only reference, so the scheduler is destroyed inside this call. The journal
    // outlives it and can be checked afterwards, but m_pScheduler must not be used any more.
    EXPECT_EQ(0, m_pObject->Release());
    m_pObject = nullptr;
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("aborted 1,0", "aborted 2,0"));
}

TEST_F(SchedulerTest, DumpWritesHeaderAndOneLinePerQueuedEntry)
{
    m_pScheduler->Schedule(1500000, "short", nullptr, RecordRun, nullptr, 1, 0);
    // 3661 seconds are one hour, one minute and one second; the dump is expected to leave out the
    // odd second at this size.
    m_pScheduler->Schedule(3661000000LL, "long", nullptr, RecordRun, nullptr, 2, 0);
    m_pScheduler->Schedule(2000, "gone", nullptr, RecordRun, nullptr, 3, 0);
    // 4.999999 seconds, which three decimals round up to 5.000, while the rt value keeps every
    // microsecond.
    m_pScheduler->Schedule(4999999, "edge", nullptr, RecordRun, nullptr, 4, 0);
    // The aborted entry is still counted in the header but gets no line. It had taken number 3, so
    // "edge" is listed as 4.
    m_pScheduler->RemoveTaskWithParameters(nullptr, RecordRun, 3, 0);

    std::string Text = Dump();
    EXPECT_THAT(Text, ::testing::StartsWith("Job Entries Heap Time=1000000 Removed=1\r\n"));
    EXPECT_THAT(Text, ::testing::HasSubstr("[1] short: 1.500 seconds [rt=2500000]\r\n"));
    EXPECT_THAT(Text, ::testing::HasSubstr("[2] long: 1 hours and 1 minutes [rt=3662000000]\r\n"));
    EXPECT_THAT(Text, ::testing::HasSubstr("[4] edge: 5.000 seconds [rt=5999999]\r\n"));
    EXPECT_THAT(Text, ::testing::Not(::testing::HasSubstr("gone")));
}

TEST_F(SchedulerTest, DumpKeepsOnlyWholeLines)
{
    m_pScheduler->Schedule(1000, "job", nullptr, RecordRun, nullptr, 1, 0);
    const std::string Header = "Job Entries Heap Time=1000000 Removed=0\r\n";
    const std::string Full = Header + "[1] job: 0.001 seconds [rt=1001000]\r\n";
    ASSERT_EQ(Full, Dump());

    struct SCase
    {
        size_t iSize;
        std::string Expected;
    };
    // The size includes the terminating null. Full.size() is therefore one byte short, and the
    // whole last line is dropped, not just its end. In the same way Header.size() leaves no room
    // for the header.
    const SCase Cases[] = {
        {Full.size() + 1, Full},
        {Full.size(), Header},
        {Header.size() + 1, Header},
        {Header.size(), ""},
        {1, ""},
    };
    for (const SCase& Case : Cases)
    {
        // The eight extra bytes lie behind the size that is passed on; if the first of them is no
        // longer '#', the dump wrote too far.
        std::vector<char> Buffer(Case.iSize + 8, '#');
        int iLength = m_pScheduler->DumpQueue(Buffer.data(), static_cast<int>(Case.iSize));
        EXPECT_EQ(Case.Expected, std::string(Buffer.data(), static_cast<size_t>(iLength))) << Case.iSize;
        EXPECT_EQ('\0', Buffer[static_cast<size_t>(iLength)]) << Case.iSize;
        EXPECT_EQ('#', Buffer[Case.iSize]) << "wrote past the buffer with size " << Case.iSize;
    }
    EXPECT_EQ(0, m_pScheduler->DumpQueue(nullptr, 100));
}

TEST_F(SchedulerTest, WaitIsCutToTheTimeOfTheNextJob)
{
    EventObject Event;
    m_pScheduler->Schedule(30000, "soon", nullptr, RecordRun, nullptr, 1, 0);
    auto Start = std::chrono::steady_clock::now();
    // Delays are in microseconds but this time-out is in milliseconds: the job is 30 ms away and
    // the limit is a minute. False means that the time ran out without the event being set.
    EXPECT_FALSE(m_pScheduler->Wait(&Event, 60000));
    auto Waited = std::chrono::steady_clock::now() - Start;
    EXPECT_GE(Waited, std::chrono::milliseconds(30));
    // Far below the minute that was asked for: the wait was cut, whatever the machine's load.
    EXPECT_LT(Waited, std::chrono::seconds(30));
}

TEST_F(SchedulerTest, WaitRunsDueJobsFirst)
{
    EventObject Event;
    m_pScheduler->Schedule(0, "due", nullptr, RecordRun, nullptr, 1, 0);
    // A time-out of zero does not block, but the due job still runs before the call returns.
    EXPECT_FALSE(m_pScheduler->Wait(&Event, 0));
    EXPECT_THAT(g_Journal, ::testing::ElementsAre("run 1,0"));
}

TEST_F(SchedulerTest, EarlierJobFromAnotherThreadWakesTheWaitingPoller)
{
    EventObject Event;
    m_pScheduler->Schedule(3600000000LL, "an hour", nullptr, RecordRun, nullptr, 1, 0);

    // The poller reads the clock inside Wait, after the wake event is set and before it waits.
    std::promise<void> Reading;
    // The clock may be read more than once, but a promise can be set only once.
    std::atomic<bool> bFirst{true};
    m_pObject->m_OnRead = [&]
    {
        if (bFirst.exchange(false))
        {
            Reading.set_value();
        }
    };
    std::future<bool> Woken =
        std::async(std::launch::async, [&] { return m_pScheduler->Wait(&Event, 60000); });
    // Holds back the earlier job until the poller is inside Wait, where only a wake-up can shorten
    // its hour-long outlook.
    Reading.get_future().wait();
    m_pScheduler->Schedule(1000, "earlier", nullptr, RecordRun, nullptr, 2, 0);
    // Half of the minute given to Wait, so a missed wake-up fails here instead of passing when the
    // wait times out.
    ASSERT_EQ(std::future_status::ready, Woken.wait_for(std::chrono::seconds(30)));
    EXPECT_TRUE(Woken.get());
    // Cleared only after the result has been fetched, when the other thread no longer uses the
    // hook, and before the locals it refers to are gone.
    m_pObject->m_OnRead = nullptr;
}

TEST_F(SchedulerTest, LaterJobDoesNotWakeTheWaitingPoller)
{
    EventObject Event;
    m_pScheduler->Schedule(20000, "first", nullptr, RecordRun, nullptr, 1, 0);
    std::promise<void> Reading;
    std::atomic<bool> bFirst{true};
    m_pObject->m_OnRead = [&]
    {
        if (bFirst.exchange(false))
        {
            Reading.set_value();
        }
    };
    std::future<bool> Woken =
        std::async(std::launch::async, [&] { return m_pScheduler->Wait(&Event, 60000); });
    Reading.get_future().wait();
    // Due after the job the poller is already waiting for, so it cannot shorten the wait and needs
    // no wake-up.
    m_pScheduler->Schedule(3600000000LL, "later", nullptr, RecordRun, nullptr, 2, 0);
    // The wait ends by its time-out (20 ms, the first job's time), not by the event.
    EXPECT_FALSE(Woken.get());
    m_pObject->m_OnRead = nullptr;
}

// Member functions with the parameter lists the scheduler's run and abort calls use. OnRun asks
// for a repeat while fewer than two runs are recorded: true after the first, false after the
// second.
class CMemberJobs
{
public:
    void OnRun(IScheduler*, uintptr_t uiParameter1, uintptr_t uiParameter2, bool* pbAgain)
    {
        m_Runs.push_back(uiParameter1 + uiParameter2);
        *pbAgain = m_Runs.size() < 2;
    }
    void OnAborted(IScheduler*, uintptr_t uiParameter1, uintptr_t) { m_Aborted.push_back(uiParameter1); }

    std::vector<uintptr_t> m_Runs;
    std::vector<uintptr_t> m_Aborted;
};

TEST_F(SchedulerTest, TaskMethodCallsTheObjectsMembers)
{
    CMemberJobs Jobs;
    CScheduledTaskMethod<CMemberJobs> WithAbort(&Jobs, &CMemberJobs::OnRun, &CMemberJobs::OnAborted);
    CScheduledTaskMethod<CMemberJobs> WithoutAbort(&Jobs, &CMemberJobs::OnRun);

    m_pScheduler->Schedule(0, "member", &WithAbort, nullptr, nullptr, 10, 5);
    m_pScheduler->Poll();
    m_pScheduler->Poll();
    // The second run did not ask for another, so this third poll must add nothing: the list stays
    // at two sums of 10 + 5.
    m_pScheduler->Poll();
    EXPECT_THAT(Jobs.m_Runs, ::testing::ElementsAre(15u, 15u));

    m_pScheduler->Schedule(10, "abort", &WithAbort, nullptr, nullptr, 7, 0);
    m_pScheduler->Schedule(10, "no abort", &WithoutAbort, nullptr, nullptr, 8, 0);
    EXPECT_EQ(1, m_pScheduler->RemoveTask(&WithAbort, nullptr));
    // The entry counts as removed although its task was built without an abort method; the list of
    // notices therefore holds only the 7 of the other task.
    EXPECT_EQ(1, m_pScheduler->RemoveTask(&WithoutAbort, nullptr));
    EXPECT_THAT(Jobs.m_Aborted, ::testing::ElementsAre(7u));
}

// Real clock, several threads: every job scheduled from any thread runs exactly once on the poller.
TEST(SchedulerThreadsTest, JobsFromManyThreadsRunOnceEachOnThePoller)
{
    constexpr int THREADS = 4;
    constexpr int JOBS_PER_THREAD = 500;
    // Static because the job lambda captures nothing. Statics keep their values when the test is
    // repeated in one process, so they are reset below before any thread starts.
    static std::atomic<int> s_Runs[THREADS * JOBS_PER_THREAD];
    static std::thread::id s_Poller;
    static std::atomic<bool> s_bOtherThread;
    for (auto& Runs : s_Runs)
    {
        Runs = 0;
    }
    s_bOtherThread = false;
    s_Poller = std::this_thread::get_id();

    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    std::atomic<int> iDone{0};
    std::vector<std::thread> Producers;
    for (int t = 0; t < THREADS; ++t)
    {
        Producers.emplace_back(
            [pScheduler, t, &iDone]
            {
                for (int i = 0; i < JOBS_PER_THREAD; ++i)
                {
                    // Delays of 0, 1 and 2 µs make entries from different threads mix in the
                    // queue. The index t * 500 + i is unique, for example 1007 for t = 2 and i =
                    // 7, so each job has its own counter.
                    pScheduler->Schedule(
                        i % 3, "job", nullptr,
                        [](IScheduler*, uintptr_t uiIndex, uintptr_t, bool*)
                        {
                            if (std::this_thread::get_id() != s_Poller)
                            {
                                s_bOtherThread = true;
                            }
                            ++s_Runs[uiIndex];
                        },
                        nullptr, static_cast<uintptr_t>(t * JOBS_PER_THREAD + i), 0);
                    if (i % 50 == 0)
                    {
                        // Matches nothing; it and the count only add calls from other threads that
                        // compete with the poller.
                        pScheduler->FindTask(nullptr, nullptr);
                        pScheduler->CountDueTasks();
                    }
                }
                // Raised after the thread's last Schedule call, so a full count means that no
                // further job can arrive.
                ++iDone;
            });
    }
    EventObject Event;
    // Bounded: the producers finish long before this many rounds of at most 1 ms each.
    for (int iRound = 0; iRound < 100000; ++iRound)
    {
        pScheduler->Poll();
        pScheduler->Wait(&Event, 1);
        // The order matters: with the producers seen as done first, an empty queue is final.
        // Checked the other way round, a job could slip in between the two tests.
        if (iDone == THREADS && pScheduler->GetQueueLength() == 0)
        {
            break;
        }
    }
    for (auto& Producer : Producers)
    {
        Producer.join();
    }
    EXPECT_EQ(0, pScheduler->GetQueueLength());
    EXPECT_FALSE(s_bOtherThread);
    for (int i = 0; i < THREADS * JOBS_PER_THREAD; ++i)
    {
        ASSERT_EQ(1, s_Runs[i].load()) << i;
    }
    // The producers have been joined and this was the only reference, so the count has to reach
    // zero.
    EXPECT_EQ(0, pScheduler->Release());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
