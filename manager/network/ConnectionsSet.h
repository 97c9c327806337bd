// CConnectionsSet: the manager's registry of every live conversation. It numbers its connection
// contexts (1, 2, ... never reused during its life), finds them by number, by connection token, by
// underlying connection, by target and by datagram origin, drives their periodic work once a
// second (closing their traffic periods first), tells them of clock changes and of devices that
// went away, keeps one conversation per push-notification target, and ends them in groups: all, the accepted
// ones (or the opened ones), those bound to a lost local address, and those that a better path to the same
// server makes redundant. It is the IConnectionsSet that the automatic connection registers its paths with.
//
// Contract: the set holds one reference on each member. AddContext of a member changes nothing.
// A finder returns the context (null when none) and also stores it with a reference in Holder;
// a finder that finds nothing leaves Holder alone, except FindDatagramContext, which empties it.
// FindDatagramContext offers the datagram to the members filed under its port (each member is filed
// under its datagram port, and refiled when that changes), which count it where they match, and
// returns the last match in set order (insertion order); its cost does not grow with the set.
// FindContextByConnection answers the member that owns the connection (its own, or the one beneath
// its secure layer); after the first answer for a connection, its cost does not grow with the set
// either (every readable and writable report asks it). Poll runs each
// member's periodic work and drops the members that have ended and are no longer active. DisconnectContext
// ends a context (member or not) and drops it; DisconnectIfMember ends only a member, once, even when two
// threads ask at once. The group operations answer how many contexts they ended. FindOrAddFcmClientContext
// makes and schedules the start of one conversation per application name and device token, however
// often and from however many threads it is asked.
//
// Threads: any thread. One recursive lock guards the members and the counter; lookups run under
// it and call only the contexts' own leaf-locked accessors. No context is ever ended, polled or
// otherwise asked to take its processing lock while the set's lock is held: a context that holds
// its processing lock may call into the set, and a context's Disconnect may call back into the set
// through the automatic connection.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/IConnectionsSet.h"

namespace tvx
{

class CConnectionContextsVector;
class IConnection;
class ILogger;
class IMessagingProtocolManagement;

class CConnectionsSet : public IConnectionsSet
{
public:
    CConnectionsSet() = default;
    ~CConnectionsSet() override;
    CConnectionsSet(const CConnectionsSet&) = delete;
    CConnectionsSet& operator=(const CConnectionsSet&) = delete;

    // IConnectionsSet
    void AddContext(CMessagingConnectionContext* pContext) override;
    CMessagingConnectionContext*
    FindMatchingContext(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                        const char* szLocalAddress, const char* szServerAddress, int iTcpPort, int iUdpPort,
                        CStickyPtr<CMessagingConnectionContext>& Holder) override;
    CMessagingConnectionContext* FindContextById(int32_t iNumber,
                                                 CStickyPtr<CMessagingConnectionContext>& Holder) override;
    void DisconnectIfMember(CMessagingConnectionContext* pContext) override;
    int DisconnectByPriority(INetworkConnectionsProvider* pProvider, int32_t iPriority,
                             const char* szServerAddress, int iTcpPort, int iUdpPort,
                             CMessagingConnectionContext* pSpare) override;
    void RefileDatagramContext(CMessagingConnectionContext* pContext) override;

    void RemoveContext(CMessagingConnectionContext* pContext);
    CMessagingConnectionContext* FindContextByToken(uint32_t uiToken,
                                                    CStickyPtr<CMessagingConnectionContext>& Holder);
    CMessagingConnectionContext* FindContextByConnection(IConnection* pConnection,
                                                         CStickyPtr<CMessagingConnectionContext>& Holder);
    CMessagingConnectionContext* FindDatagramContext(INetworkConnectionsProvider* pProvider,
                                                     const wchar_t* wszInterfaceName,
                                                     const char* szLocalAddress, const char* szRemoteAddress,
                                                     int iRemotePort, int iLength,
                                                     CStickyPtr<CMessagingConnectionContext>& Holder);
    CMessagingConnectionContext* GetFcmClientContext(const char* szApplicationName, const char* szDeviceToken,
                                                     CStickyPtr<CMessagingConnectionContext>& Holder);
    void FindOrAddFcmClientContext(IMessagingProtocolManagement* pManager, ILogger* pLogger,
                                   const char* szApplicationName, const char* szDeviceToken);
    bool IsMember(CMessagingConnectionContext* pContext);
    size_t GetCount();
    // The last number handed out.
    int32_t GetLastNumber();

    void Poll();
    void CloseTrafficPeriods();
    void NotifyClockChange();
    // The device is neither announced to nor waiting for any member's peer any more.
    void HandleDeviceDisconnected(uint32_t uiDeviceId);
    void DisconnectContext(CMessagingConnectionContext* pContext);
    void DisconnectAll();
    // Ends every member whose accepted flag equals bAccepted.
    int DisconnectRemoteClients(bool bAccepted);
    int DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider, const char* szLocalAddress);

private:
    friend class CConnectionContextsVector;

    // Callers hold m_Lock. Takes the member out of both indexes; false for a non-member, which
    // keeps its reference.
    bool RemoveLocked(CMessagingConnectionContext* pContext);
    bool IsMemberLocked(CMessagingConnectionContext* pContext) const;
    // Callers hold m_Lock. Numbers the context, takes the set's reference and appends it.
    void InsertLocked(CMessagingConnectionContext* pContext);
    // Callers hold m_Lock. Files a member under its datagram port, or takes it out of its file.
    void FileLocked(CMessagingConnectionContext* pContext);
    // Callers hold m_Lock. Notes the member that owns the connection, sweeping out entries whose
    // members no longer own their connections when the index has grown past its bound.
    void IndexConnectionLocked(IConnection* pConnection, CMessagingConnectionContext* pContext);
    void UnfileLocked(CMessagingConnectionContext* pContext);
    CMessagingConnectionContext* FindFcmLocked(const char* szApplicationName,
                                               const char* szDeviceToken) const;
    void Snapshot(CConnectionContextsVector& Snapshot, CMessagingConnectionContext* pLeaveOut);

    CMutualExclusion m_Lock;
    // Guarded by m_Lock. Members in insertion order, each with one reference; the same members by
    // number.
    std::vector<CMessagingConnectionContext*> m_Members;
    std::unordered_map<int32_t, CMessagingConnectionContext*> m_ByNumber;
    // The members by the datagram port they were filed under (each file in insertion order), and
    // that port by member.
    std::unordered_map<int, std::vector<CMessagingConnectionContext*>> m_ByDatagramPort;
    std::unordered_map<CMessagingConnectionContext*, int> m_FiledPorts;
    // Members by a connection a lookup found them owning; an entry is trusted only while its member
    // still owns that connection, and a member's entries leave with it.
    std::unordered_map<IConnection*, CMessagingConnectionContext*> m_ByConnection;
    int32_t m_iNumberCounter = 0;
};

} // namespace tvx
