// The control module's four exported entry points with C linkage; everything else in the shared
// object stays hidden (exports.map). Registration goes to the user's registration store
// (RegistrationStore.h).
#include "control/TVX_ActiveX_ControlApp.h"
#include "desktop/com/ModuleEntryPoints.h"
#include "desktop/com/RegistrationStore.h"

extern "C"
{

    tvx::HRESULT DllCanUnloadNow()
    {
        return tvx::CTVX_ActiveX_ControlApp::GetInstance().CanUnloadNow();
    }

    tvx::HRESULT DllGetClassObject(const tvx::SGuid* pClassId, const tvx::SGuid* pInterfaceId,
                                   void** ppObject)
    {
        if (pClassId == nullptr || pInterfaceId == nullptr)
            return tvx::E_POINTER;
        return tvx::CTVX_ActiveX_ControlApp::GetInstance().GetClassObject(*pClassId, *pInterfaceId, ppObject);
    }

    tvx::HRESULT DllRegisterServer()
    {
        tvx::CRegistrationStore Store;
        return tvx::CTVX_ActiveX_ControlApp::GetInstance().RegisterServer(Store);
    }

    tvx::HRESULT DllUnregisterServer()
    {
        tvx::CRegistrationStore Store;
        return tvx::CTVX_ActiveX_ControlApp::GetInstance().UnregisterServer(Store);
    }
}
