/*
 * Dispatches GET, HEAD and POST requests through two constant tables in which row order is
 * priority. HandleGet and HandlePost each fill one SHttpRouteRequest on the stack: Begin sets its
 * pointers and runs the header and cookie logins, the extensions get the first offer, and only
 * then are the path, query and parameters filled in for Walk. Walk reports two things, whether a
 * row settled the request and what that row's handler answered, and the 404 depends on the first
 * alone. The router itself holds nothing but the manager reference.
 */
#include "web/HttpRequestRouter.h"

#include <iterator>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/TextUtilities.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/seams/WebServerExtensionsRegistry.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/WebConversationHost.h"
#include "protocol/conversations/WebSocketConversation.h"
#include "records/MediaEnumerations.h"
#include "web/DeviceWebRoutes.h"
#include "web/HttpFlvServer.h"
#include "web/ServedDirectories.h"

namespace tvx
{

namespace
{

bool SendLoginPage(SHttpRouteRequest& Request)
{
    return Request.m_pManager->SendUserLoginPage(Request.m_pConnection, Request.m_Parameters,
                                                 Request.m_bSendBody);
}

bool SendLogoutPage(SHttpRouteRequest& Request)
{
    return Request.m_pManager->SendUserLogoutPage(Request.m_pConnection, Request.m_Parameters,
                                                  Request.m_bSendBody);
}

// The WebSocket upgrade, or 400 "Bad Request" for a request that is no handshake of ours.
bool Upgrade(SHttpRouteRequest& Request)
{
    // A host without a WebSocket conversation and a handshake that is refused end in the same 400,
    // so the caller gets an answer on either path.
    CWebSocketConversation* pWebSocket = Request.m_pHost->GetWebSocketConversation();
    if (pWebSocket != nullptr && pWebSocket->UpgradeToWebSocket())
    {
        return true;
    }
    return Request.m_pHttp->SendHttpTextResponse(400, "Bad Request", Request.m_bSendBody);
}

// Lets the handshake through only when the connection has a monitor and that monitor can name a
// user; otherwise the request goes to the manager's authentication answer. The "/websocket" row
// calls Upgrade directly and skips this test.
bool UpgradeSignedIn(SHttpRouteRequest& Request)
{
    CStickyPtr<CMonitorChannel> Monitor;
    std::wstring UserName;
    if (CMonitorChannel::FromContext(Request.m_pConnection, Monitor) != nullptr &&
        Monitor->GetAnyUserName(UserName))
    {
        return Upgrade(Request);
    }
    return Request.m_pManager->RequestContextAuthentication(Request.m_pConnection);
}

bool HandleLoginForm(SHttpRouteRequest& Request)
{
    return Request.m_pManager->HandleUserLoginPageData(Request.m_pConnection, Request.m_Parameters);
}

// For a POST, m_Parameters holds the body's fields, so a query has to be parsed here into a map of
// its own. The two are not merged: with "/fcm?a=1" and a body "b=2" the manager sees only a.
bool HandleFCMRequest(SHttpRouteRequest& Request)
{
    if (Request.m_Query.empty())
    {
        return Request.m_pManager->HandleFCMClientRequest(Request.m_pHost, Request.m_Parameters);
    }
    CURLParametersMap Parameters;
    Parameters.FromBuffer(Request.m_Query.data(), Request.m_Query.size());
    return Request.m_pManager->HandleFCMClientRequest(Request.m_pHost, Parameters);
}

// Appends the slash to the path as sent, so "/Recordings" leads the client to "/Recordings/",
// which the ServeFolder row below it takes. With the slash, relative links in a listing resolve
// inside the folder. A query on the original request is not carried over.
bool RedirectToFolder(SHttpRouteRequest& Request)
{
    return Request.m_pHttp->SendHtmlRedirectPage(0, (Request.m_Path + "/").c_str(), Request.m_bSendBody);
}

// A served folder's path after its prefix, URL-decoded.
template <int32_t STORAGE_SOURCE, size_t PREFIX_LENGTH>
bool ServeFolder(SHttpRouteRequest& Request)
{
    // PREFIX_LENGTH must equal the length of the row's text, both slashes included: "/Recordings/"
    // is 12, so "/Recordings/a%20b.mp4" is decoded and cut to "a b.mp4". The row has already
    // matched the prefix as sent and it holds no escapes, so decoding cannot shorten it and substr
    // stays in range; for the bare folder it gives an empty path.
    std::string Path = Request.m_Path;
    UrlDecode(Path);
    return CServedDirectories::DoHttpUpload(Request, STORAGE_SOURCE, Path.substr(PREFIX_LENGTH));
}

// The GET table, walked from the top.
const SHttpRoute GET_ROUTES[] = {
    {ehrtLowerEquals, "/userlogin", SendLoginPage, false},
    {ehrtLowerEquals, "/userlogout", SendLogoutPage, false},
    {ehrtLowerEquals, "/queries/getdevicessummary", CDeviceWebRoutes::SendDevicesSummary, false},
    {ehrtLowerEquals, "/queries/getdevicelocations", CDeviceWebRoutes::SendLocationsSummary, false},
    {ehrtLowerEquals, "/queries/threadstacks", CDeviceWebRoutes::SendThreadStacks, false},
    {ehrtLowerEquals, "/queries/transfer_progress", CDeviceWebRoutes::SendTransferProgress, false},
    {ehrtLowerEquals, "/debug/binarypacketspool", CDeviceWebRoutes::SendBinaryPacketsPool, false},
    {ehrtLowerEquals, "/commands/ptz", CDeviceWebRoutes::HandlePtz, false},
    {ehrtLowerEquals, "/command/setportvalue", CDeviceWebRoutes::HandleSetPortValue, false},
    {ehrtLowerEquals, "/command/sms", CDeviceWebRoutes::HandleSms, false},
    {ehrtLowerEquals, "/crossdomain.xml", CDeviceWebRoutes::SendCrossDomainPolicy, false},
    {ehrtLowerEquals, "/fcs/ident", CDeviceWebRoutes::SendServerIdentification, false},
    {ehrtLowerEquals, "/favicon.ico", CDeviceWebRoutes::SendIcon, false},
    {ehrtLowerEquals, "/swfobject.js", CDeviceWebRoutes::SendFixedFile, false},
    {ehrtLowerEquals, "/expressinstall.swf", CDeviceWebRoutes::SendFixedFile, false},
    {ehrtLowerEquals, "/playfile.swf", CDeviceWebRoutes::SendFixedFile, false},
    {ehrtLowerEquals, "/playstream.swf", CDeviceWebRoutes::SendFixedFile, false},
    {ehrtLowerEquals, "/images/back.gif", CDeviceWebRoutes::SendFixedFile, false},
    {ehrtLowerEquals, "/images/folder.gif", CDeviceWebRoutes::SendFixedFile, false},
    {ehrtLowerEquals, "/images/film.png", CDeviceWebRoutes::SendFixedFile, false},
    {ehrtLowerEquals, "/images/text.jpg", CDeviceWebRoutes::SendFixedFile, false},
    {ehrtLowerEquals, "/images/hand_point.png", CDeviceWebRoutes::SendFixedFile, false},
    {ehrtLowerEquals, "/images/tape.png", CDeviceWebRoutes::SendFixedFile, false},
    {ehrtLowerEquals, "/images/xml.jpg", CDeviceWebRoutes::SendFixedFile, false},
    {ehrtLowerEquals, "/images/windows_small.jpg", CDeviceWebRoutes::SendFixedFile, false},
    {ehrtLowerEquals, "/videostreams.html", CDeviceWebRoutes::SendVideoStreams, false},
    {ehrtLowerEquals, "/user_menu", CDeviceWebRoutes::SendUserMenu, false},
    {ehrtPathEquals, "/websocket", Upgrade, false},
    {ehrtPathEquals, "/websocket_auth", UpgradeSignedIn, false},
    {ehrtPathEquals, "/Recordings", RedirectToFolder, false},
    {ehrtPathStartsWith, "/Recordings/", ServeFolder<essRecording, 12>, true},
    {ehrtPathEquals, "/Downloads", RedirectToFolder, false},
    {ehrtPathStartsWith, "/Downloads/", ServeFolder<essDownloads, 11>, true},
    {ehrtPathEquals, "/SoftwareUpdates", RedirectToFolder, false},
    {ehrtPathStartsWith, "/SoftwareUpdates/", ServeFolder<essSoftwareUpdate, 17>, true},
    {ehrtLowerEquals, "/map", CDeviceWebRoutes::SendMap, false},
    {ehrtLowerEquals, "/client_streams", CDeviceWebRoutes::SendClientStreams, false},
    {ehrtLowerEquals, "/edit_client_stream", CDeviceWebRoutes::SendEditClientStream, false},
    {ehrtLowerEquals, "/delete_client_stream", CDeviceWebRoutes::HandleDeleteClientStream, false},
    {ehrtLowerEquals, "/delete_all_client_streams", CDeviceWebRoutes::HandleDeleteAllClientStreams, false},
    // The player pages; the stream itself is for the rows below.
    {ehrtLowerStartsWith, "/stream/", CDeviceWebRoutes::SendPlayerPage, true},
    {ehrtLowerStartsWith, "/stream/", CHttpFlvServer::HandleStreamRequest, true},
};

// The POST table: rows compare the whole lower-case target, "/fcm" its path as sent.
const SHttpRoute POST_ROUTES[] = {
    {ehrtLowerEquals, "/userlogin", HandleLoginForm, false},
    {ehrtLowerEquals, "/commands/ptz", CDeviceWebRoutes::HandlePtz, false},
    {ehrtLowerEquals, "/command/setportvalue", CDeviceWebRoutes::HandleSetPortValue, false},
    {ehrtLowerEquals, "/command/sms", CDeviceWebRoutes::HandleSms, false},
    {ehrtLowerEquals, "/command/record", CDeviceWebRoutes::HandleRecord, false},
    {ehrtLowerEquals, "/set_client_stream", CDeviceWebRoutes::HandleSetClientStream, false},
    {ehrtPathEquals, "/fcm", HandleFCMRequest, false},
};

// HandlePost compares the lower-case target with this to leave out the immediate login check, so
// it must stay the same text as the login row of POST_ROUTES.
constexpr const char* LOGIN_PATH = "/userlogin";

// The lower-case tests fold only the request, not the row: a row text with a capital letter under
// ehrtLowerEquals or ehrtLowerStartsWith could never match. The path tests are case-sensitive, so
// "/recordings/" does not reach the "/Recordings/" row. A test value outside the enumeration
// matches nothing.
bool RowHolds(const SHttpRoute& Route, const std::string& Path, const std::string& LowerPath)
{
    switch (Route.m_eTest)
    {
        case ehrtLowerEquals:
            return LowerPath == Route.m_szText;
        case ehrtLowerStartsWith:
            return LowerPath.starts_with(Route.m_szText);
        case ehrtPathEquals:
            return Path == Route.m_szText;
        case ehrtPathStartsWith:
            return Path.starts_with(Route.m_szText);
    }
    return false;
}

} // namespace

size_t CHttpRequestRouter::GetRouteCount(bool bPost)
{
    return bPost ? std::size(POST_ROUTES) : std::size(GET_ROUTES);
}

// Does no range check: uIndex must be below GetRouteCount for the same bPost. The value FindRoute
// returns when no row matches equals that count and must not be passed here.
const SHttpRoute& CHttpRequestRouter::GetRoute(bool bPost, size_t uIndex)
{
    return bPost ? POST_ROUTES[uIndex] : GET_ROUTES[uIndex];
}

// Starting at uFrom lets Walk resume below a row that fell through. A start at or past the end
// simply returns the row count, so resuming after the last row needs no special case.
size_t CHttpRequestRouter::FindRoute(bool bPost, const std::string& Path, const std::string& LowerPath,
                                     size_t uFrom)
{
    const size_t uCount = GetRouteCount(bPost);
    for (size_t u = uFrom; u < uCount; ++u)
    {
        if (RowHolds(GetRoute(bPost, u), Path, LowerPath))
        {
            return u;
        }
    }
    return uCount;
}

// Returning true means the request is settled, even if bResult is false: a row that does not fall
// through ends the walk whatever its handler answers, and the caller then sends no 404. For
// "/stream/cam1.flv" the player page row runs first; if it answers false the search resumes one
// row lower and finds the FLV row. If that also answers false no row is left, and the walk returns
// false.
bool CHttpRequestRouter::Walk(bool bPost, SHttpRouteRequest& Request, bool& bResult)
{
    const size_t uCount = GetRouteCount(bPost);
    for (size_t u = FindRoute(bPost, Request.m_Path, Request.m_LowerPath, 0); u < uCount;
         u = FindRoute(bPost, Request.m_Path, Request.m_LowerPath, u + 1))
    {
        const SHttpRoute& Route = GetRoute(bPost, u);
        bResult = Route.m_pfnHandler(Request);
        if (bResult || !Route.m_bFallsThrough)
        {
            return true;
        }
    }
    return false;
}

bool CHttpRequestRouter::Begin(IWebConversationHost* pContext, const char* szMethod,
                               SHttpRouteRequest& Request)
{
    Request.m_pManager = &m_Manager;
    Request.m_pHost = pContext;
    // The cast gives null both for a null host and for a host that is no connection context, so
    // the one test below covers every unusable conversation before anything is counted or any
    // login is tried.
    Request.m_pConnection = dynamic_cast<CMessagingConnectionContext*>(pContext);
    Request.m_pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
    if (Request.m_pConnection == nullptr || Request.m_pHttp == nullptr)
    {
        return false;
    }
    m_Manager.CountWebConversationRequest(Request.m_pConnection);
    if (m_Manager.HasWebLogins())
    {
        // These checks run before the extensions are asked and before the path is filled in, so
        // they can depend only on the connection and the method name. The cookie is looked at
        // after the header.
        m_Manager.CheckForUserInAuthorizationHeader(Request.m_pConnection, szMethod);
        m_Manager.CheckUserSessionCookie(Request.m_pConnection);
    }
    return true;
}

bool CHttpRequestRouter::AnswerNotFound(SHttpRouteRequest& Request, const wchar_t* wszWarning,
                                        const std::string& Query)
{
    LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning, wszWarning,
                       [&](SLogRecord& Record)
                       {
                           std::wstring Text;
                           Utf8ToWide(Query.data(), Query.size(), Text);
                           Record.AddStringParameter(L"Query", Text);
                       });
    // A HEAD's answer has no body, or the client would read it as the start of the next answer.
    return Request.m_pHttp->SendHttpTextResponse(404, "Not Found", Request.m_bSendBody);
}

bool CHttpRequestRouter::HandleGet(IWebConversationHost* pContext, const std::string& Target, bool bSendBody)
{
    TVX_STATE_SCOPE("MPM::HHG");
    SHttpRouteRequest Request;
    Request.m_bSendBody = bSendBody;
    if (!Begin(pContext, "GET", Request))
    {
        // Begin also fails for a host that is no manager connection but still has an HTTP side,
        // and that client is owed its 404. Without an HTTP side nothing can be sent and the answer
        // is false.
        CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
        return pHttp != nullptr && pHttp->SendHttpTextResponse(404, "Not Found", bSendBody);
    }
    CWebServerExtensionsRegistry* pExtensions = m_Manager.GetWebServerExtensions();
    // Extensions see the target uncut, query included, and before any built-in row, so one that
    // answers true takes over even a path listed in GET_ROUTES. The user named in query parameters
    // has not been checked at this point.
    if (pExtensions != nullptr && pExtensions->HandleGetRequest(Request.m_pConnection, Target, bSendBody))
    {
        return true;
    }
    Request.m_Target = Target;
    const size_t uQuery = Target.find('?');
    // Without a question mark uQuery is npos and substr keeps the whole target. "/map?id=3" gives
    // the path "/map" and the query "id=3"; a further question mark stays in the query.
    Request.m_Path = Target.substr(0, uQuery);
    if (uQuery != std::string::npos)
    {
        Request.m_Query = Target.substr(uQuery + 1);
    }
    AssignLowerCase(Request.m_Path.data(), Request.m_Path.size(), Request.m_LowerPath);
    // The status page is answered ahead of the table and before the query is parsed, so "/?a=1"
    // gets it too and its parameters are not used for a login.
    if (Request.m_LowerPath == "/")
    {
        return Request.m_pHttp->SendStatusPage(bSendBody);
    }
    Request.m_Parameters.FromBuffer(Request.m_Query.data(), Request.m_Query.size());
    if (m_Manager.HasWebLogins())
    {
        m_Manager.CheckForUserInQueryParameters(Request.m_pConnection, Request.m_Parameters);
    }
    bool bResult = false;
    if (Walk(false, Request, bResult))
    {
        return bResult;
    }
    // The result of sending is dropped: a GET that no row settles returns false even when the 404
    // went out, while HandlePost returns what the sending gave.
    AnswerNotFound(Request, L"HTTP GET page not found!", Request.m_Path);
    return false;
}

// Skips Begin, so this offer neither counts a request nor runs a login step. It answers false when
// there is no connection context or no extension registry.
bool CHttpRequestRouter::OfferLargeBody(IWebConversationHost* pContext, const std::string& Target,
                                        int32_t iLength)
{
    auto* pConnection = dynamic_cast<CMessagingConnectionContext*>(pContext);
    CWebServerExtensionsRegistry* pExtensions = m_Manager.GetWebServerExtensions();
    return pConnection != nullptr && pExtensions != nullptr &&
           pExtensions->HandleRequest(pConnection, Target, iLength);
}

bool CHttpRequestRouter::HandlePost(IWebConversationHost* pContext, const std::string& Target,
                                    const uint8_t* pbyBody, int32_t iLength)
{
    TVX_STATE_SCOPE("MPM::HHTTPP");
    SHttpRouteRequest Request;
    Request.m_bSendBody = true;
    if (!Begin(pContext, "POST", Request))
    {
        CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
        return pHttp != nullptr && pHttp->SendHttpTextResponse(404, "Not Found");
    }
    CWebServerExtensionsRegistry* pExtensions = m_Manager.GetWebServerExtensions();
    if (pExtensions != nullptr &&
        pExtensions->HandlePostRequest(Request.m_pConnection, Target, pbyBody, iLength))
    {
        return true;
    }
    Request.m_Target = Target;
    // The body is referenced, not copied, so the caller's buffer must stay valid until HandlePost
    // returns, and a handler may not keep this pointer beyond its own call.
    Request.m_pbyBody = pbyBody;
    Request.m_iBodyLength = iLength;
    const size_t uQuery = Target.find('?');
    // For a POST only the path rows read this cut path, which is how "/fcm?a=1" still finds its
    // row while "/command/sms?a=1" matches none.
    Request.m_Path = Target.substr(0, uQuery);
    if (uQuery != std::string::npos)
    {
        Request.m_Query = Target.substr(uQuery + 1);
    }
    // POST targets are not split: the whole target is compared.
    AssignLowerCase(Target.data(), Target.size(), Request.m_LowerPath);
    if (pbyBody != nullptr && iLength > 0)
    {
        // An empty or missing body leaves the parameters empty rather than failing the request;
        // the handlers then run with no fields.
        Request.m_Parameters.FromBuffer(reinterpret_cast<const char*>(pbyBody), static_cast<size_t>(iLength));
    }
    // The posted login form is identified by its delayed answer only: an immediate check of the
    // same fields would let a guesser learn the result without waiting for it.
    if (m_Manager.HasWebLogins() && Request.m_LowerPath != LOGIN_PATH)
    {
        m_Manager.CheckForUserInQueryParameters(Request.m_pConnection, Request.m_Parameters);
    }
    bool bResult = false;
    if (Walk(true, Request, bResult))
    {
        return bResult;
    }
    return AnswerNotFound(Request, L"HTTP POST page not found!", Target);
}

} // namespace tvx
