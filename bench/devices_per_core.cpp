// Monitors per core with many devices: ten devices' live H.264 streams (each 640x360, 25 fps,
// 600 kbps, made by ffmpeg) fanned out by the server program (tvx_server) on 4 polling threads to
// 100 light monitors each (bench/light_monitors.py) on loopback, counted as the 1,000 monitors
// divided by the share of one core that the server used over a measured window (its threads'
// scheduler time from /proc; the devices and the monitors are not counted), as
// bench/monitors_per_core.cpp counts them. The anchor, in the same run: one device fanned out to
// 1,000 monitors by the server program as that benchmark runs it (its default polling threads),
// and the same on 4 polling threads, which tells the threads' share of a difference from the
// devices', as do the ten devices on one polling thread. It also tells how evenly the ten devices' work
// spread over the 4 polling threads. Every monitor must have received media during the window, or the side
// reports an error. Goal: ten devices' monitors per core within 20% of one device's, each monitor receiving
// as many media packets a second as one device's do. Needs ffmpeg and python3.
//
// A busy machine moves these figures from run to run by more than most changes do, so another build of
// the server program can run beside this one: --other_server=PATH runs one device and ten devices on 4
// polling threads through both, --rounds=N times (in turn which build goes first), and prints each
// round's goal for each build and the medians over the rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ComparingReporter.h"
#include "FanOutBench.h"

namespace
{

using namespace tvx::bench::fanout;

constexpr int MONITORS = 1000;

// What --other_server and --rounds asked for; filled by main before the benchmarks are registered.
std::string g_OtherServer;
int g_iRounds = 1;

// Range 0: the devices, whose streams share the monitors alike; range 1: the server's polling
// threads, 0 for its default. Program: the server program run.
void BM_ServerProgramDevices(benchmark::State& State, const std::string& Program)
{
    if (!ReadyToFanOut(State, {"ffmpeg", "python3"}))
        return;
    const int iDevices = static_cast<int>(State.range(0));
    const int iThreads = static_cast<int>(State.range(1));
    CFolder Folder;
    CProcesses Processes;
    std::string Address;
    int iUdpPort = 0;
    std::vector<std::string> MoreArguments;
    if (iThreads > 0)
        MoreArguments = {"--polling-threads", std::to_string(iThreads)};
    const pid_t Server =
        StartServer(State, Folder, Processes, Address, &iUdpPort, MoreArguments, iDevices, Program);
    if (Server == 0)
        return;
    std::vector<std::string> Statuses;
    for (int iDevice = DEVICE_ID; iDevice < DEVICE_ID + iDevices; ++iDevice)
    {
        StartDevice(Folder, Processes, Address, iDevice);
        StartMonitorProcesses(Folder, Processes, iUdpPort, MONITORS / iDevices, iDevice,
                              "monitors" + std::to_string(iDevice) + "_", Statuses);
    }
    for (auto _ : State)
        MeasureWindow(State, Server, MONITORS / iDevices * iDevices,
                      [&] { return LightMonitorsProgress(Folder, Statuses); });
}
constexpr double GOAL = 0.8;
// A monitor of one of ten devices receives at least this share of what one device's receives.
constexpr double FULLY = 0.95;

// One build's figures of one paired round: ten devices' monitors per core over one device's, and
// the media packets a monitor received a second with ten devices over those with one; false when
// either side did not run.
bool PrintPairedSide(const tvx::bench::CComparingReporter& Reporter, const std::string& Prefix,
                     double* pdRatio, double* pdFully)
{
    const std::string One = Prefix + "/1/0/iterations:1/real_time";
    const std::string Ten = Prefix + "/10/4/iterations:1/real_time";
    const double dOne = Reporter.GetCounter(One, "viewers_per_core");
    const double dTen = Reporter.GetCounter(Ten, "viewers_per_core");
    const double dOneTaken = Reporter.GetCounter(One, "per_viewer_second");
    const double dTenTaken = Reporter.GetCounter(Ten, "per_viewer_second");
    if (dOne <= 0 || dTen < 0 || dOneTaken <= 0)
    {
        std::printf("%s: a side did not run\n", Prefix.c_str());
        return false;
    }
    *pdRatio = dTen / dOne;
    *pdFully = dTenTaken / dOneTaken;
    std::printf("%s: ten devices of 100 on 4 polling threads %.0f monitors per core, one device %.0f: %.2fx; "
                "a monitor received %.1f and %.1f media packets a second (%.2fx); busiest polling thread "
                "%.0f%%: %s\n",
                Prefix.c_str(), dTen, dOne, *pdRatio, dTenTaken, dOneTaken, *pdFully,
                100 * Reporter.GetCounter(Ten, "polling_busiest_share"),
                *pdRatio >= GOAL && *pdFully >= FULLY ? "MET" : "MISSED");
    return true;
}

double Median(std::vector<double> Values)
{
    std::sort(Values.begin(), Values.end());
    const size_t uMiddle = Values.size() / 2;
    return Values.size() % 2 == 1 ? Values[uMiddle] : (Values[uMiddle - 1] + Values[uMiddle]) / 2;
}

void PrintPairedRounds(const tvx::bench::CComparingReporter& Reporter)
{
    std::printf("\n");
    for (const char* szSide : {"this", "other"})
    {
        std::vector<double> Ratios;
        std::vector<double> Fully;
        for (int iRound = 1; iRound <= g_iRounds; ++iRound)
        {
            double dRatio = 0;
            double dFully = 0;
            if (PrintPairedSide(Reporter,
                                "BM_ServerProgramDevices/round:" + std::to_string(iRound) + "/" + szSide,
                                &dRatio, &dFully))
            {
                Ratios.push_back(dRatio);
                Fully.push_back(dFully);
            }
        }
        if (Ratios.empty())
            continue;
        const double dRatio = Median(Ratios);
        const double dFully = Median(Fully);
        std::printf("%s build%s, medians of %zu rounds: ten devices' monitors per core %.2fx one device's "
                    "(goal at least %.2fx), media received %.2fx: %s\n\n",
                    szSide, std::string(szSide) == "other" ? (" (" + g_OtherServer + ")").c_str() : "",
                    Ratios.size(), dRatio, GOAL, dFully,
                    dRatio >= GOAL && dFully >= FULLY ? "MET" : "MISSED");
    }
}

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    if (!g_OtherServer.empty())
    {
        PrintPairedRounds(Reporter);
        return;
    }
    const double dOne =
        Reporter.GetCounter("BM_ServerProgramDevices/1/0/iterations:1/real_time", "viewers_per_core");
    const double dTen =
        Reporter.GetCounter("BM_ServerProgramDevices/10/4/iterations:1/real_time", "viewers_per_core");
    const double dOneOnFour =
        Reporter.GetCounter("BM_ServerProgramDevices/1/4/iterations:1/real_time", "viewers_per_core");
    if (dOneOnFour > 0 && dTen >= 0)
        std::printf(
            "\nMonitors per core of 1,000 monitors on 4 polling threads: ten devices %.0f, one device %.0f: "
            "%.2fx\n",
            dTen, dOneOnFour, dTen / dOneOnFour);
    const double dTenOnOne =
        Reporter.GetCounter("BM_ServerProgramDevices/10/1/iterations:1/real_time", "viewers_per_core");
    if (dTenOnOne > 0 && dTen >= 0)
        std::printf("Ten devices' monitors per core on 1 polling thread %.0f, on 4 %.0f: %.2fx\n", dTenOnOne,
                    dTen, dTen / dTenOnOne);
    const std::string Ten = "BM_ServerProgramDevices/10/4/iterations:1/real_time";
    const double dBusiest = Reporter.GetCounter(Ten, "polling_busiest_share");
    if (dBusiest > 0)
        std::printf("\nTen devices' work over the %.0f polling threads: the busiest had %.0f%% of their time "
                    "(evenly spread: %.0f%%); the polling threads were %.0f%% of the server's time\n",
                    Reporter.GetCounter(Ten, "polling_threads"), 100 * dBusiest,
                    100 / std::max(1.0, Reporter.GetCounter(Ten, "polling_threads")),
                    100 * Reporter.GetCounter(Ten, "polling_share_of_server"));
    const double dTenTaken = Reporter.GetCounter(Ten, "per_viewer_second");
    const double dOneTaken =
        Reporter.GetCounter("BM_ServerProgramDevices/1/0/iterations:1/real_time", "per_viewer_second");
    if (dTenTaken >= 0 && dOneTaken > 0)
        std::printf("Media packets a monitor received a second: ten devices %.1f, one device %.1f\n",
                    dTenTaken, dOneTaken);
    if (dOne <= 0 || dTen < 0)
        return;
    std::printf(
        "\nMonitors per core of 1,000 monitors: ten devices of 100 on 4 polling threads %.0f, one device "
        "%.0f: %.2fx (goal at least %.2fx, each monitor receiving the stream as fully as one device's): %s\n",
        dTen, dOne, dTen / dOne, GOAL,
        dTen >= GOAL * dOne && dTenTaken >= FULLY * dOneTaken ? "MET" : "MISSED");
}

void RegisterDevices(const std::string& Name, const std::string& Program,
                     const std::vector<std::vector<int64_t>>& Arguments)
{
    auto* pBenchmark = benchmark::RegisterBenchmark(Name.c_str(), [Program](benchmark::State& State)
                                                    { BM_ServerProgramDevices(State, Program); });
    for (const std::vector<int64_t>& Item : Arguments)
        pBenchmark->Args(Item);
    pBenchmark->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}

// Without another build: this one's four sides. With one: each round one device and ten devices on 4
// polling threads through both builds, which one goes first alternating.
void RegisterSides()
{
    if (g_OtherServer.empty())
    {
        RegisterDevices("BM_ServerProgramDevices", TVX_SERVER_PATH, {{1, 0}, {1, 4}, {10, 4}, {10, 1}});
        return;
    }
    for (int iRound = 1; iRound <= g_iRounds; ++iRound)
    {
        const bool bThisFirst = iRound % 2 == 1;
        for (const bool bThis : {bThisFirst, !bThisFirst})
            RegisterDevices("BM_ServerProgramDevices/round:" + std::to_string(iRound) +
                                (bThis ? "/this" : "/other"),
                            bThis ? std::string(TVX_SERVER_PATH) : g_OtherServer, {{1, 0}, {10, 4}});
    }
}

} // namespace

int main(int argc, char** argv)
{
    TakePairingOptions(argc, argv, g_OtherServer, g_iRounds);
    RegisterSides();
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
