/*
 * Records reports of broken invariants and passes the storage and thread-report calls on to the
 * thread registry. Both fatal entry points share one path: it stores the text under a mutex,
 * raises the matching counter, writes one line to stderr and returns to the caller. Because the
 * text is stored before the count rises, a thread that sees the new count finds that text or a
 * later one.
 */
#include "platform/statereport/StateReport.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include "platform/os/Thread.h"
#include "platform/statereport/ScopeRenderer.h"
#include "platform/statereport/ThreadRegistry.h"

namespace tvx
{

namespace
{

std::atomic<int> g_iFatalErrors{0};
std::atomic<int> g_iFatalStates{0};
std::mutex g_LastTextMutex;
std::string* g_pLastText = nullptr; // made on first use, kept for the whole process

void WriteAll(int iFile, const char* pText, size_t iLength)
{
    // A write may accept only part of the text, so the loop goes on with the rest; an error or a
    // zero result ends it, so a dead stderr cannot hold the caller here.
    while (iLength > 0)
    {
        const ssize_t iWritten = write(iFile, pText, iLength);
        if (iWritten <= 0)
        {
            return;
        }
        pText += iWritten;
        iLength -= static_cast<size_t>(iWritten);
    }
}

void ReportFatal(const char* szKind, const char* szText, std::atomic<int>& Counter)
{
    if (szText == nullptr)
    {
        szText = "";
    }
    {
        std::lock_guard<std::mutex> Guard(g_LastTextMutex);
        if (g_pLastText == nullptr)
        {
            g_pLastText = new std::string;
        }
        g_pLastText->assign(szText);
    }
    Counter.fetch_add(1, std::memory_order_acq_rel);

    // Built whole before writing, so that lines of different threads are less likely to mix; the
    // mutex is already released.
    std::string Line(szKind);
    Line += " (thread ";
    Line += std::to_string(GetCurrentThreadId());
    Line += "): ";
    Line += szText;
    Line += '\n';
    WriteAll(STDERR_FILENO, Line.data(), Line.size());
}

} // namespace

void** GetAllocExVarsStorage()
{
    return GetThreadVarsStorage();
}

void FreeThreadExVarsStorage()
{
    ReleaseThreadVarsStorage();
}

void FatalProgramError(const char* szText)
{
    ReportFatal("FatalProgramError", szText, g_iFatalErrors);
}

void FatalProgramState(const char* szText)
{
    ReportFatal("FatalProgramState", szText, g_iFatalStates);
}

int WriteThreadsStateReport(char* pBuffer, int iSize)
{
    // With false the writer waits for the registry lock, so this call does not belong in a signal
    // handler.
    return WriteRegisteredThreads(pBuffer, iSize, false);
}

int GetFatalProgramErrorCount()
{
    return g_iFatalErrors.load(std::memory_order_acquire);
}

int GetFatalProgramStateCount()
{
    return g_iFatalStates.load(std::memory_order_acquire);
}

std::string GetLastFatalReportText()
{
    std::lock_guard<std::mutex> Guard(g_LastTextMutex);
    return g_pLastText != nullptr ? *g_pLastText : std::string();
}

} // namespace tvx
