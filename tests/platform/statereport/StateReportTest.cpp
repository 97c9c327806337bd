/*
 * Checks the report on the frames of running threads, from the storage kept for one thread to the
 * text written on a fatal signal. Worker threads open frames and either park inside them, so the
 * report can be compared exactly, or keep changing them while the main thread writes report after
 * report. Atomic flags and counters tell the main thread when a worker has reached the wanted
 * state and tell the worker when to go on. The death tests fault in a child process and match what
 * it writes to standard error.
 */
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "foundation/StateScope.h"
#include "platform/os/Thread.h"
#include "platform/statereport/StateReport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(StateReport, StorageIsPerThreadAndStableUntilFreed)
{
    void** ppMine = GetAllocExVarsStorage();
    ASSERT_NE(ppMine, nullptr);
    EXPECT_EQ(GetAllocExVarsStorage(), ppMine);

    void** ppTheirs = nullptr;
    // Starts as a non-null value, so the null expected later must have been read from the new
    // thread's storage.
    void* pTheirFirstWord = reinterpret_cast<void*>(1);
    bool bSameAfterFree = true;
    std::thread Other(
        [&]
        {
            ppTheirs = GetAllocExVarsStorage();
            pTheirFirstWord = *ppTheirs;
            {
                // The storage is freed inside this block, so the scope is left only after its
                // thread's storage has gone.
                TVX_STATE_SCOPE("T::Other");
                FreeThreadExVarsStorage();
            }
            // Freed storage comes back empty on the next use.
            bSameAfterFree = *GetAllocExVarsStorage() == nullptr;
            // The look above made storage again, so it is freed a second time.
            FreeThreadExVarsStorage();
        });
    Other.join();
    // Compares the addresses alone; the other thread's storage is freed by now and must not be
    // read.
    EXPECT_NE(ppTheirs, ppMine);
    EXPECT_EQ(pTheirFirstWord, nullptr);
    EXPECT_TRUE(bSameAfterFree);
}

TEST(StateReport, FatalReportsAreCountedAndReturn)
{
    // The counters run on through the whole process, so the test compares with their values at the
    // start and not with fixed numbers.
    const int iErrors = GetFatalProgramErrorCount();
    const int iStates = GetFatalProgramStateCount();
    FatalProgramError("pPacket != NULL");
    EXPECT_EQ(GetFatalProgramErrorCount(), iErrors + 1);
    EXPECT_EQ(GetLastFatalReportText(), "pPacket != NULL");
    FatalProgramState("Mutex is locked (2) by thread 17");
    EXPECT_EQ(GetFatalProgramStateCount(), iStates + 1);
    EXPECT_EQ(GetFatalProgramErrorCount(), iErrors + 1);
    EXPECT_EQ(GetLastFatalReportText(), "Mutex is locked (2) by thread 17");
    FatalProgramError(nullptr);
    EXPECT_EQ(GetLastFatalReportText(), "");
}

// Renders into a fresh buffer and keeps the bytes covered by the returned length; the text is not
// taken to end with a zero.
std::string Report(int iSize = 16384)
{
    std::vector<char> Buffer(static_cast<size_t>(iSize));
    const int iLength = WriteThreadsStateReport(Buffer.data(), iSize);
    EXPECT_LE(iLength, iSize);
    return std::string(Buffer.data(), static_cast<size_t>(iLength));
}

// Several threads stop inside nested frames; the report shows each of them with its frames and
// variables, and forgets a thread once it has ended.
TEST(StateReport, ReportShowsEveryThreadsFramesAndVariables)
{
    constexpr int THREADS = 4;
    std::atomic<int> iReady{0};
    std::atomic<bool> bFinish{false};
    std::vector<uint32_t> ThreadIds(THREADS);
    std::vector<std::thread> Threads;
    for (int i = 0; i < THREADS; ++i)
    {
        Threads.emplace_back(
            [&, i]
            {
                TVX_STATE_SCOPE("RT::Outer");
                int32_t iWorker = 1000 + i;
                TVX_STATE_VARIABLE(iWorker, esvtInt32);
                {
                    TVX_STATE_SCOPE("RT::Inner");
                    const char* szStage = "parked";
                    TVX_STATE_VARIABLE(szStage, esvtText);
                    // Each worker writes its own element before it raises iReady. The main thread
                    // reads the elements after the counter has reached THREADS, so the atomic
                    // increment is what makes these plain writes visible to it.
                    ThreadIds[static_cast<size_t>(i)] = GetCurrentThreadId();
                    ++iReady;
                    // Holds the worker inside both frames until the report has been written;
                    // leaving either one earlier would change the expected text.
                    while (!bFinish.load())
                    {
                        std::this_thread::yield();
                    }
                }
            });
    }
    while (iReady.load() < THREADS)
    {
        std::this_thread::yield();
    }
    const std::string Text = Report();
    for (int i = 0; i < THREADS; ++i)
    {
        // The space and the quote after the number keep thread 12 from being found in the heading
        // of thread 123.
        const std::string Heading = "Thread " + std::to_string(ThreadIds[static_cast<size_t>(i)]) + " \"";
        const size_t iAt = Text.find(Heading);
        ASSERT_NE(iAt, std::string::npos) << Text;
        const size_t iLineEnd = Text.find("\r\n", iAt);
        // Takes the text between the heading line and the blank line that ends the thread's part.
        // Both subtractions belong to the length: iLineEnd makes it relative, and 2 stands for the
        // CR LF skipped at the start.
        const std::string Block = Text.substr(iLineEnd + 2, Text.find("\r\n\r\n", iLineEnd) - iLineEnd - 2);
        // Worker 2 holds 1002, shown as 1,002 with its thousands separator. Appending the index to
        // "1,00" works for indexes below 10.
        EXPECT_EQ(Block, "RT::Inner szStage=\"parked\"\r\nRT::Outer iWorker=1,00" + std::to_string(i))
            << Block;
    }
    bFinish = true;
    // The second report must come after these joins, since it expects no trace of the ended
    // threads.
    for (auto& Thread : Threads)
    {
        Thread.join();
    }
    const std::string After = Report();
    for (uint32_t uiId : ThreadIds)
    {
        EXPECT_EQ(After.find("Thread " + std::to_string(uiId) + " \""), std::string::npos);
    }
}

TEST(StateReport, ReportStaysInsideItsBuffer)
{
    TVX_STATE_SCOPE("RT::Bounded");
    const std::string Full = Report();
    ASSERT_FALSE(Full.empty());
    for (int iSize : {0, 1, 7, 30, 64, 200})
    {
        // Eight guard bytes follow the stated size, and at size 0 there is nothing else in the
        // buffer.
        std::vector<char> Buffer(static_cast<size_t>(iSize) + 8, '#');
        const int iLength = WriteThreadsStateReport(Buffer.data(), iSize);
        EXPECT_LE(iLength, iSize);
        for (size_t i = static_cast<size_t>(iSize); i < Buffer.size(); ++i)
        {
            ASSERT_EQ(Buffer[i], '#');
        }
    }
}

// Reports written while other threads keep opening and leaving frames, and keep starting and
// ending: every report stays in its buffer and the readers never fault.
TEST(StateReport, ReportsWhileChainsChange)
{
    std::atomic<bool> bStop{false};
    std::vector<std::thread> Threads;
    for (int i = 0; i < 3; ++i)
    {
        Threads.emplace_back(
            [&]
            {
                while (!bStop.load())
                {
                    // A new thread for each round makes threads appear and vanish during the
                    // reports, on top of the 200 openings and closings of nested frames inside
                    // each of them.
                    std::thread Short(
                        []
                        {
                            for (int j = 0; j < 200; ++j)
                            {
                                TVX_STATE_SCOPE("RT::Churn");
                                const wchar_t* wszName = L"churning";
                                TVX_STATE_VARIABLE(wszName, esvtWideText);
                                {
                                    TVX_STATE_SCOPE("RT::Deeper");
                                    int64_t iRound = j;
                                    TVX_STATE_VARIABLE(iRound, esvtInt64);
                                }
                            }
                        });
                    Short.join();
                }
            });
    }
    std::vector<char> Buffer(4096 + 8);
    for (int iReport = 0; iReport < 300; ++iReport)
    {
        std::fill(Buffer.begin(), Buffer.end(), '#');
        const int iLength = WriteThreadsStateReport(Buffer.data(), 4096);
        ASSERT_LE(iLength, 4096);
        // The renderer was told of 4096 bytes, so the eight after them must still hold the fill.
        ASSERT_EQ(std::string(Buffer.data() + 4096, 8), "########");
    }
    bStop = true;
    for (auto& Thread : Threads)
    {
        Thread.join();
    }
}

// A thread keeps reusing one piece of its stack: while a frame is open the piece holds a public
// text that the frame shows, and once the frame is left the same bytes hold a password. A report
// that followed the frame before it was left and read the bytes after must not show them.
TEST(StateReport, ReportNeverShowsAFrameThatWasLeft)
{
    static const char s_szPublic[] = "public";
    static const char s_szSecret[] = "hunter2-password";
    // Keeps the frame, its variable and the value at one address for all rounds, so a report that
    // still holds a pointer into an old frame would read the newer value through it.
    struct SStackPiece
    {
        SStateScope Scope;
        SStateVariable Variable;
        const char* szValue;
    };
    std::atomic<bool> bStop{false};
    std::atomic<int> iRounds{0};
    std::thread Worker(
        [&]
        {
            SStackPiece Piece;
            while (!bStop.load(std::memory_order_relaxed))
            {
                // Stored atomically because a report on the main thread may read this pointer at
                // the same moment. It is set before the frame is entered, so the open frame cannot
                // show the value of the previous round.
                __atomic_store_n(&Piece.szValue, &s_szPublic[0], __ATOMIC_RELAXED);
                EnterStateScope(&Piece.Scope, "RT::Public");
                AddStateVariable(&Piece.Variable, "szValue", &Piece.szValue, esvtText);
                AppendStateVariable(&Piece.Scope, &Piece.Variable);
                // The counting keeps the worker in this state for a while, giving reports time to
                // meet it. The first increment also tells the main thread that a frame has been
                // opened.
                for (int i = 0; i < 200; ++i)
                {
                    iRounds.fetch_add(1, std::memory_order_relaxed);
                }
                // The frame must be left before the next store; in the other order an open frame
                // would show the second text quite properly and the test would fail.
                LeaveStateScope(&Piece.Scope);
                __atomic_store_n(&Piece.szValue, &s_szSecret[0], __ATOMIC_RELAXED);
                for (int i = 0; i < 200; ++i)
                {
                    iRounds.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    while (iRounds.load() == 0)
    {
        std::this_thread::yield();
    }
    std::vector<char> Buffer(16384);
    for (int iReport = 0; iReport < 3000; ++iReport)
    {
        const int iLength = WriteThreadsStateReport(Buffer.data(), static_cast<int>(Buffer.size()));
        const std::string Text(Buffer.data(), static_cast<size_t>(iLength));
        // Searches for the beginning of the text, so a value cut short by the end of the buffer is
        // found as well.
        ASSERT_EQ(Text.find("hunter2"), std::string::npos) << "report " << iReport << ":\n" << Text;
    }
    bStop = true;
    Worker.join();
}

// A thread caught in the middle of a change of its chain, every time the report looks, is reported
// as busy under its heading; once the change is over its frames show again.
TEST(StateReport, AChainThatIsBeingChangedIsReportedBusy)
{
    // The two threads take turns on this counter: 1 means the change is open, 2 asks the worker to
    // end it, 3 means it has ended with the frame still open, and 4 lets the worker leave.
    std::atomic<int> iStep{0};
    std::atomic<uint32_t> uiThreadId{0};
    std::thread Worker(
        [&]
        {
            TVX_STATE_SCOPE("RT::Changing");
            uiThreadId = GetCurrentThreadId();
            void** ppStorage = GetAllocExVarsStorage();
            // Begin and end are called on the same storage, and the worker opens or leaves no
            // frame between them.
            BeginFrameChainChange(ppStorage);
            iStep = 1;
            while (iStep.load() == 1)
            {
                std::this_thread::yield();
            }
            EndFrameChainChange(ppStorage);
            iStep = 3;
            while (iStep.load() == 3)
            {
                std::this_thread::yield();
            }
        });
    while (iStep.load() != 1)
    {
        std::this_thread::yield();
    }
    const std::string Heading = "Thread " + std::to_string(uiThreadId.load()) + " \"";
    // The change stays open until iStep becomes 2, which happens after this call. The report
    // therefore has to give up after some tries; waiting for the change to end would hang the
    // test.
    std::string Text = Report();
    size_t iAt = Text.find(Heading);
    ASSERT_NE(iAt, std::string::npos) << Text;
    const std::string Busy = "(busy: its frames changed during every read)\r\n\r\n";
    // The comparison starts after the CR LF of the heading line and includes the blank line, so
    // nothing else may stand in this thread's part.
    EXPECT_EQ(Text.substr(Text.find("\r\n", iAt) + 2, Busy.size()), Busy);
    iStep = 2;
    while (iStep.load() != 3)
    {
        std::this_thread::yield();
    }
    Text = Report();
    iAt = Text.find(Heading);
    ASSERT_NE(iAt, std::string::npos) << Text;
    const std::string Frames = "RT::Changing\r\n\r\n";
    EXPECT_EQ(Text.substr(Text.find("\r\n", iAt) + 2, Frames.size()), Frames);
    iStep = 4;
    Worker.join();
}

// Runs in the child process of the death test. The translator is set first, so that the fault at
// the end, raised while the frame is open, finds it in place.
void CrashInsideFrames()
{
    SetThreadExceptionTranslator(true);
    TVX_STATE_SCOPE("Crash::Site");
    const char* szStage = "about to fault";
    TVX_STATE_VARIABLE(szStage, esvtText);
    // The page is mapped without any access, so the write below faults. The volatile access keeps
    // the compiler from dropping a store whose result is never used.
    void* pPage = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(pPage) = 1;
}

TEST(StateReportDeathTest, MemoryFaultWritesTheReportToStandardError)
{
    // In this style the child starts the test program afresh and runs up to the death statement,
    // instead of going on from a bare fork, which would copy just the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The .* has to run across line ends, since the heading and the frame stand on different lines
    // of the report.
    EXPECT_DEATH(CrashInsideFrames(),
                 "Fatal memory fault; state of the threads:.*Crash::Site szStage=\"about to fault\"");
}

void RaiseInsideFrames(int iSignal)
{
    SetThreadExceptionTranslator(true);
    TVX_STATE_SCOPE("Crash::Raise");
    int32_t iSignalNumber = iSignal;
    TVX_STATE_VARIABLE(iSignalNumber, esvtInt32);
    // The signal goes to the calling thread, the one with the open frame. Should it be handled and
    // return, this function would end normally and EXPECT_DEATH would fail.
    raise(iSignal);
}

// The other faults a program cannot go on from are reported the same way.
TEST(StateReportDeathTest, BusArithmeticAndInstructionFaultsWriteTheReport)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct SCase
    {
        int m_iSignal;
        const char* m_szHeading;
    };
    // Each signal gets a child of its own. Matching the number as well as the heading ties the
    // frame's variable to the case: SIGFPE, which is 8 on Linux, has to show iSignalNumber=8.
    for (const SCase& Case : {SCase{SIGBUS, "Fatal bus error"}, SCase{SIGFPE, "Fatal arithmetic fault"},
                              SCase{SIGILL, "Fatal illegal instruction"}})
    {
        EXPECT_DEATH(RaiseInsideFrames(Case.m_iSignal),
                     std::string(Case.m_szHeading) + "; state of the threads:.*Crash::Raise iSignalNumber=" +
                         std::to_string(Case.m_iSignal))
            << Case.m_szHeading;
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
