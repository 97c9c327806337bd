// The connection context over loopback TCP against a peer written in Python (socket, struct and
// zlib), which frames, compresses and decodes on its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/ContextLoopbackServer.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/protocol/ScriptRunner.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CContextLoopbackServer;
using test::CStandInManagerObject;
using test::CTestRecord;
using test::SHandledElement;

class MessagingConnectionContextPeerTest : public ::testing::Test
{
protected:
    MessagingConnectionContextPeerTest()
        : m_pLogger(new CRecordingLoggerObject(ellInformation))
        , m_pManager(new CStandInManagerObject())
        , m_Server(m_pManager.Get(), m_pLogger.Get())
    {
    }

    // Returns what the script printed. The port and the scenario name go over on its command line,
    // and the call blocks until the script has ended; only then is the server stopped.
    std::string RunPeer(const char* szScenario)
    {
        int iPort = m_Server.Start();
        // An ASSERT cannot stand in a function that returns a value, so a failed start is noted
        // here and the script still runs.
        EXPECT_NE(0, iPort);
        std::string Output =
            test::RunPython(std::string(TVX_SOURCE_DIR) + "/tests/protocol/context_peer.py " +
                            std::to_string(iPort) + " " + szScenario);
        m_Server.Stop();
        return Output;
    }
    std::vector<std::string> Handlers()
    {
        std::vector<std::string> Names;
        for (const SHandledElement& Element : m_pManager->Handled())
            Names.push_back(Element.m_Handler);
        return Names;
    }

    // The order matters: m_Server is built from the two pointers above it and is destroyed before
    // them.
    CStickyPtr<CRecordingLoggerObject> m_pLogger;
    CStickyPtr<CStandInManagerObject> m_pManager;
    CContextLoopbackServer m_Server;
};

TEST_F(MessagingConnectionContextPeerTest, FramedTrafficRepliesAndAnOversizedFrame)
{
    // The peer identifying itself is answered with a compressed message and a pool packet.
    m_pManager->SetOnElement(
        [this](CMessagingConnectionContext* pContext, const SHandledElement& Element)
        {
            // The status and event elements of the same run pass here unanswered, so the peer gets
            // one command and one packet.
            if (Element.m_Element != L"tvx:MonitorIdentification")
                return;
            pContext->SetTransportProtocol(etpTCP);
            CTestRecord Reply(L"tvx:MonitorCommand", 4, L"welcome");
            EXPECT_TRUE(pContext->SendXmlMessage(Reply, 0));
            SBinaryPacketFields* pPacket = m_pManager->AllocateBinaryPacket(ebptSatellitesCount);
            ASSERT_NE(nullptr, pPacket);
            ASSERT_TRUE(pPacket->CreateSatellitesCountPacket(42, 7));
            // One pending send with eppsSendOnce lets the packet go back to the pool after this
            // send, which the in-use count of 0 at the end confirms.
            pPacket->m_iPendingSends = 1;
            pPacket->m_ppsPoolStatus = eppsSendOnce;
            EXPECT_TRUE(pContext->SendPacketWithHandler(pPacket, pPacket, false));
        });
    std::string Output = RunPeer("traffic");

    EXPECT_NE(std::string::npos, Output.find("frame zxml <tvx:Message")) << Output;
    EXPECT_NE(std::string::npos, Output.find("tvx:Type=\"4\">welcome</tvx:MonitorCommand>")) << Output;
    EXPECT_NE(std::string::npos, Output.find("frame packet type=27 device=42 satellites=7 payload=-"))
        << Output;
    EXPECT_NE(std::string::npos, Output.find("\nclosed")) << Output;

    std::vector<std::string> Packets = m_pManager->Packets();
    ASSERT_EQ(2u, Packets.size());
    // The fourth byte of a packet, behind the letters TVX, is its type; 27 is the satellites
    // count, the same type the peer prints for the reply.
    EXPECT_EQ(27, Packets[0][3]);
    EXPECT_EQ(20, Packets[1][3]);
    EXPECT_EQ((std::vector<std::string>{"HandleCaptureDeviceStatusMessage",
                                        "HandleMonitorIdentificationMessage", "HandleCaptureDeviceEvent"}),
              Handlers());
    auto Contexts = m_Server.Contexts();
    ASSERT_EQ(1u, Contexts.size());
    // The oversized frame is counted once, and the main buffer stays below 64 KiB, so the
    // announced length was not allocated.
    EXPECT_EQ(1, Contexts[0]->GetOversizedFrames());
    EXPECT_LT(Contexts[0]->GetMainBuffer()->m_BinaryBlock.GetSize(), 64 * 1024);
    EXPECT_EQ(0, m_pManager->m_Pool.GetInUseCount());
}

TEST_F(MessagingConnectionContextPeerTest, XmlTextWithoutFrames)
{
    m_pManager->SetOnElement(
        [](CMessagingConnectionContext* pContext, const SHandledElement& Element)
        {
            // Only the event is answered, so the status message that follows it brings no second
            // reply.
            if (Element.m_Element != L"tvx:CaptureDeviceEvent")
                return;
            CTestRecord Reply(L"tvx:MonitorCommand", 5, L"seen");
            EXPECT_TRUE(pContext->SendXmlMessage(Reply, 0));
        });
    std::string Output = RunPeer("xmltext");
    EXPECT_NE(std::string::npos, Output.find("text <tvx:Message")) << Output;
    EXPECT_NE(std::string::npos, Output.find(">seen</tvx:MonitorCommand></tvx:Message>")) << Output;
    EXPECT_EQ((std::vector<std::string>{"HandleCaptureDeviceEvent", "HandleCaptureDeviceStatusMessage"}),
              Handlers());
    auto Contexts = m_Server.Contexts();
    ASSERT_EQ(1u, Contexts.size());
    EXPECT_EQ(ecfTvxXml, Contexts[0]->GetConnectionFormat());
}

TEST_F(MessagingConnectionContextPeerTest, FirstByteWithoutReaderEndsTheConversation)
{
    // The comparison covers the whole output: the peer saw its connection closed and received
    // nothing before that.
    EXPECT_EQ("closed\n", RunPeer("garbage"));
    EXPECT_TRUE(Handlers().empty());
    EXPECT_EQ(1, m_pManager->m_iTerminations.load());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
