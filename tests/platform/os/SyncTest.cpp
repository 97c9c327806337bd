/*
 * Checks the mutex, event and thread-local slot wrappers with real threads, including timeouts and
 * injected creation failures. Each object is created before use, and where creation is made to
 * fail, the later calls must report failure instead of blocking. Threads hand their results back
 * through captured locals; the plain ones are read only after a join, which orders the accesses.
 */
#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "platform/os/CreationFaults.h"
#include "platform/os/Event.h"
#include "platform/os/Mutex.h"
#include "platform/os/ThreadLocalSlot.h"
#include "platform/os/WaitTime.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(OsMutex, RecursiveAndRefusesAReleaseByAnotherThread)
{
    COsMutex Mutex;
    ASSERT_TRUE(Mutex.Create(nullptr));
    ASSERT_EQ(Mutex.Lock(INFINITE_TIMEOUT), owrObtained);
    // The second lock by the owner raises the depth to 2, so two unlocks succeed below and a third
    // is refused.
    ASSERT_EQ(Mutex.Lock(0), owrObtained);

    // Both start as the opposite of what is expected, so a thread that changed nothing would fail
    // the checks.
    EOsWaitResult eOther = owrObtained;
    bool bOtherUnlock = true;
    std::thread Other(
        [&]
        {
            eOther = Mutex.Lock(0);
            bOtherUnlock = Mutex.Unlock();
        });
    Other.join();
    EXPECT_EQ(eOther, owrTimeout);
    EXPECT_FALSE(bOtherUnlock);

    EXPECT_TRUE(Mutex.Unlock());
    EXPECT_TRUE(Mutex.Unlock());
    EXPECT_FALSE(Mutex.Unlock());
}

TEST(OsMutex, TimedLockGivesUpAndSucceedsOnceFree)
{
    COsMutex Mutex;
    ASSERT_TRUE(Mutex.Create(nullptr));
    std::atomic<bool> bHeld{false};
    std::atomic<bool> bLetGo{false};
    std::thread Holder(
        [&]
        {
            Mutex.Lock(INFINITE_TIMEOUT);
            bHeld = true;
            while (!bLetGo.load())
            {
                std::this_thread::yield();
            }
            Mutex.Unlock();
        });
    // Without this wait the main thread could take the mutex before the holder does, and the timed
    // lock would succeed.
    while (!bHeld.load())
    {
        std::this_thread::yield();
    }
    EXPECT_EQ(Mutex.Lock(30), owrTimeout);
    // Must come before the untimed lock: the holder unlocks only after seeing this flag, so the
    // reverse order would block forever.
    bLetGo = true;
    EXPECT_EQ(Mutex.Lock(INFINITE_TIMEOUT), owrObtained);
    Holder.join();
    EXPECT_TRUE(Mutex.Unlock());
}

TEST(OsMutex, AMutexThatCouldNotBeMadeFailsEveryOperation)
{
    COsMutex Mutex;
    // Injected before Create so that it fails with this code, which must come back through iError.
    OsInjectCreationFailure(ookMutex, ENOMEM);
    int iError = 0;
    EXPECT_FALSE(Mutex.Create(&iError));
    EXPECT_EQ(iError, ENOMEM);
    EXPECT_EQ(Mutex.Lock(INFINITE_TIMEOUT), owrFailed);
    EXPECT_FALSE(Mutex.Unlock());
}

// Threads that sleep on a held mutex (timed and untimed) all get it, one after another, once it
// is let go; those whose time runs out first change nothing, and the owner stays readable while
// others sleep on it.
TEST(OsMutex, SleepersGetTheMutexInTurnAndTimedOnesGiveUp)
{
    COsMutex Mutex;
    ASSERT_TRUE(Mutex.Create(nullptr));
    ASSERT_EQ(Mutex.Lock(INFINITE_TIMEOUT), owrObtained);
    const uint32_t uiMe = GetCurrentThreadId();
    constexpr int WAITERS = 4;
    std::atomic<int> iTimedOut{0};
    std::atomic<int> iStarted{0};
    int iGuarded = 0; // changed only under the mutex
    std::vector<std::thread> Threads;
    for (int i = 0; i < WAITERS; ++i)
    {
        Threads.emplace_back(
            [&]
            {
                ++iStarted;
                for (int iRound = 0; iRound < 100; ++iRound)
                {
                    ASSERT_EQ(Mutex.Lock(INFINITE_TIMEOUT), owrObtained);
                    // A plain int on purpose: if two threads were ever inside together, increments
                    // could be lost and the total would fall short of 4 * 100 = 400.
                    ++iGuarded;
                    ASSERT_EQ(Mutex.Lock(0), owrObtained); // a relock while others wait
                    EXPECT_TRUE(Mutex.Unlock());
                    EXPECT_TRUE(Mutex.Unlock());
                }
            });
        Threads.emplace_back(
            [&]
            {
                ++iStarted;
                // The main thread keeps the mutex until all four timed threads have counted
                // themselves, so a timeout is the only correct result here.
                if (Mutex.Lock(20) == owrTimeout)
                    ++iTimedOut;
                else
                    ADD_FAILURE() << "a timed lock got a mutex that was never let go";
            });
    }
    // Waits for all 8 threads to start and the 4 timed ones to give up before the mutex is
    // released.
    while (iStarted < 2 * WAITERS || iTimedOut < WAITERS)
        std::this_thread::yield();
    EXPECT_EQ(Mutex.GetOwner(), uiMe);
    // The main thread locked once, so a depth other than 1 would mean that a waiter's failed
    // attempt had altered the state.
    EXPECT_EQ(Mutex.GetCount(), 1);
    EXPECT_TRUE(Mutex.Unlock());
    for (auto& Thread : Threads)
        Thread.join();
    // With every thread joined, a lock without waiting succeeds only if each of them undid both of
    // its locks.
    ASSERT_EQ(Mutex.Lock(0), owrObtained);
    EXPECT_EQ(iGuarded, WAITERS * 100);
    EXPECT_EQ(Mutex.GetCount(), 1);
    EXPECT_TRUE(Mutex.Unlock());
    EXPECT_EQ(Mutex.GetOwner(), INVALID_THREAD_ID);
}

TEST(OsEvent, ManualResetWakesEveryWaiterUntilReset)
{
    COsEvent Event;
    ASSERT_TRUE(Event.Create(nullptr));
    EXPECT_FALSE(Event.Wait(0));
    EXPECT_FALSE(Event.Wait(10));

    constexpr int WAITERS = 4;
    std::atomic<int> iWoken{0};
    std::thread Waiters[WAITERS];
    for (auto& Waiter : Waiters)
    {
        Waiter = std::thread(
            [&]
            {
                if (Event.Wait(INFINITE_TIMEOUT))
                {
                    ++iWoken;
                }
            });
    }
    // Some waiters may not have reached Wait yet. The event stays set, so they pass as well and
    // the count is 4 in any order.
    EXPECT_TRUE(Event.Set());
    for (auto& Waiter : Waiters)
    {
        Waiter.join();
    }
    EXPECT_EQ(iWoken.load(), WAITERS);
    // Still set: further waits succeed at once.
    EXPECT_TRUE(Event.Wait(0));
    EXPECT_TRUE(Event.Reset());
    EXPECT_FALSE(Event.Wait(0));
}

TEST(OsEvent, TimedWaitSeesASetFromAnotherThread)
{
    COsEvent Event;
    ASSERT_TRUE(Event.Create(nullptr));
    // The set may come before or after the wait begins; both must end in success, and the long
    // timeout is only an upper limit.
    std::thread Setter([&] { Event.Set(); });
    EXPECT_TRUE(Event.Wait(60000));
    Setter.join();
}

TEST(OsEvent, AnEventThatCouldNotBeMadeFailsEveryOperation)
{
    COsEvent Event;
    OsInjectCreationFailure(ookEvent, ENOMEM);
    EXPECT_FALSE(Event.Create(nullptr));
    EXPECT_FALSE(Event.Set());
    EXPECT_FALSE(Event.Wait(0));
    EXPECT_FALSE(Event.Reset());
}

TEST(OsThreadLocalSlot, ValuesArePerThreadAndTheDestructorRunsOnExit)
{
    // The destructor is a plain function, so the count is static; each run starts it afresh.
    static std::atomic<int> s_iDestroyed{0};
    s_iDestroyed = 0;
    CThreadLocalSlot Slot;
    // The destructor adds the int its pointer refers to, so the sum shows whose value was
    // destroyed: 10 for the other thread's, 1 for this one's.
    ASSERT_TRUE(Slot.Create([](void* pValue) { s_iDestroyed += *static_cast<int*>(pValue); }));
    int iMine = 1;
    EXPECT_EQ(Slot.Get(), nullptr);
    ASSERT_TRUE(Slot.Set(&iMine));

    int iTheirs = 10;
    // Starts non-null, so the null seen later proves that the thread read its own, still empty
    // slot.
    void* pSeenInThread = &iMine;
    std::thread Other(
        [&]
        {
            pSeenInThread = Slot.Get();
            Slot.Set(&iTheirs);
        });
    // The join returns after the thread's slot destructor has run, so the count is final and
    // iTheirs was still alive when it was read.
    Other.join();
    EXPECT_EQ(pSeenInThread, nullptr);
    EXPECT_EQ(Slot.Get(), &iMine);
    EXPECT_EQ(s_iDestroyed.load(), 10);
    // Clears this thread's value before iMine goes out of scope, so no destructor can be given a
    // dangling pointer.
    Slot.Set(nullptr);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
