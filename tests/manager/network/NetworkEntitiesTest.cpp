// The network entities over an interface list and a provider that the tests control: entries,
// their datagram listeners, the address-change listeners, and the providers map's operations.
#include <gtest/gtest.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/network/NetworkProvidersMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "tests/manager/NetworkEntitiesDoubles.h"
#include "tests/protocol/ContextTestDoubles.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

using CRecorderHolder = CStickyPtr<CChangesRecorder>;
using CContextHolder = CStickyPtr<CMessagingConnectionContext>;

// Drives the address list directly, without the providers map. A test edits the interface list,
// calls Rebuild, and compares the entries, the fake provider's log and the recorders' events with
// what the edit should cause.
class NetworkEntitiesTest : public ::testing::Test
{
protected:
    NetworkEntitiesTest()
        : m_Provider(&m_Interfaces)
    {
        // The list receives plain pointers to three other members, so these must outlive its use
        // of them; the declaration order below takes care of that.
        m_List.SetProvider(&m_Provider);
        m_List.SetNetworkInterfaces(&m_Interfaces);
        m_List.SetConnectionsSet(&m_Set);
    }
    // Entries and contexts are ended here, while the provider, the interfaces and the manager they
    // work with still exist. Members are destroyed only after this body has run.
    ~NetworkEntitiesTest() override
    {
        m_List.ReleaseAllAutomaticConnections();
        m_Set.DisconnectAll();
    }
    // The returned holder keeps the recorder alive for the test, and the list takes its own
    // reference, so the recorder's events stay readable after the list has dropped it.
    CRecorderHolder AddRecorder()
    {
        CRecorderHolder Recorder(new CChangesRecorderObject());
        m_List.AddAddressChangesListener(Recorder.Get());
        return Recorder;
    }
    // Puts a started context into the set. Its provider and its local address text are the two
    // values that decide whether losing an address ends it, so tests vary just these.
    CContextHolder AddContext(INetworkConnectionsProvider* pProvider, const char* szLocalAddress)
    {
        CContextHolder Context(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        Context->StartUdpClientProtocol(m_pManager.Get(), true, nullptr, "10.1.1.1", 12655, nullptr,
                                        pProvider, ecfTvxBin);
        Context->SetLocalAddressText(szLocalAddress);
        m_Set.AddContext(Context.Get());
        return Context;
    }
    int AddressCount(const char* szAddress)
    {
        int iCount = 0;
        for (auto& Interface : m_Interfaces.m_Interfaces)
            iCount += Interface.m_Address == szAddress ? 1 : 0;
        return iCount;
    }

    // Members are destroyed in reverse order: the list goes first, then the set, the manager, the
    // provider and finally the interfaces. Moving the list up would leave it holding pointers to
    // destroyed members.
    CEditableInterfaces m_Interfaces;
    CFakeProvider m_Provider;
    CStickyPtr<CStandInManager> m_pManager{new AutoDeleteThreadObjectImpl<CStandInManager>()};
    CConnectionsSet m_Set;
    CNetworkAddressesVector m_List;
};

TEST_F(NetworkEntitiesTest, TheSameAddressOnTwoInterfacesGivesTwoEntries)
{
    m_Interfaces.Add(L"eth0", "10.0.0.2");
    m_Interfaces.Add(L"eth1", "10.0.0.2");
    CRecorderHolder Recorder = AddRecorder();
    m_List.Rebuild();
    EXPECT_EQ(2u, m_List.GetCount());
    CStickyPtr<SNetworkAddressEntry> Entry;
    // The interface name is needed to choose here: by address alone, both entries would match.
    ASSERT_NE(nullptr, m_List.FindEntry("10.0.0.2", L"eth1", Entry));
    EXPECT_STREQ(L"eth1", Entry->m_wszInterfaceName);
    EXPECT_EQ((std::vector<std::string>{"new 10.0.0.2", "new 10.0.0.2"}), Recorder->m_Events);
    // Unchanged interfaces: nothing is created and nobody is told again.
    m_List.Rebuild();
    EXPECT_EQ(2u, m_List.GetCount());
    EXPECT_EQ(2u, Recorder->m_Events.size());
}

// Losing an address has three effects: its listener stops, the registered recorders get one event
// each, and contexts with both that provider and that local address end.
TEST_F(NetworkEntitiesTest, ALostAddressStopsItsListenerTellsEachListenerOnceAndEndsItsContexts)
{
    m_Interfaces.Add(L"eth0", "10.0.0.2");
    m_Interfaces.Add(L"eth1", "10.0.0.3");
    // Listening is turned on before the first Rebuild, so that Rebuild starts a listener along
    // with each entry it makes.
    m_List.SetListening(0, nullptr);
    m_List.Rebuild();
    ASSERT_EQ(1, m_Provider.m_Log.m_LiveByAddress["10.0.0.2"]);
    // The recorders join after the first Rebuild, so they hold no "new" events and the exact
    // comparison with a single "lost" event works.
    CRecorderHolder First = AddRecorder();
    CRecorderHolder Second = AddRecorder();
    // This provider shares the lost address but not the list, which shows that the address alone
    // is not enough to end a context.
    CFakeProvider OtherProvider(nullptr);
    CContextHolder Bound = AddContext(&m_Provider, "10.0.0.2");
    CContextHolder OtherAddress = AddContext(&m_Provider, "10.0.0.3");
    CContextHolder OtherProviders = AddContext(&OtherProvider, "10.0.0.2");

    m_Interfaces.Remove("10.0.0.2");
    m_List.Rebuild();
    EXPECT_EQ(1u, m_List.GetCount());
    EXPECT_EQ(0, m_Provider.m_Log.m_LiveByAddress["10.0.0.2"]);
    EXPECT_EQ(1, m_Provider.m_Log.m_LiveByAddress["10.0.0.3"]);
    EXPECT_EQ(std::vector<std::string>{"lost 10.0.0.2"}, First->m_Events);
    EXPECT_EQ(std::vector<std::string>{"lost 10.0.0.2"}, Second->m_Events);
    EXPECT_FALSE(Bound->IsActive());
    EXPECT_TRUE(OtherAddress->IsActive());
    EXPECT_TRUE(OtherProviders->IsActive());
    // The ended context has also left the set: three were added and one was lost, so two remain.
    EXPECT_EQ(2u, m_Set.GetCount());
}

// While listening is on, an address counts as present only once its listener has started. Until
// then it has no entry and no event, and the list remembers that a retry is due.
TEST_F(NetworkEntitiesTest, AnAddressWhoseListenerFailsIsTriedAgainAndToldOnceWhenItStarts)
{
    m_Interfaces.Add(L"eth0", "10.0.0.2");
    m_Interfaces.Add(L"eth1", "10.0.0.3");
    m_Provider.m_Failing.insert("10.0.0.3");
    CRecorderHolder Recorder = AddRecorder();
    m_List.SetListening(0, nullptr);
    m_List.Rebuild();
    CStickyPtr<SNetworkAddressEntry> Entry;
    // A null interface name finds the address on whichever interface has it.
    EXPECT_EQ(nullptr, m_List.FindEntry("10.0.0.3", nullptr, Entry));
    EXPECT_TRUE(m_List.IsRetryPending());
    EXPECT_EQ(std::vector<std::string>{"new 10.0.0.2"}, Recorder->m_Events);

    // The interfaces have not changed, yet the failed address is tried again. The log counts
    // attempts, failed ones included, so one from each Rebuild makes 2.
    m_List.Rebuild();
    EXPECT_EQ(2, m_Provider.m_Log.m_StartsByAddress["10.0.0.3"]);
    // The repeated failure is not announced, and the working address is not announced a second
    // time.
    EXPECT_EQ(1u, Recorder->m_Events.size());

    m_Provider.m_Failing.clear();
    m_List.Rebuild();
    EXPECT_FALSE(m_List.IsRetryPending());
    EXPECT_NE(nullptr, m_List.FindEntry("10.0.0.3", nullptr, Entry));
    EXPECT_TRUE(Entry->HasDatagramsListener());
    EXPECT_EQ((std::vector<std::string>{"new 10.0.0.2", "new 10.0.0.3"}), Recorder->m_Events);
    // The address that always worked got its one listener only.
    EXPECT_EQ(1, m_Provider.m_Log.m_StartsByAddress["10.0.0.2"]);
}

// SetListening is never called here, so listening is off by default. With no listener to wait for,
// the address is announced as soon as its entry is made.
TEST_F(NetworkEntitiesTest, WithListeningOffEntriesHaveNoListenersAndListenersAreToldAtOnce)
{
    CRecorderHolder Recorder = AddRecorder();
    m_Interfaces.Add(L"eth0", "10.0.0.2");
    m_List.Rebuild();
    CStickyPtr<SNetworkAddressEntry> Entry;
    ASSERT_NE(nullptr, m_List.FindEntry("10.0.0.2", nullptr, Entry));
    EXPECT_FALSE(Entry->HasDatagramsListener());
    EXPECT_EQ(0, m_Provider.m_Log.m_iCreated);
    EXPECT_EQ(std::vector<std::string>{"new 10.0.0.2"}, Recorder->m_Events);
}

// Registering twice succeeds both times but stores one reference, so a single removal is enough to
// take the listener out.
TEST_F(NetworkEntitiesTest, AListenerIsHeldOnceAndRemovingAStrangerDoesNothing)
{
    CRecorderHolder Recorder(new CChangesRecorderObject());
    CRecorderHolder Stranger(new CChangesRecorderObject());
    EXPECT_TRUE(m_List.AddAddressChangesListener(Recorder.Get()));
    EXPECT_TRUE(m_List.AddAddressChangesListener(Recorder.Get()));
    // AddRef returns the new count: 1 for the holder, 1 for the list and 1 for this call make 3. A
    // second stored registration would give 4. The Release that follows undoes the probe.
    EXPECT_EQ(3, Recorder->AddRef());
    Recorder->Release();
    EXPECT_FALSE(m_List.RemoveAddressChangesListener(Stranger.Get()));
    EXPECT_TRUE(m_List.RemoveAddressChangesListener(Recorder.Get()));
    // With the list's reference gone, the holder and this probe make 2.
    EXPECT_EQ(2, Recorder->AddRef());
    Recorder->Release();
    EXPECT_FALSE(m_List.RemoveAddressChangesListener(Recorder.Get()));
}

// The leaving recorder stands between two others, because removing a middle element during the
// walk could make the list skip the one after it.
TEST_F(NetworkEntitiesTest, AListenerThatUnregistersItselfWhileToldDoesNotDisturbTheOthers)
{
    CRecorderHolder First = AddRecorder();
    CRecorderHolder Leaving = AddRecorder();
    CRecorderHolder Last = AddRecorder();
    // Makes the recorder remove itself from this list from inside its own notification.
    Leaving->m_pRemoveFrom = &m_List;
    m_Interfaces.Add(L"eth0", "10.0.0.2");
    m_Interfaces.Add(L"eth1", "10.0.0.3");
    m_List.Rebuild();
    EXPECT_EQ(2u, First->m_Events.size());
    EXPECT_EQ(std::vector<std::string>{"new 10.0.0.2"}, Leaving->m_Events);
    EXPECT_EQ(2u, Last->m_Events.size());
    EXPECT_FALSE(m_List.HasAddressChangesListener(Leaving.Get()));
    // The list released its reference: only this holder's is left.
    EXPECT_EQ(2, Leaving->AddRef());
    // Balances the AddRef used to read the count; without it the recorder would never be freed.
    Leaving->Release();
}

// The recorders are told of the disconnect before the list lets go of them. The count of 2 is the
// holder plus the probe, so the list keeps no reference.
TEST_F(NetworkEntitiesTest, ReleasingAllDisconnectsEveryListenerOnceAndLetsThemGo)
{
    CRecorderHolder First = AddRecorder();
    CRecorderHolder Second = AddRecorder();
    m_List.ReleaseAllAutomaticConnections();
    EXPECT_EQ(1, First->m_iDisconnects);
    EXPECT_EQ(1, Second->m_iDisconnects);
    EXPECT_EQ(2, First->AddRef());
    First->Release();
}

// The address has 22 characters and is stored as 19; the interface name has 46 and is stored as
// 31. A search with the full text must still match the shortened copy.
TEST_F(NetworkEntitiesTest, LongTextsAreCutToTheirFieldsAndStillFindTheirEntry)
{
    m_Interfaces.Add(L"an-interface-name-longer-than-thirty-one-units", "10.200.200.200.200.200");
    m_List.Rebuild();
    CStickyPtr<SNetworkAddressEntry> Entry;
    ASSERT_NE(nullptr, m_List.FindEntry("10.200.200.200.200.200", nullptr, Entry));
    EXPECT_EQ(19u, strlen(Entry->m_szAddress));
    EXPECT_EQ(31u, wcslen(Entry->m_wszInterfaceName));
    // The interface list still supplies the full texts, so Rebuild has to recognise the shortened
    // entry as the same address instead of adding another.
    m_List.Rebuild();
    EXPECT_EQ(1u, m_List.GetCount());
}

// Works through the map with two kinds of provider: one with an interface list, which gets an
// entry per address, and one without, which gets a single default receiver.
class NetworkProvidersMapTest : public ::testing::Test
{
protected:
    NetworkProvidersMapTest()
        : m_Provider(&m_Interfaces)
        , m_NoListProvider(nullptr)
    {
        m_Map.SetConnectionsSet(&m_Set);
        m_Interfaces.Add(L"eth0", "10.0.0.2");
        m_Interfaces.Add(L"eth1", "10.0.0.3");
    }
    // Ends the entities while both providers and the connections set are still alive.
    ~NetworkProvidersMapTest() override { m_Map.DisconnectAll(); }

    CEditableInterfaces m_Interfaces;
    CFakeProvider m_Provider;
    CFakeProvider m_NoListProvider;
    CConnectionsSet m_Set;
    CNetworkProvidersMap m_Map;
};

// Covers an empty map and then a map whose only entity has no interface list. The check counter
// stays 0 because the provider that owns the interface list was never put in the map.
TEST_F(NetworkProvidersMapTest, TheTestDoesNothingWithoutAnEntityWithAnInterfaceList)
{
    EXPECT_EQ(0, m_Map.TestNetworkChanges());
    CStickyPtr<CNetworkRelatedEntities> Entities;
    m_Map.FindOrAddEntities(&m_NoListProvider, Entities);
    EXPECT_EQ(0, m_Map.TestNetworkChanges());
    EXPECT_EQ(0, m_Interfaces.m_iChecks);
}

// The provider pointer is the key: asking twice gives the same entity. Its two addresses are
// listed at creation, but no listener starts until one is requested.
TEST_F(NetworkProvidersMapTest, OneEntityPerProviderWithEntriesButNoListenersAtFirst)
{
    CStickyPtr<CNetworkRelatedEntities> First;
    CStickyPtr<CNetworkRelatedEntities> Second;
    CNetworkRelatedEntities* pEntities = m_Map.FindOrAddEntities(&m_Provider, First);
    EXPECT_EQ(pEntities, m_Map.FindOrAddEntities(&m_Provider, Second));
    EXPECT_TRUE(pEntities->IsPerAddressMode());
    EXPECT_EQ(2u, pEntities->GetAddressList().GetCount());
    EXPECT_EQ(0, m_Provider.m_Log.m_iCreated);
    CStickyPtr<CNetworkRelatedEntities> Single;
    EXPECT_FALSE(m_Map.FindOrAddEntities(&m_NoListProvider, Single)->IsPerAddressMode());
    // Three calls with two different providers leave two entities.
    EXPECT_EQ(2u, m_Map.GetCount());
}

TEST_F(NetworkProvidersMapTest, PerAddressListeningCoversEveryAddressAndLaterOnes)
{
    CStickyPtr<CNetworkRelatedEntities> Entities;
    m_Map.FindOrAddEntities(&m_Provider, Entities);
    int iPort = 0;
    // A null address in per-address mode means all entries, so the two interfaces give two live
    // listeners.
    EXPECT_TRUE(Entities->StartDatagramsListener(nullptr, nullptr, &iPort, nullptr));
    EXPECT_EQ(2, m_Provider.m_Log.m_iLive);
    // An address without an entry while listening is on: true, and nothing starts.
    EXPECT_TRUE(m_Map.FindOrAddPacketsReceiver(&m_Provider, nullptr, "10.9.9.9", nullptr));
    EXPECT_EQ(2, m_Provider.m_Log.m_iCreated);
    m_Interfaces.Add(L"eth2", "10.0.0.4");
    // Listening stays on after the start, so the entry made for the new address gets its listener
    // during the same check.
    EXPECT_EQ(1, m_Map.TestNetworkChanges());
    EXPECT_EQ(3, m_Provider.m_Log.m_iLive);
    EXPECT_NE(0, m_Map.GetDatagramsListenerPort(&m_Provider, nullptr, "10.0.0.4"));
    // A listen address without an entry in per-address mode is refused.
    int iWanted = 0;
    EXPECT_FALSE(Entities->StartDatagramsListener(nullptr, "10.9.9.9", &iWanted, nullptr));
    Entities->DisconnectPacketsReceivers();
    EXPECT_EQ(0, m_Provider.m_Log.m_iLive);
    // Stopping the receivers also turns listening off; otherwise a later rebuild would start them
    // again.
    EXPECT_FALSE(Entities->GetAddressList().IsListening());
}

TEST_F(NetworkProvidersMapTest, ASenderComesFromTheAddressListenerElseTheDefaultElseNone)
{
    CStickyPtr<CNetworkRelatedEntities> Entities;
    m_Map.FindOrAddEntities(&m_Provider, Entities);
    // The entry has no listener and there is no default receiver.
    EXPECT_EQ(nullptr, m_Map.GetPacketsSender(&m_Provider, nullptr, "10.0.0.2"));
    // The first receiver asked for starts on that address only.
    EXPECT_TRUE(m_Map.FindOrAddPacketsReceiver(&m_Provider, nullptr, "10.0.0.2", nullptr));
    EXPECT_EQ(1, m_Provider.m_Log.m_iLive);
    CStickyPtr<IPacketsSender> Sender(m_Map.GetPacketsSender(&m_Provider, nullptr, "10.0.0.2"));
    EXPECT_TRUE(Sender);
    EXPECT_EQ(nullptr, m_Map.GetPacketsSender(&m_Provider, nullptr, "10.0.0.3"));

    // Without an interface list the one default receiver serves every address.
    EXPECT_TRUE(m_Map.FindOrAddPacketsReceiver(&m_NoListProvider, nullptr, "", nullptr));
    CStickyPtr<IPacketsSender> Default(m_Map.GetPacketsSender(&m_NoListProvider, nullptr, "10.0.0.3"));
    EXPECT_TRUE(Default);
    EXPECT_EQ(40000, m_Map.GetDatagramsListenerPort(&m_NoListProvider, nullptr, nullptr));
}

// Asking for a port, reporting addresses and removing a listener only look an entity up. With an
// unknown provider they do nothing, and the count of 0 proves that none was created on the way.
TEST_F(NetworkProvidersMapTest, AProviderNeverSeenHasPortZeroAndGetsNoEntity)
{
    EXPECT_EQ(0, m_Map.GetDatagramsListenerPort(&m_Provider, nullptr, "10.0.0.2"));
    CRecorderHolder Recorder(new CChangesRecorderObject());
    m_Map.ReportLocalAddresses(&m_Provider, Recorder.Get());
    m_Map.RemoveAddressChangesListener(&m_Provider, Recorder.Get());
    EXPECT_EQ(0u, m_Map.GetCount());
    EXPECT_TRUE(Recorder->m_Events.empty());
}

// Adding a listener, unlike removing one, creates the entity for a provider not seen before.
TEST_F(NetworkProvidersMapTest, DisconnectAllEndsListenersAndListenersAndForgetsThem)
{
    CRecorderHolder Recorder(new CChangesRecorderObject());
    EXPECT_TRUE(m_Map.AddAddressChangesListener(&m_Provider, Recorder.Get()));
    // Registration does not report the current addresses; ReportLocalAddresses does.
    EXPECT_TRUE(Recorder->m_Events.empty());
    m_Map.ReportLocalAddresses(&m_Provider, Recorder.Get());
    EXPECT_EQ((std::vector<std::string>{"new 10.0.0.2", "new 10.0.0.3"}), Recorder->m_Events);
    // Starts one live listener, so that the zero checked after DisconnectAll shows it was really
    // stopped.
    EXPECT_TRUE(m_Map.FindOrAddPacketsReceiver(&m_Provider, nullptr, "10.0.0.2", nullptr));
    m_Map.DisconnectAll();
    EXPECT_EQ(0u, m_Map.GetCount());
    EXPECT_EQ(0, m_Provider.m_Log.m_iLive);
    EXPECT_EQ(1, Recorder->m_iDisconnects);
    EXPECT_EQ(2, Recorder->AddRef());
    Recorder->Release();
    // A late removal is harmless and must not bring the forgotten entity back, hence the second
    // count of 0.
    m_Map.RemoveAddressChangesListener(&m_Provider, Recorder.Get());
    EXPECT_EQ(0u, m_Map.GetCount());
}

TEST_F(NetworkProvidersMapTest, APendingRetryRebuildsEvenWithoutAChange)
{
    CStickyPtr<CNetworkRelatedEntities> Entities;
    m_Map.FindOrAddEntities(&m_Provider, Entities);
    // Clears the change flag left from the fixture's setup, so that it cannot account for the
    // rebuilds below.
    m_Interfaces.m_bChanged = false;
    m_Provider.m_Failing.insert("10.0.0.3");
    int iPort = 0;
    Entities->StartDatagramsListener(nullptr, nullptr, &iPort, nullptr);
    m_Interfaces.Add(L"eth2", "10.0.0.5");
    m_Provider.m_Failing.insert("10.0.0.5");
    EXPECT_EQ(1, m_Map.TestNetworkChanges());
    EXPECT_TRUE(Entities->GetAddressList().IsRetryPending());
    m_Provider.m_Failing.clear();
    // No interface was edited since the last check, so only the pending retry can cause this
    // rebuild. Once it succeeds, the next check returns 0.
    EXPECT_EQ(1, m_Map.TestNetworkChanges());
    EXPECT_FALSE(Entities->GetAddressList().IsRetryPending());
    EXPECT_EQ(1, m_Provider.m_Log.m_LiveByAddress["10.0.0.5"]);
    EXPECT_EQ(0, m_Map.TestNetworkChanges());
    // The two refreshes match the two checks that returned 1; the idle check adds none.
    EXPECT_EQ(2, m_Provider.m_iRefreshes);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
