// CLockableHolder: keeps one ILockable object locked for the holder's life, for handlers that work
// on a connection context that must stay locked while they do.
//
// Contract: Assign of the object already held changes nothing; otherwise it locks the new object
// (no time-out; a null object gives false), keeps it, and then unlocks the previous one if it had
// been locked. Destruction unlocks the held object if locked.
//
// Threads: a holder belongs to one stack frame.
#pragma once

#include "foundation/Lockable.h"
#include "platform/os/WaitTime.h"

namespace tvx
{

class CLockableHolder
{
public:
    CLockableHolder() = default;
    ~CLockableHolder()
    {
        if (m_pObject != nullptr && m_bLocked)
        {
            m_pObject->Unlock();
        }
    }
    CLockableHolder(const CLockableHolder&) = delete;
    CLockableHolder& operator=(const CLockableHolder&) = delete;

    bool Assign(ILockable* pObject)
    {
        if (pObject == m_pObject)
        {
            return m_bLocked;
        }
        const bool bLocked = pObject != nullptr && pObject->Lock(INFINITE_TIMEOUT);
        ILockable* pOld = m_pObject;
        const bool bOldLocked = m_bLocked;
        m_pObject = pObject;
        m_bLocked = bLocked;
        if (pOld != nullptr && bOldLocked)
        {
            pOld->Unlock();
        }
        return bLocked;
    }
    ILockable* Get() const { return m_pObject; }
    bool IsLocked() const { return m_bLocked; }

private:
    ILockable* m_pObject = nullptr;
    bool m_bLocked = false;
};

} // namespace tvx
