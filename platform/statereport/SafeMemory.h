// Reading memory that may not be readable, without faulting.
//
// The kernel copies the bytes (process_vm_readv on the own process), so an unmapped or protected
// address gives false instead of a fault, and memory that another thread changes meanwhile gives
// old or new bytes, never a crash. The sanitizers do not see these reads either, which is right:
// the state report reads other threads' stacks on purpose.
//
// Threads: any thread; async-signal-safe.
#pragma once

#include <cstddef>

namespace tvx
{

// Copies iSize bytes from pSource to pTarget; false (pTarget unspecified) when any byte is not
// readable.
bool SafeReadMemory(void* pTarget, const void* pSource, size_t iSize);

// True when the iSize bytes at pAddress can be read by the process.
bool IsReadableMemory(const void* pAddress, size_t iSize);

// Copies the zero-terminated text at szSource into pTarget, at most iMaximum bytes, without the
// zero. Returns its length; -1 when a byte before the end is not readable; -2 when no zero came
// within iMaximum bytes (pTarget then holds the first iMaximum bytes).
int SafeReadText(const char* szSource, char* pTarget, int iMaximum);

// Where the kernel refuses process_vm_readv (seccomp filters, old kernels) the reads go through a
// pipe instead; tests use this to run that way on any machine.
void UsePipeReadsForTesting(bool bPipe);

} // namespace tvx
