// CSafeStreamBuffer: a byte ring between one producer and one consumer thread. The producer copies
// bytes in (Write) or fills a contiguous block in place (AllocateBlock, CommitWrittenBlock); the
// consumer copies bytes out, waiting as needed (Read), or uses the contiguous readable block in
// place (GetBlockToRead/PeekBlockToRead, CommitReadBlock). CCopyStreamThread pumps a buffer into an
// IStreamWriter on its own thread.
//
// Contract: positions, flags and totals change only under the buffer's lock; byte copies run
// outside it. Reset and Close make every block handed out before them stale: committing such a
// block fails and leaves the buffer unchanged. Sizes are signed 32-bit; negative sizes and sizes
// above the capacity are refused. Resize and SetExternalBuffer are for the owner before sharing.
//
// AllocateBlockGrowing moves the bytes into new memory and frees the old, so it is for owners
// whose reader does not copy out at the same time (the buffer is then used by one thread).
//
// Producers that share one buffer (a guest's media and the replies of its conversation) hold its
// writers' lock around each of their writes, so that their blocks never interleave; the buffer
// itself never takes that lock.
//
// Threads: one producer (or producers under the writers' lock) and one consumer, on any threads;
// the state queries from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/EventObject.h"
#include "foundation/MutualExclusion.h"
#include "foundation/StreamInterfaces.h"

namespace tvx
{

class CSafeStreamBuffer : public IStreamReader, public IStreamWriter, public IDataTransportHandler
{
public:
    enum EMemoryOwnership : int
    {
        emoNone = 0,
        emoCaller = 1,
        emoOwn = 2,
    };

    CSafeStreamBuffer();
    ~CSafeStreamBuffer() override;
    CSafeStreamBuffer(const CSafeStreamBuffer&) = delete;
    CSafeStreamBuffer& operator=(const CSafeStreamBuffer&) = delete;

    // Sizing, by the owner before the buffer is shared.
    bool Resize(int iSize);
    bool SetExternalBuffer(void* pMemory, int iSize);

    void Reset();
    void Close();
    int GetDataSize();
    int GetFreeSize();
    int GetLargestFreeBlockSize();
    int GetCapacity();
    uint64_t GetTotalWritten();
    uint64_t GetTotalRead();
    // Lock-free look at whether unread bytes exist (for pollers that must not take locks).
    bool IsDataAvailable() const { return m_bDataIsAvailable.load(std::memory_order_acquire); }

    // IStreamReader
    int Read(void* pDestination, int iMinimum, int iMaximum) override;
    bool HasMoreData() override;
    // IStreamWriter
    int Write(const void* pData, int iSize) override;
    void SignalEndOfStream() override;
    // IDataTransportHandler
    bool HandleDataTransport(const void* pBlock, int iLength, int iResult) override;

    // Zero-copy blocks.
    uint8_t* AllocateBlock(int iSize);
    uint8_t* AllocateBlockGrowing(int iSize, int iMaximumCapacity);
    bool CommitWrittenBlock(const void* pBlock, int iCommittedSize, int iAllocatedSize);
    bool CommitWholeBlock(const void* pBlock, int iSize) { return CommitWrittenBlock(pBlock, iSize, iSize); }
    uint8_t* GetBlockToRead(int* piSize);
    uint8_t* PeekBlockToRead(int* piSize);
    bool CommitReadBlock(const void* pBlock, int iLength);

    // Held by every producer of a shared buffer around its writes.
    CMutualExclusion& GetWritersLock() { return m_WritersLock; }

    // Pumps the buffer into the writer until the stream ends, then ends the writer's stream.
    void WriteTo(IStreamWriter* pWriter);
    // Runs WriteTo on a thread of its own ("Copy Stream"); true when the thread started.
    bool StartCopyThread(IStreamWriter* pWriter);

private:
    // With the lock held.
    uint8_t* FindFreeBlock(int iSize);
    uint8_t* GetReadableBlock(int* piSize);
    bool ConsumeReadBlock(const uint8_t* pBlock, int iLength);
    void FreeOwnMemory();

    CMutualExclusion m_Lock;
    CMutualExclusion m_WritersLock;
    EventObject m_Event;
    int m_iOwnership = emoNone;
    uint8_t* m_pMemory = nullptr;
    int32_t m_iCapacity = 0;
    int32_t m_iDataEnd = 0;
    int32_t m_iReadPtr = 0;
    int32_t m_iWritePtr = 0;
    uint64_t m_uiTotalWritten = 0;
    uint64_t m_uiTotalRead = 0;
    std::atomic<bool> m_bDataIsAvailable{false};
    bool m_bWriterEnded = false;
    bool m_bReadBlocksStale = false;
    bool m_bWriteBlocksStale = false;
};

} // namespace tvx
