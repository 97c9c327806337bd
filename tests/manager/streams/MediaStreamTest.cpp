#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MemBlockPtr.h"
#include "manager/streams/MediaStream.h"
#include "manager/streams/MediaStreamsMap.h"
#include "manager/streams/ReservedMediaPacketsMap.h"
#include "manager/streams/StreamCodecHeader.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "tests/manager/MediaStreamTestSupport.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr uint64_t MS = 1000;
constexpr uint64_t T0 = 5000000;

struct SArrival
{
    uint32_t m_uiIndex;
    uint64_t m_ui64Time;
};

// A local requester receives every packet in order: in order, reordered, duplicated, with gaps, a
// restart and packets older than the maximum delay (the media times are given).
TEST_F(MediaStreamFixture, PacketsAreHandedOnInOrder)
{
    struct SCase
    {
        const char* m_szName;
        std::vector<SArrival> m_Arrivals;
        std::vector<uint32_t> m_Delivered;
        const char* m_szLogged;
    };
    std::vector<SArrival> LongGap = {{1, T0}, {2, T0 + 40 * MS}};
    std::vector<uint32_t> LongGapDelivered = {1, 2};
    for (uint32_t i = 4; i <= 40; ++i)
    {
        LongGap.push_back({i, T0 + i * 40 * MS});
        LongGapDelivered.push_back(i);
    }
    // Beyond the ring of a 32-packet map (64 slots): 1, 2, then 200 to 232; 232 gives up waiting.
    std::vector<SArrival> WideGap = {{1, T0}, {2, T0 + 40 * MS}};
    std::vector<uint32_t> WideGapDelivered = {1, 2};
    for (uint32_t i = 200; i <= 232; ++i)
    {
        WideGap.push_back({i, T0 + i * 40 * MS});
        WideGapDelivered.push_back(i);
    }
    // A reboot: the numbering from 1 again and the media time from 1 s, both earlier than before.
    std::vector<SArrival> Reboot;
    std::vector<uint32_t> RebootDelivered;
    for (uint32_t i = 1000; i <= 1010; ++i)
    {
        Reboot.push_back({i, T0 + (i - 1000) * 40 * MS});
        RebootDelivered.push_back(i);
    }
    for (uint32_t i = 1; i <= 200; ++i)
    {
        Reboot.push_back({i, 1000 * MS + i * 40 * MS});
        RebootDelivered.push_back(i);
    }
    constexpr uint32_t TOP = UINT32_MAX;
    const SCase Cases[] = {
        {"in order", {{1, T0}, {2, T0 + 40 * MS}, {3, T0 + 80 * MS}}, {1, 2, 3}, nullptr},
        {"reordered round the ring's end",
         {{61, T0}, {62, T0 + 40 * MS}, {64, T0 + 120 * MS}, {65, T0 + 160 * MS}, {63, T0 + 80 * MS}},
         {61, 62, 63, 64, 65},
         nullptr},
        {"a gap wider than the ring", WideGap, WideGapDelivered, "Skipping media stream packets"},
        {"reordered at the top of the range, then numbered from 0 again",
         {{TOP - 2, T0},
          {TOP, T0 + 80 * MS},
          {TOP - 1, T0 + 40 * MS},
          {0, T0 + 120 * MS},
          {1, T0 + 160 * MS}},
         {TOP - 2, TOP - 1, TOP, 0, 1},
         nullptr},
        {"a gap at the top of the range, then numbered from 0 again",
         {{TOP - 3, T0},
          {TOP - 2, T0 + 40 * MS},
          {TOP, T0 + 120 * MS},
          {0, T0 + 160 * MS},
          {1, T0 + 200 * MS}},
         {TOP - 3, TOP - 2, TOP, 0, 1},
         nullptr},
        {"reordered",
         {{1, T0}, {2, T0 + 40 * MS}, {4, T0 + 120 * MS}, {3, T0 + 80 * MS}, {5, T0 + 160 * MS}},
         {1, 2, 3, 4, 5},
         nullptr},
        {"duplicated",
         {{1, T0}, {2, T0 + 40 * MS}, {2, T0 + 40 * MS}, {3, T0 + 80 * MS}},
         {1, 2, 3},
         "Overwrite existing packet"},
        {"a gap given up by the queue's length", LongGap, LongGapDelivered, "Skipping media stream packets"},
        {"a gap given up after the maximum delay",
         {{1, T0}, {2, T0 + 40 * MS}, {4, T0 + 120 * MS}, {5, T0 + 3200 * MS}},
         {1, 2, 4, 5},
         "Skipping media stream packets"},
        {"a restart",
         {{898, T0}, {899, T0 + 40 * MS}, {900, T0 + 80 * MS}, {902, T0 + 160 * MS}, {5, T0 + 200 * MS}},
         {898, 899, 900, 902, 5},
         nullptr},
        {"a reboot", Reboot, RebootDelivered, nullptr},
        {"late packets from before a short step back are no reboot",
         {{100, T0}, {101, T0 + 40 * MS}, {103, T0 + 120 * MS}, {90, T0 - 400 * MS}, {102, T0 + 80 * MS}},
         {100, 101, 102, 103},
         nullptr},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        m_Handler->ClearLines();
        ClearLog();
        Connect();
        CMessagingConnectionContext* pSource = PlainDatagramContext();
        for (const SArrival& Arrival : Case.m_Arrivals)
            Feed(Arrival.m_uiIndex, Arrival.m_ui64Time, pSource);
        EXPECT_EQ(Case.m_Delivered, Delivered());
        if (Case.m_szLogged != nullptr)
        {
            EXPECT_EQ(1, Logged(Case.m_szLogged));
        }
        EndStream();
        m_Manager->TakeOutParkedPackets(true);
        EXPECT_EQ(POOL_SIZE, m_Manager->GetPacketsPool()->GetAvailableCount());
    }
}

// Packets of a device's video and audio channel 0, or of two devices, numbered and stamped alike, are
// kept side by side in the reserved map.
TEST_F(MediaStreamFixture, PacketsOfTwoChannelsOrDevicesNumberedAlikeAreBothKept)
{
    struct SCase
    {
        const char* m_szName;
        int32_t m_iMediaType;
        uint32_t m_uiDevice;
    };
    const SCase Cases[] = {{"video and audio of one device", emtAudio, STREAM_DEVICE},
                           {"the video of two devices", emtVideo, STREAM_DEVICE + 1}};
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        ClearLog();
        SMediaPacketDescriptor Descriptor;
        SBinaryPacketFields* apPackets[2] = {
            MakeMediaPacket(7, T0, Descriptor),
            MakeMediaPacket(7, T0, Descriptor, {0xAB}, 3, Case.m_iMediaType, Case.m_uiDevice)};
        SReservedMediaPacketKey aKeys[2];
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(m_Manager->StoreMediaPacketInReservedMap(apPackets[i], &aKeys[i]));
        EXPECT_EQ(0, Logged("existing key"));
        for (int i = 0; i < 2; ++i)
        {
            m_Manager->FreeMediaPacketFromReservedMap(aKeys[i], apPackets[i]);
            CMutualExclusionLock Lock(apPackets[i]->GetLock(), INFINITE_TIMEOUT);
            // Its sender, which still held it, gives it back.
            EXPECT_EQ(eppsSendOnce, apPackets[i]->m_ppsPoolStatus);
            apPackets[i]->ReturnToPool();
        }
        EXPECT_EQ(POOL_SIZE, m_Manager->GetPacketsPool()->GetAvailableCount());
    }
}

// A kept packet goes back to the pool when its stream ends, before or after the send that follows
// the stream's Update, with no invalid status on the way.
TEST_F(MediaStreamFixture, AKeptPacketGoesBackWhenItsStreamEndsBeforeOrAfterItsSend)
{
    for (const bool bEndFirst : {true, false})
    {
        SCOPED_TRACE(bEndFirst ? "stream ends first" : "send ends first");
        ClearLog();
        Connect();
        CMessagingConnectionContext* pSource = PlainDatagramContext();
        SMediaPacketDescriptor Descriptor;
        SBinaryPacketFields* pPacket = MakeMediaPacket(1, T0, Descriptor);
        ASSERT_TRUE(m_Stream->Update(Descriptor, pPacket, pSource));
        if (bEndFirst)
            EndStream();
        {
            CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
            pPacket->m_iPendingSends = 1;
            pPacket->m_bInTransit = true;
        }
        pPacket->HandleDataTransport(nullptr, 0, 0);
        if (!bEndFirst)
            EndStream();
        EXPECT_EQ(POOL_SIZE, m_Manager->GetPacketsPool()->GetAvailableCount());
        EXPECT_EQ(0, Logged("Invalid media packet status"));
    }
}

// The reserved map evicts a packet of the very stream that is storing: the stream's delivery goes on
// undisturbed (nothing skipped, nothing twice) and the evicted packet goes back once it is free.
TEST_F(MediaStreamFixture, AStoreThatEvictsItsOwnStreamsPacketKeepsDeliveryInOrder)
{
    Connect();
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    // 3 is the oldest by media time, then 4, 5 and 1.
    EXPECT_TRUE(Feed(1, T0 + 200 * MS, pSource));
    EXPECT_TRUE(Feed(3, T0 + 80 * MS, pSource));
    EXPECT_TRUE(Feed(4, T0 + 120 * MS, pSource));
    // Packets of another device that are being sent fill the reserved map.
    std::vector<std::unique_ptr<SBinaryPacketFields>> Fillers;
    std::vector<SReservedMediaPacketKey> FillerKeys;
    while (m_Manager->GetReservedMediaPackets()->GetCount() < POOL_SIZE)
    {
        auto Filler = std::make_unique<SBinaryPacketFields>();
        Filler->m_bptPacketType = ebptVideo;
        Filler->m_uiDeviceId = STREAM_DEVICE + 1;
        Filler->m_uiSequenceNumber = static_cast<uint32_t>(Fillers.size());
        Filler->m_ui64Timestamp = T0 + 10000 * MS + Fillers.size();
        SReservedMediaPacketKey Key;
        ASSERT_TRUE(m_Manager->StoreMediaPacketInReservedMap(Filler.get(), &Key));
        Fillers.push_back(std::move(Filler));
        FillerKeys.push_back(Key);
    }
    EXPECT_TRUE(Feed(5, T0 + 160 * MS, pSource));
    EXPECT_EQ((std::vector<uint32_t>{1}), Delivered());
    EXPECT_TRUE(Feed(2, T0 + 40 * MS, pSource));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), Delivered());
    for (size_t i = 0; i < Fillers.size(); ++i)
        m_Manager->FreeMediaPacketFromReservedMap(FillerKeys[i], Fillers[i].get());
    EndStream();
    m_Manager->TakeOutParkedPackets(true);
    EXPECT_EQ(POOL_SIZE, m_Manager->GetPacketsPool()->GetAvailableCount());
}

// A handler that ends the stream while a run of packets is handed on: the run ends as it began and
// the stream's packets go back after it.
class CDroppingBehavior : public CRecordingBehavior
{
public:
    void HandleMediaPacket(const SMediaPacketDescriptor& Packet) override
    {
        CRecordingBehavior::HandleMediaPacket(Packet);
        if (Packet.m_uiSequenceNumber == 2 && m_pStreams != nullptr)
        {
            bool bGone = false;
            bool bLast = false;
            m_pStreams->DisconnectTarget({STREAM_DEVICE, emtVideo, 0}, {emstkLocal, 1}, &bGone, &bLast);
            m_pStreams = nullptr;
        }
    }
    CMediaStreamsMap* m_pStreams = nullptr;
};

TEST_F(MediaStreamFixture, AHandlerEndingTheStreamDuringARunLetsTheRunFinish)
{
    CStickyPtr<AutoDeleteThreadObjectImpl<CDroppingBehavior>> Dropping(
        new AutoDeleteThreadObjectImpl<CDroppingBehavior>());
    m_Manager->AddMonitorHandler(Dropping.Get());
    Connect();
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    for (const uint32_t i : {1u, 3u, 4u})
        EXPECT_TRUE(Feed(i, T0 + i * 40 * MS, pSource));
    Dropping->m_pStreams = m_Manager->GetMediaStreams();
    Feed(2, T0 + 2 * 40 * MS, pSource);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), Delivered());
    EXPECT_EQ(0u, m_Manager->GetMediaStreams()->GetCount());
    EXPECT_EQ(0u, m_Stream->GetKeptCount());
    m_Manager->TakeOutParkedPackets(true);
    EXPECT_EQ(POOL_SIZE, m_Manager->GetPacketsPool()->GetAvailableCount());
}

// A handler that stitches the packets the stream hands on into frames with the stream's own frame
// assembler, as the web front end does: each whole frame as the list of its bytes.
class CStitchingBehavior : public CRecordingBehavior
{
public:
    void HandleMediaPacket(const SMediaPacketDescriptor& Packet) override
    {
        CRecordingBehavior::HandleMediaPacket(Packet);
        CMemBlockPtr Frame;
        if (m_pStream == nullptr)
            return;
        if (m_pStream->AddFrameFragment(Packet, &Frame))
        {
            int32_t iSize = 0;
            const uint8_t* pKept = m_pStream->GetAssembledFrame(&iSize);
            EXPECT_EQ(Frame.GetSize(), iSize);
            EXPECT_EQ(0, std::memcmp(pKept, Frame.GetData(), static_cast<size_t>(iSize)));
            m_Frames.emplace_back(Frame.GetData(), Frame.GetData() + Frame.GetSize());
        }
        else
        {
            int32_t iSize = 0;
            m_pStream->GetAssembledFrame(&iSize);
            m_Collected.push_back(iSize);
        }
    }
    CMediaStream* m_pStream = nullptr;
    std::vector<std::vector<uint8_t>> m_Frames;
    // After each packet that completed no frame, the bytes of the frame being collected.
    std::vector<int32_t> m_Collected;
};

// Frames are stitched from the packets in the order the stream hands them on: fragments that came
// reordered, a frame whose lost fragment was given up, and frames on both sides of a device's restart
// and of its reboot (a frame begun before is never completed by fragments numbered anew).
TEST_F(MediaStreamFixture, FramesAreAssembledFromFragmentsAcrossGapsAndRestarts)
{
    constexpr uint32_t F = MEDIA_FLAG_FIRST_FRAGMENT;
    constexpr uint32_t L = MEDIA_FLAG_LAST_FRAGMENT;
    struct SFragment
    {
        uint32_t m_uiIndex;
        uint64_t m_ui64Time;
        uint32_t m_uiFlags;
    };
    struct SCase
    {
        const char* m_szName;
        std::vector<SFragment> m_Arrivals;
        // Each frame by the indexes of its fragments (each fragment's one byte is its index's low byte).
        std::vector<std::vector<uint8_t>> m_Frames;
        std::vector<int32_t> m_Collected;
    };
    const SCase Cases[] = {
        {"in order",
         {{1, T0, F}, {2, T0, 0}, {3, T0, L}, {4, T0 + 40 * MS, F | L}},
         {{1, 2, 3}, {4}},
         {1, 2}},
        {"reordered fragments", {{1, T0, F}, {3, T0, L}, {2, T0, 0}}, {{1, 2, 3}}, {1, 2}},
        {"a lost fragment given up",
         {{1, T0, F}, {3, T0, L}, {4, T0 + 3200 * MS, F}, {5, T0 + 3200 * MS, L}},
         {{4, 5}},
         {1, 0, 1}},
        {"a restart inside a frame",
         {{900, T0, F}, {901, T0, 0}, {5, T0 + 40 * MS, L}, {6, T0 + 80 * MS, F}, {7, T0 + 80 * MS, L}},
         {{6, 7}},
         {1, 2, 0, 1}},
        {"a reboot inside a frame",
         {{1000, T0, F},
          {1001, T0, 0},
          {1, 1000 * MS, 0},
          {2, 1000 * MS, L},
          {3, 1040 * MS, F},
          {4, 1040 * MS, L}},
         {{3, 4}},
         {1, 2, 0, 0, 1}},
    };
    CStickyPtr<AutoDeleteThreadObjectImpl<CStitchingBehavior>> Stitching(
        new AutoDeleteThreadObjectImpl<CStitchingBehavior>());
    m_Manager->AddMonitorHandler(Stitching.Get());
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        Stitching->m_Frames.clear();
        Stitching->m_Collected.clear();
        Connect();
        Stitching->m_pStream = m_Stream.Get();
        CMessagingConnectionContext* pSource = PlainDatagramContext();
        // A built packet points at its payload: each stays until the stream is gone.
        std::deque<std::vector<uint8_t>> Payloads;
        for (const SFragment& Fragment : Case.m_Arrivals)
        {
            Payloads.push_back({static_cast<uint8_t>(Fragment.m_uiIndex)});
            Feed(Fragment.m_uiIndex, Fragment.m_ui64Time, pSource, Payloads.back(), Fragment.m_uiFlags);
        }
        EXPECT_EQ(Case.m_Frames, Stitching->m_Frames);
        EXPECT_EQ(Case.m_Collected, Stitching->m_Collected);
        Stitching->m_pStream = nullptr;
        EndStream();
        m_Manager->TakeOutParkedPackets(true);
    }
}

// What the web front end reads of a stream: the last index and whether the numbering went on without
// a break since it last looked, the reference timestamp it set and the frames it counted.
TEST_F(MediaStreamFixture, TheFrontEndsValuesFollowTheNumbering)
{
    Connect();
    uint32_t uiIndex = 0;
    uint64_t ui64Reference = 0;
    EXPECT_FALSE(m_Stream->GetSequenceNumber(&uiIndex));
    EXPECT_FALSE(m_Stream->GetReferenceTimestamp(&ui64Reference));
    EXPECT_FALSE(m_Stream->GetContinuity());
    EXPECT_EQ(0, m_Stream->GetGuestCounter());
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    // (index, whether it follows the one before)
    const std::pair<uint32_t, bool> Arrivals[] = {{10, true},  {11, true}, {13, false}, {12, false},
                                                  {14, false}, {15, true}, {3, false}};
    for (const auto& [uiArrival, bFollows] : Arrivals)
    {
        SCOPED_TRACE(uiArrival);
        m_Stream->SetContinuity(true);
        Feed(uiArrival, T0 + uiArrival * 40 * MS, pSource);
        EXPECT_EQ(bFollows, m_Stream->GetContinuity());
        EXPECT_TRUE(m_Stream->GetSequenceNumber(&uiIndex));
        EXPECT_EQ(uiArrival, uiIndex);
    }
    m_Stream->SetReferenceTimestamp(T0);
    EXPECT_TRUE(m_Stream->GetReferenceTimestamp(&ui64Reference));
    EXPECT_EQ(T0, ui64Reference);
    EXPECT_EQ(1, m_Stream->CountGuestFrame());
    EXPECT_EQ(2, m_Stream->CountGuestFrame());
    EndStream();
}

TEST_F(MediaStreamFixture, APacketAsOldAsTheCapacityIsNeitherKeptNorDelivered)
{
    Connect();
    ASSERT_EQ(32, m_Stream->GetCapacity());
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    EXPECT_TRUE(Feed(100, T0, pSource));
    m_Handler->ClearLines();
    // Earlier media times: late packets, not a restart of the numbering.
    EXPECT_FALSE(Feed(60, T0 - 40 * MS, pSource));
    EXPECT_EQ(1u, m_Stream->GetKeptCount());
    EXPECT_TRUE(Feed(80, T0 - 20 * MS, pSource));
    EXPECT_EQ(2u, m_Stream->GetKeptCount());
    EXPECT_TRUE(Delivered().empty());
}

// The packet map is sized for three seconds of packets, between 32 and 500, and replaced only when
// the wanted size more than doubles or halves.
TEST_F(MediaStreamFixture, ThePacketMapFollowsTheEstimatedRate)
{
    m_Manager->SetStatus(VideoStatus(20));
    Connect();
    EXPECT_EQ(60, m_Stream->GetCapacity());
    const std::pair<int32_t, int32_t> Steps[] = {{25, 60}, {200, 500}, {0, 32}, {1 << 30, 500}, {12, 36}};
    for (const auto& Step : Steps)
    {
        SCOPED_TRACE(Step.first);
        m_Manager->SetStatus(VideoStatus(Step.first));
        m_Stream->UpdatePacketsMap();
        EXPECT_EQ(Step.second, m_Stream->GetCapacity());
    }
}

// Packets held across resizes: a size within the bounds keeps them and the gap still closes; a
// replaced map gives them back to the pool at once, and delivery goes on with what comes next.
TEST_F(MediaStreamFixture, ResizingThePacketMapWhileItHoldsPackets)
{
    m_Manager->SetStatus(VideoStatus(20));
    Connect();
    ASSERT_EQ(60, m_Stream->GetCapacity());
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    for (const uint32_t i : {1u, 2u, 4u, 5u})
        EXPECT_TRUE(Feed(i, T0 + i * 40 * MS, pSource));
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), Delivered());
    m_Manager->SetStatus(VideoStatus(25));
    m_Stream->UpdatePacketsMap();
    EXPECT_EQ(60, m_Stream->GetCapacity());
    EXPECT_EQ(4u, m_Stream->GetKeptCount());
    EXPECT_TRUE(Feed(3, T0 + 3 * 40 * MS, pSource));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), Delivered());

    EXPECT_TRUE(Feed(7, T0 + 7 * 40 * MS, pSource));
    m_Manager->SetStatus(VideoStatus(200));
    m_Stream->UpdatePacketsMap();
    EXPECT_EQ(500, m_Stream->GetCapacity());
    EXPECT_EQ(0u, m_Stream->GetKeptCount());
    EXPECT_EQ(POOL_SIZE, m_Manager->GetPacketsPool()->GetAvailableCount());
    // 7 was given back before it was in order; the sender's resend of it closes the gap.
    for (const uint32_t i : {6u, 8u, 7u})
        EXPECT_TRUE(Feed(i, T0 + i * 40 * MS, pSource));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}), Delivered());
    EXPECT_EQ(3u, m_Stream->GetKeptCount());
}

// A packet the reserved map refuses may be lent again once sent: the stream hands it on when it is in
// order, then lets go of it before anyone can.
TEST_F(MediaStreamFixture, APacketTheReservedMapRefusesLeavesTheStream)
{
    Connect();
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    EXPECT_TRUE(Feed(1, T0, pSource));
    m_Manager->m_uiRefusedTime = T0 + 40 * MS;
    EXPECT_FALSE(Feed(2, T0 + 40 * MS, pSource));
    EXPECT_EQ(1u, m_Stream->GetKeptCount());
    m_Manager->m_uiRefusedTime = T0 + 120 * MS;
    EXPECT_FALSE(Feed(4, T0 + 120 * MS, pSource));
    EXPECT_EQ(1u, m_Stream->GetKeptCount());
    EXPECT_TRUE(Feed(3, T0 + 80 * MS, pSource));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), Delivered());
}

// A kept packet is freed by the key it was filed under: when the device's clock has moved since,
// or its channel is gone (at release the device channels go before the streams), the packets a
// stream trims or lets go of at its end still go back to the pool at once.
TEST_F(MediaStreamFixture, KeptPacketsGoBackWhateverTheDevicesClockSaysLater)
{
    struct SCase
    {
        const char* m_szName;
        uint64_t m_uiShift;
        bool m_bGone;
        bool m_bTrim;
    };
    const SCase Cases[] = {
        {"the clock moved, the stream ends", 7 * MS, false, false},
        {"the device is gone, the stream ends", 0, true, false},
        {"the clock moved, the stream trims by age", 7 * MS, false, true},
    };
    constexpr uint32_t KEPT = 5;
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        m_Manager->m_uiClockShift = 0;
        m_Manager->m_bDeviceGone = false;
        ClearLog();
        Connect();
        CMessagingConnectionContext* pSource = PlainDatagramContext();
        for (uint32_t i = 1; i <= KEPT; ++i)
            EXPECT_TRUE(Feed(i, T0 + i * 40 * MS, pSource));
        EXPECT_EQ(KEPT, m_Stream->GetKeptCount());
        EXPECT_EQ(POOL_SIZE - static_cast<int>(KEPT), m_Manager->GetPacketsPool()->GetAvailableCount());
        m_Manager->m_uiClockShift = Case.m_uiShift;
        m_Manager->m_bDeviceGone = Case.m_bGone;
        if (Case.m_bTrim)
        {
            // Long after the maximum delay: the five are given up and only the newest stays.
            EXPECT_TRUE(Feed(KEPT + 1, T0 + 10000 * MS, pSource));
            EXPECT_EQ(1u, m_Stream->GetKeptCount());
            EXPECT_EQ(POOL_SIZE - 1, m_Manager->GetPacketsPool()->GetAvailableCount());
        }
        EndStream();
        // Nothing swept the reserved map: the stream itself gave every packet back.
        EXPECT_EQ(POOL_SIZE, m_Manager->GetPacketsPool()->GetAvailableCount());
        EXPECT_EQ(0, Logged("Failed to find media packet in the reserved map"));
    }
    m_Manager->m_uiClockShift = 0;
    m_Manager->m_bDeviceGone = false;
}

TEST_F(MediaStreamFixture, WithoutASourceNothingIsHandedOnOrRequested)
{
    Connect();
    const int iQueued = m_Manager->GetManualScheduler()->GetQueueLength();
    EXPECT_TRUE(Feed(1, T0, nullptr));
    EXPECT_TRUE(Feed(3, T0 + MS, nullptr));
    EXPECT_TRUE(Delivered().empty());
    EXPECT_EQ(iQueued, m_Manager->GetManualScheduler()->GetQueueLength());
}

TEST_F(MediaStreamFixture, TheBroadcastHeaderComesFromInOrderKeyFramesAndGoesWithTheLastConnectionTarget)
{
    m_Manager->SetStatus(VideoStatus(25, 0, CODEC_H264));
    Connect({emstkMonitor, 7});
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    const std::vector<uint8_t> KeyFrame = {0, 0, 0,    1,    0x67, 0x42, 0xC0, 0x0D, 0xD9, 0,    0,
                                           0, 1, 0x68, 0xCB, 0x83, 0,    0,    0,    1,    0x65, 0x88};
    Feed(1, T0, pSource, KeyFrame, MEDIA_FLAG_FIRST_FRAGMENT);
    CMemBlockPtr Block;
    const int32_t iSize = m_Stream->CopyCodecHeader(0, Block);
    // SPS of 5 bytes, PPS of 3, and the record's 11.
    EXPECT_EQ(5 + 3 + 11, iSize);
    EXPECT_EQ(0, m_Stream->CopyCodecHeader(1, Block));
    EXPECT_EQ(0, m_Stream->CopyCodecHeader(2, Block));
    bool bHeader = false;
    EXPECT_EQ(iSize, m_Manager->GetStreamHeader({STREAM_DEVICE, emtVideo, 0}, 0, Block, &bHeader));
    EXPECT_TRUE(bHeader);
    EXPECT_EQ(1, Logged("Found missing requested MP4 stream header"));

    bool bGone = false;
    bool bLast = false;
    m_Manager->GetMediaStreams()->DisconnectTarget({STREAM_DEVICE, emtVideo, 0}, {emstkGuest, 7}, &bGone,
                                                   &bLast);
    EXPECT_FALSE(bGone);
    Connect({emstkLocal, 2});
    m_Manager->GetMediaStreams()->DisconnectTarget({STREAM_DEVICE, emtVideo, 0}, {emstkMonitor, 7}, &bGone,
                                                   &bLast);
    EXPECT_FALSE(bGone);
    EXPECT_TRUE(bLast);
    EXPECT_EQ(0, m_Stream->CopyCodecHeader(0, Block));
    EXPECT_EQ(0, m_Manager->GetStreamHeader({STREAM_DEVICE, emtVideo, 0}, 0, Block, &bHeader));
    EXPECT_FALSE(bHeader);
    EXPECT_EQ(1, Logged("Missing requested MP4 stream header"));
}

// After a codec switch with a restart the old codec's header is no header of the new stream.
TEST_F(MediaStreamFixture, ACodecSwitchForgetsTheOldHeader)
{
    m_Manager->SetStatus(VideoStatus(25, 0, CODEC_H264));
    Connect({emstkMonitor, 7});
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    const std::vector<uint8_t> KeyFrame = {0, 0, 0,    1,    0x67, 0x42, 0xC0, 0x0D, 0xD9, 0,    0,
                                           0, 1, 0x68, 0xCB, 0x83, 0,    0,    0,    1,    0x65, 0x88};
    Feed(1, T0, pSource, KeyFrame, MEDIA_FLAG_FIRST_FRAGMENT);
    CMemBlockPtr Block;
    EXPECT_LT(0, m_Stream->CopyCodecHeader(0, Block));
    m_Manager->SetStatus(VideoStatus(25, 0, CODEC_HEVC));
    // An HEVC slice that is no key frame, numbered from 1 again later.
    Feed(1, T0 + 1000 * MS, pSource, {0, 0, 0, 1, 0x02, 0x01, 0xD0}, MEDIA_FLAG_FIRST_FRAGMENT);
    EXPECT_EQ(CODEC_HEVC, m_Stream->GetChannelCodec(0));
    EXPECT_EQ(0, m_Stream->CopyCodecHeader(0, Block));
}

// Two polling threads feed two streams (1% of their packets swapped with the next) while nearly every
// allocation has to take back a packet another stream keeps: stream locks, the reserved map and the
// packets are taken in one order, so neither thread waits on the other for good.
TEST_F(MediaStreamFixture, TwoThreadsFeedingStreamsWhilePacketsAreReclaimedNeverDeadlock)
{
    CStickyPtr<CMediaStream> Streams[2];
    for (int32_t iChannel = 0; iChannel < 2; ++iChannel)
    {
        bool bStart = false;
        bool bFirst = false;
        m_Manager->GetMediaStreams()->Connect({STREAM_DEVICE, emtVideo, iChannel}, {emstkLocal, 1}, &bStart,
                                              &bFirst, nullptr, CMediaStream::DEFAULT_MAXIMUM_PACKET_DELAY,
                                              Streams[iChannel]);
    }
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    std::vector<SBinaryPacketFields*> Held;
    while (m_Manager->GetPacketsPool()->GetAvailableCount() > 8)
        Held.push_back(m_Manager->AllocateBinaryPacket(ebptVideo));
    static const uint8_t abyPayload[16] = {};
    std::atomic<int> aiFed[2] = {0, 0};
    auto Run = [&](int32_t iChannel)
    {
        for (uint32_t i = 1; i <= 3000; ++i)
        {
            // A reclaim fails while the kept packet's stream is busy in the other thread, which a
            // loaded machine may keep off its core for a while: the allocation is tried again.
            SBinaryPacketFields* pPacket = nullptr;
            for (int iTry = 0; iTry < 1000 && pPacket == nullptr; ++iTry)
            {
                pPacket = m_Manager->AllocateBinaryPacket(ebptVideo);
                if (pPacket == nullptr)
                    std::this_thread::yield();
            }
            if (pPacket == nullptr)
                continue;
            const uint32_t uiIndex = i % 100 == 50 ? i + 1 : i % 100 == 51 ? i - 1 : i;
            SMediaPacketDescriptor Descriptor;
            Descriptor.m_uiDeviceId = STREAM_DEVICE;
            Descriptor.m_iMediaType = emtVideo;
            Descriptor.m_iChannelIndex = iChannel;
            Descriptor.m_uiSequenceNumber = uiIndex;
            Descriptor.m_uiFlags = 3;
            Descriptor.m_ui64Timestamp = T0 + uiIndex * MS;
            Descriptor.m_pPayload = abyPayload;
            Descriptor.m_uiPayloadLength = sizeof(abyPayload);
            pPacket->CreateMediaPacket(Descriptor);
            pPacket->EnsureOwnBuffer();
            SMediaPacketDescriptor Own;
            pPacket->GetMediaPacketInfo(Own);
            const bool bKept = Streams[iChannel]->Update(Own, pPacket, pSource);
            CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
            if (bKept)
                pPacket->m_ppsPoolStatus = eppsReserved;
            else
                pPacket->ReturnToPool();
            ++aiFed[iChannel];
        }
    };
    std::thread First(Run, 0);
    std::thread Second(Run, 1);
    First.join();
    Second.join();
    EXPECT_GT(aiFed[0].load(), 1000);
    EXPECT_GT(aiFed[1].load(), 1000);
    EXPECT_GT(Logged("Using saved packet"), 0);
    for (SBinaryPacketFields* pPacket : Held)
        pPacket->ReturnToPool();
    for (CStickyPtr<CMediaStream>& Stream : Streams)
        Stream = nullptr;
}

// ---- The streams map ----

// A monitor handler that, while a packet of one stream is handed on (with that stream's lock held),
// asks the manager for the other track's header, as a recorder's writer does.
class CHeaderAskingBehavior : public CRecordingBehavior
{
public:
    void HandleMediaPacket(const SMediaPacketDescriptor&) override
    {
        CMemBlockPtr Block;
        bool bPresent = false;
        m_pManager->GetStreamHeader({STREAM_DEVICE, emtAudio, 0}, 0, Block, &bPresent);
        ++m_iAsked;
    }
    CMessagingProtocolManagement* m_pManager = nullptr;
    std::atomic<int> m_iAsked{0};
};

// Deliveries that look up another stream's header while a second thread adds and removes targets of
// the delivering stream (the streams map's lock, then the stream's): neither waits on the other for
// good.
TEST_F(MediaStreamFixture, ADeliveryAskingForAHeaderWhileTargetsComeAndGoNeverDeadlocks)
{
    CStickyPtr<AutoDeleteThreadObjectImpl<CHeaderAskingBehavior>> Asking(
        new AutoDeleteThreadObjectImpl<CHeaderAskingBehavior>());
    Asking->m_pManager = m_Manager.Get();
    m_Manager->AddMonitorHandler(Asking.Get());
    Connect();
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    std::atomic<bool> bDone{false};
    std::thread Targets(
        [&]
        {
            CMediaStreamsMap* pStreams = m_Manager->GetMediaStreams();
            while (!bDone.load())
            {
                bool bStart = false;
                bool bFirst = false;
                CStickyPtr<CMediaStream> Holder;
                pStreams->Connect({STREAM_DEVICE, emtVideo, 0}, {emstkMonitor, 9}, &bStart, &bFirst,
                                  m_Logger.Get(), CMediaStream::DEFAULT_MAXIMUM_PACKET_DELAY, Holder);
                bool bGone = false;
                bool bLast = false;
                pStreams->DisconnectTarget({STREAM_DEVICE, emtVideo, 0}, {emstkMonitor, 9}, &bGone, &bLast);
            }
        });
    constexpr uint32_t PACKETS = 3000;
    for (uint32_t i = 1; i <= PACKETS; ++i)
        Feed(i, T0 + i * 40 * MS, pSource);
    bDone.store(true);
    Targets.join();
    EXPECT_EQ(static_cast<int>(PACKETS), Asking->m_iAsked.load());
    EndStream();
}

TEST_F(MediaStreamFixture, ConnectAndDisconnectReportWhatTheRouterNeeds)
{
    CMediaStreamsMap& Map = *m_Manager->GetMediaStreams();
    const SMediaStreamKey Key{STREAM_DEVICE, emtVideo, 0};
    struct SStep
    {
        const char* m_szName;
        bool m_bConnect;
        SMediaStreamTargetKey m_Target;
        bool m_bFlag1; // start / stream gone
        bool m_bFlag2; // first of kind / last of kind
        size_t m_uStreams;
    };
    const SStep Steps[] = {
        {"monitor 7 starts the stream", true, {emstkMonitor, 7}, true, true, 1},
        {"monitor 9 joins", true, {emstkMonitor, 9}, false, false, 1},
        {"a guest joins the connection side", true, {emstkGuest, 3}, false, false, 1},
        {"a recorder is the first local target", true, {emstkLocal, 1}, false, true, 1},
        {"a target of another kind is not added", true, {5, 1}, false, false, 1},
        {"stopping monitor 7 leaves the stream", false, {emstkMonitor, 7}, false, false, 1},
        {"a target that is not there leaves it too", false, {emstkMonitor, 7}, false, false, 1},
        {"the recorder leaves its side empty", false, {emstkLocal, 1}, false, true, 1},
        {"the guest goes", false, {emstkGuest, 3}, false, false, 1},
        {"monitor 9, the last, removes the stream", false, {emstkMonitor, 9}, true, true, 0},
        {"a key without a stream reports it gone", false, {emstkMonitor, 9}, true, false, 0},
    };
    for (const SStep& Step : Steps)
    {
        SCOPED_TRACE(Step.m_szName);
        bool bFlag1 = !Step.m_bFlag1;
        bool bFlag2 = !Step.m_bFlag2;
        CStickyPtr<CMediaStream> Holder;
        if (Step.m_bConnect)
            EXPECT_NE(nullptr, Map.Connect(Key, Step.m_Target, &bFlag1, &bFlag2, nullptr, 3000000, Holder));
        else
            Map.DisconnectTarget(Key, Step.m_Target, &bFlag1, &bFlag2);
        EXPECT_EQ(Step.m_bFlag1, bFlag1);
        EXPECT_EQ(Step.m_bFlag2, bFlag2);
        EXPECT_EQ(Step.m_uStreams, Map.GetCount());
    }
}

TEST_F(MediaStreamFixture, RemovalsDropTheStreamsLeftWithoutTargets)
{
    CMediaStreamsMap& Map = *m_Manager->GetMediaStreams();
    CStickyPtr<CMediaStream> Holder;
    bool bStart = false;
    bool bFirst = false;
    const SMediaStreamKey Keys[] = {{1, emtVideo, 0}, {1, emtAudio, 0}, {2, emtVideo, 0}, {1, emtVideo, 1}};
    for (const SMediaStreamKey& Key : Keys)
        Map.Connect(Key, {emstkMonitor, 7}, &bStart, &bFirst, nullptr, 3000000, Holder);
    Map.Connect(Keys[1], {emstkMonitor, 9}, &bStart, &bFirst, nullptr, 3000000, Holder);
    Holder = nullptr;

    SMediaStreamKeyList Removed;
    Map.RemoveTargetFromDeviceStreams({emstkMonitor, 7}, 1, Removed);
    ASSERT_EQ(2u, Removed.GetCount());
    EXPECT_EQ((SMediaStreamKey{1, emtVideo, 0}), Removed[0]);
    EXPECT_EQ((SMediaStreamKey{1, emtVideo, 1}), Removed[1]);
    EXPECT_EQ(2u, Map.GetCount());
    Map.RemoveTargetFromStreams({emstkMonitor, 7}, Removed);
    ASSERT_EQ(1u, Removed.GetCount());
    EXPECT_EQ((SMediaStreamKey{2, emtVideo, 0}), Removed[0]);
    Map.DisconnectDevice(1);
    EXPECT_EQ(0u, Map.GetCount());
}

TEST_F(MediaStreamFixture, EventsAndStatusesSwitchChannelsOff)
{
    CMediaStreamsMap& Map = *m_Manager->GetMediaStreams();
    CStickyPtr<CMediaStream> Holder;
    bool bStart = false;
    bool bFirst = false;
    auto ConnectAll = [&]
    {
        for (int32_t iType : {emtVideo, emtAudio, emtSerialPort})
            for (int32_t iIndex : {0, 1})
                Map.Connect({STREAM_DEVICE, iType, iIndex}, {emstkMonitor, 7}, &bStart, &bFirst, nullptr,
                            3000000, Holder);
        Holder = nullptr;
    };
    ConnectAll();
    struct SEventCase
    {
        EEventType m_eType;
        int64_t m_llValue;
        size_t m_uLeft;
    };
    const SEventCase Events[] = {
        {eetVideoChannelEnabled, 1, 6}, {eetVideoChannelEnabled, 0, 5}, {eetAudioChannelEnabled, 0, 4},
        {eetSerialPortEnable, 0, 3},    {eetTemperatureTooLow, 0, 3},
    };
    for (const SEventCase& Case : Events)
    {
        SCaptureDeviceEvent Event;
        Event.m_eetType = Case.m_eType;
        Event.m_iDeviceID = STREAM_DEVICE;
        Event.m_iIndex = 1;
        Event.m_llValue = Case.m_llValue;
        Map.ApplyCaptureDeviceEvent(Event);
        EXPECT_EQ(Case.m_uLeft, Map.GetCount()) << Case.m_eType << " " << Case.m_llValue;
    }

    ConnectAll();
    CCaptureDeviceStatus Status;
    Status.m_iDeviceID = STREAM_DEVICE;
    Status.m_VideoChannels.resize(2);
    Status.m_VideoChannels[1].m_bEnable = false;
    Status.m_AudioChannels.resize(2);
    Status.m_AudioChannels[0].m_bEnable = true;
    Status.m_AudioChannels[1].m_bEnable = true;
    std::vector<SCaptureDeviceCommand> Restarts;
    Map.ApplyCaptureDeviceStatus(Status, false, Restarts);
    EXPECT_TRUE(Restarts.empty());
    EXPECT_EQ(5u, Map.GetCount());
    Map.ApplyCaptureDeviceStatus(Status, true, Restarts);
    ASSERT_EQ(2u, Restarts.size());
    EXPECT_EQ(ectStartStreamingMultipleChannels, Restarts[0].m_ectType);
    EXPECT_EQ(emtVideo, Restarts[0].m_emtMediaType);
    EXPECT_EQ(std::vector<int32_t>{0}, Restarts[0].m_Indices);
    EXPECT_EQ(emtAudio, Restarts[1].m_emtMediaType);
    EXPECT_EQ((std::vector<int32_t>{0, 1}), Restarts[1].m_Indices);
}

TEST_F(MediaStreamFixture, TheManagerEstimatesRatesAndCodecsFromTheLastStatus)
{
    CCaptureDeviceStatus Status = VideoStatus(25, 8192 * 4, CODEC_HEVC);
    Status.m_AudioChannels.resize(1);
    Status.m_AudioChannels[0].m_iSampleRate = 44100;
    Status.m_AudioChannels[0].m_iCompressionAlgorithm = CODEC_AAC;
    Status.m_SerialPorts.resize(1);
    Status.m_SerialPorts[0].m_iBaudRate = 115200;
    m_Manager->SetStatus(Status);
    EXPECT_EQ(29, m_Manager->EstimatePacketRate({STREAM_DEVICE, emtVideo, 0}));
    EXPECT_EQ(43, m_Manager->EstimatePacketRate({STREAM_DEVICE, emtAudio, 0}));
    EXPECT_EQ(14, m_Manager->EstimatePacketRate({STREAM_DEVICE, emtSerialPort, 0}));
    EXPECT_EQ(0, m_Manager->EstimatePacketRate({STREAM_DEVICE, emtTemperature, 0}));
    EXPECT_EQ(0, m_Manager->EstimatePacketRate({2, emtVideo, 0}));
    Status.m_iMaxPacketSize = 0;
    m_Manager->SetStatus(Status);
    EXPECT_EQ(10, m_Manager->EstimatePacketRate({STREAM_DEVICE, emtSerialPort, 0}));
    int32_t aiCodecs[2] = {-1, -1};
    EXPECT_TRUE(m_Manager->GetCodec({STREAM_DEVICE, emtAudio, 0}, &aiCodecs[0], &aiCodecs[1]));
    EXPECT_EQ(CODEC_AAC, aiCodecs[0]);
    EXPECT_EQ(CODEC_AAC, aiCodecs[1]);
    aiCodecs[0] = aiCodecs[1] = -1;
    EXPECT_FALSE(m_Manager->GetCodec({2, emtVideo, 0}, &aiCodecs[0], &aiCodecs[1]));
    EXPECT_EQ(-1, aiCodecs[0]);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
