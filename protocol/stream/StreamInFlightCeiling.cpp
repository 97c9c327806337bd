#include "protocol/stream/StreamInFlightCeiling.h"

#include <algorithm>
#include <cstdint>

namespace tvx
{

bool CStreamInFlightCeiling::FindQueueBuilt(const SRound& Round) const
{
    if (Round.m_uiRoundTrip == 0 || Round.m_uiSmallestRoundTrip == 0)
    {
        return false;
    }
    uint64_t uiLeast = UINT64_MAX;
    for (uint64_t uiTrip : m_auiRoundTrips)
    {
        if (uiTrip != 0)
        {
            uiLeast = std::min(uiLeast, uiTrip);
        }
    }
    return uiLeast * 4 >= Round.m_uiSmallestRoundTrip * QUEUE_ROUND_TRIP_QUARTERS;
}

bool CStreamInFlightCeiling::IsBurstShare(uint64_t uiShare) const
{
    return uiShare >= LOSS_AVERAGE_WEIGHT * m_uiLossAverage + SHARE_SCALE / LOSS_SHARE;
}

bool CStreamInFlightCeiling::IsQueueLoss(const SRound& Round, uint64_t uiShare) const
{
    if (!m_bLossKnown || m_uiRoundsWithSends <= WARM_UP_ROUNDS || Round.m_uiResends == 0 ||
        uiShare < SHARE_SCALE / LOSS_SHARE)
    {
        return false;
    }
    // A burst: far more lost than usual while this round's round trip shows a full queue.
    const bool bBurst = IsBurstShare(uiShare) && Round.m_uiRoundTrip != 0 &&
                        Round.m_uiSmallestRoundTrip != 0 &&
                        Round.m_uiRoundTrip * 4 >= Round.m_uiSmallestRoundTrip * QUEUE_ROUND_TRIP_QUARTERS;
    // Either answers once until the queue was seen to drain: a queue that outlasts a cut is kept by
    // a flow that ignores loss, and a further cut would only hand it the path.
    return (bBurst || m_bQueueBuilt) && m_bDrainedSinceCut;
}

bool CStreamInFlightCeiling::EndRound(const SRound& Round)
{
    // Resends beyond the sends (a round of repairs only) count as a round lost whole.
    const uint64_t uiShare =
        Round.m_uiSends != 0 ? std::min(Round.m_uiResends, Round.m_uiSends) * SHARE_SCALE / Round.m_uiSends
                             : 0;
    if (Round.m_uiSends != 0 && m_uiRoundsWithSends <= WARM_UP_ROUNDS)
    {
        ++m_uiRoundsWithSends;
    }
    if (Round.m_uiRoundTrip != 0)
    {
        m_auiRoundTrips[m_uiRoundTripNext] = Round.m_uiRoundTrip;
        m_uiRoundTripNext = (m_uiRoundTripNext + 1) % QUEUE_ROUNDS;
    }
    m_bQueueBuilt = FindQueueBuilt(Round);
    // Drained: a round of its own (the last rounds' may be from before a cut) below the queue's mark,
    // or a share below the round trip at the cut that the stream's own cut does not give where
    // others share the path (they answered too).
    m_bDrainedSinceCut |=
        Round.m_uiRoundTrip != 0 && Round.m_uiSmallestRoundTrip != 0 &&
        (Round.m_uiRoundTrip * 4 < Round.m_uiSmallestRoundTrip * QUEUE_ROUND_TRIP_QUARTERS ||
         Round.m_uiRoundTrip * 8 <= m_uiCutRoundTrip * DRAIN_EIGHTHS_LEFT);
    const bool bQueueLoss = Round.m_uiSends != 0 && IsQueueLoss(Round, uiShare);
    if (Round.m_uiSends != 0 && m_bLossKnown && m_uiRoundsWithSends > WARM_UP_ROUNDS)
    {
        // A burst's repair lasts from a round losing far above the usual share until a round
        // loses no more than that again (its resends lag the burst by a round trip or two).
        if (IsBurstShare(uiShare))
        {
            m_bBurstRepair = true;
        }
        else if (uiShare <= m_uiLossAverage + SHARE_SCALE / LOSS_SHARE)
        {
            m_bBurstRepair = false;
        }
    }
    if (Round.m_uiSends != 0)
    {
        m_uiLossAverage =
            m_bLossKnown ? ((LOSS_SMOOTHING - 1) * m_uiLossAverage + uiShare) / LOSS_SMOOTHING : uiShare;
        m_bLossKnown = true;
    }
    if (m_uiQuietRounds > 0)
    {
        --m_uiQuietRounds;
    }
    else if (bQueueLoss)
    {
        const uint32_t uiFlown =
            m_uiCeiling != 0 ? std::min(m_uiCeiling, Round.m_uiInFlight) : Round.m_uiInFlight;
        m_uiCeiling = std::max<uint32_t>(
            {static_cast<uint32_t>(uint64_t{uiFlown} * CUT_TENTHS / 10), Round.m_uiFloor, MIN_CEILING});
        m_uiQuietRounds = CUT_QUIET_ROUNDS;
        m_bDrainedSinceCut = false;
        m_uiCutRoundTrip = Round.m_uiRoundTrip;
        m_uiHoldRounds = std::clamp<uint32_t>(m_uiCeiling, MIN_HOLD_ROUNDS, MAX_HOLD_ROUNDS);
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
    // Growing: only a stream that fills the ceiling learns anything from raising it.
    if (Round.m_bHeld && m_uiCeiling <= UINT32_MAX - GROWTH_PACKETS)
    {
        m_uiCeiling += GROWTH_PACKETS;
    }
    return false;
}

void CStreamInFlightCeiling::Reset()
{
    *this = CStreamInFlightCeiling();
}

} // namespace tvx
