// Packet-stream packets on a connection context: a context in the server or client role facing a
// real packet stream peer on a virtual clock, with every datagram handed across by the test as
// the manager's datagram intake would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/MemBlockPtr.h"
#include "protocol/packets/MessageCompression.h"
#include "tests/foundation/LoggedTexts.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/ConversationTestSupport.h"
#include "tests/protocol/MessageTexts.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::APPLICATION_MESSAGE;
using test::CClockedContextObject;
using test::CHarnessSchedulerObject;
using test::CKeepingSender;
using test::CKeepingSenderObject;
using test::CPassThroughLayerFactory;
using test::CStartTestManager;
using test::CStartTestManagerObject;
using test::CVirtualClock;

const char EVENT_MESSAGE[] =
    "<tvx:Message xmlns:tvx=\"urn:tvx-test\"><tvx:MonitorCommand tvx:Type=\"3\"/></tvx:Message>";
constexpr int PEER_PORT = 12655;

// A control packet of the stream as it travels.
std::string ControlDatagram(uint32_t uiType, uint8_t bySession)
{
    SBinaryPacketFields Packet;
    Packet.m_bptPacketType = static_cast<EBinaryPacketType>(uiType);
    Packet.m_byStreamSession = bySession;
    if (!Packet.CreatePacketFromInfo())
        return "";
    return std::string(reinterpret_cast<const char*>(Packet.m_pPacketStart),
                       static_cast<size_t>(Packet.m_iPacketLength));
}

class StreamPacketsOnContextTest : public ::testing::Test
{
protected:
    StreamPacketsOnContextTest()
        : m_pLogger(new CRecordingLoggerObject(ellDebug))
        , m_pScheduler(new CHarnessSchedulerObject(&m_Clock))
        , m_Peer(&m_Clock, m_pScheduler.Get())
        , m_pManager(new CStartTestManagerObject())
        , m_pContext(new CClockedContextObject(&m_Clock))
    {
        m_pManager->m_pScheduler = m_pScheduler.Get();
        m_pManager->m_CreateSender = [this](INetworkConnectionsProvider*, const wchar_t*,
                                            const char*) -> IPacketsSender*
        {
            auto* pSender = new CKeepingSenderObject();
            pSender->m_OnSend = [this](const std::string& Datagram) { m_ToPeer.push_back(Datagram); };
            m_pSender = pSender;
            return pSender;
        };
    }
    ~StreamPacketsOnContextTest() override
    {
        m_pContext->Disconnect();
        m_Peer.m_pStream->Disconnect();
        m_pScheduler->AbortAll();
        EXPECT_EQ(0, m_pManager->InUse()) << "a pool packet was not given back";
    }

    // The context as the manager makes it for a peer's first Client Start.
    void StartServer()
    {
        m_pContext->StartUdpClientProtocol(m_pManager.Get(), true, "127.0.0.1", "127.0.0.1", PEER_PORT,
                                           m_pLogger.Get(), nullptr, ecfUnknown);
        ASSERT_TRUE(m_pContext->InitPacketSender(nullptr));
    }
    // The context as the manager opens a packet stream to a server, with the upkeep's connect.
    void StartClient()
    {
        m_Peer.m_pStream->SetRemoteAddress("127.0.0.1", PEER_PORT);
        m_pContext->StartUdpClientProtocol(m_pManager.Get(), false, "", "127.0.0.1", PEER_PORT,
                                           m_pLogger.Get(), nullptr, ecfTvxBin);
        ASSERT_TRUE(m_pContext->InitPacketSender(nullptr));
        CStickyPtr<CBiPacketStream> Stream;
        ASSERT_NE(nullptr, m_pContext->StartPacketStream(&Stream));
        ASSERT_TRUE(Stream->Connect("127.0.0.1", false, PEER_PORT, nullptr));
    }
    CBiPacketStream* Stream()
    {
        CStickyPtr<CBiPacketStream> Holder;
        return m_pContext->GetPacketStream(Holder);
    }
    void Hand(const std::string& Datagram)
    {
        ASSERT_TRUE(test::HandStreamDatagram(m_pContext.Get(), m_pManager.Get(), Datagram));
    }

    // Runs due tasks and carries datagrams both ways until nothing moves; then moves the clock to
    // the next task while it stays within uiFor. Bounded.
    void Pump(uint64_t uiFor = 0)
    {
        const uint64_t uiEnd = m_Clock.m_uiNow + uiFor;
        for (int iRound = 0; iRound < 20000; ++iRound)
        {
            int64_t iNext = -1;
            bool bQueued = m_pScheduler->PollAndGetTimeToNext(&iNext);
            bool bMoved = false;
            for (const std::string& Datagram : m_Peer.m_pSender->Take())
            {
                bMoved = true;
                if (m_bPeerToContext)
                    Hand(Datagram);
            }
            std::vector<std::string> ToPeer;
            ToPeer.swap(m_ToPeer);
            for (const std::string& Datagram : ToPeer)
            {
                bMoved = true;
                m_SentByContext.push_back(Datagram);
                test::DispatchStreamPacket(m_Peer, reinterpret_cast<const uint8_t*>(Datagram.data()),
                                           static_cast<int32_t>(Datagram.size()));
            }
            if (bMoved || (bQueued && iNext <= 0))
                continue;
            if (!bQueued || m_Clock.m_uiNow + static_cast<uint64_t>(iNext) > uiEnd)
                return;
            m_Clock.m_uiNow += static_cast<uint64_t>(iNext);
        }
        ADD_FAILURE() << "the exchange did not settle";
    }
    // Everything the peer's stream has for its reader.
    std::string ReadPeer()
    {
        std::string Bytes;
        char aBuffer[4096];
        for (int i = 0; i < 1000; ++i)
        {
            int iRead = m_Peer.m_pStream->Receive(aBuffer, sizeof(aBuffer));
            if (iRead <= 0)
                break;
            Bytes.append(aBuffer, static_cast<size_t>(iRead));
        }
        return Bytes;
    }
    std::vector<std::string> PeerMessages() { return test::FrameTexts(ReadPeer()); }
    int Logged(const std::string& Text, const char* szAlso = nullptr)
    {
        return test::CountLogged(*m_pLogger, Text, szAlso);
    }
    // The peer (a client) opens a session and the context takes it.
    void OpenFromPeer()
    {
        ASSERT_TRUE(m_Peer.m_pStream->Connect("127.0.0.1", false, PEER_PORT, nullptr));
        Pump();
        ASSERT_NE(nullptr, Stream());
        ASSERT_EQ(ecsOpen, m_Peer.m_pStream->GetConnectionState());
        ASSERT_EQ(ecsOpen, Stream()->GetConnectionState());
    }
    void PeerSends(const std::string& Text)
    {
        std::string Framed = test::Frame(Text);
        ASSERT_EQ(static_cast<int>(Framed.size()),
                  m_Peer.m_pStream->Send(Framed.data(), static_cast<int>(Framed.size()), nullptr));
    }

    CVirtualClock m_Clock;
    CStickyPtr<CRecordingLogger> m_pLogger;
    CStickyPtr<test::CHarnessScheduler> m_pScheduler;
    test::SStreamEndpoint m_Peer;
    CStickyPtr<CStartTestManager> m_pManager;
    CStickyPtr<test::CClockedContext> m_pContext;
    CStickyPtr<CKeepingSender> m_pSender;
    std::vector<std::string> m_ToPeer;
    std::vector<std::string> m_SentByContext;
    bool m_bPeerToContext = true;
};

TEST_F(StreamPacketsOnContextTest, ClientStartOpensTheStreamAndMessagesFlowBothWays)
{
    StartServer();
    // Only a Client Start may open a stream; anything else is dropped and its packet returned.
    CStickyPtr<CBiPacketStream> Holder;
    Hand(ControlDatagram(ebptStreamAck, 1));
    Hand(ControlDatagram(ebptStreamAlive, 1));
    EXPECT_EQ(nullptr, Stream());
    EXPECT_EQ(0, m_pManager->InUse());
    // ... and leaves a plain datagram conversation its message pool.
    EXPECT_NE(nullptr, m_pContext->GetQueuedMessagesPool());

    OpenFromPeer();
    EXPECT_EQ(nullptr, m_pContext->GetQueuedMessagesPool());
    EXPECT_EQ(ecfUnknown, m_pContext->GetConnectionFormat());
    EXPECT_TRUE(Stream()->IsServerRole());
    PeerSends(EVENT_MESSAGE);
    Pump();
    ASSERT_EQ(1u, m_pManager->Handled().size());
    EXPECT_EQ(EVENT_MESSAGE, m_pManager->Handled()[0].m_Message);
    EXPECT_EQ(ecfTvxBin, m_pContext->GetConnectionFormat());
    // The datagrams are counted where they arrive (MatchAndCountDatagram, which this test leaves
    // out), never again as the frames the stream carries.
    EXPECT_EQ(0u, m_pContext->GetReceivedCounter().m_uiTotalPackets);
    EXPECT_EQ(0, m_pContext->GetReceivedCounter().m_iTotalBytes);

    // The answer travels through the stream too, all its packets taken in one allocation.
    // Letters drawn at random compress to about 60 %: several Data packets.
    std::wstring Long;
    test::CSeededRandom Letters(7);
    for (int i = 0; i < 6000; ++i)
        Long.push_back(static_cast<wchar_t>(L'a' + Letters.Below(26)));
    test::CTestRecord Record(L"tvx:MonitorCommand", 4, Long);
    int iBefore = m_pManager->m_iMultipleAllocations;
    ASSERT_TRUE(m_pContext->SendXmlMessage(Record, 0));
    EXPECT_EQ(iBefore + 1, m_pManager->m_iMultipleAllocations);
    EXPECT_GE(m_pManager->m_iLastMultipleCount, 3);
    Pump();
    std::vector<std::string> Texts = PeerMessages();
    ASSERT_EQ(1u, Texts.size());
    EXPECT_NE(std::string::npos, Texts[0].find("tvx:MonitorCommand"));
    // The ring keeps the start of each text only.
    EXPECT_EQ(m_pContext->GetSentRing().m_aTexts[0], Texts[0].substr(0, MESSAGE_RING_TEXT_BYTES));
}

TEST_F(StreamPacketsOnContextTest, ReaderStateLogSaysThatAPacketStreamCarriesIt)
{
    StartServer();
    OpenFromPeer();
    ASSERT_EQ(ersIdle, m_pContext->GetReadState());
    EXPECT_TRUE(m_pContext->ReadBinaryConversation());
    ASSERT_EQ(1, Logged("Undefined binary message read state!"));
    EXPECT_NE(std::string::npos, test::LastLogged(*m_pLogger, "Undefined binary message read state!")
                                     .find("tvx:Name=\"Packets-Stream\" tvx:Value=\"True\""));
}

TEST_F(StreamPacketsOnContextTest, DataWaitsWhileTooFewPacketsCanBeLent)
{
    StartServer();
    OpenFromPeer();
    m_pManager->m_iPollingThreads = 2;
    m_pManager->m_iObtainable = 1;
    PeerSends(EVENT_MESSAGE);
    Pump();
    EXPECT_TRUE(m_pManager->Handled().empty());
    EXPECT_EQ(0u, Stream()->GetStatistics().m_uiDataStored);
    EXPECT_EQ(0, m_pManager->InUse());
    // Once packets can be lent again, the peer's resend gets through, once.
    m_pManager->m_iObtainable = -1;
    Pump(10000000);
    ASSERT_EQ(1u, m_pManager->Handled().size());
    EXPECT_EQ(EVENT_MESSAGE, m_pManager->Handled()[0].m_Message);
}

TEST_F(StreamPacketsOnContextTest, ResetEndsTheServerConversationOnlyForItsOwnSession)
{
    StartServer();
    OpenFromPeer();
    m_pContext->ReportConnectionStatus(true);
    const uint8_t bySession = Stream()->GetSession();

    Hand(ControlDatagram(ebptStreamReset, static_cast<uint8_t>(bySession + 1)));
    EXPECT_EQ(1, Logged("Stream reset packet received", "False"));
    EXPECT_TRUE(m_pContext->IsActive());
    EXPECT_TRUE(m_pContext->IsConnected());
    EXPECT_NE(nullptr, Stream());
    EXPECT_EQ(0, m_pManager->m_iTerminations.load());

    Hand(ControlDatagram(ebptStreamReset, bySession));
    EXPECT_EQ(1, Logged("Stream reset packet received", "True"));
    EXPECT_FALSE(m_pContext->IsConnected());
    EXPECT_EQ(1, m_pManager->m_iTerminations.load());
    // A server-side conversation ends with its session.
    EXPECT_FALSE(m_pContext->IsActive());
    EXPECT_EQ(nullptr, Stream());
}

TEST_F(StreamPacketsOnContextTest, ManagerThatKeepsTheConversationStopsTheSessionEnd)
{
    StartServer();
    OpenFromPeer();
    m_pContext->ReportConnectionStatus(true);
    m_pManager->m_bTerminationGoesOn = false;
    Hand(ControlDatagram(ebptStreamReset, Stream()->GetSession()));
    EXPECT_EQ(1, m_pManager->m_iTerminations.load());
    EXPECT_TRUE(m_pContext->IsActive());
    EXPECT_NE(nullptr, Stream());
}

// A new session from the peer is detected from its first byte again, without the TLS session of
// the old one.
TEST_F(StreamPacketsOnContextTest, NewSessionOnTheServerSideDropsTlsAndDetectsAgain)
{
    CPassThroughLayerFactory Factory;
    m_pManager->m_pSecureLayers = &Factory;
    StartServer();
    OpenFromPeer();
    CStickyPtr<CBiPacketStream> Opened;
    ASSERT_NE(nullptr, m_pContext->StartSecurePacketStream(&Opened));
    ASSERT_EQ(1u, Factory.m_Made.size());
    EXPECT_TRUE(Factory.m_Made[0]->m_bServer);
    m_pContext->SetConnectionFormat(ecfTvxXml);
    std::string Security;
    m_pContext->GetSecurityName(Security);
    ASSERT_EQ("Pass-through", Security);

    ASSERT_EQ(errConnecting, m_Peer.m_pStream->Reconnect());
    Pump();
    ASSERT_EQ(ecsOpen, m_Peer.m_pStream->GetConnectionState());
    m_pContext->GetSecurityName(Security);
    EXPECT_EQ("None", Security);
    EXPECT_EQ(ecfUnknown, m_pContext->GetConnectionFormat());
    CStickyPtr<IInternetConnection> Current;
    EXPECT_EQ(static_cast<IInternetConnection*>(Opened.Get()), m_pContext->GetConnection(Current));
    EXPECT_EQ(Opened.Get(), Stream());

    PeerSends(EVENT_MESSAGE);
    Pump();
    ASSERT_EQ(1u, m_pManager->Handled().size());
    EXPECT_EQ(ecfTvxBin, m_pContext->GetConnectionFormat());
}

// A client whose peer ends the session reports it and waits for its upkeep; one whose session is
// reset starts a new one at once and opens the conversation again.
TEST_F(StreamPacketsOnContextTest, EndOnAClientReportsButResetRestarts)
{
    m_pManager->m_ApplicationMessage = APPLICATION_MESSAGE;
    for (bool bEnd : {true, false})
    {
        SCOPED_TRACE(bEnd ? "End" : "Reset");
        StartClient();
        Pump();
        ASSERT_EQ(ecsOpen, Stream()->GetConnectionState());
        ASSERT_EQ(std::vector<std::string>{APPLICATION_MESSAGE}, PeerMessages());
        EXPECT_TRUE(m_pContext->WasStartConnectionSent());
        m_pContext->ReportConnectionStatus(true);
        const int iTerminations = m_pManager->m_iTerminations;
        const uint8_t bySession = Stream()->GetSession();

        if (bEnd)
        {
            Hand(ControlDatagram(ebptStreamEnd, bySession));
            EXPECT_FALSE(m_pContext->IsConnected());
            EXPECT_EQ(iTerminations + 1, m_pManager->m_iTerminations);
            EXPECT_TRUE(m_pContext->IsActive());
            EXPECT_EQ(ecsClosed, Stream()->GetConnectionState());
            m_SentByContext.clear();
            Pump(10000000);
            EXPECT_TRUE(m_SentByContext.empty()) << "a client told the session ended starts no new one";
            EXPECT_TRUE(PeerMessages().empty());
        }
        else
        {
            Hand(ControlDatagram(ebptStreamReset, bySession));
            EXPECT_FALSE(m_pContext->IsConnected());
            EXPECT_EQ(iTerminations + 1, m_pManager->m_iTerminations);
            Pump();
            EXPECT_EQ(ecsOpen, Stream()->GetConnectionState());
            EXPECT_NE(bySession, Stream()->GetSession());
            EXPECT_EQ(std::vector<std::string>{APPLICATION_MESSAGE}, PeerMessages());
            EXPECT_TRUE(m_pContext->WasStartConnectionSent());
        }
        // The next round starts from a fresh peer session.
        m_pContext->Disconnect();
        m_pContext = new CClockedContextObject(&m_Clock);
        m_Peer.m_pStream->Disconnect();
        m_Peer.m_pStream = new test::CHarnessStreamObject(&m_Clock);
        m_Peer.m_pStream->SetProtocolManager(m_Peer.m_pManager.Get());
        m_Peer.m_pStream->SetPacketsSender(m_Peer.m_pSender.Get());
        m_Peer.m_pStream->AllocatePacketMaps(CBiPacketStream::DEFAULT_MAP_SIZE);
        m_pScheduler->AbortAll();
        m_Peer.m_pSender->Take();
        m_ToPeer.clear();
    }
}

TEST_F(StreamPacketsOnContextTest, AlivePacketsAreAnsweredByTheirSession)
{
    StartServer();
    OpenFromPeer();
    const uint8_t bySession = Stream()->GetSession();
    Hand(ControlDatagram(ebptStreamAlive, bySession));
    EXPECT_EQ(0, m_pManager->InUse());
    EXPECT_TRUE(m_pContext->IsActive());
    // An alive packet of a stale session is turned into a Reset for its sender.
    m_bPeerToContext = false;
    const auto byStale = static_cast<uint8_t>(bySession + 3);
    Hand(ControlDatagram(ebptStreamAlive, byStale));
    Pump();
    bool bReset = false;
    for (const std::string& Datagram : m_SentByContext)
    {
        SBinaryPacketFields Packet;
        if (Packet.Parse(reinterpret_cast<const uint8_t*>(Datagram.data()),
                         static_cast<int32_t>(Datagram.size())) == eppValid &&
            Packet.m_bptPacketType == ebptStreamReset && Packet.m_byStreamSession == byStale)
            bReset = true;
    }
    EXPECT_TRUE(bReset);
    EXPECT_EQ(0, m_pManager->InUse());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
