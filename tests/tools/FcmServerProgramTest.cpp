// Push notifications through the server program: its FCM settings file (0600) names the fake FCM
// connection server (tests/peers/fcm_server_peer.py, TLS 1.0 under the test CA) and the devices file;
// curl posts "/fcm" set-device requests as a device's application does. A registered device gets its
// first "Ping" two seconds later with the address it registered at, the fake's "Pong" comes back to
// it, a registration of the same token under another id displaces it, and the devices file is
// well-formed, 0600 and without password, and read back at the next start. The server key never
// reaches the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/push/FCMTestSupport.h"

extern char** environ;

namespace tvx
{
namespace
{

std::string ReadText(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

class FcmServerProgramTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (m_iServer > 0)
        {
            kill(m_iServer, SIGTERM);
            waitpid(m_iServer, nullptr, 0);
        }
    }
    std::string Path(const std::string& Name) { return m_Folder.Path().string() + "/" + Name; }

    void Start(const std::vector<std::string>& Extra)
    {
        std::vector<std::string> Arguments = {
            TVX_SERVER_PATH, "--users", Path("users"), "--log",       Path("server.log"), "--tcp-port", "0",
            "--udp-port",    "0",       "--ready",     Path("ready"), "--log-level",      "1"};
        Arguments.insert(Arguments.end(), Extra.begin(), Extra.end());
        std::vector<char*> Pointers;
        for (std::string& Argument : Arguments)
            Pointers.push_back(Argument.data());
        Pointers.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, 1, Path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&Actions, 2, Path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        ASSERT_EQ(0, posix_spawn(&m_iServer, TVX_SERVER_PATH, &Actions, nullptr, Pointers.data(), environ));
        posix_spawn_file_actions_destroy(&Actions);
    }
    int WaitForPort()
    {
        const auto Limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(Path("ready")))
        {
            if (waitpid(m_iServer, nullptr, WNOHANG) != 0 || std::chrono::steady_clock::now() > Limit)
                return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        int iTcp = 0;
        std::ifstream(Path("ready")) >> iTcp;
        return iTcp;
    }
    // The HTTP status of a "/fcm" POST with the query.
    std::string Post(int iPort, const std::string& Query)
    {
        return test::RunCommand(
            "timeout 60 curl -s -o /dev/null -w '%{http_code}' -X POST 'http://127.0.0.1:" +
            std::to_string(iPort) + "/fcm?" + Query + "'");
    }
    int CountLogged(const std::string& Text)
    {
        const std::string Log = ReadText(Path("server.log"));
        int iCount = 0;
        for (size_t n = Log.find(Text); n != std::string::npos; n = Log.find(Text, n + 1))
            ++iCount;
        return iCount;
    }

    test::CTemporaryDirectory m_Folder;
    pid_t m_iServer = 0;
};

TEST_F(FcmServerProgramTest, RegisteredDevicesArePingedAndKeptInTheDevicesFile)
{
    ASSERT_TRUE(test::HasProgram("curl"));
    ASSERT_TRUE(test::HasProgram("xmllint"));
    const std::string Dir = m_Folder.Path().string();
    test::MakeTestCertificates(Dir);
    test::CFakeFcmServer Fake;
    ASSERT_TRUE(Fake.Start(Dir, "--pong"));
    std::ofstream(Path("users")) << "user operator password hunter2\n"
                                    "device 7 password camera-secret\n"
                                    "device 8 password other-secret\n";
    chmod(Path("users").c_str(), 0600);
    std::ofstream(Path("fcm.conf")) << "host localhost\nport " << Fake.m_iPort << "\ndomain fcm.test\nroots "
                                    << Dir << "/ca.pem\ndevices-file " << Path("devices.xml")
                                    << "\napplication 1234567 app test-server-key\n";
    chmod(Path("fcm.conf").c_str(), 0644);
    // Others may not read the server keys.
    Start({"--fcm-settings", Path("fcm.conf")});
    int iStatus = 0;
    waitpid(m_iServer, &iStatus, 0);
    m_iServer = 0;
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 1);
    EXPECT_NE(std::string::npos, ReadText(Path("stderr")).find("readable by its owner only"));

    chmod(Path("fcm.conf").c_str(), 0600);
    Start({"--fcm-settings", Path("fcm.conf")});
    const int iPort = WaitForPort();
    ASSERT_NE(0, iPort) << ReadText(Path("stderr"));

    // Refused before anything is registered: no id, a wrong password, an unknown application.
    EXPECT_EQ("400", Post(iPort, "action=set-device&appname=app&token=tok-7&password=camera-secret"));
    EXPECT_EQ("400", Post(iPort, "action=set-device&appname=app&token=tok-7&device_id=7&password=wrong"));
    EXPECT_EQ("400",
              Post(iPort, "action=set-device&appname=nope&token=tok-7&device_id=7&password=camera-secret"));
    EXPECT_EQ(0, CountLogged("Adding FCM Device"));
    // Registered, though answered 400: the device has no channel and the mobile streamers limit is 0.
    EXPECT_EQ("400",
              Post(iPort, "action=set-device&appname=app&token=tok-7&device_id=7&password=camera-secret"));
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
    std::string Devices = ReadText(Path("devices.xml"));
    EXPECT_NE(std::string::npos, Devices.find("tvx:DeviceID=\"7\"")) << Devices;
    EXPECT_NE(std::string::npos, Devices.find("tvx:Token=\"tok-7\"")) << Devices;
    EXPECT_EQ(std::string::npos, Devices.find("camera-secret"));

    // The same token under another id displaces the first registration.
    EXPECT_EQ("200",
              Post(iPort, "action=set-device&appname=app&token=tok-7&device_id=8&password=other-secret"));
    ASSERT_TRUE(
        test::Eventually([&] { return CountLogged("new connection with different parameters") == 1; }));
    Devices = ReadText(Path("devices.xml"));
    EXPECT_NE(std::string::npos, Devices.find("tvx:DeviceID=\"8\"")) << Devices;
    EXPECT_EQ(std::string::npos, Devices.find("tvx:DeviceID=\"7\"")) << Devices;

    kill(m_iServer, SIGTERM);
    waitpid(m_iServer, nullptr, 0);
    m_iServer = 0;
    EXPECT_EQ(0, CountLogged("test-server-key"));
    EXPECT_EQ(0, CountLogged("camera-secret"));

    // Read back at the next start: the device is pinged again.
    test::CFakeFcmServer Again;
    ASSERT_TRUE(Again.Start(Dir, "--pong"));
    std::ofstream(Path("fcm.conf"), std::ios::trunc)
        << "host localhost\nport " << Again.m_iPort << "\ndomain fcm.test\nroots " << Dir
        << "/ca.pem\ndevices-file " << Path("devices.xml") << "\napplication 1234567 app test-server-key\n";
    std::filesystem::remove(Path("ready"));
    Start({"--fcm-settings", Path("fcm.conf")});
    ASSERT_NE(0, WaitForPort());
    // No request connected the application in this run: the ping opens its stream.
    ASSERT_TRUE(test::Eventually([&] { return Again.Messages().size() >= 1; }));
    EXPECT_EQ("8", test::Member(Again.Messages()[0].GetMember(L"data"), L"device_id"));
}

} // namespace
} // namespace tvx
