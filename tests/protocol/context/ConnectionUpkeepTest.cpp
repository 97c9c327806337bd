// The once-a-second upkeep of connection contexts: limits derived from the disconnection time,
// keep-alives by format, near-disconnection and time-outs, reconnection, device announcements and
// the ending after a redirection. The passes are driven by the tests; a scripted connection says
// whether the peer has been silent, so no test waits for real seconds except the one that lets a
// real TCP server notice a silent client.
#include "protocol/context/MessagingConnectionContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LogRecord.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/MutualExclusionLock.h"
#include "protocol/context/FileUploadAgent.h"
#include "protocol/context/QueuedMessagesPool.h"
#include "protocol/packets/MessageCompression.h"
#include "tests/foundation/LoggedTexts.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/ContextLoopbackServer.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/protocol/DatagramLink.h"
#include "tests/protocol/MessageTexts.h"
#include "transport/ConnectionsListener.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::APPLICATION_MESSAGE;
using test::CFakeConnection;
using test::CStandInManager;
using test::UncompressText;

using CContextObject = AutoDeleteThreadObjectImpl<CMessagingConnectionContext>;

std::string DeviceMessage(uint32_t uiDevice)
{
    return "<tvx:Message xmlns:tvx=\"urn:tvx-test\"><tvx:CaptureDeviceConfig tvx:ID=\"" +
           std::to_string(uiDevice) + "\"/></tvx:Message>";
}

// A parameter of a log record as the record's text shows it.
std::string Parameter(const std::string& Name, const std::string& Value)
{
    return "tvx:Name=\"" + Name + "\" tvx:Value=\"" + Value + "\"";
}

size_t Occurrences(const std::string& Text, const std::string& Part)
{
    size_t uCount = 0;
    for (size_t uAt = Text.find(Part); uAt != std::string::npos; uAt = Text.find(Part, uAt + 1))
        ++uCount;
    return uCount;
}

// A connection whose silence, connects and reconnects the test scripts. Like the engine's
// connections it reports its opening to the receiver its connect named: inside the connect or
// reconnect that opens it at once, otherwise when the test opens it (as the poll would).
class CScriptedConnection : public CFakeConnection
{
public:
    bool HasReceiveTimeoutElapsed(int64_t iMicroseconds) override
    {
        m_AskedTimeouts.push_back(iMicroseconds);
        return m_bSilent;
    }
    int Reconnect() override
    {
        ++m_iReconnects;
        m_iState = m_iStateAfterConnect;
        if (m_iReconnectResult == errConnecting && m_iState == ecsOpen)
            ReportOpened();
        return m_iReconnectResult;
    }
    bool Connect(const char* szHost, bool bNameResolutionAllowed, int iPort,
                 IConnectionProtocolManagement* pEvents) override
    {
        m_Connects.push_back({szHost != nullptr ? szHost : "", bNameResolutionAllowed, iPort});
        m_pEvents = pEvents;
        m_iState = m_iStateAfterConnect;
        if (m_bConnectSucceeds && m_iState == ecsOpen)
            ReportOpened();
        return m_bConnectSucceeds;
    }
    // A port of its own, so that a test sees the context note it when the connection opens.
    int GetLocalPort() override { return LOCAL_PORT; }
    // A connect under way completes.
    void Open()
    {
        m_iState = ecsOpen;
        ReportOpened();
    }

    static constexpr int LOCAL_PORT = 41234;
    struct SConnect
    {
        std::string m_Host;
        bool m_bByName;
        int m_iPort;
    };
    bool m_bSilent = true;
    std::vector<int64_t> m_AskedTimeouts;
    int m_iReconnects = 0;
    int m_iReconnectResult = errConnecting;
    int m_iStateAfterConnect = ecsConnecting;
    bool m_bConnectSucceeds = true;
    std::vector<SConnect> m_Connects;
    // The receiver of the last connect: a reconnect reports to it.
    IConnectionProtocolManagement* m_pEvents = nullptr;

private:
    void ReportOpened()
    {
        if (m_pEvents != nullptr)
            m_pEvents->ManageConnectionProtocol(false, "127.0.0.1", "127.0.0.1", 4040, "127.0.0.1", 12654,
                                                this, eceOpened, nullptr);
    }
};

using CScriptedConnectionObject = AutoDeleteThreadObjectImpl<CScriptedConnection>;

// The stand-in manager, which also takes the events of the TCP connections of its contexts the
// way the engine's manager does: the opening of a client connection starts its conversation over,
// input runs the conversation, room for output runs the output-ready handler.
class CUpkeepManager : public CStandInManager, public IConnectionProtocolManagement
{
public:
    CUpkeepManager()
    {
        m_ApplicationMessage = APPLICATION_MESSAGE;
        m_BuildDeviceMessages =
            [this](uint32_t uiDevice, std::vector<std::string>& Texts, CMessagingConnectionContext*)
        {
            if (uiDevice == m_uiUnknownDevice)
                return false;
            Texts = {DeviceMessage(uiDevice)};
            return true;
        };
    }
    void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                  IInternetConnection* pConnection, int iEvent,
                                  CSocketConnectionsProvider*) override
    {
        CMessagingConnectionContext* pContext = m_pEventContext.load();
        if (pContext == nullptr)
            return;
        if (iEvent == eceOpened && !pContext->IsServerSide())
        {
            pContext->RestartOnOpenConnection(pConnection);
        }
        else if (iEvent == eceReadable)
        {
            CMutualExclusionLock Lock(pContext->GetProcessingLock());
            pContext->Conversation();
        }
        else if (iEvent == eceWritable)
        {
            pContext->HandleOutputReady();
        }
    }

    bool IsStopping() override { return m_bStopping; }

    std::atomic<CMessagingConnectionContext*> m_pEventContext{nullptr};
    uint32_t m_uiUnknownDevice = 0;
    std::atomic<bool> m_bStopping{false};
};

using CUpkeepManagerObject = AutoDeleteThreadObjectImpl<CUpkeepManager>;

class CCountingUploadAgent : public IFileUploadAgent
{
public:
    void ContinueHttpUpload() override { ++m_iCalls; }
    int m_iCalls = 0;
};

class ConnectionUpkeepTest : public ::testing::Test
{
protected:
    ConnectionUpkeepTest()
        : m_pLogger(new CRecordingLoggerObject(ellDebug))
        , m_pManager(new CUpkeepManagerObject())
        , m_pConnection(new CScriptedConnectionObject())
        , m_pContext(new CContextObject())
    {
        m_pManager->m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        m_pContext->SetLogger(m_pLogger.Get());
    }
    ~ConnectionUpkeepTest() override
    {
        m_pContext->Disconnect();
        m_pManager->m_pScheduler->Poll();
        m_pManager->m_pScheduler = nullptr;
        EXPECT_EQ(0, m_pManager->m_Pool.GetInUseCount()) << "a pool packet was not given back";
    }

    // An outgoing TCP conversation of the format, connected and started, with disconnection time T.
    void OpenClient(int32_t iFormat, int32_t iSeconds)
    {
        m_pContext->SetTransportProtocol(etpTCP);
        m_pContext->StartTcpClientProtocol(m_pManager.Get(), m_pConnection.Get(), false, "127.0.0.1",
                                           "127.0.0.1", 4040, false, m_pLogger.Get(), nullptr, iFormat,
                                           false);
        m_pContext->SetDisconnectionTime(iSeconds, false);
        m_pContext->StartClientConversation();
        m_pConnection->m_iSends = 0;
        // As if connected by the engine, which names the manager as the receiver of its events.
        m_pConnection->m_pEvents = m_pManager.Get();
        m_pManager->m_pEventContext = m_pContext.Get();
    }
    // An accepted TCP conversation whose first byte gave the format.
    void Accept(int32_t iFormat, int32_t iSeconds)
    {
        m_pContext->StartTcpClientProtocol(m_pManager.Get(), m_pConnection.Get(), true, nullptr, nullptr, 0,
                                           false, m_pLogger.Get(), nullptr, ecfUnknown, false);
        m_pContext->SetConnectionFormat(iFormat);
        m_pContext->SetDisconnectionTime(iSeconds, true);
    }
    // Runs passes 1..iLast and gives the passes after which the connection had been sent something.
    std::vector<int> PassesWithSends(int iLast)
    {
        std::vector<int> Passes;
        for (int iPass = 1; iPass <= iLast; ++iPass)
        {
            int iSends = m_pConnection->m_iSends;
            EXPECT_EQ(0, m_pContext->ProcessConnection()) << "pass " << iPass;
            if (m_pConnection->m_iSends != iSends)
                Passes.push_back(iPass);
        }
        return Passes;
    }
    int Logged(const std::string& Text, int iLevel = -1)
    {
        return test::CountLogged(*m_pLogger, Text, nullptr, iLevel);
    }
    std::string LastLogged(const std::string& Text) { return test::LastLogged(*m_pLogger, Text); }
    // The scripted connection opens and a pass follows: the conversation starts over with its
    // first message. Gives where that message begins in the output.
    size_t OpenAndExpectConversationStart()
    {
        m_pConnection->Open();
        const size_t uBefore = m_pConnection->Output().size();
        EXPECT_EQ(0, m_pContext->ProcessConnection());
        m_pManager->m_pScheduler->Poll();
        EXPECT_EQ(APPLICATION_MESSAGE, m_pConnection->Output().substr(uBefore));
        EXPECT_EQ(1, Logged("Reliable Connection Beginning"));
        return uBefore;
    }

    CStickyPtr<CRecordingLoggerObject> m_pLogger;
    CStickyPtr<CUpkeepManagerObject> m_pManager;
    CStickyPtr<CScriptedConnectionObject> m_pConnection;
    CStickyPtr<CContextObject> m_pContext;
};

// ---------------------------------------------------------------------------------------------
// Limits

struct SLimitsCase
{
    int32_t m_iSeconds;
    bool m_bServerSide;
    int32_t m_iNear;
    int32_t m_iKeepAlive;
    int32_t m_iIdle;
};

TEST_F(ConnectionUpkeepTest, LimitsAreTruncatedDoubleProductsOfTheDisconnectionTime)
{
    const SLimitsCase aCases[] = {
        {60, false, 45, 18, 36}, {60, true, 45, 21, 30},
        {90, true, 67, 31, 45},  {10, false, 7, 3, 6},
        {10, true, 7, 3, 5},     {20, false, 15, 6, 12},
        {20, true, 15, 7, 10},   {3600, false, 2700, 1080, 2160},
        {1, false, 0, 0, 0},
    };
    for (const SLimitsCase& Case : aCases)
    {
        SCOPED_TRACE(std::to_string(Case.m_iSeconds) + (Case.m_bServerSide ? " server" : " client"));
        m_pContext->SetDisconnectionTime(Case.m_iSeconds, Case.m_bServerSide);
        EXPECT_EQ(Case.m_iSeconds, m_pContext->GetDisconnectionTime());
        EXPECT_EQ(Case.m_iNear, m_pContext->GetNearDisconnectionLimit());
        EXPECT_EQ(Case.m_iKeepAlive, m_pContext->GetKeepAliveInterval());
        EXPECT_EQ(Case.m_iIdle, m_pContext->GetKeepAliveIdle());
    }
}

TEST_F(ConnectionUpkeepTest, PeerMayOnlyLengthenTheDisconnectionTimeUpToAnHourOnceLoggedIn)
{
    OpenClient(ecfTvxXml, 60);
    m_pContext->ChangeDisconnectionTime(30);
    m_pContext->ChangeDisconnectionTime(60);
    EXPECT_EQ(60, m_pContext->GetDisconnectionTime());
    EXPECT_EQ(18, m_pContext->GetKeepAliveInterval());
    EXPECT_EQ(0, Logged("Disconnection time change"));

    m_pContext->ChangeDisconnectionTime(5000);
    EXPECT_EQ(3600, m_pContext->GetDisconnectionTime());
    EXPECT_EQ(2700, m_pContext->GetNearDisconnectionLimit());
    EXPECT_EQ(1080, m_pContext->GetKeepAliveInterval());
    EXPECT_EQ(2160, m_pContext->GetKeepAliveIdle());
    ASSERT_EQ(1, Logged("Disconnection time change", ellInformation));
    EXPECT_NE(std::string::npos,
              LastLogged("Disconnection time change").find(Parameter("Disconnection time", "3600")));

    // The accepted side keeps its own factors.
    CStickyPtr<CContextObject> Server(new CContextObject());
    Server->StartTcpClientProtocol(m_pManager.Get(), m_pConnection.Get(), true, nullptr, nullptr, 0, false,
                                   m_pLogger.Get(), nullptr, ecfUnknown, false);
    Server->SetDisconnectionTime(60, true);
    // There the peer's wish waits until it logged in.
    Server->ChangeDisconnectionTime(120);
    EXPECT_EQ(60, Server->GetDisconnectionTime());
    Server->MarkLoggedIn();
    EXPECT_EQ(120, Server->GetDisconnectionTime());
    EXPECT_EQ(90, Server->GetNearDisconnectionLimit());
    EXPECT_EQ(42, Server->GetKeepAliveInterval());
    EXPECT_EQ(60, Server->GetKeepAliveIdle());
    Server->Disconnect();
}

// ---------------------------------------------------------------------------------------------
// TCP keep-alives, near disconnection and time-outs

TEST_F(ConnectionUpkeepTest, SilentClientXmlConversationKeepsAliveThenNearsThenReconnects)
{
    OpenClient(ecfTvxXml, 60);
    m_pContext->ReportConnectionStatus(true);

    // Alive after 18 passes without a send; a test message once nothing came for 36 either.
    EXPECT_EQ((std::vector<int>{18, 36}), PassesWithSends(44));
    std::string Output = m_pConnection->Output();
    EXPECT_EQ(1u, Occurrences(Output, "\"Alive\""));
    EXPECT_EQ(1u, Occurrences(Output, "\"Test Message\""));
    EXPECT_LT(Output.find("\"Alive\""), Output.find("\"Test Message\""));
    EXPECT_EQ(0, Logged("Near disconnection state (TCP)"));
    EXPECT_EQ(0, m_pContext->GetNearStateTcp());

    EXPECT_EQ(0, m_pContext->ProcessConnection());
    EXPECT_EQ(1, Logged("Near disconnection state (TCP)", ellWarning));
    EXPECT_EQ(1, m_pContext->GetNearStateTcp());
    // The connection was asked to confirm 45 s of silence.
    EXPECT_EQ(45000000, m_pConnection->m_AskedTimeouts.back());

    for (int iPass = 46; iPass < 60; ++iPass)
        ASSERT_EQ(0, m_pContext->ProcessConnection()) << "pass " << iPass;
    EXPECT_EQ(1, Logged("Near disconnection state (TCP)"));
    EXPECT_EQ(0, m_pConnection->m_iReconnects);
    EXPECT_EQ(2u, Occurrences(m_pConnection->Output(), "\"Test Message\"")) << "the third keep-alive at 54";

    EXPECT_EQ(2, m_pContext->ProcessConnection());
    EXPECT_EQ(60000000, m_pConnection->m_AskedTimeouts.back());
    ASSERT_EQ(1, Logged("TCP Connection Receive Timeout", ellWarning));
    EXPECT_NE(std::string::npos,
              LastLogged("TCP Connection Receive Timeout").find(Parameter("TCP Timeout", "60")));
    EXPECT_EQ(1, m_pConnection->m_iReconnects);
    EXPECT_EQ(1, m_pManager->m_iTerminations.load());
    EXPECT_TRUE(m_pContext->IsActive());
    EXPECT_FALSE(m_pContext->IsConnected());

    // Once the reconnection has opened, the conversation starts over with its first message, and
    // the silent passes are counted afresh from the opening (the pass after it is the first).
    OpenAndExpectConversationStart();
    EXPECT_EQ(1, m_pContext->GetTcpReceiveIdleTicks());
}

TEST_F(ConnectionUpkeepTest, ReceivedMessageLeavesTheNearDisconnectionState)
{
    OpenClient(ecfTvxXml, 10);
    for (int iPass = 1; iPass <= 7; ++iPass)
        ASSERT_EQ(0, m_pContext->ProcessConnection());
    ASSERT_EQ(1, m_pContext->GetNearStateTcp());

    m_pConnection->Feed(APPLICATION_MESSAGE);
    EXPECT_EQ(0, m_pContext->ProcessConnection());
    EXPECT_EQ(1u, m_pManager->Handled().size());
    EXPECT_EQ(0, m_pContext->GetNearStateTcp());
    EXPECT_EQ(1, Logged("Leaving near disconnection state (TCP)", ellInformation));
    // The count of silent passes starts again, so the time-out is ten passes away.
    for (int iPass = 1; iPass < 10; ++iPass)
        ASSERT_EQ(0, m_pContext->ProcessConnection()) << "pass " << iPass;
    EXPECT_EQ(2, m_pContext->ProcessConnection());
}

TEST_F(ConnectionUpkeepTest, ConnectionThatHeardFromThePeerIsNotTimedOut)
{
    OpenClient(ecfTvxXml, 10);
    // The passes count to the limit, but the connection itself received within the time.
    m_pConnection->m_bSilent = false;
    for (int iPass = 1; iPass <= 25; ++iPass)
        ASSERT_EQ(0, m_pContext->ProcessConnection()) << "pass " << iPass;
    EXPECT_EQ(0, m_pContext->GetNearStateTcp());
    EXPECT_EQ(0, m_pConnection->m_iReconnects);
    EXPECT_EQ(0, Logged("Near disconnection state (TCP)"));
    // The keep-alives go by the passes alone.
    EXPECT_NE(std::string::npos, m_pConnection->Output().find("\"Alive\""));
    EXPECT_NE(std::string::npos, m_pConnection->Output().find("\"Test Message\""));
}

TEST_F(ConnectionUpkeepTest, SilentServerSideConversationIsEndedAfterTheDisconnectionTime)
{
    Accept(ecfTvxXml, 10);
    m_pContext->ReportConnectionStatus(true);
    // Keep-alive interval 3 and idle limit 5 on the server side.
    EXPECT_EQ((std::vector<int>{3, 6, 9}), PassesWithSends(9));
    std::string Output = m_pConnection->Output();
    EXPECT_EQ(1u, Occurrences(Output, "\"Alive\""));
    EXPECT_EQ(2u, Occurrences(Output, "\"Test Message\""));
    EXPECT_EQ(1, Logged("Near disconnection state (TCP)"));

    EXPECT_EQ(2, m_pContext->ProcessConnection());
    EXPECT_TRUE(m_pConnection->m_bDisconnected);
    EXPECT_EQ(0, m_pConnection->m_iReconnects);
    EXPECT_FALSE(m_pContext->IsActive());
    EXPECT_EQ(1, m_pManager->m_iTerminations.load());
    EXPECT_EQ(1, m_pContext->ProcessConnection());
}

TEST_F(ConnectionUpkeepTest, KeepAliveIsNotSentWithoutRoomToWriteIt)
{
    OpenClient(ecfTvxXml, 10);
    m_pConnection->m_bSilent = false;
    m_pConnection->m_iWriteRoom = 0;
    EXPECT_TRUE(PassesWithSends(5).empty());
    EXPECT_FALSE(m_pContext->MaintainConnection());
    m_pConnection->m_iWriteRoom = 0x40000;
    EXPECT_TRUE(m_pContext->MaintainConnection());
    EXPECT_NE(std::string::npos, m_pConnection->Output().find("\"Alive\""));
}

// ---------------------------------------------------------------------------------------------
// Keep-alives of the web and streaming formats

struct SKeepAliveCase
{
    const char* m_szName;
    int32_t m_iFormat;
    bool m_bServerSide;
    std::vector<int> m_Passes;
    const char* m_szText;
};

TEST_F(ConnectionUpkeepTest, KeepAlivesByFormatAtTheirFractionOfTheDisconnectionTime)
{
    // T = 20: the client sends after 6 passes without sending and 12 s of silence, the server
    // after 7 and 10.
    const SKeepAliveCase aCases[] = {
        {"XML client", ecfTvxXml, false, {6, 12, 18}, "<tvx:MaintenanceMessage "},
        {"XML server", ecfTvxXml, true, {7, 14}, "<tvx:MaintenanceMessage "},
        {"binary client", ecfTvxBin, false, {6, 12, 18}, nullptr},
        {"HTTP client", ecfHttp, false, {12, 18}, "HEAD / HTTP/1.1\r\n"},
        {"HTTP server", ecfHttp, true, {}, nullptr},
        {"RTSP client", ecfRtsp, false, {12, 18}, "OPTIONS * RTSP/1.0\r\nCSeq: "},
        {"RTSP server", ecfRtsp, true, {}, nullptr},
        {"web request client", ecfWebRequest1, false, {12, 18}, "GET /commonapi/checkstate HTTP/1.1\r\n"},
        {"web request server", ecfWebRequest1, true, {10, 17}, "GET /commonapi/checkstate HTTP/1.1\r\n"},
        {"WebSocket server", ecfWebSocket, true, {10, 17}, "tvx:Alive"},
        {"RTMP", ecfRtmp, false, {}, nullptr},
    };
    for (const SKeepAliveCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szName);
        m_pConnection = new CScriptedConnectionObject();
        m_pContext->Disconnect();
        m_pContext = new CContextObject();
        m_pContext->SetLogger(m_pLogger.Get());
        if (Case.m_bServerSide)
        {
            Accept(Case.m_iFormat, 20);
        }
        else
        {
            m_pContext->SetTransportProtocol(etpTCP);
            m_pContext->StartTcpClientProtocol(m_pManager.Get(), m_pConnection.Get(), false, "127.0.0.1",
                                               "127.0.0.1", 4040, false, m_pLogger.Get(), nullptr,
                                               Case.m_iFormat, false);
            m_pContext->SetDisconnectionTime(20, false);
        }
        // The web formats also wait for silence on the connection itself.
        m_pConnection->m_bSilent = false;
        std::vector<int> Passes;
        for (int iPass = 1; iPass <= 19; ++iPass)
        {
            m_pConnection->m_bSilent = iPass >= (Case.m_bServerSide ? 10 : 12);
            int iSends = m_pConnection->m_iSends;
            ASSERT_EQ(0, m_pContext->ProcessConnection()) << "pass " << iPass;
            if (m_pConnection->m_iSends != iSends)
                Passes.push_back(iPass);
        }
        EXPECT_EQ(Case.m_Passes, Passes);
        if (Case.m_szText != nullptr)
        {
            EXPECT_EQ(Case.m_Passes.size(), Occurrences(m_pConnection->Output(), Case.m_szText));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Closed connections and reconnection (scripted)

TEST_F(ConnectionUpkeepTest, ClosedClientConnectionIsRetriedEveryTenPassesAndRestartsWhenOpen)
{
    OpenClient(ecfTvxXml, 60);
    m_pContext->ReportConnectionStatus(true);
    m_pConnection->m_iState = ecsClosed;
    m_pConnection->m_bConnectSucceeds = false;
    m_pConnection->m_iStateAfterConnect = ecsClosed;

    // The first attempt comes at once, with the address; later ones after ten passes without a send.
    std::vector<int> Attempts;
    for (int iPass = 1; iPass <= 25; ++iPass)
    {
        size_t uConnects = m_pConnection->m_Connects.size();
        ASSERT_EQ(0, m_pContext->ProcessConnection());
        if (m_pConnection->m_Connects.size() != uConnects)
            Attempts.push_back(iPass);
    }
    EXPECT_EQ((std::vector<int>{1, 11, 21}), Attempts);
    EXPECT_EQ(3, m_pContext->GetReconnectionAttempts());
    EXPECT_EQ("127.0.0.1", m_pConnection->m_Connects[0].m_Host);
    EXPECT_FALSE(m_pConnection->m_Connects[0].m_bByName);
    EXPECT_EQ(4040, m_pConnection->m_Connects[0].m_iPort);
    EXPECT_EQ(1, m_pManager->m_iTerminations.load()) << "the end is reported once";

    // A connect that is under way restarts the conversation once it has opened.
    m_pConnection->m_bConnectSucceeds = true;
    m_pConnection->m_iStateAfterConnect = ecsConnecting;
    for (int iPass = 26; iPass <= 31; ++iPass)
        ASSERT_EQ(0, m_pContext->ProcessConnection());
    ASSERT_EQ(4u, m_pConnection->m_Connects.size());
    EXPECT_EQ(0, Logged("Reliable Connection Beginning"));
    const size_t uBefore = OpenAndExpectConversationStart();
    EXPECT_EQ(0, m_pContext->GetReconnectionAttempts());
    // Open from then on: no more restarts.
    EXPECT_EQ(0, m_pContext->ProcessConnection());
    m_pManager->m_pScheduler->Poll();
    EXPECT_EQ(APPLICATION_MESSAGE, m_pConnection->Output().substr(uBefore));
}

TEST_F(ConnectionUpkeepTest, ConnectionOpenAtOnceRestartsInTheSamePass)
{
    OpenClient(ecfTvxXml, 60);
    m_pConnection->m_iState = ecsClosed;
    size_t uBefore = m_pConnection->Output().size();
    m_pConnection->m_iStateAfterConnect = ecsOpen;
    EXPECT_EQ(0, m_pContext->ProcessConnection());
    m_pManager->m_pScheduler->Poll();
    EXPECT_EQ(1u, m_pConnection->m_Connects.size());
    EXPECT_EQ(1, Logged("Reliable Connection Beginning"));
    EXPECT_EQ(APPLICATION_MESSAGE, m_pConnection->Output().substr(uBefore));
}

// A stand-in manager that takes no connection events: nobody but the upkeep hears of an opening.
class CDeafManager : public CStandInManager
{
public:
    CDeafManager()
    {
        m_ApplicationMessage = APPLICATION_MESSAGE;
        m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    }
};

enum class EOpening
{
    InsideConnect,
    AfterConnect,
    AfterTimeoutReconnect,
};

struct SOpeningCase
{
    const char* m_szName;
    EOpening m_Opening;
    // The manager takes the connection's events (as the engine's does) or nobody does.
    bool m_bHeard;
};

// Whoever starts it, a client conversation whose connection opens starts over once: its beginning
// logged once, its first message sent once, the connection's local port noted, the silent passes
// counted afresh and the near-disconnection state normal; the passes after leave it alone.
TEST_F(ConnectionUpkeepTest, ClientConversationStartsOverOnceForEachOpeningWhoeverHearsOfIt)
{
    const SOpeningCase aCases[] = {
        {"opens inside connect, heard", EOpening::InsideConnect, true},
        {"opens inside connect, unheard", EOpening::InsideConnect, false},
        {"opens after connect, heard", EOpening::AfterConnect, true},
        {"opens after connect, unheard", EOpening::AfterConnect, false},
        {"reopens after a time-out, heard", EOpening::AfterTimeoutReconnect, true},
        {"reopens after a time-out, unheard", EOpening::AfterTimeoutReconnect, false},
    };
    for (const SOpeningCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szName);
        CStickyPtr<CRecordingLoggerObject> Logger(new CRecordingLoggerObject(ellDebug));
        CStickyPtr<AutoDeleteThreadObjectImpl<CDeafManager>> Deaf(
            new AutoDeleteThreadObjectImpl<CDeafManager>());
        CStandInManager* pManager =
            Case.m_bHeard ? static_cast<CStandInManager*>(m_pManager.Get()) : Deaf.Get();
        CStickyPtr<CScriptedConnectionObject> Connection(new CScriptedConnectionObject());
        CStickyPtr<CContextObject> Context(new CContextObject());
        Context->SetTransportProtocol(etpTCP);
        Context->StartTcpClientProtocol(pManager, Connection.Get(), false, "127.0.0.1", "127.0.0.1", 4040,
                                        false, Logger.Get(), nullptr, ecfTvxXml, false);
        Context->SetDisconnectionTime(10, false);
        m_pManager->m_pEventContext = Case.m_bHeard ? Context.Get() : nullptr;
        Connection->m_pEvents = Case.m_bHeard ? m_pManager.Get() : nullptr;
        auto Poll = [&]() { pManager->m_pScheduler->Poll(); };

        size_t uBefore = 0;
        if (Case.m_Opening == EOpening::AfterTimeoutReconnect)
        {
            // A running conversation whose peer goes silent until the time-out reconnects.
            Context->StartClientConversation();
            Context->ReportConnectionStatus(true);
            int iResult = 0;
            for (int iPass = 1; iPass <= 20 && iResult == 0; ++iPass)
                iResult = Context->ProcessConnection();
            ASSERT_EQ(2, iResult);
            ASSERT_EQ(1, Connection->m_iReconnects);
            EXPECT_EQ(0, Context->ProcessConnection());
            Poll();
            uBefore = Connection->Output().size();
            Connection->Open();
        }
        else
        {
            Connection->m_iState = ecsClosed;
            Connection->m_iStateAfterConnect =
                Case.m_Opening == EOpening::InsideConnect ? ecsOpen : ecsConnecting;
            EXPECT_EQ(0, Context->ProcessConnection());
            ASSERT_EQ(1u, Connection->m_Connects.size());
            if (Case.m_Opening == EOpening::AfterConnect)
            {
                EXPECT_EQ(0, Context->ProcessConnection());
                Poll();
                EXPECT_EQ(0, test::CountLogged(*Logger, "Reliable Connection Beginning")) << "not open yet";
                Connection->Open();
            }
        }
        for (int iPass = 0; iPass < 3; ++iPass)
        {
            EXPECT_EQ(0, Context->ProcessConnection());
            Poll();
        }

        EXPECT_EQ(1, test::CountLogged(*Logger, "Reliable Connection Beginning"));
        EXPECT_EQ(APPLICATION_MESSAGE, Connection->Output().substr(uBefore));
        EXPECT_EQ(0, Context->GetNearStateTcp());
        // Counted from the opening (or from the pass that found it open, when nobody heard of it).
        EXPECT_LE(Context->GetTcpReceiveIdleTicks(), 3);
        SLogRecord Record(L"Details");
        Context->AddConnectionDetailsToLog(Record);
        Record.Send(Logger.Get(), ellWarning);
        EXPECT_NE(std::string::npos,
                  test::LastLogged(*Logger, "Details")
                      .find(Parameter("Local Port", std::to_string(CScriptedConnection::LOCAL_PORT))));

        m_pManager->m_pEventContext = nullptr;
        Context->Disconnect();
        Poll();
        EXPECT_EQ(0, pManager->m_Pool.GetInUseCount()) << "a pool packet was not given back";
        Deaf->m_pScheduler = nullptr;
    }
}

TEST_F(ConnectionUpkeepTest, ClosedServerSideConnectionReleasesTheContext)
{
    Accept(ecfTvxXml, 60);
    m_pContext->HandleOutputReady();
    EXPECT_EQ(1, m_pContext->QueueDeviceToSend(1));
    m_pConnection->m_iState = ecsClosed;
    EXPECT_EQ(1, m_pContext->ProcessConnection());
    EXPECT_FALSE(m_pContext->IsActive());
    EXPECT_TRUE(m_pConnection->m_Connects.empty());
    // The devices announced to that peer are forgotten with it.
    EXPECT_EQ(2, m_pContext->QueueDeviceToSend(1));
}

TEST_F(ConnectionUpkeepTest, ReadQueueFailuresAreLoggedAndLeftToTheTimeOuts)
{
    OpenClient(ecfTvxXml, 60);
    // A connection that says it is open while its read side says it is closed.
    class CHalfClosed : public CScriptedConnection
    {
    public:
        int GetReadQueueState() override { return m_iQueueState; }
        int m_iQueueState = erqsClosed;
    };
    CStickyPtr<AutoDeleteThreadObjectImpl<CHalfClosed>> HalfClosed(
        new AutoDeleteThreadObjectImpl<CHalfClosed>());
    m_pContext->StartTcpClientProtocol(m_pManager.Get(), HalfClosed.Get(), false, "127.0.0.1", "127.0.0.1",
                                       4040, false, m_pLogger.Get(), nullptr, ecfTvxXml, false);
    EXPECT_EQ(1, m_pContext->ProcessConnection());
    EXPECT_EQ(1, Logged("Read queue status: error", ellWarning));
    HalfClosed->m_iQueueState = 1;
    EXPECT_EQ(1, m_pContext->ProcessConnection());
    EXPECT_EQ(1, Logged("Read queue status: unknown", ellWarning));
    // The passes still count towards the time-out, which the failing read side reaches.
    EXPECT_EQ(2, m_pContext->GetTcpReceiveIdleTicks());
    EXPECT_TRUE(m_pContext->IsActive());
    for (int iPass = 3; iPass < 60; ++iPass)
        ASSERT_EQ(1, m_pContext->ProcessConnection()) << "pass " << iPass;
    EXPECT_EQ(2, m_pContext->ProcessConnection());
    EXPECT_EQ(1, Logged("TCP Connection Receive Timeout"));
    EXPECT_EQ(1, HalfClosed->m_iReconnects);
}

TEST_F(ConnectionUpkeepTest, RefusedFirstByteIsEndedByTheReceiveTimeOut)
{
    // One byte of a kind the server refuses: nothing reads it, so only the time-out can end it.
    m_pManager->m_bInsecure = false;
    Accept(ecfUnknown, 60);
    m_pConnection->Feed(std::string(1, '\x01'));
    for (int iPass = 1; iPass < 60; ++iPass)
        ASSERT_EQ(1, m_pContext->ProcessConnection()) << "pass " << iPass;
    EXPECT_TRUE(m_pContext->IsActive());
    EXPECT_EQ(2, m_pContext->ProcessConnection());
    EXPECT_EQ(1, Logged("TCP Connection Receive Timeout"));
    EXPECT_FALSE(m_pContext->IsActive());
    EXPECT_TRUE(m_pConnection->m_bDisconnected);
}

// ---------------------------------------------------------------------------------------------
// Datagram time-outs

TEST_F(ConnectionUpkeepTest, SilentDatagramClientLogsTheTimeOutOnceAndReconnectsEveryTenPasses)
{
    // A tracker conversation over datagrams, with a connection object still connecting.
    OpenClient(ecfTvxXml, 60);
    m_pConnection->m_iState = ecsConnecting;
    m_pContext->SetConnectionFormat(ecfTrackerUdp);
    ASSERT_TRUE(m_pContext->SetDatagramTarget("127.0.0.1", 5050, false));
    m_pContext->ReportConnectionStatus(true);

    for (int iPass = 1; iPass < 45; ++iPass)
        ASSERT_EQ(0, m_pContext->ProcessConnection());
    EXPECT_EQ(0, Logged("Near disconnection state (UDP)"));
    EXPECT_EQ(0, m_pContext->ProcessConnection());
    EXPECT_EQ(1, Logged("Near disconnection state (UDP)", ellWarning));
    EXPECT_EQ(1, m_pContext->GetNearStateUdp());
    EXPECT_FALSE(m_pContext->IsAvailableForFileData()) << "no file blocks to a peer that may be gone";

    std::vector<int> Reconnects;
    for (int iPass = 46; iPass <= 85; ++iPass)
    {
        int iBefore = m_pConnection->m_iReconnects;
        ASSERT_EQ(0, m_pContext->ProcessConnection()) << "pass " << iPass;
        if (m_pConnection->m_iReconnects != iBefore)
            Reconnects.push_back(iPass);
    }
    EXPECT_EQ((std::vector<int>{60, 70, 80}), Reconnects);
    ASSERT_EQ(1, Logged("Connection Receive Timeouts (UDP)", ellError));
    EXPECT_NE(std::string::npos,
              LastLogged("Connection Receive Timeouts (UDP)").find(Parameter("UDP Timeout", "60")));
    EXPECT_EQ(2, m_pContext->GetNearStateUdp());
    EXPECT_EQ(1, m_pManager->m_iTerminations.load());

    // A datagram from the peer ends it.
    m_pContext->LeaveNearDisconnectionUdp();
    EXPECT_EQ(0, m_pContext->GetNearStateUdp());
    EXPECT_EQ(1, Logged("Leaving near disconnection state (UDP)", ellInformation));
    EXPECT_EQ(0, m_pContext->GetUdpReceiveIdleTicks());
    EXPECT_TRUE(m_pContext->IsAvailableForFileData());
}

TEST_F(ConnectionUpkeepTest, FileDataWaitsWhileDevicesAreStillToBeAnnounced)
{
    Accept(ecfTvxXml, 60);
    EXPECT_TRUE(m_pContext->IsAvailableForFileData());
    EXPECT_EQ(2, m_pContext->QueueDeviceToSend(3));
    EXPECT_FALSE(m_pContext->IsAvailableForFileData());
    m_pContext->HandleOutputReady();
    EXPECT_TRUE(m_pContext->IsAvailableForFileData());
}

TEST_F(ConnectionUpkeepTest, SilentDatagramConversationWithoutConnectionEndsOrStartsOver)
{
    // Server side, or a client without a target to go back to: released.
    for (bool bServerSide : {true, false})
    {
        SCOPED_TRACE(bServerSide ? "server" : "client without target");
        CStickyPtr<CContextObject> Context(new CContextObject());
        Context->SetLogger(m_pLogger.Get());
        Context->SetProtocolManager(m_pManager.Get());
        Context->SetConnectionFormat(ecfTrackerUdp);
        if (bServerSide)
        {
            Context->StartUdpClientProtocol(m_pManager.Get(), true, "127.0.0.1", "127.0.0.1", 5050,
                                            m_pLogger.Get(), nullptr, ecfTrackerUdp);
        }
        Context->SetDisconnectionTime(10, bServerSide);
        for (int iPass = 1; iPass < 10; ++iPass)
            ASSERT_EQ(0, Context->ProcessConnection());
        EXPECT_EQ(2, Context->ProcessConnection());
        EXPECT_FALSE(Context->IsActive());
        EXPECT_EQ(1, Context->ProcessConnection());
    }

    // A client with a target starts its conversation over, and times out again a full T later.
    CStickyPtr<CContextObject> Client(new CContextObject());
    Client->StartUdpClientProtocol(m_pManager.Get(), false, "127.0.0.1", "127.0.0.1", 5050, m_pLogger.Get(),
                                   nullptr, ecfTrackerUdp);
    Client->SetDisconnectionTime(10, false);
    int iLogged = Logged("Connection Receive Timeouts (UDP)");
    for (int iPass = 1; iPass <= 20; ++iPass)
        ASSERT_EQ(0, Client->ProcessConnection()) << "pass " << iPass;
    EXPECT_EQ(iLogged + 2, Logged("Connection Receive Timeouts (UDP)"));
    EXPECT_TRUE(Client->IsActive());
    EXPECT_EQ(5050, Client->GetDatagramPort());
    EXPECT_EQ(0, Client->GetUdpReceiveIdleTicks());
    Client->Disconnect();
}

// ---------------------------------------------------------------------------------------------
// Ending after a redirection

TEST_F(ConnectionUpkeepTest, EndingConversationSendsNothingAndIsReleasedOnTheThirdPass)
{
    OpenClient(ecfTvxXml, 60);
    size_t uStart = m_pConnection->Output().size();
    m_pContext->QueueDeviceToSend(7);
    m_pContext->MarkEndingAfterRedirection();
    EXPECT_TRUE(m_pContext->IsEnding());
    m_pContext->HandleOutputReady();
    EXPECT_TRUE(m_pContext->MaintainConnection());

    EXPECT_EQ(0, m_pContext->ProcessConnection());
    m_pContext->MarkEndingAfterRedirection(); // a second mark does not put the end off
    EXPECT_EQ(0, m_pContext->ProcessConnection());
    EXPECT_EQ(1, m_pContext->ProcessConnection());
    EXPECT_FALSE(m_pContext->IsActive());
    EXPECT_EQ(uStart, m_pConnection->Output().size()) << "no keep-alive and no device while ending";
    EXPECT_TRUE(m_pConnection->m_bDisconnected) << "the released connection is closed, not only forgotten";
    EXPECT_EQ(1, m_pContext->ProcessConnection());
}

// ---------------------------------------------------------------------------------------------
// Device announcements

TEST_F(ConnectionUpkeepTest, StreamPeerGetsOneDeviceEachTimeItsConnectionHasRoom)
{
    Accept(ecfTvxXml, 60);
    EXPECT_EQ(2, m_pContext->QueueDeviceToSend(1));
    EXPECT_EQ(2, m_pContext->QueueDeviceToSend(2));
    EXPECT_EQ(2, m_pContext->QueueDeviceToSend(3));
    EXPECT_EQ("", m_pConnection->Output());

    std::string Expected;
    for (uint32_t uiDevice : {1u, 2u, 3u})
    {
        m_pContext->HandleOutputReady();
        Expected += DeviceMessage(uiDevice);
        EXPECT_EQ(Expected, m_pConnection->Output());
    }
    EXPECT_EQ(0, m_pContext->QueueDeviceToSend(2)) << "announced already";
    EXPECT_EQ(3, m_pContext->SendPeerDeviceInfo());

    // Room reported while nothing was pending: the next device goes at once.
    m_pContext->HandleOutputReady();
    EXPECT_EQ(1, m_pContext->QueueDeviceToSend(4));
    Expected += DeviceMessage(4);
    EXPECT_EQ(Expected, m_pConnection->Output());
    // That send used the room up.
    EXPECT_EQ(2, m_pContext->QueueDeviceToSend(5));
    m_pContext->HandleOutputReady();
    Expected += DeviceMessage(5);
    EXPECT_EQ(Expected, m_pConnection->Output());
    EXPECT_EQ(0, m_pContext->QueueDeviceToSend(5));
}

TEST_F(ConnectionUpkeepTest, UnknownDeviceIsSkippedAndAFailedSendKeepsTheDevicePending)
{
    Accept(ecfTvxXml, 60);
    m_pManager->m_uiUnknownDevice = 9;
    m_pContext->QueueDeviceToSend(9);
    m_pContext->QueueDeviceToSend(12);
    m_pContext->HandleOutputReady();
    EXPECT_EQ(1, Logged("Build Device Connection Messages Failure", ellError));
    EXPECT_NE(std::string::npos,
              LastLogged("Build Device Connection Messages Failure").find(Parameter("Device ID", "9")));
    EXPECT_NE(std::string::npos, m_pConnection->Output().find("tvx:ID=\"12\""));
    EXPECT_EQ(2, m_pContext->QueueDeviceToSend(9)) << "an unknown device is not taken for announced";

    m_pConnection->m_bRefuseSends = true;
    m_pContext->QueueDeviceToSend(13);
    m_pContext->HandleOutputReady();
    EXPECT_EQ(1, Logged("Send Device Connection Messages Failure", ellError));
    EXPECT_NE(std::string::npos,
              LastLogged("Send Device Connection Messages Failure").find(Parameter("Device ID", "13")));
    m_pConnection->m_bRefuseSends = false;
    EXPECT_EQ(3, m_pContext->QueueDeviceToSend(13)) << "still waiting for its announcement";
    m_pManager->m_uiUnknownDevice = 0;
    m_pContext->HandleOutputReady();
    m_pContext->HandleOutputReady();
    EXPECT_NE(std::string::npos, m_pConnection->Output().find("tvx:ID=\"13\""));
    EXPECT_EQ(0, m_pContext->QueueDeviceToSend(13));
}

TEST_F(ConnectionUpkeepTest, KeepAlivePassAnnouncesWhenTheConnectionHasRoom)
{
    OpenClient(ecfTvxXml, 60);
    m_pConnection->m_bSilent = false;
    size_t uStart = m_pConnection->Output().size();
    // Room reported while the format took no announcement leaves the flag set with a device
    // pending.
    EXPECT_EQ(2, m_pContext->QueueDeviceToSend(21));
    m_pContext->SetConnectionFormat(ecfHttp);
    m_pContext->HandleOutputReady();
    m_pContext->SetConnectionFormat(ecfTvxXml);
    EXPECT_EQ(uStart, m_pConnection->Output().size());
    EXPECT_EQ(0, m_pContext->ProcessConnection());
    EXPECT_EQ(DeviceMessage(21), m_pConnection->Output().substr(uStart));
    EXPECT_EQ(0, m_pContext->ProcessConnection());
    EXPECT_EQ(DeviceMessage(21), m_pConnection->Output().substr(uStart));
}

TEST_F(ConnectionUpkeepTest, FcmPeerGetsEveryPendingDeviceAtOnce)
{
    m_pContext->StartFcmClientProtocol(m_pManager.Get(), m_pLogger.Get(), "app", "token");
    for (uint32_t uiDevice : {3u, 1u, 2u})
        EXPECT_EQ(2, m_pContext->QueueDeviceToSend(uiDevice));
    EXPECT_EQ(1, m_pContext->SendPeerDeviceInfo());
    std::vector<std::string> Messages = m_pManager->FcmMessages();
    ASSERT_EQ(3u, Messages.size());
    EXPECT_EQ(DeviceMessage(1), UncompressText(Messages[0]));
    EXPECT_EQ(DeviceMessage(3), UncompressText(Messages[2]));
    EXPECT_EQ(3, m_pContext->SendPeerDeviceInfo());
}

TEST_F(ConnectionUpkeepTest, OutputReadyContinuesAnHttpUploadOnly)
{
    CCountingUploadAgent Agent;
    OpenClient(ecfHttp, 60);
    m_pContext->HandleOutputReady();
    m_pContext->SetUploadAgent(&Agent);
    m_pContext->QueueDeviceToSend(1);
    m_pContext->HandleOutputReady();
    EXPECT_EQ(1, Agent.m_iCalls);
    EXPECT_EQ(std::string::npos, m_pConnection->Output().find("CaptureDeviceConfig"));
    m_pContext->SetUploadAgent(nullptr);
}

TEST_F(ConnectionUpkeepTest, BlockingReadContextLeavesReadingToItsOwnReaderAndDoesNotPauseOnShutDown)
{
    OpenClient(ecfTvxXml, 60);
    m_pContext->SetBlockingRead(true);
    m_pManager->m_bStopping = true;
    m_pConnection->Feed(APPLICATION_MESSAGE);
    EXPECT_EQ(0, m_pContext->ProcessConnection());
    EXPECT_EQ(APPLICATION_MESSAGE.size(), m_pConnection->Unread());
    EXPECT_TRUE(m_pManager->Handled().empty());
}

TEST_F(ConnectionUpkeepTest, ConnectionLogsNameTheirAddressesAndPorts)
{
    m_pContext->StartUdpClientProtocol(m_pManager.Get(), true, "127.0.0.1", "127.0.0.1", 5050,
                                       m_pLogger.Get(), nullptr, ecfTrackerUdp);
    m_pContext->SetRemoteAddress("127.0.0.9", 6060);
    m_pContext->SetLocalAddressAndDatagramPort("127.0.0.1", 7070);
    m_pContext->LogSessionBeginning(L"Tracker UDP Session Beginning");
    ASSERT_EQ(1, Logged("Tracker UDP Session Beginning", ellWarning));
    std::string Text = LastLogged("Tracker UDP Session Beginning");
    EXPECT_NE(std::string::npos, Text.find(Parameter("Port", "5050")));
    EXPECT_NE(std::string::npos, Text.find(Parameter("Remote-Address", "127.0.0.9")));

    m_pContext->LogReliableConnectionEnding();
    EXPECT_EQ(1, Logged("Reliable Connection Ending", ellWarning));

    SLogRecord Record(L"Details");
    m_pContext->SetInterfaceName(L"lo");
    m_pContext->AddConnectionDetailsToLog(Record);
    Record.Send(m_pLogger.Get(), ellWarning);
    Text = LastLogged("Details");
    EXPECT_NE(std::string::npos, Text.find(Parameter("Interface", "lo")));
    EXPECT_NE(std::string::npos, Text.find(Parameter("Local Address", "127.0.0.1")));
    EXPECT_NE(std::string::npos, Text.find(Parameter("Remote Address", "127.0.0.9")));
    EXPECT_NE(std::string::npos, Text.find("tvx:Name=\"Local Port\""));
}

// ---------------------------------------------------------------------------------------------
// Datagram conversations over a simulated link

// Device messages that name the device, for the stand-in managers of a link.
void BuildDevicesOn(test::SDatagramEnd& End)
{
    End.m_pManager->m_BuildDeviceMessages =
        [](uint32_t uiDevice, std::vector<std::string>& Texts, CMessagingConnectionContext*)
    {
        Texts = {DeviceMessage(uiDevice)};
        return true;
    };
}

std::vector<std::string> ReceivedDevices(test::SDatagramEnd& End)
{
    std::vector<std::string> Devices;
    for (const std::string& Text : End.Received())
        if (Text.find("CaptureDeviceConfig") != std::string::npos)
            Devices.push_back(Text);
    return Devices;
}

TEST(ConnectionUpkeepDatagramTest, DatagramPeerGetsTheNextDeviceWhenItsMessageListHasDrained)
{
    test::CDatagramLink Link(31, 0, 7000);
    test::SDatagramEnd& Server = Link.m_Server;
    BuildDevicesOn(Server);
    for (uint32_t uiDevice : {1u, 2u, 3u})
        EXPECT_EQ(2, Server.m_pContext->QueueDeviceToSend(uiDevice));

    EXPECT_EQ(1, Server.m_pContext->SendPeerDeviceInfo());
    // The first device's message waits for its acknowledgement; nothing else goes meanwhile.
    EXPECT_EQ(3, Server.m_pContext->SendPeerDeviceInfo());
    EXPECT_EQ(1, Server.m_pContext->GetQueuedMessagesPool()->GetInUseCount());

    // Each acknowledgement drains the list and lets the next device go.
    ASSERT_TRUE(Link.RunUntil([&] { return ReceivedDevices(Link.m_Client).size() == 3; }));
    std::vector<std::string> Devices = ReceivedDevices(Link.m_Client);
    EXPECT_EQ((std::vector<std::string>{DeviceMessage(1), DeviceMessage(2), DeviceMessage(3)}), Devices);
    EXPECT_EQ(0, Server.m_pContext->QueueDeviceToSend(2));
}

TEST(ConnectionUpkeepDatagramTest, DatagramKeepAlivesFollowTheIntervalAndTheTokenComesFirst)
{
    test::CDatagramLink Link(32, 0, 7000);
    test::SDatagramEnd& Client = Link.m_Client;
    Client.m_pContext->SetDisconnectionTime(10, false);
    // Both ways have carried something, so the keep-alive is a real packet.
    ASSERT_TRUE(Client.m_pContext->SendXmlTextMessages({APPLICATION_MESSAGE}, 0x05));
    ASSERT_TRUE(
        Link.RunUntil([&] { return Client.m_pContext->GetQueuedMessagesPool()->GetInUseCount() == 0; }));
    Link.Settle();

    auto SentPackets = [&]() { return Client.m_pSender->m_Sent.size(); };
    std::vector<int> Passes;
    for (int iPass = 1; iPass <= 7; ++iPass)
    {
        size_t uBefore = SentPackets();
        ASSERT_EQ(0, Client.m_pContext->ProcessConnection()) << "pass " << iPass;
        Link.Settle();
        if (SentPackets() != uBefore)
            Passes.push_back(iPass);
    }
    EXPECT_EQ((std::vector<int>{3, 6}), Passes) << "every 3 passes without a packet for T = 10";

    // A token the server has not accepted yet goes out on every pass, ahead of any keep-alive.
    Client.m_pContext->SetRemoteToken(0x1234);
    std::deque<SBinaryPacketFields> Storage;
    size_t uTokens = Client.SentOfType(ebptConnectionToken, Storage).size();
    for (int iPass = 0; iPass < 3; ++iPass)
    {
        ASSERT_EQ(0, Client.m_pContext->ProcessConnection());
        Link.Settle();
    }
    EXPECT_EQ(uTokens + 3, Client.SentOfType(ebptConnectionToken, Storage).size());
    Client.m_pContext->SetTokenAccepted(true);
    ASSERT_EQ(0, Client.m_pContext->ProcessConnection());
    Link.Settle();
    EXPECT_EQ(uTokens + 3, Client.SentOfType(ebptConnectionToken, Storage).size());
}

// ---------------------------------------------------------------------------------------------
// Real TCP on loopback

// Waits (bounded) until Condition holds.
bool WaitFor(const std::function<bool()>& Condition)
{
    for (int i = 0; i < 500; ++i)
    {
        if (Condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Condition();
}

class ConnectionUpkeepLoopbackTest : public ::testing::Test
{
protected:
    ConnectionUpkeepLoopbackTest()
        : m_pLogger(new CRecordingLoggerObject(ellWarning))
        , m_pServerManager(new test::CStandInManagerObject())
        , m_pClientManager(new CUpkeepManagerObject())
        , m_Server(m_pServerManager.Get(), m_pLogger.Get())
        , m_ClientThread(m_ClientListener)
    {
        // The server's conversations end after a second of silence and log the client's port.
        m_Server.m_bKeepRemotePort = true;
        m_Server.m_OnAccepted = [](CContextObject& Context) { Context.SetDisconnectionTime(1, true); };
        m_pClientManager->m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        m_ClientProvider.SetTrafficListener(&m_ClientListener);
        m_ClientThread.StartThread("TVX Client Polling", 0);
    }
    ~ConnectionUpkeepLoopbackTest() override
    {
        m_ClientThread.m_bRun = false;
        m_ClientThread.WaitForExit(10000);
        m_pClientManager->m_pEventContext = nullptr;
        if (m_pClient)
            m_pClient->Disconnect();
        m_Server.Stop();
        m_pClientManager->m_pScheduler->Poll();
        m_pClientManager->m_pScheduler = nullptr;
    }

    // A client context of the engine towards the server, on a connection of its own provider.
    void StartClient(int iPort, int32_t iSeconds)
    {
        m_pClient = new CContextObject();
        m_pClientManager->m_pEventContext = m_pClient.Get();
        CStickyPtr<IInternetConnection> Connection(m_ClientProvider.CreateReliableConnection());
        m_pClient->SetTransportProtocol(etpTCP);
        m_pClient->StartTcpClientProtocol(m_pClientManager.Get(), Connection.Get(), false, "127.0.0.1",
                                          "127.0.0.1", iPort, false, m_pLogger.Get(), &m_ClientProvider,
                                          ecfTvxXml, false);
        m_pClient->SetDisconnectionTime(iSeconds, false);
    }
    // Passes of the client (and its scheduler) until the server has seen the start message of
    // as many conversations.
    bool RunClientUntilServerConversations(size_t uCount)
    {
        return WaitFor(
            [&]
            {
                m_pClient->ProcessConnection();
                m_pClientManager->m_pScheduler->Poll();
                return StartedServerConversations() >= uCount;
            });
    }
    // Server conversations that have read the client's start message.
    size_t StartedServerConversations()
    {
        size_t uCount = 0;
        for (const auto& Handled : m_pServerManager->Handled())
            if (Handled.m_Message.find("Node Attributes") != std::string::npos)
                ++uCount;
        return uCount;
    }

    CStickyPtr<CRecordingLoggerObject> m_pLogger;
    CStickyPtr<test::CStandInManagerObject> m_pServerManager;
    CStickyPtr<CUpkeepManagerObject> m_pClientManager;
    test::CContextLoopbackServer m_Server;
    CSocketTrafficListener m_ClientListener;
    CSocketConnectionsProvider m_ClientProvider;
    test::CListenerPollingThread m_ClientThread;
    CStickyPtr<CContextObject> m_pClient;
};

TEST_F(ConnectionUpkeepLoopbackTest, ClientReconnectsAfterTheServerRestartsOnTheSamePort)
{
    int iPort = m_Server.Start(0);
    ASSERT_NE(0, iPort);
    StartClient(iPort, 60);
    ASSERT_TRUE(RunClientUntilServerConversations(1));

    // The server goes away: the client notices the closed connection and keeps trying.
    m_Server.Stop();
    CStickyPtr<IInternetConnection> Connection;
    ASSERT_TRUE(
        WaitFor([&] { return m_pClient->GetConnection(Connection)->GetConnectionState() == ecsClosed; }));
    for (int iPass = 0; iPass < 25; ++iPass)
    {
        ASSERT_EQ(0, m_pClient->ProcessConnection());
        // Each refused connect ends before the next pass.
        WaitFor([&] { return m_pClient->GetConnection(Connection)->GetConnectionState() != ecsConnecting; });
    }
    EXPECT_EQ(3, m_pClient->GetReconnectionAttempts()) << "at once, then every ten passes";
    EXPECT_EQ(1u, StartedServerConversations());

    // Back on the same port: the client's next attempt opens and its conversation starts over.
    ASSERT_EQ(iPort, m_Server.Start(iPort));
    ASSERT_TRUE(RunClientUntilServerConversations(2));
    EXPECT_EQ(2u, m_Server.Contexts().size());
}

TEST_F(ConnectionUpkeepLoopbackTest, ServerEndsASilentClientWhichThenReconnects)
{
    // T = 1: the server's pass ends the conversation once a real second passed without input.
    int iPort = m_Server.Start(0);
    ASSERT_NE(0, iPort);
    StartClient(iPort, 60);
    ASSERT_TRUE(RunClientUntilServerConversations(1));
    CStickyPtr<CContextObject> ServerSide = m_Server.Contexts().at(0);

    int iResult = 0;
    for (int iPass = 0; iPass < 50 && iResult == 0; ++iPass)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        iResult = ServerSide->ProcessConnection();
    }
    EXPECT_EQ(2, iResult);
    EXPECT_FALSE(ServerSide->IsActive());

    CStickyPtr<IInternetConnection> Connection;
    ASSERT_TRUE(
        WaitFor([&] { return m_pClient->GetConnection(Connection)->GetConnectionState() == ecsClosed; }));
    ASSERT_TRUE(RunClientUntilServerConversations(2));
}

TEST_F(ConnectionUpkeepLoopbackTest, ConversationEndedAfterARedirectionClosesItsConnection)
{
    int iPort = m_Server.Start(0);
    ASSERT_NE(0, iPort);
    StartClient(iPort, 60);
    ASSERT_TRUE(RunClientUntilServerConversations(1));
    CStickyPtr<CContextObject> ServerSide = m_Server.Contexts().at(0);
    ServerSide->SetDisconnectionTime(60, true);

    ServerSide->MarkEndingAfterRedirection();
    int iResult = 0;
    for (int iPass = 0; iPass < 3; ++iPass)
        iResult = ServerSide->ProcessConnection();
    EXPECT_EQ(1, iResult);
    EXPECT_FALSE(ServerSide->IsActive());
    // The peer learns of the end instead of staying connected to a context that no longer reads.
    CStickyPtr<IInternetConnection> Connection;
    EXPECT_TRUE(
        WaitFor([&] { return m_pClient->GetConnection(Connection)->GetConnectionState() == ecsClosed; }));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
