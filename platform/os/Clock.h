// The machine's clocks: the monotonic counter, UTC time, local-time conversion and the hook that
// sets the system clock.
//
// The monotonic counter is CLOCK_MONOTONIC in microseconds; it never steps back. UTC time is
// CLOCK_REALTIME as microseconds since 1601-01-01 00:00:00 UTC. Local time follows the process's
// time zone (TZ / /etc/localtime). Setting the clock goes through a hook that is empty by default,
// so nothing changes the machine's clock unless a host program installs one.
//
// Threads: every function may be called from any thread; install the hook before other threads
// use it.
#pragma once

#include <cstdint>

namespace tvx
{

// Microseconds between 1601-01-01 and 1970-01-01 (UTC).
constexpr uint64_t UNIX_EPOCH_MICROSECONDS_SINCE_1601 = 11644473600ULL * 1000000ULL;

// A calendar time broken into fields (month 1 to 12, day 1 to 31).
struct SOsCalendarTime
{
    int32_t m_iYear = 0;
    int32_t m_iMonth = 0;
    int32_t m_iDay = 0;
    int32_t m_iHour = 0;
    int32_t m_iMinute = 0;
    int32_t m_iSecond = 0;
};

// Monotonic microseconds since an unspecified start.
uint64_t GetMonotonicMicroseconds();
// Now as microseconds since 1601-01-01 UTC.
uint64_t GetUtcMicrosecondsSince1601();

// Seconds since 1970 (UTC) to local calendar fields; false when the system cannot convert.
bool UnixSecondsToLocalTime(int64_t iUnixSeconds, SOsCalendarTime& Local);
// Local calendar fields to seconds since 1970 (UTC); a time that a daylight-saving change skips
// or repeats is resolved by the system. False when the system cannot convert.
bool LocalTimeToUnixSeconds(const SOsCalendarTime& Local, int64_t& iUnixSeconds);

// Sets the system clock to a UTC time in microseconds since 1601; gives whether it was set.
using PSetSystemClockHook = bool (*)(uint64_t uiUtcMicrosecondsSince1601);
// Installs the hook (null removes it); gives the previous one.
PSetSystemClockHook SetSystemClockHook(PSetSystemClockHook pHook);
// Calls the hook; false when none is installed.
bool SetSystemClock(uint64_t uiUtcMicrosecondsSince1601);

} // namespace tvx
