/*
 * Registers the property page's class with this module's path, removes that registration again,
 * and creates page objects on request. The class identifier given to the base constructor is the
 * one used for both registry directions.
 */
#include "control/TVX_ActiveX_ControlPropPageFactory.h"

#include "control/ControlIdentifiers.h"
#include "control/TVX_ActiveX_ControlPropPage.h"
#include "desktop/com/RegistrationStore.h"

namespace tvx
{

CTVX_ActiveX_ControlPropPageFactory::CTVX_ActiveX_ControlPropPageFactory(CObjectModule& Module)
    : CObjectFactory(Module, CLSID_TVX_ActiveX_ControlPropPage, PROPERTY_PAGE_PROGID)
{
}

bool CTVX_ActiveX_ControlPropPageFactory::UpdateRegistry(IRegistrationStore& Store, bool bRegister)
{
    if (!bRegister)
        return Store.UnregisterClass(GetClassId(), "");
    SClassRegistration Registration;
    Registration.m_ClassId = GetClassId();
    Registration.m_TypeName = IDS_TVX_ACTIVEX_CONTROL_PPG;
    Registration.m_ModulePath = CObjectModule::GetOwnModulePath();
    Registration.m_uiFlags = 2;
    return Store.RegisterClass(Registration);
}

IUnknown* CTVX_ActiveX_ControlPropPageFactory::CreateObject()
{
    // The page starts with a count of one, and that reference passes to the caller.
    return new CTVX_ActiveX_ControlPropPage();
}

} // namespace tvx
