// CAutomaticConnection: the engine's client connection to one server over every usable local
// address at once. Told of each local address that comes or goes, it opens one connection context
// per address, keeps the paths whose interface priority is best (lower is better; equal
// priorities live side by side), ends worse ones, and answers every path's question which path
// should carry a send now: the one with the least queue delay, else the least queue size weighted
// by round trip, else the quickest round trip, else one drawn at random (all times in µs).
//
// Contract: always made as AutoDeleteThreadObjectImpl<CAutomaticConnection> with a count of 0. The
// owner sets it up (provider, server, ports, transport kind, flags, identification, manager,
// logger, connections set) before it registers the object for address changes. The contexts
// belong to the connections set; the object holds a reference on each connected path while it is
// in its paths map, and on being disconnected it ends every context it opened, connected or not.
// Each connected path points back at the object for the preferred-path question; the object
// clears that pointer whenever the path leaves its map. A connected path ended by anyone else
// reports its end: it leaves the map and the connections set, and when it was the last a new scan
// of the local addresses starts. Paths the object ends itself leave its map first, so their report
// changes nothing.
//
// Threads: address reports come from the thread that asks to connect and from the polling thread;
// state changes and the preferred-path question from the polling thread and senders. The object's
// own lock guards its sets, map and best priority and is never held while it calls a context,
// the connections set, the manager or the listener, so contexts may call in with their own locks
// held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/ConnectionProbe.h"
#include "protocol/context/HasPreferredConnectionContext.h"
#include "transport/NetworkAddressChangesListener.h"

namespace tvx
{

class CMessagingConnectionContext;
class CMonitorIdentification;
class IConnectionsSet;
class ILogger;
class IMessagingProtocolManagement;
class INetworkConnectionsProvider;
struct SLogRecord;

// Transport kinds of the paths.
enum EAutomaticTransportKind : int32_t
{
    eatkPacketStream = 0,
    eatkTcp = 1,
    eatkMessagePackets = 2,
};

// The display name of a transport kind: "Any", "TCP", "UDP" or "Undefined".
const char* GetAutomaticTransportKindName(int32_t iKind);

class CAutomaticConnection : public IConnectionProbe,
                             public INetworkAddressChangesListener,
                             public IHasPreferredConnectionContext,
                             public virtual ISticky
{
public:
    CAutomaticConnection();
    ~CAutomaticConnection() override;
    CAutomaticConnection(const CAutomaticConnection&) = delete;
    CAutomaticConnection& operator=(const CAutomaticConnection&) = delete;

    // Set-up.
    void SetConnectionsProvider(INetworkConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    INetworkConnectionsProvider* GetConnectionsProvider() const { return m_pProvider; }
    void SetServerAddress(const char* szAddress);
    void SetPorts(int iTcpPort, int iUdpPort);
    // Told of every path that connects or disconnects (a reference is held).
    void SetConnectionListener(IConnectionProbe* pListener);
    void SetTransportKind(int32_t iKind) { m_iTransportKind = iKind; }
    void SetDefaultConnectionFormat(int32_t iFormat) { m_iDefaultFormat = iFormat; }
    void SetKeepAllPaths(int32_t iKeepAll) { m_iKeepAllPaths = iKeepAll; }
    void SetSecure(bool bSecure) { m_bSecure = bSecure; }
    // Keeps a copy of the record (none for null) that every new path logs in with.
    void SetMonitorIdentification(const CMonitorIdentification* pIdentification);
    void SetProtocolManager(IMessagingProtocolManagement* pManager);
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }
    void SetConnectionsSet(IConnectionsSet* pSet) { m_pConnectionsSet = pSet; }

    // The priority of the connected paths, -1 while none is connected.
    int32_t GetBestPriority();
    // The context numbers of the connected paths.
    std::set<int32_t> GetConnectedIds();
    // The numbers of the contexts this object opened and has not ended.
    std::set<int32_t> GetOpenedIds();

    // IConnectionProbe
    void HandleConnectionStateChange(CMessagingConnectionContext* pContext, const char* szSourceAddress,
                                     int32_t iPriority, bool bConnected) override;
    // INetworkAddressChangesListener
    void Disconnect() override;
    void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszIFName,
                                 int32_t iOrder, int32_t iPriority, const char* szLocalAddress) override;
    void HandleLocalAddressList(INetworkConnectionsProvider* pProvider, const wchar_t* wszIFName,
                                int32_t iOrder, int32_t iPriority, const char* szLocalAddress) override;
    // IHasPreferredConnectionContext
    CMessagingConnectionContext*
    GetPreferredConnectionContext(CMessagingConnectionContext* pAsking,
                                  CStickyPtr<CMessagingConnectionContext>& Holder) override;
    double GetAvailableQueueSize() override;
    uint64_t GetSmallestOldestQueuedDataTime() override;
    int GetConnectionsCount() override;

private:
    using CContextHolder = CStickyPtr<CMessagingConnectionContext>;

    // Opens, registers and starts the context of one local address; false when none was made.
    bool OpenPath(INetworkConnectionsProvider* pProvider, const wchar_t* wszIFName, int32_t iOrder,
                  int32_t iPriority, const char* szLocalAddress);
    // Disconnect's work; the destructor runs it without taking a reference on the object.
    void EndEverything();
    // Ends a context through the connections set (which drops it) and forgets it.
    void EndContext(CMessagingConnectionContext* pContext);
    // Forgets opened contexts the connections set no longer has.
    void PruneOpenedContexts();
    // After the last connected path went: tells the listener and, unless every path is kept,
    // offers the current local addresses again (the address being lost, if any, is skipped).
    void HandleLastPathLost(CMessagingConnectionContext* pContext, const char* szSourceAddress,
                            int32_t iPriority, const char* szLostAddress);
    IMessagingProtocolManagement* GetManager(CStickyPtr<IMessagingProtocolManagement>& Holder);
    // The connected paths in key order, each held, read under the lock and used without it.
    std::vector<CContextHolder> CopyPaths();
    void AddSourceParameter(SLogRecord& Record, const wchar_t* wszIFName, const char* szLocalAddress);

    // Set-up values, fixed before the first address report.
    IConnectionsSet* m_pConnectionsSet = nullptr;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    ILogger* m_pLogger = nullptr;
    int32_t m_iTransportKind = eatkPacketStream;
    int32_t m_iDefaultFormat = 2;
    int32_t m_iKeepAllPaths = 0;
    std::string m_ServerAddress;
    int m_iTcpPort = 0;
    int m_iUdpPort = 0;
    bool m_bSecure = false;

    // Guarded by m_StateLock.
    CMutualExclusion m_StateLock;
    CStickyPtr<IMessagingProtocolManagement> m_pManager;
    CStickyPtr<IConnectionProbe> m_pConnectionListener;
    std::unique_ptr<CMonitorIdentification> m_pMonitorIdentification;
    std::set<int32_t> m_ConnectedIds;
    std::map<std::string, CContextHolder> m_Paths;
    int32_t m_iBestPriority = -1;
    // Every context this object opened and has not ended: number to local address.
    std::map<int32_t, std::string> m_OpenedContexts;
    // Local addresses whose context is being made, so a concurrent report of the same address
    // does not make a second one.
    std::set<std::string> m_AddressesOpening;
    // The local address whose loss is being handled: the new scan that loss may start skips it,
    // since the provider still lists it until its list is rebuilt.
    std::string m_LostAddress;
    bool m_bDisconnected = false;
};

} // namespace tvx
