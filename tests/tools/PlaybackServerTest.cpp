// Playback through the server program: a monitor written in Python (tests/tools/playback_monitor.py)
// logs in over the UDP packet session, sends "Initialize Playback" for a recording made by the Raw
// writer in the server's recordings folder, and "Start Playback" once "Playback Initialization"
// came. The frames it puts back together from the type 6 packets equal the recorded ones, every
// piece carries flags 1, 2 or 3 (none between at this payload), and the end packet comes once. A
// user without the playback right on the recording's device gets nothing, and so does a request
// beyond the server's limit of playback agents.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "recording/RawFileFormatWriter.h"
#include "recording/RecordingFiles.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/recording/RecordingTestSupport.h"
#include "tests/tools/ServerIdentity.h"

extern char** environ;

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr auto START_LIMIT = std::chrono::seconds(60);

std::string ReadAll(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

std::string Hex(const std::vector<uint8_t>& Bytes)
{
    static const char s_acDigits[] = "0123456789abcdef";
    std::string Text;
    for (uint8_t b : Bytes)
    {
        Text += s_acDigits[b >> 4];
        Text += s_acDigits[b & 15];
    }
    return Text;
}

class PlaybackServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Users = m_Folder.Narrow("users");
        std::ofstream(m_Users) << "user alice password pw-alice\n"
                                  "user-level alice 8\n"
                                  "user bob password pw-bob\n"
                                  "user-level bob 8\n"
                                  "user-device-level bob 12 1\n";
        chmod(m_Users.c_str(), 0600);
        test::PlaceServerIdentity(m_Folder.Path().string());
        std::filesystem::create_directories(m_Folder.Path() / "recordings" / "day");
    }
    void TearDown() override
    {
        if (m_iServer > 0)
        {
            kill(m_iServer, SIGTERM);
            waitpid(m_iServer, nullptr, 0);
        }
    }

    // Frames of growing sizes, 40 ms apart, of device 12; XORed with the key when one is given.
    void Record(const std::string& sName, const std::wstring& wsKey = L"")
    {
        std::vector<test::SFrame> Frames;
        for (int i = 0; i < 30; ++i)
        {
            Frames.push_back(
                {1000000 + 40000 * uint64_t(i), i % 10 == 0 ? 0x18 : 0, test::PatternBytes(200 + 97 * i, i)});
            m_Frames.push_back(Frames.back().m_Bytes);
        }
        ASSERT_TRUE(
            test::WriteRawVideoFile(m_Folder.Wide("recordings/day/" + sName), L".raw", Frames, wsKey));
        SMediaFileDescription Description;
        Description.m_wsMediaFileExtension = L".raw";
        Description.m_iDeviceID = 12;
        Description.m_emftType = emftVideoFile;
        Description.m_StartingTime = SDateTime(2024, 5, 7, 14, 3, 9);
        Description.m_bEncryption = !wsKey.empty();
        Description.m_bHasVideo = true;
        Description.m_VideoChannel.m_iIndex = 0;
        Description.m_VideoChannel.m_iBitrate = 2000000;
        Description.m_VideoChannel.m_iFrameRate = 25;
        ASSERT_TRUE(CRecordingFiles::WriteMediaFileDescription(
            m_Folder.Wide("recordings/day/" + sName + ".mfd"), Description));
    }

    void StartServer(const std::vector<std::string>& Extra = {})
    {
        std::vector<std::string> Arguments = {TVX_SERVER_PATH,
                                              "--users",
                                              m_Users,
                                              "--log",
                                              m_Folder.Narrow("server.log"),
                                              "--tcp-port",
                                              "0",
                                              "--udp-port",
                                              "0",
                                              "--ready",
                                              m_Folder.Narrow("ready"),
                                              "--storage",
                                              m_Folder.Narrow("recordings")};
        Arguments.insert(Arguments.end(), Extra.begin(), Extra.end());
        std::vector<char*> Pointers;
        for (std::string& Argument : Arguments)
            Pointers.push_back(Argument.data());
        Pointers.push_back(nullptr);
        ASSERT_EQ(0, posix_spawn(&m_iServer, TVX_SERVER_PATH, nullptr, nullptr, Pointers.data(), environ));
        const std::string Ready = m_Folder.Narrow("ready");
        const auto Limit = std::chrono::steady_clock::now() + START_LIMIT;
        while (!std::filesystem::exists(Ready) || ReadAll(Ready).find('\n') == std::string::npos)
        {
            ASSERT_EQ(0, waitpid(m_iServer, nullptr, WNOHANG));
            ASSERT_LT(std::chrono::steady_clock::now(), Limit);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        int iTcpPort = 0;
        std::ifstream(Ready) >> iTcpPort >> m_iUdpPort;
        ASSERT_GT(m_iUdpPort, 0);
    }

    // The monitor's report of one playback (written to <sReport>.json, by default the user's name).
    std::string Play(const std::string& sUser, const std::string& sPassword, const std::string& sName,
                     int iTimeoutSeconds, const std::string& sReport = "")
    {
        const std::string Out = m_Folder.Narrow((sReport.empty() ? sUser : sReport) + ".json");
        int iStatus = -1;
        const std::string Output = test::RunShell(
            "timeout 300 python3 " + std::string(TVX_SOURCE_DIR) +
                "/tests/tools/playback_monitor.py --server 127.0.0.1:" + std::to_string(m_iUdpPort) +
                " --user " + sUser + " --password " + sPassword + " --directory day --name " + sName +
                " --out " + Out + " --timeout " + std::to_string(iTimeoutSeconds) + " --linger 2",
            &iStatus);
        EXPECT_EQ(0, iStatus) << Output;
        return ReadAll(Out);
    }

    // The report's frames as they were recorded, in order, as hex.
    std::string RecordedFrames() const
    {
        std::string Text = "\"frames\": [";
        for (size_t i = 0; i < m_Frames.size(); ++i)
            Text += (i ? ", \"" : "\"") + Hex(m_Frames[i]) + "\"";
        return Text + "]";
    }

    test::CTemporaryDirectory m_Folder;
    std::string m_Users;
    std::vector<std::vector<uint8_t>> m_Frames;
    pid_t m_iServer = 0;
    int m_iUdpPort = 0;
};

TEST_F(PlaybackServerTest, AMonitorPlaysARecordingOfTheServerFrameForFrame)
{
    Record("a");
    StartServer();
    const std::string Report = Play("alice", "pw-alice", "a", 120);
    ASSERT_NE(std::string::npos, Report.find("\"initialized\": true")) << Report;
    // The frames in order, as hex, exactly.
    EXPECT_NE(std::string::npos, Report.find(RecordedFrames())) << Report.substr(0, 400);
    EXPECT_NE(std::string::npos, Report.find("\"ends\": 1,")) << Report.substr(Report.find("\"ends\""));
    // Frames above the 1000-byte payload come in pieces: first (1), middle (0), last (2); one
    // piece is 3.
    const size_t iFlags = Report.find("\"flags\": [");
    ASSERT_NE(std::string::npos, iFlags);
    const std::string Flags = Report.substr(iFlags, Report.find(']', iFlags) - iFlags);
    std::string ExpectedFlags = "\"flags\": [";
    bool bFirst = true;
    for (const auto& Frame : m_Frames)
    {
        const size_t nPieces = (Frame.size() + 999) / 1000;
        for (size_t i = 0; i < nPieces; ++i)
        {
            ExpectedFlags +=
                (bFirst ? "" : ", ") + std::to_string((i == 0 ? 1 : 0) | (i + 1 == nPieces ? 2 : 0));
            bFirst = false;
        }
    }
    ExpectedFlags += ", 3";
    EXPECT_EQ(ExpectedFlags, Flags);
    // The chain's rest: the monitor's own handler.
    EXPECT_NE(std::string::npos, Report.find("\"ids\": [[1], [1]"))
        << Report.substr(Report.find("\"ids\""), 40);
    EXPECT_NE(std::string::npos, Report.find("\"command_indexes\": [5]"));
}

TEST_F(PlaybackServerTest, AUserWithoutThePlaybackRightOnTheDeviceGetsNothing)
{
    Record("a");
    StartServer();
    const std::string Report = Play("bob", "pw-bob", "a", 120);
    EXPECT_NE(std::string::npos, Report.find("\"initialized\": false, \"refused\": true")) << Report;
    EXPECT_NE(std::string::npos, Report.find("\"frames\": []")) << Report;
    EXPECT_NE(std::string::npos, ReadAll(m_Folder.Narrow("server.log")).find("may not play device 12"));
}

// An encrypted recording plays with the key of the server's recorder settings (--recording-settings,
// as the recorders write with it): the frames come back plain. Without the key nothing opens and the
// request gets nothing.
TEST_F(PlaybackServerTest, AnEncryptedRecordingPlaysWithTheKeyOfTheRecorderSettings)
{
    Record("a", L"k3y-of-the-recordings");
    const std::string Settings = m_Folder.Narrow("recording.xml");
    std::ofstream(Settings)
        << "<tvx:MediaRecorderConfig xmlns:tvx=\"urn:talvex:tvx\"><tvx:Encryption "
           "tvx:Enable=\"true\" tvx:Key=\"k3y-of-the-recordings\"/></tvx:MediaRecorderConfig>\n";
    chmod(Settings.c_str(), 0600);
    for (const bool bKey : {true, false})
    {
        SCOPED_TRACE(bKey ? "with the key" : "without the key");
        std::filesystem::remove(m_Folder.Narrow("ready"));
        StartServer(bKey ? std::vector<std::string>{"--recording-settings", Settings}
                         : std::vector<std::string>{});
        const std::string Report = Play("alice", "pw-alice", "a", 120);
        kill(m_iServer, SIGTERM);
        int iStatus = -1;
        waitpid(m_iServer, &iStatus, 0);
        m_iServer = 0;
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
        if (!bKey)
        {
            EXPECT_NE(std::string::npos, Report.find("\"initialized\": false, \"refused\": true")) << Report;
            EXPECT_NE(std::string::npos, Report.find("\"frames\": []")) << Report;
            continue;
        }
        ASSERT_NE(std::string::npos, Report.find("\"initialized\": true")) << Report;
        EXPECT_NE(std::string::npos, Report.find(RecordedFrames())) << Report.substr(0, 400);
        EXPECT_NE(std::string::npos, Report.find("\"ends\": 1,"));
        // The key is a secret: the server's log never shows it.
        EXPECT_EQ(std::string::npos, ReadAll(m_Folder.Narrow("server.log")).find("k3y-of-the-recordings"));
    }
}

// At most --playback-agents recordings play at once (64 by default): two monitors ask at the same
// time, and the agent of a finished playback stays until its time-out (a minute without a command),
// far beyond the test's run. A request beyond the limit gets nothing but a line in the log.
TEST_F(PlaybackServerTest, ThePlaybackAgentsLimitRefusesRequestsBeyondIt)
{
    const struct
    {
        std::vector<std::string> Options;
        int iPlayed;
        const char* szLog;
    } Cases[] = {
        {{}, 2, nullptr},
        {{"--playback-agents", "1"}, 1, "Playback request refused: 1 playback agents are running"},
        {{"--playback-agents", "0"}, 0, "Playback request refused: 0 playback agents are running"},
    };
    Record("a");
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.Options.empty() ? "the default" : Case.Options[1]);
        std::filesystem::remove(m_Folder.Narrow("ready"));
        std::filesystem::remove(m_Folder.Narrow("server.log"));
        StartServer(Case.Options);
        std::string Second;
        std::thread Other([&] { Second = Play("alice", "pw-alice", "a", 120, "second"); });
        const std::string First = Play("alice", "pw-alice", "a", 120, "first");
        Other.join();
        int iPlayed = 0;
        for (const std::string& Report : {First, Second})
        {
            const bool bPlayed = Report.find("\"initialized\": true") != std::string::npos;
            iPlayed += bPlayed ? 1 : 0;
            // A refused request: the recordings list came with no initialization and no frame.
            if (!bPlayed)
            {
                EXPECT_NE(std::string::npos,
                          Report.find("\"refused\": true, \"section\": null, \"index\": -1, "
                                      "\"frames\": []"))
                    << Report;
            }
        }
        EXPECT_EQ(Case.iPlayed, iPlayed) << First << "\n" << Second;
        kill(m_iServer, SIGTERM);
        int iStatus = -1;
        waitpid(m_iServer, &iStatus, 0);
        m_iServer = 0;
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
        const std::string Log = ReadAll(m_Folder.Narrow("server.log"));
        if (Case.szLog != nullptr)
        {
            EXPECT_NE(std::string::npos, Log.find(Case.szLog)) << Log;
        }
        else
        {
            EXPECT_EQ(std::string::npos, Log.find("Playback request refused")) << Log;
        }
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
