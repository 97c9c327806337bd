// CUploadFileBlockPool: the block window of a binary file upload: 64 slots, a free list and the
// list of blocks in use in sending order (oldest first), with the blocks presumed lost marked for
// sending again.
//
// Contract: AllocateBlock takes the first free slot for an offset and appends it as the newest
// block (null when all 64 are in use). ReleaseBlock frees a block and lets go of its packet.
// AcknowledgeBlock releases the first block with the offset (true), and marks every older block
// with a lower offset met before the first higher one, when its packet is not being sent.
// RetainRange keeps the blocks that lie wholly inside [offset, offset + count) and marks them as
// above; the others are released (a count of 0 keeps no block that holds data). FindBlockToResend
// moves the oldest marked block to the newest end and returns it; it stays marked until the agent
// sends it (MarkBlock / UnmarkBlock keep the marked count). Reset and destruction let go of every
// slot's packet.
//
// Threads: used only under the owning agent's lock.
#pragma once

#include <cstdint>

#include "recording/UploadFileBlock.h"

namespace tvx
{

class ILogger;

class CUploadFileBlockPool
{
public:
    static constexpr int32_t CAPACITY = 64;

    explicit CUploadFileBlockPool(CFileUploadAgent* pOwner, ILogger* pLogger = nullptr);
    ~CUploadFileBlockPool();
    CUploadFileBlockPool(const CUploadFileBlockPool&) = delete;
    CUploadFileBlockPool& operator=(const CUploadFileBlockPool&) = delete;

    void Reset();
    SUploadFileBlock* AllocateBlock(uint64_t ui64Offset);
    void ReleaseBlock(SUploadFileBlock* pBlock);
    bool AcknowledgeBlock(uint64_t ui64Offset);
    void RetainRange(uint64_t ui64Offset, uint64_t ui64Count, int32_t& iReleased, int32_t& iKept);
    SUploadFileBlock* FindBlockToResend();
    // Marks a block in use for sending again, or takes the mark away, keeping the marked count.
    void MarkBlock(SUploadFileBlock* pBlock);
    void UnmarkBlock(SUploadFileBlock* pBlock);

    int32_t GetCountInUse() const { return m_iCountInUse; }
    int32_t GetMarkedCount() const { return m_iMarkedCount; }
    // The block in slot iIndex (0 to 63), for the window's own tests and traces.
    SUploadFileBlock* GetSlot(int32_t iIndex) { return &m_aBlocks[iIndex]; }
    // The oldest block in use, or null; its successor through NextInUse.
    SUploadFileBlock* GetOldest() { return m_iOldest >= 0 ? &m_aBlocks[m_iOldest] : nullptr; }
    SUploadFileBlock* NextInUse(const SUploadFileBlock* pBlock)
    {
        return pBlock->m_iNext >= 0 ? &m_aBlocks[pBlock->m_iNext] : nullptr;
    }

private:
    void Unlink(SUploadFileBlock* pBlock);
    void AppendNewest(SUploadFileBlock* pBlock);
    // Marks a block whose packet exists and is not being sent.
    void MarkIfSettled(SUploadFileBlock* pBlock);

    SUploadFileBlock m_aBlocks[CAPACITY];
    int32_t m_iFreeHead = -1;
    int32_t m_iOldest = -1;
    int32_t m_iNewest = -1;
    int32_t m_iCountInUse = 0;
    int32_t m_iMarkedCount = 0;
    CFileUploadAgent* m_pOwner;
    ILogger* m_pLogger;
};

} // namespace tvx
