/*
 * Captures sound and sends it to a device's audio-out channel. The receiver fills a buffer, the
 * buffer's copy thread feeds the encoder, and the encoder passes its output to the target, which
 * is configured with the engine. The format and channel fields must be set before Start, which
 * reads them while building the chain.
 */
#include "control/TalkBackChain.h"

#include "control/AudioReceiver.h"
#include "control/AudioStreamProtocolTarget.h"
#include "control/FAACEncoder.h"
#include "foundation/SafeStreamBuffer.h"
#include "platform/os/Clock.h"

namespace tvx
{

namespace
{

// Two bytes are 16-bit samples: two channels at 8000 Hz give 32000 bytes a second.
constexpr int32_t CAPTURE_BYTES_PER_SAMPLE = 2;

} // namespace

STalkBackChain::~STalkBackChain()
{
    Shutdown();
}

void STalkBackChain::ForgetReceiver()
{
    if (m_pReceiver != nullptr)
    {
        m_pReceiver->Close();
        m_pReceiver = nullptr;
    }
}

void STalkBackChain::DropTarget()
{
    if (m_pTarget)
    {
        m_pTarget->Deactivate();
        m_pTarget = nullptr;
    }
}

bool STalkBackChain::Start()
{
    // A running chain is left as it is; changed format or channel fields count only at a Start
    // after Stop.
    if (m_bRunning)
        return true;
    if (m_pReceiver == nullptr)
        m_pReceiver = new CAudioReceiver(m_pClock);
    if (!m_pReceiver->Open(static_cast<uint32_t>(m_iSoundInputDeviceID), m_iNumChannels,
                           CAPTURE_BYTES_PER_SAMPLE, m_iSampleRate))
    {
        ForgetReceiver();
        return false;
    }
    CStickyPtr<AutoDeleteThreadObjectImpl<CFAACEncoder>> pEncoder(
        new AutoDeleteThreadObjectImpl<CFAACEncoder>());
    if (!pEncoder->Configure(m_iNumChannels, m_iSampleRate, m_iBitRate))
    {
        ForgetReceiver();
        return false;
    }
    m_pReceiver->SetSilenceThreshold(m_iSilenceThreshold);
    m_pReceiver->SetVoiceActivation(m_bVoiceActivation);

    DropTarget();
    m_pTarget = new AutoDeleteThreadObjectImpl<CAudioStreamProtocolTarget>();
    m_pTarget->Configure(m_pEngine.Get(), m_iDeviceID, m_iAudioOutChannelIndex, m_hNotifyWindow,
                         m_bVoiceActivation, m_iPacketSize);
    pEncoder->SetOutput(m_pTarget.Get());
    m_pReceiver->SetEmptyInputListener(m_pTarget.Get());

    CStickyPtr<AutoDeleteThreadObjectImpl<CSafeStreamBuffer>> pBuffer(
        new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>());
    pBuffer->Resize(STREAM_BUFFER_SIZE);
    m_pReceiver->SetTarget(pBuffer.Get());
    // Without the thread the captured audio collects in the buffer until it is full.
    pBuffer->StartCopyThread(pEncoder.Get());

    m_pTarget->SetStartTime(GetUtcMicrosecondsSince1601());
    // Capture begins last, when buffer, encoder and target are already linked.
    if (!m_pReceiver->StartCapture())
    {
        ForgetReceiver();
        DropTarget();
        return false;
    }
    m_bRunning = true;
    return true;
}

void STalkBackChain::Stop()
{
    if (!m_bRunning)
        return;
    // The target is deactivated before capture stops.
    DropTarget();
    if (m_pReceiver != nullptr)
        m_pReceiver->StopCapture();
    ForgetReceiver();
    m_bRunning = false;
}

void STalkBackChain::Shutdown()
{
    Stop();
    m_pEngine = nullptr;
    // Stop returns early when the chain is not running, so the target is dropped here as well.
    DropTarget();
}

} // namespace tvx
