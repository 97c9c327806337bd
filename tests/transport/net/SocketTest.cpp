#include "transport/net/Socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(SocketTest, DottedAddressesParseAsInetAddrDoesAndNamesDoNot)
{
    struct SCase
    {
        const char* m_szText;
        bool m_bValid;
        const char* m_szDotted;
    } Cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"255.255.255.255", true, "255.255.255.255"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"10.1", true, "10.0.0.1"}, // the short forms inet_addr accepts
        {"256.1.1.1", false, nullptr},
        {"example.com", false, nullptr},
        {"", false, nullptr},
        {nullptr, false, nullptr},
    };
    for (const SCase& Case : Cases)
    {
        uint32_t uiAddress = 0;
        EXPECT_EQ(Case.m_bValid, ParseIPv4Address(Case.m_szText, &uiAddress))
            << (Case.m_szText ? Case.m_szText : "null");
        if (Case.m_bValid)
        {
            char szText[16];
            ASSERT_TRUE(FormatIPv4Address(uiAddress, szText, sizeof(szText)));
            EXPECT_STREQ(Case.m_szDotted, szText);
        }
    }
    char szSmall[8];
    EXPECT_FALSE(FormatIPv4Address(htonl(INADDR_LOOPBACK), szSmall, sizeof(szSmall)));
}

TEST(SocketTest, AddressesAreWrittenAsInetNtopWritesThem)
{
    // Octets of one, two and three digits in every position, with zeros inside and at the ends.
    const uint8_t Octets[] = {0, 1, 9, 10, 99, 100, 101, 109, 110, 199, 200, 250, 255};
    for (uint8_t A : Octets)
        for (uint8_t B : Octets)
            for (uint8_t C : {uint8_t{0}, uint8_t{7}, uint8_t{42}, uint8_t{255}})
                for (uint8_t D : Octets)
                {
                    const uint8_t Bytes[4] = {A, B, C, D};
                    uint32_t uiAddress;
                    std::memcpy(&uiAddress, Bytes, sizeof(uiAddress));
                    in_addr Address{};
                    Address.s_addr = uiAddress;
                    char szExpected[INET_ADDRSTRLEN];
                    ASSERT_NE(nullptr, inet_ntop(AF_INET, &Address, szExpected, sizeof(szExpected)));
                    char szText[INET_ADDRSTRLEN];
                    ASSERT_TRUE(FormatIPv4Address(uiAddress, szText, sizeof(szText)));
                    ASSERT_STREQ(szExpected, szText);
                }
}

TEST(SocketTest, ErrorTextsAreNeverEmpty)
{
    EXPECT_EQ("Connection refused", GetSocketErrorText(ECONNREFUSED));
    EXPECT_FALSE(GetSocketErrorText(99999).empty());
    EXPECT_TRUE(IsSocketWouldBlockError(EAGAIN));
    EXPECT_TRUE(IsSocketConnectInProgressError(EINPROGRESS));
    EXPECT_FALSE(IsSocketWouldBlockError(ECONNRESET));
}

TEST(SocketTest, TcpSocketsAreNonBlockingAndSendsNeverRaiseSigpipe)
{
    SocketHandle Listener = CreateTcpSocket();
    ASSERT_NE(INVALID_SOCKET_HANDLE, Listener);
    EXPECT_TRUE(fcntl(Listener, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(SetSocketReuseAddress(Listener));
    ASSERT_TRUE(BindSocketIPv4(Listener, htonl(INADDR_LOOPBACK), 0));
    EXPECT_FALSE(BindSocketIPv4(Listener, htonl(INADDR_LOOPBACK), 70000));
    ASSERT_TRUE(ListenSocket(Listener, 4));
    sockaddr_in Bound{};
    ASSERT_TRUE(GetSocketNameIPv4(Listener, &Bound));

    SocketHandle Client = CreateTcpSocket();
    int iError = ConnectSocketIPv4(Client, Bound);
    EXPECT_TRUE(iError == 0 || IsSocketConnectInProgressError(iError)) << iError;
    pollfd Poll{Listener, POLL_READ_EVENTS, 0};
    ASSERT_EQ(1, PollSockets(&Poll, 1, 5000));
    SocketHandle Accepted = AcceptSocket(Listener, nullptr);
    ASSERT_NE(INVALID_SOCKET_HANDLE, Accepted);
    EXPECT_TRUE(fcntl(Accepted, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(INVALID_SOCKET_HANDLE, AcceptSocket(Listener, nullptr)); // nobody else waits
    EXPECT_TRUE(IsSocketWouldBlockError(GetLastSocketError()));

    pollfd Ready{Client, POLL_WRITE_EVENTS, 0};
    ASSERT_EQ(1, PollSockets(&Ready, 1, 5000));
    int iPending = -1;
    ASSERT_TRUE(GetSocketPendingError(Client, &iPending));
    EXPECT_EQ(0, iPending);
    ASSERT_EQ(3, SendSocket(Client, "abc", 3));
    pollfd Readable{Accepted, POLL_READ_EVENTS, 0};
    ASSERT_EQ(1, PollSockets(&Readable, 1, 5000));
    int iBytes = 0;
    ASSERT_TRUE(GetSocketReadableBytes(Accepted, &iBytes));
    EXPECT_EQ(3, iBytes);
    char Buffer[4];
    EXPECT_EQ(3, ReceiveSocket(Accepted, Buffer, sizeof(Buffer)));
    EXPECT_EQ(-1, ReceiveSocket(Accepted, Buffer, sizeof(Buffer)));
    EXPECT_TRUE(IsSocketWouldBlockError(GetLastSocketError()));

    // The peer is gone: sending fails with an error instead of killing the process.
    ShutdownAndCloseSocket(Accepted);
    long iSent = 0;
    for (int i = 0; i < 100 && iSent >= 0; ++i)
    {
        iSent = SendSocket(Client, "x", 1);
        if (iSent >= 0)
            usleep(1000);
    }
    EXPECT_EQ(-1, iSent);
    EXPECT_TRUE(GetLastSocketError() == EPIPE || GetLastSocketError() == ECONNRESET) << GetLastSocketError();
    CloseSocket(Client);
    CloseSocket(Listener);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
