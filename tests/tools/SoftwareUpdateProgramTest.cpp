// Software updates between the programs, inside a network namespace of the test's own (the
// control always uses the fixed ports 12654 and 12655): the server program offers a file of its
// software updates folder (--software-update) and the container's control, with a folder for
// updates and a shortened activity check (--download-check-ms), downloads it over TCP: one block
// first, the rest once ten silent checks ask again. A whole file arrives identical (cmp) with
// result 1; a file gone before the first request ends with result 3; a file cut short on the server
// after the first block arrived ends with result 5 when the control asks again. No part file is
// left, and both programs end cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/tools/ServerProcess.h"
#include "tests/transport/NetworkNamespace.h"

extern char** environ;

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr auto STEP_LIMIT = std::chrono::minutes(2);
constexpr const char* PROGID = "TVX_ACTIVEX_CONT.TVX_ActiveX_ContCtrl.1";
constexpr const char* UPDATE_NAME = "tvx_update.bin";

enum class EServerFile
{
    Kept,
    RemovedBeforeTheRequest,
    CutAfterTheFirstBlock,
};

struct SUpdateCase
{
    const char* m_szName;
    int m_iSize;
    EServerFile m_File;
    // Between the control's activity checks: the cut case leaves ten of them for the test to cut
    // the file after the first block.
    int m_iCheckMilliseconds;
    const char* m_szExpected;
};

const SUpdateCase* g_pCase = nullptr;

bool WaitFor(const std::function<bool()>& Done)
{
    const auto Limit = std::chrono::steady_clock::now() + STEP_LIMIT;
    while (!Done())
    {
        if (std::chrono::steady_clock::now() > Limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs the container with the script until Done holds (or the limit passes), then stops it as a
// terminal's Ctrl-C would; its exit status.
int RunContainer(const std::vector<std::string>& Options, const std::string& Script,
                 const std::string& Output, const std::function<bool()>& Done)
{
    std::vector<std::string> Arguments = {TVX_CONTAINER_PATH};
    Arguments.insert(Arguments.end(), Options.begin(), Options.end());
    Arguments.insert(Arguments.end(), {"run", PROGID, Script});
    std::vector<char*> Pointers;
    for (std::string& Argument : Arguments)
        Pointers.push_back(Argument.data());
    Pointers.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&Actions, 1, 2);
    pid_t Container = 0;
    const int iSpawned =
        posix_spawn(&Container, TVX_CONTAINER_PATH, &Actions, nullptr, Pointers.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (iSpawned != 0)
        return -1;
    // Until done, or until the container ended by itself (its status is kept for below).
    WaitFor(
        [&]
        {
            siginfo_t Ended{};
            return Done() ||
                   waitid(P_PID, static_cast<id_t>(Container), &Ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                   Ended.si_pid != 0;
        });
    kill(Container, SIGINT);
    int iStatus = 0;
    const bool bEnded = WaitFor([&] { return waitpid(Container, &iStatus, WNOHANG) == Container; });
    if (!bEnded)
    {
        kill(Container, SIGKILL);
        waitpid(Container, &iStatus, 0);
        return -1;
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// In the namespace: the server program offers the case's file and the container takes it. A report
// of what happened, one fact a line (with the logs after a line "details" when a step failed).
std::string UpdateBetweenThePrograms()
{
    if (std::system("ip link set lo up") != 0)
        return "no loopback\n";
    const SUpdateCase& Case = *g_pCase;
    test::CServerProcess Server("user ann password pw-ann\nuser-level ann 5\n");
    test::CTemporaryDirectory& Folder = Server.GetFolder();
    const std::string Offered = Folder.Narrow("storage") + "/Software Updates/" + UPDATE_NAME;
    const std::string Kept = Folder.Narrow("offered");
    const std::string Received = Folder.Narrow("received");
    std::filesystem::create_directories(std::filesystem::path(Offered).parent_path());
    std::filesystem::create_directories(Received);
    int iExit = 0;
    // Bytes of no pattern, so that a block written at the wrong offset shows.
    test::RunShell("head -c " + std::to_string(Case.m_iSize) + " /dev/urandom > '" + Offered + "' && cp '" +
                       Offered + "' '" + Kept + "'",
                   &iExit);
    if (iExit != 0)
        return "no update file\n";
    // Newer than any version the control has.
    if (!Server.Start({"--tcp-port", "12654", "--udp-port", "12655", "--storage", Folder.Narrow("storage"),
                       "--software-update", "14:5:2147483647:" + std::string(UPDATE_NAME)}))
        return "server not started\n" + Server.ReadErrors();
    if (Case.m_File == EServerFile::RemovedBeforeTheRequest)
        std::filesystem::remove(Offered);

    const std::string Registry = Folder.Narrow("registry");
    test::RunShell("'" TVX_CONTAINER_PATH "' --registry '" + Registry +
                       "' register '" TVX_CONTROL_MODULE_PATH "'",
                   &iExit);
    if (iExit != 0)
        return "module not registered\n";
    const std::string Script = Folder.Narrow("script");
    {
        std::ofstream Lines(Script);
        Lines << "invoke 14 put BSTR:ann\ninvoke 15 put BSTR:pw-ann\ninvoke 13 put BSTR:127.0.0.1\n"
                 "invoke 12 put I4:1\ninvoke 11 put I4:0\nshow 160 120\ninvoke 36 method\n";
        // Bounded: the test stops the container long before these end.
        for (int i = 0; i < 600; ++i)
            Lines << "pump 500\n";
    }
    const std::string ControlLog = Folder.Narrow("control.log");
    const std::string Part = Received + "/" + UPDATE_NAME + ".part";
    bool bCut = false;
    auto Ended = [&]
    {
        if (Case.m_File == EServerFile::CutAfterTheFirstBlock && !bCut && std::filesystem::exists(Part) &&
            std::filesystem::file_size(Part) >= 1000)
        {
            // The first block is in; the control asks for the rest after ten silent checks.
            std::filesystem::resize_file(Offered, 0);
            bCut = true;
        }
        const std::string Log = test::CServerProcess::ReadText(ControlLog);
        return Log.find("Software update downloaded") != std::string::npos ||
               Log.find("Software update download failed") != std::string::npos;
    };
    const int iContainer =
        RunContainer({"--registry", Registry, "--log", ControlLog, "--software-updates", Received,
                      "--download-check-ms", std::to_string(Case.m_iCheckMilliseconds)},
                     Script, Folder.Narrow("container.out"), Ended);

    std::string Report;
    const std::string Log = test::CServerProcess::ReadText(ControlLog);
    const std::string ResultMark = "\"Result\" tvx:Value=\"";
    const size_t uResult = Log.find(ResultMark);
    Report += "result " +
              (uResult == std::string::npos
                   ? std::string("none")
                   : Log.substr(uResult + ResultMark.size(),
                                Log.find('"', uResult + ResultMark.size()) - uResult - ResultMark.size())) +
              "\n";
    const std::string Whole = Received + "/" + UPDATE_NAME;
    if (std::filesystem::exists(Whole))
    {
        test::RunShell("cmp '" + Kept + "' '" + Whole + "'", &iExit);
        Report += iExit == 0 ? "identical\n" : "differs\n";
    }
    else
        Report += "no file\n";
    Report += std::filesystem::exists(Part) ? "part left\n" : "no part\n";
    Report += "container exit " + std::to_string(iContainer) + "\n";
    Report += "server exit " + std::to_string(Server.Stop()) + "\n";
    if (Report != Case.m_szExpected)
        Report += "details\n--- control log:\n" + Log.substr(0, 6000) + "\n--- container:\n" +
                  test::CServerProcess::ReadText(Folder.Narrow("container.out")).substr(0, 3000) +
                  "\n--- server log:\n" + Server.ReadLog().substr(0, 6000) + "\n--- server errors:\n" +
                  Server.ReadErrors().substr(0, 3000);
    return Report;
}

TEST(SoftwareUpdateProgramTest, TheControlTakesTheServersOfferedUpdateOrEndsWithTheServersError)
{
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "no network namespace can be made here (the control uses the fixed ports)";
    const SUpdateCase Cases[] = {
        {"whole", 1000001, EServerFile::Kept, 20,
         "result 1\nidentical\nno part\ncontainer exit 0\nserver exit 0\n"},
        {"gone before the request", 5000, EServerFile::RemovedBeforeTheRequest, 20,
         "result 3\nno file\nno part\ncontainer exit 0\nserver exit 0\n"},
        {"cut after the first block", 100000, EServerFile::CutAfterTheFirstBlock, 1000,
         "result 5\nno file\nno part\ncontainer exit 0\nserver exit 0\n"},
    };
    for (const SUpdateCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        g_pCase = &Case;
        EXPECT_EQ(Case.m_szExpected, test::RunInNetworkNamespace(&UpdateBetweenThePrograms));
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
