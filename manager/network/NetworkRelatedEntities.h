// CNetworkRelatedEntities: what the manager keeps for one connections provider to follow its local
// addresses: the address entries with a datagram listener on each (per-address mode, when the
// provider has an interface list), or else one default datagram listener; and the objects told
// when a local address comes or goes.
//
// Contract: always made as AutoDeleteThreadObjectImpl<CNetworkRelatedEntities> (count 0). The
// provider is not referenced and must outlive the entity. Listening starts with the first
// StartDatagramsListener and stops with DisconnectPacketsReceivers; DisconnectEntities also
// disconnects and releases every address-change listener; the destructor runs it.
//
// Threads: any thread. The entity's lock guards only its default receiver, which is disconnected
// outside it; the address list locks itself; listeners start and stop on copies of the list.
#pragma once

#include <cstdint>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/StickyPtr.h"
#include "manager/network/NetworkAddressesVector.h"
#include "transport/PacketsReceiver.h"

namespace tvx
{

class CConnectionsSet;
class ILogger;
class INetworkConnectionsProvider;
class INetworkInterfaces;
class IPacketParser;
class IPacketsSender;

class CNetworkRelatedEntities : public virtual ISticky
{
public:
    CNetworkRelatedEntities(INetworkConnectionsProvider* pProvider, ILogger* pLogger, bool bPerAddressMode,
                            CConnectionsSet* pConnectionsSet);
    ~CNetworkRelatedEntities() override;
    CNetworkRelatedEntities(const CNetworkRelatedEntities&) = delete;
    CNetworkRelatedEntities& operator=(const CNetworkRelatedEntities&) = delete;

    // The port is in: wanted (0 for any), out: bound.
    bool StartDatagramsListener(const wchar_t* wszInterfaceName, const char* szListenAddress, int* piPort,
                                IPacketParser* pParser);
    bool FindOrAddPacketsReceiver(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                  IPacketParser* pParser);
    // A new sender (count 0) or null.
    IPacketsSender* GetPacketsSender(const wchar_t* wszInterfaceName, const char* szLocalAddress);
    int GetDatagramsListenerPort(const wchar_t* wszInterfaceName, const char* szLocalAddress);
    bool TestNetworkChanges();
    void DisconnectPacketsReceivers();
    void DisconnectEntities();
    void ReportLocalAddresses(INetworkAddressChangesListener* pListener);
    void SetLogger(ILogger* pLogger);

    bool IsPerAddressMode() const { return m_bPerAddressMode && m_pNetworkInterfaces != nullptr; }
    INetworkInterfaces* GetNetworkInterfaces() const { return m_pNetworkInterfaces; }
    INetworkConnectionsProvider* GetProvider() const { return m_pProvider; }
    CNetworkAddressesVector& GetAddressList() { return m_AddressList; }
    bool HasDefaultPacketsReceiver();

private:
    // Puts the receiver (referenced; may be null) in place of the default one and disconnects the
    // one it replaces.
    void ReplaceDefaultPacketsReceiver(IPacketsReceiver* pReceiver);
    // The entry's running listener, also held; null when the address has none.
    IPacketsReceiver* FindEntryListener(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                        CStickyPtr<IPacketsReceiver>& Holder);

    CMutualExclusion m_Lock;
    INetworkConnectionsProvider* m_pProvider;
    CStickyPtr<IPacketsReceiver> m_pDefaultPacketsReceiver;
    INetworkInterfaces* m_pNetworkInterfaces;
    CStickyPtr<ILogger> m_pLogger;
    bool m_bPerAddressMode;
    CNetworkAddressesVector m_AddressList;
};

} // namespace tvx
