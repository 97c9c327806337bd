// The devices' events: those devices send ("tvx:CaptureDeviceEvent"), applied to the device's kept
// records and passed on; those the manager makes itself when a conversation's end takes devices
// away or leaves them reachable only through their push registration.
#include <string>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/streams/MediaStreamsMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/ReceivedMessageBuffer.h"
#include "records/CaptureDeviceEvent.h"
#include "records/MonitorMessage.h"

namespace tvx
{

namespace
{

// A device's disconnection goes to the monitors as an urgent message.
constexpr uint32_t DISCONNECTION_SEND_FLAGS = 4;

// A null piDeviceID leaves the "Device ID" parameter out of the record, for events that name no
// usable device. wsType is the text taken from the message, not the parsed type, so an unknown
// type can still be read in the log.
void LogRejectedEvent(ILogger* pLogger, const wchar_t* wszText, CMessagingConnectionContext* pContext,
                      const std::wstring& wsType, const int32_t* piDeviceID)
{
    LogRecordIfEnabled(pLogger, ellWarning, wszText,
                       [&](SLogRecord& Record)
                       {
                           if (piDeviceID != nullptr)
                           {
                               Record.AddIntParameter(L"Device ID", *piDeviceID);
                           }
                           Record.AddTextParameter(L"Event Type", wsType.c_str());
                           pContext->AddConnectionInfoToLog(Record);
                       });
}

} // namespace

// Returns true only once the event has been put in the history; each rejection returns false and,
// past the first check, logs a warning. The type is checked before the device, so a message with
// an unknown type and device 0 is logged as an unknown type.
bool CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnectionContext* pContext,
                                                            SReceivedMessageBuffer* pBuffer)
{
    TVX_STATE_SCOPE("MPM::HCDE");
    if (pContext == nullptr || pBuffer == nullptr || !pContext->AreMediaMessagesEnabled())
    {
        return false;
    }
    const XmlElement Element = pContext->GetMessageElement(pBuffer);
    // Starts at 0, a value the check for a positive ID refuses, so a message that sets no device
    // cannot match one.
    int32_t iDeviceID = 0;
    Element.GetAttributeInt(L"tvx:DeviceID", iDeviceID);
    std::wstring wsType;
    Element.GetAttribute(L"tvx:Type", wsType);
    SCaptureDeviceEvent Event;
    Event.FromXML(Element);
    if (Event.m_eetType == eetUndefined)
    {
        LogRejectedEvent(m_pLogger, L"Event rejected because event type is unknown.", pContext, wsType,
                         &iDeviceID);
        return false;
    }
    if (iDeviceID <= 0)
    {
        LogRejectedEvent(m_pLogger, L"Event rejected because device is unspecified.", pContext, wsType,
                         nullptr);
        return false;
    }
    // Stays empty both when there is no channels manager and when the device is not found; the
    // code below treats the two alike, as an offline device.
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (m_pCaptureDeviceChannels != nullptr)
    {
        m_pCaptureDeviceChannels->FindDevice(iDeviceID, Channel);
    }
    int32_t eetEventType = Event.m_eetType;
    TVX_STATE_VARIABLE(eetEventType, esvtInt32);
    if (Channel.Get() == nullptr)
    {
        if (EventRequiresOnlineDevice(Event.m_eetType))
        {
            LogRejectedEvent(m_pLogger, L"Event rejected because device is offline", pContext, wsType,
                             &iDeviceID);
            return false;
        }
        // An oversleeping device is kept in the history though it is gone; no monitor hears of it.
        AddCaptureDeviceEvent(Event);
        return true;
    }
    // The device ID is only what the message says. The conversation must also belong to that
    // device's channel, or one device could change the records of another by naming its ID.
    if (!Channel->HasConnectionContext(pContext))
    {
        LogRejectedEvent(m_pLogger, L"Event rejected because of invalid device context", pContext, wsType,
                         &iDeviceID);
        return false;
    }
    // The device's kept records are changed first, then the history, and the monitors are told
    // last.
    Channel->ApplyEvent(Event);
    AddCaptureDeviceEvent(Event);
    // Monitors get the text of the message as it was received; it is not written anew from Event,
    // as DistributeDeviceEvent has to do.
    SendMessageToDeviceMonitors(Channel.Get(), pContext->GetMessageText(pBuffer));
    return true;
}

// For events that have no received text to pass on. The event enters the history in every case,
// even when no monitor is connected or the device has no channel.
void CMessagingProtocolManagement::DistributeDeviceEvent(const SCaptureDeviceEvent& Event)
{
    TVX_STATE_SCOPE("MPM::DistDevEv");
    AddCaptureDeviceEvent(Event);
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (m_pCaptureDeviceChannels != nullptr)
    {
        m_pCaptureDeviceChannels->FindDevice(Event.m_iDeviceID, Channel);
    }
    // Without monitors the XML text would have no reader, so it is not built.
    if (m_pMonitorChannels == nullptr || m_pMonitorChannels->GetCount() == 0)
    {
        return;
    }
    // Writing a record to XML needs a modifiable object, while Event is const.
    SCaptureDeviceEvent Copy = Event;
    std::string Text;
    if (CreateXMLMessageString(Copy, Text))
    {
        SendMessageToDeviceMonitors(Channel.Get(), Text);
    }
}

// The reserved packets are removed even when there is no streams map, so none stay behind for a
// device that has lost its connection.
void CMessagingProtocolManagement::DropDeviceMedia(int32_t iDeviceID)
{
    if (m_pMediaStreams != nullptr)
    {
        m_pMediaStreams->DisconnectDevice(iDeviceID);
    }
    RemoveDeviceMediaPacketsFromReservedMap(iDeviceID);
}

void CMessagingProtocolManagement::HandleDevicesConnectionTermination(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::HDsCT");
    if (pContext == nullptr || m_pCaptureDeviceChannels == nullptr)
    {
        return;
    }
    // The moment of the last activity, not of the disconnection: at Unix time 1000000 with 45 idle
    // seconds this gives 999955. The semi-online events below carry the same value.
    const int64_t iLastActive = GetUnixTime() - pContext->GetIdleSeconds();
    std::vector<int32_t> Disconnected;
    std::vector<int32_t> SemiOnline;
    int32_t iMobileCount = 0;
    // Sorts the devices of this conversation into the two lists and counts the mobile ones;
    // everything below works from these results.
    m_pCaptureDeviceChannels->LeaveByConnectionDisconnection(pContext, iLastActive, Disconnected,
                                                             iMobileCount, SemiOnline);
    for (const int32_t iDeviceID : Disconnected)
    {
        DropDeviceMedia(iDeviceID);
        SMonitorMessage Message;
        Message.m_emmtType = emmtDeviceDisconnection;
        Message.m_iDeviceID = iDeviceID;
        DistributeMonitorMessage(Message, DISCONNECTION_SEND_FLAGS);
        SCaptureDeviceEvent Event;
        Event.m_eetType = eetDeviceDisconnected;
        Event.m_iDeviceID = iDeviceID;
        // Only added to the history and not distributed as an event, because the monitors have
        // just been told by the disconnection message.
        AddCaptureDeviceEvent(Event);
        if (m_pConnectionsSet != nullptr)
        {
            m_pConnectionsSet->HandleDeviceDisconnected(static_cast<uint32_t>(iDeviceID));
        }
    }
    ReduceMobileStreamersCount(iMobileCount);
    // These devices are not reported as disconnected: monitors get a limited availability event
    // with the time of last activity, and the connections set is not told.
    for (const int32_t iDeviceID : SemiOnline)
    {
        DropDeviceMedia(iDeviceID);
        SCaptureDeviceEvent Event;
        Event.m_eetType = eetLimitedDeviceAvailability;
        Event.m_iDeviceID = iDeviceID;
        Event.m_llValue = iLastActive;
        DistributeDeviceEvent(Event);
    }
}

} // namespace tvx
