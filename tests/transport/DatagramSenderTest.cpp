/*
 * Exercises a datagram sender over real loopback sockets. Most tests set a target, send, and
 * compare up to three views of the outcome: the returned count, the report given to the transport
 * handler, and the bytes a plain UDP peer receives. The handler is read right after the send with
 * no poll pass between, so reports must arrive before the call returns. Failures follow the same
 * route: the count leaves out what was not sent, and the handler hears an error code.
 */
#include "transport/DatagramSender.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "foundation/StickyPtr.h"
#include "tests/transport/DatagramTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CNameServiceFilesScope;
using test::CRecordingTransportHandler;
using test::CTemporaryFolder;
using test::CUdpPeer;
using test::SPolledProvider;

class DatagramSenderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Sender = m_Net.m_Provider.CreateDatagramSender();
        ASSERT_TRUE(m_Sender);
    }
    // Also runs after the test that has already disconnected the sender, so it relies on a second
    // Disconnect being accepted.
    void TearDown() override { m_Sender->Disconnect(); }

    // Declared before the sender, so it is destroyed after it: members go in reverse order.
    SPolledProvider m_Net;
    CStickyPtr<IPacketsSender> m_Sender;
    CRecordingTransportHandler m_Handler;
    CUdpPeer m_Peer;
};

TEST_F(DatagramSenderTest, OwnSocketSendsFromItsPortAndReportsAtOnce)
{
    // The sender has a port before any target is set; only the target makes it valid.
    EXPECT_GT(m_Sender->GetPort(), 0);
    EXPECT_FALSE(m_Sender->IsValid());
    ASSERT_TRUE(m_Sender->SetTarget("127.0.0.1", false, false, m_Peer.GetPort()));
    EXPECT_TRUE(m_Sender->IsValid());
    EXPECT_STREQ("127.0.0.1", m_Sender->GetTargetAddress());
    const char Data[] = "abc";
    EXPECT_EQ(3, m_Sender->Send(Data, 3, &m_Handler, 0));
    ASSERT_EQ(1u, m_Handler.m_Reports.size());
    // Compares addresses, not text: the handler gets the caller's own block back.
    EXPECT_EQ(Data, m_Handler.m_Reports[0].m_pBlock);
    EXPECT_EQ(3, m_Handler.m_Reports[0].m_iLength);
    EXPECT_EQ(0, m_Handler.m_Reports[0].m_iResult);
    std::string Bytes;
    int iFrom = 0;
    ASSERT_TRUE(m_Peer.Receive(&Bytes, &iFrom));
    EXPECT_EQ("abc", Bytes);
    EXPECT_EQ(m_Sender->GetPort(), iFrom);
}

TEST_F(DatagramSenderTest, UnknownTargetSendsNothingAndReports797)
{
    struct SCase
    {
        const char* m_szHost;
        bool m_bResolution;
        // An int, so that 70000 reaches SetTarget whole; a 16-bit field would turn it into 4464.
        int m_iPort;
    };
    // A name without resolution; a dotted target on a port that does not fit the field.
    for (const SCase& Case : {SCase{"camera.example", false, 5000}, SCase{"127.0.0.1", false, 0},
                              SCase{"127.0.0.1", false, 70000}, SCase{"", true, 5000}})
    {
        SCOPED_TRACE(Case.m_szHost);
        // Reports accumulate in the shared handler, so without this the count of one would fail
        // from the second case on.
        m_Handler.m_Reports.clear();
        EXPECT_FALSE(m_Sender->SetTarget(Case.m_szHost, Case.m_bResolution, false, Case.m_iPort));
        EXPECT_FALSE(m_Sender->IsValid());
        EXPECT_EQ(0, m_Sender->Send("x", 1, &m_Handler, 0));
        ASSERT_EQ(1u, m_Handler.m_Reports.size());
        EXPECT_EQ(IPacketsSender::RESULT_TARGET_UNKNOWN, m_Handler.m_Reports[0].m_iResult);
    }
}

TEST_F(DatagramSenderTest, TooLargeDatagramReportsTheSystemError)
{
    ASSERT_TRUE(m_Sender->SetTarget("127.0.0.1", false, false, m_Peer.GetPort()));
    // One IPv4 UDP datagram carries at most 65535 - 20 - 8 = 65507 bytes.
    std::string Big(70000, 'b');
    EXPECT_EQ(0, m_Sender->Send(Big.data(), static_cast<int>(Big.size()), &m_Handler, 0));
    ASSERT_EQ(1u, m_Handler.m_Reports.size());
    EXPECT_EQ(EMSGSIZE, m_Handler.m_Reports[0].m_iResult);
}

TEST_F(DatagramSenderTest, BatchLeavesInOrderAndStopsAtTheFirstFailure)
{
    ASSERT_TRUE(m_Sender->SetTarget("127.0.0.1", false, false, m_Peer.GetPort()));
    // The fourth does not fit a datagram: three leave, it hears why, the rest are not sent.
    const std::string Texts[] = {"one", "two", "three", std::string(70000, 'x'), "five", "six"};
    // One handler per datagram shows which of them was reported, which a shared one would not.
    CRecordingTransportHandler aHandlers[6];
    SOutgoingDatagram aDatagrams[6];
    for (int i = 0; i < 6; ++i)
        aDatagrams[i] = SOutgoingDatagram{Texts[i].data(), static_cast<int>(Texts[i].size()), &aHandlers[i]};
    EXPECT_EQ(3, m_Sender->SendBatch(aDatagrams, 3));
    // The count is also the index of the datagram that failed: 3 sent, so aDatagrams[3] is the one
    // with the error.
    EXPECT_EQ(3, m_Sender->SendBatch(aDatagrams, 6));
    for (int i = 0; i < 3; ++i)
    {
        // Two reports, one from each batch call; index 1 below is the second call's.
        ASSERT_EQ(2u, aHandlers[i].m_Reports.size());
        EXPECT_EQ(Texts[i].data(), aHandlers[i].m_Reports[1].m_pBlock);
        EXPECT_EQ(static_cast<int>(Texts[i].size()), aHandlers[i].m_Reports[1].m_iLength);
        EXPECT_EQ(0, aHandlers[i].m_Reports[1].m_iResult);
    }
    ASSERT_EQ(1u, aHandlers[3].m_Reports.size());
    EXPECT_EQ(EMSGSIZE, aHandlers[3].m_Reports[0].m_iResult);
    EXPECT_TRUE(aHandlers[4].m_Reports.empty());
    EXPECT_TRUE(aHandlers[5].m_Reports.empty());
    // Both calls sent the same three texts, so six datagrams wait in the peer, in call order.
    for (int iRound = 0; iRound < 2; ++iRound)
        for (int i = 0; i < 3; ++i)
        {
            std::string Bytes;
            ASSERT_TRUE(m_Peer.Receive(&Bytes));
            EXPECT_EQ(Texts[i], Bytes);
        }
    std::string Extra;
    // A short wait, since the expected outcome is that nothing more comes and the full time is
    // spent.
    EXPECT_FALSE(m_Peer.Receive(&Extra, nullptr, 50));
}

TEST_F(DatagramSenderTest, BatchToAnUnknownTargetReportsTheFirstAndSendsNothing)
{
    EXPECT_FALSE(m_Sender->SetTarget("camera.example", false, false, 5000));
    CRecordingTransportHandler aHandlers[2];
    const SOutgoingDatagram aDatagrams[2] = {{"a", 1, &aHandlers[0]}, {"b", 1, &aHandlers[1]}};
    EXPECT_EQ(0, m_Sender->SendBatch(aDatagrams, 2));
    ASSERT_EQ(1u, aHandlers[0].m_Reports.size());
    EXPECT_EQ(IPacketsSender::RESULT_TARGET_UNKNOWN, aHandlers[0].m_Reports[0].m_iResult);
    // A batch stops at its first failure, so later handlers hear nothing; callers must go by the
    // returned count.
    EXPECT_TRUE(aHandlers[1].m_Reports.empty());
}

TEST_F(DatagramSenderTest, TrailingPartsLeaveInTheSameDatagram)
{
    ASSERT_TRUE(m_Sender->SetTarget("127.0.0.1", false, false, m_Peer.GetPort()));
    const std::string Payload(3000, 'p');
    SDatagramParts Parts;
    ASSERT_TRUE(Parts.Add("-mid-", 5));
    ASSERT_TRUE(Parts.Add(Payload.data(), static_cast<int32_t>(Payload.size())));
    // A null part is accepted when its length is 0 and adds nothing to the total; null with a
    // length is refused in the next test.
    ASSERT_TRUE(Parts.Add(nullptr, 0));
    EXPECT_EQ(3 + 5 + 3000, m_Sender->Send("hdr", 3, &m_Handler, &Parts));
    ASSERT_EQ(1u, m_Handler.m_Reports.size());
    EXPECT_EQ(0, m_Handler.m_Reports[0].m_iResult);
    EXPECT_EQ(3008, m_Handler.m_Reports[0].m_iLength);
    std::string Bytes;
    // A single receive yields all 3008 bytes, which shows the parts were not sent as separate
    // datagrams.
    ASSERT_TRUE(m_Peer.Receive(&Bytes));
    EXPECT_EQ("hdr-mid-" + Payload, Bytes);
}

TEST_F(DatagramSenderTest, PartsThatCannotFormADatagramSendNothing)
{
    ASSERT_TRUE(m_Sender->SetTarget("127.0.0.1", false, false, m_Peer.GetPort()));
    SDatagramParts Negative;
    // Add's result is not checked for these two; what counts is that Send then reports EINVAL and
    // sends nothing, not even the header.
    Negative.Add("x", -1);
    SDatagramParts Missing;
    Missing.Add(nullptr, 4);
    SDatagramParts Full;
    for (int i = 0; i < SDatagramParts::MAX_PARTS; ++i)
        EXPECT_TRUE(Full.Add("x", 1));
    EXPECT_FALSE(Full.Add("x", 1));
    // The refused part leaves the count at the maximum.
    EXPECT_EQ(SDatagramParts::MAX_PARTS, Full.m_iCount);
    for (const SDatagramParts* pParts : {&Negative, &Missing})
    {
        m_Handler.m_Reports.clear();
        EXPECT_EQ(0, m_Sender->Send("hdr", 3, &m_Handler, pParts));
        ASSERT_EQ(1u, m_Handler.m_Reports.size());
        EXPECT_EQ(EINVAL, m_Handler.m_Reports[0].m_iResult);
    }
    // A datagram larger than UDP allows fails as a whole, parts included.
    const std::string Big(40000, 'b');
    SDatagramParts TooLarge;
    TooLarge.Add(Big.data(), static_cast<int32_t>(Big.size()));
    m_Handler.m_Reports.clear();
    // Each half would fit alone; together they make 80000 bytes, above the 65507 limit.
    EXPECT_EQ(0, m_Sender->Send(Big.data(), static_cast<int>(Big.size()), &m_Handler, &TooLarge));
    ASSERT_EQ(1u, m_Handler.m_Reports.size());
    EXPECT_EQ(EMSGSIZE, m_Handler.m_Reports[0].m_iResult);
    EXPECT_EQ(3, m_Sender->Send("end", 3, nullptr, nullptr));
    std::string Bytes;
    ASSERT_TRUE(m_Peer.Receive(&Bytes));
    // The first datagram the peer sees is this one, so none of the failed sends above let anything
    // out.
    EXPECT_EQ("end", Bytes);
}

TEST_F(DatagramSenderTest, HostNameResolvesThroughTheHostsFile)
{
    CTemporaryFolder Folder;
    // Declared after the folder, so the previous paths are restored before the files are removed.
    CNameServiceFilesScope Files(Folder.Write("hosts", "127.0.0.1 peer.local\n"),
                                 Folder.Write("resolv.conf", ""));
    ASSERT_TRUE(m_Sender->SetTarget("peer.local", true, false, m_Peer.GetPort()));
    // The sender reports the resolved address, not the name it was given.
    EXPECT_STREQ("127.0.0.1", m_Sender->GetTargetAddress());
    EXPECT_EQ(2, m_Sender->Send("hi", 2, nullptr, 0));
    std::string Bytes;
    ASSERT_TRUE(m_Peer.Receive(&Bytes));
    EXPECT_EQ("hi", Bytes);
}

TEST_F(DatagramSenderTest, DisconnectedSenderIsNotValid)
{
    ASSERT_TRUE(m_Sender->SetTarget("127.0.0.1", false, false, m_Peer.GetPort()));
    m_Sender->Disconnect();
    EXPECT_FALSE(m_Sender->IsValid());
    EXPECT_EQ(0, m_Sender->GetPort());
    EXPECT_EQ(0, m_Sender->Send("x", 1, &m_Handler, 0));
    ASSERT_EQ(1u, m_Handler.m_Reports.size());
    // Only failure is required here, not a particular code.
    EXPECT_NE(0, m_Handler.m_Reports[0].m_iResult);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
