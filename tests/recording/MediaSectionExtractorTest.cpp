// Media sections: a one-hour raw recording of device 17 written by the Raw writer (a frame every
// 200 ms, a switch point every second) cut by time and by timestamp, the requests that find nothing
// (a table), the sources that are refused or fail part way (no file of theirs stays), a recording
// whose frames all share one second, and an FLV recording of real H.264 and AAC whose section
// passes flvmeta's check and ffmpeg's decoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "foundation/DateTime.h"
#include "foundation/SystemUtilities.h"
#include "foundation/Utf8.h"
#include "recording/FLVFileFormatWriter.h"
#include "recording/MediaSectionExtractor.h"
#include "recording/RawFileFormatWriter.h"
#include "recording/RecordingFiles.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"
#include "tests/recording/ContainerTestSupport.h"
#include "tests/recording/RecordingDescription.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Times are in microseconds. A step of 200000 gives five frames a second, which is where the
// factor 5 in the expected frame numbers comes from.
constexpr uint64_t SECOND = 1000000;
constexpr uint64_t FRAME_STEP = 200000;

// Frame i of the raw recording: its bytes depend on i only.
std::vector<uint8_t> RawFrame(uint64_t i)
{
    // Sizes run from 60 to 109 bytes and repeat after 50 frames, so neighbouring frames differ in
    // length and an offset computed from a fixed frame size would not match.
    return test::PatternBytes(60 + i % 50, uint32_t(i));
}

SMediaFileDescription VideoDescription(const std::wstring& wsExtension, int32_t iDevice,
                                       const SDateTime& Start)
{
    return test::VideoFileDescription(wsExtension, iDevice, Start, 5);
}

// Names without their folder, not descending into subfolders. A set makes the comparison
// independent of the order in which the directory is listed. The iterator throws when the folder
// does not exist, so create it first.
std::set<std::string> FilesOf(const std::filesystem::path& Folder)
{
    std::set<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(Folder))
        Names.insert(Entry.path().filename().string());
    return Names;
}

// The members are public because the lambdas in the table of refused sources reach them through a
// reference to this class, which protected access from a derived test class would not allow.
class MediaSectionExtractorTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        // RecordRaw writes into this folder, and the requests name it as "day", relative to the
        // root that is configured next.
        std::filesystem::create_directories(m_Root.Path() / "day");
        m_Configuration.m_wsRootDirectory = m_Root.Wide();
    }

    // Frames from 0 to uiDuration (exclusive), a switch point every second.
    void RecordRaw(const std::string& sName, uint64_t uiDuration, const SDateTime& Start,
                   SMediaFileDescription* pDescription = nullptr)
    {
        std::vector<test::SFrame> Frames;
        // The first frame is stamped 7 s, not 0, so a section comes out right only if times are
        // counted from the first frame. A duration of 60 s gives 300 frames, the last one 59.8 s
        // after the first; frames 0, 5, 10 and so on carry the switch point flag.
        for (uint64_t i = 0; i * FRAME_STEP < uiDuration; ++i)
            Frames.push_back(
                {7 * SECOND + i * FRAME_STEP, (i * FRAME_STEP) % SECOND == 0 ? 0x18 : 0, RawFrame(i)});
        // A failed ASSERT leaves this helper but not the test that called it. A caller that must
        // stop has to look at HasFatalFailure.
        ASSERT_TRUE(test::WriteRawVideoFile(m_Root.Wide("day/" + sName), L".h264", Frames));
        // A description passed in is used as it stands; Start then has no effect.
        SMediaFileDescription Description =
            pDescription != nullptr ? *pDescription : VideoDescription(L".h264", 17, Start);
        // The description shares the base name of the media and index files. Without a description
        // in the folder a request finds nothing.
        ASSERT_TRUE(
            CRecordingFiles::WriteMediaFileDescription(m_Root.Wide("day/" + sName + ".mfd"), Description));
    }

    // Builds a request that differs from test to test in its time, timestamp and length. Pass
    // either a time text with a timestamp of -1, or an empty text with a timestamp; 0 is a real
    // timestamp, the start of the recording.
    SCaptureDeviceCommand Command(const std::wstring& wsTime, int64_t llTimestamp, int32_t iSeconds)
    {
        SCaptureDeviceCommand Command;
        Command.m_ectType = ectCloneMediaSection;
        Command.m_wsMonitorsChain = L"4,9";
        // The requesting device is 1 and the source is 17, so a reply that mixed the two up would
        // fail the checks in Extract.
        Command.m_iDeviceID = 1;
        Command.m_iIndex = 33;
        Command.m_iSourceDeviceID = 17;
        Command.m_wsTimeText = wsTime;
        Command.m_llTimestamp = llTimestamp;
        Command.m_essStorageSource = essRecording;
        // With -1 a recording is found whatever its channel, while channel 1 finds nothing in the
        // table of failing requests.
        Command.m_iVideoChannel = -1;
        Command.m_iAudioChannel = -1;
        Command.m_wsDirectory = L"day";
        Command.m_iTime = iSeconds;
        return Command;
    }

    // For requests in folder "day" that must be answered. The return value true means that there
    // is a reply, including the one that says nothing was found; callers tell the two apart by the
    // message type. The fields checked here are copied from the request in either case.
    SMonitorMessage Extract(const SCaptureDeviceCommand& Command)
    {
        SMonitorMessage Reply;
        EXPECT_TRUE(CMediaSectionExtractor::Extract(Command, m_Configuration, Reply));
        EXPECT_EQ(Reply.m_wsMonitorsChain, L"4,9");
        EXPECT_EQ(Reply.m_iIndex, 33);
        EXPECT_EQ(Reply.m_iDeviceID, 1);
        EXPECT_EQ(Reply.m_wsDirectory, L"day");
        return Reply;
    }

    // Adds no extension: pass it with the name, or append it to the result.
    std::string Day(const std::string& sName) const { return m_Root.Narrow("day/" + sName); }

    test::CTemporaryDirectory m_Root;
    CMediaRecorderConfiguration m_Configuration;
    const SDateTime m_Start{2024, 3, 5, 10, 0, 0};
};

TEST_F(MediaSectionExtractorTest, ThirtySecondsOfAnHourCopyTheFramesFromTheRequestedSecond)
{
    // 3600 s at five frames a second are 18000 frames, numbered 0 to 17999.
    RecordRaw("10_00_00_0017_1", 3600 * SECOND, m_Start);
    struct SCase
    {
        const wchar_t* wszTime;
        int64_t llTimestamp;
        int32_t iSeconds;
        const wchar_t* wszName;
        const wchar_t* wszReplyTime;
        const wchar_t* wszSectionStart;
        // Number in the source recording of the first frame that the section must contain.
        uint64_t uiFirstFrame;
    };
    // 10:15:00 is 900 s after the start, so copying begins at frame 4500. The timestamp of 600.3 s
    // lies between frames 3001 and 3002, yet the section begins at frame 3000, the switch point at
    // 600 s. 10:59:58 is 3598 s in, frame 17990, with ten frames left.
    const SCase Cases[] = {
        // By time: the reply carries the recording's start, the section its own.
        {L"2024/03/05 10:15:00", -1, 30, L"Section_10_15_00_0017_1", L"2024/03/05 10:00:00",
         L"2024/03/05 10:15:00", 900 * 5},
        // By timestamp (µs into the recording): both carry the section's start.
        {L"", 600 * int64_t(SECOND) + 300000, 12, L"Section_10_10_00_0017_1", L"2024/03/05 10:10:00",
         L"2024/03/05 10:10:00", 600 * 5},
        // The last seconds: the copy ends with the recording.
        {L"2024/03/05 10:59:58", -1, 30, L"Section_10_59_58_0017_1", L"2024/03/05 10:00:00",
         L"2024/03/05 10:59:58", 3598 * 5},
    };
    // Sections from earlier cases stay in the folder, with descriptions of their own, while later
    // cases run.
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(testing::Message() << Case.wszName);
        const SMonitorMessage Reply = Extract(Command(Case.wszTime, Case.llTimestamp, Case.iSeconds));
        // Stops here on a wrong type, as the rest reads files that exist only after a successful
        // copy.
        ASSERT_EQ(Reply.m_emmtType, emmtNewMediaSection);
        EXPECT_EQ(Reply.m_wsName, Case.wszName);
        EXPECT_EQ(Reply.m_wsStartingTime, Case.wszReplyTime);
        EXPECT_EQ(Reply.m_wsMediaFileExtension, L".h264");
        EXPECT_EQ(Reply.m_essStorageSource, essRecording);

        const std::string sBase = Day(WideToUtf8(Case.wszName));
        // Read by a Python script and not by the recorder's own code, so an error shared by its
        // writer and reader cannot hide.
        const test::SIndexFile Index = test::ReadIndexWithPython(sBase + ".mif");
        EXPECT_EQ(Index.m_uiKind, 2u);
        ASSERT_GE(Index.m_Records.size(), 2u);
        // Both ends count, hence the extra frame: 30 s give 151 frames, from 0 to 30.0 s, and 12 s
        // give 61. In the last case 18000 - 17990 = 10 frames remain, which is less than 151.
        const uint64_t uiFrames =
            std::min<uint64_t>(uint64_t(Case.iSeconds) * 5 + 1, 3600 * 5 - Case.uiFirstFrame);
        ASSERT_EQ(Index.m_Records.size(), uiFrames + 1);
        // Frames at their times from 0, bytes back to back, the first a switch point; the end
        // record last.
        std::vector<uint8_t> Expected;
        for (uint64_t i = 0; i < uiFrames; ++i)
        {
            const test::SIndexRecord& Record = Index.m_Records[i];
            EXPECT_EQ(Record.m_uiTime, i * FRAME_STEP);
            // Expected holds the earlier frames at this point, so its size is the offset where
            // this one must start.
            EXPECT_EQ(Record.m_uiOffset, Expected.size());
            // The content depends on the frame's number in the source, so a copy that starts one
            // frame off fails on sizes and bytes.
            const std::vector<uint8_t> Frame = RawFrame(Case.uiFirstFrame + i);
            EXPECT_EQ(Record.m_uiSize, Frame.size());
            Expected.insert(Expected.end(), Frame.begin(), Frame.end());
        }
        EXPECT_EQ(Index.m_Records[0].m_uiFlags, 3u);
        EXPECT_EQ(Index.m_Records.back().m_uiType, 8u);
        // The end record points just past the last frame, which is the size of the media file.
        EXPECT_EQ(Index.m_Records.back().m_uiOffset, Expected.size());
        EXPECT_EQ(test::ReadWholeFile(sBase + ".h264"), Expected);

        // The summary starts at the section's start and lasts the copied span; the files were
        // last written at its end.
        const uint64_t uiSpan = (uiFrames - 1) * FRAME_STEP / SECOND;
        SRecordingSummary Summary;
        // Takes the base path without an extension.
        ASSERT_TRUE(CRecordingFiles::GetMediaFileSummary(Utf8ToWide(sBase), Summary));
        // This holds for the section found by time too, although its reply carried the start of
        // the whole recording.
        EXPECT_EQ(Summary.m_wsStartingTime, Case.wszSectionStart);
        SDateTime SectionStart;
        ASSERT_TRUE(ParseDateTime(Summary.m_wsStartingTime, SectionStart));
        EXPECT_EQ(Summary.m_iDuration, int32_t(uiSpan));
        EXPECT_EQ(Summary.m_iDeviceID, 17);
        SDateTime End;
        // In the last case 10:59:58 plus 1 s gives 10:59:59.
        End.FromEpochSeconds(SectionStart.ToEpochSeconds() + int64_t(uiSpan));
        EXPECT_EQ(Summary.m_wsEndingTime, DateTimeToStringW(End));
        // The recordings are dated 2024, so times left at the moment of the test run would not
        // match. Comparing the texts ignores fractions of a second.
        for (const char* szSuffix : {".mif", ".h264", ".mfd"})
        {
            uint64_t uiLastWrite = 0;
            SDateTime Local;
            ASSERT_TRUE(GetFileTimes(Utf8ToWide(sBase + szSuffix).c_str(), nullptr, nullptr, &uiLastWrite));
            ASSERT_TRUE(FileTimeToLocalDateTime(uiLastWrite, Local));
            EXPECT_EQ(DateTimeToStringW(Local), DateTimeToStringW(End)) << szSuffix;
        }
    }
}

TEST_F(MediaSectionExtractorTest, RequestsThatFindNoRecordingAnswerNotFound)
{
    RecordRaw("10_00_00_0017_1", 60 * SECOND, m_Start);
    struct SCase
    {
        const char* szWhy;
        const wchar_t* wszTime;
        int64_t llTimestamp;
        int32_t iVideoChannel;
        int32_t iSourceDevice;
        const wchar_t* wszDirectory;
    };
    // Each row changes one thing in a request that would otherwise succeed. The last frame is at
    // 59.8 s, which gives an end of 10:00:59 in whole seconds. The early timestamp is -2 s because
    // -1 stands for no timestamp. 61 s is past the end only when counted from the first frame,
    // since the stored times run from 7 to 66.8 s.
    const SCase Cases[] = {
        {"a time equal to the start is not inside", L"2024/03/05 10:00:00", -1, -1, 17, L"day"},
        {"a time at the end is not inside", L"2024/03/05 10:00:59", -1, -1, 17, L"day"},
        {"another day", L"2024/03/06 10:00:30", -1, -1, 17, L"day"},
        {"a timestamp before the first frame", L"", -2 * int64_t(SECOND), -1, 17, L"day"},
        {"a timestamp past the last frame", L"", 61 * int64_t(SECOND), -1, 17, L"day"},
        {"another video channel", L"2024/03/05 10:00:30", -1, 1, 17, L"day"},
        {"another device", L"2024/03/05 10:00:30", -1, -1, 18, L"day"},
        {"a folder without descriptions", L"2024/03/05 10:00:30", -1, -1, 17, L"empty"},
    };
    // The folder must exist, so that the last row is about missing descriptions and not about a
    // missing folder.
    std::filesystem::create_directories(m_Root.Path() / "empty");
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.szWhy);
        SCaptureDeviceCommand Request = Command(Case.wszTime, Case.llTimestamp, 10);
        Request.m_iVideoChannel = Case.iVideoChannel;
        Request.m_iSourceDeviceID = Case.iSourceDevice;
        Request.m_wsDirectory = Case.wszDirectory;
        SMonitorMessage Reply;
        // Called directly because the Extract helper expects the folder "day" in the reply, and
        // one row asks for another.
        ASSERT_TRUE(CMediaSectionExtractor::Extract(Request, m_Configuration, Reply));
        EXPECT_EQ(Reply.m_emmtType, emmtMediaSectionNotFound);
        EXPECT_EQ(Reply.m_wsMonitorsChain, L"4,9");
        EXPECT_EQ(Reply.m_iIndex, 33);
        EXPECT_EQ(Reply.m_wsDirectory, Case.wszDirectory);
    }
    // After eight unanswered searches the folder holds just the recording's three files, with no
    // section begun and left behind.
    EXPECT_EQ(FilesOf(m_Root.Path() / "day"),
              (std::set<std::string>{"10_00_00_0017_1.h264", "10_00_00_0017_1.mif", "10_00_00_0017_1.mfd"}));

    // Without a time that parses and without a timestamp, or with a folder outside the root,
    // nothing is answered.
    SMonitorMessage Reply;
    // False means no reply at all, unlike the cases above. The text has a time of day but no date.
    EXPECT_FALSE(CMediaSectionExtractor::Extract(Command(L"10:00:30", -1, 10), m_Configuration, Reply));
    // The time is one that would be found, so the folder alone causes the refusal.
    SCaptureDeviceCommand Outside = Command(L"2024/03/05 10:00:30", -1, 10);
    Outside.m_wsDirectory = L"../day";
    EXPECT_FALSE(CMediaSectionExtractor::Extract(Outside, m_Configuration, Reply));
}

TEST_F(MediaSectionExtractorTest, SourcesACopyCannotKeepReadableAreRefusedAndFailedAttemptsLeaveNoFiles)
{
    struct SCase
    {
        const char* szWhy;
        // Puts the source recording into an empty "day" folder. The lambdas capture nothing and
        // get the fixture as an argument.
        std::function<void(MediaSectionExtractorTest&)> Prepare;
    };
    const SCase Cases[] = {
        {"an encrypted recording",
         [](MediaSectionExtractorTest& Test)
         {
             // Only the description says that the recording is encrypted; the media bytes are the
             // usual plain ones.
             SMediaFileDescription Description = VideoDescription(L".h264", 17, Test.m_Start);
             Description.m_bEncryption = true;
             Test.RecordRaw("10_00_00_0017_1", 60 * SECOND, Test.m_Start, &Description);
         }},
        {"an MP4 recording",
         [](MediaSectionExtractorTest& Test)
         {
             // RecordRaw writes ".h264" media whatever the description says, so the file is
             // renamed afterwards to match the described extension.
             SMediaFileDescription Description = VideoDescription(L".mp4", 17, Test.m_Start);
             Test.RecordRaw("10_00_00_0017_1", 60 * SECOND, Test.m_Start, &Description);
             std::filesystem::rename(Test.Day("10_00_00_0017_1.h264"), Test.Day("10_00_00_0017_1.mp4"));
         }},
        {"only the older index",
         [](MediaSectionExtractorTest& Test)
         {
             Test.RecordRaw("10_00_00_0017_1", 60 * SECOND, Test.m_Start);
             // Media and description stay as they were; just the ".mif" index is no longer there
             // under its name.
             std::filesystem::rename(Test.Day("10_00_00_0017_1.mif"), Test.Day("10_00_00_0017_1.index"));
         }},
        {"media that ends before the section",
         [](MediaSectionExtractorTest& Test)
         {
             Test.RecordRaw("10_00_00_0017_1", 60 * SECOND, Test.m_Start);
             // The description and index still promise 60 s. The section would start at frame 150,
             // and the 150 frames before it take 3 x 4225 = 12675 bytes, far beyond the 1000 left.
             // The failure therefore shows up when the media is read.
             std::filesystem::resize_file(Test.Day("10_00_00_0017_1.h264"), 1000);
         }},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.szWhy);
        // Each case starts from an empty folder, so a recording left by the one before cannot
        // answer the request.
        std::filesystem::remove_all(m_Root.Path() / "day");
        std::filesystem::create_directories(m_Root.Path() / "day");
        Case.Prepare(*this);
        // Without this check a recording that could not be prepared would look like a refused one,
        // and the case would pass.
        ASSERT_FALSE(HasFatalFailure());
        // Taken after Prepare and before the request, so a difference can only come from the
        // extraction.
        const std::set<std::string> Before = FilesOf(m_Root.Path() / "day");
        const SMonitorMessage Reply = Extract(Command(L"2024/03/05 10:00:30", -1, 10));
        EXPECT_EQ(Reply.m_emmtType, emmtMediaSectionNotFound);
        EXPECT_EQ(FilesOf(m_Root.Path() / "day"), Before);
    }
}

TEST_F(MediaSectionExtractorTest, ARecordingWithinOneSecondAndANamedSourceOfAnotherDevice)
{
    // Every frame in second 0: the search's bracketing entries have equal seconds.
    RecordRaw("10_00_00_0017_1", SECOND, m_Start);
    // Five seconds are asked for but the recording has five frames, at 0 to 0.8 s. They and the
    // end record make the six records expected below.
    SMonitorMessage Reply = Extract(Command(L"", 0, 5));
    ASSERT_EQ(Reply.m_emmtType, emmtNewMediaSection);
    EXPECT_EQ(test::ReadIndexWithPython(Day("Section_10_00_00_0017_1.mif")).m_Records.size(), 6u);

    // A Name picks the recording whatever the source device says; the device is the recording's.
    SMediaFileDescription Other = VideoDescription(L".h264", 23, m_Start);
    RecordRaw("b", 20 * SECOND, m_Start, &Other);
    // The source device is still 17 here, and 10:00:04 lies outside that device's one-second
    // recording, so only the name can lead to this one.
    SCaptureDeviceCommand Named = Command(L"2024/03/05 10:00:04", -1, 2);
    Named.m_wsName = L"b";
    Reply = Extract(Named);
    ASSERT_EQ(Reply.m_emmtType, emmtNewMediaSection);
    // The 0023 comes from the description of the recording, as neither its file name nor the
    // request contains that number.
    EXPECT_EQ(Reply.m_wsName, L"Section_10_00_04_0023_1");
    // Two seconds with both ends make 11 frames, and the end record is the twelfth.
    EXPECT_EQ(test::ReadIndexWithPython(Day("Section_10_00_04_0023_1.mif")).m_Records.size(), 12u);
}

class MediaSectionFlvTest : public test::ContainerWriterTest
{
};

TEST_F(MediaSectionFlvTest, ASectionOfAnFlvRecordingPassesOutsideChecksAndStartsAtAKeyFrameAtZero)
{
    // A missing flvmeta fails the test; it does not skip it.
    ASSERT_TRUE(test::HasProgram("flvmeta")) << "flvmeta is needed";
    std::vector<uint8_t> Stream;
    const std::vector<test::SFrame> Frames = test::MakeVideoFrames(Dir(), "libx264", "h264", Stream, 250);
    ASSERT_EQ(Frames.size(), 250u);
    std::vector<uint8_t> AudioConfig;
    const auto AudioFrames = test::MakeAacFrames(Dir(), 16000, 10.0, AudioConfig);
    SetHeaders(test::DecoderConfiguration(Dir(), Path("source.h264"), "h264", "avcC"), AudioConfig);
    // Audio starts together with the first video frame. A packet every 64000 µs matches 1024
    // samples at 16000 Hz.
    const std::vector<test::SPacket> Packets =
        test::MergeAudio(test::VideoPackets(Frames), AudioFrames, Frames[0].m_uiTime, 64000, 2);
    auto pWriter = test::MakeWriter<CFLVFileFormatWriter>();
    Configure(pWriter.Get(), 7, 5);
    std::filesystem::create_directories(Path("day"));
    Record(pWriter.Get(), "day/10_00_00_0003_1", L".flv", Packets);
    SMediaFileDescription Description = VideoDescription(L".flv", 3, SDateTime(2024, 3, 5, 10, 0, 0));
    // Overrides the helper's description, as this file holds audio and video together.
    Description.m_emftType = emftMixedFile;
    Description.m_bHasAudio = true;
    Description.m_AudioChannel.m_iIndex = 1;
    // Written after the recording and under its base name, which is how the request below finds
    // it.
    ASSERT_TRUE(
        CRecordingFiles::WriteMediaFileDescription(Utf8ToWide(Path("day/10_00_00_0003_1.mfd")), Description));

    CMediaRecorderConfiguration Configuration;
    Configuration.m_wsRootDirectory = Utf8ToWide(Dir());
    SCaptureDeviceCommand Request;
    Request.m_ectType = ectCloneMediaSection;
    Request.m_iSourceDeviceID = 3;
    Request.m_wsTimeText = L"2024/03/05 10:00:03";
    Request.m_essStorageSource = essRecording;
    Request.m_iVideoChannel = -1;
    Request.m_iAudioChannel = -1;
    Request.m_wsDirectory = L"day";
    Request.m_iTime = 4;
    SMonitorMessage Reply;
    ASSERT_TRUE(CMediaSectionExtractor::Extract(Request, Configuration, Reply));
    ASSERT_EQ(Reply.m_emmtType, emmtNewMediaSection);
    ASSERT_EQ(Reply.m_wsName, L"Section_10_00_03_0003_1");

    const std::string sSection = "day/Section_10_00_03_0003_1.flv";
    int iExit = -1;
    // The tool's output is kept so that a failure shows what it objected to.
    const std::string sCheck = test::RunShell("flvmeta --check --quiet " + Path(sSection), &iExit);
    EXPECT_EQ(iExit, 0) << sCheck;
    EXPECT_EQ(DecodeErrors(sSection), "");
    // The first packet a key frame at 0; about 4 s of video.
    const std::vector<std::string> Probed = ProbePackets(sSection);
    ASSERT_FALSE(Probed.empty());
    // The section begins 3 s into the source, so a time of 0 shows that timestamps were counted
    // anew from its first packet.
    EXPECT_EQ(Probed.front(), "video,0,K");
    size_t nVideo = 0;
    for (const std::string& sPacket : Probed)
        nVideo += sPacket.rfind("video,", 0) == 0 ? 1 : 0;
    // Four seconds at 25 frames a second are 100 frames, or 101 when the frame exactly at the end
    // is copied too.
    EXPECT_GE(nVideo, 4u * 25u);
    EXPECT_LE(nVideo, 4u * 25u + 1u);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
