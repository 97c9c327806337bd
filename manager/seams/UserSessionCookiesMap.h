// IUserSessionCookiesMap: the manager's side of the web front end's user session cookies.
//
// Contract: CancelExpiryTask removes the map's expiry task from the scheduler.
//
// Threads: the thread that releases the manager.
#pragma once

namespace tvx
{

class IScheduler;

class IUserSessionCookiesMap
{
public:
    virtual ~IUserSessionCookiesMap() = default;

    virtual void CancelExpiryTask(IScheduler* pScheduler) = 0;
};

} // namespace tvx
