#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ThreadBlockCache.h"
#include "foundation/ThreadCachedAllocator.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(ThreadBlockCacheTest, EverySizeGetsAWholeAlignedBlockThatIsReused)
{
    for (const size_t iSize : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(255),
                               size_t(256), size_t(257), size_t(4096)})
    {
        std::vector<void*> Blocks;
        for (int i = 0; i < 50; ++i)
        {
            void* pBlock = CThreadBlockCache::Allocate(iSize);
            ASSERT_NE(pBlock, nullptr) << iSize;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(pBlock) % alignof(std::max_align_t), 0u) << iSize;
            std::memset(pBlock, 0xA5, iSize);
            Blocks.push_back(pBlock);
        }
        for (void* pBlock : Blocks)
            CThreadBlockCache::Free(pBlock, iSize);
        // Taken again (from the lists where blocks are kept) and written whole once more.
        for (void*& pBlock : Blocks)
        {
            pBlock = CThreadBlockCache::Allocate(iSize);
            ASSERT_NE(pBlock, nullptr);
            std::memset(pBlock, 0x5A, iSize);
        }
        for (void* pBlock : Blocks)
            CThreadBlockCache::Free(pBlock, iSize);
    }
    CThreadBlockCache::Free(nullptr, 16);
}

TEST(ThreadBlockCacheTest, BlocksFreedOnAnotherThreadAndBeyondTheListLimitAreKeptSafe)
{
    // More blocks than a list keeps, taken here and freed by a thread that then ends (its lists go back
    // to the heap), then a map whose nodes are freed by yet another thread.
    std::vector<void*> Blocks;
    for (size_t i = 0; i < CThreadBlockCache::MAX_CACHED_BLOCKS + 100; ++i)
        Blocks.push_back(CThreadBlockCache::Allocate(48));
    std::thread Freer(
        [&Blocks]
        {
            for (void* pBlock : Blocks)
                CThreadBlockCache::Free(pBlock, 48);
        });
    Freer.join();

    using CMap =
        std::map<std::string, int, std::less<>, CThreadCachedAllocator<std::pair<const std::string, int>>>;
    auto* pMap = new CMap();
    for (int i = 0; i < 1000; ++i)
        (*pMap)[std::to_string(i)] = i;
    EXPECT_EQ(pMap->size(), 1000u);
    EXPECT_EQ(pMap->at("999"), 999);
    std::thread Destroyer([pMap] { delete pMap; });
    Destroyer.join();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
