// The registry of every thread's frame storage, behind GetAllocExVarsStorage and the thread report.
//
// A thread's storage lives in its own thread-local memory and is linked into one process-wide list
// on its first use; it is unlinked when the thread frees it or ends. The report walks the list
// under the list's lock, so no storage goes away while it is read.
//
// Threads: Get/Release act on the calling thread; the writer may run on any thread and, with
// bInSignalHandler, inside a signal handler (it then never blocks on the lock).
#pragma once

namespace tvx
{

void** GetThreadVarsStorage();
void ReleaseThreadVarsStorage();

int WriteRegisteredThreads(char* pBuffer, int iSize, bool bInSignalHandler);

} // namespace tvx
