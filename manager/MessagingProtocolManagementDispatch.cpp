// The manager's dispatch of the binary packets a known conversation carries: media into their
// streams and on to the stream's monitors, talk-back and device-bound media to the device, file
// blocks checked by their CRC-32 into the download agents or on to a monitor, pings answered,
// missing-packet requests queued, and the device packets handed to the devices' side.
#include <zlib.h>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/StickyPtr.h"
#include "manager/DeviceMediaIntakeCache.h"
#include "manager/MediaRoutesVersion.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "manager/seams/DownloadAgentsCollection.h"
#include "manager/seams/FileDownloadAgent.h"
#include "manager/seams/MediaRecordersCollection.h"
#include "manager/streams/MediaStream.h"
#include "manager/streams/MediaStreamsMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx
{

namespace
{

constexpr int32_t ACCESS_LEVEL_ACTIVE = 6;
// Set on media-shaped packets that travel towards a device (talk-back, video out, serial out).
constexpr uint32_t TOWARDS_DEVICE_FLAG = 0x20;
constexpr int32_t AGENT_FINISHED = 1;
constexpr int32_t AGENT_FILE_ERROR = 3;

bool HasMatchingCrc(const SBinaryPacketFields* pPacket)
{
    const uLong uiCrc =
        crc32(crc32(0L, Z_NULL, 0), pPacket->m_pPayloadPtr,
              static_cast<uInt>(pPacket->m_iPayloadLength > 0 ? pPacket->m_iPayloadLength : 0));
    return static_cast<uint32_t>(uiCrc) == pPacket->m_uiCrc32;
}

} // namespace

bool CMessagingProtocolManagement::ProcessContextPacket(CMessagingConnectionContext* pContext,
                                                        SBinaryPacketFields* pPacket, bool* pbReturnPacket)
{
    TVX_STATE_SCOPE("MPM::ProcCtxPack");
    bool bReturnPacket = true;
    bool* pbReturn = pbReturnPacket != nullptr ? pbReturnPacket : &bReturnPacket;
    *pbReturn = true;
    if (pContext == nullptr || pPacket == nullptr)
    {
        return false;
    }
    const int32_t iDevice = static_cast<int32_t>(pPacket->m_uiDeviceId);
    switch (pPacket->m_bptPacketType)
    {
        case ebptVideo:
        case ebptAudio:
        case ebptEcgStream:
        case ebptDiagnosticStream:
        case ebptTemperature:
        case ebptSerialPort:
            HandleBinaryMediaPacket(pContext, pPacket, pbReturn);
            return true;
        case ebptEthernet:
            if ((pPacket->m_uiFlags & TOWARDS_DEVICE_FLAG) != 0)
            {
                return HandleAudioOutPacket(pContext, pPacket, pbReturn);
            }
            HandleBinaryMediaPacket(pContext, pPacket, pbReturn);
            return true;
        case ebptAudioOut:
        case ebptVideoOut:
        case ebptSerialPortOut:
            return HandleAudioOutPacket(pContext, pPacket, pbReturn);
        case ebptKeepAlive11:
            pContext->ResendQueuedPackets();
            return true;
        case ebptPlaybackVideo:
        case ebptPlaybackAudio:
        case ebptPlaybackEndOfStream:
        case ebptPlaybackLocation:
            // Played back elsewhere for a requester along the chain; the packet itself goes back.
            ForwardPlaybackPacket(pPacket);
            return true;
        case ebptRequest33:
        case ebptRequest37:
        case ebptRequest55:
            HandleDownloadFileBlockRequestPacket(pPacket, pContext);
            return true;
        case ebptFileBlock:
            return HandleNodeFileBlock(pContext, pPacket);
        case ebptBlocksMessage:
        {
            CStickyPtr<IFileDownloadAgent> Agent;
            if (m_pDownloadAgents != nullptr &&
                m_pDownloadAgents->FindAgent(pPacket->m_uiTransferId, Agent) != nullptr &&
                Agent->GetConnectionContext() == pContext)
            {
                Agent->HandleSenderDone();
                if (Agent->IsFinished())
                {
                    Agent = nullptr;
                    m_pDownloadAgents->RemoveAgent(pPacket->m_uiTransferId, AGENT_FINISHED);
                }
            }
            return true;
        }
        case ebptDeviceFileBlock:
        case ebptFileTransferEnd:
        case ebptDeviceBlocksMessage:
            return HandleDeviceFilePacket(pContext, pPacket, pbReturn);
        case ebptLocation:
        case ebptSignalQuality:
        case ebptSatellitesCount:
        case ebptBatteryStatus:
        case ebptLocationWithTime:
        case ebptDeviceValue:
        case ebptChannelRates:
        case ebptLocationExtended:
        case ebptDeviceReport36:
        case ebptDeviceReport43:
        case ebptDeviceReport51:
        case ebptRequest65:
            // The devices' side takes the packet over, kept or given back.
            *pbReturn = false;
            return HandleDeviceStatusPacket(pContext, pPacket);
        case ebptResendRequest:
            // Serving needs the conversation's level; the task keeps the packet.
            if (QueueResendMissingPackets(pContext, pPacket))
            {
                *pbReturn = false;
            }
            return true;
        case ebptPing:
            return HandlePingPacket(pContext, pPacket, pbReturn);
        case ebptPong:
            pContext->HandlePong(pPacket->m_uiTransferId);
            return true;
        case ebptRequest66:
            if (IsValidChannelForDevice(iDevice, pContext))
            {
                SendDevicePacketToMonitors(pPacket, pbReturn);
            }
            return true;
        case ebptValue4:
        case ebptValue5:
        case ebptValues8:
        case ebptKeepAlive9:
            return true;
        default:
            return false;
    }
}

bool CMessagingProtocolManagement::HandleAudioOutPacket(CMessagingConnectionContext* pContext,
                                                        SBinaryPacketFields* pPacket, bool* pbReturnPacket)
{
    if ((pPacket->m_uiFlags & TOWARDS_DEVICE_FLAG) == 0 ||
        !IsDeviceAccessAllowed(static_cast<int32_t>(pPacket->m_uiDeviceId), pContext, ACCESS_LEVEL_ACTIVE))
    {
        return true;
    }
    SMediaPacketDescriptor Descriptor;
    if (!pPacket->GetMediaPacketInfo(Descriptor))
    {
        return true;
    }
    // SendPacketToDevice completes the packet whatever happens to it.
    *pbReturnPacket = false;
    SendPacketToDevice(Descriptor, pPacket);
    return true;
}

bool CMessagingProtocolManagement::HandlePingPacket(CMessagingConnectionContext* pContext,
                                                    SBinaryPacketFields* pPacket, bool* pbReturnPacket)
{
    if (!pContext->HandlePing(pPacket->m_uiTransferId))
    {
        return true;
    }
    pPacket->m_bptPacketType = ebptPong;
    if (!pPacket->CreatePacketFromInfo())
    {
        return true;
    }
    {
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        pPacket->m_ppsPoolStatus = eppsSendOnce;
        pPacket->m_iPendingSends = 1;
        pPacket->m_bInTransit = true;
    }
    // The packet is its own completion: it goes back to the pool when its send ends, sent or not.
    *pbReturnPacket = false;
    pContext->SendPacketWithHandler(pPacket, pPacket, false);
    return true;
}

bool CMessagingProtocolManagement::HandleBinaryMediaPacket(CMessagingConnectionContext* pContext,
                                                           SBinaryPacketFields* pPacket, bool* pbReturnPacket)
{
    TVX_STATE_SCOPE("MPM::HBMP");
    const int32_t iDevice = static_cast<int32_t>(pPacket->m_uiDeviceId);
    SMediaPacketDescriptor Descriptor;
    const bool bDescribed = pPacket->GetMediaPacketInfo(Descriptor);
    SMediaStreamKey Key;
    Key.Assign(Descriptor);
    CStickyPtr<CCaptureDeviceChannel> Channel;
    CStickyPtr<CMediaStream> Stream;
    // A conversation's packets of one stream go where the one before went while no registry that
    // decides it changed; the version is read before the lookups whose answer it stamps.
    const bool bCached = bDescribed && m_pMediaIntakeCache != nullptr &&
                         m_pMediaIntakeCache->Find(pContext, Key, Channel, Stream);
    const uint64_t uiRoutesVersion = bCached ? 0 : CMediaRoutesVersion::Current();
    if (!bCached && ValidateChannelForDevice(iDevice, pContext, Channel) == nullptr)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Invalid channel for media packet",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Device ID", iDevice); });
        return false;
    }
    if (!bDescribed)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Invalid media packet",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Device ID", iDevice);
                               Record.AddIntParameter(L"Packet-Type",
                                                      static_cast<int32_t>(pPacket->m_bptPacketType));
                           });
        return false;
    }
    Channel->CheckDeviceTimestampNow(static_cast<int64_t>(Descriptor.m_ui64Timestamp));
    if (!bCached)
    {
        if (m_pMediaStreams == nullptr || m_pMediaStreams->GetMediaStream(Key, Stream) == nullptr)
        {
            LogEpisodeFailure(m_pLogger, ellWarning, L"No media stream for packet", m_NoMediaStreamEpisode,
                              [&](SLogRecord& Record) { Record.AddIntParameter(L"Device ID", iDevice); });
            return false;
        }
        if (m_pMediaIntakeCache != nullptr)
        {
            m_pMediaIntakeCache->Store(uiRoutesVersion, pContext, Key, Channel.Get(), Stream.Get());
        }
    }
    LogEpisodeEnd(m_pLogger, ellWarning, L"No media stream for packet", m_NoMediaStreamEpisode);
    *pbReturnPacket = false;
    // The stream keeps the packet's bytes beyond the receive buffer, so the descriptor is read again.
    if (!pPacket->EnsureOwnBuffer() || !pPacket->GetMediaPacketInfo(Descriptor))
    {
        pPacket->ReturnToPool();
        return false;
    }
    // A kept packet is "Send Res." from the moment it entered the reserved map: a stream that ends
    // meanwhile has settled it to "Send Once" already, and the send below gives it back.
    if (!Stream->Update(Descriptor, pPacket, pContext))
    {
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        pPacket->m_ppsPoolStatus = eppsSendOnce;
    }
    SMediaStreamTargetList Targets;
    Stream->CollectTargets(Targets);
    uint32_t uiLocal = 0;
    uint32_t uiMonitors = 0;
    uint32_t uiGuests = 0;
    CountEntriesByState(Targets, &uiLocal, &uiMonitors, &uiGuests);
    // The stream hands each packet to the local handlers and the guests when it is in order.
    if (uiMonitors > 0)
    {
        DistributeDeviceMediaToMonitors(Descriptor, pPacket, Targets, static_cast<int32_t>(uiMonitors));
    }
    else
    {
        {
            CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
            pPacket->m_iPendingSends = 1;
            pPacket->m_bInTransit = true;
        }
        pPacket->HandleDataTransport(nullptr, 0, 0);
    }
    return true;
}

// ---- File blocks ----

bool CMessagingProtocolManagement::SendFileBinaryRequestPacket(SBinaryPacketFields* pPacket,
                                                               CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr || pPacket == nullptr || !pPacket->CreatePacketFromInfo())
    {
        return false;
    }
    return pContext->SendPacketFields(pPacket, false);
}

void CMessagingProtocolManagement::StoreDownloadedBlock(IFileDownloadAgent* pAgent,
                                                        SBinaryPacketFields* pPacket)
{
    // Deferred file writes are never on in this engine, so the block is written at once.
    pAgent->HandleFileBlock(pPacket->m_ui64FileOffset, pPacket->m_pPayloadPtr, pPacket->m_iPayloadLength);
    if (pAgent->IsFinished() && m_pDownloadAgents != nullptr)
    {
        m_pDownloadAgents->RemoveAgent(pPacket->m_uiTransferId, AGENT_FINISHED);
    }
}

bool CMessagingProtocolManagement::HandleNodeFileBlock(CMessagingConnectionContext* pContext,
                                                       SBinaryPacketFields* pPacket)
{
    CStickyPtr<IFileDownloadAgent> Agent;
    if (m_pDownloadAgents == nullptr ||
        m_pDownloadAgents->FindAgent(pPacket->m_uiTransferId, Agent) == nullptr ||
        Agent->GetConnectionContext() != pContext)
    {
        return true;
    }
    if (!HasMatchingCrc(pPacket))
    {
        LogRecordIfEnabled(
            m_pLogger, ellError, L"CRC verification failure for node file block!",
            [&](SLogRecord& Record)
            { Record.AddInt64Parameter(L"Agent", static_cast<int64_t>(pPacket->m_uiTransferId)); });
        return true;
    }
    StoreDownloadedBlock(Agent.Get(), pPacket);
    return true;
}

bool CMessagingProtocolManagement::HandleDeviceFilePacket(CMessagingConnectionContext* pContext,
                                                          SBinaryPacketFields* pPacket, bool* pbReturnPacket)
{
    const int32_t iDevice = static_cast<int32_t>(pPacket->m_uiDeviceId);
    const bool bBlock = pPacket->m_bptPacketType == ebptDeviceFileBlock;
    // Device id 0: a peer's own transfer with this process (the error or "blocks sent" of a
    // software update), never routed on; otherwise the device's own conversation.
    if (iDevice == 0
            ? !pPacket->m_IdentifierList.empty()
            : iDevice != pContext->GetCommandContextId() && !IsValidChannelForDevice(iDevice, pContext))
    {
        return true;
    }
    if (!pPacket->m_IdentifierList.empty())
    {
        return ForwardDeviceFilePacketToMonitor(pPacket, bBlock, pbReturnPacket);
    }
    // A download of no device is a peer's: only its own conversation may end or feed it.
    CStickyPtr<IFileDownloadAgent> Agent;
    if (m_pDownloadAgents == nullptr ||
        m_pDownloadAgents->FindAgent(pPacket->m_uiTransferId, Agent) == nullptr ||
        Agent->GetDeviceID() != iDevice || (iDevice == 0 && Agent->GetConnectionContext() != pContext))
    {
        return true;
    }
    switch (pPacket->m_bptPacketType)
    {
        case ebptDeviceFileBlock:
            if (!HasMatchingCrc(pPacket))
            {
                LogRecordIfEnabled(m_pLogger, ellError, L"CRC verification failure for device file block!",
                                   [&](SLogRecord& Record)
                                   { Record.AddIntParameter(L"Device ID", iDevice); });
                return true;
            }
            if (pPacket->m_ui64FileSize >= Agent->GetStartOffset())
            {
                Agent->SetFileSize(pPacket->m_ui64FileSize - Agent->GetStartOffset());
            }
            StoreDownloadedBlock(Agent.Get(), pPacket);
            break;
        case ebptFileTransferEnd:
            Agent = nullptr;
            m_pDownloadAgents->RemoveAgent(pPacket->m_uiTransferId, AGENT_FILE_ERROR);
            break;
        default:
            // A sender that is done leaves the agent to finish by its own count.
            Agent->HandleSenderDone();
            break;
    }
    return true;
}

bool CMessagingProtocolManagement::ForwardDeviceFilePacketToMonitor(SBinaryPacketFields* pPacket, bool bLog,
                                                                    bool* pbReturnPacket)
{
    const int32_t iMonitor = static_cast<int32_t>(pPacket->m_IdentifierList.front());
    CStickyPtr<CMonitorChannel> Channel;
    if (m_pMonitorChannels == nullptr || m_pMonitorChannels->FindMonitorChannel(iMonitor, Channel) == nullptr)
    {
        if (bLog)
        {
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Failed to find monitor channel for device file block",
                               [&](SLogRecord& Record) { Record.AddIntParameter(L"Monitor-ID", iMonitor); });
        }
        return true;
    }
    pPacket->m_IdentifierList.erase(pPacket->m_IdentifierList.begin());
    if (!PreparePacketForMonitorSend(pPacket, pbReturnPacket))
    {
        LogRecordIfEnabled(m_pLogger, ellError, L"Failed to create packet for device file block!",
                           [](SLogRecord&) {});
        return true;
    }
    SendDevicePacketToMonitor(Channel.Get(), pPacket);
    return true;
}

} // namespace tvx
