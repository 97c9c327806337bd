// Stand-ins for the automatic connection tests: the manager's connection set (numbers its
// contexts, finds and ends them the way the manager's set does), a manager whose local address
// report replays a list the test keeps, and a fake connection whose queue figures the test sets.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/ConnectionProbe.h"
#include "protocol/context/IConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "transport/NetworkAddressChangesListener.h"
#include "transport/NetworkConnectionsProvider.h"

namespace tvx::test
{

// Gives the automatic connection tests in-memory collaborators in place of the manager and the
// network. The set holds contexts by sticky pointer, the replay manager feeds listed addresses to
// a listener, the provider creates connections with adjustable queue figures and keeps them for
// the test, and the recorder logs state changes. Shared lists are guarded by plain, non-recursive
// mutexes, so calls that may come back into the same object (ending or polling a context,
// reporting an address) are made on copies or moved-out entries after the lock is released.
class CTestConnectionsSet : public IConnectionsSet
{
public:
    using CHolder = CStickyPtr<CMessagingConnectionContext>;

    // Contexts left in the set are disconnected, not merely released, when the set goes away.
    ~CTestConnectionsSet() override { DisconnectAll(); }

    // There is no duplicate check: adding a context twice gives it a new number and a second
    // entry.
    void AddContext(CMessagingConnectionContext* pContext) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        // Numbers start at 1 and are not reused when a member leaves: after adding 1 and 2 and
        // removing 2, the next context gets 3.
        pContext->SetCommandContextId(++m_iLastNumber);
        m_Members.emplace_back(pContext);
    }
    // Returns the first match in order of adding. On a miss the caller's holder is left as it
    // came, so go by the returned pointer.
    CMessagingConnectionContext* FindMatchingContext(INetworkConnectionsProvider* pProvider,
                                                     const wchar_t* wszInterfaceName,
                                                     const char* szLocalAddress, const char* szServerAddress,
                                                     int iTcpPort, int iUdpPort, CHolder& Holder) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        for (const CHolder& Member : m_Members)
        {
            // A null local address matches nothing, whereas a null interface name is compared as
            // an empty one and matches members that have no name.
            if (szLocalAddress != nullptr && Member->GetProvider() == pProvider &&
                Member->GetInterfaceName() == (wszInterfaceName != nullptr ? wszInterfaceName : L"") &&
                Member->GetLocalAddressText() == szLocalAddress &&
                IsFor(Member.Get(), szServerAddress, iTcpPort, iUdpPort))
            {
                // Copied into the caller's holder while the lock is held, so the returned pointer
                // does not depend on the set's own entry staying in place.
                Holder = Member;
                return Holder.Get();
            }
        }
        return nullptr;
    }
    // Looks for the number AddContext gave; 0 and the numbers of departed members find nothing
    // unless a context's number was changed elsewhere.
    CMessagingConnectionContext* FindContextById(int32_t iNumber, CHolder& Holder) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        for (const CHolder& Member : m_Members)
        {
            if (Member->GetCommandContextId() == iNumber)
            {
                Holder = Member;
                return Holder.Get();
            }
        }
        return nullptr;
    }
    // Does nothing for a context that is not in the set, so a repeated call neither disconnects
    // nor counts it again. When two threads race, just the one that removes the entry goes on to
    // disconnect.
    void DisconnectIfMember(CMessagingConnectionContext* pContext) override
    {
        // Declared outside the locked block so that the reference outlives the lock and Disconnect
        // runs without it.
        CHolder Removed;
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            for (auto Member = m_Members.begin(); Member != m_Members.end(); ++Member)
            {
                if (Member->Get() == pContext)
                {
                    Removed = std::move(*Member);
                    // Erasing invalidates the iterator, so the loop has to stop here.
                    m_Members.erase(Member);
                    break;
                }
            }
        }
        if (Removed)
        {
            // Counted before the call, so code that runs from within Disconnect already sees the
            // new figure.
            ++m_iDisconnected;
            Removed->Disconnect();
        }
    }
    // Ends the provider's contexts for this server whose priority value is iPriority or higher,
    // except pSpare, and returns how many. With iPriority 5, members at 5 and 7 go and one at 3
    // stays.
    int DisconnectByPriority(INetworkConnectionsProvider* pProvider, int32_t iPriority,
                             const char* szServerAddress, int iTcpPort, int iUdpPort,
                             CMessagingConnectionContext* pSpare) override
    {
        std::vector<CHolder> Ended;
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            // The loop header does not advance: erase already yields the next member, and stepping
            // again would skip one.
            for (auto Member = m_Members.begin(); Member != m_Members.end();)
            {
                if (Member->Get() != pSpare && (*Member)->GetProvider() == pProvider &&
                    IsFor(Member->Get(), szServerAddress, iTcpPort, iUdpPort) &&
                    (*Member)->GetPriority() >= iPriority)
                {
                    Ended.push_back(std::move(*Member));
                    Member = m_Members.erase(Member);
                }
                else
                {
                    ++Member;
                }
            }
        }
        for (CHolder& Context : Ended)
        {
            ++m_iDisconnected;
            Context->Disconnect();
        }
        return static_cast<int>(Ended.size());
    }

    // Members are found by walking them: nothing is filed by port.
    void RefileDatagramContext(CMessagingConnectionContext*) override {}

    // The manager's once-a-second poll: upkeep of every member, and ended members leave.
    void Poll()
    {
        // The pass walks a copy, so ProcessConnection can add or remove members without upsetting
        // the loop. A member that leaves during the pass is still processed from the copy.
        std::vector<CHolder> Members;
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            Members = m_Members;
        }
        for (CHolder& Member : Members)
        {
            Member->ProcessConnection();
            if (!Member->IsActive())
            {
                // Takes the lock itself and ignores a member that has already left the set during
                // ProcessConnection.
                DisconnectIfMember(Member.Get());
            }
        }
    }
    void DisconnectAll()
    {
        std::vector<CHolder> Members;
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            // The set is emptied before the first Disconnect, so a DisconnectIfMember call made
            // from there finds nothing and cannot end the context twice.
            Members.swap(m_Members);
        }
        for (CHolder& Member : Members)
        {
            Member->Disconnect();
        }
    }
    std::vector<CHolder> Members()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Members;
    }
    // Returns the first member with this address, or an empty holder, which the caller must test
    // before use.
    CHolder FindByLocalAddress(const std::string& Address)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        for (const CHolder& Member : m_Members)
        {
            if (Member->GetLocalAddressText() == Address)
                return Member;
        }
        return CHolder();
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Members.size();
    }

    // Counts contexts ended by DisconnectIfMember and DisconnectByPriority, including those Poll
    // drops; DisconnectAll does not add to it.
    std::atomic<int> m_iDisconnected{0};

private:
    // Host and port are tested separately, and either transport may satisfy each. A port of 0 is
    // ignored: with TCP 0 and UDP 7000 just the datagram port can match, and with both 0 nothing
    // does.
    static bool IsFor(CMessagingConnectionContext* pContext, const char* szServerAddress, int iTcpPort,
                      int iUdpPort)
    {
        if (szServerAddress == nullptr)
            return false;
        const bool bServer = pContext->GetTcpHostName() == szServerAddress ||
                             pContext->GetDatagramHostName() == szServerAddress;
        const bool bPort = (iTcpPort != 0 && pContext->GetTcpPort() == iTcpPort) ||
                           (iUdpPort != 0 && pContext->GetDatagramPort() == iUdpPort);
        return bServer && bPort;
    }

    // Guards m_Members and m_iLastNumber. Not recursive, so no method may call another locking
    // method while holding it.
    std::mutex m_Mutex;
    std::vector<CHolder> m_Members;
    int32_t m_iLastNumber = 0;
};

// One local address as the manager reports it.
struct SReportedAddress
{
    std::wstring m_Name;
    int32_t m_iOrder;
    int32_t m_iPriority;
    std::string m_Address;
};

// A manager whose local address report replays m_Addresses (as it is when the report runs).
class CAddressReplayManager : public CStandInManager
{
public:
    // Reports on the caller's thread and returns after the last address. An empty list makes no
    // listener call but still counts as a report.
    void ReportLocalAddresses(INetworkConnectionsProvider* pProvider,
                              INetworkAddressChangesListener* pListener) override
    {
        ++m_iReports;
        // Copied so that the listener runs without the lock and may call SetAddresses; the new
        // list then shows in the next report.
        std::vector<SReportedAddress> Addresses;
        {
            std::lock_guard<std::mutex> Guard(m_AddressMutex);
            Addresses = m_Addresses;
        }
        for (const SReportedAddress& Address : Addresses)
        {
            // The name and address pointers belong to the local copy and die when the report
            // returns.
            pListener->HandleNewNetworkAddress(pProvider, Address.m_Name.c_str(), Address.m_iOrder,
                                               Address.m_iPriority, Address.m_Address.c_str());
        }
    }
    // Just counts: the listener arrives as an argument of each report and is not stored, so there
    // is nothing to remove.
    void RemoveAddressChangesListener(INetworkConnectionsProvider*, INetworkAddressChangesListener*) override
    {
        ++m_iListenerRemovals;
    }
    bool IsStopping() override { return m_bStopping; }
    void SetAddresses(std::vector<SReportedAddress> Addresses)
    {
        std::lock_guard<std::mutex> Guard(m_AddressMutex);
        m_Addresses = std::move(Addresses);
    }

    std::atomic<int> m_iReports{0};
    std::atomic<int> m_iListenerRemovals{0};
    std::atomic<bool> m_bStopping{false};

private:
    std::mutex m_AddressMutex;
    std::vector<SReportedAddress> m_Addresses;
};

using CAddressReplayManagerObject = AutoDeleteThreadObjectImpl<CAddressReplayManager>;

// A connection whose queue figures the test sets.
class CFiguresConnection : public CFakeConnection
{
public:
    int GetCurrentWriteQueueLength() override { return m_iQueueLength; }
    uint64_t GetOldestQueuedDataTime() override { return m_uiOldest; }
    // Derived from the set length, not from m_iWriteRoom: with a maximum of 262144 and a length of
    // 1000 it gives 261144. A length above the maximum gives a negative result.
    int GetAvailableWriteQueueLength() override { return GetMaximumWriteQueueLength() - m_iQueueLength; }
    // Keeps what the base class discards, for the test to inspect. GetLocalAddress still answers
    // the base's fixed address.
    void SetLocalAddress(const char* szAddress) override
    {
        m_LocalAddress = szAddress != nullptr ? szAddress : "";
    }
    void SetInterfaceName(const wchar_t* wszName) override
    {
        m_InterfaceName = wszName != nullptr ? wszName : L"";
    }

    std::string m_LocalAddress;
    std::wstring m_InterfaceName;

    std::atomic<int> m_iQueueLength{0};
    std::atomic<uint64_t> m_uiOldest{0};
};

using CFiguresConnectionObject = AutoDeleteThreadObjectImpl<CFiguresConnection>;

// A provider whose reliable connections are figures connections the test keeps.
class CFiguresConnectionsProvider : public INetworkConnectionsProvider
{
public:
    IInternetConnection* CreateReliableConnection() override
    {
        auto* pConnection = new CFiguresConnectionObject();
        std::lock_guard<std::mutex> Guard(m_Mutex);
        // The list takes its reference before the plain pointer goes out, so the connection stays
        // available to the test after its user drops it.
        m_Connections.emplace_back(pConnection);
        return pConnection;
    }
    // Servers, datagram listeners and senders are not provided: their creators return null, and
    // the remaining queries give 0, false or null.
    IConnectionsListener* CreateConnectionsServer(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* CreateDatagramsListener(const wchar_t*, const char*, int*, int, IPacketParser*) override
    {
        return nullptr;
    }
    IPacketsSender* CreateDatagramSender() override { return nullptr; }
    void SetReservedValue(uint32_t) override {}
    int GetReservedKind() override { return 0; }
    bool IsReservedFeatureOn() override { return false; }
    int GetSendCopyOptions() override { return 0; }
    int RefreshLocalAddresses() override { return 0; }
    bool IsLocalAddress(const char*) override { return false; }
    bool GetLocalAddress(int, char*) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
    int GetDnsServerAddresses(const wchar_t*, const char*, std::vector<std::string>*) override { return 0; }
    int GetDefaultInterfaceOrder() override { return 0; }

    // In order of creation, so the test can pick a connection by its index.
    std::vector<CStickyPtr<CFiguresConnection>> Connections()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Connections;
    }

private:
    std::mutex m_Mutex;
    std::vector<CStickyPtr<CFiguresConnection>> m_Connections;
};

// Records what a connection listener is told.
class CProbeRecorder : public IConnectionProbe
{
public:
    struct SCall
    {
        // A plain pointer without a reference: fit for comparing identities, not for keeping the
        // context alive.
        CMessagingConnectionContext* m_pContext;
        std::string m_Source;
        int32_t m_iPriority;
        bool m_bConnected;
    };
    void HandleConnectionStateChange(CMessagingConnectionContext* pContext, const char* szSourceAddress,
                                     int32_t iPriority, bool bConnected) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        // A null source is stored as an empty string, so the record does not tell the two apart.
        m_Calls.push_back(
            {pContext, szSourceAddress != nullptr ? szSourceAddress : "", iPriority, bConnected});
    }
    std::vector<SCall> Calls()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Calls;
    }

private:
    std::mutex m_Mutex;
    std::vector<SCall> m_Calls;
};

using CProbeRecorderObject = AutoDeleteThreadObjectImpl<CProbeRecorder>;

} // namespace tvx::test
