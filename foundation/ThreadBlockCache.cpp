/*
 * Free pushes a block on the head of its class's thread-local list and Allocate pops from there,
 * so the block freed last is handed out first. Both derive the class from the size alone, so Free
 * must be given a size of the class that was asked for. Cached blocks come from malloc, which is
 * why another thread may keep them or release them.
 */
#include "foundation/ThreadBlockCache.h"

#include <cstdint>
#include <cstdlib>

namespace tvx
{

namespace
{

#ifdef TVX_SANITIZE
constexpr bool KEEP_BLOCKS = false;
#else
constexpr bool KEEP_BLOCKS = true;
#endif

constexpr size_t CLASS_SIZE = 16;
constexpr size_t CLASS_COUNT = CThreadBlockCache::MAX_CACHED_SIZE / CLASS_SIZE;

struct SFreeBlock
{
    // The link lies in the freed block itself, overwriting its first bytes.
    SFreeBlock* m_pNext;
};

struct SThreadLists
{
    SFreeBlock* m_Heads[CLASS_COUNT] = {};
    uint32_t m_Counts[CLASS_COUNT] = {};

    ~SThreadLists()
    {
        for (SFreeBlock*& pHead : m_Heads)
        {
            while (pHead != nullptr)
            {
                SFreeBlock* pNext = pHead->m_pNext;
                std::free(pHead);
                pHead = pNext;
            }
        }
    }
};

thread_local SThreadLists t_Lists;

// The class of a size, and the size every block of that class has.
inline size_t GetClass(size_t iSize)
{
    // 1 to 16 bytes give class 0, 17 gives 1 and 256 gives 15; zero is singled out because iSize -
    // 1 would wrap.
    return iSize == 0 ? 0 : (iSize - 1) / CLASS_SIZE;
}

} // namespace

void* CThreadBlockCache::Allocate(size_t iSize) noexcept
{
    if (!KEEP_BLOCKS || iSize > MAX_CACHED_SIZE)
        return std::malloc(iSize == 0 ? 1 : iSize);
    const size_t iClass = GetClass(iSize);
    SThreadLists& Lists = t_Lists;
    SFreeBlock* pBlock = Lists.m_Heads[iClass];
    if (pBlock != nullptr)
    {
        Lists.m_Heads[iClass] = pBlock->m_pNext;
        --Lists.m_Counts[iClass];
        return pBlock;
    }
    // The full class size, since the block may come back for a larger size of its class: 20 bytes
    // take 32.
    return std::malloc((iClass + 1) * CLASS_SIZE);
}

void CThreadBlockCache::Free(void* pBlock, size_t iSize) noexcept
{
    if (pBlock == nullptr)
        return;
    if (!KEEP_BLOCKS || iSize > MAX_CACHED_SIZE)
    {
        std::free(pBlock);
        return;
    }
    const size_t iClass = GetClass(iSize);
    SThreadLists& Lists = t_Lists;
    if (Lists.m_Counts[iClass] >= MAX_CACHED_BLOCKS)
    {
        std::free(pBlock);
        return;
    }
    auto* pFree = static_cast<SFreeBlock*>(pBlock);
    pFree->m_pNext = Lists.m_Heads[iClass];
    Lists.m_Heads[iClass] = pFree;
    ++Lists.m_Counts[iClass];
}

} // namespace tvx
