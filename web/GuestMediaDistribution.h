// CGuestMediaDistribution: the per-packet path of live media to guest viewers. Each packet a
// media stream releases in order is stitched into whole frames (per stream), and each whole frame
// goes to every RTSP guest among the stream's targets: first, once both tracks' codec headers are
// known, the answer to the guest's DESCRIBE (the SDP); then, while the guest plays, RTP packets
// built per NAL unit (CRtpPacketizer), over the guest's UDP senders or interleaved into its output
// buffer. RTMP and HTTP-FLV guests get the whole frames through their packager (CGuestFlvPackager).
// A guest pushed to an outside server (CStreamPush) gets the ANNOUNCE in place of the DESCRIBE
// answer, and then only the tracks the server set up.
//
// Contract: video starts for a guest at a frame that holds an IDR or IRAP unit. Each track's RTP
// sequence numbers come from the guest's own counter; video is clocked at 90 kHz and audio at the
// sample rate of its AudioSpecificConfig. An output buffer without room for a packet counts a
// failure: the buffer is flushed and tried again, and from the third consecutive failure on it is
// emptied so that a viewer that stopped reading does not hold the guest; the frame is dropped for
// that guest. Interleaved and FLV media leave merged (CGuestMonitorChannel::FlushMergedSendBuffer):
// a guest's bytes wait for a merge size or delay; SendBehindMedia sends what waits at once, with
// the reply behind it. A packet whose stream has not started a frame, or that does not complete one, is
// kept until its frame completes, in the stream's own frame assembler. The stream's reference
// timestamp is set to the time of its last whole frame.
//
// Threads: DistributeGuestDeviceMedia runs on the thread that delivers the stream's packets, under
// that stream's lock, so a stream's frame is assembled by one thread at a time; the map of the
// streams' codec headers has its own lock. Writers of a guest's output buffer hold the guest's output lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/MediaPacketDescriptor.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/MutualExclusion.h"
#include "manager/seams/GuestMediaDistribution.h"
#include "manager/streams/StreamCodecHeader.h"
#include "web/GuestFlvPackager.h"
#include "web/StreamPush.h"

namespace tvx
{

class CGuestMonitorChannel;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;

class CGuestMediaDistribution : public IGuestMediaDistribution
{
public:
    // Consecutive output-buffer failures from which on the buffer is emptied.
    static constexpr int32_t FAILURES_BEFORE_RESET = 3;

    explicit CGuestMediaDistribution(CMessagingProtocolManagement& Manager);
    ~CGuestMediaDistribution() override;
    CGuestMediaDistribution(const CGuestMediaDistribution&) = delete;
    CGuestMediaDistribution& operator=(const CGuestMediaDistribution&) = delete;

    void DistributeGuestDeviceMedia(const SMediaPacketDescriptor& Descriptor, CMediaStream* pStream,
                                    const SMediaStreamTargetList& Targets) override;
    int32_t StartStreamPush(INetworkConnectionsProvider* pProvider, const std::string& StreamName,
                            const std::string& Url) override
    {
        return m_Push.Start(pProvider, StreamName, Url);
    }
    bool HandleRtspClientConnect(CMessagingConnectionContext* pContext) override
    {
        return m_Push.HandleRtspClientConnect(pContext);
    }
    bool HandleRtmpClientConnect(CMessagingConnectionContext* pContext) override
    {
        return m_Push.HandleRtmpClientConnect(pContext);
    }
    CStreamPush& GetStreamPush() { return m_Push; }

    // Takes the stream's codec header as the media streams hold it, for a guest that joins a stream
    // whose parameter sets went by before it; called where no stream lock is held.
    void SeedStreamHeader(const SMediaStreamKey& Key);
    // The RTP clock of the guest's track (media type 1 video, 2 audio).
    static int32_t GetClockRate(CGuestMonitorChannel* pGuest, int32_t iMediaType);
    // Writes bytes behind whatever waits in the guest's output buffer (or straight to the
    // connection when nothing waits), under the guest's output lock.
    static bool SendBehindMedia(CGuestMonitorChannel* pGuest, CMessagingConnectionContext* pContext,
                                const std::string& Text);
    // The same for a caller that holds the guest's output lock; nothing is flushed.
    static bool QueueBehindMedia(CMessagingConnectionContext* pContext, const std::string& Text);
    // The stream's codec and codec header as its own frames gave them; false while incomplete.
    bool GetStreamHeader(const SMediaStreamKey& Key, int32_t& iCodec, std::string& Header);

private:
    struct SStreamState
    {
        // Under m_Lock: read by other streams' deliveries and by the RTSP handlers.
        SStreamCodecHeader m_Header;
    };
    struct SSendTarget;
    struct SBuiltFrame;

    SStreamState* GetStreamState(const SMediaStreamKey& Key);
    // The DESCRIBE answer; false while a codec header is missing.
    bool SendDescription(CGuestMonitorChannel* pGuest, CMessagingConnectionContext* pContext);
    // Interleaved guests take copies of the frame's packets as the first of them in this delivery
    // built them (Built); UDP guests get packets built for them.
    void SendFrame(CGuestMonitorChannel* pGuest, int32_t iMediaType, int32_t iCodec, const uint8_t* pFrame,
                   int32_t iSize, uint64_t ui64Timestamp, SBuiltFrame& Built);
    // Keeps a built packet in the SBuiltFrame that pTarget is.
    static bool KeepPacket(void* pTarget, uint8_t* pPacket, int32_t iSize);
    // Writes one packet, framed and with its sequence number, into the guest's output buffer as a
    // block (the caller holds the output lock); false when it found no room.
    static bool WriteInterleaved(const SSendTarget& Target, const uint8_t* pPacket, int32_t iSize,
                                 uint16_t uiSequence);
    static bool SendDatagram(void* pTarget, uint8_t* pPacket, int32_t iSize);

    CMessagingProtocolManagement& m_Manager;
    CMutualExclusion m_Lock;
    std::map<SMediaStreamKey, std::unique_ptr<SStreamState>> m_Streams;
    CGuestFlvPackager m_FlvPackager;
    CStreamPush m_Push;
};

} // namespace tvx
