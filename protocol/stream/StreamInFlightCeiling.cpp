#include "protocol/stream/StreamInFlightCeiling.h"

#include <algorithm>

namespace tvx
{

bool CStreamInFlightCeiling::IsQueueLoss(const SRound& Round)
{
    if (Round.m_uiResends == 0 || Round.m_uiResends * LOSS_SHARE < Round.m_uiSends)
    {
        return false;
    }
    return Round.m_uiRoundTrip != 0 && Round.m_uiSmallestRoundTrip != 0 &&
           Round.m_uiRoundTrip * 4 >= Round.m_uiSmallestRoundTrip * QUEUE_ROUND_TRIP_QUARTERS;
}

bool CStreamInFlightCeiling::EndRound(const SRound& Round)
{
    if (m_uiQuietRounds > 0)
    {
        --m_uiQuietRounds;
    }
    else if (IsQueueLoss(Round))
    {
        const uint32_t uiFlown =
            m_uiCeiling != 0 ? std::min(m_uiCeiling, Round.m_uiInFlight) : Round.m_uiInFlight;
        m_uiCeiling = std::max<uint32_t>(
            {static_cast<uint32_t>(uint64_t{uiFlown} * CUT_TENTHS / 10), Round.m_uiFloor, MIN_CEILING});
        m_uiQuietRounds = CUT_QUIET_ROUNDS;
        m_uiHoldRounds = std::clamp<uint32_t>(m_uiCeiling, MIN_HOLD_ROUNDS, MAX_HOLD_ROUNDS);
        m_uiGrowth = 1;
        return true;
    }
    if (m_uiCeiling == 0)
    {
        return false;
    }
    if (m_uiHoldRounds > 0)
    {
        --m_uiHoldRounds;
        return false;
    }
    // Probing up: only a stream that fills the ceiling learns anything from raising it.
    if (Round.m_bHeld)
    {
        m_uiCeiling += m_uiGrowth;
        m_uiGrowth = std::min(m_uiGrowth * 2, std::max<uint32_t>(m_uiCeiling / 8, 1));
    }
    return false;
}

void CStreamInFlightCeiling::Reset()
{
    *this = CStreamInFlightCeiling();
}

} // namespace tvx
