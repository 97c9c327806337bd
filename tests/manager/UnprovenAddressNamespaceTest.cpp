// Plain UDP sessions begun by addresses that never answer, as a forged source would, inside a
// network namespace of the test's own: each of 40 sources (127.0.0.2 to 127.0.0.41, a port each)
// sends one session start carrying "Node Attributes" that asks for an hour, and then reads nothing
// until the engine has held back an answer for every one of them. No source then got more than
// three times the bytes it sent, and none was taken as proven. A peer that acknowledges what it
// gets is answered in full (the plain UDP handshakes of the handshake tests).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/StickyPtr.h"
#include "manager/network/ConnectionContextsVector.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "protocol/packets/MessageCompression.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/NamespaceEngines.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "tests/transport/NetworkNamespace.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr int SOURCES = 40;

// One source that speaks once and then only counts what reaches it.
class CSilentSource
{
public:
    CSilentSource(const std::string& Address, int iEnginePort)
    {
        m_iSocket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in Local{};
        Local.sin_family = AF_INET;
        inet_pton(AF_INET, Address.c_str(), &Local.sin_addr);
        m_bBound = bind(m_iSocket, reinterpret_cast<sockaddr*>(&Local), sizeof(Local)) == 0;
        m_Engine.sin_family = AF_INET;
        m_Engine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_Engine.sin_port = htons(static_cast<uint16_t>(iEnginePort));
    }
    ~CSilentSource() { close(m_iSocket); }
    CSilentSource(const CSilentSource&) = delete;
    CSilentSource& operator=(const CSilentSource&) = delete;

    bool Send(const uint8_t* pData, int32_t iLength)
    {
        m_iSent += iLength;
        return m_bBound && sendto(m_iSocket, pData, static_cast<size_t>(iLength), 0,
                                  reinterpret_cast<const sockaddr*>(&m_Engine), sizeof(m_Engine)) == iLength;
    }
    // Everything that reached the socket so far.
    int64_t Drain()
    {
        uint8_t abyData[65536];
        pollfd Poll{m_iSocket, POLLIN, 0};
        for (int i = 0; i < 10000 && poll(&Poll, 1, 0) == 1; ++i)
        {
            const ssize_t iLength = recv(m_iSocket, abyData, sizeof(abyData), 0);
            if (iLength <= 0)
                break;
            m_iReceived += iLength;
        }
        return m_iReceived;
    }
    int64_t m_iSent = 0;
    int64_t m_iReceived = 0;

private:
    int m_iSocket = -1;
    bool m_bBound = false;
    sockaddr_in m_Engine{};
};

// A session start (type 18, flags 0x01 and 0x04, serial 1) whose message is the peer's "Node
// Attributes" asking for an hour.
std::vector<uint8_t> SessionStart()
{
    const std::string Text =
        "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\">" +
        MaintenanceXml("Node Attributes", "<tvx:ApplicationName>Forged</tvx:ApplicationName>"
                                          "<tvx:TransportProtocol>UDP</tvx:TransportProtocol>"
                                          "<tvx:DisconnectionTime>3600</tvx:DisconnectionTime>") +
        "</tvx:Message>";
    std::vector<uint8_t> Compressed(Text.size() + 64);
    int32_t iCompressed = static_cast<int32_t>(Compressed.size());
    if (CompressMessage(Compressed.data(), &iCompressed, Text.data(), static_cast<int32_t>(Text.size())) != 0)
        return {};
    BinaryPacketsPool Pool(4);
    if (!Pool.Allocate())
        return {};
    SBinaryPacketFields* pPacket = Pool.GetPacket();
    std::vector<uint8_t> Bytes;
    if (pPacket->CreateMessageFragmentPacket(Compressed.data(), iCompressed,
                                             FRAGMENT_FLAG_SESSION_START | FRAGMENT_FLAG_SERIAL_VALID, 1, 0))
        Bytes.assign(pPacket->m_pPacketStart, pPacket->m_pPacketStart + pPacket->m_iPacketLength);
    pPacket->ReturnToPool();
    return Bytes;
}

std::string FloodSteps()
{
    SSteps Out;
    if (std::system("ip link set lo up") != 0)
        return "FAIL loopback";
    CSocketTrafficListener Traffic;
    CSocketConnectionsProvider Provider;
    Provider.SetTrafficListener(&Traffic);
    CStickyPtr<CRecordingLogger> Logger(new CRecordingLoggerObject(0));
    CManagerHolder Manager = MakeTestManager(false);
    Manager->SetPacketPoolSize(256);
    // The sessions stay for the whole test, however slowly it runs.
    Manager->SetLoginDeadline(600);
    Manager->Start();
    Manager->SetLogger(Logger.Get());
    Out.Check(Manager->StartPollingThreads(&Traffic, 1) == 1, "polling thread");
    int iUdpPort = 0;
    Out.Check(Manager->StartServerRole(&Provider, "127.0.0.1", &iUdpPort, nullptr) && iUdpPort > 0,
              "the server role");

    const std::vector<uint8_t> Start = SessionStart();
    Out.Check(!Start.empty(), "a session start");
    std::vector<std::unique_ptr<CSilentSource>> Sources;
    for (int i = 0; i < SOURCES; ++i)
    {
        Sources.push_back(std::make_unique<CSilentSource>("127.0.0." + std::to_string(2 + i), iUdpPort));
        Out.Check(Sources.back()->Send(Start.data(), static_cast<int32_t>(Start.size())),
                  "source " + std::to_string(i) + " sends");
    }
    // Each session's re-sends run into its bound within a few of its resend periods.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (LoggedWith(*Logger, "Datagram held back for an address not proven yet").size() <
               static_cast<size_t>(SOURCES) &&
           std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Out.Check(LoggedWith(*Logger, "Datagram held back for an address not proven yet").size() ==
                  static_cast<size_t>(SOURCES),
              "every session held an answer back");
    for (int i = 0; i < SOURCES; ++i)
    {
        const int64_t iReceived = Sources[i]->Drain();
        Out.Check(iReceived > 0 &&
                      iReceived <= CMessagingConnectionContext::UNPROVEN_ANSWER_FACTOR * Sources[i]->m_iSent,
                  "source " + std::to_string(i) + " got " + std::to_string(iReceived) + " for " +
                      std::to_string(Sources[i]->m_iSent));
    }
    {
        CConnectionContextsVector Sessions(*Manager->GetConnectionsSet());
        Out.Check(Sessions.GetCount() == static_cast<size_t>(SOURCES), "a session per source");
        for (size_t i = 0; i < Sessions.GetCount(); ++i)
            Out.Check(!Sessions[i]->IsAddressProven(), "session " + std::to_string(i) + " unproven");
    }
    Manager->ReleaseAllResources();
    Out.Check(Manager->GetFreeBinaryPackets() == 256, "every pool packet is back");
    Manager->SetLogger(nullptr);
    Provider.SetTrafficListener(nullptr);
    return Out.m_Text;
}

TEST(UnprovenAddressNamespaceTest, SourcesThatNeverAnswerGetAtMostThreeTimesWhatTheySent)
{
    if (!CanMakeNetworkNamespace())
        GTEST_SKIP() << "network namespaces need root and a kernel that allows them";
    const std::string Output = RunInNetworkNamespace(FloodSteps);
    EXPECT_EQ(Output.find("FAIL"), std::string::npos) << Output;
    EXPECT_EQ(Output.rfind("failed", 0), std::string::npos) << Output;
    EXPECT_NE(Output.find("ok every pool packet is back"), std::string::npos) << Output;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
