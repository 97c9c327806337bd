// Helpers of the benchmarks that measure an outside server program beside ours in the same run:
// whether a program is installed, a command run quietly or read, a file read whole, a free loopback
// port, whether a TCP port answers, and the CPU time another process used (from /proc).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tvx::bench
{

inline bool HasProgram(const char* szName)
{
    return std::system((std::string("command -v ") + szName + " >/dev/null 2>&1").c_str()) == 0;
}

// True when the shell command exits 0; its output goes nowhere.
inline bool RunQuiet(const std::string& sCommand)
{
    return std::system((sCommand + " >/dev/null 2>&1").c_str()) == 0;
}

// What the shell command writes on its standard output.
inline std::string ReadCommand(const std::string& sCommand)
{
    std::string sOutput;
    FILE* pPipe = popen(sCommand.c_str(), "r");
    if (pPipe == nullptr)
        return sOutput;
    char acChunk[65536];
    size_t uCount;
    while ((uCount = std::fread(acChunk, 1, sizeof(acChunk), pPipe)) > 0)
        sOutput.append(acChunk, uCount);
    pclose(pPipe);
    return sOutput;
}

// The file's bytes; empty when it cannot be read.
inline std::vector<uint8_t> ReadFile(const std::string& sPath)
{
    std::vector<uint8_t> Bytes;
    FILE* pFile = std::fopen(sPath.c_str(), "rb");
    if (pFile == nullptr)
        return Bytes;
    uint8_t acChunk[65536];
    size_t uCount;
    while ((uCount = std::fread(acChunk, 1, sizeof(acChunk), pFile)) > 0)
        Bytes.insert(Bytes.end(), acChunk, acChunk + uCount);
    std::fclose(pFile);
    return Bytes;
}

// A loopback port of the type (SOCK_STREAM or SOCK_DGRAM) that was free a moment ago; 0 when none.
inline int FreeLoopbackPort(int iType = SOCK_STREAM)
{
    const int iSocket = socket(AF_INET, iType, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLength = sizeof(Address);
    int iPort = 0;
    if (bind(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0 &&
        getsockname(iSocket, reinterpret_cast<sockaddr*>(&Address), &uLength) == 0)
        iPort = ntohs(Address.sin_port);
    close(iSocket);
    return iPort;
}

inline bool PortAnswers(int iPort)
{
    const int iSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<uint16_t>(iPort));
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bAnswers = connect(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
    close(iSocket);
    return bAnswers;
}

// User and system time of another process in seconds, or -1.
inline double OtherProcessCpuSeconds(pid_t Pid)
{
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    const std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
    const size_t uEnd = Text.rfind(')');
    unsigned long long ullUser = 0;
    unsigned long long ullSystem = 0;
    // Fields after the command: state, then ten numbers, then utime and stime.
    if (uEnd == std::string::npos ||
        std::sscanf(Text.c_str() + uEnd + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                    &ullUser, &ullSystem) != 2)
        return -1;
    return static_cast<double>(ullUser + ullSystem) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace tvx::bench
