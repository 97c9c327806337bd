// Inputs the fuzzer found that the HTTP reader once mishandled.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/protocol/WebHostFixture.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Range numbers longer than any 64-bit value saturate at the reader's limit; the step past the
// limit once overflowed a signed 64-bit value.
TEST(HttpConversationFuzzRegression, RangeNumbersBeyondSixtyFourBitsSaturate)
{
    const int64_t LIMIT = INT64_MAX / 2;
    const std::string HUGE_NUMBER = "0111111111111111111111111111119";
    struct SCase
    {
        std::string m_Range;
        int64_t m_iFirst;
        int64_t m_iLength;
    };
    const SCase CASES[] = {
        {"bytes=1-" + HUGE_NUMBER, 1, LIMIT},
        {"bytes=-" + HUGE_NUMBER, -LIMIT, LIMIT},
        {"bytes=" + HUGE_NUMBER + "-", LIMIT, 0},
        {"bytes=" + HUGE_NUMBER + "-" + HUGE_NUMBER, LIMIT, 1},
        // Just below the limit: read exactly.
        {"bytes=0-4611686018427387902", 0, LIMIT},
    };
    for (const SCase& Case : CASES)
    {
        test::SFreshHost Fresh("GET /f HTTP/1.1\r\nRange: " + Case.m_Range + "\r\n\r\n");
        auto Seen = Fresh.m_Handlers.Calls();
        ASSERT_EQ(Seen.size(), 1u) << Case.m_Range;
        EXPECT_TRUE(Seen[0].m_bRange) << Case.m_Range;
        EXPECT_EQ(Seen[0].m_iFirst, Case.m_iFirst) << Case.m_Range;
        EXPECT_EQ(Seen[0].m_iLength, Case.m_iLength) << Case.m_Range;
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
