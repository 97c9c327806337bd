// CPlaybackPacing: when a playback agent reads its next frame. It adds up the media time of the
// frames sent (M) and the time the agent spent (W: processing each frame and waiting for its
// tasks, pauses included), and schedules the next read so that the frames keep ahead of their
// timestamps by at most the lead, never sooner than 100 microseconds.
//
// Contract: Advance takes the media time the frame just sent stands for (already divided by the
// speed) and the time its processing took, and gives the delay before the next read: with
// X = longest processing + W, M - lead - longest - W when lead + X < M; (M - longest - W) / 8 when
// X < M; else 100; at least 100. Reset clears W and M (a seek, a new start).
//
// Threads: a value owned by one agent and used under its lock.
#pragma once

#include <cstdint>

namespace tvx
{

class CPlaybackPacing
{
public:
    static constexpr uint64_t MIN_DELAY = 100;

    void SetLead(uint64_t uiLead) { m_uiLead = uiLead; }
    void Reset()
    {
        m_uiElapsed = 0;
        m_uiMedia = 0;
    }
    // Time spent that is no processing: waiting for a task to run, a pause.
    void AddElapsed(uint64_t uiMicroseconds) { m_uiElapsed += uiMicroseconds; }
    uint64_t Advance(uint64_t uiMediaTime, uint64_t uiProcessing);

    uint64_t GetElapsed() const { return m_uiElapsed; }
    uint64_t GetMedia() const { return m_uiMedia; }
    uint64_t GetLongestProcessing() const { return m_uiLongest; }

private:
    uint64_t m_uiLead = 0;
    uint64_t m_uiElapsed = 0;
    uint64_t m_uiMedia = 0;
    uint64_t m_uiLongest = 0;
};

} // namespace tvx
