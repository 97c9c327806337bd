// XML messages over plain datagrams between two connection contexts: serials, fragments,
// acknowledgements, resends under loss, pings, keep-alive packets, the reassembly limit, and a
// payload sent by reference leaving in one real datagram.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <deque>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "protocol/context/QueuedMessagesPool.h"
#include "protocol/context/ReceivedMessageBuffer.h"
#include "tests/protocol/DatagramLink.h"
#include "transport/DatagramSender.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// One-way delay in microseconds of link time. A round trip is therefore 2 * 7000 = 14000, far
// below the initial resend tick of 1000000, so nothing is resent on a link that loses nothing.
constexpr uint64_t LINK_DELAY = 7000;

// A false result does not say that the message is gone. After a failed first send it stays queued
// and the resend check sends it later, while a message too long for one datagram is given up. A
// true result can also mean that it is only queued behind another.
bool SendText(SDatagramEnd& End, const std::string& Text, uint32_t uiFlags = FRAGMENT_FLAG_SESSION_START)
{
    return End.m_pContext->SendXmlTextMessages({Text}, uiFlags);
}

// A record stays in use until its message is acknowledged or given up, so the tests wait for zero
// here to know that a conversation is finished.
int QueuedRecords(SDatagramEnd& End)
{
    return End.m_pContext->GetQueuedMessagesPool()->GetInUseCount();
}

// A received type-18 packet as the manager hands it on (pointing into Payload).
void MakeFragment(SBinaryPacketFields& Packet, uint32_t uiFlags, uint32_t uiSerial, uint32_t uiAck,
                  const std::string& Payload)
{
    Packet.m_bptPacketType = ebptMessageFragment;
    Packet.m_uiFlags = uiFlags;
    Packet.m_uiSequenceNumber = uiSerial;
    Packet.m_uiAckSerialNumber = uiAck;
    // Only the address is stored, so a string with bytes in it has to stay alive until the packet
    // has been handled.
    Packet.m_pPayloadPtr = reinterpret_cast<const uint8_t*>(Payload.data());
    Packet.m_iPayloadLength = static_cast<int32_t>(Payload.size());
}

// Rates are in parts per million of the datagrams, so 150000 is 15 percent. The two rates with
// defaults come last, which lets a case without duplicates or reordering leave them out.
struct SLossCase
{
    // Seeds the link and also numbers the message texts, so one case repeats exactly.
    uint64_t m_uiSeed;
    uint32_t m_uiLossPpm;
    int32_t m_iFragmentPayload;
    // Datagrams delivered twice, and datagrams held back behind later ones.
    uint32_t m_uiDuplicatePpm = 0;
    uint32_t m_uiReorderPpm = 0;
};

// googletest finds this by argument-dependent lookup and prints the case with it, so it has to
// stay in the namespace of SLossCase.
void PrintTo(const SLossCase& Case, std::ostream* pStream)
{
    *pStream << "seed " << Case.m_uiSeed << ", loss " << Case.m_uiLossPpm << " ppm, fragment payload "
             << Case.m_iFragmentPayload << ", duplicates " << Case.m_uiDuplicatePpm << " ppm, reordered "
             << Case.m_uiReorderPpm << " ppm";
}

// Holds no state. Each run builds its own link from the parameter.
class DatagramLossTest : public ::testing::TestWithParam<SLossCase>
{
};

// Both sides send a mix of single-fragment and many-fragment messages over a lossy link; every
// message arrives once, whole and in order, and every queued record is given back.
TEST_P(DatagramLossTest, EveryReliableMessageArrivesOnceAndWhole)
{
    const SLossCase& Case = GetParam();
    CDatagramLink Link(Case.m_uiSeed, Case.m_uiLossPpm, LINK_DELAY);
    // Both ends get the limit before anything is queued, so the first message is already cut to
    // it.
    Link.m_Client.m_pManager->m_iLargestFragmentPayload = Case.m_iFragmentPayload;
    Link.m_Server.m_pManager->m_iLargestFragmentPayload = Case.m_iFragmentPayload;
    // Late copies arrive after several later messages were exchanged (a resend tick is 1 s or
    // the measured round trip).
    Link.m_uiDuplicatePpm = Case.m_uiDuplicatePpm;
    Link.m_uiReorderPpm = Case.m_uiReorderPpm;
    // 20 * 7000 = 140000 microseconds, which is ten round trips.
    Link.m_uiLateBy = 20 * LINK_DELAY;
    std::vector<std::string> ToServer;
    std::vector<std::string> ToClient;
    for (int i = 0; i < 12; ++i)
    {
        // Every third message is large: bodies of 4000, 4933, 5866 and 6799 for i = 0, 3, 6 and 9.
        // The others run from 27 (i = 1) to 97 (i = 11), so short and long messages follow each
        // other in the queue.
        const size_t uBody = (i % 3 == 0) ? 4000 + 311 * i : 20 + 7 * i;
        // The numbers differ between messages and between directions (seed 2 gives 200 to 211 one
        // way and 2000 to 2011 the other), so a lost, repeated, swapped or misdirected message
        // shows in the final comparison.
        ToServer.push_back(EventMessageText(Case.m_uiSeed * 100 + i, uBody));
        ToClient.push_back(EventMessageText(Case.m_uiSeed * 1000 + i, uBody / 2 + 5));
    }
    size_t uSentToServer = 0;
    size_t uSentToClient = 0;
    // Messages are queued a few at a time while the conversation runs, as a manager does.
    const bool bDone = Link.RunUntil(
        [&]
        {
            // The condition has a side effect: each evaluation may queue one more message per
            // direction. Below three records a side is topped up, so messages wait behind an
            // unacknowledged one without all being queued at the start.
            if (uSentToServer < ToServer.size() && QueuedRecords(Link.m_Client) < 3)
            {
                SendText(Link.m_Client, ToServer[uSentToServer++]);
            }
            if (uSentToClient < ToClient.size() && QueuedRecords(Link.m_Server) < 3)
            {
                SendText(Link.m_Server, ToClient[uSentToClient++]);
            }
            // Empty queues alone are not enough, since a queue can run empty while texts are still
            // to be sent. Both index checks keep the run going until the last text was queued and
            // acknowledged.
            return uSentToServer == ToServer.size() && uSentToClient == ToClient.size() &&
                   QueuedRecords(Link.m_Client) == 0 && QueuedRecords(Link.m_Server) == 0;
        },
        3600ull * 1000000);
    // The bound is one hour of link time in microseconds. The comparisons below mean nothing for
    // an unfinished conversation, so the test stops here and reports the loss counts.
    ASSERT_TRUE(bDone) << "sent " << Link.m_uiSent << " dropped " << Link.m_uiDropped;
    // The last acknowledgement may overtake late or duplicated copies. They are let in before the
    // comparison, so that a copy dispatched a second time would be seen.
    Link.Settle();
    EXPECT_EQ(ToServer, Link.m_Server.Received());
    EXPECT_EQ(ToClient, Link.m_Client.Received());
    // Guards the case itself: without a single dropped datagram it would pass without having tried
    // any resend.
    if (Case.m_uiLossPpm > 0)
    {
        EXPECT_GT(Link.m_uiDropped, 0u);
    }
    if (Case.m_uiDuplicatePpm > 0)
    {
        EXPECT_GT(Link.m_uiDuplicated, 0u);
    }
    // The managers' pools are counted apart from the contexts' queued messages, so a record leaked
    // there shows even though both queues are empty.
    EXPECT_EQ(0, Link.m_Client.m_pManager->m_Pool.GetInUseCount());
    EXPECT_EQ(0, Link.m_Server.m_pManager->m_Pool.GetInUseCount());
}

// The values are seed, loss, fragment payload, duplicates and reordering. The first case is a
// clean link, the sixth has 30 percent duplicates without loss, and the seventh combines 10
// percent loss with 20 percent duplicates and 20 percent reordering.
INSTANTIATE_TEST_SUITE_P(Links, DatagramLossTest,
                         ::testing::Values(SLossCase{1, 0, 1000}, SLossCase{2, 150000, 1000},
                                           SLossCase{3, 300000, 200}, SLossCase{4, 200000, 0},
                                           SLossCase{5, 100000, 64}, SLossCase{6, 0, 1000, 300000, 0},
                                           SLossCase{7, 100000, 200, 200000, 200000}));

TEST(DatagramMessagesTest, FragmentsCarrySuccessiveSerialsAndWaitForTheirAcknowledgements)
{
    CDatagramLink Link(7, 0, LINK_DELAY);
    Link.m_Client.m_pManager->m_iLargestFragmentPayload = 1200;
    const std::string Text = EventMessageText(77, 4000);
    const size_t uCompressed = CompressText(Text).size();
    // Between 2401 and 3600 compressed bytes at 1200 per fragment give exactly three fragments. If
    // the compressed size ever leaves that range, the test stops here instead of failing on the
    // fragment count.
    ASSERT_GT(uCompressed, 2400u);
    ASSERT_LE(uCompressed, 3600u);
    ASSERT_TRUE(SendText(Link.m_Client, Text));
    // Only the first fragment is out until the server acknowledges it.
    ASSERT_EQ(1u, Link.m_Client.m_pSender->m_Sent.size());
    ASSERT_TRUE(Link.RunUntil([&] { return QueuedRecords(Link.m_Client) == 0; }));
    // Storage holds the packets that the returned pointers refer to, so it has to outlive them. A
    // deque does not move its elements when it grows at the end.
    std::deque<SBinaryPacketFields> Storage;
    std::vector<SBinaryPacketFields*> Fragments = Link.m_Client.SentOfType(ebptMessageFragment, Storage);
    ASSERT_EQ(3u, Fragments.size());
    // The starting serial is not assumed; only the steps of one from it are checked.
    const uint32_t uiFirst = Fragments[0]->m_uiSequenceNumber;
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(uiFirst + i, Fragments[i]->m_uiSequenceNumber);
        EXPECT_EQ(i < 2, (Fragments[i]->m_uiFlags & FRAGMENT_FLAG_MORE_FRAGMENTS) != 0) << i;
        EXPECT_NE(0u, Fragments[i]->m_uiFlags & FRAGMENT_FLAG_SERIAL_VALID);
        // The last fragment carries the remainder: 3000 compressed bytes would leave as 1200, 1200
        // and 600.
        EXPECT_EQ(i < 2 ? 1200 : static_cast<int32_t>(uCompressed) - 2400, Fragments[i]->m_iPayloadLength);
    }
    EXPECT_EQ(std::vector<std::string>{Text}, Link.m_Server.Received());
}

TEST(DatagramMessagesTest, SecondMessageLeavesOnlyAfterTheFirstIsAcknowledged)
{
    CDatagramLink Link(8, 0, LINK_DELAY);
    const std::string First = EventMessageText(1, 50);
    const std::string Second = EventMessageText(2, 60);
    ASSERT_TRUE(SendText(Link.m_Client, First));
    // Succeeds although nothing leaves: the message is only queued, as the single sent datagram
    // and the two records below show.
    ASSERT_TRUE(SendText(Link.m_Client, Second));
    EXPECT_EQ(1u, Link.m_Client.m_pSender->m_Sent.size());
    EXPECT_EQ(2, QueuedRecords(Link.m_Client));
    // The first arrives, the server acknowledges it; only then does the second leave.
    ASSERT_TRUE(Link.RunUntil([&] { return QueuedRecords(Link.m_Client) == 1; }));
    // The run stops at the moment the first acknowledgement arrives. The second message can only
    // just have left and needs another 7000 microseconds, so the server holds the first one alone.
    EXPECT_EQ(std::vector<std::string>{First}, Link.m_Server.Received());
    ASSERT_TRUE(Link.RunUntil([&] { return QueuedRecords(Link.m_Client) == 0; }));
    EXPECT_EQ((std::vector<std::string>{First, Second}), Link.m_Server.Received());
    std::deque<SBinaryPacketFields> Storage;
    // Exactly two fragments also shows that neither message was resent.
    EXPECT_EQ(2u, Link.m_Client.SentOfType(ebptMessageFragment, Storage).size());
}

TEST(DatagramMessagesTest, RepeatedSerialIsAcknowledgedAgainButNotDispatched)
{
    CDatagramLink Link(9, 0, LINK_DELAY);
    SDatagramEnd& Server = Link.m_Server;
    const std::string Text = EventMessageText(3, 40);
    const std::string Payload = CompressText(Text);
    SBinaryPacketFields Packet;
    MakeFragment(Packet, FRAGMENT_FLAG_SERIAL_VALID, 41, 0, Payload);
    EXPECT_TRUE(Server.m_pContext->HandleCompressedMessagePacket(&Packet));
    Link.Settle();
    // The same serial and payload once more, as a peer sends them when the acknowledgement was
    // lost on the way.
    MakeFragment(Packet, FRAGMENT_FLAG_SERIAL_VALID, 41, 0, Payload);
    EXPECT_TRUE(Server.m_pContext->HandleCompressedMessagePacket(&Packet));
    Link.Settle();
    EXPECT_EQ(std::vector<std::string>{Text}, Server.Received());
    EXPECT_EQ(1, Server.Logged("Not processing packet with repeating serial number"));
    std::deque<SBinaryPacketFields> Storage;
    std::vector<SBinaryPacketFields*> Acks = Server.SentOfType(ebptMessageFragment, Storage);
    // The repeat needs an answer of its own. Without it, a peer that missed the first
    // acknowledgement would keep resending and never get to its next message.
    ASSERT_EQ(2u, Acks.size());
    for (SBinaryPacketFields* pAck : Acks)
    {
        // The flags are compared as a whole, not masked: an acknowledgement must not carry a valid
        // serial, or it would ask for an acknowledgement itself.
        EXPECT_EQ(FRAGMENT_FLAG_ACK_VALID, pAck->m_uiFlags);
        EXPECT_EQ(41u, pAck->m_uiAckSerialNumber);
        EXPECT_EQ(0, pAck->m_iPayloadLength);
    }
}

TEST(DatagramMessagesTest, MismatchedAcknowledgementChangesNothing)
{
    CDatagramLink Link(10, 0, LINK_DELAY);
    // Nothing reaches the server: the test plays its part.
    Link.m_Drop = [](int, const std::string&) { return true; };
    SDatagramEnd& Client = Link.m_Client;
    ASSERT_TRUE(SendText(Client, EventMessageText(4, 30)));
    std::deque<SBinaryPacketFields> Storage;
    std::vector<SBinaryPacketFields*> Sent = Client.SentOfType(ebptMessageFragment, Storage);
    ASSERT_EQ(1u, Sent.size());
    const uint32_t uiSerial = Sent[0]->m_uiSequenceNumber;
    // Kept to show later that a wrong acknowledgement is not taken as a round-trip measurement.
    const int64_t iTick = Client.m_pContext->GetResendTick();

    SBinaryPacketFields Ack;
    // A serial five past the only one sent, so it matches nothing in the queue.
    MakeFragment(Ack, FRAGMENT_FLAG_ACK_VALID, 0, uiSerial + 5, std::string());
    EXPECT_TRUE(Client.m_pContext->HandleCompressedMessagePacket(&Ack));
    EXPECT_EQ(1, Client.Logged("Mismatch packet acknowledge number"));
    // The record stays queued, nothing more is sent and the tick is unchanged, so the message can
    // still be acknowledged properly or resent.
    EXPECT_EQ(1, QueuedRecords(Client));
    EXPECT_EQ(1u, Client.m_pSender->m_Sent.size());
    EXPECT_EQ(iTick, Client.m_pContext->GetResendTick());

    // The matching serial releases the record, which shows that the mismatch before it did no
    // harm.
    MakeFragment(Ack, FRAGMENT_FLAG_ACK_VALID, 0, uiSerial, std::string());
    EXPECT_TRUE(Client.m_pContext->HandleCompressedMessagePacket(&Ack));
    EXPECT_EQ(0, QueuedRecords(Client));
    // A bare acknowledgement is not acknowledged in turn.
    Link.Settle();
    EXPECT_EQ(1u, Client.m_pSender->m_Sent.size());
}

TEST(DatagramMessagesTest, FirstAcknowledgementOfAHeadSentOnceSetsTheResendTick)
{
    CDatagramLink Link(11, 0, LINK_DELAY);
    SDatagramEnd& Client = Link.m_Client;
    // One second, the value in use until a round trip has been measured.
    EXPECT_EQ(1000000, Client.m_pContext->GetResendTick());
    ASSERT_TRUE(SendText(Client, EventMessageText(5, 30)));
    ASSERT_TRUE(Link.RunUntil([&] { return QueuedRecords(Client) == 0; }));
    // Out and back on a link of 7 ms each way, the acknowledgement sent at once.
    EXPECT_EQ(static_cast<int64_t>(2 * LINK_DELAY), Client.m_pContext->GetResendTick());
}

TEST(DatagramMessagesTest, AcknowledgementOfAHeadSentTwiceLeavesTheResendTick)
{
    // Counted before the link exists: its end sends a closing message through the drop rule.
    int iFragments = 0;
    CDatagramLink Link(12, 0, LINK_DELAY);
    SDatagramEnd& Client = Link.m_Client;
    // The first send of the fragment is lost; the resend after five ticks gets through.
    Link.m_Drop = [&](int iDirection, const std::string& Datagram)
    { return iDirection == 0 && Datagram[3] == static_cast<char>(ebptMessageFragment) && iFragments++ == 0; };
    // Elapsed time is taken relative to this, so the clock's starting value does not matter.
    const uint64_t uiStart = Link.m_Clock.m_uiNow;
    ASSERT_TRUE(SendText(Client, EventMessageText(6, 30)));
    ASSERT_TRUE(Link.RunUntil([&] { return QueuedRecords(Client) == 0; }));
    // Counts fragments from the client only: the dropped one and its resend.
    EXPECT_EQ(2, iFragments);
    // After two sends it is unclear which of them the acknowledgement answers, so the time is not
    // used as a round trip and the tick keeps its initial value.
    EXPECT_EQ(1000000, Client.m_pContext->GetResendTick());
    // Five resend ticks of 1 s, then the round trip.
    EXPECT_EQ(5 * 1000000 + 2 * LINK_DELAY, Link.m_Clock.m_uiNow - uiStart);
    EXPECT_EQ(1u, Link.m_Server.Received().size());
}

TEST(DatagramMessagesTest, FailedFirstSendIsTriedAgainByTheResendCheck)
{
    CDatagramLink Link(13, 0, LINK_DELAY);
    SDatagramEnd& Client = Link.m_Client;
    // Makes one send fail; the next ones go through.
    Client.m_pSender->m_iFailSends = 1;
    const std::string Text = EventMessageText(7, 30);
    EXPECT_FALSE(SendText(Client, Text));
    EXPECT_EQ(1, Client.Logged("Message packet send failed."));
    // No further call is made for this text. Running the link lets the resend check find the
    // record still queued and send it.
    ASSERT_TRUE(Link.RunUntil([&] { return QueuedRecords(Client) == 0; }));
    EXPECT_EQ(std::vector<std::string>{Text}, Link.m_Server.Received());
}

TEST(DatagramMessagesTest, MessageTooLongForOneDatagramIsGivenUpAndTheNextOneGoes)
{
    CDatagramLink Link(14, 0, LINK_DELAY);
    SDatagramEnd& Client = Link.m_Client;
    // Without fragmenting, the whole compressed message has to fit into one datagram.
    Client.m_pContext->SetFragmentingAllowed(false);
    const std::string Huge = EventMessageText(8, 120000);
    const std::string Small = EventMessageText(9, 40);
    EXPECT_FALSE(SendText(Client, Huge));
    EXPECT_EQ(1, Client.Logged("Compressed Message Packet Allocation Failure"));
    // Unlike a failed send, this releases the record. Only the head of the queue is sent, so a
    // message that can never fit would otherwise block all those behind it.
    EXPECT_EQ(0, QueuedRecords(Client));
    ASSERT_TRUE(SendText(Client, Small));
    ASSERT_TRUE(Link.RunUntil([&] { return QueuedRecords(Client) == 0; }));
    EXPECT_EQ(std::vector<std::string>{Small}, Link.m_Server.Received());
}

struct SPingCase
{
    // Tokens handled first, in this order. Each of them has to be accepted, so only m_uiToken is
    // under test.
    std::vector<uint32_t> m_Before;
    uint32_t m_uiToken;
    bool m_bAccepted;
};

TEST(DatagramMessagesTest, PingTokensAreAcceptedWhenNewerWithWrapAround)
{
    // A larger token is newer. A smaller one passes only when it lies so far below the last that
    // it counts as wrapped: 0x10 after 0xF0000000 and 5 after 0x7FFFFFF0 are accepted, 3 after 7
    // is refused, and so is an equal token. With no ping before, the limit lies between 0x8FFFFFFE
    // and 0x8FFFFFFF.
    const SPingCase Cases[] = {
        {{0x7FFFFFF0u}, 5, true},
        {{7}, 3, false},
        {{7}, 7, false},
        {{7}, 8, true},
        {{}, 0x8FFFFFFEu, true},
        {{}, 0x8FFFFFFFu, false},
        {{}, 0, true},
        {{0x10000000u, 0xF0000000u}, 0x10, true},
    };
    for (const SPingCase& Case : Cases)
    {
        // A new link per case, so neither the last token nor the logged lines carry over.
        CDatagramLink Link(15, 0, LINK_DELAY);
        CMessagingConnectionContext* pContext = Link.m_Server.m_pContext.Get();
        for (uint32_t uiToken : Case.m_Before)
        {
            ASSERT_TRUE(pContext->HandlePing(uiToken));
        }
        EXPECT_EQ(Case.m_bAccepted, pContext->HandlePing(Case.m_uiToken)) << std::hex << Case.m_uiToken;
        EXPECT_EQ(Case.m_bAccepted ? 0 : 1, Link.m_Server.Logged("Invalid ping context token"));
        // The state is 2 for refused tokens as well, even when no ping was accepted before.
        EXPECT_EQ(2, pContext->GetPingState());
    }
}

TEST(DatagramMessagesTest, PingIsAnsweredByAPongWithItsTokenAndTimesTheRoundTrip)
{
    CDatagramLink Link(16, 0, LINK_DELAY);
    ASSERT_TRUE(Link.m_Client.m_pContext->Ping());
    Link.Settle();
    EXPECT_EQ(1, Link.m_iPongs);
    EXPECT_EQ(2, Link.m_Client.m_pContext->GetPingState());
    EXPECT_EQ(0, Link.m_Client.Logged("Invalid pong context token"));
    // Out and back on the link, answered at once: the round trip in microseconds.
    EXPECT_EQ(static_cast<int64_t>(2 * LINK_DELAY), Link.m_Client.m_pContext->GetResendTick());
    EXPECT_EQ(static_cast<int64_t>(2 * LINK_DELAY), Link.m_Client.m_pContext->GetLastRoundTripTime());
    // This token was never sent in a ping, so the pong is refused and logged.
    EXPECT_FALSE(Link.m_Client.m_pContext->HandlePong(12345));
    EXPECT_EQ(1, Link.m_Client.Logged("Invalid pong context token"));
    // A pong repeated later times nothing more.
    Link.m_Clock.m_uiNow += 3 * LINK_DELAY;
    // The token of the first ping of this context. Its pong is still accepted the second time but
    // must not be measured again.
    const uint32_t uiToken = 1;
    EXPECT_TRUE(Link.m_Client.m_pContext->HandlePong(uiToken));
    EXPECT_EQ(static_cast<int64_t>(2 * LINK_DELAY), Link.m_Client.m_pContext->GetResendTick());
}

TEST(DatagramMessagesTest, ReceivedType11WithNothingQueuedSendsAKeepAlive)
{
    CDatagramLink Link(17, 0, LINK_DELAY);
    // One message each way, so that datagrams have gone both ways.
    ASSERT_TRUE(SendText(Link.m_Client, EventMessageText(10, 30)));
    ASSERT_TRUE(SendText(Link.m_Server, EventMessageText(11, 30)));
    ASSERT_TRUE(Link.RunUntil(
        [&] { return QueuedRecords(Link.m_Client) == 0 && QueuedRecords(Link.m_Server) == 0; }));
    Link.Settle();
    std::deque<SBinaryPacketFields> Storage;
    // The server has sent no ping so far, so the one found below comes from the request.
    ASSERT_EQ(0u, Link.m_Server.SentOfType(ebptPing, Storage).size());

    SBinaryPacketFields Request;
    Request.m_bptPacketType = ebptKeepAlive11;
    // The packet is filled in by hand, so its bytes have to be built from the fields before it can
    // be sent.
    ASSERT_TRUE(Request.CreatePacketFromInfo());
    ASSERT_TRUE(Link.m_Client.m_pContext->SendPacketFields(&Request, false));
    Link.Settle();
    // The keep-alive is itself a ping: it carries the server's first token, 1, and the client
    // answers it with a pong.
    std::vector<SBinaryPacketFields*> Pings = Link.m_Server.SentOfType(ebptPing, Storage);
    ASSERT_EQ(1u, Pings.size());
    EXPECT_EQ(1u, Pings[0]->m_uiTransferId);
    EXPECT_EQ(1, Link.m_iPongs);
}

TEST(DatagramMessagesTest, OversizedReassemblyIsDroppedAndTheNextMessageArrives)
{
    CDatagramLink Link(18, 0, LINK_DELAY);
    SDatagramEnd& Server = Link.m_Server;
    const std::string Chunk(60000, 'x');
    // The division rounds down, so the two extra chunks put the total above the limit for certain.
    // A limit of 1000000 would give 16 + 2 chunks, or 1080000 bytes.
    const int iChunks = CMessagingConnectionContext::MAX_REASSEMBLED_MESSAGE_SIZE / 60000 + 2;
    uint32_t uiSerial = 1;
    bool bRefused = false;
    for (int i = 0; i < iChunks; ++i)
    {
        SBinaryPacketFields Packet;
        MakeFragment(Packet, FRAGMENT_FLAG_SERIAL_VALID | FRAGMENT_FLAG_MORE_FRAGMENTS, uiSerial++, 0, Chunk);
        // The handler stands on the left of the or, so it runs for every chunk. With bRefused
        // first, the chunks after the first refusal would be skipped.
        bRefused = !Server.m_pContext->HandleCompressedMessagePacket(&Packet) || bRefused;
    }
    SBinaryPacketFields Last;
    // Without the more-fragments flag this ends the oversized message, so the next fragment starts
    // a new one.
    MakeFragment(Last, FRAGMENT_FLAG_SERIAL_VALID, uiSerial++, 0, Chunk);
    Server.m_pContext->HandleCompressedMessagePacket(&Last);
    EXPECT_TRUE(bRefused);
    // One line for the whole message, however many chunks follow the refused one. What had been
    // collected never reaches decompression, hence no line about that below.
    EXPECT_EQ(1, Server.Logged("Message Buffer Allocation Error"));
    EXPECT_EQ(0, Server.Logged("Message Decompression Failure"));
    EXPECT_LE(Server.m_pContext->GetSecondBuffer()->m_BinaryBlock.GetSize(),
              CMessagingConnectionContext::MAX_REASSEMBLED_MESSAGE_SIZE);

    // The next message, in two fragments, arrives whole.
    const std::string Text = EventMessageText(12, 500);
    const std::string Payload = CompressText(Text);
    const std::string Head = Payload.substr(0, Payload.size() / 2);
    const std::string Tail = Payload.substr(Payload.size() / 2);
    SBinaryPacketFields First;
    // Serials run on from the dropped message. Starting again at 1 would make these fragments look
    // like repeats.
    MakeFragment(First, FRAGMENT_FLAG_SERIAL_VALID | FRAGMENT_FLAG_MORE_FRAGMENTS, uiSerial++, 0, Head);
    EXPECT_TRUE(Server.m_pContext->HandleCompressedMessagePacket(&First));
    SBinaryPacketFields Second;
    MakeFragment(Second, FRAGMENT_FLAG_SERIAL_VALID, uiSerial++, 0, Tail);
    EXPECT_TRUE(Server.m_pContext->HandleCompressedMessagePacket(&Second));
    EXPECT_EQ(std::vector<std::string>{Text}, Server.Received());
    // Every fragment was acknowledged, the dropped ones too, so the peer moves on.
    Link.Settle();
    std::deque<SBinaryPacketFields> Storage;
    std::vector<SBinaryPacketFields*> Acks = Server.SentOfType(ebptMessageFragment, Storage);
    ASSERT_FALSE(Acks.empty());
    // uiSerial was incremented after each use, so the last serial sent is one less.
    EXPECT_EQ(uiSerial - 1, Acks.back()->m_uiAckSerialNumber);
}

// A message in ten fragments (more than the reading blocks keep between messages) with a serial-less
// message, a raw type-13 message or a bare acknowledgement handled between any two of them: the
// collected fragments survive, and every message arrives whole.
TEST(DatagramMessagesTest, FragmentsBeingCollectedSurviveMessagesHandledBetweenThem)
{
    const std::string Text = EventMessageText(22, 40000);
    const std::string Payload = CompressText(Text);
    constexpr size_t FRAGMENTS = 10;
    // Rounded up, so ten pieces cover the payload: 30005 bytes would give nine pieces of 3001 and
    // a last one of 2996.
    const size_t uPiece = (Payload.size() + FRAGMENTS - 1) / FRAGMENTS;
    // The test only means something if the collected data outgrows what a reading block keeps
    // between messages.
    ASSERT_GT(Payload.size(), static_cast<size_t>(RETAINED_READING_BLOCK_SIZE));
    const std::string Small = EventMessageText(23, 40);
    const std::string SmallPayload = CompressText(Small);
    enum class EBetween
    {
        SerialLess,
        Raw,
        Acknowledgement
    };
    for (const EBetween eBetween : {EBetween::SerialLess, EBetween::Raw, EBetween::Acknowledgement})
    {
        // Runs from 1 to 9, so at least one fragment is already collected and at least one is
        // still to come when the other message is handled.
        for (size_t uAfter = 1; uAfter < FRAGMENTS; ++uAfter)
        {
            SCOPED_TRACE(std::to_string(static_cast<int>(eBetween)) + " after fragment " +
                         std::to_string(uAfter));
            CDatagramLink Link(24, 0, LINK_DELAY);
            SDatagramEnd& Server = Link.m_Server;
            uint32_t uiSerial = 1;
            for (size_t i = 0; i < FRAGMENTS; ++i)
            {
                if (i == uAfter)
                {
                    SBinaryPacketFields Between;
                    switch (eBetween)
                    {
                        case EBetween::SerialLess:
                            // No flags at all: the message has neither a serial nor an
                            // acknowledgement, and must not disturb the serial expected next.
                            MakeFragment(Between, 0, 0, 0, SmallPayload);
                            EXPECT_TRUE(Server.m_pContext->HandleCompressedMessagePacket(&Between));
                            break;
                        case EBetween::Raw:
                            // Goes straight to the handler for compressed data, without packet
                            // fields around it.
                            EXPECT_TRUE(Server.m_pContext->HandleExternalCompressedMessage(
                                reinterpret_cast<const uint8_t*>(SmallPayload.data()),
                                static_cast<int32_t>(SmallPayload.size())));
                            break;
                        case EBetween::Acknowledgement:
                            MakeFragment(Between, FRAGMENT_FLAG_ACK_VALID, 0, 0, std::string());
                            // Nothing is queued on the server that this could match, so its result
                            // is left open; only its effect on the collected fragments counts.
                            Server.m_pContext->HandleCompressedMessagePacket(&Between);
                            break;
                    }
                }
                // substr stops at the end of the payload, so the last piece may be shorter. The
                // string lives until the handler below has returned.
                const std::string Piece = Payload.substr(i * uPiece, uPiece);
                const bool bLast = i + 1 == FRAGMENTS;
                SBinaryPacketFields Fragment;
                MakeFragment(Fragment,
                             FRAGMENT_FLAG_SERIAL_VALID | (bLast ? 0 : FRAGMENT_FLAG_MORE_FRAGMENTS),
                             uiSerial++, 0, Piece);
                EXPECT_TRUE(Server.m_pContext->HandleCompressedMessagePacket(&Fragment));
            }
            // The small message is complete while the fragments are still being collected, so it
            // is dispatched first. An acknowledgement dispatches nothing.
            const std::vector<std::string> Expected = eBetween == EBetween::Acknowledgement
                                                          ? std::vector<std::string>{Text}
                                                          : std::vector<std::string>{Small, Text};
            EXPECT_EQ(Expected, Server.Received());
            EXPECT_EQ(0, Server.Logged("Message Decompression Failure"));
        }
    }
}

TEST(DatagramMessagesTest, RawMessagePacketIsDispatchedWithoutAcknowledgement)
{
    CDatagramLink Link(19, 0, LINK_DELAY);
    const std::string Text = EventMessageText(13, 40);
    // Flags of 0 replace the helper's default, and the message then goes out without asking for an
    // acknowledgement.
    ASSERT_TRUE(SendText(Link.m_Client, Text, 0));
    Link.Settle();
    EXPECT_EQ(std::vector<std::string>{Text}, Link.m_Server.Received());
    EXPECT_TRUE(Link.m_Server.m_pSender->m_Sent.empty());
}

// A UDP socket of the test's own on loopback.
class CPlainUdpSocket
{
public:
    CPlainUdpSocket()
    {
        m_iSocket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the system picks a free one and test runs side by side
        // do not collide.
        bind(m_iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
        socklen_t uiLength = sizeof(Address);
        // Reads back the port that was picked; ntohs turns it into host order for SetTarget.
        getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&Address), &uiLength);
        m_iPort = ntohs(Address.sin_port);
    }
    ~CPlainUdpSocket() { close(m_iSocket); }
    // One datagram, or empty after the time-out.
    std::string Receive(int iMilliseconds = 5000)
    {
        pollfd Poll{m_iSocket, POLLIN, 0};
        // poll gives 1 when the socket is ready, 0 on time-out and -1 on failure; the last two
        // both return an empty string.
        if (poll(&Poll, 1, iMilliseconds) != 1)
            return std::string();
        // Larger than the 65535 bytes a UDP datagram can have at most, so recv cannot cut one
        // short.
        std::string Buffer(70000, '\0');
        long lLength = recv(m_iSocket, Buffer.data(), Buffer.size(), 0);
        Buffer.resize(lLength > 0 ? static_cast<size_t>(lLength) : 0);
        return Buffer;
    }
    // A time-out of zero only looks and does not wait.
    bool HasMore()
    {
        pollfd Poll{m_iSocket, POLLIN, 0};
        return poll(&Poll, 1, 0) == 1;
    }
    int m_iSocket;
    int m_iPort = 0;
};

TEST(DatagramMessagesTest, PayloadSentByReferenceLeavesWithItsDataInOneDatagram)
{
    CPlainUdpSocket Peer;
    CStickyPtr<AutoDeleteThreadObjectImpl<CDatagramSender>> Sender(
        new AutoDeleteThreadObjectImpl<CDatagramSender>());
    ASSERT_TRUE(Sender->OpenOwnSocket());
    ASSERT_TRUE(Sender->SetTarget("127.0.0.1", false, false, Peer.m_iPort));

    CDatagramLink Link(20, 0, LINK_DELAY);
    SDatagramEnd& Client = Link.m_Client;
    // Replaces the link's own sender, so the datagram goes through a real socket. The link only
    // supplies the context here.
    Client.m_pContext->SetPacketSender(Sender.Get());
    Client.m_pContext->SetSendCopyOptions(SEND_QUEUED_BY_REFERENCE);
    const std::string Text = EventMessageText(14, 300);
    ASSERT_TRUE(SendText(Client, Text));

    const std::string Datagram = Peer.Receive();
    ASSERT_FALSE(Datagram.empty());
    // Header and payload lie in separate memory when sent by reference. A second datagram waiting
    // here would mean that they left apart.
    EXPECT_FALSE(Peer.HasMore());
    SBinaryPacketFields Packet;
    ASSERT_EQ(eppValid, Packet.Parse(reinterpret_cast<const uint8_t*>(Datagram.data()),
                                     static_cast<int32_t>(Datagram.size())));
    EXPECT_EQ(ebptMessageFragment, Packet.m_bptPacketType);
    const std::string Payload(reinterpret_cast<const char*>(Packet.m_pPayloadPtr),
                              static_cast<size_t>(Packet.m_iPayloadLength));
    // Compares the bytes that arrived with a fresh compression of the text, so a wrong address or
    // length in the send would show.
    EXPECT_EQ(CompressText(Text), Payload);
    EXPECT_EQ(1, Client.m_pContext->GetDatagramsSent());
    // Link is destroyed before Sender, and its end sends a closing message, so the context is
    // detached from the real socket first.
    Client.m_pContext->DisconnectPacketSender();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
