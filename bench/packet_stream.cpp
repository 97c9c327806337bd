// Goodput of the reliable packet stream against one TCP connection, both over the same link in the
// same run; TCP runs twice, with cubic (Linux's default congestion control) and with BBR (this
// machine's configured default, and the TCP a user would pick for a lossy link):
// - two emulated links (two network namespaces joined by TUN devices and a forwarding thread),
//   each with a 256 KiB queue and 0, 1, 5 and 20% loss each way, each the median of several
//   seeds: "link", 20 ms round trip at 100 Mbit/s, and "mobile", 100 ms round trip at
//   20 Mbit/s; every run lasts a fixed time and counts what arrived after the session (or
//   connection) was up;
// - 127.0.0.1 directly at 0% loss, with the listeners taking the coalesced runs that the
//   senders' segmented sends make (UDP GSO and GRO; the listeners' default, as the manager makes
//   them), and once more with coalescing off (each datagram received alone).
// Processor time per megabyte is that of each side's thread (the forwarding thread is not
// counted). Goals, with the stream as the manager sets it up (a window that starts at 512 packets
// and grows with the measured bandwidth-delay product up to the 4,096 both sides announce): on both emulated
// links at least 1.0x TCP with BBR at 0, 1 and 5% loss and at least 2x at 20%; against cubic at least 1.0x at
// 1% and 2x at 5% and 20%; on loopback at least 0.5x cubic's goodput with at most 1.5x its processor time per
// megabyte (both ends together). The program prints every figure and whether each goal was met. The lossy
// links run once more with a window fixed at the starting 512 packets, for comparison. For a busy
// machine the loopback goal also runs as paired rounds (BM_LoopbackPairedRounds: the stream and
// cubic back to back, in turns of order, each round giving both ratios; the verdict is their
// medians), since cubic's own processor time per megabyte swings twofold with the load.
// Two more goals concern the path rather than the stream's own goodput: two streams and one TCP
// connection (cubic, and BBR) sharing one emulated link each get at least a third of what it
// carries of the three after 10 s; and after a loss burst a stream never sends above the link's rate for
// longer than one round trip (what the link sees the sender hand it, by quarter round trips).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bench/ComparingReporter.h"
#include "bench/PairedComparison.h"
#include "tests/protocol/stream/PacketStreamLoopback.h"
#include "tests/transport/LinkEmulator.h"
#include "transport/DatagramsListener.h"

namespace
{

using namespace tvx;
using namespace tvx::test;

constexpr double RUN_SECONDS = 4.0;
constexpr uint64_t RUN_BYTES_LIMIT = 64ull * 1024 * 1024 * 1024;
// The emulated links, by the index the benchmark arguments give.
struct SLinkKind
{
    const char* m_szName;
    uint64_t m_uiRate;        // bytes per second
    uint64_t m_uiOneWayDelay; // µs
};
constexpr SLinkKind LINKS[] = {{"link", 100ull * 1000 * 1000 / 8, 10000},
                               {"mobile", 20ull * 1000 * 1000 / 8, 50000}};
constexpr int TCP_PORT = 12656;
constexpr int SEEDS = 3;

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
// The plain datagram intake's receiver time per datagram (ns) by coalescing and peers, per run.
std::map<std::pair<bool, int>, std::vector<double>> g_IntakeNanoseconds;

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

// One TCP connection from side 0 to side 1 for dSendSeconds (over the link, or on 127.0.0.1), with
// the congestion control named. Each write is filled with the stream transfer's pattern and each
// read checked against it, as the stream's writer and reader do, so that both are charged the same
// work besides their transport's.
SRun RunTcp(CLinkEmulator* pLink, const char* szControl, double dSendSeconds = RUN_SECONDS,
            uint16_t uiLinkPort = TCP_PORT)
{
    const CRepeatedPattern Pattern;
    bool bIntact = true;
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
            Address.sin_port = htons(pLink != nullptr ? uiLinkPort : 0);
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
                bIntact &= Pattern.Matches(uiReceived.load(), reinterpret_cast<const uint8_t*>(Buffer.data()),
                                           static_cast<size_t>(iRead));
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
                std::vector<uint8_t> Chunk(64 * 1024);
                uint64_t uiWritten = 0;
                while (std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count() <
                       dSendSeconds)
                {
                    Pattern.Fill(uiWritten, Chunk.data(), Chunk.size());
                    const ssize_t iSent = send(iSocket, Chunk.data(), Chunk.size(), MSG_NOSIGNAL);
                    if (iSent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                        break;
                    uiWritten += static_cast<uint64_t>(std::max<ssize_t>(iSent, 0));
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
    SRun Run = MakeRun(uiBytes, dSeconds, dClientCpu, dServerCpu);
    // A connection that delivered other bytes than were written did not run as it should.
    Run.m_bOk &= bIntact;
    return Run;
}

// uiWindowLimit: the window the streams may grow to (0: none, the window stays at the map size).
// iLinkPort: the port both sides take on the link, one per stream sharing it.
SRun RunStream(CLinkEmulator* pLink, uint64_t uiSeed,
               uint32_t uiWindowLimit = CBiPacketStream::DEFAULT_WINDOW_LIMIT, bool bCoalescedReceive = true,
               double dSeconds = RUN_SECONDS, int iLinkPort = SLoopbackOptions().m_iLinkPort)
{
    SLoopbackOptions Options;
    Options.m_bCoalescedReceive = bCoalescedReceive;
    Options.m_uiMapSize = CBiPacketStream::DEFAULT_MAP_SIZE;
    Options.m_uiWindowLimit = uiWindowLimit;
    Options.m_uiTotal = RUN_BYTES_LIMIT;
    Options.m_uiSeed = uiSeed;
    Options.m_dMaxSeconds = dSeconds;
    Options.m_dMaxStallSeconds = 10.0;
    Options.m_pLink = pLink;
    Options.m_iLinkPort = iLinkPort;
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

// Arguments: link (index into LINKS), loss in percent, seed. szTcpControl: TCP with that
// congestion control, else the stream.
void RunEmulated(benchmark::State& State, const char* szTcpControl,
                 uint32_t uiWindowLimit = CBiPacketStream::DEFAULT_WINDOW_LIMIT)
{
    const SLinkKind& Kind = LINKS[State.range(0)];
    const int64_t iLoss = State.range(1);
    CLinkEmulator::SProfile Profile;
    Profile.m_uiOneWayDelay = Kind.m_uiOneWayDelay;
    Profile.m_uiLossPpm = static_cast<uint32_t>(iLoss) * 10000;
    Profile.m_uiRateBytesPerSecond = Kind.m_uiRate;
    Profile.m_uiSeed = static_cast<uint64_t>(State.range(2));
    for (auto _ : State)
    {
        CLinkEmulator Link;
        if (!Link.Start(Profile))
        {
            State.SkipWithError(("no emulated link here: " + Link.GetError()).c_str());
            return;
        }
        const SRun Run = szTcpControl != nullptr ? RunTcp(&Link, szTcpControl)
                                                 : RunStream(&Link, Profile.m_uiSeed, uiWindowLimit);
        Link.Stop();
        const bool bFixed = uiWindowLimit == 0;
        Record(State,
               (szTcpControl != nullptr ? std::string("tcp ") + szTcpControl
                                        : std::string(bFixed ? "stream fixed" : "stream")) +
                   " " + Kind.m_szName + " " + std::to_string(iLoss),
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

void BM_StreamEmulatedFixedWindow(benchmark::State& State)
{
    RunEmulated(State, nullptr, 0);
}

// Sharing one link: two streams and one TCP connection start together on an emulated link
// without random loss and run for SHARED_SECONDS; from SHARED_FROM on (after 10 s) the link counts
// what it delivers of each, and each one's share is that over what it delivered of the three.
// Arguments: link, TCP congestion control (index into TCP_CONTROLS). A single run of 14 s varies
// widely, so --shared_rounds=N (default 1) runs each case N times; the verdict is the median of
// the runs' smallest shares.
constexpr double SHARED_SECONDS = 14.0;
constexpr uint64_t SHARED_FROM = 10000000;
constexpr uint64_t SHARED_UNTIL = 13500000;
constexpr int SHARED_FLOWS = 3; // the two streams, then TCP
constexpr uint16_t SHARED_PORTS[SHARED_FLOWS] = {12655, 12657, TCP_PORT};
// Bytes the link delivered of each flow by "<link> <control>", per run.
std::map<std::string, std::vector<std::array<double, SHARED_FLOWS>>> g_Shared;
int g_iSharedRounds = 1;

// Runs the shared-link rounds of one case: each round starts the three flows on a fresh emulated
// link at once (RunFlow(link, flow) for each, flow 0 to SHARED_FLOWS - 1, the last on this thread)
// and keeps what the link delivered of each under Key.
template <typename FRunFlow>
void RunSharedRounds(benchmark::State& State, const SLinkKind& Kind, const std::string& Key, FRunFlow RunFlow)
{
    CLinkEmulator::SProfile Profile;
    Profile.m_uiOneWayDelay = Kind.m_uiOneWayDelay;
    Profile.m_uiRateBytesPerSecond = Kind.m_uiRate;
    Profile.m_uiCountFrom = SHARED_FROM;
    Profile.m_uiCountUntil = SHARED_UNTIL;
    for (auto _ : State)
        for (int iRound = 0; iRound < g_iSharedRounds; ++iRound)
        {
            CLinkEmulator Link;
            if (!Link.Start(Profile))
            {
                State.SkipWithError(("no emulated link here: " + Link.GetError()).c_str());
                return;
            }
            SRun aRuns[SHARED_FLOWS];
            std::thread Flows[SHARED_FLOWS - 1];
            for (int i = 0; i < SHARED_FLOWS - 1; ++i)
                Flows[i] = std::thread([&, i] { aRuns[i] = RunFlow(&Link, i); });
            aRuns[SHARED_FLOWS - 1] = RunFlow(&Link, SHARED_FLOWS - 1);
            for (std::thread& Flow : Flows)
                Flow.join();
            Link.Stop();
            std::array<double, SHARED_FLOWS> Delivered{};
            for (int i = 0; i < SHARED_FLOWS; ++i)
            {
                if (!aRuns[i].m_bOk)
                {
                    State.SkipWithError("a transfer did not run");
                    return;
                }
                const auto Found = Link.GetDeliveredByPort().find(SHARED_PORTS[i]);
                Delivered[static_cast<size_t>(i)] =
                    Found != Link.GetDeliveredByPort().end() ? static_cast<double>(Found->second) : 0;
            }
            State.SetIterationTime(SHARED_SECONDS * g_iSharedRounds);
            const double dSeconds = static_cast<double>(SHARED_UNTIL - SHARED_FROM) / 1e6;
            State.counters["flow_1_MB_per_s"] = Delivered[0] / dSeconds / 1e6;
            State.counters["flow_2_MB_per_s"] = Delivered[1] / dSeconds / 1e6;
            State.counters["tcp_MB_per_s"] = Delivered[2] / dSeconds / 1e6;
            g_Shared[Key].push_back(Delivered);
        }
}

void BM_SharedLink(benchmark::State& State)
{
    const SLinkKind& Kind = LINKS[State.range(0)];
    const char* szControl = TCP_CONTROLS[State.range(1)];
    RunSharedRounds(State, Kind, std::string(Kind.m_szName) + " " + szControl,
                    [&](CLinkEmulator* pLink, int iFlow)
                    {
                        return iFlow == SHARED_FLOWS - 1
                                   ? RunTcp(pLink, szControl, SHARED_SECONDS)
                                   : RunStream(pLink, static_cast<uint64_t>(iFlow) + 1,
                                               CBiPacketStream::DEFAULT_WINDOW_LIMIT, true, SHARED_SECONDS,
                                               SHARED_PORTS[iFlow]);
                    });
}

// The anchor of the shares above: three TCP connections of one congestion control share the same
// link in the same way (same ports, same window of counting), so that the figure a flow control
// can reach on this emulator is beside the streams' own.
void BM_SharedLinkTcpOnly(benchmark::State& State)
{
    const SLinkKind& Kind = LINKS[State.range(0)];
    const char* szControl = TCP_CONTROLS[State.range(1)];
    RunSharedRounds(State, Kind, std::string(Kind.m_szName) + " 3x " + szControl,
                    [&](CLinkEmulator* pLink, int iFlow)
                    { return RunTcp(pLink, szControl, SHARED_SECONDS, SHARED_PORTS[iFlow]); });
}

// The anchor of the shares beside BBR: where the streams stand, two TCP connections with cubic, which
// answer loss as the streams do, share the link with one TCP connection with BBR. What they keep of
// it is what a flow that yields at an overflow can keep beside BBR's probes on this emulator.
void BM_SharedLinkCubicBesideBbr(benchmark::State& State)
{
    const SLinkKind& Kind = LINKS[State.range(0)];
    RunSharedRounds(State, Kind, std::string(Kind.m_szName) + " 2x cubic, bbr",
                    [&](CLinkEmulator* pLink, int iFlow)
                    {
                        return RunTcp(pLink, iFlow == SHARED_FLOWS - 1 ? TCP_CONTROLS[1] : TCP_CONTROLS[0],
                                      SHARED_SECONDS, SHARED_PORTS[iFlow]);
                    });
}

// After a loss burst: on an emulated link without random loss, each direction loses
// BURST_LOSS_PERCENT (the argument after the link) for BURST_LENGTH from BURST_START on; the link
// counts what the sender hands it in slots of a quarter of the round trip, and the longest
// stretch of slots each above the link's rate after the burst is what the sender sent beyond
// the path (a stretch longer than one round trip is a sender that keeps the queue overflowing
// instead of backing off). TCP with BBR runs the same, for comparison.
constexpr uint64_t BURST_START = 1500000;
constexpr uint64_t BURST_LENGTH = 300000;
constexpr int SLOTS_PER_ROUND_TRIP = 4;
// A slot counts as above the rate beyond this share over it: a slot holds some 55 packets on
// either link, and the emulator reads them in passes, so one or two move between slots.
constexpr double SLOT_TOLERANCE = 0.05;
// A stretch of one round trip that does not start on a slot's edge touches one slot more.
constexpr size_t MOST_SLOTS_ABOVE = SLOTS_PER_ROUND_TRIP + 1;
struct SBurstRun
{
    size_t m_uiLongestAbove = 0; // slots
    double m_dPeakRoundTrip = 0; // the most sent in one round trip, over the link's rate
};
// By "stream|tcp <link> <burst loss>".
std::map<std::string, std::vector<SBurstRun>> g_Bursts;

SBurstRun MeasureBurst(const std::vector<uint64_t>& Slots, const SLinkKind& Kind, uint64_t uiSlot)
{
    SBurstRun Run;
    const double dSlotBytes = static_cast<double>(Kind.m_uiRate) * static_cast<double>(uiSlot) / 1e6;
    // The last slot is cut short by the run's end.
    const size_t uiEnd = Slots.empty() ? 0 : Slots.size() - 1;
    size_t uiStretch = 0;
    size_t uiLongest = 0;
    for (size_t i = static_cast<size_t>((BURST_START + BURST_LENGTH) / uiSlot); i < uiEnd; ++i)
    {
        uiStretch = static_cast<double>(Slots[i]) > dSlotBytes * (1 + SLOT_TOLERANCE) ? uiStretch + 1 : 0;
        uiLongest = std::max(uiLongest, uiStretch);
        if (i + SLOTS_PER_ROUND_TRIP <= uiEnd)
        {
            uint64_t uiRoundTrip = 0;
            for (size_t j = i; j < i + SLOTS_PER_ROUND_TRIP; ++j)
                uiRoundTrip += Slots[j];
            Run.m_dPeakRoundTrip = std::max(Run.m_dPeakRoundTrip, static_cast<double>(uiRoundTrip) /
                                                                      (dSlotBytes * SLOTS_PER_ROUND_TRIP));
        }
    }
    Run.m_uiLongestAbove = uiLongest;
    return Run;
}

void RunAfterBurst(benchmark::State& State, const char* szTcpControl)
{
    const SLinkKind& Kind = LINKS[State.range(0)];
    const int64_t iBurstLoss = State.range(1);
    CLinkEmulator::SProfile Profile;
    Profile.m_uiOneWayDelay = Kind.m_uiOneWayDelay;
    Profile.m_uiRateBytesPerSecond = Kind.m_uiRate;
    Profile.m_uiBurstStart = BURST_START;
    Profile.m_uiBurstLength = BURST_LENGTH;
    Profile.m_uiBurstLossPpm = static_cast<uint32_t>(iBurstLoss) * 10000;
    Profile.m_uiSentSlot = 2 * Kind.m_uiOneWayDelay / SLOTS_PER_ROUND_TRIP;
    for (auto _ : State)
    {
        CLinkEmulator Link;
        if (!Link.Start(Profile))
        {
            State.SkipWithError(("no emulated link here: " + Link.GetError()).c_str());
            return;
        }
        const SRun Run = szTcpControl != nullptr ? RunTcp(&Link, szTcpControl) : RunStream(&Link, 1);
        Link.Stop();
        if (!Run.m_bOk)
        {
            State.SkipWithError("the transfer did not run");
            return;
        }
        const SBurstRun Burst = MeasureBurst(Link.GetSentBySlot(), Kind, Profile.m_uiSentSlot);
        State.SetIterationTime(RUN_SECONDS);
        State.counters["MB_per_s"] = Run.m_dGoodput / 1e6;
        State.counters["longest_above_rate_slots"] = static_cast<double>(Burst.m_uiLongestAbove);
        State.counters["peak_rtt_over_rate"] = Burst.m_dPeakRoundTrip;
        g_Bursts[std::string(szTcpControl != nullptr ? "tcp" : "stream") + " " + Kind.m_szName + " " +
                 std::to_string(iBurstLoss)]
            .push_back(Burst);
    }
}

void BM_StreamAfterLossBurst(benchmark::State& State)
{
    RunAfterBurst(State, nullptr);
}

void BM_TcpBbrAfterLossBurst(benchmark::State& State)
{
    RunAfterBurst(State, TCP_CONTROLS[1]);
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
               RunStream(nullptr, 1, CBiPacketStream::DEFAULT_WINDOW_LIMIT, false));
}

// Per round of the stream and cubic back to back on loopback: goodput ratio and processor time
// per megabyte ratio (both ends), and the one-minute load average when the round began.
struct SPairedRound
{
    double m_dGoodputRatio = 0;
    double m_dCpuRatio = 0;
    double m_dStreamMBps = 0;
    double m_dCubicMBps = 0;
    double m_dStreamCpuPerMB = 0;
    double m_dCubicCpuPerMB = 0;
    double m_dLoad = 0;
};
std::vector<SPairedRound> g_PairedRounds;

void BM_LoopbackPairedRounds(benchmark::State& State)
{
    for (auto _ : State)
    {
        for (int64_t iRound = 0; iRound < State.range(0); ++iRound)
        {
            double adLoad[1] = {0};
            getloadavg(adLoad, 1);
            // Turns of order, so that neither side always runs first.
            SRun Stream;
            SRun Cubic;
            if (iRound % 2 == 0)
            {
                Stream = RunStream(nullptr, 1);
                Cubic = RunTcp(nullptr, TCP_CONTROLS[0]);
            }
            else
            {
                Cubic = RunTcp(nullptr, TCP_CONTROLS[0]);
                Stream = RunStream(nullptr, 1);
            }
            if (!Stream.m_bOk || !Cubic.m_bOk)
            {
                State.SkipWithError("a transfer did not run");
                return;
            }
            SPairedRound Round;
            Round.m_dStreamMBps = Stream.m_dGoodput / 1e6;
            Round.m_dCubicMBps = Cubic.m_dGoodput / 1e6;
            Round.m_dStreamCpuPerMB = Stream.m_dClientCpuPerMB + Stream.m_dServerCpuPerMB;
            Round.m_dCubicCpuPerMB = Cubic.m_dClientCpuPerMB + Cubic.m_dServerCpuPerMB;
            Round.m_dGoodputRatio = Stream.m_dGoodput / Cubic.m_dGoodput;
            Round.m_dCpuRatio = Round.m_dStreamCpuPerMB / Round.m_dCubicCpuPerMB;
            Round.m_dLoad = adLoad[0];
            g_PairedRounds.push_back(Round);
        }
        State.SetIterationTime(1);
    }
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
// messages arrive, from many peers (each its own socket, so its own source port) into one
// listener, received into pool packets as the manager lends them. The receiving thread's
// processor time per datagram, with and without coalesced receive, for 10 and 1,000 peers; the
// sending threads blast, each over its share of the peers in turn, so the listener always finds
// datagrams waiting (the case where the datagrams taken per call matter most).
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
    const int iPeers = static_cast<int>(State.range(1));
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
                [&, iSender]
                {
                    // This thread's peers: every INTAKE_SENDERS-th of them.
                    std::vector<int> Sockets;
                    for (int iPeer = iSender; iPeer < iPeers; iPeer += INTAKE_SENDERS)
                    {
                        const int iSocket = socket(AF_INET, SOCK_DGRAM, 0);
                        if (iSocket >= 0)
                            Sockets.push_back(iSocket);
                    }
                    sockaddr_in Target{};
                    Target.sin_family = AF_INET;
                    Target.sin_port = htons(static_cast<uint16_t>(iPort));
                    inet_pton(AF_INET, "127.0.0.1", &Target.sin_addr);
                    std::vector<char> Datagram(INTAKE_DATAGRAM_BYTES, 'd');
                    for (int i = 0; !Sockets.empty() && i < INTAKE_DATAGRAMS_PER_SENDER; ++i)
                        sendto(Sockets[static_cast<size_t>(i) % Sockets.size()], Datagram.data(),
                               Datagram.size(), 0, reinterpret_cast<const sockaddr*>(&Target),
                               sizeof(Target));
                    for (int iSocket : Sockets)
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
        State.counters["receiver_cpu_us_per_MB"] =
            dCpu * 1e6 / (static_cast<double>(std::max<uint64_t>(Parser.m_uiBytes, 1)) / 1e6);
        g_IntakeNanoseconds[{bCoalesced, iPeers}].push_back(dCpu * 1e9 / dDatagrams);
        State.counters["coalescing"] = bReceivingCoalesced ? 1 : 0;
    }
}

void EmulatedCases(benchmark::internal::Benchmark* pBenchmark)
{
    for (int iLink = 0; iLink < static_cast<int>(std::size(LINKS)); ++iLink)
        for (int iLoss : {0, 1, 5, 20})
            for (int iSeed = 1; iSeed <= SEEDS; ++iSeed)
                pBenchmark->Args({iLink, iLoss, iSeed});
    pBenchmark->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

BENCHMARK(BM_StreamEmulated)->Apply(EmulatedCases);
BENCHMARK(BM_StreamEmulatedFixedWindow)->Apply(EmulatedCases);
BENCHMARK(BM_TcpCubicEmulated)->Apply(EmulatedCases);
BENCHMARK(BM_TcpBbrEmulated)->Apply(EmulatedCases);
void SharedCases(benchmark::internal::Benchmark* pBenchmark)
{
    for (int iLink = 0; iLink < static_cast<int>(std::size(LINKS)); ++iLink)
        for (int iControl = 0; iControl < static_cast<int>(std::size(TCP_CONTROLS)); ++iControl)
            pBenchmark->Args({iLink, iControl});
    pBenchmark->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

// Bursts of 50% and of all packets lost.
void BurstCases(benchmark::internal::Benchmark* pBenchmark)
{
    for (int iLink = 0; iLink < static_cast<int>(std::size(LINKS)); ++iLink)
        for (int iLoss : {50, 100})
            pBenchmark->Args({iLink, iLoss});
    pBenchmark->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

BENCHMARK(BM_SharedLink)->Apply(SharedCases);
BENCHMARK(BM_SharedLinkTcpOnly)->Apply(SharedCases);
BENCHMARK(BM_SharedLinkCubicBesideBbr)
    ->DenseRange(0, static_cast<int>(std::size(LINKS)) - 1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_StreamAfterLossBurst)->Apply(BurstCases);
BENCHMARK(BM_TcpBbrAfterLossBurst)->Apply(BurstCases);
BENCHMARK(BM_StreamLoopback)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StreamLoopbackUncoalesced)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TcpCubicLoopback)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TcpBbrLoopback)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LoopbackPairedRounds)->Arg(5)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PlainDatagramIntake)
    ->ArgNames({"coalesced", "peers"})
    ->Args({0, 10})
    ->Args({1, 10})
    ->Args({0, 1000})
    ->Args({1, 1000})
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

// "met" or "MISSED" for a ratio against its goal; "-" without one.
std::string Verdict(double dRatio, double dGoal, bool bAtMost = false)
{
    if (dGoal <= 0)
        return "-";
    char szVerdict[32];
    std::snprintf(szVerdict, sizeof(szVerdict), "%s%.1fx %s", bAtMost ? "<=" : ">=", dGoal,
                  (bAtMost ? dRatio <= dGoal : dRatio >= dGoal) ? "MET" : "MISSED");
    return szVerdict;
}

void PrintComparisons(const tvx::bench::CComparingReporter&)
{
    std::printf("\nStream against TCP (median of %d seeds on each emulated link; \"fixed\": the window"
                " fixed at the starting %u packets, for comparison). Links: ",
                SEEDS, CBiPacketStream::DEFAULT_MAP_SIZE);
    for (const SLinkKind& Kind : LINKS)
        std::printf("%s %.0f ms round trip at %.0f Mbit/s (line rate %.2f MB/s of IP packets); ",
                    Kind.m_szName, 2.0 * static_cast<double>(Kind.m_uiOneWayDelay) / 1000,
                    static_cast<double>(Kind.m_uiRate) * 8 / 1e6, static_cast<double>(Kind.m_uiRate) / 1e6);
    std::printf("where TCP runs near the line rate, twice TCP cannot be reached.\n");
    std::printf("  %-18s %10s %10s %7s %13s %10s %7s %13s  %s\n", "stream, link, loss", "stream MB/s",
                "cubic MB/s", "ratio", "goal", "BBR MB/s", "ratio", "goal",
                "CPU us/MB stream, cubic, BBR (client/server)");
    struct SRow
    {
        bool m_bFixed;
        const char* m_szLink;
        int m_iLoss;
        double m_dCubicGoal;
        double m_dBbrGoal;
    };
    std::vector<SRow> Rows;
    for (bool bFixed : {false, true})
        for (const SLinkKind& Kind : LINKS)
            for (const auto& [iLoss, dCubicGoal, dBbrGoal] :
                 {std::tuple{0, 0.0, 1.0}, std::tuple{1, 1.0, 1.0}, std::tuple{5, 2.0, 1.0},
                  std::tuple{20, 2.0, 2.0}})
                Rows.push_back(
                    {bFixed, Kind.m_szName, iLoss, bFixed ? 0.0 : dCubicGoal, bFixed ? 0.0 : dBbrGoal});
    Rows.push_back({false, "loopback", 0, 0.5, 0});
    Rows.push_back({false, "uncoalesced", 0, 0, 0});
    for (const SRow& Row : Rows)
    {
        const std::string Loss = " " + std::to_string(Row.m_iLoss);
        const std::string Link = Row.m_szLink;
        const SRun* pStream = Median(std::string(Row.m_bFixed ? "stream fixed " : "stream ") + Link + Loss);
        // The uncoalesced runs are compared with TCP on loopback.
        const std::string TcpLink = Link == "uncoalesced" ? "loopback" : Link;
        const SRun* pCubic = Median(std::string("tcp ") + TCP_CONTROLS[0] + " " + TcpLink + Loss);
        const SRun* pBbr = Median(std::string("tcp ") + TCP_CONTROLS[1] + " " + TcpLink + Loss);
        const std::string Label = std::string(Row.m_bFixed ? "fixed " : "") + Link;
        if (pStream == nullptr || pCubic == nullptr || pBbr == nullptr)
        {
            std::printf("  %-14s %3d%%   not measured\n", Label.c_str(), Row.m_iLoss);
            continue;
        }
        const double dCubicRatio = pStream->m_dGoodput / pCubic->m_dGoodput;
        const double dBbrRatio = pStream->m_dGoodput / pBbr->m_dGoodput;
        std::printf(
            "  %-14s %3d%% %10.2f %10.2f %6.2fx %13s %10.2f %6.2fx %13s  %.0f/%.0f, %.0f/%.0f, %.0f/%.0f\n",
            Label.c_str(), Row.m_iLoss, pStream->m_dGoodput / 1e6, pCubic->m_dGoodput / 1e6, dCubicRatio,
            Verdict(dCubicRatio, Row.m_dCubicGoal).c_str(), pBbr->m_dGoodput / 1e6, dBbrRatio,
            Verdict(dBbrRatio, Row.m_dBbrGoal).c_str(), pStream->m_dClientCpuPerMB,
            pStream->m_dServerCpuPerMB, pCubic->m_dClientCpuPerMB, pCubic->m_dServerCpuPerMB,
            pBbr->m_dClientCpuPerMB, pBbr->m_dServerCpuPerMB);
        if (Link == "loopback")
        {
            // Both ends together, against cubic's.
            const double dCpuRatio = (pStream->m_dClientCpuPerMB + pStream->m_dServerCpuPerMB) /
                                     (pCubic->m_dClientCpuPerMB + pCubic->m_dServerCpuPerMB);
            std::printf("  loopback processor time per MB, both ends: %.2fx cubic's, goal %s\n", dCpuRatio,
                        Verdict(dCpuRatio, 1.5, true).c_str());
        }
    }
    // Loopback in paired rounds: the medians of the rounds' ratios.
    if (!g_PairedRounds.empty())
    {
        std::printf("\nLoopback, the stream and cubic in %zu paired rounds (goodput MB/s and processor time"
                    " per MB of both ends, us):\n",
                    g_PairedRounds.size());
        std::vector<double> Goodputs;
        std::vector<double> Cpus;
        for (const SPairedRound& Round : g_PairedRounds)
        {
            std::printf(
                "  load %5.1f: stream %7.0f MB/s %4.0f us/MB, cubic %7.0f MB/s %4.0f us/MB: %.2fx goodput,"
                " %.2fx processor time per MB\n",
                Round.m_dLoad, Round.m_dStreamMBps, Round.m_dStreamCpuPerMB, Round.m_dCubicMBps,
                Round.m_dCubicCpuPerMB, Round.m_dGoodputRatio, Round.m_dCpuRatio);
            Goodputs.push_back(Round.m_dGoodputRatio);
            Cpus.push_back(Round.m_dCpuRatio);
        }
        std::sort(Goodputs.begin(), Goodputs.end());
        std::sort(Cpus.begin(), Cpus.end());
        const double dGoodput = Goodputs[Goodputs.size() / 2];
        const double dCpu = Cpus[Cpus.size() / 2];
        std::printf("  median: %.2fx cubic's goodput, goal %s; %.2fx its processor time per MB, goal %s\n",
                    dGoodput, Verdict(dGoodput, 0.5).c_str(), dCpu, Verdict(dCpu, 1.5, true).c_str());
    }
    // Sharing one link: each flow's share of what the link delivered of the three.
    if (!g_Shared.empty())
        std::printf(
            "\nTwo streams and one TCP connection sharing one emulated link (what the link delivered of"
            " each from %.0f to %.1f s; goal: each at least a third; \"3x\" is the anchor, three TCP"
            " connections of that control on the same link, and \"2x cubic, bbr\" two with cubic beside"
            " one with BBR):\n",
            static_cast<double>(SHARED_FROM) / 1e6, static_cast<double>(SHARED_UNTIL) / 1e6);
    for (const auto& [Key, Runs] : g_Shared)
    {
        std::vector<double> Smallest;
        for (const std::array<double, SHARED_FLOWS>& Delivered : Runs)
        {
            const double dTotal = std::max(Delivered[0] + Delivered[1] + Delivered[2], 1.0);
            const double dSeconds = static_cast<double>(SHARED_UNTIL - SHARED_FROM) / 1e6;
            double dSmallest = 1;
            for (double dBytes : Delivered)
                dSmallest = std::min(dSmallest, dBytes / dTotal);
            std::printf("  %-14s %s %.2f and %.2f MB/s, TCP %.2f MB/s (IP bytes): shares %.2f, %.2f, %.2f;"
                        " smallest %.2f of a fair third; each >= 1/3 %s\n",
                        Key.c_str(), Key.find("x ") != std::string::npos ? "TCP" : "streams",
                        Delivered[0] / dSeconds / 1e6, Delivered[1] / dSeconds / 1e6,
                        Delivered[2] / dSeconds / 1e6, Delivered[0] / dTotal, Delivered[1] / dTotal,
                        Delivered[2] / dTotal, dSmallest * 3, dSmallest * 3 >= 1.0 ? "MET" : "MISSED");
            Smallest.push_back(dSmallest * 3);
        }
        if (Smallest.size() > 1)
        {
            std::sort(Smallest.begin(), Smallest.end());
            const double dMedian = Smallest[Smallest.size() / 2];
            std::printf("  %-14s median of %zu runs: smallest %.2f of a fair third (runs %.2f .. %.2f); each "
                        ">= 1/3 %s\n",
                        Key.c_str(), Smallest.size(), dMedian, Smallest.front(), Smallest.back(),
                        dMedian >= 1.0 ? "MET" : "MISSED");
        }
    }
    // After a loss burst: the longest stretch above the link's rate.
    if (!g_Bursts.empty())
        std::printf(
            "\nAfter a loss burst (of %.0f ms from %.1f s on; what the sender hands the link per quarter"
            " round trip, a quarter above the rate when more than %.0f%% over it; goal for the stream:"
            " never above the link's rate for longer than one round trip, at most %zu quarters in a"
            " row):\n",
            static_cast<double>(BURST_LENGTH) / 1000, static_cast<double>(BURST_START) / 1e6,
            SLOT_TOLERANCE * 100, MOST_SLOTS_ABOVE);
    for (const auto& [Key, Runs] : g_Bursts)
        for (const SBurstRun& Run : Runs)
        {
            const bool bStream = Key.rfind("stream", 0) == 0;
            std::printf(
                "  %-18s%% longest above the rate %zu quarters, most in one round trip %.2fx the rate%s\n",
                Key.c_str(), Run.m_uiLongestAbove, Run.m_dPeakRoundTrip,
                bStream ? (Run.m_uiLongestAbove <= MOST_SLOTS_ABOVE ? "; <= 1 round trip MET"
                                                                    : "; <= 1 round trip MISSED")
                        : "");
        }
    // Coalesced receive, the listeners' default, against receiving each datagram alone: what plain
    // datagrams cost with it (medians).
    for (int iPeers : {10, 1000})
    {
        std::vector<double> Coalesced = g_IntakeNanoseconds[{true, iPeers}];
        std::vector<double> Plain = g_IntakeNanoseconds[{false, iPeers}];
        if (Coalesced.empty() || Plain.empty())
            continue;
        std::sort(Coalesced.begin(), Coalesced.end());
        std::sort(Plain.begin(), Plain.end());
        const double dCoalesced = Coalesced[Coalesced.size() / 2];
        const double dPlain = Plain[Plain.size() / 2];
        // Every datagram carries INTAKE_DATAGRAM_BYTES.
        const double dPerMB = 1e6 / INTAKE_DATAGRAM_BYTES / 1e3;
        std::printf("  plain datagrams from %d peers, receiver ns per datagram (us per MB): coalesced receive"
                    " %.0f (%.0f), each alone %.0f (%.0f): %.2fx, %s\n",
                    iPeers, dCoalesced, dCoalesced * dPerMB, dPlain, dPlain * dPerMB, dCoalesced / dPlain,
                    dCoalesced <= dPlain ? "coalesced receive wins" : "each alone wins");
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (const char* szRounds = tvx::bench::detail::TakeOption(argc, argv, "--shared_rounds"))
        g_iSharedRounds = std::clamp(std::atoi(szRounds), 1, 100);
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
