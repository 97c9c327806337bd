/*
 * Runs queued shares of packet sends on a thread of its own. Post appends a share under m_Lock and
 * wakes ThreadMain, which takes shares from the front and runs them unlocked. Stop closes the
 * queue, lets it drain and joins the thread.
 */
#include "manager/monitors/MonitorFanOutLane.h"

#include <utility>

#include "foundation/StateScope.h"
#include "platform/os/WakeUpLatency.h"

namespace tvx
{

CMonitorFanOutLane::CMonitorFanOutLane(FRunShare Run)
    : m_Run(std::move(Run))
{
}

CMonitorFanOutLane::~CMonitorFanOutLane()
{
    // The thread uses this object's members, so it must end before they are destroyed.
    Stop();
}

bool CMonitorFanOutLane::Start(const char* szName)
{
    if (m_bStarted)
    {
        return true;
    }
    {
        // Set before the thread starts; a stop flag left from an earlier Stop would end it at
        // once.
        std::lock_guard<std::mutex> Lock(m_Lock);
        m_bAccepting = true;
        m_bStopping = false;
    }
    m_bStarted = StartThread(szName, 0);
    if (!m_bStarted)
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        m_bAccepting = false;
    }
    return m_bStarted;
}

bool CMonitorFanOutLane::Post(std::vector<SBinaryPacketFields*> Packets, std::vector<int32_t>&& Monitors)
{
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        if (!m_bAccepting)
        {
            return false;
        }
        // Counted before the thread can take the share, so IsIdle cannot miss it.
        m_iUnfinished.fetch_add(1, std::memory_order_acq_rel);
        m_Shares.push_back(SShare{std::move(Packets), std::move(Monitors)});
    }
    m_Wake.notify_one();
    return true;
}

void CMonitorFanOutLane::Stop()
{
    if (!m_bStarted)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        m_bAccepting = false;
        m_bStopping = true;
    }
    m_Wake.notify_one();
    WaitForExit(INFINITE_TIMEOUT);
    m_bStarted = false;
}

int CMonitorFanOutLane::ThreadMain(int)
{
    TVX_STATE_SCOPE("CMonitorFanOutLane::thMain");
    OsShortenWakeUpLatency();
    std::unique_lock<std::mutex> Lock(m_Lock);
    for (;;)
    {
        m_Wake.wait(Lock, [this] { return !m_Shares.empty() || m_bStopping; });
        if (m_Shares.empty())
        {
            // Stopping, and every share posted has run.
            return 0;
        }
        SShare Share = std::move(m_Shares.front());
        m_Shares.pop_front();
        Lock.unlock();
        m_Run(Share.m_Packets.data(), Share.m_Packets.size(), Share.m_Monitors.data(),
              Share.m_Monitors.size());
        // Lowered after the run, so a share being sent still counts as unfinished.
        m_iUnfinished.fetch_sub(1, std::memory_order_acq_rel);
        Lock.lock();
    }
}

} // namespace tvx
