// One removal pass of the old files remover that deletes the 10,000 oldest of 100,000 recordings
// spread over 50 device folders (10 day folders of 200 files each), beside
// `find . -type f -printf '%P\n' | sort -t/ -k2 | head -n 10000 | xargs rm` deleting the same set
// (sorted by the path below the device folder, which is the remover's date-then-name order), in the
// same run. The space figures come through the remover's seam: the volume counts as full until
// 10,000 files are gone. Every repetition builds its folders afresh, outside the timing.
// Goal: the remover within 1.5 times the anchor's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "recording/OldFilesRemover.h"
#include "records/MediaRecorderConfiguration.h"

#include "ComparingReporter.h"

namespace tvx
{
namespace
{

constexpr int DEVICES = 50;
constexpr int DAYS = 10;
constexpr int FILES_PER_DAY = 200;
// Equals one day across the devices: 50 devices * 200 files = 10,000, so the oldest files by date
// are day 01 of each device folder. It must stay below the 100,000 files of the whole tree.
constexpr int FILES_TO_DELETE = 10000;
constexpr double REMOVAL_GOAL_RATIO = 1.5;

// Builds the tree and returns its root, or an empty path when no temporary folder can be made,
// which MeasureRemoval turns into a skipped run.
std::filesystem::path MakeStorage()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char szPattern[] = "/tmp/tvx-bench-removal-XXXXXX";
    if (mkdtemp(szPattern) == nullptr)
        return {};
    const std::filesystem::path Root = szPattern;
    for (int iDevice = 1; iDevice <= DEVICES; ++iDevice)
    {
        for (int iDay = 1; iDay <= DAYS; ++iDay)
        {
            char szDay[64];
            // The day is zero-padded so that sorting by bytes is sorting by date. The device
            // number needs no padding, since the sort key starts after the device folder.
            std::snprintf(szDay, sizeof(szDay), "Device %d/2013/01 January/%02d", iDevice, iDay);
            const std::filesystem::path Day = Root / szDay;
            std::filesystem::create_directories(Day);
            for (int iFile = 0; iFile < FILES_PER_DAY; ++iFile)
            {
                char szName[64];
                // The file index serves as a second of the day: index 199 of device 7 gives
                // 00_03_19_0007_1.mp4. The device number keeps names apart and settles the order
                // of files with the same time.
                std::snprintf(szName, sizeof(szName), "%02d_%02d_%02d_%04d_1.mp4", iFile / 3600,
                              iFile / 60 % 60, iFile % 60, iDevice);
                // The temporary stream closes at the end of the statement, so no descriptors pile
                // up over 100,000 files.
                std::ofstream(Day / szName) << 'x';
            }
        }
    }
    return Root;
}

size_t CountFiles(const std::filesystem::path& Root)
{
    size_t uFiles = 0;
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(Root))
        uFiles += Entry.is_regular_file() ? 1 : 0;
    return uFiles;
}

// Times only the call of Remove on a fresh tree. The time is set by hand, so a benchmark using
// this has to be registered with UseManualTime.
template <typename FRemove>
void MeasureRemoval(benchmark::State& State, FRemove&& Remove)
{
    for (auto _ : State)
    {
        const std::filesystem::path Root = MakeStorage();
        if (Root.empty())
        {
            State.SkipWithError("no temporary folder");
            return;
        }
        const auto Start = std::chrono::steady_clock::now();
        Remove(Root);
        const auto End = std::chrono::steady_clock::now();
        State.SetIterationTime(std::chrono::duration<double>(End - Start).count());
        // Count before the tree is deleted below.
        const size_t uLeft = CountFiles(Root);
        std::error_code Error;
        std::filesystem::remove_all(Root, Error);
        // 100,000 - 10,000 = 90,000 files must be left, otherwise the time is not comparable and
        // the run is skipped.
        if (uLeft != size_t(DEVICES) * DAYS * FILES_PER_DAY - FILES_TO_DELETE)
        {
            State.SkipWithError("a different number of files was deleted");
            return;
        }
    }
}

void BM_OldFilesRemover(benchmark::State& State)
{
    MeasureRemoval(State,
                   [](const std::filesystem::path& Root)
                   {
                       // Declared before the remover, which is given its address, so it is
                       // destroyed after it.
                       CMediaRecorderConfiguration Configuration;
                       Configuration.m_wsRootDirectory = Root.wstring();
                       Configuration.m_llFileSizeSplitThreshold = 0;
                       COldFilesRemover Remover;
                       Remover.SetConfiguration(&Configuration);
                       // Reports 0 of 1000 free until the remover's own counter reaches 10,000,
                       // then 200 of 1000.
                       Remover.SetDiskSpaceQuery(
                           [&Remover](const std::wstring&, uint64_t* puiTotal, uint64_t* puiFree)
                           {
                               *puiTotal = 1000;
                               *puiFree = Remover.m_iNumFilesDeleted >= FILES_TO_DELETE ? 200 : 0;
                               return true;
                           });
                       Remover.RemoveOldFiles();
                   });
}
BENCHMARK(BM_OldFilesRemover)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_FindSortXargsRm(benchmark::State& State)
{
    MeasureRemoval(State,
                   [](const std::filesystem::path& Root)
                   {
                       // LC_ALL=C makes sort compare bytes, not by locale. The folder names
                       // contain spaces, at which xargs would split, so tr turns line ends into
                       // NULs for xargs -0.
                       const std::string Command =
                           "cd '" + Root.string() +
                           "' && find . -type f -printf '%P\\n' | LC_ALL=C sort -t/ -k2 | head -n " +
                           std::to_string(FILES_TO_DELETE) + " | tr '\\n' '\\0' | xargs -0 rm";
                       // The shell returns the status of the last command, xargs. A failure
                       // earlier in the pipe shows in MeasureRemoval's count instead.
                       if (std::system(Command.c_str()) != 0)
                           std::fprintf(stderr, "the anchor failed\n");
                   });
}
BENCHMARK(BM_FindSortXargsRm)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    std::printf("\nComparisons\n");
    // The suffixes come from the registrations above: changing Iterations, Repetitions or
    // UseManualTime there changes these names too.
    const double dOurs = Reporter.GetNanoseconds("BM_OldFilesRemover/iterations:1/repeats:3/manual_time");
    const double dAnchor = Reporter.GetNanoseconds("BM_FindSortXargsRm/iterations:1/repeats:3/manual_time");
    // Without a positive time for both there is no ratio, and nothing is printed under the
    // heading.
    if (dOurs > 0 && dAnchor > 0)
        std::printf("  Removal of %d of %d files: %.1f ms, find|sort|head|xargs rm %.1f ms, ratio %.2f "
                    "(goal <= %.1f): %s\n",
                    FILES_TO_DELETE, DEVICES * DAYS * FILES_PER_DAY, dOurs / 1e6, dAnchor / 1e6,
                    dOurs / dAnchor, REMOVAL_GOAL_RATIO,
                    dOurs / dAnchor <= REMOVAL_GOAL_RATIO ? "goal met" : "GOAL MISSED");
}

} // namespace
} // namespace tvx

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &tvx::PrintComparisons);
}
