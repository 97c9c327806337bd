/*
 * Creates the module object on first use and registers or unregisters the control through a store
 * that the caller supplies. Making the object also installs the host's log, so the process logger
 * is set before the first caller gets the instance. Registration runs from the type library to the
 * class entries to the categories and stops at the first failure.
 */
#include "control/TVX_ActiveX_ControlApp.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/ControlIdentifiers.h"
#include "desktop/com/RegistrationStore.h"
#include "foundation/FileLogger.h"
#include "foundation/Logger.h"
#include "foundation/Utf8.h"

namespace tvx
{

namespace
{

// The log file the host names in TVX_LOG_FILE receives the module's lines (information and up);
// without one, or when the process has a logger already, nothing changes. The logger stays for
// the module's life: engine threads may log until the module goes.
void InstallHostLog()
{
    const char* szPath = std::getenv(CTVX_ActiveX_ControlApp::LOG_FILE_VARIABLE);
    if (szPath == nullptr || *szPath == '\0' || GetProcessLogger() != nullptr)
        return;
    // The logger is published only after Open succeeds; until then this function owns it and
    // deletes it on failure.
    auto* pLogger = new CFileLogger(ellInformation);
    std::string Error;
    if (!pLogger->Open(szPath, Error))
    {
        std::fprintf(stderr, "TVX_ActiveX_Control: no log: %s\n", Error.c_str());
        delete pLogger;
        return;
    }
    SetProcessLogger(pLogger);
}

} // namespace

CTVX_ActiveX_ControlApp::CTVX_ActiveX_ControlApp()
    : m_ControlFactory(*this)
    , m_PropPageFactory(*this)
{
    InstallHostLog();
}

CTVX_ActiveX_ControlApp& CTVX_ActiveX_ControlApp::GetInstance()
{
    // The language makes a function-local static once, even when several threads arrive together.
    static CTVX_ActiveX_ControlApp App;
    return App;
}

HRESULT CTVX_ActiveX_ControlApp::RegisterServer(IRegistrationStore& Store)
{
    const STypeLibrary& Library = GetControlTypeLibrary();
    // A failure here or further down returns at once and undoes nothing, so earlier entries stay
    // in the store. The code tells the stage: SELFREG_E_TYPELIB for this step, SELFREG_E_CLASS for
    // the later ones.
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
    // When this fails, the class entries below are not touched.
    if (!Store.UnregisterTypeLibrary(LIBID_TVX_ActiveX_ControlLib, TYPE_LIBRARY_MAJOR_VERSION,
                                     TYPE_LIBRARY_MINOR_VERSION))
        return SELFREG_E_TYPELIB;
    if (!UpdateRegistryAll(Store, false))
        return SELFREG_E_CLASS;
    return S_OK;
}

} // namespace tvx
