/*
 * Sends batches of IPv4 datagrams over loopback, each entry with a target of its own, and checks
 * what every receiver gets. An entry points to its address and to the pieces its bytes are
 * gathered from, so several entries can share the same pieces. With a segment size, one entry
 * leaves as several datagrams. The result counts entries, not datagrams, and ends at the first one
 * refused.
 */
#include "transport/net/DatagramSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/transport/net/BoundUdpSocket.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

TEST(DatagramSocketTargetsTest, OneGatheredDatagramReachesEachTargetOfABatchWhole)
{
    CBoundUdpSocket Sender;
    CBoundUdpSocket Targets[3];
    char szHead[] = "TVX-head:";
    char szPayload[] = "payload kept apart";
    // The closing zeros are left out; the first would otherwise land in the middle of the
    // datagram.
    const iovec aPieces[2] = {{szHead, sizeof(szHead) - 1}, {szPayload, sizeof(szPayload) - 1}};
    SOutgoingDatagramIPv4 aDatagrams[3];
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_NE(0, Targets[i].m_Address.sin_port);
        aDatagrams[i] = SOutgoingDatagramIPv4{&Targets[i].m_Address, aPieces, 2};
    }
    EXPECT_EQ(3, SendDatagramsToTargetsIPv4(Sender.m_Socket, aDatagrams, 3));
    for (CBoundUdpSocket& Target : Targets)
    {
        EXPECT_EQ("TVX-head:payload kept apart", Target.Receive());
        EXPECT_TRUE(Target.IsEmpty()) << "one datagram each";
    }
}

TEST(DatagramSocketTargetsTest, ASegmentedMessageReachesItsTargetAsTheSameDatagramsInOrder)
{
    CBoundUdpSocket Sender;
    CBoundUdpSocket Targets[2];
    // Three datagrams of 6 bytes and a shorter last one, gathered from pieces that cross their
    // borders.
    char szFirst[] = "piece1pie";
    // The pieces hold 9 + 12 = 21 bytes, cut at 6 into 6, 6, 6 and 3. The second datagram,
    // "piece2", takes "pie" from the first piece and "ce2" from this one.
    char szSecond[] = "ce2piece3end";
    const iovec aPieces[2] = {{szFirst, sizeof(szFirst) - 1}, {szSecond, sizeof(szSecond) - 1}};
    const SOutgoingDatagramIPv4 aMessages[2] = {{&Targets[0].m_Address, aPieces, 2, 6},
                                                {&Targets[1].m_Address, aPieces, 2, 6}};
    const int iSent = SendDatagramsToTargetsIPv4(Sender.m_Socket, aMessages, 2);
    if (iSent < 0 && IsSegmentRefusal(errno))
        GTEST_SKIP() << "the system takes no segmented sends here";
    // Two messages were sent, though eight datagrams arrive.
    EXPECT_EQ(2, iSent);
    for (CBoundUdpSocket& Target : Targets)
    {
        for (const char* szDatagram : {"piece1", "piece2", "piece3", "end"})
            EXPECT_EQ(szDatagram, Target.Receive());
        EXPECT_TRUE(Target.IsEmpty());
    }
}

TEST(DatagramSocketTargetsTest, ABatchStopsAtTheFirstDatagramThatCannotLeave)
{
    CBoundUdpSocket Sender;
    CBoundUdpSocket First;
    CBoundUdpSocket Last;
    // Broadcast without the socket's permission is refused (EACCES).
    sockaddr_in Broadcast{};
    Broadcast.sin_family = AF_INET;
    Broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    // A real port, so that the address is the only reason for a refusal.
    Broadcast.sin_port = First.m_Address.sin_port;
    char szData[] = "x";
    const iovec Piece{szData, 1};
    const SOutgoingDatagramIPv4 aDatagrams[3] = {
        {&First.m_Address, &Piece, 1}, {&Broadcast, &Piece, 1}, {&Last.m_Address, &Piece, 1}};
    // The result is also the index of the refused entry. The one after it isn't tried, although
    // its target could be reached.
    EXPECT_EQ(1, SendDatagramsToTargetsIPv4(Sender.m_Socket, aDatagrams, 3));
    EXPECT_EQ("x", First.Receive());
    EXPECT_TRUE(Last.IsEmpty());
    // Refused first: nothing left, and the error says why.
    EXPECT_EQ(-1, SendDatagramsToTargetsIPv4(Sender.m_Socket, aDatagrams + 1, 2));
    // errno is read before any other system call can overwrite it.
    EXPECT_EQ(EACCES, errno);
    EXPECT_TRUE(Last.IsEmpty());
    // An empty batch gives 0, which differs from the -1 of a refusal.
    EXPECT_EQ(0, SendDatagramsToTargetsIPv4(Sender.m_Socket, aDatagrams, 0));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
