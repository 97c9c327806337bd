// A standard allocator over CThreadBlockCache, for containers whose nodes are made and destroyed by the
// hundred (the member maps of JSON values).
//
// Contract: that of std::allocator, but for memory exhaustion, which throws std::bad_alloc like it.
// Threads: any; see CThreadBlockCache.
#pragma once

#include <cstddef>
#include <new>

#include "foundation/ThreadBlockCache.h"

namespace tvx
{

template <typename T>
class CThreadCachedAllocator
{
public:
    using value_type = T;

    CThreadCachedAllocator() noexcept = default;
    template <typename U>
    CThreadCachedAllocator(const CThreadCachedAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t iCount)
    {
        void* pBlock = CThreadBlockCache::Allocate(iCount * sizeof(T));
        if (pBlock == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(pBlock);
    }
    void deallocate(T* pBlock, size_t iCount) noexcept
    {
        CThreadBlockCache::Free(pBlock, iCount * sizeof(T));
    }

    template <typename U>
    bool operator==(const CThreadCachedAllocator<U>&) const noexcept
    {
        return true;
    }
};

} // namespace tvx
