// SChannelRatesPacket: the fields of a binary "channel rates" packet (type 34) that a device status
// applies, handed over by the code that parsed the packet (the packet format lives above the records).
//
// Contract: a plain value; the values are the packet's unsigned 32-bit fields as they arrived.
//
// Threads: a value; one thread at a time.
#pragma once

#include <cstdint>

namespace tvx
{

struct SChannelRatesPacket
{
    // The binary packet type; only 34 is applied.
    int32_t m_iPacketType = 0;
    uint32_t m_uiVideoChannel = 0;
    // 0 streaming, 1 recording.
    uint32_t m_uiParameterSet = 0;
    // Rate value A is the bit rate, B the frame rate.
    uint32_t m_uiRateA = 0;
    uint32_t m_uiRateB = 0;
};

inline constexpr int32_t CHANNEL_RATES_PACKET_TYPE = 34;

} // namespace tvx
