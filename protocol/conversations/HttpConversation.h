// CHttpConversation: the HTTP and RTSP side of a connection context. It reads requests from
// browsers and players (and the replies to the engine's own requests) line by line, reads a body
// of the announced length, hands each complete message to the web front end's handlers, and owns
// the response texts those handlers send back, the status, error and redirect pages and the
// keep-alive requests.
//
// Contract: lines end in LF with an optional CR before it; a header line longer than
// HTTP_LINE_LIMIT is dropped to its end and never read as a header. Header names match without
// regard to case. A body up to HTTP_BODY_IN_MEMORY_LIMIT is kept; a larger one only when a
// web-server extension takes it and it is at most MAX_HTTP_KEPT_BODY_SIZE, otherwise it is read and
// dropped and a POST gets 413; a kept body's memory grows as it arrives. Request bodies are
// delimited by Content-Length; a reply in chunked coding is decoded (client role).
// A request that cannot be framed or served is answered with its status and the connection ends
// once the answer left: a request line over the line limit (414), more header lines or bytes than
// HTTP_MAX_HEADER_LINES / HTTP_MAX_HEADER_BYTES (431), a blank before a header's colon, a line
// without a colon, a folded line or two different Content-Length values (400), Transfer-Encoding
// or an unknown method (501). "Connection: close", and HTTP/1.0 without keep-alive, end the
// connection after the response. "Expect: 100-continue" is answered before the body is read. An
// RTSP request without CSeq gets 400; interleaved "$" frames between RTSP messages are skipped.
// Pages escape every text they insert. Each sender returns true when the whole text was queued or
// held: a response with a body is one text, so its header never leaves without it, and one larger
// than HTTP_SEND_PIECE flows out in pieces as the send queue drains (ContinueSending).
//
// Threads: ReadHttp runs on the polling thread serving the context; the senders may be called by
// any engine thread holding the context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/MemBlockPtr.h"
#include "foundation/MutualExclusion.h"

namespace tvx
{

class IWebConversationHost;
struct SHttpRequest;

// The longest request, status or header line, its LF included.
constexpr int32_t HTTP_LINE_LIMIT = 1000;
// Bodies up to this size are kept in memory for the handlers.
constexpr int32_t HTTP_BODY_IN_MEMORY_LIMIT = 4096;
// The largest body a web-server extension may have kept in memory.
constexpr int32_t MAX_HTTP_KEPT_BODY_SIZE = 64 * 1024 * 1024;
// Bounds of one message's header.
constexpr int32_t HTTP_MAX_HEADER_LINES = 100;
constexpr int32_t HTTP_MAX_HEADER_BYTES = 32 * 1024;
// Responses up to this size go out in one send; larger ones flow out in pieces of this size as
// the send queue drains.
constexpr int32_t HTTP_SEND_PIECE = 64 * 1024;
// The most response bytes held for a slow client.
constexpr int32_t MAX_HTTP_PENDING_SEND = 64 * 1024 * 1024;
// The largest chunked reply kept for its handler.
constexpr int32_t MAX_HTTP_CHUNKED_REPLY_SIZE = 1024 * 1024;

class CHttpConversation
{
public:
    explicit CHttpConversation(IWebConversationHost& Host);
    ~CHttpConversation();
    CHttpConversation(const CHttpConversation&) = delete;
    CHttpConversation& operator=(const CHttpConversation&) = delete;

    // Reads what is there; dispatches every complete message. Returns true.
    bool ReadHttp();

    bool SendHttpTextResponse(int iStatusCode, const char* szText);
    // The same answer to a HEAD without its body (bSendBody false): the head keeps its length.
    bool SendHttpTextResponse(int iStatusCode, const char* szText, bool bSendBody);
    bool SendRtspStatusResponse(int iStatusCode, const char* szText);
    bool SendHttpContentHeader(const char* szContentType, bool bCacheable, int64_t iLength);
    bool SendHttpContent(const char* szContentType, bool bCacheable, const uint8_t* pbyBody, int64_t iLength,
                         bool bSendBody);
    bool SendRtspReply(const char* szExtraHeaders);
    bool SendRtspContent(const char* szFirstLine, const char* szContentType, const uint8_t* pbyBody,
                         int32_t iLength);
    // A request of the client role without a body: the first line, the next CSeq, the header
    // lines (each ending in CRLF) and the blank line.
    bool SendRtspRequest(const std::string& FirstLine, const std::string& HeaderLines);
    bool SendRtspOptionsKeepAlive();
    bool SendHttpHeadKeepAlive();
    bool SendHttpCheckStateRequest();
    bool SendStatusPage(bool bSendBody);
    bool SendHtmlErrorPage(const char* szText, bool bSendBody);
    bool SendHtmlRedirectPage(int iDelaySeconds, const char* szTargetUrl, bool bSendBody);

    // The range of the current request: first byte and length (0 = to the end). The suffix form
    // "bytes=-N" (the last N bytes) gives a first byte of -N and a length of N, since only the
    // handler knows the size. A range that is not one well-formed byte range (garbage, a last byte
    // before the first, several ranges) is ignored: false, and the whole content is served.
    bool GetHttpRange(int64_t& iFirst, int64_t& iLength);
    // The range of the current request against content of iSize bytes: 206 with the first byte and
    // length to send, 200 for the whole content (no usable range), or 416 when the range lies
    // past the end or is empty ("bytes=-0").
    int ResolveHttpRange(int64_t iSize, int64_t& iFirst, int64_t& iLength);
    // 206 with its Content-Range and the part of the content; 416 with "bytes */size".
    bool SendHttpPartialContent(const char* szContentType, const uint8_t* pbyPart, int64_t iFirst,
                                int64_t iLength, int64_t iSize, bool bSendBody);
    bool SendHttpRangeNotSatisfiable(int64_t iSize);
    // Whether this context receives the body of the request that iContextNumber names.
    bool GetWebContextId(int iContextNumber, int& iPercent);

    // Sends more of a held response; true when nothing is left. The context calls it when the
    // connection can take more.
    bool ContinueSending();
    bool HasPendingSend();

    // EWebTimeout: what the conversation waits for.
    int32_t GetWebTimeout();

    // The message being read (made on first use), or null before that.
    SHttpRequest* GetRequest() { return m_pRequest.get(); }
    SHttpRequest* GetOrCreateRequest();
    // The WebSocket upgrade ends the HTTP conversation.
    void DeleteRequest();
    const CMemBlockPtr& GetBody() const { return m_Body; }

    int32_t GetCSeq() const { return m_iCSeq; }
    void SetRtspSessionNumber(int32_t iSession) { m_iRtspSession = iSession; }
    int32_t GetRtspSessionNumber() const { return m_iRtspSession; }
    const std::string& GetLastRequestUrl() const { return m_LastUrl; }
    const std::wstring& GetLastRequestUrlW() const { return m_LastUrlW; }
    const std::string& GetRtspAbsoluteUrl() const { return m_RtspAbsoluteUrl; }
    const std::wstring& GetUserAgentName() const { return m_UserAgentNameW; }
    const std::wstring& GetUserAgentVersion() const { return m_UserAgentVersionW; }

private:
    bool ReadLine(int64_t& iPassBytes, bool& bLine);
    void ParseStartLine(const std::string& Line);
    // False when the line refused the request.
    bool ParseHeaderLine(const std::string& Line);
    // Called once the header is complete; false when the request was refused.
    bool CheckHeader();
    bool ReadBody();
    bool ReadChunkedBody();
    // Grows the body block toward iNeeded bytes as the body arrives; false when that fails.
    bool GrowBody(int32_t iNeeded, int32_t iLimit);
    void Dispatch();
    // The one byte range of the request: first and last byte (-1: to the end), or the suffix
    // length in iLast; false when there is none to use.
    bool ParseRange(int64_t& iFirst, int64_t& iLast, bool& bSuffix);
    // Skips an interleaved RTSP frame at the start of a message; false while it is incomplete.
    bool SkipInterleavedFrame();
    // Answers with the status (an HTTP or RTSP text by the conversation) and ends the connection
    // once the answer left; in the client role the connection just ends.
    void Refuse(int iStatusCode, const char* szReason);
    bool SendText(const std::string& Text);
    // Sends what the queue takes of the held response; the caller holds the send lock.
    void FlushPendingLocked();
    bool SendFormattedRequest(size_t uBufferSize, const char* szFormat, ...);
    bool SendPage(const std::string& Html, bool bCacheable, bool bSendBody);

    IWebConversationHost& m_Host;
    std::unique_ptr<SHttpRequest> m_pRequest;
    CMemBlockPtr m_Body;
    char m_achLine[HTTP_LINE_LIMIT];
    int32_t m_iLineFill = 0;
    bool m_bSkippingLine = false;
    // The start line was over the line limit.
    bool m_bStartLineTooLong = false;
    // The conversation was refused or closed: input is dropped until the connection ends.
    bool m_bEnded = false;
    // Chunked reply decoding: 0 size line, 1 data, 2 line after data, 3 trailer lines.
    int32_t m_iChunkState = 0;
    int32_t m_iChunkLeft = 0;
    // Bytes of an interleaved RTSP frame still to skip.
    int32_t m_iInterleavedLeft = 0;
    uint8_t m_abyInterleaved[4] = {};
    int32_t m_iInterleavedFill = 0;
    int64_t m_iMessagesRead = 0;
    // The response bytes held for sending, and how many of them left.
    CMutualExclusion m_SendLock;
    std::string m_Pending;
    size_t m_uPendingSent = 0;

    int32_t m_iCSeq = 0;
    int32_t m_iRtspSession = 0;
    std::string m_LastUrl;
    std::wstring m_LastUrlW;
    std::string m_RtspAbsoluteUrl;
    std::wstring m_UserAgentNameW;
    std::wstring m_UserAgentVersionW;
};

} // namespace tvx
