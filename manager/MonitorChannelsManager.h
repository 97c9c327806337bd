// CMonitorChannelsManager: the manager's registry of connected remote monitors, one monitor
// channel per monitor identifier.
//
// Contract: so far only its lock, its map and the wiring the manager's start-up does; channels are
// added by the monitor login, which comes with the channel itself.
//
// Threads: any thread; one recursive lock guards the map.
#pragma once

#include <cstdint>
#include <map>

#include "foundation/MutualExclusion.h"

namespace tvx
{

class CAccessRightsTable;
class CMonitorChannel;

class CMonitorChannelsManager
{
public:
    CMonitorChannelsManager() = default;
    ~CMonitorChannelsManager() = default;
    CMonitorChannelsManager(const CMonitorChannelsManager&) = delete;
    CMonitorChannelsManager& operator=(const CMonitorChannelsManager&) = delete;

    void SetAccessRightsTable(CAccessRightsTable* pTable) { m_pAccessRights = pTable; }
    CAccessRightsTable* GetAccessRightsTable() const { return m_pAccessRights; }
    size_t GetCount();

private:
    CMutualExclusion m_Lock;
    std::map<int32_t, CMonitorChannel*> m_Channels;
    CAccessRightsTable* m_pAccessRights = nullptr;
};

} // namespace tvx
