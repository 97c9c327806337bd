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

TEST(MonitorMediaFanOutPeerTest, EveryMonitorOnAUdpSessionGetsEveryPacketOnce)
{
    if (!CanRunScriptedPeer())
        GTEST_SKIP() << "python3 is not installed";
    CSocketTrafficListener Listener;
    CSingleAddressProvider Provider;
    Provider.SetTrafficListener(&Listener);
    CManagerHolder Manager = MakeTestManager(false);
    Manager->SetPacketPoolSize(POOL_SIZE);
    Manager->Start();
    ASSERT_EQ(1, Manager->StartPollingThreads(&Listener, 1));
    CAccessRightsTable* pTable = Manager->GetAccessRights();
    pTable->AddDevice(DEVICE, L"dev61pw");
    std::vector<std::string> Users;
    for (int i = 0; i < MONITORS; ++i)
    {
        Users.push_back("user" + std::to_string(i));
        const std::wstring User(Users.back().begin(), Users.back().end());
        pTable->AddUser(User, L"pw-" + User, false);
        pTable->AddUserDeviceEntry(User, DEVICE, edalAdministrative);
    }
    int iUdpPort = 0;
    int iTcpPort = 0;
    ASSERT_TRUE(Manager->StartServerRole(&Provider, "127.0.0.1", &iUdpPort, &iTcpPort));
    CTemporaryDirectory Folder;
    const std::string Go = Folder.Narrow("go");
    const std::string Done = Folder.Narrow("done");
    std::string DeviceScript =
        "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"61\" tvx:Password=\"dev61pw\"><tvx:VideoChannels "
        "tvx:Quantity=\"1\"/></tvx:CaptureDeviceConfig>\n"
        "send <tvx:CaptureDeviceStatus "
        "tvx:DeviceID=\"61\"><tvx:VideoChannels><tvx:VideoChannel><tvx:Enable>true"
        "</tvx:Enable></tvx:VideoChannel></tvx:VideoChannels></tvx:CaptureDeviceStatus>\n"
        "await CaptureDeviceCommand Type=\"Start Streaming\" MediaType=Video\nwait-file '" +
        Go + "'\n";
    for (int i = 1; i <= PACKETS; ++i)
        DeviceScript += "packet 1 device=61 channel=0 sequence=" + std::to_string(i) +
                        " flags=" + std::to_string(PIECES[i - 1].m_iFlags) +
                        " timestamp=" + std::to_string(1000000 + 40000 * i) +
                        " payload=" + PIECES[i - 1].m_szPayload + "\n";
    DeviceScript += "wait-file '" + Done + "'\n";
    CScriptedPeerRun Device("--tcp-connect 127.0.0.1:" + std::to_string(iTcpPort), DeviceScript,
                            SScriptedPeerOptions().Timeout(120));
    CCaptureDeviceStatus Known;
    ASSERT_TRUE(EventuallyWhile([&] { return Manager->GetLastDeviceStatus(DEVICE, Known); },
                                [&] { return Device.Running(); }))
        << Device.Output();

    std::vector<std::unique_ptr<CScriptedPeerRun>> Monitors;
    for (int i = 0; i < MONITORS; ++i)
        Monitors.push_back(std::make_unique<CScriptedPeerRun>(
            "--udp-connect 127.0.0.1:" + std::to_string(iUdpPort),
            MonitorScript(Users[static_cast<size_t>(i)], PayloadsOf(PIECES, PACKETS)),
            SScriptedPeerOptions().Timeout(120)));
    // The device streams once every monitor is a target of its video.
    const auto MonitorTargets = [&] { return MonitorTargetsOfVideo(*Manager); };
    // Starting the monitors' interpreters can take long on a loaded machine: the wait goes on
    // while they run (each bounded by its own time-out).
    const auto MonitorsRun = [&]
    {
        for (const std::unique_ptr<CScriptedPeerRun>& Monitor : Monitors)
            if (Monitor->Running())
                return true;
        return false;
    };
    EXPECT_TRUE(EventuallyWhile([&] { return MonitorTargets() == MONITORS; }, MonitorsRun));
    std::ofstream(Go.c_str()) << "go\n";
    for (std::unique_ptr<CScriptedPeerRun>& Monitor : Monitors)
    {
        EXPECT_TRUE(Monitor->Finish()) << Monitor->Output();
        // Once each: no packet came twice.
        size_t uCount = 0;
        for (size_t i = Monitor->Output().find("got packet type=1 "); i != std::string::npos;
             i = Monitor->Output().find("got packet type=1 ", i + 1))
            ++uCount;
        EXPECT_EQ(static_cast<size_t>(PACKETS), uCount) << Monitor->Output();
    }
    std::ofstream(Done.c_str()) << "done\n";
    EXPECT_TRUE(Device.Finish()) << Device.Output();
    Manager->ReleaseAllResources();
    // The monitors never stopped the stream: what it kept comes back at release all the same.
    EXPECT_EQ(POOL_SIZE, Manager->GetFreeBinaryPackets());
    Provider.SetTrafficListener(nullptr);
}

// A monitor that logs in over the transport and awaits two of the device's routing statistics.
std::string StatisticsMonitorScript(const std::string& User, const char* szTransport)
{
    return "send " +
           MaintenanceXml("Node Attributes",
                          std::string("<tvx:ApplicationName>Scripted Monitor</tvx:ApplicationName>"
                                      "<tvx:TransportProtocol>") +
                              szTransport + "</tvx:TransportProtocol>") +
           "\nawait MaintenanceMessage Type=\"Send Features\"\nsend " + MaintenanceXml("Send Features") +
           "\nsend <tvx:MonitorIdentification><tvx:UserName>" + User + "</tvx:UserName><tvx:Password>pw-" +
           User + "</tvx:Password></tvx:MonitorIdentification>\nsend " + MaintenanceXml("Ready") +
           "\nawait MonitorCommand Type=\"Set Monitor ID\"\nawait CaptureDeviceStatus\n"
           "await MonitorCommand Type=\"Device Routing Statistics\"\n"
           "await MonitorCommand Type=\"Device Routing Statistics\"\n";
}

// The device's routing statistics go every second to every monitor that may see it, as one packet
// made once: the monitors on the UDP session get it in their batch and read it whole, a monitor on
// TCP beside them gets it its own way, and the shared packet goes back to its pool.
TEST(MonitorMediaFanOutPeerTest, ADevicesRoutingStatisticsReachEveryMonitorOnEitherTransport)
{
    if (!CanRunScriptedPeer())
        GTEST_SKIP() << "python3 is not installed";
    const char* const TRANSPORTS[] = {"UDP", "UDP", "TCP", "UDP"};
    CSocketTrafficListener Listener;
    CSingleAddressProvider Provider;
    Provider.SetTrafficListener(&Listener);
    CManagerHolder Manager = MakeTestManager(false);
    Manager->SetPacketPoolSize(POOL_SIZE);
    Manager->Start();
    ASSERT_EQ(1, Manager->StartPollingThreads(&Listener, 1));
    CAccessRightsTable* pTable = Manager->GetAccessRights();
    pTable->AddDevice(DEVICE, L"dev61pw");
    int iUdpPort = 0;
    int iTcpPort = 0;
    ASSERT_TRUE(Manager->StartServerRole(&Provider, "127.0.0.1", &iUdpPort, &iTcpPort));
    CTemporaryDirectory Folder;
    const std::string Done = Folder.Narrow("done");
    CScriptedPeerRun Device("--tcp-connect 127.0.0.1:" + std::to_string(iTcpPort),
                            "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"61\" tvx:Password=\"dev61pw\">"
                            "<tvx:VideoChannels tvx:Quantity=\"1\"/></tvx:CaptureDeviceConfig>\n"
                            "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"61\"><tvx:VideoChannels>"
                            "<tvx:VideoChannel><tvx:Enable>true</tvx:Enable></tvx:VideoChannel>"
                            "</tvx:VideoChannels></tvx:CaptureDeviceStatus>\nwait-file '" +
                                Done + "'\n",
                            SScriptedPeerOptions().Timeout(120));
    CCaptureDeviceStatus Known;
    ASSERT_TRUE(EventuallyWhile([&] { return Manager->GetLastDeviceStatus(DEVICE, Known); },
                                [&] { return Device.Running(); }))
        << Device.Output();
    std::vector<std::unique_ptr<CScriptedPeerRun>> Monitors;
    int iUser = 0;
    for (const char* szTransport : TRANSPORTS)
    {
        const std::string User = "user" + std::to_string(iUser++);
        const std::wstring WideUser(User.begin(), User.end());
        pTable->AddUser(WideUser, L"pw-" + WideUser, false);
        pTable->AddUserDeviceEntry(WideUser, DEVICE, edalAdministrative);
        const bool bTcp = std::string(szTransport) == "TCP";
        Monitors.push_back(std::make_unique<CScriptedPeerRun>(
            std::string(bTcp ? "--tcp-connect" : "--udp-connect") +
                " 127.0.0.1:" + std::to_string(bTcp ? iTcpPort : iUdpPort),
            StatisticsMonitorScript(User, szTransport), SScriptedPeerOptions().Timeout(120)));
    }
    for (size_t i = 0; i < Monitors.size(); ++i)
        EXPECT_TRUE(Monitors[i]->Finish()) << TRANSPORTS[i] << ": " << Monitors[i]->Output();
    std::ofstream(Done.c_str()) << "done\n";
    EXPECT_TRUE(Device.Finish()) << Device.Output();
    Manager->ReleaseAllResources();
    EXPECT_EQ(POOL_SIZE, Manager->GetFreeBinaryPackets());
    Provider.SetTrafficListener(nullptr);
}

// A monitor of the devices that logs in over the transport and awaits the last device's routing
// statistics twice.
std::string DevicesStatisticsMonitorScript(const std::string& User, const char* szTransport, int32_t iLast)
{
    const std::string Await =
        "await MonitorCommand Type=\"Device Routing Statistics\" DeviceID=" + std::to_string(iLast) + "\n";
    return "send " +
           MaintenanceXml("Node Attributes",
                          std::string("<tvx:ApplicationName>Scripted Monitor</tvx:ApplicationName>"
                                      "<tvx:TransportProtocol>") +
                              szTransport + "</tvx:TransportProtocol>") +
           "\nawait MaintenanceMessage Type=\"Send Features\"\nsend " + MaintenanceXml("Send Features") +
           "\nsend <tvx:MonitorIdentification><tvx:UserName>" + User + "</tvx:UserName><tvx:Password>pw-" +
           User + "</tvx:Password></tvx:MonitorIdentification>\nsend " + MaintenanceXml("Ready") +
           "\nawait MonitorCommand Type=\"Set Monitor ID\"\n" + Await + Await + Await;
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
TEST(MonitorMediaFanOutPeerTest, SeveralDevicesStatisticsReachEachMonitorOfTheirOwnOnly)
{
    if (!CanRunScriptedPeer())
        GTEST_SKIP() << "python3 is not installed";
    constexpr int32_t DEVICES[] = {61, 62, 63};
    struct SCase
    {
        const char* m_szTransport;
        std::vector<int32_t> m_Devices;
    };
    const SCase CASES[] = {
        {"UDP", {61, 62, 63}}, {"UDP", {62}}, {"TCP", {61, 63}}, {"UDP", {61, 63}}, {"UDP", {63}},
    };
    CSocketTrafficListener Listener;
    CSingleAddressProvider Provider;
    Provider.SetTrafficListener(&Listener);
    CManagerHolder Manager = MakeTestManager(false);
    Manager->SetPacketPoolSize(POOL_SIZE);
    Manager->Start();
    ASSERT_EQ(1, Manager->StartPollingThreads(&Listener, 1));
    CAccessRightsTable* pTable = Manager->GetAccessRights();
    for (const int32_t iDevice : DEVICES)
        pTable->AddDevice(iDevice, L"devpw");
    int iUdpPort = 0;
    int iTcpPort = 0;
    ASSERT_TRUE(Manager->StartServerRole(&Provider, "127.0.0.1", &iUdpPort, &iTcpPort));
    CTemporaryDirectory Folder;
    const std::string Done = Folder.Narrow("done");
    std::vector<std::unique_ptr<CScriptedPeerRun>> Devices;
    for (const int32_t iDevice : DEVICES)
    {
        const std::string Id = std::to_string(iDevice);
        Devices.push_back(std::make_unique<CScriptedPeerRun>(
            "--tcp-connect 127.0.0.1:" + std::to_string(iTcpPort),
            "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"" + Id +
                "\" tvx:Password=\"devpw\"><tvx:VideoChannels "
                "tvx:Quantity=\"1\"/></tvx:CaptureDeviceConfig>\n"
                "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"" +
                Id +
                "\"><tvx:VideoChannels><tvx:VideoChannel><tvx:Enable>true</tvx:Enable></tvx:VideoChannel>"
                "</tvx:VideoChannels></tvx:CaptureDeviceStatus>\nwait-file '" +
                Done + "'\n",
            SScriptedPeerOptions().Timeout(120)));
        CCaptureDeviceStatus Known;
        ASSERT_TRUE(EventuallyWhile([&] { return Manager->GetLastDeviceStatus(iDevice, Known); },
                                    [&] { return Devices.back()->Running(); }))
            << Devices.back()->Output();
    }
    std::vector<std::unique_ptr<CScriptedPeerRun>> Monitors;
    int iUser = 0;
    for (const SCase& Case : CASES)
    {
        const std::string User = "user" + std::to_string(iUser++);
        const std::wstring WideUser(User.begin(), User.end());
        pTable->AddUser(WideUser, L"pw-" + WideUser, false);
        for (const int32_t iDevice : Case.m_Devices)
            pTable->AddUserDeviceEntry(WideUser, iDevice, edalAdministrative);
        const bool bTcp = std::string(Case.m_szTransport) == "TCP";
        Monitors.push_back(std::make_unique<CScriptedPeerRun>(
            std::string(bTcp ? "--tcp-connect" : "--udp-connect") +
                " 127.0.0.1:" + std::to_string(bTcp ? iTcpPort : iUdpPort),
            DevicesStatisticsMonitorScript(User, Case.m_szTransport, Case.m_Devices.back()),
            SScriptedPeerOptions().Timeout(120)));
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
    std::ofstream(Done.c_str()) << "done\n";
    for (std::unique_ptr<CScriptedPeerRun>& Device : Devices)
        EXPECT_TRUE(Device->Finish()) << Device->Output();
    Manager->ReleaseAllResources();
    EXPECT_EQ(POOL_SIZE, Manager->GetFreeBinaryPackets());
    Provider.SetTrafficListener(nullptr);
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
    constexpr int FLAGS[] = {1, 0, 2, 1, 0, 2};
    std::vector<std::string> Payloads;
    for (int i = 0; i < 6; ++i)
        Payloads.push_back(PiecePayload(FLAGS[i] == 2 ? LARGE_PIECE_BYTES / 2 : LARGE_PIECE_BYTES, i));
    CSocketTrafficListener Listener;
    CSingleAddressProvider Provider;
    Provider.SetTrafficListener(&Listener);
    CManagerHolder Manager = MakeTestManager(false);
    Manager->SetPacketPoolSize(POOL_SIZE);
    Manager->Start();
    Out.Check(Manager->StartPollingThreads(&Listener, 1) == 1, "polling thread");
    CAccessRightsTable* pTable = Manager->GetAccessRights();
    pTable->AddDevice(DEVICE, L"dev61pw");
    const std::vector<std::string> Users = {"wide", "narrow"};
    for (const std::string& Name : Users)
    {
        const std::wstring User(Name.begin(), Name.end());
        pTable->AddUser(User, L"pw-" + User, false);
        pTable->AddUserDeviceEntry(User, DEVICE, edalAdministrative);
    }
    int iUdpPort = 0;
    int iTcpPort = 0;
    // Every address of the namespace: each monitor is answered on the route to its own.
    if (!Out.Check(Manager->StartServerRole(&Provider, "0.0.0.0", &iUdpPort, &iTcpPort), "server role"))
        return Out.m_Text;
    CTemporaryDirectory Folder;
    const std::string Go = Folder.Narrow("go");
    const std::string Done = Folder.Narrow("done");
    std::string DeviceScript =
        "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"61\" tvx:Password=\"dev61pw\"><tvx:VideoChannels "
        "tvx:Quantity=\"1\"/></tvx:CaptureDeviceConfig>\n"
        "send <tvx:CaptureDeviceStatus "
        "tvx:DeviceID=\"61\"><tvx:VideoChannels><tvx:VideoChannel><tvx:Enable>true"
        "</tvx:Enable></tvx:VideoChannel></tvx:VideoChannels></tvx:CaptureDeviceStatus>\n"
        "await CaptureDeviceCommand Type=\"Start Streaming\" MediaType=Video\nwait-file '" +
        Go + "'\n";
    for (size_t i = 0; i < Payloads.size(); ++i)
        DeviceScript += "packet 1 device=61 channel=0 sequence=" + std::to_string(i + 1) +
                        " flags=" + std::to_string(FLAGS[i]) +
                        " timestamp=" + std::to_string(1000000 + 40000 * i) + " payload=" + Payloads[i] +
                        "\n";
    DeviceScript += "wait-file '" + Done + "'\n";
    CScriptedPeerRun Device("--tcp-connect 127.0.0.1:" + std::to_string(iTcpPort), DeviceScript,
                            SScriptedPeerOptions().Timeout(120));
    CCaptureDeviceStatus Known;
    Out.Check(EventuallyWhile([&] { return Manager->GetLastDeviceStatus(DEVICE, Known); },
                              [&] { return Device.Running(); }),
              "the device's status");
    CScriptedPeerRun Wide("--udp-connect " + std::string(WIDE) + ":" + std::to_string(iUdpPort),
                          MonitorScript(Users[0], Payloads), SScriptedPeerOptions().Timeout(120));
    CScriptedPeerRun Narrow("--udp-connect " + std::string(NARROW) + ":" + std::to_string(iUdpPort),
                            MonitorScript(Users[1], Payloads), SScriptedPeerOptions().Timeout(120));
    const auto MonitorTargets = [&] { return MonitorTargetsOfVideo(*Manager); };
    Out.Check(EventuallyWhile([&] { return MonitorTargets() == 2; },
                              [&] { return Wide.Running() || Narrow.Running(); }),
              "both monitors watch the device");
    std::ofstream(Go.c_str()) << "go\n";
    for (CScriptedPeerRun* pMonitor : {&Wide, &Narrow})
    {
        const bool bFinished = pMonitor->Finish();
        size_t uCount = 0;
        for (size_t i = pMonitor->Output().find("got packet type=1 "); i != std::string::npos;
             i = pMonitor->Output().find("got packet type=1 ", i + 1))
            ++uCount;
        Out.Check(bFinished && uCount == Payloads.size(), std::string(pMonitor == &Wide ? "wide" : "narrow") +
                                                              " monitor got every packet once, in order" +
                                                              (bFinished ? "" : ": " + pMonitor->Output()));
    }
    Out.m_Text += "wide " + TakesSegmentedSends(*Manager, WIDE) + ", narrow " +
                  TakesSegmentedSends(*Manager, NARROW) + "\n";
    std::ofstream(Done.c_str()) << "done\n";
    Out.Check(Device.Finish(), "the device's script");
    Manager->ReleaseAllResources();
    Out.Check(Manager->GetFreeBinaryPackets() == POOL_SIZE, "every packet back in the pool");
    Provider.SetTrafficListener(nullptr);
    return Out.m_Text;
}

TEST(MonitorMediaFanOutPeerTest, ARouteThatRefusesSegmentedSendsSendsOneByOneToItsMonitorOnly)
{
    if (!CanRunScriptedPeer())
        GTEST_SKIP() << "python3 is not installed";
    if (!CanMakeNetworkNamespace())
        GTEST_SKIP() << "needs root and network namespaces";
    const std::string Output = RunInNetworkNamespace(&RefusedSegmentsSteps);
    EXPECT_EQ(Output.find("FAIL"), std::string::npos) << Output;
    EXPECT_EQ(Output.rfind("failed", 0), std::string::npos) << Output;
    EXPECT_NE(Output.find("wide segmented, narrow one by one"), std::string::npos) << Output;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
