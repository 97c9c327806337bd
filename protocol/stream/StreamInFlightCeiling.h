// CStreamInFlightCeiling: the packet stream's answer to a full queue on its path. Random loss is
// no reason to send less (the path has room; what it loses is sent again), but a burst of loss
// (well above the share the path usually loses) while the round trip stands well above its
// smallest means the path's queue overflowed and others share it: then the packets in flight get a ceiling
// below what flew at the loss, cut multiplicatively as TCP cuts its window, so that flows sharing the queue
// converge instead of the faster one keeping it full. After a cut the ceiling holds for some rounds (as long
// as a TCP flow of that size takes to grow back), then it probes up by 1, 2, 4, ... packets a round while the
// stream fills it, until the next loss with a queue.
//
// Contract: the stream ends a round (at least one smallest round trip) with EndRound, giving the
// sends and resends of the round (the first WARM_UP_ROUNDS with sends only learn the usual loss), the
// smallest round trip measured in it (0: none), the path's smallest, the packets in flight and whether the
// ceiling held packets back; EndRound reports whether it cut. Get is the ceiling in packets, 0 while there is
// none. Pure arithmetic: no clock, no locks.
//
// Threads: none of its own; the stream guards it with its send lock.
#pragma once

#include <cstdint>

namespace tvx
{

class CStreamInFlightCeiling
{
public:
    // The round trip shows a queue the path keeps when the round's smallest is at least this share
    // of the path's smallest (times 4): a full queue the size of the bandwidth-delay product
    // doubles it. A stream alone may keep half a product queued; a cut there still leaves it more
    // than the product in flight, so random loss costs it nothing.
    static constexpr uint64_t QUEUE_ROUND_TRIP_QUARTERS = 6;
    // A round lost enough to answer when its share of resends is at least LOSS_AVERAGE_WEIGHT
    // times the usual (a smoothed average of the rounds before, each new one weighted
    // 1/LOSS_SMOOTHING) plus one in LOSS_SHARE:
    // loss that stays (random loss, or a flow beside that ignores loss and keeps the queue full)
    // is answered by sending what it took again, not by ceding the path.
    static constexpr uint64_t LOSS_SHARE = 100;
    static constexpr uint64_t LOSS_SMOOTHING = 16;
    // The first rounds with sends only learn the usual loss: a session's first flight leaves
    // before any rate paces it and may overflow the path's queue once.
    static constexpr uint32_t WARM_UP_ROUNDS = 8;
    static constexpr uint64_t LOSS_AVERAGE_WEIGHT = 2;
    // Fixed-point scale of the loss shares.
    static constexpr uint64_t SHARE_SCALE = 65536;
    // The cut: the ceiling becomes this many tenths of what flew.
    static constexpr uint32_t CUT_TENTHS = 7;
    // The floor: this share (of 256) of the bandwidth-delay product the fastest rate measured gives.
    static constexpr uint64_t FLOOR_SHARE = 128;
    // Never less than this many packets in flight.
    static constexpr uint32_t MIN_CEILING = 8;
    // Rounds after a cut in which no second cut comes: the resends of one overflow arrive over
    // the next round trip, while the queue it filled still drains.
    static constexpr uint32_t CUT_QUIET_ROUNDS = 2;
    // Rounds the ceiling holds after a cut: as many as it has packets (a TCP flow grows its window
    // by about a packet a round), within these bounds. While it holds, an eighth of it stays free
    // for flows that grow more slowly.
    static constexpr uint32_t MIN_HOLD_ROUNDS = 2;
    static constexpr uint32_t MAX_HOLD_ROUNDS = 32;

    struct SRound
    {
        uint64_t m_uiSends = 0;
        uint64_t m_uiResends = 0;
        // Raw time; 0: none measured in the round.
        uint64_t m_uiRoundTrip = 0;
        uint64_t m_uiSmallestRoundTrip = 0;
        uint32_t m_uiInFlight = 0;
        // The least a cut leaves: a share of the most the path ever carried for the stream, so
        // that a flow that ignores loss and keeps the queue full cannot push the stream out.
        uint32_t m_uiFloor = 0;
        // The ceiling held packets back during the round.
        bool m_bHeld = false;
    };

    // True when the round's loss came with a queue, and the ceiling was cut.
    bool EndRound(const SRound& Round);
    // Packets that may fly; 0: no ceiling.
    uint32_t Get() const { return m_uiHoldRounds > 0 ? m_uiCeiling - m_uiCeiling / 8 : m_uiCeiling; }
    void Reset();

private:
    // Whether a round's loss, of that share, came with a full queue on the path.
    bool IsQueueLoss(const SRound& Round, uint64_t uiShare) const;

    uint32_t m_uiCeiling = 0;
    uint32_t m_uiQuietRounds = 0;
    uint32_t m_uiHoldRounds = 0;
    // Packets the next probing round adds.
    uint32_t m_uiGrowth = 1;
    // The usual share of resends (SHARE_SCALE), once a round set it.
    uint64_t m_uiLossAverage = 0;
    bool m_bLossKnown = false;
    uint32_t m_uiRoundsWithSends = 0;
};

} // namespace tvx
