/*
 * Exercises a fixed-size pool of message records by taking, returning and counting them. The
 * constructor's flag chooses how a record is found: with true only the next one in ring order may
 * be lent, with false the search moves on to a free one. Failed takes add to a counter, and
 * returns that do not belong leave the counts as they were.
 */
#include "protocol/context/QueuedMessagesPool.h"

#include <gtest/gtest.h>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(QueuedMessagesPoolTest, StrictPoolLendsInRingOrderOnly)
{
    CQueuedMessagesPool Pool(true);
    SQueuedMessage* apTaken[CQueuedMessagesPool::RECORD_COUNT];
    for (int i = 0; i < CQueuedMessagesPool::RECORD_COUNT; ++i)
    {
        apTaken[i] = Pool.TakeRecord();
        ASSERT_NE(nullptr, apTaken[i]);
        if (i > 0)
        {
            // In a new pool the ring runs through adjacent records, so consecutive takes lie one
            // record apart.
            EXPECT_EQ(apTaken[i - 1] + 1, apTaken[i]);
        }
    }
    EXPECT_EQ(nullptr, Pool.TakeRecord());
    EXPECT_EQ(1, Pool.GetFailureCount());

    // The next in ring order is the first; a free record elsewhere does not help.
    Pool.ReturnRecord(apTaken[5]);
    EXPECT_EQ(nullptr, Pool.TakeRecord());
    EXPECT_EQ(2, Pool.GetFailureCount());
    Pool.ReturnRecord(apTaken[0]);
    EXPECT_EQ(apTaken[0], Pool.TakeRecord());
    EXPECT_EQ(CQueuedMessagesPool::RECORD_COUNT, Pool.GetPeakInUse());
}

TEST(QueuedMessagesPoolTest, LenientPoolTakesTheNextFreeRecord)
{
    CQueuedMessagesPool Pool(false);
    SQueuedMessage* pFirst = Pool.TakeRecord();
    SQueuedMessage* pSecond = Pool.TakeRecord();
    ASSERT_NE(nullptr, pSecond);
    for (int i = 2; i < CQueuedMessagesPool::RECORD_COUNT; ++i)
        ASSERT_NE(nullptr, Pool.TakeRecord());
    // The pool is fully lent and the ring points at pFirst, still in use, so this take has to skip
    // it.
    Pool.ReturnRecord(pSecond);
    EXPECT_EQ(pSecond, Pool.TakeRecord());
    Pool.ReturnRecord(pFirst);
    EXPECT_EQ(pFirst, Pool.TakeRecord());
    EXPECT_EQ(0, Pool.GetFailureCount());
}

TEST(QueuedMessagesPoolTest, ReturnsOfForeignOrFreeRecordsChangeNothing)
{
    CQueuedMessagesPool Pool(true);
    CQueuedMessagesPool Other(true);
    SQueuedMessage* pRecord = Pool.TakeRecord();
    SQueuedMessage Outside;
    Pool.ReturnRecord(&Outside);
    Pool.ReturnRecord(Other.TakeRecord());
    Pool.ReturnRecord(nullptr);
    EXPECT_EQ(1, Pool.GetInUseCount());
    Pool.ReturnRecord(pRecord);
    // The second return finds the record already free; counting it again would take the in-use
    // count below 0.
    Pool.ReturnRecord(pRecord);
    EXPECT_EQ(0, Pool.GetInUseCount());
    EXPECT_EQ(CQueuedMessagesPool::RECORD_COUNT, Pool.GetFreeCount());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
