// CDeviceWebRoutes: the paths of the device pages, queries, fixed content, client-stream pages and
// device commands, and the steps every such request takes before its handler: who the request is
// (the Authorization header, the session cookie, the parameters) and, for a POST, that its Origin
// (when it names one) is this server, so that a page of another site cannot command a device.
//
// Contract: HandleGet and HandlePost answer false, having done nothing, for a path that is not one
// of theirs (the caller then handles it); otherwise they answer true and put the handler's result
// in bResult. GET paths are compared in lower case; the "/stream/" player pages are those ending in
// ".html" ("/stream/rtmp/" for the RTMP player). POST targets are compared whole, in lower case. A
// POST refused for its Origin is answered 403 "Forbidden".
//
// Threads: the polling thread serving the conversation; no state of its own beyond its handlers.
#pragma once

#include <string>

#include "web/ClientStreamPages.h"
#include "web/DevicePages.h"
#include "web/HttpCommands.h"
#include "web/WebQueries.h"

namespace tvx
{

class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class IWebConversationHost;

class CDeviceWebRoutes
{
public:
    explicit CDeviceWebRoutes(CMessagingProtocolManagement& Manager);

    bool HandleGet(IWebConversationHost* pHost, const std::string& Url, bool bSendBody, bool& bResult);
    bool HandlePost(IWebConversationHost* pHost, const std::string& Url, const uint8_t* pbyBody,
                    int32_t iLength, bool& bResult);

    // Whether the Origin header value names the same host[:port] as the Host header (scheme
    // "http" or "https"); an absent Origin passes, "null" and anything unreadable do not.
    static bool IsSameOrigin(const std::string& Origin, const std::string& Host);

private:
    enum EGetRoute : int32_t
    {
        egrNone = 0,
        egrDevicesSummary,
        egrLocations,
        egrThreadStacks,
        egrTransferProgress,
        egrPacketsPool,
        egrPtz,
        egrSetPortValue,
        egrSms,
        egrCrossDomain,
        egrIdent,
        egrIcon,
        egrFixedFile,
        egrVideoStreams,
        egrUserMenu,
        egrMap,
        egrClientStreams,
        egrEditClientStream,
        egrDeleteClientStream,
        egrDeleteAllClientStreams,
        egrPlayer,
    };
    static EGetRoute FindGetRoute(const std::string& LowerPath);

    CMessagingProtocolManagement& m_Manager;
    CWebQueries m_Queries;
    CDevicePages m_Pages;
    CClientStreamPages m_ClientStreams;
    CHttpCommands m_Commands;
};

} // namespace tvx
