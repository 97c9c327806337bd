// The task that starts a client conversation takes the conversation's processing lock; a caller
// that holds that lock (Disconnect, the upkeep, a reschedule from a handler) while the task's run
// waits for it on a polling thread must not wait for that run in turn.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "tests/foundation/Eventually.h"
#include "tests/manager/ManagerTestSupport.h"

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

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
