/*
 * Loads a shared library, resolves its four entry points and creates objects through its class
 * factory. Load sets the handle and the function pointers together and Unload clears them
 * together, so a non-null handle means each entry point can be called. LoadByProgId finds the path
 * in the registration store, then goes through Load.
 */
#include "desktop/com/LoadedModule.h"

#include <dlfcn.h>

#include "desktop/com/RegistrationStore.h"

namespace tvx
{

bool CLoadedModule::Load(const std::string& Path, std::string* pReason)
{
    if (m_pHandle != nullptr)
    {
        if (pReason != nullptr)
            *pReason = "a module is already loaded";
        return false;
    }
    // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
    // the module's symbols from resolving those of libraries loaded later.
    void* pHandle = ::dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pHandle == nullptr)
    {
        if (pReason != nullptr)
        {
            // Read once into a local, since dlerror clears the error it returns.
            const char* szError = ::dlerror();
            *pReason = szError != nullptr ? szError : "cannot load " + Path;
        }
        return false;
    }
    m_pfnCanUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(::dlsym(pHandle, "DllCanUnloadNow"));
    m_pfnGetClassObject = reinterpret_cast<PFN_DllGetClassObject>(::dlsym(pHandle, "DllGetClassObject"));
    m_pfnRegisterServer = reinterpret_cast<PFN_DllRegisterServer>(::dlsym(pHandle, "DllRegisterServer"));
    m_pfnUnregisterServer =
        reinterpret_cast<PFN_DllUnregisterServer>(::dlsym(pHandle, "DllUnregisterServer"));
    if (m_pfnCanUnloadNow == nullptr || m_pfnGetClassObject == nullptr || m_pfnRegisterServer == nullptr ||
        m_pfnUnregisterServer == nullptr)
    {
        ::dlclose(pHandle);
        // The handle was not stored yet, so clearing these pointers restores the unloaded state
        // and Load can be tried again.
        m_pfnCanUnloadNow = nullptr;
        m_pfnGetClassObject = nullptr;
        m_pfnRegisterServer = nullptr;
        m_pfnUnregisterServer = nullptr;
        if (pReason != nullptr)
            *pReason = Path + " lacks an entry point";
        return false;
    }
    m_pHandle = pHandle;
    return true;
}

bool CLoadedModule::LoadByProgId(const CRegistrationStore& Store, const std::string& ProgId, SGuid& ClassId,
                                 std::string* pReason)
{
    std::string ModulePath;
    // The second lookup uses the class id that the first one fills in.
    if (!Store.FindClassByProgId(ProgId, ClassId) || !Store.GetModulePath(ClassId, ModulePath))
    {
        if (pReason != nullptr)
            *pReason = "\"" + ProgId + "\" is not registered";
        return false;
    }
    return Load(ModulePath, pReason);
}

HRESULT CLoadedModule::CreateInstance(const SGuid& ClassId, const SGuid& InterfaceId, void** ppObject)
{
    if (ppObject == nullptr)
        return E_POINTER;
    *ppObject = nullptr;
    if (m_pHandle == nullptr)
        return E_UNEXPECTED;
    IClassFactory* pFactory = nullptr;
    HRESULT hResult = m_pfnGetClassObject(&ClassId, &IID_IClassFactory, reinterpret_cast<void**>(&pFactory));
    if (!Succeeded(hResult))
        return hResult;
    hResult = pFactory->CreateInstance(nullptr, InterfaceId, ppObject);
    // The factory is needed for this one call only and is released whether or not it made an
    // object.
    pFactory->Release();
    return hResult;
}

HRESULT CLoadedModule::CanUnloadNow()
{
    return m_pHandle == nullptr ? S_OK : m_pfnCanUnloadNow();
}

HRESULT CLoadedModule::RegisterServer()
{
    return m_pHandle == nullptr ? E_UNEXPECTED : m_pfnRegisterServer();
}

HRESULT CLoadedModule::UnregisterServer()
{
    return m_pHandle == nullptr ? E_UNEXPECTED : m_pfnUnregisterServer();
}

bool CLoadedModule::Unload()
{
    if (m_pHandle == nullptr)
        return true;
    // Compared with S_OK because S_FALSE also counts as success under Succeeded; any other answer
    // keeps the module loaded.
    if (m_pfnCanUnloadNow() != S_OK)
        return false;
    ::dlclose(m_pHandle);
    m_pHandle = nullptr;
    m_pfnCanUnloadNow = nullptr;
    m_pfnGetClassObject = nullptr;
    m_pfnRegisterServer = nullptr;
    m_pfnUnregisterServer = nullptr;
    return true;
}

} // namespace tvx
