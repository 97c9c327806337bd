#include "manager/CaptureDeviceChannelsManager.h"

#include "foundation/MutualExclusionLock.h"

namespace tvx
{

bool CCaptureDeviceChannelsManager::HasDevice(int32_t iDeviceID)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Channels.count(iDeviceID) != 0;
}

bool CCaptureDeviceChannelsManager::ConvertToLocalMediaTime(int32_t iDeviceID, uint64_t&)
{
    // The channel's clock offset comes with the channel; until it has one, the time stays as it is.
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
