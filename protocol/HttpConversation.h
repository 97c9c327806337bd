// CHttpConversation: the HTTP and RTSP side of a connection context. It reads requests from
// browsers and players (and the replies to the engine's own requests) line by line, reads a body
// of the announced length, hands each complete message to the web front end's handlers, and owns
// the response texts those handlers send back, the status, error and redirect pages and the
// keep-alive requests.
//
// Contract: lines end in LF with an optional CR before it; a line longer than HTTP_LINE_LIMIT is
// dropped to its end and never read as a header. Header names match case-sensitively as line
// prefixes. A body up to HTTP_BODY_IN_MEMORY_LIMIT is kept; a larger one only when a web-server
// extension takes it and it is at most MAX_HTTP_KEPT_BODY_SIZE, otherwise it is read and dropped
// and a POST gets 413. Bodies are delimited by Content-Length alone. Pages escape every text they
// insert. Each sender returns true when the whole text was queued.
//
// Threads: ReadHttp runs on the polling thread serving the context; the senders may be called by
// any engine thread holding the context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/MemBlockPtr.h"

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
    bool SendRtspStatusResponse(int iStatusCode, const char* szText);
    bool SendHttpContentHeader(const char* szContentType, bool bCacheable, int64_t iLength);
    bool SendHttpContent(const char* szContentType, bool bCacheable, const uint8_t* pbyBody, int64_t iLength,
                         bool bSendBody);
    bool SendRtspReply(const char* szExtraHeaders);
    bool SendRtspContent(const char* szFirstLine, const char* szContentType, const uint8_t* pbyBody,
                         int32_t iLength);
    bool SendRtspOptionsKeepAlive();
    bool SendHttpHeadKeepAlive();
    bool SendHttpCheckStateRequest();
    bool SendStatusPage(bool bSendBody);
    bool SendHtmlErrorPage(const char* szText, bool bSendBody);
    bool SendHtmlRedirectPage(int iDelaySeconds, const char* szTargetUrl, bool bSendBody);

    // The range of the current request: first byte and length (0 = to the end). The suffix form
    // "bytes=-N" (the last N bytes) gives a first byte of -N and a length of N, since only the
    // handler knows the size.
    bool GetHttpRange(int64_t& iFirst, int64_t& iLength);
    // Whether this context receives the body of the request that iContextNumber names.
    bool GetWebContextId(int iContextNumber, int& iPercent);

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
    void ParseHeaderLine(const std::string& Line);
    bool ReadBody();
    void Dispatch();
    bool SendText(const std::string& Text);
    bool SendFormattedRequest(size_t uBufferSize, const char* szFormat, ...);
    bool SendPage(const std::string& Html, bool bCacheable, bool bSendBody);

    IWebConversationHost& m_Host;
    std::unique_ptr<SHttpRequest> m_pRequest;
    CMemBlockPtr m_Body;
    char m_achLine[HTTP_LINE_LIMIT];
    int32_t m_iLineFill = 0;
    bool m_bSkippingLine = false;

    int32_t m_iCSeq = 0;
    int32_t m_iRtspSession = 0;
    std::string m_LastUrl;
    std::wstring m_LastUrlW;
    std::string m_RtspAbsoluteUrl;
    std::wstring m_UserAgentNameW;
    std::wstring m_UserAgentVersionW;
};

} // namespace tvx
