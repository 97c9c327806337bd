// The server program run as a user runs it: it refuses a users file others can read, names a
// taken port, listens on the ports it was given, logs to its file, and stops cleanly on SIGTERM and
// SIGINT. Ports are chosen by the system (0) or taken by the test itself on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/tools/ServerIdentity.h"

extern char** environ;

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr auto START_LIMIT = std::chrono::seconds(60);

std::string ReadText(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

class ServerProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Users = m_Folder.Narrow("users");
        m_Log = m_Folder.Narrow("server.log");
        WriteUsers(0600);
        test::PlaceServerIdentity(m_Folder.Path().string());
    }
    void TearDown() override
    {
        if (m_iServer > 0)
        {
            kill(m_iServer, SIGKILL);
            waitpid(m_iServer, nullptr, 0);
        }
    }
    void WriteUsers(mode_t Mode)
    {
        std::ofstream(m_Users, std::ios::trunc) << "user operator password hunter2\n"
                                                   "device 7 password camera-secret\n"
                                                   "user-device-level operator 7 8\n";
        chmod(m_Users.c_str(), Mode);
    }
    // Starts the server with its output in files of the folder.
    void Start(const std::vector<std::string>& Extra)
    {
        std::vector<std::string> Arguments = {TVX_SERVER_PATH, "--users", m_Users, "--log", m_Log};
        Arguments.insert(Arguments.end(), Extra.begin(), Extra.end());
        std::vector<char*> Pointers;
        for (std::string& Argument : Arguments)
            Pointers.push_back(Argument.data());
        Pointers.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, 1, m_Folder.Narrow("stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&Actions, 2, m_Folder.Narrow("stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(0, posix_spawn(&m_iServer, TVX_SERVER_PATH, &Actions, nullptr, Pointers.data(), environ));
        posix_spawn_file_actions_destroy(&Actions);
    }
    // Waits for the server's end; its exit status, or -1 when it did not exit by itself.
    int Wait()
    {
        int iStatus = 0;
        waitpid(m_iServer, &iStatus, 0);
        m_iServer = 0;
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    }
    int Run(const std::vector<std::string>& Extra)
    {
        Start(Extra);
        return Wait();
    }
    // Waits until the ready file names the ports (false when the server ended first or the limit
    // passed).
    bool WaitUntilListening(int& iTcpPort, int& iUdpPort)
    {
        const std::string Ready = m_Folder.Narrow("ready");
        const auto Limit = std::chrono::steady_clock::now() + START_LIMIT;
        while (!std::filesystem::exists(Ready))
        {
            if (waitpid(m_iServer, nullptr, WNOHANG) != 0 || std::chrono::steady_clock::now() > Limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream(Ready) >> iTcpPort >> iUdpPort;
        return iTcpPort > 0 && iUdpPort > 0;
    }
    std::string Errors() { return ReadText(m_Folder.Narrow("stderr")); }
    // A CA and a key and certificate for "localhost" that it signed, made by openssl in the folder.
    void MakeTlsFiles()
    {
        const std::string d = m_Folder.Narrow("");
        int iStatus = -1;
        const std::string Output = test::RunShell(
            "cd " + d +
                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj "
                "/CN=TvxTestCA"
                " -days 2 && openssl req -newkey rsa:2048 -nodes -keyout tls.key -out tls.csr -subj "
                "/CN=localhost"
                " -addext subjectAltName=DNS:localhost && openssl x509 -req -in tls.csr -CA ca.pem -CAkey "
                "ca.key"
                " -CAcreateserial -out tls.pem -days 2 -copy_extensions copy && chmod 600 tls.key",
            &iStatus);
        ASSERT_EQ(0, iStatus) << Output;
    }

    test::CTemporaryDirectory m_Folder;
    std::string m_Users;
    std::string m_Log;
    pid_t m_iServer = 0;
};

// A socket of the test's own on a free loopback port; -1 when none.
int HoldPort(int iType, int& iPort)
{
    const int iSocket = socket(AF_INET, iType, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t iLength = sizeof(Address);
    if (iSocket < 0 || bind(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
        (iType == SOCK_STREAM && listen(iSocket, 1) != 0) ||
        getsockname(iSocket, reinterpret_cast<sockaddr*>(&Address), &iLength) != 0)
        return -1;
    iPort = ntohs(Address.sin_port);
    return iSocket;
}

bool CanConnect(int iPort)
{
    const int iSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(static_cast<uint16_t>(iPort));
    const bool bConnected = connect(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
    close(iSocket);
    return bConnected;
}

TEST_F(ServerProgramTest, ItListensLogsAndStopsCleanlyOnEitherStopSignal)
{
    for (const int iSignal : {SIGTERM, SIGINT})
    {
        std::filesystem::remove(m_Folder.Narrow("ready"));
        Start({"--tcp-port", "0", "--udp-port", "0", "--ready", m_Folder.Narrow("ready")});
        int iTcpPort = 0;
        int iUdpPort = 0;
        ASSERT_TRUE(WaitUntilListening(iTcpPort, iUdpPort)) << Errors();
        EXPECT_TRUE(CanConnect(iTcpPort));
        EXPECT_NE(std::string::npos,
                  ReadText(m_Folder.Narrow("stdout"))
                      .find("listening on 127.0.0.1, TCP port " + std::to_string(iTcpPort) + ", UDP port " +
                            std::to_string(iUdpPort)));
        kill(m_iServer, iSignal);
        EXPECT_EQ(0, Wait()) << Errors();
        const std::string Log = ReadText(m_Log);
        EXPECT_NE(std::string::npos,
                  Log.find("info Listening on 127.0.0.1, TCP port " + std::to_string(iTcpPort)))
            << Log;
        EXPECT_NE(std::string::npos, Log.find("info Stopping on signal " + std::to_string(iSignal))) << Log;
        EXPECT_EQ(std::string::npos, Log.find("hunter2")) << Log;
        EXPECT_EQ(std::string::npos, Log.find("camera-secret")) << Log;
    }
    struct stat Status
    {
    };
    ASSERT_EQ(0, stat(m_Log.c_str(), &Status));
    EXPECT_EQ(0600u, Status.st_mode & 07777);
}

// Anyone can send tracker datagrams: a flood of them, each naming a 2,000-character device, writes
// one short line, not one long line each.
TEST_F(ServerProgramTest, AFloodOfStrangersTrackerDatagramsWritesOneShortLine)
{
    Start({"--tcp-port", "0", "--udp-port", "0", "--ready", m_Folder.Narrow("ready"), "--log-max-mb", "1"});
    int iTcpPort = 0;
    int iUdpPort = 0;
    ASSERT_TRUE(WaitUntilListening(iTcpPort, iUdpPort)) << Errors();
    const int iSocket = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(iSocket, 0);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    To.sin_port = htons(static_cast<uint16_t>(iUdpPort));
    const std::string Datagram =
        "*HQ," + std::string(2000, '7') + ",V1,121314,A,2233.4500,N,11400.9000,E,0.00,0,150116,FFFFFBFF#";
    auto Send = [&]
    {
        return sendto(iSocket, Datagram.data(), Datagram.size(), 0, reinterpret_cast<sockaddr*>(&To),
                      sizeof(To)) == static_cast<ssize_t>(Datagram.size());
    };
    auto TrackerLines = [&]
    {
        std::vector<std::string> Lines;
        std::istringstream In(ReadText(m_Log));
        for (std::string Line; std::getline(In, Line);)
            if (Line.find("Tracker packet") != std::string::npos)
                Lines.push_back(Line);
        return Lines;
    };
    ASSERT_TRUE(Send());
    const auto Limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (TrackerLines().empty() && std::chrono::steady_clock::now() < Limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(1u, TrackerLines().size()) << ReadText(m_Log);
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(Send());
    close(iSocket);
    kill(m_iServer, SIGTERM);
    EXPECT_EQ(0, Wait()) << Errors();
    const std::vector<std::string> Lines = TrackerLines();
    ASSERT_EQ(1u, Lines.size());
    EXPECT_LT(Lines[0].size(), 600u) << Lines[0];
    EXPECT_NE(std::string::npos, Lines[0].find("\"2000\""))
        << "the identifier's length is named: " << Lines[0];
}

TEST_F(ServerProgramTest, AUsersFileThatOthersCanReadIsRefusedBeforeItListens)
{
    WriteUsers(0644);
    EXPECT_EQ(1, Run({"--tcp-port", "0", "--udp-port", "0", "--ready", m_Folder.Narrow("ready")}));
    EXPECT_NE(std::string::npos, Errors().find(m_Users + ": refused: group or others have access to it (mode "
                                                         "0644)"))
        << Errors();
    EXPECT_FALSE(std::filesystem::exists(m_Folder.Narrow("ready")));
    EXPECT_EQ(std::string::npos, Errors().find("hunter2"));
}

TEST_F(ServerProgramTest, ABadLineOfTheUsersFileIsNamed)
{
    std::ofstream(m_Users, std::ios::app) << "user-level operator 9\n";
    EXPECT_EQ(1, Run({"--tcp-port", "0", "--udp-port", "0"}));
    EXPECT_NE(std::string::npos, Errors().find(m_Users + ":4: level must be a number from 1 to 8"))
        << Errors();
}

TEST_F(ServerProgramTest, AUsersFileThatIsNoRegularFileOrHoldsAPasswordInFrontIsRefusedSafely)
{
    // A FIFO in its place: refused at once instead of hanging in open() beyond every signal.
    std::filesystem::remove(m_Users);
    ASSERT_EQ(0, mkfifo(m_Users.c_str(), 0600));
    EXPECT_EQ(1, Run({"--tcp-port", "0", "--udp-port", "0"}));
    EXPECT_NE(std::string::npos, Errors().find(m_Users + ": is no regular file")) << Errors();
    std::filesystem::remove(m_Users);

    // A line that starts with a password is named by number, without its words, in both outputs.
    WriteUsers(0600);
    std::ofstream(m_Users, std::ios::app) << "Secret1 operator\n";
    EXPECT_EQ(1, Run({"--tcp-port", "0", "--udp-port", "0"}));
    EXPECT_NE(std::string::npos, Errors().find(m_Users + ":4: unknown entry")) << Errors();
    EXPECT_EQ(std::string::npos, Errors().find("Secret1")) << Errors();
    EXPECT_EQ(std::string::npos, ReadText(m_Log).find("Secret1")) << ReadText(m_Log);

    // A byte-order mark in front of the first line is skipped.
    {
        std::ofstream Out(m_Users, std::ios::trunc);
        Out << "\xEF\xBB\xBFuser operator password hunter2\n";
    }
    std::filesystem::remove(m_Folder.Narrow("ready"));
    Start({"--tcp-port", "0", "--udp-port", "0", "--ready", m_Folder.Narrow("ready")});
    int iTcpPort = 0;
    int iUdpPort = 0;
    ASSERT_TRUE(WaitUntilListening(iTcpPort, iUdpPort)) << Errors();
    kill(m_iServer, SIGTERM);
    EXPECT_EQ(0, Wait()) << Errors();
}

TEST_F(ServerProgramTest, ATakenPortIsNamed)
{
    for (const int iType : {SOCK_STREAM, SOCK_DGRAM})
    {
        int iPort = 0;
        const int iHolder = HoldPort(iType, iPort);
        ASSERT_GE(iHolder, 0);
        const std::string Port = std::to_string(iPort);
        const bool bTcp = iType == SOCK_STREAM;
        EXPECT_EQ(1, Run({"--tcp-port", bTcp ? Port : "0", "--udp-port", bTcp ? "0" : Port}));
        EXPECT_NE(std::string::npos, Errors().find(std::string(bTcp ? "TCP" : "UDP") + " port " + Port +
                                                   " on 127.0.0.1 is taken"))
            << Errors();
        close(iHolder);
    }
}

TEST_F(ServerProgramTest, BadArgumentsShowTheUsage)
{
    const std::vector<std::vector<std::string>> aCases = {
        {"--tcp-port", "65536"},
        {"--udp-port", "x"},
        {"--listen", "localhost"},
        {"--log-level", "4"},
        {"--polling-threads", "0"},
        {"--frobnicate", "1"},
        {"--cross-domain", "a\" b"},
        {"--map-service", "javascript:alert(1)"},
        {"--push", "device_1_camera_1"},
        {"--push", "camera_1=rtsp://127.0.0.1/live"},
        {"--push", "device_1_camera_1=http://127.0.0.1/live"},
        {"--push", "device_1_camera_1=rtsp://u:secret@127.0.0.1/a b"},
        {"--rtsp-multicast", "10.0.0.1"},
        {"--rtsp-multicast", "239.1.1.1:5001-5003"},
        {"--ready"}};
    for (const auto& Case : aCases)
    {
        EXPECT_EQ(2, Run(Case)) << Case[0];
        EXPECT_NE(std::string::npos, Errors().find("usage: tvx_server")) << Errors();
        // A push URL's password is not repeated.
        EXPECT_EQ(std::string::npos, Errors().find("secret")) << Errors();
    }
}

TEST_F(ServerProgramTest, AConversationOpeningWith0xCERunsTheSecureSessionToTheManager)
{
    Start({"--tcp-port", "0", "--udp-port", "0", "--ready", m_Folder.Narrow("ready"), "--log-level", "1"});
    int iTcpPort = 0;
    int iUdpPort = 0;
    ASSERT_TRUE(WaitUntilListening(iTcpPort, iUdpPort)) << Errors();
    // The peer runs the handshake, then a product message framed for TCP inside the session; the
    // manager's answer comes back through it.
    int iStatus = -1;
    const std::string Output = test::RunShell(
        "timeout 90 python3 " TVX_SOURCE_DIR
        "/tests/peers/secure_session_peer.py --timeout 60 --connect 127.0.0.1:" +
            std::to_string(iTcpPort) +
            " --role initiator --send-xml '<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:MaintenanceMessage "
            "tvx:Type=\"Node Attributes\"><tvx:ApplicationName>Secure Peer</tvx:ApplicationName>"
            "</tvx:MaintenanceMessage></tvx:Message>' --expect-xml 'Node Attributes'",
        &iStatus);
    EXPECT_EQ(0, iStatus) << Output;
    kill(m_iServer, SIGTERM);
    EXPECT_EQ(0, Wait()) << Errors();
    const std::string Log = ReadText(m_Log);
    EXPECT_NE(std::string::npos, Log.find("New TVX Binary Secure TCP Connection")) << Log;
    EXPECT_NE(std::string::npos, Log.find("Secure session encryption confirmed")) << Log;
}

// A conversation opening with a TLS hello is answered in the server role with the configured
// certificate: openssl's client checks the chain and the host name with either AES suite, and curl
// gets over TLS the answer it gets in plain.
TEST_F(ServerProgramTest, AConversationOpeningWithATlsHelloRunsInsideTls)
{
    MakeTlsFiles();
    Start({"--tcp-port", "0", "--udp-port", "0", "--ready", m_Folder.Narrow("ready"), "--log-level", "1",
           "--tls-cert", m_Folder.Narrow("tls.pem"), "--tls-key", m_Folder.Narrow("tls.key")});
    int iTcpPort = 0;
    int iUdpPort = 0;
    ASSERT_TRUE(WaitUntilListening(iTcpPort, iUdpPort)) << Errors();
    const std::string Address = "127.0.0.1:" + std::to_string(iTcpPort);
    for (const char* szCipher : {"AES256-SHA", "AES128-SHA"})
    {
        int iStatus = -1;
        const std::string Output =
            test::RunShell("echo | timeout 60 openssl s_client -connect " + Address + " -tls1 -cipher '" +
                               szCipher + ":@SECLEVEL=0' -CAfile " + m_Folder.Narrow("ca.pem") +
                               " -verify_return_error -verify_hostname localhost",
                           &iStatus);
        EXPECT_EQ(0, iStatus) << Output;
        EXPECT_NE(std::string::npos, Output.find(std::string("Cipher    : ") + szCipher)) << Output;
        EXPECT_NE(std::string::npos, Output.find("Verify return code: 0 (ok)")) << Output;
    }
    // Product frames inside TLS from Python's ssl module.
    int iPython = -1;
    const std::string Python =
        test::RunShell("timeout 90 python3 " TVX_SOURCE_DIR "/tests/peers/tls_frames_peer.py --connect " +
                           Address + " --cafile " + m_Folder.Narrow("ca.pem") +
                           " --send-xml '<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:MaintenanceMessage "
                           "tvx:Type=\"Node Attributes\"><tvx:ApplicationName>TLS Peer</tvx:ApplicationName>"
                           "</tvx:MaintenanceMessage></tvx:Message>' --expect-xml 'Node Attributes'",
                       &iPython);
    EXPECT_EQ(0, iPython) << Python;
    EXPECT_NE(std::string::npos, Python.find("TLSv1 AES128-SHA")) << Python;
    // gnutls-cli limited to TLS 1.0, RSA and triple DES agrees 0x000A.
    int iGnutls = -1;
    const std::string Gnutls = test::RunShell(
        "echo | timeout 60 gnutls-cli --x509cafile " + m_Folder.Narrow("ca.pem") +
            " --priority 'NONE:+VERS-TLS1.0:+RSA:+3DES-CBC:+SHA1:+COMP-NULL:+SIGN-ALL:%COMPAT' --port " +
            std::to_string(iTcpPort) + " localhost",
        &iGnutls);
    EXPECT_EQ(0, iGnutls) << Gnutls;
    EXPECT_NE(std::string::npos, Gnutls.find("3DES-CBC")) << Gnutls;
    int iPlain = -1;
    int iSecure = -1;
    const std::string Plain = test::RunShell("timeout 60 curl -s -i http://" + Address + "/", &iPlain);
    const std::string Secure = test::RunShell(
        "timeout 60 curl -s -i --tlsv1.0 --tls-max 1.0 --ciphers 'AES128-SHA:@SECLEVEL=0' --cacert " +
            m_Folder.Narrow("ca.pem") + " https://localhost:" + std::to_string(iTcpPort) + "/",
        &iSecure);
    EXPECT_EQ(0, iSecure) << Secure;
    EXPECT_FALSE(Plain.empty());
    EXPECT_EQ(Plain.substr(0, Plain.find('\r')), Secure.substr(0, Secure.find('\r')));
    kill(m_iServer, SIGTERM);
    EXPECT_EQ(0, Wait()) << Errors();
    EXPECT_NE(std::string::npos, ReadText(m_Log).find("New SSL Connection"));
}

// The hex digits of a text, lower case, everything else dropped.
std::string HexDigits(const std::string& Text)
{
    std::string Digits;
    for (char c : Text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            Digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Digits;
}

// The handshake trace is the manager's setting, off by default: on, every TLS conversation logs its
// handshake messages (the client's random among them) and still no secret, neither the master
// secret of openssl's key log nor the key's private exponent.
TEST_F(ServerProgramTest, TheHandshakeTraceLogsTheHandshakeAndNoSecret)
{
    MakeTlsFiles();
    std::string PrivateText =
        test::RunShell("openssl pkey -in " + m_Folder.Narrow("tls.key") + " -noout -text");
    const size_t nExponent = PrivateText.find("privateExponent:");
    const size_t nPrime = PrivateText.find("prime1:");
    ASSERT_NE(std::string::npos, nExponent) << PrivateText;
    ASSERT_NE(std::string::npos, nPrime) << PrivateText;
    std::string Exponent = HexDigits(PrivateText.substr(nExponent + 16, nPrime - nExponent - 16));
    if (Exponent.rfind("00", 0) == 0)
        Exponent.erase(0, 2);
    ASSERT_GT(Exponent.size(), 256u);
    for (const bool bTrace : {false, true})
    {
        SCOPED_TRACE(bTrace ? "trace on" : "trace off");
        std::filesystem::remove(m_Folder.Narrow("ready"));
        std::filesystem::remove(m_Log);
        std::filesystem::remove(m_Folder.Narrow("keys.log"));
        std::vector<std::string> Arguments = {"--tcp-port",  "0",
                                              "--udp-port",  "0",
                                              "--ready",     m_Folder.Narrow("ready"),
                                              "--log-level", "0",
                                              "--tls-cert",  m_Folder.Narrow("tls.pem"),
                                              "--tls-key",   m_Folder.Narrow("tls.key")};
        if (bTrace)
            Arguments.insert(Arguments.end(), {"--tls-trace", "1"});
        Start(Arguments);
        int iTcpPort = 0;
        int iUdpPort = 0;
        ASSERT_TRUE(WaitUntilListening(iTcpPort, iUdpPort)) << Errors();
        int iStatus = -1;
        const std::string Output = test::RunShell(
            "echo | timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(iTcpPort) +
                " -tls1 -cipher 'AES128-SHA:@SECLEVEL=0' -CAfile " + m_Folder.Narrow("ca.pem") +
                " -keylogfile " + m_Folder.Narrow("keys.log"),
            &iStatus);
        EXPECT_EQ(0, iStatus) << Output;
        kill(m_iServer, SIGTERM);
        EXPECT_EQ(0, Wait()) << Errors();
        std::istringstream Keys(ReadText(m_Folder.Narrow("keys.log")));
        std::string Label;
        std::string ClientRandom;
        std::string Master;
        while (Keys >> Label && Label != "CLIENT_RANDOM")
            Keys.ignore(1 << 16, '\n');
        Keys >> ClientRandom >> Master;
        ASSERT_EQ(64u, ClientRandom.size());
        ASSERT_EQ(96u, Master.size());
        const std::string Log = HexDigits(ReadText(m_Log));
        EXPECT_EQ(bTrace, Log.find(HexDigits(ClientRandom)) != std::string::npos);
        EXPECT_EQ(std::string::npos, Log.find(HexDigits(Master)));
        // Any 16 bytes of the exponent, wherever they start.
        for (size_t n = 0; n + 32 <= Exponent.size(); n += 2)
            ASSERT_EQ(std::string::npos, Log.find(Exponent.substr(n, 32))) << "exponent at " << n;
    }
}

TEST_F(ServerProgramTest, ATlsKeyFileThatOthersCanReadIsRefused)
{
    MakeTlsFiles();
    chmod(m_Folder.Narrow("tls.key").c_str(), 0644);
    EXPECT_EQ(1, Run({"--tcp-port", "0", "--udp-port", "0", "--tls-cert", m_Folder.Narrow("tls.pem"),
                      "--tls-key", m_Folder.Narrow("tls.key")}));
    EXPECT_NE(std::string::npos, Errors().find("open to other users")) << Errors();
}

// Unconfigured, the key and a self-signed certificate are made at the first start, private to the
// owner, and kept for the next.
TEST_F(ServerProgramTest, WithoutTlsFilesAKeyIsGeneratedOnceAtTheFirstStart)
{
    // The fixture places a ready identity; this start has none.
    std::filesystem::remove(m_Folder.Narrow("server-cert.pem"));
    std::filesystem::remove(m_Folder.Narrow("server-key.pem"));
    Start({"--tcp-port", "0", "--udp-port", "0", "--ready", m_Folder.Narrow("ready")});
    int iTcpPort = 0;
    int iUdpPort = 0;
    ASSERT_TRUE(WaitUntilListening(iTcpPort, iUdpPort)) << Errors();
    struct stat Key = {};
    struct stat Certificate = {};
    ASSERT_EQ(0, stat(m_Folder.Narrow("server-key.pem").c_str(), &Key));
    ASSERT_EQ(0, stat(m_Folder.Narrow("server-cert.pem").c_str(), &Certificate));
    EXPECT_EQ(0600u, Key.st_mode & 0777);
    EXPECT_EQ(0600u, Certificate.st_mode & 0777);
    const std::string Text =
        test::RunShell("openssl x509 -in " + m_Folder.Narrow("server-cert.pem") + " -noout -text");
    EXPECT_NE(std::string::npos, Text.find("Public-Key: (4096 bit)")) << Text;
    EXPECT_NE(std::string::npos, Text.find("Exponent: 65537")) << Text;
    int iStatus = -1;
    const std::string Output = test::RunShell(
        "echo | timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(iTcpPort) +
            " -tls1 -cipher 'AES128-SHA:@SECLEVEL=0' -CAfile " + m_Folder.Narrow("server-cert.pem"),
        &iStatus);
    EXPECT_NE(std::string::npos, Output.find("Verify return code: 0 (ok)")) << Output;
    kill(m_iServer, SIGTERM);
    EXPECT_EQ(0, Wait()) << Errors();
    const std::string Before = ReadText(m_Folder.Narrow("server-key.pem"));
    std::filesystem::remove(m_Folder.Narrow("ready"));
    Start({"--tcp-port", "0", "--udp-port", "0", "--ready", m_Folder.Narrow("ready")});
    ASSERT_TRUE(WaitUntilListening(iTcpPort, iUdpPort)) << Errors();
    EXPECT_EQ(Before, ReadText(m_Folder.Narrow("server-key.pem")));
    kill(m_iServer, SIGTERM);
    EXPECT_EQ(0, Wait()) << Errors();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
