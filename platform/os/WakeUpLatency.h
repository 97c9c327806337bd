// Short scheduling turns for threads whose every wake-up is a delay that someone waits for.
//
// OsRequestShortTurns asks the scheduler to run the calling thread in the shortest turns it gives
// (100 us) instead of its default of a few milliseconds. The thread's share of the processor stays
// the same; what changes is that on a busy machine a thread with short turns that wakes is run
// before threads with long ones, and soon again when it is preempted. It keeps the thread's policy
// and nice value; false when the system refuses or the thread is not under one of the usual
// time-sharing policies (systems that predate per-thread turns take the request and ignore it).
//
// Threads: acts on the calling thread only.
#pragma once

namespace tvx
{

bool OsRequestShortTurns();

} // namespace tvx
