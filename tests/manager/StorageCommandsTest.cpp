/*
 * Runs listing, renaming, deleting and section commands on a small storage tree in a temporary
 * folder, and judges each by the listing sent, the logged text and the files left on disk. The
 * fixture starts a manager on that folder and registers a behavior whose handler number goes into
 * every command built by Command(), which is how replies return to the test. A null source stands
 * for the process's own command; Monitor() gives a connection whose rights are checked. Rights are
 * set in order: reset the table, make the monitor, then add device levels. Name parsing, deferred
 * release and recording switches are tested without the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Scheduler.h"
#include "foundation/Utf8.h"
#include "manager/StoredFileNames.h"
#include "manager/devices/CaptureDeviceCommandsQueue.h"
#include "manager/monitors/AccessRightsTable.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/RecordingBehavior.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Keeps every "Media Files List" that reaches it.
class CListsBehavior : public CRecordingBehavior
{
public:
    // Stores a copy under the same lock that Lists() takes, so a listing delivered on another
    // thread cannot change the vector while a test copies it.
    void HandleMediaFilesList(const SMonitorMessage& Message) override
    {
        std::lock_guard<std::mutex> Guard(m_ListsMutex);
        m_Lists.push_back(Message);
    }
    // Returns a snapshot: later listings do not appear in it and cannot invalidate references into
    // it, so a test that expects a further reply has to call this again.
    std::vector<SMonitorMessage> Lists()
    {
        std::lock_guard<std::mutex> Guard(m_ListsMutex);
        return m_Lists;
    }

private:
    std::mutex m_ListsMutex;
    std::vector<SMonitorMessage> m_Lists;
};

// A recorders collection that keeps the recording switches it is given.
class CSwitchRecorders : public CCountingRecorders
{
public:
    using CCountingRecorders::CCountingRecorders;
    // Turns the call into one text, so that device 5 with reasons 1 becomes "set 5 1" and a whole
    // sequence of calls can be compared with one vector.
    uint32_t SetRecording(const SCaptureDeviceCommand& Command, uint32_t uiReasons) override
    {
        m_Calls.push_back("set " + std::to_string(Command.m_iDeviceID) + " " + std::to_string(uiReasons));
        return 1;
    }
    bool StopRecording(uint32_t uiId, bool bFlag, uint32_t uiReasons) override
    {
        // std::to_string prints the flag as 0 or 1: number 77, true and reasons 1 give "stop 77 1
        // 1".
        m_Calls.push_back("stop " + std::to_string(uiId) + " " + std::to_string(bFlag) + " " +
                          std::to_string(uiReasons));
        return true;
    }
    // Set and stop calls share this vector, so comparing it checks their order as well as their
    // values. It has no lock; the test runs its commands and reads the result on one thread.
    std::vector<std::string> m_Calls;
};

// Makes the manager use recorders that write down their calls, and keeps a way to reach them after
// the manager has asked for them.
class CSwitchFactory : public CCountingFactory
{
public:
    explicit CSwitchFactory(SFactoryLog& Log)
        : CCountingFactory(Log)
        , m_rLog(Log)
    {
    }
    IMediaRecordersCollection* CreateMediaRecordersCollection() override
    {
        m_pRecorders = new AutoDeleteThreadObjectImpl<CSwitchRecorders>(m_rLog);
        return m_pRecorders;
    }
    // A plain pointer to the collection created last, null until the manager asks for one. It
    // holds no reference, so it is read before the manager's resources are released.
    CSwitchRecorders* m_pRecorders = nullptr;

private:
    // The base class is given the same log; this second reference is what
    // CreateMediaRecordersCollection() passes on. The log must outlive the factory, so the test
    // declares it first.
    SFactoryLog& m_rLog;
};

// Creates missing parent folders first, since opening a stream does not. The stream is a temporary
// that closes at the end of its statement, so the file is complete before the next command reads
// it. Binary mode keeps the size equal to the text's length.
void WriteText(const std::filesystem::path& Path, const std::string& sText)
{
    std::filesystem::create_directories(Path.parent_path());
    std::ofstream(Path, std::ios::binary) << sText;
}

// A recording's description as the recorder writes it.
std::string Description(const char* szType, int iDevice)
{
    std::string sText = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<tvx:MediaFileDescription xmlns:tvx=\"urn:tvx\" tvx:LocalDevice=\"False\">"
                        "<tvx:MediaFileExtension>.flv</tvx:MediaFileExtension>";
    // Device 0 leaves the element out altogether, which makes a description that names no device;
    // the manager must then find the device elsewhere or treat the file as having none.
    if (iDevice != 0)
        sText += "<tvx:DeviceID>" + std::to_string(iDevice) + "</tvx:DeviceID>";
    return sText + "<tvx:StartingTime>2026/12/14 14:05:09</tvx:StartingTime><tvx:MediaFileType>" + szType +
           "</tvx:MediaFileType></tvx:MediaFileDescription>";
}

// Each test gets its own folder, logger and manager, so counts of messages and listings start from
// zero in each.
class StorageCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The logger is attached after Start(), so messages of the start itself do not enter the
        // counts made by Logged().
        m_Manager = MakeTestManager();
        m_Manager->SetPacketPoolSize(16);
        m_Manager->Start();
        m_Manager->SetLogger(m_Logger.Get());
        m_Manager->GetRecordersStorageSettings()->m_wsRootDirectory = m_Root.Wide();
        m_pLists = new AutoDeleteThreadObjectImpl<CListsBehavior>();
        // The number returned here is the address of the replies: Command() writes it as the
        // monitors chain, and the manager uses that to deliver the listing to m_pLists.
        m_iHandler = m_Manager->AddMonitorHandler(m_pLists.Get());
    }
    void TearDown() override
    {
        // The conversations were started with a pointer to the manager, so they are released while
        // it still exists. The logger is detached next, before the manager releases the rest.
        for (auto& Context : m_Contexts)
            Context->ReleaseResources();
        m_Manager->SetLogger(nullptr);
        m_Manager->ReleaseAllResources();
    }
    // A monitor's conversation that this engine accepted; its user has the table's default level
    // and the levels given per device.
    CMessagingConnectionContext* Monitor(int32_t iDefaultLevel)
    {
        // No user is entered in the table, so unlisted users have to be allowed for the default
        // level to apply. The level belongs to the table and not to this conversation: a later
        // call with another level changes it for earlier monitors too.
        CAccessRightsTable* pTable = m_Manager->GetAccessRights();
        pTable->SetAllowUnlistedUsers(true);
        pTable->SetDefaultLevel(iDefaultLevel);
        // The vector keeps each conversation alive until TearDown(). The pointer returned below
        // goes to the object itself, so it stays valid when the vector grows.
        m_Contexts.emplace_back(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        m_Contexts.back()->StartUdpClientProtocol(m_Manager.Get(), true, "127.0.0.1", "127.0.0.1", 9, nullptr,
                                                  nullptr, ecfTvxBin);
        return m_Contexts.back().Get();
    }
    SCaptureDeviceCommand Command(ECommandType Type, const std::wstring& wsDirectory,
                                  int32_t iRole = emrServer)
    {
        // Device 3 is deliberately not the device of the stored recording, which is 17, so a
        // rights check that used the command's device would give a different result. The token 41
        // has no other source, so finding it in the reply shows that it was carried over.
        SCaptureDeviceCommand Record;
        Record.m_ectType = Type;
        Record.m_iDeviceID = 3;
        Record.m_wsDirectory = wsDirectory;
        Record.m_wsMonitorsChain = std::to_wstring(m_iHandler);
        Record.SetMachineRoleCode(iRole);
        Record.m_essStorageSource = essRecording;
        Record.m_iReceiveToken = 41;
        return Record;
    }
    // Counts the entries containing the text since the logger was attached, one per entry however
    // often the text occurs in it. The counts add up through a test: a second refusal with the
    // same text makes 2, unless the test compares with an earlier count.
    size_t Logged(const char* szText)
    {
        size_t uCount = 0;
        for (const auto& Entry : m_Logger->Messages())
            uCount += Entry.m_sText.find(szText) != std::string::npos ? 1 : 0;
        return uCount;
    }
    // Keeps the order of the message, so comparing the result also checks the sorting of the
    // listing.
    static std::vector<std::wstring> Names(const SMonitorMessage& Message)
    {
        std::vector<std::wstring> Result;
        for (const SMediaFileEntry& Entry : Message.m_MediaFiles)
            Result.push_back(Entry.m_wsName);
        return Result;
    }
    // The directory of the storage test: folders, a locations log, a text file matching nothing, an
    // image, a diagnostic log and one recording.
    void MakeStorage(const std::string& sFolder = "")
    {
        // With the default empty name the path is the storage root itself; a name such as
        // "2026/12" puts the same tree deeper.
        const std::filesystem::path Dir = m_Root.Path() / sFolder;
        // The folder that sorts last is created first, so a listing in order of creation would not
        // match what the tests expect. The folder starting with a dot is there to be left out.
        std::filesystem::create_directories(Dir / "b_folder");
        std::filesystem::create_directories(Dir / "a_folder");
        std::filesystem::create_directories(Dir / ".hidden");
        WriteText(Dir / "DeviceLocations_17.txt", "0123456789");
        WriteText(Dir / "notes.txt", "nothing");
        WriteText(Dir / "StillImage_20130105_000001.jpg", "jpeg");
        WriteText(Dir / "DIAG1234567.log", "diag");
        // These three files share one base name and form one recording, listed as a single entry
        // without suffix. A full listing therefore has 6 entries: two folders, the locations log,
        // the image, the diagnostic log and this recording.
        WriteText(Dir / "14_05_09_0017_1.mfd", Description("Video File", 17));
        WriteText(Dir / "14_05_09_0017_1.mif", "index");
        WriteText(Dir / "14_05_09_0017_1.flv", "media");
    }

    // Members are destroyed in reverse order: the conversations go first, then the behavior and
    // the manager, then the logger, and the folder last. Moving the manager above the logger or
    // the folder would let it outlive them.
    CTemporaryDirectory m_Root;
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CManagerHolder m_Manager;
    CStickyPtr<CListsBehavior> m_pLists;
    int32_t m_iHandler = 0;
    std::vector<CStickyPtr<CMessagingConnectionContext>> m_Contexts;
};

TEST(StoredFileNamesTest, RelativeDirectoriesAndFileNames)
{
    struct SCase
    {
        const wchar_t* m_wszText;
        bool m_bDirectory;
        bool m_bRoot;
    };
    // Refused are a ".." part wherever it stands and an empty part, which a leading or doubled
    // separator produces; one trailing separator is accepted. A backslash separates like a slash.
    // "..." is an ordinary name, so it is accepted and is not the root, while "./." is the root
    // because each of its parts is a single dot.
    for (const SCase& Case :
         {SCase{L"", true, true}, SCase{L"a", true, false}, SCase{L"a/", true, false},
          SCase{L"a\\b", true, false}, SCase{L"..", false, false}, SCase{L"a/..", false, false},
          SCase{L"../a", false, false}, SCase{L"a//b", false, false}, SCase{L"/a", false, false},
          SCase{L"\\a", false, false}, SCase{L".", true, true}, SCase{L"./", true, true},
          SCase{L"./.", true, true}, SCase{L"...", true, false}, SCase{L"./a", true, false}})
    {
        EXPECT_EQ(Case.m_bDirectory, IsAcceptedRelativeDirectory(Case.m_wszText)) << Case.m_wszText;
        // Whether a text names the root is asked for accepted directories alone; in the refused
        // rows the last value has no effect.
        if (Case.m_bDirectory)
        {
            EXPECT_EQ(Case.m_bRoot, NamesStorageRoot(Case.m_wszText)) << Case.m_wszText;
        }
    }
    // A file name is one part, so either separator refuses it, as do the empty name and the two
    // dot names.
    for (const wchar_t* wszBad : {L"", L".", L"..", L"a/b", L"a\\b"})
        EXPECT_FALSE(IsAcceptedFileName(wszBad)) << wszBad;
    EXPECT_TRUE(IsAcceptedFileName(L"14_05_09_0017_1"));
    EXPECT_TRUE(IsAcceptedFileName(L"..."));
}

TEST(StoredFileNamesTest, LogImageAndDiagnosticNames)
{
    // Starts at a value that no name below yields. The variable is then reused, so a parser that
    // accepted a name without writing the number would leave the previous one and fail the next
    // check.
    int32_t iNumber = -1;
    EXPECT_TRUE(ParseLocationsLogFileName(L"DeviceLocations_17.txt", iNumber));
    EXPECT_EQ(17, iNumber);
    // A dated log belongs to no device: the result is 0, not 2013 or another part of the date.
    EXPECT_TRUE(ParseLocationsLogFileName(L"LocationsLog_2013_01_05.txt", iNumber));
    EXPECT_EQ(0, iNumber);
    EXPECT_TRUE(ParseEventsLogFileName(L"DeviceEvents_9.txt", iNumber));
    EXPECT_EQ(9, iNumber);
    EXPECT_TRUE(ParseDebugLogFileName(L"DeviceLog_12.txt", iNumber));
    EXPECT_EQ(12, iNumber);
    // The digit in this name is not taken as a device either, so the 12 from the line before must
    // become 0.
    EXPECT_TRUE(ParseDebugLogFileName(L"Exception_1.txt", iNumber));
    EXPECT_EQ(0, iNumber);
    EXPECT_TRUE(ParseTransfersListFileName(L"transfers_list_12", iNumber));
    EXPECT_EQ(12, iNumber);
    EXPECT_FALSE(ParseEventsLogFileName(L"notes.txt", iNumber));
    // The number is the part after the date, so "000001" gives 1. Without that part, as in the
    // next name, the file is not accepted as an image.
    EXPECT_TRUE(ParseImageFileName(L"StillImage_20130105_000001.jpg", iNumber));
    EXPECT_EQ(1, iNumber);
    EXPECT_FALSE(ParseImageFileName(L"StillImage_2013.jpg", iNumber));
    EXPECT_TRUE(ParseImageFileName(L"Motion_44.jpg", iNumber));
    EXPECT_EQ(44, iNumber);
    // An image named like a recording takes its number from the fourth field: "0017" gives 17, and
    // the last field is ignored.
    EXPECT_TRUE(ParseImageFileName(L"14_05_09_0017_1.jpg", iNumber));
    EXPECT_EQ(17, iNumber);
    EXPECT_FALSE(ParseImageFileName(L"holiday.jpg", iNumber));
    EXPECT_TRUE(IsDiagnosticLogFileName(L"DIAG1234567.log"));
    EXPECT_TRUE(IsDiagnosticLogFileName(L"20130105000001.bin"));
    EXPECT_TRUE(IsDiagnosticLogFileName(L"dmlog_1.dml"));
    // One digit after DIAG is too few where seven were accepted above. The next name has the right
    // length of 14 characters, but its last one is not a digit.
    EXPECT_FALSE(IsDiagnosticLogFileName(L"DIAG1.log"));
    EXPECT_FALSE(IsDiagnosticLogFileName(L"2013010500000x.bin"));
}

TEST_F(StorageCommandsTest, TheRootListsFoldersLogsImagesDiagnosticsAndRecordingsInOrder)
{
    MakeStorage();
    m_Manager->ExecuteLocalStorageCommand(Command(ectGetRecordingsList, L""), nullptr);
    const auto Lists = m_pLists->Lists();
    ASSERT_EQ(1u, Lists.size());
    const SMonitorMessage& Reply = Lists[0];
    EXPECT_EQ(emmtMediaFilesList, Reply.m_emmtType);
    EXPECT_EQ(3, Reply.m_iDeviceID);
    EXPECT_EQ(L"", Reply.m_wsDirectory);
    EXPECT_EQ(eshtNode, Reply.m_eshtStorageHostType);
    EXPECT_EQ(essRecording, Reply.m_essStorageSource);
    EXPECT_EQ(41, Reply.m_iReceiveToken);
    // The free space comes from the real volume that holds the temporary folder, so no exact
    // figure can be expected.
    EXPECT_GE(Reply.m_iFreeSpaceMBytes, 0);
    // Folders come first, in sorted order, then the logs, images, diagnostic logs and recordings.
    // "notes.txt" matches no kind and ".hidden" is a dot folder, so neither appears, and the .mif
    // and .flv files are covered by their recording's entry.
    EXPECT_EQ((std::vector<std::wstring>{L"a_folder", L"b_folder", L"DeviceLocations_17.txt",
                                         L"StillImage_20130105_000001.jpg", L"DIAG1234567.log",
                                         L"14_05_09_0017_1"}),
              Names(Reply));
    const auto& Files = Reply.m_MediaFiles;
    EXPECT_EQ(emftFilesFolder, Files[0].m_emftMediaFileType);
    EXPECT_EQ(emftLocationsLog, Files[2].m_emftMediaFileType);
    // The size is that of the text "0123456789" written by MakeStorage(). The ending time differs
    // on each run, so its length alone is checked: "2026/12/14 14:05:09" has 19 characters.
    EXPECT_EQ(10, Files[2].m_llSize);
    EXPECT_EQ(19u, Files[2].m_wsEndingTime.size());
    EXPECT_EQ(emftJPEGImageFile, Files[3].m_emftMediaFileType);
    EXPECT_EQ(emftModemDiagnosticLog, Files[4].m_emftMediaFileType);
    const SMediaFileEntry& Recording = Files[5];
    EXPECT_EQ(emftVideoFile, Recording.m_emftMediaFileType);
    EXPECT_EQ(17, Recording.m_iDeviceID);
    EXPECT_EQ(L".flv", Recording.m_wsMediaFileExtension);
    // The starting time is copied from the description, which holds no ending time; that one has
    // to be filled in from another source and must not stay empty.
    EXPECT_EQ(L"2026/12/14 14:05:09", Recording.m_wsStartingTime);
    EXPECT_FALSE(Recording.m_wsEndingTime.empty());
    EXPECT_EQ(0u, Logged("Empty directory items list."));
}

TEST_F(StorageCommandsTest, ARecordingWithoutDeviceTakesItFromItsNumericName)
{
    // Device 0 makes the description silent about the device, so "0023" in the name must supply
    // it, giving 23 without its leading zeros.
    WriteText(m_Root.Path() / "day" / "14_05_09_0023_2.mfd", Description("Mixed File", 0));
    m_Manager->ExecuteLocalStorageCommand(Command(ectGetRecordingsList, L"day/"), nullptr);
    const auto Lists = m_pLists->Lists();
    ASSERT_EQ(1u, Lists.size());
    ASSERT_EQ(1u, Lists[0].m_MediaFiles.size());
    // The reply repeats the directory as it was asked for, including the trailing slash.
    EXPECT_EQ(L"day/", Lists[0].m_wsDirectory);
    EXPECT_EQ(23, Lists[0].m_MediaFiles[0].m_iDeviceID);
    EXPECT_EQ(1, Lists[0].m_MediaFiles[0].m_iVideoChannel);
    EXPECT_EQ(0, Lists[0].m_MediaFiles[0].m_iAudioChannel);
}

TEST_F(StorageCommandsTest, ABrokenDescriptionIsLeftOutAndTheRestStillSent)
{
    WriteText(m_Root.Path() / "d" / "12_00_00_0001_1.mfd", "<not xml");
    WriteText(m_Root.Path() / "d" / "EventsLog_2026_12_14.txt", "e");
    m_Manager->ExecuteLocalStorageCommand(Command(ectGetRecordingsList, L"d"), nullptr);
    // The one recording of the folder is dropped, so two messages appear: one for the file and one
    // because no recording remains. The events log is not counted as a recording, and it still
    // makes a listing worth sending.
    EXPECT_EQ(1u, Logged("Media file with bad status rejected from list"));
    EXPECT_EQ(1u, Logged("No media files confirmed."));
    const auto Lists = m_pLists->Lists();
    ASSERT_EQ(1u, Lists.size());
    EXPECT_EQ((std::vector<std::wstring>{L"EventsLog_2026_12_14.txt"}), Names(Lists[0]));
}

TEST_F(StorageCommandsTest, AnEmptyDirectoryStillGetsItsReply)
{
    std::filesystem::create_directories(m_Root.Path() / "empty");
    m_Manager->ExecuteLocalStorageCommand(Command(ectGetRecordingsList, L"empty"), nullptr);
    // An empty folder is noted in the log but is no failure: a reply without entries still goes
    // out, so the requester learns the result.
    EXPECT_EQ(1u, Logged("Empty directory items list."));
    const auto Lists = m_pLists->Lists();
    ASSERT_EQ(1u, Lists.size());
    EXPECT_TRUE(Lists[0].m_MediaFiles.empty());
}

TEST_F(StorageCommandsTest, DirectoriesAndNamesOutsideTheRulesAreRefusedWithTheirCommandsMessage)
{
    // The folder "in" has to exist. Then "in/.." would lead to the real root, and its refusal
    // comes from the text of the path and not from a missing folder.
    MakeStorage("in");
    for (const wchar_t* wszDirectory : {L"..", L"in/..", L"in//x", L"/in"})
    {
        // None of these commands carries a usable file name, yet each logs the message about its
        // directory, so the directory is checked first. Four directories for each of the four
        // commands give the four messages counted below.
        m_Manager->ExecuteLocalStorageCommand(Command(ectGetRecordingsList, wszDirectory), nullptr);
        m_Manager->ExecuteLocalStorageCommand(Command(ectRenameRecording, wszDirectory), nullptr);
        m_Manager->ExecuteLocalStorageCommand(Command(ectDeleteRecording, wszDirectory), nullptr);
        m_Manager->ExecuteLocalStorageCommand(Command(ectDeleteDirectory, wszDirectory), nullptr);
    }
    EXPECT_EQ(4u, Logged("Send recordings list - invalid relative directory"));
    EXPECT_EQ(4u, Logged("Rename recording invalid relative directory"));
    EXPECT_EQ(4u, Logged("Delete recording invalid relative directory"));
    EXPECT_EQ(4u, Logged("Delete directory invalid relative directory"));
    // A refused command sends no listing, not even an empty one.
    EXPECT_TRUE(m_pLists->Lists().empty());

    SCaptureDeviceCommand Rename = Command(ectRenameRecording, L"in");
    Rename.m_wsName = L"..";
    Rename.m_wsNewName = L"x";
    EXPECT_FALSE(m_Manager->RenameRecording(Rename, nullptr));
    EXPECT_EQ(1u, Logged("Rename recording invalid file name"));
    // The old name is now valid, so the check goes on to the new name. A new name with a separator
    // would move the file to another folder and is refused.
    Rename.m_wsName = L"14_05_09_0017_1";
    Rename.m_wsNewName = L"../x";
    EXPECT_FALSE(m_Manager->RenameRecording(Rename, nullptr));
    EXPECT_EQ(1u, Logged("Rename recording invalid new file name"));
    SCaptureDeviceCommand Delete = Command(ectDeleteRecording, L"in");
    Delete.m_wsName = L"a/b";
    EXPECT_FALSE(m_Manager->DeleteRecording(Delete, nullptr));
    EXPECT_EQ(1u, Logged("Delete recording invalid file name"));
    EXPECT_TRUE(std::filesystem::exists(m_Root.Path() / "in" / "14_05_09_0017_1.mfd"));
}

TEST_F(StorageCommandsTest, RenameAndDeleteMoveTheWholeFamilyAndSendTheNewListing)
{
    MakeStorage("r");
    SCaptureDeviceCommand Rename = Command(ectRenameRecording, L"r");
    Rename.m_wsName = L"14_05_09_0017_1";
    Rename.m_wsNewName = L"kept";
    EXPECT_TRUE(m_Manager->RenameRecording(Rename, nullptr));
    // All files of the recording have to move together: a description left under the old name
    // would no longer match its media file.
    for (const char* szSuffix : {".mfd", ".mif", ".flv"})
    {
        EXPECT_TRUE(std::filesystem::exists(m_Root.Path() / "r" / (std::string("kept") + szSuffix)))
            << szSuffix;
        EXPECT_FALSE(
            std::filesystem::exists(m_Root.Path() / "r" / (std::string("14_05_09_0017_1") + szSuffix)));
    }
    ASSERT_EQ(1u, m_pLists->Lists().size());
    // Recordings come last in a listing, so the renamed one is the last entry.
    EXPECT_EQ(L"kept", m_pLists->Lists()[0].m_MediaFiles.back().m_wsName);

    SCaptureDeviceCommand Delete = Command(ectDeleteRecording, L"r");
    Delete.m_wsName = L"kept";
    EXPECT_TRUE(m_Manager->DeleteRecording(Delete, nullptr));
    EXPECT_EQ(1u, Logged("Delete Recording Manually"));
    EXPECT_FALSE(std::filesystem::exists(m_Root.Path() / "r" / "kept.mfd"));
    EXPECT_FALSE(std::filesystem::exists(m_Root.Path() / "r" / "kept.flv"));
    ASSERT_EQ(2u, m_pLists->Lists().size());
    // The full listing has 6 entries; without the deleted recording 5 remain.
    EXPECT_EQ(5u, m_pLists->Lists()[1].m_MediaFiles.size());
}

TEST_F(StorageCommandsTest, RenameOverAConnectionWithoutTheRightChangesNothing)
{
    MakeStorage();
    CMessagingConnectionContext* pMonitor = Monitor(edalActive);
    // The recording's device 17 is only watched ("Passive") by this user: modifying needs "Active".
    m_Manager->GetAccessRights()->AddDeviceLevel(17, edalPassive);
    SCaptureDeviceCommand Rename = Command(ectRenameRecording, L"");
    Rename.m_wsName = L"14_05_09_0017_1";
    Rename.m_wsNewName = L"renamed";
    // The command names device 3, for which the default level would be enough. The refusal shows
    // that the device is read from the recording itself and that its own level overrides the
    // default.
    EXPECT_FALSE(m_Manager->RenameRecording(Rename, pMonitor));
    EXPECT_EQ(1u, Logged("Server file access denied by device feature"));
    EXPECT_TRUE(std::filesystem::exists(m_Root.Path() / "14_05_09_0017_1.mfd"));
    EXPECT_TRUE(m_pLists->Lists().empty());

    m_Manager->GetAccessRights()->AddDeviceLevel(17, edalActive);
    m_Manager->GetAccessRights()->Reset();
    // After the reset the default level and the level of device 17 have to be given again before
    // the second attempt.
    pMonitor = Monitor(edalActive);
    m_Manager->GetAccessRights()->AddDeviceLevel(17, edalActive);
    EXPECT_TRUE(m_Manager->RenameRecording(Rename, pMonitor));
    EXPECT_TRUE(std::filesystem::exists(m_Root.Path() / "renamed.mfd"));
    EXPECT_EQ(1u, m_pLists->Lists().size());
}

// Storage source 2 names a folder of its own, checked like the recordings; renaming and deleting
// there is maintenance.
TEST_F(StorageCommandsTest, SoftwareUpdatesHaveTheirOwnFolderAndTheSameChecks)
{
    // The same recording lies in the root and in the updates folder, so a command that worked in
    // the wrong one would be noticed by the files that changed.
    MakeStorage();
    MakeStorage("Software Updates");
    // Both commands use an empty directory, which here means the top of the folder chosen by the
    // storage source. A type other than renaming is run as a deletion.
    const auto Change = [&](ECommandType Type, CMessagingConnectionContext* pSource)
    {
        SCaptureDeviceCommand Record = Command(Type, L"");
        Record.m_essStorageSource = essSoftwareUpdate;
        Record.m_wsName = L"14_05_09_0017_1";
        Record.m_wsNewName = L"renamed";
        return Type == ectRenameRecording ? m_Manager->RenameRecording(Record, pSource)
                                          : m_Manager->DeleteRecording(Record, pSource);
    };
    const std::filesystem::path Updates = m_Root.Path() / "Software Updates";
    // No rights, and the rights to change device 17's recordings: neither changes an update.
    CMessagingConnectionContext* pNobody = Monitor(edalForbidden);
    EXPECT_FALSE(Change(ectRenameRecording, pNobody));
    EXPECT_FALSE(Change(ectDeleteRecording, pNobody));
    m_Manager->GetAccessRights()->Reset();
    CMessagingConnectionContext* pActive = Monitor(edalActive);
    m_Manager->GetAccessRights()->AddDeviceLevel(17, edalActive);
    // These rights would be enough to rename the recording of device 17 in the root. They do not
    // count for the updates folder, even though the file there has the same name and describes the
    // same device.
    EXPECT_FALSE(Change(ectRenameRecording, pActive));
    EXPECT_FALSE(Change(ectDeleteRecording, pActive));
    // Two monitors with two commands each make four refusals, all with the same message.
    EXPECT_EQ(4u, Logged("Server file access denied to software updates"));
    for (const std::filesystem::path& Folder : {m_Root.Path(), Updates})
        for (const char* szSuffix : {".mfd", ".mif", ".flv"})
            EXPECT_TRUE(std::filesystem::exists(Folder / (std::string("14_05_09_0017_1") + szSuffix)))
                << Folder << szSuffix;
    EXPECT_TRUE(m_pLists->Lists().empty());

    // The maintenance level renames there, and only there.
    m_Manager->GetAccessRights()->Reset();
    CMessagingConnectionContext* pMaintainer = Monitor(edalAdministrative);
    EXPECT_TRUE(Change(ectRenameRecording, pMaintainer));
    EXPECT_TRUE(std::filesystem::exists(Updates / "renamed.mfd"));
    // The update was renamed and its namesake in the root was not, so the storage source decided
    // which folder was used.
    EXPECT_TRUE(std::filesystem::exists(m_Root.Path() / "14_05_09_0017_1.mfd"));
    EXPECT_FALSE(std::filesystem::exists(m_Root.Path() / "renamed.mfd"));
}

// Whatever the machine role, a command that came over a connection is checked file by file.
TEST_F(StorageCommandsTest, EveryRoleOverAConnectionListsOnlyWhatTheUserMaySee)
{
    MakeStorage();
    CMessagingConnectionContext* pMonitor = Monitor(edalActive);
    // Device 17's locations and recordings are hidden from this user, and diagnostic logs need the
    // administrative level.
    m_Manager->GetAccessRights()->AddDeviceLevel(17, edalSearchable);
    // The role is part of the command, so the sender chooses it. The three listings must be equal,
    // which shows that the connection decides on the check and the role does not.
    for (int32_t iRole : {emrDevice, emrServer, emrLocal})
    {
        m_Manager->ExecuteLocalStorageCommand(Command(ectGetRecordingsList, L"", iRole), pMonitor);
    }
    const auto Lists = m_pLists->Lists();
    ASSERT_EQ(3u, Lists.size());
    for (const SMonitorMessage& Reply : Lists)
    {
        EXPECT_EQ((std::vector<std::wstring>{L"a_folder", L"b_folder", L"StillImage_20130105_000001.jpg"}),
                  Names(Reply));
    }
    // Each listing leaves out the locations log, the diagnostic log and the recording, but this
    // message appears once per listing; the two logs are dropped without it.
    EXPECT_EQ(3u, Logged("Media file with no permission rejected from list"));
    // The process's own commands see everything.
    m_Manager->ExecuteLocalStorageCommand(Command(ectGetRecordingsList, L"", emrLocal), nullptr);
    EXPECT_EQ(6u, m_pLists->Lists().back().m_MediaFiles.size());
}

TEST_F(StorageCommandsTest, DeletingATwoPartDirectorySendsTheListingOfItsFirstPart)
{
    MakeStorage("2026/12");
    std::filesystem::create_directories(m_Root.Path() / "2026" / "11");
    // The folder holds files and subfolders, so the deletion has to take its whole content with
    // it.
    EXPECT_TRUE(m_Manager->DeleteRecordingDirectory(Command(ectDeleteDirectory, L"2026/12"), nullptr));
    EXPECT_FALSE(std::filesystem::exists(m_Root.Path() / "2026" / "12"));
    EXPECT_EQ(1u, Logged("Delete Recording Directory Manually"));
    const auto Lists = m_pLists->Lists();
    ASSERT_EQ(1u, Lists.size());
    // The listing sent is that of the parent, the first part with a slash added: "2026/12" gives
    // "2026/". Its sibling "11" is there to show that the rest of the year was kept.
    EXPECT_EQ(L"2026/", Lists[0].m_wsDirectory);
    EXPECT_EQ((std::vector<std::wstring>{L"11"}), Names(Lists[0]));
}

// The storage root is never deleted, not even by the process itself; listing it stays allowed.
TEST_F(StorageCommandsTest, DeletingTheStorageRootIsRefused)
{
    MakeStorage();
    // All four texts are accepted as relative directories and name the root, so deletion needs its
    // own check for the root beyond the check of the path.
    for (const wchar_t* wszRoot : {L"", L".", L"./", L"./."})
    {
        EXPECT_FALSE(
            m_Manager->DeleteRecordingDirectory(Command(ectDeleteDirectory, wszRoot, emrLocal), nullptr))
            << wszRoot;
    }
    EXPECT_EQ(4u, Logged("Delete directory invalid relative directory"));
    EXPECT_EQ(0u, Logged("Delete Recording Directory Manually"));
    EXPECT_TRUE(std::filesystem::exists(m_Root.Path() / "14_05_09_0017_1.mfd"));
    // The same text that was refused for deletion lists the root with all 6 entries.
    m_Manager->ExecuteLocalStorageCommand(Command(ectGetRecordingsList, L"."), nullptr);
    ASSERT_EQ(1u, m_pLists->Lists().size());
    EXPECT_EQ(6u, m_pLists->Lists()[0].m_MediaFiles.size());
}

TEST_F(StorageCommandsTest, DeletingADirectoryOverAConnectionNeedsTheCommandsLevel)
{
    std::filesystem::create_directories(m_Root.Path() / "old");
    CMessagingConnectionContext* pMonitor = Monitor(edalPassive);
    // The level is that of the user's default rights and is not looked up in any recording: the
    // folder is empty, so there is no device to ask about.
    EXPECT_FALSE(m_Manager->DeleteRecordingDirectory(Command(ectDeleteDirectory, L"old"), pMonitor));
    EXPECT_EQ(1u, Logged("Delete directory permission denied"));
    EXPECT_TRUE(std::filesystem::exists(m_Root.Path() / "old"));
    // The change reaches the conversation that is already open; the same monitor succeeds without
    // a new one being made.
    m_Manager->GetAccessRights()->SetDefaultLevel(edalActive);
    EXPECT_TRUE(m_Manager->DeleteRecordingDirectory(Command(ectDeleteDirectory, L"old"), pMonitor));
    EXPECT_FALSE(std::filesystem::exists(m_Root.Path() / "old"));
}

TEST_F(StorageCommandsTest, WithoutAStorageRootNothingOfTheMachineIsListedOrDeleted)
{
    m_Manager->GetRecordersStorageSettings()->m_wsRootDirectory.clear();
    // Joined to an empty root, "tmp" could turn into the machine's own folder of that name. The
    // reply has to be empty and its free space 0, not the figure of a system volume.
    m_Manager->ExecuteLocalStorageCommand(Command(ectGetRecordingsList, L"tmp"), nullptr);
    const auto Lists = m_pLists->Lists();
    ASSERT_EQ(1u, Lists.size());
    EXPECT_TRUE(Lists[0].m_MediaFiles.empty());
    EXPECT_EQ(0, Lists[0].m_iFreeSpaceMBytes);
    EXPECT_FALSE(m_Manager->DeleteRecordingDirectory(Command(ectDeleteDirectory, L"tmp"), nullptr));
}

TEST_F(StorageCommandsTest, DeferredCommandsRunInOrderFromOneTask)
{
    MakeStorage("q");
    // This scheduler runs its tasks when Poll() is called, so the test can look at the state
    // between queueing and running.
    CStickyPtr<CManualClockScheduler> Second(new AutoDeleteThreadObjectImpl<CManualClockScheduler>());
    m_Manager->SetDeferredStorageCommands(Second.Get());
    m_Manager->QueueOrExecuteLocalStorageCommand(Command(ectGetRecordingsList, L"q"), nullptr);
    m_Manager->QueueOrExecuteLocalStorageCommand(Command(ectGetRecordingsList, L"q/a_folder"), nullptr);
    EXPECT_TRUE(m_pLists->Lists().empty());
    // Two commands are waiting but only one task is scheduled: the first command schedules the
    // drain, and the second just joins the commands queue.
    EXPECT_EQ(1, Second->GetQueueLength());
    // One run of the task empties the commands queue in the order of arrival, which the
    // directories of the two replies show.
    Second->Poll();
    const auto Lists = m_pLists->Lists();
    ASSERT_EQ(2u, Lists.size());
    EXPECT_EQ(L"q", Lists[0].m_wsDirectory);
    EXPECT_EQ(L"q/a_folder", Lists[1].m_wsDirectory);
    EXPECT_EQ(0, m_Manager->GetCommandsQueue()->GetLength());
    EXPECT_EQ(0, Second->GetQueueLength());
    // Without a second scheduler the next command runs inside the call, so its listing is there
    // without another Poll().
    m_Manager->SetDeferredStorageCommands(nullptr);
    m_Manager->QueueOrExecuteLocalStorageCommand(Command(ectGetRecordingsList, L"q"), nullptr);
    EXPECT_EQ(3u, m_pLists->Lists().size());
}

TEST(StorageDeferredReleaseTest, AQueuedDrainLeavesTheSecondSchedulerAtRelease)
{
    // Declared before the manager and therefore destroyed after it; the scheduler must still exist
    // when the manager removes its task.
    CStickyPtr<CManualClockScheduler> Second(new AutoDeleteThreadObjectImpl<CManualClockScheduler>());
    CManagerHolder Manager = MakeTestManager();
    Manager->SetPacketPoolSize(16);
    Manager->Start();
    Manager->SetDeferredStorageCommands(Second.Get());
    SCaptureDeviceCommand List;
    List.m_ectType = ectGetRecordingsList;
    List.m_wsDirectory = L"q";
    Manager->QueueOrExecuteLocalStorageCommand(List, nullptr);
    Manager->QueueOrExecuteLocalStorageCommand(List, nullptr);
    // The drain task is identified by its function and the manager's address as a number. The
    // address is taken now, so that the same search can be repeated after the release.
    const uintptr_t uiManager = reinterpret_cast<uintptr_t>(Manager.Get());
    ASSERT_TRUE(Second->FindTaskWithParameters(
        nullptr, &CMessagingProtocolManagement::TimerTaskDrainStorageCommands, uiManager, 0));
    Manager->ReleaseAllResources();
    EXPECT_FALSE(Second->FindTaskWithParameters(
        nullptr, &CMessagingProtocolManagement::TimerTaskDrainStorageCommands, uiManager, 0));
    // Removing the task is not enough: the two commands it would have run are dropped from the
    // commands queue as well.
    EXPECT_EQ(0, Manager->GetCommandsQueue()->GetLength());
    // With the manager gone, a drain left queued would run on freed memory.
    Manager = nullptr;
    Second->Poll();
}

TEST(StorageRecordingSwitchTest, RecordingOnAndOffReachTheRecorders)
{
    SFactoryLog Log;
    CSwitchFactory Factory(Log);
    CManagerHolder Manager = MakeTestManager();
    // The factory is set before Start(), so the recorders the manager creates come from it. It is
    // declared before the manager and outlives it.
    Manager->SetSubsystemsFactory(&Factory);
    Manager->SetPacketPoolSize(16);
    Manager->Start();
    SCaptureDeviceCommand Command;
    Command.m_iDeviceID = 5;
    Command.m_iIndex = 77;
    Command.m_ectType = ectStartRecording;
    Manager->ExecuteLocalStorageCommand(Command, nullptr);
    Command.m_ectType = ectStopRecording;
    Manager->ExecuteLocalStorageCommand(Command, nullptr);
    // The pointer stays null if the manager never asked the factory for recorders, so this stops
    // the test before the next line follows it.
    ASSERT_NE(nullptr, Factory.m_pRecorders);
    // Starting passes the device number 5, while stopping passes the command's index 77 and not
    // the device. Both carry the reasons value 1.
    EXPECT_EQ((std::vector<std::string>{"set 5 1", "stop 77 1 1"}), Factory.m_pRecorders->m_Calls);
    Manager->ReleaseAllResources();
}

// Who may fetch a stored file, as one table: software updates need no login, a file of no device
// needs the default level, a device's files the level of their feature on that device.
TEST_F(StorageCommandsTest, StoredFileAccessFollowsTheCategoryTheDeviceAndItsFeature)
{
    MakeStorage();
    // Neither the description nor the name gives a device here, so access to this file falls back
    // to the default level.
    WriteText(m_Root.Path() / "orphan.mfd", Description("Video File", 0));
    WriteText(m_Root.Path() / "orphan.flv", "media");
    struct SCase
    {
        int32_t iCategory;
        const wchar_t* wszName;
        int32_t iDefaultLevel;
        int32_t iDevice17Level; // 0: none given
        bool bAllowed;
        const char* szLogged;
        // The default lets the rows for files in the root leave this field out; the rows with a
        // folder come after them.
        const wchar_t* wszDirectory = L"";
    };
    // The level on a device replaces the default in both directions: device 17 at "Passive" opens
    // its recording although the default is forbidden, and a lower level closes it although the
    // default is administrative. The level needed depends on the kind of file: "LocationAware"
    // opens the locations log but not the recording. A file that fits no kind is refused even to
    // an administrator.
    const SCase Cases[] = {
        {essSoftwareUpdate, L"anything.bin", edalForbidden, 0, true, nullptr},
        {essRecording, L"orphan.flv", edalPassive, 0, true, nullptr},
        {essRecording, L"orphan.flv", edalAware, 0, false, "Server file access denied by default permission"},
        {essRecording, L"14_05_09_0017_1.flv", edalForbidden, edalPassive, true, nullptr},
        {essRecording, L"14_05_09_0017_1.flv", edalAdministrative, edalLocationAware, false,
         "Server file access denied by device feature"},
        {essRecording, L"DeviceLocations_17.txt", edalForbidden, edalLocationAware, true, nullptr},
        {essRecording, L"DeviceLocations_17.txt", edalForbidden, edalAware, false,
         "Server file access denied by device feature"},
        {essRecording, L"notes.txt", edalAdministrative, 0, false,
         "Server file access denied of unidentified file"},
        // A file a peer published has no description: the device of its folder, or none.
        {essDownloads, L"09_05_07_report.pdf", edalPassive, 0, true, nullptr, L"2026/12 December/14"},
        {essDownloads, L"09_05_07_report.pdf", edalAware, 0, false,
         "Server file access denied by default permission", L"2026/12 December/14"},
        {essDownloads, L"09_05_07_report.pdf", edalForbidden, edalPassive, true, nullptr,
         L"Device 17/2026/12 December/14"},
        {essDownloads, L"09_05_07_report.pdf", edalAdministrative, edalAware, false,
         "Server file access denied by device feature", L"Device 17/2026/12 December/14"},
    };
    for (const SCase& Case : Cases)
    {
        // Clears the level a previous row gave to device 17, which would otherwise decide rows
        // that give none.
        m_Manager->GetAccessRights()->Reset();
        CMessagingConnectionContext* pMonitor = Monitor(Case.iDefaultLevel);
        if (Case.iDevice17Level != 0)
            m_Manager->GetAccessRights()->AddDeviceLevel(17, Case.iDevice17Level);
        // Several rows expect the same text and the logger keeps all messages, so the count before
        // the call is needed to see that this row added exactly one.
        const size_t uBefore = Case.szLogged != nullptr ? Logged(Case.szLogged) : 0;
        EXPECT_EQ(Case.bAllowed,
                  m_Manager->IsLocalServerFileAccessAllowed(pMonitor, Case.iCategory, Case.wszDirectory,
                                                            Case.wszName, L"TVX Download", 0, edalPassive))
            << std::string(Case.wszName, Case.wszName + wcslen(Case.wszName)) << " " << Case.iDefaultLevel;
        if (Case.szLogged != nullptr)
        {
            EXPECT_EQ(uBefore + 1, Logged(Case.szLogged)) << Case.szLogged;
        }
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// A section is written beside its source: its folder must stay inside the storage root, and the
// requester must be allowed to modify the recordings of the named recording's device.
TEST_F(StorageCommandsTest, ASectionNeedsASafeFolderAndTheRightToModifyTheDevicesRecordings)
{
    MakeStorage();
    struct SCase
    {
        const wchar_t* m_wszDirectory;
        const wchar_t* m_wszName;
        int32_t m_iDeviceLevel;
        const char* m_szLogged;
    };
    // The first two rows have an empty name and expect the directory's message alone, so the
    // directory is checked before the name. The third row shows that the highest level does not
    // excuse a name with a separator. The last two differ in the level on device 17 alone.
    for (const SCase& Case :
         {SCase{L"../outside", L"", edalAdministrative, "Media section invalid relative directory"},
          SCase{L"/tmp", L"", edalAdministrative, "Media section invalid relative directory"},
          SCase{L"", L"../14_05_09_0017_1", edalAdministrative, "Media section invalid file name"},
          // Device 17 (from the recording) is only watched by this user.
          SCase{L"", L"14_05_09_0017_1", edalPassive, "Media section denied by device feature"},
          SCase{L"", L"14_05_09_0017_1", edalActive, nullptr}})
    {
        SCOPED_TRACE(WideToUtf8(Case.m_wszDirectory) + " " + WideToUtf8(Case.m_wszName));
        m_Manager->GetAccessRights()->Reset();
        CMessagingConnectionContext* pMonitor = Monitor(edalActive);
        m_Manager->GetAccessRights()->AddDeviceLevel(17, Case.m_iDeviceLevel);
        // Both device numbers in the command are 3, whose level would be the default "Active". The
        // refusal at "Passive" can therefore come only from device 17, found through the
        // recording's name.
        SCaptureDeviceCommand Section = Command(ectCloneMediaSection, Case.m_wszDirectory);
        Section.m_wsName = Case.m_wszName;
        Section.m_iSourceDeviceID = 3;
        // Remembers how many messages exist, so that those of earlier rows are skipped and the
        // counts below belong to this call.
        const size_t uBefore = m_Logger->Messages().size();
        m_Manager->ExtractMediaSection(Section, pMonitor);
        const auto All = m_Logger->Messages();
        std::vector<std::string> Texts;
        for (size_t u = uBefore; u < All.size(); ++u)
            Texts.push_back(All[u].m_sText);
        // All three texts are counted in every row: a refusal must give its own message once and
        // neither of the others, and the permitted row must give none of them.
        for (const char* szText :
             {"Media section invalid relative directory", "Media section invalid file name",
              "Media section denied by device feature"})
        {
            // The null test has to come first, because comparing a std::string with a null pointer
            // is undefined.
            const bool bExpected = Case.m_szLogged != nullptr && std::string(szText) == Case.m_szLogged;
            EXPECT_EQ(bExpected ? 1 : 0, std::count_if(Texts.begin(), Texts.end(),
                                                       [&](const std::string& s)
                                                       { return s.find(szText) != std::string::npos; }))
                << szText;
        }
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
