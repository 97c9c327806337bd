// IWebFrontEndHandlers: the manager's web, streaming and tracker handlers that the conversation
// readers hand complete requests, replies and messages to. Each handler answers through the
// senders of the context's conversation objects (IWebConversationHost); the readers use no result
// unless a line below says so.
//
// Contract: the URL and transport texts are 8-bit as they came; a body pointer is null when the
// body was not kept. HandleWebServerExtensionRequest decides whether a body over the in-memory
// limit is kept; HandleCookieMonitorIdentification answers whether the cookie names a logged-in
// session. GetMonitorUserName reads the first user name of the monitor channel attached to the
// context.
//
// Threads: called on the polling thread serving the context.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

class INetworkConnectionsProvider;
class IPacketsReceiver;
class IWebConversationHost;
struct SRtmpPacket;
struct STrackerMessage;

class IWebFrontEndHandlers
{
public:
    virtual ~IWebFrontEndHandlers() = default;

    // HTTP.
    virtual bool HandleHttpGet(IWebConversationHost* pContext, const std::string& Url, bool bSendBody) = 0;
    virtual bool HandleHttpPost(IWebConversationHost* pContext, const std::string& Url,
                                const uint8_t* pbyBody, int32_t iLength) = 0;
    virtual bool HandleWebServerExtensionRequest(IWebConversationHost* pContext, const std::string& Url,
                                                 int32_t iContentLength) = 0;
    virtual bool HandleSocialNetwork1WebReply(IWebConversationHost* pContext, const uint8_t* pbyBody,
                                              int32_t iLength, uintptr_t uiWebRequest) = 0;
    virtual bool HandleCookieMonitorIdentification(IWebConversationHost* pContext,
                                                   const std::string& Cookie) = 0;
    virtual bool GetMonitorUserName(IWebConversationHost* pContext, std::wstring& UserName) = 0;
    virtual void SendAllDevicesConfigurationToConnection(IWebConversationHost* pContext) = 0;
    // For the status page.
    virtual void GetApplicationName(std::wstring& Name) = 0;
    virtual int64_t GetRunningSeconds() = 0;

    // RTSP.
    virtual bool HandleRtspOptionsRequest(IWebConversationHost* pContext, const std::string& Url) = 0;
    virtual bool HandleRtspDescribe(IWebConversationHost* pContext, const std::string& Url) = 0;
    virtual bool HandleRtspSetupRequest(IWebConversationHost* pContext, const std::string& Url,
                                        const std::string& Transport) = 0;
    virtual bool HandleRtspPlayRequest(IWebConversationHost* pContext, const std::string& Url) = 0;
    virtual bool HandleRtspTeardown(IWebConversationHost* pContext, const std::string& Url) = 0;
    virtual bool HandleRtspGetParameterRequest(IWebConversationHost* pContext, const std::string& Url) = 0;
    virtual bool HandleRtspSetParameterRequest(IWebConversationHost* pContext, const std::string& Url) = 0;
    // A reply to the engine's own request: its status, Transport and Session values.
    virtual bool HandleRtspServerReply(IWebConversationHost* pContext, int32_t iStatusCode,
                                       const std::string& Transport, const std::string& Session) = 0;

    // RTMP.
    virtual bool HandleRtmpPacket(IWebConversationHost* pContext, SRtmpPacket& Packet) = 0;
    // The client handshake of an outgoing conversation ended: its commands may go.
    virtual bool HandleRtmpClientHandshakeDone(IWebConversationHost* /*pContext*/) { return false; }

    // Trackers: pListener is set for datagrams, pContext for TCP conversations.
    virtual void HandleTrackerPacket(IPacketsReceiver* pListener, INetworkConnectionsProvider* pProvider,
                                     const std::string& PeerAddress, int iPeerPort,
                                     IWebConversationHost* pContext, const STrackerMessage& Message) = 0;
};

} // namespace tvx
