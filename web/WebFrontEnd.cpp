/*
 * Passes RTSP requests from a conversation on to the RTSP guest server, dropping arguments that
 * server does not take, and returns its answer unchanged. The routers and servers it owns are all
 * built on the one manager, and no state of its own is kept here.
 */
#include "web/WebFrontEnd.h"

namespace tvx
{

CWebFrontEnd::CWebFrontEnd(CMessagingProtocolManagement& Manager)
    : CManagerWebFrontEnd(Manager)
    , m_Router(Manager)
    , m_RtspServer(Manager)
    , m_RtmpServer(Manager)
{
}

bool CWebFrontEnd::HandleRtspOptionsRequest(IWebConversationHost* pContext, const std::string&)
{
    return m_RtspServer.HandleOptions(pContext);
}

bool CWebFrontEnd::HandleRtspDescribe(IWebConversationHost* pContext, const std::string& Url)
{
    return m_RtspServer.HandleDescribe(pContext, Url);
}

bool CWebFrontEnd::HandleRtspSetupRequest(IWebConversationHost* pContext, const std::string& Url,
                                          const std::string& Transport)
{
    return m_RtspServer.HandleSetup(pContext, Url, Transport);
}

// The URL is not passed on, so the server has only the conversation to tell which stream is meant.
// TEARDOWN and the parameter requests work the same way.
bool CWebFrontEnd::HandleRtspPlayRequest(IWebConversationHost* pContext, const std::string&)
{
    return m_RtspServer.HandlePlay(pContext);
}

bool CWebFrontEnd::HandleRtspTeardown(IWebConversationHost* pContext, const std::string&)
{
    return m_RtspServer.HandleTeardown(pContext);
}

bool CWebFrontEnd::HandleRtspGetParameterRequest(IWebConversationHost* pContext, const std::string&)
{
    return m_RtspServer.HandleGetParameter(pContext);
}

bool CWebFrontEnd::HandleRtspSetParameterRequest(IWebConversationHost* pContext, const std::string&)
{
    return m_RtspServer.HandleSetParameter(pContext);
}

// Here the peer is the server: this is its reply to a request that our side sent.
bool CWebFrontEnd::HandleRtspServerReply(IWebConversationHost* pContext, int32_t iStatusCode,
                                         const std::string& Transport, const std::string& Session)
{
    return m_RtspServer.HandleServerReply(pContext, iStatusCode, Transport, Session);
}

} // namespace tvx
