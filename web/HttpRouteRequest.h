// SHttpRouteRequest: one HTTP request as the web routers hand it to a row of their tables: the
// manager, the conversation and its HTTP side, the target split into path and query, the path in
// lower case, the parameters (of the query for GET, of the body for POST) and whether the answer
// carries its body (false for HEAD).
//
// Contract: the pointers are never null while a row runs: the routers answer 404 themselves for a
// conversation that is no connection context of a manager. The path is the target before its first
// "?" (GET) or the whole target (POST); the lower-case copy changes only the letters A to Z.
//
// Threads: lives on the stack of the polling thread that serves the request.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/URLParametersMap.h"

namespace tvx
{

class CHttpConversation;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class IWebConversationHost;

struct SHttpRouteRequest
{
    CMessagingProtocolManagement* m_pManager = nullptr;
    IWebConversationHost* m_pHost = nullptr;
    CMessagingConnectionContext* m_pConnection = nullptr;
    CHttpConversation* m_pHttp = nullptr;
    std::string m_Target;
    std::string m_Path;
    std::string m_LowerPath;
    std::string m_Query;
    CURLParametersMap m_Parameters;
    const uint8_t* m_pbyBody = nullptr;
    int32_t m_iBodyLength = 0;
    bool m_bSendBody = true;
};

// How a row of a router's table tests the request's path.
enum EHttpRouteTest : int32_t
{
    // The lower-case path equals the row's text, or starts with it.
    ehrtLowerEquals = 1,
    ehrtLowerStartsWith = 2,
    // The path as sent equals the row's text, or starts with it.
    ehrtPathEquals = 3,
    ehrtPathStartsWith = 4,
};

// One row: its test, its text, its handler and whether a false answer of the handler lets the
// walk go on to the rows below (the handler then sent nothing).
struct SHttpRoute
{
    EHttpRouteTest m_eTest;
    const char* m_szText;
    bool (*m_pfnHandler)(SHttpRouteRequest& Request);
    bool m_bFallsThrough;
};

} // namespace tvx
