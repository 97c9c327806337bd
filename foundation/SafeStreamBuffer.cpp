/*
 * Carries a byte stream from a writer to a reader through a ring in one block of memory. Each side
 * either copies with Write and Read, or works in the ring itself: it takes a block, fills or reads
 * it, and commits it. Write and Read copy outside the lock and move the positions under it. Equal
 * read and write positions mean empty or full, and m_bDataIsAvailable tells which. The data end
 * marks where the upper part stops once the writer has gone back to the start. Reset and Close
 * mark lent blocks stale, so that their commits are refused.
 */
#include "foundation/SafeStreamBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/CopyStreamThread.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"

namespace tvx
{

namespace
{

// Under the buffer's lock: the event is set exactly while data is available (or the stream is
// over), so it is set only when the buffer goes from empty to holding data, not on every block.
void MarkDataAvailable(std::atomic<bool>& bDataIsAvailable, EventObject& Event)
{
    if (!bDataIsAvailable.load(std::memory_order_relaxed))
    {
        bDataIsAvailable.store(true, std::memory_order_release);
        Event.Set();
    }
}

} // namespace

CSafeStreamBuffer::CSafeStreamBuffer() = default;

CSafeStreamBuffer::~CSafeStreamBuffer()
{
    FreeOwnMemory();
}

// Deletes only memory the buffer allocated itself; a caller's buffer is merely forgotten. Capacity
// and positions stay as they were, so a caller that goes on using the object must set new memory
// and a matching capacity.
void CSafeStreamBuffer::FreeOwnMemory()
{
    if (m_iOwnership == emoOwn)
        delete[] m_pMemory;
    m_pMemory = nullptr;
    m_iOwnership = emoNone;
}

// Bytes keep their offsets in the new memory, so the positions stay valid without change. That is
// why a size below the data end is refused, even when the reader has already consumed the front:
// with a data end of 80, 79 fails. A failed allocation leaves the old memory in place. Takes no
// lock, so no reader or writer may be at work meanwhile.
bool CSafeStreamBuffer::Resize(int iSize)
{
    if (iSize == m_iCapacity)
        return true;
    if (iSize < 0 || iSize < m_iDataEnd)
        return false;
    uint8_t* pMemory = nullptr;
    if (iSize > 0)
    {
        pMemory = new (std::nothrow) uint8_t[static_cast<size_t>(iSize)];
        if (!pMemory)
            return false;
        if (m_iDataEnd > 0)
            memcpy(pMemory, m_pMemory, static_cast<size_t>(m_iDataEnd));
    }
    FreeOwnMemory();
    m_pMemory = pMemory;
    m_iCapacity = iSize;
    m_iOwnership = pMemory ? emoOwn : emoNone;
    return true;
}

// The caller's memory must hold at least everything up to the data end, since those bytes are
// carried over at the same offsets. The buffer never deletes it. Passing the buffer's own current
// memory copies nothing and hands its ownership to the caller.
bool CSafeStreamBuffer::SetExternalBuffer(void* pMemory, int iSize)
{
    if (iSize < 0 || iSize < m_iDataEnd || (!pMemory && iSize > 0))
        return false;
    // The new memory may overlap the old, hence memmove.
    if (m_iDataEnd > 0 && pMemory != m_pMemory)
        memmove(pMemory, m_pMemory, static_cast<size_t>(m_iDataEnd));
    if (m_iOwnership == emoOwn && pMemory != m_pMemory)
        delete[] m_pMemory;
    m_pMemory = static_cast<uint8_t*>(pMemory);
    m_iCapacity = iSize;
    m_iOwnership = emoCaller;
    return true;
}

// Drops the content and opens the stream again for a new run, with both totals back at 0.
void CSafeStreamBuffer::Reset()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_iReadPtr = m_iWritePtr = m_iDataEnd = 0;
    m_uiTotalWritten = m_uiTotalRead = 0;
    m_bWriterEnded = false;
    m_bDataIsAvailable = false;
    // A block lent before this point no longer matches the positions. Its commit fails until that
    // side asks for a new block or starts a new copy, which clears the flag.
    m_bReadBlocksStale = m_bWriteBlocksStale = true;
    m_Event.Reset();
}

// Drops unread data and ends the stream, unlike SignalEndOfStream, which leaves the data to be
// read. The totals are kept.
void CSafeStreamBuffer::Close()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_iReadPtr = m_iWritePtr = m_iDataEnd = 0;
    m_bDataIsAvailable = false;
    m_bWriterEnded = true;
    m_bReadBlocksStale = m_bWriteBlocksStale = true;
    // Wakes a reader that waits on an empty buffer, so that it sees the end.
    m_Event.Set();
}

int CSafeStreamBuffer::GetDataSize()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_iReadPtr < m_iWritePtr)
        return m_iWritePtr - m_iReadPtr;
    // The writer has wrapped: with read 70, write 20 and data end 90, the size is 20 + 20 = 40.
    // The bytes from 90 to the capacity hold no data.
    if (m_iReadPtr > m_iWritePtr)
        return m_iDataEnd - m_iReadPtr + m_iWritePtr;
    // Equal positions with data mean a full ring; the parts above and below the position then add
    // up to the data end.
    return m_bDataIsAvailable ? m_iDataEnd : 0;
}

int CSafeStreamBuffer::GetFreeSize()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_iReadPtr < m_iWritePtr)
        return m_iReadPtr + m_iCapacity - m_iWritePtr;
    if (m_iReadPtr > m_iWritePtr)
        return m_iReadPtr - m_iWritePtr;
    return m_bDataIsAvailable ? 0 : m_iCapacity;
}

// Free space can lie in two pieces, and a block must fit into one. With capacity 100, read 30 and
// write 90, 40 bytes are free but the largest block is 30. An empty buffer offers its whole
// capacity, because FindFreeBlock moves the positions back to the start.
int CSafeStreamBuffer::GetLargestFreeBlockSize()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_iReadPtr < m_iWritePtr)
        return std::max(m_iCapacity - m_iWritePtr, m_iReadPtr);
    if (m_iWritePtr < m_iReadPtr)
        return m_iReadPtr - m_iWritePtr;
    return m_bDataIsAvailable ? 0 : m_iCapacity;
}

int CSafeStreamBuffer::GetCapacity()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_iCapacity;
}

uint64_t CSafeStreamBuffer::GetTotalWritten()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_uiTotalWritten;
}

uint64_t CSafeStreamBuffer::GetTotalRead()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_uiTotalRead;
}

bool CSafeStreamBuffer::HasMoreData()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // Also true for an empty buffer whose writer has not ended, since more may still come.
    return !(m_bWriterEnded && !m_bDataIsAvailable);
}

void CSafeStreamBuffer::SignalEndOfStream()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_bWriterEnded = true;
    // A reader may be waiting on an empty buffer; without this it would not learn that the stream
    // is over.
    m_Event.Set();
}

// Copies as much as fits and does not wait for room, so the result can be less than iSize. Each
// round fills one contiguous piece, then publishes it under the lock and reads the positions
// again, which picks up room the reader has freed meanwhile.
int CSafeStreamBuffer::Write(const void* pData, int iSize)
{
    TVX_STATE_SCOPE("SSB::Wt");
    if (!pData || iSize <= 0)
        return 0;
    const auto* pSource = static_cast<const uint8_t*>(pData);

    m_Lock.Lock(INFINITE_TIMEOUT);
    int32_t iRead = m_iReadPtr, iWrite = m_iWritePtr;
    bool bAvailable = m_bDataIsAvailable;
    m_bWriteBlocksStale = false;
    m_Lock.Unlock();

    int iTaken = 0;
    while (iTaken < iSize && !(iRead == iWrite && bAvailable))
    {
        // The piece ends at the capacity or at the read position. With capacity 100, read 30 and
        // write 70, 50 bytes go in as 30 up to the end and 20 from the start.
        int32_t iEnd = iWrite >= iRead ? m_iCapacity : iRead;
        int iChunk = std::min(iEnd - iWrite, iSize - iTaken);
        if (iChunk <= 0)
            break;
        memcpy(m_pMemory + iWrite, pSource + iTaken, static_cast<size_t>(iChunk));

        m_Lock.Lock(INFINITE_TIMEOUT);
        if (m_bWriteBlocksStale)
        {
            // A reset or close happened during the copy: what was copied no longer counts.
            m_bWriteBlocksStale = false;
            iTaken = 0;
        }
        else
        {
            m_iWritePtr += iChunk;
            if (m_iWritePtr > m_iDataEnd)
                m_iDataEnd = m_iWritePtr;
            // Reaching the capacity wraps at once. If the reader stands at 0, the positions are
            // now equal and the available flag marks the ring as full.
            if (m_iWritePtr >= m_iCapacity)
                m_iWritePtr = 0;
            MarkDataAvailable(m_bDataIsAvailable, m_Event);
            iTaken += iChunk;
        }
        iRead = m_iReadPtr;
        iWrite = m_iWritePtr;
        bAvailable = m_bDataIsAvailable;
        m_Lock.Unlock();
    }

    // Added once after the loop, so the total lags behind while a Write runs and leaves out chunks
    // that a reset discarded.
    m_Lock.Lock(INFINITE_TIMEOUT);
    m_uiTotalWritten += static_cast<uint64_t>(iTaken);
    m_Lock.Unlock();
    return iTaken;
}

// Needs the lock held. Gives the contiguous run at the read position, which in a wrapped ring is
// only the upper part; the rest comes with the next block.
uint8_t* CSafeStreamBuffer::GetReadableBlock(int* piSize)
{
    *piSize = 0;
    if (!m_bDataIsAvailable)
        return nullptr;
    // The upper part is used up and the data goes on at the start. This happens when the reader
    // catches up with the writer at 80 and a block is then committed at the start: read and data
    // end are both 80, so reading resumes at 0.
    if (m_iReadPtr >= m_iDataEnd && m_iWritePtr <= m_iReadPtr)
    {
        m_iReadPtr = 0;
        m_iDataEnd = m_iWritePtr;
    }
    *piSize = m_iReadPtr < m_iWritePtr ? m_iWritePtr - m_iReadPtr : m_iDataEnd - m_iReadPtr;
    return m_pMemory + m_iReadPtr;
}

// Needs the lock held. The block must begin exactly at the read position, which refuses a pointer
// into former memory or a block consumed before. A length shorter than the run is fine and leaves
// the rest for the next block.
bool CSafeStreamBuffer::ConsumeReadBlock(const uint8_t* pBlock, int iLength)
{
    if (!m_bDataIsAvailable || pBlock != m_pMemory + m_iReadPtr)
        return false;
    int32_t iContiguous = m_iReadPtr < m_iWritePtr ? m_iWritePtr - m_iReadPtr : m_iDataEnd - m_iReadPtr;
    if (iLength > iContiguous)
        return false;
    m_iReadPtr += iLength;
    // Wrap only when the writer went on at the start; a read position that meets the write
    // position at the data end has simply consumed everything.
    if (m_iReadPtr == m_iDataEnd && m_iWritePtr < m_iDataEnd)
    {
        m_iReadPtr = 0;
        m_iDataEnd = m_iWritePtr;
    }
    // The positions met by reading, so the ring is empty, not full. Clearing the flag records
    // that, and resetting the event makes the next reader wait.
    if (m_iReadPtr == m_iWritePtr)
    {
        m_bDataIsAvailable = false;
        m_Event.Reset();
    }
    m_uiTotalRead += static_cast<uint64_t>(iLength);
    return true;
}

// Waits until iMinimum bytes are there, then goes on taking what is available up to iMaximum. A
// minimum of 0 never waits. The end of the stream cuts the wait short, so the result can be below
// the minimum.
int CSafeStreamBuffer::Read(void* pDestination, int iMinimum, int iMaximum)
{
    TVX_STATE_SCOPE("SSB::Rd");
    int32_t iReadPtr = 0, iWritePtr = 0;
    TVX_STATE_VARIABLE(iReadPtr, esvtInt32);
    TVX_STATE_VARIABLE(iWritePtr, esvtInt32);
    if (!pDestination || iMaximum <= 0)
        return 0;
    iMinimum = std::min(iMinimum, iMaximum);
    auto* pTarget = static_cast<uint8_t*>(pDestination);

    int iCount = 0;
    m_Lock.Lock(INFINITE_TIMEOUT);
    m_bReadBlocksStale = false;
    while (iCount < iMaximum)
    {
        iReadPtr = m_iReadPtr;
        iWritePtr = m_iWritePtr;
        if (!m_bDataIsAvailable)
        {
            if (m_bWriterEnded || iCount >= iMinimum)
                break;
            // The writer needs the lock to store data and set the event, so it must be free during
            // the wait. The loop then tests the state afresh.
            m_Lock.Unlock();
            m_Event.Wait(INFINITE_TIMEOUT);
            m_Lock.Lock(INFINITE_TIMEOUT);
            continue;
        }
        int iBlock = 0;
        uint8_t* pBlock = GetReadableBlock(&iBlock);
        int iChunk = std::min(iBlock, iMaximum - iCount);
        if (!pBlock || iChunk <= 0)
            break;
        m_Lock.Unlock();
        memcpy(pTarget + iCount, pBlock, static_cast<size_t>(iChunk));
        m_Lock.Lock(INFINITE_TIMEOUT);
        if (m_bReadBlocksStale)
        {
            m_bReadBlocksStale = false;
            iCount = 0;
            continue;
        }
        // The block may have moved meanwhile (the ring grew): then the chunk is taken again.
        if (!ConsumeReadBlock(pBlock, iChunk))
            continue;
        iCount += iChunk;
    }
    m_Lock.Unlock();
    return iCount;
}

// Needs the lock held. Finds iSize contiguous bytes without moving the write position, preferring
// the space behind the data to the start of memory. A block may end exactly at the read position;
// filling it makes the ring full.
uint8_t* CSafeStreamBuffer::FindFreeBlock(int iSize)
{
    // An empty buffer starts again at its beginning: a reader that keeps up then works in the same
    // few warm pages instead of walking the whole capacity.
    if (!m_bDataIsAvailable)
    {
        m_iReadPtr = m_iWritePtr = m_iDataEnd = 0;
        return m_pMemory;
    }
    if (m_iWritePtr < m_iReadPtr)
        return m_iReadPtr - m_iWritePtr >= iSize ? m_pMemory + m_iWritePtr : nullptr;
    if (m_iWritePtr == m_iReadPtr && m_bDataIsAvailable)
        return nullptr;
    if (m_iCapacity - m_iWritePtr >= iSize)
        return m_pMemory + m_iWritePtr;
    // The end is too short, so the block goes to the start: with capacity 100, read 50 and write
    // 80, a request for 40 skips the last 20 bytes.
    if (m_iReadPtr >= iSize)
        return m_pMemory;
    return nullptr;
}

// Does not wait: null means no contiguous room now, or a size the ring can never hold. Nothing is
// reserved; the block counts only once CommitWrittenBlock gets it with the same allocated size.
uint8_t* CSafeStreamBuffer::AllocateBlock(int iSize)
{
    TVX_STATE_SCOPE("SSB::AlcBlk");
    TVX_STATE_VARIABLE(iSize, esvtInt32);
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (iSize <= 0 || iSize > m_iCapacity)
        return nullptr;
    m_bWriteBlocksStale = false;
    return FindFreeBlock(iSize);
}

// Like AllocateBlock, but moves to larger memory when no block fits. A maximum of 0 or less sets
// no limit beyond INT32_MAX. If the limit or the allocation forbids growing, the result is null
// and the unread data stays.
uint8_t* CSafeStreamBuffer::AllocateBlockGrowing(int iSize, int iMaximumCapacity)
{
    TVX_STATE_SCOPE("SSB::ABRIN");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (iSize <= 0)
        return nullptr;
    m_bWriteBlocksStale = false;
    if (iSize <= m_iCapacity)
    {
        if (uint8_t* pBlock = FindFreeBlock(iSize))
            return pBlock;
    }
    // Adding iSize to the whole capacity leaves room behind the unread bytes however many there
    // are. With capacity 100, read 60, write 40 and data end 90, a request for 50 gives 150 bytes:
    // the 30 + 40 unread ones come first and the block starts at 70.
    const int64_t iNewCapacity = int64_t(m_iCapacity) + iSize;
    if (iNewCapacity > INT32_MAX || (iMaximumCapacity > 0 && iNewCapacity > iMaximumCapacity))
        return nullptr;
    auto* pMemory = new (std::nothrow) uint8_t[static_cast<size_t>(iNewCapacity)];
    if (!pMemory)
        return nullptr;

    // The unread bytes move to the start in reading order.
    int32_t iCount = 0;
    if (m_bDataIsAvailable)
    {
        if (m_iReadPtr < m_iWritePtr)
        {
            iCount = m_iWritePtr - m_iReadPtr;
            memcpy(pMemory, m_pMemory + m_iReadPtr, static_cast<size_t>(iCount));
        }
        else
        {
            int32_t iUpper = m_iDataEnd - m_iReadPtr;
            if (iUpper > 0)
                memcpy(pMemory, m_pMemory + m_iReadPtr, static_cast<size_t>(iUpper));
            else
                iUpper = 0;
            if (m_iWritePtr > 0)
                memcpy(pMemory + iUpper, m_pMemory, static_cast<size_t>(m_iWritePtr));
            iCount = iUpper + m_iWritePtr;
        }
    }
    if (m_iReadPtr != 0)
        m_bReadBlocksStale = true;
    FreeOwnMemory();
    m_pMemory = pMemory;
    m_iOwnership = emoOwn;
    m_iCapacity = static_cast<int32_t>(iNewCapacity);
    m_iReadPtr = 0;
    m_iWritePtr = iCount;
    m_iDataEnd = iCount;
    return m_pMemory + m_iWritePtr;
}

// Publishes the first iCommittedSize bytes of a block from AllocateBlock or AllocateBlockGrowing.
// The block must still lie where the positions say it was lent; otherwise nothing changes and the
// result is false. Committing 0 bytes gives the block up.
bool CSafeStreamBuffer::CommitWrittenBlock(const void* pBlock, int iCommittedSize, int iAllocatedSize)
{
    TVX_STATE_SCOPE("SSB::CWB");
    TVX_STATE_VARIABLE(iCommittedSize, esvtInt32);
    TVX_STATE_VARIABLE(iAllocatedSize, esvtInt32);
    if (iCommittedSize == 0)
        return true;
    if (iCommittedSize < 0 || iAllocatedSize < 0 || iCommittedSize > iAllocatedSize)
        return false;
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_bWriteBlocksStale || iAllocatedSize > m_iCapacity || !m_pMemory)
        return false;
    if (m_iWritePtr == m_iReadPtr && m_bDataIsAvailable)
        return false;
    const auto* pAt = static_cast<const uint8_t*>(pBlock);
    const bool bWriteBelowRead = m_iWritePtr < m_iReadPtr;
    // The allocated size, not the committed one, shows where the block was placed. With capacity
    // 100 and write 80, a block of 40 lies at the start even if just 10 bytes are committed; the
    // data end becomes 80 and the write position 10.
    if (iAllocatedSize > m_iCapacity - m_iWritePtr)
    {
        // The block went to the start of memory: the upper part ends where the writer stood.
        if (bWriteBelowRead || pAt != m_pMemory || iAllocatedSize > m_iReadPtr)
            return false;
        m_iDataEnd = m_iWritePtr;
        m_iWritePtr = iCommittedSize;
    }
    else
    {
        if (pAt != m_pMemory + m_iWritePtr)
            return false;
        if (bWriteBelowRead && iAllocatedSize > m_iReadPtr - m_iWritePtr)
            return false;
        m_iWritePtr += iCommittedSize;
        if (m_iWritePtr > m_iDataEnd)
            m_iDataEnd = m_iWritePtr;
        if (m_iWritePtr >= m_iCapacity)
            m_iWritePtr = 0;
    }
    m_uiTotalWritten += static_cast<uint64_t>(iCommittedSize);
    // A write position below the read position means unread data was there already, so flag and
    // event are set.
    if (!bWriteBelowRead)
    {
        MarkDataAvailable(m_bDataIsAvailable, m_Event);
    }
    return true;
}

// Waits for data or the end of the stream; null means the stream is over and empty. The bytes stay
// in the ring until CommitReadBlock, so the writer cannot reuse their space while the reader works
// on them.
uint8_t* CSafeStreamBuffer::GetBlockToRead(int* piSize)
{
    TVX_STATE_SCOPE("SSB::GBTR");
    TVX_STATE_VARIABLE(m_bDataIsAvailable, esvtBoolean);
    int iSize = 0;
    uint8_t* pBlock = nullptr;
    m_Lock.Lock(INFINITE_TIMEOUT);
    m_bReadBlocksStale = false;
    while (!m_bDataIsAvailable && !m_bWriterEnded)
    {
        m_Lock.Unlock();
        m_Event.Wait(INFINITE_TIMEOUT);
        m_Lock.Lock(INFINITE_TIMEOUT);
    }
    pBlock = GetReadableBlock(&iSize);
    m_Lock.Unlock();
    if (piSize)
        *piSize = pBlock ? iSize : 0;
    return pBlock;
}

// As GetBlockToRead but without waiting, so null may also mean that the buffer is just empty for
// now.
uint8_t* CSafeStreamBuffer::PeekBlockToRead(int* piSize)
{
    TVX_STATE_SCOPE("SSB::PBTR");
    int iSize = 0;
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_bReadBlocksStale = false;
    uint8_t* pBlock = GetReadableBlock(&iSize);
    if (piSize)
        *piSize = pBlock ? iSize : 0;
    return pBlock;
}

// May release less than was lent; the remainder is offered again by the next call for a block.
bool CSafeStreamBuffer::CommitReadBlock(const void* pBlock, int iLength)
{
    if (iLength == 0)
        return true;
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_bReadBlocksStale || iLength < 0 || iLength > m_iCapacity)
        return false;
    return ConsumeReadBlock(static_cast<const uint8_t*>(pBlock), iLength);
}

// Tells from the block's address whether bytes were read or written, and moves that position. When
// both positions are equal, a full ring makes it a read and an empty one a write.
bool CSafeStreamBuffer::HandleDataTransport(const void* pBlock, int iLength, int)
{
    if (iLength <= 0 || !pBlock)
        return false;
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (!m_pMemory)
        return false;
    const auto* pAt = static_cast<const uint8_t*>(pBlock);
    if (m_bDataIsAvailable && pAt == m_pMemory + m_iReadPtr)
        return ConsumeReadBlock(pAt, iLength);
    if (pAt == m_pMemory + m_iWritePtr && !(m_iWritePtr == m_iReadPtr && m_bDataIsAvailable))
    {
        int32_t iRoom = m_iWritePtr < m_iReadPtr ? m_iReadPtr - m_iWritePtr : m_iCapacity - m_iWritePtr;
        if (iLength > iRoom)
            return false;
        m_iWritePtr += iLength;
        if (m_iWritePtr > m_iDataEnd)
            m_iDataEnd = m_iWritePtr;
        if (m_iWritePtr >= m_iCapacity)
            m_iWritePtr = 0;
        m_uiTotalWritten += static_cast<uint64_t>(iLength);
        MarkDataAvailable(m_bDataIsAvailable, m_Event);
        return true;
    }
    if (pAt == m_pMemory)
    {
        const bool bEmpty = !m_bDataIsAvailable;
        if ((bEmpty || m_iReadPtr < m_iWritePtr) && iLength <= m_iReadPtr)
        {
            // Written at the start: the upper part now ends where the writer stood.
            m_iDataEnd = m_iWritePtr;
            m_iWritePtr = iLength;
            m_uiTotalWritten += static_cast<uint64_t>(iLength);
            MarkDataAvailable(m_bDataIsAvailable, m_Event);
            return true;
        }
        if (!bEmpty && m_iWritePtr < m_iReadPtr && iLength <= m_iWritePtr)
        {
            // Read from the start: the reader wrapped.
            m_iReadPtr = iLength;
            m_iDataEnd = m_iWritePtr;
            if (m_iReadPtr == m_iWritePtr)
            {
                m_bDataIsAvailable = false;
                m_Event.Reset();
            }
            m_uiTotalRead += static_cast<uint64_t>(iLength);
            return true;
        }
    }
    return false;
}

// Runs until the stream is over and passes the end on to pWriter. The references taken here keep
// both objects alive through the loop, which may wait long for data.
void CSafeStreamBuffer::WriteTo(IStreamWriter* pWriter)
{
    TVX_STATE_SCOPE("SSB::WTo");
    IStreamWriter* pswOutput = pWriter;
    uint8_t* pBlock = nullptr;
    int iSize = 0;
    TVX_STATE_VARIABLE(pswOutput, esvtPointer);
    TVX_STATE_VARIABLE(pBlock, esvtPointer);
    TVX_STATE_VARIABLE(iSize, esvtInt32);
    if (!pWriter)
        return;
    AddRef();
    pWriter->AddRef();
    for (;;)
    {
        pBlock = GetBlockToRead(&iSize);
        if (!pBlock || iSize <= 0)
            break;
        pWriter->Write(pBlock, iSize);
        // Only after the write: the commit frees the block for the writer to fill again.
        CommitReadBlock(pBlock, iSize);
    }
    pWriter->SignalEndOfStream();
    pWriter->Release();
    Release();
}

// True means the thread has started, not that anything has been copied.
bool CSafeStreamBuffer::StartCopyThread(IStreamWriter* pWriter)
{
    if (!pWriter)
        return false;
    auto* pThread = new (std::nothrow) CCopyStreamThread(this, pWriter);
    if (!pThread)
        return false;
    if (!pThread->StartThread("Copy Stream", 0, nullptr))
    {
        // Until the start succeeds the thread object belongs to this method, which must delete it;
        // after ReleaseToThread it is no longer touched here.
        delete pThread;
        return false;
    }
    pThread->ReleaseToThread();
    return true;
}

} // namespace tvx
