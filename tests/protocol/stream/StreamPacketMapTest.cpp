// The packet stream's ring of packets by number: numbers that wrap around the ring's slots, the
// ring growing (a window resized, acknowledged holes), the ends moving as packets leave, numbers at
// the top of the 32-bit range, refusals, walks in order and settling what leaves.
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "protocol/stream/StreamPacketMap.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Packets of no pool: settling leaves them alone.
class StreamPacketMapTest : public ::testing::Test
{
protected:
    // Grows the store until the index exists and hands out that packet's address. The same index
    // gives the same packet, so the tests can tell by pointer which packet the map kept.
    SBinaryPacketFields* Packet(size_t uiIndex)
    {
        while (m_Packets.size() <= uiIndex)
        {
            m_Packets.emplace_back();
        }
        return &m_Packets[uiIndex];
    }
    // Collects the numbers in the order in which ForEach visits them. The callback answers true
    // for each packet, so the walk goes on to the end, and a comparison with the result checks
    // order and completeness at once.
    std::vector<uint32_t> Numbers(const CStreamPacketMap& Map)
    {
        std::vector<uint32_t> Result;
        Map.ForEach(
            [&](uint32_t uiNumber, SBinaryPacketFields*)
            {
                Result.push_back(uiNumber);
                return true;
            });
        return Result;
    }
    // A deque, because emplace_back leaves the addresses of its elements alone. A vector would
    // move the packets when it grows, and the pointers a map holds would dangle.
    std::deque<SBinaryPacketFields> m_Packets;
};

TEST_F(StreamPacketMapTest, NumbersWrapAroundTheRingsSlots)
{
    CStreamPacketMap Map(8);
    ASSERT_EQ(8u, Map.GetCapacity());
    // A sliding window of 8 moves through 100 numbers: each slot is reused about 12 times.
    for (uint32_t uiNumber = 0; uiNumber < 100; ++uiNumber)
    {
        ASSERT_TRUE(Map.Insert(uiNumber, Packet(uiNumber)));
        // From 7 on the window is full: 0 to 7 are eight numbers. The erase at the end of each
        // round leaves seven, so the next insertion makes eight again and the span stays within
        // the ring.
        if (uiNumber >= 7)
        {
            EXPECT_EQ(8u, Map.GetCount());
            EXPECT_EQ(uiNumber - 7, Map.GetFirstNumber());
            EXPECT_EQ(Packet(uiNumber - 7), Map.GetFirst());
            EXPECT_EQ(Packet(uiNumber), Map.GetLast());
            // The number erased one round ago shares its slot with the one just inserted (8 and 0
            // in a ring of 8), so a filled slot alone must not count as a hit. At 7 the
            // subtraction wraps to 4294967295, which lies beyond the span.
            EXPECT_EQ(nullptr, Map.Find(uiNumber - 8)) << "gone, though its slot is taken again";
            EXPECT_EQ(nullptr, Map.Find(uiNumber + 1)) << "beyond the last";
            ASSERT_TRUE(Map.Erase(uiNumber - 7));
        }
    }
    EXPECT_EQ(8u, Map.GetCapacity()) << "a window that never widens never grows the ring";
    // The last round erased 99 - 7 = 92, which leaves seven numbers.
    EXPECT_EQ((std::vector<uint32_t>{93, 94, 95, 96, 97, 98, 99}), Numbers(Map));
}

TEST_F(StreamPacketMapTest, GrowsWhenTheSpanOutgrowsTheRingAndKeepsEveryPacket)
{
    // Made for a window of 4, then used with a window of 20 (the window resized) and with an
    // acknowledged hole that spreads the numbers kept beyond the window.
    CStreamPacketMap Map(4);
    for (uint32_t uiNumber = 10; uiNumber < 30; ++uiNumber)
    {
        ASSERT_TRUE(Map.Insert(uiNumber, Packet(uiNumber)));
    }
    // 10 to 29 are 20 numbers, more than 16 slots can hold, so a ring of 4 ends at 32.
    EXPECT_EQ(32u, Map.GetCapacity());
    for (uint32_t uiNumber = 11; uiNumber < 30; ++uiNumber)
    {
        ASSERT_TRUE(Map.Erase(uiNumber));
    }
    // Only 10 is left; 10 .. 60 spans 51 numbers.
    ASSERT_TRUE(Map.Insert(60, Packet(60)));
    // Two packets are kept, yet the ring grows from 32 to 64: the span decides, not the count.
    EXPECT_EQ(64u, Map.GetCapacity());
    EXPECT_EQ(Packet(10), Map.Find(10));
    EXPECT_EQ(Packet(60), Map.Find(60));
    EXPECT_EQ(nullptr, Map.Find(11));
    EXPECT_EQ((std::vector<uint32_t>{10, 60}), Numbers(Map));
    // A lower number than any kept moves the first end down.
    ASSERT_TRUE(Map.Insert(5, Packet(5)));
    // 5 to 60 are 56 numbers, which still fit the 64 slots.
    EXPECT_EQ(5u, Map.GetFirstNumber());
    EXPECT_EQ((std::vector<uint32_t>{5, 10, 60}), Numbers(Map));
}

TEST_F(StreamPacketMapTest, TheEndsMoveToTheNearestPacketsLeft)
{
    CStreamPacketMap Map(16);
    for (uint32_t uiNumber : {3u, 5u, 9u, 12u})
    {
        ASSERT_TRUE(Map.Insert(uiNumber, Packet(uiNumber)));
    }
    ASSERT_TRUE(Map.Erase(3));
    // The first end has to step over the empty 4, as the last end below steps over 11 and 10 to
    // reach 9.
    EXPECT_EQ(5u, Map.GetFirstNumber());
    ASSERT_TRUE(Map.Erase(12));
    EXPECT_EQ(9u, Map.GetLastNumber());
    EXPECT_FALSE(Map.Erase(12)) << "erased already";
    EXPECT_FALSE(Map.Erase(7)) << "never kept, inside the span";
    EXPECT_FALSE(Map.Erase(100)) << "beyond the span";
    ASSERT_TRUE(Map.Erase(9));
    ASSERT_TRUE(Map.Erase(5));
    EXPECT_TRUE(Map.IsEmpty());
    EXPECT_EQ(nullptr, Map.GetFirst());
    EXPECT_EQ(nullptr, Map.Find(5));
    // An emptied map starts again anywhere.
    ASSERT_TRUE(Map.Insert(1000, Packet(1)));
    // The old ends must not count once the map is empty, or 1000 would be measured against the
    // erased numbers. One packet is both ends.
    EXPECT_EQ(1000u, Map.GetFirstNumber());
    EXPECT_EQ(1000u, Map.GetLastNumber());
}

TEST_F(StreamPacketMapTest, RefusesDuplicatesNullAndSpansBeyondTheLimit)
{
    CStreamPacketMap Map(8);
    ASSERT_TRUE(Map.Insert(7, Packet(0)));
    EXPECT_FALSE(Map.Insert(7, Packet(1)));
    EXPECT_EQ(Packet(0), Map.Find(7));
    EXPECT_FALSE(Map.Insert(8, nullptr));
    // From 7 to 7 + MAX_SPAN there are MAX_SPAN + 1 numbers. The insertion below, one lower, spans
    // exactly MAX_SPAN and is taken.
    EXPECT_FALSE(Map.Insert(7 + CStreamPacketMap::MAX_SPAN, Packet(2))) << "one past the widest span";
    EXPECT_EQ(1u, Map.GetCount());
    EXPECT_EQ(8u, Map.GetCapacity()) << "a refused number grows nothing";
    ASSERT_TRUE(Map.Insert(7 + CStreamPacketMap::MAX_SPAN - 1, Packet(3)));
    EXPECT_EQ(CStreamPacketMap::MAX_SPAN, Map.GetCapacity());
    EXPECT_EQ(2u, Map.GetCount());
}

TEST_F(StreamPacketMapTest, NumbersAtTheTopOfTheRange)
{
    CStreamPacketMap Map(4);
    const uint32_t uiTop = UINT32_MAX;
    for (uint32_t i = 0; i < 4; ++i)
    {
        ASSERT_TRUE(Map.Insert(uiTop - 3 + i, Packet(i)));
    }
    EXPECT_EQ(Packet(3), Map.Find(uiTop));
    // The walk has to stop after 4294967295. A 32-bit counter compared with "not above the last"
    // would wrap to 0 there and go on without end.
    EXPECT_EQ((std::vector<uint32_t>{uiTop - 3, uiTop - 2, uiTop - 1, uiTop}), Numbers(Map));
    // Numbers are ordered plainly, not modulo 2^32: 0 would be the new first, and the span of 2^32
    // numbers would itself wrap to 0 if it were counted in 32 bits.
    EXPECT_FALSE(Map.Insert(0, Packet(9))) << "the bottom of the range is far from the top";
    ASSERT_TRUE(Map.Erase(uiTop));
    EXPECT_EQ(uiTop - 1, Map.GetLastNumber());
}

TEST_F(StreamPacketMapTest, AgreesWithAnOrderedMapUnderRandomUse)
{
    CStreamPacketMap Map(16);
    std::map<uint32_t, SBinaryPacketFields*> Model;
    // A fixed seed repeats the same sequence in each run, so a failure can be reproduced.
    std::mt19937 Random(36);
    auto Below = [&](uint32_t uiLimit) { return static_cast<uint32_t>(Random() % uiLimit); };
    uint32_t uiBase = 0;
    for (int i = 0; i < 20000; ++i)
    {
        // A window of up to 64 that slides forward, as a stream's does.
        const uint32_t uiNumber = uiBase + Below(64);
        if (Below(3) != 0)
        {
            // The kept numbers lie within 64 of the base, so no two of them share a packet modulo
            // 64. emplace reports false for a number already there, just as Insert refuses it.
            const bool bNew = Model.emplace(uiNumber, Packet(uiNumber % 64)).second;
            ASSERT_EQ(bNew, Map.Insert(uiNumber, Packet(uiNumber % 64)));
        }
        else
        {
            ASSERT_EQ(Model.erase(uiNumber) == 1, Map.Erase(uiNumber));
        }
        if (!Model.empty() && Below(8) == 0)
        {
            ASSERT_TRUE(Map.Erase(Model.begin()->first));
            Model.erase(Model.begin());
            // The base follows the lowest number left, which slides the window forward. With
            // nothing left it moves on by one.
            uiBase = Model.empty() ? uiBase + 1 : Model.begin()->first;
        }
        ASSERT_EQ(Model.size(), Map.GetCount());
        if (!Model.empty())
        {
            ASSERT_EQ(Model.begin()->first, Map.GetFirstNumber());
            ASSERT_EQ(Model.rbegin()->first, Map.GetLastNumber());
        }
    }
    std::vector<uint32_t> Expected;
    for (const auto& Entry : Model)
    {
        Expected.push_back(Entry.first);
    }
    EXPECT_EQ(Expected, Numbers(Map));
    // The span stays within 64 numbers, so the ring has no cause to pass 128 slots, however far
    // the window has slid.
    EXPECT_LE(Map.GetCapacity(), 128u);
}

TEST(StreamPacketMapSettleTest, EraseAndClearSettleWhatLeaves)
{
    BinaryPacketsPool Pool(4);
    ASSERT_TRUE(Pool.Allocate());
    SBinaryPacketFields* apPackets[4];
    for (SBinaryPacketFields*& pPacket : apPackets)
    {
        pPacket = Pool.GetPacket();
        ASSERT_NE(nullptr, pPacket);
    }
    apPackets[0]->m_ppsPoolStatus = eppsReserved;     // kept: back to the pool at once
    apPackets[1]->m_ppsPoolStatus = eppsSendReserved; // being sent: back when the send completes
    apPackets[2]->m_ppsPoolStatus = eppsReserved;
    apPackets[3]->m_ppsPoolStatus = eppsLocked; // someone else's
    {
        CStreamPacketMap Map(2);
        for (uint32_t i = 0; i < 4; ++i)
        {
            // The numbers 0, 3, 6 and 9 span ten, so the ring of 2 has to grow while it holds
            // packets. Growing must not settle them: the counts below start from an empty pool.
            ASSERT_TRUE(Map.Insert(i * 3, apPackets[i]));
        }
        ASSERT_TRUE(Map.Erase(0));
        EXPECT_EQ(1, Pool.GetAvailableCount());
        Map.Clear();
        EXPECT_TRUE(Map.IsEmpty());
        EXPECT_EQ(2, Pool.GetAvailableCount());
        EXPECT_EQ(eppsSendOnce, apPackets[1]->m_ppsPoolStatus);
        EXPECT_EQ(eppsLocked, apPackets[3]->m_ppsPoolStatus);
        ASSERT_TRUE(Map.Insert(5, apPackets[3]));
        // Changed after the insertion: the status at the moment a packet leaves decides what
        // becomes of it.
        apPackets[3]->m_ppsPoolStatus = eppsReserved;
    }
    EXPECT_EQ(3, Pool.GetAvailableCount()) << "the map's end settles what it kept";
    // Stands in for a send under way. Its completion returns the packet to the pool although the
    // map is gone by then.
    apPackets[1]->m_iPendingSends = 1;
    apPackets[1]->HandleDataTransport(nullptr, 0, 0);
    EXPECT_EQ(4, Pool.GetAvailableCount());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
