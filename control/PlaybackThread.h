// CPlaybackThread: the control's local playback thread ("Playback Thread"), started when the
// object is made. It takes its work as thread messages and ends at WM_QUIT.
//
// Contract: the thread's message queue exists from construction and is bound to the thread's
// identifier before the constructor returns, so a message posted before the thread's loop runs is
// kept. WaitForEnd answers false, with a log line, when the thread did not end in time; the object
// must then not be deleted (its thread still uses it). PostQuit then WaitForEnd is the stop. The destructor
// requires the thread to have ended (or never started).
//
// Threads: made, stopped and deleted on the control's user-interface thread; the window handle and
// the fit flag are written there and read by the playback thread (atomics).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/SimpleThread.h"
#include "platform/ui/MessageQueue.h"

namespace tvx
{

class CPlaybackThread : public CSimpleThread
{
public:
    CPlaybackThread();
    ~CPlaybackThread() override;

    bool IsRunning() const { return m_bStarted; }
    // The thread's identifier as its start gave it to the owner (0 when it did not start).
    uint32_t GetPlaybackThreadId() const { return m_uiThreadId; }
    bool PostThreadMessage(uint32_t uiMessage, uintptr_t wParam, uintptr_t lParam);
    // Posts WM_QUIT by the thread's identifier, as any thread would address it.
    void PostQuit();
    // Waits up to uiMilliseconds for the thread to end; false (logged) when it did not.
    bool WaitForEnd(uint32_t uiMilliseconds);

    void SetWindow(uintptr_t hWnd) { m_hWnd.store(hWnd, std::memory_order_release); }
    uintptr_t GetWindow() const { return m_hWnd.load(std::memory_order_acquire); }
    void SetFitPlayer(bool bFit) { m_bFitPlayer.store(bFit, std::memory_order_release); }
    bool GetFitPlayer() const { return m_bFitPlayer.load(std::memory_order_acquire); }

protected:
    // For derived threads (tests): makes the queue without starting the thread, which the derived
    // constructor starts last (Start), so the thread never calls into a half-made object.
    explicit CPlaybackThread(bool bStart);
    bool Start();
    int ThreadMain(int iParameter) override;
    // One message of the loop other than WM_QUIT.
    virtual void HandleThreadMessage(const SMessage& Message);

private:
    std::shared_ptr<CMessageQueue> m_pQueue;
    std::atomic<uintptr_t> m_hWnd{0};
    std::atomic<bool> m_bFitPlayer{true};
    uint32_t m_uiThreadId = 0;
    bool m_bStarted = false;
    bool m_bEnded = false;
};

} // namespace tvx
