// The final class of a shared object: T with a reference count guarded by the object's own mutex.
//
// A new object has count 0; its creator takes the first reference (a CStickyPtr does it). AddRef
// and Release change the count under the mutex; the Release that reaches 0 destroys the mutex,
// then T, and frees the memory. Where T offers ILockable or ILockableSticky, the same mutex is the
// object's lock, and AddRefLocked / ReleaseLocked change the count for a caller that holds it
// (a ReleaseLocked that reaches 0 releases that hold and destroys the object).
//
// Objects are made with new and destroyed only by their last release.
//
// Threads: any thread may count and lock.
#pragma once

#include <cstdint>
#include <utility>

#include "foundation/MutualExclusion.h"
#include "foundation/MutualExclusionLock.h"

namespace tvx
{

// No member is marked override: T may or may not offer ISticky, ILockable and ILockableSticky, and
// these members implement whichever it does.
template <class T>
class AutoDeleteThreadObjectImpl final : public T
{
public:
    template <class... TArguments>
    explicit AutoDeleteThreadObjectImpl(TArguments&&... Arguments)
        : T(std::forward<TArguments>(Arguments)...)
    {
    }
    AutoDeleteThreadObjectImpl(const AutoDeleteThreadObjectImpl&) = delete;
    AutoDeleteThreadObjectImpl& operator=(const AutoDeleteThreadObjectImpl&) = delete;

    virtual int32_t AddRef()
    {
        // A mutex that could not be made fails its Lock; the count changes all the same.
        CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
        return ++m_lReferenceCount;
    }

    virtual int32_t Release()
    {
        int32_t lCount;
        {
            CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
            lCount = --m_lReferenceCount;
        }
        if (lCount == 0)
        {
            delete this;
        }
        return lCount;
    }

    virtual bool Lock(uint32_t uiMilliseconds) { return m_Mutex.Lock(uiMilliseconds); }
    virtual bool Unlock() { return m_Mutex.Unlock(); }
    virtual bool IsLocked() { return m_Mutex.IsLocked(); }
    virtual bool IsLockedByCurrentThread() { return m_Mutex.IsLockedByCurrentThread(); }

    virtual int32_t AddRefLocked() { return ++m_lReferenceCount; }

    virtual int32_t ReleaseLocked()
    {
        const int32_t lCount = --m_lReferenceCount;
        if (lCount == 0)
        {
            m_Mutex.Unlock();
            delete this;
        }
        return lCount;
    }

private:
    // Members go before T: the mutex is destroyed first, as the count's users expect.
    ~AutoDeleteThreadObjectImpl() = default;

    int32_t m_lReferenceCount = 0;
    CMutualExclusion m_Mutex;
};

} // namespace tvx
