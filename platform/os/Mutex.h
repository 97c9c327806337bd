// A recursive mutex with an owner, a recursion count and a timed lock.
//
// The thread that holds it may lock it again (only the count rises); it is free when unlocked as
// often as locked. A release by a thread that does not hold it fails and changes nothing. The
// recursion is kept here over a plain pthread mutex, which is cheaper than the recursive kind.
//
// Threads: any thread may call Lock, Unlock and the getters; Create and the destructor belong to
// the owner object.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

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
    ~COsMutex();
    COsMutex(const COsMutex&) = delete;
    COsMutex& operator=(const COsMutex&) = delete;

    // Creates the kernel object; false with *pError set (errno value) when it cannot be made.
    bool Create(int* pError);
    bool IsCreated() const { return m_bCreated; }

    // uiMilliseconds: INFINITE_TIMEOUT waits without limit, 0 tries once. The common paths are
    // inline: every guarded block of the engine runs them.
    EOsWaitResult Lock(uint32_t uiMilliseconds)
    {
        const uint32_t uiMe = GetCurrentThreadId();
        if (m_uiOwner.load(std::memory_order_relaxed) == uiMe)
        {
            return Relock();
        }
        if (uiMilliseconds != INFINITE_TIMEOUT || !m_bCreated)
        {
            return LockWaiting(uiMilliseconds, uiMe);
        }
        if (pthread_mutex_lock(&m_Mutex) != 0)
        {
            return owrFailed;
        }
        m_uiOwner.store(uiMe, std::memory_order_relaxed);
        m_iCount.store(1, std::memory_order_relaxed);
        return owrObtained;
    }

    // False when the calling thread does not hold the mutex (nothing changes then).
    bool Unlock()
    {
        if (m_uiOwner.load(std::memory_order_relaxed) != GetCurrentThreadId())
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
        m_uiOwner.store(INVALID_THREAD_ID, std::memory_order_relaxed);
        return pthread_mutex_unlock(&m_Mutex) == 0;
    }

    // INVALID_THREAD_ID when free.
    uint32_t GetOwner() const { return m_uiOwner.load(std::memory_order_relaxed); }
    int32_t GetCount() const { return m_iCount.load(std::memory_order_relaxed); }

    // Where the owner is kept, for trace frames that show it.
    const void* GetOwnerAddress() const { return &m_uiOwner; }

private:
    EOsWaitResult Relock();
    EOsWaitResult LockWaiting(uint32_t uiMilliseconds, uint32_t uiMe);

    pthread_mutex_t m_Mutex;
    std::atomic<uint32_t> m_uiOwner{INVALID_THREAD_ID};
    std::atomic<int32_t> m_iCount{0}; // changed only by the owner
    bool m_bCreated = false;
};

} // namespace tvx
