/*
 * Checks the queue of commands waiting for a device: which queued command a newer one replaces or
 * cancels, in what order commands leave, and who holds the reference to the connection that asked.
 * Adding a command takes two calls by the caller: CheckIdenticalCommands erases a match and says
 * whether the new command is still needed, and Enqueue then appends it. Reference counts are
 * compared throughout, since a queued command keeps its connection alive until it is dequeued,
 * erased or destroyed with the queue.
 */
#include "manager/devices/CaptureDeviceCommandsQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "protocol/context/MessagingConnectionContext.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using CContextHolder = CStickyPtr<CMessagingConnectionContext>;

CContextHolder MakeContext()
{
    return CContextHolder(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
}

// Reads the count by taking a reference and giving it back, as Release returns what is left. The
// figure is steady only while no other thread touches the references. A context held by its test
// alone gives 1.
int32_t CountOf(CMessagingConnectionContext* pContext)
{
    pContext->AddRef();
    return pContext->Release();
}

// Fields not set here keep the structure's defaults, so two commands built with the same arguments
// match in everything the queue compares.
SCaptureDeviceCommand Command(int iType, int iDevice = 5)
{
    SCaptureDeviceCommand Result;
    Result.m_ectType = static_cast<ECommandType>(iType);
    Result.m_iDeviceID = iDevice;
    return Result;
}

// One coalescing case: a queued command from connection A, then a new one from A or B.
struct SCoalescingCase
{
    const char* m_szName;
    SCaptureDeviceCommand m_Queued;
    SCaptureDeviceCommand m_New;
    bool m_bNewFromOtherConnection;
    bool m_bQueuedErased;
    bool m_bMustQueue;
};

// Works on its own copy, so the base command stays unchanged. The plain function pointer accepts
// only lambdas that capture nothing.
SCaptureDeviceCommand With(SCaptureDeviceCommand Base, void (*pfnChange)(SCaptureDeviceCommand&))
{
    pfnChange(Base);
    return Base;
}

std::vector<SCoalescingCase> MakeCases()
{
    // Fills in the fields that tell one media channel from another, so a case can change a single
    // one and show whether that type compares it.
    auto Channel = [](int iType)
    {
        SCaptureDeviceCommand C = Command(iType);
        C.m_emtMediaType = static_cast<EMediaType>(1);
        C.m_iIndex = 2;
        C.m_emsdMediaStreamDestination = static_cast<EMediaStreamDestination>(1);
        return C;
    };
    auto Call = [](bool bEnable, const wchar_t* wszChain)
    {
        SCaptureDeviceCommand C = Command(98);
        C.m_bEnable = bEnable;
        C.m_wsMonitorsChain = wszChain;
        return C;
    };
    // Which fields must agree depends on the type. A start is matched only by the same connection,
    // while type 3 matches across connections. Type 56 ignores the index, so 2 and 9 still match;
    // type 12 compares it. For type 98 the chain decides: ending chain 3 cancels its queued call,
    // but ending chain 4 finds nothing to end and is not queued either.
    return {
        {"start then same start replaces", Channel(1), Channel(1), false, true, true},
        {"start then stop cancels both", Channel(1), Channel(2), false, true, false},
        {"stop from another connection", Channel(1), Channel(2), true, false, true},
        {"stop of another index", Channel(1),
         With(Channel(2), [](SCaptureDeviceCommand& C) { C.m_iIndex = 3; }), false, false, true},
        {"queued stop is no start", Channel(2), Channel(2), false, false, true},
        {"bit rate same channel and destination", Channel(3), Channel(3), true, true, true},
        {"bit rate other destination", Channel(3),
         With(Channel(3), [](SCaptureDeviceCommand& C)
              { C.m_emsdMediaStreamDestination = static_cast<EMediaStreamDestination>(2); }),
         false, false, true},
        {"bit rate other device", Channel(3),
         With(Channel(3), [](SCaptureDeviceCommand& C) { C.m_iDeviceID = 6; }), false, false, true},
        {"device-wide type", Command(7), Command(7), true, true, true},
        {"device-wide type differs", Command(7), Command(17), false, false, true},
        {"by index", With(Command(12), [](SCaptureDeviceCommand& C) { C.m_iIndex = 1; }),
         With(Command(12), [](SCaptureDeviceCommand& C) { C.m_iIndex = 1; }), false, true, true},
        {"by index differs", With(Command(12), [](SCaptureDeviceCommand& C) { C.m_iIndex = 1; }), Command(12),
         false, false, true},
        {"by media type", Channel(56), With(Channel(56), [](SCaptureDeviceCommand& C) { C.m_iIndex = 9; }),
         false, true, true},
        {"control differs", Channel(71),
         With(Channel(71), [](SCaptureDeviceCommand& C) { C.m_iControl = 1; }), false, false, true},
        {"control same", Channel(100), Channel(100), false, true, true},
        {"name same", With(Command(83), [](SCaptureDeviceCommand& C) { C.m_wsName = L"a"; }),
         With(Command(83), [](SCaptureDeviceCommand& C) { C.m_wsName = L"a"; }), false, true, true},
        {"name compares case", With(Command(94), [](SCaptureDeviceCommand& C) { C.m_wsName = L"a"; }),
         With(Command(94), [](SCaptureDeviceCommand& C) { C.m_wsName = L"A"; }), false, false, true},
        {"video channel", With(Command(84), [](SCaptureDeviceCommand& C) { C.m_iVideoChannel = 1; }),
         With(Command(84), [](SCaptureDeviceCommand& C) { C.m_iVideoChannel = 1; }), false, true, true},
        {"call ended by same chain", Call(true, L"3"), Call(false, L"3"), false, true, false},
        {"call renewed by same chain", Call(true, L"3"), Call(true, L"3"), false, true, true},
        {"call of another chain stays", Call(true, L"3"), Call(false, L"4"), false, false, false},
        {"type without a rule", Command(79), Command(79), false, false, true},
    };
}

TEST(CaptureDeviceCommandsQueueTest, CoalescingFollowsTheTable)
{
    CContextHolder A = MakeContext();
    CContextHolder B = MakeContext();
    for (const SCoalescingCase& Case : MakeCases())
    {
        SCOPED_TRACE(Case.m_szName);
        CCaptureDeviceCommandsQueue Queue;
        ASSERT_EQ(1, Queue.Enqueue(Case.m_Queued, A.Get()));
        // One reference belongs to the test's holder and one to the queued command.
        ASSERT_EQ(2, CountOf(A.Get()));
        bool bMustQueue = false;
        Queue.CheckIdenticalCommands(Case.m_New, Case.m_bNewFromOtherConnection ? B.Get() : A.Get(),
                                     &bMustQueue);
        EXPECT_EQ(Case.m_bMustQueue, bMustQueue);
        // The check never appends the new command itself, so the length is 0 after an erasure even
        // where the command must be queued.
        EXPECT_EQ(Case.m_bQueuedErased ? 0 : 1, Queue.GetLength());
        // An erased element gave back its reference.
        EXPECT_EQ(Case.m_bQueuedErased ? 1 : 2, CountOf(A.Get()));
    }
    // Commands left in a case's queue gave back their references when that queue was destroyed at
    // the end of its pass.
    EXPECT_EQ(1, CountOf(A.Get()));
}

// Enqueue does not coalesce, so two commands of type 3 can stand in the queue together. The newest
// matches both, though the bit rates differ, and erases only the one with bit rate 1. What remains
// is type 7, then bit rate 2, then the newest at the end.
TEST(CaptureDeviceCommandsQueueTest, OnlyTheFirstMatchIsErasedAndTheNewerGoesLast)
{
    CCaptureDeviceCommandsQueue Queue;
    SCaptureDeviceCommand First = Command(3);
    First.m_iBitrate = 1;
    SCaptureDeviceCommand Second = Command(3);
    Second.m_iBitrate = 2;
    Queue.Enqueue(First, nullptr);
    Queue.Enqueue(Command(7), nullptr);
    Queue.Enqueue(Second, nullptr);
    bool bMustQueue = false;
    SCaptureDeviceCommand Newest = Command(3);
    Newest.m_iBitrate = 3;
    Queue.CheckIdenticalCommands(Newest, nullptr, &bMustQueue);
    ASSERT_TRUE(bMustQueue);
    Queue.Enqueue(Newest, nullptr);

    std::vector<int> Order;
    SCaptureDeviceCommand Out;
    CMessagingConnectionContext* pConnection = nullptr;
    CContextHolder Holder;
    // Type 7 is recorded as 0 to tell it from the bit rates 1 to 3.
    while (Queue.Dequeue(Out, &pConnection, Holder))
        Order.push_back(Out.m_ectType == static_cast<ECommandType>(7) ? 0 : Out.m_iBitrate);
    EXPECT_EQ((std::vector<int>{0, 2, 3}), Order);
}

TEST(CaptureDeviceCommandsQueueTest, DequeueHandsTheReferenceToTheHolder)
{
    CContextHolder A = MakeContext();
    CCaptureDeviceCommandsQueue Queue;
    CContextHolder Holder = MakeContext();
    // Used only for comparison, while the holder still keeps that context alive.
    CMessagingConnectionContext* pOld = Holder.Get();
    CMessagingConnectionContext* pConnection = nullptr;
    SCaptureDeviceCommand Out;
    // Empty: false, the holder keeps what it held.
    EXPECT_FALSE(Queue.Dequeue(Out, &pConnection, Holder));
    EXPECT_EQ(pOld, Holder.Get());

    Queue.Enqueue(Command(3), A.Get());
    ASSERT_TRUE(Queue.Dequeue(Out, &pConnection, Holder));
    EXPECT_EQ(A.Get(), pConnection);
    EXPECT_EQ(A.Get(), Holder.Get());
    // The queue's reference has moved to the holder: the count is still 2, not 3, and the holder's
    // former context has been let go.
    EXPECT_EQ(2, CountOf(A.Get()));
    Holder = nullptr;
    EXPECT_EQ(1, CountOf(A.Get()));
}

// When a connection ends, its commands are erased except type 79, which stays in place but loses
// its connection. The result counts the erased ones only.
TEST(CaptureDeviceCommandsQueueTest, EndedConnectionKeepsOnlyItsTextMessages)
{
    CContextHolder A = MakeContext();
    CContextHolder B = MakeContext();
    {
        CCaptureDeviceCommandsQueue Queue;
        EXPECT_EQ(0, Queue.RemoveCommandsWithContext(nullptr));
        Queue.Enqueue(Command(79), A.Get());
        Queue.Enqueue(Command(3), A.Get());
        Queue.Enqueue(Command(3), B.Get());
        EXPECT_EQ(1, Queue.RemoveCommandsWithContext(A.Get()));
        // Both references to A are gone, from the erased command and from the one kept.
        EXPECT_EQ(1, CountOf(A.Get()));
        EXPECT_EQ(2, Queue.GetLength());

        SCaptureDeviceCommand Out;
        // Starts as A so that the null seen afterwards must have been written by Dequeue.
        CMessagingConnectionContext* pConnection = A.Get();
        CContextHolder Holder;
        ASSERT_TRUE(Queue.Dequeue(Out, &pConnection, Holder));
        EXPECT_EQ(static_cast<ECommandType>(79), Out.m_ectType);
        EXPECT_EQ(nullptr, pConnection);
        EXPECT_EQ(nullptr, Holder.Get());
        EXPECT_EQ(2, CountOf(B.Get()));
    }
    // Destruction released the last element's reference.
    EXPECT_EQ(1, CountOf(B.Get()));
}

// The test takes no lock of its own, so the queue has to guard itself. With one producer and one
// consumer the numbers must arrive without gaps and in order, although all the commands have the
// same type.
TEST(CaptureDeviceCommandsQueueTest, EnqueueAndDequeueOnTwoThreads)
{
    constexpr int COMMANDS = 2000;
    CContextHolder A = MakeContext();
    CCaptureDeviceCommandsQueue Queue;
    std::thread Producer(
        [&]
        {
            for (int i = 0; i < COMMANDS; ++i)
            {
                SCaptureDeviceCommand C = Command(13);
                C.m_iValue = i;
                Queue.Enqueue(C, A.Get());
            }
        });
    int iExpected = 0;
    while (iExpected < COMMANDS)
    {
        SCaptureDeviceCommand Out;
        CMessagingConnectionContext* pConnection = nullptr;
        // Declared inside the loop so that every pass gives its reference back before the next.
        CContextHolder Holder;
        if (Queue.Dequeue(Out, &pConnection, Holder))
        {
            ASSERT_EQ(iExpected, Out.m_iValue);
            ASSERT_EQ(A.Get(), pConnection);
            ++iExpected;
        }
        else
        {
            std::this_thread::yield();
        }
    }
    // The count is read only after the producer has ended. A result of 1 shows that all 2000
    // references taken by Enqueue were returned.
    Producer.join();
    EXPECT_EQ(1, CountOf(A.Get()));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
