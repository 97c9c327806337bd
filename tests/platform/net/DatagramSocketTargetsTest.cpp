/*
 * Sends batches of UDP datagrams over loopback and checks both the returned count and what
 * arrives. Each test binds its own sockets, points an array of SOutgoingDatagramIPv4 at their
 * addresses and at shared data pieces, hands the array over in one call, then reads the receiving
 * sockets. The sockets, addresses and pieces are locals that outlive the send.
 */
#include "platform/net/DatagramSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tvx::test
{
namespace
{

// A UDP socket bound to a loopback port the system chose, closed at the end.
struct SBoundSocket
{
    SBoundSocket()
    {
        m_Socket = CreateUdpSocket();
        m_Address.sin_family = AF_INET;
        m_Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t uiLength = sizeof(m_Address);
        // Port 0 in bind lets the system choose; getsockname then writes the chosen port back into
        // m_Address, which makes it usable as a target. When either call fails, the port is set to
        // 0 as the sign of failure.
        if (bind(m_Socket, reinterpret_cast<sockaddr*>(&m_Address), sizeof(m_Address)) != 0 ||
            getsockname(m_Socket, reinterpret_cast<sockaddr*>(&m_Address), &uiLength) != 0)
            m_Address.sin_port = 0;
    }
    ~SBoundSocket() { close(m_Socket); }
    // A copy would close the same descriptor a second time.
    SBoundSocket(const SBoundSocket&) = delete;
    SBoundSocket& operator=(const SBoundSocket&) = delete;

    // The next datagram, waiting at most 5 s; empty when none came.
    std::string Receive()
    {
        pollfd Poll{m_Socket, POLLIN, 0};
        // A timeout (0) and a poll error (-1) both end here as an empty string.
        if (poll(&Poll, 1, 5000) != 1)
            return std::string();
        char Buffer[2048];
        const long lLength = ReceiveDatagramIPv4(m_Socket, Buffer, sizeof(Buffer), nullptr);
        return lLength > 0 ? std::string(Buffer, static_cast<size_t>(lLength)) : std::string();
    }
    bool IsEmpty()
    {
        pollfd Poll{m_Socket, POLLIN, 0};
        return poll(&Poll, 1, 0) == 0;
    }

    SocketHandle m_Socket = INVALID_SOCKET_HANDLE;
    sockaddr_in m_Address{};
};

TEST(DatagramSocketTargetsTest, OneGatheredDatagramReachesEachTargetOfABatchWhole)
{
    SBoundSocket Sender;
    SBoundSocket Targets[3];
    char szHead[] = "TVX-head:";
    char szPayload[] = "payload kept apart";
    // Leaving out each terminating zero gives 9 + 18 = 27 bytes, which must arrive joined as one
    // datagram.
    const iovec aPieces[2] = {{szHead, sizeof(szHead) - 1}, {szPayload, sizeof(szPayload) - 1}};
    SOutgoingDatagramIPv4 aDatagrams[3];
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_NE(0, Targets[i].m_Address.sin_port);
        aDatagrams[i] = SOutgoingDatagramIPv4{&Targets[i].m_Address, aPieces, 2};
    }
    EXPECT_EQ(3, SendDatagramsToTargetsIPv4(Sender.m_Socket, aDatagrams, 3));
    for (SBoundSocket& Target : Targets)
    {
        EXPECT_EQ("TVX-head:payload kept apart", Target.Receive());
        EXPECT_TRUE(Target.IsEmpty()) << "one datagram each";
    }
}

TEST(DatagramSocketTargetsTest, ABatchStopsAtTheFirstDatagramThatCannotLeave)
{
    SBoundSocket Sender;
    SBoundSocket First;
    SBoundSocket Last;
    // Broadcast without the socket's permission is refused (EACCES).
    sockaddr_in Broadcast{};
    Broadcast.sin_family = AF_INET;
    Broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    Broadcast.sin_port = First.m_Address.sin_port;
    char szData[] = "x";
    const iovec Piece{szData, 1};
    const SOutgoingDatagramIPv4 aDatagrams[3] = {
        {&First.m_Address, &Piece, 1}, {&Broadcast, &Piece, 1}, {&Last.m_Address, &Piece, 1}};
    // The result counts the datagrams that left before the refusal: the first went out, the second
    // failed, and the third was not sent although its target is valid.
    EXPECT_EQ(1, SendDatagramsToTargetsIPv4(Sender.m_Socket, aDatagrams, 3));
    EXPECT_EQ("x", First.Receive());
    EXPECT_TRUE(Last.IsEmpty());
    // Refused first: nothing left, and the error says why.
    EXPECT_EQ(-1, SendDatagramsToTargetsIPv4(Sender.m_Socket, aDatagrams + 1, 2));
    // errno is checked before IsEmpty, whose poll call could overwrite it.
    EXPECT_EQ(EACCES, errno);
    EXPECT_TRUE(Last.IsEmpty());
    EXPECT_EQ(0, SendDatagramsToTargetsIPv4(Sender.m_Socket, aDatagrams, 0));
}

} // namespace
} // namespace tvx::test
