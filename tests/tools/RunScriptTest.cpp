// The one command that shows the system working (scripts/run), run headless inside a network
// namespace of the test's own (the control always uses the fixed ports 12654 and 12655): the server
// program, the scripted device streaming a flat-colour ffmpeg video with audio, and the container
// with the control logged in as a monitor and playing the device. A saved picture of the control's
// window must show the video's colour and the run must print the control's latency with each saved
// picture (measured from the time the run's SNTP server and the device share, or "unknown");
// SIGINT (Ctrl-C) must then stop every process cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/tools/PictureColour.h"
#include "tests/transport/NetworkNamespace.h"

extern char** environ;

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// The test video's one colour, and how far the shown picture may be from it after H.264 coding,
// the conversion to RGB and the scaling into the window.
constexpr int RED = 0x30;
constexpr int GREEN = 0x70;
constexpr int BLUE = 0xC0;
constexpr int TOLERANCE = 12;
constexpr auto SHOW_LIMIT = std::chrono::seconds(90);
constexpr auto STOP_LIMIT = std::chrono::seconds(60);

// The run's folder, made by the parent before the namespace's child starts.
std::string g_Folder;

std::string ReadText(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

// Whether the run printed a saved picture with the control's latency: "picture <file>: latency
// <n> ms", or "unknown (...)" while the control has no shared time or no picture.
bool PrintsLatency(const std::string& Output)
{
    for (size_t uAt = Output.find(": latency "); uAt != std::string::npos;
         uAt = Output.find(": latency ", uAt + 1))
    {
        const size_t uFigure = uAt + 10;
        const size_t uLineEnd = Output.find('\n', uFigure);
        if (uLineEnd == std::string::npos)
            return false;
        const std::string Figure = Output.substr(uFigure, uLineEnd - uFigure);
        if (Figure.rfind("unknown (", 0) == 0 ||
            (Figure.size() > 3 && std::isdigit(static_cast<unsigned char>(Figure[0])) != 0 &&
             Figure.compare(Figure.size() - 3, 3, " ms") == 0))
            return true;
    }
    return false;
}

// In the namespace: runs scripts/run until a saved picture shows the video and the run printed a
// latency line, then stops it with SIGINT. Gives a report of what happened, one fact a line.
std::string RunHeadless()
{
    if (std::system("ip link set lo up") != 0)
        return "no loopback\n";
    std::vector<std::string> Environment;
    for (char** p = environ; *p != nullptr; ++p)
    {
        const std::string Entry = *p;
        // Headless, and with the run's own time server (the tests' process names another).
        if (Entry.rfind("DISPLAY=", 0) != 0 && Entry.rfind("WAYLAND_DISPLAY=", 0) != 0 &&
            Entry.rfind("TVX_TIME_SERVER=", 0) != 0)
            Environment.push_back(Entry);
    }
    char szColour[32];
    std::snprintf(szColour, sizeof(szColour), "0x%02X%02X%02X", RED, GREEN, BLUE);
    Environment.push_back("TVX_RUN_BUILD_DIR=" TVX_BUILD_DIR);
    Environment.push_back("TVX_RUN_DIR=" + g_Folder + "/run");
    Environment.push_back(std::string("TVX_RUN_VIDEO=color=c=") + szColour + ":size=640x360:rate=25");
    Environment.push_back("TVX_RUN_SNAPSHOT_MS=1000");
    std::vector<char*> Pointers;
    for (std::string& Entry : Environment)
        Pointers.push_back(Entry.data());
    Pointers.push_back(nullptr);
    char szScript[] = TVX_SOURCE_DIR "/scripts/run";
    char* apszArguments[] = {szScript, nullptr};
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, (g_Folder + "/run.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&Actions, 1, 2);
    // A process group of its own, so that nothing it started can outlive the test.
    posix_spawnattr_t Attributes;
    posix_spawnattr_init(&Attributes);
    posix_spawnattr_setflags(&Attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&Attributes, 0);
    pid_t Run = 0;
    const int iSpawned = posix_spawn(&Run, szScript, &Actions, &Attributes, apszArguments, Pointers.data());
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attributes);
    if (iSpawned != 0)
        return "no run\n";

    std::string Report;
    std::string Colour;
    bool bShown = false;
    bool bPrinted = false;
    bool bEnded = false;
    const auto ShowLimit = std::chrono::steady_clock::now() + SHOW_LIMIT;
    while (!(bShown && bPrinted) && !bEnded && std::chrono::steady_clock::now() < ShowLimit)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        bShown = bShown ||
                 test::PictureShowsColour(g_Folder + "/run/live.png", RED, GREEN, BLUE, TOLERANCE, Colour);
        bPrinted = bPrinted || PrintsLatency(ReadText(g_Folder + "/run.out"));
        bEnded = waitpid(Run, nullptr, WNOHANG) != 0;
    }
    Report += std::string(bShown ? "shown " : "not shown ") + Colour + "\n";
    Report += bPrinted ? "latency printed\n" : "latency not printed\n";
    // The device's script holds its password; the run removes it at the end.
    std::filesystem::copy_file(g_Folder + "/run/device.script", g_Folder + "/device.script",
                               std::filesystem::copy_options::overwrite_existing);
    int iStatus = 0;
    if (!bEnded)
    {
        // As a terminal's Ctrl-C: to the whole group.
        kill(-Run, SIGINT);
        const auto StopLimit = std::chrono::steady_clock::now() + STOP_LIMIT;
        pid_t iWaited = 0;
        while ((iWaited = waitpid(Run, &iStatus, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < StopLimit)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (iWaited == Run)
            Report += "exit " + std::to_string(WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1) + "\n";
        else
            Report += "did not stop\n";
    }
    else
        Report += "ended by itself\n";
    // Whatever is left of the group after a while would be a process the run failed to stop (the
    // output filter ends just after the container).
    const auto LeftLimit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kill(-Run, 0) == 0 && std::chrono::steady_clock::now() < LeftLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Report += kill(-Run, 0) == 0 ? "processes left\n" : "no processes left\n";
    kill(-Run, SIGKILL);
    waitpid(Run, nullptr, WNOHANG);
    return Report;
}

// --help prints the script's help and starts nothing.
TEST(RunScriptTest, HelpPrintsTheHelpAndStartsNothing)
{
    int iExit = -1;
    const std::string Output = test::RunShell("'" TVX_SOURCE_DIR "/scripts/run' --help 2>&1", &iExit);
    EXPECT_EQ(0, iExit) << Output;
    EXPECT_NE(std::string::npos, Output.find("Settings from the environment")) << Output;
    EXPECT_NE(std::string::npos, Output.find("Usage: scripts/run [--help]")) << Output;
    EXPECT_EQ(std::string::npos, Output.find("run: ")) << Output;
    EXPECT_EQ(std::string::npos, Output.find("set -euo")) << Output;
}

TEST(RunScriptTest, HeadlessTheSavedPictureShowsTheDevicesVideoAndCtrlCStopsEverything)
{
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "no network namespace can be made here (the run uses the fixed ports)";
    if (!test::HasProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    test::CTemporaryDirectory Folder;
    g_Folder = Folder.Path().string();
    const std::string Report = test::RunInNetworkNamespace(&RunHeadless);
    const std::string Output = ReadText(g_Folder + "/run.out");
    const std::string ServerLog = ReadText(g_Folder + "/run/server.log");
    const std::string Device = ReadText(g_Folder + "/run/device.out");
    const std::string Details = Report + "\n--- run:\n" + Output + "\n--- device:\n" +
                                Device.substr(0, 4000) + "\n--- server log:\n" + ServerLog.substr(0, 8000);
    EXPECT_NE(std::string::npos, Report.find("exit 130\n")) << Details;
    EXPECT_NE(std::string::npos, Report.find("no processes left\n")) << Details;
    // The container closed the control and unloaded its module; the server stopped on its signal.
    EXPECT_NE(std::string::npos, Output.find("unload yes")) << Details;
    EXPECT_NE(std::string::npos, ServerLog.find("Stopping on signal")) << Details;
    // The users file and the device's script with the run's passwords are gone, and the device's
    // password is in no log.
    EXPECT_FALSE(std::filesystem::exists(g_Folder + "/run/users"));
    EXPECT_FALSE(std::filesystem::exists(g_Folder + "/run/device.script"));
    const std::string Script = ReadText(g_Folder + "/device.script");
    const size_t uAt = Script.find("tvx:Password=\"");
    ASSERT_NE(std::string::npos, uAt) << Script;
    const std::string Password = Script.substr(uAt + 14, Script.find('"', uAt + 14) - uAt - 14);
    ASSERT_GE(Password.size(), 16u);
    EXPECT_EQ(std::string::npos, ServerLog.find(Password));
    EXPECT_EQ(std::string::npos, Output.find(Password));
    EXPECT_EQ(std::string::npos, ReadText(g_Folder + "/run/control.log").find(Password));
    // The device's video reached the control's window through the server, and the run printed the
    // control's latency with the saved picture.
    EXPECT_EQ(0u, Report.find("shown ")) << Details.substr(0, 4000);
    EXPECT_NE(std::string::npos, Report.find("latency printed\n")) << Details.substr(0, 4000);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
