// The control plays the device of the scripted server (tests/peers/scripted_peer.py), driven as a
// host drives it, through its dispatch interface, inside a network namespace of its own (the
// control's ports are fixed). After Play the server streams ffmpeg-made flat-colour video as
// fragmented media packets over the control's UDP conversation, paced by what the window painted
// (so a busy machine slows the stream down instead of losing pictures): the window shows every
// frame in order with its colour, the recording holds every frame, the shown picture is saved, the
// latency of the shown frame follows the device's clock once the earth time and the device's
// timestamp pair synchronised it, and the return from playback mode flushes the shared player, which
// then shows from the next key frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control/TVX_ActiveX_ControlCtrl.h"
#include "foundation/DateTime.h"
#include "manager/MessagingProtocolManagement.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/control/ScriptedServer.h"
#include "tests/desktop/VideoTestSupport.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/transport/NetworkNamespace.h"
#include "transport/EarthTime.h"

namespace tvx
{

namespace TVX_FILE_LOCAL
{

using test::FrameColour;
using test::SRgb;

constexpr int FRAMES = 16;
constexpr int KEY_INTERVAL = 8;
// The second run starts inside a group of pictures: after the flush nothing shows before the key
// frame that follows.
constexpr int RESUME_FROM = 4;
// Frames the server may send beyond those the window painted.
constexpr int AHEAD = 4;
constexpr size_t CHUNK = 500;
constexpr int WINDOW_WIDTH = 200;
constexpr int WINDOW_HEIGHT = 150;
constexpr int COLOUR_TOLERANCE = 12;
constexpr int64_t FIRST_TIMESTAMP = 1'000'000;
constexpr int64_t FRAME_INTERVAL_US = 40'000;
// The earth time's server time at the reference instant (NTP 32.32); the device's timestamp pair
// names the same NTP time for its first frame's timestamp, so that frame's converted time is the
// local reference instant.
constexpr int64_t REFERENCE_NTP_TIME = 0x7000000000000000;
constexpr int WAIT_SECONDS = 60;

constexpr DISPID DISPID_VIDEO_CHANNEL_INDEX = 11;
constexpr DISPID DISPID_DEVICE_ID = 12;
constexpr DISPID DISPID_OUTPUT_MEDIA_FILE_NAME = 32;
constexpr DISPID DISPID_FRAME_COUNT = 35;
constexpr DISPID DISPID_PLAY = 36;
constexpr DISPID DISPID_PAUSE = 37;
constexpr DISPID DISPID_STOP = 38;
constexpr DISPID DISPID_SET_LIVE_MODE = 39;
constexpr DISPID DISPID_SET_PLAYBACK_MODE = 40;
constexpr DISPID DISPID_SAVE_IMAGE = 44;
constexpr DISPID DISPID_GET_DEVICE_NAME = 75;
constexpr DISPID DISPID_CALCULATE_VIDEO_LATENCY = 77;

// Chosen by the test before the namespace's child starts.
bool g_bHevc = false;

// One dispatch call; the result (empty on failure, with the failure noted in Out).
SVariant Invoke(IDispatch* pControl, DISPID DispId, uint16_t usFlags, std::string& Out,
                std::vector<SVariant> Arguments = {})
{
    SVariant Result;
    const HRESULT hResult = test::CallDispatch(pControl, DispId, usFlags, std::move(Arguments), Result);
    if (hResult != S_OK)
        Out += "dispatch id " + std::to_string(DispId) + " failed " + std::to_string(hResult) + "\n";
    return Result;
}

SVariant TextArgument(const std::string& Text)
{
    return MakeVariantText(std::wstring(Text.begin(), Text.end()).c_str());
}

std::string CommandStep(const char* szType)
{
    return std::string("await CaptureDeviceCommand Type=\"") + szType +
           "\" DeviceID=5 MediaType=Video Index=0\n";
}

// The server's side: the handshake, device 5 with one video channel of the codec; on the first
// Start Streaming (once the test synchronised the earth time) the device's timestamp pair and the
// whole stream; after the Stop of the Pause and the Start of the return to live mode the stream
// again from inside a group of pictures, numbered on; last the Stop of the test's end.
std::string ServerScript(const std::string& Media, const std::string& Again, const std::string& Synchronised,
                         const std::string& FirstCredit, const std::string& SecondCredit,
                         size_t uFirstPackets)
{
    const std::string Codec = g_bHevc ? "HEVC" : "H264";
    const std::string Keys = " device=5 channel=0 chunk=" + std::to_string(CHUNK) +
                             " codec=" + (g_bHevc ? "hevc" : "h264") +
                             " interval=" + std::to_string(FRAME_INTERVAL_US / 1000);
    return std::string(test::SERVER_LOGIN_STEPS) +
           "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"5\"><tvx:VideoChannels tvx:Quantity=\"1\"/>"
           "</tvx:CaptureDeviceConfig>\n"
           "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"5\"><tvx:Name>Cam</tvx:Name><tvx:VideoChannels>"
           "<tvx:VideoChannel><tvx:Enable>true</tvx:Enable><tvx:ImageSize tvx:Width=\"320\" "
           "tvx:Height=\"240\"/><tvx:FrameRate>25</tvx:FrameRate><tvx:CompressionAlgorithm>" +
           Codec +
           "</tvx:CompressionAlgorithm></tvx:VideoChannel></tvx:VideoChannels></tvx:CaptureDeviceStatus>\n" +
           CommandStep("Start Streaming") + "wait-file " + Synchronised +
           "\n"
           "send <tvx:CaptureDeviceStatusExtension tvx:DeviceID=\"5\"><tvx:Time><tvx:TimestampSync "
           "tvx:NTPTime=\"" +
           std::to_string(REFERENCE_NTP_TIME) + "\" tvx:Timestamp=\"" + std::to_string(FIRST_TIMESTAMP) +
           "\"/></tvx:Time></tvx:CaptureDeviceStatusExtension>\n"
           "stream " +
           Media + Keys + " credit=" + FirstCredit + "\n" + CommandStep("Stop Streaming") +
           CommandStep("Start Streaming") + "stream " + Again + Keys + " credit=" + SecondCredit +
           " sequence=" + std::to_string(uFirstPackets + 1) +
           " timestamp=" + std::to_string(FIRST_TIMESTAMP + FRAMES * FRAME_INTERVAL_US) + "\n" +
           CommandStep("Stop Streaming");
}

// The control's window and the pictures its player painted there.
class CWatchedWindow
{
public:
    explicit CWatchedWindow(CTVX_ActiveX_ControlCtrl* pControl)
        : m_pControl(pControl)
    {
    }
    SMediaStreamPlayerCounters GetCounters() const { return test::PlayerCounters(m_pControl); }
    // The pictures from here on belong to the stream step of this credit file; iSkipped of its
    // frames show nothing.
    void BeginStream(const std::string& Credit, int iSkipped)
    {
        m_Credit = Credit;
        m_iSkipped = iSkipped;
        m_uStreamStart = m_Colours.size();
    }
    // Handles the window's messages until uPictures were painted, noting the mean colour of each
    // new picture and granting the server AHEAD frames beyond those painted (at most iMostFrames of
    // the step); false at the limit.
    bool PumpUntilPainted(size_t uPictures, int iMostFrames = FRAMES)
    {
        Grant(iMostFrames);
        return test::PumpMessagesNotingPictures(
            m_pControl, WINDOW_WIDTH, WINDOW_HEIGHT, [&] { return m_Colours.size() >= uPictures; },
            [&](const SRgb& Colour)
            {
                m_Colours.push_back(Colour);
                Grant(iMostFrames);
            });
    }
    // "picture n: frame f" for each painted picture from uFirst on whose colour is not frame
    // iFirstFrame + n's.
    std::string CheckColours(size_t uFirst, int iFirstFrame) const
    {
        std::string Out;
        for (size_t n = uFirst; n < m_Colours.size(); ++n)
        {
            const int iFrame = iFirstFrame + static_cast<int>(n - uFirst);
            if (!test::IsNear(m_Colours[n], FrameColour(iFrame), COLOUR_TOLERANCE))
                Out += "picture " + std::to_string(n) + " is not frame " + std::to_string(iFrame) + ": " +
                       test::ColourText(m_Colours[n]) + "\n";
        }
        return Out;
    }
    size_t GetPainted() const { return m_Colours.size(); }

private:
    void Grant(int iMostFrames)
    {
        test::WriteCredit(
            m_Credit,
            std::min(iMostFrames, m_iSkipped + static_cast<int>(m_Colours.size() - m_uStreamStart) + AHEAD));
    }

    CTVX_ActiveX_ControlCtrl* m_pControl;
    std::vector<SRgb> m_Colours;
    std::string m_Credit;
    int m_iSkipped = 0;
    size_t m_uStreamStart = 0;
};

std::string Counted(const char* szWhat, uint64_t uiCount)
{
    return std::string(szWhat) + " " + std::to_string(uiCount) + "\n";
}

std::string PlayTheDevice()
{
    test::CTemporaryFolder Folder;
    setenv("XDG_CONFIG_HOME", Folder.GetPath().c_str(), 1);
    if (std::system("ip link set lo up && ip addr add 10.231.0.1/24 dev lo") != 0)
        return "no addresses";
    const char* szEncoder = g_bHevc ? "libx265" : "libx264";
    const std::string Extension = g_bHevc ? "hevc" : "h264";
    test::CTestDirectory Media;
    std::string Error;
    const std::vector<uint8_t> Stream =
        test::MakeColourVideo(Media, szEncoder, FRAMES, 320, 240, 10, &Error, KEY_INTERVAL);
    const std::vector<std::vector<uint8_t>> Frames = test::SplitAccessUnits(Stream, g_bHevc);
    if (Frames.size() != static_cast<size_t>(FRAMES))
        return "ffmpeg made " + std::to_string(Frames.size()) + " frames: " + Error;
    const std::string Video = Media / ("video." + Extension).c_str();
    const std::string Again = Media / ("again." + Extension).c_str();
    size_t uFirstPackets = 0;
    {
        std::ofstream Out(Again, std::ios::binary);
        for (size_t i = 0; i < Frames.size(); ++i)
        {
            uFirstPackets += (Frames[i].size() + CHUNK - 1) / CHUNK;
            if (i >= static_cast<size_t>(RESUME_FROM))
                Out.write(reinterpret_cast<const char*>(Frames[i].data()),
                          static_cast<std::streamsize>(Frames[i].size()));
        }
    }
    const std::string Synchronised = Folder / "synchronised";
    const std::string FirstCredit = Folder / "credit1";
    const std::string SecondCredit = Folder / "credit2";
    test::WriteCredit(FirstCredit, 0);
    test::WriteCredit(SecondCredit, 0);
    test::CScriptedPeerRun Server(
        test::SCRIPTED_SERVER_MODE,
        ServerScript(Video, Again, Synchronised, FirstCredit, SecondCredit, uFirstPackets),
        test::ScriptedServerOptions(1));
    if (Server.WaitForPort() == 0)
        return "no peer";

    std::string Out;
    CTVX_ActiveX_ControlCtrl* pControl = test::LoadControlForServer(L"10.231.0.1");
    CWindow Site(nullptr, nullptr, SRect{0, 0, WINDOW_WIDTH, WINDOW_HEIGHT});
    pControl->DoVerb(OLEIVERB_SHOW, SWindowPlacement{Site.GetHandle(), 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT});
    CWatchedWindow Window(pControl);
    // A step that did not happen ends the run at once, with what the server printed.
    const auto GiveUp = [&](const std::string& What)
    {
        Invoke(pControl, DISPID_STOP, DISPATCH_METHOD, Out);
        const std::string Peer = Server.Result();
        pControl->Release();
        return Out + What + "\n" + Peer;
    };
    if (!test::EventuallyWithin(
            [&]
            {
                SVariant Name =
                    Invoke(pControl, DISPID_GET_DEVICE_NAME, DISPATCH_METHOD, Out, {MakeVariantI4(5)});
                std::wstring Text;
                const bool bKnown = VariantToText(Name, Text) && Text == L"Cam";
                VariantClear(Name);
                return bKnown;
            },
            WAIT_SECONDS))
        return GiveUp("the device is not known");

    // The host picks the device, records it and plays it.
    const std::string Recording = Media / ("live." + Extension).c_str();
    Invoke(pControl, DISPID_VIDEO_CHANNEL_INDEX, DISPATCH_PROPERTYPUT, Out, {MakeVariantI4(0)});
    Invoke(pControl, DISPID_DEVICE_ID, DISPATCH_PROPERTYPUT, Out, {MakeVariantI4(5)});
    Invoke(pControl, DISPID_OUTPUT_MEDIA_FILE_NAME, DISPATCH_PROPERTYPUT, Out, {TextArgument(Recording)});
    Invoke(pControl, DISPID_PLAY, DISPATCH_METHOD, Out);

    // The earth time synchronises (the test's seam: no SNTP server is reachable), then the device
    // sends its timestamp pair and its first frame.
    const auto CalculateVideoLatency = [&]
    { return Invoke(pControl, DISPID_CALCULATE_VIDEO_LATENCY, DISPATCH_METHOD, Out).m_llVal; };
    Out += "latency before the first frame " + std::to_string(CalculateVideoLatency()) + "\n";
    const uint64_t uiReference = GetSystemTimeMicroseconds();
    pControl->GetProtocolManager()->GetEarthTime()->TakeTimeReference(REFERENCE_NTP_TIME, uiReference);
    std::ofstream(Synchronised) << "go\n";
    Window.BeginStream(FirstCredit, 0);
    if (!Window.PumpUntilPainted(1, 1))
        return GiveUp("the first frame was not painted");
    // The pair reaches the device's channel before or after the first frame; the shown frame is
    // the first one while no other may come.
    int64_t iLatency = -1;
    uint64_t uiBefore = 0;
    uint64_t uiAfter = 0;
    test::EventuallyWithin(
        [&]
        {
            uiBefore = GetSystemTimeMicroseconds();
            iLatency = CalculateVideoLatency();
            uiAfter = GetSystemTimeMicroseconds();
            return iLatency != -1;
        },
        WAIT_SECONDS);
    // The first frame's converted time is the reference instant.
    const int64_t iLowest = static_cast<int64_t>(uiBefore - uiReference);
    const int64_t iHighest = static_cast<int64_t>(uiAfter - uiReference);
    Out += iLatency > 0 && iLatency >= iLowest && iLatency <= iHighest
               ? "latency of the first frame positive and in bounds\n"
               : "latency " + std::to_string(iLatency) + " not in " + std::to_string(iLowest) + ".." +
                     std::to_string(iHighest) + "\n";

    // Every frame shown in order with its colour, each fed and recorded once.
    if (!Window.PumpUntilPainted(FRAMES))
        return GiveUp("painted " + std::to_string(Window.GetPainted()) + " of " + std::to_string(FRAMES));
    Out += Window.CheckColours(0, 0);
    SMediaStreamPlayerCounters Counters = Window.GetCounters();
    Out += Counted("fed", Counters.m_uiFramesFed) + Counted("shown", Counters.m_uiPicturesShown) +
           Counted("decoder errors", Counters.m_uiDecoderErrors);
    test::EventuallyWithin(
        [&] { return Invoke(pControl, DISPID_FRAME_COUNT, DISPATCH_PROPERTYGET, Out).m_lVal >= FRAMES; },
        WAIT_SECONDS);
    Out += "recorded " +
           std::to_string(Invoke(pControl, DISPID_FRAME_COUNT, DISPATCH_PROPERTYGET, Out).m_lVal) + "\n";
    Invoke(pControl, DISPID_OUTPUT_MEDIA_FILE_NAME, DISPATCH_PROPERTYPUT, Out, {TextArgument("")});
    int iExit = 0;
    Out +=
        "probe of the recording " +
        test::RunShell("ffprobe -v error -f " + Extension +
                           " -count_frames -show_entries stream=nb_read_frames,width,height -of csv=p=0 '" +
                           Recording + "'",
                       &iExit);
    Out += test::ReadFileBytes(Recording) == Stream ? "the recording holds the stream's bytes\n"
                                                    : "the recording differs from the stream\n";
    Out += "index bytes " + std::to_string(test::ReadFileBytes(Media / ("live.index")).size()) + "\n";

    // The shown picture saved at the window's size.
    const std::string Image = Media / "shown.png";
    Invoke(pControl, DISPID_SAVE_IMAGE, DISPATCH_METHOD, Out, {TextArgument(Image)});
    Out += "probe of the image " +
           test::RunShell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                              Image + "'",
                          &iExit);

    // Paused: no latency. Playback mode, then live again: the shared player is flushed and resumed
    // with the next frame, so the run from inside a group of pictures shows from its key frame on.
    Invoke(pControl, DISPID_PAUSE, DISPATCH_METHOD, Out);
    Out += "latency while paused " + std::to_string(CalculateVideoLatency()) + "\n";
    const CStickyPtr<IMediaStreamPlayer> Player = pControl->GetVideoPlayer().Get();
    Invoke(pControl, DISPID_SET_PLAYBACK_MODE, DISPATCH_METHOD, Out);
    Invoke(pControl, DISPID_SET_LIVE_MODE, DISPATCH_METHOD, Out);
    const size_t uShownAgain = FRAMES - ((RESUME_FROM + KEY_INTERVAL - 1) / KEY_INTERVAL) * KEY_INTERVAL;
    const int iSkipped = KEY_INTERVAL - RESUME_FROM % KEY_INTERVAL;
    Window.BeginStream(SecondCredit, iSkipped);
    if (!Window.PumpUntilPainted(FRAMES + uShownAgain))
        return GiveUp("painted " + std::to_string(Window.GetPainted() - FRAMES) + " of " +
                      std::to_string(uShownAgain) + " again");
    Out += Window.CheckColours(FRAMES, FRAMES - static_cast<int>(uShownAgain));
    Out += pControl->GetVideoPlayer().Get().Get() == Player.Get() ? "the same player\n" : "another player\n";
    // Every frame of the run was fed; nothing more than the key frame's group was shown.
    test::EventuallyWithin(
        [&] { return Window.GetCounters().m_uiFramesFed >= static_cast<uint64_t>(2 * FRAMES - RESUME_FROM); },
        WAIT_SECONDS);
    Counters = Window.GetCounters();
    Out += Counted("fed", Counters.m_uiFramesFed) + Counted("shown", Counters.m_uiPicturesShown);

    Invoke(pControl, DISPID_STOP, DISPATCH_METHOD, Out);
    const std::string Peer = Server.Result();
    pControl->Release();
    return Out + (Peer.find("passed 1 of 1") != std::string::npos ? "the server's script passed\n" : Peer);
}

class LiveVideoEndToEndTest : public ::testing::TestWithParam<bool>
{
};

TEST_P(LiveVideoEndToEndTest, TheControlShowsRecordsAndTimesTheDevicesVideoAfterPlay)
{
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "no network namespace can be made here";
    if (!test::HasProgram("ffmpeg") || !test::HasProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    g_bHevc = GetParam();
    const std::string Output = test::RunInNetworkNamespace(&PlayTheDevice);
    const std::string Extension = g_bHevc ? "hevc" : "h264";
    EXPECT_EQ("latency before the first frame -1\n"
              "latency of the first frame positive and in bounds\n"
              "fed 16\n"
              "shown 16\n"
              "decoder errors 0\n"
              "recorded 16\n"
              "probe of the recording 320,240,16\n"
              "the recording holds the stream's bytes\n"
              "index bytes 80\n"
              "probe of the image png,200,150\n"
              "latency while paused -1\n"
              "the same player\n"
              "fed 28\n"
              "shown 24\n"
              "the server's script passed\n",
              Output);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LiveVideoEndToEndTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& Info)
                         { return std::string(Info.param ? "HEVC" : "H264"); });

} // namespace TVX_FILE_LOCAL
} // namespace tvx
