#include "foundation/StateScope.h"

#include <new>

#include "platform/os/ThreadLocalSlot.h"
#include "platform/statereport/StateReport.h"

namespace tvx
{

void InitStateScope(SStateScope* pScope, const char* szTag, SStateScope* pParent)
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

void EnterStateScope(SStateScope* pScope, const char* szTag)
{
    void** ppStorage = GetAllocExVarsStorage();
    pScope->m_ppStorage = ppStorage;
    InitStateScope(pScope, szTag, static_cast<SStateScope*>(*ppStorage));
    // The frame is complete before a reader of the chain can reach it.
    __atomic_store_n(ppStorage, static_cast<void*>(pScope), __ATOMIC_RELEASE);
}

void LeaveStateScope(SStateScope* pScope)
{
    void** ppStorage = pScope->m_ppStorage;
    if (ppStorage == nullptr)
    {
        return;
    }
    __atomic_store_n(ppStorage, static_cast<void*>(pScope->m_pParent), __ATOMIC_RELEASE);
    UnlinkStateScope(pScope);
    pScope->m_ppStorage = nullptr;
}

SStateScope* UnlinkStateScope(SStateScope* pScope)
{
    SStateScope* pParent = pScope->m_pParent;
    if (pParent != nullptr)
    {
        pParent->m_pChild = nullptr;
    }
    return pParent;
}

void AddStateVariable(SStateVariable* pVariable, const char* szName, const void* pAddress,
                      uint32_t uiTypeCode)
{
    pVariable->m_szName = szName;
    pVariable->m_pAddress = pAddress;
    pVariable->m_uiTypeCode = uiTypeCode;
    pVariable->m_pNext = nullptr;
}

void AppendStateVariable(SStateScope* pScope, SStateVariable* pVariable)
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
        if (pState != nullptr && !pSlot->Set(pState))
        {
            delete pState;
            pState = nullptr;
        }
    }
    return pState;
}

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
        pSlot->Set(nullptr);
        FreeExceptionStateRecord(pState);
    }
}

} // namespace tvx
