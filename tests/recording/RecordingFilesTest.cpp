// The file family of a recording: base names, the format choice, the ".mfd" description checked
// by xmllint and python3's XML reader, the summary's times from a real ".mif", the stored-file
// identification, and renaming and deleting families, with crafted descriptions and names that
// try to reach outside their folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "foundation/MediaIndexEntry.h"
#include "foundation/SystemUtilities.h"
#include "recording/RecordingFiles.h"
#include "records/CaptureDeviceStatus.h"
#include "records/DeviceEnumerations.h"
#include "records/MediaRecorderConfiguration.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

namespace fs = std::filesystem;
using test::CTemporaryDirectory;
using test::RunShell;

// Runs the static functions of CRecordingFiles on real files; each test that touches the disk
// makes its own CTemporaryDirectory, so no files pass from one test to another. VideoDescription
// builds a description in memory, WriteMediaFileDescription stores it as the ".mfd", WriteIndex
// puts a ".mif" beside it, and WriteText makes the other members and the broken contents. The
// calls under test get a folder and base name, or a path without extension, and find the rest of
// the family from that. Inside a test the order of steps matters, since later steps work on the
// files that earlier ones left.
void WriteText(const fs::path& Path, const std::string& sText)
{
    test::WriteWholeFile(Path.string(), std::vector<uint8_t>(sText.begin(), sText.end()));
}

// A ".mif" of kind 2 with one frame and an end record at uiEndTime µs.
void WriteIndex(const fs::path& Path, uint64_t uiEndTime)
{
    // ASSERT_TRUE returns from the function it stands in, so this helper has to return void; a
    // failure here marks the test as failed, but the calling test runs on.
    CFileAccess File;
    ASSERT_TRUE(File.Open(Path.wstring().c_str(), efomCreateAlways, false));
    SMediaIndexEntry Entry;
    Entry.Clear();
    // One entry object writes the header and both records, so the kind is set before the header
    // goes out.
    Entry.m_iKind = emikTimedWithFlags;
    ASSERT_TRUE(Entry.WriteFileHeader(&File));
    Entry.m_iType = 2;
    Entry.m_uiSize = 10;
    ASSERT_TRUE(Entry.Write(&File));
    // The end record sits right behind the frame's 10 bytes and has size 0; what it adds is the
    // time, from which the summary takes the duration.
    Entry.m_iType = 8;
    Entry.m_uiTime = uiEndTime;
    Entry.m_uiFileOffset = 10;
    Entry.m_uiSize = 0;
    ASSERT_TRUE(Entry.Write(&File));
    File.Close();
}

// The start at 23:30 lets an hour's recording cross midnight, and video index 1 differs from the
// index 0 that a name ending in "_1" stands for, so a test can tell which of the two was used.
SMediaFileDescription VideoDescription(int32_t iDeviceID)
{
    SMediaFileDescription Description;
    Description.m_wsMediaFileExtension = L".mp4";
    Description.m_iDeviceID = iDeviceID;
    Description.m_StartingTime = SDateTime(2024, 3, 5, 23, 30, 0);
    Description.m_bHasVideo = true;
    Description.m_VideoChannel.m_iIndex = 1;
    Description.m_VideoChannel.m_iWidth = 640;
    Description.m_emftType = emftVideoFile;
    return Description;
}

TEST(RecordingFilesTest, BaseNames)
{
    // The one-digit minute and second show the padding to two digits.
    const SDateTime Local(2024, 3, 5, 14, 5, 9);
    // Without names the device is padded to four digits and the channel counts from one: device
    // 17, channel 0 gives "0017_1".
    EXPECT_EQ(CRecordingFiles::MakeBaseName(Local, 17, 0, false, L"Car 12", L"Front cam"),
              L"14_05_09_0017_1");
    EXPECT_EQ(CRecordingFiles::MakeBaseName(Local, 17, 0, true, L"Car 12", L"Front cam"),
              L"14_05_09_Car_12_Front_cam");
    // When there are no names to use, device and channel number take their places, here without
    // padding: 17 and 2 + 1 give "17_3".
    EXPECT_EQ(CRecordingFiles::MakeBaseName(Local, 17, 2, true, L"", L""), L"14_05_09_17_3");
    // Each character that may not stand in a name becomes one underscore: the four in "/../" and
    // the accented letter give "a____b_", then the separator and "x" follow.
    EXPECT_EQ(CRecordingFiles::MakeBaseName(Local, 17, 0, true, L"a/../b\u00e9", L"x"),
              L"14_05_09_a____b__x");
    // A name that would be too long is not cut; the whole base name falls back to the numeric
    // form.
    EXPECT_EQ(CRecordingFiles::MakeBaseName(Local, 17, 0, true, std::wstring(200, L'N'), L"x"),
              L"14_05_09_0017_1");
    EXPECT_EQ(CRecordingFiles::MakeBaseName(Local, 17, 0, true, std::wstring(104, L'N'), L"x"),
              L"14_05_09_" + std::wstring(104, L'N') + L"_x");
    // 119 characters are the most a name may have.
    EXPECT_EQ(CRecordingFiles::MakeBaseName(Local, 17, 0, true, std::wstring(108, L'N'), L"x").size(), 119u);
    // The time part takes 9 characters and "_x" takes 2, so 108 letters reach 119 and still fit,
    // while 109 reach 120 and bring the numeric form.
    EXPECT_EQ(CRecordingFiles::MakeBaseName(Local, 17, 0, true, std::wstring(109, L'N'), L"x"),
              L"14_05_09_0017_1");

    // The -1 values show that the call filled each output, since a parsed channel may well be 0.
    int32_t iHour = -1, iMinute = -1, iSecond = -1, iDevice = -1, iChannel = -1;
    ASSERT_TRUE(CRecordingFiles::GetMediaInfoFromBaseFileName(L"14_05_09_0017_1", iHour, iMinute, iSecond,
                                                              iDevice, iChannel));
    // The channel comes back counted from zero, so "_1" gives 0, the reverse of what MakeBaseName
    // does.
    EXPECT_EQ(std::vector<int32_t>({iHour, iMinute, iSecond, iDevice, iChannel}),
              std::vector<int32_t>({14, 5, 9, 17, 0}));
    // In turn: a device that is not a number, a missing channel, a field too many, digits grouped
    // wrongly, an empty device and an empty channel.
    for (const wchar_t* wszBad : {L"14_05_09_Car_1", L"14_05_09_0017", L"14_05_09_0017_1_2",
                                  L"1_405_09_0017_1", L"14_05_09__1", L"14_05_09_0017_"})
    {
        // Wrapping the wide name in a path lets the message stream print it as text.
        EXPECT_FALSE(
            CRecordingFiles::GetMediaInfoFromBaseFileName(wszBad, iHour, iMinute, iSecond, iDevice, iChannel))
            << fs::path(wszBad);
    }
}

TEST(RecordingFilesTest, FormatChoiceForMixedAndVideoOnlyRecordings)
{
    CMediaRecorderConfiguration Configuration;
    CCaptureDeviceStatus Status;
    std::wstring wsExtension;
    struct SCase
    {
        EMediaFileFormat emffConfigured;
        EMediaFileFormat emffChosen;
        const wchar_t* wszExtension;
    };
    // With both audio and video only FLV, AVI and MP4 come out: Any and Raw turn into FLV, and WAV
    // turns into AVI.
    const SCase Mixed[] = {{emffAny, emffFLV, L".flv"},
                           {emffRaw, emffFLV, L".flv"},
                           {emffWAV, emffAVI, L".avi"},
                           {emffMP4, emffMP4, L".mp4"},
                           {emffAVI, emffAVI, L".avi"}};
    for (const SCase& Case : Mixed)
    {
        Configuration.m_emffAudioVideoFileFormat = Case.emffConfigured;
        // The first argument is the audio channel and the second the video channel, with -1 for
        // none; having both selects the audio-video setting of the configuration.
        EXPECT_EQ(CRecordingFiles::ChooseFileFormat(0, 0, Configuration, Status, 0, wsExtension),
                  Case.emffChosen);
        EXPECT_EQ(wsExtension, Case.wszExtension);
    }
    // Without an audio channel the video setting decides and comes back unchanged, even WAV, which
    // the mixed case turns into AVI.
    Configuration.m_emffVideoFileFormat = emffWAV;
    EXPECT_EQ(CRecordingFiles::ChooseFileFormat(-1, 0, Configuration, Status, 0, wsExtension), emffWAV);
    EXPECT_EQ(wsExtension, L"");
    Configuration.m_emffVideoFileFormat = emffMP4;
    EXPECT_EQ(CRecordingFiles::ChooseFileFormat(-1, 0, Configuration, Status, 0, wsExtension), emffMP4);
    EXPECT_EQ(wsExtension, L".mp4");
}

TEST(RecordingFilesTest, FormatChoiceForAudioOnlyRecordings)
{
    CMediaRecorderConfiguration Configuration;
    CCaptureDeviceStatus Status;
    // The cases ask for audio channel 1, so two entries must exist; using the second one also
    // shows that the index is honoured.
    Status.m_AudioChannels.resize(2);
    struct SCase
    {
        int32_t m_iCompression;
        EMediaFileFormat m_emffConfigured;
        EMediaFileFormat m_emffChosen;
        const wchar_t* m_wszExtension;
    };
    // Any and WAV record as Raw; Raw PCM becomes a WAV file; the containers stay.
    const SCase Cases[] = {
        {5, emffAny, emffRaw, L".AAC"}, {3, emffRaw, emffRaw, L".G726"}, {1, emffWAV, emffRaw, L".PCMA"},
        {4, emffRaw, emffWAV, L".WAV"}, {4, emffAny, emffWAV, L".WAV"},  {4, emffWAV, emffWAV, L".WAV"},
        {5, emffFLV, emffFLV, L".flv"}, {5, emffAVI, emffAVI, L".avi"},  {4, emffMP4, emffMP4, L".mp4"}};
    for (const SCase& Case : Cases)
    {
        // The algorithm shows in the extension only for raw recordings, as 5 gives ".AAC" and 3
        // gives ".G726". Algorithm 4 also moves the format itself to WAV, while FLV, AVI and MP4
        // keep their own extension whatever the algorithm.
        Status.m_AudioChannels[1].m_iCompressionAlgorithm = Case.m_iCompression;
        Configuration.m_emffAudioFileFormat = Case.m_emffConfigured;
        // Declared inside the loop so that the extension of the case before cannot satisfy the
        // check.
        std::wstring wsExtension;
        EXPECT_EQ(CRecordingFiles::ChooseFileFormat(1, -1, Configuration, Status, 0, wsExtension),
                  Case.m_emffChosen);
        EXPECT_EQ(wsExtension, Case.m_wszExtension) << Case.m_iCompression << " " << Case.m_emffConfigured;
    }
}

TEST(RecordingFilesTest, DescriptionIsValidXmlWithItsElementsInOrder)
{
    CTemporaryDirectory Directory;
    SMediaFileDescription Description = VideoDescription(17);
    Description.m_bLocalDevice = true;
    Description.m_bEncryption = true;
    Description.m_bHasAudio = true;
    Description.m_AudioChannel.m_iIndex = 0;
    // The type has to be set by hand to match the added audio channel; the description does not
    // derive it from the two flags.
    Description.m_emftType = emftMixedFile;
    const fs::path Path = Directory.Path() / "23_30_00_0017_2.mfd";
    ASSERT_TRUE(CRecordingFiles::WriteMediaFileDescription(Path.wstring(), Description));
    int iExit = -1;
    // With --noout a well-formed file prints nothing, so any output would be a complaint; the exit
    // code is checked as well.
    EXPECT_EQ(RunShell("xmllint --noout '" + Path.string() + "'", &iExit), "");
    EXPECT_EQ(iExit, 0);
    // The script cuts the namespace off each tag by splitting at "}" and prints the root, its
    // LocalDevice attribute, the children in file order and the starting time. A changed element
    // order therefore changes this one line of text.
    const std::string sOrder = RunShell(
        "python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
        "print(r.tag.split('}')[1], r.get('{urn:talvex:tvx}LocalDevice') or r.get('tvx:LocalDevice'), "
        "*[c.tag.split('}')[1] for c in r], r.find('{urn:talvex:tvx}StartingTime').text)\" '" +
        Path.string() + "'");
    EXPECT_EQ(sOrder,
              "MediaFileDescription True MediaFileExtension DeviceID StartingTime Encryption AudioChannel "
              "VideoChannel MediaFileType 2024/03/05 23:30:00\n");
    std::wstring wsExtension;
    // The reader takes the path without ".mfd", whereas the writer was given the full file name.
    ASSERT_TRUE(CRecordingFiles::ReadMediaFileExtension((Directory.Path() / "23_30_00_0017_2").wstring(),
                                                        wsExtension));
    EXPECT_EQ(wsExtension, L".mp4");
}

TEST(RecordingFilesTest, SummaryTimesFromTheIndex)
{
    CTemporaryDirectory Directory;
    const fs::path Base = Directory.Path() / "23_30_00_0017_1";
    // Device 0 and video index 1 both differ from what the name says (device 17, index 0), so the
    // checks below show which source won.
    SMediaFileDescription Description = VideoDescription(0);
    ASSERT_TRUE(CRecordingFiles::WriteMediaFileDescription(Base.wstring() + L".mfd", Description));

    SRecordingSummary Summary;
    // No index: no end, and the device and channel come from the numeric base name.
    ASSERT_TRUE(CRecordingFiles::GetMediaFileSummary(Base.wstring(), Summary));
    EXPECT_EQ(Summary.m_iType, emftVideoFile);
    EXPECT_EQ(Summary.m_wsStartingTime, L"2024/03/05 23:30:00");
    EXPECT_EQ(Summary.m_wsEndingTime, L"");
    EXPECT_EQ(Summary.m_iDeviceID, 17);
    EXPECT_EQ(Summary.m_iVideoIndex, 0); // from the name, over the descriptor's
    // The one channel number in the name went to the video side, as the type is a video file;
    // audio stays at -1.
    EXPECT_EQ(Summary.m_iAudioIndex, -1);
    EXPECT_EQ(Summary.m_wsExtension, L".mp4");

    // An hour across midnight.
    WriteIndex(fs::path(Base.string() + ".mif"), 3600ull * 1000000 + 999999);
    // A fresh summary keeps values of the previous read from passing as results of this one.
    Summary = SRecordingSummary();
    ASSERT_TRUE(CRecordingFiles::GetMediaFileSummary(Base.wstring(), Summary));
    // The index ends at 3600.999999 s; the fraction is dropped, not rounded, and 23:30 plus 3600 s
    // gives 00:30 on the next day.
    EXPECT_EQ(Summary.m_iDuration, 3600);
    EXPECT_EQ(Summary.m_wsEndingTime, L"2024/03/06 00:30:00");
    // Records after the end record (a frame, then a torn one) do not hide it.
    {
        // A record takes 25 bytes with its type in the last one, so this is one whole frame record
        // and 7 bytes of another. The reader must look back past both to find the end record.
        std::vector<uint8_t> Tail(25 + 7, 0);
        Tail[24] = 2;
        std::ofstream(Base.string() + ".mif", std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(Tail.data()), std::streamsize(Tail.size()));
    }
    Summary = SRecordingSummary();
    ASSERT_TRUE(CRecordingFiles::GetMediaFileSummary(Base.wstring(), Summary));
    EXPECT_EQ(Summary.m_iDuration, 3600);

    // A day or more, or under a second: duration 0, the end is the index's last write.
    uint64_t uiLastWrite = 10000000ull * (1709700000ull + 11644473600ull);
    // Both values sit right at the limits: 86400 s is the first duration that is too long, and
    // 999999 µs is one microsecond short of a full second.
    for (const uint64_t uiEnd : {86400ull * 1000000, 999999ull})
    {
        WriteIndex(fs::path(Base.string() + ".mif"), uiEnd);
        // Done after WriteIndex, because writing the file would set a newer time. The value counts
        // 100 ns steps since 1601, hence the Unix seconds are shifted by 11644473600 and
        // multiplied by ten million.
        ASSERT_TRUE(SetFileTimes((Base.wstring() + L".mif").c_str(), nullptr, nullptr, &uiLastWrite));
        SDateTime LastWrite;
        // The expected text goes through the local conversion, so the test holds in whatever time
        // zone it runs.
        ASSERT_TRUE(FileTimeToLocalDateTime(uiLastWrite, LastWrite));
        Summary = SRecordingSummary();
        ASSERT_TRUE(CRecordingFiles::GetMediaFileSummary(Base.wstring(), Summary));
        EXPECT_EQ(Summary.m_iDuration, 0) << uiEnd;
        EXPECT_EQ(Summary.m_wsEndingTime, DateTimeToStringW(LastWrite)) << uiEnd;
    }

    // A name that is not numeric leaves the device 0.
    const fs::path Named = Directory.Path() / "23_30_00_Car_Front";
    // The type remains a video file although the descriptor is gone, which is what lets the
    // numeric name below still supply a video channel.
    Description.m_bHasVideo = false;
    ASSERT_TRUE(CRecordingFiles::WriteMediaFileDescription(Named.wstring() + L".mfd", Description));
    Summary = SRecordingSummary();
    ASSERT_TRUE(CRecordingFiles::GetMediaFileSummary(Named.wstring(), Summary));
    EXPECT_EQ(Summary.m_iDeviceID, 0);
    EXPECT_EQ(Summary.m_iVideoIndex, -1);
    // Numeric name without a video descriptor: the channel comes from the name.
    const fs::path Numeric = Directory.Path() / "14_05_09_0017_1";
    ASSERT_TRUE(CRecordingFiles::WriteMediaFileDescription(Numeric.wstring() + L".mfd", Description));
    Summary = SRecordingSummary();
    ASSERT_TRUE(CRecordingFiles::GetMediaFileSummary(Numeric.wstring(), Summary));
    EXPECT_EQ(Summary.m_iDeviceID, 17);
    EXPECT_EQ(Summary.m_iVideoIndex, 0);
    EXPECT_EQ(Summary.m_iAudioIndex, -1);

    // Broken or typeless descriptions fail.
    WriteText(Directory.Path() / "bad.mfd", "<tvx:MediaFileDescription xmlns:tvx=\"urn:talvex:tvx\">");
    EXPECT_FALSE(CRecordingFiles::GetMediaFileSummary((Directory.Path() / "bad").wstring(), Summary));
    // This one is well-formed, so the failure comes from the type text and not from the parser.
    WriteText(Directory.Path() / "typeless.mfd",
              "<tvx:MediaFileDescription xmlns:tvx=\"urn:talvex:tvx\"><tvx:MediaFileType>Nonsense"
              "</tvx:MediaFileType></tvx:MediaFileDescription>");
    EXPECT_FALSE(CRecordingFiles::GetMediaFileSummary((Directory.Path() / "typeless").wstring(), Summary));
}

TEST(RecordingFilesTest, IdentifyStoredFiles)
{
    CTemporaryDirectory Directory;
    // The description says device 21 while the name says 17; the playback rows expect 21, so the
    // device must come from the ".mfd" and not from the name.
    ASSERT_TRUE(CRecordingFiles::WriteMediaFileDescription(
        (Directory.Path() / "14_05_09_0017_1.mfd").wstring(), VideoDescription(21)));
    struct SCase
    {
        std::string sName;
        bool bKnown;
        int32_t iDevice;
        int32_t iFeature;
    };
    // Only the ".mfd" exists on disk, so the text and picture files are known by name alone, and
    // ".TXT" shows that case counts. A media name needs its description: "14_05_09_0018_1.mp4" is
    // numeric but has none, and stays unknown.
    const SCase Cases[] = {
        {"DeviceLocations_5.txt", true, 5, edfViewLocation},
        {"DeviceEvents_6.txt", true, 6, edfViewEvents},
        {"DeviceLog_7.txt", true, 7, edfViewLog},
        {"transfers_list_8.txt", true, 8, edfViewFileTransfers},
        {"DeviceEvents_6.TXT", false, 0, 0},
        {"notes.txt", false, 0, 0},
        {"Motion_9.jpg", true, 9, edfWatchVideo},
        {"photo.jpg", false, 0, 0},
        {"14_05_09_0017_1.mp4", true, 21, edfPlayback},
        {"14_05_09_0017_1", true, 21, edfPlayback},
        {"14_05_09_0017_1.mif", true, 21, edfPlayback},
        {"14_05_09_0018_1.mp4", false, 0, 0},
    };
    for (const SCase& Case : Cases)
    {
        int32_t iDevice = -1;
        int32_t iFeature = -1;
        const bool bKnown =
            CRecordingFiles::IdentifyStoredFile((Directory.Path() / Case.sName).wstring(), iDevice, iFeature);
        EXPECT_EQ(bKnown, Case.bKnown) << Case.sName;
        // The outputs matter only for a known file; the zeros in the other rows are not compared.
        if (bKnown)
        {
            EXPECT_EQ(iDevice, Case.iDevice) << Case.sName;
            EXPECT_EQ(iFeature, Case.iFeature) << Case.sName;
        }
    }
}

TEST(RecordingFilesTest, FamiliesAreRenamedAndDeletedAsFarAsTheyGo)
{
    CTemporaryDirectory Directory;
    const fs::path Folder = Directory.Path();
    ASSERT_TRUE(
        CRecordingFiles::WriteMediaFileDescription((Folder / "a.mfd").wstring(), VideoDescription(17)));
    WriteText(Folder / "a.mp4", "media");
    // No index: what exists is renamed, the result is false.
    EXPECT_FALSE(CRecordingFiles::RenameRecordingFiles(Folder.wstring(), L"a", L"b"));
    // A false result does not undo anything: the members that were there already carry the new
    // name.
    EXPECT_TRUE(fs::exists(Folder / "b.mfd"));
    EXPECT_TRUE(fs::exists(Folder / "b.mp4"));
    // Supplies the index that was missing, under the new name, so that the next rename can
    // succeed.
    WriteIndex(Folder / "b.mif", 1000000);
    WriteText(Folder / "b.sig", "sig");
    EXPECT_TRUE(CRecordingFiles::RenameRecordingFiles(Folder.wstring(), L"b", L"c"));
    EXPECT_TRUE(fs::exists(Folder / "c.mif"));
    EXPECT_TRUE(fs::exists(Folder / "c.sig"));
    for (const wchar_t* wszBad : {L"../c", L"..", L".", L"", L"x/c"})
    {
        // The family "c" exists, so the refusal is due to the new name alone; names with a
        // separator, dot names and an empty name are turned down before any member moves, as the
        // deletion below still finds the family.
        EXPECT_FALSE(CRecordingFiles::RenameRecordingFiles(Folder.wstring(), L"c", wszBad))
            << fs::path(wszBad);
        EXPECT_FALSE(CRecordingFiles::DeleteRecordingFiles(Folder.wstring(), wszBad)) << fs::path(wszBad);
    }
    WriteText(Folder / "c.mp4.partial", "p");
    EXPECT_TRUE(CRecordingFiles::DeleteRecordingFiles(Folder.wstring(), L"c"));
    // An empty folder proves that the signature and the ".partial" file went along with
    // description, media and index.
    EXPECT_TRUE(fs::is_empty(Folder));
    // A plain file without a description is deleted as it is.
    WriteText(Folder / "notes.txt", "n");
    EXPECT_TRUE(CRecordingFiles::DeleteRecordingFiles(Folder.wstring(), L"notes.txt"));
    EXPECT_FALSE(fs::exists(Folder / "notes.txt"));
}

// Anything standing at a name of the family takes the base name, whatever it is; names that only
// share the base name's beginning, or stand in another folder, do not.
TEST(RecordingFilesTest, ABaseNameIsTakenByAnythingAtANameOfItsFamily)
{
    struct SCase
    {
        const char* m_szName; // what is made in the folder ("" for nothing)
        const char* m_szKind; // "file", "empty", "folder" or "link" (to nothing)
        bool m_bTaken;
    };
    // A link to nothing counts as taken, so the check has to look at the link itself; a test that
    // follows links, such as std::filesystem::exists, would report it as absent. The call asks
    // about ".H264" media, yet "r.WAV" takes the name too, while "r.mp4" does not.
    const SCase Cases[] = {
        {"", "", false},
        {"r.mfd", "file", true},
        {"r.mfd", "link", true},
        {"r.mif", "empty", true},
        {"r.mif.partial", "file", true},
        {"r.index", "file", true},
        {"r.H264", "folder", true},
        {"r.H264.partial", "file", true},
        {"r.header", "file", true},
        {"r.sig", "empty", true},
        {"r.WAV", "link", true},
        {"r.mp4", "file", false},  // the media of another format
        {"r2.mfd", "file", false}, // a longer base name
        {"r", "file", false},      // the base name alone
        {"sub/r.mfd", "file", false},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName + std::string(" ") + Case.m_szKind);
        // A new folder for each case, since an item left by an earlier one would take the name.
        CTemporaryDirectory Directory;
        const fs::path Folder = Directory.Path();
        const fs::path Item = Folder / Case.m_szName;
        if (*Case.m_szName != 0)
        {
            // Needed for "sub/r.mfd"; for the other names the parent is the temporary folder
            // itself and nothing is made.
            fs::create_directories(Item.parent_path());
            const std::string sKind = Case.m_szKind;
            if (sKind == "folder")
                fs::create_directory(Item);
            else if (sKind == "link")
                fs::create_symlink(Folder / "nowhere", Item);
            else
                WriteText(Item, sKind == "empty" ? "" : "x");
        }
        EXPECT_EQ(CRecordingFiles::IsBaseNameTaken((Folder / "r").wstring(), L".H264"), Case.m_bTaken);
    }
    // A folder that is not there holds no name.
    CTemporaryDirectory Directory;
    EXPECT_FALSE(CRecordingFiles::IsBaseNameTaken((Directory.Path() / "missing" / "r").wstring(), L".H264"));
}

TEST(RecordingFilesTest, CraftedDescriptionsAndLinksStayInTheirFolder)
{
    CTemporaryDirectory Outside;
    CTemporaryDirectory Storage;
    WriteText(Outside.Path() / "victim", "keep");
    WriteText(Outside.Path() / "victim.mfd", "keep");
    const fs::path Folder = Storage.Path();
    // Appended to the path of "r", this text climbs out of the storage folder to its parent and
    // down into the other temporary folder, which stands there when both share a parent.
    const std::string sEscape = "/../../" + Outside.Path().filename().string() + "/victim";
    SMediaFileDescription Description = VideoDescription(17);
    // The four kinds are a climbing path, an absolute path, a good extension with a climb behind
    // it, and an extension without its leading dot.
    for (const std::wstring& wsExtension : {fs::path(sEscape).wstring(), Outside.Wide("victim"),
                                            std::wstring(L".mp4/../../x"), std::wstring(L"mp4")})
    {
        Description.m_wsMediaFileExtension = wsExtension;
        // The writer accepts each of these extensions, so the refusal has to come from the reading
        // side.
        ASSERT_TRUE(CRecordingFiles::WriteMediaFileDescription((Folder / "r.mfd").wstring(), Description));
        std::wstring wsRead;
        EXPECT_FALSE(CRecordingFiles::ReadMediaFileExtension((Folder / "r").wstring(), wsRead))
            << fs::path(wsExtension);
        EXPECT_FALSE(CRecordingFiles::RenameRecordingFiles(Folder.wstring(), L"r", L"s"));
        // Not a recording then: only a plain file named "r" could go, and there is none.
        EXPECT_FALSE(CRecordingFiles::DeleteRecordingFiles(Folder.wstring(), L"r"));
        EXPECT_TRUE(fs::exists(Outside.Path() / "victim"));
    }
    // Family members that are links to outside files are left alone.
    Description.m_wsMediaFileExtension = L".mp4";
    ASSERT_TRUE(CRecordingFiles::WriteMediaFileDescription((Folder / "r.mfd").wstring(), Description));
    fs::create_symlink(Outside.Path() / "victim", Folder / "r.mp4");
    // Here the description itself is the link, so "q" does not count as a recording and its
    // deletion fails, unlike that of "r", whose description is a real file.
    fs::create_symlink(Outside.Path() / "victim.mfd", Folder / "q.mfd");
    // The result is true although the link "r.mp4" stays behind; a skipped link does not count as
    // a failure.
    EXPECT_TRUE(CRecordingFiles::DeleteRecordingFiles(Folder.wstring(), L"r"));
    EXPECT_FALSE(CRecordingFiles::DeleteRecordingFiles(Folder.wstring(), L"q"));
    EXPECT_TRUE(fs::exists(Outside.Path() / "victim"));
    EXPECT_TRUE(fs::exists(Outside.Path() / "victim.mfd"));
    EXPECT_TRUE(fs::is_symlink(Folder / "r.mp4"));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
