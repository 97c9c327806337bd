/*
 * Keeps the periodic network test going and answers the manager's calls about providers. The first
 * ScheduleNetworkChangesTest starts a chain in which each run counts itself, tests and schedules
 * its successor. Adding a listener or a receiver registers nothing and answers false.
 */
#include "manager/NetworkProvidersMap.h"

#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"

namespace tvx
{

CNetworkProvidersMap::CNetworkProvidersMap()
    : m_TestTask(this, &CNetworkProvidersMap::RunNetworkChangesTest)
{
}

void CNetworkProvidersMap::ScheduleNetworkChangesTest(IScheduler* pScheduler, int64_t iDelay)
{
    // A run that is handed no scheduler also ends here, and the chain stops with it.
    if (pScheduler == nullptr)
    {
        return;
    }
    // Never queued twice: a trigger only moves the next run forward.
    pScheduler->RemoveTask(&m_TestTask, nullptr);
    // A trigger with delay 0 replaces a run that was still 2 s away, and the following period
    // counts from the new run.
    pScheduler->Schedule(iDelay, "Network Changes Test", &m_TestTask, nullptr, nullptr, 0, 0);
}

void CNetworkProvidersMap::RunNetworkChangesTest(IScheduler* pScheduler, uintptr_t, uintptr_t, bool*)
{
    ++m_iTestRuns;
    TestNetworkChanges();
    // Scheduled after the test, so a slow test delays the next run instead of overlapping it. The
    // repeat comes from this call; the task's last parameter stays untouched.
    ScheduleNetworkChangesTest(pScheduler, TEST_PERIOD_MICROSECONDS);
}

int CNetworkProvidersMap::TestNetworkChanges()
{
    TVX_STATE_SCOPE("NPM::TNC");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // No entity can be registered yet, so none can report a change.
    return 0;
}

bool CNetworkProvidersMap::AddAddressChangesListener(INetworkConnectionsProvider*,
                                                     INetworkAddressChangesListener*)
{
    return false;
}

void CNetworkProvidersMap::RemoveAddressChangesListener(INetworkConnectionsProvider*,
                                                        INetworkAddressChangesListener*)
{
}

void CNetworkProvidersMap::ReportLocalAddresses(INetworkConnectionsProvider*, INetworkAddressChangesListener*)
{
    TVX_STATE_SCOPE("NPM::CULA");
}

bool CNetworkProvidersMap::FindOrAddPacketsReceiver(INetworkConnectionsProvider*, const wchar_t*, const char*,
                                                    IPacketParser*)
{
    TVX_STATE_SCOPE("NPM::FOAPR");
    return false;
}

void CNetworkProvidersMap::DisconnectAll()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_Entities.clear();
}

} // namespace tvx
