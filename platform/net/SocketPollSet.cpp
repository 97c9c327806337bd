#include "platform/net/SocketPollSet.h"

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace tvx
{

namespace
{

uint32_t ToEpollEvents(int iWanted)
{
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
    epoll_event Events[EVENTS_PER_CALL];
    const int iMax = iCapacity < EVENTS_PER_CALL ? iCapacity : EVENTS_PER_CALL;
    const int iCount = epoll_wait(m_Handle, Events, iMax, iTimeoutMilliseconds);
    for (int i = 0; i < iCount; ++i)
    {
        pReady[i].m_Socket = Events[i].data.fd;
        pReady[i].m_iEvents = FromEpollEvents(Events[i].events);
    }
    return iCount;
}

} // namespace tvx
