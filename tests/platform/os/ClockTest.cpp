#include "platform/os/Clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/foundation/TimeZoneTest.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(ClockTest, MonotonicMicrosecondsNeverStepBack)
{
    uint64_t uiLast = GetMonotonicMicroseconds();
    for (int i = 0; i < 10000; ++i)
    {
        const uint64_t uiNow = GetMonotonicMicroseconds();
        ASSERT_GE(uiNow, uiLast);
        uiLast = uiNow;
    }
}

TEST(ClockTest, UtcTimeCountsFrom1601)
{
    // time() may read the kernel's coarse clock, which lags the precise one by up to a tick, so
    // the bounds come from the same clock the function reads.
    const auto ReadRealtimeMicroseconds = []
    {
        timespec Now{};
        clock_gettime(CLOCK_REALTIME, &Now);
        return static_cast<int64_t>(Now.tv_sec) * 1000000LL + Now.tv_nsec / 1000;
    };
    const int64_t iBefore = ReadRealtimeMicroseconds();
    const uint64_t uiNow = GetUtcMicrosecondsSince1601();
    const int64_t iAfter = ReadRealtimeMicroseconds();
    const int64_t iUnixMicroseconds = static_cast<int64_t>(uiNow - UNIX_EPOCH_MICROSECONDS_SINCE_1601);
    EXPECT_GE(iUnixMicroseconds, iBefore);
    EXPECT_LE(iUnixMicroseconds, iAfter);
    EXPECT_EQ(UNIX_EPOCH_MICROSECONDS_SINCE_1601, 11644473600000000ULL);
}

// Runs with a fixed POSIX zone (UTC+1 with summer time from the last Sunday of March to the last
// Sunday of October) and restores the process's zone afterwards.
class ClockZoneTest : public test::CTimeZoneTest
{
protected:
    void SetUp() override
    {
        CTimeZoneTest::SetUp();
        SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
    }
};

TEST_F(ClockZoneTest, LocalFieldsFollowTheZone)
{
    struct SCase
    {
        int64_t m_iUnixSeconds;
        SOsCalendarTime m_Local;
    };
    const SCase Cases[] = {
        {0, {1970, 1, 1, 1, 0, 0}},
        {1700000000, {2023, 11, 14, 23, 13, 20}}, // winter: UTC+1
        {1690000000, {2023, 7, 22, 6, 26, 40}},   // summer: UTC+2
    };
    for (const SCase& Case : Cases)
    {
        SOsCalendarTime Local;
        ASSERT_TRUE(UnixSecondsToLocalTime(Case.m_iUnixSeconds, Local));
        EXPECT_EQ(Local.m_iYear, Case.m_Local.m_iYear);
        EXPECT_EQ(Local.m_iMonth, Case.m_Local.m_iMonth);
        EXPECT_EQ(Local.m_iDay, Case.m_Local.m_iDay);
        EXPECT_EQ(Local.m_iHour, Case.m_Local.m_iHour) << Case.m_iUnixSeconds;
        EXPECT_EQ(Local.m_iMinute, Case.m_Local.m_iMinute);
        EXPECT_EQ(Local.m_iSecond, Case.m_Local.m_iSecond);
        int64_t iBack = 0;
        ASSERT_TRUE(LocalTimeToUnixSeconds(Local, iBack));
        EXPECT_EQ(iBack, Case.m_iUnixSeconds);
    }
}

TEST_F(ClockZoneTest, TheLastSecondBefore1970IsNoFailure)
{
    // 1970-01-01 00:59:59 local is -1 seconds, the value mktime also uses for failure.
    SOsCalendarTime Local;
    Local.m_iYear = 1970;
    Local.m_iMonth = 1;
    Local.m_iDay = 1;
    Local.m_iHour = 0;
    Local.m_iMinute = 59;
    Local.m_iSecond = 59;
    int64_t iUnixSeconds = 0;
    ASSERT_TRUE(LocalTimeToUnixSeconds(Local, iUnixSeconds));
    EXPECT_EQ(iUnixSeconds, -1);
}

TEST(ClockTest, SettingTheClockIsOffUntilAHookIsInstalled)
{
    EXPECT_FALSE(SetSystemClock(13000000000000000ULL)) << "no hook: nothing is set";
    static uint64_t s_uiAsked = 0;
    s_uiAsked = 0;
    const PSetSystemClockHook pOld = SetSystemClockHook(
        [](uint64_t uiMicroseconds)
        {
            s_uiAsked = uiMicroseconds;
            return true;
        });
    EXPECT_EQ(pOld, nullptr);
    EXPECT_TRUE(SetSystemClock(13000000000000001ULL));
    EXPECT_EQ(s_uiAsked, 13000000000000001ULL);
    SetSystemClockHook(nullptr);
    EXPECT_FALSE(SetSystemClock(1));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
