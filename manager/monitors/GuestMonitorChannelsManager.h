// CGuestMonitorChannelsManager: the manager's registry of guest viewers (RTSP, RTMP, HTTP-FLV),
// one guest channel per guest identifier, and the source of the UDP port pairs on which RTP goes
// to them.
//
// Contract: identifiers start at 1 and are never given twice while their channel is registered;
// the registry holds one reference on each channel. Port pairs are handed out as 5432, 5434, ...,
// 5998 and then 5432 again; each stands for (p, p + 1). Channels that leave the registry are
// released after its lock is let go, so a channel's clean-up never runs under it. While a
// registered channel holds bytes for its connection (merged media waiting for their delay, or
// bytes the connection could not take yet) and a sweep scheduler is set, a job on it runs
// FlushDueOutput every SWEEP_PERIOD, so that media no later packet follows leave too; a channel
// whose flush leaves bytes asks for it (QueueSweep). With no bytes held it stops, so an engine
// whose guests' media leave as they come (a push) is not woken for it.
//
// Threads: any thread; one recursive lock guards the map and both counters, another the sweep's
// state (taken under a channel's lock, so never held while calling a channel).
// SetSweepScheduler(nullptr) waits for a sweep running on another thread.
#pragma once

#include <atomic>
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
    // not touched. Whether a channel still holds bytes.
    bool FlushDueOutput(uint64_t ui64Now);
    // A channel holds bytes: the sweep runs (again) within SWEEP_PERIOD.
    void QueueSweep();
    // The scheduler of the sweep (the manager's); null takes the sweep out of it before the
    // scheduler or the registry goes.
    void SetSweepScheduler(IScheduler* pScheduler);

private:
    static void Sweep(IScheduler* pScheduler, uintptr_t uiRegistry, uintptr_t uiValue, bool* pbAgain);
    CMutualExclusion m_Lock;
    CMutualExclusion m_SweepLock;
    // Under m_SweepLock; m_bSweepAsked: a channel asked while the sweep was queued or running
    // (written under the lock, read without it by QueueSweep).
    IScheduler* m_pSweepScheduler = nullptr;
    bool m_bSweepQueued = false;
    std::atomic<bool> m_bSweepAsked{false};
    std::map<int32_t, CGuestMonitorChannel*> m_Channels;
    int32_t m_iIdentifierCounter = 0;
    int32_t m_iNextRtpPort = FIRST_RTP_PORT;
};

} // namespace tvx
