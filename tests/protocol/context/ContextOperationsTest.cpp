// What the manager records and attaches per conversation on a connection context, and where that
// changes what the peer receives: name entries handed on to another peer, the peer's capabilities
// deciding whether datagram messages are fragmented, devices the peer already has, the guest's
// buffered output, the attached channel, access questions and the per-conversation values.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/SafeStreamBuffer.h"
#include "protocol/context/ContextChannel.h"
#include "records/MaintenanceMessage.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/ContextLoopbackServer.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/protocol/DatagramLink.h"
#include "tests/protocol/RecordBatches.h"
#include "tests/protocol/ScriptRunner.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CContextLoopbackServer;
using test::CDatagramLink;
using test::CFakeConnectionObject;
using test::CStandInManagerObject;
using test::SHandledElement;
using CContextObject = AutoDeleteThreadObjectImpl<CMessagingConnectionContext>;
using CBufferObject = AutoDeleteThreadObjectImpl<CSafeStreamBuffer>;

// Reads the maintenance message a handled message text carries; false when it has none.
bool ReadMaintenanceMessage(const std::string& Text, SMaintenanceMessage& Message)
{
    return test::ReadFromMessage(Text, L"tvx:MaintenanceMessage", Message);
}

// The fixture below hands this text out as the device announcement, so a test can compare the
// connection's output with the same call. DeviceMessage(4), for instance, holds a
// CaptureDeviceConfig with tvx:ID="4".
std::string DeviceMessage(uint32_t uiDevice)
{
    return "<tvx:Message xmlns:tvx=\"urn:tvx-test\"><tvx:CaptureDeviceConfig tvx:ID=\"" +
           std::to_string(uiDevice) + "\"/></tvx:Message>";
}

// Records each completion it is given.
class CCompletionRecorder : public IDataTransportHandler
{
public:
    // The transported pointer is ignored. An entry pairs the length with the result, so {6, 0}
    // stands for six bytes completed with result 0, and the vector's size shows how often the
    // sender reported.
    bool HandleDataTransport(const void*, int iLength, int iResult) override
    {
        m_Calls.emplace_back(iLength, iResult);
        return true;
    }
    std::vector<std::pair<int, int>> m_Calls;
};

// Stands in for a device channel: the test flips m_bEntries and sees whether the context passes
// the channel's present answer on or one it remembered.
class CTestChannel : public IContextChannel
{
public:
    bool HasClientStreamEntries() override { return m_bEntries; }
    bool m_bEntries = false;
};
using CTestChannelObject = AutoDeleteThreadObjectImpl<CTestChannel>;

// ---------------------------------------------------------------------------------------------
// Against a peer in Python over loopback TCP

class ContextOperationsPeerTest : public ::testing::Test
{
protected:
    // The server gets plain pointers to the logger and the manager. Both are declared before it,
    // so they are built first and released after it.
    ContextOperationsPeerTest()
        : m_pLogger(new CRecordingLoggerObject(ellInformation))
        , m_pManager(new CStandInManagerObject())
        , m_Server(m_pManager.Get(), m_pLogger.Get())
    {
    }
    // Runs one named scenario of the peer script and returns what it printed. The server is
    // stopped before the return, so callers examine the state after the conversation. The port
    // check is an EXPECT because gtest's ASSERT macros need a function returning void.
    std::string RunPeer(const char* szScenario)
    {
        const int iPort = m_Server.Start();
        EXPECT_NE(0, iPort);
        std::string Output =
            test::RunPython(std::string(TVX_SOURCE_DIR) + "/tests/protocol/context_ops_peer.py " +
                            std::to_string(iPort) + " " + szScenario);
        m_Server.Stop();
        return Output;
    }

    CStickyPtr<CRecordingLoggerObject> m_pLogger;
    CStickyPtr<CStandInManagerObject> m_pManager;
    CContextLoopbackServer m_Server;
};

// The peer's local addresses go out again, each once and in address order, in the message that
// tells another peer where to connect.
TEST_F(ContextOperationsPeerTest, NameEntriesOfAPeerAreHandedOnOnceEachInOrder)
{
    // The handler plays the manager's part. It ignores messages other than the local address list,
    // so the peer gets a single reply to that list.
    m_pManager->SetOnElement(
        [](CMessagingConnectionContext* pContext, const SHandledElement& Element)
        {
            SMaintenanceMessage Received;
            if (!ReadMaintenanceMessage(Element.m_Message, Received) ||
                Received.m_emntType != emntNodeLocalAddresses)
                return;
            for (const SNetworkAppAddress& Address : Received.m_NetworkAppAddresses)
                pContext->AddNameEntry(Address.m_wsAddress, Address.m_iPortNumber);
            SMaintenanceMessage Reply;
            Reply.m_emntType = emntStartNewConnections;
            // One blank entry is placed in the reply beforehand. The expected line has just the
            // three real addresses, so the copy has to replace the list and not append to it.
            Reply.m_NetworkAppAddresses.resize(1);
            pContext->CopyNameEntriesToMessage(Reply);
            Reply.m_iIndex = 1;
            EXPECT_TRUE(pContext->SendXmlMessage(Reply, 4));
        });
    EXPECT_EQ("Start New Connections 10.0.0.10:12655 10.0.0.9:1 10.0.0.9:12655 index 1\n", RunPeer("names"));
}

// One run of the loop: whether the guest's buffer is attached, and the exact line the peer prints
// for the bytes it received.
struct SBufferedCase
{
    bool m_bGuestBuffer;
    const char* m_szExpected;
};

// With a guest buffer attached, a reply queues behind the media already waiting there; without
// one it goes straight to the connection.
TEST_F(ContextOperationsPeerTest, BufferedReplyQueuesBehindTheGuestOutput)
{
    for (const SBufferedCase& Case :
         {SBufferedCase{true, "raw MEDIA;REPLY;\n"}, SBufferedCase{false, "raw REPLY;\n"}})
    {
        // Both runs fill a buffer with "MEDIA;", but the second does not attach it. Those six
        // bytes then stay behind and the peer sees the reply alone.
        CStickyPtr<CBufferObject> Buffer(new CBufferObject());
        ASSERT_TRUE(Buffer->Resize(4096));
        ASSERT_EQ(6, Buffer->Write("MEDIA;", 6));
        // The buffer is attached through the accept hook, so it is in place by the time the
        // element handler sends its reply.
        if (Case.m_bGuestBuffer)
            m_Server.m_OnAccepted = [&](CContextObject& Context) { Context.SetStreamBuffer(Buffer.Get()); };
        CCompletionRecorder Completion;
        m_pManager->SetOnElement(
            [&](CMessagingConnectionContext* pContext, const SHandledElement&)
            {
                // With the buffer attached the reply is appended to the waiting media, 6 + 6 = 12
                // bytes. Without it the same call writes to the connection.
                EXPECT_TRUE(
                    pContext->SendRawMessage(reinterpret_cast<const uint8_t*>("REPLY;"), 6, &Completion));
                // What the guest's channel does when the connection can take more.
                int iSize = 0;
                // An ordinary send would put the bytes back into this same buffer, hence
                // SendPastStreamBuffer. The block is committed after the connection has accepted
                // it, so a refused block stays readable.
                const uint8_t* pBlock = Buffer->PeekBlockToRead(&iSize);
                if (Case.m_bGuestBuffer && pBlock != nullptr && pContext->SendPastStreamBuffer(pBlock, iSize))
                    Buffer->CommitReadBlock(pBlock, iSize);
            });
        EXPECT_EQ(Case.m_szExpected, RunPeer("buffered")) << Case.m_bGuestBuffer;
        if (Case.m_bGuestBuffer)
        {
            // The completion reports the reply's own six bytes and not the twelve that left
            // together, and it arrives exactly once.
            EXPECT_EQ((std::vector<std::pair<int, int>>{{6, 0}}), Completion.m_Calls);
            // The ended conversation let go of the buffer and told it the output is over.
            EXPECT_FALSE(Buffer->HasMoreData());
        }
        // The hook holds a reference to Buffer, which is a local of the loop body, so it has to be
        // cleared before this iteration ends.
        m_Server.m_OnAccepted = nullptr;
    }
}

// A message is taken whole or not at all. With 5 of 8 bytes used, four more do not fit: the size
// stays 5 and the completion gets length 0 with the error. Three bytes fill the buffer to exactly
// 8. The context has no connection here, so the buffer is the one place the data can go.
TEST(ContextOperationsTest, FullGuestBufferRefusesTheDataAndSaysSo)
{
    CStickyPtr<CContextObject> Context(new CContextObject());
    CStickyPtr<CBufferObject> Buffer(new CBufferObject());
    ASSERT_TRUE(Buffer->Resize(8));
    ASSERT_EQ(5, Buffer->Write("abcde", 5));
    Context->SetStreamBuffer(Buffer.Get());
    CCompletionRecorder Completion;
    EXPECT_FALSE(Context->SendRawMessage(reinterpret_cast<const uint8_t*>("wxyz"), 4, &Completion));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, esrWriteQueueTooShort}}), Completion.m_Calls);
    EXPECT_EQ(5, Buffer->GetDataSize());
    // A null completion is allowed, and the earlier refusal does not stop a later message that
    // fits.
    EXPECT_TRUE(Context->SendRawMessage(reinterpret_cast<const uint8_t*>("xyz"), 3, nullptr));
    EXPECT_EQ(8, Buffer->GetDataSize());
    Context->ReleaseResources();
}

// A guest's conversation flushes its media as it comes: while its buffer is set, the connection
// sends no writable report after a send that left at once; once the conversation lets go of the
// buffer (taken back, or at its end) the reports come again.
TEST(ContextOperationsTest, AGuestBufferTurnsTheWritableReportAfterEverySendOffWhileItIsSet)
{
    // Keeps the settings in call order, so the test checks the number of switches as well as the
    // last value. A repeated or missing call changes the vector.
    class CReportingConnection : public test::CFakeConnection
    {
    public:
        void SetWritableAfterEverySend(bool bEvery) override { m_Settings.push_back(bEvery); }
        std::vector<bool> m_Settings;
    };
    CStickyPtr<AutoDeleteThreadObjectImpl<CReportingConnection>> Connection(
        new AutoDeleteThreadObjectImpl<CReportingConnection>());
    CStickyPtr<CContextObject> Context(new CContextObject());
    // The connection has to be attached before the buffer, since setting the buffer is what makes
    // the context call the connection.
    Context->StartTcpClientProtocol(nullptr, Connection.Get(), true, nullptr, nullptr, 0, false, nullptr,
                                    nullptr, ecfUnknown, false);
    CStickyPtr<CBufferObject> Buffer(new CBufferObject());
    ASSERT_TRUE(Buffer->Resize(64));
    Context->SetStreamBuffer(Buffer.Get());
    EXPECT_EQ(std::vector<bool>{false}, Connection->m_Settings);
    Context->SetStreamBuffer(nullptr);
    EXPECT_EQ((std::vector<bool>{false, true}), Connection->m_Settings);
    // The buffer is set a second time so that ReleaseResources has one to let go of. This covers
    // the end of a conversation, while the null above covers taking the buffer back.
    Context->SetStreamBuffer(Buffer.Get());
    Context->ReleaseResources();
    EXPECT_EQ((std::vector<bool>{false, true, false, true}), Connection->m_Settings);
}

// ---------------------------------------------------------------------------------------------
// A datagram conversation: the peer's "Node Attributes" decide whether messages are fragmented.

struct SSplitCase
{
    // Serves twice: it is the value the peer announces, and its opposite is the client's setting
    // before the announcement.
    bool m_bSplit;
    // Fragments with payload that the client sends for the one long message when a fragment may
    // carry at most 1200 bytes of payload.
    size_t m_uFragments;
};

TEST(ContextOperationsTest, PeerThatSplitsMessagePacketsGetsFragments)
{
    for (const SSplitCase& Case : {SSplitCase{true, 3}, SSplitCase{false, 1}})
    {
        // Each case gets a link of its own, so neither the capabilities nor the recorded packets
        // of the first case reach the second.
        CDatagramLink Link(11, 0, 1000);
        test::SDatagramEnd& Client = Link.m_Client;
        Client.m_pManager->m_iLargestFragmentPayload = 1200;
        // Starts from the opposite of the expected outcome. In the first case fragmenting is off
        // until the attributes turn it on, in the second it is on until they turn it off, so a
        // context that ignored the attributes would fail both.
        Client.m_pContext->SetFragmentingAllowed(!Case.m_bSplit);
        // Receiving the attributes does the work through this handler: it parses the text and
        // hands the capabilities to the context. Other elements are passed over.
        Client.m_pManager->SetOnElement(
            [](CMessagingConnectionContext* pContext, const SHandledElement& Element)
            {
                SMaintenanceMessage Received;
                if (ReadMaintenanceMessage(Element.m_Message, Received) &&
                    Received.m_emntType == emntNodeAttributes)
                    pContext->SetPeerCapabilities(Received);
            });
        SMaintenanceMessage Attributes;
        Attributes.m_emntType = emntNodeAttributes;
        Attributes.m_wsApplicationName = L"Relay";
        Attributes.m_eatApplicationType = eatServerApplication;
        Attributes.m_eplPlatform = eplLinuxX8664Bits;
        Attributes.m_iVersionNumber = 712;
        Attributes.m_bSplitMessagePackets = Case.m_bSplit;
        ASSERT_TRUE(Link.m_Server.m_pContext->SendXmlMessage(Attributes, FRAGMENT_FLAG_SESSION_START));
        // The wait is needed before the long message is sent. Sent earlier, it would go out under
        // the starting setting and not the peer's.
        ASSERT_TRUE(Link.RunUntil([&] { return Client.Received().size() == 1; }));
        const SPeerCapabilities Capabilities = Client.m_pContext->GetPeerCapabilities();
        EXPECT_EQ(L"Relay", Capabilities.m_ApplicationName);
        EXPECT_EQ(eatServerApplication, Capabilities.m_iApplicationType);
        EXPECT_EQ(eplLinuxX8664Bits, Capabilities.m_eplPlatform);
        EXPECT_EQ(712, Capabilities.m_iVersionNumber);

        // Travels from client to server, the opposite direction to the attributes: what the peer
        // announced governs what is sent to it.
        ASSERT_TRUE(Client.m_pContext->SendXmlTextMessages({test::EventMessageText(5, 4000)}, 0x01));
        ASSERT_TRUE(Link.RunUntil([&] { return Link.m_Server.Received().size() == 1; }));
        std::deque<SBinaryPacketFields> Storage;
        size_t uFragments = 0;
        // Acknowledgements that travel alone carry no payload.
        for (const SBinaryPacketFields* pSent : Client.SentOfType(ebptMessageFragment, Storage))
            if (pSent->m_iPayloadLength > 0)
                ++uFragments;
        EXPECT_EQ(Case.m_uFragments, uFragments) << Case.m_bSplit;
    }
}

// ---------------------------------------------------------------------------------------------
// An accepted stream conversation whose connection keeps what is sent.

class ContextOperationsStreamTest : public ::testing::Test
{
protected:
    ContextOperationsStreamTest()
        : m_pLogger(new CRecordingLoggerObject(ellInformation))
        , m_pManager(new CStandInManagerObject())
        , m_pConnection(new CFakeConnectionObject())
        , m_pContext(new CContextObject())
    {
        // Replaces the manager's device description with one short text per device, which makes
        // the order and number of announcements readable in the connection's output.
        m_pManager->m_BuildDeviceMessages =
            [](uint32_t uiDevice, std::vector<std::string>& Texts, CMessagingConnectionContext*)
        {
            Texts = {DeviceMessage(uiDevice)};
            return true;
        };
        m_pContext->StartTcpClientProtocol(m_pManager.Get(), m_pConnection.Get(), true, nullptr, nullptr, 0,
                                           false, m_pLogger.Get(), nullptr, ecfUnknown, false);
        // An accepted conversation starts with its format unknown until a first byte arrives. No
        // byte is fed here, so the format is set by hand, and after the start, which would
        // otherwise overwrite it.
        m_pContext->SetConnectionFormat(ecfTvxXml);
    }
    // The conversation is ended while the manager, connection and logger still exist. Tests that
    // have already disconnected reach this call a second time, so Disconnect has to bear
    // repeating.
    ~ContextOperationsStreamTest() override { m_pContext->Disconnect(); }

    CStickyPtr<CRecordingLoggerObject> m_pLogger;
    CStickyPtr<CStandInManagerObject> m_pManager;
    CStickyPtr<CFakeConnectionObject> m_pConnection;
    CStickyPtr<CContextObject> m_pContext;
};

// A device the peer has been given by other means is not announced again and is reported known;
// once it goes away it is announced anew when it comes back.
TEST_F(ContextOperationsStreamTest, DevicesThePeerHasAreNotAnnouncedAgain)
{
    m_pContext->AddDeviceId(2);
    // The results checked in this test: 0 when the peer already has the device, 1 when the
    // announcement left at once, 2 when it was put in the queue, 3 when it was waiting there
    // already.
    EXPECT_EQ(2, m_pContext->QueueDeviceToSend(1));
    EXPECT_EQ(0, m_pContext->QueueDeviceToSend(2));
    EXPECT_EQ(2, m_pContext->QueueDeviceToSend(3));
    EXPECT_EQ(3, m_pContext->QueueDeviceToSend(3));
    // There are more calls than the two waiting devices. The surplus call must add nothing, and
    // the repeated request for device 3 must not give a second message.
    for (int i = 0; i < 3; ++i)
        m_pContext->HandleOutputReady();
    EXPECT_EQ(DeviceMessage(1) + DeviceMessage(3), m_pConnection->Output());
    EXPECT_EQ(0, m_pContext->QueueDeviceToSend(3));

    m_pContext->RemoveDeviceId(2);
    // Result 1 goes with output that is there on the next line, with no HandleOutputReady in
    // between. Device 4 afterwards gets 2 and has to wait again.
    EXPECT_EQ(1, m_pContext->QueueDeviceToSend(2));
    EXPECT_EQ(DeviceMessage(1) + DeviceMessage(3) + DeviceMessage(2), m_pConnection->Output());
    // A device still waiting when the peer is given it by other means leaves the queue.
    EXPECT_EQ(2, m_pContext->QueueDeviceToSend(4));
    m_pContext->AddDeviceId(4);
    EXPECT_EQ(0, m_pContext->QueueDeviceToSend(4));
    // Gives a leftover queue entry its chance to go out. The unchanged output shows that
    // AddDeviceId took device 4 from the queue as well as marking it known.
    m_pContext->HandleOutputReady();
    EXPECT_EQ(DeviceMessage(1) + DeviceMessage(3) + DeviceMessage(2), m_pConnection->Output());
}

// File data waits for the peer's "Ready" and for room on the connection.
TEST_F(ContextOperationsStreamTest, FileDataWaitsForReadyAndRoom)
{
    // 1 << 20 is 1048576 bytes of room, so the first refusal can come only from the missing
    // "Ready". Later "Ready" stays set and the room drops to 3299, which isolates the other
    // condition.
    m_pConnection->m_iWriteRoom = 1 << 20;
    EXPECT_TRUE(m_pContext->IsAvailableForFileData());
    EXPECT_FALSE(m_pContext->CanSendFileData());
    m_pContext->SetReadyReceived(true);
    EXPECT_TRUE(m_pContext->CanSendFileData());
    m_pConnection->m_iWriteRoom = 3299;
    EXPECT_FALSE(m_pContext->CanSendFileData());
}

// An accepted conversation without TLS answers by its own setting: enough at first, not enough
// once SetSecureOnly is on. For the outgoing one the answer follows the manager's m_bSecureOnly
// instead.
TEST_F(ContextOperationsStreamTest, SecureEnoughByRoleAndSetting)
{
    EXPECT_TRUE(m_pContext->IsSecureEnough());
    m_pContext->SetSecureOnly(true);
    EXPECT_FALSE(m_pContext->IsSecureEnough());

    CStickyPtr<CContextObject> Client(new CContextObject());
    CStickyPtr<CFakeConnectionObject> Connection(new CFakeConnectionObject());
    Client->StartTcpClientProtocol(m_pManager.Get(), Connection.Get(), false, "server.example", "192.0.2.7",
                                   12654, false, m_pLogger.Get(), nullptr, ecfTvxBin, false);
    EXPECT_FALSE(Client->IsSecureEnough());
    m_pManager->m_bSecureOnly = true;
    EXPECT_TRUE(Client->IsSecureEnough());
    std::string Name;
    // A host name is preferred to the address as the target's name. The device access test below
    // passes no host name and gets the address.
    EXPECT_TRUE(Client->GetTargetName(Name));
    EXPECT_EQ("server.example", Name);
    Client->Disconnect();
    EXPECT_FALSE(Client->IsSecureEnough()) << "no manager once released";
}

// A level includes the lower ones: device 5 is granted passive, which satisfies aware and passive
// but not active. Device 6 has no entry at the manager and is forbidden.
TEST_F(ContextOperationsStreamTest, DeviceAccessIsAskedOfTheManagerForAcceptedConversations)
{
    m_pManager->m_DeviceAccessLevels[5] = edalPassive;
    EXPECT_EQ(edalPassive, m_pContext->IsDeviceAllowed(5));
    EXPECT_EQ(edalForbidden, m_pContext->IsDeviceAllowed(6));
    EXPECT_TRUE(m_pContext->HasDeviceAccess(5, edalAware));
    EXPECT_TRUE(m_pContext->HasDeviceAccess(5, edalPassive));
    EXPECT_FALSE(m_pContext->HasDeviceAccess(5, edalActive));
    EXPECT_FALSE(m_pContext->HasDeviceAccess(6, edalAware));

    // A conversation this engine opened keeps the full level.
    CStickyPtr<CContextObject> Client(new CContextObject());
    CStickyPtr<CFakeConnectionObject> Connection(new CFakeConnectionObject());
    Client->StartTcpClientProtocol(m_pManager.Get(), Connection.Get(), false, nullptr, "192.0.2.7", 12654,
                                   false, m_pLogger.Get(), nullptr, ecfTvxBin, false);
    // The manager has no entry for device 6, so this level cannot come from it. After Disconnect
    // the same question yields forbidden, so an ended conversation grants no access.
    EXPECT_EQ(edalAdministrative, Client->IsDeviceAllowed(6));
    std::string Name;
    EXPECT_TRUE(Client->GetTargetName(Name));
    EXPECT_EQ("192.0.2.7", Name);
    Client->Disconnect();
    EXPECT_EQ(edalForbidden, Client->IsDeviceAllowed(6));
    EXPECT_FALSE(Client->HasDeviceAccess(5, edalAware));
}

TEST_F(ContextOperationsStreamTest, ChannelIsHeldUntilTheConversationEnds)
{
    CStickyPtr<CTestChannelObject> Channel(new CTestChannelObject());
    // With no channel attached the answer is a plain false, so callers need not check for a
    // channel first.
    EXPECT_FALSE(m_pContext->DeviceChannelHasEntries());
    m_pContext->SetDeviceChannel(Channel.Get());
    EXPECT_FALSE(m_pContext->DeviceChannelHasEntries());
    Channel->m_bEntries = true;
    EXPECT_TRUE(m_pContext->DeviceChannelHasEntries());
    CStickyPtr<IContextChannel> Holder;
    // The call returns the plain pointer and also fills Holder, whose reference keeps the channel
    // alive while the caller uses it. Holder is emptied next so that it does not disturb the
    // count.
    EXPECT_EQ(Channel.Get(), m_pContext->GetDeviceChannel(Holder));
    Holder = nullptr;
    // AddRef returns the count including the new reference, so subtracting one gives the count
    // before the call: 2 for the test's pointer and the context's. The Release that follows
    // balances the AddRef.
    EXPECT_EQ(2, Channel->AddRef() - 1);
    Channel->Release();
    m_pContext->Disconnect();
    EXPECT_EQ(nullptr, m_pContext->GetDeviceChannel(Holder));
    // One reference remains, the test's own, so the ended conversation has given its reference
    // back.
    EXPECT_EQ(1, Channel->AddRef() - 1);
    Channel->Release();
}

TEST_F(ContextOperationsStreamTest, PeerNameFeaturesAndProtocolLevel)
{
    m_pContext->SetPeerName(L"Cam 1");
    // An empty name does not erase a known one. The protocol level is similar: after 0, 2 and 1 it
    // stands at 2, as a lower value does not replace a higher one.
    m_pContext->SetPeerName(L"");
    EXPECT_EQ(L"Cam 1", m_pContext->GetPeerName());
    m_pContext->SetPeerProtocolVersion(0);
    m_pContext->SetPeerProtocolVersion(2);
    m_pContext->SetPeerProtocolVersion(1);
    EXPECT_EQ(2, m_pContext->GetPeerProtocolVersion());

    SMaintenanceMessage Status;
    Status.m_emntType = emntMediaRecordingStatus;
    Status.m_Recordings.m_Recordings.resize(2);
    Status.m_Recordings.m_Recordings[1].m_iDeviceID = 44;
    m_pContext->SetPeerFeatures(Status);
    EXPECT_EQ(Status.m_Recordings, m_pContext->GetPeerRecordings());
    // An empty list is news as well: it replaces the two recordings stored before, where keeping
    // the old ones would show recordings the peer no longer reports.
    Status.m_Recordings.m_Recordings.clear();
    m_pContext->SetPeerFeatures(Status);
    EXPECT_TRUE(m_pContext->GetPeerRecordings().m_Recordings.empty());
}

// A peer cannot make its name set grow without end, nor keep long texts in it.
TEST_F(ContextOperationsStreamTest, NameEntriesAreBounded)
{
    EXPECT_FALSE(m_pContext->AddNameEntry(std::wstring(256, L'a'), 1));
    EXPECT_TRUE(m_pContext->AddNameEntry(std::wstring(255, L'a'), 1));
    // Offers 98 further ports, 2 to 99, more than the set takes. Results are not checked in the
    // loop because the later ones are refused.
    for (int i = 2; i < 100; ++i)
        m_pContext->AddNameEntry(L"10.0.0.1", i);
    // When the set is full, an entry it already holds still counts as success, while a new one is
    // refused.
    EXPECT_TRUE(m_pContext->AddNameEntry(L"10.0.0.1", 2)) << "already kept";
    EXPECT_FALSE(m_pContext->AddNameEntry(L"10.0.0.2", 1));
    SMaintenanceMessage Message;
    m_pContext->CopyNameEntriesToMessage(Message);
    ASSERT_EQ(CMessagingConnectionContext::MAX_NAME_ENTRIES, Message.m_NetworkAppAddresses.size());
    EXPECT_EQ(L"10.0.0.1", Message.m_NetworkAppAddresses[0].m_wsAddress);
    EXPECT_EQ(2, Message.m_NetworkAppAddresses[0].m_iPortNumber);
    // The long text was added first but comes out last, because digits sort before letters. The
    // full set did not push it out either.
    EXPECT_EQ(std::wstring(255, L'a'), Message.m_NetworkAppAddresses.back().m_wsAddress);
}

TEST_F(ContextOperationsStreamTest, ContextValuesAreMadeOnlyWhenAsked)
{
    EXPECT_EQ(nullptr, m_pContext->SetContextValue(7, false));
    // A value created on demand starts at 0 and is changed through the returned pointer. Asking
    // without creation gives null for an unknown key, so callers have to check.
    int32_t* piValue = m_pContext->SetContextValue(7, true);
    ASSERT_NE(nullptr, piValue);
    EXPECT_EQ(0, *piValue);
    *piValue = 99;
    EXPECT_EQ(nullptr, m_pContext->SetContextValue(8, false));
    // Adding a hundred more keys must not move the value of key 7: callers may hold the pointer,
    // so the storage has to keep its elements in place as it grows.
    for (int32_t iKey = 100; iKey < 200; ++iKey)
        ASSERT_NE(nullptr, m_pContext->SetContextValue(iKey, true));
    EXPECT_EQ(piValue, m_pContext->SetContextValue(7, false));
    EXPECT_EQ(99, *m_pContext->SetContextValue(7, true));
}

TEST_F(ContextOperationsStreamTest, TrafficCountersCloseTheirPeriodsAndReset)
{
    ASSERT_TRUE(m_pContext->SendRawMessage(reinterpret_cast<const uint8_t*>("abc"), 3, nullptr));
    // The counter adds 40 to the three bytes sent, giving 43. Closing the period moves that figure
    // to the last period and zeroes the current one; the total stays until the reset.
    EXPECT_EQ(43, m_pContext->GetTrafficCounter().m_iPeriodBytes);
    m_pContext->CloseTrafficPeriods();
    EXPECT_EQ(0, m_pContext->GetTrafficCounter().m_iPeriodBytes);
    EXPECT_EQ(43, m_pContext->GetTrafficCounter().m_iLastPeriodBytes);
    EXPECT_EQ(43, m_pContext->GetTrafficCounter().m_iTotalBytes);
    m_pContext->ResetTrafficCounters();
    EXPECT_EQ(0, m_pContext->GetTrafficCounter().m_iTotalBytes);
}

TEST(ContextOperationsTest, FcmConversationIsKnownByItsApplicationAndToken)
{
    CStickyPtr<CStandInManagerObject> Manager(new CStandInManagerObject());
    CStickyPtr<CContextObject> Context(new CContextObject());
    // Before the start there is no application or token to compare, so nothing matches. Afterwards
    // both must agree, and a null application is a mismatch and not a wildcard.
    EXPECT_FALSE(Context->IsFcmConnectionFor("app", "token"));
    Context->StartFcmClientProtocol(Manager.Get(), nullptr, "app", "token");
    EXPECT_TRUE(Context->IsFcmConnectionFor("app", "token"));
    EXPECT_FALSE(Context->IsFcmConnectionFor("app", "other"));
    EXPECT_FALSE(Context->IsFcmConnectionFor("other", "token"));
    EXPECT_FALSE(Context->IsFcmConnectionFor(nullptr, "token"));
    EXPECT_TRUE(Context->CanSendFileData() == false) << "not ready yet";
    Context->SetReadyReceived(true);
    // This conversation has no connection whose room could be measured, so "Ready" alone decides,
    // unlike the stream case above.
    EXPECT_TRUE(Context->CanSendFileData());
    Context->ReleaseResources();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
