// The media recorder fed packet by packet as the recorders collection feeds it: files split by size
// and by duration only where a new file can be decoded on its own, a changed image size, the open
// failures (unknown device, clock outside 2013 to 2112, no folder), the format choice with every
// file checked by ffmpeg and the description by xmllint, a format change that replaces the writer,
// audio the container cannot carry, the writing-file check, and a recording closed and begun again
// within its second (taken names are never opened over). Media is made by ffmpeg at test time.
#include <algorithm>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "manager/streams/MediaStreamKey.h"
#include "manager/streams/StreamCodecHeader.h"
#include "recording/MediaRecorder.h"
#include "recording/RecordingFiles.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/recording/ContainerTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

namespace fs = std::filesystem;
using test::RunShell;
using test::SFrame;

// The only device that the scripted source knows. Its audio is on channel 1, so a status with
// audio needs two audio channels.
constexpr int32_t DEVICE = 3;
constexpr int32_t VIDEO_CHANNEL = 0;
constexpr int32_t AUDIO_CHANNEL = 1;
constexpr int32_t CODEC_PCM = 4;
constexpr int32_t CODEC_G726 = 3;

// The local clock of the recorders under test: one second later at every reading, so that files
// opened one after another get names of their own.
SDateTime g_Clock;
// When false, every reading gives the same second until a test moves g_Clock by hand. Tests about
// two files wanting one name depend on this.
bool g_bClockRuns = true;

// Answers the time before the step, so the first reading is exactly what the test set. The
// recorder takes a plain function as its clock, which is why the time is held in globals; SetUp
// resets them for each test.
SDateTime TestClock()
{
    const SDateTime Now = g_Clock;
    if (g_bClockRuns)
    {
        // Going through epoch seconds carries into minutes, hours and days.
        g_Clock.FromEpochSeconds(g_Clock.ToEpochSeconds() + 1);
    }
    return Now;
}

// The manager as a recorder sees it: device records and stream headers, changed by the test.
class CScriptedRecorderSource : public IMediaRecorderSource
{
public:
    int32_t GetStreamHeader(const SMediaStreamKey& Key, int32_t, CMemBlockPtr& Block,
                            bool* pbHeaderPresent) override
    {
        // The headers are stored by media type and channel only. The device is checked in the next
        // statement, so another device gets no header even for a known channel.
        const auto Found = m_Headers.find({Key.m_iMediaType, Key.m_iChannelIndex});
        *pbHeaderPresent = Found != m_Headers.end() && Key.m_iDeviceID == DEVICE;
        if (!*pbHeaderPresent)
        {
            // No header is a normal answer, with the flag already set to false. Tests that record
            // raw video only do not provide one.
            return 0;
        }
        Block.Assign(Found->second.data(), int32_t(Found->second.size()));
        return int32_t(Found->second.size());
    }
    bool IsLocalDeviceStream(const SMediaStreamKey&) override { return false; }
    // Tells only whether the device is known and leaves the configuration object as it was handed
    // in.
    bool GetLastDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration&) override
    {
        return iDeviceID == DEVICE && m_bKnown;
    }
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& Status) override
    {
        if (iDeviceID != DEVICE || !m_bKnown)
        {
            return false;
        }
        Status = m_Status;
        return true;
    }
    bool GetLastDeviceRules(int32_t, CCaptureDeviceRules&) override { return false; }
    bool IsLocalDevice(int32_t) override { return false; }

    // Clearing this makes both the configuration and the status lookup fail, which is how a test
    // plays an unknown device.
    bool m_bKnown = true;
    CCaptureDeviceStatus m_Status;
    // Keyed by media type and channel: {1, VIDEO_CHANNEL} for video and {2, AUDIO_CHANNEL} for
    // audio.
    std::map<std::pair<int32_t, int32_t>, std::vector<uint8_t>> m_Headers;
};

// One packet before it is turned into a descriptor. It borrows its bytes, so the frame or block
// behind m_pBytes must live until the packet has been fed. The time is in microseconds.
struct SStreamPacket
{
    int32_t m_iType;
    uint64_t m_uiTime;
    int32_t m_iFlags;
    const std::vector<uint8_t>* m_pBytes;
};

class MediaRecorderTest : public test::ContainerWriterTest
{
protected:
    void SetUp() override
    {
        test::ContainerWriterTest::SetUp();
        // A skip in the base SetUp only leaves that function, so it has to be looked for here
        // before anything else is prepared.
        if (IsSkipped())
        {
            return;
        }
        // File names carry this time: a first file is named with 14_05_09_.
        g_Clock = SDateTime(2024, 3, 5, 14, 5, 9);
        g_bClockRuns = true;
        m_pDevice =
            CStickyPtr<CScriptedRecorderSource>(new AutoDeleteThreadObjectImpl<CScriptedRecorderSource>());
        SetVideoStatus(160, 120);
        m_Configuration.m_wsRootDirectory = m_Directory.Path().wstring();
        // Zero turns off both kinds of split, so a test sees only the splits it asks for.
        m_Configuration.m_llFileSizeSplitThreshold = 0;
        m_Configuration.m_iFileTimeSplitThreshold = 0;
    }

    // Changes only what the source answers. A recorder with an open file learns of it when the
    // test also calls HandleDeviceStatusUpdate.
    void SetVideoStatus(int32_t iWidth, int32_t iHeight)
    {
        m_pDevice->m_Status.m_VideoChannels.resize(1);
        SVideoParameterSet& Set = m_pDevice->m_Status.m_VideoChannels[0].m_Parameters[0];
        Set.m_iWidth = iWidth;
        Set.m_iHeight = iHeight;
        Set.m_iFrameRate = 25;
        Set.m_iBitrate = 200000;
        Set.m_iCompressionAlgorithm = CODEC_H264;
    }

    void SetAudioStatus(int32_t iCodec, int32_t iRate)
    {
        // Two entries, because AUDIO_CHANNEL is index 1. Entry 0 keeps its defaults.
        m_pDevice->m_Status.m_AudioChannels.resize(2);
        SAudioChannelStatus& Audio = m_pDevice->m_Status.m_AudioChannels[AUDIO_CHANNEL];
        Audio.m_iCompressionAlgorithm = iCodec;
        Audio.m_iSampleRate = iRate;
        Audio.m_iNumberOfChannels = 1;
        // In bytes: the PCM blocks made below hold 16 bit samples.
        Audio.m_iChannelSampleSize = 2;
        Audio.m_iBitrate = 32000;
    }

    // Makes a recorder that has not opened a file yet: the first packet does that. Channel -1
    // leaves out the stream that is not wanted.
    CStickyPtr<CMediaRecorder> MakeRecorder(bool bVideo, bool bAudio)
    {
        CStickyPtr<CMediaRecorder> pRecorder(new AutoDeleteThreadObjectImpl<CMediaRecorder>());
        pRecorder->SetRecorderID(1);
        pRecorder->SetDeviceID(DEVICE);
        pRecorder->SetVideoChannel(bVideo ? VIDEO_CHANNEL : -1);
        pRecorder->SetAudioChannel(bAudio ? AUDIO_CHANNEL : -1);
        pRecorder->SetManager(m_pDevice.Get());
        pRecorder->SetClock(&TestClock);
        // The recorder gets a copy. Later edits of m_Configuration do not reach it until a test
        // passes a new copy to HandleConfigurationChange.
        pRecorder->SetConfiguration(std::make_shared<CMediaRecorderConfiguration>(m_Configuration));
        return pRecorder;
    }

    // Hands over one packet and passes on the recorder's answer: above 0 the bytes by which the
    // file grew, 0 when nothing was stored for this packet, -1 when an open or a write failed.
    static int32_t Feed(CMediaRecorder* pRecorder, const SStreamPacket& Packet, uint32_t uiSequence = 0)
    {
        SMediaPacketDescriptor Descriptor;
        Descriptor.m_uiDeviceId = DEVICE;
        Descriptor.m_iMediaType = Packet.m_iType;
        Descriptor.m_iChannelIndex = Packet.m_iType == 1 ? VIDEO_CHANNEL : AUDIO_CHANNEL;
        Descriptor.m_uiSequenceNumber = uiSequence;
        // Both fragment flags are set because each packet here holds a whole frame or audio block.
        // Flag 0x10, which marks a switch point, comes from the packet.
        Descriptor.m_uiFlags =
            MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT | uint32_t(Packet.m_iFlags);
        Descriptor.m_ui64Timestamp = Packet.m_uiTime;
        Descriptor.m_pPayload = Packet.m_pBytes->data();
        Descriptor.m_uiPayloadLength = uint32_t(Packet.m_pBytes->size());
        return pRecorder->HandleMediaPacket(Descriptor);
    }

    // With bMarkSwitchPoints false, 0x10 is cleared from the flags and the recorder sees a stream
    // that marks no switch points at all. The packet points into Frame, so a temporary frame must
    // not be passed.
    static SStreamPacket VideoPacket(const SFrame& Frame, bool bMarkSwitchPoints = true)
    {
        return {1, Frame.m_uiTime, bMarkSwitchPoints ? Frame.m_iFlags : (Frame.m_iFlags & ~0x10),
                &Frame.m_Bytes};
    }

    // Recorded files with the extension, relative to the root, in name order.
    std::vector<std::string> Files(const std::string& sExtension) const
    {
        std::vector<std::string> Names;
        for (const auto& Entry : fs::recursive_directory_iterator(m_Directory.Path()))
        {
            // Files directly in the root are left out: the source media of the test are there,
            // while recordings are in folders below it. The extension is compared with its case,
            // so .H264 does not match .h264.
            if (Entry.is_regular_file() && Entry.path().extension() == sExtension &&
                Entry.path().parent_path() != m_Directory.Path())
            {
                Names.push_back(fs::relative(Entry.path(), m_Directory.Path()).string());
            }
        }
        // Directory iteration has no fixed order. The names contain date and time, so sorting puts
        // the files in the order they were opened.
        std::sort(Names.begin(), Names.end());
        return Names;
    }

    void ClearRecordings()
    {
        for (const auto& Entry : fs::directory_iterator(m_Directory.Path()))
        {
            // Only folders are removed. The source files in the root are still needed by the cases
            // that follow.
            if (Entry.is_directory())
            {
                fs::remove_all(Entry.path());
            }
        }
    }

    test::SIndexFile ReadIndex(const std::string& sName) const
    {
        return test::ReadIndexWithPython("'" + Path(sName) + "'");
    }

    static std::string BasePath(const std::string& sDescription)
    {
        // Cuts off the four characters of ".mfd". Media and index file share what remains.
        return sDescription.substr(0, sDescription.size() - 4);
    }

    std::string DescriptionExtension(const std::string& sDescription) const
    {
        // The question mark shows up in a failed comparison when the description could not be
        // read. An empty extension is a valid answer, so it could not serve for that.
        std::wstring wsExtension = L"?";
        EXPECT_TRUE(CRecordingFiles::ReadMediaFileExtension(
            (m_Directory.Path() / BasePath(sDescription)).wstring(), wsExtension));
        return fs::path(wsExtension).string();
    }

    bool PassesXmllint(const std::string& sDescription)
    {
        // Starts as a failure, so a run that sets no exit code does not pass. With --noout xmllint
        // prints no document, and only its exit code counts.
        int iExit = -1;
        RunShell("xmllint --noout '" + Path(sDescription) + "'", &iExit);
        return iExit == 0;
    }

    // Also fills m_Stream with the whole stream. Tests take their size limits from it and compare
    // the joined files with it, so this has to be called first.
    std::vector<SFrame> MakeFrames(int iFrames)
    {
        return test::MakeVideoFrames(Dir(), "libx264", "h264", m_Stream, iFrames);
    }

    CStickyPtr<CScriptedRecorderSource> m_pDevice;
    // The settings that the next recorder or the next configuration change will copy.
    CMediaRecorderConfiguration m_Configuration;
    std::vector<uint8_t> m_Stream;
};

TEST_F(MediaRecorderTest, SplitsBySizeAndDurationOnlyAtSwitchPoints)
{
    const std::vector<SFrame> Frames = MakeFrames(80);
    ASSERT_EQ(Frames.size(), 80u);
    struct SCase
    {
        const char* m_szName;
        int64_t m_llSize;
        int32_t m_iSeconds;
        bool m_bMarkSwitchPoints;
    };
    // About four files by size.
    const int64_t llQuarter = int64_t(m_Stream.size() / 4);
    // The second case sends the same frames without marks. A recorder that waited for a mark there
    // would never split.
    for (const SCase& Case :
         {SCase{"size", llQuarter, 0, true}, SCase{"size, no switch points", llQuarter, 0, false},
          SCase{"duration", 0, 1, true}})
    {
        SCOPED_TRACE(Case.m_szName);
        ClearRecordings();
        m_Configuration.m_llFileSizeSplitThreshold = Case.m_llSize;
        m_Configuration.m_iFileTimeSplitThreshold = Case.m_iSeconds;

        // The frames each file must hold by the splitting rules.
        std::vector<size_t> Expected = {0};
        // This loop works out the expected files independently of the recorder. The limits are
        // tested before a frame is added, so the frame that would cross the limit goes into the
        // next file.
        uint64_t uiLength = 0;
        uint64_t uiStart = 0;
        for (const SFrame& Frame : Frames)
        {
            // In a stream without marks any frame may begin a file.
            const bool bCanSwitch = !Case.m_bMarkSwitchPoints || (Frame.m_iFlags & 0x10) != 0;
            // An empty file takes its first frame whatever its size, so one huge frame cannot
            // cause endless splitting. Reaching the limit exactly is allowed: with a limit of
            // 1000, 900 + 100 stays and 900 + 101 splits.
            const bool bBySize = Case.m_llSize > 0 && uiLength != 0 &&
                                 uiLength + Frame.m_Bytes.size() > uint64_t(Case.m_llSize);
            // Whole seconds are compared. With a limit of 1, a distance of 1999999 microseconds
            // counts as 1 and stays; the split is due from 2000000 on.
            const bool bByTime = Case.m_iSeconds > 0 && Expected.back() > 0 &&
                                 (Frame.m_uiTime - uiStart) / 1000000 > uint64_t(Case.m_iSeconds);
            // A split that is due waits for the next switch point, so a file may grow past its
            // limit by the frames up to there.
            if ((bBySize || bByTime) && bCanSwitch)
            {
                Expected.push_back(0);
                uiLength = 0;
            }
            if (Expected.back() == 0)
            {
                // The duration counts from the first frame stored in the file, not from the frame
                // at which the split became due.
                uiStart = Frame.m_uiTime;
            }
            ++Expected.back();
            uiLength += Frame.m_Bytes.size();
        }
        // Guards the test itself: with a single expected file the case would prove nothing about
        // splitting.
        ASSERT_GT(Expected.size(), 1u);

        CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(true, false);
        int64_t llGrowth = 0;
        for (const SFrame& Frame : Frames)
        {
            const int32_t iAnswer = Feed(pRecorder.Get(), VideoPacket(Frame, Case.m_bMarkSwitchPoints));
            // Each frame must be stored at once, including the one that closes one file and opens
            // the next.
            ASSERT_GT(iAnswer, 0);
            llGrowth += iAnswer;
        }
        pRecorder->Close();

        const std::vector<std::string> Media = Files(".H264");
        ASSERT_EQ(Media.size(), Expected.size());
        std::vector<uint8_t> Joined;
        for (size_t i = 0; i < Media.size(); ++i)
        {
            SCOPED_TRACE(Media[i]);
            const std::vector<uint8_t> Bytes = test::ReadWholeFile(Path(Media[i]));
            Joined.insert(Joined.end(), Bytes.begin(), Bytes.end());
            // Cuts off the five characters of ".H264" to reach the index with the same base name.
            const test::SIndexFile Index = ReadIndex(Media[i].substr(0, Media[i].size() - 5) + ".mif");
            // One record for each frame and the end record written at the close.
            ASSERT_EQ(Index.m_Records.size(), Expected[i] + 1);
            // Without marks a file may begin with a frame that refers to frames in the file before
            // it, so decoding it alone is not expected to work.
            if (Case.m_bMarkSwitchPoints)
            {
                // Each file begins with a switch point and decodes on its own.
                EXPECT_EQ(Index.m_Records[0].m_uiFlags & 2u, 2u);
                int iExit = -1;
                // Raw H.264 has no header to recognise, so the format is forced. With -xerror
                // ffmpeg ends with an error code at the first decoding error instead of going on.
                const std::string sErrors =
                    RunShell("ffmpeg -v error -xerror -f h264 -i '" + Path(Media[i]) + "' -f null -", &iExit);
                EXPECT_EQ(iExit, 0) << sErrors;
            }
        }
        // Nothing lost or doubled across the files, and the answers add up to what was stored.
        EXPECT_EQ(Joined, m_Stream);
        EXPECT_EQ(uint64_t(llGrowth), Joined.size());
    }
}

// Files are named by the second they open in: a split due while the clock still reads the open
// file's second waits for the next second instead of truncating that file under a new one.
TEST_F(MediaRecorderTest, ASplitWaitsWhileTheClockReadsTheOpenFilesSecond)
{
    const std::vector<SFrame> Frames = MakeFrames(40);
    // Small enough that several splits would be due over the whole stream if the clock ran.
    m_Configuration.m_llFileSizeSplitThreshold = int64_t(m_Stream.size() / 8);
    g_bClockRuns = false;
    CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(true, false);
    for (size_t i = 0; i < Frames.size(); ++i)
    {
        // The clock moves on once, halfway: the split that is due then happens.
        if (i == Frames.size() / 2)
            g_Clock.FromEpochSeconds(g_Clock.ToEpochSeconds() + 1);
        ASSERT_GT(Feed(pRecorder.Get(), VideoPacket(Frames[i])), 0);
    }
    pRecorder->Close();
    const std::vector<std::string> Media = Files(".H264");
    // The clock has shown two different seconds, so there are two files, however often a split was
    // due.
    ASSERT_EQ(Media.size(), 2u);
    std::vector<uint8_t> Joined;
    for (const std::string& sName : Media)
    {
        const std::vector<uint8_t> Bytes = test::ReadWholeFile(Path(sName));
        Joined.insert(Joined.end(), Bytes.begin(), Bytes.end());
    }
    EXPECT_EQ(Joined, m_Stream) << "a file was truncated by the next one of the same second";
}

// A recording closed and begun again within its second (close all, a write failure, stop then
// start) never opens over the one before: the new one takes the next free second's name, and both
// stay whole, each with its frames, its index and its description.
TEST_F(MediaRecorderTest, ARecordingReopenedWithinItsSecondKeepsTheOneBefore)
{
    const std::vector<SFrame> Frames = MakeFrames(20);
    ASSERT_EQ(Frames.size(), 20u);
    const size_t nFirst = Frames.size() / 2;
    std::vector<uint8_t> FirstStream;
    std::vector<uint8_t> SecondStream;
    for (size_t i = 0; i < Frames.size(); ++i)
    {
        // What each file must hold: the first ten frames in one and the last ten in the other.
        std::vector<uint8_t>& Stream = i < nFirst ? FirstStream : SecondStream;
        Stream.insert(Stream.end(), Frames[i].m_Bytes.begin(), Frames[i].m_Bytes.end());
    }
    struct SCase
    {
        const char* m_szName;
        // Ends the first recording within its second; answers the recorder that goes on.
        std::function<CStickyPtr<CMediaRecorder>(CStickyPtr<CMediaRecorder>)> m_Reopen;
    };
    const SCase Cases[] = {
        {"close all, then the next packet",
         [](CStickyPtr<CMediaRecorder> pRecorder)
         {
             // Closes the file but leaves the recorder in use, so the next packet opens the second
             // file.
             pRecorder->CloseCurrentFile();
             return pRecorder;
         }},
        {"a write failure, then the next packet",
         [&](CStickyPtr<CMediaRecorder> pRecorder)
         {
             // Files may not grow past the first frames: the next frame's write fails. It comes a
             // second later, so that the gathered bytes go to the file with it.
             EXPECT_EQ(Files(".H264").size(), 1u);
             {
                 // The limit is exactly the size of the first ten frames, so they still fit and
                 // the first byte beyond them fails. The limit ends with this block, before the
                 // second recording starts to write.
                 test::CFileSizeLimit Limit(FirstStream.size());
                 SFrame Later = Frames[nFirst];
                 // This moves the frame's own time stamp. The wall clock that names the files
                 // stays where it is.
                 Later.m_uiTime += 1000000;
                 EXPECT_EQ(Feed(pRecorder.Get(), VideoPacket(Later)), -1);
             }
             return pRecorder;
         }},
        {"stop, then start",
         [this](CStickyPtr<CMediaRecorder> pRecorder)
         {
             // The old recorder is closed and a new one takes its place, which knows nothing of
             // the name used before. It can find that name only on the disk.
             pRecorder->Close();
             return MakeRecorder(true, false);
         }},
    };
    // Both recordings of a case, and all three cases, see the same second 14:05:09.
    g_bClockRuns = false;
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        ClearRecordings();
        CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(true, false);
        for (size_t i = 0; i < nFirst; ++i)
        {
            ASSERT_GT(Feed(pRecorder.Get(), VideoPacket(Frames[i])), 0) << i;
        }
        pRecorder = Case.m_Reopen(pRecorder);
        // In the write failure case frame 10 was already refused once. It is fed again here with
        // its own time and becomes the first frame of the second file.
        for (size_t i = nFirst; i < Frames.size(); ++i)
        {
            ASSERT_GT(Feed(pRecorder.Get(), VideoPacket(Frames[i])), 0) << i;
        }
        pRecorder->Close();

        const std::vector<std::string> Media = Files(".H264");
        ASSERT_EQ(Media.size(), 2u);
        // The clock never moved, so 14:05:10 in the second name comes only from stepping past the
        // taken one.
        EXPECT_NE(Media[0].find("14_05_09_"), std::string::npos) << Media[0];
        EXPECT_NE(Media[1].find("14_05_10_"), std::string::npos) << Media[1];
        const std::vector<uint8_t>* Streams[] = {&FirstStream, &SecondStream};
        for (size_t i = 0; i < Media.size(); ++i)
        {
            SCOPED_TRACE(Media[i]);
            const std::string sBase = Media[i].substr(0, Media[i].size() - 5);
            EXPECT_EQ(fs::file_size(Path(Media[i])), Streams[i]->size());
            EXPECT_TRUE(test::ReadWholeFile(Path(Media[i])) == *Streams[i]) << "frames lost";
            // The index lists the recording's frames in order and ends with its end record.
            const test::SIndexFile Index = ReadIndex(sBase + ".mif");
            // Must hold before the loop below, which reads the first ten records.
            ASSERT_GT(Index.m_Records.size(), nFirst);
            for (size_t j = 0; j < nFirst; ++j)
            {
                // File i begins at frame i * 10: record 3 of the second file belongs to frame 13.
                EXPECT_EQ(Index.m_Records[j].m_uiSize, Frames[i * nFirst + j].m_Bytes.size()) << j;
            }
            EXPECT_EQ(Index.m_Records.back().m_uiType, 8u);
            EXPECT_EQ(DescriptionExtension(sBase + ".mfd"), ".H264");
            EXPECT_TRUE(PassesXmllint(sBase + ".mfd"));
        }
    }
}

// A media write that fails part way (the disk's limit reached inside a frame) closes the file with
// an index of exactly the frames whose bytes are in the media file: the failed frame is not listed,
// and no record points past the media's end. The frames' bytes are gathered until their index
// records are written: the failing frame comes a second after the others, which sends everything
// gathered to the file with it.
TEST_F(MediaRecorderTest, AFailedWriteLeavesTheFailedFrameOutOfTheIndex)
{
    const std::vector<SFrame> Frames = MakeFrames(12);
    ASSERT_EQ(Frames.size(), 12u);
    // The description of the stream is provided for the container formats, which store it apart
    // from the frames. The raw format is recorded in other tests without it.
    m_pDevice->m_Headers[{1, VIDEO_CHANNEL}] =
        test::DecoderConfiguration(Dir(), Path("source.h264"), "h264", "avcC");
    // Eight frames are stored well and the ninth is the one that fails.
    const size_t nWritten = 8;
    struct SCase
    {
        EMediaFileFormat m_emffFormat;
        const char* m_szExtension;
    };
    const SCase Cases[] = {
        {emffRaw, ".H264"},
        {emffFLV, ".flv"},
        {emffAVI, ".avi"},
        {emffMP4, ".mp4"},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szExtension);
        ClearRecordings();
        m_Configuration.m_emffVideoFileFormat = Case.m_emffFormat;
        CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(true, false);
        // The file's length as the recorder counts it, gathered bytes included.
        uintmax_t uiLength = 0;
        for (size_t i = 0; i < nWritten; ++i)
        {
            const int32_t iGrowth = Feed(pRecorder.Get(), VideoPacket(Frames[i]));
            ASSERT_GT(iGrowth, 0) << i;
            // Sums up the answers because the size on the disk may still be smaller while bytes
            // are being gathered.
            uiLength += uintmax_t(iGrowth);
        }
        // The file's name is looked up while it is open, before the limit is set.
        const std::vector<std::string> Media = Files(Case.m_szExtension);
        ASSERT_EQ(Media.size(), 1u);
        {
            // A few bytes of the next frame still fit; the rest of its write fails.
            test::CFileSizeLimit Limit(uiLength + 4);
            SFrame Later = Frames[nWritten];
            // Without the extra second the frame could simply be gathered, and its feed would not
            // reach the limit.
            Later.m_uiTime += 1000000;
            EXPECT_EQ(Feed(pRecorder.Get(), VideoPacket(Later)), -1);
        }
        pRecorder->Close();

        const uint64_t uiMediaSize = fs::file_size(Path(Media[0]));
        const test::SIndexFile Index =
            ReadIndex(Media[0].substr(0, Media[0].size() - std::strlen(Case.m_szExtension)) + ".mif");
        // Eight frames and the end record. The close still completes the index after a failed
        // media write.
        ASSERT_EQ(Index.m_Records.size(), nWritten + 1);
        uint64_t uiRawOffset = 0;
        for (size_t j = 0; j < nWritten; ++j)
        {
            const test::SIndexRecord& Record = Index.m_Records[j];
            EXPECT_EQ(Record.m_uiType, 1u) << j;
            // Holds for every format. Exact offsets are checked for raw only, where the file is
            // nothing but the frames one after another.
            EXPECT_LE(Record.m_uiOffset + Record.m_uiSize, uiMediaSize) << j;
            if (Case.m_emffFormat == emffRaw)
            {
                EXPECT_EQ(Record.m_uiOffset, uiRawOffset) << j;
                EXPECT_EQ(Record.m_uiSize, Frames[j].m_Bytes.size()) << j;
                uiRawOffset += Frames[j].m_Bytes.size();
            }
        }
        EXPECT_EQ(Index.m_Records.back().m_uiType, 8u);
        if (Case.m_emffFormat == emffRaw)
        {
            // The failed frame's first bytes are the file's tail, beyond every listed frame.
            EXPECT_EQ(uiMediaSize, uiRawOffset + 4);
        }
    }
}

// A name counts as taken when any file of its family stands there, even an empty one; past the
// farthest second a name may move ahead, the open fails rather than truncate anything.
TEST_F(MediaRecorderTest, TakenNamesAreNeverOpenedOver)
{
    const std::vector<SFrame> Frames = MakeFrames(1);
    ASSERT_EQ(Frames.size(), 1u);
    g_bClockRuns = false;
    // Works out the name that the recorder would choose iAhead seconds after the clock, without
    // extension. It reads g_Clock directly, so asking does not move the time. It also creates the
    // dated folder, which lets the test put files there before any recording exists.
    const auto BasePath = [&](int32_t iAhead)
    {
        SDateTime Time = g_Clock;
        Time.FromEpochSeconds(Time.ToEpochSeconds() + iAhead);
        std::wstring wsRelative;
        std::wstring wsFolder;
        EXPECT_TRUE(
            m_Configuration.GetAndCreateRecordingFolder(essRecording, Time, DEVICE, wsRelative, wsFolder));
        return fs::path(wsFolder) /
               CRecordingFiles::MakeBaseName(Time, DEVICE, VIDEO_CHANNEL, false, L"", L"");
    };
    // An empty companion at the clock's second, a description at the next: the file takes the third.
    test::WriteWholeFile(BasePath(0).string() + ".sig", {});
    // One byte of content, so that a later size of 1 shows that the file was neither truncated nor
    // replaced.
    test::WriteWholeFile(BasePath(1).string() + ".mfd", {'x'});
    CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(true, false);
    ASSERT_GT(Feed(pRecorder.Get(), VideoPacket(Frames[0])), 0);
    pRecorder->Close();
    // Seconds 0 and 1 are taken, so the recording has the name of second 2.
    EXPECT_TRUE(fs::exists(BasePath(2).string() + ".H264"));
    EXPECT_EQ(fs::file_size(BasePath(1).string() + ".mfd"), 1u);

    ClearRecordings();
    // The bound is included: the clock's own second and each second up to the farthest one allowed
    // are taken.
    for (int32_t i = 0; i <= MAX_FILE_NAME_SECONDS_AHEAD; ++i)
    {
        test::WriteWholeFile(BasePath(i).string() + ".H264", {'x'});
    }
    pRecorder = MakeRecorder(true, false);
    EXPECT_EQ(Feed(pRecorder.Get(), VideoPacket(Frames[0])), -1);
    // Having no free name marks the open as failed, as a missing folder does, unlike an unknown
    // device or a clock out of range.
    EXPECT_TRUE(pRecorder->IsOpenFailed());
    pRecorder->Close();
    for (int32_t i = 0; i <= MAX_FILE_NAME_SECONDS_AHEAD; ++i)
    {
        EXPECT_EQ(fs::file_size(BasePath(i).string() + ".H264"), 1u) << i;
    }
    // The search must not have gone one second beyond its bound, where a name was free.
    EXPECT_FALSE(fs::exists(BasePath(MAX_FILE_NAME_SECONDS_AHEAD + 1).string() + ".H264"));
}

// The same holds for a configuration change within a file's first second: the file takes packets
// until the clock moves on, and the next one begins at the first switch point after that.
TEST_F(MediaRecorderTest, AConfigurationChangeWithinTheFilesSecondKeepsTheFile)
{
    const std::vector<SFrame> Frames = MakeFrames(40);
    ASSERT_EQ(Frames.size(), 40u);
    g_bClockRuns = false;
    CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(true, false);
    for (size_t i = 0; i < Frames.size(); ++i)
    {
        if (i == 5)
        {
            // The settings are the same as before. The call alone asks for a new file, but the
            // open file still owns the current second.
            pRecorder->HandleConfigurationChange(
                std::make_shared<CMediaRecorderConfiguration>(m_Configuration));
        }
        if (i == Frames.size() / 2)
        {
            // Frame 20 is the first to see a new second. The file is then changed at the next
            // marked frame, not at once.
            g_Clock.FromEpochSeconds(g_Clock.ToEpochSeconds() + 1);
        }
        ASSERT_GE(Feed(pRecorder.Get(), VideoPacket(Frames[i])), 0) << i;
    }
    pRecorder->Close();
    const std::vector<std::string> Media = Files(".H264");
    // One change was asked for, so there is one more file, and waiting must not lead to a second
    // change.
    ASSERT_EQ(Media.size(), 2u);
    std::vector<uint8_t> Joined;
    for (const std::string& sName : Media)
    {
        const std::vector<uint8_t> Bytes = test::ReadWholeFile(Path(sName));
        Joined.insert(Joined.end(), Bytes.begin(), Bytes.end());
    }
    EXPECT_EQ(Joined, m_Stream) << "a file was truncated by the next one of the same second";
}

TEST_F(MediaRecorderTest, ChangedImageSizeStartsTheNextFileAtItsNextSwitchPoint)
{
    const std::vector<SFrame> Frames = MakeFrames(40);
    ASSERT_EQ(Frames.size(), 40u);
    CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(true, false);
    for (size_t i = 0; i < Frames.size(); ++i)
    {
        if (i == 6)
        {
            // The same size and another device's status change nothing.
            pRecorder->HandleDeviceStatusUpdate(DEVICE, m_pDevice->m_Status);
            // A copy, so that the wrong width of 640 goes only to the other device and the source
            // keeps the right one.
            CCaptureDeviceStatus Other = m_pDevice->m_Status;
            Other.m_VideoChannels[0].m_Parameters[0].m_iWidth = 640;
            pRecorder->HandleDeviceStatusUpdate(DEVICE + 1, Other);
        }
        if (i == 10)
        {
            // The source is changed before the recorder is told, so both the call and a later
            // lookup give 320 by 240.
            SetVideoStatus(320, 240);
            pRecorder->HandleDeviceStatusUpdate(DEVICE, m_pDevice->m_Status);
        }
        ASSERT_GT(Feed(pRecorder.Get(), VideoPacket(Frames[i])), 0);
    }
    pRecorder->Close();
    const std::vector<std::string> Descriptions = Files(".mfd");
    ASSERT_EQ(Descriptions.size(), 2u);
    // Frames 0 to 15 in the first file: the next switch point after frame 10 is frame 16.
    EXPECT_EQ(ReadIndex(BasePath(Descriptions[0]) + ".mif").m_Records.size(), 17u);
    // Frames 16 to 39 are 24 records, and the end record makes 25.
    EXPECT_EQ(ReadIndex(BasePath(Descriptions[1]) + ".mif").m_Records.size(), 25u);
    const auto Text = [&](const std::string& sName)
    {
        const std::vector<uint8_t> Bytes = test::ReadWholeFile(Path(sName));
        return std::string(Bytes.begin(), Bytes.end());
    };
    // The first file was still open when the size changed. Its description must keep the size that
    // its frames have.
    EXPECT_NE(Text(Descriptions[0]).find("Width=\"160\""), std::string::npos);
    EXPECT_NE(Text(Descriptions[1]).find("Width=\"320\""), std::string::npos);
}

TEST_F(MediaRecorderTest, OpenFailures)
{
    const std::vector<SFrame> Frames = MakeFrames(4);
    ASSERT_EQ(Frames.size(), 4u);
    struct SCase
    {
        const char* m_szName;
        bool m_bKnown;
        SDateTime m_Clock;
        bool m_bRootIsFile;
        // Whether the failure leaves a mark that stops further attempts. Only the missing folder
        // does.
        bool m_bMarked;
    };
    const SDateTime Good(2024, 3, 5, 14, 5, 9);
    // The two clock cases are the last second before the allowed years and the first second after
    // them, so both ends of the range are tested.
    for (const SCase& Case : {SCase{"unknown device", false, Good, false, false},
                              SCase{"clock in 2012", true, SDateTime(2012, 12, 31, 23, 59, 59), false, false},
                              SCase{"clock in 2113", true, SDateTime(2113, 1, 1, 0, 0, 0), false, false},
                              SCase{"no folder", true, Good, true, true}})
    {
        SCOPED_TRACE(Case.m_szName);
        ClearRecordings();
        m_pDevice->m_bKnown = Case.m_bKnown;
        g_Clock = Case.m_Clock;
        // A running clock would step from the end of 2012 into 2013 at the first reading and end
        // the failure.
        g_bClockRuns = false;
        m_Configuration.m_wsRootDirectory = m_Directory.Path().wstring();
        if (Case.m_bRootIsFile)
        {
            // A plain file as the root makes it impossible to create folders below it.
            test::WriteWholeFile(Path("not_a_folder"), {1});
            m_Configuration.m_wsRootDirectory = (m_Directory.Path() / "not_a_folder").wstring();
        }
        CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(true, false);
        EXPECT_EQ(Feed(pRecorder.Get(), VideoPacket(Frames[0])), -1);
        EXPECT_EQ(pRecorder->IsOpenFailed(), Case.m_bMarked);
        // Without the mark the next packet tries again; with it packets are ignored until a switch
        // is requested.
        EXPECT_EQ(Feed(pRecorder.Get(), VideoPacket(Frames[1])), Case.m_bMarked ? 0 : -1);
        // The request lifts the mark, so the next packet tries to open again. The cause is still
        // there, so the answer is -1 in all four cases, not 0.
        pRecorder->RequestSwitch();
        EXPECT_EQ(Feed(pRecorder.Get(), VideoPacket(Frames[2])), -1);
        // No failed attempt may leave a description behind.
        EXPECT_TRUE(Files(".mfd").empty());

        // Mended: a configuration change (or the device's records arriving) opens the file.
        m_pDevice->m_bKnown = true;
        g_Clock = Good;
        m_Configuration.m_wsRootDirectory = m_Directory.Path().wstring();
        pRecorder->HandleConfigurationChange(std::make_shared<CMediaRecorderConfiguration>(m_Configuration));
        EXPECT_FALSE(pRecorder->IsOpenFailed());
        // The first frame is fed again so that the file begins where the stream begins.
        EXPECT_GT(Feed(pRecorder.Get(), VideoPacket(Frames[0])), 0);
        pRecorder->Close();
        EXPECT_EQ(Files(".mfd").size(), 1u);
        // ClearRecordings leaves plain files in the root, so this one is removed here. In the
        // cases that did not make it the call does nothing.
        fs::remove(Path("not_a_folder"));
    }
}

TEST_F(MediaRecorderTest, EveryFormatMakesFilesThatPassTheirChecks)
{
    const std::vector<SFrame> Frames = MakeFrames(20);
    ASSERT_EQ(Frames.size(), 20u);
    std::vector<uint8_t> AudioConfig;
    // An AAC frame of 1024 samples lasts 64 ms at 16000 Hz, so 0.8 seconds give a little more than
    // 12 frames.
    const std::vector<std::vector<uint8_t>> Aac = test::MakeAacFrames(Dir(), 16000, 0.8, AudioConfig);
    ASSERT_GT(Aac.size(), 10u);
    const std::vector<uint8_t> AvcC = test::DecoderConfiguration(Dir(), Path("source.h264"), "h264", "avcC");
    m_pDevice->m_Headers[{1, VIDEO_CHANNEL}] = AvcC;
    m_pDevice->m_Headers[{2, AUDIO_CHANNEL}] = AudioConfig;
    std::vector<std::vector<uint8_t>> Pcm;
    // 40 blocks of 640 bytes. Each holds 320 samples, which are 20 ms at 16000 Hz, so this too is
    // 0.8 seconds.
    for (int i = 0; i < 40; ++i)
    {
        std::vector<uint8_t> Block(640);
        for (size_t j = 0; j < Block.size(); j += 2)
        {
            // A square wave of 8000 and -8000 that changes sign every 20 samples. Counting samples
            // across the blocks keeps the wave unbroken from one block to the next.
            const int16_t sSample = int16_t(8000 * ((j / 2 + size_t(i) * 320) % 40 < 20 ? 1 : -1));
            // The low byte comes first, as PCM in a WAV file needs it.
            Block[j] = uint8_t(sSample);
            Block[j + 1] = uint8_t(uint16_t(sSample) >> 8);
        }
        Pcm.push_back(Block);
    }

    struct SCase
    {
        const char* m_szName;
        bool m_bVideo;
        int32_t m_iAudioCodec;
        EMediaFileFormat m_emffConfigured;
        const char* m_szExtension;
        // Null lets ffmpeg find the format itself, a name forces it, and an empty string leaves
        // out the ffmpeg checks for the case.
        const char* m_szProbeFormat;
    };
    // The extension is not always that of the configured format. With video and AAC together,
    // "any" becomes FLV and WAV becomes AVI. PCM alone under raw gets a WAV file. A video-only WAV
    // has no extension at all.
    const SCase Cases[] = {
        {"video raw", true, 0, emffRaw, ".H264", "h264"},
        {"video flv", true, 0, emffFLV, ".flv", nullptr},
        {"video mp4", true, 0, emffMP4, ".mp4", nullptr},
        {"video avi", true, 0, emffAVI, ".avi", nullptr},
        {"video wav", true, 0, emffWAV, "", ""},
        {"mixed any", true, CODEC_AAC, emffAny, ".flv", nullptr},
        {"mixed mp4", true, CODEC_AAC, emffMP4, ".mp4", nullptr},
        {"mixed wav", true, CODEC_AAC, emffWAV, ".avi", nullptr},
        {"audio aac", false, CODEC_AAC, emffAny, ".AAC", "aac"},
        {"audio pcm", false, CODEC_PCM, emffRaw, ".WAV", nullptr},
        {"audio mp4", false, CODEC_AAC, emffMP4, ".mp4", nullptr},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        ClearRecordings();
        // Clears what an earlier case left, so a video-only case has no audio in its status.
        m_pDevice->m_Status.m_AudioChannels.clear();
        if (Case.m_iAudioCodec != 0)
        {
            SetAudioStatus(Case.m_iAudioCodec, 16000);
        }
        // All three settings get the same value, so the case does not depend on which of them the
        // recorder picks for its streams.
        m_Configuration.m_emffVideoFileFormat = Case.m_emffConfigured;
        m_Configuration.m_emffAudioFileFormat = Case.m_emffConfigured;
        m_Configuration.m_emffAudioVideoFileFormat = Case.m_emffConfigured;

        std::vector<SStreamPacket> Packets;
        if (Case.m_bVideo)
        {
            for (const SFrame& Frame : Frames)
            {
                Packets.push_back(VideoPacket(Frame));
            }
        }
        const std::vector<std::vector<uint8_t>>& Audio = Case.m_iAudioCodec == CODEC_PCM ? Pcm : Aac;
        // Microseconds between packets: 20 ms for a PCM block and 64 ms for an AAC frame.
        const uint64_t uiAudioStep = Case.m_iAudioCodec == CODEC_PCM ? 20000 : 64000;
        for (size_t i = 0; Case.m_iAudioCodec != 0 && i < Audio.size(); ++i)
        {
            Packets.push_back({2, Frames[0].m_uiTime + i * uiAudioStep, 0, &Audio[i]});
        }
        // Puts both streams in order of time, as a live source would deliver them. The sort is
        // stable, so at equal times video goes before audio because it was added first.
        std::stable_sort(Packets.begin(), Packets.end(),
                         [](const SStreamPacket& a, const SStreamPacket& b)
                         { return a.m_uiTime < b.m_uiTime; });

        CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(Case.m_bVideo, Case.m_iAudioCodec != 0);
        for (const SStreamPacket& Packet : Packets)
        {
            // 0 is allowed here, because in a mixed file a packet may be held back until the other
            // stream has caught up.
            ASSERT_GE(Feed(pRecorder.Get(), Packet), 0);
        }
        pRecorder->Close();

        const std::vector<std::string> Descriptions = Files(".mfd");
        ASSERT_EQ(Descriptions.size(), 1u);
        EXPECT_TRUE(PassesXmllint(Descriptions[0]));
        EXPECT_EQ(DescriptionExtension(Descriptions[0]), Case.m_szExtension);
        const std::string sMedia = BasePath(Descriptions[0]) + Case.m_szExtension;
        ASSERT_TRUE(fs::is_regular_file(Path(sMedia)));
        if (Case.m_szProbeFormat != nullptr && *Case.m_szProbeFormat == 0)
        {
            continue; // a video-only WAV is this engine's own: no outside reader knows it
        }
        // Raw streams have the format forced in both the ffmpeg and the ffprobe call.
        const std::string sForce =
            Case.m_szProbeFormat != nullptr ? std::string("-f ") + Case.m_szProbeFormat : "";
        int iExit = -1;
        const std::string sErrors =
            RunShell("ffmpeg -v error -xerror " + sForce + " -i '" + Path(sMedia) + "' -f null -", &iExit);
        EXPECT_EQ(iExit, 0) << sErrors;
        // Counts the packets of each type and joins the counts into one line, such as "audio=12
        // video=20 ".
        const std::string sCounts =
            RunShell("ffprobe -v error " + sForce + " -show_entries packet=codec_type -of csv=p=0 '" +
                     Path(sMedia) + "' | sort | uniq -c | awk '{print $2 \"=\" $1}' | tr '\\n' ' '");
        if (Case.m_bVideo)
        {
            // The space after the number keeps 200 or more from passing as 20.
            EXPECT_NE(sCounts.find("video=20 "), std::string::npos) << sCounts;
        }
        if (Case.m_iAudioCodec != 0)
        {
            EXPECT_NE(sCounts.find("audio="), std::string::npos) << sCounts;
        }
    }
}

TEST_F(MediaRecorderTest, FormatChangeReplacesTheWriter)
{
    const std::vector<SFrame> Frames = MakeFrames(32);
    ASSERT_EQ(Frames.size(), 32u);
    m_pDevice->m_Headers[{1, VIDEO_CHANNEL}] =
        test::DecoderConfiguration(Dir(), Path("source.h264"), "h264", "avcC");
    m_Configuration.m_emffVideoFileFormat = emffFLV;
    CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(true, false);
    for (size_t i = 0; i < Frames.size(); ++i)
    {
        if (i == 16)
        {
            // Frame 16 is a switch point, so the new format takes effect with this very frame and
            // both files hold 16 frames.
            m_Configuration.m_emffVideoFileFormat = emffMP4;
            pRecorder->HandleConfigurationChange(
                std::make_shared<CMediaRecorderConfiguration>(m_Configuration));
        }
        // The frame that closes the FLV file and opens the MP4 file must be stored too.
        ASSERT_GT(Feed(pRecorder.Get(), VideoPacket(Frames[i])), 0);
    }
    pRecorder->Close();
    const std::vector<std::string> Descriptions = Files(".mfd");
    ASSERT_EQ(Descriptions.size(), 2u);
    // ffprobe lists the MP4 family as several names in one value. Its csv output puts quotes
    // around a value that contains commas.
    const char* Expected[][2] = {{".flv", "flv"}, {".mp4", "\"mov,mp4,m4a,3gp,3g2,mj2\""}};
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_EQ(DescriptionExtension(Descriptions[i]), Expected[i][0]);
        const std::string sMedia = Path(BasePath(Descriptions[i]) + Expected[i][0]);
        EXPECT_EQ(RunShell("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" + sMedia + "'"),
                  std::string(Expected[i][1]) + "\n");
        int iExit = -1;
        RunShell("ffmpeg -v error -xerror -i '" + sMedia + "' -f null -", &iExit);
        EXPECT_EQ(iExit, 0);
    }
}

TEST_F(MediaRecorderTest, AudioTheContainerCannotCarryIsLeftOutOnce)
{
    const std::vector<SFrame> Frames = MakeFrames(20);
    ASSERT_EQ(Frames.size(), 20u);
    m_pDevice->m_Headers[{1, VIDEO_CHANNEL}] =
        test::DecoderConfiguration(Dir(), Path("source.h264"), "h264", "avcC");
    // G726 is the codec under test because FLV has no way to carry it, while the video beside it
    // is fine.
    SetAudioStatus(CODEC_G726, 8000);
    m_Configuration.m_emffAudioVideoFileFormat = emffFLV;
    // Collects the messages from here on, down to debug level, so that the message can be counted
    // at the end.
    CProcessLoggerScope Logger(ellDebug);
    CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(true, true);
    // The content does not matter, since none of these bytes reach the file.
    const std::vector<uint8_t> G726(200, 0x55);
    for (const SFrame& Frame : Frames)
    {
        // Video waits to be interleaved with audio that never comes: it is written at the latest
        // when the file closes.
        EXPECT_GE(Feed(pRecorder.Get(), VideoPacket(Frame)), 0);
        // Answers 0, not -1: audio that cannot be carried is skipped and does not end the
        // recording.
        EXPECT_EQ(Feed(pRecorder.Get(), {2, Frame.m_uiTime + 1000, 0, &G726}), 0);
    }
    pRecorder->Close();
    const std::vector<std::string> Descriptions = Files(".mfd");
    ASSERT_EQ(Descriptions.size(), 1u);
    EXPECT_EQ(DescriptionExtension(Descriptions[0]), ".flv");
    const std::string sMedia = Path(BasePath(Descriptions[0]) + ".flv");
    int iExit = -1;
    RunShell("ffmpeg -v error -xerror -i '" + sMedia + "' -f null -", &iExit);
    EXPECT_EQ(iExit, 0);
    // uniq pads its count with blanks, hence the five before 20. The single line proves both that
    // every video frame arrived by the close and that there is no audio stream.
    EXPECT_EQ(RunShell("ffprobe -v error -show_entries packet=codec_type -of csv=p=0 '" + sMedia +
                       "' | sort | uniq -c"),
              "     20 video\n");
    size_t nLogged = 0;
    for (const auto& Message : Logger->Messages())
    {
        nLogged += Message.m_sText.find("FLV cannot carry G726 audio") != std::string::npos ? 1 : 0;
    }
    // 20 audio packets were dropped, but the message comes once and does not flood the log.
    EXPECT_EQ(nLogged, 1u);
}

TEST_F(MediaRecorderTest, WritingFileCheckNamesTheOpenFileOnly)
{
    const std::vector<SFrame> Frames = MakeFrames(2);
    ASSERT_EQ(Frames.size(), 2u);
    CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(true, false);
    // The file is opened by the first packet, so before this there would be no current file to ask
    // for.
    ASSERT_GT(Feed(pRecorder.Get(), VideoPacket(Frames[0])), 0);
    std::wstring wsFolder;
    std::wstring wsName;
    pRecorder->GetCurrentFile(wsFolder, wsName);
    ASSERT_FALSE(wsFolder.empty());
    ASSERT_EQ(fs::path(wsName).extension(), ".H264");
    // The same folder in capitals and with backslashes, the way another caller might write it.
    std::wstring wsOtherCase = wsFolder;
    for (wchar_t& wc : wsOtherCase)
    {
        wc = wc == L'/' ? L'\\' : wchar_t(towupper(wc));
    }
    const std::wstring wsBase = wsName.substr(0, wsName.size() - 5);
    struct SCase
    {
        std::wstring m_wsFolder;
        std::wstring m_wsName;
        bool m_bWriting;
    };
    // Media and index count as being written while the file is open, the description does not. The
    // folder may differ in case and slashes, but the name must match exactly, so .h264 is not
    // .H264. An empty folder or name matches nothing.
    for (const SCase& Case :
         {SCase{wsFolder, wsName, true}, SCase{wsOtherCase, wsName, true},
          SCase{wsFolder, wsBase + L".mif", true}, SCase{wsFolder, wsBase + L".mfd", false},
          SCase{wsFolder, wsBase + L".h264", false}, SCase{L"", wsName, false}, SCase{wsFolder, L"", false}})
    {
        EXPECT_EQ(pRecorder->IsWritingFile(Case.m_wsFolder, Case.m_wsName), Case.m_bWriting)
            << fs::path(Case.m_wsFolder) << " " << fs::path(Case.m_wsName);
    }
    pRecorder->CloseCurrentFile();
    // The recorder still exists and could open another file, but the closed one must no longer
    // count as being written.
    EXPECT_FALSE(pRecorder->IsWritingFile(wsFolder, wsName));
}

TEST_F(MediaRecorderTest, PacketsAndConfigurationChangesFromTwoThreadsLoseNothing)
{
    const std::vector<SFrame> Frames = MakeFrames(24);
    ASSERT_EQ(Frames.size(), 24u);
    CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(true, false);
    constexpr int ROUNDS = 10;
    // Written by the feeding thread alone and read only after the join, so it needs no lock. The
    // answers are checked at the end instead of inside the thread.
    std::vector<int32_t> Answers;
    std::thread Feeder(
        [&]
        {
            for (int r = 0; r < ROUNDS; ++r)
            {
                for (const SFrame& Frame : Frames)
                {
                    SFrame Later = Frame;
                    // Each round repeats the same frames one second later than the round before.
                    Later.m_uiTime += uint64_t(r) * 1000000;
                    Answers.push_back(Feed(pRecorder.Get(), VideoPacket(Later)));
                }
            }
        });
    // Meanwhile the configuration is replaced by new copies, the status changes and the files are
    // looked up, as the manager's and the collection's other threads do.
    for (int i = 0; i < ROUNDS * 4; ++i)
    {
        // Switches between a small size limit and none, so changes arrive both with and without
        // splits that are due. Only this thread touches m_Configuration; the recorder works with
        // copies.
        m_Configuration.m_llFileSizeSplitThreshold = (i % 2) != 0 ? 4000 : 0;
        pRecorder->HandleConfigurationChange(std::make_shared<CMediaRecorderConfiguration>(m_Configuration));
        pRecorder->HandleDeviceStatusUpdate(DEVICE, m_pDevice->m_Status);
        std::wstring wsFolder;
        std::wstring wsName;
        pRecorder->GetCurrentFile(wsFolder, wsName);
        // The answer depends on how the threads happen to run, so it is not checked. The call is
        // there to run against the feeding.
        pRecorder->IsWritingFile(wsFolder, wsName);
        std::this_thread::yield();
    }
    // After the join no packet is on its way, so the close ends the last file and the answers may
    // be read.
    Feeder.join();
    pRecorder->Close();

    // Every frame is in exactly one file, in order.
    std::vector<uint8_t> Fed;
    for (int r = 0; r < ROUNDS; ++r)
    {
        Fed.insert(Fed.end(), m_Stream.begin(), m_Stream.end());
    }
    std::vector<uint8_t> Joined;
    // The files come in name order. The running clock gives each later file a later second, so
    // this is also the order of recording.
    for (const std::string& sMedia : Files(".H264"))
    {
        const std::vector<uint8_t> Bytes = test::ReadWholeFile(Path(sMedia));
        Joined.insert(Joined.end(), Bytes.begin(), Bytes.end());
    }
    EXPECT_EQ(Joined, Fed);
    // Every frame was stored when it was fed, so no change of configuration made a packet fail or
    // be ignored.
    EXPECT_EQ(std::count_if(Answers.begin(), Answers.end(), [](int32_t i) { return i <= 0; }), 0);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
