// SHttpRequest: the HTTP or RTSP message being read on a conversation (request or reply), reused
// for every message of the conversation: the reader's stage, the kinds of method, the header
// fields the engine reads, and the body's progress.
//
// Contract: Reset empties everything after each dispatched message, so that a message without a
// header field never shows the value of an earlier one. Header values are stored without the
// blanks around them.
//
// Threads: belongs to the context's reader on its polling thread; never shared.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

enum EHttpObject : int32_t
{
    ehttpoHeader = 0,
    ehttpoBody = 1,
};

enum ERtspKind : int32_t
{
    erskNone = 0,
    erskOptions = 1,
    erskDescribe = 2,
    erskSetup = 3,
    erskPlay = 4,
    erskTeardown = 5,
    erskGetParameter = 6,
    erskSetParameter = 7,
    erskReply = 8,
};

enum EHttpKind : int32_t
{
    ehkNone = 0,
    ehkGet = 1,
    ehkPost = 2,
    ehkHead = 3,
    ehkReply = 4,
};

// What the engine's own outgoing request was.
enum EHttpRequestTag : int32_t
{
    ehrtNone = 0,
    ehrtSocialNetwork1 = 1,
    ehrtCheckState = 2,
};

struct SHttpRequest
{
    SHttpRequest() { Reset(); }
    void Reset();

    bool m_bContentAccepted = false;
    bool m_bBodyExpected = true;
    int32_t m_ehttpoCurrentObject = ehttpoHeader;
    int32_t m_iRtspKind = erskNone;
    int32_t m_iHttpKind = ehkNone;
    int32_t m_iRequestTag = ehrtNone;
    int32_t m_iContentLength = 0;
    int32_t m_iBodyReceived = 0;
    int32_t m_iStatusCode = 0;
    // Whether the body was decided on (kept or skipped); it is decided once per message.
    bool m_bBodyStarted = false;
    // Framing and connection facts of the header.
    bool m_bStartLineSeen = false;
    bool m_bContentLengthSeen = false;
    bool m_bCSeqSeen = false;
    // A reply in chunked transfer coding (client role).
    bool m_bChunked = false;
    bool m_bExpectContinue = false;
    // The start line names HTTP/1.0 (no keep-alive unless asked for).
    bool m_bHttp10 = false;
    // An RTSP request with a method this reader does not know.
    bool m_bUnknownRtspMethod = false;
    int32_t m_iHeaderLines = 0;
    int32_t m_iHeaderBytes = 0;

    std::string m_CurrentLine;
    std::string m_Url;
    std::string m_UserAgentName;
    std::string m_UserAgentVersion;
    std::string m_Transport;
    // A reply's Session value (the client role).
    std::string m_Session;
    std::string m_Boundary;
    std::string m_Host;
    std::string m_Authorization;
    std::string m_Range;
    std::string m_Cookie;
    // The page that sent the request, as the browser names it (commands refuse other sites).
    std::string m_Origin;
    std::string m_Upgrade;
    std::string m_WebSocketKey;
    std::string m_WebSocketProtocol;
    std::string m_Connection;
};

} // namespace tvx
