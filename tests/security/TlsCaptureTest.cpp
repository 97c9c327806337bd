// Real TLS 1.0 exchanges, captured record by record between openssl's and GnuTLS's own client and
// server by a relay (tls_capture.py), opened and rebuilt by our sessions from the logged master
// secret alone: every record of both directions opens (MAC and padding checked), the Finished
// values our handshake hashes give match the peers' own, and our encoder turns each plaintext back
// into the captured record byte for byte. No secret may reach the log on the way.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/StickyPtr.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/security/OpensslTool.h"
#include "tests/security/TlsTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CPipeEnd;
using test::CPipeEndObject;

struct SCapturedRecord
{
    bool m_bFromClient;
    int m_iType;
    std::string m_Bytes;
};

struct SCapture
{
    std::vector<uint8_t> m_ClientRandom;
    std::vector<uint8_t> m_Master;
    std::vector<SCapturedRecord> m_Records;
};

SCapture Capture(const std::string& sTool, const std::string& sCipher, const std::vector<std::string>& Lines)
{
    test::CTemporaryDirectory Directory;
    std::string sCommand = "timeout 90 python3 " TVX_SOURCE_DIR "/tests/security/tls_capture.py " + sTool +
                           " '" + sCipher + "' " + Directory.Path().string();
    for (const std::string& sLine : Lines)
        sCommand += " '" + sLine + "'";
    int iExit = 0;
    const std::string sOutput = test::RunCommand(sCommand + " 2>&1", iExit);
    EXPECT_EQ(iExit, 0) << sOutput;
    SCapture Result;
    std::istringstream Stream(sOutput);
    std::string sWord;
    while (Stream >> sWord)
    {
        if (sWord == "KEY")
        {
            std::string sRandom, sMaster;
            Stream >> sRandom >> sMaster;
            Result.m_ClientRandom = test::FromHex(sRandom);
            Result.m_Master = test::FromHex(sMaster);
        }
        else if (sWord == "REC")
        {
            std::string sDirection, sHex;
            int iType = 0;
            Stream >> sDirection >> iType >> sHex;
            const std::vector<uint8_t> Bytes = test::FromHex(sHex);
            Result.m_Records.push_back({sDirection == "C", iType, std::string(Bytes.begin(), Bytes.end())});
        }
    }
    return Result;
}

int CountContaining(CRecordingLogger* pLogger, const std::string& sText)
{
    int iCount = 0;
    for (const auto& Message : pLogger->Messages())
        iCount += Message.m_sText.find(sText) != std::string::npos ? 1 : 0;
    return iCount;
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

class TlsCaptureTest : public ::testing::TestWithParam<std::pair<const char*, const char*>>
{
};

TEST_P(TlsCaptureTest, OurSessionsOpenAndRebuildEveryRecordOfACapturedExchange)
{
    const SCapture Captured =
        Capture(GetParam().first, GetParam().second, {"hello over TLS", "a second line"});
    ASSERT_EQ(Captured.m_Master.size(), 48u);
    ASSERT_FALSE(Captured.m_Records.empty());

    // The hello randoms and the suite, from the plain handshake records.
    std::vector<uint8_t> ServerRandom;
    uint16_t usSuite = 0;
    // Only the first handshake record of each side is plain: a later one (Finished) is encrypted,
    // and its first byte is as likely as any to look like a message type.
    bool bClientHelloSeen = false;
    for (const SCapturedRecord& Record : Captured.m_Records)
    {
        if (Record.m_iType == etctHandshake && Record.m_bFromClient && !bClientHelloSeen)
        {
            bClientHelloSeen = true;
            ASSERT_EQ(Record.m_Bytes[5], 1);
            EXPECT_EQ(std::vector<uint8_t>(Record.m_Bytes.begin() + 11, Record.m_Bytes.begin() + 43),
                      Captured.m_ClientRandom);
        }
        if (Record.m_iType == etctHandshake && !Record.m_bFromClient && Record.m_Bytes[5] == 2 &&
            ServerRandom.empty())
        {
            ServerRandom.assign(Record.m_Bytes.begin() + 11, Record.m_Bytes.begin() + 43);
            const size_t nSuite = 43 + 1 + static_cast<uint8_t>(Record.m_Bytes[43]);
            usSuite = static_cast<uint16_t>((static_cast<uint8_t>(Record.m_Bytes[nSuite]) << 8) |
                                            static_cast<uint8_t>(Record.m_Bytes[nSuite + 1]));
        }
    }
    ASSERT_EQ(ServerRandom.size(), 32u);

    CStickyPtr<CPipeEnd> ClientPipe(new CPipeEndObject());
    CStickyPtr<CPipeEnd> ServerPipe(new CPipeEndObject());
    CStickyPtr<CRecordingLogger> Log(new CRecordingLoggerObject(0));
    CStickyPtr<CStdSecureSession> Client = test::MakeSession(ClientPipe.Get(), false, Log.Get());
    CStickyPtr<CStdSecureSession> Server = test::MakeSession(ServerPipe.Get(), true, Log.Get());
    for (CStdSecureSession* pSession : {Client.Get(), Server.Get()})
    {
        pSession->SetHandshakeTrace(true);
        ASSERT_TRUE(pSession->InstallKeys(1, usSuite, Captured.m_ClientRandom.data(), ServerRandom.data(),
                                          Captured.m_Master.data()));
    }

    // Both sides hash the plain handshake messages in the order they crossed.
    std::vector<const SCapturedRecord*> FromClient, FromServer;
    bool bClientChanged = false, bServerChanged = false;
    for (const SCapturedRecord& Record : Captured.m_Records)
    {
        bool& bChanged = Record.m_bFromClient ? bClientChanged : bServerChanged;
        if (Record.m_iType == etctChangeCipherSpec)
            bChanged = true;
        if (bChanged)
            (Record.m_bFromClient ? FromClient : FromServer).push_back(&Record);
        else if (Record.m_iType == etctHandshake)
            for (CStdSecureSession* pSession : {Client.Get(), Server.Get()})
                pSession->UpdateHandshakeHash(reinterpret_cast<const uint8_t*>(Record.m_Bytes.data()) + 5,
                                              static_cast<int>(Record.m_Bytes.size()) - 5);
    }
    ASSERT_GE(FromClient.size(), 3u);
    ASSERT_GE(FromServer.size(), 3u);
    Client->ComputeVerifyData();
    Server->ComputeVerifyData();

    // The client's change cipher spec and Finished, as the peer's client sent them.
    Client->SendChangeCipherSpec();
    ASSERT_TRUE(Client->SendFinished(true));
    Client->ComputeVerifyData();
    ASSERT_EQ(ClientPipe->m_Sent.size(), 2u);
    EXPECT_EQ(ClientPipe->m_Sent[0], FromClient[0]->m_Bytes);
    EXPECT_EQ(ClientPipe->m_Sent[1], FromClient[1]->m_Bytes);

    // Each side opens the other's records one by one.
    auto Open =
        [](CStdSecureSession* pSession, CPipeEnd* pPipe, const std::vector<const SCapturedRecord*>& Records)
    {
        std::vector<std::string> Plain;
        for (const SCapturedRecord* pRecord : Records)
        {
            pPipe->m_Inbound = pRecord->m_Bytes;
            std::string Text;
            char ach[20000];
            for (int n; (n = pSession->Receive(ach, sizeof(ach))) > 0;)
                Text.append(ach, static_cast<size_t>(n));
            EXPECT_TRUE(pPipe->m_Inbound.empty());
            EXPECT_NE(pSession->GetHandshakeState(), ethsFailed);
            Plain.push_back(Text);
        }
        return Plain;
    };
    const std::vector<std::string> ClientPlain = Open(Server.Get(), ServerPipe.Get(), FromClient);
    EXPECT_EQ(Server->GetHandshakeState(), ethsEstablished);
    // The server's answer to the client's Finished: its change cipher spec and Finished, in one
    // transport call.
    ASSERT_EQ(ServerPipe->m_Sent.size(), 1u);
    EXPECT_EQ(ServerPipe->m_Sent[0], FromServer[0]->m_Bytes + FromServer[1]->m_Bytes);
    const std::vector<std::string> ServerPlain = Open(Client.Get(), ClientPipe.Get(), FromServer);
    EXPECT_EQ(Client->GetHandshakeState(), ethsEstablished);
    EXPECT_EQ(Client->GetReadSequence(), FromServer.size() - 1);
    EXPECT_EQ(Server->GetReadSequence(), FromClient.size() - 1);

    std::string AllFromClient, AllFromServer;
    for (const std::string& Text : ClientPlain)
        AllFromClient += Text;
    for (const std::string& Text : ServerPlain)
        AllFromServer += Text;
    EXPECT_EQ(AllFromClient, "hello over TLS\na second line\n");
    // openssl's server answers each line reversed, GnuTLS's echoes it.
    EXPECT_EQ(AllFromServer,
              std::string(GetParam().first) == "openssl" ? "SLT revo olleh\nenil dnoces a\n" : AllFromClient);

    // Our encoder rebuilds every later record; the closing alerts are close_notify warnings.
    auto Rebuild = [](CStdSecureSession* pSession, CPipeEnd* pPipe,
                      const std::vector<const SCapturedRecord*>& Records,
                      const std::vector<std::string>& Plain)
    {
        for (size_t i = 2; i < Records.size(); ++i)
        {
            SCOPED_TRACE(testing::Message() << "record " << i);
            pPipe->m_Sent.clear();
            const std::string Text = Records[i]->m_iType == etctAlert ? std::string("\x01\x00", 2) : Plain[i];
            ASSERT_TRUE(pSession->EncryptAndSendRecord(
                static_cast<uint8_t>(Records[i]->m_iType), static_cast<int>(Text.size()),
                reinterpret_cast<const uint8_t*>(Text.data()), nullptr));
            ASSERT_EQ(pPipe->m_Sent.size(), 1u);
            EXPECT_EQ(
                test::ToHex(std::vector<uint8_t>(pPipe->m_Sent[0].begin(), pPipe->m_Sent[0].end())),
                test::ToHex(std::vector<uint8_t>(Records[i]->m_Bytes.begin(), Records[i]->m_Bytes.end())));
        }
    };
    Rebuild(Server.Get(), ServerPipe.Get(), FromServer, ServerPlain);
    Rebuild(Client.Get(), ClientPipe.Get(), FromClient, ClientPlain);

    EXPECT_EQ(CountContaining(Log.Get(), "Finished Handshake Verified"), 2);
    EXPECT_GT(CountContaining(Log.Get(), "Update-Handshake"), 0);
    const std::string sMasterHex = test::ToHex(Captured.m_Master);
    for (const auto& Message : Log->Messages())
        EXPECT_EQ(Lower(Message.m_sText).find(Lower(sMasterHex)), std::string::npos) << Message.m_sText;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TlsCaptureTest,
    ::testing::Values(std::make_pair("openssl", "AES128-SHA:@SECLEVEL=0"),
                      std::make_pair("openssl", "AES256-SHA:@SECLEVEL=0"),
                      std::make_pair("gnutls",
                                     "NONE:+VERS-TLS1.0:+3DES-CBC:+RSA:+SHA1:+COMP-NULL:+SIGN-ALL:%NO_ETM")));

} // namespace TVX_FILE_LOCAL
} // namespace tvx
