// The manager's network entities and its connection to a server on real interfaces: addresses
// come and go on veth interfaces of a network namespace that the test makes (never the machine's
// own), and the scripted peer plays the server inside it. Without a namespace these tests skip.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/network/ConnectionContextsVector.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/network/NetworkProvidersMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MonitorIdentification.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/NetworkEntitiesDoubles.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/transport/NetworkNamespace.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

using CContextHolder = CStickyPtr<CMessagingConnectionContext>;

// Gathers a report as plain text, because the steps hand back one string and the test that runs
// them judges it: "FAIL" anywhere in it fails the test.
struct SOutput
{
    std::string m_Text;
    // A command that exits with 0 leaves no line; another status adds a FAIL line and the steps go
    // on, so one failed setup command may be followed by failures it caused.
    void Run(const std::string& Command)
    {
        if (std::system((Command + " >/dev/null 2>&1").c_str()) != 0)
            m_Text += "FAIL command: " + Command + "\n";
    }
    // Adds a line either way and never stops the steps. The ok lines matter too: the tests look
    // for the last one to know that the steps ran to their end.
    bool Check(bool bCondition, const std::string& What)
    {
        m_Text += (bCondition ? "ok " : "FAIL ") + What + "\n";
        return bCondition;
    }
};

// Runs Step before each look at Condition and does not sleep by itself, so Step must do the pacing
// or the loop spins. Condition gets one last look after the deadline, which catches a change made
// during the final Step.
bool WaitFor(const std::function<bool()>& Condition, const std::function<void()>& Step)
{
    // Bounded: gives up after 10 s.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < Deadline)
    {
        Step();
        if (Condition())
            return true;
    }
    return Condition();
}

int Count(const std::vector<std::string>& Events, const std::string& Event)
{
    int iCount = 0;
    for (const std::string& Item : Events)
        iCount += Item == Event ? 1 : 0;
    return iCount;
}

// Walks one manager through addresses that appear, cannot be listened on, vanish and return. Its
// clock is moved by hand, so work happens only where a step polls the scheduler. The order
// matters: each check builds on the addresses and event totals left by the steps before it.
std::string AddressChangesSteps()
{
    SOutput Out;
    // Loopback starts down in a new network namespace, and traffic between the namespace's own
    // addresses passes through it.
    Out.Run("ip link set lo up");
    Out.Run("ip link add eth1 type veth peer name peer1");
    Out.Run("ip link add eth2 type veth peer name peer2");
    // Both ends of each pair are brought up, since a veth interface has a carrier only while its
    // peer is up too.
    for (const char* szName : {"eth1", "peer1", "eth2", "peer2"})
        Out.Run(std::string("ip link set ") + szName + " up");
    Out.Run("ip addr add 10.8.1.2/24 dev eth1");

    CSocketTrafficListener Traffic;
    CSocketConnectionsProvider Provider;
    Provider.SetTrafficListener(&Traffic);
    Provider.RefreshLocalAddresses();
    CManagerHolder Manager = MakeTestManager();
    Manager->Start();
    Manager->SetConnectionsProvider(&Provider);
    CNetworkProvidersMap* pMap = Manager->GetNetworkProviders();
    CStickyPtr<CChangesRecorder> Recorder(new CChangesRecorderObject());
    pMap->AddAddressChangesListener(&Provider, Recorder.Get());
    CStickyPtr<CNetworkRelatedEntities> Entities;
    pMap->FindOrAddEntities(&Provider, Entities);
    // Every address listens on the engine's port: a port of our choosing inside the namespace.
    int iPort = 12655;
    Out.Check(Entities && Entities->StartDatagramsListener(nullptr, nullptr, &iPort, Manager.Get()),
              "listening on every address");
    // The port is taken on one address before it comes: its listener cannot bind.
    const int iBlocker = socket(AF_INET, SOCK_DGRAM, 0);
    const int iFreeBind = 1;
    setsockopt(iBlocker, IPPROTO_IP, IP_FREEBIND, &iFreeBind, sizeof(iFreeBind));
    sockaddr_in Blocked{};
    Blocked.sin_family = AF_INET;
    Blocked.sin_port = htons(12655);
    inet_pton(AF_INET, "10.8.2.3", &Blocked.sin_addr);
    Out.Check(bind(iBlocker, reinterpret_cast<sockaddr*>(&Blocked), sizeof(Blocked)) == 0, "port taken");
    Out.Check(pMap->GetDatagramsListenerPort(&Provider, nullptr, "10.8.1.2") > 0, "first address listens");
    // The trigger by itself only asks for a scan; the scheduler pass after it does the work. Both
    // are needed for the checks that follow to see a result.
    auto Scan = [&]()
    {
        Manager->TriggerNetworkChangesScan();
        Manager->PollScheduler();
    };

    // Two new addresses: an entry and a listener each, every listener told once.
    const int iRuns = pMap->GetTestRuns();
    Out.Run("ip addr add 10.8.2.2/24 dev eth2");
    Out.Run("ip addr add 10.8.2.3/24 dev eth2");
    Scan();
    Out.Check(pMap->GetTestRuns() == iRuns + 1, "a trigger runs the test at the next pass");
    Out.Check(Count(Recorder->m_Events, "new 10.8.2.2") == 1 &&
                  Count(Recorder->m_Events, "new 10.8.2.3") == 0,
              "a new address told once, the one that cannot listen not yet");
    Out.Check(Entities->GetAddressList().IsRetryPending(), "a retry is pending");
    Out.Check(pMap->GetDatagramsListenerPort(&Provider, nullptr, "10.8.2.2") == 12655,
              "the new address listens");
    Scan();
    Out.Check(Count(Recorder->m_Events, "new 10.8.2.3") == 0, "still taken: still left out");
    // Closing the blocker frees the port while the addresses stay as they are, so the next scan
    // can succeed only by retrying the address left out earlier.
    close(iBlocker);
    Scan();
    // The total of 1 covers three scans: two while the port was taken, which told nothing, and
    // this one.
    Out.Check(Count(Recorder->m_Events, "new 10.8.2.3") == 1 &&
                  pMap->GetDatagramsListenerPort(&Provider, nullptr, "10.8.2.3") == 12655,
              "once free, the retry listens and tells once");
    CStickyPtr<IPacketsSender> Sender(Manager->CreatePacketsSender(&Provider, L"eth2", "10.8.2.2"));
    Out.Check(Sender && Sender->SetTarget("10.8.1.2", false, false, 9) &&
                  Sender->Send("x", 1, nullptr, nullptr) == 1,
              "a sender from the new address sends");
    // The sender is let go before its address is removed, so the later steps do not depend on a
    // socket it may hold.
    Sender = nullptr;

    // Contexts bound to the address that goes, and one bound elsewhere.
    CContextHolder Bound(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    // The two contexts have the same target address and settings and differ in port and local
    // address, so the local address set below is what should decide which one ends.
    Bound->StartUdpClientProtocol(Manager.Get(), true, nullptr, "10.8.1.9", 5000, nullptr, &Provider,
                                  ecfTvxBin);
    Bound->SetLocalAddressText("10.8.2.2");
    CContextHolder Elsewhere(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    Elsewhere->StartUdpClientProtocol(Manager.Get(), true, nullptr, "10.8.1.9", 5001, nullptr, &Provider,
                                      ecfTvxBin);
    Elsewhere->SetLocalAddressText("10.8.1.2");
    // The contexts were started directly and not through the manager's connect call, so the steps
    // put them into its set by hand.
    Manager->GetConnectionsSet()->AddContext(Bound.Get());
    Manager->GetConnectionsSet()->AddContext(Elsewhere.Get());

    Out.Run("ip addr del 10.8.2.2/24 dev eth2");
    Scan();
    Out.Check(Count(Recorder->m_Events, "lost 10.8.2.2") == 1, "the lost address told once");
    Out.Check(pMap->GetDatagramsListenerPort(&Provider, nullptr, "10.8.2.2") == 0, "its listener stopped");
    Out.Check(!Bound->IsActive() && Elsewhere->IsActive(), "exactly its contexts disconnected");
    // The port is free again: the lost address's socket is closed.
    Out.Run("ip addr add 10.8.2.2/24 dev eth2");
    Scan();
    // The total is 2 because the first arrival is still in the list: one event from then and one
    // from this return.
    Out.Check(Count(Recorder->m_Events, "new 10.8.2.2") == 2 &&
                  pMap->GetDatagramsListenerPort(&Provider, nullptr, "10.8.2.2") == 12655,
              "the address back, told again, on the same port");

    // Nothing changed: nothing is told.
    const size_t iEvents = Recorder->m_Events.size();
    Scan();
    Out.Check(Recorder->m_Events.size() == iEvents, "an unchanged scan tells nothing");

    // The test runs again 3 s after the triggered run.
    Manager->GetManualScheduler()->Advance(CNetworkProvidersMap::TEST_PERIOD_MICROSECONDS - 1);
    // The clock stands 1 microsecond short of the period, that is at 2,999,999 of 3,000,000. A run
    // that came too early would already be in iBefore, and the last microsecond would then add
    // none, so the check catches early and late runs alike.
    Manager->PollScheduler();
    const int iBefore = pMap->GetTestRuns();
    Manager->GetManualScheduler()->Advance(1);
    Manager->PollScheduler();
    Out.Check(pMap->GetTestRuns() == iBefore + 1, "the next run 3 s after the triggered one");

    // Only this context is still active; the other ended when its address was lost. Both
    // references are dropped before the manager releases its resources.
    Elsewhere->Disconnect();
    Bound = nullptr;
    Elsewhere = nullptr;
    Manager->ReleaseAllResources();
    Out.Check(Recorder->m_iDisconnects == 1, "release disconnects the listener");
    Out.Check(pMap->GetCount() == 0, "the map is empty after release");
    // The entities and the manager go first, while the provider and the traffic listener they were
    // given still exist as locals of this function.
    Entities = nullptr;
    Manager = nullptr;
    return Out.m_Text;
}

TEST(NetworkChangesNamespace, AddressesThatComeAndGoGetListenersAndEndTheirContexts)
{
    if (!CanMakeNetworkNamespace())
        GTEST_SKIP() << "network namespaces need root and a kernel that allows them";
    const std::string Output = RunInNetworkNamespace(AddressChangesSteps);
    EXPECT_EQ(Output.find("FAIL"), std::string::npos) << Output;
    // rfind with position 0 matches only at the very start, so this rejects a report that begins
    // with "failed" and not one that has the word further on.
    EXPECT_EQ(Output.rfind("failed", 0), std::string::npos) << Output;
    // An empty or cut-off report holds no FAIL either. Asking for the line of the last check
    // proves that the steps got to their end.
    EXPECT_NE(Output.find("ok the map is empty after release"), std::string::npos) << Output;
}

// The manager is declared last, so it is destroyed before the provider and the traffic listener.
// The destructor's body releases its resources earlier still, while all members are whole.
class ConnectToServerTest : public ::testing::Test
{
protected:
    ConnectToServerTest()
    {
        m_Provider.SetTrafficListener(&m_Traffic);
        m_Manager->Start();
        m_Manager->SetApplicationIdentity(14, L"TVX ActiveX Control", L"TVX", 5, 0x07010000);
    }
    ~ConnectToServerTest() override { m_Manager->ReleaseAllResources(); }
    // Gives null unless the set holds exactly one context, so a test that gets a pointer has also
    // checked the count. The raw pointer outlives the snapshot and keeps nothing alive; the tests
    // hold Link while they use it.
    CMessagingConnectionContext* OnlyContext()
    {
        CConnectionContextsVector Snapshot(*m_Manager->GetConnectionsSet());
        return Snapshot.GetCount() == 1 ? Snapshot[0] : nullptr;
    }

    CSocketTrafficListener m_Traffic;
    CSingleAddressProvider m_Provider;
    CManagerHolder m_Manager = MakeTestManager();
};

TEST_F(ConnectToServerTest, WithoutAnInterfaceListMessagePacketsUseOneContextStartedLater)
{
    // The server: a plain UDP socket on loopback with a port of the system's choosing.
    int iPort = 0;
    // The socket is open before the client starts, so the kernel queues the datagram until recv
    // asks for it, and one thread can play both sides.
    const int iServer = OpenLoopbackSocket(SOCK_DGRAM, iPort);
    ASSERT_GE(iServer, 0);

    // The third argument is the TCP port and the fourth the UDP port; transport 2 uses the latter,
    // so the 1 plays no part in where the datagram goes.
    const CStickyPtr<IDisconnectable> Link =
        m_Manager->StartConnectionToServer(&m_Provider, "127.0.0.1", 1, iPort, nullptr, false, 2, nullptr);
    ASSERT_TRUE(Link);
    CMessagingConnectionContext* pContext = OnlyContext();
    ASSERT_NE(nullptr, pContext);
    EXPECT_EQ(static_cast<IDisconnectable*>(pContext), Link.Get());
    EXPECT_FALSE(pContext->HasPacketStream());
    EXPECT_TRUE(pContext->IsServerConnection());
    // Not run at once: the start waits for the scheduler.
    EXPECT_FALSE(pContext->WasStartConnectionSent());
    // This pass runs the start that the connect call had only queued, which is why the flag is
    // false before it and true after it.
    m_Manager->PollScheduler();
    EXPECT_TRUE(pContext->WasStartConnectionSent());
    uint8_t Datagram[2048];
    // With a 5 s limit a datagram that never comes makes recv return -1, which fails the length
    // check below instead of hanging the test.
    timeval Wait{5, 0};
    setsockopt(iServer, SOL_SOCKET, SO_RCVTIMEO, &Wait, sizeof(Wait));
    const ssize_t iRead = recv(iServer, Datagram, sizeof(Datagram), 0);
    ASSERT_GT(iRead, 5);
    EXPECT_EQ(0, memcmp(Datagram, "TVX\x12", 4));
    close(iServer);
}

TEST_F(ConnectToServerTest, OverTcpThePeerProtocolIsOneAndTheContextRunsAtOnce)
{
    // No scheduler pass follows, so the values checked below must be in place when the call
    // returns. The test does not ask whether a TCP connection came about.
    const CStickyPtr<IDisconnectable> Link =
        m_Manager->StartConnectionToServer(&m_Provider, "127.0.0.1", 1, 1, nullptr, false, 1, nullptr);
    ASSERT_TRUE(Link);
    CMessagingConnectionContext* pContext = OnlyContext();
    ASSERT_NE(nullptr, pContext);
    EXPECT_EQ(etpTCP, pContext->GetTransportProtocol());
    EXPECT_EQ(1, pContext->GetTcpPort());
    EXPECT_EQ(ecfTvxBin, pContext->GetConnectionFormat());
}

TEST_F(ConnectToServerTest, AStoppingManagerConnectsNowhere)
{
    // The fixture's destructor releases the resources again, so this test also relies on a second
    // release being harmless.
    m_Manager->ReleaseAllResources();
    EXPECT_FALSE(
        m_Manager->StartConnectionToServer(&m_Provider, "127.0.0.1", 1, 1, nullptr, false, 2, nullptr));
}

// Where the peer keeps what it received, and its script.
std::string g_PeerFolder;

// Takes its folder from g_PeerFolder because the steps are passed on as a function without
// parameters. The peer runs as a separate process and must be ready before the manager connects;
// the manager's polling thread then does the sending while this thread reads the peer's output.
std::string ServerConnectionSteps()
{
    SOutput Out;
    Out.Run("ip link set lo up");
    // Without loopback's address the two Ethernet addresses are the only local addresses.
    Out.Run("ip addr del 127.0.0.1/8 dev lo");
    Out.Run("ip link add eth1 type veth peer name peer1");
    Out.Run("ip link add eth2 type veth peer name peer2");
    for (const char* szName : {"eth1", "peer1", "eth2", "peer2"})
        Out.Run(std::string("ip link set ") + szName + " up");
    Out.Run("ip addr add 10.8.1.2/24 dev eth1");
    Out.Run("ip addr add 10.8.2.2/24 dev eth2");
    const std::string Script = g_PeerFolder + "/script";
    FILE* pScript = fopen(Script.c_str(), "w");
    if (pScript == nullptr)
        return "FAIL script";
    fputs("expect MaintenanceMessage Type=\"Node Attributes\" flags=0x05 serial=1 "
          "ApplicationName=\"TVX ActiveX Control\" ProductName=TVX Version=7.1.0.0 TransportProtocol=UDP "
          "Platform=Win32 VersionNumber=117506048 DisconnectionTime=60\n",
          pScript);
    fclose(pScript);
    const std::string Ready = g_PeerFolder + "/ready";
    // The outer limit of 30 s is longer than the peer's own 20 s, so the peer can normally report
    // its timeout itself, and the reading loop below still ends if it hangs.
    const std::string Command = "timeout 30 python3 " TVX_SOURCE_DIR
                                "/tests/peers/scripted_peer.py --udp 10.8.1.2:12655 "
                                "--conversations 2 --timeout 20 --save " +
                                g_PeerFolder + " --ready " + Ready + " " + Script + " 2>&1";
    FILE* pPeer = popen(Command.c_str(), "r");
    if (pPeer == nullptr)
        return "FAIL peer";
    // The client must not start before the peer is ready. The step sleeps 10 ms between looks, and
    // the result is not used: a peer that never gets ready shows up in its exit status and output.
    WaitFor([&] { return access(Ready.c_str(), F_OK) == 0; }, [] { usleep(10000); });

    CSocketTrafficListener Traffic;
    CSocketConnectionsProvider Provider;
    Provider.SetTrafficListener(&Traffic);
    Provider.RefreshLocalAddresses();
    // This manager runs on the real clock with a polling thread, since no step here polls the
    // scheduler and this thread is soon blocked on the peer's output.
    CManagerHolder Manager = MakeTestManager(false);
    Manager->Start();
    Manager->SetApplicationIdentity(14, L"TVX ActiveX Control", L"TVX", 5, 0x07010000);
    Out.Check(Manager->StartPollingThreads(&Traffic, 1) == 1, "polling thread");
    Manager->SetConnectionsProvider(&Provider);
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"viewer";
    Identification.m_wsPassword = L"secret";
    CStickyPtr<IDisconnectable> Link(Manager->StartConnectionToServer(&Provider, "10.8.1.2", 12654, 12655,
                                                                      nullptr, false, 2, &Identification));
    Out.Check(static_cast<bool>(Link), "a server link");
    std::string PeerOutput;
    char Buffer[4096];
    // Reads until the peer closes its output, which also serves as the wait for its end. Only then
    // does pclose collect the exit status.
    while (fgets(Buffer, sizeof(Buffer), pPeer) != nullptr)
        PeerOutput += Buffer;
    const int iPeerStatus = pclose(pPeer);
    Out.Check(iPeerStatus == 0, "the peer heard from both addresses:\n" + PeerOutput);
    Out.Check(PeerOutput.find("10.8.1.2:") != std::string::npos &&
                  PeerOutput.find("10.8.2.2:") != std::string::npos,
              "one conversation from each local address");
    int iStatus = -1;
    const std::string Lint =
        RunCommand("xmllint --noout " + g_PeerFolder + "/1.xml " + g_PeerFolder + "/2.xml 2>&1", iStatus);
    Out.Check(iStatus == 0, "xmllint accepts the messages " + Lint);
    // Two local addresses give two contexts behind the one link. Loopback's address was removed
    // above so that it could not add a third.
    Out.Check(Manager->GetConnectionsSet()->GetCount() == 2, "two conversations");
    // A null link has already been reported as FAIL; the guard lets the remaining steps run and
    // the report come back.
    if (Link)
        Link->Disconnect();
    Link = nullptr;
    // Counted before ReleaseAllResources, so that an empty set is the work of the link's
    // Disconnect and not of the release.
    Out.Check(Manager->GetConnectionsSet()->GetCount() == 0, "disconnecting the link ends its conversations");
    Manager->ReleaseAllResources();
    Manager = nullptr;
    return Out.m_Text;
}

TEST(NetworkChangesNamespace, ConnectingToAServerOpensAConversationFromEachLocalAddress)
{
    if (!CanMakeNetworkNamespace())
        GTEST_SKIP() << "network namespaces need root and a kernel that allows them";
    int iFound = -1;
    // The && makes the status 0 only when both tools are found.
    RunCommand("command -v xmllint >/dev/null && command -v python3 >/dev/null", iFound);
    if (iFound != 0)
        GTEST_SKIP() << "xmllint and python3 are needed";
    // mkdtemp writes the folder's real name over the X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char szFolder[] = "/tmp/tvx-peer-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(szFolder));
    // Set before the steps run, since they build each of their paths from it.
    g_PeerFolder = szFolder;
    const std::string Output = RunInNetworkNamespace(ServerConnectionSteps);
    // The folder is removed before the checks; they need only the report, which is already in
    // Output.
    std::system(("rm -rf " + g_PeerFolder).c_str());
    EXPECT_EQ(Output.find("FAIL"), std::string::npos) << Output;
    EXPECT_EQ(Output.rfind("failed", 0), std::string::npos) << Output;
    EXPECT_NE(Output.find("ok disconnecting the link"), std::string::npos) << Output;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
