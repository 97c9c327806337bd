/*
 * Checks the process-wide randomizer: its single instance, its seed value, the range and spread of
 * its draws, and the swapping in of a replacement. The tests share that one instance, so whatever
 * a test installs has to be taken out again before it ends.
 */
#include "foundation/Randomizer.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(RandomizerTest, OneInstance)
{
    EXPECT_EQ(CRandomizer::GetInstance(), CRandomizer::GetInstance());
    EXPECT_EQ(CRandomizer::GetActiveRandomizer(), CRandomizer::GetInstance());
}

TEST(RandomizerTest, SlotsWithoutRandomness)
{
    CRandomizer* pRandomizer = CRandomizer::GetInstance();
    EXPECT_EQ(pRandomizer->TransformValue(12345), 12345);
    EXPECT_EQ(pRandomizer->TransformValue(-7), -7);
    const int64_t iSeed = pRandomizer->GetSeedValue();
    // The seed value follows the clock; five seconds of slack cover the time between the two
    // readings.
    EXPECT_LE(std::abs(static_cast<long long>(iSeed - static_cast<int64_t>(time(nullptr)))), 5);
}

TEST(RandomizerTest, ValuesAreFifteenBitsAndSpreadEvenly)
{
    CRandomizer* pRandomizer = CRandomizer::GetInstance();
    pRandomizer->Seed();
    // 16 buckets of the top four bits and 2 of the lowest bit; a broken generator (constant, too few
    // bits, a stuck byte) leaves buckets far from their share.
    constexpr int DRAWS = 160000;
    std::vector<int> Buckets(16, 0);
    int iOdd = 0;
    int iLargest = 0;
    for (int i = 0; i < DRAWS; ++i)
    {
        const int32_t iValue = pRandomizer->Random();
        // These two checks also protect the index below: 32767 >> 11 is 15, the last bucket, and a
        // failed ASSERT leaves the test before the vector is touched.
        ASSERT_GE(iValue, 0);
        ASSERT_LE(iValue, 32767);
        ++Buckets[static_cast<size_t>(iValue >> 11)];
        iOdd += iValue & 1;
        iLargest = std::max(iLargest, static_cast<int>(iValue));
    }
    for (int iCount : Buckets)
    {
        // The share of a bucket is 160000 / 16 = 10000, with 1000 allowed either way. The odd
        // values get 80000 with 3200 either way.
        EXPECT_NEAR(iCount, DRAWS / 16, DRAWS / 16 / 10);
    }
    EXPECT_NEAR(iOdd, DRAWS / 2, DRAWS / 50);
    EXPECT_GT(iLargest, 32000);
}

TEST(RandomizerTest, ThreadsDrawTheirOwnValues)
{
    std::vector<std::vector<int32_t>> Draws(4);
    std::vector<std::thread> Threads;
    for (size_t i = 0; i < Draws.size(); ++i)
    {
        Threads.emplace_back(
            [&Draws, i]
            {
                CRandomizer::GetInstance()->Seed();
                for (int j = 0; j < 1000; ++j)
                {
                    // Each thread appends to its own inner vector and the outer one is not
                    // resized, so no lock is needed.
                    Draws[i].push_back(CRandomizer::GetInstance()->Random());
                }
            });
    }
    for (std::thread& Thread : Threads)
    {
        Thread.join();
    }
    for (size_t i = 1; i < Draws.size(); ++i)
    {
        EXPECT_NE(Draws[i], Draws[0]) << "two threads drew the same sequence";
    }
}

class CFixedRandomizer : public IRandomizer
{
public:
    int32_t Random() override { return 4; }
    int64_t GetSeedValue() override { return 1; }
    int32_t TransformValue(int32_t iValue) override { return iValue + 1; }
};

TEST(RandomizerTest, AReplacementIsHandedOutWhileInstalled)
{
    CFixedRandomizer Fixed;
    CRandomizer* pInstance = CRandomizer::GetInstance();
    // Returns the replacement installed before, which is null when there was none.
    EXPECT_EQ(pInstance->SetReplacement(&Fixed), nullptr);
    EXPECT_EQ(CRandomizer::GetActiveRandomizer(), &Fixed);
    EXPECT_EQ(CRandomizer::GetActiveRandomizer()->Random(), 4);
    // Fixed lives on this stack, so it must be removed before the test returns.
    EXPECT_EQ(pInstance->SetReplacement(nullptr), &Fixed);
    EXPECT_EQ(CRandomizer::GetActiveRandomizer(), pInstance);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
