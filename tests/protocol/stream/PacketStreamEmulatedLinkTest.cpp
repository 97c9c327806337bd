// The packet stream between two network namespaces joined by the link emulator, which delays,
// drops, duplicates and reorders the IP packets and limits the rate: every byte arrives once and
// in order. Skipped where the test may not make namespaces or TUN devices.
#include <gtest/gtest.h>

#include "tests/protocol/stream/PacketStreamLoopback.h"
#include "tests/transport/LinkEmulator.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

TEST(PacketStreamEmulatedLinkTest, TransferOverALossyReorderingLinkIsIntact)
{
    CLinkEmulator::SProfile Profile;
    Profile.m_uiOneWayDelay = 5000;
    Profile.m_uiJitter = 3000;
    Profile.m_uiLossPpm = 30000;
    Profile.m_uiDuplicatePpm = 10000;
    Profile.m_uiRateBytesPerSecond = 20 * 1000 * 1000;
    Profile.m_uiSeed = 17;
    CLinkEmulator Link;
    if (!Link.Start(Profile))
    {
        GTEST_SKIP() << "no emulated link here: " << Link.GetError();
    }
    SLoopbackOptions Options;
    Options.m_uiTotal = 2ull * 1024 * 1024;
    Options.m_uiSeed = 3;
    Options.m_pLink = &Link;
    const SLoopbackResult Result = RunLoopbackTransfer(Options);
    Link.Stop();
    ASSERT_TRUE(Result.m_bReady) << "the sides could not reach each other";
    EXPECT_TRUE(Result.m_bComplete) << "received " << Result.m_uiReceived << " of " << Options.m_uiTotal;
    EXPECT_TRUE(Result.m_bIntact);
    EXPECT_GT(Result.m_uiResent, 0u);
    EXPECT_GT(Link.GetStatistics().m_uiDropped, 0u);
    EXPECT_GT(Link.GetStatistics().m_uiDuplicated, 0u);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
