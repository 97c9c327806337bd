// The raw time base and CStopwatch, which accumulates elapsed time on it.
//
// Raw time is the monotonic counter; its unit is one microsecond (the counter is always in use,
// with one tick per microsecond), so raw times and microseconds convert one to one. Intervals,
// round trips, queue ages and scheduler due times are measured in raw time.
//
// A CStopwatch adds up the time that passes while it runs; a raw time that stands still or steps
// back adds nothing.
//
// Threads: the time-base functions may be called from any thread. A CStopwatch belongs to one
// object and is used under that object's lock.
#pragma once

#include <cstdint>

namespace tvx
{

uint64_t GetRawTime();
uint64_t RawTimeToMicroseconds(uint64_t uiRawTime);
uint64_t MicrosecondsToRawTime(uint64_t uiMicroseconds);
// Ticks of the raw time base per microsecond (1).
uint32_t GetRawTicksPerMicrosecond();

class CStopwatch
{
public:
    CStopwatch();

    // Restarts from 0 and runs.
    void Start();
    // Adds the time since the last reading when running or not; the last reading becomes now.
    void Update();
    // Updates once more when running, then stops.
    void Stop();
    bool IsRunning() const { return m_bRunning; }

    // The accumulated time, updated first when running.
    uint64_t GetElapsedRawTime();
    uint64_t GetElapsedMicroseconds();
    // The accumulated raw time plus the given microseconds in raw units.
    uint64_t GetRawTimeAfter(uint64_t uiMicroseconds);
    // True at once for 0 or less; otherwise true when strictly more time than given has
    // accumulated (updated first when running).
    bool HasElapsed(int64_t iMicroseconds);

private:
    bool m_bRunning;
    uint64_t m_uiLastRawTime;
    uint64_t m_uiAccumulatedRawTime;
};

} // namespace tvx
