// Device records across a real connection context: commands of every type (with their binary
// payloads) and full device statuses are framed by a sending context, cross loopback TCP into a
// context of a polling server that detects the format and dispatches them, and are read back from
// the dispatched messages field by field.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/ContextLoopbackServer.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/protocol/RecordBatches.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CContextLoopbackServer;
using test::CFakeConnectionObject;
using test::CRecordBatch;
using test::CStandInManagerObject;
using test::SHandledElement;
using CContextObject = AutoDeleteThreadObjectImpl<CMessagingConnectionContext>;

// Writes all bytes to 127.0.0.1:iPort through a plain socket and closes it; false on any failure.
bool SendOverLoopback(int iPort, const std::string& Bytes)
{
    const int iSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (iSocket < 0)
        return false;
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<uint16_t>(iPort));
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bResult = connect(iSocket, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) == 0;
    size_t uiSent = 0;
    while (bResult && uiSent < Bytes.size())
    {
        const ssize_t iCount = send(iSocket, Bytes.data() + uiSent, Bytes.size() - uiSent, MSG_NOSIGNAL);
        bResult = iCount > 0;
        if (bResult)
            uiSent += static_cast<size_t>(iCount);
    }
    close(iSocket);
    return bResult;
}

class RecordsAcrossContextTest : public ::testing::Test
{
protected:
    RecordsAcrossContextTest()
        : m_pLogger(new CRecordingLoggerObject(ellInformation))
        , m_pManager(new CStandInManagerObject())
        , m_Server(m_pManager.Get(), m_pLogger.Get())
        , m_pOutgoing(new CFakeConnectionObject())
        , m_pSender(new CContextObject())
    {
        // The sending context frames what it is given; its connection only collects the bytes.
        m_pSender->SetLogger(m_pLogger.Get());
        m_pSender->SetProtocolManager(m_pManager.Get());
        m_pSender->SetTransportProtocol(etpTCP);
        // Every handled message is kept whole; the stand-in reads the attachment behind its text.
        m_pManager->m_iAttachmentRequest = 1024;
        m_pManager->SetOnElement(
            [this](CMessagingConnectionContext*, const SHandledElement& Element)
            {
                std::lock_guard<std::mutex> Guard(m_Mutex);
                m_Received.push_back(Element);
            });
    }
    ~RecordsAcrossContextTest() override
    {
        m_Server.Stop();
        m_pSender->Disconnect();
    }

    // Sends the batch through the sending context and the framed bytes to a server conversation,
    // waits (bounded) for every message to be handled, and checks each one.
    void Carry(CRecordBatch& Batch, int32_t iFormat)
    {
        m_pSender->StartTcpClientProtocol(m_pManager.Get(), m_pOutgoing.Get(), false, nullptr, nullptr, 0,
                                          false, m_pLogger.Get(), nullptr, iFormat, false);
        for (size_t i = 0; i < Batch.Count(); ++i)
            ASSERT_TRUE(m_pSender->SendXmlMessage(Batch.Record(i), 0)) << i;
        const int iPort = m_Server.Start();
        ASSERT_NE(0, iPort);
        ASSERT_TRUE(SendOverLoopback(iPort, m_pOutgoing->Output()));
        for (int iTry = 0; iTry < 2000 && Received().size() < Batch.Count(); ++iTry)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m_Server.Stop();

        const std::vector<SHandledElement> Handled = Received();
        ASSERT_EQ(Batch.Count(), Handled.size());
        for (size_t i = 0; i < Handled.size(); ++i)
        {
            EXPECT_EQ(Batch.Handler(), Handled[i].m_Handler) << i;
            EXPECT_EQ("", Batch.Check(i, Handled[i].m_Message)) << i;
        }
        // Payloads came behind their texts, in order, and nothing else did.
        EXPECT_EQ(Batch.Attachments(), m_pManager->m_Attachment);
        auto Contexts = m_Server.Contexts();
        ASSERT_EQ(1u, Contexts.size());
        EXPECT_EQ(iFormat, Contexts[0]->GetConnectionFormat());
    }
    std::vector<SHandledElement> Received()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Received;
    }

    CStickyPtr<CRecordingLoggerObject> m_pLogger;
    CStickyPtr<CStandInManagerObject> m_pManager;
    CContextLoopbackServer m_Server;
    CStickyPtr<CFakeConnectionObject> m_pOutgoing;
    CStickyPtr<CContextObject> m_pSender;
    std::mutex m_Mutex;
    std::vector<SHandledElement> m_Received;
};

// Framed messages: the payloads of the commands that carry one travel behind their texts.
TEST_F(RecordsAcrossContextTest, CommandsOfEveryTypeArriveFieldByField)
{
    const std::unique_ptr<CRecordBatch> Batch = test::MakeCommandBatch();
    EXPECT_EQ(114u, Batch->Count());
    EXPECT_EQ(11u, Batch->Attachments().size());
    Carry(*Batch, ecfTvxBin);
}

TEST_F(RecordsAcrossContextTest, FullDeviceStatusesArriveEqualFramed)
{
    const std::unique_ptr<CRecordBatch> Batch = test::MakeStatusBatch();
    Carry(*Batch, ecfTvxBin);
}

// Plain XML text, which has no room for payloads.
TEST_F(RecordsAcrossContextTest, FullDeviceStatusesArriveEqualAsXmlText)
{
    const std::unique_ptr<CRecordBatch> Batch = test::MakeStatusBatch();
    Carry(*Batch, ecfTvxXml);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
