/*
 * Turns the packets of a media stream into whole frames, sends these to the guests watching the
 * stream, and writes the RTSP description a guest must have before it can play.
 * DistributeGuestDeviceMedia drives the work: it assembles the frame, refreshes the stream's codec
 * header in m_Streams, then takes each guest either to the FLV packager or through SendDescription
 * and SendFrame. SendDescription depends on the headers stored by that path or by
 * SeedStreamHeader, so a guest stays undescribed until its tracks have theirs. Where both locks
 * are needed, the guest's output lock is taken first and m_Lock inside it, so new code must not
 * nest them the other way.
 */
#include "web/GuestMediaDistribution.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/CodecTable.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/GuestMonitorChannel.h"
#include "manager/monitors/GuestMonitorChannelsManager.h"
#include "manager/streams/MediaStream.h"
#include "manager/streams/MediaStreamsMap.h"
#include "manager/streams/StreamCodecHeader.h"
#include "platform/os/Clock.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceStatus.h"
#include "transport/PacketsSender.h"
#include "web/GuestSdp.h"
#include "web/RtpPacketizer.h"

namespace tvx
{

namespace
{

constexpr int32_t SERVING_RTSP = 4;
constexpr int32_t PLAYING = 2;
constexpr int32_t PACKAGING_INTERLEAVED = 1;

// Types 1 and 3 take the video path, 2 and 4 the audio path; DistributeGuestDeviceMedia returns at
// once for other types.
bool IsVideoType(int32_t iType)
{
    return iType == 1 || iType == 3;
}

bool IsAudioType(int32_t iType)
{
    return iType == 2 || iType == 4;
}

// A codec outside the table gives -1, which SendFrame takes as "no RTP for this frame".
int32_t GetPayloadType(int32_t iCodec)
{
    return iCodec >= 0 && iCodec < CODEC_TABLE_SIZE ? CodecTable[iCodec].m_iRtpPayloadType : -1;
}

// Whether a decoder can start at this frame: an IDR (H.264) or IRAP (HEVC) unit in it.
bool IsStartFrame(int32_t iCodec, const uint8_t* pFrame, int32_t iSize)
{
    if (iCodec != CODEC_H264 && iCodec != CODEC_HEVC)
    {
        // For other codecs each frame counts as a start, without a look at its bytes.
        return true;
    }
    std::vector<CRtpPacketizer::SNalUnit> Units;
    CRtpPacketizer::SplitNalUnits(pFrame, iSize, Units);
    for (const CRtpPacketizer::SNalUnit& Unit : Units)
    {
        // The unit type sits in the first byte, in the low five bits for H.264 and in bits 1 to 6
        // for HEVC. So 0x65 & 0x1F gives 5, an IDR slice, and (0x26 >> 1) & 0x3F gives 19, inside
        // the 16 to 21 range accepted below.
        const int iType = iCodec == CODEC_H264 ? (Unit.m_pData[0] & 0x1F) : ((Unit.m_pData[0] >> 1) & 0x3F);
        if (iCodec == CODEC_H264 ? iType == 5 : (iType >= 16 && iType <= 21))
        {
            return true;
        }
    }
    return false;
}

// Whether the frame carries a sequence parameter set (H.264) or a video parameter set (HEVC).
bool HasParameterSets(int32_t iCodec, const uint8_t* pFrame, int32_t iSize)
{
    std::vector<CRtpPacketizer::SNalUnit> Units;
    CRtpPacketizer::SplitNalUnits(pFrame, iSize, Units);
    for (const CRtpPacketizer::SNalUnit& Unit : Units)
    {
        // Here 0x67 gives 7 for H.264 and 0x40 gives 32 for HEVC. Any codec but H.264 is read as
        // HEVC, so the caller has to check the codec first.
        if (iCodec == CODEC_H264 ? (Unit.m_pData[0] & 0x1F) == 7 : ((Unit.m_pData[0] >> 1) & 0x3F) == 32)
        {
            return true;
        }
    }
    return false;
}

// The sample rate and channel count an AAC AudioSpecificConfig names; false when it names none.
bool ReadAudioSpecificConfig(const std::string& Config, int32_t& iSampleRate, int32_t& iChannels)
{
    static const int32_t aiRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
    // The object type (5 bits), rate index (4) and channel configuration (4) take 13 bits, so two
    // bytes are the least that can be read.
    if (Config.size() < 2)
    {
        return false;
    }
    const uint8_t by0 = static_cast<uint8_t>(Config[0]);
    const uint8_t by1 = static_cast<uint8_t>(Config[1]);
    // The rate index straddles the two bytes: its top three bits end the first and its last bit
    // begins the second. For 0x12 0x10 that is (2 << 1) | 0 = 4, so 44100 Hz, and the channel
    // field below gives (0x10 >> 3) & 0x0F = 2.
    const int iIndex = ((by0 & 0x07) << 1) | (by1 >> 7);
    // The field can hold up to 15 but the table ends at 12. Index 15 means that an explicit rate
    // follows in the bits, which is not read here, so it is reported as no rate.
    if (iIndex >= static_cast<int>(std::size(aiRates)))
    {
        return false;
    }
    iSampleRate = aiRates[iIndex];
    // This may be 0, when the configuration leaves the channel layout to the stream itself;
    // SendDescription then asks the device status instead.
    iChannels = (by1 >> 3) & 0x0F;
    return true;
}

// Working memory handed to the packetizer. It is per thread because deliveries of different
// streams may build packets at the same time, and it is kept between frames so that it can be
// reused.
thread_local CMemBlockPtr t_Scratch;

} // namespace

// One frame's RTP packets, built once for every interleaved guest of a delivery that counts the
// same clock: their sequence numbers count from 0 and each guest's copy has its own patched in,
// with its channel in the interleaved header in front.
struct CGuestMediaDistribution::SBuiltFrame
{
    bool m_bBuilt = false;
    // The clock the timestamps in m_Bytes were computed with. Audio guests can differ in sample
    // rate, and SendFrame rebuilds the packets when the next guest's clock is not this one.
    int32_t m_iClock = 0;
    // The packets, each behind PREFIX_ROOM bytes for the interleaved header.
    std::vector<uint8_t> m_Bytes;
    // Where each packet starts in m_Bytes (at its prefix room), and its size without the prefix.
    std::vector<std::pair<size_t, int32_t>> m_Packets;
};

// What the write of one packet needs to know about its guest. SendFrame fills it on its stack:
// m_iChannel for interleaved guests, m_pSender for UDP guests, where it also travels as the
// packetizer's void pointer. The pointers are borrowed for that one call.
struct CGuestMediaDistribution::SSendTarget
{
    CGuestMonitorChannel* m_pGuest = nullptr;
    int32_t m_iChannel = 0;
    int32_t m_iMediaType = 0;
    IPacketsSender* m_pSender = nullptr;
};

CGuestMediaDistribution::CGuestMediaDistribution(CMessagingProtocolManagement& Manager)
    : m_Manager(Manager)
    , m_FlvPackager(Manager, *this)
    , m_Push(Manager)
{
}

CGuestMediaDistribution::~CGuestMediaDistribution() = default;

// Finds or creates the state of a stream. Entries are never erased while this object lives and
// each state is its own allocation, so the pointer stays valid after the lock is released; its
// contents must still be touched under m_Lock. Null means the allocation failed, and since the
// slot stays empty the next call tries again.
CGuestMediaDistribution::SStreamState* CGuestMediaDistribution::GetStreamState(const SMediaStreamKey& Key)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    std::unique_ptr<SStreamState>& State = m_Streams[Key];
    if (!State)
    {
        State.reset(new (std::nothrow) SStreamState());
    }
    return State.get();
}

bool CGuestMediaDistribution::GetStreamHeader(const SMediaStreamKey& Key, int32_t& iCodec,
                                              std::string& Header)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // A lookup with find, so that asking about an unknown stream does not create an entry for it.
    const auto Found = m_Streams.find(Key);
    const uint8_t* pHeader = nullptr;
    const int32_t iSize =
        Found != m_Streams.end() && Found->second ? Found->second->m_Header.GetHeader(&pHeader) : 0;
    if (iSize <= 0 || pHeader == nullptr)
    {
        return false;
    }
    iCodec = Found->second->m_Header.m_iCodec;
    // Copied while the lock is held, because a delivery may rebuild the header as soon as it is
    // released.
    Header.assign(reinterpret_cast<const char*>(pHeader), static_cast<size_t>(iSize));
    return true;
}

void CGuestMediaDistribution::SeedStreamHeader(const SMediaStreamKey& Key)
{
    CMediaStreamsMap* pStreams = m_Manager.GetMediaStreams();
    CStickyPtr<CMediaStream> Stream;
    if (pStreams == nullptr || pStreams->GetMediaStream(Key, Stream) == nullptr)
    {
        return;
    }
    const int32_t iCodec = Stream->GetChannelCodec(0);
    CMemBlockPtr Header;
    // The header is copied out before m_Lock is taken. Deliveries take m_Lock while already under
    // their stream's lock, so reaching into a stream with m_Lock held would reverse that order and
    // could deadlock.
    const int32_t iSize = Stream->CopyCodecHeader(0, Header);
    SStreamState* pState = GetStreamState(Key);
    if (iSize <= 0 || pState == nullptr)
    {
        return;
    }
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    SStreamCodecHeader& Own = pState->m_Header;
    // A header already held for the same codec wins, since it may come from the stream's own,
    // newer frames. One for another codec is replaced.
    if ((Own.m_iCodec == iCodec && Own.GetHeader(nullptr) > 0) ||
        !Own.m_HeaderBlock.Assign(Header.GetData(), iSize))
    {
        return;
    }
    Own.m_iCodec = iCodec;
    // Points into the block the state owns, not into the local Header, which is gone after the
    // return.
    Own.m_pHeader = Own.m_HeaderBlock.GetData();
    Own.m_iHeaderSize = iSize;
    Own.m_bComplete = true;
    Own.m_bRecordCurrent = true;
}

// Returns 0 for an unknown media type or for audio without a guest, and SendFrame sends nothing at
// a clock of 0. The audio rate is first set at admission and later corrected by SendDescription,
// so it can change once in a guest's life before media flows.
int32_t CGuestMediaDistribution::GetClockRate(CGuestMonitorChannel* pGuest, int32_t iMediaType)
{
    if (IsVideoType(iMediaType))
    {
        return CGuestSdp::VIDEO_CLOCK_RATE;
    }
    return IsAudioType(iMediaType) && pGuest != nullptr ? pGuest->GetAudioSampleRate() : 0;
}

bool CGuestMediaDistribution::SendBehindMedia(CGuestMonitorChannel* pGuest,
                                              CMessagingConnectionContext* pContext, const std::string& Text)
{
    if (pContext == nullptr)
    {
        return false;
    }
    // Without a guest there is no output buffer to stay behind, so the text goes straight to the
    // connection with no lock.
    if (pGuest == nullptr)
    {
        return pContext->SendRawMessage(reinterpret_cast<const uint8_t*>(Text.data()),
                                        static_cast<int32_t>(Text.size()), nullptr);
    }
    // The lock covers the queueing only and ends before the flush. The result likewise tells
    // whether the text was queued, not whether the flush got it out.
    bool bSent = false;
    {
        CMutualExclusionLock Lock(pGuest->GetOutputLock(), INFINITE_TIMEOUT);
        bSent = QueueBehindMedia(pContext, Text);
    }
    pGuest->FlushSendBuffer();
    return bSent;
}

bool CGuestMediaDistribution::QueueBehindMedia(CMessagingConnectionContext* pContext, const std::string& Text)
{
    return pContext != nullptr && pContext->SendRawMessage(reinterpret_cast<const uint8_t*>(Text.data()),
                                                           static_cast<int32_t>(Text.size()), nullptr);
}

void CGuestMediaDistribution::DistributeGuestDeviceMedia(const SMediaPacketDescriptor& Descriptor,
                                                         CMediaStream* pStream,
                                                         const SMediaStreamTargetList& Targets)
{
    TVX_STATE_SCOPE("MPM::DGDM");
    const int32_t iMediaType = Descriptor.m_iMediaType;
    CGuestMonitorChannelsManager* pGuests = m_Manager.GetGuestMonitorChannels();
    if ((!IsVideoType(iMediaType) && !IsAudioType(iMediaType)) || pGuests == nullptr || pStream == nullptr)
    {
        return;
    }
    SMediaStreamKey Key;
    Key.Assign(Descriptor);
    SStreamState* pState = GetStreamState(Key);
    if (pState == nullptr)
    {
        return;
    }
    const int32_t iCodec = pStream->GetChannelCodec(0);
    // The whole frame this packet is or completes.
    const uint8_t* pFrame = nullptr;
    int32_t iFrame = 0;
    const uint32_t uiEdges = MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT;
    // Counting at the first fragment counts a frame once, however many packets it takes and even
    // if it never completes.
    if ((Descriptor.m_uiFlags & MEDIA_FLAG_FIRST_FRAGMENT) != 0)
    {
        pStream->CountGuestFrame();
    }
    // A packet with both edge flags is a whole frame and is used where it lies. Any other goes to
    // the stream's assembler, and the call ends there unless this packet completed the frame.
    if ((Descriptor.m_uiFlags & uiEdges) == uiEdges)
    {
        pFrame = Descriptor.m_pPayload;
        iFrame = static_cast<int32_t>(Descriptor.m_uiPayloadLength);
    }
    else
    {
        TVX_STATE_SCOPE("stitch");
        if (!pStream->AddFrameFragment(Descriptor, nullptr))
        {
            return;
        }
        pFrame = pStream->GetAssembledFrame(&iFrame);
    }
    if (pFrame == nullptr || iFrame <= 0)
    {
        return;
    }
    {
        // The codec header as this stream's own frames carry it (parameter sets, the ADTS header),
        // kept here so that a description never reaches into a stream from another's delivery.
        SMediaPacketDescriptor Frame = Descriptor;
        // The copy shows the assembled frame as one unfragmented packet; the descriptor itself
        // describes only the fragment that completed it.
        Frame.m_pPayload = pFrame;
        Frame.m_uiPayloadLength = static_cast<uint32_t>(iFrame);
        Frame.m_uiFlags |= uiEdges;
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        // A header of the previous codec must not be paired with the new codec's number. Both
        // change under one hold of m_Lock, so GetStreamHeader sees either the old pair or no
        // header.
        if (pState->m_Header.m_iCodec != iCodec)
        {
            pState->m_Header.m_bRecordCurrent = false;
            pState->m_Header.m_bComplete = false;
            pState->m_Header.m_iCodec = iCodec;
            pState->m_Header.m_pHeader = nullptr;
            pState->m_Header.m_iHeaderSize = 0;
        }
        // Video records are rebuilt from frames that carry their sets; one seeded from the stream
        // stays until then.
        if (iCodec == CODEC_AAC
                ? pState->m_Header.GetHeader(nullptr) <= 0
                : (iCodec == CODEC_H264 || iCodec == CODEC_HEVC) && HasParameterSets(iCodec, pFrame, iFrame))
        {
            // AAC is read only while no header is held. Video is read again whenever parameter
            // sets pass, so that guests who join later are described with the current ones.
            pState->m_Header.ExtractStreamHeader(Frame, nullptr);
        }
    }

    // The frame's guests, looked up under one hold of the registry's lock.
    std::vector<int32_t> GuestIDs;
    std::vector<CStickyPtr<CGuestMonitorChannel>> Guests;
    for (const SMediaStreamTargetKey& Target : Targets)
    {
        if (Target.m_iKind == emstkGuest)
        {
            GuestIDs.push_back(Target.m_iMonitorID);
        }
    }
    std::sort(GuestIDs.begin(), GuestIDs.end());
    pGuests->FindChannels(GuestIDs, Guests);
    // Starts empty for each frame and is handed to the RTSP guests in turn: the first interleaved
    // one fills it and the others copy from it. Shared goes to the FLV packager in the same way.
    SBuiltFrame Built;
    CGuestFlvPackager::SSharedFrame Shared;
    for (const CStickyPtr<CGuestMonitorChannel>& Guest : Guests)
    {
        const int32_t iServingMode = Guest->GetServingMode();
        CStickyPtr<CMessagingConnectionContext> Context;
        if ((iServingMode != SERVING_RTSP && iServingMode != CGuestFlvPackager::SERVING_RTMP &&
             iServingMode != CGuestFlvPackager::SERVING_HTTP_FLV) ||
            Guest->GetConnectionContext(Context) == nullptr)
        {
            continue;
        }
        if (iServingMode != SERVING_RTSP)
        {
            m_FlvPackager.SendFrame(Guest.Get(), Context.Get(), iMediaType, iCodec, pFrame, iFrame,
                                    Descriptor.m_ui64Timestamp, Shared);
            continue;
        }
        // The description is sent from the media path because it needs headers that may arrive
        // only with the frames. On failure the guest stays undescribed and its next frame tries
        // again, and the flush sends the answer now instead of leaving it to wait for merging.
        if (!Guest->IsDescribed())
        {
            const bool bDescribed = SendDescription(Guest.Get(), Context.Get());
            Guest->FlushSendBuffer();
            if (!bDescribed)
            {
                continue;
            }
        }
        // A track that a push server refused has no channel index any more.
        if (Guest->GetPlayState() != PLAYING ||
            (IsVideoType(iMediaType) ? Guest->GetVideoChannelIndex() : Guest->GetAudioChannelIndex()) < 0)
        {
            continue;
        }
        // This check comes after the play state, so a start frame that passes before the guest
        // plays does not mark its video as started. Audio has no such gate.
        if (IsVideoType(iMediaType) && !Guest->IsVideoStarted())
        {
            if (!IsStartFrame(iCodec, pFrame, iFrame))
            {
                continue;
            }
            Guest->SetVideoStarted(true);
        }
        SendFrame(Guest.Get(), iMediaType, iCodec, pFrame, iFrame, Descriptor.m_ui64Timestamp, Built);
    }
    // Also reached when the frame had no guests, but not for a packet that left its frame
    // incomplete.
    pStream->SetReferenceTimestamp(Descriptor.m_ui64Timestamp);
}

// Works in two steps: first it collects what both tracks need, then it writes the SDP sections and
// sends them. Any false return comes before the guest is marked described, which is what lets the
// caller try again on a later frame.
bool CGuestMediaDistribution::SendDescription(CGuestMonitorChannel* pGuest,
                                              CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("RTSP header");
    // Both tracks' deliveries may get here at once: one answer only.
    CMutualExclusionLock Lock(pGuest->GetOutputLock(), INFINITE_TIMEOUT);
    if (pGuest->IsDescribed())
    {
        return true;
    }
    const int32_t iDeviceID = pGuest->GetDeviceID();
    const int32_t iVideo = pGuest->GetVideoChannelIndex();
    const int32_t iAudio = pGuest->GetAudioChannelIndex();
    CCaptureDeviceStatus Status;
    m_Manager.GetLastDeviceStatus(iDeviceID, Status);
    CGuestMonitorChannelsManager* pGuests = m_Manager.GetGuestMonitorChannels();
    std::string Sdp;
    // An outgoing conversation may not know its local address: the origin then names none.
    const std::string Local = pContext->GetLocalAddressText().empty() && !pContext->IsServerSide()
                                  ? std::string("0.0.0.0")
                                  : pContext->GetLocalAddressText();
    if (pGuests == nullptr ||
        !CGuestSdp::BuildSession(pGuest->GetGuestID(), Local, pGuest->GetRequestUrl(), Sdp))
    {
        return false;
    }
    const std::string Remote = pContext->GetPeerAddressText();
    // Declared outside the audio branch because Audio.m_pConfig points into it until
    // AppendAudioSection has run.
    std::string AudioHeader;
    int32_t iAudioCodec = 0;
    SGuestSdpAudio Audio;
    if (iAudio >= 0)
    {
        int32_t iRate = 0;
        int32_t iChannels = 0;
        // The key is device, media type (2 for audio, 1 for video) and channel index. An audio
        // header that is missing, not AAC or unreadable holds back the whole description, video
        // included, so a guest that asked for both tracks never gets an SDP with one.
        if (!GetStreamHeader({iDeviceID, 2, iAudio}, iAudioCodec, AudioHeader) || iAudioCodec != CODEC_AAC ||
            !ReadAudioSpecificConfig(AudioHeader, iRate, iChannels))
        {
            return false;
        }
        Audio.m_iPayloadType = GetPayloadType(iAudioCodec);
        Audio.m_iBitrate = Status.GetAudioChannelBitrate(iAudio);
        Audio.m_iSampleRate = iRate;
        Audio.m_iChannels = iChannels > 0 ? iChannels : Status.GetAudioChannelNumberOfChannels(iAudio);
        Audio.m_pConfig = reinterpret_cast<const uint8_t*>(AudioHeader.data());
        Audio.m_iConfigSize = static_cast<int32_t>(AudioHeader.size());
    }
    SGuestSdpVideo Video;
    if (iVideo >= 0)
    {
        std::string VideoHeader;
        // The operands run from left to right: GetStreamHeader must fill in the codec and the
        // header before the second call reads them.
        if (!GetStreamHeader({iDeviceID, 1, iVideo}, Video.m_iCodec, VideoHeader) ||
            !CGuestMonitorChannel::GetSDPVideoCodecConfigurationFormat(
                Video.m_iCodec, reinterpret_cast<const uint8_t*>(VideoHeader.data()),
                static_cast<int32_t>(VideoHeader.size()), Video.m_Format))
        {
            return false;
        }
        Video.m_iPayloadType = GetPayloadType(Video.m_iCodec);
        Video.m_iBitrate = Status.GetVideoChannelBitrate(iVideo, 0);
        Video.m_iFrameRate = Status.GetVideoChannelRequestedFrameRate(iVideo, 0);
        Status.GetVideoChannelImageSize(iVideo, 0, Video.m_iWidth, Video.m_iHeight);
    }
    if (iAudio >= 0)
    {
        // Port pairs are taken only once both headers are known; otherwise each frame that finds a
        // header missing would use up another pair.
        Audio.m_iPort = pGuests->AllocatePortPair();
        if (!CGuestSdp::AppendAudioSection(Audio, Remote, Sdp))
        {
            return false;
        }
    }
    if (iVideo >= 0)
    {
        Video.m_iPort = pGuests->AllocatePortPair();
        if (!CGuestSdp::AppendVideoSection(Video, Remote, Sdp))
        {
            return false;
        }
    }
    if (iAudio >= 0)
    {
        // From here on this is the RTP clock GetClockRate returns, so the timestamps count at the
        // rate the SDP announces, even if the device status named another at admission.
        pGuest->SetAudioSampleRate(Audio.m_iSampleRate);
    }
    if (!pContext->IsServerSide())
    {
        m_Push.SendAnnounce(pGuest, pContext, Sdp);
        return true;
    }
    // The answer may leave long after the request, so it carries the CSeq kept from the DESCRIBE
    // to let the client match them. Content-Length counts the SDP bytes only.
    const std::string Answer =
        "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(pGuest->GetDescribeCSeq()) +
        "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(Sdp.size()) + "\r\n\r\n" +
        Sdp;
    // The output lock is already held here, so the text is only queued; DistributeGuestDeviceMedia
    // flushes after this method returns.
    if (!QueueBehindMedia(pContext, Answer))
    {
        return false;
    }
    // Set only after the answer was queued. Set earlier, a failed write would leave the client
    // without an answer, as later frames would skip the description.
    pGuest->SetDescribed(true);
    pGuest->CountSentPacket(static_cast<int32_t>(Answer.size()));
    return true;
}

bool CGuestMediaDistribution::KeepPacket(void* pTarget, uint8_t* pPacket, int32_t iSize)
{
    SBuiltFrame& Frame = *static_cast<SBuiltFrame*>(pTarget);
    // An offset and not a pointer, because m_Bytes may move as it grows. A first packet of 1000
    // bytes starts at 0 and the second at 1000 + PREFIX_ROOM. The packetizer must leave that many
    // readable bytes in front of pPacket, as they are copied too.
    const size_t uAt = Frame.m_Bytes.size();
    Frame.m_Bytes.insert(Frame.m_Bytes.end(), pPacket - CRtpPacketizer::PREFIX_ROOM, pPacket + iSize);
    Frame.m_Packets.emplace_back(uAt, iSize);
    return true;
}

// Tries for a block up to three times: as the buffer stands, after a flush, and, once failures
// have piled up, after emptying the buffer. On false nothing was written.
bool CGuestMediaDistribution::WriteInterleaved(const SSendTarget& Target, const uint8_t* pPacket,
                                               int32_t iSize, uint16_t uiSequence)
{
    CGuestMonitorChannel* pGuest = Target.m_pGuest;
    CSafeStreamBuffer* pBuffer = pGuest->GetOutputBuffer();
    // Four bytes of framing precede the packet: 1000 bytes of RTP need a block of 1004, with
    // 0x03E8 in the length field.
    const int32_t iBlock = iSize + 4;
    uint8_t* pBlock = pBuffer->AllocateBlock(iBlock);
    if (pBlock == nullptr)
    {
        pGuest->FlushSendBuffer();
        pBlock = pBuffer->AllocateBlock(iBlock);
    }
    if (pBlock == nullptr)
    {
        // With FAILURES_BEFORE_RESET at 3, the first two failures in a row give up the packet, and
        // the third empties the buffer and tries once more. A successful write sets the count
        // back, so only consecutive failures add up.
        const int32_t iFailures = pGuest->CountOutputFailure();
        CStickyPtr<ILogger> Logger;
        LogRecordIfEnabled(pGuest->GetLogger(Logger), ellWarning, L"Cannot write RTP TCP block",
                           [&](SLogRecord& Record)
                           {
                               Record.AddTextParameter(
                                   L"Channel Type", IsVideoType(Target.m_iMediaType) ? L"Video" : L"Audio");
                               Record.AddTextParameter(L"Output", L"Sending Buffer");
                               Record.AddIntParameter(L"Sending allocation errors", iFailures);
                               Record.AddIntParameter(L"Available write size",
                                                      pBuffer->GetLargestFreeBlockSize());
                               Record.AddIntParameter(L"Packet size", iBlock);
                           });
        if (iFailures >= FAILURES_BEFORE_RESET)
        {
            pGuest->ResetOutputBuffer();
            pBlock = pBuffer->AllocateBlock(iBlock);
        }
    }
    if (pBlock == nullptr)
    {
        return false;
    }
    // Interleaved framing (RFC 2326 10.12): '$', the channel, the 16-bit length.
    pBlock[0] = '$';
    pBlock[1] = static_cast<uint8_t>(Target.m_iChannel);
    WriteUInt16BE(pBlock + 2, static_cast<uint16_t>(iSize));
    memcpy(pBlock + 4, pPacket, static_cast<size_t>(iSize));
    // Bytes 2 and 3 of an RTP header hold the sequence number. It has to be written after the
    // copy, which would overwrite it, and it goes into the guest's block so that the shared packet
    // stays as built.
    WriteUInt16BE(pBlock + 4 + 2, uiSequence);
    pGuest->CommitOutputBlock(pBlock, iBlock);
    pGuest->ClearOutputFailures();
    return true;
}

bool CGuestMediaDistribution::SendDatagram(void* pTarget, uint8_t* pPacket, int32_t iSize)
{
    const SSendTarget& Target = *static_cast<const SSendTarget*>(pTarget);
    // A datagram the socket refuses is lost like any other; the frame goes on.
    Target.m_pSender->Send(pPacket, iSize, nullptr, nullptr);
    return true;
}

void CGuestMediaDistribution::SendFrame(CGuestMonitorChannel* pGuest, int32_t iMediaType, int32_t iCodec,
                                        const uint8_t* pFrame, int32_t iSize, uint64_t ui64Timestamp,
                                        SBuiltFrame& Built)
{
    TVX_STATE_SCOPE("RTSP");
    const int32_t iClock = GetClockRate(pGuest, iMediaType);
    const int32_t iPayloadType = GetPayloadType(iCodec);
    if (iClock <= 0 || iPayloadType < 0)
    {
        return;
    }
    SRtpPacketHeader Header;
    Header.m_iPayloadType = iPayloadType;
    Header.m_uiTimestamp = CRtpPacketizer::ToRtpTime(ui64Timestamp, iClock);
    Header.m_uiSsrc = static_cast<uint32_t>(pGuest->GetDeviceID());
    SSendTarget Target;
    Target.m_pGuest = pGuest;
    Target.m_iMediaType = iMediaType;
    // Works on a local copy that is stored back at the end. With 500 next and three packets, the
    // guest gets 500 to 502 and 503 is stored. If the second finds no room, 502 is stored and the
    // receiver sees 501 as lost. The 16-bit counter wraps from 65535 to 0, as RTP expects.
    uint16_t uiSequence = pGuest->GetNextSequenceNumber(iMediaType);
    const bool bAudio = IsAudioType(iMediaType);
    if (pGuest->GetPackaging() == PACKAGING_INTERLEAVED)
    {
        // Every guest of the stream shares the device (the SSRC), the payload type and, at one
        // clock, the timestamp: only the sequence numbers and the channel differ.
        if (!Built.m_bBuilt || Built.m_iClock != iClock)
        {
            Built.m_bBuilt = true;
            Built.m_iClock = iClock;
            Built.m_Bytes.clear();
            Built.m_Packets.clear();
            // A throwaway counter: the numbers built from it are replaced by WriteInterleaved for
            // each guest.
            uint16_t uiFirst = 0;
            if (bAudio)
            {
                CRtpPacketizer::PacketizeAacFrame(Header, uiFirst, pFrame, iSize, t_Scratch, KeepPacket,
                                                  &Built);
            }
            else
            {
                CRtpPacketizer::PacketizeVideoFrame(iCodec, Header, uiFirst, pFrame, iSize, t_Scratch,
                                                    KeepPacket, &Built);
            }
        }
        Target.m_iChannel = pGuest->GetInterleavedChannel(iMediaType);
        {
            // Held across the whole frame, so that an RTSP reply sent through SendBehindMedia
            // cannot land between its packets.
            CMutualExclusionLock Lock(pGuest->GetOutputLock(), INFINITE_TIMEOUT);
            // A packet without room ends the frame for this guest; its number is spent.
            for (const auto& [uAt, iPacket] : Built.m_Packets)
            {
                if (!WriteInterleaved(Target, Built.m_Bytes.data() + uAt + CRtpPacketizer::PREFIX_ROOM,
                                      iPacket, uiSequence++))
                {
                    break;
                }
            }
        }
        pGuest->FlushMergedSendBuffer(GetMonotonicMicroseconds());
    }
    else
    {
        CStickyPtr<IPacketsSender> Sender;
        Target.m_pSender = pGuest->GetPacketsSender(iMediaType, Sender);
        // Returning here leaves the guest's sequence counter untouched, so the frame leaves no gap
        // in its numbering.
        if (Target.m_pSender == nullptr)
        {
            CStickyPtr<ILogger> Logger;
            LogRecordIfEnabled(pGuest->GetLogger(Logger), ellWarning, L"Missing guest monitor packets sender",
                               [&](SLogRecord& Record)
                               { Record.AddIntParameter(L"Monitor ID", pGuest->GetGuestID()); });
            return;
        }
        if (bAudio)
        {
            CRtpPacketizer::PacketizeAacFrame(Header, uiSequence, pFrame, iSize, t_Scratch, SendDatagram,
                                              &Target);
        }
        else
        {
            CRtpPacketizer::PacketizeVideoFrame(iCodec, Header, uiSequence, pFrame, iSize, t_Scratch,
                                                SendDatagram, &Target);
        }
    }
    pGuest->SetNextSequenceNumber(iMediaType, uiSequence);
    pGuest->CountSentPacket(iSize);
}

} // namespace tvx
