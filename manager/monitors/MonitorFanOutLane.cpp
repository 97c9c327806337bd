#include "manager/monitors/MonitorFanOutLane.h"

#include <utility>

#include "foundation/StateScope.h"
#include "platform/os/WakeUpLatency.h"

namespace tvx
{

CMonitorFanOutLane::CMonitorFanOutLane(FWork Work)
    : m_Work(std::move(Work))
{
}

CMonitorFanOutLane::~CMonitorFanOutLane()
{
    Join();
}

bool CMonitorFanOutLane::Start(const char* szName)
{
    if (!m_bStarted)
    {
        m_bStarted = StartThread(szName, 0);
    }
    return m_bStarted;
}

void CMonitorFanOutLane::Join()
{
    if (m_bStarted)
    {
        WaitForExit(INFINITE_TIMEOUT);
        m_bStarted = false;
    }
}

int CMonitorFanOutLane::ThreadMain(int)
{
    TVX_STATE_SCOPE("CMonitorFanOutLane::thMain");
    OsShortenWakeUpLatency();
    m_Work();
    return 0;
}

} // namespace tvx
