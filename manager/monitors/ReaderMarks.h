// CReaderMarks: per-thread marks of the shared, immutable objects a thread is reading, so that a
// writer that replaced such an object can tell, without the readers taking a lock or changing a
// shared count, when no reader can still reach the old one. A reader marks the object it loaded
// and loads the pointer again until both agree (a hazard pointer); the writer, after publishing
// the new object, calls FlushProcessWriteBuffers and then asks IsMarked of the old one.
//
// Contract: marks nest up to MAX_DEPTH per thread (a reader may read again from inside a read);
// Mark answers -1 beyond that, on a thread whose thread-local storage is being torn down, or
// where the kernel gives no expedited process-wide barrier, and the caller then reads another
// way. Unmark takes the slot Mark gave, in reverse order, and orders the unmarking before the
// caller's next load. Each thread that marks gets a record once; records are reused by later
// threads and never freed, so a writer can walk them at any time.
//
// Threads: Mark and Unmark on the reading thread only; IsMarked on any thread.
//
// Cost: records are handed out only where the process-wide barrier is expedited, so a mark
// orders its store before its reload with a compiler barrier alone. The thread's record is found
// through one thread-local pointer with constant initialisation in the initial-exec model: one
// load off the thread pointer, no wrapper call, no __tls_get_addr. A shared object holding it is
// marked STATIC_TLS: when a host loads it later, its thread-local block (under 1 KB) comes from
// the static TLS reserve the C library keeps for such modules.
#pragma once

#include <atomic>

#include "platform/os/ProcessWriteBuffers.h"

#if defined(__GNUC__)
#define TVX_READER_MARKS_TLS __attribute__((tls_model("initial-exec")))
#else
#define TVX_READER_MARKS_TLS
#endif

namespace tvx
{

class CReaderMarks
{
public:
    static constexpr int MAX_DEPTH = 8;

    struct SRecord
    {
        std::atomic<const void*> m_apMarked[MAX_DEPTH] = {};
        std::atomic<bool> m_bOwned{false};
        std::atomic<SRecord*> m_pNext{nullptr};
        // Marks in use; read and written by the owner only.
        int m_iDepth = 0;
    };

    // Marks the object Source points to and gives it in *ppObject; the slot to unmark, or -1.
    template <class T>
    static int Mark(const std::atomic<const T*>& Source, const T** ppObject)
    {
        SRecord* pRecord = GetRecord();
        // Unsigned, so that the compiler knows a slot given is never negative.
        if (pRecord == nullptr || static_cast<unsigned>(pRecord->m_iDepth) >= unsigned{MAX_DEPTH})
        {
            return -1;
        }
        const int iSlot = pRecord->m_iDepth++;
        const T* pObject = Source.load(std::memory_order_acquire);
        for (;;)
        {
            pRecord->m_apMarked[iSlot].store(pObject, std::memory_order_relaxed);
            // The writer's FlushProcessWriteBuffers orders this store before the reload.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            const T* pAgain = Source.load(std::memory_order_acquire);
            if (pAgain == pObject)
            {
                break;
            }
            pObject = pAgain;
        }
        *ppObject = pObject;
        return iSlot;
    }
    // Ends the read of the slot, ordered before the caller's next load against a writer's
    // FlushProcessWriteBuffers: either the writer sees the mark gone or the caller sees its change.
    static void Unmark(int iSlot)
    {
        SRecord* pRecord = t_pRecord;
        pRecord->m_apMarked[iSlot].store(nullptr, std::memory_order_release);
        pRecord->m_iDepth = iSlot;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    // Whether any thread marks pObject; call after FlushProcessWriteBuffers that followed the
    // object's replacement.
    static bool IsMarked(const void* pObject);
    // At the thread's end, once its record is given back.
    static void ForgetRecord() { t_pRecord = nullptr; }

private:
    static SRecord* GetRecord()
    {
        SRecord* pRecord = t_pRecord;
        return pRecord != nullptr ? pRecord : AcquireRecord();
    }
    static SRecord* AcquireRecord();

    static constinit thread_local SRecord* t_pRecord TVX_READER_MARKS_TLS;
};

} // namespace tvx
