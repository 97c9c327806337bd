// CNetworkProvidersMap: the manager's map from connections provider to the network entities that
// follow the provider's local addresses, and the owner of the "Network Changes Test" task, which
// runs 3 s after start-up, then every 3 s, and at the next scheduler pass after a trigger (the run
// after a triggered one is again 3 s later).
//
// Contract: one entity per provider, created on first use (and then rebuilt from the provider's
// interface list, without listeners until listening starts). Providers are not referenced; each
// must outlive its entity (DisconnectAll or the map's end). The scheduler takes no reference on the
// task: the owner aborts the scheduler's entries before the map goes.
//
// Threads: any thread; the test task runs on the polling thread. The map's lock guards only the
// map: all work on an entity runs after it is released, on a referenced entity or a snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/ScheduledTaskMethod.h"
#include "foundation/StickyPtr.h"
#include "manager/network/NetworkRelatedEntities.h"

namespace tvx
{

class CConnectionsSet;
class ILogger;
class INetworkAddressChangesListener;
class INetworkConnectionsProvider;
class IPacketParser;
class IPacketsSender;

class CNetworkProvidersMap
{
public:
    static constexpr int64_t TEST_PERIOD_MICROSECONDS = 3000000;

    CNetworkProvidersMap();
    ~CNetworkProvidersMap();
    CNetworkProvidersMap(const CNetworkProvidersMap&) = delete;
    CNetworkProvidersMap& operator=(const CNetworkProvidersMap&) = delete;

    void SetConnectionsSet(CConnectionsSet* pSet) { m_pConnectionsSet = pSet; }
    // Handed to entities made from now on (referenced).
    void SetLogger(ILogger* pLogger);
    bool IsPerAddressMode() const { return m_bPerAddressMode; }

    // Moves the pending test to iDelay microseconds from now.
    void ScheduleNetworkChangesTest(IScheduler* pScheduler, int64_t iDelay);
    void RunNetworkChangesTest(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                               bool* pbAgain);
    // The number of entities that found their interfaces changed.
    int TestNetworkChanges();
    // Runs of the test task so far.
    int GetTestRuns() const { return m_iTestRuns; }

    CNetworkRelatedEntities* FindOrAddEntities(INetworkConnectionsProvider* pProvider,
                                               CStickyPtr<CNetworkRelatedEntities>& Holder);
    CNetworkRelatedEntities* FindEntities(INetworkConnectionsProvider* pProvider,
                                          CStickyPtr<CNetworkRelatedEntities>& Holder);
    bool FindOrAddPacketsReceiver(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                  const char* szLocalAddress, IPacketParser* pParser);
    // A new sender (count 0) or null.
    IPacketsSender* GetPacketsSender(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                     const char* szLocalAddress);
    int GetDatagramsListenerPort(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                 const char* szLocalAddress);
    // The listener is not told the current addresses; false when it could not be registered.
    bool AddAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                   INetworkAddressChangesListener* pListener);
    void RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                      INetworkAddressChangesListener* pListener);
    void ReportLocalAddresses(INetworkConnectionsProvider* pProvider,
                              INetworkAddressChangesListener* pListener);
    void DisconnectAll();
    size_t GetCount();

private:
    using CNetworkEntitiesVector = std::vector<CStickyPtr<CNetworkRelatedEntities>>;
    // The snapshot of every entity, each referenced.
    void CopyTo(CNetworkEntitiesVector& Snapshot);

    std::map<INetworkConnectionsProvider*, CNetworkRelatedEntities*> m_Entities;
    CMutualExclusion m_Lock;
    bool m_bPerAddressMode = true;
    CConnectionsSet* m_pConnectionsSet = nullptr;
    CStickyPtr<ILogger> m_pLogger;
    CScheduledTaskMethod<CNetworkProvidersMap> m_TestTask;
    int m_iTestRuns = 0;
};

} // namespace tvx
