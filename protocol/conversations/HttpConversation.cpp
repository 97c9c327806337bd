/*
 * Reads HTTP and RTSP messages from the host's buffered connection and writes the answers and
 * requests that go back. ReadHttp is the resumable loop: it gathers a header line by line through
 * ReadLine, checks it, takes the body and hands the message to the host's handlers through
 * Dispatch, keeping partial progress in members and in the request record so that a call may stop
 * wherever input runs out. Handlers answer with the Send methods, which meet in SendText; there
 * the send lock guards text still waiting for the send queue. Once m_bEnded is set, later input is
 * dropped.
 */
#include "protocol/conversations/HttpConversation.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <strings.h>

#include "foundation/BufferedConnectionReader.h"
#include "foundation/ByteOrder.h"
#include "foundation/DateTime.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/TextFormat.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpRequest.h"
#include "protocol/conversations/WebConversationHost.h"
#include "protocol/conversations/WebFrontEndHandlers.h"
#include "protocol/conversations/WebTimeouts.h"

namespace tvx
{

namespace
{

// Both lines carry their own CRLF, so whoever inserts this adds only the empty line that ends the
// header.
const char NO_CACHE_HEADERS[] =
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";

bool StartsWith(const std::string& Text, const char* szPrefix)
{
    return Text.compare(0, strlen(szPrefix), szPrefix) == 0;
}

bool EndsWith(const std::string& Text, const char* szSuffix)
{
    // The size test comes first: without it the subtraction would wrap around for a text shorter
    // than the suffix.
    size_t uLength = strlen(szSuffix);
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
        // With a limit of 2147483647 and a value of 214748364, the digit 7 still passes
        // (2147483640 / 10 is 214748364) while the digit 8 gives 214748363 and returns the limit.
        if (iValue > (iLimit - iDigit) / 10)
        {
            return iLimit;
        }
        iValue = iValue * 10 + iDigit;
    }
    return iValue;
}

bool EqualsNoCase(const std::string& Text, const char* szOther)
{
    // strcasecmp stops at the first NUL, so the size is compared as well; otherwise a text with an
    // embedded NUL would equal the shorter name before it.
    return strcasecmp(Text.c_str(), szOther) == 0 && Text.size() == strlen(szOther);
}

// Whether a comma-separated header value holds the token (any case).
bool HasToken(const std::string& Value, const char* szToken)
{
    // Each pass looks at one element between commas. For "keep-alive, Upgrade" the first spans 0
    // to 10 and the second starts at 11, where the blank is trimmed before the comparison.
    size_t uStart = 0;
    while (uStart <= Value.size())
    {
        size_t uComma = Value.find(',', uStart);
        size_t uEnd = uComma == std::string::npos ? Value.size() : uComma;
        size_t uFirst = Value.find_first_not_of(" \t", uStart);
        size_t uLast = Value.find_last_not_of(" \t", uEnd == 0 ? 0 : uEnd - 1);
        // An empty element, as in "a,,b", fails uFirst < uEnd because the first non-blank
        // character found is the comma itself or lies beyond it.
        if (uFirst != std::string::npos && uFirst < uEnd && uLast != std::string::npos && uLast >= uFirst &&
            EqualsNoCase(Value.substr(uFirst, uLast + 1 - uFirst), szToken))
        {
            return true;
        }
        if (uComma == std::string::npos)
        {
            break;
        }
        uStart = uComma + 1;
    }
    return false;
}

int32_t ReadInt32(const std::string& Text, size_t uFrom)
{
    // A start at or past the end gives 0, as does a text without a leading digit; larger numbers
    // stop at INT32_MAX.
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
    // A null text is taken as an empty one, so page builders may pass optional strings straight
    // in.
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
    if (uSlash == std::string::npos || uSlash > uTargetEnd)
    {
        // A target without a path (rtsp://host:554) names no stream.
        uSlash = uTargetEnd;
    }
    Path = Line.substr(uSlash, uTargetEnd - uSlash);
    Absolute = Line.substr(uTargetStart, uTargetEnd - uTargetStart);
}

} // namespace

// The host is kept by reference and used by nearly every method, so it has to outlive the
// conversation.
CHttpConversation::CHttpConversation(IWebConversationHost& Host)
    : m_Host(Host)
{
}

// Defaulted here, where HttpRequest.h is included, so that the request record's type is complete
// when its owner deletes it.
CHttpConversation::~CHttpConversation() = default;

// The record is made on first need, either by ReadHttp or by a request sender that must note
// something about the reply it expects. The conversation keeps ownership, so the pointer is good
// only until DeleteRequest.
SHttpRequest* CHttpConversation::GetOrCreateRequest()
{
    if (!m_pRequest)
    {
        m_pRequest = std::make_unique<SHttpRequest>();
    }
    return m_pRequest.get();
}

void CHttpConversation::DeleteRequest()
{
    // A half-gathered line belongs to the record being dropped and goes with it; left in place, it
    // would be glued to the front of the next line read. The last URL and the CSeq live in the
    // conversation and survive.
    m_pRequest.reset();
    m_iLineFill = 0;
    m_bSkippingLine = false;
}

// Delivers one line, LF included, in the record's m_CurrentLine and reports it through bLine,
// which is what callers test. A line that is still incomplete stays in m_achLine, with m_iLineFill
// as its length, and the next call appends to it. iPassBytes grows only by bytes that are finished
// with, so a partial line is counted once, when it completes. The request record must exist.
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
        if (m_bSkippingLine)
        {
            // Still inside an overlong line, perhaps from an earlier call: input is discarded
            // through its LF. The LF is not part of uiSkipped, hence the extra 1 when it was
            // found.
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
        // The free space shrinks by what earlier calls gathered, so the fill can't pass
        // HTTP_LINE_LIMIT - 1 however the line is split over the input.
        int iResult = pReader->ReadBufferUntilText(m_achLine + m_iLineFill, HTTP_LINE_LIMIT - 1 - m_iLineFill,
                                                   "\n", 1, &iCopied);
        m_iLineFill += iCopied;
        if (iResult == etrFound)
        {
            // The search stops in front of the LF; it is taken off here, or the next call would
            // find an empty line that the peer never sent.
            pReader->Skip(1, false);
            m_pRequest->m_CurrentLine.assign(m_achLine, static_cast<size_t>(m_iLineFill));
            m_pRequest->m_CurrentLine += '\n';
            iPassBytes += m_iLineFill + 1;
            m_iLineFill = 0;
            bLine = true;
            return true;
        }
        if (iResult == etrLimitReached)
        {
            if (!m_pRequest->m_bStartLineSeen)
            {
                // A request line cannot be dropped: the request would be read without it.
                m_bStartLineTooLong = true;
                return false;
            }
            // The rest of an overlong header line is dropped up to its LF, never read as a new
            // header.
            m_pRequest->m_iHeaderBytes += m_iLineFill;
            iPassBytes += m_iLineFill;
            m_iLineFill = 0;
            m_bSkippingLine = true;
            continue;
        }
        return false;
    }
}

// Runs until input runs out, the request record or reader goes away, or the connection changes to
// a format with another reader. The record's m_ehttpoCurrentObject tells a later call whether to
// resume in the header or in the body.
bool CHttpConversation::ReadHttp()
{
    TVX_STATE_SCOPE("MCC::RHTTP");
    SHttpRequest* pRequest = GetOrCreateRequest();
    // This local is what the state variable below names, so the phase changes further down set it
    // along with the record.
    int32_t ehttpoCurrentObject = pRequest->m_ehttpoCurrentObject;
    TVX_STATE_VARIABLE(ehttpoCurrentObject, tvx::esvtInt32);
    // Remembered so that a change of format made while a message is handled shows up at the end of
    // the pass.
    int32_t iFormat = m_Host.GetConnectionFormat();
    // Tested anew on each pass because a handler or a refusal may have deleted the record or ended
    // the connection.
    while (m_pRequest && m_Host.GetWebReader() != nullptr)
    {
        if (m_bEnded)
        {
            // What a refused or closing peer still sends is dropped until the connection ends.
            m_Host.GetWebReader()->Skip(INT32_MAX, false);
            return true;
        }
        pRequest = m_pRequest.get();
        if (pRequest->m_ehttpoCurrentObject == ehttpoHeader)
        {
            // The next request waits, unread, while an answer is still going out: answers leave in
            // the order asked, and a peer that pipelines piles up no more than the buffers hold.
            if (m_Host.IsServerSide() && m_Host.HoldInputWhileResponding())
            {
                return true;
            }
            if (!SkipInterleavedFrame())
            {
                return true;
            }
            int64_t iPassBytes = 0;
            bool bHeaderDone = false;
            bool bRefused = false;
            while (!bRefused)
            {
                bool bLine = false;
                ReadLine(iPassBytes, bLine);
                if (!bLine)
                {
                    break;
                }
                std::string& Line = pRequest->m_CurrentLine;
                // Bytes and lines are counted before the line end is trimmed, and the start line
                // is counted too, so both limits cover the header as it was sent.
                pRequest->m_iHeaderBytes += static_cast<int32_t>(Line.size());
                ++pRequest->m_iHeaderLines;
                if (Line.size() == 1)
                {
                    Line.clear();
                }
                else
                {
                    Line.pop_back();
                    // A line may end in CRLF or in a bare LF; both leave the same text for the
                    // parsers.
                    if (!Line.empty() && Line.back() == '\r')
                    {
                        Line.pop_back();
                    }
                }
                if (Line.empty())
                {
                    if (!pRequest->m_bStartLineSeen)
                    {
                        // Empty lines before a message are passed over.
                        pRequest->m_iHeaderLines = 0;
                        pRequest->m_iHeaderBytes = 0;
                        continue;
                    }
                    bHeaderDone = true;
                    break;
                }
                // Tested after the empty-line check, so the line that closes a header of exactly
                // the allowed size is not refused.
                if (pRequest->m_iHeaderLines > HTTP_MAX_HEADER_LINES ||
                    pRequest->m_iHeaderBytes > HTTP_MAX_HEADER_BYTES)
                {
                    Refuse(431, "Request Header Fields Too Large");
                    bRefused = true;
                    break;
                }
                if (!pRequest->m_bStartLineSeen)
                {
                    pRequest->m_bStartLineSeen = true;
                    ParseStartLine(Line);
                    // Neither an HTTP nor an RTSP start line. An RTSP line with an unknown method
                    // is let through, because Dispatch answers it and the connection goes on.
                    if (pRequest->m_iHttpKind == ehkNone && pRequest->m_iRtspKind == erskNone &&
                        !pRequest->m_bUnknownRtspMethod)
                    {
                        Refuse(501, "Not Implemented");
                        bRefused = true;
                    }
                }
                else if (!ParseHeaderLine(Line))
                {
                    bRefused = true;
                }
                // Emptied here so that the next line starts from a clean record field;
                // ParseHeaderLine has already copied what it keeps.
                Line.clear();
            }
            if (!bRefused && m_bStartLineTooLong)
            {
                Refuse(414, "URI Too Long");
                bRefused = true;
            }
            if (iPassBytes > 0 || bHeaderDone)
            {
                // Reported for refused and unfinished headers as well, since those bytes have left
                // the reader either way.
                m_Host.CountHttpBytesReceived(iPassBytes);
            }
            if (bRefused)
            {
                // Refuse has set m_bEnded, so the next pass drops the remaining input instead of
                // parsing it.
                continue;
            }
            if (!bHeaderDone)
            {
                // The header is incomplete. What was read is in the record and in m_achLine, and
                // the next call carries on from there.
                return true;
            }
            m_Host.LeaveNearDisconnectionTcp();
            pRequest->m_ehttpoCurrentObject = ehttpoBody;
            ehttpoCurrentObject = ehttpoBody;
            // A false result means that Refuse was called, so the loop goes round to the branch
            // that discards input.
            if (!CheckHeader())
            {
                continue;
            }
        }
        m_Host.ReportConnectionStatus(true);
        // Also reached directly on a later call, when the record is already in its body phase and
        // the header code above is passed over.
        if (!ReadBody())
        {
            // More body to come, or a refusal that ends the conversation.
            if (m_bEnded)
            {
                continue;
            }
            return true;
        }
        // Whether the connection ends after this message; read before the handlers run, which
        // may reset or delete the record.
        bool bClose = false;
        // Only HTTP requests on the server side decide this. HTTP/1.1 stays open unless "close" is
        // given, HTTP/1.0 closes unless "keep-alive" is given, and "close" wins when both appear.
        // RTSP messages leave the connection open.
        if (m_Host.IsServerSide() && pRequest->m_iHttpKind != ehkNone && pRequest->m_iHttpKind != ehkReply)
        {
            bool bCloseToken = HasToken(pRequest->m_Connection, "close");
            bool bKeepAliveToken = HasToken(pRequest->m_Connection, "keep-alive");
            bClose = bCloseToken || (pRequest->m_bHttp10 && !bKeepAliveToken);
        }
        Dispatch();
        // Any count above zero makes GetWebTimeout treat an idle connection as one between
        // requests.
        ++m_iMessagesRead;
        // An upgrade may have deleted the record during Dispatch.
        if (m_pRequest)
        {
            m_pRequest->Reset();
        }
        m_Host.LeaveNearDisconnectionTcp();
        ehttpoCurrentObject = ehttpoHeader;
        // A connection that became a WebSocket is no longer ended by the Connection header of the
        // request that upgraded it.
        if (bClose && m_Host.GetConnectionFormat() != ecfWebSocket)
        {
            m_bEnded = true;
            m_Host.EndAfterSending();
            continue;
        }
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

// Picks the kind of time-out from how far the conversation has got; the order of the tests
// matters, since a response on its way out outranks a body or header being read.
int32_t CHttpConversation::GetWebTimeout()
{
    // A response going out (an agent's long body among them) waits on the peer's reading.
    if (m_bEnded || m_Host.IsResponding())
    {
        return ewtSend;
    }
    if (m_pRequest && m_pRequest->m_ehttpoCurrentObject == ehttpoBody)
    {
        return ewtBody;
    }
    // Between requests once one was served; any piece of a header (or nothing yet) is the header's.
    bool bStarted = m_iLineFill > 0 || m_bSkippingLine || m_iInterleavedLeft > 0 || m_iInterleavedFill > 0 ||
                    (m_pRequest && m_pRequest->m_bStartLineSeen);
    // On a fresh connection with nothing received this is ewtHeader. After one served request the
    // idle wait is ewtKeepAlive, and as soon as two letters of the next request arrive m_iLineFill
    // is 2 and it is ewtHeader again.
    return !bStarted && m_iMessagesRead > 0 ? ewtKeepAlive : ewtHeader;
}

// Returns true when the input may be read as text, which includes having no input at all, and
// false when a frame is unfinished and the caller has to wait. Progress is kept in
// m_iInterleavedFill for the frame header and m_iInterleavedLeft for the data, so a frame may be
// split anywhere.
bool CHttpConversation::SkipInterleavedFrame()
{
    // Between RTSP messages a player may send "$", a channel byte, a 16-bit length and that much
    // data (RTP or RTCP over the RTSP connection).
    CBufferedConnectionReader* pReader = m_Host.GetWebReader();
    while (pReader != nullptr)
    {
        if (m_iInterleavedLeft > 0)
        {
            int32_t iSkipped = pReader->Skip(m_iInterleavedLeft, true);
            if (iSkipped <= 0)
            {
                return false;
            }
            m_Host.CountHttpBytesReceived(iSkipped);
            m_iInterleavedLeft -= iSkipped;
            continue;
        }
        if (m_iInterleavedFill == 0)
        {
            uint8_t byFirst = 0;
            // A '$' counts as a frame only at the start of a message line on an RTSP connection.
            // Once part of a line is held or being skipped, the same character is ordinary text.
            // The byte is only looked at, so text input stays whole for ReadLine.
            if (m_Host.GetConnectionFormat() != ecfRtsp || m_iLineFill > 0 || m_bSkippingLine ||
                pReader->ReadWithoutAdvancing(&byFirst, 1) < 1 || byFirst != '$')
            {
                return true;
            }
        }
        // The four bytes of the frame header are taken as they come.
        int32_t iRead = pReader->Read(m_abyInterleaved + m_iInterleavedFill, 4 - m_iInterleavedFill, true);
        if (iRead <= 0)
        {
            return false;
        }
        m_iInterleavedFill += iRead;
        m_Host.CountHttpBytesReceived(iRead);
        if (m_iInterleavedFill < 4)
        {
            return false;
        }
        // The bytes 24 00 00 64 (hexadecimal) announce 100 bytes of data on channel 0, which the
        // next pass skips. A length of 0 leaves nothing to skip, and the next pass looks for
        // another frame.
        m_iInterleavedFill = 0;
        m_iInterleavedLeft = ReadUInt16BE(m_abyInterleaved + 2);
    }
    return false;
}

// Ends the conversation because of a message that can't be accepted. A server sends a last answer
// and closes once it is out; a client has nobody to answer and disconnects at once. Parsers that
// call this return false, and their callers must stop using the message.
void CHttpConversation::Refuse(int iStatusCode, const char* szReason)
{
    // Set before anything else, so that input is discarded and GetWebTimeout already reports the
    // sending time-out while the answer goes out.
    m_bEnded = true;
    ILogger* pLogger = m_Host.GetWebLogger();
    if (IsLogLevelEnabled(pLogger, ellWarning))
    {
        SLogRecord Record(L"HTTP request refused");
        Record.AddIntParameter(L"Status", iStatusCode);
        m_Host.AddConnectionInfoToLog(Record);
        Record.Send(pLogger, ellWarning);
    }
    if (!m_Host.IsServerSide())
    {
        m_Host.Disconnect();
        return;
    }
    std::string Text = szReason;
    const char* szVersion = m_Host.GetConnectionFormat() == ecfRtsp ? "RTSP/1.0 " : "HTTP/1.1 ";
    // The reason is also the body, followed by CRLF, hence the 2 added to the length: "Bad
    // Request" has 11 characters and is announced as 13.
    SendText(szVersion + std::to_string(iStatusCode) + " " + Text +
             "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(Text.size() + 2) +
             "\r\nConnection: close\r\n\r\n" + Text + "\r\n");
    m_Host.EndAfterSending();
}

// Checks that need the complete header, since the headers may come in any order. Replies read on
// the client side pass unchecked.
bool CHttpConversation::CheckHeader()
{
    SHttpRequest& Request = *m_pRequest;
    if (!m_Host.IsServerSide())
    {
        return true;
    }
    if (Request.m_iRtspKind != erskNone && Request.m_iRtspKind != erskReply && !Request.m_bCSeqSeen)
    {
        // Answered without a CSeq rather than with another request's.
        Refuse(400, "Bad Request");
        return false;
    }
    if (Request.m_bExpectContinue && Request.m_iHttpKind != ehkNone && Request.m_iContentLength > 0 &&
        !Request.m_bHttp10)
    {
        // The body is decided on now, so a client that waits is told before it sends.
        ReadBody();
        if (!Request.m_bContentAccepted)
        {
            Refuse(413, "content too large");
            return false;
        }
        SendText("HTTP/1.1 100 Continue\r\n\r\n");
    }
    return true;
}

// Sets either the HTTP kind or the RTSP kind of the record, or neither, which the caller refuses
// unless the unknown RTSP method flag is set. Request lines also leave their URL in m_LastUrl,
// which outlives the record.
void CHttpConversation::ParseStartLine(const std::string& Line)
{
    SHttpRequest& Request = *m_pRequest;
    bool bUrlFound = false;
    // The blank is part of each name, so "GET_PARAMETER " is not taken for "GET " and falls
    // through to the RTSP methods. Matching is case-sensitive.
    static const struct
    {
        const char* m_szMethod;
        int32_t m_iKind;
    } HTTP_METHODS[] = {{"GET ", ehkGet}, {"POST ", ehkPost}, {"HEAD ", ehkHead}};
    for (const auto& Method : HTTP_METHODS)
    {
        if (StartsWith(Line, Method.m_szMethod))
        {
            size_t uStart = strlen(Method.m_szMethod);
            size_t uBlank = Line.find(' ', uStart);
            // "GET /a HTTP/1.1" gives "/a"; without a second blank the rest of the line is the
            // URL.
            Request.m_Url =
                Line.substr(uStart, uBlank == std::string::npos ? std::string::npos : uBlank - uStart);
            Request.m_iHttpKind = Method.m_iKind;
            m_LastUrl = Request.m_Url;
            bUrlFound = true;
            break;
        }
    }
    // A reply starts with its protocol version, eight characters such as "HTTP/1.1", so a usable
    // line is longer than that. "RTSP/1.0 200 OK" has its first blank at 8 and yields 200; without
    // a blank the code is 0.
    if (!bUrlFound && Line.size() > 8 && (StartsWith(Line, "RTSP/") || StartsWith(Line, "HTTP/")))
    {
        size_t uBlank = Line.find(' ');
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
        // Set before the method is looked up, so that answers to an unknown method or to a bad
        // header also go out as RTSP.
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
    if (!bUrlFound && Request.m_iRtspKind == erskNone && Request.m_iHttpKind == ehkNone &&
        Line.size() >= 10 && EndsWith(Line, " RTSP/1.0"))
    {
        Request.m_bUnknownRtspMethod = true;
    }
    Request.m_bHttp10 = EndsWith(Line, " HTTP/1.0");
    if (bUrlFound)
    {
        // The wide copy is renewed only with a new URL, so it stays in step with m_LastUrl when a
        // line brings none.
        m_LastUrlW = Utf8ToWide(Request.m_Url);
    }
}

// Stores one header in the record or in the conversation. Each false result follows a call to
// Refuse, so the caller only has to stop. Names that are not recognised are passed over without
// error.
bool CHttpConversation::ParseHeaderLine(const std::string& Line)
{
    SHttpRequest& Request = *m_pRequest;
    size_t uColon = Line.find(':');
    // No name, a blank before the colon, a line without a colon or a folded continuation line:
    // the header cannot be read the way the peer meant it.
    if (uColon == std::string::npos || uColon == 0 || Line[uColon - 1] == ' ' || Line[uColon - 1] == '\t' ||
        Line[0] == ' ' || Line[0] == '\t')
    {
        Refuse(400, "Bad Request");
        return false;
    }
    std::string Name = Line.substr(0, uColon);
    // For "Host:  a " the value is "a". When only blanks follow the colon the first search finds
    // nothing and the value is empty.
    size_t uValueStart = Line.find_first_not_of(" \t", uColon + 1);
    size_t uValueEnd = Line.find_last_not_of(" \t");
    std::string Value = uValueStart == std::string::npos || uValueEnd < uValueStart
                            ? std::string()
                            : Line.substr(uValueStart, uValueEnd + 1 - uValueStart);
    if (EqualsNoCase(Name, "User-Agent"))
    {
        size_t uStop = Value.find_first_of("/(");
        Request.m_UserAgentName = Value.substr(0, uStop);
        Request.m_UserAgentVersion.clear();
        if (uStop != std::string::npos)
        {
            // The version runs to the next blank after '/' or to the closing ')' after '(':
            // "Player/3.0 extra" gives "Player" and "3.0", and "Player(x) y" gives "Player" and
            // "x". Without the end mark it takes the rest.
            size_t uEnd = Value.find(Value[uStop] == '(' ? ')' : ' ', uStop + 1);
            Request.m_UserAgentVersion =
                Value.substr(uStop + 1, uEnd == std::string::npos ? std::string::npos : uEnd - uStop - 1);
        }
        m_UserAgentNameW = Utf8ToWide(Request.m_UserAgentName);
        m_UserAgentVersionW = Utf8ToWide(Request.m_UserAgentVersion);
    }
    else if (EqualsNoCase(Name, "CSeq"))
    {
        // Kept in the conversation rather than in the record, because SendRtspReply and
        // SendRtspContent echo it when they build the answer.
        m_iCSeq = ReadInt32(Value, 0);
        Request.m_bCSeqSeen = true;
    }
    else if (EqualsNoCase(Name, "Content-Length"))
    {
        // Only digits are accepted, so a sign or a list of lengths is refused. The wide limit
        // keeps large numbers apart from valid ones: 3000000000 is read in full and found above
        // INT32_MAX instead of being clipped to it.
        if (Value.empty() || Value.find_first_not_of("0123456789") != std::string::npos ||
            ReadLeadingDigits(Value.data(), Value.size(), INT64_MAX / 2) > INT32_MAX)
        {
            Refuse(400, "Bad Request");
            return false;
        }
        int32_t iLength = ReadInt32(Value, 0);
        // Repeating the same length is harmless and accepted.
        if (Request.m_bContentLengthSeen && iLength != Request.m_iContentLength)
        {
            // Two lengths: any choice could read the next request out of this one's body.
            Refuse(400, "Bad Request");
            return false;
        }
        Request.m_bContentLengthSeen = true;
        // Chunked framing overrides a length whichever header comes first: here the length is
        // ignored, and below Transfer-Encoding sets it back to 0.
        if (!Request.m_bChunked)
        {
            Request.m_iContentLength = iLength;
        }
    }
    else if (EqualsNoCase(Name, "Transfer-Encoding"))
    {
        if (m_Host.IsServerSide() || !EqualsNoCase(Value, "chunked"))
        {
            // Request bodies are framed by their length alone; any other coding of a reply cannot be
            // read.
            Refuse(501, "Not Implemented");
            return false;
        }
        Request.m_bChunked = true;
        Request.m_iContentLength = 0;
    }
    else if (EqualsNoCase(Name, "Expect"))
    {
        Request.m_bExpectContinue = EqualsNoCase(Value, "100-continue");
    }
    else if (EqualsNoCase(Name, "Content-Type"))
    {
        size_t uBoundary = Value.find("boundary=");
        if (uBoundary != std::string::npos)
        {
            Request.m_Boundary = Value.substr(uBoundary + strlen("boundary="));
        }
    }
    else
    {
        // Headers that are stored as they stand, each paired with its field by a pointer to
        // member. If a header is repeated, the last value replaces the earlier one. A new plain
        // text header needs only a row here and a field in SHttpRequest.
        static const struct
        {
            const char* m_szName;
            std::string SHttpRequest::*m_pField;
        } STORED[] = {{"Transport", &SHttpRequest::m_Transport},
                      {"Session", &SHttpRequest::m_Session},
                      {"Host", &SHttpRequest::m_Host},
                      {"Authorization", &SHttpRequest::m_Authorization},
                      {"Range", &SHttpRequest::m_Range},
                      {"Cookie", &SHttpRequest::m_Cookie},
                      {"Origin", &SHttpRequest::m_Origin},
                      {"Connection", &SHttpRequest::m_Connection},
                      {"Upgrade", &SHttpRequest::m_Upgrade},
                      {"Sec-WebSocket-Key", &SHttpRequest::m_WebSocketKey},
                      {"Sec-WebSocket-Protocol", &SHttpRequest::m_WebSocketProtocol}};
        for (const auto& Stored : STORED)
        {
            if (EqualsNoCase(Name, Stored.m_szName))
            {
                Request.*Stored.m_pField = Value;
                break;
            }
        }
    }
    return true;
}

// Makes m_Body hold at least iNeeded bytes and returns false when memory can't be had. Callers
// keep iNeeded within iLimit; otherwise the buffer would come out shorter than they are about to
// write.
bool CHttpConversation::GrowBody(int32_t iNeeded, int32_t iLimit)
{
    if (m_Body.GetSize() >= iNeeded)
    {
        return true;
    }
    // Doubling, so a long body costs few copies, but never beyond what was announced or allowed.
    int64_t iSize = std::max<int64_t>({iNeeded, static_cast<int64_t>(m_Body.GetSize()) * 2, 4096});
    return m_Body.Resize(static_cast<int32_t>(std::min<int64_t>(iSize, iLimit))) != nullptr;
}

// Returns true when the message has no body or all of it has been read, and false when more input
// is needed or the message was refused; m_bEnded tells these apart. It can be called again at any
// point, since the progress is in the record.
bool CHttpConversation::ReadBody()
{
    SHttpRequest& Request = *m_pRequest;
    if (Request.m_bChunked)
    {
        return ReadChunkedBody();
    }
    // A reply to HEAD announces a length but has no body. Waiting for one would swallow the next
    // reply, so SendHttpHeadKeepAlive clears m_bBodyExpected beforehand.
    if (!Request.m_bBodyExpected || Request.m_iContentLength < 1)
    {
        return true;
    }
    CBufferedConnectionReader* pReader = m_Host.GetWebReader();
    if (pReader == nullptr)
    {
        return false;
    }
    // The decision is made once per message. Bodies up to HTTP_BODY_IN_MEMORY_LIMIT are taken,
    // longer ones up to MAX_HTTP_KEPT_BODY_SIZE only if a handler wants them, and anything above
    // is declined without asking.
    if (!Request.m_bBodyStarted)
    {
        Request.m_bBodyStarted = true;
        bool bAccept = Request.m_iContentLength <= HTTP_BODY_IN_MEMORY_LIMIT;
        if (!bAccept && Request.m_iContentLength <= MAX_HTTP_KEPT_BODY_SIZE)
        {
            IWebFrontEndHandlers* pHandlers = m_Host.GetWebHandlers();
            bAccept = pHandlers != nullptr && pHandlers->HandleWebServerExtensionRequest(
                                                  &m_Host, Request.m_Url, Request.m_iContentLength);
        }
        Request.m_bContentAccepted = bAccept;
    }
    while (Request.m_iBodyReceived < Request.m_iContentLength)
    {
        int32_t iMissing = Request.m_iContentLength - Request.m_iBodyReceived;
        int32_t iRead = 0;
        if (Request.m_bContentAccepted)
        {
            // Memory is taken as the body arrives, never the whole announced length first.
            int32_t iStep = std::min(iMissing, std::max(pReader->GetBufferedCount(), 64 * 1024));
            if (!GrowBody(Request.m_iBodyReceived + iStep, Request.m_iContentLength))
            {
                Refuse(413, "content too large");
                return false;
            }
            iRead = pReader->Read(m_Body.GetData() + Request.m_iBodyReceived, iStep, true);
        }
        else
        {
            // A declined body is still read past, because the next request starts right behind it.
            iRead = pReader->Skip(iMissing, true);
        }
        if (iRead <= 0)
        {
            return false;
        }
        Request.m_iBodyReceived += iRead;
        m_Host.CountHttpBytesReceived(iRead);
        // Body progress keeps the conversation's time-out away.
        m_Host.LeaveNearDisconnectionTcp();
    }
    return true;
}

// Joins the chunks of a client-side reply in m_Body; ParseHeaderLine refuses chunked requests on
// the server side. m_iChunkState is 0 before a size line, 1 inside chunk data, 2 at the line end
// after the data and 3 in the trailer. For "5", "hello", "0" and an empty line it goes 0, 1, 2, 0,
// 3, 0 and leaves a length of 5.
bool CHttpConversation::ReadChunkedBody()
{
    SHttpRequest& Request = *m_pRequest;
    CBufferedConnectionReader* pReader = m_Host.GetWebReader();
    Request.m_bBodyStarted = true;
    Request.m_bContentAccepted = true;
    while (pReader != nullptr && !m_bEnded)
    {
        if (m_iChunkState == 1)
        {
            // The sum was checked against the same limit when the size line was read, so the
            // buffer always has room for the rest of this chunk.
            if (!GrowBody(Request.m_iBodyReceived + m_iChunkLeft, MAX_HTTP_CHUNKED_REPLY_SIZE))
            {
                Refuse(413, "content too large");
                return false;
            }
            int32_t iRead = pReader->Read(m_Body.GetData() + Request.m_iBodyReceived, m_iChunkLeft, true);
            if (iRead <= 0)
            {
                return false;
            }
            Request.m_iBodyReceived += iRead;
            m_iChunkLeft -= iRead;
            m_Host.CountHttpBytesReceived(iRead);
            if (m_iChunkLeft == 0)
            {
                m_iChunkState = 2;
            }
            continue;
        }
        int64_t iPassBytes = 0;
        bool bLine = false;
        ReadLine(iPassBytes, bLine);
        m_Host.CountHttpBytesReceived(iPassBytes);
        if (!bLine)
        {
            return false;
        }
        // ReadLine leaves the LF on the line, and a CR if the peer sent one; both are taken off
        // before the line is judged.
        std::string Line = Request.m_CurrentLine;
        while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r'))
        {
            Line.pop_back();
        }
        Request.m_CurrentLine.clear();
        if (m_iChunkState == 2)
        {
            m_iChunkState = 0;
            // Anything but an empty line here means that the chunk was longer than its announced
            // size, and the framing can no longer be followed.
            if (!Line.empty())
            {
                Refuse(400, "Bad Request");
                return false;
            }
            continue;
        }
        if (m_iChunkState == 3)
        {
            if (Line.empty())
            {
                // Trailer lines end with an empty line; the body is complete.
                m_iChunkState = 0;
                // Dispatch and the handlers take the body length from this field, which was 0
                // while the chunks were arriving.
                Request.m_iContentLength = Request.m_iBodyReceived;
                return true;
            }
            continue;
        }
        // A size line: hexadecimal digits, then optional extensions after ';'.
        int64_t iSize = 0;
        size_t uDigits = 0;
        for (; uDigits < Line.size() && isxdigit(static_cast<unsigned char>(Line[uDigits])) != 0; ++uDigits)
        {
            int iDigit = Line[uDigits] <= '9' ? Line[uDigits] - '0' : (tolower(Line[uDigits]) - 'a' + 10);
            iSize = iSize * 16 + iDigit;
            // Tested after each digit, so a long row of digits is refused before iSize could
            // overflow. "1A" is read as 1 and then 26.
            if (iSize > MAX_HTTP_CHUNKED_REPLY_SIZE)
            {
                Refuse(413, "content too large");
                return false;
            }
        }
        if (uDigits == 0 ||
            (uDigits < Line.size() && Line[uDigits] != ';' && Line[uDigits] != ' ' && Line[uDigits] != '\t'))
        {
            Refuse(400, "Bad Request");
            return false;
        }
        // Each chunk may be within the limit while their sum is not.
        if (Request.m_iBodyReceived + iSize > MAX_HTTP_CHUNKED_REPLY_SIZE)
        {
            Refuse(413, "content too large");
            return false;
        }
        m_iChunkLeft = static_cast<int32_t>(iSize);
        // A size of zero is the last chunk; only trailer lines follow it.
        m_iChunkState = iSize == 0 ? 3 : 1;
    }
    return false;
}

// Passes the finished message to the handler for its kind. The HTTP kinds return from their
// switch, so the RTSP switch is reached only when the message is not HTTP. Without handlers the
// message is dropped unanswered.
void CHttpConversation::Dispatch()
{
    SHttpRequest& Request = *m_pRequest;
    IWebFrontEndHandlers* pHandlers = m_Host.GetWebHandlers();
    if (pHandlers == nullptr)
    {
        return;
    }
    // m_Body is reused between messages and may be larger than this body or hold an earlier one,
    // so it is offered only when this body was accepted, and its length comes from the record.
    const uint8_t* pbyBody = Request.m_bContentAccepted ? m_Body.GetData() : nullptr;
    int32_t iBodyLength = Request.m_iContentLength;
    if (!Request.m_bBodyExpected)
    {
        iBodyLength = 0;
    }
    // The handlers get a copy of the URL: an upgrade to WebSocket deletes the request record
    // while the handler still runs.
    const std::string Url = Request.m_Url;
    if (Request.m_bUnknownRtspMethod)
    {
        SendText("RTSP/1.0 501 Not Implemented\r\nCSeq: " + std::to_string(m_iCSeq) +
                 "\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // No case touches Request after its handler returns, as the record may be gone by then.
    switch (Request.m_iHttpKind)
    {
        case ehkGet:
        case ehkHead:
            if (!Url.empty())
            {
                // HEAD shares the GET handler; the last argument tells it to leave out the body.
                pHandlers->HandleHttpGet(&m_Host, Url, Request.m_iHttpKind == ehkGet);
            }
            return;
        case ehkPost:
            if (Request.m_Url.empty())
            {
                return;
            }
            if (Request.m_bContentAccepted || iBodyLength <= 0)
            {
                pHandlers->HandleHttpPost(&m_Host, Url, pbyBody, iBodyLength > 0 ? iBodyLength : 0);
            }
            else
            {
                // The declined body has been skipped by ReadBody, so this is an ordinary answer
                // and the connection stays usable.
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
            pHandlers->HandleRtspOptionsRequest(&m_Host, Url);
            break;
        case erskDescribe:
            pHandlers->HandleRtspDescribe(&m_Host, Url);
            break;
        case erskSetup:
            pHandlers->HandleRtspSetupRequest(&m_Host, Url, Request.m_Transport);
            break;
        case erskPlay:
            pHandlers->HandleRtspPlayRequest(&m_Host, Url);
            break;
        case erskTeardown:
            pHandlers->HandleRtspTeardown(&m_Host, Url);
            break;
        case erskGetParameter:
            pHandlers->HandleRtspGetParameterRequest(&m_Host, Url);
            break;
        case erskSetParameter:
            pHandlers->HandleRtspSetParameterRequest(&m_Host, Url);
            break;
        case erskReply:
            pHandlers->HandleRtspServerReply(&m_Host, Request.m_iStatusCode, Request.m_Transport,
                                             Request.m_Session);
            break;
        default:
            break;
    }
}

// The common exit for outgoing text. True means that the text was sent or queued whole, false that
// none of it was taken. Several threads may call it, because the lock covers both the direct send
// and the queue.
bool CHttpConversation::SendText(const std::string& Text)
{
    CMutualExclusionLock Lock(m_SendLock);
    // The direct way is open only while nothing waits; otherwise a short answer would overtake the
    // rest of a long one.
    if (m_Pending.empty() && Text.size() <= static_cast<size_t>(HTTP_SEND_PIECE))
    {
        return m_Host.SendRawMessage(reinterpret_cast<const uint8_t*>(Text.data()),
                                     static_cast<int32_t>(Text.size()), nullptr);
    }
    // A large response (or anything behind one) is held and flows out in pieces as the send
    // queue drains, so it is never refused halfway; beyond the bound nothing of it is taken.
    if (m_Pending.size() - m_uPendingSent + Text.size() > static_cast<size_t>(MAX_HTTP_PENDING_SEND))
    {
        return false;
    }
    m_Pending.append(Text);
    FlushPendingLocked();
    return true;
}

// Needs m_SendLock held by the caller. It sends pieces of at most HTTP_SEND_PIECE bytes until all
// is out or the host refuses one.
void CHttpConversation::FlushPendingLocked()
{
    while (m_uPendingSent < m_Pending.size())
    {
        int32_t iPiece = static_cast<int32_t>(
            std::min<size_t>(m_Pending.size() - m_uPendingSent, static_cast<size_t>(HTTP_SEND_PIECE)));
        if (!m_Host.SendRawMessage(reinterpret_cast<const uint8_t*>(m_Pending.data()) + m_uPendingSent,
                                   iPiece, nullptr))
        {
            // The refused piece stays at m_uPendingSent and is offered again by the next
            // ContinueSending or SendText.
            return;
        }
        m_uPendingSent += static_cast<size_t>(iPiece);
    }
    m_Pending.clear();
    // clear alone would keep the capacity, so one large response would hold its memory for the
    // life of the connection.
    m_Pending.shrink_to_fit();
    m_uPendingSent = 0;
}

// Resumes a held response and returns true once nothing is left to send.
bool CHttpConversation::ContinueSending()
{
    CMutualExclusionLock Lock(m_SendLock);
    FlushPendingLocked();
    return m_Pending.empty();
}

bool CHttpConversation::HasPendingSend()
{
    CMutualExclusionLock Lock(m_SendLock);
    return !m_Pending.empty();
}

bool CHttpConversation::SendHttpTextResponse(int iStatusCode, const char* szText)
{
    return SendHttpTextResponse(iStatusCode, szText, true);
}

bool CHttpConversation::SendHttpTextResponse(int iStatusCode, const char* szText, bool bSendBody)
{
    std::string Text = szText != nullptr ? szText : "";
    std::string Message =
        "HTTP/1.1 " + std::to_string(iStatusCode) + " " + Text +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(Text.size() + 2) + "\r\n\r\n";
    if (bSendBody)
    {
        Message += Text + "\r\n";
    }
    return SendText(Message);
}

bool CHttpConversation::SendRtspStatusResponse(int iStatusCode, const char* szText)
{
    // The zero length tells the player that no body follows the empty line.
    return SendText("RTSP/1.0 " + std::to_string(iStatusCode) + " " + (szText != nullptr ? szText : "") +
                    "\r\nContent-Length: 0\r\n\r\n");
}

namespace
{

std::string ContentHeader(const char* szContentType, bool bCacheable, int64_t iLength)
{
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
           (szContentType != nullptr ? szContentType : "") +
           "\r\nContent-Length: " + std::to_string(iLength) + "\r\n" + (bCacheable ? "" : NO_CACHE_HEADERS) +
           "\r\n";
}

} // namespace

// Sends the header alone. The caller has to follow it with exactly iLength bytes of body, or the
// client will misread whatever comes next.
bool CHttpConversation::SendHttpContentHeader(const char* szContentType, bool bCacheable, int64_t iLength)
{
    TVX_STATE_SCOPE("MCC::SHTTPCH");
    return SendText(ContentHeader(szContentType, bCacheable, iLength));
}

bool CHttpConversation::SendHttpContent(const char* szContentType, bool bCacheable, const uint8_t* pbyBody,
                                        int64_t iLength, bool bSendBody)
{
    TVX_STATE_SCOPE("MCC::SHTTPC");
    // Half of INT32_MAX leaves room for the header, so header and body together stay within 32-bit
    // sizes.
    if (iLength < 0 || iLength > INT32_MAX / 2)
    {
        return false;
    }
    // Header and body leave in one send: a body the queue cannot take must not leave its header
    // alone on the wire, where the client would wait for it and read the next response as it.
    std::string Message = ContentHeader(szContentType, bCacheable, iLength);
    // Without a body to send, the header still announces iLength, which is what an answer to HEAD
    // needs.
    if (pbyBody != nullptr && bSendBody && iLength > 0)
    {
        Message.append(reinterpret_cast<const char*>(pbyBody), static_cast<size_t>(iLength));
    }
    return SendText(Message);
}

bool CHttpConversation::SendRtspReply(const char* szExtraHeaders)
{
    TVX_STATE_SCOPE("MCC::SRTSPR");
    // The CSeq is that of the last request parsed, so the reply has to be sent before another
    // request is read.
    std::string Message = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(m_iCSeq) + "\r\n";
    if (m_iRtspSession != 0)
    {
        Message += "Session: " + std::to_string(m_iRtspSession) + "\r\n";
    }
    // The extra headers must end each line with CRLF, because the empty line is added directly
    // behind them.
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
    // A server answers with the number of the request it has read, while a client starts a message
    // of its own and needs a new number.
    if (!m_Host.IsServerSide())
    {
        ++m_iCSeq;
    }
    std::string Message = std::string(szFirstLine != nullptr ? szFirstLine : "") +
                          "\r\nCSeq: " + std::to_string(m_iCSeq) +
                          "\r\nContent-Type: " + (szContentType != nullptr ? szContentType : "") +
                          "\r\nContent-Length: " + std::to_string(iLength) + "\r\n\r\n";
    Message.append(
        reinterpret_cast<const char*>(pbyBody != nullptr ? pbyBody : reinterpret_cast<const uint8_t*>("")),
        static_cast<size_t>(iLength));
    return SendText(Message);
}

// HeaderLines may be empty; otherwise each line in it has to end with CRLF, since only the closing
// empty line is added here.
bool CHttpConversation::SendRtspRequest(const std::string& FirstLine, const std::string& HeaderLines)
{
    ++m_iCSeq;
    return SendText(FirstLine + "\r\nCSeq: " + std::to_string(m_iCSeq) + "\r\n" + HeaderLines + "\r\n");
}

bool CHttpConversation::SendRtspOptionsKeepAlive()
{
    ++m_iCSeq;
    return SendFormattedRequest(200, "OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n", m_iCSeq);
}

bool CHttpConversation::SendHttpHeadKeepAlive()
{
    // Noted before sending, so that ReadBody already knows about it when the reply arrives.
    GetOrCreateRequest()->m_bBodyExpected = false;
    return SendFormattedRequest(300, "HEAD / HTTP/1.1\r\nHost: %s\r\n\r\n",
                                m_Host.GetTargetHostName().c_str());
}

bool CHttpConversation::SendHttpCheckStateRequest()
{
    // With this tag the reply is not mistaken for one that Dispatch gives to the social network
    // handler.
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
    // The smaller of the two sizes is used, so a caller's figure above 300 can't write past the
    // buffer.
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
    // Without handlers the page is still sent, with an empty name and a running time of zero.
    if (pHandlers != nullptr)
    {
        pHandlers->GetApplicationName(Name);
        iSeconds = pHandlers->GetRunningSeconds();
    }
    char szUpTime[100] = {};
    FormatDuration(iSeconds, szUpTime, sizeof(szUpTime));
    // Converted to UTF-8 first and escaped once, as the same text goes into both the title and the
    // heading.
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
    // SendPage writes a 200 status line, so the error is told by the page text alone. It is sent
    // with the no-cache headers, unlike the status page.
    return SendPage(Html, false, bSendBody);
}

bool CHttpConversation::SendHtmlRedirectPage(int iDelaySeconds, const char* szTargetUrl, bool bSendBody)
{
    // The browser is sent on by a refresh tag: a delay of 3 and "/a" give content='3;url=/a'. The
    // attribute is in single quotes, which EscapeHtml also replaces, so a quote in the target
    // can't end it early.
    std::string Html = "<html><head><title>Redirect</title><meta http-equiv='refresh' content='" +
                       std::to_string(iDelaySeconds) + ";url=" + EscapeHtml(szTargetUrl) +
                       "'/></head><body><p>Redirecting</p></body></html>";
    return SendPage(Html, false, bSendBody);
}

// Reads the Range header of the current request. "bytes=0-99" gives 0 and 99, "bytes=500-" gives
// 500 and -1 for an open end, and "bytes=-200" sets bSuffix with the count 200 in iLast. False
// means that there is no usable range and the whole content should be served.
bool CHttpConversation::ParseRange(int64_t& iFirst, int64_t& iLast, bool& bSuffix)
{
    iFirst = 0;
    iLast = -1;
    bSuffix = false;
    if (!m_pRequest)
    {
        return false;
    }
    const std::string& Range = m_pRequest->m_Range;
    // The shortest useful value has two characters after "bytes=", such as "0-" or "-5".
    if (Range.size() < 8 || strncasecmp(Range.c_str(), "bytes=", 6) != 0)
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
    // One range of digits only: several ranges, blanks or anything else are ignored.
    if (uDash == std::string::npos || Spec.find_first_not_of("0123456789-") != std::string::npos ||
        Spec.find('-', uDash + 1) != std::string::npos || (uDash == 0 && Spec.size() == 1))
    {
        return false;
    }
    // Halving the maximum leaves room for callers to compute last - first + 1 without overflow.
    const int64_t iMax = INT64_MAX / 2;
    if (uDash == 0)
    {
        bSuffix = true;
        iLast = ReadLeadingDigits(Spec.data() + 1, Spec.size() - 1, iMax);
        return true;
    }
    iFirst = ReadLeadingDigits(Spec.data(), uDash, iMax);
    if (uDash + 1 < Spec.size())
    {
        iLast = ReadLeadingDigits(Spec.data() + uDash + 1, Spec.size() - uDash - 1, iMax);
        if (iLast < iFirst)
        {
            // A range that ends before it starts is invalid and ignored.
            return false;
        }
    }
    return true;
}

// For handlers that don't pass a size: "bytes=0-99" gives 0 and 100, "bytes=500-" gives 500 and a
// length of 0, meaning up to the end, and "bytes=-200" gives -200 and 200.
bool CHttpConversation::GetHttpRange(int64_t& iFirst, int64_t& iLength)
{
    int64_t iStart = 0;
    int64_t iLast = -1;
    bool bSuffix = false;
    iFirst = 0;
    iLength = 0;
    if (!ParseRange(iStart, iLast, bSuffix))
    {
        return false;
    }
    if (bSuffix)
    {
        // The suffix form: the last N bytes. Only the handler knows the size, so the first byte is
        // given as the negative count and the length as the count; "-0" asks for nothing and is
        // left to ResolveHttpRange.
        if (iLast == 0)
        {
            return false;
        }
        iFirst = -iLast;
        iLength = iLast;
        return true;
    }
    iFirst = iStart;
    iLength = iLast < 0 ? 0 : iLast - iStart + 1;
    return true;
}

// Fits the range to content of iSize bytes and returns the status to answer with. 200 means the
// whole content, 206 the part in iFirst and iLength, and 416 that no byte can be served, in which
// case the two outputs describe no part.
int CHttpConversation::ResolveHttpRange(int64_t iSize, int64_t& iFirst, int64_t& iLength)
{
    int64_t iStart = 0;
    int64_t iLast = -1;
    bool bSuffix = false;
    iFirst = 0;
    iLength = iSize;
    if (!ParseRange(iStart, iLast, bSuffix))
    {
        return 200;
    }
    if (bSuffix)
    {
        if (iLast == 0 || iSize <= 0)
        {
            return 416;
        }
        // Of 1000 bytes, "-200" gives 800 and 200. "-5000" asks for more than there is and gives
        // all 1000, still as a 206.
        iFirst = iSize - std::min(iLast, iSize);
        iLength = iSize - iFirst;
        return 206;
    }
    // Empty content ends here too, since even a start of 0 is not below a size of 0.
    if (iStart >= iSize)
    {
        return 416;
    }
    // An end past the content is cut back: "900-2000" of 1000 bytes gives 900 and a length of 100.
    int64_t iEnd = iLast < 0 ? iSize - 1 : std::min(iLast, iSize - 1);
    iFirst = iStart;
    iLength = iEnd - iStart + 1;
    return 206;
}

// pbyPart points at the first byte of the part, not of the whole content. The values from a 206 of
// ResolveHttpRange fit the checks as long as the part is not longer than INT32_MAX / 2.
bool CHttpConversation::SendHttpPartialContent(const char* szContentType, const uint8_t* pbyPart,
                                               int64_t iFirst, int64_t iLength, int64_t iSize, bool bSendBody)
{
    if (iLength < 1 || iFirst < 0 || iFirst + iLength > iSize || iLength > INT32_MAX / 2 ||
        (bSendBody && pbyPart == nullptr))
    {
        return false;
    }
    std::string Message = std::string("HTTP/1.1 206 Partial Content\r\nContent-Type: ") +
                          (szContentType != nullptr ? szContentType : "") + "\r\nContent-Range: bytes " +
                          std::to_string(iFirst) + "-" + std::to_string(iFirst + iLength - 1) + "/" +
                          std::to_string(iSize) + "\r\nContent-Length: " + std::to_string(iLength) +
                          "\r\n\r\n";
    if (bSendBody)
    {
        Message.append(reinterpret_cast<const char*>(pbyPart), static_cast<size_t>(iLength));
    }
    return SendText(Message);
}

bool CHttpConversation::SendHttpRangeNotSatisfiable(int64_t iSize)
{
    return SendText("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(iSize) +
                    "\r\nContent-Length: 0\r\n\r\n");
}

// Tells whether the body now arriving belongs to the given context, and how much of it is here.
// The context is matched by the host's command context or by context_id in the URL's query.
bool CHttpConversation::GetWebContextId(int iContextNumber, int& iPercent)
{
    iPercent = 0;
    // A length of 0 or less also covers a chunked reply still being read, whose total is unknown,
    // and keeps the division below from dividing by zero.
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
        bMatch =
            Parameters.GetValue("context_id", Value) && Parameters.GetInt("context_id", 0) == iContextNumber;
    }
    if (bMatch)
    {
        // Multiplied in 64 bits: 30000000 bytes times 100 no longer fits in 32. Out of 60000000
        // that gives 50.
        iPercent = static_cast<int>(static_cast<int64_t>(m_pRequest->m_iBodyReceived) * 100 /
                                    m_pRequest->m_iContentLength);
    }
    return bMatch;
}

} // namespace tvx
