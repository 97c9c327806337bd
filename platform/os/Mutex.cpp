#include "platform/os/Mutex.h"

#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/os/CreationFaults.h"
#include "platform/os/Thread.h"
#include "platform/os/WaitTime.h"

namespace tvx
{

namespace
{

// Tries before sleeping: a holder on another core usually lets go within this many pauses, and a
// sleep and wake cost far more.
constexpr int SPIN_TRIES = 100;

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Sleeps while *pWord == uiExpected, until woken or the absolute CLOCK_MONOTONIC deadline (null:
// no limit). The result only says whether the deadline passed; every other return re-checks.
bool FutexWaitTimedOut(std::atomic<uint32_t>* pWord, uint32_t uiExpected, const timespec* pDeadline)
{
    const long lResult =
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(pWord), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                uiExpected, pDeadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return lResult != 0 && errno == ETIMEDOUT;
}

} // namespace

bool COsMutex::Create(int* pError)
{
    if (m_bCreated)
    {
        return true;
    }
    const int iResult = OsTakeInjectedCreationFailure(ookMutex);
    m_bCreated = iResult == 0;
    if (pError != nullptr)
    {
        *pError = iResult;
    }
    return m_bCreated;
}

void COsMutex::WakeWaiter()
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_uiWord), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
            nullptr, 0);
}

EOsWaitResult COsMutex::LockSlow(uint32_t uiMilliseconds, uint32_t uiMe)
{
    if (!m_bCreated)
    {
        return owrFailed;
    }
    if (GetOwner() == uiMe)
    {
        // Only a relock at the count's limit comes here.
        return owrFailed;
    }
    if (uiMilliseconds == 0)
    {
        return owrTimeout;
    }
    for (int i = 0; i < SPIN_TRIES; ++i)
    {
        uint32_t uiWord = m_uiWord.load(std::memory_order_relaxed);
        if (uiWord == 0 && m_uiWord.compare_exchange_weak(uiWord, uiMe, std::memory_order_acquire,
                                                          std::memory_order_relaxed))
        {
            m_iCount.store(1, std::memory_order_relaxed);
            return owrObtained;
        }
        if (uiWord & WAITERS)
        {
            break; // others already sleep: join them rather than compete for the bus
        }
        CpuRelax();
    }
    timespec Deadline{};
    const bool bTimed = uiMilliseconds != INFINITE_TIMEOUT;
    if (bTimed)
    {
        Deadline = MonotonicDeadline(uiMilliseconds);
    }
    for (;;)
    {
        uint32_t uiWord = m_uiWord.load(std::memory_order_relaxed);
        if (uiWord == 0)
        {
            // Taken with the mark: another sleeper may still be there, and our release must wake it.
            if (m_uiWord.compare_exchange_weak(uiWord, uiMe | WAITERS, std::memory_order_acquire,
                                               std::memory_order_relaxed))
            {
                m_iCount.store(1, std::memory_order_relaxed);
                return owrObtained;
            }
            continue;
        }
        if (!(uiWord & WAITERS) &&
            !m_uiWord.compare_exchange_weak(uiWord, uiWord | WAITERS, std::memory_order_relaxed,
                                            std::memory_order_relaxed))
        {
            continue;
        }
        if (FutexWaitTimedOut(&m_uiWord, uiWord | WAITERS, bTimed ? &Deadline : nullptr))
        {
            // One last try: the holder may have let go just as the time ran out.
            uint32_t uiFree = 0;
            if (m_uiWord.compare_exchange_strong(uiFree, uiMe | WAITERS, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
            {
                m_iCount.store(1, std::memory_order_relaxed);
                return owrObtained;
            }
            return owrTimeout;
        }
    }
}

} // namespace tvx
