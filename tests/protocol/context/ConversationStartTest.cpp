// Starting conversations on a connection context: the TCP, datagram and FCM starts, the reset, the
// client's scheduled first message by format, the datagram sender with resolved and pending
// targets, the connection token exchange and the datagram target rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/Randomizer.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/HttpRequest.h"
#include "protocol/conversations/RtmpConversation.h"
#include "protocol/packets/MessageCompression.h"
#include "tests/foundation/LoggedTexts.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/ConversationTestSupport.h"
#include "tests/protocol/MessageTexts.h"
#include "transport/net/NameServiceFiles.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::APPLICATION_MESSAGE;
using test::CClockedContextObject;
using test::CFakeConnectionObject;
using test::CHarnessSchedulerObject;
using test::CKeepingSender;
using test::CKeepingSenderObject;
using test::CPassThroughLayerFactory;
using test::CStartTestManager;
using test::CStartTestManagerObject;
using test::CVirtualClock;
using test::FrameTexts;
using test::UncompressText;
using CContextObject = AutoDeleteThreadObjectImpl<CMessagingConnectionContext>;

// Shared ground for the tests: a context, a manager and a scheduler under test control. Starts are
// queued in the scheduler and run when a test calls RunDueTasks, and the scheduler and the context
// read the same virtual clock.
class ConversationStartTest : public ::testing::Test
{
protected:
    ConversationStartTest()
        : m_pLogger(new CRecordingLoggerObject(ellDebug))
        , m_pScheduler(new CHarnessSchedulerObject(&m_Clock))
        , m_pManager(new CStartTestManagerObject())
        , m_pConnection(new CFakeConnectionObject())
        , m_pContext(new CClockedContextObject(&m_Clock))
    {
        m_pManager->m_pScheduler = m_pScheduler.Get();
        // The context receives a plain pointer while m_Senders keeps a reference, so a test can
        // read the target and datagrams of a sender even after its context has released it.
        m_pManager->m_CreateSender = [this](INetworkConnectionsProvider*, const wchar_t*,
                                            const char*) -> IPacketsSender*
        {
            if (!m_bSendersAvailable)
                return nullptr;
            auto* pSender = new CKeepingSenderObject();
            m_Senders.emplace_back(pSender);
            return pSender;
        };
    }
    ~ConversationStartTest() override
    {
        // The order matters. Ending the conversation and dropping the queued tasks lets both give
        // back the packets they hold; counted earlier, packets still in use would look like leaks.
        m_pContext->Disconnect();
        m_pScheduler->AbortAll();
        EXPECT_EQ(0, m_pManager->InUse()) << "a pool packet was not given back";
    }

    void StartTcp(bool bServerSide, int32_t iFormat, bool bTls = false)
    {
        m_pContext->StartTcpClientProtocol(m_pManager.Get(), m_pConnection.Get(), bServerSide, "server.test",
                                           "10.0.0.1", 7000, false, m_pLogger.Get(), nullptr, iFormat, bTls);
    }
    void StartUdp(bool bServerSide, const char* szHost, const char* szAddress, int32_t iFormat = ecfTvxBin)
    {
        m_pContext->StartUdpClientProtocol(m_pManager.Get(), bServerSide, szHost, szAddress, 7001,
                                           m_pLogger.Get(), nullptr, iFormat);
    }
    int Logged(const std::string& Text, const char* szAlso = nullptr)
    {
        return test::CountLogged(*m_pLogger, Text, szAlso);
    }
    // Runs what is due without moving the clock itself. The limit of 100 rounds keeps a task that
    // schedules itself again from hanging the test.
    void RunDueTasks()
    {
        int64_t iNext = 0;
        for (int i = 0; i < 100 && m_pScheduler->CountDueTasks() > 0; ++i)
            m_pScheduler->PollAndGetTimeToNext(&iNext);
    }
    // Gives the sender created most recently, for whichever context it was made. A test working
    // with two contexts has to keep the first pointer before the second sender is opened.
    CKeepingSender* LastSender() { return m_Senders.empty() ? nullptr : m_Senders.back().Get(); }

    // Declared first because the scheduler and the context are built with its address; it is
    // therefore destroyed after them.
    CVirtualClock m_Clock;
    CStickyPtr<CRecordingLogger> m_pLogger;
    CStickyPtr<test::CHarnessScheduler> m_pScheduler;
    CStickyPtr<CStartTestManager> m_pManager;
    CStickyPtr<test::CFakeConnection> m_pConnection;
    CStickyPtr<test::CClockedContext> m_pContext;
    std::vector<CStickyPtr<CKeepingSender>> m_Senders;
    // Set to false, it makes the manager's factory return null, which is how a test reaches the
    // failure path of InitPacketSender.
    bool m_bSendersAvailable = true;
};

// The carrier follows the peer's transport; the format waits for the first byte on the server
// side; the targets are stored and the local address is left for the connection to tell.
TEST_F(ConversationStartTest, TcpStartSetsCarrierFormatAndTargetsByRole)
{
    struct SCase
    {
        const char* m_szName;
        int32_t m_iTransport;
        int32_t m_iCarrierBefore;
        bool m_bServerSide;
        int32_t m_iFormat;
        int32_t m_iExpectedCarrier;
        int32_t m_iExpectedFormat;
    };
    // The accepted case passes ecfTvxBin but expects ecfUnknown: on the server side the given
    // format is not adopted. For the carrier, any transport gives mixed, TCP gives stream, and a
    // UDP peer keeps its datagram carrier.
    const SCase aCases[] = {
        {"outgoing, any transport", etpAny, emcNone, false, ecfTvxBin, emcMixed, ecfTvxBin},
        {"outgoing, TCP", etpTCP, emcNone, false, ecfTvxXml, emcStream, ecfTvxXml},
        {"accepted", etpAny, emcNone, true, ecfTvxBin, emcMixed, ecfUnknown},
        {"outgoing, UDP peer", etpUDP, emcDatagram, false, ecfTvxBin, emcDatagram, ecfTvxBin},
    };
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szName);
        CStickyPtr<CContextObject> Context(new CContextObject());
        CStickyPtr<test::CFakeConnection> Connection(new CFakeConnectionObject());
        // Transport and carrier are set before the start because the start derives the new carrier
        // from them. The local address is a leftover value that the start has to clear.
        Context->SetTransportProtocol(Case.m_iTransport);
        Context->SetMessageCarrier(Case.m_iCarrierBefore);
        Context->SetLocalAddressText("192.168.1.4");
        Context->StartTcpClientProtocol(m_pManager.Get(), Connection.Get(), Case.m_bServerSide, "server.test",
                                        "10.0.0.1", 7000, false, m_pLogger.Get(), nullptr, Case.m_iFormat,
                                        false);
        EXPECT_EQ(Case.m_iExpectedCarrier, Context->GetMessageCarrier());
        EXPECT_EQ(Case.m_iExpectedFormat, Context->GetConnectionFormat());
        EXPECT_EQ(ersIdle, Context->GetReadState());
        EXPECT_EQ(Case.m_bServerSide, Context->IsServerSide());
        EXPECT_EQ("server.test", Context->GetTcpHostName());
        EXPECT_EQ("10.0.0.1", Context->GetTcpAddress());
        EXPECT_EQ(7000, Context->GetTcpPort());
        EXPECT_EQ("", Context->GetLocalAddressText());
        EXPECT_NE(0u, Context->GetConnectionToken());
        CStickyPtr<IInternetConnection> Current;
        EXPECT_EQ(Connection.Get(), Context->GetConnection(Current));
        // The message begins with '<', which settles the format as XML. Conversation handles the
        // whole message and then returns to looking for the next header.
        if (Case.m_bServerSide)
        {
            // The first byte decides.
            Connection->Feed(
                "<tvx:Message xmlns:tvx=\"urn:tvx-test\"><tvx:MonitorCommand tvx:Type=\"1\"/></tvx:Message>");
            EXPECT_TRUE(Context->Conversation());
            EXPECT_EQ(ecfTvxXml, Context->GetConnectionFormat());
            EXPECT_EQ(ersSeekHeader, Context->GetReadState());
        }
        Context->Disconnect();
    }
    // The manager is shared by the four cases and only the accepted one was fed a message, so a
    // total of one also shows that the outgoing starts handled nothing.
    EXPECT_EQ(1u, m_pManager->Handled().size());
}

TEST_F(ConversationStartTest, EveryContextGetsItsOwnNonZeroToken)
{
    std::set<uint32_t> Tokens;
    // Keeps the contexts alive to the end of the test. Tokens have to differ among live contexts,
    // so one released early would weaken the check.
    std::vector<CStickyPtr<CContextObject>> Contexts;
    for (int i = 0; i < 32; ++i)
    {
        CStickyPtr<CContextObject> Context(new CContextObject());
        if (i % 2 == 0)
            Context->StartUdpClientProtocol(m_pManager.Get(), false, "", "10.0.0.2", 7001, nullptr, nullptr,
                                            ecfTvxBin);
        else
            Context->StartFcmClientProtocol(m_pManager.Get(), nullptr, "app", "device");
        EXPECT_NE(0u, Context->GetConnectionToken());
        Tokens.insert(Context->GetConnectionToken());
        // A restart keeps the token the peer knows.
        uint32_t uiToken = Context->GetConnectionToken();
        // For odd i this restart also changes the kind of conversation, from FCM to datagram, and
        // the token still has to stay the same.
        Context->StartUdpClientProtocol(m_pManager.Get(), false, "", "10.0.0.2", 7001, nullptr, nullptr,
                                        ecfTvxBin);
        EXPECT_EQ(uiToken, Context->GetConnectionToken());
        Contexts.push_back(Context);
    }
    EXPECT_EQ(32u, Tokens.size());

    // Even a randomizer stuck on one value gives every live context a token of its own.
    struct SStuckRandomizer : IRandomizer
    {
        int32_t Random() override { return 0; }
        int64_t GetSeedValue() override { return 0; }
        int32_t TransformValue(int32_t iValue) override { return iValue; }
    } Stuck;
    // The randomizer is shared by the whole process and Stuck is a local object, so the previous
    // one is put back after the loop. The checks in between are EXPECTs, which do not leave the
    // function early.
    IRandomizer* pPrevious = CRandomizer::GetInstance()->SetReplacement(&Stuck);
    for (int i = 0; i < 4; ++i)
    {
        CStickyPtr<CContextObject> Context(new CContextObject());
        Context->StartFcmClientProtocol(m_pManager.Get(), nullptr, "app", "device");
        EXPECT_NE(0u, Context->GetConnectionToken());
        // insert reports false in second when the token is already in the set, so one line
        // compares it with every token collected so far.
        EXPECT_TRUE(Tokens.insert(Context->GetConnectionToken()).second);
        Contexts.push_back(Context);
    }
    CRandomizer::GetInstance()->SetReplacement(pPrevious);
    for (auto& Context : Contexts)
        Context->Disconnect();
}

// The scheduled start sends the start message once (a second schedule replaces the first), on
// a mixed carrier after the connection messages, and only then does the client read.
TEST_F(ConversationStartTest, ScheduledStartSendsTheConnectionMessagesThenTheApplicationMessage)
{
    // Both kinds of message are offered to both cases. The stream case expects the application
    // message alone, so leaving out the connection messages is the context's decision and not the
    // manager's.
    m_pManager->m_ApplicationMessage = APPLICATION_MESSAGE;
    m_pManager->m_ConnectionMessages = {
        "<tvx:Message xmlns:tvx=\"urn:tvx-test\"><tvx:MaintenanceMessage tvx:Type=\"First\"/></tvx:Message>",
        "<tvx:Message xmlns:tvx=\"urn:tvx-test\"><tvx:MaintenanceMessage "
        "tvx:Type=\"Second\"/></tvx:Message>"};
    struct SCase
    {
        const char* m_szName;
        int32_t m_iTransport;
        std::vector<std::string> m_Expected;
    };
    const SCase aCases[] = {
        {"mixed",
         etpAny,
         {m_pManager->m_ConnectionMessages[0], m_pManager->m_ConnectionMessages[1], APPLICATION_MESSAGE}},
        {"stream", etpTCP, {APPLICATION_MESSAGE}},
    };
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szName);
        CStickyPtr<CContextObject> Context(new CContextObject());
        CStickyPtr<test::CFakeConnection> Connection(new CFakeConnectionObject());
        Context->SetTransportProtocol(Case.m_iTransport);
        Context->StartTcpClientProtocol(m_pManager.Get(), Connection.Get(), false, "server.test", "10.0.0.1",
                                        7000, false, m_pLogger.Get(), nullptr, ecfTvxBin, false);
        // Two schedules and still no output: scheduling only queues the work. If the second did
        // not replace the first, the output after RunDueTasks would hold the messages twice.
        EXPECT_TRUE(Context->ScheduleStartClientConversation());
        EXPECT_TRUE(Context->ScheduleStartClientConversation());
        EXPECT_EQ("", Connection->Output());
        EXPECT_FALSE(Context->WasStartConnectionSent());
        RunDueTasks();
        // FrameTexts turns the binary output back into a list of message texts, so content, order
        // and number are compared together.
        EXPECT_EQ(Case.m_Expected, FrameTexts(Connection->Output()));
        EXPECT_TRUE(Context->WasStartConnectionSent());
        EXPECT_EQ(ersSeekHeader, Context->GetReadState());
        Context->Disconnect();
    }
    // Four schedule calls over the two cases give two sends, one for each conversation.
    EXPECT_EQ(2, Logged("Sending start connection message", "True"));
}

// The formats are tried one after another on the same conversation. For RTMP and RTSP the test
// counts the manager's connect calls, for HTTP it looks at the connection's output.
TEST_F(ConversationStartTest, FirstStepOfTheClientDependsOnTheFormat)
{
    StartTcp(false, ecfRtmp);
    EXPECT_TRUE(m_pContext->StartClientConversation());
    EXPECT_EQ(1, m_pManager->m_iRtmpConnects);

    m_pContext->SetConnectionFormat(ecfRtsp);
    EXPECT_TRUE(m_pContext->StartClientConversation());
    EXPECT_EQ(1, m_pManager->m_iRtspConnects);

    m_pContext->SetConnectionFormat(ecfHttp);
    EXPECT_TRUE(m_pContext->StartClientConversation());
    // A find result of 0 means that the output begins with the request, so the RTMP and RTSP steps
    // before it wrote nothing to the connection.
    EXPECT_EQ(0u, m_pConnection->Output().find("HEAD "));

    // The start-broadcast request gets the context's own parameters, and the reply state awaits
    // the service's answer.
    m_pContext->SetConnectionFormat(ecfWebRequest1);
    EXPECT_TRUE(m_pContext->StartClientConversation());
    // Without parameters the request still starts and the manager receives 0. Once they are set it
    // receives the address of the context's stored parameters as an integer.
    EXPECT_EQ(0u, m_pManager->m_uiWebRequestState);
    SSocialNetwork1Parameters Parameters;
    Parameters.m_wsChannelId = L"channel-1";
    m_pContext->SetSocialNetworkParameters(Parameters);
    EXPECT_TRUE(m_pContext->StartClientConversation());
    // The integer is turned back into a pointer. It is compared with the context's own address
    // before it is read, and the match also shows that the local Parameters object was not the one
    // handed over.
    const auto* pGiven = reinterpret_cast<const SSocialNetwork1Parameters*>(m_pManager->m_uiWebRequestState);
    ASSERT_EQ(m_pContext->GetSocialNetworkParameters(), pGiven);
    EXPECT_EQ(L"channel-1", pGiven->m_wsChannelId);
    // The tag on the pending HTTP request is what tells the conversation which kind of answer to
    // expect.
    EXPECT_EQ(ehrtSocialNetwork1, m_pContext->GetHttpConversation()->GetOrCreateRequest()->m_iRequestTag);

    m_pContext->SetConnectionFormat(ecfGpHero4);
    // A format for which the client has no first step is reported as a failed start.
    EXPECT_FALSE(m_pContext->StartClientConversation());

    // No message without a carrier that can take one.
    m_pContext->SetConnectionFormat(ecfTvxBin);
    // The application message is available, so the refusal is due to the carrier alone. Next the
    // carrier is valid and the message is missing, which separates the two causes by return value
    // and log line.
    m_pContext->SetMessageCarrier(emcNone);
    m_pManager->m_ApplicationMessage = APPLICATION_MESSAGE;
    EXPECT_FALSE(m_pContext->SendConnectionMessage());
    EXPECT_EQ(1, Logged("Invalid protocol for sending client connection message."));
    // A message the manager cannot build is reported as not sent.
    m_pContext->SetMessageCarrier(emcStream);
    m_pManager->m_ApplicationMessage.clear();
    EXPECT_FALSE(m_pContext->SendConnectionMessage());
    EXPECT_EQ(1, Logged("Sending start connection message", "False"));
}

// A push conversation has no connection of its own, so the scheduled start ends in the manager's
// queue and the transport stays at any. The queued text is compressed and has to be unpacked
// before it is compared.
TEST_F(ConversationStartTest, FcmStartSendsThroughTheManagersFcmQueue)
{
    m_pManager->m_ApplicationMessage = APPLICATION_MESSAGE;
    m_pContext->StartFcmClientProtocol(m_pManager.Get(), m_pLogger.Get(), "app", "device-token");
    EXPECT_EQ(ecfFcm, m_pContext->GetConnectionFormat());
    EXPECT_EQ(emcFcm, m_pContext->GetMessageCarrier());
    EXPECT_EQ(etpAny, m_pContext->GetTransportProtocol());
    EXPECT_FALSE(m_pContext->IsServerSide());
    EXPECT_NE(nullptr, m_pContext->GetMonitorIdentification());
    EXPECT_TRUE(m_pContext->ScheduleStartClientConversation());
    RunDueTasks();
    ASSERT_EQ(1u, m_pManager->FcmMessages().size());
    EXPECT_EQ(APPLICATION_MESSAGE, UncompressText(m_pManager->FcmMessages()[0]));
}

// A reset leaves a conversation as a new one: flags, counters, read state and the handshake.
TEST_F(ConversationStartTest, ResetStartsTheConversationAndItsHandshakeAgain)
{
    CPassThroughLayerFactory Factory;
    m_pManager->m_pSecureLayers = &Factory;
    m_pManager->m_ApplicationMessage = APPLICATION_MESSAGE;
    // Both roles run on the same context, so the second StartTcp also works as a restart of a
    // conversation that has already been used.
    for (bool bServerSide : {false, true})
    {
        SCOPED_TRACE(bServerSide ? "server" : "client");
        StartTcp(bServerSide, ecfTvxBin, true);
        ASSERT_FALSE(Factory.m_Made.empty());
        // Each start makes its own layer, so the newest one belongs to the role being tested.
        test::CPassThroughLayer* pLayer = Factory.m_Made.back().Get();
        EXPECT_EQ(bServerSide, pLayer->m_bServer);
        EXPECT_EQ(m_pConnection.Get(), pLayer->m_pInner);
        // A client checks the server's certificate against the host name it was given.
        EXPECT_EQ(bServerSide ? "" : "server.test", pLayer->m_sTargetHost);
        std::string Security;
        m_pContext->GetSecurityName(Security);
        EXPECT_EQ("Pass-through", Security);
        // The server role starts with an unknown format and would have no first message to send.
        // Setting the format lets both roles send, which fills the counters that the reset has to
        // clear.
        m_pContext->SetConnectionFormat(ecfTvxBin);
        EXPECT_TRUE(m_pContext->StartClientConversation());
        // From here to the chunk size the conversation is put into a used state: token accepted,
        // ending, bytes counted. The ASSERTs make sure that the later zeros come from the reset
        // and were not there before.
        m_pContext->SetTokenAccepted(true);
        m_pContext->MarkEndingAfterRedirection();
        ASSERT_TRUE(m_pContext->IsEnding());
        ASSERT_GT(m_pContext->GetSentCounter().m_iTotalBytes, 0);
        int iResets = pLayer->m_iResets;
        // A packager on another thread may hold the RTMP conversation across the restart.
        CRtmpConversation* pRtmp = m_pContext->GetRtmpConversation();
        // Moves the output chunk size off its default, so that the check after the reset can tell
        // a restored value from an untouched one.
        ASSERT_TRUE(pRtmp->SendRtmpSetChunkSize(4096));
        ASSERT_EQ(4096u, pRtmp->GetOutputChunkSize());

        m_pContext->ResetConversation();
        // The RTMP object has to stay the same one, because another thread may still hold its
        // pointer. Its state is reset in place, so the chunk size returns to the default.
        EXPECT_EQ(pRtmp, m_pContext->GetRtmpConversation());
        EXPECT_EQ(RTMP_OUTPUT_CHUNK_SIZE, pRtmp->GetOutputChunkSize());
        EXPECT_TRUE(m_pContext->IsActive());
        EXPECT_FALSE(m_pContext->IsEnding());
        EXPECT_FALSE(m_pContext->IsTokenAccepted());
        EXPECT_FALSE(m_pContext->WasStartConnectionSent());
        EXPECT_FALSE(m_pContext->IsConnected());
        EXPECT_EQ(ersIdle, m_pContext->GetReadState());
        EXPECT_EQ(0, m_pContext->GetSentCounter().m_iTotalBytes);
        EXPECT_EQ(0, m_pContext->GetPingState());
        EXPECT_EQ(0, m_pContext->GetNearStateTcp());
        EXPECT_EQ(0, m_pContext->GetReconnectionAttempts());
        // The resend tick is set anew by role: the server's lies 200000 above the client's.
        EXPECT_EQ(bServerSide ? 1200000 : 1000000, m_pContext->GetResendTick());
        // The existing layer is reset exactly once so that the handshake runs again. The
        // connection below it is kept.
        EXPECT_EQ(iResets + 1, pLayer->m_iResets);
    }
}

TEST_F(ConversationStartTest, DatagramStartKeepsItsPortAndLeavesNoTcpTarget)
{
    // The TCP start comes first so that there is a TCP host, address and port for the datagram
    // start to clear. On a new context the empty values would prove nothing.
    StartTcp(false, ecfTvxBin);
    StartUdp(false, "camera.test", "");
    EXPECT_EQ(emcDatagram, m_pContext->GetMessageCarrier());
    EXPECT_EQ(etpUDP, m_pContext->GetTransportProtocol());
    EXPECT_EQ(ecfTvxBin, m_pContext->GetConnectionFormat());
    EXPECT_EQ("camera.test", m_pContext->GetDatagramHostName());
    // Starting does not look the name up. The address stays empty until InitPacketSender or a
    // resolution answer fills it in.
    EXPECT_EQ("", m_pContext->GetDatagramAddress());
    EXPECT_EQ(7001, m_pContext->GetDatagramPort());
    EXPECT_EQ("", m_pContext->GetTcpHostName());
    EXPECT_EQ("", m_pContext->GetTcpAddress());
    EXPECT_EQ(0, m_pContext->GetTcpPort());
    EXPECT_NE(nullptr, m_pContext->GetQueuedMessagesPool());
}

// The sender's target: the address when given, a name the hosts file answers at once, or the
// name itself while its resolution is pending; a late answer opens the sender on the address.
TEST_F(ConversationStartTest, PacketSenderTargetsResolvedOrPendingNames)
{
    // A writable array is needed because mkstemp replaces the X characters with the name it chose.
    // The descriptor is closed at once, since the file is written through a stream below.
    char szHosts[] = "/tmp/tvx-hosts-XXXXXX";
    int iFile = mkstemp(szHosts);
    ASSERT_GE(iFile, 0);
    close(iFile);
    {
        // The inner block closes the stream, so the entries are on disk before the first lookup.
        std::ofstream Hosts(szHosts);
        Hosts << "# test hosts\n127.0.0.2 camera.test\n";
    }
    // The hosts path applies to the whole process, so the old value is kept and put back after the
    // loop.
    const std::string OldHosts = GetHostsFilePath();
    SetHostsFilePath(szHosts);

    struct SCase
    {
        const char* m_szHost;
        const char* m_szAddress;
        const char* m_szTarget;
        bool m_bOpened;
        const char* m_szStoredAddress;
    };
    // The second case is answered from the hosts file, so name and target differ. The third name
    // is not in that file: the sender gets the name itself and no address is stored.
    const SCase aCases[] = {
        {"", "10.1.2.3", "10.1.2.3", true, "10.1.2.3"},
        {"camera.test", "", "127.0.0.2", true, "127.0.0.2"},
        {"pending.test", "", "pending.test", false, ""},
    };
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szHost);
        CStickyPtr<CContextObject> Context(new CContextObject());
        Context->StartUdpClientProtocol(m_pManager.Get(), false, Case.m_szHost, Case.m_szAddress, 7001,
                                        m_pLogger.Get(), nullptr, ecfTvxBin);
        // Begins with the opposite of the expected value, so the check passes only when
        // InitPacketSender really writes the flag. Its return value is true for a pending name as
        // well, so the flag is what tells the two apart.
        bool bOpened = !Case.m_bOpened;
        EXPECT_TRUE(Context->InitPacketSender(&bOpened));
        EXPECT_EQ(Case.m_bOpened, bOpened);
        ASSERT_NE(nullptr, LastSender());
        EXPECT_EQ(Case.m_szTarget, LastSender()->m_Target);
        EXPECT_EQ(7001, LastSender()->m_iTargetPort);
        // The sender is told not to resolve names, as the context follows the resolution and gives
        // the sender the address when it is known.
        EXPECT_FALSE(LastSender()->m_bResolutionAllowed);
        EXPECT_EQ(Case.m_szStoredAddress, Context->GetDatagramAddress());
        if (!Case.m_bOpened)
        {
            EXPECT_EQ(1, Logged("Pending target address host name resolution", "pending.test"));
            // The answer comes later on a polling thread.
            int iQueued = m_pScheduler->GetQueueLength();
            uint32_t uiAddress = 0;
            Context->HandleAddressResolution("10.9.8.7", &uiAddress);
            EXPECT_EQ("10.9.8.7", Context->GetDatagramAddress());
            EXPECT_EQ("10.9.8.7", LastSender()->m_Target);
            EXPECT_EQ(1, Logged("Target address resolved", "10.9.8.7"));
            // Plain datagrams start their conversation once the peer is known.
            EXPECT_EQ(iQueued + 1, m_pScheduler->GetQueueLength());
        }
        Context->Disconnect();
    }
    SetHostsFilePath(OldHosts);
    std::remove(szHosts);
    // Drops the start that the late answer queued, so nothing of the loop is left for the last
    // part.
    m_pScheduler->AbortAll();

    // Without a sender from the manager nothing is opened.
    m_bSendersAvailable = false;
    StartUdp(false, "", "10.1.2.3");
    // Starts as true, so a failed call has to write false and not merely leave the flag alone.
    bool bOpened = true;
    EXPECT_FALSE(m_pContext->InitPacketSender(&bOpened));
    EXPECT_FALSE(bOpened);
}

TEST_F(ConversationStartTest, ResolutionFillsOnlyMissingAddressesOfTheTransport)
{
    // A TCP client learns its TCP address and keeps its datagram target.
    CStickyPtr<CContextObject> Fresh(new CContextObject());
    // The transport decides which address the answer fills: with TCP it goes to the TCP address
    // and the datagram address stays empty.
    Fresh->SetTransportProtocol(etpTCP);
    Fresh->StartTcpClientProtocol(m_pManager.Get(), m_pConnection.Get(), false, "server.test", "", 7000,
                                  false, m_pLogger.Get(), nullptr, ecfTvxBin, false);
    Fresh->HandleAddressResolution("10.4.4.4", nullptr);
    EXPECT_EQ("10.4.4.4", Fresh->GetTcpAddress());
    EXPECT_EQ("", Fresh->GetDatagramAddress());
    // A known address is not replaced.
    Fresh->HandleAddressResolution("10.5.5.5", nullptr);
    EXPECT_EQ("10.4.4.4", Fresh->GetTcpAddress());
    // Both answers are logged, although the second one changed nothing, so the log line does not
    // show that an address was stored.
    EXPECT_EQ(2, Logged("Target address resolved", "server.test"));
    Fresh->Disconnect();
}

TEST_F(ConversationStartTest, DatagramTargetRules)
{
    StartTcp(false, ecfTvxBin);
    // Port 0 stores the address but is no usable target.
    EXPECT_FALSE(m_pContext->SetDatagramTarget("10.0.0.9", 0, false));
    EXPECT_EQ("10.0.0.9", m_pContext->GetDatagramAddress());
    EXPECT_EQ("10.0.0.9", m_pContext->GetDatagramHostName());
    // With must-match only the TCP peer's address is taken.
    EXPECT_FALSE(m_pContext->SetDatagramTarget("10.0.0.8", 5000, true));
    EXPECT_EQ("10.0.0.9", m_pContext->GetDatagramAddress());
    EXPECT_TRUE(m_pContext->SetDatagramTarget("10.0.0.1", 5000, true));
    EXPECT_EQ(5000, m_pContext->GetDatagramPort());
    EXPECT_FALSE(m_pContext->SetDatagramTarget(nullptr, 5000, false));
    // Returns to the host and address given at the start. Port 5000 stays, as the matching cases
    // below still find the target under it.
    m_pContext->ResetTargetToConfigured();
    EXPECT_EQ("server.test", m_pContext->GetDatagramHostName());
    EXPECT_EQ("10.0.0.1", m_pContext->GetDatagramAddress());

    // An interface, a local address and a port are set so that the cases below can each differ
    // from the target in one point.
    m_pContext->SetInterfaceName(L"eth7");
    m_pContext->SetLocalAddressAndDatagramPort("192.168.1.4", 6000);
    EXPECT_EQ(6000, m_pContext->GetLocalDatagramPort());
    struct SCase
    {
        const char* m_szName;
        const wchar_t* m_wszInterface;
        const char* m_szLocal;
        const char* m_szAddress;
        int m_iPort;
        int m_iTcpPort;
        bool m_bMatches;
    };
    // A null interface or local address in a case is not compared, so the first case matches by
    // address and port alone. The address may be the host name, and the TCP port can stand in for
    // the datagram port, as in the second case. With both ports 0 nothing matches.
    const SCase aCases[] = {
        {"datagram address and port", nullptr, nullptr, "10.0.0.1", 5000, 0, true},
        {"host name and TCP port", L"eth7", "192.168.1.4", "server.test", 0, 7000, true},
        {"other port", nullptr, nullptr, "10.0.0.1", 5001, 0, false},
        {"no port", nullptr, nullptr, "10.0.0.1", 0, 0, false},
        {"other address", nullptr, nullptr, "10.0.0.2", 5000, 0, false},
        {"other interface", L"eth8", nullptr, "10.0.0.1", 5000, 0, false},
        {"other local address", nullptr, "192.168.1.5", "10.0.0.1", 5000, 0, false},
        {"no address", nullptr, nullptr, nullptr, 5000, 0, false},
    };
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szName);
        EXPECT_EQ(Case.m_bMatches,
                  m_pContext->MatchesTarget(nullptr, Case.m_wszInterface, Case.m_szLocal, Case.m_szAddress,
                                            Case.m_iPort, Case.m_iTcpPort));
    }
    m_pContext->SetInterfaceName(nullptr);
    EXPECT_EQ(L"", m_pContext->GetInterfaceName());
    // Without an interface name any interface matches, and the first datagram's is stored.
    EXPECT_TRUE(m_pContext->MatchesTarget(nullptr, L"eth9", nullptr, "10.0.0.1", 5000));
    // The accepted datagram fixes the interface. Before this call eth9 matched because no name was
    // stored; afterwards eth7 is refused for the same address and port.
    EXPECT_TRUE(m_pContext->MatchAndCountDatagram(nullptr, L"eth9", nullptr, "10.0.0.1", 5000, 100));
    EXPECT_EQ(L"eth9", m_pContext->GetInterfaceName());
    EXPECT_FALSE(m_pContext->MatchesTarget(nullptr, L"eth7", nullptr, "10.0.0.1", 5000));
    m_pContext->ReleaseResources();
    // Address and port are those that matched before, so the refusal comes from the release.
    EXPECT_FALSE(m_pContext->MatchesTarget(nullptr, nullptr, nullptr, "10.0.0.1", 5000));
}

// The exchange through which a server learns where a client's datagrams come from: the client
// sends the token it was given, the server (here the test in the manager's place) finds the
// context of that token, takes the datagram's source as its target and answers with its own.
TEST_F(ConversationStartTest, ConnectionTokenTeachesTheServerTheClientsDatagramAddress)
{
    CStickyPtr<CContextObject> Server(new CContextObject());
    Server->StartTcpClientProtocol(m_pManager.Get(), m_pConnection.Get(), true, nullptr, nullptr, 0, false,
                                   m_pLogger.Get(), nullptr, ecfUnknown, false);
    StartUdp(false, "", "10.0.0.1");
    // Each side is given the other's token by hand, in place of the messages that would carry
    // them. A context sends the remote token and is found by its own.
    m_pContext->SetRemoteToken(Server->GetConnectionToken());
    Server->SetRemoteToken(m_pContext->GetConnectionToken());

    bool bOpened = false;
    ASSERT_TRUE(m_pContext->InitPacketSender(&bOpened));
    // The pointer is kept now because LastSender will return the server's sender once that is
    // opened. m_Senders holds the object for the rest of the test.
    CKeepingSender* pClientSender = LastSender();
    EXPECT_TRUE(m_pContext->SendTokenPacket());
    // SendTokenPacket hands the packet over for sending, so the due tasks have to run before the
    // datagram can be looked at.
    RunDueTasks();
    ASSERT_EQ(1u, pClientSender->m_Datagrams.size());
    SBinaryPacketFields Received;
    ASSERT_EQ(eppValid, Received.Parse(reinterpret_cast<const uint8_t*>(pClientSender->m_Datagrams[0].data()),
                                       static_cast<int32_t>(pClientSender->m_Datagrams[0].size())));
    EXPECT_EQ(ebptConnectionToken, Received.m_bptPacketType);
    // The packet carries the receiver's token and not the sender's, so the receiving side can find
    // the context it is meant for.
    ASSERT_EQ(Server->GetConnectionToken(), Received.m_uiConnectionToken);

    // The manager's part: the datagram came from 10.0.0.77:40001.
    EXPECT_TRUE(Server->SetDatagramTarget("10.0.0.77", 40001, false));
    ASSERT_TRUE(Server->InitPacketSender(&bOpened));
    EXPECT_TRUE(bOpened);
    CKeepingSender* pServerSender = LastSender();
    EXPECT_EQ("10.0.0.77", pServerSender->m_Target);
    EXPECT_EQ(40001, pServerSender->m_iTargetPort);
    EXPECT_TRUE(Server->SendTokenPacket());
    RunDueTasks();
    ASSERT_EQ(1u, pServerSender->m_Datagrams.size());
    SBinaryPacketFields Answer;
    ASSERT_EQ(eppValid, Answer.Parse(reinterpret_cast<const uint8_t*>(pServerSender->m_Datagrams[0].data()),
                                     static_cast<int32_t>(pServerSender->m_Datagrams[0].size())));
    EXPECT_EQ(m_pContext->GetConnectionToken(), Answer.m_uiConnectionToken);
    Server->Disconnect();

    // Without a token or a sender nothing leaves.
    CStickyPtr<CContextObject> Lone(new CContextObject());
    // This context is not started, so it gets its logger and manager by hand. The token is checked
    // before the sender: the first call names the missing token, and once one is set the second
    // names the missing sender.
    Lone->SetLogger(m_pLogger.Get());
    Lone->SetProtocolManager(m_pManager.Get());
    EXPECT_FALSE(Lone->SendTokenPacket());
    EXPECT_EQ(1, Logged("Missing remote connection token"));
    Lone->SetRemoteToken(0x1234);
    EXPECT_FALSE(Lone->SendTokenPacket());
    EXPECT_EQ(1, Logged("Missing datagram sending object"));
    Lone->Disconnect();
}

TEST_F(ConversationStartTest, SecurePacketStreamRunsTlsOverTheStream)
{
    CPassThroughLayerFactory Factory;
    m_pManager->m_pSecureLayers = &Factory;
    StartUdp(false, "", "10.0.0.1");
    CStickyPtr<CBiPacketStream> Stream;
    // No stream without a sender.
    EXPECT_EQ(nullptr, m_pContext->StartPacketStream(&Stream));
    // The flag for an opened target is optional, so null may be passed when the caller does not
    // need it.
    ASSERT_TRUE(m_pContext->InitPacketSender(nullptr));
    ASSERT_NE(nullptr, m_pContext->StartSecurePacketStream(&Stream));
    // With the packet stream in use there is no pool of queued messages, whereas a plain datagram
    // start does have one.
    EXPECT_EQ(nullptr, m_pContext->GetQueuedMessagesPool());
    ASSERT_EQ(1u, Factory.m_Made.size());
    // The layer stores its inner connection as IConnection, so the stream is cast to that base to
    // compare the same pointer type.
    EXPECT_EQ(static_cast<IConnection*>(Stream.Get()), Factory.m_Made[0]->m_pInner);
    EXPECT_FALSE(Factory.m_Made[0]->m_bServer);
    // The server's certificate is checked against the address the context was given.
    EXPECT_EQ("10.0.0.1", Factory.m_Made[0]->m_sTargetHost);
    // Asked again, the same stream and no second TLS layer.
    CStickyPtr<CBiPacketStream> Again;
    // The stream comes back through the return value and the out pointer. The unchanged layer
    // count shows that a repeated call does not begin a second handshake.
    EXPECT_EQ(Stream.Get(), m_pContext->StartSecurePacketStream(&Again));
    EXPECT_EQ(1u, Factory.m_Made.size());
    CStickyPtr<CBiPacketStream> Current;
    EXPECT_EQ(Stream.Get(), m_pContext->GetPacketStream(Current));
    std::string Name;
    m_pContext->GetProtocolDisplayName(Name);
    EXPECT_EQ("TVX UDP Packet Stream", Name);
    std::string Security;
    m_pContext->GetSecurityName(Security);
    EXPECT_EQ("Pass-through", Security);

    // Releasing the context ends the stream, which tells its peer.
    Stream->Connect("10.0.0.1", false, 7001, nullptr);
    size_t uBefore = LastSender()->m_Datagrams.size();
    m_pContext->ReleaseResources();
    EXPECT_EQ(nullptr, m_pContext->GetPacketStream(Current));
    // The test's own reference keeps the stream alive, so its state can still be read after the
    // context has let go of it.
    EXPECT_EQ(ecsClosed, Stream->GetConnectionState());
    EXPECT_GT(LastSender()->m_Datagrams.size(), uBefore);
}

TEST_F(ConversationStartTest, ReleasedContextDropsItsPendingStart)
{
    StartTcp(false, ecfTvxBin);
    m_pManager->m_ApplicationMessage = APPLICATION_MESSAGE;
    // The start is queued but not run, so the release happens while the task is still waiting.
    // RunDueTasks afterwards would send the message if the task were left in the scheduler.
    ASSERT_TRUE(m_pContext->ScheduleStartClientConversation());
    // The removed task gives its reference back (the sanitizer's leak check sees one kept).
    m_pContext->ReleaseResources();
    RunDueTasks();
    EXPECT_FALSE(m_pContext->WasStartConnectionSent());
    EXPECT_EQ("", m_pConnection->Output());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
