/*
 * Holds the slow paths of an arena with three sources of memory: free lists of power-of-two
 * blocks, the unused end of the current chunk, and large blocks with a malloc of their own.
 * FreeSlowly returns large blocks to the heap at once, but small ones only go to a free list, as
 * their chunk lives on. The size picks the path both ways, so a block must be freed with a size
 * that leads back to its source.
 */
#include "foundation/XmlArena.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace tvx
{

CXmlArena::~CXmlArena()
{
    SChunk* pChunk = m_pChunks;
    while (pChunk != nullptr)
    {
        SChunk* pNext = pChunk->m_pNext;
        std::free(pChunk);
        pChunk = pNext;
    }
    SLargeBlock* pLarge = m_pLargeBlocks;
    while (pLarge != nullptr)
    {
        SLargeBlock* pNext = pLarge->m_pNext;
        std::free(pLarge);
        pLarge = pNext;
    }
}

// Blocks keep their addresses but change owner: afterwards they must be freed through the other
// arena, whose list heads now track them.
void CXmlArena::Swap(CXmlArena& Other)
{
    for (int i = 0; i < SIZE_CLASS_COUNT; ++i)
        std::swap(m_FreeLists[i], Other.m_FreeLists[i]);
    std::swap(m_pChunks, Other.m_pChunks);
    std::swap(m_pChunkCursor, Other.m_pChunkCursor);
    std::swap(m_pChunkEnd, Other.m_pChunkEnd);
    std::swap(m_pLargeBlocks, Other.m_pLargeBlocks);
}

void* CXmlArena::AllocateSlowly(size_t iSize)
{
    if (iSize == 0)
        return Allocate(1);
    if (iSize > MAX_BLOCK_SIZE)
        return nullptr;
    if (SEPARATE_BLOCKS || iSize > LARGEST_CLASS_SIZE)
    {
        auto* pLarge = static_cast<SLargeBlock*>(std::malloc(sizeof(SLargeBlock) + iSize));
        if (pLarge == nullptr)
            return nullptr;
        pLarge->m_pPrevious = nullptr;
        pLarge->m_pNext = m_pLargeBlocks;
        pLarge->m_iSize = iSize;
        if (m_pLargeBlocks != nullptr)
            m_pLargeBlocks->m_pPrevious = pLarge;
        m_pLargeBlocks = pLarge;
        // The caller gets the memory just behind the header; FreeSlowly steps back by one header
        // to find it.
        return pLarge + 1;
    }
    // A small block lands here only when its free list is empty and the current chunk is too short
    // (Allocate tried both): the rest of the chunk goes to the free lists so that nothing is wasted.
    const size_t iBlockSize = size_t(16) << GetSizeClass(iSize);
    // Cuts the largest class that fits each time: 48 bytes become a block of 32 and one of 16. A
    // remainder below 16, which AllocatePacked's steps of 8 can leave, stays unused.
    while (m_pChunkCursor != nullptr && m_pChunkEnd - m_pChunkCursor >= 16)
    {
        size_t iRest = size_t(m_pChunkEnd - m_pChunkCursor);
        int iRestClass = SIZE_CLASS_COUNT - 1;
        while ((size_t(16) << iRestClass) > iRest)
            --iRestClass;
        auto* pBlock = reinterpret_cast<SFreeBlock*>(m_pChunkCursor);
        pBlock->m_pNext = m_FreeLists[iRestClass];
        m_FreeLists[iRestClass] = pBlock;
        m_pChunkCursor += size_t(16) << iRestClass;
    }
    auto* pChunk = static_cast<SChunk*>(std::malloc(CHUNK_SIZE));
    if (pChunk == nullptr)
        return nullptr;
    pChunk->m_pNext = m_pChunks;
    m_pChunks = pChunk;
    m_pChunkCursor = reinterpret_cast<char*>(pChunk + 1);
    m_pChunkEnd = reinterpret_cast<char*>(pChunk) + CHUNK_SIZE;
    void* pBlock = m_pChunkCursor;
    // Taken without a check, so CHUNK_SIZE must hold the header and a block of the largest class.
    m_pChunkCursor += iBlockSize;
    return pBlock;
}

void* CXmlArena::AllocatePacked(size_t iSize)
{
    // Rounds to 8 instead of a full class: 20 bytes take 24, not 32. A block cut here can thus be
    // smaller than its class and must not enter a free list as a full one.
    iSize = (iSize + 7) & ~size_t(7);
    if (SEPARATE_BLOCKS || iSize > LARGEST_CLASS_SIZE)
        return Allocate(iSize);
    if (size_t(m_pChunkEnd - m_pChunkCursor) < iSize)
        return Allocate(iSize);
    void* pBlock = m_pChunkCursor;
    m_pChunkCursor += iSize;
    return pBlock;
}

void CXmlArena::FreeSlowly(void* pBlock, size_t iSize)
{
    if (pBlock == nullptr)
        return;
    if (iSize == 0)
        iSize = 1;
    if (SEPARATE_BLOCKS || iSize > LARGEST_CLASS_SIZE)
    {
        SLargeBlock* pLarge = static_cast<SLargeBlock*>(pBlock) - 1;
        // A block without a predecessor is the head of the list, so the head itself moves on.
        if (pLarge->m_pPrevious != nullptr)
            pLarge->m_pPrevious->m_pNext = pLarge->m_pNext;
        else
            m_pLargeBlocks = pLarge->m_pNext;
        if (pLarge->m_pNext != nullptr)
            pLarge->m_pNext->m_pPrevious = pLarge->m_pPrevious;
        std::free(pLarge);
        return;
    }
    const int iClass = GetSizeClass(iSize);
    auto* pFree = static_cast<SFreeBlock*>(pBlock);
    pFree->m_pNext = m_FreeLists[iClass];
    m_FreeLists[iClass] = pFree;
}

} // namespace tvx
