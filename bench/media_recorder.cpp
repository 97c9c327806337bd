// One hundred 25 fps video streams recorded through the media recorder (fragments assembled into
// frames, the Raw writer with its ".mif" index, the ".mfd" of each file) beside plain write() of
// the same frames, one write per frame into one file per stream, in the same run. Thirty seconds
// of each stream per iteration: frames of about 1 KB (a 6 KB key frame every 2 s) in fragments of
// at most 1,000 bytes, as a device sends them, the streams interleaved frame by frame. Goal: our
// time at most 1.2x the plain writes'.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/ComparingReporter.h"
#include "bench/OwnMinTime.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "foundation/Utf8.h"
#include "recording/MediaRecorder.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"

namespace
{

// Generates one set of pseudo-random frames in memory, then feeds it to both benchmarks, so they
// handle the same bytes in the same stream order. main takes the arguments, registers the
// benchmarks, makes a temporary directory and fills the shared globals before anything runs. The
// recorder side cuts each frame into packets and calls one recorder per stream; the plain side
// writes each frame whole. The comparison then looks both results up by their registered names,
// and the directory is removed.
tvx::bench::COwnMinTimes g_MinTimes;

constexpr int STREAMS = 100;
constexpr int FRAMES = 750;
constexpr uint32_t FRAGMENT = 1000;

std::string g_sDirectory;
std::vector<std::vector<uint8_t>> g_Frames;
// Bytes of one iteration over all the streams, not of one stream; both benchmarks multiply it by
// their iteration count.
size_t g_uBytes = 0;

// Appends to g_Frames and adds to g_uBytes, so a second call would double the byte count. The
// fixed seed gives the same content on every run.
void MakeFrames()
{
    uint32_t uiState = 12345;
    for (int i = 0; i < FRAMES; ++i)
    {
        // Frames 0, 50, 100 and so on have 6000 bytes, or 6 fragments. The others run from 900 to
        // 1140 bytes: i = 2 gives 980, which fits one fragment, and i = 3 gives 1020, which needs
        // two.
        std::vector<uint8_t> Frame(i % 50 == 0 ? 6000 : 900 + size_t(i % 7) * 40);
        for (uint8_t& b : Frame)
        {
            uiState = uiState * 1103515245u + 12345u;
            b = uint8_t(uiState >> 16);
        }
        // Each frame is stored once but goes to every stream, hence the factor.
        g_uBytes += Frame.size() * STREAMS;
        g_Frames.push_back(std::move(Frame));
    }
}

// Answers the recorders' questions about their devices from memory. One object serves all
// recorders and ignores the device number, so every stream has the same 640x480, 25 fps status.
class CBenchDevices : public tvx::IMediaRecorderSource
{
public:
    CBenchDevices()
    {
        m_Status.m_VideoChannels.resize(1);
        m_Status.m_VideoChannels[0].m_Parameters[0].m_iCompressionAlgorithm = 7;
        m_Status.m_VideoChannels[0].m_Parameters[0].m_iWidth = 640;
        m_Status.m_VideoChannels[0].m_Parameters[0].m_iHeight = 480;
        m_Status.m_VideoChannels[0].m_Parameters[0].m_iFrameRate = 25;
    }
    int32_t GetStreamHeader(const tvx::SMediaStreamKey&, int32_t, tvx::CMemBlockPtr&,
                            bool* pbPresent) override
    {
        *pbPresent = false;
        return 0;
    }
    bool IsLocalDeviceStream(const tvx::SMediaStreamKey&) override { return false; }
    bool GetLastDeviceConfiguration(int32_t, tvx::CCaptureDeviceConfiguration&) override { return true; }
    bool GetLastDeviceStatus(int32_t, tvx::CCaptureDeviceStatus& Status) override
    {
        Status = m_Status;
        return true;
    }
    bool GetLastDeviceRules(int32_t, tvx::CCaptureDeviceRules&) override { return false; }
    bool IsLocalDevice(int32_t) override { return false; }

private:
    tvx::CCaptureDeviceStatus m_Status;
};

void BM_RecorderRaw100Streams(benchmark::State& State)
{
    // Declared before Recorders, so it is destroyed after them; they are given a plain pointer to
    // it.
    tvx::CStickyPtr<CBenchDevices> Devices(new tvx::AutoDeleteThreadObjectImpl<CBenchDevices>());
    auto pConfiguration = std::make_shared<tvx::CMediaRecorderConfiguration>();
    pConfiguration->m_wsRootDirectory = tvx::Utf8ToWide(g_sDirectory + "/recorded");
    pConfiguration->m_llFileSizeSplitThreshold = 0;
    pConfiguration->m_iFileTimeSplitThreshold = 0;
    std::vector<tvx::CStickyPtr<tvx::CMediaRecorder>> Recorders;
    for (int i = 0; i < STREAMS; ++i)
    {
        tvx::CStickyPtr<tvx::CMediaRecorder> pRecorder(
            new tvx::AutoDeleteThreadObjectImpl<tvx::CMediaRecorder>());
        // Device numbers start at 1 and must match the s + 1 put into the packets below.
        pRecorder->SetDeviceID(i + 1);
        pRecorder->SetVideoChannel(0);
        pRecorder->SetManager(Devices.Get());
        pRecorder->SetConfiguration(pConfiguration);
        Recorders.push_back(pRecorder);
    }
    // One counter numbers the packets of all streams and runs on across iterations. Frame 0 takes
    // 6 numbers per stream, so stream 0 gets 1 to 6, stream 1 gets 7 to 12, and stream 0 continues
    // with 601.
    uint32_t uiSequence = 0;
    for (auto _ : State)
    {
        // Media time starts again at the same value in each iteration, and 40000 per frame matches
        // 25 fps in microseconds.
        uint64_t uiTime = 1000000;
        for (int f = 0; f < FRAMES; ++f, uiTime += 40000)
        {
            const std::vector<uint8_t>& Frame = g_Frames[size_t(f)];
            for (int s = 0; s < STREAMS; ++s)
            {
                for (uint32_t uiOffset = 0; uiOffset < Frame.size(); uiOffset += FRAGMENT)
                {
                    tvx::SMediaPacketDescriptor Packet;
                    Packet.m_uiDeviceId = uint32_t(s + 1);
                    Packet.m_iMediaType = 1;
                    Packet.m_iChannelIndex = 0;
                    Packet.m_uiSequenceNumber = ++uiSequence;
                    // The last fragment takes the remainder: a 1020-byte frame becomes 1000 and 20
                    // bytes.
                    const uint32_t uiLength = std::min<uint32_t>(FRAGMENT, uint32_t(Frame.size()) - uiOffset);
                    // A frame that fits one fragment carries both the first and the last flag. The
                    // f % 50 test must stay the same as in MakeFrames, so that the extra bits fall
                    // on the 6000-byte frames.
                    Packet.m_uiFlags =
                        (uiOffset == 0 ? tvx::MEDIA_FLAG_FIRST_FRAGMENT : 0) |
                        (uiOffset + uiLength == Frame.size() ? tvx::MEDIA_FLAG_LAST_FRAGMENT : 0) |
                        (f % 50 == 0 ? 0x18u : 0u);
                    Packet.m_ui64Timestamp = uiTime;
                    Packet.m_pPayload = Frame.data() + uiOffset;
                    Packet.m_uiPayloadLength = uiLength;
                    if (Recorders[size_t(s)]->HandleMediaPacket(Packet) < 0)
                    {
                        State.SkipWithError("a packet was not recorded");
                        // SkipWithError does not leave the loop by itself, so the return is
                        // needed.
                        return;
                    }
                }
            }
        }
        // Closing happens inside the measured loop, so its cost counts. The same recorders take
        // the next iteration's packets.
        for (auto& pRecorder : Recorders)
        {
            pRecorder->Close();
        }
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(g_uBytes));
}

void BM_PlainWrite100Streams(benchmark::State& State)
{
    std::vector<int> Files(STREAMS, -1);
    for (auto _ : State)
    {
        for (int s = 0; s < STREAMS; ++s)
        {
            const std::string sPath = g_sDirectory + "/plain_" + std::to_string(s) + ".H264";
            // Truncating makes each iteration write its files from the start instead of growing
            // them; opening and closing are measured too.
            Files[size_t(s)] = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (Files[size_t(s)] < 0)
            {
                State.SkipWithError("a file could not be created");
                return;
            }
        }
        for (int f = 0; f < FRAMES; ++f)
        {
            const std::vector<uint8_t>& Frame = g_Frames[size_t(f)];
            for (int s = 0; s < STREAMS; ++s)
            {
                // A short write counts as a failure as well; nothing is retried.
                if (::write(Files[size_t(s)], Frame.data(), Frame.size()) != ssize_t(Frame.size()))
                {
                    State.SkipWithError("a write failed");
                    return;
                }
            }
        }
        for (int& iFile : Files)
        {
            ::close(iFile);
        }
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(g_uBytes));
}

// The benchmarks with a minimum time of their own; the command line's minimum time overrides it.
void RegisterBenchmarks()
{
    g_MinTimes.Register("BM_RecorderRaw100Streams", BM_RecorderRaw100Streams, 3.0);
    g_MinTimes.Register("BM_PlainWrite100Streams", BM_PlainWrite100Streams, 3.0);
}

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    std::printf("\n%d streams of %d frames: %zu bytes per iteration\n", STREAMS, FRAMES, g_uBytes);
    Reporter.PrintAgainstGoal("recorder (assembler + Raw writer) vs plain write()", 52,
                              g_MinTimes.Name("BM_RecorderRaw100Streams"),
                              g_MinTimes.Name("BM_PlainWrite100Streams"), 1.2);
}

} // namespace

int main(int argc, char** argv)
{
    g_MinTimes.TakeArguments(argc, argv);
    RegisterBenchmarks();
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char szTemplate[] = "/tmp/tvx-bench-recorder-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr)
    {
        return 1;
    }
    g_sDirectory = szTemplate;
    MakeFrames();
    const int iResult = tvx::bench::RunAndCompare(argc, argv, PrintComparisons);
    std::system(("rm -rf " + g_sDirectory).c_str());
    return iResult;
}
