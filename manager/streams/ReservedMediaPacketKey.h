// SReservedMediaPacketKey: the key of a media packet kept for resends: its media time in the
// manager's local clock, its packet index, its channel index, its device and its media type.
//
// Contract: keys order by time identifier, then packet index (both unsigned), then channel index
// (signed), then device and media type, so the first key is the oldest packet. Packets of two
// devices, or of a device's video and audio channels, numbered and stamped alike have two keys.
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
    uint32_t m_uiDeviceId = 0;
    int32_t m_iMediaType = 0;

    bool operator<(const SReservedMediaPacketKey& Other) const
    {
        return std::tie(m_ui64TimeId, m_uiPacketIndex, m_iChannelIndex, m_uiDeviceId, m_iMediaType) <
               std::tie(Other.m_ui64TimeId, Other.m_uiPacketIndex, Other.m_iChannelIndex, Other.m_uiDeviceId,
                        Other.m_iMediaType);
    }
    bool operator==(const SReservedMediaPacketKey& Other) const = default;
};

} // namespace tvx
