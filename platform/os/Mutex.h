// A recursive mutex with an owner, a recursion count and a timed lock.
//
// The thread that holds it may lock it again (only the count rises); it is free when unlocked as
// often as locked. A release by a thread that does not hold it fails and changes nothing.
//
// One 32-bit word holds the owner's thread id (0 when free) and, in its top bit, the mark that
// some thread sleeps on it. A free mutex is taken by one compare-and-swap of that word and given
// back by one exchange; only when the word is marked does the release call the kernel (a futex
// wake), and only a thread that finds it held spins briefly and then sleeps on the futex. Kernel
// thread ids stay below 2^22, so the top bit is never part of an id.
//
// Threads: any thread may call Lock, Unlock and the getters; Create and the destructor belong to
// the owner object.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/os/Thread.h"
#include "platform/os/WaitTime.h"

namespace tvx
{

enum EOsWaitResult : int
{
    owrObtained = 0,
    owrTimeout = 1,
    owrFailed = 2,
};

class COsMutex
{
public:
    COsMutex() = default;
    ~COsMutex() = default;
    COsMutex(const COsMutex&) = delete;
    COsMutex& operator=(const COsMutex&) = delete;

    // Makes the mutex usable; false with *pError set (errno value) when it cannot be made.
    bool Create(int* pError);
    bool IsCreated() const { return m_bCreated; }

    // uiMilliseconds: INFINITE_TIMEOUT waits without limit, 0 tries once. The common paths are
    // inline: every guarded block of the engine runs them.
    EOsWaitResult Lock(uint32_t uiMilliseconds)
    {
        const uint32_t uiMe = GetCurrentThreadId();
        return TryLockFast(uiMe) ? owrObtained : LockSlow(uiMilliseconds, uiMe);
    }

    // The free mutex taken, or a relock by its holder: true. Otherwise false and nothing changed;
    // Lock then waits.
    bool TryLockFast(uint32_t uiMe)
    {
        uint32_t uiWord = 0;
        if (m_uiWord.compare_exchange_strong(uiWord, uiMe, std::memory_order_acquire,
                                             std::memory_order_relaxed))
        {
            if (m_bCreated)
            {
                m_iCount.store(1, std::memory_order_relaxed);
                return true;
            }
            // Never created: give it back; LockSlow refuses.
            m_uiWord.store(0, std::memory_order_release);
            return false;
        }
        if ((uiWord & ~WAITERS) == uiMe)
        {
            const int32_t iCount = m_iCount.load(std::memory_order_relaxed);
            if (iCount == INT32_MAX)
            {
                return false;
            }
            m_iCount.store(iCount + 1, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    // False when the calling thread does not hold the mutex (nothing changes then).
    bool Unlock()
    {
        if (GetOwner() != GetCurrentThreadId())
        {
            return false;
        }
        // Only the owner writes the count, so plain stores do.
        const int32_t iCount = m_iCount.load(std::memory_order_relaxed) - 1;
        m_iCount.store(iCount, std::memory_order_relaxed);
        if (iCount > 0)
        {
            return true;
        }
        if (m_uiWord.exchange(0, std::memory_order_release) & WAITERS)
        {
            WakeWaiter();
        }
        return true;
    }

    // INVALID_THREAD_ID when free.
    uint32_t GetOwner() const
    {
        const uint32_t uiWord = m_uiWord.load(std::memory_order_relaxed) & ~WAITERS;
        return uiWord == 0 ? INVALID_THREAD_ID : uiWord;
    }
    int32_t GetCount() const { return m_iCount.load(std::memory_order_relaxed); }

private:
    static constexpr uint32_t WAITERS = 0x80000000u;

    EOsWaitResult LockSlow(uint32_t uiMilliseconds, uint32_t uiMe);
    void WakeWaiter();

    // Owner's thread id | WAITERS; 0 when free.
    std::atomic<uint32_t> m_uiWord{0};
    std::atomic<int32_t> m_iCount{0}; // changed only by the owner
    bool m_bCreated = false;
};

} // namespace tvx
