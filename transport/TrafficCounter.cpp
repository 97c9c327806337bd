/*
 * Adds each packet to the running totals and to the open period at once; closing the period keeps
 * its counts as the last period and starts again from zero. No clock is read, so the caller
 * decides how long a period lasts.
 */
#include "transport/TrafficCounter.h"

namespace tvx
{

void TrafficCounter::Reset()
{
    m_iTotalBytes = 0;
    m_uiTotalPackets = 0;
    m_iPeriodBytes = 0;
    m_iPeriodPackets = 0;
    m_iLastPeriodBytes = 0;
    m_iLastPeriodPackets = 0;
}

int TrafficCounter::AddPacket(int32_t iBytes)
{
    // The period counts are 32-bit; they wrap rather than overflow a signed value.
    m_iPeriodBytes =
        static_cast<int32_t>(static_cast<uint32_t>(m_iPeriodBytes) + static_cast<uint32_t>(iBytes));
    m_iTotalBytes += iBytes;
    m_iPeriodPackets = static_cast<int32_t>(static_cast<uint32_t>(m_iPeriodPackets) + 1u);
    ++m_uiTotalPackets;
    return 1;
}

void TrafficCounter::ClosePeriod()
{
    // Copied before the zeroing below; closing twice without a packet between leaves the last
    // period at 0.
    m_iLastPeriodBytes = m_iPeriodBytes;
    m_iLastPeriodPackets = m_iPeriodPackets;
    m_iPeriodBytes = 0;
    m_iPeriodPackets = 0;
}

} // namespace tvx
