// A recursive kernel mutex with a timed lock.
//
// The thread that holds it may lock it again; it is free when unlocked as often as locked. A
// release by a thread that does not hold it fails and changes nothing. Owner and recursion count
// are kept by the mutex itself; CMutualExclusion keeps its own copies for its callers.
//
// Threads: any thread may call Lock, Unlock; Create and the destructor belong to the owner object.
#pragma once

#include <cstdint>
#include <pthread.h>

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

    // uiMilliseconds: INFINITE_TIMEOUT waits without limit, 0 tries once.
    EOsWaitResult Lock(uint32_t uiMilliseconds);
    // False when the calling thread does not hold the mutex (nothing changes then).
    bool Unlock();

private:
    pthread_mutex_t m_Mutex;
    bool m_bCreated = false;
};

} // namespace tvx
