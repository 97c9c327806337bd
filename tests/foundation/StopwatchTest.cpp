/*
 * Checks the raw clock, which counts microseconds, and the stopwatch built on it through starting,
 * stopping and reading. Time is passed by spinning on the same clock the stopwatch reads, so the
 * tests can set lower bounds on what has elapsed. Upper bounds are avoided or very wide, since a
 * busy machine may delay a test.
 */
#include "foundation/Stopwatch.h"

#include <gtest/gtest.h>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Waits, without sleeping, until the raw time has moved on by the given microseconds.
void SpinFor(uint64_t uiMicroseconds)
{
    const uint64_t uiStart = GetRawTime();
    // The round limit ends the loop even if the clock stands still.
    for (int i = 0; i < 100000000 && GetRawTime() - uiStart < uiMicroseconds; ++i)
    {
    }
}

TEST(StopwatchTest, TheRawUnitIsOneMicrosecond)
{
    EXPECT_EQ(GetRawTicksPerMicrosecond(), 1u);
    EXPECT_EQ(RawTimeToMicroseconds(1), 1u);
    EXPECT_EQ(MicrosecondsToRawTime(1500), 1500u);
    const uint64_t uiFirst = GetRawTime();
    const uint64_t uiSecond = GetRawTime();
    EXPECT_GE(uiSecond, uiFirst);
}

TEST(StopwatchTest, ANewStopwatchHasNothingElapsed)
{
    CStopwatch Stopwatch;
    EXPECT_FALSE(Stopwatch.IsRunning());
    EXPECT_TRUE(Stopwatch.HasElapsed(0)) << "0 has always elapsed, even before a start";
    EXPECT_TRUE(Stopwatch.HasElapsed(-5));
    EXPECT_FALSE(Stopwatch.HasElapsed(1));
    EXPECT_EQ(Stopwatch.GetElapsedRawTime(), 0u);
    // With nothing elapsed, the result is just the given 250.
    EXPECT_EQ(Stopwatch.GetRawTimeAfter(250), 250u);
    Stopwatch.Stop();
    EXPECT_FALSE(Stopwatch.IsRunning());
}

TEST(StopwatchTest, RunsAccumulatesAndStops)
{
    CStopwatch Stopwatch;
    Stopwatch.Start();
    EXPECT_TRUE(Stopwatch.IsRunning());
    SpinFor(2000);
    EXPECT_TRUE(Stopwatch.HasElapsed(1000));
    // This is one hour in microseconds, far beyond what the spin takes.
    EXPECT_FALSE(Stopwatch.HasElapsed(3600000000LL));
    const uint64_t uiElapsed = Stopwatch.GetElapsedMicroseconds();
    EXPECT_GE(uiElapsed, 2000u);
    // The elapsed time is read again inside this call, so it can only be the same or later than
    // uiElapsed.
    EXPECT_GE(Stopwatch.GetRawTimeAfter(100), uiElapsed + 100);

    Stopwatch.Stop();
    const uint64_t uiStopped = Stopwatch.GetElapsedRawTime();
    SpinFor(1000);
    EXPECT_EQ(Stopwatch.GetElapsedRawTime(), uiStopped) << "a stopped stopwatch does not move";

    Stopwatch.Start();
    EXPECT_LT(Stopwatch.GetElapsedRawTime(), uiStopped) << "a start begins from 0";
}

TEST(StopwatchTest, UpdateWhileStoppedCountsFromTheLastReading)
{
    // Update adds whatever passed since the last reading, running or not; the caller decides.
    CStopwatch Stopwatch;
    Stopwatch.Start();
    Stopwatch.Stop();
    const uint64_t uiStopped = Stopwatch.GetElapsedRawTime();
    SpinFor(1000);
    Stopwatch.Update();
    // The 1000 microseconds spun after Stop are added by Update, although the stopwatch is not
    // running.
    EXPECT_GE(Stopwatch.GetElapsedRawTime(), uiStopped + 1000);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
