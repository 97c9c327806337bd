// The packet stream's smallest round trip, stepped with measurements and acknowledgements: it
// follows lower measurements, expires when not refreshed, then holds in-flight down for the probe's
// span (and at least a round trip) from when in-flight came down, and the probe's measurements
// set the new minimum. The session's first minimum, given a life of its own, expires that long
// after it was first measured, measured again or not, and its probe lasts one round trip.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/stream/StreamMinRoundTrip.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr uint64_t EXPIRY = 10000000;
constexpr uint64_t PROBE = 200000;
constexpr uint64_t FIRST = 2000000;

struct SStep
{
    uint64_t m_uiNow;
    // A measurement at m_uiNow (0: none), then a step with the packets in flight.
    uint64_t m_uiRoundTrip;
    uint32_t m_uiInFlight;
    uint64_t m_uiMinimum;
    bool m_bProbing;
};

struct SCase
{
    const char* m_szName;
    std::vector<SStep> m_Steps;
    // The first minimum's life (0: as any other's).
    uint64_t m_uiFirstExpiry = 0;
};

TEST(StreamMinRoundTripTest, FollowsLowerRoundTripsExpiresAndProbes)
{
    const std::vector<SCase> Cases = {
        {"the first measurement sets the minimum, lower ones lower it, higher ones do not",
         {{0, 0, 100, 0, false},
          {1000, 30000, 100, 30000, false},
          {2000, 40000, 100, 30000, false},
          {3000, 20000, 100, 20000, false}}},
        {"a minimum measured again stays fresh: no probe",
         {{0, 20000, 100, 20000, false},
          {9000000, 20000, 100, 20000, false},
          {18000000, 20000, 100, 20000, false},
          {18000001, 25000, 100, 20000, false}}},
        {"a stale minimum gives way to the next measurement and a probe starts",
         {{0, 20000, 100, 20000, false},
          {EXPIRY, 40000, 100, 20000, false},
          {EXPIRY + 1, 40000, 300, 40000, true}}},
        {"the probe lasts its span from when in-flight came down, then the new minimum is fresh",
         {{0, 20000, 100, 20000, false},
          {EXPIRY + 1, 40000, 300, 40000, true},
          {EXPIRY + 10000, 0, 4, 40000, true},
          {EXPIRY + 10000 + PROBE - 1, 21000, 4, 21000, true},
          {EXPIRY + 10000 + PROBE, 0, 4, 21000, false},
          {2 * EXPIRY + 10000 + PROBE - 1, 30000, 100, 21000, false}}},
        {"a probe lasts at least one round trip",
         {{0, 500000, 100, 500000, false},
          {EXPIRY + 1, 600000, 4, 600000, true},
          {EXPIRY + 1 + PROBE, 0, 4, 600000, true},
          {EXPIRY + 1 + 600000, 0, 4, 600000, false}}},
        {"in-flight that never comes down starts the probe's time after a round trip",
         {{0, 20000, 100, 20000, false},
          {EXPIRY + 1, 40000, 300, 40000, true},
          {EXPIRY + 1 + 40000, 0, 300, 40000, true},
          {EXPIRY + 1 + 40000 + PROBE, 0, 300, 40000, false}}},
        {"a minimum that expires while a probe runs (acknowledgements came late) starts no second probe",
         {{0, 20000, 100, 20000, false},
          {EXPIRY + 1, 40000, 4, 40000, true},
          {EXPIRY + 2, 0, 4, 40000, true},
          {3 * EXPIRY, 50000, 4, 50000, false},
          {3 * EXPIRY + 1, 0, 4, 50000, false}}},
        {"a zero measurement is none", {{0, 20000, 100, 20000, false}, {5, 0, 100, 20000, false}}},
        {"the first minimum expires its own life after it was first measured, though measured again; its"
         " probe lasts one round trip, and the next minimum lives the usual life",
         {{0, 30000, 100, 30000, false},
          {FIRST / 2, 30000, 100, 30000, false},
          {FIRST, 30000, 100, 30000, false},
          {FIRST + 1, 35000, 300, 35000, true},
          {FIRST + 2, 0, 4, 35000, true},
          {FIRST + 2 + 20000, 20000, 4, 20000, true},
          {FIRST + 2 + 35000 - 1, 0, 4, 20000, true},
          {FIRST + 2 + 35000, 0, 4, 20000, false},
          {FIRST + 2 + 35000 + FIRST + 1, 25000, 100, 20000, false},
          {FIRST + 2 + 35000 + EXPIRY, 25000, 100, 20000, false},
          {FIRST + 2 + 35000 + EXPIRY + 1, 25000, 300, 25000, true},
          {FIRST + 2 + 35000 + EXPIRY + 2, 0, 4, 25000, true},
          {FIRST + 2 + 35000 + EXPIRY + 2 + PROBE - 1, 0, 4, 25000, true},
          {FIRST + 2 + 35000 + EXPIRY + 2 + PROBE, 0, 4, 25000, false}},
         FIRST},
        {"a first minimum that the usual life would keep still expires after its own",
         {{0, 20000, 100, 20000, false}, {FIRST + 1, 20000, 300, 20000, true}},
         FIRST},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        CStreamMinRoundTrip MinRoundTrip;
        MinRoundTrip.SetSpans(EXPIRY, PROBE, Case.m_uiFirstExpiry);
        size_t uiStep = 0;
        for (const SStep& Step : Case.m_Steps)
        {
            SCOPED_TRACE("step " + std::to_string(uiStep++));
            MinRoundTrip.Sample(Step.m_uiNow, Step.m_uiRoundTrip);
            MinRoundTrip.Step(Step.m_uiNow, Step.m_uiInFlight);
            EXPECT_EQ(MinRoundTrip.Get(), Step.m_uiMinimum);
            EXPECT_EQ(MinRoundTrip.IsProbing(), Step.m_bProbing);
        }
        MinRoundTrip.Reset();
        EXPECT_EQ(MinRoundTrip.Get(), 0u);
        EXPECT_FALSE(MinRoundTrip.IsProbing());
        // The spans stay: a reset stream expires its (first) minimum as before.
        const uint64_t uiLife = Case.m_uiFirstExpiry != 0 ? Case.m_uiFirstExpiry : EXPIRY;
        MinRoundTrip.Sample(0, 20000);
        MinRoundTrip.Sample(uiLife, 25000);
        EXPECT_FALSE(MinRoundTrip.IsProbing());
        MinRoundTrip.Sample(uiLife + 1, 30000);
        EXPECT_TRUE(MinRoundTrip.IsProbing());
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
