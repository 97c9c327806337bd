// The report of a fatal memory fault.
//
// WinExceptionHandler is the process's handler of SIGSEGV, SIGBUS, SIGFPE and SIGILL: it writes
// the state report of every thread to stderr and then hands the signal to the handler it replaced
// (AddressSanitizer's, when present, or the default action that ends the process). It runs on the faulting
// thread's alternate signal stack, so a fault caused by a full stack is still reported.
//
// InstallThreadSignalStack installs the handler once per process and gives the calling thread an
// alternate stack when it has none; the record keeps what it replaced, and RemoveThreadSignalStack
// puts that back and frees the stack it made.
//
// Threads: the two stack functions act on the calling thread.
#pragma once

#include <csignal>
#include <cstddef>

namespace tvx
{

struct SThreadSignalStack
{
    stack_t m_Replaced; // the thread's alternate stack before the install
    void* m_pOwnStack;  // the stack made by the install, or null when the thread had one
    size_t m_iOwnSize;
};

void WinExceptionHandler(int iSignal, siginfo_t* pInformation, void* pContext);

// Installs the process handler (once) and gives the thread a stack. False when neither could be done.
bool InstallThreadSignalStack(SThreadSignalStack* pRecord);
void RemoveThreadSignalStack(SThreadSignalStack* pRecord);

// Whether the process handler is in place.
bool IsFatalSignalHandlerInstalled();

} // namespace tvx
