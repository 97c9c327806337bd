// CMonitorFanOutLane: one thread that sends shares of media frames to monitors, one share at a
// time, in the order they were posted. A share is a frame's packets (one or more, in order) and
// the identifiers of some of its monitors; the run function given at construction makes (or
// completes) each of those sends.
//
// Contract: Post queues a share and wakes the thread; it returns false (and keeps nothing) before
// Start or after Stop, and the caller then runs the share itself. Shares run in posting order, so a
// monitor whose shares all go through one lane gets the packets in the order they were posted.
// IsIdle is true when no share is queued or running: every share posted before it returned true
// has been run, so the caller may send to the lane's monitors itself without overtaking one. Stop
// runs the shares still queued, ends the thread and waits for it (also run at destruction). The
// run function must complete every send of its share once; a packet posted stays in use until
// then, which its pending sends guarantee.
//
// The thread asks to be run soon after it wakes (OsShortenWakeUpLatency): each share waits for it.
//
// Threads: Post and IsIdle from any thread; Start and Stop from the owner, never from the lane's
// own thread; the run function runs on the lane's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/SimpleThread.h"

namespace tvx
{

struct SBinaryPacketFields;

class CMonitorFanOutLane : public CSimpleThread
{
public:
    using FRunShare = std::function<void(SBinaryPacketFields* const* ppPackets, size_t uPackets,
                                         const int32_t* piMonitors, size_t uCount)>;

    explicit CMonitorFanOutLane(FRunShare Run);
    ~CMonitorFanOutLane() override;

    // False when the thread could not start (Post then refuses every share).
    bool Start(const char* szName);
    bool Post(std::vector<SBinaryPacketFields*> Packets, std::vector<int32_t>&& Monitors);
    bool IsIdle() const { return m_iUnfinished.load(std::memory_order_acquire) == 0; }
    void Stop();

protected:
    int ThreadMain(int iParameter) override;

private:
    struct SShare
    {
        std::vector<SBinaryPacketFields*> m_Packets;
        std::vector<int32_t> m_Monitors;
    };

    FRunShare m_Run;
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::deque<SShare> m_Shares; // guarded by m_Lock
    bool m_bAccepting = false;   // guarded by m_Lock
    bool m_bStopping = false;    // guarded by m_Lock
    bool m_bStarted = false;     // the owner's
    // Shares posted and not yet run to their end.
    std::atomic<int64_t> m_iUnfinished{0};
};

} // namespace tvx
