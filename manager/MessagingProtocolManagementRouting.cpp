// The manager's routing of commands to devices: the filter that keeps the media streams in step
// with what devices are asked to send (start, stop, refresh, several channels at once, stop all),
// keeps storage commands on this node and answers a few requests itself, then the route: a device
// served in this process, the device's default conversation, its push registration, or the server
// conversation a storage command names.
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/StickyPtr.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/CaptureDeviceHandler.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/seams/FCMDevicesMap.h"
#include "manager/seams/MediaRecordersCollection.h"
#include "manager/streams/MediaStream.h"
#include "manager/streams/MediaStreamsMap.h"
#include "platform/os/Clock.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MediaEnumerations.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"

namespace tvx
{

namespace
{

// Passed as the send flags for urgent commands, and for the stream headers, self image updates and
// stops this part sends itself. SendCommandToDevice passes 0 when its caller does not ask for
// urgency.
constexpr uint32_t URGENT_SEND_FLAGS = 4;
// Given both when a traffic recording is started and when it is stopped, so StartTrafficRecording
// and StopTrafficRecordingIfUnwatched must go on using the same value.
constexpr uint32_t MEDIA_TRAFFIC_REASON = 8;
// A Start Streaming that joins a watched stream asks the device for a key frame only while the
// other destination has this many requesters or fewer.
constexpr int32_t REFRESH_ENCODER_TARGETS_AT_MOST = 5;

// Who asks: its target key and the destination it watches for; false when the source's format
// takes no part in the stream bookkeeping.
bool DeriveRequester(const SCaptureDeviceCommand& Command, CMessagingConnectionContext* pSource,
                     SMediaStreamTargetKey& Requester, int32_t& iDestination)
{
    // Set before the source is looked at, so a local requester carries the command's first chain
    // monitor too. StopTrafficRecordingIfUnwatched relies on this ID to tell the recorders from
    // other local requesters.
    Requester.m_iMonitorID = Command.GetFirstChainMonitorID();
    // A command with no source comes from this process. It counts as a local requester watching
    // for the recording destination, while the formats accepted below count for broadcast.
    if (pSource == nullptr)
    {
        Requester.m_iKind = emstkLocal;
        iDestination = emsdRecording;
        return true;
    }
    iDestination = emsdBroadcast;
    switch (pSource->GetConnectionFormat())
    {
        case ecfTvxXml:
        case ecfTvxBin:
            Requester.m_iKind = emstkMonitor;
            return true;
        case ecfRtmp:
        case ecfHttp:
        case ecfRtsp:
            Requester.m_iKind = emstkGuest;
            return true;
        default:
            return false;
    }
}

// Builds a fresh command from a stream key, so a refresh or a stop can be sent without altering
// the caller's command. Fields other than the type, device, media type and index keep their
// defaults.
SCaptureDeviceCommand MakeStreamCommand(ECommandType ectType, const SMediaStreamKey& Key)
{
    SCaptureDeviceCommand Command;
    Command.m_ectType = ectType;
    Command.m_iDeviceID = Key.m_iDeviceID;
    Command.m_emtMediaType = static_cast<EMediaType>(Key.m_iMediaType);
    Command.m_iIndex = Key.m_iChannelIndex;
    return Command;
}

} // namespace

// True for the ten listed values and for the closed range 35 to 45: 35, 45 and 57 pass, while 34,
// 46 and 58 do not. The filter uses it to decide which types may be executed on this node instead
// of being routed.
bool CMessagingProtocolManagement::IsServerStorageType(int32_t iType)
{
    switch (iType)
    {
        case 13:
        case 14:
        case 57:
        case 59:
        case 72:
        case 93:
        case 96:
        case 99:
        case 101:
        case 103:
            return true;
        default:
            return iType >= 35 && iType <= 45;
    }
}

// The null source makes the filter treat the command as a local requester's, and it also opens the
// route to a server conversation, which SendCommandToDevice closes to commands that come from a
// connection.
bool CMessagingProtocolManagement::SendCaptureDeviceCommand(SCaptureDeviceCommand& Command, bool bUrgent)
{
    return SendCommandToDevice(Command, nullptr, bUrgent);
}

bool CMessagingProtocolManagement::SendPriorityCaptureDeviceCommand(SCaptureDeviceCommand& Command)
{
    return SendCommandToDevice(Command, nullptr, true);
}

// Looks for a handler in this process first and for a connected device's channel second. Either
// record pointer may be null when the caller does not need it. Local is filled in the first case,
// and the callers test it to decide whether they can switch the device's streaming directly. On
// false neither record has been written.
bool CMessagingProtocolManagement::CopyDeviceRecords(int32_t iDeviceID, CCaptureDeviceStatus* pStatus,
                                                     CCaptureDeviceRules* pRules,
                                                     CStickyPtr<ICaptureDeviceHandler>& Local)
{
    if (m_pCaptureDeviceHandlers != nullptr &&
        m_pCaptureDeviceHandlers->FindDevice(iDeviceID, Local) != nullptr)
    {
        if (pStatus != nullptr)
        {
            *pStatus = Local->GetStatus();
        }
        if (pRules != nullptr)
        {
            *pRules = Local->GetRules();
        }
        return true;
    }
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (m_pCaptureDeviceChannels == nullptr ||
        m_pCaptureDeviceChannels->FindDevice(iDeviceID, Channel) == nullptr)
    {
        return false;
    }
    // The channel's records change on the polling threads: copies are taken under its lock.
    if (pStatus != nullptr)
    {
        Channel->CopyStatus(*pStatus);
    }
    if (pRules != nullptr)
    {
        Channel->CopyRules(*pRules);
    }
    return true;
}

// Missing recorder settings count as recording switched off.
bool CMessagingProtocolManagement::IsRecordingMediaTraffic()
{
    const CMediaRecorderConfiguration* pConfiguration = GetRecordersStorageSettings();
    return pConfiguration != nullptr && pConfiguration->m_bRecordMediaTraffic;
}

// Adds the requester to the stream and reports two things: pbStart, that the device itself must be
// asked to start, and pbFirstOfKind, that the stream runs already but is new for this kind of
// requester. Null means the requester could not be connected, and the callers then let that
// channel go.
CMediaStream* CMessagingProtocolManagement::ConnectRequester(const SMediaStreamKey& Key,
                                                             const SMediaStreamTargetKey& Requester,
                                                             bool* pbStart, bool* pbFirstOfKind,
                                                             CStickyPtr<CMediaStream>& Stream)
{
    if (m_pMediaStreams->Connect(Key, Requester, pbStart, pbFirstOfKind, m_pLogger, m_uiMaximumPacketDelay,
                                 Stream) == nullptr)
    {
        return nullptr;
    }
    // Called for every kind of requester, because SendStreamHeaderToMonitor itself returns for
    // those that are not monitors. A monitor joining a running stream gets the codec header here
    // without the device being asked for it.
    SendStreamHeaderToMonitor(Key, Requester);
    // Traffic recording begins with the request that starts the stream, so later requesters
    // joining the same stream do not begin a second one.
    if (*pbStart && IsRecordingMediaTraffic())
    {
        StartTrafficRecording(Key, Stream.Get());
    }
    return Stream.Get();
}

void CMessagingProtocolManagement::StartTrafficRecording(const SMediaStreamKey& Key, CMediaStream* pStream)
{
    // An engine made without a recorders factory has no collection: nothing records.
    if (m_pRecorders == nullptr)
    {
        return;
    }
    SCaptureDeviceCommand Start;
    Start.m_ectType = ectStartRecording;
    Start.m_iDeviceID = Key.m_iDeviceID;
    // Only the channel field that fits the media type is set. A key for video channel 2 sets
    // m_iVideoChannel to 2 and leaves m_iAudioChannel at its default; a key of another media type
    // sets neither.
    if (Key.m_iMediaType == emtVideo)
    {
        Start.m_iVideoChannel = Key.m_iChannelIndex;
    }
    else if (Key.m_iMediaType == emtAudio)
    {
        Start.m_iAudioChannel = Key.m_iChannelIndex;
    }
    // The value is kept on the stream because StopTrafficRecordingIfUnwatched later needs it to
    // name the recording it stops. That method takes a negative value to mean there is nothing to
    // stop.
    pStream->SetStartRequestValue(m_pRecorders->SetRecording(Start, MEDIA_TRAFFIC_REASON));
}

// ---- The filter ----

bool CMessagingProtocolManagement::FilterCaptureDeviceCommand(SCaptureDeviceCommand& Command,
                                                              CMessagingConnectionContext* pSource)
{
    // The result tells SendCommandToDevice what to do next: true means the command is finished
    // here and must not be routed, false means it still has to go out. True is therefore no proof
    // that a device received something. The stream bookkeeping may have changed in either case.
    TVX_STATE_SCOPE("MPM::FCDC");
    SMediaStreamTargetKey Requester;
    int32_t iDestination = emsdBroadcast;
    // A source of any other format skips the whole filter, storage handling included, and its
    // command goes to the route unchanged.
    if (!DeriveRequester(Command, pSource, Requester, iDestination))
    {
        return false;
    }
    const int32_t iType = Command.m_ectType;
    switch (iType)
    {
        case ectStartStreaming:
            return FilterStartStreaming(Command, Requester, iDestination);
        case ectStopStreaming:
            return FilterStopStreaming(Command, Requester, iDestination);
        case ectStartStreamingMultipleChannels:
            return FilterStartMultipleChannels(Command, Requester, iDestination);
        case ectSendMediaHeaders:
            // For a device served here the header can be taken from the stream, so the request
            // ends even when no header exists yet. For other devices the request travels on to the
            // device.
            if (IsLocalDevice(Command.m_iDeviceID))
            {
                SendStreamHeaderToMonitor({Command.m_iDeviceID, Command.m_emtMediaType, Command.m_iIndex},
                                          Requester);
                return true;
            }
            return false;
        case ectAllowUserDeviceAccess:
            // Without a source there is no one to forward for, so the command takes the normal
            // route. It does the same when the forwarding returns false.
            return pSource != nullptr && ForwardAllowUserDeviceAccessRequest(Command, pSource);
        case ectCallRequest:
            // The call ends for the source's monitor; the command goes on to the device.
            if (pSource != nullptr && !Command.m_bEnable)
            {
                CStickyPtr<CMonitorChannel> Monitor;
                if (CMonitorChannel::FromContext(pSource, Monitor) != nullptr)
                {
                    Monitor->RemoveCallDevice(Command.m_iDeviceID);
                }
            }
            return false;
        case ectGetSelfImageUpdate:
        {
            // A device served here, or a request made by this process, is left to the route. For
            // the rest the manager answers from the device's last stored image.
            if (pSource == nullptr || IsLocalDevice(Command.m_iDeviceID))
            {
                return false;
            }
            CMemBlockPtr Image;
            SMonitorMessage Update;
            std::string Hash;
            // The image is sent only when its hash differs from the one the requester already
            // holds. With equal hashes, or no stored image, nothing is sent, yet the request still
            // ends here and the device is not disturbed.
            if (GetLastDeviceMemoryBlock(Command.m_iDeviceID, Image, Update.m_wsMediaFileExtension, Hash) &&
                Hash != Command.m_sHash)
            {
                Update.m_emmtType = emmtSelfImageUpdate;
                Update.m_iDeviceID = Command.m_iDeviceID;
                Update.m_wsMonitorsChain = Command.m_wsMonitorsChain;
                // The message borrows the image's memory, so Image must stay alive until
                // DistributeMonitorMessage returns.
                Update.m_pData = Image.GetData();
                Update.m_iDataSize = Image.GetSize();
                DistributeMonitorMessage(Update, URGENT_SEND_FLAGS);
            }
            return true;
        }
        case ectStopAllStreams:
            return FilterStopAllStreams(Command, Requester, pSource);
        default:
            break;
    }
    if (!IsServerStorageType(iType))
    {
        return false;
    }
    const int32_t iRole = Command.GetMachineRoleCode();
    // A storage command stays here in three cases: it addresses a device and that device is served
    // here, it addresses the server and came over a connection, or it is marked local. With role
    // emrServer and no source this is false, which leaves the command for the server lookup in
    // SendCommandToDevice.
    const bool bHere = (iRole == emrDevice && IsLocalDevice(Command.m_iDeviceID)) ||
                       (iRole == emrServer && pSource != nullptr) || iRole == emrLocal;
    if (!bHere)
    {
        return false;
    }
    QueueOrExecuteLocalStorageCommand(Command, pSource);
    return true;
}

// Decides whether a start must reach the device. False lets the command go on, which happens when
// this requester's arrival starts the stream. In the other cases the stream runs already or cannot
// run, and true ends the command here.
bool CMessagingProtocolManagement::FilterStartStreaming(SCaptureDeviceCommand& Command,
                                                        const SMediaStreamTargetKey& Requester,
                                                        int32_t iDestination)
{
    CCaptureDeviceStatus Status;
    CStickyPtr<ICaptureDeviceHandler> Local;
    // The status is a copy, so the channel check below works on one steady picture. Local stays
    // empty for a device that is not served in this process.
    if (!CopyDeviceRecords(Command.m_iDeviceID, &Status, nullptr, Local))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Missing device during start streaming command.",
                           [&](SLogRecord& Record)
                           { Record.AddIntParameter(L"Device-ID", Command.m_iDeviceID); });
        return true;
    }
    // Checked before the requester is connected, so a disabled channel never gets a stream entry
    // that no device would feed.
    if (!Status.IsMediaChannelEnabled(Command.m_emtMediaType, Command.m_iIndex))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Channel disabled during start streaming command.",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Device-ID", Command.m_iDeviceID);
                               const wchar_t* wszName = GetMediaTypeName(Command.m_emtMediaType);
                               if (wszName != nullptr)
                               {
                                   Record.AddTextParameter(L"Channel-Type", wszName);
                               }
                               else
                               {
                                   Record.AddIntParameter(L"Channel-Type", Command.m_emtMediaType);
                               }
                               Record.AddIntParameter(L"Index", Command.m_iIndex);
                           });
        return true;
    }
    // With no stream map there is nothing to count, so every start goes to the device as it came.
    if (m_pMediaStreams == nullptr)
    {
        return false;
    }
    const SMediaStreamKey Key{Command.m_iDeviceID, Command.m_emtMediaType, Command.m_iIndex};
    bool bStart = false;
    bool bFirstOfKind = false;
    CStickyPtr<CMediaStream> Stream;
    if (ConnectRequester(Key, Requester, &bStart, &bFirstOfKind, Stream) == nullptr)
    {
        return true;
    }
    if (bStart)
    {
        return false;
    }
    // The device is sending already, but not yet for this destination. A local handler is told to
    // serve it as well; for a remote device there is nothing more to send.
    if (bFirstOfKind)
    {
        if (Local)
        {
            Local->SetStreaming(Command.m_emtMediaType, Command.m_iIndex,
                                static_cast<EMediaStreamDestination>(iDestination), true);
        }
        return true;
    }
    // Destination 0 asks about the local requesters, destination 1 about those on connections.
    const int32_t iOtherSet = iDestination == emsdBroadcast ? 0 : 1;
    // The requester count is tested first, so a stream with too many on the other side does not
    // reach TakeRefreshTurn. For a monitor joining, set 0 is counted: 5 local requesters still
    // allow a refresh, 6 do not. The turn, taken with a monotonic clock and the configured
    // interval, keeps a run of joins from asking for a key frame each time.
    if (Stream->GetTargetSetSize(iOtherSet) <= REFRESH_ENCODER_TARGETS_AT_MOST &&
        Stream->TakeRefreshTurn(iDestination, GetMonotonicMicroseconds(), m_iRefreshEncoderInterval.load()))
    {
        SCaptureDeviceCommand Refresh = MakeStreamCommand(ectRefreshEncoder, Key);
        Refresh.m_emsdMediaStreamDestination = static_cast<EMediaStreamDestination>(iDestination);
        // Sent with no source and marked urgent, since a late joiner needs a key frame before it
        // can decode the picture. The result is ignored: the requester is connected whether or not
        // the refresh gets through.
        SendCommandToDevice(Refresh, nullptr, true);
    }
    return true;
}

// The mirror of FilterStartStreaming: the stop reaches the device only when the stream is gone
// after this requester left. While others remain it ends here, so one viewer leaving does not cut
// off the rest.
bool CMessagingProtocolManagement::FilterStopStreaming(SCaptureDeviceCommand& Command,
                                                       const SMediaStreamTargetKey& Requester,
                                                       int32_t iDestination)
{
    if (m_pMediaStreams == nullptr)
    {
        return false;
    }
    const SMediaStreamKey Key{Command.m_iDeviceID, Command.m_emtMediaType, Command.m_iIndex};
    bool bStreamGone = false;
    bool bLastOfKind = false;
    m_pMediaStreams->DisconnectTarget(Key, Requester, &bStreamGone, &bLastOfKind);
    if (bStreamGone)
    {
        return false;
    }
    // The stream lives on, but no requester of this kind is left, so a local device can drop this
    // destination and keep serving the other.
    if (bLastOfKind && m_pCaptureDeviceHandlers != nullptr)
    {
        CStickyPtr<ICaptureDeviceHandler> Local;
        if (m_pCaptureDeviceHandlers->FindDevice(Command.m_iDeviceID, Local) != nullptr)
        {
            Local->SetStreaming(Command.m_emtMediaType, Command.m_iIndex,
                                static_cast<EMediaStreamDestination>(iDestination), false);
        }
    }
    // With the requester gone, the manager's own recorder may be the last one on the stream, and
    // it alone should not keep the device sending.
    if (IsRecordingMediaTraffic())
    {
        StopTrafficRecordingIfUnwatched(Key);
    }
    return true;
}

// Applies the single start's bookkeeping to each listed channel, then gives one answer for the
// whole command. Channels that are disabled or cannot be connected are skipped without stopping
// the others.
bool CMessagingProtocolManagement::FilterStartMultipleChannels(SCaptureDeviceCommand& Command,
                                                               const SMediaStreamTargetKey& Requester,
                                                               int32_t iDestination)
{
    CCaptureDeviceStatus Status;
    CStickyPtr<ICaptureDeviceHandler> Local;
    if (!CopyDeviceRecords(Command.m_iDeviceID, &Status, nullptr, Local) || m_pMediaStreams == nullptr)
    {
        return true;
    }
    int32_t iStarted = 0;
    for (const int32_t iIndex : Command.m_Indices)
    {
        if (!Status.IsMediaChannelEnabled(Command.m_emtMediaType, iIndex))
        {
            continue;
        }
        const SMediaStreamKey Key{Command.m_iDeviceID, Command.m_emtMediaType, iIndex};
        bool bStart = false;
        bool bFirstOfKind = false;
        CStickyPtr<CMediaStream> Stream;
        if (ConnectRequester(Key, Requester, &bStart, &bFirstOfKind, Stream) == nullptr)
        {
            continue;
        }
        // A channel that needs starting is counted and left to the device command. One that runs
        // already is at most switched on for this destination at a local handler; no key frame is
        // requested on this path.
        if (bStart)
        {
            ++iStarted;
        }
        else if (bFirstOfKind && Local)
        {
            Local->SetStreaming(Command.m_emtMediaType, iIndex,
                                static_cast<EMediaStreamDestination>(iDestination), true);
        }
    }
    // One channel to start is enough to send the command on. With channels 0, 1 and 2, where 0
    // runs already, 1 is disabled and 2 is new, iStarted is 1, the result is false and the command
    // goes out with its list unchanged.
    return iStarted == 0;
}

// Never lets the original command through. It takes the requester off the device's streams and
// sends one Stop Streaming for each key in Removed, so streams absent from that list are left
// alone.
bool CMessagingProtocolManagement::FilterStopAllStreams(SCaptureDeviceCommand& Command,
                                                        const SMediaStreamTargetKey& Requester,
                                                        CMessagingConnectionContext* pSource)
{
    if (m_pMediaStreams == nullptr)
    {
        return true;
    }
    SMediaStreamKeyList Removed;
    m_pMediaStreams->RemoveTargetFromDeviceStreams(Requester, Command.m_iDeviceID, Removed);
    if (Removed.IsEmpty())
    {
        return true;
    }
    CStickyPtr<ICaptureDeviceHandler> Local;
    if (m_pCaptureDeviceHandlers != nullptr)
    {
        // The result is not needed: when the device is not served here Local stays empty, and the
        // loop below uses the default conversation.
        m_pCaptureDeviceHandlers->FindDevice(Command.m_iDeviceID, Local);
    }
    for (const SMediaStreamKey& Key : Removed)
    {
        SCaptureDeviceCommand Stop = MakeStreamCommand(ectStopStreaming, Key);
        if (Local)
        {
            // Both branches go round SendCommandToDevice on purpose. The requester is already off
            // these streams, and another pass through the filter would count the stop a second
            // time.
            Local->HandleCommand(pSource, Stop);
        }
        else
        {
            SendCommandOnDefaultContext(Stop, URGENT_SEND_FLAGS);
        }
    }
    return true;
}

void CMessagingProtocolManagement::SendStreamHeaderToMonitor(const SMediaStreamKey& Key,
                                                             const SMediaStreamTargetKey& Target)
{
    CStickyPtr<CMediaStream> Stream;
    CStickyPtr<CMonitorChannel> Monitor;
    // The tests run in order, so neither lookup is tried for a requester that is not a monitor or
    // when a collection is absent. Any miss means there is no one to send to or nothing to send,
    // and the method ends quietly.
    if (Target.m_iKind != emstkMonitor || m_pMediaStreams == nullptr || m_pMonitorChannels == nullptr ||
        m_pMediaStreams->GetMediaStream(Key, Stream) == nullptr ||
        m_pMonitorChannels->FindMonitorChannel(Target.m_iMonitorID, Monitor) == nullptr)
    {
        return;
    }
    CMemBlockPtr Header;
    // The header may not have arrived from the device yet. A size of zero or less then ends the
    // method, and the monitor gets no empty message.
    const int32_t iSize = Stream->CopyCodecHeader(emsdBroadcast, Header);
    if (iSize <= 0)
    {
        return;
    }
    SMonitorMessage Message;
    Message.m_emmtType = emmtSetMP4StreamHeader;
    Message.m_iDeviceID = Key.m_iDeviceID;
    Message.m_emtMediaType = static_cast<EMediaType>(Key.m_iMediaType);
    Message.m_iIndex = Key.m_iChannelIndex;
    // Points into Header's memory without taking it over, so Header has to outlive the
    // PrepareMessage call.
    Message.m_pData = Header.GetData();
    Message.m_iDataSize = iSize;
    // Text and Block are declared outside the call because pData may point into either of them and
    // must stay valid until the send below.
    std::string Text;
    CMemBlockPtr Block;
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    if (PrepareMessage(Message, Text, Block, &pData, &iLength))
    {
        Monitor->SendMonitorTextMessage(pData, iLength, URGENT_SEND_FLAGS);
    }
}

// Stops the manager's own recording once it is the stream's sole remaining target. The result is
// that of StopRecording, or false when there was nothing to stop.
bool CMessagingProtocolManagement::StopTrafficRecordingIfUnwatched(const SMediaStreamKey& Key)
{
    CStickyPtr<CMediaStream> Stream;
    if (m_pMediaStreams == nullptr || m_pRecorders == nullptr ||
        m_pMediaStreams->GetMediaStream(Key, Stream) == nullptr)
    {
        return false;
    }
    const int64_t iRecording = Stream->GetStartRequestValue();
    SMediaStreamTargetList Targets;
    Stream->CollectTargets(Targets);
    // Exactly one target must remain, and it must be the recorders' own local entry. With a
    // monitor still watching the count is 2 and recording goes on; a single local requester with
    // another ID also keeps the stream.
    if (Targets.GetCount() != 1 || iRecording < 0 || Targets[0].m_iKind != emstkLocal ||
        Targets[0].m_iMonitorID != m_iRecordersHandlerIndex)
    {
        return false;
    }
    // The sign was checked above, so the cast cannot turn a "no recording" value into a large
    // recording number. Zero is accepted as a valid one.
    return m_pRecorders->StopRecording(static_cast<uint32_t>(iRecording), true, MEDIA_TRAFFIC_REASON);
}

// ---- The route ----

bool CMessagingProtocolManagement::SendCommandOnDefaultContext(SCaptureDeviceCommand& Command,
                                                               uint32_t uiSendFlags)
{
    // A plain send with no filter, push or log: a device without a channel or a default
    // conversation just yields false. FilterStopAllStreams uses it for streams it has already
    // accounted for.
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (m_pCaptureDeviceChannels == nullptr ||
        m_pCaptureDeviceChannels->FindDevice(Command.m_iDeviceID, Channel) == nullptr)
    {
        return false;
    }
    CStickyPtr<CMessagingConnectionContext> Context;
    return Channel->GetDefaultContext(Context) != nullptr && Context->SendXmlMessage(Command, uiSendFlags);
}

bool CMessagingProtocolManagement::SendCommandToDevice(SCaptureDeviceCommand& Command,
                                                       CMessagingConnectionContext* pSource, bool bUrgent)
{
    TVX_STATE_SCOPE("MPM::SCTD");
    // The filter must run before any routing, because it both updates the stream bookkeeping and
    // decides whether the device needs to hear of the command at all.
    if (FilterCaptureDeviceCommand(Command, pSource))
    {
        return true;
    }
    const uint32_t uiSendFlags = bUrgent ? URGENT_SEND_FLAGS : 0;
    // Only this process sends a command to the server conversation its DeviceID numbers: from a
    // conversation a storage command is executed here (the filter), and any other command goes to
    // its device, checked by its type's level, whatever role it claims.
    if (pSource == nullptr && Command.IsServerStorageCommand())
    {
        CStickyPtr<CMessagingConnectionContext> Server;
        // For these commands m_iDeviceID holds a connection's ID, so it is looked up among the
        // connections and not among the devices. There is no fallback to a device with the same
        // number.
        if (m_pConnectionsSet == nullptr ||
            m_pConnectionsSet->FindContextById(Command.m_iDeviceID, Server) == nullptr)
        {
            LogRecordIfEnabled(
                m_pLogger, ellWarning, L"Failed to find connection for server indexed device command",
                [&](SLogRecord& Record) { Record.AddIntParameter(L"ServerID", Command.m_iDeviceID); });
            return false;
        }
        return Server->SendXmlMessage(Command, uiSendFlags);
    }
    if (m_pCaptureDeviceHandlers != nullptr)
    {
        CStickyPtr<ICaptureDeviceHandler> Local;
        if (m_pCaptureDeviceHandlers->FindDevice(Command.m_iDeviceID, Local) != nullptr)
        {
            // The handler gets the source too, so it knows who asked. True here means the command
            // was handed over, whatever the handler makes of it.
            Local->HandleCommand(pSource, Command);
            return true;
        }
    }
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (m_pCaptureDeviceChannels == nullptr ||
        m_pCaptureDeviceChannels->FindDevice(Command.m_iDeviceID, Channel) == nullptr)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Failed to find channel for device command",
                           [&](SLogRecord& Record)
                           { Record.AddIntParameter(L"DeviceID", Command.m_iDeviceID); });
        return false;
    }
    CStickyPtr<CMessagingConnectionContext> Context;
    if (Channel->GetDefaultContext(Context) != nullptr)
    {
        return Context->SendXmlMessage(Command, uiSendFlags);
    }
    // The device is asleep: its push registration, when it has one, wakes it with the command.
    if (m_pFCMDevices != nullptr && m_pFCMDevices->HasDevice(Command.m_iDeviceID))
    {
        // The name shown with the push: "the server" when this process asks, "someone" for a
        // connection. It is a fallback that stays in place unless a monitor is found for the
        // source and supplies a user name.
        std::wstring UserName = pSource == nullptr ? L"the server" : L"someone";
        CStickyPtr<CMonitorChannel> Monitor;
        if (CMonitorChannel::FromContext(pSource, Monitor) != nullptr)
        {
            Monitor->GetAnyUserName(UserName);
        }
        return m_pFCMDevices->NotifyDeviceAboutServerCommand(m_pFCMConnection, Command, pSource, UserName);
    }
    // Reached when the device has a channel but neither a default conversation nor a push
    // registration, so the command is dropped and the caller told so.
    LogRecordIfEnabled(m_pLogger, ellWarning, L"Failed to find connection context for device command",
                       [&](SLogRecord& Record) { Record.AddIntParameter(L"DeviceID", Command.m_iDeviceID); });
    return false;
}

} // namespace tvx
