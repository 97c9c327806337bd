#include "manager/monitors/MonitorRouteCaches.h"

#include <thread>

namespace tvx
{

CMonitorRouteCaches::CMonitorRouteCaches(CMonitorChannelsManager* pRegistry)
{
    for (std::unique_ptr<SSet>& Set : m_Sets)
    {
        Set = std::make_unique<SSet>(pRegistry);
    }
}

CMonitorRouteCaches::CTaken::CTaken(CMonitorRouteCaches* pCaches)
{
    if (pCaches == nullptr)
    {
        return;
    }
    // Each thread that fans out gets the next set, for good.
    static std::atomic<size_t> s_uThreads{0};
    static thread_local const size_t t_uSet = s_uThreads.fetch_add(1, std::memory_order_relaxed) % SETS;
    SSet& Set = *pCaches->m_Sets[t_uSet];
    if (TryTake(Set))
    {
        Set.m_bUsed = true;
        m_pSet = &Set;
    }
}

CMonitorRouteCaches::CTaken::~CTaken()
{
    if (m_pSet != nullptr)
    {
        Give(*m_pSet);
    }
}

void CMonitorRouteCaches::DropIdle()
{
    for (const std::unique_ptr<SSet>& Set : m_Sets)
    {
        // A set in use now is not idle.
        if (!TryTake(*Set))
        {
            continue;
        }
        if (!Set->m_bUsed)
        {
            Set->m_Routes.Clear();
        }
        Set->m_bUsed = false;
        Give(*Set);
    }
}

void CMonitorRouteCaches::DropAll()
{
    for (const std::unique_ptr<SSet>& Set : m_Sets)
    {
        // A fan-out still under way ends soon: nothing waits for a set longer than a share.
        while (!TryTake(*Set))
        {
            std::this_thread::yield();
        }
        Set->m_Routes.Clear();
        Set->m_bUsed = false;
        Give(*Set);
    }
}

} // namespace tvx
