/*
 * Tracks the smallest round trip and decides when in-flight packets must be held down to measure
 * it afresh. Sample lowers, confirms or replaces the minimum and opens a probe on expiry; Step
 * closes that probe. SetSpans comes first: with zero spans, any later time expires the minimum.
 */
#include "protocol/stream/StreamMinRoundTrip.h"

#include <algorithm>

namespace tvx
{

void CStreamMinRoundTrip::SetSpans(uint64_t uiExpiry, uint64_t uiProbe, uint64_t uiFirstExpiry)
{
    m_uiExpiry = uiExpiry;
    m_uiProbeSpan = uiProbe;
    m_uiFirstExpiry = uiFirstExpiry;
}

bool CStreamMinRoundTrip::IsFirstMinimum() const
{
    return m_bFirst && m_uiFirstExpiry != 0;
}

void CStreamMinRoundTrip::Sample(uint64_t uiNow, uint64_t uiRoundTrip)
{
    if (uiRoundTrip == 0)
    {
        return;
    }
    if (m_uiMinimum == 0)
    {
        m_uiFirstStamp = uiNow;
    }
    const bool bExpired =
        m_uiMinimum != 0 && (uiNow > m_uiStamp + m_uiExpiry ||
                             (IsFirstMinimum() && !m_bProbing && uiNow > m_uiFirstStamp + m_uiFirstExpiry));
    // An equal round trip also renews the stamp, and an expired minimum gives way even to a larger
    // one.
    if (m_uiMinimum == 0 || uiRoundTrip <= m_uiMinimum || bExpired)
    {
        m_uiMinimum = uiRoundTrip;
        m_uiStamp = uiNow;
    }
    if (bExpired && !m_bProbing)
    {
        m_bProbing = true;
        m_uiProbeStart = uiNow;
        m_uiProbeEnd = 0;
    }
}

void CStreamMinRoundTrip::Step(uint64_t uiNow, uint32_t uiInFlight)
{
    if (!m_bProbing)
    {
        return;
    }
    // The probe's time runs from when in-flight came down, or after a round trip at the latest
    // (what still flies then is lost or held by the peer, and waiting longer shows nothing).
    if (m_uiProbeEnd == 0 && (uiInFlight <= PROBE_IN_FLIGHT || uiNow >= m_uiProbeStart + m_uiMinimum))
    {
        // With a first expiry set, a 200 ms span and a 40 ms minimum, the first probe lasts 40 ms
        // and later ones 200 ms.
        m_uiProbeEnd = uiNow + (IsFirstMinimum() ? m_uiMinimum : std::max(m_uiProbeSpan, m_uiMinimum));
    }
    if (m_uiProbeEnd != 0 && uiNow >= m_uiProbeEnd)
    {
        m_bProbing = false;
        m_bFirst = false;
        // The minimum gets a full life from here, even if no sample confirmed it during the probe.
        m_uiStamp = uiNow;
    }
}

void CStreamMinRoundTrip::Reset()
{
    // Saved because the assignment below zeroes the spans too.
    const uint64_t uiExpiry = m_uiExpiry;
    const uint64_t uiProbe = m_uiProbeSpan;
    const uint64_t uiFirstExpiry = m_uiFirstExpiry;
    *this = CStreamMinRoundTrip();
    SetSpans(uiExpiry, uiProbe, uiFirstExpiry);
}

} // namespace tvx
