// The control's events from the engine's polling thread to the container's sink: a worker thread
// reports satellite counts of the control's device through its monitor behaviour (which posts them
// to the control's window), and the user-interface thread takes the window's messages, whose
// handler fires GPSSatellitesCount to an advised sink. Beside it, in the same run, SDL2's event queue
// carries the same counts: SDL_PushEvent on the worker, SDL_WaitEvent and a callback on the
// user-interface thread. Each round carries EVENTS_PER_ROUND events; throughput is events per second.
// Goal: at least SDL's throughput.
#include <benchmark/benchmark.h>

#include <SDL.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "control/ActiveXMonitorBehavior.h"
#include "control/TVX_ActiveX_ControlApp.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "desktop/com/OleControl.h"
#include "desktop/ui/MessageQueue.h"
#include "desktop/ui/Window.h"

#include "ComparingReporter.h"

namespace
{

using namespace tvx;

// Below the window queue's limit, so that no post of a round is refused.
constexpr int EVENTS_PER_ROUND = 5000;
constexpr int32_t DEVICE = 5;

// The container's sink: counts the events and keeps the last count.
class CCountingSink final : public IDispatch
{
public:
    HRESULT QueryInterface(const SGuid&, void**) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return ++m_uiReferences; }
    uint32_t Release() override { return --m_uiReferences; }
    HRESULT GetIDsOfNames(const wchar_t*, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID, uint16_t, const SDispParams& Parameters, SVariant*) override
    {
        ++m_iEvents;
        if (Parameters.m_uiCount > 0)
            m_iLast = Parameters.m_pArguments[0].m_lVal;
        return S_OK;
    }

    int64_t m_iEvents = 0;
    int32_t m_iLast = 0;

private:
    std::atomic<uint32_t> m_uiReferences{1};
};

void BM_ControlEvents(benchmark::State& State)
{
    char szFolder[] = "/tmp/tvx_bench_events_XXXXXX";
    if (mkdtemp(szFolder) == nullptr)
    {
        State.SkipWithError("no temporary folder");
        return;
    }
    setenv("XDG_CONFIG_HOME", szFolder, 1);
    IDispatch* pDispatch = nullptr;
    CTVX_ActiveX_ControlApp::GetInstance().GetControlFactory().CreateInstance(
        nullptr, IID_IDispatch, reinterpret_cast<void**>(&pDispatch));
    auto* pControl = static_cast<CTVX_ActiveX_ControlCtrl*>(pDispatch);
    pControl->SetDeviceID(DEVICE);
    CCountingSink Sink;
    uint32_t uiCookie = 0;
    pControl->Advise(&Sink, &uiCookie);
    {
        CWindow Site(nullptr, nullptr, SRect{0, 0, 64, 48});
        pControl->DoVerb(OLEIVERB_SHOW, SWindowPlacement{Site.GetHandle(), 0, 0, 64, 48});
        std::shared_ptr<CMessageQueue> Queue = CMessageQueue::ForCurrentThread();
        SMessage Message;
        while (Queue->Peek(Message, true))
            CWindow::DispatchMessage(Message);
        CActiveXMonitorBehavior* pBehavior = pControl->GetMonitorBehavior();
        for (auto _ : State)
        {
            const int64_t iTarget = Sink.m_iEvents + EVENTS_PER_ROUND;
            std::thread Polling(
                [pBehavior]
                {
                    for (int i = 1; i <= EVENTS_PER_ROUND; ++i)
                        pBehavior->HandleGPSSatellitesCount(DEVICE, i);
                });
            while (Sink.m_iEvents < iTarget && Queue->Get(Message))
                CWindow::DispatchMessage(Message);
            Polling.join();
        }
        if (Sink.m_iLast != EVENTS_PER_ROUND)
            State.SkipWithError("events were lost");
        pControl->Unadvise(uiCookie);
    }
    pControl->Release();
    std::system((std::string("rm -rf ") + szFolder).c_str());
    State.SetItemsProcessed(State.iterations() * EVENTS_PER_ROUND);
}
BENCHMARK(BM_ControlEvents)->UseRealTime()->Unit(benchmark::kMillisecond);

// The anchor's callback: what a host's handler of the event would be handed.
struct SCallbackCounter
{
    int64_t m_iEvents = 0;
    int32_t m_iLast = 0;
};

void HandleSdlEvent(SCallbackCounter* pCounter, const SDL_Event& Event)
{
    ++pCounter->m_iEvents;
    pCounter->m_iLast = Event.user.code;
}

void BM_SdlEventsWithCallback(benchmark::State& State)
{
    if (SDL_Init(SDL_INIT_EVENTS) != 0)
    {
        State.SkipWithError("SDL events cannot be initialised");
        return;
    }
    const uint32_t uiEventType = SDL_RegisterEvents(1);
    void (*volatile pfnCallback)(SCallbackCounter*, const SDL_Event&) = &HandleSdlEvent;
    SCallbackCounter Counter;
    for (auto _ : State)
    {
        const int64_t iTarget = Counter.m_iEvents + EVENTS_PER_ROUND;
        std::thread Polling(
            [uiEventType]
            {
                for (int i = 1; i <= EVENTS_PER_ROUND; ++i)
                {
                    SDL_Event Event{};
                    Event.type = uiEventType;
                    Event.user.code = i;
                    while (SDL_PushEvent(&Event) != 1)
                        std::this_thread::yield();
                }
            });
        SDL_Event Event;
        while (Counter.m_iEvents < iTarget && SDL_WaitEvent(&Event) == 1)
        {
            if (Event.type == uiEventType)
                pfnCallback(&Counter, Event);
        }
        Polling.join();
    }
    SDL_Quit();
    if (Counter.m_iLast != EVENTS_PER_ROUND)
        State.SkipWithError("events were lost");
    State.SetItemsProcessed(State.iterations() * EVENTS_PER_ROUND);
}
BENCHMARK(BM_SdlEventsWithCallback)->UseRealTime()->Unit(benchmark::kMillisecond);

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    const double dOurs = Reporter.GetNanoseconds("BM_ControlEvents/real_time");
    const double dSdl = Reporter.GetNanoseconds("BM_SdlEventsWithCallback/real_time");
    if (dOurs <= 0 || dSdl <= 0)
        return;
    const double dOurRate = EVENTS_PER_ROUND * 1e9 / dOurs;
    const double dSdlRate = EVENTS_PER_ROUND * 1e9 / dSdl;
    std::printf("control events: %.0f events/s, SDL events with a callback: %.0f events/s (goal: at least "
                "SDL's): %s\n",
                dOurRate, dSdlRate, dOurRate >= dSdlRate ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, PrintComparisons);
}
