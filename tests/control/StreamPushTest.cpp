// Pushing a device's stream to outside RTSP servers through an engine assembled as the server
// program assembles it: a scripted device streams ffmpeg-made H.264 and AAC over TCP, and the
// engine pushes it into "ffmpeg -rtsp_flags listen" (interleaved and over UDP), whose recording
// must hold both tracks and decode with every error fatal; a Python RTSP server checks the exact
// requests and the push stages when it accepts everything, refuses the ANNOUNCE or refuses the
// audio SETUP, and each time the conversation comes back with a new ANNOUNCE.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <fstream>
#include <string>

#include "control/MessagingEngine.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/GuestMonitorChannel.h"
#include "manager/monitors/GuestMonitorChannelsManager.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/control/GuestViewingSupport.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/ScriptedPeerRun.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr int DEVICE_TIMEOUT_SECONDS = 400;

// A loopback TCP port that nothing listens on now.
int FreePort()
{
    return atoi(test::RunCommand("python3 -c \"import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); "
                                 "print(s.getsockname()[1])\"")
                    .c_str());
}

bool IsListening(int iPort)
{
    return test::RunCommand("ss -Hltn 'sport = :" + std::to_string(iPort) + "'").find("LISTEN") !=
           std::string::npos;
}

// The guest's push stage (-1 while the guest is missing) and whether it still has its audio track.
int32_t GetPushStage(CMessagingProtocolManagement& Manager, int32_t iGuestID, bool* pbAudio = nullptr)
{
    CStickyPtr<CGuestMonitorChannel> Guest;
    if (Manager.GetGuestMonitorChannels()->FindChannel(iGuestID, Guest) == nullptr)
    {
        return -1;
    }
    if (pbAudio != nullptr)
    {
        *pbAudio = Guest->GetAudioChannelIndex() >= 0;
    }
    return Guest->GetPushState();
}

bool WaitForFile(const std::string& Path, int iSeconds)
{
    for (int i = 0; i < iSeconds * 10 && access(Path.c_str(), F_OK) != 0; ++i)
    {
        usleep(100000);
    }
    return access(Path.c_str(), F_OK) == 0;
}

// nginx with its RTMP module on the port, recording into Prefix (nobody's when we are root, since
// nginx then runs as nobody); the process id to stop it with.
std::string StartNginx(test::CTemporaryDirectory& Folder, const std::string& Prefix, int iPort)
{
    mkdir(Prefix.c_str(), 0700);
    const bool bRoot = geteuid() == 0;
    if (bRoot)
    {
        const bool bGiven =
            chmod(Folder.Narrow("").c_str(), 0711) == 0 && chown(Prefix.c_str(), 65534, 65534) == 0;
        (void)bGiven;
    }
    std::ofstream(Prefix + "/nginx.conf")
        << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
        << "daemon off; master_process off; worker_processes 1;\n"
        << "error_log " << Prefix << "/error.log; pid " << Prefix << "/nginx.pid;\n"
        << "events { worker_connections 64; }\n"
        << "rtmp { server { listen 127.0.0.1:" << iPort << "; access_log off;\n"
        << "  application live { live on; record all; record_path " << Prefix << "; } } }\n";
    chmod((Prefix + "/nginx.conf").c_str(), 0644);
    return test::RunCommand(std::string("timeout 300 ") +
                            (bRoot ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                            "/usr/sbin/nginx -e '" + Prefix + "/error.log' -p '" + Prefix + "' -c '" +
                            Prefix + "/nginx.conf' >'" + Prefix + ".out' 2>&1 & echo $!");
}

class StreamPushTest : public test::CControlTest
{
};

TEST_F(StreamPushTest, RtspPushesReachFfmpegAndFollowTheServersReplies)
{
    ASSERT_EQ(test::MissingProgram({"ffmpeg", "ffprobe", "python3", "ss", "flvmeta", "/usr/sbin/nginx"}), "");
    test::CTemporaryDirectory Folder;
    const std::string H264 = Folder.Narrow("video.h264");
    const std::string Aac = Folder.Narrow("tone.aac");
    std::string Made;
    ASSERT_TRUE(test::MakeGuestMedia(H264, Aac, Made)) << Made;

    SMessagingEngine Server;
    CStickyPtr<CRecordingLoggerObject> Logger(new CRecordingLoggerObject(ellInformation));
    const std::string Host = test::StartGuestServer(Server, {12}, Logger.Get());
    ASSERT_FALSE(Host.empty());
    CMessagingProtocolManagement& Manager = *Server.m_Manager;
    INetworkConnectionsProvider* pProvider = Server.m_pConnectionsProvider.get();
    std::string Report;
    {
        test::CScriptedPeerRun Device("--tcp-connect " + Host, test::GuestDeviceScript(H264, Aac),
                                      test::SScriptedPeerOptions().Timeout(DEVICE_TIMEOUT_SECONDS));
        for (int i = 0; i < 1200 && !Manager.IsKnownDevice(12); ++i)
        {
            usleep(100000);
        }
        // Names and URLs the push refuses.
        for (const auto& [szName, szUrl] : {std::pair{"device_12_camera_1", "http://127.0.0.1:1/live"},
                                            {"device_12_camera_1", "rtsp://127.0.0.1:99999/live"},
                                            {"device_12_camera_1", "rtsp://127.0.0.1:1/li ve"},
                                            {"device_12_camera_3", "rtsp://127.0.0.1:1/live"},
                                            {"device_77_camera_1", "rtsp://127.0.0.1:1/live"},
                                            {"camera_1", "rtsp://127.0.0.1:1/live"}})
        {
            if (Manager.StartStreamPush(pProvider, szName, szUrl) != 0)
            {
                Report += std::string("accepted ") + szName + " " + szUrl + "\n";
            }
        }

        // ffmpeg records three seconds of what it is sent, interleaved and over UDP. Left to itself
        // it takes its UDP ports from 5000 up, the lowest free: beside another run it would take
        // the ports that run's ffmpeg has just left while that run's engine still sends to them, and
        // record foreign packets. Each run takes them above a free port of its own instead.
        const int iLowestUdpPort = FreePort() & ~1;
        for (const char* szTransport : {"", "_udp"})
        {
            const std::string Name = std::string("ffmpeg") + szTransport;
            const std::string Recording = Folder.Narrow(Name + ".mkv");
            const std::string Done = Folder.Narrow(Name + ".done");
            const int iPort = FreePort();
            test::RunCommand("(timeout 120 ffmpeg -nostdin -v error -rtsp_flags listen -min_port " +
                             std::to_string(iLowestUdpPort) + " -max_port " +
                             std::to_string(std::min(iLowestUdpPort + 400, 65535)) +
                             " -i rtsp://127.0.0.1:" + std::to_string(iPort) + "/live.sdp -c copy -t 3 -y '" +
                             Recording + "' >'" + Folder.Narrow(Name + ".log") + "' 2>&1; echo $? >'" + Done +
                             "') >/dev/null 2>&1 &");
            for (int i = 0; i < 600 && !IsListening(iPort); ++i)
            {
                usleep(100000);
            }
            const int32_t iGuest =
                Manager.StartStreamPush(pProvider, std::string("device_12_camera_1_mic_1") + szTransport,
                                        "rtsp://127.0.0.1:" + std::to_string(iPort) + "/live.sdp");
            Report += Name + ": guest " + (iGuest != 0 ? "made" : "refused") + "\n";
            WaitForFile(Done, 200);
            // ffmpeg's own remarks (a server port it found taken and passed over) count only when it failed.
            const std::string Exit = test::RunCommand("cat '" + Done + "'");
            Report += Name + ": exit " + Exit +
                      (Exit == "0\n" ? std::string()
                                     : test::RunCommand("cat '" + Folder.Narrow(Name + ".log") + "'"));
            Report +=
                test::RunShell("timeout 60 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                               Recording + "' | sort | tr '\\n' ' '") +
                "\n";
            Report += test::RunShell("timeout 60 ffmpeg -nostdin -v error -xerror -i '" + Recording +
                                     "' -f null - && echo decoded");
        }

        // The exact requests and the stages against a server of our own; the port shows as "P".
        struct SCase
        {
            const char* m_szScenario;
            const char* m_szUser;
            bool m_bHeld;
        };
        const SCase CASES[] = {
            {"accept", "pu:p%40ss@", true}, {"refuse-announce", "", false}, {"refuse-audio", "", true}};
        for (const SCase& Case : CASES)
        {
            const std::string Scenario = Case.m_szScenario;
            const std::string PortFile = Folder.Narrow(Scenario + ".port");
            const std::string Release = Folder.Narrow(Scenario + ".release");
            const std::string Log = Folder.Narrow(Scenario + ".log");
            const std::string Done = Folder.Narrow(Scenario + ".done");
            test::RunCommand("(timeout 150 python3 '" + std::string(TVX_SOURCE_DIR) +
                             "/tests/peers/rtsp_push_peer.py' '" + PortFile + "' " + Scenario + " '" +
                             Release + "' >'" + Log + "' 2>&1; touch '" + Done + "') >/dev/null 2>&1 &");
            WaitForFile(PortFile, 150);
            const std::string Port = test::RunCommand("cat '" + PortFile + "'");
            const int32_t iGuest = Manager.StartStreamPush(pProvider, "device_12_camera_1_mic_1",
                                                           "rtsp://" + std::string(Case.m_szUser) +
                                                               "127.0.0.1:" + Port + "/live.sdp");
            Report += Scenario + ":\n";
            if (Case.m_bHeld)
            {
                // The server holds the recording conversation open: the guest records.
                for (int i = 0;
                     i < 1500 && test::RunCommand("cat '" + Log + "'").find("media") == std::string::npos;
                     ++i)
                {
                    usleep(100000);
                }
                bool bAudio = false;
                const int32_t iStage = GetPushStage(Manager, iGuest, &bAudio);
                Report += "recording: stage " + std::to_string(iStage) + (bAudio ? " with" : " without") +
                          " audio\n";
                std::ofstream(Release) << "go\n";
            }
            WaitForFile(Done, 200);
            std::string Output = test::RunCommand("cat '" + Log + "'");
            for (size_t uAt = Output.find(":" + Port); uAt != std::string::npos;
                 uAt = Output.find(":" + Port))
            {
                Output.replace(uAt, Port.size() + 1, ":P");
            }
            Report += Output;
        }
        // Published to nginx-rtmp, which records it and plays it back to ffprobe.
        const std::string Prefix = Folder.Narrow("nginx");
        const int iRtmpPort = FreePort();
        const std::string NginxPid = StartNginx(Folder, Prefix, iRtmpPort);
        for (int i = 0; i < 600 && !IsListening(iRtmpPort); ++i)
        {
            usleep(100000);
        }
        const std::string RtmpUrl = "rtmp://127.0.0.1:" + std::to_string(iRtmpPort) + "/live/cam12";
        Report += std::string("rtmp: guest ") +
                  (Manager.StartStreamPush(pProvider, "device_12_camera_1_mic_1", RtmpUrl) != 0 ? "made"
                                                                                                : "refused") +
                  "\n";
        // A live player's tracks come in the order of the first tag relayed after it joined,
        // audio or video: the listing is sorted.
        Report += test::RunShell(std::string(test::GUEST_PROBE) + "'" + RtmpUrl + "' | LC_ALL=C sort");

        // The pushed guests live as long as the engine: the device ends with its conversation.
        test::StopGuestServer(Server);
        Report +=
            test::RunShell("flvmeta --check '" + Prefix + "/cam12.flv' >'" + Folder.Narrow("flvmeta.log") +
                           "' 2>&1 && echo recording checked || cat '" + Folder.Narrow("flvmeta.log") + "'");
        kill(atoi(NginxPid.c_str()), SIGTERM);
    }
    std::string Log;
    for (const CRecordingLogger::SMessage& Message : Logger->Messages())
    {
        Log += Message.m_sText + "\n";
    }
    EXPECT_EQ(Report,
              "ffmpeg: guest made\n"
              "ffmpeg: exit 0\n"
              "aac h264 \n"
              "decoded\n"
              "ffmpeg_udp: guest made\n"
              "ffmpeg_udp: exit 0\n"
              "aac h264 \n"
              "decoded\n"
              "accept:\n"
              "recording: stage 5 with audio\n"
              "conversation 1\n"
              "ANNOUNCE rtsp://127.0.0.1:P/live.sdp auth=Basic cHU6cEBzcw== session=- transport=- "
              "type=application/sdp audio=1 video=1\n"
              "SETUP rtsp://127.0.0.1:P/live.sdp/trackID=1 auth=- session=- "
              "transport=RTP/AVP/TCP;interleaved=2-3;mode=record\n"
              "SETUP rtsp://127.0.0.1:P/live.sdp/trackID=2 auth=- session=s1x "
              "transport=RTP/AVP/TCP;interleaved=4-5;mode=record\n"
              "RECORD rtsp://127.0.0.1:P/live.sdp auth=- session=s1x transport=-\n"
              "media 2,4\n"
              "closed\n"
              "conversation 2\n"
              "ANNOUNCE rtsp://127.0.0.1:P/live.sdp auth=Basic cHU6cEBzcw== session=- transport=- "
              "type=application/sdp audio=1 video=1\n"
              "closed\n"
              "refuse-announce:\n"
              "conversation 1\n"
              "ANNOUNCE rtsp://127.0.0.1:P/live.sdp auth=- session=- transport=- type=application/sdp "
              "audio=1 video=1\n"
              "closed\n"
              "conversation 2\n"
              "ANNOUNCE rtsp://127.0.0.1:P/live.sdp auth=- session=- transport=- type=application/sdp "
              "audio=1 video=1\n"
              "closed\n"
              "refuse-audio:\n"
              "recording: stage 5 without audio\n"
              "conversation 1\n"
              "ANNOUNCE rtsp://127.0.0.1:P/live.sdp auth=- session=- transport=- type=application/sdp "
              "audio=1 video=1\n"
              "SETUP rtsp://127.0.0.1:P/live.sdp/trackID=1 auth=- session=- "
              "transport=RTP/AVP/TCP;interleaved=2-3;mode=record\n"
              "SETUP rtsp://127.0.0.1:P/live.sdp/trackID=2 auth=- session=- "
              "transport=RTP/AVP/TCP;interleaved=4-5;mode=record\n"
              "RECORD rtsp://127.0.0.1:P/live.sdp auth=- session=s1x transport=-\n"
              "media 4\n"
              "closed\n"
              "conversation 2\n"
              "ANNOUNCE rtsp://127.0.0.1:P/live.sdp auth=- session=- transport=- type=application/sdp "
              "audio=0 video=1\n"
              "closed\n"
              "rtmp: guest made\n"
              "channels=1\ncodec_name=aac\ncodec_name=h264\nheight=360\nsample_rate=44100\nwidth=640\n"
              "recording checked\n")
        << Log;
    // The password of the URL reached no log.
    EXPECT_EQ(Log.find("p@ss"), std::string::npos);
    EXPECT_EQ(Log.find("p%40ss"), std::string::npos);
}

// A push whose server is away (its port refuses) keeps trying at the engine's reconnection pace and
// says so once, rather than connecting again at once, for ever, with a log line each time.
TEST_F(StreamPushTest, APushWhoseServerRefusesTriesAgainAtItsPaceAndSaysItOnce)
{
    ASSERT_TRUE(test::HasProgram("python3")) << "python3 is not installed (scripts/packages.txt)";
    // A bound port that does not listen refuses every connect, and no one else can take it.
    const int iRefusing = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLength = sizeof(Address);
    ASSERT_EQ(bind(iRefusing, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)), 0);
    ASSERT_EQ(getsockname(iRefusing, reinterpret_cast<sockaddr*>(&Address), &uLength), 0);

    SMessagingEngine Server;
    CStickyPtr<CRecordingLoggerObject> Logger(new CRecordingLoggerObject(ellInformation));
    const std::string Host = test::StartGuestServer(Server, {12}, Logger.Get());
    ASSERT_FALSE(Host.empty());
    CMessagingProtocolManagement& Manager = *Server.m_Manager;
    const auto Endings = [&]
    {
        int iCount = 0;
        for (const CRecordingLogger::SMessage& Message : Logger->Messages())
        {
            iCount += Message.m_sText.find("Reliable Connection Ending") != std::string::npos ? 1 : 0;
        }
        return iCount;
    };
    {
        // The device tells its channels and stays.
        const std::string Script = test::GuestDeviceScript("-", "-");
        test::CScriptedPeerRun Device("--tcp-connect " + Host, Script.substr(0, Script.find("await")),
                                      test::SScriptedPeerOptions().Held().Timeout(DEVICE_TIMEOUT_SECONDS));
        ASSERT_TRUE(test::Eventually([&] { return Manager.IsKnownDevice(12); }));
        const int32_t iGuest = Manager.StartStreamPush(
            Server.m_pConnectionsProvider.get(), "device_12_camera_1",
            "rtsp://127.0.0.1:" + std::to_string(ntohs(Address.sin_port)) + "/live.sdp");
        ASSERT_NE(iGuest, 0);
        {
            CStickyPtr<CGuestMonitorChannel> Guest;
            CStickyPtr<CMessagingConnectionContext> Context;
            ASSERT_NE(Manager.GetGuestMonitorChannels()->FindChannel(iGuest, Guest), nullptr);
            ASSERT_NE(Guest->GetConnectionContext(Context), nullptr);
            // A try at the reconnection pace after the first ones.
            EXPECT_TRUE(test::EventuallyWithin([&] { return Context->GetReconnectionAttempts() >= 2; }, 120));
        }
        EXPECT_EQ(Endings(), 1);
        EXPECT_NE(GetPushStage(Manager, iGuest), -1);
        test::StopGuestServer(Server);
    }
    close(iRefusing);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
