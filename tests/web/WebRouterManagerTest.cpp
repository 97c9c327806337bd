// The web routers inside a manager that serves HTTP on loopback, as the product assembles them: the
// node-connection notice once per conversation (RTSP ones too), the Authorization header checked before the
// session cookie, a web-server extension offered the request before any row, and a HEAD of a file that leaves
// no upload agent behind (a GET's agent stays to serve the connection's next download).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "manager/monitors/MonitorBehaviorBase.h"
#include "manager/seams/StandInSubsystemsFactory.h"
#include "manager/seams/WebServerExtension.h"
#include "manager/seams/WebServerExtensionsRegistry.h"
#include "recording/UploadAgentsCollection.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/FakeRecordersCollection.h"
#include "tests/manager/ManagerTestSupport.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "web/WebFrontEnd.h"
#include "web/WebLogins.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// The login steps in the order the routers run them.
struct SCalls
{
    // The manager's polling thread adds names while the test's thread takes them.
    std::mutex m_Lock;
    std::vector<std::string> m_Names;
    void Add(const std::string& Name)
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_Names.push_back(Name);
    }
    // Hands over the names and leaves the list empty, so each call returns only what came in since
    // the one before.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        std::vector<std::string> Names;
        Names.swap(m_Names);
        return Names;
    }
};

// Notes each check and then runs the real one, so requests are handled as usual while their order
// is recorded.
class CSpyLogins : public CWebLogins
{
public:
    explicit CSpyLogins(SCalls& Calls)
        : m_Calls(Calls)
    {
    }
    void CheckForUserInAuthorizationHeader(CMessagingConnectionContext* pContext,
                                           const char* szMethod) override
    {
        // Noted before the real check runs, so the list follows the order in which the checks
        // begin.
        m_Calls.Add(std::string("header ") + szMethod);
        CWebLogins::CheckForUserInAuthorizationHeader(pContext, szMethod);
    }
    void CheckUserSessionCookie(CMessagingConnectionContext* pContext) override
    {
        m_Calls.Add("cookie");
        CWebLogins::CheckUserSessionCookie(pContext);
    }

private:
    SCalls& m_Calls;
};

// Puts the real logins, upload agents and web front end into the manager; the rest comes from the
// base factory. The spy gets the fixture's call list by reference, so that list must outlive the
// manager.
class CRoutersFactory : public test::CFakeRecordersFactory
{
public:
    explicit CRoutersFactory(SCalls& Calls)
        : m_Calls(Calls)
    {
    }
    IUserSessionCookiesMap* CreateUserSessionCookiesMap() override { return new CSpyLogins(m_Calls); }
    IUploadAgentsCollection* CreateUploadAgentsCollection(CMessagingProtocolManagement* pManager) override
    {
        return new CUploadAgentsCollection(pManager);
    }
    IWebFrontEndHandlers* CreateWebFrontEnd(CMessagingProtocolManagement* pManager) override
    {
        return new CWebFrontEnd(*pManager);
    }

private:
    SCalls& m_Calls;
};

class CNodeNotices : public CMonitorBehaviorBase
{
public:
    void HandleNodeConnection(const SMonitorMessage&) override { ++m_iConnections; }
    // Atomic because notices are counted on the manager's thread while the test polls the value.
    std::atomic<int> m_iConnections{0};
};

// Takes GETs whose target starts with "/ext/" and nothing else.
class CTestExtension : public IWebServerExtension
{
public:
    bool HandleGetRequest(IWebServerExtContext* pContext, const std::string& Object, bool) override
    {
        if (Object.rfind("/ext/", 0) != 0)
            return false;
        // "/ext/" has five characters, so "/ext/abcd?q=1" gives "abcd". The fixed length of 14 is
        // the ten characters of "extension " and these four, so the target needs at least four
        // after the prefix.
        const std::string Reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nextension " + Object.substr(5, 4);
        return pContext->SendRawData(reinterpret_cast<const uint8_t*>(Reply.data()),
                                     static_cast<int32_t>(Reply.size()));
    }
    // Sends back the size of the body it received, so that a test can see how much arrived.
    bool HandlePostRequest(IWebServerExtContext* pContext, const std::string& Object, const uint8_t*,
                           int32_t iLength) override
    {
        if (Object.rfind("/big/", 0) != 0)
            return false;
        const std::string Reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nbody " + std::to_string(iLength);
        return pContext->SendRawData(reinterpret_cast<const uint8_t*>(Reply.data()),
                                     static_cast<int32_t>(Reply.size()));
    }
    // Takes the large bodies of "/big/" requests.
    bool HandleRequest(IWebServerExtContext*, const std::string& Object, int64_t iLength) override
    {
        // Noted before the decision, so that offers it turns down are on record as well.
        m_Offers += Object + " " + std::to_string(iLength) + "\n";
        return Object.rfind("/big/", 0) == 0;
    }
    std::string m_Offers;
    void HandleConnectionWritable(IWebServerExtContext*) override {}
};

// Each test gets a manager of its own with one polling thread and a real listening socket, and
// talks to it through client programs started from the shell. Everything the manager is to use is
// set up before StartServerRole opens it to requests.
class WebRouterManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Provider.SetTrafficListener(&m_Listener);
        m_Manager = MakeTestManager(true);
        m_Manager->SetSubsystemsFactory(&m_Factory);
        m_Manager->SetPacketPoolSize(64);
        m_Manager->Start();
        m_Notices = CStickyPtr<CNodeNotices>(new AutoDeleteThreadObjectImpl<CNodeNotices>());
        m_Manager->AddMonitorHandler(m_Notices.Get());
        m_Manager->GetWebServerExtensions()->AddExtension(&m_Extension);
        m_Manager->GetRecordersStorageSettings()->m_wsRootDirectory = m_Root.Wide();
        // The directory has a space in its name, while the URL that serves it is
        // "/SoftwareUpdates/".
        std::filesystem::create_directories(m_Root.Narrow("Software Updates"));
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the server starts.
        std::ofstream(m_Root.Narrow("Software Updates/update.bin"), std::ios::binary)
            << std::string(5000, 'u');
        ASSERT_EQ(1, m_Manager->StartPollingThreads(&m_Listener, 1));
        // Fills in m_iTcpPort, from which Url and the RTSP test build their addresses.
        ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", nullptr, &m_iTcpPort));
    }
    // The manager is released while the traffic listener is still in place; only then does the
    // provider lose its pointer to it.
    void TearDown() override
    {
        m_Manager->ReleaseAllResources();
        m_Provider.SetTrafficListener(nullptr);
    }
    // The single quotes keep the shell from acting on characters such as "?" in the path.
    std::string Url(const std::string& Path) const
    {
        return "'http://127.0.0.1:" + std::to_string(m_iTcpPort) + Path + "'";
    }
    // The -i option puts the response headers into the output, where the tests look for status
    // lines. A later --max-time among the arguments replaces the 30 seconds given here.
    std::string Curl(const std::string& Arguments)
    {
        return RunShell("curl -s -i --max-time 30 " + Arguments);
    }
    size_t UploadAgents()
    {
        // The manager hands out the interface only. The cast holds because m_Factory creates this
        // very class.
        return dynamic_cast<CUploadAgentsCollection*>(m_Manager->GetUploadAgents())->GetCount();
    }

    CProcessLoggerScope m_ProcessLog{ellError};
    CTemporaryDirectory m_Root;
    SCalls m_Calls;
    CRoutersFactory m_Factory{m_Calls};
    CStickyPtr<CNodeNotices> m_Notices;
    CTestExtension m_Extension;
    CSocketTrafficListener m_Listener;
    CSocketConnectionsProvider m_Provider;
    // Declared after the factory, extension, listener and provider it was given pointers to, so it
    // is destroyed before them.
    CManagerHolder m_Manager;
    int m_iTcpPort = 0;
};

// One curl call with several URLs for the same host reuses its connection, so three requests
// should make one notice. The next call is a new process with a new connection and brings the
// count to two.
TEST_F(WebRouterManagerTest, OneNodeNoticePerConversationAndTheHeaderBeforeTheCookie)
{
    // Three requests on one connection, then one on another.
    const std::string Three = Curl(Url("/userlogin") + " " + Url("/nothing") + " " + Url("/?x"));
    EXPECT_NE(std::string::npos, Three.find("HTTP/1.1 404 Not Found")) << Three;
    // The count changes on another thread, so it is waited for and not read once.
    EXPECT_TRUE(Eventually([&] { return m_Notices->m_iConnections == 1; }))
        << m_Notices->m_iConnections.load();
    Curl(Url("/userlogin"));
    EXPECT_TRUE(Eventually([&] { return m_Notices->m_iConnections == 2; }))
        << m_Notices->m_iConnections.load();

    // Throws away the checks noted for the requests above, leaving the list to the next two.
    m_Calls.Take();
    Curl("-H 'Authorization: Basic dXNlcjpwYXNz' -H 'Cookie: usid=AAAAAAAAAAAAAA==' " + Url("/userlogin"));
    // The -d option turns the request into a POST, which is why the header check is expected with
    // that method.
    Curl("-H 'Cookie: usid=AAAAAAAAAAAAAA==' -d 'a=1' " + Url("/nothing"));
    // Both checks run for each request, whether or not it has an Authorization header. The inner
    // parentheses keep the macro from splitting its arguments at the commas of the list.
    EXPECT_EQ((std::vector<std::string>{"header GET", "cookie", "header POST", "cookie"}), m_Calls.Take());
}

TEST_F(WebRouterManagerTest, AnRtspConversationAnnouncesItsNodeOnceAsHttpDoes)
{
    // Three OPTIONS on one conversation (and a SETUP without a session), then one on another.
    const std::string Replies =
        RunShell("timeout 60 python3 '" + std::string(TVX_SOURCE_DIR) +
                 "/tests/peers/rtsp_peer.py' 127.0.0.1:" + std::to_string(m_iTcpPort) + " requests 12");
    // The first four lines belong to one conversation and the last to another, hence two notices.
    // 454 is RTSP's "Session Not Found", the answer to a SETUP naming a session the server does
    // not have; it must not end the conversation, since OPTIONS requests follow it.
    EXPECT_EQ(Replies, "OPTIONS 200\nSETUP 454\nOPTIONS 200\nOPTIONS 200\nOPTIONS 200\n");
    EXPECT_TRUE(Eventually([&] { return m_Notices->m_iConnections == 2; }))
        << m_Notices->m_iConnections.load();
}

TEST_F(WebRouterManagerTest, AnExtensionIsOfferedTheRequestFirst)
{
    // No row matches this path, so the reply can only come from the extension. The query shows
    // that it is given the target with everything after the "?".
    const std::string Reply = Curl(Url("/ext/abcd?q=1"));
    EXPECT_NE(std::string::npos, Reply.find("extension abcd")) << Reply;
    // Whatever the extension declines goes to the rows.
    EXPECT_NE(std::string::npos, Curl(Url("/userlogin")).find("name='password'"));
}

// HandleRequest decides on a large body before it is received, and HandlePostRequest gets it
// afterwards if the extension took it. A small body skips that first question and goes straight to
// HandlePostRequest.
TEST_F(WebRouterManagerTest, ABodyOverTheMemoryLimitIsReceivedOnlyWhenAnExtensionTakesIt)
{
    const std::string Large = m_Root.Narrow("large.bin");
    // 5000 bytes are over the limit for bodies held in memory, while the three bytes of "a=1" are
    // under it.
    std::ofstream(Large, std::ios::binary) << std::string(5000, 'b');
    const std::string Body = Curl("--data-binary '@" + Large + "' " + Url("/big/x"));
    EXPECT_NE(std::string::npos, Body.find("body 5000")) << Body;
    const std::string Small = Curl("-d 'a=1' " + Url("/big/y"));
    EXPECT_NE(std::string::npos, Small.find("body 3")) << Small;
    // The empty "Expect:" stops curl from asking leave before it sends the body. Five seconds
    // bound the wait in case no complete answer comes.
    const std::string Declined =
        Curl("--max-time 5 -H 'Expect:' --data-binary '@" + Large + "' " + Url("/other"));
    EXPECT_EQ(std::string::npos, Declined.find("body")) << Declined;
    // Only the bodies over the limit are offered.
    EXPECT_EQ(m_Extension.m_Offers, "/big/x 5000\n/other 5000\n");
}

TEST_F(WebRouterManagerTest, HeadOfAFileLeavesNoUploadAgent)
{
    // The -I option sends a HEAD request.
    const std::string Head = Curl("-I " + Url("/SoftwareUpdates/update.bin"));
    EXPECT_NE(std::string::npos, Head.find("HTTP/1.1 200 OK\r\n")) << Head;
    // A HEAD announces the length a GET would have, although no body follows.
    EXPECT_NE(std::string::npos, Head.find("Content-Length: 5000\r\n")) << Head;
    // The agent is removed right after its header left, which the client may see first.
    EXPECT_TRUE(Eventually([&] { return UploadAgents() == 0; })) << UploadAgents();
    const std::string Get = Curl(Url("/SoftwareUpdates/update.bin"));
    // The blank line right after the length shows that it is the last header, and all 5000 bytes
    // must follow it.
    EXPECT_NE(std::string::npos, Get.find("Content-Length: 5000\r\n\r\n" + std::string(5000, 'u')))
        << Get.size();
    EXPECT_EQ(1u, UploadAgents());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
