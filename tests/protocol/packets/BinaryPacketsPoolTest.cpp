// The binary packets pool: lending and giving back, last-in first-out reuse, batches, the return
// of a packet by its last completed send (also from other threads), returning everything under the
// lock, re-allocation for a new size (also while holders are still inside a returned packet's lock,
// and under load), stale returns of a packet lent again, the HTML page and the log records, and
// the growth by chunks up to the limit with the release of idle chunks.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/MutualExclusionLock.h"
#include "foundation/StickyPtr.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "tests/foundation/RecordingLogger.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Takes every packet the pool can lend and checks that each is lent once.
int32_t TakeAllDistinct(BinaryPacketsPool& Pool, std::vector<SBinaryPacketFields*>& Taken)
{
    std::set<SBinaryPacketFields*> Seen;
    while (SBinaryPacketFields* pPacket = Pool.GetPacket())
    {
        EXPECT_TRUE(Seen.insert(pPacket).second) << "a packet was lent twice";
        Taken.push_back(pPacket);
    }
    return static_cast<int32_t>(Seen.size());
}

TEST(BinaryPacketsPoolTest, LendsUntilEmptyAndCountsFailedTakes)
{
    BinaryPacketsPool Pool(3);
    SBinaryPacketFields* apPackets[3];
    for (auto& pPacket : apPackets)
    {
        pPacket = Pool.GetPacket();
        ASSERT_NE(pPacket, nullptr);
        EXPECT_EQ(pPacket->m_ppsPoolStatus, eppsAvailable);
        EXPECT_EQ(pPacket->m_pOwningPool, &Pool);
    }
    EXPECT_EQ(Pool.GetPacket(), nullptr);
    EXPECT_EQ(Pool.GetFailedTakes(), 1);
    EXPECT_EQ(Pool.GetAvailableCount(), 0);
    EXPECT_EQ(Pool.GetPeakInUse(), 3);
    char szPage[2048];
    Pool.WriteHtmlTable(szPage, sizeof(szPage));
    EXPECT_EQ(std::string(szPage).rfind("Used: 3; Available: 0<br/><table border='1'>", 0), 0u) << szPage;
}

TEST(BinaryPacketsPoolTest, LastGivenBackIsLentFirst)
{
    BinaryPacketsPool Pool(3);
    SBinaryPacketFields* p0 = Pool.GetPacket();
    SBinaryPacketFields* p1 = Pool.GetPacket();
    ASSERT_EQ(Pool.GetEntryIndex(p0), 0);
    ASSERT_EQ(Pool.GetEntryIndex(p1), 1);
    Pool.ReturnPacket(p1);
    Pool.ReturnPacket(p0);
    EXPECT_EQ(Pool.GetPacket(), p0);
    EXPECT_EQ(Pool.GetPacket(), p1);
}

TEST(BinaryPacketsPoolTest, BatchesAreAllOrNothing)
{
    BinaryPacketsPool Pool(6);
    SBinaryPacketFields* apHeld[4];
    for (auto& pPacket : apHeld)
    {
        pPacket = Pool.GetPacket();
    }
    SBinaryPacketFields* apBatch[5] = {};
    EXPECT_EQ(Pool.GetMultiplePackets(3, 5, apBatch), 0);
    EXPECT_EQ(Pool.GetInUseCount(), 4);
    Pool.ReturnPacket(apHeld[0]);
    Pool.ReturnPacket(apHeld[1]);
    EXPECT_EQ(Pool.GetMultiplePackets(3, 5, apBatch), 4);
    EXPECT_EQ(Pool.GetInUseCount(), 6);
    std::set<SBinaryPacketFields*> Distinct(apBatch, apBatch + 4);
    EXPECT_EQ(Distinct.size(), 4u);
    EXPECT_EQ(Pool.GetMultiplePackets(0, 2, apBatch), 0);
}

TEST(BinaryPacketsPoolTest, CompletedSendsReturnOrReserveThePacket)
{
    BinaryPacketsPool Pool(2);
    SBinaryPacketFields* pOnce = Pool.GetPacket();
    SBinaryPacketFields* pKept = Pool.GetPacket();
    ASSERT_TRUE(pOnce->CreateConnectionTokenPacket(5));
    ASSERT_TRUE(pKept->CreateConnectionTokenPacket(6));
    pOnce->m_ppsPoolStatus = eppsSendOnce;
    pOnce->m_iPendingSends = 2;
    pKept->m_ppsPoolStatus = eppsSendReserved;
    pKept->m_iPendingSends = 1;

    EXPECT_FALSE(pOnce->HandleDataTransport(pOnce->m_pPacketStart, 9, 0));
    EXPECT_EQ(Pool.GetInUseCount(), 2);
    EXPECT_TRUE(pOnce->HandleDataTransport(pOnce->m_pPacketStart, 9, 0));
    EXPECT_EQ(pOnce->m_ppsPoolStatus, eppsAvailable);
    EXPECT_FALSE(pOnce->m_bValid);
    EXPECT_EQ(Pool.GetInUseCount(), 1);

    EXPECT_TRUE(pKept->HandleDataTransport(pKept->m_pPacketStart, 9, 0));
    EXPECT_EQ(pKept->m_ppsPoolStatus, eppsReserved);
    EXPECT_EQ(Pool.GetInUseCount(), 1);
}

TEST(BinaryPacketsPoolTest, ReturnAllGivesBackEveryPacketNotAvailable)
{
    BinaryPacketsPool Pool(5);
    SBinaryPacketFields* apPackets[4];
    for (auto& pPacket : apPackets)
    {
        pPacket = Pool.GetPacket();
    }
    apPackets[0]->m_ppsPoolStatus = eppsLocked;
    apPackets[1]->m_ppsPoolStatus = eppsLocked;
    apPackets[2]->m_ppsPoolStatus = eppsReserved;
    // apPackets[3] was taken but its status was never set: it stays out.
    EXPECT_EQ(Pool.ReturnAllPackets(), 3);
    EXPECT_EQ(Pool.GetInUseCount(), 1);
    Pool.ReturnPacket(apPackets[3]);
    EXPECT_EQ(Pool.GetInUseCount(), 0);
    std::vector<SBinaryPacketFields*> Taken;
    EXPECT_EQ(TakeAllDistinct(Pool, Taken), 5);
}

TEST(BinaryPacketsPoolTest, GivingBackTwiceOrForeignPacketsChangesNothing)
{
    BinaryPacketsPool Pool(3);
    BinaryPacketsPool Other(3);
    SBinaryPacketFields* pPacket = Pool.GetPacket();
    SBinaryPacketFields* pForeign = Other.GetPacket();
    SBinaryPacketFields Outside;
    Pool.ReturnPacket(pPacket);
    Pool.ReturnPacket(pPacket);
    Pool.ReturnPacket(pForeign);
    Pool.ReturnPacket(&Outside);
    Pool.ReturnPacket(nullptr);
    EXPECT_EQ(Pool.GetInUseCount(), 0);
    EXPECT_EQ(Other.GetInUseCount(), 1);
    std::vector<SBinaryPacketFields*> Taken;
    EXPECT_EQ(TakeAllDistinct(Pool, Taken), 3);
    Outside.ReturnToPool(); // a packet outside a pool ignores it
}

TEST(BinaryPacketsPoolTest, NewSizeTakesEffectOnceNothingIsInUse)
{
    BinaryPacketsPool Pool(2);
    SBinaryPacketFields* p0 = Pool.GetPacket();
    SBinaryPacketFields* p1 = Pool.GetPacket();
    Pool.SetConfiguredSize(4);
    EXPECT_EQ(Pool.GetCapacity(), 2);
    Pool.ReturnPacket(p0);
    EXPECT_EQ(Pool.GetCapacity(), 2);
    Pool.ReturnPacket(p1);
    EXPECT_EQ(Pool.GetCapacity(), 4);
    EXPECT_EQ(Pool.GetAvailableCount(), 4);
    std::vector<SBinaryPacketFields*> Taken;
    EXPECT_EQ(TakeAllDistinct(Pool, Taken), 4);
    for (SBinaryPacketFields* pPacket : Taken)
    {
        EXPECT_EQ(pPacket->m_pOwningPool, &Pool);
        EXPECT_EQ(pPacket->m_MemBlock.GetSize(), PACKET_POOL_BUFFER_SIZE);
    }
}

// The ways a holder gives a packet back while it still holds the packet's own lock.
enum EReturnUnderLock
{
    eSendOnceCompleted,  // the last send of a "Send Once" packet completes
    eDelayedSendAborted, // a delayed send is aborted and gives its packet back
};

void ReturnUnderItsLock(SBinaryPacketFields* pPacket, EReturnUnderLock eWay)
{
    switch (eWay)
    {
        case eSendOnceCompleted:
            pPacket->m_ppsPoolStatus = eppsSendOnce;
            pPacket->m_iPendingSends = 1;
            pPacket->HandleDataTransport(nullptr, 0, 0);
            break;
        case eDelayedSendAborted:
        {
            CMutualExclusionLock PacketLock(pPacket->GetLock());
            pPacket->m_iPendingSends = 0;
            pPacket->ReturnToPool();
            break;
        }
    }
}

TEST(BinaryPacketsPoolTest, NewSizeWaitsUntilNoReturnedPacketIsStillLocked)
{
    for (EReturnUnderLock eWay : {eSendOnceCompleted, eDelayedSendAborted})
    {
        SCOPED_TRACE(static_cast<int>(eWay));
        BinaryPacketsPool Pool(2);
        SBinaryPacketFields* pPacket = Pool.GetPacket();
        Pool.SetConfiguredSize(3);
        // The last packet out comes back while its holder is inside its lock: rebuilding there
        // would free the lock the holder then releases.
        ReturnUnderItsLock(pPacket, eWay);
        EXPECT_EQ(Pool.GetInUseCount(), 0);
        EXPECT_EQ(Pool.GetCapacity(), 2);
        // The next take finds no lock held and rebuilds first.
        SBinaryPacketFields* pNext = Pool.GetPacket();
        ASSERT_NE(pNext, nullptr);
        EXPECT_EQ(Pool.GetCapacity(), 3);
        EXPECT_EQ(Pool.GetEntryIndex(pNext), 0);
        pNext->ReturnToPool();
        std::vector<SBinaryPacketFields*> Taken;
        EXPECT_EQ(TakeAllDistinct(Pool, Taken), 3);
    }
}

TEST(BinaryPacketsPoolTest, NewSizeWaitsWhileAnotherThreadHoldsAReturnedPacketsLock)
{
    BinaryPacketsPool Pool(2);
    SBinaryPacketFields* pPacket = Pool.GetPacket();
    Pool.SetConfiguredSize(4);
    std::atomic<int> iStage{0};
    std::thread Holder(
        [&]
        {
            CMutualExclusionLock PacketLock(pPacket->GetLock());
            pPacket->ReturnToPool();
            iStage = 1;
            while (iStage.load() != 2)
            {
                std::this_thread::yield();
            }
        });
    while (iStage.load() != 1)
    {
        std::this_thread::yield();
    }
    // Nothing is in use, but the holder is still inside the returned packet's lock.
    SBinaryPacketFields* pTaken = Pool.GetPacket();
    EXPECT_EQ(Pool.GetCapacity(), 2);
    pTaken->ReturnToPool();
    EXPECT_EQ(Pool.GetCapacity(), 2);
    iStage = 2;
    Holder.join();
    pTaken = Pool.GetPacket();
    EXPECT_EQ(Pool.GetCapacity(), 4);
    pTaken->ReturnToPool();
}

TEST(BinaryPacketsPoolTest, SizesChangingUnderLoadFromSeveralThreads)
{
    BinaryPacketsPool Pool(4);
    constexpr int iWorkers = 4;
    constexpr int iRounds = 5000;
    std::atomic<int> iWorking{iWorkers};
    std::atomic<int64_t> iLent{0};
    auto Worker = [&](int iWorker)
    {
        for (int i = 0; i < iRounds; ++i)
        {
            SBinaryPacketFields* apPackets[2] = {};
            int32_t iTaken = 0;
            if ((i + iWorker) % 5 == 0)
            {
                iTaken = Pool.GetMultiplePackets(1, 2, apPackets);
            }
            else if ((apPackets[0] = Pool.GetPacket()) != nullptr)
            {
                iTaken = 1;
            }
            for (int32_t j = 0; j < iTaken; ++j)
            {
                SBinaryPacketFields* pPacket = apPackets[j];
                EXPECT_EQ(pPacket->m_pOwningPool, &Pool);
                // Use the entry's buffer, as a builder does (no ASSERT here: the worker must go on
                // to the end, or the owner's loop below would never stop).
                EXPECT_TRUE(pPacket->CreateConnectionTokenPacket(static_cast<uint32_t>(i)));
                ++iLent;
                switch ((i + j) % 3)
                {
                    case 0:
                        pPacket->ReturnToPool();
                        break;
                    default:
                        ReturnUnderItsLock(pPacket, static_cast<EReturnUnderLock>((i + j) % 3 - 1));
                        break;
                }
            }
        }
        --iWorking;
    };
    std::vector<std::thread> Workers;
    for (int i = 0; i < iWorkers; ++i)
    {
        Workers.emplace_back(Worker, i);
    }
    // The owner changes the size meanwhile and reads the pool's pages, until the workers end.
    const int32_t aiSizes[] = {1, 3, 6, 2, 8, 5};
    char szPage[512];
    for (int i = 0; iWorking.load() > 0; ++i)
    {
        Pool.SetConfiguredSize(aiSizes[i % 6]);
        Pool.WriteHtmlTable(szPage, sizeof(szPage));
        Pool.GetAvailableCount();
        std::this_thread::yield();
    }
    for (std::thread& Thread : Workers)
    {
        Thread.join();
    }
    EXPECT_GT(iLent.load(), 0);
    EXPECT_EQ(Pool.GetInUseCount(), 0);
    Pool.SetConfiguredSize(7);
    std::vector<SBinaryPacketFields*> Taken;
    EXPECT_EQ(TakeAllDistinct(Pool, Taken), 7);
    EXPECT_EQ(Pool.GetCapacity(), 7);
}

TEST(BinaryPacketsPoolTest, StaleReturnOfAPacketLentAgainIsRefusedAndLogged)
{
    CProcessLoggerScope Logged(ellError);
    BinaryPacketsPool Pool(2);
    SBinaryPacketFields* pFirst = Pool.GetPacket();
    const uint64_t ui64FirstLend = pFirst->m_ui64PoolGeneration;
    pFirst->ReturnToPool(ui64FirstLend);
    // The same entry is lent again (last given back, first lent out) to a second owner.
    SBinaryPacketFields* pSecond = Pool.GetPacket();
    ASSERT_EQ(pSecond, pFirst);
    EXPECT_NE(pSecond->m_ui64PoolGeneration, ui64FirstLend);
    pSecond->m_ppsPoolStatus = eppsLocked;
    ASSERT_TRUE(pSecond->CreateConnectionTokenPacket(9));

    // The first owner's late return changes nothing of the second owner's packet.
    pFirst->ReturnToPool(ui64FirstLend);
    EXPECT_EQ(Pool.GetInUseCount(), 1);
    EXPECT_EQ(pSecond->m_ppsPoolStatus, eppsLocked);
    EXPECT_TRUE(pSecond->m_bValid);
    SBinaryPacketFields* pOther = Pool.GetPacket();
    EXPECT_NE(pOther, pSecond);
    EXPECT_EQ(Pool.GetPacket(), nullptr);
    auto Messages = Logged->Messages();
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].m_sText.rfind("Refused return of pool packet: Index=0;", 0), 0u)
        << Messages[0].m_sText;

    // The recovery takes everything back; the holders' later returns are refused too.
    const uint64_t ui64SecondLend = pSecond->m_ui64PoolGeneration;
    pOther->m_ppsPoolStatus = eppsReserved;
    EXPECT_EQ(Pool.ReturnAllPackets(), 2);
    pSecond->ReturnToPool(ui64SecondLend);
    Pool.ReturnPacket(pOther);
    EXPECT_EQ(Logged->Messages().size(), 3u);
    std::vector<SBinaryPacketFields*> Taken;
    EXPECT_EQ(TakeAllDistinct(Pool, Taken), 2);
    // The current owner returns on its own lend.
    for (SBinaryPacketFields* pPacket : Taken)
    {
        pPacket->ReturnToPool(pPacket->m_ui64PoolGeneration);
    }
    EXPECT_EQ(Pool.GetInUseCount(), 0);
    EXPECT_EQ(Logged->Messages().size(), 3u);
}

TEST(BinaryPacketsPoolTest, LendsAreNumberedAcrossRebuilds)
{
    BinaryPacketsPool Pool(2);
    std::set<uint64_t> Seen;
    for (int32_t iSize : {2, 3, 1})
    {
        Pool.SetConfiguredSize(iSize);
        SBinaryPacketFields* apBatch[3] = {};
        ASSERT_EQ(Pool.GetMultiplePackets(iSize, iSize, apBatch), iSize);
        EXPECT_EQ(Pool.GetCapacity(), iSize);
        for (int32_t i = 0; i < iSize; ++i)
        {
            EXPECT_TRUE(Seen.insert(apBatch[i]->m_ui64PoolGeneration).second);
        }
        for (int32_t i = 0; i < iSize; ++i)
        {
            apBatch[i]->ReturnToPool();
        }
    }
}

TEST(BinaryPacketsPoolTest, PacketsBuildInTheirEntryBufferAndLongerOnesInTheirOwn)
{
    BinaryPacketsPool Pool(2);
    SBinaryPacketFields* pPacket = Pool.GetPacket();
    const uint8_t* pEntryBuffer = pPacket->m_MemBlock.GetData();
    std::vector<uint8_t> Payload(PACKET_POOL_BUFFER_SIZE - 33, 0x5A);
    SMediaPacketDescriptor Descriptor;
    Descriptor.m_iMediaType = 1;
    Descriptor.m_pPayload = Payload.data();
    Descriptor.m_uiPayloadLength = static_cast<uint32_t>(Payload.size());
    ASSERT_TRUE(pPacket->CreateMediaPacket(Descriptor));
    EXPECT_EQ(pPacket->m_pPacketStart, pEntryBuffer);
    EXPECT_EQ(pPacket->m_iPacketLength, PACKET_POOL_BUFFER_SIZE);

    Payload.resize(4000, 0x5B);
    Descriptor.m_pPayload = Payload.data();
    Descriptor.m_uiPayloadLength = static_cast<uint32_t>(Payload.size());
    ASSERT_TRUE(pPacket->CreateMediaPacket(Descriptor));
    EXPECT_NE(pPacket->m_pPacketStart, pEntryBuffer);
    SBinaryPacketFields Parsed;
    ASSERT_EQ(Parsed.Parse(pPacket->m_pPacketStart, pPacket->m_iPacketLength), 0);
    EXPECT_EQ(std::memcmp(Parsed.m_pPayloadPtr, Payload.data(), Payload.size()), 0);
    // The entry keeps its larger buffer for later uses; the neighbour's buffer is untouched.
    pPacket->ReturnToPool();
    SBinaryPacketFields* pAgain = Pool.GetPacket();
    ASSERT_EQ(pAgain, pPacket);
    EXPECT_GE(pAgain->m_MemBlock.GetSize(), 4033);
}

// A packet stream's large Data packets and received datagrams: an entry grows once, to the large
// buffer, and builds every later packet up to it there without allocating again.
TEST(BinaryPacketsPoolTest, StreamDataLongerThanTheEntryBufferGrowsItOnceToTheLargeBuffer)
{
    BinaryPacketsPool Pool(2);
    SBinaryPacketFields* pPacket = Pool.GetPacket();
    const uint8_t* pEntryBuffer = pPacket->m_MemBlock.GetData();
    const uint8_t* pLarge = nullptr;
    // Each length: the payload, whether it fits the entry's own buffer.
    for (const int32_t iPayload : {1000, PACKET_POOL_BUFFER_SIZE - STREAM_DATA_HEADER_BYTES, 1700, 100,
                                   MAX_STREAM_FRAME_SIZE, 2, MAX_STREAM_FRAME_SIZE - 1, 4000})
    {
        std::vector<uint8_t> Payload(static_cast<size_t>(iPayload), static_cast<uint8_t>(iPayload));
        pPacket->m_bptPacketType = ebptStreamData;
        pPacket->m_uiSequenceNumber = static_cast<uint32_t>(iPayload);
        pPacket->m_pPayloadPtr = Payload.data();
        pPacket->m_iPayloadLength = iPayload;
        ASSERT_TRUE(pPacket->CreatePacketFromInfo()) << iPayload;
        if (pLarge == nullptr && iPayload + STREAM_DATA_HEADER_BYTES > PACKET_POOL_BUFFER_SIZE)
        {
            pLarge = pPacket->m_MemBlock.GetData();
            EXPECT_NE(pLarge, pEntryBuffer);
            EXPECT_EQ(pPacket->m_MemBlock.GetSize(), LARGE_PACKET_BUFFER_SIZE);
        }
        EXPECT_EQ(pPacket->m_pPacketStart, pLarge != nullptr ? pLarge : pEntryBuffer) << iPayload;
        SBinaryPacketFields Parsed;
        ASSERT_EQ(Parsed.Parse(pPacket->m_pPacketStart, pPacket->m_iPacketLength), eppValid);
        EXPECT_EQ(Parsed.m_uiSequenceNumber, static_cast<uint32_t>(iPayload));
        EXPECT_EQ(std::string(Parsed.m_pPayloadPtr, Parsed.m_pPayloadPtr + Parsed.m_iPayloadLength),
                  std::string(Payload.begin(), Payload.end()));
        // Returned and lent again (the same entry comes back first), it keeps the large buffer.
        pPacket->ReturnToPool();
        ASSERT_EQ(Pool.GetPacket(), pPacket);
    }
    // A parsed datagram made the packet's own, as a stream keeps a received one.
    std::vector<uint8_t> Datagram(pPacket->m_pPacketStart,
                                  pPacket->m_pPacketStart + pPacket->m_iPacketLength);
    ASSERT_EQ(pPacket->Parse(Datagram.data(), static_cast<int32_t>(Datagram.size())), eppValid);
    ASSERT_TRUE(pPacket->EnsureOwnBuffer());
    EXPECT_EQ(pPacket->m_pPacketStart, pLarge);
    pPacket->ReturnToPool();
}

TEST(BinaryPacketsPoolTest, ReturnsFromOtherThreadsKeepTheIndexWhole)
{
    constexpr int32_t iPoolSize = 64;
    BinaryPacketsPool Pool(iPoolSize);
    std::atomic<bool> bStop{false};
    // Workers lend packets out, "send" them and let the completion return them, as transports do.
    auto Worker = [&]
    {
        for (int i = 0; i < 20000 && !bStop; ++i)
        {
            SBinaryPacketFields* pPacket = Pool.GetPacket();
            if (pPacket == nullptr)
            {
                continue;
            }
            pPacket->m_ppsPoolStatus = eppsSendOnce;
            pPacket->m_iPendingSends = 1;
            pPacket->HandleDataTransport(nullptr, 0, 0);
        }
    };
    std::vector<std::thread> Workers;
    for (int i = 0; i < 3; ++i)
    {
        Workers.emplace_back(Worker);
    }
    // Meanwhile the owner's recovery returns whatever is out.
    for (int i = 0; i < 2000; ++i)
    {
        Pool.ReturnAllPackets();
        Pool.GetAvailableCount();
    }
    bStop = true;
    for (std::thread& Thread : Workers)
    {
        Thread.join();
    }
    Pool.ReturnAllPackets();
    EXPECT_EQ(Pool.GetInUseCount(), 0);
    std::vector<SBinaryPacketFields*> Taken;
    EXPECT_EQ(TakeAllDistinct(Pool, Taken), iPoolSize);
}

TEST(BinaryPacketsPoolTest, HtmlTableStopsAtTheFirstRowThatDoesNotFit)
{
    BinaryPacketsPool Pool(3);
    SBinaryPacketFields* pPacket = Pool.GetPacket();
    ASSERT_TRUE(pPacket->CreateSatellitesCountPacket(77, 5));
    pPacket->m_ppsPoolStatus = eppsSendOnce;
    char szPage[4096];
    int32_t iWritten = Pool.WriteHtmlTable(szPage, sizeof(szPage));
    EXPECT_EQ(iWritten, static_cast<int32_t>(std::strlen(szPage)));
    EXPECT_EQ(std::string(szPage),
              "Used: 1; Available: 2<br/><table border='1'><tr><th>index</th><th>Type</th><th>Status</th>"
              "<th>Size</th><th>Device</th></tr>"
              "<tr><td>0</td><td>27</td><td>Send Once</td><td>13</td><td>77</td></tr>"
              "<tr><td>1</td><td>0</td><td>Avail</td><td>0</td><td>0</td></tr>"
              "<tr><td>2</td><td>0</td><td>Avail</td><td>0</td><td>0</td></tr>"
              "</table><br/>");
    // Room for the head and one row only.
    std::string Full(szPage);
    size_t uOneRow = Full.find("<tr><td>1<");
    std::vector<char> Small(uOneRow + 10);
    iWritten = Pool.WriteHtmlTable(Small.data(), static_cast<int32_t>(Small.size()));
    EXPECT_EQ(std::string(Small.data()), Full.substr(0, uOneRow));
    EXPECT_EQ(iWritten, static_cast<int32_t>(uOneRow));
    char szTiny[8];
    EXPECT_EQ(Pool.WriteHtmlTable(szTiny, sizeof(szTiny)), 0);
    EXPECT_EQ(szTiny[0], '\0');
}

TEST(BinaryPacketsPoolTest, LogPoolWritesOneRecordPerEntryAtWarningLevel)
{
    BinaryPacketsPool Pool(2);
    SBinaryPacketFields* pPacket = Pool.GetPacket();
    pPacket->m_bptPacketType = ebptPing;
    pPacket->m_ppsPoolStatus = eppsReserved;
    CStickyPtr<CRecordingLoggerObject> Quiet(new CRecordingLoggerObject(ellError));
    Pool.LogPool(Quiet.Get());
    EXPECT_TRUE(Quiet.Get()->Messages().empty());

    CStickyPtr<CRecordingLoggerObject> Holder(new CRecordingLoggerObject(ellWarning));
    CRecordingLoggerObject* pLogger = Holder.Get();
    Pool.LogPool(pLogger);
    auto Messages = pLogger->Messages();
    ASSERT_EQ(Messages.size(), 2u);
    EXPECT_EQ(Messages[0].m_iLevel, ellWarning);
    for (const char* szPart : {"Pool Packet", "Index", "Type", "25", "Status", "Reserved"})
    {
        EXPECT_NE(Messages[0].m_sText.find(szPart), std::string::npos)
            << szPart << " in " << Messages[0].m_sText;
    }
    EXPECT_NE(Messages[1].m_sText.find("Avail"), std::string::npos);
    Pool.LogPool(nullptr);
}

// Larger pools keep a cache of free packets per thread. Workers take, hand packets to each other
// and give back, while the owner changes the size and reads the counts and the page: each packet
// has one holder at a time, every lend number is new, and once the workers have ended (their
// caches going back with them) every packet is free again.
TEST(BinaryPacketsPoolTest, ThreadCachesLendEachPacketOnceAndGoBackWhenTheirThreadsEnd)
{
    constexpr int32_t iMaximumSize = 512;
    BinaryPacketsPool Pool(256);
    constexpr int iWorkers = 4;
    constexpr int iRounds = 20000;
    std::vector<std::atomic<int>> Holders(iMaximumSize);
    std::atomic<int> iWorking{iWorkers};
    std::mutex HandOverLock;
    std::vector<SBinaryPacketFields*> HandedOver;
    std::vector<std::vector<uint64_t>> Lends(iWorkers);
    auto GiveBack = [&](SBinaryPacketFields* pPacket)
    {
        Holders[static_cast<size_t>(Pool.GetEntryIndex(pPacket))].store(0);
        pPacket->ReturnToPool(pPacket->m_ui64PoolGeneration);
    };
    auto Worker = [&](int iWorker)
    {
        std::vector<SBinaryPacketFields*> Held;
        for (int i = 0; i < iRounds; ++i)
        {
            if (SBinaryPacketFields* pPacket = Pool.GetPacket())
            {
                const int32_t iIndex = Pool.GetEntryIndex(pPacket);
                EXPECT_GE(iIndex, 0);
                if (iIndex >= 0)
                {
                    EXPECT_EQ(Holders[static_cast<size_t>(iIndex)].exchange(iWorker + 1), 0) << "lent twice";
                }
                Lends[static_cast<size_t>(iWorker)].push_back(pPacket->m_ui64PoolGeneration);
                Held.push_back(pPacket);
            }
            // Some go back here, some through another worker, a few are held for a while.
            if (Held.size() > static_cast<size_t>(i % 7))
            {
                SBinaryPacketFields* pPacket = Held.front();
                Held.erase(Held.begin());
                if (i % 3 == 0)
                {
                    std::lock_guard<std::mutex> Guard(HandOverLock);
                    HandedOver.push_back(pPacket);
                }
                else
                    GiveBack(pPacket);
            }
            SBinaryPacketFields* pHanded = nullptr;
            {
                std::lock_guard<std::mutex> Guard(HandOverLock);
                if (!HandedOver.empty())
                {
                    pHanded = HandedOver.back();
                    HandedOver.pop_back();
                }
            }
            if (pHanded != nullptr)
                GiveBack(pHanded);
        }
        for (SBinaryPacketFields* pPacket : Held)
            GiveBack(pPacket);
        --iWorking;
    };
    std::vector<std::thread> Workers;
    for (int i = 0; i < iWorkers; ++i)
        Workers.emplace_back(Worker, i);
    const int32_t aiSizes[] = {256, 128, 512};
    char szPage[512];
    for (int i = 0; iWorking.load() > 0; ++i)
    {
        if (i % 64 == 0)
            Pool.SetConfiguredSize(aiSizes[(i / 64) % 3]);
        const int32_t iAvailable = Pool.GetAvailableCount();
        EXPECT_GE(iAvailable, 0);
        EXPECT_LE(iAvailable, iMaximumSize);
        if (i % 16 == 0)
            Pool.WriteHtmlTable(szPage, sizeof(szPage));
        std::this_thread::yield();
    }
    for (std::thread& Thread : Workers)
        Thread.join();
    for (SBinaryPacketFields* pPacket : HandedOver)
        GiveBack(pPacket);

    std::vector<uint64_t> All;
    for (const auto& WorkerLends : Lends)
        All.insert(All.end(), WorkerLends.begin(), WorkerLends.end());
    std::sort(All.begin(), All.end());
    EXPECT_EQ(std::adjacent_find(All.begin(), All.end()), All.end()) << "a lend number came twice";
    EXPECT_GT(All.size(), static_cast<size_t>(iRounds));
    EXPECT_EQ(Pool.GetInUseCount(), 0);
    EXPECT_EQ(Pool.GetAvailableCount(), Pool.GetCapacity());
    // The size last asked for may take effect at the next take; this one holds from there on.
    Pool.SetConfiguredSize(256);
    std::vector<SBinaryPacketFields*> Taken;
    EXPECT_EQ(TakeAllDistinct(Pool, Taken), 256);
    for (SBinaryPacketFields* pPacket : Taken)
        pPacket->ReturnToPool();
}

// Packets in the cache of a thread that is alive but idle count as available, and a taker on
// another thread gets them when the free list runs out; the page shows them free.
TEST(BinaryPacketsPoolTest, AnIdleThreadsCachedPacketsAreAvailableToOthers)
{
    constexpr int32_t iPoolSize = 64;
    BinaryPacketsPool Pool(iPoolSize);
    std::mutex Lock;
    std::condition_variable Changed;
    bool bCached = false;
    bool bEnd = false;
    std::thread Idle(
        [&]
        {
            std::vector<SBinaryPacketFields*> Taken;
            for (int i = 0; i < 8; ++i)
                Taken.push_back(Pool.GetPacket());
            for (SBinaryPacketFields* pPacket : Taken)
                pPacket->ReturnToPool();
            std::unique_lock<std::mutex> Guard(Lock);
            bCached = true;
            Changed.notify_all();
            Changed.wait(Guard, [&] { return bEnd; });
        });
    {
        std::unique_lock<std::mutex> Guard(Lock);
        Changed.wait(Guard, [&] { return bCached; });
    }
    EXPECT_EQ(Pool.GetInUseCount(), 0);
    EXPECT_EQ(Pool.GetAvailableCount(), iPoolSize);
    std::vector<SBinaryPacketFields*> Taken;
    EXPECT_EQ(TakeAllDistinct(Pool, Taken), iPoolSize);
    EXPECT_EQ(Pool.GetFailedTakes(), 1);
    char szPage[256];
    Pool.WriteHtmlTable(szPage, sizeof(szPage));
    EXPECT_EQ(std::string(szPage).rfind("Used: 64; Available: 0<br/>", 0), 0u) << szPage;
    for (SBinaryPacketFields* pPacket : Taken)
        pPacket->ReturnToPool();
    Pool.WriteHtmlTable(szPage, sizeof(szPage));
    EXPECT_EQ(std::string(szPage).rfind("Used: 0; Available: 64<br/>", 0), 0u) << szPage;
    {
        std::lock_guard<std::mutex> Guard(Lock);
        bEnd = true;
    }
    Changed.notify_all();
    Idle.join();
    EXPECT_EQ(Pool.GetAvailableCount(), iPoolSize);
}

// Two threads return the same lend at the same moment: one return is taken, the other refused,
// so the entry never reaches two caches.
TEST(BinaryPacketsPoolTest, OfTwoSimultaneousReturnsOfOneLendOneIsTaken)
{
    CProcessLoggerScope Logged(ellError);
    constexpr int32_t iPoolSize = 64;
    constexpr int iRounds = 2000;
    BinaryPacketsPool Pool(iPoolSize);
    std::atomic<SBinaryPacketFields*> pShared{nullptr};
    std::atomic<int> iRound{0};
    std::atomic<int> iDone{0};
    auto Returner = [&]
    {
        for (int i = 1; i <= iRounds; ++i)
        {
            while (iRound.load() < i)
                std::this_thread::yield();
            SBinaryPacketFields* pPacket = pShared.load();
            pPacket->ReturnToPool(pPacket->m_ui64PoolGeneration);
            ++iDone;
        }
    };
    std::thread First(Returner);
    std::thread Second(Returner);
    for (int i = 1; i <= iRounds; ++i)
    {
        SBinaryPacketFields* pPacket = Pool.GetPacket();
        ASSERT_NE(pPacket, nullptr);
        pShared.store(pPacket);
        iRound.store(i);
        while (iDone.load() < 2 * i)
            std::this_thread::yield();
    }
    First.join();
    Second.join();
    EXPECT_EQ(Logged->Messages().size(), static_cast<size_t>(iRounds));
    EXPECT_EQ(Pool.GetInUseCount(), 0);
    std::vector<SBinaryPacketFields*> Taken;
    EXPECT_EQ(TakeAllDistinct(Pool, Taken), iPoolSize);
}

// Threads that together want more than the pool holds, each taking from its own cache and the free
// list at once: every packet is lent to one holder at a time, a take fails only once every packet
// is out (each thread that ran short counted once as a failed take), and the counts are exact at
// every pause, both return forms included.
TEST(BinaryPacketsPoolTest, ExhaustionUnderConcurrentTakesAndReturnsKeepsTheCountsExact)
{
    constexpr int32_t iPoolSize = 256;
    constexpr int iWorkers = 6;
    constexpr size_t uWanted = 64; // 6 x 64 = 384 wanted of 256
    constexpr int iRounds = 150;
    BinaryPacketsPool Pool(iPoolSize);
    std::vector<std::atomic<int>> Holders(iPoolSize);
    std::atomic<int32_t> iHeld{0};
    std::atomic<int32_t> iShort{0};
    int32_t iExpectedFailedTakes = 0;
    int iRound = 0;
    // Run by one thread while every worker waits: all taken, then all given back.
    auto Pause = [&]() noexcept
    {
        if (iRound % 2 == 0)
        {
            EXPECT_EQ(iHeld.load(), iPoolSize);
            EXPECT_GE(iShort.load(), 1);
            iExpectedFailedTakes += iShort.exchange(0);
            EXPECT_EQ(Pool.GetInUseCount(), iPoolSize);
            EXPECT_EQ(Pool.GetAvailableCount(), 0);
            EXPECT_EQ(Pool.GetFailedTakes(), iExpectedFailedTakes);
        }
        else
        {
            EXPECT_EQ(iHeld.load(), 0);
            EXPECT_EQ(Pool.GetInUseCount(), 0);
            EXPECT_EQ(Pool.GetAvailableCount(), iPoolSize);
            EXPECT_EQ(Pool.GetPeakInUse(), iPoolSize);
        }
        ++iRound;
    };
    std::barrier Everyone(iWorkers, Pause);
    auto Worker = [&](int iWorker)
    {
        std::vector<SBinaryPacketFields*> Held;
        for (int i = 0; i < iRounds; ++i)
        {
            // Nothing comes back before the pause, so a failed take means all 256 are out.
            while (Held.size() < uWanted)
            {
                SBinaryPacketFields* pPacket = Pool.GetPacket();
                if (pPacket == nullptr)
                {
                    ++iShort;
                    break;
                }
                const int32_t iIndex = Pool.GetEntryIndex(pPacket);
                EXPECT_GE(iIndex, 0);
                if (iIndex >= 0)
                {
                    EXPECT_EQ(Holders[static_cast<size_t>(iIndex)].exchange(iWorker + 1), 0) << "lent twice";
                }
                pPacket->m_ppsPoolStatus = eppsLocked;
                Held.push_back(pPacket);
                ++iHeld;
            }
            Everyone.arrive_and_wait();
            for (size_t j = 0; j < Held.size(); ++j)
            {
                SBinaryPacketFields* pPacket = Held[j];
                Holders[static_cast<size_t>(Pool.GetEntryIndex(pPacket))].store(0);
                --iHeld;
                if ((j + static_cast<size_t>(i)) % 2 == 0)
                {
                    pPacket->ReturnToPool();
                }
                else
                {
                    pPacket->ReturnToPool(pPacket->m_ui64PoolGeneration);
                }
            }
            Held.clear();
            Everyone.arrive_and_wait();
        }
    };
    std::vector<std::thread> Workers;
    for (int i = 0; i < iWorkers; ++i)
    {
        Workers.emplace_back(Worker, i);
    }
    for (std::thread& Thread : Workers)
    {
        Thread.join();
    }
    EXPECT_EQ(iRound, 2 * iRounds);
    EXPECT_EQ(Pool.GetInUseCount(), 0);
    EXPECT_EQ(Pool.GetAvailableCount(), iPoolSize);
    std::vector<SBinaryPacketFields*> Taken;
    EXPECT_EQ(TakeAllDistinct(Pool, Taken), iPoolSize);
    for (SBinaryPacketFields* pPacket : Taken)
    {
        EXPECT_EQ(pPacket->m_ppsPoolStatus, eppsAvailable);
        pPacket->ReturnToPool();
    }
}

// A packet given back twice, in either form and from this or another thread, is taken once: the
// second return is refused and logged and the packet is lent once more, not twice.
TEST(BinaryPacketsPoolTest, ASecondReturnFromAnyThreadIsRefusedAndTheCountsStay)
{
    CProcessLoggerScope Logged(ellError);
    constexpr int32_t iPoolSize = 64;
    BinaryPacketsPool Pool(iPoolSize);
    struct SCase
    {
        bool m_bGenerationFirst;
        bool m_bGenerationSecond;
        bool m_bSecondOnAnotherThread;
    };
    const SCase aCases[] = {
        {false, false, false}, {true, true, false}, {false, true, true}, {true, false, true}};
    size_t uRefused = 0;
    for (const SCase& Case : aCases)
    {
        SBinaryPacketFields* pPacket = Pool.GetPacket();
        ASSERT_NE(pPacket, nullptr);
        const uint64_t ui64Lend = pPacket->m_ui64PoolGeneration;
        auto GiveBack = [&](bool bWithGeneration)
        {
            if (bWithGeneration)
                pPacket->ReturnToPool(ui64Lend);
            else
                pPacket->ReturnToPool();
        };
        GiveBack(Case.m_bGenerationFirst);
        EXPECT_EQ(Pool.GetInUseCount(), 0);
        if (Case.m_bSecondOnAnotherThread)
            std::thread([&] { GiveBack(Case.m_bGenerationSecond); }).join();
        else
            GiveBack(Case.m_bGenerationSecond);
        EXPECT_EQ(Logged->Messages().size(), ++uRefused);
        EXPECT_EQ(Pool.GetInUseCount(), 0);
        EXPECT_EQ(Pool.GetAvailableCount(), iPoolSize);
        std::vector<SBinaryPacketFields*> Taken;
        EXPECT_EQ(TakeAllDistinct(Pool, Taken), iPoolSize);
        for (SBinaryPacketFields* pTaken : Taken)
            pTaken->ReturnToPool();
    }
}

// A pool with a growth limit adds chunks when it runs out, up to the limit and no further; each
// packet of every chunk is lent once and comes back; a chunk goes only after a period in which
// the packets lent fit without it, and never while one of its packets is out.
TEST(BinaryPacketsPoolTest, GrowsByChunksUpToItsLimitAndLetsIdleChunksGo)
{
    constexpr int32_t iBase = 4;
    BinaryPacketsPool Pool(iBase);
    Pool.SetGrowthLimit(iBase + 2 * POOL_GROWTH_CHUNK + POOL_GROWTH_CHUNK / 2);
    std::vector<SBinaryPacketFields*> Taken;
    EXPECT_EQ(TakeAllDistinct(Pool, Taken), iBase + 2 * POOL_GROWTH_CHUNK)
        << "a third chunk passes the limit";
    EXPECT_EQ(Pool.GetCapacity(), iBase + 2 * POOL_GROWTH_CHUNK);
    EXPECT_EQ(Pool.GetFailedTakes(), 1);
    for (SBinaryPacketFields* pPacket : Taken)
    {
        EXPECT_EQ(pPacket->m_pOwningPool, &Pool);
        EXPECT_EQ(Taken[static_cast<size_t>(Pool.GetEntryIndex(pPacket))], pPacket);
    }
    SBinaryPacketFields* apBatch[2];
    EXPECT_EQ(Pool.GetMultiplePackets(1, 2, apBatch), 0);

    // All back, but the last period needed every chunk.
    SBinaryPacketFields* pKept = Taken.back();
    for (SBinaryPacketFields* pPacket : Taken)
        pPacket->ReturnToPool();
    EXPECT_EQ(Pool.GetAvailableCount(), iBase + 2 * POOL_GROWTH_CHUNK);
    EXPECT_EQ(Pool.ReleaseIdleChunks(), 0);
    // A packet of the last chunk out keeps it, and with it the chunk before.
    Taken.clear();
    while (Taken.empty() || Taken.back() != pKept)
        Taken.push_back(Pool.GetPacket());
    ASSERT_GE(Pool.GetEntryIndex(pKept), iBase + POOL_GROWTH_CHUNK);
    EXPECT_EQ(Pool.ReleaseIdleChunks(), 0);
    EXPECT_EQ(Pool.GetCapacity(), iBase + 2 * POOL_GROWTH_CHUNK);
    for (SBinaryPacketFields* pPacket : Taken)
        pPacket->ReturnToPool();
    EXPECT_EQ(Pool.ReleaseIdleChunks(), 2 * POOL_GROWTH_CHUNK);
    EXPECT_EQ(Pool.GetCapacity(), iBase);
    EXPECT_EQ(Pool.GetAvailableCount(), iBase);
    EXPECT_EQ(Pool.GetEntryIndex(pKept), -1);

    // It grows again for a batch that needs it, and a period that needed one chunk keeps it.
    std::vector<SBinaryPacketFields*> Batch(iBase + 10);
    ASSERT_EQ(Pool.GetMultiplePackets(iBase + 10, iBase + 10, Batch.data()), iBase + 10);
    EXPECT_EQ(Pool.GetCapacity(), iBase + POOL_GROWTH_CHUNK);
    for (SBinaryPacketFields* pPacket : Batch)
        pPacket->ReturnToPool();
    EXPECT_EQ(Pool.ReleaseIdleChunks(), 0);
    EXPECT_EQ(Pool.ReleaseIdleChunks(), POOL_GROWTH_CHUNK);
    char szPage[256];
    Pool.WriteHtmlTable(szPage, sizeof(szPage));
    EXPECT_EQ(std::string(szPage).rfind("Used: 0; Available: 4<br/>", 0), 0u) << szPage;
}

// Packets of a grown chunk that wait free in another thread's cache come back before the chunk
// goes, so no cache keeps an entry that is gone.
TEST(BinaryPacketsPoolTest, ReleasingAChunkTakesBackWhatThreadCachesHoldOfIt)
{
    constexpr int32_t iBase = 64;
    BinaryPacketsPool Pool(iBase);
    Pool.SetGrowthLimit(iBase + POOL_GROWTH_CHUNK);
    std::vector<SBinaryPacketFields*> Taken;
    ASSERT_EQ(TakeAllDistinct(Pool, Taken), iBase + POOL_GROWTH_CHUNK);
    // Another thread gives the packets back, the last chunk's first, and stays: its cache keeps
    // some of them.
    std::mutex Lock;
    std::condition_variable Changed;
    bool bReturned = false;
    bool bEnd = false;
    std::thread Returner(
        [&]
        {
            for (auto It = Taken.rbegin(); It != Taken.rend(); ++It)
                (*It)->ReturnToPool();
            std::unique_lock<std::mutex> Guard(Lock);
            bReturned = true;
            Changed.notify_all();
            Changed.wait(Guard, [&] { return bEnd; });
        });
    {
        std::unique_lock<std::mutex> Guard(Lock);
        Changed.wait(Guard, [&] { return bReturned; });
    }
    EXPECT_EQ(Pool.GetInUseCount(), 0);
    EXPECT_EQ(Pool.ReleaseIdleChunks(), 0);
    EXPECT_EQ(Pool.ReleaseIdleChunks(), POOL_GROWTH_CHUNK);
    {
        std::lock_guard<std::mutex> Guard(Lock);
        bEnd = true;
    }
    Changed.notify_all();
    Returner.join();
    EXPECT_EQ(Pool.GetAvailableCount(), iBase);
    Taken.clear();
    EXPECT_EQ(TakeAllDistinct(Pool, Taken), iBase + POOL_GROWTH_CHUNK);
    for (SBinaryPacketFields* pPacket : Taken)
        EXPECT_GE(Pool.GetEntryIndex(pPacket), 0);
    for (SBinaryPacketFields* pPacket : Taken)
        pPacket->ReturnToPool();
    EXPECT_EQ(Pool.GetAvailableCount(), iBase + POOL_GROWTH_CHUNK);
}

// No growth without a limit above the configured size.
TEST(BinaryPacketsPoolTest, APoolWithoutAGrowthLimitKeepsItsSize)
{
    for (int32_t iLimit : {0, 3, 8 + POOL_GROWTH_CHUNK - 1})
    {
        SCOPED_TRACE(iLimit);
        BinaryPacketsPool Pool(8);
        Pool.SetGrowthLimit(iLimit);
        std::vector<SBinaryPacketFields*> Taken;
        EXPECT_EQ(TakeAllDistinct(Pool, Taken), 8);
        EXPECT_EQ(Pool.GetCapacity(), 8);
        for (SBinaryPacketFields* pPacket : Taken)
            pPacket->ReturnToPool();
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
