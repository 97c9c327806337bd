// A thread that only waits, for benchmark programs whose anchors lock or count references.
//
// glibc's mutexes and libstdc++'s shared pointers skip their atomic instructions while a process
// has one thread, which no engine process ever has. A program that compares locks keeps one of
// these alive for its whole run, so that both sides pay what they pay in the engine.
//
// Threads: made and destroyed by the program's main thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tvx::bench
{

class CParkedThread
{
public:
    CParkedThread()
        : m_Thread(
              [this]
              {
                  std::unique_lock<std::mutex> Lock(m_Mutex);
                  m_Changed.wait(Lock, [this] { return m_bStop; });
              })
    {
    }
    ~CParkedThread()
    {
        {
            std::lock_guard<std::mutex> Lock(m_Mutex);
            m_bStop = true;
        }
        m_Changed.notify_all();
        m_Thread.join();
    }
    CParkedThread(const CParkedThread&) = delete;
    CParkedThread& operator=(const CParkedThread&) = delete;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bStop = false;
    std::thread m_Thread;
};

} // namespace tvx::bench
