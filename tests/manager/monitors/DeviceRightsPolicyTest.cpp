// The rights policy as a table: every kind of conversation at the low, middle and top levels, for
// each operation. This process and the conversations this engine opened are level 8 whatever the
// table says; a peer's conversation has its table level for commands and storage (whatever role a
// command claims is not the policy's business); only a conversation the device's channel holds
// speaks for the device; only a logged-in peer routes, and only along its own chain.
#include <gtest/gtest.h>

#include <string>

#include "manager/monitors/DeviceRightsPolicy.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

struct SKindCase
{
    EConversationKind m_eckKind;
    const char* m_szName;
};

const SKindCase KINDS[] = {{eckLocal, "local"},
                           {eckOpenedHere, "opened here"},
                           {eckLoggedIn, "logged in"},
                           {eckAnonymous, "anonymous"}};

bool IsTrusted(EConversationKind eckKind)
{
    return eckKind == eckLocal || eckKind == eckOpenedHere;
}

TEST(DeviceRightsPolicyTest, CommandsAndStorageNeedTheirLevelFromEveryPeerAndSeeingNeedsAware)
{
    for (const SKindCase& Kind : KINDS)
        for (const int32_t iTable : {1, 2, 3, 5, 6, 7, 8})
            for (const int32_t iRequired : {2, 3, 5, 6, 8})
            {
                SDeviceRightsQuery Query;
                Query.m_eckKind = Kind.m_eckKind;
                Query.m_iTableLevel = iTable;
                Query.m_iRequiredLevel = iRequired;
                const std::string Where = std::string(Kind.m_szName) + " table " + std::to_string(iTable) +
                                          " required " + std::to_string(iRequired);
                const int32_t iLevel = IsTrusted(Kind.m_eckKind) ? 8 : iTable;
                EXPECT_EQ(iLevel, CDeviceRightsPolicy::GetLevel(Query)) << Where;
                EXPECT_EQ(iLevel >= iRequired, CDeviceRightsPolicy::IsAllowed(edoCommand, Query)) << Where;
                EXPECT_EQ(iLevel >= iRequired, CDeviceRightsPolicy::IsAllowed(edoStorage, Query)) << Where;
                EXPECT_EQ(iLevel >= 3, CDeviceRightsPolicy::IsAllowed(edoSeeDevice, Query)) << Where;
            }
}

TEST(DeviceRightsPolicyTest, OnlyTheDevicesOwnConversationSpeaksForItWhateverItsLevel)
{
    for (const SKindCase& Kind : KINDS)
        for (const bool bHeld : {false, true})
        {
            SDeviceRightsQuery Query;
            Query.m_eckKind = Kind.m_eckKind;
            Query.m_iTableLevel = 8;
            Query.m_iOwnMonitorID = 1;
            Query.m_iChainFirstID = 1;
            Query.m_bHeldByDevice = bHeld;
            EXPECT_EQ(IsTrusted(Kind.m_eckKind) || bHeld,
                      CDeviceRightsPolicy::IsAllowed(edoSpeakForDevice, Query))
                << Kind.m_szName << " held " << bHeld;
        }
}

TEST(DeviceRightsPolicyTest, OnlyALoggedInPeerRoutesAndOnlyAlongItsOwnChain)
{
    struct SCase
    {
        EConversationKind m_eckKind;
        int32_t m_iOwn;
        int32_t m_iFirst;
        bool m_bAllowed;
    } aCases[] = {
        {eckLocal, 0, 5, true},      {eckOpenedHere, 0, 5, true}, {eckLoggedIn, 2, 2, true},
        {eckLoggedIn, 2, 0, true},   {eckLoggedIn, 2, 1, false},  {eckLoggedIn, 2, -1, false},
        {eckLoggedIn, 0, 0, false},  {eckAnonymous, 0, 0, false}, {eckAnonymous, 0, 1, false},
        {eckAnonymous, 3, 3, false},
    };
    for (const SCase& Case : aCases)
    {
        SDeviceRightsQuery Query;
        Query.m_eckKind = Case.m_eckKind;
        Query.m_iTableLevel = 8;
        Query.m_bHeldByDevice = true;
        Query.m_iOwnMonitorID = Case.m_iOwn;
        Query.m_iChainFirstID = Case.m_iFirst;
        EXPECT_EQ(Case.m_bAllowed, CDeviceRightsPolicy::IsAllowed(edoRouteMonitorMessage, Query))
            << Case.m_eckKind << " own " << Case.m_iOwn << " first " << Case.m_iFirst;
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
