// The records that the engine's trace frames and the state-report library share.
//
// A thread's frame storage (GetAllocExVarsStorage) holds in its first word the thread's innermost
// SStateScope; each frame points to its parent and carries a list of SStateVariable. Frames and
// variables live on the stacks of the methods that opened them. The library only reads them, and
// reads them through copies checked for readability, so a chain that changes while it is read
// never makes the reader fault.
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

// The calling thread's frame storage once GetAllocExVarsStorage has made it, null before and after
// FreeThreadExVarsStorage: lets a frame entry reach the storage without a call.
extern __thread void** t_ppExVarsStorage;

} // namespace tvx
