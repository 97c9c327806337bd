// The secure session in the server role against a Python peer (tests/peers/tls_record_peer.py)
// that sends hostile records over loopback TCP after its change cipher spec, each followed by a good
// record: the session refuses each by its fatal alert, stops reading and closes, and the good
// record behind it is never delivered. Empty application records (which OpenSSL sends ahead of
// data in TLS 1.0) are accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/AutoDeleteSimpleObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/security/OpensslTool.h"
#include "tests/security/SocketConnection.h"
#include "tests/security/TlsTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Runs a TLS 1.0 server session in the test's own thread while a Python client in a second thread
// connects to a loopback port and sends one scenario. No handshake takes place: both ends are
// given the same key block, so records can be opened straight away. SetUp must have the listener
// ready before the client starts, and the client's output and exit status may be read only after
// its thread is joined. The bytes the client prints back then show which alert the session sent,
// if one was sent.
constexpr auto RUN_LIMIT = std::chrono::seconds(60);

struct SHostileCase
{
    const char* m_szScenario;
    // 0 when the records are accepted.
    int m_iAlert;
};

class TlsHostilePeerTest : public ::testing::TestWithParam<SHostileCase>
{
protected:
    void SetUp() override
    {
        m_iListener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads
        // back for the client's command line.
        socklen_t iLength = sizeof(Address);
        ASSERT_EQ(0, bind(m_iListener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)));
        ASSERT_EQ(0, listen(m_iListener, 1));
        ASSERT_EQ(0, getsockname(m_iListener, reinterpret_cast<sockaddr*>(&Address), &iLength));
        m_iPort = ntohs(Address.sin_port);
    }
    void TearDown() override
    {
        // An ASSERT that fails in the test body returns before its own join, and destroying a
        // thread that is still joinable would terminate the process.
        if (m_Peer.joinable())
            m_Peer.join();
        close(m_iListener);
    }

    int m_iListener = -1;
    int m_iPort = 0;
    std::thread m_Peer;
    std::string m_PeerOutput;
    int m_iPeerStatus = -1;
};

TEST_P(TlsHostilePeerTest, TheSessionRefusesTheRecordAndReadsNothingBehindIt)
{
    const test::STestKeys Keys;
    // 104 bytes are two 20-byte MAC secrets, two 16-byte keys and two 16-byte IVs, client before
    // server in each pair. The peer writes as the client, so it takes offsets 0, 40 and 72.
    const std::vector<uint8_t> Block = Keys.KeyBlock(104);
    auto Hex = [&](size_t nFrom, size_t nCount)
    { return test::ToHex(std::vector<uint8_t>(Block.begin() + nFrom, Block.begin() + nFrom + nCount)); };
    const std::string sArguments = "--connect 127.0.0.1:" + std::to_string(m_iPort) + " --mac-secret " +
                                   Hex(0, 20) + " --key " + Hex(40, 16) + " --iv " + Hex(72, 16) + " " +
                                   GetParam().m_szScenario;
    m_Peer = std::thread(
        [this, sArguments]
        {
            m_PeerOutput =
                test::RunCommand("timeout 60 python3 " TVX_SOURCE_DIR "/tests/peers/tls_record_peer.py " +
                                     sArguments + " 2>&1",
                                 m_iPeerStatus);
        });
    // accept alone would block for good if the script never connected; poll gives up after 60000
    // ms.
    pollfd Poll{m_iListener, POLLIN, 0};
    ASSERT_EQ(1, poll(&Poll, 1, static_cast<int>(std::chrono::milliseconds(RUN_LIMIT).count())));
    const int iSocket = accept(m_iListener, nullptr, nullptr);
    ASSERT_GE(iSocket, 0);
    CStickyPtr<test::CSocketConnection> Socket(
        new AutoDeleteSimpleObjectImpl<test::CSocketConnection>(iSocket));
    CStickyPtr<CRecordingLogger> Log(new CRecordingLoggerObject(0));
    // Declared after Socket and Log, whose raw pointers it is given, so it is destroyed before
    // them.
    CStickyPtr<CStdSecureSession> Session = test::MakeSession(Socket.Get(), true, Log.Get());
    ASSERT_TRUE(
        Session->InstallKeys(1, 0x002F, Keys.m_abyClientRandom, Keys.m_abyServerRandom, Keys.m_abyMaster));

    // Reads until the session stops, or the good record arrives.
    std::string Text;
    const auto Limit = std::chrono::steady_clock::now() + RUN_LIMIT;
    while (Session->GetReadState() != etrsStopped && Text.find("after") == std::string::npos &&
           std::chrono::steady_clock::now() < Limit)
    {
        if (Session->GetReadQueueState() != erqsOpenDataSignalled)
        {
            Socket->WaitReadable(50);
            continue;
        }
        char ach[4096];
        const int n = Session->Receive(ach, sizeof(ach));
        // A result of zero or below adds nothing; cast directly, a negative one would become a
        // huge length.
        Text.append(ach, static_cast<size_t>(n > 0 ? n : 0));
    }
    if (GetParam().m_iAlert == 0)
    {
        EXPECT_EQ(Text, "before after");
        EXPECT_EQ(Session->GetReadSequence(), 4u);
        Session->Disconnect();
    }
    else
    {
        EXPECT_EQ(Text, "");
        EXPECT_EQ(Session->GetHandshakeState(), ethsFailed);
        EXPECT_EQ(Session->GetReadState(), etrsStopped);
        EXPECT_FALSE(Session->IsAlive());
        EXPECT_EQ(Session->Receive(nullptr, 0), 0);
        // Only a record that opened counts; the good one behind never does.
        const bool bOpened =
            GetParam().m_iAlert != etadBadRecordMac && GetParam().m_iAlert != etadRecordOverflow;
        // A truncated alert (50) passes the MAC and is refused for its content, so the count is 1;
        // a bad MAC (20) leaves it at 0. A count of 2 would mean the record behind was opened too.
        EXPECT_EQ(Session->GetReadSequence(), bOpened ? 1u : 0u);
    }
    // The join comes before the first look at m_PeerOutput and m_iPeerStatus, which the thread
    // writes.
    m_Peer.join();
    ASSERT_EQ(m_iPeerStatus, 0) << m_PeerOutput;
    char szAlert[40];
    // An alert record in the clear: type 0x15, version 3.1, length 2, level 2 (fatal), then the
    // description. Alert 22 gives "RECEIVED 15030100020216".
    snprintf(szAlert, sizeof(szAlert), "RECEIVED 150301000202%02x", GetParam().m_iAlert);
    EXPECT_EQ(m_PeerOutput.substr(0, m_PeerOutput.find('\n')),
              GetParam().m_iAlert == 0 ? std::string("RECEIVED ") : std::string(szAlert));
}

// Padding and MAC faults share alert 20, so the reply does not tell which check failed.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, TlsHostilePeerTest,
    ::testing::Values(SHostileCase{"over-long", 22}, SHostileCase{"not-whole-blocks", 20},
                      SHostileCase{"padding-beyond-body", 20}, SHostileCase{"bad-padding-byte", 20},
                      SHostileCase{"bad-mac", 20}, SHostileCase{"truncated-alert", 50},
                      SHostileCase{"truncated-handshake", 50}, SHostileCase{"unknown-type", 10},
                      SHostileCase{"empty-records", 0}),
    [](const ::testing::TestParamInfo<SHostileCase>& Info)
    {
        std::string sName = Info.param.m_szScenario;
        // GoogleTest takes only letters, digits and underscores in a name, so "bad-mac" becomes
        // "bad_mac"; the peer still gets the hyphenated form.
        for (char& c : sName)
            c = c == '-' ? '_' : c;
        return sName;
    });

} // namespace TVX_FILE_LOCAL
} // namespace tvx
