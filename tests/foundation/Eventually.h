// The tests' one bounded wait for a condition that another thread makes true: it polls the
// condition every 2 ms for at most 30 s, so a test waits on the real condition rather than for a
// fixed time, and a condition that never comes fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace tvx::test
{

// Answers whether the condition held within the bound.
template <class F>
bool Eventually(F&& Condition)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Condition())
    {
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace tvx::test
