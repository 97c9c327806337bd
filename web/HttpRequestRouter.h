// CHttpRequestRouter: the web server's two routers. Every GET and HEAD (HandleGet) and every POST
// (HandlePost) of an HTTP conversation first counts the conversation's request (the first one
// notifies the monitor handlers of the node connection), runs the login steps (Authorization header,
// then session cookie), is offered to the web-server extensions, then, after the parameters
// identified a user, walks its table from the top and runs the first row whose test holds; a
// request no row answers gets 404 "Not Found" and the warning "HTTP GET page not found!" or
// "HTTP POST page not found!" with its "Query".
//
// Contract: GET splits the target at its first "?"; a lower-case path of exactly "/" answers the
// status page. Rows test the lower-case path unless they say "path" (as sent). A row that falls
// through and whose handler answers false lets the walk go on. POST compares the whole lower-case
// target, so a query makes a target match no row, except "/fcm", whose path before the "?" is
// compared as sent and whose parameters are those of its query (the body's without one), as the
// push devices send them. A posted login form identifies its user only through its delayed answer.
// The routers answer 404 without any step for a conversation that is no manager's connection.
//
// Threads: the polling thread serving the conversation; no state of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "web/HttpRouteRequest.h"

namespace tvx
{

class CMessagingProtocolManagement;
class IWebConversationHost;

class CHttpRequestRouter
{
public:
    explicit CHttpRequestRouter(CMessagingProtocolManagement& Manager)
        : m_Manager(Manager)
    {
    }
    CHttpRequestRouter(const CHttpRequestRouter&) = delete;
    CHttpRequestRouter& operator=(const CHttpRequestRouter&) = delete;

    bool HandleGet(IWebConversationHost* pContext, const std::string& Target, bool bSendBody);
    bool HandlePost(IWebConversationHost* pContext, const std::string& Target, const uint8_t* pbyBody,
                    int32_t iLength);
    // Whether a request body too large to keep in memory is received: only when a web-server
    // extension takes the request.
    bool OfferLargeBody(IWebConversationHost* pContext, const std::string& Target, int32_t iLength);

    // The tables, for their test: the index of the first row at or after uFrom whose test holds for
    // the path and its lower-case copy, or the table's size when none does.
    static size_t FindRoute(bool bPost, const std::string& Path, const std::string& LowerPath, size_t uFrom);
    static const SHttpRoute& GetRoute(bool bPost, size_t uIndex);
    static size_t GetRouteCount(bool bPost);

private:
    // Steps 1 to 4 of both routers; false when the conversation is no manager's connection.
    bool Begin(IWebConversationHost* pContext, const char* szMethod, SHttpRouteRequest& Request);
    // Walks the table; false when no row answered.
    static bool Walk(bool bPost, SHttpRouteRequest& Request, bool& bResult);
    bool AnswerNotFound(SHttpRouteRequest& Request, const wchar_t* wszWarning, const std::string& Query);

    CMessagingProtocolManagement& m_Manager;
};

} // namespace tvx
