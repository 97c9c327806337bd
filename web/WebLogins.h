// CWebLogins: the web front end's logins, installed into the manager as its IUserSessionCookiesMap.
// A browser logs in with the form ("/userlogin"), is answered half a second later and, on success,
// gets the "usid" session cookie that identifies it on later requests and on a WebSocket;
// "/userlogout" ends the session. Requests may also carry Basic or Digest credentials, or a user
// name and password in their parameters. A refused request is answered "401 Unauthorized" one
// second later (SDelayedAuthenticationTask).
//
// Contract: the form, Basic and the parameters are checked by the manager's monitor identification
// (the users table's stored digest, the per-address login throttle, failures logged by user name);
// Digest is checked against the user's stored HA1 for the server's one realm (the manager's
// setting, by default "user@" and the host name), with the nonce, realm, uri and qop checked as
// SHttpAuthorizationFields says, failures counted by the same throttle. The 401 offers Digest, and
// Basic beside it on TLS or when the setting allows Basic over plain HTTP. "Set-Cookie" carries
// "SameSite=Strict" (and "Secure" on TLS); not HttpOnly, since the pages' script sends the value on
// the WebSocket. A "redirect" is followed only when it is a local path ("/" not followed by "/" or
// "\"). A player's "up" parameter ("user,secret") takes the session's cookie value in place of the
// password only as that user's live session. No password, digest or cookie value is logged.
//
// Threads: Attach and CancelExpiryTask on the manager's starting and releasing thread; everything
// else on polling threads; the cookie map locks itself, the rest keeps no changing state.
#pragma once

#include <string>

#include "manager/seams/UserSessionCookiesMap.h"
#include "web/UserSessionCookiesMap.h"

namespace tvx
{

class CWebLogins : public IUserSessionCookiesMap
{
public:
    static constexpr int64_t LOGIN_DELAY = 500000;
    static constexpr int64_t AUTHENTICATION_DELAY = 1000000;

    CWebLogins() = default;
    ~CWebLogins() override = default;
    CWebLogins(const CWebLogins&) = delete;
    CWebLogins& operator=(const CWebLogins&) = delete;

    void Attach(CMessagingProtocolManagement* pManager, IScheduler* pScheduler) override;
    void CancelExpiryTask(IScheduler* pScheduler) override;

    void CheckForUserInAuthorizationHeader(CMessagingConnectionContext* pContext,
                                           const char* szMethod) override;
    void CheckUserSessionCookie(CMessagingConnectionContext* pContext) override;
    bool CheckForUserInQueryParameters(CMessagingConnectionContext* pContext,
                                       const CURLParametersMap& Parameters) override;
    bool HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext,
                                           const std::string& Cookie) override;
    bool SendUserLoginPage(CMessagingConnectionContext* pContext, const CURLParametersMap& Parameters,
                           bool bSendBody) override;
    bool HandleUserLoginPageData(CMessagingConnectionContext* pContext,
                                 const CURLParametersMap& Parameters) override;
    bool SendUserLogoutPage(CMessagingConnectionContext* pContext, const CURLParametersMap& Parameters,
                            bool bSendBody) override;
    bool RequestContextAuthentication(CMessagingConnectionContext* pContext) override;

    CUserSessionCookiesMap& GetCookies() { return m_Cookies; }
    // The realm of the challenges and of the stored HA1 values.
    std::string GetRealm() const;
    // The delayed answers, run by their tasks.
    void FinishLogin(CMessagingConnectionContext* pContext, const std::string& UserName,
                     const std::string& Password, const std::string& Redirect);
    void SendUnauthorized(int32_t iContextId);

    // "/" not followed by "/" or "\"; anything else is not followed.
    static bool IsLocalPath(const std::string& Target);
    // A realm that can stand in a challenge: not empty, no quote, backslash or control character.
    static bool IsUsableRealm(const std::string& Realm);
    // The realm by default: "user@" and the host name ("user" without one).
    static std::string DefaultRealm();

private:
    bool Identify(CMessagingConnectionContext* pContext, const std::string& UserName,
                  const std::string& Password);
    bool OffersBasic(CMessagingConnectionContext* pContext) const;

    CMessagingProtocolManagement* m_pManager = nullptr;
    CUserSessionCookiesMap m_Cookies;
};

} // namespace tvx
