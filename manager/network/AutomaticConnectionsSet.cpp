/*
 * Keeps network-address listeners in a reference-holding vector behind one lock and lets callers
 * work on copies of it. Add, Remove, Contains and GetCount touch the vector under m_Lock, and
 * CopyTo fills a caller's vector under the same lock. ReleaseAll first walks such a copy to
 * disconnect the listeners, then empties the set. Both ways out, Remove and ReleaseAll, take
 * pointers from the vector while locked and call Release only afterwards.
 */
#include "manager/network/AutomaticConnectionsSet.h"

#include <vector>

#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"

namespace tvx
{

bool CAutomaticConnectionsSet::Add(INetworkAddressChangesListener* pListener)
{
    if (pListener == nullptr)
    {
        return false;
    }
    CMutualExclusionLock Lock(m_Lock);
    // A listener already present counts as success without a second entry, so one Remove undoes
    // any number of Adds.
    return m_Listeners.Contains(pListener) || m_Listeners.Add(pListener);
}

bool CAutomaticConnectionsSet::Remove(INetworkAddressChangesListener* pListener)
{
    INetworkAddressChangesListener* pRemoved = nullptr;
    {
        CMutualExclusionLock Lock(m_Lock);
        const size_t iPlace = m_Listeners.Find(pListener);
        // Find answers the count for a listener that is not there.
        if (iPlace == m_Listeners.GetCount())
        {
            return false;
        }
        pRemoved = m_Listeners.TakeAt(iPlace);
    }
    // Released without the lock: the last release may run the listener's destructor.
    pRemoved->Release();
    return true;
}

bool CAutomaticConnectionsSet::Contains(INetworkAddressChangesListener* pListener)
{
    CMutualExclusionLock Lock(m_Lock);
    return m_Listeners.Contains(pListener);
}

size_t CAutomaticConnectionsSet::GetCount()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_Listeners.GetCount();
}

void CAutomaticConnectionsSet::CopyTo(CAutomaticConnectionsVector& Snapshot)
{
    TVX_STATE_SCOPE("ACS::ToVec");
    CMutualExclusionLock Lock(m_Lock);
    Snapshot.CopyFrom(m_Listeners);
}

void CAutomaticConnectionsSet::ReleaseAll()
{
    {
        CAutomaticConnectionsVector Snapshot;
        CopyTo(Snapshot);
        TVX_STATE_SCOPE("ACV::DisAll");
        for (size_t i = 0; i < Snapshot.GetCount(); ++i)
        {
            Snapshot[i]->Disconnect();
        }
    }
    TVX_STATE_SCOPE("ACS::RelAll");
    std::vector<INetworkAddressChangesListener*> Released;
    {
        CMutualExclusionLock Lock(m_Lock);
        // With the room reserved, push_back below does not allocate, so a pointer already taken
        // out cannot be lost to a failed allocation.
        Released.reserve(m_Listeners.GetCount());
        while (m_Listeners.GetCount() > 0)
        {
            Released.push_back(m_Listeners.TakeAt(m_Listeners.GetCount() - 1));
        }
    }
    // Released without the lock: a last release may run a listener's destructor.
    for (INetworkAddressChangesListener* pListener : Released)
    {
        pListener->Release();
    }
}

} // namespace tvx
