/*
 * Carries one guest viewer's media towards its connection and keeps the session state that the
 * serving code reads. Packets pass through the packet buffer in four steps: prepare, commit, peek,
 * consume. Connection bytes are written to the output buffer under the output lock, and a merged
 * or immediate flush moves them on to the viewer's context. m_Lock guards the flushing, the
 * context pointer and the name and URL texts. A reset of the output buffer needs both locks, the
 * output lock taken first, so code that holds m_Lock must not go on to wait for the output lock.
 */
#include "manager/monitors/GuestMonitorChannel.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Base64.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/StateScope.h"
#include "foundation/TextUtilities.h"
#include "manager/monitors/GuestMonitorChannelsManager.h"
#include "manager/streams/StreamCodecHeader.h"
#include "platform/statereport/StateReport.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MediaEnumerations.h"
#include "transport/PacketsSender.h"

namespace tvx
{

namespace
{

// Live and playback types count as one track, so both get the same sender, clock, interleaved
// channel and sequence number.
bool IsVideoChannelType(int32_t iChannelType)
{
    return iChannelType == emtVideo || iChannelType == emtPlaybackVideo;
}

bool IsAudioChannelType(int32_t iChannelType)
{
    return iChannelType == emtAudio || iChannelType == emtPlaybackAudio;
}

// A 16-bit big-endian length at iOffset; false when the two bytes lie beyond the record.
bool ReadLength(const uint8_t* pRecord, int32_t iSize, int64_t iOffset, int64_t* piLength)
{
    // Both bytes must fit: in a record of 40 bytes, 38 is the last offset accepted. The 64-bit
    // offset keeps the sum from overflowing.
    if (iOffset < 0 || iOffset + 2 > iSize)
    {
        return false;
    }
    *piLength = (int64_t{pRecord[iOffset]} << 8) | pRecord[iOffset + 1];
    return true;
}

// The parameter set of iLength bytes at iOffset in Base64; false when it runs beyond the record.
bool EncodeSet(const uint8_t* pRecord, int32_t iSize, int64_t iOffset, int64_t iLength, std::string& sText)
{
    // The length comes from a 16-bit field, so the 64-bit sum cannot overflow. A set that ends
    // exactly at the record's end is accepted.
    if (iOffset + iLength > iSize)
    {
        return false;
    }
    Base64EncodeToString(pRecord + iOffset, static_cast<size_t>(iLength), sText);
    return true;
}

bool FormatAvc(const uint8_t* pRecord, int32_t iSize, std::string& sFormat)
{
    // Version, profile, compatibility, level, length size, count, then the first SPS length.
    int64_t iSpsLength = 0;
    int64_t iPpsLength = 0;
    std::string sProfile;
    std::string sSps;
    std::string sPps;
    // With an SPS of 20 bytes, its length is at 6, the set at 8 to 27, the PPS count at 28 and the
    // PPS length at 29. Only the first SPS and the first PPS are used.
    if (!ReadLength(pRecord, iSize, 6, &iSpsLength) || !EncodeSet(pRecord, iSize, 8, iSpsLength, sSps))
    {
        return false;
    }
    // One count byte after the SPS, then the first PPS.
    const int64_t iPpsAt = 8 + iSpsLength + 1;
    if (!ReadLength(pRecord, iSize, iPpsAt, &iPpsLength) ||
        !EncodeSet(pRecord, iSize, iPpsAt + 2, iPpsLength, sPps))
    {
        return false;
    }
    // The three bytes after the version (profile, compatibility, level) form the profile-level-id:
    // 0x64, 0x00, 0x1F give the six digits 64001F.
    BytesToHexString(pRecord + 1, 3, 1, sProfile);
    sFormat =
        "packetization-mode=1;profile-level-id=" + sProfile + ";sprop-parameter-sets=" + sSps + "," + sPps;
    return true;
}

// Walks the record from one set to the next, since each set's place depends on the lengths before
// it. The text is built aside and handed over only when all three sets were read.
bool FormatHevc(const uint8_t* pRecord, int32_t iSize, std::string& sFormat)
{
    // The first three arrays each hold one set: VPS, SPS, PPS. The first unit's length is at 26;
    // each further array adds its type byte and two-byte count before the next length.
    static const char* const aszNames[3] = {"sprop-vps=", ";sprop-sps=", ";sprop-pps="};
    std::string sText;
    std::string sSet;
    int64_t iLengthAt = 26;
    for (int i = 0; i < 3; ++i)
    {
        int64_t iLength = 0;
        if (!ReadLength(pRecord, iSize, iLengthAt, &iLength) ||
            !EncodeSet(pRecord, iSize, iLengthAt + 2, iLength, sSet))
        {
            return false;
        }
        sText += aszNames[i];
        sText += sSet;
        // Skips the length field, the set and the next array's three bytes: a VPS of 24 bytes
        // moves the offset from 26 to 55. The step after the PPS is not read, so the record may
        // end right there.
        iLengthAt += 2 + iLength + 3;
    }
    sFormat = std::move(sText);
    return true;
}

} // namespace

// Either buffer may be null when it could not be made, so the methods that use them test for that
// first.
CGuestMonitorChannel::CGuestMonitorChannel()
    : m_pPacketBuffer(CreateSendBuffer())
    , m_pOutputBuffer(CreateSendBuffer())
{
}

CGuestMonitorChannel::~CGuestMonitorChannel()
{
    m_Context = nullptr;
    if (m_pPacketBuffer != nullptr)
    {
        // Gives up the channel's own reference only; a context that still holds the output buffer
        // keeps it alive.
        m_pPacketBuffer->Release();
        m_pPacketBuffer = nullptr;
    }
    if (m_pOutputBuffer != nullptr)
    {
        m_pOutputBuffer->Release();
        m_pOutputBuffer = nullptr;
    }
    ReleaseSender(m_pVideoSender);
    ReleaseSender(m_pAudioSender);
    ReleaseSender(m_pControlSender);
}

CSafeStreamBuffer* CGuestMonitorChannel::CreateSendBuffer()
{
    // Thread-counted: the viewer's context may keep a reference on the output buffer.
    CSafeStreamBuffer* pBuffer = new (std::nothrow) AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    if (pBuffer == nullptr)
    {
        FatalProgramError("Failed to create guest monitor send buffer");
        return nullptr;
    }
    // The new object starts at count 0; this is the reference that the channel owns and its
    // destructor releases.
    pBuffer->AddRef();
    if (!pBuffer->Resize(SEND_BUFFER_SIZE))
    {
        FatalProgramError("Failed to size guest monitor send buffer");
    }
    return pBuffer;
}

void CGuestMonitorChannel::ReleaseSender(IPacketsSender*& pSender)
{
    if (pSender != nullptr)
    {
        // Disconnected while the reference still keeps the sender alive. ReplaceSender, by
        // contrast, only drops its reference and leaves the old sender connected.
        pSender->Disconnect();
        pSender->Release();
        pSender = nullptr;
    }
}

// The new sender is referenced before the old one is released, so setting the same sender again
// cannot destroy it in between. Null simply removes the member's sender.
void CGuestMonitorChannel::ReplaceSender(IPacketsSender*& pMember, IPacketsSender* pSender)
{
    if (pSender != nullptr)
    {
        pSender->AddRef();
    }
    IPacketsSender* pOld = pMember;
    pMember = pSender;
    if (pOld != nullptr)
    {
        pOld->Release();
    }
}

void CGuestMonitorChannel::SetLogger(ILogger* pLogger)
{
    m_Logger = pLogger;
}

// ---- Context ----

void CGuestMonitorChannel::SetConnectionContext(CMessagingConnectionContext* pContext)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_Context = pContext;
}

// The holder takes its own reference under the lock, so the context stays valid for the caller
// even when another thread detaches it right afterwards.
CMessagingConnectionContext*
CGuestMonitorChannel::GetConnectionContext(CStickyPtr<CMessagingConnectionContext>& Holder)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    Holder = m_Context;
    return Holder.Get();
}

void CGuestMonitorChannel::DetachConnectionContext(CMessagingConnectionContext* pContext)
{
    CStickyPtr<CMessagingConnectionContext> Detached;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        // The end of an earlier connection must not take away the context that has replaced it, so
        // only a matching pointer detaches.
        if (pContext == nullptr || m_Context.Get() != pContext)
        {
            return;
        }
        Detached = std::move(m_Context);
    }
    // The last reference may go here, outside the channel's lock.
}

// ---- Session ----

void CGuestMonitorChannel::Reset()
{
    m_iLastPacketSize = 0;
    m_iLargestPacketSize = 0;
    m_iPacketsSent = 0;
    m_ui64BytesSent = 0;
    // The intervals go back to 0 while the rates stay, so they have values again only after the
    // next SetVideoFrameRate or SetAudioSampleRate.
    m_iVideoFrameInterval = 0;
    m_iAudioFrameDuration = 0;
    m_iLongestFrameInterval = 0;
    m_iVideoInterleavedChannel = 0;
    m_iAudioInterleavedChannel = 0;
    m_iQueuedBlocks = 0;
    m_iAllocationFailures = 0;
    m_iRtmpStreamID = 0;
    m_iPushState = 0;
    ClearPendingHeader();
    // A newly made channel has these flags at 1; after a reset they read 0 until set again.
    std::fill(std::begin(m_abyServingFlags), std::end(m_abyServingFlags), 0);
    m_pCurrentSource = nullptr;
    m_iOutputFailures = 0;
    m_uiVideoSequence = 0;
    m_uiAudioSequence = 0;
    m_bDescribed = false;
    m_bVideoStarted = false;
    m_FlvProgress = SFlvProgress();
    if (m_pPacketBuffer != nullptr)
    {
        m_pPacketBuffer->Reset();
    }
    if (m_pOutputBuffer != nullptr)
    {
        m_pOutputBuffer->Reset();
    }
    // The noted ranges describe bytes that the buffer has just dropped, so they go with it.
    m_OutputBlocks.clear();
}

void CGuestMonitorChannel::ResetTrackTimings()
{
    // Both tracks restart together. Reset leaves these timers alone, so a new session has to call
    // this itself.
    m_VideoTrackTimer.Start();
    m_AudioTrackTimer.Start();
}

void CGuestMonitorChannel::CountSentPacket(int32_t iSize)
{
    ++m_iPacketsSent;
    m_ui64BytesSent += static_cast<uint64_t>(static_cast<int64_t>(iSize));
    m_iLastPacketSize = iSize;
    m_iLargestPacketSize = std::max(m_iLargestPacketSize, iSize);
}

void CGuestMonitorChannel::SetPendingHeader(const uint8_t* pData, int32_t iSize)
{
    // Only the address is kept, so the bytes must stay valid until ClearPendingHeader or Reset.
    m_pPendingHeader = pData;
    m_iPendingHeaderSize = iSize;
    m_bHeaderPending = true;
}

const uint8_t* CGuestMonitorChannel::GetPendingHeader(int32_t* piSize) const
{
    if (piSize != nullptr)
    {
        *piSize = m_bHeaderPending ? m_iPendingHeaderSize : 0;
    }
    return m_bHeaderPending ? m_pPendingHeader : nullptr;
}

void CGuestMonitorChannel::ClearPendingHeader()
{
    m_pPendingHeader = nullptr;
    m_iPendingHeaderSize = 0;
    m_bHeaderPending = false;
}

// ---- Timing ----

void CGuestMonitorChannel::SetVideoFrameRate(int32_t iRate)
{
    if (iRate <= 0)
    {
        return;
    }
    m_iVideoFrameRate = iRate;
    // Whole milliseconds, rounded down: 25 frames a second give 40, 30 give 33, and a rate above
    // 1000 gives 0.
    m_iVideoFrameInterval = 1000 / iRate;
    // The longest interval only grows until Reset: going from 10 to 25 frames a second leaves it
    // at 100.
    m_iLongestFrameInterval = std::max(m_iLongestFrameInterval, m_iVideoFrameInterval);
}

void CGuestMonitorChannel::SetAudioSampleRate(int32_t iRate)
{
    // The rate comes from a device's status: a rate of 0 or less would divide by zero or give a
    // negative duration.
    if (iRate <= 0)
    {
        return;
    }
    m_iAudioSampleRate = iRate;
    // The milliseconds that 1024 samples last, rounded down: 48000 gives 21 and 8000 gives 128.
    m_iAudioFrameDuration = 1024000 / iRate;
    m_iLongestFrameInterval = std::max(m_iLongestFrameInterval, m_iAudioFrameDuration);
}

int32_t CGuestMonitorChannel::GetTrackClockRate(int32_t iChannelType) const
{
    if (IsVideoChannelType(iChannelType))
    {
        return VIDEO_CLOCK_RATE;
    }
    // The audio clock is 0 until SetAudioSampleRate has accepted a rate.
    return IsAudioChannelType(iChannelType) ? m_iAudioSampleRate : 0;
}

// ---- Serving state ----

void CGuestMonitorChannel::SetServingMode(int32_t iMode)
{
    m_iServingMode = iMode;
    // Modes 1 to 3 force packaging 1 over an earlier choice. Mode 4 takes 2 only when nothing was
    // chosen, so a packaging of 1 set before it stays. Other modes leave the packaging as it is.
    if (iMode >= 1 && iMode <= 3)
    {
        m_iPackagingKind = 1;
    }
    else if (iMode == 4 && m_iPackagingKind == 0)
    {
        m_iPackagingKind = 2;
    }
}

void CGuestMonitorChannel::SetPackaging(int32_t iKind)
{
    // Other kinds are ignored, so a packaging once chosen cannot go back to 0.
    if (iKind == 1 || iKind == 2)
    {
        m_iPackagingKind = iKind;
    }
}

void CGuestMonitorChannel::SetServingFlag(int32_t iFlag, uint8_t byValue)
{
    if (iFlag >= 0 && iFlag < SERVING_FLAGS)
    {
        m_abyServingFlags[iFlag] = byValue;
    }
}

uint8_t CGuestMonitorChannel::GetServingFlag(int32_t iFlag) const
{
    return iFlag >= 0 && iFlag < SERVING_FLAGS ? m_abyServingFlags[iFlag] : 0;
}

bool CGuestMonitorChannel::IsInterleavedRTPReady() const
{
    // Both channel indexes must be set (they start at -1), so a guest with video alone is not
    // ready.
    return m_iVideoChannelIndex >= 0 && m_iAudioChannelIndex >= 0 && m_iPackagingKind == 1 &&
           m_iServingMode != 4;
}

// ---- RTSP transport ----

int32_t CGuestMonitorChannel::GetInterleavedChannel(int32_t iChannelType) const
{
    if (IsVideoChannelType(iChannelType))
    {
        return m_iVideoInterleavedChannel;
    }
    return IsAudioChannelType(iChannelType) ? m_iAudioInterleavedChannel : 0;
}

ILogger* CGuestMonitorChannel::GetLogger(CStickyPtr<ILogger>& Holder) const
{
    Holder = m_Logger;
    return Holder.Get();
}

CMutualExclusion& CGuestMonitorChannel::GetOutputLock()
{
    return m_pOutputBuffer != nullptr ? m_pOutputBuffer->GetWritersLock() : m_NoOutputLock;
}

bool CGuestMonitorChannel::CommitOutputBlock(const uint8_t* pBlock, int32_t iSize)
{
    // A block that the buffer did not take is not noted, so the list holds only ranges that were
    // really written.
    if (m_pOutputBuffer == nullptr || !m_pOutputBuffer->CommitWholeBlock(pBlock, iSize))
    {
        return false;
    }
    const uint64_t uiRead = m_pOutputBuffer->GetTotalRead();
    // Blocks are noted in writing order, so dropping from the front until one is not wholly read
    // is enough and keeps the list short.
    while (!m_OutputBlocks.empty() && m_OutputBlocks.front().second <= uiRead)
    {
        m_OutputBlocks.pop_front();
    }
    const uint64_t uiEnd = m_pOutputBuffer->GetTotalWritten();
    // The write count already includes this block: a count of 5000 after a block of 1200 bytes
    // notes [3800, 5000).
    m_OutputBlocks.emplace_back(uiEnd - static_cast<uint64_t>(iSize), uiEnd);
    return true;
}

void CGuestMonitorChannel::ResetOutputBuffer()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_pOutputBuffer == nullptr)
    {
        return;
    }
    // Nothing reads meanwhile (the flush holds m_Lock), nothing writes (the caller holds the
    // output lock): the read count is where the connection stands.
    const uint64_t uiRead = m_pOutputBuffer->GetTotalRead();
    // When no noted block is unread, all waiting bytes were queued without a note, and all of them
    // stay.
    uint64_t uiKeepEnd = m_pOutputBuffer->GetTotalWritten();
    for (const auto& [uiStart, uiEnd] : m_OutputBlocks)
    {
        if (uiEnd > uiRead)
        {
            // With 500 bytes read, a block [300, 800) is partly sent, so the 300 bytes up to 800
            // stay. If the first unread block is [600, 900), the 100 bytes before it stay and the
            // block goes.
            uiKeepEnd = uiStart < uiRead ? uiEnd : uiStart;
            break;
        }
    }
    std::vector<uint8_t> Kept(static_cast<size_t>(uiKeepEnd - uiRead));
    // Copied out before the buffer is emptied, because the reset would discard these bytes too.
    const int iKept = Kept.empty() ? 0 : m_pOutputBuffer->Read(Kept.data(), 0, static_cast<int>(Kept.size()));
    m_pOutputBuffer->Reset();
    m_OutputBlocks.clear();
    // The kept bytes are not noted as a block: they stand ahead of every block noted after them, so
    // a later reset keeps them too, even when the connection has taken none of them by then (the
    // connection already carries the first part of the block they end).
    if (iKept > 0)
    {
        m_pOutputBuffer->Write(Kept.data(), iKept);
    }
}

void CGuestMonitorChannel::SetName(const std::string& Name)
{
    // Name and URL are guarded because one thread may read the text while another replaces it; the
    // getters return copies for the same reason.
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_Name = Name;
}

std::string CGuestMonitorChannel::GetName()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Name;
}

void CGuestMonitorChannel::SetDescribeRequest(const std::string& Url, int32_t iCSeq)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_RequestUrl = Url;
    // GetDescribeCSeq reads this number without the lock, which works because it is atomic.
    m_iDescribeCSeq = iCSeq;
}

std::string CGuestMonitorChannel::GetRequestUrl()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_RequestUrl;
}

uint16_t CGuestMonitorChannel::GetNextSequenceNumber(int32_t iChannelType) const
{
    // A type that is neither video nor audio reads the audio number here, while
    // SetNextSequenceNumber ignores such a type.
    return IsVideoChannelType(iChannelType) ? m_uiVideoSequence.load() : m_uiAudioSequence.load();
}

void CGuestMonitorChannel::SetNextSequenceNumber(int32_t iChannelType, uint16_t uiNext)
{
    if (IsVideoChannelType(iChannelType))
    {
        m_uiVideoSequence = uiNext;
    }
    else if (IsAudioChannelType(iChannelType))
    {
        m_uiAudioSequence = uiNext;
    }
}

int32_t CGuestMonitorChannel::GetClientPort(int32_t iTrack) const
{
    return iTrack == 1 ? m_iAudioClientPort : iTrack == 2 ? m_iVideoClientPort : 0;
}

int32_t CGuestMonitorChannel::GetServerPort(int32_t iTrack)
{
    IPacketsSender* pSender = iTrack == 1 ? m_pAudioSender : iTrack == 2 ? m_pVideoSender : nullptr;
    // The port is the sender's own, so it reads 0 until a sender has been set for the track.
    return pSender != nullptr ? pSender->GetPort() : 0;
}

// ---- RTP senders ----

void CGuestMonitorChannel::SetVideoPacketsSender(IPacketsSender* pSender)
{
    ReplaceSender(m_pVideoSender, pSender);
}

void CGuestMonitorChannel::SetAudioPacketsSender(IPacketsSender* pSender)
{
    ReplaceSender(m_pAudioSender, pSender);
}

void CGuestMonitorChannel::SetControlPacketsSender(IPacketsSender* pSender)
{
    ReplaceSender(m_pControlSender, pSender);
}

IPacketsSender* CGuestMonitorChannel::GetPacketsSender(int32_t iChannelType,
                                                       CStickyPtr<IPacketsSender>& Holder)
{
    // The holder references the sender, so it outlives a replacement while the caller still uses
    // it.
    Holder = IsVideoChannelType(iChannelType)   ? m_pVideoSender
             : IsAudioChannelType(iChannelType) ? m_pAudioSender
                                                : nullptr;
    return Holder.Get();
}

IPacketsSender* CGuestMonitorChannel::GetControlPacketsSender(CStickyPtr<IPacketsSender>& Holder)
{
    Holder = m_pControlSender;
    return Holder.Get();
}

bool CGuestMonitorChannel::SetSenderTarget(IPacketsSender* pSender, const char* szAddress, int32_t iPort,
                                           bool bBroadcast)
{
    // No sender means nothing to point anywhere and counts as success, so a track without UDP does
    // not make the whole call fail.
    if (pSender == nullptr)
    {
        return true;
    }
    const char* szTarget =
        szAddress != nullptr && szAddress[0] != '\0' ? szAddress : pSender->GetLocalAddress();
    return pSender->SetTarget(szTarget, true, bBroadcast, iPort);
}

bool CGuestMonitorChannel::SetVideoDestination(const char* szAddress, int32_t iPort, bool bBroadcast)
{
    // The port is stored first and stays stored even when the sender refuses the target.
    m_iVideoClientPort = iPort;
    return SetSenderTarget(m_pVideoSender, szAddress, iPort, bBroadcast);
}

bool CGuestMonitorChannel::SetAudioDestination(const char* szAddress, int32_t iPort, bool bBroadcast)
{
    m_iAudioClientPort = iPort;
    return SetSenderTarget(m_pAudioSender, szAddress, iPort, bBroadcast);
}

bool CGuestMonitorChannel::SetDestination(const char* szAddress, int32_t iPort, bool bBroadcast)
{
    // Each result is taken before they are combined, so a refusal by one sender does not keep the
    // others from being pointed. For port 5000 the media senders get 5000 and the control sender
    // 5001.
    const bool bVideo = SetSenderTarget(m_pVideoSender, szAddress, iPort, bBroadcast);
    const bool bAudio = SetSenderTarget(m_pAudioSender, szAddress, iPort, bBroadcast);
    const bool bControl = SetSenderTarget(m_pControlSender, szAddress, iPort + 1, bBroadcast);
    return bVideo && bAudio && bControl;
}

// ---- SDP ----

bool CGuestMonitorChannel::GetSDPVideoCodecConfigurationFormat(int32_t iCodec, const uint8_t* pRecord,
                                                               int32_t iRecordSize, std::string& sFormat)
{
    TVX_STATE_SCOPE("GMC::GSDPVCCF");
    // Cleared before any check; the two builders write the text only on success, so each failure
    // leaves it empty.
    sFormat.clear();
    if (pRecord == nullptr || iRecordSize <= 0)
    {
        return false;
    }
    switch (iCodec)
    {
        case CODEC_H264:
            return FormatAvc(pRecord, iRecordSize, sFormat);
        case CODEC_HEVC:
            return FormatHevc(pRecord, iRecordSize, sFormat);
        default:
            return false;
    }
}

// ---- Packet send buffer ----

uint8_t* CGuestMonitorChannel::PrepareToWritePacketPayload(const void* pSource, uint32_t uiFirst,
                                                           uint32_t uiSecond, int32_t iSize)
{
    TVX_STATE_SCOPE("GMC::PTWPP");
    // Compared before adding the head, so that no size can overflow the sum.
    if (iSize < 0 || iSize > LARGEST_PAYLOAD || m_pPacketBuffer == nullptr)
    {
        return nullptr;
    }
    // The largest payload of 1048560 bytes plus the head gives 1048576, exactly the buffer's size.
    const int32_t iBlockSize = iSize + BLOCK_HEAD_SIZE;
    uint8_t* pBlock = m_pPacketBuffer->AllocateBlock(iBlockSize);
    if (pBlock == nullptr)
    {
        ++m_iAllocationFailures;
        // The first three failures in a row only refuse the packet and leave the queue as it is; a
        // success sets the count back to 0.
        if (m_iAllocationFailures < FAILURES_BEFORE_RESET)
        {
            return nullptr;
        }
        // The viewer does not keep up: the queued media is dropped, and with it the count of it.
        m_pPacketBuffer->Reset();
        m_iQueuedBlocks = 0;
        m_pCurrentSource = nullptr;
        pBlock = m_pPacketBuffer->AllocateBlock(iBlockSize);
        if (pBlock == nullptr)
        {
            return nullptr;
        }
    }
    // One source is kept for the whole buffer, not one per block: PeekSendBlock reports the source
    // prepared last, even for an older block.
    m_pCurrentSource = pSource;
    m_iAllocationFailures = 0;
    // PeekSendBlock reports the size from this head, so CommitSendBlock has to be given the same
    // iSize.
    const uint32_t auiHead[4] = {uiFirst, uiSecond, static_cast<uint32_t>(iSize), 0};
    memcpy(pBlock, auiHead, sizeof(auiHead));
    // The caller fills in the payload here and passes this same pointer to CommitSendBlock, which
    // finds the head in front of it.
    return pBlock + BLOCK_HEAD_SIZE;
}

bool CGuestMonitorChannel::CommitSendBlock(const uint8_t* pPayload, int32_t iSize)
{
    if (pPayload == nullptr || iSize < 0 || iSize > LARGEST_PAYLOAD || m_pPacketBuffer == nullptr)
    {
        return false;
    }
    // The buffer knows the block by its head, so the pointer steps back 16 bytes and the size
    // grows by 16. The block counts as queued only once the buffer has taken it.
    if (!m_pPacketBuffer->CommitWholeBlock(pPayload - BLOCK_HEAD_SIZE, iSize + BLOCK_HEAD_SIZE))
    {
        return false;
    }
    ++m_iQueuedBlocks;
    return true;
}

uint8_t* CGuestMonitorChannel::PeekSendBlock(const void** ppSource, uint32_t* puiFirst, uint32_t* puiSecond,
                                             int32_t* piSize)
{
    *ppSource = m_pCurrentSource;
    *puiFirst = 0;
    *puiSecond = 0;
    *piSize = 0;
    int iReadable = 0;
    uint8_t* pBlock = m_pPacketBuffer != nullptr ? m_pPacketBuffer->PeekBlockToRead(&iReadable) : nullptr;
    // Fewer than 16 readable bytes cannot hold a head. The caller then gets null and zeros, but
    // still the current source.
    if (pBlock == nullptr || iReadable < BLOCK_HEAD_SIZE)
    {
        return nullptr;
    }
    uint32_t auiHead[3];
    // A byte copy needs no alignment of the block within the buffer.
    memcpy(auiHead, pBlock, sizeof(auiHead));
    *puiFirst = auiHead[0];
    *puiSecond = auiHead[1];
    *piSize = static_cast<int32_t>(auiHead[2]);
    // The block stays in the buffer until ConsumeSendBlock is called with this pointer and the
    // reported size; until then another peek finds it again.
    return pBlock + BLOCK_HEAD_SIZE;
}

bool CGuestMonitorChannel::ConsumeSendBlock(const uint8_t* pPayload, int32_t iSize)
{
    if (pPayload == nullptr || iSize < 0 || iSize > LARGEST_PAYLOAD || m_pPacketBuffer == nullptr)
    {
        return false;
    }
    // A refused read leaves the count and the source untouched, so the same block can be peeked
    // again.
    if (!m_pPacketBuffer->CommitReadBlock(pPayload - BLOCK_HEAD_SIZE, iSize + BLOCK_HEAD_SIZE))
    {
        return false;
    }
    --m_iQueuedBlocks;
    // Once the last block has gone, no source belongs to the buffer any more.
    if (m_pPacketBuffer->GetDataSize() == 0)
    {
        m_pCurrentSource = nullptr;
    }
    return true;
}

// ---- Output ----

void CGuestMonitorChannel::SetMergeDelay(uint64_t ui64Microseconds)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_ui64MergeDelay = ui64Microseconds;
}

bool CGuestMonitorChannel::FlushMergedSendBuffer(uint64_t ui64Now)
{
    TVX_STATE_SCOPE("GMC::FMSB");
    // Most packets find bytes already waiting and not due yet: that needs neither the channel's
    // lock nor a change; the rest is decided again under the lock.
    if (m_bWaiting.load() && m_pOutputBuffer != nullptr)
    {
        const uint64_t ui64Since = m_ui64WaitingSince.load();
        // With a delay of 200000, a wait since 1000000 and 20000 bytes, a call at 1150000 returns
        // here and one at 1200000 goes on to the lock. The first comparison keeps the unsigned
        // difference from wrapping when the clock reads earlier.
        if ((ui64Now <= ui64Since || ui64Now - ui64Since < m_ui64MergeDelay.load()) &&
            m_pOutputBuffer->GetDataSize() < MERGE_SIZE)
        {
            return true;
        }
    }
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    const int64_t iWaiting = m_pOutputBuffer != nullptr ? m_pOutputBuffer->GetDataSize() : 0;
    if (iWaiting <= 0)
    {
        // A wait noted for bytes that have gone ends here, so the next bytes start a new one.
        m_bWaiting = false;
        return false;
    }
    // The time is noted once per wait and later packets do not move it, so the oldest byte
    // decides. With a delay of 0 the bytes go out in this same call.
    if (!m_bWaiting)
    {
        m_ui64WaitingSince = ui64Now;
        m_bWaiting = true;
    }
    // A clock read before the bytes were noted (another thread's) counts as no time passed.
    const uint64_t ui64Since = m_ui64WaitingSince;
    const uint64_t ui64Waited = ui64Now > ui64Since ? ui64Now - ui64Since : 0;
    if (iWaiting >= MERGE_SIZE || ui64Waited >= m_ui64MergeDelay)
    {
        SendWaitingBytes();
    }
    return KeepSweeping();
}

bool CGuestMonitorChannel::MayHaveDueOutput(uint64_t ui64Now) const
{
    if (m_pOutputBuffer == nullptr || !m_pOutputBuffer->IsDataAvailable())
    {
        // Without bytes only a leftover wait is worth a visit, as FlushMergedSendBuffer will clear
        // it.
        return m_bWaiting.load();
    }
    const uint64_t ui64Since = m_ui64WaitingSince.load();
    // Bytes without a noted wait also count, since the flush still has to note when they began to
    // wait.
    return !m_bWaiting.load() || (ui64Now > ui64Since && ui64Now - ui64Since >= m_ui64MergeDelay.load());
}

void CGuestMonitorChannel::FlushSendBuffer()
{
    TVX_STATE_SCOPE("GMC::FSB");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // Sends regardless of size and delay. KeepSweeping is then called only for its request to the
    // registry, so that bytes left behind get another flush.
    SendWaitingBytes();
    KeepSweeping();
}

void CGuestMonitorChannel::SetRegistry(CGuestMonitorChannelsManager* pRegistry)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_pRegistry = pRegistry;
}

bool CGuestMonitorChannel::KeepSweeping()
{
    // Bytes of a guest without a connection go nowhere: they hold no sweep.
    if (m_Context.Get() == nullptr || m_pOutputBuffer == nullptr || m_pOutputBuffer->GetDataSize() <= 0)
    {
        return false;
    }
    if (m_pRegistry != nullptr)
    {
        // This runs with m_Lock held, so QueueSweep must not wait for anything that needs this
        // channel's lock.
        m_pRegistry->QueueSweep();
    }
    // Tells that bytes remain, even when there was no registry to ask for a sweep.
    return true;
}

void CGuestMonitorChannel::SendWaitingBytes()
{
    // Without a connection the bytes and the noted wait stay as they are; a flush after a context
    // is set can still send them.
    if (m_Context.Get() == nullptr || m_pOutputBuffer == nullptr)
    {
        return;
    }
    SendToConnection();
    // Bytes the connection left behind stay due: the next merged flush sends them at once.
    if (m_pOutputBuffer->GetDataSize() == 0)
    {
        m_bWaiting = false;
    }
}

void CGuestMonitorChannel::SendToConnection()
{
    // The bytes there now bound the pieces of this flush, so that a writer that keeps adding
    // cannot hold the flush; a ring that wrapped goes out in two pieces.
    int64_t iLeft = m_pOutputBuffer->GetDataSize();
    while (iLeft > 0)
    {
        // Asked again for each piece, since the piece before it has used up room. A negative value
        // means no limit and 0 means full, in which case the rest stays for a later flush.
        const int iAvailable = m_Context->GetAvailableWriteQueueLength();
        if (iAvailable == 0)
        {
            return;
        }
        int iReadable = 0;
        uint8_t* pBlock = m_pOutputBuffer->PeekBlockToRead(&iReadable);
        if (pBlock == nullptr || iReadable <= 0)
        {
            return;
        }
        // With 10000 bytes readable and room for 4096, only 4096 go now and the next round starts
        // behind them.
        const int iSend = iAvailable < 0 ? iReadable : std::min(iReadable, iAvailable);
        // On a refusal the read is not committed, so the same bytes are offered again by the next
        // flush.
        if (!m_Context->SendPastStreamBuffer(pBlock, iSend))
        {
            LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"Failed to flush guest monitor send buffer",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"read size", iReadable);
                                   Record.AddIntParameter(L"available output size", iAvailable);
                                   Record.AddIntParameter(L"send size", iSend);
                               });
            return;
        }
        m_pOutputBuffer->CommitReadBlock(pBlock, iSend);
        // May fall below 0 when a writer has added bytes meanwhile: 1000 left and a piece of 1500
        // give -500, which ends the loop.
        iLeft -= iSend;
    }
}

} // namespace tvx
