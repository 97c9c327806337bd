/*
 * Turns a connection's byte stream into HTTP and RTSP messages, hands them to the web handlers and
 * builds the texts sent back or sent as own requests. ReadHttp drives the input: lines fill one
 * request object, then the body is read, then Dispatch picks a handler by message kind. Input may
 * stop at any byte, so the partial line, the phase and the body progress are kept in members and
 * the next call resumes there. Senders build on what parsing left behind, such as the CSeq number
 * and the Range header, so they depend on the request last read. All output leaves through the
 * host.
 */
#include "protocol/HttpConversation.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "foundation/BufferedConnectionReader.h"
#include "foundation/DateTime.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/TextFormat.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "protocol/HttpRequest.h"
#include "protocol/MessagingConnectionContext.h"
#include "protocol/WebConversationHost.h"
#include "protocol/WebFrontEndHandlers.h"

namespace tvx
{

namespace
{

// Each of the two lines brings its own CRLF, because the text is placed directly before the blank
// line that closes a header.
const char NO_CACHE_HEADERS[] =
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";

bool StartsWith(const std::string& Text, const char* szPrefix)
{
    // A text shorter than the prefix compares as unequal, so no length test is needed.
    return Text.compare(0, strlen(szPrefix), szPrefix) == 0;
}

bool EndsWith(const std::string& Text, const char* szSuffix)
{
    size_t uLength = strlen(szSuffix);
    // The length test must come first: for a shorter text the subtraction would wrap to a huge
    // position and compare would throw.
    return Text.size() >= uLength && Text.compare(Text.size() - uLength, uLength, szSuffix) == 0;
}

// Leading decimal digits, saturating instead of overflowing.
int64_t ReadLeadingDigits(const char* pText, size_t uLength, int64_t iLimit)
{
    int64_t iValue = 0;
    for (size_t i = 0; i < uLength && pText[i] >= '0' && pText[i] <= '9'; ++i)
    {
        // Tested before the step, which could otherwise leave the 64-bit range.
        const int64_t iDigit = pText[i] - '0';
        // With a limit of 2147483647 and a value of 214748364, digit 7 passes because (limit - 7)
        // / 10 is 214748364, while digit 8 gives 214748363 and returns the limit.
        if (iValue > (iLimit - iDigit) / 10)
        {
            return iLimit;
        }
        iValue = iValue * 10 + iDigit;
    }
    return iValue;
}

// Reads from uFrom up to the first non-digit. A start beyond the text, a sign or a blank gives 0,
// and a number too large gives INT32_MAX.
int32_t ReadInt32(const std::string& Text, size_t uFrom)
{
    if (uFrom >= Text.size())
    {
        return 0;
    }
    return static_cast<int32_t>(ReadLeadingDigits(Text.data() + uFrom, Text.size() - uFrom, INT32_MAX));
}

// Text inserted into a page never becomes markup: the five characters that could end an element,
// an attribute or start an entity are written as entities.
std::string EscapeHtml(const char* szText)
{
    std::string Result;
    // Null counts as empty text. The input is walked once, so the ampersands of entities written
    // here are not escaped again.
    for (const char* p = szText != nullptr ? szText : ""; *p != 0; ++p)
    {
        switch (*p)
        {
            case '&':
                Result += "&amp;";
                break;
            case '<':
                Result += "&lt;";
                break;
            case '>':
                Result += "&gt;";
                break;
            case '"':
                Result += "&quot;";
                break;
            case '\'':
                Result += "&#39;";
                break;
            default:
                Result += *p;
                break;
        }
    }
    return Result;
}

// The path of an absolute RTSP target (from the first '/' after the host to the next blank, or
// the rest of the line) and the absolute URL up to the end of that path.
void SplitRequestTarget(const std::string& Line, size_t uTargetStart, std::string& Path,
                        std::string& Absolute)
{
    size_t uHostStart = uTargetStart + strlen("rtsp://");
    size_t uBlank = Line.find(' ', uHostStart);
    size_t uTargetEnd = uBlank == std::string::npos ? Line.size() : uBlank;
    size_t uSlash = Line.find('/', uHostStart);
    // Without a path, the first slash found may be the one in "RTSP/1.0" behind the blank. It is
    // pulled back to the target's end, as the length computed below would otherwise wrap.
    if (uSlash == std::string::npos || uSlash > uTargetEnd)
    {
        // A target without a path (rtsp://host:554) names no stream.
        uSlash = uTargetEnd;
    }
    Path = Line.substr(uSlash, uTargetEnd - uSlash);
    Absolute = Line.substr(uTargetStart, uTargetEnd - uTargetStart);
}

} // namespace

CHttpConversation::CHttpConversation(IWebConversationHost& Host)
    : m_Host(Host)
{
}

// Defined here because the class header only forward-declares SHttpRequest, and unique_ptr needs
// the complete type to delete it.
CHttpConversation::~CHttpConversation() = default;

// The conversation keeps ownership; the pointer is valid until DeleteRequest. The keep-alive
// senders use it too, to note on the same object what reply is to be expected.
SHttpRequest* CHttpConversation::GetOrCreateRequest()
{
    if (!m_pRequest)
    {
        m_pRequest = std::make_unique<SHttpRequest>();
    }
    return m_pRequest.get();
}

// Drops the partial line and the skipping state along with the request, so that a later request
// does not begin with leftovers. Pointers and references to the old request dangle afterwards.
void CHttpConversation::DeleteRequest()
{
    m_pRequest.reset();
    m_iLineFill = 0;
    m_bSkippingLine = false;
}

// Moves the next whole line, its LF included, into m_CurrentLine; the request must exist. bLine is
// true only then. If the input ends earlier, the characters so far stay in m_achLine, counted by
// m_iLineFill, and the next call appends to them. iPassBytes grows by the bytes finished with.
bool CHttpConversation::ReadLine(int64_t& iPassBytes, bool& bLine)
{
    bLine = false;
    CBufferedConnectionReader* pReader = m_Host.GetWebReader();
    if (pReader == nullptr)
    {
        return false;
    }
    while (true)
    {
        // Skipping can span several calls, so it is resumed from the member before anything is
        // read as a line.
        if (m_bSkippingLine)
        {
            uint64_t uiSkipped = 0;
            bool bFound = pReader->ReadUntilChar('\n', true, uiSkipped);
            iPassBytes += static_cast<int64_t>(uiSkipped) + (bFound ? 1 : 0);
            if (!bFound)
            {
                return false;
            }
            m_bSkippingLine = false;
        }
        int32_t iCopied = 0;
        // One place is held back for the LF, so a line has at most 999 characters before it. With
        // 300 characters left from an earlier call, 699 more may be copied.
        int iResult = pReader->ReadBufferUntilText(m_achLine + m_iLineFill, HTTP_LINE_LIMIT - 1 - m_iLineFill,
                                                   "\n", 1, &iCopied);
        m_iLineFill += iCopied;
        if (iResult == etrFound)
        {
            // The search stops in front of the LF, which is still in the reader and has to be
            // taken out separately.
            pReader->Skip(1, false);
            m_pRequest->m_CurrentLine.assign(m_achLine, static_cast<size_t>(m_iLineFill));
            m_pRequest->m_CurrentLine += '\n';
            // A line is counted when it is complete, including what earlier calls copied: 20 bytes
            // in one call and 15 in the next, plus the LF, add 36 in the second.
            iPassBytes += m_iLineFill + 1;
            m_iLineFill = 0;
            bLine = true;
            return true;
        }
        if (iResult == etrLimitReached)
        {
            // The rest of an overlong line is dropped up to its LF, never read as a new header.
            iPassBytes += m_iLineFill;
            m_iLineFill = 0;
            m_bSkippingLine = true;
            continue;
        }
        return false;
    }
}

// Alternates between the header and body phases until input runs short, the request or reader is
// gone, or the connection changes to another format. The phase lives in the request, so a call can
// enter in the middle of either one.
bool CHttpConversation::ReadHttp()
{
    TVX_STATE_SCOPE("MCC::RHTTP");
    SHttpRequest* pRequest = GetOrCreateRequest();
    int32_t ehttpoCurrentObject = pRequest->m_ehttpoCurrentObject;
    TVX_STATE_VARIABLE(ehttpoCurrentObject, tvx::esvtInt32);
    int32_t iFormat = m_Host.GetConnectionFormat();
    // Checked anew for each message, since handlers run in between and can end the conversation
    // through DeleteRequest.
    while (m_pRequest && m_Host.GetWebReader() != nullptr)
    {
        pRequest = m_pRequest.get();
        if (pRequest->m_ehttpoCurrentObject == ehttpoHeader)
        {
            int64_t iPassBytes = 0;
            bool bHeaderDone = false;
            while (true)
            {
                bool bLine = false;
                ReadLine(iPassBytes, bLine);
                if (!bLine)
                {
                    break;
                }
                std::string& Line = pRequest->m_CurrentLine;
                // A lone LF and a CR with LF both come out as an empty line here, and that is what
                // ends the header.
                if (Line.size() == 1)
                {
                    Line.clear();
                }
                else
                {
                    Line.pop_back();
                    if (!Line.empty() && Line.back() == '\r')
                    {
                        Line.pop_back();
                    }
                }
                if (Line.empty())
                {
                    bHeaderDone = true;
                    break;
                }
                // As long as neither kind is set, each line is tried as a start line, so an
                // unrecognised first line does not use up the attempt.
                if (pRequest->m_iHttpKind == ehkNone && pRequest->m_iRtspKind == erskNone)
                {
                    ParseStartLine(Line);
                }
                ParseHeaderLine(Line);
                Line.clear();
            }
            if (iPassBytes > 0 || bHeaderDone)
            {
                m_Host.CountHttpBytesReceived(iPassBytes);
            }
            // The header is still incomplete. Fields parsed so far stay in the request, and the
            // next call carries on with the following line.
            if (!bHeaderDone)
            {
                return true;
            }
            m_Host.LeaveNearDisconnectionTcp();
            // Stored before the body is read: if ReadBody runs out of input, the next call goes
            // straight back to it instead of taking body bytes for header lines.
            pRequest->m_ehttpoCurrentObject = ehttpoBody;
            ehttpoCurrentObject = ehttpoBody;
        }
        m_Host.ReportConnectionStatus(true);
        if (!ReadBody())
        {
            return true;
        }
        Dispatch();
        // A handler may have deleted the request during Dispatch, so the member is tested again
        // and the local pointer is not used.
        if (m_pRequest)
        {
            m_pRequest->Reset();
        }
        m_Host.LeaveNearDisconnectionTcp();
        ehttpoCurrentObject = ehttpoHeader;
        // Messages that follow in the same input are read at once; after an upgrade the next
        // bytes belong to another reader.
        if (m_Host.GetConnectionFormat() != iFormat && m_Host.GetConnectionFormat() != ecfRtsp)
        {
            return true;
        }
        iFormat = m_Host.GetConnectionFormat();
    }
    return true;
}

// Sets the HTTP kind or the RTSP kind, or leaves both unset if the line is not recognised. The
// last URL is also copied into the conversation itself, where it outlives the request.
void CHttpConversation::ParseStartLine(const std::string& Line)
{
    SHttpRequest& Request = *m_pRequest;
    bool bUrlFound = false;
    static const struct
    {
        const char* m_szMethod;
        int32_t m_iKind;
    } HTTP_METHODS[] = {{"GET ", ehkGet}, {"POST ", ehkPost}, {"HEAD ", ehkHead}};
    // The blank in each table entry is part of the match, which keeps "GET_PARAMETER" from being
    // taken for "GET".
    for (const auto& Method : HTTP_METHODS)
    {
        if (StartsWith(Line, Method.m_szMethod))
        {
            size_t uStart = strlen(Method.m_szMethod);
            size_t uBlank = Line.find(' ', uStart);
            // Without a second blank, as in "GET /index", the rest of the line is the URL.
            Request.m_Url =
                Line.substr(uStart, uBlank == std::string::npos ? std::string::npos : uBlank - uStart);
            Request.m_iHttpKind = Method.m_iKind;
            m_LastUrl = Request.m_Url;
            bUrlFound = true;
            break;
        }
    }
    if (!bUrlFound && Line.size() > 8 && (StartsWith(Line, "RTSP/") || StartsWith(Line, "HTTP/")))
    {
        size_t uBlank = Line.find(' ');
        // In "HTTP/1.1 404 Not Found" the blank is at 8 and the digits from 9 on give 404. A line
        // without a blank gives status 0.
        Request.m_iStatusCode = uBlank == std::string::npos ? 0 : ReadInt32(Line, uBlank + 1);
        if (StartsWith(Line, "RTSP/"))
        {
            Request.m_iRtspKind = erskReply;
        }
        else
        {
            Request.m_iHttpKind = ehkReply;
        }
    }
    else if (!bUrlFound && Line.size() >= 10 && EndsWith(Line, " RTSP/1.0"))
    {
        // The format is set from the version suffix alone, before the method is looked up, so it
        // changes for an unknown method as well.
        m_Host.SetConnectionFormat(ecfRtsp);
        static const struct
        {
            const char* m_szMethod;
            int32_t m_iKind;
        } RTSP_METHODS[] = {{"DESCRIBE ", erskDescribe},          {"SETUP ", erskSetup},
                            {"TEARDOWN ", erskTeardown},          {"PLAY ", erskPlay},
                            {"GET_PARAMETER ", erskGetParameter}, {"SET_PARAMETER ", erskSetParameter}};
        if (StartsWith(Line, "OPTIONS "))
        {
            Request.m_Url = Line.substr(strlen("OPTIONS "));
            Request.m_iRtspKind = erskOptions;
            bUrlFound = true;
        }
        else
        {
            for (const auto& Method : RTSP_METHODS)
            {
                size_t uMethod = strlen(Method.m_szMethod);
                // The compare position cannot lie beyond the end of the line, since the prefix
                // test has already matched uMethod characters.
                if (StartsWith(Line, Method.m_szMethod) && Line.compare(uMethod, 7, "rtsp://") == 0)
                {
                    SplitRequestTarget(Line, uMethod, Request.m_Url, m_RtspAbsoluteUrl);
                    Request.m_iRtspKind = Method.m_iKind;
                    bUrlFound = true;
                    break;
                }
            }
        }
        if (bUrlFound)
        {
            m_LastUrl = Request.m_Url;
        }
    }
    // Replies carry no URL, so they leave the last URL and its wide copy as they were.
    if (bUrlFound)
    {
        m_LastUrlW = Utf8ToWide(Request.m_Url);
    }
}

// A prefix includes the colon and one blank, so the value begins right behind it and a header
// written without that blank is ignored. If a header is repeated, the later one replaces the
// earlier.
void CHttpConversation::ParseHeaderLine(const std::string& Line)
{
    SHttpRequest& Request = *m_pRequest;
    auto Value = [&Line](const char* szPrefix) { return Line.substr(strlen(szPrefix)); };
    if (StartsWith(Line, "User-Agent: "))
    {
        std::string Agent = Value("User-Agent: ");
        // "Player/2.1 Linux" gives the name "Player" and the version "2.1"; "Player(beta 2)" gives
        // "Player" and "beta 2". With neither character the whole value is the name and the
        // version stays empty.
        size_t uStop = Agent.find_first_of("/(");
        Request.m_UserAgentName = Agent.substr(0, uStop);
        Request.m_UserAgentVersion.clear();
        if (uStop != std::string::npos)
        {
            size_t uEnd = Agent.find(Agent[uStop] == '(' ? ')' : ' ', uStop + 1);
            Request.m_UserAgentVersion =
                Agent.substr(uStop + 1, uEnd == std::string::npos ? std::string::npos : uEnd - uStop - 1);
        }
        m_UserAgentNameW = Utf8ToWide(Request.m_UserAgentName);
        m_UserAgentVersionW = Utf8ToWide(Request.m_UserAgentVersion);
    }
    else if (StartsWith(Line, "CSeq: "))
    {
        // Kept in the conversation rather than the request, because SendRtspReply repeats it in
        // the answer.
        m_iCSeq = ReadInt32(Line, strlen("CSeq: "));
    }
    else if (StartsWith(Line, "Content-Length: "))
    {
        // Saturates at INT32_MAX, which lies above the kept-body limit, so ReadBody skips a body
        // of such a length instead of storing it.
        Request.m_iContentLength = ReadInt32(Line, strlen("Content-Length: "));
    }
    else if (StartsWith(Line, "Content-Type: "))
    {
        size_t uBoundary = Line.find("boundary=", strlen("Content-Type: "));
        if (uBoundary != std::string::npos)
        {
            Request.m_Boundary = Line.substr(uBoundary + strlen("boundary="));
        }
    }
    else
    {
        // Headers stored unchanged: each row pairs a prefix with the request field that receives
        // the value, so another such header needs only a row.
        static const struct
        {
            const char* m_szPrefix;
            std::string SHttpRequest::*m_pField;
        } STORED[] = {{"Transport: ", &SHttpRequest::m_Transport},
                      {"Host: ", &SHttpRequest::m_Host},
                      {"Authorization: ", &SHttpRequest::m_Authorization},
                      {"Range: ", &SHttpRequest::m_Range},
                      {"Cookie: ", &SHttpRequest::m_Cookie},
                      {"Connection: ", &SHttpRequest::m_Connection},
                      {"Upgrade: ", &SHttpRequest::m_Upgrade},
                      {"Sec-WebSocket-Key: ", &SHttpRequest::m_WebSocketKey},
                      {"Sec-WebSocket-Protocol: ", &SHttpRequest::m_WebSocketProtocol}};
        for (const auto& Stored : STORED)
        {
            if (StartsWith(Line, Stored.m_szPrefix))
            {
                Request.*Stored.m_pField = Value(Stored.m_szPrefix);
                break;
            }
        }
    }
}

// Returns true when the body is complete or there is none to read, and false when more input is
// needed. Progress is held in m_iBodyReceived, so it may be called again for the same body.
bool CHttpConversation::ReadBody()
{
    SHttpRequest& Request = *m_pRequest;
    if (!Request.m_bBodyExpected || Request.m_iContentLength < 1)
    {
        return true;
    }
    CBufferedConnectionReader* pReader = m_Host.GetWebReader();
    if (pReader == nullptr)
    {
        return false;
    }
    // Whether to keep the body is decided once. A body arriving over several calls must not ask
    // the extension again or prepare the buffer anew.
    if (!Request.m_bBodyStarted)
    {
        Request.m_bBodyStarted = true;
        bool bAccept = Request.m_iContentLength <= HTTP_BODY_IN_MEMORY_LIMIT;
        // A body of 4096 bytes is kept without asking, one of 4097 only if the extension agrees,
        // and one of 67108865 is refused without asking.
        if (!bAccept && Request.m_iContentLength <= MAX_HTTP_KEPT_BODY_SIZE)
        {
            IWebFrontEndHandlers* pHandlers = m_Host.GetWebHandlers();
            bAccept = pHandlers != nullptr && pHandlers->HandleWebServerExtensionRequest(
                                                  &m_Host, Request.m_Url, Request.m_iContentLength);
        }
        // If the buffer cannot be provided, the body counts as not accepted. It is then skipped
        // below, which keeps the stream in step with the next message.
        Request.m_bContentAccepted = bAccept && m_Body.EnsureSize(Request.m_iContentLength) != nullptr;
    }
    while (Request.m_iBodyReceived < Request.m_iContentLength)
    {
        // Asking for the missing bytes alone leaves a following message in the reader. With 1800
        // of 5000 bytes received, 3200 are requested and stored from offset 1800.
        int32_t iMissing = Request.m_iContentLength - Request.m_iBodyReceived;
        int32_t iRead = Request.m_bContentAccepted
                            ? pReader->Read(m_Body.GetData() + Request.m_iBodyReceived, iMissing, true)
                            : pReader->Skip(iMissing, true);
        if (iRead <= 0)
        {
            return false;
        }
        Request.m_iBodyReceived += iRead;
        m_Host.CountHttpBytesReceived(iRead);
    }
    return true;
}

// Called once a message is complete. The HTTP kind is looked at first and its cases return, so the
// RTSP switch is reached only by other messages. Nothing may use the request after a handler
// returns, as the handler can have deleted it.
void CHttpConversation::Dispatch()
{
    SHttpRequest& Request = *m_pRequest;
    IWebFrontEndHandlers* pHandlers = m_Host.GetWebHandlers();
    if (pHandlers == nullptr)
    {
        return;
    }
    const uint8_t* pbyBody = Request.m_bContentAccepted ? m_Body.GetData() : nullptr;
    int32_t iBodyLength = Request.m_iContentLength;
    // A length may be announced for a body that never comes, as in the reply to HEAD; the handlers
    // must then see 0.
    if (!Request.m_bBodyExpected)
    {
        iBodyLength = 0;
    }
    switch (Request.m_iHttpKind)
    {
        case ehkGet:
        case ehkHead:
            if (!Request.m_Url.empty())
            {
                pHandlers->HandleHttpGet(&m_Host, Request.m_Url, Request.m_iHttpKind == ehkGet);
            }
            return;
        case ehkPost:
            if (Request.m_Url.empty())
            {
                return;
            }
            // A POST without a body still reaches the handler, with length 0. Only one whose
            // announced body was dropped is answered with 413.
            if (Request.m_bContentAccepted || iBodyLength <= 0)
            {
                pHandlers->HandleHttpPost(&m_Host, Request.m_Url, pbyBody, iBodyLength > 0 ? iBodyLength : 0);
            }
            else
            {
                SendHttpTextResponse(413, "content too large");
            }
            return;
        case ehkReply:
            if (m_Host.GetConnectionFormat() != ecfWebRequest1)
            {
                return;
            }
            if (Request.m_iStatusCode != 200)
            {
                ILogger* pLogger = m_Host.GetWebLogger();
                if (IsLogLevelEnabled(pLogger, ellWarning))
                {
                    SLogRecord Record(L"Invalid reply code from social network 1 web service");
                    Record.AddIntParameter(L"Reply code", Request.m_iStatusCode);
                    Record.Send(pLogger, ellWarning);
                }
            }
            else if (Request.m_bBodyExpected && Request.m_iRequestTag == ehrtSocialNetwork1)
            {
                // If the body was dropped, the handler is still called, with a null pointer and
                // length 0.
                pHandlers->HandleSocialNetwork1WebReply(
                    &m_Host, pbyBody, pbyBody != nullptr ? iBodyLength : 0, m_Host.GetWebRequestParameter());
            }
            return;
        default:
            break;
    }
    switch (Request.m_iRtspKind)
    {
        case erskOptions:
            pHandlers->HandleRtspOptionsRequest(&m_Host, Request.m_Url);
            break;
        case erskDescribe:
            pHandlers->HandleRtspDescribe(&m_Host, Request.m_Url);
            break;
        case erskSetup:
            pHandlers->HandleRtspSetupRequest(&m_Host, Request.m_Url, Request.m_Transport);
            break;
        case erskPlay:
            pHandlers->HandleRtspPlayRequest(&m_Host, Request.m_Url);
            break;
        case erskTeardown:
            pHandlers->HandleRtspTeardown(&m_Host, Request.m_Url);
            break;
        case erskGetParameter:
            pHandlers->HandleRtspGetParameterRequest(&m_Host, Request.m_Url);
            break;
        case erskSetParameter:
            pHandlers->HandleRtspSetParameterRequest(&m_Host, Request.m_Url);
            break;
        case erskReply:
            pHandlers->HandleRtspServerReply(&m_Host, Request.m_iStatusCode, Request.m_Transport);
            break;
        default:
            break;
    }
}

bool CHttpConversation::SendText(const std::string& Text)
{
    // The host takes a 32-bit length, so a longer text is refused before the cast could change its
    // size.
    if (Text.size() > static_cast<size_t>(INT32_MAX))
    {
        return false;
    }
    return m_Host.SendRawMessage(reinterpret_cast<const uint8_t*>(Text.data()),
                                 static_cast<int32_t>(Text.size()), nullptr);
}

// The text serves both as the reason phrase and as the body. The 2 added to the length is the CRLF
// after the body: "content too large" has 17 characters and is announced as 19.
bool CHttpConversation::SendHttpTextResponse(int iStatusCode, const char* szText)
{
    std::string Text = szText != nullptr ? szText : "";
    std::string Message =
        "HTTP/1.1 " + std::to_string(iStatusCode) + " " + Text +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(Text.size() + 2) + "\r\n\r\n" +
        Text + "\r\n";
    return SendText(Message);
}

bool CHttpConversation::SendRtspStatusResponse(int iStatusCode, const char* szText)
{
    return SendText("RTSP/1.0 " + std::to_string(iStatusCode) + " " + (szText != nullptr ? szText : "") +
                    "\r\nContent-Length: 0\r\n\r\n");
}

// Sends the header alone, so the caller must follow it with exactly iLength body bytes or the peer
// loses track of where the message ends.
bool CHttpConversation::SendHttpContentHeader(const char* szContentType, bool bCacheable, int64_t iLength)
{
    TVX_STATE_SCOPE("MCC::SHTTPCH");
    return SendText(std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                    (szContentType != nullptr ? szContentType : "") + "\r\nContent-Length: " +
                    std::to_string(iLength) + "\r\n" + (bCacheable ? "" : NO_CACHE_HEADERS) + "\r\n");
}

bool CHttpConversation::SendHttpContent(const char* szContentType, bool bCacheable, const uint8_t* pbyBody,
                                        int64_t iLength, bool bSendBody)
{
    TVX_STATE_SCOPE("MCC::SHTTPC");
    // Tested before the header goes out, because a body that cannot be sent must not be announced.
    if (iLength < 0 || iLength > INT32_MAX)
    {
        return false;
    }
    if (!SendHttpContentHeader(szContentType, bCacheable, iLength))
    {
        return false;
    }
    // For a HEAD request the header still announces the full length, but no body follows; sending
    // the header alone counts as success.
    if (pbyBody == nullptr || !bSendBody || iLength == 0)
    {
        return true;
    }
    return m_Host.SendRawMessage(pbyBody, static_cast<int32_t>(iLength), nullptr);
}

// Answers the request whose CSeq was parsed last. Each extra header must end with its own CRLF,
// since only the closing blank line is added here. The session line is left out while the number
// is 0.
bool CHttpConversation::SendRtspReply(const char* szExtraHeaders)
{
    TVX_STATE_SCOPE("MCC::SRTSPR");
    std::string Message = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(m_iCSeq) + "\r\n";
    if (m_iRtspSession != 0)
    {
        Message += "Session: " + std::to_string(m_iRtspSession) + "\r\n";
    }
    Message += szExtraHeaders != nullptr ? szExtraHeaders : "";
    Message += "\r\n";
    return SendText(Message);
}

bool CHttpConversation::SendRtspContent(const char* szFirstLine, const char* szContentType,
                                        const uint8_t* pbyBody, int32_t iLength)
{
    TVX_STATE_SCOPE("MCC::SRTSPC");
    if (iLength < 0 || (iLength > 0 && pbyBody == nullptr))
    {
        return false;
    }
    // The client side starts a request of its own and needs a new number, while the server side
    // answers and repeats the number it received.
    if (!m_Host.IsServerSide())
    {
        ++m_iCSeq;
    }
    std::string Message = std::string(szFirstLine != nullptr ? szFirstLine : "") +
                          "\r\nCSeq: " + std::to_string(m_iCSeq) +
                          "\r\nContent-Type: " + (szContentType != nullptr ? szContentType : "") +
                          "\r\nContent-Length: " + std::to_string(iLength) + "\r\n\r\n";
    // A null body is possible only with length 0; the empty literal then gives append a valid
    // pointer from which it copies nothing.
    Message.append(
        reinterpret_cast<const char*>(pbyBody != nullptr ? pbyBody : reinterpret_cast<const uint8_t*>("")),
        static_cast<size_t>(iLength));
    return SendText(Message);
}

bool CHttpConversation::SendRtspOptionsKeepAlive()
{
    // Shares the counter with received CSeq headers, so the number continues from whichever was
    // last set.
    ++m_iCSeq;
    return SendFormattedRequest(200, "OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n", m_iCSeq);
}

bool CHttpConversation::SendHttpHeadKeepAlive()
{
    // The reply to HEAD can name a Content-Length without sending a body. Clearing the flag before
    // the request goes out keeps ReadBody from waiting for those bytes.
    GetOrCreateRequest()->m_bBodyExpected = false;
    return SendFormattedRequest(300, "HEAD / HTTP/1.1\r\nHost: %s\r\n\r\n",
                                m_Host.GetTargetHostName().c_str());
}

bool CHttpConversation::SendHttpCheckStateRequest()
{
    // Marks the request before it is sent, so the tag is in place when the reply is read.
    GetOrCreateRequest()->m_iRequestTag = ehrtCheckState;
    return SendFormattedRequest(
        300, "GET /commonapi/checkstate HTTP/1.1\r\nHost: %s\r\nAccept: text/plain\r\n\r\n",
        m_Host.GetTargetHostName().c_str());
}

bool CHttpConversation::SendFormattedRequest(size_t uBufferSize, const char* szFormat, ...)
{
    // The keep-alive requests keep their fixed buffers: a text that does not fit is not sent.
    char szMessage[300];
    va_list Arguments;
    va_start(Arguments, szFormat);
    // The size is capped by the real array, so a caller passing more than 300 cannot make the
    // formatter write past it.
    int iLength = FormatStringV(szMessage, std::min(uBufferSize, sizeof(szMessage)), szFormat, Arguments);
    va_end(Arguments);
    return iLength > 0 && SendText(std::string(szMessage, static_cast<size_t>(iLength)));
}

bool CHttpConversation::SendPage(const std::string& Html, bool bCacheable, bool bSendBody)
{
    return SendHttpContent("text/html", bCacheable, reinterpret_cast<const uint8_t*>(Html.data()),
                           static_cast<int64_t>(Html.size()), bSendBody);
}

bool CHttpConversation::SendStatusPage(bool bSendBody)
{
    IWebFrontEndHandlers* pHandlers = m_Host.GetWebHandlers();
    std::wstring Name;
    int64_t iSeconds = 0;
    // Without handlers the page is still sent, with an empty name and an up time computed from 0
    // seconds.
    if (pHandlers != nullptr)
    {
        pHandlers->GetApplicationName(Name);
        iSeconds = pHandlers->GetRunningSeconds();
    }
    char szUpTime[100] = {};
    FormatDuration(iSeconds, szUpTime, sizeof(szUpTime));
    std::string EscapedName = EscapeHtml(WideToUtf8(Name).c_str());
    std::string Html = "<html><head><title>" + EscapedName +
                       "</title><meta http-equiv='refresh' content='50'/></head><body><h1><u>" + EscapedName +
                       "</u></h1><br/><table border='1'><tr><th>Version</th><td>7.1.0.0</td></tr><tr><th>Up "
                       "time</th><td>" +
                       EscapeHtml(szUpTime) + "</td></tr><tr><th>Your address</th><td>" +
                       EscapeHtml(m_Host.GetPeerAddressText().c_str()) + "</td></tr></table></body></html>";
    return SendPage(Html, true, bSendBody);
}

bool CHttpConversation::SendHtmlErrorPage(const char* szText, bool bSendBody)
{
    std::string Html =
        "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'><h1>Error: " +
        EscapeHtml(szText) + "</h1></p></body></html>";
    return SendPage(Html, false, bSendBody);
}

bool CHttpConversation::SendHtmlRedirectPage(int iDelaySeconds, const char* szTargetUrl, bool bSendBody)
{
    // The URL stands inside a single-quoted attribute, so the page relies on EscapeHtml also
    // replacing apostrophes.
    std::string Html = "<html><head><title>Redirect</title><meta http-equiv='refresh' content='" +
                       std::to_string(iDelaySeconds) + ";url=" + EscapeHtml(szTargetUrl) +
                       "'/></head><body><p>Redirecting</p></body></html>";
    return SendPage(Html, false, bSendBody);
}

// Reads the stored Range header: "bytes=500-999" gives first 500 and length 500, "bytes=500-"
// gives 500 and 0. Of several ranges only the first is used, because the digits stop at the comma.
// Whenever false is returned, both outputs are 0.
bool CHttpConversation::GetHttpRange(int64_t& iFirst, int64_t& iLength)
{
    iFirst = 0;
    iLength = 0;
    if (!m_pRequest)
    {
        return false;
    }
    const std::string& Range = m_pRequest->m_Range;
    // Eight characters are the six of the unit prefix plus the shortest range, such as "5-".
    if (Range.size() < 8 || !StartsWith(Range, "bytes="))
    {
        return false;
    }
    std::string Spec = Range.substr(strlen("bytes="));
    ILogger* pLogger = m_Host.GetWebLogger();
    if (IsLogLevelEnabled(pLogger, ellInformation))
    {
        SLogRecord Record(L"HTTP range request");
        Record.AddUtf8StringParameter(L"Range", Spec);
        Record.Send(pLogger, ellInformation);
    }
    size_t uDash = Spec.find('-');
    if (uDash == std::string::npos)
    {
        return false;
    }
    // Half the 64-bit range, so that the last byte minus the first plus 1 cannot overflow even
    // when a number saturates.
    const int64_t iMax = INT64_MAX / 2;
    if (uDash == 0 && Spec.size() > 1)
    {
        // The suffix form: the last N bytes. Only the handler knows the size, so the first byte is
        // given as the negative count and the length as the count.
        int64_t iSuffix = ReadLeadingDigits(Spec.data() + 1, Spec.size() - 1, iMax);
        iFirst = -iSuffix;
        iLength = iSuffix;
        return true;
    }
    iFirst = ReadLeadingDigits(Spec.data(), uDash, iMax);
    if (uDash + 1 < Spec.size())
    {
        int64_t iLast = ReadLeadingDigits(Spec.data() + uDash + 1, Spec.size() - uDash - 1, iMax);
        iLength = iLast < iFirst ? 0 : iLast - iFirst + 1;
    }
    return true;
}

// The number can name this context in two ways: as the host's command context, or as context_id in
// the query of the URL being served. It answers only while a body of known, non-zero length is
// being received, which also rules out a division by zero. Without a match iPercent stays 0.
bool CHttpConversation::GetWebContextId(int iContextNumber, int& iPercent)
{
    iPercent = 0;
    if (!m_pRequest || m_pRequest->m_ehttpoCurrentObject != ehttpoBody || m_pRequest->m_iContentLength <= 0)
    {
        return false;
    }
    bool bMatch = iContextNumber == m_Host.GetCommandContextId();
    size_t uQuery = m_pRequest->m_Url.find('?');
    if (!bMatch && uQuery != std::string::npos)
    {
        CURLParametersMap Parameters;
        Parameters.FromBuffer(m_pRequest->m_Url.data() + uQuery + 1, m_pRequest->m_Url.size() - uQuery - 1);
        std::string Value;
        // The presence of the parameter is tested first, as the default of 0 would otherwise match
        // context number 0 when it is absent.
        bMatch =
            Parameters.GetValue("context_id", Value) && Parameters.GetInt("context_id", 0) == iContextNumber;
    }
    if (bMatch)
    {
        // Widened to 64 bits because 64 MiB times 100 exceeds the 32-bit range. With 1500 of 6000
        // bytes received the result is 25.
        iPercent = static_cast<int>(static_cast<int64_t>(m_pRequest->m_iBodyReceived) * 100 /
                                    m_pRequest->m_iContentLength);
    }
    return bMatch;
}

} // namespace tvx
