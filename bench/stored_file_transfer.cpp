// A 64 MiB recording fetched in binary mode over loopback TCP from the server program by a client
// written from the byte layouts (StoredFileFetcher.h: "Request File Content", blocks of 1,000
// bytes with their CRC-32, the blocks of each read acknowledged in one packet, the repeated request
// for the rest), against curl fetching the same file from nginx (one process that is its own worker,
// "sendfile off") in the same run. Each side is counted per core the server itself used (the server
// program's CPU time, the nginx process's); the clients' own time is counted for neither. Both sides
// fetch the file again and again until the server used at least a second of CPU time, so that a
// server that takes a few clock ticks per fetch is measured over a hundred. Goal: goodput per
// server core at least 0.1x nginx's. Needs curl and nginx; a side whose program is missing is
// skipped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ComparingReporter.h"
#include "OutsideProcesses.h"
#include "StoredFileFetcher.h"
#include "foundation/XmlDocument.h"
#include "records/CaptureDeviceCommand.h"
#include "records/DeviceEnumerations.h"
#include "records/MediaEnumerations.h"

namespace
{

using namespace tvx;
using bench::HasProgram;

constexpr int64_t FILE_BYTES = 64 * 1024 * 1024;
// Each side fetches until its server used this much CPU time (or fetched MOST_FETCHES times).
constexpr double CPU_SECONDS = 1.0;
constexpr int MOST_FETCHES = 256;
// curl fetches the file this many times on one connection per run.
constexpr int CURL_FETCHES = 8;

std::vector<uint8_t> FileBytes()
{
    std::vector<uint8_t> Bytes(static_cast<size_t>(FILE_BYTES));
    for (size_t u = 0; u < Bytes.size(); ++u)
        Bytes[u] = static_cast<uint8_t>((u * 2654435761u) >> 13);
    return Bytes;
}

// Fills the folder with "storage/big.flv" (and its description, of no device); false when it
// could not.
bool MakeContent(const std::string& Directory, const std::vector<uint8_t>& Bytes)
{
    std::error_code Error;
    if (Directory.empty() || !std::filesystem::create_directories(Directory + "/storage", Error))
        return false;
    std::ofstream(Directory + "/storage/big.flv", std::ios::binary)
        .write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
    std::ofstream(Directory + "/storage/big.mfd")
        << "<tvx:MediaFileDescription xmlns:tvx=\"urn:talvex:tvx\"/>";
    return std::filesystem::file_size(Directory + "/storage/big.flv", Error) == Bytes.size();
}

// The request of the whole file under the token ({offset} stands for the first byte still
// missing); empty when it could not be made.
std::string FileRequest(uint32_t uiToken)
{
    SCaptureDeviceCommand Command;
    Command.m_ectType = ectRequestFileContent;
    Command.m_iDeviceID = 1;
    Command.m_emrMachineRole = emrServer;
    Command.m_essStorageSource = essRecording;
    Command.m_wsName = L"big.flv";
    Command.m_llPosition = 987654321;
    Command.m_iReceiveToken = static_cast<int32_t>(uiToken);
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"tvx:Message", L"urn:talvex:tvx");
    std::string Text;
    if (!Command.ToXML(Root) || !Document.ToUtf8Text(Text))
        return std::string();
    const size_t uStart = Text.find('>', Text.find("<tvx:Message")) + 1;
    Text = Text.substr(uStart, Text.rfind("</tvx:Message>") - uStart);
    Text.replace(Text.find("987654321"), 9, "{offset}");
    return Text;
}

// The monitor's opening: its attributes, login and "Ready".
const std::vector<std::string> OPENING = {
    "<tvx:MaintenanceMessage tvx:Type=\"Node Attributes\"><tvx:ApplicationName>Bench Monitor"
    "</tvx:ApplicationName><tvx:TransportProtocol>TCP</tvx:TransportProtocol></tvx:MaintenanceMessage>",
    "<tvx:MonitorIdentification><tvx:UserName>bench</tvx:UserName><tvx:Password>bench-password"
    "</tvx:Password></tvx:MonitorIdentification>",
    "<tvx:MaintenanceMessage tvx:Type=\"Ready\"/>"};

void Report(benchmark::State& State, const bench::SRepeatedTransfers& Transfers)
{
    if (Transfers.m_iWhole <= 0 || Transfers.m_dCpuSeconds <= 0)
    {
        State.SkipWithError("the file did not arrive whole");
        return;
    }
    const double dMiB = static_cast<double>(FILE_BYTES) / 1048576.0 * Transfers.m_iWhole;
    State.counters["fetches"] = Transfers.m_iWhole;
    State.counters["mib_per_s"] = dMiB / Transfers.m_dSeconds;
    State.counters["mib_per_core_s"] = dMiB / Transfers.m_dCpuSeconds;
    State.counters["cores_used"] = Transfers.m_dCpuSeconds / Transfers.m_dSeconds;
}

void BM_ServerBinaryFetch64MiB(benchmark::State& State)
{
    const std::vector<uint8_t> Expected = FileBytes();
    bench::CBenchFolder Folder;
    const std::string Directory = Folder.m_Path;
    if (!MakeContent(Directory, Expected))
    {
        State.SkipWithError("no temporary folder");
        return;
    }
    bench::CServerProgram Server(TVX_SERVER_PATH, Directory,
                                 "user bench password bench-password\nuser-level bench 5\n",
                                 Directory + "/storage");
    if (Server.GetTcpPort() == 0)
        State.SkipWithError("the server program did not start");
    for (auto _ : State)
    {
        if (Server.GetTcpPort() == 0)
            break;
        uint32_t uiToken = 5;
        int iRequests = 0;
        std::string sError;
        std::vector<uint8_t> Bytes;
        const bench::SRepeatedTransfers Transfers =
            bench::RepeatTransfers(Server.GetPid(), CPU_SECONDS, MOST_FETCHES,
                                   [&]
                                   {
                                       bench::CStoredFileFetcher Fetcher;
                                       ++uiToken;
                                       const bool bWhole =
                                           Fetcher.Fetch(Server.GetTcpPort(), OPENING, FileRequest(uiToken),
                                                         uiToken, FILE_BYTES, Bytes, sError) &&
                                           Bytes == Expected;
                                       iRequests += Fetcher.GetRequests();
                                       return bWhole ? 1 : -1;
                                   });
        if (!sError.empty())
            std::fprintf(stderr, "fetch failed: %s\n", sError.c_str());
        State.counters["requests"] = iRequests;
        Report(State, Transfers);
    }
}
BENCHMARK(BM_ServerBinaryFetch64MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NginxCurlFetch64MiB(benchmark::State& State)
{
    if (!HasProgram("curl"))
    {
        State.SkipWithError("curl is not installed");
        return;
    }
    bench::CBenchFolder Folder;
    const std::vector<uint8_t> Bytes = FileBytes();
    bench::MeasureNginx(
        State, MakeContent(Folder.m_Path, Bytes) ? Folder.m_Path : std::string(),
        [&](const bench::CNginx& Nginx)
        {
            // One curl fetches the file CURL_FETCHES times on one connection; it tells each size.
            const std::string Command = "curl -s --max-time 300 -w '%{stderr}%{size_download}\\n' '" +
                                        Nginx.Url("/big.flv?n=[1-" + std::to_string(CURL_FETCHES) + "]") +
                                        "' 2>&1 >/dev/null";
            Report(State, bench::RepeatTransfers(Nginx.GetPid(), CPU_SECONDS, MOST_FETCHES,
                                                 [&]
                                                 {
                                                     const std::string Output = bench::ReadCommand(Command);
                                                     std::string Whole;
                                                     for (int i = 0; i < CURL_FETCHES; ++i)
                                                         Whole += std::to_string(FILE_BYTES) + "\n";
                                                     return Output == Whole ? CURL_FETCHES : -1;
                                                 }));
        });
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
