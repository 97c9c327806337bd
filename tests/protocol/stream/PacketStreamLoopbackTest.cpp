// Packet streams over real datagram sockets on 127.0.0.1, each side on its own polling thread.
#include <gtest/gtest.h>

#include "tests/protocol/stream/PacketStreamLoopback.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Sized to end well inside the test time-out on a loaded machine with the sanitizers: the speed is
// measured by the benchmark, not here.
TEST(PacketStreamLoopbackTest, SixteenMegabytesArriveIntactAndInOrder)
{
    const uint64_t uiTotal = 16ull * 1024 * 1024;
    const SLoopbackResult Result = RunLoopbackTransfer(uiTotal, 0, 0, 1, 60.0);
    ASSERT_TRUE(Result.m_bReady) << "no loopback datagram sockets";
    EXPECT_TRUE(Result.m_bComplete) << "received " << Result.m_uiReceived << " of " << uiTotal;
    EXPECT_TRUE(Result.m_bIntact);
}

TEST(PacketStreamLoopbackTest, LossOnTheWayIsRepaired)
{
    const uint64_t uiTotal = 2ull * 1024 * 1024;
    const SLoopbackResult Result = RunLoopbackTransfer(uiTotal, 2000, 20000, 5, 60.0);
    ASSERT_TRUE(Result.m_bReady);
    EXPECT_TRUE(Result.m_bComplete) << "received " << Result.m_uiReceived << " of " << uiTotal;
    EXPECT_TRUE(Result.m_bIntact);
    EXPECT_GT(Result.m_uiResent, 0u);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
