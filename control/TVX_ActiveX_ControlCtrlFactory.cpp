/*
 * Supplies the identity and registration data of the control to the general class factory, and
 * makes the control objects themselves. The constructor hands the class identifier and ProgID to
 * the base, and registration reads them back from there, so both always name the same class.
 */
#include "control/TVX_ActiveX_ControlCtrlFactory.h"

#include "control/ControlIdentifiers.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "desktop/com/RegistrationStore.h"

namespace tvx
{

CTVX_ActiveX_ControlCtrlFactory::CTVX_ActiveX_ControlCtrlFactory(CObjectModule& Module)
    : CObjectFactory(Module, CLSID_TVX_ActiveX_Control, CONTROL_PROGID)
{
}

bool CTVX_ActiveX_ControlCtrlFactory::UpdateRegistry(IRegistrationStore& Store, bool bRegister)
{
    // Removal needs only the two keys, so the record below is filled for registration alone.
    if (!bRegister)
        return Store.UnregisterClass(GetClassId(), GetProgId());
    SClassRegistration Registration;
    Registration.m_ClassId = GetClassId();
    Registration.m_ProgId = GetProgId();
    Registration.m_TypeName = IDS_TVX_ACTIVEX_CONTROL;
    Registration.m_ModulePath = CObjectModule::GetOwnModulePath();
    Registration.m_uiFlags = CONTROL_REGISTRATION_FLAGS;
    Registration.m_uiMiscStatus = CONTROL_MISC_STATUS;
    Registration.m_iToolboxBitmap = IDB_TVX_ACTIVEX_CONTROL;
    Registration.m_bControl = true;
    Registration.m_bHasTypeLibrary = true;
    Registration.m_TypeLibraryId = LIBID_TVX_ActiveX_ControlLib;
    Registration.m_usMajorVersion = TYPE_LIBRARY_MAJOR_VERSION;
    Registration.m_usMinorVersion = TYPE_LIBRARY_MINOR_VERSION;
    return Store.RegisterClass(Registration);
}

IUnknown* CTVX_ActiveX_ControlCtrlFactory::CreateObject()
{
    // Each call makes a new control and keeps no pointer to it here.
    return static_cast<IDispatch*>(new CTVX_ActiveX_ControlCtrl());
}

} // namespace tvx
