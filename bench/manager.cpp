// Costs of the protocol manager's polling loop, each beside a bare anchor measured in the same run:
// - one polling pass (scheduler polls, time to the next task, one wait on the socket traffic
//   listener) with 1, 100 and 1,000 idle registered sockets and one ready socket that makes the
//   pass return at once, against a bare poll() loop over as many sockets and a signalled eventfd
//   and against the same loop over epoll, which the listener uses (goal: within 1.2 times);
// - the lateness of a task scheduled 1 ms ahead from another thread while the polling thread
//   waits on idle sockets, against a bare poll() loop that another thread wakes through an eventfd
//   to take the new deadline (goal: within 1 ms of the bare loop's).
// After the runs the program prints the comparisons and whether each goal was met.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Scheduler.h"
#include "foundation/StickyPtr.h"
#include "foundation/Stopwatch.h"
#include "manager/ManagementPollingThread.h"
#include "manager/MessagingProtocolManagement.h"
#include "transport/SocketHandlersManager.h"
#include "transport/SocketTrafficListener.h"

#include "ComparingReporter.h"
#include "LoopbackSockets.h"

namespace
{

using namespace tvx;

CStickyPtr<CMessagingProtocolManagement> MakeStartedManager()
{
    CStickyPtr<CMessagingProtocolManagement> Manager(
        new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>());
    Manager->Start();
    return Manager;
}

void BM_PollingPassThroughManager(benchmark::State& State)
{
    auto Handlers = bench::MakeIdleHandlers(int(State.range(0)), true);
    CSocketTrafficListener Listener;
    for (auto& pHandler : Handlers)
        Listener.AddHandler(pHandler.get());
    auto Manager = MakeStartedManager();
    CStickyPtr<CManagementPollingThread> Thread(new AutoDeleteThreadObjectImpl<CManagementPollingThread>());
    Thread->SetManagedObject(Manager.Get());
    Thread->SetTrafficListener(&Listener);
    Thread->SetRunFlag();
    for (auto _ : State)
        benchmark::DoNotOptimize(Thread->RunPass(Manager->GetOwnScheduler()));
    Thread->Stop();
    Thread->SetManagedObject(nullptr);
    Manager->ReleaseAllResources();
    for (auto& pHandler : Handlers)
        Listener.RemoveHandler(pHandler.get());
}
BENCHMARK(BM_PollingPassThroughManager)->Arg(1)->Arg(100)->Arg(1000);

void BM_PollingPassBare(benchmark::State& State)
{
    auto Handlers = bench::MakeIdleHandlers(int(State.range(0)), false);
    const int iEvent = eventfd(1, EFD_NONBLOCK);
    std::vector<pollfd> Entries;
    for (auto& pHandler : Handlers)
        Entries.push_back({pHandler->m_Socket, POLLIN, 0});
    Entries.push_back({iEvent, POLLIN, 0});
    for (auto _ : State)
    {
        int iReady = poll(Entries.data(), Entries.size(), 100);
        for (size_t i = 0; iReady > 0 && i + 1 < Entries.size(); ++i)
            if (Entries[i].revents)
                Handlers[i]->HandleInput();
        benchmark::DoNotOptimize(iReady);
    }
    close(iEvent);
}
BENCHMARK(BM_PollingPassBare)->Arg(1)->Arg(100)->Arg(1000);

// The same pass over epoll, which the listener now uses: the eventfd and the sockets stay in one
// level-triggered set, so a pass costs in proportion to the ready ones.
void BM_PollingPassBareEpoll(benchmark::State& State)
{
    auto Handlers = bench::MakeIdleHandlers(int(State.range(0)), false);
    const int iEvent = eventfd(1, EFD_NONBLOCK);
    const int iSet = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i <= Handlers.size(); ++i)
    {
        epoll_event Event{};
        Event.events = EPOLLIN;
        Event.data.u64 = i;
        epoll_ctl(iSet, EPOLL_CTL_ADD, i < Handlers.size() ? Handlers[i]->m_Socket : iEvent, &Event);
    }
    epoll_event Events[64];
    for (auto _ : State)
    {
        const int iReady = epoll_wait(iSet, Events, 64, 100);
        for (int i = 0; i < iReady; ++i)
            if (Events[i].data.u64 < Handlers.size())
                Handlers[Events[i].data.u64]->HandleInput();
        benchmark::DoNotOptimize(iReady);
    }
    close(iSet);
    close(iEvent);
}
BENCHMARK(BM_PollingPassBareEpoll)->Arg(1)->Arg(100)->Arg(1000);

// Hands the run time of a task to the thread that scheduled it.
struct SLatenessProbe
{
    std::mutex m_Mutex;
    std::condition_variable m_Ran;
    uint64_t m_uiRanAt = 0;
    bool m_bRan = false;

    void MarkRan()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_uiRanAt = GetRawTime();
        m_bRan = true;
        m_Ran.notify_all();
    }
    uint64_t WaitRan()
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        m_Ran.wait(Lock, [this] { return m_bRan; });
        m_bRan = false;
        return m_uiRanAt;
    }
};

void MarkProbe(IScheduler*, uintptr_t uiProbe, uintptr_t, bool*)
{
    reinterpret_cast<SLatenessProbe*>(uiProbe)->MarkRan();
}

constexpr int64_t TASK_DELAY_MICROSECONDS = 1000;

void BM_TaskLatenessThroughManager(benchmark::State& State)
{
    auto Handlers = bench::MakeIdleHandlers(1, false);
    CSocketTrafficListener Listener;
    for (auto& pHandler : Handlers)
        Listener.AddHandler(pHandler.get());
    auto Manager = MakeStartedManager();
    Manager->StartPollingThreads(&Listener, 1);
    SLatenessProbe Probe;
    double dTotalLateness = 0;
    for (auto _ : State)
    {
        const uint64_t uiScheduled = GetRawTime();
        Manager->GetOwnScheduler()->Schedule(TASK_DELAY_MICROSECONDS, "lateness probe", nullptr, &MarkProbe,
                                             nullptr, reinterpret_cast<uintptr_t>(&Probe), 0);
        const uint64_t uiRan = Probe.WaitRan();
        dTotalLateness += double(int64_t(uiRan - uiScheduled) - TASK_DELAY_MICROSECONDS);
    }
    State.counters["lateness_us"] = dTotalLateness / double(State.iterations());
    Manager->ReleaseAllResources();
    for (auto& pHandler : Handlers)
        Listener.RemoveHandler(pHandler.get());
}
BENCHMARK(BM_TaskLatenessThroughManager)->Iterations(200)->UseRealTime();

// The bare loop: one deadline, kept by the scheduling thread, and an eventfd that wakes the poll.
void BM_TaskLatenessBare(benchmark::State& State)
{
    auto Handlers = bench::MakeIdleHandlers(1, false);
    const int iEvent = eventfd(0, EFD_NONBLOCK);
    std::atomic<uint64_t> uiDeadline{0};
    std::atomic<bool> bRun{true};
    SLatenessProbe Probe;
    std::thread Loop(
        [&]
        {
            pollfd Entries[2] = {{Handlers[0]->m_Socket, POLLIN, 0}, {iEvent, POLLIN, 0}};
            while (bRun.load())
            {
                int iTimeout = 100;
                const uint64_t uiDue = uiDeadline.load();
                if (uiDue != 0)
                {
                    const uint64_t uiNow = GetRawTime();
                    if (uiNow >= uiDue)
                    {
                        uiDeadline.store(0);
                        Probe.MarkRan();
                        continue;
                    }
                    iTimeout = int((uiDue - uiNow) / 1000);
                }
                if (poll(Entries, 2, iTimeout) > 0 && (Entries[1].revents & POLLIN) != 0)
                {
                    uint64_t uiValue;
                    (void)!read(iEvent, &uiValue, sizeof(uiValue));
                }
            }
        });
    double dTotalLateness = 0;
    for (auto _ : State)
    {
        const uint64_t uiScheduled = GetRawTime();
        uiDeadline.store(uiScheduled + TASK_DELAY_MICROSECONDS);
        const uint64_t uiOne = 1;
        (void)!write(iEvent, &uiOne, sizeof(uiOne));
        const uint64_t uiRan = Probe.WaitRan();
        dTotalLateness += double(int64_t(uiRan - uiScheduled) - TASK_DELAY_MICROSECONDS);
    }
    State.counters["lateness_us"] = dTotalLateness / double(State.iterations());
    bRun.store(false);
    const uint64_t uiOne = 1;
    (void)!write(iEvent, &uiOne, sizeof(uiOne));
    Loop.join();
    close(iEvent);
}
BENCHMARK(BM_TaskLatenessBare)->Iterations(200)->UseRealTime();

} // namespace

namespace tvx
{
namespace
{

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    std::printf("\nComparisons\n");
    for (const char* szCount : {"1", "100", "1000"})
    {
        char szLabel[64];
        std::snprintf(szLabel, sizeof(szLabel), "polling pass, %4s idle sockets", szCount);
        Reporter.PrintAgainstGoal(szLabel, 42, std::string("BM_PollingPassThroughManager/") + szCount,
                                  std::string("BM_PollingPassBare/") + szCount, 1.2);
        std::snprintf(szLabel, sizeof(szLabel), "  the same against epoll, %4s idle", szCount);
        Reporter.PrintAgainstGoal(szLabel, 42, std::string("BM_PollingPassThroughManager/") + szCount,
                                  std::string("BM_PollingPassBareEpoll/") + szCount, 1.2);
    }
    const double dOurs =
        Reporter.GetCounter("BM_TaskLatenessThroughManager/iterations:200/real_time", "lateness_us");
    const double dBare = Reporter.GetCounter("BM_TaskLatenessBare/iterations:200/real_time", "lateness_us");
    if (dOurs >= 0 && dBare >= 0)
        std::printf("task 1 ms ahead from another thread: %.0f us late, bare loop %.0f us (goal within 1000 "
                    "us): %s\n",
                    dOurs, dBare, dOurs - dBare <= 1000 ? "met" : "MISSED");
}

} // namespace
} // namespace tvx

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &tvx::PrintComparisons);
}
