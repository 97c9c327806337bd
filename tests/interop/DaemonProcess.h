// A third-party daemon started by a test on loopback and stopped at the end (SIGTERM, then
// SIGKILL), plus the small helpers the interop tests share: finding a program and choosing a free
// loopback port.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tvx::test
{

// The program's path when it is installed (PATH and the system folders), else empty.
inline std::string FindProgram(const std::string& Name)
{
    std::string Path = std::getenv("PATH") ? std::getenv("PATH") : "";
    Path += ":/usr/sbin:/sbin";
    size_t uiStart = 0;
    while (uiStart <= Path.size())
    {
        size_t uiEnd = Path.find(':', uiStart);
        if (uiEnd == std::string::npos)
            uiEnd = Path.size();
        const std::string Candidate = Path.substr(uiStart, uiEnd - uiStart) + "/" + Name;
        if (uiEnd > uiStart && access(Candidate.c_str(), X_OK) == 0)
            return Candidate;
        uiStart = uiEnd + 1;
    }
    return "";
}

// A port that is free for UDP and TCP on 127.0.0.1 when asked (the daemon binds it right after).
inline int ChooseFreeLoopbackPort()
{
    for (int iAttempt = 0; iAttempt < 20; ++iAttempt)
    {
        int iUdp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t uiLength = sizeof(Address);
        bind(iUdp, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
        getsockname(iUdp, reinterpret_cast<sockaddr*>(&Address), &uiLength);
        int iTcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool bTcpFree = bind(iTcp, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
        close(iTcp);
        close(iUdp);
        if (bTcpFree)
            return ntohs(Address.sin_port);
    }
    return 0;
}

class CDaemonProcess
{
public:
    // Starts the program with its arguments; its output goes to LogPath.
    bool Start(const std::vector<std::string>& Arguments, const std::string& LogPath)
    {
        m_iProcess = fork();
        if (m_iProcess == 0)
        {
            int iLog = open(LogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (iLog >= 0)
            {
                dup2(iLog, 1);
                dup2(iLog, 2);
            }
            std::vector<char*> Argv;
            for (const std::string& Argument : Arguments)
                Argv.push_back(const_cast<char*>(Argument.c_str()));
            Argv.push_back(nullptr);
            execv(Argv[0], Argv.data());
            _exit(127);
        }
        return m_iProcess > 0;
    }
    bool IsRunning() { return m_iProcess > 0 && waitpid(m_iProcess, nullptr, WNOHANG) == 0; }
    void Stop()
    {
        if (m_iProcess <= 0)
            return;
        kill(m_iProcess, SIGTERM);
        for (int i = 0; i < 200; ++i)
        {
            if (waitpid(m_iProcess, nullptr, WNOHANG) == m_iProcess)
            {
                m_iProcess = -1;
                return;
            }
            usleep(10000);
        }
        kill(m_iProcess, SIGKILL);
        waitpid(m_iProcess, nullptr, 0);
        m_iProcess = -1;
    }
    ~CDaemonProcess() { Stop(); }

private:
    pid_t m_iProcess = -1;
};

} // namespace tvx::test
