// CGuestMonitorChannelsManager: the manager's registry of guest viewers (RTSP, RTMP, HTTP-FLV),
// one guest channel per guest identifier, and the source of the UDP port pairs on which RTP goes
// to them.
//
// Contract: identifiers start at 1 and are never given twice while their channel is registered;
// the registry holds one reference on each channel. Port pairs are handed out as 5432, 5434, ...,
// 5998 and then 5432 again; each stands for (p, p + 1). Channels that leave the registry are
// released after its lock is let go, so a channel's clean-up never runs under it.
//
// Threads: any thread; one recursive lock guards the map and both counters.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"

namespace tvx
{

class CGuestMonitorChannel;

class CGuestMonitorChannelsManager
{
public:
    static constexpr int32_t FIRST_RTP_PORT = 5432;
    static constexpr int32_t LAST_RTP_PORT = 5998;

    CGuestMonitorChannelsManager() = default;
    ~CGuestMonitorChannelsManager();
    CGuestMonitorChannelsManager(const CGuestMonitorChannelsManager&) = delete;
    CGuestMonitorChannelsManager& operator=(const CGuestMonitorChannelsManager&) = delete;

    // Registers the channel and writes its new identifier into it; 0 for a null channel.
    int32_t AddChannel(CGuestMonitorChannel* pChannel);
    CGuestMonitorChannel* FindChannel(int32_t iGuestID, CStickyPtr<CGuestMonitorChannel>& Holder);
    bool DeleteChannel(int32_t iGuestID);
    void ReleaseAllChannels();
    int32_t AllocatePortPair();
    size_t GetCount();
    // The sweep of merged output: each registered channel sends what is due at ui64Now
    // (CGuestMonitorChannel::FlushMergedSendBuffer), outside the registry's lock.
    void FlushDueOutput(uint64_t ui64Now);

private:
    CMutualExclusion m_Lock;
    std::map<int32_t, CGuestMonitorChannel*> m_Channels;
    int32_t m_iIdentifierCounter = 0;
    int32_t m_iNextRtpPort = FIRST_RTP_PORT;
};

} // namespace tvx
