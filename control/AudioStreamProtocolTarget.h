// CAudioStreamProtocolTarget: the end of the talk-back chain. It takes the encoder's AAC frames,
// gathers small ones (up to four, below half the device's packet size) and sends them as audio-out
// media packets (type 21) to the device's audio-out channel through its packet sink, one packet
// at a time. With voice activation it marks the end of each talk burst with end-of-talk packets.
//
// Contract: made as AutoDeleteThreadObjectImpl<CAudioStreamProtocolTarget>; the chain's record,
// the encoder and the packet at the transport each hold a reference. Frames leave in the order
// they came: a large frame that finds smaller ones held sends the held bytes first. Deactivate
// wakes a send that waits for the previous packet, so stopping never waits on the transport.
//
// Threads: Write on "Copy Stream", HandleEmptyInput on "Audio Receiver", HandleDataTransport on
// the thread that finished the send; Write and the end of a burst hold the target's lock for
// their whole run. Configuration before the chain runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "control/EmptyInputListener.h"
#include "control/MediaPacketSink.h"
#include "foundation/EventObject.h"
#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "foundation/StreamInterfaces.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx
{

// Fragment flags of the talk-back packets: first 1 + last 2 + 32; end of talk 64 + 32.
constexpr uint32_t TALK_BACK_PACKET_FLAGS = 35;
constexpr uint32_t END_OF_TALK_PACKET_FLAGS = 96;
constexpr int32_t AUDIO_OUT_MEDIA_TYPE = 7;
constexpr uint32_t WM_TALK_NOTIFICATION = 0x0400 + 23;
constexpr int32_t MAX_FRAMES_PER_PACKET = 4;

class CAudioStreamProtocolTarget : public IStreamWriter,
                                   public IEmptyInputListener,
                                   public IDataTransportHandler
{
public:
    CAudioStreamProtocolTarget();
    ~CAudioStreamProtocolTarget() override;
    CAudioStreamProtocolTarget(const CAudioStreamProtocolTarget&) = delete;
    CAudioStreamProtocolTarget& operator=(const CAudioStreamProtocolTarget&) = delete;

    // Set-up by the chain before any frame arrives.
    void Configure(IMediaPacketSink* pEngine, int32_t iDeviceID, int32_t iAudioOutChannel,
                   uintptr_t hNotifyWindow, bool bNotify, int32_t iPacketSize);
    void SetStartTime(uint64_t uiStartTime) { m_uiStartTime = uiStartTime; }
    uint64_t GetStartTime() const { return m_uiStartTime; }
    // No more packets; a send waiting for the transport gives up at once.
    void Deactivate();

    // IStreamWriter: one encoded frame per call.
    int Write(const void* pData, int iSize) override;
    void SignalEndOfStream() override {}
    // IEmptyInputListener
    void HandleEmptyInput() override;
    // IDataTransportHandler: the transport finished with the outgoing packet.
    bool HandleDataTransport(const void* pBlock, int iLength, int iResult) override;

    void EndTalkBurst();
    bool IsTalkBurstOpen();
    // A send waits for the previous packet's completion.
    bool IsWaitingForTransport() const { return m_IdleEvent.GetWaitingThreadID() != INVALID_THREAD_ID; }

private:
    // The reused outgoing packet. It reports its completion to the target and drops the
    // transport's reference only after its own bookkeeping has run to the end: that release may
    // delete the target, and the packet with it.
    class CTalkBackPacket final : public SBinaryPacketFields
    {
    public:
        explicit CTalkBackPacket(CAudioStreamProtocolTarget* pOwner)
            : m_pOwner(pOwner)
        {
        }
        bool HandleDataTransport(const void* pBlock, int iLength, int iResult) override;

    private:
        CAudioStreamProtocolTarget* const m_pOwner;
    };

    // Sends iSize bytes (none for an end-of-talk marker) as the next packet; with the lock held.
    bool SendBytes(const uint8_t* pbPayload, int32_t iSize, uint32_t uiFlags, uint64_t uiNow);
    bool SendPacket();
    void Notify(uintptr_t wParam);

    CMutualExclusion m_Lock;
    CStickyPtr<IMediaPacketSink> m_pEngine;
    int32_t m_iPacketCount = 0;
    int32_t m_iDeviceID = 0;
    int32_t m_iAudioOutChannel = -1;
    uint64_t m_uiStartTime = 0;
    uint64_t m_uiTimeOffset = 0;
    CTalkBackPacket m_OutgoingPacket;
    bool m_bTalkBurstOpen = false;
    std::atomic<bool> m_bActive{false};
    bool m_bNotify = false;
    SMediaPacketDescriptor m_Descriptor;
    uintptr_t m_hNotifyWindow = 0;
    std::vector<uint8_t> m_HeldFrames;
    int32_t m_iHeldFill = 0;
    int32_t m_iHeldCapacity = 0;
    int32_t m_iFramesHeld = 0;
    // Orders "still active?" and "a packet leaves" against Deactivate.
    std::mutex m_SendStateLock;
    EventObject m_IdleEvent;
};

} // namespace tvx
