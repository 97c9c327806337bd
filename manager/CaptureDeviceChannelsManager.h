// CCaptureDeviceChannelsManager: the manager's registry of the devices that reach the engine over
// the network, one capture-device channel per device identifier.
//
// Contract: so far only its lock, its map and the operations the manager's start-up, scheduled
// jobs and lookups call; channels are registered by the device intake, which comes with the
// channel itself. While it holds no channel every lookup answers "unknown".
//
// Threads: any thread; one recursive lock guards the map.
#pragma once

#include <cstdint>
#include <map>

#include "foundation/MutualExclusion.h"

namespace tvx
{

class CCaptureDeviceChannel;
class CMessagingProtocolManagement;

class CCaptureDeviceChannelsManager
{
public:
    CCaptureDeviceChannelsManager() = default;
    ~CCaptureDeviceChannelsManager() = default;
    CCaptureDeviceChannelsManager(const CCaptureDeviceChannelsManager&) = delete;
    CCaptureDeviceChannelsManager& operator=(const CCaptureDeviceChannelsManager&) = delete;

    void SetProtocolManager(CMessagingProtocolManagement* pManager) { m_pManager = pManager; }
    bool HasDevice(int32_t iDeviceID);
    // A media time of the device in the local clock (the channel adds its clock offset once it
    // has one); false when the device has no channel.
    bool ConvertToLocalMediaTime(int32_t iDeviceID, uint64_t& ui64Time);
    size_t GetCount();
    // The once-a-second upkeep of every channel.
    void HandleOneSecondPeriod();
    // Every channel's histories take the changed recording configuration.
    void HandleRecordingConfigurationChange();

private:
    CMutualExclusion m_Lock;
    std::map<int32_t, CCaptureDeviceChannel*> m_Channels;
    CMessagingProtocolManagement* m_pManager = nullptr;
};

} // namespace tvx
