// The context packet dispatch, row by row, on the device's plain-datagram conversation: pings
// answered with pongs, unknown types left unhandled, file blocks checked by their CRC-32 before a
// stand-in download agent takes them, media towards a device only with its flag, media into its
// stream and on to the behaviour; every pool packet comes back exactly once (the fixture checks
// the pool at the end).
#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/seams/DownloadAgentsCollection.h"
#include "manager/seams/FileDownloadAgent.h"
#include "manager/seams/ManagerSubsystemsFactory.h"
#include "manager/seams/StandInSubsystemsFactory.h"
#include "tests/manager/DispatchTestSupport.h"
#include "tests/manager/FakeRecordersCollection.h"
#include "tests/manager/LocalCaptureDevice.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// One download agent of agent number 7 for device 1 on a given conversation, starting at offset 100.
class CStandInDownloadAgent : public IFileDownloadAgent
{
public:
    // Stores each block as offset, colon, bytes, so one string comparison checks both position and
    // content: "block of a file" at offset 64 becomes "64:block of a file".
    bool HandleFileBlock(uint64_t uiOffset, const uint8_t* pbyData, int32_t iLength) override
    {
        // The payload carries no terminating zero, so the string is built from the pointer and the
        // given length.
        m_Blocks.push_back(std::to_string(uiOffset) + ":" +
                           std::string(reinterpret_cast<const char*>(pbyData), static_cast<size_t>(iLength)));
        return true;
    }
    void HandleSenderDone() override { ++m_iSenderDone; }
    // Keeps the last size given. It stays 0 until the first call, which lets a test tell that a
    // dropped block never got as far as setting a size.
    void SetFileSize(uint64_t uiSize) override { m_uiFileSize = uiSize; }
    // The answer is whatever the test last put in m_bFinished; the agent never finishes by itself,
    // however many blocks it takes.
    bool IsFinished() override { return m_bFinished; }
    // Blocks arriving on a conversation other than this one are expected not to reach the agent.
    // SetUp fills the pointer in; until then it is null.
    CMessagingConnectionContext* GetConnectionContext() override { return m_pContext; }
    int32_t GetDeviceID() override { return STREAM_DEVICE; }
    // Deliberately not 0, so that a file size of 1100 and the 1000 handed to SetFileSize can be
    // told apart.
    uint64_t GetStartOffset() override { return 100; }

    std::vector<std::string> m_Blocks;
    int m_iSenderDone = 0;
    uint64_t m_uiFileSize = 0;
    bool m_bFinished = false;
    CMessagingConnectionContext* m_pContext = nullptr;
};
using CStandInDownloadAgentObject = AutoDeleteThreadObjectImpl<CStandInDownloadAgent>;

// A collection with at most one agent, found under number 7. Removing it or releasing all
// resources empties the collection for good, as nothing here puts an agent back.
class CStandInDownloads : public IDownloadAgentsCollection
{
public:
    explicit CStandInDownloads(CStandInDownloadAgent* pAgent, std::vector<std::string>* pRemoved)
        : m_pAgent(pAgent)
        , m_pRemoved(pRemoved)
    {
    }
    void SetMaxPacketDataSize(int32_t) override {}
    void CloseTrafficPeriods() override {}
    void HandleConnectionTermination(CMessagingConnectionContext*) override {}
    // The agent is put into the caller's holder and the returned pointer is read back from there,
    // so the two always agree. On a miss the holder is left untouched.
    IFileDownloadAgent* FindAgent(uint32_t uiNumber, CStickyPtr<IFileDownloadAgent>& Holder) override
    {
        // After RemoveAgent or ReleaseAllResources number 7 is a miss too, because the pointer is
        // then null.
        if (uiNumber != 7 || !m_pAgent)
            return nullptr;
        Holder = m_pAgent.Get();
        return Holder.Get();
    }
    // Writes "number/result" before letting the agent go, so number 7 with result 1 reads "7/1".
    // The number is not checked against 7: a call with another number would be recorded as it came
    // and would still drop the agent.
    void RemoveAgent(uint32_t uiNumber, int32_t iResult) override
    {
        m_pRemoved->push_back(std::to_string(uiNumber) + "/" + std::to_string(iResult));
        m_pAgent = nullptr;
    }
    void ReleaseAllResources() override { m_pAgent = nullptr; }
    bool StartDownload(const SFileDownloadRequest&) override { return false; }

private:
    CStickyPtr<CStandInDownloadAgent> m_pAgent;
    // Not owned: it points at the factory's m_Removed, so the factory has to outlive this
    // collection, and the record can be read after the agent is gone.
    std::vector<std::string>* m_pRemoved;
};

// Replaces the download collection alone; each other subsystem is forwarded to the fake recorders
// factory. A new method of the interface needs a forwarding line here as well.
class CDownloadsFactory : public IManagerSubsystemsFactory
{
public:
    IMediaRecordersCollection* CreateMediaRecordersCollection() override
    {
        return Base().CreateMediaRecordersCollection();
    }
    IPlaybackAgentsCollection* CreatePlaybackAgentsCollection(CMessagingProtocolManagement* p) override
    {
        return Base().CreatePlaybackAgentsCollection(p);
    }
    IUploadAgentsCollection* CreateUploadAgentsCollection(CMessagingProtocolManagement* p) override
    {
        return Base().CreateUploadAgentsCollection(p);
    }
    // Each call makes a new collection, but all of them share the one agent and the one list of
    // removals held by this factory.
    IDownloadAgentsCollection* CreateDownloadAgentsCollection(CMessagingProtocolManagement*) override
    {
        return new CStandInDownloads(m_Agent.Get(), &m_Removed);
    }
    ILocationsHistory* CreateLocationsHistory() override { return Base().CreateLocationsHistory(); }
    IEventsHistory* CreateEventsHistory() override { return Base().CreateEventsHistory(); }
    IUserSessionCookiesMap* CreateUserSessionCookiesMap() override
    {
        return Base().CreateUserSessionCookiesMap();
    }
    IFCMConnection* CreateFCMConnection(IFCMAppCallback* p) override { return Base().CreateFCMConnection(p); }
    IFCMDevicesMap* CreateFCMDevicesMap(IFCMConnection* p, IFCMDevicesCallback* q) override
    {
        return Base().CreateFCMDevicesMap(p, q);
    }
    IGuestMediaDistribution* CreateGuestMediaDistribution(CMessagingProtocolManagement* p) override
    {
        return Base().CreateGuestMediaDistribution(p);
    }
    IWebFrontEndHandlers* CreateWebFrontEnd(CMessagingProtocolManagement* p) override
    {
        return Base().CreateWebFrontEnd(p);
    }

    // The tests read blocks, sizes and flags through this pointer. It is separate from the
    // collection's own, which becomes null when the agent is removed.
    CStickyPtr<CStandInDownloadAgent> m_Agent{new CStandInDownloadAgentObject()};
    std::vector<std::string> m_Removed;

private:
    static CStandInSubsystemsFactory& Base() { return CFakeRecordersFactory::GetFakeInstance(); }
};

class ContextDispatchTest : public DispatchFixture
{
protected:
    // The order matters: the factory pointer is set before the base fixture builds its objects,
    // and m_pDevice is read only after that, when the base has set it up.
    void SetUp() override
    {
        m_pFactory = &m_Factory;
        DispatchFixture::SetUp();
        m_Factory.m_Agent->m_pContext = m_pDevice;
    }

    // The bytes of a packet of the type, its fields set by the caller.
    template <class FSet>
    static std::string Build(EBinaryPacketType eType, FSet&& Set, const std::string& Payload = std::string())
    {
        // Type and device number are filled in before Set runs, so a test may override them. The
        // payload goes in after Set, so payload fields written by Set would be lost.
        SBinaryPacketFields Packet;
        Packet.m_bptPacketType = eType;
        Packet.m_uiDeviceId = STREAM_DEVICE;
        Set(Packet);
        // The packet only points at the caller's string here, which therefore has to live until
        // the packet has been created. An empty payload gives length 0.
        Packet.m_pPayloadPtr = reinterpret_cast<const uint8_t*>(Payload.data());
        Packet.m_iPayloadLength = static_cast<int32_t>(Payload.size());
        // A packet that cannot be built comes back as an empty string, which the caller can test
        // for.
        if (!Packet.CreatePacketFromInfo())
            return std::string();
        // The bytes are copied out because Packet is a local and ends with this call.
        return std::string(reinterpret_cast<const char*>(Packet.m_pPacketStart),
                           static_cast<size_t>(Packet.m_iPacketLength));
    }
    // The inner zlib call, with a null buffer, yields the starting value; the outer one runs it
    // over the payload. Blocks carrying this value pass the check, and any other value fails it.
    static uint32_t Crc(const std::string& Payload)
    {
        return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                           reinterpret_cast<const Bytef*>(Payload.data()),
                                           static_cast<uInt>(Payload.size())));
    }
    // Turns the bytes into a pool packet and dispatches it, on the device's conversation unless
    // another is given. The result says whether the packet was handled; pbKept, when given, tells
    // whether it was kept rather than given back. Without a pool packet the test fails, the result
    // is false and pbKept is not written.
    bool DispatchBytes(const std::string& Bytes, bool* pbKept = nullptr,
                       CMessagingConnectionContext* pContext = nullptr)
    {
        SBinaryPacketFields* pPacket = PoolPacket(Bytes);
        EXPECT_NE(nullptr, pPacket);
        return pPacket != nullptr && Dispatch(pContext != nullptr ? pContext : m_pDevice, pPacket, pbKept);
    }
    // Polls the scheduler first, so that queued work has run before the sender's messages are
    // collected. Messages are taken, not copied: a second call shows only what was sent since the
    // first.
    std::vector<SSentPacket> SentPackets()
    {
        std::vector<SSentPacket> Packets;
        m_Manager->GetManualScheduler()->Poll();
        TakeMessages(*m_Sender, &Packets);
        return Packets;
    }

    CDownloadsFactory m_Factory;
};

TEST_F(ContextDispatchTest, APingIsAnsweredWithAPongCarryingItsToken)
{
    bool bKept = false;
    EXPECT_TRUE(DispatchBytes(Build(ebptPing, [](SBinaryPacketFields& P) { P.m_uiTransferId = 5; }), &bKept));
    EXPECT_TRUE(bKept);
    const std::vector<SSentPacket> Sent = SentPackets();
    ASSERT_EQ(1u, Sent.size());
    EXPECT_EQ(ebptPong, Sent[0].m_eType);
    EXPECT_EQ(5u, Sent[0].m_uiTransferId);
    // An old token is refused: no answer.
    EXPECT_TRUE(DispatchBytes(Build(ebptPing, [](SBinaryPacketFields& P) { P.m_uiTransferId = 4; })));
    // Token 4 is below the 5 already answered. The dispatch still reports the ping as handled, so
    // only the empty list shows the refusal.
    EXPECT_TRUE(SentPackets().empty());
    // A pong is taken and given back.
    EXPECT_TRUE(DispatchBytes(Build(ebptPong, [](SBinaryPacketFields& P) { P.m_uiTransferId = 1; }), &bKept));
    // bKept was left true by the first ping, so the false seen here was written by this dispatch.
    EXPECT_FALSE(bKept);
}

TEST_F(ContextDispatchTest, RowsWithoutAHandlerAnswerAsTheTableSays)
{
    struct SCase
    {
        EBinaryPacketType m_eType;
        bool m_bHandled;
    };
    // The flag is the expected result of the dispatch: true also for types that are merely
    // accepted, false for types that are reported back as unhandled.
    const SCase aCases[] = {
        {ebptValue4, true},         {ebptValue5, true},         {ebptValues8, true},
        {ebptKeepAlive9, true},     {ebptKeepAlive11, true},    {ebptConnectionToken, false},
        {ebptDatagramProbe, false}, {ebptStreamData, false},    {ebptLocation, true},
        {ebptSignalQuality, true},  {ebptDeviceReport43, true},
    };
    for (const SCase& Case : aCases)
    {
        bool bKept = true;
        const std::string Bytes = Build(Case.m_eType, [](SBinaryPacketFields&) {});
        // Stops the test if the type could not be built; an empty string would otherwise go on to
        // the pool and blur the cause.
        ASSERT_FALSE(Bytes.empty()) << Case.m_eType;
        EXPECT_EQ(Case.m_bHandled, DispatchBytes(Bytes, &bKept)) << Case.m_eType;
    }
    // Type 3 has no layout of its own: its bytes are those of type 4 with the type byte changed.
    std::string Three = Build(ebptValue4, [](SBinaryPacketFields&) {});
    Three[3] = 3;
    SBinaryPacketFields* pPacket = PoolPacket(Build(ebptValue4, [](SBinaryPacketFields&) {}));
    ASSERT_NE(nullptr, pPacket);
    // The type is changed on the finished pool packet, after its bytes were read as type 4, so the
    // dispatch meets number 3 on an otherwise valid packet.
    pPacket->m_bptPacketType = static_cast<EBinaryPacketType>(3);
    EXPECT_FALSE(Dispatch(m_pDevice, pPacket));
}

TEST_F(ContextDispatchTest, AudioOutWithoutTheDeviceFlagIsHandledAndGivenBack)
{
    // Starts as true so that the false expected after the first dispatch has to come from the
    // dispatch itself.
    bool bKept = true;
    const auto Media = [](uint32_t uiFlags)
    {
        return Build(
            ebptAudioOut,
            [=](SBinaryPacketFields& P)
            {
                P.m_uiFlags = uiFlags;
                P.m_uiSequenceNumber = 1;
            },
            "abc");
    };
    // 0x03 and 0x23 differ in the bit 0x20 alone, which is the device flag: 0x03 & 0x20 is 0, so
    // this packet is handled but goes nowhere.
    EXPECT_TRUE(DispatchBytes(Media(0x03), &bKept));
    EXPECT_FALSE(bKept);
    // With the flag the packet goes towards the device, which completes it.
    EXPECT_TRUE(DispatchBytes(Media(0x23), &bKept));
    EXPECT_TRUE(bKept);
}

TEST_F(ContextDispatchTest, NodeFileBlocksWithAWrongCrcAreDroppedAndGoodOnesReachTheAgent)
{
    const std::string Payload = "block of a file";
    // Transfer id 7 is the number under which FindAgent knows the agent; CRC and offset are left
    // to each call.
    const auto Block = [&](uint32_t uiCrc, uint64_t uiOffset)
    {
        return Build(
            ebptFileBlock,
            [=](SBinaryPacketFields& P)
            {
                P.m_uiTransferId = 7;
                P.m_ui64FileOffset = uiOffset;
                P.m_uiCrc32 = uiCrc;
            },
            Payload);
    };
    // Flipping the lowest bit gives a CRC that is certainly wrong. The block still counts as
    // handled, so the log line and the agent's empty list are what show the drop.
    EXPECT_TRUE(DispatchBytes(Block(Crc(Payload) ^ 1, 0)));
    EXPECT_EQ(1, Logged("CRC verification failure for node file block!"));
    EXPECT_TRUE(m_Factory.m_Agent->m_Blocks.empty());
    EXPECT_TRUE(DispatchBytes(Block(Crc(Payload), 64)));
    ASSERT_EQ(1u, m_Factory.m_Agent->m_Blocks.size());
    EXPECT_EQ("64:" + Payload, m_Factory.m_Agent->m_Blocks[0]);
    // Another conversation's block is not the agent's.
    EXPECT_TRUE(DispatchBytes(Block(Crc(Payload), 128), nullptr, OtherContext()));
    // The CRC was right and the number was 7, so the conversation alone kept offset 128 from the
    // agent.
    EXPECT_EQ(1u, m_Factory.m_Agent->m_Blocks.size());
    // The last block finishes the agent, which is removed with result 1.
    m_Factory.m_Agent->m_bFinished = true;
    // The flag was raised before this block, so the dispatch finds the agent finished and calls
    // RemoveAgent(7, 1), recorded as "7/1".
    EXPECT_TRUE(DispatchBytes(Block(Crc(Payload), 192)));
    EXPECT_EQ(std::vector<std::string>{"7/1"}, m_Factory.m_Removed);
}

TEST_F(ContextDispatchTest, DeviceFileBlocksSetTheSizeFromTheStartOffsetAndEndsAreReported)
{
    const std::string Payload = "device file";
    const auto Block = [&](uint32_t uiCrc)
    {
        return Build(
            ebptDeviceFileBlock,
            [=](SBinaryPacketFields& P)
            {
                P.m_uiTransferId = 7;
                P.m_ui64FileOffset = 0;
                // The size of the whole file. The agent starts at offset 100, so it should be told
                // 1100 - 100 = 1000 bytes.
                P.m_ui64FileSize = 1100;
                P.m_uiCrc32 = uiCrc;
            },
            Payload);
    };
    EXPECT_TRUE(DispatchBytes(Block(Crc(Payload) + 1)));
    EXPECT_EQ(1, Logged("CRC verification failure for device file block!"));
    // Still 0: the CRC is checked before the size is passed on, so a damaged block changes nothing
    // in the agent.
    EXPECT_EQ(0u, m_Factory.m_Agent->m_uiFileSize);
    EXPECT_TRUE(DispatchBytes(Block(Crc(Payload))));
    EXPECT_EQ(1000u, m_Factory.m_Agent->m_uiFileSize);
    EXPECT_EQ(1u, m_Factory.m_Agent->m_Blocks.size());
    // A conversation that is not the device's: nothing.
    EXPECT_TRUE(DispatchBytes(Block(Crc(Payload)), nullptr, OtherContext()));
    EXPECT_EQ(1u, m_Factory.m_Agent->m_Blocks.size());
    // Sender done (23), then a file error (22) that removes the agent with result 3.
    EXPECT_TRUE(
        DispatchBytes(Build(ebptDeviceBlocksMessage, [](SBinaryPacketFields& P) { P.m_uiTransferId = 7; })));
    EXPECT_EQ(1, m_Factory.m_Agent->m_iSenderDone);
    EXPECT_TRUE(
        DispatchBytes(Build(ebptFileTransferEnd, [](SBinaryPacketFields& P) { P.m_uiTransferId = 7; })));
    // Result 3 marks the failed transfer, where a finished one is removed with 1.
    EXPECT_EQ(std::vector<std::string>{"7/3"}, m_Factory.m_Removed);
}

TEST_F(ContextDispatchTest, MediaReachesItsStreamAndTheBehaviourInOrder)
{
    // Gives the video channel a target. Without one the packets below would be refused for want of
    // a stream.
    Connect();
    // Timestamps grow by 40000 per index, in step with the sequence numbers: index 1 gets 1040000
    // and index 3 gets 1120000.
    const auto Media = [](uint32_t uiIndex)
    {
        return Build(
            ebptVideo,
            [=](SBinaryPacketFields& P)
            {
                P.m_uiSequenceNumber = uiIndex;
                P.m_uiFlags = 3;
                P.m_ui64Timestamp = 1000000 + uiIndex * 40000;
            },
            "frame");
    };
    bool bKept = false;
    EXPECT_TRUE(DispatchBytes(Media(1), &bKept));
    EXPECT_TRUE(bKept);
    EXPECT_TRUE(DispatchBytes(Media(3)));
    EXPECT_TRUE(DispatchBytes(Media(2)));
    // The packets arrived as 1, 3, 2. Number 3 had to wait for 2, and the behaviour sees them in
    // sequence order.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), Delivered());
    // Media of a device on a conversation that is not its own is logged and given back.
    ClearLog();
    EXPECT_TRUE(DispatchBytes(Media(4), &bKept, OtherContext()));
    EXPECT_FALSE(bKept);
    // The log was cleared just before, so the one line belongs to packet 4.
    EXPECT_EQ(1, Logged("Invalid channel for media packet"));
    // A channel nobody watches.
    SBinaryPacketFields* pPacket = PoolPacket(Build(
        ebptAudio, [](SBinaryPacketFields& P) { P.m_uiSequenceNumber = 1; }, "x"));
    ASSERT_NE(nullptr, pPacket);
    EXPECT_TRUE(Dispatch(m_pDevice, pPacket, &bKept));
    EXPECT_FALSE(bKept);
    // Connect gave a target to video only, so audio of the same device has no stream.
    EXPECT_EQ(1, Logged("No media stream for packet"));
    // The device goes on sending: the line is not repeated per packet.
    pPacket = PoolPacket(Build(
        ebptAudio, [](SBinaryPacketFields& P) { P.m_uiSequenceNumber = 2; }, "x"));
    ASSERT_NE(nullptr, pPacket);
    EXPECT_TRUE(Dispatch(m_pDevice, pPacket, &bKept));
    EXPECT_FALSE(bKept);
    // The log was not cleared between the two audio packets, so a count that stays at 1 proves the
    // second one added no line.
    EXPECT_EQ(1, Logged("No media stream for packet"));
}

TEST_F(ContextDispatchTest, MediaFollowsEveryChangeOfItsDeviceAndStreamBetweenPackets)
{
    // One packet after each change: the way the packet before found must not outlive the change.
    Connect();
    // Found once and held for the whole test, as later steps take the conversation out of this
    // channel and put it back.
    CStickyPtr<CCaptureDeviceChannel> Channel;
    ASSERT_NE(nullptr, m_Manager->GetCaptureDeviceChannels()->FindDevice(STREAM_DEVICE, Channel));
    // Carries the same number as the remote device. It is created here but takes effect only when
    // the last step registers it.
    CStickyPtr<CLocalCaptureDevice> Local(new AutoDeleteThreadObjectImpl<CLocalCaptureDevice>());
    Local->m_Configuration.m_iDeviceID = STREAM_DEVICE;
    int32_t iMobile = 0;
    // The steps build on each other and cannot be reordered freely: each refusal but the last is
    // undone by the step after it. The local device comes last because nothing takes it away
    // again.
    const struct
    {
        const char* szChange;
        std::function<void()> Change;
        // The line a refused packet logs; null when the packet reaches the stream.
        const char* szRefusal;
    } Steps[] = {
        {"none, the first packet", [] {}, nullptr},
        {"none, the way is known", [] {}, nullptr},
        {"the stream's last target left",
         [&]
         {
             bool bGone = false;
             bool bLast = false;
             m_Manager->GetMediaStreams()->DisconnectTarget({STREAM_DEVICE, emtVideo, 0}, {emstkLocal, 1},
                                                            &bGone, &bLast);
             // The fixture's own stream pointer is cleared together with the target; the next step
             // connects anew.
             m_Stream = nullptr;
         },
         "No media stream for packet"},
        {"a target came back", [&] { Connect(); }, nullptr},
        {"the device's channel let the conversation go", [&] { Channel->RemoveConnectionContext(m_pDevice); },
         "Invalid channel for media packet"},
        {"the conversation joined the channel again", [&] { Channel->AddConnectionContext(m_pDevice); },
         nullptr},
        {"the device left",
         [&] {
             m_Manager->GetCaptureDeviceChannels()->LeaveDeviceFromConnection(m_pDevice, STREAM_DEVICE,
                                                                              iMobile);
         },
         "Invalid channel for media packet"},
        {"the device came back", [&] { ASSERT_TRUE(RegisterDevice(m_pDevice, STREAM_DEVICE)); }, nullptr},
        {"a local device took its number",
         [&] { m_Manager->GetCaptureDeviceHandlers()->AddHandler(Local.Get()); },
         "Invalid channel for media packet"},
    };
    // Goes up only after a delivery. Over the nine steps the numbers sent are 1, 2, 3, 3, 4, 4, 5,
    // 5, 6, where the first 3, the first 4, the first 5 and the 6 are refused.
    uint32_t uiIndex = 1;
    for (const auto& Step : Steps)
    {
        SCOPED_TRACE(Step.szChange);
        Step.Change();
        // Cleared after the change and before the packet, so that lines logged by the change
        // itself are not counted.
        ClearLog();
        bool bKept = false;
        EXPECT_TRUE(DispatchBytes(Build(
                                      ebptVideo,
                                      [&](SBinaryPacketFields& P)
                                      {
                                          P.m_uiSequenceNumber = uiIndex;
                                          P.m_uiFlags = 3;
                                          P.m_ui64Timestamp = 1000000 + uiIndex * 40000;
                                      },
                                      "frame"),
                                  &bKept));
        // A packet is kept exactly when the step expects no refusal; a refused one goes back to
        // the pool although it counts as handled.
        EXPECT_EQ(Step.szRefusal == nullptr, bKept);
        if (Step.szRefusal != nullptr)
        {
            EXPECT_EQ(1, Logged(Step.szRefusal));
            continue;
        }
        // A refused packet never reached a stream, so the next one takes its number.
        const std::vector<uint32_t> Indexes = Delivered();
        EXPECT_FALSE(Indexes.empty());
        // The check above does not stop the test, so back() is guarded against an empty list. The
        // 0 used instead can never match, as numbering starts at 1.
        EXPECT_EQ(uiIndex, Indexes.empty() ? 0 : Indexes.back());
        ++uiIndex;
    }
}

TEST_F(ContextDispatchTest, MediaForAMonitorWithoutItsChannelIsCompletedOnce)
{
    // A monitor target whose channel is gone: the reserved send is completed all the same, so the
    // stream keeps the packet and the pool gets it back at the end (the fixture counts).
    Connect({emstkMonitor, 5});
    bool bKept = false;
    EXPECT_TRUE(DispatchBytes(Build(
                                  ebptVideo,
                                  [](SBinaryPacketFields& P)
                                  {
                                      P.m_uiSequenceNumber = 1;
                                      P.m_uiFlags = 3;
                                      P.m_ui64Timestamp = 1000000;
                                  },
                                  "frame"),
                              &bKept));
    EXPECT_TRUE(bKept);
    EXPECT_EQ(1, Logged("Missing monitor channel"));
    // The monitor is the only target connected here, so nothing reaches the local behaviour.
    EXPECT_TRUE(Delivered().empty());
}

TEST_F(ContextDispatchTest, AResendRequestIsQueuedAndServedFromTheStream)
{
    Connect();
    for (uint32_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(DispatchBytes(Build(
            ebptVideo,
            [=](SBinaryPacketFields& P)
            {
                P.m_uiSequenceNumber = i;
                P.m_uiFlags = 3;
                P.m_ui64Timestamp = 1000000 + i * 40000;
            },
            "frame")));
    // Empties the sender of whatever the three packets caused, so that the list read later holds
    // only the answer to the request.
    SentPackets();
    bool bKept = false;
    EXPECT_TRUE(DispatchBytes(Build(ebptResendRequest,
                                    [](SBinaryPacketFields& P)
                                    {
                                        // Media type and channel index choose the stream. A
                                        // sequence number of 2 with a first value of 2 asks for
                                        // two packets from number 2 on, which are 2 and 3.
                                        P.m_byMediaType = emtVideo;
                                        P.m_uiChannelIndex = 0;
                                        P.m_uiSequenceNumber = 2;
                                        P.m_auiValues[0] = 2;
                                    }),
                              &bKept));
    EXPECT_TRUE(bKept);
    std::vector<uint32_t> Resent;
    // Anything sent that is not video is passed over, as only the resent media matters here.
    for (const SSentPacket& Sent : SentPackets())
        if (Sent.m_eType == ebptVideo)
            Resent.push_back(Sent.m_uiSequenceNumber);
    EXPECT_EQ((std::vector<uint32_t>{2, 3}), Resent);
}

TEST_F(ContextDispatchTest, APacketForMonitorsFollowsItsList)
{
    const auto ForMonitors = [](std::vector<uint32_t> Ids)
    {
        return Build(
            ebptRequest66, [&](SBinaryPacketFields& P) { P.m_IdentifierList = Ids; }, "data");
    };
    // A list holding just this handler's index ends here, so the handler itself gets the packet.
    const uint32_t uiOwn = static_cast<uint32_t>(m_Handler->GetHandlerIndex());
    EXPECT_TRUE(DispatchBytes(ForMonitors({uiOwn})));
    EXPECT_EQ(1, CountLines("HandleDevicePacketType66"));
    // Two hops: the monitor channel does not exist on this node.
    EXPECT_TRUE(DispatchBytes(ForMonitors({uiOwn, 4})));
    EXPECT_EQ(1, Logged("Failed to find monitor channel for device binary packet to monitor."));
    // Still 1 from the first packet: with a further hop in the list, the packet is not handled
    // here in place of the monitor.
    EXPECT_EQ(1, CountLines("HandleDevicePacketType66"));
    // From a conversation that is not the device's: dropped.
    EXPECT_TRUE(DispatchBytes(ForMonitors({uiOwn}), nullptr, OtherContext()));
    // The same list that worked at first adds no line now, so the conversation is what made the
    // difference.
    EXPECT_EQ(1, CountLines("HandleDevicePacketType66"));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
