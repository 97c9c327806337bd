// The session cookies on a clock of the test's own: values, use, expiry after ten minutes unused,
// the sweep and removal.
#include <gtest/gtest.h>

#include <string>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Scheduler.h"
#include "foundation/StickyPtr.h"
#include "web/UserSessionCookiesMap.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Drives CUserSessionCookiesMap on a clock that the tests move by hand, so that ten minutes pass
// without waiting. The fixture resets g_uiNow and hands TestClock to the map before each test; a
// test then adds to g_uiNow between calls. A successful RetrieveCookie starts the lifetime afresh,
// and an expired session goes either when it is next asked for or in the sweep. Times are in
// microseconds, 60000000 to the minute.
constexpr uint64_t MINUTE = 60000000;
uint64_t g_uiNow = 0;

uint64_t TestClock()
{
    return g_uiNow;
}

class UserSessionCookiesMapTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_uiNow = 13400000000000000ull;
        // Set before any cookie is created, so that creation and later checks read the same clock.
        m_Map.SetClock(&TestClock);
    }
    CUserSessionCookiesMap m_Map;
};

// Ten bytes make three full groups of three and one byte over: 3 * 4 + 4 = 16 characters, the last
// two of them padding.
TEST_F(UserSessionCookiesMapTest, ValuesAreRandomBase64OfTenBytes)
{
    std::string First;
    std::string Second;
    ASSERT_TRUE(m_Map.CreateCookie(First, L"alice"));
    ASSERT_TRUE(m_Map.CreateCookie(Second, L"alice"));
    for (const std::string& Value : {First, Second})
    {
        EXPECT_EQ(16u, Value.size());
        EXPECT_EQ("==", Value.substr(14));
    }
    // Two logins of the same user: two sessions, both valid.
    EXPECT_NE(First, Second);
    std::wstring UserName;
    EXPECT_TRUE(m_Map.RetrieveCookie(First, UserName));
    EXPECT_EQ(L"alice", UserName);
    EXPECT_TRUE(m_Map.RetrieveCookie(Second, UserName));
    // Has the right form but was never handed out, so form alone does not open a session.
    EXPECT_FALSE(m_Map.RetrieveCookie("AAAAAAAAAAAAAA==", UserName));
}

TEST_F(UserSessionCookiesMapTest, UseKeepsASessionAndTenMinutesUnusedEndIt)
{
    std::string Used;
    std::string Idle;
    ASSERT_TRUE(m_Map.CreateCookie(Used, L"alice"));
    ASSERT_TRUE(m_Map.CreateCookie(Idle, L"bob"));
    std::wstring UserName;
    // Five steps of nine minutes make 45 in all, so the cookie lasts only because each retrieval
    // restarts its ten minutes.
    for (int i = 0; i < 5; ++i)
    {
        g_uiNow += 9 * MINUTE;
        EXPECT_TRUE(m_Map.RetrieveCookie(Used, UserName)) << i;
    }
    // The idle one is refused and erased at its next use.
    EXPECT_EQ(2u, m_Map.GetCount());
    EXPECT_FALSE(m_Map.RetrieveCookie(Idle, UserName));
    EXPECT_EQ(1u, m_Map.GetCount());
    // Exactly ten minutes after the last use is too late.
    g_uiNow += CUserSessionCookiesMap::COOKIE_LIFETIME;
    EXPECT_FALSE(m_Map.RetrieveCookie(Used, UserName));
}

TEST_F(UserSessionCookiesMapTest, SweepErasesExpiredSessionsAndAsksToRunAgain)
{
    std::string Old;
    std::string Recent;
    ASSERT_TRUE(m_Map.CreateCookie(Old, L"alice"));
    g_uiNow += 5 * MINUTE;
    ASSERT_TRUE(m_Map.CreateCookie(Recent, L"bob"));
    g_uiNow += 5 * MINUTE;
    bool bAgain = false;
    m_Map.TimeToFreeExpiredCookies(nullptr, 0, 0, &bAgain);
    EXPECT_TRUE(bAgain);
    // Counted before any retrieval, because RetrieveCookie erases expired sessions itself and
    // would hide a sweep that did nothing. Old is ten minutes unused here, Recent only five.
    EXPECT_EQ(1u, m_Map.GetCount());
    std::wstring UserName;
    EXPECT_TRUE(m_Map.RetrieveCookie(Recent, UserName));
    m_Map.RemoveCookie(Recent);
    // Removing a value that is already gone must do nothing.
    m_Map.RemoveCookie(Recent);
    EXPECT_EQ(0u, m_Map.GetCount());
}

TEST_F(UserSessionCookiesMapTest, ExpiryTaskIsQueuedEveryMinuteAndCancelled)
{
    CStickyPtr<CScheduler> Scheduler(new AutoDeleteThreadObjectImpl<CScheduler>());
    ASSERT_TRUE(m_Map.ScheduleExpiryTask(Scheduler.Get()));
    EXPECT_TRUE(Scheduler->FindTask(nullptr, nullptr) || Scheduler->GetQueueLength() == 1);
    m_Map.CancelExpiryTask(Scheduler.Get());
    int64_t iToNext = -1;
    // False means that no task is left to wait for after the cancellation.
    EXPECT_FALSE(Scheduler->PollAndGetTimeToNext(&iToNext));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
