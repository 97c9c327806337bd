// The scoped lock over a CMutualExclusion.
//
// The constructor locks with the given time-out (INFINITE_TIMEOUT by default) and remembers
// whether it got the mutex; the destructor releases it only then. A lock that failed may try
// again with Lock. Guarded blocks use it so that every way out releases the mutex.
//
// Threads: a scoped lock belongs to the thread and the block that made it.
#pragma once

#include <cstdint>

#include "foundation/MutualExclusion.h"
#include "platform/os/WaitTime.h"

namespace tvx
{

class CMutualExclusionLock
{
public:
    // Inline: every guarded block runs them.
    explicit CMutualExclusionLock(CMutualExclusion& Mutex, uint32_t uiMilliseconds = INFINITE_TIMEOUT)
        : m_pMutex(&Mutex)
    {
        m_bLocked = m_pMutex->Lock(uiMilliseconds);
    }
    explicit CMutualExclusionLock(CMutualExclusion* pMutex, uint32_t uiMilliseconds = INFINITE_TIMEOUT)
        : m_pMutex(pMutex)
    {
        m_bLocked = m_pMutex != nullptr && m_pMutex->Lock(uiMilliseconds);
    }
    ~CMutualExclusionLock() { Unlock(); }
    CMutualExclusionLock(const CMutualExclusionLock&) = delete;
    CMutualExclusionLock& operator=(const CMutualExclusionLock&) = delete;

    // True at once when held; otherwise tries as the constructor does.
    bool Lock(uint32_t uiMilliseconds = INFINITE_TIMEOUT)
    {
        if (m_bLocked)
        {
            return true;
        }
        m_bLocked = m_pMutex != nullptr && m_pMutex->Lock(uiMilliseconds);
        return m_bLocked;
    }
    // False when not held; otherwise the mutex's Unlock.
    bool Unlock()
    {
        if (!m_bLocked)
        {
            return false;
        }
        m_bLocked = false;
        return m_pMutex->Unlock();
    }
    bool IsLocked() const { return m_bLocked; }

private:
    CMutualExclusion* m_pMutex;
    bool m_bLocked = false;
};

} // namespace tvx
