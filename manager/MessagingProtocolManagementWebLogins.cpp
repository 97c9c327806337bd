/*
 * Passes the login and session requests of web connections to the cookies map behind m_pCookies,
 * adding no decision of its own. Every method tests that pointer first, so the manager also works
 * without a map: the two checks that return nothing then leave the context alone, and the others
 * answer false. No lock is taken here.
 */
#include "foundation/URLParametersMap.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/seams/UserSessionCookiesMap.h"

namespace tvx
{

void CMessagingProtocolManagement::CheckForUserInAuthorizationHeader(CMessagingConnectionContext* pContext,
                                                                     const char* szMethod)
{
    // Without the map the header goes unread, and the caller is not told.
    if (m_pCookies != nullptr)
    {
        m_pCookies->CheckForUserInAuthorizationHeader(pContext, szMethod);
    }
}

void CMessagingProtocolManagement::CheckUserSessionCookie(CMessagingConnectionContext* pContext)
{
    if (m_pCookies != nullptr)
    {
        m_pCookies->CheckUserSessionCookie(pContext);
    }
}

bool CMessagingProtocolManagement::CheckForUserInQueryParameters(CMessagingConnectionContext* pContext,
                                                                 const CURLParametersMap& Parameters)
{
    // The map is called only when it exists. False therefore has two meanings, no map or the map's
    // own answer, which the caller cannot tell apart.
    return m_pCookies != nullptr && m_pCookies->CheckForUserInQueryParameters(pContext, Parameters);
}

bool CMessagingProtocolManagement::HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext,
                                                                     const std::string& Cookie)
{
    return m_pCookies != nullptr && m_pCookies->HandleCookieMonitorIdentification(pContext, Cookie);
}

bool CMessagingProtocolManagement::SendUserLoginPage(CMessagingConnectionContext* pContext,
                                                     const CURLParametersMap& Parameters, bool bSendBody)
{
    // On false because of a missing map, nothing has been sent to the connection by this call.
    return m_pCookies != nullptr && m_pCookies->SendUserLoginPage(pContext, Parameters, bSendBody);
}

bool CMessagingProtocolManagement::HandleUserLoginPageData(CMessagingConnectionContext* pContext,
                                                           const CURLParametersMap& Parameters)
{
    return m_pCookies != nullptr && m_pCookies->HandleUserLoginPageData(pContext, Parameters);
}

bool CMessagingProtocolManagement::SendUserLogoutPage(CMessagingConnectionContext* pContext,
                                                      const CURLParametersMap& Parameters, bool bSendBody)
{
    return m_pCookies != nullptr && m_pCookies->SendUserLogoutPage(pContext, Parameters, bSendBody);
}

bool CMessagingProtocolManagement::RequestContextAuthentication(CMessagingConnectionContext* pContext)
{
    // Without a map no authentication is requested, and the caller gets false.
    return m_pCookies != nullptr && m_pCookies->RequestContextAuthentication(pContext);
}

} // namespace tvx
