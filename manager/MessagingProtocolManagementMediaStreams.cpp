// The manager's operations on media streams: what a stream asks of its device's last status (codecs,
// expected packet rate), the stream distribution of in-order packets, codec headers for consumers,
// resend statistics, and the serving side of missing-packet recovery.
#include <algorithm>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/Scheduler.h"
#include "foundation/StateScope.h"
#include "foundation/StickyPtr.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/seams/GuestMediaDistribution.h"
#include "manager/streams/MediaStream.h"
#include "manager/streams/MediaStreamsMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MediaEnumerations.h"

namespace tvx
{

namespace
{

// The level a peer must have on the device before its resend request is queued.
constexpr int32_t ACCESS_LEVEL_PASSIVE = 5;
// Serves both as the floor of the serial estimate and as the answer when the device reports no
// usable packet size.
constexpr int32_t SERIAL_PACKETS_AT_LEAST = 10;
// Divides the video bitrate by 8192, so 2,000,000 contributes 244.
constexpr int32_t VIDEO_BITRATE_SHIFT = 13;
// Divides the audio sample rate by 1024: 48,000 gives 46 and 8,000 gives 7, the fraction being
// dropped.
constexpr int32_t AUDIO_RATE_SHIFT = 10;

} // namespace

// Answers from the device's last known status, without asking the device. On false neither output
// has been written, so a caller must not read them unless it set them beforehand. Both pointers
// must be valid, since neither is checked.
bool CMessagingProtocolManagement::GetCodec(const SMediaStreamKey& Key, int32_t* piBroadcastCodec,
                                            int32_t* piRecordingCodec)
{
    TVX_STATE_SCOPE("MPM::GtCdc");
    if (Key.m_iMediaType != emtVideo && Key.m_iMediaType != emtAudio)
    {
        return false;
    }
    CCaptureDeviceStatus Status;
    if (!GetLastDeviceStatus(Key.m_iDeviceID, Status))
    {
        return false;
    }
    // A video channel has separate settings for its two uses, index 0 for broadcast and index 1
    // for recording. An audio channel has a single one, so both outputs get the same value.
    if (Key.m_iMediaType == emtVideo)
    {
        *piBroadcastCodec = Status.GetVideoChannelCompression(Key.m_iChannelIndex, 0);
        *piRecordingCodec = Status.GetVideoChannelCompression(Key.m_iChannelIndex, 1);
    }
    else
    {
        *piBroadcastCodec = Status.GetAudioChannelCompression(Key.m_iChannelIndex);
        *piRecordingCodec = *piBroadcastCodec;
    }
    return true;
}

// The result is a rough figure derived from the last status. Zero means that there is no estimate,
// either because the device has no status or because the media type is not handled here.
int32_t CMessagingProtocolManagement::EstimatePacketRate(const SMediaStreamKey& Key)
{
    TVX_STATE_SCOPE("MPM::EPR");
    CCaptureDeviceStatus Status;
    if (!GetLastDeviceStatus(Key.m_iDeviceID, Status))
    {
        return 0;
    }
    switch (Key.m_iMediaType)
    {
        case emtVideo:
            // The frame rate is added to the bitrate share, so a stream with a very low bitrate
            // still counts one packet per frame. At 25 frames and a bitrate of 2,000,000 the
            // estimate is 25 + 244 = 269. Index 0 is the setting GetCodec reports as the broadcast
            // one.
            return Status.GetVideoChannelFrameRate(Key.m_iChannelIndex, 0) +
                   (Status.GetVideoChannelBitrate(Key.m_iChannelIndex, 0) >> VIDEO_BITRATE_SHIFT);
        case emtAudio:
            return Status.GetAudioChannelSampleRate(Key.m_iChannelIndex) >> AUDIO_RATE_SHIFT;
        case emtSerialPort:
        {
            // Held in 64 bits so that the multiplication by 8 below cannot overflow.
            const int64_t iPacketSize = Status.m_iMaxPacketSize;
            // Also keeps zero out of the divisor below.
            if (iPacketSize < 1)
            {
                return SERIAL_PACKETS_AT_LEAST;
            }
            // Baud rate over packet size in bits: 115,200 with packets of 100 bytes gives 144. A
            // slow port with large packets, such as 9,600 with 1,000 bytes, gives 1 and is raised
            // to the floor of 10.
            const int64_t iRate = Status.GetSerialPortBaudRate(Key.m_iChannelIndex) / (8 * iPacketSize);
            return static_cast<int32_t>(std::max<int64_t>(iRate, SERIAL_PACKETS_AT_LEAST));
        }
        default:
            return 0;
    }
}

// Adds to the three totals instead of setting them, so a caller can sum over several devices but
// must initialise them first. Without a streams map they stay as they were.
void CMessagingProtocolManagement::GetVideoResendStatistics(const CCaptureDeviceStatus& Status,
                                                            uint32_t* puiStored, uint32_t* puiResent,
                                                            uint32_t* puiUnserved, bool bReset)
{
    TVX_STATE_SCOPE("MPM::GVRS");
    if (m_pMediaStreams == nullptr)
    {
        return;
    }
    for (size_t i = 0; i < Status.m_VideoChannels.size(); ++i)
    {
        const int32_t iIndex = static_cast<int32_t>(i);
        if (!Status.IsVideoChannelStreaming(iIndex))
        {
            continue;
        }
        CStickyPtr<CMediaStream> Stream;
        if (m_pMediaStreams->GetMediaStream({Status.m_iDeviceID, emtVideo, iIndex}, Stream) == nullptr)
        {
            continue;
        }
        uint32_t auiTargets[3] = {};
        Stream->CountTargets(&auiTargets[0], &auiTargets[1], &auiTargets[2]);
        // Only the second and third target counts make a stream watched; one that has only targets
        // of the first sort stays out of the totals.
        const bool bWatched = auiTargets[1] > 0 || auiTargets[2] > 0;
        // With bReset an unwatched stream is still visited, so that the reset reaches its counters
        // too; its figures are then dropped.
        if (!bWatched && !bReset)
        {
            continue;
        }
        uint32_t uiStored = 0;
        uint32_t uiResent = 0;
        uint32_t uiUnserved = 0;
        Stream->GetResendStatistics(&uiStored, &uiResent, &uiUnserved, bReset);
        if (bWatched)
        {
            *puiStored += uiStored;
            *puiResent += uiResent;
            *puiUnserved += uiUnserved;
        }
    }
}

// Returns the header size, below 1 when there is none. The flag belongs to the caller and must be
// kept between calls: it remembers what was last logged, so a lasting state is reported once.
// Starting from true, a size of 0 logs the loss and clears the flag, further zeros are silent, and
// the next real size logs the recovery and sets it again. With warnings disabled the flag does not
// move, so presence is to be judged by the returned size.
int32_t CMessagingProtocolManagement::GetStreamHeader(const SMediaStreamKey& Key, int32_t iDestination,
                                                      CMemBlockPtr& Block, bool* pbHeaderPresent)
{
    const int32_t iSize =
        m_pMediaStreams != nullptr ? m_pMediaStreams->CopyCodecHeader(Key, iDestination, Block) : 0;
    if (iSize < 1 && *pbHeaderPresent && IsLogLevelEnabled(m_pLogger, ellWarning))
    {
        // The status is fetched only once a record is certain to be written, as it serves the log
        // alone.
        CCaptureDeviceStatus Status;
        const bool bHasStatus = GetLastDeviceStatus(Key.m_iDeviceID, Status);
        SLogRecord Record(L"Missing requested MP4 stream header");
        Record.AddIntParameter(L"Device", Key.m_iDeviceID);
        Record.AddIntParameter(L"Channel-Type", Key.m_iMediaType);
        Record.AddIntParameter(L"Channel-Index", Key.m_iChannelIndex);
        Record.AddIntParameter(L"Stream-Dest", iDestination);
        Record.AddBoolParameter(L"Has Status", bHasStatus);
        if (Key.m_iMediaType == emtVideo || Key.m_iMediaType == emtAudio)
        {
            // Without a status this reads false as well; "Has Status" tells the two cases apart.
            Record.AddBoolParameter(L"Channel enabled",
                                    bHasStatus &&
                                        Status.IsMediaChannelEnabled(Key.m_iMediaType, Key.m_iChannelIndex));
        }
        Record.Send(m_pLogger, ellWarning);
        *pbHeaderPresent = false;
    }
    else if (iSize >= 1 && !*pbHeaderPresent && IsLogLevelEnabled(m_pLogger, ellWarning))
    {
        SLogRecord Record(L"Found missing requested MP4 stream header");
        Record.AddIntParameter(L"Device", Key.m_iDeviceID);
        Record.AddIntParameter(L"Channel-Type", Key.m_iMediaType);
        Record.AddIntParameter(L"Channel-Index", Key.m_iChannelIndex);
        Record.AddIntParameter(L"Stream-Dest", iDestination);
        Record.Send(m_pLogger, ellWarning);
        *pbHeaderPresent = true;
    }
    return iSize;
}

void CMessagingProtocolManagement::DistributeStreamDeviceMedia(CMediaStream* pStream,
                                                               const SMediaPacketDescriptor& Descriptor,
                                                               const SMediaStreamTargetList& Targets)
{
    uint32_t uiLocal = 0;
    uint32_t uiMonitors = 0;
    uint32_t uiGuests = 0;
    // The targets are counted by kind first, so the local handlers get one broadcast per packet
    // however many local entries the list holds.
    CountEntriesByState(Targets, &uiLocal, &uiMonitors, &uiGuests);
    // Monitors (kind 1) receive their packets from the packet dispatch, not from here.
    if (uiLocal > 0 && m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastMediaPacket(Descriptor);
    }
    // The whole target list is passed on, not just the guests, so the receiver has to pick out its
    // own entries.
    if (uiGuests > 0)
    {
        DistributeGuestDeviceMedia(Descriptor, pStream, Targets);
    }
}

void CMessagingProtocolManagement::DistributeGuestDeviceMedia(const SMediaPacketDescriptor& Descriptor,
                                                              CMediaStream* pStream,
                                                              const SMediaStreamTargetList& Targets)
{
    // Without a guest distribution the packet is simply not delivered to guests.
    if (m_pGuestMediaDistribution != nullptr)
    {
        m_pGuestMediaDistribution->DistributeGuestDeviceMedia(Descriptor, pStream, Targets);
    }
}

// ---- Missing-packet recovery, the serving side ----

bool CMessagingProtocolManagement::QueueResendMissingPackets(CMessagingConnectionContext* pContext,
                                                             SBinaryPacketFields* pPacket)
{
    // Once the task is scheduled the packet is the task's to return to the pool, so after true the
    // caller must not return or reuse it. When one of the checks below refuses, nothing here has
    // taken the packet and it remains the caller's.
    IScheduler* pScheduler = GetPreferredScheduler();
    // The order matters: the null checks come before the access check, which reads the packet.
    // Access is decided here only; the task does not check it again.
    if (pContext == nullptr || pPacket == nullptr || pScheduler == nullptr ||
        m_pMissingPacketsTask == nullptr ||
        !IsDeviceAccessAllowed(static_cast<int32_t>(pPacket->m_uiDeviceId), pContext, ACCESS_LEVEL_PASSIVE))
    {
        return false;
    }
    // The context travels by its id and not as a pointer, because the conversation may end before
    // the task runs; the task looks it up again.
    return pScheduler->Schedule(0, "resend missing packets", m_pMissingPacketsTask, nullptr, nullptr,
                                reinterpret_cast<uintptr_t>(pPacket),
                                static_cast<uintptr_t>(pContext->GetCommandContextId()));
}

void CMessagingProtocolManagement::RequestMissingPacketsTask(IScheduler*, uintptr_t uiPacket,
                                                             uintptr_t uiValue, bool*)
{
    TVX_STATE_SCOPE("MPM::TTRMP");
    SBinaryPacketFields* pPacket = reinterpret_cast<SBinaryPacketFields*>(uiPacket);
    if (pPacket == nullptr)
    {
        return;
    }
    // Undoes the widening done when the task was queued; a negative id survives the round trip.
    const int32_t iNumber = static_cast<int32_t>(uiValue);
    CStickyPtr<CMessagingConnectionContext> Context;
    // An empty branch instead of an early return, because every path from here on must reach the
    // ReturnToPool at the end.
    if (IsStopping() || m_pConnectionsSet == nullptr)
    {
        // Nothing to serve.
    }
    else if (m_pConnectionsSet->FindContextById(iNumber, Context) == nullptr)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Context not found for packets resending",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"index", iNumber); });
    }
    else
    {
        // Must stay in scope for as long as pEffective is used, as it may be what holds that
        // context.
        CStickyPtr<CMessagingConnectionContext> Effective;
        CMessagingConnectionContext* pEffective = Context->GetEffectiveContext(Effective);
        SMediaResendRequest Request;
        if (pEffective != nullptr && pPacket->GetResendRequest(Request))
        {
            ResendMissingStreamPackets(pEffective, Request);
        }
    }
    // Comes last because the request is read out of the packet above.
    pPacket->ReturnToPool();
}

// Returns how many packets were sent, which is 0 when the stream is not known here.
int32_t CMessagingProtocolManagement::ResendMissingStreamPackets(CMessagingConnectionContext* pContext,
                                                                 const SMediaResendRequest& Request)
{
    TVX_STATE_SCOPE("MPM::RMSP");
    CStickyPtr<CMediaStream> Stream;
    const SMediaStreamKey Key{static_cast<int32_t>(Request.m_uiDeviceId), Request.m_iMediaType,
                              Request.m_iChannelIndex};
    if (m_pMediaStreams == nullptr || m_pMediaStreams->GetMediaStream(Key, Stream) == nullptr)
    {
        return 0;
    }
    const int32_t iSent =
        Stream->ResendPackets(Request.m_uiFirstMissingSequence, Request.m_uiMissingCount, pContext);
    // A request that yields nothing leaves no record, so repeated fruitless requests do not fill
    // the log.
    if (iSent > 0)
    {
        LogRecordIfEnabled(m_pLogger, ellInformation, L"Resending missing packets",
                           [&](SLogRecord& Record)
                           {
                               // The unsigned values are logged in 64 bits; 3,000,000,000 would
                               // turn negative as a 32-bit integer.
                               Record.AddInt64Parameter(L"Device ID", Request.m_uiDeviceId);
                               Record.AddIntParameter(L"ChType", Request.m_iMediaType);
                               Record.AddIntParameter(L"ChIndex", Request.m_iChannelIndex);
                               Record.AddInt64Parameter(L"Start", Request.m_uiFirstMissingSequence);
                               Record.AddInt64Parameter(L"Items", Request.m_uiMissingCount);
                               Record.AddIntParameter(L"Sent", iSent);
                           });
    }
    return iSent;
}

} // namespace tvx
