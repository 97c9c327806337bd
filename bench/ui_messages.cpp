// Messages posted from a worker thread and handled on the user-interface thread: our per-thread
// message queue (CMessageQueue, through PostThreadMessage and Get) beside SDL2's event queue
// (SDL_PushEvent and SDL_WaitEvent), measured in the same run. Each round the worker posts
// MESSAGES_PER_ROUND messages, each carrying its posting time, and the user-interface thread takes
// them all; throughput is messages per second, latency the mean time from post to handling.
// Goal: at least SDL's throughput, and a latency no higher.
#include <benchmark/benchmark.h>

#include <SDL.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "desktop/ui/MessageQueue.h"
#include "platform/os/Thread.h"

#include "ComparingReporter.h"

namespace
{

using namespace tvx;

constexpr int MESSAGES_PER_ROUND = 10000;
constexpr uint32_t WM_BENCH = WM_USER + 1;

uint64_t NowNanoseconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void BM_PostedMessages(benchmark::State& State)
{
    std::shared_ptr<CMessageQueue> Queue = CMessageQueue::ForCurrentThread();
    const uint32_t uiThreadId = GetCurrentThreadId();
    double dLatencyTotal = 0;
    int64_t iMessages = 0;
    for (auto _ : State)
    {
        std::thread Worker(
            [uiThreadId]
            {
                for (int i = 0; i < MESSAGES_PER_ROUND; ++i)
                {
                    // A full queue refuses the post; the worker tries again.
                    while (!CMessageQueue::PostThreadMessage(uiThreadId, WM_BENCH, 0, NowNanoseconds()))
                        std::this_thread::yield();
                }
            });
        SMessage Message;
        for (int i = 0; i < MESSAGES_PER_ROUND; ++i)
        {
            Queue->Get(Message);
            dLatencyTotal += static_cast<double>(NowNanoseconds() - Message.m_lParam);
        }
        Worker.join();
        iMessages += MESSAGES_PER_ROUND;
    }
    State.SetItemsProcessed(iMessages);
    State.counters["latency_ns"] = iMessages > 0 ? dLatencyTotal / static_cast<double>(iMessages) : 0;
}
BENCHMARK(BM_PostedMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SdlEvents(benchmark::State& State)
{
    if (SDL_Init(SDL_INIT_EVENTS) != 0)
    {
        State.SkipWithError("SDL events cannot be initialised");
        return;
    }
    const uint32_t uiEventType = SDL_RegisterEvents(1);
    double dLatencyTotal = 0;
    int64_t iMessages = 0;
    for (auto _ : State)
    {
        std::thread Worker(
            [uiEventType]
            {
                for (int i = 0; i < MESSAGES_PER_ROUND; ++i)
                {
                    SDL_Event Event{};
                    Event.type = uiEventType;
                    Event.user.data1 = reinterpret_cast<void*>(static_cast<uintptr_t>(NowNanoseconds()));
                    while (SDL_PushEvent(&Event) != 1)
                        std::this_thread::yield();
                }
            });
        SDL_Event Event;
        for (int i = 0; i < MESSAGES_PER_ROUND;)
        {
            SDL_WaitEvent(&Event);
            if (Event.type != uiEventType)
                continue;
            dLatencyTotal += static_cast<double>(
                NowNanoseconds() - static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Event.user.data1)));
            ++i;
        }
        Worker.join();
        iMessages += MESSAGES_PER_ROUND;
    }
    SDL_Quit();
    State.SetItemsProcessed(iMessages);
    State.counters["latency_ns"] = iMessages > 0 ? dLatencyTotal / static_cast<double>(iMessages) : 0;
}
BENCHMARK(BM_SdlEvents)->UseRealTime()->Unit(benchmark::kMillisecond);

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    const double dOurs = Reporter.GetNanoseconds("BM_PostedMessages/real_time");
    const double dSdl = Reporter.GetNanoseconds("BM_SdlEvents/real_time");
    const double dOurLatency = Reporter.GetCounter("BM_PostedMessages/real_time", "latency_ns");
    const double dSdlLatency = Reporter.GetCounter("BM_SdlEvents/real_time", "latency_ns");
    if (dOurs <= 0 || dSdl <= 0)
        return;
    const double dOurRate = MESSAGES_PER_ROUND * 1e9 / dOurs;
    const double dSdlRate = MESSAGES_PER_ROUND * 1e9 / dSdl;
    std::printf("posted messages: %.0f msg/s, SDL events: %.0f msg/s (goal: at least SDL's): %s\n", dOurRate,
                dSdlRate, dOurRate >= dSdlRate ? "met" : "MISSED");
    std::printf("latency: ours %.0f ns, SDL %.0f ns (goal: no higher): %s\n", dOurLatency, dSdlLatency,
                dOurLatency <= dSdlLatency ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, PrintComparisons);
}
