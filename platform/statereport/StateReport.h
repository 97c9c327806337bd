// The state-report library: per-thread frame storage, reports of broken invariants and the
// report of every thread's trace frames.
//
// GetAllocExVarsStorage gives the calling thread its frame storage, made on the first call and
// the same on every later call; its first word holds the innermost SStateScope (null before the
// first frame). FreeThreadExVarsStorage lets it go; a thread that ends without calling it has it
// freed on exit. FatalProgramError and FatalProgramState write their text to stderr, count it and
// return, so the caller goes on along its failure path. WriteThreadsStateReport writes the chains
// of every thread that has storage.
//
// Threads: the storage functions act on the calling thread; everything else may be called from
// any thread at any time.
#pragma once

#include <string>

namespace tvx
{

void** GetAllocExVarsStorage();
void FreeThreadExVarsStorage();

// szText: the violated condition as source text or a short phrase.
void FatalProgramError(const char* szText);
void FatalProgramState(const char* szText);

// Writes the report into pBuffer (no terminating zero); returns the bytes written, at most iSize.
// For each thread with storage: a line "Thread <id> \"<name>\"", its frames innermost first (one
// line each, as WriteStateScopes writes them) and an empty line. Another thread's frames are shown
// only as read while its chain held still; a thread whose chain changed during every try gets the
// line "(busy: its frames changed during every read)" instead.
int WriteThreadsStateReport(char* pBuffer, int iSize);

// What the fatal reports received so far, for tests and diagnostics pages.
int GetFatalProgramErrorCount();
int GetFatalProgramStateCount();
std::string GetLastFatalReportText();

} // namespace tvx
