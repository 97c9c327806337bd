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
        m_Lanes.push_back(std::make_unique<CMonitorFanOutLane>([this] { RunLane(); }));
    }
    m_Strands.resize(static_cast<size_t>(iCount) * STRANDS_PER_LANE);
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

void CMonitorFanOutLanes::StartLanes()
{
    std::lock_guard<std::mutex> StartLock(m_StartLock);
    if (m_bStarted.load(std::memory_order_acquire) || m_bStopped.load(std::memory_order_acquire))
    {
        return;
    }
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        m_bAccepting = true;
    }
    bool bAny = false;
    for (std::unique_ptr<CMonitorFanOutLane>& Lane : m_Lanes)
    {
        bAny = Lane->Start("TVX Fan-out") || bAny;
    }
    if (!bAny)
    {
        // Nobody would run a posted share: the caller sends everything, as without lanes.
        std::lock_guard<std::mutex> Lock(m_Lock);
        m_bAccepting = false;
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
    if (!bLarge && m_iUnfinished.load(std::memory_order_acquire) == 0)
    {
        m_Run(ppPackets, uPackets, piMonitors, uCount);
        return;
    }
    if (bLarge && !m_bStarted.load(std::memory_order_acquire))
    {
        StartLanes();
    }
    // Each monitor belongs to one strand for good. A large frame goes to the lanes only, so the
    // caller (a polling thread) is back to its sockets at once rather than after a share of its
    // own; a small one is sent here but for the monitors of a strand with shares pending.
    const size_t uStrands = m_Strands.size();
    std::vector<std::vector<int32_t>> Shares(uStrands);
    for (size_t i = 0; i < uCount; ++i)
    {
        Shares[static_cast<uint32_t>(piMonitors[i]) % uStrands].push_back(piMonitors[i]);
    }
    std::vector<int32_t> Own;
    size_t uPosted = 0;
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        // Each frame is queued from another strand on: the strands queued first are sent first,
        // and their monitors should not always be the ones a frame reaches first.
        const size_t uFirstStrand = m_uFrames++ % uStrands;
        for (size_t uStep = 0; uStep < uStrands; ++uStep)
        {
            const size_t uStrand = (uFirstStrand + uStep) % uStrands;
            std::vector<int32_t>& Share = Shares[uStrand];
            if (Share.empty())
            {
                continue;
            }
            // A strand with shares pending keeps its monitors even for a small packet: sent here,
            // one of them could get this packet before the one the strand still holds.
            SStrand& Strand = m_Strands[uStrand];
            if (m_bAccepting && (bLarge || !Strand.m_Shares.empty()))
            {
                Strand.m_Shares.push_back(SShare{
                    std::vector<SBinaryPacketFields*>(ppPackets, ppPackets + uPackets), std::move(Share)});
                m_iUnfinished.fetch_add(1, std::memory_order_acq_rel);
                if (!Strand.m_bQueued)
                {
                    Strand.m_bQueued = true;
                    m_Ready.push_back(uStrand);
                }
                ++uPosted;
                continue;
            }
            // Nothing of this strand is pending (or no lane runs): the caller sends.
            Own.insert(Own.end(), Share.begin(), Share.end());
        }
    }
    if (uPosted > 1)
    {
        m_Wake.notify_all();
    }
    else if (uPosted == 1)
    {
        m_Wake.notify_one();
    }
    if (!Own.empty())
    {
        m_Run(ppPackets, uPackets, Own.data(), Own.size());
    }
}

void CMonitorFanOutLanes::RunLane()
{
    std::unique_lock<std::mutex> Lock(m_Lock);
    for (;;)
    {
        m_Wake.wait(Lock, [this] { return !m_Ready.empty() || m_bStopping; });
        if (m_Ready.empty())
        {
            // Stopping, and no strand has a share left that no lane runs.
            return;
        }
        const size_t uStrand = m_Ready.front();
        m_Ready.pop_front();
        SStrand& Strand = m_Strands[uStrand];
        SShare& Share = Strand.m_Shares.front();
        std::vector<SBinaryPacketFields*> Packets = std::move(Share.m_Packets);
        std::vector<int32_t> Monitors = std::move(Share.m_Monitors);
        Lock.unlock();
        m_Run(Packets.data(), Packets.size(), Monitors.data(), Monitors.size());
        Lock.lock();
        // The share leaves the strand only now: until then a small packet for its monitors queues
        // behind it rather than overtake it on the caller.
        Strand.m_Shares.pop_front();
        m_iUnfinished.fetch_sub(1, std::memory_order_acq_rel);
        if (Strand.m_Shares.empty())
        {
            Strand.m_bQueued = false;
        }
        else
        {
            m_Ready.push_back(uStrand);
        }
    }
}

void CMonitorFanOutLanes::Stop()
{
    {
        std::lock_guard<std::mutex> StartLock(m_StartLock);
        m_bStopped.store(true, std::memory_order_release);
        std::lock_guard<std::mutex> Lock(m_Lock);
        m_bAccepting = false;
        m_bStopping = true;
    }
    m_Wake.notify_all();
    for (std::unique_ptr<CMonitorFanOutLane>& Lane : m_Lanes)
    {
        Lane->Join();
    }
}

} // namespace tvx
