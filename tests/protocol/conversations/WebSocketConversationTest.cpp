// The WebSocket upgrade, frame reader and writer, and the JSON messages.
#include <gtest/gtest.h>

#include "foundation/ByteOrder.h"
#include "foundation/JsonObjectPtr.h"
#include "foundation/StickyPtr.h"
#include "tests/protocol/WebHostFixture.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CFakeConnectionObject;
using test::CStandInWebHandlers;
using test::CTestWebHost;

// A client frame: FIN, the opcode, the mask bit and key, the length in its shortest form (or the
// 64-bit form when asked), and the payload masked.
std::string ClientFrame(uint8_t byOpcode, const std::string& Payload, bool bLongForm = false)
{
    // The key travels in the frame in front of the payload, so the reader can undo the masking
    // with the same bytes.
    const uint8_t MASK[4] = {0x12, 0x34, 0x56, 0x78};
    std::string Frame(1, static_cast<char>(0x80 | byOpcode));
    uint64_t uiLength = Payload.size();
    // Below 126 the length fits in the second byte beside the mask bit. A payload of 200 bytes
    // takes the next form: 0xFE, then 0x00 0xC8, high byte first.
    if (uiLength < 126 && !bLongForm)
    {
        Frame += static_cast<char>(0x80 | uiLength);
    }
    else if (uiLength <= 0xFFFF && !bLongForm)
    {
        Frame += static_cast<char>(0x80 | 126);
        Frame += static_cast<char>(uiLength >> 8);
        Frame += static_cast<char>(uiLength & 0xFF);
    }
    else
    {
        // The marker 127 announces eight length bytes, highest first. The long form comes here
        // even for a short payload, which lets a test send a length that is not in its shortest
        // form.
        Frame += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i)
            Frame += static_cast<char>((uiLength >> (i * 8)) & 0xFF);
    }
    Frame.append(reinterpret_cast<const char*>(MASK), 4);
    // The key repeats every four bytes, counted from the start of the payload.
    for (size_t i = 0; i < Payload.size(); ++i)
        Frame += static_cast<char>(Payload[i] ^ MASK[i % 4]);
    return Frame;
}

class WebSocketConversationTest : public test::CWebHostTest
{
protected:
    // Upgrades and forgets the switching answer.
    void Upgrade()
    {
        // Connection names two tokens here, so the host has to find Upgrade inside a list instead
        // of comparing the whole value.
        Feed("GET /ws HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: tvx\r\n\r\n");
        // A fatal assertion in a helper leaves just the helper. The calling test goes on, and its
        // own checks then run on a host that has not switched.
        ASSERT_EQ(m_Host.m_iFormat, ecfWebSocket);
        // The mark moves behind the switching answer, so that later comparisons start with the
        // first frame.
        m_uiSeen = m_Connection->Output().size();
    }
};

TEST_F(WebSocketConversationTest, AcceptKeyOfTheRfcExample)
{
    std::string Key;
    // The key is used as text and is not decoded first: the answer is the Base64 form of a SHA-1
    // over that text and the protocol's fixed suffix.
    CWebSocketConversation::ComputeAcceptKey("dGhlIHNhbXBsZSBub25jZQ==", Key);
    EXPECT_EQ(Key, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(WebSocketConversationTest, UpgradeAnswerAndSwitch)
{
    Upgrade();
    // The whole output is compared, because Upgrade() has already moved the mark past this answer.
    EXPECT_EQ(m_Connection->Output(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                      "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                                      "Sec-WebSocket-Protocol: tvx\r\n\r\n");
    // After the switch the HTTP side holds no request any more, and the frame reader waits for its
    // first header.
    EXPECT_EQ(m_Host.GetHttpConversation()->GetRequest(), nullptr);
    EXPECT_EQ(m_Host.GetWebSocketConversation()->GetFrameState(), ewsfsHeader);
}

TEST_F(WebSocketConversationTest, UpgradeConditionsAreExact)
{
    const char* REQUESTS[] = {
        "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Protocol: "
        "tvx\r\n\r\n",
        "GET /ws HTTP/1.1\r\nConnection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Protocol: "
        "tvx\r\n\r\n",
        "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Protocol: "
        "chat\r\n\r\n",
    };
    for (const char* szRequest : REQUESTS)
    {
        // A new host for each request keeps the state left by one refusal out of the next.
        test::SFreshHost Fresh(szRequest);
        EXPECT_EQ(Fresh.m_Host.m_iFormat, ecfHttp) << szRequest;
        // Searching backwards from position 0 can match just at the start, so this checks how the
        // answer begins.
        EXPECT_EQ(Fresh.m_Connection->Output().rfind("HTTP/1.1 400 ", 0), 0u) << szRequest;
    }
}

TEST_F(WebSocketConversationTest, MaskedFrameByteByByteIsHandledOnce)
{
    Upgrade();
    std::string Frame = ClientFrame(1, "{ \"MessageType\":\"tvx:CookieMonitorIdentification\", "
                                       "\"CookieValue\":\"session-1\" }");
    // The loop stops one byte short. Nothing may reach the handlers until the last byte completes
    // the frame, although the header, key and payload were all split across reads.
    for (size_t i = 0; i + 1 < Frame.size(); ++i)
        Feed(Frame.substr(i, 1));
    EXPECT_TRUE(m_Handlers.Cookies().empty());
    Feed(Frame.substr(Frame.size() - 1));
    ASSERT_EQ(m_Handlers.Cookies().size(), 1u);
    EXPECT_EQ(m_Handlers.Cookies()[0], "session-1");
    std::string Welcome = "{ \"MessageType\":\"Welcome\", \"User\":\"operator\" }";
    // The server's frame has no mask bit and no key: 0x81, one length byte (46 here) and the plain
    // text.
    EXPECT_EQ(NewOutput(), std::string("\x81") + static_cast<char>(Welcome.size()) + Welcome);
    // The calls are kept for the second login below, where an unchanged count shows that the
    // configuration was not requested again.
    auto Calls = m_Handlers.Calls();
    EXPECT_EQ(Calls.back().m_Name, "CONFIGURATION");

    // A second login gets the welcome again, but the configuration only once.
    Feed(Frame);
    EXPECT_EQ(m_Handlers.Calls().size(), Calls.size());
}

TEST_F(WebSocketConversationTest, UnknownCookieIsRejectedAndOtherFramesIgnored)
{
    Upgrade();
    Feed(ClientFrame(1, "{ \"MessageType\":\"tvx:CookieMonitorIdentification\", \"CookieValue\":\"nope\" }"));
    std::string Rejected = "{ \"MessageType\":\"Cookie-Rejected\" }";
    // A rejected cookie does not end the conversation, so the frames that follow are still read on
    // the same connection.
    EXPECT_EQ(NewOutput(), std::string("\x81") + static_cast<char>(Rejected.size()) + Rejected);
    // Text that is no JSON, JSON without a type, an empty frame: nothing is sent.
    Feed(ClientFrame(1, "not json") + ClientFrame(1, "{ \"a\":1 }") + ClientFrame(1, "") +
         ClientFrame(1, "{ \"MessageType\":\"tvx:Alive\" }"));
    // The four frames came in one piece, so the empty output covers them all, including the valid
    // alive message, which gets no answer.
    EXPECT_EQ(NewOutput(), "");
    EXPECT_EQ(m_Host.GetWebSocketConversation()->GetFrameState(), ewsfsHeader);
    // A close frame is answered with its own status code, and the connection ends.
    Feed(ClientFrame(8, "\x03\xE8"));
    // 0x88 is a final close frame, 2 its payload length, and 0x03E8 the status 1000 that the
    // client sent, high byte first.
    EXPECT_EQ(NewOutput(), "\x88\x02\x03\xE8");
    EXPECT_TRUE(m_Host.m_bDisconnected);
}

TEST_F(WebSocketConversationTest, ControlFramesAndOpcodes)
{
    // The login goes into binary and continuation frames below. It must have no effect there,
    // which the check for empty cookies confirms.
    const std::string Login =
        "{ \"MessageType\":\"tvx:CookieMonitorIdentification\", \"CookieValue\":\"session-1\" }";
    // The texts with a zero byte carry an explicit length, since a plain literal would end at that
    // byte. "abc" stands in its own literal because its letters would otherwise be read as part of
    // the hex escape. The close codes are 0x03EA (1002) for broken protocol rules and 0x03F1
    // (1009) for a frame that is too big. The frame over the limit declares 0x01000000 bytes but
    // brings no payload, so the header alone has to lead to the close.
    const struct
    {
        const char* m_szName;
        std::string m_Frames;
        std::string m_Output;
        bool m_bEnded;
    } CASES[] = {
        {"ping with data", ClientFrame(9, "abc"),
         "\x8A\x03"
         "abc",
         false},
        {"empty ping", ClientFrame(9, ""), std::string("\x8A\x00", 2), false},
        {"pong, binary, continuation, login in a ping",
         ClientFrame(0xA, "x") + ClientFrame(2, Login) + ClientFrame(0, Login), "", false},
        {"empty close", ClientFrame(8, ""), std::string("\x88\x00", 2), true},
        {"reserved opcode", ClientFrame(3, "x"), "\x88\x02\x03\xEA", true},
        {"control frame over 125 bytes", ClientFrame(9, std::string(126, 'p')), "\x88\x02\x03\xEA", true},
        {"frame over the limit", std::string("\x81\xFF\x00\x00\x00\x00\x01\x00\x00\x00mask", 14),
         "\x88\x02\x03\xF1", true},
    };
    for (const auto& Case : CASES)
    {
        // Some rows end the connection, so each one needs its own upgraded host.
        test::SFreshHost Fresh(
            "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: tvx\r\n\r\n");
        // The size after the handshake is the starting point, which leaves just the answers to the
        // frames for the comparison.
        size_t uSeen = Fresh.m_Connection->Output().size();
        Fresh.m_Connection->Feed(Case.m_Frames);
        Fresh.m_Host.Conversation();
        EXPECT_EQ(Fresh.m_Connection->Output().substr(uSeen), Case.m_Output) << Case.m_szName;
        EXPECT_EQ(Fresh.m_Host.m_bDisconnected, Case.m_bEnded) << Case.m_szName;
        EXPECT_TRUE(Fresh.m_Handlers.Cookies().empty()) << Case.m_szName;
    }
    // Without a key there is no upgrade.
    test::SFreshHost NoKey("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                           "Sec-WebSocket-Protocol: tvx\r\n\r\n");
    EXPECT_EQ(NoKey.m_Connection->Output().rfind("HTTP/1.1 400 ", 0), 0u);
    EXPECT_NE(NoKey.m_Host.m_iFormat, ecfWebSocket);
}

TEST_F(WebSocketConversationTest, OurFramesCarryTheShortestLength)
{
    Upgrade();
    CWebSocketConversation* pWebSocket = m_Host.GetWebSocketConversation();
    // The rows sit on both sides of the length forms: 125 is the last one-byte length (0x7D),
    // 65535 the last 16-bit one, and 70000, which is 0x00011170, needs the 64-bit form.
    struct SCase
    {
        size_t m_uLength;
        std::string m_Header;
    };
    const SCase CASES[] = {
        {125, std::string("\x81\x7D", 2)},
        {200, std::string("\x81\x7E\x00\xC8", 4)},
        {65535, std::string("\x81\x7E\xFF\xFF", 4)},
        {70000, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
    };
    for (const SCase& Case : CASES)
    {
        std::string Payload(Case.m_uLength, 'p');
        const int iSendsBefore = m_Host.m_iRawSends;
        ASSERT_TRUE(pWebSocket->SendWebSocketFrame(1, reinterpret_cast<const uint8_t*>(Payload.data()),
                                                   Payload.size()));
        EXPECT_EQ(NewOutput(), Case.m_Header + Payload) << Case.m_uLength;
        // A frame leaves in one send, so concurrent senders cannot interleave header and payload.
        EXPECT_EQ(m_Host.m_iRawSends, iSendsBefore + 1) << Case.m_uLength;
    }
    EXPECT_TRUE(pWebSocket->SendWebSocketAlive());
    // The second byte 0x1D is 29, the length of the alive text.
    EXPECT_EQ(NewOutput(), std::string("\x81\x1D") + "{ \"MessageType\":\"tvx:Alive\" }");
}

TEST_F(WebSocketConversationTest, LengthOverTheLimitEndsTheConversation)
{
    struct SCase
    {
        const char* m_szName;
        std::string m_Header;
    };
    // 2^32 + 5 would pass as 5 if the length were cut to 32 bits.
    const SCase CASES[] = {
        {"just over", std::string("\x82\x7F\x00\x00\x00\x00\x00\x10\x00\x01", 10)},
        {"above 32 bits", std::string("\x82\x7F\x00\x00\x00\x01\x00\x00\x00\x05", 10)},
        {"top bit", std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x05", 10)},
    };
    for (const SCase& Case : CASES)
    {
        CStickyPtr<CFakeConnectionObject> Connection(new CFakeConnectionObject());
        CStandInWebHandlers Handlers;
        CTestWebHost Host(Connection.Get(), &Handlers);
        // Entering the mode directly skips the handshake, so the connection's input starts with
        // the frame header.
        Host.GetWebSocketConversation()->EnterWebSocketMode();
        // Five bytes follow the header. A reader that cut the length 2^32 + 5 to 5 would find a
        // complete frame here and carry on. The row "just over" declares 0x00100001, which is
        // 1048577.
        Connection->Feed(Case.m_Header + "hello");
        EXPECT_FALSE(Host.Conversation()) << Case.m_szName;
        EXPECT_TRUE(Host.m_bDisconnected) << Case.m_szName;
        EXPECT_TRUE(Connection->m_bDisconnected) << Case.m_szName;
    }
}

TEST_F(WebSocketConversationTest, LongFormLengthWithinTheLimitIsRead)
{
    Upgrade();
    // The length is far below 126 but is sent in eight bytes. The reader accepts that, and the
    // cookie value has to arrive whole.
    Feed(ClientFrame(1, "{ \"MessageType\":\"tvx:CookieMonitorIdentification\", \"CookieValue\":\"x\" }",
                     true));
    ASSERT_EQ(m_Handlers.Cookies().size(), 1u);
    EXPECT_EQ(m_Handlers.Cookies()[0], "x");
}

TEST_F(WebSocketConversationTest, JsonIsSentOnlyInWebSocketMode)
{
    CJSONObjectPtr Message;
    Message.SetMemberText(L"MessageType", L"tvx:Alive");
    // There was no upgrade, so sending reports failure and writes nothing into what is still an
    // HTTP connection.
    EXPECT_FALSE(m_Host.GetWebSocketConversation()->SendJsonOverWebSocket(Message));
    EXPECT_EQ(m_Connection->Output(), "");
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
