// Monitor messages from a server reach the monitor behaviours of this process: each type as the
// manager's intake and distribution treat it, along MonitorsChain while no monitor channel exists,
// and only from the device's own conversations where they change the device's kept records.
#include <gtest/gtest.h>

#include "foundation/Utf8.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/streams/MediaStreamsMap.h"
#include "records/CaptureDeviceRules.h"
#include "records/GeofenceList.h"
#include "tests/manager/DispatchTestSupport.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Each test puts monitor messages into the manager by one of two routes and then reads the traces
// they leave. Receive serialises a message and hands its bytes to a connection context, as if a
// peer had sent them, while a direct call of DistributeMonitorMessage stands for a message from
// inside the process. The traces are the lines the recording behaviours keep, the log and copies
// of the device channel's records. Lines and log entries add up within a test, so a count covers
// earlier steps too unless the test cleared them first.
class MonitorMessagesTest : public DispatchFixture
{
protected:
    // The device defaults to the fixture's stream device; tests pass 0 where the message is not
    // about a device.
    static SMonitorMessage Message(EMonitorMessageType emmtType, int32_t iDevice = STREAM_DEVICE)
    {
        SMonitorMessage Made;
        Made.m_emmtType = emmtType;
        Made.m_iDeviceID = iDevice;
        return Made;
    }
    // The message as a peer sends it: its "tvx:Message" text, then a zero byte and its payload.
    static std::string Text(SMonitorMessage Made, const std::string& Payload = std::string())
    {
        // Made is a copy, so the caller's message keeps its own size. The size has to be set
        // before ToXML, or the text would not describe the payload appended below; the payload
        // "avcC" gives 4.
        Made.m_iDataSize = static_cast<int32_t>(Payload.size());
        XmlDocument Document;
        const XmlElement Root = Document.CreateRoot(L"tvx:Message", L"urn:talvex:tvx");
        std::string Bytes;
        if (!Made.ToXML(Root) || !Document.ToUtf8Text(Bytes))
            return std::string();
        // The separator is built as a one-character string, because appending the literal "\0"
        // would add nothing. Without a payload the text ends with the XML and has no zero byte.
        if (!Payload.empty())
            Bytes += std::string(1, '\0') + Payload;
        return Bytes;
    }
    bool Receive(CMessagingConnectionContext* pContext, const SMonitorMessage& Made,
                 const std::string& Payload = std::string())
    {
        // Bytes is a named local so that the buffer outlives the call that reads it. Its size
        // counts the text, the zero byte and the payload together.
        const std::string Bytes = Text(Made, Payload);
        return pContext->HandleExternalXmlMessage(reinterpret_cast<const uint8_t*>(Bytes.data()),
                                                  static_cast<int32_t>(Bytes.size()));
    }
    // Three behaviours: the fixture's (1) and two more (2 and 3).
    void MoreBehaviors()
    {
        for (auto& Behavior : m_More)
        {
            // The order of adding matters: the chains test relies on the first of these getting
            // handler index 3.
            Behavior = CStickyPtr<CRecordingBehavior>(new CRecordingBehaviorObject());
            m_Manager->AddMonitorHandler(Behavior.Get());
        }
    }
    CStickyPtr<CCaptureDeviceChannel> Channel()
    {
        // Found stays empty when the device is not known, so the result serves both as a yes-or-no
        // check and as the way to the channel. It is looked up afresh on each call, which lets a
        // test see the device disappear.
        CStickyPtr<CCaptureDeviceChannel> Found;
        m_Manager->GetCaptureDeviceChannels()->FindDevice(STREAM_DEVICE, Found);
        return Found;
    }

    // Empty until MoreBehaviors is called.
    CStickyPtr<CRecordingBehavior> m_More[2];
};

TEST_F(MonitorMessagesTest, SetMonitorIdIsStoredAndLoggedAndGoesNoFurther)
{
    SMonitorMessage Set = Message(emmtSetMonitorID, 0);
    Set.m_iMonitorID = 17;
    Receive(m_pDevice, Set);
    // The identifier is asked for by conversation, so this shows that 17 was stored for the one
    // the message came in on.
    EXPECT_EQ(17, m_Manager->GetRemoteMonitorID(m_pDevice));
    EXPECT_EQ(1, Logged("Local monitor accepted remotely"));
    EXPECT_EQ(0, CountLines("HandleMonitorMessage"));
}

TEST_F(MonitorMessagesTest, DeviceDisconnectionDropsTheDeviceAndReachesTheBehaviour)
{
    Connect();
    ASSERT_EQ(1u, m_Manager->GetMediaStreams()->GetCount());
    // Not on the device's conversation: nothing changes.
    Receive(OtherContext(), Message(emmtDeviceDisconnection));
    EXPECT_TRUE(Channel());
    Receive(m_pDevice, Message(emmtDeviceDisconnection));
    EXPECT_FALSE(Channel());
    // The fixture's own hold on the stream is let go before the count is read, so that the test
    // itself cannot keep the stream alive.
    m_Stream = nullptr;
    EXPECT_EQ(0u, m_Manager->GetMediaStreams()->GetCount());
    EXPECT_EQ(1, CountLines("HandleDeviceDisconnection 1"));
    EXPECT_EQ(1, CountLines("HandleDeviceEvent 1"));
}

TEST_F(MonitorMessagesTest, ACommandRejectionAtTheLastHopIsLoggedNotDistributed)
{
    SMonitorMessage Rejected = Message(emmtDeviceCommandRejected);
    Rejected.m_wsMonitorsChain = L"1";
    // The rejected command travels as XML text inside the message; its type is looked for in the
    // log below.
    Rejected.m_wsValueText =
        L"<tvx:CaptureDeviceCommand xmlns:tvx=\"urn:talvex:tvx\" tvx:Type=\"Start Streaming\" "
        L"tvx:DeviceID=\"1\"/>";
    Receive(m_pDevice, Rejected);
    EXPECT_EQ(1, Logged("Command Rejection Received"));
    EXPECT_EQ(1, Logged("Start Streaming"));
    EXPECT_TRUE(m_Handler->Lines().empty());
}

TEST_F(MonitorMessagesTest, StreamHeadersFromAPeerAreDeliveredAndLocalOnesConsumed)
{
    CMessagesBehavior& Behavior = AddMessagesBehavior();
    SMonitorMessage Header = Message(emmtSetMP4StreamHeader);
    Header.m_emtMediaType = emtVideo;
    Receive(m_pDevice, Header, "avcC");
    EXPECT_EQ(std::vector<std::string>{"6 1"}, Behavior.Messages());
    SMonitorMessage Local = Message(emmtSetStreamHeader);
    // This half differs from the first in the message type as well as in the route. The result 0
    // and the unchanged count of one message show that the behaviour did not get it.
    EXPECT_EQ(0, m_Manager->DistributeMonitorMessage(Local, 4));
    EXPECT_EQ(1u, Behavior.Messages().size());
}

TEST_F(MonitorMessagesTest, ATemperatureAboveTheRuleRaisesOneEventThenTheReadingIsDistributed)
{
    CCaptureDeviceRules Rules;
    Rules.m_iDeviceID = STREAM_DEVICE;
    Rules.m_TemperatureLimits.resize(1);
    Rules.m_TemperatureLimits[0].m_wsName = L"Engine";
    // Both limits are marked as present, giving a range of 0 to 70: the reading of 80 below breaks
    // the maximum and the later 50 lies inside.
    Rules.m_TemperatureLimits[0].m_uiPresence = etlpMinimum | etlpMaximum;
    Rules.m_TemperatureLimits[0].m_iMinimumTemperature = 0;
    Rules.m_TemperatureLimits[0].m_iMaximumTemperature = 70;
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"tvx:Message", L"urn:talvex:tvx");
    ASSERT_TRUE(Rules.ToXML(Root));
    CStickyPtr<CCaptureDeviceChannel> Holder;
    // The rules go in as XML: ToXML wrote them as a child of Root, and that child is what the
    // manager is given.
    ASSERT_TRUE(m_Manager->GetCaptureDeviceChannels()->AddCaptureDeviceRules(m_pDevice, Root.GetFirstChild(),
                                                                             Holder));
    // Lines recorded while the rules were added must not count towards the event expected below.
    m_Handler->ClearLines();

    SMonitorMessage Reading = Message(emmtDynamicTemperatureReading);
    Reading.m_wsName = L"Engine";
    Reading.m_iValue = 80;
    CMessagesBehavior& Behavior = AddMessagesBehavior();
    Receive(m_pDevice, Reading);
    EXPECT_EQ(1, CountLines("HandleDeviceEvent 1"));
    EXPECT_EQ(std::vector<std::string>{"21 1"}, Behavior.Messages());
    // Within the rule: no event.
    Reading.m_iValue = 50;
    Receive(m_pDevice, Reading);
    // Still the one event from the reading of 80, as the lines were not cleared in between.
    EXPECT_EQ(1, CountLines("HandleDeviceEvent 1"));
    // An unknown device's reading is dropped.
    Reading.m_iDeviceID = 42;
    EXPECT_EQ(0, m_Manager->DistributeMonitorMessage(Reading, 4));
    // The readings of 80 and 50 were both delivered; the one for device 42 would have made three.
    EXPECT_EQ(2u, Behavior.Messages().size());
}

TEST_F(MonitorMessagesTest, ChainsReachTheirHandlerOrStopWithoutAMonitorChannel)
{
    MoreBehaviors();
    // The recorders start empty here, so the line counts below come from the distributed texts
    // alone.
    m_Handler->ClearLines();
    for (auto& Behavior : m_More)
        Behavior->ClearLines();
    SMonitorMessage Text = Message(emmtDeviceTextMessage);
    Text.m_wsText = L"hello";
    // The recorders are handler 1, the fixture's behaviour 2, the two more 3 and 4.
    ASSERT_EQ(3, m_More[0]->GetHandlerIndex());
    Text.m_wsMonitorsChain = L"3";
    EXPECT_EQ(1, m_Manager->DistributeMonitorMessage(Text, 4));
    EXPECT_TRUE(m_Handler->Lines().empty());
    EXPECT_EQ(1u, m_More[0]->Lines().size());
    EXPECT_TRUE(m_More[1]->Lines().empty());

    // The chain now goes on past handler 3 to 5, for which there is no monitor channel. Handler 3
    // does not get the text in passing: its count stays at 1, and the call returns 0.
    Text.m_wsMonitorsChain = L"3,5";
    ClearLog();
    EXPECT_EQ(0, m_Manager->DistributeMonitorMessage(Text, 4));
    EXPECT_EQ(1u, m_More[0]->Lines().size());
    EXPECT_EQ(1, Logged("Unable to forward monitor message"));

    // An empty chain reaches every handler, then stops for want of monitor channels.
    Text.m_wsMonitorsChain.clear();
    Text.m_iDeviceID = 0;
    ClearLog();
    // A result of 0 does not mean that nobody got the message. Handler 3 goes from one line to two
    // and the other two behaviours from none to one, yet the call reports 0 because it could not
    // go further.
    EXPECT_EQ(0, m_Manager->DistributeMonitorMessage(Text, 4));
    EXPECT_EQ(1u, m_Handler->Lines().size());
    EXPECT_EQ(2u, m_More[0]->Lines().size());
    EXPECT_EQ(1u, m_More[1]->Lines().size());
    EXPECT_EQ(1, Logged("Unable to forward monitor message"));
}

TEST_F(MonitorMessagesTest, APacketMessageIsProcessedAsReceivedOnItsConversation)
{
    // A ping inside the message: the pong goes back on the same conversation.
    SBinaryPacketFields Ping;
    Ping.m_bptPacketType = ebptPing;
    Ping.m_uiTransferId = 9;
    ASSERT_TRUE(Ping.CreatePacketFromInfo());
    // The length is given explicitly, since a binary packet may hold zero bytes that would cut a C
    // string short.
    const std::string Packet(reinterpret_cast<const char*>(Ping.m_pPacketStart),
                             static_cast<size_t>(Ping.m_iPacketLength));
    Receive(m_pDevice, Message(emmtPacket, 0), Packet);
    // The scheduler is driven by hand, so it is polled before the sent packets are taken.
    m_Manager->GetManualScheduler()->Poll();
    std::vector<SSentPacket> Sent;
    TakeMessages(*m_Sender, &Sent);
    ASSERT_EQ(1u, Sent.size());
    EXPECT_EQ(ebptPong, Sent[0].m_eType);
    // The pong carries the ping's transfer identifier, which ties the answer to this very ping.
    EXPECT_EQ(9u, Sent[0].m_uiTransferId);
    // No payload at all: nothing happens.
    Receive(m_pDevice, Message(emmtPacket, 0));
    EXPECT_TRUE(TakeMessages(*m_Sender).empty());
}

TEST_F(MonitorMessagesTest, GeoFencesAreTakenOnlyFromTheDevicesConversation)
{
    SGeofenceList Fences;
    Fences.m_Fences.resize(1);
    Fences.m_Fences[0].m_wsName = L"Yard";
    std::string Payload;
    ASSERT_TRUE(Fences.ToPayloadText(Payload));
    Receive(OtherContext(), Message(emmtDeviceGeoFences), Payload);
    EXPECT_EQ(1, Logged("Geo-fences refused from a conversation not of the device"));
    SGeofenceList Kept;
    Channel()->CopyFences(Kept);
    EXPECT_TRUE(Kept.m_Fences.empty());
    EXPECT_EQ(0, CountLines("HandleDeviceGeofence"));

    // The same message and payload as before, now on the device's conversation, so only the
    // conversation can explain the different outcome.
    Receive(m_pDevice, Message(emmtDeviceGeoFences), Payload);
    Channel()->CopyFences(Kept);
    ASSERT_EQ(1u, Kept.m_Fences.size());
    EXPECT_EQ(L"Yard", Kept.m_Fences[0].m_wsName);
}

TEST_F(MonitorMessagesTest, RecordChangesFromAnotherConversationAreRefused)
{
    SMonitorMessage Rates = Message(emmtChannelRatesChange);
    Rates.m_emtMediaType = emtVideo;
    Rates.m_iIndex = 0;
    Rates.m_iBitrate = 123456;
    Rates.m_iFrameRate = 12;
    Receive(OtherContext(), Rates);
    EXPECT_EQ(1, Logged("Monitor message refused from a conversation not of the device"));
    EXPECT_TRUE(m_Handler->Lines().empty());
    CCaptureDeviceStatus Status;
    // Status is a copy, so it has to be taken again after each message to show a change.
    Channel()->CopyStatus(Status);
    EXPECT_NE(12, Status.m_VideoChannels[0].m_Parameters[0].m_iFrameRate);

    Receive(m_pDevice, Rates);
    Channel()->CopyStatus(Status);
    EXPECT_EQ(12, Status.m_VideoChannels[0].m_Parameters[0].m_iFrameRate);
    EXPECT_EQ(1, CountLines("AcceptDeviceStatus 1"));
    // From inside the process it is taken as well.
    Rates.m_iFrameRate = 15;
    // A rate other than the 12 already kept is used, so that the change made by this route can be
    // seen.
    m_Manager->DistributeMonitorMessage(Rates, 4);
    Channel()->CopyStatus(Status);
    EXPECT_EQ(15, Status.m_VideoChannels[0].m_Parameters[0].m_iFrameRate);
}

TEST_F(MonitorMessagesTest, NodeNoticesReachEveryHandlerButNeedAnAddress)
{
    m_Manager->SendNodeConnectionNotificationToMonitorHandlers(m_pDevice, true);
    m_Manager->SendNodeConnectionNotificationToMonitorHandlers(m_pDevice, false);
    EXPECT_EQ(1, CountLines("HandleNodeConnection"));
    EXPECT_EQ(1, CountLines("HandleNodeDisconnection"));
    m_Manager->SendRecordingStatusMessage();
    EXPECT_EQ(1, CountLines("HandleLocalRecordingStatus 0"));
    const int32_t iMonitor = 3;
    // The pointer and the count describe a list of monitor identifiers: a null pointer or a count
    // of 0 gives false, and the list holding just 3 gives true.
    EXPECT_FALSE(m_Manager->IsMonitorActiveForPlayback(nullptr, 1));
    EXPECT_FALSE(m_Manager->IsMonitorActiveForPlayback(&iMonitor, 0));
    EXPECT_TRUE(m_Manager->IsMonitorActiveForPlayback(&iMonitor, 1));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
