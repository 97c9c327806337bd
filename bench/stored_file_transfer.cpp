// A 64 MiB recording fetched in binary mode over loopback TCP from the server program by the
// scripted monitor (tests/peers/scripted_peer.py: "Request File Content", blocks of 1,000 bytes
// with their CRC-32, each acknowledged, the repeated request for the rest), against curl fetching
// the same file from nginx (one process that is its own worker, "sendfile off") in the same run.
// Each side is counted per core the server itself used (the server program's CPU time, the nginx
// process's); the clients' own time is counted for neither. Goal: goodput per server core at
// least 0.1x nginx's. Needs python3, curl and nginx; a side whose program is missing is skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ComparingReporter.h"
#include "OutsideProcesses.h"
#include "foundation/XmlDocument.h"
#include "records/CaptureDeviceCommand.h"
#include "records/DeviceEnumerations.h"
#include "records/MediaEnumerations.h"

namespace
{

using namespace tvx;
using bench::HasProgram;
using bench::OtherProcessCpuSeconds;

constexpr int64_t FILE_BYTES = 64 * 1024 * 1024;

// A folder with "storage/big.flv" of FILE_BYTES (and its description, of no device); empty when
// it could not be made.
std::string MakeContent(const char* szPattern)
{
    char szDirectory[64];
    std::snprintf(szDirectory, sizeof(szDirectory), "%s", szPattern);
    if (mkdtemp(szDirectory) == nullptr)
        return std::string();
    const std::string Directory = szDirectory;
    std::filesystem::create_directories(Directory + "/storage");
    std::string Bytes(static_cast<size_t>(FILE_BYTES), '\0');
    for (size_t u = 0; u < Bytes.size(); ++u)
        Bytes[u] = static_cast<char>((u * 2654435761u) >> 13);
    std::ofstream(Directory + "/storage/big.flv", std::ios::binary) << Bytes;
    std::ofstream(Directory + "/storage/big.mfd")
        << "<tvx:MediaFileDescription xmlns:tvx=\"urn:talvex:tvx\"/>";
    return Directory;
}

// The monitor's script: its attributes, login and "Ready", then the fetch of the whole file
// ({offset} stands for the first byte it still misses).
std::string FetchScript(const std::string& Out)
{
    SCaptureDeviceCommand Command;
    Command.m_ectType = ectRequestFileContent;
    Command.m_iDeviceID = 1;
    Command.m_emrMachineRole = emrServer;
    Command.m_essStorageSource = essRecording;
    Command.m_wsName = L"big.flv";
    Command.m_llPosition = 987654321;
    Command.m_iReceiveToken = 5;
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"tvx:Message", L"urn:talvex:tvx");
    std::string Text;
    if (!Command.ToXML(Root) || !Document.ToUtf8Text(Text))
        return std::string();
    const size_t uStart = Text.find('>', Text.find("<tvx:Message")) + 1;
    Text = Text.substr(uStart, Text.rfind("</tvx:Message>") - uStart);
    Text.replace(Text.find("987654321"), 9, "{offset}");
    return "send <tvx:MaintenanceMessage tvx:Type=\"Node Attributes\"><tvx:ApplicationName>Bench Monitor"
           "</tvx:ApplicationName><tvx:TransportProtocol>TCP</tvx:TransportProtocol></"
           "tvx:MaintenanceMessage>\n"
           "send <tvx:MonitorIdentification><tvx:UserName>bench</tvx:UserName><tvx:Password>bench-password"
           "</tvx:Password></tvx:MonitorIdentification>\n"
           "send <tvx:MaintenanceMessage tvx:Type=\"Ready\"/>\n"
           "fetch " +
           Out + " " + std::to_string(FILE_BYTES) + " 0 " + Text + "\n";
}

void Report(benchmark::State& State, bool bWhole, double dSeconds, double dCpuSeconds)
{
    if (!bWhole || dCpuSeconds <= 0)
    {
        State.SkipWithError("the file did not arrive whole");
        return;
    }
    State.counters["mib_per_s"] = static_cast<double>(FILE_BYTES) / 1048576.0 / dSeconds;
    State.counters["mib_per_core_s"] = static_cast<double>(FILE_BYTES) / 1048576.0 / dCpuSeconds;
    State.counters["cores_used"] = dCpuSeconds / dSeconds;
}

void BM_ServerBinaryFetch64MiB(benchmark::State& State)
{
    if (!HasProgram("python3"))
    {
        State.SkipWithError("python3 is not installed");
        return;
    }
    const std::string Directory = MakeContent("/tmp/tvx_bench_transfer_XXXXXX");
    if (Directory.empty())
    {
        State.SkipWithError("no temporary folder");
        return;
    }
    {
        bench::CServerProgram Server(TVX_SERVER_PATH, Directory,
                                     "user bench password bench-password\nuser-level bench 5\n",
                                     Directory + "/storage");
        const std::string Script = Directory + "/script";
        std::ofstream(Script) << FetchScript(Directory + "/got.flv");
        if (Server.GetTcpPort() == 0)
            State.SkipWithError("the server program did not start");
        for (auto _ : State)
        {
            if (Server.GetTcpPort() == 0)
                break;
            const double dBefore = OtherProcessCpuSeconds(Server.GetPid());
            const auto Start = std::chrono::steady_clock::now();
            const std::string Output = bench::ReadCommand(
                "timeout 900 python3 '" + std::string(TVX_SOURCE_DIR) +
                "/tests/peers/scripted_peer.py' --tcp-connect 127.0.0.1:" +
                std::to_string(Server.GetTcpPort()) + " --timeout 600 '" + Script + "' 2>&1");
            const double dSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
            const double dCpu = OtherProcessCpuSeconds(Server.GetPid()) - dBefore;
            const bool bWhole =
                Output.find("fetched " + std::to_string(FILE_BYTES) + " bytes") != std::string::npos &&
                std::system(
                    ("cmp -s '" + Directory + "/storage/big.flv' '" + Directory + "/got.flv'").c_str()) == 0;
            Report(State, bWhole, dSeconds, dCpu);
        }
    }
    std::filesystem::remove_all(Directory);
}
BENCHMARK(BM_ServerBinaryFetch64MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NginxCurlFetch64MiB(benchmark::State& State)
{
    if (!HasProgram("curl"))
    {
        State.SkipWithError("curl is not installed");
        return;
    }
    const std::string Directory = MakeContent("/tmp/tvx_bench_transfer_nginx_XXXXXX");
    if (Directory.empty())
    {
        State.SkipWithError("no temporary folder");
        return;
    }
    {
        bench::CNginx Nginx(Directory, Directory + "/storage");
        if (Nginx.GetPort() == 0)
            State.SkipWithError("nginx is not installed or did not start");
        for (auto _ : State)
        {
            if (Nginx.GetPort() == 0)
                break;
            const double dBefore = OtherProcessCpuSeconds(Nginx.GetPid());
            const auto Start = std::chrono::steady_clock::now();
            const std::string Output = bench::ReadCommand(
                "curl -s --max-time 300 -o /dev/null -w '%{size_download}' '" + Nginx.Url("/big.flv") + "'");
            const double dSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
            Report(State, Output == std::to_string(FILE_BYTES), dSeconds,
                   OtherProcessCpuSeconds(Nginx.GetPid()) - dBefore);
        }
    }
    std::filesystem::remove_all(Directory);
}
BENCHMARK(BM_NginxCurlFetch64MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    const double dOurs =
        Reporter.GetCounter("BM_ServerBinaryFetch64MiB/iterations:1/real_time", "mib_per_core_s");
    const double dNginx =
        Reporter.GetCounter("BM_NginxCurlFetch64MiB/iterations:1/real_time", "mib_per_core_s");
    if (dOurs <= 0 || dNginx <= 0)
        return;
    std::printf("\n64 MiB in binary mode, MiB per second per server core: %.0f, nginx %.0f: %.2fx of nginx "
                "(goal at least 0.1x): %s\n",
                dOurs, dNginx, dOurs / dNginx, dOurs >= 0.1 * dNginx ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
