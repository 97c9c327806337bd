// CTVX_ActiveX_ControlPropPageFactory: the class object of the control's property page: makes
// pages and writes or removes the page class's registration (class and type name; no ProgID is
// written, as the platform's property-page registration does).
//
// Threads: the host's thread.
#pragma once

#include "desktop/com/ObjectFactory.h"

namespace tvx
{

class CTVX_ActiveX_ControlPropPageFactory : public CObjectFactory
{
public:
    explicit CTVX_ActiveX_ControlPropPageFactory(CObjectModule& Module);
    ~CTVX_ActiveX_ControlPropPageFactory() override = default;

    bool UpdateRegistry(IRegistrationStore& Store, bool bRegister) override;

protected:
    IUnknown* CreateObject() override;
};

} // namespace tvx
