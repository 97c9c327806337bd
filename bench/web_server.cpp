// Small keep-alive GET requests over loopback, driven by wrk: answered by a stand-in handler
// through a real connection context in the server role (the engine's HTTP reader and response
// sender on the transport's poll loop), against nginx serving a 1 KiB file with one worker process,
// in the same run. Each side is counted as requests per second and as requests per second per core
// that the server itself used (this process's CPU time for ours, the nginx process's for nginx;
// wrk's own time is counted for neither). Goal: at least nginx's requests per second per core.
// Needs wrk and nginx; a side whose program is missing is skipped.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "foundation/StickyPtr.h"
#include "protocol/conversations/HttpConversation.h"
#include "tests/protocol/ContextLoopbackServer.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/protocol/WebTestDoubles.h"

#include "ComparingReporter.h"
#include "OutsideProcesses.h"

namespace
{

using namespace tvx;
using bench::FreeLoopbackPort;
using bench::HasProgram;
using bench::OtherProcessCpuSeconds;
using bench::PortAnswers;

constexpr int WRK_SECONDS = 4;
constexpr int WRK_CONNECTIONS = 32;
const std::string CONTENT(1024, 'x');

// Answers every GET with the same 1 KiB body, as nginx answers with its file.
class CBenchWebHandlers : public test::CStandInWebHandlers
{
public:
    bool HandleHttpGet(IWebConversationHost* pContext, const std::string&, bool bSendBody) override
    {
        return pContext->GetHttpConversation()->SendHttpContent(
            "text/plain", true, reinterpret_cast<const uint8_t*>(CONTENT.data()),
            static_cast<int64_t>(CONTENT.size()), bSendBody);
    }
};

// Runs wrk against the port; the requests it completed, or -1.
int64_t RunWrk(int iPort)
{
    std::string Command = "wrk -t1 -c" + std::to_string(WRK_CONNECTIONS) + " -d" +
                          std::to_string(WRK_SECONDS) + "s http://127.0.0.1:" + std::to_string(iPort) +
                          "/index.html 2>&1";
    FILE* pPipe = popen(Command.c_str(), "r");
    if (pPipe == nullptr)
        return -1;
    int64_t iRequests = -1;
    char szLine[512];
    while (fgets(szLine, sizeof(szLine), pPipe) != nullptr)
    {
        long long llRequests = 0;
        if (sscanf(szLine, " %lld requests in", &llRequests) == 1)
            iRequests = llRequests;
    }
    pclose(pPipe);
    return iRequests;
}

double ProcessCpuSeconds()
{
    rusage Usage{};
    getrusage(RUSAGE_SELF, &Usage);
    return static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
           static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

void Report(benchmark::State& State, int64_t iRequests, double dCpuSeconds)
{
    if (iRequests <= 0 || dCpuSeconds <= 0)
    {
        State.SkipWithError("wrk completed no requests");
        return;
    }
    State.counters["requests_per_s"] = static_cast<double>(iRequests) / WRK_SECONDS;
    State.counters["requests_per_core_s"] = static_cast<double>(iRequests) / dCpuSeconds;
    State.counters["cores_used"] = dCpuSeconds / WRK_SECONDS;
}

void BM_ContextKeepAliveGets(benchmark::State& State)
{
    if (!HasProgram("wrk"))
    {
        State.SkipWithError("wrk is not installed");
        return;
    }
    CBenchWebHandlers Handlers;
    CStickyPtr<test::CStandInManagerObject> Manager(new test::CStandInManagerObject());
    Manager->m_pWebHandlers = &Handlers;
    test::CContextLoopbackServer Server(Manager.Get(), nullptr);
    int iPort = Server.Start();
    if (iPort == 0)
    {
        State.SkipWithError("no loopback server");
        return;
    }
    for (auto _ : State)
    {
        double dBefore = ProcessCpuSeconds();
        int64_t iRequests = RunWrk(iPort);
        Report(State, iRequests, ProcessCpuSeconds() - dBefore);
    }
    Server.Stop();
}
BENCHMARK(BM_ContextKeepAliveGets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NginxOneWorker1KiBFile(benchmark::State& State)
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
    int iPort = FreeLoopbackPort();
    // One process that is its own worker, so its CPU time is the server's.
    std::ofstream(Directory + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; error_log " << Directory << "/error.log; pid "
        << Directory << "/nginx.pid;\nevents { worker_connections 1024; }\n"
        << "http { access_log off; keepalive_requests 1000000; client_body_temp_path " << Directory
        << "; proxy_temp_path " << Directory << "; fastcgi_temp_path " << Directory << "; uwsgi_temp_path "
        << Directory << "; scgi_temp_path " << Directory << ";\n server { listen 127.0.0.1:" << iPort
        << "; root " << Directory << "; location / { } } }\n";
    pid_t Pid = fork();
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
        double dBefore = OtherProcessCpuSeconds(Pid);
        int64_t iRequests = RunWrk(iPort);
        Report(State, iRequests, OtherProcessCpuSeconds(Pid) - dBefore);
    }
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
    std::system(("rm -rf " + Directory).c_str());
}
BENCHMARK(BM_NginxOneWorker1KiBFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    const double dOurs =
        Reporter.GetCounter("BM_ContextKeepAliveGets/iterations:1/real_time", "requests_per_core_s");
    const double dNginx =
        Reporter.GetCounter("BM_NginxOneWorker1KiBFile/iterations:1/real_time", "requests_per_core_s");
    if (dOurs < 0 || dNginx <= 0)
        return;
    std::printf("\nKeep-alive GETs per second per core: context %.0f, nginx %.0f: %.2fx of nginx (goal at "
                "least 1.00x): %s\n",
                dOurs, dNginx, dOurs / dNginx, dOurs >= dNginx ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
