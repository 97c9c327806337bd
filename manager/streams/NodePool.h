// CNodePool: a fixed array of equal-sized nodes with a free list, the storage behind
// CPooledNodeAllocator, so that an ordered map whose nodes come from it never touches the heap
// per entry. The array is allocated once, when the pool is made; a node is taken from the head of
// the free list and goes back to its head.
//
// Contract: Create answers null when the array cannot be had. TakeNode answers null, counting a
// failed request, when every node is in use. ReleaseNode ignores an index outside the array and a
// node that is not in use (a second release of a node changes nothing). Several allocator copies
// share one pool through its reference count; the last Release deletes it.
//
// Threads: none of its own. The pool is used under the lock of the container whose nodes it
// holds (the reserved-map lock, a media stream's lock); references are taken and dropped when the
// container is made or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tvx
{

class CNodePool
{
public:
    // A pool of iCapacity nodes of uiNodeSize bytes aligned to uiAlignment, one reference held.
    static CNodePool* Create(int32_t iCapacity, size_t uiNodeSize, size_t uiAlignment);
    ~CNodePool();
    CNodePool(const CNodePool&) = delete;
    CNodePool& operator=(const CNodePool&) = delete;

    void AddReference() { ++m_iReferenceCount; }
    // Drops one reference; deletes the pool with the last.
    void Release();

    void* TakeNode();
    void ReleaseNode(int32_t iIndex);
    // The index of a node of this pool (its start), or -1 for any other address.
    int32_t GetNodeIndex(const void* pNode) const;
    void BuildFreeList();

    size_t GetNodeSize() const { return m_uiNodeSize; }
    size_t GetAlignment() const { return m_uiAlignment; }
    int32_t GetCapacity() const { return m_iCapacity; }
    int32_t GetInUseCount() const { return m_iInUse; }
    int32_t GetPeakInUse() const { return m_iPeakInUse; }
    int32_t GetFailedRequests() const { return m_iFailedRequests; }
    int32_t GetReferenceCount() const { return m_iReferenceCount; }

private:
    // Follows each node's own bytes.
    struct SNodeTail
    {
        int32_t m_iPrevious;
        int32_t m_iNextFree;
        // The node's own index, so that a node finds its index without a division.
        int32_t m_iIndex;
        uint8_t m_byInUse;
    };

    CNodePool(int32_t iCapacity, size_t uiNodeSize, size_t uiAlignment, size_t uiStride);
    uint8_t* NodeAt(int32_t iIndex) const { return m_pAligned + static_cast<size_t>(iIndex) * m_uiStride; }
    SNodeTail& TailAt(int32_t iIndex) const
    {
        return *reinterpret_cast<SNodeTail*>(NodeAt(iIndex) + m_uiTailOffset);
    }

    int32_t m_iReferenceCount = 1;
    int32_t m_iFreeHead = -1;
    int32_t m_iCapacity;
    int32_t m_iInUse = 0;
    int32_t m_iPeakInUse = 0;
    int32_t m_iFailedRequests = 0;
    std::unique_ptr<uint8_t[]> m_pArray;
    uint8_t* m_pAligned = nullptr;
    size_t m_uiNodeSize;
    size_t m_uiAlignment;
    size_t m_uiTailOffset;
    size_t m_uiStride;
};

} // namespace tvx
