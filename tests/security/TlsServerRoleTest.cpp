// The server role's handshake against outside clients over loopback: openssl s_client completes
// TLS 1.0 handshakes with each suite (checking our certificate chain and host name), sees the
// renegotiation indication echoed only when it asks, and is refused a renegotiation; a Python peer
// sends key exchanges malformed each way and must meet exactly what a wrong pre-master secret
// meets: silence, then alert 20 on its Finished. With the trace on, no secret reaches the log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/StickyPtr.h"
#include "security/TlsServerIdentity.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/security/OpensslTool.h"
#include "tests/security/SocketConnection.h"
#include "tests/security/TlsTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// A CA, and a server key and certificate for "localhost" signed by it, made once for the suite.
class TlsServerRoleTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_pDirectory = new test::CTemporaryDirectory();
        const std::string d = Dir();
        test::RunOpenssl("req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
                         "/ca.pem -subj /CN=TvxTestCA -days 2");
        test::RunOpenssl("req -newkey rsa:2048 -nodes -keyout " + d + "/server.key -out " + d +
                         "/server.csr -subj /CN=localhost -addext subjectAltName=DNS:localhost");
        test::RunOpenssl("x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                         "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -copy_extensions copy");
        chmod((d + "/server.key").c_str(), 0600);
        const std::string sModulus = test::RunShell("openssl rsa -in " + d + "/server.key -noout -modulus");
        s_sModulus = sModulus.substr(sModulus.find('=') + 1);
        s_sModulus.erase(s_sModulus.find_last_not_of(" \r\n") + 1);
        // The private exponent as hex digits, from openssl's dump of the key.
        const std::string sText = test::RunShell("openssl rsa -in " + d + "/server.key -noout -text");
        const size_t nD = sText.find("privateExponent:");
        for (size_t i = sText.find('\n', nD); i < sText.find("prime1:") && i < sText.size(); ++i)
            if (isxdigit(static_cast<unsigned char>(sText[i])))
                s_sPrivateExponent += static_cast<char>(tolower(sText[i]));
        if (s_sPrivateExponent.rfind("00", 0) == 0)
            s_sPrivateExponent.erase(0, 2);
    }
    static void TearDownTestSuite()
    {
        delete s_pDirectory;
        s_pDirectory = nullptr;
    }
    static std::string Dir() { return s_pDirectory->Path().string(); }

    void SetUp() override
    {
        std::string sError;
        ASSERT_TRUE(m_Identity.LoadFiles(Dir() + "/server.pem", Dir() + "/server.key", sError)) << sError;
        m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address = {};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nSize = sizeof(Address);
        ASSERT_EQ(bind(m_iListen, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)), 0);
        ASSERT_EQ(listen(m_iListen, 4), 0);
        getsockname(m_iListen, reinterpret_cast<sockaddr*>(&Address), &nSize);
        m_iPort = ntohs(Address.sin_port);
    }
    void TearDown() override { close(m_iListen); }

    // Runs the client command on a thread while one accepted conversation is served by a
    // server-role session: every line received is answered "echo: <line>", and the conversation
    // is closed after the first answer when bCloseAfterAnswer is set. Gives the client's output;
    // the session's log stays in m_Log.
    std::string Serve(const std::string& sClient, bool bCloseAfterAnswer = true, bool bTrace = false)
    {
        std::string sOutput;
        int iExit = 0;
        std::thread Client([&] { sOutput = test::RunCommand("timeout 60 " + sClient + " 2>&1", iExit); });
        pollfd Poll{m_iListen, POLLIN, 0};
        if (poll(&Poll, 1, 60000) == 1)
        {
            const int iSocket = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
            CStickyPtr<test::CSocketConnection> Transport(
                new AutoDeleteSimpleObjectImpl<test::CSocketConnection>(iSocket));
            m_Session = test::MakeSession(Transport.Get(), true, m_Log.Get());
            m_Session->SetServerIdentity(&m_Identity);
            m_Session->SetHandshakeTrace(bTrace);
            std::string sLine;
            bool bAnswered = false;
            // Bounded: 600 waits of at most 100 ms.
            for (int i = 0; i < 600 && m_Session->IsAlive(); ++i)
            {
                Transport->WaitReadable(100);
                char abyData[4096];
                int n;
                while ((n = m_Session->Receive(abyData, sizeof(abyData))) > 0)
                {
                    sLine.append(abyData, static_cast<size_t>(n));
                    m_sReceived.append(abyData, static_cast<size_t>(n));
                }
                for (size_t nEnd; (nEnd = sLine.find('\n')) != std::string::npos; sLine.erase(0, nEnd + 1))
                {
                    const std::string sReply = "echo: " + sLine.substr(0, nEnd + 1);
                    m_Session->Send(sReply.data(), static_cast<int>(sReply.size()), nullptr);
                    bAnswered = true;
                }
                if (Transport->GetReadQueueState() == erqsClosed || (bAnswered && bCloseAfterAnswer))
                    break;
            }
            m_iBlocksSent = Transport->m_iBlocksSent;
            Transport->Disconnect();
        }
        Client.join();
        m_iClientExit = iExit;
        return sOutput;
    }

    std::string SClient(const std::string& sOptions)
    {
        return "sh -c \"printf 'hello\\nQ\\n' | openssl s_client -connect 127.0.0.1:" +
               std::to_string(m_iPort) + " -tls1 -CAfile " + Dir() +
               "/ca.pem -verify_return_error -verify_hostname localhost " + sOptions + "\"";
    }

    int CountLogged(const std::string& sText)
    {
        int iCount = 0;
        for (const auto& Message : m_Log->Messages())
            iCount += Message.m_sText.find(sText) != std::string::npos ? 1 : 0;
        return iCount;
    }
    // The place of the first line holding the text among the lines logged, or -1.
    int FirstLogged(const std::string& sText)
    {
        const auto Messages = m_Log->Messages();
        for (size_t i = 0; i < Messages.size(); ++i)
            if (Messages[i].m_sText.find(sText) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }

    static test::CTemporaryDirectory* s_pDirectory;
    static std::string s_sModulus;
    static std::string s_sPrivateExponent;
    CTlsServerIdentity m_Identity;
    CStickyPtr<CRecordingLogger> m_Log{new CRecordingLoggerObject(0)};
    CStickyPtr<CStdSecureSession> m_Session;
    std::string m_sReceived;
    int m_iListen = -1;
    int m_iPort = 0;
    int m_iClientExit = -1;
    // Transport calls the session made in the last conversation served.
    int m_iBlocksSent = 0;
};

test::CTemporaryDirectory* TlsServerRoleTest::s_pDirectory = nullptr;
std::string TlsServerRoleTest::s_sModulus;
std::string TlsServerRoleTest::s_sPrivateExponent;

TEST_F(TlsServerRoleTest, OpensslClientCompletesEachSuiteAndExchangesData)
{
    struct SCase
    {
        const char* m_szCipher;
        const char* m_szDescription;
    };
    for (const SCase& Case :
         {SCase{"AES256-SHA", "TLS 1.0 with AES-256"}, SCase{"AES128-SHA", "TLS 1.0 with AES-128"}})
    {
        SCOPED_TRACE(Case.m_szCipher);
        m_sReceived.clear();
        const std::string sOutput =
            Serve(SClient(std::string("-ign_eof -cipher '") + Case.m_szCipher + ":@SECLEVEL=0'"));
        EXPECT_NE(sOutput.find("Verify return code: 0 (ok)"), std::string::npos) << sOutput;
        EXPECT_NE(sOutput.find(std::string("Cipher    : ") + Case.m_szCipher), std::string::npos) << sOutput;
        EXPECT_NE(sOutput.find("echo: hello"), std::string::npos) << sOutput;
        EXPECT_EQ(m_sReceived.substr(0, 6), "hello\n");
        // The server's two flights and one answer per line: change cipher spec and Finished leave in
        // one call, so that the first does not wait for an acknowledgement before the second.
        EXPECT_EQ(m_iBlocksSent, 2 + std::count(m_sReceived.begin(), m_sReceived.end(), '\n'));
        std::string sDescription;
        m_Session->GetDescription(sDescription);
        EXPECT_EQ(sDescription, Case.m_szDescription);
        SetUp();
    }
}

// The server's preference wins over the client's order.
TEST_F(TlsServerRoleTest, TheServerOrderWins)
{
    const std::string sOutput =
        Serve(SClient("-ign_eof -cipher 'DES-CBC3-SHA:AES128-SHA:AES256-SHA:@SECLEVEL=0'"));
    EXPECT_NE(sOutput.find("Cipher    : AES256-SHA"), std::string::npos) << sOutput;
}

// The ServerHello is the plain 51 bytes unless the client asked for the renegotiation indication
// (s_client always sends the suite 0x00FF or the extension); then the empty extension follows.
TEST_F(TlsServerRoleTest, ServerHelloCarriesTheRenegotiationIndicationOnlyWhenAsked)
{
    const std::string sOutput = Serve(SClient("-ign_eof -msg -cipher 'AES128-SHA:@SECLEVEL=0'"));
    // The ServerHello's bytes as s_client dumps them, gathered from its lines.
    const size_t nStart = sOutput.find("Handshake [length 0035], ServerHello");
    ASSERT_NE(nStart, std::string::npos) << sOutput;
    std::istringstream Lines(sOutput.substr(sOutput.find('\n', nStart) + 1));
    std::string sHex, sLine;
    while (std::getline(Lines, sLine) && sLine.rfind("    ", 0) == 0)
        for (char ch : sLine)
            if (isxdigit(static_cast<unsigned char>(ch)))
                sHex += ch;
    ASSERT_EQ(sHex.size(), 2u * 53) << sOutput;
    EXPECT_EQ(sHex.substr(0, 12), "020000310301");
    // Session identifier of 4, the suite, null compression, then the empty renegotiation_info.
    EXPECT_EQ(sHex.substr(2 * 38), "04" + sHex.substr(2 * 39, 8) + "002f00" + "0005ff01000100");
    EXPECT_NE(sOutput.find("Secure Renegotiation IS supported"), std::string::npos) << sOutput;
}

TEST_F(TlsServerRoleTest, ARenegotiationEndsTheSessionWithAlert40)
{
    const std::string sClient = "sh -c \"(printf 'hello\\n'; sleep 1; printf 'R\\n'; sleep 3) | openssl "
                                "s_client -connect 127.0.0.1:" +
                                std::to_string(m_iPort) + " -tls1 -CAfile " + Dir() +
                                "/ca.pem -cipher 'AES128-SHA:@SECLEVEL=0'\"";
    const std::string sOutput = Serve(sClient, false);
    EXPECT_NE(sOutput.find("echo: hello"), std::string::npos) << sOutput;
    EXPECT_NE(sOutput.find("RENEGOTIATING"), std::string::npos) << sOutput;
    EXPECT_NE(sOutput.find("handshake failure"), std::string::npos) << sOutput;
    EXPECT_EQ(CountLogged("Renegotiation refused"), 1);
}

// Every way a key-exchange block can be wrong ends exactly like a wrong pre-master secret: the
// server says nothing until the peer's Finished, which cannot open under the server's keys (alert
// 20). Only a message whose own framing is wrong (a length beyond its body) is refused at once.
TEST_F(TlsServerRoleTest, AWrongKeyExchangeBlockEndsLikeAWrongSecret)
{
    const std::string sBadRecordMac = "15030100020214";
    struct SCase
    {
        const char* m_szScenario;
        std::string m_sAfter;
        const char* m_szLogged;
    };
    const SCase Cases[] = {
        {"wrong-secret", sBadRecordMac, "Client Key Exchange Accepted"},
        {"block-type", sBadRecordMac, "Client Key Exchange Failed"},
        {"short-padding", sBadRecordMac, "Client Key Exchange Failed"},
        {"no-separator", sBadRecordMac, "Client Key Exchange Failed"},
        {"secret-47", sBadRecordMac, "Client Key Exchange Failed"},
        {"secret-49", sBadRecordMac, "Client Key Exchange Failed"},
        {"version", sBadRecordMac, "Client Key Exchange Failed"},
        {"short-cipher", sBadRecordMac, "Client Key Exchange Failed"},
        {"long-length", "15030100020233", "Invalid cipher length"},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szScenario);
        m_Log = new CRecordingLoggerObject(0);
        const std::string sOutput =
            Serve("python3 " TVX_SOURCE_DIR "/tests/peers/tls_key_exchange_peer.py --connect 127.0.0.1:" +
                  std::to_string(m_iPort) + " --modulus " + s_sModulus + " " + Case.m_szScenario);
        EXPECT_NE(sOutput.find("AFTER " + Case.m_sAfter + "\n"), std::string::npos) << sOutput;
        EXPECT_EQ(CountLogged(Case.m_szLogged), 1);
        // The block's outcome is logged only once the alert is on its way: a line written at once
        // for one outcome alone would lengthen the answer to the Finished for it.
        if (Case.m_sAfter == sBadRecordMac)
        {
            EXPECT_GT(FirstLogged(Case.m_szLogged), FirstLogged("Sent Alert"));
        }
        EXPECT_EQ(m_Session->GetHandshakeState(), ethsFailed);
        SetUp();
    }
    // The same peer with a sound block completes: change cipher spec and Finished come back.
    const std::string sOutput =
        Serve("python3 " TVX_SOURCE_DIR "/tests/peers/tls_key_exchange_peer.py --connect 127.0.0.1:" +
              std::to_string(m_iPort) + " --modulus " + s_sModulus + " good");
    EXPECT_NE(sOutput.find("AFTER 140301000101160301"), std::string::npos) << sOutput;
    EXPECT_EQ(m_Session->GetHandshakeState(), ethsEstablished);
}

// With the handshake trace on, the messages are logged but neither the master secret (from the
// client's key log) nor the private exponent ever is.
TEST_F(TlsServerRoleTest, TheTraceLogsNoSecret)
{
    const std::string sKeyLog = Dir() + "/keys.log";
    const std::string sOutput =
        Serve(SClient("-ign_eof -keylogfile " + sKeyLog + " -cipher 'AES128-SHA:@SECLEVEL=0'"), true, true);
    EXPECT_NE(sOutput.find("echo: hello"), std::string::npos) << sOutput;
    std::ifstream KeyLog(sKeyLog);
    std::string sLabel, sRandom, sMaster, sLine;
    while (sLabel != "CLIENT_RANDOM" && std::getline(KeyLog, sLine))
        std::istringstream(sLine) >> sLabel >> sRandom >> sMaster;
    ASSERT_EQ(sLabel, "CLIENT_RANDOM");
    ASSERT_EQ(sMaster.size(), 96u);
    ASSERT_GT(s_sPrivateExponent.size(), 256u);
    EXPECT_GT(CountLogged("Update-Handshake"), 0);
    for (const auto& Message : m_Log->Messages())
    {
        std::string sLower = Message.m_sText;
        for (char& ch : sLower)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(sLower.find(sMaster.substr(0, 16)), std::string::npos) << Message.m_sText;
        EXPECT_EQ(sLower.find(s_sPrivateExponent.substr(0, 16)), std::string::npos) << Message.m_sText;
        EXPECT_EQ(sLower.find(s_sPrivateExponent.substr(s_sPrivateExponent.size() - 16)), std::string::npos);
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
