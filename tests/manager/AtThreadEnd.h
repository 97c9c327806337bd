// SAtThreadEnd: runs a function when the thread-local object holding it is destroyed at its
// thread's end. A test builds one as a thread_local before the code under test first runs on the
// thread, so that it is destroyed after that code's own thread-local state and the function sees
// the thread as it ends.
//
// Threads: the thread that holds it.
#pragma once

#include <functional>

namespace tvx::test
{

struct SAtThreadEnd
{
    std::function<void()> m_Function;
    ~SAtThreadEnd()
    {
        if (m_Function)
            m_Function();
    }
};

} // namespace tvx::test
