/*
 * Keeps monitor routes in a map and checks them against two versions. BeginFrame must run before a
 * frame's Find calls, as it alone compares the registry-wide version; Find then checks the
 * conversation's own version and rebuilds the entry on a mismatch.
 */
#include "manager/monitors/MonitorRoutes.h"

#include <utility>

#include "manager/MediaRoutesVersion.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "transport/PacketsSender.h"

namespace tvx
{

CMonitorRoutes::CMonitorRoutes(CMonitorChannelsManager* pRegistry)
    : m_pRegistry(pRegistry)
{
}

CMonitorRoutes::~CMonitorRoutes() = default;

void CMonitorRoutes::BeginFrame()
{
    m_Replaced.clear();
    // Read before the lookups of this frame, whose routes it stamps.
    const uint64_t uiVersion = CMediaRoutesVersion::Current();
    if (uiVersion != m_uiVersion)
    {
        m_Kept.clear();
        m_uiVersion = uiVersion;
    }
}

const SMonitorRoute* CMonitorRoutes::Find(int32_t iMonitor)
{
    auto Found = m_Kept.find(iMonitor);
    if (Found != m_Kept.end())
    {
        SMonitorRoute& Kept = Found->second;
        // A steady route without a conversation has no version to compare, so it stands until
        // BeginFrame or Clear drops it.
        if (Kept.m_bSteady &&
            (!Kept.m_Context || Kept.m_Context->GetSendRouteVersion() == Kept.m_uiContextVersion))
        {
            return &Kept;
        }
        // What this frame was given from it stays valid until the next frame.
        m_Replaced.push_back(std::move(Kept));
    }
    CStickyPtr<CMonitorChannel> Channel;
    if (m_pRegistry == nullptr || m_pRegistry->FindMonitorChannel(iMonitor, Channel) == nullptr)
    {
        // The entry was moved from above, so it must not stay in the map.
        if (Found != m_Kept.end())
        {
            m_Kept.erase(Found);
        }
        return nullptr;
    }
    // A map insertion leaves pointers to other entries valid, so routes already answered this
    // frame survive it.
    SMonitorRoute& Route = Found != m_Kept.end() ? Found->second : m_Kept[iMonitor];
    Route = SMonitorRoute();
    Route.m_Channel = std::move(Channel);
    if (Route.m_Channel->GetSendingContext(Route.m_Context, &Route.m_bSteady, &Route.m_uiContextVersion) !=
        nullptr)
    {
        Route.m_Context->GetBatchSender(Route.m_Sender);
    }
    return &Route;
}

void CMonitorRoutes::Clear()
{
    m_Replaced.clear();
    m_Kept.clear();
    m_uiVersion = 0;
}

} // namespace tvx
