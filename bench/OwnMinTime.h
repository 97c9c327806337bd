// The minimum times a comparing benchmark program gives its own benchmarks. A minimum time set on a
// benchmark overrides the library's --benchmark_min_time flag, so a program that set one at
// registration could never be run shorter or longer from the command line. Such a program
// registers those benchmarks in main through COwnMinTimes instead: each gets its own minimum only
// when the command line gives none. The names the console shows (and the comparisons look up)
// carry the minimum only when it is the benchmark's own, so the program asks Name for them.
//
// Contract: TakeArguments with main's arguments before benchmark::Initialize takes its flags out,
// then Register; every benchmark registered here reports in milliseconds of real time. Used on the
// main thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace tvx::bench
{

class COwnMinTimes
{
public:
    // Notes whether the command line gives --benchmark_min_time.
    void TakeArguments(int argc, char** argv)
    {
        const size_t uLength = std::strlen(FLAG);
        for (int i = 1; i < argc; ++i)
        {
            m_bGiven = m_bGiven || (std::strncmp(argv[i], FLAG, uLength) == 0 &&
                                    (argv[i][uLength] == '=' || argv[i][uLength] == 0));
        }
    }

    // Registers pfnRun as szName with dSeconds as its minimum time unless the command line gives one.
    void Register(const char* szName, void (*pfnRun)(benchmark::State&), double dSeconds)
    {
        benchmark::internal::Benchmark* pBenchmark = benchmark::RegisterBenchmark(szName, pfnRun);
        pBenchmark->Unit(benchmark::kMillisecond)->UseRealTime();
        std::string sName = szName;
        if (!m_bGiven)
        {
            pBenchmark->MinTime(dSeconds);
            char szMinTime[48];
            std::snprintf(szMinTime, sizeof(szMinTime), "/min_time:%0.3f", dSeconds);
            sName += szMinTime;
        }
        m_Names[szName] = sName + "/real_time";
    }

    // The name of a benchmark registered here as the console shows it; empty for any other.
    std::string Name(const char* szName) const
    {
        const auto Found = m_Names.find(szName);
        return Found == m_Names.end() ? std::string() : Found->second;
    }

private:
    static constexpr const char* FLAG = "--benchmark_min_time";
    bool m_bGiven = false;
    std::map<std::string, std::string> m_Names;
};

} // namespace tvx::bench
