// The manager's monitor messages: those that arrive from a peer in a "tvx:MonitorCommand", and the
// distribution of every monitor message along its route (MonitorsChain) to the monitor behaviours
// of this process. A message that changes a device's kept records or raises its events is taken
// only from inside the process or from one of the device's own conversations. Also the device
// packets and media for monitors, the recording status and the node connection notices.
#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/StickyPtr.h"
#include "foundation/TextUtilities.h"
#include "foundation/Utf8.h"
#include "foundation/XmlDocument.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/CaptureDeviceHandler.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/monitors/HeldMediaFrames.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/monitors/MonitorFanOutLanes.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "manager/monitors/MonitorMediaFanOut.h"
#include "manager/monitors/MonitorRouteCaches.h"
#include "manager/monitors/MonitorRoutes.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/seams/DownloadAgentsCollection.h"
#include "manager/seams/FileDownloadAgent.h"
#include "manager/seams/MediaRecordersCollection.h"
#include "manager/streams/MediaStreamsMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/GeofenceList.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorMessage.h"

namespace tvx
{

namespace
{

// The conversation value under which the far side's monitor identifier for this process is kept
// (the web extensions use keys from 1 up).
constexpr int32_t REMOTE_MONITOR_ID_KEY = -1;
constexpr uint32_t URGENT_SEND_FLAGS = 4;
// Given to RemoveAgent when the device refuses the file content request that the agent was
// serving.
constexpr int32_t AGENT_REJECTED = 7;

// The context must not be null. FilterMonitorMessage can pass its source here because
// IsDeviceSource accepts a null source, so a refusal implies a real conversation.
void AddConnectionAddresses(SLogRecord& Record, CMessagingConnectionContext* pContext)
{
    Record.AddUtf8StringParameter(L"Interface", pContext->GetInterfaceNameText());
    Record.AddUtf8StringParameter(L"Remote Address", pContext->GetRemoteAddressText());
    Record.AddUtf8StringParameter(L"Local Address", pContext->GetLocalAddressText());
}

// Whether the message's type changes a device's kept records or raises its events.
bool ChangesDeviceRecords(int32_t iType)
{
    switch (iType)
    {
        case emmtChannelControlValueChange:
        case emmtChannelRatesChange:
        case emmtDeviceTimestampSync:
        case emmtEncoderControlValueChange:
            return true;
        default:
            // This test relies on the declaration order of the message types: a type inserted
            // between these two counts as changing records, and one placed outside them needs a
            // case of its own above.
            return iType >= emmtDynamicInputPortDefinition && iType <= emmtDynamicTemperatureReadingRemoved;
    }
}

} // namespace

// Asks for the stored value without creating it, so a conversation that has not received
// emmtSetMonitorID yields 0, as a null context does.
int32_t CMessagingProtocolManagement::GetRemoteMonitorID(CMessagingConnectionContext* pContext)
{
    const int32_t* piValue =
        pContext != nullptr ? pContext->SetContextValue(REMOTE_MONITOR_ID_KEY, false) : nullptr;
    return piValue != nullptr ? *piValue : 0;
}

// A null source stands for a message raised inside this process and is accepted. A conversation is
// accepted only if it is a valid channel for the device.
bool CMessagingProtocolManagement::IsDeviceSource(int32_t iDeviceID, CMessagingConnectionContext* pSource)
{
    return pSource == nullptr || IsValidChannelForDevice(iDeviceID, pSource);
}

// ---- Messages from peers ----

bool CMessagingProtocolManagement::HandleMonitorMessage(CMessagingConnectionContext* pContext,
                                                        SReceivedMessageBuffer* pBuffer)
{
    TVX_STATE_SCOPE("MPM::HMM");
    if (pContext == nullptr || pBuffer == nullptr || !pContext->AreMediaMessagesEnabled())
    {
        return false;
    }
    // Kept for the undefined type below, where the raw attribute has to be read again because the
    // record holds no usable type.
    const XmlElement Element = pContext->GetMessageElement(pBuffer);
    SMonitorMessage Message;
    CMemBlockPtr Payload;
    if (!ReadRecordWithPayload(pContext, pBuffer, Message, Payload))
    {
        return false;
    }
    // Cases that return are finished here. Those that break go on to the permission check and then
    // to the distribution.
    switch (Message.m_emmtType)
    {
        case emmtUndefined:
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Undefined monitor message type",
                               [&](SLogRecord& Record)
                               {
                                   std::wstring Type;
                                   if (Element.GetAttribute(L"tvx:Type", Type))
                                   {
                                       Record.AddStringParameter(L"Type", Type);
                                   }
                                   AddConnectionAddresses(Record, pContext);
                               });
            return false;
        // The identifier is the one the far side gave to this process's monitor. It is kept with
        // the conversation, where GetRemoteMonitorID finds it.
        case emmtSetMonitorID:
            *pContext->SetContextValue(REMOTE_MONITOR_ID_KEY, true) = Message.m_iMonitorID;
            LogRecordIfEnabled(m_pLogger, ellInformation, L"Local monitor accepted remotely",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"Local ID", Message.m_iMonitorID);
                                   AddConnectionAddresses(Record, pContext);
                               });
            return true;
        case emmtDeviceDisconnection:
            return HandleDeviceDisconnectionMessage(pContext, Message);
        // FilterMonitorMessage stops stream headers that lack this mark, so without it a header
        // from a peer would go no further.
        case emmtSetStreamHeader:
        case emmtSetMP4StreamHeader:
            Message.m_uiLocalFlags |= MONITOR_MESSAGE_RECEIVED;
            break;
        case emmtPacket:
            // The packet is taken as one that arrived on this conversation.
            if (Message.m_pData != nullptr)
            {
                HandleMessageBinaryPacket(pContext, Message.m_pData, Message.m_iDataSize);
            }
            return true;
        case emmtDeviceGeoFences:
            return HandleDeviceGeoFencesMessage(pContext, Message);
        // A chain with one entry ends at this process, so the rejection is handled here: "5" is
        // consumed, while "5,2" has a further hop and is forwarded. An empty chain also takes the
        // forwarding path.
        case emmtDeviceCommandRejected:
            if (!Message.m_wsMonitorsChain.empty() &&
                Message.m_wsMonitorsChain.find(L',') == std::wstring::npos)
            {
                HandleCommandRejectedMessage(pContext, Message);
                return true;
            }
            break;
        default:
            break;
    }
    // Asked before DistributeMonitorMessage, which shortens the chain and may change the device's
    // records, so a refused message leaves no trace beyond the log.
    if (!MayForwardPeerMonitorMessage(pContext, Message))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning,
                           L"Monitor message refused from a conversation not its sender's",
                           [&](SLogRecord& Record)
                           {
                               const wchar_t* wszType = Message.GetTypeName();
                               if (wszType != nullptr)
                               {
                                   Record.AddTextParameter(L"Message-Type", wszType);
                               }
                               Record.AddIntParameter(L"Device", Message.m_iDeviceID);
                               AddConnectionAddresses(Record, pContext);
                           });
        return false;
    }
    DistributeMonitorMessage(Message, URGENT_SEND_FLAGS, pContext);
    return true;
}

// Decides by the device when the message concerns one, and otherwise by the first monitor of its
// chain. The message itself is left unchanged, because the distribution still needs the whole
// chain.
bool CMessagingProtocolManagement::MayForwardPeerMonitorMessage(CMessagingConnectionContext* pContext,
                                                                const SMonitorMessage& Message)
{
    // The device a message speaks for: its DeviceID, or for a rejection travelling back to a
    // monitor, the device of the refused command it carries.
    int32_t iDevice = Message.m_iDeviceID;
    // A rejection with no device of its own carries the refused command as XML in ValueText. If
    // that text cannot be loaded, the device stays 0 and the decision falls to the chain.
    if (iDevice == 0 && Message.m_emmtType == emmtDeviceCommandRejected)
    {
        const std::string Text = WideToUtf8(Message.m_wsValueText);
        XmlDocument Document;
        const XmlElement Root = Document.LoadFromText(Text.data(), Text.size());
        if (Root.IsValid())
        {
            SCaptureDeviceCommand Command;
            Command.FromXML(Root);
            iDevice = Command.m_iDeviceID;
        }
    }
    // A monitor's own text travels by its chain, whichever device it concerns.
    if (iDevice != 0 && Message.m_emmtType != emmtMonitorTextMessage)
    {
        return MayConversation(pContext, iDevice, edoSpeakForDevice);
    }
    int32_t iChainFirst = 0;
    if (!Message.m_wsMonitorsChain.empty())
    {
        // PopMonitorFromChain removes the entry it returns, so it works on a copy that has nothing
        // but the chain.
        SMonitorMessage Probe;
        Probe.m_wsMonitorsChain = Message.m_wsMonitorsChain;
        bool bLastHop = false;
        iChainFirst = Probe.PopMonitorFromChain(bLastHop);
        // A chain that does not start with a monitor identifier names nobody's own.
        if (iChainFirst <= 0)
        {
            iChainFirst = -1;
        }
    }
    // The last argument is 0 for an empty chain, -1 for one whose first entry is not a positive
    // identifier, and otherwise that identifier. For "12,3" it is 12.
    return MayConversation(pContext, 0, edoRouteMonitorMessage, 8, iChainFirst);
}

// A device of this process cannot be ended by a peer. For another device the channel goes first;
// if LeaveDeviceFromConnection fails, the method returns before streams, reserved packets, events
// or monitors are touched.
bool CMessagingProtocolManagement::HandleDeviceDisconnectionMessage(CMessagingConnectionContext* pContext,
                                                                    SMonitorMessage& Message)
{
    const int32_t iDevice = Message.m_iDeviceID;
    if (IsLocalDevice(iDevice) || m_pCaptureDeviceChannels == nullptr)
    {
        return false;
    }
    int32_t iAdmittedDropped = 0;
    if (!m_pCaptureDeviceChannels->LeaveDeviceFromConnection(pContext, iDevice, iAdmittedDropped))
    {
        return false;
    }
    // The streamers count goes down by the admitted ones that LeaveDeviceFromConnection reported
    // as dropped.
    ReduceMobileStreamersCount(iAdmittedDropped);
    if (m_pMediaStreams != nullptr)
    {
        m_pMediaStreams->DisconnectDevice(iDevice);
    }
    RemoveDeviceMediaPacketsFromReservedMap(iDevice);
    SCaptureDeviceEvent Event;
    Event.m_eetType = eetDeviceDisconnected;
    Event.m_iDeviceID = iDevice;
    AddCaptureDeviceEvent(Event);
    // Told before the conversations forget which of them knew the device: only those hear of it.
    DistributeMonitorMessage(Message, URGENT_SEND_FLAGS, pContext);
    if (m_pConnectionsSet != nullptr)
    {
        m_pConnectionsSet->HandleDeviceDisconnected(static_cast<uint32_t>(iDevice));
    }
    return true;
}

bool CMessagingProtocolManagement::HandleDeviceGeoFencesMessage(CMessagingConnectionContext* pContext,
                                                                SMonitorMessage& Message)
{
    // Only the device itself says where its fences are.
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (ValidateChannelForDevice(Message.m_iDeviceID, pContext, Channel) == nullptr)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Geo-fences refused from a conversation not of the device",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Device", Message.m_iDeviceID);
                               AddConnectionAddresses(Record, pContext);
                           });
        return false;
    }
    SGeofenceList Fences;
    // Fences are replaced only when the attached text can be read, but the message is distributed
    // in either case. A negative size is raised to 0, since converted to size_t it would become a
    // huge length.
    if (Message.m_pData != nullptr &&
        Fences.FromPayloadText(Message.m_pData, static_cast<size_t>(std::max(Message.m_iDataSize, 0))))
    {
        Channel->SetFences(Fences);
    }
    DistributeMonitorMessage(Message, URGENT_SEND_FLAGS, pContext);
    return true;
}

// Logs a rejection whose command can be read, and for a refused file content request ends the
// download agent that was waiting for it. Other command types need nothing further.
void CMessagingProtocolManagement::HandleCommandRejectedMessage(CMessagingConnectionContext* pContext,
                                                                SMonitorMessage& Message)
{
    const std::string Text = WideToUtf8(Message.m_wsValueText);
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(Text.data(), Text.size());
    if (!Root.IsValid())
    {
        return;
    }
    SCaptureDeviceCommand Command;
    Command.FromXML(Root);
    LogRecordIfEnabled(m_pLogger, ellWarning, L"Command Rejection Received",
                       [&](SLogRecord& Record)
                       { Record.AddTextParameter(L"Command", Command.GetTypeName()); });
    // The rejection must come from a conversation of the device the command names, otherwise a
    // peer could end downloads that belong to another device.
    if (Command.m_ectType != ectRequestFileContent || m_pDownloadAgents == nullptr ||
        !IsValidChannelForDevice(Command.m_iDeviceID, pContext))
    {
        return;
    }
    CStickyPtr<IFileDownloadAgent> Agent;
    const uint32_t uiAgent = static_cast<uint32_t>(Command.m_iReceiveToken);
    // The receive token is used as the agent's identifier. The device is compared too, so a token
    // that belongs to an agent of another device removes nothing.
    if (m_pDownloadAgents->FindAgent(uiAgent, Agent) != nullptr &&
        Agent->GetDeviceID() == Command.m_iDeviceID)
    {
        // The hold on the agent is given up before the removal, so RemoveAgent does not run while
        // this method still holds it.
        Agent = nullptr;
        m_pDownloadAgents->RemoveAgent(uiAgent, AGENT_REJECTED);
    }
}

// ---- Distribution ----

int32_t CMessagingProtocolManagement::DistributeMonitorMessage(SMonitorMessage& Message, uint32_t uiSendFlags,
                                                               CMessagingConnectionContext* pSource)
{
    TVX_STATE_SCOPE("MPM::DistMonM");
    // Filtering comes before the pop because the handling of call responses needs the chain with
    // its next hop still in place.
    if (FilterMonitorMessage(Message, pSource))
    {
        return 0;
    }
    bool bLastHop = false;
    const int32_t iMonitor = Message.PopMonitorFromChain(bLastHop);
    const int32_t iDevice = Message.m_iDeviceID;
    if (bLastHop && m_pMonitorHandlers != nullptr)
    {
        const bool bOne = m_pMonitorHandlers->SendMonitorMessage(iMonitor, Message);
        // Monitor 0 names no single monitor: the handlers get the message and the method goes on
        // to the monitors behind channels. For any other identifier this was the destination and
        // the work ends here.
        if (iMonitor != 0)
        {
            return bOne ? 1 : 0;
        }
    }
    else if (bLastHop && iMonitor != 0)
    {
        return 0;
    }
    const auto LogFailure = [&](int iLevel, const wchar_t* wszText, const wchar_t* wszName, int32_t iValue)
    {
        LogRecordIfEnabled(m_pLogger, iLevel, wszText,
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(wszName, iValue);
                               const wchar_t* wszType = Message.GetTypeName();
                               if (wszType != nullptr)
                               {
                                   Record.AddTextParameter(L"Message-Type", wszType);
                               }
                           });
    };
    // Without monitor channels there is nobody to forward to, and with neither a monitor nor a
    // device there is nothing to choose them by. This is logged as information, below the warnings
    // used for failed sends.
    if (m_pMonitorChannels == nullptr || m_pMonitorChannels->GetCount() == 0 ||
        (iMonitor == 0 && iDevice == 0))
    {
        LogFailure(ellInformation, L"Unable to forward monitor message", L"Monitor", iMonitor);
        return 0;
    }
    std::string Text;
    CMemBlockPtr Block;
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    // Done after the pop, so the text carries the chain the next node is to read. The data pointer
    // refers to Text or Block, which therefore stay in scope until the sends below are made.
    if (!PrepareMessage(Message, Text, Block, &pData, &iLength))
    {
        return 0;
    }
    if (iMonitor != 0)
    {
        CStickyPtr<CMonitorChannel> Channel;
        if (m_pMonitorChannels->FindMonitorChannel(iMonitor, Channel) == nullptr)
        {
            LogFailure(ellWarning, L"Failed to find monitor channel for monitor message", L"Monitor",
                       iMonitor);
            return 0;
        }
        if (!Channel->SendMonitorTextMessage(pData, iLength, uiSendFlags))
        {
            LogFailure(ellWarning, L"Failed to send monitor message to monitor channel", L"Monitor",
                       iMonitor);
            return 0;
        }
        return 1;
    }
    // A device of this process has no device channel to look up, so its monitors are reached with
    // a null channel and device 0.
    if (IsLocalDevice(iDevice))
    {
        return m_pMonitorChannels->SendMessageToDeviceMonitors(pData, iLength, nullptr, 0, uiSendFlags);
    }
    // A device's end reaches only the monitors that were told it existed.
    if (Message.m_emmtType == emmtDeviceDisconnection)
    {
        // This comes before the lookup of the device, because HandleDeviceDisconnectionMessage has
        // already made the device leave its connection and the lookup could end the message here.
        return m_pMonitorChannels->SendDeviceEndToMonitors(pData, iLength, iDevice, uiSendFlags);
    }
    CStickyPtr<CCaptureDeviceChannel> Device;
    if (m_pCaptureDeviceChannels == nullptr ||
        m_pCaptureDeviceChannels->FindDevice(iDevice, Device) == nullptr)
    {
        LogFailure(ellWarning, L"Missing device for monitor message", L"Device", iDevice);
        return 0;
    }
    return m_pMonitorChannels->SendMessageToDeviceMonitors(pData, iLength, Device.Get(), Device ? iDevice : 0,
                                                           uiSendFlags);
}

// True means the message stops here. Besides deciding that, the method has effects that must
// happen once per message: it updates call devices, raises temperature events, and applies the
// message to the device's channel with a broadcast of what changed.
bool CMessagingProtocolManagement::FilterMonitorMessage(SMonitorMessage& Message,
                                                        CMessagingConnectionContext* pSource)
{
    const int32_t iDevice = Message.m_iDeviceID;
    switch (Message.m_emmtType)
    {
        case emmtSetStreamHeader:
        case emmtSetMP4StreamHeader:
            if ((Message.m_uiLocalFlags & MONITOR_MESSAGE_RECEIVED) == 0)
            {
                return true;
            }
            break;
        case emmtCallResponse:
            // The monitor channel the response travels on keeps its calls in step.
            if (Message.m_wsMonitorsChain.find(L',') != std::wstring::npos && m_pMonitorChannels != nullptr)
            {
                CStickyPtr<CMonitorChannel> Channel;
                const int32_t iNext =
                    static_cast<int32_t>(WideStringToInt(Message.m_wsMonitorsChain.c_str()));
                if (iNext != 0 && m_pMonitorChannels->FindMonitorChannel(iNext, Channel) != nullptr)
                {
                    if (Message.m_bEnable)
                    {
                        Channel->AddCallDevice(iDevice);
                    }
                    else
                    {
                        Channel->RemoveCallDevice(iDevice);
                    }
                }
            }
            break;
        default:
            break;
    }
    // This check stands before the events and the records below, so a conversation that is not the
    // device's own can neither raise an event nor alter what is kept.
    if (ChangesDeviceRecords(Message.m_emmtType) && !IsDeviceSource(iDevice, pSource))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning,
                           L"Monitor message refused from a conversation not of the device",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Device", iDevice);
                               const wchar_t* wszType = Message.GetTypeName();
                               if (wszType != nullptr)
                               {
                                   Record.AddTextParameter(L"Message-Type", wszType);
                               }
                               AddConnectionAddresses(Record, pSource);
                           });
        return true;
    }
    if (Message.m_emmtType == emmtDynamicTemperatureReading)
    {
        CCaptureDeviceRules Rules;
        CStickyPtr<ICaptureDeviceHandler> Local;
        // The rules hold the limits that the reading is compared with. A reading whose device
        // records cannot be copied is dropped, not forwarded.
        if (!CopyDeviceRecords(iDevice, nullptr, &Rules, Local))
        {
            return true;
        }
        RaiseTemperatureEvents(Rules, Message);
    }
    if (iDevice == 0 || m_pCaptureDeviceChannels == nullptr)
    {
        return false;
    }
    CStickyPtr<CCaptureDeviceChannel> Channel;
    // An unknown device has no records to update, but the message is still let through.
    // DistributeMonitorMessage decides later whether the device is needed for the route.
    if (m_pCaptureDeviceChannels->FindDevice(iDevice, Channel) == nullptr)
    {
        return false;
    }
    bool bStatusChanged = false;
    bool bExtensionChanged = false;
    CCaptureDeviceStatus Status;
    CCaptureDeviceStatusExtension Extension;
    // The channel reports through the two flags what the message changed and fills the matching
    // copies. The in-process handlers are told from those copies, and only about the part that
    // changed.
    Channel->ApplyMonitorMessage(Message, bStatusChanged, Status, bExtensionChanged, Extension);
    if (m_pMonitorHandlers != nullptr)
    {
        if (bStatusChanged)
        {
            m_pMonitorHandlers->BroadcastDeviceStatus(Status);
        }
        if (bExtensionChanged)
        {
            m_pMonitorHandlers->BroadcastDeviceStatusExtension(Extension);
        }
    }
    return false;
}

// A limit that is not set for the named sensor raises nothing, and a reading equal to a limit is
// within it. With limits 5 and 40, a reading of 4 is too low, 5 and 40 pass, and 41 is too high.
// Both events share one record, with just the type changed.
void CMessagingProtocolManagement::RaiseTemperatureEvents(const CCaptureDeviceRules& Rules,
                                                          const SMonitorMessage& Message)
{
    SCaptureDeviceEvent Event;
    Event.m_iDeviceID = Message.m_iDeviceID;
    Event.m_wsName = Message.m_wsName;
    Event.m_llValue = Message.m_iValue;
    int32_t iLimit = 0;
    if (Rules.GetMinimumTemperature(Message.m_wsName, iLimit) && Message.m_iValue < iLimit)
    {
        Event.m_eetType = eetTemperatureTooLow;
        AddCaptureDeviceEvent(Event);
    }
    if (Rules.GetMaximumTemperature(Message.m_wsName, iLimit) && Message.m_iValue > iLimit)
    {
        Event.m_eetType = eetTemperatureTooHigh;
        AddCaptureDeviceEvent(Event);
    }
}

// The packet's identifier list is its route. With {7} the packet is for local monitor 7; with {7,
// 3} it goes to the channel of monitor 7 and carries {3} onward. The return flag is handed to
// PreparePacketForMonitorSend and left untouched on the other paths.
bool CMessagingProtocolManagement::SendDevicePacketToMonitors(SBinaryPacketFields* pPacket,
                                                              bool* pbReturnPacket)
{
    TVX_STATE_SCOPE("MPM::SDPTM1");
    if (pPacket->m_IdentifierList.empty())
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Empty monitors list for device binary packet.",
                           [](SLogRecord&) {});
        return false;
    }
    const int32_t iMonitor = static_cast<int32_t>(pPacket->m_IdentifierList.front());
    // Removed before the packet is prepared for sending, so the next node finds its own entry at
    // the front.
    pPacket->m_IdentifierList.erase(pPacket->m_IdentifierList.begin());
    if (pPacket->m_IdentifierList.empty())
    {
        if (m_pMonitorHandlers != nullptr)
        {
            m_pMonitorHandlers->SendDevicePacket(iMonitor, pPacket);
        }
        // Reached also when there are no local handlers, so true means the route ended here, not
        // that a monitor took the packet.
        return true;
    }
    const int32_t iType = static_cast<int32_t>(pPacket->m_bptPacketType);
    CStickyPtr<CMonitorChannel> Channel;
    if (m_pMonitorChannels == nullptr || m_pMonitorChannels->FindMonitorChannel(iMonitor, Channel) == nullptr)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning,
                           L"Failed to find monitor channel for device binary packet to monitor.",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Type", iType);
                               Record.AddIntParameter(L"Monitor-ID", iMonitor);
                           });
        return false;
    }
    if (!PreparePacketForMonitorSend(pPacket, pbReturnPacket))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Failed to create device packet for monitor.",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Type", iType); });
        return false;
    }
    return SendDevicePacketToMonitor(Channel.Get(), pPacket);
}

// Sends one packet to up to iReserved monitors of the stream and accounts for each reserved send,
// made or not. The result tells whether the packet had bytes and the process was not stopping; it
// says nothing about single deliveries.
bool CMessagingProtocolManagement::DistributeDeviceMediaToMonitors(const SMediaPacketDescriptor& Descriptor,
                                                                   SBinaryPacketFields* pPacket,
                                                                   const SMediaStreamTargetList& Targets,
                                                                   int32_t iReserved)
{
    TVX_STATE_SCOPE("MPM::DTVXRDM");
    // Bytes already present are kept, so the packet is built from the descriptor only when it has
    // none.
    if (!IsStopping() && pPacket->m_pPacketStart == nullptr)
    {
        pPacket->CreateMediaPacket(Descriptor);
    }
    {
        // The count is set under the packet's lock and before any send is handed out, because each
        // completion is counted against it. Set later, it could overwrite completions that had
        // already arrived.
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        pPacket->m_iPendingSends = iReserved;
        pPacket->m_bInTransit = iReserved > 0;
    }
    bool bSent = !IsStopping();
    if (bSent && pPacket->m_pPacketStart == nullptr)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Missing packet data", [](SLogRecord&) {});
        bSent = false;
    }
    // The reserved sends go to the stream's monitors, one each, with the rest of the packet's frame;
    // a frame with many monitors is spread over the fan-out lanes.
    std::vector<int32_t> Monitors;
    if (bSent)
    {
        Monitors.reserve(static_cast<size_t>(std::max(iReserved, 0)));
        // The reserved number caps the list. With 3 reserved and 2 monitor targets, both get the
        // packet and the loop below completes the third send. Targets of other kinds are passed
        // over and use up no reservation.
        for (const SMediaStreamTargetKey* pNext = Targets.begin();
             pNext != Targets.end() && static_cast<int32_t>(Monitors.size()) < iReserved; ++pNext)
        {
            if (pNext->m_iKind == emstkMonitor)
            {
                Monitors.push_back(pNext->m_iMonitorID);
            }
        }
    }
    // Every reserved send that is not handed out is completed (also while stopping or without
    // bytes), so the packet's count reaches zero and it goes where its status says.
    for (int32_t i = static_cast<int32_t>(Monitors.size()); i < iReserved; ++i)
    {
        pPacket->HandleDataTransport(nullptr, 0, 0);
    }
    if (!Monitors.empty())
    {
        // With frame holding in place the packet waits together with its monitors; otherwise it
        // goes out at once as a frame of one packet.
        if (m_pHeldMediaFrames != nullptr)
        {
            m_pHeldMediaFrames->Take(Descriptor, pPacket, std::move(Monitors));
        }
        else
        {
            SendFrameToMonitors(&pPacket, 1, Monitors.data(), Monitors.size());
        }
    }
    return bSent;
}

// Sends out the device's media that is still held, for callers whose next message must not
// overtake it. Without frame holding nothing is ever kept back, so there is nothing to do.
void CMessagingProtocolManagement::SendHeldMediaFirst(int32_t iDeviceID)
{
    if (m_pHeldMediaFrames != nullptr)
    {
        m_pHeldMediaFrames->SendDevice(static_cast<uint32_t>(iDeviceID));
    }
}

// The lanes may split the monitors into shares. Without lanes the calling thread takes them all as
// a single share.
void CMessagingProtocolManagement::SendFrameToMonitors(SBinaryPacketFields* const* ppPackets, size_t uPackets,
                                                       const int32_t* piMonitors, size_t uCount)
{
    if (m_pFanOutLanes != nullptr)
    {
        m_pFanOutLanes->Distribute(ppPackets, uPackets, piMonitors, uCount);
    }
    else
    {
        SendMediaToMonitorShare(ppPackets, uPackets, piMonitors, uCount);
    }
}

// Sends the packets of one frame to one share of the monitors. The rule to keep is that every
// monitor of the share accounts for one send of every packet, either by a send made here or by an
// empty completion at the end.
void CMessagingProtocolManagement::SendMediaToMonitorShare(SBinaryPacketFields* const* ppPackets,
                                                           size_t uPackets, const int32_t* piMonitors,
                                                           size_t uCount)
{
    TVX_STATE_SCOPE("MPM::SMTMS");
    size_t uMade = 0;
    if (!IsStopping())
    {
        // The monitors' routes are kept by the thread from frame to frame (or, while another
        // thread holds its set, found for this frame alone); they outlive the fan-out's sends.
        const CMonitorRouteCaches::CTaken Taken(m_pMonitorRouteCaches);
        // Filled only when the thread's kept set could not be taken. It is declared before the
        // fan-out object, so it is destroyed after it and the routes stay valid for the batched
        // sends.
        std::optional<CMonitorRoutes> FrameRoutes;
        CMonitorRoutes* pRoutes =
            Taken.Get() != nullptr ? Taken.Get() : &FrameRoutes.emplace(m_pMonitorChannels);
        pRoutes->BeginFrame();
        // Monitors on the packet session over UDP get the frame in batched system calls; the
        // others (and any message of a batch that did not leave) the usual way, piece by piece.
        CMonitorMediaFanOut FanOut(ppPackets, uPackets,
                                   [this](CMonitorChannel* pChannel, SBinaryPacketFields* pSent)
                                   { SendDevicePacketToMonitor(pChannel, pSent); });
        const auto SendRun = [&](const int32_t* piRun, size_t uRun)
        {
            for (size_t i = 0; i < uRun; ++i)
            {
                const SMonitorRoute* pRoute = pRoutes->Find(piRun[i]);
                if (pRoute == nullptr)
                {
                    LogRecordIfEnabled(m_pLogger, ellWarning, L"Missing monitor channel",
                                       [&](SLogRecord& Record)
                                       { Record.AddIntParameter(L"Monitor", piRun[i]); });
                    continue;
                }
                // Counted as soon as a route is found, since from here both paths send the whole
                // frame. A monitor without a route is skipped and stays uncounted, which leaves
                // its sends to the completion loop.
                ++uMade;
                // When the batch does not take the route, the frame's packets are sent in order
                // through the monitor's channel.
                if (!FanOut.Add(*pRoute))
                {
                    for (size_t uPacket = 0; uPacket < uPackets; ++uPacket)
                    {
                        SendDevicePacketToMonitor(pRoute->m_Channel.Get(), ppPackets[uPacket]);
                    }
                }
            }
        };
        // Each share starts at another of its monitors, far from where the thread's share before
        // started: sent one after the other, the first monitor gets a frame well before the
        // last, and no monitor should always be the last.
        static thread_local uint32_t t_uShares = 0;
        // The product wraps in 32 bits and the remainder gives the start. With ten monitors, a
        // thread's successive shares start at 0, 1, 6 and 7. A share of one monitor starts at 0
        // and does not advance the counter.
        const size_t uStart = uCount > 1 ? (t_uShares++ * 2654435761u) % uCount : 0;
        // The two runs together visit each monitor once. From start 6 of ten they cover 6 to 9 and
        // then 0 to 5; from start 0 the second run is empty.
        SendRun(piMonitors + uStart, uCount - uStart);
        SendRun(piMonitors, uStart);
        // Sends what Add has gathered while the routes and packets are still in use by this call.
        FanOut.Flush();
    }
    // The share's sends that were not made are completed as the packet's others are.
    for (size_t uPacket = 0; uPacket < uPackets; ++uPacket)
    {
        // With 5 monitors, 3 of them sent to, and 4 packets in the frame, each packet gets 2 empty
        // completions. While stopping nothing was sent, so every send of the share is completed
        // here. Leaving this out would keep the packets' pending counts above zero.
        for (size_t i = uMade; i < uCount; ++i)
        {
            ppPackets[uPacket]->HandleDataTransport(nullptr, 0, 0);
        }
    }
}

// In-process handlers get the recordings as records, monitors behind channels as XML. Without
// recorders both are given an empty list, so they still learn that nothing is recorded.
void CMessagingProtocolManagement::SendRecordingStatusMessage()
{
    SMaintenanceMessage Message;
    Message.m_emntType = emntMediaRecordingStatus;
    if (m_pRecorders != nullptr)
    {
        m_pRecorders->GetStatus(Message.m_Recordings);
    }
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastLocalRecordingStatus(Message.m_Recordings);
    }
    std::string Text;
    // The text is built only when there is a channel to send it to, and is sent only if it could
    // be built.
    if (m_pMonitorChannels != nullptr && m_pMonitorChannels->GetCount() > 0 &&
        CreateXMLMessageString(Message, Text))
    {
        m_pMonitorChannels->SendMessageToMonitors(reinterpret_cast<const uint8_t*>(Text.data()),
                                                  static_cast<int32_t>(Text.size()), 0, URGENT_SEND_FLAGS);
    }
}

// Builds the notice from the context and gives it straight to the in-process handlers, without the
// filtering and routing of DistributeMonitorMessage. A context with neither a remote nor a
// datagram address produces no notice.
void CMessagingProtocolManagement::SendNodeConnectionNotificationToMonitorHandlers(
    CMessagingConnectionContext* pContext, bool bConnected)
{
    TVX_STATE_SCOPE("MPM::SNCNTMH");
    if (pContext == nullptr || m_pMonitorHandlers == nullptr)
    {
        return;
    }
    SMonitorMessage Message;
    Message.m_emmtType = bConnected ? emmtNodeConnection : emmtNodeDisconnection;
    Message.m_iIndex = pContext->GetCommandContextId();
    // The peer's address as the conversation's logs name it: its remote address with both ports,
    // else its datagram address.
    std::string Address = pContext->GetRemoteAddressText();
    // Value holds the TCP port and DefaultValue the datagram port. If the datagram address is used
    // instead, its port moves to Value and DefaultValue becomes 0, so Value is the port that goes
    // with the address shown.
    Message.m_iValue = pContext->GetTcpPort();
    Message.m_iDefaultValue = pContext->GetDatagramPort();
    if (Address.empty())
    {
        Address = pContext->GetDatagramAddress();
        Message.m_iValue = pContext->GetDatagramPort();
        Message.m_iDefaultValue = 0;
    }
    if (Address.empty())
    {
        return;
    }
    // The notice never travels, so its texts use the message's fields as follows: Text the
    // address, Name and ValueText the peer's application and product names, StartingTime the
    // protocol, EndingTime the security, Directory the interface; Enable tells a secure link;
    // Control holds the storage flags of the peer's "Ready" (NODE_HAS_RECORDABLE_STORAGE,
    // NODE_HAS_DOWNLOADS_FOLDER).
    Message.m_wsText = Utf8ToWide(Address);
    const SPeerCapabilities Peer = pContext->GetPeerCapabilities();
    // The two flags are combined as separate bits, so a handler can test them independently.
    Message.m_iControl = (Peer.m_bHasRecordableStorage ? NODE_HAS_RECORDABLE_STORAGE : 0) |
                         (Peer.m_bHasDownloadsFolder ? NODE_HAS_DOWNLOADS_FOLDER : 0);
    Message.m_wsName = Peer.m_ApplicationName;
    Message.m_wsValueText = Peer.m_ProductName;
    std::string Protocol;
    std::string Security;
    pContext->GetProtocolDisplayName(Protocol);
    pContext->GetSecurityName(Security);
    Message.m_wsStartingTime = Utf8ToWide(Protocol);
    Message.m_wsEndingTime = Utf8ToWide(Security);
    // Only a TLS link counts as secure: the product's own session ("Random XOR") is not confidential.
    Message.m_bEnable = pContext->IsLinkSecure();
    Message.m_wsDirectory = pContext->GetInterfaceName();
    // Monitor 0 addresses the handlers in general, as in DistributeMonitorMessage.
    m_pMonitorHandlers->SendMonitorMessage(0, Message);
}

// The notice is raised when the count reaches 1, so a web conversation is announced at its first
// request and later requests on it stay silent.
void CMessagingProtocolManagement::CountWebConversationRequest(CMessagingConnectionContext* pContext)
{
    if (pContext != nullptr && pContext->CountHttpRequest() == 1)
    {
        SendNodeConnectionNotificationToMonitorHandlers(pContext, true);
    }
}

bool CMessagingProtocolManagement::IsMonitorActiveForPlayback(const int32_t* piRequesterMonitorID,
                                                              int32_t iDestinationKind)
{
    TVX_STATE_SCOPE("MPM::IMAFP");
    // A null requester is refused before the destination kind is looked at, so even kind 1 needs
    // an identifier, though its value is not used there.
    if (piRequesterMonitorID == nullptr || iDestinationKind == 0)
    {
        return false;
    }
    if (iDestinationKind == 1)
    {
        return true;
    }
    // Any kind other than 0 and 1 depends on the requester's channel, which must exist and be
    // ready for data. The channel is held by the sticky pointer while it is asked.
    CStickyPtr<CMonitorChannel> Channel;
    return m_pMonitorChannels != nullptr &&
           m_pMonitorChannels->FindMonitorChannel(*piRequesterMonitorID, Channel) != nullptr &&
           Channel->IsReadyForData();
}

} // namespace tvx
