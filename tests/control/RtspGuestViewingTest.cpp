// Guest viewing over RTSP through an engine assembled as the server program assembles it: scripted
// devices stream ffmpeg-made H.264 with AAC (device 12) and HEVC (device 13) over TCP, and real
// players watch them as guests of user "u": ffprobe over interleaved TCP and over UDP lists the
// tracks with their codecs, sizes and rates, ffmpeg decodes five seconds with every error fatal,
// and gst-launch depayloads, parses and decodes with rtph264depay, rtph265depay and rtpmp4gdepay.
// A player without a user gets the delayed 401. A raw viewer that stops reading has its output
// buffer emptied at the third failure in a row, and once it reads again it gets whole interleaved
// frames only. One player per device stays on from the start (the anchor), so the device streams
// once for all; at the end every guest is gone. Multicast, set to one group, is tried inside a
// network namespace whose loopback carries the group: a raw viewer and ffmpeg receive it there.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "control/MessagingEngine.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/GuestMonitorChannelsManager.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/control/GuestViewingSupport.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "tests/transport/NetworkNamespace.h"
#include "web/WebFrontEnd.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// A device's run spans all the players that watch it, so this limit has to cover their sum. The
// polling loops below may already take up to 120 seconds each.
constexpr int DEVICE_TIMEOUT_SECONDS = 420;

// Builds the scripted peer's lines: announce the configuration, send the status, wait for the
// server's Start Streaming command, then stream the file. Because of the wait, nothing is streamed
// until somebody watches. An empty Audio leaves out all audio parts, and only "HEVC" adds a codec
// option. Device 13 without audio thus ends with "stream <video> device=13 channel=0 codec=hevc
// repeat=0 stoppable=1".
std::string DeviceScript(int iDevice, const std::string& Video, const std::string& Audio, const char* szCodec)
{
    const std::string Id = std::to_string(iDevice);
    // This one flag decides the channel count, the status entry and the stream's audio file
    // together, so the device never announces a microphone it does not stream.
    const bool bAudio = !Audio.empty();
    return "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"" + Id +
           "\" tvx:Password=\"devicepw\"><tvx:VideoChannels tvx:Quantity=\"1\"/>" +
           (bAudio ? "<tvx:AudioChannels tvx:Quantity=\"1\"/>" : "") +
           "</tvx:CaptureDeviceConfig>\n"
           "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"" +
           Id +
           "\"><tvx:Name>Gate</tvx:Name><tvx:VideoChannels><tvx:VideoChannel><tvx:Name>Front</tvx:Name>"
           "<tvx:Enable>true</tvx:Enable><tvx:ImageSize tvx:Width=\"640\" "
           "tvx:Height=\"360\"/><tvx:Bitrate>600000"
           "</tvx:Bitrate><tvx:FrameRate>25</tvx:FrameRate><tvx:CompressionAlgorithm>" +
           szCodec + "</tvx:CompressionAlgorithm></tvx:VideoChannel></tvx:VideoChannels>" +
           (bAudio ? "<tvx:AudioChannels><tvx:AudioChannel><tvx:Enable>True</"
                     "tvx:Enable><tvx:CompressionAlgorithm>"
                     "AAC</tvx:CompressionAlgorithm><tvx:SampleRate>44100</"
                     "tvx:SampleRate><tvx:NumberOfChannels>1"
                     "</tvx:NumberOfChannels><tvx:Bitrate>64000</tvx:Bitrate></tvx:AudioChannel></"
                     "tvx:AudioChannels>"
                   : "") +
           "</tvx:CaptureDeviceStatus>\n"
           "await CaptureDeviceCommand Type=\"Start Streaming\" MediaType=Video\n"
           "stream " +
           Video + " device=" + Id + " channel=0" + (bAudio ? " audio=" + Audio : std::string()) +
           (std::string(szCodec) == "HEVC" ? " codec=hevc" : "") + " repeat=0 stoppable=1\n";
}

// A player left running in the background; its process id.
pid_t StartAnchor(const std::string& Url, const std::string& Log)
{
    // The shell puts the player in the background and prints its process id through $!. The
    // player's own output goes to the log, so the id is the only text that comes back. The id
    // belongs to timeout, which passes a SIGTERM on to ffmpeg and ends the player by itself after
    // 200 seconds.
    const std::string Pid =
        test::RunCommand("timeout 200 ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i '" + Url +
                         "' -c copy -f null - >'" + Log + "' 2>&1 & echo $!");
    // atoi stops at the newline that echo adds after the number.
    return static_cast<pid_t>(atoi(Pid.c_str()));
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class RtspGuestViewingTest : public test::CControlTest
{
};

// Every step appends its outcome to one report that is compared once at the end, so a failure
// shows the whole course of the run. The ASSERT checks stand only before the devices start; after
// that no step leaves early and the server is always stopped.
TEST_F(RtspGuestViewingTest, PlayersDescribeSetUpPlayAndDecodeDeviceStreams)
{
    ASSERT_EQ(test::MissingProgram({"ffmpeg", "ffprobe", "gst-launch-1.0", "python3"}), "");
    test::CTemporaryDirectory Folder;
    const std::string H264 = Folder.Narrow("video.h264");
    const std::string Hevc = Folder.Narrow("video.hevc");
    const std::string Aac = Folder.Narrow("tone.aac");
    std::string Made;
    ASSERT_TRUE(test::MakeGuestMedia(H264, Aac, Made)) << Made;
    int iExit = 0;
    // Four seconds at 25 frames per second make 100 frames. keyint=25 puts a key frame at least
    // once a second, so a player that joins midway soon finds a place to start decoding, and
    // bframes=0 keeps the frames in display order.
    Made = test::RunShell(
        "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 "
        "-t 4 -c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=0:keyint=25 "
        "-pix_fmt yuv420p -f hevc '" +
            Hevc + "'",
        &iExit);
    ASSERT_EQ(iExit, 0) << Made;

    SMessagingEngine Server;
    // Keeps the engine's messages in memory; the stalled viewer's failures are searched for in
    // them later.
    CStickyPtr<CRecordingLoggerObject> Logger(new CRecordingLoggerObject(ellWarning));
    const std::string Host = test::StartGuestServer(Server, {12, 13}, Logger.Get());
    ASSERT_FALSE(Host.empty());
    // The "mic_1" part asks for the audio track along with the video. Device 13 announces no audio
    // channel, so its address names the camera only.
    const std::string Both = "rtsp://u:p@" + Host + "/stream/device_12_camera_1_mic_1.sdp";
    const std::string HevcUrl = "rtsp://u:p@" + Host + "/stream/device_13_camera_1.sdp";
    // Declared outside the block because it is compared after the devices are gone and the server
    // has stopped.
    std::string Report;
    {
        test::CScriptedPeerRun Device12("--tcp-connect " + Host, DeviceScript(12, H264, Aac, "H264"),
                                        test::SScriptedPeerOptions().Timeout(DEVICE_TIMEOUT_SECONDS));
        test::CScriptedPeerRun Device13("--tcp-connect " + Host, DeviceScript(13, Hevc, "", "HEVC"),
                                        test::SScriptedPeerOptions().Timeout(DEVICE_TIMEOUT_SECONDS));
        // The anchors join once the devices are known, and the players once the anchors are guests.
        CGuestMonitorChannelsManager* pGuests = Server.m_Manager->GetGuestMonitorChannels();
        // Polls every 100 ms, up to 1200 times, which is two minutes. Running out of time is not
        // an error here: the test goes on, and the missing device shows in the report as absent
        // anchors.
        for (int i = 0;
             i < 1200 && !(Server.m_Manager->IsKnownDevice(12) && Server.m_Manager->IsKnownDevice(13)); ++i)
        {
            usleep(100000);
        }
        // An anchor is the first viewer of its device and so brings about the Start Streaming
        // command the script waits for. Staying connected, it keeps the stream running while the
        // short-lived players come and go.
        const pid_t Anchor12 = StartAnchor(Both, Folder.Narrow("anchor12.log"));
        const pid_t Anchor13 = StartAnchor(HevcUrl, Folder.Narrow("anchor13.log"));
        for (int i = 0; i < 1200 && pGuests->GetCount() < 2; ++i)
        {
            usleep(100000);
        }
        Report += "anchors: " + std::to_string(pGuests->GetCount()) + "\n";

        const std::string Probe = test::GUEST_PROBE;
        // A player that hangs on its interrupt is killed, and shows as a failed run, not as a stall
        // of the whole test.
        const std::string Gst = "timeout -k 30 -s INT 5 gst-launch-1.0 -e rtspsrc latency=0 ";
        // Each run has a label for the report, a shell command and the texts that judge its
        // output. The device repeats its file without end, so a healthy GStreamer pipeline does
        // not finish by itself: timeout interrupts it after five seconds and returns 124, which is
        // the success case here. A pipeline that breaks earlier returns its own code. For ffmpeg,
        // "decoded" is printed only after a zero exit, and -xerror makes any decoding error a
        // failure.
        const std::vector<test::SGuestRun> Runs = {
            {"no user",
             "timeout 60 ffprobe -v error 'rtsp://" + Host + "/stream/device_12_camera_1_mic_1.sdp'",
             {"401 Unauthorized"}},
            {"ffprobe over TCP",
             Probe + "-rtsp_transport tcp '" + Both + "'",
             {"codec_name=h264\nwidth=640\nheight=360", "codec_name=aac\nsample_rate=44100\nchannels=1"}},
            {"ffprobe over UDP",
             Probe + "-rtsp_transport udp '" + Both + "'",
             {"codec_name=h264\nwidth=640\nheight=360", "codec_name=aac\nsample_rate=44100\nchannels=1"}},
            {"ffprobe of HEVC",
             Probe + "-rtsp_transport tcp '" + HevcUrl + "'",
             {"codec_name=hevc\nwidth=640\nheight=360"}},
            {"ffmpeg decodes",
             "timeout 60 ffmpeg -nostdin -v error -xerror -rtsp_transport tcp -i '" + Both +
                 "' -t 5 -f null - && echo decoded",
             {"decoded"}},
            {"gstreamer H.264 and AAC over TCP",
             Gst + "protocols=tcp location='" + Both +
                 "' name=s s. ! rtph264depay ! h264parse ! avdec_h264 ! fakesink s. ! rtpmp4gdepay ! "
                 "aacparse ! "
                 "avdec_aac ! fakesink; echo exit=$?",
             {"exit=124", "!ERROR"}},
            {"gstreamer H.264 over UDP",
             Gst + "protocols=udp location='" + Both +
                 "' name=s s. ! rtph264depay ! h264parse ! avdec_h264 ! fakesink s. ! rtpmp4gdepay ! "
                 "fakesink; "
                 "echo exit=$?",
             {"exit=124", "!ERROR"}},
            {"gstreamer HEVC",
             Gst + "protocols=tcp location='" + HevcUrl +
                 "' ! rtph265depay ! h265parse ! avdec_h265 ! fakesink; echo exit=$?",
             {"exit=124", "!ERROR"}},
        };
        Report += test::RunGuestPlayers(Runs);
        // Raw peers: the edge cases of the exchange, misbehaving peers, and a viewer that stops
        // reading while another player is served.
        const std::string Peer = "timeout 120 python3 '" + std::string(TVX_SOURCE_DIR) +
                                 "/tests/peers/rtsp_peer.py' " + Host + " ";
        Report += test::RunShell(Peer + "edges 12");
        Report += test::RunShell(Peer + "misbehave 12");
        const std::string StallLog = Folder.Narrow("stall.log");
        const std::string Resume = Folder.Narrow("resume");
        // Runs in the background because the viewer has to stay stalled while this test serves
        // another player and watches the log. It is given the path of a file that does not exist
        // yet, the later signal to read again.
        test::RunCommand(Peer + "stall 12 '" + Resume + "' >'" + StallLog + "' 2>&1 &");
        // Waits until the viewer's PLAY was answered; otherwise the next player might be served
        // before there is a stalled one beside it.
        test::AwaitPeerLog(StallLog, "play 200");
        const std::string Served = test::RunShell(Probe + "-rtsp_transport tcp '" + Both + "'");
        // On failure the player's own output is added to the report, so the reason can be read
        // from the failed comparison.
        Report += std::string("served while one stalls: ") +
                  (Served.find("codec_name=h264") != std::string::npos ? "yes\n" : "no\n" + Served);
        // The stalled viewer's output buffer is emptied at the third failure in a row; the viewer
        // reads again once that happened.
        const auto WasEmptied = [&]
        {
            for (const CRecordingLogger::SMessage& Message : Logger->Messages())
            {
                // Both texts must be in the same message: the write error, and the failure counter
                // at 3. Messages for the first and second failure carry another value and do not
                // match.
                if (Message.m_sText.find("\"Cannot write RTP TCP block\"") != std::string::npos &&
                    Message.m_sText.find("\"Sending allocation errors\" tvx:Value=\"3\"") !=
                        std::string::npos)
                {
                    return true;
                }
            }
            return false;
        };
        bool bEmptied = false;
        // The condition stores the result as it tests it, so bEmptied still tells after the loop
        // whether the message was seen or the two minutes ran out.
        for (int i = 0; i < 1200 && !(bEmptied = WasEmptied()); ++i)
        {
            usleep(100000);
        }
        Report += std::string("output emptied after three failures: ") + (bEmptied ? "yes\n" : "no\n");
        // Creating the file tells the viewer to read again. Doing so before the buffer was emptied
        // would relieve the connection and could prevent the third failure.
        test::RunCommand("touch '" + Resume + "'");
        // The log is copied only once "closed" is in it, so the viewer's last lines are not cut
        // off.
        test::AwaitPeerLog(StallLog, "closed");
        Report += test::RunCommand("cat '" + StallLog + "'");

        // The anchors are the last viewers. They are ended before Finish because their devices are
        // still being watched as long as they run.
        kill(Anchor12, SIGTERM);
        kill(Anchor13, SIGTERM);
        const bool bDevicesPassed = Device12.Finish() && Device13.Finish();
        Report +=
            std::string(bDevicesPassed ? "devices stopped\n"
                                       : "devices failed:\n" + Device12.Output() + Device13.Output() + "\n");
        // Asks the manager for guests and streams left over, so it has to come while the engine is
        // still running and after the last player was told to stop.
        Report += test::ReportGuestsLeft(*Server.m_Manager);
    }
    // Comes after the block so that both scripted devices are destroyed before the server they are
    // connected to.
    test::StopGuestServer(Server);
    // The lines follow the steps above: anchors, the eight players, the raw peer's edge cases, its
    // misbehaviour, the stalled viewer, the shutdown. Track 2^32+1 must give 404 because cut to 32
    // bits it would become 1, a track that exists. Multicast is refused with 461 here, as no group
    // has been configured in this test.
    EXPECT_EQ(Report, "anchors: 2\n"
                      "no user: well\n"
                      "ffprobe over TCP: well\n"
                      "ffprobe over UDP: well\n"
                      "ffprobe of HEVC: well\n"
                      "ffmpeg decodes: well\n"
                      "gstreamer H.264 and AAC over TCP: well\n"
                      "gstreamer H.264 over UDP: well\n"
                      "gstreamer HEVC: well\n"
                      "OPTIONS 200 cseq echoed\n"
                      "html 404 cseq echoed\n"
                      "upper-case SDP 200 cseq echoed type application/sdp\n"
                      "sdp tracks a=control:trackID=1 a=control:trackID=2\n"
                      "video clock 90000\n"
                      "setup video 200 transport RTP/AVP/TCP;unicast;interleaved=0-1\n"
                      "setup multicast 461 cseq echoed session kept\n"
                      "setup track 2^32+1 404\n"
                      "setup audio 200\n"
                      "play 200 rtp-info /trackID=2 /trackID=1 with seq and rtptime\n"
                      "OPTIONS behind media 200\n"
                      "media on channels 0 2, bad frames 0\n"
                      "teardown 200 cseq echoed session line absent\n"
                      "play first 454\n"
                      "setup first 454\n"
                      "describe twice 200\n"
                      "flood answered 200\n"
                      "closed at 4 steps\n"
                      "served while one stalls: yes\n"
                      "output emptied after three failures: yes\n"
                      "play 200\n"
                      "stalled\n"
                      "frames after reading again whole\n"
                      "closed\n"
                      "devices stopped\n"
                      "guests left: 0\n"
                      "streams left: 0\n");
}

// Inside the namespace: the engine with multicast set to one group, device 12 streaming, the raw
// viewer's multicast exchange and ffmpeg receiving multicast; the report.
std::string ServeMulticastInNamespace()
{
    if (test::RunShell("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo && echo routed")
            .find("routed") == std::string::npos)
    {
        return "no multicast route on loopback";
    }
    test::CTemporaryDirectory Folder;
    const std::string H264 = Folder.Narrow("video.h264");
    const std::string Aac = Folder.Narrow("tone.aac");
    std::string Report;
    // On failure Report carries the explanation. On success it must still be empty, because the
    // later lines are appended to it and the result is compared as a whole.
    if (!test::MakeGuestMedia(H264, Aac, Report))
    {
        return Report;
    }
    SMessagingEngine Server;
    const std::string Host = test::StartGuestServer(Server, {12});
    auto* pFrontEnd = dynamic_cast<CWebFrontEnd*>(Server.m_Manager->GetWebFrontEndHandlers());
    // The null check stands before the call that uses the pointer. The group is configured before
    // any device or viewer connects, so each SETUP in this run already meets it. The range starts
    // at 6970, and each track takes two ports, one for RTP and one for RTCP: video gets 6970-6971
    // and audio 6972-6973.
    if (Host.empty() || pFrontEnd == nullptr ||
        !pFrontEnd->GetRtspMulticast().Configure("239.255.12.1:6970-6998"))
    {
        return "no server";
    }
    {
        test::CScriptedPeerRun Device("--tcp-connect " + Host, DeviceScript(12, H264, Aac, "H264"),
                                      test::SScriptedPeerOptions().Timeout(DEVICE_TIMEOUT_SECONDS));
        // Waits up to two minutes for the device to be known, since the anchor asks for its stream
        // by number.
        for (int i = 0; i < 1200 && !Server.m_Manager->IsKnownDevice(12); ++i)
        {
            usleep(100000);
        }
        // The anchor keeps the device streaming between the viewers.
        const pid_t Anchor = StartAnchor("rtsp://u:p@" + Host + "/stream/device_12_camera_1_mic_1.sdp",
                                         Folder.Narrow("anchor.log"));
        CGuestMonitorChannelsManager* pGuests = Server.m_Manager->GetGuestMonitorChannels();
        // Only one anchor is needed here, as there is a single device; it must be a guest before
        // the raw viewer's exchange begins.
        for (int i = 0; i < 1200 && pGuests->GetCount() < 1; ++i)
        {
            usleep(100000);
        }
        Report += test::RunShell("timeout 120 python3 '" + std::string(TVX_SOURCE_DIR) +
                                 "/tests/peers/rtsp_peer.py' " + Host + " multicast 12");
        // ffmpeg repeats the exchange as an independent client: it must receive three seconds from
        // the group and exit with zero for "decoded" to appear.
        Report += test::RunGuestPlayers(
            {{"ffmpeg over multicast",
              "timeout 60 ffmpeg -nostdin -v error -rtsp_transport udp_multicast -i 'rtsp://u:p@" + Host +
                  "/stream/device_12_camera_1_mic_1.sdp' -t 3 -f null - && echo decoded",
              {"decoded"}}});
        // The same order as in the first test: the anchor goes, the device finishes, the leftovers
        // are counted, and only then is the server stopped.
        kill(Anchor, SIGTERM);
        Report += Device.Finish() ? "device stopped\n" : "device failed:\n" + Device.Output() + "\n";
        Report += test::ReportGuestsLeft(*Server.m_Manager);
    }
    test::StopGuestServer(Server);
    return Report;
}

TEST_F(RtspGuestViewingTest, MulticastGoesOnlyToTheConfiguredGroup)
{
    // Checks the tools one by one so that the message names the one that is missing.
    for (const char* szProgram : {"ffmpeg", "python3", "ip"})
    {
        ASSERT_TRUE(test::HasProgram(szProgram)) << szProgram << " is not installed (scripts/packages.txt)";
    }
    ASSERT_TRUE(test::CanMakeNetworkNamespace()) << "multicast is tried in a network namespace (needs root)";
    // The function runs inside its own namespace, so its route and multicast traffic stay off the
    // host's network. In the expected text the destination is the configured group and port, while
    // the port the viewer named receives nothing; the no_multicast request gets 461, the RTSP code
    // for an unsupported transport.
    EXPECT_EQ(test::RunInNetworkNamespace(ServeMulticastInNamespace),
              "setup video 200 RTP/AVP;multicast;destination=239.255.12.1;port=6970-6971\n"
              "setup audio 200 RTP/AVP;multicast;destination=239.255.12.1;port=6972-6973\n"
              "play 200\n"
              "group packets: video enough, audio enough\n"
              "the named port got nothing\n"
              "teardown 200\n"
              "no_multicast setup 461\n"
              "ffmpeg over multicast: well\n"
              "device stopped\n"
              "guests left: 0\n"
              "streams left: 0\n");
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
