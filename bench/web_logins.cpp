// Authenticated keep-alive GETs over loopback, driven by wrk with the credentials in a header: the
// server program (its users file, the web logins checking Basic against the stored digest, or the
// session cookie, on every request) answering its login form page, against nginx with auth_basic
// and a {PLAIN} password file serving a 1 KiB file with one worker process, in the same run. Each
// side is counted as requests per second per core that the server itself used (the server
// program's CPU time, the nginx process's); wrk's own time is counted for neither. Goal: at least
// nginx's requests per second per core, for Basic and for the cookie. Needs wrk and nginx; a side
// whose program is missing is skipped. The users file and the password file are made at run time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

const std::string CONTENT(1024, 'x');
// "bench:bench-password" in Base64.
constexpr const char* BASIC_HEADER = "Authorization: Basic YmVuY2g6YmVuY2gtcGFzc3dvcmQ=";

constexpr bench::SWrkLoad WRK = {1, 32, 4};

// The users file of the server program.
constexpr const char* USERS = "user bench password bench-password\nuser-level bench 8\n";

void MeasureServerProgram(benchmark::State& State, bool bCookie)
{
    if (!HasProgram("wrk") || !HasProgram("curl"))
    {
        State.SkipWithError("wrk or curl is not installed");
        return;
    }
    bench::CBenchFolder Folder;
    bench::CServerProgram Server(TVX_SERVER_PATH, Folder.m_Path, USERS);
    if (Server.GetTcpPort() <= 0)
    {
        State.SkipWithError("the server program did not start");
        return;
    }
    std::string Header = BASIC_HEADER;
    if (bCookie)
    {
        const std::string Cookie = bench::SessionCookie(Server, "bench", "bench-password");
        if (Cookie.empty())
        {
            State.SkipWithError("no session cookie");
            return;
        }
        Header = "Cookie: usid=" + Cookie;
    }
    for (auto _ : State)
    {
        const double dBefore = OtherProcessCpuSeconds(Server.GetPid());
        const int64_t iRequests = bench::RunWrk(WRK, Server.Url("/userlogin"), Header);
        bench::ReportWrk(State, WRK, iRequests, OtherProcessCpuSeconds(Server.GetPid()) - dBefore);
    }
}

void BM_ServerProgramBasic(benchmark::State& State)
{
    MeasureServerProgram(State, false);
}
BENCHMARK(BM_ServerProgramBasic)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerProgramCookie(benchmark::State& State)
{
    MeasureServerProgram(State, true);
}
BENCHMARK(BM_ServerProgramCookie)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NginxAuthBasic1KiBFile(benchmark::State& State)
{
    if (!HasProgram("wrk") || access("/usr/sbin/nginx", X_OK) != 0)
    {
        State.SkipWithError("wrk or nginx is not installed");
        return;
    }
    char szDirectory[] = "/tmp/tvx_bench_nginx_XXXXXX";
    if (mkdtemp(szDirectory) == nullptr)
    {
        State.SkipWithError("no temporary folder");
        return;
    }
    const std::string Directory = szDirectory;
    std::ofstream(Directory + "/index.html") << CONTENT;
    std::ofstream(Directory + "/passwords") << "bench:{PLAIN}bench-password\n";
    const int iPort = FreeLoopbackPort();
    // One process that is its own worker, so its CPU time is the server's.
    std::ofstream(Directory + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; error_log " << Directory << "/error.log; pid "
        << Directory << "/nginx.pid;\nevents { worker_connections 1024; }\n"
        << "http { access_log off; keepalive_requests 1000000; client_body_temp_path " << Directory
        << "; proxy_temp_path " << Directory << "; fastcgi_temp_path " << Directory << "; uwsgi_temp_path "
        << Directory << "; scgi_temp_path " << Directory << ";\n server { listen 127.0.0.1:" << iPort
        << "; root " << Directory << "; location / { auth_basic \"bench\"; auth_basic_user_file " << Directory
        << "/passwords; } } }\n";
    const pid_t Pid = fork();
    if (Pid == 0)
    {
        execl("/usr/sbin/nginx", "nginx", "-p", Directory.c_str(), "-c", (Directory + "/nginx.conf").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Bounded wait for nginx to listen.
    for (int i = 0; i < 100 && !PortAnswers(iPort); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto _ : State)
    {
        const double dBefore = OtherProcessCpuSeconds(Pid);
        const int64_t iRequests =
            bench::RunWrk(WRK, "http://127.0.0.1:" + std::to_string(iPort) + "/index.html", BASIC_HEADER);
        bench::ReportWrk(State, WRK, iRequests, OtherProcessCpuSeconds(Pid) - dBefore);
    }
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
    std::filesystem::remove_all(Directory);
}
BENCHMARK(BM_NginxAuthBasic1KiBFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    const double dNginx =
        Reporter.GetCounter("BM_NginxAuthBasic1KiBFile/iterations:1/real_time", "requests_per_core_s");
    if (dNginx <= 0)
        return;
    for (const char* szName : {"BM_ServerProgramBasic", "BM_ServerProgramCookie"})
    {
        const double dOurs =
            Reporter.GetCounter(std::string(szName) + "/iterations:1/real_time", "requests_per_core_s");
        if (dOurs < 0)
            continue;
        std::printf(
            "\nAuthenticated GETs per second per core: %s %.0f, nginx auth_basic %.0f: %.2fx of nginx "
            "(goal at least 1.00x): %s\n",
            szName, dOurs, dNginx, dOurs / dNginx, dOurs >= dNginx ? "met" : "MISSED");
    }
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
