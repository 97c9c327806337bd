#include <cstdint>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/os/ShortTurns.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// What the system reports of a thread's scheduling: its policy, nice value and turn (0 where the
// system reports none).
struct SScheduling
{
    int m_iPolicy = -1;
    int m_iNice = 0;
    uint64_t m_uiTurnNanoseconds = 0;
};

SScheduling ReadOwnScheduling()
{
    // The first version of sched_getattr's record.
    struct
    {
        uint32_t m_uiSize;
        uint32_t m_uiPolicy;
        uint64_t m_uiFlags;
        int32_t m_iNice;
        uint32_t m_uiPriority;
        uint64_t m_uiRuntime;
        uint64_t m_uiDeadline;
        uint64_t m_uiPeriod;
    } Attributes{};
    SScheduling Scheduling;
    if (syscall(SYS_sched_getattr, 0, &Attributes, sizeof(Attributes), 0) == 0)
    {
        Scheduling.m_iPolicy = static_cast<int>(Attributes.m_uiPolicy);
        Scheduling.m_iNice = Attributes.m_iNice;
        Scheduling.m_uiTurnNanoseconds = Attributes.m_uiRuntime;
    }
    return Scheduling;
}

// Short turns change the turn alone: the thread keeps its time-sharing policy and its nice value
// (which the system's call would reset to 0 unless it is handed back).
TEST(OsThread, ShortTurnsKeepThePolicyAndTheNiceValue)
{
    struct SCase
    {
        int m_iPolicy;
        int m_iNice;
    };
    for (const SCase& Case : {SCase{SCHED_OTHER, 0}, SCase{SCHED_OTHER, 7}, SCase{SCHED_BATCH, 3}})
    {
        SCOPED_TRACE(testing::Message() << "policy " << Case.m_iPolicy << " nice " << Case.m_iNice);
        bool bAsked = false;
        bool bGranted = false;
        SScheduling After;
        // A thread of its own: raising the nice value cannot be undone without privileges.
        std::thread Probe(
            [&]
            {
                sched_param Parameter{};
                bAsked = pthread_setschedparam(pthread_self(), Case.m_iPolicy, &Parameter) == 0 &&
                         setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), Case.m_iNice) == 0;
                bGranted = OsRequestShortTurns();
                After = ReadOwnScheduling();
            });
        Probe.join();
        ASSERT_TRUE(bAsked);
        EXPECT_EQ(After.m_iPolicy, Case.m_iPolicy);
        EXPECT_EQ(After.m_iNice, Case.m_iNice);
        // Systems with per-thread turns report the one granted.
        if (bGranted && After.m_uiTurnNanoseconds != 0)
        {
            EXPECT_EQ(After.m_uiTurnNanoseconds, 100'000u);
        }
    }
}

// A thread under a policy other than time-sharing is left as it is.
TEST(OsThread, ShortTurnsLeaveAnIdleThreadAlone)
{
    bool bAsked = false;
    bool bGranted = true;
    SScheduling After;
    std::thread Probe(
        [&]
        {
            sched_param Parameter{};
            bAsked = pthread_setschedparam(pthread_self(), SCHED_IDLE, &Parameter) == 0;
            bGranted = OsRequestShortTurns();
            After = ReadOwnScheduling();
        });
    Probe.join();
    ASSERT_TRUE(bAsked);
    EXPECT_FALSE(bGranted);
    EXPECT_EQ(After.m_iPolicy, SCHED_IDLE);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
