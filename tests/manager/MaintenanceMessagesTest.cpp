/*
 * Feeds hand-made maintenance records into a started manager, mostly through
 * HandleMaintenanceMessage, and checks the answer, the conversation's state, the log text and the
 * notices given to monitor handlers. Conversations come from MakeContext, whose accepted flag
 * tells a peer's conversation from one this node opened; several orders are obeyed or ignored by
 * that flag. The answer is true for an ignored order too, so the tests look for side effects
 * beside it. Log checks match on substrings, so rewording a manager message can break them.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "manager/PendingRequestsMap.h"
#include "manager/monitors/MonitorBehaviorBase.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorMessage.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

class MaintenanceMessagesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Manager = MakeTestManager();
        m_Manager->SetPacketPoolSize(16);
        m_Manager->Start();
        // Attached after Start, so nothing the manager logs while starting reaches m_Logger or the
        // counts of Logged.
        m_Manager->SetLogger(m_Logger.Get());
    }
    void TearDown() override
    {
        // The conversations were started on this manager, so they are released while it still has
        // its resources.
        for (auto& Context : m_Contexts)
            Context->ReleaseResources();
        m_Manager->SetLogger(nullptr);
        m_Manager->ReleaseAllResources();
    }
    // A datagram conversation this engine accepted (or opened).
    CMessagingConnectionContext* MakeContext(bool bAccepted)
    {
        // The vector's sticky pointer holds the object, so the raw pointer returned below stays
        // good until the fixture goes. Growth of the vector moves the holders, not the
        // conversations.
        m_Contexts.emplace_back(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        m_Contexts.back()->StartUdpClientProtocol(m_Manager.Get(), bAccepted, "127.0.0.1", "127.0.0.1", 9,
                                                  nullptr, nullptr, ecfTvxBin);
        return m_Contexts.back().Get();
    }
    static SMaintenanceMessage Message(EMaintenanceMessageType Type)
    {
        SMaintenanceMessage Record;
        Record.m_emntType = Type;
        return Record;
    }
    // Counts entries, not occurrences: an entry that holds the text twice adds 1. The match is
    // case-sensitive.
    size_t Logged(const char* szText)
    {
        size_t uiCount = 0;
        for (const auto& Entry : m_Logger->Messages())
            uiCount += Entry.m_sText.find(szText) != std::string::npos ? 1 : 0;
        return uiCount;
    }

    // Members are destroyed in reverse order: the conversations' holders first, then the
    // manager's, and the logger's last.
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CManagerHolder m_Manager;
    std::vector<CStickyPtr<CMessagingConnectionContext>> m_Contexts;
};

TEST_F(MaintenanceMessagesTest, OnlyKnownTypesOnAConversationAreHandled)
{
    CMessagingConnectionContext* pContext = MakeContext(true);
    struct SCase
    {
        int m_iType;
        bool m_bHandled;
    };
    // The refused numbers include neighbours of handled ones: 2 beside 1, 7 beside 8, 28 beside
    // 27. The records carry nothing but their type, so true here means that the type was
    // recognised, not that it had an effect.
    for (const SCase& Case :
         {SCase{2, false}, SCase{7, false}, SCase{0, false}, SCase{28, false}, SCase{1, true}, SCase{8, true},
          SCase{16, true}, SCase{23, true}, SCase{27, true}})
    {
        EXPECT_EQ(Case.m_bHandled, m_Manager->HandleMaintenanceMessage(
                                       pContext, Message(static_cast<EMaintenanceMessageType>(Case.m_iType))))
            << Case.m_iType;
    }
    // A null conversation is a legal argument and makes the answer false.
    EXPECT_FALSE(m_Manager->HandleMaintenanceMessage(nullptr, Message(emntTestMessage)));
}

TEST_F(MaintenanceMessagesTest, ReadyIsTakenOnce)
{
    CMessagingConnectionContext* pContext = MakeContext(true);
    EXPECT_FALSE(pContext->IsReadyReceived());
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pContext, Message(emntReady)));
    EXPECT_TRUE(pContext->IsReadyReceived());
    // The repeat is still answered with true, and it must not clear the flag.
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pContext, Message(emntReady)));
    EXPECT_TRUE(pContext->IsReadyReceived());
}

TEST_F(MaintenanceMessagesTest, ServerOrdersAreIgnoredOnAcceptedConversationsAndOffTheMainServer)
{
    CMessagingConnectionContext* pAccepted = MakeContext(true);
    SMaintenanceMessage Switch = Message(emntChangeServerAddress);
    // A usable address is given, so that the missing switch below can't be put down to an empty
    // field.
    Switch.m_wsAddress = L"127.0.0.2";
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pAccepted, Switch));
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pAccepted, Message(emntDisconnect)));
    EXPECT_TRUE(pAccepted->IsActive());
    EXPECT_EQ(0u, Logged("Switching server"));

    SMaintenanceMessage Start = Message(emntStartNewConnections);
    // The list holds one address, so a count of 0 below means that the order was ignored, not that
    // it had nothing to open. MakeContext doesn't enter its conversations in the connections set,
    // so the count starts at 0.
    Start.m_NetworkAppAddresses.push_back({L"127.0.0.1", 9});
    CMessagingConnectionContext* pOther = MakeContext(false);
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pOther, Start));
    EXPECT_EQ(0u, m_Manager->GetConnectionsSet()->GetCount());
    EXPECT_EQ(0u, Logged("Starting new connection"));

    // This node's own conversation to its server is told to disconnect: it ends.
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pOther, Message(emntDisconnect)));
    // The accepted conversation got the same message above and stayed active; the two were made
    // alike except for the accepted flag.
    EXPECT_FALSE(pOther->IsActive());
}

TEST_F(MaintenanceMessagesTest, ASwitchToAServerThisNodeAlreadyTalksToOnlyEndsTheConversation)
{
    // This node's conversation with 127.0.0.2 on the server's UDP port, and one with its server.
    m_Contexts.emplace_back(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    CMessagingConnectionContext* pExisting = m_Contexts.back().Get();
    pExisting->StartUdpClientProtocol(m_Manager.Get(), false, "127.0.0.2", "127.0.0.2", 12655, nullptr,
                                      nullptr, ecfTvxBin);
    m_Manager->GetConnectionsSet()->AddContext(pExisting);
    CMessagingConnectionContext* pOwn = MakeContext(false);
    m_Manager->GetConnectionsSet()->AddContext(pOwn);
    SMaintenanceMessage Switch = Message(emntChangeServerAddress);
    Switch.m_wsAddress = L"127.0.0.2";
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pOwn, Switch));
    // Unlike in the test before, the order is taken up here, and logged once.
    EXPECT_EQ(1u, Logged("Switching server"));
    EXPECT_FALSE(pOwn->IsActive());
    EXPECT_TRUE(pExisting->IsActive());
    EXPECT_EQ("127.0.0.2", pExisting->GetDatagramAddress());
}

TEST_F(MaintenanceMessagesTest, ACorruptBinaryPacketIsLoggedAndLeavesThePoolAsItWas)
{
    CMessagingConnectionContext* pContext = MakeContext(true);
    // Taken before either message, so a packet drawn from the pool and not given back would show
    // as a lower count at the end.
    const int iFree = m_Manager->GetFreeBinaryPackets();
    const uint8_t abyCorrupt[] = {'T', 'V', 'X', 2, 0xFF, 0xFF, 0xFF, 0xFF, 1,  2,
                                  3,   4,   5,   6, 7,    8,    9,    10,   11, 12};
    SMaintenanceMessage Record = Message(emntBinaryPacket);
    Record.m_pData = abyCorrupt;
    Record.m_iDataSize = sizeof(abyCorrupt);
    // True although the content is unusable: the failure shows in the log, not in the answer.
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pContext, Record));
    EXPECT_EQ(1u, Logged("Invalid binary packet in message"));
    // The second round has no data at all: a null pointer with size 0 must be accepted as well and
    // must not cost a pool packet.
    Record.m_pData = nullptr;
    Record.m_iDataSize = 0;
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pContext, Record));
    EXPECT_EQ(iFree, m_Manager->GetFreeBinaryPackets());
}

TEST_F(MaintenanceMessagesTest, AnErrorIsLoggedAndAPushMessageOfUnknownKindIsRefused)
{
    CMessagingConnectionContext* pContext = MakeContext(false);
    SMaintenanceMessage Error = Message(emntError);
    Error.m_wsError = L"disk full";
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pContext, Error));
    EXPECT_EQ(1u, Logged("Error message received"));

    const uint8_t abyJson[] = {'{', '}'};
    EXPECT_FALSE(m_Manager->ProcessExternalBinaryMessage(pContext, abyJson, sizeof(abyJson)));
    // The log gives the first byte as a decimal number: '{' has the character code 123.
    EXPECT_EQ(1u, Logged("First-Char\" tvx:Value=\"123\""));
    // The pointer is valid but the size is 0, which is refused too.
    EXPECT_FALSE(m_Manager->ProcessExternalBinaryMessage(pContext, abyJson, 0));
}

TEST_F(MaintenanceMessagesTest, NodeAttributesIdentifyThePeerOnceAndFeaturesAreMarkedReceived)
{
    CMessagingConnectionContext* pContext = MakeContext(true);
    EXPECT_FALSE(pContext->WereFeaturesSent());
    SMaintenanceMessage Attributes = Message(emntNodeAttributes);
    Attributes.m_wsApplicationName = L"Peer";
    Attributes.m_etpTransportProtocol = etpUDP;
    Attributes.m_iDisconnectionTime = 60;
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pContext, Attributes));
    // The identification ends with this side's "Send Features", on plain UDP too.
    EXPECT_TRUE(pContext->WereFeaturesSent());
    EXPECT_TRUE(pContext->IsConnected());
    // Sent and received are separate marks: this side's features have gone out, but the peer's
    // count as received only after its own message below.
    EXPECT_FALSE(pContext->WereFeaturesReceived());
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pContext, Message(emntSendFeatures)));
    EXPECT_TRUE(pContext->WereFeaturesReceived());
}

TEST_F(MaintenanceMessagesTest, ReadyKeepsThePeersStorageFlagsOfItsFirstCopy)
{
    CMessagingConnectionContext* pContext = MakeContext(true);
    SMaintenanceMessage Ready = Message(emntReady);
    Ready.m_bHasRecordableStorage = true;
    Ready.m_bHasDownloadsFolder = true;
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pContext, Ready));
    // A repeated "Ready" changes nothing.
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pContext, Message(emntReady)));
    // Read after the second "Ready", so flags overwritten by the repeat would show here.
    const SPeerCapabilities Peer = pContext->GetPeerCapabilities();
    EXPECT_TRUE(Peer.m_bHasRecordableStorage);
    EXPECT_TRUE(Peer.m_bHasDownloadsFolder);
}

// Keeps the node notices the manager gives its own handlers: kind, storage flags and address.
class CNodeNotices : public CMonitorBehaviorBase
{
public:
    void HandleNodeConnection(const SMonitorMessage& Message) override { Add("connected", Message); }
    void HandleNodeDisconnection(const SMonitorMessage& Message) override { Add("disconnected", Message); }
    std::vector<std::string> Lines()
    {
        // Returns a copy made under the lock, so a test can compare it while another thread adds a
        // line.
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Lines;
    }

private:
    void Add(const char* szKind, const SMonitorMessage& Message)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Lines.push_back(std::string(szKind) + " " + std::to_string(Message.m_iControl) + " " +
                          WideToUtf8(Message.m_wsText));
    }
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

TEST_F(MaintenanceMessagesTest, TheHandlersHearOfTheNodeAtItsFirstReadyAndAtItsEnd)
{
    CStickyPtr<CNodeNotices> Notices(new AutoDeleteThreadObjectImpl<CNodeNotices>());
    m_Manager->AddMonitorHandler(Notices.Get());
    CMessagingConnectionContext* pContext = MakeContext(true);
    SMaintenanceMessage Ready = Message(emntReady);
    Ready.m_bHasRecordableStorage = true;
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pContext, Ready));
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pContext, Ready));
    // One line for two "Ready" messages. The 1 comes from the recordable storage flag, the only
    // one set in the record.
    EXPECT_EQ(std::vector<std::string>{"connected 1 127.0.0.1"}, Notices->Lines());
    EXPECT_TRUE(m_Manager->HandleConnectionTermination(pContext));
    EXPECT_EQ((std::vector<std::string>{"connected 1 127.0.0.1", "disconnected 1 127.0.0.1"}),
              Notices->Lines());

    // The server's "Disconnect" ends this node's own conversation the same way.
    CMessagingConnectionContext* pOwn = MakeContext(false);
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pOwn, Message(emntDisconnect)));
    // This conversation never sent a "Ready", so its storage flags are 0, yet its end is still
    // announced.
    EXPECT_EQ("disconnected 0 127.0.0.1", Notices->Lines().back());
}

TEST_F(MaintenanceMessagesTest, FilePublishedCompletesTheRequestItAnswers)
{
    struct SHandler : IPendingRequestHandler
    {
        void OnRequestCompleted(void*, const std::wstring& Address) override
        {
            m_Completed.push_back(Address);
        }
        void OnRequestFailed(void*, int32_t iResult) override { m_Failed.push_back(iResult); }
        std::vector<std::wstring> m_Completed;
        std::vector<int32_t> m_Failed;
    } Handler;
    CMessagingConnectionContext* pContext = MakeContext(false);
    // The map gets the address of a local object, so the request has to be gone before the test
    // returns. The number 7 is the token that the answer must carry.
    ASSERT_TRUE(m_Manager->GetPendingRequests()->AddRequest(7, &Handler, nullptr, pContext));
    SMaintenanceMessage Published = Message(emntFilePublished);
    // No request has token 8: the message is accepted, but nothing completes.
    Published.m_iReceiveToken = 8;
    Published.m_wsAddress = L"http://127.0.0.1/other";
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pContext, Published));
    EXPECT_TRUE(Handler.m_Completed.empty());
    Published.m_iReceiveToken = 7;
    Published.m_wsAddress = L"http://127.0.0.1/file";
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pContext, Published));
    // Exactly one completion, with the address sent under token 7; the one sent under token 8 left
    // no trace.
    EXPECT_EQ(std::vector<std::wstring>{L"http://127.0.0.1/file"}, Handler.m_Completed);
    EXPECT_EQ(0, m_Manager->GetPendingRequests()->GetCount());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
