// Media through the server program to monitors that reach it only over TCP: the scripted peer
// (tests/peers/scripted_peer.py, written from the byte layouts) is the device on TCP and a monitor
// on TCP that never sends a datagram, announcing its transport as TCP or as Any. The monitor
// receives every packet of the device's video, intact and in order, over its TCP conversation; a
// monitor announcing Any is told the server's real datagram port. The server stops cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/manager/ScriptedPeerRun.h"
#include "tests/tools/ServerProcess.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr int PACKETS = 200;

constexpr const char* USERS = "user watcher password watch-pw\n"
                              "device 5 password camera-pw\n"
                              "user-device-level watcher 5 8\n";

// Packet n's payload: an H.264 start code and slice type, then n's low byte repeated a length that
// changes from packet to packet (up to 1,200 bytes), so that any mix-up or cut shows.
std::string Payload(int n)
{
    static const char HEX[] = "0123456789abcdef";
    std::string Text = "0000000165";
    const int iLength = 1 + (n * 37) % 1200;
    for (int i = 0; i < iLength; ++i)
    {
        Text += HEX[(n >> 4) & 15];
        Text += HEX[n & 15];
    }
    return Text;
}

std::string DeviceScript(const std::string& Done)
{
    std::string Script =
        "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"5\" tvx:Password=\"camera-pw\"><tvx:VideoChannels "
        "tvx:Quantity=\"1\"/></tvx:CaptureDeviceConfig>\n"
        "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"5\"><tvx:VideoChannels><tvx:VideoChannel>"
        "<tvx:Enable>true</tvx:Enable></tvx:VideoChannel></tvx:VideoChannels>"
        "</tvx:CaptureDeviceStatus>\n"
        "await CaptureDeviceCommand Type=\"Start Streaming\" MediaType=Video\n";
    for (int n = 1; n <= PACKETS; ++n)
        Script += "packet 1 device=5 channel=0 sequence=" + std::to_string(n) +
                  " flags=3 timestamp=" + std::to_string(1000000 + 40000 * n) + " payload=" + Payload(n) +
                  "\n";
    return Script + "wait-file '" + Done + "'\n";
}

std::string MonitorScript(const std::string& Transport)
{
    return "send " +
           test::MaintenanceXml("Node Attributes", "<tvx:ApplicationName>TCP Monitor</tvx:ApplicationName>"
                                                   "<tvx:TransportProtocol>" +
                                                       Transport + "</tvx:TransportProtocol>") +
           "\nawait MaintenanceMessage Type=\"Send Features\"\nsend " +
           test::MaintenanceXml("Send Features") +
           "\nsend <tvx:MonitorIdentification><tvx:UserName>watcher</tvx:UserName><tvx:Password>watch-pw"
           "</tvx:Password></tvx:MonitorIdentification>\nsend " +
           test::MaintenanceXml("Ready") +
           "\nawait MonitorCommand Type=\"Set Monitor ID\"\nawait CaptureDeviceStatus\n"
           "send <tvx:CaptureDeviceCommand tvx:Type=\"Start Streaming\" "
           "tvx:DeviceID=\"5\"><tvx:MediaType>Video"
           "</tvx:MediaType><tvx:Index>0</tvx:Index></tvx:CaptureDeviceCommand>\n"
           "expect-packet 1 device=5 sequence=" +
           std::to_string(PACKETS) + "\n";
}

// "<sequence> <payload>" of every media packet the monitor printed, in arrival order.
std::vector<std::string> MediaPackets(const std::string& Output)
{
    static const std::regex PACKET("got packet type=1 .*?sequence=(\\d+) .*?payload=([0-9a-f-]+)");
    std::vector<std::string> Packets;
    for (auto It = std::sregex_iterator(Output.begin(), Output.end(), PACKET); It != std::sregex_iterator();
         ++It)
        Packets.push_back((*It)[1].str() + " " + (*It)[2].str());
    return Packets;
}

// The "Set UDP Port Number" messages the monitor saved, as their port numbers.
std::string AnnouncedPorts(const std::string& Folder)
{
    static const std::regex PORT("PortNumber>(\\d+)<");
    std::string Ports;
    for (int i = 1; std::filesystem::exists(Folder + "/" + std::to_string(i) + ".xml"); ++i)
    {
        const std::string Text = test::CServerProcess::ReadText(Folder + "/" + std::to_string(i) + ".xml");
        std::smatch Match;
        if (Text.find("\"Set UDP Port Number\"") != std::string::npos && std::regex_search(Text, Match, PORT))
            Ports += (Ports.empty() ? "" : " ") + Match[1].str();
    }
    return Ports;
}

TEST(TcpMonitorsProgramTest, AMonitorOnlyOnTcpGetsEveryPacketInOrderOverItsConversation)
{
    std::vector<std::string> Expected;
    for (int n = 1; n <= PACKETS; ++n)
        Expected.push_back(std::to_string(n) + " " + Payload(n));
    // A monitor announcing Any may still open its datagram side, so it hears where that is; one
    // announcing TCP is not told.
    const struct
    {
        const char* m_szTransport;
        bool m_bToldDatagramPort;
    } Cases[] = {{"TCP", false}, {"Any", true}};
    for (const auto& Case : Cases)
    {
        const char* szTransport = Case.m_szTransport;
        SCOPED_TRACE(szTransport);
        test::CServerProcess Server(USERS);
        ASSERT_TRUE(Server.Start({})) << Server.ReadErrors();
        const std::string Done = Server.GetFolder().Narrow("done");
        const std::string Saved = Server.GetFolder().Narrow("saved");
        std::filesystem::create_directories(Saved);
        const std::string Connect = "--tcp-connect 127.0.0.1:" + std::to_string(Server.GetPort());
        test::CScriptedPeerRun Device(Connect, DeviceScript(Done), test::SScriptedPeerOptions().Timeout(120));
        test::CScriptedPeerRun Monitor(Connect, MonitorScript(szTransport),
                                       test::SScriptedPeerOptions().Timeout(120).SaveTo(Saved));
        EXPECT_TRUE(Monitor.Finish()) << Monitor.Output() << Server.ReadLog();
        EXPECT_EQ(Expected, MediaPackets(Monitor.Output())) << Monitor.Output();
        EXPECT_EQ(Case.m_bToldDatagramPort ? std::to_string(Server.GetUdpPort()) : "", AnnouncedPorts(Saved));
        std::ofstream(Done) << "done\n";
        EXPECT_TRUE(Device.Finish()) << Device.Output();
        EXPECT_EQ(0, Server.Stop()) << Server.ReadErrors();
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
