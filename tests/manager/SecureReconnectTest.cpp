// A conversation the engine opens over TCP inside TLS, against a raw TCP listener of the test that
// records every byte each connection brings and answers the first connections with a server flight
// whose certificate (self-signed, made at test time) is under none of the engine's roots. Each
// refusal (alert 42, the reason logged) is followed by the conversation's reconnection, by its
// upkeep or, when the peer closes first, by the intake of that close. Every connection carries
// nothing but TLS: its first record a Client Hello, after the server's flight the fatal alert alone
// (it leaves before the reconnection closes the connection), never a byte of the application in
// the clear. Ending the conversation as its next connection comes up leaves no conversation behind,
// also when the connection's open event comes after the end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/ProductSecureLayersFactory.h"
#include "records/MonitorIdentification.h"
#include "security/TlsCertificateCheck.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/security/OpensslTool.h"
#include "transport/InternetConnection.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr int32_t POOL_SIZE = 256;
constexpr int TRANSPORT_MODE_TCP = 1;
// The connections answered with the refused certificate; later ones only have their bytes kept.
constexpr size_t SERVED = 3;
// Bounds of the listener: one connection's bytes, and a wait for a connection or a byte.
constexpr int CONNECTION_LIMIT_MS = 60000;
constexpr int POLL_SLICE_MS = 200;
constexpr uint8_t RECORD_ALERT = 21;
constexpr uint8_t RECORD_HANDSHAKE = 22;
constexpr uint8_t CLIENT_HELLO = 1;

void AppendLength24(std::vector<uint8_t>& Out, size_t uLength)
{
    Out.push_back(static_cast<uint8_t>(uLength >> 16));
    Out.push_back(static_cast<uint8_t>(uLength >> 8));
    Out.push_back(static_cast<uint8_t>(uLength));
}

std::vector<uint8_t> Handshake(uint8_t byType, const std::vector<uint8_t>& Body)
{
    std::vector<uint8_t> Message;
    Message.reserve(4 + Body.size());
    Message.push_back(byType);
    AppendLength24(Message, Body.size());
    Message.insert(Message.end(), Body.begin(), Body.end());
    return Message;
}

// ServerHello (TLS 1.0, AES128-SHA, no session identifier), Certificate and ServerHelloDone in
// one handshake record.
std::vector<uint8_t> ServerFlight(const std::vector<uint8_t>& Certificate)
{
    std::vector<uint8_t> Hello{3, 1};
    Hello.insert(Hello.end(), 32, 0x5A);
    Hello.insert(Hello.end(), {0, 0x00, 0x2F, 0});
    std::vector<uint8_t> List;
    AppendLength24(List, Certificate.size() + 3);
    AppendLength24(List, Certificate.size());
    List.insert(List.end(), Certificate.begin(), Certificate.end());
    std::vector<uint8_t> Body = Handshake(2, Hello);
    const std::vector<uint8_t> CertificateMessage = Handshake(11, List);
    Body.insert(Body.end(), CertificateMessage.begin(), CertificateMessage.end());
    const std::vector<uint8_t> Done = Handshake(14, {});
    Body.insert(Body.end(), Done.begin(), Done.end());
    std::vector<uint8_t> Record;
    Record.reserve(5 + Body.size());
    Record.insert(Record.end(), {RECORD_HANDSHAKE, 3, 1, static_cast<uint8_t>(Body.size() >> 8),
                                 static_cast<uint8_t>(Body.size())});
    Record.insert(Record.end(), Body.begin(), Body.end());
    return Record;
}

// One accepted connection: every byte it brought, and whether it was served the flight.
struct SConnection
{
    std::vector<uint8_t> m_Bytes;
    bool m_bServed = false;
};

// The records of a connection's bytes as "type" or "type:body" for alerts, "!" for bytes that are
// no TLS record (anything of the application in the clear).
std::vector<std::string> Records(const std::vector<uint8_t>& Bytes)
{
    std::vector<std::string> Found;
    size_t uAt = 0;
    while (uAt < Bytes.size())
    {
        if (Bytes.size() - uAt < 5 || (Bytes[uAt] != RECORD_ALERT && Bytes[uAt] != RECORD_HANDSHAKE) ||
            Bytes[uAt + 1] != 3)
        {
            Found.push_back("!");
            return Found;
        }
        const size_t uLength = static_cast<size_t>(Bytes[uAt + 3]) << 8 | Bytes[uAt + 4];
        if (Bytes.size() - uAt - 5 < uLength || uLength == 0)
        {
            Found.push_back("!");
            return Found;
        }
        std::string Text = std::to_string(Bytes[uAt]);
        if (Bytes[uAt] == RECORD_HANDSHAKE && uAt == 0)
            Text += Bytes[uAt + 5] == CLIENT_HELLO ? ":hello" : ":other";
        if (Bytes[uAt] == RECORD_ALERT)
            Text +=
                ":" + ToHex(std::vector<uint8_t>(Bytes.begin() + uAt + 5, Bytes.begin() + uAt + 5 + uLength));
        Found.push_back(Text);
        uAt += 5 + uLength;
    }
    return Found;
}

// The raw listener: serves the first connections the flight (and half-closes after it when asked),
// keeps every connection's bytes until the engine closes it, and stops when told once no
// connection is waiting.
class CRecordingListener
{
public:
    CRecordingListener(std::vector<uint8_t> Flight, bool bCloseAfterFlight)
        : m_Flight(std::move(Flight))
        , m_bCloseAfterFlight(bCloseAfterFlight)
    {
        m_iSocket = OpenLoopbackSocket(SOCK_STREAM, m_iPort);
        if (m_iSocket >= 0)
            m_Thread = std::thread([this] { Run(); });
    }
    ~CRecordingListener()
    {
        Stop();
        if (m_iSocket >= 0)
            close(m_iSocket);
    }
    int GetPort() const { return m_iPort; }
    void Stop()
    {
        m_bStop = true;
        if (m_Thread.joinable())
            m_Thread.join();
    }
    std::vector<SConnection> Connections()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Connections;
    }

private:
    void Run()
    {
        while (true)
        {
            pollfd Waiting{m_iSocket, POLLIN, 0};
            if (poll(&Waiting, 1, POLL_SLICE_MS) <= 0)
            {
                if (m_bStop)
                    return;
                continue;
            }
            const int iConnection = accept(m_iSocket, nullptr, nullptr);
            if (iConnection < 0)
                continue;
            SConnection Connection;
            {
                std::lock_guard<std::mutex> Guard(m_Mutex);
                Connection.m_bServed = m_Connections.size() < SERVED;
            }
            Keep(iConnection, Connection);
            close(iConnection);
            std::lock_guard<std::mutex> Guard(m_Mutex);
            m_Connections.push_back(std::move(Connection));
        }
    }
    // Reads until the engine closes (bounded); the flight goes once the first record is whole.
    void Keep(int iConnection, SConnection& Connection)
    {
        bool bFlightSent = !Connection.m_bServed;
        for (int iWaited = 0; iWaited < CONNECTION_LIMIT_MS; iWaited += POLL_SLICE_MS)
        {
            pollfd Readable{iConnection, POLLIN, 0};
            if (poll(&Readable, 1, POLL_SLICE_MS) <= 0)
                continue;
            uint8_t abyBuffer[4096];
            const ssize_t iRead = recv(iConnection, abyBuffer, sizeof(abyBuffer), 0);
            if (iRead <= 0)
                return;
            Connection.m_Bytes.insert(Connection.m_Bytes.end(), abyBuffer, abyBuffer + iRead);
            const std::vector<uint8_t>& Bytes = Connection.m_Bytes;
            if (!bFlightSent && Bytes.size() >= 5 &&
                Bytes.size() >= 5 + (static_cast<size_t>(Bytes[3]) << 8 | Bytes[4]))
            {
                bFlightSent = true;
                if (send(iConnection, m_Flight.data(), m_Flight.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(m_Flight.size()))
                    return;
                if (m_bCloseAfterFlight)
                    shutdown(iConnection, SHUT_WR);
            }
        }
    }

    const std::vector<uint8_t> m_Flight;
    const bool m_bCloseAfterFlight;
    int m_iSocket = -1;
    int m_iPort = 0;
    std::atomic<bool> m_bStop{false};
    std::mutex m_Mutex;
    std::vector<SConnection> m_Connections;
    std::thread m_Thread;
};

struct SCase
{
    const char* m_szName;
    // The listener closes its side right after its flight, so that the peer's close and the refusal
    // race; otherwise the connection stays until the engine closes it.
    bool m_bCloseAfterFlight;
};

class SecureReconnectTest : public CLoopbackEngineTest, public ::testing::WithParamInterface<SCase>
{
protected:
    SecureReconnectTest()
        : CLoopbackEngineTest(POOL_SIZE)
    {
    }
    static void SetUpTestSuite()
    {
        s_pFolder = new CTemporaryDirectory();
        const std::string d = s_pFolder->Path().string();
        RunOpenssl("req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/stranger.key -out " + d +
                   "/stranger.der -outform DER -subj /CN=127.0.0.1 -days 2");
        // The engine's roots: a CA that signed nothing of the listener's.
        RunOpenssl("req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
                   "/ca.pem -subj /CN=TvxTest-ca -days 2");
    }
    static void TearDownTestSuite()
    {
        delete s_pFolder;
        s_pFolder = nullptr;
    }

    static CTemporaryDirectory* s_pFolder;
};

CTemporaryDirectory* SecureReconnectTest::s_pFolder = nullptr;

class LateOpenEventTest : public CLoopbackEngineTest
{
protected:
    LateOpenEventTest()
        : CLoopbackEngineTest(POOL_SIZE)
    {
    }
};

TEST_P(SecureReconnectTest, EveryConnectionSpeaksOnlyTlsAndTheEndLeavesNoConversation)
{
    const std::string d = s_pFolder->Path().string();
    const std::vector<uint8_t> Certificate = ReadWholeFile(d + "/stranger.der");
    ASSERT_FALSE(Certificate.empty());
    CRecordingListener Listener(ServerFlight(Certificate), GetParam().m_bCloseAfterFlight);
    ASSERT_GT(Listener.GetPort(), 0);
    CTlsCertificateCheck::GetInstance().SetRootsFile(d + "/ca.pem");
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    m_Manager->SetSecureLayersFactory(&CProductSecureLayersFactory::GetInstance());
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"viewer";
    Identification.m_wsPassword = L"pw-viewer";
    m_Link = CStickyPtr<IDisconnectable>(
        m_Manager->StartConnectionToServer(&m_Provider, "127.0.0.1", Listener.GetPort(), Listener.GetPort(),
                                           nullptr, true, TRANSPORT_MODE_TCP, &Identification));
    ASSERT_TRUE(m_Link);
    // Each refusal is followed by a new connection: once the last served one is closed (its alert
    // gone), the end comes as the next connection comes up.
    EXPECT_TRUE(EventuallyWithin([&] { return Listener.Connections().size() >= SERVED; }, 120));
    m_Link->Disconnect();
    m_Link = nullptr;
    EXPECT_TRUE(Eventually([&] { return m_Manager->GetConnectionsSet()->GetCount() == 0; }))
        << "conversations left: " << m_Manager->GetConnectionsSet()->GetCount();
    Listener.Stop();

    const std::vector<SConnection> Connections = Listener.Connections();
    ASSERT_GE(Connections.size(), SERVED);
    for (size_t i = 0; i < Connections.size(); ++i)
    {
        const std::vector<std::string> Found = Records(Connections[i].m_Bytes);
        std::string Text;
        for (const std::string& Record : Found)
            Text += Record + " ";
        SCOPED_TRACE("connection " + std::to_string(i) + ": " + Text +
                     ToHex(Connections[i].m_Bytes).substr(0, 80));
        if (Connections[i].m_bServed)
        {
            // The hello, then the fatal alert 42 alone.
            EXPECT_EQ(Found, (std::vector<std::string>{"22:hello", "21:022a"}));
        }
        else
        {
            // Nothing, or the hello of a connection the end closed.
            EXPECT_TRUE(Found.empty() || Found == std::vector<std::string>{"22:hello"});
        }
    }
    for (const std::string& Reason : LoggedWith(*m_Logger, "Server certificate refused"))
        EXPECT_NE(Reason.find("Reason"), std::string::npos) << Reason;
    EXPECT_TRUE(LoggedWith(*m_Logger, "Server certificate verified").empty());
    CTlsCertificateCheck::GetInstance().SetRootsFile("");
    if (HasFailure())
        for (const auto& Message : m_Logger->Messages())
            std::printf("%s\n", Message.m_sText.c_str());
}

// The open event of a conversation's connection may be on its way while the conversation is ended:
// the late event neither brings the conversation back nor leaves it in the set. The test holds the
// conversation's lock while the event is delivered on another thread, so that the end comes between
// the event's lookup of the conversation and its start over.
TEST_F(LateOpenEventTest, AConversationEndedWhileItsConnectionOpensStaysEnded)
{
    int iPort = 0;
    const int iListening = OpenLoopbackSocket(SOCK_STREAM, iPort);
    ASSERT_GE(iListening, 0);
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    m_Link = CStickyPtr<IDisconnectable>(m_Manager->StartConnectionToServer(
        &m_Provider, "127.0.0.1", iPort, iPort, nullptr, false, TRANSPORT_MODE_TCP, nullptr));
    ASSERT_TRUE(m_Link);
    ASSERT_TRUE(Eventually([&] { return !LoggedWith(*m_Logger, "Reliable Connection Beginning").empty(); }));
    CConnectionsSet* pSet = m_Manager->GetConnectionsSet();
    CStickyPtr<CMessagingConnectionContext> Context;
    ASSERT_TRUE(pSet->FindContextById(pSet->GetLastNumber(), Context));
    CStickyPtr<IInternetConnection> Connection;
    ASSERT_NE(Context->GetConnection(Connection), nullptr);
    std::thread Late;
    {
        CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
        Late = std::thread(
            [&]
            {
                m_Manager->ManageConnectionProtocol(false, "127.0.0.1", "127.0.0.1", iPort, "", 0,
                                                    Connection.Get(), eceOpened, &m_Provider);
            });
        // Long enough for the event to find the conversation and wait for its lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m_Link->Disconnect();
        m_Link = nullptr;
    }
    Late.join();
    EXPECT_FALSE(Context->IsActive());
    EXPECT_TRUE(Eventually([&] { return pSet->GetCount() == 0; }))
        << "conversations left: " << pSet->GetCount();
    Context = nullptr;
    Connection = nullptr;
    close(iListening);
}

INSTANTIATE_TEST_SUITE_P(Peers, SecureReconnectTest,
                         ::testing::Values(SCase{"PeerKeepsTheConnection", false},
                                           SCase{"PeerClosesAfterItsFlight", true}),
                         [](const ::testing::TestParamInfo<SCase>& Info) { return Info.param.m_szName; });

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
