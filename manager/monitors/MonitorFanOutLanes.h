// CMonitorFanOutLanes: spreads the sends of one media frame (one or more packets) to many monitors
// over a few lane threads (CMonitorFanOutLane), so that the last monitor of a large audience gets
// each frame a fraction of the serial fan-out's time after the first, and the calling thread (a
// polling thread) is back at its sockets while they send. Most of a send's cost is the system's,
// per datagram, so shares on several cores finish together.
//
// Contract: Distribute hands the frame's monitors to the run function in shares, and every
// monitor's send is made (or completed) exactly once, by one of those runs. Each monitor belongs to
// one lane for good, chosen by its identifier. A frame with at least SPREAD_MONITORS monitors posts
// each lane its monitors and runs nothing on the caller; a smaller one runs everything on the caller
// unless a lane is still busy with shares posted earlier, whose monitors are then posted behind
// them (the other monitors still run on the caller at once). So a monitor never gets a frame before
// one posted earlier. Each frame is posted to the lanes from another lane on. The lanes start with
// the first large packet; a lane that cannot start (or has stopped) leaves its shares to the
// caller. Stop runs what the lanes still hold and ends them; Distribute afterwards runs everything
// on the caller.
// REQUIRES: the calls of Distribute for one stream follow one another (the stream's packets are
// handed over in order), which the stream's conversation gives; different streams may call at once.
//
// Threads: Distribute from any thread; Stop from the owner, not from a lane or while a
// Distribute runs; the run function on the caller's thread and on the lanes'.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
    using FRunShare = CMonitorFanOutLane::FRunShare;

    // A frame with this many monitors spreads; below it, the cost of waking a lane is not won back.
    static constexpr size_t SPREAD_MONITORS = 256;
    static constexpr int MAX_LANES = 7;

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
    // The lanes started so far (for tests).
    bool AreLanesStarted() const { return m_bStarted.load(std::memory_order_acquire); }

private:
    bool AllLanesIdle() const;
    void StartLanes();

    FRunShare m_Run;
    std::vector<std::unique_ptr<CMonitorFanOutLane>> m_Lanes;
    std::mutex m_StartLock;
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bStopped{false};
    // Frames posted to the lanes so far; chooses the lane each frame is posted to first.
    std::atomic<size_t> m_uFrames{0};
};

} // namespace tvx
