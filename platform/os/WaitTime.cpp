/*
 * Turns a relative wait into an absolute time, carrying nanoseconds: 1500 ms after 10.7 s gives 11
 * s plus 1,200,000,000 ns, so 12.2 s.
 */
#include "platform/os/WaitTime.h"

namespace tvx
{

timespec MonotonicDeadline(uint32_t uiMilliseconds)
{
    timespec Now{};
    clock_gettime(CLOCK_MONOTONIC, &Now);
    Now.tv_sec += static_cast<time_t>(uiMilliseconds / 1000);
    Now.tv_nsec += static_cast<long>(uiMilliseconds % 1000) * 1000000L;
    if (Now.tv_nsec >= 1000000000L)
    {
        Now.tv_sec += 1;
        Now.tv_nsec -= 1000000000L;
    }
    return Now;
}

} // namespace tvx
