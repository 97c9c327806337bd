// The four entry points that a module of this object model exports with C linkage, and their
// types as a host finds them with dlsym. DllGetClassObject answers a class object of the module;
// DllCanUnloadNow answers S_OK when no object of the module lives and no host locks it, else
// S_FALSE; DllRegisterServer and DllUnregisterServer write and remove the module's registrations
// in the registration store (RegistrationStore.h).
//
// Threads: the module's own rules; this system's control takes every call on its host's
// user-interface thread.
#pragma once

#include "desktop/com/ComTypes.h"

using PFN_DllCanUnloadNow = tvx::HRESULT (*)();
using PFN_DllGetClassObject = tvx::HRESULT (*)(const tvx::SGuid* pClassId, const tvx::SGuid* pInterfaceId,
                                               void** ppObject);
using PFN_DllRegisterServer = tvx::HRESULT (*)();
using PFN_DllUnregisterServer = tvx::HRESULT (*)();
