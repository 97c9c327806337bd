// Whole transfers between two packet streams over the simulated lossy link: every byte arrives
// once and in order whatever the link drops, duplicates, delays or reorders, and a seed replays a
// run exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "tests/protocol/PacketStreamHarness.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

struct STransferCase
{
    const char* m_szName;
    uint32_t m_uiLossPpm;
    uint32_t m_uiDuplicatePpm;
    uint64_t m_uiJitter;
    uint64_t m_uiSeed;
    uint64_t m_uiBytes;
    uint32_t m_uiMapSize;
};

class PacketStreamTransferTest : public ::testing::TestWithParam<STransferCase>
{
};

TEST_P(PacketStreamTransferTest, EveryByteArrivesOnceAndInOrder)
{
    const STransferCase& Case = GetParam();
    SLinkProfile Profile;
    Profile.m_uiLossPpm = Case.m_uiLossPpm;
    Profile.m_uiDuplicatePpm = Case.m_uiDuplicatePpm;
    Profile.m_uiDelay = 10000;
    Profile.m_uiJitter = Case.m_uiJitter;
    CStreamTransfer Transfer(Case.m_uiSeed, Profile, Case.m_uiMapSize);
    const CStreamTransfer::SResult Result = Transfer.Run(Case.m_uiBytes, 3000);
    EXPECT_TRUE(Result.m_bComplete) << "received " << Result.m_uiReceived << " of " << Case.m_uiBytes;
    EXPECT_TRUE(Result.m_bIntact) << "first bad byte at " << Result.m_uiFirstBadPosition;
    EXPECT_EQ(Result.m_uiReceived, Case.m_uiBytes);
    // Nothing restarted the session on the way.
    EXPECT_EQ(Transfer.m_Client.m_iRestarts, 0);
    EXPECT_EQ(Transfer.m_Server.m_iResets + Transfer.m_Client.m_iResets, 0);
    EXPECT_EQ(Transfer.m_Client.m_pStream->GetConnectionState(), ecsOpen);
    if (Case.m_uiLossPpm > 0)
    {
        EXPECT_GT(Transfer.m_Link.m_uiDropped, 0u);
        EXPECT_GT(Transfer.m_Client.m_pStream->GetStatistics().m_uiResent, 0u);
    }
    if (Case.m_uiDuplicatePpm > 0)
    {
        EXPECT_GT(Transfer.m_Link.m_uiDuplicated, 0u);
    }
    if (Case.m_uiJitter > 0)
    {
        EXPECT_GT(Transfer.m_Link.m_uiReordered, 0u);
    }
    // Every packet went back to its pool.
    Transfer.m_Client.m_pStream->Disconnect();
    Transfer.m_Server.m_pStream->Disconnect();
    Transfer.m_pScheduler->AbortAll();
    EXPECT_EQ(Transfer.m_Client.m_pManager->GetPool().GetInUseCount(), 0);
    EXPECT_EQ(Transfer.m_Server.m_pManager->GetPool().GetInUseCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    LossyLinks, PacketStreamTransferTest,
    ::testing::Values(STransferCase{"Clean", 0, 0, 0, 1, 2000000, 512},
                      STransferCase{"Loss1Percent", 10000, 0, 0, 2, 2000000, 512},
                      STransferCase{"Loss5Percent", 50000, 0, 0, 3, 1000000, 512},
                      STransferCase{"Loss20Percent", 200000, 0, 0, 4, 300000, 512},
                      STransferCase{"Reordering", 0, 0, 8000, 5, 1000000, 512},
                      STransferCase{"Duplicates", 0, 100000, 2000, 6, 1000000, 512},
                      STransferCase{"EverythingAtOnce", 50000, 50000, 5000, 7, 500000, 512},
                      STransferCase{"SmallWindowHeavyLoss", 200000, 20000, 3000, 8, 100000, 8}),
    [](const ::testing::TestParamInfo<STransferCase>& Info) { return std::string(Info.param.m_szName); });

TEST(PacketStreamReplayTest, SameSeedSameTraceOtherSeedOtherTrace)
{
    SLinkProfile Profile;
    Profile.m_uiLossPpm = 50000;
    Profile.m_uiDuplicatePpm = 20000;
    Profile.m_uiJitter = 4000;
    auto Run = [&](uint64_t uiSeed)
    {
        CStreamTransfer Transfer(uiSeed, Profile);
        return Transfer.Run(200000, 2000);
    };
    const CStreamTransfer::SResult First = Run(11);
    const CStreamTransfer::SResult Second = Run(11);
    const CStreamTransfer::SResult Other = Run(12);
    ASSERT_TRUE(First.m_bComplete && Second.m_bComplete && Other.m_bComplete);
    EXPECT_EQ(First.m_uiTraceDigest, Second.m_uiTraceDigest);
    EXPECT_EQ(First.m_uiFinishTime, Second.m_uiFinishTime);
    EXPECT_EQ(First.m_uiIterations, Second.m_uiIterations);
    EXPECT_NE(First.m_uiTraceDigest, Other.m_uiTraceDigest);
}

TEST(PacketStreamReplayTest, PeerThatFallsSilentIsNoticedByTheReceiveTimeout)
{
    SLinkProfile Profile;
    CStreamTransfer Transfer(21, Profile);
    ASSERT_TRUE(Transfer.Run(50000, 1000).m_bComplete);
    CBiPacketStream& Client = *Transfer.m_Client.m_pStream;
    EXPECT_FALSE(Client.HasReceiveTimeoutElapsed(1000000));
    // The peer is gone: whatever is written now is resent with growing gaps and never answered.
    Transfer.m_Client.m_pSender->m_pLink = nullptr;
    Transfer.m_Client.m_pSender->m_bCapture = false;
    std::string Data(5000, 'g');
    ASSERT_EQ(Client.Send(Data.data(), 5000, nullptr), 5000);
    uint64_t uiWaited = 0;
    while (!Client.HasReceiveTimeoutElapsed(60000000) && uiWaited < 120000000)
    {
        Transfer.m_Clock.m_uiNow += 100000;
        uiWaited += 100000;
        int64_t iToNext = 0;
        for (int i = 0; i < 100 && Transfer.m_pScheduler->PollAndGetTimeToNext(&iToNext) && iToNext <= 0; ++i)
        {
        }
    }
    EXPECT_TRUE(Client.HasReceiveTimeoutElapsed(60000000));
    EXPECT_LE(uiWaited, 60100000u);
    EXPECT_LE(Client.GetLastResendDelay(), 5000000u);
    EXPECT_FALSE(Client.IsSendMapEmpty());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// A lost datagram costs about one resend, not a window of them: the sender keeps within the
// peer's window above the lowest unacknowledged packet, and resends what later packets overtook.
TEST(PacketStreamLossCostTest, ResendsStayWithinASmallMultipleOfTheDatagramsLost)
{
    const struct
    {
        uint32_t m_uiLossPpm;
        uint64_t m_uiSeed;
        uint64_t m_uiBytes;
    } Cases[] = {{10000, 31, 2000000}, {50000, 32, 1000000}, {200000, 33, 500000}};
    for (const auto& Case : Cases)
    {
        SLinkProfile Profile;
        Profile.m_uiLossPpm = Case.m_uiLossPpm;
        Profile.m_uiDelay = 10000;
        CStreamTransfer Transfer(Case.m_uiSeed, Profile);
        const CStreamTransfer::SResult Result = Transfer.Run(Case.m_uiBytes, 32768);
        ASSERT_TRUE(Result.m_bComplete && Result.m_bIntact) << Case.m_uiLossPpm;
        const uint64_t uiResent = Transfer.m_Client.m_pStream->GetStatistics().m_uiResent;
        const uint64_t uiDropped = Transfer.m_Link.m_uiDropped;
        ASSERT_GT(uiDropped, 0u);
        EXPECT_LE(uiResent, 3 * uiDropped) << "loss " << Case.m_uiLossPpm << " ppm: " << uiResent
                                           << " resends for " << uiDropped << " datagrams lost";
    }
}

// The sender's window grows with the path from the starting window, and never beyond what the
// receiver announces: a peer that announces the old fixed window (the map size alone) keeps the
// sender at it, and every packet sent lies within the receiver's window.
struct SWindowGrowthCase
{
    const char* m_szName;
    uint32_t m_uiClientWindowLimit;
    uint32_t m_uiServerWindowLimit;
    // The window the client may grow to: the smaller of the two announced.
    uint32_t m_uiGrowthBound;
    bool m_bGrows;
    // A receiver holds what arrives above a hole up to its window: pools that grow to
    // MAX_GROWN_POOL_SIZE hold windows up to that size.
    uint32_t m_uiLossPpm = 10000;
};

class PacketStreamWindowGrowthTest : public ::testing::TestWithParam<SWindowGrowthCase>
{
};

TEST_P(PacketStreamWindowGrowthTest, GrowsWithinTheSmallerAnnouncedWindow)
{
    const SWindowGrowthCase& Case = GetParam();
    SLinkProfile Profile;
    Profile.m_uiDelay = 10000;
    Profile.m_uiLossPpm = Case.m_uiLossPpm;
    CStreamTransfer Transfer(5, Profile, CBiPacketStream::DEFAULT_MAP_SIZE, Case.m_uiClientWindowLimit,
                             Case.m_uiServerWindowLimit);
    // A limit widens neither the window nor what a writer may queue before the path is measured.
    EXPECT_EQ(Transfer.m_Client.m_pStream->GetMaximumWriteQueueLength(),
              static_cast<int>(CBiPacketStream::DEFAULT_MAP_SIZE * CBiPacketStream::STANDARD_FRAME_SIZE));
    const uint64_t uiBytes = 6000000;
    const CStreamTransfer::SResult Result = Transfer.Run(uiBytes, 32768);
    EXPECT_TRUE(Result.m_bComplete) << "received " << Result.m_uiReceived << " of " << uiBytes;
    EXPECT_TRUE(Result.m_bIntact) << "first bad byte at " << Result.m_uiFirstBadPosition;
    CBiPacketStream& Client = *Transfer.m_Client.m_pStream;
    CBiPacketStream& Server = *Transfer.m_Server.m_pStream;
    EXPECT_EQ(Client.GetPeerWindow(), Server.GetOwnWindow());
    EXPECT_EQ(std::min(Client.GetOwnWindow(), Client.GetPeerWindow()), Case.m_uiGrowthBound);
    const uint32_t uiStart = CBiPacketStream::DEFAULT_MAP_SIZE * 3 / 4;
    if (Case.m_bGrows)
    {
        EXPECT_GT(Client.GetInFlightThreshold(), uiStart);
    }
    else
    {
        EXPECT_EQ(Client.GetInFlightThreshold(), uiStart);
    }
    EXPECT_LE(Client.GetInFlightThreshold(), Case.m_uiGrowthBound * 3 / 4);
    EXPECT_EQ(Server.GetStatistics().m_uiDroppedBeyondWindow, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, PacketStreamWindowGrowthTest,
    ::testing::Values(
        SWindowGrowthCase{"BothAnnounceTheDefaultLimit", CBiPacketStream::DEFAULT_WINDOW_LIMIT,
                          CBiPacketStream::DEFAULT_WINDOW_LIMIT, CBiPacketStream::DEFAULT_WINDOW_LIMIT, true},
        SWindowGrowthCase{"OldPeerAnnouncesItsMapSize", CBiPacketStream::DEFAULT_WINDOW_LIMIT, 0,
                          CBiPacketStream::DEFAULT_MAP_SIZE, false},
        SWindowGrowthCase{"OldSenderKeepsItsWindow", 0, CBiPacketStream::DEFAULT_WINDOW_LIMIT,
                          CBiPacketStream::DEFAULT_MAP_SIZE, false},
        SWindowGrowthCase{"LimitsBeyondTheSixteenBitFieldAreCut", 0x20000, 0x20000,
                          CBiPacketStream::MAX_MAP_SIZE, true, 0},
        SWindowGrowthCase{"TheSmallerLimitBinds", CBiPacketStream::DEFAULT_WINDOW_LIMIT, 1024, 1024, true}),
    [](const ::testing::TestParamInfo<SWindowGrowthCase>& Info) { return Info.param.m_szName; });

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
