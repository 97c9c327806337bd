/*
 * Gives the monotonic clock as microsecond counts and waits against that same epoch, through one
 * shared instance.
 */
#include "desktop/audio/SteadyAudioClock.h"

#include <chrono>

namespace tvx
{

uint64_t CSteadyAudioClock::NowMicroseconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void CSteadyAudioClock::WaitUntil(uint64_t uiDue, std::unique_lock<std::mutex>& Lock,
                                  std::condition_variable& Wake)
{
    // May return before uiDue, on a notify or spuriously, so the caller must check its condition
    // again.
    Wake.wait_until(Lock, std::chrono::steady_clock::time_point(std::chrono::microseconds(uiDue)));
}

CSteadyAudioClock& CSteadyAudioClock::Instance()
{
    static CSteadyAudioClock Clock;
    return Clock;
}

} // namespace tvx
