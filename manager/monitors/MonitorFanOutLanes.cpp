#include "manager/monitors/MonitorFanOutLanes.h"

#include <algorithm>
#include <utility>

namespace tvx
{

CMonitorFanOutLanes::CMonitorFanOutLanes(int iLanes, FRunShare Run)
    : m_Run(std::move(Run))
{
    const int iCount = std::clamp(iLanes, 0, MAX_LANES);
    for (int i = 0; i < iCount; ++i)
    {
        m_Lanes.push_back(std::make_unique<CMonitorFanOutLane>(m_Run));
    }
}

CMonitorFanOutLanes::~CMonitorFanOutLanes()
{
    Stop();
}

int CMonitorFanOutLanes::LanesForCores(unsigned uCores)
{
    // Half the cores: the polling threads, the peers on the same machine and the system's own
    // work of each datagram keep the rest busy.
    return std::clamp(static_cast<int>(uCores / 2), 0, MAX_LANES);
}

bool CMonitorFanOutLanes::AllLanesIdle() const
{
    return std::all_of(m_Lanes.begin(), m_Lanes.end(),
                       [](const std::unique_ptr<CMonitorFanOutLane>& Lane) { return Lane->IsIdle(); });
}

void CMonitorFanOutLanes::StartLanes()
{
    std::lock_guard<std::mutex> Lock(m_StartLock);
    if (m_bStarted.load(std::memory_order_acquire) || m_bStopped.load(std::memory_order_acquire))
    {
        return;
    }
    for (std::unique_ptr<CMonitorFanOutLane>& Lane : m_Lanes)
    {
        Lane->Start("TVX Fan-out");
    }
    m_bStarted.store(true, std::memory_order_release);
}

void CMonitorFanOutLanes::Distribute(SBinaryPacketFields* const* ppPackets, size_t uPackets,
                                     const int32_t* piMonitors, size_t uCount)
{
    if (uCount == 0 || uPackets == 0)
    {
        return;
    }
    const bool bLarge = uCount >= SPREAD_MONITORS && !m_Lanes.empty();
    if (!bLarge && AllLanesIdle())
    {
        m_Run(ppPackets, uPackets, piMonitors, uCount);
        return;
    }
    if (bLarge && !m_bStarted.load(std::memory_order_acquire))
    {
        StartLanes();
    }
    // Each monitor belongs to one lane for good. A large frame goes to the lanes only, so the
    // caller (a polling thread) is back to its sockets at once rather than after a share of its
    // own; a small one is sent here but for the monitors of a busy lane.
    const size_t uLanes = m_Lanes.size();
    std::vector<std::vector<int32_t>> Shares(uLanes);
    for (std::vector<int32_t>& Share : Shares)
    {
        Share.reserve(uCount / uLanes + 1);
    }
    for (size_t i = 0; i < uCount; ++i)
    {
        Shares[static_cast<uint32_t>(piMonitors[i]) % uLanes].push_back(piMonitors[i]);
    }
    std::vector<int32_t> Own;
    // Each frame is posted to the lanes from another lane on: a lane woken first tends to run
    // first, and its monitors should not always be the ones a frame reaches first.
    const size_t uFirstLane = m_uFrames.fetch_add(1, std::memory_order_relaxed) % uLanes;
    for (size_t uStep = 0; uStep < uLanes; ++uStep)
    {
        const size_t uLane = (uFirstLane + uStep) % uLanes;
        std::vector<int32_t>& Share = Shares[uLane];
        if (Share.empty())
        {
            continue;
        }
        // A busy lane keeps its monitors even for a small packet: sent here, one of them could
        // get this packet before the one the lane still holds.
        CMonitorFanOutLane& Lane = *m_Lanes[uLane];
        if ((bLarge || !Lane.IsIdle()) &&
            Lane.Post(std::vector<SBinaryPacketFields*>(ppPackets, ppPackets + uPackets), std::move(Share)))
        {
            continue;
        }
        // Idle, not started or stopped: nothing of this lane is pending, so the caller sends.
        Own.insert(Own.end(), Share.begin(), Share.end());
    }
    if (!Own.empty())
    {
        m_Run(ppPackets, uPackets, Own.data(), Own.size());
    }
}

void CMonitorFanOutLanes::Stop()
{
    {
        std::lock_guard<std::mutex> Lock(m_StartLock);
        m_bStopped.store(true, std::memory_order_release);
    }
    for (std::unique_ptr<CMonitorFanOutLane>& Lane : m_Lanes)
    {
        Lane->Stop();
    }
}

} // namespace tvx
