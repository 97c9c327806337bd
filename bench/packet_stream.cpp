// Goodput of the reliable packet stream against one TCP connection, both over the same link in the
// same run; TCP runs twice, with cubic (Linux's default congestion control, against which the goals
// are judged) and with BBR (this machine's configured default):
// - the emulated link (two network namespaces joined by TUN devices and a forwarding thread):
//   20 ms round trip, 100 Mbit/s with a 256 KiB queue, 0, 1, 5 and 20% loss each way, each the
//   median of several seeds; every run lasts a fixed time and counts what arrived after the
//   session (or connection) was up;
// - 127.0.0.1 directly at 0% loss, with the listeners taking the coalesced runs that the
//   senders' segmented sends make (UDP GSO and GRO; the listeners' default, as the manager makes
//   them), and once more with coalescing off (each datagram received alone).
// Processor time per megabyte is that of each side's thread (the forwarding thread is not
// counted). Goals: at 1% loss at least 1.0x TCP, at 5% and 20% at least 2x TCP, on loopback at
// least 0.5x TCP. The program prints every figure and whether each goal was met. The streams use
// the default window (512 packets); the lossy link runs once more with a configured window of
// WIDE_WINDOW packets, which rides out a repair of a lost packet without stalling the sender.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/ComparingReporter.h"
#include "tests/protocol/stream/PacketStreamLoopback.h"
#include "tests/transport/LinkEmulator.h"
#include "transport/DatagramsListener.h"

namespace
{

using namespace tvx;
using namespace tvx::test;

constexpr double RUN_SECONDS = 4.0;
constexpr uint64_t RUN_BYTES_LIMIT = 64ull * 1024 * 1024 * 1024;
constexpr uint64_t LINK_RATE = 100ull * 1000 * 1000 / 8;
constexpr uint64_t ONE_WAY_DELAY = 10000;
constexpr int TCP_PORT = 12656;
constexpr int SEEDS = 3;
constexpr uint32_t WIDE_WINDOW = 2048;

struct SRun
{
    bool m_bOk = false;
    double m_dGoodput = 0;        // bytes per second
    double m_dClientCpuPerMB = 0; // µs per megabyte
    double m_dServerCpuPerMB = 0;
    // Stream runs: pool entries of both sides that grew a large buffer of their own (-1: none).
    int32_t m_iLargeBuffers = -1;
};

// Runs by "stream|tcp <link> <loss>" in the order of their seeds.
std::map<std::string, std::vector<SRun>> g_Runs;

SRun MakeRun(uint64_t uiBytes, double dSeconds, double dClientCpu, double dServerCpu)
{
    SRun Run;
    const double dMegabytes = static_cast<double>(uiBytes) / 1e6;
    Run.m_bOk = uiBytes > 0 && dSeconds > 0;
    if (Run.m_bOk)
    {
        Run.m_dGoodput = static_cast<double>(uiBytes) / dSeconds;
        Run.m_dClientCpuPerMB = dClientCpu * 1e6 / dMegabytes;
        Run.m_dServerCpuPerMB = dServerCpu * 1e6 / dMegabytes;
    }
    return Run;
}

// The congestion controls TCP runs with: Linux's default (cubic) and BBR, which this machine's
// configuration makes its default; each connection names its own, so both run in the same run.
const char* const TCP_CONTROLS[] = {"cubic", "bbr"};

// One TCP connection from side 0 to side 1 for RUN_SECONDS (over the link, or on 127.0.0.1), with
// the congestion control named.
SRun RunTcp(CLinkEmulator* pLink, const char* szControl)
{
    std::atomic<int> iPort{0};
    std::atomic<bool> bStop{false};
    std::atomic<uint64_t> uiReceived{0};
    double dServerCpu = 0;
    double dClientCpu = 0;
    double dSeconds = 0;
    std::thread Server(
        [&]
        {
            const int iListener =
                pLink == nullptr || pLink->EnterSide(1) ? socket(AF_INET, SOCK_STREAM, 0) : -1;
            sockaddr_in Address{};
            Address.sin_family = AF_INET;
            Address.sin_port = htons(pLink != nullptr ? TCP_PORT : 0);
            inet_pton(AF_INET, pLink != nullptr ? CLinkEmulator::Address(1) : "127.0.0.1", &Address.sin_addr);
            socklen_t iLength = sizeof(Address);
            if (iListener < 0 ||
                bind(iListener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
                listen(iListener, 1) != 0 ||
                getsockname(iListener, reinterpret_cast<sockaddr*>(&Address), &iLength) != 0)
            {
                iPort.store(-1);
                if (iListener >= 0)
                    close(iListener);
                return;
            }
            iPort.store(ntohs(Address.sin_port));
            pollfd Poll{iListener, POLLIN, 0};
            const int iPeer = poll(&Poll, 1, 10000) == 1 ? accept(iListener, nullptr, nullptr) : -1;
            const double dCpuBefore = ThreadCpuSeconds();
            std::vector<char> Buffer(256 * 1024);
            while (iPeer >= 0 && !bStop.load())
            {
                pollfd Read{iPeer, POLLIN, 0};
                if (poll(&Read, 1, 100) != 1)
                    continue;
                const ssize_t iRead = recv(iPeer, Buffer.data(), Buffer.size(), 0);
                if (iRead <= 0)
                    break;
                uiReceived.fetch_add(static_cast<uint64_t>(iRead));
            }
            dServerCpu = ThreadCpuSeconds() - dCpuBefore;
            if (iPeer >= 0)
                close(iPeer);
            close(iListener);
        });
    std::thread Client(
        [&]
        {
            for (int i = 0; i < 10000 && iPort.load() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            int iSocket = iPort.load() > 0 && (pLink == nullptr || pLink->EnterSide(0))
                              ? socket(AF_INET, SOCK_STREAM, 0)
                              : -1;
            sockaddr_in Address{};
            Address.sin_family = AF_INET;
            Address.sin_port = htons(static_cast<uint16_t>(iPort.load()));
            inet_pton(AF_INET, pLink != nullptr ? CLinkEmulator::Address(1) : "127.0.0.1", &Address.sin_addr);
            const timeval Timeout{0, 200000};
            if (iSocket >= 0)
            {
                setsockopt(iSocket, SOL_SOCKET, SO_SNDTIMEO, &Timeout, sizeof(Timeout));
                if (setsockopt(iSocket, IPPROTO_TCP, TCP_CONGESTION, szControl,
                               static_cast<socklen_t>(std::strlen(szControl))) != 0)
                {
                    std::fprintf(stderr, "TCP congestion control %s refused: %s\n", szControl,
                                 std::strerror(errno));
                    close(iSocket);
                    iSocket = -1;
                }
            }
            if (iSocket >= 0 && connect(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0)
            {
                const double dCpuBefore = ThreadCpuSeconds();
                const auto Start = std::chrono::steady_clock::now();
                std::vector<char> Chunk(64 * 1024, 'x');
                while (std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count() <
                       RUN_SECONDS)
                {
                    if (send(iSocket, Chunk.data(), Chunk.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
                        errno != EWOULDBLOCK)
                        break;
                }
                dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
                dClientCpu = ThreadCpuSeconds() - dCpuBefore;
            }
            bStop.store(true);
            if (iSocket >= 0)
                close(iSocket);
        });
    Client.join();
    // What arrived by the end of the sending time counts; the rest still in flight does not.
    const uint64_t uiBytes = uiReceived.load();
    bStop.store(true);
    Server.join();
    return MakeRun(uiBytes, dSeconds, dClientCpu, dServerCpu);
}

SRun RunStream(CLinkEmulator* pLink, uint64_t uiSeed, uint32_t uiMapSize = CBiPacketStream::DEFAULT_MAP_SIZE,
               bool bCoalescedReceive = true)
{
    SLoopbackOptions Options;
    Options.m_bCoalescedReceive = bCoalescedReceive;
    Options.m_uiMapSize = uiMapSize;
    Options.m_uiTotal = RUN_BYTES_LIMIT;
    Options.m_uiSeed = uiSeed;
    Options.m_dMaxSeconds = RUN_SECONDS;
    Options.m_dMaxStallSeconds = 10.0;
    Options.m_pLink = pLink;
    // On loopback the listeners keep their default receive buffer, as the manager makes them.
    if (pLink == nullptr)
        Options.m_iReceiveBufferBytes = 0;
    const SLoopbackResult Result = RunLoopbackTransfer(Options);
    if (!Result.m_bReady || !Result.m_bIntact)
    {
        return SRun();
    }
    SRun Run = MakeRun(Result.m_uiReceived, Result.m_dSeconds, Result.m_dClientCpuSeconds,
                       Result.m_dServerCpuSeconds);
    Run.m_iLargeBuffers = Result.m_aiLargeBuffers[0] + Result.m_aiLargeBuffers[1];
    return Run;
}

void Record(benchmark::State& State, const std::string& Key, const SRun& Run)
{
    if (!Run.m_bOk)
    {
        State.SkipWithError("the transfer did not run");
        return;
    }
    State.SetIterationTime(RUN_SECONDS);
    State.counters["MB_per_s"] = Run.m_dGoodput / 1e6;
    State.counters["client_cpu_us_per_MB"] = Run.m_dClientCpuPerMB;
    State.counters["server_cpu_us_per_MB"] = Run.m_dServerCpuPerMB;
    if (Run.m_iLargeBuffers >= 0)
        State.counters["pool_large_buffers"] = Run.m_iLargeBuffers;
    g_Runs[Key].push_back(Run);
}

// Arguments: loss in percent, seed. szTcpControl: TCP with that congestion control, else the stream.
void RunEmulated(benchmark::State& State, const char* szTcpControl,
                 uint32_t uiMapSize = CBiPacketStream::DEFAULT_MAP_SIZE)
{
    CLinkEmulator::SProfile Profile;
    Profile.m_uiOneWayDelay = ONE_WAY_DELAY;
    Profile.m_uiLossPpm = static_cast<uint32_t>(State.range(0)) * 10000;
    Profile.m_uiRateBytesPerSecond = LINK_RATE;
    Profile.m_uiSeed = static_cast<uint64_t>(State.range(1));
    for (auto _ : State)
    {
        CLinkEmulator Link;
        if (!Link.Start(Profile))
        {
            State.SkipWithError(("no emulated link here: " + Link.GetError()).c_str());
            return;
        }
        const SRun Run = szTcpControl != nullptr ? RunTcp(&Link, szTcpControl)
                                                 : RunStream(&Link, Profile.m_uiSeed, uiMapSize);
        Link.Stop();
        const bool bWide = uiMapSize != CBiPacketStream::DEFAULT_MAP_SIZE;
        Record(State,
               (szTcpControl != nullptr ? std::string("tcp ") + szTcpControl : std::string("stream")) +
                   (bWide ? " wide " : " link ") + std::to_string(State.range(0)),
               Run);
    }
}

void BM_StreamEmulated(benchmark::State& State)
{
    RunEmulated(State, nullptr);
}

void BM_TcpCubicEmulated(benchmark::State& State)
{
    RunEmulated(State, TCP_CONTROLS[0]);
}

void BM_TcpBbrEmulated(benchmark::State& State)
{
    RunEmulated(State, TCP_CONTROLS[1]);
}

void BM_StreamEmulatedWideWindow(benchmark::State& State)
{
    RunEmulated(State, nullptr, WIDE_WINDOW);
}

void BM_StreamLoopback(benchmark::State& State)
{
    for (auto _ : State)
        Record(State, "stream loopback 0", RunStream(nullptr, 1));
}

// The listeners with coalescing off: each datagram received alone.
void BM_StreamLoopbackUncoalesced(benchmark::State& State)
{
    for (auto _ : State)
        Record(State, "stream uncoalesced 0",
               RunStream(nullptr, 1, CBiPacketStream::DEFAULT_MAP_SIZE, false));
}

void BM_TcpCubicLoopback(benchmark::State& State)
{
    for (auto _ : State)
        Record(State, std::string("tcp ") + TCP_CONTROLS[0] + " loopback 0",
               RunTcp(nullptr, TCP_CONTROLS[0]));
}

void BM_TcpBbrLoopback(benchmark::State& State)
{
    for (auto _ : State)
        Record(State, std::string("tcp ") + TCP_CONTROLS[1] + " loopback 0",
               RunTcp(nullptr, TCP_CONTROLS[1]));
}

// The cost side of coalesced receive: plain (unsegmented) datagrams, as monitors' and devices'
// messages arrive, from several senders into one listener, received into pool packets as the
// manager lends them. The receiving thread's processor time per datagram, with and without
// coalesced receive; the senders blast, so the listener always finds datagrams waiting (the case
// where the datagrams taken per call matter most).
constexpr int INTAKE_SENDERS = 4;
constexpr int INTAKE_DATAGRAMS_PER_SENDER = 100000;
constexpr int INTAKE_DATAGRAM_BYTES = 160;

class CCountingParser : public IPacketParser
{
public:
    explicit CCountingParser(SStreamEndpoint* pEndpoint)
        : m_pEndpoint(pEndpoint)
    {
    }
    void ParsePacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int, uint8_t*, int iLength,
                     IReturnablePacket* pPacket) override
    {
        m_uiBytes += static_cast<uint64_t>(iLength);
        ++m_uiDatagrams;
        if (pPacket != nullptr)
            static_cast<SBinaryPacketFields*>(pPacket)->ReturnToPool();
    }
    IReturnablePacket* AllocatePacketBuffer(uint8_t** ppData, int* piSize) override
    {
        SBinaryPacketFields* pPacket = m_pEndpoint->m_pManager->AllocateBinaryPacket(ebptNone);
        if (pPacket == nullptr)
            return nullptr;
        const int iBlock = static_cast<int>(pPacket->m_MemBlock.GetSize());
        *ppData = pPacket->m_MemBlock.GetData();
        *piSize = *piSize <= 0 ? iBlock : std::min(*piSize, iBlock);
        return pPacket;
    }

    uint64_t m_uiDatagrams = 0;
    uint64_t m_uiBytes = 0;

private:
    SStreamEndpoint* m_pEndpoint;
};

void BM_PlainDatagramIntake(benchmark::State& State)
{
    const bool bCoalesced = State.range(0) != 0;
    for (auto _ : State)
    {
        CStickyPtr<CScheduler> pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>());
        SStreamEndpoint Endpoint(nullptr, pScheduler.Get());
        CCountingParser Parser(&Endpoint);
        CSocketTrafficListener Listener;
        CSocketConnectionsProvider Provider;
        Provider.SetTrafficListener(&Listener);
        int iPort = 0;
        IPacketsReceiver* pReceiver = Provider.CreateDatagramsListener(L"", "127.0.0.1", &iPort, 0, &Parser);
        auto* pListener = dynamic_cast<CDatagramsListener*>(pReceiver);
        if (pListener == nullptr)
        {
            State.SkipWithError("no listener");
            return;
        }
        pListener->AddRef();
        pListener->SetReceiveBufferSize(SLoopbackSide::RECEIVE_BUFFER_BYTES);
        pListener->SetCoalescedReceive(bCoalesced);
        std::atomic<int> iSendersDone{0};
        std::vector<std::thread> Senders;
        for (int iSender = 0; iSender < INTAKE_SENDERS; ++iSender)
            Senders.emplace_back(
                [&]
                {
                    const int iSocket = socket(AF_INET, SOCK_DGRAM, 0);
                    sockaddr_in Target{};
                    Target.sin_family = AF_INET;
                    Target.sin_port = htons(static_cast<uint16_t>(iPort));
                    inet_pton(AF_INET, "127.0.0.1", &Target.sin_addr);
                    std::vector<char> Datagram(INTAKE_DATAGRAM_BYTES, 'd');
                    for (int i = 0; iSocket >= 0 && i < INTAKE_DATAGRAMS_PER_SENDER; ++i)
                        sendto(iSocket, Datagram.data(), Datagram.size(), 0,
                               reinterpret_cast<const sockaddr*>(&Target), sizeof(Target));
                    if (iSocket >= 0)
                        close(iSocket);
                    iSendersDone.fetch_add(1);
                });
        double dCpu = 0;
        double dSeconds = 0;
        std::thread Receiver(
            [&]
            {
                const double dCpuBefore = ThreadCpuSeconds();
                const auto Start = std::chrono::steady_clock::now();
                uint64_t uiQuiet = 0;
                // Bounded: until the senders are done and nothing came for 20 passes of 1 ms.
                for (int iPass = 0; iPass < 1000000 && uiQuiet < 20; ++iPass)
                {
                    const uint64_t uiBefore = Parser.m_uiDatagrams;
                    Listener.WaitMicroseconds(1000);
                    uiQuiet = Parser.m_uiDatagrams == uiBefore && iSendersDone.load() == INTAKE_SENDERS
                                  ? uiQuiet + 1
                                  : 0;
                }
                dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
                dCpu = ThreadCpuSeconds() - dCpuBefore;
            });
        for (std::thread& Sender : Senders)
            Sender.join();
        Receiver.join();
        const bool bReceivingCoalesced = pListener->IsReceivingCoalesced();
        pListener->Disconnect();
        pListener->Release();
        State.SetIterationTime(std::max(dSeconds, 1e-6));
        const double dDatagrams = static_cast<double>(std::max<uint64_t>(Parser.m_uiDatagrams, 1));
        State.counters["received"] = static_cast<double>(Parser.m_uiDatagrams);
        State.counters["receiver_cpu_ns_per_datagram"] = dCpu * 1e9 / dDatagrams;
        State.counters["coalescing"] = bReceivingCoalesced ? 1 : 0;
    }
}

void EmulatedCases(benchmark::internal::Benchmark* pBenchmark)
{
    for (int iLoss : {0, 1, 5, 20})
        for (int iSeed = 1; iSeed <= SEEDS; ++iSeed)
            pBenchmark->Args({iLoss, iSeed});
    pBenchmark->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

BENCHMARK(BM_StreamEmulated)->Apply(EmulatedCases);
BENCHMARK(BM_StreamEmulatedWideWindow)->Apply(EmulatedCases);
BENCHMARK(BM_TcpCubicEmulated)->Apply(EmulatedCases);
BENCHMARK(BM_TcpBbrEmulated)->Apply(EmulatedCases);
BENCHMARK(BM_StreamLoopback)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StreamLoopbackUncoalesced)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TcpCubicLoopback)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TcpBbrLoopback)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PlainDatagramIntake)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

// The run of median goodput, or none.
const SRun* Median(const std::string& Key)
{
    auto Found = g_Runs.find(Key);
    if (Found == g_Runs.end() || Found->second.empty())
        return nullptr;
    std::vector<SRun>& Runs = Found->second;
    std::sort(Runs.begin(), Runs.end(),
              [](const SRun& A, const SRun& B) { return A.m_dGoodput < B.m_dGoodput; });
    return &Runs[Runs.size() / 2];
}

void PrintComparisons(const tvx::bench::CComparingReporter&)
{
    std::printf(
        "\nStream against TCP (median of %d seeds on the emulated link: 20 ms round trip, 100 Mbit/s;"
        " \"wide\": the stream with a window of %u packets). Goals against cubic, Linux's default;"
        " this machine's configured default is BBR, shown beside it. The link's line rate is %.2f MB/s"
        " of IP packets: where TCP runs near it, twice TCP cannot be reached.\n",
        SEEDS, WIDE_WINDOW, static_cast<double>(LINK_RATE) / 1e6);
    std::printf("  %-14s %10s %10s %7s %12s %10s %7s  %s\n", "link, loss", "stream MB/s", "cubic MB/s",
                "ratio", "goal", "BBR MB/s", "ratio", "CPU us/MB stream, cubic, BBR (client/server)");
    const struct
    {
        const char* m_szLink;
        int m_iLoss;
        double m_dGoal;
    } Rows[] = {{"link", 0, 0},       {"link", 1, 1.0},       {"link", 5, 2.0}, {"link", 20, 2.0},
                {"wide", 0, 0},       {"wide", 1, 1.0},       {"wide", 5, 2.0}, {"wide", 20, 2.0},
                {"loopback", 0, 0.5}, {"uncoalesced", 0, 0.5}};
    for (const auto& Row : Rows)
    {
        const std::string Loss = " " + std::to_string(Row.m_iLoss);
        const SRun* pStream = Median(std::string("stream ") + Row.m_szLink + Loss);
        // The wide-window runs are compared with the same TCP runs, the uncoalesced ones with TCP
        // on loopback.
        const std::string Link = Row.m_szLink;
        const std::string TcpLink = Link == "wide" ? "link" : Link == "uncoalesced" ? "loopback" : Link;
        const SRun* pCubic = Median(std::string("tcp ") + TCP_CONTROLS[0] + " " + TcpLink + Loss);
        const SRun* pBbr = Median(std::string("tcp ") + TCP_CONTROLS[1] + " " + TcpLink + Loss);
        if (pStream == nullptr || pCubic == nullptr || pBbr == nullptr)
        {
            std::printf("  %-8s %3d%%   not measured\n", Row.m_szLink, Row.m_iLoss);
            continue;
        }
        const double dRatio = pStream->m_dGoodput / pCubic->m_dGoodput;
        char szGoal[32] = "-";
        if (Row.m_dGoal > 0)
            std::snprintf(szGoal, sizeof(szGoal), "%.1fx %s", Row.m_dGoal,
                          dRatio >= Row.m_dGoal ? "met" : "MISSED");
        std::printf(
            "  %-11s %3d%% %10.2f %10.2f %6.2fx %12s %10.2f %6.2fx  %.0f/%.0f, %.0f/%.0f, %.0f/%.0f\n",
            Row.m_szLink, Row.m_iLoss, pStream->m_dGoodput / 1e6, pCubic->m_dGoodput / 1e6, dRatio, szGoal,
            pBbr->m_dGoodput / 1e6, pStream->m_dGoodput / pBbr->m_dGoodput, pStream->m_dClientCpuPerMB,
            pStream->m_dServerCpuPerMB, pCubic->m_dClientCpuPerMB, pCubic->m_dServerCpuPerMB,
            pBbr->m_dClientCpuPerMB, pBbr->m_dServerCpuPerMB);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
