// The control in its container plays a device's live video through the server program inside TLS,
// in a network namespace of the test's own (the control's server ports are fixed). The server
// program presents a certificate for localhost and 127.0.0.1 signed by a test CA (--tls-cert,
// --tls-key); a scripted device on TCP streams a flat-colour H.264 video once asked. The container
// (tvx_container, headless) gets the roots setting (--tls-roots) and places the control with
// SecureConnection set: its conversation runs inside TLS over the packet stream. With the test CA
// as its roots a picture of the window shows the device's colour; with another CA the control's
// log says why the server's certificate was refused, it never logs in, and no picture shows the
// colour. Beside the control a second engine, with the same roots, connects to the server program
// over TCP: with the test CA it logs in inside TLS, asks for the device's live video and receives
// it, in order and whole, decoding to the device's colour; with the other CA its log tells the
// refusal and no media reaches it. It then ends its conversation with its whole pool back. Both
// programs end cleanly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/ProductSecureLayersFactory.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CommandTypeTable.h"
#include "records/MediaEnumerations.h"
#include "records/MonitorIdentification.h"
#include "security/TlsCertificateCheck.h"
#include "tests/desktop/VideoTestSupport.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/NamespaceEngines.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/RecordingBehavior.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "tests/security/OpensslTool.h"
#include "tests/tools/ContainerRun.h"
#include "tests/tools/PictureColour.h"
#include "tests/tools/ServerProcess.h"
#include "tests/tools/ServerRecordingRun.h"
#include "tests/transport/NetworkNamespace.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

namespace fs = std::filesystem;

const test::SRgb COLOUR{0x30, 0xB0, 0x50};
constexpr int TOLERANCE = 12;
constexpr auto SHOW_LIMIT = std::chrono::seconds(90);
constexpr int DEVICE_TIMEOUT_SECONDS = 150;
constexpr int TRANSPORT_MODE_TCP = 1;
constexpr int32_t DEVICE = 7;
// The second engine's pool, and the video packets it takes: more than one round of the device's
// file, so that the stream's numbering and bytes go on across the file's end.
constexpr int32_t POOL_SIZE = 600;
constexpr size_t VIDEO_PACKETS = 60;
// A media packet's flags: a frame's first and last piece, and (as the device marks them) a key
// frame's pieces.
constexpr uint32_t FRAME_START = 0x01;
constexpr uint32_t FRAME_END = 0x02;
constexpr uint32_t KEY_FRAME = 0x08;
// A TLS handshake with a 2048-bit key on a loaded machine with the sanitizers.
constexpr int TLS_LIMIT_SECONDS = 60;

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

// A monitor behaviour that also keeps the first media packets it is handed, in arrival order (those
// beyond its room are left to the base's lines). A kept packet never changes, so the test reads the
// kept ones while more arrive.
class CKeepingBehavior : public test::CRecordingBehavior
{
public:
    // A packet's descriptor, its payload pointing into the kept bytes.
    struct SPacket
    {
        SMediaPacketDescriptor m_Descriptor;
        std::string m_Payload;
    };

    void HandleMediaPacket(const SMediaPacketDescriptor& P) override
    {
        CRecordingBehavior::HandleMediaPacket(P);
        std::lock_guard<std::mutex> Guard(m_KeepMutex);
        const size_t uKept = m_uKept.load(std::memory_order_relaxed);
        if (uKept == m_Packets.size())
            return;
        SPacket& Kept = m_Packets[uKept];
        Kept.m_Payload.assign(reinterpret_cast<const char*>(P.m_pPayload), P.m_uiPayloadLength);
        Kept.m_Descriptor = P;
        Kept.m_Descriptor.m_pPayload = reinterpret_cast<const uint8_t*>(Kept.m_Payload.data());
        m_uKept.store(uKept + 1, std::memory_order_release);
    }
    size_t Kept() const { return m_uKept.load(std::memory_order_acquire); }
    const SPacket& KeptPacket(size_t uIndex) const { return m_Packets[uIndex]; }

private:
    std::mutex m_KeepMutex;
    std::array<SPacket, VIDEO_PACKETS> m_Packets;
    std::atomic<size_t> m_uKept{0};
};

// The facts about the video packets received: the device's channel, numbered one after another,
// their payloads together a run of the device's file as it streams it round after round (so each
// packet came whole and in its place), and the frames from the first key frame's start to the last
// whole frame decoded by ffmpeg without an error, the last picture in the device's colour.
void CheckVideo(const CKeepingBehavior& Behavior, const fs::path& Folder, test::SSteps& Out)
{
    bool bChannel = true;
    bool bNumbered = true;
    std::string Received;
    std::string Decodable;
    size_t uWholeFrames = 0;
    for (size_t i = 0; i < Behavior.Kept(); ++i)
    {
        const CKeepingBehavior::SPacket& Packet = Behavior.KeptPacket(i);
        const SMediaPacketDescriptor& Descriptor = Packet.m_Descriptor;
        bChannel = bChannel && Descriptor.m_uiDeviceId == DEVICE && Descriptor.m_iMediaType == emtVideo &&
                   Descriptor.m_iChannelIndex == 0;
        bNumbered =
            bNumbered && (i == 0 || Descriptor.m_uiSequenceNumber ==
                                        Behavior.KeptPacket(i - 1).m_Descriptor.m_uiSequenceNumber + 1);
        Received += Packet.m_Payload;
        const bool bKeyFrameStart =
            (Descriptor.m_uiFlags & (FRAME_START | KEY_FRAME)) == (FRAME_START | KEY_FRAME);
        if (!Decodable.empty() || bKeyFrameStart)
            Decodable += Packet.m_Payload;
        if ((Descriptor.m_uiFlags & FRAME_END) != 0)
            uWholeFrames = Decodable.size();
    }
    Decodable.resize(uWholeFrames);
    Out.Check(bChannel, "every packet is of the device's video channel 0");
    Out.Check(bNumbered, "the packets came in order, none missing");
    const std::vector<uint8_t> File = test::ReadFileBytes((Folder / "video.h264").string());
    std::string Rounds;
    for (size_t uRound = 0; !File.empty() && uRound < Received.size() / File.size() + 2; ++uRound)
        Rounds.append(File.begin(), File.end());
    Out.Check(!Received.empty() && Rounds.find(Received) != std::string::npos,
              "their payloads are the device's H.264 as it streams it (" + std::to_string(Received.size()) +
                  " bytes)");
    Out.Check(Decodable.rfind(std::string("\0\0\1", 3), 0) == 0 ||
                  Decodable.rfind(std::string("\0\0\0\1", 4), 0) == 0,
              "a key frame came, its first packet beginning with a start code");
    const std::string Stream = (Folder / ("received-" + g_Roots + ".h264")).string();
    const std::string Picture = (Folder / ("received-" + g_Roots + ".png")).string();
    test::WriteFileBytes(Stream, Decodable.data(), Decodable.size());
    int iExit = -1;
    const std::string Decoder =
        test::RunShell("timeout 120 ffmpeg -nostdin -loglevel error -xerror -y -f h264 -i '" + Stream +
                           "' -update 1 '" + Picture + "' 2>&1",
                       &iExit);
    std::string Colour;
    Out.Check(iExit == 0 && Decoder.empty() &&
                  test::PictureShowsColour(Picture, COLOUR[0], COLOUR[1], COLOUR[2], TOLERANCE, Colour),
              "ffmpeg decodes them to the device's colour: " + Colour + Decoder);
}

// In the namespace, beside the control: a second engine, with the product's secure layers and the
// same roots, opens a secure conversation to the server program over TCP as the same user. With
// the test CA it becomes ready inside TLS, asks for the device's live video as the control does and
// receives it; with the other CA its log tells the refusal and no media reaches it. Then it ends
// its conversation and gets its whole pool back; its log follows the steps when one failed.
void WatchOverTcp(const fs::path& Folder, bool bTrusted, test::SSteps& Out)
{
    const size_t uFirstStep = Out.m_Text.size();
    CTlsCertificateCheck::GetInstance().SetRootsFile((Folder / g_Roots).string());
    test::SEngine Engine;
    test::StartEngine(Engine, POOL_SIZE, Out,
                      [](CMessagingProtocolManagement& Manager)
                      { Manager.SetSecureLayersFactory(&CProductSecureLayersFactory::GetInstance()); });
    CMessagingProtocolManagement& Manager = *Engine.m_Manager;
    Manager.SetApplicationIdentity(14, L"TVX ActiveX Control", L"TVX", 5,
                                   CMessagingProtocolManagement::GetVersionNumber());
    Manager.SetConnectionsProvider(&Engine.m_Provider);
    CStickyPtr<CKeepingBehavior> Behavior(new AutoDeleteThreadObjectImpl<CKeepingBehavior>());
    Manager.AddMonitorHandler(Behavior.Get());
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"ann";
    Identification.m_wsPassword = L"pw-ann";
    CStickyPtr<IDisconnectable> Link(Manager.StartConnectionToServer(
        &Engine.m_Provider, "127.0.0.1", 12654, 12655, nullptr, true, TRANSPORT_MODE_TCP, &Identification));
    if (bTrusted)
    {
        bool bSecure = false;
        const bool bReady = test::EventuallyWithin(
            [&]
            {
                CConnectionsSet* pSet = Manager.GetConnectionsSet();
                CStickyPtr<CMessagingConnectionContext> Context;
                if (!pSet->FindContextById(pSet->GetLastNumber(), Context))
                    return false;
                CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
                bSecure = Context->IsLinkSecure() && Context->GetTransportProtocol() == etpTCP;
                return Context->IsReadyReceived();
            },
            TLS_LIMIT_SECONDS);
        Out.Check(bReady && bSecure, "a second engine is ready over TCP inside TLS");
        Out.Check(test::LoggedWith(*Engine.m_pLogger, "Server certificate verified").size() == 1,
                  "its certificate check passed once");
        CCaptureDeviceStatus Status;
        Behavior->AttachProtocolManager(&Manager);
        // Device 7's video channel 0, as the control asks for it.
        SCaptureDeviceCommand Command;
        Command.m_ectType = ectStartStreaming;
        Command.m_iDeviceID = DEVICE;
        Command.m_emtMediaType = emtVideo;
        Command.m_iIndex = 0;
        if (Out.Check(test::Eventually([&] { return Manager.GetLastDeviceStatus(DEVICE, Status); }),
                      "it knows the device") &&
            Out.Check(Behavior->SendCaptureDeviceCommand(Command, true), "it asks for the device's video"))
        {
            const bool bReceived = test::Eventually([&] { return Behavior->Kept() == VIDEO_PACKETS; });
            Out.Check(bReceived, "it receives " + std::to_string(VIDEO_PACKETS) + " video packets (" +
                                     std::to_string(Behavior->Kept()) + ")");
            Command.m_ectType = ectStopStreaming;
            Out.Check(Behavior->SendCaptureDeviceCommand(Command, true), "it stops watching");
            CheckVideo(*Behavior, Folder, Out);
        }
        Behavior->DetachProtocolManager();
    }
    else
    {
        Out.Check(test::EventuallyWithin(
                      [&]
                      { return !test::LoggedWith(*Engine.m_pLogger, "Server certificate refused").empty(); },
                      TLS_LIMIT_SECONDS),
                  "the second engine's log tells the refusal");
        CCaptureDeviceStatus Status;
        Out.Check(!Manager.GetLastDeviceStatus(DEVICE, Status), "it never hears of the device");
    }
    if (Link)
        Link->Disconnect();
    Link = nullptr;
    Out.Check(test::Eventually([&] { return Manager.GetConnectionsSet()->GetCount() == 0; }),
              "its conversation ends");
    test::StopEngine(Engine, POOL_SIZE, Out);
    if (!bTrusted)
        Out.Check(Behavior->Kept() == 0 &&
                      test::LoggedWith(*Engine.m_pLogger, "Server certificate verified").empty(),
                  "no certificate was verified and no media reached it");
    if (Out.m_Text.find("FAIL", uFirstStep) != std::string::npos)
    {
        Out.m_Text += "the second engine's log:\n";
        for (const auto& Message : Engine.m_pLogger->Messages())
            Out.m_Text += Message.m_sText + "\n";
    }
}

// In the namespace: the server program, the device and the container. Gives a report, one fact a
// line, "FAIL" on each fault.
std::string WatchInsideTls()
{
    if (std::system("ip link set lo up") != 0)
        return "FAIL loopback\n";
    test::SSteps Out;
    const fs::path Folder(g_Folder);
    test::CServerProcess Server(test::RECORDING_USERS);
    if (!Out.Check(
            Server.Start({"--tcp-port", "12654", "--udp-port", "12655", "--tls-cert",
                          (Folder / "server.pem").string(), "--tls-key", (Folder / "server.key").string()}),
            "the server starts: " + Server.ReadErrors()))
        return Out.m_Text;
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
        Out.Check(bSetUp, "the control is set up, secure, and plays: " + Container.ReadOutput());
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
            Out.Check(bShown, "the window shows the device's colour; last picture " + Colour);
            Out.Check(HasLineWith(ControlLog, "Server certificate verified", "127.0.0.1"),
                      "the server's certificate was checked");
        }
        else
        {
            Out.Check(!bShown, "no picture shows the colour");
            Out.Check(HasLineWith(ControlLog, "Server certificate refused", "issuer"),
                      "the control's log says why the certificate was refused");
            Out.Check(ControlLog.find("Server certificate verified") == std::string::npos,
                      "nothing was verified");
        }
        // A second engine connects over TCP, as the same user, with the same roots.
        WatchOverTcp(Folder, bTrusted, Out);
        Out.Check(Container.Finish() == 0, "the container ends cleanly");
        const std::string Output = Container.ReadOutput();
        Out.Check(Output.find("\nunload yes\n") != std::string::npos, "the module unloads: " + Output);
        if (Out.m_Text.find("FAIL") != std::string::npos)
            Out.m_Text += "the control's log:\n" + ControlLog + "\n";
        // Before the device is waited for: a device never asked to stream ends with the server.
        Out.Check(Server.Stop() == 0, "the server stops cleanly: " + Server.ReadErrors());
    }
    if (Out.m_Text.find("FAIL") != std::string::npos)
        Out.m_Text += "the server's log:\n" + Server.ReadLog() + "\n";
    return Out.m_Text;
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
    // The second engine's last step ran.
    EXPECT_NE(Report.find(g_Roots == "ca.pem" ? "ok ffmpeg decodes them to the device's colour"
                                              : "ok no certificate was verified and no media reached it"),
              std::string::npos)
        << Report;
}

INSTANTIATE_TEST_SUITE_P(Roots, SecureLiveVideoProgramTest, ::testing::Values("ca.pem", "other.pem"),
                         [](const ::testing::TestParamInfo<const char*>& Info)
                         { return std::string(Info.param) == "ca.pem" ? "TestCa" : "OtherCa"; });

} // namespace TVX_FILE_LOCAL
} // namespace tvx
