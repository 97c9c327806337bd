// A growable block of memory that can stand in for a file, and the engine's general growable
// byte buffer.
//
// Contract: the block has one size (its whole allocated length; there is no separate count of
// valid bytes) and one position, the cursor of Write and Read and of both SetPosition slots. Read
// copies from the position without moving it. Write grows an owned block (doubling, 32 bytes at
// the least) and never grows an attached one (AttachExternal): the caller's buffer is never freed,
// reallocated or grown by the block. WriteAt never grows the block and never moves the position.
// Sizes are signed 32-bit: a request beyond INT32_MAX bytes fails instead of wrapping. Allocation
// failures leave the block unchanged (Resize, EnsureSize, Assign) or empty (constructors) and are
// reported by a null pointer or false.
//
// Threads: no lock; one thread at a time, or guarded by the owner.
#pragma once

#include <cstdint>

#include "foundation/FileInterfaces.h"

namespace tvx
{

class CMemBlockPtr : public IRandomPositionWriter, public IFileRW
{
public:
    // Empty: no data, size 0, position 0, not attached.
    CMemBlockPtr();
    // An owned block of iSize bytes whose contents are undefined; empty when iSize is not
    // positive or the allocation fails.
    explicit CMemBlockPtr(int32_t iSize);
    // An owned copy of iSize bytes of pData; empty when iSize is not positive or the allocation
    // fails.
    CMemBlockPtr(const void* pData, int32_t iSize);
    ~CMemBlockPtr() override;

    CMemBlockPtr(const CMemBlockPtr&) = delete;
    CMemBlockPtr& operator=(const CMemBlockPtr&) = delete;
    // Takes the other block's buffer, size, position and attachment; the other becomes empty.
    CMemBlockPtr(CMemBlockPtr&& Other) noexcept;
    CMemBlockPtr& operator=(CMemBlockPtr&& Other) noexcept;

    // Frees an owned buffer, then uses the caller's buffer of iSize bytes as the block (attached,
    // position 0). A null buffer or a negative size leaves the block empty.
    void AttachExternal(void* pBuffer, int32_t iSize);
    // Reallocates to exactly iSize bytes, keeping the first bytes. An attached buffer is left to
    // its owner and a fresh owned buffer is made. iSize 0 frees an owned buffer and returns null.
    // On success the block is owned and the new data pointer is returned; on failure (allocation,
    // negative size) the block is unchanged and null is returned. The position is not changed.
    uint8_t* Resize(int32_t iSize);
    // Resize to iSize when the block is smaller; returns the data pointer.
    uint8_t* EnsureSize(int32_t iSize);
    // Resize to iSize and copy iSize bytes of pData; false when the allocation failed.
    bool Assign(const void* pData, int32_t iSize);
    // Frees an owned buffer: no data, size 0, position 0, not attached.
    void Free();

    uint8_t* GetData() { return m_pData; }
    const uint8_t* GetData() const { return m_pData; }
    int32_t GetSize() const { return m_iSize; }
    bool IsAttached() const { return m_bAttached; }

    // IFileReader: copies min(iCount, size - position) bytes from the position and returns that
    // number, which is 0 or less at or past the end; the position does not move.
    int32_t Read(void* pDestination, int32_t iCount) override;
    // Both slots: false when the position is negative, does not fit in 32 bits or exceeds the
    // size; the position may equal the size.
    bool SetPosition(int64_t iPosition) override;
    int64_t GetPosition() override { return m_iPosition; }
    // IFileWriter: copies at the position and advances it; grows an owned block when needed; an
    // attached block (or a failed growth) takes only what fits. A negative count writes nothing.
    int32_t Write(const void* pData, int32_t iCount) override;
    bool Flush() override { return true; }
    // IRandomPositionWriter: copies when iPosition + uiCount is at most the size; never grows.
    bool WriteAt(int64_t iPosition, uint32_t uiCount, const void* pData) override;

private:
    void Release();

    uint8_t* m_pData;
    int32_t m_iSize;
    int32_t m_iPosition;
    bool m_bAttached;
};

} // namespace tvx
