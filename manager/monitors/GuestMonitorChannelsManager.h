// CGuestMonitorChannelsManager: the manager's registry of guest viewers (RTSP, RTMP, HTTP-FLV),
// one guest channel per guest identifier, and the source of the UDP port pairs on which RTP goes
// to them.
//
// Contract: identifiers start at 1 and are never given twice while their channel is registered;
// the registry holds one reference on each channel. Port pairs are handed out as 5432, 5434, ...,
// 5998 and then 5432 again; each stands for (p, p + 1). Channels that leave the registry are
// released after its lock is let go, so a channel's clean-up never runs under it. While channels
// are registered and a sweep scheduler is set, a job on it runs FlushDueOutput every SWEEP_PERIOD,
// so that merged media no later packet follows leaves too; with no channel it stops, so an idle
// engine is not woken for it.
//
// Threads: any thread; one recursive lock guards the map, both counters and the sweep's state.
// SetSweepScheduler(nullptr) waits for a sweep running on another thread.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"

namespace tvx
{

class CGuestMonitorChannel;
class IScheduler;

class CGuestMonitorChannelsManager
{
public:
    static constexpr int32_t FIRST_RTP_PORT = 5432;
    static constexpr int32_t LAST_RTP_PORT = 5998;
    // How often the sweep looks for merged output that waited its delay, in microseconds.
    static constexpr int64_t SWEEP_PERIOD = 50000;

    CGuestMonitorChannelsManager() = default;
    ~CGuestMonitorChannelsManager();
    CGuestMonitorChannelsManager(const CGuestMonitorChannelsManager&) = delete;
    CGuestMonitorChannelsManager& operator=(const CGuestMonitorChannelsManager&) = delete;

    // Registers the channel and writes its new identifier into it; 0 for a null channel.
    int32_t AddChannel(CGuestMonitorChannel* pChannel);
    CGuestMonitorChannel* FindChannel(int32_t iGuestID, CStickyPtr<CGuestMonitorChannel>& Holder);
    // The registered channels of the identifiers (sorted ascending), in their order, each held in
    // Found (emptied first): one hold of the lock for all of them, as for the guests of a frame.
    void FindChannels(const std::vector<int32_t>& SortedIDs,
                      std::vector<CStickyPtr<CGuestMonitorChannel>>& Found);
    bool DeleteChannel(int32_t iGuestID);
    void ReleaseAllChannels();
    int32_t AllocatePortPair();
    size_t GetCount();
    // The sweep of merged output: each registered channel that may have something due at ui64Now
    // (CGuestMonitorChannel::MayHaveDueOutput, read under the registry's lock) is held and sends
    // what is due (CGuestMonitorChannel::FlushMergedSendBuffer) outside the lock; the others are
    // not touched.
    void FlushDueOutput(uint64_t ui64Now);
    // The scheduler of the sweep (the manager's); null takes the sweep out of it before the
    // scheduler or the registry goes.
    void SetSweepScheduler(IScheduler* pScheduler);

private:
    static void Sweep(IScheduler* pScheduler, uintptr_t uiRegistry, uintptr_t uiValue, bool* pbAgain);
    // Under m_Lock: queues the sweep when channels are registered and none is queued.
    void ScheduleSweepLocked();

    CMutualExclusion m_Lock;
    IScheduler* m_pSweepScheduler = nullptr;
    bool m_bSweepQueued = false;
    std::map<int32_t, CGuestMonitorChannel*> m_Channels;
    int32_t m_iIdentifierCounter = 0;
    int32_t m_iNextRtpPort = FIRST_RTP_PORT;
};

} // namespace tvx
