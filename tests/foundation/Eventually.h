// The tests' one bounded wait for a condition that another thread or process makes true. It polls
// the condition every 2 ms. While the party that makes it true is still at work (Busy answers true:
// a peer process that ends by itself, bounded by its own time-out) the wait goes on, however long a
// loaded machine takes to start that party; after that it waits at most 30 s more for the engine's
// own part. A test so waits on the real condition rather than for a fixed time, and a condition that
// never comes fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace tvx::test
{

// Answers whether the condition held.
template <class F, class G>
bool EventuallyWhile(F&& Condition, G&& Busy)
{
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Condition())
    {
        if (Busy())
            Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        else if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The same when only this process makes the condition true.
template <class F>
bool Eventually(F&& Condition)
{
    return EventuallyWhile(Condition, [] { return false; });
}

// The same with a bound of its own, for what only this process makes true but a loaded machine may
// take longer for than the usual bound (decoding, a playback thread's pace, a sound device).
template <class F>
bool EventuallyWithin(F&& Condition, int iSeconds)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
    while (!Condition())
    {
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace tvx::test
