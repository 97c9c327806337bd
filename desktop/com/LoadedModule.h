// CLoadedModule: a host's hold on one module of the object model: loads the shared object, finds
// its four entry points, creates objects through its class objects, and unloads it only when the
// module says that no object of it lives.
//
// Contract: Load answers false with a reason when the file does not load or lacks an entry point.
// CreateInstance asks the class object for the class and the interface (one new reference). The
// destructor and Unload leave the module loaded when DllCanUnloadNow does not answer S_OK, so an
// object still in use keeps its code.
//
// Threads: the host's thread.
#pragma once

#include <string>

#include "desktop/com/ModuleEntryPoints.h"

namespace tvx
{

class IRegistrationStore;
class CRegistrationStore;

class CLoadedModule
{
public:
    CLoadedModule() = default;
    ~CLoadedModule() { Unload(); }
    CLoadedModule(const CLoadedModule&) = delete;
    CLoadedModule& operator=(const CLoadedModule&) = delete;

    bool Load(const std::string& Path, std::string* pReason = nullptr);
    // Loads the module registered for the ProgID and answers its class identifier.
    bool LoadByProgId(const CRegistrationStore& Store, const std::string& ProgId, SGuid& ClassId,
                      std::string* pReason = nullptr);
    bool IsLoaded() const { return m_pHandle != nullptr; }
    HRESULT CreateInstance(const SGuid& ClassId, const SGuid& InterfaceId, void** ppObject);
    HRESULT CanUnloadNow();
    HRESULT RegisterServer();
    HRESULT UnregisterServer();
    // True when the module was unloaded (or none was loaded).
    bool Unload();

private:
    void* m_pHandle = nullptr;
    PFN_DllCanUnloadNow m_pfnCanUnloadNow = nullptr;
    PFN_DllGetClassObject m_pfnGetClassObject = nullptr;
    PFN_DllRegisterServer m_pfnRegisterServer = nullptr;
    PFN_DllUnregisterServer m_pfnUnregisterServer = nullptr;
};

} // namespace tvx
