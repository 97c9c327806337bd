/*
 * Keeps one entity per connections provider and passes address, listener and sender requests on to
 * it, so that callers name just the provider. A look-up takes a reference under the map's lock,
 * and the work on the entity follows once the lock is free. Requests that need an entity create
 * it; queries and removals leave an unknown provider unknown. A scheduler task polls the entities
 * for interface changes and queues itself again after its run. DisconnectAll empties the map, and
 * a later request starts afresh with a new entity.
 */
#include "manager/network/NetworkProvidersMap.h"

#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"

namespace tvx
{

CNetworkProvidersMap::CNetworkProvidersMap()
    : m_TestTask(this, &CNetworkProvidersMap::RunNetworkChangesTest)
{
}

CNetworkProvidersMap::~CNetworkProvidersMap()
{
    // The map holds raw pointers with one hand-counted reference each. They are swapped out under
    // the lock and released outside it, because the last Release runs the entity's destructor,
    // which disconnects its receivers and address listeners.
    std::map<INetworkConnectionsProvider*, CNetworkRelatedEntities*> Entities;
    {
        CMutualExclusionLock Lock(m_Lock);
        Entities.swap(m_Entities);
    }
    for (auto& Entry : Entities)
    {
        Entry.second->Release();
    }
    m_pLogger = nullptr;
}

void CNetworkProvidersMap::SetLogger(ILogger* pLogger)
{
    CMutualExclusionLock Lock(m_Lock);
    m_pLogger = pLogger;
}

void CNetworkProvidersMap::ScheduleNetworkChangesTest(IScheduler* pScheduler, int64_t iDelay)
{
    if (pScheduler == nullptr)
    {
        return;
    }
    // Never queued twice: a trigger only moves the next run forward.
    pScheduler->RemoveTask(&m_TestTask, nullptr);
    pScheduler->Schedule(iDelay, "Network Changes Test", &m_TestTask, nullptr, nullptr, 0, 0);
}

// The task repeats by queueing itself, not through the last argument. The period counts from the
// end of a test: one that takes 0.5 s makes the next start about 3.5 s after this one did.
void CNetworkProvidersMap::RunNetworkChangesTest(IScheduler* pScheduler, uintptr_t, uintptr_t, bool*)
{
    ++m_iTestRuns;
    TestNetworkChanges();
    ScheduleNetworkChangesTest(pScheduler, TEST_PERIOD_MICROSECONDS);
}

// Takes the lock itself, so callers come here without it. The references in the snapshot keep the
// entities alive even if DisconnectAll empties the map meanwhile.
void CNetworkProvidersMap::CopyTo(CNetworkEntitiesVector& Snapshot)
{
    CMutualExclusionLock Lock(m_Lock);
    Snapshot.reserve(m_Entities.size());
    for (auto& Entry : m_Entities)
    {
        Snapshot.emplace_back(Entry.second);
    }
}

// An entity counts when its interfaces changed or when an earlier failed listener start is due for
// a retry. With one entity changed, one retrying and one quiet the result is 2.
int CNetworkProvidersMap::TestNetworkChanges()
{
    TVX_STATE_SCOPE("NPM::TNC");
    CNetworkEntitiesVector Snapshot;
    CStickyPtr<ILogger> Logger;
    {
        CMutualExclusionLock Lock(m_Lock);
        bool bAnyList = false;
        for (auto& Entry : m_Entities)
        {
            bAnyList = bAnyList || Entry.second->GetNetworkInterfaces() != nullptr;
        }
        // Without an interface list there is nothing to compare, so the snapshot is spared. An
        // entity's list pointer is set in its constructor and stays the same, hence the reading
        // without the entity's own lock.
        if (!bAnyList)
        {
            return 0;
        }
        // Referenced under the lock, since SetLogger may replace the member while the tests run.
        Logger = m_pLogger;
    }
    CopyTo(Snapshot);
    int iChanged = 0;
    {
        TVX_STATE_SCOPE("NEV::TNC");
        for (const auto& Entities : Snapshot)
        {
            iChanged += Entities->TestNetworkChanges() ? 1 : 0;
        }
    }
    if (iChanged != 0)
    {
        LogMessageTextIfEnabled(Logger.Get(), ellWarning, L"Network changes detected");
    }
    return iChanged;
}

CNetworkRelatedEntities* CNetworkProvidersMap::FindEntities(INetworkConnectionsProvider* pProvider,
                                                            CStickyPtr<CNetworkRelatedEntities>& Holder)
{
    CMutualExclusionLock Lock(m_Lock);
    auto Found = m_Entities.find(pProvider);
    if (Found == m_Entities.end())
    {
        return nullptr;
    }
    // The reference must be taken before the lock is released, or DisconnectAll could destroy the
    // entity first. The returned pointer is good for as long as Holder keeps it.
    Holder = Found->second;
    return Found->second;
}

// Null comes back for a null provider or when memory runs out; Holder is then left as it was.
CNetworkRelatedEntities* CNetworkProvidersMap::FindOrAddEntities(INetworkConnectionsProvider* pProvider,
                                                                 CStickyPtr<CNetworkRelatedEntities>& Holder)
{
    TVX_STATE_SCOPE("NPM::FOAP");
    if (pProvider == nullptr)
    {
        return nullptr;
    }
    CStickyPtr<CNetworkRelatedEntities> Entities;
    {
        CMutualExclusionLock Lock(m_Lock);
        auto Found = m_Entities.find(pProvider);
        if (Found != m_Entities.end())
        {
            Holder = Found->second;
            return Found->second;
        }
        // Created under the same lock as the look-up, so two threads asking for a new provider
        // cannot both add an entity. The connections set is handed over here once, so it has to be
        // set on the map before the first entity is made.
        Entities = new (std::nothrow) AutoDeleteThreadObjectImpl<CNetworkRelatedEntities>(
            pProvider, m_pLogger.Get(), m_bPerAddressMode, m_pConnectionsSet);
        if (!Entities)
        {
            return nullptr;
        }
        // This is the map's own reference, paired with the Release in DisconnectAll or the
        // destructor. The local pointer holds another until the function returns.
        Entities->AddRef();
        m_Entities.emplace(pProvider, Entities.Get());
    }
    // Entries for the current addresses, without listeners until listening starts.
    Entities->GetAddressList().Rebuild();
    Holder = Entities;
    return Entities.Get();
}

bool CNetworkProvidersMap::FindOrAddPacketsReceiver(INetworkConnectionsProvider* pProvider,
                                                    const wchar_t* wszInterfaceName,
                                                    const char* szLocalAddress, IPacketParser* pParser)
{
    TVX_STATE_SCOPE("NPM::FOAPR");
    CStickyPtr<CNetworkRelatedEntities> Entities;
    // The left side fills Entities before the right side uses it, so the order of the two operands
    // matters.
    return FindOrAddEntities(pProvider, Entities) != nullptr &&
           Entities->FindOrAddPacketsReceiver(wszInterfaceName, szLocalAddress, pParser);
}

IPacketsSender* CNetworkProvidersMap::GetPacketsSender(INetworkConnectionsProvider* pProvider,
                                                       const wchar_t* wszInterfaceName,
                                                       const char* szLocalAddress)
{
    CStickyPtr<CNetworkRelatedEntities> Entities;
    // A provider first seen here gets its entity but no sender, as a sender comes from a running
    // listener and a new entity has none.
    return FindOrAddEntities(pProvider, Entities) != nullptr
               ? Entities->GetPacketsSender(wszInterfaceName, szLocalAddress)
               : nullptr;
}

int CNetworkProvidersMap::GetDatagramsListenerPort(INetworkConnectionsProvider* pProvider,
                                                   const wchar_t* wszInterfaceName,
                                                   const char* szLocalAddress)
{
    TVX_STATE_SCOPE("NPM::GDLPFA");
    CStickyPtr<CNetworkRelatedEntities> Entities;
    // Asking for a port creates nothing: 0 stands for an unknown provider as well as for an
    // address without a listener.
    return FindEntities(pProvider, Entities) != nullptr
               ? Entities->GetDatagramsListenerPort(wszInterfaceName, szLocalAddress)
               : 0;
}

bool CNetworkProvidersMap::AddAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                                     INetworkAddressChangesListener* pListener)
{
    CStickyPtr<CNetworkRelatedEntities> Entities;
    // Creates the entity if need be, so an object can register before any listening has started
    // for the provider.
    return FindOrAddEntities(pProvider, Entities) != nullptr &&
           Entities->GetAddressList().AddAddressChangesListener(pListener);
}

void CNetworkProvidersMap::RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                                        INetworkAddressChangesListener* pListener)
{
    CStickyPtr<CNetworkRelatedEntities> Entities;
    if (FindEntities(pProvider, Entities) != nullptr)
    {
        Entities->GetAddressList().RemoveAddressChangesListener(pListener);
    }
}

void CNetworkProvidersMap::ReportLocalAddresses(INetworkConnectionsProvider* pProvider,
                                                INetworkAddressChangesListener* pListener)
{
    TVX_STATE_SCOPE("NPM::CULA");
    CStickyPtr<CNetworkRelatedEntities> Entities;
    if (FindEntities(pProvider, Entities) != nullptr)
    {
        Entities->ReportLocalAddresses(pListener);
    }
}

void CNetworkProvidersMap::DisconnectAll()
{
    CNetworkEntitiesVector Snapshot;
    CopyTo(Snapshot);
    if (Snapshot.empty())
    {
        return;
    }
    TVX_STATE_SCOPE("NEV::DE");
    // Disconnecting comes first, while the entities can still be found in the map. The swap below
    // also takes out entities added since the snapshot; those are disconnected by their destructor
    // when the last reference goes.
    for (const auto& Entities : Snapshot)
    {
        Entities->DisconnectEntities();
    }
    std::map<INetworkConnectionsProvider*, CNetworkRelatedEntities*> Entities;
    {
        CMutualExclusionLock Lock(m_Lock);
        Entities.swap(m_Entities);
    }
    for (auto& Entry : Entities)
    {
        // Gives up just the map's reference. Entities in the snapshot live at least until it is
        // destroyed at the end of the function.
        Entry.second->Release();
    }
}

size_t CNetworkProvidersMap::GetCount()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_Entities.size();
}

} // namespace tvx
