// The playback thread's index rebuild of a raw H.264 file beside `ffprobe -count_packets` on the
// same file, in the same run. The file (at least 100 MB) is made at run time by ffmpeg: ten seconds
// of 720p at a high bit rate, repeated end to end (a raw stream may be joined so, its parameter sets
// come again with each part). Both read the file from the page cache; ffprobe's time includes
// starting its process, which a caller of it pays too. Our time includes opening the data file and
// writing the ".index". Goal: the rebuild at least as fast as ffprobe (our time at most 1x its).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "bench/ComparingReporter.h"
#include "bench/OutsideProcesses.h"
#include "bench/OwnMinTime.h"
#include "control/PlaybackThread.h"
#include "foundation/FileAccess.h"
#include "foundation/MediaIndexEntry.h"
#include "foundation/Utf8.h"

namespace
{

tvx::bench::COwnMinTimes g_MinTimes;

constexpr long long TARGET_BYTES = 100LL * 1000 * 1000;

std::string g_sDirectory;

std::string DataPath()
{
    return g_sDirectory + "/stream.h264";
}

long long FileSize(const std::string& sPath)
{
    struct stat Status
    {
    };
    return ::stat(sPath.c_str(), &Status) == 0 ? static_cast<long long>(Status.st_size) : -1;
}

bool MakeStream()
{
    const std::string sPart = g_sDirectory + "/part.h264";
    if (!tvx::bench::RunQuiet("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 10 "
                              "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 24M -g 50 -f h264 " +
                              sPart))
        return false;
    const long long llPart = FileSize(sPart);
    if (llPart <= 0)
        return false;
    const long long llCopies = (TARGET_BYTES + llPart - 1) / llPart;
    std::string sCommand = "cat";
    for (long long i = 0; i < llCopies; ++i)
        sCommand += " " + sPart;
    return tvx::bench::RunQuiet(sCommand + " > " + DataPath() + " && rm " + sPart);
}

void BM_RebuildIndexOurs(benchmark::State& State)
{
    const std::wstring wsData = tvx::Utf8ToWide(DataPath());
    const std::wstring wsIndex = tvx::Utf8ToWide(g_sDirectory + "/stream.index");
    long long llRecords = 0;
    for (auto _ : State)
    {
        tvx::CFileAccess Data;
        tvx::CFileAccess Index;
        if (!Data.Open(wsData.c_str(), tvx::efomRead, true) ||
            !Index.Open(wsIndex.c_str(), tvx::efomCreateAlways, false) ||
            !tvx::CPlaybackThread::BuildStartCodeIndex(Data, Index))
        {
            State.SkipWithError("the index could not be built");
            return;
        }
        llRecords = static_cast<long long>(
            tvx::GetMediaIndexEntriesCount(tvx::emikUntimed, static_cast<uint64_t>(Index.GetSize())));
    }
    State.counters["records"] = static_cast<double>(llRecords);
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * FileSize(DataPath()));
}

void BM_CountPacketsFfprobe(benchmark::State& State)
{
    const std::string sCommand = "ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                                 "stream=nb_read_packets -of csv=p=0 " +
                                 DataPath();
    for (auto _ : State)
        if (!tvx::bench::RunQuiet(sCommand))
            State.SkipWithError("ffprobe failed");
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * FileSize(DataPath()));
}

// The benchmarks with a minimum time of their own; the command line's minimum time overrides it.
void RegisterBenchmarks()
{
    g_MinTimes.Register("BM_RebuildIndexOurs", BM_RebuildIndexOurs, 2.0);
    g_MinTimes.Register("BM_CountPacketsFfprobe", BM_CountPacketsFfprobe, 2.0);
}

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    std::printf("\nfile of %lld bytes\n", FileSize(DataPath()));
    Reporter.PrintAgainstGoal("index rebuild vs ffprobe", 26, g_MinTimes.Name("BM_RebuildIndexOurs"),
                              g_MinTimes.Name("BM_CountPacketsFfprobe"), 1.0);
}

} // namespace

int main(int argc, char** argv)
{
    g_MinTimes.TakeArguments(argc, argv);
    RegisterBenchmarks();
    char szTemplate[] = "/tmp/tvx-bench-playback-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr)
        return 1;
    g_sDirectory = szTemplate;
    if (!MakeStream())
    {
        std::fprintf(stderr, "ffmpeg could not make the stream (scripts/bootstrap installs it)\n");
        tvx::bench::RunQuiet("rm -rf " + g_sDirectory);
        return 1;
    }
    const int iResult = tvx::bench::RunAndCompare(argc, argv, PrintComparisons);
    tvx::bench::RunQuiet("rm -rf " + g_sDirectory);
    return iResult;
}
