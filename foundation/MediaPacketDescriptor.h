// SMediaPacketDescriptor: the description of one media packet as the packet builders, the
// extractors and the frame assembler exchange it. It lives here, below the protocol layer,
// because the frame assembler reads it.
//
// Contract: the payload pointer is not owned; it stays valid only as long as the packet or buffer
// it was taken from. Fragment flags: bit 0x1 first fragment of a frame, bit 0x2 last fragment.
//
// Threads: a plain record; whoever holds it.
#pragma once

#include <cstdint>

namespace tvx
{

constexpr uint32_t MEDIA_FLAG_FIRST_FRAGMENT = 0x01;
constexpr uint32_t MEDIA_FLAG_LAST_FRAGMENT = 0x02;

struct SMediaPacketDescriptor
{
    uint32_t m_uiDeviceId = 0;
    // The media type number (1 Video, 2 Audio, ...), as the record layer names it.
    int32_t m_iMediaType = 0;
    // -1 when cleared.
    int32_t m_iChannelIndex = -1;
    uint32_t m_uiSequenceNumber = 0;
    uint32_t m_uiFlags = 0;
    uint64_t m_ui64Timestamp = 0;
    const uint8_t* m_pPayload = nullptr;
    uint32_t m_uiPayloadLength = 0;
    uint32_t m_uiReserved1 = 0;
    uint32_t m_uiReserved2 = 0;
};

} // namespace tvx
