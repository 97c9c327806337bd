// The server program run by a test: started on ports of the system's choosing with a users file, a
// log and the options a test adds, stopped by SIGTERM (Stop tells whether it ended cleanly, which in
// the sanitized build includes its leak check; the destructor stops it too); it may be started again
// after a stop. curl against it on loopback.
#pragma once

#include <fcntl.h>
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

#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/tools/ServerIdentity.h"

extern char** environ;

namespace tvx::test
{

class CServerProcess
{
public:
    explicit CServerProcess(const std::string& Users)
    {
        m_Users = m_Folder.Narrow("users");
        m_Log = m_Folder.Narrow("server.log");
        std::ofstream(m_Users, std::ios::trunc) << Users;
        chmod(m_Users.c_str(), 0600);
        PlaceServerIdentity(m_Folder.Path().string());
    }
    ~CServerProcess() { Stop(); }
    CServerProcess(const CServerProcess&) = delete;
    CServerProcess& operator=(const CServerProcess&) = delete;

    // False when the server did not come up within a minute or ended first (ExitStatus then tells
    // how).
    bool Start(const std::vector<std::string>& Extra)
    {
        Stop();
        const std::string Ready = m_Folder.Narrow("ready");
        std::filesystem::remove(Ready);
        m_iExitStatus = -1;
        m_iPort = 0;
        std::vector<std::string> Arguments = {
            TVX_SERVER_PATH, "--users", m_Users,   "--log", m_Log,         "--tcp-port",   "0",
            "--udp-port",    "0",       "--ready", Ready,   "--web-realm", "tvx@test-host"};
        Arguments.insert(Arguments.end(), Extra.begin(), Extra.end());
        std::vector<char*> Pointers;
        for (std::string& Argument : Arguments)
            Pointers.push_back(Argument.data());
        Pointers.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, 1, m_Folder.Narrow("stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&Actions, 2, m_Folder.Narrow("stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int iSpawned =
            posix_spawn(&m_iServer, TVX_SERVER_PATH, &Actions, nullptr, Pointers.data(), environ);
        posix_spawn_file_actions_destroy(&Actions);
        if (iSpawned != 0)
            return false;
        const auto Limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(Ready))
        {
            int iStatus = 0;
            if (waitpid(m_iServer, &iStatus, WNOHANG) == m_iServer)
            {
                m_iServer = 0;
                m_iExitStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
                return false;
            }
            if (std::chrono::steady_clock::now() > Limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream(Ready) >> m_iPort >> m_iUdpPort;
        return m_iPort > 0;
    }
    // Stops a running server by SIGTERM and answers its exit status (0 after a clean stop, -1 after
    // a signal or when it never ran). A server still running two minutes later is killed.
    int Stop()
    {
        if (m_iServer > 0)
        {
            kill(m_iServer, SIGTERM);
            int iStatus = 0;
            const auto Limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (waitpid(m_iServer, &iStatus, WNOHANG) == 0)
            {
                if (std::chrono::steady_clock::now() > Limit)
                {
                    kill(m_iServer, SIGKILL);
                    waitpid(m_iServer, &iStatus, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            m_iServer = 0;
            m_iExitStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
        }
        return m_iExitStatus;
    }
    int ExitStatus() const { return m_iExitStatus; }
    std::string Url(const std::string& Path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_iPort) + Path;
    }
    // curl's reply with its headers (-i).
    std::string Curl(const std::string& Arguments) const
    {
        return RunShell("curl -s -i --max-time 30 " + Arguments);
    }
    std::string ReadLog() const { return ReadText(m_Log); }
    std::string ReadErrors() const { return ReadText(m_Folder.Narrow("stderr")); }
    static std::string ReadText(const std::string& Path)
    {
        std::ifstream In(Path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(In), {});
    }
    int GetPort() const { return m_iPort; }
    int GetUdpPort() const { return m_iUdpPort; }
    CTemporaryDirectory& GetFolder() { return m_Folder; }

private:
    CTemporaryDirectory m_Folder;
    std::string m_Users;
    std::string m_Log;
    pid_t m_iServer = 0;
    int m_iPort = 0;
    int m_iExitStatus = -1;
    int m_iUdpPort = 0;
};

} // namespace tvx::test
