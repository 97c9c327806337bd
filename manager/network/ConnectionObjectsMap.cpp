/*
 * Maps each name to one counted object, taking a reference when the object is filed and dropping
 * it on replacement, removal or clearing.
 */
#include "manager/network/ConnectionObjectsMap.h"

#include "foundation/MutualExclusionLock.h"

namespace tvx
{

CConnectionObjectsMap::~CConnectionObjectsMap()
{
    ReleaseAll();
}

void CConnectionObjectsMap::AddObject(const std::string& Name, ISticky* pObject)
{
    if (pObject == nullptr)
    {
        return;
    }
    pObject->AddRef();
    ISticky* pOld = nullptr;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        // A new name gets a null slot here, so pOld stays null and nothing is released.
        ISticky*& pSlot = m_Objects[Name];
        pOld = pSlot;
        pSlot = pObject;
    }
    // Filing the same object again under its name is harmless: the new reference was taken first,
    // so the count cannot reach zero here.
    if (pOld != nullptr)
    {
        pOld->Release();
    }
}

bool CConnectionObjectsMap::RemoveObject(const std::string& Name)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    const auto Found = m_Objects.find(Name);
    if (Found == m_Objects.end())
    {
        return false;
    }
    ISticky* pObject = Found->second;
    m_Objects.erase(Found);
    pObject->Release();
    return true;
}

void CConnectionObjectsMap::ReleaseAll()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (auto& Entry : m_Objects)
    {
        Entry.second->Release();
    }
    m_Objects.clear();
}

} // namespace tvx
