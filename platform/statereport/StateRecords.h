// The records that the engine's trace frames and the state-report library share.
//
// A thread's frame storage (GetAllocExVarsStorage) holds in its first word the thread's innermost
// SStateScope and after it the chain's change counter; each frame points to its parent and carries
// a list of SStateVariable. Frames and variables live on the stacks of the methods that opened
// them. The library only reads them, and reads them through copies checked for readability, so a
// chain that changes while it is read never makes the reader fault.
//
// Stack memory of a frame that was left is soon reused for anything, passwords included, so a
// reader keeps what it read of another thread's chain only when the change counter was even and
// the same before and after the read (a sequence lock: the owner makes the counter odd before it
// links or unlinks a frame or variable and even again after).
//
// Threads: a thread links and unlinks only its own frames; anyone may read any chain.
#pragma once

#include <cstdint>

namespace tvx
{

// Type codes of registered variables; they choose how the renderer writes the value.
enum EStateVariableType : uint32_t
{
    esvtEnumeration = 0, // 32-bit value as hex
    esvtPointer = 1,     // pointer; "(BAD)" when it points at unreadable memory
    esvtInt32 = 2,       // signed decimal with thousands separators
    esvtUInt32 = 3,      // as hex
    esvtBitSet32 = 4,    // 32 binary digits
    esvtText = 5,        // pointer to 8-bit text
    esvtBoolean = 6,     // one byte
    esvtWideText = 7,    // pointer to wide text, rendered as UTF-8
    esvtInt64 = 8,       // signed decimal with thousands separators
    esvtByte = 9,        // 2 hex digits
    esvtInt16 = 10,      // signed decimal with thousands separators
    esvtUInt16 = 11,     // 4 hex digits
};

struct SStateVariable
{
    const char* m_szName;
    const void* m_pAddress;
    uint32_t m_uiTypeCode;
    SStateVariable* m_pNext;
};

struct SStateScope
{
    const char* m_szTag;
    SStateVariable* m_pFirstVariable;
    SStateVariable* m_pLastVariable;
    SStateScope* m_pParent;
    SStateScope* m_pChild;
    // The thread's frame storage while the frame is open; null once it has been left.
    void** m_ppStorage;
};

// The start of a thread's frame storage; GetAllocExVarsStorage points at its first member.
struct SFrameChainStorage
{
    void* m_pInnermostScope;
    uint32_t m_uiChangeCount; // odd while the owner changes the chain
};

inline SFrameChainStorage* GetFrameChainStorage(void** ppStorage)
{
    return reinterpret_cast<SFrameChainStorage*>(ppStorage);
}

// The owner's side of the sequence lock, around every change of its chain.
// Gives the odd count, which the owner hands to EndFrameChainChange: only the owner writes the
// counter, so it need not read it again.
inline uint32_t BeginFrameChainChange(void** ppStorage)
{
    uint32_t* pCount = &GetFrameChainStorage(ppStorage)->m_uiChangeCount;
    const uint32_t uiOddCount = __atomic_load_n(pCount, __ATOMIC_RELAXED) + 1;
    __atomic_store_n(pCount, uiOddCount, __ATOMIC_RELAXED);
    // The odd count is visible before any store of the change.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    return uiOddCount;
}

inline void EndFrameChainChange(void** ppStorage, uint32_t uiOddCount)
{
    __atomic_store_n(&GetFrameChainStorage(ppStorage)->m_uiChangeCount, uiOddCount + 1, __ATOMIC_RELEASE);
}

inline void EndFrameChainChange(void** ppStorage)
{
    uint32_t* pCount = &GetFrameChainStorage(ppStorage)->m_uiChangeCount;
    __atomic_store_n(pCount, __atomic_load_n(pCount, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
}

// The calling thread's frame storage once GetAllocExVarsStorage has made it, null before and after
// FreeThreadExVarsStorage: lets a frame entry reach the storage without a call.
extern __thread void** t_ppExVarsStorage;

} // namespace tvx
