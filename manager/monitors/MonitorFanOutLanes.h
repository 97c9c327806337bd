// CMonitorFanOutLanes: spreads the sends of one media frame (one or more packets) to many monitors
// over a few lane threads (CMonitorFanOutLane), so that the last monitor of a large audience gets
// each frame a fraction of the serial fan-out's time after the first, and the calling thread (a
// polling thread) is back at its sockets while they send. Most of a send's cost is the system's,
// per datagram, so shares on several cores finish together.
//
// The monitors are split into strands (STRANDS_PER_LANE for each lane thread), each monitor in one
// strand for good, chosen by its identifier. A strand's shares run one after the other, in the
// order they were posted, on whichever lane is free: on a busy machine a lane that loses its core
// in the middle of a frame holds back only the monitors of the strand it is sending, while the
// other lanes take the frame's other strands.
//
// Contract: Distribute hands the frame's monitors to the run function in shares, and every
// monitor's send is made (or completed) exactly once, by one of those runs. A frame with at least
// SPREAD_MONITORS monitors posts each strand its monitors and runs nothing on the caller; a smaller
// one runs everything on the caller unless a strand still has shares posted earlier, whose
// monitors are then posted behind them (the other monitors still run on the caller at once). So a
// monitor never gets a frame before one posted earlier. Each frame's strands are queued from another
// strand on, so that no strand's monitors are always the first or the last of a frame. The lanes
// start with the first large packet; when none can start, everything runs on the caller. Stop runs
// what the strands still hold and ends the lanes; Distribute afterwards runs everything on the
// caller.
// REQUIRES: the calls of Distribute for one stream follow one another (the stream's packets are
// handed over in order), which the stream's conversation gives; different streams may call at once.
//
// Threads: Distribute from any thread; Stop from the owner, not from a lane or while a
// Distribute runs; the run function on the caller's thread and on the lanes'.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "manager/monitors/MonitorFanOutLane.h"

namespace tvx
{

struct SBinaryPacketFields;

class CMonitorFanOutLanes
{
public:
    using FRunShare = std::function<void(SBinaryPacketFields* const* ppPackets, size_t uPackets,
                                         const int32_t* piMonitors, size_t uCount)>;

    // A frame with this many monitors spreads; below it, the cost of waking a lane is not won back.
    static constexpr size_t SPREAD_MONITORS = 256;
    static constexpr int MAX_LANES = 7;
    // Small enough that a lane stalled in one strand leaves most of a frame to the others, large
    // enough that a lane takes a strand's share (about 30 monitors at 1,000) with one lock hold.
    static constexpr int STRANDS_PER_LANE = 8;

    // iLanes lane threads (0 to MAX_LANES) beside the caller.
    CMonitorFanOutLanes(int iLanes, FRunShare Run);
    ~CMonitorFanOutLanes();
    CMonitorFanOutLanes(const CMonitorFanOutLanes&) = delete;
    CMonitorFanOutLanes& operator=(const CMonitorFanOutLanes&) = delete;

    // The lanes for a machine of uCores cores, leaving room for the polling threads and the rest.
    static int LanesForCores(unsigned uCores);

    void Distribute(SBinaryPacketFields* const* ppPackets, size_t uPackets, const int32_t* piMonitors,
                    size_t uCount);
    void Stop();

    int GetLaneCount() const { return static_cast<int>(m_Lanes.size()); }
    // Monitor m belongs to strand m % GetStrandCount() (for tests).
    size_t GetStrandCount() const { return m_Strands.size(); }
    // The lanes started so far (for tests).
    bool AreLanesStarted() const { return m_bStarted.load(std::memory_order_acquire); }

private:
    struct SShare
    {
        std::vector<SBinaryPacketFields*> m_Packets;
        std::vector<int32_t> m_Monitors;
    };
    // One strand's shares not yet run to their end, the first possibly running; m_bQueued while the
    // strand is in the ready queue or a lane runs it (so that one lane at a time runs it).
    struct SStrand
    {
        std::deque<SShare> m_Shares;
        bool m_bQueued = false;
    };

    void StartLanes();
    // A lane's work: the ready strands' first shares, one at a time, until stopped with none left.
    void RunLane();

    FRunShare m_Run;
    std::vector<std::unique_ptr<CMonitorFanOutLane>> m_Lanes;
    std::mutex m_StartLock;
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bStopped{false};
    // Frames posted to the strands so far; chooses the strand each frame is queued from.
    size_t m_uFrames = 0; // guarded by m_Lock

    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::vector<SStrand> m_Strands; // guarded by m_Lock
    std::deque<size_t> m_Ready;     // guarded by m_Lock: strands with a share to run, none running
    bool m_bAccepting = false;      // guarded by m_Lock
    bool m_bStopping = false;       // guarded by m_Lock
    // Shares posted and not yet run to their end, over every strand: none means every monitor's
    // earlier sends are made, and the caller may send to any of them itself.
    std::atomic<int64_t> m_iUnfinished{0};
};

} // namespace tvx
