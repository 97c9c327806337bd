/*
 * Running totals of media time and spent time turn into the delay before the next read.
 */
#include "recording/PlaybackPacing.h"

#include <algorithm>

namespace tvx
{

uint64_t CPlaybackPacing::Advance(uint64_t uiMediaTime, uint64_t uiProcessing)
{
    m_uiElapsed += uiProcessing;
    m_uiLongest = std::max(m_uiLongest, uiProcessing);
    m_uiMedia += uiMediaTime;
    const uint64_t uiSpent = m_uiLongest + m_uiElapsed;
    uint64_t uiDelay = MIN_DELAY;
    if (m_uiLead + uiSpent < m_uiMedia)
    {
        uiDelay = m_uiMedia - m_uiLead - uiSpent;
    }
    else if (uiSpent < m_uiMedia)
    {
        // Inside the lead only an eighth of the gap is waited: (9000 - 1000) / 8 = 1000.
        uiDelay = (m_uiMedia - uiSpent) / 8;
    }
    return std::max(uiDelay, MIN_DELAY);
}

} // namespace tvx
