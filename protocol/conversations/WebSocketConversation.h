// CWebSocketConversation: the WebSocket side of a connection context. An HTTP GET that asks to
// upgrade with the "tvx" subprotocol is switched (accept key from SHA-1 and Base64); from then on
// the conversation reads client frames (masked or not), hands each frame's payload to the message
// handler (JSON: session-cookie login and keep-alives), and writes unmasked frames.
//
// Contract: a frame whose 64-bit payload length is over MAX_WEBSOCKET_PAYLOAD_SIZE is answered
// with close code 1009 and ends the conversation before anything is allocated for it. Frames are
// handled one at a time and fragments are not joined: text frames go to the message handler,
// pings are answered with pongs, a close frame with a close frame (then the connection ends),
// binary, continuation and pong frames are dropped, and a reserved opcode gets close code 1002.
// An upgrade needs a Sec-WebSocket-Key. SendWebSocketFrame returns true when the frame was
// queued (one send).
//
// Threads: the reader and handler run on the polling thread serving the context; the senders may be
// called by any engine thread holding the context.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/MemBlockPtr.h"

namespace tvx
{

class CJSONObjectPtr;
class IWebConversationHost;

// The largest frame payload accepted from a browser; the JSON messages of the conversation are
// a few hundred bytes.
constexpr uint64_t MAX_WEBSOCKET_PAYLOAD_SIZE = 1024 * 1024;

enum EWebSocketOpcode : uint8_t
{
    WEBSOCKET_CONTINUATION = 0x0,
    WEBSOCKET_TEXT = 0x1,
    WEBSOCKET_BINARY = 0x2,
    WEBSOCKET_CLOSE = 0x8,
    WEBSOCKET_PING = 0x9,
    WEBSOCKET_PONG = 0xA,
};

// Close status codes the conversation sends.
constexpr uint16_t WEBSOCKET_CLOSE_PROTOCOL_ERROR = 1002;
constexpr uint16_t WEBSOCKET_CLOSE_TOO_BIG = 1009;

enum EWebSocketFrameState : int32_t
{
    ewsfsNone = 0,
    ewsfsHeader = 1,
    ewsfsPayload = 2,
};

class CWebSocketConversation
{
public:
    explicit CWebSocketConversation(IWebConversationHost& Host);
    CWebSocketConversation(const CWebSocketConversation&) = delete;
    CWebSocketConversation& operator=(const CWebSocketConversation&) = delete;

    // For the current HTTP request of the context; true when the switching response was queued.
    bool UpgradeToWebSocket();
    // Format 11, frame state 1, counts 0.
    void EnterWebSocketMode();
    // True when it stops for want of input; false when the conversation was ended.
    bool ReadWebSocket();
    bool SendWebSocketFrame(uint8_t byOpcode, const uint8_t* pbyData, uint64_t uiLength);
    bool SendJsonOverWebSocket(const CJSONObjectPtr& Value);
    bool SendWebSocketAlive();
    bool HandleWebSocketMessage(const uint8_t* pbyPayload, uint64_t uiLength);

    int32_t GetFrameState() const { return m_ewsfsState; }
    bool IsConfigurationSent() const { return m_bConfigurationSent; }

    // The accept value for a client key.
    static void ComputeAcceptKey(const std::string& ClientKey, std::string& AcceptKey);

private:
    // Acts on a complete frame by its opcode; false when the conversation ends.
    bool HandleFrame(const uint8_t* pbyPayload, uint64_t uiLength);
    // Sends a close frame with the status and ends the connection once it left; returns false.
    bool Close(uint16_t usStatus);

    IWebConversationHost& m_Host;
    int32_t m_ewsfsState = ewsfsNone;
    int32_t m_iCount = 0;
    uint64_t m_uiPayloadLength = 0;
    uint8_t m_abyMask[4] = {};
    uint8_t m_abyHeader[14] = {};
    CMemBlockPtr m_Payload;
    bool m_bConfigurationSent = false;
};

} // namespace tvx
