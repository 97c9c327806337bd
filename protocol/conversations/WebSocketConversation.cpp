/*
 * Switches an HTTP connection to WebSocket and then runs both directions of the frame traffic.
 * Input goes through a resumable state machine: header bytes, then payload bytes, are collected in
 * members until a frame is complete, and the frame is dispatched by its opcode, with text frames
 * parsed as JSON. Output goes through one function that joins header and payload in a single
 * buffer for the host. The host supplies the reader, the sender, the logger and the login
 * handlers. The upgrade has to succeed before frames can be read or JSON sent, since it sets both
 * the connection format and the first frame state.
 */
#include "protocol/conversations/WebSocketConversation.h"

#include <cstring>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/ByteOrder.h"
#include "foundation/JsonObjectPtr.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/Sha1.h"
#include "foundation/StateScope.h"
#include "foundation/Utf8.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/HttpRequest.h"
#include "protocol/conversations/WebConversationHost.h"
#include "protocol/conversations/WebFrontEndHandlers.h"

namespace tvx
{

namespace
{

// The protocol fixes this text and clients use the same one to check the accept value, so any
// change here makes the handshake fail.
const char WEBSOCKET_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

} // namespace

// Keeps a reference, so the host has to outlive the conversation. Until EnterWebSocketMode has
// run, the frame state is ewsfsNone and ReadWebSocket returns false.
CWebSocketConversation::CWebSocketConversation(IWebConversationHost& Host)
    : m_Host(Host)
{
}

void CWebSocketConversation::ComputeAcceptKey(const std::string& ClientKey, std::string& AcceptKey)
{
    std::string Joined = ClientKey + WEBSOCKET_GUID;
    SSha1Context Context;
    Sha1Init(&Context);
    Sha1Update(&Context, Joined.size(), Joined.data());
    uint8_t abyDigest[20];
    Sha1Final(&Context, sizeof(abyDigest), abyDigest);
    AcceptKey.clear();
    // The 20 raw digest bytes are encoded, not their hex text, which gives 28 characters.
    Base64EncodeToString(abyDigest, sizeof(abyDigest), AcceptKey);
}

// Works from the HTTP request that the context is holding. The Connection value is searched, since
// it may be a list such as "keep-alive, Upgrade", while the Upgrade value and the subprotocol must
// match in full. When a check or the send fails, the request stays and the connection remains in
// its old mode.
bool CWebSocketConversation::UpgradeToWebSocket()
{
    CHttpConversation* pHttp = m_Host.GetHttpConversation();
    SHttpRequest* pRequest = pHttp != nullptr ? pHttp->GetRequest() : nullptr;
    // Without a key there is no accept value to prove the handshake, so no upgrade.
    if (pRequest == nullptr || pRequest->m_Connection.find("Upgrade") == std::string::npos ||
        pRequest->m_Upgrade != "websocket" || pRequest->m_WebSocketProtocol != "tvx" ||
        pRequest->m_WebSocketKey.empty())
    {
        return false;
    }
    ILogger* pLogger = m_Host.GetWebLogger();
    if (IsLogLevelEnabled(pLogger, ellWarning))
    {
        SLogRecord Record(L"HTTP Protocol Upgrade to WebSocket");
        m_Host.AddConnectionInfoToLog(Record);
        Record.Send(pLogger, ellWarning);
    }
    std::string AcceptKey;
    ComputeAcceptKey(pRequest->m_WebSocketKey, AcceptKey);
    std::string Response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                           "Upgrade\r\nSec-WebSocket-Accept: " +
                           AcceptKey + "\r\nSec-WebSocket-Protocol: tvx\r\n\r\n";
    bool bSent = m_Host.SendRawMessage(reinterpret_cast<const uint8_t*>(Response.data()),
                                       static_cast<int32_t>(Response.size()), nullptr);
    if (bSent)
    {
        // The mode changes only after the 101 response was accepted for sending:
        // SendJsonOverWebSocket refuses until then, so no JSON frame can get ahead of the
        // response. pRequest must not be used from here on.
        pHttp->DeleteRequest();
        EnterWebSocketMode();
    }
    return bSent;
}

void CWebSocketConversation::EnterWebSocketMode()
{
    m_Host.SetConnectionFormat(ecfWebSocket);
    m_ewsfsState = ewsfsHeader;
    m_iCount = 0;
    m_uiPayloadLength = 0;
}

// Loops until the reader runs dry, so one call can handle several frames. The state, the count and
// the collected bytes are members, so a frame cut at any point is resumed by the next call.
bool CWebSocketConversation::ReadWebSocket()
{
    TVX_STATE_SCOPE("MCC::RWS");
    int32_t iNumIterations = 0;
    TVX_STATE_VARIABLE(iNumIterations, tvx::esvtInt32);
    TVX_STATE_VARIABLE(m_ewsfsState, tvx::esvtInt32);
    CBufferedConnectionReader* pReader = m_Host.GetWebReader();
    if (pReader == nullptr)
    {
        return false;
    }
    for (;; ++iNumIterations)
    {
        if (m_ewsfsState == ewsfsHeader)
        {
            int32_t iNeeded = 2;
            // The second byte decides the full header size, so two bytes are fetched first. A
            // second byte of 0xFE means masked with length code 126: 2 + 2 + 4 = 8 header bytes.
            // The largest case, 2 + 8 + 4, exactly fills the 14 bytes of m_abyHeader.
            if (m_iCount >= 2)
            {
                uint8_t byLength = m_abyHeader[1] & 0x7F;
                iNeeded += byLength == 126 ? 2 : (byLength == 127 ? 8 : 0);
                iNeeded += (m_abyHeader[1] & 0x80) != 0 ? 4 : 0;
            }
            if (m_iCount < iNeeded)
            {
                int32_t iRead = pReader->Read(m_abyHeader + m_iCount, iNeeded - m_iCount, true);
                if (iRead <= 0)
                {
                    return true;
                }
                m_iCount += iRead;
                m_Host.CountHttpBytesReceived(iRead);
                // Go round again, because the bytes just read may have raised the needed size.
                continue;
            }
            uint8_t byLength = m_abyHeader[1] & 0x7F;
            // The mask follows the length field, so it starts at byte 2, 4 or 10.
            int32_t iMaskAt = 2;
            if (byLength == 126)
            {
                m_uiPayloadLength = ReadUInt16BE(m_abyHeader + 2);
                iMaskAt = 4;
            }
            else if (byLength == 127)
            {
                m_uiPayloadLength = ReadUInt64BE(m_abyHeader + 2);
                iMaskAt = 10;
            }
            else
            {
                m_uiPayloadLength = byLength;
            }
            if ((m_abyHeader[1] & 0x80) != 0)
            {
                memcpy(m_abyMask, m_abyHeader + iMaskAt, 4);
            }
            else
            {
                // With a zero mask the XOR in the payload step leaves an unmasked frame unchanged.
                memset(m_abyMask, 0, sizeof(m_abyMask));
            }
            // From here the same counter counts payload bytes.
            m_iCount = 0;
            m_Host.LeaveNearDisconnectionTcp();
            // Tested on the full 64-bit value before any cast: up to this limit of 1048576 the
            // length fits the int32_t arithmetic further down.
            if (m_uiPayloadLength > MAX_WEBSOCKET_PAYLOAD_SIZE)
            {
                ILogger* pLogger = m_Host.GetWebLogger();
                if (IsLogLevelEnabled(pLogger, ellError))
                {
                    SLogRecord Record(L"Web Socket message too long");
                    Record.AddInt64Parameter(
                        L"Size",
                        static_cast<int64_t>(m_uiPayloadLength > INT64_MAX ? INT64_MAX : m_uiPayloadLength));
                    m_Host.AddConnectionInfoToLog(Record);
                    Record.Send(pLogger, ellError);
                }
                m_ewsfsState = ewsfsNone;
                return Close(WEBSOCKET_CLOSE_TOO_BIG);
            }
            if (m_uiPayloadLength == 0)
            {
                // An empty frame is handled at once, because in the payload state a read of no
                // bytes would be taken for missing input.
                if (!HandleFrame(nullptr, 0))
                {
                    return false;
                }
                continue;
            }
            if (m_Payload.EnsureSize(static_cast<int32_t>(m_uiPayloadLength)) == nullptr)
            {
                ILogger* pLogger = m_Host.GetWebLogger();
                if (IsLogLevelEnabled(pLogger, ellError))
                {
                    SLogRecord Record(L"Web Socket message too long -> allocation failed!");
                    Record.AddInt64Parameter(L"Size", static_cast<int64_t>(m_uiPayloadLength));
                    Record.Send(pLogger, ellError);
                }
                // Without a block the payload state skips this frame's bytes instead of storing
                // them, which keeps the stream aligned to the next header. The frame itself is
                // dropped.
                m_Payload.Free();
            }
            m_ewsfsState = ewsfsPayload;
            continue;
        }
        if (m_ewsfsState == ewsfsPayload)
        {
            int32_t iMissing = static_cast<int32_t>(m_uiPayloadLength) - m_iCount;
            bool bKept = m_Payload.GetData() != nullptr;
            int32_t iRead = bKept ? pReader->Read(m_Payload.GetData() + m_iCount, iMissing, true)
                                  : pReader->Skip(iMissing, true);
            if (iRead <= 0)
            {
                return true;
            }
            m_iCount += iRead;
            m_Host.CountHttpBytesReceived(iRead);
            if (m_iCount < static_cast<int32_t>(m_uiPayloadLength))
            {
                return true;
            }
            // Reset before the frame is handled: HandleFrame may set ewsfsNone to end the
            // conversation, and a later reset would undo that.
            m_ewsfsState = ewsfsHeader;
            m_iCount = 0;
            if (bKept)
            {
                uint8_t* pbyPayload = m_Payload.GetData();
                for (uint64_t i = 0; i < m_uiPayloadLength; ++i)
                {
                    // The four mask bytes repeat over the payload, so byte 5 is combined with
                    // m_abyMask[1].
                    pbyPayload[i] ^= m_abyMask[i % 4];
                }
                m_Host.LeaveNearDisconnectionTcp();
                if (!HandleFrame(pbyPayload, m_uiPayloadLength))
                {
                    return false;
                }
            }
            continue;
        }
        // The state is ewsfsNone: not yet upgraded, or already closed.
        return false;
    }
}

bool CWebSocketConversation::HandleFrame(const uint8_t* pbyPayload, uint64_t uiLength)
{
    // The frame's header is still in m_abyHeader, as only the next header read overwrites it. The
    // upper four bits, the final-fragment flag among them, are ignored.
    uint8_t byOpcode = m_abyHeader[0] & 0x0F;
    switch (byOpcode)
    {
        case WEBSOCKET_TEXT:
            // Only text frames carry the JSON messages (the login among them).
            if (pbyPayload != nullptr)
            {
                // The result is not used, so unreadable text or a rejected cookie leaves the
                // connection open.
                HandleWebSocketMessage(pbyPayload, uiLength);
            }
            return true;
        case WEBSOCKET_CONTINUATION:
        case WEBSOCKET_BINARY:
        case WEBSOCKET_PONG:
            return true;
        case WEBSOCKET_PING:
            // A control frame holds at most 125 bytes; the pong echoes the ping's data.
            if (uiLength > 125)
            {
                return Close(WEBSOCKET_CLOSE_PROTOCOL_ERROR);
            }
            SendWebSocketFrame(WEBSOCKET_PONG, pbyPayload, uiLength);
            return true;
        case WEBSOCKET_CLOSE:
        {
            // The close handshake: the peer's status code comes back, and the connection ends once
            // the answer left.
            uint8_t abyStatus[2] = {};
            // A close frame without a full status code is answered with an empty one. A peer that
            // sends 03 E8 (1000) gets those two bytes back.
            uint64_t uiStatus = uiLength >= 2 && pbyPayload != nullptr ? 2 : 0;
            if (uiStatus == 2)
            {
                memcpy(abyStatus, pbyPayload, 2);
            }
            SendWebSocketFrame(WEBSOCKET_CLOSE, abyStatus, uiStatus);
            m_ewsfsState = ewsfsNone;
            m_Host.EndAfterSending();
            return false;
        }
        default:
            return Close(WEBSOCKET_CLOSE_PROTOCOL_ERROR);
    }
}

// The result is false in all cases, so callers can return it directly as the end of the
// conversation. The status goes out big-endian: 1009 becomes 03 F1.
bool CWebSocketConversation::Close(uint16_t usStatus)
{
    uint8_t abyStatus[2];
    WriteUInt16BE(abyStatus, usStatus);
    SendWebSocketFrame(WEBSOCKET_CLOSE, abyStatus, 2);
    m_ewsfsState = ewsfsNone;
    m_Host.EndAfterSending();
    return false;
}

// Refuses a length above INT32_MAX - 10, because up to ten header bytes are added and the send
// takes an int32_t size. A null pointer is accepted with length 0, which the answer to an empty
// ping needs.
bool CWebSocketConversation::SendWebSocketFrame(uint8_t byOpcode, const uint8_t* pbyData, uint64_t uiLength)
{
    TVX_STATE_SCOPE("MCC::SSMTWS");
    // The whole frame, header included, must fit one send.
    if (uiLength > static_cast<uint64_t>(INT32_MAX - 10) || (uiLength > 0 && pbyData == nullptr))
    {
        return false;
    }
    uint8_t abyHeader[10];
    int32_t iHeader = 2;
    // 0x80 marks the frame as final, so each message is a single frame; a pong starts with 0x8A.
    abyHeader[0] = static_cast<uint8_t>(byOpcode | 0x80);
    // Picks the shortest length form: 125 sits in the second byte itself, 300 becomes 126 followed
    // by 01 2C, and 65536 needs the eight-byte form.
    if (uiLength < 126)
    {
        abyHeader[1] = static_cast<uint8_t>(uiLength);
    }
    else if (uiLength <= 0xFFFF)
    {
        abyHeader[1] = 126;
        WriteUInt16BE(abyHeader + 2, static_cast<uint16_t>(uiLength));
        iHeader = 4;
    }
    else
    {
        abyHeader[1] = 127;
        WriteUInt64BE(abyHeader + 2, uiLength);
        iHeader = 10;
    }
    // One send for the whole frame: two senders on the conversation must never interleave a
    // header with another frame's payload, and a refused payload must not leave a lone header.
    std::vector<uint8_t> Frame(static_cast<size_t>(iHeader) + static_cast<size_t>(uiLength));
    memcpy(Frame.data(), abyHeader, static_cast<size_t>(iHeader));
    if (uiLength > 0)
    {
        memcpy(Frame.data() + iHeader, pbyData, static_cast<size_t>(uiLength));
    }
    return m_Host.SendRawMessage(Frame.data(), static_cast<int32_t>(Frame.size()), nullptr);
}

bool CWebSocketConversation::SendJsonOverWebSocket(const CJSONObjectPtr& Value)
{
    TVX_STATE_SCOPE("MCC::SM-4");
    // Before the upgrade a frame would land in the middle of HTTP traffic.
    if (m_Host.GetConnectionFormat() != ecfWebSocket)
    {
        return false;
    }
    std::string Text;
    if (!Value.ToUtf8Text(Text))
    {
        return false;
    }
    return SendWebSocketFrame(1, reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
}

bool CWebSocketConversation::SendWebSocketAlive()
{
    TVX_STATE_SCOPE("MCC::SWSAM");
    CJSONObjectPtr Message;
    Message.SetMemberText(L"MessageType", L"tvx:Alive");
    return SendJsonOverWebSocket(Message);
}

// False means unreadable JSON, no handlers or a refused cookie. A message without a type, or with
// an unknown one, is ignored and counts as handled.
bool CWebSocketConversation::HandleWebSocketMessage(const uint8_t* pbyPayload, uint64_t uiLength)
{
    TVX_STATE_SCOPE("MCC::HWSM");
    CJSONObjectPtr Message;
    if (pbyPayload == nullptr || !Message.FromUtf8Text(reinterpret_cast<const char*>(pbyPayload), uiLength))
    {
        return false;
    }
    std::wstring Type;
    if (!Message.GetMemberString(L"MessageType", Type))
    {
        return true;
    }
    if (Type == L"tvx:CookieMonitorIdentification")
    {
        std::string Cookie;
        if (!Message.GetMemberUtf8(L"CookieValue", Cookie))
        {
            return true;
        }
        IWebFrontEndHandlers* pHandlers = m_Host.GetWebHandlers();
        if (pHandlers == nullptr)
        {
            return false;
        }
        bool bAccepted = pHandlers->HandleCookieMonitorIdentification(&m_Host, Cookie);
        std::wstring UserName;
        CJSONObjectPtr Reply;
        if (bAccepted && pHandlers->GetMonitorUserName(&m_Host, UserName))
        {
            Reply.SetMemberText(L"MessageType", L"Welcome");
            Reply.SetMemberString(L"User", UserName);
            SendJsonOverWebSocket(Reply);
            if (!m_bConfigurationSent)
            {
                // Set before the call and kept, so a second login on this conversation gets its
                // Welcome but not the configuration again.
                m_bConfigurationSent = true;
                pHandlers->SendAllDevicesConfigurationToConnection(&m_Host);
            }
        }
        else
        {
            Reply.SetMemberText(L"MessageType", L"Cookie-Rejected");
            SendJsonOverWebSocket(Reply);
        }
        return bAccepted;
    }
    if (Type == L"tvx:Alive")
    {
        LogMessageTextIfEnabled(m_Host.GetWebLogger(), ellWarning, L"WebSocket Client is alive!");
    }
    return true;
}

} // namespace tvx
