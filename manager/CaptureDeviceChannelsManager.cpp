#include "manager/CaptureDeviceChannelsManager.h"

#include "foundation/MutualExclusionLock.h"

namespace tvx
{

bool CCaptureDeviceChannelsManager::HasDevice(int32_t iDeviceID)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Channels.count(iDeviceID) != 0;
}

size_t CCaptureDeviceChannelsManager::GetCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Channels.size();
}

void CCaptureDeviceChannelsManager::HandleOneSecondPeriod()
{
    // Nothing to keep up while no channel can be registered.
}

void CCaptureDeviceChannelsManager::HandleRecordingConfigurationChange()
{
    // Nothing to tell while no channel can be registered.
}

} // namespace tvx
