// Paired, interleaved measurement for the comparing benchmark programs, for goals that a busy
// machine leaves unsettled: instead of one run of every benchmark (where a burst of load lands on
// one side), each pair of benchmarks (ours, the anchor) is run alternately, ours-anchor then
// anchor-ours, for a number of rounds; every round gives the ratio of the two runs' CPU times
// (the thread's own time, so waiting for a core is not counted), and the verdict is the median of
// these ratios. Load that changes over seconds then falls on both sides of a round alike.
//
// Contract: RunAndComparePaired takes the program's pairs (benchmark names as the console shows
// them, "BM_X/1000") and a default number of rounds. Options of its own, taken out of argv before
// the benchmark library reads the rest:
//   --paired_rounds=N  rounds per pair (0: the plain single run of RunAndCompare);
//   --pin_cpu          keep the measuring thread on the core it started on (no migrations).
// --benchmark_filter selects pairs by our benchmark's name. It prints, per pair, the median ratio
// with its lowest and highest round, the real-time median ratio and the load average, then hands
// the reporter to the program's print function with the medians in place of the fastest runs.
// Used on the benchmark's main thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sched.h>
#include <string>
#include <utility>
#include <vector>

#include "ComparingReporter.h"

namespace tvx::bench
{

// Keeps the figures of the one benchmark a call of RunSpecifiedBenchmarks ran; prints nothing.
class CSilentReporter : public benchmark::BenchmarkReporter
{
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& Runs) override
    {
        for (const Run& Item : Runs)
        {
            if (Item.run_type != Run::RT_Iteration || Item.error_occurred)
                continue;
            m_dRealNanoseconds = Item.GetAdjustedRealTime() * ToNanoseconds(Item.time_unit);
            m_dCpuNanoseconds = Item.GetAdjustedCPUTime() * ToNanoseconds(Item.time_unit);
            m_bRan = true;
        }
    }

    bool m_bRan = false;
    double m_dRealNanoseconds = 0;
    double m_dCpuNanoseconds = 0;

private:
    static double ToNanoseconds(benchmark::TimeUnit Unit)
    {
        return Unit == benchmark::kSecond        ? 1e9
               : Unit == benchmark::kMillisecond ? 1e6
               : Unit == benchmark::kMicrosecond ? 1e3
                                                 : 1.0;
    }
};

namespace detail
{

inline std::string ExactFilter(const std::string& Name)
{
    std::string Filter = "^";
    for (char c : Name)
    {
        if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr)
            Filter += '\\';
        Filter += c;
    }
    return Filter + "$";
}

// Runs the one benchmark; false when it did not run (filtered out by name or failed).
inline bool RunOne(const std::string& Name, double& dReal, double& dCpu)
{
    CSilentReporter Reporter;
    benchmark::RunSpecifiedBenchmarks(&Reporter, ExactFilter(Name));
    dReal = Reporter.m_dRealNanoseconds;
    dCpu = Reporter.m_dCpuNanoseconds;
    return Reporter.m_bRan && dCpu > 0 && dReal > 0;
}

inline double Median(std::vector<double> Values)
{
    std::sort(Values.begin(), Values.end());
    const size_t n = Values.size();
    return n == 0 ? -1.0 : n % 2 == 1 ? Values[n / 2] : (Values[n / 2 - 1] + Values[n / 2]) / 2;
}

inline double LoadAverage()
{
    double adLoad[1] = {-1};
    return getloadavg(adLoad, 1) == 1 ? adLoad[0] : -1.0;
}

// Takes "--name=value" or "--name" out of argv; answers the value ("" for the bare form) or null.
inline const char* TakeOption(int& argc, char** argv, const char* szName)
{
    const size_t uLength = std::strlen(szName);
    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp(argv[i], szName, uLength) != 0 || (argv[i][uLength] != '=' && argv[i][uLength] != 0))
            continue;
        const char* szValue = argv[i][uLength] == '=' ? argv[i] + uLength + 1 : "";
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        return szValue;
    }
    return nullptr;
}

} // namespace detail

inline int RunAndComparePaired(int argc, char** argv, void (*pfnPrint)(const CComparingReporter& Reporter),
                               const std::vector<std::pair<std::string, std::string>>& Pairs,
                               int iDefaultRounds)
{
    int iRounds = iDefaultRounds;
    if (const char* szRounds = detail::TakeOption(argc, argv, "--paired_rounds"))
        iRounds = std::atoi(szRounds);
    const bool bPin = detail::TakeOption(argc, argv, "--pin_cpu") != nullptr;
    if (iRounds <= 0)
        return RunAndCompare(argc, argv, pfnPrint);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    int iCpu = -1;
    if (bPin)
    {
        iCpu = sched_getcpu();
        cpu_set_t Set;
        CPU_ZERO(&Set);
        CPU_SET(iCpu, &Set);
        if (iCpu < 0 || sched_setaffinity(0, sizeof(Set), &Set) != 0)
            iCpu = -1;
    }
    std::string sFilter = benchmark::GetBenchmarkFilter();
    if (sFilter.empty() || sFilter == "all")
        sFilter = ".";
    const std::regex Selected(sFilter);
    std::printf(
        "Paired runs: %d rounds per pair, CPU-time ratios (ours / anchor), %s; load %.1f at the start\n",
        iRounds, iCpu >= 0 ? ("pinned to CPU " + std::to_string(iCpu)).c_str() : "not pinned",
        detail::LoadAverage());
    std::printf("%-40s %-32s %8s %8s %8s %8s %6s\n", "ours", "anchor", "median", "lowest", "highest", "real",
                "load");
    CComparingReporter Reporter;
    for (const auto& [Ours, Anchor] : Pairs)
    {
        if (!std::regex_search(Ours, Selected))
            continue;
        std::vector<double> CpuRatios, RealRatios, OursTimes, AnchorTimes;
        bool bFailed = false;
        for (int i = 0; i < iRounds && !bFailed; ++i)
        {
            double dOursReal = 0, dOursCpu = 0, dAnchorReal = 0, dAnchorCpu = 0;
            // Alternate which side goes first, so neither always meets the warmer caches.
            if (i % 2 == 0)
                bFailed = !detail::RunOne(Ours, dOursReal, dOursCpu) ||
                          !detail::RunOne(Anchor, dAnchorReal, dAnchorCpu);
            else
                bFailed = !detail::RunOne(Anchor, dAnchorReal, dAnchorCpu) ||
                          !detail::RunOne(Ours, dOursReal, dOursCpu);
            if (bFailed)
                break;
            CpuRatios.push_back(dOursCpu / dAnchorCpu);
            RealRatios.push_back(dOursReal / dAnchorReal);
            OursTimes.push_back(dOursCpu);
            AnchorTimes.push_back(dAnchorCpu);
        }
        if (bFailed || CpuRatios.empty())
        {
            std::printf("%-40s %-32s did not run\n", Ours.c_str(), Anchor.c_str());
            continue;
        }
        const double dRatio = detail::Median(CpuRatios);
        std::printf("%-40s %-32s %7.2fx %7.2fx %7.2fx %7.2fx %6.1f\n", Ours.c_str(), Anchor.c_str(), dRatio,
                    *std::min_element(CpuRatios.begin(), CpuRatios.end()),
                    *std::max_element(CpuRatios.begin(), CpuRatios.end()), detail::Median(RealRatios),
                    detail::LoadAverage());
        std::fflush(stdout);
        Reporter.SetPairedFigures(Ours, detail::Median(OursTimes), Anchor, detail::Median(AnchorTimes),
                                  dRatio);
    }
    pfnPrint(Reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace tvx::bench
