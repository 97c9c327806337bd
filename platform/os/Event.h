// A manual-reset event over a mutex and a condition variable.
//
// Set makes it signalled and wakes every waiter; it stays signalled until Reset. Waits are
// measured on CLOCK_MONOTONIC.
//
// Threads: any thread may Set, Reset and Wait; Create and the destructor belong to the owner.
#pragma once

#include <cstdint>
#include <pthread.h>

namespace tvx
{

class COsEvent
{
public:
    COsEvent() = default;
    ~COsEvent();
    COsEvent(const COsEvent&) = delete;
    COsEvent& operator=(const COsEvent&) = delete;

    // Creates the event not signalled; false with *pError set (errno value) when it cannot be made.
    bool Create(int* pError);
    bool IsCreated() const { return m_bCreated; }

    bool Set();
    bool Reset();
    // True when the event is (or becomes) signalled within uiMilliseconds (INFINITE_TIMEOUT: no
    // limit; 0: test only).
    bool Wait(uint32_t uiMilliseconds);

private:
    pthread_mutex_t m_Mutex;
    pthread_cond_t m_Condition;
    bool m_bSignalled = false;
    bool m_bCreated = false;
};

} // namespace tvx
