#include "manager/seams/ManagerWebFrontEnd.h"

#include "foundation/URLParametersMap.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/MonitorChannel.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/WebConversationHost.h"

namespace tvx
{

namespace
{

constexpr const char* FCM_PATH = "/fcm";

} // namespace

bool CManagerWebFrontEnd::AnswerNotFound(IWebConversationHost* pContext)
{
    CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
    return pHttp != nullptr && pHttp->SendHttpTextResponse(404, "Not Found");
}

bool CManagerWebFrontEnd::AnswerRtspNotFound(IWebConversationHost* pContext)
{
    CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
    return pHttp != nullptr && pHttp->SendRtspStatusResponse(404, "Not Found");
}

bool CManagerWebFrontEnd::HandleHttpGet(IWebConversationHost* pContext, const std::string&, bool)
{
    return AnswerNotFound(pContext);
}

bool CManagerWebFrontEnd::HandleHttpPost(IWebConversationHost* pContext, const std::string& Url,
                                         const uint8_t*, int32_t)
{
    const size_t uQuery = Url.find('?');
    if (Url.compare(0, uQuery, FCM_PATH) != 0)
    {
        return AnswerNotFound(pContext);
    }
    CURLParametersMap Parameters;
    if (uQuery != std::string::npos)
    {
        Parameters.FromBuffer(Url.data() + uQuery + 1, Url.size() - uQuery - 1);
    }
    return m_Manager.HandleFCMClientRequest(pContext, Parameters);
}

void CManagerWebFrontEnd::GetApplicationName(std::wstring& Name)
{
    Name = m_Manager.GetApplicationName();
}

int64_t CManagerWebFrontEnd::GetRunningSeconds()
{
    return m_Manager.GetSecondsCounter();
}

bool CManagerWebFrontEnd::HandleRtspOptionsRequest(IWebConversationHost* pContext, const std::string&)
{
    return AnswerRtspNotFound(pContext);
}

bool CManagerWebFrontEnd::HandleRtspDescribe(IWebConversationHost* pContext, const std::string&)
{
    return AnswerRtspNotFound(pContext);
}

bool CManagerWebFrontEnd::HandleRtspSetupRequest(IWebConversationHost* pContext, const std::string&,
                                                 const std::string&)
{
    return AnswerRtspNotFound(pContext);
}

bool CManagerWebFrontEnd::HandleRtspPlayRequest(IWebConversationHost* pContext, const std::string&)
{
    return AnswerRtspNotFound(pContext);
}

bool CManagerWebFrontEnd::HandleRtspTeardown(IWebConversationHost* pContext, const std::string&)
{
    return AnswerRtspNotFound(pContext);
}

bool CManagerWebFrontEnd::HandleRtspGetParameterRequest(IWebConversationHost* pContext, const std::string&)
{
    return AnswerRtspNotFound(pContext);
}

bool CManagerWebFrontEnd::HandleRtspSetParameterRequest(IWebConversationHost* pContext, const std::string&)
{
    return AnswerRtspNotFound(pContext);
}

bool CManagerWebFrontEnd::GetMonitorUserName(IWebConversationHost* pContext, std::wstring& UserName)
{
    CStickyPtr<CMonitorChannel> Monitor;
    return CMonitorChannel::FromContext(dynamic_cast<CMessagingConnectionContext*>(pContext), Monitor) !=
               nullptr &&
           Monitor->GetAnyUserName(UserName);
}

void CManagerWebFrontEnd::HandleTrackerPacket(IPacketsReceiver* pListener,
                                              INetworkConnectionsProvider* pProvider,
                                              const std::string& PeerAddress, int iPeerPort,
                                              IWebConversationHost* pContext, const STrackerMessage& Message)
{
    // The tracker conversations the manager serves are connection contexts.
    m_Manager.HandleTrackerPacket(pListener, pProvider, PeerAddress, iPeerPort,
                                  dynamic_cast<CMessagingConnectionContext*>(pContext), Message);
}

} // namespace tvx
