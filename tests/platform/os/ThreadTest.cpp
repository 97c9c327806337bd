/*
 * Checks the thread layer by starting real threads and comparing what a thread sees of itself with
 * what its creator is told. ProbeRoutine fills an SProbe with its identifiers and name, then spins
 * until the test releases it, so one test can look at a running thread and later at the same
 * thread ended. The other threads run lambdas without captures, which hand their results back
 * through static variables. Handles are closed after a successful wait, except where closing first
 * is the point of the test.
 */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/os/CreationFaults.h"
#include "platform/os/Thread.h"
#include "platform/os/WaitTime.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Lives on the test's stack, so the thread must have ended before the test returns. The plain
// fields need no lock because the test reads them after OsWaitThread has reported the end; the
// flag is atomic because both threads use it at the same time.
struct SProbe
{
    uint32_t m_uiSeenId = 0;
    uint32_t m_uiSeenGettid = 0;
    char m_szName[32] = {};
    std::atomic<bool> m_bRelease{false};
};

uint32_t ProbeRoutine(void* pArgument)
{
    SProbe* pProbe = static_cast<SProbe*>(pArgument);
    pProbe->m_uiSeenId = GetCurrentThreadId();
    pProbe->m_uiSeenGettid = static_cast<uint32_t>(syscall(SYS_gettid));
    pthread_getname_np(pthread_self(), pProbe->m_szName, sizeof(pProbe->m_szName));
    while (!pProbe->m_bRelease.load())
    {
        sched_yield();
    }
    // The top bit is set, so the comparison in the test also shows that all 32 bits of the exit
    // code come back.
    return 0xDEADBEEF;
}

TEST(OsThread, IdentifierIsTheKernelThreadIdAndIsKnownBeforeCreateReturns)
{
    EXPECT_EQ(GetCurrentThreadId(), static_cast<uint32_t>(syscall(SYS_gettid)));
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());

    SProbe Probe;
    uint32_t uiId = 0;
    int iError = -1;
    SOsThread* pThread =
        OsCreateThread("A rather long thread name", THREAD_STACK_SIZE, &ProbeRoutine, &Probe, &uiId, &iError);
    ASSERT_NE(pThread, nullptr);
    EXPECT_EQ(iError, 0);
    EXPECT_NE(uiId, 0u);
    EXPECT_NE(uiId, GetCurrentThreadId());
    EXPECT_EQ(OsGetThreadId(pThread), uiId);

    // Still running: a zero wait reports it has not ended.
    uint32_t uiExitCode = 0;
    EXPECT_FALSE(OsWaitThread(pThread, 0, &uiExitCode));
    EXPECT_FALSE(OsWaitThread(pThread, 20, &uiExitCode));

    Probe.m_bRelease = true;
    ASSERT_TRUE(OsWaitThread(pThread, INFINITE_TIMEOUT, &uiExitCode));
    EXPECT_EQ(uiExitCode, 0xDEADBEEFu);
    // Waiting again after the end keeps answering.
    EXPECT_TRUE(OsWaitThread(pThread, 0, &uiExitCode));
    OsCloseThreadHandle(pThread);

    EXPECT_EQ(Probe.m_uiSeenId, uiId);
    EXPECT_EQ(Probe.m_uiSeenGettid, uiId);
    // The kernel keeps 15 bytes of a name.
    EXPECT_STREQ(Probe.m_szName, "A rather long t");
}

TEST(OsThread, ClosingTheHandleFirstLeavesTheThreadRunning)
{
    // The routine is a plain function, so its flags are static; each run starts them afresh.
    static std::atomic<bool> s_bRan{false};
    static std::atomic<bool> s_bGo{false};
    s_bRan = false;
    s_bGo = false;
    SOsThread* pThread = OsCreateThread(
        "closed early", THREAD_STACK_SIZE,
        [](void*) -> uint32_t
        {
            while (!s_bGo.load())
            {
                sched_yield();
            }
            s_bRan = true;
            return 0;
        },
        nullptr, nullptr, nullptr);
    ASSERT_NE(pThread, nullptr);
    OsCloseThreadHandle(pThread);
    s_bGo = true;
    // With the handle closed there is nothing to wait on, so the flag is polled: 100000 sleeps of
    // 100 microseconds give the thread at least 10 seconds before the test fails.
    for (int i = 0; i < 100000 && !s_bRan.load(); ++i)
    {
        usleep(100);
    }
    EXPECT_TRUE(s_bRan.load());
}

TEST(OsThread, InjectedCreationFailureReportsTheErrorAndNoIdentifier)
{
    OsInjectCreationFailure(ookThread, EAGAIN);
    // Starts non-zero so that the 0 expected below has to be written by the failing call.
    uint32_t uiId = 77;
    int iError = 0;
    SOsThread* pThread = OsCreateThread("never", THREAD_STACK_SIZE, &ProbeRoutine, nullptr, &uiId, &iError);
    EXPECT_EQ(pThread, nullptr);
    EXPECT_EQ(iError, EAGAIN);
    EXPECT_EQ(uiId, 0u);
    // The failure was taken by that creation alone.
    EXPECT_EQ(OsTakeInjectedCreationFailure(ookThread), 0);
}

TEST(OsThread, ThreadsGetTheStackSizeAsked)
{
    static size_t s_iStackSize = 0;
    SOsThread* pThread = OsCreateThread(
        "stack", THREAD_STACK_SIZE,
        [](void*) -> uint32_t
        {
            pthread_attr_t Attributes;
            pthread_getattr_np(pthread_self(), &Attributes);
            pthread_attr_getstacksize(&Attributes, &s_iStackSize);
            pthread_attr_destroy(&Attributes);
            return 0;
        },
        nullptr, nullptr, nullptr);
    ASSERT_NE(pThread, nullptr);
    ASSERT_TRUE(OsWaitThread(pThread, INFINITE_TIMEOUT, nullptr));
    OsCloseThreadHandle(pThread);
    // The system aligns the size and keeps the thread's static TLS at its top.
    EXPECT_GE(s_iStackSize, THREAD_STACK_SIZE - 4096);
    EXPECT_LT(s_iStackSize, THREAD_STACK_SIZE + 2 * 65536);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
