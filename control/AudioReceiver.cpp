/*
 * Captures PCM from a sound input device and passes it to a target writer and, when a path is set,
 * to a WAV file. Open starts the thread and then the device; StartCapture queues the slots. The
 * device's notices become messages, so filled buffers are forwarded on the receiver's own thread,
 * which queues each slot again while m_iState is 1. Close ends the object's life: the caller must
 * not touch the receiver afterwards, as it deletes itself there or at the end of ThreadMain.
 */
#include "control/AudioReceiver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "control/WaveMessages.h"
#include "desktop/audio/AudioDevices.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"

namespace tvx
{

namespace
{

// Writes the low byte first, as WAV fields need on any host: 0x1234 becomes 34 12.
void Put16(uint8_t* pb, uint32_t ui)
{
    pb[0] = static_cast<uint8_t>(ui);
    pb[1] = static_cast<uint8_t>(ui >> 8);
}

void Put32(uint8_t* pb, uint32_t ui)
{
    Put16(pb, ui);
    Put16(pb + 2, ui >> 16);
}

} // namespace

CAudioReceiver::CAudioReceiver(IAudioClock* pClock)
    : m_pClock(pClock)
    , m_BufferMemory(static_cast<size_t>(CAPTURE_SLOTS) * SLOT_BYTES)
{
    for (int32_t i = 0; i < CAPTURE_SLOTS; ++i)
        m_aSlots[i].pbData = m_BufferMemory.data() + static_cast<size_t>(i) * SLOT_BYTES;
}

CAudioReceiver::~CAudioReceiver()
{
    if (m_pTarget)
    {
        m_pTarget->SignalEndOfStream();
        m_pTarget = nullptr;
    }
    m_pEmptyInputListener = nullptr;
    // The device goes before the slots are cleared, because buffers queued on it point into them.
    m_pDevice.reset();
    for (SCaptureSlot& Slot : m_aSlots)
        Slot = SCaptureSlot{};
    FinishCaptureFile();
    m_CaptureFilePath.clear();
}

// The RIFF size leaves out its own 8 bytes of tag and size, hence 36 of the 44 header bytes plus
// the data. One second of mono 16-bit PCM at 8000 Hz gives data size 16000, RIFF size 16036, byte
// rate 16000, block size 2 and 16 bits a sample.
void CAudioReceiver::MakeWavHeader(uint8_t (&abHeader)[WAV_HEADER_BYTES], int32_t iChannels,
                                   int32_t iSampleRate, int32_t iBytesPerSample, uint32_t uiDataSize)
{
    std::memcpy(abHeader, "RIFF", 4);
    Put32(abHeader + 4, uiDataSize + 36);
    std::memcpy(abHeader + 8, "WAVEfmt ", 8);
    Put32(abHeader + 16, 16);
    Put16(abHeader + 20, 1);
    Put16(abHeader + 22, static_cast<uint32_t>(iChannels));
    Put32(abHeader + 24, static_cast<uint32_t>(iSampleRate));
    Put32(abHeader + 28, static_cast<uint32_t>(iBytesPerSample * iChannels * iSampleRate));
    Put16(abHeader + 32, static_cast<uint32_t>(iChannels * iBytesPerSample));
    Put16(abHeader + 34, static_cast<uint32_t>(8 * iBytesPerSample));
    std::memcpy(abHeader + 36, "data", 4);
    Put32(abHeader + 40, uiDataSize);
}

bool CAudioReceiver::Open(uint32_t uiDeviceID, int32_t iNumChannels, int32_t iNumBytesPerSample,
                          int32_t iSampleRate)
{
    TVX_STATE_SCOPE("AudRec::Open");
    TVX_STATE_VARIABLE(uiDeviceID, esvtUInt32);
    TVX_STATE_VARIABLE(iNumChannels, esvtInt32);
    TVX_STATE_VARIABLE(iNumBytesPerSample, esvtInt32);
    TVX_STATE_VARIABLE(iSampleRate, esvtInt32);
    const SAudioFormat Format{iNumChannels, iSampleRate, iNumBytesPerSample};
    if (iNumChannels <= 0 || iNumBytesPerSample <= 0 || iSampleRate <= 0 || !Format.IsValid() || m_pDevice)
        return false;
    m_iChannels = iNumChannels;
    m_iBytesPerSample = iNumBytesPerSample;
    m_iSampleRate = iSampleRate;
    if (m_iBufferSize == 0)
    {
        if (m_dBufferDuration <= 0.0)
            m_iBufferSize = SLOT_BYTES;
        else
        {
            // Capped before the cast, so that a long duration cannot overflow the integer. For
            // 0.05 s of mono 16-bit PCM at 11025 Hz, 1102.5 bytes become 1102 and, rounded down to
            // a multiple of 8, 1096, provided SLOT_BYTES is larger.
            const double dBytes = m_dBufferDuration * static_cast<double>(Format.BytesPerSecond());
            const auto iBytes = static_cast<int32_t>(std::min(dBytes, static_cast<double>(SLOT_BYTES)));
            // A buffer holds at least one 8-byte unit, so a tiny duration still captures.
            m_iBufferSize = std::max(iBytes >= SLOT_BYTES ? SLOT_BYTES : iBytes - iBytes % 8, 8);
        }
    }
    // The queue must be there before the thread that reads it and the device that posts to it.
    // When the device then fails to open, the thread keeps running until Close.
    m_pQueue = std::make_shared<CMessageQueue>();
    m_bThreadStarted = StartThread("Audio Receiver", 0);
    if (!m_bThreadStarted)
        return false;
    m_pDevice = CAudioDevices::Open(false, uiDeviceID, Format, this, m_pClock);
    if (m_pDevice && !m_CaptureFilePath.empty() &&
        m_CaptureFile.Open(m_CaptureFilePath.c_str(), efomCreateAlways, false))
    {
        uint8_t abHeader[WAV_HEADER_BYTES];
        // The data size is still unknown, so it stands as 0 until FinishCaptureFile writes the
        // header again.
        MakeWavHeader(abHeader, m_iChannels, m_iSampleRate, m_iBytesPerSample, 0);
        m_CaptureFile.Write(abHeader, WAV_HEADER_BYTES);
    }
    return m_pDevice != nullptr;
}

void CAudioReceiver::SetEmptyInputListener(IEmptyInputListener* pListener)
{
    m_pEmptyInputListener = pListener;
}

bool CAudioReceiver::AddBuffer(int32_t iSlot)
{
    SCaptureSlot& Slot = m_aSlots[iSlot];
    // A slot the device still holds counts as success, so that no header is queued twice.
    if (Slot.bQueued)
        return true;
    Slot.bQueued = true;
    Slot.Header = SAudioBuffer{};
    Slot.Header.pbData = Slot.pbData;
    Slot.Header.uiLength = static_cast<uint32_t>(m_iBufferSize);
    Slot.Header.uUser = static_cast<uintptr_t>(iSlot);
    Slot.bPrepared = true;
    if (!m_pDevice->AddBuffer(&Slot.Header))
    {
        Slot.bQueued = false;
        return false;
    }
    return true;
}

bool CAudioReceiver::StartCapture()
{
    if (!m_pDevice)
        return false;
    for (int32_t i = 0; i < CAPTURE_SLOTS; ++i)
        AddBuffer(i);
    // Set before Start, so that the first buffer to come back is already queued again.
    m_iState.store(1);
    return m_pDevice->Start();
}

void CAudioReceiver::StopCapture()
{
    m_iState.store(2);
    if (m_pDevice)
        m_pDevice->Stop();
}

void CAudioReceiver::Close()
{
    if (m_pDevice)
    {
        m_iState.store(2);
        // Every queued buffer comes back as a message before the quit below.
        m_pDevice->Reset();
    }
    if (!m_bThreadStarted)
    {
        delete this;
        return;
    }
    if (!m_pQueue->Post(SMessage{0, WM_QUIT, 0, 0}))
        LogText(GetProcessLogger(), ellError, "The \"Audio Receiver\" thread could not be told to end");
}

void CAudioReceiver::HandleAudioNotice(CAudioStream* pStream, EAudioNotice eNotice, SAudioBuffer* pBuffer)
{
    if (!PostAudioNotice(*m_pQueue, false, pStream, eNotice, pBuffer))
        LogText(GetProcessLogger(), ellError, "The audio receiver's queue refused a device notice");
}

int CAudioReceiver::ThreadMain(int)
{
    TVX_STATE_SCOPE("AudRec::Thr");
    uint32_t uiMessage = 0;
    uintptr_t pwhHeader = 0;
    TVX_STATE_VARIABLE(uiMessage, esvtUInt32);
    TVX_STATE_VARIABLE(pwhHeader, esvtPointer);
    // Its own reference keeps the queue alive past the deletion of the object below.
    const std::shared_ptr<CMessageQueue> pQueue = m_pQueue;
    SMessage Message;
    while (pQueue->Get(Message))
    {
        uiMessage = Message.m_uiMessage;
        pwhHeader = Message.m_lParam;
        if (uiMessage == MM_WIM_DATA)
            HandleBufferData(reinterpret_cast<SAudioBuffer*>(Message.m_lParam));
        else if (uiMessage == MM_WIM_CLOSE)
            m_iState.store(0);
    }
    // The destructor runs here, so the target's end of stream is signalled on this thread.
    delete this;
    return 0;
}

void CAudioReceiver::HandleBufferData(SAudioBuffer* pHeader)
{
    if (pHeader == nullptr || pHeader->uUser >= static_cast<uintptr_t>(CAPTURE_SLOTS) ||
        pHeader != &m_aSlots[pHeader->uUser].Header)
        return;
    SCaptureSlot& Slot = m_aSlots[pHeader->uUser];
    // Forwarded before the slot is queued again, since the device may then overwrite its data.
    Forward(Slot.pbData, static_cast<int32_t>(std::min(pHeader->uiBytesRecorded, pHeader->uiLength)));
    Slot.bQueued = false;
    if (m_iState.load() == 1)
        AddBuffer(static_cast<int32_t>(pHeader->uUser));
    else
        Slot.bPrepared = false;
}

void CAudioReceiver::Forward(const uint8_t* pbData, int32_t iSize)
{
    TVX_STATE_SCOPE("AudRec::Forw");
    if (!m_pTarget || pbData == nullptr || iSize <= 0)
        return;
    if (IsLevelBeyondMinimum(pbData, iSize))
        m_iQuietBuffers = 0;
    else
        m_iQuietBuffers = std::min(m_iQuietBuffers + 1, QUIET_BUFFERS_TO_END);
    // With a limit of 3, the first two quiet buffers in a row are still written, the third and
    // later ones are dropped and reported to the listener, and one loud buffer starts the count
    // again.
    if (m_iQuietBuffers >= QUIET_BUFFERS_TO_END)
    {
        if (m_pEmptyInputListener)
            m_pEmptyInputListener->HandleEmptyInput();
        return;
    }
    m_pTarget->Write(pbData, iSize);
    if (m_CaptureFile.IsOpen())
        m_CaptureFile.Write(pbData, iSize);
}

// Compares the mean absolute sample with the threshold: samples 100, -300 and 200 give 200, which
// does not pass a threshold of 200. Whatever is not judged counts as loud and so is not dropped:
// voice activation off, no positive threshold, other sample sizes or less than one whole sample.
bool CAudioReceiver::IsLevelBeyondMinimum(const uint8_t* pbData, int32_t iSize) const
{
    TVX_STATE_SCOPE("AudRec::ILBM");
    if (!m_bVoiceActivation || m_iSilenceThreshold <= 0 || m_iBytesPerSample <= 0)
        return true;
    int64_t llSum = 0;
    int64_t llCount = 0;
    if (m_iBytesPerSample == 1)
    {
        llCount = iSize;
        for (int32_t i = 0; i < iSize; ++i)
            llSum += std::abs(static_cast<int32_t>(static_cast<int8_t>(pbData[i])));
    }
    else if (m_iBytesPerSample == 2)
    {
        llCount = iSize / 2;
        for (int64_t i = 0; i < llCount; ++i)
        {
            int16_t sSample;
            std::memcpy(&sSample, pbData + 2 * i, sizeof(sSample));
            // Widened first, so that -32768 has a positive counterpart.
            llSum += std::abs(static_cast<int32_t>(sSample));
        }
    }
    else
        return true;
    if (llCount == 0)
        return true;
    return llSum / llCount > m_iSilenceThreshold;
}

void CAudioReceiver::FinishCaptureFile()
{
    if (!m_CaptureFile.IsOpen())
        return;
    const int64_t llSize = m_CaptureFile.GetSize();
    // The upper bound leaves room within 32 bits for the 36 that MakeWavHeader adds.
    const int64_t llData = std::clamp<int64_t>(llSize - WAV_HEADER_BYTES, 0, UINT32_MAX - 36);
    uint8_t abHeader[WAV_HEADER_BYTES];
    MakeWavHeader(abHeader, m_iChannels, m_iSampleRate, m_iBytesPerSample, static_cast<uint32_t>(llData));
    m_CaptureFile.WriteAt(0, WAV_HEADER_BYTES, abHeader);
    m_CaptureFile.Close();
}

} // namespace tvx
