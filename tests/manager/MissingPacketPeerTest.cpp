// The requesting side of missing-packet recovery over a real plain-UDP conversation on loopback:
// the scripted peer (tests/peers/scripted_peer.py, written from the byte layouts) checks the
// type-41 request field by field.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/MediaStreamTestSupport.h"
#include "transport/DatagramSender.h"

namespace tvx::test
{
namespace
{

constexpr uint64_t MS = 1000;
constexpr uint64_t T0 = 5000000;

// A loopback UDP port free at this moment (the peer binds it right after).
int FreeUdpPort()
{
    const int iSocket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLength = sizeof(Address);
    int iPort = 0;
    if (::bind(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0 &&
        ::getsockname(iSocket, reinterpret_cast<sockaddr*>(&Address), &uLength) == 0)
    {
        iPort = ntohs(Address.sin_port);
    }
    ::close(iSocket);
    return iPort;
}

TEST_F(MediaStreamFixture, AGapOnAPlainUdpConversationSendsTheRequestThePeerExpects)
{
    if (!HasProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    CTemporaryDirectory Directory;
    const int iPort = FreeUdpPort();
    ASSERT_GT(iPort, 0);
    const std::string sScript = Directory.Narrow("script");
    std::ofstream(sScript) << "expect-packet 41 device=1 channel=0 mediatype=1 sequence=3 missing=1\n";
    const std::string sReady = Directory.Narrow("ready");
    const std::string sCommand = "timeout 30 python3 '" + std::string(TVX_SOURCE_DIR) +
                                 "/tests/peers/scripted_peer.py' --udp 127.0.0.1:" + std::to_string(iPort) +
                                 " --timeout 15 --ready '" + sReady + "' '" + sScript + "'";
    int iExit = -1;
    std::string sOutput;
    std::thread Peer([&] { sOutput = RunShell(sCommand, &iExit); });
    // Bounded: the peer's own time-out ends the wait as well.
    for (int i = 0; i < 1500 && !std::filesystem::exists(sReady); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    Connect();
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    CStickyPtr<CDatagramSender> Sender(new AutoDeleteThreadObjectImpl<CDatagramSender>());
    ASSERT_TRUE(Sender->OpenOwnSocket());
    ASSERT_TRUE(Sender->SetTarget("127.0.0.1", false, false, iPort));
    pSource->SetPacketSender(Sender.Get());
    pSource->SetDatagramTarget("127.0.0.1", iPort, false);

    Feed(1, T0, pSource);
    Feed(2, T0 + 40 * MS, pSource);
    Feed(4, T0 + 120 * MS, pSource);
    AdvanceAndRun(100 * MS);
    Peer.join();
    EXPECT_EQ(0, iExit) << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("pass")) << sOutput;
    pSource->SetPacketSender(nullptr);
    Sender->Disconnect();
}

} // namespace
} // namespace tvx::test
