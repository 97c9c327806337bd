// Playback pacing through the delays it computes: ahead by the lead and no more, catching up
// gently inside the lead, never sooner than 100 µs, and behind time reading at once.
#include <gtest/gtest.h>

#include "recording/PlaybackPacing.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(PlaybackPacingTest, DelaysKeepTheFramesAheadByTheLead)
{
    struct SStep
    {
        uint64_t m_uiMedia;
        uint64_t m_uiProcessing;
        uint64_t m_uiWaiting;
        uint64_t m_uiDelay;
    };
    // Lead 100 ms; 40 ms frames processed in 1 ms (2 ms once).
    const SStep Steps[] = {
        // M 40000, W 1000, longest 1000: inside the lead, an eighth of what is left.
        {40000, 1000, 0, (40000 - 2000) / 8},
        {40000, 1000, 4750, (80000 - 1000 - 6750) / 8},
        // M 120000 now passes lead + longest + W (119750): ahead of the lead by the rest.
        {40000, 2000, 9000, 120000 - 100000 - 2000 - 17750},
        // Far ahead of the lead (a long stretch of media time arrives at once).
        {1000000, 1000, 0, 1120000 - 100000 - 2000 - 18750},
        // Behind: the next read comes as soon as allowed.
        {0, 2000000, 0, CPlaybackPacing::MIN_DELAY},
        {0, 1, 0, CPlaybackPacing::MIN_DELAY},
    };
    CPlaybackPacing Pacing;
    Pacing.SetLead(100000);
    for (const SStep& Step : Steps)
    {
        Pacing.AddElapsed(Step.m_uiWaiting);
        EXPECT_EQ(Pacing.Advance(Step.m_uiMedia, Step.m_uiProcessing), Step.m_uiDelay)
            << "media total " << Pacing.GetMedia() << ", elapsed " << Pacing.GetElapsed();
    }
}

TEST(PlaybackPacingTest, ResetStartsTheBudgetsAgainButKeepsTheLongestProcessing)
{
    CPlaybackPacing Pacing;
    Pacing.SetLead(1000000);
    Pacing.Advance(0, 5000);
    Pacing.AddElapsed(300000);
    Pacing.Reset();
    EXPECT_EQ(Pacing.GetElapsed(), 0u);
    EXPECT_EQ(Pacing.GetMedia(), 0u);
    // Speed 100 on 25 fps: 400 µs of media per frame; the longest processing (5 ms) dominates.
    EXPECT_EQ(Pacing.Advance(400, 100), CPlaybackPacing::MIN_DELAY);
    EXPECT_EQ(Pacing.GetLongestProcessing(), 5000u);
    // Equal media and time spent: nothing to wait for.
    CPlaybackPacing Even;
    EXPECT_EQ(Even.Advance(2000, 1000), CPlaybackPacing::MIN_DELAY);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
