// Recording through the server program: the recorder configuration comes from its settings file,
// a scripted device (tests/peers/scripted_peer.py) streams H.264 once asked, and a scripted monitor
// sends Start Recording and, once the test has seen frames indexed, Stop Recording. The device
// gets Start Streaming from the recorder and Stop Streaming when it goes (its live stream ends only
// then); the files (Raw, FLV, MP4 and AVI; FLV also encrypted, through the block buffer and in
// device folders) lie in the day's dated folder and pass ffprobe and a decode by ffmpeg (after
// undoing the XOR when encryption is on); the
// "Media Recording Status" messages the monitor gets show the manual recorder, then none. A
// settings file that others may read, or that is no recorder configuration, stops the program
// before it listens, without showing a value of it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "foundation/XmlDocument.h"
#include "records/MaintenanceMessage.h"
#include "records/MessageTypeTables.h"
#include "records/RecordingsList.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "tests/tools/ServerProcess.h"
#include "tests/tools/ServerRecordingRun.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

namespace fs = std::filesystem;

// Frames the index must hold before the monitor stops the recording.
constexpr uintmax_t FRAMES_BEFORE_STOP = 50;
const std::string KEY = "k3y-of-the-recordings";

std::string ReadText(const fs::path& Path)
{
    return test::CServerProcess::ReadText(Path.string());
}

// The recording lists of the "Media Recording Status" messages the monitor saved, in order.
std::vector<SRecordingsList> RecordingStatuses(const fs::path& Saved)
{
    std::vector<SRecordingsList> Lists;
    for (int i = 1; fs::exists(Saved / (std::to_string(i) + ".xml")); ++i)
    {
        const std::string Text = ReadText(Saved / (std::to_string(i) + ".xml"));
        XmlDocument Document;
        XmlElement Record = Document.LoadFromText(Text.data(), Text.size());
        if (Record.GetNameView() == "tvx:Message")
            Record = Record.GetFirstChild();
        SMaintenanceMessage Message;
        if (Record.GetNameView() == "tvx:MaintenanceMessage" && Message.FromXML(Record) &&
            Message.m_emntType == emntMediaRecordingStatus)
            Lists.push_back(Message.m_Recordings);
    }
    return Lists;
}

// "<yyyy>/<mm> <Month>/<dd>" of a local day, the month's name left as a pattern.
std::string DayPattern(std::time_t Time)
{
    std::tm Local{};
    localtime_r(&Time, &Local);
    char szDay[64];
    std::snprintf(szDay, sizeof(szDay), "%04d/%02d [A-Z][a-z]+/%02d", Local.tm_year + 1900, Local.tm_mon + 1,
                  Local.tm_mday);
    return szDay;
}

struct SRecordingCase
{
    const char* szName;
    // Children and attributes of the settings' root element.
    const char* szAttributes;
    const char* szSettings;
    const char* szExtension;
    bool bEncrypted;
    bool bDeviceFolder;
};

class RecordingProgramTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_pVideo = new test::CTemporaryDirectory();
        int iExit = -1;
        s_Made =
            test::RunShell("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                           "testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -preset ultrafast -bf 0 -g 10 "
                           "-pix_fmt yuv420p -f h264 '" +
                               s_pVideo->Narrow("video.h264") + "'",
                           &iExit);
        if (iExit != 0)
            s_Made = "ffmpeg failed: " + s_Made;
        else
            s_Made.clear();
    }
    static void TearDownTestSuite()
    {
        delete s_pVideo;
        s_pVideo = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(test::HasProgram("ffprobe") && test::HasProgram("ffmpeg"))
            << "ffmpeg is not installed (scripts/packages.txt lists it)";
        ASSERT_TRUE(test::CanRunScriptedPeer()) << "python3 is not installed (scripts/packages.txt lists it)";
        ASSERT_EQ("", s_Made);
    }

    static std::string Settings(const SRecordingCase& Case)
    {
        std::string Text = std::string("<tvx:MediaRecorderConfig xmlns:tvx=\"urn:talvex:tvx\"") +
                           Case.szAttributes + ">" + Case.szSettings;
        if (Case.bEncrypted)
            Text += "<tvx:Encryption tvx:Enable=\"true\" tvx:Key=\"" + KEY + "\"/>";
        return Text + "</tvx:MediaRecorderConfig>\n";
    }

    // One recording of the case; the report names every fault found.
    static std::string Record(const SRecordingCase& Case)
    {
        test::CServerProcess Server(test::RECORDING_USERS);
        const fs::path Folder = Server.GetFolder().Path();
        const fs::path Storage = Folder / "storage";
        const fs::path Saved = Folder / "saved";
        fs::create_directories(Storage);
        fs::create_directories(Saved);
        const std::string SettingsFile = (Folder / "recording.xml").string();
        std::ofstream(SettingsFile) << Settings(Case);
        chmod(SettingsFile.c_str(), 0600);
        if (!Server.Start({"--storage", Storage.string(), "--recording-settings", SettingsFile}))
            return "the server did not start: " + Server.ReadErrors();
        const std::time_t Started = std::time(nullptr);
        std::string Report = test::RecordThroughServer(Server, Storage, s_pVideo->Narrow("video.h264"),
                                                       Folder, Saved.string(), FRAMES_BEFORE_STOP);
        fs::path Media;
        if (Server.Stop() != 0)
            Report += "the server did not stop cleanly: " + Server.ReadErrors() + "\n";
        const std::time_t Ended = std::time(nullptr);

        // The status the monitor saw: none at login, the manual recorder, none after the stop.
        SRecordingsList Recording;
        Recording.m_Recordings.push_back({1, 7, 0, -1, true});
        const std::vector<SRecordingsList> Statuses = RecordingStatuses(Saved);
        if (Statuses.size() != 3 || !Statuses[0].m_Recordings.empty() || !(Statuses[1] == Recording) ||
            !Statuses[2].m_Recordings.empty())
            Report += std::to_string(Statuses.size()) + " recording statuses, not: none, recorder 1, none\n";

        // One media file, in the day's folder.
        int iMediaFiles = 0;
        for (const auto& Entry : fs::recursive_directory_iterator(Storage))
            if (Entry.path().extension() == Case.szExtension)
            {
                Media = Entry.path();
                ++iMediaFiles;
            }
        if (iMediaFiles != 1)
            return Report + std::to_string(iMediaFiles) + " " + Case.szExtension + " files\n";
        const std::string Relative = fs::relative(Media.parent_path(), Storage).string();
        const std::string Device = Case.bDeviceFolder ? "Device 7/" : "";
        if (!std::regex_match(Relative, std::regex(Device + DayPattern(Started))) &&
            !std::regex_match(Relative, std::regex(Device + DayPattern(Ended))))
            Report += "folder " + Relative + " is not the day's\n";
        for (const char* szBeside : {".mif", ".mfd"})
            if (!fs::exists(fs::path(Media).replace_extension(szBeside)))
                Report += std::string("no ") + szBeside + " beside the media file\n";

        fs::path Plain = Media;
        if (Case.bEncrypted)
        {
            Plain = Folder / (std::string("plain") + Case.szExtension);
            int iExit = -1;
            test::RunShell("python3 '" TVX_SOURCE_DIR "/tests/recording/xor_file.py' '" + KEY + "' '" +
                               Media.string() + "' '" + Plain.string() + "'",
                           &iExit);
            if (iExit != 0)
                Report += "the XOR could not be undone\n";
        }
        // A Raw recording is the device's H.264 elementary stream.
        const std::string Format = std::string(Case.szExtension) == ".H264" ? "-f h264 " : "";
        int iExit = -1;
        const std::string Probe =
            test::RunShell("timeout 60 ffprobe -v error " + Format +
                               "-select_streams v:0 -count_packets -show_entries "
                               "stream=codec_name,width,height,nb_read_packets -of csv=p=0 '" +
                               Plain.string() + "' 2>&1",
                           &iExit);
        std::smatch Fields;
        if (iExit != 0 || !std::regex_match(Probe, Fields, std::regex("h264,320,240,([0-9]+)\n")) ||
            std::stoul(Fields[1]) < FRAMES_BEFORE_STOP)
            Report += "ffprobe: " + Probe;
        const std::string Decode = test::RunShell("timeout 60 ffmpeg -nostdin -v error " + Format + "-i '" +
                                                      Plain.string() + "' -f null - 2>&1",
                                                  &iExit);
        if (iExit != 0 || !Decode.empty())
            Report += "ffmpeg: " + Decode;
        return Report;
    }

    static test::CTemporaryDirectory* s_pVideo;
    static std::string s_Made;
};

test::CTemporaryDirectory* RecordingProgramTest::s_pVideo = nullptr;
std::string RecordingProgramTest::s_Made;

TEST_F(RecordingProgramTest, AMonitorRecordsADeviceIntoCheckedFilesOfTheDay)
{
    const SRecordingCase Cases[] = {
        {"the default formats: Raw, named after the codec", "", "", ".H264", false, false},
        {"FLV", "", "<tvx:VideoFileFormat>FLV</tvx:VideoFileFormat>", ".flv", false, false},
        {"FLV, encrypted, through the block buffer, in device folders", " tvx:SeparateDeviceFolders=\"true\"",
         "<tvx:VideoFileFormat>FLV</tvx:VideoFileFormat><tvx:BufferSize>65536</tvx:BufferSize>", ".flv", true,
         true},
        {"MP4", "", "<tvx:VideoFileFormat>MP4</tvx:VideoFileFormat>", ".mp4", false, false},
        {"AVI", "", "<tvx:VideoFileFormat>AVI</tvx:VideoFileFormat>", ".avi", false, false},
    };
    for (const SRecordingCase& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        EXPECT_EQ("", Record(Case));
    }
}

TEST_F(RecordingProgramTest, ASettingsFileOthersMayReadOrOfAnotherKindStopsTheProgram)
{
    const struct
    {
        const char* szText;
        mode_t Mode;
        const char* szError;
    } Cases[] = {
        {"<tvx:MediaRecorderConfig xmlns:tvx=\"urn:talvex:tvx\"><tvx:Encryption tvx:Enable=\"true\" "
         "tvx:Key=\"shown-never\"/></tvx:MediaRecorderConfig>",
         0640, "group or others have access to it"},
        {"<tvx:CaptureDeviceConfig xmlns:tvx=\"urn:talvex:tvx\" tvx:Key=\"shown-never\"/>", 0600,
         "root element must be tvx:MediaRecorderConfig"},
        {"<tvx:MediaRecorderConfig xmlns:tvx=\"urn:talvex:tvx\" tvx:Key=\"shown-never\"", 0600,
         "no well-formed XML"},
        {"<tvx:MediaRecorderConfig xmlns:tvx=\"urn:talvex:tvx\"><tvx:BufferSize>-1</tvx:BufferSize>"
         "<tvx:Encryption tvx:Enable=\"true\" tvx:Key=\"shown-never\"/></tvx:MediaRecorderConfig>",
         0600, "negative"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szError);
        test::CServerProcess Server(test::RECORDING_USERS);
        const std::string SettingsFile = Server.GetFolder().Narrow("recording.xml");
        std::ofstream(SettingsFile) << Case.szText;
        chmod(SettingsFile.c_str(), Case.Mode);
        EXPECT_FALSE(Server.Start({"--recording-settings", SettingsFile}));
        const std::string Errors = Server.ReadErrors();
        EXPECT_NE(std::string::npos, Errors.find(SettingsFile + ": ")) << Errors;
        EXPECT_NE(std::string::npos, Errors.find(Case.szError)) << Errors;
        EXPECT_EQ(std::string::npos, (Errors + Server.ReadLog()).find("shown-never"));
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
