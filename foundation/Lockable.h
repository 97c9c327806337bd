// An object's own lock, and the reference counting that goes with it.
//
// ILockable: Lock (time-out in milliseconds, INFINITE_TIMEOUT waits without limit, 0 tries once;
// true when obtained), Unlock, IsLocked (true while any thread holds it) and
// IsLockedByCurrentThread. The lock is recursive: the holder may lock again and unlocks as often.
//
// ILockableSticky adds the count operations for a caller that already holds the object's lock:
// AddRefLocked and ReleaseLocked change the count without locking again; a ReleaseLocked that
// reaches 0 releases the caller's hold and destroys the object.
//
// Threads: any thread.
#pragma once

#include <cstdint>

#include "foundation/Sticky.h"
#include "platform/os/WaitTime.h"

namespace tvx
{

class ILockable
{
public:
    virtual bool Lock(uint32_t uiMilliseconds) = 0;
    virtual bool Unlock() = 0;
    virtual bool IsLocked() = 0;
    virtual bool IsLockedByCurrentThread() = 0;

protected:
    virtual ~ILockable() = default;
};

class ILockableSticky : public virtual ISticky, public virtual ILockable
{
public:
    virtual int32_t AddRefLocked() = 0;
    virtual int32_t ReleaseLocked() = 0;

protected:
    virtual ~ILockableSticky() = default;
};

} // namespace tvx
