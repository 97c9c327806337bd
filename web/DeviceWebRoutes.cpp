#include "web/DeviceWebRoutes.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "foundation/StateScope.h"
#include "foundation/TextUtilities.h"
#include "foundation/URLParametersMap.h"
#include "manager/MessagingProtocolManagement.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/HttpRequest.h"

namespace tvx
{
namespace
{

constexpr const char* STREAM_PREFIX = "/stream/";
constexpr const char* RTMP_PREFIX = "rtmp/";
constexpr const char* PAGE_SUFFIX = ".html";

bool EndsWith(const std::string& Text, const char* szSuffix)
{
    const size_t uLength = strlen(szSuffix);
    return Text.size() >= uLength && Text.compare(Text.size() - uLength, uLength, szSuffix) == 0;
}

std::string LowerCase(const std::string& Text)
{
    std::string Lower;
    AssignLowerCase(Text.data(), Text.size(), Lower);
    return Lower;
}

} // namespace

CDeviceWebRoutes::CDeviceWebRoutes(CMessagingProtocolManagement& Manager)
    : m_Manager(Manager)
    , m_Queries(Manager)
    , m_Pages(Manager)
    , m_ClientStreams(Manager)
    , m_Commands(Manager)
{
}

CDeviceWebRoutes::EGetRoute CDeviceWebRoutes::FindGetRoute(const std::string& LowerPath)
{
    static const struct
    {
        const char* m_szPath;
        EGetRoute m_eRoute;
    } ROUTES[] = {
        {"/queries/getdevicessummary", egrDevicesSummary},
        {"/queries/getdevicelocations", egrLocations},
        {"/queries/threadstacks", egrThreadStacks},
        {"/queries/transfer_progress", egrTransferProgress},
        {"/debug/binarypacketspool", egrPacketsPool},
        {"/commands/ptz", egrPtz},
        {"/command/setportvalue", egrSetPortValue},
        {"/command/sms", egrSms},
        {"/crossdomain.xml", egrCrossDomain},
        {"/fcs/ident", egrIdent},
        {"/favicon.ico", egrIcon},
        {"/videostreams.html", egrVideoStreams},
        {"/user_menu", egrUserMenu},
        {"/map", egrMap},
        {"/client_streams", egrClientStreams},
        {"/edit_client_stream", egrEditClientStream},
        {"/delete_client_stream", egrDeleteClientStream},
        {"/delete_all_client_streams", egrDeleteAllClientStreams},
    };
    for (const auto& Route : ROUTES)
    {
        if (LowerPath == Route.m_szPath)
        {
            return Route.m_eRoute;
        }
    }
    if (CWebQueries::FindFixedFile(LowerPath) != nullptr)
    {
        return egrFixedFile;
    }
    if (LowerPath.rfind(STREAM_PREFIX, 0) == 0 && EndsWith(LowerPath, PAGE_SUFFIX))
    {
        return egrPlayer;
    }
    return egrNone;
}

bool CDeviceWebRoutes::HandleGet(IWebConversationHost* pHost, const std::string& Url, bool bSendBody,
                                 bool& bResult)
{
    const size_t uQuery = Url.find('?');
    const std::string Path = Url.substr(0, uQuery);
    const std::string Query = uQuery == std::string::npos ? std::string() : Url.substr(uQuery + 1);
    const std::string LowerPath = LowerCase(Path);
    const EGetRoute eRoute = FindGetRoute(LowerPath);
    CMessagingConnectionContext* pContext = dynamic_cast<CMessagingConnectionContext*>(pHost);
    if (eRoute == egrNone || pContext == nullptr || pContext->GetHttpConversation() == nullptr)
    {
        return false;
    }
    TVX_STATE_SCOPE("DWR::HG");
    m_Manager.CheckForUserInAuthorizationHeader(pContext, "GET");
    m_Manager.CheckUserSessionCookie(pContext);
    CURLParametersMap Parameters;
    Parameters.FromBuffer(Query.data(), Query.size());
    m_Manager.CheckForUserInQueryParameters(pContext, Parameters);
    switch (eRoute)
    {
        case egrDevicesSummary:
            bResult = m_Queries.SendDevicesSummary(pContext, bSendBody);
            break;
        case egrLocations:
            bResult = m_Queries.SendLocationsSummary(pContext, bSendBody);
            break;
        case egrThreadStacks:
            bResult = m_Queries.SendThreadStacks(pContext, bSendBody);
            break;
        case egrTransferProgress:
            bResult = m_Queries.SendTransferProgressPage(pContext, Query, bSendBody);
            break;
        case egrPacketsPool:
            bResult = m_Queries.SendBinaryPacketsPool(pContext, bSendBody);
            break;
        case egrPtz:
            bResult = m_Commands.HandleCommand(pContext, CHttpCommands::ecePtz, Parameters);
            break;
        case egrSetPortValue:
            bResult = m_Commands.HandleCommand(pContext, CHttpCommands::eceSetPortValue, Parameters);
            break;
        case egrSms:
            bResult = m_Commands.HandleCommand(pContext, CHttpCommands::eceSms, Parameters);
            break;
        case egrCrossDomain:
            bResult = m_Queries.SendCrossDomainPolicy(pContext, bSendBody);
            break;
        case egrIdent:
            bResult = m_Queries.SendServerIdentification(pContext, bSendBody);
            break;
        case egrIcon:
            bResult = m_Queries.SendHttpIcon(pContext, bSendBody);
            break;
        case egrFixedFile:
        {
            bool bSent = false;
            bResult = m_Queries.SendFixedFile(pContext, LowerPath, bSendBody, bSent);
            break;
        }
        case egrVideoStreams:
            bResult = m_Pages.SendVideoStreamsPage(pContext, false, bSendBody);
            break;
        case egrUserMenu:
            bResult = m_Pages.SendVideoStreamsPage(pContext, true, bSendBody);
            break;
        case egrMap:
            bResult = m_Pages.SendLocationsMapPage(pContext, Query, bSendBody);
            break;
        case egrClientStreams:
            bResult = m_ClientStreams.SendClientStreamsPage(pContext, Query, bSendBody);
            break;
        case egrEditClientStream:
            bResult = m_ClientStreams.SendEditClientStreamPage(pContext, Query, bSendBody);
            break;
        case egrDeleteClientStream:
            bResult = m_ClientStreams.HandleDeleteClientStream(pContext, Query, bSendBody);
            break;
        case egrDeleteAllClientStreams:
            bResult = m_ClientStreams.HandleDeleteAllClientStreams(pContext, Query, bSendBody);
            break;
        case egrPlayer:
        {
            std::string Name = LowerPath.substr(strlen(STREAM_PREFIX));
            const bool bRtmp = Name.rfind(RTMP_PREFIX, 0) == 0;
            if (bRtmp)
            {
                Name = Name.substr(strlen(RTMP_PREFIX));
            }
            Name.resize(Name.size() - strlen(PAGE_SUFFIX));
            bResult = m_Pages.SendDevicePlayerPage(pContext, Name, bRtmp, bSendBody);
            break;
        }
        case egrNone:
            return false;
    }
    return true;
}

bool CDeviceWebRoutes::IsSameOrigin(const std::string& Origin, const std::string& Host)
{
    if (Origin.empty())
    {
        return true;
    }
    std::string Rest;
    const std::string Lower = LowerCase(Origin);
    if (Lower.rfind("http://", 0) == 0)
    {
        Rest = Lower.substr(7);
    }
    else if (Lower.rfind("https://", 0) == 0)
    {
        Rest = Lower.substr(8);
    }
    else
    {
        return false;
    }
    if (Rest.empty() || Rest.find('/') != std::string::npos || Rest.find('@') != std::string::npos)
    {
        return false;
    }
    return Rest == LowerCase(Host);
}

bool CDeviceWebRoutes::HandlePost(IWebConversationHost* pHost, const std::string& Url, const uint8_t* pbyBody,
                                  int32_t iLength, bool& bResult)
{
    const std::string Target = LowerCase(Url);
    static const struct
    {
        const char* m_szTarget;
        int32_t m_iEndpoint;
    } ROUTES[] = {
        {"/commands/ptz", CHttpCommands::ecePtz},
        {"/command/setportvalue", CHttpCommands::eceSetPortValue},
        {"/command/sms", CHttpCommands::eceSms},
        {"/command/record", CHttpCommands::eceRecord},
        {"/set_client_stream", -1},
    };
    const auto* pRoute = std::find_if(std::begin(ROUTES), std::end(ROUTES),
                                      [&](const auto& Route) { return Target == Route.m_szTarget; });
    CMessagingConnectionContext* pContext = dynamic_cast<CMessagingConnectionContext*>(pHost);
    if (pRoute == std::end(ROUTES) || pContext == nullptr || pContext->GetHttpConversation() == nullptr)
    {
        return false;
    }
    TVX_STATE_SCOPE("DWR::HP");
    CHttpConversation* pHttp = pContext->GetHttpConversation();
    const SHttpRequest* pRequest = pHttp->GetRequest();
    // A form of another site must not command a device with this browser's session.
    if (pRequest == nullptr || !IsSameOrigin(pRequest->m_Origin, pRequest->m_Host))
    {
        bResult = pHttp->SendHttpTextResponse(403, "Forbidden");
        return true;
    }
    m_Manager.CheckForUserInAuthorizationHeader(pContext, "POST");
    m_Manager.CheckUserSessionCookie(pContext);
    CURLParametersMap Parameters;
    if (pbyBody != nullptr && iLength > 0)
    {
        Parameters.FromBuffer(reinterpret_cast<const char*>(pbyBody), static_cast<size_t>(iLength));
    }
    m_Manager.CheckForUserInQueryParameters(pContext, Parameters);
    if (pRoute->m_iEndpoint < 0)
    {
        bResult = m_ClientStreams.HandleSetClientStreamPage(pContext, Parameters);
    }
    else
    {
        bResult = m_Commands.HandleCommand(
            pContext, static_cast<CHttpCommands::ECommandEndpoint>(pRoute->m_iEndpoint), Parameters);
    }
    return true;
}

} // namespace tvx
