// CObjectFactory: the base of a module's static class objects, and CObjectModule, the module state
// that serves its four entry points: which class objects it has, how many of its objects live and
// how many hosts lock it.
//
// Contract: a factory registers itself with its module when constructed (the module must be
// constructed first, as static objects in one file are). References to a static class object
// count as locks of the module. CreateInstance refuses aggregation, makes the object through
// CreateObject (which answers one reference) and hands out the asked interface. Objects of the
// module call ObjectCreated and ObjectDestroyed so that CanUnloadNow answers S_OK only when none
// lives and nothing locks the module. UpdateRegistryAll runs every factory's UpdateRegistry in
// construction order and stops at the first failure.
//
// Threads: counts are atomic; creation and registration run on the host's thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "desktop/com/ComTypes.h"

namespace tvx
{

class CObjectFactory;
class IRegistrationStore;

class CObjectModule
{
public:
    CObjectModule() = default;
    CObjectModule(const CObjectModule&) = delete;
    CObjectModule& operator=(const CObjectModule&) = delete;

    void AddFactory(CObjectFactory* pFactory) { m_Factories.push_back(pFactory); }
    HRESULT GetClassObject(const SGuid& ClassId, const SGuid& InterfaceId, void** ppObject);
    HRESULT CanUnloadNow() const;
    bool UpdateRegistryAll(IRegistrationStore& Store, bool bRegister);

    void ObjectCreated() { ++m_iObjects; }
    void ObjectDestroyed() { --m_iObjects; }
    void Lock() { ++m_iLocks; }
    void Unlock() { --m_iLocks; }
    int GetObjectCount() const { return m_iObjects.load(); }
    int GetLockCount() const { return m_iLocks.load(); }

    // The path of the shared object that holds this code (for InprocServer32), or the program's.
    static std::string GetOwnModulePath();

private:
    std::vector<CObjectFactory*> m_Factories;
    std::atomic<int> m_iObjects{0};
    std::atomic<int> m_iLocks{0};
};

class CObjectFactory : public IClassFactory
{
public:
    CObjectFactory(CObjectModule& Module, const SGuid& ClassId, const char* szProgId);
    CObjectFactory(const CObjectFactory&) = delete;
    CObjectFactory& operator=(const CObjectFactory&) = delete;

    const SGuid& GetClassId() const { return m_ClassId; }
    const std::string& GetProgId() const { return m_ProgId; }
    CObjectModule& GetModule() { return m_Module; }

    // Writes (bRegister) or removes the class's registrations.
    virtual bool UpdateRegistry(IRegistrationStore& Store, bool bRegister) = 0;

    // IUnknown
    HRESULT QueryInterface(const SGuid& InterfaceId, void** ppObject) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    // IClassFactory
    HRESULT CreateInstance(IUnknown* pOuter, const SGuid& InterfaceId, void** ppObject) override;
    HRESULT LockServer(bool bLock) override;

protected:
    ~CObjectFactory() override = default;
    // A new object with one reference, or null.
    virtual IUnknown* CreateObject() = 0;

private:
    CObjectModule& m_Module;
    SGuid m_ClassId;
    std::string m_ProgId;
};

} // namespace tvx
