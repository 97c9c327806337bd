/*
 * Drives the interface list from a scripted table in place of the operating system, and checks the
 * mapping from names and link categories to kind and order through static calls. In the fixture
 * tests a table is set, an update runs, and the list is then read by index while the recorder
 * gives the reports as text. Taking that text empties it, so each comparison covers only what
 * changed since the one before.
 */
#include "transport/NetworkInterfacesVector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/MutualExclusionLock.h"
#include "foundation/Utf8.h"
#include "tests/transport/NetworkChangesRecorder.h"
#include "transport/net/InterfaceAddresses.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CNetworkChangesRecorder;

struct SAdapterAddress
{
    // The pointers are borrowed: the text behind them must live until the update that reads this
    // row has run.
    const wchar_t* m_wszName;
    const char* m_szAddress;
    const char* m_szAnycast;
    int m_iCategory;
};

// A list whose "system" is a table the test sets before each update.
class CScriptedInterfaces : public CNetworkInterfacesVector
{
public:
    explicit CScriptedInterfaces(INetworkConnectionsProvider* pProvider)
        : CNetworkInterfacesVector(pProvider)
    {
    }
    bool Update() override
    {
        ++m_iUpdates;
        CMutualExclusionLock Lock(m_Lock);
        // Must come before the first Set: marks left from an earlier pass would keep addresses
        // that have since gone from the table.
        ClearSeenMarks();
        bool bChanged = false;
        // The |= calls Set for each row even once a change is known; a short-circuiting || would
        // leave later rows unmarked, and RemoveUnseen would take them out.
        for (const SAdapterAddress& Address : m_System)
            bChanged |=
                Set(Address.m_wszName, Address.m_szAddress, "", Address.m_szAnycast, Address.m_iCategory);
        // RemoveUnseen stands on the left so that it runs even when bChanged is already true.
        return RemoveUnseen() > 0 || bChanged;
    }

    std::vector<SAdapterAddress> m_System;
    int m_iUpdates = 0;
};

class NetworkInterfacesVectorTest : public ::testing::Test
{
protected:
    // The provider is only a distinct address, not a real object, so nothing may call through it;
    // the recorder ignores that argument.
    NetworkInterfacesVectorTest()
        : m_List(reinterpret_cast<INetworkConnectionsProvider*>(&m_ProviderTag))
    {
        m_List.SetChangesHandler(&m_Recorder);
    }

    int m_ProviderTag = 0;
    CScriptedInterfaces m_List;
    CNetworkChangesRecorder m_Recorder;
};

TEST(NetworkInterfaceKindTest, KindAndOrderFollowTheName)
{
    struct SCase
    {
        const wchar_t* m_wszName;
        int32_t m_iKind;
        int32_t m_iOrder;
    };
    // Matching is case-sensitive: "lo" gives kind 0, while "LO" ends in the fallback 5 and 0, as
    // the empty name does.
    for (const SCase& Case :
         {SCase{L"Local Area Connection", 1, 2}, SCase{L"Loopback Pseudo-Interface 1", 0, 1},
          SCase{L"usb0", 7, 4}, SCase{L"Wi-Fi", 5, 0}, SCase{L"Ethernet", 5, 0}, SCase{L"lo", 0, 1},
          SCase{L"eth0", 1, 2}, SCase{L"wlan0", 2, 3}, SCase{L"ra0", 2, 3}, SCase{L"en0", 2, 3},
          SCase{L"tun0", 6, 5}, SCase{L"tap1", 6, 5}, SCase{L"br0", 6, 5}, SCase{L"ppp0", 7, 4},
          SCase{L"pdp_ip0", 7, 4}, SCase{L"rmnet1", 7, 4}, SCase{L"LO", 5, 0}, SCase{L"", 5, 0}})
    {
        SCOPED_TRACE(WideToUtf8(std::wstring(Case.m_wszName)));
        // No case expects -2, so an output left unwritten fails the comparison.
        int32_t iKind = -2, iOrder = -2;
        CNetworkInterfacesVector::KindAndOrderFromName(Case.m_wszName, &iKind, &iOrder);
        EXPECT_EQ(Case.m_iKind, iKind);
        EXPECT_EQ(Case.m_iOrder, iOrder);
    }
}

TEST(NetworkInterfaceKindTest, LinkCategoryOverridesTheName)
{
    int32_t iKind = -2, iOrder = -2;
    // A wired Linux name such as enp0s3 would read as WLAN by its name alone.
    EXPECT_TRUE(CNetworkInterfacesVector::KindAndOrderFromCategory(eicEthernet, &iKind, &iOrder));
    EXPECT_EQ(1, iKind);
    EXPECT_EQ(2, iOrder);
    EXPECT_FALSE(CNetworkInterfacesVector::KindAndOrderFromCategory(eicUnknown, &iKind, &iOrder));
}

TEST_F(NetworkInterfacesVectorTest, AddressesComeAndGoEachReportedOnce)
{
    m_List.m_System = {{L"eth0", "10.0.0.5", "10.0.0.255", eicUnknown},
                       {L"eth0", "10.0.1.5", "", eicUnknown},
                       {L"wlan0", "192.168.1.9", "192.168.1.255", eicUnknown}};
    EXPECT_TRUE(m_List.CheckForChanges());
    EXPECT_EQ(3, m_List.GetCount());
    // Reports put the order before the kind: eth0 has kind 1 and order 2, hence "2/1".
    EXPECT_EQ("+eth0 10.0.0.5 2/1;+eth0 10.0.1.5 2/1;+wlan0 192.168.1.9 3/2;", m_Recorder.Take());
    EXPECT_STREQ(L"eth0", m_List.GetName(1));
    EXPECT_STREQ("", m_List.GetAnycastAddress(1)); // not the previous adapter's
    EXPECT_STREQ("192.168.1.255", m_List.GetAnycastAddress(2));
    EXPECT_STREQ("", m_List.GetSecondAddress(0));

    EXPECT_FALSE(m_List.CheckForChanges());
    EXPECT_EQ("", m_Recorder.Take());

    // The WLAN adapter changes its address: lost, then new, in its old place.
    m_List.m_System[2].m_szAddress = "192.168.1.10";
    EXPECT_TRUE(m_List.Update());
    EXPECT_EQ("-wlan0 192.168.1.9 3/2;+wlan0 192.168.1.10 3/2;", m_Recorder.Take());
    EXPECT_STREQ("192.168.1.10", m_List.GetAddress(2));

    // The first address of eth0 goes away (its adapter went down for it).
    m_List.m_System.erase(m_List.m_System.begin());
    EXPECT_TRUE(m_List.Update());
    EXPECT_EQ("-eth0 10.0.0.5 2/1;", m_Recorder.Take());
    EXPECT_EQ(2, m_List.GetCount());
    // Later entries move down: this address was at index 1 before the removal.
    EXPECT_STREQ("10.0.1.5", m_List.GetAddress(0));
}

TEST_F(NetworkInterfacesVectorTest, DisabledCheckLeavesTheListAlone)
{
    m_List.m_System = {{L"lo", "127.0.0.1", "", eicLoopback}};
    // The return value is the previous setting: true here, as checks start enabled, and false at
    // the second call below.
    EXPECT_TRUE(m_List.EnableChangesCheck(false));
    EXPECT_FALSE(m_List.CheckForChanges());
    EXPECT_EQ(0, m_List.m_iUpdates);
    EXPECT_EQ(0, m_List.GetCount());
    EXPECT_FALSE(m_List.EnableChangesCheck(true));
    EXPECT_TRUE(m_List.CheckForChanges());
    EXPECT_EQ(1, m_List.GetCount());
}

TEST_F(NetworkInterfacesVectorTest, OutOfRangeIndexesAnswerNothing)
{
    m_List.m_System = {{L"lo", "127.0.0.1", "", eicLoopback}};
    m_List.Update();
    // With one entry only index 0 is valid, so 1 is the first index past the end.
    for (int iIndex : {-1, 1, 1000})
    {
        EXPECT_EQ(nullptr, m_List.GetName(iIndex));
        EXPECT_EQ(nullptr, m_List.GetAddress(iIndex));
        EXPECT_EQ(nullptr, m_List.GetSecondAddress(iIndex));
        EXPECT_EQ(nullptr, m_List.GetAnycastAddress(iIndex));
        // Kind 0 is a real answer (loopback), so a missing entry gives -1 instead.
        EXPECT_EQ(-1, m_List.GetKind(iIndex));
        EXPECT_EQ(0, m_List.GetOrder(iIndex));
    }
    EXPECT_EQ(-1, m_List.GetKind(m_List.GetCount()));
    EXPECT_EQ(0, m_List.GetKind(0));
    EXPECT_EQ(1, m_List.GetOrder(0));
}

TEST_F(NetworkInterfacesVectorTest, LongNamesAreCutAndLongAddressesDropped)
{
    const std::wstring LongName(300, L'n');
    const std::string LongText(40, '1');
    m_List.m_System = {{LongName.c_str(), "10.1.1.1", LongText.c_str(), eicUnknown}};
    m_List.Update();
    ASSERT_EQ(1, m_List.GetCount());
    EXPECT_EQ(LongName.substr(0, SNetworkInterfaceEntry::NAME_CHARACTERS), m_List.GetName(0));
    // An overlong address is dropped whole, since a cut one could read as a different address; the
    // entry itself stays.
    EXPECT_STREQ("", m_List.GetAnycastAddress(0));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
