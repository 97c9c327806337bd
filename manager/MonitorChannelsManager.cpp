/*
 * Counts the channels under the registry's lock; the number may be outdated once returned.
 */
#include "manager/MonitorChannelsManager.h"

#include "foundation/MutualExclusionLock.h"

namespace tvx
{

size_t CMonitorChannelsManager::GetCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Channels.size();
}

} // namespace tvx
