// The media fan-out's kept monitor routes: a kept route holds its channel until it is let go, at
// the first frame after the routes version moved, by DropIdle once its set stood unused for a
// whole period, and by DropAll; a thread that already holds its set gets none (and finds its
// routes for the frame alone).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "manager/MediaRoutesVersion.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/monitors/MonitorRouteCaches.h"
#include "manager/monitors/MonitorRoutes.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

TEST(MonitorRouteCachesTest, AKeptRouteHoldsItsChannelUntilLetGo)
{
    CMonitorChannelsManager Registry;
    CStickyPtr<CMonitorChannel> Channel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
    const int32_t iMonitor = Registry.AddChannel(Channel.Get());
    ASSERT_NE(0, iMonitor);
    const auto References = [&]
    {
        Channel->AddRef();
        return Channel->Release();
    };
    const int32_t iHeld = References();
    CMonitorRouteCaches Caches(&Registry);
    // One frame's lookup of the monitor on this thread's set.
    const auto Frame = [&]
    {
        const CMonitorRouteCaches::CTaken Taken(&Caches);
        ASSERT_NE(nullptr, Taken.Get());
        Taken.Get()->BeginFrame();
        const SMonitorRoute* pRoute = Taken.Get()->Find(iMonitor);
        ASSERT_NE(nullptr, pRoute);
        EXPECT_EQ(Channel.Get(), pRoute->m_Channel.Get());
        // Without a conversation the route is kept all the same (its media goes the usual way).
        EXPECT_FALSE(pRoute->m_Context);
        EXPECT_EQ(1u, Taken.Get()->GetKeptCount());
    };
    struct SCase
    {
        const char* m_szLetGo;
        std::function<void()> m_LetGo;
    };
    const SCase CASES[] = {
        {"the next frame after the routes version moved",
         [&]
         {
             CMediaRoutesVersion::Advance();
             const CMonitorRouteCaches::CTaken Taken(&Caches);
             ASSERT_NE(nullptr, Taken.Get());
             Taken.Get()->BeginFrame();
             EXPECT_EQ(0u, Taken.Get()->GetKeptCount());
         }},
        {"a whole period without frames",
         [&]
         {
             // Used since the last call: kept.
             Caches.DropIdle();
             EXPECT_EQ(iHeld + 1, References());
             Caches.DropIdle();
         }},
        {"the stop", [&] { Caches.DropAll(); }},
    };
    for (const SCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_szLetGo);
        Frame();
        Frame();
        EXPECT_EQ(iHeld + 1, References());
        Case.m_LetGo();
        EXPECT_EQ(iHeld, References());
    }
}

TEST(MonitorRouteCachesTest, AThreadHoldingItsSetGetsNoneUntilItGivesItBack)
{
    CMonitorChannelsManager Registry;
    CMonitorRouteCaches Caches(&Registry);
    {
        const CMonitorRouteCaches::CTaken Outer(&Caches);
        EXPECT_NE(nullptr, Outer.Get());
        const CMonitorRouteCaches::CTaken Inner(&Caches);
        EXPECT_EQ(nullptr, Inner.Get());
    }
    const CMonitorRouteCaches::CTaken Again(&Caches);
    EXPECT_NE(nullptr, Again.Get());
    // Without caches there is nothing to take.
    const CMonitorRouteCaches::CTaken None(nullptr);
    EXPECT_EQ(nullptr, None.Get());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
