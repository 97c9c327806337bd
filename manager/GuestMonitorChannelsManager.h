// CGuestMonitorChannelsManager: the manager's registry of guest viewers (RTSP, RTMP, HTTP-FLV),
// one guest channel per guest identifier.
//
// Contract: so far only its lock, its map and the release the manager's shutdown calls; guests
// are added by the guest channels themselves.
//
// Threads: any thread; one recursive lock guards the map.
#pragma once

#include <cstdint>
#include <map>

#include "foundation/MutualExclusion.h"

namespace tvx
{

class CGuestMonitorChannel;

class CGuestMonitorChannelsManager
{
public:
    CGuestMonitorChannelsManager() = default;
    ~CGuestMonitorChannelsManager() = default;
    CGuestMonitorChannelsManager(const CGuestMonitorChannelsManager&) = delete;
    CGuestMonitorChannelsManager& operator=(const CGuestMonitorChannelsManager&) = delete;

    void ReleaseAllChannels();
    size_t GetCount();

private:
    CMutualExclusion m_Lock;
    std::map<int32_t, CGuestMonitorChannel*> m_Channels;
};

} // namespace tvx
