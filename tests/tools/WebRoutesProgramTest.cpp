// The server program's web routers as curl meets them on loopback: the case rules of the GET and
// POST tables, the status page, HEAD, and the 404 answer with its warning.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/ServerProcess.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

bool Contains(const std::string& Text, const std::string& Part)
{
    return Text.find(Part) != std::string::npos;
}

// The status line's code of curl's last reply.
std::string LastStatus(const std::string& Reply)
{
    const size_t uLast = Reply.rfind("HTTP/1.1 ");
    return uLast == std::string::npos ? Reply : Reply.substr(uLast + 9, 3);
}

class WebRoutesProgramTest : public ::testing::Test
{
protected:
    WebRoutesProgramTest()
        : m_Server("user operator password secret\n")
    {
    }
    test::CServerProcess m_Server;
};

TEST_F(WebRoutesProgramTest, RequestsReachTheirRowsUnderTheCaseRules)
{
    ASSERT_TRUE(m_Server.Start({})) << m_Server.ReadErrors();
    const struct
    {
        const char* m_szArguments;
        const char* m_szPath;
        const char* m_szStatus;
        const char* m_szText;
    } Cases[] = {
        {"", "/", "200", "<tr><th>Up time</th>"},
        {"", "/?a=1&b=2", "200", "<tr><th>Up time</th>"},
        {"", "/UserLogin", "200", "<input type='password' name='password'/>"},
        {"", "/userlogin?redirect=/x", "200", "value='/x'"},
        // Only the exact "/websocket" upgrades (this request is no handshake: 400).
        {"", "/websocket", "400", "Bad Request"},
        {"", "/WebSocket", "404", "Not Found"},
        {"", "/websocket_AUTH", "404", "Not Found"},
        {"", "/recordings", "404", "Not Found"},
        {"", "/no/such/page?x=1", "404", "Not Found"},
        {"-X POST -d 'a=1'", "/userlogin?redirect=/", "404", "Not Found"},
        {"-X POST -d 'a=1'", "/USERLOGIN", "400", "Bad Request"},
        {"-X POST -d 'a=1'", "/nothing", "404", "Not Found"},
        // The push devices' requests carry their parameters in the query.
        {"-X POST -d ''", "/fcm?action=connect", "400", "Bad Request"},
    };
    for (const auto& Case : Cases)
    {
        const std::string Reply =
            m_Server.Curl(std::string(Case.m_szArguments) + " '" + m_Server.Url(Case.m_szPath) + "'");
        EXPECT_EQ(Case.m_szStatus, LastStatus(Reply)) << Case.m_szPath << "\n" << Reply;
        EXPECT_TRUE(Contains(Reply, Case.m_szText)) << Case.m_szPath << "\n" << Reply;
    }
    const std::string Log = m_Server.ReadLog();
    EXPECT_TRUE(Contains(Log, "HTTP GET page not found!")) << Log;
    EXPECT_TRUE(Contains(Log, "/no/such/page")) << Log;
    EXPECT_FALSE(Contains(Log, "/no/such/page?x=1")) << Log;
    EXPECT_TRUE(Contains(Log, "HTTP POST page not found!")) << Log;
    EXPECT_TRUE(Contains(Log, "/userlogin?redirect=/")) << Log;
}

TEST_F(WebRoutesProgramTest, HeadGivesTheHeadersOfGetWithoutTheBody)
{
    ASSERT_TRUE(m_Server.Start({})) << m_Server.ReadErrors();
    // Two HEADs on one connection: a body left behind the first would garble the second.
    for (const char* szPath : {"/userlogin", "/?x=1"})
    {
        const std::string Get = m_Server.Curl("'" + m_Server.Url(szPath) + "'");
        const std::string Heads =
            m_Server.Curl("-I '" + m_Server.Url(szPath) + "' '" + m_Server.Url(szPath) + "'");
        const size_t uEnd = Get.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, uEnd) << Get;
        const std::string Expected = Get.substr(0, uEnd + 4);
        EXPECT_TRUE(Contains(Expected, "Content-Length: " + std::to_string(Get.size() - uEnd - 4) + "\r\n"))
            << Get;
        if (std::string(szPath) == "/userlogin")
        {
            EXPECT_EQ(Expected + Expected, Heads) << szPath;
            continue;
        }
        // The status page's up time may change between the requests: both heads, no body.
        const size_t uSecond = Heads.find("HTTP/1.1 200 OK\r\n", 1);
        EXPECT_EQ(0u, Heads.find("HTTP/1.1 200 OK\r\n")) << Heads;
        ASSERT_NE(std::string::npos, uSecond) << Heads;
        EXPECT_EQ(uSecond - 4, Heads.find("\r\n\r\n")) << Heads;
        EXPECT_FALSE(Contains(Heads, "<html")) << Heads;
    }
    // A HEAD that ends in 404 has no body either.
    const std::string Missing =
        m_Server.Curl("-I '" + m_Server.Url("/missing") + "' '" + m_Server.Url("/userlogin") + "'");
    EXPECT_EQ(0u,
              Missing.find("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"
                           "HTTP/1.1 200 OK\r\n"))
        << Missing;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
