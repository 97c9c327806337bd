// The console reporter of the benchmark programs that compare our code with an anchor (a bare loop
// or an outside library) in the same run. It prints what the console reporter prints and keeps, per
// benchmark name (as the console shows it, "BM_X/1000"), the time of its fastest run in nanoseconds
// and that run's counters: with --benchmark_repetitions the other runs on a busy machine mostly
// measure the neighbours. The program reads them after RunSpecifiedBenchmarks() and prints its
// comparisons; benchmarks left out by --benchmark_filter or failed are simply not found.
// Used on the benchmark's main thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace tvx::bench
{

class CComparingReporter : public benchmark::ConsoleReporter
{
public:
    // Colours only on a terminal, so that logs of scripts/bench stay plain text.
    CComparingReporter()
        : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_Defaults : OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run>& Runs) override
    {
        for (const Run& Item : Runs)
        {
            if (Item.run_type != Run::RT_Iteration || Item.error_occurred)
                continue;
            const double dNanoseconds = Item.GetAdjustedRealTime() * UnitToNanoseconds(Item.time_unit);
            auto Found = m_Fastest.find(Item.benchmark_name());
            if (Found != m_Fastest.end() && Found->second.dNanoseconds <= dNanoseconds)
                continue;
            SFastest& Fastest = m_Fastest[Item.benchmark_name()];
            Fastest.dNanoseconds = dNanoseconds;
            Fastest.Counters.clear();
            for (const auto& Counter : Item.counters)
                Fastest.Counters[Counter.first] = Counter.second.value;
        }
        ConsoleReporter::ReportRuns(Runs);
    }

    // Nanoseconds per iteration of the fastest run, or -1 when the benchmark did not run.
    double GetNanoseconds(const std::string& Name) const
    {
        auto Found = m_Fastest.find(Name);
        return Found == m_Fastest.end() ? -1.0 : Found->second.dNanoseconds;
    }

    // The counter szCounter of the fastest run, or -1 when the benchmark did not run or has no such counter.
    double GetCounter(const std::string& Name, const char* szCounter) const
    {
        auto Found = m_Fastest.find(Name);
        if (Found == m_Fastest.end())
            return -1.0;
        auto Counter = Found->second.Counters.find(szCounter);
        return Counter == Found->second.Counters.end() ? -1.0 : Counter->second;
    }

    // Time of Ours over the time of Anchor, or -1 when either did not run.
    double GetRatio(const std::string& Ours, const std::string& Anchor) const
    {
        auto Paired = m_PairedRatios.find(Ours + '\n' + Anchor);
        if (Paired != m_PairedRatios.end())
            return Paired->second;
        const double dOurs = GetNanoseconds(Ours);
        const double dAnchor = GetNanoseconds(Anchor);
        return dOurs > 0 && dAnchor > 0 ? dOurs / dAnchor : -1.0;
    }

    // Prints "<label> <ratio>x of the bare loop (goal <goal>x): met" (or MISSED), the label padded to
    // iLabelWidth; prints nothing when either benchmark did not run.
    void PrintAgainstGoal(const char* szLabel, int iLabelWidth, const std::string& Ours,
                          const std::string& Anchor, double dGoal) const
    {
        const double dRatio = GetRatio(Ours, Anchor);
        if (dRatio < 0)
            return;
        std::printf("%-*s %6.2fx of the bare loop (goal %.2fx): %s\n", iLabelWidth, szLabel, dRatio, dGoal,
                    dRatio <= dGoal ? "met" : "MISSED");
    }

    // Figures of paired runs (PairedComparison.h): the median times stand for the fastest runs and
    // the median of the rounds' ratios for the ratio of the pair.
    void SetPairedFigures(const std::string& Ours, double dOursNanoseconds, const std::string& Anchor,
                          double dAnchorNanoseconds, double dRatio)
    {
        m_Fastest[Ours].dNanoseconds = dOursNanoseconds;
        m_Fastest[Anchor].dNanoseconds = dAnchorNanoseconds;
        m_PairedRatios[Ours + '\n' + Anchor] = dRatio;
    }

private:
    struct SFastest
    {
        double dNanoseconds = 0;
        std::map<std::string, double> Counters;
    };

    static double UnitToNanoseconds(benchmark::TimeUnit Unit)
    {
        switch (Unit)
        {
            case benchmark::kSecond:
                return 1e9;
            case benchmark::kMillisecond:
                return 1e6;
            case benchmark::kMicrosecond:
                return 1e3;
            case benchmark::kNanosecond:
                return 1.0;
        }
        return 1.0;
    }

    std::map<std::string, SFastest> m_Fastest;
    std::map<std::string, double> m_PairedRatios;
};

// The main of a comparing program: runs the benchmarks the arguments select, then hands the
// reporter to pfnPrint for the program's comparisons. Answers the process exit code.
inline int RunAndCompare(int argc, char** argv, void (*pfnPrint)(const CComparingReporter& Reporter))
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CComparingReporter Reporter;
    benchmark::RunSpecifiedBenchmarks(&Reporter);
    pfnPrint(Reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace tvx::bench
