// The Data frame size two packet streams agree on over real datagram sockets: the largest both
// take where the route carries it, the standard frame with a peer that announces that (or
// nothing), and never more than the route's MTU. Both sides run on the test's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/protocol/stream/PacketStreamLoopback.h"
#include "tests/transport/NetworkNamespace.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Bytes of write k of a test, each with a value of its own.
std::string WriteBytes(size_t uiLength, size_t uiWrite)
{
    std::string Bytes(uiLength, '\0');
    for (size_t i = 0; i < uiLength; ++i)
        Bytes[i] = static_cast<char>((i * 31 + uiWrite * 7 + i / 251) & 0xFF);
    return Bytes;
}

// A client and a server stream on 127.0.0.1, polled in turn by the calling thread.
class CStreamPair
{
public:
    explicit CStreamPair(uint32_t uiMapSize = CBiPacketStream::DEFAULT_MAP_SIZE, int iPeerFrameSize = -1,
                         int iReceiveBufferBytes = SLoopbackSide::RECEIVE_BUFFER_BYTES)
        : m_Client("127.0.0.1", 0, uiMapSize, true, iReceiveBufferBytes)
        , m_Server("127.0.0.1", 0, uiMapSize, true, iReceiveBufferBytes)
    {
        // The server side plays a peer that announces iPeerFrameSize: its Start reaches the
        // client saying so, and it hears the same from the client.
        m_Server.m_pDelayLine->m_iStartFrameSize.store(iPeerFrameSize);
        m_Client.m_pDelayLine->m_iStartFrameSize.store(iPeerFrameSize);
        m_bReady = m_Client.m_iPort > 0 && m_Server.m_iPort > 0 && m_Client.Aim(m_Server.m_iPort, 0, 0, 1) &&
                   m_Server.Aim(m_Client.m_iPort, 0, 0, 2) &&
                   Client().Connect("127.0.0.1", false, m_Server.m_iPort, nullptr);
        for (int i = 0; m_bReady && i < 5000 && !(IsOpen(Client()) && IsOpen(Server())); ++i)
            PollBoth();
        m_bReady = m_bReady && IsOpen(Client()) && IsOpen(Server());
    }

    CBiPacketStream& Client() { return *m_Client.m_Endpoint.m_pStream; }
    CBiPacketStream& Server() { return *m_Server.m_Endpoint.m_pStream; }
    void PollBoth()
    {
        m_Client.Poll();
        m_Server.Poll();
    }
    // Writes each block in turn from one stream (waiting for room), reads on the other until all
    // arrived (with uiWritten bytes written before) or nothing moves for a long while; gives what
    // was read.
    std::string Move(CBiPacketStream& From, CBiPacketStream& To, const std::vector<std::string>& Writes,
                     size_t uiWritten = 0)
    {
        size_t uiTotal = uiWritten;
        for (const std::string& Write : Writes)
            uiTotal += Write.size();
        std::string Received;
        std::vector<char> Buffer(65536);
        size_t uiNext = 0;
        for (int iIdle = 0; iIdle < 20000 && Received.size() < uiTotal; ++iIdle)
        {
            while (uiNext < Writes.size() &&
                   From.Send(Writes[uiNext].data(), static_cast<int>(Writes[uiNext].size()), nullptr) > 0)
            {
                ++uiNext;
                iIdle = 0;
            }
            PollBoth();
            int iRead;
            while ((iRead = To.Receive(Buffer.data(), static_cast<int>(Buffer.size()))) > 0)
            {
                Received.append(Buffer.data(), static_cast<size_t>(iRead));
                iIdle = 0;
            }
        }
        return Received;
    }
    uint32_t LongestPayloadFrom(bool bClient)
    {
        return (bClient ? m_Client : m_Server).m_pDelayLine->m_uiLongestDataPayload.load();
    }
    uint32_t DataPacketsFrom(bool bClient)
    {
        return (bClient ? m_Client : m_Server).m_pDelayLine->m_uiDataPackets.load();
    }
    // Polls the client alone: what it sends arrives, but no acknowledgement comes back.
    void PollClient() { m_Client.Poll(); }

    bool m_bReady = false;

private:
    static bool IsOpen(CBiPacketStream& Stream) { return Stream.GetConnectionState() == ecsOpen; }

    SLoopbackSide m_Client;
    SLoopbackSide m_Server;
};

std::vector<std::string> Writes(const std::vector<size_t>& Lengths)
{
    std::vector<std::string> Blocks;
    for (size_t i = 0; i < Lengths.size(); ++i)
        Blocks.push_back(WriteBytes(Lengths[i], i));
    return Blocks;
}

std::string Joined(const std::vector<std::string>& Blocks)
{
    std::string All;
    for (const std::string& Block : Blocks)
        All += Block;
    return All;
}

// Writes of every awkward size around the frame sizes, and small ones that join a waiting packet.
const std::vector<size_t> AWKWARD_WRITES = {1,    1099, 1100, 1101, 1599,  1600,   1601,  7999,  8000,
                                            8001, 8011, 8012, 8013, 15999, 16000,  16001, 24001, 3,
                                            5,    7000, 999,  2,    65536, 100000, 1,     4000,  4000};

TEST(PacketStreamFrameSizeTest, OurStreamsAgreeOnTheLargeFrameAndMoveEveryWriteSizeIntactBothWays)
{
    CStreamPair Pair;
    ASSERT_TRUE(Pair.m_bReady) << "no loopback datagram sockets";
    // Loopback carries far more than the largest frame.
    EXPECT_EQ(CBiPacketStream::MAX_FRAME_SIZE, Pair.Client().GetPeerFrameSize());
    EXPECT_EQ(CBiPacketStream::MAX_FRAME_SIZE, Pair.Client().GetFrameSize());
    EXPECT_EQ(CBiPacketStream::MAX_FRAME_SIZE, Pair.Server().GetFrameSize());
    const std::vector<std::string> Blocks = Writes(AWKWARD_WRITES);
    EXPECT_EQ(Joined(Blocks), Pair.Move(Pair.Client(), Pair.Server(), Blocks));
    EXPECT_EQ(Joined(Blocks), Pair.Move(Pair.Server(), Pair.Client(), Blocks));
    EXPECT_EQ(CBiPacketStream::MAX_FRAME_SIZE, Pair.LongestPayloadFrom(true));
    EXPECT_EQ(CBiPacketStream::MAX_FRAME_SIZE, Pair.LongestPayloadFrom(false));
}

TEST(PacketStreamFrameSizeTest, SmallWritesJoinAWaitingLargePacketBeyondThePoolBuffer)
{
    // A window of 4 keeps packets waiting unsent, so the small writes join the last one, which
    // grows past the pool's usual buffer up to the frame.
    CStreamPair Pair(4);
    ASSERT_TRUE(Pair.m_bReady) << "no loopback datagram sockets";
    std::vector<size_t> Lengths(4, CBiPacketStream::MAX_FRAME_SIZE);
    for (int i = 0; i < 40; ++i)
        Lengths.push_back(97 + i * 13);
    const std::vector<std::string> Blocks = Writes(Lengths);
    EXPECT_EQ(Joined(Blocks), Pair.Move(Pair.Client(), Pair.Server(), Blocks));
    EXPECT_GT(Pair.Client().GetAppendedWrites(), 0u);
    EXPECT_EQ(CBiPacketStream::MAX_FRAME_SIZE, Pair.LongestPayloadFrom(true));
    EXPECT_EQ(0u, Pair.Server().GetStatistics().m_uiDroppedOversized);
}

struct SPeerCase
{
    // What the peer announces in its Start packet; the frame our side then sends.
    int m_iAnnounced;
    uint32_t m_uiFrame;
};

class PacketStreamStandardPeerTest : public ::testing::TestWithParam<SPeerCase>
{
};

TEST_P(PacketStreamStandardPeerTest, APeerAnnouncingTheStandardFrameGetsNoLargerDataEitherWay)
{
    const SPeerCase& Case = GetParam();
    CStreamPair Pair(CBiPacketStream::DEFAULT_MAP_SIZE, Case.m_iAnnounced);
    ASSERT_TRUE(Pair.m_bReady) << "no loopback datagram sockets";
    EXPECT_EQ(Case.m_uiFrame, Pair.Client().GetFrameSize());
    EXPECT_EQ(Case.m_uiFrame, Pair.Server().GetFrameSize());
    const std::vector<std::string> Blocks = Writes(AWKWARD_WRITES);
    EXPECT_EQ(Joined(Blocks), Pair.Move(Pair.Client(), Pair.Server(), Blocks));
    EXPECT_EQ(Joined(Blocks), Pair.Move(Pair.Server(), Pair.Client(), Blocks));
    EXPECT_EQ(Case.m_uiFrame, Pair.LongestPayloadFrom(true));
    EXPECT_EQ(Case.m_uiFrame, Pair.LongestPayloadFrom(false));
}

INSTANTIATE_TEST_SUITE_P(Announced, PacketStreamStandardPeerTest,
                         ::testing::Values(SPeerCase{0, 1100}, SPeerCase{1100, 1100}, SPeerCase{500, 500},
                                           SPeerCase{3000, 3000}));

struct SInFlightCase
{
    // What the server announces (-1: ours, which loopback carries whole) and the listeners'
    // socket receive buffer; the frame sent then, and the bytes that may fly.
    int m_iAnnounced;
    int m_iReceiveBuffer;
    uint32_t m_uiFrame;
    uint64_t m_uiInFlightBytes;
};

class PacketStreamInFlightBytesTest : public ::testing::TestWithParam<SInFlightCase>
{
};

// Unacknowledged, the client sends what its starting window lets fly, but never more bytes than a
// receiver's socket buffer holds (frames shrink where it holds few); its write queue follows; every
// byte then arrives.
TEST_P(PacketStreamInFlightBytesTest, LargeFramesFlyWithinTheByteLimit)
{
    const SInFlightCase& Case = GetParam();
    CStreamPair Pair(CBiPacketStream::DEFAULT_MAP_SIZE, Case.m_iAnnounced, Case.m_iReceiveBuffer);
    ASSERT_TRUE(Pair.m_bReady) << "no loopback datagram sockets";
    ASSERT_EQ(Case.m_uiFrame, Pair.Client().GetFrameSize());
    const uint32_t uiBound = static_cast<uint32_t>(Case.m_uiInFlightBytes / Case.m_uiFrame);
    const uint32_t uiExpected = std::min(Pair.Client().GetInFlightThreshold(), uiBound);
    const uint32_t uiBefore = Pair.DataPacketsFrom(true);
    std::vector<std::string> Blocks;
    for (int i = 0; i < 4000; ++i)
    {
        std::string Block = WriteBytes(65536, static_cast<size_t>(i));
        if (Pair.Client().Send(Block.data(), static_cast<int>(Block.size()), nullptr) <= 0)
            break;
        Blocks.push_back(std::move(Block));
        Pair.PollClient();
    }
    for (int i = 0; i < 100; ++i)
        Pair.PollClient();
    // Packets that timed out meanwhile (a slow machine) leave again, but fly no more.
    EXPECT_EQ(uiExpected, Pair.DataPacketsFrom(true) - uiBefore - Pair.Client().GetStatistics().m_uiResent);
    const uint32_t uiLargeFrames =
        static_cast<uint32_t>(CBiPacketStream::MAX_IN_FLIGHT_BYTES / Case.m_uiFrame);
    EXPECT_EQ(std::min(CBiPacketStream::DEFAULT_MAP_SIZE, uiLargeFrames / 3 * 4) * Case.m_uiFrame,
              static_cast<uint32_t>(Pair.Client().GetMaximumWriteQueueLength()));
    const std::string All = Joined(Blocks);
    EXPECT_EQ(All, Pair.Move(Pair.Client(), Pair.Server(), {}, All.size()));
}

INSTANTIATE_TEST_SUITE_P(Frames, PacketStreamInFlightBytesTest,
                         ::testing::Values(SInFlightCase{-1, 4 << 20, CBiPacketStream::MAX_FRAME_SIZE,
                                                         4 << 20},
                                           SInFlightCase{20000, 4 << 20, 20000, 4 << 20},
                                           SInFlightCase{3000, 4 << 20, 3000, 4 << 20},
                                           // The system reports twice the 128 KiB asked for.
                                           SInFlightCase{-1, 128 << 10, 2048, 128 << 10},
                                           SInFlightCase{1500, 128 << 10, 1500, 128 << 10},
                                           SInFlightCase{-1, 32 << 10, 1100, 32 << 10}));

// Inside a namespace whose loopback has the given MTU: the frame both sides send, the longest
// Data payload that left and whether every byte arrived.
std::string FramesOverLoopbackOfMtu(const char* szMtu)
{
    if (std::system((std::string("ip link set lo mtu ") + szMtu + " up >/dev/null 2>&1").c_str()) != 0)
        return "no link";
    CStreamPair Pair;
    if (!Pair.m_bReady)
        return "no session";
    const std::vector<std::string> Blocks = Writes({20000, 1, 9000, 3000, 70000});
    const bool bIntact = Pair.Move(Pair.Client(), Pair.Server(), Blocks) == Joined(Blocks) &&
                         Pair.Move(Pair.Server(), Pair.Client(), Blocks) == Joined(Blocks);
    return std::to_string(Pair.Client().GetFrameSize()) + " " + std::to_string(Pair.Server().GetFrameSize()) +
           " " + std::to_string(std::max(Pair.LongestPayloadFrom(true), Pair.LongestPayloadFrom(false))) +
           (bIntact ? " intact" : " damaged");
}

struct SMtuCase
{
    std::string (*m_pSteps)();
    const char* m_szExpected;
};

class PacketStreamPathMtuTest : public ::testing::TestWithParam<SMtuCase>
{
};

TEST_P(PacketStreamPathMtuTest, FramesStayWithinTheRoutesMtu)
{
    if (!CanMakeNetworkNamespace())
        GTEST_SKIP() << "needs root and network namespaces";
    EXPECT_EQ(GetParam().m_szExpected, RunInNetworkNamespace(GetParam().m_pSteps));
}

// The IPv4 (20), UDP (8) and Data (12) headers come off the MTU; routes up to an Ethernet frame
// keep the standard frame, which a 1,200-byte one still carries whole; the largest loopback MTU
// takes the largest datagram IPv4 carries.
INSTANTIATE_TEST_SUITE_P(
    Mtus, PacketStreamPathMtuTest,
    ::testing::Values(SMtuCase{[] { return FramesOverLoopbackOfMtu("1200"); }, "1100 1100 1100 intact"},
                      SMtuCase{[] { return FramesOverLoopbackOfMtu("1500"); }, "1100 1100 1100 intact"},
                      SMtuCase{[] { return FramesOverLoopbackOfMtu("1501"); }, "1461 1461 1461 intact"},
                      SMtuCase{[] { return FramesOverLoopbackOfMtu("4000"); }, "3960 3960 3960 intact"},
                      SMtuCase{[] { return FramesOverLoopbackOfMtu("9000"); }, "8960 8960 8960 intact"},
                      SMtuCase{[] { return FramesOverLoopbackOfMtu("65536"); }, "65495 65495 65495 intact"}));

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
