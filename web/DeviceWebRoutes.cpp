/*
 * Turns routed HTTP requests into calls on the page, query and command classes: a handler builds a
 * short-lived worker on the request's manager, hands over the connection with the fields that
 * worker needs, and passes its result back. The PTZ, port value, SMS, record and client-stream
 * form handlers compare the request's origin with its host first and answer 403 on a mismatch. The
 * player page handler also takes its path apart to get a stream name and the player kind.
 */
#include "web/DeviceWebRoutes.h"

#include <cstring>

#include "foundation/TextUtilities.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/HttpRequest.h"
#include "web/ClientStreamPages.h"
#include "web/DevicePages.h"
#include "web/HttpCommands.h"
#include "web/HttpRouteRequest.h"
#include "web/WebQueries.h"

namespace tvx
{
namespace
{

// These are matched against m_LowerPath, so they have to stay in lower case. RTMP_PREFIX has no
// leading slash because it is tested only after STREAM_PREFIX has been cut off.
constexpr const char* STREAM_PREFIX = "/stream/";
constexpr const char* RTMP_PREFIX = "rtmp/";
constexpr const char* PAGE_SUFFIX = ".html";

std::string LowerCase(const std::string& Text)
{
    std::string Lower;
    AssignLowerCase(Text.data(), Text.size(), Lower);
    return Lower;
}

// A command from a page of another site is refused before anything else (browsers name the
// page's origin on posts and on scripted requests).
bool IsFromThisSite(SHttpRouteRequest& Request)
{
    // With no request there are no headers to compare, so the answer is false and the command is
    // refused, not let through.
    const SHttpRequest* pRequest = Request.m_pHttp->GetRequest();
    return pRequest != nullptr && CDeviceWebRoutes::IsSameOrigin(pRequest->m_Origin, pRequest->m_Host);
}

// Common path of the PTZ, port value and SMS handlers, which differ only in the endpoint they
// pass. The origin test has to stay ahead of HandleCommand, since a refusal after it would come
// too late to stop the command.
bool Command(SHttpRouteRequest& Request, CHttpCommands::ECommandEndpoint eEndpoint)
{
    if (!IsFromThisSite(Request))
    {
        // A refusal is still an answer to the browser: the caller gets the result of sending the
        // 403, not a plain false.
        return Request.m_pHttp->SendHttpTextResponse(403, "Forbidden");
    }
    return CHttpCommands(*Request.m_pManager)
        .HandleCommand(Request.m_pConnection, eEndpoint, Request.m_Parameters);
}

} // namespace

bool CDeviceWebRoutes::SendDevicesSummary(SHttpRouteRequest& Request)
{
    return CWebQueries(*Request.m_pManager).SendDevicesSummary(Request.m_pConnection, Request.m_bSendBody);
}

bool CDeviceWebRoutes::SendLocationsSummary(SHttpRouteRequest& Request)
{
    return CWebQueries(*Request.m_pManager).SendLocationsSummary(Request.m_pConnection, Request.m_bSendBody);
}

bool CDeviceWebRoutes::SendThreadStacks(SHttpRouteRequest& Request)
{
    return CWebQueries(*Request.m_pManager).SendThreadStacks(Request.m_pConnection, Request.m_bSendBody);
}

bool CDeviceWebRoutes::SendTransferProgress(SHttpRouteRequest& Request)
{
    return CWebQueries(*Request.m_pManager)
        .SendTransferProgressPage(Request.m_pConnection, Request.m_Query, Request.m_bSendBody);
}

bool CDeviceWebRoutes::SendBinaryPacketsPool(SHttpRouteRequest& Request)
{
    return CWebQueries(*Request.m_pManager).SendBinaryPacketsPool(Request.m_pConnection, Request.m_bSendBody);
}

bool CDeviceWebRoutes::HandlePtz(SHttpRouteRequest& Request)
{
    return Command(Request, CHttpCommands::ecePtz);
}

bool CDeviceWebRoutes::HandleSetPortValue(SHttpRouteRequest& Request)
{
    return Command(Request, CHttpCommands::eceSetPortValue);
}

bool CDeviceWebRoutes::HandleSms(SHttpRouteRequest& Request)
{
    return Command(Request, CHttpCommands::eceSms);
}

// Goes through the same steps as Command but spells them out, so a change to the check or the
// refusal there has to be repeated here.
bool CDeviceWebRoutes::HandleRecord(SHttpRouteRequest& Request)
{
    if (!IsFromThisSite(Request))
    {
        return Request.m_pHttp->SendHttpTextResponse(403, "Forbidden");
    }
    return CHttpCommands(*Request.m_pManager)
        .HandleCommand(Request.m_pConnection, CHttpCommands::eceRecord, Request.m_Parameters);
}

bool CDeviceWebRoutes::SendCrossDomainPolicy(SHttpRouteRequest& Request)
{
    return CWebQueries(*Request.m_pManager).SendCrossDomainPolicy(Request.m_pConnection, Request.m_bSendBody);
}

bool CDeviceWebRoutes::SendServerIdentification(SHttpRouteRequest& Request)
{
    return CWebQueries(*Request.m_pManager)
        .SendServerIdentification(Request.m_pConnection, Request.m_bSendBody);
}

bool CDeviceWebRoutes::SendIcon(SHttpRouteRequest& Request)
{
    return CWebQueries(*Request.m_pManager).SendHttpIcon(Request.m_pConnection, Request.m_bSendBody);
}

bool CDeviceWebRoutes::SendFixedFile(SHttpRouteRequest& Request)
{
    // Starts as false so that the result is true only if SendFixedFile itself reports that
    // something was sent.
    bool bSent = false;
    const bool bResult =
        CWebQueries(*Request.m_pManager)
            .SendFixedFile(Request.m_pConnection, Request.m_LowerPath, Request.m_bSendBody, bSent);
    // Both values must hold: a call that succeeds without having sent a file still gives false.
    return bSent && bResult;
}

bool CDeviceWebRoutes::SendVideoStreams(SHttpRouteRequest& Request)
{
    // The false selects the public list; SendUserMenu makes the same call with true, so both pages
    // come from one sender.
    return CDevicePages(*Request.m_pManager)
        .SendVideoStreamsPage(Request.m_pConnection, false, Request.m_bSendBody);
}

bool CDeviceWebRoutes::SendUserMenu(SHttpRouteRequest& Request)
{
    return CDevicePages(*Request.m_pManager)
        .SendVideoStreamsPage(Request.m_pConnection, true, Request.m_bSendBody);
}

bool CDeviceWebRoutes::SendMap(SHttpRouteRequest& Request)
{
    return CDevicePages(*Request.m_pManager)
        .SendLocationsMapPage(Request.m_pConnection, Request.m_Query, Request.m_bSendBody);
}

bool CDeviceWebRoutes::SendClientStreams(SHttpRouteRequest& Request)
{
    return CClientStreamPages(*Request.m_pManager)
        .SendClientStreamsPage(Request.m_pConnection, Request.m_Query, Request.m_bSendBody);
}

bool CDeviceWebRoutes::SendEditClientStream(SHttpRouteRequest& Request)
{
    return CClientStreamPages(*Request.m_pManager)
        .SendEditClientStreamPage(Request.m_pConnection, Request.m_Query, Request.m_bSendBody);
}

bool CDeviceWebRoutes::HandleDeleteClientStream(SHttpRouteRequest& Request)
{
    return CClientStreamPages(*Request.m_pManager)
        .HandleDeleteClientStream(Request.m_pConnection, Request.m_Query, Request.m_bSendBody);
}

bool CDeviceWebRoutes::HandleDeleteAllClientStreams(SHttpRouteRequest& Request)
{
    return CClientStreamPages(*Request.m_pManager)
        .HandleDeleteAllClientStreams(Request.m_pConnection, Request.m_Query, Request.m_bSendBody);
}

bool CDeviceWebRoutes::HandleSetClientStream(SHttpRouteRequest& Request)
{
    // Tested before the form's parameters are handed on, so a post from another site changes no
    // stream.
    if (!IsFromThisSite(Request))
    {
        return Request.m_pHttp->SendHttpTextResponse(403, "Forbidden");
    }
    return CClientStreamPages(*Request.m_pManager)
        .HandleSetClientStreamPage(Request.m_pConnection, Request.m_Parameters);
}

bool CDeviceWebRoutes::SendPlayerPage(SHttpRouteRequest& Request)
{
    const std::string& Lower = Request.m_LowerPath;
    const size_t uSuffix = strlen(PAGE_SUFFIX);
    // A path needs at least 13 characters, 8 for the prefix and 5 for the suffix, so the
    // subtraction below cannot wrap around. "/stream/.html" just passes and gives an empty name,
    // which goes on to SendDevicePlayerPage.
    if (!Lower.starts_with(STREAM_PREFIX) || Lower.size() < strlen(STREAM_PREFIX) + uSuffix ||
        !Lower.ends_with(PAGE_SUFFIX))
    {
        return false;
    }
    // For "/stream/rtmp/device_5_camera_1.html", 35 characters long, this takes 35 - 8 - 5 = 22
    // characters: "rtmp/device_5_camera_1". The RTMP step below then leaves "device_5_camera_1".
    std::string Name = Lower.substr(strlen(STREAM_PREFIX), Lower.size() - strlen(STREAM_PREFIX) - uSuffix);
    const bool bRtmp = Name.starts_with(RTMP_PREFIX);
    if (bRtmp)
    {
        Name = Name.substr(strlen(RTMP_PREFIX));
    }
    return CDevicePages(*Request.m_pManager)
        .SendDevicePlayerPage(Request.m_pConnection, Name, bRtmp, Request.m_bSendBody);
}

bool CDeviceWebRoutes::IsSameOrigin(const std::string& Origin, const std::string& Host)
{
    if (Origin.empty())
    {
        return true;
    }
    std::string Rest;
    const std::string Lower = LowerCase(Origin);
    if (Lower.starts_with("http://"))
    {
        Rest = Lower.substr(7);
    }
    else if (Lower.starts_with("https://"))
    {
        Rest = Lower.substr(8);
    }
    else
    {
        // Browsers send the word "null" for an origin they will not name; having no scheme, it
        // ends here.
        return false;
    }
    if (Rest.empty() || Rest.find('/') != std::string::npos || Rest.find('@') != std::string::npos)
    {
        return false;
    }
    return Rest == LowerCase(Host);
}

} // namespace tvx
