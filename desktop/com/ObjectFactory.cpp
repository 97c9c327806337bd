/*
 * Serves a module's entry points from a list of static class objects and two counters. A request
 * for a class walks the list to the matching factory, whose CreateInstance makes the object; the
 * counters then decide whether the module may be unloaded. References to a factory do not free it
 * but are passed on as locks on the module.
 */
#include "desktop/com/ObjectFactory.h"

#include <dlfcn.h>

namespace tvx
{

HRESULT CObjectModule::GetClassObject(const SGuid& ClassId, const SGuid& InterfaceId, void** ppObject)
{
    if (ppObject == nullptr)
        return E_POINTER;
    *ppObject = nullptr;
    for (CObjectFactory* pFactory : m_Factories)
    {
        // When two factories have the same class identifier, the one constructed first answers.
        if (pFactory->GetClassId() == ClassId)
            return pFactory->QueryInterface(InterfaceId, ppObject);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CObjectModule::CanUnloadNow() const
{
    return m_iObjects.load() == 0 && m_iLocks.load() == 0 ? S_OK : S_FALSE;
}

bool CObjectModule::UpdateRegistryAll(IRegistrationStore& Store, bool bRegister)
{
    // What the factories before a failing one have changed in the store stays.
    for (CObjectFactory* pFactory : m_Factories)
    {
        if (!pFactory->UpdateRegistry(Store, bRegister))
            return false;
    }
    return true;
}

std::string CObjectModule::GetOwnModulePath()
{
    Dl_info Info{};
    if (::dladdr(reinterpret_cast<void*>(&CObjectModule::GetOwnModulePath), &Info) == 0 ||
        Info.dli_fname == nullptr)
        return "";
    return Info.dli_fname;
}

CObjectFactory::CObjectFactory(CObjectModule& Module, const SGuid& ClassId, const char* szProgId)
    : m_Module(Module)
    , m_ClassId(ClassId)
    , m_ProgId(szProgId != nullptr ? szProgId : "")
{
    // The module keeps the bare pointer, so the factory must live as long as the module is asked
    // for classes.
    m_Module.AddFactory(this);
}

HRESULT CObjectFactory::QueryInterface(const SGuid& InterfaceId, void** ppObject)
{
    if (ppObject == nullptr)
        return E_POINTER;
    if (InterfaceId == IID_IUnknown || InterfaceId == IID_IClassFactory)
    {
        AddRef();
        *ppObject = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *ppObject = nullptr;
    return E_NOINTERFACE;
}

uint32_t CObjectFactory::AddRef()
{
    m_Module.Lock();
    // A fixed count that is not 0: the static object does not end with its references.
    return 2;
}

uint32_t CObjectFactory::Release()
{
    m_Module.Unlock();
    return 1;
}

HRESULT CObjectFactory::CreateInstance(IUnknown* pOuter, const SGuid& InterfaceId, void** ppObject)
{
    if (ppObject == nullptr)
        return E_POINTER;
    *ppObject = nullptr;
    if (pOuter != nullptr)
        return CLASS_E_NOAGGREGATION;
    IUnknown* pObject = CreateObject();
    if (pObject == nullptr)
        return E_OUTOFMEMORY;
    // QueryInterface adds the caller's reference and Release gives up the one from CreateObject.
    // The count goes 1, 2, 1 on success and 1, 0 when the interface is refused, which ends the
    // object.
    const HRESULT hResult = pObject->QueryInterface(InterfaceId, ppObject);
    pObject->Release();
    return hResult;
}

HRESULT CObjectFactory::LockServer(bool bLock)
{
    if (bLock)
        m_Module.Lock();
    else
        m_Module.Unlock();
    return S_OK;
}

} // namespace tvx
