/*
 * Keeps one flag that says whether this object holds the mutex. A successful Lock sets it and
 * Unlock clears it, so the destructor releases nothing after a failed lock or an early Unlock.
 */
#include "foundation/MutualExclusionLock.h"

#include "foundation/MutualExclusion.h"

namespace tvx
{

CMutualExclusionLock::CMutualExclusionLock(CMutualExclusion& Mutex, uint32_t uiMilliseconds)
    : m_pMutex(&Mutex)
{
    m_bLocked = m_pMutex->Lock(uiMilliseconds);
}

CMutualExclusionLock::CMutualExclusionLock(CMutualExclusion* pMutex, uint32_t uiMilliseconds)
    : m_pMutex(pMutex)
{
    m_bLocked = m_pMutex != nullptr && m_pMutex->Lock(uiMilliseconds);
}

CMutualExclusionLock::~CMutualExclusionLock()
{
    Unlock();
}

bool CMutualExclusionLock::Lock(uint32_t uiMilliseconds)
{
    if (m_bLocked)
    {
        return true;
    }
    m_bLocked = m_pMutex != nullptr && m_pMutex->Lock(uiMilliseconds);
    return m_bLocked;
}

bool CMutualExclusionLock::Unlock()
{
    if (!m_bLocked)
    {
        return false;
    }
    // Cleared before the release, so that not even a refused Unlock is tried twice.
    m_bLocked = false;
    return m_pMutex->Unlock();
}

} // namespace tvx
