#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "manager/streams/ReservedMediaPacketKey.h"
#include "manager/streams/ReservedMediaPacketsMap.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// A key by time and packet index; device, media type and channel when they matter.
SReservedMediaPacketKey MakeKey(uint64_t ui64Time, uint32_t uiIndex, uint32_t uiDevice = 1, int32_t iType = 1,
                                int32_t iChannel = 0)
{
    SReservedMediaPacketKey Key;
    Key.m_ui64TimeId = ui64Time;
    Key.m_uiPacketIndex = uiIndex;
    Key.m_iChannelIndex = iChannel;
    Key.m_uiDeviceId = uiDevice;
    Key.m_iMediaType = iType;
    return Key;
}

// The map never looks at its packets: distinct addresses stand for them.
SBinaryPacketFields* FakePacket(size_t uIndex)
{
    return reinterpret_cast<SBinaryPacketFields*>(static_cast<uintptr_t>(0x10000 + 64 * uIndex));
}

struct SInsertCase
{
    const char* m_szName;
    std::vector<SReservedMediaPacketKey> m_Keys;
    std::vector<bool> m_Inserted;
};

// Keys in and out of time order, equal ones at the newest, the oldest and in between, and keys that
// differ only past the time and index: the map keeps exactly the new keys in key order, whatever
// path an insert took, and finds every one of them (the oldest, the newest and those between).
TEST(ReservedMediaPacketsMapTest, KeepsNewKeysInOrderAndFindsEachWhateverTheOrderTheyCameIn)
{
    const std::vector<SInsertCase> Cases = {
        {"in time order",
         {MakeKey(1, 1), MakeKey(2, 2), MakeKey(3, 3), MakeKey(4, 4)},
         {true, true, true, true}},
        {"out of order",
         {MakeKey(3, 1), MakeKey(1, 2), MakeKey(4, 3), MakeKey(2, 4)},
         {true, true, true, true}},
        {"one time, rising indexes", {MakeKey(5, 1), MakeKey(5, 2), MakeKey(5, 3)}, {true, true, true}},
        {"older after newer",
         {MakeKey(5, 3), MakeKey(5, 1), MakeKey(4, 9), MakeKey(6, 0)},
         {true, true, true, true}},
        {"the newest again",
         {MakeKey(1, 1), MakeKey(2, 2), MakeKey(2, 2), MakeKey(3, 3)},
         {true, true, false, true}},
        {"the oldest again",
         {MakeKey(1, 1), MakeKey(2, 2), MakeKey(3, 3), MakeKey(1, 1)},
         {true, true, true, false}},
        {"a middle one again",
         {MakeKey(1, 1), MakeKey(2, 2), MakeKey(3, 3), MakeKey(2, 2)},
         {true, true, true, false}},
        {"only the device differs",
         {MakeKey(5, 1, 1), MakeKey(5, 1, 2), MakeKey(5, 1, 1)},
         {true, true, false}},
        {"only the media type differs",
         {MakeKey(5, 1, 1, 2), MakeKey(5, 1, 1, 1), MakeKey(5, 1, 1, 2)},
         {true, true, false}},
        {"only the channel differs", {MakeKey(5, 1, 1, 1, 0), MakeKey(5, 1, 1, 1, -1)}, {true, true}},
    };
    for (const SInsertCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        CReservedMediaPacketsMap Map(8);
        std::map<SReservedMediaPacketKey, SBinaryPacketFields*> Expected;
        for (size_t i = 0; i < Case.m_Keys.size(); ++i)
        {
            EXPECT_EQ(Case.m_Inserted[i], Map.Insert(Case.m_Keys[i], FakePacket(i))) << "key " << i;
            Expected.try_emplace(Case.m_Keys[i], FakePacket(i));
        }
        ASSERT_EQ(static_cast<int32_t>(Expected.size()), Map.GetCount());
        auto Entry = Map.Begin();
        for (const auto& [Key, pPacket] : Expected)
        {
            ASSERT_NE(Map.End(), Entry);
            EXPECT_EQ(Key, Entry->first);
            EXPECT_EQ(pPacket, Entry->second);
            const auto Found = Map.Find(Key);
            ASSERT_NE(Map.End(), Found);
            EXPECT_EQ(pPacket, Found->second);
            ++Entry;
        }
        EXPECT_EQ(Map.End(), Entry);
        EXPECT_EQ(Map.End(), Map.Find(MakeKey(99, 99)));
        EXPECT_EQ(Map.End(), Map.Find(MakeKey(0, 0)));
    }
}

// Entries leave oldest first, newest first or from the middle; Find answers each remaining one and
// none that left, and a key past the newest goes in again after the newest left.
TEST(ReservedMediaPacketsMapTest, FindsWhatRemainsWhicheverEntriesLeft)
{
    const std::vector<std::pair<const char*, std::vector<uint64_t>>> Cases = {
        {"oldest first", {1, 2, 3, 4, 5}},
        {"newest first", {5, 4, 3, 2, 1}},
        {"middle first", {3, 2, 4, 1, 5}},
    };
    for (const auto& [szName, Order] : Cases)
    {
        SCOPED_TRACE(szName);
        CReservedMediaPacketsMap Map(8);
        std::map<SReservedMediaPacketKey, SBinaryPacketFields*> Expected;
        for (uint64_t ui64Time = 1; ui64Time <= 5; ++ui64Time)
        {
            ASSERT_TRUE(Map.Insert(MakeKey(ui64Time, 0), FakePacket(ui64Time)));
            Expected[MakeKey(ui64Time, 0)] = FakePacket(ui64Time);
        }
        for (const uint64_t ui64Time : Order)
        {
            const auto Found = Map.Find(MakeKey(ui64Time, 0));
            ASSERT_NE(Map.End(), Found);
            Map.Erase(Found);
            Expected.erase(MakeKey(ui64Time, 0));
            EXPECT_EQ(Map.End(), Map.Find(MakeKey(ui64Time, 0)));
            for (const auto& [Key, pPacket] : Expected)
            {
                const auto Left = Map.Find(Key);
                ASSERT_NE(Map.End(), Left);
                EXPECT_EQ(pPacket, Left->second);
            }
            EXPECT_EQ(static_cast<int32_t>(Expected.size()), Map.GetCount());
        }
        EXPECT_TRUE(Map.Insert(MakeKey(1, 0), FakePacket(9)));
        EXPECT_TRUE(Map.Insert(MakeKey(7, 0), FakePacket(10)));
        EXPECT_EQ(FakePacket(10), std::prev(Map.End())->second);
    }
}

// A full map refuses every key, past the newest as well as between, and takes one again after an
// entry left; its nodes never outnumber what it was made with.
TEST(ReservedMediaPacketsMapTest, AFullMapRefusesKeysOnEitherPathUntilAnEntryLeaves)
{
    CReservedMediaPacketsMap Map(3);
    for (uint64_t ui64Time = 10; ui64Time <= 30; ui64Time += 10)
    {
        ASSERT_TRUE(Map.Insert(MakeKey(ui64Time, 0), FakePacket(ui64Time)));
    }
    EXPECT_TRUE(Map.IsFull());
    EXPECT_FALSE(Map.Insert(MakeKey(40, 0), FakePacket(40)));
    EXPECT_FALSE(Map.Insert(MakeKey(15, 0), FakePacket(15)));
    EXPECT_EQ(3, Map.GetCount());
    Map.Erase(Map.Begin());
    EXPECT_TRUE(Map.Insert(MakeKey(40, 0), FakePacket(40)));
    EXPECT_LE(Map.GetNodesInUse(), Map.GetNodeCapacity());
    EXPECT_EQ(3, Map.GetNodesInUse());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
