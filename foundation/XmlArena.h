// The memory of one XML tree: elements, names, attribute tables and texts of a tree come from its arena.
//
// Contract: Allocate returns memory for at least the asked number of bytes, aligned for any element
// record; Free gives a block back with the same size that was asked for it, and the block is reused by
// later allocations of its size class. Blocks up to 4,096 bytes are carved from 64 KB chunks and kept on
// per-class free lists; larger ones come from the heap and are linked so that the arena can free them.
// Destroying the arena frees every block at once, which is why destroying a tree needs no walk over its
// elements. An allocation that cannot be satisfied returns null.
//
// Threads: none; the arena belongs to its tree and is used by one thread at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace tvx
{

class CXmlArena
{
public:
    CXmlArena() = default;
    ~CXmlArena();
    CXmlArena(const CXmlArena&) = delete;
    CXmlArena& operator=(const CXmlArena&) = delete;

    // Exchanges everything the two arenas hold.
    void Swap(CXmlArena& Other);

    // Small blocks from a free list or the current chunk inline: a tree asks for several per element.
    void* Allocate(size_t iSize)
    {
        if (!SEPARATE_BLOCKS && iSize - 1 < LARGEST_CLASS_SIZE)
        {
            const int iClass = GetSizeClass(iSize);
            SFreeBlock* pFree = m_FreeLists[iClass];
            if (pFree != nullptr)
            {
                m_FreeLists[iClass] = pFree->m_pNext;
                return pFree;
            }
            const size_t iBlockSize = size_t(16) << iClass;
            if (size_t(m_pChunkEnd - m_pChunkCursor) >= iBlockSize)
            {
                void* pBlock = m_pChunkCursor;
                m_pChunkCursor += iBlockSize;
                return pBlock;
            }
        }
        return AllocateSlowly(iSize);
    }
    void Free(void* pBlock, size_t iSize)
    {
        if (!SEPARATE_BLOCKS && pBlock != nullptr && iSize - 1 < LARGEST_CLASS_SIZE)
        {
            auto* pFree = static_cast<SFreeBlock*>(pBlock);
            const int iClass = GetSizeClass(iSize);
            pFree->m_pNext = m_FreeLists[iClass];
            m_FreeLists[iClass] = pFree;
            return;
        }
        FreeSlowly(pBlock, iSize);
    }
    // A block of exactly iSize bytes (rounded to 8) cut from the current chunk, for texts the parser
    // builds once. Such a block is never given back one by one: it lives as long as the arena.
    void* AllocatePacked(size_t iSize);

    // The size actually reserved for a request, so that growing strings can use the whole block.
    static size_t GetBlockSize(size_t iSize)
    {
        if (SEPARATE_BLOCKS || iSize > LARGEST_CLASS_SIZE)
            return iSize;
        return size_t(16) << GetSizeClass(iSize);
    }

    // The largest single request the arena serves; a tree refuses texts longer than this.
    static constexpr size_t MAX_BLOCK_SIZE = size_t(1) << 31;

private:
    // Sanitizer builds give every block its own heap allocation so that the address sanitizer sees each
    // use after a free or beyond an end.
#ifdef TVX_SANITIZE
    static constexpr bool SEPARATE_BLOCKS = true;
#else
    static constexpr bool SEPARATE_BLOCKS = false;
#endif
    static constexpr int SIZE_CLASS_COUNT = 9; // 16, 32, ..., 4,096 bytes
    static constexpr size_t LARGEST_CLASS_SIZE = 4096;
    static constexpr size_t CHUNK_SIZE = 65536;

    struct SFreeBlock
    {
        SFreeBlock* m_pNext;
    };
    struct SLargeBlock
    {
        SLargeBlock* m_pPrevious;
        SLargeBlock* m_pNext;
        size_t m_iSize;
        size_t m_iPadding;
    };
    struct SChunk
    {
        SChunk* m_pNext;
        size_t m_iPadding;
    };

    // The smallest power of two from 16 up that holds iSize.
    static int GetSizeClass(size_t iSize)
    {
        return iSize <= 16 ? 0 : static_cast<int>(std::bit_width(iSize - 1)) - 4;
    }
    void* AllocateSlowly(size_t iSize);
    void FreeSlowly(void* pBlock, size_t iSize);

    SFreeBlock* m_FreeLists[SIZE_CLASS_COUNT] = {};
    SChunk* m_pChunks = nullptr;
    char* m_pChunkCursor = nullptr;
    char* m_pChunkEnd = nullptr;
    SLargeBlock* m_pLargeBlocks = nullptr;
};

} // namespace tvx
