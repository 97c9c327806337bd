// Web conversations served by the manager's own connection events: a response that does not fit
// the send queue flows out as the socket drains, and a conversation that asked to end after its
// response ends once its last byte has left. The manager's clock stands still, so its
// once-a-second upkeep never runs: only the connection's writable event can move them on. The end
// the engine makes itself frees the web-extension entry of the conversation and is made without
// the processing lock taken twice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "manager/seams/ManagerWebFrontEnd.h"
#include "manager/seams/WebServerExtensionsRegistry.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/WebConversationHost.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/ManagerTestSupport.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Answers GET "/<bytes>" with a body of that many bytes, every other request as the manager does.
class CSizedBodyFrontEnd : public CManagerWebFrontEnd
{
public:
    using CManagerWebFrontEnd::CManagerWebFrontEnd;
    bool HandleHttpGet(IWebConversationHost* pContext, const std::string& Url, bool bSendBody) override
    {
        const long lBytes = Url.size() > 1 ? std::strtol(Url.c_str() + 1, nullptr, 10) : 0;
        if (lBytes <= 0)
            return CManagerWebFrontEnd::HandleHttpGet(pContext, Url, bSendBody);
        std::string Body(static_cast<size_t>(lBytes), 'w');
        for (size_t i = 0; i < Body.size(); i += 4096)
            Body[i] = static_cast<char>('0' + (i / 4096) % 10);
        return pContext->GetHttpConversation()->SendHttpContent("application/octet-stream", false,
                                                                reinterpret_cast<const uint8_t*>(Body.data()),
                                                                static_cast<int64_t>(Body.size()), bSendBody);
    }
};

class CSizedBodyManager : public CTestManager
{
public:
    IWebFrontEndHandlers* GetWebFrontEndHandlers() override { return &m_SizedBodies; }

private:
    CSizedBodyFrontEnd m_SizedBodies{*this};
};

// Sends the request and reads until the server closes; prints the status line, the bytes of the
// body and how the reading ended. The time-out is only a bound on a failing run.
const char CLIENT[] = R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=60)
s.sendall(sys.argv[2].encode().replace(b'|', b'\r\n'))
data = b''
try:
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    end = 'closed'
except socket.timeout:
    end = 'stalled'
head, _, body = data.partition(b'\r\n\r\n')
expected = bytearray(b'w' * len(body))
for i in range(0, len(body), 4096):
    expected[i] = ord('0') + (i // 4096) % 10
print(head.split(b'\r\n')[0].decode(), len(body), end, 'pattern' if body == expected else body[:20].decode().strip())
)";

class WebConversationWritableTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Provider.SetTrafficListener(&m_Listener);
        auto* pManager = new AutoDeleteThreadObjectImpl<CSizedBodyManager>();
        pManager->m_bManualClock = true;
        m_Manager = CStickyPtr<CSizedBodyManager>(pManager);
        m_Manager->SetPacketPoolSize(64);
        m_Manager->Start();
        ASSERT_EQ(1, m_Manager->StartPollingThreads(&m_Listener, 1));
        ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", nullptr, &m_iTcpPort));
    }
    void TearDown() override
    {
        m_Manager->ReleaseAllResources();
        m_Provider.SetTrafficListener(nullptr);
    }

    // First made and last gone: the polling thread may log into it until TearDown joined it.
    CProcessLoggerScope m_ProcessLog{ellError};
    CSocketTrafficListener m_Listener;
    CSocketConnectionsProvider m_Provider;
    CStickyPtr<CSizedBodyManager> m_Manager;
    int m_iTcpPort = 0;
};

TEST_F(WebConversationWritableTest, ResponsesLeaveWholeAndTheConversationEndsAfterThem)
{
    if (!HasProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    const struct
    {
        const char* m_szRequest;
        const char* m_szExpected;
    } CASES[] = {
        // 8 MiB is far more than the connection's send queue and the socket's buffers take at once.
        {"GET /8388608 HTTP/1.1|Host: x|Connection: close||", "HTTP/1.1 200 OK 8388608 closed pattern"},
        {"GET /8388608 HTTP/1.0||", "HTTP/1.1 200 OK 8388608 closed pattern"},
        // A short one may still sit in the send queue when the end is asked for.
        {"GET /100 HTTP/1.1|Host: x|Connection: close||", "HTTP/1.1 200 OK 100 closed pattern"},
        {"GET /none HTTP/1.0||", "HTTP/1.1 404 Not Found 11 closed Not Found"},
    };
    for (const auto& Case : CASES)
    {
        std::string Output =
            RunShell("timeout 90 python3 -c \"$(cat <<'EOF'\n" + std::string(CLIENT) + "\nEOF\n)\" " +
                     std::to_string(m_iTcpPort) + " '" + Case.m_szRequest + "'");
        EXPECT_EQ(Output, std::string(Case.m_szExpected) + "\n") << Case.m_szRequest;
        // The engine ended the conversation: its web-extension entry, which holds it, goes too.
        EXPECT_TRUE(Eventually([&] { return m_Manager->GetWebServerExtensions()->GetCount() == 0; }))
            << Case.m_szRequest;
    }
    for (const auto& Message : m_ProcessLog->Messages())
        EXPECT_EQ(std::string::npos, Message.m_sText.find("Thread Relocking Error")) << Message.m_sText;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
