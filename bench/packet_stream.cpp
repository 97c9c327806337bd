// Goodput of the reliable packet stream, each run beside TCP over the same link where one can be
// set up:
// - the stream between two polling threads over 127.0.0.1 at 0, 1 and 5% loss with a 20 ms round
//   trip made by a delay line in front of each datagram sender;
// - where the process may make a network namespace and the kernel has netem, the stream and a
//   plain TCP connection both through "tc netem delay 10ms loss X%" on that namespace's loopback
//   (never the machine's own); goal at 1% loss: the stream reaches at least 80% of TCP;
// - the simulated link of the tests on its virtual clock (goodput in simulated time).
// After the runs the program prints the comparisons and whether the goal was met.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/protocol/PacketStreamHarness.h"
#include "tests/protocol/PacketStreamLoopback.h"

namespace
{

using namespace tvx;
using namespace tvx::test;

constexpr uint64_t TRANSFER_BYTES = 16ull * 1024 * 1024;
constexpr uint64_t ONE_WAY_DELAY = 10000;
constexpr double MAX_SECONDS = 120.0;

bool g_bNetem = false;
// Goodput in bytes per second by run name.
std::map<std::string, double> g_Goodput;

bool RunQuiet(const char* szCommand)
{
    std::string Command = std::string(szCommand) + " >/dev/null 2>&1";
    return std::system(Command.c_str()) == 0;
}

bool SetNetem(double dLossPercent)
{
    char szCommand[160];
    std::snprintf(szCommand, sizeof(szCommand), "tc qdisc replace dev lo root netem delay %llums loss %g%%",
                  static_cast<unsigned long long>(ONE_WAY_DELAY / 1000), dLossPercent);
    return RunQuiet(szCommand);
}

// Moves the process into a network namespace of its own with netem on its loopback, when a child
// shows first that all of it works (so a failure never leaves the process without loopback).
void TryNetemNamespace()
{
    if (geteuid() != 0)
    {
        return;
    }
    const pid_t Child = fork();
    if (Child == 0)
    {
        const bool bOk = unshare(CLONE_NEWNET) == 0 && RunQuiet("ip link set lo up") && SetNetem(0);
        _exit(bOk ? 0 : 1);
    }
    int iStatus = 0;
    if (Child < 0 || waitpid(Child, &iStatus, 0) != Child || !WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0)
    {
        return;
    }
    g_bNetem = unshare(CLONE_NEWNET) == 0 && RunQuiet("ip link set lo up") && SetNetem(0);
}

// A plain TCP transfer of iTotal bytes between two threads over 127.0.0.1; seconds, or -1.
double RunTcpTransfer(uint64_t uiTotal)
{
    const int iListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t iLength = sizeof(Address);
    if (iListener < 0 || bind(iListener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
        listen(iListener, 1) != 0 ||
        getsockname(iListener, reinterpret_cast<sockaddr*>(&Address), &iLength) != 0)
    {
        if (iListener >= 0)
            close(iListener);
        return -1;
    }
    const auto Start = std::chrono::steady_clock::now();
    uint64_t uiReceived = 0;
    std::thread Reader(
        [&]
        {
            const int iPeer = accept(iListener, nullptr, nullptr);
            std::string Buffer(65536, '\0');
            while (iPeer >= 0 && uiReceived < uiTotal)
            {
                const ssize_t iRead = recv(iPeer, Buffer.data(), Buffer.size(), 0);
                if (iRead <= 0)
                    break;
                uiReceived += static_cast<uint64_t>(iRead);
            }
            if (iPeer >= 0)
                close(iPeer);
        });
    const int iClient = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(iClient, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0)
    {
        std::string Chunk(32768, 'x');
        uint64_t uiSent = 0;
        while (uiSent < uiTotal)
        {
            const ssize_t iSent =
                send(iClient, Chunk.data(), std::min<uint64_t>(Chunk.size(), uiTotal - uiSent), MSG_NOSIGNAL);
            if (iSent <= 0)
                break;
            uiSent += static_cast<uint64_t>(iSent);
        }
    }
    Reader.join();
    close(iClient);
    close(iListener);
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    return uiReceived == uiTotal ? dSeconds : -1;
}

void Report(benchmark::State& State, const std::string& Name, uint64_t uiBytes, double dSeconds)
{
    State.SetIterationTime(dSeconds);
    State.SetBytesProcessed(static_cast<int64_t>(uiBytes));
    g_Goodput[Name] = static_cast<double>(uiBytes) / dSeconds;
}

// The stream with a delay line in front of each sender: loss in tenths of a percent.
void BM_StreamDelayLine(benchmark::State& State)
{
    const uint32_t uiLossPpm = static_cast<uint32_t>(State.range(0)) * 1000;
    for (auto _ : State)
    {
        const SLoopbackResult Result =
            RunLoopbackTransfer(TRANSFER_BYTES, ONE_WAY_DELAY, uiLossPpm, 7, MAX_SECONDS);
        if (!Result.m_bComplete || !Result.m_bIntact)
        {
            State.SkipWithError("transfer incomplete");
            return;
        }
        Report(State, "delay-line stream " + std::to_string(State.range(0) / 10.0).substr(0, 3) + "%",
               TRANSFER_BYTES, Result.m_dSeconds);
    }
}

// The stream or plain TCP through netem at the argument's loss (tenths of a percent).
void RunThroughNetem(benchmark::State& State, bool bTcp)
{
    if (!g_bNetem || !SetNetem(static_cast<double>(State.range(0)) / 10.0))
    {
        State.SkipWithError("no network namespace with netem here");
        return;
    }
    for (auto _ : State)
    {
        double dSeconds = -1;
        if (bTcp)
        {
            dSeconds = RunTcpTransfer(TRANSFER_BYTES);
        }
        else
        {
            const SLoopbackResult Result = RunLoopbackTransfer(TRANSFER_BYTES, 0, 0, 7, MAX_SECONDS);
            dSeconds = Result.m_bComplete && Result.m_bIntact ? Result.m_dSeconds : -1;
        }
        if (dSeconds <= 0)
        {
            State.SkipWithError("transfer incomplete");
            return;
        }
        Report(State, std::string(bTcp ? "netem tcp " : "netem stream ") + std::to_string(State.range(0)),
               TRANSFER_BYTES, dSeconds);
    }
}

void BM_StreamNetem(benchmark::State& State)
{
    RunThroughNetem(State, false);
}

void BM_TcpNetem(benchmark::State& State)
{
    RunThroughNetem(State, true);
}

// The tests' simulated link: goodput in simulated time, and how fast the simulation runs.
void BM_StreamSimulated(benchmark::State& State)
{
    SLinkProfile Profile;
    Profile.m_uiLossPpm = static_cast<uint32_t>(State.range(0)) * 1000;
    Profile.m_uiDelay = ONE_WAY_DELAY;
    const uint64_t uiBytes = 8ull * 1024 * 1024;
    for (auto _ : State)
    {
        const auto Start = std::chrono::steady_clock::now();
        CStreamTransfer Transfer(7, Profile);
        const CStreamTransfer::SResult Result = Transfer.Run(uiBytes, 32768);
        if (!Result.m_bComplete || !Result.m_bIntact)
        {
            State.SkipWithError("transfer incomplete");
            return;
        }
        State.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count());
        State.SetBytesProcessed(static_cast<int64_t>(uiBytes));
        const double dSimulated = static_cast<double>(Result.m_uiFinishTime) / 1e6;
        State.counters["simulated_MB_per_s"] = static_cast<double>(uiBytes) / dSimulated / 1e6;
        g_Goodput["simulated stream " + std::to_string(State.range(0))] =
            static_cast<double>(uiBytes) / dSimulated;
    }
}

// One whole transfer per run at 0, 1 and 5% loss.
void LossLevels(benchmark::internal::Benchmark* pBenchmark)
{
    pBenchmark->Arg(0)->Arg(10)->Arg(50)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StreamDelayLine)->Apply(LossLevels);
BENCHMARK(BM_StreamNetem)->Apply(LossLevels);
BENCHMARK(BM_TcpNetem)->Apply(LossLevels);
BENCHMARK(BM_StreamSimulated)->Apply(LossLevels);

void PrintComparisons()
{
    std::printf("\nGoodput (MB/s, 20 ms round trip):\n");
    for (const auto& Entry : g_Goodput)
    {
        std::printf("  %-28s %8.2f\n", Entry.first.c_str(), Entry.second / 1e6);
    }
    const auto Stream = g_Goodput.find("netem stream 10");
    const auto Tcp = g_Goodput.find("netem tcp 10");
    if (Stream != g_Goodput.end() && Tcp != g_Goodput.end())
    {
        const double dRatio = Stream->second / Tcp->second;
        std::printf("Stream against TCP at 1%% loss: %.0f%% of TCP (goal: at least 80%%) -> %s\n",
                    dRatio * 100, dRatio >= 0.8 ? "met" : "NOT met");
    }
    else
    {
        std::printf("Stream against TCP at 1%% loss: not measured (no network namespace with netem here)\n");
    }
}

} // namespace

int main(int argc, char** argv)
{
    TryNetemNamespace();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintComparisons();
    return 0;
}
