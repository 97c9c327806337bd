// The HTTP and RTSP reader and its responses, over an in-memory connection fed in pieces.
#include <gtest/gtest.h>

#include "foundation/StickyPtr.h"
#include "tests/protocol/WebHostFixture.h"

namespace tvx
{
namespace
{

using test::SWebCall;

// Feed supplies input, m_Handlers records the calls made and m_Connection keeps what was sent.
// Both records grow throughout a test, so counts and offsets taken after a second Feed include the
// earlier ones.
class HttpConversationTest : public test::CWebHostTest
{
protected:
    std::vector<SWebCall> Calls() { return m_Handlers.Calls(); }
};

TEST_F(HttpConversationTest, StartLinesGiveMethodAndUrl)
{
    struct SCase
    {
        const char* m_szRequest;
        const char* m_szName;
        const char* m_szUrl;
        bool m_bSendBody;
    };
    // HEAD is reported under the name "GET" with the send-body flag false, so the flag and not the
    // name tells the two apart. A missing version and bare line feeds are accepted too.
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
        ASSERT_EQ(Seen.size(), 1u) << Case.m_szRequest;
        EXPECT_EQ(Seen[0].m_Name, Case.m_szName);
        EXPECT_EQ(Seen[0].m_Url, Case.m_szUrl);
        EXPECT_EQ(Seen[0].m_bFlag, Case.m_bSendBody);
        EXPECT_EQ(Fresh.m_Host.GetHttpConversation()->GetLastRequestUrl(), Case.m_szUrl);
    }
}

TEST_F(HttpConversationTest, ContentAnswerHasExactLengthAndHeadHasNoBody)
{
    // Both requests arrive in one feed, so the reader must go on to the second without new input.
    // "Hello /a" is 8 bytes, and the HEAD answer still announces 8.
    Feed("GET /a HTTP/1.1\r\n\r\nHEAD /a HTTP/1.1\r\n\r\n");
    const std::string Header =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\nCache-Control: "
        "no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n\r\n";
    EXPECT_EQ(m_Connection->Output(), Header + "Hello /a" + Header);
    EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(HttpConversationTest, OverlongHeaderLineIsSkippedToItsEnd)
{
    // The tail of a line over the limit must not be read as a header of its own, even when it
    // arrives in small pieces.
    std::string Long = "X-Filler: " + std::string(HTTP_LINE_LIMIT - 10 - 1, 'a') + "Cookie: evil=1" +
                       std::string(3000, 'b') + "\r\n";
    // "X-Filler: " and HTTP_LINE_LIMIT - 11 letters put "Cookie: evil=1" at offset HTTP_LINE_LIMIT
    // - 1, where a reader that cut the line at its limit might start a new one. Chunks of 37 bytes
    // spread the skipped tail over many reads.
    m_Connection->m_iChunk = 37;
    m_Connection->Feed("GET /x HTTP/1.1\r\n" + Long + "Cookie: good=1\r\n\r\n");
    for (int i = 0; i < 200 && Calls().empty(); ++i)
        m_Host.Conversation();
    auto Seen = Calls();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].m_Cookie, "good=1");
}

TEST_F(HttpConversationTest, HeaderNamesAreCaseSensitive)
{
    // If the lower-case name were honoured, the three bytes "GET" would be taken as the body and
    // the second request would be lost.
    Feed("POST /p HTTP/1.1\r\ncontent-length: 3\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    auto Seen = Calls();
    // Without a recognised length the POST has no body; "GET /next" is the next request.
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].m_Name, "POST");
    EXPECT_EQ(Seen[0].m_Body, "");
    EXPECT_EQ(Seen[1].m_Url, "/next");
}

TEST_F(HttpConversationTest, BodyInPiecesIsDispatchedOnceAfterItsLastByte)
{
    // The nine bytes come as 5 + 2 + 2, and the blank line that ends the header arrives in the
    // second feed, together with the first part of the body.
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
    std::string Body(HTTP_BODY_IN_MEMORY_LIMIT + 1, 'z');
    Feed("POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body +
         "GET /after HTTP/1.1\r\n\r\n");
    auto Seen = Calls();
    ASSERT_EQ(Seen.size(), 2u);
    // The extension handler is still offered the request, and since it does not take it here the
    // answer is 413. Seeing /after next shows that exactly the announced bytes were dropped.
    EXPECT_EQ(Seen[0].m_Name, "EXTENSION");
    EXPECT_EQ(Seen[1].m_Url, "/after");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The 19 is 17 characters of text plus CR LF.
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
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[1].m_Body, Body);
}

TEST_F(HttpConversationTest, HugeContentLengthSaturatesAndIsRefused)
{
    m_Handlers.m_bExtensionTakes = true;
    // The number does not fit even 64 bits, so it must stop at INT32_MAX rather than wrap to a
    // small or negative length. Only three body bytes follow, which keeps the request current for
    // the checks below.
    Feed("POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\nabc");
    SHttpRequest* pRequest = m_Host.GetHttpConversation()->GetRequest();
    ASSERT_NE(pRequest, nullptr);
    EXPECT_EQ(pRequest->m_iContentLength, INT32_MAX);
    EXPECT_FALSE(pRequest->m_bContentAccepted);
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
    // Both ends count, so 100-199 gives 199 - 100 + 1 = 100 bytes. The open "100-" and the
    // reversed "9-3" both give length 0. A suffix range has a negative first position, -500, with
    // length 500. Without a dash, or with another unit, no range is reported.
    const SCase CASES[] = {
        {"bytes=100-199", true, 100, 100},
        {"bytes=100-", true, 100, 0},
        {"bytes=-500", true, -500, 500},
        {"bytes=9-3", true, 9, 0},
        {"bytes=5", false, 0, 0},
        {"items=1-2", false, 0, 0},
        {"", false, 0, 0},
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

TEST_F(HttpConversationTest, RtspRequestsSwitchFormatAndEchoCSeq)
{
    // The handler sees only the path, while the conversation keeps the full address for
    // GetRtspAbsoluteUrl.
    Feed("DESCRIBE rtsp://host:554/stream/1.sdp RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    EXPECT_EQ(m_Host.m_iFormat, ecfRtsp);
    auto Seen = Calls();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].m_Name, "DESCRIBE");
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
    // This SETUP has no body; the recorded m_Body holds its Transport value instead.
    EXPECT_EQ(Seen[2].m_Body, "RTP/AVP;unicast;client_port=5000-5001");
    EXPECT_EQ(Seen[2].m_iCSeq, 9);
}

TEST_F(HttpConversationTest, RtspRepliesAndKeepAlives)
{
    CHttpConversation* pHttp = m_Host.GetHttpConversation();
    m_Host.m_bServerSide = false;
    EXPECT_TRUE(pHttp->SendRtspOptionsKeepAlive());
    EXPECT_EQ(m_Connection->Output(), "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    pHttp->SetRtspSessionNumber(1234);
    EXPECT_TRUE(pHttp->SendRtspReply("Range: npt=0-\r\n"));
    // Offset 31 skips the keep-alive already in the output: 20 bytes of request line, 9 of CSeq
    // and 2 of blank line.
    EXPECT_EQ(m_Connection->Output().substr(31),
              "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 1234\r\nRange: npt=0-\r\n\r\n");
    Feed("RTSP/1.0 454 Session Not Found\r\nCSeq: 1\r\n\r\n");
    auto Seen = Calls();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].m_Name, "REPLY");
    EXPECT_EQ(Seen[0].m_Url, "454");
}

TEST_F(HttpConversationTest, HeadKeepAliveReplyBodyIsNotAwaited)
{
    CHttpConversation* pHttp = m_Host.GetHttpConversation();
    EXPECT_TRUE(pHttp->SendHttpHeadKeepAlive());
    EXPECT_EQ(m_Connection->Output(), "HEAD / HTTP/1.1\r\nHost: example.test\r\n\r\n");
    // A reply to HEAD may state the length a GET would have, but no body comes; waiting for 500
    // bytes would swallow the replies after it.
    Feed("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n");
    // The reply was consumed without waiting for 500 bytes: the reader is back at the header.
    ASSERT_NE(pHttp->GetRequest(), nullptr);
    EXPECT_EQ(pHttp->GetRequest()->m_ehttpoCurrentObject, ehttpoHeader);
    EXPECT_TRUE(pHttp->GetRequest()->m_bBodyExpected);
}

TEST_F(HttpConversationTest, SocialNetworkReplyGoesToItsHandler)
{
    m_Host.m_iFormat = ecfWebRequest1;
    // The tag picks the handler for a reply, so it must be on the request before the reply
    // arrives. Nothing has been read yet, hence the call that creates the request if needed.
    m_Host.GetHttpConversation()->GetOrCreateRequest()->m_iRequestTag = ehrtSocialNetwork1;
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

    EXPECT_TRUE(pHttp->SendHtmlRedirectPage(3, "/x'/><script>", true));
    Output = m_Connection->Output();
    // The single quote has to become &#39;, or it would close the content attribute early.
    EXPECT_NE(Output.find("content='3;url=/x&#39;/&gt;&lt;script&gt;'/>"), std::string::npos);

    m_Host.m_PeerAddress = "<b>";
    m_Handlers.m_ApplicationName = L"A&B";
    EXPECT_TRUE(pHttp->SendStatusPage(false));
    Output = m_Connection->Output();
    // HEAD: the header announces the page, no body follows.
    size_t uHeader = Output.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: ");
    ASSERT_NE(uHeader, std::string::npos);
    EXPECT_EQ(Output.substr(Output.size() - 4), "\r\n\r\n");
    EXPECT_EQ(Output.find("Cache-Control", uHeader), std::string::npos);
}

TEST_F(HttpConversationTest, UploadProgressByContextNumber)
{
    CHttpConversation* pHttp = m_Host.GetHttpConversation();
    int iPercent = -1;
    // 50 of 200 bytes have arrived, so the progress is 50 * 100 / 200 = 25. The unfinished body
    // keeps the request alive, and the number 42 comes from context_id in its URL.
    Feed("POST /upload?context_id=42 HTTP/1.1\r\nContent-Length: 200\r\n\r\n" + std::string(50, 'x'));
    EXPECT_TRUE(pHttp->GetWebContextId(42, iPercent));
    EXPECT_EQ(iPercent, 25);
    EXPECT_TRUE(pHttp->GetWebContextId(m_Host.m_iContextId, iPercent));
    EXPECT_FALSE(pHttp->GetWebContextId(41, iPercent));
}

} // namespace
} // namespace tvx
