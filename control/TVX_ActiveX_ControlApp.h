// CTVX_ActiveX_ControlApp: the control's module object. It holds the module's two class objects
// (the control's, then the property page's, made in that order and destroyed in the reverse) and
// serves the module's entry points from them; it keeps no state of its own beyond the counts of
// live objects and host locks that decide whether the module may be unloaded. When the host names
// a log file in TVX_LOG_FILE, the module's lines go there from its first use on.
//
// Threads: made on first use (the first entry point called); the counts are atomic.
#pragma once

#include "control/TVX_ActiveX_ControlCtrlFactory.h"
#include "control/TVX_ActiveX_ControlPropPageFactory.h"
#include "desktop/com/ObjectFactory.h"

namespace tvx
{

class IRegistrationStore;

class CTVX_ActiveX_ControlApp : public CObjectModule
{
public:
    static constexpr const char* LOG_FILE_VARIABLE = "TVX_LOG_FILE";

    static CTVX_ActiveX_ControlApp& GetInstance();

    CTVX_ActiveX_ControlCtrlFactory& GetControlFactory() { return m_ControlFactory; }
    CTVX_ActiveX_ControlPropPageFactory& GetPropPageFactory() { return m_PropPageFactory; }

    // The bodies of DllRegisterServer and DllUnregisterServer over a store.
    HRESULT RegisterServer(IRegistrationStore& Store);
    HRESULT UnregisterServer(IRegistrationStore& Store);

private:
    CTVX_ActiveX_ControlApp();

    CTVX_ActiveX_ControlCtrlFactory m_ControlFactory;
    CTVX_ActiveX_ControlPropPageFactory m_PropPageFactory;
};

} // namespace tvx
