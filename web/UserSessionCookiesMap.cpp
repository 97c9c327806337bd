/*
 * Keeps the logged-in users' session values in a map from random text to user name and last use.
 * CreateCookie adds an entry, RetrieveCookie checks and renews it, and RemoveCookie ends it at
 * once. Expired entries go in two ways: when they are presented again, or in the periodic sweep,
 * which catches those nobody presents. Both compare against the same clock and lifetime.
 */
#include "web/UserSessionCookiesMap.h"

#include <sys/random.h>

#include <cerrno>

#include "foundation/Base64.h"
#include "foundation/DateTime.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"

namespace tvx
{

namespace
{

// Base64 writes 4 characters for each 3 bytes begun, so 10 bytes give 16, well inside the 32-byte
// buffer of CreateCookie.
constexpr size_t COOKIE_RANDOM_BYTES = 10;

bool FillRandom(uint8_t* pbyBytes, size_t uCount)
{
    size_t uDone = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the buffer is full; another error leaves it unfinished and the caller makes no
    // cookie.
    while (uDone < uCount)
    {
        const ssize_t iGot = getrandom(pbyBytes + uDone, uCount - uDone, 0);
        if (iGot < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        uDone += static_cast<size_t>(iGot);
    }
    return true;
}

} // namespace

CUserSessionCookiesMap::CUserSessionCookiesMap()
    : m_pfnClock(&GetSystemTimeMicroseconds)
    , m_ExpiryTask(this, &CUserSessionCookiesMap::TimeToFreeExpiredCookies)
{
}

bool CUserSessionCookiesMap::CreateCookie(std::string& Cookie, const std::wstring& UserName)
{
    TVX_STATE_SCOPE("SCM::CC");
    Cookie.clear();
    uint8_t abyRandom[COOKIE_RANDOM_BYTES];
    if (!FillRandom(abyRandom, sizeof(abyRandom)))
    {
        return false;
    }
    char szText[32] = {};
    const size_t uLength = Base64Encode(abyRandom, sizeof(abyRandom), szText, sizeof(szText));
    Cookie.assign(szText, uLength);
    // The random bytes and their encoding are done before the lock, which covers only the
    // insertion.
    CMutualExclusionLock Lock(m_Lock);
    m_Entries.emplace(Cookie, SUserSessionEntry{m_pfnClock(), UserName});
    return !Cookie.empty();
}

bool CUserSessionCookiesMap::RetrieveCookie(const std::string& Cookie, std::wstring& UserName)
{
    TVX_STATE_SCOPE("SCM::RC");
    const uint64_t uiNow = m_pfnClock();
    CMutualExclusionLock Lock(m_Lock);
    auto Found = m_Entries.find(Cookie);
    if (Found == m_Entries.end())
    {
        return false;
    }
    // With a lifetime of 600 seconds, a value last used at second 100 is good until just before
    // second 700; a use at 650 moves that end to 1250.
    if (uiNow < Found->second.m_uiLastUse + COOKIE_LIFETIME)
    {
        UserName = Found->second.m_wsUserName;
        Found->second.m_uiLastUse = uiNow;
        return true;
    }
    m_Entries.erase(Found);
    return false;
}

void CUserSessionCookiesMap::RemoveCookie(const std::string& Cookie)
{
    CMutualExclusionLock Lock(m_Lock);
    m_Entries.erase(Cookie);
}

size_t CUserSessionCookiesMap::GetCount()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_Entries.size();
}

void CUserSessionCookiesMap::TimeToFreeExpiredCookies(IScheduler*, uintptr_t, uintptr_t, bool* pbAgain)
{
    TVX_STATE_SCOPE("SCM::TTFEC");
    const uint64_t uiNow = m_pfnClock();
    {
        CMutualExclusionLock Lock(m_Lock);
        for (auto It = m_Entries.begin(); It != m_Entries.end();)
        {
            // This is the exact opposite of the test in RetrieveCookie, so the sweep does not take
            // a value that would still be accepted.
            if (It->second.m_uiLastUse + COOKIE_LIFETIME <= uiNow)
            {
                // erase returns the next entry; advancing the erased iterator would be invalid.
                It = m_Entries.erase(It);
            }
            else
            {
                ++It;
            }
        }
    }
    // The sweep asks for another run even when the map is empty, since cookies may be created
    // later.
    if (pbAgain != nullptr)
    {
        *pbAgain = true;
    }
}

bool CUserSessionCookiesMap::ScheduleExpiryTask(IScheduler* pScheduler)
{
    return pScheduler != nullptr &&
           pScheduler->Schedule(SWEEP_PERIOD, "free expired cookies", &m_ExpiryTask, nullptr, nullptr, 0, 0);
}

void CUserSessionCookiesMap::CancelExpiryTask(IScheduler* pScheduler)
{
    if (pScheduler != nullptr)
    {
        pScheduler->RemoveTask(&m_ExpiryTask, nullptr);
    }
}

} // namespace tvx
