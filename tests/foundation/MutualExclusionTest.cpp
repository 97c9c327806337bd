/*
 * Exercises a recursive mutex, the two scoped locks built on it and the event object, with real
 * threads. Contention is staged by a helper thread that keeps the mutex until the helper is
 * destroyed, so a test decides exactly when the mutex becomes free. Misuse and failed creation
 * show up in process-wide fatal report counters, which is why the tests read a counter first and
 * then compare the difference. Relocking is observed through a process logger that is installed
 * for the length of a test. Creation failures are injected just before the object under test is
 * constructed.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "RecordingLogger.h"
#include "foundation/EventObject.h"
#include "foundation/MutualExclusion.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/ReentrantLock.h"
#include "foundation/StateScope.h"
#include "platform/os/CreationFaults.h"
#include "platform/statereport/StateReport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Runs a body on another thread that holds a mutex until told to let go.
class CHolderThread
{
public:
    // Returns only after the new thread owns the mutex, so a test can rely on contention from the
    // next statement on. The thread keeps a reference to the mutex, which therefore has to outlive
    // this object.
    explicit CHolderThread(CMutualExclusion& Mutex)
        : m_Thread(
              [this, &Mutex]
              {
                  Mutex.Lock(INFINITE_TIMEOUT);
                  // The id is written before m_bHeld is set. The constructor waits for that atomic
                  // flag, so Id() can read the plain integer afterwards without a race.
                  m_uiId = GetCurrentThreadId();
                  m_bHeld = true;
                  m_LetGo.Wait(INFINITE_TIMEOUT);
                  Mutex.Unlock();
              })
    {
        while (!m_bHeld.load())
        {
            std::this_thread::yield();
        }
    }
    ~CHolderThread()
    {
        // The event has to be set before the join, because the thread waits on it without a time
        // limit. After the join the mutex has been unlocked.
        m_LetGo.Set();
        m_Thread.join();
    }
    uint32_t Id() const { return m_uiId; }

private:
    EventObject m_LetGo;
    std::atomic<bool> m_bHeld{false};
    uint32_t m_uiId = 0;
    // Declared last because members are initialised in declaration order: the thread starts
    // running at once and uses the event, the flag and the id.
    std::thread m_Thread;
};

TEST(MutualExclusion, CountAndOwnerFollowRecursiveLocking)
{
    CMutualExclusion Mutex;
    EXPECT_FALSE(Mutex.IsLocked());
    EXPECT_EQ(Mutex.GetLockingThreadID(), INVALID_THREAD_ID);
    const uint32_t uiMe = GetCurrentThreadId();

    ASSERT_TRUE(Mutex.Lock(INFINITE_TIMEOUT));
    EXPECT_EQ(Mutex.GetLockCount(), 1);
    EXPECT_EQ(Mutex.GetLockingThreadID(), uiMe);
    // The owner gets in again even with a time-out of zero. The count goes from 1 to 2, so the
    // first unlock below leaves the mutex owned and the second one frees it.
    ASSERT_TRUE(Mutex.Lock(0));
    EXPECT_EQ(Mutex.GetLockCount(), 2);
    EXPECT_TRUE(Mutex.Unlock());
    EXPECT_EQ(Mutex.GetLockCount(), 1);
    EXPECT_EQ(Mutex.GetLockingThreadID(), uiMe);
    EXPECT_TRUE(Mutex.IsLockedByCurrentThread());
    EXPECT_TRUE(Mutex.Unlock());
    EXPECT_EQ(Mutex.GetLockCount(), 0);
    EXPECT_EQ(Mutex.GetLockingThreadID(), INVALID_THREAD_ID);
    EXPECT_FALSE(Mutex.IsLocked());
}

TEST(MutualExclusion, LockOnAMutexHeldElsewhereFailsAndChangesNothing)
{
    CMutualExclusion Mutex;
    CHolderThread Holder(Mutex);
    EXPECT_FALSE(Mutex.Lock(0));
    EXPECT_FALSE(Mutex.Lock(20));
    // Both failed attempts leave the holder's single lock and its thread id as they were.
    EXPECT_EQ(Mutex.GetLockCount(), 1);
    EXPECT_EQ(Mutex.GetLockingThreadID(), Holder.Id());
    EXPECT_TRUE(Mutex.IsLocked());
    EXPECT_FALSE(Mutex.IsLockedByCurrentThread());
}

TEST(MutualExclusion, UnlockByAThreadThatDoesNotHoldItIsReportedAndChangesNothing)
{
    CMutualExclusion Mutex;
    {
        CHolderThread Holder(Mutex);
        const int iErrors = GetFatalProgramErrorCount();
        EXPECT_FALSE(Mutex.Unlock());
        EXPECT_EQ(GetFatalProgramErrorCount(), iErrors + 1);
        // The report text is compared whole, so rewording the checked condition in the mutex means
        // changing this string as well.
        EXPECT_EQ(GetLastFatalReportText(), "m_dwLockingThreadID == ::GetCurrentThreadId()");
        EXPECT_EQ(Mutex.GetLockCount(), 1);
        EXPECT_EQ(Mutex.GetLockingThreadID(), Holder.Id());
    }
    // The holder's own unlock still works, and a free mutex refuses a stray unlock too.
    EXPECT_EQ(Mutex.GetLockCount(), 0);
    EXPECT_FALSE(Mutex.Unlock());
    EXPECT_EQ(Mutex.GetLockCount(), 0);
    ASSERT_TRUE(Mutex.Lock(0));
    EXPECT_TRUE(Mutex.Unlock());
}

TEST(MutualExclusion, RelockingIsLoggedWithTheThreadsFrames)
{
    CProcessLoggerScope Logger(ellError);
    CMutualExclusion Mutex;
    TVX_STATE_SCOPE("MET::Relock");
    ASSERT_TRUE(Mutex.Lock(INFINITE_TIMEOUT));
    // The first lock is no re-entry and logs nothing. The message comes from the second one.
    EXPECT_TRUE(Logger->Messages().empty());
    ASSERT_TRUE(Mutex.Lock(INFINITE_TIMEOUT));
    Mutex.Unlock();
    Mutex.Unlock();

    const auto Messages = Logger->Messages();
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].m_iLevel, ellError);
    // The count in the message is the one before the second lock is added, hence 1 and not 2.
    // Frames are listed innermost first: the mutex's own frame with its variable, then the scope
    // opened by this test.
    const std::string Expected = "Thread Relocking Error [count=1]\r\nME::Lock m_dwLockingThreadID=" +
                                 std::to_string(GetCurrentThreadId()) + "\r\nMET::Relock\r\n";
    // Thread identifiers above 999 have group separators; compare without them.
    std::string Text = Messages[0].m_sText;
    // An id such as 12345 is logged as 12,345, while std::to_string writes no separators.
    std::erase(Text, ',');
    // Just the start is compared, so frames further out may follow. The next check makes sure that
    // the text still ends with a complete line.
    EXPECT_EQ(Text.substr(0, Expected.size()), Expected) << Messages[0].m_sText;
    EXPECT_EQ(Text.substr(Text.size() - 2), "\r\n");
}

TEST(MutualExclusion, RelockingIsNotLoggedBelowTheErrorLevelThreshold)
{
    // A threshold one above the error level, so the same relocking as in the previous test must
    // leave the logger empty.
    CProcessLoggerScope Logger(ellError + 1);
    CMutualExclusion Mutex;
    ASSERT_TRUE(Mutex.Lock(INFINITE_TIMEOUT));
    ASSERT_TRUE(Mutex.Lock(INFINITE_TIMEOUT));
    Mutex.Unlock();
    Mutex.Unlock();
    EXPECT_TRUE(Logger->Messages().empty());
}

// A re-entry on purpose takes nothing and logs nothing; the outer lock still releases the mutex,
// and other threads wait for it as for any lock.
TEST(MutualExclusion, AReentrantLockTakesTheMutexOnlyWhenThisThreadDoesNotHoldIt)
{
    CProcessLoggerScope Logger(ellError);
    CMutualExclusion Mutex;
    std::atomic<bool> bTaken{false};
    // Declared outside the block so that it can be joined after Outer has released the mutex.
    // Joining inside the block would deadlock, as the thread is waiting for that release.
    std::thread Other;
    {
        CReentrantLock Outer(Mutex);
        EXPECT_EQ(Mutex.GetLockCount(), 1);
        {
            CReentrantLock Inner(Mutex);
            EXPECT_EQ(Mutex.GetLockCount(), 1);
        }
        // The end of Inner must not have unlocked what Outer took.
        EXPECT_TRUE(Mutex.IsLockedByCurrentThread());
        Other = std::thread(
            [&]
            {
                CReentrantLock Lock(Mutex);
                bTaken.store(true);
            });
        // Gives the other thread time to reach its lock, so that the flag is checked while that
        // thread is blocked.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(bTaken.load()) << "another thread took a held mutex";
    }
    Other.join();
    EXPECT_TRUE(bTaken.load());
    EXPECT_FALSE(Mutex.IsLocked());
    EXPECT_TRUE(Logger->Messages().empty());
}

TEST(MutualExclusion, DestroyingALockedMutexIsReported)
{
    const int iStates = GetFatalProgramStateCount();
    {
        CMutualExclusion Mutex;
        Mutex.Lock(INFINITE_TIMEOUT);
        Mutex.Lock(INFINITE_TIMEOUT);
    }
    // The mutex went out of scope with a count of 2. This lands in the state counter, not in the
    // error counter used by the other tests, and the text carries both the count and the owner.
    EXPECT_EQ(GetFatalProgramStateCount(), iStates + 1);
    EXPECT_EQ(GetLastFatalReportText(),
              "Mutex is locked (2) by thread " + std::to_string(static_cast<long>(GetCurrentThreadId())));
}

TEST(MutualExclusion, AMutexThatCouldNotBeMadeIsReportedAndRefusesLocks)
{
    const int iErrors = GetFatalProgramErrorCount();
    // Armed directly before the constructor so that this mutex is the one that meets the failure.
    OsInjectCreationFailure(ookMutex, ENOMEM);
    CMutualExclusion Mutex;
    EXPECT_EQ(GetFatalProgramErrorCount(), iErrors + 1);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(GetLastFatalReportText().rfind("Failed to create mutual exclusion object: ", 0), 0u);
    // The prefix is 42 characters long, so a longer text means that a reason follows it.
    EXPECT_GT(GetLastFatalReportText().size(), 42u);
    // Has to fail at once despite the unlimited time-out; if it waited, the test would hang.
    EXPECT_FALSE(Mutex.Lock(INFINITE_TIMEOUT));
    EXPECT_FALSE(Mutex.IsLocked());
}

TEST(MutualExclusionLock, ReleasesOnlyWhatItGot)
{
    CMutualExclusion Mutex;
    {
        CMutualExclusionLock Lock(Mutex);
        EXPECT_TRUE(Lock.IsLocked());
        EXPECT_TRUE(Lock.Lock(0)); // already held: no second lock
        EXPECT_EQ(Mutex.GetLockCount(), 1);
        EXPECT_TRUE(Lock.Unlock());
        // The lock object remembers that it has let go, so a second unlock is refused and the
        // count stays at 0.
        EXPECT_FALSE(Lock.Unlock());
        EXPECT_EQ(Mutex.GetLockCount(), 0);
        // Taken again so that the destructor has something to release, which the count after the
        // block confirms.
        EXPECT_TRUE(Lock.Lock());
    }
    EXPECT_EQ(Mutex.GetLockCount(), 0);

    // Kept on the heap so that the holder can be ended in the middle of the block, while Failed
    // still exists.
    auto pHolder = std::make_unique<CHolderThread>(Mutex);
    {
        const int iErrors = GetFatalProgramErrorCount();
        CMutualExclusionLock Failed(&Mutex, 0);
        EXPECT_FALSE(Failed.IsLocked());
        EXPECT_FALSE(Failed.Lock(0));
        // Destroying the holder joins its thread, so the mutex is free by the next line and a
        // time-out of zero is enough.
        pHolder.reset();
        // Tries again once the holder has gone.
        EXPECT_TRUE(Failed.Lock(0));
        EXPECT_EQ(Mutex.GetLockCount(), 1);
        EXPECT_EQ(GetFatalProgramErrorCount(), iErrors);
    }
    EXPECT_EQ(Mutex.GetLockCount(), 0);
    CMutualExclusionLock NoMutex(static_cast<CMutualExclusion*>(nullptr));
    EXPECT_FALSE(NoMutex.IsLocked());
}

// Several threads nest trace frames and contend for two recursive mutexes with time-outs; the
// counts guarded by the mutexes come out exact and no invariant report is made.
TEST(MutualExclusion, ContendingThreadsKeepTheGuardedCountsExact)
{
    CMutualExclusion First;
    CMutualExclusion Second;
    // Deliberately plain integers: without working mutual exclusion, increments would get lost and
    // the totals would fall short.
    int64_t iGuardedByFirst = 0;
    int64_t iGuardedByBoth = 0;
    std::atomic<int> iTimeOuts{0};
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 400;
    const int iErrors = GetFatalProgramErrorCount();
    std::vector<std::thread> Threads;
    for (int t = 0; t < THREADS; ++t)
    {
        Threads.emplace_back(
            [&]
            {
                TVX_STATE_SCOPE("MET::Worker");
                int iRound = 0;
                TVX_STATE_VARIABLE(iRound, esvtInt32);
                for (; iRound < ROUNDS; ++iRound)
                {
                    // First is taken before Second in every thread, and this fixed order rules out
                    // a deadlock. Inner is destroyed before Outer, so the locks are released in
                    // reverse.
                    CMutualExclusionLock Outer(First, 1);
                    if (!Outer.IsLocked())
                    {
                        ++iTimeOuts;
                        // After a time-out the thread waits without a limit, so no round is
                        // skipped and each total must be 6 * 400 = 2400, however often time-outs
                        // occur.
                        Outer.Lock();
                    }
                    ++iGuardedByFirst;
                    TVX_STATE_SCOPE("MET::Inner");
                    CMutualExclusionLock Inner(Second);
                    ++iGuardedByBoth;
                }
            });
    }
    for (auto& Thread : Threads)
    {
        Thread.join();
    }
    EXPECT_EQ(iGuardedByFirst, THREADS * ROUNDS);
    EXPECT_EQ(iGuardedByBoth, THREADS * ROUNDS);
    EXPECT_EQ(First.GetLockCount(), 0);
    EXPECT_EQ(Second.GetLockingThreadID(), INVALID_THREAD_ID);
    EXPECT_EQ(GetFatalProgramErrorCount(), iErrors);
}

TEST(EventObject, ManualResetAndTheWaitingThread)
{
    EventObject Event;
    EXPECT_FALSE(Event.IsSignalled());
    EXPECT_EQ(Event.GetWaitingThreadID(), INVALID_THREAD_ID);
    EXPECT_FALSE(Event.Wait(0));
    // A wait that timed out leaves its thread recorded.
    EXPECT_EQ(Event.GetWaitingThreadID(), GetCurrentThreadId());

    EXPECT_TRUE(Event.Set());
    EXPECT_TRUE(Event.IsSignalled());
    EXPECT_TRUE(Event.Wait(0));
    EXPECT_EQ(Event.GetWaitingThreadID(), INVALID_THREAD_ID);
    // A successful wait does not clear the signal, so a second one passes as well until Reset is
    // called. It does clear the recorded thread.
    EXPECT_TRUE(Event.Wait(0));
    EXPECT_TRUE(Event.Reset());
    EXPECT_FALSE(Event.IsSignalled());
    EXPECT_FALSE(Event.Wait(0));
}

TEST(EventObject, OneSetWakesEveryWaiter)
{
    EventObject Event;
    std::atomic<int> iWoken{0};
    std::vector<std::thread> Waiters;
    for (int i = 0; i < 5; ++i)
    {
        Waiters.emplace_back(
            [&]
            {
                if (Event.Wait(INFINITE_TIMEOUT))
                {
                    ++iWoken;
                }
            });
    }
    // Some waiters may not have started waiting yet. Since the event stays signalled, they pass
    // straight through when they do; an event that reset itself would leave threads blocked and
    // the joins below would hang.
    Event.Set();
    for (auto& Waiter : Waiters)
    {
        Waiter.join();
    }
    EXPECT_EQ(iWoken.load(), 5);
}

TEST(EventObject, AnEventThatCouldNotBeMadeIsReportedAndNeverWaits)
{
    const int iErrors = GetFatalProgramErrorCount();
    OsInjectCreationFailure(ookEvent, ENOMEM);
    EventObject Event;
    EXPECT_EQ(GetFatalProgramErrorCount(), iErrors + 1);
    EXPECT_EQ(GetLastFatalReportText().rfind("Failed to create event object: ", 0), 0u);
    EXPECT_FALSE(Event.Set());
    // An event without its system object must refuse even an unlimited wait instead of blocking.
    EXPECT_FALSE(Event.Wait(INFINITE_TIMEOUT));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
