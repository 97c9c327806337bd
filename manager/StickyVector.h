// CStickyVector<T>: an ordered list of reference-counted objects with one reference on each, whose
// first three places live inside the object, so that the common machine with one to three local
// addresses (and one or two address-change listeners) needs no heap for its lists and snapshots.
//
// Contract: Add takes a reference and answers false (taking none) when memory for a larger list
// cannot be had; RemoveAt and Clear release. CopyFrom appends the other list's objects, each with a
// reference. The list has no lock: its owner guards it, and snapshots are copies used without it.
//
// Threads: one thread at a time (the owner's lock).
#pragma once

#include <cstddef>
#include <cstring>

#include "foundation/InlineBufferAllocator.h"

namespace tvx
{

template <class T>
class CStickyVector
{
public:
    static constexpr size_t INLINE_PLACES = 3;

    CStickyVector() = default;
    ~CStickyVector()
    {
        Clear();
        m_Allocator.Deallocate(m_ppItems);
    }
    CStickyVector(const CStickyVector&) = delete;
    CStickyVector& operator=(const CStickyVector&) = delete;

    size_t GetCount() const { return m_iCount; }
    T* operator[](size_t i) const { return m_ppItems[i]; }

    bool Contains(const T* pItem) const { return Find(pItem) < m_iCount; }
    // The place of the item, GetCount() when absent.
    size_t Find(const T* pItem) const
    {
        size_t i = 0;
        while (i < m_iCount && m_ppItems[i] != pItem)
        {
            ++i;
        }
        return i;
    }

    bool Add(T* pItem)
    {
        if (m_iCount == m_iCapacity && !Grow())
        {
            return false;
        }
        pItem->AddRef();
        m_ppItems[m_iCount++] = pItem;
        return true;
    }

    // Takes the item out of the list and hands its reference to the caller.
    T* TakeAt(size_t i)
    {
        T* pItem = m_ppItems[i];
        std::memmove(m_ppItems + i, m_ppItems + i + 1, (m_iCount - i - 1) * sizeof(T*));
        --m_iCount;
        return pItem;
    }

    void RemoveAt(size_t i) { TakeAt(i)->Release(); }

    void Clear()
    {
        // Released from the end, one at a time, so that a release that reaches back into the
        // owner sees a consistent list.
        while (m_iCount > 0)
        {
            m_ppItems[--m_iCount]->Release();
        }
    }

    bool CopyFrom(const CStickyVector& Other)
    {
        for (size_t i = 0; i < Other.m_iCount; ++i)
        {
            if (!Add(Other.m_ppItems[i]))
            {
                return false;
            }
        }
        return true;
    }

private:
    bool Grow()
    {
        const size_t iCapacity = m_iCapacity == 0 ? INLINE_PLACES : m_iCapacity * 2;
        T** ppItems = static_cast<T**>(m_Allocator.Allocate(iCapacity));
        if (ppItems == nullptr)
        {
            return false;
        }
        if (m_iCount > 0)
        {
            std::memcpy(ppItems, m_ppItems, m_iCount * sizeof(T*));
        }
        m_Allocator.Deallocate(m_ppItems);
        m_ppItems = ppItems;
        m_iCapacity = iCapacity;
        return true;
    }

    CInlineBufferAllocator<sizeof(T*), INLINE_PLACES> m_Allocator;
    T** m_ppItems = nullptr;
    size_t m_iCount = 0;
    size_t m_iCapacity = 0;
};

} // namespace tvx
