/*
 * Catches fatal signals, writes one report of the registered threads to stderr and passes the
 * signal on to whatever handled it before. The first InstallThreadSignalStack call in the process
 * sets the handler and fills the table of previous actions, which the handler later reads by the
 * same index. The report is built in a static buffer, so it needs no heap and takes no room on the
 * small signal stack. Each thread pairs its own install and remove calls through one record, which
 * must outlive both.
 */
#include "platform/statereport/FatalSignal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/statereport/ThreadRegistry.h"

namespace tvx
{

namespace
{

constexpr size_t SIGNAL_STACK_SIZE = 64 * 1024;
constexpr int REPORT_BUFFER_SIZE = 16384;

// The signals of a fault the program cannot go on from, each with the report's heading.
struct SFatalSignal
{
    int m_iSignal;
    const char* m_szHeading;
};
constexpr SFatalSignal FATAL_SIGNALS[] = {
    {SIGSEGV, "\nFatal memory fault; state of the threads:\n"},
    {SIGBUS, "\nFatal bus error; state of the threads:\n"},
    {SIGFPE, "\nFatal arithmetic fault; state of the threads:\n"},
    {SIGILL, "\nFatal illegal instruction; state of the threads:\n"},
};
constexpr size_t FATAL_SIGNAL_COUNT = sizeof(FATAL_SIGNALS) / sizeof(FATAL_SIGNALS[0]);

std::once_flag g_InstallOnce;
std::atomic<bool> g_bInstalled{false};
// Filled with the same index as FATAL_SIGNALS, so the entry found for a signal also gives the
// action to hand it to.
struct sigaction g_PreviousActions[FATAL_SIGNAL_COUNT];
// Set by the first report and not cleared again, which also keeps g_ReportBuffer to a single
// writer.
std::atomic<bool> g_bReporting{false};
char g_ReportBuffer[REPORT_BUFFER_SIZE];

// Loops because write may take only part of the text; an error or a zero count ends the output
// quietly.
void WriteAll(const char* pText, size_t iLength)
{
    while (iLength > 0)
    {
        const ssize_t iWritten = write(STDERR_FILENO, pText, iLength);
        if (iWritten <= 0)
        {
            return;
        }
        pText += iWritten;
        iLength -= static_cast<size_t>(iWritten);
    }
}

void InstallProcessHandler()
{
    struct sigaction Action;
    memset(&Action, 0, sizeof(Action));
    Action.sa_sigaction = &WinExceptionHandler;
    // SA_ONSTACK moves the handler to the thread's alternate stack; without it a fault from an
    // exhausted stack would leave the handler no room to run.
    Action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&Action.sa_mask);
    bool bAny = false;
    for (size_t i = 0; i < FATAL_SIGNAL_COUNT; ++i)
    {
        if (sigaction(FATAL_SIGNALS[i].m_iSignal, &Action, &g_PreviousActions[i]) == 0)
        {
            bAny = true;
        }
        else
        {
            // Not ours: the default action stays.
            memset(&g_PreviousActions[i], 0, sizeof(g_PreviousActions[i]));
            g_PreviousActions[i].sa_handler = SIG_DFL;
        }
    }
    if (bAny)
    {
        g_bInstalled.store(true, std::memory_order_release);
    }
}

} // namespace

void WinExceptionHandler(int iSignal, siginfo_t* pInformation, void* pContext)
{
    // A previous handler may let the interrupted code go on, so errno must not show the report's
    // own system calls.
    const int iSavedErrno = errno;
    size_t iIndex = 0;
    // Stops at the last entry even without a match: SIGFPE gives index 2, and a signal outside the
    // table gives 3.
    while (iIndex + 1 < FATAL_SIGNAL_COUNT && FATAL_SIGNALS[iIndex].m_iSignal != iSignal)
    {
        ++iIndex;
    }
    // One report per process: a second fault, on this thread or another, goes straight on.
    if (!g_bReporting.exchange(true))
    {
        const char* szHeading = FATAL_SIGNALS[iIndex].m_szHeading;
        WriteAll(szHeading, strlen(szHeading));
        const int iLength = WriteRegisteredThreads(g_ReportBuffer, REPORT_BUFFER_SIZE, true);
        WriteAll(g_ReportBuffer, static_cast<size_t>(iLength));
    }
    errno = iSavedErrno;

    const struct sigaction& Previous = g_PreviousActions[iIndex];
    // sa_handler and sa_sigaction may share storage, so the flag tells which of them holds the
    // function.
    if ((Previous.sa_flags & SA_SIGINFO) != 0 && Previous.sa_sigaction != nullptr)
    {
        Previous.sa_sigaction(iSignal, pInformation, pContext);
        return;
    }
    if (Previous.sa_handler != SIG_DFL && Previous.sa_handler != SIG_IGN && Previous.sa_handler != nullptr)
    {
        Previous.sa_handler(iSignal);
        return;
    }
    // The default action: a fault re-raises itself when the instruction runs again; a signal that
    // was sent stays pending until the handler returns.
    signal(iSignal, SIG_DFL);
    // A code of zero or below marks a signal sent by software, as with kill or raise; no
    // instruction would repeat it.
    if (pInformation == nullptr || pInformation->si_code <= 0)
    {
        raise(iSignal);
    }
}

// Even without a new stack the result is true while the process handler is in place. The record's
// own-stack fields are cleared first, so RemoveThreadSignalStack does nothing after any of the
// early returns that follow.
bool InstallThreadSignalStack(SThreadSignalStack* pRecord)
{
    if (pRecord == nullptr)
    {
        return false;
    }
    std::call_once(g_InstallOnce, &InstallProcessHandler);
    pRecord->m_pOwnStack = nullptr;
    pRecord->m_iOwnSize = 0;
    if (sigaltstack(nullptr, &pRecord->m_Replaced) != 0)
    {
        return IsFatalSignalHandlerInstalled();
    }
    // A thread that has a stack (the sanitizers give every thread one) keeps it.
    if ((pRecord->m_Replaced.ss_flags & SS_DISABLE) == 0)
    {
        return IsFatalSignalHandlerInstalled();
    }
    void* pStack =
        mmap(nullptr, SIGNAL_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pStack == MAP_FAILED)
    {
        return IsFatalSignalHandlerInstalled();
    }
    stack_t Stack;
    Stack.ss_sp = pStack;
    Stack.ss_size = SIGNAL_STACK_SIZE;
    Stack.ss_flags = 0;
    if (sigaltstack(&Stack, nullptr) != 0)
    {
        munmap(pStack, SIGNAL_STACK_SIZE);
        return IsFatalSignalHandlerInstalled();
    }
    pRecord->m_pOwnStack = pStack;
    pRecord->m_iOwnSize = SIGNAL_STACK_SIZE;
    return true;
}

// A stack was made only where the thread had none, so disabling it restores the earlier state. The
// pointer is cleared at the end, which makes a second call harmless.
void RemoveThreadSignalStack(SThreadSignalStack* pRecord)
{
    if (pRecord == nullptr || pRecord->m_pOwnStack == nullptr)
    {
        return;
    }
    stack_t Current;
    // If another stack has been set since, that one stays active and only our memory is freed.
    // Ours must be disabled before the unmapping, or the next signal would be delivered onto
    // memory that is gone.
    if (sigaltstack(nullptr, &Current) == 0 && Current.ss_sp == pRecord->m_pOwnStack)
    {
        stack_t Disable;
        memset(&Disable, 0, sizeof(Disable));
        Disable.ss_flags = SS_DISABLE;
        if (sigaltstack(&Disable, nullptr) != 0)
        {
            // Still in use (we are on it): keep the memory rather than pull it away.
            return;
        }
    }
    munmap(pRecord->m_pOwnStack, pRecord->m_iOwnSize);
    pRecord->m_pOwnStack = nullptr;
    pRecord->m_iOwnSize = 0;
}

bool IsFatalSignalHandlerInstalled()
{
    return g_bInstalled.load(std::memory_order_acquire);
}

} // namespace tvx
