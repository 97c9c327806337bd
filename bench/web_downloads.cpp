// The web server's served folders and routed answers over loopback keep-alive connections, driven by
// wrk, against nginx with one process that is its own worker ("sendfile off", "autoindex on") in
// the same run. Each side is counted per core the server itself used (the server program's CPU
// time, the nginx process's); wrk's own time is counted for neither. Goals: 1 MiB downloads at
// least 0.2x nginx's, a listing of 1,000 files at least 0.5x nginx's autoindex, the 404 answer and
// the status page at least 1.0x nginx's 1 KiB file. The server's requests carry a session cookie of
// a user at level 8. Needs wrk, curl and nginx; a side whose program is missing is skipped. The
// files are made at run time; the server logs errors only, as nginx runs without its access log.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "ComparingReporter.h"
#include "OutsideProcesses.h"

extern char** environ;

namespace
{

using namespace tvx;
using bench::FreeLoopbackPort;
using bench::HasProgram;
using bench::OtherProcessCpuSeconds;
using bench::PortAnswers;

constexpr int WRK_SECONDS = 4;
constexpr int WRK_CONNECTIONS = 8;
constexpr int LISTED_FILES = 1000;

// The requests wrk completed against the URL, or -1; answers other than 2xx fail the run unless
// they are what is measured.
int64_t RunWrk(const std::string& Url, const std::string& Header, bool bErrorsExpected)
{
    const std::string Command = "wrk -t1 -c" + std::to_string(WRK_CONNECTIONS) + " -d" +
                                std::to_string(WRK_SECONDS) + "s" +
                                (Header.empty() ? "" : " -H '" + Header + "'") + " " + Url + " 2>&1";
    FILE* pPipe = popen(Command.c_str(), "r");
    if (pPipe == nullptr)
        return -1;
    int64_t iRequests = -1;
    bool bErrors = false;
    char szLine[512];
    while (fgets(szLine, sizeof(szLine), pPipe) != nullptr)
    {
        long long llRequests = 0;
        if (sscanf(szLine, " %lld requests in", &llRequests) == 1)
            iRequests = llRequests;
        if (std::string(szLine).find("Non-2xx") != std::string::npos)
            bErrors = true;
    }
    pclose(pPipe);
    return bErrors != bErrorsExpected ? -1 : iRequests;
}

void Report(benchmark::State& State, int64_t iRequests, double dCpuSeconds)
{
    if (iRequests <= 0 || dCpuSeconds <= 0)
    {
        State.SkipWithError("wrk completed no requests of the expected kind");
        return;
    }
    State.counters["requests_per_s"] = static_cast<double>(iRequests) / WRK_SECONDS;
    State.counters["requests_per_core_s"] = static_cast<double>(iRequests) / dCpuSeconds;
    State.counters["cores_used"] = dCpuSeconds / WRK_SECONDS;
}

// The folder both servers serve: a 1 MiB file, 1,000 small files in "many/" and a 1 KiB file.
std::string MakeContent(const char* szPattern)
{
    char szDirectory[64];
    std::snprintf(szDirectory, sizeof(szDirectory), "%s", szPattern);
    if (mkdtemp(szDirectory) == nullptr)
        return std::string();
    const std::string Directory = szDirectory;
    std::filesystem::create_directories(Directory + "/storage/many");
    std::ofstream(Directory + "/storage/big.flv", std::ios::binary) << std::string(1024 * 1024, 'v');
    std::ofstream(Directory + "/storage/big.mfd")
        << "<?xml version=\"1.0\"?><tvx:MediaFileDescription><tvx:DeviceID>0</tvx:DeviceID>"
           "</tvx:MediaFileDescription>";
    std::ofstream(Directory + "/storage/small.html") << std::string(1024, 'x');
    for (int i = 0; i < LISTED_FILES; ++i)
    {
        char szName[64];
        std::snprintf(szName, sizeof(szName), "/storage/many/ServerEvents%04d.txt", i);
        std::ofstream(Directory + szName) << "event line\n";
    }
    return Directory;
}

class CServerProgram
{
public:
    CServerProgram()
    {
        m_Directory = MakeContent("/tmp/tvx_bench_downloads_XXXXXX");
        if (m_Directory.empty())
            return;
        const std::string Users = m_Directory + "/users";
        std::ofstream(Users) << "user bench password bench-password\nuser-level bench 8\n";
        chmod(Users.c_str(), 0600);
        const std::string Ready = m_Directory + "/ready";
        const std::string Log = m_Directory + "/server.log";
        const std::string Storage = m_Directory + "/storage";
        const char* apArguments[] = {
            TVX_SERVER_PATH, "--users",   Users.c_str(),   "--log",       Log.c_str(),
            "--tcp-port",    "0",         "--udp-port",    "0",           "--ready",
            Ready.c_str(),   "--storage", Storage.c_str(), "--log-level", "3",
            nullptr};
        if (posix_spawn(&m_Pid, TVX_SERVER_PATH, nullptr, nullptr, const_cast<char**>(apArguments),
                        environ) != 0)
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
        if (!m_Directory.empty())
            std::filesystem::remove_all(m_Directory);
    }
    std::string Url(const std::string& Path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_iPort) + Path;
    }
    std::string LogIn() const
    {
        const std::string Command =
            "curl -s -i --max-time 30 -d 'username=bench&password=bench-password' " + Url("/userlogin");
        FILE* pPipe = popen(Command.c_str(), "r");
        if (pPipe == nullptr)
            return std::string();
        std::string Reply;
        char szBuffer[512];
        size_t uRead;
        while ((uRead = fread(szBuffer, 1, sizeof(szBuffer), pPipe)) > 0)
            Reply.append(szBuffer, uRead);
        pclose(pPipe);
        std::smatch Match;
        return std::regex_search(Reply, Match, std::regex("Set-Cookie: usid=([^;\r\n]+)")) ? Match[1].str()
                                                                                           : std::string();
    }

    pid_t m_Pid = 0;
    int m_iPort = 0;
    std::string m_Directory;
};

void MeasureServerProgram(benchmark::State& State, const char* szPath, bool bErrorsExpected)
{
    if (!HasProgram("wrk") || !HasProgram("curl"))
    {
        State.SkipWithError("wrk or curl is not installed");
        return;
    }
    CServerProgram Server;
    const std::string Cookie = Server.m_iPort > 0 ? Server.LogIn() : std::string();
    if (Cookie.empty())
    {
        State.SkipWithError("the server program did not start or gave no session cookie");
        return;
    }
    for (auto _ : State)
    {
        const double dBefore = OtherProcessCpuSeconds(Server.m_Pid);
        const int64_t iRequests = RunWrk(Server.Url(szPath), "Cookie: usid=" + Cookie, bErrorsExpected);
        Report(State, iRequests, OtherProcessCpuSeconds(Server.m_Pid) - dBefore);
    }
}

void MeasureNginx(benchmark::State& State, const char* szPath)
{
    if (!HasProgram("wrk") || access("/usr/sbin/nginx", X_OK) != 0)
    {
        State.SkipWithError("wrk or nginx is not installed");
        return;
    }
    const std::string Directory = MakeContent("/tmp/tvx_bench_nginx_XXXXXX");
    if (Directory.empty())
    {
        State.SkipWithError("no temporary folder");
        return;
    }
    const int iPort = FreeLoopbackPort();
    std::ofstream(Directory + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; error_log " << Directory << "/error.log; pid "
        << Directory << "/nginx.pid;\nevents { worker_connections 1024; }\n"
        << "http { access_log off; sendfile off; keepalive_requests 1000000; client_body_temp_path "
        << Directory << "; proxy_temp_path " << Directory << "; fastcgi_temp_path " << Directory
        << "; uwsgi_temp_path " << Directory << "; scgi_temp_path " << Directory
        << ";\n server { listen 127.0.0.1:" << iPort << "; root " << Directory
        << "/storage; autoindex on; } }\n";
    const pid_t Pid = fork();
    if (Pid == 0)
    {
        execl("/usr/sbin/nginx", "nginx", "-p", Directory.c_str(), "-c", (Directory + "/nginx.conf").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 100 && !PortAnswers(iPort); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto _ : State)
    {
        const double dBefore = OtherProcessCpuSeconds(Pid);
        const int64_t iRequests = RunWrk("http://127.0.0.1:" + std::to_string(iPort) + szPath, "", false);
        Report(State, iRequests, OtherProcessCpuSeconds(Pid) - dBefore);
    }
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
    std::filesystem::remove_all(Directory);
}

void BM_ServerDownload1MiB(benchmark::State& State)
{
    MeasureServerProgram(State, "/Recordings/big.flv", false);
}
BENCHMARK(BM_ServerDownload1MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NginxDownload1MiB(benchmark::State& State)
{
    MeasureNginx(State, "/big.flv");
}
BENCHMARK(BM_NginxDownload1MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerListing1000Files(benchmark::State& State)
{
    MeasureServerProgram(State, "/Recordings/many/", false);
}
BENCHMARK(BM_ServerListing1000Files)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NginxAutoindex1000Files(benchmark::State& State)
{
    MeasureNginx(State, "/many/");
}
BENCHMARK(BM_NginxAutoindex1000Files)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerNotFound(benchmark::State& State)
{
    MeasureServerProgram(State, "/no/such/page", true);
}
BENCHMARK(BM_ServerNotFound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerStatusPage(benchmark::State& State)
{
    MeasureServerProgram(State, "/", false);
}
BENCHMARK(BM_ServerStatusPage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Nginx1KiBFile(benchmark::State& State)
{
    MeasureNginx(State, "/small.html");
}
BENCHMARK(BM_Nginx1KiBFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void Compare(const bench::CComparingReporter& Reporter, const char* szOurs, const char* szNginx, double dGoal,
             const char* szWhat)
{
    const double dOurs =
        Reporter.GetCounter(std::string(szOurs) + "/iterations:1/real_time", "requests_per_core_s");
    const double dNginx =
        Reporter.GetCounter(std::string(szNginx) + "/iterations:1/real_time", "requests_per_core_s");
    if (dOurs <= 0 || dNginx <= 0)
        return;
    std::printf("\n%s per second per core: %.0f, nginx %.0f: %.2fx of nginx (goal at least %.1fx): %s\n",
                szWhat, dOurs, dNginx, dOurs / dNginx, dGoal, dOurs >= dGoal * dNginx ? "met" : "MISSED");
}

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    Compare(Reporter, "BM_ServerDownload1MiB", "BM_NginxDownload1MiB", 0.2, "1 MiB downloads");
    Compare(Reporter, "BM_ServerListing1000Files", "BM_NginxAutoindex1000Files", 0.5,
            "Listings of 1,000 files");
    Compare(Reporter, "BM_ServerNotFound", "BM_Nginx1KiBFile", 1.0, "404 answers (against a 1 KiB file)");
    Compare(Reporter, "BM_ServerStatusPage", "BM_Nginx1KiBFile", 1.0, "Status pages (against a 1 KiB file)");
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
