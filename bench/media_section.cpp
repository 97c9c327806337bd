// Cutting 30 s out of a one-hour FLV recording (the section starts 15 minutes in) into a recording
// of its own, beside ffmpeg cutting the same span of the same file
// (`ffmpeg -ss 900 -i rec.flv -t 30 -c copy out.flv`), in the same run. The recording is ten
// seconds of libx264 at 160x120 (a key frame every 2 s) repeated for the hour, written by our FLV
// writer with its ".mif" index and ".mfd" description as the recorder leaves them. Each of our cuts
// writes a new section (the previous one is removed outside the measured time); ffmpeg pays its
// process start as a caller would. Goal: our time at most 1.0x ffmpeg's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "bench/ComparingReporter.h"
#include "bench/OutsideProcesses.h"
#include "bench/OwnMinTime.h"
#include "bench/TenSecondsOfVideo.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/DateTime.h"
#include "foundation/StickyPtr.h"
#include "foundation/Utf8.h"
#include "recording/FLVFileFormatWriter.h"
#include "recording/MediaSectionExtractor.h"
#include "recording/RecordingFiles.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"

namespace
{

tvx::bench::COwnMinTimes g_MinTimes;

constexpr int FRAMES_PER_HOUR = 90000;
constexpr int32_t DEVICE = 17;
const char* const RECORDING = "day/10_00_00_0017_1";
const char* const SECTION = "day/Section_10_15_00_0017_1";

std::string g_sDirectory;

// The hour as our recorder leaves it: the FLV file, its index and its description.
bool MakeRecording()
{
    tvx::bench::STenSecondsOfVideo Video;
    if (!tvx::bench::MakeTenSecondsOfVideo(g_sDirectory, Video))
    {
        return false;
    }
    std::error_code Error;
    std::filesystem::create_directories(g_sDirectory + "/day", Error);
    tvx::CStickyPtr<tvx::bench::CTenSecondsSource> Source(
        new tvx::AutoDeleteThreadObjectImpl<tvx::bench::CTenSecondsSource>(Video));
    tvx::CStickyPtr<tvx::CFLVFileFormatWriter> Writer(
        new tvx::AutoDeleteThreadObjectImpl<tvx::CFLVFileFormatWriter>());
    const std::string sBase = g_sDirectory + "/" + RECORDING;
    const bool bWritten = tvx::bench::RecordTenSecondsRepeated(
        *Writer, Source.Get(), Video, tvx::Utf8ToWide(sBase), L".flv", FRAMES_PER_HOUR, DEVICE);
    Writer->SetManager(nullptr);
    if (!bWritten)
    {
        return false;
    }
    tvx::SMediaFileDescription Description;
    Description.m_wsMediaFileExtension = L".flv";
    Description.m_iDeviceID = DEVICE;
    Description.m_emftType = tvx::emftVideoFile;
    Description.m_StartingTime = tvx::SDateTime(2026, 12, 14, 10, 0, 0);
    Description.m_bHasVideo = true;
    Description.m_VideoChannel.m_iIndex = 0;
    Description.m_VideoChannel.m_iFrameRate = 25;
    return tvx::CRecordingFiles::WriteMediaFileDescription(tvx::Utf8ToWide(sBase + ".mfd"), Description);
}

void RemoveSection()
{
    for (const char* szExtension : {".flv", ".mif", ".mfd"})
    {
        std::error_code Error;
        std::filesystem::remove(g_sDirectory + "/" + SECTION + szExtension, Error);
    }
}

void BM_ExtractSection(benchmark::State& State)
{
    tvx::CMediaRecorderConfiguration Configuration;
    Configuration.m_wsRootDirectory = tvx::Utf8ToWide(g_sDirectory);
    tvx::SCaptureDeviceCommand Request;
    Request.m_ectType = tvx::ectCloneMediaSection;
    Request.m_iSourceDeviceID = DEVICE;
    Request.m_wsTimeText = L"2026/12/14 10:15:00";
    Request.m_essStorageSource = tvx::essRecording;
    Request.m_iVideoChannel = -1;
    Request.m_iAudioChannel = -1;
    Request.m_wsDirectory = L"day";
    Request.m_iTime = 30;
    for (auto _ : State)
    {
        State.PauseTiming();
        RemoveSection();
        State.ResumeTiming();
        tvx::SMonitorMessage Reply;
        if (!tvx::CMediaSectionExtractor::Extract(Request, Configuration, Reply) ||
            Reply.m_emmtType != tvx::emmtNewMediaSection)
        {
            State.SkipWithError("no section was made");
            return;
        }
    }
}

void BM_FfmpegSection(benchmark::State& State)
{
    const std::string sCommand = "ffmpeg -v error -y -ss 900 -i " + g_sDirectory + "/" + RECORDING +
                                 ".flv -t 30 -c copy " + g_sDirectory + "/anchor.flv";
    for (auto _ : State)
    {
        if (!tvx::bench::RunQuiet(sCommand))
        {
            State.SkipWithError("ffmpeg failed");
            return;
        }
    }
}

// The benchmarks with a minimum time of their own; the command line's minimum time overrides it.
void RegisterBenchmarks()
{
    g_MinTimes.Register("BM_ExtractSection", BM_ExtractSection, 3.0);
    g_MinTimes.Register("BM_FfmpegSection", BM_FfmpegSection, 3.0);
}

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    std::error_code OursError;
    std::error_code AnchorError;
    const uintmax_t uOurs = std::filesystem::file_size(g_sDirectory + "/" + SECTION + ".flv", OursError);
    const uintmax_t uAnchor = std::filesystem::file_size(g_sDirectory + "/anchor.flv", AnchorError);
    if (!OursError && !AnchorError)
    {
        std::printf("\n30 s from a one-hour FLV recording: our section %ju bytes, ffmpeg's %ju bytes\n",
                    uOurs, uAnchor);
    }
    Reporter.PrintAgainstGoal("section extraction vs ffmpeg -ss 900 -t 30 -c copy", 52,
                              g_MinTimes.Name("BM_ExtractSection"), g_MinTimes.Name("BM_FfmpegSection"), 1.0);
}

} // namespace

int main(int argc, char** argv)
{
    g_MinTimes.TakeArguments(argc, argv);
    RegisterBenchmarks();
    char szTemplate[] = "/tmp/tvx-bench-section-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr)
    {
        return 1;
    }
    g_sDirectory = szTemplate;
    int iResult = 1;
    if (MakeRecording())
    {
        iResult = tvx::bench::RunAndCompare(argc, argv, PrintComparisons);
    }
    else
    {
        std::fprintf(stderr, "the one-hour recording could not be made\n");
    }
    tvx::bench::RunQuiet("rm -rf " + g_sDirectory);
    return iResult;
}
