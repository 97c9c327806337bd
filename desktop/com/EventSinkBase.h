// CEventSinkBase: the plumbing of a container's event sink: an IDispatch that answers for IUnknown
// and IDispatch, counts its references and deletes itself at the last release. A sink derives from
// it and gives only Invoke, which receives each fired event.
//
// Contract: made with new and a count of 1 (the maker's reference); knows no names.
//
// Threads: the count may move on any thread; Invoke runs on the firing object's thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "desktop/com/Dispatch.h"

namespace tvx
{

class CEventSinkBase : public IDispatch
{
public:
    HRESULT QueryInterface(const SGuid& InterfaceId, void** ppObject) override
    {
        if (ppObject == nullptr)
            return E_POINTER;
        *ppObject = nullptr;
        if (!(InterfaceId == IID_IUnknown || InterfaceId == IID_IDispatch))
            return E_NOINTERFACE;
        AddRef();
        *ppObject = static_cast<IDispatch*>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return ++m_uiReferences; }
    uint32_t Release() override
    {
        const uint32_t uiCount = --m_uiReferences;
        if (uiCount == 0)
            delete this;
        return uiCount;
    }
    HRESULT GetIDsOfNames(const wchar_t*, DISPID*) override { return DISP_E_UNKNOWNNAME; }

protected:
    CEventSinkBase() = default;
    virtual ~CEventSinkBase() = default;

private:
    std::atomic<uint32_t> m_uiReferences{1};
};

} // namespace tvx
