/*
 * Turns a run of encoded frames into numbered, timed packets for the sink. Write gathers small
 * frames or passes a large one on, and EndTalkBurst adds the closing packets; both go through
 * SendBytes, which fills the descriptor, and SendPacket, which hands it over. One packet object is
 * reused, so m_IdleEvent acts as its gate: reset when a send begins, set again by completion,
 * failure or Deactivate. Deactivate takes only m_SendStateLock, because a waiting sender keeps
 * m_Lock.
 */
#include "control/AudioStreamProtocolTarget.h"

#include <cstring>

#include "desktop/ui/Window.h"
#include "foundation/MutualExclusionLock.h"
#include "platform/os/Clock.h"

namespace tvx
{

bool CAudioStreamProtocolTarget::CTalkBackPacket::HandleDataTransport(const void* pBlock, int iLength,
                                                                      int iResult)
{
    CAudioStreamProtocolTarget* pOwner = m_pOwner;
    // On false the owner hears nothing and the reference taken in SendPacket stays.
    if (!SBinaryPacketFields::HandleDataTransport(pBlock, iLength, iResult))
        return false;
    // The packet's own bookkeeping is over: the next send may reuse it from here on, and the
    // release may delete the target and this packet with it, so nothing of it is touched after.
    pOwner->HandleDataTransport(pBlock, iLength, iResult);
    static_cast<IStreamWriter*>(pOwner)->Release();
    return true;
}

CAudioStreamProtocolTarget::CAudioStreamProtocolTarget()
    : m_OutgoingPacket(this)
{
    // No packet is out yet, so the first send must pass its wait.
    m_IdleEvent.Set();
}

CAudioStreamProtocolTarget::~CAudioStreamProtocolTarget() = default;

void CAudioStreamProtocolTarget::Configure(IMediaPacketSink* pEngine, int32_t iDeviceID,
                                           int32_t iAudioOutChannel, uintptr_t hNotifyWindow, bool bNotify,
                                           int32_t iPacketSize)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_pEngine = pEngine;
    m_iDeviceID = iDeviceID;
    m_iAudioOutChannel = iAudioOutChannel;
    m_hNotifyWindow = hNotifyWindow;
    m_bNotify = bNotify;
    // A size of zero or less turns gathering off, and each frame then leaves as its own packet.
    m_iHeldCapacity = iPacketSize > 0 ? iPacketSize : 0;
    m_HeldFrames.assign(static_cast<size_t>(m_iHeldCapacity), 0);
    m_iHeldFill = 0;
    m_iFramesHeld = 0;
    std::lock_guard<std::mutex> Guard(m_SendStateLock);
    m_bActive.store(true);
}

void CAudioStreamProtocolTarget::Deactivate()
{
    {
        std::lock_guard<std::mutex> Guard(m_SendStateLock);
        m_bActive.store(false);
    }
    // A send waiting for the previous packet's completion wakes, sees the end and gives up.
    m_IdleEvent.Set();
}

void CAudioStreamProtocolTarget::Notify(uintptr_t wParam)
{
    if (m_bNotify && m_hNotifyWindow != 0)
        CWindow::PostMessage(m_hNotifyWindow, WM_TALK_NOTIFICATION, wParam, 0);
}

int CAudioStreamProtocolTarget::Write(const void* pData, int iSize)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (!m_pEngine || !m_bActive.load())
        return 0;
    if (pData == nullptr || iSize <= 0)
        return 0;
    if (!m_bTalkBurstOpen)
    {
        m_bTalkBurstOpen = true;
        Notify(1);
    }
    const auto* pbFrame = static_cast<const uint8_t*>(pData);
    const uint64_t uiNow = GetUtcMicrosecondsSince1601();
    if (m_iHeldCapacity > 0 && iSize < m_iHeldCapacity / 2)
    {
        // This always fits: fill and frame are each below half the capacity, so with 1000 at most
        // 499 + 499 bytes are held.
        std::memcpy(m_HeldFrames.data() + m_iHeldFill, pbFrame, static_cast<size_t>(iSize));
        m_iHeldFill += iSize;
        ++m_iFramesHeld;
        // With a packet size of 1000, frames of 200 bytes leave at the third (600 bytes), frames
        // of 100 at the fourth, by count.
        if (m_iHeldFill < m_iHeldCapacity / 2 && m_iFramesHeld < MAX_FRAMES_PER_PACKET)
            return iSize;
        SendBytes(m_HeldFrames.data(), m_iHeldFill, TALK_BACK_PACKET_FLAGS, uiNow);
        return iSize;
    }
    // A large frame never overtakes the smaller ones held before it.
    if (m_iHeldFill > 0)
        SendBytes(m_HeldFrames.data(), m_iHeldFill, TALK_BACK_PACKET_FLAGS, uiNow);
    SendBytes(pbFrame, iSize, TALK_BACK_PACKET_FLAGS, uiNow);
    return iSize;
}

bool CAudioStreamProtocolTarget::SendBytes(const uint8_t* pbPayload, int32_t iSize, uint32_t uiFlags,
                                           uint64_t uiNow)
{
    // The first packet is stamped with exactly the start time and later ones add the time elapsed:
    // start 5000, first send at 9000 gives offset 4000, so a send at 9500 is stamped 5500.
    if (m_iPacketCount == 0)
        m_uiTimeOffset = uiNow - m_uiStartTime;
    m_Descriptor = SMediaPacketDescriptor{};
    m_Descriptor.m_uiDeviceId = static_cast<uint32_t>(m_iDeviceID);
    m_Descriptor.m_iMediaType = AUDIO_OUT_MEDIA_TYPE;
    m_Descriptor.m_iChannelIndex = m_iAudioOutChannel;
    m_Descriptor.m_uiSequenceNumber = static_cast<uint32_t>(m_iPacketCount++);
    m_Descriptor.m_uiFlags = uiFlags;
    m_Descriptor.m_ui64Timestamp = uiNow - m_uiTimeOffset;
    m_Descriptor.m_pPayload = iSize > 0 ? pbPayload : nullptr;
    m_Descriptor.m_uiPayloadLength = static_cast<uint32_t>(iSize);
    // The packet copies the payload, so the held bytes are free again at once.
    if (pbPayload == m_HeldFrames.data())
    {
        // Cleared whether or not the send succeeds, so held frames are not tried again.
        m_iHeldFill = 0;
        m_iFramesHeld = 0;
    }
    return SendPacket();
}

bool CAudioStreamProtocolTarget::SendPacket()
{
    m_IdleEvent.Wait(INFINITE_TIMEOUT);
    {
        std::lock_guard<std::mutex> Guard(m_SendStateLock);
        // Check and reset share one lock with Deactivate; otherwise its wake-up could fall between
        // them and be erased, leaving a following send to wait on the transport.
        if (!m_bActive.load())
            return false;
        m_IdleEvent.Reset();
    }
    // Taken before the hand-over, since the completion may run on another thread before
    // SendPacketToDevice returns.
    AddRef(); // the transport's, dropped when the packet's completion has run
    if (!m_OutgoingPacket.CreateMediaPacket(m_Descriptor))
    {
        Release();
        m_IdleEvent.Set();
        return false;
    }
    if (!m_pEngine->SendPacketToDevice(m_Descriptor, &m_OutgoingPacket))
    {
        // A refused packet is taken to have no completion, so its reference and the gate are
        // restored here.
        Release();
        m_IdleEvent.Set();
        return false;
    }
    return true;
}

bool CAudioStreamProtocolTarget::HandleDataTransport(const void*, int, int)
{
    // Must not take m_Lock: a sender may hold it while waiting for this very event.
    m_IdleEvent.Set();
    return true;
}

void CAudioStreamProtocolTarget::EndTalkBurst()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (!m_pEngine)
        return;
    const uint64_t uiNow = GetUtcMicrosecondsSince1601();
    // With 300 bytes held, two packets leave, one of 300 bytes and an empty one, both flagged as
    // end of talk.
    if (m_iHeldFill > 0)
        SendBytes(m_HeldFrames.data(), m_iHeldFill, END_OF_TALK_PACKET_FLAGS, uiNow);
    SendBytes(nullptr, 0, END_OF_TALK_PACKET_FLAGS, uiNow);
    m_bTalkBurstOpen = false;
}

void CAudioStreamProtocolTarget::HandleEmptyInput()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // Further quiet notices after a burst has ended send and post nothing.
    if (!m_bTalkBurstOpen)
        return;
    Notify(0);
    EndTalkBurst();
}

bool CAudioStreamProtocolTarget::IsTalkBurstOpen()
{
    // May block for as long as a Write waits for the transport.
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_bTalkBurstOpen;
}

} // namespace tvx
