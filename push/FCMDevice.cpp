/*
 * Holds a registered device's ping bookkeeping, its waiting commands and its saved form. A command
 * for the device is queued and, if it has a title, announced by a push; when the device connects,
 * the queue is emptied onto its connection. Commands whose requester disconnects first are
 * removed.
 */
#include "push/FCMDevice.h"

#include "foundation/DateTime.h"
#include "foundation/JsonObjectPtr.h"
#include "foundation/StateScope.h"
#include "foundation/StickyPtr.h"
#include "foundation/Utf8.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"
#include "manager/seams/FCMConnection.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceCommand.h"

namespace tvx
{

int32_t CFCMDevice::RegisterPingSent()
{
    ++m_iPingsSent;
    // Returns the pings sent since the last pong: the third one in a row without an answer gives
    // 3.
    return ++m_iUnansweredPings;
}

void CFCMDevice::RegisterPong()
{
    ++m_iPongsReceived;
    // One pong clears the whole run, so 3 unanswered pings become 0, while the totals of pings and
    // pongs keep counting separately.
    m_iUnansweredPings = 0;
    m_i64LastPongTime = GetUnixTime();
}

void CFCMDevice::BuildPingMessage(CJSONObjectPtr& Message) const
{
    Message.SetMemberUtf8(L"query", "Ping");
    Message.SetMemberUtf8(L"device_id", std::to_string(m_iDeviceID));
    Message.SetMemberUtf8(L"server_address", m_ServerAddress);
}

bool CFCMDevice::NotifyDeviceAboutServerCommand(IFCMConnection* pConnection,
                                                const SCaptureDeviceCommand& Command,
                                                CMessagingConnectionContext* pSource,
                                                const std::wstring& UserName)
{
    TVX_STATE_SCOPE("FCMD::NDASC");
    std::wstring Title;
    std::wstring Icon;
    std::wstring Sound;
    std::wstring CommandId;
    Command.GetPushNotificationTexts(Title, Icon, Sound, CommandId);
    // Stays true unless the check finds that the command need not be queued. The push below is
    // sent either way.
    bool bMustQueue = true;
    m_PendingCommands.CheckIdenticalCommands(Command, pSource, &bMustQueue);
    if (bMustQueue)
    {
        m_PendingCommands.Enqueue(Command, pSource);
    }
    // Tested only after queueing, so a command without a title still waits for the device, just
    // without a push.
    if (Title.empty())
    {
        return true;
    }
    CJSONObjectPtr Message = CJSONObjectPtr::Create();
    Message.SetMemberUtf8(L"title", m_ApplicationName);
    Message.SetMemberString(L"body", Title + L" from " + UserName);
    Message.SetMemberString(L"icon", Icon);
    Message.SetMemberString(L"sound", Sound);
    Message.SetMemberString(L"command_id", CommandId);
    Message.SetMemberString(L"user_name", UserName);
    std::string Text;
    // False means that the push was not handed over; the command stays queued and goes out when
    // the device next connects.
    return pConnection != nullptr && Message.ToUtf8Text(Text) &&
           pConnection->EnqueueDataMessage(m_ApplicationName, m_Token, Text);
}

void CFCMDevice::SendPendingDeviceCommands(CMessagingConnectionContext* pConnection)
{
    TVX_STATE_SCOPE("FCMD::SPDC");
    // Leaves before anything is dequeued, so the commands keep waiting.
    if (pConnection == nullptr)
    {
        return;
    }
    SCaptureDeviceCommand Command;
    CMessagingConnectionContext* pRequester = nullptr;
    CStickyPtr<CMessagingConnectionContext> Holder;
    while (m_PendingCommands.Dequeue(Command, &pRequester, Holder))
    {
        pConnection->SendXmlMessage(Command, 4);
        // Lets go of this command's requester before the next is dequeued, so it is not held
        // longer than its own command needs.
        Holder = nullptr;
    }
}

void CFCMDevice::HandleConnectionTermination(CMessagingConnectionContext* pConnection)
{
    TVX_STATE_SCOPE("FCMD::HCT");
    m_PendingCommands.RemoveCommandsWithContext(pConnection);
}

bool CFCMDevice::SyncXML(const XmlElement& Element, bool bWrite)
{
    // Both directions use the same four attributes. The ping counters and the last pong time are
    // not saved, so a device read into a new object starts with them at 0.
    if (bWrite)
    {
        Element.SetAttributeInt(L"tvx:DeviceID", TVX_NAMESPACE_URI, m_iDeviceID);
        Element.SetAttributeUtf8String(L"tvx:ApplicationName", TVX_NAMESPACE_URI, m_ApplicationName);
        Element.SetAttributeUtf8String(L"tvx:Token", TVX_NAMESPACE_URI, m_Token);
        Element.SetAttributeUtf8String(L"tvx:ServerAddress", TVX_NAMESPACE_URI, m_ServerAddress);
        return true;
    }
    // Read into locals first: if one attribute is missing, the device keeps its former values
    // instead of a mixture.
    int32_t iDeviceID = 0;
    std::string ApplicationName;
    std::string Token;
    std::string ServerAddress;
    if (!Element.GetAttributeInt(L"tvx:DeviceID", iDeviceID) ||
        !Element.GetAttributeUtf8(L"tvx:ApplicationName", ApplicationName) ||
        !Element.GetAttributeUtf8(L"tvx:Token", Token) ||
        !Element.GetAttributeUtf8(L"tvx:ServerAddress", ServerAddress))
    {
        return false;
    }
    m_iDeviceID = iDeviceID;
    m_ApplicationName = ApplicationName;
    m_Token = Token;
    m_ServerAddress = ServerAddress;
    return true;
}

} // namespace tvx
