// The social network's start-broadcast exchange against Python's http.server as the web service
// (tests/peers/social_network_peer.py), with a test capture device as the engine's local device: the
// request's text and parameters (cuts of the broadcast texts, "channelID" also when empty, the
// device's position before the location text), a reply naming the stream the device already sends
// ending the connection, a new address reaching the device as command 80, and each faulty reply
// ending with its one warning and no command.
#include <gtest/gtest.h>

#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/URLParametersMap.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/devices/DeviceLocationsMap.h"
#include "protocol/context/SocialNetwork1Parameters.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceRules.h"
#include "tests/manager/LocalCaptureDevice.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/SocialNetworkService.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr int32_t DEVICE_ID = 7;
constexpr wchar_t EXISTING_URL[] = L"rtmp://existing.test/live/now";
constexpr char EXISTING_REPLY[] =
    "<response><broadcastURL>rtmp://existing.test/live/now</broadcastURL></response>";
constexpr char REQUEST_PATH[] = "GET /commonapi/StartBroadcastFromOrvantex?";

// The local device: its rules send stream 0, enabled, to EXISTING_URL with any transport; it keeps
// the commands it is given.
class CBroadcastDevice : public test::CLocalCaptureDevice
{
public:
    CBroadcastDevice()
    {
        m_Configuration.m_iDeviceID = DEVICE_ID;
        m_Rules.m_iDeviceID = DEVICE_ID;
        SMediaOutputStream Stream;
        Stream.m_bEnable = true;
        Stream.m_wsName = L"Current";
        Stream.m_wsAddress = EXISTING_URL;
        m_Rules.m_MediaOutputStreams.push_back(Stream);
    }
    bool HandleCommand(INetworkCommandContext*, const SCaptureDeviceCommand& Command) override
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_Commands.push_back(Command);
        return true;
    }
    std::vector<SCaptureDeviceCommand> Commands()
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return m_Commands;
    }

private:
    std::mutex m_Lock;
    std::vector<SCaptureDeviceCommand> m_Commands;
};

class SocialNetworkBroadcastTest : public test::CLoopbackEngineTest
{
protected:
    SocialNetworkBroadcastTest()
        : CLoopbackEngineTest(64)
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(m_Service.Start());
        StartEngine();
        m_Manager->GetCaptureDeviceHandlers()->AddHandler(m_Device.Get());
    }
    size_t Logged(const char* szText) { return test::LoggedWith(*m_Logger, szText).size(); }
    // Starts one exchange and waits for the text it must log (one more than before).
    bool Exchange(const SSocialNetwork1Parameters& Parameters, const char* szOutcome)
    {
        const size_t uBefore = Logged(szOutcome);
        return m_Manager->StartSocialNetwork1Broadcast(&m_Provider, Parameters) &&
               test::Eventually([&] { return Logged(szOutcome) > uBefore; });
    }

    test::CSocialNetworkService m_Service;
    CStickyPtr<CBroadcastDevice> m_Device{new AutoDeleteThreadObjectImpl<CBroadcastDevice>()};
};

TEST_F(SocialNetworkBroadcastTest, RequestsCarryTheParametersAsBuilt)
{
    // No service host, no request.
    EXPECT_FALSE(m_Manager->StartSocialNetwork1Broadcast(&m_Provider, SSocialNetwork1Parameters()));
    EXPECT_EQ(1u, Logged("No social network 1 service host"));
    m_Manager->SetSocialNetwork1ServiceHost(m_Service.HostAndPort());
    // Every reply names the stream the device already sends: each connection is ended.
    m_Service.SetReply(EXISTING_REPLY);

    SSocialNetwork1Parameters Bare;
    SSocialNetwork1Parameters Full;
    Full.m_bRecord = true;
    Full.m_wsHost = L"social.test";
    Full.m_wsChannelId = L"chan 7&x";
    Full.m_wsBroadcastName = std::wstring(150, L'n');
    Full.m_wsBroadcastDescription = std::wstring(350, L'd');
    Full.m_wsBroadcastCategory = std::wstring(120, L'c');
    Full.m_wsUchgId = std::wstring(40, L'u');
    Full.m_wsLocationText = L"Near the river";
    SSocialNetwork1Parameters Wide;
    Wide.m_wsChannelId = L"9";
    // 60 two-byte characters: the cut keeps 50 of them, never half of one.
    Wide.m_wsBroadcastName = std::wstring(60, L'\u00e9');
    Wide.m_wsUchgId = L"\u00e9" + std::wstring(29, L'u');
    Wide.m_wsLocationText = L"Near the river";
    std::string Accented;
    for (int i = 0; i < 50; ++i)
        Accented += "\xc3\xa9";

    struct SCase
    {
        const char* szName;
        const SSocialNetwork1Parameters& Parameters;
        // Set the device's valid position before the request.
        bool bDevicePosition;
        std::vector<std::pair<std::string, std::string>> Expected;
        const char* szHost;
    };
    const std::string Service = m_Service.HostAndPort();
    const SCase Cases[] = {
        {"bare", Bare, false, {{"channelID", ""}, {"toRecord", "0"}}, Service.c_str()},
        {"full",
         Full,
         false,
         {{"broadcastCategory", std::string(100, 'c')},
          {"broadcastDescription", std::string(300, 'd')},
          {"broadcastName", std::string(100, 'n')},
          {"channelID", "chan 7&x"},
          {"currentGPSLocation", "Near the river"},
          {"toRecord", "1"},
          {"uchgId", std::string(30, 'u')}},
         "social.test"},
        {"wide",
         Wide,
         false,
         {{"broadcastName", Accented},
          {"channelID", "9"},
          {"currentGPSLocation", "Near the river"},
          {"toRecord", "0"},
          {"uchgId", "\xc3\xa9" + std::string(28, 'u')}},
         Service.c_str()},
        {"position",
         Wide,
         true,
         {{"broadcastName", Accented},
          {"channelID", "9"},
          {"currentGPSLocation", "52.520008,-13.404954"},
          {"toRecord", "0"},
          {"uchgId", "\xc3\xa9" + std::string(28, 'u')}},
         Service.c_str()},
    };
    size_t uRequests = 0;
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        if (Case.bDevicePosition)
        {
            SLocationInfo Location;
            Location.m_uiDeviceId = DEVICE_ID;
            Location.m_uiFlags = 0x08;
            Location.m_dLatitude = 52.520008;
            Location.m_dLongitude = -13.404954;
            bool bCreated = false;
            m_Manager->GetDeviceLocations()->SetDeviceLocation(Location, bCreated);
        }
        ASSERT_TRUE(Exchange(Case.Parameters, "Disconnecting social network 1 API connection"));
        const std::vector<std::string> Requests = m_Service.Requests();
        ASSERT_EQ(++uRequests, Requests.size());
        const std::string& Request = Requests.back();
        // The request line, then Host and Accept alone.
        ASSERT_EQ(0u, Request.find(REQUEST_PATH)) << Request;
        const size_t uQueryEnd = Request.find(" HTTP/1.1\r\n");
        ASSERT_NE(std::string::npos, uQueryEnd);
        EXPECT_EQ(std::string(" HTTP/1.1\r\nHost: ") + Case.szHost + "\r\nAccept: text/xml",
                  Request.substr(uQueryEnd));
        const std::string Query =
            Request.substr(sizeof(REQUEST_PATH) - 1, uQueryEnd - sizeof(REQUEST_PATH) + 1);
        CURLParametersMap Parameters;
        ASSERT_TRUE(Parameters.FromBuffer(Query.data(), Query.size()));
        const std::vector<std::pair<std::string, std::string>> Received(Parameters.GetEntries().begin(),
                                                                        Parameters.GetEntries().end());
        EXPECT_EQ(Case.Expected, Received) << Query;
    }
    EXPECT_EQ(std::string(REQUEST_PATH) + "channelID=&toRecord=0 HTTP/1.1\r\nHost: " + Service +
                  "\r\nAccept: text/xml",
              m_Service.Requests().front());
    EXPECT_EQ(4u, Logged("Social network 1 web reply with existing stream"));
    EXPECT_TRUE(m_Device->Commands().empty());
    // Every connection ended.
    EXPECT_TRUE(test::Eventually([&] { return m_Manager->GetConnectionsSet()->GetCount() == 0; }));
}

TEST_F(SocialNetworkBroadcastTest, TheReplyDecidesTheDevicesCommand)
{
    m_Manager->SetSocialNetwork1ServiceHost(m_Service.HostAndPort());
    std::string Deep;
    // 300 levels in 3,000 bytes: deeper than the parser goes, within what a reply may hold.
    for (int i = 0; i < 300; ++i)
        Deep += "<response>";
    struct SCase
    {
        std::string Reply;
        ETransportProtocol etpTransport;
        const char* szOutcome;
        // The address of command 80; null: no command.
        const wchar_t* wszUrl;
    };
    const SCase Cases[] = {
        {"<response><broadcastURL>\r\n\t  rtmp://new.test/live/1  \n</broadcastURL></response>", etpUDP,
         "Setting new media output stream for social network", L"rtmp://new.test/live/1"},
        // The device's address, but another transport.
        {EXISTING_REPLY, etpTCP, "Setting new media output stream for social network", EXISTING_URL},
        {"<response><broadcastURL>rtmp://a.test/x y</broadcastURL></response>", etpAny,
         "Setting new media output stream for social network", L"rtmp://a.test/x"},
        {"<Response><broadcastURL>rtmp://b.test/x</broadcastURL></Response>", etpAny,
         "Unexpected social network 1 web reply root", nullptr},
        {"<response><url>rtmp://c.test/x</url></response>", etpAny,
         "No broadcast URL found in social network 1 web reply", nullptr},
        {"<response><broadcastURL> \r\n </broadcastURL></response>", etpAny,
         "No broadcast URL found in social network 1 web reply", nullptr},
        {"<response><broadcastURL>rtmp://d.test/x", etpAny,
         "XML parsing of social network 1 web response failed", nullptr},
        // Nesting beyond the parser's depth limit is refused, and the long text is logged capped.
        {Deep, etpAny, "XML parsing of social network 1 web response failed", nullptr},
    };
    size_t uCommands = 0;
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Reply.substr(0, 80));
        m_Service.SetReply(Case.Reply);
        SSocialNetwork1Parameters Parameters;
        Parameters.m_wsChannelId = L"5";
        Parameters.m_etpTransportProtocol = Case.etpTransport;
        ASSERT_TRUE(Exchange(Parameters, Case.szOutcome));
        if (Case.wszUrl == nullptr)
        {
            EXPECT_EQ(uCommands, m_Device->Commands().size());
            continue;
        }
        ASSERT_TRUE(test::Eventually([&] { return m_Device->Commands().size() > uCommands; }));
        const std::vector<SCaptureDeviceCommand> Commands = m_Device->Commands();
        ASSERT_EQ(++uCommands, Commands.size());
        const SCaptureDeviceCommand& Command = Commands.back();
        EXPECT_EQ(ectSetMediaOutputStream, Command.m_ectType);
        EXPECT_EQ(DEVICE_ID, Command.m_iDeviceID);
        EXPECT_EQ(0, Command.m_iIndex);
        EXPECT_TRUE(Command.m_bEnable);
        EXPECT_EQ(L"Social Network 1", Command.m_wsName);
        EXPECT_EQ(Case.wszUrl, Command.m_wsAddress);
        EXPECT_TRUE(Command.m_wsUserName.empty());
        EXPECT_TRUE(Command.m_wsPassword.empty());
        EXPECT_EQ(0, Command.m_iVideoChannel);
        EXPECT_EQ(0, Command.m_iAudioChannel);
        EXPECT_EQ(Case.etpTransport, Command.m_etpTransportProtocol);
    }
    // A command leaves its connection open; no reply ended one.
    EXPECT_EQ(0u, Logged("Disconnecting social network 1 API connection"));
    EXPECT_EQ(std::size(Cases), m_Manager->GetConnectionsSet()->GetCount());
    for (const std::string& Line :
         test::LoggedWith(*m_Logger, "XML parsing of social network 1 web response failed"))
        EXPECT_LT(Line.size(), 1500u) << Line.substr(0, 200);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
