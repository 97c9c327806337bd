// Writing and closing a one-hour 25 fps H.264 recording (90,000 frames) as MP4 (its "moov" built at
// close from the ".mif") and as FLV, beside ffmpeg copying the same frames from a raw H.264 file
// into MP4 and into FLV (`ffmpeg -f h264 -i frames.h264 -c copy`), in the same run. The frames are
// ten seconds of libx264 at 160x120 (a key frame every 2 s) repeated for the hour; our writers get
// them cut as a device sends them. ffmpeg pays its process start as a caller would. Goal: our time
// at most 1.0x ffmpeg's for each container.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ComparingReporter.h"
#include "bench/OwnMinTime.h"
#include "bench/TenSecondsOfVideo.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "foundation/Utf8.h"
#include "recording/FLVFileFormatWriter.h"
#include "recording/MP4FileFormatWriter.h"

namespace
{

tvx::bench::COwnMinTimes g_MinTimes;

constexpr int FRAMES_PER_HOUR = 90000;

std::string g_sDirectory;
tvx::bench::STenSecondsOfVideo g_Video;
size_t g_uHourBytes = 0;

// The ten seconds of video, and the hour of its frames as one raw file for the anchor.
bool MakeFrames()
{
    if (!tvx::bench::MakeTenSecondsOfVideo(g_sDirectory, g_Video))
    {
        return false;
    }
    FILE* pHour = std::fopen((g_sDirectory + "/frames.h264").c_str(), "wb");
    if (pHour == nullptr)
    {
        return false;
    }
    for (int i = 0; i < FRAMES_PER_HOUR; ++i)
    {
        const std::vector<uint8_t>& Frame = g_Video.m_Frames[size_t(i) % g_Video.m_Frames.size()];
        std::fwrite(Frame.data(), 1, Frame.size(), pHour);
        g_uHourBytes += Frame.size();
    }
    return std::fclose(pHour) == 0;
}

template <class TWriter>
void RecordHour(benchmark::State& State, const wchar_t* wszExtension)
{
    tvx::CStickyPtr<tvx::bench::CTenSecondsSource> Source(
        new tvx::AutoDeleteThreadObjectImpl<tvx::bench::CTenSecondsSource>(g_Video));
    tvx::CStickyPtr<TWriter> Writer(new tvx::AutoDeleteThreadObjectImpl<TWriter>());
    const std::wstring wsBase = tvx::Utf8ToWide(g_sDirectory + "/recording");
    for (auto _ : State)
    {
        if (!tvx::bench::RecordTenSecondsRepeated(*Writer, Source.Get(), g_Video, wsBase, wszExtension,
                                                  FRAMES_PER_HOUR))
        {
            State.SkipWithError("the recording could not be written");
            return;
        }
    }
    Writer->SetManager(nullptr);
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(g_uHourBytes));
}

void BM_RecordHourMp4(benchmark::State& State)
{
    RecordHour<tvx::CMP4FileFormatWriter>(State, L".mp4");
}

void BM_RecordHourFlv(benchmark::State& State)
{
    RecordHour<tvx::CFLVFileFormatWriter>(State, L".flv");
}

void FfmpegCopy(benchmark::State& State, const char* szExtension)
{
    const std::string sCommand = "ffmpeg -v error -y -f h264 -i " + g_sDirectory + "/frames.h264 -c copy " +
                                 g_sDirectory + "/anchor." + szExtension;
    for (auto _ : State)
    {
        if (!tvx::bench::RunQuiet(sCommand))
        {
            State.SkipWithError("ffmpeg failed");
            return;
        }
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(g_uHourBytes));
}

void BM_FfmpegCopyMp4(benchmark::State& State)
{
    FfmpegCopy(State, "mp4");
}

void BM_FfmpegCopyFlv(benchmark::State& State)
{
    FfmpegCopy(State, "flv");
}

// The benchmarks with a minimum time of their own; the command line's minimum time overrides it.
void RegisterBenchmarks()
{
    g_MinTimes.Register("BM_RecordHourMp4", BM_RecordHourMp4, 3.0);
    g_MinTimes.Register("BM_FfmpegCopyMp4", BM_FfmpegCopyMp4, 3.0);
    g_MinTimes.Register("BM_RecordHourFlv", BM_RecordHourFlv, 3.0);
    g_MinTimes.Register("BM_FfmpegCopyFlv", BM_FfmpegCopyFlv, 3.0);
}

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    std::printf("\none hour of 25 fps H.264: %zu bytes in %d frames\n", g_uHourBytes, FRAMES_PER_HOUR);
    Reporter.PrintAgainstGoal("MP4 recording vs ffmpeg -c copy to MP4", 45,
                              g_MinTimes.Name("BM_RecordHourMp4"), g_MinTimes.Name("BM_FfmpegCopyMp4"), 1.0);
    Reporter.PrintAgainstGoal("FLV recording vs ffmpeg -c copy to FLV", 45,
                              g_MinTimes.Name("BM_RecordHourFlv"), g_MinTimes.Name("BM_FfmpegCopyFlv"), 1.0);
}

} // namespace

int main(int argc, char** argv)
{
    g_MinTimes.TakeArguments(argc, argv);
    RegisterBenchmarks();
    char szTemplate[] = "/tmp/tvx-bench-containers-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr)
    {
        return 1;
    }
    g_sDirectory = szTemplate;
    int iResult = 1;
    if (MakeFrames())
    {
        iResult = tvx::bench::RunAndCompare(argc, argv, PrintComparisons);
    }
    else
    {
        std::fprintf(stderr, "ffmpeg could not make the frames\n");
    }
    tvx::bench::RunQuiet("rm -rf " + g_sDirectory);
    return iResult;
}
