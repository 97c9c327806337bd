// CDeviceLocationsMap: the manager's map from device identifier to the device's newest locations.
//
// Contract: so far only its lock, its map and the lookup the manager offers; locations are added
// by the device intake, which comes with the map's own operations.
//
// Threads: any thread; one recursive lock guards the map.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "protocol/BinaryPacketFields.h"

namespace tvx
{

class CDeviceLocationsMap
{
public:
    CDeviceLocationsMap() = default;
    ~CDeviceLocationsMap() = default;
    CDeviceLocationsMap(const CDeviceLocationsMap&) = delete;
    CDeviceLocationsMap& operator=(const CDeviceLocationsMap&) = delete;

    // The newest location of the device; false (Location untouched) when none is known.
    bool GetDeviceLocation(int32_t iDeviceID, SLocationInfo& Location);

private:
    CMutualExclusion m_Lock;
    std::map<int32_t, std::vector<SLocationInfo>> m_Locations;
};

} // namespace tvx
