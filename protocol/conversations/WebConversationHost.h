// IWebConversationHost: what the web, streaming and tracker conversations (HTTP and RTSP, WebSocket,
// RTMP, tracker text) ask of the connection context they run on: its buffered reader, raw sends,
// traffic counting, upkeep state, format, number, peer and logger, the handlers that requests go
// to, and the conversation objects of the other surfaces (a WebSocket upgrade starts from the HTTP
// request, and the handlers answer through the senders of these objects).
//
// Contract: the host outlives the conversation objects it hands out; GetWebReader is null once the
// conversation's links are gone, and the readers then stop. SendRawMessage queues a copy of the
// bytes or nothing. CountHttpBytesReceived adds the bytes plus the TCP allowance to the receive
// counter unless a packet stream counts them.
//
// Threads: called on the polling thread that serves the context; the senders from any engine
// thread holding a reference to the context.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

class CBufferedConnectionReader;
class CHttpConversation;
class CRtmpConversation;
class CWebSocketConversation;
class IDataTransportHandler;
class ILogger;
class INetworkConnectionsProvider;
class IWebFrontEndHandlers;
struct SLogRecord;

class IWebConversationHost
{
public:
    virtual CBufferedConnectionReader* GetWebReader() = 0;
    virtual bool SendRawMessage(const uint8_t* pbyData, int32_t iLength,
                                IDataTransportHandler* pCompletion) = 0;
    virtual void CountHttpBytesReceived(int64_t iBytes) = 0;
    virtual void LeaveNearDisconnectionTcp() = 0;
    virtual bool ReportConnectionStatus(bool bConnected) = 0;
    virtual int32_t GetConnectionFormat() = 0;
    virtual void SetConnectionFormat(int32_t iFormat) = 0;
    virtual int GetCommandContextId() = 0;
    virtual bool IsServerSide() = 0;
    virtual ILogger* GetWebLogger() = 0;
    // Adds "Interface", "Local Address", "Local Port" and "Remote Address".
    virtual void AddConnectionInfoToLog(SLogRecord& Record) = 0;
    virtual std::string GetPeerAddressText() = 0;
    virtual int GetPeerPort() = 0;
    // The host name for the Host header of the keep-alive requests.
    virtual std::string GetTargetHostName() = 0;
    // What the sender of the engine's own web request stored for its reply.
    virtual uintptr_t GetWebRequestParameter() = 0;
    virtual INetworkConnectionsProvider* GetConnectionsProvider() = 0;
    // Ends the conversation (a peer that broke the protocol beyond recovery).
    virtual void Disconnect() = 0;
    // Ends the conversation once what was queued for sending has left (a response that closes
    // the connection).
    virtual void EndAfterSending() = 0;
    // Whether a response is still going out: a held HTTP response or a body that another sender
    // (an upload agent) writes.
    virtual bool IsResponding() = 0;
    // While a response is going out, stops taking input until it has gone (the host then reads on
    // by itself) and returns true; false, with nothing held, when none is.
    virtual bool HoldInputWhileResponding() = 0;

    // Null when the context has no manager (any more).
    virtual IWebFrontEndHandlers* GetWebHandlers() = 0;
    virtual CHttpConversation* GetHttpConversation() = 0;
    virtual CWebSocketConversation* GetWebSocketConversation() = 0;
    virtual CRtmpConversation* GetRtmpConversation() = 0;

protected:
    virtual ~IWebConversationHost() = default;
};

} // namespace tvx
