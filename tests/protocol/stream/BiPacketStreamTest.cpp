// The packet stream against a peer played by the test: the test crafts the peer's packets, hands
// them to the stream as a connection context would, runs the scheduler on a virtual clock and
// reads what the stream sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ByteOrder.h"
#include "protocol/stream/BiPacketStream.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/PacketStreamHarness.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// One sent datagram, decoded.
struct SSent
{
    uint32_t m_uiType = 0;
    uint8_t m_bySession = 0;
    uint32_t m_uiNumber = 0;
    uint32_t m_uiFrames = 0;
    uint32_t m_uiFrameSize = 0;
    uint32_t m_uiFlags = 0;
    std::string m_Payload;
    std::vector<uint32_t> m_Numbers;
};

SSent Decode(const std::string& Bytes)
{
    SBinaryPacketFields Packet;
    SSent Sent;
    if (Packet.Parse(reinterpret_cast<const uint8_t*>(Bytes.data()), static_cast<int32_t>(Bytes.size())) !=
        eppValid)
    {
        return Sent;
    }
    Sent.m_uiType = Packet.m_bptPacketType;
    Sent.m_bySession = Packet.m_byStreamSession;
    Sent.m_uiNumber = Packet.m_uiSequenceNumber;
    Sent.m_uiFrames = Packet.m_auiValues[0];
    Sent.m_uiFrameSize = Packet.m_auiValues[1];
    Sent.m_uiFlags = Packet.m_uiFlags;
    if (Packet.m_iPayloadLength > 0)
    {
        Sent.m_Payload.assign(reinterpret_cast<const char*>(Packet.m_pPayloadPtr),
                              static_cast<size_t>(Packet.m_iPayloadLength));
    }
    for (int32_t i = 0; i < Packet.m_iNumberListCount; ++i)
    {
        Sent.m_Numbers.push_back(Packet.GetNumberList32Item(i));
    }
    return Sent;
}

// A recording logger that runs a hook on the thread that logs a given text, while the logging code
// still holds whatever locks it logs under.
class CHookLogger : public CRecordingLogger
{
public:
    using CRecordingLogger::CRecordingLogger;
    void SetHook(std::string Text, std::function<void()> Hook)
    {
        m_Text = std::move(Text);
        m_Hook = std::move(Hook);
    }
    void Log(int iLevel, const char* szMessage) override
    {
        CRecordingLogger::Log(iLevel, szMessage);
        if (m_Hook && m_Text == szMessage)
        {
            m_Hook();
        }
    }

private:
    std::string m_Text;
    std::function<void()> m_Hook;
};

using CHookLoggerObject = AutoDeleteThreadObjectImpl<CHookLogger>;

// Ends the test binary when a step that must finish does not: a deadlock must fail, not hang the run.
void AbortUnlessReady(std::future<void>& Done, const char* szWhat)
{
    if (Done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    {
        std::fprintf(stderr, "FAILED: %s did not finish (deadlock)\n", szWhat);
        std::fflush(stderr);
        std::abort();
    }
}

class BiPacketStreamTest : public ::testing::Test
{
protected:
    BiPacketStreamTest()
        : m_pScheduler(new CHarnessSchedulerObject(&m_Clock))
        , m_pLogger(new CRecordingLoggerObject(ellDebug))
    {
    }

    ~BiPacketStreamTest() override { Drop(); }

    // A fresh client session with a window of 512 and the window's worth written: the starting
    // flight (384) has left, and the rest waits to be sent.
    void StartClientWithTheWindowFull()
    {
        Drop();
        Make(512);
        EstablishClient();
        const std::string Data(1100 * 512, 'r');
        ASSERT_EQ(Stream().Send(Data.data(), static_cast<int>(Data.size()), nullptr),
                  static_cast<int>(Data.size()));
        ASSERT_EQ(Sent().size(), 384u);
    }

    // Ends the stream made last, if any, so that a test can make another.
    void Drop()
    {
        if (m_pEndpoint != nullptr)
        {
            m_pEndpoint->m_pStream->Disconnect();
        }
        m_pScheduler->AbortAll();
        delete m_pEndpoint;
        m_pEndpoint = nullptr;
    }

    SStreamEndpoint& Make(uint32_t uiMapSize = CBiPacketStream::DEFAULT_MAP_SIZE, int32_t iPoolSize = 2048)
    {
        m_pEndpoint = new SStreamEndpoint(&m_Clock, m_pScheduler.Get(), uiMapSize, iPoolSize);
        m_pEndpoint->m_pStream->SetLogger(m_pLogger.Get());
        return *m_pEndpoint;
    }
    CBiPacketStream& Stream() { return *m_pEndpoint->m_pStream; }

    // Runs every task due now (and those they queue with no delay).
    void RunDue()
    {
        for (int i = 0; i < 1000; ++i)
        {
            int64_t iToNext = -1;
            if (!m_pScheduler->PollAndGetTimeToNext(&iToNext) || iToNext > 0)
            {
                return;
            }
        }
    }
    void Advance(uint64_t uiMicroseconds)
    {
        m_Clock.m_uiNow += uiMicroseconds;
        RunDue();
    }
    std::vector<SSent> Sent()
    {
        std::vector<SSent> Decoded;
        for (const std::string& Bytes : m_pEndpoint->m_pSender->Take())
        {
            Decoded.push_back(Decode(Bytes));
        }
        return Decoded;
    }
    static std::vector<uint32_t> Types(const std::vector<SSent>& Sent)
    {
        std::vector<uint32_t> Result;
        for (const SSent& Packet : Sent)
        {
            Result.push_back(Packet.m_uiType);
        }
        return Result;
    }

    // A packet from the peer, as bytes.
    static std::string Build(uint32_t uiType, uint8_t bySession, uint32_t uiNumber = 0,
                             const std::string& Payload = "", uint32_t uiFrames = 0, uint32_t uiFrameSize = 0,
                             uint32_t uiFlags = 0, const std::vector<uint32_t>& Numbers = {})
    {
        SBinaryPacketFields Packet;
        Packet.m_bptPacketType = static_cast<EBinaryPacketType>(uiType);
        Packet.m_byStreamSession = bySession;
        Packet.m_uiSequenceNumber = uiNumber;
        Packet.m_auiValues[0] = uiFrames;
        Packet.m_auiValues[1] = uiFrameSize;
        Packet.m_uiFlags = uiFlags;
        Packet.m_pPayloadPtr = reinterpret_cast<const uint8_t*>(Payload.data());
        Packet.m_iPayloadLength = static_cast<int32_t>(Payload.size());
        Packet.m_iNumberListCount = static_cast<int32_t>(Numbers.size());
        Packet.m_pNumberList32 = Numbers.data();
        EXPECT_TRUE(Packet.CreatePacketFromInfo());
        return std::string(reinterpret_cast<const char*>(Packet.m_pPacketStart),
                           static_cast<size_t>(Packet.m_iPacketLength));
    }
    void Deliver(const std::string& Bytes)
    {
        DispatchStreamPacket(*m_pEndpoint, reinterpret_cast<const uint8_t*>(Bytes.data()),
                             static_cast<int32_t>(Bytes.size()));
    }

    // A server-role stream that accepted session 7 from a peer with the given features.
    void EstablishServer(uint32_t uiPeerFeatures = 3, uint32_t uiPeerFrames = 0, uint32_t uiPeerFrameSize = 0)
    {
        Deliver(Build(ebptStreamClientStart, 7, 0, "", uiPeerFrames, uiPeerFrameSize));
        Deliver(Build(ebptStreamFeatures, 7, 0, "", 0, 0, uiPeerFeatures));
        RunDue();
        Sent();
    }
    // A client-role stream whose Server Start arrived.
    void EstablishClient(uint32_t uiPeerFeatures = 3)
    {
        ASSERT_TRUE(Stream().Connect("127.0.0.1", false, 12655, nullptr));
        RunDue();
        Deliver(Build(ebptStreamServerStart, Stream().GetSession(), 0, "", 512, 1100));
        Deliver(Build(ebptStreamFeatures, Stream().GetSession(), 0, "", 0, 0, uiPeerFeatures));
        RunDue();
        Sent();
        ASSERT_EQ(Stream().GetConnectionState(), ecsOpen);
    }
    std::string ReadAll()
    {
        std::string Result;
        char Buffer[4096];
        for (int i = 0; i < 1000; ++i)
        {
            const int iRead = Stream().Receive(Buffer, sizeof(Buffer));
            if (iRead <= 0)
            {
                break;
            }
            Result.append(Buffer, static_cast<size_t>(iRead));
        }
        return Result;
    }
    size_t CountLogged(const std::string& Text)
    {
        size_t uiCount = 0;
        for (const auto& Message : m_pLogger->Messages())
        {
            uiCount += Message.m_sText.find(Text) != std::string::npos ? 1 : 0;
        }
        return uiCount;
    }

    CVirtualClock m_Clock;
    CStickyPtr<CHarnessScheduler> m_pScheduler;
    CStickyPtr<CRecordingLogger> m_pLogger;
    SStreamEndpoint* m_pEndpoint = nullptr;
};

TEST_F(BiPacketStreamTest, NewStreamIsClosedServerWithFixedAnswers)
{
    Make();
    EXPECT_TRUE(Stream().IsServerRole());
    EXPECT_EQ(Stream().GetConnectionState(), ecsClosed);
    EXPECT_EQ(Stream().GetLocalPort(), 0);
    EXPECT_EQ(Stream().GetReadQueueState(), erqsOpenNothingSignalled);
    EXPECT_EQ(Stream().GetAvailableWriteQueueLength(), 0);
    EXPECT_EQ(Stream().GetMaximumWriteQueueLength(), 512 * 1100);
    EXPECT_EQ(Stream().GetInFlightThreshold(), 384u);
    EXPECT_EQ(Stream().GetOldestQueuedDataTime(), 0u);
    EXPECT_EQ(Stream().GetLastRoundTripTime(), 500000u);
    EXPECT_EQ(Stream().Send("abc", 3, nullptr), 0);
    EXPECT_FALSE(Stream().IsNearCounterWrap());
    EXPECT_TRUE(Stream().HasReceiveTimeoutElapsed(0));
    // Nothing heard yet starts no clock, so no time-out has run.
    Advance(100000000);
    EXPECT_FALSE(Stream().HasReceiveTimeoutElapsed(1));
}

TEST_F(BiPacketStreamTest, ClientStartsRepeatEveryTwoSecondsUntilServerStart)
{
    Make();
    const uint8_t byBefore = Stream().GetSession();
    ASSERT_TRUE(Stream().Connect("127.0.0.1", false, 12655, nullptr));
    EXPECT_EQ(Stream().GetSession(), static_cast<uint8_t>(byBefore + 1));
    EXPECT_FALSE(Stream().IsServerRole());
    EXPECT_EQ(Stream().GetConnectionState(), ecsConnecting);
    RunDue();
    std::vector<SSent> First = Sent();
    ASSERT_EQ(First.size(), 1u);
    EXPECT_EQ(First[0].m_uiType, ebptStreamClientStart);
    EXPECT_EQ(First[0].m_bySession, Stream().GetSession());
    EXPECT_EQ(First[0].m_uiFrames, 512u);
    // The largest frame this side takes.
    EXPECT_EQ(First[0].m_uiFrameSize, CBiPacketStream::MAX_FRAME_SIZE);
    Advance(1999999);
    EXPECT_TRUE(Sent().empty());
    Advance(1);
    EXPECT_EQ(Types(Sent()), std::vector<uint32_t>{ebptStreamClientStart});

    // A Server Start of an older session changes nothing.
    Deliver(Build(ebptStreamServerStart, static_cast<uint8_t>(Stream().GetSession() - 1), 0, "", 64, 500));
    EXPECT_EQ(Stream().GetConnectionState(), ecsConnecting);
    EXPECT_EQ(CountLogged("Invalid session for server start packet"), 1u);

    Deliver(Build(ebptStreamServerStart, Stream().GetSession(), 0, "", 64, 500));
    EXPECT_EQ(Stream().GetConnectionState(), ecsOpen);
    EXPECT_EQ(Stream().GetPeerWindow(), 64u);
    EXPECT_EQ(Stream().GetPeerFrameSize(), 500u);
    // The in-flight threshold stays three quarters of the own window on the client side.
    EXPECT_EQ(Stream().GetInFlightThreshold(), 384u);
    EXPECT_EQ(Stream().GetMaximumWriteQueueLength(), 64 * 500);
    RunDue();
    std::vector<SSent> Answer = Sent();
    ASSERT_EQ(Answer.size(), 1u);
    EXPECT_EQ(Answer[0].m_uiType, ebptStreamFeatures);
    EXPECT_EQ(Answer[0].m_uiFlags, 3u);
    Advance(10000000);
    EXPECT_TRUE(Sent().empty()) << "no Client Start after the Server Start";
}

TEST_F(BiPacketStreamTest, ConnectNeedsAValidSender)
{
    Make();
    m_pEndpoint->m_pSender->m_bValid = false;
    EXPECT_FALSE(Stream().Connect("127.0.0.1", false, 12655, nullptr));
    EXPECT_EQ(Stream().GetConnectionState(), ecsClosed);
}

TEST_F(BiPacketStreamTest, ServerAcceptsClientStartAndTakesPeerParameters)
{
    Make();
    Deliver(Build(ebptStreamClientStart, 42, 0, "", 100, 700));
    EXPECT_EQ(Stream().GetConnectionState(), ecsOpen);
    EXPECT_EQ(Stream().GetSession(), 42);
    EXPECT_EQ(Stream().GetPeerWindow(), 100u);
    EXPECT_EQ(Stream().GetPeerFrameSize(), 700u);
    EXPECT_EQ(Stream().GetInFlightThreshold(), 75u);
    RunDue();
    std::vector<SSent> Answer = Sent();
    ASSERT_EQ(Answer.size(), 2u);
    EXPECT_EQ(Answer[0].m_uiType, ebptStreamServerStart);
    EXPECT_EQ(Answer[0].m_bySession, 42);
    EXPECT_EQ(Answer[0].m_uiFrames, 512u);
    EXPECT_EQ(Answer[0].m_uiFrameSize, CBiPacketStream::MAX_FRAME_SIZE);
    EXPECT_EQ(Answer[1].m_uiType, ebptStreamFeatures);

    // Zero means the default frame size and the own window.
    Deliver(Build(ebptStreamClientStart, 43, 0, "", 0, 0));
    EXPECT_EQ(Stream().GetPeerWindow(), 512u);
    EXPECT_EQ(Stream().GetPeerFrameSize(), 1100u);
    EXPECT_EQ(Stream().GetSession(), 43);
}

TEST_F(BiPacketStreamTest, StartPacketsOfTheWrongRoleAreAnsweredWithEnd)
{
    Make();
    ASSERT_TRUE(Stream().Connect("127.0.0.1", false, 12655, nullptr));
    RunDue();
    Sent();
    Deliver(Build(ebptStreamClientStart, 99, 0, "", 512, 1100));
    RunDue();
    std::vector<SSent> ClientAnswer = Sent();
    ASSERT_FALSE(ClientAnswer.empty());
    EXPECT_EQ(ClientAnswer[0].m_uiType, ebptStreamEnd);
    EXPECT_EQ(ClientAnswer[0].m_bySession, 99);
    EXPECT_EQ(Stream().GetConnectionState(), ecsConnecting);

    Drop();
    Make();
    Deliver(Build(ebptStreamServerStart, 12, 0, "", 512, 1100));
    RunDue();
    std::vector<SSent> ServerAnswer = Sent();
    ASSERT_EQ(ServerAnswer.size(), 1u);
    EXPECT_EQ(ServerAnswer[0].m_uiType, ebptStreamEnd);
    EXPECT_EQ(ServerAnswer[0].m_bySession, 12);
    EXPECT_EQ(Stream().GetConnectionState(), ecsClosed);
}

TEST_F(BiPacketStreamTest, ServerAnswersDataOutsideItsSessionWithReset)
{
    Make();
    // Not established yet.
    Deliver(Build(ebptStreamData, 5, 0, "hello"));
    RunDue();
    std::vector<SSent> Answer = Sent();
    ASSERT_EQ(Answer.size(), 1u);
    EXPECT_EQ(Answer[0].m_uiType, ebptStreamReset);
    EXPECT_EQ(Answer[0].m_bySession, 5);

    EstablishServer();
    const size_t uiLoggedBefore = CountLogged("Invalid session for data packet");
    Deliver(Build(ebptStreamData, 8, 0, "stale"));
    RunDue();
    Answer = Sent();
    ASSERT_EQ(Answer.size(), 1u);
    EXPECT_EQ(Answer[0].m_uiType, ebptStreamReset);
    EXPECT_EQ(Answer[0].m_bySession, 8);
    EXPECT_EQ(ReadAll(), "");
    EXPECT_EQ(CountLogged("Invalid session for data packet"), uiLoggedBefore + 1);
}

TEST_F(BiPacketStreamTest, OutOfOrderDataIsReadInNumberOrder)
{
    Make();
    EstablishServer();
    for (uint32_t i = 0; i < 5; ++i)
    {
        Deliver(Build(ebptStreamData, 7, i, std::string(1, static_cast<char>('a' + i))));
    }
    EXPECT_EQ(ReadAll(), "abcde");
    ASSERT_EQ(Stream().GetExpectedNumber(), 5u);

    bool bKeep = false, bData = false, bReadable = false;
    auto Feed = [&](uint32_t uiNumber, const std::string& Payload)
    {
        SBinaryPacketFields* pPacket = m_pEndpoint->m_pManager->AllocateBinaryPacket(ebptNone);
        std::string Bytes = Build(ebptStreamData, 7, uiNumber, Payload);
        EXPECT_EQ(pPacket->Parse(reinterpret_cast<const uint8_t*>(Bytes.data()),
                                 static_cast<int32_t>(Bytes.size())),
                  eppValid);
        EXPECT_TRUE(Stream().HandleDataPacket(pPacket, &bKeep, &bData, &bReadable));
        if (!bKeep)
        {
            pPacket->ReturnToPool();
        }
    };
    Feed(5, "five ");
    EXPECT_TRUE(bReadable);
    EXPECT_EQ(Stream().GetReadQueueState(), erqsOpenDataSignalled);
    Feed(7, "seven");
    EXPECT_TRUE(bData);
    EXPECT_FALSE(bReadable);
    EXPECT_EQ(Stream().GetAvailableReadQueueLength(), 5);
    Feed(6, "six ");
    EXPECT_EQ(Stream().GetAvailableReadQueueLength(), 14);
    // A small buffer reads across packet boundaries.
    char Buffer[3];
    std::string Read;
    for (int i = 0; i < 20; ++i)
    {
        const int iRead = Stream().Receive(Buffer, sizeof(Buffer));
        if (iRead <= 0)
            break;
        Read.append(Buffer, static_cast<size_t>(iRead));
    }
    EXPECT_EQ(Read, "five six seven");
    EXPECT_EQ(Stream().GetExpectedNumber(), 8u);
    EXPECT_EQ(Stream().GetReceiveMapCount(), 0u);
    EXPECT_EQ(Stream().GetReadQueueState(), erqsOpenNothingSignalled);
}

TEST_F(BiPacketStreamTest, DataLongerThanTheFrameWeTakeIsDroppedUnacknowledged)
{
    Make();
    EstablishServer();
    Deliver(Build(ebptStreamData, 7, 0, std::string(CBiPacketStream::MAX_FRAME_SIZE + 1, 'o')));
    RunDue();
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Stream().GetReceiveMapCount(), 0u);
    EXPECT_EQ(Stream().GetStatistics().m_uiDroppedOversized, 1u);
    const std::string Largest(CBiPacketStream::MAX_FRAME_SIZE, 'L');
    Deliver(Build(ebptStreamData, 7, 0, Largest));
    EXPECT_EQ(ReadAll(), Largest);
}

TEST_F(BiPacketStreamTest, WithoutAKnownRouteTheStandardFrameIsSentWhateverThePeerTakes)
{
    Make();
    // The harness's sender tells no route, as a sender without a socket of its own.
    EstablishServer(3, 0, CBiPacketStream::MAX_FRAME_SIZE);
    EXPECT_EQ(Stream().GetPeerFrameSize(), CBiPacketStream::MAX_FRAME_SIZE);
    EXPECT_EQ(Stream().GetFrameSize(), CBiPacketStream::STANDARD_FRAME_SIZE);
    EXPECT_EQ(Stream().GetMaximumWriteQueueLength(), 512 * 1100);
    std::string Data(2500, 'f');
    ASSERT_EQ(Stream().Send(Data.data(), 2500, nullptr), 2500);
    std::vector<SSent> Out = Sent();
    ASSERT_EQ(Out.size(), 3u);
    EXPECT_EQ(Out[0].m_Payload.size(), 1100u);
    EXPECT_EQ(Out[1].m_Payload.size(), 1100u);
    EXPECT_EQ(Out[2].m_Payload.size(), 300u);
}

TEST_F(BiPacketStreamTest, DataBeyondTheWindowIsDroppedAndOldDataAcknowledgedAgain)
{
    Make(16);
    EstablishServer();
    // At the expected number plus the window: dropped, no acknowledgement.
    Deliver(Build(ebptStreamData, 7, 16, "far"));
    // Near the top of the number range: the window's end must not wrap.
    Deliver(Build(ebptStreamData, 7, 0xFFFFFFFFu, "top"));
    RunDue();
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Stream().GetReceiveMapCount(), 0u);
    EXPECT_EQ(Stream().GetStatistics().m_uiDroppedBeyondWindow, 2u);

    Deliver(Build(ebptStreamData, 7, 15, "last"));
    EXPECT_EQ(Stream().GetReceiveMapCount(), 1u);
    Deliver(Build(ebptStreamData, 7, 0, "x"));
    EXPECT_EQ(ReadAll(), "x");
    Deliver(Build(ebptStreamData, 7, 0, "x"));
    Deliver(Build(ebptStreamData, 7, 15, "last"));
    EXPECT_EQ(Stream().GetStatistics().m_uiDuplicates, 2u);
    RunDue();
    std::vector<SSent> Acks = Sent();
    ASSERT_EQ(Acks.size(), 1u);
    EXPECT_EQ(Acks[0].m_uiType, ebptStreamMultiAck);
    EXPECT_EQ(Acks[0].m_Numbers, (std::vector<uint32_t>{15, 0, 0, 15}));
    EXPECT_EQ(ReadAll(), "");
}

TEST_F(BiPacketStreamTest, PeerWithoutMultiAckGetsOneAckPerPacket)
{
    Make();
    EstablishServer(0);
    Deliver(Build(ebptStreamData, 7, 0, "a"));
    Deliver(Build(ebptStreamData, 7, 1, "b"));
    Deliver(Build(ebptStreamData, 7, 1, "b"));
    RunDue();
    std::vector<SSent> Acks = Sent();
    // The repeated number is acknowledged once: its task was still queued.
    ASSERT_EQ(Acks.size(), 2u);
    EXPECT_EQ(Acks[0].m_uiType, ebptStreamAck);
    EXPECT_EQ(Acks[1].m_uiType, ebptStreamAck);
    EXPECT_EQ(Acks[0].m_uiNumber + Acks[1].m_uiNumber, 1u);
    EXPECT_EQ(Acks[0].m_bySession, 7);
}

// The acknowledgement tasks and the end run under the send lock and lower their task counts there:
// a lock this thread holds is not taken again (each relock writes an error line per packet).
TEST_F(BiPacketStreamTest, AcknowledgementsAliveAndTheEndTakeNoLockTwice)
{
    CProcessLoggerScope Relocks(ellDebug);
    // A peer with one acknowledgement per packet, then one with multi-acknowledgements and alive.
    for (const uint32_t uiFeatures : {0u, 3u})
    {
        Drop();
        Make();
        EstablishServer(uiFeatures);
        for (uint32_t i = 0; i < 20; ++i)
            Deliver(Build(ebptStreamData, 7, i, "p"));
        RunDue();
        EXPECT_EQ(ReadAll().size(), 20u);
        Advance(60000000);
        Deliver(Build(ebptStreamEnd, 7));
        RunDue();
    }
    for (const auto& Message : Relocks->Messages())
        EXPECT_EQ(Message.m_sText.find("Thread Relocking Error"), std::string::npos) << Message.m_sText;
}

TEST_F(BiPacketStreamTest, OneMultiAckPerPassAndAtMostTwoHundredNumbers)
{
    Make(512);
    EstablishServer();
    for (uint32_t i = 0; i < 201; ++i)
    {
        Deliver(Build(ebptStreamData, 7, i, "p"));
    }
    EXPECT_EQ(CountLogged("Too many stream acknowledge packet numbers"), 1u);
    RunDue();
    std::vector<SSent> Acks = Sent();
    ASSERT_EQ(Acks.size(), 1u);
    EXPECT_EQ(Acks[0].m_uiType, ebptStreamMultiAck);
    ASSERT_EQ(Acks[0].m_Numbers.size(), 200u);
    EXPECT_EQ(Acks[0].m_Numbers.front(), 0u);
    EXPECT_EQ(Acks[0].m_Numbers.back(), 199u);
    EXPECT_EQ(Stream().GetAckListPeak(), 200u);
    EXPECT_EQ(ReadAll().size(), 201u);
}

TEST_F(BiPacketStreamTest, WriteIsCutIntoFramesAndSmallWritesJoinAnUnsentPacket)
{
    Make();
    EstablishServer();
    // The first send fails, so the write's packets wait unsent in the send map.
    m_pEndpoint->m_pSender->m_iFailSends = 1;
    std::string Data(2500, 'd');
    EXPECT_EQ(Stream().Send(Data.data(), 2500, nullptr), 2500);
    EXPECT_EQ(Stream().GetNextSendNumber(), 3u);
    EXPECT_EQ(Stream().GetSendMapCount(), 3u);
    EXPECT_EQ(Stream().GetStatistics().m_uiQueuedNotSent, 3u);
    EXPECT_EQ(Stream().GetCurrentWriteQueueLength(), 2500);
    EXPECT_TRUE(Sent().empty());
    std::string Small(200, 's');
    EXPECT_EQ(Stream().Send(Small.data(), 200, nullptr), 200);
    EXPECT_EQ(Stream().GetNextSendNumber(), 3u);
    EXPECT_EQ(Stream().GetAppendedWrites(), 1u);
    EXPECT_EQ(Stream().GetCurrentWriteQueueLength(), 2700);
    // The resend task, first due after twice the initial round trip, sends what waits.
    Advance(1000000);
    std::vector<SSent> Out = Sent();
    ASSERT_EQ(Out.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(Out[i].m_uiType, ebptStreamData);
        EXPECT_EQ(Out[i].m_uiNumber, i);
    }
    EXPECT_EQ(Out[0].m_Payload, std::string(1100, 'd'));
    EXPECT_EQ(Out[1].m_Payload, std::string(1100, 'd'));
    EXPECT_EQ(Out[2].m_Payload, std::string(300, 'd') + Small);
    EXPECT_EQ(Stream().GetStatistics().m_uiQueuedNotSent, 0u);
    EXPECT_EQ(Stream().GetStatistics().m_uiResent, 0u);
}

struct SJoinCase
{
    const char* m_szName;
    size_t m_uiFirst;
    // Whether the first write's packets wait unsent (its first send fails).
    bool m_bFirstWaits;
    size_t m_uiSecond;
    uint32_t m_uiMapSize;
    int32_t m_iPoolSize;
    bool m_bSecondTaken;
    // The Data payloads that leave, in order.
    std::vector<size_t> m_Payloads;
};

class BiPacketStreamJoinTest : public BiPacketStreamTest, public ::testing::WithParamInterface<SJoinCase>
{
};

TEST_P(BiPacketStreamJoinTest, AWriteFillsTheLastPacketWhileThatWaitsUnsentOrLeavesItAsItWas)
{
    const SJoinCase& Case = GetParam();
    Make(Case.m_uiMapSize, Case.m_iPoolSize);
    EstablishServer();
    if (Case.m_bFirstWaits)
    {
        m_pEndpoint->m_pSender->m_iFailSends = 1;
    }
    std::string First(Case.m_uiFirst, 'f');
    std::string Second(Case.m_uiSecond, 's');
    for (size_t i = 0; i < Second.size(); ++i)
    {
        Second[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(Stream().Send(First.data(), static_cast<int>(First.size()), nullptr),
              static_cast<int>(First.size()));
    const uint32_t uiAppendedBefore = Stream().GetAppendedWrites();
    EXPECT_EQ(Stream().Send(Second.data(), static_cast<int>(Second.size()), nullptr),
              Case.m_bSecondTaken ? static_cast<int>(Second.size()) : 0);
    const std::string Expected = First + (Case.m_bSecondTaken ? Second : std::string());
    EXPECT_EQ(Stream().GetCurrentWriteQueueLength(), static_cast<int>(Expected.size()));
    const bool bJoined = Case.m_bSecondTaken && Case.m_bFirstWaits && Case.m_uiFirst % 1100 != 0;
    EXPECT_EQ(Stream().GetAppendedWrites() - uiAppendedBefore, bJoined ? 1u : 0u);
    // What left at once; what waits goes with the resend task, first due after twice the initial
    // round trip (packets that left are not due again by then).
    std::vector<SSent> Out = Sent();
    if (Case.m_bFirstWaits)
    {
        Advance(1000000);
        Out = Sent();
    }
    std::vector<size_t> Payloads;
    std::string Bytes;
    for (const SSent& Packet : Out)
    {
        if (Packet.m_uiType == ebptStreamData)
        {
            EXPECT_EQ(Packet.m_uiNumber, Payloads.size());
            Payloads.push_back(Packet.m_Payload.size());
            Bytes += Packet.m_Payload;
        }
    }
    EXPECT_EQ(Case.m_Payloads, Payloads);
    EXPECT_TRUE(Expected == Bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, BiPacketStreamJoinTest,
    ::testing::Values(
        SJoinCase{"FillsTheLastAndGoesOn", 2500, true, 2000, 512, 2048, true, {1100, 1100, 1100, 1100, 100}},
        SJoinCase{"FillsTheLastExactly", 2500, true, 800, 512, 2048, true, {1100, 1100, 1100}},
        SJoinCase{"LastIsFull", 2200, true, 500, 512, 2048, true, {1100, 1100, 500}},
        SJoinCase{"LastHasLeft", 2500, false, 2000, 512, 2048, true, {1100, 1100, 300, 1100, 900}},
        // The rest finds no room in the window, or no packets in the pool: the write is refused
        // whole and the last packet leaves as it was.
        SJoinCase{"RestRefusedByTheWindow", 2500, true, 3000, 4, 2048, false, {1100, 1100, 300}},
        SJoinCase{"RestRefusedByThePool", 2500, true, 800 + 1100 * 10, 512, 8, false, {1100, 1100, 300}}),
    [](const ::testing::TestParamInfo<SJoinCase>& Info) { return std::string(Info.param.m_szName); });

TEST_F(BiPacketStreamTest, FullWindowRefusesWholeWritesAndWarnsOnce)
{
    Make(4);
    EstablishServer();
    std::string Data(3300, 'w');
    ASSERT_EQ(Stream().Send(Data.data(), 3300, nullptr), 3300);
    EXPECT_EQ(Stream().GetSendMapCount(), 3u);
    EXPECT_EQ(Stream().GetAvailableWriteQueueLength(), 1100);
    EXPECT_EQ(Stream().Send(Data.data(), 2200, nullptr), 0);
    EXPECT_EQ(Stream().Send(Data.data(), 2200, nullptr), 0);
    EXPECT_EQ(CountLogged("Not enough local resources to send packets in a stream"), 1u);
    EXPECT_EQ(Stream().Send(Data.data(), 1100, nullptr), 1100);
    EXPECT_EQ(Stream().GetAvailableWriteQueueLength(), 0);
    EXPECT_EQ(Stream().Send(Data.data(), 1100, nullptr), 0);
    EXPECT_EQ(CountLogged("Not enough local resources to send packets in a stream"), 2u);
}

TEST_F(BiPacketStreamTest, EmptyPoolRefusesWritesWithNothingTaken)
{
    Make(512, 8);
    EstablishServer();
    const int iFree = m_pEndpoint->m_pManager->GetAvailableBinaryPackets();
    std::string Data(1100 * 20, 'g');
    EXPECT_EQ(Stream().Send(Data.data(), static_cast<int>(Data.size()), nullptr), 0);
    EXPECT_EQ(m_pEndpoint->m_pManager->GetAvailableBinaryPackets(), iFree);
    EXPECT_EQ(Stream().GetSendMapCount(), 0u);
    EXPECT_EQ(CountLogged("Not enough global resources to send packets in a stream"), 1u);
    EXPECT_EQ(Stream().GetAvailableWriteQueueLength(), iFree * 1100);
}

TEST_F(BiPacketStreamTest, LargeWriteTakesAllItsPacketsAtOnceOrNone)
{
    Make(512, 400);
    EstablishServer();
    std::string Data(1100 * 300, 'L');
    ASSERT_EQ(Stream().Send(Data.data(), static_cast<int>(Data.size()), nullptr),
              static_cast<int>(Data.size()));
    EXPECT_EQ(Stream().GetNextSendNumber(), 300u);
    EXPECT_EQ(Stream().GetSendMapCount(), 300u);
    EXPECT_EQ(Sent().size(), 300u);
    // 200 more than the pool still lends: refused whole, nothing kept.
    const int iFree = m_pEndpoint->m_pManager->GetAvailableBinaryPackets();
    ASSERT_LT(iFree, 200);
    EXPECT_EQ(Stream().Send(Data.data(), 1100 * 200, nullptr), 0);
    EXPECT_EQ(m_pEndpoint->m_pManager->GetAvailableBinaryPackets(), iFree);
    EXPECT_EQ(Stream().GetNextSendNumber(), 300u);
}

TEST_F(BiPacketStreamTest, AcknowledgementsFreePacketsAndMeasureRoundTrips)
{
    Make();
    EstablishClient();
    std::string Data(2200, 'r');
    ASSERT_EQ(Stream().Send(Data.data(), 2200, nullptr), 2200);
    EXPECT_EQ(Types(Sent()), (std::vector<uint32_t>{ebptStreamData, ebptStreamData}));
    Advance(30000);
    EXPECT_EQ(Stream().GetOldestQueuedDataTime(), 30000u);
    EXPECT_GE(Stream().GetLastRoundTripTime(), 30000u);

    bool bEmpty = false, bAcked = false, bWritable = false;
    SBinaryPacketFields* pAck = m_pEndpoint->m_pManager->AllocateBinaryPacket(ebptNone);
    std::string Bytes = Build(ebptStreamAck, Stream().GetSession(), 0);
    pAck->Parse(reinterpret_cast<const uint8_t*>(Bytes.data()), static_cast<int32_t>(Bytes.size()));
    EXPECT_TRUE(Stream().HandleAckPacket(pAck, &bEmpty, &bAcked, &bWritable));
    pAck->ReturnToPool();
    EXPECT_FALSE(bEmpty);
    EXPECT_TRUE(bAcked);
    EXPECT_TRUE(bWritable);
    EXPECT_EQ(Stream().GetLastRoundTripTime(), 30000u);
    EXPECT_EQ(Stream().GetSmallestRoundTrip(), 30000u);
    EXPECT_EQ(Stream().GetCurrentWriteQueueLength(), 1100);

    // Packet 1 is lost: resent when the resend task planned at the write comes (twice the
    // initial round trip), then acknowledged without a sample.
    Advance(969999);
    EXPECT_TRUE(Sent().empty());
    Advance(1);
    std::vector<SSent> Resent = Sent();
    ASSERT_EQ(Resent.size(), 1u);
    EXPECT_EQ(Resent[0].m_uiNumber, 1u);
    EXPECT_EQ(Stream().GetStatistics().m_uiResent, 1u);
    Advance(5000);
    Deliver(Build(ebptStreamMultiAck, Stream().GetSession(), 0, "", 0, 0, 0, {1, 77}));
    EXPECT_TRUE(Stream().IsSendMapEmpty());
    EXPECT_EQ(Stream().GetLastRoundTripTime(), 30000u) << "a resent packet gives no sample";
    EXPECT_EQ(Stream().GetStatistics().m_uiRoundTripSamples, 1u);
    EXPECT_EQ(Stream().GetStatistics().m_uiUnknownAcks, 1u);
    EXPECT_EQ(Stream().GetCurrentWriteQueueLength(), 0);
    EXPECT_EQ(Stream().GetOldestQueuedDataTime(), 0u);
    Advance(10000000);
    EXPECT_TRUE(Sent().empty()) << "nothing left to resend";
}

TEST_F(BiPacketStreamTest, ResendsBackOffUpToFiveSeconds)
{
    Make();
    EstablishClient();
    ASSERT_EQ(Stream().Send("lost", 4, nullptr), 4);
    Sent();
    std::vector<uint64_t> Times;
    for (int i = 0; i < 2000 && Times.size() < 10; ++i)
    {
        Advance(50000);
        if (!Sent().empty())
        {
            Times.push_back(m_Clock.m_uiNow);
        }
    }
    ASSERT_EQ(Times.size(), 10u);
    EXPECT_EQ(Times[0], 1000000u + 1000000u) << "first resend after twice the initial round trip";
    uint64_t uiLastGap = 0;
    for (size_t i = 1; i < Times.size(); ++i)
    {
        const uint64_t uiGap = Times[i] - Times[i - 1];
        EXPECT_GE(uiGap, uiLastGap);
        EXPECT_LE(uiGap, 5000000u + 50000u);
        uiLastGap = uiGap;
    }
    EXPECT_GE(uiLastGap, 5000000u - 50000u);
    EXPECT_GT(Stream().GetSendsSinceHeard(), 5u);
    // Any word from the peer clears the count.
    Deliver(Build(ebptStreamMultiAck, Stream().GetSession(), 0, "", 0, 0, 0, {0}));
    EXPECT_EQ(Stream().GetSendsSinceHeard(), 0u);
}

TEST_F(BiPacketStreamTest, PacketsBeyondTheInFlightThresholdWaitForAcknowledgements)
{
    Make(8);
    EstablishClient();
    std::string Data(1100 * 8, 'q');
    // 6 of 8 may be in flight.
    ASSERT_EQ(Stream().Send(Data.data(), 1100 * 6, nullptr), 1100 * 6);
    EXPECT_EQ(Sent().size(), 6u);
    ASSERT_EQ(Stream().Send(Data.data(), 1100 * 2, nullptr), 1100 * 2);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Stream().GetStatistics().m_uiQueuedNotSent, 2u);
    Deliver(Build(ebptStreamMultiAck, Stream().GetSession(), 0, "", 0, 0, 0, {0, 1}));
    RunDue();
    RunDue();
    std::vector<SSent> Released = Sent();
    for (int i = 0; i < 3 && Released.size() < 2; ++i)
    {
        Advance(0);
        std::vector<SSent> More = Sent();
        Released.insert(Released.end(), More.begin(), More.end());
    }
    ASSERT_EQ(Released.size(), 2u);
    EXPECT_EQ(Released[0].m_uiNumber, 6u);
    EXPECT_EQ(Released[1].m_uiNumber, 7u);
    EXPECT_EQ(Stream().GetStatistics().m_uiQueuedNotSent, 0u);
}

TEST_F(BiPacketStreamTest, MalformedAndForeignAcknowledgementsChangeNothing)
{
    Make();
    EstablishClient();
    ASSERT_EQ(Stream().Send("keep", 4, nullptr), 4);
    Sent();
    // Another session.
    Deliver(Build(ebptStreamAck, static_cast<uint8_t>(Stream().GetSession() + 1), 0));
    Deliver(Build(ebptStreamMultiAck, static_cast<uint8_t>(Stream().GetSession() + 1), 0, "", 0, 0, 0, {0}));
    EXPECT_EQ(Stream().GetSendMapCount(), 1u);
    EXPECT_EQ(CountLogged("Invalid session for packet acknowledge"), 1u);
    EXPECT_EQ(CountLogged("Invalid session for multi-packet acknowledge"), 1u);
    // More numbers than a Multi-Ack may carry.
    std::vector<uint32_t> Many(201, 0);
    Deliver(Build(ebptStreamMultiAck, Stream().GetSession(), 0, "", 0, 0, 0, Many));
    EXPECT_EQ(Stream().GetSendMapCount(), 1u);
    // Cut short: the parser refuses it before the stream sees it.
    std::string Short = Build(ebptStreamMultiAck, Stream().GetSession(), 0, "", 0, 0, 0, {0, 1});
    Short.resize(Short.size() - 2);
    Deliver(Short);
    EXPECT_EQ(Stream().GetSendMapCount(), 1u);
    // Unknown numbers are counted only.
    Deliver(Build(ebptStreamAck, Stream().GetSession(), 0xFFFFFFFFu));
    EXPECT_EQ(Stream().GetSendMapCount(), 1u);
    EXPECT_EQ(Stream().GetStatistics().m_uiUnknownAcks, 1u);
}

TEST_F(BiPacketStreamTest, EndResetAndAlive)
{
    Make();
    EstablishServer();
    // Alive of the session: accepted, and the packet stays the caller's.
    bool bNotUsed = false;
    SBinaryPacketFields* pAlive = m_pEndpoint->m_pManager->AllocateBinaryPacket(ebptNone);
    std::string Bytes = Build(ebptStreamAlive, 7);
    pAlive->Parse(reinterpret_cast<const uint8_t*>(Bytes.data()), static_cast<int32_t>(Bytes.size()));
    EXPECT_TRUE(Stream().HandleAlivePacket(pAlive, &bNotUsed));
    EXPECT_TRUE(bNotUsed);
    pAlive->ReturnToPool();
    // Alive of another session: the server answers with a Reset of that session.
    Deliver(Build(ebptStreamAlive, 9));
    RunDue();
    std::vector<SSent> Answer = Sent();
    ASSERT_EQ(Answer.size(), 1u);
    EXPECT_EQ(Answer[0].m_uiType, ebptStreamReset);
    EXPECT_EQ(Answer[0].m_bySession, 9);

    // The peer offers Alive packets.
    EXPECT_TRUE(Stream().ScheduleAlivePacket());
    EXPECT_TRUE(Stream().ScheduleAlivePacket());
    RunDue();
    EXPECT_EQ(Types(Sent()), std::vector<uint32_t>{ebptStreamAlive}) << "one pending at a time";

    EXPECT_FALSE(Stream().HandleEndPacket(8));
    EXPECT_EQ(Stream().GetConnectionState(), ecsOpen);
    EXPECT_TRUE(Stream().HandleEndPacket(7));
    EXPECT_EQ(Stream().GetConnectionState(), ecsClosed);
}

TEST_F(BiPacketStreamTest, AliveNeedsThePeersFeature)
{
    Make();
    EstablishServer(0);
    EXPECT_FALSE(Stream().ScheduleAlivePacket());
    RunDue();
    EXPECT_TRUE(Sent().empty());
}

TEST_F(BiPacketStreamTest, DisconnectSendsEndAndReconnectStartsANewSession)
{
    Make();
    EstablishClient();
    ASSERT_EQ(Stream().Send("pending", 7, nullptr), 7);
    Sent();
    const uint8_t bySession = Stream().GetSession();
    EXPECT_EQ(Stream().Reconnect(), errConnecting);
    EXPECT_EQ(Stream().GetSession(), static_cast<uint8_t>(bySession + 1));
    EXPECT_EQ(Stream().GetConnectionState(), ecsConnecting);
    EXPECT_EQ(Stream().GetSendMapCount(), 0u);
    EXPECT_EQ(Stream().GetNextSendNumber(), 0u);
    RunDue();
    EXPECT_EQ(Types(Sent()), std::vector<uint32_t>{ebptStreamClientStart});

    Stream().Disconnect();
    std::vector<SSent> End = Sent();
    ASSERT_EQ(End.size(), 1u);
    EXPECT_EQ(End[0].m_uiType, ebptStreamEnd);
    EXPECT_EQ(End[0].m_bySession, Stream().GetSession());
    EXPECT_EQ(Stream().GetConnectionState(), ecsClosed);
    EXPECT_EQ(CountLogged("Disconnecting packet stream."), 1u);
    Advance(10000000);
    EXPECT_TRUE(Sent().empty());
    // A second Disconnect does nothing.
    Stream().Disconnect();
    EXPECT_TRUE(Sent().empty());
}

TEST_F(BiPacketStreamTest, ReceiveTimeoutCountsFromTheFirstDataOfEachAcknowledgedPass)
{
    Make();
    EstablishServer();
    Advance(2000000);
    EXPECT_TRUE(Stream().HasReceiveTimeoutElapsed(1000000));
    Deliver(Build(ebptStreamData, 7, 0, "a"));
    EXPECT_FALSE(Stream().HasReceiveTimeoutElapsed(1));
    // While the pass's acknowledgement waits, the clock reads once: it runs from the first packet.
    m_Clock.m_uiNow += 600;
    Deliver(Build(ebptStreamData, 7, 1, "b"));
    EXPECT_TRUE(Stream().HasReceiveTimeoutElapsed(500));
    EXPECT_FALSE(Stream().HasReceiveTimeoutElapsed(600));
    // Once it went out, the next packet restarts the clock.
    RunDue();
    EXPECT_EQ(Sent().size(), 1u);
    m_Clock.m_uiNow += 600;
    Deliver(Build(ebptStreamData, 7, 2, "c"));
    EXPECT_FALSE(Stream().HasReceiveTimeoutElapsed(1));
    EXPECT_EQ(ReadAll(), "abc");
}

TEST_F(BiPacketStreamTest, ReceiveTimeoutFollowsTheLastValidPacket)
{
    Make();
    EstablishServer();
    EXPECT_FALSE(Stream().HasReceiveTimeoutElapsed(1000000));
    Advance(1000000);
    EXPECT_FALSE(Stream().HasReceiveTimeoutElapsed(1000000));
    Advance(1);
    EXPECT_TRUE(Stream().HasReceiveTimeoutElapsed(1000000));
    // A foreign-session packet does not count as hearing from the peer.
    Deliver(Build(ebptStreamData, 3, 0, "x"));
    EXPECT_TRUE(Stream().HasReceiveTimeoutElapsed(1000000));
    Deliver(Build(ebptStreamData, 7, 0, "x"));
    EXPECT_FALSE(Stream().HasReceiveTimeoutElapsed(1000000));
}

TEST_F(BiPacketStreamTest, WindowIsKeptWithinWhatAStartPacketCarries)
{
    Make(0xFFFF + 10);
    EXPECT_EQ(Stream().GetOwnWindow(), 0xFFFFu);
    EXPECT_EQ(Stream().GetInFlightThreshold(), 0xFFFFu * 3 / 4);
    EstablishClient();
    EXPECT_FALSE(Stream().IsNearCounterWrap());
}

TEST_F(BiPacketStreamTest, ClearReturnsEveryPacketToThePool)
{
    Make();
    const int iFree = m_pEndpoint->m_pManager->GetAvailableBinaryPackets();
    EstablishServer();
    Deliver(Build(ebptStreamData, 7, 3, "held"));
    std::string Data(5000, 'z');
    ASSERT_EQ(Stream().Send(Data.data(), 5000, nullptr), 5000);
    EXPECT_LT(m_pEndpoint->m_pManager->GetAvailableBinaryPackets(), iFree);
    Deliver(Build(ebptStreamEnd, 7));
    RunDue();
    EXPECT_EQ(m_pEndpoint->m_pManager->GetAvailableBinaryPackets(), iFree);
}

// Numbers of the data packets among sent datagrams.
std::vector<uint32_t> DataNumbers(const std::vector<SSent>& Sent)
{
    std::vector<uint32_t> Numbers;
    for (const SSent& Packet : Sent)
    {
        if (Packet.m_uiType == ebptStreamData)
        {
            Numbers.push_back(Packet.m_uiNumber);
        }
    }
    return Numbers;
}

TEST_F(BiPacketStreamTest, NothingLeavesAtOrBeyondThePeersWindowAboveTheLowestUnacknowledged)
{
    Make();
    // The peer's receiver keeps 8 packets: it drops what lies 8 or more above what it expects.
    EstablishServer(3, 8);
    ASSERT_EQ(Stream().GetInFlightThreshold(), 6u);
    std::string Data(1100 * 7, 'w');
    ASSERT_EQ(Stream().Send(Data.data(), 1100 * 6, nullptr), 1100 * 6);
    EXPECT_EQ(DataNumbers(Sent()), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    // Packet 0 is lost; the others arrive and show it, so it is sent again. One packet is in
    // flight, but the peer still expects 0.
    Deliver(Build(ebptStreamMultiAck, 7, 0, "", 0, 0, 0, {1, 2, 3, 4, 5}));
    RunDue();
    EXPECT_EQ(DataNumbers(Sent()), std::vector<uint32_t>{0});
    ASSERT_EQ(Stream().Send(Data.data(), 1100 * 7, nullptr), 1100 * 7);
    RunDue();
    EXPECT_EQ(DataNumbers(Sent()), (std::vector<uint32_t>{6, 7})) << "8 and above would be dropped unread";
    // Once 0 is acknowledged the window moves on to 6 .. 13, with at most 6 in flight.
    Deliver(Build(ebptStreamMultiAck, 7, 0, "", 0, 0, 0, {0}));
    RunDue();
    EXPECT_EQ(DataNumbers(Sent()), (std::vector<uint32_t>{8, 9, 10, 11}));
    Deliver(Build(ebptStreamMultiAck, 7, 0, "", 0, 0, 0, {6, 7, 8, 9, 10, 11}));
    RunDue();
    EXPECT_EQ(DataNumbers(Sent()), (std::vector<uint32_t>{12}));
    EXPECT_EQ(Stream().GetStatistics().m_uiResent, 1u);
}

TEST_F(BiPacketStreamTest, WindowOfOneStillSends)
{
    // Our own window of 1 is raised to the smallest that leaves a packet in flight.
    Make(1);
    EXPECT_EQ(Stream().GetOwnWindow(), 2u);
    EXPECT_EQ(Stream().GetInFlightThreshold(), 1u);
    // A peer that keeps one packet gets one at a time.
    EstablishServer(3, 1);
    EXPECT_EQ(Stream().GetInFlightThreshold(), 1u);
    std::string Data(1100, 'o');
    ASSERT_EQ(Stream().Send(Data.data(), 1100, nullptr), 1100);
    EXPECT_EQ(DataNumbers(Sent()), std::vector<uint32_t>{0});
    EXPECT_EQ(Stream().Send(Data.data(), 1100, nullptr), 0) << "the peer has room for one";
    Deliver(Build(ebptStreamMultiAck, 7, 0, "", 0, 0, 0, {0}));
    ASSERT_EQ(Stream().Send(Data.data(), 1100, nullptr), 1100);
    EXPECT_EQ(DataNumbers(Sent()), std::vector<uint32_t>{1});
    Deliver(Build(ebptStreamMultiAck, 7, 0, "", 0, 0, 0, {1}));
    EXPECT_TRUE(Stream().IsSendMapEmpty());
}

TEST_F(BiPacketStreamTest, LateDuplicateClientStartDoesNotRestartALiveSession)
{
    Make();
    EstablishServer();
    // Before any data a repeated Client Start (our Server Start was lost) is answered again.
    Deliver(Build(ebptStreamClientStart, 7));
    RunDue();
    EXPECT_EQ(Types(Sent()), (std::vector<uint32_t>{ebptStreamServerStart, ebptStreamFeatures}));
    Deliver(Build(ebptStreamFeatures, 7, 0, "", 0, 0, 3));
    Advance(50000);
    Deliver(Build(ebptStreamData, 7, 0, "ab"));
    Deliver(Build(ebptStreamData, 7, 1, "cd"));
    RunDue();
    Sent();
    EXPECT_EQ(ReadAll(), "abcd");
    // A copy of the first Client Start arrives late, while data flows.
    Advance(300000);
    Deliver(Build(ebptStreamClientStart, 7));
    RunDue();
    EXPECT_TRUE(DataNumbers(Sent()).empty());
    EXPECT_EQ(Stream().GetConnectionState(), ecsOpen);
    EXPECT_EQ(Stream().GetExpectedNumber(), 2u);
    Deliver(Build(ebptStreamData, 7, 2, "ef"));
    EXPECT_EQ(ReadAll(), "ef");
    // A client that really restarted drew the same session byte: its Client Starts come every
    // 2 s and nothing else; the next one after a quiet spell starts the session anew.
    RunDue();
    Sent();
    Advance(CBiPacketStream::CLIENT_START_INTERVAL);
    Deliver(Build(ebptStreamClientStart, 7));
    RunDue();
    EXPECT_EQ(Types(Sent()), (std::vector<uint32_t>{ebptStreamServerStart, ebptStreamFeatures}));
    EXPECT_EQ(Stream().GetExpectedNumber(), 0u);
    Deliver(Build(ebptStreamData, 7, 0, "new"));
    EXPECT_EQ(ReadAll(), "new");
}

TEST_F(BiPacketStreamTest, ResendTimerIsSmoothedFlooredAndBacksOffExponentially)
{
    Make();
    EstablishClient();
    const uint8_t bySession = Stream().GetSession();
    // A sample of 20 ms, then one of 30 ms: SRTT 20, RTTVAR 10, then SRTT 21.25, RTTVAR 10.
    ASSERT_EQ(Stream().Send("a", 1, nullptr), 1);
    Advance(20000);
    Deliver(Build(ebptStreamMultiAck, bySession, 0, "", 0, 0, 0, {0}));
    EXPECT_EQ(Stream().GetSmoothedRoundTrip(), 20000u);
    EXPECT_EQ(Stream().GetResendTimeout(), 20000u + 4 * 10000u);
    ASSERT_EQ(Stream().Send("b", 1, nullptr), 1);
    Advance(30000);
    Deliver(Build(ebptStreamMultiAck, bySession, 0, "", 0, 0, 0, {1}));
    EXPECT_EQ(Stream().GetSmoothedRoundTrip(), 21250u);
    EXPECT_EQ(Stream().GetResendTimeout(), 21250u + 4 * 10000u);
    // Samples of a few microseconds, as on loopback, end at the floor, not at a few microseconds.
    for (uint32_t i = 2; i < 40; ++i)
    {
        ASSERT_EQ(Stream().Send("c", 1, nullptr), 1);
        Advance(14);
        Deliver(Build(ebptStreamMultiAck, bySession, 0, "", 0, 0, 0, {i}));
    }
    EXPECT_EQ(Stream().GetResendTimeout(), CBiPacketStream::MIN_RESEND_DELAY);
    EXPECT_EQ(Stream().GetLastRoundTripTime(), 14u);
    Sent();
    // A packet that is never acknowledged is resent after the time-out, then after twice, four
    // times and eight times as long.
    ASSERT_EQ(Stream().Send("lost", 4, nullptr), 4);
    Sent();
    const uint64_t uiStart = m_Clock.m_uiNow;
    std::vector<uint64_t> Gaps;
    uint64_t uiLast = uiStart;
    for (int i = 0; i < 2000 && Gaps.size() < 4; ++i)
    {
        Advance(1000);
        if (!Sent().empty())
        {
            Gaps.push_back(m_Clock.m_uiNow - uiLast);
            uiLast = m_Clock.m_uiNow;
        }
    }
    const uint64_t uiTimeout = CBiPacketStream::MIN_RESEND_DELAY;
    EXPECT_EQ(Gaps, (std::vector<uint64_t>{uiTimeout, 2 * uiTimeout, 4 * uiTimeout, 8 * uiTimeout}));
    // Karn's rule: the acknowledgement of a resent packet is no sample.
    Deliver(Build(ebptStreamMultiAck, bySession, 0, "", 0, 0, 0, {40}));
    EXPECT_EQ(Stream().GetResendTimeout(), CBiPacketStream::MIN_RESEND_DELAY);
    EXPECT_EQ(Stream().GetLastRoundTripTime(), 14u);
    EXPECT_TRUE(Stream().IsSendMapEmpty());
}

TEST_F(BiPacketStreamTest, PacketOvertakenByAcknowledgedOnesIsResentWithoutWaitingForTheTimer)
{
    Make();
    EstablishClient();
    const uint8_t bySession = Stream().GetSession();
    std::string Data(1100 * 5, 'l');
    ASSERT_EQ(Stream().Send(Data.data(), 1100 * 5, nullptr), 1100 * 5);
    Sent();
    Advance(20000);
    // 1 was lost: the acknowledgements of 2 .. 4, sent after it, show it.
    Deliver(Build(ebptStreamMultiAck, bySession, 0, "", 0, 0, 0, {0, 2, 3, 4}));
    RunDue();
    EXPECT_EQ(DataNumbers(Sent()), std::vector<uint32_t>{1});
    EXPECT_EQ(Stream().GetStatistics().m_uiResent, 1u);
    // A packet sent after the last acknowledged one is not taken for lost.
    ASSERT_EQ(Stream().Send(Data.data(), 1100, nullptr), 1100);
    Sent();
    Advance(1000);
    Deliver(Build(ebptStreamMultiAck, bySession, 0, "", 0, 0, 0, {1}));
    RunDue();
    EXPECT_TRUE(Sent().empty());
}

TEST_F(BiPacketStreamTest, PacketsThatLeaveTogetherGoInOneBatchAndAFailedOneWaitsWithThoseAfterIt)
{
    Make(64);
    EstablishClient();
    m_pEndpoint->m_pSender->TakeBatchSizes();
    std::string Data(1100 * 10, 'b');
    for (size_t i = 0; i < Data.size(); ++i)
    {
        Data[i] = static_cast<char>('a' + i / 1100);
    }
    // The fourth datagram of the write fails: three leave, the rest wait unsent, in order.
    m_pEndpoint->m_pSender->m_iSucceedFirst = 3;
    m_pEndpoint->m_pSender->m_iFailSends = 1;
    ASSERT_EQ(Stream().Send(Data.data(), static_cast<int>(Data.size()), nullptr),
              static_cast<int>(Data.size()));
    EXPECT_EQ(m_pEndpoint->m_pSender->TakeBatchSizes(), std::vector<int>{10});
    std::vector<SSent> Out = Sent();
    ASSERT_EQ(Out.size(), 3u);
    EXPECT_EQ(Stream().GetStatistics().m_uiQueuedNotSent, 7u);
    EXPECT_EQ(Stream().GetStatistics().m_uiResent, 0u);
    // The acknowledgement of the three lets the resend run send the seven at once.
    Deliver(Build(ebptStreamMultiAck, Stream().GetSession(), 0, "", 0, 0, 0, {0, 1, 2}));
    RunDue();
    EXPECT_EQ(m_pEndpoint->m_pSender->TakeBatchSizes(), std::vector<int>{7});
    std::vector<SSent> Rest = Sent();
    ASSERT_EQ(Rest.size(), 7u);
    for (uint32_t i = 0; i < 7; ++i)
    {
        EXPECT_EQ(Rest[i].m_uiNumber, 3 + i);
        EXPECT_EQ(Rest[i].m_Payload, std::string(1100, static_cast<char>('d' + i)));
    }
    EXPECT_EQ(Stream().GetStatistics().m_uiQueuedNotSent, 0u);
    EXPECT_EQ(Stream().GetStatistics().m_uiResent, 0u);
    EXPECT_EQ(Stream().GetSendsSinceHeard(), 7u);
    std::vector<uint32_t> Numbers;
    for (uint32_t i = 3; i < 10; ++i)
    {
        Numbers.push_back(i);
    }
    Deliver(Build(ebptStreamMultiAck, Stream().GetSession(), 0, "", 0, 0, 0, Numbers));
    EXPECT_TRUE(Stream().IsSendMapEmpty());
    EXPECT_EQ(Stream().GetCurrentWriteQueueLength(), 0);
}

TEST_F(BiPacketStreamTest, ResendRunThatFailsMidBatchKeepsTheUnsentForLater)
{
    Make(64);
    EstablishClient();
    std::string Data(1100 * 6, 'r');
    // The whole write fails at once and waits; its first resend run fails at the third.
    m_pEndpoint->m_pSender->m_iFailSends = 1;
    ASSERT_EQ(Stream().Send(Data.data(), static_cast<int>(Data.size()), nullptr),
              static_cast<int>(Data.size()));
    EXPECT_TRUE(Sent().empty());
    m_pEndpoint->m_pSender->TakeBatchSizes();
    m_pEndpoint->m_pSender->m_iSucceedFirst = 2;
    m_pEndpoint->m_pSender->m_iFailSends = 1;
    Advance(1000000);
    EXPECT_EQ(m_pEndpoint->m_pSender->TakeBatchSizes(), std::vector<int>{6});
    std::vector<SSent> Out = Sent();
    ASSERT_EQ(Out.size(), 2u);
    EXPECT_EQ(Out[0].m_uiNumber, 0u);
    EXPECT_EQ(Out[1].m_uiNumber, 1u);
    EXPECT_EQ(Stream().GetStatistics().m_uiQueuedNotSent, 4u);
    EXPECT_EQ(Stream().GetSendsSinceHeard(), 2u);
    // Once the two are acknowledged, the four go together, in order, as first sends.
    Deliver(Build(ebptStreamMultiAck, Stream().GetSession(), 0, "", 0, 0, 0, {0, 1}));
    RunDue();
    EXPECT_EQ(m_pEndpoint->m_pSender->TakeBatchSizes(), std::vector<int>{4});
    Out = Sent();
    ASSERT_EQ(Out.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(Out[i].m_uiNumber, 2 + i);
    }
    EXPECT_EQ(Stream().GetStatistics().m_uiQueuedNotSent, 0u);
    EXPECT_EQ(Stream().GetStatistics().m_uiResent, 0u);
}

TEST_F(BiPacketStreamTest, MultiAcksListTheLatestNumbersAgainBehindTheNewOnes)
{
    Make(512);
    EstablishServer();
    for (uint32_t i = 0; i < 3; ++i)
    {
        Deliver(Build(ebptStreamData, 7, i, "p"));
    }
    RunDue();
    std::vector<SSent> Acks = Sent();
    ASSERT_EQ(Acks.size(), 1u);
    EXPECT_EQ(Acks[0].m_Numbers, (std::vector<uint32_t>{0, 1, 2}));
    // A lost Multi-Ack costs the peer nothing: the next one lists its numbers again.
    Deliver(Build(ebptStreamData, 7, 3, "p"));
    RunDue();
    Acks = Sent();
    ASSERT_EQ(Acks.size(), 1u);
    EXPECT_EQ(Acks[0].m_Numbers, (std::vector<uint32_t>{3, 2, 1, 0}));
    // Only the latest ones, and never more than a Multi-Ack carries.
    for (uint32_t i = 4; i < 4 + CBiPacketStream::MAX_ACK_NUMBERS; ++i)
    {
        Deliver(Build(ebptStreamData, 7, i, "p"));
    }
    RunDue();
    Acks = Sent();
    ASSERT_EQ(Acks.size(), 1u);
    ASSERT_EQ(Acks[0].m_Numbers.size(), CBiPacketStream::MAX_ACK_NUMBERS);
    EXPECT_EQ(Acks[0].m_Numbers.front(), 4u);
    EXPECT_EQ(Acks[0].m_Numbers.back(), 4u + CBiPacketStream::MAX_ACK_NUMBERS - 1);
    Deliver(Build(ebptStreamData, 7, 204, "p"));
    RunDue();
    Acks = Sent();
    ASSERT_EQ(Acks.size(), 1u);
    ASSERT_EQ(Acks[0].m_Numbers.size(), 1u + CBiPacketStream::ACK_HISTORY);
    EXPECT_EQ(Acks[0].m_Numbers[0], 204u);
    EXPECT_EQ(Acks[0].m_Numbers[1], 203u);
    EXPECT_EQ(Acks[0].m_Numbers.back(), 204u - CBiPacketStream::ACK_HISTORY);
    // Numbers listed again are known no more to the sender; they change nothing there.
    EXPECT_EQ(ReadAll().size(), 205u);
}

TEST_F(BiPacketStreamTest, AcknowledgementsOfNewDataPutTheTimeOutOff)
{
    Make(64);
    EstablishClient();
    // A first round trip of 20 ms: the time-out becomes 60 ms.
    ASSERT_EQ(Stream().Send("x", 1, nullptr), 1);
    Sent();
    Advance(20000);
    Deliver(Build(ebptStreamMultiAck, Stream().GetSession(), 0, "", 0, 0, 0, {0}));
    ASSERT_EQ(Stream().GetResendTimeout(), 60000u);
    std::string Data(1100 * 10, 't');
    ASSERT_EQ(Stream().Send(Data.data(), static_cast<int>(Data.size()), nullptr),
              static_cast<int>(Data.size()));
    EXPECT_EQ(Sent().size(), 10u);
    // The path slows down: one packet acknowledged every 50 ms, each later than the time-out
    // of those sent with it, but each within a time-out of the one before.
    for (uint32_t i = 1; i <= 5; ++i)
    {
        for (int j = 0; j < 50; ++j)
        {
            Advance(1000);
        }
        Deliver(Build(ebptStreamMultiAck, Stream().GetSession(), 0, "", 0, 0, 0, {i}));
        RunDue();
    }
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Stream().GetStatistics().m_uiResent, 0u);
    // Once they stop, the rest times out.
    for (int j = 0; j < 1000 && Stream().GetStatistics().m_uiResent == 0; ++j)
    {
        Advance(1000);
    }
    std::vector<SSent> Resent = Sent();
    ASSERT_EQ(Resent.size(), 5u);
    EXPECT_EQ(Resent.front().m_uiNumber, 6u);
    EXPECT_EQ(Resent.back().m_uiNumber, 10u);
}

TEST_F(BiPacketStreamTest, DataLeavesPacedAtTheMeasuredDeliveryRateInBurstsOfBoundedSize)
{
    Make(512);
    EstablishClient();
    // Before anything is measured nothing is paced: as many as may be in flight leave at once,
    // the rest waits for room.
    std::string Data(1100 * 400, 'v');
    ASSERT_EQ(Stream().Send(Data.data(), static_cast<int>(Data.size()), nullptr),
              static_cast<int>(Data.size()));
    EXPECT_EQ(Sent().size(), 384u);
    // The peer acknowledges them 20 ms later at 10 per ms: 100 us per packet.
    Advance(20000);
    for (uint32_t i = 0; i < 400; i += 10)
    {
        std::vector<uint32_t> Numbers;
        for (uint32_t j = i; j < i + 10; ++j)
        {
            Numbers.push_back(j);
        }
        Deliver(Build(ebptStreamMultiAck, Stream().GetSession(), 0, "", 0, 0, 0, Numbers));
        Advance(1000);
    }
    ASSERT_TRUE(Stream().IsSendMapEmpty());
    Sent();
    // The pace runs in cycles of smallest round trips (20 ms here); this write comes as one
    // begins. It leaves one burst at once and the rest at 5/4 of the rate (80 us each) for the
    // cycle's first round trip, then at 3/4 of it (133 us each) for the second, which drains the
    // queue the first built.
    ASSERT_EQ(Stream().GetSmallestRoundTrip(), 20000u);
    const uint64_t uiCycle = CBiPacketStream::PACING_CYCLE * 20000;
    Advance(uiCycle - m_Clock.m_uiNow % uiCycle);
    std::string More(1100 * 400, 'w');
    ASSERT_EQ(Stream().Send(More.data(), static_cast<int>(More.size()), nullptr),
              static_cast<int>(More.size()));
    EXPECT_EQ(Sent().size(), CBiPacketStream::PACING_BURST);
    auto SentOver = [&](int iSteps)
    {
        size_t uiPaced = 0;
        for (int i = 0; i < iSteps; ++i)
        {
            Advance(100);
            uiPaced += Sent().size();
        }
        return uiPaced;
    };
    // 20 ms at 80 us a packet; the last chunk may wait.
    const size_t uiProbing = SentOver(200);
    EXPECT_LE(uiProbing, 250u);
    EXPECT_GE(uiProbing, 250u - CBiPacketStream::PACING_CHUNK);
    // 5 ms at 133 us a packet.
    const size_t uiDraining = SentOver(50);
    EXPECT_LE(uiDraining, 38u);
    EXPECT_GE(uiDraining, 38u - CBiPacketStream::PACING_CHUNK);
    EXPECT_EQ(Stream().GetStatistics().m_uiResent, 0u);
}

// The rate the pace follows, from the peer's Multi-Acks of a first flight that left at once (so that
// only the acknowledgements' spacing measures the path): every millisecond from one round trip on,
// the peer acknowledges the next uiPerMs packets in one Multi-Ack. Where the stream read some of
// them late (a busy host, or a path that bunches them) the rate may look faster by no more than
// that delay over the sample's span: RATE_SAMPLE_SPAN at least here, the round trip or two rounds
// of 20 ms. Numbers whose Multi-Acks were lost come again in a second
// Multi-Ack right behind a later one (whose list had no room left for them): read after a newer
// number ended a round, those packets arrived before the next sample began and do not make it
// faster, while a sample that reaches back to before them counts them. Numbers listed again after
// the stream resent them acknowledge the copies that arrived before, not the resends: the sample
// neither counts them nor takes the resends' time as that of the latest send acknowledged.
TEST_F(BiPacketStreamTest, ARateSampleIsNoFasterThanThePathByMoreThanItsAcknowledgementsCameLate)
{
    struct SCase
    {
        const char* m_szName;
        uint64_t m_uiRoundTrip; // us
        uint32_t m_uiPerMs;
        uint32_t m_uiLastMs; // acknowledgements from millisecond 0 to this one
        // Read late: the Multi-Acks of milliseconds [m_uiLateFrom, m_uiLateFrom + m_uiLateMs)
        // are read together with the one after them.
        uint32_t m_uiLateFrom;
        uint32_t m_uiLateMs;
        // Listed again: the Multi-Acks of [m_uiLostFrom, m_uiLostUntil) are lost, and their numbers
        // come in a Multi-Ack of their own right behind the one of millisecond m_uiListedAgain (at
        // least m_uiLostUntil; later, the stream has resent them meanwhile).
        uint32_t m_uiLostFrom;
        uint32_t m_uiLostUntil;
        uint32_t m_uiListedAgain;
    };
    // Rounds end at the first Multi-Ack a round trip after the round began: at milliseconds 20,
    // 40, 60 of a 20 ms round trip, and 50, 100 of a 50 ms one.
    const SCase Cases[] = {
        {"read late at a round's end, short round trip", 20000, 5, 60, 18, 2, 0, 0, 0},
        {"read late at a round's end, long round trip", 50000, 3, 100, 48, 2, 0, 0, 0},
        {"listed again behind a round's last, long round trip", 50000, 3, 100, 0, 0, 45, 50, 50},
        {"listed again behind a round's last, short round trip", 20000, 5, 60, 0, 0, 15, 20, 20},
        // Three packets sent after them acknowledged at the round's end (millisecond 50), the
        // packets of the lost Multi-Acks count as lost and leave again; their numbers come a
        // millisecond later. Taken for the resends' deliveries, they stretched the next sample to
        // the resends' time: a tenth slower than the path.
        {"listed again after the stream resent them, long round trip", 50000, 3, 100, 0, 0, 45, 50, 51},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        // The window full: packets wait to be sent all along (each millisecond writes more).
        ASSERT_NO_FATAL_FAILURE(StartClientWithTheWindowFull());
        ASSERT_LE((Case.m_uiLastMs + 1) * Case.m_uiPerMs, 384u);
        const std::string More(1100 * Case.m_uiPerMs, 'm');
        Advance(Case.m_uiRoundTrip);
        std::vector<std::vector<uint32_t>> Late;
        std::vector<uint32_t> Lost;
        for (uint32_t uiMs = 0; uiMs <= Case.m_uiLastMs; ++uiMs)
        {
            if (uiMs > 0)
            {
                Advance(1000);
                Stream().Send(More.data(), static_cast<int>(More.size()), nullptr);
            }
            std::vector<uint32_t> Numbers;
            for (uint32_t i = uiMs * Case.m_uiPerMs; i < (uiMs + 1) * Case.m_uiPerMs; ++i)
            {
                Numbers.push_back(i);
            }
            if (uiMs >= Case.m_uiLostFrom && uiMs < Case.m_uiLostUntil)
            {
                Lost.insert(Lost.end(), Numbers.begin(), Numbers.end());
                continue;
            }
            if (uiMs >= Case.m_uiLateFrom && uiMs < Case.m_uiLateFrom + Case.m_uiLateMs)
            {
                Late.push_back(Numbers);
                continue;
            }
            Late.push_back(Numbers);
            if (uiMs == Case.m_uiListedAgain && !Lost.empty())
            {
                Late.push_back(Lost);
            }
            // Read in one pass: no task runs between them.
            for (const std::vector<uint32_t>& Listed : Late)
            {
                Deliver(Build(ebptStreamMultiAck, Stream().GetSession(), 0, "", 0, 0, 0, Listed));
            }
            Late.clear();
        }
        RunDue();
        ASSERT_EQ(Stream().GetSmallestRoundTrip(), Case.m_uiRoundTrip);
        ASSERT_EQ(Stream().GetStatistics().m_uiResent,
                  Case.m_uiListedAgain > Case.m_uiLostUntil
                      ? (Case.m_uiLostUntil - Case.m_uiLostFrom) * Case.m_uiPerMs
                      : 0u);
        ASSERT_NE(Stream().GetDeliveryInterval(), 0u);
        // Packets per millisecond.
        const double dRate =
            1000.0 * CBiPacketStream::PACING_SCALE / static_cast<double>(Stream().GetDeliveryInterval());
        const double dLate = static_cast<double>(Case.m_uiLateMs) * 1000 / CBiPacketStream::RATE_SAMPLE_SPAN;
        EXPECT_LE(dRate, Case.m_uiPerMs * (1 + dLate) * 1.001);
        EXPECT_GE(dRate, Case.m_uiPerMs * 0.999);
    }
}

// Once the path is measured, what flies follows twice its bandwidth-delay product, even below the
// starting flight (384 of the window of 512), but never below the least: a stream that shares a
// path keeps no more of its own in the path's queue than its share of the rate gives.
TEST_F(BiPacketStreamTest, OnceThePathIsMeasuredWhatFliesFollowsTwiceItsProduct)
{
    struct SCase
    {
        const char* m_szName;
        uint64_t m_uiRoundTrip; // us
        uint32_t m_uiPerMs;     // acknowledged each millisecond for three round trips
        uint32_t m_uiLeast;     // the threshold then, at least and at most
        uint32_t m_uiMost;
    };
    // Products of 60 and 10 packets.
    const SCase Cases[] = {
        {"twice the product", 20000, 3, 2 * 60, 2 * 61 + 2},
        {"the least", 10000, 1, CBiPacketStream::MIN_IN_FLIGHT_THRESHOLD,
         CBiPacketStream::MIN_IN_FLIGHT_THRESHOLD},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        ASSERT_NO_FATAL_FAILURE(StartClientWithTheWindowFull());
        const uint32_t uiLastMs = static_cast<uint32_t>(3 * Case.m_uiRoundTrip / 1000);
        ASSERT_LE((uiLastMs + 1) * Case.m_uiPerMs, 384u);
        const std::string More(1100 * Case.m_uiPerMs, 'm');
        Advance(Case.m_uiRoundTrip);
        uint32_t uiAcknowledged = 0;
        for (uint32_t uiMs = 0; uiMs <= uiLastMs; ++uiMs)
        {
            if (uiMs > 0)
            {
                Advance(1000);
                Stream().Send(More.data(), static_cast<int>(More.size()), nullptr);
            }
            std::vector<uint32_t> Numbers;
            for (uint32_t i = 0; i < Case.m_uiPerMs; ++i)
            {
                Numbers.push_back(uiAcknowledged++);
            }
            Deliver(Build(ebptStreamMultiAck, Stream().GetSession(), 0, "", 0, 0, 0, Numbers));
        }
        RunDue();
        ASSERT_EQ(Stream().GetSmallestRoundTrip(), Case.m_uiRoundTrip);
        const uint32_t uiThreshold = Stream().GetInFlightThreshold();
        EXPECT_GE(uiThreshold, Case.m_uiLeast);
        EXPECT_LE(uiThreshold, Case.m_uiMost);
        // Nothing more leaves while more than that flies: the starting flight drains first.
        Sent();
        Advance(1000);
        Stream().Send(More.data(), static_cast<int>(More.size()), nullptr);
        RunDue();
        EXPECT_TRUE(DataNumbers(Sent()).empty());
    }
}

// A delivery-rate sample spans at least the time its packets took to leave: acknowledgements that
// bunched on the way back (or behind a busy receiver) do not make the path look faster.
TEST(BiPacketStreamDeliveryIntervalTest, TheLongerOfTheAcknowledgementAndSendSpansCounts)
{
    struct SCase
    {
        const char* m_szName;
        uint64_t m_uiAckElapsed;
        uint64_t m_uiFirstSent;
        uint64_t m_uiLastSent;
        uint32_t m_uiAcknowledged;
        uint64_t m_uiInterval; // per packet, times the scale
    };
    constexpr uint64_t SCALE = CBiPacketStream::PACING_SCALE;
    const SCase Cases[] = {
        {"acknowledged as spread as sent", 20000, 1000, 21000, 100, 200 * SCALE},
        {"acknowledgements bunched", 5000, 1000, 21000, 100, 200 * SCALE},
        {"sent in one burst, delivered at the path's pace", 20000, 1000, 1000, 100, 200 * SCALE},
        {"no send time known when the sample began", 5000, 0, 21000, 100, 50 * SCALE},
        {"send times that do not advance", 5000, 21000, 1000, 100, 50 * SCALE},
        {"nothing acknowledged", 5000, 1000, 2000, 0, 5000 * SCALE},
        {"no time passed", 0, 1000, 1000, 10, 1},
    };
    for (const SCase& Case : Cases)
        EXPECT_EQ(CBiPacketStream::DeliveryInterval(Case.m_uiAckElapsed, Case.m_uiFirstSent,
                                                    Case.m_uiLastSent, Case.m_uiAcknowledged),
                  Case.m_uiInterval)
            << Case.m_szName;
}

// What the path loses lately is sent on top of the measured rate: a loss that persists raises the
// pace slowly, and the pace drops as soon as a sample shows less loss (after a burst).
TEST(BiPacketStreamDeliveredShareTest, LossRaisesThePaceSlowlyAndLessLossLowersItAtOnce)
{
    struct SCase
    {
        const char* m_szName;
        uint64_t m_uiShare;
        uint64_t m_uiSends;
        uint64_t m_uiResends;
        uint64_t m_uiNext;
    };
    static_assert(CBiPacketStream::PACING_SCALE == 256, "the shares below are in 256ths");
    const SCase Cases[] = {
        {"no sends in the sample", 200, 0, 0, 200},
        {"steady loss", 243, 100, 5, 243},
        {"loss begins", 256, 100, 20, (7 * 256 + 204) / 8},
        {"loss ends", 180, 100, 0, 256},
        {"less loss", 180, 100, 5, 243},
        {"more resends counted than sends", 256, 10, 12, 7 * 256 / 8},
    };
    for (const SCase& Case : Cases)
        EXPECT_EQ(CBiPacketStream::NextDeliveredShare(Case.m_uiShare, Case.m_uiSends, Case.m_uiResends),
                  Case.m_uiNext)
            << Case.m_szName;
}

// The Features packet is not acknowledged: a peer that still answers with single Acks a time-out
// after it left did not hear it, and hears it again (once per time-out); Multi-Acks show it did.
TEST_F(BiPacketStreamTest, APeerStillAcknowledgingPacketByPacketHearsOurFeaturesAgain)
{
    Make();
    EstablishClient();
    struct SStep
    {
        uint64_t m_uiAdvance;
        bool m_bMulti;
        bool m_bFeatures;
    };
    // The resend time-out before any round trip was measured: twice the initial round trip.
    const uint64_t uiTimeout = 2 * CBiPacketStream::INITIAL_ROUND_TRIP;
    const SStep Steps[] = {
        {0, false, false},         // the Features packet may still be on its way
        {uiTimeout, false, false}, // not more than a time-out yet
        {1, true, false},          // a Multi-Ack: the peer heard it
        {0, false, true},          // a single Ack after the time-out
        {0, false, false},         // it just left again
        {uiTimeout + 1, false, true},
    };
    for (size_t i = 0; i < std::size(Steps); ++i)
    {
        Advance(Steps[i].m_uiAdvance);
        // Numbers never sent, so that no round trip is measured and the time-out stays.
        Deliver(Steps[i].m_bMulti ? Build(ebptStreamMultiAck, Stream().GetSession(), 0, "", 0, 0, 0, {90, 91})
                                  : Build(ebptStreamAck, Stream().GetSession(), 90));
        RunDue();
        const std::vector<SSent> Out = Sent();
        EXPECT_EQ(Types(Out),
                  Steps[i].m_bFeatures ? std::vector<uint32_t>{ebptStreamFeatures} : std::vector<uint32_t>{})
            << "step " << i;
        if (!Out.empty())
        {
            EXPECT_EQ(Out[0].m_uiFlags,
                      CBiPacketStream::STREAM_FEATURE_MULTI_ACK | CBiPacketStream::STREAM_FEATURE_ALIVE);
        }
    }
}

TEST_F(BiPacketStreamTest, DisconnectWhileThePollingThreadRunsAStreamTaskEndsAndTheTaskDoesNothing)
{
    Make();
    ASSERT_TRUE(Stream().Connect("127.0.0.1", false, 12655, nullptr));
    ASSERT_EQ(m_pScheduler->GetQueueLength(), 1);
    std::promise<void> PollGo;
    std::thread Poller(
        [this, Go = PollGo.get_future()]()
        {
            Go.wait();
            // Poll gives up while another thread holds the scheduler's lock: again until the job ran.
            while (m_pScheduler->Poll() == esprIdle)
            {
                std::this_thread::yield();
            }
        });
    CStickyPtr<CHookLogger> pLogger(new CHookLoggerObject(ellDebug));
    pLogger->SetHook("Disconnecting packet stream.",
                     [&]
                     {
                         // Under the stream's send lock: the polling thread takes the client start job,
                         // which then waits for that lock.
                         PollGo.set_value();
                         const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                         while (m_pScheduler->GetQueueLength() != 0)
                         {
                             if (std::chrono::steady_clock::now() > Deadline)
                             {
                                 std::fprintf(stderr, "FAILED: the polling thread never took the job\n");
                                 std::abort();
                             }
                             std::this_thread::yield();
                         }
                     });
    Stream().SetLogger(pLogger.Get());

    std::future<void> Done = std::async(std::launch::async, [&] { Stream().Disconnect(); });
    AbortUnlessReady(Done, "Disconnect with a stream task running on the polling thread");
    std::future<void> Polled = std::async(std::launch::async, [&] { Poller.join(); });
    AbortUnlessReady(Polled, "The stream task of the closed stream");

    // The run that waited found the stream closed: no client start after the end, nothing queued.
    EXPECT_EQ(Types(Sent()), std::vector<uint32_t>{ebptStreamEnd});
    EXPECT_EQ(m_pScheduler->GetQueueLength(), 0);
    EXPECT_EQ(Stream().GetConnectionState(), ecsClosed);
}

// ---- Data packets sent in batches ----

// A sender that runs a hook once, inside a batch send, after its datagrams left: the stream's
// locks are free then, as when another polling thread handles the peer's packets meanwhile.
class CHookSender : public CCapturingSender
{
public:
    int SendBatch(const SOutgoingDatagram* pDatagrams, int iCount) override
    {
        const int iSent = CCapturingSender::SendBatch(pDatagrams, iCount);
        if (m_Hook)
        {
            std::function<void()> Hook = std::move(m_Hook);
            m_Hook = nullptr;
            Hook();
            ++m_iHooksRun;
        }
        return iSent;
    }

    std::function<void()> m_Hook;
    int m_iHooksRun = 0;
};

using CHookSenderObject = AutoDeleteThreadObjectImpl<CHookSender>;

// A writer's completion handler that counts what it hears.
class CCountingHandler : public IDataTransportHandler
{
public:
    bool HandleDataTransport(const void*, int iLength, int iResult) override
    {
        ++m_iCalls;
        m_iLength = iLength;
        m_iResult = iResult;
        return true;
    }

    int m_iCalls = 0;
    int m_iLength = 0;
    int m_iResult = 0;
};

// A client stream with a window of 64 that sends through a hook sender.
class BiPacketStreamBatchTest : public BiPacketStreamTest
{
protected:
    // Returns the pool's free packets before the stream took any.
    int StartClient()
    {
        Make(64);
        const int iFree = m_pEndpoint->m_pManager->GetAvailableBinaryPackets();
        EstablishClient();
        m_pSender = new CHookSenderObject();
        Stream().SetPacketsSender(m_pSender.Get());
        return iFree;
    }

    CStickyPtr<CHookSender> m_pSender;
};

std::vector<uint32_t> NumbersFrom(uint32_t uiFirst, uint32_t uiEnd, uint32_t uiSkip = UINT32_MAX)
{
    std::vector<uint32_t> Numbers;
    for (uint32_t i = uiFirst; i < uiEnd; ++i)
    {
        if (i != uiSkip)
        {
            Numbers.push_back(i);
        }
    }
    return Numbers;
}

TEST_F(BiPacketStreamTest, EveryDataPacketOfAWriteIsTheOneABuildInFullMakes)
{
    Make();
    EstablishClient();
    const uint8_t bySession = Stream().GetSession();
    // Lengths round the frame size, and enough packets for numbers past one byte.
    uint32_t uiNext = 0;
    uint64_t uiPosition = 0;
    for (int iLength :
         {1, 1099, 1100, 1101, 2199, 2200, 2500, 65536, 300, 65536, 1100 * 60, 777, 65536, 4000})
    {
        SCOPED_TRACE(iLength);
        std::string Data(static_cast<size_t>(iLength), '\0');
        for (size_t i = 0; i < Data.size(); ++i)
        {
            Data[i] = static_cast<char>(PatternByte(uiPosition + i));
        }
        uiPosition += Data.size();
        ASSERT_EQ(Stream().Send(Data.data(), iLength, nullptr), iLength);
        RunDue();
        const std::vector<std::string> Datagrams = m_pEndpoint->m_pSender->Take();
        ASSERT_EQ(Datagrams.size(), static_cast<size_t>((iLength + 1099) / 1100));
        std::vector<uint32_t> Numbers;
        for (size_t i = 0; i < Datagrams.size(); ++i)
        {
            const std::string Payload = Data.substr(i * 1100, 1100);
            EXPECT_EQ(Datagrams[i], Build(ebptStreamData, bySession, uiNext, Payload)) << "packet " << uiNext;
            Numbers.push_back(uiNext++);
        }
        Deliver(Build(ebptStreamMultiAck, bySession, 0, "", 0, 0, 0, Numbers));
        ASSERT_TRUE(Stream().IsSendMapEmpty());
    }
    EXPECT_GT(uiNext, 256u);
}

TEST_F(BiPacketStreamBatchTest, PacketsAcknowledgedWhileTheirBatchLeavesGoBackToThePoolOnce)
{
    const int iFree = StartClient();
    CHookSender* pSender = m_pSender.Get();
    const uint8_t bySession = Stream().GetSession();
    std::string Data(1100 * 10, 'h');
    CCountingHandler Handler;
    // All but packet 4 are acknowledged before the stream takes its lock back after the batch.
    pSender->m_Hook = [&]
    { Deliver(Build(ebptStreamMultiAck, bySession, 0, "", 0, 0, 0, NumbersFrom(0, 10, 4))); };
    ASSERT_EQ(Stream().Send(Data.data(), static_cast<int>(Data.size()), &Handler),
              static_cast<int>(Data.size()));
    EXPECT_EQ(pSender->Take().size(), 10u);
    EXPECT_EQ(Handler.m_iCalls, 1);
    EXPECT_EQ(Handler.m_iResult, 0);
    EXPECT_EQ(Stream().GetSendMapCount(), 1u);
    EXPECT_EQ(m_pEndpoint->m_pManager->GetAvailableBinaryPackets(), iFree - 1);
    // The hole is resent when its time-out passes, and acknowledged mid-send too.
    pSender->m_Hook = [&] { Deliver(Build(ebptStreamMultiAck, bySession, 0, "", 0, 0, 0, {4})); };
    Advance(1000000);
    std::vector<std::string> Resent = pSender->Take();
    ASSERT_EQ(Resent.size(), 1u);
    EXPECT_EQ(Decode(Resent[0]).m_uiNumber, 4u);
    EXPECT_TRUE(Stream().IsSendMapEmpty());
    EXPECT_EQ(m_pEndpoint->m_pManager->GetAvailableBinaryPackets(), iFree);
    EXPECT_EQ(Stream().GetStatistics().m_uiResent, 1u);
}

// A Disconnect on another thread drops the stream's reference to its sender while a batch is
// on its way: the batch keeps the sender alive until it has returned.
TEST_F(BiPacketStreamBatchTest, ADisconnectDuringABatchLeavesItsSenderAliveUntilTheBatchReturns)
{
    StartClient();
    CHookSender* pSender = m_pSender.Get();
    m_pSender = nullptr;
    int iHooksRun = 0;
    pSender->m_Hook = [&]
    {
        iHooksRun = pSender->m_iHooksRun;
        Stream().Disconnect();
    };
    std::string Data(1100 * 3, 'd');
    EXPECT_EQ(Stream().Send(Data.data(), static_cast<int>(Data.size()), nullptr),
              static_cast<int>(Data.size()));
    EXPECT_EQ(iHooksRun, 0);
    EXPECT_EQ(Stream().GetConnectionState(), ecsClosed);
}

TEST_F(BiPacketStreamBatchTest, ABatchThatFailsPartWayGivesEveryPacketBackExactlyOnce)
{
    // Where the batch fails, and what happens while it is sent: nothing, an acknowledgement of
    // what left (with a hole), or the end of the session.
    enum EMeanwhile
    {
        eNothing,
        eAcknowledged,
        eEnded,
    };
    const struct
    {
        int m_iSucceedFirst;
        EMeanwhile m_eMeanwhile;
    } Cases[] = {{0, eNothing},      {3, eNothing}, {9, eNothing}, {3, eAcknowledged},
                 {9, eAcknowledged}, {0, eEnded},   {5, eEnded}};
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(testing::Message() << Case.m_iSucceedFirst << " sent, meanwhile " << Case.m_eMeanwhile);
        const int iFree = StartClient();
        CHookSender* pSender = m_pSender.Get();
        const uint8_t bySession = Stream().GetSession();
        const uint32_t uiSent = static_cast<uint32_t>(Case.m_iSucceedFirst);
        pSender->m_iSucceedFirst = Case.m_iSucceedFirst;
        pSender->m_iFailSends = 1;
        if (Case.m_eMeanwhile == eAcknowledged)
        {
            pSender->m_Hook = [&]
            { Deliver(Build(ebptStreamMultiAck, bySession, 0, "", 0, 0, 0, NumbersFrom(0, uiSent, 1))); };
        }
        else if (Case.m_eMeanwhile == eEnded)
        {
            pSender->m_Hook = [&] { Deliver(Build(ebptStreamEnd, bySession)); };
        }
        auto SentNumbers = [&]
        {
            std::vector<uint32_t> Numbers;
            for (const std::string& Bytes : pSender->Take())
            {
                Numbers.push_back(Decode(Bytes).m_uiNumber);
            }
            return Numbers;
        };
        std::string Data(1100 * 10, 'f');
        CCountingHandler Handler;
        ASSERT_EQ(Stream().Send(Data.data(), static_cast<int>(Data.size()), &Handler),
                  static_cast<int>(Data.size()));
        // The writer hears once: the failure when it was its last packet that failed.
        EXPECT_EQ(Handler.m_iCalls, 1);
        EXPECT_EQ(Handler.m_iResult, uiSent == 9 ? 105 : 0);
        EXPECT_EQ(SentNumbers(), NumbersFrom(0, uiSent));
        if (Case.m_eMeanwhile == eEnded)
        {
            EXPECT_EQ(Stream().GetConnectionState(), ecsClosed);
            EXPECT_EQ(m_pEndpoint->m_pManager->GetAvailableBinaryPackets(), iFree);
        }
        else
        {
            const uint32_t uiAcknowledged = Case.m_eMeanwhile == eAcknowledged && uiSent > 1 ? uiSent - 1 : 0;
            EXPECT_EQ(Stream().GetSendMapCount(), 10u - uiAcknowledged);
            EXPECT_EQ(m_pEndpoint->m_pManager->GetAvailableBinaryPackets(),
                      iFree - static_cast<int>(10u - uiAcknowledged));
            EXPECT_EQ(Stream().GetStatistics().m_uiQueuedNotSent, 10u - uiSent);
            // Whatever waits leaves later (time-outs and the room the acknowledgements make); once
            // the peer has it all, the pool has every packet back.
            for (int i = 0; i < 20 && !Stream().IsSendMapEmpty(); ++i)
            {
                Advance(1000000);
                std::vector<uint32_t> Numbers = SentNumbers();
                if (!Numbers.empty())
                {
                    Deliver(Build(ebptStreamMultiAck, bySession, 0, "", 0, 0, 0, Numbers));
                }
            }
            EXPECT_TRUE(Stream().IsSendMapEmpty());
            EXPECT_EQ(m_pEndpoint->m_pManager->GetAvailableBinaryPackets(), iFree);
        }
        Stream().Disconnect();
        RunDue();
        EXPECT_EQ(m_pEndpoint->m_pManager->GetAvailableBinaryPackets(), iFree);
        m_pScheduler->AbortAll();
        delete m_pEndpoint;
        m_pEndpoint = nullptr;
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
