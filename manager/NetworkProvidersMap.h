// CNetworkProvidersMap: the manager's map from connections provider to the network entities that
// follow the provider's local addresses, and the owner of the "Network Changes Test" task, which
// runs 3 s after start-up, then every 3 s, and at the next scheduler pass after a trigger.
//
// Contract: so far only its lock, its (empty) map, the test task and the operations the manager
// calls; the entities come with the local address entries. While the map cannot hold an entity,
// AddAddressChangesListener registers nothing and answers false, and the lookups find nothing.
// The scheduler takes no reference on the task: the owner aborts the scheduler's entries before
// the map goes.
//
// Threads: any thread; the test task runs on the polling thread.
#pragma once

#include <cstdint>
#include <map>

#include "foundation/MutualExclusion.h"
#include "foundation/ScheduledTaskMethod.h"

namespace tvx
{

class CNetworkRelatedEntities;
class IConnectionsSet;
class INetworkAddressChangesListener;
class INetworkConnectionsProvider;
class IPacketParser;

class CNetworkProvidersMap
{
public:
    static constexpr int64_t TEST_PERIOD_MICROSECONDS = 3000000;

    CNetworkProvidersMap();
    ~CNetworkProvidersMap() = default;
    CNetworkProvidersMap(const CNetworkProvidersMap&) = delete;
    CNetworkProvidersMap& operator=(const CNetworkProvidersMap&) = delete;

    void SetConnectionsSet(IConnectionsSet* pSet) { m_pConnectionsSet = pSet; }
    bool IsPerAddressMode() const { return m_bPerAddressMode; }

    // Moves the pending test to iDelay microseconds from now.
    void ScheduleNetworkChangesTest(IScheduler* pScheduler, int64_t iDelay);
    void RunNetworkChangesTest(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                               bool* pbAgain);
    // The number of entities that found their interfaces changed.
    int TestNetworkChanges();
    // Runs of the test task so far.
    int GetTestRuns() const { return m_iTestRuns; }

    bool AddAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                   INetworkAddressChangesListener* pListener);
    void RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                      INetworkAddressChangesListener* pListener);
    void ReportLocalAddresses(INetworkConnectionsProvider* pProvider,
                              INetworkAddressChangesListener* pListener);
    bool FindOrAddPacketsReceiver(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                  const char* szLocalAddress, IPacketParser* pParser);
    void DisconnectAll();

private:
    CMutualExclusion m_Lock;
    std::map<INetworkConnectionsProvider*, CNetworkRelatedEntities*> m_Entities;
    CScheduledTaskMethod<CNetworkProvidersMap> m_TestTask;
    IConnectionsSet* m_pConnectionsSet = nullptr;
    bool m_bPerAddressMode = true;
    int m_iTestRuns = 0;
};

} // namespace tvx
