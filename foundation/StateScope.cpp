/*
 * Keeps one fatal-signal record for each thread in a thread-local slot, and gives access to the
 * thread's innermost trace frame and to the rendering of a chain. The record is made on first
 * request, remembers whether the signal stack is installed and what it replaced, and is freed
 * either explicitly or by the slot's callback.
 */
#include "foundation/StateScope.h"

#include <new>

#include "platform/os/ThreadLocalSlot.h"
#include "platform/statereport/StateReport.h"

namespace tvx
{

SStateScope* GetCurrentStateScope()
{
    return static_cast<SStateScope*>(*GetAllocExVarsStorage());
}

int WriteStateScopes(const SStateScope* pScope, char* pBuffer, int iSize)
{
    TVX_STATE_SCOPE("::WSR");
    return RenderStateScopes(pScope, pBuffer, iSize);
}

namespace
{

void FreeExceptionStateRecord(void* pValue)
{
    SThreadExceptionState* pState = static_cast<SThreadExceptionState*>(pValue);
    if (pState->m_bInstalled)
    {
        RemoveThreadSignalStack(&pState->m_Replaced);
    }
    delete pState;
}

// Made on first use and kept for the life of the process; a thread that ends without freeing its
// record has it freed by the slot.
CThreadLocalSlot* GetExceptionStateSlot()
{
    // The static initialiser runs once even when threads race here; if Create fails, later calls
    // keep getting null.
    static CThreadLocalSlot* s_pSlot = []
    {
        CThreadLocalSlot* pSlot = new CThreadLocalSlot;
        pSlot->Create(&FreeExceptionStateRecord);
        return pSlot;
    }();
    return s_pSlot->IsCreated() ? s_pSlot : nullptr;
}

} // namespace

SThreadExceptionState* GetThreadExceptionState()
{
    CThreadLocalSlot* pSlot = GetExceptionStateSlot();
    if (pSlot == nullptr)
    {
        return nullptr;
    }
    SThreadExceptionState* pState = static_cast<SThreadExceptionState*>(pSlot->Get());
    if (pState == nullptr)
    {
        pState = new (std::nothrow) SThreadExceptionState{};
        // A record the slot did not take would be lost to later calls, so it is deleted and the
        // caller gets null, as when memory runs out.
        if (pState != nullptr && !pSlot->Set(pState))
        {
            delete pState;
            pState = nullptr;
        }
    }
    return pState;
}

// The result is the former state, not success: a first install returns false whether or not it
// worked.
bool SetThreadExceptionTranslator(bool bInstall)
{
    SThreadExceptionState* pState = GetThreadExceptionState();
    if (pState == nullptr)
    {
        return false;
    }
    const bool bWasInstalled = pState->m_bInstalled;
    if (bInstall && !bWasInstalled)
    {
        // A failed install leaves the flag false, so a later call tries again and nothing is
        // removed that was not installed.
        pState->m_bInstalled = InstallThreadSignalStack(&pState->m_Replaced);
    }
    else if (!bInstall && bWasInstalled)
    {
        RemoveThreadSignalStack(&pState->m_Replaced);
        pState->m_bInstalled = false;
    }
    return bWasInstalled;
}

void FreeThreadExceptionState()
{
    CThreadLocalSlot* pSlot = GetExceptionStateSlot();
    if (pSlot == nullptr)
    {
        return;
    }
    void* pState = pSlot->Get();
    if (pState != nullptr)
    {
        // Emptied before the record is freed, so that the slot's callback cannot free it again at
        // thread end.
        pSlot->Set(nullptr);
        FreeExceptionStateRecord(pState);
    }
}

} // namespace tvx
