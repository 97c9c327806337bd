/*
 * Checks how the manager lends packets from its pool while media packets are kept in the reserved
 * map, and how kept packets come back through eviction, reclaiming, freeing, recovery and release.
 * The manager under test replaces real media streams with locked sets of packet indexes, so a test
 * can see whether a packet has left its stream. The fixture's Keep takes a packet from the pool,
 * enters it in its stream and stores it in the map; the tests then compare the free and kept
 * counts with worked totals. A packet's status decides its fate: an idle one returns to the pool
 * at once, one being sent only after its send. Tests that fake a send must therefore end it or
 * return the packet themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/MediaPacketDescriptor.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/XmlDocument.h"
#include "manager/streams/ReservedMediaPacketKey.h"
#include "manager/streams/ReservedMediaPacketsMap.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "records/MediaEnumerations.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Devices 1 to 9 are known (their media time is their time identifier); media streams are fake:
// each has its own lock and the set of packet indexes it holds.
class CPacketsManager : public CTestManager
{
public:
    struct SStream
    {
        CMutualExclusion m_Lock;
        std::set<uint32_t> m_Packets;
    };
    using CStreamKey = std::tuple<uint32_t, int32_t, int32_t>;

    // Creates the stream on first use. The reference stays good after the guard is released
    // because a std::map does not move its elements when others are added. The 1 is the media
    // type, which has to match the descriptor's m_iMediaType or RemovePacketFromStream finds no
    // stream.
    SStream& Stream(uint32_t uiDevice, int32_t iChannel = 0)
    {
        std::lock_guard<std::mutex> Guard(m_StreamsGuard);
        return m_Streams[CStreamKey(uiDevice, 1, iChannel)];
    }
    // Goes through Stream, so asking about a device without a stream creates an empty one and
    // answers false. It waits without limit for the stream's lock, so it must not be called while
    // another thread holds that lock until the caller acts.
    bool StreamHolds(uint32_t uiDevice, uint32_t uiIndex)
    {
        SStream& S = Stream(uiDevice);
        CMutualExclusionLock Lock(S.m_Lock, INFINITE_TIMEOUT);
        return S.m_Packets.count(uiIndex) != 0;
    }

    // The time, the index and the channel are filled in here, not the device. Packets of two
    // devices may agree in all three, and the tests still expect the map to keep them apart.
    bool GetMediaPacketTimeId(int32_t iDeviceID, int32_t iChannelIndex, uint32_t uiPacketIndex,
                              uint64_t ui64MediaTime, SReservedMediaPacketKey& Key) override
    {
        if (iDeviceID < 1 || iDeviceID > 9)
            return CTestManager::GetMediaPacketTimeId(iDeviceID, iChannelIndex, uiPacketIndex, ui64MediaTime,
                                                      Key);
        Key = {ui64MediaTime, uiPacketIndex, iChannelIndex};
        return true;
    }

protected:
    // Answers NoStream, Busy or Removed. Removed means that the index is no longer in the set,
    // whether or not it was there before. Without bWait a held stream lock gives Busy at once,
    // which lets one polling thread evict the other's packets without waiting for it.
    EStreamRemoval RemovePacketFromStream(const SMediaPacketDescriptor& Descriptor,
                                          const SBinaryPacketFields*, bool bWait) override
    {
        SStream* pStream = nullptr;
        {
            // The guard covers only the lookup. Held while waiting for a stream's lock, it would
            // stop other threads from reaching any stream. The lookup uses find, since operator[]
            // would create the missing stream instead of reporting it.
            std::lock_guard<std::mutex> Guard(m_StreamsGuard);
            auto Found = m_Streams.find(
                CStreamKey(Descriptor.m_uiDeviceId, Descriptor.m_iMediaType, Descriptor.m_iChannelIndex));
            if (Found == m_Streams.end())
                return EStreamRemoval::NoStream;
            pStream = &Found->second;
        }
        if (!pStream->m_Lock.Lock(bWait ? INFINITE_TIMEOUT : 0))
            return EStreamRemoval::Busy;
        pStream->m_Packets.erase(Descriptor.m_uiSequenceNumber);
        pStream->m_Lock.Unlock();
        return EStreamRemoval::Removed;
    }

private:
    std::mutex m_StreamsGuard;
    std::map<CStreamKey, SStream> m_Streams;
};

class PacketAllocationTest : public ::testing::Test
{
protected:
    // The pool size has to be set before Start. The logger is attached after it, so what the
    // manager logs while starting does not reach m_Logger.
    void StartManager(int32_t iPoolSize)
    {
        m_Manager = CStickyPtr<CPacketsManager>(new AutoDeleteThreadObjectImpl<CPacketsManager>());
        m_Manager->SetPacketPoolSize(iPoolSize);
        m_Manager->Start();
        m_Manager->SetLogger(m_Logger.Get());
    }
    void TearDown() override
    {
        // Tests that run several rounds release the manager themselves and leave the pointer null,
        // so there may be nothing to do here.
        if (m_Manager.Get() != nullptr)
        {
            m_Manager->SetLogger(nullptr);
            m_Manager->ReleaseAllResources();
        }
    }

    // A video packet of the device, held by its stream, kept in the reserved map with the status.
    SBinaryPacketFields* Keep(uint32_t uiDevice, uint64_t ui64Time, uint32_t uiIndex,
                              EBinaryPacketStatus Status = eppsReserved)
    {
        // This is an ordinary allocation, so with an empty pool it could take back an earlier kept
        // packet; tests keep no more packets than the pool has.
        SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptVideo);
        EXPECT_NE(nullptr, pPacket);
        if (pPacket == nullptr)
            return nullptr;
        FillMedia(*pPacket, uiDevice, ui64Time, uiIndex);
        CPacketsManager::SStream& Stream = m_Manager->Stream(uiDevice);
        // Held over both the insert and the store, so that another thread which takes this lock
        // finds the packet either in both places or in neither.
        CMutualExclusionLock Lock(Stream.m_Lock, INFINITE_TIMEOUT);
        Stream.m_Packets.insert(uiIndex);
        EXPECT_TRUE(m_Manager->StoreMediaPacketInReservedMap(pPacket));
        // Set after the store, because a successful store leaves the packet as eppsSendReserved.
        // Without this line a packet meant to be idle would count as being sent.
        pPacket->m_ppsPoolStatus = Status;
        return pPacket;
    }
    // The map key and the removal from the stream both rest on these fields. The sequence number
    // must equal the index put in the stream's set, and channel 0 is the default of Stream.
    static void FillMedia(SBinaryPacketFields& Packet, uint32_t uiDevice, uint64_t ui64Time, uint32_t uiIndex)
    {
        Packet.m_bptPacketType = ebptVideo;
        Packet.m_uiDeviceId = uiDevice;
        Packet.m_uiChannelIndex = 0;
        Packet.m_uiSequenceNumber = uiIndex;
        Packet.m_ui64Timestamp = ui64Time;
    }
    // Takes every free packet of the pool.
    std::vector<SBinaryPacketFields*> Drain()
    {
        std::vector<SBinaryPacketFields*> Taken;
        // Asks the pool itself, since AllocateBinaryPacket would go on to take back kept packets
        // once the pool is empty. The status it would have set is therefore set by hand.
        while (SBinaryPacketFields* pPacket = m_Manager->GetPacketsPool()->GetPacket())
        {
            pPacket->m_ppsPoolStatus = eppsLocked;
            Taken.push_back(pPacket);
        }
        return Taken;
    }
    static void GiveBack(std::vector<SBinaryPacketFields*>& Packets)
    {
        for (SBinaryPacketFields* pPacket : Packets)
            pPacket->ReturnToPool();
        // Emptying the list keeps a second call from returning the same packets twice.
        Packets.clear();
    }
    // Searches everything logged since the logger was created, so a text from an earlier step of
    // the same test also matches.
    bool Logged(const char* szText)
    {
        for (const auto& Message : m_Logger->Messages())
            if (Message.m_sText.find(szText) != std::string::npos)
                return true;
        return false;
    }
    int32_t Kept() { return m_Manager->GetReservedMediaPackets()->GetCount(); }
    int Free() { return m_Manager->GetPacketsPool()->GetAvailableCount(); }

    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CStickyPtr<CPacketsManager> m_Manager;
};

TEST_F(PacketAllocationTest, AllocationSetsLockAndTypeAndAvailabilityCountsKeptPackets)
{
    StartManager(8);
    SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptAudio);
    ASSERT_NE(nullptr, pPacket);
    EXPECT_EQ(eppsLocked, pPacket->m_ppsPoolStatus);
    EXPECT_EQ(ebptAudio, pPacket->m_bptPacketType);
    Keep(1, 100, 1);
    Keep(1, 200, 2, eppsSendReserved);
    // 8 packets less 1 lent and 2 kept leave 5 free. The available count adds the 2 kept ones,
    // even the one being sent, and gives 7.
    EXPECT_EQ(5, Free());
    EXPECT_EQ(7, m_Manager->GetAvailableBinaryPackets());
    EXPECT_EQ(7, m_Manager->GetObtainableBinaryPackets());
    pPacket->ReturnToPool();
}

TEST_F(PacketAllocationTest, AFullMapEvictsTheOldestAndASentOneGoesBackAfterItsSend)
{
    StartManager(CMessagingProtocolManagement::DEFAULT_PACKET_POOL_SIZE);
    // The oldest (time 10) is being sent; the rest are idle; they are stored out of age order.
    SBinaryPacketFields* pOldest = nullptr;
    // 7 and 2048 have no common factor, so i * 7 % 2048 takes each value from 0 to 2047 once, and
    // the times run from 10 to 2057 without repeats. Time 10 comes at i = 0, time 17 at i = 1, and
    // time 11 only at i = 1463.
    for (uint32_t i = 0; i < 2048; ++i)
    {
        const uint64_t ui64Time = 10 + static_cast<uint64_t>((i * 7) % 2048);
        SBinaryPacketFields* pPacket = Keep(1, ui64Time, i, ui64Time == 10 ? eppsSendReserved : eppsReserved);
        if (ui64Time == 10)
            pOldest = pPacket;
    }
    ASSERT_NE(nullptr, pOldest);
    ASSERT_EQ(2048, Kept());
    // Holds only if the default pool size is 2048, the number of packets kept above.
    ASSERT_EQ(0, Free());
    // Fakes one outstanding send, so that the single HandleDataTransport call below ends it and
    // brings the packet back.
    pOldest->m_iPendingSends = 1;
    pOldest->m_bInTransit = true;

    // The new packets come from elsewhere, since every pool packet is kept.
    BinaryPacketsPool OtherPool(2);
    ASSERT_TRUE(OtherPool.Allocate());
    SBinaryPacketFields* pNew = OtherPool.GetPacket();
    FillMedia(*pNew, 1, 5000, 9999);
    EXPECT_TRUE(m_Manager->StoreMediaPacketInReservedMap(pNew));
    // Marked idle so that ReturnLostPackets takes it back at the end; OtherPool goes out of scope
    // with the test and must have its packets again by then.
    pNew->m_ppsPoolStatus = eppsReserved;
    EXPECT_EQ(2048, Kept());
    // Eviction takes a packet being sent out of the map and its stream, but only changes its
    // status: its memory is still in use by the send, so the free count stays 0.
    EXPECT_EQ(eppsSendOnce, pOldest->m_ppsPoolStatus);
    EXPECT_FALSE(m_Manager->StreamHolds(1, pOldest->m_uiSequenceNumber));
    EXPECT_EQ(0, Free());
    pOldest->HandleDataTransport(nullptr, 0, 0);
    EXPECT_EQ(1, Free());

    // The next oldest (time 11) is idle: it leaves its stream and goes straight back to the pool.
    SBinaryPacketFields* pNext = OtherPool.GetPacket();
    FillMedia(*pNext, 1, 5001, 10000);
    EXPECT_TRUE(m_Manager->StoreMediaPacketInReservedMap(pNext));
    pNext->m_ppsPoolStatus = eppsReserved;
    // One from the ended send and one from this eviction.
    EXPECT_EQ(2, Free());
    EXPECT_EQ(2048, Kept());
    // An eviction must give its map node back as well, or the nodes in use would exceed the
    // packets kept.
    EXPECT_EQ(2048, m_Manager->GetReservedMediaPackets()->GetNodesInUse());

    // Recovery gives every idle kept packet back to its pool.
    EXPECT_EQ(2048, m_Manager->ReturnLostPackets());
    EXPECT_EQ(0, Kept());
    // Of the 2048 packets recovered, 2 belong to OtherPool. The other 2046 join the 2 that were
    // already free.
    EXPECT_EQ(2048, Free());
    EXPECT_EQ(2, OtherPool.GetAvailableCount());
}

// An existing key is refused alike in a map with room (found by the insert itself) and in a
// full one (found before room is made): the refused store evicts nothing and changes no status.
TEST_F(PacketAllocationTest, AnExistingKeyIsRefusedWithRoomOrFullAndEvictsNothing)
{
    for (const bool bFull : {false, true})
    {
        SCOPED_TRACE(bFull ? "full" : "with room");
        // A fresh logger for each round, or the message from the first round would satisfy the
        // check in the second.
        m_Logger = CStickyPtr<CRecordingLogger>(new CRecordingLoggerObject(0));
        // The map's limit follows the pool size, so four kept packets fill it.
        StartManager(4);
        SBinaryPacketFields* pOldest = Keep(1, 10, 1);
        SBinaryPacketFields* pKept = Keep(1, 20, 2);
        if (bFull)
        {
            Keep(1, 30, 3);
            Keep(1, 40, 4);
        }
        const int32_t iKept = Kept();
        BinaryPacketsPool OtherPool(1);
        ASSERT_TRUE(OtherPool.Allocate());
        SBinaryPacketFields* pAgain = OtherPool.GetPacket();
        FillMedia(*pAgain, 1, 20, 2);
        // Set to something other than what a store assigns, so that a changed status would show.
        pAgain->m_ppsPoolStatus = eppsLocked;
        SReservedMediaPacketKey Key{};
        EXPECT_FALSE(m_Manager->StoreMediaPacketInReservedMap(pAgain, &Key));
        EXPECT_TRUE(Logged("Attempt to store a media packet with an existing key to the reserved map."));
        EXPECT_EQ(iKept, Kept());
        EXPECT_EQ(eppsLocked, pAgain->m_ppsPoolStatus);
        EXPECT_EQ(eppsReserved, pOldest->m_ppsPoolStatus);
        EXPECT_EQ(eppsReserved, pKept->m_ppsPoolStatus);
        EXPECT_TRUE(m_Manager->StreamHolds(1, 1));
        // The packet's index is 2, so a zero shows that the refused store left the caller's key
        // untouched.
        EXPECT_EQ(0u, Key.m_uiPacketIndex);
        // The next new key is kept (in the full map in place of the oldest packet).
        FillMedia(*pAgain, 1, 50, 5);
        EXPECT_TRUE(m_Manager->StoreMediaPacketInReservedMap(pAgain));
        EXPECT_EQ(eppsSendReserved, pAgain->m_ppsPoolStatus);
        // With room, 2 kept packets become 3. When full, the oldest makes way and the count stays
        // at 4.
        EXPECT_EQ(bFull ? 4 : iKept + 1, Kept());
        EXPECT_EQ(!bFull, m_Manager->StreamHolds(1, 1));
        // Made idle so that recovery counts it and returns it to OtherPool, which is destroyed at
        // the end of this round.
        pAgain->m_ppsPoolStatus = eppsReserved;
        EXPECT_EQ(bFull ? 4 : 3, m_Manager->ReturnLostPackets());
        TearDown();
        // Left null so that the fixture's own TearDown does not release this manager again.
        m_Manager = nullptr;
    }
}

TEST_F(PacketAllocationTest, AStoreThatWouldEvictAPacketOfAnotherStatusFails)
{
    StartManager(2);
    SBinaryPacketFields* pFirst = Keep(1, 10, 1);
    Keep(1, 20, 2);
    pFirst->m_ppsPoolStatus = eppsLocked; // not a status a kept packet may have
    BinaryPacketsPool OtherPool(1);
    ASSERT_TRUE(OtherPool.Allocate());
    SBinaryPacketFields* pNew = OtherPool.GetPacket();
    FillMedia(*pNew, 1, 30, 3);
    EXPECT_FALSE(m_Manager->StoreMediaPacketInReservedMap(pNew));
    EXPECT_TRUE(Logged("Invalid media packet status in reserved map (store)"));
    // The store fails as a whole: the oldest packet stays in the map and in its stream, and the
    // second oldest is not evicted in its place.
    EXPECT_EQ(2, Kept());
    EXPECT_TRUE(m_Manager->StreamHolds(1, 1));
    // Put back to idle, since recovery would not return a locked packet.
    pFirst->m_ppsPoolStatus = eppsReserved;
    EXPECT_EQ(2, m_Manager->ReturnLostPackets());
}

TEST_F(PacketAllocationTest, AllocationTakesBackTheOldestIdleKeptPacketOnlyWhenThePoolIsEmpty)
{
    StartManager(4);
    SBinaryPacketFields* pSending = Keep(1, 10, 1, eppsSendReserved);
    SBinaryPacketFields* pIdle = Keep(1, 20, 2);
    Keep(1, 30, 3);
    // Three of the four packets are kept, so draining takes the last free one and the next
    // allocation has to turn to the map.
    std::vector<SBinaryPacketFields*> Lent = Drain();
    ASSERT_EQ(1u, Lent.size());

    // The oldest is being sent, so the next one is taken back and leaves its stream.
    SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptMessageFragment);
    // The same address shows that the kept packet itself was reused.
    EXPECT_EQ(pIdle, pPacket);
    EXPECT_EQ(eppsLocked, pPacket->m_ppsPoolStatus);
    EXPECT_EQ(ebptMessageFragment, pPacket->m_bptPacketType);
    EXPECT_FALSE(m_Manager->StreamHolds(1, 2));
    EXPECT_TRUE(m_Manager->StreamHolds(1, 1));
    EXPECT_EQ(2, Kept());
    EXPECT_TRUE(Logged("Using saved packet"));
    Lent.push_back(pPacket);
    // Takes the packet of time 30, the last idle one in the map.
    Lent.push_back(m_Manager->AllocateBinaryPacket(ebptMessageFragment));
    EXPECT_NE(nullptr, Lent.back());

    // Only the packet being sent is left: nothing can be had.
    EXPECT_EQ(nullptr, m_Manager->AllocateBinaryPacket(ebptMessageFragment));
    EXPECT_TRUE(Logged("Binary packet allocation failure"));
    EXPECT_EQ(eppsSendReserved, pSending->m_ppsPoolStatus);
    EXPECT_EQ(1, Kept());
    GiveBack(Lent);
    // The faked send is ended by hand. The 3 lent packets are back already, and this one makes 4.
    pSending->m_ppsPoolStatus = eppsReserved;
    EXPECT_EQ(1, m_Manager->ReturnLostPackets());
    EXPECT_EQ(4, Free());
}

TEST_F(PacketAllocationTest, BatchesTakeFreePacketsThenTheOldestKeptOnesOrNothing)
{
    struct SCase
    {
        int m_iKept;
        bool m_bExpected;
    };
    // The batch wants 10 packets with 4 free, so 6 must come from the map. With 20 kept, 10 + 1 is
    // less than 4 + 20 and the batch goes ahead.
    for (const SCase& Case : {SCase{20, true}, SCase{6, false}})
    {
        SCOPED_TRACE(Case.m_iKept);
        StartManager(24);
        for (int i = 0; i < Case.m_iKept; ++i)
            Keep(1, 100 + static_cast<uint64_t>(i), static_cast<uint32_t>(i));
        // Exactly 4 free packets.
        std::vector<SBinaryPacketFields*> Lent = Drain();
        // Draining and then returning 4 gives both rounds the same start: with 20 kept the pool
        // had just 4 left, with 6 kept it had 18, and 14 of them stay lent.
        for (int i = 0; i < 4; ++i)
        {
            Lent.back()->ReturnToPool();
            Lent.pop_back();
        }
        ASSERT_EQ(4, Free());
        SBinaryPacketFields* apBatch[10] = {};
        EXPECT_EQ(Case.m_bExpected,
                  m_Manager->AllocateMultipleBinaryPackets(10, apBatch, ebptMessageFragment));
        if (Case.m_bExpected)
        {
            EXPECT_EQ(0, Free());
            EXPECT_EQ(Case.m_iKept - 6, Kept());
            for (SBinaryPacketFields* pPacket : apBatch)
            {
                ASSERT_NE(nullptr, pPacket);
                EXPECT_EQ(eppsLocked, pPacket->m_ppsPoolStatus);
                EXPECT_EQ(ebptMessageFragment, pPacket->m_bptPacketType);
                // Joined to the lent ones so that GiveBack returns the batch too.
                Lent.push_back(pPacket);
            }
            // The six oldest left their stream; the seventh is still there.
            for (uint32_t i = 0; i < 6; ++i)
                EXPECT_FALSE(m_Manager->StreamHolds(1, i)) << i;
            EXPECT_TRUE(m_Manager->StreamHolds(1, 6));
            EXPECT_TRUE(Logged("Removed reserved media packets for multiple packet allocation"));
        }
        else
        {
            // 10 + 1 is not less than 4 + 6: nothing is taken.
            EXPECT_EQ(4, Free());
            EXPECT_EQ(Case.m_iKept, Kept());
            EXPECT_TRUE(Logged("Multiple packets not available"));
        }
        GiveBack(Lent);
        // Recovers what is still kept, 14 packets after the successful batch and 6 after the
        // refused one, which makes the pool whole at 24.
        m_Manager->ReturnLostPackets();
        EXPECT_EQ(24, Free());
        m_Manager->SetLogger(nullptr);
        m_Manager->ReleaseAllResources();
        // Drops the released manager, so that TearDown finds none after the last round.
        m_Manager = CStickyPtr<CPacketsManager>();
    }
}

TEST_F(PacketAllocationTest, AnUndoneBatchGivesBackWhatItTook)
{
    StartManager(16);
    // 4 free and 8 kept, of which 6 are being sent: the count allows the try, the map cannot help.
    std::vector<SBinaryPacketFields*> Sending;
    for (int i = 0; i < 8; ++i)
        Sending.push_back(Keep(1, 100 + static_cast<uint64_t>(i), static_cast<uint32_t>(i),
                               i < 6 ? eppsSendReserved : eppsReserved));
    std::vector<SBinaryPacketFields*> Lent = Drain();
    // 8 packets were free. Returning 4 leaves 4 lent and passes the count check, as 10 + 1 is less
    // than 4 + 8, although only 2 of the 6 packets needed from the map are idle.
    while (Free() < 4)
    {
        Lent.back()->ReturnToPool();
        Lent.pop_back();
    }
    SBinaryPacketFields* apBatch[10] = {};
    EXPECT_FALSE(m_Manager->AllocateMultipleBinaryPackets(10, apBatch, ebptMessageFragment));
    // The two idle kept packets were taken back and went to the pool with the free ones.
    EXPECT_EQ(6, Free());
    EXPECT_EQ(6, Kept());
    // A failed batch must leave no pointers behind, since the packets they named are in the pool
    // again and may be lent to someone else.
    for (SBinaryPacketFields* pPacket : apBatch)
        EXPECT_EQ(nullptr, pPacket);
    GiveBack(Lent);
    for (SBinaryPacketFields* pPacket : Sending)
        pPacket->m_ppsPoolStatus = eppsReserved;
    m_Manager->ReturnLostPackets();
    EXPECT_EQ(16, Free());
}

TEST_F(PacketAllocationTest, KeysOfTwoDevicesAreApartAndDeviceRemovalLeavesOtherDevices)
{
    StartManager(8);
    SBinaryPacketFields* pFirst = Keep(1, 50, 7);
    // Device 2's packet numbered and stamped like device 1's is kept beside it; an existing key
    // is still refused.
    Keep(2, 50, 7);
    SBinaryPacketFields* pAgain = m_Manager->AllocateBinaryPacket(ebptVideo);
    FillMedia(*pAgain, 2, 50, 7);
    EXPECT_FALSE(m_Manager->StoreMediaPacketInReservedMap(pAgain));
    EXPECT_TRUE(Logged("Attempt to store a media packet with an existing key to the reserved map."));
    pAgain->ReturnToPool();

    SBinaryPacketFields* pSent = Keep(2, 70, 9, eppsSendReserved);
    Keep(3, 80, 10);
    // Device 2 has one idle packet and one being sent. The first returns to the pool at once; the
    // second leaves the map but stays out until it is returned below.
    m_Manager->RemoveDeviceMediaPacketsFromReservedMap(2);
    EXPECT_EQ(2, Kept());
    EXPECT_EQ(eppsSendOnce, pSent->m_ppsPoolStatus);
    // Still out are the packets of devices 1 and 3 and the one being sent.
    EXPECT_EQ(8 - 3, Free());
    EXPECT_EQ(eppsReserved, pFirst->m_ppsPoolStatus);
    // No send was really started, so nothing else would bring this packet back.
    pSent->ReturnToPool();
    EXPECT_EQ(2, m_Manager->ReturnLostPackets());
    EXPECT_EQ(8, Free());
}

TEST_F(PacketAllocationTest, FreeingAKeptPacketSettlesItByItsStatus)
{
    StartManager(8);
    SBinaryPacketFields* pIdle = Keep(1, 10, 1);
    SBinaryPacketFields* pSent = Keep(1, 20, 2, eppsSendReserved);
    SMediaPacketDescriptor Descriptor;
    // The descriptor is read while the packet is still kept, because freeing looks the packet up
    // by it.
    ASSERT_TRUE(pIdle->GetMediaPacketInfo(Descriptor));
    m_Manager->FreeMediaPacketFromReservedMap(Descriptor);
    EXPECT_EQ(7, Free());
    ASSERT_TRUE(pSent->GetMediaPacketInfo(Descriptor));
    m_Manager->FreeMediaPacketFromReservedMap(Descriptor);
    EXPECT_EQ(eppsSendOnce, pSent->m_ppsPoolStatus);
    EXPECT_EQ(0, Kept());
    // The descriptor still names the packet just freed, so this call finds nothing, logs that and
    // leaves the packet's status alone.
    m_Manager->FreeMediaPacketFromReservedMap(Descriptor);
    EXPECT_TRUE(Logged("Failed to find media packet in the reserved map"));
    // An unknown device has no time identifier: nothing is kept, nothing is freed.
    SBinaryPacketFields* pUnknown = m_Manager->AllocateBinaryPacket(ebptVideo);
    // Device 4000 is outside 1 to 9, so the base class is asked for the time identifier. The
    // refused packet stays with the caller, who returns it.
    FillMedia(*pUnknown, 4000, 30, 3);
    EXPECT_FALSE(m_Manager->StoreMediaPacketInReservedMap(pUnknown));
    EXPECT_TRUE(Logged("No time ID for media packet"));
    pUnknown->ReturnToPool();
    pSent->ReturnToPool();
    EXPECT_EQ(8, Free());
}

// Freed by the key it was filed under, only the packet filed there goes: a packet that a key now
// names in its place stays.
TEST_F(PacketAllocationTest, FreeingByTheFilingKeyFreesOnlyThePacketFiledUnderIt)
{
    StartManager(8);
    SBinaryPacketFields* pKept = Keep(1, 10, 1);
    SBinaryPacketFields* pOther = Keep(1, 20, 2);
    // In order: time, packet index, channel, device and media type, as Keep filed the first
    // packet.
    const SReservedMediaPacketKey Key{10, 1, 0, 1, emtVideo};
    // The key is filed, but under another packet. The mismatch is treated as not found, and both
    // packets stay.
    m_Manager->FreeMediaPacketFromReservedMap(Key, pOther);
    EXPECT_TRUE(Logged("Failed to find media packet in the reserved map"));
    EXPECT_EQ(2, Kept());
    m_Manager->FreeMediaPacketFromReservedMap(Key, pKept);
    EXPECT_EQ(1, Kept());
    EXPECT_EQ(7, Free());
    m_Manager->FreeMediaPacketFromReservedMap(SReservedMediaPacketKey{20, 2, 0, 1, emtVideo}, pOther);
    EXPECT_EQ(8, Free());
}

// At release nobody is left to free what the reserved map or its taken-out list still hold: the
// idle ones go back to the pool, the one being sent when its send ends.
TEST_F(PacketAllocationTest, ReleaseGivesBackWhatTheReservedMapStillHolds)
{
    StartManager(8);
    Keep(1, 10, 1);
    Keep(1, 20, 2);
    SBinaryPacketFields* pSending = Keep(1, 30, 3, eppsSendReserved);
    // A packet whose stream was busy when it was taken out of the map waits on the list.
    SBinaryPacketFields* pParked = Keep(2, 5, 1);
    CReservedMediaPacketsMap* pMap = m_Manager->GetReservedMediaPackets();
    ASSERT_EQ(pParked, pMap->Begin()->second);
    // Erasing and then pushing leaves the packet in neither the map nor the pool, which is the
    // state eviction leaves when a stream is busy.
    pMap->Erase(pMap->Begin());
    pMap->PushTakenOut(pParked);
    ASSERT_EQ(4, Free());
    // TearDown calls this a second time, so a repeated release has to be harmless.
    m_Manager->ReleaseAllResources();
    EXPECT_TRUE(Logged("Kept media packets returned at release"));
    EXPECT_EQ(0, Kept());
    // The two idle packets and the parked one join the 4 that were free; just the one being sent
    // is out.
    EXPECT_EQ(7, Free());
    EXPECT_EQ(eppsSendOnce, pSending->m_ppsPoolStatus);
    // Its send ends after the release, and the packet must still find its way to the pool.
    pSending->m_iPendingSends = 1;
    pSending->HandleDataTransport(nullptr, 0, 0);
    EXPECT_EQ(8, Free());
}

TEST_F(PacketAllocationTest, RecoveryReclaimsOnlyWhatNobodyCanStillTouch)
{
    StartManager(8);
    SBinaryPacketFields* pLent = m_Manager->AllocateBinaryPacket(ebptMessageFragment);
    SBinaryPacketFields* pSendOnce = m_Manager->AllocateBinaryPacket(ebptMessageFragment);
    pSendOnce->m_ppsPoolStatus = eppsSendOnce;
    Keep(1, 10, 1);
    Keep(1, 20, 2);
    SBinaryPacketFields* pKeptSending = Keep(1, 30, 3, eppsSendReserved);
    // Two lent and three kept packets are out of the eight.
    ASSERT_EQ(3, Free());

    // Counts the two idle kept packets only. The third kept one leaves the map too, but is not
    // returned yet and so not counted.
    EXPECT_EQ(2, m_Manager->ReturnLostPackets());
    EXPECT_EQ(5, Free());
    EXPECT_EQ(0, Kept());
    // The holders still have theirs; the kept one being sent goes back after its send.
    EXPECT_EQ(eppsLocked, pLent->m_ppsPoolStatus);
    EXPECT_EQ(eppsSendOnce, pSendOnce->m_ppsPoolStatus);
    EXPECT_EQ(eppsSendOnce, pKeptSending->m_ppsPoolStatus);
    EXPECT_FALSE(m_Manager->StreamHolds(1, 3));
    // Each holder returns its own packet. Had recovery taken any of the three as well, it would
    // have been returned twice.
    pLent->ReturnToPool();
    pSendOnce->ReturnToPool();
    pKeptSending->ReturnToPool();
    EXPECT_EQ(8, Free());
}

TEST_F(PacketAllocationTest, APacketOfABusyStreamWaitsOutsideThePoolUntilItsStreamLetsGo)
{
    StartManager(2);
    Keep(2, 10, 1);
    Keep(1, 20, 2);
    CPacketsManager::SStream& Busy = m_Manager->Stream(2);
    // Hands control between the threads: 1 says that the stream's lock is held, 2 tells the holder
    // to let go.
    std::atomic<int> iStage{0};
    std::thread Holder(
        [&]
        {
            CMutualExclusionLock Lock(Busy.m_Lock, INFINITE_TIMEOUT);
            iStage = 1;
            while (iStage.load() != 2)
                std::this_thread::yield();
        });
    while (iStage.load() != 1)
        std::this_thread::yield();
    // The pool is empty; the oldest kept packet's stream is busy, so the next one is taken.
    SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptMessageFragment);
    ASSERT_NE(nullptr, pPacket);
    // Allocation leaves the old sequence number in place, so 2 identifies the packet of device 1.
    EXPECT_EQ(2u, pPacket->m_uiSequenceNumber);
    // The packet of the busy stream has left the map but cannot be lent out while its stream may
    // still refer to it. It therefore waits on this list and is not free.
    EXPECT_EQ(1, m_Manager->GetReservedMediaPackets()->GetTakenOutCount());
    EXPECT_EQ(0, Free());
    iStage = 2;
    // Joining makes sure that the lock is free before the parked packet is taken from its stream.
    Holder.join();
    EXPECT_EQ(1, m_Manager->TakeOutParkedPackets(true));
    EXPECT_FALSE(m_Manager->StreamHolds(2, 1));
    EXPECT_EQ(1, Free());
    pPacket->ReturnToPool();
}

// Two polling threads, each under its own stream's lock, store packets whose eviction takes out
// the other stream's packets, and allocate; neither waits on the other, and at the end every
// packet is back in the pool.
TEST_F(PacketAllocationTest, StoresEvictionsAndAllocationsOnTwoThreadsNeverWaitOnEachOther)
{
    // Far fewer packets than rounds, so both threads soon depend on evicted and taken-back
    // packets.
    constexpr int32_t POOL = 64;
    constexpr int ROUNDS = 3000;
    StartManager(POOL);
    std::atomic<int> iReady{0};
    auto Run = [&](uint32_t uiDevice)
    {
        CPacketsManager::SStream& Stream = m_Manager->Stream(uiDevice);
        ++iReady;
        // Neither thread begins before the other is ready, so that their rounds overlap.
        while (iReady.load() < 2)
            std::this_thread::yield();
        for (int i = 0; i < ROUNDS; ++i)
        {
            SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptVideo);
            // The pool and the map may have nothing to give at this moment. Nothing was taken, so
            // the round is simply skipped.
            if (pPacket == nullptr)
                continue;
            const uint32_t uiIndex = static_cast<uint32_t>(i);
            // Device 1 gets the times 1, 3, 5 and device 2 gets 2, 4, 6, so the oldest kept
            // packets belong to both streams in turn and no key repeats.
            FillMedia(*pPacket, uiDevice, static_cast<uint64_t>(i) * 2 + uiDevice, uiIndex);
            // Held to the end of the round, over the store and the faked send. The other thread
            // therefore often finds this stream busy, which is what the test is after.
            CMutualExclusionLock Lock(Stream.m_Lock, INFINITE_TIMEOUT);
            Stream.m_Packets.insert(uiIndex);
            const bool bStored = m_Manager->StoreMediaPacketInReservedMap(pPacket);
            if (bStored)
            {
                CMutualExclusionLock PacketLock(pPacket->GetLock(), INFINITE_TIMEOUT);
                pPacket->m_ppsPoolStatus = (i % 3 == 0) ? eppsSendReserved : eppsReserved;
            }
            else
            {
                // A refused store leaves the packet with this thread, which must undo the insert
                // and return it, or the final count would fall short.
                Stream.m_Packets.erase(uiIndex);
                pPacket->ReturnToPool();
            }
            if (bStored && i % 3 == 0)
            {
                // Its send ends a little later.
                std::this_thread::yield();
                CMutualExclusionLock PacketLock(pPacket->GetLock(), INFINITE_TIMEOUT);
                // The status is read again under the packet's lock, since the other thread may
                // have evicted the packet meanwhile. If it is still kept it becomes idle; if it
                // was evicted, the map has let go of it and this thread must return it.
                if (pPacket->m_ppsPoolStatus == eppsSendReserved)
                    pPacket->m_ppsPoolStatus = eppsReserved;
                else if (pPacket->m_ppsPoolStatus == eppsSendOnce)
                    pPacket->ReturnToPool();
            }
        }
    };
    std::thread First(Run, 1u);
    std::thread Second(Run, 2u);
    First.join();
    Second.join();
    // Runs after both joins, when no thread is working on a packet, so each kept one can be
    // settled.
    m_Manager->ReturnLostPackets();
    EXPECT_EQ(0, Kept());
    EXPECT_EQ(0, m_Manager->GetReservedMediaPackets()->GetTakenOutCount());
    // A packet lost by any path of the 3000 rounds would leave this below 64.
    EXPECT_EQ(POOL, Free());
}

TEST_F(PacketAllocationTest, ThePoolPageIsWellFormedEvenWhenThePoolDoesNotFit)
{
    // With 2048 packets the page has 16 bytes for each, too few to list them all; with 4 there is
    // ample room.
    for (int32_t iPool : {4, 2048})
    {
        SCOPED_TRACE(iPool);
        StartManager(iPool);
        // Stays lent so that the page has a packet with the status eppsLocked to show.
        SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptVideo);
        std::vector<char> Page(32768);
        const int32_t iLength = m_Manager->WriteBinaryPacketsPoolPage(Page.data(), 32768);
        ASSERT_GT(iLength, 0);
        // Strictly less, because the terminator needs a byte that the length does not count.
        ASSERT_LT(iLength, 32768);
        EXPECT_EQ(static_cast<size_t>(iLength), std::strlen(Page.data()));
        XmlDocument Document;
        XmlElement Root = Document.LoadFromText(Page.data(), static_cast<size_t>(iLength));
        ASSERT_TRUE(Root.IsValid());
        EXPECT_NE(nullptr, std::strstr(Page.data(), "<title>Binary Packets Pool Dump</title>"));
        EXPECT_NE(nullptr, std::strstr(Page.data(), "Lock"));
        // The closing tags are 4 + 7 + 7 = 18 characters. They must be the last thing on the page
        // even when its rows are cut short.
        EXPECT_EQ(0, std::strcmp(Page.data() + iLength - 18, "</p></body></html>"));
        pPacket->ReturnToPool();
        m_Manager->SetLogger(nullptr);
        m_Manager->ReleaseAllResources();
        m_Manager = CStickyPtr<CPacketsManager>();
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
