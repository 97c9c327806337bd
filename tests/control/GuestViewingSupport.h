// What the guest viewing tests share: the device's media made by ffmpeg at test time, the scripted
// device that streams it, and the players run one after another, each checked against the texts its
// output must (or must not) hold.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "control/MessagingEngine.h"
#include "foundation/Md5.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/GuestMonitorChannelsManager.h"
#include "manager/streams/MediaStreamsMap.h"
#include "records/DeviceEnumerations.h"
#include "tests/foundation/ShellCommand.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "web/WebLogins.h"

namespace tvx::test
{

// ffprobe's listing of the tracks of a URL that follows.
constexpr const char* GUEST_PROBE =
    "timeout 60 ffprobe -v error -show_entries stream=codec_name,width,height,"
    "sample_rate,channels -of default=nw=1 ";

// The scripted device 12 ("Gate") with one H.264 camera ("Front", 640x360, 25 fps, 600 kbit/s) and
// one mono AAC microphone ("Porch", 44.1 kHz), streaming the files given once video is asked for.
inline std::string GuestDeviceScript(const std::string& Video, const std::string& Audio)
{
    return "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"12\" tvx:Password=\"devicepw\"><tvx:VideoChannels "
           "tvx:Quantity=\"1\"/><tvx:AudioChannels tvx:Quantity=\"1\"/></tvx:CaptureDeviceConfig>\n"
           "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"12\"><tvx:Name>Gate</tvx:Name><tvx:VideoChannels>"
           "<tvx:VideoChannel><tvx:Name>Front</tvx:Name><tvx:Enable>true</tvx:Enable><tvx:ImageSize "
           "tvx:Width=\"640\" tvx:Height=\"360\"/><tvx:Bitrate>600000</tvx:Bitrate><tvx:FrameRate>25"
           "</tvx:FrameRate><tvx:CompressionAlgorithm>H264</tvx:CompressionAlgorithm></tvx:VideoChannel>"
           "</tvx:VideoChannels><tvx:AudioChannels><tvx:AudioChannel><tvx:Name>Porch</tvx:Name><tvx:Enable>"
           "True</tvx:Enable><tvx:CompressionAlgorithm>AAC</tvx:CompressionAlgorithm><tvx:SampleRate>44100"
           "</tvx:SampleRate><tvx:NumberOfChannels>1</tvx:NumberOfChannels><tvx:Bitrate>64000</tvx:Bitrate>"
           "</tvx:AudioChannel></tvx:AudioChannels></tvx:CaptureDeviceStatus>\n"
           "await CaptureDeviceCommand Type=\"Start Streaming\" MediaType=Video\n"
           "stream " +
           Video + " device=12 channel=0 audio=" + Audio + " repeat=0 stoppable=1\n";
}

// Four seconds of 640x360 H.264 at 25 fps (a key frame a second, no B frames) and of a 440 Hz tone
// as mono AAC in ADTS at 44.1 kHz; false with ffmpeg's output in Output when it failed.
inline bool MakeGuestMedia(const std::string& H264, const std::string& Aac, std::string& Output)
{
    int iExit = 0;
    Output =
        RunShell("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 "
                 "-t 4 -c:v libx264 -preset ultrafast -bf 0 -g 25 -b:v 600k -pix_fmt yuv420p -f h264 '" +
                     H264 +
                     "' && timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                     "sine=frequency=440:sample_rate=44100 -t 4 -ac 1 -c:a aac -b:a 64k -f adts '" +
                     Aac + "'",
                 &iExit);
    return iExit == 0;
}

struct SGuestRun
{
    const char* m_szName;
    std::string m_Command;
    // Texts the output must hold; "!" before one: a text it must not hold.
    std::vector<std::string> m_Expected;
};

// "<name>: well" a line per run, or "<name>: FAILED" and the run's output.
inline std::string RunGuestPlayers(const std::vector<SGuestRun>& Runs)
{
    std::string Report;
    for (const SGuestRun& Run : Runs)
    {
        const std::string Output = RunShell(Run.m_Command);
        bool bWell = true;
        for (const std::string& Expected : Run.m_Expected)
        {
            const bool bAbsent = Expected[0] == '!';
            bWell = bWell &&
                    (Output.find(bAbsent ? Expected.substr(1) : Expected) == std::string::npos) == bAbsent;
        }
        Report += std::string(Run.m_szName) + (bWell ? ": well\n" : ": FAILED\n" + Output + "\n");
    }
    return Report;
}

// The engine assembled as the server program assembles it, serving on loopback, with the devices
// (password "devicepw") and user "u" (password "p", the passive level on each device; Digest
// checks the HA1 for the server's realm, as the server program stores it). Its address and port,
// or an empty text when it did not start.
inline std::string StartGuestServer(SMessagingEngine& Server, std::initializer_list<int32_t> Devices,
                                    ILogger* pLogger = nullptr)
{
    AssembleMessagingEngine(Server, SApplicationIdentity{7, L"TVX Server", L"TVX", 8}, 2, nullptr, pLogger);
    CAccessRightsTable* pTable = Server.m_Manager->GetAccessRights();
    pTable->AddUser(L"u", L"p", false);
    const std::string Digested = "u:" + CWebLogins::DefaultRealm() + ":p";
    std::string HA1;
    ComputeMd5Hex(Digested.data(), Digested.size(), 2, HA1);
    pTable->SetUserRealmDigest(L"u", HA1);
    for (int32_t iDevice : Devices)
    {
        pTable->AddDevice(iDevice, L"devicepw");
        pTable->AddUserDeviceEntry(L"u", iDevice, edalPassive);
    }
    Server.m_Manager->SetConnectionsProvider(Server.m_pConnectionsProvider.get());
    int iUdp = 0;
    int iTcp = 0;
    if (!Server.m_Manager->StartServerRole(Server.m_pConnectionsProvider.get(), "127.0.0.1", &iUdp, &iTcp))
    {
        return std::string();
    }
    return "127.0.0.1:" + std::to_string(iTcp);
}

// "guests left" and "streams left" once the guests are gone (at most ten seconds); a stream leaves
// the map with its last target.
inline std::string ReportGuestsLeft(CMessagingProtocolManagement& Manager)
{
    CGuestMonitorChannelsManager* pGuests = Manager.GetGuestMonitorChannels();
    for (int i = 0; i < 100 && pGuests->GetCount() > 0; ++i)
    {
        usleep(100000);
    }
    return "guests left: " + std::to_string(pGuests->GetCount()) +
           "\nstreams left: " + std::to_string(Manager.GetMediaStreams()->GetCount()) + "\n";
}

inline void StopGuestServer(SMessagingEngine& Server)
{
    Server.m_Manager->StopServerRole();
    Server.m_Manager->ReleaseAllResources();
    Server.m_Manager = nullptr;
    Server.m_pTrafficListener.reset();
    Server.m_pConnectionsProvider.reset();
}

// Waits (at most two minutes) until the file a background peer writes its report to holds Text.
inline void AwaitPeerLog(const std::string& Log, const char* szText)
{
    for (int i = 0; i < 1200 && RunCommand("cat '" + Log + "'").find(szText) == std::string::npos; ++i)
    {
        usleep(100000);
    }
}

} // namespace tvx::test
