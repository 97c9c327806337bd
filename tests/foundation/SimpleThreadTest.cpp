/*
 * Starts real threads through CSimpleThread and checks what the body sees, which exit code comes
 * back, and what a failed start leaves behind. The probe bodies record or count something and then
 * block on an event, so a test can look at a running thread before it calls Set and then
 * WaitForExit. That order matters, because a body waits without a time limit and WaitForExit would
 * never return without the release. The last test makes thread creation fail on purpose and reads
 * the logged message.
 */
#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>

#include "RecordingLogger.h"
#include "foundation/EventObject.h"
#include "foundation/SimpleThread.h"
#include "foundation/StateScope.h"
#include "platform/os/CreationFaults.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Renders its outermost frame, then waits until told to end with the parameter as exit code.
class CProbeThread : public CSimpleThread
{
public:
    EventObject m_Release;
    std::string m_sOutermost;
    std::string m_sChain;
    uint32_t m_uiSeenId = 0;
    bool m_bThrow = false;

protected:
    int ThreadMain(int iParameter) override
    {
        // This frame lies inside the one the thread itself opens, so the chain rendered from the
        // current scope has two lines and the one from the thread scope has one.
        TVX_STATE_SCOPE("PT::thMain");
        m_uiSeenId = GetCurrentThreadId();
        char Buffer[512];
        int iLength = WriteStateScopes(GetThreadScope(), Buffer, sizeof(Buffer));
        m_sOutermost.assign(Buffer, static_cast<size_t>(iLength));
        iLength = WriteStateScopes(GetCurrentStateScope(), Buffer, sizeof(Buffer));
        m_sChain.assign(Buffer, static_cast<size_t>(iLength));
        m_Release.Wait(INFINITE_TIMEOUT);
        if (m_bThrow)
        {
            throw std::runtime_error("body failed");
        }
        return iParameter;
    }
};

// Writes a number with a comma before each group of three digits from the right, as the state
// report shows it. With 1234567, commas go in at i = 1 and i = 4, where 6 and 3 digits remain,
// giving "1,234,567".
std::string Grouped(uint32_t uiValue)
{
    const std::string Digits = std::to_string(uiValue);
    std::string Result;
    for (size_t i = 0; i < Digits.size(); ++i)
    {
        if (i > 0 && (Digits.size() - i) % 3 == 0)
        {
            Result += ',';
        }
        Result += Digits[i];
    }
    return Result;
}

TEST(SimpleThread, TheBodySeesItsNameAndIdentifierInTheOutermostFrame)
{
    CProbeThread Thread;
    uint32_t uiId = 0;
    ASSERT_TRUE(Thread.StartThread("Copy Stream", 42, &uiId));
    EXPECT_NE(uiId, 0u);
    Thread.m_Release.Set();
    int iExitCode = -1;
    ASSERT_TRUE(Thread.WaitForExit(INFINITE_TIMEOUT, &iExitCode));
    EXPECT_EQ(iExitCode, 42);
    // The members the body filled are plain, not atomic, so they are read after WaitForExit has
    // seen the thread end.
    EXPECT_EQ(Thread.m_uiSeenId, uiId);
    EXPECT_EQ(Thread.GetThreadID(), uiId);
    EXPECT_EQ(Thread.GetLastError(), 0u);
    const std::string Outermost =
        "Win32 Thread Main szThreadName=\"Copy Stream\" dwThreadID=" + Grouped(uiId) + "\r\n";
    EXPECT_EQ(Thread.m_sOutermost, Outermost);
    EXPECT_EQ(Thread.m_sChain, "PT::thMain\r\n" + Outermost);
}

TEST(SimpleThread, AnExceptionFromTheBodyEndsTheThreadWithCodeOne)
{
    CProbeThread Thread;
    Thread.m_bThrow = true;
    ASSERT_TRUE(Thread.StartThread("Thrower", 7));
    Thread.m_Release.Set();
    int iExitCode = -1;
    ASSERT_TRUE(Thread.WaitForExit(INFINITE_TIMEOUT, &iExitCode));
    EXPECT_EQ(iExitCode, 1);
}

// Counts the bodies that ran to their end; every body waits for one release.
class CCountingThread : public CSimpleThread
{
public:
    EventObject m_Release;
    std::atomic<int> m_iStarted{0};
    std::atomic<int> m_iFinished{0};

protected:
    int ThreadMain(int iParameter) override
    {
        ++m_iStarted;
        m_Release.Wait(INFINITE_TIMEOUT);
        ++m_iFinished;
        return iParameter;
    }
};

TEST(SimpleThread, StartingAgainRunsASecondThread)
{
    CCountingThread Thread;
    uint32_t uiFirst = 0;
    uint32_t uiSecond = 0;
    ASSERT_TRUE(Thread.StartThread("Playback Thread", 1, &uiFirst));
    // The first thread is still waiting; the second start drops only the first handle.
    ASSERT_TRUE(Thread.StartThread("Playback Thread", 2, &uiSecond));
    EXPECT_NE(uiFirst, uiSecond);
    // The round limit makes a thread that never starts fail the expectation below instead of
    // hanging the test.
    for (int i = 0; i < 1000000 && Thread.m_iStarted.load() < 2; ++i)
    {
        std::this_thread::yield();
    }
    EXPECT_EQ(Thread.m_iStarted.load(), 2);
    Thread.m_Release.Set();
    int iExitCode = -1;
    ASSERT_TRUE(Thread.WaitForExit(INFINITE_TIMEOUT, &iExitCode));
    EXPECT_EQ(iExitCode, 2);
    // The object must outlive both threads.
    for (int i = 0; i < 1000000 && Thread.m_iFinished.load() < 2; ++i)
    {
        std::this_thread::yield();
    }
    EXPECT_EQ(Thread.m_iFinished.load(), 2);
}

TEST(SimpleThread, ACreationFailureIsLoggedAndKept)
{
    CProcessLoggerScope Logger(ellError);
    CProbeThread Thread;
    OsInjectCreationFailure(ookThread, EAGAIN);
    uint32_t uiId = 99;
    EXPECT_FALSE(Thread.StartThread("Audio Player", 0, &uiId));
    // The 99 from before the call shows that a failed start writes 0 to the identifier.
    EXPECT_EQ(uiId, 0u);
    EXPECT_EQ(Thread.GetLastError(), static_cast<uint32_t>(EAGAIN));
    EXPECT_FALSE(Thread.WaitForExit(0));
    const auto Messages = Logger->Messages();
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].m_iLevel, ellError);
    // rfind with position 0 is a prefix test. The system's wording of the error follows the prefix
    // and is left open.
    EXPECT_EQ(Messages[0].m_sText.rfind("Error creating thread \"Audio Player\": (11) ", 0), 0u)
        << Messages[0].m_sText;
    // The prefix has 43 characters, so more than 44 means that some error text follows it.
    EXPECT_GT(Messages[0].m_sText.size(), 44u);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
