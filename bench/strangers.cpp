// A monitor among strangers: the server program (tvx_server) with the scripted device
// (tests/peers/scripted_peer.py) streaming one live H.264 stream, inside a network namespace the
// benchmark makes (as root; otherwise it is skipped). First one light monitor (bench/light_monitors.py,
// a UDP packet session as the control speaks) logs in, gets media and leaves, and the server's
// resident memory is taken as its idle figure. Then 2,000 strangers (bench/strangers.py: 1,000 TCP
// connections and 1,000 plain UDP sessions from 20 loopback addresses, each sending one "Node
// Attributes" that asks for an hour and never logging in) connect, and a second monitor logs in:
// the seconds from its first datagram to its login and to its first media packet are the figures
// (goal: media within 2 s). The strangers then leave (TCP closed, UDP silent), and once the login
// deadline (30 s) has ended every conversation they began, the server's memory is compared with
// its idle figure (goal: within 10%).
// Needs root (for the namespace), ip, ffmpeg and python3.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ComparingReporter.h"
#include "FanOutBench.h"
#include "OutsideProcesses.h"

namespace
{

using namespace tvx::bench::fanout;
using tvx::bench::OtherProcessResidentKilobytes;
using tvx::bench::RunQuiet;

constexpr int STRANGERS = 2000;
// The server's login deadline, and a margin for its once-a-second upkeep and a loaded machine.
constexpr auto STRANGERS_GONE = std::chrono::seconds(30 + 15);
constexpr auto MEMORY_SETTLE = std::chrono::seconds(3);
constexpr const char* BENCHMARK_NAME = "BM_MonitorAmongStrangers/iterations:1/real_time";

// The benchmark's thread, and every process it starts afterwards, in a network namespace of their
// own with its loopback up: nothing the strangers send leaves it.
bool EnterOwnNetworkNamespace()
{
    static const bool bEntered =
        geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && RunQuiet("ip link set lo up");
    return bEntered;
}

// The strangers' descriptors come from the open-file limit they inherit: soft raised to hard.
void RaiseOpenFileLimit()
{
    rlimit Limit{};
    if (getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max)
    {
        Limit.rlim_cur = Limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &Limit);
    }
}

struct SServed
{
    double m_dLoginSeconds = -1;
    double m_dMediaSeconds = -1;
};

// One light monitor logs in, asks for the device's video and is stopped once media came; its
// figures, or negative ones when it got none in time.
SServed ServeOneMonitor(const CFolder& Folder, CProcesses& Processes, int iUdpPort, const std::string& Name)
{
    const std::string First = Folder / (Name + ".first");
    const pid_t Monitor = StartLightMonitors(Folder, Processes, iUdpPort, 1, DEVICE_ID, Name + ".status",
                                             {"--first-media", First, "--timeout", "120"});
    SServed Served;
    if (Monitor != 0 &&
        AwaitCondition([&] { return std::filesystem::exists(First) || !Processes.Running(Monitor); }))
        std::ifstream(First) >> Served.m_dLoginSeconds >> Served.m_dMediaSeconds;
    if (Monitor != 0 && Processes.Running(Monitor))
        Processes.Stop(Monitor);
    return Served;
}

void BM_MonitorAmongStrangers(benchmark::State& State)
{
    if (!ReadyToFanOut(State, {"ffmpeg", "python3", "ip"}))
        return;
    if (!EnterOwnNetworkNamespace())
    {
        State.SkipWithError("no network namespace of our own (it needs root)");
        return;
    }
    RaiseOpenFileLimit();
    for (auto _ : State)
    {
        CFolder Folder;
        CProcesses Processes;
        std::string Address;
        int iUdpPort = 0;
        const pid_t Server = StartServerWithDevice(State, Folder, Processes, Address, &iUdpPort);
        if (Server == 0)
            return;
        if (ServeOneMonitor(Folder, Processes, iUdpPort, "first").m_dMediaSeconds < 0)
        {
            State.SkipWithError("the first monitor got no media");
            return;
        }
        std::this_thread::sleep_for(MEMORY_SETTLE);
        const int64_t iIdle = OtherProcessResidentKilobytes(Server);

        const std::string Status = Folder / "strangers.status";
        const pid_t Strangers = Processes.Start(
            {"python3", TVX_SOURCE_DIR "/bench/strangers.py", "--server", "127.0.0.1", "--tcp-port",
             Address.substr(Address.rfind(':') + 1), "--udp-port", std::to_string(iUdpPort), "--count",
             std::to_string(STRANGERS), "--status", Status, "--timeout", "300"},
            Folder / "strangers.out");
        int iTcp = 0;
        int iUdp = 0;
        if (Strangers == 0 ||
            !AwaitCondition([&]
                            { return std::filesystem::exists(Status) || !Processes.Running(Strangers); }) ||
            !(std::ifstream(Status) >> iTcp >> iUdp) || iTcp + iUdp != STRANGERS)
        {
            State.SkipWithError("the strangers did not all connect");
            return;
        }
        const int64_t iAmongStrangers = OtherProcessResidentKilobytes(Server);
        const SServed Served = ServeOneMonitor(Folder, Processes, iUdpPort, "second");
        Processes.Stop(Strangers);
        std::this_thread::sleep_for(STRANGERS_GONE);
        const int64_t iAfter = OtherProcessResidentKilobytes(Server);
        if (Served.m_dMediaSeconds < 0 || iIdle <= 0 || iAfter <= 0)
        {
            State.SkipWithError("the monitor among strangers got no media");
            return;
        }
        State.counters["strangers"] = STRANGERS;
        State.counters["login_s"] = Served.m_dLoginSeconds;
        State.counters["first_media_s"] = Served.m_dMediaSeconds;
        State.counters["idle_rss_MB"] = static_cast<double>(iIdle) / 1024;
        State.counters["strangers_rss_MB"] = static_cast<double>(iAmongStrangers) / 1024;
        State.counters["after_rss_MB"] = static_cast<double>(iAfter) / 1024;
    }
}
BENCHMARK(BM_MonitorAmongStrangers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void PrintFigures(const tvx::bench::CComparingReporter& Reporter)
{
    const double dMedia = Reporter.GetCounter(BENCHMARK_NAME, "first_media_s");
    const double dIdle = Reporter.GetCounter(BENCHMARK_NAME, "idle_rss_MB");
    const double dAfter = Reporter.GetCounter(BENCHMARK_NAME, "after_rss_MB");
    if (dMedia < 0 || dIdle <= 0 || dAfter <= 0)
        return;
    std::printf(
        "\nA monitor among %d strangers had media %.2f s after its first datagram (goal at most 2 s): %s\n",
        STRANGERS, dMedia, dMedia <= 2.0 ? "met" : "MISSED");
    std::printf(
        "Server memory %.1f MB idle, %.1f MB after the strangers left: %+.1f%% (goal within 10%%): %s\n",
        dIdle, dAfter, 100.0 * (dAfter - dIdle) / dIdle, dAfter <= 1.1 * dIdle ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintFigures);
}
