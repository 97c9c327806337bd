// Recordings list, recorder configuration with its folders on disk, and software-update configuration.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "RecordTestSupport.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/RecordingsList.h"
#include "records/SoftwareUpdatesConfiguration.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::SMessageDocument;

// The same Sync call writes when its second argument is true and reads when it is false, so one
// SRecordingsList fills the message and a second one is filled from it.
TEST(RecordingsListTest, RoundTripAndSearch)
{
    SRecordingsList List;
    // The first value is what FindRecording returns, and the other four are what it searches by.
    // The entries 5 and 6 agree in all but the last flag, so the lookups further down succeed only
    // if that flag takes part in the match.
    List.m_Recordings.push_back({5, 100, 0, -1, false});
    List.m_Recordings.push_back({6, 100, 0, -1, true});
    List.m_Recordings.push_back({7, 101, 1, 2, false});
    SMessageDocument Message;
    List.Sync(Message.m_Root, true);
    const std::string sText = Message.Text();
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:Recordings/tvx:Recording"), 3);
    // XPath positions start at 1, so Recording[3] is the entry with the first value 7, and the
    // expected 2 is its fourth value. NamespacedXPath keeps the predicate behind the rewritten
    // name test.
    EXPECT_EQ(
        test::XPathString(sText, "/tvx:Message/tvx:Recordings/tvx:Recording[3]/tvx:AudioChannel/@tvx:Index"),
        "2");
    EXPECT_EQ(test::XPathString(sText, "/tvx:Message/tvx:Recordings/tvx:Recording[2]/@tvx:Manual"), "True");

    SRecordingsList Read;
    // The target starts with one entry on purpose. Reading has to replace the list: if it
    // appended, there would be four entries instead of three and the comparison would fail.
    Read.m_Recordings.push_back({});
    Read.Sync(Message.m_Root, false);
    EXPECT_EQ(Read, List);

    EXPECT_EQ(List.FindRecording(100, 0, -1, false), 5);
    EXPECT_EQ(List.FindRecording(100, 0, -1, true), 6);
    // Entry 7 matches on 101, 1 and 2 but has the flag false, so one differing value is enough for
    // the result -1. The last lookup does the same with 3 in place of 2.
    EXPECT_EQ(List.FindRecording(101, 1, 2, true), -1);
    EXPECT_EQ(List.FindRecording(101, 1, 2, false), 7);
    EXPECT_EQ(List.FindRecording(101, 1, 3, false), -1);

    // An entry without its items reads as the initial entry.
    const XmlElement Bare = Message.m_Root.GetChild(L"tvx:Recordings", TVX_NAMESPACE_URI, false);
    // Bare refers to the element inside the message document, so removing and adding children here
    // changes what the next Sync reads.
    Bare.RemoveChildren(L"tvx:Recording");
    Bare.AddChild(L"tvx:Recording", TVX_NAMESPACE_URI);
    Read.Sync(Message.m_Root, false);
    // Read still holds the three entries of the first read, so a size of 1 also shows that they
    // were dropped. The assertion stops the test before index 0 is used on an empty list.
    ASSERT_EQ(Read.m_Recordings.size(), 1u);
    EXPECT_EQ(Read.m_Recordings[0], SRecordingEntry());
}

TEST(MediaRecorderConfigurationTest, DefaultsAsWritten)
{
    CMediaRecorderConfiguration Configuration;
    SMessageDocument Message;
    Configuration.ToXML(Message.m_Root);
    const std::string sText = Message.Text();
    // With --noout xmllint prints no document, so this checks only through the exit status that
    // the written text is well-formed.
    test::RunXmllint("--noout", sText);
    const std::string sRoot = "/tvx:Message/tvx:MediaRecorderConfig/";
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:RecordingEventTime"), "60");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:AudioFileFormat"), "Raw");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:VideoFileFormat"), "Raw");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:AudioVideoFileFormat"), "FLV");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:Encryption/@tvx:Enable"), "False");
    // Counting tells an absent attribute from an empty one. XPathString gives an empty string for
    // both, so it could not prove that no key was written.
    EXPECT_EQ(test::CountXPath(sText, sRoot + "tvx:Encryption/@tvx:Key"), 0);
    // The step "*" does not start with "tvx:", so NamespacedXPath passes it through unchanged and
    // child elements of any name are counted. The single one is the type, which means no
    // credentials are written beside it.
    EXPECT_EQ(test::CountXPath(sText, sRoot + "tvx:RemoteFileSystem/*"), 1);
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:RemoteFileSystem/tvx:RemoteFileSystemType"), "None");
    EXPECT_EQ(test::XPathString(sText, sRoot + "@tvx:SeparateDeviceFolders"), "False");
    EXPECT_EQ(test::CountXPath(sText, sRoot + "tvx:Downloads/@tvx:RootDirectory"), 1);
    EXPECT_EQ(Configuration.GetRecordType(), 8);
}

TEST(MediaRecorderConfigurationTest, EverySettingRoundTripsThroughXmllintFormat)
{
    CMediaRecorderConfiguration Configuration;
    Configuration.m_wsRootDirectory = L"/srv/recordings";
    Configuration.m_wsDownloadsRootDirectory = L"/srv/downloads";
    // This value is above 2147483647, the largest signed 32-bit number, so a narrowing on the way
    // to text or back would break the final comparison.
    Configuration.m_llFileSizeSplitThreshold = 4000000000LL;
    Configuration.m_iRecordingEventTime = 15;
    Configuration.m_iBufferSize = 65536;
    Configuration.m_iFileTimeSplitThreshold = 600;
    Configuration.m_bEnableFileSystemOptimizations = true;
    Configuration.m_bVerifyWrites = true;
    Configuration.m_bRecordIfMotionDetected = false;
    Configuration.m_bDeleteOldFiles = false;
    Configuration.m_bSignFiles = true;
    Configuration.m_bRecordLocations = false;
    Configuration.m_bRecordVideoOnAlarm = true;
    Configuration.m_bRecordAudioOnAlarm = true;
    Configuration.m_bRecordEvents = false;
    Configuration.m_bUseNamesInFiles = true;
    Configuration.m_bRecordMediaTraffic = true;
    Configuration.m_bSeparateDeviceFolders = true;
    Configuration.m_bDownloadsSeparateDeviceFolders = true;
    Configuration.m_emffAudioFileFormat = emffWAV;
    Configuration.m_emffVideoFileFormat = emffMP4;
    Configuration.m_emffAudioVideoFileFormat = emffAVI;
    Configuration.m_RemoteFileSystem = {erfsSMB, L"//nas/share", L"recorder", L"s3cret"};
    // Encryption has to be on, and the file system type other than None, for the key and the
    // credentials to survive the round trip. With either switch off, its group would come back
    // without them and differ from the original.
    Configuration.m_Encryption = {true, L"0123456789abcdef"};
    SMessageDocument Message;
    Configuration.ToXML(Message.m_Root);
    const std::string sText = Message.Text();
    test::RunXmllint("--noout", sText);
    EXPECT_EQ(
        test::XPathString(sText, "/tvx:Message/tvx:MediaRecorderConfig/tvx:Downloads/@tvx:RootDirectory"),
        "/srv/downloads");

    // Formatting puts line breaks and indentation between the elements, so the reader must find
    // its items with whitespace text around them. RunXmllint returns the reformatted document as
    // its output.
    const std::string sFormatted = test::RunXmllint("--format", sText);
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(sFormatted.data(), sFormatted.size());
    CMediaRecorderConfiguration Read;
    Read.FromXML(Root.GetChild(L"tvx:MediaRecorderConfig", TVX_NAMESPACE_URI, false));
    EXPECT_EQ(Read, Configuration);
}

TEST(MediaRecorderConfigurationTest, GroupsReadOnlyWhatTheirSwitchAllows)
{
    // Encryption off and a None file system: the key and the credentials are not read.
    SMessageDocument Message;
    // The element is built by hand because the record itself does not write a key or credentials
    // while their switches are off, and this case needs them present in the input.
    const XmlElement Element = Message.m_Root.AddChild(L"tvx:MediaRecorderConfig", TVX_NAMESPACE_URI);
    const XmlElement Encryption = Element.AddChild(L"tvx:Encryption", TVX_NAMESPACE_URI);
    Encryption.SetAttribute(L"tvx:Enable", TVX_NAMESPACE_URI, L"False");
    Encryption.SetAttribute(L"tvx:Key", TVX_NAMESPACE_URI, L"secret");
    const XmlElement Remote = Element.AddChild(L"tvx:RemoteFileSystem", TVX_NAMESPACE_URI);
    Remote.AddChild(L"tvx:RemoteFileSystemType", TVX_NAMESPACE_URI).SetText(L"None");
    Remote.AddChild(L"tvx:Password", TVX_NAMESPACE_URI).SetText(L"secret");
    CMediaRecorderConfiguration Read;
    Read.FromXML(Element);
    EXPECT_EQ(Read.m_Encryption.m_wsKey, L"");
    EXPECT_EQ(Read.m_RemoteFileSystem.m_wsPassword, L"");

    // Missing groups leave their settings as they were.
    CMediaRecorderConfiguration Kept;
    // These values are set before reading from an element without children, so any reset to
    // initial values during FromXML would show.
    Kept.m_Encryption = {true, L"k"};
    Kept.m_RemoteFileSystem.m_erfsType = erfsNFS;
    Kept.m_iBufferSize = 3;
    SMessageDocument Empty;
    Kept.FromXML(Empty.m_Root.AddChild(L"tvx:MediaRecorderConfig", TVX_NAMESPACE_URI));
    EXPECT_TRUE(Kept.m_Encryption.m_bEnable);
    EXPECT_EQ(Kept.m_Encryption.m_wsKey, L"k");
    EXPECT_EQ(Kept.m_RemoteFileSystem.m_erfsType, erfsNFS);
    EXPECT_EQ(Kept.m_iBufferSize, 3);

    // Turning encryption and the remote file system off and writing again over the same element
    // leaves no key and no credentials behind.
    CMediaRecorderConfiguration Configuration;
    Configuration.m_Encryption = {true, L"0123"};
    Configuration.m_RemoteFileSystem = {erfsSMB, L"//nas", L"u", L"p"};
    SMessageDocument Twice;
    const XmlElement Target = Twice.m_Root.AddChild(L"tvx:MediaRecorderConfig", TVX_NAMESPACE_URI);
    // Both writes go to the same element, so the second one meets the nodes left by the first and
    // has to remove them, not merely skip writing them.
    Configuration.Sync(Target, true);
    // Only the switches change. The key and the credentials stay in the object, so their absence
    // from the text depends on the switches alone.
    Configuration.m_Encryption.m_bEnable = false;
    Configuration.m_RemoteFileSystem.m_erfsType = erfsNone;
    Configuration.Sync(Target, true);
    const std::string sText = Twice.Text();
    EXPECT_EQ(sText.find("0123"), std::string::npos) << sText;
    // The element name is searched for here because the password value is the single letter "p",
    // which occurs in ordinary markup as well.
    EXPECT_EQ(sText.find("tvx:Password"), std::string::npos) << sText;
}

TEST(MediaRecorderConfigurationTest, RootsAndDeviceFolders)
{
    CMediaRecorderConfiguration Configuration;
    // A separate downloads directory needs a downloads root that is set and differs from the
    // recording root. The three checks cover neither root set, both equal, and both different.
    EXPECT_FALSE(Configuration.HasSeparateDownloadsDirectory());
    Configuration.m_wsRootDirectory = L"/rec";
    EXPECT_EQ(Configuration.GetRootDirectory(essDownloads), L"/rec");
    Configuration.m_wsDownloadsRootDirectory = L"/rec";
    EXPECT_FALSE(Configuration.HasSeparateDownloadsDirectory());
    Configuration.m_wsDownloadsRootDirectory = L"/dl";
    EXPECT_TRUE(Configuration.HasSeparateDownloadsDirectory());
    EXPECT_EQ(Configuration.GetRootDirectory(essDownloads), L"/dl");
    EXPECT_EQ(Configuration.GetRootDirectory(essRecording), L"/rec");
    EXPECT_EQ(Configuration.GetRootDirectory(essSoftwareUpdate), L"/rec");

    // The output string starts non-empty to show that it is cleared when device folders are off,
    // not left with the caller's text.
    std::wstring wsFolder = L"before";
    Configuration.GetDeviceFolderName(7, essRecording, wsFolder);
    EXPECT_EQ(wsFolder, L"");
    Configuration.m_bSeparateDeviceFolders = true;
    Configuration.GetDeviceFolderName(7, essRecording, wsFolder);
    EXPECT_EQ(wsFolder, L"Device 7/");
    // Device number 0 gets no folder even though the switch is on.
    Configuration.GetDeviceFolderName(0, essRecording, wsFolder);
    EXPECT_EQ(wsFolder, L"");
    // Downloads follow their own switch, m_bDownloadsSeparateDeviceFolders, which
    // m_bSeparateDeviceFolders does not turn on.
    Configuration.GetDeviceFolderName(7, essDownloads, wsFolder);
    EXPECT_EQ(wsFolder, L"");
    // For this source the output string is left untouched, so a caller must set it beforehand
    // instead of counting on it being cleared.
    wsFolder = L"other";
    Configuration.GetDeviceFolderName(7, essSoftwareUpdate, wsFolder);
    EXPECT_EQ(wsFolder, L"other");
}

TEST(MediaRecorderConfigurationTest, RecordingFoldersAppearOnDisk)
{
    // The process id in the name keeps test processes running at the same time out of each other's
    // folders. The removal that follows clears leftovers and does nothing if the folder is absent.
    const std::filesystem::path Base =
        std::filesystem::temp_directory_path() / ("tvx_records_" + std::to_string(::getpid()));
    std::filesystem::remove_all(Base);
    CMediaRecorderConfiguration Configuration;
    const SDateTime Date(2024, 3, 5, 10, 0, 0);
    std::wstring wsPart;
    std::wstring wsPath;
    // No root directory has been set yet, and without one there is no folder to give, so the call
    // reports false.
    EXPECT_FALSE(Configuration.GetRecordingFolder(essRecording, Date, 7, wsPart, wsPath));

    Configuration.m_wsRootDirectory = (Base / "rec").wstring();
    Configuration.m_bSeparateDeviceFolders = true;
    ASSERT_TRUE(Configuration.GetAndCreateRecordingFolder(essRecording, Date, 7, wsPart, wsPath));
    // The part is relative to the root: device folder, year, two-digit month with its name,
    // two-digit day. For device 7 on 5 March 2024 that gives "Device 7/2024/03 March/05", and the
    // full path is the root, a slash and this part.
    EXPECT_EQ(wsPart, L"Device 7/2024/03 March/05");
    EXPECT_EQ(wsPath, (Base / "rec").wstring() + L"/Device 7/2024/03 March/05");
    EXPECT_TRUE(std::filesystem::is_directory(Base / "rec" / "Device 7" / "2024" / "03 March" / "05"));

    // Source 3 without its own root uses the recording root; with one, the downloads root, and a
    // trailing separator is not doubled.
    Configuration.m_wsRootDirectory += L"/";
    // The path has no device folder although device 7 is passed and the recording switch is on,
    // because the downloads switch is still off.
    ASSERT_TRUE(Configuration.GetAndCreateRecordingFolder(essDownloads, SDateTime(2025, 12, 31, 0, 0, 0), 7,
                                                          wsPart, wsPath));
    EXPECT_EQ(wsPath, (Base / "rec").wstring() + L"/2025/12 December/31");
    Configuration.m_wsDownloadsRootDirectory = (Base / "dl").wstring();
    Configuration.m_bDownloadsSeparateDeviceFolders = true;
    ASSERT_TRUE(Configuration.GetAndCreateRecordingFolder(essDownloads, Date, 12, wsPart, wsPath));
    EXPECT_TRUE(std::filesystem::is_directory(Base / "dl" / "Device 12" / "2024" / "03 March" / "05"));

    // A folder that cannot be made (a file stands in the way) is reported.
    std::filesystem::create_directories(Base / "blocked");
    {
        // A regular file takes the name the device folder needs. Unlike withdrawn permissions,
        // this blocks the creation for a privileged user too.
        std::FILE* pFile = std::fopen((Base / "blocked" / "Device 3").c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        std::fclose(pFile);
    }
    Configuration.m_wsRootDirectory = (Base / "blocked").wstring();
    // The recording switch is still on from above, so the path leads through "Device 3", where the
    // file stands.
    EXPECT_FALSE(Configuration.GetAndCreateRecordingFolder(essRecording, Date, 3, wsPart, wsPath));
    std::filesystem::remove_all(Base);
}

TEST(SoftwareUpdatesConfigurationTest, RoundTrip)
{
    CSoftwareUpdatesConfiguration Configuration;
    Configuration.m_bEnableSoftwareUpdates = true;
    Configuration.m_wsRootDirectory = L"/srv/updates";
    // Only the text passes from the writing record to the reading one, since each helper uses a
    // document of its own.
    const std::string sText = test::WriteRecordMessage(Configuration);
    EXPECT_EQ(test::XPathString(sText, "/tvx:Message/tvx:SoftwareUpdatesConfig/tvx:EnableSoftwareUpdates"),
              "True");
    CSoftwareUpdatesConfiguration Read;
    // The helper returns false without touching the record when the root has no child of this
    // name, so the assertion keeps the comparison from running on an unread record.
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:SoftwareUpdatesConfig", Read));
    EXPECT_EQ(Read, Configuration);
    EXPECT_EQ(Read.GetRecordType(), 11);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
