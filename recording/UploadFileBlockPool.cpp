/*
 * Runs a fixed array of slots as two lists linked by slot number, with -1 as the end: a free list
 * that uses just the next link, and a doubly linked list of blocks in use from oldest to newest. A
 * block passes from the free list to the newest end, and back when it is acknowledged or falls
 * outside a retained range. Blocks passed over by an acknowledgement are marked, and the marked
 * count lets the search for a resend end at once when it is zero.
 */
#include "recording/UploadFileBlockPool.h"

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"

namespace tvx
{

CUploadFileBlockPool::CUploadFileBlockPool(CFileUploadAgent* pOwner, ILogger* pLogger)
    : m_pOwner(pOwner)
    , m_pLogger(pLogger)
{
    Reset();
}

CUploadFileBlockPool::~CUploadFileBlockPool()
{
    for (SUploadFileBlock& Block : m_aBlocks)
    {
        Block.ReleasePacket();
    }
}

void CUploadFileBlockPool::Reset()
{
    for (int32_t i = 0; i < CAPACITY; ++i)
    {
        SUploadFileBlock& Block = m_aBlocks[i];
        Block.ReleasePacket();
        Block.m_bInUse = false;
        Block.m_bMarked = false;
        Block.m_iIndex = i;
        Block.m_iSize = 0;
        Block.m_ui64Offset = 0;
        Block.m_iPrevious = -1;
        // Chains 0 to 1 and so on up to 63, whose link is -1.
        Block.m_iNext = i + 1 < CAPACITY ? i + 1 : -1;
        Block.m_pOwner = m_pOwner;
    }
    m_iFreeHead = 0;
    m_iOldest = -1;
    m_iNewest = -1;
    m_iCountInUse = 0;
    m_iMarkedCount = 0;
}

void CUploadFileBlockPool::Unlink(SUploadFileBlock* pBlock)
{
    if (pBlock->m_iPrevious >= 0)
    {
        m_aBlocks[pBlock->m_iPrevious].m_iNext = pBlock->m_iNext;
    }
    else
    {
        m_iOldest = pBlock->m_iNext;
    }
    if (pBlock->m_iNext >= 0)
    {
        m_aBlocks[pBlock->m_iNext].m_iPrevious = pBlock->m_iPrevious;
    }
    else
    {
        m_iNewest = pBlock->m_iPrevious;
    }
    pBlock->m_iNext = -1;
    pBlock->m_iPrevious = -1;
}

void CUploadFileBlockPool::AppendNewest(SUploadFileBlock* pBlock)
{
    pBlock->m_iPrevious = m_iNewest;
    pBlock->m_iNext = -1;
    if (m_iNewest >= 0)
    {
        m_aBlocks[m_iNewest].m_iNext = pBlock->m_iIndex;
    }
    else
    {
        m_iOldest = pBlock->m_iIndex;
    }
    m_iNewest = pBlock->m_iIndex;
}

SUploadFileBlock* CUploadFileBlockPool::AllocateBlock(uint64_t ui64Offset)
{
    if (m_iFreeHead < 0 || m_iCountInUse >= CAPACITY)
    {
        return nullptr;
    }
    SUploadFileBlock* pBlock = &m_aBlocks[m_iFreeHead];
    // The free head moves on before AppendNewest overwrites the slot's next link.
    m_iFreeHead = pBlock->m_iNext;
    pBlock->m_ui64Offset = ui64Offset;
    pBlock->m_bInUse = true;
    pBlock->m_bMarked = false;
    pBlock->m_iSize = 0;
    AppendNewest(pBlock);
    ++m_iCountInUse;
    return pBlock;
}

void CUploadFileBlockPool::ReleaseBlock(SUploadFileBlock* pBlock)
{
    // A second release of the same block must stop here, since unlinking a free slot would corrupt
    // the ends of the list in use.
    if (pBlock == nullptr || !pBlock->m_bInUse)
    {
        return;
    }
    Unlink(pBlock);
    --m_iCountInUse;
    UnmarkBlock(pBlock);
    pBlock->m_bInUse = false;
    pBlock->m_iSize = 0;
    pBlock->ReleasePacket();
    pBlock->m_iNext = m_iFreeHead;
    m_iFreeHead = pBlock->m_iIndex;
}

void CUploadFileBlockPool::MarkBlock(SUploadFileBlock* pBlock)
{
    if (pBlock->m_bInUse && !pBlock->m_bMarked)
    {
        pBlock->m_bMarked = true;
        ++m_iMarkedCount;
    }
}

void CUploadFileBlockPool::UnmarkBlock(SUploadFileBlock* pBlock)
{
    if (pBlock->m_bMarked)
    {
        pBlock->m_bMarked = false;
        --m_iMarkedCount;
    }
}

void CUploadFileBlockPool::MarkIfSettled(SUploadFileBlock* pBlock)
{
    if (pBlock->m_pPacket != nullptr && !pBlock->IsPacketInFlight())
    {
        MarkBlock(pBlock);
    }
}

// With offsets 100, 300, 0, 200 in sending order, acknowledging 200 marks 100 if its packet is
// settled, stops marking at 300, passes 0 unmarked and frees 200. Marks set on the way remain even
// when no block matches.
bool CUploadFileBlockPool::AcknowledgeBlock(uint64_t ui64Offset)
{
    bool bMarking = true;
    for (int32_t i = m_iOldest; i >= 0;)
    {
        SUploadFileBlock* pBlock = &m_aBlocks[i];
        // Read first, because ReleaseBlock reuses the next link for the free list.
        i = pBlock->m_iNext;
        if (pBlock->m_ui64Offset == ui64Offset)
        {
            ReleaseBlock(pBlock);
            return true;
        }
        if (pBlock->m_ui64Offset > ui64Offset)
        {
            bMarking = false;
        }
        else if (bMarking)
        {
            MarkIfSettled(pBlock);
        }
    }
    return false;
}

void CUploadFileBlockPool::RetainRange(uint64_t ui64Offset, uint64_t ui64Count, int32_t& iReleased,
                                       int32_t& iKept)
{
    iReleased = 0;
    iKept = 0;
    // The end of the range, kept at the top of the offsets rather than wrapping past it.
    const uint64_t ui64End = ui64Count > UINT64_MAX - ui64Offset ? UINT64_MAX : ui64Offset + ui64Count;
    for (int32_t i = m_iOldest; i >= 0;)
    {
        SUploadFileBlock* pBlock = &m_aBlocks[i];
        i = pBlock->m_iNext;
        const uint64_t ui64Size = pBlock->m_iSize > 0 ? static_cast<uint64_t>(pBlock->m_iSize) : 0;
        // For offset 100 and count 50 the end is 150: 20 bytes at 130 fit, 20 bytes at 140 do not.
        // Checking the offset against the end first keeps the subtraction from wrapping below
        // zero.
        const bool bInside = pBlock->m_ui64Offset >= ui64Offset && pBlock->m_ui64Offset <= ui64End &&
                             ui64Size <= ui64End - pBlock->m_ui64Offset && (ui64Count != 0 || ui64Size == 0);
        if (bInside)
        {
            MarkIfSettled(pBlock);
            ++iKept;
        }
        else
        {
            ReleaseBlock(pBlock);
            ++iReleased;
        }
    }
}

SUploadFileBlock* CUploadFileBlockPool::FindBlockToResend()
{
    if (m_iMarkedCount <= 0)
    {
        return nullptr;
    }
    for (int32_t i = m_iOldest; i >= 0; i = m_aBlocks[i].m_iNext)
    {
        SUploadFileBlock* pBlock = &m_aBlocks[i];
        if (pBlock->m_bMarked)
        {
            // Moving the block to the newest end keeps the list in sending order; the newest block
            // is already there.
            if (i != m_iNewest)
            {
                Unlink(pBlock);
                AppendNewest(pBlock);
            }
            return pBlock;
        }
    }
    // Reached only when the count is positive but no block in the list carries a mark.
    LogRecordIfEnabled(m_pLogger, ellWarning, L"Failed to find file block to resend",
                       [&](SLogRecord& Record) { Record.AddIntParameter(L"Num-Blocks", m_iMarkedCount); });
    return nullptr;
}

} // namespace tvx
