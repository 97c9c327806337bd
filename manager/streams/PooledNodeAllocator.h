// CPooledNodeAllocator: the allocator of ordered maps that must not touch the heap per entry (the
// reserved media-packet map, every media stream's packet map). It serves single nodes from a
// CNodePool of a fixed node count, made at its first request in one block.
//
// Contract: Allocate serves only requests for one object; a request for more, a request once the
// pool is exhausted, or one for an object larger than the pool's nodes answers null (the standard
// containers then fail as on an exhausted heap, so a user sizes the pool for its largest count:
// the entries plus any node the container allocates for itself). Deallocate gives back only a node
// of its pool that is in use; anything else is ignored. Copies (the container makes them for its
// own node types) share the pool, each holding one reference; the pool goes with the last.
//
// Threads: none of its own: used under the lock of the container it serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "manager/streams/NodePool.h"

namespace tvx
{

template <class T>
class CPooledNodeAllocator
{
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::false_type;

    template <class U>
    struct rebind
    {
        using other = CPooledNodeAllocator<U>;
    };

    explicit CPooledNodeAllocator(int32_t iNodes) noexcept
        : m_iNodes(iNodes)
    {
    }
    CPooledNodeAllocator(const CPooledNodeAllocator& Other) noexcept
        : m_iNodes(Other.m_iNodes)
        , m_pPool(Other.m_pPool)
    {
        AddReference();
    }
    template <class U>
    CPooledNodeAllocator(const CPooledNodeAllocator<U>& Other) noexcept // NOLINT: converting copy
        : m_iNodes(Other.GetNodeCount())
        , m_pPool(Other.GetPool())
    {
        AddReference();
    }
    CPooledNodeAllocator& operator=(const CPooledNodeAllocator& Other) noexcept
    {
        if (this != &Other)
        {
            DropReference();
            m_iNodes = Other.m_iNodes;
            m_pPool = Other.m_pPool;
            AddReference();
        }
        return *this;
    }
    ~CPooledNodeAllocator() { DropReference(); }

    T* allocate(size_t uiCount) { return Allocate(uiCount); }
    void deallocate(T* pNode, size_t) noexcept { Deallocate(pNode); }

    T* Allocate(size_t uiCount)
    {
        if (uiCount != 1)
        {
            return nullptr;
        }
        if (m_pPool == nullptr)
        {
            m_pPool = CNodePool::Create(m_iNodes, sizeof(T), alignof(T));
            if (m_pPool == nullptr)
            {
                return nullptr;
            }
        }
        if (sizeof(T) > m_pPool->GetNodeSize() || alignof(T) > m_pPool->GetAlignment())
        {
            return nullptr;
        }
        return static_cast<T*>(m_pPool->TakeNode());
    }
    void Deallocate(T* pNode) noexcept
    {
        if (m_pPool != nullptr)
        {
            m_pPool->ReleaseNode(m_pPool->GetNodeIndex(pNode));
        }
    }

    int32_t GetNodeCount() const { return m_iNodes; }
    // Null until the first request.
    CNodePool* GetPool() const { return m_pPool; }

    template <class U>
    bool operator==(const CPooledNodeAllocator<U>& Other) const
    {
        return m_pPool == Other.GetPool() && m_iNodes == Other.GetNodeCount();
    }

private:
    void AddReference()
    {
        if (m_pPool != nullptr)
        {
            m_pPool->AddReference();
        }
    }
    void DropReference()
    {
        if (m_pPool != nullptr)
        {
            m_pPool->Release();
            m_pPool = nullptr;
        }
    }

    int32_t m_iNodes;
    CNodePool* m_pPool = nullptr;
};

} // namespace tvx
