// Formatting and logging costs, each beside the C library in the same run:
// - FormatString of a typical log line (a few numbers, texts, a wide text and a double) against
//   snprintf of the same line (goal: within 1.2 times, and no heap allocation);
// - LogFormatted at a level the logger does not record (goal: one level test, a few nanoseconds).
// The program counts heap allocations through its own operator new and prints them per call.
// After the runs the program prints the comparisons and whether each goal was met.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "foundation/Logger.h"
#include "foundation/TextFormat.h"

#include "ComparingReporter.h"

namespace
{
std::atomic<long long> g_iAllocations{0};
} // namespace

void* operator new(size_t iSize)
{
    g_iAllocations.fetch_add(1, std::memory_order_relaxed);
    void* pBlock = std::malloc(iSize == 0 ? 1 : iSize);
    if (pBlock == nullptr)
        throw std::bad_alloc();
    return pBlock;
}

// The replaced operator new takes its blocks from malloc, which g++ cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* pBlock) noexcept
{
    std::free(pBlock);
}

void operator delete(void* pBlock, size_t) noexcept
{
    std::free(pBlock);
}
#pragma GCC diagnostic pop

namespace
{

using namespace tvx;

constexpr double FORMAT_GOAL_RATIO = 1.2;
constexpr double DISABLED_LOG_GOAL_NS = 5.0;

#define TVX_BENCH_LOG_LINE "Connection %d to %s:%u closed after %lld bytes, %zu packets (%ls), %.1f%% lost"
#define TVX_BENCH_LOG_ARGUMENTS                                                                              \
    iIndex, "camera-17.example.net", 8443u, 1234567890123LL, static_cast<size_t>(48211), L"peer reset", 0.25

void BM_FormatStringLogLine(benchmark::State& State)
{
    char Buffer[4096];
    int iIndex = 0;
    const long long iBefore = g_iAllocations.load();
    for (auto _ : State)
    {
        ++iIndex;
        benchmark::DoNotOptimize(
            FormatString(Buffer, sizeof(Buffer), TVX_BENCH_LOG_LINE, TVX_BENCH_LOG_ARGUMENTS));
        benchmark::ClobberMemory();
    }
    State.counters["allocations"] =
        benchmark::Counter(double(g_iAllocations.load() - iBefore), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FormatStringLogLine);

// The C library cannot write the wide text in the "C" locale, so its line has the narrow one.
void BM_SnprintfLogLine(benchmark::State& State)
{
    char Buffer[4096];
    int iIndex = 0;
    for (auto _ : State)
    {
        ++iIndex;
        benchmark::DoNotOptimize(snprintf(Buffer, sizeof(Buffer),
                                          "Connection %d to %s:%u closed after %lld bytes, %zu packets (%s), "
                                          "%.1f%% lost",
                                          iIndex, "camera-17.example.net", 8443u, 1234567890123LL,
                                          static_cast<size_t>(48211), "peer reset", 0.25));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SnprintfLogLine);

// Integers and texts only: the line of most engine logs.
void BM_FormatStringIntegerLine(benchmark::State& State)
{
    char Buffer[4096];
    int iIndex = 0;
    for (auto _ : State)
    {
        ++iIndex;
        benchmark::DoNotOptimize(FormatString(Buffer, sizeof(Buffer),
                                              "Connection %d to %s:%u closed (%s) [%lld]", iIndex,
                                              "camera-17.example.net", 8443u, "peer reset", 1234567890123LL));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FormatStringIntegerLine);

void BM_SnprintfIntegerLine(benchmark::State& State)
{
    char Buffer[4096];
    int iIndex = 0;
    for (auto _ : State)
    {
        ++iIndex;
        benchmark::DoNotOptimize(snprintf(Buffer, sizeof(Buffer), "Connection %d to %s:%u closed (%s) [%lld]",
                                          iIndex, "camera-17.example.net", 8443u, "peer reset",
                                          1234567890123LL));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SnprintfIntegerLine);

// Lives on the benchmark's stack; the counts are not used.
class CSilentLogger : public ILogger
{
public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    int GetLevel() override { return ellError; }
    void Log(int, const char*) override {}
    void LogFormat(int, const char*, va_list) override {}
};

void BM_LogFormattedDisabled(benchmark::State& State)
{
    CSilentLogger Logger;
    ILogger* pLogger = &Logger;
    benchmark::DoNotOptimize(pLogger);
    int iIndex = 0;
    for (auto _ : State)
    {
        ++iIndex;
        LogFormatted(pLogger, ellDebug, TVX_BENCH_LOG_LINE, TVX_BENCH_LOG_ARGUMENTS);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LogFormattedDisabled);

const char* Verdict(bool bMet)
{
    return bMet ? "goal met" : "GOAL MISSED";
}

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    std::printf("\nComparisons\n");
    for (const char* szLine : {"LogLine", "IntegerLine"})
    {
        const double dOurs = Reporter.GetNanoseconds(std::string("BM_FormatString") + szLine);
        const double dLibrary = Reporter.GetNanoseconds(std::string("BM_Snprintf") + szLine);
        if (dOurs < 0 || dLibrary <= 0)
            continue;
        std::printf("  FormatString %s: %.1f ns, snprintf %.1f ns, ratio %.2f (goal <= %.1f): %s\n", szLine,
                    dOurs, dLibrary, dOurs / dLibrary, FORMAT_GOAL_RATIO,
                    Verdict(dOurs / dLibrary <= FORMAT_GOAL_RATIO));
    }
    const double dAllocations = Reporter.GetCounter("BM_FormatStringLogLine", "allocations");
    if (dAllocations >= 0)
        std::printf("  FormatString heap allocations per call: %.2f (goal 0): %s\n", dAllocations,
                    Verdict(dAllocations == 0));
    const double dDisabled = Reporter.GetNanoseconds("BM_LogFormattedDisabled");
    if (dDisabled >= 0)
        std::printf("  LogFormatted at a disabled level: %.1f ns (goal < %.0f ns): %s\n", dDisabled,
                    DISABLED_LOG_GOAL_NS, Verdict(dDisabled < DISABLED_LOG_GOAL_NS));
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
