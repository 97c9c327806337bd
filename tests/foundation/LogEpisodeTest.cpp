// Repeated warnings once per episode: the first failure is written, the rest are counted until the
// condition ends or the period passes, and the count reaches the next line.
#include <gtest/gtest.h>

#include <chrono>

#include "foundation/LogEpisode.h"
#include "foundation/LogRecord.h"
#include "tests/foundation/RecordingLogger.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using std::chrono::seconds;

TEST(LogEpisodeTest, OneLineAnEpisodeWithTheCountOfTheOthers)
{
    CLogEpisode Episode(seconds(60));
    const auto Start = std::chrono::steady_clock::time_point() + seconds(1000);
    uint64_t uiHeldBack = 99;
    EXPECT_EQ(0u, Episode.End()) << "no episode ran";
    ASSERT_TRUE(Episode.FailureAt(Start, &uiHeldBack));
    EXPECT_EQ(0u, uiHeldBack);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(Episode.FailureAt(Start + seconds(i), &uiHeldBack));
    // A condition that goes on is written again once a period, with what was held back.
    ASSERT_TRUE(Episode.FailureAt(Start + seconds(60), &uiHeldBack));
    EXPECT_EQ(5u, uiHeldBack);
    EXPECT_FALSE(Episode.FailureAt(Start + seconds(61), &uiHeldBack));
    EXPECT_FALSE(Episode.FailureAt(Start + seconds(62), &uiHeldBack));
    EXPECT_EQ(2u, Episode.End());
    EXPECT_EQ(0u, Episode.End());
    // The next failure begins a new episode at once.
    ASSERT_TRUE(Episode.FailureAt(Start + seconds(63), &uiHeldBack));
    EXPECT_EQ(0u, uiHeldBack);
    EXPECT_EQ(0u, Episode.End()) << "an episode of one failure needs no closing line";
}

TEST(LogEpisodeTest, AFloodOfFailuresWritesOneLineAndTheEndWritesTheCount)
{
    CStickyPtr<CRecordingLogger> pLogger(new CRecordingLoggerObject(ellDebug));
    CLogEpisode Episode;
    for (int i = 0; i < 1000; ++i)
        LogEpisodeFailure(pLogger.Get(), ellWarning, L"Message Queue Full", Episode,
                          [](SLogRecord& Record) { Record.AddIntParameter(L"Port", 7); });
    LogEpisodeEnd(pLogger.Get(), ellWarning, L"Message Queue Full", Episode);
    LogEpisodeEnd(pLogger.Get(), ellWarning, L"Message Queue Full", Episode);
    const auto Messages = pLogger->Messages();
    ASSERT_EQ(2u, Messages.size());
    const std::string& First = Messages[0].m_sText;
    const std::string& Closing = Messages[1].m_sText;
    EXPECT_NE(std::string::npos, First.find("Port")) << First;
    EXPECT_EQ(std::string::npos, First.find("Repeated")) << First;
    EXPECT_NE(std::string::npos, Closing.find("tvx:Name=\"Repeated\" tvx:Value=\"999\"")) << Closing;
    EXPECT_NE(std::string::npos, Closing.find("Episode Ended")) << Closing;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
