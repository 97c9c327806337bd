/*
 * Takes one counter through adding, closing a period and resetting, reading its public fields
 * after each stage. Each stage builds on the one before, so the order matters.
 */
#include "transport/TrafficCounter.h"

#include <gtest/gtest.h>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(TrafficCounterTest, PeriodsCloseIntoTheLastPeriodAndTotalsKeepGrowing)
{
    TrafficCounter Counter;
    EXPECT_EQ(1, Counter.AddPacket(1400 + 40));
    // A negative size takes bytes back but still counts as a packet: 1440 - 40 leaves 1400 bytes
    // in two packets.
    EXPECT_EQ(1, Counter.AddPacket(-40));
    EXPECT_EQ(1400, Counter.m_iPeriodBytes);
    EXPECT_EQ(2, Counter.m_iPeriodPackets);
    Counter.ClosePeriod();
    EXPECT_EQ(1400, Counter.m_iLastPeriodBytes);
    EXPECT_EQ(2, Counter.m_iLastPeriodPackets);
    EXPECT_EQ(0, Counter.m_iPeriodBytes);
    Counter.AddPacket(INT32_MAX);
    Counter.AddPacket(INT32_MAX); // the period count wraps; the total does not
    EXPECT_EQ(1400 + 2 * int64_t(INT32_MAX), Counter.m_iTotalBytes);
    EXPECT_EQ(4u, Counter.m_uiTotalPackets);
    Counter.Reset();
    EXPECT_EQ(0, Counter.m_iTotalBytes);
    EXPECT_EQ(0u, Counter.m_uiTotalPackets);
    EXPECT_EQ(0, Counter.m_iLastPeriodBytes);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
