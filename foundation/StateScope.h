// Per-thread trace frames.
//
// Every engine method of substance opens a frame (TVX_STATE_SCOPE) when it starts; the frame is
// left on every way out by its guard. Frames form one chain per thread, innermost last, rooted in
// the state-report library's per-thread storage, whose first word is the innermost frame. A method
// may attach named variables (TVX_STATE_VARIABLE) that the thread state report renders.
//
// The thread's "exception translator" is our fatal-signal report: installing it makes sure the
// process reports a memory fault with every thread's frames and gives the thread an alternate
// signal stack to report from; the per-thread record keeps what the install replaced.
//
// Threads: each thread touches only its own chain. Other threads may read a chain for a report, so
// a frame or variable is completely filled before it is linked in, and every link and unlink is
// done inside the chain's change counter (StateRecords.h), which tells a reader to throw away a
// read that overlapped it. Entering and leaving a frame allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/statereport/FatalSignal.h"
#include "platform/statereport/SafeMemory.h"
#include "platform/statereport/ScopeRenderer.h"
#include "platform/statereport/StateRecords.h"

namespace tvx
{

void** GetAllocExVarsStorage();

// Frames are entered and left in nearly every method, so these are inline: a thread-local load
// and a few stores.

inline void InitStateScope(SStateScope* pScope, const char* szTag, SStateScope* pParent)
{
    pScope->m_szTag = szTag;
    pScope->m_pFirstVariable = nullptr;
    pScope->m_pLastVariable = nullptr;
    pScope->m_pParent = pParent;
    pScope->m_pChild = nullptr;
    if (pParent != nullptr)
    {
        pParent->m_pChild = pScope;
    }
}

// pFirstVariable..pLastVariable: variables already filled and linked to each other, which the frame
// holds from the start (see TVX_STATE_SCOPE_VARIABLES).
inline void EnterStateScope(SStateScope* pScope, const char* szTag, SStateVariable* pFirstVariable = nullptr,
                            SStateVariable* pLastVariable = nullptr)
{
    void** ppStorage = t_ppExVarsStorage;
    if (ppStorage == nullptr)
    {
        ppStorage = GetAllocExVarsStorage();
    }
    // The frame may lie where a left frame lay that a reader still follows: fill it inside the
    // change, so that such a reader throws away what it read.
    const uint32_t uiOddCount = BeginFrameChainChange(ppStorage);
    pScope->m_ppStorage = ppStorage;
    InitStateScope(pScope, szTag, static_cast<SStateScope*>(*ppStorage));
    pScope->m_pFirstVariable = pFirstVariable;
    pScope->m_pLastVariable = pLastVariable;
    // The frame is complete before a reader of the chain can reach it.
    __atomic_store_n(ppStorage, static_cast<void*>(pScope), __ATOMIC_RELEASE);
    EndFrameChainChange(ppStorage, uiOddCount);
}

inline SStateScope* UnlinkStateScope(SStateScope* pScope)
{
    SStateScope* pParent = pScope->m_pParent;
    if (pParent != nullptr)
    {
        pParent->m_pChild = nullptr;
    }
    return pParent;
}

inline void LeaveStateScope(SStateScope* pScope)
{
    void** ppStorage = pScope->m_ppStorage;
    if (ppStorage == nullptr)
    {
        return;
    }
    const uint32_t uiOddCount = BeginFrameChainChange(ppStorage);
    __atomic_store_n(ppStorage, static_cast<void*>(pScope->m_pParent), __ATOMIC_RELEASE);
    UnlinkStateScope(pScope);
    pScope->m_ppStorage = nullptr;
    EndFrameChainChange(ppStorage, uiOddCount);
}

inline void AddStateVariable(SStateVariable* pVariable, const char* szName, const void* pAddress,
                             uint32_t uiTypeCode)
{
    pVariable->m_szName = szName;
    pVariable->m_pAddress = pAddress;
    pVariable->m_uiTypeCode = uiTypeCode;
    pVariable->m_pNext = nullptr;
}

inline void AppendStateVariable(SStateScope* pScope, SStateVariable* pVariable)
{
    // Release stores: a reader on another thread sees the variable filled once it sees it linked.
    if (pScope->m_pLastVariable == nullptr)
    {
        __atomic_store_n(&pScope->m_pFirstVariable, pVariable, __ATOMIC_RELEASE);
    }
    else
    {
        __atomic_store_n(&pScope->m_pLastVariable->m_pNext, pVariable, __ATOMIC_RELEASE);
    }
    pScope->m_pLastVariable = pVariable;
}

// Takes a variable out of an open frame's list when the block that registered it ends, so that the
// list never points at a dead stack slot nor, when the slot is registered again, at itself.
inline void RemoveStateVariable(SStateScope* pScope, SStateVariable* pVariable)
{
    void** ppStorage = pScope->m_ppStorage; // null once the frame was left: no reader reaches it
    uint32_t uiOddCount = 0;
    if (ppStorage != nullptr)
    {
        uiOddCount = BeginFrameChainChange(ppStorage);
    }
    SStateVariable* pPrevious = nullptr;
    SStateVariable* pAt = pScope->m_pFirstVariable;
    while (pAt != nullptr && pAt != pVariable)
    {
        pPrevious = pAt;
        pAt = pAt->m_pNext;
    }
    if (pAt != nullptr)
    {
        __atomic_store_n(pPrevious == nullptr ? &pScope->m_pFirstVariable : &pPrevious->m_pNext, pAt->m_pNext,
                         __ATOMIC_RELEASE);
        if (pScope->m_pLastVariable == pAt)
        {
            pScope->m_pLastVariable = pPrevious;
        }
    }
    if (ppStorage != nullptr)
    {
        EndFrameChainChange(ppStorage, uiOddCount);
    }
}

// The calling thread's innermost frame, or null.
SStateScope* GetCurrentStateScope();

// Renders the chain from pScope outward into pBuffer (no terminating zero); returns the bytes
// written, never more than iSize. Never faults on bad memory.
int WriteStateScopes(const SStateScope* pScope, char* pBuffer, int iSize);

// The calling thread's translator record.
struct SThreadExceptionState
{
    SThreadSignalStack m_Replaced;
    bool m_bInstalled;
};

// With true: installs the translator on the calling thread unless it is installed; returns
// whether it was installed before. With false: removes it when installed; returns whether it was.
bool SetThreadExceptionTranslator(bool bInstall);
// The calling thread's record, made zeroed on first use; null only when no slot could be made.
SThreadExceptionState* GetThreadExceptionState();
// Removes the translator when installed and frees the record.
void FreeThreadExceptionState();

// Opens a frame on construction and leaves it on destruction, so that every way out leaves it.
class CStateScopeGuard
{
public:
    explicit CStateScopeGuard(const char* szTag) { EnterStateScope(&m_Scope, szTag); }
    CStateScopeGuard(const char* szTag, SStateVariable* pFirstVariable, SStateVariable* pLastVariable)
    {
        EnterStateScope(&m_Scope, szTag, pFirstVariable, pLastVariable);
    }
    ~CStateScopeGuard() { LeaveStateScope(&m_Scope); }
    CStateScopeGuard(const CStateScopeGuard&) = delete;
    CStateScopeGuard& operator=(const CStateScopeGuard&) = delete;

    SStateScope* GetScope() { return &m_Scope; }

private:
    SStateScope m_Scope;
};

// Registers a variable in a frame for as long as the registrar lives (the block that declares it).
class CStateVariableRegistrar
{
public:
    CStateVariableRegistrar(CStateScopeGuard& Guard, const char* szName, const void* pAddress,
                            uint32_t uiTypeCode)
        : m_pScope(Guard.GetScope())
    {
        AddStateVariable(&m_Variable, szName, pAddress, uiTypeCode);
        AppendStateVariable(m_pScope, &m_Variable);
    }
    ~CStateVariableRegistrar() { RemoveStateVariable(m_pScope, &m_Variable); }
    CStateVariableRegistrar(const CStateVariableRegistrar&) = delete;
    CStateVariableRegistrar& operator=(const CStateVariableRegistrar&) = delete;

private:
    SStateScope* m_pScope;
    SStateVariable m_Variable;
};

} // namespace tvx

#define TVX_STATE_CONCAT_INNER(a, b) a##b
#define TVX_STATE_CONCAT(a, b) TVX_STATE_CONCAT_INNER(a, b)

// Opens the trace frame of the enclosing block: TVX_STATE_SCOPE("SCH::Poll");
#define TVX_STATE_SCOPE(tag) ::tvx::CStateScopeGuard tvxStateScope_(tag)

// Opens the frame with two variables that live as long as it, for paths taken on every packet: they are
// declared before the frame, linked in with it and left with it, so they cost no change of the chain
// of their own, which registering each one and taking it out again does.
#define TVX_STATE_SCOPE_VARIABLES(tag, variable1, code1, variable2, code2)                                   \
    ::tvx::SStateVariable tvxStateVariables_[2] = {                                                          \
        {#variable1, &(variable1), (code1), &tvxStateVariables_[1]},                                         \
        {#variable2, &(variable2), (code2), nullptr}};                                                       \
    ::tvx::CStateScopeGuard tvxStateScope_(tag, &tvxStateVariables_[0], &tvxStateVariables_[1])

// Registers a variable of the enclosing frame by its own name: TVX_STATE_VARIABLE(szStage, tvx::esvtText);
#define TVX_STATE_VARIABLE(variable, code)                                                                   \
    ::tvx::CStateVariableRegistrar TVX_STATE_CONCAT(tvxStateVariable_, __LINE__)(tvxStateScope_, #variable,  \
                                                                                 &(variable), (code))
