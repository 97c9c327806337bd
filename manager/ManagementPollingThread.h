// CManagementPollingThread: the "TVX Polling" threads that run all engine work. Each pass runs the
// manager's due scheduler tasks under the scheduler's lock (the same call gives the time to the
// next task) and then waits on the socket traffic listener for at most
// that time, never more than 100 ms; when there is no listener, nothing to poll or the poll fails,
// the thread waits on its own wake-up event for as long and adds the time spent to its wait time.
//
// Contract: made as AutoDeleteThreadObjectImpl<CManagementPollingThread>; one object serves every
// polling thread of the manager (the first runs on the object's own thread handle, the others on
// lanes it keeps), each thread holding a reference on the object while it runs. The object holds a
// reference on the manager; the manager breaks that cycle at shutdown by taking the object out,
// stopping and joining it. Stop clears the run flag and sets the event; Join waits until every
// thread has ended and is refused (false) on a polling thread itself.
//
// Each thread asks to be run soon after it wakes (OsShortenWakeUpLatency): a device's media is read
// and sent on to its monitors on these threads, and on a busy machine every wake-up would otherwise
// queue behind threads that run for milliseconds.
//
// Threads: Start, Stop, Join from the manager's owner; the wait time is added to by every polling
// thread and taken by the every-second job, so it is atomic. HandleNewFirstJob from any thread
// that schedules (the scheduler calls it under its lock; it only signals); a job a polling thread
// schedules wakes no poll, as that thread computes its next wait before it waits again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/EventObject.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Scheduler.h"
#include "foundation/SimpleThread.h"
#include "foundation/Sticky.h"

namespace tvx
{

class CMessagingProtocolManagement;
class CPollingThreadLane;
class ISocketTrafficListener;

class CManagementPollingThread : public CSimpleThread, public IFirstJobListener, public virtual ISticky
{
public:
    static constexpr uint32_t LONGEST_WAIT_MILLISECONDS = 100;

    CManagementPollingThread();
    ~CManagementPollingThread() override;

    // Takes a reference on the new manager before releasing the old one.
    void SetManagedObject(CMessagingProtocolManagement* pManager);
    void SetTrafficListener(ISocketTrafficListener* pListener) { m_pListener = pListener; }
    bool IsRunning() const { return m_bRun.load(std::memory_order_acquire); }
    // Starts one more thread named szName; false when it could not start.
    bool StartPollingThread(const char* szName);
    void Stop();
    // Waits for every thread started to end; false on a polling thread (nothing is waited for).
    bool Join();
    // The wait time (raw units) plus the listener's poll time since the last take; zeroes it.
    uint64_t TakeWaitTime();
    // Waits on the own event so far (for statistics and tests).
    uint32_t GetEventWaitCount() const { return m_uiEventWaits.load(std::memory_order_acquire); }
    // True on a thread that runs a polling loop.
    static bool IsPollingThread();

    // The wait of one pass: the time to the next task in milliseconds, rounded up from 1 ms on (0
    // below it), at most 100.
    static uint32_t ComputeWaitMilliseconds(bool bHasNextTask, int64_t iMicrosecondsToNext);

    // The loop every thread runs.
    int RunLoop();
    // One pass of the loop over the manager's scheduler; false once the run flag is clear. For
    // the loop, and for measuring passes on a caller's thread after SetRunFlag.
    bool RunPass(IScheduler* pScheduler);
    void SetRunFlag() { m_bRun.store(true, std::memory_order_release); }

    // A job scheduled from another thread became the first due: the threads waiting in the poll
    // or on the own event wake up and compute their wait again.
    void HandleNewFirstJob() override;

protected:
    int ThreadMain(int iParameter) override;

private:
    CMessagingProtocolManagement* m_pManager = nullptr;
    ISocketTrafficListener* m_pListener = nullptr;
    std::atomic<uint64_t> m_uiWaitTime{0};
    std::atomic<bool> m_bRun{false};
    EventObject m_WakeUpEvent;
    std::atomic<uint32_t> m_uiEventWaits{0};
    CMutualExclusion m_StartLock;
    bool m_bOwnThreadStarted = false;
    std::vector<std::unique_ptr<CPollingThreadLane>> m_Lanes;
};

} // namespace tvx
