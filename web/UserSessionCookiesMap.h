// CUserSessionCookiesMap: the web server's session cookies ("usid"). A browser that logged in with
// the form gets a cookie value naming its user; the value identifies the user on every later
// request and on a WebSocket of the same browser until it goes unused for ten minutes or the user
// logs out.
//
// Contract: a value is 10 random bytes from the system's strong generator in Base64 (16
// characters ending "=="). A value is valid while the clock is before its last use plus
// COOKIE_LIFETIME; every successful RetrieveCookie moves its last use to now; an expired value met
// by RetrieveCookie is erased. The sweep task, queued by ScheduleExpiryTask every SWEEP_PERIOD,
// erases the expired ones; CancelExpiryTask takes it out of the scheduler again and must run before
// the map goes away. The clock is microseconds since 1601 (GetSystemTimeMicroseconds unless a test
// gives another). Values are never logged.
//
// Threads: any thread; one lock guards the map for the whole of each operation.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/MutualExclusion.h"
#include "foundation/ScheduledTaskMethod.h"

namespace tvx
{

class CUserSessionCookiesMap
{
public:
    static constexpr uint64_t COOKIE_LIFETIME = 600000000;
    static constexpr int64_t SWEEP_PERIOD = 60000000;
    typedef uint64_t (*PClock)();

    CUserSessionCookiesMap();
    ~CUserSessionCookiesMap() = default;
    CUserSessionCookiesMap(const CUserSessionCookiesMap&) = delete;
    CUserSessionCookiesMap& operator=(const CUserSessionCookiesMap&) = delete;

    // Tests only: the clock the map reads.
    void SetClock(PClock pfnClock) { m_pfnClock = pfnClock; }

    // False (and Cookie empty) when no random bytes could be had.
    bool CreateCookie(std::string& Cookie, const std::wstring& UserName);
    bool RetrieveCookie(const std::string& Cookie, std::wstring& UserName);
    void RemoveCookie(const std::string& Cookie);
    size_t GetCount();

    // The sweep: erases every expired value and asks to run again.
    void TimeToFreeExpiredCookies(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                                  bool* pbAgain);
    bool ScheduleExpiryTask(IScheduler* pScheduler);
    void CancelExpiryTask(IScheduler* pScheduler);

private:
    struct SUserSessionEntry
    {
        uint64_t m_uiLastUse = 0;
        std::wstring m_wsUserName;
    };

    CMutualExclusion m_Lock;
    std::map<std::string, SUserSessionEntry> m_Entries;
    PClock m_pfnClock;
    CScheduledTaskMethod<CUserSessionCookiesMap> m_ExpiryTask;
};

} // namespace tvx
