// CMonitorRoutes: what the media fan-out needs to reach each monitor (its channel, the
// conversation its data goes through and that conversation's datagram sender), kept from frame to
// frame so that a frame for many monitors takes no registry lookup, channel lock or reference per
// monitor. Whether a monitor can take data now (its free room) is not kept: the fan-out asks it
// for every frame.
//
// Contract: a route is kept with the CMediaRoutesVersion read before it was found (the registry's
// channels and each channel's conversation) and its conversation's GetSendRouteVersion (the path
// and the sender); BeginFrame drops every kept route once the first has moved, and Find finds a
// route anew once the second has, or every time for a conversation whose owner chooses among
// several paths at each send. Find answers null for a monitor the registry does not hold. A route
// Find answered, and the objects it names, stay valid until the next BeginFrame or Clear (a
// route found anew within a frame leaves the former one in place until then). The kept routes
// hold their references: Clear lets them go (the owner calls it when the routes stand unused and
// before the registry goes).
//
// Threads: one thread at a time (the owner's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/StickyPtr.h"

namespace tvx
{

class CMessagingConnectionContext;
class CMonitorChannel;
class CMonitorChannelsManager;
class IPacketsSender;

struct SMonitorRoute
{
    CStickyPtr<CMonitorChannel> m_Channel;
    // The conversation the monitor's data goes through; null without one.
    CStickyPtr<CMessagingConnectionContext> m_Context;
    // Its sender of plain datagrams for media (GetBatchSender); null when media goes the usual way.
    CStickyPtr<IPacketsSender> m_Sender;
    uint64_t m_uiContextVersion = 0;
    bool m_bSteady = false;
};

class CMonitorRoutes
{
public:
    explicit CMonitorRoutes(CMonitorChannelsManager* pRegistry);
    ~CMonitorRoutes();
    CMonitorRoutes(const CMonitorRoutes&) = delete;
    CMonitorRoutes& operator=(const CMonitorRoutes&) = delete;

    void BeginFrame();
    const SMonitorRoute* Find(int32_t iMonitor);
    void Clear();

    // Routes kept (for tests).
    size_t GetKeptCount() const { return m_Kept.size(); }

private:
    CMonitorChannelsManager* m_pRegistry;
    uint64_t m_uiVersion = 0;
    std::unordered_map<int32_t, SMonitorRoute> m_Kept;
    // Routes replaced during the frame, kept until the next one begins.
    std::vector<SMonitorRoute> m_Replaced;
};

} // namespace tvx
