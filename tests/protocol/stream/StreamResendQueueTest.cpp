// The packet stream's resend queue: order by due time then number, listing again, unlisting and
// packets leaving the send map, equal due times listed twice, and the heap's bound on stale
// entries.
#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/stream/StreamPacketMap.h"
#include "protocol/stream/StreamResendQueue.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

class StreamResendQueueTest : public ::testing::Test
{
protected:
    SBinaryPacketFields* Keep(uint32_t uiNumber)
    {
        SBinaryPacketFields& Packet = m_Packets.emplace_back();
        Packet.m_uiSequenceNumber = uiNumber;
        Packet.m_ui64FileSize = 0;
        EXPECT_TRUE(m_Map.Insert(uiNumber, &Packet));
        return &Packet;
    }
    // Takes the packets off the front in order (each unlisted as it is taken).
    std::vector<uint32_t> Drain()
    {
        std::vector<uint32_t> Numbers;
        uint64_t uiDue = 0;
        while (SBinaryPacketFields* pPacket = m_Queue.Front(m_Map, &uiDue))
        {
            Numbers.push_back(pPacket->m_uiSequenceNumber);
            CStreamResendQueue::Remove(pPacket);
        }
        return Numbers;
    }
    std::deque<SBinaryPacketFields> m_Packets;
    CStreamPacketMap m_Map{64};
    CStreamResendQueue m_Queue;
};

TEST_F(StreamResendQueueTest, FrontIsTheEarliestDueThenTheLowestNumber)
{
    SBinaryPacketFields* pA = Keep(4);
    SBinaryPacketFields* pB = Keep(2);
    SBinaryPacketFields* pC = Keep(9);
    m_Queue.Add(m_Map, pA, 300);
    m_Queue.Add(m_Map, pB, 300);
    m_Queue.Add(m_Map, pC, 100);
    uint64_t uiDue = 0;
    EXPECT_EQ(pC, m_Queue.Front(m_Map, &uiDue));
    EXPECT_EQ(100u, uiDue);
    EXPECT_EQ((std::vector<uint32_t>{9, 2, 4}), Drain());
    EXPECT_EQ(nullptr, m_Queue.Front(m_Map, &uiDue));
    EXPECT_EQ(0u, m_Queue.GetEntryCount());
}

TEST_F(StreamResendQueueTest, ListingAgainMovesThePacketAndUnlistedOnesAreSkipped)
{
    SBinaryPacketFields* pA = Keep(1);
    SBinaryPacketFields* pB = Keep(2);
    SBinaryPacketFields* pC = Keep(3);
    m_Queue.Add(m_Map, pA, 10);
    m_Queue.Add(m_Map, pB, 20);
    m_Queue.Add(m_Map, pC, 30);
    m_Queue.Add(m_Map, pA, 40); // later now: its first listing is stale
    CStreamResendQueue::Remove(pB);
    EXPECT_FALSE(CStreamResendQueue::IsListed(pB));
    uint64_t uiDue = 0;
    EXPECT_EQ(pC, m_Queue.Front(m_Map, &uiDue));
    EXPECT_EQ(30u, uiDue);
    // Earlier again (a packet found lost before its time-out).
    m_Queue.Add(m_Map, pA, 5);
    EXPECT_EQ(pA, m_Queue.Front(m_Map, &uiDue));
    EXPECT_EQ(5u, uiDue);
    EXPECT_EQ((std::vector<uint32_t>{1, 3}), Drain());
}

TEST_F(StreamResendQueueTest, APacketThatLeftTheSendMapIsSkippedEvenIfItsNumberComesBack)
{
    SBinaryPacketFields* pA = Keep(7);
    m_Queue.Add(m_Map, pA, 50);
    ASSERT_TRUE(m_Map.Erase(7)); // acknowledged (its listing is not touched)
    uint64_t uiDue = 0;
    EXPECT_EQ(nullptr, m_Queue.Front(m_Map, &uiDue));
    // The same number kept again for another packet, listed at another time.
    SBinaryPacketFields* pB = Keep(7);
    m_Queue.Add(m_Map, pB, 60);
    m_Queue.Add(m_Map, pA, 50); // a stale pointer's listing never names pB's
    pA->m_ui64FileSize = 0;
    EXPECT_EQ(pB, m_Queue.Front(m_Map, &uiDue));
    EXPECT_EQ(60u, uiDue);
}

TEST_F(StreamResendQueueTest, TheSameDueTimeTwiceIsListedOnceAndZeroMeansOne)
{
    SBinaryPacketFields* pA = Keep(1);
    m_Queue.Add(m_Map, pA, 70);
    m_Queue.Add(m_Map, pA, 70);
    EXPECT_EQ(1u, m_Queue.GetEntryCount());
    SBinaryPacketFields* pB = Keep(2);
    m_Queue.Add(m_Map, pB, 0);
    EXPECT_TRUE(CStreamResendQueue::IsListed(pB));
    uint64_t uiDue = 0;
    EXPECT_EQ(pB, m_Queue.Front(m_Map, &uiDue));
    EXPECT_EQ(1u, uiDue);
}

TEST_F(StreamResendQueueTest, StaleEntriesStayBoundedByTheLivePackets)
{
    // A steady stream: each packet is listed when sent and acknowledged before its time comes, so
    // its entry goes stale far from the front.
    uint64_t uiNow = 1000;
    for (uint32_t uiNumber = 0; uiNumber < 5000; ++uiNumber)
    {
        m_Queue.Add(m_Map, Keep(uiNumber), uiNow + 100000);
        if (uiNumber >= 8)
        {
            ASSERT_TRUE(m_Map.Erase(uiNumber - 8));
        }
        ++uiNow;
        // Rebuilt before a listing that would pass twice the packets kept (one since acknowledged).
        ASSERT_LE(m_Queue.GetEntryCount(), 2u * (m_Map.GetCount() + 1) + 65);
    }
    EXPECT_EQ(8u, Drain().size());
}

TEST_F(StreamResendQueueTest, AgreesWithAnOrderedSetUnderRandomUse)
{
    // Listings late and early (the ring's back and front sides, across its wrap), listings again,
    // unlistings, packets acknowledged, and the front taken as the stream takes it.
    std::mt19937 Random(36);
    auto Below = [&](uint32_t uiLimit) { return static_cast<uint32_t>(Random() % uiLimit); };
    std::vector<SBinaryPacketFields*> Packets;
    for (uint32_t uiNumber = 0; uiNumber < 48; ++uiNumber)
    {
        Packets.push_back(Keep(uiNumber));
    }
    uint64_t uiNow = 1000;
    for (int i = 0; i < 30000; ++i)
    {
        SBinaryPacketFields* pPacket = Packets[Below(48)];
        const uint32_t uiAction = Below(10);
        if (uiAction < 6)
        {
            // Mostly a time-out ahead; sometimes due at once (found lost).
            m_Queue.Add(m_Map, pPacket, uiAction == 0 ? uiNow : uiNow + 500 + Below(100));
        }
        else if (uiAction < 7)
        {
            CStreamResendQueue::Remove(pPacket);
        }
        else if (uiAction < 8 && m_Map.Find(pPacket->m_uiSequenceNumber) == pPacket)
        {
            // Acknowledged, and a new packet of the same number kept at once.
            ASSERT_TRUE(m_Map.Erase(pPacket->m_uiSequenceNumber));
            SBinaryPacketFields* pNew = Keep(pPacket->m_uiSequenceNumber);
            Packets[pPacket->m_uiSequenceNumber] = pNew;
        }
        ++uiNow;
        std::set<std::pair<uint64_t, uint32_t>> Model;
        for (SBinaryPacketFields* pKept : Packets)
        {
            if (CStreamResendQueue::IsListed(pKept))
            {
                Model.emplace(pKept->m_ui64FileSize, pKept->m_uiSequenceNumber);
            }
        }
        uint64_t uiDue = 0;
        SBinaryPacketFields* pFront = m_Queue.Front(m_Map, &uiDue);
        if (Model.empty())
        {
            ASSERT_EQ(nullptr, pFront);
            continue;
        }
        ASSERT_NE(nullptr, pFront);
        ASSERT_EQ(Model.begin()->first, uiDue);
        ASSERT_EQ(Model.begin()->second, pFront->m_uiSequenceNumber);
        if (uiDue <= uiNow)
        {
            // Sent again: due a time-out later.
            m_Queue.Add(m_Map, pFront, uiNow + 600);
        }
        ASSERT_LE(m_Queue.GetEntryCount(), 2u * 48 + 65);
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
