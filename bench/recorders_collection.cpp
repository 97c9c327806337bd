// One hundred 25 fps video streams recorded through the recorders collection with the block buffer
// on (each packet copied into the ring under the collection's lock, written by the "file media
// packet" jobs of ten that the scheduler runs, through the recorders' frame assembly and Raw writer)
// beside plain write() of the same frames, one write per frame into one file per stream, in the
// same run. Thirty seconds of each stream per iteration: frames of about 1 KB (a 6 KB key frame
// every 2 s) in fragments of at most 1,000 bytes, the streams interleaved frame by frame; the
// scheduler is polled after each round of frames until the ring is empty. No packet may be dropped
// (the ring has room for a round many times over). Goal: our time at most 1.3x the plain writes'.
//
// Both sides write new files every iteration, as a recording does: the recorders open a new file
// family per stream after each CloseAllFiles, and the plain writes create one new file per stream
// and iteration. A recorder names its files by the second they open in, and an iteration takes
// less than a second: the recorders' clock runs one second ahead per iteration, so that each
// iteration's files are new ones, as a recording's next file is, rather than the last iteration's
// files truncated and written again. Each side starts with the page cache's dirty data written
// back, so neither pays for the other's writeback, and each removes its iteration's files outside
// the timed part, so that the disk holds one iteration's files at a time.
//
// Each benchmark runs for at least 3 s unless --benchmark_min_time says otherwise.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/ComparingReporter.h"
#include "bench/OwnMinTime.h"
#include "bench/PairedComparison.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/DateTime.h"
#include "foundation/Logger.h"
#include "foundation/Scheduler.h"
#include "foundation/StickyPtr.h"
#include "foundation/Utf8.h"
#include "manager/devices/CaptureDeviceCommandSender.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/RecordersCollectionHost.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"

namespace
{

constexpr int STREAMS = 100;
constexpr int FRAMES = 750;
constexpr uint32_t FRAGMENT = 1000;

std::string g_sDirectory;
std::vector<std::vector<uint8_t>> g_Frames;
size_t g_uBytes = 0;
int64_t g_llClockAdvance = 0;
tvx::bench::COwnMinTimes g_MinTimes;

// Removes the regular files below the folder and keeps the folders, which both sides reuse.
int RemoveIfFile(const char* szPath, const struct stat*, int iType, struct FTW*)
{
    return iType == FTW_F && ::unlink(szPath) != 0 ? -1 : 0;
}

bool RemoveFilesBelow(const std::string& sFolder)
{
    return ::nftw(sFolder.c_str(), &RemoveIfFile, 16, FTW_PHYS) == 0;
}

tvx::SDateTime AdvancedClock()
{
    tvx::SDateTime Now = tvx::GetLocalDateTime();
    Now.FromEpochSeconds(Now.ToEpochSeconds() + g_llClockAdvance);
    return Now;
}

void MakeFrames()
{
    uint32_t uiState = 12345;
    for (int i = 0; i < FRAMES; ++i)
    {
        std::vector<uint8_t> Frame(i % 50 == 0 ? 6000 : 900 + size_t(i % 7) * 40);
        for (uint8_t& b : Frame)
        {
            uiState = uiState * 1103515245u + 12345u;
            b = uint8_t(uiState >> 16);
        }
        g_uBytes += Frame.size() * STREAMS;
        g_Frames.push_back(std::move(Frame));
    }
}

class CBenchHost : public tvx::IRecordersCollectionHost
{
public:
    CBenchHost()
        : m_pScheduler(new tvx::AutoDeleteThreadObjectImpl<tvx::CScheduler>())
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
    bool GetLastDeviceStatus(int32_t iDeviceID, tvx::CCaptureDeviceStatus& Status) override
    {
        Status = m_Status;
        Status.m_iDeviceID = iDeviceID;
        return true;
    }
    bool GetLastDeviceRules(int32_t, tvx::CCaptureDeviceRules&) override { return false; }
    bool IsLocalDevice(int32_t) override { return true; }
    bool GetLastDeviceStatusExtension(int32_t, tvx::CCaptureDeviceStatusExtension&) override { return false; }
    bool GetLastDeviceFences(int32_t, tvx::SGeofenceList&) override { return false; }
    bool GetDeviceLocation(int32_t, tvx::SLocationInfo&) override { return false; }
    bool IsKnownDevice(int32_t) override { return true; }
    tvx::IScheduler* GetScheduler() override { return m_pScheduler.Get(); }
    tvx::IScheduler* GetPreferredScheduler() override { return m_pScheduler.Get(); }
    void SendRecordingStatusMessage() override {}
    void HandleLocalRecordingStatusChange(int32_t) override {}
    int32_t GetStorageStatus() override { return tvx::esfsOK; }
    void SetStorageStatus(int32_t) override {}

    tvx::CStickyPtr<tvx::CScheduler> m_pScheduler;

private:
    tvx::CCaptureDeviceStatus m_Status;
};

class CNoCommands : public tvx::ICaptureDeviceCommandSender
{
public:
    bool SendCaptureDeviceCommand(tvx::SCaptureDeviceCommand&, bool) override { return true; }
};

// Counts the warnings and errors (a dropped packet is one of them).
class CCountingLogger : public tvx::ILogger
{
public:
    int GetLevel() override { return tvx::ellWarning; }
    void Log(int, const char*) override
    {
        std::lock_guard Lock(m_Mutex);
        ++m_iCount;
    }
    void LogFormat(int, const char*, va_list) override { Log(0, nullptr); }
    int Count()
    {
        std::lock_guard Lock(m_Mutex);
        return m_iCount;
    }

private:
    std::mutex m_Mutex;
    int m_iCount = 0;
};

void BM_CollectionBuffered100Streams(benchmark::State& State)
{
    tvx::CStickyPtr<CBenchHost> pHost(new tvx::AutoDeleteThreadObjectImpl<CBenchHost>());
    tvx::CStickyPtr<CNoCommands> pCommands(new tvx::AutoDeleteThreadObjectImpl<CNoCommands>());
    tvx::CStickyPtr<CCountingLogger> pLogger(new tvx::AutoDeleteThreadObjectImpl<CCountingLogger>());
    tvx::CStickyPtr<tvx::CMediaRecordersCollection> pCollection(
        new tvx::AutoDeleteThreadObjectImpl<tvx::CMediaRecordersCollection>());
    pCollection->SetHost(pHost.Get());
    pCollection->SetLogger(pLogger.Get());
    pCollection->SetRecorderClock(&AdvancedClock);
    pCollection->AttachProtocolManager(pCommands.Get());
    tvx::CMediaRecorderConfiguration& Configuration = *pCollection->GetStorageSettings();
    Configuration.m_wsRootDirectory = tvx::Utf8ToWide(g_sDirectory + "/recorded");
    Configuration.m_llFileSizeSplitThreshold = 0;
    Configuration.m_iFileTimeSplitThreshold = 0;
    Configuration.m_bDeleteOldFiles = false;
    Configuration.m_iBufferSize = 8 << 20;
    pCollection->HandleConfigurationChange();
    for (int s = 0; s < STREAMS; ++s)
    {
        tvx::SCaptureDeviceCommand Command;
        Command.m_iDeviceID = s + 1;
        Command.m_iVideoChannel = 0;
        Command.m_iAudioChannel = -1;
        pCollection->SetRecording(Command, tvx::errManual);
    }
    uint32_t uiSequence = 0;
    ::sync();
    for (auto _ : State)
    {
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
                    const uint32_t uiLength = std::min<uint32_t>(FRAGMENT, uint32_t(Frame.size()) - uiOffset);
                    Packet.m_uiFlags =
                        (uiOffset == 0 ? tvx::MEDIA_FLAG_FIRST_FRAGMENT : 0) |
                        (uiOffset + uiLength == Frame.size() ? tvx::MEDIA_FLAG_LAST_FRAGMENT : 0) |
                        (f % 50 == 0 ? 0x18u : 0u);
                    Packet.m_ui64Timestamp = uiTime;
                    Packet.m_pPayload = Frame.data() + uiOffset;
                    Packet.m_uiPayloadLength = uiLength;
                    pCollection->HandleMediaPacket(Packet);
                }
            }
            // The polling thread's turn: the flush jobs run until the ring is empty.
            while (pHost->m_pScheduler->GetQueueLength() > 0)
            {
                pHost->m_pScheduler->Poll();
            }
        }
        pCollection->CloseAllFiles(true);
        ++g_llClockAdvance;
        State.PauseTiming();
        const bool bRemoved = RemoveFilesBelow(g_sDirectory + "/recorded");
        State.ResumeTiming();
        if (!bRemoved)
        {
            State.SkipWithError("the recorded files could not be removed");
            break;
        }
    }
    if (pLogger->Count() != 0)
    {
        State.SkipWithError("a packet was dropped or a file failed");
    }
    pCollection->ReleaseAllResources();
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(g_uBytes));
}

void BM_PlainWrite100Streams(benchmark::State& State)
{
    ::sync();
    const std::string sFolder = g_sDirectory + "/plain";
    ::mkdir(sFolder.c_str(), 0755);
    std::vector<int> Files(STREAMS, -1);
    static int s_iPass = 0;
    for (auto _ : State)
    {
        ++s_iPass;
        for (int s = 0; s < STREAMS; ++s)
        {
            const std::string sPath =
                sFolder + "/" + std::to_string(s_iPass) + "_" + std::to_string(s + 1) + ".H264";
            Files[size_t(s)] = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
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
        State.PauseTiming();
        const bool bRemoved = RemoveFilesBelow(sFolder);
        State.ResumeTiming();
        if (!bRemoved)
        {
            State.SkipWithError("the written files could not be removed");
            return;
        }
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(g_uBytes));
}

// The benchmarks with a minimum time of their own; the command line's minimum time overrides it.
void RegisterBenchmarks()
{
    g_MinTimes.Register("BM_CollectionBuffered100Streams", BM_CollectionBuffered100Streams, 3.0);
    g_MinTimes.Register("BM_PlainWrite100Streams", BM_PlainWrite100Streams, 3.0);
}

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    std::printf("\n%d streams of %d frames: %zu bytes per iteration\n", STREAMS, FRAMES, g_uBytes);
    Reporter.PrintAgainstGoal("recorders collection (block buffer on) vs plain write()", 56,
                              g_MinTimes.Name("BM_CollectionBuffered100Streams"),
                              g_MinTimes.Name("BM_PlainWrite100Streams"), 1.3);
}

} // namespace

int main(int argc, char** argv)
{
    char szTemplate[] = "/tmp/tvx-bench-collection-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr)
    {
        return 1;
    }
    g_sDirectory = szTemplate;
    MakeFrames();
    g_MinTimes.TakeArguments(argc, argv);
    RegisterBenchmarks();
    // One plain run unless --paired_rounds asks for interleaved pairs, for a busy machine.
    const int iResult = tvx::bench::RunAndComparePaired(
        argc, argv, PrintComparisons,
        {{g_MinTimes.Name("BM_CollectionBuffered100Streams"), g_MinTimes.Name("BM_PlainWrite100Streams")}},
        0);
    std::system(("rm -rf " + g_sDirectory).c_str());
    return iResult;
}
