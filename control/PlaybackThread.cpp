#include "control/PlaybackThread.h"

#include "foundation/Logger.h"

namespace tvx
{

CPlaybackThread::CPlaybackThread()
    : CPlaybackThread(true)
{
}

CPlaybackThread::CPlaybackThread(bool bStart)
    : m_pQueue(std::make_shared<CMessageQueue>())
{
    if (bStart)
        Start();
}

CPlaybackThread::~CPlaybackThread()
{
    if (m_uiThreadId != 0)
        CMessageQueue::UnbindThread(m_uiThreadId);
}

bool CPlaybackThread::Start()
{
    // The identifier comes from the start itself: the thread records its own only once it runs.
    m_bStarted = StartThread("Playback Thread", 0, &m_uiThreadId);
    if (m_bStarted)
        CMessageQueue::BindToThread(m_uiThreadId, m_pQueue);
    return m_bStarted;
}

bool CPlaybackThread::PostThreadMessage(uint32_t uiMessage, uintptr_t wParam, uintptr_t lParam)
{
    return m_pQueue->Post(SMessage{0, uiMessage, wParam, lParam});
}

void CPlaybackThread::PostQuit()
{
    if (m_bStarted)
        CMessageQueue::PostThreadMessage(m_uiThreadId, WM_QUIT, 0, 0);
}

bool CPlaybackThread::WaitForEnd(uint32_t uiMilliseconds)
{
    if (!m_bStarted || m_bEnded)
        return true;
    if (!WaitForExit(uiMilliseconds))
    {
        LogFormatted(GetProcessLogger(), ellError, "Playback thread did not end within %u ms",
                     uiMilliseconds);
        return false;
    }
    m_bEnded = true;
    return true;
}

int CPlaybackThread::ThreadMain(int)
{
    SMessage Message;
    while (m_pQueue->Get(Message))
        HandleThreadMessage(Message);
    return 0;
}

void CPlaybackThread::HandleThreadMessage(const SMessage&) {}

} // namespace tvx
