#include "transport/DatagramsListener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <memory>
#include <mutex>
#include <netinet/udp.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/transport/DatagramTestSupport.h"
#include "transport/PacketsSender.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CRecordingParser;
using test::CTestPacket;
using test::CUdpPeer;
using test::SPolledProvider;

class DatagramsListenerTest : public ::testing::Test
{
protected:
    IPacketsReceiver* Listen(const char* szAddress = "127.0.0.1", int iPort = 0, int iMulticast = 0)
    {
        m_iPort = iPort;
        m_Listener =
            m_Net.m_Provider.CreateDatagramsListener(L"", szAddress, &m_iPort, iMulticast, &m_Parser);
        return m_Listener.Get();
    }
    CDatagramsListener* Concrete() { return dynamic_cast<CDatagramsListener*>(m_Listener.Get()); }
    void TearDown() override
    {
        if (m_Listener)
            m_Listener->Disconnect();
    }

    SPolledProvider m_Net;
    CRecordingParser m_Parser;
    CStickyPtr<IPacketsReceiver> m_Listener;
    int m_iPort = 0;
    CUdpPeer m_Peer;
};

TEST_F(DatagramsListenerTest, ReceivesOnTheChosenPortWithTheSender)
{
    ASSERT_NE(nullptr, Listen());
    EXPECT_GT(m_iPort, 0);
    EXPECT_EQ(m_iPort, m_Listener->GetPort());
    EXPECT_STREQ("127.0.0.1", m_Listener->GetLocalAddress());
    EXPECT_EQ(1u, m_Net.m_Listener.GetHandlerCount());

    ASSERT_TRUE(m_Peer.SendTo(m_iPort, "hello"));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Parser.Count() == 1; }));
    auto Datagrams = m_Parser.Datagrams();
    EXPECT_EQ("127.0.0.1", Datagrams[0].m_Sender);
    EXPECT_EQ(m_Peer.GetPort(), Datagrams[0].m_iPort);
    EXPECT_EQ("hello", Datagrams[0].m_Bytes);
    EXPECT_EQ(nullptr, Datagrams[0].m_pPacket);
    EXPECT_EQ(m_Listener.Get(), Datagrams[0].m_pReceiver);
}

TEST_F(DatagramsListenerTest, LentBufferCarriesTheDatagramAndGoesBack)
{
    CTestPacket Packet(16384);
    m_Parser.m_Packets = {&Packet};
    ASSERT_NE(nullptr, Listen());
    ASSERT_TRUE(m_Peer.SendTo(m_iPort, "payload"));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Parser.Count() == 1; }));
    EXPECT_EQ(&Packet, m_Parser.Datagrams()[0].m_pPacket);
    EXPECT_EQ("payload", std::string(reinterpret_cast<char*>(Packet.m_Buffer.data()), 7));
    EXPECT_EQ(1, Packet.m_iReturns);
    EXPECT_EQ(0, Concrete()->GetEntriesPool().GetInUse());
    EXPECT_EQ(1, Concrete()->GetEntriesPool().GetMostInUse());
}

struct SOversizeCase
{
    size_t m_uiLentBytes; // 0: the listener's own buffer
    size_t m_uiSentBytes;
    bool m_bDropped;
    // The listener's own coalescing buffers hold larger datagrams than its plain ones.
    bool m_bWholeWhenCoalesced = false;
};

class DatagramsListenerOversizeTest : public DatagramsListenerTest,
                                      public ::testing::WithParamInterface<SOversizeCase>
{
};

TEST_P(DatagramsListenerOversizeTest, LargerThanTheBufferIsLoggedAndDroppedWhole)
{
    const SOversizeCase& Case = GetParam();
    CProcessLoggerScope Logger(ellDebug);
    CTestPacket Packet(Case.m_uiLentBytes);
    if (Case.m_uiLentBytes)
        m_Parser.m_Packets = {&Packet};
    ASSERT_NE(nullptr, Listen());
    const bool bDropped =
        Case.m_bDropped && !(Case.m_bWholeWhenCoalesced && Concrete()->IsReceivingCoalesced());
    std::string Bytes(Case.m_uiSentBytes, 'x');
    for (size_t i = 0; i < Bytes.size(); ++i)
        Bytes[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(m_Peer.SendTo(m_iPort, Bytes));
    // A datagram behind it shows the first was dealt with.
    ASSERT_TRUE(m_Peer.SendTo(m_iPort, "end"));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Parser.Count() == (bDropped ? 1u : 2u); }));
    const auto Datagrams = m_Parser.Datagrams();
    if (!bDropped)
    {
        EXPECT_EQ(Bytes, Datagrams[0].m_Bytes);
    }
    EXPECT_EQ("end", Datagrams.back().m_Bytes);
    bool bLogged = false;
    for (const auto& Message : Logger->Messages())
        bLogged |= Message.m_sText == "Input datagrams buffer size may be too small!" &&
                   Message.m_iLevel == ellWarning;
    EXPECT_EQ(bDropped, bLogged);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DatagramsListenerOversizeTest,
                         ::testing::Values(SOversizeCase{100, 300, true}, SOversizeCase{100, 100, false},
                                           SOversizeCase{0, 20000, true, true},
                                           SOversizeCase{0, 16384, false},
                                           // Larger than the usual pool buffer, within what a
                                           // listener takes: a lent buffer that holds it.
                                           SOversizeCase{16384, 9000, false}));

TEST_F(DatagramsListenerTest, EmptyDatagramReturnsTheLentPacketAndParsesNothing)
{
    CTestPacket Packet(16384);
    m_Parser.m_Packets = {&Packet};
    ASSERT_NE(nullptr, Listen());
    ASSERT_TRUE(m_Peer.SendTo(m_iPort, ""));
    ASSERT_TRUE(m_Net.PollUntil([&] { return Packet.m_iReturns == 1; }));
    // A datagram after it shows that the empty one was served and dropped, not left waiting.
    ASSERT_TRUE(m_Peer.SendTo(m_iPort, "next"));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Parser.Count() == 1; }));
    EXPECT_EQ("next", m_Parser.Datagrams()[0].m_Bytes);
}

TEST_F(DatagramsListenerTest, WithEveryEntryInUseTheDatagramIsParsedAtOnce)
{
    CTestPacket Packet(16384);
    m_Parser.m_Packets = {&Packet};
    // Built directly, so that no poll loop serves it behind the test's back.
    CStickyPtr<CDatagramsListener> Listener(new AutoDeleteThreadObjectImpl<CDatagramsListener>());
    Listener->SetParser(&m_Parser);
    ASSERT_TRUE(Listener->StartListening(L"", "127.0.0.1", 0, true, false));
    CReceivedDatagramsPool& Pool = Listener->GetEntriesPool();
    std::vector<int> Taken;
    for (int i = 0; i < CReceivedDatagramsPool::DEFAULT_CAPACITY; ++i)
        Taken.push_back(Pool.Take());
    EXPECT_EQ(-1, Pool.Take());
    const int iFailedBefore = Pool.GetFailedTakes();

    ASSERT_TRUE(m_Peer.SendTo(Listener->GetPort(), "inline"));
    pollfd Entry{Listener->GetSocket(), POLLIN, 0};
    ASSERT_EQ(1, poll(&Entry, 1, 3000));
    EXPECT_EQ(-1, Listener->HandleInput());
    ASSERT_EQ(1u, m_Parser.Count());
    EXPECT_EQ("inline", m_Parser.Datagrams()[0].m_Bytes);
    EXPECT_EQ(iFailedBefore + 1, Pool.GetFailedTakes());
    EXPECT_EQ(1, Packet.m_iReturns);
    for (int iIndex : Taken)
        Pool.Put(iIndex);
    EXPECT_EQ(0, Pool.GetInUse());
    Listener->Disconnect();
}

// Lends buffers of one size from a small pool of its own, as the manager lends pool packets, and
// records every datagram with what it was lent; counts the most buffers out at once.
class CPoolingParser : public IPacketParser
{
public:
    class CPacket : public IReturnablePacket
    {
    public:
        CPacket(CPoolingParser* pOwner, size_t uiSize)
            : m_pOwner(pOwner)
            , m_Buffer(uiSize)
        {
        }
        void ReturnToPool() override { m_pOwner->Return(this); }
        CPoolingParser* m_pOwner;
        std::vector<uint8_t> m_Buffer;
        // The length asked for when it was lent (0: a buffer of the usual size).
        int m_iAsked = 0;
    };

    CPoolingParser(size_t uiBufferSize, int iPackets)
    {
        for (int i = 0; i < iPackets; ++i)
            m_Packets.push_back(std::make_unique<CPacket>(this, uiBufferSize));
        for (auto& pPacket : m_Packets)
            m_Free.push_back(pPacket.get());
    }
    void ParsePacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char* szSender, int iPort,
                     uint8_t* pData, int iLength, IReturnablePacket* pPacket) override
    {
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            m_Datagrams.push_back({szSender, iPort,
                                   std::string(reinterpret_cast<char*>(pData), static_cast<size_t>(iLength)),
                                   pPacket, nullptr});
            m_Asked.push_back(pPacket != nullptr ? static_cast<CPacket*>(pPacket)->m_iAsked : -1);
            // The bytes must be those of the buffer lent with them.
            m_bBytesInLentBuffer &=
                pPacket != nullptr && pData == static_cast<CPacket*>(pPacket)->m_Buffer.data();
        }
        if (pPacket)
            pPacket->ReturnToPool();
    }
    IReturnablePacket* AllocatePacketBuffer(uint8_t** ppData, int* piSize) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        if (m_Free.empty())
            return nullptr;
        CPacket* pPacket = m_Free.back();
        m_Free.pop_back();
        m_iMostOut = std::max(m_iMostOut, static_cast<int>(m_Packets.size() - m_Free.size()));
        // As the manager's pool entries: one asked for more grows a large buffer and keeps it.
        pPacket->m_iAsked = *piSize;
        if (m_uiLargeSize > 0 && static_cast<size_t>(*piSize) > pPacket->m_Buffer.size())
            pPacket->m_Buffer.resize(std::min(static_cast<size_t>(*piSize), m_uiLargeSize));
        *ppData = pPacket->m_Buffer.data();
        *piSize = static_cast<int>(pPacket->m_Buffer.size());
        return pPacket;
    }
    void Return(CPacket* pPacket)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Free.push_back(pPacket);
    }
    std::vector<test::SReceivedDatagram> Datagrams()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Datagrams;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Datagrams.size();
    }
    size_t FreeCount()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Free.size();
    }
    // For each datagram parsed, what its buffer was lent for (-1: none was).
    std::vector<int> Asked()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Asked;
    }

    // Buffers grow up to this when asked for more (0: never).
    size_t m_uiLargeSize = 0;
    int m_iMostOut = 0;
    bool m_bBytesInLentBuffer = true;

private:
    std::mutex m_Mutex;
    std::vector<std::unique_ptr<CPacket>> m_Packets;
    std::vector<CPacket*> m_Free;
    std::vector<test::SReceivedDatagram> m_Datagrams;
    std::vector<int> m_Asked;
};

// The bytes of datagrams waiting in a socket's receive queue (its receive memory in use).
uint32_t QueuedMemory(SocketHandle Socket)
{
    uint32_t auiInfo[SK_MEMINFO_VARS] = {};
    socklen_t uiLength = sizeof(auiInfo);
    getsockopt(static_cast<int>(Socket), SOL_SOCKET, SO_MEMINFO, auiInfo, &uiLength);
    return auiInfo[SK_MEMINFO_RMEM_ALLOC];
}

// Sends the datagrams from the peer one by one, each once the one before waits in the listener's
// socket (its receive memory grew; nothing reads it meanwhile), so that one receive can find them
// all. Bounded.
bool SendAndWaitQueued(CUdpPeer& Peer, CDatagramsListener& Listener, const std::vector<std::string>& Texts)
{
    for (const std::string& Text : Texts)
    {
        const uint32_t uiBefore = QueuedMemory(Listener.GetSocket());
        if (!Peer.SendTo(Listener.GetPort(), Text))
            return false;
        bool bQueued = false;
        for (int j = 0; j < 30000 && !bQueued; ++j)
        {
            bQueued = QueuedMemory(Listener.GetSocket()) > uiBefore;
            if (!bQueued)
                usleep(1000);
        }
        if (!bQueued)
            return false;
    }
    return true;
}

class DatagramsListenerBatchTest : public ::testing::Test
{
protected:
    void Start(size_t uiBufferSize, int iPackets = 4, bool bCoalesced = true)
    {
        m_pParser = std::make_unique<CPoolingParser>(uiBufferSize, iPackets);
        m_Listener = new AutoDeleteThreadObjectImpl<CDatagramsListener>();
        m_Listener->SetParser(m_pParser.get());
        m_Listener->SetCoalescedReceive(bCoalesced);
        ASSERT_TRUE(m_Listener->StartListening(L"", "127.0.0.1", 0, true, false));
    }
    // One readable event served as the poll loop serves it.
    void ServeOnce() { m_Listener->AfterInput(m_Listener->HandleInput()); }
    void TearDown() override
    {
        if (m_Listener)
            m_Listener->Disconnect();
    }

    std::unique_ptr<CPoolingParser> m_pParser;
    CStickyPtr<CDatagramsListener> m_Listener;
    CUdpPeer m_Peer;
};

// With and without coalesced receive (on by default): plain datagrams come as many per serve.
class DatagramsListenerWaitingTest : public DatagramsListenerBatchTest,
                                     public ::testing::WithParamInterface<bool>
{
};

TEST_P(DatagramsListenerWaitingTest, WaitingDatagramsAreTakenInOneServeInOrderWithOneLentBufferAtATime)
{
    Start(1600, 4, GetParam());
    // More than one receive takes, so that the rest waits for the next serve.
    std::vector<std::string> Texts;
    for (int i = 0; i < CDatagramsListener::BATCH_SLOTS + 5; ++i)
        Texts.push_back("datagram " + std::to_string(100 + i));
    ASSERT_TRUE(SendAndWaitQueued(m_Peer, *m_Listener, Texts));
    ServeOnce();
    ASSERT_EQ(static_cast<size_t>(1 + CDatagramsListener::BATCH_SLOTS), m_pParser->Count());
    ServeOnce();
    const auto Datagrams = m_pParser->Datagrams();
    ASSERT_EQ(Texts.size(), Datagrams.size());
    for (size_t i = 0; i < Texts.size(); ++i)
    {
        EXPECT_EQ(Texts[i], Datagrams[i].m_Bytes);
        EXPECT_EQ("127.0.0.1", Datagrams[i].m_Sender);
        EXPECT_EQ(m_Peer.GetPort(), Datagrams[i].m_iPort);
    }
    // The parser's pool never looked emptier than by the one buffer being filled.
    EXPECT_EQ(1, m_pParser->m_iMostOut);
    EXPECT_TRUE(m_pParser->m_bBytesInLentBuffer);
    EXPECT_EQ(4u, m_pParser->FreeCount());
    EXPECT_EQ(0, m_Listener->GetEntriesPool().GetInUse());
}

INSTANTIATE_TEST_SUITE_P(Coalesced, DatagramsListenerWaitingTest, ::testing::Bool());

TEST_F(DatagramsListenerBatchTest, PlainDatagramsAfterRunsAreTakenAsManyPerServeAsWithoutCoalescing)
{
    Start(1600);
    if (!m_Listener->IsReceivingCoalesced())
        GTEST_SKIP() << "this system does not coalesce received datagrams";
    const std::vector<std::string> Run(10, std::string(1000, 'r'));
    ASSERT_EQ(10, m_Peer.SendSegmented(m_Listener->GetPort(), Run));
    pollfd Poll{m_Listener->GetSocket(), POLLIN, 0};
    ASSERT_EQ(1, poll(&Poll, 1, 3000));
    ServeOnce();
    ASSERT_EQ(Run.size(), m_pParser->Count());
    // Plain datagrams behind the run: the serve right after runs asks for few buffers, the next
    // one for as many as a listener without coalescing takes.
    std::vector<std::string> Texts;
    for (int i = 0; i < 2 * CDatagramsListener::PLAIN_SLOTS; ++i)
        Texts.push_back("plain " + std::to_string(i));
    ASSERT_TRUE(SendAndWaitQueued(m_Peer, *m_Listener, Texts));
    ServeOnce();
    const size_t uiAfterFirst = m_pParser->Count();
    EXPECT_EQ(Run.size() + CDatagramsListener::COALESCED_SLOTS, uiAfterFirst);
    ServeOnce();
    EXPECT_EQ(uiAfterFirst + CDatagramsListener::PLAIN_SLOTS, m_pParser->Count());
    const auto Datagrams = m_pParser->Datagrams();
    for (size_t i = Run.size(); i < Datagrams.size(); ++i)
        EXPECT_EQ(Texts[i - Run.size()], Datagrams[i].m_Bytes);
}

struct SBatchSizesCase
{
    std::vector<size_t> m_Sent;
    size_t m_uiLent;
    // What is parsed, in order (empty ones and those longer than the lent buffers are not).
    std::vector<size_t> m_Parsed;
    bool m_bLogged;
    bool m_bCoalesced = false;
};

class DatagramsListenerBatchSizesTest : public DatagramsListenerBatchTest,
                                        public ::testing::WithParamInterface<SBatchSizesCase>
{
};

TEST_P(DatagramsListenerBatchSizesTest, EveryDatagramOfABatchIsParsedWholeOrDroppedAsAloneWouldBe)
{
    const SBatchSizesCase& Case = GetParam();
    CProcessLoggerScope Logger(ellDebug);
    Start(Case.m_uiLent, 4, Case.m_bCoalesced);
    std::vector<std::string> Texts;
    for (size_t i = 0; i < Case.m_Sent.size(); ++i)
    {
        std::string Text(Case.m_Sent[i], 'x');
        for (size_t j = 0; j < Text.size(); ++j)
            Text[j] = static_cast<char>('a' + (i + j) % 26);
        Texts.push_back(Text);
    }
    ASSERT_TRUE(SendAndWaitQueued(m_Peer, *m_Listener, Texts));
    ServeOnce();
    const auto Datagrams = m_pParser->Datagrams();
    ASSERT_EQ(Case.m_Parsed.size(), Datagrams.size());
    size_t uiNext = 0;
    for (size_t i = 0; i < Texts.size(); ++i)
    {
        // Empty ones are not parsed, and longer ones than the lent buffers are dropped whole.
        if (Texts[i].empty() || Texts[i].size() > Case.m_uiLent)
            continue;
        ASSERT_LT(uiNext, Datagrams.size());
        EXPECT_EQ(Case.m_Parsed[uiNext], Texts[i].size());
        EXPECT_EQ(Texts[i], Datagrams[uiNext].m_Bytes);
        ++uiNext;
    }
    bool bLogged = false;
    for (const auto& Message : Logger->Messages())
        bLogged |= Message.m_sText == "Input datagrams buffer size may be too small!";
    EXPECT_EQ(Case.m_bLogged, bLogged);
    EXPECT_EQ(4u, m_pParser->FreeCount());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DatagramsListenerBatchSizesTest,
    ::testing::Values(SBatchSizesCase{{50, 300, 80}, 100, {50, 80}, true},
                      SBatchSizesCase{{300, 50, 100}, 100, {50, 100}, true},
                      SBatchSizesCase{{40, 0, 40, 0}, 100, {40, 40}, false},
                      SBatchSizesCase{{0, 60, 70}, 100, {60, 70}, false},
                      SBatchSizesCase{{1600, 1600, 1600}, 1600, {1600, 1600, 1600}, false},
                      // Large stream frames, in buffers that hold them.
                      SBatchSizesCase{{9000, 50, 16384}, 16384, {9000, 50, 16384}, false},
                      // The largest IPv4 datagrams (loopback's stream frames), with and without
                      // coalesced receive.
                      SBatchSizesCase{{65507, 50, 65507}, 65507, {65507, 50, 65507}, false},
                      SBatchSizesCase{{65507, 50, 65507}, 65507, {65507, 50, 65507}, false, true}));

// Datagrams of the given lengths, each with bytes of its own.
std::vector<std::string> NumberedDatagrams(const std::vector<size_t>& Lengths)
{
    std::vector<std::string> Texts;
    for (size_t i = 0; i < Lengths.size(); ++i)
    {
        std::string Text(Lengths[i], 'x');
        for (size_t j = 0; j < Text.size(); ++j)
            Text[j] = static_cast<char>('a' + (i * 7 + j) % 26);
        Texts.push_back(Text);
    }
    return Texts;
}

struct SCoalescedCase
{
    size_t m_uiLength;
    size_t m_uiCount;
    size_t m_uiLastLength;
    // The lent buffers' size, and how many the parser has (0: it lends none).
    size_t m_uiLent;
    int m_iPackets;
};

class DatagramsListenerCoalescedTest : public DatagramsListenerBatchTest,
                                       public ::testing::WithParamInterface<SCoalescedCase>
{
};

TEST_P(DatagramsListenerCoalescedTest, RunsAreParsedAsTheDatagramsTheyWereOneLentBufferAtATime)
{
    const SCoalescedCase& Case = GetParam();
    CProcessLoggerScope Logger(ellDebug);
    Start(Case.m_uiLent, Case.m_iPackets);
    m_Listener->SetCoalescedReceive(true);
    if (!m_Listener->IsReceivingCoalesced())
        GTEST_SKIP() << "this system does not coalesce received datagrams";
    std::vector<size_t> Lengths(Case.m_uiCount, Case.m_uiLength);
    Lengths.push_back(Case.m_uiLastLength);
    const std::vector<std::string> Texts = NumberedDatagrams(Lengths);
    ASSERT_EQ(static_cast<int>(Texts.size()), m_Peer.SendSegmented(m_Listener->GetPort(), Texts));
    // Those longer than a lent buffer are dropped whole.
    std::vector<std::string> Expected;
    for (const std::string& Text : Texts)
    {
        if (Case.m_iPackets == 0 || Text.size() <= Case.m_uiLent)
            Expected.push_back(Text);
    }
    // Bounded: every serve takes at least one datagram while any waits; the last one sent is
    // always parsed.
    for (size_t i = 0; i < Texts.size() && m_pParser->Count() < Expected.size(); ++i)
    {
        pollfd Poll{m_Listener->GetSocket(), POLLIN, 0};
        if (poll(&Poll, 1, 3000) != 1)
            break;
        ServeOnce();
    }
    const auto Datagrams = m_pParser->Datagrams();
    ASSERT_EQ(Expected.size(), Datagrams.size());
    for (size_t i = 0; i < Expected.size(); ++i)
    {
        EXPECT_EQ(Expected[i], Datagrams[i].m_Bytes) << i;
        EXPECT_EQ(m_Peer.GetPort(), Datagrams[i].m_iPort);
    }
    bool bLogged = false;
    for (const auto& Message : Logger->Messages())
        bLogged |= Message.m_sText == "Input datagrams buffer size may be too small!";
    EXPECT_EQ(Expected.size() < Texts.size(), bLogged);
    if (Case.m_iPackets > 0)
    {
        EXPECT_EQ(1, m_pParser->m_iMostOut);
        EXPECT_TRUE(m_pParser->m_bBytesInLentBuffer);
    }
    EXPECT_EQ(static_cast<size_t>(Case.m_iPackets), m_pParser->FreeCount());
    EXPECT_EQ(0, m_Listener->GetEntriesPool().GetInUse());
}

INSTANTIATE_TEST_SUITE_P(Runs, DatagramsListenerCoalescedTest,
                         ::testing::Values(
                             // More datagrams than one coalesced buffer holds, a shorter one last.
                             SCoalescedCase{1000, 150, 300, 1600, 4},
                             // Runs in lent buffers too small for them: each dropped alone,
                             // the shorter last one parsed.
                             SCoalescedCase{1000, 10, 300, 600, 4},
                             // Large frames in lent buffers that hold them.
                             SCoalescedCase{8012, 7, 100, 16384, 4},
                             // Nothing lent: parsed from the listener's own buffers.
                             SCoalescedCase{1200, 40, 20, 1600, 0}));

// Serves in turn: the datagrams sent before each serve (a length, or a segmented run of them).
struct SLendAheadServe
{
    std::vector<size_t> m_Lengths;
    bool m_bRun = false;
};

struct SLendAheadCase
{
    const char* m_szName;
    bool m_bCoalesced;
    std::vector<SLendAheadServe> m_Serves;
    // Whether the last serve's large datagrams all came in buffers lent ahead.
    bool m_bLastStraight;
};

class DatagramsListenerLendAheadTest : public DatagramsListenerBatchTest,
                                       public ::testing::WithParamInterface<SLendAheadCase>
{
};

TEST_P(DatagramsListenerLendAheadTest, LargeDatagramsComeStraightIntoBuffersLentAheadAndTheRestGoBack)
{
    const SLendAheadCase& Case = GetParam();
    constexpr size_t USUAL = 1600;
    constexpr int PACKETS = 2 * CDatagramsListener::PLAIN_SLOTS + 8;
    Start(USUAL, PACKETS, Case.m_bCoalesced);
    m_pParser->m_uiLargeSize = CDatagramsListener::MAX_DATAGRAM_BYTES;
    std::vector<std::string> Sent;
    size_t uiLastServeFrom = 0;
    for (const SLendAheadServe& Serve : Case.m_Serves)
    {
        const std::vector<std::string> Texts = NumberedDatagrams(Serve.m_Lengths);
        uiLastServeFrom = Sent.size();
        Sent.insert(Sent.end(), Texts.begin(), Texts.end());
        if (Serve.m_bRun)
        {
            if (!m_Listener->IsReceivingCoalesced())
                GTEST_SKIP() << "this system does not coalesce received datagrams";
            ASSERT_EQ(static_cast<int>(Texts.size()), m_Peer.SendSegmented(m_Listener->GetPort(), Texts));
            pollfd Poll{m_Listener->GetSocket(), POLLIN, 0};
            ASSERT_EQ(1, poll(&Poll, 1, 3000));
        }
        else
        {
            ASSERT_TRUE(SendAndWaitQueued(m_Peer, *m_Listener, Texts));
        }
        // Bounded: each serve takes at least one datagram of those waiting.
        for (size_t i = 0; i < Texts.size() && m_pParser->Count() < Sent.size(); ++i)
            ServeOnce();
        ASSERT_EQ(Sent.size(), m_pParser->Count());
    }
    const auto Datagrams = m_pParser->Datagrams();
    const std::vector<int> Asked = m_pParser->Asked();
    for (size_t i = 0; i < Sent.size(); ++i)
        EXPECT_EQ(Sent[i], Datagrams[i].m_Bytes) << i;
    // A datagram copied out of the batch is lent a buffer for its own length; one received
    // straight, a buffer that holds any.
    bool bLastStraight = true;
    for (size_t i = uiLastServeFrom; i < Sent.size(); ++i)
        if (Sent[i].size() > USUAL && Sent[i].size() < CDatagramsListener::MAX_DATAGRAM_BYTES)
            bLastStraight &= Asked[i] == CDatagramsListener::MAX_DATAGRAM_BYTES;
    EXPECT_EQ(Case.m_bLastStraight, bLastStraight);
    EXPECT_TRUE(m_pParser->m_bBytesInLentBuffer);
    // Lent ahead: at most one receive's buffers besides the one being parsed; every one back.
    EXPECT_LE(m_pParser->m_iMostOut, CDatagramsListener::PLAIN_SLOTS + 1);
    EXPECT_EQ(static_cast<size_t>(PACKETS), m_pParser->FreeCount());
    EXPECT_EQ(0, m_Listener->GetEntriesPool().GetInUse());
}

// Few enough to wait together in a stock receive buffer (about 416 KiB).
const std::vector<size_t> LARGE_AND_SMALL = {60000, 60000, 60000, 40, 60000};

INSTANTIATE_TEST_SUITE_P(
    Serves, DatagramsListenerLendAheadTest,
    ::testing::Values(
        // Large datagrams: the first receive copies them, the next ones lend twice as many ahead
        // as the one before brought, and one more.
        SLendAheadCase{
            "Plain", false, {{{60000, 60000, 50}}, {LARGE_AND_SMALL}, {{60000, 60000, 60000}}}, true},
        SLendAheadCase{
            "Coalesced", true, {{{60000, 60000, 50}}, {LARGE_AND_SMALL}, {{60000, 60000, 60000}}}, true},
        // Small datagrams only: nothing lent ahead, each copied into a buffer of the usual size.
        SLendAheadCase{"Small", true, {{{50, 900, 1500}}, {{40, 40, 40}}}, true},
        // A run after large datagrams lands in a buffer lent ahead; it is cut into datagrams that
        // each get a buffer of their own, and the one it came in goes back.
        SLendAheadCase{
            "RunAfterLarge", true, {{{60000, 60000}}, {std::vector<size_t>(20, 1000), true}}, true},
        // Large again after small ones: copied once more until a receive has brought them.
        SLendAheadCase{"LargeAfterSmall", false, {{{60000, 60000}}, {{50, 50}}, {{60000, 60000}}}, false}),
    [](const ::testing::TestParamInfo<SLendAheadCase>& Info) { return std::string(Info.param.m_szName); });

TEST_F(DatagramsListenerTest, CoalescedReceiveIsOnUnlessSetOffAndSurvivesARestart)
{
    CStickyPtr<CDatagramsListener> Listener(new AutoDeleteThreadObjectImpl<CDatagramsListener>());
    ASSERT_TRUE(Listener->StartListening(L"", "127.0.0.1", 0, true, false));
    if (!Listener->IsReceivingCoalesced())
        GTEST_SKIP() << "this system does not coalesce received datagrams";
    auto SocketCoalesces = [&]
    {
        int iValue = 0;
        socklen_t uiLength = sizeof(iValue);
        EXPECT_EQ(0,
                  getsockopt(static_cast<int>(Listener->GetSocket()), SOL_UDP, UDP_GRO, &iValue, &uiLength));
        return iValue != 0;
    };
    EXPECT_TRUE(SocketCoalesces());
    // Off at once on the running socket, and after a restart.
    Listener->SetCoalescedReceive(false);
    EXPECT_FALSE(Listener->IsReceivingCoalesced());
    EXPECT_FALSE(SocketCoalesces());
    ASSERT_TRUE(Listener->StartListening(L"", "127.0.0.1", 0, true, false));
    EXPECT_FALSE(Listener->IsReceivingCoalesced());
    EXPECT_FALSE(SocketCoalesces());
    Listener->SetCoalescedReceive(true);
    EXPECT_TRUE(SocketCoalesces());
    ASSERT_TRUE(Listener->StartListening(L"", "127.0.0.1", 0, true, false));
    EXPECT_TRUE(Listener->IsReceivingCoalesced());
    EXPECT_TRUE(SocketCoalesces());
    Listener->Disconnect();
}

// A listener on 127.0.0.1 that the provider made for the parser (held by Listener), or null.
CDatagramsListener* OpenPolledListener(SPolledProvider& Net, IPacketParser& Parser,
                                       CStickyPtr<IPacketsReceiver>& Listener, int* piPort)
{
    *piPort = 0;
    Listener = Net.m_Provider.CreateDatagramsListener(L"", "127.0.0.1", piPort, 0, &Parser);
    return dynamic_cast<CDatagramsListener*>(Listener.Get());
}

// Two polling threads serve one listener while a peer sends; with coalesced receive the peer
// sends runs of equal datagrams segmented, which arrive coalesced.
void ReceiveEveryDatagramOnceOnTwoThreads(CPoolingParser& Parser, CUdpPeer& Peer, bool bCoalesced)
{
    SPolledProvider Net;
    int iPort = 0;
    CStickyPtr<IPacketsReceiver> Listener;
    CDatagramsListener* pListener = OpenPolledListener(Net, Parser, Listener, &iPort);
    ASSERT_NE(nullptr, pListener);
    pListener->SetCoalescedReceive(bCoalesced);
    if (bCoalesced)
    {
        pListener->SetReceiveBufferSize(4 * 1024 * 1024);
        if (!pListener->IsReceivingCoalesced())
        {
            Listener->Disconnect();
            GTEST_SKIP() << "this system does not coalesce received datagrams";
        }
    }
    constexpr int COUNT = 3000;
    constexpr int RUN = 20;
    std::atomic<bool> bStop{false};
    // Bounded by time: with coalesced receive a thread that finds the batch taken returns at once.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto Serve = [&]
    {
        while (!bStop.load() && std::chrono::steady_clock::now() < Deadline)
            Net.m_Listener.Wait(5);
    };
    std::thread First(Serve);
    std::thread Second(Serve);
    for (int i = 0; i < COUNT;)
    {
        if (bCoalesced)
        {
            std::vector<std::string> Run;
            for (int j = 0; j < RUN; ++j)
            {
                char szText[16];
                std::snprintf(szText, sizeof(szText), "n%05d", i + j);
                Run.push_back(szText);
            }
            ASSERT_EQ(RUN, Peer.SendSegmented(iPort, Run));
            i += RUN;
        }
        else
        {
            ASSERT_TRUE(Peer.SendTo(iPort, "n" + std::to_string(i)));
            ++i;
        }
        // Now and then the peer waits for the listener, so that no datagram is dropped for room.
        for (int j = 0; i % 100 == 0 && j < 50000 && Parser.Count() < static_cast<size_t>(i); ++j)
            usleep(200);
    }
    for (int j = 0; j < 150000 && Parser.Count() < COUNT; ++j)
        usleep(200);
    bStop.store(true);
    First.join();
    Second.join();
    Listener->Disconnect();
    std::vector<bool> Seen(COUNT, false);
    for (const auto& Datagram : Parser.Datagrams())
    {
        const int iNumber = std::stoi(Datagram.m_Bytes.substr(1));
        ASSERT_TRUE(iNumber >= 0 && iNumber < COUNT);
        EXPECT_FALSE(Seen[static_cast<size_t>(iNumber)]) << iNumber;
        Seen[static_cast<size_t>(iNumber)] = true;
    }
    EXPECT_EQ(static_cast<size_t>(COUNT), Parser.Count());
    EXPECT_TRUE(Parser.m_bBytesInLentBuffer);
    EXPECT_EQ(64u, Parser.FreeCount());
}

TEST_F(DatagramsListenerBatchTest, TwoPollingThreadsReceiveEveryCoalescedDatagramOnce)
{
    m_pParser = std::make_unique<CPoolingParser>(1600, 64);
    ReceiveEveryDatagramOnceOnTwoThreads(*m_pParser, m_Peer, true);
}

TEST_F(DatagramsListenerBatchTest, TwoPollingThreadsReceiveEveryDatagramOnce)
{
    m_pParser = std::make_unique<CPoolingParser>(1600, 64);
    ReceiveEveryDatagramOnceOnTwoThreads(*m_pParser, m_Peer, false);
}

// Holds the parse of the first datagram until released, so that a polling thread stays inside
// the parse of a batch for as long as a test needs.
class CGatedParser : public CPoolingParser
{
public:
    using CPoolingParser::CPoolingParser;
    void ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                     const char* szSender, int iPort, uint8_t* pData, int iLength,
                     IReturnablePacket* pPacket) override
    {
        {
            std::unique_lock<std::mutex> Lock(m_GateMutex);
            if (!m_bEntered)
            {
                m_bEntered = true;
                m_Changed.notify_all();
                // Bounded: a test that fails never holds the thread for good.
                m_Changed.wait_for(Lock, std::chrono::seconds(30), [&] { return m_bReleased; });
            }
        }
        CPoolingParser::ParsePacket(pReceiver, pProvider, szSender, iPort, pData, iLength, pPacket);
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> Lock(m_GateMutex);
        return m_Changed.wait_for(Lock, std::chrono::seconds(30), [&] { return m_bEntered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> Guard(m_GateMutex);
        m_bReleased = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_GateMutex;
    std::condition_variable m_Changed;
    bool m_bEntered = false;
    bool m_bReleased = false;
};

TEST_F(DatagramsListenerBatchTest, WhileOneThreadParsesACoalescedBatchOthersLeaveTheReadableSocketAlone)
{
    CGatedParser Parser(1600, 64);
    SPolledProvider Net;
    int iPort = 0;
    CStickyPtr<IPacketsReceiver> Listener;
    CDatagramsListener* pListener = OpenPolledListener(Net, Parser, Listener, &iPort);
    ASSERT_NE(nullptr, pListener);
    if (!pListener->IsReceivingCoalesced())
    {
        Listener->Disconnect();
        GTEST_SKIP() << "this system does not coalesce received datagrams";
    }
    auto Run = [](int iFirst)
    {
        std::vector<std::string> Texts;
        for (int i = iFirst; i < iFirst + 10; ++i)
            Texts.push_back("run datagram " + std::to_string(100 + i));
        return Texts;
    };
    ASSERT_EQ(10, m_Peer.SendSegmented(iPort, Run(0)));
    // The first thread takes the run and stays in the parse of its first datagram.
    std::atomic<bool> bStop{false};
    std::thread First(
        [&]
        {
            const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!bStop.load() && std::chrono::steady_clock::now() < Deadline)
                Net.m_Listener.Wait(5);
        });
    ASSERT_TRUE(Parser.WaitEntered());
    // More datagrams wait: the socket is readable all the while.
    ASSERT_EQ(10, m_Peer.SendSegmented(iPort, Run(10)));
    pollfd Poll{pListener->GetSocket(), POLLIN, 0};
    ASSERT_EQ(1, poll(&Poll, 1, 3000));
    // Another polling thread finds nothing to serve there, pass after pass (before, it served the
    // listener at every pass, which read nothing and lent and took back a buffer each time).
    int iServed = 0;
    for (int i = 0; i < 20; ++i)
        iServed += Net.m_Listener.Wait(5) == eswrServed ? 1 : 0;
    EXPECT_EQ(0, iServed);
    Parser.Release();
    // Once the batch is parsed the socket is served again, and every datagram arrives once.
    EXPECT_TRUE(Net.PollUntil([&] { return Parser.Count() >= 20; }, 10000));
    bStop.store(true);
    First.join();
    Listener->Disconnect();
    const auto Datagrams = Parser.Datagrams();
    ASSERT_EQ(20u, Datagrams.size());
    std::vector<std::string> Expected = Run(0);
    for (const std::string& Text : Run(10))
        Expected.push_back(Text);
    std::vector<std::string> Received;
    for (const auto& Datagram : Datagrams)
        Received.push_back(Datagram.m_Bytes);
    std::sort(Received.begin(), Received.end());
    std::sort(Expected.begin(), Expected.end());
    EXPECT_EQ(Expected, Received);
    EXPECT_EQ(64u, Parser.FreeCount());
    EXPECT_EQ(0, pListener->GetEntriesPool().GetInUse());
}

TEST_F(DatagramsListenerTest, ReceiveBufferSizeIsASetting)
{
    CStickyPtr<CDatagramsListener> Listener(new AutoDeleteThreadObjectImpl<CDatagramsListener>());
    EXPECT_EQ(CDatagramsListener::SOCKET_RECEIVE_BUFFER_BYTES, Listener->GetReceiveBufferSize());
    Listener->SetReceiveBufferSize(4096);
    ASSERT_TRUE(Listener->StartListening(L"", "127.0.0.1", 0, true, false));
    auto KernelSize = [&]
    {
        int iBytes = 0;
        socklen_t uiLength = sizeof(iBytes);
        getsockopt(static_cast<int>(Listener->GetSocket()), SOL_SOCKET, SO_RCVBUF, &iBytes, &uiLength);
        return iBytes;
    };
    const int iSmall = KernelSize();
    Listener->SetReceiveBufferSize(64 * 1024);
    EXPECT_EQ(64 * 1024, Listener->GetReceiveBufferSize());
    EXPECT_GT(KernelSize(), iSmall);
    Listener->Disconnect();
}

TEST_F(DatagramsListenerTest, SenderKeepsTheSharedSocketUntilItLetsGo)
{
    ASSERT_NE(nullptr, Listen());
    CStickyPtr<IPacketsSender> Sender(m_Listener->CreateSender());
    ASSERT_TRUE(Sender);
    EXPECT_EQ(m_iPort, Sender->GetPort());
    ASSERT_TRUE(Sender->SetTarget("127.0.0.1", false, false, m_Peer.GetPort()));
    const SocketHandle Socket = Concrete()->GetSocket();

    m_Listener->Disconnect();
    EXPECT_EQ(-1, m_Listener->GetPort());
    EXPECT_EQ(0u, m_Net.m_Listener.GetHandlerCount());
    EXPECT_EQ(nullptr, m_Listener->CreateSender());

    EXPECT_EQ(4, Sender->Send("ping", 4, nullptr, 0));
    std::string Bytes;
    int iFrom = 0;
    ASSERT_TRUE(m_Peer.Receive(&Bytes, &iFrom));
    EXPECT_EQ("ping", Bytes);
    EXPECT_EQ(m_iPort, iFrom); // it left from the listener's port
    EXPECT_NE(-1, fcntl(Socket, F_GETFD));
    Sender->Disconnect();
    EXPECT_EQ(-1, fcntl(Socket, F_GETFD));
}

TEST_F(DatagramsListenerTest, RestartAfterAnErrorKeepsParserAndRegistration)
{
    CProcessLoggerScope Logger(ellDebug);
    ASSERT_NE(nullptr, Listen());
    Concrete()->HandleError();
    EXPECT_EQ(m_iPort, m_Listener->GetPort());
    EXPECT_EQ(1u, m_Net.m_Listener.GetHandlerCount());
    const std::string Expected =
        "Socket restart listening 127.0.0.1:" + std::to_string(m_iPort) + " result: Success";
    bool bLogged = false;
    for (const auto& Message : Logger->Messages())
        bLogged |= Message.m_sText == Expected;
    EXPECT_TRUE(bLogged);

    ASSERT_TRUE(m_Peer.SendTo(m_iPort, "after restart"));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Parser.Count() == 1; }));
    EXPECT_EQ("after restart", m_Parser.Datagrams()[0].m_Bytes);
}

TEST_F(DatagramsListenerTest, PortInUseGivesNullAndRegistersNothing)
{
    CProcessLoggerScope Logger(ellDebug);
    EXPECT_EQ(nullptr, Listen("127.0.0.1", m_Peer.GetPort()));
    EXPECT_EQ(0u, m_Net.m_Listener.GetHandlerCount());
    bool bLogged = false;
    for (const auto& Message : Logger->Messages())
        bLogged |= Message.m_sText.rfind("Failed to bind a UDP server socket: socket error ", 0) == 0 &&
                   Message.m_iLevel == ellError;
    EXPECT_TRUE(bLogged);
}

TEST_F(DatagramsListenerTest, MalformedLocalAddressIsRefused)
{
    EXPECT_EQ(nullptr, Listen("127.0.0.1.5"));
    EXPECT_EQ(nullptr, Listen("127.0.0.1", 70000));
    EXPECT_EQ(0u, m_Net.m_Listener.GetHandlerCount());
}

TEST_F(DatagramsListenerTest, MulticastListenersShareAPortAndJoinTheGroupOnTheNamedInterface)
{
    // Joined on the loopback interface only, and sent with a time-to-live of 0, so that nothing
    // leaves the machine.
    const char* szGroup = "239.255.77.1";
    m_iPort = 0;
    m_Listener = m_Net.m_Provider.CreateDatagramsListener(L"lo", szGroup, &m_iPort, 1, &m_Parser);
    ASSERT_TRUE(m_Listener);
    EXPECT_STREQ(szGroup, m_Listener->GetLocalAddress());
    CRecordingParser SecondParser;
    int iSecondPort = m_iPort;
    CStickyPtr<IPacketsReceiver> Second(
        m_Net.m_Provider.CreateDatagramsListener(L"lo", szGroup, &iSecondPort, 1, &SecondParser));
    ASSERT_TRUE(Second); // address reuse lets both listen on the port

    int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr Interface{};
    inet_pton(AF_INET, "127.0.0.1", &Interface);
    setsockopt(iSocket, IPPROTO_IP, IP_MULTICAST_IF, &Interface, sizeof(Interface));
    int iTimeToLive = 0;
    setsockopt(iSocket, IPPROTO_IP, IP_MULTICAST_TTL, &iTimeToLive, sizeof(iTimeToLive));
    sockaddr_in Target{};
    Target.sin_family = AF_INET;
    Target.sin_port = htons(static_cast<uint16_t>(m_iPort));
    inet_pton(AF_INET, szGroup, &Target.sin_addr);
    ASSERT_EQ(5, sendto(iSocket, "group", 5, 0, reinterpret_cast<sockaddr*>(&Target), sizeof(Target)));
    close(iSocket);
    EXPECT_TRUE(m_Net.PollUntil([&] { return m_Parser.Count() == 1 && SecondParser.Count() == 1; }));
    EXPECT_EQ("group", m_Parser.Datagrams()[0].m_Bytes);
    Second->Disconnect();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
