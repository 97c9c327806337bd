// The HTTP and RTSP reader and its responses, over an in-memory connection fed in pieces.
#include <gtest/gtest.h>

#include <utility>

#include "foundation/StickyPtr.h"
#include "tests/protocol/WebHostFixture.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::SWebCall;

// Cases with one exchange use the fixture's own host and connection. Those that loop over a table
// make a new SFreshHost per entry instead, so that an ended connection or a recorded call does not
// carry over into the next entry.
class HttpConversationTest : public test::CWebHostTest
{
protected:
    // Returns a copy: a list taken before a later Feed does not grow, so tests fetch it again
    // after feeding more.
    std::vector<SWebCall> Calls() { return m_Handlers.Calls(); }
};

// A HEAD reaches the handler under the name GET and differs only in the flag that tells whether to
// send a body. A start line without a version and lines ended by a bare line feed are accepted
// too.
TEST_F(HttpConversationTest, StartLinesGiveMethodAndUrl)
{
    struct SCase
    {
        const char* m_szRequest;
        const char* m_szName;
        const char* m_szUrl;
        bool m_bSendBody;
    };
    const SCase CASES[] = {
        {"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/index.html", true},
        {"HEAD /index.html HTTP/1.1\r\n\r\n", "GET", "/index.html", false},
        {"GET /no/version\r\n\r\n", "GET", "/no/version", true},
        {"GET /lf/only HTTP/1.1\nHost: a\n\n", "GET", "/lf/only", true},
    };
    for (const SCase& Case : CASES)
    {
        test::SFreshHost Fresh(Case.m_szRequest);
        auto Seen = Fresh.m_Handlers.Calls();
        // Stops the test here when no call was recorded, because the lines below index Seen[0].
        ASSERT_EQ(Seen.size(), 1u) << Case.m_szRequest;
        EXPECT_EQ(Seen[0].m_Name, Case.m_szName);
        EXPECT_EQ(Seen[0].m_Url, Case.m_szUrl);
        EXPECT_EQ(Seen[0].m_bFlag, Case.m_bSendBody);
        EXPECT_EQ(Fresh.m_Host.GetHttpConversation()->GetLastRequestUrl(), Case.m_szUrl);
    }
}

TEST_F(HttpConversationTest, ContentAnswerHasExactLengthAndHeadHasNoBody)
{
    // Both requests arrive in one piece. The handler's text "Hello /a" is 8 bytes, and the HEAD
    // answer must announce the same 8 without sending them.
    Feed("GET /a HTTP/1.1\r\n\r\nHEAD /a HTTP/1.1\r\n\r\n");
    const std::string Header =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\nCache-Control: "
        "no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n\r\n";
    // Comparing the whole output also catches stray bytes between the two answers or after the
    // last one.
    EXPECT_EQ(m_Connection->Output(), Header + "Hello /a" + Header);
    EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(HttpConversationTest, OverlongHeaderLineIsSkippedToItsEnd)
{
    // The tail of a line over the limit must not be read as a header of its own, even when it
    // arrives in small pieces.
    std::string Long = "X-Filler: " + std::string(HTTP_LINE_LIMIT - 10 - 1, 'a') + "Cookie: evil=1" +
                       std::string(3000, 'b') + "\r\n";
    // "X-Filler: " has 10 characters, so with HTTP_LINE_LIMIT - 11 letters behind it the text
    // "Cookie: evil=1" starts at offset HTTP_LINE_LIMIT - 1. A reader that dropped one full buffer
    // and began a new line there would take it for a header.
    m_Connection->m_iChunk = 37;
    m_Connection->Feed("GET /x HTTP/1.1\r\n" + Long + "Cookie: good=1\r\n\r\n");
    // Small pieces need many reads; the bound of 200 makes a reader that gets stuck fail the test
    // rather than hang it.
    for (int i = 0; i < 200 && Calls().empty(); ++i)
        m_Host.Conversation();
    auto Seen = Calls();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].m_Cookie, "good=1");
}

TEST_F(HttpConversationTest, HeaderNamesMatchInAnyCase)
{
    // No line break stands between "abc" and the second GET, so the length of 3 is the one thing
    // that separates them.
    Feed("POST /p HTTP/1.1\r\ncontent-length: 3\r\nCOOKIE:  id=1 \r\n\r\nabcGET /next HTTP/1.1\r\n\r\n");
    auto Seen = Calls();
    // The lower-case length frames the body, so "abc" is not read as the start of the next request.
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].m_Name, "POST");
    EXPECT_EQ(Seen[0].m_Body, "abc");
    EXPECT_EQ(Seen[1].m_Url, "/next");
}

// Requests that cannot be framed or served: answered with their status, nothing handed on, and the
// connection ended after the answer.
TEST_F(HttpConversationTest, RequestsThatCannotBeReadAreRefusedAndEndTheConnection)
{
    std::string Headers;
    // The loop runs up to and including HTTP_MAX_HEADER_LINES, which makes one line more than the
    // limit, for the first 431 case.
    for (int i = 0; i <= HTTP_MAX_HEADER_LINES; ++i)
        Headers += "X-" + std::to_string(i) + ": v\r\n";
    // The 400 entries are a space before the colon, a folded line, a line without a colon, two
    // lengths that differ, a length with a letter behind it, one beyond 64 bits, and an RTSP
    // request without CSeq. The chunked request is refused with 501, and the GET /b behind it must
    // not be served either.
    const struct
    {
        std::string m_Request;
        const char* m_szStatus;
    } CASES[] = {
        {"GET /a HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /a HTTP/1.1\r\n Host: x\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /a HTTP/1.1\r\nNoColon\r\n\r\n", "HTTP/1.1 400 "},
        {"POST /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400 "},
        {"POST /a HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", "HTTP/1.1 400 "},
        {"POST /a HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\nabc", "HTTP/1.1 400 "},
        {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET /b "
         "HTTP/1.1\r\n\r\n",
         "HTTP/1.1 501 "},
        {"PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 501 "},
        {"GET /" + std::string(HTTP_LINE_LIMIT, 'u') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 "},
        {"GET /a HTTP/1.1\r\n" + Headers + "\r\n", "HTTP/1.1 431 "},
        {"GET /a HTTP/1.1\r\nCookie: " + std::string(HTTP_LINE_LIMIT - 20, 'c') + "\r\n" +
             []
             {
                 std::string Many;
                 // Each line has 8 + HTTP_LINE_LIMIT - 20 characters, 12 below the limit, so no
                 // single line is too long and the 431 has to come from the header as a whole.
                 for (int i = 0; i < 40; ++i)
                     Many += "X-Long: " + std::string(HTTP_LINE_LIMIT - 20, 'l') + "\r\n";
                 return Many;
             }() +
             "\r\n",
         "HTTP/1.1 431 "},
        {"OPTIONS * RTSP/1.0\r\n\r\n", "RTSP/1.0 400 "},
    };
    for (const auto& Case : CASES)
    {
        test::SFreshHost Fresh(Case.m_Request);
        std::string Output = Fresh.m_Connection->Output();
        // rfind with position 0 can match at the very start only, which makes it a prefix test;
        // the other cases use it the same way.
        EXPECT_EQ(Output.rfind(Case.m_szStatus, 0), 0u) << Case.m_Request.substr(0, 80) << "\n" << Output;
        EXPECT_NE(Output.find("Connection: close\r\n"), std::string::npos) << Case.m_Request.substr(0, 80);
        // An empty list covers the refused request and also what was pipelined behind it.
        EXPECT_TRUE(Fresh.m_Handlers.Calls().empty()) << Case.m_Request.substr(0, 80);
        EXPECT_TRUE(Fresh.m_Host.m_bDisconnected) << Case.m_Request.substr(0, 80);
    }
}

// HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay. The Connection
// value is read as a list in any case, and close wins over keep-alive. One call where two requests
// were fed shows that the second was left unread although its bytes had already arrived.
TEST_F(HttpConversationTest, ConnectionCloseAndHttp10EndAfterTheResponse)
{
    const struct
    {
        const char* m_szRequests;
        size_t m_uCalls;
        bool m_bEnded;
    } CASES[] = {
        {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 1, true},
        {"GET /a HTTP/1.1\r\nConnection: Keep-Alive, CLOSE\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 1, true},
        {"GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n", 1, true},
        {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 2, false},
        {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 2, false},
    };
    for (const auto& Case : CASES)
    {
        test::SFreshHost Fresh(Case.m_szRequests);
        EXPECT_EQ(Fresh.m_Handlers.Calls().size(), Case.m_uCalls) << Case.m_szRequests;
        EXPECT_EQ(Fresh.m_Host.m_bDisconnected, Case.m_bEnded) << Case.m_szRequests;
        EXPECT_EQ(Fresh.m_Connection->Output().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << Case.m_szRequests;
    }
}

// A request pipelined behind a response that is still held is not read until that response has
// gone: the answers leave in the order asked, a HEAD's and a closing request's among them.
TEST_F(HttpConversationTest, RequestsBehindAHeldResponseWaitUntilItHasGone)
{
    const struct
    {
        // Fed behind a first GET /big3m, which m_uCalls counts as well: 3 calls are that one and
        // the two listed here. In the closing entry GET /b is never served, which leaves 2.
        const char* m_szAfter;
        size_t m_uCalls;
        bool m_bEnded;
    } CASES[] = {
        {"GET /a HTTP/1.1\r\n\r\nHEAD /a HTTP/1.1\r\n\r\n", 3, false},
        {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 2, true},
        {"GET /big3m HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 3, false},
    };
    for (const auto& Case : CASES)
    {
        // Starts without input, so that sends can be refused before the first request is read.
        test::SFreshHost Fresh("");
        Fresh.m_Connection->m_bRefuseSends = true;
        Fresh.m_Connection->Feed(std::string("GET /big3m HTTP/1.1\r\n\r\n") + Case.m_szAfter);
        Fresh.m_Host.Conversation();
        // Only the first request is read while its answer waits for room.
        EXPECT_EQ(Fresh.m_Handlers.Calls().size(), 1u) << Case.m_szAfter;
        EXPECT_EQ(Fresh.m_Connection->Output(), "") << Case.m_szAfter;
        EXPECT_TRUE(Fresh.m_Host.m_bInputHeld) << Case.m_szAfter;
        // While the answer is still held, reading on must do nothing and say so; otherwise the
        // next answer could overtake this one.
        EXPECT_FALSE(Fresh.m_Host.ReadOnAfterResponse()) << Case.m_szAfter;
        Fresh.m_Connection->m_bRefuseSends = false;
        // Each writable report sends what is held and reads on once nothing is (bounded: the
        // answers are a few pieces each).
        for (int i = 0; i < 200 && (Fresh.m_Host.m_bInputHeld || Fresh.m_Host.IsResponding()); ++i)
        {
            // Sending comes first: the step after it reads the next request only once nothing of
            // the previous answer is left.
            Fresh.m_Host.FinishEndAfterSending();
            Fresh.m_Host.ReadOnAfterResponse();
        }
        std::vector<SWebCall> Seen = Fresh.m_Handlers.Calls();
        ASSERT_EQ(Seen.size(), Case.m_uCalls) << Case.m_szAfter;
        // Each answer whole, in order: every head's length reaches exactly to the next head.
        const std::string Output = Fresh.m_Connection->Output();
        // uAt is the offset at which the next answer must begin. It moves past one head and its
        // body per call, so a missing, doubled or interleaved byte makes the next check fail.
        size_t uAt = 0;
        for (size_t uCall = 0; uCall < Seen.size(); ++uCall)
        {
            ASSERT_EQ(Output.compare(uAt, 9, "HTTP/1.1 "), 0) << Case.m_szAfter << " answer " << uCall;
            const size_t uHeadEnd = Output.find("\r\n\r\n", uAt);
            const size_t uLength = Output.find("Content-Length: ", uAt);
            // The search for the length may run on into a later answer or find nothing; both give
            // an offset beyond this head's end and fail here.
            ASSERT_LT(uLength, uHeadEnd) << Case.m_szAfter;
            // 16 is the length of "Content-Length: "; stoul stops at the carriage return behind
            // the digits.
            const size_t uBody = std::stoul(Output.substr(uLength + 16));
            // The 4 bytes are the blank line's "\r\n\r\n". For a HEAD the flag is false, and its
            // announced length is not added because no body follows.
            uAt = uHeadEnd + 4 + (Seen[uCall].m_bFlag ? uBody : 0);
        }
        // Nothing may follow the last answer.
        EXPECT_EQ(uAt, Output.size()) << Case.m_szAfter;
        EXPECT_EQ(Fresh.m_Host.m_bDisconnected, Case.m_bEnded) << Case.m_szAfter;
    }
}

TEST_F(HttpConversationTest, ExpectContinueIsAnsweredBeforeTheBody)
{
    Feed("POST /login HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer has to leave with the header alone read: a client that waits for it would
    // not send the body.
    EXPECT_EQ(NewOutput(), "HTTP/1.1 100 Continue\r\n\r\n");
    Feed("abc");
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].m_Body, "abc");
    EXPECT_EQ(NewOutput().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

    // A body too large to keep is refused before the client sends it.
    test::SFreshHost Large("POST /big HTTP/1.1\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
    // The 413 comes without a single body byte fed, and no 100 goes before it. The connection ends
    // here, while in BodyOverTheLimitIsDroppedWith413 the body is already there, is skipped, and
    // the next request is served.
    EXPECT_EQ(Large.m_Connection->Output().rfind("HTTP/1.1 413 ", 0), 0u);
    EXPECT_TRUE(Large.m_Host.m_bDisconnected);
}

TEST_F(HttpConversationTest, RtspCSeqAndInterleavedFrames)
{
    // A '$' frame between two requests is skipped by its length, even one that looks like a request.
    std::string Frame = std::string("$\x01\x00\x16", 4) + "OPTIONS * RTSP/1.0\r\n\r\n";
    // The frame is "$", a channel byte and a two-byte length, 0x0016 = 22, the size of the OPTIONS
    // text inside it. Its zero byte is why the string is built with an explicit size. Cutting
    // after 3 bytes leaves the length half read, so the reader has to wait for the fourth byte
    // before it can skip.
    Feed("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n" + Frame.substr(0, 3));
    Feed(Frame.substr(3) + "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    auto Seen = Calls();
    // A third call would be the OPTIONS from inside the frame.
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].m_iCSeq, 1);
    EXPECT_EQ(Seen[1].m_iCSeq, 2);
    // A method the reader does not know gets 501 with its own CSeq, and the conversation goes on.
    NewOutput();
    Feed("PAUSE rtsp://h/s RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    EXPECT_EQ(NewOutput(), "RTSP/1.0 501 Not Implemented\r\nCSeq: 4\r\nContent-Length: 0\r\n\r\n");
    // Without a CSeq the answer is 400, never another request's number.
    Feed("OPTIONS * RTSP/1.0\r\n\r\n");
    std::string Output = NewOutput();
    EXPECT_EQ(Output.rfind("RTSP/1.0 400 ", 0), 0u) << Output;
    EXPECT_EQ(Output.find("CSeq"), std::string::npos);
    // Still the two from before: neither PAUSE nor the request without a number reached a handler.
    EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(HttpConversationTest, ChunkedReplyIsDecodedForItsHandler)
{
    m_Host.m_bServerSide = false;
    m_Host.m_iFormat = ecfWebRequest1;
    // The tag selects the handler that gets the reply, so it has to be set before the reply is
    // fed.
    m_Host.GetHttpConversation()->GetOrCreateRequest()->m_iRequestTag = ehrtSocialNetwork1;
    // The chunked coding overrides the length of 3, which would have cut the body in the middle of
    // the first chunk's data. The piece ends after "hel", 3 of that chunk's 5 bytes, so nothing
    // may be handed on yet.
    Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5\r\nhel");
    EXPECT_TRUE(Calls().empty());
    // The second chunk's size is 6, for " world"; the extension behind the semicolon is ignored.
    // The chunk of size 0 ends the data, and the trailer line must not get into the body.
    Feed("lo\r\n6;name=value\r\n world\r\n0\r\nTrailer: x\r\n\r\n");
    auto Seen = Calls();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].m_Name, "SN1");
    EXPECT_EQ(Seen[0].m_Body, "hello world");
    EXPECT_FALSE(m_Host.m_bDisconnected);
}

TEST_F(HttpConversationTest, UploadMemoryGrowsAsTheBodyArrives)
{
    // Lets the extension accept the upload, so that the body is kept instead of dropped as too
    // large.
    m_Handlers.m_bExtensionTakes = true;
    Feed("POST /upload HTTP/1.1\r\nContent-Length: 50000000\r\n\r\n" + std::string(100000, 'u'));
    // 50000000 bytes are announced and 100000 have come. The buffer must hold those, but stay
    // within 524288 bytes, so the announced length alone does not reserve the memory.
    EXPECT_LE(m_Host.GetHttpConversation()->GetBody().GetSize(), 512 * 1024);
    EXPECT_GE(m_Host.GetHttpConversation()->GetBody().GetSize(), 100000);
}

TEST_F(HttpConversationTest, UrlStaysValidAcrossTheWebSocketUpgrade)
{
    Feed("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: tvx\r\n\r\n");
    // The upgrade changes the host's format while the request is being handled; the URL passed to
    // the upgrade handler must still be readable then.
    EXPECT_EQ(m_Host.m_iFormat, ecfWebSocket);
    ASSERT_EQ(m_Handlers.UpgradedUrls().size(), 1u);
    EXPECT_EQ(m_Handlers.UpgradedUrls()[0], "/ws");
}

TEST_F(HttpConversationTest, BodyInPiecesIsDispatchedOnceAfterItsLastByte)
{
    // The cut falls before the blank line that ends the header. The body then comes as 5, 2 and 2
    // bytes, and the call may happen only when the ninth is in.
    Feed("POST /userlogin HTTP/1.1\r\nContent-Length: 9\r\n");
    Feed("\r\nuser=");
    EXPECT_TRUE(Calls().empty());
    Feed("ab");
    EXPECT_TRUE(Calls().empty());
    Feed("cd");
    auto Seen = Calls();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].m_Body, "user=abcd");
}

TEST_F(HttpConversationTest, BodyOverTheLimitIsDroppedWith413)
{
    // One byte over the limit, the smallest body that has to be dropped.
    std::string Body(HTTP_BODY_IN_MEMORY_LIMIT + 1, 'z');
    Feed("POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body +
         "GET /after HTTP/1.1\r\n\r\n");
    auto Seen = Calls();
    // The extension is asked first and does not take the body. That /after is then read as a
    // request shows that the dropped body was skipped by exactly its length.
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].m_Name, "EXTENSION");
    EXPECT_EQ(Seen[1].m_Url, "/after");
    // 19 is "content too large" with 17 characters plus its line end.
    EXPECT_EQ(m_Connection->Output().rfind("HTTP/1.1 413 content too large\r\nContent-Type: text/plain\r\n"
                                           "Content-Length: 19\r\n\r\ncontent too large\r\n",
                                           0),
              0u);
}

TEST_F(HttpConversationTest, ExtensionKeepsALargeBody)
{
    m_Handlers.m_bExtensionTakes = true;
    std::string Body(10000, 'q');
    Feed("POST /upload HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + Body);
    auto Seen = Calls();
    // The body comes whole with the second of two calls, once the extension has agreed to take it.
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[1].m_Body, Body);
}

TEST_F(HttpConversationTest, RangeForms)
{
    struct SCase
    {
        const char* m_szRange;
        bool m_bFound;
        int64_t m_iFirst;
        int64_t m_iLength;
    };
    // A found range gives its first byte and its length: 100-199 is 199 - 100 + 1 = 100 bytes. An
    // open end gives length 0, and a suffix such as -500 gives a negative first byte, counted from
    // the end. Reversed, multiple or malformed ranges and other units count as not found and leave
    // zeros, but the request still reaches its handler.
    const SCase CASES[] = {
        {"bytes=100-199", true, 100, 100}, {"bytes=100-", true, 100, 0}, {"bytes=-500", true, -500, 500},
        {"bytes=9-3", false, 0, 0},        {"bytes=-0", false, 0, 0},    {"bytes=1-2,5-6", false, 0, 0},
        {"bytes=abc", false, 0, 0},        {"bytes=1-2-3", false, 0, 0}, {"BYTES=3-4", true, 3, 2},
        {"bytes=5", false, 0, 0},          {"items=1-2", false, 0, 0},   {"", false, 0, 0},
    };
    for (const SCase& Case : CASES)
    {
        test::SFreshHost Fresh(std::string("GET /f HTTP/1.1\r\nRange: ") + Case.m_szRange + "\r\n\r\n");
        auto Seen = Fresh.m_Handlers.Calls();
        ASSERT_EQ(Seen.size(), 1u);
        EXPECT_EQ(Seen[0].m_bRange, Case.m_bFound) << Case.m_szRange;
        EXPECT_EQ(Seen[0].m_iFirst, Case.m_iFirst) << Case.m_szRange;
        EXPECT_EQ(Seen[0].m_iLength, Case.m_iLength) << Case.m_szRange;
    }
}

TEST_F(HttpConversationTest, RangesAgainstTheContentSize)
{
    // 1000 bytes of content.
    const struct
    {
        // The last byte is 999. An end beyond it is cut, so 990-5000 gives 10 bytes, and a suffix
        // longer than the content starts at 0 and still gets 206. A start at 1000 or a suffix of 0
        // selects nothing and gets 416 with the size. Ranges that are reversed, multiple or not
        // numbers are ignored, and the whole content goes out with 200.
        const char* m_szRange;
        const char* m_szHead;
        int m_iBodyLength;
    } CASES[] = {
        {"bytes=100-199",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\nContent-Range: bytes 100-199/1000\r\n",
         100},
        {"bytes=900-",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\nContent-Range: bytes 900-999/1000\r\n",
         100},
        {"bytes=990-5000",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\nContent-Range: bytes 990-999/1000\r\n",
         10},
        {"bytes=-10",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\nContent-Range: bytes 990-999/1000\r\n",
         10},
        {"bytes=-5000",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-999/1000\r\n",
         1000},
        {"bytes=-0", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n", 0},
        {"bytes=1000-", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n", 0},
        {"bytes=9-3", "HTTP/1.1 200 OK\r\n", 1000},
        {"bytes=0-1,5-6", "HTTP/1.1 200 OK\r\n", 1000},
        {"bytes=x-y", "HTTP/1.1 200 OK\r\n", 1000},
    };
    for (const auto& Case : CASES)
    {
        test::SFreshHost Fresh(std::string("GET /file1k HTTP/1.1\r\nRange: ") + Case.m_szRange + "\r\n\r\n");
        std::string Output = Fresh.m_Connection->Output();
        EXPECT_EQ(Output.rfind(Case.m_szHead, 0), 0u) << Case.m_szRange << "\n" << Output;
        size_t uBody = Output.find("\r\n\r\n");
        ASSERT_NE(uBody, std::string::npos);
        // What follows the 4 bytes of the blank line is the body; for a 416 it is empty, and the
        // length must be announced as 0.
        EXPECT_EQ(Output.size() - uBody - 4, static_cast<size_t>(Case.m_iBodyLength)) << Case.m_szRange;
        EXPECT_NE(Output.find("Content-Length: " + std::to_string(Case.m_iBodyLength) + "\r\n"),
                  std::string::npos)
            << Case.m_szRange;
    }
}

TEST_F(HttpConversationTest, RtspRequestsSwitchFormatAndEchoCSeq)
{
    Feed("DESCRIBE rtsp://host:554/stream/1.sdp RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    EXPECT_EQ(m_Host.m_iFormat, ecfRtsp);
    auto Seen = Calls();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].m_Name, "DESCRIBE");
    // The handler gets the path alone, without scheme, host and port; the full form stays
    // available from GetRtspAbsoluteUrl.
    EXPECT_EQ(Seen[0].m_Url, "/stream/1.sdp");
    EXPECT_EQ(Seen[0].m_iCSeq, 7);
    EXPECT_EQ(m_Host.GetHttpConversation()->GetRtspAbsoluteUrl(), "rtsp://host:554/stream/1.sdp");
    EXPECT_EQ(m_Connection->Output().rfind("RTSP/1.0 200 OK\r\nCSeq: 7\r\n", 0), 0u);

    Feed("OPTIONS * RTSP/1.0\r\nCSeq: 8\r\n\r\nSETUP rtsp://host/stream/1.sdp/trackID=0 RTSP/1.0\r\nCSeq: "
         "9\r\n"
         "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n");
    Seen = Calls();
    ASSERT_EQ(Seen.size(), 3u);
    EXPECT_EQ(Seen[1].m_Url, "* RTSP/1.0");
    EXPECT_EQ(Seen[2].m_Url, "/stream/1.sdp/trackID=0");
    // For SETUP the recorded body is the value of the Transport header, as the request has no body
    // of its own.
    EXPECT_EQ(Seen[2].m_Body, "RTP/AVP;unicast;client_port=5000-5001");
    EXPECT_EQ(Seen[2].m_iCSeq, 9);
}

TEST_F(HttpConversationTest, RtspRepliesAndKeepAlives)
{
    CHttpConversation* pHttp = m_Host.GetHttpConversation();
    m_Host.m_bServerSide = false;
    EXPECT_TRUE(pHttp->SendRtspOptionsKeepAlive());
    EXPECT_EQ(m_Connection->Output(), "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    // Once set, the number adds a Session line to the reply sent next; the OPTIONS above went out
    // without one.
    pHttp->SetRtspSessionNumber(1234);
    // The extra header line brings its own line end, and the blank line that closes the reply is
    // added behind it.
    EXPECT_TRUE(pHttp->SendRtspReply("Range: npt=0-\r\n"));
    // Skips the keep-alive checked above: 20 bytes of start line, 9 of CSeq line and 2 of blank
    // line make 31.
    EXPECT_EQ(m_Connection->Output().substr(31),
              "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 1234\r\nRange: npt=0-\r\n\r\n");
    // A reply's Transport is its own: one without the field passes none on, not the previous reply's.
    Feed("RTSP/1.0 454 Session Not Found\r\nCSeq: 1\r\n\r\n"
         "RTSP/1.0 200 OK\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;server_port=6000-6001\r\n\r\n"
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
    auto Seen = Calls();
    // Also keeps the index into the three EXPECTED entries in range.
    ASSERT_EQ(Seen.size(), 3u);
    const std::pair<const char*, const char*> EXPECTED[] = {
        {"454", ""}, {"200", "RTP/AVP;unicast;server_port=6000-6001"}, {"200", ""}};
    for (size_t i = 0; i < Seen.size(); ++i)
    {
        EXPECT_EQ(Seen[i].m_Name, "REPLY");
        // For a reply the status code is recorded in the URL's place and the Transport value in
        // the body's.
        EXPECT_EQ(Seen[i].m_Url, EXPECTED[i].first) << i;
        EXPECT_EQ(Seen[i].m_Body, EXPECTED[i].second) << i;
    }
}

TEST_F(HttpConversationTest, HeadKeepAliveReplyBodyIsNotAwaited)
{
    CHttpConversation* pHttp = m_Host.GetHttpConversation();
    // Sending the HEAD is what tells the reader that the next reply has no body, whatever length
    // it announces.
    EXPECT_TRUE(pHttp->SendHttpHeadKeepAlive());
    EXPECT_EQ(m_Connection->Output(), "HEAD / HTTP/1.1\r\nHost: example.test\r\n\r\n");
    Feed("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n");
    // The reply was consumed without waiting for 500 bytes: the reader is back at the header.
    ASSERT_NE(pHttp->GetRequest(), nullptr);
    EXPECT_EQ(pHttp->GetRequest()->m_ehttpoCurrentObject, ehttpoHeader);
    // The exception held for that one reply; the body of a later one is awaited again.
    EXPECT_TRUE(pHttp->GetRequest()->m_bBodyExpected);
}

TEST_F(HttpConversationTest, SocialNetworkReplyGoesToItsHandler)
{
    m_Host.m_iFormat = ecfWebRequest1;
    m_Host.GetHttpConversation()->GetOrCreateRequest()->m_iRequestTag = ehrtSocialNetwork1;
    // The 5 bytes include the line feed, which must reach the handler as part of the body.
    Feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n<a/>\n");
    auto Seen = Calls();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].m_Name, "SN1");
    EXPECT_EQ(Seen[0].m_Body, "<a/>\n");
}

TEST_F(HttpConversationTest, PagesEscapeWhatTheyInsert)
{
    CHttpConversation* pHttp = m_Host.GetHttpConversation();
    EXPECT_TRUE(pHttp->SendHtmlErrorPage("<script>alert('x')</script>", true));
    std::string Output = m_Connection->Output();
    EXPECT_EQ(Output.find("<script>"), std::string::npos);
    EXPECT_NE(Output.find("Error: &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</h1>"), std::string::npos);

    // The address goes into an attribute in single quotes, so an apostrophe left as it is would
    // end the attribute early; the closing bracket has to be escaped as well.
    EXPECT_TRUE(pHttp->SendHtmlRedirectPage(3, "/x'/><script>", true));
    Output = m_Connection->Output();
    EXPECT_NE(Output.find("content='3;url=/x&#39;/&gt;&lt;script&gt;'/>"), std::string::npos);

    m_Host.m_PeerAddress = "<b>";
    m_Handlers.m_ApplicationName = L"A&B";
    EXPECT_TRUE(pHttp->SendStatusPage(false));
    Output = m_Connection->Output();
    // HEAD: the header announces the page, no body follows.
    size_t uHeader = Output.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: ");
    // The output still holds the two earlier pages, which is why the last matching header is
    // looked up from the end.
    ASSERT_NE(uHeader, std::string::npos);
    EXPECT_EQ(Output.substr(Output.size() - 4), "\r\n\r\n");
    // Searching from uHeader leaves the earlier pages' headers out of the check.
    EXPECT_EQ(Output.find("Cache-Control", uHeader), std::string::npos);
}

TEST_F(HttpConversationTest, UploadProgressByContextNumber)
{
    CHttpConversation* pHttp = m_Host.GetHttpConversation();
    // Starts at a value that is no percentage, so the 25 below must have been written by the call.
    int iPercent = -1;
    // 50 of 200 announced bytes have arrived, which is 25 percent, and the upload stays unfinished
    // while it is asked about.
    Feed("POST /upload?context_id=42 HTTP/1.1\r\nContent-Length: 200\r\n\r\n" + std::string(50, 'x'));
    EXPECT_TRUE(pHttp->GetWebContextId(42, iPercent));
    EXPECT_EQ(iPercent, 25);
    // The upload is found under the context's own number as well as under the context_id from the
    // URL; a number that is neither gives false.
    EXPECT_TRUE(pHttp->GetWebContextId(m_Host.m_iContextId, iPercent));
    EXPECT_FALSE(pHttp->GetWebContextId(41, iPercent));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
