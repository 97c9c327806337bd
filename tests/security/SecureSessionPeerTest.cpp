// The secure connection over loopback TCP against a Python peer written from the packet layouts:
// the handshake in both roles, data both ways with checksums, and the key-start flags of the
// packets this side sends (1, 2 and 10 set).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "foundation/AutoDeleteSimpleObjectImpl.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/StickyPtr.h"
#include "security/SecureInternetConnection.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/security/SocketConnection.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// A bound on each run; the peer gives up after its own time-out first.
constexpr auto RUN_LIMIT = std::chrono::seconds(60);

class SecureSessionPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_iListener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t iLength = sizeof(Address);
        ASSERT_EQ(0, bind(m_iListener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)));
        ASSERT_EQ(0, listen(m_iListener, 1));
        ASSERT_EQ(0, getsockname(m_iListener, reinterpret_cast<sockaddr*>(&Address), &iLength));
        m_iPort = ntohs(Address.sin_port);
    }
    void TearDown() override
    {
        if (m_Peer.joinable())
            m_Peer.join();
        m_Connection = nullptr;
        m_pReader.reset();
        m_Socket = nullptr;
        close(m_iListener);
    }
    // Starts the peer and accepts its connection.
    void StartPeer(const std::string& Arguments)
    {
        m_Peer = std::thread(
            [this, Arguments]
            {
                m_PeerOutput = test::RunCommand("timeout 60 python3 " TVX_SOURCE_DIR
                                                "/tests/peers/secure_session_peer.py --connect 127.0.0.1:" +
                                                    std::to_string(m_iPort) + " " + Arguments + " 2>&1",
                                                m_iPeerStatus);
            });
        pollfd Poll{m_iListener, POLLIN, 0};
        ASSERT_EQ(1, poll(&Poll, 1, static_cast<int>(std::chrono::milliseconds(RUN_LIMIT).count())));
        const int iSocket = accept(m_iListener, nullptr, nullptr);
        ASSERT_GE(iSocket, 0);
        m_Socket = new AutoDeleteSimpleObjectImpl<test::CSocketConnection>(iSocket);
        m_pReader = std::make_unique<CBufferedConnectionReader>(m_Socket.Get(), DEFAULT_READER_BUFFER_SIZE);
        m_Connection = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
        m_Connection->SetConnection(m_Socket.Get(), m_pReader.get());
    }
    // Reads plain bytes until there are iCount of them (or the peer's socket closes).
    std::string ReadPlain(size_t nCount)
    {
        std::string Text;
        const auto Limit = std::chrono::steady_clock::now() + RUN_LIMIT;
        while (Text.size() < nCount && std::chrono::steady_clock::now() < Limit)
        {
            const int iState = m_Connection->GetReadQueueState();
            if (iState == erqsClosed)
                break;
            if (iState != erqsOpenDataSignalled)
            {
                m_Socket->WaitReadable(50);
                continue;
            }
            char ach[4096];
            const int n = m_Connection->Receive(ach, sizeof(ach));
            Text.append(ach, static_cast<size_t>(n > 0 ? n : 0));
        }
        return Text;
    }
    bool PeerPassed()
    {
        m_Peer.join();
        return m_iPeerStatus == 0;
    }

    int m_iListener = -1;
    int m_iPort = 0;
    std::thread m_Peer;
    std::string m_PeerOutput;
    int m_iPeerStatus = -1;
    CStickyPtr<test::CSocketConnection> m_Socket;
    std::unique_ptr<CBufferedConnectionReader> m_pReader;
    CStickyPtr<CSecureInternetConnection> m_Connection;
};

std::string Hex(const std::string& Bytes)
{
    static const char* HEX = "0123456789abcdef";
    std::string Text;
    for (unsigned char c : Bytes)
    {
        Text.push_back(HEX[c >> 4]);
        Text.push_back(HEX[c & 15]);
    }
    return Text;
}

TEST_F(SecureSessionPeerTest, ThePeerStartsAndDataGoesBothWays)
{
    // Ten answers of 10 bytes: packets 1, 2 and 10 start the key stream again.
    std::string Answers;
    for (int i = 0; i < 10; ++i)
        Answers += "answer #" + std::to_string(i) + "!";
    const std::string Request = std::string("\x00\xff\x80request", 10) + std::string(3000, '\xa5');
    StartPeer("--role initiator --send-hex " + Hex(Request) + " --expect-hex " + Hex(Answers));
    EXPECT_EQ(Request, ReadPlain(Request.size()));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(10, m_Connection->Send(Answers.data() + 10 * i, 10, nullptr));
    ASSERT_TRUE(PeerPassed()) << m_PeerOutput;
    EXPECT_NE(std::string::npos, m_PeerOutput.find("flags 1100000001\n")) << m_PeerOutput;
    EXPECT_FALSE(m_Connection->IsFailed());
}

TEST_F(SecureSessionPeerTest, ThisSideStartsWhenItSendsFirst)
{
    const std::string First = "stored until the handshake";
    // Beyond one read of the peer; the command line holds the bytes as hex.
    const std::string Second = std::string(30000, 'x');
    const std::string Reply = "the peer's reply";
    StartPeer("--role responder --expect-hex " + Hex(First + Second) + " --send-hex " + Hex(Reply));
    EXPECT_EQ(static_cast<int>(First.size()),
              m_Connection->Send(First.data(), static_cast<int>(First.size()), nullptr));
    EXPECT_EQ(0, m_Connection->GetAvailableWriteQueueLength());
    EXPECT_EQ(static_cast<int>(Second.size()),
              m_Connection->Send(Second.data(), static_cast<int>(Second.size()), nullptr));
    // The peer's reply comes after the stored data went out.
    EXPECT_EQ(Reply, ReadPlain(Reply.size()));
    ASSERT_TRUE(PeerPassed()) << m_PeerOutput;
    EXPECT_NE(std::string::npos, m_PeerOutput.find("flags 11\n")) << m_PeerOutput;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
