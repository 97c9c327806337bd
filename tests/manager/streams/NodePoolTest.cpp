/*
 * Checks a fixed-size node pool and the standard-style allocator that draws on it. The first tests
 * take nodes straight from a pool and give them back by index, watching the in-use, peak and
 * failure counters. The later ones reach the pool through a map and through copied or rebound
 * allocators, which share it by reference count.
 */
#include <gtest/gtest.h>

#include <map>

#include "manager/streams/NodePool.h"
#include "manager/streams/PooledNodeAllocator.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Gives up the holder's reference through Release instead of deleting the pool. unique_ptr never
// calls its deleter on null, so a refused Create can be held too.
struct SPoolDeleter
{
    void operator()(CNodePool* pPool) const { pPool->Release(); }
};
using CPoolHolder = std::unique_ptr<CNodePool, SPoolDeleter>;

TEST(NodePoolTest, GivesEveryNodeThenNothingAndCountsTheFailure)
{
    CPoolHolder Pool(CNodePool::Create(3, 40, 8));
    ASSERT_NE(nullptr, Pool);
    void* apNodes[3] = {};
    for (void*& pNode : apNodes)
    {
        pNode = Pool->TakeNode();
        ASSERT_NE(nullptr, pNode);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pNode) % 8);
    }
    EXPECT_NE(apNodes[0], apNodes[1]);
    EXPECT_EQ(nullptr, Pool->TakeNode());
    EXPECT_EQ(1, Pool->GetFailedRequests());
    EXPECT_EQ(3, Pool->GetInUseCount());
    EXPECT_EQ(3, Pool->GetPeakInUse());

    // Nodes are given back by index, so the address is translated first; -1 would mean it is not a
    // node of this pool.
    const int32_t iIndex = Pool->GetNodeIndex(apNodes[1]);
    ASSERT_GE(iIndex, 0);
    Pool->ReleaseNode(iIndex);
    Pool->ReleaseNode(iIndex); // a second release changes nothing
    EXPECT_EQ(2, Pool->GetInUseCount());
    // The released node is the next one taken.
    EXPECT_EQ(apNodes[1], Pool->TakeNode());
    EXPECT_EQ(nullptr, Pool->TakeNode());
    EXPECT_EQ(2, Pool->GetFailedRequests());
    EXPECT_EQ(3, Pool->GetPeakInUse());
}

TEST(NodePoolTest, IgnoresIndexesAndAddressesOutsideItsArray)
{
    CPoolHolder Pool(CNodePool::Create(2, 24, 8));
    ASSERT_NE(nullptr, Pool);
    Pool->ReleaseNode(0); // nothing in use
    void* pNode = Pool->TakeNode();
    // In a pool of two the valid indexes are 0 and 1, so -1 and 2 lie just past either end.
    for (int32_t iIndex : {-1, 2, 1000})
    {
        Pool->ReleaseNode(iIndex);
    }
    Pool->ReleaseNode(1); // not in use
    EXPECT_EQ(1, Pool->GetInUseCount());
    int iOutside = 0;
    EXPECT_EQ(-1, Pool->GetNodeIndex(&iOutside));
    // An address inside a node does not count, only a node's first byte.
    EXPECT_EQ(-1, Pool->GetNodeIndex(static_cast<char*>(pNode) + 1));
    EXPECT_EQ(0, Pool->GetNodeIndex(pNode));
}

TEST(NodePoolTest, RefusesImpossibleShapes)
{
    EXPECT_EQ(nullptr, CNodePool::Create(0, 16, 8));
    EXPECT_EQ(nullptr, CNodePool::Create(4, 0, 8));
    // An alignment must be a power of two, which 3 is not.
    EXPECT_EQ(nullptr, CNodePool::Create(4, 16, 3));
}

using CPooledMap = std::map<int, int, std::less<int>, CPooledNodeAllocator<std::pair<const int, int>>>;

TEST(PooledNodeAllocatorTest, AMapTakesItsNodesFromOnePoolMadeAtTheFirstInsert)
{
    CPooledMap Map(std::less<int>(), CPooledMap::allocator_type(5));
    EXPECT_EQ(nullptr, Map.get_allocator().GetPool());
    for (int i = 0; i < 5; ++i)
    {
        Map.emplace(i, i * 10);
    }
    // The allocator returned here is a temporary; the pointer stays usable because the map's own
    // allocator still holds the pool.
    const CNodePool* pPool = Map.get_allocator().GetPool();
    ASSERT_NE(nullptr, pPool);
    EXPECT_EQ(5, pPool->GetInUseCount());
    Map.erase(2);
    Map.erase(3);
    EXPECT_EQ(3, pPool->GetInUseCount());
    Map.emplace(7, 70);
    EXPECT_EQ(4, pPool->GetInUseCount());
    // In use went 5, 3, 4, so the peak stays at 5.
    EXPECT_EQ(5, pPool->GetPeakInUse());
    EXPECT_EQ(0, pPool->GetFailedRequests());
    Map.clear();
    EXPECT_EQ(0, pPool->GetInUseCount());
}

TEST(PooledNodeAllocatorTest, CopiesShareThePoolAndTheLastOneFreesIt)
{
    CPooledNodeAllocator<long> First(4);
    long* pNode = First.Allocate(1);
    ASSERT_NE(nullptr, pNode);
    // This raw pointer holds no reference; First must outlive its use.
    CNodePool* pPool = First.GetPool();
    {
        CPooledNodeAllocator<long> Copy(First);
        CPooledNodeAllocator<char> Rebound(First);
        EXPECT_EQ(pPool, Copy.GetPool());
        EXPECT_EQ(pPool, Rebound.GetPool());
        // First, Copy and Rebound hold one each; the rebound type does not matter.
        EXPECT_EQ(3, pPool->GetReferenceCount());
        EXPECT_TRUE(Copy == First);
        Copy.Deallocate(pNode);
        EXPECT_EQ(0, pPool->GetInUseCount());
    }
    EXPECT_EQ(1, pPool->GetReferenceCount());
    // Only single nodes are served, and nothing larger than the pool's nodes.
    EXPECT_EQ(nullptr, First.Allocate(2));
    CPooledNodeAllocator<char[64]> Larger(First);
    EXPECT_EQ(nullptr, Larger.Allocate(1));
    // A pointer that is not one of its nodes is ignored.
    long lOutside = 0;
    First.Deallocate(&lOutside);
    EXPECT_EQ(0, pPool->GetInUseCount());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
