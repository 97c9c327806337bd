// SOpenSslThreadStateRelease: gives back, when it goes out of scope, the error and random-generator
// state that the crypto library keeps for the calling thread.
//
// Contract: put one on the stack of any function that may make the library build per-thread state
// (drawing random numbers, or a call that can fail and queue an error) on an engine thread. The
// library frees that state itself only when the thread ends, and the engine's threads are detached,
// so a process can end while one of them is still in its exit: the state would then be lost (and
// reported as a leak by the sanitized build). The next call on the thread builds the state anew.
//
// Threads: acts on the calling thread's state only.
#pragma once

#include <openssl/crypto.h>

namespace tvx
{

struct SOpenSslThreadStateRelease
{
    SOpenSslThreadStateRelease() = default;
    SOpenSslThreadStateRelease(const SOpenSslThreadStateRelease&) = delete;
    SOpenSslThreadStateRelease& operator=(const SOpenSslThreadStateRelease&) = delete;
    ~SOpenSslThreadStateRelease() { OPENSSL_thread_stop(); }
};

} // namespace tvx
