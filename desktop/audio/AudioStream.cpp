/*
 * Plays or records the caller's buffers in queue order on one thread per open stream. The public
 * calls change state under m_Lock, and ThreadMain moves the front buffer through the endpoint and
 * returns it with a notice. The lock is released around transfers and notices, so other threads
 * can queue, reset or close meanwhile, and the state is checked again after each transfer.
 */
#include "desktop/audio/AudioStream.h"

namespace tvx
{

CAudioStream::CAudioStream(std::unique_ptr<IAudioEndpoint> Endpoint, bool bOutput, IAudioClock* pClock,
                           IAudioNoticeHandler* pHandler)
    : m_Endpoint(std::move(Endpoint))
    , m_bOutput(bOutput)
    , m_pClock(pClock)
    , m_pHandler(pHandler)
{
}

CAudioStream::~CAudioStream()
{
    Close();
}

bool CAudioStream::Open(const SAudioFormat& Format)
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    // A valid format also keeps the byte rate above 0, which the pacing in ThreadMain divides by.
    if (m_bOpen || m_bClosing || !Format.IsValid() || m_Endpoint == nullptr || !m_Endpoint->Open(Format))
        return false;
    if (!m_Endpoint->IsPaced() && m_pClock == nullptr)
        return false;
    m_Format = Format;
    m_bOpen = true;
    // The new thread first waits for m_Lock, so it sees the stream fully set up.
    m_Thread = std::thread([this] { ThreadMain(); });
    return true;
}

bool CAudioStream::AddBuffer(SAudioBuffer* pBuffer)
{
    // The length limit is there because Transfer takes an int. A buffer still marked as queued is
    // refused, so it cannot stand in the queue twice.
    if (pBuffer == nullptr || pBuffer->pbData == nullptr || pBuffer->uiLength == 0 ||
        pBuffer->uiLength > 0x7FFFFFFF || (pBuffer->uiFlags & eabfInQueue) != 0)
        return false;
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        if (!m_bOpen || m_bClosing)
            return false;
        pBuffer->uiFlags = eabfInQueue;
        pBuffer->uiBytesRecorded = 0;
        m_Queue.push_back(pBuffer);
    }
    m_Wake.notify_all();
    return true;
}

bool CAudioStream::Start()
{
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        // Only inputs need a start; an output plays as soon as it has a buffer.
        if (m_bOutput || !m_bOpen || m_bClosing)
            return false;
        m_bStarted = true;
    }
    m_Wake.notify_all();
    return true;
}

void CAudioStream::Stop()
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    // A buffer already being filled is still completed and returned; the others stay queued until
    // Start or Reset.
    m_bStarted = false;
}

void CAudioStream::Reset()
{
    std::unique_lock<std::mutex> Lock(m_Lock);
    if (!m_bOpen || m_bClosing)
        return;
    // The ticket lets the caller wait for its own reset. The stream's thread serves it, so calling
    // Reset from a notice handler would wait forever.
    const uint64_t uiTicket = ++m_uiResetsAsked;
    m_bStarted = false;
    m_Endpoint->Abort();
    m_Wake.notify_all();
    m_Wake.wait(Lock, [&] { return m_uiResetsDone >= uiTicket || m_bClosing; });
}

void CAudioStream::Close()
{
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        if (!m_bOpen || m_bClosing)
            return;
        // This is never cleared, so a closed stream cannot be opened again.
        m_bClosing = true;
        m_Endpoint->Abort();
    }
    m_Wake.notify_all();
    if (m_Thread.joinable())
        m_Thread.join();
}

uint64_t CAudioStream::GetPosition()
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    return m_uiPosition;
}

void CAudioStream::ReturnAll(std::unique_lock<std::mutex>& Lock)
{
    while (!m_Queue.empty())
    {
        SAudioBuffer* pBuffer = m_Queue.front();
        m_Queue.pop_front();
        pBuffer->uiFlags = eabfDone;
        // The handler runs unlocked, so it may call AddBuffer without a deadlock.
        Lock.unlock();
        if (m_pHandler != nullptr)
            m_pHandler->HandleAudioNotice(this, m_bOutput ? eanDone : eanData, pBuffer);
        Lock.lock();
    }
}

void CAudioStream::ThreadMain()
{
    std::unique_lock<std::mutex> Lock(m_Lock);
    while (!m_bClosing)
    {
        if (m_uiResetsDone < m_uiResetsAsked)
        {
            // Read before ReturnAll releases the lock: a reset asked for during the notices gets a
            // higher ticket and another round.
            const uint64_t uiTicket = m_uiResetsAsked;
            m_Endpoint->Drop();
            ReturnAll(Lock);
            m_uiPosition = 0;
            m_bPaceRunning = false;
            m_uiResetsDone = uiTicket;
            m_Wake.notify_all();
            continue;
        }
        if (m_Queue.empty() || (!m_bOutput && !m_bStarted))
        {
            // An output that ran dry starts a new pace when it is fed again.
            m_bPaceRunning = false;
            m_Wake.wait(Lock);
            continue;
        }
        SAudioBuffer* pBuffer = m_Queue.front();
        const uint64_t uiResetsBefore = m_uiResetsAsked;
        if (!m_Endpoint->IsPaced())
        {
            // A buffer lasts its length's time and is moved at its end, as a device that reads along
            // its buffers: what the owner writes into it before then, ahead of the play position,
            // is heard.
            if (!m_bPaceRunning)
            {
                m_uiPaceStart = m_pClock->NowMicroseconds();
                m_uiPacedBytes = 0;
                m_bPaceRunning = true;
            }
            // Due times come from the running total, so rounding does not add up. At 16000 bytes
            // per second, buffers of 1600 bytes fall due 100000 and 200000 microseconds after the
            // start.
            m_uiPacedBytes += pBuffer->uiLength;
            const uint64_t uiDue =
                m_uiPaceStart + m_uiPacedBytes * 1000000u / static_cast<uint64_t>(m_Format.BytesPerSecond());
            // m_Wake is also notified for new buffers, so the wait repeats until the time has come
            // or a reset or close ends it.
            while (!m_bClosing && m_uiResetsAsked == uiResetsBefore && m_pClock->NowMicroseconds() < uiDue)
                m_pClock->WaitUntil(uiDue, Lock, m_Wake);
            if (m_bClosing || m_uiResetsAsked != uiResetsBefore)
                continue;
        }
        Lock.unlock();
        const bool bMoved = m_Endpoint->Transfer(pBuffer->pbData, static_cast<int>(pBuffer->uiLength));
        Lock.lock();
        // The interrupted buffer is still at the front of the queue, so ReturnAll hands it back
        // with the rest, exactly once.
        if (m_bClosing || m_uiResetsAsked != uiResetsBefore)
            continue;
        if (!bMoved)
        {
            // A device error ends the stream's use of the buffer, as a dropped buffer would.
            m_Endpoint->Drop();
        }
        m_Queue.pop_front();
        m_uiPosition += pBuffer->uiLength;
        pBuffer->uiBytesRecorded = m_bOutput ? 0 : pBuffer->uiLength;
        pBuffer->uiFlags = eabfDone;
        Lock.unlock();
        if (m_pHandler != nullptr)
            m_pHandler->HandleAudioNotice(this, m_bOutput ? eanDone : eanData, pBuffer);
        Lock.lock();
    }
    // Closing answers outstanding resets too, and returns the remaining buffers before the close
    // notice.
    m_uiResetsDone = m_uiResetsAsked;
    ReturnAll(Lock);
    m_Wake.notify_all();
    Lock.unlock();
    if (m_pHandler != nullptr)
        m_pHandler->HandleAudioNotice(this, eanClose, nullptr);
}

} // namespace tvx
