#include <atomic>
#include <future>
#include <gtest/gtest.h>

#include "control/PlaybackThread.h"
#include "tests/foundation/RecordingLogger.h"

namespace tvx
{

namespace
{

// A playback thread whose loop starts only when the test says so, and whose message handling
// can be held up.
class CHeldPlaybackThread : public CPlaybackThread
{
public:
    CHeldPlaybackThread()
        : CPlaybackThread(false)
    {
        Start();
    }
    std::promise<void> m_LoopMayStart;
    std::promise<void> m_HandlingMayEnd;
    std::atomic<uint32_t> m_uiHandled{0};
    std::atomic<bool> m_bHoldHandling{false};

protected:
    int ThreadMain(int iParameter) override
    {
        m_LoopMayStart.get_future().wait();
        return CPlaybackThread::ThreadMain(iParameter);
    }
    void HandleThreadMessage(const SMessage& Message) override
    {
        m_uiHandled.store(Message.m_uiMessage);
        if (m_bHoldHandling.load())
            m_HandlingMayEnd.get_future().wait();
    }
};

} // namespace

TEST(PlaybackThreadTest, APostBeforeTheLoopStartsIsKept)
{
    CHeldPlaybackThread Thread;
    ASSERT_TRUE(Thread.IsRunning());
    ASSERT_NE(0u, Thread.GetPlaybackThreadId());
    EXPECT_TRUE(CMessageQueue::PostThreadMessage(Thread.GetPlaybackThreadId(), WM_USER + 2, 0, 0));
    Thread.PostQuit();
    Thread.m_LoopMayStart.set_value();
    EXPECT_TRUE(Thread.WaitForEnd(CMessageQueue::INFINITE_WAIT));
    EXPECT_EQ(WM_USER + 2, Thread.m_uiHandled.load());
}

TEST(PlaybackThreadTest, TheWaitForTheEndIsBoundedAndLogged)
{
    CProcessLoggerScope Logger(ellDebug);
    CHeldPlaybackThread Thread;
    Thread.m_bHoldHandling.store(true);
    Thread.m_LoopMayStart.set_value();
    ASSERT_TRUE(Thread.PostThreadMessage(WM_USER + 5, 0, 0));
    Thread.PostQuit();
    EXPECT_FALSE(Thread.WaitForEnd(1));
    std::vector<CRecordingLogger::SMessage> Messages = Logger->Messages();
    ASSERT_EQ(1u, Messages.size());
    EXPECT_EQ(ellError, Messages[0].m_iLevel);
    EXPECT_EQ("Playback thread did not end within 1 ms", Messages[0].m_sText);
    Thread.m_HandlingMayEnd.set_value();
    EXPECT_TRUE(Thread.WaitForEnd(CMessageQueue::INFINITE_WAIT));
}

TEST(PlaybackThreadTest, WindowAndFitFlagAreSharedWithTheThread)
{
    CPlaybackThread Thread;
    EXPECT_TRUE(Thread.GetFitPlayer());
    Thread.SetWindow(0x1234);
    Thread.SetFitPlayer(false);
    EXPECT_EQ(0x1234u, Thread.GetWindow());
    EXPECT_FALSE(Thread.GetFitPlayer());
    Thread.PostQuit();
    EXPECT_TRUE(Thread.WaitForEnd(CMessageQueue::INFINITE_WAIT));
}

} // namespace tvx
