// The recorders collection's packet path with real files: packets through the block buffer reach
// the files one job later and in order, in jobs of at most ten, and the job comes back by itself
// while packets remain; a full ring warns once per run of failures; a buffer that still holds data
// outlives a change to no buffer; write failures free space and retry, or lower the storage state;
// a recording begun again within its second (close all, a write failure, stop then start) keeps the
// one before; and packets from two threads meet configuration changes. Video is made by ffmpeg at
// test time.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/DateTime.h"
#include "manager/streams/StreamCodecHeader.h"
#include "recording/MediaRecordersCollection.h"
#include "records/RecordingsList.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/recording/ContainerTestSupport.h"
#include "tests/recording/RecordersCollectionTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

namespace fs = std::filesystem;

constexpr int32_t DEVICE = 3;

// One second later at every reading, so that files opened one after another have names of their
// own; a test that holds the clock reads the same second throughout.
std::atomic<int64_t> g_llClockSeconds{0};
std::atomic<bool> g_bClockHeld{false};

SDateTime RunningClock()
{
    SDateTime Now(2024, 3, 5, 14, 5, 9);
    Now.FromEpochSeconds(Now.ToEpochSeconds() +
                         (g_bClockHeld ? g_llClockSeconds.load() : g_llClockSeconds.fetch_add(1)));
    return Now;
}

class RecordersPacketPathTest : public test::ContainerWriterTest
{
public:
    void SetUp() override
    {
        test::ContainerWriterTest::SetUp();
        if (IsSkipped())
        {
            return;
        }
        m_pHost = new AutoDeleteThreadObjectImpl<test::CScriptedRecordersHost>();
        m_pCommands = new AutoDeleteThreadObjectImpl<test::CCommandLog>();
        m_pLogger = new CRecordingLoggerObject(ellDebug);
        m_pCollection = new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>();
        m_pCollection->SetHost(m_pHost.Get());
        m_pCollection->SetLogger(m_pLogger.Get());
        m_pCollection->SetRecorderClock(&RunningClock);
        m_pCollection->SetDiskSpaceQuery(
            [this](const std::wstring&, uint64_t* puiTotal, uint64_t* puiFree)
            {
                ++m_iSpaceQueries;
                *puiTotal = 256000;
                *puiFree = m_uiFree;
                return true;
            });
        m_pCollection->AttachProtocolManager(m_pCommands.Get());
        CCaptureDeviceStatus Status;
        Status.m_iDeviceID = DEVICE;
        Status.m_VideoChannels.resize(1);
        SVideoParameterSet& Set = Status.m_VideoChannels[0].m_Parameters[0];
        Set.m_iWidth = 160;
        Set.m_iHeight = 120;
        Set.m_iFrameRate = 25;
        Set.m_iBitrate = 200000;
        Set.m_iCompressionAlgorithm = CODEC_H264;
        m_pHost->m_Statuses[DEVICE] = Status;
        m_pHost->m_Configurations[DEVICE] = CCaptureDeviceConfiguration();
        m_pHost->m_Local = {DEVICE};
        Configure([&](CMediaRecorderConfiguration& C) { C.m_wsRootDirectory = Root().wstring(); });
    }

    void TearDown() override
    {
        g_bClockHeld = false;
        if (m_pCollection.Get() != nullptr)
        {
            m_pCollection->ReleaseAllResources();
            m_pHost->RunJobs();
            m_pCollection = nullptr;
        }
    }

    fs::path Root() const { return m_Directory.Path() / "root"; }

    void Configure(const std::function<void(CMediaRecorderConfiguration&)>& Change)
    {
        CMediaRecorderConfiguration& Configuration = *m_pCollection->GetStorageSettings();
        Configuration.m_bDeleteOldFiles = false;
        Change(Configuration);
        m_pCollection->HandleConfigurationChange();
    }

    uint32_t StartVideo()
    {
        SCaptureDeviceCommand Command;
        Command.m_iDeviceID = DEVICE;
        Command.m_iVideoChannel = 0;
        Command.m_iAudioChannel = -1;
        return m_pCollection->SetRecording(Command, errManual);
    }

    static SMediaPacketDescriptor Packet(const test::SFrame& Frame, int32_t iChannel = 0)
    {
        SMediaPacketDescriptor Descriptor;
        Descriptor.m_uiDeviceId = DEVICE;
        Descriptor.m_iMediaType = 1;
        Descriptor.m_iChannelIndex = iChannel;
        Descriptor.m_uiFlags =
            MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT | uint32_t(Frame.m_iFlags);
        Descriptor.m_ui64Timestamp = Frame.m_uiTime;
        Descriptor.m_pPayload = Frame.m_Bytes.data();
        Descriptor.m_uiPayloadLength = uint32_t(Frame.m_Bytes.size());
        return Descriptor;
    }

    // Every recorded media file, joined in name order.
    std::vector<uint8_t> Recorded() const
    {
        std::vector<std::string> Names;
        if (fs::exists(Root()))
        {
            for (const auto& Entry : fs::recursive_directory_iterator(Root()))
            {
                if (Entry.is_regular_file() && Entry.path().extension() == ".H264")
                {
                    Names.push_back(Entry.path().string());
                }
            }
        }
        std::sort(Names.begin(), Names.end());
        std::vector<uint8_t> Joined;
        for (const std::string& sName : Names)
        {
            const std::vector<uint8_t> Bytes = test::ReadWholeFile(sName);
            Joined.insert(Joined.end(), Bytes.begin(), Bytes.end());
        }
        return Joined;
    }

    int CountLogged(const std::string& sText)
    {
        int iCount = 0;
        for (const auto& Message : m_pLogger->Messages())
        {
            iCount += Message.m_sText.find(sText) != std::string::npos ? 1 : 0;
        }
        return iCount;
    }

    std::vector<uint8_t> StreamOf(const std::vector<test::SFrame>& Frames, size_t nCount) const
    {
        std::vector<uint8_t> Stream;
        for (size_t i = 0; i < nCount; ++i)
        {
            Stream.insert(Stream.end(), Frames[i].m_Bytes.begin(), Frames[i].m_Bytes.end());
        }
        return Stream;
    }

    CStickyPtr<test::CScriptedRecordersHost> m_pHost;
    CStickyPtr<test::CCommandLog> m_pCommands;
    CStickyPtr<CRecordingLoggerObject> m_pLogger;
    CStickyPtr<CMediaRecordersCollection> m_pCollection;
    std::vector<uint8_t> m_Stream;
    int m_iSpaceQueries = 0;
    uint64_t m_uiFree = 128000;
};

TEST_F(RecordersPacketPathTest, BufferedPacketsReachTheFilesOneJobLaterInOrder)
{
    const std::vector<test::SFrame> Frames = test::MakeVideoFrames(Dir(), "libx264", "h264", m_Stream, 30);
    ASSERT_EQ(Frames.size(), 30u);
    Configure([](CMediaRecorderConfiguration& C) { C.m_iBufferSize = 4 << 20; });
    ASSERT_TRUE(m_pCollection->HasRecordingBuffer());
    StartVideo();
    // Neither a packet of a stream no recorder records nor an empty one is buffered.
    m_pCollection->HandleMediaPacket(Packet(Frames[0], 5));
    SMediaPacketDescriptor Empty = Packet(Frames[0]);
    Empty.m_uiPayloadLength = 0;
    EXPECT_FALSE(m_pCollection->BufferMediaPacket(Empty));
    m_pCollection->HandleMediaPacket(Empty);
    // Nor one whose length leaves no room for the block's descriptor.
    SMediaPacketDescriptor Oversized = Packet(Frames[0]);
    Oversized.m_uiPayloadLength = uint32_t(INT32_MAX) - 8;
    m_pCollection->HandleMediaPacket(Oversized);
    EXPECT_EQ(m_pCollection->FlushBufferedMediaPackets(), 0);
    EXPECT_EQ(CountLogged("Cannot buffer media packet for recording"), 0);

    // Fifteen packets before any job runs: a job of ten, then one of five.
    for (size_t i = 0; i < 15; ++i)
    {
        m_pCollection->HandleMediaPacket(Packet(Frames[i]));
    }
    EXPECT_TRUE(Recorded().empty()) << "written before the job";
    EXPECT_EQ(m_pCollection->FlushBufferedMediaPackets(), 10);
    EXPECT_EQ(m_pCollection->FlushBufferedMediaPackets(), 5);
    EXPECT_EQ(m_pCollection->FlushBufferedMediaPackets(), 0);
    m_pHost->RunJobs();

    // Fifteen more, left to the scheduler: the job queues itself again while packets remain, with
    // no later packet to wake it.
    for (size_t i = 15; i < 30; ++i)
    {
        m_pCollection->HandleMediaPacket(Packet(Frames[i]));
    }
    m_pHost->RunJobs();
    m_pCollection->CloseAllFiles(true);
    EXPECT_EQ(Recorded(), m_Stream);
}

TEST_F(RecordersPacketPathTest, AFullRingWarnsOncePerRunOfFailures)
{
    const std::vector<test::SFrame> Frames = test::MakeVideoFrames(Dir(), "libx264", "h264", m_Stream, 12);
    ASSERT_EQ(Frames.size(), 12u);
    size_t nLargest = 0;
    for (const test::SFrame& Frame : Frames)
    {
        nLargest = std::max(nLargest, Frame.m_Bytes.size());
    }
    Configure([&](CMediaRecorderConfiguration& C)
              { C.m_iBufferSize = int32_t(nLargest + sizeof(SMediaPacketDescriptor)) * 2; });
    StartVideo();
    for (int iRun = 1; iRun <= 2; ++iRun)
    {
        for (size_t i = 0; i < Frames.size(); ++i)
        {
            m_pCollection->HandleMediaPacket(Packet(Frames[i]));
        }
        EXPECT_EQ(CountLogged("Cannot buffer media packet for recording"), iRun);
        m_pHost->RunJobs();
    }
}

TEST_F(RecordersPacketPathTest, ABufferThatHoldsDataOutlivesAChangeToNoBuffer)
{
    const std::vector<test::SFrame> Frames = test::MakeVideoFrames(Dir(), "libx264", "h264", m_Stream, 6);
    ASSERT_EQ(Frames.size(), 6u);
    Configure([](CMediaRecorderConfiguration& C) { C.m_iBufferSize = 1 << 20; });
    StartVideo();
    for (size_t i = 0; i < 3; ++i)
    {
        m_pCollection->HandleMediaPacket(Packet(Frames[i]));
    }
    Configure([](CMediaRecorderConfiguration& C) { C.m_iBufferSize = 0; });
    EXPECT_TRUE(m_pCollection->HasRecordingBuffer());
    m_pHost->RunJobs();
    Configure([](CMediaRecorderConfiguration& C) { C.m_iBufferSize = 0; });
    EXPECT_FALSE(m_pCollection->HasRecordingBuffer());
    // Without a buffer a packet is written on the caller's thread.
    for (size_t i = 3; i < 6; ++i)
    {
        m_pCollection->HandleMediaPacket(Packet(Frames[i]));
    }
    m_pCollection->CloseAllFiles(true);
    EXPECT_EQ(Recorded(), m_Stream);
}

TEST_F(RecordersPacketPathTest, WriteFailuresFreeSpaceOrLowerTheStorageState)
{
    const std::vector<test::SFrame> Frames = test::MakeVideoFrames(Dir(), "libx264", "h264", m_Stream, 4);
    ASSERT_EQ(Frames.size(), 4u);
    struct SCase
    {
        const char* m_szName;
        bool m_bDeleteOldFiles;
        int32_t m_iState;
        uint64_t m_uiFree;
        std::vector<int32_t> m_States;
    };
    const SCase Cases[] = {
        {"old files removed and a new file tried", true, esfsOK, 128000, {}},
        {"faulty", false, esfsOK, 128000, {esfsFaulty}},
        {"full below 1/256 free", false, esfsLimited, 999, {esfsFull}},
        {"1/256 free is not full", false, esfsOK, 1000, {esfsFaulty}},
        {"a state already lowered stays", false, esfsFaulty, 128000, {}},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        TearDown();
        SetUp();
        m_pHost->m_iStorageState = Case.m_iState;
        m_uiFree = Case.m_uiFree;
        // The root is a file: no recording folder can be made.
        fs::remove_all(Root());
        test::WriteWholeFile(Root().string(), {1});
        Configure([&](CMediaRecorderConfiguration& C) { C.m_wsRootDirectory = Root().wstring(); });
        m_pCollection->GetStorageSettings()->m_bDeleteOldFiles = Case.m_bDeleteOldFiles;
        m_pCollection->HandleConfigurationChange();
        StartVideo();
        const int iQueriesBefore = m_iSpaceQueries;
        m_pCollection->HandleMediaPacket(Packet(Frames[0]));
        EXPECT_EQ(m_pHost->m_StorageStates, Case.m_States);
        // The volume is back: with old-file removal the next packet tries a new file at once.
        fs::remove(Root());
        fs::create_directory(Root());
        m_pCollection->HandleMediaPacket(Packet(Frames[1]));
        m_pCollection->CloseAllFiles(true);
        if (Case.m_bDeleteOldFiles)
        {
            EXPECT_GT(m_iSpaceQueries, iQueriesBefore) << "the remover did not run";
            EXPECT_EQ(Recorded(), Frames[1].m_Bytes);
        }
        else
        {
            EXPECT_TRUE(Recorded().empty()) << "the recorder keeps its open-failed mark";
        }
    }
}

// A recording ended and begun again within its second, on each path that does it, keeps the one
// before whole: the new one opens under the next second's name instead of over it.
TEST_F(RecordersPacketPathTest, ARecordingBegunAgainWithinItsSecondKeepsTheOneBefore)
{
    const std::vector<test::SFrame> Frames = test::MakeVideoFrames(Dir(), "libx264", "h264", m_Stream, 8);
    ASSERT_EQ(Frames.size(), 8u);
    const size_t nFirst = Frames.size() / 2;
    uint32_t uiID = CMediaRecordersCollection::NO_RECORDER;
    struct SCase
    {
        const char* m_szName;
        std::function<void()> m_End;
    };
    const SCase Cases[] = {
        {"close all", [&] { m_pCollection->CloseAllFiles(true); }},
        {"a write failure",
         [&]
         {
             // No file may grow past the first frames: the next frame's write fails, and the
             // recorder closes its file. It comes a second later, so that the gathered bytes go to
             // the file with it.
             uintmax_t uiSize = 0;
             for (size_t i = 0; i < nFirst; ++i)
             {
                 uiSize += Frames[i].m_Bytes.size();
             }
             test::CFileSizeLimit Limit(uiSize);
             SMediaPacketDescriptor Later = Packet(Frames[nFirst]);
             Later.m_ui64Timestamp += 1000000;
             m_pCollection->HandleMediaPacket(Later);
         }},
        {"stop, then start",
         [&]
         {
             EXPECT_TRUE(m_pCollection->StopRecording(uiID, true, errManual));
             uiID = StartVideo();
         }},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        TearDown();
        SetUp();
        fs::remove_all(Root());
        g_bClockHeld = true;
        uiID = StartVideo();
        ASSERT_NE(uiID, CMediaRecordersCollection::NO_RECORDER);
        for (size_t i = 0; i < nFirst; ++i)
        {
            m_pCollection->HandleMediaPacket(Packet(Frames[i]));
        }
        Case.m_End();
        for (size_t i = nFirst; i < Frames.size(); ++i)
        {
            m_pCollection->HandleMediaPacket(Packet(Frames[i]));
        }
        m_pCollection->CloseAllFiles(true);
        size_t nFiles = 0;
        for (const auto& Entry : fs::recursive_directory_iterator(Root()))
        {
            nFiles += Entry.path().extension() == ".mif" ? 1 : 0;
        }
        EXPECT_EQ(nFiles, 2u);
        EXPECT_TRUE(Recorded() == m_Stream) << "frames lost";
    }
}

// Packets are matched to the recorders of their stream (device, media type, channel): recorders
// that share a stream each hold it, and a stopped recorder's streams go with it alone.
TEST_F(RecordersPacketPathTest, PacketsFindTheRecordersOfTheirStreamOnly)
{
    // Devices without a status: their channels are taken as asked.
    const auto Start = [&](int32_t iDeviceID, int32_t iVideo, int32_t iAudio)
    {
        SCaptureDeviceCommand Command;
        Command.m_iDeviceID = iDeviceID;
        Command.m_iVideoChannel = iVideo;
        Command.m_iAudioChannel = iAudio;
        const uint32_t uiID = m_pCollection->SetRecording(Command, errManual);
        EXPECT_NE(uiID, CMediaRecordersCollection::NO_RECORDER);
        return uiID;
    };
    const uint32_t uiVideo = Start(9, 0, -1);
    const uint32_t uiBoth = Start(9, 0, 1);
    const uint32_t uiAudio = Start(9, -1, 1);
    Start(8, 2, -1);
    struct SCase
    {
        uint32_t m_uiDevice;
        int32_t m_iMediaType;
        int32_t m_iChannel;
    };
    const SCase Cases[] = {{9, emtVideo, 0}, {9, emtAudio, 1}, {8, emtVideo, 2},  {9, emtAudio, 0},
                           {9, emtVideo, 1}, {8, emtAudio, 2}, {10, emtVideo, 0}, {9, emtVideoOut, 0}};
    const auto Recorded = [&]()
    {
        std::string sRecorded;
        for (const SCase& Case : Cases)
        {
            SMediaPacketDescriptor Descriptor;
            Descriptor.m_uiDeviceId = Case.m_uiDevice;
            Descriptor.m_iMediaType = Case.m_iMediaType;
            Descriptor.m_iChannelIndex = Case.m_iChannel;
            sRecorded += m_pCollection->HasRecorderForPacket(Descriptor) ? '1' : '0';
        }
        return sRecorded;
    };
    EXPECT_EQ(Recorded(), "11100000");
    EXPECT_TRUE(m_pCollection->StopRecording(uiVideo, false, CMediaRecordersCollection::ALL_REASONS));
    EXPECT_EQ(Recorded(), "11100000") << "the shared video stream stays with the other recorder";
    EXPECT_TRUE(m_pCollection->StopRecording(uiBoth, false, CMediaRecordersCollection::ALL_REASONS));
    EXPECT_EQ(Recorded(), "01100000");
    EXPECT_TRUE(m_pCollection->StopRecording(uiAudio, false, CMediaRecordersCollection::ALL_REASONS));
    EXPECT_EQ(Recorded(), "00100000");
    // A recorder made anew takes its stream again.
    Start(9, 0, -1);
    EXPECT_EQ(Recorded(), "10100000");
}

TEST_F(RecordersPacketPathTest, PacketsFromTwoThreadsMeetConfigurationChanges)
{
    const std::vector<test::SFrame> Frames = test::MakeVideoFrames(Dir(), "libx264", "h264", m_Stream, 40);
    ASSERT_EQ(Frames.size(), 40u);
    StartVideo();
    std::atomic<size_t> nNext{0};
    const auto Feed = [&]
    {
        for (size_t i = nNext++; i < Frames.size(); i = nNext++)
        {
            m_pCollection->HandleMediaPacket(Packet(Frames[i]));
        }
    };
    std::thread First(Feed);
    std::thread Second(Feed);
    for (int i = 0; i < 20; ++i)
    {
        Configure([&](CMediaRecorderConfiguration& C) { C.m_iBufferSize = (i % 2) != 0 ? 1 << 20 : 0; });
        SRecordingsList List;
        m_pCollection->GetStatus(List);
        m_pCollection->IsWritingFile(L"x", L"y");
        m_pHost->RunJobs();
    }
    First.join();
    Second.join();
    Configure([](CMediaRecorderConfiguration& C) { C.m_iBufferSize = 0; });
    m_pHost->RunJobs();
    m_pCollection->CloseAllFiles(true);
    // Every frame reached a file once, whatever the order the threads gave them.
    EXPECT_EQ(Recorded().size(), m_Stream.size());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
