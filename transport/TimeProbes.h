// The receivers of SNTP results: ITimestampSyncProbe takes the pair of the server's time (64-bit
// NTP 32.32 value) and the local time (microseconds since 1601) at the same moment;
// IGlobalTimeProbe takes the server's time in seconds since 1970.
//
// Threads: called on a polling thread.
#pragma once

#include <cstdint>

namespace tvx
{

class ITimestampSyncProbe
{
public:
    virtual void ReportTimestampSync(uint64_t uiServerNtpTime, uint64_t uiLocalMicroseconds) = 0;

protected:
    virtual ~ITimestampSyncProbe() = default;
};

class IGlobalTimeProbe
{
public:
    virtual void HandleGlobalTime(int64_t iUnixSeconds) = 0;

protected:
    virtual ~IGlobalTimeProbe() = default;
};

} // namespace tvx
