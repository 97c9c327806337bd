// CTVX_ActiveX_ControlPropPage: the control's property page, "General": a 250 x 62 dialog-unit page
// with one static text and no controls; it edits no property, so Apply changes nothing.
//
// Contract: made with one reference by its class object; Activate shows the page as a child window
// of the container's window with one static-text child; Deactivate removes it.
//
// Threads: the container's user-interface thread.
#pragma once

#include <atomic>
#include <memory>

#include "desktop/com/OleControl.h"

namespace tvx
{

class CWindow;

class CTVX_ActiveX_ControlPropPage final : public IPropertyPage
{
public:
    CTVX_ActiveX_ControlPropPage();
    CTVX_ActiveX_ControlPropPage(const CTVX_ActiveX_ControlPropPage&) = delete;
    CTVX_ActiveX_ControlPropPage& operator=(const CTVX_ActiveX_ControlPropPage&) = delete;

    CWindow* GetWindow() const { return m_pWindow.get(); }

    // IUnknown
    HRESULT QueryInterface(const SGuid& InterfaceId, void** ppObject) override;
    uint32_t AddRef() override { return ++m_uiReferences; }
    uint32_t Release() override;
    // IPropertyPage
    HRESULT GetPageInfo(SPropertyPageInfo* pInfo) override;
    HRESULT Activate(const SWindowPlacement& Placement) override;
    HRESULT Deactivate() override;
    HRESULT IsPageDirty() override { return S_FALSE; }
    HRESULT Apply() override { return S_OK; }

private:
    ~CTVX_ActiveX_ControlPropPage() override;

    std::atomic<uint32_t> m_uiReferences{1};
    std::unique_ptr<CWindow> m_pWindow;
    std::unique_ptr<CWindow> m_pStaticText;
};

} // namespace tvx
