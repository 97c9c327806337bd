// Fifty playback agents playing one-hour 25 fps FLV recordings at speed 100 to local requesters,
// beside `ffmpeg -i rec.flv -c copy -f null -` over the same file, in the same run. Both are
// measured in CPU time: ours per frame played (the process's CPU time while the manager's
// scheduler runs the agents on this thread, reading, cutting into packets of 1000 bytes and
// handing them to a local monitor handler), ffmpeg's per packet it copied (its children's CPU time,
// process start included, as a caller pays it). The pacing's floors keep a wall-clock race
// meaningless, so only CPU time is compared. The recording is the FLV writer's, made at run time
// from ten seconds of libx264 at 160x120 repeated for the hour. Goal: at most 2x ffmpeg's CPU time
// per frame.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ComparingReporter.h"
#include "bench/TenSecondsOfVideo.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/Scheduler.h"
#include "foundation/StickyPtr.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/MonitorBehaviorBase.h"
#include "manager/seams/RecordingStreamSource.h"
#include "manager/seams/StandInSubsystemsFactory.h"
#include "manager/streams/MediaStreamKey.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "recording/FLVFileFormatWriter.h"
#include "recording/PlaybackAgentsCollection.h"
#include "recording/RecordingFiles.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaRecorderConfiguration.h"

namespace
{

// One hour at 25 fps: 3600 s * 25 = 90000. It is both the number of frames written to the
// recording and the divisor of ffmpeg's CPU time, so the two stay in step.
constexpr int FRAMES_PER_HOUR = 90000;
constexpr int AGENTS = 50;
// Frames each agent plays per measured round; the rounds go on through the hour.
constexpr int FRAMES_PER_ROUND = 2000;

// Set once in main, before the recording is made and the benchmarks run; the writer, the manager's
// storage root and ffmpeg's command line all build their paths from it.
std::string g_sDirectory;
tvx::bench::STenSecondsOfVideo g_Video;

// Stands in for the manager while the hour is written: whatever stream is asked for, the answer is
// the codec configuration of the generated video.
class CBenchStreamSource : public tvx::IRecordingStreamSource
{
public:
    int32_t GetStreamHeader(const tvx::SMediaStreamKey&, int32_t, tvx::CMemBlockPtr& Block,
                            bool* pbPresent) override
    {
        *pbPresent = true;
        Block.Assign(g_Video.m_Configuration.data(), int32_t(g_Video.m_Configuration.size()));
        return int32_t(g_Video.m_Configuration.size());
    }
    bool IsLocalDeviceStream(const tvx::SMediaStreamKey&) override { return false; }
};

// The hour as the FLV writer records it, with its description, in the folder "day".
bool RecordHour()
{
    tvx::CStickyPtr<CBenchStreamSource> Source(new tvx::AutoDeleteThreadObjectImpl<CBenchStreamSource>());
    tvx::CStickyPtr<tvx::CFLVFileFormatWriter> Writer(
        new tvx::AutoDeleteThreadObjectImpl<tvx::CFLVFileFormatWriter>());
    if (!tvx::bench::RunQuiet("mkdir -p " + g_sDirectory + "/day"))
    {
        return false;
    }
    // The source, the stream and the video format are set before the file is created and its
    // header written. The writer holds the source by plain pointer, so it is detached again after
    // CloseFile, while the source still lives.
    Writer->SetManager(Source.Get());
    Writer->SetStream(1, -1, 0);
    Writer->m_VideoDescriptor.m_iCompressionAlgorithm = 7;
    Writer->m_VideoDescriptor.m_iWidth = 160;
    Writer->m_VideoDescriptor.m_iHeight = 120;
    Writer->m_VideoDescriptor.m_iFrameRate = 25;
    if (!Writer->Create(tvx::Utf8ToWide(g_sDirectory + "/day/rec"), L".flv", L".mif"))
    {
        return false;
    }
    Writer->Prepare();
    Writer->WriteFileHeader();
    uint64_t uiTime = 1000000;
    for (int i = 0; i < FRAMES_PER_HOUR; ++i)
    {
        // Wraps round the short clip: if it holds 250 frames, frame 250 of the hour is clip frame
        // 0 again, with that frame's key flag.
        const size_t uFrame = size_t(i) % g_Video.m_Frames.size();
        Writer->m_iCurrentType = 1;
        Writer->m_uiCurrentTime = uiTime;
        Writer->m_iCurrentFlags = g_Video.m_Keys[uFrame] ? 0x18 : 0;
        Writer->Write(g_Video.m_Frames[uFrame].data(), int(g_Video.m_Frames[uFrame].size()));
        // Time counts in microseconds: 1000000 / 25 = 40000 per frame, so frame 25 is stamped
        // 2000000, one second after the first.
        uiTime += 40000;
    }
    Writer->CloseFile();
    Writer->SetManager(nullptr);
    tvx::SMediaFileDescription Description;
    Description.m_wsMediaFileExtension = L".flv";
    Description.m_iDeviceID = 12;
    Description.m_emftType = tvx::emftVideoFile;
    Description.m_StartingTime = tvx::SDateTime(2024, 5, 7, 14, 0, 0);
    Description.m_bHasVideo = true;
    Description.m_VideoChannel.m_iIndex = 0;
    Description.m_VideoChannel.m_iBitrate = 200000;
    Description.m_VideoChannel.m_iFrameRate = 25;
    // The results of the single writes are not looked at in the loop; the failure count gathers
    // them. One failed write makes the whole recording fail, and then no description is written.
    return Writer->m_iWriteFailures == 0 && tvx::CRecordingFiles::WriteMediaFileDescription(
                                                tvx::Utf8ToWide(g_sDirectory + "/day/rec.mfd"), Description);
}

// CPU time of all threads of this process, user and system together; time slept and the CPU time
// of child processes are not in it.
double ProcessCpuSeconds()
{
    timespec Now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &Now);
    return double(Now.tv_sec) + double(Now.tv_nsec) * 1e-9;
}

// The system counts a child here only once it has ended and been waited for, so a reading taken
// while ffmpeg still runs would miss it. Seconds and microseconds are summed apart and need no
// carry: 0.6 s user and 0.7 s system give 1300000 microseconds, 1.3 s.
double ChildrenCpuSeconds()
{
    rusage Usage{};
    getrusage(RUSAGE_CHILDREN, &Usage);
    return double(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
           double(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) * 1e-6;
}

// The local requester: counts the frames (their last pieces) and the ends.
class CCountingRequester : public tvx::CMonitorBehaviorBase
{
public:
    void HandlePlaybackPacket(tvx::SBinaryPacketFields* pPacket) override
    {
        // The end of stream is tested first, so an end packet never counts as a frame, whatever
        // its flags.
        if (pPacket->m_bptPacketType == tvx::ebptPlaybackEndOfStream)
        {
            m_iEnds.fetch_add(1);
        }
        else if (pPacket->m_uiFlags & 2)
        {
            // A frame of 2500 bytes comes as three packets of at most 1000 and counts once, at the
            // piece that carries this bit.
            m_iFrames.fetch_add(1);
        }
    }
    // Totals over all agents, never reset; each round works with the difference from its own
    // start.
    std::atomic<int64_t> m_iFrames{0};
    std::atomic<int> m_iEnds{0};
};

// Keeps the concrete collection it creates, so that the benchmark can send commands to it
// directly. The pointer is null until the manager asks for the collection.
class CBenchFactory : public tvx::CStandInSubsystemsFactory
{
public:
    tvx::IPlaybackAgentsCollection*
    CreatePlaybackAgentsCollection(tvx::CMessagingProtocolManagement* pManager) override
    {
        m_pCollection = new tvx::CPlaybackAgentsCollection(pManager);
        return m_pCollection;
    }
    tvx::CPlaybackAgentsCollection* m_pCollection = nullptr;
};

void BM_FiftyAgentsAtSpeed100(benchmark::State& State)
{
    CBenchFactory Factory;
    tvx::CStickyPtr<tvx::CMessagingProtocolManagement> Manager(
        new tvx::AutoDeleteThreadObjectImpl<tvx::CMessagingProtocolManagement>());
    // The factory must be in place before Start, as its collection pointer is read afterwards. It
    // is declared before the manager and so outlives it.
    Manager->SetSubsystemsFactory(&Factory);
    Manager->SetPacketPoolSize(1024);
    Manager->Start();
    Manager->GetRecordersStorageSettings()->m_wsRootDirectory = tvx::Utf8ToWide(g_sDirectory);
    tvx::CStickyPtr<CCountingRequester> Requester(new tvx::AutoDeleteThreadObjectImpl<CCountingRequester>());
    const int32_t iHandler = Manager->AddMonitorHandler(Requester.Get());
    tvx::CPlaybackAgentsCollection* pCollection = Factory.m_pCollection;
    tvx::IScheduler* pScheduler = Manager->GetScheduler();
    for (int i = 1; i <= AGENTS; ++i)
    {
        tvx::SCaptureDeviceCommand Command;
        Command.m_ectType = tvx::ectInitializePlayback;
        // The requester's handler number is the whole chain, which routes the agent's packets to
        // the counter above.
        Command.m_wsMonitorsChain = std::to_wstring(iHandler);
        Command.m_essStorageSource = tvx::essRecording;
        Command.m_wsDirectory = L"day";
        Command.m_wsName = L"rec";
        Command.m_llPosition = 0;
        pCollection->HandlePlaybackCommand(Command);
        Command.m_ectType = tvx::ectSetPlaybackSpeed;
        // The first command carries no index; the next two address the agent by i, which relies on
        // the collection numbering its agents from 1 in the order they were opened.
        Command.m_iIndex = i;
        Command.m_dSpeed = 100;
        pCollection->HandlePlaybackCommand(Command);
        Command.m_ectType = tvx::ectStartPlayback;
        Command.m_iCommandIndex = 1;
        Command.m_bResetBuffer = true;
        pCollection->HandlePlaybackCommand(Command);
    }
    // After SkipWithError the measuring loop runs no round, but the releases at the end still
    // happen.
    if (pCollection->GetCount() != size_t(AGENTS))
    {
        State.SkipWithError("the agents did not open the recording");
    }
    int64_t iTotalFrames = 0;
    for (auto _ : State)
    {
        const int64_t iStart = Requester->m_iFrames.load();
        // The target is for all agents together: 50 * 2000 = 100000 frames past the start. Five
        // rounds need about 10000 frames of each agent's 90000, so the recording does not run out.
        const int64_t iTarget = iStart + int64_t(AGENTS) * FRAMES_PER_ROUND;
        const double dCpu = ProcessCpuSeconds();
        // The second condition ends the round if every agent reaches its end first; otherwise the
        // target could never be met.
        while (Requester->m_iFrames.load() < iTarget && Requester->m_iEnds.load() < AGENTS)
        {
            int64_t iNext = 0;
            // The poll runs the due work on this thread. A wait of 200 microseconds or less is
            // polled again at once; a longer one is slept, which costs no CPU time, but for 2 ms
            // at most: a wait of 5000 sleeps 2000.
            if (pScheduler->PollAndGetTimeToNext(&iNext) && iNext > 200)
            {
                timespec Pause{0, long(std::min<int64_t>(iNext, 2000)) * 1000};
                nanosleep(&Pause, nullptr);
            }
        }
        // Counted afresh, since one poll may play past the target. Zero must be caught before the
        // division below.
        const int64_t iFrames = Requester->m_iFrames.load() - iStart;
        iTotalFrames += iFrames;
        if (iFrames <= 0)
        {
            State.SkipWithError("no frame was played");
            break;
        }
        // Reports seconds per frame, not per round: 0.5 s for 100000 frames is shown as 5
        // microseconds.
        State.SetIterationTime((ProcessCpuSeconds() - dCpu) / double(iFrames));
    }
    State.counters["frames"] = double(iTotalFrames);
    pCollection->ReleaseAllResources();
    Manager->ReleaseAllResources();
}

void BM_FfmpegCopyToNull(benchmark::State& State)
{
    const std::string sCommand = "ffmpeg -v error -i " + g_sDirectory + "/day/rec.flv -c copy -f null -";
    for (auto _ : State)
    {
        const double dCpu = ChildrenCpuSeconds();
        if (!tvx::bench::RunQuiet(sCommand))
        {
            State.SkipWithError("ffmpeg failed");
            return;
        }
        // Each run copies the whole file, so the divisor is the hour's frame count: 0.45 s / 90000
        // is 5 microseconds per packet.
        State.SetIterationTime((ChildrenCpuSeconds() - dCpu) / double(FRAMES_PER_HOUR));
    }
}

// Manual time makes the reported figure the one given to SetIterationTime. The iteration count and
// the manual time become part of the benchmark's name, which PrintComparisons looks up, so a
// change here must be made there too.
BENCHMARK(BM_FiftyAgentsAtSpeed100)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_FfmpegCopyToNull)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(5);

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    std::printf("\nCPU time per frame; %d agents, %d frames each per round, speed 100\n", AGENTS,
                FRAMES_PER_ROUND);
    Reporter.PrintAgainstGoal("playback agents vs ffmpeg -c copy -f null", 45,
                              "BM_FiftyAgentsAtSpeed100/iterations:5/manual_time",
                              "BM_FfmpegCopyToNull/iterations:5/manual_time", 2.0);
}

} // namespace

int main(int argc, char** argv)
{
    // A writable array, because mkdtemp replaces the X's in place.
    char szTemplate[] = "/tmp/tvx-bench-playback-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr)
    {
        return 1;
    }
    g_sDirectory = szTemplate;
    int iResult = 1;
    // The order matters: RecordHour repeats the frames that the first call puts into g_Video. If
    // either fails, no benchmark runs and the exit code stays 1.
    if (tvx::bench::MakeTenSecondsOfVideo(g_sDirectory, g_Video) && RecordHour())
    {
        iResult = tvx::bench::RunAndCompare(argc, argv, PrintComparisons);
    }
    else
    {
        std::fprintf(stderr, "bench_playback_agents: the recording could not be made\n");
    }
    // Reached on success and failure alike, so the recording does not stay behind.
    tvx::bench::RunQuiet("rm -rf " + g_sDirectory);
    return iResult;
}
