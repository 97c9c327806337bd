// The stored-file classifiers, the ordered walk over several roots and the old files remover,
// over real folders in a temporary directory with the volume's space figures given through the
// remover's seam (free bytes follow what is really on disk).
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/FileNameClassifiers.h"
#include "recording/MultiPathOrderHandler.h"
#include "recording/MultiPathOrderedWalk.h"
#include "recording/OldFilesRemover.h"
#include "records/MediaRecorderConfiguration.h"
#include "tests/foundation/FileTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

namespace fs = std::filesystem;
using test::CCapturingLogger;
using test::CTemporaryDirectory;

// The parent folders are created on demand, and the file holds exactly uSize bytes of one repeated
// value. The sizes matter to the remover tests, since BytesUnder adds them up to simulate how full
// the volume is.
void MakeFile(const fs::path& Path, size_t uSize)
{
    fs::create_directories(Path.parent_path());
    test::WriteWholeFile(Path.string(), std::vector<uint8_t>(uSize, 0x5A));
}

uint64_t BytesUnder(const fs::path& Root)
{
    uint64_t uiBytes = 0;
    for (const fs::directory_entry& Entry : fs::recursive_directory_iterator(Root))
    {
        // is_regular_file follows a link to its target, so a link to an outside file would add
        // that file's bytes without the second condition. Folders add nothing, and the iterator
        // does not descend into linked folders by default.
        if (Entry.is_regular_file() && !Entry.is_symlink())
        {
            uiBytes += Entry.file_size();
        }
    }
    return uiBytes;
}

// The deleted files in the order the remover reported them.
std::vector<std::string> DeletedFiles(CCapturingLogger& Logger, const fs::path& Root)
{
    std::vector<std::string> Names;
    for (const auto& Line : Logger.Lines())
    {
        // Other log lines are passed over, so the result depends on this exact wording of the
        // remover's message.
        if (Line.second.find("Old file remover deleted file") == std::string::npos)
        {
            continue;
        }
        const std::string sRoot = Root.string() + "/";
        const size_t uStart = Line.second.find(sRoot);
        // When the root was not found uStart is npos, and a search from npos yields npos too, so
        // the check below fails and the line adds no name.
        const size_t uEnd = Line.second.find('"', uStart);
        if (uStart != std::string::npos && uEnd != std::string::npos)
        {
            Names.push_back(Line.second.substr(uStart + sRoot.size(), uEnd - uStart - sRoot.size()));
        }
    }
    return Names;
}

TEST(FileNameClassifiersTest, NamesOfEachKindAndTheirNumbers)
{
    struct SCase
    {
        const wchar_t* wszName;
        // The parsers share one signature, so a row can name the function it is meant for and a
        // single loop can run them. The number is compared just for the matching rows.
        bool (*pParse)(const std::wstring&, int32_t&);
        bool bMatch;
        int32_t iNumber;
    };
    // The rows show the rules side by side: upper and lower case matter, a matching name without a
    // usable number yields 0, a blank or a minus sign before the digits is accepted, and
    // 99999999999 is held at the int32 maximum 2147483647. For images the number is the last
    // group, so 12_30_00_0017.jpg gives 17, while 12_30_00.jpg has no such group and does not
    // match.
    const SCase Cases[] = {
        {L"transfers_list_12", ParseTransfersListFileName, true, 12},
        {L"transfers_list_x", ParseTransfersListFileName, true, 0},
        {L"Transfers_list_12", ParseTransfersListFileName, false, 0},
        {L"DeviceLocations_ 17.txt", ParseLocationsLogFileName, true, 17},
        {L"ServerLocations_99.txt", ParseLocationsLogFileName, true, 0},
        {L"LocationsLog_2013_01_05.txt", ParseLocationsLogFileName, true, 0},
        {L"DeviceEvents_-5.txt", ParseEventsLogFileName, true, -5},
        {L"EventsLog_2013_01_05.txt", ParseEventsLogFileName, true, 0},
        {L"eventsLog_2013.txt", ParseEventsLogFileName, false, 0},
        {L"DeviceLog_99999999999.txt", ParseDebugLogFileName, true, 2147483647},
        {L"Exception_3.txt", ParseDebugLogFileName, true, 0},
        {L"ServerLog.txt", ParseDebugLogFileName, true, 0},
        {L"StillImage_20130105_000001.jpg", ParseImageFileName, true, 1},
        {L"Car_Motion_42.jpg", ParseImageFileName, true, 42},
        {L"Image_7.png", ParseImageFileName, true, 7},
        {L"12_30_00_0017.jpg", ParseImageFileName, true, 17},
        {L"12_30_00.jpg", ParseImageFileName, false, 0},
        {L"12-30-00_0017.jpg", ParseImageFileName, false, 0},
        {L"notes.txt", ParseImageFileName, false, 0},
    };
    for (const SCase& Case : Cases)
    {
        // None of the rows expects -12345, so a parser that reports a match without writing its
        // output fails the comparison, even in the rows that expect 0.
        int32_t iNumber = -12345;
        EXPECT_EQ(Case.pParse(Case.wszName, iNumber), Case.bMatch) << fs::path(Case.wszName);
        if (Case.bMatch)
        {
            EXPECT_EQ(iNumber, Case.iNumber) << fs::path(Case.wszName);
        }
    }
}

TEST(FileNameClassifiersTest, RemovableAndDiagnosticNames)
{
    struct SCase
    {
        const wchar_t* wszPath;
        bool bRemovable;
    };
    // Several rows differ from a neighbour in one detail: seven digits after DIAG against one,
    // fourteen digits before .bin against a letter among them, a number after dmlog_ against
    // nothing. Folders may be separated by slashes or backslashes, or be absent. The picture is
    // refused here although ParseImageFileName knows its name, and so are the times without an
    // extension.
    const SCase Cases[] = {
        {L"/rec/notes.txt", false},
        {L"/rec/12_30_00", false},
        {L"/rec/2013.01/12_30_00", false},
        {L"/rec/StillImage_20130105_000001.jpg", false},
        {L"/rec/12_30_00_0001_1.mfd", true},
        {L"/rec/12_30_00_0001_1.mp4.partial", false},
        {L"/rec/.mfd", false},
        {L"/rec/EventsLog_2013_01_05.txt", true},
        {L"/rec/DIAG1234567.log", true},
        {L"/rec/DIAG1.log", false},
        {L"/rec/20130105123000.bin", true},
        {L"/rec/2013010512300x.bin", false},
        {L"/rec/dmlog_1.dml", true},
        {L"/rec/dmlog_.dml", false},
        {L"C:\\rec\\transfers_list_3.xml", true},
        {L"12_30_00_0001_1.mif", true},
    };
    for (const SCase& Case : Cases)
    {
        EXPECT_EQ(IsRemovableFileName(Case.wszPath), Case.bRemovable) << fs::path(Case.wszPath);
    }
}

TEST(FileNameClassifiersTest, RecordingFamilyNamesAndPlainExtensions)
{
    EXPECT_TRUE(IsRecordingFamilyFileName(L"14_05_09_Car_12_Front_cam.mp4"));
    EXPECT_TRUE(IsRecordingFamilyFileName(L"14_05_09_0017_1.mif"));
    EXPECT_TRUE(IsRecordingFamilyFileName(L"14_05_09_0017_1.H264.partial"));
    EXPECT_TRUE(IsRecordingFamilyFileName(L"14_05_09_0017_1.WAV"));
    // The refusals show what a recording name needs: something between the time and the extension,
    // an extension at all, and digits in the leading groups.
    EXPECT_FALSE(IsRecordingFamilyFileName(L"14_05_09_.mp4"));
    EXPECT_FALSE(IsRecordingFamilyFileName(L"14_05_09_0017_1"));
    EXPECT_FALSE(IsRecordingFamilyFileName(L"14_05_09_x.tar.gz.sh!"));
    EXPECT_FALSE(IsRecordingFamilyFileName(L"notes.txt"));
    EXPECT_FALSE(IsRecordingFamilyFileName(L"1a_05_09_0017_1.mp4"));
    EXPECT_TRUE(IsPlainMediaExtension(L""));
    EXPECT_TRUE(IsPlainMediaExtension(L".H264"));
    // The refused texts are a lone dot, a missing dot, two with path parts, one with a blank and
    // one with 17 characters after the dot. Those with path parts would change the folder once
    // they were joined to a file name.
    for (const wchar_t* wszBad : {L".", L"mp4", L"./../x", L".mp4/..", L".a b", L".12345678901234567"})
    {
        EXPECT_FALSE(IsPlainMediaExtension(wszBad)) << fs::path(wszBad);
    }
}

TEST(OldFilesRemoverTest, ThresholdsFollowTheSplitThreshold)
{
    constexpr uint64_t GB = 1000000000ull;
    struct SCase
    {
        int64_t llSplit;
        uint64_t uiHigh;
    };
    // On 100 GB the low mark is 5 GB. A positive split size is added to it: 2 GB gives 7 and 94 GB
    // gives 99. At 95 GB the sum reaches the whole volume, and the high mark is 70 GB instead.
    // INT64_MAX lands there too, so the sum must not wrap. Zero and negative sizes give 10 GB.
    const SCase Cases[] = {{0, 10 * GB},         {-1, 10 * GB},      {2 * GB, 7 * GB},  {200 * GB, 70 * GB},
                           {INT64_MAX, 70 * GB}, {95 * GB, 70 * GB}, {94 * GB, 99 * GB}};
    for (const SCase& Case : Cases)
    {
        uint64_t uiLow = 0;
        uint64_t uiHigh = 0;
        COldFilesRemover::ComputeThresholds(100 * GB, Case.llSplit, &uiLow, &uiHigh);
        EXPECT_EQ(uiLow, 5 * GB);
        EXPECT_EQ(uiHigh, Case.uiHigh) << Case.llSplit;
    }
}

TEST(OldFilesRemoverTest, NamesInFilesDeleteOnlyRecordingsAndLogs)
{
    struct SCase
    {
        const wchar_t* wszPath;
        bool bNamesOff;
        bool bNamesOn;
    };
    // The switch matters for the first row alone: a name with device and camera text counts as a
    // recording once names are in use. The other rows keep their answer, so an unrelated file such
    // as important.db stays in both modes.
    const SCase Cases[] = {
        {L"/r/14_05_09_Car_12_Front_cam.mp4", false, true},
        {L"/r/14_05_09_0017_1.mfd", true, true},
        {L"/r/EventsLog_2013_01_05.txt", true, true},
        {L"/r/notes.txt", false, false},
        {L"/r/important.db", false, false},
        {L"/r/12_30_00", false, false},
    };
    for (const SCase& Case : Cases)
    {
        EXPECT_EQ(COldFilesRemover::MayDeleteFileName(Case.wszPath, false), Case.bNamesOff)
            << fs::path(Case.wszPath);
        EXPECT_EQ(COldFilesRemover::MayDeleteFileName(Case.wszPath, true), Case.bNamesOn)
            << fs::path(Case.wszPath);
    }
}

// Records what the walk calls, with the number of the step that made each call.
class CRecordingHandler final : public IMultiPathOrderHandler
{
public:
    // Leaves the device folders below the first root to their own roots, as the remover does.
    void FilterDirectory(const std::wstring& wsPath, bool&, int32_t iGroup, bool& bEnter) override
    {
        Add("X", wsPath);
        // rfind with start position 0 can match at the front alone, so it serves as a prefix test.
        // A device folder refused here is still walked through its own root, which keeps its files
        // from being met twice.
        bEnter = !(iGroup == 2 && fs::path(wsPath).filename().string().rfind("Device ", 0) == 0);
    }
    void OnDirectory(const std::wstring& wsPath, bool&) override { Add("D", wsPath); }
    void OnFile(const std::wstring& wsPath, bool&) override { Add("F", wsPath); }

    struct SCall
    {
        int iStep;
        std::string sKind;
        std::string sPath;
    };
    // The test raises this before each Step call, so calls made while the walk is being started
    // carry 0.
    int m_iStep = 0;
    std::string m_sRoot;
    std::vector<SCall> m_Calls;

private:
    void Add(const char* szKind, const std::wstring& wsPath)
    {
        std::string sPath = fs::path(wsPath).string();
        // The root itself becomes an empty text, and a longer path loses the root and the slash
        // after it. With the root /tmp/x, the path /tmp/x/Device 1 is cut at position 7 and gives
        // Device 1.
        sPath = sPath.size() > m_sRoot.size() ? sPath.substr(m_sRoot.size() + 1) : std::string();
        m_Calls.push_back({m_iStep, szKind, sPath});
    }
};

TEST(MultiPathOrderedWalkTest, SameNamedFoldersAreExpandedInOneStepAndFilesMetOldestFirst)
{
    CTemporaryDirectory Directory;
    const fs::path Root = Directory.Path();
    MakeFile(Root / "Device 1/2013/01 January/05/08_00_00_0001_1.mp4", 1);
    MakeFile(Root / "Device 2/2013/01 January/05/07_00_00_0002_1.mp4", 1);
    MakeFile(Root / "Device 2/2013/01 January/04/23_00_00_0002_1.mp4", 1);
    MakeFile(Root / "EventsLog_2013_01_05.txt", 1);

    CRecordingHandler Handler;
    Handler.m_sRoot = Root.string();
    CMultiPathOrderedWalk Walk;
    bool bStop = false;
    // The first root contains the other two and ends in a slash, so the walk has to cope with
    // nested roots and with a trailing separator.
    Walk.Start(Handler, {Root.wstring() + L"/", (Root / "Device 1").wstring(), (Root / "Device 2").wstring()},
               bStop);
    while (!Walk.IsEmpty())
    {
        ++Handler.m_iStep;
        ASSERT_TRUE(Walk.Step(Handler, bStop));
        // Ends a walk that does not run empty, which would otherwise hang the test run.
        ASSERT_LT(Handler.m_iStep, 100);
    }
    std::vector<std::string> Files;
    int iStepDay1 = -1;
    // The two start values differ, so the comparison below fails unless both day folders were
    // really seen.
    int iStepDay2 = -2;
    for (const auto& Call : Handler.m_Calls)
    {
        if (Call.sKind == "F")
        {
            Files.push_back(Call.sPath);
        }
        if (Call.sKind == "X" && Call.sPath == "Device 1/2013/01 January/05")
        {
            iStepDay1 = Call.iStep;
        }
        if (Call.sKind == "X" && Call.sPath == "Device 2/2013/01 January/05")
        {
            iStepDay2 = Call.iStep;
        }
    }
    EXPECT_EQ(iStepDay1, iStepDay2);
    // Day 04 comes first although Device 2 alone has it. Within day 05 the files of the two
    // devices are merged by name, so 07_00_00 of Device 2 precedes 08_00_00 of Device 1. The log
    // beside the device folders comes last.
    const std::vector<std::string> Expected = {
        "Device 2/2013/01 January/04/23_00_00_0002_1.mp4", "Device 2/2013/01 January/05/07_00_00_0002_1.mp4",
        "Device 1/2013/01 January/05/08_00_00_0001_1.mp4", "EventsLog_2013_01_05.txt"};
    EXPECT_EQ(Files, Expected);
    // Each folder is left after its content: the day folders before their month folders.
    std::vector<std::string> Left;
    for (const auto& Call : Handler.m_Calls)
    {
        if (Call.sKind == "D")
        {
            Left.push_back(Call.sPath);
        }
    }
    // (Same-named folders leave in either order.)
    for (std::string& sPath : Left)
    {
        // Cuts the device name off, so Device 2/2013 becomes /2013. For a path without a slash
        // find gives npos, the cut falls at the text's own size and an empty text remains.
        sPath = sPath.substr(std::min(sPath.size(), sPath.find('/')));
    }
    // The five empty entries stand for the root, once, and for the two device folders, twice each:
    // as roots of their own and as folders below the first root, where they are reported as left
    // although they were not entered.
    const std::vector<std::string> ExpectedLeft = {"/2013/01 January/04",
                                                   "/2013/01 January/05",
                                                   "/2013/01 January/05",
                                                   "/2013/01 January",
                                                   "/2013/01 January",
                                                   "/2013",
                                                   "/2013",
                                                   "",
                                                   "",
                                                   "",
                                                   "",
                                                   ""};
    EXPECT_EQ(Left, ExpectedLeft);
}

// Wires a remover to a temporary root, a capturing logger and a simulated volume. A test sets the
// fill level through MakeFile and m_uiTotal, calls RemoveOldFiles and reads the outcome from the
// disk, the log and the remover's counters.
class OldFilesRemoverFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Root = m_Directory.Path();
        m_Configuration.m_wsRootDirectory = m_Root.wstring();
        // A split size of 0 selects the plain marks, 5 % and 10 % of the volume, which the numbers
        // in the tests below rely on.
        m_Configuration.m_llFileSizeSplitThreshold = 0;
        m_Configuration.m_bUseNamesInFiles = false;
        m_Remover.SetConfiguration(&m_Configuration);
        m_Remover.SetLogger(&m_Logger);
        // A volume of m_uiTotal bytes holding exactly what lies under the root.
        m_Remover.SetDiskSpaceQuery(
            [this](const std::wstring&, uint64_t* puiTotal, uint64_t* puiFree)
            {
                ++m_iQueries;
                // Counted afresh at each query, so a deletion by the remover shows up in the next
                // figures without any bookkeeping here.
                const uint64_t uiUsed = BytesUnder(m_Root);
                *puiTotal = m_uiTotal;
                *puiFree = uiUsed >= m_uiTotal ? 0 : m_uiTotal - uiUsed;
                return true;
            });
    }

    CTemporaryDirectory m_Directory;
    fs::path m_Root;
    CCapturingLogger m_Logger;
    CMediaRecorderConfiguration m_Configuration;
    // Declared after the configuration and the logger whose addresses it is given, so it is
    // destroyed before them.
    COldFilesRemover m_Remover;
    uint64_t m_uiTotal = 1000;
    int m_iQueries = 0;
};

TEST_F(OldFilesRemoverFixture, DeletesOldestAcrossDevicesUntilTheHighThreshold)
{
    // 1000-byte volume: low 50, high 100 free bytes.
    MakeFile(m_Root / "Device 1/2013/01 January/05/08_00_00_0001_1.mp4", 300);
    MakeFile(m_Root / "Device 1/2013/01 January/05/08_00_00_0001_1.mif", 10);
    MakeFile(m_Root / "Device 2/2013/01 January/05/07_00_00_0002_1.mp4", 300);
    MakeFile(m_Root / "Device 2/2013/01 January/06/07_00_00_0002_1.mp4", 300);
    MakeFile(m_Root / "notes.txt", 20);
    // The files add up to 970 bytes. This picture lies in the same folder as the oldest recording,
    // but its name is not removable, so it must not appear among the deleted files.
    MakeFile(m_Root / "Device 2/2013/01 January/05/StillImage_20130105_000001.jpg", 40);
    // Free 30 < low 50.
    ASSERT_TRUE(m_Remover.RemoveOldFiles());
    EXPECT_EQ(DeletedFiles(m_Logger, m_Root),
              std::vector<std::string>{"Device 2/2013/01 January/05/07_00_00_0002_1.mp4"});
    // One deletion of 300 bytes lifts free space from 30 to 330, past the high mark of 100, so the
    // next recording is not touched.
    EXPECT_EQ(m_Remover.m_iNumFilesDeleted, 1);
    EXPECT_EQ(m_Remover.m_uiNumBytesFree, 330u);

    // Free is above low now: nothing to do, and true.
    ASSERT_TRUE(m_Remover.RemoveOldFiles());
    EXPECT_EQ(m_Remover.m_iNumFilesDeleted, 1);
}

TEST_F(OldFilesRemoverFixture, SecondCallGoesOnWhereTheFirstStopped)
{
    MakeFile(m_Root / "Device 1/2013/01 January/05/08_00_00_0001_1.mp4", 100);
    MakeFile(m_Root / "Device 1/2013/01 January/05/09_00_00_0001_1.mp4", 100);
    MakeFile(m_Root / "Device 2/2013/01 January/05/10_00_00_0002_1.mp4", 760);
    // Free 40: deleting the first file gives 140 >= 100.
    ASSERT_TRUE(m_Remover.RemoveOldFiles());
    EXPECT_EQ(DeletedFiles(m_Logger, m_Root).size(), 1u);
    // An older file arrives after the folder was listed; the pass goes on with what it listed.
    MakeFile(m_Root / "Device 2/2013/01 January/05/00_00_00_0002_1.mp4", 100);
    // The two new files use 120 bytes, so free space falls from 140 to 20, below the low mark of
    // 50. Deleting 09_00_00 brings it to 120, and the pass pauses again.
    MakeFile(m_Root / "Device 1/2013/01 January/05/filler.bin", 20);
    ASSERT_TRUE(m_Remover.RemoveOldFiles());
    const std::vector<std::string> Expected = {"Device 1/2013/01 January/05/08_00_00_0001_1.mp4",
                                               "Device 1/2013/01 January/05/09_00_00_0001_1.mp4"};
    // The logger keeps the lines of both calls, so the list shows the first deletion followed by
    // the second.
    EXPECT_EQ(DeletedFiles(m_Logger, m_Root), Expected);
    EXPECT_TRUE(fs::exists(m_Root / "Device 2/2013/01 January/05/00_00_00_0002_1.mp4"));
}

TEST_F(OldFilesRemoverFixture, EmptiedFoldersGoAndKeptFilesStay)
{
    // The larger volume puts the marks at 5,000 and 10,000 bytes. The removable files hold 500,
    // 100 and 1,000 bytes, so free space ends at 1,990.
    m_uiTotal = 100000;
    MakeFile(m_Root / "Device 1/2013/01 January/05/08_00_00_0001_1.mp4", 500);
    MakeFile(m_Root / "Device 1/2013/01 January/05/08_00_00_0001_1.mfd", 100);
    MakeFile(m_Root / "2013/01 January/05/12_30_00", 98000);
    MakeFile(m_Root / "2013/01 January/06/DIAG1234567.log", 1000);
    MakeFile(m_Root / "notes.txt", 10);
    // Free 390 of 100,000: everything removable goes and the goal (10,000) is never reached.
    EXPECT_TRUE(m_Remover.RemoveOldFiles());
    // Free space is still under the low mark here, yet the call that deleted files returned true,
    // while the next one, which finds none to delete, returns false.
    EXPECT_EQ(m_Remover.m_iNumFilesDeleted, 3);
    // Folders emptied by the deletions are removed upwards, including the device folder itself.
    EXPECT_FALSE(fs::exists(m_Root / "Device 1"));
    EXPECT_FALSE(fs::exists(m_Root / "2013/01 January/06"));
    EXPECT_TRUE(fs::exists(m_Root / "2013/01 January/05/12_30_00"));
    EXPECT_TRUE(fs::exists(m_Root / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(m_Root));
    // The pass ended; the next call starts a new one and finds nothing more to delete.
    EXPECT_FALSE(m_Remover.RemoveOldFiles());
}

TEST_F(OldFilesRemoverFixture, NeverDeletesAFileBeingWrittenNorFollowsLinks)
{
    CTemporaryDirectory Outside;
    MakeFile(Outside.Path() / "keep/09_00_00_0001_1.mp4", 10);
    MakeFile(m_Root / "2013/01 January/05/08_00_00_0001_1.mp4", 990);
    fs::create_directory_symlink(Outside.Path() / "keep", m_Root / "2013/01 January/05/linked");
    // This link bears a removable name that is older than the real recording's, so a remover that
    // treated links as files would take it first. BytesUnder skips it, which leaves 10 bytes free.
    fs::create_symlink(Outside.Path() / "keep/09_00_00_0001_1.mp4",
                       m_Root / "2013/01 January/05/07_00_00_0001_1.mp4");
    std::vector<std::wstring> Asked;
    m_Remover.SetWritingFileCheck(
        [&Asked](const std::wstring& wsDirectory, const std::wstring& wsName)
        {
            // Keeps the names the remover enquires about. The real recording alone is expected, so
            // links have to be passed over before the question is asked.
            Asked.push_back(wsName);
            return wsName == L"08_00_00_0001_1.mp4" && fs::path(wsDirectory).filename() == "05";
        });
    EXPECT_FALSE(m_Remover.RemoveOldFiles());
    EXPECT_EQ(Asked, std::vector<std::wstring>{L"08_00_00_0001_1.mp4"});
    EXPECT_TRUE(fs::exists(m_Root / "2013/01 January/05/08_00_00_0001_1.mp4"));
    EXPECT_TRUE(fs::exists(Outside.Path() / "keep/09_00_00_0001_1.mp4"));
}

TEST_F(OldFilesRemoverFixture, WithoutConfigurationOrSpaceNothingHappens)
{
    COldFilesRemover Bare;
    EXPECT_FALSE(Bare.RemoveOldFiles());
    EXPECT_EQ(Bare.RemoveAllFiles(L"", essRecording), 0);
    // A failing query tells the remover nothing about the volume, so no deletion may follow,
    // although the file made below has a removable name.
    m_Remover.SetDiskSpaceQuery([](const std::wstring&, uint64_t*, uint64_t*) { return false; });
    MakeFile(m_Root / "08_00_00_0001_1.mp4", 10);
    EXPECT_FALSE(m_Remover.RemoveOldFiles());
    m_Configuration.m_wsRootDirectory.clear();
    EXPECT_FALSE(m_Remover.RemoveOldFiles());
    EXPECT_TRUE(fs::exists(m_Root / "08_00_00_0001_1.mp4"));
}

TEST_F(OldFilesRemoverFixture, RemoveAllFilesTakesOnlyPlainRelativePaths)
{
    CTemporaryDirectory Outside;
    MakeFile(Outside.Path() / "victim/data.txt", 5);
    MakeFile(m_Root / "Device 1/2013/01 January/05/a.mp4", 5);
    MakeFile(m_Root / "Device 1/2013/01 January/05/b.mif", 5);
    MakeFile(m_Root / "Device 2/x.txt", 5);
    fs::create_directory_symlink(Outside.Path() / "victim", m_Root / "link");
    fs::create_directory_symlink(Outside.Path() / "victim", m_Root / "Device 1/2013/inner-link");
    fs::create_symlink(Outside.Path() / "victim/data.txt", m_Root / "Device 1/2013/file-link");

    // Climbs one level from the root and enters the neighbouring temporary folder, which reaches
    // the victim as long as both folders share a parent.
    const std::string sEscape = "../" + Outside.Path().filename().string() + "/victim";
    // Besides the escaping and the absolute path, the list has a linked folder, parent steps
    // written with either separator, an empty part, a dot part and a folder that does not exist.
    // For each of them the count must be 0.
    for (const std::wstring& wsBad :
         {fs::path(sEscape).wstring(), Outside.Wide("victim"), std::wstring(L"link"),
          std::wstring(L"Device 1/../link"), std::wstring(L"Device 1//2013"), std::wstring(L"./Device 1"),
          std::wstring(L"Device 1\\..\\link"), std::wstring(L"missing")})
    {
        EXPECT_EQ(m_Remover.RemoveAllFiles(wsBad, essRecording), 0) << fs::path(wsBad);
    }
    EXPECT_TRUE(fs::exists(Outside.Path() / "victim/data.txt"));

    // Day folder a.mp4, b.mif, 05, "01 January", 2013, "Device 1" (the links stay, so 2013 and
    // Device 1 cannot go).
    EXPECT_EQ(m_Remover.RemoveAllFiles(L"Device 1\\2013/", essRecording), 4);
    // The path above mixes both separators and ends in one, which is accepted. Links are neither
    // followed nor deleted.
    EXPECT_FALSE(fs::exists(m_Root / "Device 1/2013/01 January"));
    EXPECT_TRUE(fs::exists(Outside.Path() / "victim/data.txt"));
    EXPECT_TRUE(fs::is_symlink(m_Root / "Device 1/2013/inner-link"));

    // The empty path clears the root but keeps it.
    fs::remove(m_Root / "Device 1/2013/inner-link");
    // The test takes the links away itself, since otherwise the root could not become empty.
    fs::remove(m_Root / "Device 1/2013/file-link");
    fs::remove(m_Root / "link");
    // "Device 1/2013", "Device 1", "Device 2/x.txt", "Device 2".
    EXPECT_EQ(m_Remover.RemoveAllFiles(L"", essRecording), 4);
    EXPECT_TRUE(fs::is_directory(m_Root));
    EXPECT_TRUE(fs::is_empty(m_Root));
    EXPECT_TRUE(fs::exists(Outside.Path() / "victim/data.txt"));
}

// Runs in a child with a mount namespace of its own: a 64 MiB tmpfs filled with 1 MiB recordings
// until free space is below 5 %; the remover must bring it to 10 % by deleting the oldest names.
// Exit codes: 0 good, 77 no namespace, others the failing check.
int RunOnSmallVolume(const fs::path& Mount)
{
    // A mount namespace needs privileges that a test run may lack. Making the mounts private first
    // keeps the tmpfs from spreading back to the namespace the process came from. A failure of any
    // of the three steps gives the code for skipping.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tvx-test", Mount.c_str(), "tmpfs", 0, "size=64m") != 0)
    {
        return 77;
    }
    const fs::path Day = Mount / "Device 1/2013/01 January/05";
    std::error_code Error;
    fs::create_directories(Day, Error);
    const std::vector<uint8_t> Block(1024 * 1024, 0x33);
    int iFiles = 0;
    // The cap merely bounds the loop: a volume of 64 MiB is nearly full after about 60 blocks of 1
    // MiB.
    for (; iFiles < 200; ++iFiles)
    {
        struct statvfs Volume;
        if (::statvfs(Mount.c_str(), &Volume) != 0)
        {
            return 2;
        }
        if (Volume.f_bavail * Volume.f_frsize < Volume.f_blocks * Volume.f_frsize / 20)
        {
            break;
        }
        char szName[32];
        // The counter becomes hours and minutes, so the names sort in the order of writing: 0
        // gives 00_00_00, and 75 would give 01_15_00.
        std::snprintf(szName, sizeof szName, "%02d_%02d_00_0001_1.mp4", iFiles / 60, iFiles % 60);
        test::WriteWholeFile((Day / szName).string(), Block);
    }
    CMediaRecorderConfiguration Configuration;
    Configuration.m_wsRootDirectory = Mount.wstring();
    Configuration.m_llFileSizeSplitThreshold = 0;
    // No space query is set, so this remover has to find out the figures of the mounted volume
    // itself.
    COldFilesRemover Remover;
    Remover.SetConfiguration(&Configuration);
    if (!Remover.RemoveOldFiles())
    {
        return 3;
    }
    struct statvfs Volume;
    ::statvfs(Mount.c_str(), &Volume);
    const uint64_t uiTotal = uint64_t(Volume.f_blocks) * Volume.f_frsize;
    const uint64_t uiFree = uint64_t(Volume.f_bavail) * Volume.f_frsize;
    // The goal is 6.4 MiB. From about 3 MiB free, four deletions lead to about 7. The upper bound
    // of two more blocks catches a remover that deletes far more than it needs to.
    if (uiFree < uiTotal / 10 || uiFree > uiTotal / 10 + 2 * Block.size())
    {
        return 4;
    }
    // The oldest went first: the remaining names are the newest ones.
    if (fs::exists(Day / "00_00_00_0001_1.mp4") || !fs::exists(Day / "00_10_00_0001_1.mp4") ||
        Remover.m_iNumFilesDeleted < 3 || Remover.m_iNumFilesDeleted > 8)
    {
        // With at most eight deletions the eleventh file, 00_10_00, must still be there, while
        // 00_00_00 must be the first to go.
        return 5;
    }
    ::umount(Mount.c_str());
    return 0;
}

TEST(OldFilesRemoverVolumeTest, KeepsRoomOnARealSmallVolume)
{
    CTemporaryDirectory Directory;
    // The mount namespace belongs to the child, so the test process is not affected by the mount.
    // The child leaves through _exit, which runs no destructors, so the temporary directory is
    // removed by the parent alone.
    const pid_t Child = ::fork();
    ASSERT_NE(Child, -1);
    if (Child == 0)
    {
        ::_exit(RunOnSmallVolume(Directory.Path()));
    }
    int iStatus = 0;
    ASSERT_EQ(::waitpid(Child, &iStatus, 0), Child);
    // The exit code has a meaning just after a normal exit, so a child ended by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(iStatus));
    if (WEXITSTATUS(iStatus) == 77)
    {
        GTEST_SKIP() << "no mount namespace for a tmpfs";
    }
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
