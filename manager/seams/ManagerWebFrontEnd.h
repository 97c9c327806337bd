// CManagerWebFrontEnd: the web, streaming and tracker handlers the manager offers while no web
// front end is installed. It does the least the engine needs: a POST to "/fcm" is a push-notification
// device's request to the manager, tracker messages go to the manager's tracker handling, and every
// other request is answered 404 "Not Found" (HTTP and RTSP) or refused. When the web logins are
// installed, every HTTP request first runs the identification steps (Authorization header, session
// cookie, parameters; a posted login form only through its delayed answer), and GET "/userlogin",
// POST "/userlogin", GET "/userlogout", GET "/websocket" and GET "/websocket_auth" (a signed-in user,
// else the delayed 401) are served; a WebSocket's cookie identification goes to the logins, and an
// RTSP DESCRIBE without a user gets the delayed 401 (with one, still 404: no stream is served here).
//
// Contract: made with its manager, whose member it is; it lives exactly as long as the manager. The
// "/fcm" path is matched exactly, up to the "?" of its query, whose parameters the request carries.
//
// Threads: called on the polling thread that serves the conversation; no state of its own.
#pragma once

#include "protocol/conversations/WebFrontEndHandlers.h"

namespace tvx
{

class CMessagingProtocolManagement;

class CManagerWebFrontEnd : public IWebFrontEndHandlers
{
public:
    explicit CManagerWebFrontEnd(CMessagingProtocolManagement& Manager)
        : m_Manager(Manager)
    {
    }
    ~CManagerWebFrontEnd() override = default;
    CManagerWebFrontEnd(const CManagerWebFrontEnd&) = delete;
    CManagerWebFrontEnd& operator=(const CManagerWebFrontEnd&) = delete;

    bool HandleHttpGet(IWebConversationHost* pContext, const std::string& Url, bool bSendBody) override;
    bool HandleHttpPost(IWebConversationHost* pContext, const std::string& Url, const uint8_t* pbyBody,
                        int32_t iLength) override;
    bool HandleWebServerExtensionRequest(IWebConversationHost*, const std::string&, int32_t) override
    {
        return false;
    }
    // To the manager, with the context's social-network parameters.
    bool HandleSocialNetwork1WebReply(IWebConversationHost* pContext, const uint8_t* pbyBody, int32_t iLength,
                                      uintptr_t uiParameters) override;
    bool HandleCookieMonitorIdentification(IWebConversationHost* pContext,
                                           const std::string& Cookie) override;
    bool GetMonitorUserName(IWebConversationHost* pContext, std::wstring& UserName) override;
    void SendAllDevicesConfigurationToConnection(IWebConversationHost*) override {}
    void GetApplicationName(std::wstring& Name) override;
    int64_t GetRunningSeconds() override;

    bool HandleRtspOptionsRequest(IWebConversationHost* pContext, const std::string&) override;
    bool HandleRtspDescribe(IWebConversationHost* pContext, const std::string&) override;
    bool HandleRtspSetupRequest(IWebConversationHost* pContext, const std::string&,
                                const std::string&) override;
    bool HandleRtspPlayRequest(IWebConversationHost* pContext, const std::string&) override;
    bool HandleRtspTeardown(IWebConversationHost* pContext, const std::string&) override;
    bool HandleRtspGetParameterRequest(IWebConversationHost* pContext, const std::string&) override;
    bool HandleRtspSetParameterRequest(IWebConversationHost* pContext, const std::string&) override;
    bool HandleRtspServerReply(IWebConversationHost*, int32_t, const std::string&,
                               const std::string&) override
    {
        return false;
    }

    bool HandleRtmpPacket(IWebConversationHost*, SRtmpPacket&) override { return false; }

    void HandleTrackerPacket(IPacketsReceiver* pListener, INetworkConnectionsProvider* pProvider,
                             const std::string& PeerAddress, int iPeerPort, IWebConversationHost* pContext,
                             const STrackerMessage& Message) override;

private:
    static bool AnswerNotFound(IWebConversationHost* pContext);
    static bool AnswerRtspNotFound(IWebConversationHost* pContext);
    // The WebSocket upgrade, or 400 "Bad Request" for a request that is no handshake of ours.
    static bool Upgrade(IWebConversationHost* pContext);

    CMessagingProtocolManagement& m_Manager;
};

} // namespace tvx
