/*
 * Checks the manager's timed work: the job of every second, the scan for network changes, the
 * hourly time query, the midnight storage update and the setting of the clock. Time does not pass
 * by itself: Advance moves a manual scheduler and then lets the manager run what has fallen due.
 * The local date is separate and is set by hand, so a test of the midnight job has to move both.
 * Where an hour would have to pass, the job's static function is called directly, and effects are
 * read from the manager's counters and the factory's log.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/network/NetworkProvidersMap.h"
#include "platform/os/Clock.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "tests/manager/ManagerTestSupport.h"
#include "transport/EarthTime.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Advance counts in microseconds, so this is one second.
constexpr int64_t SECOND = 1000000;

// A queued task is found by its function and parameters together. The null, the manager's address
// and the 0 have to equal those the job was queued with, or the search misses it.
bool IsMidnightJobQueued(CTestManager& Manager)
{
    return Manager.GetOwnScheduler()->FindTaskWithParameters(
        nullptr, &CMessagingProtocolManagement::MidnightStorageUpdate, reinterpret_cast<uintptr_t>(&Manager),
        0);
}

class ScheduledJobsTest : public ::testing::Test
{
protected:
    // The factory has to be in place before Start, so that the subsystems the manager builds
    // report to m_Log.
    void SetUp() override
    {
        m_Manager->SetSubsystemsFactory(&m_Factory);
        m_Manager->Start();
    }
    void TearDown() override { m_Manager->ReleaseAllResources(); }
    // Both steps are needed: the first only moves the scheduler's time, the second runs what has
    // become due on the calling thread. The effects can therefore be checked as soon as this
    // returns.
    void Advance(int64_t iMicroseconds)
    {
        m_Manager->GetManualScheduler()->Advance(iMicroseconds);
        m_Manager->PollScheduler();
    }

    // The factory refers to the log, and the manager uses the factory. Declared in this order, the
    // manager is destroyed first.
    SFactoryLog m_Log;
    CCountingFactory m_Factory{m_Log};
    CManagerHolder m_Manager = MakeTestManager();
};

TEST_F(ScheduledJobsTest, EverySecondJobRunsEverySecondAndClosesTrafficPeriods)
{
    // One microsecond short of the second nothing may run yet; the single microsecond after it
    // makes the job due.
    Advance(SECOND - 1);
    EXPECT_EQ(0, m_Manager->GetSecondsCounter());
    Advance(1);
    EXPECT_EQ(1, m_Manager->GetSecondsCounter());
    EXPECT_EQ(1, m_Log.m_iClosePeriods.load());
    Advance(SECOND);
    EXPECT_EQ(2, m_Manager->GetSecondsCounter());
    EXPECT_EQ(2, m_Log.m_iClosePeriods.load());
}

// Every member's traffic period closes each second, before the poll drops the ended ones, so an
// ended conversation's last second is still counted.
TEST_F(ScheduledJobsTest, EverySecondJobClosesTheConversationsTrafficPeriodsBeforeThePoll)
{
    CConnectionsSet* pSet = m_Manager->GetConnectionsSet();
    ASSERT_NE(nullptr, pSet);
    CStickyPtr<CMessagingConnectionContext> Live(
        new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    // Started as client conversations to two different loopback ports, so that they are separate
    // members of the set.
    Live->StartUdpClientProtocol(m_Manager.Get(), true, nullptr, "127.0.0.1", 9, nullptr, nullptr, ecfTvxBin);
    CStickyPtr<CMessagingConnectionContext> Ended(
        new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    Ended->StartUdpClientProtocol(m_Manager.Get(), true, nullptr, "127.0.0.1", 10, nullptr, nullptr,
                                  ecfTvxBin);
    pSet->AddContext(Live.Get());
    pSet->AddContext(Ended.Get());
    Live->GetSentCounter().AddPacket(300);
    Ended->GetReceivedCounter().AddPacket(70);
    // Ended before the second is over, so the coming run finds one live and one ended member.
    Ended->Disconnect();

    Advance(SECOND);
    // Closing a period moves its bytes to the last period and starts again from 0.
    EXPECT_EQ(300, Live->GetSentCounter().m_iLastPeriodBytes);
    EXPECT_EQ(0, Live->GetSentCounter().m_iPeriodBytes);
    // The 70 bytes show that the period was closed before the poll took the ended conversation out
    // of the set. In the opposite order they would be missing here.
    EXPECT_EQ(70, Ended->GetReceivedCounter().m_iLastPeriodBytes);
    EXPECT_FALSE(pSet->IsMember(Ended.Get()));
    EXPECT_TRUE(pSet->IsMember(Live.Get()));
    Live->GetSentCounter().AddPacket(5);
    Advance(SECOND);
    // The new period replaces the old one and is not added to it: 5, not 305.
    EXPECT_EQ(5, Live->GetSentCounter().m_iLastPeriodBytes);
    pSet->DisconnectContext(Live.Get());
}

TEST_F(ScheduledJobsTest, NetworkChangesTestRunsAfterThreeSecondsAndAtOnceWhenTriggered)
{
    CNetworkProvidersMap* pProviders = m_Manager->GetNetworkProviders();
    Advance(3 * SECOND - 1);
    EXPECT_EQ(0, pProviders->GetTestRuns());
    Advance(1);
    EXPECT_EQ(1, pProviders->GetTestRuns());
    // Without any time passing, the triggered scan runs at the next poll.
    m_Manager->TriggerNetworkChangesScan();
    m_Manager->PollScheduler();
    EXPECT_EQ(2, pProviders->GetTestRuns());
    // Re-armed 3 s after the triggered run, never twice.
    Advance(3 * SECOND - 1);
    EXPECT_EQ(2, pProviders->GetTestRuns());
    Advance(1);
    // A run left over from the first arming would make this 4.
    EXPECT_EQ(3, pProviders->GetTestRuns());
}

TEST_F(ScheduledJobsTest, HourlyQueryCountsRunsAndASynchronisationPostponesIt)
{
    const uintptr_t uiManager = reinterpret_cast<uintptr_t>(m_Manager.Get());
    bool bAgain = false;
    // Calls the job as the scheduler would, with the manager's address as its parameter. The run
    // that completes the hour is the 3600th, so 3599 runs stop one short of it.
    for (int i = 0; i < 3599; ++i)
        CMessagingProtocolManagement::EverySecondJobs(nullptr, uiManager, 0, &bAgain);
    EXPECT_TRUE(bAgain);
    EXPECT_EQ(3599, m_Manager->GetSecondsCounter());
    // A reported synchronisation sets the count back to 0, so a full hour has to pass again before
    // the next query.
    m_Manager->ReportTimestampSync(1, 2);
    EXPECT_EQ(0, m_Manager->GetSecondsCounter());
    for (int i = 0; i < 3599; ++i)
        CMessagingProtocolManagement::EverySecondJobs(nullptr, uiManager, 0, &bAgain);
    EXPECT_EQ(3599, m_Manager->GetSecondsCounter());
    // The 3600th run after the synchronisation completes the hour, and the count wraps to 0.
    CMessagingProtocolManagement::EverySecondJobs(nullptr, uiManager, 0, &bAgain);
    EXPECT_EQ(0, m_Manager->GetSecondsCounter());
}

// A UDP socket on loopback standing for the SNTP server; counts the queries that reach it.
class CLoopbackSntpServer
{
public:
    CLoopbackSntpServer()
    {
        m_iSocket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is 0, so the system picks a free one; getsockname then reads
        // back which it was. Parallel test runs therefore do not collide.
        bind(m_iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
        socklen_t iLength = sizeof(Address);
        getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&Address), &iLength);
        m_iPort = ntohs(Address.sin_port);
        // Bounds the wait in ReceiveQuery: after 60 s without a datagram recv returns -1, and the
        // test fails instead of hanging.
        timeval Timeout{60, 0};
        setsockopt(m_iSocket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof(Timeout));
    }
    ~CLoopbackSntpServer() { close(m_iSocket); }
    int GetPort() const { return m_iPort; }
    // Waits (bounded) for one query; false when none came.
    bool ReceiveQuery()
    {
        char abyBuffer[512];
        // 48 bytes is the length of an SNTP message without optional fields; anything shorter is
        // not taken for a query.
        return recv(m_iSocket, abyBuffer, sizeof(abyBuffer), 0) >= 48;
    }
    // Does not wait, and takes the datagram out of the socket when there is one. The loop that
    // empties the socket ends because of that.
    bool HasPendingQuery()
    {
        char abyBuffer[512];
        return recv(m_iSocket, abyBuffer, sizeof(abyBuffer), MSG_DONTWAIT) > 0;
    }

private:
    int m_iSocket = -1;
    int m_iPort = 0;
};

TEST_F(ScheduledJobsTest, HourlyQueryGoesOutOnTheRunThatCompletesTheHour)
{
    CLoopbackSntpServer Server;
    CSocketTrafficListener Listener;
    CSocketConnectionsProvider Provider;
    Provider.SetTrafficListener(&Listener);
    CEarthTime* pEarthTime = m_Manager->GetEarthTime();
    ASSERT_NE(nullptr, pEarthTime);
    // Host and port are set before the provider is handed over, because the first query goes out
    // during that call.
    pEarthTime->SetServerHostName("127.0.0.1");
    pEarthTime->SetServerPort(Server.GetPort());
    // The time synchroniser starts over every local address of the provider and asks at once
    // (each query is in the server's socket once the call returns: loopback delivers at once).
    m_Manager->SetConnectionsProvider(&Provider);
    ASSERT_TRUE(Server.ReceiveQuery());
    // There may be one query for each local address. All of them have to be removed, or a leftover
    // would look like the hourly query below.
    while (Server.HasPendingQuery())
    {
    }

    const uintptr_t uiManager = reinterpret_cast<uintptr_t>(m_Manager.Get());
    bool bAgain = false;
    for (int i = 0; i < 3599; ++i)
        CMessagingProtocolManagement::EverySecondJobs(nullptr, uiManager, 0, &bAgain);
    EXPECT_FALSE(Server.HasPendingQuery());
    CMessagingProtocolManagement::EverySecondJobs(nullptr, uiManager, 0, &bAgain);
    EXPECT_TRUE(Server.ReceiveQuery());
    // Done here and not left to TearDown, since the provider and listener are local to this test
    // and are gone by the time TearDown runs.
    m_Manager->ReleaseAllResources();
    pEarthTime->Disconnect();
}

TEST_F(ScheduledJobsTest, MidnightJobFollowsTheLocalClock)
{
    m_Manager->SetLocalTime(SDateTime(2026, 12, 14, 23, 59, 59));
    m_Manager->ScheduleMidnightStorageUpdate(true);
    EXPECT_TRUE(m_Manager->IsMidnightStorageUpdateOn());
    EXPECT_TRUE(IsMidnightJobQueued(*m_Manager));
    // Due 2 s later, at 00:00:01.
    Advance(2 * SECOND - 1);
    EXPECT_EQ(0, m_Log.m_iCloseAllFiles.load());
    // The job reads the local time when it runs, so the date has to be set before the last
    // microsecond makes it due.
    m_Manager->SetLocalTime(SDateTime(2026, 12, 15, 0, 0, 1));
    Advance(1);
    EXPECT_EQ(1, m_Log.m_iCloseAllFiles.load());
    // Re-armed for (86460 - 1) s later: 00:01:00 of the next day.
    Advance((86460 - 1) * SECOND - 1);
    EXPECT_EQ(1, m_Log.m_iCloseAllFiles.load());
    m_Manager->SetLocalTime(SDateTime(2026, 12, 16, 0, 1, 0));
    Advance(1);
    EXPECT_EQ(2, m_Log.m_iCloseAllFiles.load());
    // A run late in the day closes nothing but re-arms.
    m_Manager->SetLocalTime(SDateTime(2026, 12, 17, 0, 5, 0));
    // The run at 00:01:00 was 60 s into its day, so the next one is due after 86460 - 60 = 86400
    // s, which is just this step.
    Advance(86400 * SECOND);
    EXPECT_EQ(2, m_Log.m_iCloseAllFiles.load());
    EXPECT_TRUE(IsMidnightJobQueued(*m_Manager));
    // With the local date-time invalid the job is not re-armed.
    m_Manager->SetLocalTime(SDateTime(2000, 1, 1, 0, 1, 0));
    Advance(86400 * SECOND);
    EXPECT_FALSE(IsMidnightJobQueued(*m_Manager));
}

TEST_F(ScheduledJobsTest, MidnightJobIsArmedOnlyWhenEnabledAndValid)
{
    struct SCase
    {
        bool m_bEnable;
        SDateTime m_Time;
        bool m_bQueued;
    } aCases[] = {
        {true, SDateTime(2026, 12, 14, 12, 0, 0), true},
        {false, SDateTime(2026, 12, 14, 12, 0, 0), false},
        {true, SDateTime(2012, 12, 14, 12, 0, 0), false},
        {true, SDateTime(2026, 13, 14, 12, 0, 0), false},
    };
    // The job is first armed with true in every case, so the disabled case shows that a queued job
    // is taken out again. The year 2012 and the month 13 are refused as invalid dates, so there
    // neither call leaves a job behind.
    for (const SCase& Case : aCases)
    {
        m_Manager->SetLocalTime(Case.m_Time);
        m_Manager->ScheduleMidnightStorageUpdate(true);
        m_Manager->ScheduleMidnightStorageUpdate(Case.m_bEnable);
        EXPECT_EQ(Case.m_bQueued, IsMidnightJobQueued(*m_Manager));
    }
    // Never queued twice.
    m_Manager->SetLocalTime(SDateTime(2026, 12, 14, 12, 0, 0));
    m_Manager->ScheduleMidnightStorageUpdate(true);
    m_Manager->ScheduleMidnightStorageUpdate(true);
    // Two requests were made, yet a single removal has to leave nothing queued.
    EXPECT_TRUE(m_Manager->GetOwnScheduler()->RemoveTaskWithParameters(
        nullptr, &CMessagingProtocolManagement::MidnightStorageUpdate,
        reinterpret_cast<uintptr_t>(m_Manager.Get()), 0));
    EXPECT_FALSE(IsMidnightJobQueued(*m_Manager));
}

// Globals, because the hook is a plain function pointer and has no object to write to.
std::atomic<int> g_iClockSets{0};
std::atomic<uint64_t> g_uiClockValue{0};

// Records the call and reports false, so the machine's clock stays as it is. SetTimeFromString
// still returns true below, so its result does not hang on this answer.
bool RecordClockSet(uint64_t uiUtc)
{
    ++g_iClockSets;
    g_uiClockValue = uiUtc;
    return false;
}

TEST_F(ScheduledJobsTest, SettingTheTimeGoesThroughTheClockHookOnly)
{
    // The default hook is none: nothing here can change the machine's clock.
    PSetSystemClockHook pPrevious = SetSystemClockHook(&RecordClockSet);
    // The counter lives as long as the process, so the checks compare with its value at the start
    // and also hold when the test is repeated.
    const int iSets = g_iClockSets;
    EXPECT_FALSE(m_Manager->SetTimeFromString(L"not a date at all"));
    // This text can be read as a date, but 2012 is too early to be accepted. Neither refused text
    // reaches the hook.
    EXPECT_FALSE(m_Manager->SetTimeFromString(L"2012/01/01 00:00:00"));
    EXPECT_EQ(iSets, g_iClockSets.load());
    EXPECT_FALSE(m_Manager->WasTimeSet());

    m_Manager->ScheduleMidnightStorageUpdate(true);
    EXPECT_TRUE(m_Manager->SetTimeFromString(L"2026/12/14 10:00:00"));
    EXPECT_EQ(iSets + 1, g_iClockSets.load());
    EXPECT_TRUE(m_Manager->WasTimeSet());
    // Setting the time closes the files once by itself, without waiting for the midnight job.
    EXPECT_EQ(1, m_Log.m_iCloseAllFiles.load());
    // The midnight job was re-armed against the new clock.
    EXPECT_TRUE(IsMidnightJobQueued(*m_Manager));
    // The hook is shared by the whole process, so the previous one is put back. The checks above
    // are EXPECTs, which do not leave the test early, so this line is reached even when one fails.
    SetSystemClockHook(pPrevious);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
