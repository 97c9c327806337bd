/*
 * Finds out which user stands behind a conversation and answers when none is known. Names and
 * passwords from a Basic header, the query or the login form go through Identify to the manager's
 * check; a matching Digest response or a live session cookie is accepted without a password. The
 * answer to the form and the 401 are both delayed: a scheduled task later calls FinishLogin or
 * SendUnauthorized. A successful form login creates the cookie that later requests present, and
 * logout removes it. Attach must come first, since the handlers do nothing or fail without a
 * manager.
 */
#include "web/WebLogins.h"

#include <unistd.h>

#include <new>

#include "foundation/CookiesMap.h"
#include "foundation/DateTime.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/TextUtilities.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "foundation/XmlValueTree.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/HttpRequest.h"
#include "records/MonitorIdentification.h"
#include "web/AuthenticationReplies.h"
#include "web/DelayedAuthenticationTask.h"
#include "web/HttpAuthorizationFields.h"
#include "web/UserLoginDelayTask.h"

namespace tvx
{

namespace
{

// PageHead writes the cookie under this name, and the cookie check and the logout look it up by
// the same one.
constexpr const char* COOKIE_NAME = "usid";
// Where a successful login leads when the form brought no usable redirect.
constexpr const char* SUCCESS_TARGET = "/user_menu";
// Each field ends its own line, because PageHead appends Set-Cookie directly after this text.
constexpr const char* NO_CACHE =
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
constexpr const char* UNAUTHORIZED_BODY =
    "<!DOCTYPE html><html><head><meta charset='UTF-8'/><title>Error</title></head>"
    "<body><h1>401 Unauthorized.</h1></body></html>";

// Null when the context, its HTTP conversation or the request is absent, so callers need a single
// check.
SHttpRequest* GetRequest(CMessagingConnectionContext* pContext)
{
    CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
    return pHttp != nullptr ? pHttp->GetRequest() : nullptr;
}

// The context must not be null here; callers check it before they build their text.
bool SendRaw(CMessagingConnectionContext* pContext, const std::string& Text)
{
    return pContext->SendRawMessage(reinterpret_cast<const uint8_t*>(Text.data()),
                                    static_cast<int32_t>(Text.size()), nullptr);
}

// Takes a copy because the escaping edits its text in place. Whatever comes from a request or a
// setting passes through here before it is put into a page.
std::string Escaped(std::string Text)
{
    EscapeXmlTextUtf8(Text);
    return Text;
}

// Secure is added only on a secure link, because browsers refuse such a cookie over plain HTTP and
// the login would not last. SameSite=Strict keeps the cookie out of requests started by other
// sites.
std::string CookieFlags(CMessagingConnectionContext* pContext)
{
    return pContext->IsLinkSecure() ? "; Path=/; SameSite=Strict; Secure" : "; Path=/; SameSite=Strict";
}

// The length is that of Body in bytes, so exactly this text must follow, or nothing for a HEAD
// request. An empty Cookie replaces the value the browser holds, which is how logout uses it.
std::string PageHead(const std::string& Body, const std::string& Cookie,
                     CMessagingConnectionContext* pContext)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(Body.size()) +
           "\r\n" + NO_CACHE + "Set-Cookie: " + COOKIE_NAME + "=" + Cookie + CookieFlags(pContext) +
           "\r\n\r\n";
}

} // namespace

// The manager is only borrowed. The result of the scheduling is not needed for correct checks:
// RetrieveCookie tests the age itself, and the sweep only frees entries that are not presented
// again.
void CWebLogins::Attach(CMessagingProtocolManagement* pManager, IScheduler* pScheduler)
{
    m_pManager = pManager;
    m_Cookies.ScheduleExpiryTask(pScheduler);
}

void CWebLogins::CancelExpiryTask(IScheduler* pScheduler)
{
    m_Cookies.CancelExpiryTask(pScheduler);
}

bool CWebLogins::IsUsableRealm(const std::string& Realm)
{
    return CAuthenticationReplies::IsUsableRealm(Realm);
}

std::string CWebLogins::DefaultRealm()
{
    char szHost[256] = {};
    // One byte less is offered than the buffer holds, because gethostname need not terminate a
    // name it cuts short; the last byte stays zero.
    if (gethostname(szHost, sizeof(szHost) - 1) != 0 || szHost[0] == 0)
    {
        return "user";
    }
    // A host called "alpha" gives "user@alpha"; a host name that makes the realm unusable falls
    // back to plain "user".
    const std::string Realm = std::string("user@") + szHost;
    return CAuthenticationReplies::IsUsableRealm(Realm) ? Realm : "user";
}

std::string CWebLogins::GetRealm() const
{
    // The configured realm wins while it is usable, and it is read anew at each call, so a change
    // takes effect at once.
    if (m_pManager != nullptr &&
        CAuthenticationReplies::IsUsableRealm(m_pManager->GetWebLoginSettings().m_Realm))
    {
        return m_pManager->GetWebLoginSettings().m_Realm;
    }
    // Worked out once, at the first call that needs it: a host renamed later keeps its old realm
    // until the process restarts. That also keeps challenge and check on the same realm.
    static const std::string Default = DefaultRealm();
    return Default;
}

// Tells whether a redirect stays on this server. "/" and "/live" pass; "//host/x" and "/\host"
// fail, because browsers read both as the address of another host. An empty target and a full URL
// fail for lack of the leading slash.
bool CWebLogins::IsLocalPath(const std::string& Target)
{
    return Target.size() >= 1 && Target[0] == '/' &&
           (Target.size() == 1 || (Target[1] != '/' && Target[1] != '\\'));
}

// Basic carries the password in readable form, so on a plain link it is offered only when the
// settings allow it.
bool CWebLogins::OffersBasic(CMessagingConnectionContext* pContext) const
{
    return pContext->IsLinkSecure() ||
           (m_pManager != nullptr && m_pManager->GetWebLoginSettings().m_bBasicOverPlainHttp);
}

// Needs a manager, which the callers have checked. The result is the manager's verdict, on which
// FinishLogin decides whether to create a cookie.
bool CWebLogins::Identify(CMessagingConnectionContext* pContext, const std::string& UserName,
                          const std::string& Password)
{
    CMonitorIdentification Identification;
    Identification.m_wsUserName = Utf8ToWide(UserName);
    Identification.m_wsPassword = Utf8ToWide(Password);
    return m_pManager->HandleMonitorIdentification(pContext, Identification, false);
}

// Tries the Authorization header and reports nothing back: success shows only in the conversation
// having become identified. A missing header or an unknown scheme leaves it as it was.
void CWebLogins::CheckForUserInAuthorizationHeader(CMessagingConnectionContext* pContext,
                                                   const char* szMethod)
{
    TVX_STATE_SCOPE("MPM::CFUAH");
    SHttpRequest* pRequest = GetRequest(pContext);
    if (m_pManager == nullptr || pRequest == nullptr || pRequest->m_Authorization.empty())
    {
        return;
    }
    SHttpAuthorizationFields Fields;
    Fields.Parse(pRequest->m_Authorization, GetSystemTimeMicroseconds());
    if (Fields.m_iScheme == ehasBasic)
    {
        // For Basic the password stands in m_Response. A header with neither name nor password
        // counts as no login attempt, while one of the two alone is still checked.
        if (!Fields.m_UserName.empty() || !Fields.m_Response.empty())
        {
            Identify(pContext, Fields.m_UserName, Fields.m_Response);
        }
        return;
    }
    // Digest is verified here and not by HandleMonitorIdentification, so the manager is asked
    // first whether this conversation may try a login at all.
    if (Fields.m_iScheme != ehasDigest || !m_pManager->MayCheckLogin(pContext))
    {
        return;
    }
    const std::wstring UserName = Utf8ToWide(Fields.m_UserName);
    std::string HA1;
    CAccessRightsTable* pTable = m_pManager->GetAccessRights();
    // The request's target as sent: the path and query of HTTP, the absolute URL of RTSP.
    CHttpConversation* pHttp = pContext->GetHttpConversation();
    const std::string& Target = pContext->GetConnectionFormat() == ecfRtsp && pHttp != nullptr
                                    ? pHttp->GetRtspAbsoluteUrl()
                                    : pRequest->m_Url;
    // The response must fit this request's method and target, so one computed for another URL does
    // not match. HA1 already includes the realm: after a change of realm, digests stored under the
    // old one no longer match.
    if (pTable != nullptr && pTable->GetUserRealmDigest(UserName, HA1) &&
        Fields.CheckDigestResponse(szMethod, HA1, GetRealm(), Target))
    {
        // Only the name is filled in, as a Digest login never reveals the password.
        CMonitorIdentification Identification;
        Identification.m_wsUserName = UserName;
        m_pManager->AcceptRemoteMonitor(pContext, Identification);
        return;
    }
    // An unknown user and a wrong response both end here, with the same rejection.
    m_pManager->RejectUserLogin(pContext, L"User Rejection (Digest)", UserName);
}

// Identifies the conversation from its Cookie header; an absent, unknown or expired value is
// passed over silently and the request stays unidentified.
void CWebLogins::CheckUserSessionCookie(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::ChUsSeCoo");
    SHttpRequest* pRequest = GetRequest(pContext);
    if (m_pManager == nullptr || pRequest == nullptr || pRequest->m_Cookie.empty())
    {
        return;
    }
    CCookiesMap Cookies;
    Cookies.FromCookieHeader(pRequest->m_Cookie.data(), pRequest->m_Cookie.size());
    std::string Cookie;
    if (Cookies.GetValue(COOKIE_NAME, Cookie))
    {
        HandleCookieMonitorIdentification(pContext, Cookie);
    }
}

bool CWebLogins::HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext,
                                                   const std::string& Cookie)
{
    TVX_STATE_SCOPE("MPM::HCooMoId");
    CMonitorIdentification Identification;
    // RetrieveCookie stands last because it renews the session: a call refused for lack of a
    // manager or context does not prolong it.
    if (m_pManager == nullptr || pContext == nullptr ||
        !m_Cookies.RetrieveCookie(Cookie, Identification.m_wsUserName))
    {
        return false;
    }
    m_pManager->AcceptRemoteMonitor(pContext, Identification);
    return true;
}

// Accepts a "username" and "password" pair, then "up" with both in one value. Each is tried when
// present, and one success is enough for true.
bool CWebLogins::CheckForUserInQueryParameters(CMessagingConnectionContext* pContext,
                                               const CURLParametersMap& Parameters)
{
    TVX_STATE_SCOPE("MPM::CFUIQP2");
    if (m_pManager == nullptr)
    {
        return false;
    }
    bool bIdentified = false;
    std::string UserName;
    std::string Password;
    if (Parameters.GetValue("username", UserName) && Parameters.GetValue("password", Password))
    {
        bIdentified = Identify(pContext, UserName, Password);
    }
    std::string Both;
    if (Parameters.GetValue("up", Both))
    {
        // The search starts at the second character, so the name has at least one: "bob,a,b" gives
        // "bob" and "a,b", and ",x,y" gives ",x" and "y". Without such a comma the whole value is
        // the name and the password is empty.
        const size_t uComma = Both.size() > 1 ? Both.find(',', 1) : std::string::npos;
        const std::string Name = Both.substr(0, uComma);
        const std::string Secret = uComma == std::string::npos ? std::string() : Both.substr(uComma + 1);
        // The player pages put the session's cookie value here, never a password: it stands for
        // the password only as the named user's live session.
        CMonitorIdentification Session;
        // The session must belong to the user named, otherwise a valid cookie would pass under any
        // name. The lookup renews the session even when the names then differ.
        if (!Secret.empty() && m_Cookies.RetrieveCookie(Secret, Session.m_wsUserName) &&
            Session.m_wsUserName == Utf8ToWide(Name))
        {
            m_pManager->AcceptRemoteMonitor(pContext, Session);
            bIdentified = true;
        }
        else
        {
            // Identify stands on the left so that it runs even when the first pair has already
            // succeeded.
            bIdentified = Identify(pContext, Name, Secret) || bIdentified;
        }
    }
    return bIdentified;
}

// Serves the login form, with the page to return to in a hidden field that comes back with the
// post. With bSendBody false, as for HEAD, the length is still given.
bool CWebLogins::SendUserLoginPage(CMessagingConnectionContext* pContext, const CURLParametersMap& Parameters,
                                   bool bSendBody)
{
    TVX_STATE_SCOPE("MPM::SULP");
    CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
    if (m_pManager == nullptr || pHttp == nullptr)
    {
        return false;
    }
    std::string Redirect;
    Parameters.GetValue("redirect", Redirect);
    // A target outside this server is dropped here, and FinishLogin tests it again, because the
    // posted field can hold anything the browser sends.
    if (!IsLocalPath(Redirect))
    {
        Redirect.clear();
    }
    const std::string Title = WideToUtf8(m_pManager->GetShortNameInitials());
    const std::string Page =
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" +
        Escaped(Title) +
        " User Login</title><style>div.center-div { height: 100px; width: 300px; position: absolute; top: "
        "50%; left: "
        "50%; margin-top: -100px; margin-left: -150px; }</style></head><body><div class='center-div'><H1>" +
        Escaped(Title) +
        " User Login</H1><BR/><form name='input' action='userlogin' method='post'><input name='redirect' "
        "type='hidden' value='" +
        Escaped(Redirect) +
        "'/><table><tr><th>User:</th><td><input type='text' "
        "name='username'/></td></tr><tr><th>Password:</th><td><input "
        "type='password' name='password'/></td></tr></table><br/><input type='submit' "
        "value='Login'/></form></div></body></html>";
    return pHttp->SendHttpContent("text/html", false, reinterpret_cast<const uint8_t*>(Page.data()),
                                  static_cast<int64_t>(Page.size()), bSendBody);
}

// Only queues the login: true means that an answer will follow from FinishLogin, or that the 400
// was sent. Until the scheduler accepts the task it belongs to this method, which deletes it on
// each failing path.
bool CWebLogins::HandleUserLoginPageData(CMessagingConnectionContext* pContext,
                                         const CURLParametersMap& Parameters)
{
    TVX_STATE_SCOPE("MPM::HULPD");
    CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
    if (m_pManager == nullptr || pHttp == nullptr)
    {
        return false;
    }
    SUserLoginDelayTask* pTask = new (std::nothrow) SUserLoginDelayTask(this, pContext);
    if (pTask == nullptr)
    {
        return false;
    }
    // Both fields must be present, but they may be empty; an empty one goes on to the ordinary
    // check.
    if (!Parameters.GetValue("username", pTask->m_UserName) ||
        !Parameters.GetValue("password", pTask->m_Password))
    {
        delete pTask;
        return pHttp->SendHttpTextResponse(400, "Bad Request");
    }
    Parameters.GetValue("redirect", pTask->m_Redirect);
    // Blanks around the name and the password are dropped before the check, so a password that
    // begins or ends with one cannot match through this form.
    TrimSpaces(pTask->m_UserName);
    TrimSpaces(pTask->m_Password);
    IScheduler* pScheduler = m_pManager->GetPreferredScheduler();
    if (pScheduler == nullptr ||
        !pScheduler->Schedule(LOGIN_DELAY, "user login", pTask, nullptr, nullptr,
                              static_cast<uintptr_t>(pContext->GetCommandContextId()), 0))
    {
        delete pTask;
        return false;
    }
    // The task now belongs to the scheduler and may already have run and deleted itself, so it is
    // not touched again.
    return true;
}

void CWebLogins::FinishLogin(CMessagingConnectionContext* pContext, const std::string& UserName,
                             const std::string& Password, const std::string& Redirect)
{
    CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
    // A browser that left before the answer gets none: identifying its ended conversation would tie
    // a monitor channel to it that nothing lets go of again.
    if (m_pManager == nullptr || pHttp == nullptr || !pContext->IsActive())
    {
        return;
    }
    std::string Cookie;
    // The cookie is made only after the manager accepted the user. If no random bytes can be had,
    // the browser gets the failure page although the conversation itself is identified.
    if (Identify(pContext, UserName, Password) && m_Cookies.CreateCookie(Cookie, Utf8ToWide(UserName)))
    {
        const std::string Target = IsLocalPath(Redirect) ? Redirect : SUCCESS_TARGET;
        const std::string Body = "<html><head><meta http-equiv='Content-Type' content='text/html; "
                                 "charset=UTF-8'/><title>User Login "
                                 "Successful</title><style>h1 { text-align: center; }</style><meta "
                                 "http-equiv='REFRESH' content='1;url=" +
                                 Escaped(Target) +
                                 "'/></head><body><h1>User Login Successful</h1><br/></body></html>";
        // The head is built by hand because it has to carry Set-Cookie; the failure page below
        // needs no cookie and goes through SendHttpContent.
        SendRaw(pContext, PageHead(Body, Cookie, pContext) + Body);
        return;
    }
    // Unlike after a success there is no default page: without a local redirect the refresh
    // address stays empty.
    const std::string Target = IsLocalPath(Redirect) ? Redirect : std::string();
    const std::string Body =
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>User Login "
        "Failure</title><style>h1 { text-align: center; }</style><meta http-equiv='REFRESH' content='1;url=" +
        Escaped(Target) + "'/></head><body><h1>User Login Failure!</h1><br/></body></html>";
    pHttp->SendHttpContent("text/html", false, reinterpret_cast<const uint8_t*>(Body.data()),
                           static_cast<int64_t>(Body.size()), true);
}

// Ends both forms of login, the channel tied to this conversation and the session cookie, then
// says goodbye. It also works for a browser that was not logged in; the name is then empty.
bool CWebLogins::SendUserLogoutPage(CMessagingConnectionContext* pContext,
                                    const CURLParametersMap& Parameters, bool bSendBody)
{
    TVX_STATE_SCOPE("MPM::SULoutPage");
    if (m_pManager == nullptr || pContext == nullptr || pContext->GetHttpConversation() == nullptr)
    {
        return false;
    }
    std::string Redirect;
    Parameters.GetValue("redirect", Redirect);
    if (!IsLocalPath(Redirect))
    {
        Redirect.clear();
    }
    std::string UserName;
    {
        CStickyPtr<CMonitorChannel> Channel;
        std::wstring wsName;
        if (CMonitorChannel::FromContext(pContext, Channel) != nullptr)
        {
            // The name is read first, because the termination below ends the channel that knows
            // it.
            if (Channel->GetAnyUserName(wsName))
            {
                UserName = WideToUtf8(wsName);
            }
            // Our reference is released before the termination, so this method does not keep the
            // channel alive through it.
            Channel = nullptr;
            m_pManager->HandleMonitorConnectionTermination(pContext);
        }
    }
    SHttpRequest* pRequest = GetRequest(pContext);
    if (pRequest != nullptr && !pRequest->m_Cookie.empty())
    {
        CCookiesMap Cookies;
        Cookies.FromCookieHeader(pRequest->m_Cookie.data(), pRequest->m_Cookie.size());
        std::string Cookie;
        if (Cookies.GetValue(COOKIE_NAME, Cookie))
        {
            // Clearing the browser's copy is not enough: the value would stay valid for whoever
            // still holds it until it expired.
            m_Cookies.RemoveCookie(Cookie);
        }
    }
    const std::string Body =
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>User "
        "Logout</title><style>h1 { text-align: center; }</style><meta http-equiv='REFRESH' content='1;url=" +
        Escaped(Redirect) + "'/></head><body><h1>Goodbye " + Escaped(UserName) + "</h1></body></html>";
    const std::string Head = PageHead(Body, std::string(), pContext);
    return SendRaw(pContext, bSendBody ? Head + Body : Head);
}

// Schedules the 401 instead of sending it at once. The task keeps the context's id and not a
// reference, so a waiting answer does not hold a closed conversation. False means nothing was
// queued.
bool CWebLogins::RequestContextAuthentication(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::SRUAFHTTPC");
    if (m_pManager == nullptr || pContext == nullptr)
    {
        return false;
    }
    IScheduler* pScheduler = m_pManager->GetPreferredScheduler();
    const int32_t iContextId = pContext->GetCommandContextId();
    SDelayedAuthenticationTask* pTask = new (std::nothrow) SDelayedAuthenticationTask(this, iContextId);
    if (pTask == nullptr)
    {
        return false;
    }
    if (pScheduler == nullptr ||
        !pScheduler->Schedule(AUTHENTICATION_DELAY, "request authentication", pTask, nullptr, nullptr,
                              static_cast<uintptr_t>(iContextId), 0))
    {
        delete pTask;
        return false;
    }
    return true;
}

void CWebLogins::SendUnauthorized(int32_t iContextId)
{
    CConnectionsSet* pSet = m_pManager != nullptr ? m_pManager->GetConnectionsSet() : nullptr;
    CStickyPtr<CMessagingConnectionContext> Holder;
    // The conversation may have ended during the delay; then the lookup finds nothing and no
    // answer is sent. Holder keeps a found context alive until the reply is written.
    CMessagingConnectionContext* pContext =
        pSet != nullptr ? pSet->FindContextById(iContextId, Holder) : nullptr;
    if (pContext == nullptr)
    {
        return;
    }
    const uint64_t uiNow = GetSystemTimeMicroseconds();
    const std::string Realm = GetRealm();
    const bool bOfferBasic = OffersBasic(pContext);
    CHttpConversation* pHttp = pContext->GetHttpConversation();
    // Only HTTP and RTSP have a form of this reply; a conversation in another format gets none.
    if (pContext->GetConnectionFormat() == ecfHttp)
    {
        SendRaw(pContext, CAuthenticationReplies::BuildHttpUnauthorizedResponse(
                              Realm, bOfferBasic, "text/html", UNAUTHORIZED_BODY, uiNow));
    }
    else if (pContext->GetConnectionFormat() == ecfRtsp && pHttp != nullptr)
    {
        // RTSP matches replies to requests by CSeq, so the number of the request goes back with
        // the challenge.
        SendRaw(pContext, CAuthenticationReplies::BuildRtspUnauthorizedResponse(pHttp->GetCSeq(), Realm,
                                                                                bOfferBasic, uiNow));
    }
}

} // namespace tvx
