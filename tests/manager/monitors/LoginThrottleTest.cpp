// The throttle of failed logins on a clock of the test's own: an address waits only after its
// few failures, each episode waits twice as long up to the bound and answers true once, addresses
// are apart, a quiet address starts anew, and the table keeps its bound.
#include <gtest/gtest.h>

#include <string>

#include "manager/monitors/LoginThrottle.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr uint64_t SECOND = 1000000;

TEST(LoginThrottleTest, AnAddressWaitsAfterItsFailuresLongerEachEpisodeUpToTheBound)
{
    CLoginThrottle Throttle;
    CLoginThrottle::SSettings Settings;
    Settings.m_iAddressFailures = 3;
    Settings.m_uiFirstDelay = 2 * SECOND;
    Settings.m_uiLongestDelay = 5 * SECOND;
    Settings.m_uiForgetAfter = 100 * SECOND;
    Throttle.SetSettings(Settings);
    uint64_t uiNow = 1000 * SECOND;
    const uint64_t aDelays[] = {2 * SECOND, 4 * SECOND, 5 * SECOND, 5 * SECOND};
    for (const uint64_t uiExpected : aDelays)
    {
        uint64_t uiDelay = 0;
        EXPECT_FALSE(Throttle.CountFailure("10.0.0.1", uiNow, &uiDelay));
        EXPECT_FALSE(Throttle.CountFailure("10.0.0.1", uiNow, &uiDelay));
        EXPECT_EQ(0u, Throttle.GetWait("10.0.0.1", uiNow));
        EXPECT_TRUE(Throttle.CountFailure("10.0.0.1", uiNow, &uiDelay));
        EXPECT_EQ(uiExpected, uiDelay);
        EXPECT_EQ(uiExpected, Throttle.GetWait("10.0.0.1", uiNow));
        // Another address is not held up by this one.
        EXPECT_EQ(0u, Throttle.GetWait("10.0.0.2", uiNow));
        uiNow += uiExpected;
        EXPECT_EQ(0u, Throttle.GetWait("10.0.0.1", uiNow));
    }
    // Quiet long enough: the next episode starts from the first delay again.
    uiNow += 100 * SECOND;
    uint64_t uiDelay = 0;
    Throttle.CountFailure("10.0.0.1", uiNow, &uiDelay);
    Throttle.CountFailure("10.0.0.1", uiNow, &uiDelay);
    EXPECT_TRUE(Throttle.CountFailure("10.0.0.1", uiNow, &uiDelay));
    EXPECT_EQ(2 * SECOND, uiDelay);
}

TEST(LoginThrottleTest, TheTableOfAddressesKeepsItsBound)
{
    CLoginThrottle Throttle;
    CLoginThrottle::SSettings Settings;
    Settings.m_uiMaximumAddresses = 16;
    Throttle.SetSettings(Settings);
    for (int i = 0; i < 1000; ++i)
        Throttle.CountFailure("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                              SECOND + static_cast<uint64_t>(i), nullptr);
    EXPECT_EQ(16u, Throttle.GetAddressCount());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
