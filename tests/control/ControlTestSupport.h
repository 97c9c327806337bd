// Support of the control's tests: a per-test configuration folder (so the data-protection key and
// the registration store live in a temporary place), a holder of a control made as its class
// object makes it, message pumping of the test's user-interface thread, thread counting, and the
// start of the scripted peer as the control's server.
#pragma once

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "control/TVX_ActiveX_ControlApp.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "platform/ui/Window.h"
#include "tests/platform/com/ComTestSupport.h"

extern char** environ;

namespace tvx::test
{

// Each test runs in a process of its own (ctest), so the environment is the test's to set.
class CControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", m_Folder.GetPath().c_str(), 1);
        setenv("TVX_REGISTRY_FILE", (m_Folder / "registry").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("TVX_REGISTRY_FILE");
    }

    // A new control with one reference, as the class object hands it out.
    static CTVX_ActiveX_ControlCtrl* CreateControl()
    {
        IDispatch* pDispatch = nullptr;
        CTVX_ActiveX_ControlApp::GetInstance().GetControlFactory().CreateInstance(
            nullptr, IID_IDispatch, reinterpret_cast<void**>(&pDispatch));
        return static_cast<CTVX_ActiveX_ControlCtrl*>(pDispatch);
    }

    CTemporaryFolder m_Folder;
};

inline void PumpMessages()
{
    std::shared_ptr<CMessageQueue> Queue = CMessageQueue::ForCurrentThread();
    SMessage Message;
    while (Queue->Peek(Message, true))
        CWindow::DispatchMessage(Message);
}

inline int CountThreads()
{
    int iCount = 0;
    DIR* pDirectory = opendir("/proc/self/task");
    if (pDirectory == nullptr)
        return -1;
    while (dirent* pEntry = readdir(pDirectory))
        iCount += pEntry->d_name[0] != '.' ? 1 : 0;
    closedir(pDirectory);
    return iCount;
}

// Ended threads are listed a moment longer while they leave: waits (bounded) for the count.
inline int WaitForThreadCount(int iCount)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int iFound = CountThreads();
    while (iFound != iCount && std::chrono::steady_clock::now() < Deadline)
    {
        std::this_thread::yield();
        iFound = CountThreads();
    }
    return iFound;
}

// Starts tests/peers/scripted_peer.py with the script in <folder>/script, the options and its
// output in <folder>/peer.out, and waits until it listens (bounded by the peer's own time-out).
// Gives the peer's process id, or 0 when it could not be started.
inline pid_t StartScriptedPeer(const CTemporaryFolder& Folder, const std::string& Script,
                               const std::vector<std::string>& Options)
{
    std::ofstream(Folder / "script") << Script;
    const std::string Ready = Folder / "ready";
    std::vector<std::string> Words{"python3", std::string(TVX_SOURCE_DIR) + "/tests/peers/scripted_peer.py"};
    Words.insert(Words.end(), Options.begin(), Options.end());
    Words.insert(Words.end(), {"--ready", Ready, Folder / "script"});
    std::vector<char*> Arguments;
    for (std::string& Word : Words)
        Arguments.push_back(Word.data());
    Arguments.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, (Folder / "peer.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t iPeer = 0;
    const int iSpawned = posix_spawnp(&iPeer, "python3", &Actions, nullptr, Arguments.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (iSpawned != 0)
        return 0;
    while (access(Ready.c_str(), F_OK) != 0 && waitpid(iPeer, nullptr, WNOHANG) == 0)
        std::this_thread::yield();
    return iPeer;
}

// Waits for the peer to end; its output, with "peer failed" after it unless it passed.
inline std::string JoinScriptedPeer(const CTemporaryFolder& Folder, pid_t iPeer)
{
    int iStatus = 0;
    waitpid(iPeer, &iStatus, 0);
    std::ifstream Output(Folder / "peer.out");
    return std::string(std::istreambuf_iterator<char>(Output), {}) +
           (WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? "" : "peer failed");
}

} // namespace tvx::test
