// Command routing to devices: the filter that keeps the media streams in step with what the device
// is asked to send, and the route to the device's default conversation, the server conversation a
// storage command names, or nowhere with the warning that says why.
#include <gtest/gtest.h>

#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/streams/MediaStreamsMap.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CommandTypeTable.h"
#include "tests/manager/DispatchTestSupport.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Sends commands to a device, either through registered behaviours or straight through the
// manager, then compares what reached the device's conversation, how many media streams exist and
// which warnings were logged. DeviceCommands hands over what arrived since its previous call, so a
// call also empties the record for the next step; leaving one out would spill earlier commands
// into a later count. Starts and stops from behaviours add and remove the targets of a stream, and
// the device is told only what that change calls for. The later tests cover commands without a
// route, a command for a server's conversation and a source that bypasses this bookkeeping.
class CommandRoutingTest : public DispatchFixture
{
protected:
    // The defaults aim at channel 0 of the fixture's device, which can start for both video and
    // audio. Video channel 1 and audio channel 3 are disabled there, and the tests for refused
    // channels rely on that.
    static SCaptureDeviceCommand StreamCommand(ECommandType ectType, EMediaType emtType, int32_t iIndex = 0,
                                               int32_t iDevice = STREAM_DEVICE)
    {
        SCaptureDeviceCommand Command;
        Command.m_ectType = ectType;
        Command.m_iDeviceID = iDevice;
        Command.m_emtMediaType = emtType;
        Command.m_iIndex = iIndex;
        return Command;
    }
    // A second behaviour, registered after the fixture's (handler index 2).
    CRecordingBehavior& Second()
    {
        // Created and registered on the first call, so a test that never asks for it runs without
        // it. Later calls return the same object, so a start and its later stop come from one
        // requester.
        if (!m_Second)
        {
            m_Second = CStickyPtr<CRecordingBehavior>(new CRecordingBehaviorObject());
            m_Manager->AddMonitorHandler(m_Second.Get());
        }
        return *m_Second;
    }
    bool Send(CRecordingBehavior& Behavior, SCaptureDeviceCommand Command)
    {
        // The behaviour is attached to the manager just for this one call, so the same helper
        // serves the fixture's behaviour, Second and the joiners. True does not mean that the
        // device was reached: a command the filter takes and drops also answers true, so the tests
        // check DeviceCommands as well.
        Behavior.AttachProtocolManager(m_Manager.Get());
        const bool bResult = Behavior.SendCaptureDeviceCommand(Command, true);
        Behavior.DetachProtocolManager();
        return bResult;
    }
    size_t Streams() { return m_Manager->GetMediaStreams()->GetCount(); }

    CStickyPtr<CRecordingBehavior> m_Second;
};

TEST_F(CommandRoutingTest, StartStreamingReachesTheDeviceWithTheBehavioursIndexAsItsChain)
{
    EXPECT_TRUE(Send(*m_Handler, StreamCommand(ectStartStreaming, emtVideo)));
    EXPECT_TRUE(Send(*m_Handler, StreamCommand(ectStartStreaming, emtAudio)));
    const std::vector<SCaptureDeviceCommand> Sent = DeviceCommands();
    ASSERT_EQ(2u, Sent.size());
    EXPECT_EQ(ectStartStreaming, Sent[0].m_ectType);
    EXPECT_EQ(emtVideo, Sent[0].m_emtMediaType);
    EXPECT_EQ(emtAudio, Sent[1].m_emtMediaType);
    for (const SCaptureDeviceCommand& Command : Sent)
    {
        // The chain is the sender's handler index written as text; StreamCommand leaves it unset,
        // so it is filled in on the way to the device.
        EXPECT_EQ(std::to_wstring(m_Handler->GetHandlerIndex()), Command.m_wsMonitorsChain);
        EXPECT_EQ(STREAM_DEVICE, Command.m_iDeviceID);
    }
    // Video and audio of the same channel index are separate streams, so two starts leave two.
    EXPECT_EQ(2u, Streams());
}

// Follows the targets of one stream through 1, 2, 1 and 0. The device gets a start at the first
// step, an encoder refresh at the second, nothing at the third and a stop at the last.
TEST_F(CommandRoutingTest, ASecondRequesterGetsARefreshAndOnlyTheLastStopReachesTheDevice)
{
    ASSERT_TRUE(Send(*m_Handler, StreamCommand(ectStartStreaming, emtVideo)));
    ASSERT_EQ(1u, DeviceCommands().size());
    ASSERT_TRUE(Send(Second(), StreamCommand(ectStartStreaming, emtVideo)));
    std::vector<SCaptureDeviceCommand> Sent = DeviceCommands();
    ASSERT_EQ(1u, Sent.size());
    EXPECT_EQ(ectRefreshEncoder, Sent[0].m_ectType);
    EXPECT_EQ(emsdRecording, Sent[0].m_emsdMediaStreamDestination);

    // The first leaves: the stream stays for the second, the device hears nothing.
    EXPECT_TRUE(Send(*m_Handler, StreamCommand(ectStopStreaming, emtVideo)));
    EXPECT_TRUE(DeviceCommands().empty());
    EXPECT_EQ(1u, Streams());
    // Never a target: nothing either.
    EXPECT_TRUE(Send(*m_Handler, StreamCommand(ectStopStreaming, emtVideo)));
    EXPECT_TRUE(DeviceCommands().empty());
    // The last target: the device is asked to stop.
    EXPECT_TRUE(Send(Second(), StreamCommand(ectStopStreaming, emtVideo)));
    Sent = DeviceCommands();
    ASSERT_EQ(1u, Sent.size());
    EXPECT_EQ(ectStopStreaming, Sent[0].m_ectType);
    // The stop carries the index of the behaviour that left last, not of the one that started the
    // stream.
    EXPECT_EQ(std::to_wstring(Second().GetHandlerIndex()), Sent[0].m_wsMonitorsChain);
    EXPECT_EQ(0u, Streams());
}

// Requesters joining one stream within the refresh interval bring the device one "Refresh Encoder";
// with no interval each joiner brings its own.
TEST_F(CommandRoutingTest, JoinersWithinTheRefreshIntervalBringOneRefresh)
{
    std::vector<CStickyPtr<CRecordingBehavior>> Joiners;
    const auto Join = [&]()
    {
        // Each call registers a new behaviour, so each start comes from a requester the stream
        // does not have yet.
        Joiners.emplace_back(new CRecordingBehaviorObject());
        m_Manager->AddMonitorHandler(Joiners.back().Get());
        return Send(*Joiners.back(), StreamCommand(ectStartStreaming, emtVideo));
    };
    const std::pair<int64_t, size_t> Cases[] = {{3600 * int64_t{1000000}, 1}, {0, 4}};
    for (const auto& [i64Interval, uRefreshes] : Cases)
    {
        SCOPED_TRACE(i64Interval);
        m_Manager->SetRefreshEncoderInterval(i64Interval);
        // The first join opens the stream, so the four in the loop below are the ones that can
        // bring a refresh: one in all with the long interval, one each with interval 0.
        ASSERT_TRUE(Join());
        size_t uCount = 0;
        for (int i = 0; i < 4; ++i)
        {
            ASSERT_TRUE(Join());
            // The first pass also finds the opening Start Streaming here, which is why commands
            // are counted by type and not by number.
            for (const SCaptureDeviceCommand& Command : DeviceCommands())
                uCount += Command.m_ectType == ectRefreshEncoder ? 1 : 0;
        }
        EXPECT_EQ(uRefreshes, uCount);
        // All five requesters must leave, the opener and its four joiners, or the stream would
        // outlast this case and the next opener would join it. The DeviceCommands call below
        // discards what the stops sent.
        for (CStickyPtr<CRecordingBehavior>& Joiner : Joiners)
            Send(*Joiner, StreamCommand(ectStopStreaming, emtVideo));
        Joiners.clear();
        DeviceCommands();
        EXPECT_EQ(0u, Streams());
    }
}

TEST_F(CommandRoutingTest, StopAllStreamsStopsEachStreamLeftWithoutTargets)
{
    ASSERT_TRUE(Send(*m_Handler, StreamCommand(ectStartStreaming, emtVideo)));
    ASSERT_TRUE(Send(*m_Handler, StreamCommand(ectStartStreaming, emtAudio)));
    ASSERT_EQ(2u, DeviceCommands().size());
    // The command names a device but no media type or channel. It reaches the device as one Stop
    // Streaming for each stream that lost its last target, video before audio here, and never as
    // Stop All Streams itself.
    SCaptureDeviceCommand StopAll;
    StopAll.m_ectType = ectStopAllStreams;
    StopAll.m_iDeviceID = STREAM_DEVICE;
    EXPECT_TRUE(Send(*m_Handler, StopAll));
    const std::vector<SCaptureDeviceCommand> Sent = DeviceCommands();
    ASSERT_EQ(2u, Sent.size());
    for (const SCaptureDeviceCommand& Command : Sent)
        EXPECT_EQ(ectStopStreaming, Command.m_ectType);
    EXPECT_EQ(emtVideo, Sent[0].m_emtMediaType);
    EXPECT_EQ(emtAudio, Sent[1].m_emtMediaType);
    EXPECT_EQ(0u, Streams());
    // Nothing left to stop: nothing is sent.
    EXPECT_TRUE(Send(*m_Handler, StopAll));
    EXPECT_TRUE(DeviceCommands().empty());
}

TEST_F(CommandRoutingTest, MultipleChannelsGoOnlyWhenOneStreamStarts)
{
    // The channels come from the list in m_Indices. One of the two can start, so one command goes
    // out and one stream appears.
    SCaptureDeviceCommand Multiple = StreamCommand(ectStartStreamingMultipleChannels, emtVideo);
    // Channel 1 is disabled and skipped silently.
    Multiple.m_Indices = {0, 1};
    EXPECT_TRUE(Send(*m_Handler, Multiple));
    ASSERT_EQ(1u, DeviceCommands().size());
    EXPECT_EQ(1u, Streams());
    // Every listed channel already watched: the device hears nothing.
    EXPECT_TRUE(Send(Second(), Multiple));
    EXPECT_TRUE(DeviceCommands().empty());
}

TEST_F(CommandRoutingTest, StartStreamingThatCannotStartIsDroppedWithItsWarning)
{
    struct SCase
    {
        int32_t m_iDevice;
        EMediaType m_emtType;
        int32_t m_iIndex;
        const char* m_szWarning;
        const char* m_szParameter;
    };
    const SCase aCases[] = {
        {42, emtVideo, 0, "Missing device during start streaming command.",
         "tvx:Name=\"Device-ID\" tvx:Value=\"42\""},
        {STREAM_DEVICE, emtVideo, 1, "Channel disabled during start streaming command.",
         "tvx:Name=\"Channel-Type\" tvx:Value=\"Video\""},
        {STREAM_DEVICE, emtAudio, 3, "Channel disabled during start streaming command.",
         "tvx:Name=\"Channel-Type\" tvx:Value=\"Audio\""},
    };
    for (const SCase& Case : aCases)
    {
        // The second and third cases log the same warning text, so without clearing the third
        // would count 2 instead of 1.
        ClearLog();
        // The answer is true although nothing is sent; the warning and its parameter are the only
        // trace of the dropped command.
        EXPECT_TRUE(Send(*m_Handler,
                         StreamCommand(ectStartStreaming, Case.m_emtType, Case.m_iIndex, Case.m_iDevice)));
        EXPECT_EQ(1, Logged(Case.m_szWarning)) << Case.m_szWarning;
        EXPECT_EQ(1, Logged(Case.m_szParameter)) << Case.m_szParameter;
        EXPECT_TRUE(DeviceCommands().empty());
    }
    EXPECT_EQ(0u, Streams());
}

TEST_F(CommandRoutingTest, CommandsWithoutARouteAnswerFalseWithTheirWarning)
{
    // No channel exists for device 43. Unlike the Start Streaming to a missing device in the test
    // above, this command answers false.
    SCaptureDeviceCommand Refresh = StreamCommand(ectRefreshEncoder, emtVideo, 0, 43);
    EXPECT_FALSE(m_Manager->SendCaptureDeviceCommand(Refresh, false));
    EXPECT_EQ(1, Logged("Failed to find channel for device command"));

    // The device's channel without a conversation and without a push registration (asleep).
    CStickyPtr<CCaptureDeviceChannel> Channel;
    ASSERT_NE(nullptr, m_Manager->GetCaptureDeviceChannels()->FindDevice(STREAM_DEVICE, Channel));
    // Only the conversation is taken out and the channel stays, so the lookup gets one step
    // further than for device 43 and fails with a different warning.
    ASSERT_TRUE(Channel->RemoveConnectionContext(m_pDevice));
    Refresh.m_iDeviceID = STREAM_DEVICE;
    EXPECT_FALSE(m_Manager->SendCaptureDeviceCommand(Refresh, false));
    EXPECT_EQ(1, Logged("Failed to find connection context for device command"));
    EXPECT_TRUE(DeviceCommands().empty());
}

TEST_F(CommandRoutingTest, AServerStorageCommandGoesToTheConversationItsDeviceIdNumbers)
{
    CMessagingConnectionContext* pServer = OtherContext();
    SCaptureDeviceCommand Delete;
    Delete.m_ectType = ectDeleteRecording;
    Delete.m_emrMachineRole = emrServer;
    // With the server role set, the device id field holds the number of a conversation and not of
    // a device.
    Delete.m_iDeviceID = pServer->GetCommandContextId();
    EXPECT_TRUE(m_Manager->SendCaptureDeviceCommand(Delete, true));
    // Runs the work that is due before the messages of the other conversation are collected.
    m_Manager->GetManualScheduler()->Poll();
    const std::vector<SCaptureDeviceCommand> Sent = Commands(TakeMessages(*m_OtherSender));
    ASSERT_EQ(1u, Sent.size());
    EXPECT_EQ(ectDeleteRecording, Sent[0].m_ectType);
    EXPECT_TRUE(DeviceCommands().empty());

    // No conversation has this number, so the command is refused and the warning names the number
    // under ServerID, not Device-ID.
    Delete.m_iDeviceID = 999;
    EXPECT_FALSE(m_Manager->SendCaptureDeviceCommand(Delete, true));
    EXPECT_EQ(1, Logged("Failed to find connection for server indexed device command"));
    EXPECT_EQ(1, Logged("tvx:Name=\"ServerID\" tvx:Value=\"999\""));
}

TEST_F(CommandRoutingTest, ACommandFromAWebSocketSkipsTheFilter)
{
    CMessagingConnectionContext* pSource = OtherContext();
    pSource->SetConnectionFormat(ecfWebSocket);
    // A Stop Streaming that the filter would take (no such stream) goes to the device unchanged.
    SCaptureDeviceCommand Stop = StreamCommand(ectStopStreaming, emtVideo);
    EXPECT_TRUE(m_Manager->SendCommandToDevice(Stop, pSource, false));
    ASSERT_EQ(1u, DeviceCommands().size());
    // A Start Streaming leaves the streams alone.
    SCaptureDeviceCommand Start = StreamCommand(ectStartStreaming, emtVideo);
    EXPECT_TRUE(m_Manager->SendCommandToDevice(Start, pSource, false));
    EXPECT_EQ(1u, DeviceCommands().size());
    // The start reached the device, yet no stream was recorded; the same command sent by a
    // behaviour would have left one.
    EXPECT_EQ(0u, Streams());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
