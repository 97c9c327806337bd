// CDeviceRightsPolicy: see the header.
#include "manager/monitors/DeviceRightsPolicy.h"

#include "manager/monitors/AccessRightsTable.h"

namespace tvx
{

namespace
{

constexpr int32_t LEVEL_AWARE = 3;
constexpr int32_t LEVEL_ADMINISTRATIVE = 8;

// Live in one place so that level, speaking and routing treat the same two kinds alike.
bool IsTrustedKind(EConversationKind eckKind)
{
    return eckKind == eckLocal || eckKind == eckOpenedHere;
}

} // namespace

int32_t CDeviceRightsPolicy::GetLevel(const SDeviceRightsQuery& Query)
{
    // The kind wins over the table: an eckOpenedHere query with table level 1 still gets 8.
    return IsTrustedKind(Query.m_eckKind) ? LEVEL_ADMINISTRATIVE : Query.m_iTableLevel;
}

bool CDeviceRightsPolicy::IsAllowed(EDeviceOperation edoOperation, const SDeviceRightsQuery& Query)
{
    switch (edoOperation)
    {
        case edoCommand:
        case edoStorage:
            return IsAccessLevelAtLeast(GetLevel(Query), Query.m_iRequiredLevel);
        case edoSpeakForDevice:
            return IsTrustedKind(Query.m_eckKind) || Query.m_bHeldByDevice;
        case edoRouteMonitorMessage:
            if (IsTrustedKind(Query.m_eckKind))
            {
                return true;
            }
            // With own identifier 5, a chain starting with 5 or an empty one (0) passes and one
            // starting with 7 fails. An own identifier of 0 fails even for an empty chain.
            return Query.m_eckKind == eckLoggedIn && Query.m_iOwnMonitorID > 0 &&
                   (Query.m_iChainFirstID == 0 || Query.m_iChainFirstID == Query.m_iOwnMonitorID);
        case edoSeeDevice:
            return IsAccessLevelAtLeast(GetLevel(Query), LEVEL_AWARE);
        default:
            // A value outside the enumeration is refused.
            return false;
    }
}

} // namespace tvx
