/*
 * Carries one failure text under a reference count and gives each caller its own copy.
 */
#include "desktop/com/ErrorInfoObject.h"

#include <utility>

namespace tvx
{

CErrorInfoObject::CErrorInfoObject(std::wstring Description)
    : m_Description(std::move(Description))
{
}

HRESULT CErrorInfoObject::QueryInterface(const SGuid& InterfaceId, void** ppObject)
{
    if (ppObject == nullptr)
        return E_POINTER;
    *ppObject = nullptr;
    if (!(InterfaceId == IID_IUnknown || InterfaceId == IID_IErrorInfo))
        return E_NOINTERFACE;
    // The reference is counted before the pointer goes out, because the caller must release what
    // it receives.
    AddRef();
    *ppObject = static_cast<IErrorInfo*>(this);
    return S_OK;
}

uint32_t CErrorInfoObject::Release()
{
    // Kept in a local because the member is gone after the delete.
    const uint32_t uiCount = --m_uiReferences;
    if (uiCount == 0)
        delete this;
    return uiCount;
}

HRESULT CErrorInfoObject::GetDescription(std::wstring* pDescription)
{
    if (pDescription == nullptr)
        return E_POINTER;
    *pDescription = m_Description;
    return S_OK;
}

} // namespace tvx
