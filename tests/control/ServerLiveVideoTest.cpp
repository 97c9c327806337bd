// The control's live video through the server role, for two controls at once, in a network
// namespace of the test's own (the control's ports are fixed): an engine assembled as the server
// program assembles it, listening on 12654 and 12655, admits two monitor users who may see the
// device; the scripted peer is the device, connected over TCP, streaming a flat-colour H.264 video
// made by ffmpeg once asked. Two controls log in as those users and each Play the device: both
// windows show the colour. The first control's Stop leaves the device streaming for the other;
// the second's reaches the device as "Stop Streaming". After teardown every pool packet is back on
// the server's engine and on each control's. A device that reboots during a control's live view
// (its numbering and media time begin again) goes on showing in that control: the picture changes
// to the colour the device streams after its reboot. A control that plays an H.264 recording between
// two live views of an HEVC camera, whose frame numbers are drawn into its pictures, shows the newest
// frame the device sent, within 100 ms, before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "manager/monitors/AccessRightsTable.h"
#include "records/DeviceEnumerations.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/control/ScriptedServer.h"
#include "tests/desktop/VideoTestSupport.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "tests/transport/NetworkNamespace.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr int32_t DEVICE_ID = 1;
constexpr int SERVER_TCP = 12654;
constexpr int SERVER_UDP = 12655;
constexpr int WINDOW_WIDTH = 160;
constexpr int WINDOW_HEIGHT = 120;
// The video's one colour, and how far the shown picture may be from it after H.264 coding, the
// conversion to RGB and the scaling into the window.
const test::SRgb COLOUR{0x30, 0x70, 0xC0};
// The colour the device streams after its reboot.
const test::SRgb REBOOTED_COLOUR{0xD0, 0x50, 0x20};
// Frames of the first colour the device sends before the control shows it, and where its numbering
// stands then (far beyond what the stream keeps, as a device's numbering stands after hours).
constexpr int FRAMES_BEFORE_REBOOT = 25;
constexpr int NUMBER_BEFORE_REBOOT = 200000;
constexpr int TOLERANCE = 12;
// Pictures the second window paints after the first control stopped: the stream goes on.
constexpr uint64_t PICTURES_AFTER_FIRST_STOP = 10;
// The device's whole life, from before the controls log in to the last Stop, on a loaded machine.
constexpr int DEVICE_TIMEOUT_SECONDS = 150;
// The camera whose frame numbers are drawn into its pictures: frames of one round of its file, and
// the time between two. The live picture may lag behind the newest frame the device sent by at most
// LAG_BOUND_MS; the lag is taken from LAG_SAMPLES pictures after LAG_WARM_UP pictures with bars.
constexpr int NUMBERED_FRAMES = 250;
constexpr int FRAME_INTERVAL_MS = 40;
constexpr int LAG_BOUND_MS = 100;
constexpr size_t LAG_WARM_UP = 25;
constexpr size_t LAG_SAMPLES = 50;
// The recording plays at its own pace, slower than the camera's; this many of its pictures show
// before the control returns to live.
constexpr int RECORDING_FRAME_RATE = 10;
constexpr uint64_t RECORDING_PICTURES = 10;

const std::string START_VIDEO = "Start Streaming: DeviceID=1 MediaType=Video Index=0";
const std::string STOP_VIDEO = "Stop Streaming: DeviceID=1 MediaType=Video Index=0";
// The first control's command after its Stop: on that control's one conversation it reaches the
// device after anything its Stop made the server send there.
const std::string MARKER = "Set Port Value: DeviceID=1 Index=98 Value=1";
// The device's step that waits for a monitor to ask for its video.
const std::string START_STEP = "await CaptureDeviceCommand Type=\"Start Streaming\" MediaType=Video\n";

// The device: its configuration and status (video channel 0 in the codec, H264 or HEVC; no audio),
// then the video once a monitor asks for it, round after round, until it is told to stop.
std::string DeviceScript(const std::string& Video, const std::string& Codec = "H264")
{
    return "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"1\" tvx:Password=\"devicepw\">"
           "<tvx:VideoChannels tvx:Quantity=\"1\"/></tvx:CaptureDeviceConfig>\n"
           "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"1\"><tvx:Name>Gate</tvx:Name><tvx:VideoChannels>"
           "<tvx:VideoChannel><tvx:Name>Front</tvx:Name><tvx:Enable>true</tvx:Enable><tvx:ImageSize "
           "tvx:Width=\"320\" tvx:Height=\"240\"/><tvx:Bitrate>300000</tvx:Bitrate><tvx:FrameRate>25"
           "</tvx:FrameRate><tvx:CompressionAlgorithm>" +
           Codec +
           "</tvx:CompressionAlgorithm></tvx:VideoChannel></tvx:VideoChannels></tvx:CaptureDeviceStatus>\n" +
           START_STEP + "stream " + Video + " device=1 channel=0 repeat=0 stoppable=1" +
           (Codec == "HEVC" ? " codec=hevc" : "") + "\n";
}

// A dispatch call whose result does not matter; false when it failed.
bool Call(IDispatch* pControl, DISPID DispId, uint16_t usFlags, std::vector<SVariant> Arguments = {})
{
    SVariant Result;
    const HRESULT hResult = test::CallDispatch(pControl, DispId, usFlags, std::move(Arguments), Result);
    VariantClear(Result);
    return hResult == S_OK;
}

// One control as a host drives it, logged in as a monitor of the server, and what its window shows.
struct SViewer
{
    SViewer(const wchar_t* wszUser, const wchar_t* wszPassword)
    {
        m_pControl = test::CreateControl();
        // The pool is whole before the engine meets any peer.
        m_iFullPool = m_pControl != nullptr && m_pControl->GetProtocolManager() != nullptr
                          ? m_pControl->GetProtocolManager()->GetFreeBinaryPackets()
                          : -1;
        m_bReady = m_pControl != nullptr &&
                   Call(m_pControl, 14, DISPATCH_PROPERTYPUT, {MakeVariantText(wszUser)}) &&
                   Call(m_pControl, 15, DISPATCH_PROPERTYPUT, {MakeVariantText(wszPassword)}) &&
                   Call(m_pControl, 13, DISPATCH_PROPERTYPUT, {MakeVariantText(L"127.0.0.1")}) &&
                   Call(m_pControl, 12, DISPATCH_PROPERTYPUT, {MakeVariantI4(DEVICE_ID)}) &&
                   Call(m_pControl, 11, DISPATCH_PROPERTYPUT, {MakeVariantI4(0)}) &&
                   Call(m_pControl, 45, DISPATCH_PROPERTYPUT, {MakeVariantI4(-1)}) &&
                   Call(m_pControl, 67, DISPATCH_PROPERTYPUT, {MakeVariantI4(-1)}) &&
                   // Shown: the control attaches to its engine and connects to the server.
                   m_pControl->DoVerb(OLEIVERB_SHOW, SWindowPlacement{m_Site.GetHandle(), 0, 0, WINDOW_WIDTH,
                                                                      WINDOW_HEIGHT}) == S_OK &&
                   Call(m_pControl, 36, DISPATCH_METHOD);
    }
    ~SViewer()
    {
        if (m_pControl != nullptr)
            m_pControl->Release();
    }
    SViewer(const SViewer&) = delete;
    SViewer& operator=(const SViewer&) = delete;

    uint64_t Painted() { return test::PlayerCounters(m_pControl).m_uiPicturesPainted; }
    // After a window message: notes the window's colour when a new picture was painted.
    void Look()
    {
        const uint64_t uiPainted = Painted();
        if (uiPainted == m_uiPainted)
            return;
        m_uiPainted = uiPainted;
        m_Colour = test::WindowColour(m_pControl, WINDOW_WIDTH, WINDOW_HEIGHT);
    }
    bool ShowsTheColour(const test::SRgb& Colour = COLOUR) const
    {
        return m_uiPainted > 0 && test::IsNear(m_Colour, Colour, TOLERANCE);
    }
    std::string Seen() const
    {
        return std::to_string(m_uiPainted) + " painted, last " + test::ColourText(m_Colour);
    }
    // Closes the control as a host does before letting it go; whether every packet of its
    // engine's pool is back then.
    bool CloseWithFullPool()
    {
        m_pControl->Close(0);
        CMessagingProtocolManagement* pManager = m_pControl->GetProtocolManager();
        return pManager != nullptr && m_iFullPool > 0 && pManager->GetFreeBinaryPackets() == m_iFullPool;
    }

    CWindow m_Site{nullptr, nullptr, SRect{0, 0, WINDOW_WIDTH, WINDOW_HEIGHT}};
    CTVX_ActiveX_ControlCtrl* m_pControl = nullptr;
    bool m_bReady = false;
    int m_iFullPool = -1;
    uint64_t m_uiPainted = 0;
    test::SRgb m_Colour{};
};

int CountLines(const std::string& Text, const std::string& Line)
{
    int iCount = 0;
    for (size_t uAt = Text.find(Line + "\n"); uAt != std::string::npos; uAt = Text.find(Line + "\n", uAt + 1))
        iCount += uAt == 0 || Text[uAt - 1] == '\n' ? 1 : 0;
    return iCount;
}

// The server: the server program's engine and users, the device's password and two monitors who
// may see the device (one may command it, the other only watch), listening on the fixed ports.
struct SServerRole
{
    SServerRole()
    {
        const SApplicationIdentity Identity{7, L"TVX Server", L"TVX", 8};
        AssembleMessagingEngine(m_Server, Identity, 1);
        m_iFullPool = m_Server.m_Manager->GetFreeBinaryPackets();
        CAccessRightsTable* pTable = m_Server.m_Manager->GetAccessRights();
        pTable->AddDevice(DEVICE_ID, L"devicepw");
        pTable->AddUser(L"ann", L"annpw", false);
        pTable->AddUser(L"bob", L"bobpw", false);
        pTable->AddUserDeviceEntry(L"ann", DEVICE_ID, edalAdministrative);
        pTable->AddUserDeviceEntry(L"bob", DEVICE_ID, edalPassive);
        m_Server.m_Manager->SetConnectionsProvider(m_Server.m_pConnectionsProvider.get());
        int iUdp = SERVER_UDP;
        int iTcp = SERVER_TCP;
        m_bListening = m_Server.m_Manager->StartServerRole(m_Server.m_pConnectionsProvider.get(), "127.0.0.1",
                                                           &iUdp, &iTcp);
    }
    // The server program's teardown; the report's line on the pool.
    std::string TearDown()
    {
        m_Server.m_Manager->StopServerRole();
        m_Server.m_Manager->ReleaseAllResources();
        const bool bFull = m_iFullPool > 0 && m_Server.m_Manager->GetFreeBinaryPackets() == m_iFullPool;
        m_Server.m_Manager = nullptr;
        m_Server.m_pTrafficListener.reset();
        m_Server.m_pConnectionsProvider.reset();
        return std::string(bFull ? "" : "not ") + "every packet back on the server's engine\n";
    }

    SMessagingEngine m_Server;
    int m_iFullPool = -1;
    bool m_bListening = false;
};

// The device on TCP to the server role, saving every message it receives into the folder (made here).
test::CScriptedPeerRun RunDevice(const std::string& Script, const std::string& Saved)
{
    std::filesystem::create_directory(Saved);
    return test::CScriptedPeerRun("--tcp-connect 127.0.0.1:" + std::to_string(SERVER_TCP), Script,
                                  test::SScriptedPeerOptions().Timeout(DEVICE_TIMEOUT_SECONDS).SaveTo(Saved));
}

// In the namespace: the whole exchange. Gives a report, one fact a line.
std::string WatchThroughTheServer()
{
    if (std::system("ip link set lo up") != 0)
        return "no loopback\n";
    test::CTemporaryDirectory Folder;
    const std::string Video = Folder.Narrow("video.h264");
    const std::string NoVideo = test::MakeFlatColourH264File(Video, COLOUR);
    if (!NoVideo.empty())
        return NoVideo;

    SServerRole Server;
    std::string Report = Server.m_bListening ? "" : "server not listening\n";
    const std::string Saved = Folder.Narrow("saved");
    std::string Commands;
    {
        test::CScriptedPeerRun Device = RunDevice(DeviceScript(Video), Saved);
        SViewer Ann(L"ann", L"annpw");
        SViewer Bob(L"bob", L"bobpw");
        if (!Ann.m_bReady || !Bob.m_bReady)
            Report += "controls not set up\n";
        // Pumps the windows' messages, noting what they show, until the condition holds.
        auto PumpUntil = [&](auto Done)
        {
            return test::PumpMessagesUntil(Done,
                                           [&]
                                           {
                                               Ann.Look();
                                               Bob.Look();
                                           });
        };
        auto Received = [&](const std::string& Line)
        {
            Commands = test::SavedCommands(Saved);
            return CountLines(Commands, Line) > 0;
        };

        // Each wait follows only when the step before went well, so a fault ends the test soon.
        bool bWell = PumpUntil([&] { return Ann.ShowsTheColour() && Bob.ShowsTheColour(); });
        Report += std::string(bWell ? "both show the colour"
                                    : "not both show the colour: ann " + Ann.Seen() + "; bob " + Bob.Seen()) +
                  "\n";
        Commands = test::SavedCommands(Saved);
        Report += "device asked to start " + std::to_string(CountLines(Commands, START_VIDEO)) + " time(s)\n";

        // The first Stop: the device keeps streaming for the other window (a device told to stop
        // ends its script, so the command after the Stop would never come).
        Call(Ann.m_pControl, 38, DISPATCH_METHOD);
        Call(Ann.m_pControl, 64, DISPATCH_METHOD, {MakeVariantI4(98), MakeVariantI4(1)});
        bWell = bWell &&
                PumpUntil([&] { return Received(MARKER) || CountLines(Commands, STOP_VIDEO) > 0; }) &&
                CountLines(Commands, STOP_VIDEO) == 0;
        Report += "stops after the first: " + std::to_string(CountLines(Commands, STOP_VIDEO)) + "\n";
        const uint64_t uiBob = Bob.m_uiPainted;
        bWell = bWell && PumpUntil([&] { return Bob.m_uiPainted >= uiBob + PICTURES_AFTER_FIRST_STOP; }) &&
                Bob.ShowsTheColour();
        Report += std::string(bWell ? "the second goes on showing the colour"
                                    : "the second stopped: " + Bob.Seen()) +
                  "\n";

        // The last Stop reaches the device, which then stops and ends its script.
        Call(Bob.m_pControl, 38, DISPATCH_METHOD);
        bWell = bWell && PumpUntil([&] { return Received(STOP_VIDEO); });
        Report +=
            std::string(bWell ? "the last Stop reached the device" : "no last Stop at the device") + "\n";
        const bool bDevicePassed = Device.Finish();
        Commands = test::SavedCommands(Saved);
        Report += "stops in all: " + std::to_string(CountLines(Commands, STOP_VIDEO)) + "\n";
        Report += std::string(bDevicePassed ? "device passed" : "device failed:\n" + Device.Output()) + "\n";

        Report += std::string(Ann.CloseWithFullPool() ? "" : "not ") + "every packet back on ann's engine\n";
        Report += std::string(Bob.CloseWithFullPool() ? "" : "not ") + "every packet back on bob's engine\n";
    }
    Report += Server.TearDown();
    return Report + "--\n" + Commands;
}

// The device that reboots: its first colour, numbered from far on, as far as the credit file lets
// it go; then, rebooted, the other colour numbered from 1 with its media time from 1 s again,
// round after round, until it is told to stop.
std::string RebootingDeviceScript(const std::string& Before, const std::string& Credit,
                                  const std::string& After)
{
    const std::string Script = DeviceScript(Before);
    return Script.substr(0, Script.rfind("stream ")) + "stream " + Before +
           " device=1 channel=0 sequence=" + std::to_string(NUMBER_BEFORE_REBOOT) + " credit=" + Credit +
           "\nstream " + After + " device=1 channel=0 repeat=0 stoppable=1\n";
}

// In the namespace: one control watches the device, which reboots. Gives a report, one fact a line.
std::string WatchTheDeviceReboot()
{
    if (std::system("ip link set lo up") != 0)
        return "no loopback\n";
    test::CTemporaryDirectory Folder;
    const std::string Before = Folder.Narrow("before.h264");
    const std::string After = Folder.Narrow("after.h264");
    const std::string NoVideo =
        test::MakeFlatColourH264File(Before, COLOUR) + test::MakeFlatColourH264File(After, REBOOTED_COLOUR);
    if (!NoVideo.empty())
        return NoVideo;
    const std::string Credit = Folder.Narrow("credit");
    test::WriteCredit(Credit, FRAMES_BEFORE_REBOOT);

    SServerRole Server;
    std::string Report = Server.m_bListening ? "" : "server not listening\n";
    const std::string Saved = Folder.Narrow("saved");
    std::string Commands;
    {
        test::CScriptedPeerRun Device = RunDevice(RebootingDeviceScript(Before, Credit, After), Saved);
        SViewer Ann(L"ann", L"annpw");
        if (!Ann.m_bReady)
            Report += "control not set up\n";
        auto PumpUntil = [&](auto Done) { return test::PumpMessagesUntil(Done, [&] { Ann.Look(); }); };

        bool bWell = PumpUntil([&] { return Ann.ShowsTheColour(); });
        Report += std::string(bWell ? "shows the colour" : "does not show the colour: " + Ann.Seen()) + "\n";
        // The device goes on to its last frame before the reboot, then begins again.
        test::WriteCredit(Credit, 1000000);
        bWell = bWell && PumpUntil([&] { return Ann.ShowsTheColour(REBOOTED_COLOUR); });
        Report += std::string(bWell ? "shows the rebooted device's colour"
                                    : "not the rebooted device's colour: " + Ann.Seen()) +
                  "\n";
        // The Stop reaches the device, which then stops and ends its script.
        Call(Ann.m_pControl, 38, DISPATCH_METHOD);
        bWell = bWell && PumpUntil(
                             [&]
                             {
                                 Commands = test::SavedCommands(Saved);
                                 return CountLines(Commands, STOP_VIDEO) > 0;
                             });
        Report += std::string(bWell ? "the Stop reached the device" : "no Stop at the device") + "\n";
        Report +=
            std::string(Device.Finish() ? "device passed" : "device failed:\n" + Device.Output()) + "\n";
        Report += std::string(Ann.CloseWithFullPool() ? "" : "not ") + "every packet back on ann's engine\n";
    }
    Report += Server.TearDown();
    return Report + "--\n" + Commands;
}

// The live picture's lag behind the device, in frames: the frame number drawn in each picture the
// window paints against the newest frame the device had sent by then (read first, so that a frame
// sent meanwhile never counts against the picture). A picture newer than that reading counts as no
// lag; a picture without readable bars is counted apart.
struct SLagSamples
{
    std::vector<int> m_Lags;
    int m_iUnreadable = 0;

    int MedianMilliseconds() const
    {
        std::vector<int> Sorted = m_Lags;
        std::sort(Sorted.begin(), Sorted.end());
        return Sorted.empty() ? -1 : Sorted[Sorted.size() / 2] * FRAME_INTERVAL_MS;
    }
    int LargestMilliseconds() const
    {
        return m_Lags.empty() ? -1 : *std::max_element(m_Lags.begin(), m_Lags.end()) * FRAME_INTERVAL_MS;
    }
    // "<phase>: lag within 100 ms" when the median holds the bound (a loaded machine may delay a
    // picture now and then; a player that lags does so picture after picture).
    std::string Verdict(const std::string& Phase) const
    {
        const int iMedian = MedianMilliseconds();
        return Phase + (iMedian >= 0 && iMedian <= LAG_BOUND_MS
                            ? ": lag within " + std::to_string(LAG_BOUND_MS) + " ms\n"
                            : ": lag " + std::to_string(iMedian) + " ms\n");
    }
    std::string Figures(const std::string& Phase) const
    {
        return Phase + ": median lag " + std::to_string(MedianMilliseconds()) + " ms, largest " +
               std::to_string(LargestMilliseconds()) + " ms, " + std::to_string(m_Lags.size()) +
               " pictures, " + std::to_string(m_iUnreadable) + " without bars\n";
    }
};

// The frames the device's progress file says have left (0 before its first).
int FramesSent(const std::string& Progress)
{
    std::ifstream In(Progress);
    int iFrames = 0;
    return In >> iFrames ? iFrames : 0;
}

// Pumps the viewer's messages until the window paints pictures with bars, then takes the lag of
// uSamples pictures after the first uSkipped of them; false when the pictures stopped coming.
bool SampleLags(SViewer& Viewer, const std::string& Progress, size_t uSkipped, size_t uSamples,
                SLagSamples& Samples)
{
    size_t uSeen = 0;
    uint64_t uiPainted = Viewer.Painted();
    return test::PumpMessagesUntil(
        [&] { return Samples.m_Lags.size() >= uSamples; },
        [&]
        {
            const uint64_t uiNow = Viewer.Painted();
            if (uiNow == uiPainted)
                return;
            uiPainted = uiNow;
            const int iSent = FramesSent(Progress);
            const int iShown = test::ReadFrameNumber(Viewer.m_pControl->GetWindow()->GetSurface(),
                                                     WINDOW_WIDTH, WINDOW_HEIGHT);
            if (iShown < 0 || iSent == 0)
            {
                Samples.m_iUnreadable += uSeen > 0 ? 1 : 0;
                return;
            }
            if (uSeen++ < uSkipped)
                return;
            // The numbering begins again with each round of the file.
            int iLag = ((iSent - 1 - iShown) % NUMBERED_FRAMES + NUMBERED_FRAMES) % NUMBERED_FRAMES;
            if (iLag > NUMBERED_FRAMES / 2)
                iLag = 0;
            Samples.m_Lags.push_back(iLag);
        });
}

// In the namespace: a control watches an HEVC camera through the server, plays an H.264 recording
// at 10 frames a second, returns to the camera and plays the recording on; the live picture must
// keep within 100 ms of the device before and after the playback, and the recording must show each
// time. Gives a report, one fact a line, and the figures after "--".
std::string WatchTheLagAcrossAPlayback()
{
    test::CTemporaryDirectory Folder;
    // The camera streams until the playback stops it, and again once the control is back.
    const std::string Camera = Folder.Narrow("camera.hevc");
    const std::string Progress = Folder.Narrow("progress");
    const std::string Stream = "stream " + Camera +
                               " device=1 channel=0 repeat=0 stoppable=1 codec=hevc progress=" + Progress +
                               "\n";
    const std::string NoVideo = test::MakeNumberedVideoFile(Camera, "libx265", NUMBERED_FRAMES) +
                                test::MakeFlatColourH264File(Folder.Narrow("recording.h264"), COLOUR);
    if (!NoVideo.empty())
        return NoVideo;
    if (std::system("ip link set lo up") != 0)
        return "no loopback\n";
    const std::string Script = DeviceScript(Camera, "HEVC");
    SServerRole Server;
    std::string Report = Server.m_bListening ? "" : "server not listening\n";
    const std::string Saved = Folder.Narrow("saved");
    std::string Commands;
    std::string Figures;
    {
        test::CScriptedPeerRun Device =
            RunDevice(Script.substr(0, Script.rfind("stream ")) + Stream + START_STEP + Stream, Saved);
        SViewer Ann(L"ann", L"annpw");
        if (!Ann.m_bReady)
            Report += "control not set up\n";
        auto PumpUntil = [&](auto Done) { return test::PumpMessagesUntil(Done, [&] { Ann.Look(); }); };

        SLagSamples Before;
        bool bWell = SampleLags(Ann, Progress, LAG_WARM_UP, LAG_SAMPLES, Before);
        Report += bWell ? Before.Verdict("live") : "live: no pictures with bars\n";
        Figures += Before.Figures("live");

        // The recording plays at its own pace in the same window.
        bWell = bWell &&
                Call(Ann.m_pControl, 33, DISPATCH_PROPERTYPUT,
                     {MakeVariantText(Folder.Wide("recording.h264").c_str())}) &&
                Call(Ann.m_pControl, 41, DISPATCH_PROPERTYPUT, {MakeVariantI4(RECORDING_FRAME_RATE)}) &&
                Call(Ann.m_pControl, 36, DISPATCH_METHOD);
        // Pictures of the recording, counted as they are painted.
        auto ShowsTheRecording = [&]
        {
            uint64_t uiRecordingPictures = 0;
            return test::PumpMessagesUntil([&] { return uiRecordingPictures >= RECORDING_PICTURES; },
                                           [&]
                                           {
                                               const uint64_t uiPainted = Ann.m_uiPainted;
                                               Ann.Look();
                                               if (Ann.m_uiPainted != uiPainted && Ann.ShowsTheColour())
                                                   ++uiRecordingPictures;
                                           });
        };
        bWell = bWell && ShowsTheRecording();
        Report +=
            std::string(bWell ? "the recording shows" : "the recording does not show: " + Ann.Seen()) + "\n";

        // Back to the camera.
        bWell = bWell && Call(Ann.m_pControl, 39, DISPATCH_METHOD);
        SLagSamples After;
        bWell = bWell && SampleLags(Ann, Progress, LAG_WARM_UP, LAG_SAMPLES, After);
        Report += bWell ? After.Verdict("live after the playback")
                        : "live after the playback: no pictures with bars\n";
        Figures += After.Figures("live after the playback");

        // Playback mode again, from the recording's first frame (where it was paused, the rest may be
        // short): it is set up for its codec again, and the camera is told to stop.
        bWell = bWell && Call(Ann.m_pControl, 40, DISPATCH_METHOD) &&
                Call(Ann.m_pControl, 34, DISPATCH_PROPERTYPUT, {MakeVariantI4(0)}) && ShowsTheRecording();
        Report += std::string(bWell ? "the recording shows again"
                                    : "the recording does not show again: " + Ann.Seen()) +
                  "\n";
        bWell = bWell && PumpUntil(
                             [&]
                             {
                                 Commands = test::SavedCommands(Saved);
                                 return CountLines(Commands, STOP_VIDEO) >= 2;
                             });
        Report += std::string(bWell ? "the Stop reached the device" : "no Stop at the device") + "\n";
        Report +=
            std::string(Device.Finish() ? "device passed" : "device failed:\n" + Device.Output()) + "\n";
        Report += std::string(Ann.CloseWithFullPool() ? "" : "not ") + "every packet back on ann's engine\n";
    }
    Report += Server.TearDown();
    return Report + "--\n" + Figures + "--\n" + Commands;
}

class ServerLiveVideoTest : public test::CControlTest
{
protected:
    void SetUp() override
    {
        CControlTest::SetUp();
        if (!test::CanMakeNetworkNamespace())
            GTEST_SKIP() << "no network namespace can be made here (the control uses the fixed ports)";
        if (!test::HasProgram("ffmpeg") || !test::CanRunScriptedPeer())
            GTEST_SKIP() << "ffmpeg or python3 is not installed";
    }
    // Runs the exchange in a network namespace of its own; gives its report (m_Output keeps all it
    // said, for a failure's message).
    std::string Run(std::string (*pExchange)())
    {
        m_Output = test::RunInNetworkNamespace(pExchange);
        return m_Output.substr(0, m_Output.find("--\n"));
    }

    std::string m_Output;
};

TEST_F(ServerLiveVideoTest, TwoControlsShowTheDeviceAndOnlyTheLastStopReachesIt)
{
    EXPECT_EQ("both show the colour\n"
              "device asked to start 1 time(s)\n"
              "stops after the first: 0\n"
              "the second goes on showing the colour\n"
              "the last Stop reached the device\n"
              "stops in all: 1\n"
              "device passed\n"
              "every packet back on ann's engine\n"
              "every packet back on bob's engine\n"
              "every packet back on the server's engine\n",
              Run(&WatchThroughTheServer))
        << m_Output;
}

TEST_F(ServerLiveVideoTest, AControlGoesOnShowingADeviceThatRebootsDuringItsLiveView)
{
    EXPECT_EQ("shows the colour\n"
              "shows the rebooted device's colour\n"
              "the Stop reached the device\n"
              "device passed\n"
              "every packet back on ann's engine\n"
              "every packet back on the server's engine\n",
              Run(&WatchTheDeviceReboot))
        << m_Output;
}

// The live picture shows the newest frame: its frame number against the newest the device had
// sent is within 100 ms before a playback and after it (the H.264 recording's player settings
// must not stay with the HEVC camera's pictures).
TEST_F(ServerLiveVideoTest, TheLivePictureKeepsWithin100MsOfTheDeviceAcrossAPlayback)
{
    const std::string Report = Run(&WatchTheLagAcrossAPlayback);
    // The figures follow the report, up to the device's commands.
    const size_t uFigures = std::min(m_Output.size(), m_Output.find("--\n") + 3);
    const std::string Figures = m_Output.substr(uFigures, m_Output.find("--\n", uFigures) - uFigures);
    std::cout << Figures;
    RecordProperty("lag", Figures);
    EXPECT_EQ("live: lag within 100 ms\n"
              "the recording shows\n"
              "live after the playback: lag within 100 ms\n"
              "the recording shows again\n"
              "the Stop reached the device\n"
              "device passed\n"
              "every packet back on ann's engine\n"
              "every packet back on the server's engine\n",
              Report)
        << m_Output;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
