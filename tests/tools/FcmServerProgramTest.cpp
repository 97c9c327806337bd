// Push notifications through the server program: its FCM settings file (0600) names the fake FCM
// connection server (tests/peers/fcm_server_peer.py, TLS 1.0 under the test CA) and the devices file;
// curl posts "/fcm" set-device requests as a device's application does. A registered device gets its
// first "Ping" two seconds later with the address it registered at, the fake's "Pong" comes back to
// it, a registration of the same token under another id displaces it, a new token for an id replaces
// the old one, the same registration again changes nothing, and the devices file is well-formed,
// 0600 and without password, and read back at the next start. A scripted device
// (tests/peers/scripted_peer.py) that registered and went to sleep gets a monitor's commands as push
// notifications, and the commands themselves, in order, when it connects again. With the ping period
// shortened by the settings, a device whose "Pong" answers come from another token is dropped at its
// 25th ping while one that answers stays. The server key never reaches the log; every run ends with
// a clean stop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/foundation/Eventually.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "tests/push/FCMTestSupport.h"
#include "tests/tools/ServerProcess.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr char USERS[] = "user ann password pw-ann\n"
                         "user-level ann 7\n"
                         "device 7 password camera-secret\n"
                         "device 8 password other-secret\n";

class FcmServerProgramTest : public ::testing::Test
{
protected:
    FcmServerProgramTest()
        : m_Server(USERS)
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(test::HasProgram("curl"));
        test::MakeTestCertificates(Dir());
    }
    std::string Dir() { return m_Server.GetFolder().Path().string(); }
    std::string Path(const std::string& Name) { return m_Server.GetFolder().Narrow(Name); }

    // The settings for a fake on that port, with the lines given after the usual ones.
    void WriteSettings(int iFakePort, const std::string& Extra = "", unsigned uMode = 0600)
    {
        std::ofstream(Path("fcm.conf"), std::ios::trunc)
            << "host localhost\nport " << iFakePort << "\ndomain fcm.test\nroots " << Dir()
            << "/ca.pem\ndevices-file " << Path("devices.xml")
            << "\napplication 1234567 app test-server-key\n"
            << Extra;
        chmod(Path("fcm.conf").c_str(), uMode);
    }
    bool StartServer() { return m_Server.Start({"--log-level", "1", "--fcm-settings", Path("fcm.conf")}); }
    // The HTTP status of a "/fcm" POST with the query.
    std::string Post(const std::string& Query)
    {
        return test::RunCommand("timeout 60 curl -s -o /dev/null -w '%{http_code}' -X POST '" +
                                m_Server.Url("/fcm?" + Query) + "'");
    }
    std::string Register(int iDevice, const std::string& Token, const std::string& Password)
    {
        return Post("action=set-device&appname=app&token=" + Token + "&device_id=" + std::to_string(iDevice) +
                    "&password=" + Password);
    }
    int CountLogged(const std::string& Text)
    {
        const std::string Log = m_Server.ReadLog();
        int iCount = 0;
        for (size_t n = Log.find(Text); n != std::string::npos; n = Log.find(Text, n + 1))
            ++iCount;
        return iCount;
    }
    // The downstream messages to the token whose data has the member, in the order sent.
    static std::vector<CJSONObjectPtr> DataTo(const test::CFakeFcmServer& Fake, const std::string& Token,
                                              const wchar_t* wszMember)
    {
        std::vector<CJSONObjectPtr> Selected;
        for (const CJSONObjectPtr& Message : Fake.Messages())
        {
            const CJSONObjectPtr Data = Message.GetMember(L"data");
            std::string Value;
            if (test::Member(Message, L"to") == Token && Data.GetMemberUtf8(wszMember, Value))
                Selected.push_back(Data);
        }
        return Selected;
    }
    std::string Target() { return "--tcp-connect 127.0.0.1:" + std::to_string(m_Server.GetPort()); }

    test::CServerProcess m_Server;
};

TEST_F(FcmServerProgramTest, RegisteredDevicesArePingedAndKeptInTheDevicesFile)
{
    ASSERT_TRUE(test::HasProgram("xmllint"));
    test::CFakeFcmServer Fake;
    ASSERT_TRUE(Fake.Start(Dir(), "--pong"));
    // Others may not read the server keys.
    WriteSettings(Fake.m_iPort, "", 0644);
    EXPECT_FALSE(StartServer());
    EXPECT_EQ(1, m_Server.ExitStatus());
    EXPECT_NE(std::string::npos, m_Server.ReadErrors().find("readable by its owner only"));

    chmod(Path("fcm.conf").c_str(), 0600);
    ASSERT_TRUE(StartServer()) << m_Server.ReadErrors();

    // Refused before anything is registered: no id, a wrong password, an unknown application.
    EXPECT_EQ("400", Post("action=set-device&appname=app&token=tok-7&password=camera-secret"));
    EXPECT_EQ("400", Register(7, "tok-7", "wrong"));
    EXPECT_EQ("400", Post("action=set-device&appname=nope&token=tok-7&device_id=7&password=camera-secret"));
    EXPECT_EQ(0, CountLogged("Adding FCM Device"));
    // Registered, though answered 400: the device has no channel and the mobile streamers limit is 0.
    EXPECT_EQ("400", Register(7, "tok-7", "camera-secret"));
    ASSERT_TRUE(test::Eventually([&] { return CountLogged("Adding FCM Device") == 1; }));
    ASSERT_TRUE(test::Eventually([&] { return Fake.Messages().size() >= 1; }));
    const CJSONObjectPtr Ping = Fake.Messages()[0].GetMember(L"data");
    EXPECT_EQ("Ping", test::Member(Ping, L"query"));
    EXPECT_EQ("7", test::Member(Ping, L"device_id"));
    EXPECT_EQ("127.0.0.1", test::Member(Ping, L"server_address"));
    EXPECT_EQ("tok-7", test::Member(Fake.Messages()[0], L"to"));
    ASSERT_TRUE(test::Eventually([&] { return CountLogged("FCM Pong") == 1; }));
    EXPECT_EQ(1, CountLogged("FCM XMPP Bound."));

    struct stat Status = {};
    ASSERT_EQ(0, stat(Path("devices.xml").c_str(), &Status));
    EXPECT_EQ(0600u, Status.st_mode & 0777u);
    int iExit = -1;
    EXPECT_EQ("", test::RunShell("xmllint --noout " + Path("devices.xml"), &iExit));
    EXPECT_EQ(0, iExit);
    std::string Devices = test::CServerProcess::ReadText(Path("devices.xml"));
    EXPECT_NE(std::string::npos, Devices.find("tvx:DeviceID=\"7\"")) << Devices;
    EXPECT_NE(std::string::npos, Devices.find("tvx:Token=\"tok-7\"")) << Devices;
    EXPECT_EQ(std::string::npos, Devices.find("camera-secret"));

    // The same token under another id displaces the first registration.
    EXPECT_EQ("200", Register(8, "tok-7", "other-secret"));
    ASSERT_TRUE(
        test::Eventually([&] { return CountLogged("new connection with different parameters") == 1; }));
    Devices = test::CServerProcess::ReadText(Path("devices.xml"));
    EXPECT_NE(std::string::npos, Devices.find("tvx:DeviceID=\"8\"")) << Devices;
    EXPECT_EQ(std::string::npos, Devices.find("tvx:DeviceID=\"7\"")) << Devices;
    // A new token for the id replaces the old one; the same registration again changes nothing
    // (both answered 400, as the first one: no channel).
    EXPECT_EQ("400", Register(8, "tok-8b", "other-secret"));
    EXPECT_EQ("400", Register(8, "tok-8b", "other-secret"));
    EXPECT_EQ(2, CountLogged("Replacing FCM Device attributes"));
    EXPECT_EQ(1, CountLogged("Adding FCM Device"));
    Devices = test::CServerProcess::ReadText(Path("devices.xml"));
    EXPECT_NE(std::string::npos, Devices.find("tvx:Token=\"tok-8b\"")) << Devices;
    EXPECT_EQ(std::string::npos, Devices.find("tvx:Token=\"tok-7\"")) << Devices;

    EXPECT_EQ(0, m_Server.Stop()) << m_Server.ReadErrors();
    EXPECT_EQ(0, CountLogged("test-server-key"));
    EXPECT_EQ(0, CountLogged("camera-secret"));

    // Read back at the next start: the device is pinged again.
    test::CFakeFcmServer Again;
    ASSERT_TRUE(Again.Start(Dir(), "--pong"));
    WriteSettings(Again.m_iPort);
    ASSERT_TRUE(StartServer()) << m_Server.ReadErrors();
    // No request connected the application in this run: the ping opens its stream.
    ASSERT_TRUE(test::Eventually([&] { return Again.Messages().size() >= 1; }));
    EXPECT_EQ("8", test::Member(Again.Messages()[0].GetMember(L"data"), L"device_id"));
    EXPECT_EQ("tok-8b", test::Member(Again.Messages()[0], L"to"));
    EXPECT_EQ(0, m_Server.Stop()) << m_Server.ReadErrors();
}

TEST_F(FcmServerProgramTest, CommandsForASleepingDeviceAreNotifiedAndArriveInOrderWhenItConnects)
{
    ASSERT_TRUE(test::CanRunScriptedPeer());
    test::CFakeFcmServer Fake;
    ASSERT_TRUE(Fake.Start(Dir(), "--pong --timeout 300"));
    WriteSettings(Fake.m_iPort);
    ASSERT_TRUE(StartServer()) << m_Server.ReadErrors();
    const std::string Hello =
        "send <tvx:MaintenanceMessage tvx:Type=\"Node Attributes\"><tvx:ApplicationName>Scripted Device"
        "</tvx:ApplicationName><tvx:TransportProtocol>TCP</tvx:TransportProtocol></tvx:MaintenanceMessage>\n"
        "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"7\" tvx:Password=\"camera-secret\"><tvx:VideoChannels "
        "tvx:Quantity=\"1\"/></tvx:CaptureDeviceConfig>\n";

    // The device connects, registers for push while its channel stands (so answered 200) and sleeps.
    test::CScriptedPeerRun Awake(Target(),
                                 Hello +
                                     "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"7\"><tvx:Name>Phone"
                                     "</tvx:Name><tvx:VideoChannels><tvx:VideoChannel><tvx:Enable>true"
                                     "</tvx:Enable></tvx:VideoChannel></tvx:VideoChannels>"
                                     "</tvx:CaptureDeviceStatus>\n"
                                     "wait-file " +
                                     Path("sleep") + "\nclose\n",
                                 test::SScriptedPeerOptions().Timeout(240));
    ASSERT_TRUE(test::EventuallyWhile([&] { return CountLogged("Found Capture Device") == 1; },
                                      [&] { return Awake.Running(); }))
        << Awake.Result();
    EXPECT_EQ("200", Register(7, "tok-7", "camera-secret"));
    std::ofstream(Path("sleep")) << "go\n";
    EXPECT_TRUE(Awake.Finish()) << Awake.Output();
    ASSERT_TRUE(test::Eventually([&] { return CountLogged("only an FCM entry") == 1; }));

    // A monitor's commands for the sleeping device: each is queued and notified with the user's name.
    const std::string Command = "send <tvx:CaptureDeviceCommand tvx:DeviceID=\"7\" tvx:Type=";
    const std::string Ann =
        "send <tvx:MaintenanceMessage tvx:Type=\"Node Attributes\"><tvx:ApplicationName>Scripted Monitor"
        "</tvx:ApplicationName><tvx:TransportProtocol>TCP</tvx:TransportProtocol></tvx:MaintenanceMessage>\n"
        "send <tvx:MonitorIdentification><tvx:UserName>ann</tvx:UserName><tvx:Password>pw-ann"
        "</tvx:Password></tvx:MonitorIdentification>\n"
        "send <tvx:MaintenanceMessage tvx:Type=\"Ready\"/>\n"
        "await MonitorCommand Type=\"Set Monitor ID\"\n" +
        Command + "\"Text Message\"><tvx:Text>first</tvx:Text></tvx:CaptureDeviceCommand>\n" + Command +
        "\"Start Streaming\"><tvx:MediaType>Video</tvx:MediaType><tvx:Index>0</tvx:Index>"
        "</tvx:CaptureDeviceCommand>\n" +
        Command + "\"Text Message\"><tvx:Text>last</tvx:Text></tvx:CaptureDeviceCommand>\n";
    // Held: the commands wait only as long as the conversation that asked for them lasts.
    test::CScriptedPeerRun Monitor(Target(), Ann, test::SScriptedPeerOptions().Timeout(240).Held());
    ASSERT_TRUE(test::EventuallyWhile([&] { return DataTo(Fake, "tok-7", L"body").size() >= 3; },
                                      [&] { return Monitor.Running(); }))
        << Monitor.Result();
    const std::vector<CJSONObjectPtr> Notes = DataTo(Fake, "tok-7", L"body");
    const char* const szBodies[] = {"Text message from ann", "Video request from ann",
                                    "Text message from ann"};
    ASSERT_EQ(3u, Notes.size());
    for (size_t i = 0; i < Notes.size(); ++i)
    {
        EXPECT_EQ(szBodies[i], test::Member(Notes[i], L"body"));
        EXPECT_EQ("ann", test::Member(Notes[i], L"user_name"));
        EXPECT_EQ("app", test::Member(Notes[i], L"title"));
    }

    // Awake again: the queued commands come in the order they were given.
    test::CScriptedPeerRun Again(
        Target(),
        Hello + "await CaptureDeviceCommand Type=\"Text Message\" DeviceID=7 Text=first\n"
                "await CaptureDeviceCommand Type=\"Start Streaming\" DeviceID=7\n"
                "await CaptureDeviceCommand Type=\"Text Message\" DeviceID=7 Text=last\n",
        test::SScriptedPeerOptions().Timeout(240));
    EXPECT_TRUE(Again.Finish()) << Again.Output();
    EXPECT_TRUE(Monitor.Finish()) << Monitor.Output();
    EXPECT_EQ(0, m_Server.Stop()) << m_Server.ReadErrors();
    EXPECT_EQ(0, CountLogged("test-server-key"));
}

TEST_F(FcmServerProgramTest, APongFromAnotherTokenResetsNothingAndThe25thPingDropsTheDevice)
{
    test::CFakeFcmServer Fake;
    ASSERT_TRUE(Fake.Start(Dir(), "--pong --stale-token tok-8 --timeout 300"));
    WriteSettings(Fake.m_iPort, "ping-period-ms 250\n");
    ASSERT_TRUE(StartServer()) << m_Server.ReadErrors();
    // Registered, though answered 400 (no channel, no mobile streamers allowed).
    EXPECT_EQ("400", Register(7, "tok-7", "camera-secret"));
    EXPECT_EQ("400", Register(8, "tok-8", "other-secret"));

    ASSERT_TRUE(test::Eventually([&] { return CountLogged("did not respond to pings") == 1; }));
    // The device that answers for its own token outlives its 25th ping.
    ASSERT_TRUE(test::Eventually([&] { return DataTo(Fake, "tok-7", L"query").size() >= 26; }));
    EXPECT_EQ(0, m_Server.Stop()) << m_Server.ReadErrors();
    EXPECT_EQ(1, CountLogged("FCM Device Removed"));
    EXPECT_EQ(1, CountLogged("did not respond to pings"));
    const std::string Devices = test::CServerProcess::ReadText(Path("devices.xml"));
    EXPECT_NE(std::string::npos, Devices.find("tvx:DeviceID=\"7\"")) << Devices;
    EXPECT_EQ(std::string::npos, Devices.find("tvx:DeviceID=\"8\"")) << Devices;
    // 24 pings went to the device that never answered for its own token; the 25th dropped it.
    ASSERT_TRUE(test::Eventually([&] { return DataTo(Fake, "tok-8", L"query").size() >= 24; }));
    EXPECT_EQ(24u, DataTo(Fake, "tok-8", L"query").size());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
