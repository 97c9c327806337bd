// The guest viewers' channels and their registry: identifiers and port pairs, rates and clocks,
// ports and RTP senders against real UDP sockets, the packet send buffer's limits, the session
// reset, the flush of the output buffer against a real TCP peer that reads slowly, and the SDP fmtp
// text against what ffmpeg writes for the same H.264 and HEVC streams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Base64.h"
#include "foundation/MediaPacketDescriptor.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/SafeStreamBuffer.h"
#include "manager/monitors/GuestMonitorChannel.h"
#include "manager/monitors/GuestMonitorChannelsManager.h"
#include "manager/streams/StreamCodecHeader.h"
#include "platform/os/Clock.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/TestMedia.h"
#include "tests/protocol/ContextLoopbackServer.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "transport/PacketParser.h"
#include "transport/PacketsReceiver.h"
#include "transport/PacketsSender.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using CChannelObject = AutoDeleteThreadObjectImpl<CGuestMonitorChannel>;
using CChannelHolder = CStickyPtr<CGuestMonitorChannel>;
using CContextObject = AutoDeleteThreadObjectImpl<CMessagingConnectionContext>;
using test::CBytes;
using test::Eventually;

// A channel the test holds; the registry takes references of its own.
CChannelHolder MakeChannel()
{
    return CChannelHolder(new CChannelObject());
}

int32_t CountOf(CGuestMonitorChannel* pChannel)
{
    const int32_t iCount = pChannel->AddRef();
    pChannel->Release();
    return iCount - 1;
}

// ---------------------------------------------------------------------------------------------
// Registry

TEST(GuestMonitorChannelsManagerTest, IdentifiersStartAtOneAndTheRegistryHoldsOneReferenceEach)
{
    CGuestMonitorChannelsManager Manager;
    CChannelHolder First = MakeChannel();
    CChannelHolder Second = MakeChannel();
    EXPECT_EQ(0, Manager.AddChannel(nullptr));
    EXPECT_EQ(1, Manager.AddChannel(First.Get()));
    EXPECT_EQ(2, Manager.AddChannel(Second.Get()));
    EXPECT_EQ(1, First->GetGuestID());
    EXPECT_EQ(2, Second->GetGuestID());
    EXPECT_EQ(2, CountOf(First.Get()));

    CChannelHolder Found;
    EXPECT_EQ(Second.Get(), Manager.FindChannel(2, Found));
    EXPECT_EQ(3, CountOf(Second.Get()));
    Found = nullptr;
    EXPECT_EQ(nullptr, Manager.FindChannel(3, Found));
    EXPECT_FALSE(Found);

    EXPECT_TRUE(Manager.DeleteChannel(1));
    EXPECT_FALSE(Manager.DeleteChannel(1));
    EXPECT_EQ(1, CountOf(First.Get()));
    // A deleted identifier is not given again.
    EXPECT_EQ(3, Manager.AddChannel(First.Get()));

    Manager.ReleaseAllChannels();
    EXPECT_EQ(0u, Manager.GetCount());
    EXPECT_EQ(1, CountOf(First.Get()));
    EXPECT_EQ(1, CountOf(Second.Get()));
}

TEST(GuestMonitorChannelsManagerTest, TheRegistryLetsGoOfItsChannelsWhenItEnds)
{
    CChannelHolder Channel = MakeChannel();
    {
        CGuestMonitorChannelsManager Manager;
        Manager.AddChannel(Channel.Get());
        EXPECT_EQ(2, CountOf(Channel.Get()));
    }
    EXPECT_EQ(1, CountOf(Channel.Get()));
}

// The guests of a frame come out of one lookup, in the order of their identifiers and each held;
// an identifier no longer registered (a guest gone meanwhile) is left out.
TEST(GuestMonitorChannelsManagerTest, AFramesGuestsAreFoundInOneLookupInTheirOrder)
{
    CGuestMonitorChannelsManager Manager;
    std::vector<CChannelHolder> Channels;
    for (int i = 0; i < 5; ++i)
    {
        Channels.push_back(MakeChannel());
        ASSERT_EQ(i + 1, Manager.AddChannel(Channels.back().Get()));
    }
    ASSERT_TRUE(Manager.DeleteChannel(4));
    std::vector<CChannelHolder> Found = {MakeChannel()};
    Manager.FindChannels({1, 3, 4, 5, 9}, Found);
    ASSERT_EQ(3u, Found.size());
    EXPECT_EQ(Channels[0].Get(), Found[0].Get());
    EXPECT_EQ(Channels[2].Get(), Found[1].Get());
    EXPECT_EQ(Channels[4].Get(), Found[2].Get());
    EXPECT_EQ(3, CountOf(Channels[2].Get()));
    Manager.FindChannels({}, Found);
    EXPECT_TRUE(Found.empty());
    EXPECT_EQ(2, CountOf(Channels[2].Get()));
    Manager.ReleaseAllChannels();
}

TEST(GuestMonitorChannelsManagerTest, PortPairsRunFrom5432To5998AndStartAgain)
{
    CGuestMonitorChannelsManager Manager;
    std::vector<int32_t> Ports;
    for (int i = 0; i < 286; ++i)
        Ports.push_back(Manager.AllocatePortPair());
    ASSERT_EQ(5432, Ports.front());
    for (size_t i = 1; i < 284; ++i)
        EXPECT_EQ(Ports[i - 1] + 2, Ports[i]);
    EXPECT_EQ(5996, Ports[282]);
    EXPECT_EQ(5998, Ports[283]);
    EXPECT_EQ(5432, Ports[284]);
    EXPECT_EQ(5434, Ports[285]);
}

// ---------------------------------------------------------------------------------------------
// Rates and clocks

struct SRateCase
{
    bool m_bVideo;
    int32_t m_iRate;
    // What the channel holds afterwards: rate, interval or duration, longest interval.
    int32_t m_iStoredRate;
    int32_t m_iInterval;
    int32_t m_iLongest;
};

// Applied in order to one channel: rates of 0 or less change nothing, the longest interval is
// never lowered.
TEST(GuestMonitorChannelTest, RateSettersStoreIntervalsAndRaiseTheLongestOnly)
{
    CChannelHolder Channel = MakeChannel();
    const SRateCase Cases[] = {
        {true, 0, 0, 0, 0},         {true, -5, 0, 0, 0},           {true, 25, 25, 40, 40},
        {true, 0, 25, 40, 40},      {true, 50, 50, 20, 40},        {false, 0, 0, 0, 40},
        {false, -8000, 0, 0, 40},   {false, 8000, 8000, 128, 128}, {false, 44100, 44100, 23, 128},
        {false, 0, 44100, 23, 128},
    };
    for (const SRateCase& Case : Cases)
    {
        if (Case.m_bVideo)
        {
            Channel->SetVideoFrameRate(Case.m_iRate);
            EXPECT_EQ(Case.m_iStoredRate, Channel->GetVideoFrameRate()) << Case.m_iRate;
            EXPECT_EQ(Case.m_iInterval, Channel->GetVideoFrameInterval()) << Case.m_iRate;
        }
        else
        {
            Channel->SetAudioSampleRate(Case.m_iRate);
            EXPECT_EQ(Case.m_iStoredRate, Channel->GetAudioSampleRate()) << Case.m_iRate;
            EXPECT_EQ(Case.m_iInterval, Channel->GetAudioFrameDuration()) << Case.m_iRate;
        }
        EXPECT_EQ(Case.m_iLongest, Channel->GetLongestFrameInterval()) << Case.m_iRate;
    }
}

TEST(GuestMonitorChannelTest, VideoTracksClockAt90000AndAudioTracksAtTheirSampleRate)
{
    CChannelHolder Channel = MakeChannel();
    Channel->SetAudioSampleRate(8000);
    EXPECT_EQ(90000, Channel->GetVideoClockRate());
    const std::pair<int32_t, int32_t> Cases[] = {{0, 0},    {1, 90000}, {2, 8000}, {3, 90000},
                                                 {4, 8000}, {5, 0},     {7, 0},    {-1, 0}};
    for (const auto& [iType, iRate] : Cases)
        EXPECT_EQ(iRate, Channel->GetTrackClockRate(iType)) << iType;
}

TEST(GuestMonitorChannelTest, ServingModesSetThePackagingAndDecideInterleavedRtp)
{
    CChannelHolder Channel = MakeChannel();
    EXPECT_EQ(0, Channel->GetPackaging());
    Channel->SetServingMode(4);
    EXPECT_EQ(2, Channel->GetPackaging());
    Channel->SetServingMode(3);
    EXPECT_EQ(1, Channel->GetPackaging());
    // Mode 4 keeps a kind already set.
    Channel->SetServingMode(4);
    EXPECT_EQ(1, Channel->GetPackaging());
    EXPECT_EQ(4, Channel->GetServingMode());
    Channel->SetPackaging(3);
    Channel->SetPackaging(0);
    EXPECT_EQ(1, Channel->GetPackaging());
    Channel->SetPackaging(2);
    EXPECT_EQ(2, Channel->GetPackaging());

    Channel->SetServingMode(1);
    EXPECT_FALSE(Channel->IsInterleavedRTPReady());
    Channel->SetVideoChannelIndex(0);
    EXPECT_FALSE(Channel->IsInterleavedRTPReady());
    Channel->SetAudioChannelIndex(0);
    EXPECT_TRUE(Channel->IsInterleavedRTPReady());
    Channel->SetServingMode(4);
    EXPECT_FALSE(Channel->IsInterleavedRTPReady());
    Channel->SetServingMode(2);
    Channel->SetPackaging(2);
    EXPECT_FALSE(Channel->IsInterleavedRTPReady());

    Channel->SetVideoInterleavedChannel(2);
    Channel->SetAudioInterleavedChannel(0);
    const std::pair<int32_t, int32_t> Cases[] = {{1, 2}, {3, 2}, {2, 0}, {4, 0}, {5, 0}};
    Channel->SetAudioInterleavedChannel(6);
    for (const auto& [iType, iChannel] : Cases)
        EXPECT_EQ(iType == 2 || iType == 4 ? 6 : iChannel, Channel->GetInterleavedChannel(iType)) << iType;
}

TEST(GuestMonitorChannelTest, SentPacketsAreCounted)
{
    CChannelHolder Channel = MakeChannel();
    Channel->CountSentPacket(1400);
    Channel->CountSentPacket(200);
    Channel->CountSentPacket(0x7FFFFFFF);
    Channel->CountSentPacket(0x7FFFFFFF);
    EXPECT_EQ(4, Channel->GetPacketsSent());
    EXPECT_EQ(1600u + 2u * uint64_t{0x7FFFFFFF}, Channel->GetBytesSent());
    EXPECT_EQ(0x7FFFFFFF, Channel->GetLastPacketSize());
    EXPECT_EQ(0x7FFFFFFF, Channel->GetLargestPacketSize());
}

// ---------------------------------------------------------------------------------------------
// Ports and RTP senders over real UDP sockets

// Datagrams to the listeners are not expected; the parser only gives back what it was lent.
class CIgnoringParser : public IPacketParser
{
public:
    void ParsePacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int, uint8_t*, int,
                     IReturnablePacket*) override
    {
    }
    IReturnablePacket* AllocatePacketBuffer(uint8_t**, int*) override { return nullptr; }
};

// A UDP socket of the test on 127.0.0.1.
class CUdpPeer
{
public:
    // On the given port, or one of the system's choice; m_iPort is 0 when the port was taken.
    explicit CUdpPeer(int iPort = 0)
        : m_iSocket(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Address.sin_port = htons(static_cast<uint16_t>(iPort));
        if (::bind(m_iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0)
            return;
        socklen_t uLength = sizeof(Address);
        ::getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&Address), &uLength);
        m_iPort = ntohs(Address.sin_port);
        timeval Timeout{10, 0};
        ::setsockopt(m_iSocket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof(Timeout));
    }
    ~CUdpPeer() { ::close(m_iSocket); }
    // The next datagram and the port it came from; empty after the time-out.
    std::string Receive(int* piFromPort)
    {
        char achBuffer[2048];
        sockaddr_in From{};
        socklen_t uLength = sizeof(From);
        const ssize_t iCount = ::recvfrom(m_iSocket, achBuffer, sizeof(achBuffer), 0,
                                          reinterpret_cast<sockaddr*>(&From), &uLength);
        *piFromPort = ntohs(From.sin_port);
        return iCount > 0 ? std::string(achBuffer, static_cast<size_t>(iCount)) : std::string();
    }

    int m_iSocket;
    int m_iPort = 0;
};

class GuestChannelSendersTest : public ::testing::Test
{
protected:
    GuestChannelSendersTest() { m_Provider.SetTrafficListener(&m_Listener); }
    ~GuestChannelSendersTest() override
    {
        for (IPacketsReceiver* pReceiver : m_Receivers)
        {
            pReceiver->Disconnect();
            pReceiver->Release();
        }
        m_Provider.SetTrafficListener(nullptr);
    }
    // A sender from a listener of its own on 127.0.0.1, as RTP senders of a port pair are made.
    CStickyPtr<IPacketsSender> MakeSender(int* piPort)
    {
        *piPort = 0;
        IPacketsReceiver* pReceiver =
            m_Provider.CreateDatagramsListener(L"lo", "127.0.0.1", piPort, 0, &m_Parser);
        if (pReceiver == nullptr)
            return nullptr;
        pReceiver->AddRef();
        m_Receivers.push_back(pReceiver);
        return CStickyPtr<IPacketsSender>(pReceiver->CreateSender());
    }
    static void Send(CGuestMonitorChannel& Channel, int32_t iType, const std::string& Text)
    {
        CStickyPtr<IPacketsSender> Sender;
        ASSERT_NE(nullptr, iType == 0 ? Channel.GetControlPacketsSender(Sender)
                                      : Channel.GetPacketsSender(iType, Sender));
        EXPECT_EQ(static_cast<int>(Text.size()),
                  Sender->Send(Text.data(), static_cast<int>(Text.size()), nullptr, 0));
    }

    CSocketTrafficListener m_Listener;
    CSocketConnectionsProvider m_Provider;
    CIgnoringParser m_Parser;
    std::vector<IPacketsReceiver*> m_Receivers;
};

TEST_F(GuestChannelSendersTest, ServerAndClientPortsFollowTheTracksAndTheSendersReachTheClient)
{
    int iVideoPort = 0;
    int iAudioPort = 0;
    int iControlPort = 0;
    CStickyPtr<IPacketsSender> Video = MakeSender(&iVideoPort);
    CStickyPtr<IPacketsSender> Audio = MakeSender(&iAudioPort);
    CStickyPtr<IPacketsSender> Control = MakeSender(&iControlPort);
    ASSERT_TRUE(Video && Audio && Control);

    CChannelHolder Channel = MakeChannel();
    EXPECT_EQ(0, Channel->GetServerPort(1));
    EXPECT_EQ(0, Channel->GetServerPort(2));
    Channel->SetVideoPacketsSender(Video.Get());
    Channel->SetAudioPacketsSender(Audio.Get());
    Channel->SetControlPacketsSender(Control.Get());
    EXPECT_EQ(iAudioPort, Channel->GetServerPort(1));
    EXPECT_EQ(iVideoPort, Channel->GetServerPort(2));
    EXPECT_EQ(0, Channel->GetServerPort(3));
    EXPECT_EQ(0, Channel->GetServerPort(0));
    CStickyPtr<IPacketsSender> None;
    EXPECT_EQ(nullptr, Channel->GetPacketsSender(5, None));

    // The client's RTP ports; an empty address is the sender's own address.
    CUdpPeer VideoClient;
    CUdpPeer AudioClient;
    EXPECT_TRUE(Channel->SetVideoDestination("", VideoClient.m_iPort, false));
    EXPECT_TRUE(Channel->SetAudioDestination("127.0.0.1", AudioClient.m_iPort, false));
    EXPECT_EQ(AudioClient.m_iPort, Channel->GetClientPort(1));
    EXPECT_EQ(VideoClient.m_iPort, Channel->GetClientPort(2));
    EXPECT_EQ(0, Channel->GetClientPort(3));
    int iFrom = 0;
    Send(*Channel, 3, "video");
    EXPECT_EQ("video", VideoClient.Receive(&iFrom));
    EXPECT_EQ(iVideoPort, iFrom);
    Send(*Channel, 2, "audio");
    EXPECT_EQ("audio", AudioClient.Receive(&iFrom));
    EXPECT_EQ(iAudioPort, iFrom);

    // Both media senders to one port and the control sender to the next, client ports kept.
    std::unique_ptr<CUdpPeer> pMedia;
    std::unique_ptr<CUdpPeer> pControl;
    for (int i = 0; i < 100 && !pControl; ++i)
    {
        pMedia = std::make_unique<CUdpPeer>();
        auto pNext = std::make_unique<CUdpPeer>(pMedia->m_iPort + 1);
        if (pNext->m_iPort == pMedia->m_iPort + 1)
            pControl = std::move(pNext);
    }
    ASSERT_TRUE(pControl) << "no two neighbouring UDP ports were free";
    CUdpPeer& Media = *pMedia;
    CUdpPeer& ControlClient = *pControl;
    EXPECT_TRUE(Channel->SetDestination("127.0.0.1", Media.m_iPort, false));
    EXPECT_EQ(VideoClient.m_iPort, Channel->GetClientPort(2));
    Send(*Channel, 1, "v");
    Send(*Channel, 4, "a");
    Send(*Channel, 0, "c");
    EXPECT_EQ("v", Media.Receive(&iFrom));
    EXPECT_EQ("a", Media.Receive(&iFrom));
    EXPECT_EQ("c", ControlClient.Receive(&iFrom));
}

// The channel disconnects its senders before letting go of them.
TEST_F(GuestChannelSendersTest, TheEndOfTheChannelClosesItsSenders)
{
    int iPort = 0;
    CStickyPtr<IPacketsSender> Video = MakeSender(&iPort);
    ASSERT_TRUE(Video);
    ASSERT_TRUE(Video->SetTarget("127.0.0.1", false, false, 9));
    ASSERT_TRUE(Video->IsValid());
    {
        CChannelHolder Channel = MakeChannel();
        Channel->SetVideoPacketsSender(Video.Get());
    }
    EXPECT_FALSE(Video->IsValid());
}

// ---------------------------------------------------------------------------------------------
// Packet send buffer

struct SSizeCase
{
    int32_t m_iSize;
    bool m_bReserved;
};

// Sizes beyond 1 MiB minus the head, and negative ones, are refused at once without counting a
// failure; sizes that pass the test meet a full buffer and count one (two stand before each case).
TEST(GuestMonitorChannelTest, TheBlockLimitIsOneMebibyteWithTheHead)
{
    const SSizeCase Cases[] = {
        {1048560, true},          {1048561, false}, {0x7FFFFFF0, false}, {0x7FFFFFFF, false}, {-1, false},
        {-0x7FFFFFFF - 1, false}, {0, true}};
    for (const SSizeCase& Case : Cases)
    {
        CChannelHolder Channel = MakeChannel();
        // The largest block fills the buffer exactly.
        uint8_t* pFirst = Channel->PrepareToWritePacketPayload(nullptr, 0, 0, 1048560);
        ASSERT_NE(nullptr, pFirst);
        ASSERT_TRUE(Channel->CommitSendBlock(pFirst, 1048560));
        ASSERT_EQ(nullptr, Channel->PrepareToWritePacketPayload(nullptr, 0, 0, 10));
        ASSERT_EQ(nullptr, Channel->PrepareToWritePacketPayload(nullptr, 0, 0, 10));
        ASSERT_EQ(2, Channel->GetAllocationFailures());
        EXPECT_EQ(nullptr, Channel->PrepareToWritePacketPayload(nullptr, 0, 0, Case.m_iSize)) << Case.m_iSize;
        EXPECT_EQ(Case.m_bReserved ? 3 : 2, Channel->GetAllocationFailures()) << Case.m_iSize;
        EXPECT_EQ(1, Channel->GetQueuedBlocks());
    }
}

TEST(GuestMonitorChannelTest, BlocksKeepTheirHeadValuesAndSourceInOrder)
{
    CChannelHolder Channel = MakeChannel();
    const int iSourceA = 0;
    const int iSourceB = 0;
    const void* pSource = &iSourceA;
    uint32_t uiFirst = 1;
    uint32_t uiSecond = 1;
    int32_t iSize = 1;
    EXPECT_EQ(nullptr, Channel->PeekSendBlock(&pSource, &uiFirst, &uiSecond, &iSize));
    EXPECT_EQ(nullptr, pSource);
    EXPECT_EQ(0u, uiFirst + uiSecond);
    EXPECT_EQ(0, iSize);

    uint8_t* pA = Channel->PrepareToWritePacketPayload(&iSourceA, 96, 0xFFFFFFFF, 3);
    ASSERT_NE(nullptr, pA);
    memcpy(pA, "abc", 3);
    // Nothing is readable before the commit.
    EXPECT_EQ(nullptr, Channel->PeekSendBlock(&pSource, &uiFirst, &uiSecond, &iSize));
    ASSERT_TRUE(Channel->CommitSendBlock(pA, 3));
    uint8_t* pB = Channel->PrepareToWritePacketPayload(&iSourceB, 8, 9, 2);
    ASSERT_NE(nullptr, pB);
    memcpy(pB, "de", 2);
    ASSERT_TRUE(Channel->CommitSendBlock(pB, 2));
    EXPECT_EQ(2, Channel->GetQueuedBlocks());

    const uint8_t* pPeeked = Channel->PeekSendBlock(&pSource, &uiFirst, &uiSecond, &iSize);
    ASSERT_NE(nullptr, pPeeked);
    EXPECT_EQ("abc", std::string(reinterpret_cast<const char*>(pPeeked), static_cast<size_t>(iSize)));
    EXPECT_EQ(96u, uiFirst);
    EXPECT_EQ(0xFFFFFFFFu, uiSecond);
    EXPECT_EQ(&iSourceB, pSource);
    EXPECT_FALSE(Channel->ConsumeSendBlock(pPeeked + 1, iSize));
    ASSERT_TRUE(Channel->ConsumeSendBlock(pPeeked, iSize));
    EXPECT_EQ(1, Channel->GetQueuedBlocks());

    pPeeked = Channel->PeekSendBlock(&pSource, &uiFirst, &uiSecond, &iSize);
    ASSERT_NE(nullptr, pPeeked);
    EXPECT_EQ("de", std::string(reinterpret_cast<const char*>(pPeeked), static_cast<size_t>(iSize)));
    EXPECT_EQ(8u, uiFirst);
    EXPECT_EQ(9u, uiSecond);
    ASSERT_TRUE(Channel->ConsumeSendBlock(pPeeked, iSize));
    EXPECT_EQ(0, Channel->GetQueuedBlocks());
    // The emptied buffer forgets the source.
    EXPECT_EQ(nullptr, Channel->PeekSendBlock(&pSource, &uiFirst, &uiSecond, &iSize));
    EXPECT_EQ(nullptr, pSource);
}

// Three failures in a row keep the queue; the fourth empties it and the retry succeeds. The queued
// count follows the emptied buffer.
TEST(GuestMonitorChannelTest, TheFourthFailedReservationInARowEmptiesTheBufferAndRetries)
{
    CChannelHolder Channel = MakeChannel();
    for (uint32_t i = 0; i < 3; ++i)
    {
        uint8_t* pBlock = Channel->PrepareToWritePacketPayload(nullptr, i, 0, 300000);
        ASSERT_NE(nullptr, pBlock);
        ASSERT_TRUE(Channel->CommitSendBlock(pBlock, 300000));
    }
    for (int i = 1; i <= 3; ++i)
    {
        EXPECT_EQ(nullptr, Channel->PrepareToWritePacketPayload(nullptr, 7, 0, 500000));
        EXPECT_EQ(i, Channel->GetAllocationFailures());
        EXPECT_EQ(3, Channel->GetQueuedBlocks());
    }
    const int iSource = 0;
    uint8_t* pBlock = Channel->PrepareToWritePacketPayload(&iSource, 7, 0, 500000);
    ASSERT_NE(nullptr, pBlock);
    EXPECT_EQ(0, Channel->GetAllocationFailures());
    EXPECT_EQ(0, Channel->GetQueuedBlocks());
    ASSERT_TRUE(Channel->CommitSendBlock(pBlock, 500000));
    EXPECT_EQ(1, Channel->GetQueuedBlocks());
    const void* pSource = nullptr;
    uint32_t uiFirst = 0;
    uint32_t uiSecond = 0;
    int32_t iSize = 0;
    EXPECT_EQ(pBlock, Channel->PeekSendBlock(&pSource, &uiFirst, &uiSecond, &iSize));
    EXPECT_EQ(7u, uiFirst);
    EXPECT_EQ(500000, iSize);
    EXPECT_EQ(&iSource, pSource);

    // A success in between starts the count again.
    EXPECT_EQ(nullptr, Channel->PrepareToWritePacketPayload(nullptr, 0, 0, 600000));
    EXPECT_EQ(1, Channel->GetAllocationFailures());
    EXPECT_NE(nullptr, Channel->PrepareToWritePacketPayload(nullptr, 0, 0, 100));
    EXPECT_EQ(0, Channel->GetAllocationFailures());
}

// The output buffer's reset never cuts what the connection already took part of: the rest of the
// block at the read position stays (noted blocks and unnoted replies alike), every noted block after
// it goes. The content is a reply, three noted blocks, a reply and a noted block; each case reads so
// far, resets, and compares what is left to read. A block noted after the reset is dropped by a
// second reset while the kept rest stays, whether the connection took none of that rest in between
// (two resets while the viewer still does not read) or some of it.
TEST(GuestMonitorChannelTest, AnOutputResetKeepsThePartlyReadBlockWholeAndDropsTheBlocksAfterIt)
{
    const std::string aParts[] = {"RTSP/1.0 200 OK\r\n\r\n", "$one", "$two-two", "$3", "reply", "$four"};
    const bool abNoted[] = {false, true, true, true, false, true};
    std::string All;
    for (const std::string& Part : aParts)
    {
        All += Part;
    }
    const size_t uFirstBlock = aParts[0].size();
    const size_t uSecondBlock = All.find("$two");
    const size_t uReply = All.find("reply");
    struct SCase
    {
        size_t m_uRead;
        std::string m_Left;
    };
    const SCase aCases[] = {
        {0, aParts[0]},
        {3, aParts[0].substr(3)},
        {uFirstBlock, ""},
        {uFirstBlock + 1, "one"},
        {uSecondBlock + 3, "o-two"},
        {uReply + 2, "ply"},
        {All.size() - 1, "r"},
        {All.size(), ""},
    };
    const auto ReadAll = [](CSafeStreamBuffer* pBuffer, size_t uCount)
    {
        std::string Text(uCount, '\0');
        Text.resize(static_cast<size_t>(pBuffer->Read(Text.data(), 0, static_cast<int>(uCount))));
        return Text;
    };
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_uRead);
        CChannelHolder Channel = MakeChannel();
        CSafeStreamBuffer* pBuffer = Channel->GetOutputBuffer();
        for (size_t i = 0; i < std::size(aParts); ++i)
        {
            const int iSize = static_cast<int>(aParts[i].size());
            if (!abNoted[i])
            {
                ASSERT_EQ(iSize, pBuffer->Write(aParts[i].data(), iSize));
                continue;
            }
            uint8_t* pBlock = pBuffer->AllocateBlock(iSize);
            ASSERT_NE(nullptr, pBlock);
            memcpy(pBlock, aParts[i].data(), aParts[i].size());
            ASSERT_TRUE(Channel->CommitOutputBlock(pBlock, iSize));
        }
        const auto NoteLater = [&]
        {
            uint8_t* pLater = pBuffer->AllocateBlock(6);
            ASSERT_NE(nullptr, pLater);
            memcpy(pLater, "$later", 6);
            ASSERT_TRUE(Channel->CommitOutputBlock(pLater, 6));
        };
        ASSERT_EQ(All.substr(0, Case.m_uRead), ReadAll(pBuffer, Case.m_uRead));
        Channel->ResetOutputBuffer();
        NoteLater();
        Channel->ResetOutputBuffer();
        if (Case.m_Left.size() < 2)
        {
            EXPECT_EQ(Case.m_Left, ReadAll(pBuffer, All.size()));
            continue;
        }
        NoteLater();
        EXPECT_EQ(Case.m_Left.substr(0, 1), ReadAll(pBuffer, 1));
        Channel->ResetOutputBuffer();
        EXPECT_EQ(Case.m_Left.substr(1), ReadAll(pBuffer, All.size()));
    }
}

// ---------------------------------------------------------------------------------------------
// Session reset

class GuestChannelContextTest : public GuestChannelSendersTest
{
protected:
    GuestChannelContextTest()
        : m_pLogger(new CRecordingLoggerObject(ellWarning))
        , m_pManager(new test::CStandInManagerObject())
    {
    }
    CStickyPtr<CContextObject> MakeContext(test::CFakeConnection* pConnection)
    {
        CStickyPtr<CContextObject> Context(new CContextObject());
        Context->StartTcpClientProtocol(m_pManager.Get(), pConnection, true, nullptr, nullptr, 0, false,
                                        m_pLogger.Get(), nullptr, ecfUnknown, false);
        return Context;
    }
    int Logged(const std::string& sText)
    {
        int iCount = 0;
        for (const auto& Message : m_pLogger->Messages())
            iCount += Message.m_sText.find(sText) != std::string::npos ? 1 : 0;
        return iCount;
    }

    CStickyPtr<CRecordingLoggerObject> m_pLogger;
    CStickyPtr<test::CStandInManagerObject> m_pManager;
};

TEST_F(GuestChannelContextTest, ResetStartsANewSessionKeepingRatesPortsSendersAndContext)
{
    CStickyPtr<test::CFakeConnectionObject> Connection(new test::CFakeConnectionObject());
    CStickyPtr<CContextObject> Context = MakeContext(Connection.Get());
    int iSenderPort = 0;
    CStickyPtr<IPacketsSender> Sender = MakeSender(&iSenderPort);
    ASSERT_TRUE(Sender);
    CChannelHolder Channel = MakeChannel();
    EXPECT_EQ(1, Channel->GetServingFlag(0));
    EXPECT_EQ(1, Channel->GetServingFlag(2));
    Channel->SetConnectionContext(Context.Get());
    Channel->SetVideoPacketsSender(Sender.Get());
    Channel->SetVideoFrameRate(25);
    Channel->SetAudioSampleRate(8000);
    Channel->SetVideoDestination("127.0.0.1", 7000, false);
    Channel->SetAudioDestination("127.0.0.1", 7002, false);
    Channel->SetVideoInterleavedChannel(2);
    Channel->SetAudioInterleavedChannel(0);
    Channel->SetRtmpStreamID(1);
    Channel->SetPushState(5);
    Channel->SetServingMode(1);
    Channel->SetServingFlag(1, 0);
    Channel->CountSentPacket(100);
    const uint8_t abyHeader[4] = {1, 2, 3, 4};
    Channel->SetPendingHeader(abyHeader, 4);
    int32_t iHeaderSize = 0;
    EXPECT_EQ(abyHeader, Channel->GetPendingHeader(&iHeaderSize));
    EXPECT_EQ(4, iHeaderSize);
    uint8_t* pBlock = Channel->PrepareToWritePacketPayload(abyHeader, 1, 2, 10);
    ASSERT_TRUE(Channel->CommitSendBlock(pBlock, 10));
    EXPECT_EQ(nullptr, Channel->PrepareToWritePacketPayload(nullptr, 0, 0, 1048560));
    ASSERT_EQ(5, Channel->GetOutputBuffer()->Write("bytes", 5));

    Channel->Reset();
    EXPECT_EQ(0, Channel->GetPacketsSent());
    EXPECT_EQ(0u, Channel->GetBytesSent());
    EXPECT_EQ(0, Channel->GetLastPacketSize());
    EXPECT_EQ(0, Channel->GetLargestPacketSize());
    EXPECT_EQ(0, Channel->GetVideoFrameInterval());
    EXPECT_EQ(0, Channel->GetAudioFrameDuration());
    EXPECT_EQ(0, Channel->GetLongestFrameInterval());
    EXPECT_EQ(0, Channel->GetInterleavedChannel(1));
    EXPECT_EQ(0, Channel->GetQueuedBlocks());
    EXPECT_EQ(0, Channel->GetAllocationFailures());
    EXPECT_EQ(0, Channel->GetRtmpStreamID());
    EXPECT_EQ(0, Channel->GetPushState());
    EXPECT_EQ(nullptr, Channel->GetPendingHeader(&iHeaderSize));
    EXPECT_EQ(0, iHeaderSize);
    for (int32_t iFlag = 0; iFlag < CGuestMonitorChannel::SERVING_FLAGS; ++iFlag)
        EXPECT_EQ(0, Channel->GetServingFlag(iFlag));
    EXPECT_EQ(0, Channel->GetOutputBuffer()->GetDataSize());
    const void* pSource = nullptr;
    uint32_t uiFirst = 0;
    uint32_t uiSecond = 0;
    int32_t iSize = 0;
    EXPECT_EQ(nullptr, Channel->PeekSendBlock(&pSource, &uiFirst, &uiSecond, &iSize));

    EXPECT_EQ(25, Channel->GetVideoFrameRate());
    EXPECT_EQ(8000, Channel->GetAudioSampleRate());
    EXPECT_EQ(7000, Channel->GetClientPort(2));
    EXPECT_EQ(7002, Channel->GetClientPort(1));
    EXPECT_EQ(1, Channel->GetServingMode());
    CStickyPtr<IPacketsSender> Held;
    EXPECT_EQ(Sender.Get(), Channel->GetPacketsSender(1, Held));
    CStickyPtr<CMessagingConnectionContext> HeldContext;
    EXPECT_EQ(Context.Get(), Channel->GetConnectionContext(HeldContext));
    Context->ReleaseResources();
}

TEST_F(GuestChannelContextTest, OnlyTheChannelsOwnContextIsDetached)
{
    CStickyPtr<test::CFakeConnectionObject> Connection(new test::CFakeConnectionObject());
    CStickyPtr<CContextObject> Own = MakeContext(Connection.Get());
    CStickyPtr<CContextObject> Other(new CContextObject());
    CChannelHolder Channel = MakeChannel();
    Channel->SetConnectionContext(Own.Get());
    Channel->DetachConnectionContext(Other.Get());
    Channel->DetachConnectionContext(nullptr);
    CStickyPtr<CMessagingConnectionContext> Held;
    EXPECT_EQ(Own.Get(), Channel->GetConnectionContext(Held));
    Held = nullptr;
    Channel->DetachConnectionContext(Own.Get());
    EXPECT_EQ(nullptr, Channel->GetConnectionContext(Held));
    // Without a context a flush has nowhere to go and keeps the bytes.
    ASSERT_EQ(3, Channel->GetOutputBuffer()->Write("abc", 3));
    Channel->FlushSendBuffer();
    EXPECT_EQ(3, Channel->GetOutputBuffer()->GetDataSize());
    Own->ReleaseResources();
}

// ---------------------------------------------------------------------------------------------
// Flushing the output buffer

// A send the connection refuses is logged with its sizes and its bytes are sent by the next
// flush, once; a flush sends no more than the connection can take, all of it when the connection
// reports a negative amount, and nothing when it can take nothing.
TEST_F(GuestChannelContextTest, ARefusedSendIsKeptForTheNextFlush)
{
    CStickyPtr<test::CFakeConnectionObject> Connection(new test::CFakeConnectionObject());
    CStickyPtr<CContextObject> Context = MakeContext(Connection.Get());
    CChannelHolder Channel = MakeChannel();
    Channel->SetLogger(m_pLogger.Get());
    Channel->SetConnectionContext(Context.Get());
    CSafeStreamBuffer* pOutput = Channel->GetOutputBuffer();
    ASSERT_EQ(10, pOutput->Write("0123456789", 10));

    Connection->m_iWriteRoom = 0;
    Channel->FlushSendBuffer();
    EXPECT_EQ("", Connection->Output());
    EXPECT_EQ(0, Logged("Failed to flush"));

    Connection->m_iWriteRoom = 4;
    Connection->m_bRefuseSends = true;
    Channel->FlushSendBuffer();
    EXPECT_EQ("", Connection->Output());
    EXPECT_EQ(10, pOutput->GetDataSize());
    ASSERT_EQ(1, Logged("Failed to flush guest monitor send buffer"));
    const std::string sLine = m_pLogger->Messages().back().m_sText;
    EXPECT_NE(std::string::npos, sLine.find("\"read size\" tvx:Value=\"10\"")) << sLine;
    EXPECT_NE(std::string::npos, sLine.find("\"available output size\" tvx:Value=\"4\"")) << sLine;
    EXPECT_NE(std::string::npos, sLine.find("\"send size\" tvx:Value=\"4\"")) << sLine;

    Connection->m_bRefuseSends = false;
    Channel->FlushSendBuffer();
    // The fake connection keeps its room: the flush goes on in pieces of 4 until the bytes are out.
    EXPECT_EQ("0123456789", Connection->Output());
    EXPECT_EQ(3, Connection->m_iSends);
    EXPECT_EQ(0, pOutput->GetDataSize());

    ASSERT_EQ(6, pOutput->Write("abcdef", 6));
    Connection->m_iWriteRoom = -1;
    Channel->FlushSendBuffer();
    EXPECT_EQ("0123456789abcdef", Connection->Output());
    EXPECT_EQ(4, Connection->m_iSends);
    Channel->FlushSendBuffer();
    EXPECT_EQ(4, Connection->m_iSends);
    Context->ReleaseResources();
}

// Bytes that wrapped round the end of the ring leave in the same flush as those before the end.
TEST_F(GuestChannelContextTest, AWrappedOutputBufferIsFlushedWhole)
{
    CStickyPtr<test::CFakeConnectionObject> Connection(new test::CFakeConnectionObject());
    CStickyPtr<CContextObject> Context = MakeContext(Connection.Get());
    CChannelHolder Channel = MakeChannel();
    Channel->SetConnectionContext(Context.Get());
    CSafeStreamBuffer* pOutput = Channel->GetOutputBuffer();
    const std::string sFiller(CGuestMonitorChannel::SEND_BUFFER_SIZE - 100, 'x');
    ASSERT_EQ(static_cast<int>(sFiller.size()),
              pOutput->Write(sFiller.data(), static_cast<int>(sFiller.size())));
    int iSize = 0;
    uint8_t* pBlock = pOutput->GetBlockToRead(&iSize);
    ASSERT_TRUE(pOutput->CommitReadBlock(pBlock, iSize));
    ASSERT_EQ(300, pOutput->Write(std::string(300, 'y').data(), 300));
    Channel->FlushSendBuffer();
    EXPECT_EQ(std::string(300, 'y'), Connection->Output());
    EXPECT_EQ(2, Connection->m_iSends);
    EXPECT_EQ(0, pOutput->GetDataSize());
    Context->ReleaseResources();
}

// ---------------------------------------------------------------------------------------------
// Merged media

// One step of a merged flush: bytes written first (none for a sweep), the clock, the connection's
// room, and what the peer has then received in all and in how many sends.
struct SMergeStep
{
    int m_iWrite;
    uint64_t m_uiNow;
    int m_iRoom;
    size_t m_uReceived;
    int m_iSends;
};

struct SMergeCase
{
    const char* m_szName;
    uint64_t m_uiDelay;
    std::vector<SMergeStep> m_Steps;
};

constexpr uint64_t T0 = 5000000;
constexpr int ALL = -1;
constexpr int MERGE_SIZE = static_cast<int>(CGuestMonitorChannel::MERGE_SIZE);

TEST_F(GuestChannelContextTest, MergedMediaLeavesAtItsSizeOrOnceItsOldestByteWaitedTheDelay)
{
    const std::vector<SMergeCase> Cases = {
        {"held until the oldest byte waited the delay, then all at once",
         100000,
         {{100, T0, ALL, 0, 0},
          {100, T0 + 60000, ALL, 0, 0},
          {0, T0 + 99999, ALL, 0, 0},
          {0, T0 + 100000, ALL, 200, 1},
          // A new wait starts with the next bytes, not with the last send.
          {50, T0 + 150000, ALL, 200, 1},
          {0, T0 + 249999, ALL, 200, 1},
          {0, T0 + 250000, ALL, 250, 2}}},
        {"the merge size sends before the delay",
         100000,
         {{MERGE_SIZE - 1, T0, ALL, 0, 0},
          {1, T0 + 10, ALL, static_cast<size_t>(MERGE_SIZE), 1},
          {10, T0 + 20, ALL, static_cast<size_t>(MERGE_SIZE), 1}}},
        {"no delay sends every packet",
         0,
         {{10, T0, ALL, 10, 1}, {10, T0, ALL, 20, 2}, {0, T0 + 1, ALL, 20, 2}}},
        {"bytes a full connection leaves stay due",
         100000,
         {{100, T0, 0, 0, 0},
          {0, T0 + 100000, 0, 0, 0},
          {0, T0 + 100001, ALL, 100, 1},
          {10, T0 + 100002, ALL, 100, 1}}},
        {"a clock read before the wait began counts no time",
         100000,
         {{10, T0, ALL, 0, 0}, {0, T0 - 1000, ALL, 0, 0}, {0, T0 + 100000, ALL, 10, 1}}},
    };
    for (const SMergeCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        CStickyPtr<test::CFakeConnectionObject> Connection(new test::CFakeConnectionObject());
        CStickyPtr<CContextObject> Context = MakeContext(Connection.Get());
        CChannelHolder Channel = MakeChannel();
        Channel->SetConnectionContext(Context.Get());
        Channel->SetMergeDelay(Case.m_uiDelay);
        CSafeStreamBuffer* pOutput = Channel->GetOutputBuffer();
        std::string sWritten;
        for (size_t i = 0; i < Case.m_Steps.size(); ++i)
        {
            SCOPED_TRACE("step " + std::to_string(i));
            const SMergeStep& Step = Case.m_Steps[i];
            const std::string sBytes(static_cast<size_t>(Step.m_iWrite), static_cast<char>('a' + i));
            ASSERT_EQ(Step.m_iWrite, pOutput->Write(sBytes.data(), Step.m_iWrite));
            sWritten += sBytes;
            Connection->m_iWriteRoom = Step.m_iRoom;
            Channel->FlushMergedSendBuffer(Step.m_uiNow);
            EXPECT_EQ(Step.m_uReceived, Connection->Output().size());
            EXPECT_EQ(Step.m_iSends, Connection->m_iSends);
        }
        EXPECT_EQ(sWritten.substr(0, Connection->Output().size()), Connection->Output());
        Context->ReleaseResources();
    }
}

// The sweep sends each guest's bytes that waited the delay, though no packet followed them, and
// leaves a guest whose bytes are younger waiting.
TEST_F(GuestChannelContextTest, TheSweepSendsALonePacketOnceItWaitedTheDelay)
{
    CGuestMonitorChannelsManager Guests;
    CStickyPtr<test::CFakeConnectionObject> OldConnection(new test::CFakeConnectionObject());
    CStickyPtr<test::CFakeConnectionObject> YoungConnection(new test::CFakeConnectionObject());
    CStickyPtr<CContextObject> OldContext = MakeContext(OldConnection.Get());
    CStickyPtr<CContextObject> YoungContext = MakeContext(YoungConnection.Get());
    CChannelHolder Old = MakeChannel();
    CChannelHolder Young = MakeChannel();
    CChannelHolder Idle = MakeChannel();
    Old->SetConnectionContext(OldContext.Get());
    Young->SetConnectionContext(YoungContext.Get());
    for (CGuestMonitorChannel* pChannel : {Old.Get(), Young.Get(), Idle.Get()})
        ASSERT_NE(0, Guests.AddChannel(pChannel));

    ASSERT_EQ(5, Old->GetOutputBuffer()->Write("first", 5));
    Old->FlushMergedSendBuffer(T0);
    ASSERT_EQ(6, Young->GetOutputBuffer()->Write("second", 6));
    Young->FlushMergedSendBuffer(T0 + 50000);
    Guests.FlushDueOutput(T0 + CGuestMonitorChannel::DEFAULT_MERGE_DELAY - 1);
    EXPECT_EQ("", OldConnection->Output());
    Guests.FlushDueOutput(T0 + CGuestMonitorChannel::DEFAULT_MERGE_DELAY);
    EXPECT_EQ("first", OldConnection->Output());
    EXPECT_EQ("", YoungConnection->Output());
    Guests.FlushDueOutput(T0 + 50000 + CGuestMonitorChannel::DEFAULT_MERGE_DELAY);
    EXPECT_EQ("second", YoungConnection->Output());
    EXPECT_EQ(1, OldConnection->m_iSends);
    EXPECT_EQ(1, YoungConnection->m_iSends);
    Guests.ReleaseAllChannels();
    OldContext->ReleaseResources();
    YoungContext->ReleaseResources();
}

// What the sweep holds a guest for: bytes waiting with no time noted, or waiting since the merge
// delay; or a wait still noted for bytes that have gone (the flush ends it). A guest with nothing
// waiting, or whose bytes are not due yet, is passed by.
struct SDueCase
{
    const char* m_szName;
    bool m_bWrite;
    bool m_bNoteWait;
    bool m_bReadOut;
    uint64_t m_uiNow;
    bool m_bDue;
};

TEST(GuestMonitorChannelTest, TheSweepTakesOnlyGuestsThatMayHaveBytesDue)
{
    constexpr uint64_t START = 7000000;
    constexpr uint64_t DELAY = CGuestMonitorChannel::DEFAULT_MERGE_DELAY;
    for (const SDueCase& Case : {
             SDueCase{"nothing waits", false, false, false, START + DELAY, false},
             SDueCase{"bytes without a noted wait", true, false, false, START, true},
             SDueCase{"bytes before their delay", true, true, false, START + DELAY - 1, false},
             SDueCase{"bytes at their delay", true, true, false, START + DELAY, true},
             SDueCase{"bytes after their delay", true, true, false, START + 3 * DELAY, true},
             SDueCase{"a clock behind the noted wait", true, true, false, START - 1, false},
             SDueCase{"a wait noted for bytes gone", true, true, true, START, true},
         })
    {
        CChannelHolder Channel = MakeChannel();
        CSafeStreamBuffer* pOutput = Channel->GetOutputBuffer();
        if (Case.m_bWrite)
        {
            ASSERT_EQ(5, pOutput->Write("media", 5));
        }
        if (Case.m_bNoteWait)
            Channel->FlushMergedSendBuffer(START);
        if (Case.m_bReadOut)
        {
            char acBytes[5];
            ASSERT_EQ(5, pOutput->Read(acBytes, 5, 5));
        }
        EXPECT_EQ(Case.m_bDue, Channel->MayHaveDueOutput(Case.m_uiNow)) << Case.m_szName;
    }
}

// The sweep is queued on the scheduler only while a registered guest holds bytes for its
// connection (bytes the connection could not take yet, merged media waiting for their delay): an
// engine whose guests' media leave as they come is not woken for it, and each run sends what is due.
TEST_F(GuestChannelContextTest, TheSweepRunsOnlyWhileARegisteredGuestHoldsBytes)
{
    CStickyPtr<test::CManualClockScheduler> Scheduler(
        new AutoDeleteThreadObjectImpl<test::CManualClockScheduler>());
    CGuestMonitorChannelsManager Guests;
    int64_t iNext = 0;
    Guests.SetSweepScheduler(Scheduler.Get());
    EXPECT_FALSE(Scheduler->PollAndGetTimeToNext(&iNext));

    CStickyPtr<test::CFakeConnectionObject> Connection(new test::CFakeConnectionObject());
    CStickyPtr<CContextObject> Context = MakeContext(Connection.Get());
    CChannelHolder Channel = MakeChannel();
    Channel->SetConnectionContext(Context.Get());
    Channel->SetMergeDelay(0);
    const int32_t iGuestID = Guests.AddChannel(Channel.Get());
    ASSERT_NE(0, iGuestID);
    ASSERT_EQ(4, Channel->GetOutputBuffer()->Write("sent", 4));
    EXPECT_FALSE(Channel->FlushMergedSendBuffer(T0));
    EXPECT_EQ("sent", Connection->Output());
    EXPECT_FALSE(Scheduler->PollAndGetTimeToNext(&iNext));

    // A full connection: the sweep comes back until the bytes have left.
    Connection->m_iWriteRoom = 0;
    ASSERT_EQ(4, Channel->GetOutputBuffer()->Write("last", 4));
    EXPECT_TRUE(Channel->FlushMergedSendBuffer(T0));
    ASSERT_TRUE(Scheduler->PollAndGetTimeToNext(&iNext));
    EXPECT_EQ(CGuestMonitorChannelsManager::SWEEP_PERIOD, iNext);
    Scheduler->Advance(CGuestMonitorChannelsManager::SWEEP_PERIOD);
    ASSERT_TRUE(Scheduler->PollAndGetTimeToNext(&iNext));
    EXPECT_EQ(CGuestMonitorChannelsManager::SWEEP_PERIOD, iNext);
    Connection->m_iWriteRoom = 0x40000;
    Scheduler->Advance(CGuestMonitorChannelsManager::SWEEP_PERIOD);
    EXPECT_FALSE(Scheduler->PollAndGetTimeToNext(&iNext));
    EXPECT_EQ("sentlast", Connection->Output());

    // Merged media waiting for their delay hold it too; once the guest left, its run is the last,
    // and its flushes ask for none.
    Channel->SetMergeDelay(CGuestMonitorChannel::DEFAULT_MERGE_DELAY);
    ASSERT_EQ(4, Channel->GetOutputBuffer()->Write("more", 4));
    EXPECT_TRUE(Channel->FlushMergedSendBuffer(GetMonotonicMicroseconds()));
    ASSERT_TRUE(Scheduler->PollAndGetTimeToNext(&iNext));
    ASSERT_TRUE(Guests.DeleteChannel(iGuestID));
    Scheduler->Advance(CGuestMonitorChannelsManager::SWEEP_PERIOD);
    EXPECT_FALSE(Scheduler->PollAndGetTimeToNext(&iNext));
    EXPECT_TRUE(Channel->FlushMergedSendBuffer(GetMonotonicMicroseconds()));
    EXPECT_FALSE(Scheduler->PollAndGetTimeToNext(&iNext));

    // Registered again and holding bytes: queued again, and taken out with the scheduler.
    ASSERT_NE(0, Guests.AddChannel(Channel.Get()));
    EXPECT_TRUE(Channel->FlushMergedSendBuffer(GetMonotonicMicroseconds()));
    EXPECT_TRUE(Scheduler->PollAndGetTimeToNext(&iNext));
    Guests.SetSweepScheduler(nullptr);
    EXPECT_FALSE(Scheduler->PollAndGetTimeToNext(&iNext));
    Guests.ReleaseAllChannels();
    Context->ReleaseResources();
}

// A reply queued behind waiting media is not held: the flush that follows it sends the media and
// then the reply, in one piece and in their order. With nothing waiting the reply goes straight.
TEST_F(GuestChannelContextTest, AReplyBehindWaitingMediaLeavesAtOnceAfterIt)
{
    CStickyPtr<test::CFakeConnectionObject> Connection(new test::CFakeConnectionObject());
    CStickyPtr<CContextObject> Context = MakeContext(Connection.Get());
    CChannelHolder Channel = MakeChannel();
    Channel->SetConnectionContext(Context.Get());
    Context->SetStreamBuffer(Channel->GetOutputBuffer());
    const auto Reply = [&](const std::string& sText)
    {
        ASSERT_TRUE(Context->SendRawMessage(reinterpret_cast<const uint8_t*>(sText.data()),
                                            static_cast<int32_t>(sText.size()), nullptr));
        Channel->FlushSendBuffer();
    };

    Reply("OPTIONS-1;");
    EXPECT_EQ("OPTIONS-1;", Connection->Output());
    ASSERT_EQ(6, Channel->GetOutputBuffer()->Write("$media", 6));
    Channel->FlushMergedSendBuffer(T0);
    EXPECT_EQ("OPTIONS-1;", Connection->Output());
    Reply("OPTIONS-2;");
    EXPECT_EQ("OPTIONS-1;$mediaOPTIONS-2;", Connection->Output());
    EXPECT_EQ(2, Connection->m_iSends);
    // Nothing is left due: the next media waits its own delay.
    ASSERT_EQ(6, Channel->GetOutputBuffer()->Write("$later", 6));
    Channel->FlushMergedSendBuffer(T0 + CGuestMonitorChannel::DEFAULT_MERGE_DELAY);
    EXPECT_EQ("OPTIONS-1;$mediaOPTIONS-2;", Connection->Output());
    Context->SetStreamBuffer(nullptr);
    Context->ReleaseResources();
}

// A conversation's own answer (an RTMP command's reply, sent straight to its connection) while the
// connection has taken only the first part of a waiting message: the answer waits behind the rest
// of that message, and behind what was queued before it, instead of cutting the message in two; it
// leaves with them, in order, once the connection has room again. With nothing waiting an answer
// goes straight out.
TEST_F(GuestChannelContextTest, AnAnswerNeverCutsAPartlySentMessage)
{
    CStickyPtr<test::CFakeConnectionObject> Connection(new test::CFakeConnectionObject());
    CStickyPtr<CContextObject> Context = MakeContext(Connection.Get());
    CChannelHolder Channel = MakeChannel();
    Channel->SetConnectionContext(Context.Get());
    Context->SetStreamBuffer(Channel->GetOutputBuffer());
    const auto Queue = [&](const std::string& sText)
    {
        CMutualExclusionLock Lock(Channel->GetOutputLock(), INFINITE_TIMEOUT);
        ASSERT_EQ(static_cast<int>(sText.size()),
                  Channel->GetOutputBuffer()->Write(sText.data(), static_cast<int>(sText.size())));
    };
    const auto Answer = [&](const std::string& sText)
    {
        return Context->SendRawMessage(reinterpret_cast<const uint8_t*>(sText.data()),
                                       static_cast<int32_t>(sText.size()), nullptr);
    };

    Connection->m_bSendsTakeRoom = true;
    Connection->m_iWriteRoom = 4;
    Queue("<message-1>");
    Channel->FlushSendBuffer();
    ASSERT_EQ("<mes", Connection->Output());
    EXPECT_TRUE(Answer("(answer)"));
    EXPECT_EQ("<mes", Connection->Output());
    Queue("<message-2>");
    Connection->m_iWriteRoom = 1000;
    Channel->FlushSendBuffer();
    EXPECT_EQ("<message-1>(answer)<message-2>", Connection->Output());
    EXPECT_EQ(0, Channel->GetOutputBuffer()->GetDataSize());
    EXPECT_TRUE(Answer("(next)"));
    EXPECT_EQ("<message-1>(answer)<message-2>(next)", Connection->Output());
    Context->SetStreamBuffer(nullptr);
    Context->ReleaseResources();
}

// A conversation that ends with media waiting: the sweep sends nothing to it any more, and the
// channel (with its buffer) goes with its last reference.
TEST_F(GuestChannelContextTest, WaitingMediaOfAnEndedConversationGoesNowhere)
{
    CGuestMonitorChannelsManager Guests;
    CStickyPtr<test::CFakeConnectionObject> Connection(new test::CFakeConnectionObject());
    CStickyPtr<CContextObject> Context = MakeContext(Connection.Get());
    CChannelHolder Channel = MakeChannel();
    Channel->SetConnectionContext(Context.Get());
    const int32_t iGuestID = Guests.AddChannel(Channel.Get());
    ASSERT_EQ(5, Channel->GetOutputBuffer()->Write("media", 5));
    Channel->FlushMergedSendBuffer(T0);
    Channel->DetachConnectionContext(Context.Get());
    Guests.FlushDueOutput(T0 + CGuestMonitorChannel::DEFAULT_MERGE_DELAY);
    EXPECT_EQ("", Connection->Output());
    EXPECT_TRUE(Guests.DeleteChannel(iGuestID));
    EXPECT_EQ(1, CountOf(Channel.Get()));
    Guests.FlushDueOutput(T0 + 2 * CGuestMonitorChannel::DEFAULT_MERGE_DELAY);
    Context->ReleaseResources();
}

// The server side of a guest's connection: the context's writable report flushes the guest
// channel, as the manager's connection handling does.
class CGuestLoopbackServer : public test::CContextLoopbackServer
{
public:
    using test::CContextLoopbackServer::CContextLoopbackServer;

    void ManageConnectionProtocol(bool bAccepted, const char* szLocalAddress, const char* szRemoteAddress,
                                  int iRemotePort, const char* szInterface, int iLocalPort,
                                  IInternetConnection* pConnection, int iEvent,
                                  CSocketConnectionsProvider* pProvider) override
    {
        test::CContextLoopbackServer::ManageConnectionProtocol(bAccepted, szLocalAddress, szRemoteAddress,
                                                               iRemotePort, szInterface, iLocalPort,
                                                               pConnection, iEvent, pProvider);
        if (iEvent == eceWritable && m_pChannel != nullptr)
        {
            m_iWritableFlushes.fetch_add(1);
            m_pChannel->FlushSendBuffer();
        }
    }

    // Set before the client connects.
    CGuestMonitorChannel* m_pChannel = nullptr;
    std::atomic<int> m_iWritableFlushes{0};
};

uint8_t PatternByte(uint64_t uiAt)
{
    return static_cast<uint8_t>((uiAt * 2654435761u) >> 13);
}

// The media of 3.5 MiB passes through the 1 MiB output buffer to a peer that reads in small bites
// with pauses, so that the connection's queue fills and the ring wraps many times. The peer checks
// every byte against the pattern: nothing lost, nothing twice, nothing out of order.
TEST_F(GuestChannelContextTest, AFlushAgainstASlowTcpPeerLosesAndRepeatsNothing)
{
    CGuestLoopbackServer Server(m_pManager.Get(), m_pLogger.Get());
    CChannelHolder Channel = MakeChannel();
    Channel->SetLogger(m_pLogger.Get());
    Server.m_pChannel = Channel.Get();
    Server.m_OnAccepted = [&](test::CContextLoopbackServer::CContextObject& Context)
    { Channel->SetConnectionContext(&Context); };
    const int iPort = Server.Start();
    ASSERT_NE(0, iPort);

    const int iSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    const int iReceiveBuffer = 4096;
    ::setsockopt(iSocket, SOL_SOCKET, SO_RCVBUF, &iReceiveBuffer, sizeof(iReceiveBuffer));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(static_cast<uint16_t>(iPort));
    ASSERT_EQ(0, ::connect(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)));
    ASSERT_TRUE(Eventually(
        [&]
        {
            CStickyPtr<CMessagingConnectionContext> Held;
            return Channel->GetConnectionContext(Held) != nullptr;
        }));

    constexpr uint64_t TOTAL = 3 * 1024 * 1024 + 512 * 1024;
    std::atomic<uint64_t> uiReceived{0};
    std::atomic<bool> bMismatch{false};
    std::thread Reader(
        [&]
        {
            timeval Timeout{20, 0};
            ::setsockopt(iSocket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof(Timeout));
            uint8_t abyChunk[2048];
            uint64_t uiAt = 0;
            int iReads = 0;
            while (uiAt < TOTAL)
            {
                const ssize_t iCount = ::recv(iSocket, abyChunk, sizeof(abyChunk), 0);
                if (iCount <= 0)
                    break;
                for (ssize_t i = 0; i < iCount; ++i)
                    bMismatch = bMismatch || abyChunk[i] != PatternByte(uiAt + static_cast<uint64_t>(i));
                uiAt += static_cast<uint64_t>(iCount);
                uiReceived.store(uiAt);
                if (++iReads % 8 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });

    CSafeStreamBuffer* pOutput = Channel->GetOutputBuffer();
    std::vector<uint8_t> Piece(70000);
    uint64_t uiWritten = 0;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (uiWritten < TOTAL && std::chrono::steady_clock::now() < Deadline)
    {
        const size_t uSize = static_cast<size_t>(std::min<uint64_t>(Piece.size(), TOTAL - uiWritten));
        for (size_t i = 0; i < uSize; ++i)
            Piece[i] = PatternByte(uiWritten + i);
        // The distribution writes what fits and flushes; what does not fit waits for room.
        const int iTaken = pOutput->Write(Piece.data(), static_cast<int>(uSize));
        uiWritten += static_cast<uint64_t>(iTaken);
        Channel->FlushSendBuffer();
        if (iTaken == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(TOTAL, uiWritten);
    // The rest leaves through the writable reports alone.
    EXPECT_TRUE(Eventually([&] { return uiReceived.load() >= TOTAL; })) << uiReceived.load();
    Reader.join();
    EXPECT_FALSE(bMismatch.load());
    EXPECT_EQ(TOTAL, uiReceived.load());
    EXPECT_GT(Server.m_iWritableFlushes.load(), 0);
    EXPECT_EQ(0, pOutput->GetDataSize());
    EXPECT_EQ(0, Logged("Failed to flush"));
    ::close(iSocket);
    Server.Stop();
    Channel->SetConnectionContext(nullptr);
}

// ---------------------------------------------------------------------------------------------
// SDP fmtp

CBytes AvcRecord(const CBytes& Sps, const CBytes& Pps)
{
    CBytes Record = {1,
                     Sps[1],
                     Sps[2],
                     Sps[3],
                     0xFF,
                     0xE1,
                     static_cast<uint8_t>(Sps.size() >> 8),
                     static_cast<uint8_t>(Sps.size())};
    Record.insert(Record.end(), Sps.begin(), Sps.end());
    Record.insert(Record.end(), {1, static_cast<uint8_t>(Pps.size() >> 8), static_cast<uint8_t>(Pps.size())});
    Record.insert(Record.end(), Pps.begin(), Pps.end());
    return Record;
}

CBytes HevcRecord(const CBytes& Vps, const CBytes& Sps, const CBytes& Pps)
{
    CBytes Record(22, 0);
    Record[0] = 1;
    Record.push_back(3);
    const CBytes* apSets[3] = {&Vps, &Sps, &Pps};
    for (int i = 0; i < 3; ++i)
    {
        const CBytes& Set = *apSets[i];
        Record.insert(Record.end(),
                      {static_cast<uint8_t>(0x80 | (32 + i)), 0, 1, static_cast<uint8_t>(Set.size() >> 8),
                       static_cast<uint8_t>(Set.size())});
        Record.insert(Record.end(), Set.begin(), Set.end());
    }
    return Record;
}

std::string Base64(const CBytes& Bytes)
{
    std::string sText;
    Base64EncodeToString(Bytes.data(), Bytes.size(), sText);
    return sText;
}

const CBytes AVC_SPS = {0x67, 0x42, 0xE0, 0x1F, 0xD9, 0x01, 0x41, 0xFB};
const CBytes AVC_PPS = {0x68, 0xCB, 0x83, 0xCB, 0x20};
const CBytes HEVC_VPS = {0x40, 0x01, 0x0C, 0x01, 0xFF};
const CBytes HEVC_SPS = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00};
const CBytes HEVC_PPS = {0x44, 0x01, 0xC1};

TEST(GuestMonitorChannelTest, FmtpOfAvcAndHevcRecords)
{
    std::string sFormat;
    ASSERT_TRUE(CGuestMonitorChannel::GetSDPVideoCodecConfigurationFormat(
        CODEC_H264, AvcRecord(AVC_SPS, AVC_PPS).data(),
        static_cast<int32_t>(AvcRecord(AVC_SPS, AVC_PPS).size()), sFormat));
    EXPECT_EQ("packetization-mode=1;profile-level-id=42E01F;sprop-parameter-sets=" + Base64(AVC_SPS) + "," +
                  Base64(AVC_PPS),
              sFormat);

    const CBytes Hevc = HevcRecord(HEVC_VPS, HEVC_SPS, HEVC_PPS);
    ASSERT_TRUE(CGuestMonitorChannel::GetSDPVideoCodecConfigurationFormat(
        CODEC_HEVC, Hevc.data(), static_cast<int32_t>(Hevc.size()), sFormat));
    EXPECT_EQ("sprop-vps=" + Base64(HEVC_VPS) + ";sprop-sps=" + Base64(HEVC_SPS) +
                  ";sprop-pps=" + Base64(HEVC_PPS),
              sFormat);

    // Other codecs, and no record at all, empty the text.
    for (int32_t iCodec : {0, 5, 8, 11})
    {
        sFormat = "old";
        EXPECT_FALSE(CGuestMonitorChannel::GetSDPVideoCodecConfigurationFormat(
            iCodec, Hevc.data(), static_cast<int32_t>(Hevc.size()), sFormat));
        EXPECT_EQ("", sFormat);
    }
    sFormat = "old";
    EXPECT_FALSE(CGuestMonitorChannel::GetSDPVideoCodecConfigurationFormat(CODEC_H264, nullptr, 40, sFormat));
    EXPECT_EQ("", sFormat);
}

// Every length and offset read inside the record is checked against its size: each record cut
// short anywhere, and records whose lengths point past their end, give false and an empty text.
TEST(GuestMonitorChannelTest, ARecordCutShortGivesNoFmtp)
{
    const CBytes Avc = AvcRecord(AVC_SPS, AVC_PPS);
    const CBytes Hevc = HevcRecord(HEVC_VPS, HEVC_SPS, HEVC_PPS);
    for (const auto& [iCodec, Record] : {std::pair<int32_t, CBytes>{CODEC_H264, Avc}, {CODEC_HEVC, Hevc}})
    {
        for (size_t uSize = 0; uSize < Record.size(); ++uSize)
        {
            // A copy of exactly that size, so that the sanitizer sees any read past it.
            const std::vector<uint8_t> Cut(Record.begin(),
                                           Record.begin() + static_cast<std::ptrdiff_t>(uSize));
            std::string sFormat = "old";
            EXPECT_FALSE(CGuestMonitorChannel::GetSDPVideoCodecConfigurationFormat(
                iCodec, uSize == 0 ? nullptr : Cut.data(), static_cast<int32_t>(uSize), sFormat))
                << iCodec << " " << uSize;
            EXPECT_EQ("", sFormat) << iCodec << " " << uSize;
        }
    }
    // Lengths of 65,535 in a short record.
    for (const auto& [iCodec, iAt] : {std::pair<int32_t, size_t>{CODEC_H264, 6},
                                      {CODEC_H264, 8 + AVC_SPS.size() + 1},
                                      {CODEC_HEVC, 26},
                                      {CODEC_HEVC, 28 + HEVC_VPS.size() + 3}})
    {
        CBytes Record = iCodec == CODEC_H264 ? Avc : Hevc;
        Record[iAt] = 0xFF;
        Record[iAt + 1] = 0xFF;
        std::string sFormat = "old";
        EXPECT_FALSE(CGuestMonitorChannel::GetSDPVideoCodecConfigurationFormat(
            iCodec, Record.data(), static_cast<int32_t>(Record.size()), sFormat))
            << iCodec << " " << iAt;
        EXPECT_EQ("", sFormat);
    }
}

// The "a=fmtp" parameters of the SDP that ffmpeg writes, by name.
std::map<std::string, std::string> FmtpParameters(const std::string& sText)
{
    std::map<std::string, std::string> Parameters;
    size_t uAt = 0;
    while (uAt <= sText.size())
    {
        size_t uEnd = sText.find(';', uAt);
        if (uEnd == std::string::npos)
            uEnd = sText.size();
        std::string sPart = sText.substr(uAt, uEnd - uAt);
        const size_t uFirst = sPart.find_first_not_of(" \r\n");
        const size_t uLast = sPart.find_last_not_of(" \r\n");
        sPart = uFirst == std::string::npos ? std::string() : sPart.substr(uFirst, uLast - uFirst + 1);
        const size_t uEqual = sPart.find('=');
        if (uEqual != std::string::npos)
            Parameters[sPart.substr(0, uEqual)] = sPart.substr(uEqual + 1);
        uAt = uEnd + 1;
    }
    return Parameters;
}

class GuestChannelFmtpTest : public ::testing::TestWithParam<test::EMediaKind>
{
};

// The record the streams' codec headers build from a device's fragments gives the fmtp values
// that ffmpeg's RTP muxer writes into its SDP for the same elementary stream.
TEST_P(GuestChannelFmtpTest, FmtpMatchesTheSdpFfmpegWritesForTheSameStream)
{
    if (!test::HasMediaTools())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/bootstrap installs it)";
    const test::EMediaKind eKind = GetParam();
    const bool bHevc = eKind == test::EMediaKind::Hevc;
    test::CTemporaryDirectory Directory;
    const test::SMadeMedia Made = test::MakeMedia(Directory.Path().string(), eKind);
    ASSERT_TRUE(Made.m_sError.empty()) << Made.m_sError;

    SStreamCodecHeader Codec;
    Codec.m_iCodec = bHevc ? CODEC_HEVC : CODEC_H264;
    uint32_t uiIndex = 0;
    for (const test::SMediaFragment& Fragment : test::DeviceFragments(eKind, Made.m_Stream))
    {
        SMediaPacketDescriptor Descriptor;
        Descriptor.m_pPayload = Fragment.m_Bytes.data();
        Descriptor.m_uiPayloadLength = static_cast<uint32_t>(Fragment.m_Bytes.size());
        Descriptor.m_uiFlags = Fragment.m_uiFlags;
        Descriptor.m_uiSequenceNumber = uiIndex++;
        SBinaryPacketFields Packet;
        Codec.ExtractStreamHeader(Descriptor, &Packet);
    }
    const uint8_t* pRecord = nullptr;
    const int32_t iRecordSize = Codec.GetHeader(&pRecord);
    ASSERT_GT(iRecordSize, 0);
    std::string sOurs;
    ASSERT_TRUE(CGuestMonitorChannel::GetSDPVideoCodecConfigurationFormat(Codec.m_iCodec, pRecord,
                                                                          iRecordSize, sOurs));

    const std::string sStream = Directory.Narrow(bHevc ? "media.hevc" : "media.h264");
    const std::string sSdp = Directory.Narrow("media.sdp");
    int iExit = 0;
    const std::string sOutput =
        test::RunShell("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + sStream +
                           "' -c copy -f rtp -sdp_file '" + sSdp + "' /dev/null",
                       &iExit);
    ASSERT_EQ(0, iExit) << sOutput;
    const std::vector<uint8_t> SdpBytes = test::ReadWholeFile(sSdp);
    const std::string sText(SdpBytes.begin(), SdpBytes.end());
    const size_t uFmtp = sText.find("a=fmtp:96 ");
    ASSERT_NE(std::string::npos, uFmtp) << sText;
    const size_t uFmtpEnd = sText.find('\n', uFmtp);
    const std::map<std::string, std::string> Theirs = FmtpParameters(
        sText.substr(uFmtp + 10, uFmtpEnd == std::string::npos ? std::string::npos : uFmtpEnd - uFmtp - 10));
    const std::map<std::string, std::string> Ours = FmtpParameters(sOurs);

    const std::vector<std::string> Names =
        bHevc ? std::vector<std::string>{"sprop-vps", "sprop-sps", "sprop-pps"}
              : std::vector<std::string>{"packetization-mode", "profile-level-id", "sprop-parameter-sets"};
    EXPECT_EQ(Names.size(), Ours.size()) << sOurs;
    for (const std::string& sName : Names)
    {
        ASSERT_EQ(1u, Theirs.count(sName)) << sName << " in " << sText;
        EXPECT_EQ(Theirs.at(sName), Ours.count(sName) != 0 ? Ours.at(sName) : std::string()) << sName;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, GuestChannelFmtpTest,
                         ::testing::Values(test::EMediaKind::H264Baseline, test::EMediaKind::H264High,
                                           test::EMediaKind::Hevc),
                         [](const ::testing::TestParamInfo<test::EMediaKind>& Info)
                         {
                             return Info.param == test::EMediaKind::Hevc       ? std::string("Hevc")
                                    : Info.param == test::EMediaKind::H264High ? std::string("H264High")
                                                                               : std::string("H264Baseline");
                         });

} // namespace TVX_FILE_LOCAL
} // namespace tvx
