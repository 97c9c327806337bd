// CConnectionObjectsMap: objects filed under a connection's target name, released when a
// connection of that name ends.
//
// Contract: the map holds one reference on each object. RemoveObject erases and releases the
// object of a name and answers whether there was one. Nothing in the engine files an object;
// AddObject is there for a host.
//
// Threads: polling threads; every operation holds the map's lock. ReleaseAll runs when no other
// thread uses the map.
#pragma once

#include <map>
#include <string>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"

namespace tvx
{

class CConnectionObjectsMap
{
public:
    CConnectionObjectsMap() = default;
    ~CConnectionObjectsMap();
    CConnectionObjectsMap(const CConnectionObjectsMap&) = delete;
    CConnectionObjectsMap& operator=(const CConnectionObjectsMap&) = delete;

    // Files the object (a reference is taken) in place of any object of the same name.
    void AddObject(const std::string& Name, ISticky* pObject);
    bool RemoveObject(const std::string& Name);
    void ReleaseAll();

private:
    CMutualExclusion m_Lock;
    std::map<std::string, ISticky*> m_Objects;
};

} // namespace tvx
