#include "transport/net/DatagramSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "tests/transport/NetworkNamespace.h"
#include "tests/transport/net/BoundUdpSocket.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CBoundUdpSocket;

// Datagrams of the given lengths, each with bytes of its own.
std::vector<std::string> MakeDatagrams(const std::vector<size_t>& Lengths)
{
    std::vector<std::string> Datagrams;
    for (size_t i = 0; i < Lengths.size(); ++i)
    {
        std::string Datagram(Lengths[i], '\0');
        for (size_t j = 0; j < Datagram.size(); ++j)
            Datagram[j] = static_cast<char>((i * 31 + j * 7) % 251);
        Datagrams.push_back(Datagram);
    }
    return Datagrams;
}

int SendAll(const CBoundUdpSocket& From, const CBoundUdpSocket& To, const std::vector<std::string>& Datagrams,
            bool* pbRefused)
{
    std::vector<const void*> Data;
    std::vector<size_t> Lengths;
    for (const std::string& Datagram : Datagrams)
    {
        Data.push_back(Datagram.data());
        Lengths.push_back(Datagram.size());
    }
    return SendDatagramsIPv4(From.m_Socket, To.m_Address, Data.data(), Lengths.data(),
                             static_cast<int>(Datagrams.size()), true, pbRefused);
}

// Reads single datagrams until the count is reached or none comes for a while (bounded).
std::vector<std::string> ReceiveSingles(const CBoundUdpSocket& Socket, size_t uiCount)
{
    std::vector<std::string> Received;
    std::vector<char> Buffer(70000);
    while (Received.size() < uiCount && Socket.Readable(2000))
    {
        const long lLength = ReceiveDatagramIPv4(Socket.m_Socket, Buffer.data(), Buffer.size(), nullptr);
        if (lLength < 0)
            break;
        Received.emplace_back(Buffer.data(), static_cast<size_t>(lLength));
    }
    return Received;
}

std::vector<size_t> Repeat(size_t uiLength, size_t uiCount)
{
    return std::vector<size_t>(uiCount, uiLength);
}

std::vector<size_t> Join(std::initializer_list<std::vector<size_t>> Parts)
{
    std::vector<size_t> Joined;
    for (const auto& Part : Parts)
        Joined.insert(Joined.end(), Part.begin(), Part.end());
    return Joined;
}

TEST(DatagramSocketTest, SegmentedBatchesArriveAsTheSameDatagramsInOrder)
{
    const std::vector<std::vector<size_t>> Cases = {
        // More than one segmented send takes, a shorter one ending a run, a run of another length,
        // a longer one starting a run of two, a run after it.
        Join({Repeat(1000, 70), {500}, Repeat(1400, 3), {2000}, Repeat(1000, 5)}),
        // Runs too large in bytes for one send.
        Repeat(MAX_SEGMENT_BYTES, MAX_DATAGRAM_BATCH),
        // Longer after shorter: a new run.
        {10, 10, 20, 20, 5, 1, 1},
        {1},
        Join({Repeat(MAX_SEGMENT_BYTES + 1, 3), Repeat(64, 3)}),
    };
    for (const auto& Lengths : Cases)
    {
        CBoundUdpSocket Sender, Receiver;
        ASSERT_NE(0, Receiver.m_Address.sin_port);
        const std::vector<std::string> Datagrams = MakeDatagrams(Lengths);
        bool bRefused = false;
        // A batch call moves at most MAX_DATAGRAM_BATCH; the rest goes in the next.
        size_t uiSent = 0;
        while (uiSent < Datagrams.size())
        {
            const std::vector<std::string> Rest(Datagrams.begin() + static_cast<long>(uiSent),
                                                Datagrams.end());
            const int iSent = SendAll(Sender, Receiver, Rest, &bRefused);
            ASSERT_GT(iSent, 0);
            ASSERT_EQ(std::min<size_t>(Rest.size(), MAX_DATAGRAM_BATCH), static_cast<size_t>(iSent));
            uiSent += static_cast<size_t>(iSent);
        }
        EXPECT_FALSE(bRefused);
        const std::vector<std::string> Received = ReceiveSingles(Receiver, Datagrams.size());
        ASSERT_EQ(Datagrams.size(), Received.size());
        for (size_t i = 0; i < Datagrams.size(); ++i)
            EXPECT_EQ(Datagrams[i], Received[i]) << "datagram " << i << " of " << Datagrams.size();
        EXPECT_FALSE(Receiver.Readable(0));
    }
}

TEST(DatagramSocketTest, CoalescingSocketGetsARunInOneBufferWithItsSegmentSize)
{
    CBoundUdpSocket Sender, Receiver;
    if (!EnableCoalescedReceive(Receiver.m_Socket))
        GTEST_SKIP() << "this system does not coalesce received datagrams";
    const std::vector<std::string> Datagrams = MakeDatagrams(Join({Repeat(1000, 20), {300}}));
    bool bRefused = false;
    ASSERT_EQ(21, SendAll(Sender, Receiver, Datagrams, &bRefused));
    std::string Expected;
    for (const std::string& Datagram : Datagrams)
        Expected += Datagram;
    // Whatever the system coalesced, cut by each buffer's segment size, gives the datagrams back.
    std::vector<std::string> Received;
    std::vector<std::vector<char>> Buffers(4, std::vector<char>(MAX_COALESCED_BYTES));
    bool bCoalesced = false;
    while (Received.size() < Datagrams.size() && Receiver.Readable(2000))
    {
        SDatagramSlot aSlots[4];
        for (int i = 0; i < 4; ++i)
        {
            aSlots[i].m_pData = Buffers[static_cast<size_t>(i)].data();
            aSlots[i].m_uiCapacity = MAX_COALESCED_BYTES;
        }
        const int iCount = ReceiveDatagramsIPv4(Receiver.m_Socket, aSlots, 4);
        ASSERT_GT(iCount, 0);
        for (int i = 0; i < iCount; ++i)
        {
            const size_t uiLength = static_cast<size_t>(aSlots[i].m_lLength);
            const size_t uiSegment = aSlots[i].m_uiSegmentSize > 0 ? aSlots[i].m_uiSegmentSize : uiLength;
            bCoalesced |= aSlots[i].m_uiSegmentSize > 0 && uiLength > uiSegment;
            for (size_t uiAt = 0; uiAt < uiLength; uiAt += uiSegment)
                Received.emplace_back(Buffers[static_cast<size_t>(i)].data() + uiAt,
                                      std::min(uiSegment, uiLength - uiAt));
        }
    }
    ASSERT_EQ(Datagrams.size(), Received.size());
    for (size_t i = 0; i < Datagrams.size(); ++i)
        EXPECT_EQ(Datagrams[i], Received[i]) << i;
    // On loopback the segmented send reaches a coalescing socket as one run.
    EXPECT_TRUE(bCoalesced);
}

// In a namespace whose loopback has the MTU: how a segmented send of the datagrams went.
std::string SendSegmentedOverLoopbackOfMtu(const char* szMtu, const std::vector<size_t>& Lengths)
{
    if (std::system((std::string("ip link set lo mtu ") + szMtu + " up >/dev/null 2>&1").c_str()) != 0)
        return "no link";
    CBoundUdpSocket Sender, Receiver;
    const std::vector<std::string> Datagrams = MakeDatagrams(Lengths);
    bool bRefused = false;
    const int iSent = SendAll(Sender, Receiver, Datagrams, &bRefused);
    const std::vector<std::string> Received = ReceiveSingles(Receiver, Datagrams.size());
    std::string Result = "sent " + std::to_string(iSent) + (bRefused ? " refused" : " taken");
    Result += Received == Datagrams ? " same" : " different";
    return Result;
}

std::string SendSegmentedOverASmallMtu()
{
    // Larger than the link takes whole: the system refuses to segment them and they leave as
    // fragmented datagrams instead.
    return SendSegmentedOverLoopbackOfMtu("1200", Join({Repeat(1400, 6), {700}}));
}

TEST(DatagramSocketTest, RefusedSegmentationSendsTheDatagramsUnsegmentedAndSaysSo)
{
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "needs root and network namespaces";
    EXPECT_EQ("sent 7 refused same", test::RunInNetworkNamespace(&SendSegmentedOverASmallMtu));
}

std::string RouteMtus()
{
    if (std::system("ip link set lo mtu 1200 up >/dev/null 2>&1") != 0)
        return "no link";
    sockaddr_in Target{};
    Target.sin_family = AF_INET;
    Target.sin_port = htons(9);
    Target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int iAny = GetRouteMtuIPv4(0, Target);
    const int iFromLoopback = GetRouteMtuIPv4(htonl(INADDR_LOOPBACK), Target);
    // Not an address of this namespace: no route from it.
    const int iFromElsewhere = GetRouteMtuIPv4(inet_addr("10.9.8.6"), Target);
    if (std::system("ip link set lo mtu 9000 >/dev/null 2>&1") != 0)
        return "no change";
    const int iLarger = GetRouteMtuIPv4(0, Target);
    // Only the loopback link exists: no route elsewhere.
    Target.sin_addr.s_addr = inet_addr("10.9.8.7");
    const int iNoRoute = GetRouteMtuIPv4(0, Target);
    return std::to_string(iAny) + " " + std::to_string(iFromLoopback) + " " + std::to_string(iFromElsewhere) +
           " " + std::to_string(iLarger) + " " + std::to_string(iNoRoute);
}

TEST(DatagramSocketTest, RouteMtuIsTheLinksAsItIsNowAndNoneWithoutARoute)
{
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "needs root and network namespaces";
    EXPECT_EQ("1200 1200 -1 9000 -1", test::RunInNetworkNamespace(&RouteMtus));
}

std::string SendLargeSegmentsWithinTheMtu()
{
    // A packet stream's large Data packets: segments up to the route's MTU go segmented.
    return SendSegmentedOverLoopbackOfMtu("9000", Join({Repeat(8012, 8), {100}}));
}

TEST(DatagramSocketTest, SegmentsUpToTheRoutesMtuGoSegmented)
{
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "needs root and network namespaces";
    EXPECT_EQ("sent 9 taken same", test::RunInNetworkNamespace(&SendLargeSegmentsWithinTheMtu));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
