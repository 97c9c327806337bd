// Byte and packet counts of one connection, in total and per period, for statistics.
//
// Contract: plain record; ClosePeriod moves the period counts into the last-period fields.
//
// Threads: belongs to its owner, which guards it.
#pragma once

#include <cstdint>

namespace tvx
{

struct TrafficCounter
{
    TrafficCounter() { Reset(); }
    void Reset();
    // Adds one packet of iBytes; returns 1.
    int AddPacket(int32_t iBytes);
    void ClosePeriod();

    int64_t m_iTotalBytes;
    uint64_t m_uiTotalPackets;
    int32_t m_iPeriodBytes;
    int32_t m_iPeriodPackets;
    int32_t m_iLastPeriodBytes;
    int32_t m_iLastPeriodPackets;
};

} // namespace tvx
