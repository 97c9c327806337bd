// IUserSessionCookiesMap: the web front end's logins as the manager holds them: the session cookies
// ("usid") with the login form, the logout page and the per-request identification steps (the
// Authorization header, the cookie, the request's parameters), and the delayed "401
// Unauthorized" answer of a refused request. The manager's operations of the same names forward
// here.
//
// Contract: Attach is called once by the manager's start (after it has its scheduler) and queues
// the cookies' expiry sweep; CancelExpiryTask removes it from the scheduler at release. Every other
// operation answers as the manager's operation of the same name documents. Without an installed
// object (the manager holds none) the manager identifies nobody by these means and refuses
// nothing later.
//
// Threads: Attach and CancelExpiryTask on the starting and releasing thread; the rest on the
// polling thread serving the conversation.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class CURLParametersMap;
class IScheduler;

class IUserSessionCookiesMap
{
public:
    virtual ~IUserSessionCookiesMap() = default;

    virtual void Attach(CMessagingProtocolManagement* pManager, IScheduler* pScheduler) = 0;
    virtual void CancelExpiryTask(IScheduler* pScheduler) = 0;

    // The identification steps the web routers run for every request ("GET" also for HEAD).
    virtual void CheckForUserInAuthorizationHeader(CMessagingConnectionContext* pContext,
                                                   const char* szMethod) = 0;
    virtual void CheckUserSessionCookie(CMessagingConnectionContext* pContext) = 0;
    virtual bool CheckForUserInQueryParameters(CMessagingConnectionContext* pContext,
                                               const CURLParametersMap& Parameters) = 0;
    // A WebSocket's "tvx:CookieMonitorIdentification": true when the cookie names a session.
    virtual bool HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext,
                                                   const std::string& Cookie) = 0;

    // GET "/userlogin", POST "/userlogin", GET "/userlogout".
    virtual bool SendUserLoginPage(CMessagingConnectionContext* pContext, const CURLParametersMap& Parameters,
                                   bool bSendBody) = 0;
    virtual bool HandleUserLoginPageData(CMessagingConnectionContext* pContext,
                                         const CURLParametersMap& Parameters) = 0;
    virtual bool SendUserLogoutPage(CMessagingConnectionContext* pContext,
                                    const CURLParametersMap& Parameters, bool bSendBody) = 0;

    // Queues the "401 Unauthorized" answer, sent a second later if the conversation still exists;
    // false when it could not be queued.
    virtual bool RequestContextAuthentication(CMessagingConnectionContext* pContext) = 0;
};

} // namespace tvx
