// Costs of the network transport, each beside a bare anchor measured in the same run:
// - 1,400-byte blocks over one loopback TCP connection through CReliableConnection and the poll
//   loop, against a bare non-blocking send/recv loop (goal: within 1.3 times);
// - one poll pass over 10, 1,000 and 5,000 mostly idle sockets through the socket handlers
//   manager, against a bare poll() over a prepared array (goal: within 1.3 times);
// - one pass with 1 ready socket among 10, 1,000 and 10,000 idle ones, against a bare epoll_wait
//   loop over the same sockets (goal: within 1.3 times, and flat across the three).
// After the runs the program prints the comparisons and whether each goal was met. Each pair is
// measured as interleaved rounds of CPU-time ratios (--paired_rounds, 9 by default; 0 for one plain
// run of every benchmark), since one pass is a couple of microseconds and a busy machine moves a
// single run of either side by more than the goal's margin.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "transport/ReliableConnection.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketHandlersManager.h"
#include "transport/SocketTrafficListener.h"

#include "ComparingReporter.h"
#include "LoopbackSockets.h"
#include "PairedComparison.h"

namespace
{

using namespace tvx;
using bench::Drain;
using bench::ListenLoopback;

constexpr int BLOCK_BYTES = 1400;
constexpr int BLOCKS_PER_ROUND = 2000;

void BM_BlocksThroughConnection(benchmark::State& State)
{
    CSocketTrafficListener Listener;
    CSocketConnectionsProvider Provider;
    Provider.SetTrafficListener(&Listener);
    bench::CNoConnectionEvents Manager;
    int iPort = 0;
    int iListener = ListenLoopback(&iPort);
    IInternetConnection* pConnection = Provider.CreateReliableConnection();
    pConnection->AddRef();
    pConnection->Connect("127.0.0.1", false, iPort, &Manager);
    int iReceiver = accept(iListener, nullptr, nullptr);
    for (int i = 0; i < 1000 && pConnection->GetConnectionState() != ecsOpen; ++i)
        Listener.Wait(10);
    std::vector<char> Block(BLOCK_BYTES, 'b');
    std::vector<char> Sink(1 << 16);
    const size_t uiRound = size_t(BLOCK_BYTES) * BLOCKS_PER_ROUND;
    for (auto _ : State)
    {
        int iQueued = 0;
        size_t uiReceived = 0;
        while (uiReceived < uiRound)
        {
            while (iQueued < BLOCKS_PER_ROUND &&
                   pConnection->Send(Block.data(), BLOCK_BYTES, nullptr) == BLOCK_BYTES)
                ++iQueued;
            Listener.Wait(0);
            uiReceived += Drain(iReceiver, Sink.data(), Sink.size());
        }
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(uiRound));
    State.SetItemsProcessed(int64_t(State.iterations()) * BLOCKS_PER_ROUND);
    pConnection->Disconnect();
    pConnection->Release();
    close(iReceiver);
    close(iListener);
}
BENCHMARK(BM_BlocksThroughConnection)->Unit(benchmark::kMillisecond);

void BM_BlocksBareSendRecv(benchmark::State& State)
{
    int iPort = 0;
    int iListener = ListenLoopback(&iPort);
    int iSender = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int iOn = 1, iBuffer = 262144;
    setsockopt(iSender, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
    setsockopt(iSender, SOL_SOCKET, SO_SNDBUF, &iBuffer, sizeof(iBuffer));
    setsockopt(iSender, SOL_SOCKET, SO_RCVBUF, &iBuffer, sizeof(iBuffer));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(static_cast<uint16_t>(iPort));
    connect(iSender, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
    int iReceiver = accept(iListener, nullptr, nullptr);
    pollfd Writable{iSender, POLLOUT, 0};
    poll(&Writable, 1, 1000);
    std::vector<char> Block(BLOCK_BYTES, 'b');
    std::vector<char> Sink(1 << 16);
    const size_t uiRound = size_t(BLOCK_BYTES) * BLOCKS_PER_ROUND;
    for (auto _ : State)
    {
        int iSent = 0, iPartial = 0;
        size_t uiReceived = 0;
        while (uiReceived < uiRound)
        {
            while (iSent < BLOCKS_PER_ROUND)
            {
                ssize_t iDone =
                    send(iSender, Block.data() + iPartial, size_t(BLOCK_BYTES - iPartial), MSG_NOSIGNAL);
                if (iDone <= 0)
                    break;
                iPartial += int(iDone);
                if (iPartial == BLOCK_BYTES)
                {
                    iPartial = 0;
                    ++iSent;
                }
            }
            uiReceived += Drain(iReceiver, Sink.data(), Sink.size());
        }
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(uiRound));
    State.SetItemsProcessed(int64_t(State.iterations()) * BLOCKS_PER_ROUND);
    close(iSender);
    close(iReceiver);
    close(iListener);
}
BENCHMARK(BM_BlocksBareSendRecv)->Unit(benchmark::kMillisecond);

// An idle socket for the poll benchmarks; one in a hundred has a byte waiting that nobody reads.
std::vector<std::unique_ptr<bench::CIdleHandler>> MakeIdleHandlers(int iCount)
{
    bench::RaiseDescriptorLimit(rlim_t(iCount) * 2 + 256);
    std::vector<std::unique_ptr<bench::CIdleHandler>> Handlers;
    for (int i = 0; i < iCount; ++i)
        Handlers.push_back(std::make_unique<bench::CIdleHandler>(i % 100 == 0));
    return Handlers;
}

void BM_PollPassThroughManager(benchmark::State& State)
{
    auto Handlers = MakeIdleHandlers(int(State.range(0)));
    CSocketHandlersManager Manager;
    for (auto& pHandler : Handlers)
        Manager.AddHandler(pHandler.get());
    for (auto _ : State)
        benchmark::DoNotOptimize(Manager.Wait(0));
    for (auto& pHandler : Handlers)
        Manager.RemoveHandler(pHandler.get());
}
BENCHMARK(BM_PollPassThroughManager)->Arg(10)->Arg(1000)->Arg(5000);

void BM_PollPassBare(benchmark::State& State)
{
    auto Handlers = MakeIdleHandlers(int(State.range(0)));
    std::vector<pollfd> Entries;
    for (auto& pHandler : Handlers)
        Entries.push_back({pHandler->m_Socket, POLLIN, 0});
    for (auto _ : State)
    {
        int iReady = poll(Entries.data(), Entries.size(), 0);
        for (size_t i = 0; iReady > 0 && i < Entries.size(); ++i)
            if (Entries[i].revents)
                Handlers[i]->HandleInput();
        benchmark::DoNotOptimize(iReady);
    }
}
BENCHMARK(BM_PollPassBare)->Arg(10)->Arg(1000)->Arg(5000);

// One pass with one ready socket among 10, 1,000 and 10,000 idle ones: the cost should not grow
// with the idle sockets.
void BM_OneReadyPassThroughManager(benchmark::State& State)
{
    auto Handlers = bench::MakeIdleHandlers(int(State.range(0)), true);
    CSocketHandlersManager Manager;
    for (auto& pHandler : Handlers)
        Manager.AddHandler(pHandler.get());
    for (auto _ : State)
        benchmark::DoNotOptimize(Manager.Wait(100));
    for (auto& pHandler : Handlers)
        Manager.RemoveHandler(pHandler.get());
}
BENCHMARK(BM_OneReadyPassThroughManager)->Arg(10)->Arg(1000)->Arg(10000);

// The anchor: a bare level-triggered epoll_wait loop over the same sockets.
void BM_OneReadyEpollBare(benchmark::State& State)
{
    auto Handlers = bench::MakeIdleHandlers(int(State.range(0)), true);
    const int iSet = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < Handlers.size(); ++i)
    {
        epoll_event Event{};
        Event.events = EPOLLIN;
        Event.data.u64 = i;
        epoll_ctl(iSet, EPOLL_CTL_ADD, Handlers[i]->m_Socket, &Event);
    }
    epoll_event Events[64];
    for (auto _ : State)
    {
        const int iReady = epoll_wait(iSet, Events, 64, 100);
        for (int i = 0; i < iReady; ++i)
            Handlers[Events[i].data.u64]->HandleInput();
        benchmark::DoNotOptimize(iReady);
    }
    close(iSet);
}
BENCHMARK(BM_OneReadyEpollBare)->Arg(10)->Arg(1000)->Arg(10000);

} // namespace

namespace tvx
{
namespace
{

// Every compared pair by its benchmarks' full names.
std::vector<std::pair<std::string, std::string>> ComparedPairs()
{
    std::vector<std::pair<std::string, std::string>> Pairs{
        {"BM_BlocksThroughConnection", "BM_BlocksBareSendRecv"}};
    for (const char* szCount : {"10", "1000", "5000"})
        Pairs.emplace_back(std::string("BM_PollPassThroughManager/") + szCount,
                           std::string("BM_PollPassBare/") + szCount);
    for (const char* szCount : {"10", "1000", "10000"})
        Pairs.emplace_back(std::string("BM_OneReadyPassThroughManager/") + szCount,
                           std::string("BM_OneReadyEpollBare/") + szCount);
    return Pairs;
}

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    std::printf("\nComparisons\n");
    Reporter.PrintAgainstGoal("1,400-byte blocks over loopback TCP", 44, "BM_BlocksThroughConnection",
                              "BM_BlocksBareSendRecv", 1.3);
    for (const char* szCount : {"10", "1000", "5000"})
        Reporter.PrintAgainstGoal((std::string("poll pass, ") + szCount + " sockets").c_str(), 44,
                                  std::string("BM_PollPassThroughManager/") + szCount,
                                  std::string("BM_PollPassBare/") + szCount, 1.3);
    for (const char* szCount : {"10", "1000", "10000"})
        Reporter.PrintAgainstGoal(
            (std::string("pass, 1 ready among ") + szCount + " idle, vs epoll_wait").c_str(), 44,
            std::string("BM_OneReadyPassThroughManager/") + szCount,
            std::string("BM_OneReadyEpollBare/") + szCount, 1.3);
    const double dSmall = Reporter.GetNanoseconds("BM_OneReadyPassThroughManager/10");
    const double dLarge = Reporter.GetNanoseconds("BM_OneReadyPassThroughManager/10000");
    if (dSmall > 0 && dLarge > 0)
        std::printf("  pass with 10,000 idle against 10 idle: %.2f (flat: near 1)\n", dLarge / dSmall);
    // The same for the anchor: what the kernel's own wait adds with the idle sockets.
    const double dBareSmall = Reporter.GetNanoseconds("BM_OneReadyEpollBare/10");
    const double dBareLarge = Reporter.GetNanoseconds("BM_OneReadyEpollBare/10000");
    if (dBareSmall > 0 && dBareLarge > 0)
        std::printf("  bare epoll_wait with 10,000 idle against 10 idle: %.2f\n", dBareLarge / dBareSmall);
}

} // namespace
} // namespace tvx

int main(int argc, char** argv)
{
    return tvx::bench::RunAndComparePaired(argc, argv, &tvx::PrintComparisons, tvx::ComparedPairs(), 9);
}
