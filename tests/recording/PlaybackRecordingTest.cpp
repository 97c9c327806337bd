// The file side of playback over recordings made by the Raw writer: frames equal to what was
// recorded (the XOR undone), the end record, moving by frame and by time, pacing, an untimed
// ".index", and crafted indexes and names that must not be believed.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ByteOrder.h"
#include "foundation/MediaIndexEntry.h"
#include "recording/PlaybackRecording.h"
#include "recording/RawFileFormatWriter.h"
#include "recording/RecordingFiles.h"
#include "records/MediaRecorderConfiguration.h"
#include "tests/recording/RecordingTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CTemporaryDirectory;

// Makes small recordings on disk from a known list of frames and plays them back through
// CPlaybackRecording, comparing the bytes that come out with those that went in. Record fills
// m_Frames and writes the media, index and description files; PlayToEnd reads from the current
// position on, and Expected gives the frames to compare with. Some tests change the index or the
// description between Record and Open, so that Open and the reads after it meet the changed data.
// Expected reads only m_Frames, so Record has to come first.
constexpr uint64_t FRAME_INTERVAL = 40000;

class PlaybackRecordingTest : public ::testing::Test
{
protected:
    // Frames of growing sizes 40 ms apart, the third a two-second gap after the second.
    void Record(const std::string& sBase, const std::wstring& wsKey = L"")
    {
        m_Frames.clear();
        uint64_t uiTime = 7000000;
        for (int i = 0; i < 12; ++i)
        {
            // Frame i has 100 + 37 * i bytes, so the sizes run from 100 to 507 and frame 3 starts
            // at 100 + 137 + 174 = 411. No two frames share a size, so a frame played out of place
            // shows in the comparison.
            m_Frames.push_back({uiTime, i % 4 == 0 ? 0x18 : 0, test::PatternBytes(100 + 37 * i, i)});
            // Counted from the first frame the times are 0, 40000, 2040000, 2080000 and so on up
            // to 2400000 µs. The FindTime checks depend on this gap and on the recording ending
            // before second 3.
            uiTime += i == 1 ? 2000000 : FRAME_INTERVAL;
        }
        // A failed ASSERT leaves only this helper, not the test that called it, so the test goes
        // on and fails again at its Open.
        ASSERT_TRUE(test::WriteRawVideoFile(m_Folder.Wide(sBase), L".raw", m_Frames, wsKey));
        SMediaFileDescription Description;
        Description.m_wsMediaFileExtension = L".raw";
        Description.m_iDeviceID = 12;
        Description.m_StartingTime = SDateTime(2024, 5, 7, 14, 3, 9);
        Description.m_bEncryption = !wsKey.empty();
        Description.m_bHasVideo = true;
        Description.m_VideoChannel.m_iIndex = 0;
        // The expected values below are worked out from these two rates: 25 frames a second give
        // 40000 µs a frame, and 512000 bits a second give the lead and the pacing by size.
        Description.m_VideoChannel.m_iBitrate = 512000;
        Description.m_VideoChannel.m_iFrameRate = 25;
        ASSERT_TRUE(CRecordingFiles::WriteMediaFileDescription(m_Folder.Wide(sBase + ".mfd"), Description));
    }

    // Plays from the position to the end record; the frames' bytes in order.
    std::vector<std::vector<uint8_t>> PlayToEnd(CPlaybackRecording& Recording)
    {
        std::vector<std::vector<uint8_t>> Played;
        // The bound ends the test with a failed comparison, rather than a hang, if the reader
        // keeps returning frames or skips without reaching the end.
        for (int iGuard = 0; iGuard < 1000; ++iGuard)
        {
            SPlaybackFrame Frame;
            const int32_t iResult = Recording.ReadNextFrame(Frame);
            if (iResult == eprrFrame)
            {
                Played.emplace_back(Frame.m_pData, Frame.m_pData + Frame.m_uiSize);
                continue;
            }
            // A failed read is reported here and again by the check for eprrEnd, which then leaves
            // the loop. Only eprrSkipped goes on to the next record without adding a frame.
            EXPECT_NE(iResult, eprrReadFailed);
            if (iResult != eprrSkipped)
            {
                EXPECT_EQ(iResult, eprrEnd);
                break;
            }
        }
        return Played;
    }

    std::vector<std::vector<uint8_t>> Expected(size_t iFrom = 0) const
    {
        std::vector<std::vector<uint8_t>> Bytes;
        for (size_t i = iFrom; i < m_Frames.size(); ++i)
        {
            Bytes.push_back(m_Frames[i].m_Bytes);
        }
        return Bytes;
    }

    CTemporaryDirectory m_Folder;
    std::vector<test::SFrame> m_Frames;
};

TEST_F(PlaybackRecordingTest, PlaysTheRecordedFramesAndStopsAtTheEndRecord)
{
    Record("14_03_09_0012_1");
    CPlaybackRecording Recording;
    ASSERT_TRUE(Recording.Open(m_Folder.Wide(), L"14_03_09_0012_1", nullptr));
    EXPECT_TRUE(Recording.IsTimed());
    EXPECT_EQ(Recording.GetFrameCount(), m_Frames.size() + 1); // and the end record
    EXPECT_EQ(Recording.GetDescription().m_iDeviceID, 12);
    // 262144000000 / 512000 is 512000 µs, so the lead here is a little over half a second.
    EXPECT_EQ(Recording.GetLead(), 262144000000ULL / 512000);
    EXPECT_EQ(PlayToEnd(Recording), Expected());
    SPlaybackFrame Frame;
    EXPECT_EQ(Recording.ReadNextFrame(Frame), eprrEnd);

    // By frame number and by time (whole seconds after the first frame).
    ASSERT_TRUE(Recording.SetPosition(5));
    EXPECT_EQ(PlayToEnd(Recording), Expected(5));
    ASSERT_TRUE(Recording.FindTime(2));
    EXPECT_EQ(Recording.GetPosition(), 2u);
    ASSERT_TRUE(Recording.FindTime(0));
    EXPECT_EQ(Recording.GetPosition(), 0u);
    ASSERT_TRUE(Recording.SetPosition(7));
    // The last frame lies at 2.4 s, so second 3 has nothing to find. Both refused searches must
    // leave the position at 7, where SetPosition put it.
    EXPECT_FALSE(Recording.FindTime(3));
    EXPECT_FALSE(Recording.FindTime(-1));
    EXPECT_EQ(Recording.GetPosition(), 7u);
    // Positions run from 0 to 12, the end record being 12, so the count itself, 13, is the first
    // one refused.
    EXPECT_FALSE(Recording.SetPosition(Recording.GetFrameCount()));
}

TEST_F(PlaybackRecordingTest, ObfuscatedRecordingsNeedTheKeyAndPlayFromAnyFrame)
{
    Record("14_03_09_0012_1", L"k3y-text");
    CPlaybackRecording Recording;
    EXPECT_FALSE(Recording.Open(m_Folder.Wide(), L"14_03_09_0012_1", nullptr));
    SRecorderEncryptionSettings Settings;
    Settings.m_wsKey = L"k3y-text";
    EXPECT_FALSE(Recording.Open(m_Folder.Wide(), L"14_03_09_0012_1", &Settings));
    Settings.m_bEnable = true;
    ASSERT_TRUE(Recording.Open(m_Folder.Wide(), L"14_03_09_0012_1", &Settings));
    // Frame 3 starts at byte 411 and the key has eight characters, so its first byte meets the key
    // at 411 % 8 = 3. Starting the key afresh at the frame would give other bytes.
    ASSERT_TRUE(Recording.SetPosition(3));
    EXPECT_EQ(PlayToEnd(Recording), Expected(3));
}

TEST_F(PlaybackRecordingTest, PacingFollowsTimesSpeedAndRates)
{
    Record("a");
    CPlaybackRecording Recording;
    ASSERT_TRUE(Recording.Open(m_Folder.Wide(), L"a", nullptr));
    struct SCase
    {
        double m_dSpeed;
        uint64_t m_uiTime0;
        uint64_t m_uiTime1;
        uint64_t m_uiSleep;
    };
    // The gap is divided by the speed: 40000 µs at speed 4 is 10000. The five-second gap gives one
    // second at speed 1 and at speed 100 alike, and equal or backward times give 0.
    const SCase Cases[] = {
        {1.0, 0, 40000, 40000},     {4.0, 0, 40000, 10000},       {100.0, 0, 40000, 400},
        {1.0, 0, 5000000, 1000000}, {100.0, 0, 5000000, 1000000}, {1.0, 40000, 40000, 0},
        {1.0, 80000, 40000, 0},
    };
    for (const SCase& Case : Cases)
    {
        ASSERT_TRUE(Recording.SetSpeed(Case.m_dSpeed));
        EXPECT_EQ(Recording.GetSleepTimeMicroseconds(1, Case.m_uiTime0, Case.m_uiTime1, 100), Case.m_uiSleep)
            << Case.m_dSpeed << " " << Case.m_uiTime1;
    }
    EXPECT_FALSE(Recording.SetSpeed(0));
    EXPECT_FALSE(Recording.SetSpeed(-2));
    // The last case left the speed at 1.0, and the two refused values must not have replaced it.
    EXPECT_EQ(Recording.GetSpeed(), 1.0);
}

TEST_F(PlaybackRecordingTest, UntimedIndexIsPacedByRatesAndRefusesTimes)
{
    Record("b");
    // The older index: 5-byte records of type and offset, without the end record.
    const std::vector<uint8_t> Mif = test::ReadWholeFile(m_Folder.Narrow("b.mif"));
    std::vector<uint8_t> Index;
    for (size_t i = 0; i < m_Frames.size(); ++i)
    {
        // The first 4 bytes are the index header. In each record the offset starts at byte 8 and
        // the type is byte 24; the low four offset bytes are enough because the whole media file
        // has 3642 bytes.
        const uint8_t* pRecord = Mif.data() + 4 + i * MEDIA_INDEX_RECORD_SIZE_KIND2;
        Index.push_back(pRecord[24]);
        Index.insert(Index.end(), pRecord + 8, pRecord + 12);
    }
    // With the ".mif" gone, the ".index" is the only index Open can use.
    std::filesystem::remove(m_Folder.Path() / "b.mif");
    test::WriteWholeFile(m_Folder.Narrow("b.index"), Index);
    CPlaybackRecording Recording;
    ASSERT_TRUE(Recording.Open(m_Folder.Wide(), L"b", nullptr));
    EXPECT_FALSE(Recording.IsTimed());
    EXPECT_FALSE(Recording.FindTime(0));
    EXPECT_EQ(Recording.GetSleepTimeMicroseconds(1, 0, 0, 1000), 40000u);
    // The description has no audio channel, so type 2 has no rate to be paced by and the answer is
    // one second.
    EXPECT_EQ(Recording.GetSleepTimeMicroseconds(2, 0, 0, 1000), 1000000u);
    Recording.SetFrameRate(0);
    // Without a frame rate the size and the bit rate decide: 1000 bytes are 8000 bits, which take
    // 15625 µs at 512000 bits a second.
    EXPECT_EQ(Recording.GetSleepTimeMicroseconds(1, 0, 0, 1000), 1000ULL * 8000000 / 512000);
    // Sizes from the next record's offset and, for the last, the media file's end.
    std::vector<std::vector<uint8_t>> Played;
    SPlaybackFrame Frame;
    while (Recording.ReadNextFrame(Frame) == eprrFrame)
    {
        Played.emplace_back(Frame.m_pData, Frame.m_pData + Frame.m_uiSize);
    }
    EXPECT_EQ(Played, Expected());
}

TEST_F(PlaybackRecordingTest, FramesBeyondTheMediaFileOrTheLimitAreSkipped)
{
    Record("c");
    std::vector<uint8_t> Mif = test::ReadWholeFile(m_Folder.Narrow("c.mif"));
    // Frame 2 claims 3 GB, frame 4 an offset past the file, frame 6 a size past the file's end.
    auto Record = [&](size_t i) { return Mif.data() + 4 + i * MEDIA_INDEX_RECORD_SIZE_KIND2; };
    // Each change touches one field of one record, at byte 16 for the size and byte 8 for the
    // offset, so the neighbouring records stay valid and must still play.
    WriteUInt32LE(Record(2) + 16, 3000000000u);
    WriteUInt64LE(Record(4) + 8, 1ULL << 40);
    // Frame 6 starts at byte 1155, so a size of the whole file, 3642, would end it at 4797.
    WriteUInt32LE(Record(6) + 16,
                  static_cast<uint32_t>(test::ReadWholeFile(m_Folder.Narrow("c.raw")).size()));
    test::WriteWholeFile(m_Folder.Narrow("c.mif"), Mif);
    CPlaybackRecording Recording;
    ASSERT_TRUE(Recording.Open(m_Folder.Wide(), L"c", nullptr));
    std::vector<std::vector<uint8_t>> Want = Expected();
    // Erasing from the back keeps the lower indexes pointing at the frames they name.
    Want.erase(Want.begin() + 6);
    Want.erase(Want.begin() + 4);
    Want.erase(Want.begin() + 2);
    EXPECT_EQ(PlayToEnd(Recording), Want);
}

TEST_F(PlaybackRecordingTest, NamesAndDescriptionsThatLeaveTheFolderAreRefused)
{
    Record("d");
    std::filesystem::create_directory(m_Folder.Path() / "sub");
    CPlaybackRecording Recording;
    // The recording lies one level above "sub", so "../d" names files that do exist; the refusal
    // has to come from the name.
    for (const wchar_t* wszName : {L"../d", L"sub/../d", L"..", L".", L""})
    {
        EXPECT_FALSE(Recording.Open(m_Folder.Wide("sub"), wszName, nullptr));
    }
    std::string sDescription = [&]
    {
        const std::vector<uint8_t> Bytes = test::ReadWholeFile(m_Folder.Narrow("d.mfd"));
        return std::string(Bytes.begin(), Bytes.end());
    }();
    const size_t iAt = sDescription.find(">.raw<");
    // Without this stop a missing tag would hand npos to replace, which throws.
    ASSERT_NE(iAt, std::string::npos);
    sDescription.replace(iAt, 6, ">/../../etc/passwd<");
    test::WriteWholeFile(m_Folder.Narrow("d.mfd"),
                         std::vector<uint8_t>(sDescription.begin(), sDescription.end()));
    // The base name is an ordinary one here, so what Open must refuse is the media extension read
    // from the description.
    EXPECT_FALSE(Recording.Open(m_Folder.Wide(), L"d", nullptr));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
