/*
 * Answers the last location in a device's list under the map's lock, treating a missing device and
 * an empty list alike.
 */
#include "manager/DeviceLocationsMap.h"

#include "foundation/MutualExclusionLock.h"

namespace tvx
{

bool CDeviceLocationsMap::GetDeviceLocation(int32_t iDeviceID, SLocationInfo& Location)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    const auto Found = m_Locations.find(iDeviceID);
    if (Found == m_Locations.end() || Found->second.empty())
    {
        return false;
    }
    Location = Found->second.back();
    return true;
}

} // namespace tvx
