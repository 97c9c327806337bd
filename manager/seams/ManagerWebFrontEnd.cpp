/*
 * Routes web, RTSP and tracker requests of a conversation to the manager, and answers 404 or 400
 * itself where nothing serves them. Requests arrive with the abstract conversation host; a dynamic
 * cast recovers the connection context that the manager's calls take. With web logins present,
 * GET, POST and DESCRIBE first pass the request's credentials to the manager, and only afterwards
 * does GetMonitorUserName ask the context's monitor channel whether a user is known. That order
 * matters wherever a missing user leads to an authentication request. The object keeps nothing
 * between calls except the manager reference.
 */
#include "manager/seams/ManagerWebFrontEnd.h"

#include "foundation/TextUtilities.h"
#include "foundation/URLParametersMap.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/MonitorChannel.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/WebConversationHost.h"
#include "protocol/conversations/WebSocketConversation.h"

namespace tvx
{

namespace
{

// Paths are compared without their query. The login and logout paths must stay lower case here,
// because they are compared with a lower-cased request path.
constexpr const char* FCM_PATH = "/fcm";
constexpr const char* LOGIN_PATH = "/userlogin";
constexpr const char* LOGOUT_PATH = "/userlogout";
constexpr const char* WEBSOCKET_PATH = "/websocket";
constexpr const char* WEBSOCKET_AUTH_PATH = "/websocket_auth";

} // namespace

// Answers false, with nothing sent, when the context is null or has no HTTP conversation;
// otherwise the result is that of the send.
bool CManagerWebFrontEnd::AnswerNotFound(IWebConversationHost* pContext)
{
    CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
    return pHttp != nullptr && pHttp->SendHttpTextResponse(404, "Not Found");
}

// The RTSP status line also goes out through the HTTP conversation object, so a context without
// one gets false and no answer.
bool CManagerWebFrontEnd::AnswerRtspNotFound(IWebConversationHost* pContext)
{
    CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
    return pHttp != nullptr && pHttp->SendRtspStatusResponse(404, "Not Found");
}

bool CManagerWebFrontEnd::HandleHttpGet(IWebConversationHost* pContext, const std::string& Url,
                                        bool bSendBody)
{
    // A cast from null gives null, so this one test covers both a missing context and a host of
    // another kind. AnswerNotFound accepts either.
    CMessagingConnectionContext* pConnection = dynamic_cast<CMessagingConnectionContext*>(pContext);
    if (pConnection == nullptr || !m_Manager.HasWebLogins())
    {
        return AnswerNotFound(pContext);
    }
    // Who the request is: the Authorization header, the session cookie, then the parameters.
    m_Manager.CheckForUserInAuthorizationHeader(pConnection, "GET");
    m_Manager.CheckUserSessionCookie(pConnection);
    // Without a "?" the position is npos, and substr then takes the whole URL as the path.
    const size_t uQuery = Url.find('?');
    const std::string Path = Url.substr(0, uQuery);
    std::string LowerPath;
    AssignLowerCase(Path.data(), Path.size(), LowerPath);
    CURLParametersMap Parameters;
    if (uQuery != std::string::npos)
    {
        // For "/userlogin?a=1" the "?" is at 10 and the size is 14, so the buffer starts at 11 and
        // holds 14 - 10 - 1 = 3 characters, "a=1". A URL that ends in "?" gives length 0.
        Parameters.FromBuffer(Url.data() + uQuery + 1, Url.size() - uQuery - 1);
    }
    // Identification is complete before the path is looked at, so even a request that ends in 404
    // has gone through it.
    m_Manager.CheckForUserInQueryParameters(pConnection, Parameters);
    // Login and logout ignore case, while the WebSocket paths below do not: "/UserLogin" is
    // served, "/WebSocket" gets 404.
    if (LowerPath == LOGIN_PATH)
    {
        return m_Manager.SendUserLoginPage(pConnection, Parameters, bSendBody);
    }
    if (LowerPath == LOGOUT_PATH)
    {
        return m_Manager.SendUserLogoutPage(pConnection, Parameters, bSendBody);
    }
    if (Path == WEBSOCKET_PATH)
    {
        return Upgrade(pContext);
    }
    if (Path == WEBSOCKET_AUTH_PATH)
    {
        std::wstring UserName;
        // Only the presence of a user decides here; the name itself is not used further.
        if (GetMonitorUserName(pContext, UserName))
        {
            return Upgrade(pContext);
        }
        return m_Manager.RequestContextAuthentication(pConnection);
    }
    return AnswerNotFound(pContext);
}

// Needs a non-null context. HandleHttpGet ensures it, since its cast has already succeeded when it
// calls this.
bool CManagerWebFrontEnd::Upgrade(IWebConversationHost* pContext)
{
    CWebSocketConversation* pWebSocket = pContext->GetWebSocketConversation();
    if (pWebSocket != nullptr && pWebSocket->UpgradeToWebSocket())
    {
        return true;
    }
    // Not a WebSocket handshake of ours: answered rather than left waiting.
    CHttpConversation* pHttp = pContext->GetHttpConversation();
    return pHttp != nullptr && pHttp->SendHttpTextResponse(400, "Bad Request");
}

bool CManagerWebFrontEnd::HandleHttpPost(IWebConversationHost* pContext, const std::string& Url,
                                         const uint8_t* pbyBody, int32_t iLength)
{
    CMessagingConnectionContext* pConnection = dynamic_cast<CMessagingConnectionContext*>(pContext);
    if (pConnection != nullptr && m_Manager.HasWebLogins())
    {
        m_Manager.CheckForUserInAuthorizationHeader(pConnection, "POST");
        m_Manager.CheckUserSessionCookie(pConnection);
        std::string LowerUrl;
        AssignLowerCase(Url.data(), Url.size(), LowerUrl);
        // Filled from the form fields in the body. The "/fcm" branch further down builds its own
        // map from the URL's query, so body fields never reach the push-notification request.
        CURLParametersMap Parameters;
        if (pbyBody != nullptr && iLength > 0)
        {
            Parameters.FromBuffer(reinterpret_cast<const char*>(pbyBody), static_cast<size_t>(iLength));
        }
        // The posted login form is identified by its delayed answer only: an immediate check of
        // the same fields would let a guesser learn the result without waiting for it.
        if (LowerUrl == LOGIN_PATH)
        {
            return m_Manager.HandleUserLoginPageData(pConnection, Parameters);
        }
        m_Manager.CheckForUserInQueryParameters(pConnection, Parameters);
    }
    const size_t uQuery = Url.find('?');
    // The range ends at the "?", so "/fcm?a=1" compares as "/fcm" and matches, while "/fcmx" and
    // "/FCM" do not. With no "?" the whole URL is compared.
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

bool CManagerWebFrontEnd::HandleSocialNetwork1WebReply(IWebConversationHost* pContext, const uint8_t* pbyBody,
                                                       int32_t iLength, uintptr_t uiParameters)
{
    m_Manager.HandleSocialNetwork1WebReply(dynamic_cast<CMessagingConnectionContext*>(pContext), pbyBody,
                                           iLength,
                                           reinterpret_cast<const SSocialNetwork1Parameters*>(uiParameters));
    // Reports the reply as handled whatever the manager did with it, as its call yields no result
    // here.
    return true;
}

bool CManagerWebFrontEnd::HandleCookieMonitorIdentification(IWebConversationHost* pContext,
                                                            const std::string& Cookie)
{
    return m_Manager.HandleCookieMonitorIdentification(dynamic_cast<CMessagingConnectionContext*>(pContext),
                                                       Cookie);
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
    // No stream is served yet, but a player is first asked who it is.
    CMessagingConnectionContext* pConnection = dynamic_cast<CMessagingConnectionContext*>(pContext);
    // Without web logins, or for a host that is no connection context, nobody is asked for
    // credentials and the answer is the plain 404.
    if (pConnection != nullptr && m_Manager.HasWebLogins())
    {
        m_Manager.CheckForUserInAuthorizationHeader(pConnection, "DESCRIBE");
        std::wstring UserName;
        // Must follow the header check, so that credentials carried by this same DESCRIBE are
        // considered before the player is asked for them.
        if (!GetMonitorUserName(pContext, UserName))
        {
            return m_Manager.RequestContextAuthentication(pConnection);
        }
    }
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
    // Keeps the channel found by FromContext referenced while its user name is read, and lets it
    // go on return.
    CStickyPtr<CMonitorChannel> Monitor;
    // The null test has to come first: Monitor is dereferenced only once a channel was found. No
    // channel, or a channel without a user name, both answer false.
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
