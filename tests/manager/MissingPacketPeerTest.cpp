// The requesting side of missing-packet recovery over a real plain-UDP conversation on loopback:
// the scripted peer (tests/peers/scripted_peer.py, written from the byte layouts) checks the
// type-41 request field by field.
#include <gtest/gtest.h>

#include <string>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "tests/manager/MediaStreamTestSupport.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "transport/DatagramSender.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr uint64_t MS = 1000;
constexpr uint64_t T0 = 5000000;

TEST_F(MediaStreamFixture, AGapOnAPlainUdpConversationSendsTheRequestThePeerExpects)
{
    if (!HasProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    CScriptedPeerRun Peer("--udp 127.0.0.1:0",
                          "expect-packet 41 device=1 channel=0 mediatype=1 sequence=3 missing=1\n",
                          SScriptedPeerOptions().Timeout(15));
    const int iPort = Peer.WaitForPort();
    ASSERT_GT(iPort, 0) << Peer.Output();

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
    EXPECT_TRUE(Peer.Finish()) << Peer.Output();
    EXPECT_NE(std::string::npos, Peer.Output().find("pass")) << Peer.Output();
    pSource->SetPacketSender(nullptr);
    Sender->Disconnect();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
