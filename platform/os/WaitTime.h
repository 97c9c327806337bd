// Time-outs of the platform's wait operations.
//
// Waits take milliseconds; INFINITE_TIMEOUT waits without limit and 0 tries once. Deadlines are
// taken on CLOCK_MONOTONIC so that a change of the wall clock never shortens or stretches a wait.
//
// Threads: pure functions, any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace tvx
{

constexpr uint32_t INFINITE_TIMEOUT = 0xFFFFFFFFu;

// The CLOCK_MONOTONIC time uiMilliseconds from now.
timespec MonotonicDeadline(uint32_t uiMilliseconds);

} // namespace tvx
