// Named threads, thread identifiers and the thread handle.
//
// A thread is created detached with its own stack size and name; its handle is an opaque
// reference-counted record that outlives the thread until the creator closes it, so the creator
// may wait for the thread and read its exit code at any time, and closing the handle never stops
// the thread (as with a Win32 thread handle).
//
// Identifiers are the kernel's 32-bit thread ids (gettid), cached per thread; INVALID_THREAD_ID
// (all bits set, -1 as a signed value) marks "no thread".
//
// Threads: every function may be called from any thread; a handle must be closed exactly once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx
{

constexpr uint32_t INVALID_THREAD_ID = 0xFFFFFFFFu;

// Every engine thread gets a stack of this size. The sanitizers need far more stack per frame, so
// their build raises it.
#if defined(TVX_SANITIZE)
constexpr size_t THREAD_STACK_SIZE = 1024 * 1024;
#else
constexpr size_t THREAD_STACK_SIZE = 100000;
#endif

// The calling thread's identifier once known, else 0; read through GetCurrentThreadId.
extern __thread uint32_t t_uiCurrentThreadId;
// Asks the kernel and keeps the answer in t_uiCurrentThreadId.
uint32_t FetchCurrentThreadId();

// The kernel's identifier of the calling thread. Locks ask for it on every call, so it is cached.
inline uint32_t GetCurrentThreadId()
{
    const uint32_t uiId = t_uiCurrentThreadId;
    return uiId != 0 ? uiId : FetchCurrentThreadId();
}

struct SOsThread;
using OsThreadRoutine = uint32_t (*)(void* pParameter);

// Starts pRoutine(pParameter) on a new thread named szName (the kernel keeps its first 15 bytes).
// Returns the handle, or null with *pError set to the errno value. *pThreadId receives the new
// thread's identifier before the call returns (0 on failure).
SOsThread* OsCreateThread(const char* szName, size_t iStackSize, OsThreadRoutine pRoutine, void* pParameter,
                          uint32_t* pThreadId, int* pError);

// Waits up to uiMilliseconds (INFINITE_TIMEOUT: no limit) for the thread to end; true and the exit
// code when it has ended.
bool OsWaitThread(SOsThread* pThread, uint32_t uiMilliseconds, uint32_t* pExitCode);

// Drops the creator's hold on the handle; the thread runs on.
void OsCloseThreadHandle(SOsThread* pThread);

// The identifier of the thread behind a handle.
uint32_t OsGetThreadId(const SOsThread* pThread);

} // namespace tvx
