#include <cstdint>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/os/WakeUpLatency.h"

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

// The thread keeps its time-sharing policy; its nice value goes WAKE_UP_NICE_STEPS down where the
// process may raise its priority and stays as it was otherwise (the system's call would reset it
// to 0 unless handed back); the turn is the shortest.
TEST(OsWakeUpLatency, ShortensTheTurnAndRaisesThePriorityOnlyWherePermitted)
{
    struct SCase
    {
        int m_iPolicy;
        int m_iNice;
    };
    for (const SCase& Case :
         {SCase{SCHED_OTHER, 0}, SCase{SCHED_OTHER, 7}, SCase{SCHED_BATCH, 3}, SCase{SCHED_OTHER, 19}})
    {
        SCOPED_TRACE(testing::Message() << "policy " << Case.m_iPolicy << " nice " << Case.m_iNice);
        bool bAsked = false;
        bool bMayRaise = false;
        bool bGranted = false;
        SScheduling After;
        // A thread of its own: a raised nice value cannot be lowered again without privileges.
        std::thread Probe(
            [&]
            {
                const id_t Thread = static_cast<id_t>(syscall(SYS_gettid));
                sched_param Parameter{};
                bAsked = pthread_setschedparam(pthread_self(), Case.m_iPolicy, &Parameter) == 0 &&
                         setpriority(PRIO_PROCESS, Thread, Case.m_iNice) == 0;
                // Whether this process may raise a thread's priority that far: tried on the probe
                // itself and undone.
                bMayRaise = setpriority(PRIO_PROCESS, Thread, Case.m_iNice - WAKE_UP_NICE_STEPS) == 0 &&
                            setpriority(PRIO_PROCESS, Thread, Case.m_iNice) == 0;
                bGranted = OsShortenWakeUpLatency();
                After = ReadOwnScheduling();
            });
        Probe.join();
        ASSERT_TRUE(bAsked);
        EXPECT_TRUE(bGranted);
        EXPECT_EQ(After.m_iPolicy, Case.m_iPolicy);
        EXPECT_EQ(After.m_iNice, bMayRaise ? Case.m_iNice - WAKE_UP_NICE_STEPS : Case.m_iNice);
        // Systems with per-thread turns report the one granted.
        if (After.m_uiTurnNanoseconds != 0)
        {
            EXPECT_EQ(After.m_uiTurnNanoseconds, 100'000u);
        }
    }
}

// A thread under a policy other than time-sharing is left as it is.
TEST(OsWakeUpLatency, LeavesAnIdleThreadAlone)
{
    bool bAsked = false;
    bool bGranted = true;
    SScheduling After;
    std::thread Probe(
        [&]
        {
            sched_param Parameter{};
            bAsked = pthread_setschedparam(pthread_self(), SCHED_IDLE, &Parameter) == 0;
            bGranted = OsShortenWakeUpLatency();
            After = ReadOwnScheduling();
        });
    Probe.join();
    ASSERT_TRUE(bAsked);
    EXPECT_FALSE(bGranted);
    EXPECT_EQ(After.m_iPolicy, SCHED_IDLE);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
