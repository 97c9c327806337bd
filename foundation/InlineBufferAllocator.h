// An allocator with one inline slot, for containers that nearly always hold a few elements.
//
// Allocate(count) lends the inline slot when the count fits and the slot is free, and heap memory
// otherwise; Deallocate (also named ReleaseSlot) gives the slot back or frees the heap memory. The
// memory is raw: the caller constructs and destroys the elements. The allocator can be neither
// copied nor moved, since the slot lives inside it.
//
// Threads: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace tvx
{

template <size_t ELEMENT_SIZE, size_t SLOT_ELEMENTS = 5>
class CInlineBufferAllocator
{
public:
    static constexpr size_t SLOT_CAPACITY = SLOT_ELEMENTS;

    CInlineBufferAllocator() = default;
    CInlineBufferAllocator(const CInlineBufferAllocator&) = delete;
    CInlineBufferAllocator& operator=(const CInlineBufferAllocator&) = delete;

    // Null when iCount is 0, when the size overflows or when the heap is exhausted.
    void* Allocate(size_t iCount)
    {
        if (iCount == 0)
        {
            return nullptr;
        }
        if (iCount <= SLOT_ELEMENTS && !m_bSlotLent)
        {
            m_bSlotLent = true;
            return m_Slot;
        }
        if (iCount > SIZE_MAX / ELEMENT_SIZE)
        {
            return nullptr;
        }
        return ::operator new(iCount* ELEMENT_SIZE, std::nothrow);
    }

    void Deallocate(void* pMemory)
    {
        if (pMemory == nullptr)
        {
            return;
        }
        if (pMemory == static_cast<void*>(m_Slot))
        {
            m_bSlotLent = false;
            return;
        }
        ::operator delete(pMemory);
    }

    void ReleaseSlot(void* pMemory) { Deallocate(pMemory); }

    bool IsSlotLent() const { return m_bSlotLent; }

private:
    alignas(std::max_align_t) unsigned char m_Slot[ELEMENT_SIZE * SLOT_ELEMENTS];
    bool m_bSlotLent = false;
};

} // namespace tvx
