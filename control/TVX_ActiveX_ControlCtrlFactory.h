// CTVX_ActiveX_ControlCtrlFactory: the class object of the control: makes controls and writes or
// removes the control class's registration (class, ProgID, type name, toolbox bitmap, flags
// insertable and apartment threading, miscellaneous status and type library 1.0).
//
// Threads: the host's thread.
#pragma once

#include "desktop/com/ObjectFactory.h"

namespace tvx
{

class CTVX_ActiveX_ControlCtrlFactory : public CObjectFactory
{
public:
    explicit CTVX_ActiveX_ControlCtrlFactory(CObjectModule& Module);
    ~CTVX_ActiveX_ControlCtrlFactory() override = default;

    bool UpdateRegistry(IRegistrationStore& Store, bool bRegister) override;

protected:
    IUnknown* CreateObject() override;
};

} // namespace tvx
