// CDeviceWebRoutes: the rows of the web routers' tables for the device pages, queries, fixed
// content, client-stream pages and device commands. Each handler takes the request as the router
// hands it (the user already identified) and answers through the conversation.
//
// Contract: the command handlers (GET and POST) and the client-stream form first check that the request's
// Origin, when it names one, is this server (host and port of the Host header), so that a page of another
// site cannot command a device with the browser's session: anything else is answered 403 "Forbidden". The
// player-page row takes the "/stream/" paths ending in ".html" ("/stream/rtmp/" for the RTMP player) and
// answers false, sending nothing, for every other "/stream/" path.
//
// Threads: the polling thread serving the conversation; no state.
#pragma once

#include <string>

namespace tvx
{

struct SHttpRouteRequest;

class CDeviceWebRoutes
{
public:
    static bool SendDevicesSummary(SHttpRouteRequest& Request);
    static bool SendLocationsSummary(SHttpRouteRequest& Request);
    static bool SendThreadStacks(SHttpRouteRequest& Request);
    static bool SendTransferProgress(SHttpRouteRequest& Request);
    static bool SendBinaryPacketsPool(SHttpRouteRequest& Request);
    static bool HandlePtz(SHttpRouteRequest& Request);
    static bool HandleSetPortValue(SHttpRouteRequest& Request);
    static bool HandleSms(SHttpRouteRequest& Request);
    static bool HandleRecord(SHttpRouteRequest& Request);
    static bool SendCrossDomainPolicy(SHttpRouteRequest& Request);
    static bool SendServerIdentification(SHttpRouteRequest& Request);
    static bool SendIcon(SHttpRouteRequest& Request);
    static bool SendFixedFile(SHttpRouteRequest& Request);
    static bool SendVideoStreams(SHttpRouteRequest& Request);
    static bool SendUserMenu(SHttpRouteRequest& Request);
    static bool SendMap(SHttpRouteRequest& Request);
    static bool SendClientStreams(SHttpRouteRequest& Request);
    static bool SendEditClientStream(SHttpRouteRequest& Request);
    static bool HandleDeleteClientStream(SHttpRouteRequest& Request);
    static bool HandleDeleteAllClientStreams(SHttpRouteRequest& Request);
    static bool HandleSetClientStream(SHttpRouteRequest& Request);
    // False (nothing sent) for a "/stream/" path that is no player page.
    static bool SendPlayerPage(SHttpRouteRequest& Request);

    // Whether the Origin header value names the same host[:port] as the Host header (scheme
    // "http" or "https"); an absent Origin passes, "null" and anything unreadable do not.
    static bool IsSameOrigin(const std::string& Origin, const std::string& Host);
};

} // namespace tvx
