// Playback through the manager: recordings made by the writers are played by the agents
// collection to a local requester (a monitor handler of the manager) and to a remote one (a
// monitor channel on a datagram conversation), driven by the manager's scheduler on a manual
// clock. The frames reassembled from the pieces equal the recorded ones, pieces carry flags 1, 2
// and 3, the end packet comes once; the commands steer, time out and refuse as they should.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorBehaviorBase.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/seams/StandInSubsystemsFactory.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "recording/AVIFileFormatWriter.h"
#include "recording/FLVFileFormatWriter.h"
#include "recording/MP4FileFormatWriter.h"
#include "recording/PlaybackAgent.h"
#include "recording/PlaybackAgentsCollection.h"
#include "recording/RawFileFormatWriter.h"
#include "recording/RecordingFiles.h"
#include "recording/WAVFileFormatWriter.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorIdentification.h"
#include "records/MonitorMessage.h"
#include "tests/manager/FakeRecordersCollection.h"
#include "tests/manager/MediaStreamTestSupport.h"
#include "tests/recording/ContainerTestSupport.h"
#include "tests/recording/RecordingTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CTemporaryDirectory;

constexpr int32_t RECORDED_DEVICE = 12;
// Times are in microseconds, so this is 25 frames a second.
constexpr uint64_t FRAME_INTERVAL = 40000;
// The stream starts at 7 s and not at zero, so lengths and positions must be reckoned from the
// first frame: the recordings made by Record report 2 seconds, not 9.
constexpr uint64_t FIRST_TIME = 7000000;

// A copy of the packet fields the tests compare. The payload is copied as well, so a piece stays
// valid after the packet behind it is gone.
struct SPiece
{
    int32_t m_iType = 0;
    uint32_t m_uiFlags = 0;
    uint64_t m_uiTime = 0;
    uint32_t m_uiPlaybackIndex = 0;
    uint32_t m_uiFrameNumber = 0;
    uint32_t m_uiCommandIndex = 0;
    std::vector<uint8_t> m_Payload;
};

// A local requester: keeps what playback hands it.
class CPlaybackCatcher : public CMonitorBehaviorBase
{
public:
    void HandlePlaybackPacket(SBinaryPacketFields* p) override
    {
        SPiece Piece;
        Piece.m_iType = p->m_bptPacketType;
        Piece.m_uiFlags = p->m_uiFlags;
        Piece.m_uiTime = p->m_ui64Timestamp;
        // The channel index field carries the playback's index here, while the frame number and
        // the command index travel in the two general playback values.
        Piece.m_uiPlaybackIndex = p->m_uiChannelIndex;
        Piece.m_uiFrameNumber = static_cast<uint32_t>(p->m_ui64PlaybackValue3);
        Piece.m_uiCommandIndex = p->m_uiPlaybackValue4;
        Piece.m_Payload.assign(p->m_pPayloadPtr, p->m_pPayloadPtr + p->m_iPayloadLength);
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Order.push_back("media");
        m_Pieces.push_back(Piece);
    }
    void HandlePlaybackLocation(SBinaryPacketFields* p) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Order.push_back("location");
        m_Locations.push_back({p->m_dLatitude, p->m_dLongitude});
    }
    void HandlePlaybackInitialization(const SMonitorMessage& Message) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Initializations.push_back(Message);
        // The message has a bare pointer to its data, so the bytes are copied while the call
        // lasts. A negative size is treated as 0 and gives an empty header.
        m_Headers.emplace_back(Message.m_pData, Message.m_pData + std::max(Message.m_iDataSize, 0));
    }
    void HandleAbstractPlaybackNotFound(const SMonitorMessage& Message) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_NotFound.push_back(Message);
    }

    // The frames as the requester puts them together from their pieces.
    std::vector<std::vector<uint8_t>> Frames()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        std::vector<std::vector<uint8_t>> Frames;
        for (const SPiece& Piece : m_Pieces)
        {
            // The end packet has flags 3, which include the first-piece bit, so without this skip
            // an empty frame would be added.
            if (Piece.m_iType == ebptPlaybackEndOfStream)
                continue;
            // A first piece opens a new frame, and the pieces after it are appended in the order
            // of arrival. A piece that comes before any first piece is dropped, as there is no
            // frame to put it in.
            if (Piece.m_uiFlags & PLAYBACK_FLAG_FIRST_PIECE)
                Frames.emplace_back();
            if (!Frames.empty())
                Frames.back().insert(Frames.back().end(), Piece.m_Payload.begin(), Piece.m_Payload.end());
        }
        return Frames;
    }
    int Ends()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return static_cast<int>(std::count_if(m_Pieces.begin(), m_Pieces.end(),
                                              [](const SPiece& Piece)
                                              { return Piece.m_iType == ebptPlaybackEndOfStream; }));
    }
    void Clear()
    {
        // Tests call this between phases so that counts start from zero. The end packet goes as
        // well, which matters because PlayFor stops at once while an earlier end is still kept.
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Pieces.clear();
        m_Order.clear();
        m_Locations.clear();
        m_Initializations.clear();
        m_Headers.clear();
        m_NotFound.clear();
    }

    std::mutex m_Mutex;
    std::vector<SPiece> m_Pieces;
    // The kinds of packets in the order of arrival, which lets a test check locations against
    // frames. The end packet is entered as media too.
    std::vector<std::string> m_Order;
    std::vector<std::pair<double, double>> m_Locations;
    std::vector<SMonitorMessage> m_Initializations;
    std::vector<std::vector<uint8_t>> m_Headers;
    std::vector<SMonitorMessage> m_NotFound;
};

class CPlaybackFactory : public test::CFakeRecordersFactory
{
public:
    IPlaybackAgentsCollection* CreatePlaybackAgentsCollection(CMessagingProtocolManagement* pManager) override
    {
        // The real collection is made here in a factory that otherwise comes from the fake
        // recorders. The plain pointer kept beside it gives the tests their way to the collection
        // the manager uses.
        m_pCollection = new CPlaybackAgentsCollection(pManager);
        return m_pCollection;
    }
    CPlaybackAgentsCollection* m_pCollection = nullptr;
};

// Runs the manager with the real agents collection over a temporary storage root. Record writes a
// recording, Handle passes a command to the collection, PlayFor moves the manual clock, and the
// catcher, registered as a monitor, gathers what the playback sends.
class PlaybackAgentTest : public test::MediaStreamFixture
{
protected:
    void SetUp() override
    {
        // Set before the base SetUp, after which the manager exists, because the manager has to be
        // made with this factory to get the real collection.
        m_pFactory = &m_Factory;
        MediaStreamFixture::SetUp();
        m_Manager->GetRecordersStorageSettings()->m_wsRootDirectory = m_Root.Wide();
        // The number returned is the requester's address: Command writes it into the monitors
        // chain, so replies and packets find the catcher.
        m_iCatcher = m_Manager->AddMonitorHandler(m_Catcher.Get());
        ASSERT_GT(m_iCatcher, 0);
        std::filesystem::create_directories(m_Root.Path() / "day");
    }
    void TearDown() override
    {
        // The agents are released and the tasks then due are run while the manager and its
        // scheduler still exist, so the base TearDown has to come last.
        m_Factory.m_pCollection->ReleaseAllResources();
        RunDue();
        MediaStreamFixture::TearDown();
    }

    // Twelve frames of growing sizes 40 ms apart (the third two seconds after the second) of
    // device 12, started at sStart, in the folder "day".
    std::vector<std::vector<uint8_t>> Record(const std::string& sBase, const SDateTime& Start,
                                             const std::wstring& wsKey = L"", uint32_t uiSeed = 0,
                                             const std::string& sFolder = "day",
                                             int32_t iDevice = RECORDED_DEVICE)
    {
        std::filesystem::create_directories(m_Root.Path() / sFolder);
        std::vector<std::vector<uint8_t>> Frames;
        auto pWriter = test::MakeWriter<CRawFileFormatWriter>();
        // An empty key means a plain recording. The same condition sets the flag in the
        // description below, so the media file and its description agree.
        pWriter->SetEncryption(!wsKey.empty(), wsKey);
        EXPECT_TRUE(pWriter->Create(m_Root.Wide(sFolder + "/" + sBase), L".raw", L".mif"));
        pWriter->Prepare();
        EXPECT_TRUE(pWriter->WriteFileHeader());
        uint64_t uiTime = FIRST_TIME;
        for (int i = 0; i < 12; ++i)
        {
            // Sizes run from 100 to 507 bytes and each frame has its own seed, so a lost, repeated
            // or swapped frame shows up in the comparison.
            Frames.push_back(test::PatternBytes(100 + 37 * i, uiSeed + i));
            pWriter->m_iCurrentType = 1;
            pWriter->m_uiCurrentTime = uiTime;
            pWriter->m_iCurrentFlags = i % 4 == 0 ? 0x18 : 0;
            EXPECT_EQ(pWriter->Write(Frames.back().data(), int(Frames.back().size())),
                      int(Frames.back().size()));
            // Counted from the first frame, frame 1 is at 0.04 s, frame 2 at 2.04 s and frame 11
            // at 2.40 s. Several tests rely on the gap: no frame falls into second 1, and second 2
            // begins with frame 2.
            uiTime += i == 1 ? 2000000 : FRAME_INTERVAL;
        }
        pWriter->CloseFile();
        SMediaFileDescription Description;
        Description.m_wsMediaFileExtension = L".raw";
        Description.m_iDeviceID = iDevice;
        Description.m_emftType = emftVideoFile;
        Description.m_StartingTime = Start;
        Description.m_bEncryption = !wsKey.empty();
        Description.m_bHasVideo = true;
        Description.m_VideoChannel.m_iIndex = 0;
        Description.m_VideoChannel.m_iBitrate = 512000;
        Description.m_VideoChannel.m_iFrameRate = 25;
        // The description lies beside the media and index files under the same base name, the name
        // by which Initialize asks for the recording.
        EXPECT_TRUE(CRecordingFiles::WriteMediaFileDescription(m_Root.Wide(sFolder + "/" + sBase + ".mfd"),
                                                               Description));
        return Frames;
    }

    SCaptureDeviceCommand Command(ECommandType eType, int32_t iIndex = 0, int32_t iCommandIndex = 0)
    {
        SCaptureDeviceCommand Made;
        Made.m_ectType = eType;
        Made.m_iIndex = iIndex;
        Made.m_iCommandIndex = iCommandIndex;
        // The chain holds the catcher's number alone, so the packets end at the local requester.
        // The test with a remote requester replaces it.
        Made.m_wsMonitorsChain = std::to_wstring(m_iCatcher);
        Made.m_iDeviceID = 0;
        Made.m_essStorageSource = essRecording;
        Made.m_llPosition = 0;
        return Made;
    }
    SCaptureDeviceCommand Initialize(const std::string& sName, const std::string& sDirectory = "day")
    {
        SCaptureDeviceCommand Made = Command(ectInitializePlayback);
        // Widened character by character, which suits the plain ASCII names the tests use.
        Made.m_wsDirectory = std::wstring(sDirectory.begin(), sDirectory.end());
        Made.m_wsName = std::wstring(sName.begin(), sName.end());
        return Made;
    }
    bool Handle(const SCaptureDeviceCommand& Made)
    {
        return m_Factory.m_pCollection->HandlePlaybackCommand(Made);
    }
    // The agent found is put into m_Held, which keeps it alive behind the returned pointer.
    // Several tests reset m_Held afterwards, so that the test itself does not hold on to an agent
    // that is to time out.
    CPlaybackAgent* Agent(int32_t iIndex) { return m_Factory.m_pCollection->GetAgent(iIndex, m_Held); }

    void RunDue()
    {
        // Runs the tasks that are due at the present time without moving the clock. The bound ends
        // the loop if tasks keep creating others that are due at once.
        for (int i = 0; i < 100000 && m_Manager->GetManualScheduler()->CountDueTasks() > 0; ++i)
            m_Manager->GetManualScheduler()->Poll();
    }
    // Moves the clock on in steps of a millisecond, running what comes due, until the end packet
    // arrived or the time is up.
    void PlayFor(int64_t iMicroseconds, bool bUntilEnd = true)
    {
        // Tasks that are already due go first, so a command just handled takes effect before time
        // moves.
        RunDue();
        // A call with 10000000 makes at most 10,000 steps of a millisecond. With bUntilEnd false
        // the whole time passes, which tests use to show that nothing more arrives or to let a
        // deadline come near.
        for (int64_t iDone = 0; iDone < iMicroseconds && !(bUntilEnd && m_Catcher->Ends() > 0); iDone += 1000)
        {
            m_Manager->GetManualScheduler()->Advance(1000);
            RunDue();
        }
    }

    CPlaybackFactory m_Factory;
    CTemporaryDirectory m_Root;
    CStickyPtr<CPlaybackCatcher> m_Catcher{new AutoDeleteThreadObjectImpl<CPlaybackCatcher>()};
    int32_t m_iCatcher = 0;
    CStickyPtr<CPlaybackAgent> m_Held;
};

TEST_F(PlaybackAgentTest, PlaysEveryFrameInPiecesAndEndsOnce)
{
    struct SCase
    {
        std::wstring m_wsKey;
        bool m_bKeyConfigured;
        int32_t m_iMaxPayload;
    };
    // A limit of 1000 leaves the frames whole, while 64 splits the first frame of 100 bytes into
    // 64 and 36. The third row does the same for a recording with a key, and the last row has such
    // a recording without the key being configured.
    const SCase Cases[] = {
        {L"", false, 1000}, {L"", false, 64}, {L"k3y-text", true, 150}, {L"k3y-text", false, 1000}};
    // Counts the agents that were opened. Their indexes go up by one, and an index is not used
    // again after its agent was closed.
    int32_t iExpectedIndex = 0;
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(std::to_string(Case.m_iMaxPayload) + (Case.m_wsKey.empty() ? " plain" : " obfuscated"));
        m_Catcher->Clear();
        const auto Frames = Record("14_03_09_0012_1", SDateTime(2024, 5, 7, 14, 3, 9), Case.m_wsKey);
        SRecorderEncryptionSettings& Encryption = m_Manager->GetRecordersStorageSettings()->m_Encryption;
        Encryption.m_bEnable = Case.m_bKeyConfigured;
        Encryption.m_wsKey = Case.m_bKeyConfigured ? Case.m_wsKey : L"";
        m_Factory.m_pCollection->SetMaxPacketDataSize(Case.m_iMaxPayload);
        ASSERT_TRUE(Handle(Initialize("14_03_09_0012_1")));
        if (!Case.m_wsKey.empty() && !Case.m_bKeyConfigured)
        {
            // Without the key nothing opens and nothing answers.
            EXPECT_TRUE(m_Catcher->m_Initializations.empty());
            EXPECT_EQ(nullptr, Agent(iExpectedIndex + 1));
            continue;
        }
        ++iExpectedIndex;
        ASSERT_EQ(1u, m_Catcher->m_Initializations.size());
        const SMonitorMessage& Init = m_Catcher->m_Initializations[0];
        EXPECT_EQ(emmtPlaybackInitialization, Init.m_emmtType);
        EXPECT_EQ(iExpectedIndex, Init.m_iIndex);
        EXPECT_EQ(L"14_03_09_0012_1", Init.m_wsName);
        EXPECT_EQ(L"day", Init.m_wsDirectory);
        EXPECT_EQ(L".raw", Init.m_wsMediaFileExtension);
        EXPECT_EQ(13, Init.m_llSize); // the frames and the end record
        EXPECT_EQ(L"2024/05/07 14:03:09", Init.m_wsStartingTime);
        // The last frame lies 2.40 s after the first, which counts as 2 whole seconds.
        EXPECT_EQ(2, Init.m_iNumberOfSeconds);

        // The command index 5 must come back in each piece, the end packet included, which ties
        // the pieces to the start command that caused them.
        SCaptureDeviceCommand Start = Command(ectStartPlayback, iExpectedIndex, 5);
        Start.m_bResetBuffer = true;
        ASSERT_TRUE(Handle(Start));
        PlayFor(10000000);
        EXPECT_EQ(Frames, m_Catcher->Frames());
        EXPECT_EQ(1, m_Catcher->Ends());
        // Pieces: one frame's first carries 1, its last 2, a frame of one piece 3.
        for (const SPiece& Piece : m_Catcher->m_Pieces)
        {
            EXPECT_LE(Piece.m_Payload.size(), size_t(Case.m_iMaxPayload));
            EXPECT_EQ(uint32_t(iExpectedIndex), Piece.m_uiPlaybackIndex);
            EXPECT_EQ(5u, Piece.m_uiCommandIndex);
        }
        const SPiece& Last = m_Catcher->m_Pieces.back();
        EXPECT_EQ(ebptPlaybackEndOfStream, Last.m_iType);
        EXPECT_EQ(3u, Last.m_uiFlags);
        EXPECT_TRUE(Last.m_Payload.empty());
        // The end of the recording does not close the agent: it stays in the collection, ready for
        // further commands, until the close command below.
        EXPECT_EQ(int32_t(epasReady), Agent(iExpectedIndex)->GetState());
        std::vector<uint32_t> ExpectedFlags;
        for (const auto& Frame : Frames)
        {
            // Rounds up: 100 bytes at a limit of 64 make (100 + 63) / 64 = 2 pieces with the flags
            // 1 and 2. At a limit of 1000 there is one piece, and it has both bits, which gives 3.
            const size_t nPieces =
                (Frame.size() + size_t(Case.m_iMaxPayload) - 1) / size_t(Case.m_iMaxPayload);
            for (size_t i = 0; i < nPieces; ++i)
                ExpectedFlags.push_back((i == 0 ? 1u : 0u) | (i + 1 == nPieces ? 2u : 0u));
        }
        // The end packet closes the list with both bits set, after the pieces of the twelve
        // frames.
        ExpectedFlags.push_back(3u);
        std::vector<uint32_t> Flags;
        for (const SPiece& Piece : m_Catcher->m_Pieces)
            Flags.push_back(Piece.m_uiFlags);
        EXPECT_EQ(ExpectedFlags, Flags);
        // Nothing more comes once the end was sent.
        PlayFor(3000000, false);
        EXPECT_EQ(1, m_Catcher->Ends());
        ASSERT_TRUE(Handle(Command(ectClosePlayback, iExpectedIndex)));
    }
}

// The growth check's clock, moved by the test.
std::atomic<uint64_t> g_uiGrowthClock{1000000};
uint64_t GrowthClock()
{
    // This clock stands apart from the scheduler's. PlayFor moves the latter alone, so the agent
    // can run for seconds of playback time without a growth check coming due.
    return g_uiGrowthClock.load();
}

// A recording still being written: the agent plays what the index holds and waits at its end; once
// more than the check's interval has passed on the growth clock it sees the new frames, announces
// the recording again with its new size and length, and plays on; the end record, seen at the next
// check, ends the playback once.
TEST_F(PlaybackAgentTest, AGrowingRecordingIsAnnouncedAgainAndPlaysOn)
{
    auto pWriter = test::MakeWriter<CRawFileFormatWriter>();
    ASSERT_TRUE(pWriter->Create(m_Root.Wide("day/growing"), L".raw", L".mif"));
    pWriter->Prepare();
    ASSERT_TRUE(pWriter->WriteFileHeader());
    std::vector<std::vector<uint8_t>> Frames;
    auto WriteFrames = [&](int iCount)
    {
        for (int i = 0; i < iCount; ++i)
        {
            // The number of frames so far goes on across the calls, so the second group continues
            // with frame 4 in size, seed and time.
            const size_t nFrame = Frames.size();
            Frames.push_back(test::PatternBytes(300 + 11 * nFrame, 40 + uint32_t(nFrame)));
            pWriter->m_iCurrentType = 1;
            // 40,000 times 25 is one second per frame, so four frames span 3 seconds and eight
            // span 7.
            pWriter->m_uiCurrentTime = FIRST_TIME + FRAME_INTERVAL * 25 * nFrame;
            pWriter->m_iCurrentFlags = nFrame % 4 == 0 ? 0x18 : 0;
            ASSERT_EQ(int(Frames.back().size()),
                      pWriter->Write(Frames.back().data(), int(Frames.back().size())));
        }
    };
    WriteFrames(4);
    SMediaFileDescription Description;
    Description.m_wsMediaFileExtension = L".raw";
    Description.m_iDeviceID = RECORDED_DEVICE;
    Description.m_emftType = emftVideoFile;
    Description.m_StartingTime = SDateTime(2024, 5, 7, 14, 3, 9);
    Description.m_bHasVideo = true;
    Description.m_VideoChannel.m_iIndex = 0;
    Description.m_VideoChannel.m_iBitrate = 512000;
    Description.m_VideoChannel.m_iFrameRate = 25;
    // Written while the media file is still open, so the recording can be requested before it is
    // finished.
    ASSERT_TRUE(CRecordingFiles::WriteMediaFileDescription(m_Root.Wide("day/growing.mfd"), Description));

    ASSERT_TRUE(Handle(Initialize("growing")));
    ASSERT_NE(nullptr, Agent(1));
    // The clock is replaced before playback starts, so the checks made while playing go by the
    // test's time.
    Agent(1)->SetGrowthClock(&GrowthClock);
    m_Held = nullptr;
    ASSERT_EQ(1u, m_Catcher->m_Initializations.size());
    // An open recording has no end record yet, so the size is the bare number of frames, where a
    // closed one counts one more.
    EXPECT_EQ(4, m_Catcher->m_Initializations[0].m_llSize);
    EXPECT_EQ(3, m_Catcher->m_Initializations[0].m_iNumberOfSeconds);
    ASSERT_TRUE(Handle(Command(ectStartPlayback, 1, 5)));
    // Far beyond the four frames' time: the agent waits at the index's end.
    PlayFor(10000000);
    EXPECT_EQ(std::vector<std::vector<uint8_t>>(Frames.begin(), Frames.end()), m_Catcher->Frames());
    WriteFrames(4);
    // The file grew, but no check is due yet on the growth clock.
    g_uiGrowthClock += CPlaybackAgent::GROWTH_CHECK_INTERVAL;
    // The growth clock stands exactly one interval further, and a check needs more than that. Five
    // seconds of playback time therefore bring neither frames nor an announcement.
    PlayFor(5000000);
    EXPECT_EQ(4u, m_Catcher->Frames().size());
    EXPECT_EQ(1u, m_Catcher->m_Initializations.size());

    // One step beyond the interval makes the check due, and playback continues from where it
    // waited.
    g_uiGrowthClock += 1;
    PlayFor(15000000);
    ASSERT_EQ(2u, m_Catcher->m_Initializations.size());
    EXPECT_EQ(1, m_Catcher->m_Initializations[1].m_iIndex);
    // Size and length now cover the eight frames, while the playback index is still 1, so the
    // message updates a playback the requester already has.
    EXPECT_EQ(8, m_Catcher->m_Initializations[1].m_llSize);
    EXPECT_EQ(7, m_Catcher->m_Initializations[1].m_iNumberOfSeconds);
    // The catcher was not cleared in between, so equality shows that the new frames follow the
    // first four without a repeat or a gap.
    EXPECT_EQ(Frames, m_Catcher->Frames());
    EXPECT_EQ(0, m_Catcher->Ends());

    // The writer closes the recording: its end record ends the playback at the next check.
    pWriter->CloseFile();
    g_uiGrowthClock += CPlaybackAgent::GROWTH_CHECK_INTERVAL + 1;
    PlayFor(15000000);
    EXPECT_EQ(1, m_Catcher->Ends());
    EXPECT_EQ(Frames, m_Catcher->Frames());
    // The end record makes the index longer as well, so the recording is announced a third time
    // although no frame was added.
    EXPECT_EQ(3u, m_Catcher->m_Initializations.size());
}

TEST_F(PlaybackAgentTest, CommandsPauseResumeMoveAndPace)
{
    const auto Frames = Record("a", SDateTime(2024, 5, 7, 14, 3, 9));
    ASSERT_TRUE(Handle(Initialize("a")));
    ASSERT_TRUE(Handle(Command(ectStartPlayback, 1, 1)));
    PlayFor(30000, false);
    ASSERT_EQ(2u, m_Catcher->Frames().size()); // then the two-second gap
    // Paused, nothing comes however long; resumed, the rest follows in order.
    ASSERT_TRUE(Handle(Command(ectPausePlayback, 1, 2)));
    PlayFor(5000000, false);
    EXPECT_EQ(2u, m_Catcher->Frames().size());
    // A pause leads to the same ready state as the end of a recording, but the position is kept
    // for the next start.
    EXPECT_EQ(int32_t(epasReady), Agent(1)->GetState());
    ASSERT_TRUE(Handle(Command(ectStartPlayback, 1, 3)));
    PlayFor(10000000);
    EXPECT_EQ(Frames, m_Catcher->Frames());
    // The pieces sent after the pause carry the index of the start command that resumed the
    // playback, not that of the first one.
    EXPECT_EQ(3u, m_Catcher->m_Pieces.back().m_uiCommandIndex);

    // Pacing: each frame stands for the time to the next one (a gap counts one second at most),
    // divided by the speed; no delay is below 100 us or beyond the media time sent so far.
    const std::vector<uint64_t> Media = Agent(1)->GetMediaTimes();
    const std::vector<uint64_t> Delays = Agent(1)->GetDelays();
    ASSERT_EQ(Frames.size(), Media.size());
    std::vector<uint64_t> Expected(Frames.size() - 1, FRAME_INTERVAL);
    // The step from frame 1 to frame 2 is 2,000,000 us in the recording and is held at one second.
    Expected[1] = 1000000;
    // The last entry is left out because no frame follows that would give its time.
    EXPECT_EQ(Expected, std::vector<uint64_t>(Media.begin(), Media.end() - 1));
    uint64_t uiTotal = 0;
    for (size_t i = 0; i < Delays.size(); ++i)
    {
        // The running sum is the media time sent up to frame i and bounds that frame's delay from
        // above. The max below keeps the bound from falling under the shortest delay of 100 us.
        uiTotal += Media[i];
        EXPECT_GE(Delays[i], 100u);
        EXPECT_LE(Delays[i], std::max<uint64_t>(uiTotal, 100));
    }

    // Set Playback Position, then Set Playback Time, from a stopped agent; speed 4 divides the times.
    m_Catcher->Clear();
    SCaptureDeviceCommand Speed = Command(ectSetPlaybackSpeed, 1);
    // Media times are divided by the speed, so 0 cannot be used. The command still counts as
    // handled, and the speed is 1 afterwards.
    Speed.m_dSpeed = 0;
    ASSERT_TRUE(Handle(Speed));
    EXPECT_EQ(1.0, Agent(1)->GetSpeed());
    Speed.m_dSpeed = 4;
    ASSERT_TRUE(Handle(Speed));
    EXPECT_EQ(4.0, Agent(1)->GetSpeed());
    SCaptureDeviceCommand Position = Command(ectSetPlaybackPosition, 1, 4);
    // Positions count frames from 0, so five frames are left out and frame 5 is the first one
    // sent.
    Position.m_llPosition = 5;
    ASSERT_TRUE(Handle(Position));
    ASSERT_TRUE(Handle(Command(ectStartPlayback, 1, 4)));
    PlayFor(10000000);
    EXPECT_EQ(std::vector<std::vector<uint8_t>>(Frames.begin() + 5, Frames.end()), m_Catcher->Frames());
    const std::vector<uint64_t> Faster = Agent(1)->GetMediaTimes();
    // The list still has the twelve entries of the first run. Entry 12 belongs to frame 5 and
    // entry 13 to frame 6, whose 40,000 us become 10,000 at speed 4.
    EXPECT_EQ(FRAME_INTERVAL / 4, Faster[Frames.size() + 1]);

    m_Catcher->Clear();
    SCaptureDeviceCommand Time = Command(ectSetPlaybackTime, 1, 6);
    Time.m_iTime = 3; // beyond the last frame's second: refused, nothing moves
    ASSERT_TRUE(Handle(Time));
    EXPECT_EQ(int32_t(epasReady), Agent(1)->GetState());
    // Second 2 begins with frame 2 at 2.04 s, so the position moves there without anything being
    // sent yet.
    Time.m_iTime = 2;
    ASSERT_TRUE(Handle(Time));
    EXPECT_EQ(2u, Agent(1)->GetFrameNumber());
    ASSERT_TRUE(Handle(Command(ectStartPlayback, 1, 6)));
    PlayFor(10000000);
    EXPECT_EQ(std::vector<std::vector<uint8_t>>(Frames.begin() + 2, Frames.end()), m_Catcher->Frames());
    EXPECT_EQ(6u, m_Catcher->m_Pieces.front().m_uiCommandIndex);

    // Stop goes back to the first frame.
    m_Catcher->Clear();
    ASSERT_TRUE(Handle(Command(ectStopPlayback, 1, 7)));
    // The position changes as soon as the command is handled, while sending waits for the next
    // start command.
    EXPECT_EQ(0u, Agent(1)->GetFrameNumber());
    ASSERT_TRUE(Handle(Command(ectStartPlayback, 1, 8)));
    PlayFor(10000000);
    EXPECT_EQ(Frames, m_Catcher->Frames());

    // A pause within a frame: the resumed playback sends the rest of that frame first.
    m_Catcher->Clear();
    m_Factory.m_pCollection->SetMaxPacketDataSize(40);
    // The run before went to the end of the recording, so this stop is needed to begin again at
    // frame 0, now with the smaller pieces.
    ASSERT_TRUE(Handle(Command(ectStopPlayback, 1, 9)));
    ASSERT_TRUE(Handle(Command(ectStartPlayback, 1, 9)));
    RunDue();
    // Two pieces of the first frame's three.
    for (int i = 0; i < 2; ++i)
    {
        // Steps of 100 us match the shortest delay the pacing allows, so the clock is stopped
        // while the frame is still being sent. The millisecond steps of PlayFor could run past it.
        m_Manager->GetManualScheduler()->Advance(100);
        RunDue();
    }
    ASSERT_TRUE(Handle(Command(ectPausePlayback, 1, 10)));
    const size_t nPieces = m_Catcher->m_Pieces.size();
    ASSERT_GT(nPieces, 0u);
    // A last piece here would mean that the pause fell between two frames, and the rest of the
    // test would prove nothing about a split one.
    ASSERT_EQ(0u, m_Catcher->m_Pieces.back().m_uiFlags & PLAYBACK_FLAG_LAST_PIECE); // within a frame
    PlayFor(2000000, false);
    EXPECT_EQ(nPieces, m_Catcher->m_Pieces.size());
    ASSERT_TRUE(Handle(Command(ectStartPlayback, 1, 11)));
    PlayFor(10000000);
    // Sending the first frame again from its start would open one more frame in the catcher, and
    // dropping its rest would shorten it, so equality rules out both.
    EXPECT_EQ(Frames, m_Catcher->Frames());
}

TEST_F(PlaybackAgentTest, CollectionIndexesClosesAndTimesOut)
{
    Record("a", SDateTime(2024, 5, 7, 14, 3, 9));
    ASSERT_TRUE(Handle(Initialize("a")));
    // Two requests for the same recording get an agent each, and closing the first leaves the
    // index of the second as it was.
    ASSERT_TRUE(Handle(Initialize("a")));
    ASSERT_NE(nullptr, Agent(1));
    ASSERT_NE(nullptr, Agent(2));
    ASSERT_TRUE(Handle(Command(ectClosePlayback, 1)));
    EXPECT_EQ(nullptr, Agent(1));
    ASSERT_NE(nullptr, Agent(2));
    m_Held = nullptr;
    // A command for an unknown index does nothing; an unknown type is not handled.
    EXPECT_TRUE(Handle(Command(ectStartPlayback, 9, 1)));
    // The return value tells whether the type is a playback command, not whether an agent with
    // that index was found.
    EXPECT_FALSE(Handle(Command(ectStartRecording, 2)));

    // Every command pushes the deletion 60 s on; Set Alive exists for that.
    PlayFor(59000000, false);
    ASSERT_TRUE(Handle(Command(ectPlaybackSetAlive, 2)));
    // The agent is now 118 s old. It is still there because the command at 59 s moved its deletion
    // to 119 s.
    PlayFor(59000000, false);
    EXPECT_NE(nullptr, Agent(2));
    m_Held = nullptr;
    // Goes just beyond the 119 s, with no command in between.
    PlayFor(1001000, false);
    EXPECT_EQ(nullptr, Agent(2));
    EXPECT_TRUE(Handle(Command(ectStartPlayback, 2, 1)));
    PlayFor(2000000, false);
    // The start command for the deleted agent was accepted, but no piece may come of it.
    EXPECT_TRUE(m_Catcher->m_Pieces.empty());

    // A position the recording does not reach opens at frame 0; one it reaches at its frame.
    SCaptureDeviceCommand Far = Initialize("a");
    // The recording has twelve frames, so 100 is out of reach. The request is not refused;
    // playback just begins at the front.
    Far.m_llPosition = 100;
    ASSERT_TRUE(Handle(Far));
    // The new agent gets index 3, although agents 1 and 2 are both gone.
    ASSERT_NE(nullptr, Agent(3));
    EXPECT_EQ(0u, Agent(3)->GetFrameNumber());
    Far.m_llPosition = 2;
    ASSERT_TRUE(Handle(Far));
    ASSERT_NE(nullptr, Agent(4));
    EXPECT_EQ(2u, Agent(4)->GetFrameNumber());
    m_Held = nullptr;

    // The agent limit: further requests get nothing but a log.
    m_Factory.m_pCollection->SetAgentLimit(2);
    m_Catcher->Clear();
    ClearLog();
    ASSERT_TRUE(Handle(Initialize("a")));
    // Agents 3 and 4 already fill the limit of 2. The refused request is still reported as
    // handled, so the count, the missing announcement and the log are what shows the refusal.
    EXPECT_EQ(2u, m_Factory.m_pCollection->GetCount());
    EXPECT_TRUE(m_Catcher->m_Initializations.empty());
    EXPECT_EQ(1, Logged("playback agents are running"));
}

TEST_F(PlaybackAgentTest, AbstractPlaybackFindsTheRecordingAroundAMoment)
{
    SDateTime Day(2024, 5, 7, 0, 0, 0);
    std::wstring wsDirectory;
    std::wstring wsFolder;
    // The settings name the folder that belongs to this day and device, so the recordings are
    // written to the place where the search will look.
    ASSERT_TRUE(m_Manager->GetRecordersStorageSettings()->GetRecordingFolder(
        essRecording, Day, RECORDED_DEVICE, wsDirectory, wsFolder));
    const std::string sDirectory(wsDirectory.begin(), wsDirectory.end());
    const auto Frames = Record("14_03_09_0012_1", SDateTime(2024, 5, 7, 14, 3, 9), L"", 0, sDirectory);
    // A second recording with the same start in the same folder belongs to device 13, so the
    // search has to go by the device as well as by the time.
    Record("14_03_09_0013_1", SDateTime(2024, 5, 7, 14, 3, 9), L"", 50, sDirectory, 13);
    struct SCase
    {
        const wchar_t* m_wszTime;
        EStorageSource m_essSource;
        bool m_bFound;
    };
    // The recording starts at 14:03:09 and lasts 2 seconds, so 14:03:10 lies inside it and
    // 15:00:00 does not. The moment of the start itself is not found either. An undefined storage
    // source leads to the same recording, while the one for software updates does not.
    const SCase Cases[] = {
        {L"2024/05/07 14:03:10", essRecording, true},  {L"2024/05/07 14:03:10", essUndefined, true},
        {L"2024/05/07 14:03:09", essRecording, false}, {L"2024/05/07 14:03:10", essSoftwareUpdate, false},
        {L"2024/05/07 15:00:00", essRecording, false},
    };
    // Counts the cases that are found. They come first in the table and so have the agent indexes
    // 1 and 2.
    int32_t iAgents = 0;
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(std::string(Case.m_wszTime, Case.m_wszTime + 19) + " " +
                     std::to_string(Case.m_essSource));
        m_Catcher->Clear();
        // The number 77 is the requester's own and names no agent. It comes back in the reply when
        // nothing is found.
        SCaptureDeviceCommand Made = Command(ectInitializeAbstractPlayback, 77);
        Made.m_iSourceDeviceID = RECORDED_DEVICE;
        Made.m_wsTimeText = Case.m_wszTime;
        Made.m_essStorageSource = Case.m_essSource;
        Made.m_iVideoChannel = -1;
        Made.m_iAudioChannel = -1;
        ASSERT_TRUE(Handle(Made));
        if (Case.m_bFound)
        {
            // One second after the start lies between frame 1 at 0.04 s and frame 2 at 2.04 s, so
            // the position goes on to frame 2.
            ++iAgents;
            ASSERT_EQ(1u, m_Catcher->m_Initializations.size());
            EXPECT_EQ(L"14_03_09_0012_1", m_Catcher->m_Initializations[0].m_wsName);
            EXPECT_EQ(wsDirectory, m_Catcher->m_Initializations[0].m_wsDirectory);
            // One second after the start: the first frame of that second.
            EXPECT_EQ(2u, Agent(iAgents)->GetFrameNumber());
            EXPECT_TRUE(m_Catcher->m_NotFound.empty());
        }
        else
        {
            EXPECT_TRUE(m_Catcher->m_Initializations.empty());
            ASSERT_EQ(1u, m_Catcher->m_NotFound.size());
            // The reply repeats the index, device and time of the request, so the requester can
            // tell which of its questions had no answer.
            const SMonitorMessage& Reply = m_Catcher->m_NotFound[0];
            EXPECT_EQ(emmtAbstractPlaybackNotFound, Reply.m_emmtType);
            EXPECT_EQ(77, Reply.m_iIndex);
            EXPECT_EQ(RECORDED_DEVICE, Reply.m_iSourceDeviceID);
            EXPECT_EQ(Case.m_wszTime, Reply.m_wsStartingTime);
        }
    }
    // Neither a time nor a number of seconds: no agent and no reply.
    m_Catcher->Clear();
    SCaptureDeviceCommand Empty = Command(ectInitializeAbstractPlayback, 78);
    Empty.m_iSourceDeviceID = RECORDED_DEVICE;
    Empty.m_iTime = 0;
    ASSERT_TRUE(Handle(Empty));
    EXPECT_TRUE(m_Catcher->m_NotFound.empty());
    EXPECT_TRUE(m_Catcher->m_Initializations.empty());
}

TEST_F(PlaybackAgentTest, RequestsOutsideTheStorageRootOpenNothing)
{
    Record("a", SDateTime(2024, 5, 7, 14, 3, 9));
    // A recording beside the root that a joined path would reach.
    CTemporaryDirectory Outside;
    // The copy makes the recording outside complete, so a refusal cannot be put down to a missing
    // file.
    std::filesystem::copy(m_Root.Path() / "day", Outside.Path() / "day");
    const std::string sEscape = "../" + Outside.Path().filename().string() + "/day";
    struct SCase
    {
        std::string m_sDirectory;
        std::string m_sName;
    };
    // The rows climb out of the root, step up within the directory, give an absolute path, put
    // path parts into the name, use a parent step as the name, and have a control character in the
    // directory. The pair day/.. and day/a leads back to a recording inside the root and is
    // refused all the same.
    const SCase Cases[] = {
        {sEscape, "a"},      {"day/..", "day/a"}, {"/" + Outside.Path().string() + "/day", "a"},
        {"day", "../day/a"}, {"day", ".."},       {"da\x01y", "a"},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_sDirectory + " " + Case.m_sName);
        m_Catcher->Clear();
        ClearLog();
        // A refusal counts as handled, so it shows in the missing announcement and in the agent
        // count of 0.
        ASSERT_TRUE(Handle(Initialize(Case.m_sName, Case.m_sDirectory)));
        EXPECT_TRUE(m_Catcher->m_Initializations.empty());
        EXPECT_EQ(0u, m_Factory.m_pCollection->GetCount());
    }
    // The same recording by its own path plays.
    ASSERT_TRUE(Handle(Initialize("a", "day")));
    // This last request shows that the refusals above were due to the paths and not to the
    // recording.
    EXPECT_EQ(1u, m_Catcher->m_Initializations.size());
}

TEST_F(PlaybackAgentTest, LocationsGoBeforeTheFramesOfTheirTime)
{
    const auto Frames = Record("a", SDateTime(2024, 5, 7, 14, 3, 9));
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // playback opens. It lies in the recording's folder and bears the number of the recorded
    // device.
    std::ofstream(m_Root.Path() / "day" / "DeviceLocations_12.txt", std::ios::binary)
        << "2024/05/07 14:03:09 tvx:DeviceID=12 tvx:Latitude=48.100000 tvx:Longitude=11.500000\r\n"
        << "2024/05/07 14:03:11 tvx:DeviceID=12 tvx:Latitude=48.200000 tvx:Longitude=11.600000\r\n";
    SCaptureDeviceCommand Made = Initialize("a");
    // Locations are sent on request, so the flag has to be set when the playback is initialized.
    Made.m_bSendLocations = true;
    ASSERT_TRUE(Handle(Made));
    ASSERT_TRUE(Handle(Command(ectStartPlayback, 1, 1)));
    PlayFor(10000000);
    EXPECT_EQ(Frames, m_Catcher->Frames());
    ASSERT_EQ(2u, m_Catcher->m_Locations.size());
    EXPECT_DOUBLE_EQ(48.1, m_Catcher->m_Locations[0].first);
    EXPECT_DOUBLE_EQ(11.6, m_Catcher->m_Locations[1].second);
    // The first before frame 0, the second before frame 2 (two seconds in).
    std::vector<std::string> Expected(Frames.size() + 1, "media");
    // The thirteen media entries are the twelve frames and the end packet, since each frame goes
    // out in one piece here.
    Expected.insert(Expected.begin(), "location");
    // After the first insertion the list begins with the location, frame 0 and frame 1, so index 3
    // puts the second location directly before frame 2.
    Expected.insert(Expected.begin() + 3, "location");
    EXPECT_EQ(Expected, m_Catcher->m_Order);
}

TEST_F(PlaybackAgentTest, NextRecordingOfTheSameDeviceAndChannels)
{
    Record("a", SDateTime(2024, 5, 7, 14, 3, 9));
    Record("c", SDateTime(2024, 5, 7, 14, 9, 0), L"", 300);
    const auto Next = Record("b", SDateTime(2024, 5, 7, 14, 5, 0), L"", 100);
    Record("d", SDateTime(2024, 5, 7, 14, 4, 0), L"", 200, "day", 13);
    // The next recording is chosen by start time: after a at 14:03:09 comes b at 14:05:00, then c
    // at 14:09:00. The recording d starts sooner, at 14:04:00, but belongs to device 13, and e
    // lies before a.
    Record("e", SDateTime(2024, 5, 7, 14, 0, 0), L"", 400);
    ASSERT_TRUE(Handle(Initialize("a")));
    m_Catcher->Clear();
    ASSERT_TRUE(Handle(Command(ectPlaybackNextMediaFile, 1, 9)));
    ASSERT_EQ(1u, m_Catcher->m_Initializations.size());
    EXPECT_EQ(L"b", m_Catcher->m_Initializations[0].m_wsName);
    // No start command was given, so the change to the next recording begins playing by itself,
    // with its own command index 9.
    PlayFor(10000000);
    EXPECT_EQ(Next, m_Catcher->Frames());
    EXPECT_EQ(9u, m_Catcher->m_Pieces.front().m_uiCommandIndex);
    m_Catcher->Clear();
    ASSERT_TRUE(Handle(Command(ectPlaybackNextMediaFile, 1, 10)));
    // The same agent goes on from b, which it plays now, and not from a, with which it was opened.
    ASSERT_EQ(1u, m_Catcher->m_Initializations.size());
    EXPECT_EQ(L"c", m_Catcher->m_Initializations[0].m_wsName);
}

TEST_F(PlaybackAgentTest, RemoteRequesterGetsPacketsOnlyForDevicesItMayPlay)
{
    const auto Frames = Record("a", SDateTime(2024, 5, 7, 14, 3, 9));
    // A conversation this server accepted, whose datagrams the sender keeps.
    m_Sender = CStickyPtr<test::CKeepingSenderObject>(new test::CKeepingSenderObject());
    m_Context = CStickyPtr<CMessagingConnectionContext>(
        new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    m_Context->StartUdpClientProtocol(m_Manager.Get(), true, nullptr, "127.0.0.1", 12657, nullptr, nullptr,
                                      ecfTvxBin);
    m_Context->SetPacketSender(m_Sender.Get());
    m_Context->SetReadyReceived(true);
    CMessagingConnectionContext* pContext = m_Context.Get();
    ASSERT_TRUE(pContext->IsServerSide());
    // The right is entered for sam and the recorded device. There is no entry for tina, so her
    // request must fail.
    m_Manager->GetAccessRights()->AddUserDeviceEntry(L"sam", RECORDED_DEVICE, 8);
    struct SCase
    {
        const wchar_t* m_wszUser;
        bool m_bPlays;
    };
    for (const SCase& Case : {SCase{L"tina", false}, SCase{L"sam", true}})
    {
        SCOPED_TRACE(std::string(Case.m_wszUser, Case.m_wszUser + 3));
        CStickyPtr<CMonitorChannel> Channel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
        Channel->SetConnectionContext(pContext);
        CMonitorIdentification User;
        User.m_wsUserName = Case.m_wszUser;
        // The channel's identification tells whose rights count for a request that arrives with
        // this channel's number.
        Channel->AddIdentification(User);
        pContext->SetDeviceChannel(Channel.Get());
        const int32_t iMonitor = m_Manager->GetMonitorChannels()->AddChannel(Channel.Get());
        ClearLog();
        m_Sender->Take();
        SCaptureDeviceCommand Made = Initialize("a");
        // The first number leads to this channel. The 9 behind it is the way on from there and
        // must turn up as the identifier list of the packets.
        Made.m_wsMonitorsChain = std::to_wstring(iMonitor) + L",9";
        ASSERT_TRUE(Handle(Made));
        if (!Case.m_bPlays)
        {
            // The refusal leaves no agent behind, and the log line is what tells of it.
            EXPECT_EQ(0u, m_Factory.m_pCollection->GetCount());
            EXPECT_EQ(1, Logged("may not play device 12"));
            m_Manager->GetMonitorChannels()->RemoveMonitorChannel(nullptr, iMonitor);
            continue;
        }
        ASSERT_EQ(1u, m_Factory.m_pCollection->GetCount());
        // The agent has index 2, since the refused request before it had taken index 1.
        ASSERT_TRUE(Handle(Command(ectStartPlayback, 2, 4)));
        // The packets go to the sender and not to the catcher, so no end would stop the loop
        // early, and the full ten seconds are played.
        PlayFor(10000000, false);
        // The datagrams parsed back: the chain's rest as the id list, the pieces in order.
        std::vector<std::vector<uint8_t>> Received;
        int iEnds = 0;
        for (const std::string& Bytes : m_Sender->Take())
        {
            test::SParsedDatagram Parsed;
            // The conversation may send other datagrams as well. Those that cannot be parsed, and
            // below those that are not playback video, are passed over.
            if (!test::ParseDatagram(Bytes, Parsed))
                continue;
            const SBinaryPacketFields& Packet = Parsed.m_Packet;
            if (Packet.m_bptPacketType == ebptPlaybackEndOfStream)
            {
                ++iEnds;
                EXPECT_EQ(3u, Packet.m_uiFlags);
                continue;
            }
            if (Packet.m_bptPacketType != ebptPlaybackVideo)
                continue;
            EXPECT_EQ(std::vector<uint32_t>{9}, Packet.m_IdentifierList);
            EXPECT_EQ(2u, Packet.m_uiChannelIndex);
            if (Packet.m_uiFlags & PLAYBACK_FLAG_FIRST_PIECE)
                Received.emplace_back();
            // A piece that comes before a first piece is an error here, where the catcher's Frames
            // would drop it silently.
            ASSERT_FALSE(Received.empty());
            Received.back().insert(Received.back().end(), Packet.m_pPayloadPtr,
                                   Packet.m_pPayloadPtr + Packet.m_iPayloadLength);
        }
        EXPECT_EQ(Frames, Received);
        EXPECT_EQ(1, iEnds);
        ASSERT_TRUE(Handle(Command(ectClosePlayback, 2)));
        m_Manager->GetMonitorChannels()->RemoveMonitorChannel(nullptr, iMonitor);
    }
}

// Playback packets and locations that reach this process with a chain go on along it: to a local
// handler, or to a monitor channel with the rest of the chain.
TEST_F(PlaybackAgentTest, ReceivedPlaybackPacketsGoOnAlongTheirChain)
{
    CMessagingConnectionContext* pContext = PlainDatagramContext();
    CStickyPtr<CMonitorChannel> Channel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
    Channel->SetConnectionContext(pContext);
    pContext->SetDeviceChannel(Channel.Get());
    const int32_t iMonitor = m_Manager->GetMonitorChannels()->AddChannel(Channel.Get());
    const std::vector<uint8_t> Payload = test::PatternBytes(700, 5);
    // Builds a packet of the given type and hands it to the manager as if it had come in on the
    // context. A location has no payload. For the others the packet points into the test's own
    // vector, which lives longer than the call.
    const auto Received = [&](EBinaryPacketType eType, std::vector<uint32_t> Chain)
    {
        SBinaryPacketFields Packet;
        Packet.m_bptPacketType = eType;
        Packet.m_IdentifierList = Chain;
        Packet.m_uiDeviceId = 1;
        Packet.m_uiChannelIndex = 4;
        Packet.m_uiFlags = 3;
        Packet.m_ui64Timestamp = 123456;
        Packet.m_pPayloadPtr = eType == ebptPlaybackLocation ? nullptr : Payload.data();
        Packet.m_iPayloadLength = eType == ebptPlaybackLocation ? 0 : int32_t(Payload.size());
        Packet.m_dLatitude = 48.5;
        bool bReturn = false;
        EXPECT_TRUE(m_Manager->ProcessContextPacket(pContext, &Packet, &bReturn));
        EXPECT_TRUE(bReturn);
    };
    // Takes away what was sent while the channel was set up, so the datagrams read later come from
    // the packets below.
    m_Sender->Take();
    // A chain of one number ends at the catcher, so the packet is handed over locally and nothing
    // is sent on.
    Received(ebptPlaybackVideo, {uint32_t(m_iCatcher)});
    Received(ebptPlaybackLocation, {uint32_t(m_iCatcher)});
    ASSERT_EQ(1u, m_Catcher->m_Pieces.size());
    EXPECT_EQ(Payload, m_Catcher->m_Pieces[0].m_Payload);
    EXPECT_EQ(4u, m_Catcher->m_Pieces[0].m_uiPlaybackIndex);
    ASSERT_EQ(1u, m_Catcher->m_Locations.size());
    EXPECT_DOUBLE_EQ(48.5, m_Catcher->m_Locations[0].first);

    // The first number picks the channel and is used up. The packet sent on must have 9 and 11
    // left, and the location after it just 9.
    Received(ebptPlaybackAudio, {uint32_t(iMonitor), 9, 11});
    Received(ebptPlaybackLocation, {uint32_t(iMonitor), 9});
    std::vector<int> Types;
    for (const std::string& Bytes : m_Sender->Take())
    {
        test::SParsedDatagram Parsed;
        // The packet type is looked at just after a successful parse, as the fields would mean
        // nothing otherwise.
        if (!test::ParseDatagram(Bytes, Parsed) || (Parsed.m_Packet.m_bptPacketType != ebptPlaybackAudio &&
                                                    Parsed.m_Packet.m_bptPacketType != ebptPlaybackLocation))
            continue;
        Types.push_back(Parsed.m_Packet.m_bptPacketType);
        if (Parsed.m_Packet.m_bptPacketType == ebptPlaybackAudio)
        {
            EXPECT_EQ((std::vector<uint32_t>{9, 11}), Parsed.m_Packet.m_IdentifierList);
            EXPECT_EQ(Payload,
                      std::vector<uint8_t>(Parsed.m_Packet.m_pPayloadPtr,
                                           Parsed.m_Packet.m_pPayloadPtr + Parsed.m_Packet.m_iPayloadLength));
        }
        else
        {
            EXPECT_EQ(std::vector<uint32_t>{9}, Parsed.m_Packet.m_IdentifierList);
        }
    }
    // Exactly one datagram of each kind went out, in the order in which the packets came in.
    EXPECT_EQ((std::vector<int>{ebptPlaybackAudio, ebptPlaybackLocation}), Types);
    m_Manager->GetMonitorChannels()->RemoveMonitorChannel(nullptr, iMonitor);
}

// Each container the recorders write plays back element for element: the frames the requester
// puts together are the media file's bytes at the offsets and sizes of the ".mif" records, as
// python3 reads them, in index order, and the end comes once.
TEST_F(PlaybackAgentTest, EveryContainerPlaysItsIndexedElements)
{
    const std::string sDay = (m_Root.Path() / "day").string();
    std::vector<uint8_t> Stream;
    const std::vector<test::SFrame> Video = test::MakeVideoFrames(sDay, "libx264", "h264", Stream, 20);
    ASSERT_EQ(Video.size(), 20u);
    std::vector<uint8_t> AudioConfig;
    const auto Aac = test::MakeAacFrames(sDay, 16000, 0.8, AudioConfig);
    ASSERT_GT(Aac.size(), 10u);
    CStickyPtr<test::CStandInStreamSource> Source(
        new AutoDeleteThreadObjectImpl<test::CStandInStreamSource>());
    // The last number of each key is the channel, 0 for video and 1 for audio, the same numbers
    // that SetStream gets below. The writers obtain the decoder headers from this source.
    Source->m_Headers[{3, 1, 0}] = test::DecoderConfiguration(sDay, sDay + "/source.h264", "h264", "avcC");
    Source->m_Headers[{3, 2, 1}] = AudioConfig;
    const std::vector<test::SPacket> VideoOnly = test::VideoPackets(Video);
    const std::vector<test::SPacket> WithAudio =
        test::MergeAudio(VideoOnly, Aac, Video[0].m_uiTime, 64000, 2);
    std::vector<test::SPacket> Pcm;
    // Twelve blocks of 4000 bytes, a quarter of a second apart, each with a seed of its own so
    // that a swapped block is noticed.
    for (int i = 0; i < 12; ++i)
        Pcm.push_back({2, 100 + 250000 * uint64_t(i), 0, test::PatternBytes(4000, 70 + i)});

    struct SCase
    {
        const char* m_szName;
        const wchar_t* m_wszExtension;
        int32_t m_iVideoCodec;
        int32_t m_iAudioCodec;
        const std::vector<test::SPacket>* m_pPackets;
    };
    // A codec of 0 means that the recording lacks that kind of stream: flv has both, avi and mp4
    // have video alone, and wav has audio alone.
    const SCase Cases[] = {
        {"flv", L".flv", 7, 5, &WithAudio},
        {"avi", L".avi", 7, 0, &VideoOnly},
        {"mp4", L".mp4", 7, 0, &VideoOnly},
        {"wav", L".WAV", 0, 4, &Pcm},
    };
    int32_t iIndex = 0;
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        const std::string sName = Case.m_szName;
        // The lambda is generic because the writers are of different types that take the same
        // settings and calls.
        const auto RecordWith = [&](auto Writer)
        {
            Writer->SetManager(Source.Get());
            // A stream that is missing gets channel -1, in step with its codec of 0.
            Writer->SetStream(3, Case.m_iAudioCodec != 0 ? 1 : -1, Case.m_iVideoCodec != 0 ? 0 : -1);
            Writer->m_VideoDescriptor.m_iCompressionAlgorithm = Case.m_iVideoCodec;
            Writer->m_VideoDescriptor.m_iWidth = 160;
            Writer->m_VideoDescriptor.m_iHeight = 120;
            Writer->m_VideoDescriptor.m_iFrameRate = 25;
            Writer->m_AudioDescriptor.m_iCompressionAlgorithm = Case.m_iAudioCodec;
            Writer->m_AudioDescriptor.m_iSampleRate = 16000;
            Writer->m_AudioDescriptor.m_iNumberOfChannels = 1;
            Writer->m_AudioDescriptor.m_iChannelSampleSize = 2;
            ASSERT_TRUE(Writer->Create(m_Root.Wide("day/" + sName), Case.m_wszExtension, L".mif"));
            Writer->Prepare();
            ASSERT_TRUE(Writer->WriteFileHeader());
            for (const test::SPacket& Packet : *Case.m_pPackets)
            {
                Writer->m_iCurrentType = Packet.m_iType;
                Writer->m_uiCurrentTime = Packet.m_uiTime;
                Writer->m_iCurrentFlags = Packet.m_iFlags;
                ASSERT_GT(Writer->Write(Packet.m_Bytes.data(), int(Packet.m_Bytes.size())), 0);
            }
            Writer->CloseFile();
            Writer->SetManager(nullptr);
        };
        if (sName == "flv")
            RecordWith(test::MakeWriter<CFLVFileFormatWriter>());
        else if (sName == "avi")
            RecordWith(test::MakeWriter<CAVIFileFormatWriter>());
        else if (sName == "mp4")
            RecordWith(test::MakeWriter<CMP4FileFormatWriter>());
        else
            RecordWith(test::MakeWriter<CWAVFileFormatWriter>());
        // An ASSERT inside the lambda leaves the lambda and not the test, so a failed recording
        // has to be noticed here before its files are read.
        ASSERT_FALSE(HasFatalFailure());
        SMediaFileDescription Description;
        Description.m_wsMediaFileExtension = Case.m_wszExtension;
        Description.m_iDeviceID = 3;
        Description.m_emftType = Case.m_iVideoCodec != 0 ? emftVideoFile : emftAudioFile;
        Description.m_StartingTime = SDateTime(2024, 5, 7, 14, 3, 9);
        Description.m_bHasVideo = Case.m_iVideoCodec != 0;
        Description.m_VideoChannel.m_iIndex = 0;
        Description.m_VideoChannel.m_iBitrate = 200000;
        Description.m_VideoChannel.m_iFrameRate = 25;
        Description.m_bHasAudio = Case.m_iAudioCodec != 0;
        Description.m_AudioChannel.m_iIndex = 1;
        Description.m_AudioChannel.m_iBitrate = 64000;
        ASSERT_TRUE(
            CRecordingFiles::WriteMediaFileDescription(m_Root.Wide("day/" + sName + ".mfd"), Description));

        // What the index says the file holds, read by python3.
        const test::SIndexFile Index = test::ReadIndexWithPython(m_Root.Narrow("day/" + sName + ".mif"));
        std::string sMediaName = sName + ".";
        // Takes over the extension after its dot with its case unchanged, so the wav case reads
        // wav.WAV.
        for (const wchar_t* p = Case.m_wszExtension + 1; *p != 0; ++p)
            sMediaName += char(*p);
        const std::vector<uint8_t> Media = test::ReadWholeFile(m_Root.Narrow("day/" + sMediaName));
        std::vector<std::vector<uint8_t>> Expected;
        for (const test::SIndexRecord& Record : Index.m_Records)
        {
            // The record of type 8 closes the list and stands for no element, so the expected
            // frames end before it.
            if (Record.m_uiType == 8)
                break;
            // Checked before the iterators are formed, since a range beyond the end of the vector
            // would be undefined.
            ASSERT_LE(Record.m_uiOffset + Record.m_uiSize, Media.size());
            Expected.emplace_back(Media.begin() + long(Record.m_uiOffset),
                                  Media.begin() + long(Record.m_uiOffset + Record.m_uiSize));
        }
        // Keeps an index with very few records from passing, as the comparison below would then
        // show little. A container need not have one record per packet.
        ASSERT_GE(Expected.size(), Case.m_pPackets->size() / 2);

        m_Catcher->Clear();
        ASSERT_TRUE(Handle(Initialize(sName)));
        ASSERT_EQ(1u, m_Catcher->m_Initializations.size());
        // Each container gets an agent of its own, so the indexes run from 1 to 4, and each is
        // closed before the next one is opened.
        ++iIndex;
        ASSERT_TRUE(Handle(Command(ectStartPlayback, iIndex, 1)));
        PlayFor(20000000);
        // The media file and its index are the measure here, not the packets given to the writer,
        // because a container may store them in another form.
        EXPECT_EQ(Expected, m_Catcher->Frames());
        EXPECT_EQ(1, m_Catcher->Ends());
        ASSERT_TRUE(Handle(Command(ectClosePlayback, iIndex)));
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
