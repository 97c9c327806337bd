// A client conversation the context is told to secure, with the product's TLS layer against openssl
// s_server over loopback: the context hands the layer the host name it connected to, the server's
// certificate (signed by a test CA that the roots setting names) is checked against it, and the
// conversation's start message, written before the handshake ends, leaves sealed right after the
// server's Finished. Under another CA the handshake ends with alert 42 and nothing of it leaves;
// the link then reports closed, for the conversation to reconnect it at its pace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "foundation/StickyPtr.h"
#include "protocol/context/ProductSecureLayersFactory.h"
#include "security/TlsCertificateCheck.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/LoggedTexts.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/ConversationTestSupport.h"
#include "tests/protocol/MessageTexts.h"
#include "tests/security/OpensslTool.h"
#include "tests/security/TlsServerProcess.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

class SecureClientConversationTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_pDirectory = new test::CTemporaryDirectory();
        const std::string d = s_pDirectory->Path().string();
        for (const char* szCa : {"ca", "other"})
            test::RunOpenssl("req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/" + szCa + ".key -out " +
                             d + "/" + szCa + ".pem -subj /CN=TvxTest-" + szCa + " -days 2");
        test::RunOpenssl("req -newkey rsa:2048 -nodes -keyout " + d + "/server.key -out " + d +
                         "/server.csr -subj /CN=localhost -addext subjectAltName=DNS:localhost");
        test::RunOpenssl("x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                         "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -copy_extensions copy");
    }
    static void TearDownTestSuite()
    {
        CTlsCertificateCheck::GetInstance().SetRootsFile("");
        delete s_pDirectory;
        s_pDirectory = nullptr;
    }
    static std::string Dir() { return s_pDirectory->Path().string(); }

    ~SecureClientConversationTest() override
    {
        if (m_pContext)
            m_pContext->Disconnect();
        m_pScheduler->AbortAll();
    }

    // Runs a client conversation, secured, against s_server until its start message left; gives
    // what the server printed.
    std::string Converse(const std::string& sRoots)
    {
        CTlsCertificateCheck::GetInstance().SetRootsFile(Dir() + "/" + sRoots);
        test::CTlsServerProcess Server;
        EXPECT_TRUE(Server.StartOpenssl("-tls1 -no_etm -cipher 'AES128-SHA:@SECLEVEL=0' -cert " + Dir() +
                                        "/server.pem -key " + Dir() + "/server.key"));
        const int iSocket = Server.ConnectSocket();
        EXPECT_GE(iSocket, 0);
        m_Transport = new test::CRecordingSocketObject(iSocket);
        m_pManager->m_pSecureLayers = &CProductSecureLayersFactory::GetInstance();
        m_pManager->m_ApplicationMessage = test::APPLICATION_MESSAGE;
        m_pContext = new test::CClockedContextObject(&m_Clock);
        m_pContext->StartTcpClientProtocol(m_pManager.Get(), m_Transport.Get(), false, "localhost",
                                           "127.0.0.1", Server.m_iPort, false, m_pLogger.Get(), nullptr,
                                           ecfTvxBin, true);
        EXPECT_TRUE(m_pContext->IsLinkSecure());
        EXPECT_TRUE(m_pContext->StartClientConversation());
        // Bounded: 300 waits of at most 100 ms, until the request left or the session gave up.
        for (int i = 0; i < 300 && m_Transport->m_iReconnects == 0; ++i)
        {
            m_Transport->WaitReadable(100);
            m_pContext->Conversation();
            if (m_Transport->RecordTypes().find_first_of("\x17\x15") != std::string::npos)
                break;
        }
        m_pContext->GetSecurityName(m_sSecurity);
        CStickyPtr<IInternetConnection> Link;
        m_iLinkState = m_pContext->GetConnection(Link) != nullptr ? Link->GetConnectionState() : -1;
        m_Transport->Disconnect();
        return Server.Finish();
    }

    static test::CTemporaryDirectory* s_pDirectory;
    test::CVirtualClock m_Clock;
    CStickyPtr<CRecordingLogger> m_pLogger{new CRecordingLoggerObject(ellDebug)};
    CStickyPtr<test::CHarnessScheduler> m_pScheduler{new test::CHarnessSchedulerObject(&m_Clock)};
    CStickyPtr<test::CStartTestManager> m_pManager{new test::CStartTestManagerObject()};
    CStickyPtr<test::CRecordingSocket> m_Transport;
    CStickyPtr<test::CClockedContext> m_pContext;
    std::string m_sSecurity;
    // The state the conversation's link reported when the exchange ended.
    int m_iLinkState = -1;
};

test::CTemporaryDirectory* SecureClientConversationTest::s_pDirectory = nullptr;

TEST_F(SecureClientConversationTest, TheStartMessageTravelsInsideTlsToTheCheckedServer)
{
    m_pManager->m_pScheduler = m_pScheduler.Get();
    const std::string sOutput = Converse("ca.pem");
    EXPECT_NE(sOutput.find("Ciphersuite: AES128-SHA"), std::string::npos) << sOutput;
    EXPECT_EQ(sOutput.find("CONNECTION FAILURE"), std::string::npos) << sOutput;
    // Hello; key exchange, change cipher spec and Finished; then the start message, sealed.
    EXPECT_EQ(m_Transport->RecordTypes().substr(0, 5), std::string("\x16\x16\x14\x16\x17"));
    EXPECT_EQ(m_sSecurity, "TLS 1.0 with AES-128");
    EXPECT_EQ(m_Transport->m_iReconnects, 0);
}

TEST_F(SecureClientConversationTest, UnderAnotherCaNothingOfTheStartMessageLeaves)
{
    m_pManager->m_pScheduler = m_pScheduler.Get();
    const std::string sOutput = Converse("other.pem");
    EXPECT_NE(sOutput.find("alert number 42"), std::string::npos) << sOutput;
    // The session leaves the reconnection to the conversation, whose upkeep sees its link closed:
    // the transport is not reconnected behind it, and the alert has left.
    EXPECT_EQ(m_Transport->m_iReconnects, 0);
    EXPECT_EQ(m_iLinkState, ecsClosed);
    EXPECT_EQ(m_Transport->RecordTypes(), std::string("\x16\x15"));
    EXPECT_EQ(test::CountLogged(*m_pLogger, "Server certificate refused"), 1);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
