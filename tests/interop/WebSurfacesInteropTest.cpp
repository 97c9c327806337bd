// The web and streaming surfaces against real clients on loopback: curl for HTTP and RTSP,
// python3-websockets for WebSocket, rtmpdump for RTMP, and Python sockets as GPS trackers over
// TCP and UDP.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/foundation/ShellCommand.h"
#include "tests/interop/WebLoopbackServer.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CStandInWebHandlers;
using test::CWebLoopbackServer;
using test::HasProgram;
using test::RunShell;

// Each test gets its own handlers, server and port, so the call log starts empty and positions in
// it can be checked exactly. The log is not cleared between two client runs of one test, so later
// entries follow the earlier ones.
class WebSurfacesInteropTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Port 0 means the server did not start. The fatal assertion in SetUp makes GoogleTest
        // skip the test body, so no client is run against an address that does not exist.
        m_iPort = m_Server.Start();
        ASSERT_NE(m_iPort, 0);
        m_Base = "127.0.0.1:" + std::to_string(m_iPort);
    }

    CStandInWebHandlers m_Handlers;
    // The server is given the address of m_Handlers, so it must be declared after it: members are
    // destroyed in reverse order, and the server then goes while its handlers still exist.
    CWebLoopbackServer m_Server{&m_Handlers};
    int m_iPort = 0;
    std::string m_Base;
};

TEST_F(WebSurfacesInteropTest, CurlTwoUrlsOnOneConnectionAndHead)
{
    if (!HasProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    // Starts at -1, so a run that never sets the exit status cannot pass for a success.
    int iExit = -1;
    // num_connects is the number of new connections a transfer needed. It is printed after each
    // body, so "|1" followed by "|0" shows the first connection being used again.
    std::string Output = RunShell("timeout 20 curl -s -S --max-time 10 -w '|%{num_connects}' http://" +
                                      m_Base + "/first http://" + m_Base + "/second",
                                  &iExit);
    ASSERT_EQ(iExit, 0) << Output;
    // The body is exactly as long as announced, or curl would wait or complain; the second URL
    // reused the first connection.
    EXPECT_EQ(Output, "Hello /first|1Hello /second|0");
    EXPECT_EQ(m_Server.GetAcceptedCount(), 1);

    Output = RunShell("timeout 20 curl -s -S --max-time 10 -I http://" + m_Base + "/head", &iExit);
    ASSERT_EQ(iExit, 0) << Output;
    EXPECT_NE(Output.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    // HEAD announces the length of the body that GET would send: "Hello /head" has 11 characters.
    EXPECT_NE(Output.find("Content-Length: 11\r\n"), std::string::npos);
    auto Calls = m_Handlers.Calls();
    // The two GET requests of the first curl run come before the HEAD request, which is therefore
    // entry 2 and must carry a false flag.
    ASSERT_EQ(Calls.size(), 3u);
    EXPECT_FALSE(Calls[2].m_bFlag);
}

TEST_F(WebSurfacesInteropTest, CurlCookiesAndRanges)
{
    if (!HasProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    struct SCase
    {
        const char* m_szRange;
        int64_t m_iFirst;
        int64_t m_iLength;
    };
    // The three forms of a byte range. "100-199" includes both ends, so its length is 199 - 100 +
    // 1 = 100; "-500" asks for the last 500 bytes and arrives as a negative first position; "7-"
    // has no end, which is reported as length 0.
    const SCase CASES[] = {{"100-199", 100, 100}, {"-500", -500, 500}, {"7-", 7, 0}};
    for (const SCase& Case : CASES)
    {
        int iExit = -1;
        std::string Output = RunShell("timeout 20 curl -s -S --max-time 10 -b 'id=abc; lang=en' -r " +
                                          std::string(Case.m_szRange) + " http://" + m_Base + "/file",
                                      &iExit);
        ASSERT_EQ(iExit, 0) << Output;
        // The log grows with each pass of the loop, so the request just made is the last entry.
        auto Calls = m_Handlers.Calls();
        ASSERT_FALSE(Calls.empty());
        EXPECT_EQ(Calls.back().m_Cookie, "id=abc; lang=en");
        EXPECT_TRUE(Calls.back().m_bRange) << Case.m_szRange;
        EXPECT_EQ(Calls.back().m_iFirst, Case.m_iFirst) << Case.m_szRange;
        EXPECT_EQ(Calls.back().m_iLength, Case.m_iLength) << Case.m_szRange;
    }
}

TEST_F(WebSurfacesInteropTest, CurlPostBodies)
{
    if (!HasProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    int iExit = -1;
    // The shell builds a body of 5000 letters, turning the zero bytes into "a" because an argument
    // cannot hold zero bytes. The empty Expect header stops curl from asking for permission before
    // it sends a large body, and the answer's body is thrown away so that only the status is
    // printed.
    std::string Output =
        RunShell("timeout 20 curl -s -S --max-time 10 -H 'Expect:' -o /dev/null -w '%{http_code}' "
                 "--data-binary \"$(head -c 5000 /dev/zero | tr '\\0' a)\" http://" +
                     m_Base + "/big",
                 &iExit);
    ASSERT_EQ(iExit, 0) << Output;
    EXPECT_EQ(Output, "413");
    Output = RunShell(
        "timeout 20 curl -s -S --max-time 10 -w '|%{http_code}' --data-binary 'user=a&pass=b' http://" +
            m_Base + "/userlogin",
        &iExit);
    ASSERT_EQ(iExit, 0) << Output;
    // The body of the answer comes first, then the status added by -w. This small form passes
    // where the 5000-byte body was refused with 413.
    EXPECT_EQ(Output, "OK\r\n|200");
    EXPECT_EQ(m_Handlers.Calls().back().m_Body, "user=a&pass=b");
}

// The literal is raw, so the backslash sequences reach Python unchanged. One recv may bring only
// part of the answer, so the script reads up to the blank line, takes Content-Length from the
// header and then reads until the body has that length. It prints the status line, the CSeq line
// and the third line of the body.
const char RTSP_DESCRIBE_CLIENT[] = R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
s.sendall(b'DESCRIBE rtsp://127.0.0.1/stream/1.sdp RTSP/1.0\r\nCSeq: 41\r\nAccept: application/sdp\r\n\r\n')
data = b''
while b'\r\n\r\n' not in data:
    data += s.recv(1000)
head, body = data.split(b'\r\n\r\n', 1)
lines = head.decode().split('\r\n')
length = int([l for l in lines if l.startswith('Content-Length: ')][0].split(' ')[1])
while len(body) < length:
    body += s.recv(1000)
print(lines[0], [l for l in lines if l.startswith('CSeq: ')][0], body.decode().split('\r\n')[2])
)";

TEST_F(WebSurfacesInteropTest, RtspOptionsAndDescribeGetTheirCSeq)
{
    if (!HasProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    int iExit = -1;
    // curl's RTSP requests are OPTIONS by default; it fails unless every answer carries the CSeq of
    // its request (the second transfer numbers its own).
    std::string Output = RunShell("timeout 20 curl -s -S --max-time 10 -i rtsp://" + m_Base +
                                      "/stream/1.sdp rtsp://" + m_Base + "/stream/2.sdp",
                                  &iExit);
    ASSERT_EQ(iExit, 0) << Output;
    EXPECT_NE(Output.find("CSeq: 1\r\n"), std::string::npos) << Output;
    // DESCRIBE, which curl's command line cannot send, from a small Python client.
    Output = RunShell("timeout 30 /usr/bin/python3 -u -c \"$(cat <<'EOF'\n" +
                          std::string(RTSP_DESCRIBE_CLIENT) + "\nEOF\n)\" " + std::to_string(m_iPort),
                      &iExit);
    ASSERT_EQ(iExit, 0) << Output;
    EXPECT_EQ(Output, "RTSP/1.0 200 OK CSeq: 41 s=TVX\n");
    auto Calls = m_Handlers.Calls();
    // curl sent one OPTIONS for each of its two URLs, so DESCRIBE is the third call. The handler
    // sees only the path of the URL, without scheme and host.
    ASSERT_EQ(Calls.size(), 3u);
    EXPECT_EQ(Calls[0].m_Name, "OPTIONS");
    EXPECT_EQ(Calls[2].m_Name, "DESCRIBE");
    EXPECT_EQ(Calls[2].m_Url, "/stream/1.sdp");
}

// The engine does not answer a close frame, so the client is told not to wait long for it.
const char WEBSOCKET_CLIENT[] = R"(
import asyncio, json, sys, websockets
async def main(port):
    async with websockets.connect('ws://127.0.0.1:%d/ws' % port, subprotocols=['tvx'], max_size=2**20,
                                  close_timeout=0.5) as ws:
        print('protocol', ws.subprotocol)
        await ws.send(json.dumps({'MessageType': 'tvx:Alive'}))
        await ws.send(json.dumps({'MessageType': 'tvx:CookieMonitorIdentification', 'CookieValue': 'session-1'}))
        for i in range(3):
            m = await asyncio.wait_for(ws.recv(), 10)
            print('message', len(m), m[:40] if len(m) < 100 else m[:1])
asyncio.run(main(int(sys.argv[1])))
)";

TEST_F(WebSurfacesInteropTest, PythonWebSocketsClient)
{
    // No exit status is asked for here: a failed import is recognised by the word "Error" in
    // Python's traceback.
    if (RunShell("/usr/bin/python3 -c 'import websockets'").find("Error") != std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    std::string Sent;
    // The server side sends both frames from inside this callback, during the client's run. The
    // sizes select different length encodings of WebSocket: 200 is above 125 and needs the 16-bit
    // length, 70000 is above 65535 and needs the 64-bit one.
    m_Handlers.m_OnConfiguration = [&Sent](IWebConversationHost* pContext)
    {
        std::string Small(200, 's');
        std::string Large(70000, 'L');
        CWebSocketConversation* pWebSocket = pContext->GetWebSocketConversation();
        Sent +=
            pWebSocket->SendWebSocketFrame(1, reinterpret_cast<const uint8_t*>(Small.data()), Small.size())
                ? "small sent "
                : "small refused ";
        Sent +=
            pWebSocket->SendWebSocketFrame(1, reinterpret_cast<const uint8_t*>(Large.data()), Large.size())
                ? "large sent"
                : "large refused";
    };
    int iExit = -1;
    // The quoted EOF keeps the shell from expanding anything in the script, and the double quotes
    // around the substitution pass it to Python as one argument. The port after it becomes
    // sys.argv[1].
    std::string Output = RunShell("timeout 30 /usr/bin/python3 -u -c \"$(cat <<'EOF'\n" +
                                      std::string(WEBSOCKET_CLIENT) + "\nEOF\n)\" " + std::to_string(m_iPort),
                                  &iExit);
    ASSERT_EQ(iExit, 0) << Output;
    // The client prints the first 40 characters of a message shorter than 100 and only the first
    // character of a longer one. The Welcome message has to arrive before the two frames of the
    // callback, in the order they were sent.
    EXPECT_EQ(Output,
              "protocol tvx\nmessage 46 { \"MessageType\":\"Welcome\", \"User\":\"opera\nmessage 200 s\n"
              "message 70000 L\n");
    // The client sent two messages, but only the identification carries a cookie value; the Alive
    // message must not add an entry.
    ASSERT_EQ(m_Handlers.Cookies().size(), 1u);
    EXPECT_EQ(m_Handlers.Cookies()[0], "session-1");
}

// A handshake written by hand, since the frame that follows is one a proper client library would
// not send. Byte 0x81 is a final text frame; 0xFF sets the mask bit and the length code 127, which
// announces a 64-bit big-endian length.
const char OVERSIZED_FRAME_CLIENT[] = R"(
import base64, os, socket, struct, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(('GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n'
           'Sec-WebSocket-Key: %s\r\nSec-WebSocket-Protocol: tvx\r\nSec-WebSocket-Version: 13\r\n\r\n' % key).encode())
answer = b''
while b'\r\n\r\n' not in answer:
    answer += s.recv(1000)
print(answer.split(b'\r\n')[0].decode())
# 2**32 + 5: cut to 32 bits it would look like a 5-byte frame.
s.sendall(bytes([0x81, 0xFF]) + struct.pack('>Q', 2**32 + 5) + b'\0\0\0\0' + b'hello')
# Close code 1009 (too big), then the end of the connection.
print(s.recv(100).hex())
print('closed' if s.recv(100) == b'' else 'open')
)";

// The script needs only Python's standard library, so there is no check for an installed package.
TEST_F(WebSurfacesInteropTest, WebSocketLengthOverTheLimitClosesTheConnection)
{
    int iExit = -1;
    std::string Output =
        RunShell("timeout 30 /usr/bin/python3 -u -c \"$(cat <<'EOF'\n" + std::string(OVERSIZED_FRAME_CLIENT) +
                     "\nEOF\n)\" " + std::to_string(m_iPort),
                 &iExit);
    ASSERT_EQ(iExit, 0) << Output;
    EXPECT_EQ(Output, "HTTP/1.1 101 Switching Protocols\n880203f1\nclosed\n");
}

// The exit status is not checked, because without media the client cannot end its download
// normally. The test relies on the handler's log and on the verbose output instead.
TEST_F(WebSurfacesInteropTest, RtmpdumpHandshakeAndConnect)
{
    if (!HasProgram("rtmpdump"))
        GTEST_SKIP() << "rtmpdump is not installed";
    // No media follows, so rtmpdump gives up after its one-second time-out.
    std::string Output =
        RunShell("timeout 30 rtmpdump -V -m 1 -r rtmp://" + m_Base + "/live/stream -o /dev/null");
    auto Calls = m_Handlers.Calls();
    ASSERT_FALSE(Calls.empty()) << Output;
    EXPECT_EQ(Calls[0].m_Name, "RTMP 20");
    EXPECT_EQ(Calls[0].m_Url, "connect");
    // The application name is the first part of the URL's path, "live", without the stream name.
    EXPECT_EQ(Calls[0].m_Body, "live");
    EXPECT_NE(Output.find("fmsVer"), std::string::npos) << Output;
    EXPECT_NE(Output.find("FMS/3,5,7,7009"), std::string::npos) << Output;
    EXPECT_NE(Output.find("NetConnection.Connect.Success"), std::string::npos) << Output;
    EXPECT_NE(Output.find("3,5,7,7009"), std::string::npos) << Output;
}

// Both TCP sentences go out in a single send, so the server has to find the end of the first one
// itself. The UDP part repeats the first sentence to the datagram port, given as the second
// argument.
const char TRACKER_CLIENT[] = R"(
import socket, sys
v1 = b'*HQ,4106010001,V1,121314,A,2233.4500,N,11400.9000,E,0.00,0,150116,FFFFFBFF#'
v4 = b'*HQ,4106010002,V4,CK,31,7,85,101010,A,2233.4500,S,11400.9000,W,0.00,0,010203,FFFFFBFF#'
t = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
t.sendall(v1 + v4)
print('tcp', t.recv(100).decode())
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(10)
u.sendto(v1, ('127.0.0.1', int(sys.argv[2])))
print('udp', u.recvfrom(100)[0].decode())
)";

TEST_F(WebSurfacesInteropTest, TrackersOverTcpAndUdpAreAcknowledged)
{
    ASSERT_GT(m_Server.GetDatagramPort(), 0);
    int iExit = -1;
    std::string Output = RunShell("timeout 30 /usr/bin/python3 -u -c \"$(cat <<'EOF'\n" +
                                      std::string(TRACKER_CLIENT) + "\nEOF\n)\" " + std::to_string(m_iPort) +
                                      " " + std::to_string(m_Server.GetDatagramPort()),
                                  &iExit);
    ASSERT_EQ(iExit, 0) << Output;
    // The acknowledgement repeats the device number and the time field of the V1 sentence,
    // 4106010001 and 121314, and is the same over both transports.
    EXPECT_EQ(Output, "tcp *HQ,4106010001,CK,121314#\nudp *HQ,4106010001,CK,121314#\n");
    auto Trackers = m_Handlers.Trackers();
    // Two sentences over TCP and one over UDP make three reports. Entry 1 is the V4 sentence,
    // whose fields after CK are 31, 7 and 85; the second of them is the satellite count.
    ASSERT_EQ(Trackers.size(), 3u);
    EXPECT_EQ(Trackers[1].m_iSatellites, 7);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
