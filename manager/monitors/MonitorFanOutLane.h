// CMonitorFanOutLane: one thread of the media fan-out (CMonitorFanOutLanes), which runs its owner's
// work loop: the loop takes the monitors' shares of media frames from the owner's queue and sends
// them, and returns once the owner stops.
//
// Contract: Start starts the thread (false when it could not start; the owner then never counts
// on it); Join waits for the thread to end once the owner made its loop return (also run at
// destruction). The thread asks to be run soon after it wakes (OsShortenWakeUpLatency): each share
// of a frame waits for it.
//
// Threads: Start and Join from the owner, never from the lane's own thread; the work loop runs on
// the lane's thread.
#pragma once

#include <functional>

#include "foundation/SimpleThread.h"

namespace tvx
{

class CMonitorFanOutLane : public CSimpleThread
{
public:
    using FWork = std::function<void()>;

    explicit CMonitorFanOutLane(FWork Work);
    ~CMonitorFanOutLane() override;

    bool Start(const char* szName);
    void Join();

protected:
    int ThreadMain(int iParameter) override;

private:
    FWork m_Work;
    bool m_bStarted = false; // the owner's
};

} // namespace tvx
