// The web server's served folders and routed answers over loopback keep-alive connections, driven by
// wrk, against nginx with one process that is its own worker ("sendfile off", "autoindex on") in
// the same run. Each side is counted per core the server itself used (the server program's CPU
// time, the nginx process's); wrk's own time is counted for neither. Goals: 1 MiB downloads at
// least 0.2x nginx's, a listing of 1,000 files at least 0.5x nginx's autoindex, the 404 answer and
// the status page at least 1.0x nginx's 1 KiB file. The server's requests carry a session cookie of
// a user at level 8. Needs wrk, curl and nginx; a side whose program is missing is skipped. The
// files are made at run time; the server logs errors only, as nginx runs without its access log.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "ComparingReporter.h"
#include "OutsideProcesses.h"

namespace
{

using namespace tvx;
using bench::HasProgram;
using bench::OtherProcessCpuSeconds;

constexpr int LISTED_FILES = 1000;

constexpr bench::SWrkLoad WRK = {1, 8, 4};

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

void MeasureServerProgram(benchmark::State& State, const char* szPath, bool bErrorsExpected)
{
    if (!HasProgram("wrk") || !HasProgram("curl"))
    {
        State.SkipWithError("wrk or curl is not installed");
        return;
    }
    const std::string Directory = MakeContent("/tmp/tvx_bench_downloads_XXXXXX");
    if (Directory.empty())
    {
        State.SkipWithError("no temporary folder");
        return;
    }
    std::string Cookie;
    {
        bench::CServerProgram Server(TVX_SERVER_PATH, Directory,
                                     "user bench password bench-password\nuser-level bench 8\n",
                                     Directory + "/storage");
        Cookie =
            Server.GetTcpPort() > 0 ? bench::SessionCookie(Server, "bench", "bench-password") : std::string();
        if (Cookie.empty())
            State.SkipWithError("the server program did not start or gave no session cookie");
        for (auto _ : State)
        {
            if (Cookie.empty())
                break;
            const double dBefore = OtherProcessCpuSeconds(Server.GetPid());
            const int64_t iRequests =
                bench::RunWrk(WRK, Server.Url(szPath), "Cookie: usid=" + Cookie, bErrorsExpected);
            bench::ReportWrk(State, WRK, iRequests, OtherProcessCpuSeconds(Server.GetPid()) - dBefore);
        }
    }
    std::filesystem::remove_all(Directory);
}

void MeasureNginx(benchmark::State& State, const char* szPath)
{
    if (!HasProgram("wrk"))
    {
        State.SkipWithError("wrk is not installed");
        return;
    }
    bench::MeasureNginx(State, MakeContent("/tmp/tvx_bench_nginx_XXXXXX"),
                        [&](const bench::CNginx& Nginx)
                        {
                            const double dBefore = OtherProcessCpuSeconds(Nginx.GetPid());
                            const int64_t iRequests = bench::RunWrk(WRK, Nginx.Url(szPath), "", false);
                            bench::ReportWrk(State, WRK, iRequests,
                                             OtherProcessCpuSeconds(Nginx.GetPid()) - dBefore);
                        });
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
