// How soon the scheduler runs a thread after it wakes, for threads whose every wake-up is a delay
// that someone waits for (the media fan-out).
//
// OsShortenWakeUpLatency asks the scheduler to run the calling thread in the shortest turns it
// gives (100 us instead of its default of a few milliseconds) and, where the process may raise its
// threads' priority (CAP_SYS_NICE or RLIMIT_NICE), with a nice value WAKE_UP_NICE_STEPS below the
// thread's own. On a busy machine a thread that runs briefly at each wake-up otherwise waits
// behind threads that run for milliseconds: each brief run leaves it behind its fair share for a
// while, and a woken thread that is behind waits until the others have caught up. With the higher
// weight a brief run costs it little of its share, and with the short turns it is chosen first once
// it may run. The thread keeps its policy; one that is not under one of the usual time-sharing
// policies is left alone. True when the system granted the shorter turns (systems that predate
// per-thread turns take the request and ignore it); the priority is raised only where permitted,
// silently otherwise.
//
// Threads: acts on the calling thread only.
#pragma once

namespace tvx
{

constexpr int WAKE_UP_NICE_STEPS = 10;

bool OsShortenWakeUpLatency();

} // namespace tvx
