/*
 * Hands out equal-sized nodes from one aligned block and links the free ones by index through a
 * tail stored behind each node. Create works out the spacing, allocates the block and links it;
 * from then on TakeNode and ReleaseNode only move the list head and the counters, in constant
 * time. A returned pointer goes through GetNodeIndex first, and ReleaseNode ignores the -1 it
 * gives for a foreign address.
 */
#include "manager/streams/NodePool.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace tvx
{

namespace
{

size_t RoundUp(size_t uiValue, size_t uiAlignment)
{
    return (uiValue + uiAlignment - 1) / uiAlignment * uiAlignment;
}

} // namespace

CNodePool* CNodePool::Create(int32_t iCapacity, size_t uiNodeSize, size_t uiAlignment)
{
    if (iCapacity <= 0 || uiNodeSize == 0 || uiAlignment == 0 || (uiAlignment & (uiAlignment - 1)) != 0)
    {
        return nullptr;
    }
    // Tails are accessed in place, so the block's start and the stride must suit their alignment
    // too.
    if (uiAlignment < alignof(SNodeTail))
    {
        uiAlignment = alignof(SNodeTail);
    }
    const size_t uiTailOffset = RoundUp(uiNodeSize, alignof(SNodeTail));
    // With a 16-byte tail aligned to 4, a 50-byte node aligned to 16 has its tail at 52 and a
    // stride of 68 rounded up to 80.
    const size_t uiStride = RoundUp(uiTailOffset + sizeof(SNodeTail), uiAlignment);
    auto* pPool = new (std::nothrow) CNodePool(iCapacity, uiNodeSize, uiAlignment, uiStride);
    if (pPool == nullptr)
    {
        return nullptr;
    }
    // One block for every node, with room to align its start.
    pPool->m_pArray.reset(new (std::nothrow)
                              uint8_t[uiStride * static_cast<size_t>(iCapacity) + uiAlignment]);
    if (pPool->m_pArray == nullptr)
    {
        delete pPool;
        return nullptr;
    }
    const auto uiStart = reinterpret_cast<uintptr_t>(pPool->m_pArray.get());
    // Skips at most uiAlignment - 1 bytes, which the extra uiAlignment bytes cover; m_pArray keeps
    // the original address for freeing.
    pPool->m_pAligned = pPool->m_pArray.get() + (RoundUp(uiStart, uiAlignment) - uiStart);
    pPool->BuildFreeList();
    return pPool;
}

CNodePool::CNodePool(int32_t iCapacity, size_t uiNodeSize, size_t uiAlignment, size_t uiStride)
    : m_iCapacity(iCapacity)
    , m_uiNodeSize(uiNodeSize)
    , m_uiAlignment(uiAlignment)
    , m_uiTailOffset(RoundUp(uiNodeSize, alignof(SNodeTail)))
    , m_uiStride(uiStride)
{
}

CNodePool::~CNodePool() = default;

void CNodePool::Release()
{
    if (--m_iReferenceCount == 0)
    {
        delete this;
    }
}

void CNodePool::BuildFreeList()
{
    for (int32_t i = 0; i < m_iCapacity; ++i)
    {
        SNodeTail& Tail = TailAt(i);
        Tail.m_iPrevious = i - 1;
        // Three nodes link as 0, 1, 2, -1.
        Tail.m_iNextFree = i + 1 < m_iCapacity ? i + 1 : -1;
        Tail.m_iIndex = i;
        Tail.m_byInUse = 0;
    }
    m_iFreeHead = m_iCapacity > 0 ? 0 : -1;
    m_iInUse = 0;
    m_iPeakInUse = 0;
    m_iFailedRequests = 0;
}

void* CNodePool::TakeNode()
{
    if (m_iFreeHead < 0)
    {
        ++m_iFailedRequests;
        return nullptr;
    }
    const int32_t iIndex = m_iFreeHead;
    SNodeTail& Tail = TailAt(iIndex);
    // Must be read before the link is cleared below, or the rest of the list is lost.
    m_iFreeHead = Tail.m_iNextFree;
    Tail.m_byInUse = 1;
    Tail.m_iPrevious = -1;
    Tail.m_iNextFree = -1;
    if (++m_iInUse > m_iPeakInUse)
    {
        m_iPeakInUse = m_iInUse;
    }
    return NodeAt(iIndex);
}

void CNodePool::ReleaseNode(int32_t iIndex)
{
    // The range tests come before TailAt, so a bad index never reads outside the array.
    if (m_iInUse == 0 || iIndex < 0 || iIndex >= m_iCapacity || TailAt(iIndex).m_byInUse == 0)
    {
        return;
    }
    SNodeTail& Tail = TailAt(iIndex);
    Tail.m_iNextFree = m_iFreeHead;
    Tail.m_iPrevious = -1;
    Tail.m_byInUse = 0;
    --m_iInUse;
    m_iFreeHead = iIndex;
}

int32_t CNodePool::GetNodeIndex(const void* pNode) const
{
    const auto uiNode = reinterpret_cast<uintptr_t>(pNode);
    const auto uiFirst = reinterpret_cast<uintptr_t>(m_pAligned);
    const size_t uiArrayBytes = m_uiStride * static_cast<size_t>(m_iCapacity);
    // The first test keeps the unsigned subtraction from wrapping; the second requires the whole
    // tail to lie inside the array.
    if (uiNode < uiFirst || uiNode - uiFirst + m_uiTailOffset + sizeof(SNodeTail) > uiArrayBytes)
    {
        return -1;
    }
    // The tail behind a node start names its node; any other address reads bytes of the array
    // that name another node or none.
    int32_t iIndex = -1;
    // Copied bytewise because an arbitrary address may be misaligned for an int32_t.
    std::memcpy(&iIndex,
                reinterpret_cast<const uint8_t*>(uiNode + m_uiTailOffset) + offsetof(SNodeTail, m_iIndex),
                sizeof(iIndex));
    return iIndex >= 0 && iIndex < m_iCapacity && NodeAt(iIndex) == pNode ? iIndex : -1;
}

} // namespace tvx
