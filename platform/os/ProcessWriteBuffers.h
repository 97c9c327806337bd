// Asymmetric ordering between a hot path that runs often and a rare path that must see it (the
// Windows FlushProcessWriteBuffers, over Linux's membarrier): the hot side orders its store
// before its next load with LightStoreLoadBarrier, which costs nothing but a compiler barrier
// while the process-wide barrier is available; the rare side calls FlushProcessWriteBuffers
// between its own store and load. Then either the hot side's load sees the rare side's store or
// the rare side's load sees the hot side's store, as if both had used a full fence.
//
// Contract: where the kernel refuses the expedited membarrier, LightStoreLoadBarrier is a full
// fence and FlushProcessWriteBuffers one too, so the pairing holds either way.
//
// Threads: any thread; both are safe to call at any time.
#pragma once

#include <atomic>

namespace tvx
{

namespace detail
{
// Set once, before any barrier is used, by the first call of IsProcessBarrierExpedited.
extern std::atomic<bool> g_bProcessBarrierExpedited;
} // namespace detail

// Whether FlushProcessWriteBuffers reaches every running thread of the process (registers the
// process with the kernel on the first call).
bool IsProcessBarrierExpedited();

// The heavy side: a full barrier on every thread of the process (or a fence of its own).
void FlushProcessWriteBuffers();

// The light side: orders the calling thread's earlier stores before its later loads against a
// FlushProcessWriteBuffers of another thread.
inline void LightStoreLoadBarrier()
{
    if (detail::g_bProcessBarrierExpedited.load(std::memory_order_relaxed))
    {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    else
    {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

} // namespace tvx
