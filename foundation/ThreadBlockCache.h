// Small blocks kept per thread for reuse, for values that are made and destroyed by the hundred in one
// go (JSON values and the nodes of their member maps): a block comes from the thread's list without the
// heap's bookkeeping.
//
// Contract: Allocate gives a block of at least iSize bytes aligned like malloc's, or null when memory ran
// out; Free takes a block back with the size it was asked for. Blocks of up to MAX_CACHED_SIZE bytes are
// kept on the freeing thread's lists, one list per 16-byte class and at most MAX_CACHED_BLOCKS per list;
// larger blocks and the surplus go back to the heap, and so do a thread's lists when the thread ends.
// A block may be freed on another thread than the one that took it. Sanitizer builds keep nothing, so
// that every use after a free is seen.
//
// Threads: any; each thread has lists of its own.
#pragma once

#include <cstddef>

namespace tvx
{

class CThreadBlockCache
{
public:
    static constexpr size_t MAX_CACHED_SIZE = 256;
    static constexpr size_t MAX_CACHED_BLOCKS = 1024;

    static void* Allocate(size_t iSize) noexcept;
    static void Free(void* pBlock, size_t iSize) noexcept;
};

} // namespace tvx
