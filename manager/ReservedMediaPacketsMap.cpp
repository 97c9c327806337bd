/*
 * Reads the number of kept packets under the lock that guards the map.
 */
#include "manager/ReservedMediaPacketsMap.h"

#include "foundation/MutualExclusionLock.h"

namespace tvx
{

int32_t CReservedMediaPacketsMap::GetCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return static_cast<int32_t>(m_Packets.size());
}

} // namespace tvx
