// Speed of the control's live video path and of local recording, beside outside anchors in the
// same run. A 720p H.264 stream (ffmpeg's testsrc2, libx264, 300 frames) goes
// - through the live path: fragments into the frame assembler, each frame into the media stream
//   player (decoding and scaling to a 640x360 window on the feeding thread), its pictures painted
//   into the window's surface on a user-interface thread; against
//   `ffmpeg -threads 1 -i same.h264 -vf scale=640:360 -f null -` (its time includes starting the
//   process). Goal: at least 0.9x ffmpeg's frames per second.
// - through the control's recording (the media packet entry point with an indexed recording):
//   against plain write() of the same frames into a file. Goal: within 1.2x of the plain writes.
//   Beside them the path without recording and plain writes with the index records, which show
//   how much of the difference is the path's and how much the format's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench/ComparingReporter.h"
#include "bench/OutsideProcesses.h"
#include "bench/OwnMinTime.h"
#include "control/TVX_ActiveX_ControlApp.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "desktop/player/MediaStreamPlayerInterfaces.h"
#include "desktop/ui/Window.h"
#include "foundation/FrameAssembler.h"
#include "foundation/MediaPacketDescriptor.h"

namespace
{

tvx::bench::COwnMinTimes g_MinTimes;

constexpr int FRAMES = 300;
constexpr int SURFACE_WIDTH = 640;
constexpr int SURFACE_HEIGHT = 360;
constexpr size_t FRAGMENT_SIZE = 1400;
constexpr int32_t DEVICE_ID = 3;

std::string g_sDirectory;
std::vector<std::vector<uint8_t>> g_Frames;

std::string StreamPath()
{
    return g_sDirectory + "/same.h264";
}

// Cuts the Annex B stream before each access unit delimiter (NAL type 9).
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& Stream)
{
    std::vector<size_t> Starts;
    for (size_t i = 0; i + 3 < Stream.size(); ++i)
        if (Stream[i] == 0 && Stream[i + 1] == 0 && Stream[i + 2] == 1 && (Stream[i + 3] & 0x1F) == 9)
            Starts.push_back(i > 0 && Stream[i - 1] == 0 ? i - 1 : i);
    std::vector<std::vector<uint8_t>> Units;
    for (size_t n = 0; n < Starts.size(); ++n)
        Units.emplace_back(Stream.begin() + static_cast<std::ptrdiff_t>(Starts[n]),
                           Stream.begin() + static_cast<std::ptrdiff_t>(
                                                n + 1 < Starts.size() ? Starts[n + 1] : Stream.size()));
    return Units;
}

// Feeds one frame as fragments of FRAGMENT_SIZE bytes, as the device sends it.
template <class TSink>
void SendFragments(const std::vector<uint8_t>& Frame, uint32_t& uiSequence, uint64_t ui64Time, TSink&& Sink)
{
    for (size_t uOffset = 0; uOffset < Frame.size(); uOffset += FRAGMENT_SIZE)
    {
        tvx::SMediaPacketDescriptor Packet;
        Packet.m_uiDeviceId = DEVICE_ID;
        Packet.m_iMediaType = 1;
        Packet.m_iChannelIndex = 0;
        Packet.m_uiSequenceNumber = uiSequence++;
        Packet.m_uiFlags = (uOffset == 0 ? tvx::MEDIA_FLAG_FIRST_FRAGMENT : 0u) |
                           (uOffset + FRAGMENT_SIZE >= Frame.size() ? tvx::MEDIA_FLAG_LAST_FRAGMENT : 0u);
        Packet.m_ui64Timestamp = ui64Time;
        Packet.m_pPayload = Frame.data() + uOffset;
        Packet.m_uiPayloadLength = static_cast<uint32_t>(std::min(FRAGMENT_SIZE, Frame.size() - uOffset));
        Sink(Packet);
    }
}

// The user-interface thread of the live path: owns the window and paints each picture the player
// shows into the window's surface, as the control's WM_PAINT does.
class CPaintingThread final : public tvx::IWindowMessageHandler
{
public:
    explicit CPaintingThread(tvx::IMediaStreamPlayer* pPlayer)
        : m_pPlayer(pPlayer)
        , m_Thread([this] { Run(); })
    {
        while (m_hWnd.load() == 0)
            std::this_thread::yield();
    }
    ~CPaintingThread()
    {
        m_bStop = true;
        m_Thread.join();
    }
    intptr_t HandleWindowMessage(tvx::CWindow& Window, uint32_t uiMessage, uintptr_t, uintptr_t) override
    {
        if (uiMessage == tvx::WM_PAINT)
            m_pPlayer->PaintWindow(Window);
        return 0;
    }
    uintptr_t GetWindow() const { return m_hWnd.load(); }

private:
    void Run()
    {
        tvx::CWindow Window(this, nullptr, tvx::SRect{0, 0, SURFACE_WIDTH, SURFACE_HEIGHT});
        std::shared_ptr<tvx::CMessageQueue> Queue = tvx::CMessageQueue::ForCurrentThread();
        m_hWnd = Window.GetHandle();
        while (!m_bStop)
        {
            if (!Queue->Wait(20))
                continue;
            tvx::SMessage Message;
            while (Queue->Peek(Message, true))
                tvx::CWindow::DispatchMessage(Message);
        }
    }

    tvx::IMediaStreamPlayer* m_pPlayer;
    std::atomic<uintptr_t> m_hWnd{0};
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};

void BM_LivePathOurs(benchmark::State& State)
{
    tvx::Init();
    uint64_t uiPainted = 0;
    for (auto _ : State)
    {
        tvx::CStickyPtr<tvx::IMediaStreamPlayer> Player(tvx::CreateMediaStreamPlayer());
        Player->SetCodec(0, "H264");
        CPaintingThread Painter(Player.Get());
        Player->AttachToWindow(Painter.GetWindow(), 0, 0, SURFACE_WIDTH, SURFACE_HEIGHT);
        Player->Start();
        tvx::CFrameAssembler Assembler;
        uint32_t uiSequence = 0;
        uint64_t ui64Time = 0;
        for (const std::vector<uint8_t>& Frame : g_Frames)
        {
            // The window keeps the pace: feeding waits while half the player's queue is full.
            while (Player->GetLevel() >= 0.5)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            SendFragments(Frame, uiSequence, ++ui64Time,
                          [&](const tvx::SMediaPacketDescriptor& Packet)
                          {
                              const uint8_t* pFrame = nullptr;
                              int32_t iSize = 0;
                              if (Assembler.AddPacket(Packet) && Assembler.GetAssembledFrame(&pFrame, &iSize))
                              {
                                  Player->Feed(pFrame, iSize, Packet.m_uiFlags, Packet.m_ui64Timestamp);
                                  Assembler.Reset();
                              }
                          });
        }
        while (Player->GetCounters().m_uiPicturesPainted < static_cast<uint64_t>(FRAMES))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        uiPainted = Player->GetCounters().m_uiPicturesPainted;
        Player->Stop();
        Player->Close();
    }
    State.counters["frames"] = static_cast<double>(uiPainted);
}

void BM_LivePathFfmpeg(benchmark::State& State)
{
    const std::string sCommand = "ffmpeg -v error -threads 1 -i " + StreamPath() +
                                 " -vf scale=" + std::to_string(SURFACE_WIDTH) + ":" +
                                 std::to_string(SURFACE_HEIGHT) + " -f null -";
    for (auto _ : State)
        if (!tvx::bench::RunQuiet(sCommand))
            State.SkipWithError("ffmpeg failed");
}

// The control's media packet entry point with every frame, recording when bRecord: without it the
// time is that of the path alone (the frame assembler's copy, the checks, the counters).
void RecordThroughTheControl(benchmark::State& State, bool bRecord)
{
    tvx::IDispatch* pDispatch = nullptr;
    tvx::CTVX_ActiveX_ControlApp::GetInstance().GetControlFactory().CreateInstance(
        nullptr, tvx::IID_IDispatch, reinterpret_cast<void**>(&pDispatch));
    auto* pControl = static_cast<tvx::CTVX_ActiveX_ControlCtrl*>(pDispatch);
    pControl->SetDeviceID(DEVICE_ID);
    pControl->SetVideoChannelIndex(0);
    pControl->SetDeviceReady(true);
    const std::string sName = g_sDirectory + "/ours.h264";
    const std::wstring wsName(sName.begin(), sName.end());
    uint32_t uiSequence = 0;
    for (auto _ : State)
    {
        if (bRecord)
            pControl->SetOutputMediaFileName(wsName.c_str());
        for (const std::vector<uint8_t>& Frame : g_Frames)
        {
            // Whole frames, as the recording sees them after the assembler.
            tvx::SMediaPacketDescriptor Packet;
            Packet.m_uiDeviceId = DEVICE_ID;
            Packet.m_iMediaType = 1;
            Packet.m_iChannelIndex = 0;
            Packet.m_uiSequenceNumber = uiSequence++;
            Packet.m_uiFlags = tvx::MEDIA_FLAG_FIRST_FRAGMENT | tvx::MEDIA_FLAG_LAST_FRAGMENT;
            Packet.m_pPayload = Frame.data();
            Packet.m_uiPayloadLength = static_cast<uint32_t>(Frame.size());
            pControl->HandleMediaPacket(Packet);
        }
        if (bRecord)
            pControl->SetOutputMediaFileName(nullptr);
    }
    pControl->Cleanup();
    pControl->Release();
}

void BM_RecordOurs(benchmark::State& State)
{
    RecordThroughTheControl(State, true);
}

void BM_RecordPathWithoutRecording(benchmark::State& State)
{
    RecordThroughTheControl(State, false);
}

// Plain write() of each frame; with bIndex also the 5-byte index record of each frame into a second
// file, which is what the recording's format asks for beyond the data.
void PlainWrites(benchmark::State& State, bool bIndex)
{
    const std::string sName = g_sDirectory + "/plain.h264";
    const std::string sIndex = g_sDirectory + "/plain.index";
    for (auto _ : State)
    {
        const int iFile = ::open(sName.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        const int iIndex = bIndex ? ::open(sIndex.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600) : -1;
        uint32_t uiOffset = 0;
        for (const std::vector<uint8_t>& Frame : g_Frames)
        {
            if (bIndex)
            {
                const uint8_t abRecord[5] = {
                    1, static_cast<uint8_t>(uiOffset), static_cast<uint8_t>(uiOffset >> 8),
                    static_cast<uint8_t>(uiOffset >> 16), static_cast<uint8_t>(uiOffset >> 24)};
                if (::write(iIndex, abRecord, sizeof(abRecord)) != static_cast<ssize_t>(sizeof(abRecord)))
                    State.SkipWithError("write failed");
            }
            if (::write(iFile, Frame.data(), Frame.size()) != static_cast<ssize_t>(Frame.size()))
                State.SkipWithError("write failed");
            uiOffset += static_cast<uint32_t>(Frame.size());
        }
        ::close(iFile);
        if (bIndex)
            ::close(iIndex);
    }
}

void BM_RecordPlainWrites(benchmark::State& State)
{
    PlainWrites(State, false);
}

void BM_RecordPlainWritesWithIndex(benchmark::State& State)
{
    PlainWrites(State, true);
}

BENCHMARK(BM_RecordOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordPlainWrites)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordPathWithoutRecording)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordPlainWritesWithIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

// The benchmarks with a minimum time of their own; the command line's minimum time overrides it.
void RegisterBenchmarks()
{
    g_MinTimes.Register("BM_LivePathOurs", BM_LivePathOurs, 3.0);
    g_MinTimes.Register("BM_LivePathFfmpeg", BM_LivePathFfmpeg, 3.0);
}

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    const double dOurs = Reporter.GetNanoseconds(g_MinTimes.Name("BM_LivePathOurs"));
    const double dFfmpeg = Reporter.GetNanoseconds(g_MinTimes.Name("BM_LivePathFfmpeg"));
    if (dOurs > 0 && dFfmpeg > 0)
    {
        const double dOursFps = FRAMES * 1e9 / dOurs;
        const double dFfmpegFps = FRAMES * 1e9 / dFfmpeg;
        std::printf("live path 720p -> %dx%d: %.1f fps, ffmpeg %.1f fps: %.2fx (goal at least 0.90x): %s\n",
                    SURFACE_WIDTH, SURFACE_HEIGHT, dOursFps, dFfmpegFps, dOursFps / dFfmpegFps,
                    dOursFps >= 0.9 * dFfmpegFps ? "met" : "MISSED");
    }
    const double dRatio = Reporter.GetRatio("BM_RecordOurs/real_time", "BM_RecordPlainWrites/real_time");
    if (dRatio > 0)
        std::printf("recording %d frames: %.2fx the time of plain writes (goal at most 1.20x): %s\n", FRAMES,
                    dRatio, dRatio <= 1.2 ? "met" : "MISSED");
    // Where the difference lies: the path without recording, and the index records the format adds.
    const double dPath = Reporter.GetNanoseconds("BM_RecordPathWithoutRecording/real_time");
    const double dPlain = Reporter.GetNanoseconds("BM_RecordPlainWrites/real_time");
    const double dIndexed = Reporter.GetNanoseconds("BM_RecordPlainWritesWithIndex/real_time");
    const double dOursRecording = Reporter.GetNanoseconds("BM_RecordOurs/real_time");
    if (dPath > 0 && dPlain > 0 && dIndexed > 0 && dOursRecording > 0)
        std::printf(
            "  the path without recording %.2f ms; recording beyond it %.2fx plain writes, %.2fx plain "
            "writes with the index records\n",
            dPath / 1e6, (dOursRecording - dPath) / dPlain, (dOursRecording - dPath) / dIndexed);
}

} // namespace

int main(int argc, char** argv)
{
    g_MinTimes.TakeArguments(argc, argv);
    RegisterBenchmarks();
    char szTemplate[] = "/tmp/tvx-bench-video-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr)
        return 1;
    g_sDirectory = szTemplate;
    // Engine-side files of the control (keys, registration) stay in the benchmark's folder.
    setenv("XDG_CONFIG_HOME", g_sDirectory.c_str(), 1);
    if (!tvx::bench::RunQuiet("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " +
                              std::to_string(FRAMES) +
                              " -c:v libx264 -preset veryfast -bf 0 -g 60 -x264-params aud=1 -f h264 " +
                              StreamPath()))
    {
        std::fprintf(stderr, "ffmpeg could not make the test stream\n");
        return 1;
    }
    std::vector<uint8_t> Stream;
    if (FILE* pFile = std::fopen(StreamPath().c_str(), "rb"))
    {
        uint8_t abChunk[65536];
        size_t uCount;
        while ((uCount = std::fread(abChunk, 1, sizeof(abChunk), pFile)) > 0)
            Stream.insert(Stream.end(), abChunk, abChunk + uCount);
        std::fclose(pFile);
    }
    g_Frames = SplitAccessUnits(Stream);
    if (g_Frames.size() != static_cast<size_t>(FRAMES))
    {
        std::fprintf(stderr, "the test stream has %zu frames\n", g_Frames.size());
        return 1;
    }
    const int iResult = tvx::bench::RunAndCompare(argc, argv, PrintComparisons);
    tvx::bench::RunQuiet("rm -rf " + g_sDirectory);
    return iResult;
}
