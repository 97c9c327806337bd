// The keys of the media streams: SMediaStreamKey names one channel of one device (device, media
// type, channel index) and SMediaStreamTargetKey one party that watches it (kind 0 a requester
// inside the process, 1 a monitor over a product connection, 2 a guest over RTSP, RTMP or HTTP, with
// its monitor identifier); and the short lists of them that removals and deliveries fill, which keep
// up to three keys inside themselves so that the usual case takes no heap memory.
//
// Contract: keys order by their fields in declaration order, all signed. A list that cannot grow
// drops the key and says so (Append answers false).
//
// Threads: plain values; lists belong to the stack frame that fills them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "foundation/InlineBufferAllocator.h"
#include "foundation/MediaPacketDescriptor.h"

namespace tvx
{

struct SMediaStreamKey
{
    int32_t m_iDeviceID = 0;
    int32_t m_iMediaType = 0;
    int32_t m_iChannelIndex = 0;

    void Assign(const SMediaStreamKey& Other) { *this = Other; }
    void Assign(const SMediaPacketDescriptor& Descriptor)
    {
        m_iDeviceID = static_cast<int32_t>(Descriptor.m_uiDeviceId);
        m_iMediaType = Descriptor.m_iMediaType;
        m_iChannelIndex = Descriptor.m_iChannelIndex;
    }
    bool operator<(const SMediaStreamKey& Other) const
    {
        if (m_iDeviceID != Other.m_iDeviceID)
        {
            return m_iDeviceID < Other.m_iDeviceID;
        }
        if (m_iMediaType != Other.m_iMediaType)
        {
            return m_iMediaType < Other.m_iMediaType;
        }
        return m_iChannelIndex < Other.m_iChannelIndex;
    }
    bool operator==(const SMediaStreamKey& Other) const = default;
};

enum EMediaStreamTargetKind : int32_t
{
    emstkLocal = 0,
    emstkMonitor = 1,
    emstkGuest = 2,
};

struct SMediaStreamTargetKey
{
    int32_t m_iKind = emstkLocal;
    int32_t m_iMonitorID = 0;

    bool operator<(const SMediaStreamTargetKey& Other) const
    {
        return m_iKind != Other.m_iKind ? m_iKind < Other.m_iKind : m_iMonitorID < Other.m_iMonitorID;
    }
    bool operator==(const SMediaStreamTargetKey& Other) const = default;
};

// A list of trivially copyable keys with room for three inside; more go to the heap.
template <class T>
class CInlineKeyList
{
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr size_t INLINE_KEYS = 3;

public:
    CInlineKeyList() = default;
    ~CInlineKeyList() { m_Allocator.Deallocate(m_pKeys); }
    CInlineKeyList(const CInlineKeyList&) = delete;
    CInlineKeyList& operator=(const CInlineKeyList&) = delete;

    bool Append(const T& Key)
    {
        if (m_uCount == m_uCapacity && !Grow())
        {
            return false;
        }
        m_pKeys[m_uCount++] = Key;
        return true;
    }
    void Clear() { m_uCount = 0; }
    size_t GetCount() const { return m_uCount; }
    bool IsEmpty() const { return m_uCount == 0; }
    const T& operator[](size_t uIndex) const { return m_pKeys[uIndex]; }
    const T* begin() const { return m_pKeys; }
    const T* end() const { return m_pKeys + m_uCount; }

private:
    bool Grow()
    {
        const size_t uCapacity = m_uCapacity == 0 ? INLINE_KEYS : m_uCapacity * 2;
        T* pKeys = static_cast<T*>(m_Allocator.Allocate(uCapacity));
        if (pKeys == nullptr)
        {
            return false;
        }
        if (m_uCount > 0)
        {
            std::memcpy(static_cast<void*>(pKeys), m_pKeys, m_uCount * sizeof(T));
        }
        m_Allocator.Deallocate(m_pKeys);
        m_pKeys = pKeys;
        m_uCapacity = uCapacity;
        return true;
    }

    CInlineBufferAllocator<sizeof(T), INLINE_KEYS> m_Allocator;
    T* m_pKeys = nullptr;
    size_t m_uCount = 0;
    size_t m_uCapacity = 0;
};

using SMediaStreamKeyList = CInlineKeyList<SMediaStreamKey>;
using SMediaStreamTargetList = CInlineKeyList<SMediaStreamTargetKey>;

// Counts the targets of kind 0, 1 and 2; other kinds are not counted.
inline void CountEntriesByState(const SMediaStreamTargetList& Targets, uint32_t* puiLocal,
                                uint32_t* puiMonitors, uint32_t* puiGuests)
{
    uint32_t auiCounts[3] = {};
    for (const SMediaStreamTargetKey& Target : Targets)
    {
        if (Target.m_iKind >= emstkLocal && Target.m_iKind <= emstkGuest)
        {
            ++auiCounts[Target.m_iKind];
        }
    }
    *puiLocal = auiCounts[0];
    *puiMonitors = auiCounts[1];
    *puiGuests = auiCounts[2];
}

} // namespace tvx
