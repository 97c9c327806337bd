// The push-notification devices of CMessagingProtocolManagement: the "/fcm" requests that open,
// close and register a device's FCM conversation, the engine's messages to a device as FCM data
// messages, and the FCM connection's and devices map's reports back.
#include "foundation/Base64.h"
#include "foundation/JsonObjectPtr.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/seams/FCMConnection.h"
#include "manager/seams/FCMDevicesMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/HttpRequest.h"
#include "protocol/conversations/WebConversationHost.h"
#include "records/CaptureDeviceEvent.h"
#include "records/MonitorMessage.h"

namespace tvx
{

namespace
{

// Device tokens are credentials of the push service: logs carry only their beginning.
std::string MaskToken(const std::string& Token)
{
    // Shows at most a quarter of the token and no more than six characters: 100 characters show 6,
    // 12 show 3, and 3 show none, only the dots.
    return Token.substr(0, std::min<size_t>(6, Token.size() / 4)) + "...";
}

// The result says whether a reply went out, not whether the request succeeded. A null context or
// one without an HTTP conversation gives false.
bool AnswerHttp(IWebConversationHost* pContext, int iStatus, const char* szReason)
{
    CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
    return pHttp != nullptr && pHttp->SendHttpTextResponse(iStatus, szReason);
}

bool AnswerBadRequest(IWebConversationHost* pContext)
{
    return AnswerHttp(pContext, 400, "Bad Request");
}

} // namespace

// Each path ends in one HTTP reply, and the return value is that of the reply. Actions are
// compared exactly, so "Connect" is refused as an unknown action.
bool CMessagingProtocolManagement::HandleFCMClientRequest(IWebConversationHost* pContext,
                                                          const CURLParametersMap& Parameters)
{
    TVX_STATE_SCOPE("MPM::HFCMCR");
    std::string Action;
    std::string Application;
    std::string Token;
    Parameters.GetValue("action", Action);
    Parameters.GetValue("appname", Application);
    Parameters.GetValue("token", Token);
    auto AddRequest = [&](SLogRecord& Record, const wchar_t* wszApplication)
    {
        Record.AddUtf8StringParameter(L"Action", Action);
        Record.AddUtf8StringParameter(wszApplication, Application);
        Record.AddUtf8StringParameter(L"Token", MaskToken(Token));
    };
    // All three actions need all three values. The strings start empty, so a parameter that was
    // not filled in is caught here.
    if (Action.empty() || Application.empty() || Token.empty())
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Invalid FCM request",
                           [&](SLogRecord& Record) { AddRequest(Record, L"Application"); });
        return AnswerBadRequest(pContext);
    }
    auto AddPair = [&](SLogRecord& Record)
    {
        Record.AddUtf8StringParameter(L"App", Application);
        Record.AddUtf8StringParameter(L"Token", MaskToken(Token));
    };
    INetworkConnectionsProvider* pProvider =
        pContext != nullptr ? pContext->GetConnectionsProvider() : nullptr;
    if (Action == "connect")
    {
        // The application's FCM connection comes first; if it fails, no client context is made for
        // the token.
        if (m_pFCMConnection == nullptr || !m_pFCMConnection->Connect(pProvider, Application))
        {
            return AnswerBadRequest(pContext);
        }
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Connecting to a device as an FCM client", AddPair);
        if (m_pConnectionsSet != nullptr)
        {
            // The context is filed under application and token, the pair by which "disconnect",
            // ProcessFCMMessageFromDevice and HandleFCMDeviceUnreachable look it up.
            m_pConnectionsSet->FindOrAddFcmClientContext(this, m_pLogger, Application.c_str(), Token.c_str());
        }
        return AnswerHttp(pContext, 200, "OK");
    }
    if (Action == "disconnect")
    {
        CStickyPtr<CMessagingConnectionContext> Holder;
        CMessagingConnectionContext* pFcm =
            m_pConnectionsSet != nullptr
                ? m_pConnectionsSet->GetFcmClientContext(Application.c_str(), Token.c_str(), Holder)
                : nullptr;
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Disconnecting from a device as an FCM client",
                           [&](SLogRecord& Record)
                           {
                               AddPair(Record);
                               Record.AddTextParameter(L"Has-Context", pFcm != nullptr ? L"Yes" : L"No");
                           });
        // A pair without a context is not an error: the reply is still 200, so a repeated
        // disconnect does no harm, and the log's Has-Context tells the cases apart. A non-null
        // pFcm also implies a non-null connections set.
        if (pFcm != nullptr)
        {
            m_pConnectionsSet->DisconnectContext(pFcm);
        }
        return AnswerHttp(pContext, 200, "OK");
    }
    if (Action == "set-device")
    {
        // A missing device_id becomes 0 and is refused by the test for positive numbers below.
        const int32_t iDeviceID = Parameters.GetInt("device_id", 0);
        std::string Password;
        Parameters.GetValue("password", Password);
        CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
        const SHttpRequest* pRequest = pHttp != nullptr ? pHttp->GetRequest() : nullptr;
        // The host by which the peer addressed this node, taken from the HTTP request; it is
        // stored with the device further down. Without a request it stays empty and the action is
        // refused.
        std::string Host = pRequest != nullptr ? pRequest->m_Host : std::string();
        if (iDeviceID <= 0 || Host.empty())
        {
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Invalid FCM set device request",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddUtf8StringParameter(L"Application", Application);
                                   Record.AddUtf8StringParameter(L"Token", MaskToken(Token));
                                   Record.AddIntParameter(L"Device", iDeviceID);
                                   Record.AddUtf8StringParameter(L"Host", Host);
                               });
            return AnswerBadRequest(pContext);
        }
        const std::wstring wsPassword = Utf8ToWide(Password);
        // The device's password is guessed no faster than a user's.
        CMessagingConnectionContext* pConversation = dynamic_cast<CMessagingConnectionContext*>(pContext);
        // Runs before the password is compared, so an attempt refused here learns nothing about
        // the password. pConversation is null when the host is not a messaging connection.
        if (!MayCheckLogin(pConversation, false))
        {
            return AnswerBadRequest(pContext);
        }
        // A missing access rights table is treated like a wrong password: the attempt is counted
        // as a failed login and refused.
        if (m_pAccessRights == nullptr || !m_pAccessRights->VerifyDevicePassword(iDeviceID, wsPassword))
        {
            CountFailedLogin(pConversation);
            LogRecordIfEnabled(m_pLogger, ellWarning, L"FCM Device Rejection (internal permissions)",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"Device ID", iDeviceID);
                                   if (pContext != nullptr)
                                   {
                                       pContext->AddConnectionInfoToLog(Record);
                                   }
                               });
            return AnswerBadRequest(pContext);
        }
        // Drops the port: "node:8080" becomes "node", and a host without a colon is kept whole.
        // ":8080" leaves nothing, hence the second test for an empty host.
        Host = Host.substr(0, Host.find(':'));
        // Connect is reached only after the password has been accepted and a host is known.
        if (Host.empty() || m_pFCMConnection == nullptr ||
            !m_pFCMConnection->Connect(pProvider, Application) || m_pFCMDevices == nullptr)
        {
            return AnswerBadRequest(pContext);
        }
        // Starts at 0 so that only a device number written by SetDevice counts as a displacement.
        int32_t iDisplaced = 0;
        m_pFCMDevices->SetDevice(iDeviceID, Application, Token, Host, wsPassword, GetPreferredScheduler(),
                                 &iDisplaced);
        // The displaced device goes through the same clean-up as an unreachable one, so its
        // channel is dropped and its disconnection announced. The reply is then 200 without the
        // room test below.
        if (iDisplaced > 0)
        {
            static_cast<IFCMDevicesCallback*>(this)->HandleFCMDeviceRemoved(
                iDisplaced, "new connection with different parameters");
            return AnswerHttp(pContext, 200, "OK");
        }
        // A device that already has a channel is admitted even at the limit. With a limit of 10
        // and a count of 10, a known device gets 200 and a new one 400.
        const bool bAdmitted =
            (m_pCaptureDeviceChannels != nullptr && m_pCaptureDeviceChannels->HasDevice(iDeviceID)) ||
            HasMobileStreamerRoom();
        return bAdmitted ? AnswerHttp(pContext, 200, "OK") : AnswerBadRequest(pContext);
    }
    LogRecordIfEnabled(m_pLogger, ellWarning, L"Invalid FCM action request",
                       [&](SLogRecord& Record) { AddRequest(Record, L"Application"); });
    return AnswerBadRequest(pContext);
}

// Wraps the bytes as Base64 text in the "data" member of a JSON object, the form
// HandleFCMMessageFromDevice unpacks in the other direction. True means the message was queued,
// not that the device received it.
bool CMessagingProtocolManagement::EnqueueFCMDeviceMessage(const char* szApplicationName,
                                                           const char* szDeviceToken, const uint8_t* pbyData,
                                                           int32_t iLength)
{
    TVX_STATE_SCOPE("MPM::EFCMDM");
    if (pbyData == nullptr || iLength <= 0 || szApplicationName == nullptr || szDeviceToken == nullptr ||
        m_pFCMConnection == nullptr)
    {
        return false;
    }
    // Base64 takes four characters for every three bytes begun, so twice the length plus four is
    // ample: 1 byte needs 4 of 6, 300 bytes need 400 of 604.
    std::wstring wsData(2 * static_cast<size_t>(iLength) + 4, L'\0');
    const size_t uLength = Base64EncodeW(pbyData, static_cast<size_t>(iLength), wsData.data(), wsData.size());
    // Cuts the buffer to the characters written; a length of zero means the encoding failed and
    // nothing is queued.
    wsData.resize(uLength);
    if (wsData.empty())
    {
        return false;
    }
    CJSONObjectPtr Payload;
    Payload.SetMemberString(L"data", wsData);
    std::string Text;
    return Payload.ToUtf8Text(Text) &&
           m_pFCMConnection->EnqueueDataMessage(szApplicationName, szDeviceToken, Text);
}

// Sorts incoming messages by the "data" member: with it, the message carries Base64 bytes for a
// client context; without it, the whole JSON object goes to the devices map as a response.
void CMessagingProtocolManagement::HandleFCMMessageFromDevice(const std::string& ApplicationName,
                                                              const std::string& DeviceToken,
                                                              CJSONObjectPtr& Message)
{
    TVX_STATE_SCOPE("MPM::FCMMFD2");
    std::wstring wsData;
    if (!Message.GetMemberString(L"data", wsData))
    {
        if (m_pFCMDevices != nullptr)
        {
            m_pFCMDevices->HandleResponse(ApplicationName, DeviceToken, Message);
        }
        return;
    }
    // Decoding yields at most three bytes for four characters, so the buffer is larger than
    // needed: 8 characters give up to 6 bytes in a buffer of 12.
    std::vector<uint8_t> Bytes(wsData.size() + 4);
    const size_t uDecoded = Base64DecodeW(wsData.c_str(), wsData.size(), Bytes.data(), Bytes.size());
    if (uDecoded < 1)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"FCM XMPP data decode error",
                           [&](SLogRecord& Record)
                           {
                               Record.AddUtf8StringParameter(L"Device_Token", MaskToken(DeviceToken));
                               Record.AddStringParameter(L"Data", wsData);
                           });
        return;
    }
    // Passes the decoded count, not the buffer's size, since the tail of Bytes is unused. The test
    // above guarantees at least one byte.
    ProcessFCMMessageFromDevice(ApplicationName, DeviceToken, Bytes.data(), static_cast<int32_t>(uDecoded));
}

// Delivers the bytes as a binary message on the context filed for this application and token.
// Without such a context the message is logged and dropped, as there is no conversation to process
// it in.
void CMessagingProtocolManagement::ProcessFCMMessageFromDevice(const std::string& ApplicationName,
                                                               const std::string& DeviceToken,
                                                               const uint8_t* pbyData, int32_t iLength)
{
    TVX_STATE_SCOPE("MPM::FCMMFD1");
    CStickyPtr<CMessagingConnectionContext> Holder;
    CMessagingConnectionContext* pFcm =
        m_pConnectionsSet != nullptr
            ? m_pConnectionsSet->GetFcmClientContext(ApplicationName.c_str(), DeviceToken.c_str(), Holder)
            : nullptr;
    if (pFcm == nullptr)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"FCM message from device but no context",
                           [&](SLogRecord& Record)
                           {
                               Record.AddUtf8StringParameter(L"App", ApplicationName);
                               Record.AddUtf8StringParameter(L"Token", MaskToken(DeviceToken));
                           });
        return;
    }
    // Holder stays in scope until this call returns, so the context is held while the message is
    // processed.
    ProcessExternalBinaryMessage(pFcm, pbyData, iLength);
}

// The pair can belong to a client context opened by "connect" or to a device registered by
// "set-device". The context is tried first, and the devices map is consulted only when there is
// none.
void CMessagingProtocolManagement::HandleFCMDeviceUnreachable(const std::string& ApplicationName,
                                                              const std::string& DeviceToken)
{
    TVX_STATE_SCOPE("MPM::FCMDU");
    // Built before the log level is known because the branches below add what they found; the
    // level is tested once at the end.
    SLogRecord Record(L"FCM Device unreachable");
    Record.AddUtf8StringParameter(L"App", ApplicationName);
    Record.AddUtf8StringParameter(L"Token", MaskToken(DeviceToken));
    CStickyPtr<CMessagingConnectionContext> Holder;
    CMessagingConnectionContext* pFcm =
        m_pConnectionsSet != nullptr
            ? m_pConnectionsSet->GetFcmClientContext(ApplicationName.c_str(), DeviceToken.c_str(), Holder)
            : nullptr;
    if (pFcm != nullptr)
    {
        m_pConnectionsSet->DisconnectContext(pFcm);
        Record.AddTextParameter(L"Context", L"Disconnected");
    }
    else if (m_pFCMDevices != nullptr)
    {
        const int32_t iDeviceID = m_pFCMDevices->RemoveDevice(ApplicationName, DeviceToken);
        // Only a positive number names a removed device. The map entry is already gone here, and
        // the callback then clears the device's channel.
        if (iDeviceID > 0)
        {
            Record.AddIntParameter(L"Device-ID", iDeviceID);
            static_cast<IFCMDevicesCallback*>(this)->HandleFCMDeviceRemoved(
                iDeviceID, "device unreachable error from FCM");
        }
    }
    if (IsLogLevelEnabled(m_pLogger, ellWarning))
    {
        Record.Send(m_pLogger, ellWarning);
    }
}

// Reached when a registration displaces a device and when FCM reports one unreachable. The channel
// is removed first, and the outcome decides whether anyone is told.
void CMessagingProtocolManagement::HandleFCMDeviceRemoved(int32_t iDeviceID, const char* szReason)
{
    TVX_STATE_SCOPE("MPM::FCMDR");
    int32_t iLost = 0;
    const bool bRemoved = m_pCaptureDeviceChannels != nullptr &&
                          m_pCaptureDeviceChannels->HandleFCMDeviceRemoved(iDeviceID, iLost);
    // Without a removed channel there was no connected device to report, so monitors, the event
    // list and the connections set hear nothing and the count stays as it is.
    if (bRemoved)
    {
        SMonitorMessage Disconnection;
        Disconnection.m_emmtType = emmtDeviceDisconnection;
        Disconnection.m_iDeviceID = iDeviceID;
        DistributeMonitorMessage(Disconnection, 4);
        SCaptureDeviceEvent Event;
        Event.m_eetType = eetDeviceDisconnected;
        Event.m_iDeviceID = iDeviceID;
        AddCaptureDeviceEvent(Event);
        if (m_pConnectionsSet != nullptr)
        {
            m_pConnectionsSet->HandleDeviceDisconnected(static_cast<uint32_t>(iDeviceID));
        }
        // iLost was filled in by the channel removal above, so the count can be lowered only after
        // that call.
        ReduceMobileStreamersCount(iLost);
    }
    // Logged even when no channel was removed; Channel-Removed tells the two cases apart.
    LogRecordIfEnabled(m_pLogger, ellWarning, L"FCM Device Removed",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"Device-ID", iDeviceID);
                           Record.AddUtf8TextParameter(L"Reason", szReason != nullptr ? szReason : "");
                           Record.AddBoolParameter(L"Channel-Removed", bRemoved);
                           Record.AddIntParameter(L"Stream-Apps-Lost", iLost);
                       });
}

bool CMessagingProtocolManagement::HasMobileStreamerRoom()
{
    // A negative limit means no limit. With a limit of 5, a count of 4 leaves room and 5 does not;
    // a limit of 0 admits none.
    return m_iMobileStreamersLimit < 0 || m_iMobileStreamersCount < m_iMobileStreamersLimit;
}

} // namespace tvx
