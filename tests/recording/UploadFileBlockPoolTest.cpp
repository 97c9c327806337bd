// The upload block window: slots, the list in use in sending order, the marks of blocks presumed
// lost, and the packets the blocks let go of (at once, or after their send completes).
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/MutualExclusionLock.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "recording/UploadFileBlockPool.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

class UploadFileBlockPoolTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_Pool.Allocate()); }

    // A block at the offset carrying a pool packet that is sent and kept ("Reserved"), as the
    // agent leaves a block whose send completed.
    SUploadFileBlock* Sent(uint64_t ui64Offset, int32_t iSize = 1000)
    {
        SUploadFileBlock* pBlock = m_Window.AllocateBlock(ui64Offset);
        EXPECT_NE(nullptr, pBlock);
        if (pBlock == nullptr)
            return nullptr;
        SBinaryPacketFields* pPacket = m_Pool.GetPacket();
        EXPECT_NE(nullptr, pPacket);
        pPacket->m_ppsPoolStatus = eppsReserved;
        pBlock->m_pPacket = pPacket;
        pBlock->m_iSize = iSize;
        return pBlock;
    }
    std::vector<uint64_t> InUse()
    {
        std::vector<uint64_t> Offsets;
        for (SUploadFileBlock* p = m_Window.GetOldest(); p != nullptr; p = m_Window.NextInUse(p))
            Offsets.push_back(p->m_ui64Offset);
        return Offsets;
    }

    BinaryPacketsPool m_Pool{32};
    CUploadFileBlockPool m_Window{nullptr};
};

TEST_F(UploadFileBlockPoolTest, SixtyFourSlotsThenNoneAndAResetStartsAtSlotZero)
{
    for (int i = 0; i < CUploadFileBlockPool::CAPACITY; ++i)
        ASSERT_NE(nullptr, m_Window.AllocateBlock(static_cast<uint64_t>(i) * 1000)) << i;
    EXPECT_EQ(nullptr, m_Window.AllocateBlock(64000));
    EXPECT_EQ(64, m_Window.GetCountInUse());
    // A released slot is the next one taken.
    m_Window.ReleaseBlock(m_Window.GetSlot(17));
    SUploadFileBlock* pAgain = m_Window.AllocateBlock(99000);
    ASSERT_NE(nullptr, pAgain);
    EXPECT_EQ(17, pAgain->m_iIndex);
    EXPECT_EQ(99000u, InUse().back());
    m_Window.Reset();
    EXPECT_EQ(0, m_Window.GetCountInUse());
    SUploadFileBlock* pFirst = m_Window.AllocateBlock(5);
    ASSERT_NE(nullptr, pFirst);
    EXPECT_EQ(0, pFirst->m_iIndex);
}

TEST_F(UploadFileBlockPoolTest, AcknowledgementsReleaseTheirBlockAndMarkOlderLowerOnes)
{
    struct SCase
    {
        std::vector<uint64_t> Sent;
        std::vector<uint64_t> Acknowledged;
        std::vector<bool> Results;
        std::vector<uint64_t> Left;
        int32_t iMarked;
        // The order in which the marked blocks come back for resending.
        std::vector<uint64_t> Resends;
    };
    const SCase Cases[] = {
        // 2000 acknowledged: 0 and 1000 are presumed lost and go first, oldest first.
        {{0, 1000, 2000}, {2000}, {true}, {0, 1000}, 2, {0, 1000}},
        // An offset no block has marks the older lower blocks and releases nothing.
        {{0, 1000, 2000}, {1500}, {false}, {0, 1000, 2000}, 2, {0, 1000}},
        // Twice the same offset: released once.
        {{0, 1000}, {0, 0}, {true, false}, {1000}, 0, {}},
        // A higher block met first ends the marking (a resent block moved to the newest end).
        {{3000, 1000, 2000}, {2000}, {true}, {3000, 1000}, 0, {}},
        // In order: nothing is marked.
        {{0, 1000, 2000}, {0, 1000, 2000}, {true, true, true}, {}, 0, {}},
    };
    for (const SCase& Case : Cases)
    {
        m_Window.Reset();
        for (uint64_t ui64Offset : Case.Sent)
            Sent(ui64Offset);
        for (size_t i = 0; i < Case.Acknowledged.size(); ++i)
            EXPECT_EQ(Case.Results[i], m_Window.AcknowledgeBlock(Case.Acknowledged[i])) << i;
        EXPECT_EQ(Case.Left, InUse());
        EXPECT_EQ(Case.iMarked, m_Window.GetMarkedCount());
        std::vector<uint64_t> Resends;
        while (SUploadFileBlock* pBlock = m_Window.FindBlockToResend())
        {
            Resends.push_back(pBlock->m_ui64Offset);
            // The agent sends it: the mark goes, and the block is now the newest.
            m_Window.UnmarkBlock(pBlock);
            EXPECT_EQ(pBlock->m_ui64Offset, InUse().back());
        }
        EXPECT_EQ(Case.Resends, Resends);
    }
    m_Window.Reset();
    EXPECT_EQ(32, m_Pool.GetAvailableCount());
}

TEST_F(UploadFileBlockPoolTest, BlocksInFlightAreNotMarked)
{
    SUploadFileBlock* pZero = Sent(0);
    Sent(1000);
    pZero->m_pPacket->m_bInTransit = true;
    EXPECT_TRUE(m_Window.AcknowledgeBlock(1000));
    EXPECT_EQ(0, m_Window.GetMarkedCount());
    pZero->m_pPacket->m_bInTransit = false;
    // A block without a packet has nothing to send again either.
    SUploadFileBlock* pBare = m_Window.AllocateBlock(2000);
    Sent(3000);
    EXPECT_TRUE(m_Window.AcknowledgeBlock(3000));
    EXPECT_TRUE(pZero->m_bMarked);
    EXPECT_FALSE(pBare->m_bMarked);
    EXPECT_EQ(1, m_Window.GetMarkedCount());
}

TEST_F(UploadFileBlockPoolTest, RetainRangeKeepsAndMarksTheBlocksWhollyInside)
{
    struct SCase
    {
        uint64_t ui64Offset;
        uint64_t ui64Count;
        std::vector<uint64_t> Kept;
    };
    const SCase Cases[] = {
        {1000, 2000, {1000, 2000}},
        {1500, 3000, {2000, 3000}},
        {0, 0, {}},
        // Blocks that start past the range's end go, however far past it they lie.
        {0, 2000, {0, 1000}},
        {1000, 1000, {1000}},
        {0, 999, {}},
        // A count reaching past the top of the offsets keeps everything from the offset on.
        {2000, UINT64_MAX, {2000, 3000}},
        {UINT64_MAX, UINT64_MAX, {}},
    };
    for (const SCase& Case : Cases)
    {
        m_Window.Reset();
        for (uint64_t ui64Offset : {0, 1000, 2000, 3000})
            Sent(ui64Offset);
        int32_t iReleased = -1;
        int32_t iKept = -1;
        m_Window.RetainRange(Case.ui64Offset, Case.ui64Count, iReleased, iKept);
        EXPECT_EQ(Case.Kept, InUse()) << Case.ui64Offset << "+" << Case.ui64Count;
        EXPECT_EQ(static_cast<int32_t>(Case.Kept.size()), iKept);
        EXPECT_EQ(4 - iKept, iReleased);
        EXPECT_EQ(iKept, m_Window.GetMarkedCount());
    }
    m_Window.Reset();
    EXPECT_EQ(32, m_Pool.GetAvailableCount());
}

TEST_F(UploadFileBlockPoolTest, APacketBeingSentGoesBackOnlyWhenItsSendCompletes)
{
    SUploadFileBlock* pBlock = Sent(0);
    SBinaryPacketFields* pPacket = pBlock->m_pPacket;
    {
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        pPacket->m_ppsPoolStatus = eppsSendReserved;
        pPacket->m_iPendingSends = 1;
        pPacket->m_bInTransit = true;
        pPacket->m_pCompletionHandler = pBlock;
    }
    const int32_t iFree = m_Pool.GetAvailableCount();
    m_Window.ReleaseBlock(pBlock);
    EXPECT_EQ(nullptr, pBlock->m_pPacket);
    EXPECT_EQ(iFree, m_Pool.GetAvailableCount());
    EXPECT_EQ(eppsSendOnce, pPacket->m_ppsPoolStatus);
    // The transport finishes: the packet reports to its (released) block and goes back.
    EXPECT_TRUE(pPacket->HandleDataTransport(nullptr, 0, 0));
    EXPECT_EQ(iFree + 1, m_Pool.GetAvailableCount());
    // A packet that is only kept goes back at once.
    SUploadFileBlock* pKept = Sent(1000);
    m_Window.ReleaseBlock(pKept);
    EXPECT_EQ(iFree + 1, m_Pool.GetAvailableCount());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
