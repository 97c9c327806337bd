// A client context and a server context converse: over TCP on loopback with real sockets, and
// over the packet stream across a seeded lossy link on a virtual clock. The client starts, its
// start message arrives, and messages both ways each arrive once, in order and in full.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MemBlockPtr.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/SimpleThread.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/ContextLoopbackServer.h"
#include "tests/protocol/ConversationTestSupport.h"
#include "tests/protocol/MessageTexts.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::APPLICATION_MESSAGE;
using test::CClockedContextObject;
using test::CKeepingSenderObject;
using test::CStartTestManager;
using test::CStartTestManagerObject;
using test::CVirtualClock;
using test::SHandledElement;
using CContextObject = AutoDeleteThreadObjectImpl<CMessagingConnectionContext>;

// The server sends one reply per client message, so this one count sets the length of both
// expected lists. Indices run from 0 to 23, which makes 4, 9, 14 and 19 the long messages.
constexpr int MESSAGES_EACH_WAY = 24;

// The text of message i one way: short ones and, every fifth, one that takes several packets
// even compressed.
std::wstring MessageText(const wchar_t* wszWay, int i)
{
    std::wstring Text = std::wstring(wszWay) + L"-" + std::to_wstring(i) + L":";
    if (i % 5 == 4)
    {
        // The seed depends on the index alone, so building message i again gives the same letters.
        // The comparisons rely on this, because the expected texts are generated separately from
        // the ones sent. For i = 4 the client's text is "client-4:" plus 5000 letters, 5009
        // characters in all.
        test::CSeededRandom Letters(static_cast<uint64_t>(i) + 1);
        for (int j = 0; j < 5000; ++j)
            Text.push_back(static_cast<wchar_t>(L'a' + Letters.Below(26)));
    }
    return Text;
}

// The exact text a record makes as a message.
std::string PreparedText(CStartTestManager& Manager, IXMLAble& Record)
{
    std::string Text;
    CMemBlockPtr Block;
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    // Only the text is kept. The block, pointer and length are outputs the call requires, and they
    // are dropped on return. Going through the manager's own preparation lets the tests compare
    // whole messages instead of searching for fragments.
    Manager.PrepareMessage(Record, Text, Block, &pData, &iLength);
    return Text;
}

// What one side handled, as message texts in order, without the start message.
std::vector<std::string> HandledTexts(CStartTestManager& Manager, const wchar_t* wszElement)
{
    std::vector<std::string> Texts;
    for (const SHandledElement& Element : Manager.Handled())
        if (Element.m_Element == wszElement)
            Texts.push_back(Element.m_Message);
    return Texts;
}

// Rebuilds the list one side should have handled, in sending order. The type has to match the one
// used for sending, 1 for the client's records and 2 for the server's replies, or the prepared
// texts could differ.
std::vector<std::string> ExpectedTexts(CStartTestManager& Manager, const wchar_t* wszWay, int iType)
{
    std::vector<std::string> Texts;
    for (int i = 0; i < MESSAGES_EACH_WAY; ++i)
    {
        test::CTestRecord Record(L"tvx:MonitorCommand", iType, MessageText(wszWay, i));
        Texts.push_back(PreparedText(Manager, Record));
    }
    return Texts;
}

// Counts by comparing the whole text with the application message that the tests give to the
// client's manager. A start message that arrived twice shows up as 2.
int CountStartMessages(CStartTestManager& Manager)
{
    int iCount = 0;
    for (const SHandledElement& Element : Manager.Handled())
        if (Element.m_Message == APPLICATION_MESSAGE)
            ++iCount;
    return iCount;
}

// The server answers every client message with one of its own, numbered alike.
void AnswerEachMessage(CStartTestManager& Server)
{
    Server.SetOnElement(
        [](CMessagingConnectionContext* pContext, const SHandledElement& Element)
        {
            const std::string Marker = "client-";
            size_t uAt = Element.m_Message.find(Marker);
            if (Element.m_Element != L"tvx:MonitorCommand" || uAt == std::string::npos)
                return;
            // The number ends at the colon that MessageText puts after it, so "client-14:abc"
            // gives 14 even when thousands of letters follow. Replies carry "server-" and never
            // match the marker, so a reply cannot set off another one.
            int i = std::stoi(Element.m_Message.substr(uAt + Marker.size()));
            test::CTestRecord Reply(L"tvx:MonitorCommand", 2, MessageText(L"server", i));
            EXPECT_TRUE(pContext->SendXmlMessage(Reply, 0)) << i;
        });
}

// The client side's polling thread: its sockets and its scheduler.
class CClientPollingThread : public CSimpleThread
{
public:
    // Keeps a reference and a plain pointer without owning either, so the listener and the
    // scheduler must stay alive until the thread has ended.
    CClientPollingThread(CSocketTrafficListener& Listener, IScheduler* pScheduler)
        : m_Listener(Listener)
        , m_pScheduler(pScheduler)
    {
    }
    // Cleared by the test's thread and read by the polling thread, hence atomic. It is looked at
    // once per round, so the thread ends only after the current wait and poll have returned.
    std::atomic<bool> m_bRun{true};

protected:
    int ThreadMain(int) override
    {
        while (m_bRun)
        {
            m_Listener.Wait(10);
            m_pScheduler->Poll();
        }
        return 0;
    }

private:
    CSocketTrafficListener& m_Listener;
    IScheduler* m_pScheduler;
};

// What the manager does with the events of its outgoing connection.
class CClientConnectionEvents : public IConnectionProtocolManagement
{
public:
    void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int, IInternetConnection*,
                                  int iEvent, CSocketConnectionsProvider*) override
    {
        // The pointer is read once into a local, so the null check and the later use see the same
        // value even if the test clears the member in between.
        CMessagingConnectionContext* pContext = m_pContext;
        if (pContext == nullptr)
            return;
        if (iEvent == eceOpened)
        {
            pContext->ScheduleStartClientConversation();
        }
        else if (iEvent == eceReadable)
        {
            // Reading runs on the polling thread while the test thread also uses the context, so
            // the conversation step is taken under the context's processing lock.
            CMutualExclusionLock Lock(pContext->GetProcessingLock());
            pContext->Conversation();
        }
    }
    std::atomic<CMessagingConnectionContext*> m_pContext{nullptr};
};

// Checks the condition before the deadline, so it is evaluated at least once even with a limit of
// 0. It runs on the calling thread, and a condition that reads state shared with another thread
// has to take the lock itself, as the check for the sent start does.
template <class TCondition>
bool WaitUntil(TCondition Condition, int iMilliseconds = 20000)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
    while (!Condition())
    {
        if (std::chrono::steady_clock::now() >= Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(ConversationsEndToEndTest, OverTcpOnLoopback)
{
    CStickyPtr<CRecordingLogger> Logger(new CRecordingLoggerObject(ellWarning));
    CStickyPtr<CStartTestManager> ServerManager(new CStartTestManagerObject());
    CStickyPtr<CStartTestManager> ClientManager(new CStartTestManagerObject());
    ClientManager->m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    ClientManager->m_ApplicationMessage = APPLICATION_MESSAGE;
    // Set before the server starts, so that no client message can be handled without its answer.
    AnswerEachMessage(*ServerManager);

    test::CContextLoopbackServer Server(ServerManager.Get(), Logger.Get());
    const int iPort = Server.Start();
    ASSERT_NE(0, iPort);

    CClientConnectionEvents Events;
    CSocketTrafficListener Listener;
    CSocketConnectionsProvider Provider;
    Provider.SetTrafficListener(&Listener);
    CClientPollingThread Thread(Listener, ClientManager->m_pScheduler.Get());
    ASSERT_TRUE(Thread.StartThread("TVX Client Polling", 0));

    CStickyPtr<CContextObject> Client(new CContextObject());
    CStickyPtr<IInternetConnection> Connection(Provider.CreateReliableConnection());
    ASSERT_TRUE(Connection);
    // The manager's outgoing TCP conversation: its peer speaks TCP, so everything goes in frames.
    Client->SetTransportProtocol(etpTCP);
    Client->StartTcpClientProtocol(ClientManager.Get(), Connection.Get(), false, "127.0.0.1", "127.0.0.1",
                                   iPort, false, Logger.Get(), &Provider, ecfTvxBin, false);
    EXPECT_EQ(emcStream, Client->GetMessageCarrier());
    // Has to be set before Connect. The opened event is what schedules the client's start, and
    // with a null context that event would be ignored and the conversation would never begin.
    Events.m_pContext = Client.Get();
    ASSERT_TRUE(Connection->Connect("127.0.0.1", false, iPort, &Events));

    ASSERT_TRUE(WaitUntil([&] { return CountStartMessages(*ServerManager) == 1; }));
    // The polling thread notes the start as sent, under the processing lock, only after the bytes
    // left, so the server may have it first.
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            CMutualExclusionLock Lock(Client->GetProcessingLock());
            return Client->WasStartConnectionSent();
        }));
    ASSERT_EQ(1u, Server.Contexts().size());
    EXPECT_EQ(ecfTvxBin, Server.Contexts()[0]->GetConnectionFormat());

    for (int i = 0; i < MESSAGES_EACH_WAY; ++i)
    {
        test::CTestRecord Record(L"tvx:MonitorCommand", 1, MessageText(L"client", i));
        ASSERT_TRUE(Client->SendXmlMessage(Record, 0)) << i;
    }
    const std::vector<std::string> FromClient = ExpectedTexts(*ClientManager, L"client", 1);
    const std::vector<std::string> FromServer = ExpectedTexts(*ServerManager, L"server", 2);
    // Waiting for the replies covers both directions, since each reply is sent only when a client
    // message has been handled. Using "at least" ends the wait on a surplus too, which the exact
    // comparisons below then report.
    EXPECT_TRUE(WaitUntil(
        [&] { return HandledTexts(*ClientManager, L"tvx:MonitorCommand").size() >= FromServer.size(); }));
    // Anything late or doubled would show in the counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(FromClient, HandledTexts(*ServerManager, L"tvx:MonitorCommand"));
    EXPECT_EQ(FromServer, HandledTexts(*ClientManager, L"tvx:MonitorCommand"));
    EXPECT_EQ(1, CountStartMessages(*ServerManager));

    // From here on, newly arriving connection events find no context and do nothing, while the
    // polling thread is still running.
    Events.m_pContext = nullptr;
    Client->Disconnect();
    Server.Stop();
    Thread.m_bRun = false;
    EXPECT_TRUE(Thread.WaitForExit(10000));
    // Queued tasks are dropped only after the polling thread has been waited for, so that it is no
    // longer polling this scheduler.
    ClientManager->m_pScheduler->AbortAll();
    Provider.SetTrafficListener(nullptr);
}

// The packet stream under loss: the client's Client Start makes the server's context (as the
// manager's datagram intake does), the sessions open, and the conversation runs as over TCP.
class StreamConversationTest : public ::testing::TestWithParam<test::SLinkProfile>
{
};

// Everything runs on one thread: the loop sends, polls the scheduler, delivers datagrams and moves
// the virtual clock itself. No real time is waited for, and the seeded link makes its losses and
// delays repeatable.
TEST_P(StreamConversationTest, MessagesArriveOnceInOrderAndWhole)
{
    CVirtualClock Clock;
    CStickyPtr<test::CHarnessScheduler> Scheduler(new test::CHarnessSchedulerObject(&Clock));
    CStickyPtr<CRecordingLogger> Logger(new CRecordingLoggerObject(ellWarning));
    CStickyPtr<CStartTestManager> ServerManager(new CStartTestManagerObject());
    CStickyPtr<CStartTestManager> ClientManager(new CStartTestManagerObject());
    test::CContextLink Link(&Clock, 0x5EED + GetParam().m_uiLossPpm, GetParam());
    // Side 0 is the client and side 1 the server, matching the link's ends. Carry delivers to end
    // 1 - iSide, so what the client's sender emits reaches the server.
    for (int iSide = 0; iSide < 2; ++iSide)
    {
        CStartTestManager* pManager = iSide == 0 ? ClientManager.Get() : ServerManager.Get();
        pManager->m_pScheduler = Scheduler.Get();
        // The side is captured by value because the function is stored and called after the loop
        // variable is gone.
        pManager->m_CreateSender = [&Link, iSide](INetworkConnectionsProvider*, const wchar_t*,
                                                  const char*) -> IPacketsSender*
        {
            auto* pSender = new CKeepingSenderObject();
            pSender->m_OnSend = [&Link, iSide](const std::string& Datagram) { Link.Carry(iSide, Datagram); };
            return pSender;
        };
    }
    ClientManager->m_ApplicationMessage = APPLICATION_MESSAGE;
    AnswerEachMessage(*ServerManager);

    CStickyPtr<test::CClockedContext> Client(new CClockedContextObject(&Clock));
    CStickyPtr<test::CClockedContext> Server;
    Link.m_aEnds[0].m_pContext = Client.Get();
    Link.m_aEnds[0].m_pManager = ClientManager.Get();
    // The link calls this while the server's end has no context, then looks at the end again, so
    // the datagram that caused the creation is also handed to the new context. The end is filled
    // in last: if the sender cannot be set up, the assertion leaves only this lambda, and the next
    // datagram tries again.
    Link.m_aEnds[1].m_OnFirstDatagram = [&](const std::string&)
    {
        Server = new CClockedContextObject(&Clock);
        Server->StartUdpClientProtocol(ServerManager.Get(), true, "127.0.0.1", "127.0.0.1", 7100,
                                       Logger.Get(), nullptr, ecfUnknown);
        ASSERT_TRUE(Server->InitPacketSender(nullptr));
        Link.m_aEnds[1].m_pContext = Server.Get();
        Link.m_aEnds[1].m_pManager = ServerManager.Get();
    };

    Client->StartUdpClientProtocol(ClientManager.Get(), false, "", "127.0.0.1", 7101, Logger.Get(), nullptr,
                                   ecfTvxBin);
    ASSERT_TRUE(Client->InitPacketSender(nullptr));
    CStickyPtr<CBiPacketStream> ClientStream;
    ASSERT_NE(nullptr, Client->StartPacketStream(&ClientStream));
    // Sending only queues datagrams on the link, so nothing reaches the other side until the loop
    // below delivers it.
    ASSERT_TRUE(ClientStream->Connect("127.0.0.1", false, 7101, nullptr));

    const std::vector<std::string> FromClient = ExpectedTexts(*ClientManager, L"client", 1);
    const std::vector<std::string> FromServer = ExpectedTexts(*ServerManager, L"server", 2);
    int iSent = 0;
    const uint64_t uiStart = Clock.m_uiNow;
    // The round limit ends the test even if the clock stops advancing. The time limit further down
    // cannot catch that case.
    for (int iRound = 0; iRound < 2000000; ++iRound)
    {
        // The client writes as the stream takes it, once its conversation has started.
        while (iSent < MESSAGES_EACH_WAY && Client->WasStartConnectionSent())
        {
            test::CTestRecord Record(L"tvx:MonitorCommand", 1, MessageText(L"client", iSent));
            // A refused message is not counted, so the next round builds the same one again and
            // the order is kept.
            if (!Client->SendXmlMessage(Record, 0))
                break;
            ++iSent;
        }
        if (HandledTexts(*ClientManager, L"tvx:MonitorCommand").size() >= FromServer.size() &&
            ClientStream->IsSendMapEmpty())
            break;
        int64_t iNext = -1;
        const bool bQueued = Scheduler->PollAndGetTimeToNext(&iNext);
        // The clock stands still while a datagram was just delivered or a task is due, so all work
        // of the present moment is done before time moves on.
        if (Link.DeliverDue() > 0 || (bQueued && iNext <= 0))
            continue;
        // Time jumps to whichever comes first, the next delivery or the next task. With the clock
        // at 1000000, a datagram due at 1020000 and a task due in 5000, it moves to 1005000.
        uint64_t uiNext = Link.NextDue();
        if (bQueued)
            uiNext = std::min(uiNext, Clock.m_uiNow + static_cast<uint64_t>(iNext));
        // The maximum value means that neither a datagram nor a task is left, so nothing more
        // could happen. The loop then ends and the checks below decide the result.
        if (uiNext == UINT64_MAX || uiNext - uiStart > 600ull * 1000000)
            break;
        Clock.m_uiNow = std::max(uiNext, Clock.m_uiNow);
    }
    // Must be a fatal check, because the server's context is used further down and does not exist
    // if no datagram arrived.
    ASSERT_TRUE(Server) << "no Client Start got through";
    EXPECT_EQ(1, CountStartMessages(*ServerManager));
    EXPECT_EQ(FromClient, HandledTexts(*ServerManager, L"tvx:MonitorCommand"));
    EXPECT_EQ(FromServer, HandledTexts(*ClientManager, L"tvx:MonitorCommand"));
    // A lossy profile that happened to drop nothing would pass without testing recovery, so at
    // least one loss is required.
    if (GetParam().m_uiLossPpm > 0)
    {
        EXPECT_GT(Link.m_uiDropped, 0u);
    }

    Client->Disconnect();
    Server->Disconnect();
    Scheduler->AbortAll();
    // Read only after both contexts are disconnected and the queued tasks aborted. Any packet
    // still counted as lent then was never returned to its pool.
    EXPECT_EQ(0, ClientManager->InUse());
    EXPECT_EQ(0, ServerManager->InUse());
}

// Loss is in parts per million, so 50000 is 5 percent. The link adds a random 0 to uiJitter to the
// fixed delay: with 15000 a datagram takes 20000 to 35000, and a later one can overtake it. With 0
// each takes exactly 20000.
test::SLinkProfile Profile(uint32_t uiLossPpm, uint64_t uiJitter)
{
    test::SLinkProfile Result;
    Result.m_uiLossPpm = uiLossPpm;
    Result.m_uiDelay = 20000;
    Result.m_uiJitter = uiJitter;
    return Result;
}

// The names come out as Loss0Percent, Loss5Percent and Loss20Percent. The division drops
// fractions, so a profile of 5000 would also be named Loss0Percent and clash, as test names within
// a suite must be unique.
INSTANTIATE_TEST_SUITE_P(Links, StreamConversationTest,
                         ::testing::Values(Profile(0, 0), Profile(50000, 15000), Profile(200000, 40000)),
                         [](const ::testing::TestParamInfo<test::SLinkProfile>& Info)
                         { return "Loss" + std::to_string(Info.param.m_uiLossPpm / 10000) + "Percent"; });

} // namespace TVX_FILE_LOCAL
} // namespace tvx
