// CReentrantLock: the scoped lock for code that a holder of the mutex calls back into on purpose
// (a decoder that reports its format from within the guarded Write that feeds it): it takes the
// mutex only when this thread does not hold it already, so that the intended re-entry is not
// logged as a relock, which CMutualExclusion reports because it usually hides a lock-order
// mistake. Code that must not be re-entered uses CMutualExclusionLock.
//
// Threads: a scoped lock belongs to the thread and the block that made it; only the holder can
// be the owner that the check finds, so the check does not race.
#pragma once

#include "foundation/MutualExclusion.h"
#include "platform/os/WaitTime.h"

namespace tvx
{

class CReentrantLock
{
public:
    explicit CReentrantLock(CMutualExclusion& Mutex)
        : m_pMutex(Mutex.IsLockedByCurrentThread() || !Mutex.Lock(INFINITE_TIMEOUT) ? nullptr : &Mutex)
    {
    }
    ~CReentrantLock()
    {
        if (m_pMutex != nullptr)
            m_pMutex->Unlock();
    }
    CReentrantLock(const CReentrantLock&) = delete;
    CReentrantLock& operator=(const CReentrantLock&) = delete;

private:
    CMutualExclusion* const m_pMutex;
};

} // namespace tvx
