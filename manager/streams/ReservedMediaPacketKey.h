// SReservedMediaPacketKey: the key of a media packet kept for resends: its media time in the
// manager's local clock, its packet index and its channel index.
//
// Contract: keys order by time identifier, then packet index (both unsigned), then channel index
// (signed), so the first key is the oldest packet. Neither the device nor the media type is part of
// the key: equal keys of two devices collide, and the second of them is not kept.
//
// Threads: a plain value.
#pragma once

#include <cstdint>
#include <tuple>

namespace tvx
{

struct SReservedMediaPacketKey
{
    uint64_t m_ui64TimeId = 0;
    uint32_t m_uiPacketIndex = 0;
    int32_t m_iChannelIndex = 0;

    bool operator<(const SReservedMediaPacketKey& Other) const
    {
        return std::tie(m_ui64TimeId, m_uiPacketIndex, m_iChannelIndex) <
               std::tie(Other.m_ui64TimeId, Other.m_uiPacketIndex, Other.m_iChannelIndex);
    }
    bool operator==(const SReservedMediaPacketKey& Other) const = default;
};

} // namespace tvx
