// CNetworkAddressesVector: the local address entries of one connections provider, in the order
// they were first seen, kept in line with the provider's interface list; the listening settings
// that give every entry, present or future, a datagram listener; and the objects told when an
// address comes or goes. A lost address's listener stops, the listeners are told, and the
// conversations bound to that address are disconnected.
//
// Contract: an entry is identified by its address and interface name together. A new address
// whose listener cannot start (while listening is on) is left out and the retry flag set, so the
// next test rebuilds and tries again; it is reported to the listeners only once it is in. A
// rebuild with unchanged interfaces creates nothing and starts nothing. Listeners are told on
// snapshots, so one may unregister itself while being told. Copies (CopyTo) share the entries and
// serve as snapshots; the entities start and stop listeners on copies only.
//
// Threads: rebuilds run on the polling thread and on whatever thread first creates the entity,
// one at a time; registration comes from any thread. The list's lock guards the entries and the listening
// settings and is never held while a listener is started or stopped for a new or lost entry,
// while listeners are told, or while conversations are disconnected.
#pragma once

#include <cstdint>

#include "foundation/Logger.h"
#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "manager/StickyVector.h"
#include "manager/network/AutomaticConnectionsSet.h"
#include "manager/network/NetworkAddressEntry.h"

namespace tvx
{

class CConnectionsSet;
class ILogger;
class INetworkConnectionsProvider;
class INetworkInterfaces;
class IPacketParser;

class CNetworkAddressesVector
{
public:
    CNetworkAddressesVector() = default;
    ~CNetworkAddressesVector();
    CNetworkAddressesVector(const CNetworkAddressesVector&) = delete;
    CNetworkAddressesVector& operator=(const CNetworkAddressesVector&) = delete;

    // Set-up, before the first rebuild.
    void SetProvider(INetworkConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    void SetNetworkInterfaces(INetworkInterfaces* pInterfaces) { m_pNetworkInterfaces = pInterfaces; }
    void SetConnectionsSet(CConnectionsSet* pSet) { m_pConnectionsSet = pSet; }
    // Referenced; taken before the old one is released.
    void SetLogger(ILogger* pLogger);
    INetworkInterfaces* GetNetworkInterfaces() const { return m_pNetworkInterfaces; }

    void Rebuild();
    // The entry of interface index i, created when new; null when its listener failed to start.
    SNetworkAddressEntry* GetOrAddEntry(int iIndex, CStickyPtr<SNetworkAddressEntry>& Holder);
    void ClearSeenFlags();
    int RemoveUnseen();
    void HandleLostLocalAddress(SNetworkAddressEntry* pEntry);
    // The first entry with the address and, when a name is given, that interface name.
    SNetworkAddressEntry* FindEntry(const char* szAddress, const wchar_t* wszInterfaceName,
                                    CStickyPtr<SNetworkAddressEntry>& Holder);
    void CopyTo(CNetworkAddressesVector& Copy);
    void StartDatagramsListeners(int iPort, IPacketParser* pParser);
    void StopDatagramsListeners();
    void ReportLocalAddresses(INetworkAddressChangesListener* pListener);

    void SetListening(int iPort, IPacketParser* pParser);
    void ClearListening();
    bool IsListening();
    bool IsRetryPending();
    size_t GetCount();

    bool AddAddressChangesListener(INetworkAddressChangesListener* pListener);
    bool RemoveAddressChangesListener(INetworkAddressChangesListener* pListener);
    bool HasAddressChangesListener(INetworkAddressChangesListener* pListener);
    void ReleaseAllAutomaticConnections();

private:
    // Removes the entry by identity (others may have been added meanwhile).
    void RemoveEntry(SNetworkAddressEntry* pEntry);

    CStickyVector<SNetworkAddressEntry> m_Entries;
    CMutualExclusion m_Lock;
    // Held through a whole rebuild (listeners are told under it, never under m_Lock).
    CMutualExclusion m_RebuildLock;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    IPacketParser* m_pListeningParser = nullptr;
    INetworkInterfaces* m_pNetworkInterfaces = nullptr;
    CConnectionsSet* m_pConnectionsSet = nullptr;
    CStickyPtr<ILogger> m_pLogger;
    CAutomaticConnectionsSet m_AddressChangesListeners;
    bool m_bListening = false;
    bool m_bRetry = false;
    int m_iListeningPort = 0;
};

} // namespace tvx
