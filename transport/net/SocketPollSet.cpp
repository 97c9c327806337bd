#include "transport/net/SocketPollSet.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define TVX_TIME_STAMP_COUNTER 1
#endif

namespace tvx
{

namespace
{

uint32_t ToEpollEvents(int iWanted, bool bOnce)
{
    return ((iWanted & SOCKET_EVENT_READABLE) ? uint32_t(EPOLLIN) : 0u) |
           ((iWanted & SOCKET_EVENT_WRITABLE) ? uint32_t(EPOLLOUT) : 0u) |
           (bOnce ? uint32_t(EPOLLONESHOT) : 0u);
}

int FromEpollEvents(uint32_t uiEvents)
{
    return ((uiEvents & EPOLLIN) ? POLLIN : 0) | ((uiEvents & EPOLLOUT) ? POLLOUT : 0) |
           ((uiEvents & EPOLLERR) ? POLLERR : 0) | ((uiEvents & EPOLLHUP) ? POLLHUP : 0);
}

// Entries taken from the kernel per call; the caller's capacity bounds it further.
constexpr int EVENTS_PER_CALL = 256;

// The span over which the counter's rate is first worked out; later takes use the whole life.
constexpr uint64_t RATE_SPAN_NANOSECONDS = 100000;

uint64_t MonotonicNanoseconds()
{
    timespec Now{};
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return static_cast<uint64_t>(Now.tv_sec) * 1000000000ull + static_cast<uint64_t>(Now.tv_nsec);
}

// A time-stamp counter that keeps one rate through frequency changes and sleep states.
bool HasConstantRateCounter()
{
#ifdef TVX_TIME_STAMP_COUNTER
    unsigned int uiA = 0, uiB = 0, uiC = 0, uiD = 0;
    if (__get_cpuid(0x80000000u, &uiA, &uiB, &uiC, &uiD) == 0 || uiA < 0x80000007u)
        return false;
    if (__get_cpuid(0x80000007u, &uiA, &uiB, &uiC, &uiD) == 0)
        return false;
    return (uiD & (1u << 8)) != 0;
#else
    return false;
#endif
}

} // namespace

CSocketPollSet::CSocketPollSet()
    : m_Handle(epoll_create1(EPOLL_CLOEXEC))
    , m_bCounterTicks(HasConstantRateCounter())
    , m_uiBaseTicks(ReadTicks())
    , m_uiBaseNanoseconds(MonotonicNanoseconds())
{
}

uint64_t CSocketPollSet::ReadTicks() const
{
#ifdef TVX_TIME_STAMP_COUNTER
    if (m_bCounterTicks)
        return __rdtsc();
#endif
    return MonotonicNanoseconds();
}

uint64_t CSocketPollSet::TakeWaitTime()
{
    const uint64_t uiTicks = m_uiWaitTicks.exchange(0, std::memory_order_relaxed);
    if (!m_bCounterTicks)
        return uiTicks / 1000;
    if (uiTicks == 0)
        return 0;
    // The rate needs a span the clock reads cannot blur; only a take right after construction
    // waits for it.
    uint64_t uiNanoseconds = MonotonicNanoseconds();
    while (uiNanoseconds - m_uiBaseNanoseconds < RATE_SPAN_NANOSECONDS)
        uiNanoseconds = MonotonicNanoseconds();
    const uint64_t uiNowTicks = ReadTicks();
    if (uiNowTicks <= m_uiBaseTicks)
        return 0; // a counter that went back: nothing trustworthy to give
    const long double dNanosecondsPerTick = static_cast<long double>(uiNanoseconds - m_uiBaseNanoseconds) /
                                            static_cast<long double>(uiNowTicks - m_uiBaseTicks);
    return static_cast<uint64_t>(static_cast<long double>(uiTicks) * dNanosecondsPerTick / 1000);
}

CSocketPollSet::~CSocketPollSet()
{
    if (m_Handle != INVALID_SOCKET_HANDLE)
        close(m_Handle);
}

bool CSocketPollSet::Add(SocketHandle Socket, int iWanted, bool bOnce)
{
    epoll_event Event{};
    Event.events = ToEpollEvents(iWanted, bOnce);
    Event.data.fd = Socket;
    return epoll_ctl(m_Handle, EPOLL_CTL_ADD, Socket, &Event) == 0;
}

bool CSocketPollSet::Change(SocketHandle Socket, int iWanted, bool bOnce)
{
    epoll_event Event{};
    Event.events = ToEpollEvents(iWanted, bOnce);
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
    const uint64_t uiBefore = ReadTicks();
    const bool bFine = iTimeoutMicroseconds > 0 && iTimeoutMicroseconds % 1000 != 0 &&
                       !s_bFineWaitMissing.load(std::memory_order_relaxed);
    if (bFine)
    {
        const timespec Timeout{static_cast<time_t>(iTimeoutMicroseconds / 1000000),
                               static_cast<long>(iTimeoutMicroseconds % 1000000) * 1000};
        iCount = epoll_pwait2(m_Handle, Events, iMax, &Timeout, nullptr);
        if (iCount < 0 && errno == ENOSYS)
            s_bFineWaitMissing.store(true, std::memory_order_relaxed);
    }
    if (!bFine || (iCount < 0 && errno == ENOSYS))
    {
        const int64_t iMilliseconds =
            iTimeoutMicroseconds < 0 ? -1
                                     : std::min<int64_t>((iTimeoutMicroseconds + 999) / 1000, 0x7FFFFFFF);
        iCount = epoll_wait(m_Handle, Events, iMax, static_cast<int>(iMilliseconds));
    }
    const int iError = errno;
    const uint64_t uiAfter = ReadTicks();
    // Counters of two processors may differ a little: a wait that seems to end before it began
    // counts nothing.
    if (uiAfter > uiBefore)
        m_uiWaitTicks.fetch_add(uiAfter - uiBefore, std::memory_order_relaxed);
    errno = iError;
    for (int i = 0; i < iCount; ++i)
    {
        pReady[i].m_Socket = Events[i].data.fd;
        pReady[i].m_iEvents = FromEpollEvents(Events[i].events);
    }
    return iCount;
}

} // namespace tvx
