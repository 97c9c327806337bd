// The base of every thread the engine and the viewer start.
//
// A derived class supplies ThreadMain; StartThread starts a thread with a name and a parameter
// whose common start routine installs the fatal-fault report for the thread, opens its outermost
// trace frame "Win32 Thread Main" (with the variables szThreadName and dwThreadID), prepares the
// thread's random generator, runs ThreadMain and frees the thread's per-thread records. The exit
// code is ThreadMain's result, or 1 when ThreadMain ends by an exception.
//
// The object must outlive its thread: the destructor neither stops nor waits for it (a derived
// class stops its thread first). A thread object may be started again after its thread ended;
// each start closes the handle of the one before.
//
// Threads: StartThread, WaitForExit and the destructor belong to the owning thread; the running
// thread writes the identifier and the frame pointer once, at its start.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/os/WaitTime.h"

namespace tvx
{

struct SOsThread;
struct SStateScope;

class CSimpleThread
{
public:
    CSimpleThread() = default;
    virtual ~CSimpleThread();
    CSimpleThread(const CSimpleThread&) = delete;
    CSimpleThread& operator=(const CSimpleThread&) = delete;

    // True when the thread was created; *pThreadId (when given) receives its identifier, 0 on
    // failure.
    bool StartThread(const char* szName, int iParameter, uint32_t* pThreadId = nullptr);

    // Waits up to uiMilliseconds for the last started thread to end; true and its exit code when
    // it has ended. False when no thread was started.
    bool WaitForExit(uint32_t uiMilliseconds, int* pExitCode = nullptr);

    uint32_t GetLastError() const { return m_dwLastError; }
    uint32_t GetThreadID() const { return m_dwThreadID.load(std::memory_order_acquire); }
    SStateScope* GetThreadScope() const { return m_pThreadScope.load(std::memory_order_acquire); }

protected:
    // The thread's body; its result is the thread's exit code. Derived classes tag its trace frame
    // "<class>::thMain".
    virtual int ThreadMain(int iParameter) = 0;

private:
    static uint32_t ThreadStartRoutine(void* pParameters);

    uint32_t m_dwLastError = 0;
    std::atomic<uint32_t> m_dwThreadID{0};
    std::atomic<SStateScope*> m_pThreadScope{nullptr};
    SOsThread* m_hThread = nullptr;
};

} // namespace tvx
