// The engine in the control's client role against the scripted server (tests/peers/scripted_peer.py)
// over real UDP, inside a network namespace of the test's own (the engine listens on its fixed
// port): the server announces a device, a behaviour starts its video and audio, the server streams
// an ffmpeg-made H.264 stream dropping 5% of the packets and reordering some by a seed, the engine
// asks for the lost ones with type 41 and the behaviour receives every packet in order; a type-41
// request of the server is served, and the behaviour's Stop Streaming reaches the server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/XmlDocument.h"
#include "manager/network/ConnectionsSet.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MonitorIdentification.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/NamespaceEngines.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/RecordingBehavior.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "tests/transport/NetworkNamespace.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr int32_t DEVICE = 1;
// The folder where the media, the script and the peer's output are kept (made by the parent).
std::string g_Folder;

// Polls until the condition holds; bounded by 20 s.
bool Await(const std::function<bool()>& Condition)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Condition() && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Condition();
}

SCaptureDeviceCommand Stream(ECommandType ectType, EMediaType emtType)
{
    SCaptureDeviceCommand Command;
    Command.m_ectType = ectType;
    Command.m_iDeviceID = DEVICE;
    Command.m_emtMediaType = emtType;
    Command.m_iIndex = 0;
    return Command;
}

std::string StreamingSteps()
{
    SSteps Out;
    if (std::system("ip link set lo up") != 0)
        return "FAIL loopback";
    const std::string Media = g_Folder + "/video.h264";
    int iExit = -1;
    // One encoder thread: the stream, and so where the seeded losses fall, is the same on every
    // machine (x264 cuts it differently for each number of threads).
    RunShell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x480:rate=25 -t 2 -pix_fmt yuv420p "
             "-c:v libx264 -threads 1 -b:v 2M -g 25 -f h264 '" +
                 Media + "'",
             &iExit);
    if (!Out.Check(iExit == 0, "ffmpeg made the stream"))
        return Out.m_Text;

    CSocketTrafficListener Traffic;
    CSingleAddressProvider Provider;
    Provider.SetTrafficListener(&Traffic);
    CManagerHolder Manager = MakeTestManager(false);
    Manager->Start();
    Manager->SetApplicationIdentity(14, L"TVX ActiveX Control", L"TVX", 5, 0x07010000);
    Out.Check(Manager->StartPollingThreads(&Traffic, 1) == 1, "polling thread");
    Manager->SetConnectionsProvider(&Provider);
    CStickyPtr<CRecordingBehavior> Behavior(new CRecordingBehaviorObject());
    const std::string Chain = std::to_string(Manager->AddMonitorHandler(Behavior.Get()));
    CCaptureDeviceConfiguration Configuration;
    Configuration.m_iDeviceID = DEVICE;
    CCaptureDeviceStatus Status;
    Status.m_iDeviceID = DEVICE;
    Status.m_VideoChannels.resize(1);
    Status.m_VideoChannels[0].m_bEnable = true;
    // The stream's rate as a device reports it: the engine keeps three seconds of packets for
    // ordering. Without it the engine keeps 32, fewer than a key frame and the frames after it
    // bring in the 100 ms before it asks for a packet lost among them.
    Status.m_VideoChannels[0].m_Parameters[0].m_iFrameRate = 25;
    Status.m_VideoChannels[0].m_Parameters[0].m_iBitrate = 2000000;
    Status.m_AudioChannels.resize(1);
    Status.m_AudioChannels[0].m_bEnable = true;
    std::ofstream(g_Folder + "/script")
        << "await MaintenanceMessage Type=\"Node Attributes\"\n"
        // "Ready": the engine may send file data and resends on the conversation.
        << "send <tvx:MaintenanceMessage tvx:Type=\"Ready\"/>\n"
        << "send " << RecordXml(Configuration) << "\n"
        << "send " << RecordXml(Status) << "\n"
        << "await CaptureDeviceCommand Type=\"Start Streaming\" MediaType=Video MonitorsChain=" << Chain
        << "\n"
        << "await CaptureDeviceCommand Type=\"Start Streaming\" MediaType=Audio MonitorsChain=" << Chain
        << "\n"
        << "stream " << Media << " device=1 channel=0 chunk=500 loss=0.05 reorder=0.05 seed=7\n"
        << "serve 2\n"
        // The stream keeps its newest packets for resends.
        << "packet 41 device=1 channel=0 mediatype=1 sequence=170 missing=2\n"
        << "expect-packet 1 sequence=170\n"
        << "expect-packet 1 sequence=171\n"
        << "await CaptureDeviceCommand Type=\"Stop Streaming\" MediaType=Video MonitorsChain=" << Chain
        << "\n";
    const std::string Ready = g_Folder + "/ready";
    const std::string Command = "timeout 60 python3 " TVX_SOURCE_DIR "/tests/peers/scripted_peer.py "
                                "--udp 127.0.0.1:20000 --timeout 40 --ready " +
                                Ready + " " + g_Folder + "/script 2>&1";
    FILE* pPeer = popen(Command.c_str(), "r");
    if (!Out.Check(pPeer != nullptr, "peer started"))
        return Out.m_Text;
    Await([&] { return access(Ready.c_str(), F_OK) == 0; });

    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"viewer";
    CStickyPtr<IDisconnectable> Link(Manager->StartConnectionToServer(&Provider, "127.0.0.1", 12654, 20000,
                                                                      nullptr, false, 2, &Identification));
    Out.Check(static_cast<bool>(Link), "a server link");
    CCaptureDeviceStatus Known;
    Out.Check(Await([&] { return Manager->GetLastDeviceStatus(DEVICE, Known); }), "the device is known");

    Behavior->AttachProtocolManager(Manager.Get());
    SCaptureDeviceCommand Video = Stream(ectStartStreaming, emtVideo);
    SCaptureDeviceCommand Audio = Stream(ectStartStreaming, emtAudio);
    Out.Check(Behavior->SendCaptureDeviceCommand(Video, true) &&
                  Behavior->SendCaptureDeviceCommand(Audio, true),
              "start streaming sent");

    // The peer says how many packets it streams; the behaviour must receive all of them in order.
    std::string PeerOutput;
    char Buffer[4096];
    size_t uStreamed = 0;
    while (uStreamed == 0 && fgets(Buffer, sizeof(Buffer), pPeer) != nullptr)
    {
        PeerOutput += Buffer;
        const char* pFound = strstr(Buffer, " streamed ");
        if (pFound != nullptr)
            uStreamed = std::stoul(pFound + 10);
    }
    const auto Delivered = [&]
    {
        std::vector<uint32_t> Indexes;
        for (const std::string& Line : Behavior->Lines())
            if (Line.rfind("HandleMediaPacket ", 0) == 0)
                Indexes.push_back(static_cast<uint32_t>(std::stoul(Line.substr(Line.rfind(' ') + 1))));
        return Indexes;
    };
    Await([&] { return uStreamed > 0 && Delivered().size() >= uStreamed; });
    std::vector<uint32_t> Expected(uStreamed);
    for (size_t i = 0; i < uStreamed; ++i)
        Expected[i] = static_cast<uint32_t>(i + 1);
    const std::vector<uint32_t> Got = Delivered();
    Out.Check(uStreamed > 100, "the peer streamed " + std::to_string(uStreamed) + " packets");
    // The first packet missing or out of place, when one is.
    const size_t uAt = static_cast<size_t>(
        std::mismatch(Got.begin(), Got.end(), Expected.begin(), Expected.end()).first - Got.begin());
    const std::string Where =
        uAt < Expected.size() ? ", packet " + std::to_string(uAt + 1) + " first wrong" : "";
    Out.Check(Got == Expected,
              "every packet reached the behaviour in order (" + std::to_string(Got.size()) + Where + ")");

    // Once the peer's own request was served, the behaviour stops watching.
    while (PeerOutput.find("step 11 expect-packet") == std::string::npos &&
           fgets(Buffer, sizeof(Buffer), pPeer) != nullptr)
        PeerOutput += Buffer;
    SCaptureDeviceCommand Stop = Stream(ectStopStreaming, emtVideo);
    Out.Check(Behavior->SendCaptureDeviceCommand(Stop, true), "stop streaming sent");
    while (fgets(Buffer, sizeof(Buffer), pPeer) != nullptr)
        PeerOutput += Buffer;
    const int iPeer = pclose(pPeer);
    Out.Check(iPeer == 0, "the peer's script passed:\n" + PeerOutput);
    Out.Check(PeerOutput.find(" dropped 0 ") == std::string::npos &&
                  PeerOutput.find(" resent ") != std::string::npos,
              "lost packets were asked for and resent");
    Behavior->DetachProtocolManager();
    if (Link)
        Link->Disconnect();
    Link = nullptr;
    Manager->ReleaseAllResources();
    // The audio was never stopped: what its stream kept comes back at release all the same.
    const int iFree = Manager->GetFreeBinaryPackets();
    Out.Check(iFree == CMessagingProtocolManagement::DEFAULT_PACKET_POOL_SIZE,
              "every pool packet is back (" + std::to_string(iFree) + " free)");
    Manager = nullptr;
    return Out.m_Text;
}

TEST(StreamingPeerTest, LostPacketsAreAskedForAndEveryPacketReachesTheBehaviourInOrder)
{
    if (!CanMakeNetworkNamespace())
        GTEST_SKIP() << "network namespaces need root and a kernel that allows them";
    if (!HasProgram("python3") || !HasProgram("ffmpeg"))
        GTEST_SKIP() << "python3 and ffmpeg are needed";
    char szFolder[] = "/tmp/tvx-stream-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(szFolder));
    g_Folder = szFolder;
    const std::string Output = RunInNetworkNamespace(StreamingSteps);
    std::system(("rm -rf " + g_Folder).c_str());
    EXPECT_EQ(Output.find("FAIL"), std::string::npos) << Output;
    EXPECT_EQ(Output.rfind("failed", 0), std::string::npos) << Output;
    EXPECT_NE(Output.find("ok every packet reached the behaviour in order"), std::string::npos) << Output;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
