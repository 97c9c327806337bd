// The kernel's set of watched sockets (epoll), so that a wait costs in proportion to the sockets
// that are ready, not to those that are watched.
//
// Contract: a socket is watched for the events it was added or changed with (SOCKET_EVENT_READABLE,
// SOCKET_EVENT_WRITABLE; errors and hang-ups are always reported) until it is removed or closed;
// readiness is level-triggered, so a socket that stays ready is reported by every wait, except
// one added or changed with bOnce: the first wait that reports it disarms it (it stays in the set,
// watched for nothing) until it is changed again. Several threads waiting on one set all wake in
// turn for a level-triggered socket that stays ready, while a socket reported once wakes one. Wait
// fills up to iCapacity entries with the socket and what it reports, as POLL_*_EVENTS bits. A set
// that could not be made (IsValid false) fails every call. The time spent inside the waits is
// kept until TakeWaitTime; it is read from the processor's time-stamp counter where that runs at
// a constant rate (a clock read costs as much as a tenth of a short wait on a virtual machine, and
// every pass makes two), else from the monotonic clock.
//
// Threads: any thread may add, change and remove while other threads wait; the kernel applies a
// change to the waits under way.
#pragma once

#include <atomic>
#include <cstdint>

#include "transport/net/Socket.h"

namespace tvx
{

struct SReadySocket
{
    SocketHandle m_Socket;
    int m_iEvents; // POLL_READ_EVENTS | POLL_WRITE_EVENTS | POLL_ERROR_EVENTS bits
};

class CSocketPollSet
{
public:
    CSocketPollSet();
    ~CSocketPollSet();
    CSocketPollSet(const CSocketPollSet&) = delete;
    CSocketPollSet& operator=(const CSocketPollSet&) = delete;

    bool IsValid() const { return m_Handle != INVALID_SOCKET_HANDLE; }
    // iWanted: SOCKET_EVENT_* bits, not 0; bOnce: reported by one wait, then disarmed. False with
    // the error number set on failure.
    bool Add(SocketHandle Socket, int iWanted, bool bOnce = false);
    bool Change(SocketHandle Socket, int iWanted, bool bOnce = false);
    bool Remove(SocketHandle Socket);
    // Ready sockets (up to iCapacity), 0 at the time-out, -1 with the error number set on failure.
    int Wait(SReadySocket* pReady, int iCapacity, int iTimeoutMilliseconds);
    // The same with a time-out in microseconds (negative: none), so that a job due within a
    // millisecond is waited for instead of polled for. Where the system waits only in whole
    // milliseconds, a part of one is waited as a whole one.
    int WaitMicroseconds(SReadySocket* pReady, int iCapacity, int64_t iTimeoutMicroseconds);
    // Microseconds spent inside the waits of every thread since the last call; resets them.
    uint64_t TakeWaitTime();

private:
    uint64_t ReadTicks() const;

    SocketHandle m_Handle;
    // Whether ticks are counts of the time-stamp counter (else monotonic nanoseconds).
    bool m_bCounterTicks;
    // Ticks and nanoseconds read together at construction: the counter's rate is worked out
    // against the clock over the life of the set.
    uint64_t m_uiBaseTicks;
    uint64_t m_uiBaseNanoseconds;
    std::atomic<uint64_t> m_uiWaitTicks{0};
};

} // namespace tvx
