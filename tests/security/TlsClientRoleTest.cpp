// The client role's handshake against outside servers over loopback, with the server's certificate
// checked: certificates made at test time by a two-level test CA (openssl ca with explicit
// validity dates) pass only with the whole chain, a valid period, the host name or address they
// name and a key our own DER walk reads as libcrypto does; every refusal is alert 42 before any
// application byte, the reason logged and the session reconnecting. openssl s_server serves each
// conversation; data written before the handshake ends leaves right after the server's Finished.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/StickyPtr.h"
#include "security/MultiPrecisionInt.h"
#include "security/RsaKeys.h"
#include "security/TlsCertificateCheck.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/security/DerWriter.h"
#include "tests/security/OpensslTool.h"
#include "tests/security/TlsServerProcess.h"
#include "tests/security/TlsTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// openssl ca's date form, iDays from now.
std::string CaDate(int iDays)
{
    const time_t t = time(nullptr) + static_cast<time_t>(iDays) * 86400;
    tm Fields = {};
    gmtime_r(&t, &Fields);
    char szText[32];
    strftime(szText, sizeof(szText), "%y%m%d%H%M%SZ", &Fields);
    return szText;
}

class TlsClientRoleTest : public ::testing::Test
{
protected:
    // A root, an intermediate under it, and server certificates under the intermediate.
    static void SetUpTestSuite()
    {
        s_pDirectory = new test::CTemporaryDirectory();
        const std::string d = Dir();
        std::ofstream(d + "/ca.cnf") << "[ca]\ndefault_ca = test\n[test]\ndatabase = " << d
                                     << "/index.txt\nnew_certs_dir = " << d << "\nserial = " << d
                                     << "/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                        "[any]\ncommonName = supplied\n"
                                        "[leaf]\nbasicConstraints = CA:false\nextendedKeyUsage = serverAuth\n"
                                        "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
                                        "[intermediate]\nbasicConstraints = critical,CA:true\n"
                                        "keyUsage = critical,keyCertSign,cRLSign\n";
        std::ofstream(d + "/index.txt");
        std::ofstream(d + "/serial") << "1000\n";
        test::RunOpenssl("req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/root.key -out " + d +
                         "/root.pem -subj /CN=TvxTestRoot -days 3");
        MakeRequest("inter", "rsa:2048", "TvxTestIntermediate");
        test::RunOpenssl("ca -batch -notext -config " + d + "/ca.cnf -cert " + d + "/root.pem -keyfile " + d +
                         "/root.key -extensions intermediate -days 3 -in " + d + "/inter.csr -out " + d +
                         "/inter.pem");
        MakeRequest("server", "rsa:2048", "localhost");
        Sign("server", "good", -1, 1);
        Sign("server", "expired", -3, -1);
        Sign("server", "future", 1, 3);
        test::RunOpenssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/ec.key");
        test::RunOpenssl("req -new -key " + d + "/ec.key -out " + d + "/ec.csr -subj /CN=localhost");
        Sign("ec", "ec", -1, 1);
        MakeExponentOneCertificate();
        test::RunOpenssl("req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/self.key -out " + d +
                         "/self.pem -subj /CN=localhost -days 2 -addext subjectAltName=DNS:localhost");
    }
    // The server's modulus with a public exponent of 1, certified by the intermediate: "encrypting"
    // with it leaves the block as it is, so the value always starts with 0x00.
    static void MakeExponentOneCertificate()
    {
        const std::string d = Dir();
        std::string sModulus = test::RunShell("openssl rsa -in " + d + "/server.key -noout -modulus");
        sModulus = sModulus.substr(sModulus.find('=') + 1);
        test::CBytes Modulus = test::FromHex(sModulus);
        Modulus.insert(Modulus.begin(), 0);
        const test::CBytes PublicKey = test::DerSequence({test::DerInteger(Modulus), test::DerInteger({1})});
        test::CBytes BitString = {0};
        BitString.insert(BitString.end(), PublicKey.begin(), PublicKey.end());
        const test::CBytes Info =
            test::DerSequence({test::DerSequence({test::DerElement(0x06, test::FromHex("2a864886f70d010101")),
                                                  test::DerElement(0x05, {})}),
                               test::DerElement(0x03, BitString)});
        std::ofstream(d + "/e1.der", std::ios::binary)
            .write(reinterpret_cast<const char*>(Info.data()), static_cast<std::streamsize>(Info.size()));
        test::RunOpenssl("pkey -pubin -inform DER -in " + d + "/e1.der -out " + d + "/e1pub.pem");
        test::RunOpenssl("x509 -req -in " + d + "/server.csr -CA " + d + "/inter.pem -CAkey " + d +
                         "/inter.key -force_pubkey " + d + "/e1pub.pem -extfile " + d +
                         "/ca.cnf -extensions leaf -days 1 -set_serial 77 -out " + d + "/e1.pem");
    }
    static void TearDownTestSuite()
    {
        delete s_pDirectory;
        s_pDirectory = nullptr;
    }
    static std::string Dir() { return s_pDirectory->Path().string(); }
    static void MakeRequest(const std::string& sName, const std::string& sKey, const std::string& sSubject)
    {
        const std::string d = Dir();
        test::RunOpenssl("req -newkey " + sKey + " -nodes -keyout " + d + "/" + sName + ".key -out " + d +
                         "/" + sName + ".csr -subj /CN=" + sSubject);
    }
    static void Sign(const std::string& sRequest, const std::string& sName, int iStartDays, int iEndDays)
    {
        const std::string d = Dir();
        test::RunOpenssl("ca -batch -notext -config " + d + "/ca.cnf -cert " + d + "/inter.pem -keyfile " +
                         d + "/inter.key -extensions leaf -startdate " + CaDate(iStartDays) + " -enddate " +
                         CaDate(iEndDays) + " -in " + d + "/" + sRequest + ".csr -out " + d + "/" + sName +
                         ".pem");
    }

    void SetUp() override { m_Check.SetRootsFile(Dir() + "/root.pem"); }

    // s_server options that present certificate sName (with its key sKey) and, when bChain, the
    // intermediate.
    static std::string ServerOptions(const std::string& sName, const std::string& sKey, bool bChain,
                                     const std::string& sCipher = "AES128-SHA")
    {
        const std::string d = Dir();
        return "-tls1 -no_etm -cipher '" + sCipher + ":@SECLEVEL=0' -cert " + d + "/" + sName + ".pem -key " +
               d + "/" + sKey + ".key" + (bChain ? " -cert_chain " + d + "/inter.pem" : "");
    }

    // One conversation with the server: "hello\n" is written before the handshake, and the
    // session is read until the server's answer to it arrives, the session reconnects or 60 s
    // pass. Gives what was received.
    std::string Converse(test::CTlsServerProcess& Server, const std::string& sHost)
    {
        const int iSocket = Server.ConnectSocket();
        EXPECT_GE(iSocket, 0);
        m_Transport = new test::CRecordingSocketObject(iSocket);
        m_Session = test::MakeSession(m_Transport.Get(), false, m_Log.Get());
        m_Session->SetCertificateCheck(&m_Check);
        m_Session->SetTargetHost(sHost.c_str());
        EXPECT_EQ(m_Session->Send("hello\n", 6, nullptr), 6);
        std::string sReceived;
        // Bounded: 600 waits of at most 100 ms.
        for (int i = 0;
             i < 600 && m_Transport->m_iReconnects == 0 && sReceived.find('\n') == std::string::npos; ++i)
        {
            m_Transport->WaitReadable(100);
            char abyData[4096];
            int n;
            while ((n = m_Session->Receive(abyData, sizeof(abyData))) > 0)
                sReceived.append(abyData, static_cast<size_t>(n));
            if (m_Transport->GetReadQueueState() == erqsClosed)
                break;
        }
        m_Transport->Disconnect();
        return sReceived;
    }

    int CountLogged(const std::string& sText)
    {
        int iCount = 0;
        for (const auto& Message : m_Log->Messages())
            iCount += Message.m_sText.find(sText) != std::string::npos ? 1 : 0;
        return iCount;
    }

    // ---- A scripted server: the test writes the server's records straight into the client's
    // pipe and reads what the client sent from it.
    static std::vector<uint8_t> Der(const std::string& sName)
    {
        test::RunOpenssl("x509 -in " + Dir() + "/" + sName + ".pem -outform DER -out " + Dir() + "/" + sName +
                         ".der");
        std::ifstream File(Dir() + "/" + sName + ".der", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(File), {});
    }
    static std::string Message(uint8_t byType, const std::string& sBody)
    {
        const size_t n = sBody.size();
        return std::string{static_cast<char>(byType), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)} +
               sBody;
    }
    static std::string Record(const std::string& sMessages, uint8_t byMinor = 1)
    {
        const size_t n = sMessages.size();
        return std::string{22, 3, static_cast<char>(byMinor), static_cast<char>(n >> 8),
                           static_cast<char>(n)} +
               sMessages;
    }
    static std::string ServerHello(uint8_t byMajor = 3, uint8_t byMinor = 1, uint16_t usSuite = 0x002F)
    {
        std::string sBody{static_cast<char>(byMajor), static_cast<char>(byMinor)};
        sBody += std::string(32, '\x55');
        sBody += std::string{0, static_cast<char>(usSuite >> 8), static_cast<char>(usSuite), 0};
        return Message(2, sBody);
    }
    static std::string Certificates(const std::vector<std::vector<uint8_t>>& Chain, int iExtra = 0)
    {
        std::string sList;
        for (const auto& Certificate : Chain)
        {
            const size_t n = Certificate.size();
            sList += std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
            sList.append(Certificate.begin(), Certificate.end());
        }
        const size_t n = sList.size() + static_cast<size_t>(iExtra);
        return Message(
            11,
            std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)} + sList);
    }
    // A client session over a pipe whose other end the test plays; the hello is sent.
    void StartScripted(bool bSsl3Allowed = false)
    {
        m_Pipe = new test::CPipeEndObject();
        m_Session = test::MakeSession(m_Pipe.Get(), false, m_Log.Get());
        m_Session->SetCertificateCheck(&m_Check);
        m_Session->SetSsl3Allowed(bSsl3Allowed);
        m_Session->SetTargetHost("localhost");
        ASSERT_EQ(m_Session->Send("early", 5, nullptr), 5);
        ASSERT_EQ(m_Pipe->m_Sent.size(), 1u);
    }
    // Hands the server's bytes to the client; gives the blocks the client sent in answer.
    std::vector<std::string> Feed(const std::string& sBytes)
    {
        const size_t nBefore = m_Pipe->m_Sent.size();
        m_Pipe->m_Inbound += sBytes;
        char abyData[64];
        m_Session->Receive(abyData, sizeof(abyData));
        return std::vector<std::string>(m_Pipe->m_Sent.begin() + static_cast<long>(nBefore),
                                        m_Pipe->m_Sent.end());
    }

    static test::CTemporaryDirectory* s_pDirectory;
    CStickyPtr<test::CPipeEnd> m_Pipe;
    CTlsCertificateCheck m_Check;
    CStickyPtr<CRecordingLogger> m_Log{new CRecordingLoggerObject(0)};
    CStickyPtr<test::CRecordingSocket> m_Transport;
    CStickyPtr<CStdSecureSession> m_Session;
};

test::CTemporaryDirectory* TlsClientRoleTest::s_pDirectory = nullptr;

TEST_F(TlsClientRoleTest, ACheckedServerExchangesDataWithEachSuite)
{
    const struct
    {
        const char* szCipher;
        const char* szDescription;
    } Cases[] = {{"AES128-SHA", "TLS 1.0 with AES-128"}, {"AES256-SHA", "TLS 1.0 with AES-256"}};
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szCipher);
        test::CTlsServerProcess Server;
        ASSERT_TRUE(Server.StartOpenssl(ServerOptions("good", "server", true, Case.szCipher)));
        EXPECT_EQ(Converse(Server, "localhost"), "olleh\n");
        std::string sDescription;
        m_Session->GetDescription(sDescription);
        EXPECT_EQ(sDescription, Case.szDescription);
        EXPECT_EQ(m_Transport->m_iReconnects, 0);
        // Hello; key exchange, change cipher spec, Finished in one call; then the early data.
        EXPECT_EQ(m_Transport->RecordTypes(), std::string("\x16\x16\x14\x16\x17"));
        EXPECT_EQ(m_Transport->m_iBlocksSent, 3);
        const std::string sOutput = Server.Finish();
        EXPECT_NE(sOutput.find("Ciphersuite: " + std::string(Case.szCipher)), std::string::npos) << sOutput;
    }
}

// A server that asks for a client certificate gets an empty Certificate message ahead of the key
// exchange: with -verify the handshake completes, with -Verify the server refuses the client, which
// reconnects without having sent a byte of data.
TEST_F(TlsClientRoleTest, ACertificateRequestIsAnsweredWithAnEmptyCertificate)
{
    {
        test::CTlsServerProcess Server;
        ASSERT_TRUE(Server.StartOpenssl(ServerOptions("good", "server", true) + " -verify 1"));
        EXPECT_EQ(Converse(Server, "localhost"), "olleh\n");
        EXPECT_EQ(m_Transport->m_iReconnects, 0);
        EXPECT_EQ(m_Transport->RecordTypes(), std::string("\x16\x16\x16\x14\x16\x17"));
        EXPECT_EQ(CountLogged("Sent Empty Certificate Message"), 1);
    }
    {
        m_Log = new CRecordingLoggerObject(0);
        test::CTlsServerProcess Server;
        ASSERT_TRUE(Server.StartOpenssl(ServerOptions("good", "server", true) + " -Verify 1"));
        EXPECT_EQ(Converse(Server, "localhost"), "");
        EXPECT_EQ(m_Transport->m_iReconnects, 1);
        EXPECT_EQ(m_Transport->RecordTypes(), std::string("\x16\x16\x16\x14\x16"));
        EXPECT_EQ(CountLogged("Received alert"), 1);
    }
}

// gnutls-serv limited to TLS 1.0, RSA key exchange and triple DES (which this openssl no longer has).
TEST_F(TlsClientRoleTest, GnutlsServerExchangesDataWithTripleDes)
{
    if (!test::HasProgram("gnutls-serv"))
        GTEST_SKIP() << "gnutls-serv is not installed";
    const std::string d = Dir();
    test::RunShell("cat " + d + "/good.pem " + d + "/inter.pem > " + d + "/chain.pem");
    // The port is found free just before the server takes it: another try when it was taken.
    std::unique_ptr<test::CTlsServerProcess> pServer;
    for (int i = 0; i < 5 && !pServer; ++i)
    {
        pServer = std::make_unique<test::CTlsServerProcess>();
        if (!pServer->StartGnutls("--priority NONE:+VERS-TLS1.0:+RSA:+3DES-CBC:+SHA1:+COMP-NULL:+SIGN-ALL "
                                  "--x509certfile " +
                                  d + "/chain.pem --x509keyfile " + d + "/server.key"))
            pServer.reset();
    }
    ASSERT_TRUE(pServer);
    test::CTlsServerProcess& Server = *pServer;
    EXPECT_EQ(Converse(Server, "localhost"), "hello\n");
    std::string sDescription;
    m_Session->GetDescription(sDescription);
    EXPECT_EQ(sDescription, "TLS 1.0 with 3DES");
    EXPECT_EQ(m_Transport->m_iReconnects, 0);
}

TEST_F(TlsClientRoleTest, EveryCertificateFaultIsAlert42BeforeAnyDataAndTheReasonIsLogged)
{
    const struct
    {
        const char* szName;
        const char* szCertificate;
        const char* szKey;
        bool bChain;
        const char* szHost;
        const char* szLogged;
    } Cases[] = {
        {"the chain, by address", "good", "server", true, "127.0.0.1", nullptr},
        {"outside the roots", "self", "self", false, "localhost", "self-signed certificate"},
        {"expired", "expired", "server", true, "localhost", "certificate has expired"},
        {"not yet valid", "future", "server", true, "localhost", "certificate is not yet valid"},
        {"another host name", "good", "server", true, "otherhost", "hostname mismatch"},
        {"another address", "good", "server", true, "127.0.0.2", "IP address mismatch"},
        {"no intermediate", "good", "server", false, "localhost", "unable to get local issuer certificate"},
        {"no host name", "good", "server", true, "", "no host name"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        m_Log = new CRecordingLoggerObject(0);
        test::CTlsServerProcess Server;
        ASSERT_TRUE(Server.StartOpenssl(ServerOptions(Case.szCertificate, Case.szKey, Case.bChain)));
        const std::string sReceived = Converse(Server, Case.szHost);
        const std::string sOutput = Server.Finish();
        std::string sAlerts;
        const std::string sTypes = m_Transport->RecordTypes(&sAlerts);
        if (Case.szLogged == nullptr)
        {
            EXPECT_EQ(sReceived, "olleh\n");
            EXPECT_EQ(m_Transport->m_iReconnects, 0);
            continue;
        }
        EXPECT_EQ(sReceived, "");
        // The hello, then the fatal alert alone: no key exchange, no application byte.
        EXPECT_EQ(sTypes, std::string("\x16\x15"));
        EXPECT_EQ(sAlerts, std::string("\x02\x2a"));
        EXPECT_EQ(m_Transport->m_iReconnects, 1);
        EXPECT_EQ(CountLogged(Case.szLogged), 1);
        EXPECT_NE(sOutput.find("alert number 42"), std::string::npos) << sOutput;
    }
}

TEST_F(TlsClientRoleTest, TheClientHelloOffersTls10AndTheTableWithARandomSessionIdentifier)
{
    StartScripted();
    const std::string sHello = m_Pipe->m_Sent[0];
    ASSERT_EQ(sHello.size(), 58u);
    EXPECT_EQ(test::ToHex(reinterpret_cast<const uint8_t*>(sHello.data()), 11), "1603010035010000310301");
    EXPECT_EQ(sHello[43], 4);
    EXPECT_EQ(test::ToHex(reinterpret_cast<const uint8_t*>(sHello.data()) + 48, 10), "00060035002f000a0100");
    // Two sessions draw different identifiers and randoms.
    CStickyPtr<test::CPipeEnd> Other(new test::CPipeEndObject());
    CStickyPtr<CStdSecureSession> Second = test::MakeSession(Other.Get(), false, m_Log.Get());
    Second->Send("x", 1, nullptr);
    ASSERT_EQ(Other->m_Sent.size(), 1u);
    EXPECT_NE(sHello.substr(15, 33), Other->m_Sent[0].substr(15, 33));
}

// The key exchange for a 2048-bit key: 267 bytes in TLS 1.0, 265 in SSL 3.0 (whose records then
// say 3.0), the encrypted block always 256 bytes; the server's key opens it to a pre-master
// secret that starts 3, 1 whatever version was chosen. A certificate request is answered with an
// empty Certificate message in TLS 1.0 and a warning alert 41 in SSL 3.0, ahead of the exchange.
TEST_F(TlsClientRoleTest, TheKeyExchangeOpensWithTheServersKeyInBothVersions)
{
    const std::vector<std::vector<uint8_t>> Chain = {Der("good"), Der("inter")};
    const struct
    {
        uint8_t byMinor;
        bool bRequest;
        size_t nExchange;
        const char* szAnswer;
    } Cases[] = {{1, false, 267, ""},
                 {0, false, 265, ""},
                 {1, true, 267, "16030100070b000003000000"},
                 {0, true, 265, "15030000020129"}};
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(testing::Message() << "minor " << int(Case.byMinor) << " request " << Case.bRequest);
        m_Log = new CRecordingLoggerObject(0);
        StartScripted(Case.byMinor == 0);
        std::string sFlight = ServerHello(3, Case.byMinor) + Certificates(Chain);
        if (Case.bRequest)
            sFlight += Message(13, std::string({1, 1, 0, 0}));
        const std::vector<std::string> Sent = Feed(Record(sFlight + Message(14, ""), Case.byMinor));
        ASSERT_EQ(Sent.size(), 1u) << CountLogged("");
        const std::vector<uint8_t> AnswerBytes = test::FromHex(Case.szAnswer);
        const std::string sAnswer(AnswerBytes.begin(), AnswerBytes.end());
        std::string sFlightSent = Sent[0];
        ASSERT_EQ(sFlightSent.compare(0, sAnswer.size(), sAnswer), 0);
        sFlightSent.erase(0, sAnswer.size());
        ASSERT_GE(sFlightSent.size(), Case.nExchange);
        const std::string sExchange = sFlightSent.substr(0, Case.nExchange);
        EXPECT_EQ(sExchange[0], 22);
        EXPECT_EQ(sExchange[2], static_cast<char>(Case.byMinor));
        EXPECT_EQ(sExchange[5], 16);
        // Change cipher spec follows under the same version.
        EXPECT_EQ(sFlightSent.substr(Case.nExchange, 6),
                  std::string({20, 3, static_cast<char>(Case.byMinor), 0, 1, 1}));
        // The server's key opens the block.
        const std::string sBlock = sExchange.substr(Case.nExchange - 256);
        std::ofstream(Dir() + "/exchange.bin", std::ios::binary) << sBlock;
        int iExit = 0;
        const std::string sSecret =
            test::RunCommand("timeout 60 openssl pkeyutl -decrypt -inkey " + Dir() + "/server.key -in " +
                                 Dir() + "/exchange.bin | od -An -tx1 | tr -d ' \\n'",
                             iExit);
        EXPECT_EQ(sSecret.size(), 96u);
        EXPECT_EQ(sSecret.substr(0, 4), "0301");
    }
}

// An encrypted pre-master secret whose first byte is 0 is still sent as all k bytes.
TEST_F(TlsClientRoleTest, TheEncryptedSecretKeepsItsLeadingZero)
{
    StartScripted();
    const std::vector<std::string> Sent =
        Feed(Record(ServerHello() + Certificates({Der("e1"), Der("inter")}) + Message(14, "")));
    ASSERT_EQ(Sent.size(), 1u) << CountLogged("Server certificate refused");
    ASSERT_GT(Sent[0].size(), 267u);
    EXPECT_EQ(test::ToHex(reinterpret_cast<const uint8_t*>(Sent[0].data()), 13),
              "16030101061000010201000002");
}

// A key exchange the transport did not take ends the handshake (alert 42, plain) and reconnects.
TEST_F(TlsClientRoleTest, AKeyExchangeThatCannotLeaveEndsTheHandshake)
{
    StartScripted();
    m_Pipe->m_bRefuse = true;
    EXPECT_TRUE(
        Feed(Record(ServerHello() + Certificates({Der("good"), Der("inter")}) + Message(14, ""))).empty());
    EXPECT_EQ(m_Pipe->m_iReconnects, 1);
    EXPECT_EQ(m_Session->GetHandshakeState(), ethsNotStarted);
    EXPECT_EQ(CountLogged("Sent Alert"), 1);
    EXPECT_EQ(CountLogged("tvx:Name=\"Local-cipher-changed\" tvx:Value=\"False\""), 1);
}

TEST_F(TlsClientRoleTest, TheServersFaultsEndTheHandshakeWithTheirAlerts)
{
    const std::vector<std::vector<uint8_t>> Chain = {Der("good"), Der("inter")};
    const std::vector<std::vector<uint8_t>> EcChain = {Der("ec"), Der("inter")};
    const struct
    {
        const char* szName;
        std::string sFlight;
        uint8_t byAlert;
        const char* szLogged;
    } Cases[] = {
        {"TLS 1.1 answered", ServerHello(3, 2), 40, "Unusable protocol version"},
        {"major 4", ServerHello(4, 1), 40, "Unusable protocol version"},
        {"SSL 3.0 not allowed", ServerHello(3, 0), 40, "Unusable protocol version"},
        {"unknown suite", ServerHello(3, 1, 0x0005) + Certificates(Chain) + Message(14, ""), 40,
         "Invalid server cipher and/or compression method"},
        {"key exchange message", ServerHello() + Certificates(Chain) + Message(12, "x"), 10, nullptr},
        {"list past its message", ServerHello() + Certificates(Chain, 1) + Message(14, ""), 41,
         "No server certificate"},
        {"no certificate", ServerHello() + Message(14, ""), 41, "No server certificate"},
        {"not an RSA key", ServerHello() + Certificates(EcChain) + Message(14, ""), 42,
         "Failed to find server public key in certificate"},
        {"second hello", ServerHello() + ServerHello(), 10, nullptr},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        m_Log = new CRecordingLoggerObject(0);
        StartScripted();
        const std::vector<std::string> Sent = Feed(Record(Case.sFlight));
        ASSERT_EQ(Sent.size(), 1u);
        EXPECT_EQ(Sent[0], std::string({21, 3, 1, 0, 2, 2, static_cast<char>(Case.byAlert)}));
        EXPECT_EQ(m_Pipe->m_iReconnects, 1);
        if (Case.szLogged != nullptr)
        {
            EXPECT_EQ(CountLogged(Case.szLogged), 1);
        }
    }
}

// The DER walk finds the key libcrypto reads, and gives up on nesting far past a certificate's,
// on a reading thread's 100,000-byte stack.
TEST_F(TlsClientRoleTest, FindPublicKeyReadsTheCertificatesKeyAndStopsOnDeepNesting)
{
    const std::vector<uint8_t> Certificate = Der("good");
    RsaPublicKey Key;
    ASSERT_TRUE(RsaPublicKeyInit(&Key));
    ASSERT_TRUE(
        CStdSecureSession::FindPublicKey(Certificate.data(), static_cast<int>(Certificate.size()), &Key));
    std::vector<uint8_t> Modulus(static_cast<size_t>(MpByteLength(&Key.m_N)));
    MpToBytes(Modulus.size(), Modulus.data(), &Key.m_N);
    RsaPublicKeyFree(&Key);
    std::string sExpected = test::RunShell("openssl x509 -in " + Dir() + "/good.pem -noout -modulus");
    sExpected = sExpected.substr(sExpected.find('=') + 1, 512);
    EXPECT_EQ(test::ToHex(Modulus), test::ToHex(test::FromHex(sExpected)));

    // 10,000 SEQUENCEs, each holding the next; the innermost holds the certificate.
    std::vector<uint8_t> Deep = Certificate;
    for (int i = 0; i < 10000; ++i)
    {
        const size_t n = Deep.size();
        // The shortest length form, as DER has it.
        std::vector<uint8_t> Head = {0x30};
        if (n >= 0x10000)
            Head.insert(Head.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                                     static_cast<uint8_t>(n)});
        else
            Head.insert(Head.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        Deep.insert(Deep.begin(), Head.begin(), Head.end());
    }
    struct SWalk
    {
        const std::vector<uint8_t>* m_pDer;
        bool m_bFound;
    } Walk{&Deep, true};
    pthread_attr_t Attributes;
    pthread_attr_init(&Attributes);
    pthread_attr_setstacksize(&Attributes, 100000);
    pthread_t Thread;
    ASSERT_EQ(pthread_create(
                  &Thread, &Attributes,
                  [](void* pArgument) -> void*
                  {
                      auto* pWalk = static_cast<SWalk*>(pArgument);
                      RsaPublicKey DeepKey;
                      RsaPublicKeyInit(&DeepKey);
                      pWalk->m_bFound = CStdSecureSession::FindPublicKey(
                          pWalk->m_pDer->data(), static_cast<int>(pWalk->m_pDer->size()), &DeepKey);
                      RsaPublicKeyFree(&DeepKey);
                      return nullptr;
                  },
                  &Walk),
              0);
    pthread_join(Thread, nullptr);
    pthread_attr_destroy(&Attributes);
    EXPECT_FALSE(Walk.m_bFound);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
