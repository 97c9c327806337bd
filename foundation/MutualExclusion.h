// A recursive mutex that knows its owner thread and its recursion depth.
//
// Lock waits up to the time-out (INFINITE_TIMEOUT: no limit; 0: tries once) and, on success, adds
// one to the count and records the calling thread as owner. A thread that locks a mutex it already
// holds goes on (the count rises) but the relock is logged at level 3 with its chain of trace
// frames, since it usually hides a lock-order mistake. Unlock by a thread that does not hold the
// mutex is reported through FatalProgramError and changes nothing. Destroying a locked mutex is
// reported through FatalProgramState. A mutex that could not be created is reported and then
// refuses every Lock.
//
// A lock that finds the mutex free takes it without a trace frame: the frame exists for the
// thread state report, which can only catch a thread that waits, relocks or fails, and those
// paths open it.
//
// Threads: any thread. The owner and the count are written only by the holder; other threads may
// read them (IsLocked, IsLockedByCurrentThread) at any time.
#pragma once

#include <cstdint>

#include "platform/os/Mutex.h"
#include "platform/os/Thread.h"
#include "platform/os/WaitTime.h"

namespace tvx
{

class CMutualExclusion
{
public:
    CMutualExclusion();
    ~CMutualExclusion();
    CMutualExclusion(const CMutualExclusion&) = delete;
    CMutualExclusion& operator=(const CMutualExclusion&) = delete;

    bool Lock(uint32_t uiMilliseconds)
    {
        const uint32_t uiMe = GetCurrentThreadId();
        if (m_Mutex.GetOwner() != uiMe && m_Mutex.TryLockFast(uiMe))
        {
            return true;
        }
        return LockSlow(uiMilliseconds);
    }
    bool Unlock()
    {
        // The owner check inside COsMutex::Unlock refuses a stray release; only then is it reported.
        return m_Mutex.Unlock() || ReportStrayUnlock();
    }
    bool IsLocked() const { return m_Mutex.GetCount() > 0; }
    bool IsLockedByCurrentThread() const { return m_Mutex.GetOwner() == GetCurrentThreadId(); }

    int32_t GetLockCount() const { return m_Mutex.GetCount(); }
    // INVALID_THREAD_ID when free.
    uint32_t GetLockingThreadID() const { return m_Mutex.GetOwner(); }

private:
    bool LockSlow(uint32_t uiMilliseconds);
    bool ReportStrayUnlock();
    void LogRelock();

    // Keeps the lock count and the owner (m_dwLockingThreadID) itself.
    COsMutex m_Mutex;
};

} // namespace tvx
