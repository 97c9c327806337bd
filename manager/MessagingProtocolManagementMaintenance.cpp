// The manager's handling of maintenance messages: the session-control records two nodes exchange
// on a conversation (identification, handshake, tokens and ports, server switching, files,
// errors, binary packets inside XML).
#include <algorithm>
#include <string>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/PendingRequestsMap.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/seams/DownloadAgentsCollection.h"
#include "manager/seams/FileDownloadAgent.h"
#include "manager/seams/SoftwareUpdateHandler.h"
#include "manager/seams/UploadAgentsCollection.h"
#include "platform/statereport/StateReport.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/ReceivedMessageBuffer.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/DeviceEnumerations.h"
#include "records/MaintenanceMessage.h"
#include "transport/InternetConnection.h"
#include "transport/NetworkConnectionsProvider.h"

namespace tvx
{

namespace
{

// Requester codes of the pool's packets (shown by its page).
constexpr uint32_t MESSAGE_PACKET_REQUESTER = 60;
constexpr uint32_t EXTERNAL_PACKET_REQUESTER = 67;
// The result a download agent ends with when its sender reports an error.
constexpr int32_t AGENT_FILE_ERROR = 3;
// The conversation value that marks an "Error" from a peer other than our server as logged once.
constexpr int32_t ERROR_LOGGED_KEY = -4;
// How much of such a peer's "Error" text the log keeps.
constexpr size_t PEER_ERROR_LOG_LENGTH = 200;
// The ports a node's server listens on.
constexpr int SERVER_TCP_PORT = 12654;
constexpr int SERVER_UDP_PORT = 12655;

// The conversation starts over with the other server from the same local address and interface,
// on the transport it ran on: the host chose it (a node that reaches its server only over UDP, or
// only over TCP, must not be switched to the other), so a UDP conversation goes to the server's
// UDP port with its packet stream or security as before, and a TCP one to its TCP port with the
// same security.
void MoveConversationToServer(IMessagingProtocolManagement* pManager, ILogger* pLogger, int32_t iTcpFormat,
                              CMessagingConnectionContext* pContext, const std::string& Address)
{
    const std::string LocalAddress = pContext->GetLocalAddressText();
    const std::wstring InterfaceName = pContext->GetInterfaceName();
    INetworkConnectionsProvider* pProvider = pContext->GetProvider();
    const bool bSecure = pContext->IsLinkSecure();
    // The state listener hears that this path is gone; the restart clears the flag silently.
    pContext->ReportConnectionStatus(false);
    if (pContext->GetTransportProtocol() == etpUDP)
    {
        const bool bPacketStream = pContext->HasPacketStream();
        pContext->DisconnectReliableConnection();
        pContext->StartUdpClientProtocol(pManager, false, Address.c_str(), "", SERVER_UDP_PORT, pLogger,
                                         pProvider, ecfTvxBin);
        pContext->SetLocalAddressText(LocalAddress.c_str());
        pContext->SetInterfaceName(InterfaceName.c_str());
        // The datagram sender stays bound where it was and is pointed at the new server.
        bool bOpened = false;
        if (!pContext->InitPacketSender(&bOpened))
        {
            pContext->Disconnect();
            return;
        }
        if (bSecure)
        {
            pContext->StartSecurePacketStream();
        }
        else if (bPacketStream)
        {
            pContext->StartPacketStream();
        }
        else if (bOpened)
        {
            pContext->ScheduleStartClientConversation();
        }
        return;
    }
    CStickyPtr<IInternetConnection> Connection(pProvider != nullptr ? pProvider->CreateReliableConnection()
                                                                    : nullptr);
    if (!Connection)
    {
        pContext->Disconnect();
        return;
    }
    Connection->SetLocalAddress(LocalAddress.c_str());
    Connection->SetInterfaceName(InterfaceName.c_str());
    pContext->DisconnectReliableConnection();
    pContext->StartTcpClientProtocol(pManager, Connection.Get(), false, Address.c_str(), "", SERVER_TCP_PORT,
                                     false, pLogger, pProvider, iTcpFormat, bSecure);
    pContext->SetLocalAddressText(LocalAddress.c_str());
    pContext->SetInterfaceName(InterfaceName.c_str());
    // The context's upkeep opens the new connection and starts the conversation on it.
}

} // namespace

bool CMessagingProtocolManagement::HandleMaintenanceXMLMessage(CMessagingConnectionContext* pContext,
                                                               SReceivedMessageBuffer* pBuffer)
{
    TVX_STATE_SCOPE("MPM::HMainM-2");
    if (pContext == nullptr || pBuffer == nullptr)
    {
        return false;
    }
    // A "Binary Packet" carries its packet behind the text; the record points into Payload.
    SMaintenanceMessage Message;
    CMemBlockPtr Payload;
    if (!ReadRecordWithPayload(pContext, pBuffer, Message, Payload))
    {
        return false;
    }
    HandleMaintenanceMessage(pContext, Message);
    return true;
}

bool CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnectionContext* pContext,
                                                            const SMaintenanceMessage& Message)
{
    TVX_STATE_SCOPE("MPM::HMainM-1");
    if (pContext == nullptr)
    {
        return false;
    }
    const bool bAccepted = pContext->IsServerSide();
    switch (Message.m_emntType)
    {
        case emntTestMessage:
        {
            SMaintenanceMessage Answer;
            Answer.m_emntType = emntTestMessageReceived;
            pContext->SendXmlMessage(Answer, 0);
            return true;
        }
        case emntSetUDPPortNumber:
            pContext->ResetTargetToConfigured();
            pContext->SetDatagramTarget(pContext->GetDatagramAddress().c_str(), Message.m_iPortNumber, false);
            return true;
        case emntReady:
            // Once per conversation: a repeated "Ready" changes nothing.
            if (pContext->IsReadyReceived())
            {
                return true;
            }
            pContext->SetPeerStorageFlags(Message.m_bHasRecordableStorage, Message.m_bHasDownloadsFolder);
            SendNodeConnectionNotificationToMonitorHandlers(pContext, true);
            pContext->SetReadyReceived(true);
            SendMonitorLoginNotices(pContext);
            return true;
        case emntNodeAttributes:
            pContext->SetPeerCapabilities(Message);
            if (bAccepted)
            {
                pContext->SetTransportProtocol(Message.m_etpTransportProtocol);
            }
            pContext->ReportConnectionStatus(true);
            pContext->ChangeDisconnectionTime(Message.m_iDisconnectionTime);
            if (bAccepted)
            {
                pContext->SendConnectionMessage();
            }
            // Once per conversation (a reset begins a new one), on every transport, plain UDP
            // messaging included: it ends with this side's "Send Features", without which the
            // peer never gets "Ready".
            if (!pContext->WereFeaturesSent())
            {
                ProcessConnectedPeerIdentification(pContext);
            }
            return true;
        case emntSetConnectionToken:
            pContext->SetRemoteToken(static_cast<uint32_t>(Message.m_iConnectionToken));
            if (!bAccepted)
            {
                bool bOpened = false;
                if (pContext->InitPacketSender(&bOpened) && bOpened)
                {
                    pContext->SendTokenPacket();
                }
            }
            return true;
        case emntChangeServerAddress:
            if (!bAccepted)
            {
                ChangeServerAddress(pContext, Message);
            }
            return true;
        case emntDisconnect:
            EndPeerEndedConversation(pContext, EPeerEnd::DisconnectOrder);
            return true;
        case emntNodeLocalAddresses:
            for (const SNetworkAppAddress& Address : Message.m_NetworkAppAddresses)
            {
                pContext->AddNameEntry(Address.m_wsAddress, Address.m_iPortNumber);
            }
            return true;
        case emntStartNewConnections:
            if (pContext->IsServerConnection())
            {
                StartNewConnections(pContext, Message);
            }
            return true;
        case emntBinaryPacket:
            HandleMessageBinaryPacket(pContext, Message.m_pData, Message.m_iDataSize);
            return true;
        case emntMediaRecordingStatus:
            pContext->SetPeerFeatures(Message);
            if (m_pMonitorHandlers != nullptr)
            {
                m_pMonitorHandlers->BroadcastRemoteRecordingStatus(pContext->GetCommandContextId(),
                                                                   Message.m_Recordings);
            }
            return true;
        case emntError:
            if (!pContext->IsServerSide() && pContext->IsServerConnection())
            {
                // Our server's word is logged in full.
                LogRecordIfEnabled(m_pLogger, ellError, L"Error message received",
                                   [&](SLogRecord& Record)
                                   { Record.AddStringParameter(L"Error", Message.m_wsError); });
            }
            else if (int32_t* piLogged = pContext->SetContextValue(ERROR_LOGGED_KEY, true);
                     piLogged != nullptr && (*piLogged)++ == 0)
            {
                // Any other peer's, once per conversation and cut short: a peer must not fill the log.
                LogRecordIfEnabled(m_pLogger, ellWarning, L"Error message received from a peer",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddStringParameter(
                                           L"Error", Message.m_wsError.substr(0, PEER_ERROR_LOG_LENGTH));
                                       Record.AddIntParameter(L"Length",
                                                              static_cast<int32_t>(std::min<size_t>(
                                                                  Message.m_wsError.size(), INT32_MAX)));
                                       pContext->AddConnectionInfoToLog(Record);
                                   });
            }
            if (m_pMonitorHandlers != nullptr)
            {
                m_pMonitorHandlers->BroadcastErrorMessage(Message.m_wsError);
            }
            return true;
        case emntRequestFileContent:
            HandleFileContentRequest(pContext, Message, bAccepted);
            return true;
        case emntSendFeatures:
            // Whichever side's "Send Features" comes second sends the ready messages.
            if (pContext->MarkFeaturesReceived())
            {
                SendReadyMessages(pContext);
            }
            return true;
        case emntSetDeviceAccessLevel:
            HandleSetDeviceAccessLevel(pContext, Message);
            return true;
        case emntEnableMediaMessages:
            pContext->SetMediaMessagesEnabled(Message.m_bEnable);
            return true;
        case emntDeviceAllowedFeatures:
            HandleDeviceAllowedFeatures(pContext, Message);
            return true;
        case emntFilePublished:
            // Completes the request that waits for it (nothing in this node makes one yet).
            if (m_pPendingRequests != nullptr)
            {
                m_pPendingRequests->HandleMaintenanceReply(Message);
            }
            return true;
        case emntDeviceUser:
            HandleDeviceUserMessage(pContext, Message);
            return true;
        case emntFindDevices:
            FindDevicesByName(pContext, Message.m_wsName);
            return true;
        case emntDeviceImageAddress:
            SetDownloadInfo(Message, pContext);
            return true;
        case emntFileRequestError:
        {
            // The peer cannot serve the file: the download that asked it ends, but only one of this
            // conversation (another peer cannot end someone else's transfer by its number).
            CStickyPtr<IFileDownloadAgent> Agent;
            const uint32_t uiAgent = static_cast<uint32_t>(Message.m_iReceiveToken);
            if (m_pDownloadAgents != nullptr && m_pDownloadAgents->FindAgent(uiAgent, Agent) != nullptr &&
                Agent->GetConnectionContext() == pContext)
            {
                Agent = nullptr;
                m_pDownloadAgents->RemoveAgent(uiAgent, AGENT_FILE_ERROR);
            }
            return true;
        }
        case emntSoftwareUpgradeAvailable:
            // Only a server this engine connected to offers updates.
            if (!bAccepted && pContext->IsServerConnection())
            {
                StartSoftwareUpdateDownload(pContext, Message);
            }
            return true;
        case emntPublishFile:
            PublishFile(Message, pContext);
            return true;
        case emntUpgradeSoftware:
            // Software is upgraded through the offer above; the message is taken.
            return true;
        default:
            return false;
    }
}

void CMessagingProtocolManagement::HandleMessageBinaryPacket(CMessagingConnectionContext* pContext,
                                                             const uint8_t* pData, int32_t iSize)
{
    SBinaryPacketFields* pPacket = AllocateBinaryPacket(MESSAGE_PACKET_REQUESTER);
    if (pPacket == nullptr)
    {
        return;
    }
    const int iResult = pPacket->Parse(pData, iSize);
    if (iResult != eppValid)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Invalid binary packet in message",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Type", iSize > 3 && pData != nullptr ? pData[3] : 0);
                               Record.AddIntParameter(L"Size", iSize);
                               Record.AddIntParameter(L"Error", iResult);
                           });
        pPacket->ReturnToPool();
        return;
    }
    bool bReturnPacket = true;
    ProcessContextPacket(pContext, pPacket, &bReturnPacket);
    if (bReturnPacket)
    {
        pPacket->ReturnToPool();
    }
}

void CMessagingProtocolManagement::ChangeServerAddress(CMessagingConnectionContext* pContext,
                                                       const SMaintenanceMessage& Message)
{
    LogRecordIfEnabled(m_pLogger, ellWarning, L"Switching server",
                       [&](SLogRecord& Record)
                       { Record.AddStringParameter(L"Address", Message.m_wsAddress); });
    const std::string Address = WideToUtf8(Message.m_wsAddress);
    CStickyPtr<CMessagingConnectionContext> Existing;
    if (m_pConnectionsSet != nullptr)
    {
        m_pConnectionsSet->FindMatchingContext(pContext->GetProvider(), pContext->GetInterfaceName().c_str(),
                                               pContext->GetLocalAddressText().c_str(), Address.c_str(),
                                               SERVER_TCP_PORT, SERVER_UDP_PORT, Existing);
    }
    HandleConnectionTermination(pContext);
    // This node has a conversation with that server already: this one only ends.
    if (Existing)
    {
        pContext->Disconnect();
        return;
    }
    MoveConversationToServer(this, m_pLogger, m_iOutgoingConnectionFormat, pContext, Address);
}

void CMessagingProtocolManagement::StartNewConnections(CMessagingConnectionContext* pContext,
                                                       const SMaintenanceMessage& Message)
{
    for (const SNetworkAppAddress& Target : Message.m_NetworkAppAddresses)
    {
        const std::string Address = WideToUtf8(Target.m_wsAddress);
        CStickyPtr<CMessagingConnectionContext> Existing;
        if (m_pConnectionsSet != nullptr)
        {
            m_pConnectionsSet->FindMatchingContext(pContext->GetProvider(),
                                                   pContext->GetInterfaceName().c_str(),
                                                   pContext->GetLocalAddressText().c_str(), Address.c_str(),
                                                   Target.m_iPortNumber, Target.m_iPortNumber, Existing);
        }
        const bool bOpen = Existing.Get() != nullptr;
        LogRecordIfEnabled(m_pLogger, ellWarning,
                           bOpen ? L"New connection already open" : L"Starting new connection",
                           [&](SLogRecord& Record)
                           {
                               Record.AddStringParameter(L"Address", Target.m_wsAddress);
                               Record.AddIntParameter(L"Port", Target.m_iPortNumber);
                           });
        if (bOpen || m_pConnectionsSet == nullptr)
        {
            continue;
        }
        CStickyPtr<CMessagingConnectionContext> Context(
            new (std::nothrow) AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        if (!Context)
        {
            FatalProgramError("Context Allocation Failure");
            return;
        }
        Context->StartUdpClientProtocol(this, false, Address.c_str(), Address.c_str(), Target.m_iPortNumber,
                                        m_pLogger, pContext->GetProvider(), ecfTvxBin);
        Context->SetLocalAddressAndDatagramPort(pContext->GetLocalAddressText().c_str(),
                                                pContext->GetLocalDatagramPort());
        Context->SetInterfaceName(pContext->GetInterfaceName().c_str());
        Context->SetDisconnectionTime(m_iDisconnectionTime, false);
        Context->SetMonitorIdentification(pContext->GetMonitorIdentification());
        m_pConnectionsSet->AddContext(Context.Get());
        bool bOpened = false;
        if (Context->InitPacketSender(&bOpened) && bOpened)
        {
            Context->ScheduleStartClientConversation();
        }
    }
}

bool CMessagingProtocolManagement::ProcessExternalBinaryMessage(CMessagingConnectionContext* pContext,
                                                                const uint8_t* pData, int32_t iSize)
{
    TVX_STATE_SCOPE("MPM::PEBM2");
    if (pContext == nullptr || pData == nullptr || iSize < 1)
    {
        return false;
    }
    bool bHandled = false;
    switch (pData[0])
    {
        case '<':
            bHandled = pContext->HandleExternalXmlMessage(pData, iSize);
            break;
        case 'x':
            bHandled = pContext->HandleExternalCompressedMessage(pData, iSize);
            break;
        case 'T':
        {
            SBinaryPacketFields* pPacket = AllocateBinaryPacket(EXTERNAL_PACKET_REQUESTER);
            if (pPacket == nullptr)
            {
                break;
            }
            if (pPacket->Parse(pData, iSize) == eppValid)
            {
                bool bReturnPacket = true;
                bHandled = ProcessContextPacket(pContext, pPacket, &bReturnPacket);
                if (bReturnPacket)
                {
                    pPacket->ReturnToPool();
                }
            }
            else
            {
                pPacket->ReturnToPool();
            }
            break;
        }
        default:
            break;
    }
    if (!bHandled)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Failed to handle external binary message",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"First-Char", pData[0]); });
    }
    return bHandled;
}

} // namespace tvx

namespace tvx
{

bool CMessagingProtocolManagement::HandleFileContentRequest(CMessagingConnectionContext* pContext,
                                                            const SMaintenanceMessage& Message,
                                                            bool bAccepted)
{
    TVX_STATE_SCOPE("MPM::HFCR");
    // Devices fetch software updates without a login; any other file goes only to a logged-in user
    // of a conversation this engine accepted whose rights allow it.
    if (Message.m_essFileTransferCategory != essSoftwareUpdate &&
        (!bAccepted ||
         !IsLocalServerFileAccessAllowed(pContext, Message.m_essFileTransferCategory, Message.m_wsDirectory,
                                         Message.m_wsFileName, L"TVX Download", 0, edalPassive)))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"File access for upload was not allowed at server side",
                           [&](SLogRecord& Record)
                           {
                               Record.AddStringParameter(L"Directory", Message.m_wsDirectory);
                               Record.AddStringParameter(L"Filename", Message.m_wsFileName);
                           });
        return false;
    }
    if (m_pUploadAgents == nullptr)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Upload agent creation failure for node");
        return false;
    }
    SStoredFileUploadRequest Request;
    Request.m_pContext = pContext;
    Request.m_uiReceiveToken = static_cast<uint32_t>(Message.m_iReceiveToken);
    Request.m_iCategory = Message.m_essFileTransferCategory;
    Request.m_wsDirectory = Message.m_wsDirectory;
    Request.m_wsName = Message.m_wsFileName;
    // A negative offset names no range; the agent's range check refuses it.
    Request.m_ui64Offset = Message.m_iOffset >= 0 ? static_cast<uint64_t>(Message.m_iOffset) : UINT64_MAX;
    Request.m_ui64Count = Message.m_iSize >= 0 ? static_cast<uint64_t>(Message.m_iSize) : 0;
    return m_pUploadAgents->StartStoredFileUpload(Request);
}

bool CMessagingProtocolManagement::StartSoftwareUpdateDownload(CMessagingConnectionContext* pContext,
                                                               const SMaintenanceMessage& Message)
{
    TVX_STATE_SCOPE("MPM::SSUD");
    ISoftwareUpdateHandler* pHandler = m_pSoftwareUpdateHandler.load();
    if (pHandler == nullptr || m_pDownloadAgents == nullptr || Message.m_iSize < 0)
    {
        return false;
    }
    const uint64_t ui64Size = static_cast<uint64_t>(Message.m_iSize);
    IRandomPositionWriter* pWriter =
        pHandler->BeginDownload(Message.m_wsFileName, ui64Size, Message.m_iVersionNumber);
    if (pWriter == nullptr)
    {
        return false;
    }
    SFileDownloadRequest Request;
    Request.m_pContext = pContext;
    Request.m_iCategory = essSoftwareUpdate;
    Request.m_wsDirectory = Message.m_wsDirectory;
    Request.m_wsName = Message.m_wsFileName;
    Request.m_ui64Size = ui64Size;
    Request.m_pWriter = pWriter;
    Request.m_pHandler = pHandler;
    if (!m_pDownloadAgents->StartDownload(Request))
    {
        // The handler hears of every download it began.
        pHandler->HandleTransferEnded(0);
        return false;
    }
    return true;
}

} // namespace tvx
