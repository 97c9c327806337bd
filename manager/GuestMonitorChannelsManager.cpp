#include "manager/GuestMonitorChannelsManager.h"

#include "foundation/MutualExclusionLock.h"

namespace tvx
{

void CGuestMonitorChannelsManager::ReleaseAllChannels()
{
    // No guest channel can be registered yet, so there is none to release.
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_Channels.clear();
}

size_t CGuestMonitorChannelsManager::GetCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Channels.size();
}

} // namespace tvx
