#include "control/TVX_ActiveX_ControlApp.h"

#include "control/ControlIdentifiers.h"
#include "desktop/com/RegistrationStore.h"
#include "foundation/Utf8.h"

namespace tvx
{

CTVX_ActiveX_ControlApp::CTVX_ActiveX_ControlApp()
    : m_ControlFactory(*this)
    , m_PropPageFactory(*this)
{
}

CTVX_ActiveX_ControlApp& CTVX_ActiveX_ControlApp::GetInstance()
{
    static CTVX_ActiveX_ControlApp App;
    return App;
}

HRESULT CTVX_ActiveX_ControlApp::RegisterServer(IRegistrationStore& Store)
{
    const STypeLibrary& Library = GetControlTypeLibrary();
    if (!Store.RegisterTypeLibrary(Library.m_LibraryId, Library.m_usMajorVersion, Library.m_usMinorVersion,
                                   WideToUtf8(Library.m_wszHelpText), GetOwnModulePath()))
        return SELFREG_E_TYPELIB;
    if (!UpdateRegistryAll(Store, true))
        return SELFREG_E_CLASS;
    if (!Store.RegisterCategory(CATID_SafeForScripting, CATEGORY_LOCALE, CATEGORY_SAFE_FOR_SCRIPTING) ||
        !Store.RegisterCategory(CATID_SafeForInitializing, CATEGORY_LOCALE, CATEGORY_SAFE_FOR_INITIALIZING))
        return SELFREG_E_CLASS;
    if (!Store.RegisterClassImplementedCategory(CLSID_TVX_ActiveX_Control, CATID_SafeForScripting) ||
        !Store.RegisterClassImplementedCategory(CLSID_TVX_ActiveX_Control, CATID_SafeForInitializing))
        return SELFREG_E_CLASS;
    return S_OK;
}

HRESULT CTVX_ActiveX_ControlApp::UnregisterServer(IRegistrationStore& Store)
{
    if (!Store.UnregisterTypeLibrary(LIBID_TVX_ActiveX_ControlLib, TYPE_LIBRARY_MAJOR_VERSION,
                                     TYPE_LIBRARY_MINOR_VERSION))
        return SELFREG_E_TYPELIB;
    if (!UpdateRegistryAll(Store, false))
        return SELFREG_E_CLASS;
    return S_OK;
}

} // namespace tvx
