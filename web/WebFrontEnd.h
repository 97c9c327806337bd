// CWebFrontEnd: the product's web front end: the handlers of the conversations that speak HTTP,
// RTSP, RTMP and the tracker protocol, installed in the manager by the assembly's subsystems
// factory. What it does not serve yet falls to the manager's own handling (CManagerWebFrontEnd:
// the logins, "/fcm", the WebSocket upgrade and trackers; 404 for the rest).
//
// Contract: made by the factory at the manager's Start and deleted by the manager's destructor, so
// it lives as long as every conversation that asks for it.
//
// Threads: called on the polling threads that serve the conversations.
#pragma once

#include "manager/seams/ManagerWebFrontEnd.h"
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

    // RTSP guest viewing (CRtspServer).
    bool HandleRtspOptionsRequest(IWebConversationHost* pContext, const std::string&) override;
    bool HandleRtspDescribe(IWebConversationHost* pContext, const std::string& Url) override;
    bool HandleRtspSetupRequest(IWebConversationHost* pContext, const std::string& Url,
                                const std::string& Transport) override;
    bool HandleRtspPlayRequest(IWebConversationHost* pContext, const std::string&) override;
    bool HandleRtspTeardown(IWebConversationHost* pContext, const std::string&) override;
    bool HandleRtspGetParameterRequest(IWebConversationHost* pContext, const std::string&) override;
    bool HandleRtspSetParameterRequest(IWebConversationHost* pContext, const std::string&) override;

private:
    CRtspServer m_RtspServer;
};

} // namespace tvx
