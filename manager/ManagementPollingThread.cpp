#include "manager/ManagementPollingThread.h"

#include <new>

#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/StickyPtr.h"
#include "foundation/Stopwatch.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/PollingThreadLane.h"
#include "platform/os/WakeUpLatency.h"
#include "transport/SocketTrafficHandler.h"

namespace tvx
{

namespace
{
thread_local bool t_bPollingThread = false;
}

CManagementPollingThread::CManagementPollingThread() = default;

CManagementPollingThread::~CManagementPollingThread()
{
    SetManagedObject(nullptr);
}

void CManagementPollingThread::SetManagedObject(CMessagingProtocolManagement* pManager)
{
    if (pManager == m_pManager)
    {
        return;
    }
    if (pManager != nullptr)
    {
        pManager->AddRef();
    }
    CMessagingProtocolManagement* pOld = m_pManager;
    m_pManager = pManager;
    if (pOld != nullptr)
    {
        pOld->Release();
    }
}

bool CManagementPollingThread::StartPollingThread(const char* szName)
{
    CMutualExclusionLock Lock(m_StartLock, INFINITE_TIMEOUT);
    // The flag is set before the thread exists, so a Stop that comes before the thread runs is
    // never undone by the thread's start.
    if (!m_bOwnThreadStarted)
    {
        m_bRun.store(true, std::memory_order_release);
        m_bOwnThreadStarted = StartThread(szName, 0);
        return m_bOwnThreadStarted;
    }
    std::unique_ptr<CPollingThreadLane> pLane(new (std::nothrow) CPollingThreadLane(this));
    if (pLane == nullptr || !pLane->StartThread(szName, 0))
    {
        return false;
    }
    m_Lanes.push_back(std::move(pLane));
    return true;
}

void CManagementPollingThread::Stop()
{
    m_bRun.store(false, std::memory_order_release);
    m_WakeUpEvent.Set();
}

void CManagementPollingThread::HandleNewFirstJob()
{
    // A polling thread asks the scheduler for its next wait before it waits again: waking the
    // poll for its own job would cost a write, a wake and a read for nothing.
    if (t_bPollingThread)
    {
        return;
    }
    if (m_pListener != nullptr)
    {
        m_pListener->WakePolls();
    }
    m_WakeUpEvent.Set();
}

bool CManagementPollingThread::Join()
{
    if (t_bPollingThread)
    {
        return false;
    }
    CMutualExclusionLock Lock(m_StartLock, INFINITE_TIMEOUT);
    if (m_bOwnThreadStarted)
    {
        WaitForExit(INFINITE_TIMEOUT);
    }
    for (const std::unique_ptr<CPollingThreadLane>& pLane : m_Lanes)
    {
        pLane->WaitForExit(INFINITE_TIMEOUT);
    }
    return true;
}

bool CManagementPollingThread::IsPollingThread()
{
    return t_bPollingThread;
}

uint64_t CManagementPollingThread::TakeWaitTime()
{
    uint64_t uiTime = m_uiWaitTime.exchange(0, std::memory_order_acq_rel);
    if (m_pListener != nullptr)
    {
        uiTime += m_pListener->TakePollTime();
    }
    return uiTime;
}

uint32_t CManagementPollingThread::ComputeWaitMilliseconds(bool bHasNextTask, int64_t iMicrosecondsToNext)
{
    if (bHasNextTask)
    {
        // Rounded up from a whole millisecond on: a wait that ends short of the job costs one
        // more pass and wait for the rest.
        const int64_t iMilliseconds = iMicrosecondsToNext < 1000 ? 0 : (iMicrosecondsToNext + 999) / 1000;
        if (iMilliseconds < LONGEST_WAIT_MILLISECONDS)
        {
            return static_cast<uint32_t>(iMilliseconds);
        }
    }
    return LONGEST_WAIT_MILLISECONDS;
}

int CManagementPollingThread::ThreadMain(int)
{
    return RunLoop();
}

int CManagementPollingThread::RunLoop()
{
    TVX_STATE_SCOPE("MPT::thMain");
    t_bPollingThread = true;
    OsShortenWakeUpLatency();
    CStickyPtr<ISticky> Self(static_cast<ISticky*>(this));
    if (m_pManager == nullptr)
    {
        return 0;
    }
    CStickyPtr<IScheduler> Scheduler(m_pManager->GetOwnScheduler());
    if (!Scheduler)
    {
        return 0;
    }
    m_WakeUpEvent.Reset();
    while (RunPass(Scheduler.Get()))
    {
    }
    return 0;
}

bool CManagementPollingThread::RunPass(IScheduler* pScheduler)
{
    if (!m_bRun.load(std::memory_order_acquire))
    {
        return false;
    }
    // One call runs the due jobs and tells the time to the next one: a separate poll first
    // would take the scheduler's lock twice a pass.
    int64_t iMicroseconds = 0;
    const bool bHasNext = pScheduler->PollAndGetTimeToNext(&iMicroseconds);
    if (!m_bRun.load(std::memory_order_acquire))
    {
        return false;
    }
    const uint32_t uiWait = ComputeWaitMilliseconds(bHasNext, iMicroseconds);
    if (m_pListener != nullptr)
    {
        // A job due within a millisecond is waited for, not polled for pass after pass.
        const bool bShortWait = bHasNext && iMicroseconds > 0 && iMicroseconds < 1000;
        const int iResult = bShortWait ? m_pListener->WaitMicroseconds(static_cast<uint64_t>(iMicroseconds))
                                       : m_pListener->Wait(uiWait);
        if (iResult == eswrServed || iResult == eswrTimedOut)
        {
            return true;
        }
    }
    const uint64_t uiStart = GetRawTime();
    m_WakeUpEvent.Wait(uiWait);
    // A wake for a new first job is used up; a Stop is seen by the next pass's run flag test.
    if (m_bRun.load(std::memory_order_acquire))
    {
        m_WakeUpEvent.Reset();
    }
    m_uiWaitTime.fetch_add(GetRawTime() - uiStart, std::memory_order_acq_rel);
    m_uiEventWaits.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

} // namespace tvx
