/*
 * Drives a CAutomaticConnection against test doubles and checks which network paths to a server it
 * opens, keeps, ends and picks for sending. Local addresses flow from the replay manager into the
 * object, which opens one messaging context per address and puts it in the connections set. Status
 * reports on those contexts come back to the object as their state listener and can move its best
 * priority, end other paths or start a new address scan. The tests read the outcome from the set,
 * the recorded listener calls, the log and the manager's report counter. Later tests skip the
 * opening step, build connected paths by hand and check how the queue figures, round trip times or
 * a random draw choose between them.
 */
#include "protocol/context/AutomaticConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Randomizer.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/stream/BiPacketStream.h"
#include "records/DeviceEnumerations.h"
#include "records/MonitorIdentification.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/AutomaticConnectionDoubles.h"
#include "tests/protocol/ConversationTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CAddressReplayManager;
using test::CAddressReplayManagerObject;
using test::CFiguresConnection;
using test::CFiguresConnectionObject;
using test::CFiguresConnectionsProvider;
using test::CProbeRecorder;
using test::CProbeRecorderObject;
using test::CTestConnectionsSet;
using test::SReportedAddress;
using CAutomaticConnectionObject = AutoDeleteThreadObjectImpl<CAutomaticConnection>;
using CContextHolder = CStickyPtr<CMessagingConnectionContext>;

// The two numbers are the interface order and the priority, and a smaller priority value is the
// better one. LO (0) therefore beats the three eth addresses (1), which beat WLAN0 (2), with
// UNNAMED (5) last. The tests lean on these relations, so changing a number here changes which
// paths are expected to survive.
const SReportedAddress ETH0{L"eth0", 2, 1, "10.1.0.2"};
const SReportedAddress ETH1{L"eth1", 2, 1, "10.2.0.2"};
const SReportedAddress ETH2{L"eth2", 2, 1, "10.4.0.2"};
const SReportedAddress WLAN0{L"wlan0", 3, 2, "10.3.0.2"};
const SReportedAddress LO{L"lo", 1, 0, "127.0.0.1"};
const SReportedAddress UNNAMED{L"", 0, 5, "10.5.0.2"};

// Draws the values it is given, in turn.
class CScriptedRandomizer : public IRandomizer
{
public:
    // The list must hold at least one value, because Random() takes its index modulo the size.
    explicit CScriptedRandomizer(std::vector<int32_t> Values)
        : m_Values(std::move(Values))
    {
    }
    // The index wraps round, so a script of {0} answers 0 for as long as it is asked.
    int32_t Random() override { return m_Values[m_uiNext++ % m_Values.size()]; }
    int64_t GetSeedValue() override { return 0; }
    int32_t TransformValue(int32_t iValue) override { return iValue; }

private:
    std::vector<int32_t> m_Values;
    size_t m_uiNext = 0;
};

// Each test gets a fresh object already configured for TCP with path pruning on; tests that need
// another transport call Configure again or change a single setting.
class AutomaticConnectionTest : public ::testing::Test
{
protected:
    AutomaticConnectionTest()
        : m_pLogger(new CRecordingLoggerObject(0))
        , m_pManager(new CAddressReplayManagerObject())
        , m_pListener(new CProbeRecorderObject())
    {
        // A recognisable value: the first test reads 90 back from each opened context to show that
        // the contexts take their disconnection time from the manager.
        m_pManager->m_iDisconnectionTime = 90;
        m_Identification.m_wsUserName = L"viewer";
        m_pAuto = new CAutomaticConnectionObject();
        Configure(eatkTcp, 0);
    }
    ~AutomaticConnectionTest() override
    {
        // The object is disconnected before the set is emptied. After Disconnect it no longer
        // opens anything on a report, so ending the remaining contexts cannot make it start a scan
        // that refills the set during teardown.
        m_pAuto->Disconnect();
        m_Set.DisconnectAll();
    }

    // Can be called again in the middle of a test to switch the transport kind. Paths that exist
    // by then stay as they are; the new kind applies to those opened later.
    void Configure(int32_t iKind, int32_t iKeepAll)
    {
        m_pAuto->SetConnectionsProvider(&m_Provider);
        m_pAuto->SetServerAddress("10.9.0.1");
        // The first port is the one TCP paths connect to, the second the one datagram paths use.
        m_pAuto->SetPorts(12654, 12655);
        m_pAuto->SetConnectionListener(m_pListener.Get());
        m_pAuto->SetTransportKind(iKind);
        m_pAuto->SetDefaultConnectionFormat(ecfTvxBin);
        m_pAuto->SetKeepAllPaths(iKeepAll);
        m_pAuto->SetSecure(false);
        m_pAuto->SetMonitorIdentification(&m_Identification);
        m_pAuto->SetProtocolManager(m_pManager.Get());
        m_pAuto->SetLogger(m_pLogger.Get());
        m_pAuto->SetConnectionsSet(&m_Set);
    }
    // The manager's report of the current addresses, which are also what later scans replay.
    void Offer(std::vector<SReportedAddress> Addresses)
    {
        m_pManager->SetAddresses(std::move(Addresses));
        // Each call adds one to the manager's m_iReports, and so does each scan the object starts
        // itself. Tests tell the two apart by subtracting their own offers: one offer and a count
        // of 2 means one scan.
        m_pManager->ReportLocalAddresses(&m_Provider, m_pAuto.Get());
    }
    // Reports the loss straight to the object and leaves the manager's address list alone. A scan
    // started by the loss therefore still replays the lost address, and m_iReports does not count
    // this call itself.
    void Lose(const SReportedAddress& Address)
    {
        m_pAuto->HandleLocalAddressList(&m_Provider, Address.m_Name.c_str(), Address.m_iOrder,
                                        Address.m_iPriority, Address.m_Address.c_str());
    }
    CContextHolder Path(const SReportedAddress& Address)
    {
        // Looks among the current members of the set, so the result is empty once a path has ended
        // and left, even while a test still holds the old context.
        return m_Set.FindByLocalAddress(Address.m_Address);
    }
    void SetConnected(const CContextHolder& Context, bool bConnected)
    {
        // A fatal assertion inside a helper returns from the helper alone. A missing context is
        // reported as a failure, but the calling test runs on.
        ASSERT_TRUE(Context);
        Context->ReportConnectionStatus(bConnected);
    }
    // Matches by substring and counts messages, not occurrences, so one message holding the text
    // twice counts once.
    int Logged(const std::string& Text)
    {
        int iCount = 0;
        for (const auto& Message : m_pLogger->Messages())
        {
            if (Message.m_sText.find(Text) != std::string::npos)
                ++iCount;
        }
        return iCount;
    }
    // Gives the first matching message in logging order, or an empty string if there is none.
    // Checks on its details therefore concern the earliest event of that kind.
    std::string FindLogged(const std::string& Text)
    {
        for (const auto& Message : m_pLogger->Messages())
        {
            if (Message.m_sText.find(Text) != std::string::npos)
                return Message.m_sText;
        }
        return "";
    }
    // A connected path made by hand over a figures connection, for the choice of the path.
    CContextHolder MakeConnectedPath(const std::string& Address, int32_t iPriority,
                                     CStickyPtr<CFiguresConnection>& Connection)
    {
        // The connection goes out through the caller's holder, so a test can set its queue figures
        // or see whether it was disconnected. It does not come from m_Provider and is missing from
        // the provider's list of connections.
        Connection = new CFiguresConnectionObject();
        CContextHolder Context(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        Context->SetTransportProtocol(etpTCP);
        Context->StartTcpClientProtocol(m_pManager.Get(), Connection.Get(), false, "10.9.0.1", "", 12654,
                                        false, nullptr, &m_Provider, ecfTvxBin, false);
        // Address, priority, listener and set membership must all be in place before the status
        // report below. That report reaches m_pAuto at once, which compares the priority and may
        // end the path and take it out of the set before this method returns.
        Context->SetLocalAddressText(Address.c_str());
        Context->SetPriority(iPriority);
        Context->SetStateListener(m_pAuto.Get());
        m_Set.AddContext(Context.Get());
        Context->ReportConnectionStatus(true);
        return Context;
    }

    // Members are destroyed in reverse order, so the holder of m_pAuto is released before the
    // provider, set and identification whose plain addresses it was given. Keep m_pAuto last.
    CFiguresConnectionsProvider m_Provider;
    CTestConnectionsSet m_Set;
    CStickyPtr<CRecordingLogger> m_pLogger;
    CStickyPtr<CAddressReplayManager> m_pManager;
    CStickyPtr<CProbeRecorder> m_pListener;
    CMonitorIdentification m_Identification;
    CStickyPtr<CAutomaticConnection> m_pAuto;
};

TEST_F(AutomaticConnectionTest, FirstRoundOpensOnePathPerAddressSetUpForTheServer)
{
    // No path is connected yet, so priority refuses nothing: even UNNAMED with priority 5 gets its
    // path.
    Offer({ETH0, ETH1, WLAN0, UNNAMED});
    ASSERT_EQ(m_Set.Size(), 4u);
    EXPECT_EQ(m_pAuto->GetOpenedIds().size(), 4u);
    EXPECT_EQ(m_Provider.Connections().size(), 4u);
    for (const SReportedAddress& Address : {ETH0, ETH1, WLAN0, UNNAMED})
    {
        SCOPED_TRACE(Address.m_Address);
        CContextHolder Context = Path(Address);
        ASSERT_TRUE(Context);
        EXPECT_EQ(Context->GetPriority(), Address.m_iPriority);
        EXPECT_EQ(Context->GetInterfaceOrder(), Address.m_iOrder);
        EXPECT_EQ(Context->GetInterfaceName(), Address.m_Name);
        EXPECT_EQ(Context->GetTcpHostName(), "10.9.0.1");
        EXPECT_EQ(Context->GetTcpPort(), 12654);
        EXPECT_EQ(Context->GetTransportProtocol(), etpTCP);
        EXPECT_EQ(Context->GetMessageCarrier(), emcStream);
        EXPECT_EQ(Context->GetConnectionFormat(), ecfTvxBin);
        EXPECT_TRUE(Context->IsServerConnection());
        EXPECT_FALSE(Context->IsServerSide());
        EXPECT_EQ(Context->GetDisconnectionTime(), 90);
        ASSERT_NE(Context->GetMonitorIdentification(), nullptr);
        EXPECT_EQ(Context->GetMonitorIdentification()->m_wsUserName, L"viewer");
        // The context carries an identification of its own with the same user name, so it does not
        // point into the object the caller handed over.
        EXPECT_NE(Context->GetMonitorIdentification(), &m_Identification);
    }
    // Each connection is bound to its local address and interface.
    for (const auto& Connection : m_Provider.Connections())
        EXPECT_NE(Connection->m_LocalAddress, "");
    EXPECT_EQ(Logged("Connecting to server"), 4);
    // ETH0 is offered first, so the first matching message is the one about eth0.
    const std::string Connecting = FindLogged("Connecting to server");
    EXPECT_NE(Connecting.find("eth0"), std::string::npos) << Connecting;
    EXPECT_NE(Connecting.find("TCP"), std::string::npos) << Connecting;
    EXPECT_NE(FindLogged("10.5.0.2"), "") << "an unnamed interface is named by its address";

    // The same addresses again make no second context.
    Offer({ETH0, ETH1, WLAN0, UNNAMED});
    EXPECT_EQ(m_Set.Size(), 4u);
    // One message for each of the four repeated addresses, since nothing is connected and the
    // priority check lets them through to the check for an existing path.
    EXPECT_EQ(Logged("Automatic connection ignoring existing context"), 4);
}

TEST_F(AutomaticConnectionTest, EqualPrioritiesLiveSideBySideAndWorseAddressesAreRefused)
{
    Offer({ETH0, ETH1, WLAN0});
    CContextHolder Eth0 = Path(ETH0);
    CContextHolder Eth1 = Path(ETH1);
    CContextHolder Wlan0 = Path(WLAN0);
    // The first connection sets the best priority to 1. WLAN0 with 2 is now worse and is ended
    // while still connecting, whereas ETH1 with 1 is equal and may go on.
    SetConnected(Eth0, true);
    EXPECT_EQ(m_pAuto->GetBestPriority(), 1);
    // The pending worse path goes, the pending equal one stays.
    EXPECT_FALSE(Wlan0->IsActive());
    EXPECT_FALSE(Path(WLAN0));
    EXPECT_TRUE(Eth1->IsActive());
    EXPECT_NE(FindLogged("Connections disconnected by priority"), "");
    EXPECT_NE(FindLogged("Connections disconnected by priority").find("\"1\""), std::string::npos)
        << FindLogged("Connections disconnected by priority");

    SetConnected(Eth1, true);
    EXPECT_TRUE(Eth0->IsActive());
    EXPECT_TRUE(Eth1->IsActive());
    EXPECT_EQ(m_pAuto->GetConnectionsCount(), 2);
    EXPECT_EQ(m_pAuto->GetConnectedIds(),
              (std::set<int32_t>{Eth0->GetCommandContextId(), Eth1->GetCommandContextId()}));
    // Two calls, one per connected path. The end of WLAN0 adds none, because that path had never
    // been connected.
    ASSERT_EQ(m_pListener->Calls().size(), 2u);
    EXPECT_TRUE(m_pListener->Calls()[1].m_bConnected);
    EXPECT_EQ(m_pListener->Calls()[1].m_Source, "10.2.0.2");

    // While paths are connected, an address no better than them is refused.
    Offer({ETH0, ETH1, ETH2, WLAN0});
    EXPECT_EQ(m_Set.Size(), 2u);
    // All four offered addresses count, including ETH0 and ETH1 that already have paths: with a
    // best priority of 1, an equal 1 is refused just like the 2 of WLAN0.
    EXPECT_EQ(Logged("Automatic connection found new lower priority network address"), 4);
    EXPECT_NE(FindLogged("Automatic connection found new lower priority network address").find("10.9.0.1"),
              std::string::npos);
}

TEST_F(AutomaticConnectionTest, BetterPathDisplacesEveryConnectedPath)
{
    Offer({ETH0, ETH1});
    CContextHolder Eth0 = Path(ETH0);
    CContextHolder Eth1 = Path(ETH1);
    SetConnected(Eth0, true);
    SetConnected(Eth1, true);

    // LO has priority 0, better than the connected 1, so it may open a path while ETH0 and ETH1
    // are refused again.
    Offer({ETH0, ETH1, LO});
    CContextHolder Lo = Path(LO);
    ASSERT_TRUE(Lo);
    EXPECT_EQ(m_pAuto->GetConnectionsCount(), 2) << "a better address connecting changes nothing yet";
    // The displacement happens when the better path connects, not when it opens, so the working
    // paths carry on until there is something to replace them.
    SetConnected(Lo, true);
    EXPECT_FALSE(Eth0->IsActive());
    EXPECT_FALSE(Eth1->IsActive());
    EXPECT_EQ(m_Set.Size(), 1u);
    EXPECT_EQ(m_pAuto->GetConnectionsCount(), 1);
    EXPECT_EQ(m_pAuto->GetBestPriority(), 0);
    EXPECT_EQ(m_pAuto->GetConnectedIds(), std::set<int32_t>{Lo->GetCommandContextId()});
    // The ended paths no longer ask this object which path to take.
    CContextHolder Holder;
    EXPECT_EQ(Eth0->GetEffectiveContext(Holder), Eth0.Get());
    EXPECT_EQ(Lo->GetEffectiveContext(Holder), Lo.Get());
    // Their own later reports change nothing.
    SetConnected(Eth0, false);
    EXPECT_EQ(m_pAuto->GetBestPriority(), 0);
    // Both reports are the test's own offers. The late loss report from Eth0 must not be taken for
    // the loss of the last path, which would have started a scan.
    EXPECT_EQ(m_pManager->m_iReports, 2);
}

TEST_F(AutomaticConnectionTest, WorsePathConnectingAfterABetterOneIsEndedAtOnce)
{
    Offer({ETH0});
    SetConnected(Path(ETH0), true);
    CStickyPtr<CFiguresConnection> Connection;
    // Priority 2 arrives while the best is 1, so the path is ended inside its own status report
    // and comes back from the helper already inactive.
    CContextHolder Worse = MakeConnectedPath("10.3.0.2", 2, Connection);
    EXPECT_FALSE(Worse->IsActive());
    EXPECT_TRUE(Connection->m_bDisconnected);
    EXPECT_EQ(m_Set.Size(), 1u);
    EXPECT_EQ(m_pAuto->GetConnectionsCount(), 1);
    EXPECT_EQ(m_pAuto->GetBestPriority(), 1);
    const std::string Logged = FindLogged("Automatic disconnection by priority");
    EXPECT_NE(Logged.find("10.3.0.2"), std::string::npos) << Logged;
}

TEST_F(AutomaticConnectionTest, LosingTheLastConnectedPathStartsANewScan)
{
    Offer({ETH0, ETH1});
    CContextHolder Eth0 = Path(ETH0);
    CContextHolder Eth1 = Path(ETH1);
    SetConnected(Eth0, true);
    SetConnected(Eth1, true);
    // A loss report leaves the context in the set to retry. Eth1 is still connected, so the best
    // priority stays 1 and no scan starts.
    SetConnected(Eth0, false);
    EXPECT_EQ(m_pAuto->GetBestPriority(), 1);
    EXPECT_EQ(m_pManager->m_iReports, 1);
    EXPECT_EQ(m_pAuto->GetConnectionsCount(), 1);

    // The manager dropped the first path meanwhile; the scan after the last loss opens it again
    // and leaves the second, which is still retrying, alone.
    m_Set.DisconnectIfMember(Eth0.Get());
    SetConnected(Eth1, false);
    // -1 stands for no connected path, which is also the state in which an address of any priority
    // is accepted.
    EXPECT_EQ(m_pAuto->GetBestPriority(), -1);
    EXPECT_EQ(m_pAuto->GetConnectionsCount(), 0);
    // One offer plus the scan set off by the last loss.
    EXPECT_EQ(m_pManager->m_iReports, 2);
    CContextHolder NewEth0 = Path(ETH0);
    ASSERT_TRUE(NewEth0);
    EXPECT_NE(NewEth0.Get(), Eth0.Get());
    EXPECT_EQ(Path(ETH1).Get(), Eth1.Get());
    EXPECT_EQ(m_Set.Size(), 2u);
    const auto Calls = m_pListener->Calls();
    ASSERT_FALSE(Calls.empty());
    EXPECT_FALSE(Calls.back().m_bConnected);
    // The listener hears the loss together with the path that went last, so Eth1 and not Eth0 is
    // named.
    EXPECT_EQ(Calls.back().m_pContext, Eth1.Get());

    // With no path connected, an address of any priority opens a path.
    Offer({ETH0, ETH1, WLAN0});
    EXPECT_TRUE(Path(WLAN0));
}

// The ways a connected path can be ended by someone other than the automatic connection.
enum class EOutsideEnd
{
    SetEndsMember,        // the manager's set takes it out, then disconnects it
    DisconnectedAsMember, // disconnected while still a member of the set
    // Marked as ending after a redirection, then brought to its end by polling the set.
    ReleasedAfterRedirection,
};

const char* OutsideEndName(EOutsideEnd End)
{
    switch (End)
    {
        case EOutsideEnd::SetEndsMember:
            return "SetEndsMember";
        case EOutsideEnd::DisconnectedAsMember:
            return "DisconnectedAsMember";
        // The default branch covers the third enumerator and gives the function a return on each
        // path.
        default:
            return "ReleasedAfterRedirection";
    }
}

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter by name in
// failure messages. It must stay in the same namespace as the enum.
void PrintTo(EOutsideEnd End, std::ostream* pStream)
{
    *pStream << OutsideEndName(End);
}

class AutomaticConnectionOutsideEndTest : public AutomaticConnectionTest,
                                          public ::testing::WithParamInterface<EOutsideEnd>
{
protected:
    // Ends one path in the way the test parameter selects, without going through m_pAuto, which
    // has to learn of the end from the context's own report.
    void EndFromOutside(const CContextHolder& Context)
    {
        switch (GetParam())
        {
            case EOutsideEnd::SetEndsMember:
                m_Set.DisconnectIfMember(Context.Get());
                break;
            case EOutsideEnd::DisconnectedAsMember:
                Context->Disconnect();
                break;
            case EOutsideEnd::ReleasedAfterRedirection:
                Context->MarkEndingAfterRedirection();
                // The path must have ended within these three polls; the test checks IsActive
                // right after.
                for (int i = 0; i < 3; ++i)
                    m_Set.Poll();
                break;
        }
    }
};

TEST_P(AutomaticConnectionOutsideEndTest, PathLeavesAndTheLastOneStartsANewScan)
{
    Offer({ETH0, ETH1});
    CContextHolder Eth0 = Path(ETH0);
    CContextHolder Eth1 = Path(ETH1);
    SetConnected(Eth0, true);
    SetConnected(Eth1, true);
    ASSERT_EQ(m_pAuto->GetConnectionsCount(), 2);

    // The first end leaves Eth1 connected. The object has to forget Eth0 in its connected and
    // opened ids, but neither starts a scan nor tells the listener of a loss.
    EndFromOutside(Eth0);
    EXPECT_FALSE(Eth0->IsActive());
    EXPECT_EQ(m_pAuto->GetConnectionsCount(), 1) << "no send may be steered to the ended path";
    EXPECT_EQ(m_pAuto->GetConnectedIds(), std::set<int32_t>{Eth1->GetCommandContextId()});
    EXPECT_EQ(m_pAuto->GetBestPriority(), 1);
    EXPECT_EQ(m_pManager->m_iReports, 1) << "another path is still connected";
    EXPECT_FALSE(Path(ETH0));
    EXPECT_FALSE(m_pAuto->GetOpenedIds().count(Eth0->GetCommandContextId()));
    CContextHolder Holder;
    EXPECT_EQ(Eth1->GetEffectiveContext(Holder), Eth1.Get());
    EXPECT_EQ(Eth0->GetEffectiveContext(Holder), Eth0.Get());
    for (const auto& Call : m_pListener->Calls())
        EXPECT_TRUE(Call.m_bConnected);

    // Now the last path goes: the best priority falls to -1, the listener gets its one loss and
    // the scan runs as part of the ending.
    EndFromOutside(Eth1);
    EXPECT_EQ(m_pAuto->GetConnectionsCount(), 0);
    EXPECT_EQ(m_pAuto->GetBestPriority(), -1);
    EXPECT_EQ(m_pManager->m_iReports, 2);
    const auto Calls = m_pListener->Calls();
    // Two connections and one loss. The end of Eth0 is not among them, as another path was still
    // up.
    ASSERT_EQ(Calls.size(), 3u);
    EXPECT_FALSE(Calls.back().m_bConnected);
    EXPECT_EQ(Calls.back().m_pContext, Eth1.Get());
    EXPECT_EQ(Calls.back().m_Source, "10.2.0.2");
    // The scan opened a new path from each address, beside none of the ended ones.
    CContextHolder NewEth0 = Path(ETH0);
    CContextHolder NewEth1 = Path(ETH1);
    ASSERT_TRUE(NewEth0);
    ASSERT_TRUE(NewEth1);
    EXPECT_NE(NewEth0.Get(), Eth0.Get());
    EXPECT_NE(NewEth1.Get(), Eth1.Get());
    EXPECT_TRUE(NewEth0->IsActive());
    EXPECT_TRUE(NewEth1->IsActive());
    EXPECT_EQ(m_Set.Size(), 2u);
    EXPECT_EQ(m_pAuto->GetOpenedIds(),
              (std::set<int32_t>{NewEth0->GetCommandContextId(), NewEth1->GetCommandContextId()}));
    // Shows the order of steps: an ended path must be out of the set before the scan runs.
    // Otherwise the scan would take it for an existing path, log this message and leave the
    // address without a connection.
    EXPECT_EQ(Logged("Automatic connection ignoring existing context"), 0);
}

// The last argument builds the test name suffix. GoogleTest accepts letters, digits and
// underscores there, which the names from OutsideEndName satisfy.
INSTANTIATE_TEST_SUITE_P(Ways, AutomaticConnectionOutsideEndTest,
                         ::testing::Values(EOutsideEnd::SetEndsMember, EOutsideEnd::DisconnectedAsMember,
                                           EOutsideEnd::ReleasedAfterRedirection),
                         [](const ::testing::TestParamInfo<EOutsideEnd>& Info)
                         { return std::string(OutsideEndName(Info.param)); });

TEST_F(AutomaticConnectionTest, OwnEndingsOfConnectedPathsOpenNoFurtherContext)
{
    Offer({ETH0, ETH1});
    SetConnected(Path(ETH0), true);
    SetConnected(Path(ETH1), true);
    Offer({ETH0, ETH1, LO});
    // ETH0 and ETH1 from the first offer and LO from the second, in which the other two were
    // refused. The count is checked again at the end and must not have grown.
    ASSERT_EQ(m_Provider.Connections().size(), 3u);

    // Displacement by a better path.
    SetConnected(Path(LO), true);
    EXPECT_EQ(m_Set.Size(), 1u);
    EXPECT_EQ(m_pAuto->GetConnectionsCount(), 1);
    EXPECT_EQ(m_pAuto->GetBestPriority(), 0);
    // A worse path ended as it connects.
    CStickyPtr<CFiguresConnection> Connection;
    CContextHolder Worse = MakeConnectedPath("10.3.0.2", 2, Connection);
    EXPECT_FALSE(Worse->IsActive());
    EXPECT_EQ(m_pAuto->GetConnectionsCount(), 1);
    EXPECT_EQ(m_pAuto->GetBestPriority(), 0);

    // The object's own end.
    m_pAuto->Disconnect();
    EXPECT_EQ(m_Set.Size(), 0u);

    // The hand-made worse path brought its own connection, so it does not raise this count.
    EXPECT_EQ(m_Provider.Connections().size(), 3u);
    EXPECT_EQ(m_pManager->m_iReports, 2) << "only the two offers";
    EXPECT_EQ(Logged("Connecting to server"), 3);
    for (const auto& Call : m_pListener->Calls())
        EXPECT_TRUE(Call.m_bConnected) << "the listener hears of no loss of the object's own making";
}

// Checks the context by itself, with a probe as state listener in place of the automatic
// connection. A context that was connected reports its end once, and one that never connected
// reports nothing.
TEST(ConnectionStateListener, ConnectedContextReportsItsEndOnceBeforeLettingGo)
{
    using CEnd = void (*)(CMessagingConnectionContext&);
    // The lambdas capture nothing and so convert to plain function pointers. With the two values
    // of bConnected the table gives six combinations.
    const std::pair<const char*, CEnd> Ends[] = {
        {"disconnect", [](CMessagingConnectionContext& Context) { Context.Disconnect(); }},
        {"release", [](CMessagingConnectionContext& Context) { Context.ReleaseResources(); }},
        {"ending after a redirection",
         [](CMessagingConnectionContext& Context)
         {
             Context.MarkEndingAfterRedirection();
             for (int i = 0; i < 3; ++i)
                 Context.ProcessConnection();
         }},
    };
    for (bool bConnected : {true, false})
    {
        for (const auto& End : Ends)
        {
            SCOPED_TRACE(std::string(End.first) + (bConnected ? ", connected" : ", never connected"));
            CStickyPtr<test::CStandInManager> Manager(new test::CStandInManagerObject());
            CStickyPtr<CProbeRecorder> Probe(new CProbeRecorderObject());
            CStickyPtr<CFiguresConnection> Connection(new CFiguresConnectionObject());
            CContextHolder Context(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
            Context->StartTcpClientProtocol(Manager.Get(), Connection.Get(), false, "10.9.0.1", "", 12654,
                                            false, nullptr, nullptr, ecfTvxBin, false);
            Context->SetLocalAddressText("10.1.0.2");
            Context->SetPriority(3);
            Context->SetStateListener(Probe.Get());
            if (bConnected)
                Context->ReportConnectionStatus(true);
            End.second(*Context);
            EXPECT_FALSE(Context->IsActive());
            // Later ends and reports reach nobody.
            Context->Disconnect();
            Context->ReleaseResources();
            // Even a report of a new connection is swallowed, since the context dropped its
            // listener when it ended.
            Context->ReportConnectionStatus(true);
            const auto Calls = Probe->Calls();
            // When connected, one call for the connection and one for the end; the three later
            // calls above must add nothing.
            ASSERT_EQ(Calls.size(), bConnected ? 2u : 0u);
            if (bConnected)
            {
                EXPECT_FALSE(Calls[1].m_bConnected);
                EXPECT_EQ(Calls[1].m_pContext, Context.Get());
                EXPECT_EQ(Calls[1].m_Source, "10.1.0.2");
                EXPECT_EQ(Calls[1].m_iPriority, 3);
            }
            // The listener was let go.
            EXPECT_EQ(Probe->AddRef(), 2);
            Probe->Release();
        }
    }
}

TEST_F(AutomaticConnectionTest, LostAddressEndsItsPathsAndIsNotReopenedByTheScanItStarts)
{
    Offer({ETH0, ETH1});
    CContextHolder Eth0 = Path(ETH0);
    CContextHolder Eth1 = Path(ETH1);
    SetConnected(Eth0, true);
    // The provider still lists the lost address while the loss is reported.
    Lose(ETH0);
    EXPECT_FALSE(Eth0->IsActive());
    EXPECT_EQ(m_pAuto->GetBestPriority(), -1);
    // Lose bypasses the manager, so the second report is the scan that followed the loss of the
    // only connected path. It replays ETH0 as well, which the object has to skip.
    EXPECT_EQ(m_pManager->m_iReports, 2);
    EXPECT_FALSE(Path(ETH0)) << "no path is opened from the address just lost";
    EXPECT_EQ(Path(ETH1).Get(), Eth1.Get());
    ASSERT_FALSE(m_pListener->Calls().empty());
    EXPECT_FALSE(m_pListener->Calls().back().m_bConnected);
    EXPECT_EQ(m_pListener->Calls().back().m_Source, "10.1.0.2");

    // A path that never connected goes with its address too.
    m_pManager->SetAddresses({});
    Lose(ETH1);
    EXPECT_FALSE(Eth1->IsActive());
    EXPECT_EQ(m_Set.Size(), 0u);
    EXPECT_TRUE(m_pAuto->GetOpenedIds().empty());

    // The address comes back.
    Offer({ETH0});
    ASSERT_TRUE(Path(ETH0));
    EXPECT_TRUE(Path(ETH0)->IsActive());
    // An address that is not a path is no news.
    Lose(WLAN0);
    EXPECT_EQ(m_Set.Size(), 1u);
}

TEST_F(AutomaticConnectionTest, DisconnectEndsEveryContextItOpenedAndLetsGoOfItself)
{
    Offer({ETH0, ETH1, LO});
    // LO is better and ETH1 equal, so both pending paths stay and all three contexts are still
    // there for Disconnect to end.
    SetConnected(Path(ETH0), true);
    ASSERT_EQ(m_Set.Size(), 3u);
    // These holders keep the contexts alive after they leave the set, so their state can still be
    // read.
    std::vector<CContextHolder> Contexts = m_Set.Members();
    m_pAuto->Disconnect();
    EXPECT_EQ(m_Set.Size(), 0u);
    for (const CContextHolder& Context : Contexts)
        EXPECT_FALSE(Context->IsActive());
    for (const auto& Connection : m_Provider.Connections())
        EXPECT_TRUE(Connection->m_bDisconnected);
    EXPECT_EQ(m_pManager->m_iListenerRemovals, 1);
    EXPECT_EQ(m_pAuto->GetBestPriority(), -1);
    EXPECT_EQ(m_pAuto->GetConnectionsCount(), 0);
    EXPECT_TRUE(m_pAuto->GetOpenedIds().empty());
    // No context holds the object any more: the test's holder is the only reference.
    EXPECT_EQ(m_pAuto->AddRef(), 2);
    EXPECT_EQ(m_pAuto->Release(), 1);
    // Later reports find nothing to work with.
    Offer({ETH0, ETH2});
    EXPECT_EQ(m_Set.Size(), 0u);
    m_pAuto->Disconnect();
    // A second Disconnect does not take the object off the manager's listeners again.
    EXPECT_EQ(m_pManager->m_iListenerRemovals, 1);
}

TEST_F(AutomaticConnectionTest, KeepAllPathsKeepsWorseAndBetterPathsAndStartsNoScan)
{
    m_pAuto->SetKeepAllPaths(1);
    Offer({ETH0, WLAN0});
    SetConnected(Path(ETH0), true);
    SetConnected(Path(WLAN0), true);
    // Priorities 1 and 2 are connected, yet LO with 0 and ETH1 with 1 both open. With pruning on,
    // WLAN0 would have been ended and ETH1 refused.
    Offer({ETH0, WLAN0, LO, ETH1});
    SetConnected(Path(LO), true);
    SetConnected(Path(ETH1), true);
    EXPECT_EQ(m_Set.Size(), 4u);
    EXPECT_EQ(m_pAuto->GetConnectionsCount(), 4);
    for (const SReportedAddress& Address : {ETH0, WLAN0, LO, ETH1})
        SetConnected(Path(Address), false);
    EXPECT_EQ(m_pAuto->GetConnectionsCount(), 0);
    // Only the two offers: losing all four paths starts no scan in this mode, and the count of
    // connected paths simply falls to 0.
    EXPECT_EQ(m_pManager->m_iReports, 2);
}

TEST_F(AutomaticConnectionTest, NothingOpensWhileTheManagerStopsOrWithoutAManager)
{
    m_pManager->m_bStopping = true;
    Offer({ETH0, LO});
    EXPECT_EQ(m_Set.Size(), 0u);
    m_pManager->m_bStopping = false;
    m_pAuto->SetProtocolManager(nullptr);
    Offer({ETH0, LO});
    EXPECT_EQ(m_Set.Size(), 0u);
    // A state report without a manager is ignored as well.
    CStickyPtr<CFiguresConnection> Connection;
    // The context itself has a manager; it is m_pAuto that has none and therefore does not count
    // the path as connected.
    CContextHolder Context = MakeConnectedPath("10.1.0.2", 1, Connection);
    EXPECT_EQ(m_pAuto->GetConnectionsCount(), 0);
}

TEST_F(AutomaticConnectionTest, DatagramPathWithoutSenderIsDroppedSilently)
{
    Configure(eatkPacketStream, 0);
    // The manager makes no datagram sender.
    Offer({ETH0, ETH1});
    EXPECT_EQ(m_Set.Size(), 0u);
    EXPECT_TRUE(m_pAuto->GetOpenedIds().empty());
    // Both attempts are logged before the missing sender stops them, so the message alone does not
    // mean that a path was set up.
    EXPECT_EQ(Logged("Connecting to server"), 2);
    // The log names the packet stream kind as "Any".
    EXPECT_NE(FindLogged("Connecting to server").find("Any"), std::string::npos);
}

TEST_F(AutomaticConnectionTest, FirstRoundOverlappingThePollingThreadKeepsOnePathPerAddress)
{
    const std::vector<SReportedAddress> Addresses{ETH0, ETH1, ETH2, WLAN0, LO};
    m_pManager->SetAddresses(Addresses);
    std::atomic<bool> bFirstRoundDone{false};
    // The thread that asks to connect runs the first rounds while the polling thread connects,
    // disconnects and loses paths, and a sender keeps asking which path to take.
    std::thread FirstRound(
        [&]
        {
            // The list stays the same throughout. Each round races with the main thread over
            // whether an address already has a path, which is where a second context for one
            // address could slip in.
            for (int i = 0; i < 200; ++i)
                m_pManager->ReportLocalAddresses(&m_Provider, m_pAuto.Get());
            bFirstRoundDone = true;
        });
    std::thread Sender(
        [&]
        {
            for (int i = 0; i < 400; ++i)
            {
                for (const CContextHolder& Context : m_Set.Members())
                {
                    // The holder keeps the chosen context referenced during the check, even if the
                    // main thread ends that path meanwhile.
                    CContextHolder Holder;
                    CMessagingConnectionContext* pEffective = Context->GetEffectiveContext(Holder);
                    EXPECT_NE(pEffective, nullptr);
                }
                m_pAuto->GetAvailableQueueSize();
                m_pAuto->GetSmallestOldestQueuedDataTime();
            }
        });
    // Runs at least 300 passes and for as long as the first rounds (which end by themselves) go on.
    for (int i = 0; i < 300 || !bFirstRoundDone; ++i)
    {
        std::vector<CContextHolder> Members = m_Set.Members();
        // Each pass reports a different third of the paths as lost. With five members, pass 0
        // disconnects members 0 and 3, pass 1 member 2 alone, pass 2 members 1 and 4, so
        // connections and losses keep alternating.
        for (size_t j = 0; j < Members.size(); ++j)
            Members[j]->ReportConnectionStatus((i + j) % 3 != 0);
        // True at 25, 75 and so on up to 275, which makes six losses of ETH1 in the first 300
        // passes. The rounds running beside it can open the address again.
        if (i % 50 == 25)
            Lose(ETH1);
    }
    // Both threads use the fixture and the locals by reference, so they must finish before the
    // checks, which then see a state that no longer changes.
    FirstRound.join();
    Sender.join();

    std::set<std::string> LocalAddresses;
    // insert() answers false in its second member if the text is already there, which would mean
    // two paths from one address.
    for (const CContextHolder& Context : m_Set.Members())
        EXPECT_TRUE(LocalAddresses.insert(Context->GetLocalAddressText()).second)
            << "two paths from " << Context->GetLocalAddressText();
    // An id left among the connected ones after its context had gone from the set would let a send
    // be steered to an ended path.
    for (int32_t iId : m_pAuto->GetConnectedIds())
    {
        CContextHolder Holder;
        EXPECT_NE(m_Set.FindContextById(iId, Holder), nullptr);
    }
    EXPECT_LE(m_pAuto->GetConnectionsCount(), static_cast<int>(m_pAuto->GetConnectedIds().size()));
    m_pAuto->Disconnect();
    EXPECT_EQ(m_Set.Size(), 0u);
    EXPECT_EQ(m_pAuto->AddRef(), 2);
    m_pAuto->Release();
}

TEST_F(AutomaticConnectionTest, DatagramPathsStartByTransportKind)
{
    struct SSenderRequest
    {
        std::wstring m_Interface;
        std::string m_LocalAddress;
    };
    std::vector<SSenderRequest> Requests;
    std::vector<CStickyPtr<test::CKeepingSender>> Senders;
    // The lambda captures this test's locals by reference, so no sender may be asked for once the
    // test body has returned.
    m_pManager->m_CreateSender = [&](INetworkConnectionsProvider*, const wchar_t* wszInterface,
                                     const char* szLocalAddress) -> IPacketsSender*
    {
        // Null pointers become empty texts, because constructing a standard string from null is
        // undefined behaviour.
        Requests.push_back(
            {wszInterface != nullptr ? wszInterface : L"", szLocalAddress != nullptr ? szLocalAddress : ""});
        auto* pSender = new test::CKeepingSenderObject();
        // Keeps a reference of the test's own, so the sender can still be examined whatever the
        // path does with its own.
        Senders.emplace_back(pSender);
        return pSender;
    };

    // The packet stream.
    Configure(eatkPacketStream, 0);
    Offer({ETH0});
    CContextHolder Stream = Path(ETH0);
    ASSERT_TRUE(Stream);
    ASSERT_EQ(Requests.size(), 1u);
    EXPECT_EQ(Requests[0].m_Interface, L"eth0");
    EXPECT_EQ(Requests[0].m_LocalAddress, "10.1.0.2");
    EXPECT_EQ(Senders[0]->GetTargetAddress(), std::string("10.9.0.1"));
    EXPECT_EQ(Senders[0]->GetPort(), 12655);
    EXPECT_EQ(Stream->GetDatagramHostName(), "10.9.0.1");
    EXPECT_EQ(Stream->GetDatagramPort(), 12655);
    EXPECT_EQ(Stream->GetTransportProtocol(), etpUDP);
    EXPECT_EQ(Stream->GetPriority(), 1);
    CStickyPtr<CBiPacketStream> StreamHolder;
    EXPECT_NE(Stream->GetPacketStream(StreamHolder), nullptr);
    EXPECT_NE(FindLogged("Connecting to server").find("Any"), std::string::npos);

    // Plain message packets: no stream.
    Configure(eatkMessagePackets, 0);
    Offer({ETH0, ETH1});
    CContextHolder Messages = Path(ETH1);
    ASSERT_TRUE(Messages);
    EXPECT_EQ(Path(ETH0).Get(), Stream.Get()) << "the existing path of eth0 is kept";
    CStickyPtr<CBiPacketStream> NoStream;
    EXPECT_EQ(Messages->GetPacketStream(NoStream), nullptr);
    EXPECT_EQ(Messages->GetMessageCarrier(), emcDatagram);
    // The path of ETH1 alone. The stream opened before was logged as "Any", and ETH0 was not
    // opened a second time.
    EXPECT_EQ(Logged("\"UDP\""), 1);
}

TEST(AutomaticTransportKindName, NamesEveryKind)
{
    EXPECT_STREQ(GetAutomaticTransportKindName(0), "Any");
    EXPECT_STREQ(GetAutomaticTransportKindName(1), "TCP");
    EXPECT_STREQ(GetAutomaticTransportKindName(2), "UDP");
    // Values past the last kind and negative ones share this fallback.
    EXPECT_STREQ(GetAutomaticTransportKindName(3), "Undefined");
    EXPECT_STREQ(GetAutomaticTransportKindName(-1), "Undefined");
}

// ---------------------------------------------------------------------------------------------
// The choice of the path

TEST_F(AutomaticConnectionTest, OnePathAnswersTheAskingContextAndLeavesTheHolder)
{
    CStickyPtr<CFiguresConnection> Connection;
    CContextHolder Only = MakeConnectedPath("10.1.0.2", 1, Connection);
    ASSERT_EQ(m_pAuto->GetConnectionsCount(), 1);
    CContextHolder Holder;
    EXPECT_EQ(Only->GetEffectiveContext(Holder), Only.Get());
    // With one connected path there is nothing to choose, so the answer is the asking context and
    // the holder stays empty. Callers must use the returned pointer and not the holder.
    EXPECT_FALSE(Holder);
    CContextHolder Other(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    // Other is not a path of the object at all and still gets itself back, not Only: the short way
    // out returns whoever asks.
    EXPECT_EQ(m_pAuto->GetPreferredConnectionContext(Other.Get(), Holder), Other.Get());
    EXPECT_FALSE(Holder);
}

TEST_F(AutomaticConnectionTest, PathWithTheLeastQueueDelayThenQueueSizeCarriesTheSend)
{
    struct SCase
    {
        const char* m_szName;
        uint64_t m_uiOldestA;
        uint64_t m_uiOldestB;
        int m_iQueueA;
        int m_iQueueB;
        char m_cExpected;
    };
    // The smaller queue delay wins, a tie goes to the shorter queue, and a further tie to the
    // first path in key order. In "delay outweighs a longer queue", A wins with delay 0 against 1
    // despite 0x10000 against 100 queued. Each row has at least one non-zero figure, which keeps
    // it apart from the cases with nothing queued tested below.
    const SCase Cases[] = {
        {"first stalls", 5000, 0, 0x8000, 0, 'B'},
        {"second stalls", 0, 7000, 0, 0x8000, 'A'},
        {"both stall, second less", 3000, 2000, 10, 10, 'B'},
        {"equal delays, first in order", 2000, 2000, 0, 0, 'A'},
        {"delay outweighs a longer queue", 0, 1, 0x10000, 100, 'A'},
        {"shorter queue", 0, 0, 500, 100, 'B'},
        {"empty queue", 0, 0, 0, 100, 'A'},
        {"equal queues, first in order", 0, 0, 100, 100, 'A'},
    };
    CStickyPtr<CFiguresConnection> ConnectionA;
    CStickyPtr<CFiguresConnection> ConnectionB;
    // Key order of the paths is the order of their address texts.
    CContextHolder B = MakeConnectedPath("10.2.0.2", 1, ConnectionB);
    CContextHolder A = MakeConnectedPath("10.1.0.2", 1, ConnectionA);
    ASSERT_EQ(m_pAuto->GetConnectionsCount(), 2);
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        ConnectionA->m_uiOldest = Case.m_uiOldestA;
        ConnectionB->m_uiOldest = Case.m_uiOldestB;
        ConnectionA->m_iQueueLength = Case.m_iQueueA;
        ConnectionB->m_iQueueLength = Case.m_iQueueB;
        CMessagingConnectionContext* pExpected = Case.m_cExpected == 'A' ? A.Get() : B.Get();
        // The choice must not depend on which of the two contexts asks.
        for (const CContextHolder& Asking : {A, B})
        {
            CContextHolder Holder;
            EXPECT_EQ(Asking->GetEffectiveContext(Holder), pExpected);
            // With several paths the holder is filled as well, unlike the case of a single path.
            EXPECT_EQ(Holder.Get(), pExpected);
        }
    }
}

TEST_F(AutomaticConnectionTest, WithNothingQueuedTheQuickestRoundTripCarriesTheSend)
{
    // Message-packet paths without a connection answer their resend tick as round trip: 1.2 s on
    // the server side, 1 s on the client side.
    auto MakeDatagramPath = [&](const char* szAddress, bool bServerSide)
    {
        CContextHolder Context(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        Context->StartUdpClientProtocol(m_pManager.Get(), bServerSide, "10.9.0.1", "", 12655, nullptr,
                                        &m_Provider, ecfTvxBin);
        Context->SetLocalAddressText(szAddress);
        Context->SetPriority(1);
        Context->SetStateListener(m_pAuto.Get());
        m_Set.AddContext(Context.Get());
        Context->ReportConnectionStatus(true);
        return Context;
    };
    // The slow path has the smaller address and so comes first in key order. If the round trip
    // were ignored, the scripted draw of 0 would pick it and the test would fail.
    CContextHolder Slow = MakeDatagramPath("10.1.0.2", true);
    CContextHolder Quick = MakeDatagramPath("10.2.0.2", false);
    // The times are in microseconds: 1200000 is the 1.2 s of the server side.
    ASSERT_EQ(Slow->GetLastRoundTripTime(), 1200000);
    ASSERT_EQ(Quick->GetLastRoundTripTime(), 1000000);
    // A draw would take the first path in key order.
    CScriptedRandomizer Randomizer({0});
    // The replacement applies to the shared randomizer instance, and Randomizer is a local. The
    // previous one must be put back before the scope ends, so no ASSERT, which would return early,
    // may stand between the two calls.
    IRandomizer* pPrevious = CRandomizer::GetInstance()->SetReplacement(&Randomizer);
    CContextHolder Holder;
    CMessagingConnectionContext* pChosen = m_pAuto->GetPreferredConnectionContext(Slow.Get(), Holder);
    CRandomizer::GetInstance()->SetReplacement(pPrevious);
    EXPECT_EQ(pChosen, Quick.Get());
    EXPECT_EQ(Holder.Get(), Quick.Get());
}

TEST_F(AutomaticConnectionTest, PathsWithoutFiguresAreDrawnAtRandomInKeyOrder)
{
    CStickyPtr<CFiguresConnection> Connections[3];
    // Made in the order C, A, B, so that the expected sequence proves the draw indexes the paths
    // by address and not by creation.
    CContextHolder C = MakeConnectedPath("10.3.0.2", 1, Connections[2]);
    CContextHolder A = MakeConnectedPath("10.1.0.2", 1, Connections[0]);
    CContextHolder B = MakeConnectedPath("10.2.0.2", 1, Connections[1]);
    // Taken modulo the three paths, the draws give the indices 0, 1, 2, 0 and 1, hence A, B, C, A,
    // B.
    CScriptedRandomizer Randomizer({0, 1, 2, 3, 32767});
    IRandomizer* pPrevious = CRandomizer::GetInstance()->SetReplacement(&Randomizer);
    std::vector<CMessagingConnectionContext*> Chosen;
    for (int i = 0; i < 5; ++i)
    {
        CContextHolder Holder;
        Chosen.push_back(m_pAuto->GetPreferredConnectionContext(B.Get(), Holder));
        EXPECT_EQ(Holder.Get(), Chosen.back());
    }
    CRandomizer::GetInstance()->SetReplacement(pPrevious);
    // 32767 % 3 = 1.
    EXPECT_EQ(Chosen,
              (std::vector<CMessagingConnectionContext*>{A.Get(), B.Get(), C.Get(), A.Get(), B.Get()}));
}

TEST_F(AutomaticConnectionTest, QueueFiguresOverThePaths)
{
    EXPECT_EQ(m_pAuto->GetSmallestOldestQueuedDataTime(), 0u);
    // -1 marks the absence of any path, which sets it apart from 0.
    EXPECT_EQ(m_pAuto->GetAvailableQueueSize(), -1.0);
    CStickyPtr<CFiguresConnection> ConnectionA;
    CStickyPtr<CFiguresConnection> ConnectionB;
    CContextHolder A = MakeConnectedPath("10.1.0.2", 1, ConnectionA);
    CContextHolder B = MakeConnectedPath("10.2.0.2", 1, ConnectionB);
    ConnectionA->m_uiOldest = 5000;
    ConnectionB->m_uiOldest = 3000;
    EXPECT_EQ(m_pAuto->GetSmallestOldestQueuedDataTime(), 3000u);
    ConnectionA->m_iQueueLength = 0x10000;
    ConnectionB->m_iQueueLength = 0x20000;
    // The expected value agrees with a mean of queue lengths taken as shares of 0x40000: 0x10000
    // gives 0.25, 0x20000 gives 0.5, and their mean is 0.375.
    EXPECT_DOUBLE_EQ(m_pAuto->GetAvailableQueueSize(), 0.375);
    // A path whose saturation is out of range does not count.
    ConnectionB->m_iQueueLength = 0x50000;
    EXPECT_DOUBLE_EQ(m_pAuto->GetAvailableQueueSize(), 0.25);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
