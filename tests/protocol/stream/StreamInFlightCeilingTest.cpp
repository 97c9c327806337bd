// The packet stream's in-flight ceiling, stepped round by round: random loss, loss that stays with
// a queue the stream drains itself and a queue alone cut nothing; a burst of loss with a queue in
// its round cuts at once, to 7/10 of what flew (within the floor and the least), and the resends of
// one burst cut once, a later burst only once the queue drained; loss that stays while the last
// rounds' round trips all stand well above the path's cuts once until the queue drained; the ceiling holds
// with an eighth free and then grows by the same packets a round whatever its size, only while the stream
// fills it, so that two streams cut together converge.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/stream/StreamInFlightCeiling.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using SRound = CStreamInFlightCeiling::SRound;

constexpr uint64_t MIN_TRIP = 20000;

// A round of 200 sends at the path's smallest round trip times uiTripPercent / 100.
SRound Round(uint64_t uiResends, uint64_t uiTripPercent, uint32_t uiInFlight, bool bHeld = true,
             uint32_t uiFloor = 0)
{
    SRound Result;
    Result.m_uiSends = 200;
    Result.m_uiResends = uiResends;
    Result.m_uiRoundTrip = MIN_TRIP * uiTripPercent / 100;
    Result.m_uiSmallestRoundTrip = MIN_TRIP;
    Result.m_uiInFlight = uiInFlight;
    Result.m_bHeld = bHeld;
    Result.m_uiFloor = uiFloor;
    return Result;
}

struct SStep
{
    SRound m_Round;
    // Rounds like this one in a row; the expectations hold after the last.
    uint32_t m_uiTimes;
    bool m_bCut;
    uint32_t m_uiCeiling;
    // Whether the last round found a queue built (-1: not checked).
    int m_iQueue = -1;
};

struct SCase
{
    const char* m_szName;
    std::vector<SStep> m_Steps;
};

// Rounds without loss or queue: the first rounds of a case only learn.
const SStep CLEAN{Round(0, 100, 0, false), CStreamInFlightCeiling::WARM_UP_ROUNDS, false, 0, 0};
// Random loss of a fifth without a queue, for long enough that it is the usual loss.
const SStep LOSSY{Round(40, 100, 300), 50, false, 0, 0};
// Rounds without loss whose round trip stands at twice the path's: a queue built over the last
// rounds (at least the rounds a queue is judged over).
static_assert(CStreamInFlightCeiling::WARM_UP_ROUNDS >= CStreamInFlightCeiling::QUEUE_ROUNDS);
const SStep QUEUED{Round(0, 200, 0, false), CStreamInFlightCeiling::WARM_UP_ROUNDS, false, 0, 1};

// Resends reported for a round that sent nothing.
const SStep NO_SENDS = []
{
    SStep Step{Round(10, 200, 300), 1, false, 0};
    Step.m_Round.m_uiSends = 0;
    return Step;
}();

// Cut to 140 from 200 in flight: it holds 32 rounds with 140 - 140/8 = 123 in use.
const SStep CUT_FROM_200{Round(10, 200, 200), 1, true, 123};

TEST(StreamInFlightCeilingTest, AnswersLossOnlyWhenTheQueueIsFullAndProbesBackUp)
{
    const std::vector<SCase> Cases = {
        {"random loss without a queue never cuts", {{Round(40, 100, 300), 50, false, 0, 0}}},
        {"loss that stays with a queue the stream drains once a cycle never cuts; a burst on top of it does",
         {LOSSY,
          {Round(40, 200, 300), CStreamInFlightCeiling::QUEUE_ROUNDS - 1, false, 0, 0},
          {Round(40, 120, 300), 1, false, 0, 0},
          {Round(40, 200, 300), CStreamInFlightCeiling::QUEUE_ROUNDS - 1, false, 0, 0},
          {Round(40, 120, 300), 1, false, 0, 0},
          {Round(100, 200, 300), 1, true, 210 - 210 / 8, 0}}},
        {"a burst with a queue in its round cuts at once, without a queue that stands",
         {CLEAN, {Round(10, 200, 300), 1, true, 210 - 210 / 8, 0}}},
        {"a queue stands once the smallest round trip of each of the last rounds is 1.5x the path's",
         {{Round(10, 100, 300), 50, false, 0, 0},
          {Round(10, 150, 300), CStreamInFlightCeiling::QUEUE_ROUNDS - 1, false, 0, 0},
          {Round(10, 150, 300), 1, true, 210 - 210 / 8, 1}}},
        {"a queue of less than half the smallest round trip is no full queue",
         {CLEAN, {Round(10, 149, 300), CStreamInFlightCeiling::QUEUE_ROUNDS * 2, false, 0, 0}}},
        {"loss that stays with a queue that outlasts a cut (a flow beside that ignores loss) cuts once,"
         " again only after the queue drained",
         {LOSSY,
          {Round(40, 200, 300), CStreamInFlightCeiling::QUEUE_ROUNDS, true, 210 - 210 / 8, 1},
          {Round(40, 200, 300), 20, false, 210 - 210 / 8, 1},
          {Round(40, 100, 300), 1, false, 210 - 210 / 8, 0},
          {Round(40, 200, 300), CStreamInFlightCeiling::QUEUE_ROUNDS - 1, false, 210 - 210 / 8, 0},
          {Round(40, 200, 300), 1, true, 147 - 147 / 8, 1}}},
        {"a full queue without loss never cuts", {{Round(0, 200, 300), 50, false, 0, 1}}},
        {"loss under one in a hundred sends is not answered",
         {QUEUED, {Round(1, 200, 300), 1, false, 0}, {Round(2, 200, 300), 1, true, 210 - 210 / 8}}},
        {"no round trip measured in the round: no cut", {QUEUED, {Round(10, 0, 300), 5, false, 0, 0}}},
        {"a round without sends changes nothing", {QUEUED, NO_SENDS}},
        {"loss with a queue cuts to 7/10 of what flew", {QUEUED, CUT_FROM_200}},
        {"the cut keeps the floor", {QUEUED, {Round(10, 200, 200, true, 180), 1, true, 180 - 180 / 8}}},
        {"the cut keeps the least", {QUEUED, {Round(10, 200, 4), 1, true, 8 - 1}}},
        {"the resends of one burst cut once, a later burst again, from the ceiling, once the queue drained",
         {CLEAN,
          CUT_FROM_200,
          {Round(30, 200, 300), CStreamInFlightCeiling::CUT_QUIET_ROUNDS, false, 123},
          {Round(0, 140, 140), 1, false, 123},
          {Round(30, 200, 300), 1, true, 98 - 98 / 8}}},
        {"a queue that shrank by an eighth of the round trip at the cut counts as drained",
         {CLEAN,
          CUT_FROM_200,
          {Round(30, 200, 300), CStreamInFlightCeiling::CUT_QUIET_ROUNDS, false, 123},
          {Round(0, 176, 140), 1, false, 123},
          {Round(100, 200, 300), 1, false, 123},
          {Round(0, 175, 140), 1, false, 123},
          {Round(100, 200, 300), 1, true, 98 - 98 / 8}}},
        {"a burst while the queue of the last cut never drained (kept by a flow that ignores loss) cuts"
         " nothing, nor does a queue drained only in rounds before the cut",
         {CLEAN,
          CUT_FROM_200,
          {Round(30, 200, 300), 20, false, 123},
          {Round(0, 180, 300), 5, false, 123},
          {Round(0, 100, 140), 1, false, 123},
          {Round(100, 200, 300), 1, true, 98 - 98 / 8}}},
        {"after the hold the whole ceiling is used, then it grows a packet a round while filled, whatever"
         " its size",
         {QUEUED,
          CUT_FROM_200,
          {Round(0, 100, 140), CStreamInFlightCeiling::MAX_HOLD_ROUNDS - 1, false, 123},
          {Round(0, 100, 140), 1, false, 140},
          {Round(0, 100, 140), 1, false, 141},
          {Round(0, 100, 141), 1, false, 142},
          {Round(0, 100, 142), 100, false, 242},
          {Round(0, 100, 242), 100, false, 342}}},
        {"a stream that does not fill the ceiling does not raise it",
         {QUEUED, CUT_FROM_200, {Round(0, 100, 60, false), 100, false, 140}}},
        {"a small ceiling holds for fewer rounds",
         {QUEUED,
          {Round(10, 200, 20), 1, true, 14 - 14 / 8},
          {Round(0, 100, 14), 13, false, 14 - 14 / 8},
          {Round(0, 100, 14), 1, false, 14}}},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        CStreamInFlightCeiling Ceiling;
        size_t uiStep = 0;
        for (const SStep& Step : Case.m_Steps)
        {
            SCOPED_TRACE("step " + std::to_string(uiStep++));
            bool bCut = false;
            for (uint32_t i = 0; i < Step.m_uiTimes; ++i)
            {
                bCut = Ceiling.EndRound(Step.m_Round);
            }
            EXPECT_EQ(bCut, Step.m_bCut);
            EXPECT_EQ(Ceiling.Get(), Step.m_uiCeiling);
            if (Step.m_iQueue >= 0)
            {
                EXPECT_EQ(Ceiling.IsQueueBuilt(), Step.m_iQueue == 1);
            }
        }
        Ceiling.Reset();
        EXPECT_EQ(Ceiling.Get(), 0u);
        EXPECT_FALSE(Ceiling.IsQueueBuilt());
    }
}

// A loss burst is being repaired from a round that lost far above the usual share (whatever its
// round trip) until a round loses no more than usual again: the rounds after the burst, whose
// resends lag it, still count. Random loss, however high, and the first rounds start none.
TEST(StreamInFlightCeilingTest, ALossBurstIsRepairedUntilARoundLosesAsUsualAgain)
{
    struct SRepairStep
    {
        SRound m_Round;
        uint32_t m_uiTimes;
        bool m_bRepairing;
    };
    struct SRepairCase
    {
        const char* m_szName;
        std::vector<SRepairStep> m_Steps;
    };
    SRound NoSends = Round(100, 100, 300);
    NoSends.m_uiSends = 0;
    const std::vector<SRepairCase> Cases = {
        {"random loss of a fifth is no burst", {{Round(40, 100, 300), 50, false}}},
        {"loss in the first rounds only teaches the usual share",
         {{Round(100, 100, 300), CStreamInFlightCeiling::WARM_UP_ROUNDS, false}}},
        {"a burst without a queue is repaired through the rounds of its lagging resends",
         {{Round(0, 100, 300), CStreamInFlightCeiling::WARM_UP_ROUNDS + 1, false},
          {Round(100, 100, 300), 3, true},
          {Round(60, 100, 300), 1, true},
          {Round(30, 100, 300), 1, true},
          {NoSends, 1, true},
          {Round(0, 100, 300), 1, false},
          {Round(0, 100, 300), 20, false}}},
        {"a burst on random loss ends with the first round at the usual share",
         {{Round(40, 100, 300), 50, false},
          {Round(200, 100, 300), 1, true},
          {Round(60, 100, 300), 1, true},
          {Round(40, 100, 300), 1, false}}},
        {"a burst with a queue is repaired too",
         {{Round(0, 100, 300), CStreamInFlightCeiling::WARM_UP_ROUNDS + 1, false},
          {Round(100, 200, 300), 1, true}}},
    };
    for (const SRepairCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        CStreamInFlightCeiling Ceiling;
        size_t uiStep = 0;
        for (const SRepairStep& Step : Case.m_Steps)
        {
            SCOPED_TRACE("step " + std::to_string(uiStep++));
            for (uint32_t i = 0; i < Step.m_uiTimes; ++i)
            {
                Ceiling.EndRound(Step.m_Round);
            }
            EXPECT_EQ(Ceiling.IsRepairingBurst(), Step.m_bRepairing);
        }
        Ceiling.Reset();
        EXPECT_FALSE(Ceiling.IsRepairingBurst());
    }
}

// Two streams share a path that holds PATH_PACKETS in flight (its bandwidth-delay product and
// queue); a round in which they fly more overflows the queue and both lose a twentieth of their
// sends at twice the path's round trip. However unequal they start, they end near equal shares.
TEST(StreamInFlightCeilingTest, TwoCeilingsCutTogetherConverge)
{
    constexpr uint32_t PATH_PACKETS = 400;
    struct SStart
    {
        const char* m_szName;
        uint32_t m_auiInFlight[2];
    };
    const std::vector<SStart> Starts = {
        {"one stream far ahead", {390, 30}},
        {"one stream ahead", {300, 150}},
        {"the other ahead", {60, 360}},
    };
    for (const SStart& Start : Starts)
    {
        SCOPED_TRACE(Start.m_szName);
        CStreamInFlightCeiling aCeilings[2];
        uint32_t auiInFlight[2] = {Start.m_auiInFlight[0], Start.m_auiInFlight[1]};
        uint32_t uiCuts = 0;
        for (int iRound = 0; iRound < 1000; ++iRound)
        {
            const bool bOverflow = auiInFlight[0] + auiInFlight[1] > PATH_PACKETS;
            for (int i = 0; i < 2; ++i)
            {
                SRound Step = Round(bOverflow ? 10 : 0, bOverflow ? 200 : 120, auiInFlight[i]);
                uiCuts += aCeilings[i].EndRound(Step) ? 1 : 0;
                if (aCeilings[i].Get() != 0)
                {
                    auiInFlight[i] = aCeilings[i].Get();
                }
            }
        }
        EXPECT_GE(uiCuts, 10u);
        const uint32_t uiLess = std::min(auiInFlight[0], auiInFlight[1]);
        const uint32_t uiMore = std::max(auiInFlight[0], auiInFlight[1]);
        // Within a tenth of each other.
        EXPECT_GE(uiLess * 10, uiMore * 9) << auiInFlight[0] << " and " << auiInFlight[1];
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
