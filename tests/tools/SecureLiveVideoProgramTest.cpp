// The control in its container plays a device's live video through the server program inside TLS,
// in a network namespace of the test's own (the control's server ports are fixed). The server
// program presents a certificate for localhost and 127.0.0.1 signed by a test CA (--tls-cert,
// --tls-key); a scripted device on TCP streams a flat-colour H.264 video once asked. The container
// (tvx_container, headless) gets the roots setting (--tls-roots) and places the control with
// SecureConnection set: its conversation runs inside TLS over the packet stream. With the test CA
// as its roots a picture of the window shows the device's colour; with another CA the control's
// log says why the server's certificate was refused, it never logs in, and no picture shows the
// colour. Both programs end cleanly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/ProductSecureLayersFactory.h"
#include "records/MonitorIdentification.h"
#include "security/TlsCertificateCheck.h"
#include "tests/desktop/VideoTestSupport.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "tests/security/OpensslTool.h"
#include "tests/tools/ContainerRun.h"
#include "tests/tools/PictureColour.h"
#include "tests/tools/ServerProcess.h"
#include "tests/tools/ServerRecordingRun.h"
#include "tests/transport/NetworkNamespace.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx
{
namespace
{

namespace fs = std::filesystem;

const test::SRgb COLOUR{0x30, 0xB0, 0x50};
constexpr int TOLERANCE = 12;
constexpr auto SHOW_LIMIT = std::chrono::seconds(90);
constexpr int DEVICE_TIMEOUT_SECONDS = 150;
constexpr int TRANSPORT_MODE_TCP = 1;

// Set before the fork: the test's folder (certificates, video) and the roots the control is given.
std::string g_Folder;
std::string g_Roots;

// Whether a line of the text holds both pieces.
bool HasLineWith(const std::string& Text, const std::string& First, const std::string& Second)
{
    for (size_t uAt = Text.find(First); uAt != std::string::npos; uAt = Text.find(First, uAt + 1))
    {
        const size_t uEnd = Text.find('\n', uAt);
        if (Text.substr(uAt, uEnd == std::string::npos ? std::string::npos : uEnd - uAt).find(Second) !=
            std::string::npos)
            return true;
    }
    return false;
}

// In the namespace: a second engine, with the product's secure layers, opens a secure conversation
// to the server program over TCP and logs in; gives a report as WatchInsideTls does.
std::string LoginOverTcp(const fs::path& Roots)
{
    CTlsCertificateCheck::GetInstance().SetRootsFile(Roots.string());
    CStickyPtr<CRecordingLogger> pLogger(new CRecordingLoggerObject(ellInformation));
    CSocketTrafficListener Listener;
    CSocketConnectionsProvider Provider;
    Provider.SetTrafficListener(&Listener);
    CStickyPtr<CMessagingProtocolManagement> Manager(
        new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>());
    Manager->SetSecureLayersFactory(&CProductSecureLayersFactory::GetInstance());
    Manager->SetLogger(pLogger.Get());
    Manager->Start();
    Manager->SetApplicationIdentity(14, L"TVX ActiveX Control", L"TVX", 5,
                                    CMessagingProtocolManagement::GetVersionNumber());
    std::string Report =
        Manager->StartPollingThreads(&Listener, 1) == 1 ? "" : "FAIL the second engine's polling thread\n";
    Manager->SetConnectionsProvider(&Provider);
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"ann";
    Identification.m_wsPassword = L"pw-ann";
    CStickyPtr<IDisconnectable> Link(Manager->StartConnectionToServer(
        &Provider, "127.0.0.1", 12654, 12655, nullptr, true, TRANSPORT_MODE_TCP, &Identification));
    bool bSecure = false;
    const bool bReady = test::EventuallyWithin(
        [&]
        {
            CConnectionsSet* pSet = Manager->GetConnectionsSet();
            CStickyPtr<CMessagingConnectionContext> Context;
            if (!pSet->FindContextById(pSet->GetLastNumber(), Context))
                return false;
            CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
            bSecure = Context->IsLinkSecure() && Context->GetTransportProtocol() == etpTCP;
            return Context->IsReadyReceived();
        },
        60);
    Report +=
        std::string(bReady && bSecure ? "ok " : "FAIL ") + "a second engine is ready over TCP inside TLS\n";
    int iVerified = 0;
    for (const auto& Message : pLogger->Messages())
        iVerified += Message.m_sText.find("Server certificate verified") != std::string::npos ? 1 : 0;
    Report += std::string(iVerified == 1 ? "ok " : "FAIL ") + "its certificate check passed once\n";
    if (Link)
        Link->Disconnect();
    Link = nullptr;
    Manager->ReleaseAllResources();
    Manager->SetLogger(nullptr);
    Manager = nullptr;
    Provider.SetTrafficListener(nullptr);
    return Report;
}

// In the namespace: the server program, the device and the container. Gives a report, one fact a
// line, "FAIL" on each fault.
std::string WatchInsideTls()
{
    if (std::system("ip link set lo up") != 0)
        return "FAIL loopback\n";
    std::string Report;
    auto Check = [&](bool bCondition, const std::string& What)
    {
        Report += (bCondition ? "ok " : "FAIL ") + What + "\n";
        return bCondition;
    };
    const fs::path Folder(g_Folder);
    test::CServerProcess Server(test::RECORDING_USERS);
    if (!Check(
            Server.Start({"--tcp-port", "12654", "--udp-port", "12655", "--tls-cert",
                          (Folder / "server.pem").string(), "--tls-key", (Folder / "server.key").string()}),
            "the server starts: " + Server.ReadErrors()))
        return Report;
    const bool bTrusted = g_Roots == "ca.pem";
    const std::string Log = (Folder / ("control-" + g_Roots + ".log")).string();
    {
        test::CScriptedPeerRun Device("--tcp-connect 127.0.0.1:12654",
                                      test::RecordingDeviceScript((Folder / "video.h264").string()),
                                      test::SScriptedPeerOptions().Timeout(DEVICE_TIMEOUT_SECONDS));
        test::CContainerRun Container((Folder / "registry").string(), Log,
                                      (Folder / ("container-" + g_Roots + ".out")).string(),
                                      "--tls-roots '" + (Folder / g_Roots).string() + "'");
        bool bSetUp = Container.IsRunning();
        for (const char* szProperty :
             {"14 put 'BSTR:ann'", "15 put 'BSTR:pw-ann'", "13 put 'BSTR:127.0.0.1'", "12 put 'I4:7'",
              "11 put 'I4:0'", "45 put 'I4:-1'", "67 put 'I4:-1'", "76 put 'I4:1'"})
            bSetUp = bSetUp && Container.Send(std::string("invoke ") + szProperty, "invoke 0x00000000");
        bSetUp = bSetUp && Container.Send("show 160 120", "show 0x00000000") &&
                 Container.Send("invoke 36 method", "invoke 0x00000000");
        Check(bSetUp, "the control is set up, secure, and plays: " + Container.ReadOutput());
        // Until a saved picture shows the colour (with the test CA) or the control's log tells the
        // refusal (with the other): a new picture each round.
        bool bShown = false;
        bool bRefused = false;
        std::string Colour;
        const auto Limit = std::chrono::steady_clock::now() + SHOW_LIMIT;
        for (int i = 0; bSetUp && !bShown && !(bRefused && i > 0) && std::chrono::steady_clock::now() < Limit;
             ++i)
        {
            bRefused =
                test::CServerProcess::ReadText(Log).find("Server certificate refused") != std::string::npos;
            const std::string Picture = (Folder / ("shown-" + g_Roots + std::to_string(i) + ".png")).string();
            bSetUp = Container.Send("pump 250", "pump done") &&
                     Container.Send("snapshot " + Picture, "snapshot " + Picture);
            bShown = test::PictureShowsColour(Picture, COLOUR[0], COLOUR[1], COLOUR[2], TOLERANCE, Colour);
        }
        const std::string ControlLog = test::CServerProcess::ReadText(Log);
        if (bTrusted)
        {
            Check(bShown, "the window shows the device's colour; last picture " + Colour);
            Check(HasLineWith(ControlLog, "Server certificate verified", "127.0.0.1"),
                  "the server's certificate was checked");
        }
        else
        {
            Check(!bShown, "no picture shows the colour");
            Check(HasLineWith(ControlLog, "Server certificate refused", "issuer"),
                  "the control's log says why the certificate was refused");
            Check(ControlLog.find("Server certificate verified") == std::string::npos,
                  "nothing was verified");
        }
        // A second engine connects over TCP inside TLS, as the same user, with the same roots.
        if (bTrusted)
            Report += LoginOverTcp(Folder / g_Roots);
        Check(Container.Finish() == 0, "the container ends cleanly");
        const std::string Output = Container.ReadOutput();
        Check(Output.find("\nunload yes\n") != std::string::npos, "the module unloads: " + Output);
        if (Report.find("FAIL") != std::string::npos)
            Report += "the control's log:\n" + ControlLog + "\n";
        // Before the device is waited for: a device never asked to stream ends with the server.
        Check(Server.Stop() == 0, "the server stops cleanly: " + Server.ReadErrors());
    }
    if (Report.find("FAIL") != std::string::npos)
        Report += "the server's log:\n" + Server.ReadLog() + "\n";
    return Report;
}

class SecureLiveVideoProgramTest : public ::testing::TestWithParam<const char*>
{
protected:
    // The test CA and another, the server's certificate from the test CA, the video and the
    // control's registration.
    static void SetUpTestSuite()
    {
        s_pFolder = new test::CTemporaryDirectory();
        const std::string d = s_pFolder->Path().string();
        for (const char* szCa : {"ca", "other"})
            test::RunOpenssl("req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/" + szCa + ".key -out " +
                             d + "/" + szCa + ".pem -subj /CN=TvxTest-" + szCa + " -days 2");
        test::RunOpenssl("req -newkey rsa:2048 -nodes -keyout " + d + "/server.key -out " + d +
                         "/server.csr -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
        test::RunOpenssl("x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                         "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -copy_extensions copy");
        chmod((d + "/server.key").c_str(), 0600);
        s_Made = test::MakeFlatColourH264File(d + "/video.h264", COLOUR);
        int iExit = -1;
        const std::string Registered =
            test::RunShell("'" TVX_CONTAINER_PATH "' --registry '" + d +
                               "/registry' register '" TVX_CONTROL_MODULE_PATH "' 2>&1",
                           &iExit);
        if (iExit != 0)
            s_Made += "not registered: " + Registered;
    }
    static void TearDownTestSuite()
    {
        delete s_pFolder;
        s_pFolder = nullptr;
    }

    static test::CTemporaryDirectory* s_pFolder;
    static std::string s_Made;
};

test::CTemporaryDirectory* SecureLiveVideoProgramTest::s_pFolder = nullptr;
std::string SecureLiveVideoProgramTest::s_Made;

TEST_P(SecureLiveVideoProgramTest, TheControlPlaysInsideTlsOnlyWithTheServersCa)
{
    ASSERT_TRUE(test::HasProgram("ffmpeg")) << "ffmpeg is not installed (scripts/packages.txt lists it)";
    ASSERT_TRUE(test::CanRunScriptedPeer()) << "python3 is not installed (scripts/packages.txt lists it)";
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "network namespaces need root and a kernel that allows them";
    ASSERT_EQ("", s_Made);
    g_Folder = s_pFolder->Path().string();
    g_Roots = GetParam();
    const std::string Report = test::RunInNetworkNamespace(WatchInsideTls);
    EXPECT_EQ(Report.find("FAIL"), std::string::npos) << Report;
    EXPECT_EQ(Report.rfind("failed", 0), std::string::npos) << Report;
    EXPECT_NE(Report.find("ok the server stops cleanly"), std::string::npos) << Report;
}

INSTANTIATE_TEST_SUITE_P(Roots, SecureLiveVideoProgramTest, ::testing::Values("ca.pem", "other.pem"),
                         [](const ::testing::TestParamInfo<const char*>& Info)
                         { return std::string(Info.param) == "ca.pem" ? "TestCa" : "OtherCa"; });

} // namespace
} // namespace tvx
