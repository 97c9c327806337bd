// The automatic connection over real TCP, inside a network namespace that the test makes: the
// paths, the server and every address change stay inside it.
#include "protocol/context/AutomaticConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/AutomaticConnectionDoubles.h"
#include "tests/transport/NetworkNamespace.h"
#include "transport/ConnectionsListener.h"
#include "transport/InternetConnection.h"
#include "transport/NetworkInterfaces.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CanMakeNetworkNamespace;
using test::CStandInManager;
using test::CTestConnectionsSet;
using test::RunInNetworkNamespace;
using CContextHolder = CStickyPtr<CMessagingConnectionContext>;

// The veth ends that carry the test server's own address are not paths of the client.
bool IsServerInterface(const wchar_t* wszName)
{
    // rfind with position 0 can only match at the start, so this is a prefix test: "srv1" and
    // "srvt" match, "eth1" does not. A null name counts as not the server's.
    return wszName != nullptr && std::wstring(wszName).rfind(L"srv", 0) == 0;
}

// The manager's network entities: they pass the interface list's reports on to the registered
// listener, leaving out the server's interfaces.
class CAddressChangesRelay : public INetworkAddressChangesListener
{
public:
    void Disconnect() override {}
    void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszName,
                                 int32_t iOrder, int32_t iPriority, const char* szAddress) override
    {
        // The target is null once the manager has removed the listener; reports that come later
        // are dropped.
        if (m_pTarget != nullptr && !IsServerInterface(wszName))
            m_pTarget->HandleNewNetworkAddress(pProvider, wszName, iOrder, iPriority, szAddress);
    }
    void HandleLocalAddressList(INetworkConnectionsProvider* pProvider, const wchar_t* wszName,
                                int32_t iOrder, int32_t iPriority, const char* szAddress) override
    {
        if (m_pTarget != nullptr && !IsServerInterface(wszName))
            m_pTarget->HandleLocalAddressList(pProvider, wszName, iOrder, iPriority, szAddress);
    }
    // A plain pointer that holds no reference, so it does not add to the count checked at the end
    // of the test.
    INetworkAddressChangesListener* m_pTarget = nullptr;
};

using CAddressChangesRelayObject = AutoDeleteThreadObjectImpl<CAddressChangesRelay>;

// The client side of the manager: reports the provider's current local addresses with their
// interface kind and order, and drives its contexts on their connections' events.
class CNamespaceManager : public CStandInManager, public IConnectionProtocolManagement
{
public:
    void ReportLocalAddresses(INetworkConnectionsProvider* pProvider,
                              INetworkAddressChangesListener* pListener) override
    {
        ++m_iReports;
        INetworkInterfaces* pInterfaces = pProvider->GetNetworkInterfaces();
        if (pInterfaces == nullptr)
            return;
        // Holds copies of the strings, because the listener is called only after the walk over the
        // interface list; a list that changes during a report cannot upset the index loop.
        struct SEntry
        {
            std::wstring m_Name;
            int32_t m_iOrder;
            int32_t m_iKind;
            std::string m_Address;
        };
        std::vector<SEntry> Entries;
        for (int i = 0; i < pInterfaces->GetCount(); ++i)
        {
            const char* szAddress = pInterfaces->GetAddress(i);
            const wchar_t* wszName = pInterfaces->GetName(i);
            // Leaves out entries without an address, the server's ends, and addresses that the
            // provider does not count as local at this moment.
            if (szAddress != nullptr && *szAddress != 0 && !IsServerInterface(wszName) &&
                pProvider->IsLocalAddress(szAddress))
                Entries.push_back({wszName, pInterfaces->GetOrder(i), pInterfaces->GetKind(i), szAddress});
        }
        // The interface kind goes into the priority argument, which is why the test can compare
        // GetBestPriority() with interface kinds.
        for (const SEntry& Entry : Entries)
            pListener->HandleNewNetworkAddress(pProvider, Entry.m_Name.c_str(), Entry.m_iOrder, Entry.m_iKind,
                                               Entry.m_Address.c_str());
    }
    void RemoveAddressChangesListener(INetworkConnectionsProvider*, INetworkAddressChangesListener*) override
    {
        // The test expects exactly one removal over the whole run. Clearing the relay's target
        // keeps later address changes away from the ended connection.
        ++m_iListenerRemovals;
        if (m_pRelay != nullptr)
            m_pRelay->m_pTarget = nullptr;
    }
    void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                  IInternetConnection* pConnection, int iEvent,
                                  CSocketConnectionsProvider*) override
    {
        // The holder keeps the context alive while its event is handled, even if the set lets go
        // of it meanwhile. Events of a connection that no context owns are ignored.
        CContextHolder Context = FindOwner(pConnection);
        if (!Context)
            return;
        if (iEvent == eceReadable)
        {
            // Reading runs under the context's processing lock; the output branch below takes no
            // lock here.
            CMutualExclusionLock Lock(Context->GetProcessingLock());
            Context->Conversation();
        }
        else if (iEvent == eceWritable)
        {
            Context->HandleOutputReady();
        }
        else if (iEvent == eceClosed)
        {
            // Termination follows only when the report returns true.
            if (Context->ReportConnectionStatus(false))
                HandleConnectionTermination(Context.Get());
        }
    }
    // The upkeep pass; a client whose connection is open counts as connected.
    void Poll()
    {
        m_pSet->Poll();
        for (const CContextHolder& Context : m_pSet->Members())
        {
            CStickyPtr<IInternetConnection> Connection;
            // The connection is fetched before its state is read, as the holder is empty when
            // there is none. An open connection is reported again on each pass.
            if (Context->IsActive() && Context->GetConnection(Connection) != nullptr &&
                Connection->GetConnectionState() == ecsOpen)
                Context->ReportConnectionStatus(true);
        }
    }

    // Neither pointer owns its object; the test declares the set before the manager, so the set is
    // destroyed after it.
    CTestConnectionsSet* m_pSet = nullptr;
    CAddressChangesRelay* m_pRelay = nullptr;
    int m_iReports = 0;
    int m_iListenerRemovals = 0;

private:
    // Returns an empty holder when no member owns the connection.
    CContextHolder FindOwner(IInternetConnection* pConnection)
    {
        for (const CContextHolder& Context : m_pSet->Members())
        {
            if (Context->IsOwnConnection(pConnection))
                return Context;
        }
        return CContextHolder();
    }
};

using CNamespaceManagerObject = AutoDeleteThreadObjectImpl<CNamespaceManager>;

// The server: accepts, counts the bytes each source address sends, and stops reading from a
// source address while it is stalled.
class CPathServer : public IConnectionProtocolManagement
{
public:
    void ManageConnectionProtocol(bool bAccepted, const char*, const char* szRemoteAddress, int, const char*,
                                  int, IInternetConnection* pConnection, int iEvent,
                                  CSocketConnectionsProvider*) override
    {
        if (iEvent == eceOpened && bAccepted)
        {
            // The stored holder keeps the accepted connection alive until its entry is erased.
            m_Peers[pConnection] = {CStickyPtr<IInternetConnection>(pConnection), szRemoteAddress};
            m_Accepted.insert(szRemoteAddress);
            return;
        }
        // Events for connections that were never accepted here, or are already erased, end at this
        // point.
        auto Peer = m_Peers.find(pConnection);
        if (Peer == m_Peers.end())
            return;
        // Skipping the read leaves the data in the socket, so TCP stops the sender and its queue
        // grows; that is the whole stall.
        if (iEvent == eceReadable && m_Stalled.count(Peer->second.m_Remote) == 0)
        {
            Drain(Peer->second);
        }
        else if (iEvent == eceClosed)
        {
            // Disconnected through the entry first; erasing it then gives up the server's
            // reference and makes the iterator invalid.
            Peer->second.m_Connection->Disconnect();
            m_Peers.erase(Peer);
        }
    }
    void Resume(const std::string& Remote)
    {
        // The mark goes first, then the waiting data is read at once, because the readable event
        // ignored during the stall may not be repeated.
        m_Stalled.erase(Remote);
        for (auto& Peer : m_Peers)
        {
            if (Peer.second.m_Remote == Remote)
                Drain(Peer.second);
        }
    }
    // Looks at live connections only; m_Accepted also remembers closed ones.
    bool IsConnectedFrom(const std::string& Remote)
    {
        for (auto& Peer : m_Peers)
        {
            if (Peer.second.m_Remote == Remote)
                return true;
        }
        return false;
    }
    void Stop()
    {
        for (auto& Peer : m_Peers)
            Peer.second.m_Connection->Disconnect();
        m_Peers.clear();
    }

    struct SPeer
    {
        CStickyPtr<IInternetConnection> m_Connection;
        std::string m_Remote;
    };
    // Keyed by the raw pointer; as the entry holds a reference, the address cannot be reused by
    // another connection while the entry exists.
    std::map<IInternetConnection*, SPeer> m_Peers;
    std::set<std::string> m_Accepted;
    std::set<std::string> m_Stalled;
    // Totals per source address over all its connections, so they go on growing across reconnects.
    std::map<std::string, int64_t> m_BytesFrom;

private:
    void Drain(SPeer& Peer)
    {
        char Buffer[65536];
        int iRead;
        // Reads until nothing more is there, as one event may stand for more than one buffer. The
        // bytes are counted and dropped.
        while ((iRead = Peer.m_Connection->Receive(Buffer, sizeof(Buffer))) > 0)
            m_BytesFrom[Peer.m_Remote] += iRead;
    }
};

// The number includes ".", ".." and the descriptor of the open directory itself: with 0, 1 and 2
// open it is 6. Only the difference between two calls means something.
int CountOpenDescriptors()
{
    int iCount = 0;
    if (DIR* pDirectory = opendir("/proc/self/fd"))
    {
        while (readdir(pDirectory) != nullptr)
            ++iCount;
        closedir(pDirectory);
    }
    return iCount;
}

// Each client address lies in a /24 of its own, so the address alone tells which interface a path
// uses.
const char* const ETH1 = "10.7.1.2";
const char* const ETH2 = "10.7.2.2";
const char* const TUN1 = "10.7.3.2";
const char* const LOOPBACK = "127.0.0.1";
// Sits on srv1, the peer of eth1. It is local to the namespace, so the paths from the other
// interfaces reach it too.
const char* const SERVER = "10.7.1.1";

// Reports in text, not through test assertions: each check adds a line starting with "ok " or
// "FAIL ", and the test below searches that text.
std::string AutomaticPathsSteps()
{
    std::string Output;
    auto Run = [&](const std::string& Command)
    {
        // A failed command is noted and the steps go on; a successful one adds nothing.
        if (std::system((Command + " >/dev/null 2>&1").c_str()) != 0)
            Output += "FAIL command: " + Command + "\n";
    };
    auto Check = [&](bool bCondition, const std::string& What)
    {
        Output += (bCondition ? "ok " : "FAIL ") + What + "\n";
        // Handed back so that a step the rest depends on can stop the run.
        return bCondition;
    };
    // Loopback runs without its address at first, so that the Ethernet paths are the best ones.
    Run("ip link set lo up");
    // Linux gives loopback this address when the interface comes up, so it can only be removed
    // after that.
    Run("ip addr del 127.0.0.1/8 dev lo");
    Run("ip link add eth1 type veth peer name srv1");
    Run("ip link add eth2 type veth peer name srv2");
    Run("ip link add tun1 type veth peer name srvt");
    Run("ip addr add 10.7.1.2/24 dev eth1");
    Run("ip addr add 10.7.2.2/24 dev eth2");
    Run("ip addr add 10.7.3.2/24 dev tun1");
    Run("ip addr add 10.7.1.1/24 dev srv1");
    // Both ends of a veth pair must be up before either has a carrier.
    for (const char* szName : {"eth1", "srv1", "eth2", "srv2", "tun1", "srvt"})
        Run(std::string("ip link set ") + szName + " up");

    CSocketTrafficListener ServerListener;
    CSocketTrafficListener ClientListener;
    CSocketConnectionsProvider ServerProvider;
    CSocketConnectionsProvider ClientProvider;
    // Each side has its own listener, so Pump can serve client and server in turn on one thread.
    ServerProvider.SetTrafficListener(&ServerListener);
    ClientProvider.SetTrafficListener(&ClientListener);
    ClientProvider.RefreshLocalAddresses();
    INetworkInterfaces* pInterfaces = ClientProvider.GetNetworkInterfaces();
    if (!Check(pInterfaces != nullptr, "interface list"))
        return Output;
    // Taken after the listeners and providers exist and before the first server socket, so the
    // last check compares like with like.
    const int iBaseDescriptors = CountOpenDescriptors();

    CPathServer Server;
    // Port 0 lets the system pick a free port, which the call writes back.
    int iPort = 0;
    IConnectionsListener* pServer = ServerProvider.CreateConnectionsServer(SERVER, &iPort, &Server);
    if (!Check(pServer != nullptr && iPort != 0, "server listens"))
        return Output;
    // A reference of the test's own, given back next to the end.
    pServer->AddRef();

    CTestConnectionsSet Set;
    CStickyPtr<CRecordingLogger> Logger(new CRecordingLoggerObject(0));
    CStickyPtr<CNamespaceManager> Manager(new CNamespaceManagerObject());
    CStickyPtr<CAddressChangesRelay> Relay(new CAddressChangesRelayObject());
    Manager->m_pSet = &Set;
    Manager->m_pRelay = Relay.Get();
    CStickyPtr<CAutomaticConnection> Automatic(new AutoDeleteThreadObjectImpl<CAutomaticConnection>());
    Automatic->SetConnectionsProvider(&ClientProvider);
    Automatic->SetServerAddress(SERVER);
    Automatic->SetPorts(iPort, 0);
    Automatic->SetTransportKind(eatkTcp);
    Automatic->SetDefaultConnectionFormat(ecfTvxBin);
    Automatic->SetProtocolManager(Manager.Get());
    Automatic->SetLogger(Logger.Get());
    Automatic->SetConnectionsSet(&Set);
    // The automatic connection has to exist before the relay points to it, and the relay is
    // complete before the interface list gets it as handler.
    Relay->m_pTarget = Automatic.Get();
    pInterfaces->SetChangesHandler(Relay.Get());

    // Socket events and the upkeep passes, until the condition holds or 10 s have passed.
    auto Pump = [&](const std::function<bool()>& Condition)
    {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < Deadline)
        {
            // Both sides run on this thread, so neither advances unless its listener is served
            // here. The upkeep pass comes after the events, and the condition is judged last.
            ClientListener.Wait(2);
            ServerListener.Wait(2);
            Manager->Poll();
            if (Condition())
                return true;
        }
        return false;
    };
    auto AddressesChanged = [&]()
    {
        // The steps call this after an ip command, so address changes arrive at known points and
        // not in the middle of a check.
        pInterfaces->CheckForChanges();
        ClientProvider.RefreshLocalAddresses();
    };
    auto ConnectedFrom = [&](std::set<std::string> Addresses)
    {
        std::set<std::string> Connected;
        for (const CContextHolder& Context : Set.Members())
        {
            if (Context->IsConnected())
                Connected.insert(Context->GetLocalAddressText());
        }
        return Connected == Addresses &&
               Automatic->GetConnectionsCount() == static_cast<int>(Addresses.size());
    };
    auto Logged = [&](const std::string& Text)
    {
        // Searches everything logged since the start, so a text once logged is found from then on.
        for (const auto& Message : Logger->Messages())
        {
            if (Message.m_sText.find(Text) != std::string::npos)
                return true;
        }
        return false;
    };

    // First round: one path per usable address; the two Ethernet paths stay side by side and the
    // tunnel path goes.
    Manager->ReportLocalAddresses(&ClientProvider, Automatic.Get());
    Check(Pump(
              [&] {
                  return ConnectedFrom({ETH1, ETH2}) && !Set.FindByLocalAddress(TUN1);
              }),
          "both Ethernet paths connected, tunnel path ended");
    Check(Automatic->GetBestPriority() == enikEthernet, "best priority is Ethernet");
    // Needs its own wait: the client can be connected before the server has handled the accept.
    Check(Pump([&] { return Server.IsConnectedFrom(ETH1) && Server.IsConnectedFrom(ETH2); }),
          "server sees one connection from each Ethernet address");

    // A worse address that appears while paths are connected is refused.
    Run("ip addr add 10.7.4.2/24 dev tun1");
    AddressesChanged();
    // Checked without waiting. The log line shows that the address was noticed and refused, not
    // just missed.
    Check(!Set.FindByLocalAddress("10.7.4.2") &&
              Logged("Automatic connection found new lower priority network address"),
          "worse new address refused");

    // A stalled path: the server stops reading from eth1 while it queues data.
    CContextHolder Eth1 = Set.FindByLocalAddress(ETH1);
    // These holders keep the two contexts alive beyond the point where their paths end, so they
    // are cleared before the final counts.
    CContextHolder Eth2 = Set.FindByLocalAddress(ETH2);
    if (!Check(Eth1 && Eth2, "paths found"))
        return Output;
    // Marked before the first block is sent, so none of this data is read early.
    Server.m_Stalled.insert(ETH1);
    std::vector<uint8_t> Block(65536, 0x5A);
    int64_t iQueuedOnEth1 = 0;
    // Until the connection's own queue is full; the loop ends by itself in any case.
    for (int i = 0; i < 1024; ++i)
    {
        // A refused block means the queue is full. If that never happened, the loop would stop
        // after 1024 blocks of 64 KiB, which is 64 MiB.
        if (!Eth1->SendRawMessage(Block.data(), static_cast<int32_t>(Block.size()), nullptr))
            break;
        // Only accepted blocks count, because the drain check later expects each of these bytes to
        // arrive.
        iQueuedOnEth1 += static_cast<int64_t>(Block.size());
        ClientListener.Wait(0);
        ServerListener.Wait(0);
    }
    Check(Eth1->GetCurrentWriteQueueLength() > 0, "stalled path holds queued data");
    bool bAllOnEth2 = true;
    int64_t iSentOnEth2 = 0;
    for (int i = 0; i < 16; ++i)
    {
        CContextHolder Holder;
        // Asked of the stalled context on purpose: it has to name the other path. The holder keeps
        // the answer alive for the send.
        CMessagingConnectionContext* pEffective = Eth1->GetEffectiveContext(Holder);
        bAllOnEth2 = bAllOnEth2 && pEffective == Eth2.Get();
        // At most 16 times 1000 bytes; a refused send is left out of the sum so that the wait
        // below can be met.
        if (pEffective->SendRawMessage(Block.data(), 1000, nullptr))
            iSentOnEth2 += 1000;
    }
    Check(bAllOnEth2, "sends move to the other path while one stalls");
    // At least, not exactly, since the total also includes whatever this address sent earlier.
    Check(Pump([&] { return Server.m_BytesFrom[ETH2] >= iSentOnEth2; }), "other path delivers");
    Server.Resume(ETH1);
    // Both ends are checked: nothing left in the client's queue, and each accepted byte counted by
    // the server.
    Check(Pump([&]
               { return Eth1->GetOldestQueuedDataTime() == 0 && Server.m_BytesFrom[ETH1] >= iQueuedOnEth1; }),
          "stalled path drains completely once read");

    // A better address appears: its path displaces both Ethernet paths.
    Run("ip addr add 127.0.0.1/8 dev lo");
    AddressesChanged();
    // The size of the set shows that the displaced contexts are gone, not merely unconnected.
    Check(Pump([&] { return ConnectedFrom({LOOPBACK}) && Set.Size() == 1; }),
          "loopback path displaces the others");
    Check(Automatic->GetBestPriority() == enikLoopback, "best priority is loopback");

    // Losing the last path starts a new scan, which does not reuse the lost address.
    Run("ip addr del 127.0.0.1/8 dev lo");
    AddressesChanged();
    Check(Pump(
              [&] {
                  return ConnectedFrom({ETH1, ETH2}) && !Set.FindByLocalAddress(LOOPBACK);
              }),
          "new scan reconnects over Ethernet");

    // Addresses dropped and added again, several times.
    for (int iRound = 0; iRound < 3; ++iRound)
    {
        const std::string Round = " (round " + std::to_string(iRound) + ")";
        Run("ip addr del 10.7.2.2/24 dev eth2");
        AddressesChanged();
        // With one Ethernet path still up, the tunnel addresses must stay unused.
        Check(Pump([&] { return ConnectedFrom({ETH1}) && !Set.FindByLocalAddress(ETH2); }),
              "eth2 dropped" + Round);
        Run("ip addr del 10.7.1.2/24 dev eth1");
        AddressesChanged();
        // tun1 has carried a second address since the refused one was added; with Ethernet gone
        // both are usable, so two paths are expected.
        Check(Pump([&] { return ConnectedFrom({TUN1, "10.7.4.2"}); }), "tunnel paths take over" + Round);
        Run("ip addr add 10.7.1.2/24 dev eth1");
        Run("ip addr add 10.7.2.2/24 dev eth2");
        AddressesChanged();
        // A set size of 2 means that both tunnel contexts have left again.
        Check(Pump(
                  [&] {
                      return ConnectedFrom({ETH1, ETH2}) && Set.Size() == 2;
                  }),
              "Ethernet paths back" + Round);
    }
    // Many paths have come and gone by now; the ids of the ended ones must have been dropped along
    // the way.
    Check(Automatic->GetOpenedIds().size() == 2, "only the live paths are remembered");

    // The end: every path goes, and nothing is left behind.
    Eth1 = nullptr;
    // Still the contexts of the first round; holding them would keep their references and spoil
    // the checks below.
    Eth2 = nullptr;
    Automatic->Disconnect();
    // No pumping in between, so Disconnect has to end the paths before it returns.
    Check(Set.Size() == 0 && Manager->m_iListenerRemovals == 1, "disconnect ends every path");
    // A connection whose source address went away before it closed cannot tell the server.
    Check(Pump(
              [&]
              {
                  for (auto& Peer : Server.m_Peers)
                  {
                      // The loopback address was removed and not added again, unlike the Ethernet
                      // ones, so its server-side entry may remain until Stop.
                      if (Peer.second.m_Remote != LOOPBACK)
                          return false;
                  }
                  return true;
              }),
          "server sees every connection close");
    // AddRef returns the new count: one for the holder and one for this call make 2, and a
    // forgotten reference would make it 3. The Release that follows undoes the call.
    Check(Automatic->AddRef() == 2, "no context holds the automatic connection");
    Automatic->Release();
    Automatic = nullptr;
    // The interface list must let go of the relay before the relay is destroyed at the end of this
    // function.
    pInterfaces->SetChangesHandler(nullptr);
    Check(Manager->AddRef() == 2, "no context holds the manager");
    Manager->Release();
    // Accepted connections, the listener and the test's own reference all have to go before the
    // descriptors are counted again.
    Server.Stop();
    pServer->Disconnect();
    pServer->Release();
    Check(CountOpenDescriptors() == iBaseDescriptors, "no socket left open");
    return Output;
}

TEST(AutomaticConnectionNamespace, PathsFollowTheLocalAddressesOfANamespace)
{
    if (!CanMakeNetworkNamespace())
        GTEST_SKIP() << "network namespaces need root and a kernel that allows them";
    const std::string Output = RunInNetworkNamespace(AutomaticPathsSteps);
    // The whole output is attached, so a failure shows each step up to it.
    EXPECT_EQ(Output.find("FAIL"), std::string::npos) << Output;
    // Again a prefix test; the lower-case word would slip past the search for "FAIL".
    EXPECT_EQ(Output.rfind("failed", 0), std::string::npos) << Output;
    // The last step's line has to be there, since a run that broke off early might contain no
    // "FAIL" at all.
    EXPECT_NE(Output.find("ok no socket left open"), std::string::npos) << Output;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
