// A fixed image of about 1 KiB (the site icon, 1078 bytes) over keep-alive GETs on loopback, driven
// by wrk (2 threads, 50 connections): the server program answering "/favicon.ico" through its web
// routers, against nginx serving the same bytes as a file with one worker process, in the same run.
// Each side is counted as requests per second per core that the server itself used (the server
// program's CPU time, the nginx process's); wrk's own time is counted for neither. Goal: at least
// nginx's requests per second per core. Needs wrk, curl and nginx; a side whose program is missing
// is skipped.
#include <benchmark/benchmark.h>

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

constexpr long ICON_SIZE = 1078;

constexpr bench::SWrkLoad WRK = {2, 50, 4};

using bench::CBenchFolder;

// The users file of the server program.
constexpr const char* USERS = "user bench password bench-password\n";

void BM_ServerProgramFixedImage(benchmark::State& State)
{
    if (!HasProgram("wrk"))
    {
        State.SkipWithError("wrk is not installed");
        return;
    }
    CBenchFolder Folder;
    bench::CServerProgram Server(TVX_SERVER_PATH, Folder.m_Path, USERS);
    if (Server.GetTcpPort() <= 0)
    {
        State.SkipWithError("the server program did not start");
        return;
    }
    for (auto _ : State)
    {
        const double dBefore = OtherProcessCpuSeconds(Server.GetPid());
        const int64_t iRequests = bench::RunWrk(WRK, Server.Url("/favicon.ico"));
        bench::ReportWrk(State, WRK, iRequests, OtherProcessCpuSeconds(Server.GetPid()) - dBefore);
    }
}
BENCHMARK(BM_ServerProgramFixedImage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NginxOneWorkerSameImage(benchmark::State& State)
{
    if (!HasProgram("wrk") || !HasProgram("curl") || access("/usr/sbin/nginx", X_OK) != 0)
    {
        State.SkipWithError("wrk, curl or nginx is not installed");
        return;
    }
    CBenchFolder Folder;
    const std::string& Directory = Folder.m_Path;
    // The same bytes: fetched from the server program once.
    {
        bench::CServerProgram Server(TVX_SERVER_PATH, Directory, USERS);
        const std::string Command =
            "curl -s --max-time 30 -o " + Directory + "/favicon.ico " + Server.Url("/favicon.ico");
        if (Server.GetTcpPort() <= 0 || std::system(Command.c_str()) != 0 ||
            std::filesystem::file_size(Directory + "/favicon.ico") != static_cast<uintmax_t>(ICON_SIZE))
        {
            State.SkipWithError("the image could not be fetched");
            return;
        }
    }
    const int iPort = FreeLoopbackPort();
    // One process that is its own worker, so its CPU time is the server's.
    std::ofstream(Directory + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; error_log " << Directory << "/error.log; pid "
        << Directory << "/nginx.pid;\nevents { worker_connections 1024; }\n"
        << "http { access_log off; keepalive_requests 1000000; client_body_temp_path " << Directory
        << "; proxy_temp_path " << Directory << "; fastcgi_temp_path " << Directory << "; uwsgi_temp_path "
        << Directory << "; scgi_temp_path " << Directory << ";\n types { image/vnd.microsoft.icon ico; }\n"
        << " server { listen 127.0.0.1:" << iPort << "; root " << Directory << "; location / { } } }\n";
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
            bench::RunWrk(WRK, "http://127.0.0.1:" + std::to_string(iPort) + "/favicon.ico");
        bench::ReportWrk(State, WRK, iRequests, OtherProcessCpuSeconds(Pid) - dBefore);
    }
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
}
BENCHMARK(BM_NginxOneWorkerSameImage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    const double dOurs =
        Reporter.GetCounter("BM_ServerProgramFixedImage/iterations:1/real_time", "requests_per_core_s");
    const double dNginx =
        Reporter.GetCounter("BM_NginxOneWorkerSameImage/iterations:1/real_time", "requests_per_core_s");
    if (dOurs < 0 || dNginx <= 0)
        return;
    std::printf(
        "\nFixed 1 KiB image GETs per second per core: server program %.0f, nginx %.0f: %.2fx of nginx "
        "(goal at least 1.00x): %s\n",
        dOurs, dNginx, dOurs / dNginx, dOurs >= dNginx ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
