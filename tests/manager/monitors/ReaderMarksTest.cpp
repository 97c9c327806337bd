#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "manager/monitors/ReaderMarks.h"
#include "platform/os/ProcessWriteBuffers.h"
#include "tests/manager/AtThreadEnd.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Steps two threads through a sequence: each waits for the other to reach a step.
class CSteps
{
public:
    void Reach(int iStep)
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_iStep = iStep;
        m_Changed.notify_all();
    }
    void WaitFor(int iStep)
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        m_Changed.wait(Lock, [&] { return m_iStep >= iStep; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_iStep = 0;
};

struct SObject
{
    int m_iValue = 0;
};

bool MarkedAfterBarrier(const void* pObject)
{
    FlushProcessWriteBuffers();
    return CReaderMarks::IsMarked(pObject);
}

// A writer sees another thread's mark from the moment Mark returned until Unmark.
TEST(ReaderMarksTest, AWriterSeesAReadersMarkUntilItIsTaken)
{
    if (!IsProcessBarrierExpedited())
        GTEST_SKIP() << "no expedited process-wide barrier here: marks are never made";
    SObject First;
    SObject Second;
    std::atomic<const SObject*> Source{&First};
    CSteps Reader;
    CSteps Writer;
    std::thread Thread(
        [&]
        {
            const SObject* pRead = nullptr;
            const int iSlot = CReaderMarks::Mark(Source, &pRead);
            EXPECT_EQ(0, iSlot);
            EXPECT_EQ(&First, pRead);
            Reader.Reach(1);
            Writer.WaitFor(1);
            CReaderMarks::Unmark(iSlot);
            Reader.Reach(2);
        });
    Reader.WaitFor(1);
    Source.store(&Second);
    EXPECT_TRUE(MarkedAfterBarrier(&First));
    EXPECT_FALSE(MarkedAfterBarrier(&Second));
    Writer.Reach(1);
    Reader.WaitFor(2);
    EXPECT_FALSE(MarkedAfterBarrier(&First));
    Thread.join();
}

// Marks nest to the depth, each on its own object; one more answers -1; taken in reverse, none stays.
TEST(ReaderMarksTest, MarksNestToTheDepthAndNoFurther)
{
    if (!IsProcessBarrierExpedited())
        GTEST_SKIP() << "no expedited process-wide barrier here: marks are never made";
    SObject aObjects[CReaderMarks::MAX_DEPTH + 1];
    std::atomic<const SObject*> Source{nullptr};
    int aiSlots[CReaderMarks::MAX_DEPTH];
    for (int i = 0; i < CReaderMarks::MAX_DEPTH; ++i)
    {
        Source.store(&aObjects[i]);
        const SObject* pRead = nullptr;
        aiSlots[i] = CReaderMarks::Mark(Source, &pRead);
        EXPECT_EQ(i, aiSlots[i]);
        EXPECT_EQ(&aObjects[i], pRead);
    }
    Source.store(&aObjects[CReaderMarks::MAX_DEPTH]);
    const SObject* pRead = nullptr;
    EXPECT_EQ(-1, CReaderMarks::Mark(Source, &pRead));
    for (int i = 0; i < CReaderMarks::MAX_DEPTH; ++i)
        EXPECT_TRUE(MarkedAfterBarrier(&aObjects[i])) << i;
    EXPECT_FALSE(MarkedAfterBarrier(&aObjects[CReaderMarks::MAX_DEPTH]));
    for (int i = CReaderMarks::MAX_DEPTH - 1; i >= 0; --i)
        CReaderMarks::Unmark(aiSlots[i]);
    for (const SObject& Object : aObjects)
        EXPECT_FALSE(MarkedAfterBarrier(&Object));
    // The slots are free again.
    const int iSlot = CReaderMarks::Mark(Source, &pRead);
    EXPECT_EQ(0, iSlot);
    CReaderMarks::Unmark(iSlot);
}

// A read from a thread-local destructor that runs after the thread gave its record back gets no
// mark (the caller reads another way) and leaves nothing marked for the record's next owner.
TEST(ReaderMarksTest, AReadAfterTheThreadGaveItsRecordBackGetsNoMark)
{
    SObject Object;
    std::atomic<const SObject*> Source{&Object};
    std::atomic<int> iLateSlot{100};
    std::thread Thread(
        [&]
        {
            // Built before the thread's record, so destroyed after it.
            thread_local test::SAtThreadEnd AtEnd;
            AtEnd.m_Function = [&]
            {
                const SObject* pRead = nullptr;
                iLateSlot = CReaderMarks::Mark(Source, &pRead);
            };
            const SObject* pRead = nullptr;
            const int iSlot = CReaderMarks::Mark(Source, &pRead);
            if (iSlot >= 0)
                CReaderMarks::Unmark(iSlot);
        });
    Thread.join();
    EXPECT_EQ(-1, iLateSlot.load());
    EXPECT_FALSE(MarkedAfterBarrier(&Object));
    // A later thread takes the record given back and marks as usual.
    std::thread Later(
        [&]
        {
            const SObject* pRead = nullptr;
            const int iSlot = CReaderMarks::Mark(Source, &pRead);
            EXPECT_EQ(IsProcessBarrierExpedited() ? 0 : -1, iSlot);
            EXPECT_EQ(IsProcessBarrierExpedited(), MarkedAfterBarrier(&Object));
            if (iSlot >= 0)
                CReaderMarks::Unmark(iSlot);
        });
    Later.join();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
