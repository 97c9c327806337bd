// CStreamMinRoundTrip: the packet stream's smallest round trip to its peer, kept fresh. A minimum
// kept forever would hide a queue that a route change or a flow that came later keeps on the path;
// one that is not refreshed for EXPIRY gives way to the next measurement, and the stream then
// probes: it lets no more than PROBE_IN_FLIGHT packets fly for PROBE_SPAN and at least one round
// trip, so that the path's queues drain (those of other streams that probe alike with them) and
// the round trips measured meanwhile show the path's own delay.
// The first minimum of a session is the least trusted: flows that start together put their first
// flights in one queue, and a stream whose first packets waited behind the others' would take that
// queue for the path and never see a queue of the size it answers. It expires FIRST_EXPIRY after
// it was first measured, measured again or not, and its probe lasts one round trip: streams that
// started together probe together, each draining its own part of the queue.
//
// Contract: Sample takes every round-trip measurement at the time it was made; Step, called
// whenever acknowledgements arrived, with the packets then in flight, starts and ends a probe.
// Get is the minimum (0: none measured yet); IsProbing whether in-flight is held down now. Times
// are the stream's raw time; the spans are given once (SetSpans) in it. Pure arithmetic: no clock,
// no locks.
//
// Threads: none of its own; the stream guards it with its send lock.
#pragma once

#include <cstdint>

namespace tvx
{

class CStreamMinRoundTrip
{
public:
    // A minimum not refreshed for this long expires (µs).
    static constexpr uint64_t EXPIRY_MICROSECONDS = 10000000;
    // A probe holds in-flight down this long at least, and one round trip at least (µs).
    static constexpr uint64_t PROBE_MICROSECONDS = 200000;
    // The packets that may fly while a probe holds.
    static constexpr uint32_t PROBE_IN_FLIGHT = 4;
    // The first minimum of a session expires this long after it was first measured (µs).
    static constexpr uint64_t FIRST_EXPIRY_MICROSECONDS = 2000000;

    // The spans in raw time: of a minimum's life, of a probe, and of the first minimum's life (0: as
    // any other minimum's, probed for the probe's span).
    void SetSpans(uint64_t uiExpiry, uint64_t uiProbe, uint64_t uiFirstExpiry = 0);
    void Sample(uint64_t uiNow, uint64_t uiRoundTrip);
    void Step(uint64_t uiNow, uint32_t uiInFlight);
    uint64_t Get() const { return m_uiMinimum; }
    bool IsProbing() const { return m_bProbing; }
    // Forgets the minimum and any probe; the spans stay.
    void Reset();

private:
    // Whether the minimum is the session's first, with a life of its own.
    bool IsFirstMinimum() const;

    uint64_t m_uiExpiry = 0;
    uint64_t m_uiProbeSpan = 0;
    uint64_t m_uiFirstExpiry = 0;
    // No probe ended yet: the minimum is the session's first, measured first at m_uiFirstStamp.
    bool m_bFirst = true;
    uint64_t m_uiFirstStamp = 0;
    uint64_t m_uiMinimum = 0;
    // When the minimum was last measured or confirmed.
    uint64_t m_uiStamp = 0;
    bool m_bProbing = false;
    // When the probe began, and when it ends (0: it waits for in-flight to drain).
    uint64_t m_uiProbeStart = 0;
    uint64_t m_uiProbeEnd = 0;
};

} // namespace tvx
