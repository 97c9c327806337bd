// The event, monitor, maintenance, configuration, rules, extension and identification records across
// real connection contexts: one context frames and compresses each record over an in-memory
// connection, a second context detects the format, reads the frames and hands each message with its
// payload to the manager's handler for its element, and every record reads back field by field.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/context/MessagingConnectionContext.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/protocol/MonitorRecordBatches.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CFakeConnectionObject;
using test::CRecordBatch;
using test::CStandInManagerObject;
using CContextObject = AutoDeleteThreadObjectImpl<CMessagingConnectionContext>;

class RecordsOverContextTest : public ::testing::Test
{
protected:
    RecordsOverContextTest()
        : m_pManager(new CStandInManagerObject())
        , m_pSenderConnection(new CFakeConnectionObject())
        , m_pReceiverConnection(new CFakeConnectionObject())
        , m_pSender(new CContextObject())
        , m_pReceiver(new CContextObject())
    {
        m_pSender->SetProtocolManager(m_pManager.Get());
        m_pReceiver->SetProtocolManager(m_pManager.Get());
        m_pSender->SetTransportProtocol(etpTCP);
        m_pSender->StartTcpClientProtocol(m_pManager.Get(), m_pSenderConnection.Get(), false, nullptr,
                                          nullptr, 0, false, nullptr, nullptr, ecfTvxBin, false);
        m_pReceiver->StartTcpClientProtocol(m_pManager.Get(), m_pReceiverConnection.Get(), true, nullptr,
                                            nullptr, 0, false, nullptr, nullptr, ecfUnknown, false);
        m_pManager->m_iAttachmentRequest = 4096;
    }
    ~RecordsOverContextTest() override
    {
        m_pSender->Disconnect();
        m_pReceiver->Disconnect();
    }

    CStickyPtr<CStandInManagerObject> m_pManager;
    CStickyPtr<CFakeConnectionObject> m_pSenderConnection;
    CStickyPtr<CFakeConnectionObject> m_pReceiverConnection;
    CStickyPtr<CContextObject> m_pSender;
    CStickyPtr<CContextObject> m_pReceiver;
};

TEST_F(RecordsOverContextTest, EveryRecordArrivesAtItsHandlerFieldByField)
{
    std::vector<std::unique_ptr<CRecordBatch>> Batches = test::MakeMonitorRecordBatches();
    std::string sAttachments;
    size_t uiCount = 0;
    for (const auto& pBatch : Batches)
    {
        for (size_t i = 0; i < pBatch->Count(); ++i)
            ASSERT_TRUE(m_pSender->SendXmlMessage(pBatch->Record(i), 0)) << pBatch->Handler() << " " << i;
        sAttachments += pBatch->Attachments();
        uiCount += pBatch->Count();
    }
    // The receiver sees the bytes in small pieces, as a network would hand them over.
    m_pReceiverConnection->m_iChunk = 1000;
    m_pReceiverConnection->Feed(m_pSenderConnection->Output());
    for (int iPass = 0; iPass < 100000 && m_pReceiverConnection->Unread() > 0; ++iPass)
        ASSERT_TRUE(m_pReceiver->Conversation());
    ASSERT_EQ(m_pReceiverConnection->Unread(), 0u);
    EXPECT_TRUE(m_pReceiver->Conversation());
    EXPECT_EQ(ecfTvxBin, m_pReceiver->GetConnectionFormat());

    const std::vector<test::SHandledElement> Handled = m_pManager->Handled();
    ASSERT_EQ(Handled.size(), uiCount);
    size_t uiHandled = 0;
    for (const auto& pBatch : Batches)
    {
        for (size_t i = 0; i < pBatch->Count(); ++i, ++uiHandled)
        {
            EXPECT_EQ(Handled[uiHandled].m_Handler, pBatch->Handler()) << uiHandled;
            EXPECT_EQ(pBatch->Check(i, Handled[uiHandled].m_Message), "") << pBatch->Handler() << " " << i;
        }
    }
    // The payloads came behind their texts, in order, and nothing else did.
    EXPECT_EQ(m_pManager->m_Attachment, sAttachments);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
