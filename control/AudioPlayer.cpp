#include "control/AudioPlayer.h"

#include <algorithm>
#include <cstring>

#include "control/WaveMessages.h"
#include "desktop/audio/AudioDevices.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"

namespace tvx
{

namespace
{

// The thread only waits for its queue and the queue lock, so it ends at once; the bound only
// keeps a fault from hanging its owner.
constexpr uint32_t THREAD_END_WAIT_MS = 5000;

} // namespace

CAudioPlayer::CAudioPlayer(IAudioClock* pClock)
    : m_pClock(pClock)
{
}

CAudioPlayer::~CAudioPlayer()
{
    Close();
}

bool CAudioPlayer::Open(uint32_t uiDeviceID, int32_t iNumChannels, int32_t iNumBytesPerSample,
                        int32_t iSampleRate)
{
    TVX_STATE_SCOPE("AudPlay::Open");
    TVX_STATE_VARIABLE(uiDeviceID, esvtUInt32);
    TVX_STATE_VARIABLE(iNumChannels, esvtInt32);
    TVX_STATE_VARIABLE(iNumBytesPerSample, esvtInt32);
    TVX_STATE_VARIABLE(iSampleRate, esvtInt32);
    Close();
    std::lock_guard<std::mutex> Guard(m_OpenCloseLock);
    FreeRing();
    const SAudioFormat Format{iNumChannels, iSampleRate, iNumBytesPerSample};
    // Beyond the positive values the Part asks for, a format no device takes is refused here, so
    // the byte counts below cannot overflow.
    if (iNumChannels <= 0 || iNumBytesPerSample <= 0 || iSampleRate <= 0 || !Format.IsValid())
        return false;
    m_WaveFormat = Format;
    m_iBytesPerSecond = static_cast<int32_t>(Format.BytesPerSecond());
    {
        CMutualExclusionLock Position(m_PositionLock, INFINITE_TIMEOUT);
        m_uiWritePosition = 0;
    }
    m_bPlaying.store(true);
    m_DrainedEvent.Reset();
    m_ClosedEvent.Reset();

    // The device first: a device that does not open (no sound card, one another program holds)
    // costs no thread, however often the stream tries again. Its notices wait in the queue until
    // the thread runs.
    m_pQueue = std::make_shared<CMessageQueue>();
    std::unique_ptr<CAudioStream> pDevice = CAudioDevices::Open(true, uiDeviceID, Format, this, m_pClock);
    if (!pDevice)
    {
        m_bPlaying.store(false);
        return false;
    }
    AddRef(); // the thread's own reference, taken before it can run
    if (!StartThread("Audio Player", 0))
    {
        m_bPlaying.store(false);
        Release();
        return false; // the device closes as it goes
    }
    m_bThreadStarted = true;

    int32_t iBufferSize = MIN_BUFFER_SIZE;
    while (iBufferSize < m_iBytesPerSecond / 8)
        iBufferSize *= 2;
    // The ring duration's bytes, plus the buffer being heard and the one the writer keeps ahead
    // of it. The format is valid, so these stay far below the limits of their types.
    const uint64_t uiJitterBytes =
        static_cast<uint64_t>(m_iBytesPerSecond) * m_uiRingDurationMs.load() / 1000u;
    const auto iBuffers = std::max<int32_t>(
        MIN_PLAY_BUFFERS, static_cast<int32_t>((uiJitterBytes + static_cast<uint64_t>(iBufferSize) - 1) /
                                               static_cast<uint64_t>(iBufferSize)) +
                              2);
    m_iBufferSize = iBufferSize;
    m_iRingSize = iBuffers * iBufferSize;
    m_Ring.assign(static_cast<size_t>(m_iRingSize), 0);
    {
        CMutualExclusionLock Position(m_PositionLock, INFINITE_TIMEOUT);
        CMutualExclusionLock Queue(m_QueueLock, INFINITE_TIMEOUT);
        m_Slots.assign(static_cast<size_t>(iBuffers), SPlaySlot{});
        m_pDevice = std::move(pDevice);
        m_iQueuedCount = 0;
        m_iNextSlot = 0;
        m_uiSubmittedTotal = 0;
        for (int32_t i = 0; i < iBuffers; ++i)
            SubmitPlayBuffer(m_Ring.data() + static_cast<size_t>(i) * static_cast<size_t>(iBufferSize),
                             static_cast<uint32_t>(iBufferSize));
    }
    return true;
}

void CAudioPlayer::SetRingDuration(uint32_t uiMilliseconds)
{
    m_uiRingDurationMs.store(std::min(uiMilliseconds, MAX_RING_DURATION_MS));
}

bool CAudioPlayer::SubmitPlayBuffer(uint8_t* pbData, uint32_t uiLength)
{
    TVX_STATE_SCOPE("AudPlay::SPB");
    const char* szStage = "Initial";
    TVX_STATE_VARIABLE(szStage, esvtText);
    const auto iSlots = static_cast<int32_t>(m_Slots.size());
    if (m_iQueuedCount >= iSlots || m_pDevice == nullptr)
        return false;
    const int32_t iSlot = m_iNextSlot;
    SPlaySlot& Slot = m_Slots[static_cast<size_t>(iSlot)];
    Slot.pbData = pbData;
    Slot.bInUse = true;
    Slot.uiLength = uiLength;
    Slot.Header = SAudioBuffer{};
    Slot.Header.pbData = pbData;
    Slot.Header.uiLength = uiLength;
    Slot.Header.uUser = static_cast<uintptr_t>(iSlot);
    szStage = "Write";
    if (!m_pDevice->AddBuffer(&Slot.Header))
    {
        Slot.bInUse = false;
        return false;
    }
    szStage = "Final";
    ++m_iQueuedCount;
    m_uiSubmittedTotal += uiLength;
    m_iNextSlot = (iSlot + 1) % iSlots;
    return true;
}

void CAudioPlayer::HandleAudioNotice(CAudioStream* pStream, EAudioNotice eNotice, SAudioBuffer* pBuffer)
{
    if (m_pQueue && !PostAudioNotice(*m_pQueue, true, pStream, eNotice, pBuffer))
        LogText(GetProcessLogger(), ellError, "The audio player's queue refused a device notice");
}

int CAudioPlayer::ThreadMain(int)
{
    TVX_STATE_SCOPE("AudPlay::thMain");
    uint32_t uiMessage = 0;
    uintptr_t pwhHeader = 0;
    TVX_STATE_VARIABLE(uiMessage, esvtUInt32);
    TVX_STATE_VARIABLE(pwhHeader, esvtPointer);
    const std::shared_ptr<CMessageQueue> pQueue = m_pQueue;
    m_iThreadRunning.store(1);
    SMessage Message;
    while (pQueue->Get(Message))
    {
        uiMessage = Message.m_uiMessage;
        pwhHeader = Message.m_lParam;
        if (uiMessage == MM_WOM_DONE)
            HandleBufferDone(reinterpret_cast<SAudioBuffer*>(Message.m_lParam));
        else if (uiMessage == MM_WOM_CLOSE)
            m_ClosedEvent.Set();
    }
    m_iThreadRunning.store(0);
    // Never the last reference: whoever ends the thread holds one until it has ended.
    Release();
    return 0;
}

void CAudioPlayer::HandleBufferDone(SAudioBuffer* pHeader)
{
    CMutualExclusionLock Queue(m_QueueLock, INFINITE_TIMEOUT);
    if (pHeader == nullptr || pHeader->uUser >= m_Slots.size() || pHeader != &m_Slots[pHeader->uUser].Header)
        return;
    SPlaySlot& Slot = m_Slots[pHeader->uUser];
    if (!Slot.bInUse)
        return;
    Slot.bInUse = false;
    --m_iQueuedCount;
    if (m_bPlaying.load())
    {
        // What nothing writes into before it comes round again must be heard as silence.
        std::memset(Slot.pbData, 0, Slot.uiLength);
        SubmitPlayBuffer(Slot.pbData, Slot.uiLength);
    }
    else if (m_iQueuedCount == 0)
        m_DrainedEvent.Set();
}

int CAudioPlayer::Write(const void* pData, int iSize)
{
    if (pData == nullptr || iSize <= 0)
        return 0;
    CMutualExclusionLock Position(m_PositionLock, INFINITE_TIMEOUT);
    if (!m_bPlaying.load() || m_pDevice == nullptr)
        return 0;
    const uint64_t uiPlayed = m_pDevice->GetPosition();
    const auto uiBuffer = static_cast<uint64_t>(m_iBufferSize);
    if (m_uiWritePosition < uiPlayed + uiBuffer / 2)
    {
        // Fallen behind what is heard: start again one buffer ahead of it, on a whole sample.
        m_uiWritePosition = uiPlayed + uiBuffer;
        m_uiWritePosition -= m_uiWritePosition % static_cast<uint64_t>(m_WaveFormat.BlockAlign());
    }
    uint64_t uiSubmitted;
    {
        CMutualExclusionLock Queue(m_QueueLock, INFINITE_TIMEOUT);
        uiSubmitted = m_uiSubmittedTotal;
    }
    if (m_uiWritePosition >= uiSubmitted)
        return 0;
    const auto uiRing = static_cast<uint64_t>(m_iRingSize);
    uint64_t uiRoom = std::min(uiSubmitted - m_uiWritePosition, uiRing);
    const auto* pbSource = static_cast<const uint8_t*>(pData);
    int iCopied = 0;
    while (uiRoom > 0 && iCopied < iSize)
    {
        const uint64_t uiOffset = m_uiWritePosition % uiRing;
        const uint64_t uiChunk =
            std::min({uiRoom, uiRing - uiOffset, static_cast<uint64_t>(iSize - iCopied)});
        std::memcpy(m_Ring.data() + uiOffset, pbSource + iCopied, static_cast<size_t>(uiChunk));
        iCopied += static_cast<int>(uiChunk);
        m_uiWritePosition += uiChunk;
        uiRoom -= uiChunk;
    }
    return iCopied;
}

void CAudioPlayer::Close()
{
    std::lock_guard<std::mutex> Guard(m_OpenCloseLock);
    if (m_pDevice == nullptr)
        return;
    {
        CMutualExclusionLock Position(m_PositionLock, INFINITE_TIMEOUT);
        CMutualExclusionLock Queue(m_QueueLock, INFINITE_TIMEOUT);
        m_bPlaying.store(false);
        if (m_iQueuedCount == 0)
            m_DrainedEvent.Set();
    }
    // The device gives every queued buffer back; the thread takes them without queueing again.
    m_pDevice->Reset();
    if (m_bThreadStarted && !m_DrainedEvent.Wait(CLOSE_WAIT_MS))
        LogText(GetProcessLogger(), ellWarning, "The audio player's buffers did not come back in time");
    m_pDevice->Close();
    if (m_bThreadStarted)
        m_ClosedEvent.Wait(CLOSE_WAIT_MS);
    {
        CMutualExclusionLock Position(m_PositionLock, INFINITE_TIMEOUT);
        CMutualExclusionLock Queue(m_QueueLock, INFINITE_TIMEOUT);
        m_pDevice.reset();
    }
    EndThread();
}

void CAudioPlayer::EndThread()
{
    if (!m_bThreadStarted)
        return;
    m_pQueue->Post(SMessage{0, WM_QUIT, 0, 0});
    if (!WaitForExit(THREAD_END_WAIT_MS))
        LogText(GetProcessLogger(), ellError, "The \"Audio Player\" thread did not end in time");
    m_bThreadStarted = false;
}

void CAudioPlayer::FreeRing()
{
    CMutualExclusionLock Position(m_PositionLock, INFINITE_TIMEOUT);
    CMutualExclusionLock Queue(m_QueueLock, INFINITE_TIMEOUT);
    m_Ring.clear();
    m_Ring.shrink_to_fit();
    m_iBufferSize = 0;
    m_iRingSize = 0;
}

bool CAudioPlayer::IsOpen()
{
    CMutualExclusionLock Position(m_PositionLock, INFINITE_TIMEOUT);
    return m_pDevice != nullptr;
}

uint64_t CAudioPlayer::GetWritePosition()
{
    CMutualExclusionLock Position(m_PositionLock, INFINITE_TIMEOUT);
    return m_uiWritePosition;
}

uint64_t CAudioPlayer::GetSubmittedTotal()
{
    CMutualExclusionLock Queue(m_QueueLock, INFINITE_TIMEOUT);
    return m_uiSubmittedTotal;
}

uint64_t CAudioPlayer::GetPlayPosition()
{
    CMutualExclusionLock Position(m_PositionLock, INFINITE_TIMEOUT);
    return m_pDevice != nullptr ? m_pDevice->GetPosition() : 0;
}

} // namespace tvx
