/*
 * Checks the order, limit and waking of the message queue, first on a queue used directly and then
 * on queues bound to a thread id. PostThreadMessage finds the target through that binding, so it
 * fails before BindToThread and after UnbindThread.
 */
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "desktop/ui/MessageQueue.h"
#include "platform/os/Thread.h"

namespace tvx
{

TEST(MessageQueueTest, MessagesArriveInOrderAndQuitEndsTheLoop)
{
    CMessageQueue Queue;
    // Inverting i sets the upper bits of the second parameter, so a value cut to 32 bits would not
    // match on a 64-bit platform.
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(Queue.Post(SMessage{0, WM_USER + i, i, ~static_cast<uintptr_t>(i)}));
    ASSERT_TRUE(Queue.Post(SMessage{0, WM_QUIT, 0, 0}));
    SMessage Message;
    // Peeking with false leaves the message in place, so the count is still 4.
    EXPECT_TRUE(Queue.Peek(Message, false));
    EXPECT_EQ(WM_USER, Message.m_uiMessage);
    EXPECT_EQ(4u, Queue.GetCount());
    for (uint32_t i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(Queue.Get(Message));
        EXPECT_EQ(WM_USER + i, Message.m_uiMessage);
        EXPECT_EQ(i, Message.m_wParam);
        // Parameters are pointer-sized.
        EXPECT_EQ(~static_cast<uintptr_t>(i), Message.m_lParam);
    }
    // Get returns false for WM_QUIT but still fills in the message and removes it, so the queue is
    // empty afterwards.
    EXPECT_FALSE(Queue.Get(Message));
    EXPECT_EQ(WM_QUIT, Message.m_uiMessage);
    EXPECT_FALSE(Queue.Peek(Message, true));
    EXPECT_FALSE(Queue.Wait(0));
}

TEST(MessageQueueTest, AFullQueueRefusesThePostAndKeepsWhatItHas)
{
    CMessageQueue Queue;
    for (size_t i = 0; i < CMessageQueue::MAX_MESSAGES; ++i)
        ASSERT_TRUE(Queue.Post(SMessage{0, WM_USER, i, 0}));
    EXPECT_FALSE(Queue.Post(SMessage{0, WM_USER, 0, 0}));
    EXPECT_EQ(CMessageQueue::MAX_MESSAGES, Queue.GetCount());
    SMessage Message;
    // Taking one message out makes room for the next post.
    ASSERT_TRUE(Queue.Peek(Message, true));
    EXPECT_TRUE(Queue.Post(SMessage{0, WM_USER, 0, 0}));
}

TEST(MessageQueueTest, APostBeforeTheThreadsLoopStartsIsKept)
{
    // The thread's queue is made and bound by its owner before the thread takes any message.
    std::promise<uint32_t> ThreadId;
    std::promise<void> Go;
    std::shared_future<void> GoSignal = Go.get_future().share();
    auto Queue = std::make_shared<CMessageQueue>();
    std::atomic<uint32_t> uiReceived{0};
    std::thread Worker(
        [&]
        {
            ThreadId.set_value(GetCurrentThreadId());
            // Holds the worker back until both messages are posted, so they must be kept for a
            // loop that has not started.
            GoSignal.wait();
            SMessage Message;
            // WM_QUIT ends the loop before the store, so uiReceived keeps WM_USER + 2.
            while (Queue->Get(Message))
                uiReceived.store(Message.m_uiMessage);
        });
    const uint32_t uiThreadId = ThreadId.get_future().get();
    EXPECT_FALSE(CMessageQueue::PostThreadMessage(uiThreadId, WM_USER + 2, 0, 0));
    CMessageQueue::BindToThread(uiThreadId, Queue);
    EXPECT_TRUE(CMessageQueue::PostThreadMessage(uiThreadId, WM_USER + 2, 0, 0));
    EXPECT_TRUE(CMessageQueue::PostThreadMessage(uiThreadId, WM_QUIT, 0, 0));
    Go.set_value();
    Worker.join();
    EXPECT_EQ(WM_USER + 2, uiReceived.load());
    CMessageQueue::UnbindThread(uiThreadId);
    EXPECT_FALSE(CMessageQueue::PostThreadMessage(uiThreadId, WM_USER, 0, 0));
}

TEST(MessageQueueTest, WaitWakesForAPostFromAnotherThread)
{
    // Getting the queue here, before the poster starts, binds it to this thread; otherwise the
    // post could find no queue and be refused.
    std::shared_ptr<CMessageQueue> Queue = CMessageQueue::ForCurrentThread();
    EXPECT_EQ(Queue, CMessageQueue::ForCurrentThread());
    const uint32_t uiThreadId = GetCurrentThreadId();
    std::thread Poster([uiThreadId] { CMessageQueue::PostThreadMessage(uiThreadId, WM_USER + 9, 1, 2); });
    // The post may come before or during the wait; a message already queued must end it too, or
    // the test would hang.
    ASSERT_TRUE(Queue->Wait(CMessageQueue::INFINITE_WAIT));
    SMessage Message;
    ASSERT_TRUE(Queue->Peek(Message, true));
    EXPECT_EQ(WM_USER + 9, Message.m_uiMessage);
    Poster.join();
}

} // namespace tvx
