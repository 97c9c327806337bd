// Costs of the manager's registries beside the bare loops they stand in for, measured in the same
// run:
// - a broadcast of one media packet to 2 and to 50 monitor handlers through the handlers vector
//   (the reader mark on the list it walks) against a loop of direct virtual calls over a
//   std::vector of the same handlers;
// - lookups in the connections set by number, by connection token and by datagram origin (which
//   counts the datagram on the matching context) in sets of 10, 1,000 and 10,000 contexts,
//   against the same walk over a std::vector of the contexts under a std::mutex.
// Goal: within 1.3 times the bare loop. Each pair runs alternately for 9 rounds and the verdict is
// the median of the rounds' CPU-time ratios (PairedComparison.h; --paired_rounds=0 for one plain
// run judged on the fastest of --benchmark_repetitions); the program prints the comparisons and
// whether each goal was met.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MediaPacketDescriptor.h"
#include "foundation/StickyPtr.h"
#include "manager/monitors/MonitorBehaviorBase.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "transport/SocketConnectionsProvider.h"

#include "ComparingReporter.h"
#include "PairedComparison.h"
#include "ParkedThread.h"

namespace
{

using namespace tvx;

constexpr int CALLS_PER_ROUND = 1000;
constexpr int BASE_PORT = 20000;

// A handler that does what a light monitor does with a media packet: looks at it and counts.
class CCountingBehavior : public CMonitorBehaviorBase
{
public:
    void HandleMediaPacket(const SMediaPacketDescriptor& Packet) override
    {
        m_uiBytes += Packet.m_uiPayloadLength;
        m_uiLast = Packet.m_uiSequenceNumber;
    }
    uint64_t m_uiBytes = 0;
    uint32_t m_uiLast = 0;
};
using CCountingBehaviorObject = AutoDeleteThreadObjectImpl<CCountingBehavior>;

void BM_BroadcastThroughVector(benchmark::State& State)
{
    CMonitorHandlersVector Vector;
    for (int64_t i = 0; i < State.range(0); ++i)
        Vector.AddHandler(new CCountingBehaviorObject());
    SMediaPacketDescriptor Packet;
    Packet.m_uiPayloadLength = 1400;
    for (auto _ : State)
        for (int i = 0; i < CALLS_PER_ROUND; ++i)
        {
            Packet.m_uiSequenceNumber = static_cast<uint32_t>(i);
            Vector.BroadcastMediaPacket(Packet);
        }
    State.SetItemsProcessed(int64_t(State.iterations()) * CALLS_PER_ROUND);
}
BENCHMARK(BM_BroadcastThroughVector)->Arg(2)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_BroadcastDirectCalls(benchmark::State& State)
{
    std::vector<CStickyPtr<IMonitorHandler>> Holders;
    std::vector<IMonitorHandler*> Handlers;
    for (int64_t i = 0; i < State.range(0); ++i)
    {
        Holders.emplace_back(new CCountingBehaviorObject());
        Handlers.push_back(Holders.back().Get());
    }
    SMediaPacketDescriptor Packet;
    Packet.m_uiPayloadLength = 1400;
    for (auto _ : State)
        for (int i = 0; i < CALLS_PER_ROUND; ++i)
        {
            Packet.m_uiSequenceNumber = static_cast<uint32_t>(i);
            for (IMonitorHandler* pHandler : Handlers)
                pHandler->HandleMediaPacket(Packet);
            benchmark::ClobberMemory();
        }
    State.SetItemsProcessed(int64_t(State.iterations()) * CALLS_PER_ROUND);
}
BENCHMARK(BM_BroadcastDirectCalls)->Arg(2)->Arg(50)->Unit(benchmark::kMicrosecond);

using CContextObject = AutoDeleteThreadObjectImpl<CMessagingConnectionContext>;

// Datagram contexts towards 127.0.0.1, one port each, in a set and in a bare vector.
struct SContexts
{
    explicit SContexts(int iCount)
    {
        for (int i = 0; i < iCount; ++i)
        {
            CStickyPtr<CMessagingConnectionContext> Context(new CContextObject());
            Context->StartUdpClientProtocol(nullptr, true, nullptr, "127.0.0.1", BASE_PORT + i, nullptr,
                                            &m_Provider, ecfTvxBin);
            Context->SetLocalAddressText("127.0.0.1");
            m_Set.AddContext(Context.Get());
            m_Bare.push_back(Context.Get());
            m_Holders.push_back(Context);
        }
    }
    ~SContexts() { m_Set.DisconnectAll(); }

    CSocketConnectionsProvider m_Provider;
    CConnectionsSet m_Set;
    std::mutex m_BareMutex;
    std::vector<CMessagingConnectionContext*> m_Bare;
    std::vector<CStickyPtr<CMessagingConnectionContext>> m_Holders;
};

SContexts& Contexts(int iCount)
{
    static std::map<int, std::unique_ptr<SContexts>> All;
    auto& pContexts = All[iCount];
    if (!pContexts)
        pContexts = std::make_unique<SContexts>(iCount);
    return *pContexts;
}

// The keys go round every member, so each lookup walks on average half the set.
template <class TLookup>
void RunLookups(benchmark::State& State, TLookup&& Lookup)
{
    SContexts& All = Contexts(static_cast<int>(State.range(0)));
    const int iCount = static_cast<int>(All.m_Bare.size());
    int iKey = 0;
    for (auto _ : State)
        for (int i = 0; i < CALLS_PER_ROUND; ++i)
        {
            benchmark::DoNotOptimize(Lookup(All, iKey));
            iKey = iKey + 1 == iCount ? 0 : iKey + 1;
        }
    State.SetItemsProcessed(int64_t(State.iterations()) * CALLS_PER_ROUND);
}

void BM_SetFindById(benchmark::State& State)
{
    RunLookups(State,
               [](SContexts& All, int iKey)
               {
                   CStickyPtr<CMessagingConnectionContext> Holder;
                   return All.m_Set.FindContextById(iKey + 1, Holder);
               });
}

void BM_BareFindById(benchmark::State& State)
{
    RunLookups(State,
               [](SContexts& All, int iKey) -> CMessagingConnectionContext*
               {
                   CStickyPtr<CMessagingConnectionContext> Holder;
                   std::lock_guard<std::mutex> Guard(All.m_BareMutex);
                   for (CMessagingConnectionContext* pContext : All.m_Bare)
                       if (pContext->GetCommandContextId() == iKey + 1)
                       {
                           Holder = pContext;
                           return pContext;
                       }
                   return nullptr;
               });
}

void BM_SetFindByToken(benchmark::State& State)
{
    RunLookups(State,
               [](SContexts& All, int iKey)
               {
                   CStickyPtr<CMessagingConnectionContext> Holder;
                   return All.m_Set.FindContextByToken(
                       All.m_Bare[static_cast<size_t>(iKey)]->GetConnectionToken(), Holder);
               });
}

void BM_BareFindByToken(benchmark::State& State)
{
    RunLookups(State,
               [](SContexts& All, int iKey) -> CMessagingConnectionContext*
               {
                   const uint32_t uiToken = All.m_Bare[static_cast<size_t>(iKey)]->GetConnectionToken();
                   CStickyPtr<CMessagingConnectionContext> Holder;
                   std::lock_guard<std::mutex> Guard(All.m_BareMutex);
                   for (CMessagingConnectionContext* pContext : All.m_Bare)
                       if (pContext->GetConnectionToken() == uiToken)
                       {
                           Holder = pContext;
                           return pContext;
                       }
                   return nullptr;
               });
}

void BM_SetFindDatagram(benchmark::State& State)
{
    RunLookups(State,
               [](SContexts& All, int iKey)
               {
                   CStickyPtr<CMessagingConnectionContext> Holder;
                   return All.m_Set.FindDatagramContext(&All.m_Provider, nullptr, "127.0.0.1", "127.0.0.1",
                                                        BASE_PORT + iKey, 100, Holder);
               });
}

void BM_BareFindDatagram(benchmark::State& State)
{
    RunLookups(State,
               [](SContexts& All, int iKey)
               {
                   CStickyPtr<CMessagingConnectionContext> Holder;
                   CMessagingConnectionContext* pFound = nullptr;
                   std::lock_guard<std::mutex> Guard(All.m_BareMutex);
                   for (CMessagingConnectionContext* pContext : All.m_Bare)
                       if (pContext->MatchAndCountDatagram(&All.m_Provider, nullptr, "127.0.0.1", "127.0.0.1",
                                                           BASE_PORT + iKey, 100))
                           pFound = pContext;
                   Holder = pFound;
                   return pFound;
               });
}

BENCHMARK(BM_SetFindById)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareFindById)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetFindByToken)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareFindByToken)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetFindDatagram)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareFindDatagram)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Every compared pair by its benchmarks' full names, "BM_X/argument".
std::vector<std::pair<std::string, std::string>> ComparedPairs()
{
    const std::vector<const char*> Broadcasts = {"2", "50"};
    const std::vector<const char*> Sets = {"10", "1000", "10000"};
    const struct
    {
        const char* szOurs;
        const char* szBare;
        const std::vector<const char*>& Arguments;
    } aPairs[] = {
        {"BM_BroadcastThroughVector", "BM_BroadcastDirectCalls", Broadcasts},
        {"BM_SetFindById", "BM_BareFindById", Sets},
        {"BM_SetFindByToken", "BM_BareFindByToken", Sets},
        {"BM_SetFindDatagram", "BM_BareFindDatagram", Sets},
    };
    std::vector<std::pair<std::string, std::string>> Pairs;
    for (const auto& Pair : aPairs)
        for (const char* szArgument : Pair.Arguments)
            Pairs.emplace_back(std::string(Pair.szOurs) + "/" + szArgument,
                               std::string(Pair.szBare) + "/" + szArgument);
    return Pairs;
}

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    printf("\nRegistries against the bare loops (goal: at most 1.30 times):\n");
    for (const auto& [Ours, Bare] : ComparedPairs())
    {
        const double dRatio = Reporter.GetRatio(Ours, Bare);
        if (dRatio < 0)
            continue;
        // A round is CALLS_PER_ROUND calls.
        printf("  %-32s %10.1f ns/call, %5.2f x %-26s %s\n", Ours.c_str(),
               Reporter.GetNanoseconds(Ours) / CALLS_PER_ROUND, dRatio, Bare.c_str(),
               dRatio <= 1.30 ? "met" : "NOT met");
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Measured as in the engine, with more than one thread (see ParkedThread.h).
    tvx::bench::CParkedThread Parked;
    return tvx::bench::RunAndComparePaired(argc, argv, &PrintComparisons, ComparedPairs(), 9);
}
