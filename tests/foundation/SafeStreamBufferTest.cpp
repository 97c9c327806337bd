/*
 * Tests a ring buffer that passes bytes from a writer to a reader, possibly on different threads.
 * Bytes go in either by a copying write or by reserving a block inside the ring, filling it and
 * committing it; they come out by a copying read or by borrowing a block and committing what was
 * used. Writers get less or nothing when the ring is full, while readers may wait until bytes
 * arrive, the stream ends or the ring is closed. The tests cover wrapping, growing, outdated
 * blocks, wake-ups, the copy thread and a long run under load.
 */
#include "foundation/SafeStreamBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/EventObject.h"
#include "foundation/MutualExclusion.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Holds one reference on a new buffer of the given capacity.
class CBufferHolder
{
public:
    explicit CBufferHolder(int iCapacity)
        : m_pBuffer(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>())
    {
        // This reference belongs to the holder and is given back in the destructor. Threads that
        // use the buffer through the holder have to be joined before it goes out of scope.
        m_pBuffer->AddRef();
        // An EXPECT, because ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(m_pBuffer->Resize(iCapacity));
    }
    ~CBufferHolder() { m_pBuffer->Release(); }
    CBufferHolder(const CBufferHolder&) = delete;
    CBufferHolder& operator=(const CBufferHolder&) = delete;
    AutoDeleteThreadObjectImpl<CSafeStreamBuffer>* operator->() { return m_pBuffer; }
    AutoDeleteThreadObjectImpl<CSafeStreamBuffer>* Get() { return m_pBuffer; }

private:
    AutoDeleteThreadObjectImpl<CSafeStreamBuffer>* m_pBuffer;
};

// Gives iStart, iStart + 1 and so on, cut to a byte: Sequence(4, 10) is 10, 11, 12, 13.
std::vector<uint8_t> Sequence(int iCount, int iStart = 0)
{
    std::vector<uint8_t> Bytes(static_cast<size_t>(iCount));
    for (int i = 0; i < iCount; ++i)
        Bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(iStart + i);
    return Bytes;
}

TEST(SafeStreamBufferTest, FullRingTakesOnlyWhatFits)
{
    CBufferHolder Buffer(10);
    auto Bytes = Sequence(12);
    EXPECT_EQ(10, Buffer->Write(Bytes.data(), 12));
    EXPECT_EQ(0, Buffer->GetFreeSize());
    EXPECT_EQ(10, Buffer->GetDataSize());
    EXPECT_EQ(0, Buffer->GetLargestFreeBlockSize());
    // A full ring answers 0 at once; the writer is not made to wait and has to try again itself.
    EXPECT_EQ(0, Buffer->Write(Bytes.data(), 1));
    uint8_t Out[12] = {};
    // The arguments after the target are the minimum to wait for and the maximum to take. Here 12
    // are allowed and the 10 present are returned.
    EXPECT_EQ(10, Buffer->Read(Out, 0, 12));
    EXPECT_EQ(0, memcmp(Out, Bytes.data(), 10));
    EXPECT_EQ(10u, Buffer->GetTotalWritten());
    EXPECT_EQ(10u, Buffer->GetTotalRead());
}

TEST(SafeStreamBufferTest, BadSizesAreRefused)
{
    CBufferHolder Buffer(10);
    uint8_t Byte = 1;
    EXPECT_EQ(0, Buffer->Write(&Byte, -1));
    EXPECT_EQ(nullptr, Buffer->AllocateBlock(0));
    EXPECT_EQ(nullptr, Buffer->AllocateBlock(-3));
    EXPECT_EQ(nullptr, Buffer->AllocateBlock(11));
    uint8_t* pBlock = Buffer->AllocateBlock(4);
    ASSERT_NE(nullptr, pBlock);
    // The arguments are the block, the bytes really written and the size that was reserved, so 5
    // out of 4 cannot be right.
    EXPECT_FALSE(Buffer->CommitWrittenBlock(pBlock, 5, 4));
    EXPECT_FALSE(Buffer->CommitWrittenBlock(pBlock, -1, 4));
    EXPECT_FALSE(Buffer->CommitWrittenBlock(pBlock + 1, 4, 4));
    // Committing nothing is valid and adds no data. That it succeeds also shows that the refused
    // commits above left the reservation in place.
    EXPECT_TRUE(Buffer->CommitWrittenBlock(pBlock, 0, 4));
    EXPECT_EQ(0, Buffer->GetDataSize());
    EXPECT_FALSE(Buffer->Resize(-1));
    EXPECT_FALSE(Buffer->CommitReadBlock(pBlock, -1));
}

TEST(SafeStreamBufferTest, ReadWithMinimumZeroReturnsAtOnceAndMinimumOneWaits)
{
    CBufferHolder Buffer(16);
    uint8_t Out[4] = {};
    EXPECT_EQ(0, Buffer->Read(Out, 0, 4));

    std::atomic<int> iRead{-1};
    // The reader may begin before or after the write. Either way it returns with the one byte, as
    // the minimum is met even though 4 would fit.
    std::thread Reader([&] { iRead = Buffer->Read(Out, 1, 4); });
    uint8_t Byte = 0x5A;
    EXPECT_EQ(1, Buffer->Write(&Byte, 1));
    Reader.join();
    EXPECT_EQ(1, iRead.load());
    EXPECT_EQ(0x5A, Out[0]);

    // iRead still holds 1 from the first reader, so the 0 checked below must come from this one,
    // released by the end of the stream.
    std::thread Ended([&] { iRead = Buffer->Read(Out, 1, 4); });
    Buffer->SignalEndOfStream();
    Ended.join();
    EXPECT_EQ(0, iRead.load());
    EXPECT_FALSE(Buffer->HasMoreData());
}

TEST(SafeStreamBufferTest, BlockAtStartOfMemoryWhileUnreadBytesSitAtTheEnd)
{
    CBufferHolder Buffer(10);
    auto Bytes = Sequence(10);
    ASSERT_EQ(10, Buffer->Write(Bytes.data(), 10));
    uint8_t Out[10] = {};
    ASSERT_EQ(6, Buffer->Read(Out, 6, 6));
    // Unread 6..9, write position 0, data end 10.
    uint8_t* pBlock = Buffer->AllocateBlock(5);
    ASSERT_NE(nullptr, pBlock);
    memcpy(pBlock, "\x64\x65\x66", 3);
    // Three of the five reserved bytes are used, so the ring holds 4 old and 3 new bytes.
    ASSERT_TRUE(Buffer->CommitWrittenBlock(pBlock, 3, 5));
    EXPECT_EQ(7, Buffer->GetDataSize());

    int iSize = 0;
    // A block to read is one contiguous piece. The first ends with the memory and holds bytes 6 to
    // 9; the three new bytes at the start need a second call.
    uint8_t* pRead = Buffer->GetBlockToRead(&iSize);
    ASSERT_EQ(4, iSize);
    EXPECT_EQ(6, pRead[0]);
    EXPECT_EQ(9, pRead[3]);
    ASSERT_TRUE(Buffer->CommitReadBlock(pRead, iSize));
    pRead = Buffer->GetBlockToRead(&iSize);
    ASSERT_EQ(3, iSize);
    EXPECT_EQ(pBlock, pRead);
    EXPECT_EQ(0x66, pRead[2]);
    ASSERT_TRUE(Buffer->CommitReadBlock(pRead, 3));
    EXPECT_EQ(0, Buffer->GetDataSize());
    // Peeking at an empty ring returns null with size 0 at once, where GetBlockToRead would wait
    // for data.
    EXPECT_EQ(nullptr, Buffer->PeekBlockToRead(&iSize));
    EXPECT_EQ(0, iSize);
}

TEST(SafeStreamBufferTest, ConsumingUpToTheWriterAtTheDataEndEmptiesTheRing)
{
    CBufferHolder Buffer(10);
    auto Bytes = Sequence(6);
    ASSERT_EQ(6, Buffer->Write(Bytes.data(), 6));
    int iSize = 0;
    uint8_t* pRead = Buffer->GetBlockToRead(&iSize);
    ASSERT_EQ(6, iSize);
    // Reader and writer now meet at offset 6, which is also the end of the data. The ring must
    // count as empty there, not as holding the six old bytes again.
    ASSERT_TRUE(Buffer->CommitReadBlock(pRead, 6));
    EXPECT_EQ(0, Buffer->GetDataSize());
    EXPECT_EQ(10, Buffer->GetFreeSize());
    EXPECT_EQ(nullptr, Buffer->PeekBlockToRead(&iSize));
    // The next bytes follow on and come out alone.
    ASSERT_EQ(3, Buffer->Write(Bytes.data(), 3));
    pRead = Buffer->PeekBlockToRead(&iSize);
    ASSERT_EQ(3, iSize);
    EXPECT_EQ(0, pRead[0]);
}

TEST(SafeStreamBufferTest, ABlockAfterEverythingWasReadStartsAtTheBeginning)
{
    // A reader that keeps up leaves the writer in the first bytes of the ring, so its pages stay few.
    CBufferHolder Buffer(1000);
    const auto Bytes = Sequence(100);
    uint8_t* pStart = nullptr;
    for (int iRound = 0; iRound < 20; ++iRound)
    {
        uint8_t* pBlock = Buffer->AllocateBlock(100);
        ASSERT_NE(nullptr, pBlock);
        if (iRound == 0)
            pStart = pBlock;
        // The ring was emptied in the round before, so the writer goes back to the start. The ten
        // bytes reserved as pNext were not committed and do not hold its place.
        EXPECT_EQ(pStart, pBlock) << "round " << iRound;
        memcpy(pBlock, Bytes.data(), Bytes.size());
        ASSERT_TRUE(Buffer->CommitWholeBlock(pBlock, 100));
        // With bytes unread, the next block follows them.
        uint8_t* pNext = Buffer->AllocateBlock(10);
        ASSERT_EQ(pBlock + 100, pNext);
        int iSize = 0;
        uint8_t* pRead = Buffer->GetBlockToRead(&iSize);
        ASSERT_EQ(100, iSize);
        EXPECT_EQ(0, memcmp(pRead, Bytes.data(), Bytes.size()));
        ASSERT_TRUE(Buffer->CommitReadBlock(pRead, iSize));
    }
    // 20 rounds of 100 bytes; the pNext blocks add nothing.
    EXPECT_EQ(2000u, Buffer->GetTotalRead());
}

TEST(SafeStreamBufferTest, BlocksHandedOutBeforeResetOrCloseAreRefused)
{
    CBufferHolder Buffer(10);
    uint8_t* pBlock = Buffer->AllocateBlock(4);
    ASSERT_NE(nullptr, pBlock);
    Buffer->Reset();
    // The pointer still lies inside the ring's memory, but the reset ended the reservation, so the
    // commit must not add bytes.
    EXPECT_FALSE(Buffer->CommitWholeBlock(pBlock, 4));
    EXPECT_EQ(0, Buffer->GetDataSize());

    auto Bytes = Sequence(4);
    ASSERT_EQ(4, Buffer->Write(Bytes.data(), 4));
    int iSize = 0;
    uint8_t* pRead = Buffer->PeekBlockToRead(&iSize);
    ASSERT_NE(nullptr, pRead);
    Buffer->Close();
    // The same rule on the reading side: closing makes a borrowed block invalid.
    EXPECT_FALSE(Buffer->CommitReadBlock(pRead, iSize));
    EXPECT_FALSE(Buffer->HasMoreData());
}

TEST(SafeStreamBufferTest, CloseWakesABlockedBlockReader)
{
    CBufferHolder Buffer(10);
    std::atomic<bool> bReturned{false};
    // Starts as a value that is not null, and the size as -1, so that the null and 0 checked below
    // can only have been set by the call. Both are plain variables, read after the join.
    uint8_t* pResult = reinterpret_cast<uint8_t*>(1);
    int iSize = -1;
    std::thread Reader(
        [&]
        {
            pResult = Buffer->GetBlockToRead(&iSize);
            bReturned = true;
        });
    Buffer->Close();
    Reader.join();
    EXPECT_TRUE(bReturned.load());
    EXPECT_EQ(nullptr, pResult);
    EXPECT_EQ(0, iSize);
}

// Reads whatever the ring holds (without waiting) after the bytes already taken.
std::string ReadAll(CSafeStreamBuffer& Buffer, std::string sTaken = std::string())
{
    // Sixteen reads of up to 16 bytes give a ceiling of 256, far more than these tests put in, and
    // keep the loop finite.
    char Out[16];
    for (int i = 0; i < 16; ++i)
    {
        const int iRead = Buffer.Read(Out, 0, sizeof(Out));
        if (iRead <= 0)
            break;
        sTaken.append(Out, static_cast<size_t>(iRead));
    }
    return sTaken;
}

// Every way of adding bytes, used on a ring that already holds data and then on one that was
// emptied: a reader blocked on the emptied ring wakes for the next bytes, round after round (the
// writes wrap around the ring's end).
TEST(SafeStreamBufferTest, AReaderOfAnEmptiedRingWakesForTheNextBytesOfEveryKind)
{
    struct SProducer
    {
        const char* m_szName;
        // A plain function pointer is enough because the lambdas below capture nothing.
        bool (*m_pfnAdd)(CSafeStreamBuffer& Buffer); // adds "abc"
    };
    const SProducer Producers[] = {
        {"write", [](CSafeStreamBuffer& Buffer) { return Buffer.Write("abc", 3) == 3; }},
        {"committed block",
         [](CSafeStreamBuffer& Buffer)
         {
             // The block is filled first; the comma operator then makes the commit's result the
             // value of the expression.
             uint8_t* pBlock = Buffer.AllocateBlock(3);
             return pBlock != nullptr && (memcpy(pBlock, "abc", 3), Buffer.CommitWholeBlock(pBlock, 3));
         }},
        {"transport report",
         [](CSafeStreamBuffer& Buffer)
         {
             uint8_t* pBlock = Buffer.AllocateBlock(3);
             return pBlock != nullptr && (memcpy(pBlock, "abc", 3), Buffer.HandleDataTransport(pBlock, 3, 0));
         }},
    };
    for (const SProducer& Producer : Producers)
    {
        SCOPED_TRACE(Producer.m_szName);
        // Two additions take 6 of the 8 bytes, so both fit. The third comes after the ring was
        // emptied.
        CBufferHolder Buffer(8);
        for (int iRound = 0; iRound < 3; ++iRound)
        {
            ASSERT_TRUE(Producer.m_pfnAdd(*Buffer.Get()));
            ASSERT_TRUE(Producer.m_pfnAdd(*Buffer.Get()));
            EXPECT_TRUE(Buffer->IsDataAvailable());
            EXPECT_EQ("abcabc", ReadAll(*Buffer.Get()));
            EXPECT_FALSE(Buffer->IsDataAvailable());

            std::atomic<int> iRead{-1};
            char Woken[8] = {};
            std::thread Reader([&] { iRead = Buffer->Read(Woken, 1, sizeof(Woken)); });
            ASSERT_TRUE(Producer.m_pfnAdd(*Buffer.Get()));
            // A reader that never wakes is released by closing the ring, and the test fails.
            for (int iWait = 0; iWait < 2000 && iRead.load() < 0; ++iWait)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Has to be read before Close, which also makes the reader return and would look like
            // a proper wake-up.
            const bool bWoken = iRead.load() >= 0;
            if (!bWoken)
            {
                Buffer->Close();
            }
            // Joined before the ASSERT below, since that may leave the test and destroying a
            // joinable thread ends the program.
            Reader.join();
            ASSERT_TRUE(bWoken) << "round " << iRound;
            ASSERT_GT(iRead.load(), 0);
            // The woken reader needs just one byte to return, so it may have got part of "abc";
            // the rest is read here and appended.
            EXPECT_EQ("abc", ReadAll(*Buffer.Get(), std::string(Woken, static_cast<size_t>(iRead.load()))));
        }
    }
}

TEST(SafeStreamBufferTest, GrowingAFullRingKeepsTheBytesInReadingOrder)
{
    CBufferHolder Buffer(10);
    auto Bytes = Sequence(10);
    // Make the data wrap: 4 read, 4 more written at the start.
    ASSERT_EQ(10, Buffer->Write(Bytes.data(), 10));
    uint8_t Out[10];
    ASSERT_EQ(4, Buffer->Read(Out, 4, 4));
    auto More = Sequence(4, 10);
    // In memory the ring now holds 10, 11, 12, 13, 4, 5, 6, 7, 8, 9, and reading starts at the 4.
    ASSERT_EQ(4, Buffer->Write(More.data(), 4));
    ASSERT_EQ(0, Buffer->GetFreeSize());

    uint8_t* pBlock = Buffer->AllocateBlockGrowing(4, 0);
    ASSERT_NE(nullptr, pBlock);
    // The ring had no free byte, so it grew by exactly the 4 asked for.
    EXPECT_EQ(14, Buffer->GetCapacity());
    int iSize = 0;
    uint8_t* pRead = Buffer->PeekBlockToRead(&iSize);
    // Growing put the wrapped data in order: all ten bytes form one block from 4 to 13, and the
    // new block comes right behind it.
    ASSERT_EQ(10, iSize);
    EXPECT_EQ(pRead + 10, pBlock);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(4 + i, pRead[i]);
    memcpy(pBlock, "\x0e\x0f\x10\x11", 4);
    ASSERT_TRUE(Buffer->CommitWholeBlock(pBlock, 4));
    uint8_t All[14];
    ASSERT_EQ(14, Buffer->Read(All, 14, 14));
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(4 + i, All[i]);

    EXPECT_EQ(nullptr, Buffer->AllocateBlockGrowing(20, 30));
}

TEST(SafeStreamBufferTest, TransportReportsConsumeOrCommitTheirBlocks)
{
    CBufferHolder Buffer(10);
    uint8_t* pWrite = Buffer->AllocateBlock(6);
    ASSERT_NE(nullptr, pWrite);
    // One call serves both directions. Here it commits, as pWrite is the reserved block; below it
    // consumes from the block being read.
    EXPECT_TRUE(Buffer->HandleDataTransport(pWrite, 6, 0)); // received into the block
    EXPECT_EQ(6, Buffer->GetDataSize());
    int iSize = 0;
    uint8_t* pRead = Buffer->PeekBlockToRead(&iSize);
    EXPECT_TRUE(Buffer->HandleDataTransport(pRead, 2, 0)); // sent from the block
    EXPECT_EQ(4, Buffer->GetDataSize());
    // Two bytes were consumed, so reading now continues at pRead + 2. A report for another address
    // is refused, as is one of zero bytes.
    EXPECT_FALSE(Buffer->HandleDataTransport(pRead + 1, 1, 0));
    EXPECT_FALSE(Buffer->HandleDataTransport(pRead, 0, 0));
}

// A sink that collects what the copy thread passes on.
class CCollectingWriter : public IStreamWriter
{
public:
    int32_t AddRef() override { return ++m_iReferences; }
    // Only counts and does not delete, because the writer lives on the test's stack. The count
    // starts at 1 for the test's own reference.
    int32_t Release() override { return --m_iReferences; }
    int Write(const void* pData, int iSize) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        const auto* pBytes = static_cast<const uint8_t*>(pData);
        m_Bytes.insert(m_Bytes.end(), pBytes, pBytes + iSize);
        // Reports everything as taken, so the copy thread has nothing left over to offer again.
        return iSize;
    }
    void SignalEndOfStream() override { m_Ended.Set(); }

    std::atomic<int32_t> m_iReferences{1};
    std::mutex m_Mutex;
    std::vector<uint8_t> m_Bytes;
    EventObject m_Ended;
};

TEST(SafeStreamBufferTest, CopyThreadPumpsUntilTheEndOfTheStream)
{
    CBufferHolder Buffer(64);
    CCollectingWriter Writer;
    ASSERT_TRUE(Buffer->StartCopyThread(&Writer));
    std::vector<uint8_t> Expected;
    for (int iRound = 0; iRound < 200; ++iRound)
    {
        auto Bytes = Sequence(37, iRound);
        int iDone = 0;
        while (iDone < 37)
        {
            // 200 rounds of 37 bytes are 7400, far more than the 64 the ring holds, so writes are
            // often partial. The loop advances by what was taken and yields when nothing was.
            int iTaken = Buffer->Write(Bytes.data() + iDone, 37 - iDone);
            iDone += iTaken;
            if (iTaken == 0)
                std::this_thread::yield();
        }
        Expected.insert(Expected.end(), Bytes.begin(), Bytes.end());
    }
    Buffer->SignalEndOfStream();
    // The writer is told of the end after the copy thread has passed on the remaining bytes, so
    // the collected data should be complete by then.
    ASSERT_TRUE(Writer.m_Ended.Wait(30000));
    // The thread drops its references on its way out; the writer lives on this stack.
    for (int i = 0; i < 100000 && Writer.m_iReferences.load() != 1; ++i)
        std::this_thread::yield();
    // Back to the test's own reference: the copy thread has let go of the writer, which may now be
    // destroyed.
    ASSERT_EQ(1, Writer.m_iReferences.load());
    std::lock_guard<std::mutex> Guard(Writer.m_Mutex);
    EXPECT_EQ(Expected, Writer.m_Bytes);
}

// One producer and one consumer move a long pseudo-random byte stream through a small ring,
// alternating copies and in-place blocks on both sides.
TEST(SafeStreamBufferTest, SustainedLoadKeepsEveryByteInOrder)
{
    constexpr int TOTAL = 4 << 20;
    // 4093 is no power of two and no multiple of the chunk sizes in use, so the wrap falls at
    // changing places within the chunks.
    CBufferHolder Buffer(4093);
    // The byte depends on its position alone, so both threads can compute it without sharing
    // anything. The multiplication is unsigned and wraps at 32 bits by definition.
    auto ByteAt = [](int i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); };

    std::thread Producer(
        [&]
        {
            uint8_t Chunk[700];
            int iNext = 0, iRound = 0;
            while (iNext < TOTAL)
            {
                // Between 1 and 700 bytes, which is the size of Chunk, and not past the end of the
                // stream: round 0 asks for 1, round 1 for 98.
                int iWant = std::min(TOTAL - iNext, 1 + (iRound * 97) % 700);
                ++iRound;
                if (iRound % 2)
                {
                    for (int i = 0; i < iWant; ++i)
                        Chunk[i] = ByteAt(iNext + i);
                    int iTaken = Buffer->Write(Chunk, iWant);
                    iNext += iTaken;
                    if (iTaken == 0)
                        std::this_thread::yield();
                }
                else if (uint8_t* pBlock = Buffer->AllocateBlock(iWant))
                {
                    // Usually commits less than was reserved but never more: 1 gives 1, 2 gives 2
                    // and 700 gives 351. The unused tail is written again by the next round.
                    int iCommit = iWant / 2 + 1;
                    for (int i = 0; i < iCommit; ++i)
                        pBlock[i] = ByteAt(iNext + i);
                    if (!Buffer->CommitWrittenBlock(pBlock, iCommit, iWant))
                    {
                        ADD_FAILURE() << "commit refused at byte " << iNext;
                        break;
                    }
                    iNext += iCommit;
                }
                else
                    std::this_thread::yield();
            }
            // Also reached after a refused commit, so the consumer is released and the test can
            // finish with the failure.
            Buffer->SignalEndOfStream();
        });

    int iSeen = 0, iRound = 0;
    bool bInOrder = true;
    uint8_t Out[900];
    while (bInOrder)
    {
        ++iRound;
        if (iRound % 2)
        {
            // Asks for at most 900 bytes, the size of Out. With a minimum of 1, a result of 0
            // means that the stream has ended and the ring is empty.
            int iRead = Buffer->Read(Out, 1, 1 + (iRound * 31) % 900);
            if (iRead == 0)
                break;
            for (int i = 0; i < iRead; ++i)
                bInOrder = bInOrder && Out[i] == ByteAt(iSeen + i);
            iSeen += iRead;
        }
        else
        {
            int iSize = 0;
            uint8_t* pBlock = Buffer->GetBlockToRead(&iSize);
            if (!pBlock)
                break;
            // Often takes just part of the block, at most 500 bytes. What is not committed has to
            // be offered again by the next read.
            int iUse = std::min(iSize, 1 + (iRound * 13) % 500);
            for (int i = 0; i < iUse; ++i)
                bInOrder = bInOrder && pBlock[i] == ByteAt(iSeen + i);
            ASSERT_TRUE(Buffer->CommitReadBlock(pBlock, iUse));
            iSeen += iUse;
        }
    }
    Producer.join();
    EXPECT_TRUE(bInOrder) << "first difference near byte " << iSeen;
    // Together with the order check this shows that nothing was lost, doubled or left in the ring.
    EXPECT_EQ(TOTAL, iSeen);
    EXPECT_EQ(uint64_t(TOTAL), Buffer->GetTotalRead());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
