// The XMPP client against the fake FCM connection server over TLS 1.0 on loopback: the stream,
// SASL PLAIN and the binding, queued messages leaving after "FCM XMPP Bound.", FCM's acks, nacks,
// receipts, upstream messages and draining, the reconnection after the server closes, and the
// malformed streams that end reading with "</stream:stream>". The server key never reaches a log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/JsonObjectPtr.h"
#include "foundation/StickyPtr.h"
#include "push/FCMXMPPClient.h"
#include "security/TlsCertificateCheck.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/push/FCMTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr char SERVER_KEY[] = "test-server-key";
constexpr char TOKEN[] = "device-token-1";

class FCMXMPPClientTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_pDirectory = new test::CTemporaryDirectory();
        test::MakeTestCertificates(Dir());
    }
    static void TearDownTestSuite()
    {
        delete s_pDirectory;
        s_pDirectory = nullptr;
    }
    static std::string Dir() { return s_pDirectory->Path().string(); }

    void SetUp() override { m_Check.SetRootsFile(Dir() + "/ca.pem"); }
    void TearDown() override
    {
        if (m_pClient)
            m_pClient->Disconnect();
        m_pClient.reset();
    }

    // A client of application "app" for the fake, connected; true once it is bound.
    bool ConnectTo(test::CFakeFcmServer& Fake, const std::string& Key = SERVER_KEY, bool bWaitBound = true)
    {
        if (!m_pClient)
            MakeClient(Key);
        m_pClient->SetServer("localhost", Fake.m_iPort, "fcm.test");
        if (!m_pClient->Connect(&m_Network.m_Provider))
            return false;
        return !bWaitBound || test::Eventually([&] { return m_pClient->GetState() == efcsReady; });
    }
    void MakeClient(const std::string& Key = SERVER_KEY)
    {
        m_pClient = std::make_unique<CFCMXMPPClient>();
        m_pClient->SetApplication("app", 1234567, Key);
        m_pClient->SetCallback(&m_Callback);
        m_pClient->SetLogger(m_Logger.Get());
        m_pClient->SetCertificateCheck(&m_Check);
    }

    // A data message that tells the fake what to do.
    static CJSONObjectPtr FakeCommand(const std::string& Command)
    {
        CJSONObjectPtr Data = CJSONObjectPtr::Create();
        Data.SetMemberUtf8(L"fake", Command);
        return Data;
    }
    bool Send(const std::string& Command, const std::string& Token = TOKEN)
    {
        return m_pClient->EnqueueDeviceMessage(Token, CJSONObjectPtr(), FakeCommand(Command));
    }

    int CountLogged(const std::string& Text)
    {
        int iCount = 0;
        for (const auto& Message : m_Logger->Messages())
            iCount += Message.m_sText.find(Text) != std::string::npos ? 1 : 0;
        return iCount;
    }
    bool AnyLogHolds(const std::string& Text)
    {
        for (const auto& Message : m_Logger->Messages())
            if (Message.m_sText.find(Text) != std::string::npos)
                return true;
        return false;
    }

    static test::CTemporaryDirectory* s_pDirectory;
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(ellDebug)};
    CTlsCertificateCheck m_Check;
    test::CRecordingAppCallback m_Callback;
    test::SPushNetwork m_Network;
    std::unique_ptr<CFCMXMPPClient> m_pClient;
};

test::CTemporaryDirectory* FCMXMPPClientTest::s_pDirectory = nullptr;

// Messages handed over before the stream is bound wait and leave in order right after the binding,
// with ids of the fixed prefix and a counter from 1; the 21st is refused. The success element comes
// with an end tag or as an empty element.
TEST_F(FCMXMPPClientTest, QueuedMessagesLeaveInOrderOnceBound)
{
    for (const bool bEmptySuccess : {false, true})
    {
        SCOPED_TRACE(bEmptySuccess ? "success as an empty element" : "success with an end tag");
        test::CFakeFcmServer Fake;
        ASSERT_TRUE(Fake.Start(Dir(), bEmptySuccess ? "--success-empty" : ""));
        MakeClient();
        for (int i = 1; i <= 20; ++i)
            EXPECT_TRUE(Send("n" + std::to_string(i))) << i;
        EXPECT_FALSE(Send("n21"));
        EXPECT_EQ(20u, m_pClient->GetQueueLength());
        ASSERT_TRUE(ConnectTo(Fake));
        ASSERT_TRUE(test::Eventually([&] { return Fake.Messages().size() == 20; }));
        const std::vector<CJSONObjectPtr> Messages = Fake.Messages();
        for (int i = 0; i < 20; ++i)
        {
            EXPECT_EQ(TOKEN, test::Member(Messages[i], L"to"));
            EXPECT_EQ(m_pClient->GetMessageIdPrefix() + std::to_string(i + 1),
                      test::Member(Messages[i], L"message_id"));
            EXPECT_EQ("n" + std::to_string(i + 1), test::Member(Messages[i].GetMember(L"data"), L"fake"));
        }
        const auto Auth = Fake.EventsOf("auth");
        ASSERT_EQ(1u, Auth.size());
        EXPECT_EQ("1234567@fcm.test", test::Member(Auth[0].m_Fields, L"identity"));
        EXPECT_EQ(0u, m_pClient->GetQueueLength());
        EXPECT_TRUE(test::Eventually([&] { return m_pClient->GetCounters().m_iAcks == 20; }));
        EXPECT_EQ(1, CountLogged("FCM XMPP Bound."));
        EXPECT_EQ(1, CountLogged("FCM XMPP Authentication Success!"));
        // Once bound, a message leaves at once.
        EXPECT_TRUE(Send("n22"));
        EXPECT_TRUE(test::Eventually([&] { return Fake.Messages().size() == 21; }));
        // Nothing left unread, so that the close is an orderly one that keeps the stream's end.
        EXPECT_TRUE(test::Eventually([&] { return m_pClient->GetCounters().m_iAcks == 21; }));
        m_pClient->Disconnect();
        EXPECT_EQ(efcsDisconnected, m_pClient->GetState());
        EXPECT_TRUE(test::Eventually([&] { return Fake.EventsOf("stream-end").size() == 1; }));
        Fake.Finish();
        EXPECT_FALSE(AnyLogHolds(SERVER_KEY));
        m_pClient.reset();
        m_Logger = new CRecordingLoggerObject(ellDebug);
    }
}

// A refused key or binding leaves the client short of ready: messages stay queued, the key unlogged.
TEST_F(FCMXMPPClientTest, RefusalsKeepMessagesQueued)
{
    struct SCase
    {
        const char* m_szOptions;
        const char* m_szKey;
        int m_iState;
        const char* m_szLogged;
    };
    const SCase Cases[] = {
        {"", "a-wrong-key", efcsAuthenticationFailed, "FCM XMPP Authentication Failure!"},
        {"--bind-error", SERVER_KEY, efcsBinding, "FCM XMPP Binding Failure!"},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szLogged);
        test::CFakeFcmServer Fake;
        ASSERT_TRUE(Fake.Start(Dir(), Case.m_szOptions));
        MakeClient(Case.m_szKey);
        EXPECT_TRUE(Send("early"));
        ASSERT_TRUE(ConnectTo(Fake, Case.m_szKey, false));
        ASSERT_TRUE(test::Eventually([&] { return CountLogged(Case.m_szLogged) == 1; }));
        EXPECT_EQ(Case.m_iState, m_pClient->GetState());
        EXPECT_TRUE(Send("late"));
        EXPECT_EQ(2u, m_pClient->GetQueueLength());
        EXPECT_EQ(0, CountLogged("FCM XMPP Bound."));
        EXPECT_FALSE(AnyLogHolds(Case.m_szKey));
        m_pClient.reset();
        Fake.Stop();
    }
}

// FCM's answers: acks and receipts are counted; an upstream message with "category" gives one
// callback and one ack with its id, one without gives neither; only the nacks that say the token is
// gone make the device unreachable; draining makes the client queue.
TEST_F(FCMXMPPClientTest, AnswersOfTheServer)
{
    test::CFakeFcmServer Fake;
    ASSERT_TRUE(Fake.Start(Dir(), ""));
    ASSERT_TRUE(ConnectTo(Fake));

    ASSERT_TRUE(Send("receipt"));
    ASSERT_TRUE(test::Eventually([&] { return m_pClient->GetCounters().m_iReceipts == 1; }));
    EXPECT_EQ(1, m_pClient->GetCounters().m_iAcks);

    ASSERT_TRUE(Send("upstream-bare"));
    ASSERT_TRUE(Send("upstream"));
    ASSERT_TRUE(test::Eventually([&] { return m_Callback.Calls().size() == 1; }));
    const auto Upstream = m_Callback.Calls()[0];
    EXPECT_EQ("message", Upstream.m_Kind);
    EXPECT_EQ("app", Upstream.m_Application);
    EXPECT_EQ(TOKEN, Upstream.m_Token);
    EXPECT_NE(std::string::npos, Upstream.m_Data.find("\"query\":\"x\"")) << Upstream.m_Data;
    // The ack of the upstream message carries its id; the bare one got none.
    ASSERT_TRUE(test::Eventually(
        [&]
        {
            for (const CJSONObjectPtr& Message : Fake.Messages())
                if (test::Member(Message, L"message_type") == "ack")
                    return true;
            return false;
        }));
    int iAcks = 0;
    for (const CJSONObjectPtr& Message : Fake.Messages())
    {
        if (test::Member(Message, L"message_type") != "ack")
            continue;
        ++iAcks;
        EXPECT_EQ("up-1", test::Member(Message, L"message_id"));
        EXPECT_EQ(TOKEN, test::Member(Message, L"to"));
    }
    EXPECT_EQ(1, iAcks);
    EXPECT_EQ(1, m_pClient->GetCounters().m_iUpstream);

    struct SNack
    {
        const char* m_szError;
        bool m_bUnreachable;
    };
    const SNack Nacks[] = {{"DEVICE_UNREGISTERED", true},
                           {"SERVICE_UNAVAILABLE", false},
                           {"BAD_REGISTRATION", true},
                           {"DEVICE_MESSAGE_RATE_EXCEEDED", false},
                           {"INTERNAL_SERVER_ERROR", false}};
    int iNacks = 0;
    size_t uUnreachable = 0;
    for (const SNack& Nack : Nacks)
    {
        SCOPED_TRACE(Nack.m_szError);
        const std::string Token = std::string("token-") + Nack.m_szError;
        ASSERT_TRUE(Send(std::string("nack:") + Nack.m_szError, Token));
        ++iNacks;
        uUnreachable += Nack.m_bUnreachable ? 1 : 0;
        ASSERT_TRUE(test::Eventually([&] { return m_pClient->GetCounters().m_iNacks == iNacks; }));
        // A receipt behind the nack: once it is counted, any callback of the nack was made.
        ASSERT_TRUE(Send("receipt"));
        ASSERT_TRUE(test::Eventually([&] { return m_pClient->GetCounters().m_iReceipts == iNacks + 1; }));
        const auto Calls = m_Callback.Calls();
        ASSERT_EQ(1 + uUnreachable, Calls.size());
        if (Nack.m_bUnreachable)
        {
            EXPECT_EQ("unreachable", Calls.back().m_Kind);
            EXPECT_EQ(Token, Calls.back().m_Token);
        }
    }
    EXPECT_EQ(5, CountLogged("FCM XMPP message send failure"));

    ASSERT_TRUE(Send("draining"));
    ASSERT_TRUE(test::Eventually([&] { return m_pClient->GetState() == efcsDraining; }));
    EXPECT_TRUE(Send("while draining"));
    EXPECT_EQ(1u, m_pClient->GetQueueLength());
}

// A server that closes a bound or a draining stream is connected again: the counters restart (the
// next id ends "_1" after the same prefix) and what was queued meanwhile leaves once bound.
TEST_F(FCMXMPPClientTest, ReconnectsAfterTheServerClosed)
{
    test::CFakeFcmServer Fake;
    ASSERT_TRUE(Fake.Start(Dir(), "--connections 3"));
    ASSERT_TRUE(ConnectTo(Fake));
    const std::string Prefix = m_pClient->GetMessageIdPrefix();
    ASSERT_TRUE(Send("first"));
    ASSERT_TRUE(Send("close"));
    ASSERT_TRUE(test::Eventually([&] { return Fake.EventsOf("bound").size() == 2; }));
    ASSERT_TRUE(test::Eventually([&] { return m_pClient->GetState() == efcsReady; }));
    EXPECT_EQ(1, m_pClient->GetCounters().m_iReconnections);
    ASSERT_TRUE(Send("after"));
    ASSERT_TRUE(test::Eventually([&] { return Fake.Messages().size() == 3; }));
    EXPECT_EQ(Prefix + "2", test::Member(Fake.Messages()[1], L"message_id"));
    EXPECT_EQ(Prefix + "1", test::Member(Fake.Messages()[2], L"message_id"));
    EXPECT_EQ(Prefix, m_pClient->GetMessageIdPrefix());

    ASSERT_TRUE(Send("draining"));
    ASSERT_TRUE(test::Eventually([&] { return m_pClient->GetState() == efcsDraining; }));
    ASSERT_TRUE(Send("queued while draining"));
    Fake.AllowClose();
    ASSERT_TRUE(test::Eventually([&] { return Fake.Messages().size() == 5; }));
    EXPECT_EQ(3, Fake.EventsOf("bound").back().m_iConnection);
    EXPECT_EQ("queued while draining", test::Member(Fake.Messages()[4].GetMember(L"data"), L"fake"));
    EXPECT_EQ(Prefix + "1", test::Member(Fake.Messages()[4], L"message_id"));
    EXPECT_EQ(2, m_pClient->GetCounters().m_iReconnections);
}

// A malformed or oversized stream ends reading: the client closes its side with "</stream:stream>".
TEST_F(FCMXMPPClientTest, MalformedStreamsEndReading)
{
    struct SCase
    {
        const char* m_szRaw;
        const char* m_szLogged;
        // The client leaves the rest of an oversized stanza unread; a connection closed with unread
        // data is reset by the kernel, and the reset may overtake the closing tag on its way to the
        // fake, which then sees the connection end instead.
        bool m_bResetMayOvertake = false;
    };
    const SCase Cases[] = {
        {"raw:<message><x></y></message>", "Invalid end of XML tag in FCM XMPP"},
        {"raw:oops>", "Missing start of tag in FCM XMPP"},
        {"raw:</stream:stream></nothing>", "Invalid end of XML tag with empty stack in FCM XMPP"},
        {"raw:BIG", "Read string from FCM XMPP error", true},
        {"raw:<a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><"
         "a>"
         "<a><a>",
         "FCM XMPP elements nested too deep"},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szRaw);
        test::CFakeFcmServer Fake;
        ASSERT_TRUE(Fake.Start(Dir(), ""));
        MakeClient();
        ASSERT_TRUE(ConnectTo(Fake));
        ASSERT_TRUE(Send(Case.m_szRaw));
        ASSERT_TRUE(test::Eventually(
            [&]
            {
                return Fake.EventsOf("stream-end").size() == 1 ||
                       (Case.m_bResetMayOvertake && Fake.EventsOf("closed").size() == 1);
            }));
        EXPECT_TRUE(test::Eventually([&] { return CountLogged(Case.m_szLogged) == 1; }));
        Fake.Finish();
        m_pClient.reset();
    }
}

// The stream read from a plain connection (the seam the fuzz target feeds): the whole login in one
// piece and FCM's answers a few bytes per receive give the same stanzas, answers and reports as
// over TLS; a malformed stream ends with the client's "</stream:stream>".
TEST(FCMXMPPClientPlainSourceTest, StanzasAnswersAndReports)
{
    const std::string Header = "<?xml version='1.0'?><stream:stream from='fcm.test' id='s1' version='1.0' "
                               "xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
    const std::string Login =
        Header +
        "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
        "</mechanisms></stream:features><success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>" +
        Header +
        "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>"
        "<iq type='result'><bind "
        "xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>1@fcm.test/r1</jid></bind></iq>";
    const auto Gcm = [](const std::string& Json)
    { return "<message id=''><gcm xmlns='google:mobile:data'>" + Json + "</gcm></message>"; };
    const std::string Answers =
        Gcm(R"({"from":"t1","message_id":"m1","message_type":"ack"})") +
        Gcm(R"({"from":"t2","message_id":"m2","message_type":"nack","error":"BAD_REGISTRATION"})") +
        Gcm(R"({"from":"t3","message_id":"m3","message_type":"nack","error":"SERVICE_UNAVAILABLE"})") +
        Gcm(R"({"from":"t1","message_id":"up-1","category":"com.example","data":{"query":"x"}})") +
        Gcm(R"({"from":"gcm.googleapis.com","message_type":"control","control_type":"CONNECTION_DRAINING"})");

    CStickyPtr<test::CFakeConnectionObject> Connection(new test::CFakeConnectionObject());
    CFCMXMPPClient Client;
    Client.SetApplication("app", 1234567, SERVER_KEY);
    Client.AttachPlainSource(Connection.Get(), efcsStreamOpened);
    CFCMXMPPClient::SReports Reports;
    Connection->Feed(Login);
    Client.ReadPlainSource(Reports);
    EXPECT_EQ(efcsReady, Client.GetState());
    EXPECT_TRUE(Reports.m_Reports.empty());
    const std::string Sent = Connection->Output();
    EXPECT_NE(std::string::npos, Sent.find("mechanism=\"PLAIN\"")) << Sent;
    EXPECT_NE(std::string::npos, Sent.find("id=\"bind_1\"")) << Sent;

    Connection->m_iChunk = 7;
    Connection->Feed(Answers);
    std::vector<CFCMXMPPClient::SPendingReport> All;
    for (int i = 0; i < 200 && Connection->Unread() > 0; ++i)
    {
        Client.ReadPlainSource(Reports);
        All.insert(All.end(), Reports.m_Reports.begin(), Reports.m_Reports.end());
        Reports.m_Reports.clear();
    }
    EXPECT_EQ(efcsDraining, Client.GetState());
    const SFCMClientCounters Counters = Client.GetCounters();
    EXPECT_EQ(1, Counters.m_iAcks);
    EXPECT_EQ(2, Counters.m_iNacks);
    EXPECT_EQ(1, Counters.m_iUpstream);
    EXPECT_EQ(1, Counters.m_iControl);
    ASSERT_EQ(2u, All.size());
    EXPECT_TRUE(All[0].m_bUnreachable);
    EXPECT_EQ("t2", All[0].m_DeviceToken);
    EXPECT_FALSE(All[1].m_bUnreachable);
    EXPECT_EQ("t1", All[1].m_DeviceToken);
    EXPECT_EQ("x", test::Member(All[1].m_Data, L"query"));
    EXPECT_NE(std::string::npos, Connection->Output().find("up-1")) << "the upstream message's ack";

    Connection->Feed("<message><x></y></message>");
    Client.ReadPlainSource(Reports);
    const std::string Output = Connection->Output();
    EXPECT_EQ(Output.size() - 16, Output.rfind("</stream:stream>"));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
