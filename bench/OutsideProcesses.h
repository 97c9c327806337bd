// Helpers of the benchmarks that measure an outside server program beside ours in the same run:
// whether a program is installed, a command run quietly or read, a file read whole, a free loopback
// port, whether a TCP port answers, the CPU time and resident memory of another process (from
// /proc), and the two servers measured: our server program and nginx, each started in a folder the
// caller made and stopped (SIGTERM, then waited for) with its object; a benchmark's iterations run
// against nginx, and transfers repeated until the server used enough CPU time to be measured.
#pragma once

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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

// Time on a core of another process's live threads in seconds (from each thread's scheduler
// statistics, in nanoseconds, where /proc's user and system times count whole clock ticks), or -1.
// Threads that ended are not counted: for a server whose threads live through the measurement.
inline double OtherProcessThreadsCpuSeconds(pid_t Pid)
{
    const std::string Tasks = "/proc/" + std::to_string(Pid) + "/task";
    std::error_code Error;
    unsigned long long ullTotal = 0;
    bool bAny = false;
    for (const auto& Entry : std::filesystem::directory_iterator(Tasks, Error))
    {
        std::ifstream Stat(Entry.path() / "schedstat");
        unsigned long long ullRunning = 0;
        if (Stat >> ullRunning)
        {
            ullTotal += ullRunning;
            bAny = true;
        }
    }
    return bAny ? static_cast<double>(ullTotal) / 1e9 : -1;
}

// Time on a core of each live thread of another process whose name (as /proc gives it) is Name,
// in seconds, by thread id (from each thread's scheduler statistics); empty when none is found.
inline std::map<int, double> OtherProcessNamedThreadsCpuSeconds(pid_t Pid, const std::string& Name)
{
    const std::string Tasks = "/proc/" + std::to_string(Pid) + "/task";
    std::error_code Error;
    std::map<int, double> Times;
    for (const auto& Entry : std::filesystem::directory_iterator(Tasks, Error))
    {
        std::string ThreadName;
        std::getline(std::ifstream(Entry.path() / "comm"), ThreadName);
        std::ifstream Stat(Entry.path() / "schedstat");
        unsigned long long ullRunning = 0;
        if (ThreadName == Name && Stat >> ullRunning)
            Times[std::atoi(Entry.path().filename().c_str())] = static_cast<double>(ullRunning) / 1e9;
    }
    return Times;
}

// The resident memory of another process in kB (VmRSS from /proc), or -1.
inline int64_t OtherProcessResidentKilobytes(pid_t Pid)
{
    std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
    std::string Line;
    while (std::getline(Status, Line))
    {
        long long llKilobytes = 0;
        if (std::sscanf(Line.c_str(), "VmRSS: %lld kB", &llKilobytes) == 1)
            return llKilobytes;
    }
    return -1;
}

// The server program at szProgram on loopback ports of its choosing, logging errors only, with
// the users file's text and the storage folder given (none when empty); its files go into
// Directory. GetTcpPort is 0 when it did not come up within 30 s.
class CServerProgram
{
public:
    CServerProgram(const char* szProgram, const std::string& Directory, const std::string& UsersText,
                   const std::string& Storage = std::string())
    {
        const std::string Users = Directory + "/users";
        std::ofstream(Users) << UsersText;
        chmod(Users.c_str(), 0600);
        const std::string Ready = Directory + "/ready";
        const std::string Log = Directory + "/server.log";
        std::vector<const char*> Arguments = {
            szProgram,    "--users", Users.c_str(), "--log",       Log.c_str(),   "--tcp-port", "0",
            "--udp-port", "0",       "--ready",     Ready.c_str(), "--log-level", "3"};
        if (!Storage.empty())
            Arguments.insert(Arguments.end(), {"--storage", Storage.c_str()});
        Arguments.push_back(nullptr);
        if (posix_spawn(&m_Pid, szProgram, nullptr, nullptr, const_cast<char**>(Arguments.data()), environ) !=
            0)
        {
            m_Pid = 0;
            return;
        }
        for (int i = 0; i < 600 && !std::filesystem::exists(Ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int iUdpPort = 0;
        std::ifstream(Ready) >> m_iPort >> iUdpPort;
    }
    ~CServerProgram()
    {
        if (m_Pid > 0)
        {
            kill(m_Pid, SIGTERM);
            waitpid(m_Pid, nullptr, 0);
        }
    }
    CServerProgram(const CServerProgram&) = delete;
    CServerProgram& operator=(const CServerProgram&) = delete;

    pid_t GetPid() const { return m_Pid; }
    int GetTcpPort() const { return m_iPort; }
    std::string Url(const std::string& Path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_iPort) + Path;
    }

private:
    pid_t m_Pid = 0;
    int m_iPort = 0;
};

// One wrk run: its threads, keep-alive connections and seconds.
struct SWrkLoad
{
    int m_iThreads;
    int m_iConnections;
    int m_iSeconds;
};

// The requests wrk completed against the URL with the header (none when empty), or -1. Answers
// other than 2xx fail the run, unless they are what is measured (bErrorsExpected): then a run
// without them fails.
inline int64_t RunWrk(const SWrkLoad& Load, const std::string& Url, const std::string& Header = std::string(),
                      bool bErrorsExpected = false)
{
    const std::string Command = "wrk -t" + std::to_string(Load.m_iThreads) + " -c" +
                                std::to_string(Load.m_iConnections) + " -d" +
                                std::to_string(Load.m_iSeconds) + "s" +
                                (Header.empty() ? "" : " -H '" + Header + "'") + " " + Url + " 2>&1";
    int64_t iRequests = -1;
    bool bErrors = false;
    const std::string Output = ReadCommand(Command);
    size_t uLine = 0;
    while (uLine < Output.size())
    {
        size_t uEnd = Output.find('\n', uLine);
        uEnd = uEnd == std::string::npos ? Output.size() : uEnd;
        const std::string Line = Output.substr(uLine, uEnd - uLine);
        long long llRequests = 0;
        if (sscanf(Line.c_str(), " %lld requests in", &llRequests) == 1)
            iRequests = llRequests;
        if (Line.find("Non-2xx") != std::string::npos)
            bErrors = true;
        uLine = uEnd + 1;
    }
    return bErrors != bErrorsExpected ? -1 : iRequests;
}

// The counters of a wrk run against the server's CPU time over it.
inline void ReportWrk(benchmark::State& State, const SWrkLoad& Load, int64_t iRequests, double dCpuSeconds)
{
    if (iRequests <= 0 || dCpuSeconds <= 0)
    {
        State.SkipWithError("wrk completed no requests of the expected kind");
        return;
    }
    State.counters["requests_per_s"] = static_cast<double>(iRequests) / Load.m_iSeconds;
    State.counters["requests_per_core_s"] = static_cast<double>(iRequests) / dCpuSeconds;
    State.counters["cores_used"] = dCpuSeconds / Load.m_iSeconds;
}

// A folder of the run's own under /tmp, removed with its content at the end; m_Path is empty when
// it could not be made.
class CBenchFolder
{
public:
    CBenchFolder()
    {
        char szDirectory[] = "/tmp/tvx_bench_XXXXXX";
        if (mkdtemp(szDirectory) != nullptr)
            m_Path = szDirectory;
    }
    ~CBenchFolder()
    {
        std::error_code Error;
        if (!m_Path.empty())
            std::filesystem::remove_all(m_Path, Error);
    }
    CBenchFolder(const CBenchFolder&) = delete;
    CBenchFolder& operator=(const CBenchFolder&) = delete;
    std::string m_Path;
};

// The session cookie the server's login form gives the user (curl), or an empty text.
inline std::string SessionCookie(const CServerProgram& Server, const std::string& User,
                                 const std::string& Password)
{
    const std::string Reply = ReadCommand("curl -s -i --max-time 30 -d 'username=" + User +
                                          "&password=" + Password + "' " + Server.Url("/userlogin"));
    std::smatch Match;
    return std::regex_search(Reply, Match, std::regex("Set-Cookie: usid=([^;\r\n]+)")) ? Match[1].str()
                                                                                       : std::string();
}

// nginx as one process that is its own worker, without its access log and with "sendfile off",
// serving Root (with "autoindex on") on a free loopback port; its files go into Directory.
// GetPort is 0 when nginx is not installed or did not answer within 5 s.
class CNginx
{
public:
    CNginx(const std::string& Directory, const std::string& Root)
    {
        if (access("/usr/sbin/nginx", X_OK) != 0)
            return;
        const int iPort = FreeLoopbackPort();
        std::ofstream(Directory + "/nginx.conf")
            << "daemon off; master_process off; worker_processes 1; error_log " << Directory
            << "/error.log; pid " << Directory << "/nginx.pid;\nevents { worker_connections 1024; }\n"
            << "http { access_log off; sendfile off; keepalive_requests 1000000; client_body_temp_path "
            << Directory << "; proxy_temp_path " << Directory << "; fastcgi_temp_path " << Directory
            << "; uwsgi_temp_path " << Directory << "; scgi_temp_path " << Directory
            << ";\n server { listen 127.0.0.1:" << iPort << "; root " << Root << "; autoindex on; } }\n";
        m_Pid = fork();
        if (m_Pid == 0)
        {
            execl("/usr/sbin/nginx", "nginx", "-p", Directory.c_str(), "-c",
                  (Directory + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100 && m_Pid > 0 && m_iPort == 0; ++i)
        {
            if (PortAnswers(iPort))
                m_iPort = iPort;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~CNginx()
    {
        if (m_Pid > 0)
        {
            kill(m_Pid, SIGTERM);
            waitpid(m_Pid, nullptr, 0);
        }
    }
    CNginx(const CNginx&) = delete;
    CNginx& operator=(const CNginx&) = delete;

    pid_t GetPid() const { return m_Pid; }
    int GetPort() const { return m_iPort; }
    std::string Url(const std::string& Path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_iPort) + Path;
    }

private:
    pid_t m_Pid = 0;
    int m_iPort = 0;
};

// Runs the benchmark's iterations against nginx serving Directory + "/storage" (its own files go
// into Directory, which is removed at the end): Measure(Nginx) once an iteration. The benchmark is
// skipped when the folder is missing (an empty name) or nginx is missing or did not start.
template <typename FMeasure>
void MeasureNginx(benchmark::State& State, const std::string& Directory, FMeasure Measure)
{
    if (Directory.empty())
    {
        State.SkipWithError("no temporary folder");
        return;
    }
    {
        CNginx Nginx(Directory, Directory + "/storage");
        if (Nginx.GetPort() == 0)
            State.SkipWithError("nginx is not installed or did not start");
        for (auto _ : State)
        {
            if (Nginx.GetPort() == 0)
                break;
            Measure(Nginx);
        }
    }
    std::filesystem::remove_all(Directory);
}

// Transfers repeated against one server process: how many arrived whole, the wall time and the
// process's CPU time they took.
struct SRepeatedTransfers
{
    int m_iWhole = 0;
    double m_dSeconds = 0;
    double m_dCpuSeconds = 0;
};

// Runs Transfer (some transfers; it returns how many arrived whole, or -1 when one did not) until
// the server process Pid used at least dCpuSeconds of CPU time or iMostTransfers arrived: a server
// that takes only a few clock ticks for one transfer is measured over many. m_iWhole is -1 when a
// transfer failed.
template <typename FTransfer>
SRepeatedTransfers RepeatTransfers(pid_t Pid, double dCpuSeconds, int iMostTransfers, FTransfer Transfer)
{
    SRepeatedTransfers Result;
    const double dBefore = OtherProcessCpuSeconds(Pid);
    const auto Start = std::chrono::steady_clock::now();
    while (Result.m_iWhole < iMostTransfers && Result.m_dCpuSeconds < dCpuSeconds)
    {
        const int iWhole = Transfer();
        Result.m_dCpuSeconds = OtherProcessCpuSeconds(Pid) - dBefore;
        if (iWhole <= 0)
        {
            Result.m_iWhole = -1;
            break;
        }
        Result.m_iWhole += iWhole;
    }
    Result.m_dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    return Result;
}

} // namespace tvx::bench
