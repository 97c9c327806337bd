/*
 * Keeps a process-wide, mutex-guarded list of thread-local storage records and writes a text
 * report from it. A thread's first request fills in its record, arms a thread-exit hook and links
 * the record in; an explicit release or the hook unlinks it. The report walks the list with the
 * mutex held, so a thread that wants to register or end waits until the walk is over. The mutex
 * guards only the list: the frames keep changing meanwhile, so another thread's chain is rendered
 * under its change counter and thrown away when the counter moved.
 */
#include "platform/statereport/ThreadRegistry.h"

#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sched.h>

#include "platform/os/Thread.h"
#include "platform/statereport/ScopeRenderer.h"
#include "platform/statereport/StateRecords.h"
#include "platform/statereport/StateReport.h"

namespace tvx
{

namespace
{

// Trivially constructed, so that reaching it costs one thread-local access and no guard.
struct SThreadVarsStorage
{
    SFrameChainStorage m_Chain; // first, as the frames expect
    uint32_t m_uiThreadId;
    // Written under the registry lock, and only by the owning thread, which may therefore read it
    // without the lock.
    bool m_bRegistered;
    // Linux limits a thread name to 15 characters and a zero. The name is copied at registration,
    // so a later rename does not show in the report.
    char m_szName[16];
    SThreadVarsStorage* m_pPrevious;
    SThreadVarsStorage* m_pNext;
};

thread_local SThreadVarsStorage t_Storage;

} // namespace

// Outside the unnamed namespace because StateRecords.h declares it for frame entries in other
// files.
__thread void** t_ppExVarsStorage = nullptr;

namespace
{

// How often the report tries to read a chain that keeps changing before it calls the thread busy.
constexpr int CHAIN_READ_ATTEMPTS = 8;

pthread_mutex_t g_RegistryMutex = PTHREAD_MUTEX_INITIALIZER;
SThreadVarsStorage* g_pFirstStorage = nullptr;
pthread_once_t g_KeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_ExitKey;
bool g_bExitKeyMade = false;

// Does nothing for a record that is not linked, so a second call is harmless. Taking the lock also
// waits for a running report, after which the thread's memory may go away.
void Unregister(SThreadVarsStorage* pStorage)
{
    pthread_mutex_lock(&g_RegistryMutex);
    if (pStorage->m_bRegistered)
    {
        if (pStorage->m_pPrevious != nullptr)
        {
            pStorage->m_pPrevious->m_pNext = pStorage->m_pNext;
        }
        else
        {
            g_pFirstStorage = pStorage->m_pNext;
        }
        if (pStorage->m_pNext != nullptr)
        {
            pStorage->m_pNext->m_pPrevious = pStorage->m_pPrevious;
        }
        pStorage->m_pPrevious = nullptr;
        pStorage->m_pNext = nullptr;
        pStorage->m_bRegistered = false;
    }
    pthread_mutex_unlock(&g_RegistryMutex);
}

// Runs when a thread that still has storage ends.
void ReleaseOnThreadExit(void* pValue)
{
    // Cleared before unlinking, so that a frame opened by a later exit hook does not use the
    // unlinked record through this pointer but has to ask for storage again.
    t_ppExVarsStorage = nullptr;
    Unregister(static_cast<SThreadVarsStorage*>(pValue));
}

void MakeExitKey()
{
    g_bExitKeyMade = pthread_key_create(&g_ExitKey, &ReleaseOnThreadExit) == 0;
}

// Fills in the record completely before linking it, because a report may read it as soon as the
// lock is released. The returned address is that of the chain's first member, which
// GetFrameChainStorage casts back to the whole chain record.
void** RegisterCallingThread()
{
    SThreadVarsStorage* pStorage = &t_Storage;
    pStorage->m_Chain.m_pInnermostScope = nullptr;
    pStorage->m_Chain.m_uiChangeCount = 0;
    pStorage->m_uiThreadId = GetCurrentThreadId();
    memset(pStorage->m_szName, 0, sizeof(pStorage->m_szName));
    pthread_getname_np(pthread_self(), pStorage->m_szName, sizeof(pStorage->m_szName));
    pthread_once(&g_KeyOnce, &MakeExitKey);
    if (g_bExitKeyMade)
    {
        // The exit hook runs only for threads whose value under the key is not null.
        pthread_setspecific(g_ExitKey, pStorage);
    }
    pthread_mutex_lock(&g_RegistryMutex);
    pStorage->m_pPrevious = nullptr;
    // New records go to the front, so the report lists the latest registered thread first.
    pStorage->m_pNext = g_pFirstStorage;
    if (g_pFirstStorage != nullptr)
    {
        g_pFirstStorage->m_pPrevious = pStorage;
    }
    g_pFirstStorage = pStorage;
    pStorage->m_bRegistered = true;
    pthread_mutex_unlock(&g_RegistryMutex);
    t_ppExVarsStorage = &pStorage->m_Chain.m_pInnermostScope;
    return &pStorage->m_Chain.m_pInnermostScope;
}

// Appends to a fixed buffer without a terminating zero. Each Put writes its text whole or not at
// all, and RollBack drops everything after a remembered position. Advance does not check its
// count, so callers must pass no more than Room().
class CReportWriter
{
public:
    CReportWriter(char* pBuffer, int iSize)
        : m_pBuffer(pBuffer)
        , m_iSize(iSize)
    {
    }
    int Room() const { return m_iSize - m_iPosition; }
    int Position() const { return m_iPosition; }
    char* Cursor() { return m_pBuffer + m_iPosition; }
    void Advance(int iCount) { m_iPosition += iCount; }
    void RollBack(int iPosition) { m_iPosition = iPosition; }
    bool Put(const char* pText, size_t iLength)
    {
        if (static_cast<size_t>(Room()) < iLength)
        {
            return false;
        }
        memcpy(m_pBuffer + m_iPosition, pText, iLength);
        m_iPosition += static_cast<int>(iLength);
        return true;
    }
    bool Put(const char* szText) { return Put(szText, strlen(szText)); }
    bool PutUnsigned(uint32_t uiValue)
    {
        // Ten digits are enough for the largest value, 4294967295. The digits are filled in from
        // the end: 305 puts 5, 0 and 3 at indexes 11, 10 and 9, and the three characters from
        // index 9 are written.
        char Text[12];
        int iAt = sizeof(Text);
        do
        {
            Text[--iAt] = static_cast<char>('0' + uiValue % 10);
            uiValue /= 10;
        } while (uiValue != 0);
        return Put(Text + iAt, sizeof(Text) - static_cast<size_t>(iAt));
    }

private:
    char* m_pBuffer;
    int m_iSize;
    int m_iPosition = 0;
};

void WriteChain(CReportWriter& Writer, const void* pInnermost)
{
    if (pInnermost == nullptr)
    {
        Writer.Put("(no frames)\r\n");
    }
    else
    {
        // The renderer writes straight into the free part of the buffer and returns at most
        // Room(), which keeps the position within the size.
        Writer.Advance(
            RenderStateScopes(static_cast<const SStateScope*>(pInnermost), Writer.Cursor(), Writer.Room()));
    }
}

// The reader's side of the chain's sequence lock: a rendering is kept only when no link or unlink
// overlapped it, since the frames of a changed chain may already hold other data.
void WriteOtherThreadsChain(CReportWriter& Writer, const SFrameChainStorage* pChain)
{
    // Lies behind the thread's heading, so a discarded rendering leaves the heading in place.
    const int iStart = Writer.Position();
    for (int iAttempt = 0; iAttempt < CHAIN_READ_ATTEMPTS; ++iAttempt)
    {
        if (iAttempt > 0)
        {
            sched_yield();
        }
        const uint32_t uiBefore = __atomic_load_n(&pChain->m_uiChangeCount, __ATOMIC_ACQUIRE);
        // An odd count means the owner is in the middle of a change; the try is used up without
        // reading. With an even count of 6, a rendering is kept if the count is still 6 afterwards
        // and dropped if it has become 7 or 8.
        if ((uiBefore & 1) != 0)
        {
            continue;
        }
        WriteChain(Writer, __atomic_load_n(&pChain->m_pInnermostScope, __ATOMIC_RELAXED));
        // What was read is ordered before the second look at the counter.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&pChain->m_uiChangeCount, __ATOMIC_RELAXED) == uiBefore)
        {
            return;
        }
        Writer.RollBack(iStart);
    }
    Writer.Put("(busy: its frames changed during every read)\r\n");
}

// Writes one thread's block; false when not even its heading fitted.
bool WriteThread(CReportWriter& Writer, const SThreadVarsStorage* pStorage)
{
    // The heading is written whole or taken back, so the report never ends in half a heading. The
    // frames after it may be cut short by a full buffer, and the result is still true.
    const int iStart = Writer.Position();
    if (!Writer.Put("Thread ") || !Writer.PutUnsigned(pStorage->m_uiThreadId) || !Writer.Put(" \"") ||
        !Writer.Put(pStorage->m_szName, strnlen(pStorage->m_szName, sizeof(pStorage->m_szName))) ||
        !Writer.Put("\"\r\n"))
    {
        Writer.RollBack(iStart);
        return false;
    }
    if (pStorage == &t_Storage)
    {
        // The calling thread's own chain does not change while it writes.
        WriteChain(Writer, pStorage->m_Chain.m_pInnermostScope);
    }
    else
    {
        WriteOtherThreadsChain(Writer, &pStorage->m_Chain);
    }
    Writer.Put("\r\n");
    return true;
}

} // namespace

void** GetThreadVarsStorage()
{
    if (t_Storage.m_bRegistered)
    {
        return &t_Storage.m_Chain.m_pInnermostScope;
    }
    return RegisterCallingThread();
}

void ReleaseThreadVarsStorage()
{
    SThreadVarsStorage* pStorage = &t_Storage;
    if (!pStorage->m_bRegistered)
    {
        return;
    }
    // Unlinked first, so no report is reading the chain when its innermost frame is cleared below.
    Unregister(pStorage);
    t_ppExVarsStorage = nullptr;
    pStorage->m_Chain.m_pInnermostScope = nullptr;
    if (g_bExitKeyMade)
    {
        // Keeps the exit hook from running for a record that was already given back.
        pthread_setspecific(g_ExitKey, nullptr);
    }
}

int WriteRegisteredThreads(char* pBuffer, int iSize, bool bInSignalHandler)
{
    if (pBuffer == nullptr || iSize <= 0)
    {
        return 0;
    }
    CReportWriter Writer(pBuffer, iSize);
    // A signal handler may have interrupted the very thread that holds the lock, and waiting for
    // it would then never end; so the handler only tries.
    const bool bLocked = bInSignalHandler ? pthread_mutex_trylock(&g_RegistryMutex) == 0
                                          : pthread_mutex_lock(&g_RegistryMutex) == 0;
    if (!bLocked)
    {
        // The list is held, perhaps by the thread that faulted: report that thread alone.
        if (t_Storage.m_bRegistered)
        {
            WriteThread(Writer, &t_Storage);
        }
        return Writer.Position();
    }
    for (const SThreadVarsStorage* pStorage = g_pFirstStorage; pStorage != nullptr;
         pStorage = pStorage->m_pNext)
    {
        if (!WriteThread(Writer, pStorage))
        {
            // The buffer has no room for this heading, so the remaining threads are left out.
            break;
        }
    }
    pthread_mutex_unlock(&g_RegistryMutex);
    return Writer.Position();
}

} // namespace tvx
