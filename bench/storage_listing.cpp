// The "Media Files List" of a folder of 10,000 locations logs (name, size and last-write time each)
// beside `find -printf '%f %s %T@\n'` over the same folder, in the same run; the anchor's time
// includes starting find and reading its output. Goal: the listing within 1.5 times find's time.
// A second figure, without goal, lists 1,000 recordings whose descriptions are read.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "control/ProductSubsystemsFactory.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "manager/MessagingProtocolManagement.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"
#include "tests/manager/RecordingBehavior.h"

#include "ComparingReporter.h"

namespace tvx
{
namespace
{

// Times a manager's listing command against a find process on one shared temporary folder and
// prints the ratio of the two. The folder is built on first use, before any timed loop, and each
// benchmark compares the number of entries it got with the number of files made. For the manager,
// the list travels from the command to a registered monitor handler, which keeps only its size.
// The final comparison finds the results by their full names, repetition suffix included.
constexpr int LOG_FILES = 10000;
constexpr int RECORDINGS = 1000;
constexpr double LISTING_GOAL_RATIO = 1.5;

class CCountingLists : public test::CRecordingBehavior
{
public:
    void HandleMediaFilesList(const SMonitorMessage& Message) override
    {
        // Stores rather than adds, so the value is the size of the latest list. The atomic lets
        // the handler run on another thread than the reader, and relaxed order is enough because
        // no other data depends on it.
        m_uEntries.store(Message.m_MediaFiles.size(), std::memory_order_relaxed);
    }
    std::atomic<size_t> m_uEntries{0};
};

// A folder of files made once for the program, removed at exit.
class CBenchFolder
{
public:
    CBenchFolder()
    {
        char szPattern[] = "/tmp/tvx-bench-storage-XXXXXX";
        // On failure m_Root stays empty. The benchmarks test for that and skip, and the destructor
        // then removes nothing.
        if (mkdtemp(szPattern) == nullptr)
            return;
        m_Root = szPattern;
        std::filesystem::create_directories(m_Root / "logs");
        std::filesystem::create_directories(m_Root / "recordings");
        for (int i = 0; i < LOG_FILES; ++i)
            std::ofstream(m_Root / "logs" / ("DeviceLocations_" + std::to_string(i) + ".txt"))
                << "0123456789";
        for (int i = 0; i < RECORDINGS; ++i)
        {
            char szBase[32];
            // The number is padded to four digits, so the names run from 12_00_00_0001_1 to
            // 12_00_00_1000_1.
            std::snprintf(szBase, sizeof(szBase), "12_00_00_%04d_1", i + 1);
            const std::filesystem::path Base = m_Root / "recordings" / szBase;
            // Each recording gets two files, a description and an index, but counts as one entry:
            // 2,000 files are expected to list as 1,000.
            std::ofstream(Base.string() + ".mfd")
                << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tvx:MediaFileDescription "
                   "xmlns:tvx=\"urn:tvx\" "
                   "tvx:LocalDevice=\"False\"><tvx:MediaFileExtension>.flv</"
                   "tvx:MediaFileExtension><tvx:DeviceID>"
                << i + 1
                << "</tvx:DeviceID><tvx:StartingTime>2026/12/14 "
                   "12:00:00</tvx:StartingTime><tvx:MediaFileType>"
                   "Video File</tvx:MediaFileType></tvx:MediaFileDescription>";
            std::ofstream(Base.string() + ".mif") << "index";
        }
    }
    ~CBenchFolder()
    {
        std::error_code Error;
        // The overload with an error code reports a failed removal without throwing, which a
        // destructor must not do.
        if (!m_Root.empty())
            std::filesystem::remove_all(m_Root, Error);
    }
    const std::filesystem::path& Root() const { return m_Root; }

private:
    std::filesystem::path m_Root;
};

CBenchFolder& Folder()
{
    // Created by the first benchmark that asks and shared by the later ones, so the 12,000 files
    // are written once.
    static CBenchFolder Instance;
    return Instance;
}

// Sets up a new manager and handler, then times only the command. The library may call a benchmark
// several times to settle its iteration count, and the setup is repeated on each call.
void ListWithManager(benchmark::State& State, const wchar_t* wszDirectory, size_t uExpected)
{
    if (Folder().Root().empty())
    {
        State.SkipWithError("no temporary folder");
        return;
    }
    CStickyPtr<CMessagingProtocolManagement> Manager(
        new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>());
    Manager->SetPacketPoolSize(16);
    Manager->SetSubsystemsFactory(&CProductSubsystemsFactory::GetInstance());
    Manager->Start();
    Manager->GetRecordersStorageSettings()->m_wsRootDirectory = Folder().Root().wstring();
    CStickyPtr<CCountingLists> Lists(new AutoDeleteThreadObjectImpl<CCountingLists>());
    SCaptureDeviceCommand Command;
    Command.m_ectType = ectGetRecordingsList;
    Command.m_wsDirectory = wszDirectory;
    // Registering the handler returns its number, and the command carries that number as the chain
    // by which the list finds its way back.
    Command.m_wsMonitorsChain = std::to_wstring(Manager->AddMonitorHandler(Lists.Get()));
    Command.SetMachineRoleCode(emrLocal);
    for (auto _ : State)
        Manager->ExecuteLocalStorageCommand(Command, nullptr);
    // Read straight after the loop, so the check relies on the list having been delivered by the
    // time the command returns. It covers the last listing only.
    if (Lists->m_uEntries.load() != uExpected)
        State.SkipWithError("the listing missed files");
    State.counters["entries"] = static_cast<double>(Lists->m_uEntries.load());
    Manager->ReleaseAllResources();
}

void BM_MediaFilesListLogs(benchmark::State& State)
{
    ListWithManager(State, L"logs", LOG_FILES);
}
BENCHMARK(BM_MediaFilesListLogs)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_FindPrintfLogs(benchmark::State& State)
{
    if (Folder().Root().empty())
    {
        State.SkipWithError("no temporary folder");
        return;
    }
    // The doubled backslash leaves \n for find itself to interpret. The depth and type limits keep
    // the folder itself out of the count.
    const std::string Command =
        "find '" + (Folder().Root() / "logs").string() + "' -maxdepth 1 -type f -printf '%f %s %T@\\n'";
    size_t uLines = 0;
    for (auto _ : State)
    {
        FILE* pPipe = popen(Command.c_str(), "r");
        if (pPipe == nullptr)
        {
            State.SkipWithError("find did not start");
            return;
        }
        char szLine[512];
        // Reset in each iteration, so the check after the loop sees one run's lines and not their
        // sum.
        uLines = 0;
        while (fgets(szLine, sizeof(szLine), pPipe) != nullptr)
            ++uLines;
        pclose(pPipe);
    }
    if (uLines != LOG_FILES)
        State.SkipWithError("find missed files");
    State.counters["entries"] = static_cast<double>(uLines);
}
// The repetitions add "/repeats:5" to the name that PrintComparisons looks up.
BENCHMARK(BM_FindPrintfLogs)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_MediaFilesListRecordings(benchmark::State& State)
{
    ListWithManager(State, L"recordings", RECORDINGS);
}
BENCHMARK(BM_MediaFilesListRecordings)->Unit(benchmark::kMillisecond)->Repetitions(3);

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    std::printf("\nComparisons\n");
    const double dOurs = Reporter.GetNanoseconds("BM_MediaFilesListLogs/repeats:5");
    const double dFind = Reporter.GetNanoseconds("BM_FindPrintfLogs/repeats:5");
    // The ratio is ours over find's, so smaller is better: 30 ms against 24 ms gives 1.25 and
    // meets the goal. If either time is absent the line is left out.
    if (dOurs > 0 && dFind > 0)
        std::printf(
            "  Media Files List of %d logs: %.2f ms, find -printf %.2f ms, ratio %.2f (goal <= %.1f): %s\n",
            LOG_FILES, dOurs / 1e6, dFind / 1e6, dOurs / dFind, LISTING_GOAL_RATIO,
            dOurs / dFind <= LISTING_GOAL_RATIO ? "goal met" : "GOAL MISSED");
    const double dRecordings = Reporter.GetNanoseconds("BM_MediaFilesListRecordings/repeats:3");
    if (dRecordings > 0)
        std::printf("  Media Files List of %d recordings (descriptions read): %.2f ms\n", RECORDINGS,
                    dRecordings / 1e6);
}

} // namespace
} // namespace tvx

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &tvx::PrintComparisons);
}
