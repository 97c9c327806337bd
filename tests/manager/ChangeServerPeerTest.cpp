// "Change Server Address" against two scripted servers (tests/peers/scripted_peer.py), inside a
// network namespace of the test's own (the new server listens on the fixed server ports): the
// engine opens its conversation to the first server, which sends it to 127.0.0.2 after the
// handshake; the same conversation then completes the handshake with the second server on the
// transport it ran on (TCP to 12654, plain UDP to 12655); then the same between three engines in
// each transport mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/NamespaceEngines.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "tests/transport/NetworkNamespace.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr int TRANSPORT_MODE_TCP = 1;
constexpr int TRANSPORT_MODE_PLAIN_UDP = 2;
constexpr int SERVER_TCP_PORT = 12654;
constexpr int SERVER_UDP_PORT = 12655;

// The transport of the case the child runs (set before the fork).
bool g_bTcp = false;

// A server's side of the handshake with the engine, which opens the conversation.
std::string ServerHandshake()
{
    return "await MaintenanceMessage Type=\"Node Attributes\"\nsend " +
           MaintenanceXml("Node Attributes", "<tvx:ApplicationName>Scripted Server</tvx:ApplicationName>"
                                             "<tvx:DisconnectionTime>60</tvx:DisconnectionTime>") +
           "\nawait MaintenanceMessage Type=\"Send Features\"\nsend " + MaintenanceXml("Send Features") +
           "\nawait MonitorIdentification UserName=viewer\nawait MaintenanceMessage Type=\"Ready\"\nsend " +
           MaintenanceXml("Ready") + "\n";
}

std::string MoveSteps()
{
    SSteps Out;
    if (std::system("ip link set lo up") != 0)
        return "FAIL loopback";
    CSocketTrafficListener Traffic;
    CSingleAddressProvider Provider;
    Provider.SetTrafficListener(&Traffic);
    CStickyPtr<CRecordingLogger> Logger(new CRecordingLoggerObject(0));
    CManagerHolder Manager = MakeTestManager(false);
    Manager->SetPacketPoolSize(256);
    Manager->Start();
    Manager->SetLogger(Logger.Get());
    Manager->SetApplicationIdentity(14, L"TVX ActiveX Control", L"TVX", 5, 0x07010000);
    Out.Check(Manager->StartPollingThreads(&Traffic, 1) == 1, "polling thread");

    // The new server answers the whole handshake, then checks that the conversation goes on.
    const int iServerPort = g_bTcp ? SERVER_TCP_PORT : SERVER_UDP_PORT;
    CScriptedPeerRun NewServer(std::string(g_bTcp ? "--tcp-listen" : "--udp") +
                                   " 127.0.0.2:" + std::to_string(iServerPort),
                               ServerHandshake() + "send " + MaintenanceXml("Test Message") +
                                   "\nawait MaintenanceMessage Type=\"Test Message Received\"\n");
    Out.Check(NewServer.WaitForPort() == iServerPort, "the new server listens: " + NewServer.Output());
    // The old server sends the engine away; over TCP it waits until the engine lets it go.
    CScriptedPeerRun OldServer(
        g_bTcp ? "--tcp-listen 127.0.0.1:0" : "--udp 127.0.0.1:0",
        ServerHandshake() + "send " +
            MaintenanceXml("Change Server Address", "<tvx:Address>127.0.0.2</tvx:Address>") + "\n" +
            (g_bTcp ? "expect-close\n" : ""));
    const int iOldPort = OldServer.WaitForPort();
    Out.Check(iOldPort > 0, "the old server listens: " + OldServer.Output());
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"viewer";
    CStickyPtr<IDisconnectable> Link(Manager->StartConnectionToServer(
        &Provider, "127.0.0.1", iOldPort, iOldPort, nullptr, false,
        g_bTcp ? TRANSPORT_MODE_TCP : TRANSPORT_MODE_PLAIN_UDP, &Identification));
    Out.Check(static_cast<bool>(Link), "a server link");
    Out.Check(OldServer.Finish(), "the old server's script passed:\n" + OldServer.Output());
    Out.Check(NewServer.Finish(), "the new server's script passed:\n" + NewServer.Output());

    // The conversation moved in place: still the only one, the link the host holds.
    CConnectionsSet* pSet = Manager->GetConnectionsSet();
    CStickyPtr<CMessagingConnectionContext> Context;
    Out.Check(pSet->GetCount() == 1 && pSet->FindContextById(pSet->GetLastNumber(), Context) &&
                  static_cast<IDisconnectable*>(Context.Get()) == Link.Get(),
              "the same conversation, and only it");
    if (Context)
    {
        CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
        Out.Check(g_bTcp ? Context->GetTcpPort() == SERVER_TCP_PORT
                         : Context->GetDatagramPort() == SERVER_UDP_PORT && Context->GetTcpPort() == 0,
                  "on the transport it ran on");
    }
    Out.Check(LoggedWith(*Logger, "Switching server").size() == 1, "the switch is logged once");
    Context = nullptr;
    if (Link)
        Link->Disconnect();
    Link = nullptr;
    Manager->ReleaseAllResources();
    Out.Check(Manager->GetFreeBinaryPackets() == 256, "every pool packet is back");
    Manager->SetLogger(nullptr);
    Provider.SetTrafficListener(nullptr);
    return Out.m_Text;
}

class ChangeServerPeerTest : public ::testing::TestWithParam<bool>
{
};

TEST_P(ChangeServerPeerTest, TheConversationMovesToTheNewServerOnItsTransport)
{
    if (!CanMakeNetworkNamespace())
        GTEST_SKIP() << "network namespaces need root and a kernel that allows them";
    if (!HasProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    g_bTcp = GetParam();
    const std::string Output = RunInNetworkNamespace(MoveSteps);
    EXPECT_EQ(Output.find("FAIL"), std::string::npos) << Output;
    EXPECT_EQ(Output.rfind("failed", 0), std::string::npos) << Output;
    EXPECT_NE(Output.find("ok the same conversation"), std::string::npos) << Output;
}

INSTANTIATE_TEST_SUITE_P(Transports, ChangeServerPeerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& Info)
                         { return std::string(Info.param ? "Tcp" : "PlainUdp"); });

// The same move between three engines: two in the server role (the new one on the fixed server
// ports of 127.0.0.2) and one connecting in the transport mode of the case; the old server's
// accepted conversation sends "Change Server Address" and the new server's conversation with the
// client becomes ready.
int g_iMode = 0;

std::string TwoServersSteps()
{
    SSteps Out;
    if (std::system("ip link set lo up") != 0)
        return "FAIL loopback";
    SEngine Engines[3];
    SEngine& Old = Engines[0];
    SEngine& New = Engines[1];
    SEngine& Client = Engines[2];
    for (SEngine& Engine : Engines)
        StartEngine(Engine, 256, Out);
    int iOldUdp = 0;
    int iOldTcp = 0;
    int iNewUdp = SERVER_UDP_PORT;
    int iNewTcp = SERVER_TCP_PORT;
    Out.Check(Old.m_Manager->StartServerRole(&Old.m_Provider, "127.0.0.1", &iOldUdp, &iOldTcp) &&
                  New.m_Manager->StartServerRole(&New.m_Provider, "127.0.0.2", &iNewUdp, &iNewTcp),
              "both servers listen");
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"viewer";
    CStickyPtr<IDisconnectable> Link(Client.m_Manager->StartConnectionToServer(
        &Client.m_Provider, "127.0.0.1", iOldTcp, iOldUdp, nullptr, false, g_iMode, &Identification));
    CStickyPtr<CMessagingConnectionContext> Sender = ReadyConversation(*Old.m_Manager);
    if (Out.Check(static_cast<bool>(Link) && Sender, "the client is ready with the old server"))
    {
        CMutualExclusionLock Lock(Sender->GetProcessingLock(), INFINITE_TIMEOUT);
        SMaintenanceMessage Switch;
        Switch.m_emntType = emntChangeServerAddress;
        Switch.m_wsAddress = L"127.0.0.2";
        Sender->SendXmlMessage(Switch, 0);
    }
    Sender = nullptr;
    Out.Check(static_cast<bool>(ReadyConversation(*New.m_Manager)), "the new server's conversation is ready");
    CStickyPtr<CMessagingConnectionContext> Moved = ReadyConversation(*Client.m_Manager);
    Out.Check(Moved && static_cast<IDisconnectable*>(Moved.Get()) == Link.Get(),
              "the same client conversation");
    if (Moved)
        Out.Check(Moved->HasPacketStream() == (g_iMode == 0), "its packet stream as before");
    Moved = nullptr;
    if (Link)
        Link->Disconnect();
    Link = nullptr;
    for (SEngine& Engine : Engines)
        StopEngine(Engine, 256, Out);
    return Out.m_Text;
}

class ChangeServerTwoEnginesTest : public ::testing::TestWithParam<int>
{
};

TEST_P(ChangeServerTwoEnginesTest, TheClientMovesToTheNewServerInItsTransportMode)
{
    if (!CanMakeNetworkNamespace())
        GTEST_SKIP() << "network namespaces need root and a kernel that allows them";
    g_iMode = GetParam();
    const std::string Output = RunInNetworkNamespace(TwoServersSteps);
    EXPECT_EQ(Output.find("FAIL"), std::string::npos) << Output;
    EXPECT_EQ(Output.rfind("failed", 0), std::string::npos) << Output;
    EXPECT_NE(Output.find("ok the same client conversation"), std::string::npos) << Output;
}

std::string TransportModeName(const ::testing::TestParamInfo<int>& Info)
{
    static const char* const aszNames[] = {"PacketStream", "Tcp", "PlainUdp"};
    return aszNames[Info.param];
}

INSTANTIATE_TEST_SUITE_P(TransportModes, ChangeServerTwoEnginesTest, ::testing::Values(0, 1, 2),
                         TransportModeName);

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
