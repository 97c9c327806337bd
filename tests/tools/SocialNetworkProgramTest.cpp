// The server program's start-broadcast request: with --social-network-host naming Python's
// http.server as the web service (tests/peers/social_network_peer.py) and the parameters of
// --social-network-broadcast, the service gets the request once the server listens; the server
// has no local capture device, so the reply is logged and goes nowhere; the server stops cleanly.
// Options out of range, or a request without a host, are refused with the usage.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/URLParametersMap.h"
#include "tests/foundation/Eventually.h"
#include "tests/manager/SocialNetworkService.h"
#include "tests/tools/ServerProcess.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr char USERS[] = "user ann password pw-ann\n";
constexpr char REQUEST_PATH[] = "GET /commonapi/StartBroadcastFromOrvantex?";

TEST(SocialNetworkProgramTest, TheServerAsksTheServiceOnceListening)
{
    test::CSocialNetworkService Service;
    ASSERT_TRUE(Service.Start());
    Service.SetReply("<response><broadcastURL>rtmp://live.test/app/1</broadcastURL></response>");
    test::CServerProcess Server(USERS);
    ASSERT_TRUE(Server.Start({"--log-level", "1", "--social-network-host", Service.HostAndPort(),
                              "--social-network-broadcast",
                              "channelID=42&toRecord=1&broadcastName=Evening+news&transport=2&uchgId=u-1"}));
    ASSERT_TRUE(test::Eventually([&] { return !Service.Requests().empty(); }));
    const std::string Request = Service.Requests().front();
    ASSERT_EQ(0u, Request.find(REQUEST_PATH)) << Request;
    const size_t uQueryEnd = Request.find(" HTTP/1.1\r\n");
    ASSERT_NE(std::string::npos, uQueryEnd);
    EXPECT_EQ(" HTTP/1.1\r\nHost: " + Service.HostAndPort() + "\r\nAccept: text/xml",
              Request.substr(uQueryEnd));
    const std::string Query = Request.substr(sizeof(REQUEST_PATH) - 1, uQueryEnd - sizeof(REQUEST_PATH) + 1);
    CURLParametersMap Parameters;
    ASSERT_TRUE(Parameters.FromBuffer(Query.data(), Query.size()));
    const std::vector<std::pair<std::string, std::string>> Received(Parameters.GetEntries().begin(),
                                                                    Parameters.GetEntries().end());
    const std::vector<std::pair<std::string, std::string>> Expected = {
        {"broadcastName", "Evening news"}, {"channelID", "42"}, {"toRecord", "1"}, {"uchgId", "u-1"}};
    EXPECT_EQ(Expected, Received);
    ASSERT_TRUE(test::Eventually(
        [&] {
            return Server.ReadLog().find("No capture device for social network 1 web reply") !=
                   std::string::npos;
        }));
    EXPECT_EQ(0, Server.Stop());
    EXPECT_EQ(1u, Service.Requests().size());
}

TEST(SocialNetworkProgramTest, BadRequestOptionsAreRefused)
{
    test::CServerProcess Server(USERS);
    const std::vector<std::vector<std::string>> Cases = {
        {"--social-network-broadcast", "channelID=1"},
        {"--social-network-host", "127.0.0.1:9", "--social-network-broadcast", "channelID=1&transport=3"},
        {"--social-network-host", "127.0.0.1:9", "--social-network-broadcast", "channelID=1&toRecord=2"},
        {"--social-network-host", ""},
    };
    for (const auto& Case : Cases)
    {
        EXPECT_FALSE(Server.Start(Case)) << Case.back();
        EXPECT_EQ(2, Server.ExitStatus()) << Case.back();
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
