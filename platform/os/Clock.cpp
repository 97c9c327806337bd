/*
 * Reads the kernel's clocks as 64-bit microsecond counts, converts between Unix seconds and
 * calendar fields through the C library, and passes requests to set the clock on to a hook. The
 * readers and converters keep no state of their own. The one shared variable is the atomic hook
 * pointer, which SetSystemClockHook swaps and SetSystemClock reads.
 */
#include "platform/os/Clock.h"

#include <atomic>
#include <ctime>

namespace tvx
{

namespace
{

std::atomic<PSetSystemClockHook> g_pSetSystemClockHook{nullptr};

} // namespace

uint64_t GetMonotonicMicroseconds()
{
    timespec Now{};
    clock_gettime(CLOCK_MONOTONIC, &Now);
    // The division drops what is below a microsecond: 2 s and 5999 ns give 2000005.
    return static_cast<uint64_t>(Now.tv_sec) * 1000000ULL + static_cast<uint64_t>(Now.tv_nsec) / 1000ULL;
}

uint64_t GetUtcMicrosecondsSince1601()
{
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    // A clock set before 1601 cannot happen on a real machine; clamp rather than wrap.
    const int64_t iUnixMicroseconds = static_cast<int64_t>(Now.tv_sec) * 1000000LL + Now.tv_nsec / 1000;
    // The sum stays signed so that a time before 1601 comes out negative and can be clamped below.
    const int64_t iSince1601 = iUnixMicroseconds + static_cast<int64_t>(UNIX_EPOCH_MICROSECONDS_SINCE_1601);
    return iSince1601 > 0 ? static_cast<uint64_t>(iSince1601) : 0;
}

bool UnixSecondsToLocalTime(int64_t iUnixSeconds, SOsCalendarTime& Local)
{
    const time_t Time = static_cast<time_t>(iUnixSeconds);
    tm Fields{};
    if (localtime_r(&Time, &Fields) == nullptr)
    {
        return false;
    }
    // tm counts years from 1900 and months from 0, so 124 and 0 become January 2024.
    Local.m_iYear = Fields.tm_year + 1900;
    Local.m_iMonth = Fields.tm_mon + 1;
    Local.m_iDay = Fields.tm_mday;
    Local.m_iHour = Fields.tm_hour;
    Local.m_iMinute = Fields.tm_min;
    // A leap second shows as 60; the calendar records stop at 59.
    Local.m_iSecond = Fields.tm_sec > 59 ? 59 : Fields.tm_sec;
    return true;
}

bool LocalTimeToUnixSeconds(const SOsCalendarTime& Local, int64_t& iUnixSeconds)
{
    tm Fields{};
    Fields.tm_year = Local.m_iYear - 1900;
    Fields.tm_mon = Local.m_iMonth - 1;
    Fields.tm_mday = Local.m_iDay;
    Fields.tm_hour = Local.m_iHour;
    Fields.tm_min = Local.m_iMinute;
    Fields.tm_sec = Local.m_iSecond;
    // A negative value leaves it to mktime to work out whether daylight saving applies.
    Fields.tm_isdst = -1;
    // mktime gives -1 both for failure and for the last second of 1969; tm_wday tells them apart.
    Fields.tm_wday = -1;
    const time_t Time = mktime(&Fields);
    if (Time == static_cast<time_t>(-1) && Fields.tm_wday == -1)
    {
        return false;
    }
    iUnixSeconds = static_cast<int64_t>(Time);
    return true;
}

PSetSystemClockHook SetSystemClockHook(PSetSystemClockHook pHook)
{
    return g_pSetSystemClockHook.exchange(pHook);
}

bool SetSystemClock(uint64_t uiUtcMicrosecondsSince1601)
{
    // Loaded once, so the pointer tested is the pointer called even if another thread swaps the
    // hook in between.
    const PSetSystemClockHook pHook = g_pSetSystemClockHook.load();
    return pHook != nullptr && pHook(uiUtcMicrosecondsSince1601);
}

} // namespace tvx
