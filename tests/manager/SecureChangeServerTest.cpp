// "Change Server Address" on a secure conversation, between three engines inside a network namespace
// of the test's own (the new server listens on the fixed server ports of 127.0.0.2): two in the
// server role with the product's TLS layer, and one connecting with SecureConnection set, over the
// packet stream or over TCP. The client's TLS session completes its handshake with the first server
// (its certificate, for 127.0.0.1, signed by the test CA that the roots setting names) and becomes
// ready inside TLS. The first server then sends it to 127.0.0.2, whose certificate the client checks
// anew: one of the test CA for that address lets the same conversation become ready with the new
// server inside TLS; one of another CA ends the handshake with alert 42, the client's log says why,
// and the new server never sees the conversation ready.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "foundation/MutualExclusionLock.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/ProductSecureLayersFactory.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"
#include "security/TlsCertificateCheck.h"
#include "security/TlsServerIdentity.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/NamespaceEngines.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/security/OpensslTool.h"
#include "tests/transport/NetworkNamespace.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr int SERVER_TCP_PORT = 12654;
constexpr int SERVER_UDP_PORT = 12655;
constexpr int POOL_SIZE = 256;

struct SCase
{
    const char* m_szName;
    // 0: UDP with the packet stream; 1: TCP.
    int m_iTransportMode;
    // The certificate the new server presents: "new-good" (test CA) or "new-other" (another CA).
    const char* m_szNewCertificate;
};

// Set before the fork: the case the child runs, and the folder of the certificates.
SCase g_Case{};
std::string g_Folder;

bool ServeCertificate(const char* szName, SSteps& Out)
{
    std::string Error;
    return Out.Check(CTlsServerIdentity::GetInstance().LoadFiles(g_Folder + "/" + szName + ".pem",
                                                                 g_Folder + "/" + szName + ".key", Error),
                     std::string("the servers present ") + szName + " " + Error);
}

// Whether any conversation of the engine has its peer's "Ready".
bool AnyReady(CMessagingProtocolManagement& Manager)
{
    CConnectionsSet* pSet = Manager.GetConnectionsSet();
    for (int32_t iNumber = 1; iNumber <= pSet->GetLastNumber(); ++iNumber)
    {
        CStickyPtr<CMessagingConnectionContext> Context;
        if (!pSet->FindContextById(iNumber, Context))
            continue;
        CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
        if (Context->IsReadyReceived())
            return true;
    }
    return false;
}

bool LoggedAlert42(CRecordingLogger& Logger, const char* szWhat)
{
    for (const std::string& Line : LoggedWith(Logger, szWhat))
        if (Line.find("42") != std::string::npos)
            return true;
    return false;
}

std::string SecureMoveSteps()
{
    SSteps Out;
    if (std::system("ip link set lo up") != 0)
        return "FAIL loopback";
    CTlsCertificateCheck::GetInstance().SetRootsFile(g_Folder + "/ca.pem");
    if (!ServeCertificate("old", Out))
        return Out.m_Text;
    SEngine Engines[3];
    SEngine& Old = Engines[0];
    SEngine& New = Engines[1];
    SEngine& Client = Engines[2];
    for (SEngine& Engine : Engines)
        StartEngine(Engine, POOL_SIZE, Out,
                    [](CMessagingProtocolManagement& Manager)
                    { Manager.SetSecureLayersFactory(&CProductSecureLayersFactory::GetInstance()); });
    int iOldUdp = 0;
    int iOldTcp = 0;
    int iNewUdp = SERVER_UDP_PORT;
    int iNewTcp = SERVER_TCP_PORT;
    Out.Check(Old.m_Manager->StartServerRole(&Old.m_Provider, "127.0.0.1", &iOldUdp, &iOldTcp) &&
                  New.m_Manager->StartServerRole(&New.m_Provider, "127.0.0.2", &iNewUdp, &iNewTcp),
              "both servers listen");
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"viewer";
    CStickyPtr<IDisconnectable> Link(
        Client.m_Manager->StartConnectionToServer(&Client.m_Provider, "127.0.0.1", iOldTcp, iOldUdp, nullptr,
                                                  true, g_Case.m_iTransportMode, &Identification));
    CStickyPtr<CMessagingConnectionContext> Sender = ReadyConversation(*Old.m_Manager);
    CStickyPtr<CMessagingConnectionContext> Moved = ReadyConversation(*Client.m_Manager);
    if (Out.Check(static_cast<bool>(Link) && Sender && Moved, "the client is ready with the old server"))
    {
        Out.Check(Moved->IsLinkSecure() && Sender->IsLinkSecure(), "inside TLS on both ends");
        Out.Check(Moved->HasPacketStream() == (g_Case.m_iTransportMode == 0), "on the packet stream");
        Out.Check(LoggedWith(*Client.m_pLogger, "Server certificate verified").size() == 1,
                  "the old server's certificate was checked");
    }
    Moved = nullptr;
    // The new server's certificate is the one its handshake reads.
    ServeCertificate(g_Case.m_szNewCertificate, Out);
    if (Sender)
    {
        CMutualExclusionLock Lock(Sender->GetProcessingLock(), INFINITE_TIMEOUT);
        SMaintenanceMessage Switch;
        Switch.m_emntType = emntChangeServerAddress;
        Switch.m_wsAddress = L"127.0.0.2";
        Sender->SendXmlMessage(Switch, 0);
    }
    Sender = nullptr;
    if (std::string(g_Case.m_szNewCertificate) == "new-good")
    {
        Out.Check(static_cast<bool>(ReadyConversation(*New.m_Manager)),
                  "the new server's conversation is ready");
        Moved = ReadyConversation(*Client.m_Manager);
        if (Out.Check(Moved && static_cast<IDisconnectable*>(Moved.Get()) == Link.Get(),
                      "the same client conversation"))
        {
            Out.Check(Moved->IsLinkSecure(), "still inside TLS");
            Out.Check(Moved->HasPacketStream() == (g_Case.m_iTransportMode == 0),
                      "its packet stream as before");
        }
        Out.Check(LoggedWith(*Client.m_pLogger, "Server certificate verified").size() == 2,
                  "the new server's certificate was checked");
        Out.Check(LoggedWith(*Client.m_pLogger, "Server certificate refused").empty(), "nothing refused");
    }
    else
    {
        // The refusal, in the client's log with its reason and at the new server as alert 42.
        Out.Check(Eventually([&] { return LoggedAlert42(*New.m_pLogger, "Received alert"); }),
                  "the new server received alert 42");
        const std::vector<std::string> Refused = LoggedWith(*Client.m_pLogger, "Server certificate refused");
        Out.Check(!Refused.empty() && Refused.front().find("127.0.0.2") != std::string::npos &&
                      Refused.front().find("issuer") != std::string::npos,
                  "the client's log says why: " + (Refused.empty() ? std::string() : Refused.front()));
        Out.Check(Eventually([&] { return LoggedAlert42(*Client.m_pLogger, "Sent Alert"); }),
                  "the client sent alert 42");
        Out.Check(!AnyReady(*New.m_Manager), "the new server never saw the conversation ready");
    }
    Moved = nullptr;
    if (Link)
        Link->Disconnect();
    Link = nullptr;
    for (SEngine& Engine : Engines)
        StopEngine(Engine, POOL_SIZE, Out);
    CTlsServerIdentity::GetInstance().Clear();
    CTlsCertificateCheck::GetInstance().SetRootsFile("");
    return Out.m_Text;
}

class SecureChangeServerTest : public ::testing::TestWithParam<SCase>
{
protected:
    // The test CA and another, the old server's certificate for 127.0.0.1 and two for 127.0.0.2.
    static void SetUpTestSuite()
    {
        s_pFolder = new CTemporaryDirectory();
        const std::string d = s_pFolder->Path().string();
        for (const char* szCa : {"ca", "other"})
            RunOpenssl("req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/" + szCa + ".key -out " + d +
                       "/" + szCa + ".pem -subj /CN=TvxTest-" + szCa + " -days 2");
        const struct
        {
            const char* m_szName;
            const char* m_szCa;
            const char* m_szAddress;
        } Leaves[] = {
            {"old", "ca", "127.0.0.1"}, {"new-good", "ca", "127.0.0.2"}, {"new-other", "other", "127.0.0.2"}};
        for (const auto& Leaf : Leaves)
        {
            const std::string Name = d + "/" + Leaf.m_szName;
            RunOpenssl("req -newkey rsa:2048 -nodes -keyout " + Name + ".key -out " + Name +
                       ".csr -subj /CN=" + Leaf.m_szAddress +
                       " -addext subjectAltName=IP:" + Leaf.m_szAddress);
            RunOpenssl("x509 -req -in " + Name + ".csr -CA " + d + "/" + Leaf.m_szCa + ".pem -CAkey " + d +
                       "/" + Leaf.m_szCa + ".key -CAcreateserial -out " + Name +
                       ".pem -days 2 -copy_extensions copy");
            chmod((Name + ".key").c_str(), 0600);
        }
    }
    static void TearDownTestSuite()
    {
        delete s_pFolder;
        s_pFolder = nullptr;
    }

    static CTemporaryDirectory* s_pFolder;
};

CTemporaryDirectory* SecureChangeServerTest::s_pFolder = nullptr;

TEST_P(SecureChangeServerTest, TheMoveRestartsInsideTlsWithTheNewCertificateChecked)
{
    if (!CanMakeNetworkNamespace())
        GTEST_SKIP() << "network namespaces need root and a kernel that allows them";
    g_Case = GetParam();
    g_Folder = s_pFolder->Path().string();
    const std::string Output = RunInNetworkNamespace(SecureMoveSteps);
    EXPECT_EQ(Output.find("FAIL"), std::string::npos) << Output;
    EXPECT_EQ(Output.rfind("failed", 0), std::string::npos) << Output;
    EXPECT_NE(Output.find("ok inside TLS on both ends"), std::string::npos) << Output;
}

INSTANTIATE_TEST_SUITE_P(Cases, SecureChangeServerTest,
                         ::testing::Values(SCase{"PacketStream", 0, "new-good"}, SCase{"Tcp", 1, "new-good"},
                                           SCase{"PacketStreamOtherCa", 0, "new-other"},
                                           SCase{"TcpOtherCa", 1, "new-other"}),
                         [](const ::testing::TestParamInfo<SCase>& Info)
                         { return std::string(Info.param.m_szName); });

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
