// Guest viewing over RTMP and HTTP-FLV through an engine assembled as the server program assembles
// it: a scripted device streams ffmpeg-made H.264 with AAC (device 12), and real players watch it as
// guests of user "u", who passes as the player pages pass it ("up" behind the stream's name) or by
// Digest: ffprobe lists the tracks, ffmpeg decodes with every error fatal, rtmpdump prints the
// metadata and saves a file that flvmeta checks and ffmpeg decodes; raw peers check the framing,
// the order of the messages, the interleaving by time, what misbehaving peers get and how a viewer too
// slow for its buffer resumes. One HTTP-FLV player
// stays on from the start (the anchor), so the device streams once for all; at the end every guest is gone.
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

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Upper bound in seconds for the scripted device's run. The device has to keep streaming through
// every player and the stall, so it is set above the 250 seconds the anchor gets and the 200 of
// the stalling viewer.
constexpr int DEVICE_TIMEOUT_SECONDS = 300;

// Adds nothing to CControlTest; it gives this test a suite name of its own while keeping the
// shared set-up.
class FlvGuestViewingTest : public test::CControlTest
{
};

// Each stage appends its findings to Report, and one comparison at the end judges them all. The
// stages therefore have to run in the order of the expected text, and a stage that goes wrong does
// not keep the later ones, or the shutdown, from running.
TEST_F(FlvGuestViewingTest, RtmpAndHttpFlvPlayersGetTheDevicesStream)
{
    // Checked first, so that an absent program ends the test before a server or background process
    // exists.
    ASSERT_EQ(test::MissingProgram({"ffmpeg", "ffprobe", "rtmpdump", "flvmeta", "curl", "python3"}), "");
    // Declared before the server and the device and so destroyed after both: the device script is
    // given its media files, and the peers write their logs and recordings here.
    test::CTemporaryDirectory Folder;
    const std::string H264 = Folder.Narrow("video.h264");
    const std::string Aac = Folder.Narrow("tone.aac");
    std::string Made;
    ASSERT_TRUE(test::MakeGuestMedia(H264, Aac, Made)) << Made;

    SMessagingEngine Server;
    // Kept in a local because the stall stage further down counts the refused tags from the
    // messages recorded here.
    CStickyPtr<CRecordingLoggerObject> Logger(new CRecordingLoggerObject(ellWarning));
    // The same host text goes into the device's connect option, the HTTP address and the RTMP
    // address, so one endpoint has to serve all three.
    const std::string Host = test::StartGuestServer(Server, {12}, Logger.Get());
    ASSERT_FALSE(Host.empty());
    const std::string Http = "http://" + Host + "/stream/";
    const std::string Both = Http + "device_12_camera_1_mic_1.flv?up=u,p";
    // Over RTMP the stream is named under "live" and without the .flv ending, which the HTTP
    // address under "stream" needs: without it the answer is 404.
    const std::string Rtmp = "rtmp://" + Host + "/live/device_12_camera_1_mic_1?up=u,p";
    std::string Report;
    {
        // Lives in the inner block, so the device's run is over before StopGuestServer is called.
        test::CScriptedPeerRun Device("--tcp-connect " + Host, test::GuestDeviceScript(H264, Aac),
                                      test::SScriptedPeerOptions().Timeout(DEVICE_TIMEOUT_SECONDS));
        CGuestMonitorChannelsManager* pGuests = Server.m_Manager->GetGuestMonitorChannels();
        // Polls for at most 1200 times 0.1 seconds, that is 120 seconds. Running out of time fails
        // nothing here; it shows in the report lines that follow.
        for (int i = 0; i < 1200 && !Server.m_Manager->IsKnownDevice(12); ++i)
        {
            usleep(100000);
        }
        // The shell prints the background job's process id, which is that of timeout; a SIGTERM
        // sent to it is passed on to curl. The job's own output is redirected, so the id is all
        // that comes back to atoi. The 250 seconds end the anchor even if it is not killed.
        const pid_t Anchor = static_cast<pid_t>(
            atoi(test::RunCommand("timeout 250 curl -s -o /dev/null '" + Both + "' >/dev/null 2>&1 & echo $!")
                     .c_str()));
        // The players must not start before the anchor counts as a guest, or one of them would be
        // the first viewer and its leaving could end the device's stream.
        for (int i = 0; i < 1200 && pGuests->GetCount() < 1; ++i)
        {
            usleep(100000);
        }
        Report += "anchor: " + std::to_string(pGuests->GetCount()) + "\n";

        const std::string Probe = test::GUEST_PROBE;
        // Prints only the status, with no line end, which is why the two requests of one run below
        // are expected as "status 404status 404".
        const std::string Code = "timeout 30 curl -s -o /dev/null -w 'status %{http_code}' ";
        const std::string Saved = Folder.Narrow("saved.flv");
        const std::string Dumped = Folder.Narrow("dumped.flv");
        // Leaves a single quote open on purpose: each use has to begin with the script's name and
        // the closing quote, as in "flv_peer.py' ".
        const std::string Peers = "timeout 120 python3 '" + std::string(TVX_SOURCE_DIR) + "/tests/peers/";
        // Each entry holds a name, a shell command and the texts its output is checked for. A live
        // stream does not end by itself, so the commands carry time limits, and "decoded" is
        // printed only when ffmpeg exits with 0. The 13 bytes compared are the 9-byte FLV header
        // and the 4-byte size after it; the fifth byte tells the tracks, 05 for audio and video
        // with "mic_1" in the name, 01 for video alone without it.
        const std::vector<test::SGuestRun> Runs = {
            {"no user", Code + "'" + Http + "device_12_camera_1.flv'", {"status 401"}},
            {"mp4 and no extension",
             Code + "'" + Http + "device_12_camera_1.mp4?up=u,p'; " + Code + "'" + Http +
                 "device_12_camera_1?up=u,p'",
             {"status 404status 404"}},
            {"digest",
             "curl -s --digest -u u:p --max-time 5 -o '" + Saved + "' '" + Http +
                 "device_12_camera_1_mic_1.flv'; head -c 13 '" + Saved + "' | od -An -tx1 | tr -d ' \\n'",
             {"464c56010500000009000000"
              "00"}},
            {"video only header",
             "curl -s --max-time 3 '" + Http +
                 "device_12_camera_1.flv?up=u,p' | head -c 13 | od -An -tx1 | tr -d ' \\n'",
             {"464c56010100000009000000"
              "00"}},
            {"flv peer",
             Peers + "flv_peer.py' " + Host + " stream '/stream/device_12_camera_1_mic_1.flv?up=u,p'",
             {"header exact True\n"
              "file header 464c5601050000000900000000\n"
              "chunks each one tag True\n"
              "video tags yes, audio tags yes\n"
              "video begins: sequence header True, key frame True\n"
              "video units behind their lengths: bad 0\n"
              "audio begins with its sequence header True\n"
              "times ordered True\n"}},
            {"flv peer head",
             Peers + "flv_peer.py' " + Host + " head '/stream/device_12_camera_1_mic_1.flv?up=u,p'",
             {"head: header exact True, nothing after True"}},
            {"ffprobe of HTTP-FLV",
             Probe + "'" + Both + "'",
             {"codec_name=h264\nwidth=640\nheight=360", "codec_name=aac\nsample_rate=44100\nchannels=1"}},
            {"ffmpeg decodes HTTP-FLV",
             "timeout 60 ffmpeg -nostdin -v error -xerror -i '" + Both + "' -t 5 -f null - && echo decoded",
             {"decoded"}},
            {"ffprobe of RTMP",
             Probe + "'" + Rtmp + "'",
             {"codec_name=h264\nwidth=640\nheight=360", "codec_name=aac\nsample_rate=44100\nchannels=1"}},
            {"ffmpeg decodes RTMP",
             "timeout 60 ffmpeg -nostdin -v error -xerror -i '" + Rtmp + "' -t 5 -f null - && echo decoded",
             {"decoded"}},
            // rtmpdump does not stop a live stream at its -B time (nor with nginx-rtmp): an interrupt
            // ends each run, and it closes its file as at its stop.
            {"rtmpdump",
             "timeout -s INT 12 rtmpdump -q -v -r 'rtmp://" + Host +
                 "/live' -y 'device_12_camera_1_mic_1?up=u,p' -B 5 -o '" + Dumped +
                 "' 2>&1; timeout -s INT 8 rtmpdump -v -r 'rtmp://" + Host +
                 "/live' -y 'device_12_camera_1_mic_1?up=u,p' -B 2 -o /dev/null 2>&1 | grep -E "
                 "'(title|videocodecid|audiocodecid|width|height|videodevice) '; flvmeta --check '" +
                 Dumped + "' >'" + Dumped + ".check' 2>&1 && echo checked || cat '" + Dumped +
                 ".check'; timeout 60 ffmpeg -nostdin -v error -xerror -i '" + Dumped +
                 "' -f null - && echo decoded",
             {"title", "Front", "videocodecid", "avc1", "audiocodecid", "mp4a", "width", "640", "videodevice",
              "Gate", "checked", "decoded"}},
        };
        // Gives one line per entry, such as "digest: well", so a renamed, added or moved entry
        // needs the same change in the expected text.
        Report += test::RunGuestPlayers(Runs);
        // What the peer script prints is part of the expected text, so its wording and this test
        // have to change together.
        Report += test::RunShell(Peers + "rtmp_peer.py' " + Host + " edges");
        Report += test::RunShell(Peers + "rtmp_peer.py' " + Host + " misbehave");

        // A viewer that stops reading: once its output buffer refuses tags it reads on, and gets
        // whole tags, video again from a key frame, audio at once.
        const auto CountLostTags = [&]
        {
            // Counts over the whole log at every call, so a result means something only against an
            // earlier one.
            int iLost = 0;
            for (const CRecordingLogger::SMessage& Message : Logger->Messages())
            {
                // The whole "or" is evaluated before the addition, so a message adds 1 at most,
                // even if it held both texts. The quotation marks are part of what is searched
                // for, and the wording has to match the engine's log messages.
                iLost += Message.m_sText.find("\"Cannot move pending block to send buffer\"") !=
                             std::string::npos ||
                         Message.m_sText.find("\"Cannot write FLV tag\"") != std::string::npos;
            }
            return iLost;
        };
        // Taken after the earlier players and before the stalling one starts, so that refusals
        // they caused do not count: with 3 before, only a count of 4 or more shows the stall.
        const int iLostBefore = CountLostTags();
        const std::string StallLog = Folder.Narrow("stall.log");
        const std::string Resume = Folder.Narrow("resume");
        // Runs in the background with its output in a file, since the test has to act while the
        // viewer stalls. The Resume path is only a name at this point; no such file exists yet.
        test::RunCommand("timeout 200 python3 '" + std::string(TVX_SOURCE_DIR) +
                         "/tests/peers/flv_peer.py' " + Host +
                         " stall '/stream/device_12_camera_1_mic_1.flv?up=u,p' '" + Resume + "' >'" +
                         StallLog + "' 2>&1 &");
        // The viewer must have received media before it stalls, or there would be no gap to find
        // between the tags before and after.
        test::AwaitPeerLog(StallLog, "reading");
        bool bRefused = false;
        // The assignment inside the condition keeps the last answer: the loop ends with true at
        // the first new refusal, or with false after about 120 seconds.
        for (int i = 0; i < 1200 && !(bRefused = CountLostTags() > iLostBefore); ++i)
        {
            usleep(100000);
        }
        // Reported rather than asserted, because leaving the test here would skip the end of the
        // anchor and the device.
        Report += std::string("tags refused while it stalls: ") + (bRefused ? "yes\n" : "no\n");
        // Creating the file is the signal to read on. It must follow the refusal, since a viewer
        // resumed earlier might have lost nothing.
        test::RunCommand("touch '" + Resume + "'");
        // "closed" is the last line expected of the viewer, so the log is complete when it is
        // copied into the report.
        test::AwaitPeerLog(StallLog, "closed");
        Report += test::RunCommand("cat '" + StallLog + "'");

        // The anchor has to go before the guests are counted below, as it would otherwise remain
        // as one.
        kill(Anchor, SIGTERM);
        // The device's own output enters the report only on failure, where the mismatch then shows
        // it.
        Report +=
            std::string(Device.Finish() ? "device stopped\n" : "device failed:\n" + Device.Output() + "\n");
        // Needs the manager still running, so it comes before StopGuestServer.
        Report += test::ReportGuestsLeft(*Server.m_Manager);
    }
    test::StopGuestServer(Server);
    // Compares everything at once, so a failure shows the stages that passed beside the one that
    // did not. Line order matters as much as wording.
    EXPECT_EQ(Report, "anchor: 1\n"
                      "no user: well\n"
                      "mp4 and no extension: well\n"
                      "digest: well\n"
                      "video only header: well\n"
                      "flv peer: well\n"
                      "flv peer head: well\n"
                      "ffprobe of HTTP-FLV: well\n"
                      "ffmpeg decodes HTTP-FLV: well\n"
                      "ffprobe of RTMP: well\n"
                      "ffmpeg decodes RTMP: well\n"
                      "rtmpdump: well\n"
                      "connect: ack-size 1250000, peer-bw 1250000, stream-begin 0, _result\n"
                      "createStream: 1.0\n"
                      "getStreamLength: 0 replies\n"
                      "play of no device channel: chunk-size 1048576\n"
                      "audio-only metadata: chunk stream 5, title Porch, video properties False, audio mp4a\n"
                      "play: chunk-size 1048576, stream-begin 1, onStatus NetStream.Play.Reset, onStatus "
                      "NetStream.Play.Start, |RtmpSampleAccess, onStatus, buffer-ready 1, onMetaData\n"
                      "metadata: chunk stream 4, 640x360, avc1 mp4a, sprop True\n"
                      "media on stream 1: True\n"
                      "chunk streams: video [4] audio [5]\n"
                      "video begins: sequence header True, key frame True\n"
                      "video units behind their lengths: bad 0\n"
                      "audio begins with its sequence header True\n"
                      "media flows, times ordered True\n"
                      "first pause: media stops\n"
                      "second pause: media resumes\n"
                      "no user: chunk-size 1048576, onStatus NetStream.Play.Failed, closed True\n"
                      "closed at 7 steps\n"
                      "chunk size 0: connection ends True\n"
                      "chunk that continues nothing: connection ends True\n"
                      "flood: 500 answered\n"
                      "a player after them: served\n"
                      "tags refused while it stalls: yes\n"
                      "reading True\n"
                      "stalled\n"
                      "header exact True\n"
                      "file header 464c5601050000000900000000\n"
                      "chunks each one tag True\n"
                      "video gap yes\n"
                      "video resumes at a key frame True\n"
                      "video units behind their lengths: bad 0\n"
                      "audio after the gap True\n"
                      "times ordered True\n"
                      "closed\n"
                      "device stopped\n"
                      "guests left: 0\n"
                      "streams left: 0\n");
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
