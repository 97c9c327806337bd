// The web and streaming conversations on the real connection context, end to end: a loopback TCP
// server gives each accepted connection a context whose manager hands it stand-in web handlers;
// curl, a raw-socket WebSocket client in Python and rtmpdump talk to it.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/context/MessagingConnectionContext.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/protocol/ContextLoopbackServer.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/protocol/WebTestDoubles.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CContextLoopbackServer;
using test::CStandInManagerObject;
using test::CStandInWebHandlers;
using test::HasProgram;
using test::RunShell;

std::string RunPythonScript(const char* szScript, int iPort, int* piExit)
{
    return RunShell("timeout 30 /usr/bin/python3 -u -c \"$(cat <<'EOF'\n" + std::string(szScript) +
                        "\nEOF\n)\" " + std::to_string(iPort),
                    piExit);
}

class ContextWebInteropTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pManager->m_pWebHandlers = &m_Handlers;
        m_iPort = m_Server.Start();
        ASSERT_NE(m_iPort, 0);
        m_Base = "127.0.0.1:" + std::to_string(m_iPort);
    }
    void TearDown() override { m_Server.Stop(); }

    // Formats of the contexts made so far, in order of acceptance.
    std::string Formats()
    {
        std::string Names;
        for (auto& Context : m_Server.Contexts())
            Names += std::string(GetConnectionFormatName(Context->GetConnectionFormat())) + ";";
        return Names;
    }

    CStandInWebHandlers m_Handlers;
    CStickyPtr<CStandInManagerObject> m_pManager{new CStandInManagerObject()};
    CContextLoopbackServer m_Server{m_pManager.Get(), nullptr};
    int m_iPort = 0;
    std::string m_Base;
};

TEST_F(ContextWebInteropTest, CurlGetsExactBodiesOverOneConnection)
{
    if (!HasProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    int iExit = -1;
    std::string Output = RunShell("timeout 20 curl -s -S --max-time 10 -i -w '|%{num_connects}\\n' http://" +
                                      m_Base + "/first http://" + m_Base + "/second",
                                  &iExit);
    ASSERT_EQ(iExit, 0) << Output;
    // curl reads exactly the announced body; a wrong length would show in the output or stall.
    EXPECT_NE(Output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << Output;
    EXPECT_NE(Output.find("Content-Length: 12\r\n"), std::string::npos) << Output;
    EXPECT_NE(Output.find("Content-Length: 13\r\n"), std::string::npos) << Output;
    EXPECT_NE(Output.find("\r\n\r\nHello /first|1\n"), std::string::npos) << Output;
    EXPECT_NE(Output.find("\r\n\r\nHello /second|0\n"), std::string::npos) << Output;
    auto Calls = m_Handlers.Calls();
    ASSERT_EQ(Calls.size(), 2u);
    EXPECT_EQ(Calls[0].m_Url, "/first");
    EXPECT_EQ(Calls[1].m_Url, "/second");
    EXPECT_EQ(Formats(), "HTTP;");
    auto Contexts = m_Server.Contexts();
    ASSERT_EQ(Contexts.size(), 1u);
    EXPECT_GT(Contexts[0]->GetReceivedCounter().m_iTotalBytes, 0);
}

TEST_F(ContextWebInteropTest, CurlFramingRangesCloseAndExpect)
{
    if (!HasProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    const std::string Curl = "timeout 20 curl -s -S --max-time 10 ";
    const struct
    {
        std::string m_Arguments;
        const char* m_szExpected;
    } CASES[] = {
        // Ranges: a part, the end, past the end, a reversed range served whole.
        {"-o /dev/null -w '%{http_code} %{size_download}' -r 100-199 http://" + m_Base + "/file1k",
         "206 100"},
        {"-o /dev/null -w '%{http_code} %{size_download}' -r -10 http://" + m_Base + "/file1k", "206 10"},
        {"-o /dev/null -w '%{http_code} %{size_download}' -r 2000- http://" + m_Base + "/file1k", "416 0"},
        {"-o /dev/null -w '%{http_code} %{size_download}' -r 9-3 http://" + m_Base + "/file1k", "200 1000"},
        // Connection: close and HTTP/1.0: curl sees the server close and must reconnect.
        {"-o /dev/null -o /dev/null -w '%{num_connects}' -H 'Connection: close' http://" + m_Base +
             "/a http://" + m_Base + "/b",
         "11"},
        {"-o /dev/null -o /dev/null -w '%{num_connects}' -0 http://" + m_Base + "/a http://" + m_Base + "/b",
         "11"},
        // Expect: 100-continue is answered at once (curl would otherwise wait a second and send).
        {"-o /dev/null -w '%{http_code}' -H 'Expect: 100-continue' --expect100-timeout 30 --data-binary "
         "'user=a' http://" +
             m_Base + "/login",
         "200"},
        {"-o /dev/null -w '%{http_code}' -H 'Expect: 100-continue' --expect100-timeout 30 --data-binary "
         "\"$(head -c 5000 /dev/zero | tr '\\0' a)\" http://" +
             m_Base + "/big",
         "413"},
        // Request bodies in chunked coding are refused, not misread.
        {"-o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' --data-binary 'x=1' http://" +
             m_Base + "/p",
         "501"},
        // Header names in any case.
        {"-o /dev/null -w '%{http_code}' -H 'x-a : b' http://" + m_Base + "/a", "400"},
    };
    for (const auto& Case : CASES)
    {
        int iExit = -1;
        std::string Output = RunShell(Curl + Case.m_Arguments, &iExit);
        EXPECT_EQ(Output, Case.m_szExpected) << Case.m_Arguments << " exit " << iExit;
    }
}

TEST_F(ContextWebInteropTest, LargeResponseFlowsOutAndTheNextOneFollowsOnTheSameConnection)
{
    if (!HasProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    // 3 MiB is more than the send queue takes at once; the body follows its header as the socket
    // drains, and the second response is read as a response, not as the rest of the body.
    int iExit = -1;
    std::string Output = RunShell("timeout 30 curl -s -S --max-time 20 -o /tmp/tvx_big3m_$$ -o /dev/null -w "
                                  "'%{http_code} %{size_download} %{num_connects};' http://" +
                                      m_Base + "/big3m http://" + m_Base +
                                      "/a; md5sum < /tmp/tvx_big3m_$$ | "
                                      "cut -c1-8; rm -f /tmp/tvx_big3m_$$",
                                  &iExit);
    ASSERT_EQ(iExit, 0) << Output;
    std::string Expected = RunShell("python3 -c \"import hashlib; c = bytearray(b'b' * (3 * 1024 * 1024))\n"
                                    "for i in range(0, len(c), 4096): c[i] = ord('0') + (i // 4096) % 10\n"
                                    "print(hashlib.md5(c).hexdigest()[:8])\"");
    EXPECT_EQ(Output, "200 3145728 1;200 8 0;" + Expected) << Output;
}

TEST_F(ContextWebInteropTest, WithoutWebFrontEndTheConversationEnds)
{
    if (!HasProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    m_pManager->m_pWebHandlers = nullptr;
    int iExit = -1;
    std::string Output = RunShell("timeout 20 curl -s -S --max-time 10 http://" + m_Base + "/x", &iExit);
    // 52: the server closed without a reply.
    EXPECT_EQ(iExit, 52) << Output;
    EXPECT_TRUE(m_Handlers.Calls().empty());
}

// The upgrade request and the first frame leave in one send, so the frame is already buffered
// when the upgrade switches the conversation to WebSocket.
const char WEBSOCKET_CLIENT[] = R"(
import base64, hashlib, json, os, socket, struct, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
key = base64.b64encode(os.urandom(16)).decode()
payload = json.dumps({'MessageType': 'tvx:CookieMonitorIdentification', 'CookieValue': 'session-1'}).encode()
mask = os.urandom(4)
frame = bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
s.sendall(('GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n'
           'Sec-WebSocket-Key: %s\r\nSec-WebSocket-Protocol: tvx\r\nSec-WebSocket-Version: 13\r\n\r\n' % key).encode()
          + frame)
data = b''
def need(n):
    global data
    while len(data) < n:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit('closed early')
        data += chunk
while b'\r\n\r\n' not in data:
    need(len(data) + 1)
head, data = data.split(b'\r\n\r\n', 1)
lines = head.decode().split('\r\n')
print(lines[0])
expected = base64.b64encode(hashlib.sha1((key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').encode()).digest()).decode()
print('accept ok' if 'Sec-WebSocket-Accept: ' + expected in lines else 'accept wrong')
for _ in range(2):
    need(2)
    first = data[0]
    length = data[1] & 0x7F
    at = 2
    if length == 126:
        need(4); length = struct.unpack('>H', data[2:4])[0]; at = 4
    elif length == 127:
        need(10); length = struct.unpack('>Q', data[2:10])[0]; at = 10
    need(at + length)
    body = data[at:at + length]
    data = data[at + length:]
    print(hex(first), json.loads(body).get('MessageType'), length)
)";

TEST_F(ContextWebInteropTest, WebSocketUpgradeReadsBufferedFrameAndSendsFormattedData)
{
    std::string Sent;
    m_Handlers.m_OnConfiguration = [&Sent](IWebConversationHost* pHost)
    {
        // The engine's own messages go out through the context's formatted sender.
        auto* pContext = dynamic_cast<CMessagingConnectionContext*>(pHost);
        if (pContext == nullptr)
        {
            Sent = "no context";
            return;
        }
        std::string Text = "{\"MessageType\":\"Config\",\"Pad\":\"" + std::string(200, 'p') + "\"}";
        Sent = pContext->SendFormattedData(reinterpret_cast<const uint8_t*>(Text.data()),
                                           static_cast<int32_t>(Text.size()), nullptr, 0)
                   ? "sent"
                   : "refused";
    };
    int iExit = -1;
    std::string Output = RunPythonScript(WEBSOCKET_CLIENT, m_iPort, &iExit);
    ASSERT_EQ(iExit, 0) << Output;
    EXPECT_EQ(Output, "HTTP/1.1 101 Switching Protocols\naccept ok\n0x81 Welcome 46\n0x81 Config 233\n");
    EXPECT_EQ(Sent, "sent");
    ASSERT_EQ(m_Handlers.Cookies().size(), 1u);
    EXPECT_EQ(m_Handlers.Cookies()[0], "session-1");
    EXPECT_EQ(Formats(), "WebSocket;");
}

// The client's own keep-alive pings are answered, a login in a binary frame is not taken, and the
// close handshake completes with the client's code instead of the 1006 of a dropped connection.
const char WEBSOCKET_PING_CLOSE_CLIENT[] = R"(
import asyncio, json, sys, websockets
async def main(port):
    ws = await websockets.connect('ws://127.0.0.1:%d/ws' % port, subprotocols=['tvx'], ping_interval=0.1,
                                  ping_timeout=5, close_timeout=5)
    login = json.dumps({'MessageType': 'tvx:CookieMonitorIdentification', 'CookieValue': 'session-1'})
    await ws.send(login.encode())
    for i in range(5):
        pong = await ws.ping(b'n%d' % i)
        await asyncio.wait_for(pong, 5)
    print('pongs 5')
    await ws.send(login)
    m = json.loads(await asyncio.wait_for(ws.recv(), 5))
    print('message', m['MessageType'])
    await ws.close(1000, 'bye')
    print('closed', ws.close_code, ws.close_rcvd.code if ws.close_rcvd else None)
asyncio.run(main(int(sys.argv[1])))
)";

TEST_F(ContextWebInteropTest, PythonWebSocketsPingsAndCleanClose)
{
    if (RunShell("/usr/bin/python3 -c 'import websockets'").find("Error") != std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    int iExit = -1;
    std::string Output = RunPythonScript(WEBSOCKET_PING_CLOSE_CLIENT, m_iPort, &iExit);
    ASSERT_EQ(iExit, 0) << Output;
    EXPECT_EQ(Output, "pongs 5\nmessage Welcome\nclosed 1000 1000\n");
    // Only the text frame's login reached the handlers.
    ASSERT_EQ(m_Handlers.Cookies().size(), 1u);
}

// Peers that hold a conversation without finishing anything, several of each kind; each waits until
// the server ends its connection.
const char HOLDING_CLIENTS[] = R"(
import socket, sys
port = int(sys.argv[1])
kinds = {
    'silent': b'',
    'one byte': b'G',
    'partial header': b'GET /a HTTP/1.1\r\nHost: x\r\n',
    'idle keep-alive': b'GET /a HTTP/1.1\r\nHost: x\r\n\r\n',
    'partial body': b'POST /a HTTP/1.1\r\nContent-Length: 100000\r\n\r\n0123456789',
    'partial RTMP handshake': b'\x03' + b'h' * 100,
    'tracker text without end': b'*HQ,4106010001,V1,121314,A,',
    'idle WebSocket': b'GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n'
                      b'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: tvx\r\n\r\n',
}
sockets = []
for name, data in sorted(kinds.items()):
    for i in range(6):
        s = socket.create_connection(('127.0.0.1', port), timeout=30)
        if data:
            s.sendall(data)
        sockets.append((name, s))
print('ready', flush=True)
closed = {}
for name, s in sockets:
    try:
        while s.recv(65536):
            pass
        closed[name] = closed.get(name, 0) + 1
    except socket.timeout:
        pass
for name in sorted(kinds):
    print(name, closed.get(name, 0))
)";

TEST_F(ContextWebInteropTest, HoldingPeersAreEndedByTheirTimeOuts)
{
    std::string Output;
    int iExit = -1;
    std::atomic<bool> bDone{false};
    std::thread Clients(
        [&]
        {
            Output = RunPythonScript(HOLDING_CLIENTS, m_iPort, &iExit);
            bDone = true;
        });
    // The upkeep passes stand for seconds: each context is given short time-outs and driven pass by
    // pass until the clients saw every connection end (bounded).
    SWebTimeouts Short;
    Short.m_iHeaderSeconds = 3;
    Short.m_iBodySeconds = 3;
    Short.m_iKeepAliveSeconds = 3;
    Short.m_iSendSeconds = 3;
    Short.m_iRtmpHandshakeSeconds = 3;
    Short.m_iStreamIdleSeconds = 3;
    Short.m_iTrackerTextSeconds = 3;
    Short.m_iTrackerIdleSeconds = 3;
    for (int i = 0; i < 600 && !bDone; ++i)
    {
        for (auto& Context : m_Server.Contexts())
        {
            Context->SetWebTimeouts(Short);
            // Silent and one-byte peers have no conversation yet: the TCP receive time-out ends them.
            Context->SetDisconnectionTime(3, true);
            Context->ProcessConnection();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Clients.join();
    ASSERT_EQ(iExit, 0) << Output;
    EXPECT_EQ(Output, "ready\nidle WebSocket 6\nidle keep-alive 6\none byte 6\npartial RTMP handshake 6\n"
                      "partial body 6\npartial header 6\nsilent 6\ntracker text without end 6\n");
    // Every context let go of its connection, reader and buffers.
    auto Contexts = m_Server.Contexts();
    EXPECT_EQ(Contexts.size(), 48u);
    for (auto& Context : Contexts)
    {
        EXPECT_FALSE(Context->IsActive());
        EXPECT_EQ(Context->GetWebReader(), nullptr);
        EXPECT_EQ(Context->GetHttpConversation()->GetBody().GetSize(), 0);
    }
}

// The names of the RTMP commands the handlers were given, in order, with the stream name of play.
std::string RtmpCommands(const std::vector<test::SWebCall>& Calls)
{
    std::string Names;
    for (const auto& Call : Calls)
        if (Call.m_Name == "RTMP 20")
            Names += Call.m_Url + (Call.m_Url == "play" ? "(" + Call.m_Body + ")" : "") + ";";
    return Names;
}

TEST_F(ContextWebInteropTest, RtmpdumpHandshakeConnectCreateStreamAndPlay)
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
    // The Set Buffer Length on chunk stream 2 after play (a user control message, type 4) arrives
    // whole, and so does everything after it.
    std::string Commands = RtmpCommands(Calls);
    EXPECT_NE(Commands.find("connect;"), std::string::npos) << Commands;
    EXPECT_NE(Commands.find("createStream;"), std::string::npos) << Commands;
    EXPECT_NE(Commands.find("play(stream);"), std::string::npos) << Commands;
    bool bUserControl = false;
    for (const auto& Call : Calls)
        bUserControl = bUserControl || Call.m_Name == "RTMP 4";
    EXPECT_TRUE(bUserControl) << Commands;
    for (const char* szReply : {"NetConnection.Connect.Success", "HandleCtrl, Stream Begin 1",
                                "onStatus: NetStream.Play.Reset", "onStatus: NetStream.Play.Start"})
        EXPECT_NE(Output.find(szReply), std::string::npos) << szReply << "\n" << Output;
    EXPECT_EQ(Formats(), "RTMP;");
}

TEST_F(ContextWebInteropTest, FfmpegGetsThroughConnectCreateStreamAndPlay)
{
    if (!HasProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    // ffmpeg takes the control messages and the connect and createStream results, and then waits
    // for media after play; its read time-out ends it.
    std::string Output =
        RunShell("timeout 30 ffmpeg -hide_banner -nostdin -loglevel debug -rw_timeout 2000000 "
                 "-i rtmp://" +
                 m_Base + "/live/cam1 -t 1 -f null - 2>&1");
    std::string Commands = RtmpCommands(m_Handlers.Calls());
    EXPECT_EQ(Commands.find("connect;"), 0u) << Commands << "\n" << Output;
    EXPECT_NE(Commands.find("createStream;"), std::string::npos) << Commands << "\n" << Output;
    EXPECT_NE(Commands.find("play(cam1);"), std::string::npos) << Commands << "\n" << Output;
    EXPECT_NE(Output.find("New incoming chunk size = 4096"), std::string::npos) << Output;
    EXPECT_NE(Output.find("Sending play command for 'cam1'"), std::string::npos) << Output;
    EXPECT_EQ(Output.find("Server error"), std::string::npos) << Output;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
