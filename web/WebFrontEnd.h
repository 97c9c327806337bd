// CWebFrontEnd: the product's web front end: the handlers of the conversations that speak HTTP,
// RTSP, RTMP and the tracker protocol, installed in the manager by the assembly's subsystems
// factory. GET, HEAD and POST go to the web server's routers (CHttpRequestRouter), RTSP requests to
// the guest viewing server (CRtspServer), RTMP messages to the RTMP guest server (CRtmpServer);
// what it does not serve yet falls to the manager's own handling (CManagerWebFrontEnd: the
// WebSocket cookie identification, trackers).
//
// Contract: made by the factory at the manager's Start and deleted by the manager's destructor, so
// it lives as long as every conversation that asks for it.
//
// Threads: called on the polling threads that serve the conversations.
#pragma once

#include "manager/seams/ManagerWebFrontEnd.h"
#include "web/HttpRequestRouter.h"
#include "web/RtmpServer.h"
#include "web/RtspServer.h"

namespace tvx
{

class CWebFrontEnd : public CManagerWebFrontEnd
{
public:
    explicit CWebFrontEnd(CMessagingProtocolManagement& Manager);
    ~CWebFrontEnd() override = default;
    CWebFrontEnd(const CWebFrontEnd&) = delete;
    CWebFrontEnd& operator=(const CWebFrontEnd&) = delete;

    bool HandleHttpGet(IWebConversationHost* pContext, const std::string& Url, bool bSendBody) override
    {
        return m_Router.HandleGet(pContext, Url, bSendBody);
    }
    bool HandleHttpPost(IWebConversationHost* pContext, const std::string& Url, const uint8_t* pbyBody,
                        int32_t iLength) override
    {
        return m_Router.HandlePost(pContext, Url, pbyBody, iLength);
    }
    bool HandleWebServerExtensionRequest(IWebConversationHost* pContext, const std::string& Url,
                                         int32_t iLength) override
    {
        return m_Router.OfferLargeBody(pContext, Url, iLength);
    }

    // RTSP guest viewing (CRtspServer).
    bool HandleRtspOptionsRequest(IWebConversationHost* pContext, const std::string&) override;
    bool HandleRtspDescribe(IWebConversationHost* pContext, const std::string& Url) override;
    bool HandleRtspSetupRequest(IWebConversationHost* pContext, const std::string& Url,
                                const std::string& Transport) override;
    bool HandleRtspPlayRequest(IWebConversationHost* pContext, const std::string&) override;
    bool HandleRtspTeardown(IWebConversationHost* pContext, const std::string&) override;
    bool HandleRtspGetParameterRequest(IWebConversationHost* pContext, const std::string&) override;
    bool HandleRtspSetParameterRequest(IWebConversationHost* pContext, const std::string&) override;
    // Replies to a pushed stream's requests (CStreamPush).
    bool HandleRtspServerReply(IWebConversationHost* pContext, int32_t iStatusCode,
                               const std::string& Transport, const std::string& Session) override;

    // RTMP guest viewing (CRtmpServer).
    bool HandleRtmpPacket(IWebConversationHost* pContext, SRtmpPacket& Packet) override
    {
        return m_RtmpServer.HandlePacket(pContext, Packet);
    }
    bool HandleRtmpClientHandshakeDone(IWebConversationHost* pContext) override
    {
        return m_RtmpServer.HandleClientHandshakeDone(pContext);
    }

    // The multicast group RTSP guests may be served on (off by default).
    CRtspMulticast& GetRtspMulticast() { return m_RtspServer.GetMulticast(); }

private:
    CHttpRequestRouter m_Router;
    CRtspServer m_RtspServer;
    CRtmpServer m_RtmpServer;
};

} // namespace tvx
