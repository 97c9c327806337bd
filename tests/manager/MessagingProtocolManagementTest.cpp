#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/XmlDocument.h"
#include "manager/SoftwareUpdatesHolder.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "manager/network/NetworkProvidersMap.h"
#include "platform/os/Clock.h"
#include "platform/statereport/StateReport.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/PeerTestSupport.h"
#include "transport/EarthTime.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// The factory's objects whose absence is an error; a manager without the web logins (the stand-ins
// make none) only signs nobody in on the web pages.
constexpr int FACTORY_OBJECTS = 8;

TEST(MessagingProtocolManagementTest, ReleasingTwiceThenDestroyingReleasesEveryMemberOnce)
{
    SFactoryLog Log;
    CCountingFactory Factory(Log);
    CSteppedTrafficListener Listener;
    {
        CManagerHolder Manager = MakeTestManager();
        Log.m_pManager = Manager.Get();
        Manager->SetSubsystemsFactory(&Factory);
        const int iErrors = GetFatalProgramErrorCount();
        Manager->Start();
        EXPECT_EQ(iErrors, GetFatalProgramErrorCount());
        ASSERT_EQ(1, Manager->StartPollingThreads(&Listener, 1));
        // Every member the stand-ins make (the web front end too; no cookies map) and the polling thread.
        EXPECT_EQ(37, Manager->CountHeldMembers());
        EXPECT_EQ(CMessagingProtocolManagement::DEFAULT_PACKET_POOL_SIZE, Manager->GetFreeBinaryPackets());
        EXPECT_EQ(1000, Manager->GetLargestPacketDataSize());
        // The recorders collection is the first monitor handler.
        EXPECT_EQ(1, Manager->GetRecordersHandlerIndex());

        Listener.Open();
        Manager->ReleaseAllResources();
        Manager->ReleaseAllResources();
        EXPECT_TRUE(Manager->IsStopping());
        EXPECT_EQ(nullptr, Manager->GetPollingThread());
        // Every job was aborted.
        EXPECT_FALSE(Manager->GetOwnScheduler()->FindTaskWithParameters(
            nullptr, &CMessagingProtocolManagement::EverySecondJobs,
            reinterpret_cast<uintptr_t>(Manager.Get()), 0));
        EXPECT_EQ(0u, Manager->GetMonitorHandlers()->GetSnapshot()->size());
        EXPECT_EQ(0, Log.m_iDestroyed.load());
        EXPECT_EQ(4, Log.m_iReleaseAll.load()); // recorders and uploads, twice each
    }
    // The destructor deleted the recorders collection, the upload agents and the FCM devices map
    // (the counted ones) once each, the members in the reverse order of their making: when the FCM
    // devices map went, only the FCM connection it was made with was still held.
    EXPECT_EQ(3, Log.m_iDestroyed.load());
    EXPECT_EQ(1, Log.m_iHeldAtLastDestruction.load());
}

TEST(MessagingProtocolManagementTest, MembersThatCannotBeMadeStayNullAndEveryUseToleratesIt)
{
    SFactoryLog Log;
    CCountingFactory Factory(Log);
    Factory.m_Failing = {"recorders", "playback", "uploads", "downloads", "locations",
                         "events",    "cookies",  "fcm",     "fcmdevices"};
    CSteppedTrafficListener Listener;
    CManagerHolder Manager = MakeTestManager();
    Manager->SetSubsystemsFactory(&Factory);
    const int iErrors = GetFatalProgramErrorCount();
    Manager->Start();
    EXPECT_EQ(iErrors + FACTORY_OBJECTS, GetFatalProgramErrorCount());
    EXPECT_EQ(nullptr, Manager->GetRecordersCollection());
    EXPECT_EQ(nullptr, Manager->GetRecordersStorageSettings());
    EXPECT_EQ(0, Manager->GetRecordersHandlerIndex());

    // Every job and operation that would reach the missing members.
    Manager->SetRecordersCollectionFlag(true);
    Manager->ScheduleMidnightStorageUpdate(true);
    Manager->GetManualScheduler()->Advance(86401LL * 1000000);
    Manager->PollScheduler();
    Manager->SetTimeFromString(L"2026/12/14 10:00:00");
    EXPECT_TRUE(Manager->ScheduleStorageConfigurationChange());
    Manager->PollScheduler();
    EXPECT_FALSE(Manager->HasFCMDevice(77));
    EXPECT_FALSE(Manager->IsFileBeingRecorded(L"a", L"b"));
    ASSERT_EQ(1, Manager->StartPollingThreads(&Listener, 1));
    Listener.Open();
    Manager->ReleaseAllResources();
    Manager->DisconnectAll();
}

TEST(MessagingProtocolManagementTest, WithoutASchedulerThePollingThreadEndsAtOnce)
{
    CSteppedTrafficListener Listener;
    auto* pManager = new AutoDeleteThreadObjectImpl<CTestManager>();
    pManager->m_bFailScheduler = true;
    CManagerHolder Manager(pManager);
    const int iErrors = GetFatalProgramErrorCount();
    Manager->Start();
    EXPECT_EQ(iErrors + 1, GetFatalProgramErrorCount());
    EXPECT_EQ(nullptr, Manager->GetOwnScheduler());
    EXPECT_EQ(1, Manager->StartPollingThreads(&Listener, 1));
    Manager->TriggerNetworkChangesScan();
    Manager->PollScheduler();
    EXPECT_EQ(0u, Manager->GetSchedulerLapTime());
    Manager->ReleaseAllResources();
}

TEST(MessagingProtocolManagementTest, IdentityAndInitials)
{
    struct SCase
    {
        const wchar_t* m_wszName;
        const wchar_t* m_wszInitials;
    } aCases[] = {
        {L"TVX", L"TVX"},     {L"Alpha Beta Gamma", L"ABG"},
        {L"", L""},           {L"a b c d e f g h i j k l m", L"abcdefghijk"},
        {L"Trailing ", L"T"},
    };
    for (const SCase& Case : aCases)
        EXPECT_EQ(Case.m_wszInitials, CMessagingProtocolManagement::ComputeInitials(Case.m_wszName))
            << Case.m_wszName;

    CManagerHolder Manager = MakeTestManager();
    EXPECT_EQ(1, Manager->GetPollingThreadsCount());
    EXPECT_EQ(0x07010000, CMessagingProtocolManagement::GetVersionNumber());
    Manager->SetApplicationIdentity(14, L"TVX ActiveX Control", L"TVX", 5, 0x07010000);
    EXPECT_EQ(14, Manager->GetApplicationType());
    EXPECT_EQ(5, Manager->GetPlatform());
    EXPECT_EQ(L"TVX ActiveX Control", Manager->GetApplicationName());
    EXPECT_EQ(L"TVX", Manager->GetShortNameInitials());
    // The settings the contexts read keep their defaults.
    EXPECT_EQ(60, Manager->GetDisconnectionTime());
    EXPECT_EQ(1000, Manager->GetLargestFragmentPayload());
    EXPECT_EQ(512u, Manager->GetPacketStreamMapSize());
    EXPECT_TRUE(Manager->IsAcceptingInsecureConnections());
    EXPECT_TRUE(Manager->IsAcceptingSecureConnections());
}

TEST(MessagingProtocolManagementTest, SmallOperationsOfAFreshEngine)
{
    CManagerHolder Manager = MakeTestManager();
    Manager->Start();
    // Opened by this engine itself (not accepted): full level whatever the table holds.
    CStickyPtr<CMessagingConnectionContext> Context(
        new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    Manager->GetAccessRights()->SetAllowUnlistedUsers(true);
    Manager->GetAccessRights()->SetDefaultLevel(3);
    EXPECT_EQ(8, Manager->GetContextAccessLevel(nullptr));
    EXPECT_EQ(8, Manager->GetContextAccessLevel(Context.Get()));
    EXPECT_TRUE(Manager->IsDeviceAccessAllowed(5, Context.Get(), 8));

    // The software updates are off and nothing is offered.
    EXPECT_FALSE(Manager->GetSoftwareUpdates()->GetConfiguration().m_bEnableSoftwareUpdates);
    EXPECT_FALSE(Manager->IsKnownDevice(5));
    EXPECT_FALSE(Manager->IsLocalDevice(5));
    SLocationInfo Location;
    EXPECT_FALSE(Manager->GetDeviceLocation(5, Location));

    // A monitor handler gets the next index after the recorders collection.
    CStickyPtr<CMonitorBehaviorBase> Behaviour(new AutoDeleteThreadObjectImpl<CMonitorBehaviorBase>());
    EXPECT_EQ(2, Manager->AddMonitorHandler(Behaviour.Get()));
    EXPECT_EQ(2, Behaviour->GetHandlerIndex());

    XmlDocument Document;
    XmlElement Root;
    EXPECT_TRUE(Manager->CreateMessageRoot(Document, Root));

    // A packet from the pool: locked, of the type asked for.
    SBinaryPacketFields* pPacket = Manager->AllocateBinaryPacket(21);
    ASSERT_NE(nullptr, pPacket);
    EXPECT_EQ(eppsLocked, pPacket->m_ppsPoolStatus);
    EXPECT_EQ(2047, Manager->GetAvailableBinaryPackets());
    EXPECT_EQ(2047, Manager->GetObtainableBinaryPackets());
    pPacket->ReturnToPool();
    SBinaryPacketFields* apPackets[3] = {};
    EXPECT_TRUE(Manager->AllocateMultipleBinaryPackets(3, apPackets, 4));
    for (SBinaryPacketFields* p : apPackets)
        p->ReturnToPool();
    EXPECT_EQ(2048, Manager->GetFreeBinaryPackets());
    Manager->ReleaseAllResources();
}

struct SRecordingCompletion : IDataTransportHandler
{
    bool HandleDataTransport(const void*, int iLength, int iResult) override
    {
        Results.push_back({iLength, iResult});
        return true;
    }
    std::vector<std::pair<int, int>> Results;
};

TEST(MessagingProtocolManagementTest, PacketForAnUnknownDeviceCompletesOnceWithFailure)
{
    CManagerHolder Manager = MakeTestManager();
    Manager->Start();
    SRecordingCompletion Completion;
    SMediaPacketDescriptor Descriptor{};
    Descriptor.m_uiDeviceId = 5;

    // Without a buffer: refused, nothing sent, nothing completed.
    SBinaryPacketFields* pEmpty = Manager->AllocateBinaryPacket(21);
    ASSERT_NE(nullptr, pEmpty);
    pEmpty->m_pCompletionHandler = &Completion;
    pEmpty->m_pPacketStart = nullptr;
    EXPECT_FALSE(Manager->SendPacketToDevice(Descriptor, pEmpty));
    EXPECT_TRUE(Completion.Results.empty());
    EXPECT_EQ(eppsLocked, pEmpty->m_ppsPoolStatus);
    pEmpty->m_pCompletionHandler = nullptr;
    pEmpty->ReturnToPool();

    SBinaryPacketFields* pPacket = Manager->AllocateBinaryPacket(21);
    ASSERT_NE(nullptr, pPacket);
    Descriptor.m_iMediaType = 1;
    static const uint8_t abyPayload[] = {1, 2, 3};
    Descriptor.m_pPayload = abyPayload;
    Descriptor.m_uiPayloadLength = sizeof(abyPayload);
    ASSERT_TRUE(pPacket->CreateMediaPacket(Descriptor));
    pPacket->m_pCompletionHandler = &Completion;
    EXPECT_TRUE(Manager->SendPacketToDevice(Descriptor, pPacket));
    ASSERT_EQ(1u, Completion.Results.size());
    EXPECT_EQ(0, Completion.Results[0].first);
    EXPECT_EQ(-1, Completion.Results[0].second);
    // "Send Once": back in the pool after its completion.
    EXPECT_EQ(2048, Manager->GetFreeBinaryPackets());
    Manager->ReleaseAllResources();
}

TEST(MessagingProtocolManagementTest, StartRunsOnceAndIsRefusedAfterwards)
{
    CManagerHolder Manager = MakeTestManager();
    CStickyPtr<CRecordingLogger> Logger(new CRecordingLoggerObject(0));
    Manager->SetLogger(Logger.Get());
    Manager->Start();
    CConnectionsSet* pSet = Manager->GetConnectionsSet();
    const int iHeld = Manager->CountHeldMembers();
    // Again, and after the release: the members of the first start stay the only ones.
    Manager->Start();
    EXPECT_EQ(pSet, Manager->GetConnectionsSet());
    Manager->ReleaseAllResources();
    Manager->Start();
    EXPECT_EQ(pSet, Manager->GetConnectionsSet());
    EXPECT_EQ(iHeld, Manager->CountHeldMembers());
    EXPECT_TRUE(Manager->IsStopping());
    EXPECT_EQ(2u, LoggedWith(*Logger, "Protocol manager start refused").size());
    Manager->SetLogger(nullptr);
}

// A server role that can have only one of its halves answers false and leaves the other half
// closed (its port free again).
TEST(MessagingProtocolManagementTest, AServerRoleStartsWholeOrNotAtAll)
{
    for (const int iTakenType : {SOCK_DGRAM, SOCK_STREAM})
    {
        SCOPED_TRACE(iTakenType == SOCK_DGRAM ? "UDP taken" : "TCP taken");
        CSocketTrafficListener Listener;
        CSingleAddressProvider Provider;
        Provider.SetTrafficListener(&Listener);
        CManagerHolder Manager = MakeTestManager();
        Manager->Start();
        ASSERT_EQ(1, Manager->StartPollingThreads(&Listener, 1));
        int iTakenPort = 0;
        const int iTaken = OpenLoopbackSocket(iTakenType, iTakenPort);
        ASSERT_GE(iTaken, 0);
        int iUdpPort = iTakenType == SOCK_DGRAM ? iTakenPort : 0;
        int iTcpPort = iTakenType == SOCK_STREAM ? iTakenPort : 0;
        EXPECT_FALSE(Manager->StartServerRole(&Provider, "127.0.0.1", &iUdpPort, &iTcpPort));
        if (iTakenType == SOCK_STREAM)
        {
            // The UDP half had started on a port of the system's choosing: it is closed again.
            ASSERT_GT(iUdpPort, 0);
            const int iProbe = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in Address{};
            Address.sin_family = AF_INET;
            Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            Address.sin_port = htons(static_cast<uint16_t>(iUdpPort));
            EXPECT_TRUE(Eventually(
                [&] { return bind(iProbe, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0; }));
            close(iProbe);
        }
        close(iTaken);
        Manager->ReleaseAllResources();
        Provider.SetTrafficListener(nullptr);
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
