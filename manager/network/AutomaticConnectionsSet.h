// CAutomaticConnectionsSet: the objects that want to hear when a local address of one connections
// provider comes or goes (the automatic connections and the time synchroniser), each held with one
// reference, in the order they registered.
//
// Contract: Add of a member changes nothing; Remove of a stranger does nothing. Every
// notification walks a snapshot (CopyTo), so a listener may add or remove itself, or any other,
// while being told. ReleaseAll disconnects every member (on a snapshot, without the lock) and then
// releases and forgets them.
//
// Threads: any thread; the set's own recursive lock guards the members and is never held while a
// member is called.
#pragma once

#include "foundation/MutualExclusion.h"
#include "manager/StickyVector.h"
#include "transport/NetworkAddressChangesListener.h"

namespace tvx
{

using CAutomaticConnectionsVector = CStickyVector<INetworkAddressChangesListener>;

class CAutomaticConnectionsSet
{
public:
    CAutomaticConnectionsSet() = default;
    ~CAutomaticConnectionsSet() = default;
    CAutomaticConnectionsSet(const CAutomaticConnectionsSet&) = delete;
    CAutomaticConnectionsSet& operator=(const CAutomaticConnectionsSet&) = delete;

    // False when the listener could not be added (it is then not held).
    bool Add(INetworkAddressChangesListener* pListener);
    // True when the listener was a member.
    bool Remove(INetworkAddressChangesListener* pListener);
    bool Contains(INetworkAddressChangesListener* pListener);
    size_t GetCount();
    void CopyTo(CAutomaticConnectionsVector& Snapshot);
    void ReleaseAll();

private:
    CMutualExclusion m_Lock;
    CAutomaticConnectionsVector m_Listeners;
};

} // namespace tvx
