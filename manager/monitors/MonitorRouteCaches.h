// CMonitorRouteCaches: the media fan-out's kept monitor routes (CMonitorRoutes), one set for each
// thread that fans media out (the polling threads and the fan-out lanes), each set behind a lock of
// its own, so that a thread keeps the routes of the monitors it serves without meeting another.
//
// Contract: a CTaken takes the calling thread's set for its life and answers its routes, or null
// while another thread (or an outer CTaken of this thread) holds that set, when more threads fan
// out than there are sets; the caller then finds its routes for the frame alone. DropIdle, once a
// second, lets the kept routes of every set go that no CTaken asked for since the call before, so
// that routes kept by a fan-out that stopped hold no conversation for long; DropAll lets every
// set's routes go (at stop, when no fan-out runs any more, before the registry goes).
//
// Threads: any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

#include "manager/monitors/MonitorRoutes.h"

namespace tvx
{

class CMonitorChannelsManager;

class CMonitorRouteCaches
{
public:
    static constexpr size_t SETS = 16;

    explicit CMonitorRouteCaches(CMonitorChannelsManager* pRegistry);
    CMonitorRouteCaches(const CMonitorRouteCaches&) = delete;
    CMonitorRouteCaches& operator=(const CMonitorRouteCaches&) = delete;

    void DropIdle();
    void DropAll();

private:
    struct SSet
    {
        explicit SSet(CMonitorChannelsManager* pRegistry)
            : m_Routes(pRegistry)
        {
        }
        // Taken by one user at a time (a try only: a thread never waits for a set).
        std::atomic<bool> m_bTaken{false};
        CMonitorRoutes m_Routes; // used by the taker only, as the mark
        bool m_bUsed = false;
    };

public:
    class CTaken
    {
    public:
        explicit CTaken(CMonitorRouteCaches* pCaches);
        ~CTaken();
        CTaken(const CTaken&) = delete;
        CTaken& operator=(const CTaken&) = delete;
        CMonitorRoutes* Get() const { return m_pSet != nullptr ? &m_pSet->m_Routes : nullptr; }

    private:
        SSet* m_pSet = nullptr;
    };

private:
    // Takes the set for the caller; false while it is taken.
    static bool TryTake(SSet& Set) { return !Set.m_bTaken.exchange(true, std::memory_order_acquire); }
    static void Give(SSet& Set) { Set.m_bTaken.store(false, std::memory_order_release); }

    std::array<std::unique_ptr<SSet>, SETS> m_Sets;
};

} // namespace tvx
