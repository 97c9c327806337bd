/*
 * Manages one malloc-based buffer that is either owned or borrowed from a caller, with m_bAttached
 * telling which. Resize is the one place that allocates: the sizing constructors, EnsureSize,
 * Assign and Write all go through it. Release decides whether the buffer may be freed. Read and
 * Write start from the same position, but Read does not advance it, so reading in sequence needs a
 * SetPosition between calls.
 */
#include "foundation/MemBlockPtr.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tvx
{

namespace
{

// The first growth of an empty block that a write outgrows.
constexpr int32_t MEM_BLOCK_FIRST_GROWTH = 32;

} // namespace

CMemBlockPtr::CMemBlockPtr()
    : m_pData(nullptr)
    , m_iSize(0)
    , m_iPosition(0)
    , m_bAttached(false)
{
}

CMemBlockPtr::CMemBlockPtr(int32_t iSize)
    : CMemBlockPtr()
{
    // The delegated constructor has already set the pointer to null, so Resize can pass it to
    // realloc, which then acts like malloc.
    if (iSize > 0)
    {
        Resize(iSize);
    }
}

CMemBlockPtr::CMemBlockPtr(const void* pData, int32_t iSize)
    : CMemBlockPtr()
{
    if (iSize > 0 && pData != nullptr)
    {
        Assign(pData, iSize);
    }
}

CMemBlockPtr::~CMemBlockPtr()
{
    Release();
}

CMemBlockPtr::CMemBlockPtr(CMemBlockPtr&& Other) noexcept
    : m_pData(Other.m_pData)
    , m_iSize(Other.m_iSize)
    , m_iPosition(Other.m_iPosition)
    , m_bAttached(Other.m_bAttached)
{
    // The source gives up the pointer, otherwise both destructors would free the same buffer.
    Other.m_pData = nullptr;
    Other.m_iSize = 0;
    Other.m_iPosition = 0;
    Other.m_bAttached = false;
}

CMemBlockPtr& CMemBlockPtr::operator=(CMemBlockPtr&& Other) noexcept
{
    // Moving a block onto itself would otherwise free the very buffer it is about to take.
    if (this != &Other)
    {
        Release();
        m_pData = Other.m_pData;
        m_iSize = Other.m_iSize;
        m_iPosition = Other.m_iPosition;
        m_bAttached = Other.m_bAttached;
        Other.m_pData = nullptr;
        Other.m_iSize = 0;
        Other.m_iPosition = 0;
        Other.m_bAttached = false;
    }
    return *this;
}

// Leaves the size and position alone, so a caller must set at least the size to match the null
// pointer. Calling it on an empty block is harmless, since free accepts null.
void CMemBlockPtr::Release()
{
    if (!m_bAttached)
    {
        std::free(m_pData);
    }
    m_pData = nullptr;
    m_bAttached = false;
}

void CMemBlockPtr::AttachExternal(void* pBuffer, int32_t iSize)
{
    Release();
    m_iPosition = 0;
    if (pBuffer == nullptr || iSize < 0)
    {
        m_iSize = 0;
        return;
    }
    m_pData = static_cast<uint8_t*>(pBuffer);
    m_iSize = iSize;
    m_bAttached = true;
}

uint8_t* CMemBlockPtr::Resize(int32_t iSize)
{
    if (iSize < 0)
    {
        return nullptr;
    }
    if (iSize == 0)
    {
        Release();
        m_iSize = 0;
        return nullptr;
    }
    uint8_t* pNew;
    if (m_bAttached)
    {
        // The caller keeps its buffer; the block moves to one of its own. Keeping the first bytes
        // costs little and spares callers a surprise.
        pNew = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(iSize)));
        if (pNew == nullptr)
        {
            return nullptr;
        }
        if (m_pData != nullptr)
        {
            std::memcpy(pNew, m_pData, static_cast<size_t>(std::min(iSize, m_iSize)));
        }
    }
    else
    {
        // A failed realloc leaves the old buffer valid, so the result is tested before m_pData is
        // replaced.
        pNew = static_cast<uint8_t*>(std::realloc(m_pData, static_cast<size_t>(iSize)));
        if (pNew == nullptr)
        {
            return nullptr;
        }
    }
    m_pData = pNew;
    // The position is not pulled back when the block shrinks and may then lie past the end; Read
    // and Write both allow for that.
    m_iSize = iSize;
    m_bAttached = false;
    return m_pData;
}

// Never shrinks the block. A null result for a positive size means the growth failed, and the old
// data is still in place.
uint8_t* CMemBlockPtr::EnsureSize(int32_t iSize)
{
    if (m_iSize < iSize)
    {
        return Resize(iSize);
    }
    return m_pData;
}

bool CMemBlockPtr::Assign(const void* pData, int32_t iSize)
{
    if (iSize < 0 || (iSize > 0 && pData == nullptr))
    {
        return false;
    }
    if (iSize == 0)
    {
        // Resize returns null for size 0 although it succeeded, so its result is not tested here.
        Resize(0);
        return true;
    }
    const uint8_t* pSource = static_cast<const uint8_t*>(pData);
    if (m_pData != nullptr && pSource >= m_pData && pSource < m_pData + m_iSize)
    {
        // The bytes lie in this very block: bring them to the front before the buffer can move.
        if (pSource + iSize > m_pData + m_iSize)
        {
            return false;
        }
        std::memmove(m_pData, pSource, static_cast<size_t>(iSize));
        // The range check above means iSize is at most the current size, so this shrinks or keeps
        // the block and the bytes moved to the front survive.
        return Resize(iSize) != nullptr;
    }
    if (Resize(iSize) == nullptr)
    {
        return false;
    }
    std::memcpy(m_pData, pSource, static_cast<size_t>(iSize));
    return true;
}

void CMemBlockPtr::Free()
{
    Release();
    m_iSize = 0;
    m_iPosition = 0;
}

int32_t CMemBlockPtr::Read(void* pDestination, int32_t iCount)
{
    // Negative when the position is past the end: size 40 and position 60 give -20, which is
    // returned with nothing copied.
    const int64_t iAvailable = static_cast<int64_t>(m_iSize) - m_iPosition;
    const int64_t iCopied = std::min<int64_t>(iCount, iAvailable);
    if (iCopied > 0 && pDestination != nullptr)
    {
        std::memcpy(pDestination, m_pData + m_iPosition, static_cast<size_t>(iCopied));
    }
    // Both operands lie in the 32-bit range, and so does their difference when it is the smaller.
    return static_cast<int32_t>(std::max<int64_t>(iCopied, INT32_MIN));
}

bool CMemBlockPtr::SetPosition(int64_t iPosition)
{
    // A position equal to the size is valid, so that a following Write can append.
    if (iPosition < 0 || iPosition > INT32_MAX || iPosition > m_iSize)
    {
        return false;
    }
    m_iPosition = static_cast<int32_t>(iPosition);
    return true;
}

int32_t CMemBlockPtr::Write(const void* pData, int32_t iCount)
{
    if (iCount <= 0 || pData == nullptr)
    {
        return 0;
    }
    const uint8_t* pSource = static_cast<const uint8_t*>(pData);
    // Bytes of this very block move with it when it grows.
    const bool bOwnBytes = m_pData != nullptr && pSource >= m_pData && pSource < m_pData + m_iSize;
    // The offset is saved because growing may move the buffer and leave pSource pointing into
    // freed memory.
    const ptrdiff_t iSourceOffset = bOwnBytes ? pSource - m_pData : 0;
    // The sum is taken in 64 bits, as two large 32-bit values would overflow.
    const int64_t iEnd = static_cast<int64_t>(m_iPosition) + iCount;
    if (iEnd > m_iSize && !m_bAttached)
    {
        // Ten bytes written to an empty block make it 32 bytes with position 10, so the size
        // includes spare room. With size 32 and position 30, a write of 50 ends at 80; doubling
        // gives just 64, so the block grows to 80.
        int64_t iGrown = m_iSize == 0 ? MEM_BLOCK_FIRST_GROWTH : static_cast<int64_t>(m_iSize) * 2;
        iGrown = std::min<int64_t>(std::max(iGrown, iEnd), INT32_MAX);
        // When even the largest block cannot hold the end, or memory runs out, the write takes
        // what fits below.
        if (iGrown >= iEnd)
        {
            Resize(static_cast<int32_t>(iGrown));
        }
    }
    int64_t iTaken = iCount;
    // Tests the size again after the attempted growth. An attached block of 16 bytes at position
    // 10 takes 6 of 10 bytes and ends at position 16; a position already past the end takes none.
    if (iEnd > m_iSize)
    {
        iTaken = std::max<int64_t>(static_cast<int64_t>(m_iSize) - m_iPosition, 0);
    }
    if (bOwnBytes)
    {
        pSource = m_pData + iSourceOffset;
    }
    if (iTaken > 0)
    {
        // The block's own bytes may overlap where they go.
        std::memmove(m_pData + m_iPosition, pSource, static_cast<size_t>(iTaken));
    }
    if (iEnd > m_iSize)
    {
        m_iPosition = m_iSize;
    }
    else
    {
        m_iPosition = static_cast<int32_t>(iEnd);
    }
    return static_cast<int32_t>(iTaken);
}

bool CMemBlockPtr::WriteAt(int64_t iPosition, uint32_t uiCount, const void* pData)
{
    // Comparing the count with the remaining room avoids adding it to the position, which might
    // overflow. The earlier tests keep that room from being negative.
    if (iPosition < 0 || iPosition > m_iSize || static_cast<int64_t>(uiCount) > m_iSize - iPosition)
    {
        return false;
    }
    if (uiCount > 0)
    {
        if (pData == nullptr)
        {
            return false;
        }
        // This is memcpy, not the memmove of Write, so pData must not overlap the target range.
        std::memcpy(m_pData + iPosition, pData, uiCount);
    }
    return true;
}

} // namespace tvx
