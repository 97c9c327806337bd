/*
 * Runs each routine on a detached pthread and reports its identifier, end and exit code through a
 * heap record shared with the creator. OsCreateThread fills the record, starts ThreadTrampoline
 * and blocks until the trampoline has published its identifier. When the routine returns, the
 * trampoline stores the exit code, wakes those in OsWaitThread and drops its hold. The record's
 * mutex guards the flags and the hold count, and its condition variable serves both the start and
 * the end.
 */
#include "platform/os/Thread.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/os/CreationFaults.h"
#include "platform/os/WaitTime.h"

namespace tvx
{

__thread uint32_t t_uiCurrentThreadId = 0;

namespace
{

// A forked child continues in the forking thread under a new identifier.
void ForgetThreadIdInChild()
{
    t_uiCurrentThreadId = 0;
}

struct SForkHandlerInstaller
{
    // The handler runs in the child as part of fork, so the child's next GetCurrentThreadId asks
    // the kernel instead of returning the cached id of the parent's thread.
    SForkHandlerInstaller() { pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild); }
};
const SForkHandlerInstaller g_ForkHandlerInstaller;

} // namespace

uint32_t FetchCurrentThreadId()
{
    const uint32_t uiId = static_cast<uint32_t>(syscall(SYS_gettid));
    t_uiCurrentThreadId = uiId;
    return uiId;
}

// Shared by the creator's handle and the running thread; whichever lets go last frees it.
struct SOsThread
{
    pthread_mutex_t m_Mutex;
    pthread_cond_t m_Condition;
    // One hold for the handle and one for the thread, both counted before the thread starts, so
    // neither side can free the record under the other.
    int m_iHolds = 2;
    bool m_bIdKnown = false;
    bool m_bFinished = false;
    uint32_t m_uiThreadId = 0;
    uint32_t m_uiExitCode = 0;
    OsThreadRoutine m_pRoutine = nullptr;
    void* m_pParameter = nullptr;
    char m_szName[16] = {};
};

namespace
{

void DropThreadHold(SOsThread* pThread)
{
    pthread_mutex_lock(&pThread->m_Mutex);
    // Kept in a local because, once the mutex is released, the other side may free the record.
    const bool bLast = --pThread->m_iHolds == 0;
    pthread_mutex_unlock(&pThread->m_Mutex);
    if (bLast)
    {
        pthread_cond_destroy(&pThread->m_Condition);
        pthread_mutex_destroy(&pThread->m_Mutex);
        delete pThread;
    }
}

void* ThreadTrampoline(void* pArgument)
{
    SOsThread* pThread = static_cast<SOsThread*>(pArgument);
    pthread_setname_np(pthread_self(), pThread->m_szName);

    // The creator is waiting in OsCreateThread for this flag, so the identifier must be stored
    // before the routine starts, however long that runs.
    pthread_mutex_lock(&pThread->m_Mutex);
    pThread->m_uiThreadId = GetCurrentThreadId();
    pThread->m_bIdKnown = true;
    pthread_cond_broadcast(&pThread->m_Condition);
    pthread_mutex_unlock(&pThread->m_Mutex);

    const uint32_t uiExitCode = pThread->m_pRoutine(pThread->m_pParameter);

    // Exit code and flag change under one lock, so a waiter that sees the flag also reads the
    // right code.
    pthread_mutex_lock(&pThread->m_Mutex);
    pThread->m_uiExitCode = uiExitCode;
    pThread->m_bFinished = true;
    pthread_cond_broadcast(&pThread->m_Condition);
    pthread_mutex_unlock(&pThread->m_Mutex);
    // The record may be gone after this call, so it has to be the last use of pThread.
    DropThreadHold(pThread);
    return nullptr;
}

} // namespace

SOsThread* OsCreateThread(const char* szName, size_t iStackSize, OsThreadRoutine pRoutine, void* pParameter,
                          uint32_t* pThreadId, int* pError)
{
    if (pThreadId != nullptr)
    {
        *pThreadId = 0;
    }
    auto Fail = [pError](int iError)
    {
        if (pError != nullptr)
        {
            *pError = iError;
        }
        return nullptr;
    };
    if (pRoutine == nullptr)
    {
        return Fail(EINVAL);
    }
    if (const int iInjected = OsTakeInjectedCreationFailure(ookThread); iInjected != 0)
    {
        return Fail(iInjected);
    }

    SOsThread* pThread = new (std::nothrow) SOsThread;
    if (pThread == nullptr)
    {
        return Fail(ENOMEM);
    }
    pthread_mutex_init(&pThread->m_Mutex, nullptr);
    pthread_condattr_t ConditionAttributes;
    pthread_condattr_init(&ConditionAttributes);
    pthread_condattr_setclock(&ConditionAttributes, CLOCK_MONOTONIC);
    pthread_cond_init(&pThread->m_Condition, &ConditionAttributes);
    pthread_condattr_destroy(&ConditionAttributes);
    pThread->m_pRoutine = pRoutine;
    pThread->m_pParameter = pParameter;
    // The array starts zeroed and at most 15 of its 16 bytes are copied, so a longer name still
    // ends in a null.
    if (szName != nullptr)
    {
        // The kernel keeps 15 bytes of a thread's name.
        strncpy(pThread->m_szName, szName, sizeof(pThread->m_szName) - 1);
    }

    pthread_attr_t Attributes;
    pthread_attr_init(&Attributes);
    // Nobody joins the thread; waiters learn of its end from m_bFinished instead, and the system
    // reclaims its stack by itself.
    pthread_attr_setdetachstate(&Attributes, PTHREAD_CREATE_DETACHED);
    // pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN, so a smaller request, 0
    // included, is raised to that minimum.
    size_t iStack = iStackSize < static_cast<size_t>(PTHREAD_STACK_MIN)
                        ? static_cast<size_t>(PTHREAD_STACK_MIN)
                        : iStackSize;
    int iResult = pthread_attr_setstacksize(&Attributes, iStack);
    pthread_t Thread;
    if (iResult == 0)
    {
        iResult = pthread_create(&Thread, &Attributes, &ThreadTrampoline, pThread);
    }
    pthread_attr_destroy(&Attributes);
    // No thread runs, so its hold will never be dropped; the record is freed directly instead of
    // through DropThreadHold.
    if (iResult != 0)
    {
        pthread_cond_destroy(&pThread->m_Condition);
        pthread_mutex_destroy(&pThread->m_Mutex);
        delete pThread;
        return Fail(iResult);
    }

    // Like thread creation on the original platform, the caller learns the identifier at once.
    pthread_mutex_lock(&pThread->m_Mutex);
    while (!pThread->m_bIdKnown)
    {
        pthread_cond_wait(&pThread->m_Condition, &pThread->m_Mutex);
    }
    const uint32_t uiId = pThread->m_uiThreadId;
    pthread_mutex_unlock(&pThread->m_Mutex);
    if (pThreadId != nullptr)
    {
        *pThreadId = uiId;
    }
    if (pError != nullptr)
    {
        *pError = 0;
    }
    return pThread;
}

bool OsWaitThread(SOsThread* pThread, uint32_t uiMilliseconds, uint32_t* pExitCode)
{
    if (pThread == nullptr)
    {
        return false;
    }
    // With INFINITE_TIMEOUT the deadline is a placeholder that the loop does not use.
    const timespec Deadline = MonotonicDeadline(uiMilliseconds == INFINITE_TIMEOUT ? 0 : uiMilliseconds);
    pthread_mutex_lock(&pThread->m_Mutex);
    // A timeout of 0 skips the loop and just tests the flag; *pExitCode is written only if the
    // thread has finished.
    while (!pThread->m_bFinished && uiMilliseconds != 0)
    {
        if (uiMilliseconds == INFINITE_TIMEOUT)
        {
            pthread_cond_wait(&pThread->m_Condition, &pThread->m_Mutex);
        }
        else if (pthread_cond_timedwait(&pThread->m_Condition, &pThread->m_Mutex, &Deadline) == ETIMEDOUT)
        {
            break;
        }
    }
    const bool bFinished = pThread->m_bFinished;
    if (bFinished && pExitCode != nullptr)
    {
        *pExitCode = pThread->m_uiExitCode;
    }
    pthread_mutex_unlock(&pThread->m_Mutex);
    return bFinished;
}

// If the thread has already ended, this frees the record, so the handle must not be used
// afterwards. Null is ignored.
void OsCloseThreadHandle(SOsThread* pThread)
{
    if (pThread != nullptr)
    {
        DropThreadHold(pThread);
    }
}

// A null handle gives 0, not INVALID_THREAD_ID.
uint32_t OsGetThreadId(const SOsThread* pThread)
{
    // Written once before the handle was handed out.
    return pThread != nullptr ? pThread->m_uiThreadId : 0;
}

} // namespace tvx
