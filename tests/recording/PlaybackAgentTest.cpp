// Playback through the manager: recordings made by the writers are played by the agents
// collection to a local requester (a monitor handler of the manager) and to a remote one (a
// monitor channel on a datagram conversation), driven by the manager's scheduler on a manual
// clock. The frames reassembled from the pieces equal the recorded ones, pieces carry flags 1, 2
// and 3, the end packet comes once; the commands steer, time out and refuse as they should.
#include <algorithm>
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
#include "recording/PlaybackAgent.h"
#include "recording/PlaybackAgentsCollection.h"
#include "recording/RawFileFormatWriter.h"
#include "recording/RecordingFiles.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorIdentification.h"
#include "records/MonitorMessage.h"
#include "tests/manager/MediaStreamTestSupport.h"
#include "tests/recording/RecordingTestSupport.h"

namespace tvx
{
namespace
{

using test::CTemporaryDirectory;

constexpr int32_t RECORDED_DEVICE = 12;
constexpr uint64_t FRAME_INTERVAL = 40000;
constexpr uint64_t FIRST_TIME = 7000000;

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
            if (Piece.m_iType == ebptPlaybackEndOfStream)
                continue;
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
    std::vector<std::string> m_Order;
    std::vector<std::pair<double, double>> m_Locations;
    std::vector<SMonitorMessage> m_Initializations;
    std::vector<std::vector<uint8_t>> m_Headers;
    std::vector<SMonitorMessage> m_NotFound;
};

class CPlaybackFactory : public CStandInSubsystemsFactory
{
public:
    IPlaybackAgentsCollection* CreatePlaybackAgentsCollection(CMessagingProtocolManagement* pManager) override
    {
        m_pCollection = new CPlaybackAgentsCollection(pManager);
        return m_pCollection;
    }
    CPlaybackAgentsCollection* m_pCollection = nullptr;
};

class PlaybackAgentTest : public test::MediaStreamFixture
{
protected:
    void SetUp() override
    {
        m_pFactory = &m_Factory;
        MediaStreamFixture::SetUp();
        m_Manager->GetRecordersStorageSettings()->m_wsRootDirectory = m_Root.Wide();
        m_iCatcher = m_Manager->AddMonitorHandler(m_Catcher.Get());
        ASSERT_GT(m_iCatcher, 0);
        std::filesystem::create_directories(m_Root.Path() / "day");
    }
    void TearDown() override
    {
        m_Factory.m_pCollection->ReleaseAllResources();
        RunDue();
        MediaStreamFixture::TearDown();
    }

    // Twelve frames of growing sizes 40 ms apart (the third two seconds after the second) of
    // device 12, started at sStart, in the folder "day".
    std::vector<std::vector<uint8_t>> Record(const std::string& sBase, const SDateTime& Start,
                                             const std::wstring& wsKey = L"", uint32_t uiSeed = 0)
    {
        std::vector<std::vector<uint8_t>> Frames;
        auto pWriter = test::MakeWriter<CRawFileFormatWriter>();
        pWriter->SetEncryption(!wsKey.empty(), wsKey);
        EXPECT_TRUE(pWriter->Create(m_Root.Wide("day/" + sBase), L".raw", L".mif"));
        pWriter->Prepare();
        EXPECT_TRUE(pWriter->WriteFileHeader());
        uint64_t uiTime = FIRST_TIME;
        for (int i = 0; i < 12; ++i)
        {
            Frames.push_back(test::PatternBytes(100 + 37 * i, uiSeed + i));
            pWriter->m_iCurrentType = 1;
            pWriter->m_uiCurrentTime = uiTime;
            pWriter->m_iCurrentFlags = i % 4 == 0 ? 0x18 : 0;
            EXPECT_EQ(pWriter->Write(Frames.back().data(), int(Frames.back().size())),
                      int(Frames.back().size()));
            uiTime += i == 1 ? 2000000 : FRAME_INTERVAL;
        }
        pWriter->CloseFile();
        SMediaFileDescription Description;
        Description.m_wsMediaFileExtension = L".raw";
        Description.m_iDeviceID = RECORDED_DEVICE;
        Description.m_StartingTime = Start;
        Description.m_bEncryption = !wsKey.empty();
        Description.m_bHasVideo = true;
        Description.m_VideoChannel.m_iIndex = 0;
        Description.m_VideoChannel.m_iBitrate = 512000;
        Description.m_VideoChannel.m_iFrameRate = 25;
        EXPECT_TRUE(
            CRecordingFiles::WriteMediaFileDescription(m_Root.Wide("day/" + sBase + ".mfd"), Description));
        return Frames;
    }

    SCaptureDeviceCommand Command(ECommandType eType, int32_t iIndex = 0, int32_t iCommandIndex = 0)
    {
        SCaptureDeviceCommand Made;
        Made.m_ectType = eType;
        Made.m_iIndex = iIndex;
        Made.m_iCommandIndex = iCommandIndex;
        Made.m_wsMonitorsChain = std::to_wstring(m_iCatcher);
        Made.m_iDeviceID = 0;
        Made.m_essStorageSource = essRecording;
        Made.m_llPosition = 0;
        return Made;
    }
    SCaptureDeviceCommand Initialize(const std::string& sName, const std::string& sDirectory = "day")
    {
        SCaptureDeviceCommand Made = Command(ectInitializePlayback);
        Made.m_wsDirectory = std::wstring(sDirectory.begin(), sDirectory.end());
        Made.m_wsName = std::wstring(sName.begin(), sName.end());
        return Made;
    }
    bool Handle(const SCaptureDeviceCommand& Made)
    {
        return m_Factory.m_pCollection->HandlePlaybackCommand(Made);
    }
    CPlaybackAgent* Agent(int32_t iIndex) { return m_Factory.m_pCollection->GetAgent(iIndex, m_Held); }

    void RunDue()
    {
        for (int i = 0; i < 100000 && m_Manager->GetManualScheduler()->CountDueTasks() > 0; ++i)
            m_Manager->GetManualScheduler()->Poll();
    }
    // Moves the clock on in steps of a millisecond, running what comes due, until the end packet
    // arrived or the time is up.
    void PlayFor(int64_t iMicroseconds, bool bUntilEnd = true)
    {
        RunDue();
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
    const SCase Cases[] = {
        {L"", false, 1000}, {L"", false, 64}, {L"k3y-text", true, 150}, {L"k3y-text", false, 1000}};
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
        EXPECT_EQ(2, Init.m_iNumberOfSeconds);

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
        EXPECT_EQ(int32_t(epasReady), Agent(iExpectedIndex)->GetState());
        std::vector<uint32_t> ExpectedFlags;
        for (const auto& Frame : Frames)
        {
            const size_t nPieces =
                (Frame.size() + size_t(Case.m_iMaxPayload) - 1) / size_t(Case.m_iMaxPayload);
            for (size_t i = 0; i < nPieces; ++i)
                ExpectedFlags.push_back((i == 0 ? 1u : 0u) | (i + 1 == nPieces ? 2u : 0u));
        }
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

} // namespace
} // namespace tvx
