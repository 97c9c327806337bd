// CStreamInFlightCeiling: the packet stream's answer to a full queue on its path. Random loss is
// no reason to send less (the path has room; what it loses is sent again), but loss that shows the
// path's queue overflowed while others share it is: then the packets in flight get a ceiling below
// what flew at the loss, cut multiplicatively as TCP cuts its window, so that flows sharing the
// queue converge instead of the faster one keeping it full. Two kinds of loss show it:
// - a burst: a round losing well above the share the path usually loses while its round trip
//   stands well above the path's smallest cuts at once (a queue that overflows now);
// - loss that stays while a queue stands (the smallest round trip of each of the last QUEUE_ROUNDS
//   rounds, a pacing cycle whose draining round empties what the stream queued itself, well above
//   the path's smallest): a flow beside keeps the queue, and only a cut makes room for it.
// A queue that outlasts a cut is kept by a flow that ignores loss (BBR's probes overflow it), which
// a further cut would only hand the path: after a cut, neither rule cuts again until a round's
// round trip showed the queue drained (below its mark, or by more than the stream's own cut gives
// where the loss-answering flows beside answered too).
// After a cut the ceiling holds for some rounds (as long as a TCP flow of that size takes to grow
// back), then it grows by the same number of packets a round whatever its size, while the stream
// fills it, until the next loss with a queue: flows that share a queue and are cut together by 7/10
// and grow back alike converge to the same share (a larger ceiling loses more at each cut), where
// growth in proportion to the ceiling would keep their ratio.
//
// Contract: the stream ends a round (at least one smallest round trip) with EndRound, giving the
// sends and resends of the round (the first WARM_UP_ROUNDS with sends only learn the usual loss), the
// smallest round trip measured in it (0: none), the path's smallest (kept fresh by the stream), the packets
// in flight and whether the ceiling held packets back; EndRound reports whether it cut. Get is the
// ceiling in packets, 0 while there is none; IsQueueBuilt whether the last round found a queue;
// IsRepairingBurst whether the resends of a loss burst are still under way (the pacer then sends
// them within the rate, not on top of it).
// Pure arithmetic: no clock, no locks.
//
// Threads: none of its own; the stream guards it with its send lock.
#pragma once

#include <cstdint>

namespace tvx
{

class CStreamInFlightCeiling
{
public:
    // The round trips show a queue when the round's smallest (for a burst), or the smallest of the
    // last rounds (for a standing queue), is at least this share of the path's smallest (times 4):
    // a full queue the size of the bandwidth-delay product doubles it.
    static constexpr uint64_t QUEUE_ROUND_TRIP_QUARTERS = 6;
    // A round lost enough to answer when at least one in LOSS_SHARE of its sends were resends; a
    // burst when its share is at least LOSS_AVERAGE_WEIGHT times the usual (a smoothed average of
    // the rounds before, each new one weighted 1/LOSS_SMOOTHING) plus that.
    static constexpr uint64_t LOSS_SHARE = 100;
    static constexpr uint64_t LOSS_AVERAGE_WEIGHT = 2;
    static constexpr uint64_t LOSS_SMOOTHING = 16;
    // The queue counts as built when the smallest round trip of the last QUEUE_ROUNDS rounds (a
    // pacing cycle, whose draining round empties what the stream itself queued) stays that high.
    static constexpr uint32_t QUEUE_ROUNDS = 8;
    // The first rounds with sends only learn the usual loss: a session's first flight leaves
    // before any rate paces it and may overflow the path's queue once.
    static constexpr uint32_t WARM_UP_ROUNDS = 8;
    // Fixed-point scale of the loss shares.
    static constexpr uint64_t SHARE_SCALE = 65536;
    // The cut: the ceiling becomes this many tenths of what flew.
    static constexpr uint32_t CUT_TENTHS = 7;
    // The floor: this share (of 256) of the bandwidth-delay product the current rate estimate gives.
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
    // After the hold the ceiling grows by this many packets a round, as a TCP flow's window does
    // outside slow start: the same for every flow on the path.
    static constexpr uint32_t GROWTH_PACKETS = 1;
    // After a cut the queue counts as drained once a round's round trip is at most this many
    // eighths of the cut round's (or below the queue's mark).
    static constexpr uint64_t DRAIN_EIGHTHS_LEFT = 7;

    struct SRound
    {
        uint64_t m_uiSends = 0;
        uint64_t m_uiResends = 0;
        // Raw time; 0: none measured in the round.
        uint64_t m_uiRoundTrip = 0;
        uint64_t m_uiSmallestRoundTrip = 0;
        uint32_t m_uiInFlight = 0;
        // The least a cut leaves: a share of what the path carries for the stream now.
        uint32_t m_uiFloor = 0;
        // The ceiling held packets back during the round.
        bool m_bHeld = false;
    };

    // True when the round's loss came with a queue, and the ceiling was cut.
    bool EndRound(const SRound& Round);
    // Whether the last round ended with a queue built on the path.
    bool IsQueueBuilt() const { return m_bQueueBuilt; }
    // Whether a loss burst is being repaired: since a round lost far above the usual share (as a
    // burst that cuts does, whatever the round trip), no round lost as little as usual again.
    bool IsRepairingBurst() const { return m_bBurstRepair; }
    // Packets that may fly; 0: no ceiling.
    uint32_t Get() const { return m_uiHoldRounds > 0 ? m_uiCeiling - m_uiCeiling / 8 : m_uiCeiling; }
    void Reset();

private:
    // Whether a round's share of resends is far above the usual: a burst.
    bool IsBurstShare(uint64_t uiShare) const;
    // Whether a round's loss, of that share, came with a full queue on the path: a burst, or loss
    // while a queue stands.
    bool IsQueueLoss(const SRound& Round, uint64_t uiShare) const;
    // Whether the last rounds' smallest round trip stands well above the path's smallest.
    bool FindQueueBuilt(const SRound& Round) const;

    uint32_t m_uiCeiling = 0;
    uint32_t m_uiQuietRounds = 0;
    uint32_t m_uiHoldRounds = 0;
    uint32_t m_uiRoundsWithSends = 0;
    // The usual share of resends (SHARE_SCALE), once a round set it.
    uint64_t m_uiLossAverage = 0;
    bool m_bLossKnown = false;
    // The smallest round trips of the last rounds (0: none measured), a ring.
    uint64_t m_auiRoundTrips[QUEUE_ROUNDS] = {};
    uint32_t m_uiRoundTripNext = 0;
    bool m_bQueueBuilt = false;
    bool m_bBurstRepair = false;
    // The queue drained since the last cut, and the round trip of the round that cut.
    bool m_bDrainedSinceCut = true;
    uint64_t m_uiCutRoundTrip = 0;
};

} // namespace tvx
