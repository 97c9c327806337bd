#include <cstring>
#include <gtest/gtest.h>

#include "GuardedPages.h"
#include "platform/statereport/SafeMemory.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Each case runs with the kernel copy and with the pipe fall-back.
class SafeMemory : public testing::TestWithParam<bool>
{
protected:
    void SetUp() override { UsePipeReadsForTesting(GetParam()); }
    void TearDown() override { UsePipeReadsForTesting(false); }
};

TEST_P(SafeMemory, ReadabilityFollowsTheMapping)
{
    CGuardedPages Pages;
    ASSERT_TRUE(Pages.IsValid());
    int iLocal = 5;
    EXPECT_TRUE(IsReadableMemory(&iLocal, sizeof(iLocal)));
    EXPECT_TRUE(IsReadableMemory(Pages.ReadableEnd(16), 16));
    EXPECT_FALSE(IsReadableMemory(Pages.Unreadable(), 1));
    // A range that starts readable and runs into the protected page.
    EXPECT_FALSE(IsReadableMemory(Pages.ReadableEnd(16), 17));
    EXPECT_FALSE(IsReadableMemory(nullptr, 1));
    EXPECT_TRUE(IsReadableMemory(nullptr, 0));
    // A range that wraps around the address space.
    EXPECT_FALSE(IsReadableMemory(Pages.Readable(), SIZE_MAX));
}

TEST_P(SafeMemory, CopiesReadableBytesAndRefusesTheRest)
{
    CGuardedPages Pages;
    ASSERT_TRUE(Pages.IsValid());
    memcpy(Pages.ReadableEnd(4), "wxyz", 4);
    char Copy[8] = {};
    EXPECT_TRUE(SafeReadMemory(Copy, Pages.ReadableEnd(4), 4));
    EXPECT_EQ(std::string(Copy, 4), "wxyz");
    EXPECT_FALSE(SafeReadMemory(Copy, Pages.ReadableEnd(4), 5));
    EXPECT_FALSE(SafeReadMemory(Copy, Pages.Unreadable(), 1));
}

TEST_P(SafeMemory, TextsAreReadUpToTheirEndOrTheLimit)
{
    CGuardedPages Pages;
    ASSERT_TRUE(Pages.IsValid());
    char Target[64];

    // A text that ends just before the protected page.
    memcpy(Pages.ReadableEnd(6), "hello", 6);
    EXPECT_EQ(SafeReadText(Pages.ReadableEnd(6), Target, sizeof(Target)), 5);
    EXPECT_EQ(std::string(Target, 5), "hello");

    // The same bytes without their zero run into the protected page.
    memcpy(Pages.ReadableEnd(5), "hello", 5);
    EXPECT_EQ(SafeReadText(Pages.ReadableEnd(5), Target, sizeof(Target)), -1);

    // Longer than the limit.
    EXPECT_EQ(SafeReadText("abcdefgh", Target, 4), -2);
    EXPECT_EQ(SafeReadText("abcdefgh", Target, 8), -2);
    EXPECT_EQ(SafeReadText("abcdefgh", Target, 9), 8);
    EXPECT_EQ(SafeReadText("", Target, 1), 0);
    EXPECT_EQ(SafeReadText(nullptr, Target, 8), -1);
}

INSTANTIATE_TEST_SUITE_P(ReadMethods, SafeMemory, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& Info)
                         { return Info.param ? "Pipe" : "KernelCopy"; });

} // namespace TVX_FILE_LOCAL
} // namespace tvx
