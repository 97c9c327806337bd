// The task that starts a client conversation takes the conversation's processing lock; a caller
// that holds that lock (Disconnect, the upkeep, a reschedule from a handler) while the task's run
// waits for it on a polling thread must not wait for that run in turn. A client conversation whose
// connection opens while the upkeep's connect is still under way starts once, whichever thread
// sees the opening.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StickyPtr.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "transport/InternetConnection.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

struct SHoldingCase
{
    const char* m_szName;
    // What the holder of the processing lock does while the task's run waits for the lock.
    void (*m_pfnAct)(CMessagingConnectionContext& Context);
};

class ClientStartTaskTest : public ::testing::TestWithParam<SHoldingCase>
{
};

TEST_P(ClientStartTaskTest, AHolderOfTheProcessingLockDoesNotWaitForTheRunningTask)
{
    CManagerHolder Manager = MakeTestManager();
    Manager->SetPacketPoolSize(16);
    Manager->Start();
    CManualClockScheduler* pScheduler = Manager->GetManualScheduler();
    ASSERT_NE(nullptr, pScheduler);
    CStickyPtr<CMessagingConnectionContext> Context(
        new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    Context->StartUdpClientProtocol(Manager.Get(), false, "127.0.0.1", "127.0.0.1", 9, nullptr, nullptr,
                                    ecfTvxBin);
    ASSERT_EQ(0, pScheduler->CountDueTasks());
    std::atomic<bool> bActed{false};
    std::thread Poller;
    std::thread Holder(
        [&]
        {
            CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
            if (Context->ScheduleStartClientConversation())
            {
                // The run leaves the queue and waits for the lock this thread holds.
                Poller = std::thread([&] { pScheduler->Poll(); });
                Eventually([&] { return pScheduler->CountDueTasks() == 0; });
            }
            GetParam().m_pfnAct(*Context);
            bActed = true;
        });
    const bool bDone = Eventually([&] { return bActed.load(); });
    EXPECT_TRUE(bDone) << "the holder of the lock waits for the task that waits for the lock";
    if (!bDone)
    {
        // Both threads wait for each other for good; what they use must outlive the test.
        Holder.detach();
        Poller.detach();
        Context.Detach();
        Manager.Detach();
        return;
    }
    Holder.join();
    ASSERT_TRUE(Poller.joinable()) << "the task was never scheduled";
    Poller.join();
    Context->ReleaseResources();
    // Whatever the holder left queued runs or is aborted without trouble.
    pScheduler->Poll();
    Manager->ReleaseAllResources();
}

INSTANTIATE_TEST_SUITE_P(Holders, ClientStartTaskTest,
                         ::testing::Values(SHoldingCase{"Disconnect", [](CMessagingConnectionContext& Context)
                                                        { Context.Disconnect(); }},
                                           SHoldingCase{"Reschedule", [](CMessagingConnectionContext& Context)
                                                        { Context.ScheduleStartClientConversation(); }},
                                           SHoldingCase{"Release", [](CMessagingConnectionContext& Context)
                                                        { Context.ReleaseResources(); }}),
                         [](const ::testing::TestParamInfo<SHoldingCase>& Info)
                         { return std::string(Info.param.m_szName); });

// A connection that opens inside Connect. It hears of the opening at once, as a polling thread
// does that finds the new socket connected before the connecting thread has left Connect; the
// report of it reaches the manager on the connecting thread itself (a connect that completes at
// once) or later, from the polling thread that waited for the conversation's processing lock.
class COpeningConnection : public CFakeConnection
{
public:
    bool Connect(const char*, bool, int, IConnectionProtocolManagement* pEvents) override
    {
        m_iState = ecsOpen;
        m_pEvents = pEvents;
        if (m_bReportInsideConnect)
            ReportOpened();
        return true;
    }
    void ReportOpened()
    {
        if (m_pEvents != nullptr)
            m_pEvents->ManageConnectionProtocol(false, "127.0.0.1", "127.0.0.1", 9, "127.0.0.1", 12654, this,
                                                eceOpened, nullptr);
    }

    bool m_bReportInsideConnect = false;

private:
    IConnectionProtocolManagement* m_pEvents = nullptr;
};

struct SOpeningCase
{
    const char* m_szName;
    bool m_bReportInsideConnect;
};

class ClientStartOnOpenTest : public ::testing::TestWithParam<SOpeningCase>
{
};

// The upkeep connects (here on the test's thread, as a stream push does off the polling threads);
// the scheduler then runs whatever start that left due, and a report of the opening that waited
// comes after it, the order in which a loaded polling thread may take them. The conversation is
// begun and its first message sent exactly once.
TEST_P(ClientStartOnOpenTest, TheConversationStartsOnce)
{
    CManagerHolder Manager = MakeTestManager();
    Manager->SetPacketPoolSize(16);
    Manager->Start();
    CStickyPtr<CRecordingLogger> Logger(new CRecordingLoggerObject(0));
    Manager->SetLogger(Logger.Get());
    CManualClockScheduler* pScheduler = Manager->GetManualScheduler();
    ASSERT_NE(nullptr, pScheduler);
    CStickyPtr<COpeningConnection> Connection(new AutoDeleteThreadObjectImpl<COpeningConnection>());
    Connection->m_iState = ecsClosed;
    Connection->m_bReportInsideConnect = GetParam().m_bReportInsideConnect;
    CStickyPtr<CMessagingConnectionContext> Context(
        new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    Context->StartTcpClientProtocol(Manager.Get(), Connection.Get(), false, "127.0.0.1", "127.0.0.1", 9,
                                    false, Logger.Get(), nullptr, ecfTvxBin, false);
    Manager->GetConnectionsSet()->AddContext(Context.Get());

    EXPECT_EQ(0, Context->ProcessConnection());
    pScheduler->Poll();
    if (!GetParam().m_bReportInsideConnect)
        Connection->ReportOpened();
    pScheduler->Poll();
    // The next upkeep pass finds the conversation under way and leaves it alone.
    EXPECT_EQ(0, Context->ProcessConnection());
    pScheduler->Poll();

    EXPECT_EQ(1u, LoggedWith(*Logger, "Reliable Connection Beginning").size());
    EXPECT_EQ(1u, LoggedWith(*Logger, "Sending start connection message").size());
    Context->ReleaseResources();
    pScheduler->Poll();
    Manager->ReleaseAllResources();
    Manager->SetLogger(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Openings, ClientStartOnOpenTest,
                         ::testing::Values(SOpeningCase{"ReportedInsideConnect", true},
                                           SOpeningCase{"ReportedByThePollAfterConnect", false}),
                         [](const ::testing::TestParamInfo<SOpeningCase>& Info)
                         { return std::string(Info.param.m_szName); });

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
