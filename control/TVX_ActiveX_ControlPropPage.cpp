/*
 * Shows a fixed text inside the container's window and manages its own lifetime by reference
 * count. Activate builds a page window and a text window within it, Deactivate takes both down,
 * and the destructor calls Deactivate, so a page released while shown leaves no windows behind.
 */
#include "control/TVX_ActiveX_ControlPropPage.h"

#include "control/ControlIdentifiers.h"
#include "control/TVX_ActiveX_ControlApp.h"
#include "desktop/ui/Window.h"

namespace tvx
{

CTVX_ActiveX_ControlPropPage::CTVX_ActiveX_ControlPropPage()
{
    // Paired with ObjectDestroyed in the destructor, so the application hears of each page's start
    // and end.
    CTVX_ActiveX_ControlApp::GetInstance().ObjectCreated();
}

CTVX_ActiveX_ControlPropPage::~CTVX_ActiveX_ControlPropPage()
{
    Deactivate();
    CTVX_ActiveX_ControlApp::GetInstance().ObjectDestroyed();
}

HRESULT CTVX_ActiveX_ControlPropPage::QueryInterface(const SGuid& InterfaceId, void** ppObject)
{
    if (ppObject == nullptr)
        return E_POINTER;
    if (InterfaceId == IID_IUnknown || InterfaceId == IID_IPropertyPage)
    {
        AddRef();
        *ppObject = static_cast<IPropertyPage*>(this);
        return S_OK;
    }
    *ppObject = nullptr;
    return E_NOINTERFACE;
}

uint32_t CTVX_ActiveX_ControlPropPage::Release()
{
    // The count is kept in a local because the members are gone after the delete.
    const uint32_t uiCount = --m_uiReferences;
    if (uiCount == 0)
        delete this;
    return uiCount;
}

HRESULT CTVX_ActiveX_ControlPropPage::GetPageInfo(SPropertyPageInfo* pInfo)
{
    if (pInfo == nullptr)
        return E_POINTER;
    pInfo->m_Title = IDS_TVX_ACTIVEX_CONTROL_PPG_CAPTION;
    pInfo->m_iWidth = PROPERTY_PAGE_WIDTH;
    pInfo->m_iHeight = PROPERTY_PAGE_HEIGHT;
    return S_OK;
}

HRESULT CTVX_ActiveX_ControlPropPage::Activate(const SWindowPlacement& Placement)
{
    // A repeated Activate replaces the old windows instead of adding a second pair.
    Deactivate();
    m_pWindow = std::make_unique<CWindow>(
        nullptr, CWindow::FromHandle(Placement.m_hWndParent),
        SRect{Placement.m_iLeft, Placement.m_iTop, Placement.m_iRight, Placement.m_iBottom});
    m_pWindow->SetText(IDS_TVX_ACTIVEX_CONTROL_PPG_CAPTION);
    m_pStaticText = std::make_unique<CWindow>(nullptr, m_pWindow.get(), m_pWindow->GetClientRect());
    m_pStaticText->SetText(PROPERTY_PAGE_TEXT);
    return S_OK;
}

HRESULT CTVX_ActiveX_ControlPropPage::Deactivate()
{
    // The text window goes first, since it was built with a raw pointer to the page window.
    m_pStaticText.reset();
    m_pWindow.reset();
    return S_OK;
}

} // namespace tvx
