// Costs of the foundation runtime that nearly every engine call pays, each beside an outside
// anchor measured in the same run:
// - a trace frame enter/leave (goal: under 20 ns);
// - a CMutualExclusion lock/unlock against a bare pthread mutex, uncontended and with 4 threads
//   taking one mutex (goal: within 1.5 times);
// - scheduler throughput with 10,000 jobs against a std::priority_queue of the same entries.
// After the runs the program prints the comparisons and whether each goal was met.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <queue>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Scheduler.h"
#include "foundation/StateScope.h"
#include "platform/os/Mutex.h"
#include "platform/os/Thread.h"

#include "ComparingReporter.h"
#include "ParkedThread.h"

namespace
{

using namespace tvx;

// Both sides of the scheduler comparison queue this many entries per iteration, and
// PrintComparisons divides their times by it, so the batch size and the per-job figures change
// together.
constexpr int SCHEDULER_JOBS = 10000;
constexpr double TRACE_FRAME_GOAL_NS = 20.0;
// Judges both the uncontended and the contended comparison.
constexpr double MUTEX_GOAL_RATIO = 1.5;

// ---------------------------------------------------------------------------------------------
// Trace frames

void BM_TraceFrameEnterLeave(benchmark::State& State)
{
    for (auto _ : State)
    {
        // The scope closes with the loop body, so each iteration pays for one enter and one leave.
        TVX_STATE_SCOPE("BEN::Frame");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TraceFrameEnterLeave);

// Read beside the plain frame, the difference is the price of one variable. It has no goal of its
// own and also appears among the parts of the mutex time.
void BM_TraceFrameWithVariable(benchmark::State& State)
{
    int32_t iIteration = 0;
    for (auto _ : State)
    {
        TVX_STATE_SCOPE("BEN::Var");
        TVX_STATE_VARIABLE(iIteration, esvtInt32);
        ++iIteration;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TraceFrameWithVariable);

// ---------------------------------------------------------------------------------------------
// Mutexes, uncontended

void BM_MutualExclusionLockUnlock(benchmark::State& State)
{
    CMutualExclusion Mutex;
    for (auto _ : State)
    {
        Mutex.Lock(INFINITE_TIMEOUT);
        Mutex.Unlock();
    }
}
BENCHMARK(BM_MutualExclusionLockUnlock);

void BM_PthreadMutexLockUnlock(benchmark::State& State)
{
    pthread_mutex_t Mutex = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : State)
    {
        pthread_mutex_lock(&Mutex);
        // A compiler barrier standing in for guarded work: memory has to be treated as read and
        // changed between lock and unlock.
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&Mutex);
    }
    pthread_mutex_destroy(&Mutex);
}
BENCHMARK(BM_PthreadMutexLockUnlock);

// The parts of a CMutualExclusion lock/unlock, to tell where its time goes.
void BM_PthreadRecursiveMutexLockUnlock(benchmark::State& State)
{
    pthread_mutexattr_t Attributes;
    pthread_mutexattr_init(&Attributes);
    pthread_mutexattr_settype(&Attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t Mutex;
    pthread_mutex_init(&Mutex, &Attributes);
    // The attributes are needed only while the mutex is initialised; destroying them leaves an
    // already initialised mutex unaffected.
    pthread_mutexattr_destroy(&Attributes);
    for (auto _ : State)
    {
        pthread_mutex_lock(&Mutex);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&Mutex);
    }
    pthread_mutex_destroy(&Mutex);
}
BENCHMARK(BM_PthreadRecursiveMutexLockUnlock);

void BM_OsMutexLockUnlock(benchmark::State& State)
{
    COsMutex Mutex;
    int iError = 0;
    if (!Mutex.Create(&iError))
    {
        State.SkipWithError("mutex not created");
        return;
    }
    for (auto _ : State)
    {
        Mutex.Lock(INFINITE_TIMEOUT);
        Mutex.Unlock();
    }
}
BENCHMARK(BM_OsMutexLockUnlock);

// Mutexes, contended: 4 threads take one mutex around a short guarded change.
CMutualExclusion* g_pSharedMutex = nullptr;
// Initialised statically, so unlike the CMutualExclusion it needs no setup by thread 0 and lasts
// for the whole program.
pthread_mutex_t g_SharedPthreadMutex = PTHREAD_MUTEX_INITIALIZER;
// Changed by both contended benchmarks, each under its own mutex. That works because the library
// runs one benchmark after the other. It is never set back to zero, so it keeps growing over
// repeated runs.
uint64_t g_uiGuarded = 0;

void BM_MutualExclusionContended(benchmark::State& State)
{
    // Exactly one of the four threads creates the mutex. The others must not touch the pointer
    // before their timed loop begins, since until then it may still be null.
    if (State.thread_index() == 0)
    {
        g_pSharedMutex = new CMutualExclusion();
    }
    for (auto _ : State)
    {
        // The benchmark library starts the timed loop of all threads together, after the setup.
        g_pSharedMutex->Lock(INFINITE_TIMEOUT);
        ++g_uiGuarded;
        g_pSharedMutex->Unlock();
    }
    // Only one thread deletes the mutex and sets the counter. The library adds up the counters of
    // all threads, so setting it in each of them would report the total four times over.
    if (State.thread_index() == 0)
    {
        // Every thread left its loop before the library returns from the teardown barrier.
        State.counters["guarded"] = static_cast<double>(g_uiGuarded);
        delete g_pSharedMutex;
        g_pSharedMutex = nullptr;
    }
}
// Wall time is the right measure here because a thread blocked on the mutex uses hardly any CPU
// time. UseRealTime and Threads(4) also become part of the benchmark's name, which
// PrintComparisons looks up.
BENCHMARK(BM_MutualExclusionContended)->Threads(4)->UseRealTime();

void BM_PthreadMutexContended(benchmark::State& State)
{
    for (auto _ : State)
    {
        pthread_mutex_lock(&g_SharedPthreadMutex);
        ++g_uiGuarded;
        pthread_mutex_unlock(&g_SharedPthreadMutex);
    }
}
BENCHMARK(BM_PthreadMutexContended)->Threads(4)->UseRealTime();

void BM_GetCurrentThreadId(benchmark::State& State)
{
    for (auto _ : State)
    {
        benchmark::DoNotOptimize(GetCurrentThreadId());
    }
}
BENCHMARK(BM_GetCurrentThreadId);

void BM_TwoAtomicCountChanges(benchmark::State& State)
{
    // A local that no other thread touches, so this is the cost of the atomic instructions alone,
    // without contention.
    std::atomic<int32_t> lCount{0};
    for (auto _ : State)
    {
        lCount.fetch_add(1, std::memory_order_relaxed);
        lCount.fetch_sub(1, std::memory_order_relaxed);
    }
}
BENCHMARK(BM_TwoAtomicCountChanges);

// ---------------------------------------------------------------------------------------------
// Scheduler throughput: queue 10,000 jobs with scattered delays, then run them all in one poll.

// Delays scattered over one second, the same for both sides.
const std::vector<int64_t>& GetDelays()
{
    // Filled on the first call and kept, so later calls cost next to nothing and both benchmarks
    // see identical delays.
    static const std::vector<int64_t> s_Delays = []
    {
        std::vector<int64_t> Delays(SCHEDULER_JOBS);
        uint32_t uiState = 12345;
        for (int64_t& iDelay : Delays)
        {
            // Unsigned arithmetic wraps at 32 bits, which makes the sequence the same on every
            // run. From 12345 the first state is 87628868, and the remainder below gives a delay
            // of 628868; delays lie between 0 and 999999.
            uiState = uiState * 1664525u + 1013904223u;
            iDelay = static_cast<int64_t>(uiState % 1000000u);
        }
        return Delays;
    }();
    return s_Delays;
}

uint64_t g_uiJobsRun = 0;

// Leaves the bool untouched, so a job does not ask to run again. The null scheduler that the
// anchor passes is fine because no argument is used.
void CountRun(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    ++g_uiJobsRun;
}

// The real clock moved forward at will, so that every queued job is due when the poll comes.
class CBenchScheduler : public CScheduler
{
public:
    int64_t m_iOffset = 0;

protected:
    // Adding to the real stopwatch lets a benchmark skip over the delays without sleeping. The
    // offset should only grow, or time would run backwards for the scheduler.
    int64_t ReadStopwatch() override { return CScheduler::ReadStopwatch() + m_iOffset; }
};

void BM_SchedulerThroughput(benchmark::State& State)
{
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CBenchScheduler>();
    // Paired with the Release after the loop, which is reached even when the queue check reports
    // an error.
    pScheduler->AddRef();
    const std::vector<int64_t>& Delays = GetDelays();
    for (auto _ : State)
    {
        for (int i = 0; i < SCHEDULER_JOBS; ++i)
        {
            pScheduler->Schedule(Delays[static_cast<size_t>(i)], "bench job", nullptr, CountRun, nullptr,
                                 static_cast<uintptr_t>(i), 0);
        }
        // Two million exceeds the longest delay of 999999, so even the job queued last is due at
        // the Poll below, however quickly the scheduling went.
        pScheduler->m_iOffset += 2000000;
        pScheduler->Poll();
    }
    // A job left behind would mean that less work was timed than is reported, so the result is
    // turned into an error.
    if (pScheduler->GetQueueLength() != 0)
    {
        State.SkipWithError("jobs left in the queue");
    }
    pScheduler->Release();
    State.SetItemsProcessed(State.iterations() * SCHEDULER_JOBS);
}
BENCHMARK(BM_SchedulerThroughput)->Unit(benchmark::kMicrosecond);

struct SAnchorLater
{
    // std::priority_queue keeps its greatest element on top, so the comparison is reversed to
    // bring up the earliest due time: of 5 and 9, 5 comes first. Entries due at the same time come
    // out in no particular order, as the sequence number is not compared.
    bool operator()(const SJobEntry& A, const SJobEntry& B) const { return A.m_iDueTime > B.m_iDueTime; }
};

// The same entries through a bare standard heap: no lock, no clock, no trace frames.
void BM_PriorityQueueAnchor(benchmark::State& State)
{
    std::priority_queue<SJobEntry, std::vector<SJobEntry>, SAnchorLater> Queue;
    const std::vector<int64_t>& Delays = GetDelays();
    int64_t iNow = 0;
    uint32_t uiSequence = 0;
    for (auto _ : State)
    {
        for (int i = 0; i < SCHEDULER_JOBS; ++i)
        {
            // Zeroing covers the fields not set below, among them m_uiParameter2, which is later
            // passed to the callback.
            SJobEntry Entry{};
            Entry.m_iDelay = Delays[static_cast<size_t>(i)];
            Entry.m_iDueTime = iNow + Entry.m_iDelay;
            Entry.m_szName = "bench job";
            Entry.m_pfnRun = CountRun;
            Entry.m_uiParameter1 = static_cast<uintptr_t>(i);
            Entry.m_uiSequence = ++uiSequence;
            Entry.m_uiState = ejsQueued;
            Queue.push(Entry);
        }
        // Simulated time replaces the clock. The first batch is due between 0 and 999999 and
        // drains at 2000000; the second is due from 2000000 to 2999999 and drains at 4000000.
        // Every iteration therefore starts with an empty queue.
        iNow += 2000000;
        while (!Queue.empty() && Queue.top().m_iDueTime <= iNow)
        {
            // Copied because top returns a reference into the heap, which pop would invalidate
            // before the callback is run.
            const SJobEntry Entry = Queue.top();
            Queue.pop();
            bool bAgain = false;
            Entry.m_pfnRun(nullptr, Entry.m_uiParameter1, Entry.m_uiParameter2, &bAgain);
        }
    }
    State.SetItemsProcessed(State.iterations() * SCHEDULER_JOBS);
}
BENCHMARK(BM_PriorityQueueAnchor)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Comparisons

const char* Verdict(bool bMet)
{
    return bMet ? "goal met" : "GOAL MISSED";
}

// A negative time is taken as no result, for instance when a filter left the benchmark out, and
// its comparison is not printed. Divisors must be above zero.
void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    std::printf("\nComparisons\n");

    const double dFrame = Reporter.GetNanoseconds("BM_TraceFrameEnterLeave");
    const double dFrameVariable = Reporter.GetNanoseconds("BM_TraceFrameWithVariable");
    if (dFrame >= 0)
    {
        std::printf("  trace frame enter/leave: %.1f ns (goal < %.0f ns): %s\n", dFrame, TRACE_FRAME_GOAL_NS,
                    Verdict(dFrame < TRACE_FRAME_GOAL_NS));
    }
    if (dFrameVariable >= 0)
    {
        std::printf("  trace frame with one variable: %.1f ns\n", dFrameVariable);
    }

    const double dMutex = Reporter.GetNanoseconds("BM_MutualExclusionLockUnlock");
    const double dPthread = Reporter.GetNanoseconds("BM_PthreadMutexLockUnlock");
    if (dMutex >= 0 && dPthread > 0)
    {
        const double dRatio = dMutex / dPthread;
        std::printf("  CMutualExclusion lock/unlock: %.1f ns, bare pthread mutex: %.1f ns, ratio %.2f "
                    "(goal <= %.1f): %s\n",
                    dMutex, dPthread, dRatio, MUTEX_GOAL_RATIO, Verdict(dRatio <= MUTEX_GOAL_RATIO));
        // These figures only help to explain the time above; they are neither added up nor judged.
        std::printf(
            "    its parts: trace frame with a variable %.1f ns, recursive pthread mutex %.1f ns, "
            "platform mutex %.1f ns, thread id %.1f ns (read 3 times), two atomic count changes %.1f ns\n",
            dFrameVariable, Reporter.GetNanoseconds("BM_PthreadRecursiveMutexLockUnlock"),
            Reporter.GetNanoseconds("BM_OsMutexLockUnlock"), Reporter.GetNanoseconds("BM_GetCurrentThreadId"),
            Reporter.GetNanoseconds("BM_TwoAtomicCountChanges"));
    }

    // The suffixes must match how the benchmarks are registered. Changing the thread count or
    // dropping UseRealTime there means changing these names too.
    const double dContended = Reporter.GetNanoseconds("BM_MutualExclusionContended/real_time/threads:4");
    const double dPthreadContended = Reporter.GetNanoseconds("BM_PthreadMutexContended/real_time/threads:4");
    if (dContended >= 0 && dPthreadContended > 0)
    {
        const double dRatio = dContended / dPthreadContended;
        std::printf(
            "  4 threads on one mutex, per lock/unlock: CMutualExclusion %.1f ns, pthread mutex %.1f ns, "
            "ratio %.2f (goal <= %.1f): %s\n",
            dContended, dPthreadContended, dRatio, MUTEX_GOAL_RATIO, Verdict(dRatio <= MUTEX_GOAL_RATIO));
    }
    const double dScheduler = Reporter.GetNanoseconds("BM_SchedulerThroughput");
    const double dQueue = Reporter.GetNanoseconds("BM_PriorityQueueAnchor");
    if (dScheduler >= 0 && dQueue > 0)
    {
        // One measured iteration covers the whole batch, so 1000000 ns would print as 100 ns per
        // job. The ratio needs no such division, since both sides handle the same number of jobs.
        std::printf(
            "  scheduler, %d jobs scheduled and run: %.1f ns per job, std::priority_queue: %.1f ns per "
            "job, ratio %.2f\n",
            SCHEDULER_JOBS, dScheduler / SCHEDULER_JOBS, dQueue / SCHEDULER_JOBS, dScheduler / dQueue);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Measured as in the engine, with more than one thread (see ParkedThread.h).
    tvx::bench::CParkedThread Parked;
    // Parked is destroyed only after this call has returned, so it exists during all the runs.
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
