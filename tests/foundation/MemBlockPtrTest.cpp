/*
 * Checks a memory block that is read and written like a file, above all how it grows, where its
 * position stands and who owns the bytes. A block either owns its buffer, and then a write past
 * the end enlarges it, or is attached to a caller's buffer, and then a write takes only what fits.
 * Write moves the position, while Read and WriteAt leave it alone. Several tests go on from the
 * size and position left by their earlier steps, so the order of those steps matters.
 */
#include "foundation/MemBlockPtr.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Gives consecutive values, so Bytes(100) holds 1 to 100 and a copy from a wrong offset does not
// compare equal.
std::vector<uint8_t> Bytes(int iCount, uint8_t uiFirst = 1)
{
    std::vector<uint8_t> Result(static_cast<size_t>(iCount));
    for (int i = 0; i < iCount; ++i)
    {
        Result[static_cast<size_t>(i)] = static_cast<uint8_t>(uiFirst + i);
    }
    return Result;
}

TEST(MemBlockPtr, OwnedBlockDoublesFromThirtyTwoOrGrowsToTheEnd)
{
    CMemBlockPtr Block;
    const std::vector<uint8_t> Data = Bytes(100);
    EXPECT_EQ(Block.Write(Data.data(), 10), 10);
    // The first write of 10 bytes makes a block of 32. The next ends at 50, and doubling to 64 is
    // enough. The last ends at 150, beyond the doubled 128, so the size becomes exactly 150.
    EXPECT_EQ(Block.GetSize(), 32);
    EXPECT_EQ(Block.GetPosition(), 10);
    EXPECT_EQ(Block.Write(Data.data(), 40), 40);
    EXPECT_EQ(Block.GetSize(), 64);
    EXPECT_EQ(Block.GetPosition(), 50);
    EXPECT_EQ(Block.Write(Data.data(), 100), 100);
    EXPECT_EQ(Block.GetSize(), 150);
    EXPECT_EQ(Block.GetPosition(), 150);
    EXPECT_EQ(std::memcmp(Block.GetData(), Data.data(), 10), 0);
    EXPECT_EQ(std::memcmp(Block.GetData() + 10, Data.data(), 40), 0);
    EXPECT_EQ(std::memcmp(Block.GetData() + 50, Data.data(), 100), 0);
    EXPECT_FALSE(Block.IsAttached());
}

TEST(MemBlockPtr, WriteWithinTheBlockDoesNotGrowIt)
{
    CMemBlockPtr Block(16);
    const std::vector<uint8_t> Data = Bytes(16);
    EXPECT_EQ(Block.Write(Data.data(), 16), 16);
    EXPECT_EQ(Block.GetSize(), 16);
    EXPECT_EQ(Block.GetPosition(), 16);
    // A negative count is taken as nothing to write, like 0, and leaves size and position alone.
    EXPECT_EQ(Block.Write(Data.data(), -1), 0);
    EXPECT_EQ(Block.Write(Data.data(), 0), 0);
    EXPECT_EQ(Block.GetPosition(), 16);
    EXPECT_EQ(Block.GetSize(), 16);
}

TEST(MemBlockPtr, AttachedBlockTakesOnlyWhatFitsAndKeepsTheCallersBuffer)
{
    uint8_t Buffer[8] = {};
    CMemBlockPtr Block;
    Block.AttachExternal(Buffer, sizeof(Buffer));
    EXPECT_TRUE(Block.IsAttached());
    // Two bytes remain from position 6 of 8, so only the first two of the five are taken.
    ASSERT_TRUE(Block.SetPosition(6));
    const std::vector<uint8_t> Data = Bytes(5, 0xA0);
    EXPECT_EQ(Block.Write(Data.data(), 5), 2);
    EXPECT_EQ(Block.GetPosition(), 8);
    EXPECT_EQ(Block.GetSize(), 8);
    EXPECT_EQ(Block.GetData(), Buffer);
    EXPECT_EQ(Buffer[6], 0xA0);
    EXPECT_EQ(Buffer[7], 0xA1);
    EXPECT_EQ(Block.Write(Data.data(), 5), 0);
    EXPECT_EQ(Block.GetPosition(), 8);
}

TEST(MemBlockPtr, ResizeOfAnAttachedBlockLeavesTheBufferToItsOwner)
{
    uint8_t Buffer[4] = {1, 2, 3, 4};
    {
        CMemBlockPtr Block;
        Block.AttachExternal(Buffer, sizeof(Buffer));
        // Resizing moves an attached block to a buffer of its own, and from then on it grows like
        // any owned block.
        uint8_t* pData = Block.Resize(64);
        ASSERT_NE(pData, nullptr);
        EXPECT_NE(pData, Buffer);
        EXPECT_FALSE(Block.IsAttached());
        EXPECT_EQ(Block.GetSize(), 64);
        // Now owned, a write beyond the end grows it.
        ASSERT_TRUE(Block.SetPosition(64));
        EXPECT_EQ(Block.Write(Buffer, 4), 4);
        // The write ends at 68, so the size doubles from 64 to 128.
        EXPECT_EQ(Block.GetSize(), 128);
    }
    // The block's destructor did not touch the caller's buffer (ASan would catch a free).
    EXPECT_EQ(Buffer[0], 1);
}

TEST(MemBlockPtr, ReadCopiesFromThePositionWithoutMovingIt)
{
    const std::vector<uint8_t> Data = Bytes(10);
    CMemBlockPtr Block(Data.data(), 10);
    ASSERT_TRUE(Block.SetPosition(4));
    uint8_t First[8] = {};
    uint8_t Second[8] = {};
    // From position 4 of 10 only 6 bytes are left. The second read gets the same ones, so a caller
    // that wants the next bytes has to set the position itself.
    EXPECT_EQ(Block.Read(First, 8), 6);
    EXPECT_EQ(Block.Read(Second, 8), 6);
    EXPECT_EQ(std::memcmp(First, Data.data() + 4, 6), 0);
    EXPECT_EQ(std::memcmp(First, Second, 6), 0);
    EXPECT_EQ(Block.GetPosition(), 4);
    ASSERT_TRUE(Block.SetPosition(10));
    // At the end the result may be 0 or negative, so callers should test for a count above 0.
    EXPECT_LE(Block.Read(First, 8), 0);
}

TEST(MemBlockPtr, ReadPastTheEndAfterShrinkingCopiesNothing)
{
    CMemBlockPtr Block(Bytes(32).data(), 32);
    ASSERT_TRUE(Block.SetPosition(30));
    // Shrinking does not pull the position back: it stays at 30, beyond the new size of 8.
    ASSERT_NE(Block.Resize(8), nullptr);
    EXPECT_EQ(Block.GetPosition(), 30);
    uint8_t Sink[4] = {9, 9, 9, 9};
    EXPECT_LE(Block.Read(Sink, 4), 0);
    EXPECT_EQ(Sink[0], 9);
    // A write there grows the owned block to cover the position.
    EXPECT_EQ(Block.Write(Sink, 4), 4);
    // The write ends at 30 + 4 = 34, more than twice the size of 8, so the block grows to just
    // that end.
    EXPECT_EQ(Block.GetSize(), 34);
    EXPECT_EQ(Block.GetPosition(), 34);
}

TEST(MemBlockPtr, WriteAtNeverGrowsNorMovesThePosition)
{
    CMemBlockPtr Block(Bytes(10).data(), 10);
    const uint8_t Patch[3] = {0xEE, 0xEF, 0xF0};
    // Three bytes from offset 8 would end at 11 in a block of 10. It is all or nothing: the two
    // bytes that would fit are not written either.
    EXPECT_FALSE(Block.WriteAt(Block.GetSize() - 2, 3, Patch));
    EXPECT_EQ(Block.GetData()[8], 9);
    EXPECT_EQ(Block.GetData()[9], 10);
    EXPECT_TRUE(Block.WriteAt(7, 3, Patch));
    EXPECT_EQ(Block.GetData()[7], 0xEE);
    EXPECT_EQ(Block.GetData()[9], 0xF0);
    EXPECT_EQ(Block.GetPosition(), 0);
    EXPECT_EQ(Block.GetSize(), 10);
    // Writing no bytes at the very end is allowed, since the range still ends at the size.
    EXPECT_TRUE(Block.WriteAt(10, 0, Patch));
    EXPECT_FALSE(Block.WriteAt(-1, 1, Patch));
    EXPECT_FALSE(Block.WriteAt(0, UINT32_MAX, Patch));
    // Adding the count to this offset would overflow 64 bits, so the range has to be refused
    // without relying on that sum.
    EXPECT_FALSE(Block.WriteAt(INT64_MAX, 1, Patch));
}

TEST(MemBlockPtr, SetPositionUpToTheSizeOnly)
{
    CMemBlockPtr Block(10);
    IFileReader& Reader = Block;
    IFileWriter& Writer = Block;
    EXPECT_TRUE(Reader.SetPosition(10));
    EXPECT_EQ(Block.GetPosition(), 10);
    EXPECT_FALSE(Writer.SetPosition(11));
    EXPECT_FALSE(Writer.SetPosition(-1));
    // Cut to 32 bits, 2^32 would become 0, a valid position, so the test must be made on the full
    // 64-bit value.
    EXPECT_FALSE(Reader.SetPosition(int64_t{1} << 32));
    EXPECT_EQ(Block.GetPosition(), 10);
    // Both slots move the same position.
    EXPECT_TRUE(Writer.SetPosition(3));
    EXPECT_EQ(Reader.GetPosition(), 3);
}

TEST(MemBlockPtr, GrowthStopsAtTheLargestSizeInsteadOfWrapping)
{
    // A write whose end lies beyond INT32_MAX must not wrap the size; it takes what fits.
    uint8_t Buffer[16] = {};
    CMemBlockPtr Block;
    Block.AttachExternal(Buffer, sizeof(Buffer));
    ASSERT_TRUE(Block.SetPosition(8));
    EXPECT_EQ(Block.Write(Buffer, INT32_MAX), 8);
    EXPECT_EQ(Block.GetSize(), 16);

    CMemBlockPtr Owned(Bytes(16).data(), 16);
    ASSERT_TRUE(Owned.SetPosition(16));
    // The source has only 16 bytes while the count below is INT32_MAX, so Write has to refuse
    // before it copies anything.
    const std::vector<uint8_t> Data = Bytes(16);
    // position + count overflows 32 bits: nothing can be taken, nothing is reallocated.
    EXPECT_EQ(Owned.Write(Data.data(), INT32_MAX), 0);
    EXPECT_EQ(Owned.GetSize(), 16);
    EXPECT_EQ(Owned.GetPosition(), 16);
}

TEST(MemBlockPtr, ResizeEnsureSizeAssignAndFree)
{
    CMemBlockPtr Block;
    EXPECT_EQ(Block.Resize(-1), nullptr);
    EXPECT_EQ(Block.GetSize(), 0);
    // EnsureSize gives just the 20 bytes asked for; starting at 32 belongs to Write.
    uint8_t* pData = Block.EnsureSize(20);
    ASSERT_NE(pData, nullptr);
    EXPECT_EQ(Block.GetSize(), 20);
    // Already large enough: same buffer.
    EXPECT_EQ(Block.EnsureSize(12), pData);
    EXPECT_EQ(Block.GetSize(), 20);

    const std::vector<uint8_t> Data = Bytes(5);
    ASSERT_TRUE(Block.Assign(Data.data(), 5));
    EXPECT_EQ(Block.GetSize(), 5);
    EXPECT_EQ(std::memcmp(Block.GetData(), Data.data(), 5), 0);
    // Growing keeps the first bytes of an owned block.
    ASSERT_NE(Block.Resize(4096), nullptr);
    EXPECT_EQ(std::memcmp(Block.GetData(), Data.data(), 5), 0);
    // Assigning a part of the block itself.
    ASSERT_TRUE(Block.Assign(Block.GetData() + 2, 3));
    // The block held 1 to 5, and three bytes from index 2 on are 3, 4 and 5. The source lies in
    // the block that is being replaced, so it must be copied before it is lost.
    EXPECT_EQ(Block.GetSize(), 3);
    EXPECT_EQ(Block.GetData()[0], 3);
    EXPECT_EQ(Block.GetData()[2], 5);

    // Here null is the normal result of emptying the block, so a null from Resize does not by
    // itself mean failure.
    EXPECT_EQ(Block.Resize(0), nullptr);
    EXPECT_EQ(Block.GetData(), nullptr);
    EXPECT_EQ(Block.GetSize(), 0);

    ASSERT_TRUE(Block.Assign(Data.data(), 5));
    ASSERT_TRUE(Block.SetPosition(3));
    // Free also sets the position back to 0, while Resize keeps it.
    Block.Free();
    EXPECT_EQ(Block.GetData(), nullptr);
    EXPECT_EQ(Block.GetSize(), 0);
    EXPECT_EQ(Block.GetPosition(), 0);
    EXPECT_TRUE(Block.Flush());
}

// Writing the block's own bytes past its end: the block grows (and moves) first, and the bytes are
// still taken from where they now are.
TEST(MemBlockPtr, WritingItsOwnBytesSurvivesTheGrowth)
{
    const std::vector<uint8_t> Data = Bytes(32);
    CMemBlockPtr Block;
    ASSERT_EQ(Block.Write(Data.data(), 32), 32);
    ASSERT_EQ(Block.GetSize(), 32);
    // The source pointer is taken before the call and points into the old buffer. The write ends
    // at 52, so the block has to grow from 32 to 64 in the middle of it.
    EXPECT_EQ(Block.Write(Block.GetData() + 4, 20), 20);
    EXPECT_EQ(Block.GetSize(), 64);
    EXPECT_EQ(Block.GetPosition(), 52);
    EXPECT_EQ(std::memcmp(Block.GetData(), Data.data(), 32), 0);
    EXPECT_EQ(std::memcmp(Block.GetData() + 32, Data.data() + 4, 20), 0);

    // Overlapping source and target inside the block.
    ASSERT_TRUE(Block.SetPosition(2));
    // Bytes 0 to 7 go to 2 to 9. A simple copy from front to back would overwrite bytes 2 to 7
    // before reading them and repeat the first two.
    EXPECT_EQ(Block.Write(Block.GetData(), 8), 8);
    EXPECT_EQ(std::memcmp(Block.GetData() + 2, Data.data(), 8), 0);
}

TEST(MemBlockPtr, ConstructorsAndMoves)
{
    const std::vector<uint8_t> Data = Bytes(7);
    CMemBlockPtr Copy(Data.data(), 7);
    ASSERT_EQ(Copy.GetSize(), 7);
    // This constructor copies the bytes, unlike AttachExternal, so a block can be built from a
    // temporary vector as other tests do.
    EXPECT_NE(Copy.GetData(), Data.data());
    EXPECT_EQ(std::memcmp(Copy.GetData(), Data.data(), 7), 0);

    CMemBlockPtr Empty(0);
    EXPECT_EQ(Empty.GetData(), nullptr);
    CMemBlockPtr Negative(-5);
    EXPECT_EQ(Negative.GetSize(), 0);

    CMemBlockPtr Moved(std::move(Copy));
    EXPECT_EQ(Moved.GetSize(), 7);
    // A block that was moved from reads as empty, so the buffer has one owner at a time.
    EXPECT_EQ(Copy.GetSize(), 0);
    EXPECT_EQ(Copy.GetData(), nullptr);
    Empty = std::move(Moved);
    EXPECT_EQ(Empty.GetSize(), 7);
    EXPECT_EQ(std::memcmp(Empty.GetData(), Data.data(), 7), 0);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
