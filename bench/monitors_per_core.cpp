// Monitors per core: one device's live H.264 stream (640x360, 25 fps, 600 kbps, made by ffmpeg)
// fanned out to N viewers on loopback, counted as N divided by the share of one core that the
// fanning server used over a measured window (its own CPU time from /proc; the device, the viewers
// and the publisher are counted for neither side). Ours: the server program (tvx_server) with the
// scripted device (tests/peers/scripted_peer.py) and N light monitors (bench/light_monitors.py)
// that log in as the control does, over a UDP packet session, and take the media as the server
// sends it to each, one datagram per packet per monitor. The monitors receive as the control's
// datagram listener does by default, with coalesced receive (UDP GRO) on, each run the system hands
// them cut into its datagrams and counted one by one: towards a socket without it the system would
// cut each of the server's segmented sends back into datagrams in the server's own thread, a cost
// the product's client never puts on it. The anchor, in the same run: nginx with
// its RTMP module, one process as its own worker, run unprivileged from a configuration in a
// temporary folder, fed by ffmpeg and played by N light RTMP players (bench/RtmpLightPlayers.h) in
// this process, all on one thread as our monitors share one process, and again with a thread per
// player; at 64 also by N rtmpdump processes. How the viewers wait changes what a server pays
// (a send on loopback wakes a sleeping reader in the sender's time), so each ratio is printed, and
// nginx's CPU per viewer with the light players against with rtmpdump. Every viewer must have
// received media during the window, or the side reports an error. Goal: at least 3.5x nginx's
// viewers per core, with 64 and with 1,000 viewers, judged against the players on one thread
// (viewers that wait as ours do); the other anchors are printed beside it.
// With --other_server=PATH another build of the server program runs the same viewers right after
// this build's, at each count (BM_OtherServerProgramMonitors), and this build's viewers per core
// are printed against it.
// Needs ffmpeg and nginx with libnginx-mod-rtmp (and rtmpdump for its row); a side whose programs
// are missing is skipped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ComparingReporter.h"
#include "FanOutBench.h"

namespace
{

using namespace tvx::bench::fanout;

void BM_NginxRtmpPlayers(benchmark::State& State)
{
    MeasureNginxRtmpPlayers(State, ENginxPlayers::OneThread);
}
BENCHMARK(BM_NginxRtmpPlayers)->Arg(64)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_NginxRtmpPlayersThreadEach(benchmark::State& State)
{
    MeasureNginxRtmpPlayers(State, ENginxPlayers::ThreadEach);
}
BENCHMARK(BM_NginxRtmpPlayersThreadEach)
    ->Arg(64)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_NginxRtmpdumpPlayers(benchmark::State& State)
{
    MeasureNginxRtmpPlayers(State, ENginxPlayers::Rtmpdump);
}
BENCHMARK(BM_NginxRtmpdumpPlayers)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What --other_server asked for; set by main before the benchmarks are registered.
std::string g_OtherServer;

void MeasureServerProgramMonitors(benchmark::State& State, const std::string& Program)
{
    if (!ReadyToFanOut(State, {"ffmpeg", "python3"}))
        return;
    const int iMonitors = static_cast<int>(State.range(0));
    CFolder Folder;
    CProcesses Processes;
    std::string Address;
    int iUdpPort = 0;
    const pid_t Server = StartServer(State, Folder, Processes, Address, &iUdpPort, {}, 1, Program);
    if (Server == 0)
        return;
    StartDevice(Folder, Processes, Address, DEVICE_ID);
    // The monitors speak as the control does by default: a packet session over UDP.
    StartLightMonitors(Folder, Processes, iUdpPort, iMonitors, DEVICE_ID, "monitors");
    for (auto _ : State)
        MeasureWindow(State, Server, iMonitors, [&] { return LightMonitorsProgress(Folder, {"monitors"}); });
}

// This build's server at each count, followed by the other build's when one was given.
void RegisterServerPrograms()
{
    for (const int iViewers : {64, 1000})
    {
        benchmark::RegisterBenchmark("BM_ServerProgramMonitors", [](benchmark::State& State)
                                     { MeasureServerProgramMonitors(State, TVX_SERVER_PATH); })
            ->Arg(iViewers)
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
        if (!g_OtherServer.empty())
            benchmark::RegisterBenchmark("BM_OtherServerProgramMonitors", [](benchmark::State& State)
                                         { MeasureServerProgramMonitors(State, g_OtherServer); })
                ->Arg(iViewers)
                ->Iterations(1)
                ->Unit(benchmark::kSecond)
                ->UseRealTime();
    }
}

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    constexpr double GOAL = 3.5;
    // The anchors, by how nginx's players wait: the first as our monitors do (one process).
    const std::pair<const char*, const char*> ANCHORS[] = {
        {"BM_NginxRtmpPlayers", "players on one thread, as our monitors"},
        {"BM_NginxRtmpPlayersThreadEach", "a thread per player"},
        {"BM_NginxRtmpdumpPlayers", "an rtmpdump process per player"},
    };
    for (const char* szViewers : {"64", "1000"})
    {
        const std::string Suffix = std::string("/") + szViewers + "/iterations:1/real_time";
        const double dOurs = Reporter.GetCounter("BM_ServerProgramMonitors" + Suffix, "viewers_per_core");
        for (const auto& [szAnchor, szHow] : ANCHORS)
        {
            const double dNginx = Reporter.GetCounter(szAnchor + Suffix, "viewers_per_core");
            if (dOurs < 0 || dNginx <= 0)
                continue;
            // The goal is judged against the anchor whose viewers wait as ours do; the others
            // show what the viewers' way of waiting alone is worth.
            const bool bAlike = std::string(szAnchor) == "BM_NginxRtmpPlayers";
            std::printf(
                "\nViewers per core of one 600 kbps stream, %s viewers: server program %.0f, nginx-rtmp "
                "with %s %.0f: %.2fx of nginx",
                szViewers, dOurs, szHow, dNginx, dOurs / dNginx);
            if (bAlike)
                std::printf(" (goal at least %.2fx): %s\n", GOAL, dOurs >= GOAL * dNginx ? "MET" : "MISSED");
            else
                std::printf(" (not the goal's anchor)\n");
        }
        const double dOther =
            Reporter.GetCounter("BM_OtherServerProgramMonitors" + Suffix, "viewers_per_core");
        if (dOurs > 0 && dOther > 0)
            std::printf("Viewers per core, %s viewers: this build %.0f, the other build (%s) %.0f: %.2fx\n",
                        szViewers, dOurs, g_OtherServer.c_str(), dOther, dOurs / dOther);
        // What the players' way of waiting alone changes in nginx's cost per viewer.
        const double dRtmpdump = Reporter.GetCounter("BM_NginxRtmpdumpPlayers" + Suffix, "viewers_per_core");
        for (const auto& [szAnchor, szHow] : ANCHORS)
        {
            const double dNginx = Reporter.GetCounter(szAnchor + Suffix, "viewers_per_core");
            if (dRtmpdump > 0 && dNginx > 0 && std::string(szAnchor) != "BM_NginxRtmpdumpPlayers")
                std::printf(
                    "nginx-rtmp's CPU per viewer, %s viewers, with %s: %.2fx of with rtmpdump processes\n",
                    szViewers, szHow, dRtmpdump / dNginx);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Takes --other_server=PATH out of the arguments.
    int iKept = 1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string Argument = argv[i];
        if (Argument.rfind("--other_server=", 0) == 0)
            g_OtherServer = Argument.substr(std::strlen("--other_server="));
        else
            argv[iKept++] = argv[i];
    }
    argc = iKept;
    RegisterServerPrograms();
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
