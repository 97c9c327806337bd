// A device's media fanned out by the engine in the server role to monitors on the packet session
// over UDP (the control's transport), against the scripted peer (tests/peers/scripted_peer.py,
// written from the byte layouts) as the device on TCP and as three monitors on UDP: every monitor
// receives every packet once and in order, whether a frame is one packet or several pieces (held
// until the frame's last, then sent together), and when a frame's last piece never comes. In a
// network namespace of the test's own, a monitor behind a route that refuses the frames' segmented
// sends still gets every packet, and only its own target stops taking segmented sends. The device's
// routing statistics, one message to all its monitors, reach monitors on UDP and TCP alike; with
// several devices, each monitor gets its own devices' statistics only, each once a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager/monitors/AccessRightsTable.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/streams/MediaStream.h"
#include "manager/streams/MediaStreamsMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/manager/DeviceTestSupport.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/NamespaceEngines.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "tests/transport/NetworkNamespace.h"
#include "transport/PacketsSender.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr int32_t DEVICE = 61;
constexpr int POOL_SIZE = 256;
constexpr int MONITORS = 3;
// The device's packets: their fragment flags (1 first piece, 2 last piece) and payloads; the
// pieces of a frame but its last are of one size.
struct SPiece
{
    int m_iFlags;
    const char* m_szPayload;
};
constexpr SPiece PIECES[] = {
    {3, "00000001650102"},
    {1, "0000000165010203040506070809"},
    {0, "0a0b0c0d0e0f1011121314151617"},
    {2, "18191a"},
    {1, "000000016501020304"},
    {2, "05060708090a0b0c0d"},
    {1, "0000000165"},
    {3, "00000001650203"},
};
constexpr int PACKETS = static_cast<int>(sizeof(PIECES) / sizeof(PIECES[0]));
constexpr int VIDEO = 1;

// A monitor asks for the stream once the server has told it of the device: this peer sends without
// waiting for acknowledgements and never resends, and on a datagram session a message that follows
// the login too closely can be lost. It expects the pieces' payloads in order.
std::string MonitorScript(const std::string& User, const std::vector<std::string>& Payloads)
{
    std::string Script =
        "send " +
        MaintenanceXml("Node Attributes", "<tvx:ApplicationName>Scripted Monitor</tvx:ApplicationName>"
                                          "<tvx:TransportProtocol>UDP</tvx:TransportProtocol>") +
        "\nawait MaintenanceMessage Type=\"Send Features\"\nsend " + MaintenanceXml("Send Features") +
        "\nsend <tvx:MonitorIdentification><tvx:UserName>" + User + "</tvx:UserName><tvx:Password>pw-" +
        User + "</tvx:Password></tvx:MonitorIdentification>\nsend " + MaintenanceXml("Ready") +
        "\nawait MonitorCommand Type=\"Set Monitor ID\"\nawait CaptureDeviceStatus\n"
        "send <tvx:CaptureDeviceCommand tvx:Type=\"Start Streaming\" "
        "tvx:DeviceID=\"61\"><tvx:MediaType>Video"
        "</tvx:MediaType><tvx:Index>0</tvx:Index></tvx:CaptureDeviceCommand>\n";
    for (size_t i = 0; i < Payloads.size(); ++i)
        Script +=
            "expect-packet 1 device=61 sequence=" + std::to_string(i + 1) + " payload=" + Payloads[i] + "\n";
    return Script;
}

std::vector<std::string> PayloadsOf(const SPiece* pPieces, int iCount)
{
    std::vector<std::string> Payloads;
    for (int i = 0; i < iCount; ++i)
        Payloads.emplace_back(pPieces[i].m_szPayload);
    return Payloads;
}

// The monitors that the device's video stream sends to (0 while there is no stream).
uint32_t MonitorTargetsOfVideo(CMessagingProtocolManagement& Manager)
{
    SMediaStreamKey Key;
    Key.m_iDeviceID = DEVICE;
    Key.m_iMediaType = VIDEO;
    Key.m_iChannelIndex = 0;
    CStickyPtr<CMediaStream> Stream;
    uint32_t uiLocal = 0;
    uint32_t uiMonitors = 0;
    uint32_t uiGuests = 0;
    if (Manager.GetMediaStreams()->GetMediaStream(Key, Stream) != nullptr)
        Stream->CountTargets(&uiLocal, &uiMonitors, &uiGuests);
    return uiMonitors;
}

// The device's video packets, one a line, with their fragment flags and payloads.
std::string VideoPacketLines(const std::vector<int>& Flags, const std::vector<std::string>& Payloads)
{
    std::string Lines;
    for (size_t i = 0; i < Payloads.size() && i < Flags.size(); ++i)
        Lines += "packet 1 device=61 channel=0 sequence=" + std::to_string(i + 1) +
                 " flags=" + std::to_string(Flags[i]) +
                 " timestamp=" + std::to_string(1000000 + 40000 * (i + 1)) + " payload=" + Payloads[i] + "\n";
    return Lines;
}

// The video packets a monitor's output shows it got.
size_t CountVideoPackets(const std::string& Output)
{
    size_t uCount = 0;
    for (size_t i = Output.find("got packet type=1 "); i != std::string::npos;
         i = Output.find("got packet type=1 ", i + 1))
        ++uCount;
    return uCount;
}

// What every case sets up: an engine (one polling thread) in the server role on the address, its
// devices (each a scripted peer on TCP that announces its enabled video channel, then goes on with
// its case's steps and waits for the "done" file), users with rights to their devices, and scripted
// monitors on UDP or TCP. Stop lets the devices go, releases the engine and checks its pool; the
// steps' faults go to Out (also before the case's own checks, as the case runs in a namespace's
// child or in the test's process).
class CFanOutServer
{
public:
    explicit CFanOutServer(SSteps& Out)
        : m_Out(Out)
    {
    }
    CFanOutServer(const CFanOutServer&) = delete;
    CFanOutServer& operator=(const CFanOutServer&) = delete;
    // A device left waiting would wait for its time-out.
    ~CFanOutServer() { std::ofstream(m_Done.c_str()) << "done\n"; }

    bool Start(const char* szAddress, const std::vector<int32_t>& Devices, const std::wstring& Password)
    {
        StartEngine(m_Engine, POOL_SIZE, m_Out);
        for (const int32_t iDevice : Devices)
            Table()->AddDevice(iDevice, Password);
        return m_Out.Check(
            Manager().StartServerRole(&m_Engine.m_Provider, szAddress, &m_iUdpPort, &m_iTcpPort),
            "server role");
    }

    CMessagingProtocolManagement& Manager() { return *m_Engine.m_Manager; }
    CAccessRightsTable* Table() { return Manager().GetAccessRights(); }
    const std::string& Go() const { return m_Go; }

    // A user "pw-<name>" may administer the devices.
    void AddUser(const std::string& Name, const std::vector<int32_t>& Devices)
    {
        const std::wstring User(Name.begin(), Name.end());
        Table()->AddUser(User, L"pw-" + User, false);
        for (const int32_t iDevice : Devices)
            Table()->AddUserDeviceEntry(User, iDevice, edalAdministrative);
    }

    // The device runs Steps after its announcement; true once the engine knows its status.
    bool StartDevice(int32_t iDevice, const std::string& Password, const std::string& Steps)
    {
        const std::string Id = std::to_string(iDevice);
        m_Devices.push_back(std::make_unique<CScriptedPeerRun>(
            "--tcp-connect 127.0.0.1:" + std::to_string(m_iTcpPort),
            "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"" + Id + "\" tvx:Password=\"" + Password +
                "\"><tvx:VideoChannels tvx:Quantity=\"1\"/></tvx:CaptureDeviceConfig>\n"
                "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"" +
                Id +
                "\"><tvx:VideoChannels><tvx:VideoChannel><tvx:Enable>true</tvx:Enable></tvx:VideoChannel>"
                "</tvx:VideoChannels></tvx:CaptureDeviceStatus>\n" +
                Steps + "wait-file '" + m_Done + "'\n",
            SScriptedPeerOptions().Timeout(120)));
        CScriptedPeerRun& Device = *m_Devices.back();
        CCaptureDeviceStatus Known;
        return m_Out.Check(EventuallyWhile([&] { return Manager().GetLastDeviceStatus(iDevice, Known); },
                                           [&] { return Device.Running(); }),
                           "device " + Id + "'s status" + (Device.Running() ? "" : ": " + Device.Output()));
    }

    // A monitor on the transport ("UDP" or "TCP") that connects to the server at the host.
    CScriptedPeerRun& StartMonitor(const std::string& Transport, const std::string& Host,
                                   const std::string& Script)
    {
        const bool bTcp = Transport == "TCP";
        m_Monitors.push_back(std::make_unique<CScriptedPeerRun>(
            std::string(bTcp ? "--tcp-connect " : "--udp-connect ") + Host + ":" +
                std::to_string(bTcp ? m_iTcpPort : m_iUdpPort),
            Script, SScriptedPeerOptions().Timeout(120)));
        return *m_Monitors.back();
    }

    // Whether a monitor still runs: a wait for the server goes on while one does (starting the
    // interpreters can take long on a loaded machine; each is bounded by its own time-out).
    bool AMonitorRuns() const
    {
        for (const std::unique_ptr<CScriptedPeerRun>& Monitor : m_Monitors)
            if (Monitor->Running())
                return true;
        return false;
    }

    // Lets the devices go, then releases the engine: every packet must be back in its pool.
    void Stop()
    {
        std::ofstream(m_Done.c_str()) << "done\n";
        for (std::unique_ptr<CScriptedPeerRun>& Device : m_Devices)
            m_Out.Check(Device->Finish(),
                        "a device's script" + (Device->Running() ? "" : ": " + Device->Output()));
        StopEngine(m_Engine, POOL_SIZE, m_Out);
    }

private:
    SSteps& m_Out;
    CTemporaryDirectory m_Folder;
    const std::string m_Go = m_Folder.Narrow("go");
    const std::string m_Done = m_Folder.Narrow("done");
    SEngine m_Engine;
    int m_iUdpPort = 0;
    int m_iTcpPort = 0;
    // Destroyed before the engine.
    std::vector<std::unique_ptr<CScriptedPeerRun>> m_Devices;
    std::vector<std::unique_ptr<CScriptedPeerRun>> m_Monitors;
};

// The device's steps once a monitor asked for its video: it waits for the "go" file, then streams
// the packets.
std::string StreamingSteps(const CFanOutServer& Server, const std::vector<int>& Flags,
                           const std::vector<std::string>& Payloads)
{
    return "await CaptureDeviceCommand Type=\"Start Streaming\" MediaType=Video\nwait-file '" + Server.Go() +
           "'\n" + VideoPacketLines(Flags, Payloads);
}

class MonitorMediaFanOutPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!CanRunScriptedPeer())
            GTEST_SKIP() << "python3 is not installed";
    }
    // Every fault of the set-up and of the stop fails the case.
    void TearDown() override { EXPECT_EQ(std::string::npos, m_Out.m_Text.find("FAIL")) << m_Out.m_Text; }

    // Made on first use, in the test's process (a case that runs in a namespace's child makes its own there).
    CFanOutServer& Server()
    {
        if (!m_Server)
            m_Server.emplace(m_Out);
        return *m_Server;
    }

    SSteps m_Out;
    std::optional<CFanOutServer> m_Server;
};

TEST_F(MonitorMediaFanOutPeerTest, EveryMonitorOnAUdpSessionGetsEveryPacketOnce)
{
    ASSERT_TRUE(Server().Start("127.0.0.1", {DEVICE}, L"dev61pw")) << m_Out.m_Text;
    std::vector<std::string> Users;
    for (int i = 0; i < MONITORS; ++i)
    {
        Users.push_back("user" + std::to_string(i));
        Server().AddUser(Users.back(), {DEVICE});
    }
    std::vector<int> Flags;
    for (const SPiece& Piece : PIECES)
        Flags.push_back(Piece.m_iFlags);
    ASSERT_TRUE(
        Server().StartDevice(DEVICE, "dev61pw", StreamingSteps(Server(), Flags, PayloadsOf(PIECES, PACKETS))))
        << m_Out.m_Text;
    std::vector<CScriptedPeerRun*> Monitors;
    for (int i = 0; i < MONITORS; ++i)
        Monitors.push_back(&Server().StartMonitor(
            "UDP", "127.0.0.1", MonitorScript(Users[static_cast<size_t>(i)], PayloadsOf(PIECES, PACKETS))));
    // The device streams once every monitor is a target of its video.
    EXPECT_TRUE(EventuallyWhile([&] { return MonitorTargetsOfVideo(Server().Manager()) == MONITORS; },
                                [&] { return Server().AMonitorRuns(); }));
    std::ofstream(Server().Go().c_str()) << "go\n";
    for (CScriptedPeerRun* pMonitor : Monitors)
    {
        EXPECT_TRUE(pMonitor->Finish()) << pMonitor->Output();
        // Once each: no packet came twice.
        EXPECT_EQ(static_cast<size_t>(PACKETS), CountVideoPackets(pMonitor->Output())) << pMonitor->Output();
    }
    // The monitors never stopped the stream: what it kept comes back at release all the same.
    Server().Stop();
}

// A monitor's login over the transport, up to its monitor identifier.
std::string MonitorLoginScript(const std::string& User, const char* szTransport)
{
    return "send " +
           MaintenanceXml("Node Attributes",
                          std::string("<tvx:ApplicationName>Scripted Monitor</tvx:ApplicationName>"
                                      "<tvx:TransportProtocol>") +
                              szTransport + "</tvx:TransportProtocol>") +
           "\nawait MaintenanceMessage Type=\"Send Features\"\nsend " + MaintenanceXml("Send Features") +
           "\nsend <tvx:MonitorIdentification><tvx:UserName>" + User + "</tvx:UserName><tvx:Password>pw-" +
           User + "</tvx:Password></tvx:MonitorIdentification>\nsend " + MaintenanceXml("Ready") +
           "\nawait MonitorCommand Type=\"Set Monitor ID\"\n";
}

// A monitor that logs in over the transport and awaits two of the device's routing statistics.
std::string StatisticsMonitorScript(const std::string& User, const char* szTransport)
{
    return MonitorLoginScript(User, szTransport) +
           "await CaptureDeviceStatus\n"
           "await MonitorCommand Type=\"Device Routing Statistics\"\n"
           "await MonitorCommand Type=\"Device Routing Statistics\"\n";
}

// The device's routing statistics go every second to every monitor that may see it, as one packet
// made once: the monitors on the UDP session get it in their batch and read it whole, a monitor on
// TCP beside them gets it its own way, and the shared packet goes back to its pool.
TEST_F(MonitorMediaFanOutPeerTest, ADevicesRoutingStatisticsReachEveryMonitorOnEitherTransport)
{
    const char* const TRANSPORTS[] = {"UDP", "UDP", "TCP", "UDP"};
    ASSERT_TRUE(Server().Start("127.0.0.1", {DEVICE}, L"dev61pw")) << m_Out.m_Text;
    ASSERT_TRUE(Server().StartDevice(DEVICE, "dev61pw", "")) << m_Out.m_Text;
    std::vector<CScriptedPeerRun*> Monitors;
    int iUser = 0;
    for (const char* szTransport : TRANSPORTS)
    {
        const std::string User = "user" + std::to_string(iUser++);
        Server().AddUser(User, {DEVICE});
        Monitors.push_back(
            &Server().StartMonitor(szTransport, "127.0.0.1", StatisticsMonitorScript(User, szTransport)));
    }
    for (size_t i = 0; i < Monitors.size(); ++i)
        EXPECT_TRUE(Monitors[i]->Finish()) << TRANSPORTS[i] << ": " << Monitors[i]->Output();
    Server().Stop();
}

// A monitor of the devices that logs in over the transport and awaits the last device's routing
// statistics twice.
std::string DevicesStatisticsMonitorScript(const std::string& User, const char* szTransport, int32_t iLast)
{
    const std::string Await =
        "await MonitorCommand Type=\"Device Routing Statistics\" DeviceID=" + std::to_string(iLast) + "\n";
    return MonitorLoginScript(User, szTransport) + Await + Await + Await;
}

// The devices whose routing statistics the monitor's output shows, in the order they came.
std::vector<int32_t> StatisticsDevices(const std::string& Output)
{
    std::vector<int32_t> Devices;
    const std::string Line = "got MonitorCommand Device Routing Statistics ";
    for (size_t i = Output.find(Line); i != std::string::npos; i = Output.find(Line, i + 1))
    {
        const size_t uEnd = Output.find('\n', i);
        const size_t uDevice = Output.find(" device=", i);
        if (uDevice != std::string::npos && uDevice < uEnd)
            Devices.push_back(std::atoi(Output.c_str() + uDevice + 8));
    }
    return Devices;
}

// Every second each device's routing statistics go to the monitors that may see it; the devices'
// messages of one second leave together, each monitor's side by side. Each monitor gets the
// statistics of its own devices only, every one of them, never one device's twice in a row, over UDP
// and TCP alike, and every shared packet goes back to its pool.
TEST_F(MonitorMediaFanOutPeerTest, SeveralDevicesStatisticsReachEachMonitorOfTheirOwnOnly)
{
    const std::vector<int32_t> DEVICES = {61, 62, 63};
    struct SCase
    {
        const char* m_szTransport;
        std::vector<int32_t> m_Devices;
    };
    const SCase CASES[] = {
        {"UDP", {61, 62, 63}}, {"UDP", {62}}, {"TCP", {61, 63}}, {"UDP", {61, 63}}, {"UDP", {63}},
    };
    ASSERT_TRUE(Server().Start("127.0.0.1", DEVICES, L"devpw")) << m_Out.m_Text;
    for (const int32_t iDevice : DEVICES)
        ASSERT_TRUE(Server().StartDevice(iDevice, "devpw", "")) << m_Out.m_Text;
    std::vector<CScriptedPeerRun*> Monitors;
    int iUser = 0;
    for (const SCase& Case : CASES)
    {
        const std::string User = "user" + std::to_string(iUser++);
        Server().AddUser(User, Case.m_Devices);
        Monitors.push_back(&Server().StartMonitor(
            Case.m_szTransport, "127.0.0.1",
            DevicesStatisticsMonitorScript(User, Case.m_szTransport, Case.m_Devices.back())));
    }
    for (size_t i = 0; i < Monitors.size(); ++i)
    {
        const SCase& Case = CASES[i];
        SCOPED_TRACE(std::string(Case.m_szTransport) + " monitor " + std::to_string(i));
        EXPECT_TRUE(Monitors[i]->Finish()) << Monitors[i]->Output();
        const std::vector<int32_t> Got = StatisticsDevices(Monitors[i]->Output());
        EXPECT_FALSE(Got.empty()) << Monitors[i]->Output();
        // Its own devices only, each of them; once it was told of every one (the first seconds may
        // skip a device it was not yet told of), one device's twice in a row would be a repeat, as
        // each second's statistics hold every device once.
        size_t uAllKnown = 0;
        for (size_t u = 0; u < Got.size(); ++u)
            if (std::find(Got.begin(), Got.begin() + static_cast<std::ptrdiff_t>(u), Got[u]) ==
                Got.begin() + static_cast<std::ptrdiff_t>(u))
                uAllKnown = u;
        for (size_t u = 0; u < Got.size(); ++u)
        {
            EXPECT_NE(Case.m_Devices.end(), std::find(Case.m_Devices.begin(), Case.m_Devices.end(), Got[u]))
                << "device " << Got[u] << " at " << u << ":\n"
                << Monitors[i]->Output();
            if (u > uAllKnown && Case.m_Devices.size() > 1)
            {
                EXPECT_NE(Got[u - 1], Got[u]) << "at " << u << ":\n" << Monitors[i]->Output();
            }
        }
        for (const int32_t iDevice : Case.m_Devices)
            EXPECT_NE(Got.end(), std::find(Got.begin(), Got.end(), iDevice)) << "device " << iDevice << ":\n"
                                                                             << Monitors[i]->Output();
    }
    Server().Stop();
}

// In the namespace a second local address, whose route takes datagrams of at most 1,200 bytes
// whole: the system refuses a segmented send of larger pieces to it (and sends them one by one,
// fragmented). The other address's route takes them.
constexpr const char* WIDE = "127.0.0.1";
constexpr const char* NARROW = "127.0.0.2";
constexpr int LARGE_PIECE_BYTES = 1400;

// A payload of the size whose bytes tell the piece apart.
std::string PiecePayload(int iBytes, int iPiece)
{
    std::string Hex;
    char szByte[3];
    for (int i = 0; i < iBytes; ++i)
    {
        std::snprintf(szByte, sizeof(szByte), "%02x", (i + 7 * iPiece) & 0xff);
        Hex += szByte;
    }
    return Hex;
}

// Whether the conversation that came from the address takes segmented sends; "none" without one.
std::string TakesSegmentedSends(CMessagingProtocolManagement& Manager, const char* szAddress)
{
    CConnectionsSet* pSet = Manager.GetConnectionsSet();
    for (int32_t iNumber = 1; iNumber <= pSet->GetLastNumber(); ++iNumber)
    {
        CStickyPtr<CMessagingConnectionContext> Context;
        CStickyPtr<IPacketsSender> Sender;
        if (pSet->FindContextById(iNumber, Context) != nullptr &&
            Context->GetDatagramAddress() == szAddress && Context->GetBatchSender(Sender) != nullptr)
            return Sender->TakesSegmentedSends() ? "segmented" : "one by one";
    }
    return "none";
}

std::string RefusedSegmentsSteps()
{
    SSteps Out;
    const std::string Route = "ip link set lo up && ip route add local " + std::string(NARROW) +
                              "/32 dev lo mtu lock 1200 table local";
    if (!Out.Check(std::system(Route.c_str()) == 0, "the narrow route"))
        return Out.m_Text;
    // Two frames of two large pieces and a shorter last one.
    const std::vector<int> Flags = {1, 0, 2, 1, 0, 2};
    std::vector<std::string> Payloads;
    for (size_t i = 0; i < Flags.size(); ++i)
        Payloads.push_back(
            PiecePayload(Flags[i] == 2 ? LARGE_PIECE_BYTES / 2 : LARGE_PIECE_BYTES, static_cast<int>(i)));
    {
        CFanOutServer Server(Out);
        // Every address of the namespace: each monitor is answered on the route to its own.
        if (!Server.Start("0.0.0.0", {DEVICE}, L"dev61pw"))
            return Out.m_Text;
        const std::vector<std::string> Users = {"wide", "narrow"};
        for (const std::string& Name : Users)
            Server.AddUser(Name, {DEVICE});
        Server.StartDevice(DEVICE, "dev61pw", StreamingSteps(Server, Flags, Payloads));
        CScriptedPeerRun& Wide = Server.StartMonitor("UDP", WIDE, MonitorScript(Users[0], Payloads));
        CScriptedPeerRun& Narrow = Server.StartMonitor("UDP", NARROW, MonitorScript(Users[1], Payloads));
        Out.Check(EventuallyWhile([&] { return MonitorTargetsOfVideo(Server.Manager()) == 2; },
                                  [&] { return Server.AMonitorRuns(); }),
                  "both monitors watch the device");
        std::ofstream(Server.Go().c_str()) << "go\n";
        for (CScriptedPeerRun* pMonitor : {&Wide, &Narrow})
        {
            const bool bFinished = pMonitor->Finish();
            Out.Check(bFinished && CountVideoPackets(pMonitor->Output()) == Payloads.size(),
                      std::string(pMonitor == &Wide ? "wide" : "narrow") +
                          " monitor got every packet once, in order" +
                          (bFinished ? "" : ": " + pMonitor->Output()));
        }
        Out.m_Text += "wide " + TakesSegmentedSends(Server.Manager(), WIDE) + ", narrow " +
                      TakesSegmentedSends(Server.Manager(), NARROW) + "\n";
        Server.Stop();
    }
    return Out.m_Text;
}

TEST_F(MonitorMediaFanOutPeerTest, ARouteThatRefusesSegmentedSendsSendsOneByOneToItsMonitorOnly)
{
    if (!CanMakeNetworkNamespace())
        GTEST_SKIP() << "needs root and network namespaces";
    const std::string Output = RunInNetworkNamespace(&RefusedSegmentsSteps);
    EXPECT_EQ(Output.find("FAIL"), std::string::npos) << Output;
    EXPECT_EQ(Output.rfind("failed", 0), std::string::npos) << Output;
    EXPECT_NE(Output.find("wide segmented, narrow one by one"), std::string::npos) << Output;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
