// A manual-reset event with its signalled flag and the thread that waits on it.
//
// Set makes it signalled and wakes every waiter until Reset; callers reset it before they wait for
// a new condition. Wait records the calling thread as the waiter; a wait that succeeds clears the
// record, one that times out leaves it. An event that could not be created is reported through
// FatalProgramError and then fails every operation (Wait returns false at once).
//
// Threads: any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/os/Event.h"
#include "platform/os/Thread.h"
#include "platform/os/WaitTime.h"

namespace tvx
{

class EventObject
{
public:
    EventObject();
    ~EventObject() = default;
    EventObject(const EventObject&) = delete;
    EventObject& operator=(const EventObject&) = delete;

    // True when signalled within uiMilliseconds (INFINITE_TIMEOUT: no limit; 0: test only).
    bool Wait(uint32_t uiMilliseconds);
    bool Set();
    bool Reset();

    bool IsSignalled() const { return m_lSignalled.load(std::memory_order_acquire) != 0; }
    // INVALID_THREAD_ID when no wait is pending.
    uint32_t GetWaitingThreadID() const { return m_dwWaitingThreadID.load(std::memory_order_acquire); }

private:
    COsEvent m_Event;
    std::atomic<int32_t> m_lSignalled{0};
    std::atomic<uint32_t> m_dwWaitingThreadID{INVALID_THREAD_ID};
};

} // namespace tvx
