/*
 * Watches sockets through one epoll instance and reports the ready ones with poll's event bits.
 * Add, Change and Remove edit the kernel's set, and both waits read from it, Wait by converting
 * its timeout for WaitMicroseconds.
 */
#include "platform/net/SocketPollSet.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace tvx
{

namespace
{

uint32_t ToEpollEvents(int iWanted)
{
    // Errors and hang-ups need no bit here: epoll reports them even when nothing is wanted.
    return ((iWanted & SOCKET_EVENT_READABLE) ? uint32_t(EPOLLIN) : 0u) |
           ((iWanted & SOCKET_EVENT_WRITABLE) ? uint32_t(EPOLLOUT) : 0u);
}

int FromEpollEvents(uint32_t uiEvents)
{
    return ((uiEvents & EPOLLIN) ? POLLIN : 0) | ((uiEvents & EPOLLOUT) ? POLLOUT : 0) |
           ((uiEvents & EPOLLERR) ? POLLERR : 0) | ((uiEvents & EPOLLHUP) ? POLLHUP : 0);
}

// Entries taken from the kernel per call; the caller's capacity bounds it further.
constexpr int EVENTS_PER_CALL = 256;

} // namespace

CSocketPollSet::CSocketPollSet()
    : m_Handle(epoll_create1(EPOLL_CLOEXEC))
{
}

CSocketPollSet::~CSocketPollSet()
{
    if (m_Handle != INVALID_SOCKET_HANDLE)
        close(m_Handle);
}

bool CSocketPollSet::Add(SocketHandle Socket, int iWanted)
{
    epoll_event Event{};
    Event.events = ToEpollEvents(iWanted);
    Event.data.fd = Socket;
    return epoll_ctl(m_Handle, EPOLL_CTL_ADD, Socket, &Event) == 0;
}

bool CSocketPollSet::Change(SocketHandle Socket, int iWanted)
{
    epoll_event Event{};
    Event.events = ToEpollEvents(iWanted);
    // A change replaces the whole entry, so the descriptor by which the wait recognises the socket
    // must be given again.
    Event.data.fd = Socket;
    return epoll_ctl(m_Handle, EPOLL_CTL_MOD, Socket, &Event) == 0;
}

bool CSocketPollSet::Remove(SocketHandle Socket)
{
    epoll_event Event{};
    return epoll_ctl(m_Handle, EPOLL_CTL_DEL, Socket, &Event) == 0;
}

int CSocketPollSet::Wait(SReadySocket* pReady, int iCapacity, int iTimeoutMilliseconds)
{
    // Widening before the multiplication matters: 3,000,000 ms would overflow a 32-bit int as
    // microseconds.
    return WaitMicroseconds(
        pReady, iCapacity, iTimeoutMilliseconds < 0 ? -1 : static_cast<int64_t>(iTimeoutMilliseconds) * 1000);
}

int CSocketPollSet::WaitMicroseconds(SReadySocket* pReady, int iCapacity, int64_t iTimeoutMicroseconds)
{
    // Whether the kernel has epoll_pwait2; learnt from the first call that tells.
    static std::atomic<bool> s_bFineWaitMissing{false};
    epoll_event Events[EVENTS_PER_CALL];
    const int iMax = iCapacity < EVENTS_PER_CALL ? iCapacity : EVENTS_PER_CALL;
    int iCount = -1;
    // Zero, endless and whole-millisecond timeouts lose nothing in epoll_wait, so only the others
    // take the finer call.
    const bool bFine = iTimeoutMicroseconds > 0 && iTimeoutMicroseconds % 1000 != 0 &&
                       !s_bFineWaitMissing.load(std::memory_order_relaxed);
    if (bFine)
    {
        // 1,500,250 microseconds become 1 second and 500,250,000 nanoseconds.
        const timespec Timeout{static_cast<time_t>(iTimeoutMicroseconds / 1000000),
                               static_cast<long>(iTimeoutMicroseconds % 1000000) * 1000};
        iCount = epoll_pwait2(m_Handle, Events, iMax, &Timeout, nullptr);
        // Relaxed order is enough, as the flag guards no other data; a thread that misses it makes
        // one more failing call.
        if (iCount < 0 && errno == ENOSYS)
            s_bFineWaitMissing.store(true, std::memory_order_relaxed);
    }
    if (!bFine || (iCount < 0 && errno == ENOSYS))
    {
        // Rounding up turns 250 microseconds into 1 ms; rounded down to 0, the wait would return
        // at once and its caller could spin.
        const int64_t iMilliseconds =
            iTimeoutMicroseconds < 0 ? -1
                                     : std::min<int64_t>((iTimeoutMicroseconds + 999) / 1000, 0x7FFFFFFF);
        iCount = epoll_wait(m_Handle, Events, iMax, static_cast<int>(iMilliseconds));
    }
    // A failed or interrupted wait gives -1, which skips the loop and reaches the caller with
    // errno set.
    for (int i = 0; i < iCount; ++i)
    {
        pReady[i].m_Socket = Events[i].data.fd;
        pReady[i].m_iEvents = FromEpollEvents(Events[i].events);
    }
    return iCount;
}

} // namespace tvx
