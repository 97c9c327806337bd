/*
 * Feeds numbered video packets to a media stream on a stepped clock and reads the datagrams left
 * in the sender, checking both ends of missing-packet recovery. Packets fed with a source context
 * act as received ones, and a gap among them must lead to a type-41 request once its delay has
 * passed. Packets fed with a null source are kept as sent ones, and a request queued at the
 * manager must bring them back out of the stream. Both need Connect and then PlainDatagramContext
 * before the first packet. Log texts and the resend counters tell apart outcomes that send the
 * same datagrams.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/MutualExclusionLock.h"
#include "manager/streams/MediaStream.h"
#include "tests/manager/MediaStreamTestSupport.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Times are in microseconds, so 100 * MS is the 100 ms a gap waits before it is requested.
constexpr uint64_t MS = 1000;
constexpr uint64_t T0 = 5000000;

// The type-41 requests among the datagrams, as (first, count).
std::vector<std::pair<uint32_t, uint32_t>> Requests(const std::vector<std::string>& Datagrams)
{
    std::vector<std::pair<uint32_t, uint32_t>> Found;
    for (const std::string& Bytes : Datagrams)
    {
        SParsedDatagram Parsed;
        SMediaResendRequest Request;
        // Datagrams that do not parse or carry another packet type are passed over, so media
        // packets may be mixed in. The checks below are non-fatal: a request with a wrong field is
        // still collected.
        if (ParseDatagram(Bytes, Parsed) && Parsed.m_Packet.GetResendRequest(Request))
        {
            EXPECT_EQ(static_cast<uint32_t>(STREAM_DEVICE), Request.m_uiDeviceId);
            EXPECT_EQ(emtVideo, Request.m_iMediaType);
            EXPECT_EQ(0, Request.m_iChannelIndex);
            Found.push_back({Request.m_uiFirstMissingSequence, Request.m_uiMissingCount});
        }
    }
    return Found;
}

// The media packet indexes among the datagrams, in the order they left.
std::vector<uint32_t> MediaIndexes(const std::vector<std::string>& Datagrams)
{
    std::vector<uint32_t> Indexes;
    for (const std::string& Bytes : Datagrams)
    {
        SParsedDatagram Parsed;
        SMediaPacketDescriptor Descriptor;
        if (ParseDatagram(Bytes, Parsed) && Parsed.m_Packet.GetMediaPacketInfo(Descriptor))
            Indexes.push_back(Descriptor.m_uiSequenceNumber);
    }
    return Indexes;
}

std::vector<uint32_t> Range(uint32_t uiFirst, uint32_t uiLast)
{
    // The counter has 64 bits because uiLast may be UINT32_MAX: a 32-bit one would wrap to 0 and
    // never end the loop. Range(58, 67) gives ten indexes, both ends included.
    std::vector<uint32_t> Indexes;
    for (uint64_t i = uiFirst; i <= uiLast; ++i)
        Indexes.push_back(static_cast<uint32_t>(i));
    return Indexes;
}

class MissingPacketRecoveryTest : public MediaStreamFixture
{
protected:
    // A request packet as the peer sends it, handed to the serving task as the dispatch does.
    void Request(uint32_t uiFirst, uint32_t uiCount)
    {
        SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptResendRequest);
        ASSERT_NE(nullptr, pPacket);
        SMediaResendRequest Request;
        Request.m_uiDeviceId = STREAM_DEVICE;
        Request.m_iMediaType = emtVideo;
        Request.m_iChannelIndex = 0;
        Request.m_uiFirstMissingSequence = uiFirst;
        Request.m_uiMissingCount = uiCount;
        ASSERT_TRUE(pPacket->CreateResendRequestPacket(Request));
        ASSERT_TRUE(m_Manager->QueueResendMissingPackets(m_Context.Get(), pPacket));
        // Runs the queued serving task without moving the clock, so the resent datagrams can be
        // read as soon as this returns.
        AdvanceAndRun(0);
    }
    // Packets uiFirst..uiLast kept by the stream (fed without a source, as the sending end keeps
    // what it sends).
    void KeepRange(uint32_t uiFirst, uint32_t uiLast)
    {
        // Here the counter has 32 bits, so uiLast must stay below UINT32_MAX.
        for (uint32_t i = uiFirst; i <= uiLast; ++i)
            ASSERT_TRUE(Feed(i, T0 + i * MS, nullptr));
    }
    // The third resend counter, a running total over the stream's life: it grows by one for a
    // request that could not be served whole, even when part of it was resent.
    uint32_t Unserved()
    {
        uint32_t auiCounters[3] = {};
        m_Stream->GetResendStatistics(&auiCounters[0], &auiCounters[1], &auiCounters[2], false);
        return auiCounters[2];
    }
};

TEST_F(MissingPacketRecoveryTest, AGapOverPlainDatagramsIsRequested100msLater)
{
    Connect();
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    Feed(1, T0, pSource);
    Feed(2, T0 + 40 * MS, pSource);
    Feed(4, T0 + 120 * MS, pSource);
    // 99 ms and then 1 ms more pin the delay from both sides: nothing before 100 ms, the request
    // for packet 3 exactly then.
    AdvanceAndRun(99 * MS);
    EXPECT_TRUE(Requests(m_Sender->Take()).empty());
    AdvanceAndRun(1 * MS);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{3, 1}}), Requests(m_Sender->Take()));
    // The late packet still comes out in its place: 4 was fed before 3 but is delivered after it.
    Feed(3, T0 + 80 * MS, pSource);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), Delivered());
}

TEST_F(MissingPacketRecoveryTest, APacketArrivingWithinThe100msSendsNoRequest)
{
    Connect();
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    Feed(1, T0, pSource);
    Feed(3, T0 + 80 * MS, pSource);
    Feed(2, T0 + 40 * MS, pSource);
    // Well past the 100 ms, so an empty result means the request was dropped and not merely still
    // waiting.
    AdvanceAndRun(200 * MS);
    EXPECT_TRUE(Requests(m_Sender->Take()).empty());
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), Delivered());
}

TEST_F(MissingPacketRecoveryTest, ADisconnectedConversationSendsNoRequest)
{
    Connect();
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    Feed(1, T0, pSource);
    Feed(3, T0 + 80 * MS, pSource);
    // Disconnected after the gap was seen but before its request is due.
    m_Context->Disconnect();
    AdvanceAndRun(200 * MS);
    EXPECT_TRUE(Requests(m_Sender->Take()).empty());
}

TEST_F(MissingPacketRecoveryTest, AGapOf60IsRequestedWholeAndServedForItsLast50)
{
    m_Manager->SetStatus(VideoStatus(100));
    Connect();
    CMessagingConnectionContext* pSource = PlainDatagramContext();
    Feed(1, T0, pSource);
    Feed(62, T0 + 62 * MS, pSource);
    AdvanceAndRun(100 * MS);
    // Between 1 and 62 the packets 2..61 are missing, 60 in all, asked for in one request. The
    // limit of 50 is applied where requests are served, as the next test shows.
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{2, 60}}), Requests(m_Sender->Take()));
    EXPECT_EQ(1, Logged("Missing many packets"));
}

// The serving end: the stream keeps what it sent; requests resend at most the last 50 of their
// range, whatever the range.
TEST_F(MissingPacketRecoveryTest, RequestsAreServedFromTheKeptPackets)
{
    m_Manager->SetStatus(VideoStatus(200));
    Connect({emstkMonitor, 4});
    // Room for all 131 packets of 1000..1130; at the capacity of 32 seen in the ring test they
    // would not fit.
    ASSERT_EQ(500, m_Stream->GetCapacity());
    PlainDatagramContext();
    KeepRange(1000, 1130);
    struct SCase
    {
        const char* m_szName;
        uint32_t m_uiFirst;
        uint32_t m_uiCount;
        std::vector<uint32_t> m_Resent;
        const char* m_szLogged;
    };
    // The last 50 of 120 from 1000 start at 1000 + 120 - 50 = 1070. "Exceeded" is expected when
    // the next kept packet lies beyond the range (1000 against 10..29), "not kept" when no kept
    // packet follows, as after 1130.
    const SCase Cases[] = {
        {"120 from 1000: the last 50", 1000, 120, Range(1070, 1119), nullptr},
        {"3 inside", 1010, 3, {1010, 1011, 1012}, nullptr},
        {"below the oldest", 10, 20, {}, "Exceeded last packet to resend"},
        {"above the newest", 2000, 5, {}, "Requested packet not kept"},
        {"running past the newest", 1128, 5, {1128, 1129, 1130}, "Requested packet not kept"},
        {"a range up to the largest index", 0xFFFFFFF0u, 0x10, {}, "Requested packet not kept"},
        // In 32 bits these would wrap and serve 1049..1098 and 1000..1049, which nobody asked for.
        {"the largest count", 1100, 0xFFFFFFFFu, {}, "Requested packet not kept"},
        {"a range past the largest index", 0xFFFFFF00u, 1306, {}, "Requested packet not kept"},
        {"nothing requested", 1000, 0, {}, nullptr},
    };
    uint32_t uiUnserved = 0;
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        // The log is counted afresh for each case, while the unserved total runs on through
        // uiUnserved.
        ClearLog();
        Request(Case.m_uiFirst, Case.m_uiCount);
        EXPECT_EQ(Case.m_Resent, MediaIndexes(m_Sender->Take()));
        if (Case.m_szLogged != nullptr)
        {
            EXPECT_EQ(1, Logged(Case.m_szLogged));
            ++uiUnserved;
        }
        EXPECT_EQ(uiUnserved, Unserved());
        if (!Case.m_Resent.empty())
        {
            EXPECT_EQ(1, Logged("Resending missing packets"));
        }
    }
}

// Kept packets round the end of the map's ring and at the top of the index range, with gaps.
TEST_F(MissingPacketRecoveryTest, RequestsAreServedRoundTheRingsEndAndAtTheTopOfTheRange)
{
    constexpr uint32_t TOP = UINT32_MAX;
    struct SCase
    {
        const char* m_szName;
        std::vector<uint32_t> m_Kept;
        uint32_t m_uiFirst;
        uint32_t m_uiCount;
        std::vector<uint32_t> m_Resent;
        const char* m_szLogged;
    };
    // With 32 places the ring starts over at multiples of 32, and 58..67 crosses 64. In the gap
    // case the range is 61..65: 61, 62 and 65 go out, then 66 lies past its end before five were
    // sent.
    const SCase Cases[] = {
        {"round the ring's end", Range(50, 80), 58, 10, Range(58, 67), nullptr},
        {"round the ring's end with a gap",
         {60, 61, 62, 65, 66, 67},
         61,
         5,
         {61, 62, 65},
         "Exceeded last packet to resend"},
        {"up to the top", Range(TOP - 20, TOP), TOP - 3, 4, Range(TOP - 3, TOP), nullptr},
        {"past the top", Range(TOP - 20, TOP), TOP - 2, 10, Range(TOP - 2, TOP), "Requested packet not kept"},
        {"a gap inside, then the range ends",
         {TOP - 20, TOP - 19, TOP - 17, TOP - 16, TOP - 15},
         TOP - 20,
         4,
         {TOP - 20, TOP - 19, TOP - 17},
         "Exceeded last packet to resend"},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        Connect({emstkMonitor, 4});
        ASSERT_EQ(32, m_Stream->GetCapacity());
        PlainDatagramContext();
        // Only the low 16 bits go into the time, so indexes near UINT32_MAX stay within about 66
        // seconds of T0.
        for (const uint32_t i : Case.m_Kept)
            ASSERT_TRUE(Feed(i, T0 + (i & 0xFFFF) * MS, nullptr));
        ClearLog();
        Request(Case.m_uiFirst, Case.m_uiCount);
        EXPECT_EQ(Case.m_Resent, MediaIndexes(m_Sender->Take()));
        EXPECT_EQ(Case.m_szLogged != nullptr ? 1u : 0u, Unserved());
        if (Case.m_szLogged != nullptr)
        {
            EXPECT_EQ(1, Logged(Case.m_szLogged));
        }
        // The target must be the one that takes the stream with it: the next case then connects a
        // new stream, whose unserved counter starts at 0. That is why 0 or 1 is expected above and
        // not a running total.
        bool bGone = false;
        bool bLast = false;
        m_Manager->GetMediaStreams()->DisconnectTarget({STREAM_DEVICE, emtVideo, 0}, {emstkMonitor, 4},
                                                       &bGone, &bLast);
        ASSERT_TRUE(bGone);
        m_Stream = nullptr;
        m_Context->Disconnect();
        m_Context = nullptr;
    }
}

TEST_F(MissingPacketRecoveryTest, PacketsBeingSentAreSkipped)
{
    Connect({emstkMonitor, 4});
    PlainDatagramContext();
    KeepRange(10, 11);
    // Fed apart from the ranges because m_pLastFed moves on with the next packet.
    ASSERT_TRUE(Feed(12, T0 + 12 * MS, nullptr));
    // Packet 12 is on its way out right now.
    SBinaryPacketFields* pBusy = m_pLastFed;
    KeepRange(13, 14);
    {
        // The status is changed under the packet's own lock, and the scope releases it before
        // Request runs the serving.
        CMutualExclusionLock Lock(pBusy->GetLock(), INFINITE_TIMEOUT);
        pBusy->m_ppsPoolStatus = eppsSendReserved;
    }
    Request(10, 5);
    // A busy packet is left out without ending the resend: 13 and 14 still follow.
    EXPECT_EQ((std::vector<uint32_t>{10, 11, 13, 14}), MediaIndexes(m_Sender->Take()));
    EXPECT_EQ(1, Logged("Binary packet not ready to resend"));
    CMutualExclusionLock Lock(pBusy->GetLock(), INFINITE_TIMEOUT);
    pBusy->m_ppsPoolStatus = eppsReserved;
}

TEST_F(MissingPacketRecoveryTest, AConversationThatCannotTakeDataResendsNothing)
{
    Connect({emstkMonitor, 4});
    PlainDatagramContext();
    KeepRange(10, 14);
    // Taken back only after the packets are kept, so the empty result comes from the conversation
    // and not from missing packets.
    m_Context->SetReadyReceived(false);
    Request(10, 5);
    EXPECT_TRUE(MediaIndexes(m_Sender->Take()).empty());
    EXPECT_EQ(1, Logged("No priority available to resend datagrams"));
}

TEST_F(MissingPacketRecoveryTest, AnUnknownConversationIsLoggedAndTheRequestGoesBack)
{
    Connect({emstkMonitor, 4});
    PlainDatagramContext();
    KeepRange(10, 14);
    // Counted after the kept packets have taken theirs, so the only difference Request could leave
    // is its own packet.
    const int iFree = m_Manager->GetPacketsPool()->GetAvailableCount();
    // m_Context still points to the conversation, so the request can name one the set no longer
    // holds.
    m_Manager->GetConnectionsSet()->DisconnectIfMember(m_Context.Get());
    Request(10, 5);
    EXPECT_TRUE(MediaIndexes(m_Sender->Take()).empty());
    EXPECT_EQ(1, Logged("Context not found for packets resending"));
    EXPECT_EQ(iFree, m_Manager->GetPacketsPool()->GetAvailableCount());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
