// The scoped lock over a CMutualExclusion.
//
// The constructor locks with the given time-out (INFINITE_TIMEOUT by default) and remembers
// whether it got the mutex; the destructor releases it only then. A lock that failed may try
// again with Lock. Guarded blocks use it so that every way out releases the mutex.
//
// Threads: a scoped lock belongs to the thread and the block that made it.
#pragma once

#include <cstdint>

#include "platform/os/WaitTime.h"

namespace tvx
{

class CMutualExclusion;

class CMutualExclusionLock
{
public:
    explicit CMutualExclusionLock(CMutualExclusion& Mutex, uint32_t uiMilliseconds = INFINITE_TIMEOUT);
    explicit CMutualExclusionLock(CMutualExclusion* pMutex, uint32_t uiMilliseconds = INFINITE_TIMEOUT);
    ~CMutualExclusionLock();
    CMutualExclusionLock(const CMutualExclusionLock&) = delete;
    CMutualExclusionLock& operator=(const CMutualExclusionLock&) = delete;

    // True at once when held; otherwise tries as the constructor does.
    bool Lock(uint32_t uiMilliseconds = INFINITE_TIMEOUT);
    // False when not held; otherwise the mutex's Unlock.
    bool Unlock();
    bool IsLocked() const { return m_bLocked; }

private:
    CMutualExclusion* m_pMutex;
    bool m_bLocked = false;
};

} // namespace tvx
