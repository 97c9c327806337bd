#include "platform/os/WakeUpLatency.h"

#include <algorithm>
#include <cstdint>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tvx
{

namespace
{

// The first version of the system's scheduling attributes (sched_setattr(2)); no utilization
// clamps, so those stay as they are.
struct SSchedulingAttributes
{
    uint32_t m_uiSize;
    uint32_t m_uiPolicy;
    uint64_t m_uiFlags;
    int32_t m_iNice;
    uint32_t m_uiPriority;
    uint64_t m_uiRuntime;
    uint64_t m_uiDeadline;
    uint64_t m_uiPeriod;
};
static_assert(sizeof(SSchedulingAttributes) == 48);
// The shortest turn the system gives a time-sharing thread.
constexpr uint64_t SHORT_TURN_NANOSECONDS = 100'000;
constexpr int32_t HIGHEST_NICE = -20;

} // namespace

bool OsShortenWakeUpLatency()
{
#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
    SSchedulingAttributes Attributes{};
    if (syscall(SYS_sched_getattr, 0, &Attributes, sizeof(Attributes), 0) != 0 ||
        (Attributes.m_uiPolicy != SCHED_OTHER && Attributes.m_uiPolicy != SCHED_BATCH))
    {
        return false;
    }
    const int32_t iOwnNice = Attributes.m_iNice;
    Attributes.m_uiSize = sizeof(Attributes);
    Attributes.m_uiFlags = 0;
    Attributes.m_uiRuntime = SHORT_TURN_NANOSECONDS;
    Attributes.m_iNice = std::max(HIGHEST_NICE, iOwnNice - WAKE_UP_NICE_STEPS);
    if (syscall(SYS_sched_setattr, 0, &Attributes, 0) == 0)
    {
        return true;
    }
    // Not allowed to raise the priority: the shorter turns alone, the nice value handed back as it
    // was (left out, the call would reset it).
    Attributes.m_iNice = iOwnNice;
    return syscall(SYS_sched_setattr, 0, &Attributes, 0) == 0;
#else
    return false;
#endif
}

} // namespace tvx
