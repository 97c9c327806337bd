#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <random>

#include "manager/streams/StreamResendPacketsMap.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr int32_t CAPACITY = 32;

using CMapHolder = std::unique_ptr<CStreamResendPacketsMap>;

// Packets to file; the map only keeps their addresses.
class StreamResendPacketsMapTest : public ::testing::Test
{
protected:
    SBinaryPacketFields* Packet(uint32_t uiIndex) { return &m_aPackets[uiIndex % PACKETS]; }
    static uint64_t TimeOf(uint32_t uiIndex) { return uint64_t{uiIndex} * 40000 + 7; }

    // The map's answers equal those of the ordered model, for every index of [uiFrom, uiTo] and
    // around them.
    static void ExpectSameAs(const CStreamResendPacketsMap& Map, const std::map<uint32_t, SKeptPacket>& Model,
                             uint32_t uiFrom, uint32_t uiTo)
    {
        ASSERT_EQ(Model.size(), Map.GetCount());
        ASSERT_EQ(Model.empty(), Map.IsEmpty());
        if (!Model.empty())
        {
            ASSERT_EQ(Model.begin()->first, Map.GetOldestIndex());
            ASSERT_EQ(Model.rbegin()->first, Map.GetNewestIndex());
        }
        for (uint64_t ui64Index = uiFrom; ui64Index <= uiTo; ++ui64Index)
        {
            const uint32_t uiIndex = static_cast<uint32_t>(ui64Index);
            const auto Entry = Model.find(uiIndex);
            const SKeptPacket* pKept = Map.Find(uiIndex);
            ASSERT_EQ(Entry != Model.end(), pKept != nullptr) << uiIndex;
            if (pKept != nullptr)
            {
                ASSERT_EQ(Entry->second.m_pPacket, pKept->m_pPacket) << uiIndex;
                ASSERT_EQ(Entry->second.m_ui64MediaTime, pKept->m_ui64MediaTime) << uiIndex;
            }
            uint32_t uiFound = 0;
            const auto Next = Model.lower_bound(uiIndex);
            ASSERT_EQ(Next != Model.end(), Map.FindFirstFrom(uiIndex, &uiFound)) << uiIndex;
            if (Next != Model.end())
            {
                ASSERT_EQ(Next->first, uiFound) << uiIndex;
            }
            const bool bBefore = Next != Model.begin();
            ASSERT_EQ(bBefore, Map.FindLastBefore(uiIndex, &uiFound)) << uiIndex;
            if (bBefore)
            {
                ASSERT_EQ(std::prev(Next)->first, uiFound) << uiIndex;
            }
        }
        uint32_t uiFound = 0;
        EXPECT_FALSE(Map.FindFirstFrom(uint64_t{UINT32_MAX} + 1, &uiFound));
    }

    static constexpr uint32_t PACKETS = 8;
    SBinaryPacketFields m_aPackets[PACKETS];
};

TEST_F(StreamResendPacketsMapTest, TheRingIsAPowerOfTwoAtLeastTwiceTheCapacity)
{
    const std::pair<int32_t, uint32_t> Sizes[] = {{32, 64}, {33, 128}, {60, 128}, {500, 1024}, {0, 2}};
    for (const auto& Size : Sizes)
    {
        CMapHolder Map(CStreamResendPacketsMap::Create(Size.first));
        ASSERT_NE(nullptr, Map);
        EXPECT_EQ(Size.second, Map->GetRingSize()) << Size.first;
    }
}

// Filing, looking up, taking out and walking answer as an ordered map would, while the indexes run
// round the ring many times, with gaps, late packets and duplicates, up to the top of the 32-bit
// range; what the map refuses (beyond its capacity + 1, or a ring's size from a kept index) the
// model refuses too.
TEST_F(StreamResendPacketsMapTest, AnswersAsAnOrderedMapWould)
{
    for (const uint32_t uiBase : {0u, 1000u, UINT32_MAX - 4000u})
    {
        SCOPED_TRACE(uiBase);
        CMapHolder Map(CStreamResendPacketsMap::Create(CAPACITY));
        ASSERT_NE(nullptr, Map);
        const uint32_t uiRing = Map->GetRingSize();
        std::map<uint32_t, SKeptPacket> Model;
        std::mt19937 Random(uiBase + 5);
        uint32_t uiHead = uiBase;
        for (int iStep = 0; iStep < 3000; ++iStep)
        {
            const uint32_t uiChoice = Random() % 10;
            // Mostly just ahead of the head, sometimes a late one or a jump past the ring's size.
            const uint32_t uiAhead = uiChoice == 9 ? uiRing + Random() % 3 : Random() % 4;
            const uint32_t uiBehind = Random() % (uiRing + 8);
            const int64_t iIndex = uiChoice < 5 ? int64_t{uiHead} + uiAhead : int64_t{uiHead} - uiBehind;
            const uint32_t uiIndex =
                iIndex < uiBase || iIndex > int64_t{UINT32_MAX} - 8 ? uiHead : static_cast<uint32_t>(iIndex);
            if (uiChoice < 6 || uiChoice == 9)
            {
                const uint32_t uiOldest = Model.empty() ? uiIndex : std::min(Model.begin()->first, uiIndex);
                const uint32_t uiNewest = Model.empty() ? uiIndex : std::max(Model.rbegin()->first, uiIndex);
                const bool bFits =
                    Model.size() <= static_cast<size_t>(CAPACITY) && uiNewest - uiOldest < uiRing;
                const SKeptPacket Kept{Packet(uiIndex), TimeOf(uiIndex) + static_cast<uint64_t>(iStep)};
                ASSERT_EQ(bFits, Map->InsertPacket(uiIndex, Kept.m_pPacket, Kept.m_ui64MediaTime)) << iStep;
                if (bFits)
                {
                    Model[uiIndex] = Kept;
                    uiHead = std::max(uiHead, uiIndex);
                }
            }
            else if (uiChoice < 8 || Model.empty())
            {
                ASSERT_EQ(Model.erase(uiIndex) != 0, Map->Erase(uiIndex)) << iStep;
            }
            else
            {
                // The stream's trimming: the oldest goes.
                ASSERT_TRUE(Map->Erase(Model.begin()->first));
                Model.erase(Model.begin());
            }
            const uint32_t uiFrom = Model.empty() ? uiHead : Model.begin()->first;
            ExpectSameAs(*Map, Model, uiFrom > uiBase + 3 ? uiFrom - 3 : uiBase,
                         std::min<uint64_t>(uint64_t{uiHead} + 3, UINT32_MAX));
            if (HasFatalFailure())
                return;
        }
    }
}

// Gaps wider than the ring: an index a ring's size or more from a kept one is refused (it would
// share a slot), and taken once the older packets have left.
TEST_F(StreamResendPacketsMapTest, AGapAsWideAsTheRingIsRefusedUntilTheOlderPacketsLeave)
{
    CMapHolder Map(CStreamResendPacketsMap::Create(CAPACITY));
    ASSERT_NE(nullptr, Map);
    const uint32_t uiRing = Map->GetRingSize();
    ASSERT_TRUE(Map->InsertPacket(100, Packet(100), TimeOf(100)));
    EXPECT_FALSE(Map->InsertPacket(100 + uiRing, Packet(1), 1));
    EXPECT_FALSE(Map->InsertPacket(100 - uiRing, Packet(1), 1));
    EXPECT_FALSE(Map->InsertPacket(100 + 5 * uiRing + 3, Packet(1), 1));
    EXPECT_EQ(1u, Map->GetCount());
    EXPECT_EQ(Packet(100), Map->Find(100)->m_pPacket);
    EXPECT_EQ(nullptr, Map->Find(100 + uiRing));
    ASSERT_TRUE(Map->InsertPacket(100 + uiRing - 1, Packet(2), 2));
    EXPECT_EQ(100u + uiRing - 1, Map->GetNewestIndex());
    ASSERT_TRUE(Map->Erase(100));
    EXPECT_EQ(100u + uiRing - 1, Map->GetOldestIndex());
    ASSERT_TRUE(Map->Erase(100 + uiRing - 1));
    EXPECT_TRUE(Map->IsEmpty());
    ASSERT_TRUE(Map->InsertPacket(100 + 5 * uiRing + 3, Packet(3), 3));
    EXPECT_EQ(100u + 5 * uiRing + 3, Map->GetOldestIndex());
    EXPECT_EQ(Packet(3), Map->Find(100 + 5 * uiRing + 3)->m_pPacket);
    EXPECT_EQ(nullptr, Map->Find(100 + 4 * uiRing + 3));
}

// The map never holds more than its capacity + 1 packets; a second packet of a kept index replaces
// the first without counting twice; ReleaseAllPackets empties it.
TEST_F(StreamResendPacketsMapTest, HoldsAtMostItsCapacityAndOnePacketPerIndex)
{
    CMapHolder Map(CStreamResendPacketsMap::Create(CAPACITY));
    ASSERT_NE(nullptr, Map);
    for (uint32_t i = 0; i < CAPACITY; ++i)
        ASSERT_TRUE(Map->InsertPacket(10 + i, Packet(i), TimeOf(i)));
    EXPECT_TRUE(Map->InsertPacket(12, Packet(5), 99));
    EXPECT_EQ(static_cast<uint32_t>(CAPACITY), Map->GetCount());
    EXPECT_EQ(Packet(5), Map->Find(12)->m_pPacket);
    EXPECT_EQ(99u, Map->Find(12)->m_ui64MediaTime);
    EXPECT_TRUE(Map->InsertPacket(10 + CAPACITY, Packet(1), 1));
    EXPECT_FALSE(Map->InsertPacket(10 + CAPACITY + 1, Packet(1), 1));
    EXPECT_FALSE(Map->InsertPacket(13, Packet(1), 1));
    EXPECT_EQ(static_cast<uint32_t>(CAPACITY) + 1, Map->GetCount());
    EXPECT_EQ(Packet(3), Map->Find(13)->m_pPacket);
    uint32_t uiStored = 0;
    uint32_t uiResent = 0;
    uint32_t uiUnserved = 0;
    Map->GetPacketCounters(&uiStored, &uiResent, &uiUnserved, false);
    EXPECT_EQ(static_cast<uint32_t>(CAPACITY) + 2, uiStored);
    Map->ReleaseAllPackets(nullptr);
    EXPECT_TRUE(Map->IsEmpty());
    EXPECT_EQ(nullptr, Map->Find(12));
    EXPECT_TRUE(Map->InsertPacket(7, Packet(7), 7));
    EXPECT_EQ(7u, Map->GetOldestIndex());
    EXPECT_EQ(7u, Map->GetNewestIndex());
}

// A run of indexes ends at the newest kept one, across the ring's end and at the top of the range
// (where the next index would wrap to 0).
TEST_F(StreamResendPacketsMapTest, ASequenceRunsAcrossTheRingsEndAndStopsAtTheTop)
{
    struct SCase
    {
        uint32_t m_uiFirst;
        uint32_t m_uiLast;
    };
    const SCase Cases[] = {{60, 70}, {UINT32_MAX - 5, UINT32_MAX}, {0, 3}};
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_uiFirst);
        CMapHolder Map(CStreamResendPacketsMap::Create(CAPACITY));
        ASSERT_NE(nullptr, Map);
        for (uint64_t i = Case.m_uiFirst; i <= Case.m_uiLast; ++i)
            ASSERT_TRUE(Map->InsertPacket(static_cast<uint32_t>(i), Packet(static_cast<uint32_t>(i)), i));
        SMediaStreamTargetList Targets;
        uint32_t uiLast = Case.m_uiFirst;
        Map->DeliverPacketSequence(nullptr, uiLast, nullptr, Targets);
        EXPECT_EQ(Case.m_uiLast, uiLast);
        // From a missing index nothing runs.
        uiLast = Case.m_uiFirst - 1;
        Map->DeliverPacketSequence(nullptr, uiLast, nullptr, Targets);
        EXPECT_EQ(Case.m_uiFirst - 1, uiLast);
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
