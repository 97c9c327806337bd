// The control's live video path and local recording, fed with fragmented media packets at the
// control's media packet entry point, as the engine's dispatch hands them over on the polling
// thread (here a thread of the test).
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "control/TVX_ActiveX_ControlCtrl.h"
#include "foundation/MediaPacketDescriptor.h"
#include "manager/devices/HasLastDeviceStatus.h"
#include "records/CaptureDeviceStatus.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/control/RecordingPlayer.h"
#include "tests/desktop/VideoTestSupport.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/NoDeviceRecords.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::FrameColour;
using test::SRgb;

// Drives a live control with cut-up video frames and checks what its window paints, what its
// player is told and what its recording files hold. The fixture makes a control wired to a status
// source the tests set; a frame goes in as fragments, and the control looks up the codec, makes or
// reuses its player and, if a name is set, writes the frame to disk. Painted colours identify
// frames, so order and loss can be seen. The status must be set before a frame is expected to make
// a player, and a recording must be ended before its files are compared.
constexpr int32_t DEVICE_ID = 5;
constexpr int VIDEO_WIDTH = 320;
constexpr int VIDEO_HEIGHT = 240;
constexpr int WINDOW_WIDTH = 200;
constexpr int WINDOW_HEIGHT = 150;
// Slack for comparing a painted colour with the one a frame was made with, as lossy coding and
// scaling to the window shift the values a little.
constexpr int COLOUR_TOLERANCE = 12;
// Small enough that ordinary frames need several packets. The sizes of the random frames are
// chosen around this value, so change them together.
constexpr uint32_t FRAGMENT_SIZE = 200;
constexpr int32_t CODEC_JPEG = 6;
constexpr int32_t CODEC_H264 = 7;
constexpr int32_t CODEC_HEVC = 10;
// Bounds a failing run only: the wait that uses it returns as soon as its condition holds.
constexpr auto WAIT_LIMIT = std::chrono::seconds(60);

// The manager's status lookup as the control uses it, with a status the test chooses.
class CStatusSource final : public test::CNoDeviceRecords
{
public:
    // Answers false and leaves Status untouched until SetStatus has run, or for another device
    // number; this is how a test plays a device that has not reported yet. The lock lets one
    // thread ask while another replaces the status.
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& Status) override
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        if (!m_bKnown || iDeviceID != DEVICE_ID)
            return false;
        Status = m_Status;
        return true;
    }

    // Builds the status afresh, so nothing of an earlier codec stays behind. There is exactly one
    // video and one audio channel, both at index 0; a test that needs a missing channel just asks
    // for a higher index, such as 3.
    void SetStatus(int32_t iVideoCodec)
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_Status = CCaptureDeviceStatus();
        m_Status.m_iDeviceID = DEVICE_ID;
        SVideoChannelStatus Video;
        Video.m_bEnable = true;
        Video.m_wsName = L"Front";
        Video.m_Parameters[0].m_iWidth = VIDEO_WIDTH;
        Video.m_Parameters[0].m_iHeight = VIDEO_HEIGHT;
        Video.m_Parameters[0].m_iFrameRate = 10;
        Video.m_Parameters[0].m_iBitrate = 256000;
        Video.m_Parameters[0].m_iCompressionAlgorithm = iVideoCodec;
        m_Status.m_VideoChannels = {Video};
        SAudioChannelStatus Audio;
        Audio.m_bEnable = true;
        Audio.m_wsName = L"Cab";
        Audio.m_iSampleRate = 8000;
        Audio.m_iBitrate = 64000;
        Audio.m_iChannelSampleSize = 16;
        Audio.m_iCompressionAlgorithm = 1;
        m_Status.m_AudioChannels = {Audio};
        m_bKnown = true;
    }

private:
    std::mutex m_Lock;
    CCaptureDeviceStatus m_Status;
    bool m_bKnown = false;
};

class LiveVideoTest : public test::CControlTest
{
protected:
    // Leaves the control in mode 1, live, with the device ready but no status known and no window
    // shown. Each test adds those itself, because when they arrive decides whether and when a
    // player is made.
    void SetUp() override
    {
        test::CControlTest::SetUp();
        m_pControl = CreateControl();
        ASSERT_NE(nullptr, m_pControl);
        m_pControl->SetDeviceStatusSource(&m_Status);
        m_pControl->SetDeviceID(DEVICE_ID);
        m_pControl->SetVideoChannelIndex(0);
        m_pControl->SetMode(1);
        m_pControl->SetDeviceReady(true);
    }
    void TearDown() override
    {
        // An assertion that fails in SetUp still leads here, possibly with no control. Cleanup and
        // Release run before the fixture's members are destroyed, so the status source and the
        // site window outlive the control that was given them.
        if (m_pControl != nullptr)
        {
            m_pControl->Cleanup();
            m_pControl->Release();
        }
        test::CControlTest::TearDown();
    }
    void ShowWindow()
    {
        const SWindowPlacement Placement{m_Site.GetHandle(), 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT};
        ASSERT_EQ(S_OK, m_pControl->DoVerb(OLEIVERB_SHOW, Placement));
        test::PumpMessages();
    }
    // Encodes a clip in which each frame has its own colour and cuts it into one byte block per
    // frame. The split follows the encoder's name: libx265 is cut by HEVC rules, anything else by
    // H.264 rules. A failed encode is only noted here, so callers check the number of frames
    // before indexing.
    std::vector<std::vector<uint8_t>> MakeFrames(const char* szEncoder, int iFrames, int iKeyInterval = 0)
    {
        std::string sError;
        const std::vector<uint8_t> Stream = test::MakeColourVideo(m_Media, szEncoder, iFrames, VIDEO_WIDTH,
                                                                  VIDEO_HEIGHT, 10, &sError, iKeyInterval);
        EXPECT_FALSE(Stream.empty()) << sError;
        return test::SplitAccessUnits(Stream, std::string(szEncoder) == "libx265");
    }
    // One frame as the device sends it: fragments of FRAGMENT_SIZE bytes with consecutive numbers.
    void SendFrame(const std::vector<uint8_t>& Frame, uint64_t ui64Time, int32_t iMediaType = 1,
                   int32_t iChannel = 0)
    {
        // A 450-byte frame goes out as 200, 200 and 50 bytes: offset 0 carries the first flag, and
        // offset 400 the last flag, since 400 + 200 reaches 450. A frame of 200 bytes or fewer is
        // one packet with both flags, and an empty frame sends nothing.
        for (size_t uOffset = 0; uOffset < Frame.size(); uOffset += FRAGMENT_SIZE)
        {
            SMediaPacketDescriptor Packet;
            Packet.m_uiDeviceId = DEVICE_ID;
            Packet.m_iMediaType = iMediaType;
            Packet.m_iChannelIndex = iChannel;
            // The number runs on across frames, channels and media types and is never reset within
            // a test, so consecutive fragments of a frame always differ by one.
            Packet.m_uiSequenceNumber = m_uiSequence++;
            Packet.m_uiFlags = (uOffset == 0 ? MEDIA_FLAG_FIRST_FRAGMENT : 0) |
                               (uOffset + FRAGMENT_SIZE >= Frame.size() ? MEDIA_FLAG_LAST_FRAGMENT : 0);
            Packet.m_ui64Timestamp = ui64Time;
            // The payload points into the caller's frame without a copy, so the frame must stay
            // alive and unchanged during the call.
            Packet.m_pPayload = Frame.data() + uOffset;
            Packet.m_uiPayloadLength =
                static_cast<uint32_t>(std::min<size_t>(FRAGMENT_SIZE, Frame.size() - uOffset));
            m_pControl->HandleMediaPacket(Packet);
        }
    }
    SMediaStreamPlayerCounters GetCounters() { return test::PlayerCounters(m_pControl); }
    // Handles this thread's messages; after each paint of a new picture notes the colour the
    // control's window shows. Stops when uPictures were painted (false at the limit).
    bool PumpUntilPainted(size_t uPictures)
    {
        return test::PumpMessagesNotingPictures(
            m_pControl, WINDOW_WIDTH, WINDOW_HEIGHT, [&] { return m_Colours.size() >= uPictures; },
            [&](const SRgb& Colour)
            {
                m_Colours.push_back(Colour);
                // The list of colours belongs to the painting thread. Only its length is handed to
                // the other thread, through m_uPainted under the lock, so the sender never touches
                // the vector while it grows.
                std::lock_guard<std::mutex> Guard(m_PaintLock);
                m_uPainted = m_Colours.size();
                m_Painted.notify_all();
            });
    }
    // H.264 frames with key frames every iKeyInterval, the device's status naming H.264, the
    // window shown and the first frame painted.
    std::vector<std::vector<uint8_t>> ShowFirstFrame(int iFrames, int iKeyInterval)
    {
        auto Frames = MakeFrames("libx264", iFrames, iKeyInterval);
        EXPECT_EQ(Frames.size(), static_cast<size_t>(iFrames));
        m_Status.SetStatus(CODEC_H264);
        ShowWindow();
        if (!Frames.empty())
            SendFrame(Frames[0], 1);
        EXPECT_TRUE(PumpUntilPainted(1));
        return Frames;
    }
    // The polling thread's stand-in keeps at most this many pictures ahead of the window.
    bool WaitForPainted(size_t uPictures)
    {
        std::unique_lock<std::mutex> Lock(m_PaintLock);
        return m_Painted.wait_for(Lock, WAIT_LIMIT, [&] { return m_uPainted >= uPictures; });
    }
    // Plays the frames through the control from a polling-thread stand-in while this thread
    // paints, and checks that every frame was shown in order with its colour.
    void PlayAndCheck(const std::vector<std::vector<uint8_t>>& Frames)
    {
        std::thread Polling(
            [&]
            {
                for (size_t i = 0; i < Frames.size(); ++i)
                {
                    // Before frame i goes out, at least i - 4 pictures must have been painted.
                    // Frame 4 waits for none, frame 5 for one and frame 10 for six, so at most
                    // five frames are under way after a send. Without this the sender could run
                    // far ahead of the window, and pictures could be replaced before they were
                    // painted.
                    if (i >= 4 && !WaitForPainted(i - 4))
                        return;
                    SendFrame(Frames[i], 1000000u + i * 100000u);
                }
            });
        const bool bPainted = PumpUntilPainted(Frames.size());
        // The join comes before the assertion: leaving the method with the thread still joinable
        // would end the whole program. It also ends the thread's use of Frames and of the fixture.
        Polling.join();
        ASSERT_TRUE(bPainted) << m_Colours.size() << " of " << Frames.size() << " painted";
        for (size_t i = 0; i < Frames.size(); ++i)
            EXPECT_TRUE(test::IsNear(m_Colours[i], FrameColour(static_cast<int>(i)), COLOUR_TOLERANCE))
                << "frame " << i << ": " << m_Colours[i][0] << "," << m_Colours[i][1] << ","
                << m_Colours[i][2];
        // Colours alone would not show an extra feed or a repeated picture; the counters must
        // match the number of frames exactly. This holds only if nothing was sent before
        // PlayAndCheck.
        const SMediaStreamPlayerCounters Counters = GetCounters();
        EXPECT_EQ(Counters.m_uiFramesFed, Frames.size());
        EXPECT_EQ(Counters.m_uiPicturesShown, Frames.size());
        EXPECT_EQ(Counters.m_uiDecoderErrors, 0u);
    }

    CTVX_ActiveX_ControlCtrl* m_pControl = nullptr;
    CStatusSource m_Status;
    CWindow m_Site{nullptr, nullptr, SRect{0, 0, WINDOW_WIDTH, WINDOW_HEIGHT}};
    test::CTestDirectory m_Media;
    uint32_t m_uiSequence = 100;
    std::vector<SRgb> m_Colours;
    std::mutex m_PaintLock;
    std::condition_variable m_Painted;
    // Guarded by m_PaintLock; a copy of the length of m_Colours for the sending thread.
    size_t m_uPainted = 0;
};

// The two fields must agree: the encoder decides what the bytes are, while the code goes into the
// device's status, from which the player's codec is taken.
struct SCodecCase
{
    const char* szEncoder;
    int32_t iCode;
};

class LiveVideoCodecTest : public LiveVideoTest, public ::testing::WithParamInterface<SCodecCase>
{
};

TEST_P(LiveVideoCodecTest, TheFirstFrameMakesThePlayerAndEveryFrameIsShownInOrder)
{
    if (!test::HasProgram("ffmpeg") || !test::HasProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const auto Frames = MakeFrames(GetParam().szEncoder, 24);
    ASSERT_EQ(Frames.size(), 24u);
    m_Status.SetStatus(GetParam().iCode);
    ShowWindow();
    // A shown window and a known status are not enough for a player; it takes a frame. This check
    // must stay ahead of the first send.
    EXPECT_FALSE(m_pControl->GetVideoPlayer().Get());
    PlayAndCheck(Frames);
    EXPECT_FALSE(m_pControl->GetFitPlayer());
    EXPECT_EQ(m_pControl->GetRecordedFrameCount(), 24);
    EXPECT_EQ(m_pControl->GetLastRecordedFrameIndex(), 23);

    // The shown picture saved: a PNG of the window's size.
    const std::string sImage = m_Media / "shown.png";
    m_pControl->SaveImage(std::wstring(sImage.begin(), sImage.end()).c_str());
    int iExit = 0;
    const std::string sProbe = test::RunShell(
        "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + sImage + "'", &iExit);
    EXPECT_EQ(iExit, 0);
    // The saved picture is 200 by 150, as the window is, although the video is 320 by 240.
    EXPECT_EQ(sProbe, "png," + std::to_string(WINDOW_WIDTH) + "," + std::to_string(WINDOW_HEIGHT) + "\n");
}

// The last argument names the tests. It calls everything but H.264 HEVC, so a further codec needs
// a name of its own here, as GoogleTest requires the names within a suite to be unique.
INSTANTIATE_TEST_SUITE_P(Codecs, LiveVideoCodecTest,
                         ::testing::Values(SCodecCase{"libx264", CODEC_H264},
                                           SCodecCase{"libx265", CODEC_HEVC}),
                         [](const ::testing::TestParamInfo<SCodecCase>& Info)
                         { return std::string(Info.param.iCode == CODEC_H264 ? "H264" : "HEVC"); });

// With a key frame every three, frames 0 and 3 are key frames. Frames 0 and 1 meet no usable
// codec, frame 2 makes the player but cannot be decoded on its own, and frame 3 gives the first
// picture. The count ends at 4 because those four were counted and the three refused ones in
// between were not.
TEST_F(LiveVideoTest, APlayerThatCannotBeMadeYetIsMadeWithALaterFrame)
{
    if (!test::HasProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const auto Frames = MakeFrames("libx264", 6, 3);
    ASSERT_EQ(Frames.size(), 6u);
    ShowWindow();
    // No status of the device yet, then a codec the player does not decode: no player, the
    // frames still count.
    SendFrame(Frames[0], 1);
    EXPECT_FALSE(m_pControl->GetVideoPlayer().Get());
    m_Status.SetStatus(CODEC_JPEG);
    SendFrame(Frames[1], 2);
    EXPECT_FALSE(m_pControl->GetVideoPlayer().Get());
    EXPECT_EQ(m_pControl->GetRecordedFrameCount(), 2);
    // Frames of another device, another channel or audio do nothing.
    m_Status.SetStatus(CODEC_H264);
    // Three sends that must leave the count at 2: one with media type 2, one for channel 1 and one
    // while the device is marked not ready.
    SendFrame(Frames[3], 3, 2);
    SendFrame(Frames[3], 3, 1, 1);
    m_pControl->SetDeviceReady(false);
    SendFrame(Frames[3], 3);
    m_pControl->SetDeviceReady(true);
    EXPECT_EQ(m_pControl->GetRecordedFrameCount(), 2);
    EXPECT_FALSE(m_pControl->GetVideoPlayer().Get());
    // Now the player is made; it shows from the next key frame on.
    SendFrame(Frames[2], 4);
    ASSERT_TRUE(m_pControl->GetVideoPlayer().Get());
    EXPECT_EQ(GetCounters().m_uiPicturesDecoded, 0u);
    SendFrame(Frames[3], 5);
    ASSERT_TRUE(PumpUntilPainted(1));
    EXPECT_TRUE(test::IsNear(m_Colours[0], FrameColour(3), COLOUR_TOLERANCE));
    EXPECT_EQ(m_pControl->GetRecordedFrameCount(), 4);
}

// Frames 0 and 4 are the key frames. Frame 1 comes in playback mode and is not fed; frame 2 is fed
// after the flush but has lost its references, so the number of decoded pictures stays at 1; frame
// 4 becomes the second picture. The count still reaches 4, for frames 0, 1, 2 and 4.
TEST_F(LiveVideoTest, ReturningToLiveFlushesAndResumesTheSharedPlayer)
{
    if (!test::HasProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const auto Frames = ShowFirstFrame(8, 4);
    ASSERT_EQ(m_Colours.size(), 1u);
    // Held for the whole test, so the last comparison can tell that the control kept this same
    // player and did not make a second one.
    CStickyPtr<IMediaStreamPlayer> Player = m_pControl->GetVideoPlayer().Get();
    ASSERT_TRUE(Player);

    // Playback mode: frames are neither fed nor shown (they are still counted).
    m_pControl->SetMode(2);
    Player->Pause();
    SendFrame(Frames[1], 2);
    EXPECT_EQ(GetCounters().m_uiFramesFed, 1u);
    // Back to live: the paused player is flushed and resumed with the next frame.
    m_pControl->SetMode(1);
    // No playback thread runs in this test, so the test itself pauses the player and sets the mark
    // that tells the live path to flush and resume.
    m_pControl->SetResumePending(true);
    SendFrame(Frames[2], 3);
    EXPECT_FALSE(m_pControl->IsResumePending());
    EXPECT_EQ(GetCounters().m_uiPicturesDecoded, 1u) << "frame 2 refers to what the flush dropped";
    SendFrame(Frames[4], 5);
    ASSERT_TRUE(PumpUntilPainted(2));
    EXPECT_TRUE(test::IsNear(m_Colours[1], FrameColour(4), COLOUR_TOLERANCE));
    EXPECT_EQ(Player.Get(), m_pControl->GetVideoPlayer().Get().Get());
    EXPECT_EQ(m_pControl->GetRecordedFrameCount(), 4);
}

// The live path sets the shared player up for live whenever the playback side may have set it up
// its own way: a player the playback thread made (H.264, its file's pace, no live option) gets the
// live option, no pace and the device's codec before its first live frame, and again, with the
// new device's codec, after a playback.
TEST_F(LiveVideoTest, LiveFramesGoToAPlayerSetUpForLiveAfterPlayback)
{
    CStickyPtr<test::CRecordingPlayerObject> Player(new test::CRecordingPlayerObject());
    ASSERT_EQ(Player.Get(), m_pControl->GetVideoPlayer().SetIfNone(Player.Get()).Get());
    ShowWindow();
    // Empties the record of calls, so that anything noted while the window was shown does not
    // count towards the first frame.
    Player->Take();
    const std::vector<uint8_t> Frame = {'f', 'r', 'a', 'm', 'e'};
    // Takes the whole record and keeps what came before the first feed; later calls are dropped.
    // The \"no feed\" entry keeps a frame that never reached the player apart from one that was
    // fed without any set-up, which gives an empty list.
    auto CallsBeforeTheFeed = [&]()
    {
        std::vector<std::string> Calls = Player->Take();
        std::vector<std::string> Before;
        for (const std::string& Call : Calls)
        {
            if (Call.rfind("Feed", 0) == 0)
                return Before;
            Before.push_back(Call);
        }
        return std::vector<std::string>{"no feed"};
    };
    m_Status.SetStatus(CODEC_H264);
    SendFrame(Frame, 1);
    EXPECT_EQ((std::vector<std::string>{"SetOption 1", "SetFrameRate 0", "SetCodec H264", "Flush"}),
              CallsBeforeTheFeed());
    SendFrame(Frame, 2);
    // The set-up is done once, not for each frame: a second frame in the same live spell is fed
    // straight away.
    EXPECT_EQ(std::vector<std::string>{}, CallsBeforeTheFeed());

    // Playback mode and back, now with an HEVC camera: the playback thread hands the player over.
    SVariant Result;
    ASSERT_EQ(S_OK, test::CallDispatch(m_pControl, 40, DISPATCH_METHOD, {}, Result));
    m_Status.SetStatus(CODEC_HEVC);
    ASSERT_EQ(S_OK, test::CallDispatch(m_pControl, 39, DISPATCH_METHOD, {}, Result));
    // The hand-over happens on the playback thread, so it has to be waited for. The record is
    // emptied only afterwards; otherwise that thread's own calls would appear among those of the
    // live frame. Resume is expected this time because the player was handed over from playback.
    ASSERT_TRUE(test::EventuallyWithin([&] { return m_pControl->IsResumePending(); }, 60));
    Player->Take();
    SendFrame(Frame, 3);
    EXPECT_EQ((std::vector<std::string>{"SetOption 1", "SetFrameRate 0", "SetCodec HEVC", "Flush", "Resume"}),
              CallsBeforeTheFeed());
    m_pControl->GetVideoPlayer().Take();
}

// Minus one is the answer for an unknown latency. The first check has no player; the picture shown
// next removes that reason, so the later checks see a live player. The play state goes back to 2
// before the mode changes, so the playback check is not covered by the pause.
TEST_F(LiveVideoTest, VideoLatencyIsUnknownWithoutPlayerLivePlayingOrSynchronisedClock)
{
    if (!test::HasProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    EXPECT_EQ(m_pControl->CalculateVideoLatency(), -1) << "no player";
    ShowFirstFrame(1, 0);
    ASSERT_EQ(m_Colours.size(), 1u);
    // The device is not known to the engine, so its clock is not synchronised.
    EXPECT_EQ(m_pControl->CalculateVideoLatency(), -1);
    m_pControl->SetPlayState(1);
    EXPECT_EQ(m_pControl->CalculateVideoLatency(), -1) << "paused";
    m_pControl->SetPlayState(2);
    m_pControl->SetMode(2);
    EXPECT_EQ(m_pControl->CalculateVideoLatency(), -1) << "playback";
}

TEST_F(LiveVideoTest, RandomFramesAreCountedAndTheNextKeyFrameIsShown)
{
    if (!test::HasProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const auto Frames = ShowFirstFrame(8, 4);
    ASSERT_EQ(m_Colours.size(), 1u);
    // The fixed seed gives the same noise in every run, so a failure can be repeated.
    std::mt19937 Random(27);
    // The sizes lie around the fragment size: 3, 199 and 200 bytes make one packet, 201 makes two
    // and 20000 makes a hundred.
    for (const size_t uSize : {3u, 199u, 200u, 201u, 20000u})
    {
        std::vector<uint8_t> Noise(uSize);
        for (auto& byValue : Noise)
            byValue = static_cast<uint8_t>(Random());
        SendFrame(Noise, 50);
    }
    EXPECT_GT(GetCounters().m_uiDecoderErrors, 0u);
    for (size_t i = 1; i < Frames.size(); ++i)
        SendFrame(Frames[i], 100 + i);
    // The noise leaves the decoder without usable references, so frames 1 to 3 give no picture and
    // showing starts again at key frame 4. With the first picture, frames 4 to 7 make five; colour
    // n belongs to frame 3 + n, so colour 1 is frame 4.
    ASSERT_TRUE(PumpUntilPainted(1 + 4));
    for (size_t n = 1; n < m_Colours.size(); ++n)
        EXPECT_TRUE(test::IsNear(m_Colours[n], FrameColour(static_cast<int>(3 + n)), COLOUR_TOLERANCE)) << n;
}

// ---- Local recording ----

std::wstring ToWide(const std::string& Text)
{
    return std::wstring(Text.begin(), Text.end());
}

bool FileExists(const std::string& sPath)
{
    return ::access(sPath.c_str(), F_OK) == 0;
}

// The values wrap at 256: with seed 100 the bytes are 100, 107 and so on, and byte 23 is 261 - 256
// = 5. The seed makes blocks of equal size differ.
std::vector<uint8_t> MakeBytes(size_t uSize, uint8_t bySeed)
{
    std::vector<uint8_t> Bytes(uSize);
    for (size_t i = 0; i < uSize; ++i)
        Bytes[i] = static_cast<uint8_t>(bySeed + i * 7);
    return Bytes;
}

// The index read by Python's struct, as "<kind>:<offset>" words.
std::string ReadIndexWithPython(const test::CTestDirectory& Directory, const std::string& sIndex)
{
    const std::string sScript = Directory / "index.py";
    const std::string sCode =
        "import struct, sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "assert len(data) % 5 == 0, len(data)\n"
        "print(' '.join('%d:%d' % struct.unpack('<BI', data[i:i + 5]) for i in range(0, "
        "len(data), 5)))\n";
    test::WriteFileBytes(sScript, sCode.data(), sCode.size());
    return test::RunShell("python3 '" + sScript + "' '" + sIndex + "'");
}

// The description's children as "name=text" lines (attributes of the channels as name@attr=value).
std::string ReadDescriptionWithPython(const test::CTestDirectory& Directory, const std::string& sDescription)
{
    const std::string sScript = Directory / "mfd.py";
    const std::string sCode = "import sys, xml.etree.ElementTree as ET\n"
                              "root = ET.parse(sys.argv[1]).getroot()\n"
                              "def name(tag): return tag.split('}')[1]\n"
                              "print(name(root.tag))\n"
                              "for child in root:\n"
                              "    text = (child.text or '').strip()\n"
                              "    if name(child.tag) == 'StartingTime': text = len(text)\n"
                              "    print('%s=%s' % (name(child.tag), text))\n"
                              "    for key, value in sorted(child.attrib.items()): print('%s@%s=%s' % "
                              "(name(child.tag), name(key), value))\n";
    test::WriteFileBytes(sScript, sCode.data(), sCode.size());
    return test::RunShell("python3 '" + sScript + "' '" + sDescription + "'");
}

TEST_F(LiveVideoTest, RecordsTheShownFramesWithTheirIndexAndDescription)
{
    if (!test::HasProgram("ffmpeg") || !test::HasProgram("ffprobe") || !test::HasProgram("xmllint"))
        GTEST_SKIP() << "ffmpeg or xmllint is not installed";
    const auto Frames = MakeFrames("libx264", 10, 5);
    ASSERT_EQ(Frames.size(), 10u);
    m_Status.SetStatus(CODEC_H264);
    ShowWindow();
    // Sent before the recording starts, so that the count is already above zero and the checks
    // below show that a new file name sets it back to 0 and the last index to -1.
    SendFrame(Frames[0], 1);
    const std::string sData = m_Media / "cam.h264";
    m_pControl->SetOutputMediaFileName(ToWide(sData).c_str());
    EXPECT_TRUE(m_pControl->IsRecording());
    EXPECT_TRUE(m_pControl->IsDescriptionWritten());
    EXPECT_EQ(m_pControl->GetRecordedFrameCount(), 0);
    EXPECT_EQ(m_pControl->GetLastRecordedFrameIndex(), -1);
    std::vector<uint8_t> Expected;
    std::string sOffsets;
    for (size_t i = 0; i < Frames.size(); ++i)
    {
        // An index entry holds where its frame starts in the data file, so the offset is taken
        // before the frame's bytes are added: the first is 0, the second the size of frame 0.
        sOffsets += (i > 0 ? " 1:" : "1:") + std::to_string(Expected.size());
        Expected.insert(Expected.end(), Frames[i].begin(), Frames[i].end());
        SendFrame(Frames[i], 10 + i);
    }
    EXPECT_EQ(m_pControl->GetRecordedFrameCount(), 10);
    EXPECT_EQ(m_pControl->GetLastRecordedFrameIndex(), 9);
    // A null name ends the recording. The files are read only after this, when they are complete.
    m_pControl->SetOutputMediaFileName(nullptr);
    EXPECT_FALSE(m_pControl->IsRecording());
    EXPECT_EQ(m_pControl->GetOutputMediaFileName(), L"");

    EXPECT_EQ(test::ReadFileBytes(sData), Expected);
    int iExit = 0;
    EXPECT_EQ(test::RunShell(
                  "ffprobe -v error -f h264 -count_frames -show_entries stream=nb_read_frames,width,height "
                  "-of csv=p=0 '" +
                      sData + "'",
                  &iExit),
              "320,240,10\n");
    EXPECT_EQ(ReadIndexWithPython(m_Media, m_Media / "cam.index"), sOffsets + "\n");
    const std::string sDescription = m_Media / "cam.mfd";
    EXPECT_EQ(test::RunShell("xmllint --noout '" + sDescription + "'", &iExit), "");
    EXPECT_EQ(iExit, 0);
    EXPECT_EQ(ReadDescriptionWithPython(m_Media, sDescription), "MediaFileDescription\n"
                                                                "MediaFileExtension=.h264\n"
                                                                "StartingTime=19\n"
                                                                "VideoChannel=\n"
                                                                "VideoChannel@Index=0\n"
                                                                "VideoChannel@Rotation=0\n"
                                                                "MediaFileType=Video File\n");
    EXPECT_NE(test::RunShell("grep -c 'tvx:CompressionAlgorithm>H264<' '" + sDescription + "'"), "0\n");
}

TEST_F(LiveVideoTest, RecordingFilesFollowTheNameAndTheFrameSizes)
{
    // Mode 0: nothing is shown, every frame of the channel is recorded.
    m_pControl->SetMode(0);
    m_Status.SetStatus(CODEC_H264);
    struct SCase
    {
        const char* szName;
        const char* szIndex; // empty: no companions
        const char* szDescription;
    };
    // Companion files are made when the last part of the path has an extension. The dot in rec.d
    // does not count, whether a slash or a backslash follows it, and in cam.x.bin only the last
    // extension is replaced.
    const SCase Cases[] = {
        {"cam.h264", "cam.index", "cam.mfd"},
        {"cam", "", ""},
        {"rec.d/cam", "", ""},
        {"rec.d\\cam", "", ""},
        {"rec.d/cam.x.bin", "rec.d/cam.x.index", "rec.d/cam.x.mfd"},
    };
    ASSERT_EQ(0, ::mkdir((m_Media / "rec.d").c_str(), 0700));
    for (const SCase& Case : Cases)
    {
        const std::string sData = m_Media / Case.szName;
        m_pControl->SetOutputMediaFileName(ToWide(sData).c_str());
        ASSERT_TRUE(m_pControl->IsRecording()) << Case.szName;
        for (const size_t uSize : {100u, 50u, 70u})
            SendFrame(MakeBytes(uSize, static_cast<uint8_t>(uSize)), 1);
        m_pControl->SetOutputMediaFileName(L"");
        EXPECT_EQ(test::ReadFileBytes(sData).size(), 220u) << Case.szName;
        if (*Case.szIndex == '\0')
        {
            // Searches the whole directory, so it relies on the earlier cases having removed their
            // companions at the end of the loop.
            EXPECT_EQ(test::RunShell("find '" + m_Media / "" + "' -name '*.index' -o -name '*.mfd'"), "")
                << Case.szName;
            continue;
        }
        const std::vector<uint8_t> Index = test::ReadFileBytes(m_Media / Case.szIndex);
        // Frames of 100, 50 and 70 bytes start at 0, 100 and 150, and the data file ends at 220.
        EXPECT_EQ(Index, (std::vector<uint8_t>{1, 0, 0, 0, 0, 1, 100, 0, 0, 0, 1, 150, 0, 0, 0}))
            << Case.szName;
        EXPECT_TRUE(FileExists(m_Media / Case.szDescription)) << Case.szName;
        std::remove((m_Media / Case.szIndex).c_str());
        std::remove((m_Media / Case.szDescription).c_str());
    }
    // Three, not fifteen: each new name starts the count again, and ending a recording leaves it
    // as it was.
    EXPECT_EQ(m_pControl->GetRecordedFrameCount(), 3);
    EXPECT_FALSE(m_pControl->GetVideoPlayer().Get());
}

TEST_F(LiveVideoTest, VideoInPlaybackModeIsRecordedButNotShown)
{
    m_Status.SetStatus(CODEC_H264);
    ShowWindow();
    m_pControl->SetMode(2);
    const std::string sData = m_Media / "playback.h264";
    m_pControl->SetOutputMediaFileName(ToWide(sData).c_str());
    SendFrame(MakeBytes(300, 1), 1);
    SendFrame(MakeBytes(10, 2), 2);
    // A new name ends the running recording and starts afresh.
    const std::string sSecond = m_Media / "second.h264";
    // No end is asked for in between. The first file must still be whole, 300 + 10 = 310 bytes,
    // and the second has its own index, starting again at offset 0.
    m_pControl->SetOutputMediaFileName(ToWide(sSecond).c_str());
    EXPECT_EQ(m_pControl->GetRecordedFrameCount(), 0);
    SendFrame(MakeBytes(20, 3), 3);
    m_pControl->SetOutputMediaFileName(nullptr);
    EXPECT_EQ(test::ReadFileBytes(sData).size(), 310u);
    EXPECT_EQ(test::ReadFileBytes(sSecond), MakeBytes(20, 3));
    EXPECT_EQ(test::ReadFileBytes(m_Media / "second.index"), (std::vector<uint8_t>{1, 0, 0, 0, 0}));
    EXPECT_EQ(m_pControl->GetRecordedFrameCount(), 1);
    EXPECT_FALSE(m_pControl->GetVideoPlayer().Get());

    // A name that cannot be opened records nothing.
    m_pControl->SetOutputMediaFileName(ToWide(m_Media / "missing/cam.h264").c_str());
    EXPECT_FALSE(m_pControl->IsRecording());
    SendFrame(MakeBytes(20, 4), 4);
    EXPECT_FALSE(FileExists(m_Media / "missing"));
}

// An index of -1 leaves that kind of channel out. The description is written as soon as the file
// name is set, so no frame is sent here. Audio comes before video in the expected order, and the
// file type follows from which of the two are present.
TEST_F(LiveVideoTest, TheDescriptionNamesTheRecordedChannels)
{
    struct SCase
    {
        int32_t iAudio;
        int32_t iVideo;
        const char* szChildren;
        const char* szType;
    };
    const SCase Cases[] = {
        {-1, 0, "MediaFileExtension StartingTime VideoChannel MediaFileType", "Video File"},
        {0, -1, "MediaFileExtension StartingTime AudioChannel MediaFileType", "Audio File"},
        {0, 0, "MediaFileExtension StartingTime AudioChannel VideoChannel MediaFileType", "Mixed File"},
        {-1, -1, "MediaFileExtension StartingTime MediaFileType", "Undefined"},
    };
    m_Status.SetStatus(CODEC_HEVC);
    int iCase = 0;
    for (const SCase& Case : Cases)
    {
        m_pControl->SetAudioChannelIndex(Case.iAudio);
        m_pControl->SetVideoChannelIndex(Case.iVideo);
        const std::string sBase = m_Media / ("case" + std::to_string(iCase++)).c_str();
        m_pControl->SetOutputMediaFileName(ToWide(sBase + ".hevc").c_str());
        ASSERT_TRUE(m_pControl->IsDescriptionWritten()) << sBase;
        const std::string sScript = m_Media / "children.py";
        const std::string sCode = "import sys, xml.etree.ElementTree as ET\n"
                                  "root = ET.parse(sys.argv[1]).getroot()\n"
                                  "assert root.tag == '{urn:talvex:tvx}MediaFileDescription', root.tag\n"
                                  "print(' '.join(c.tag.split('}')[1] for c in root))\n"
                                  "print(root.find('{urn:talvex:tvx}MediaFileType').text)\n";
        test::WriteFileBytes(sScript, sCode.data(), sCode.size());
        EXPECT_EQ(test::RunShell("python3 '" + sScript + "' '" + sBase + ".mfd'"),
                  std::string(Case.szChildren) + "\n" + Case.szType + "\n");
    }
    // A channel the status lacks, or no status at all: no description, until a retry finds one.
    m_pControl->SetAudioChannelIndex(3);
    m_pControl->SetOutputMediaFileName(ToWide(m_Media / "lacking.hevc").c_str());
    EXPECT_FALSE(m_pControl->IsDescriptionWritten());
    EXPECT_FALSE(FileExists(m_Media / "lacking.mfd"));
    m_pControl->SetAudioChannelIndex(-1);
    EXPECT_TRUE(m_pControl->RetryMediaFileDescription());
    EXPECT_TRUE(FileExists(m_Media / "lacking.mfd"));
}

// An index offset has only 32 bits, so an indexed recording has to stop at a limit; the test
// lowers it to 250 to reach it with small frames. The last frame of 10 bytes would still fit after
// 220, but it is not written, because the recording has already ended. All five frames are counted
// all the same.
TEST_F(LiveVideoTest, AnIndexedRecordingEndsBeforeItsOffsetsWouldLie)
{
    m_pControl->SetMode(0);
    m_pControl->SetIndexedRecordingLimit(250);
    const std::string sData = m_Media / "limit.h264";
    m_pControl->SetOutputMediaFileName(ToWide(sData).c_str());
    for (const size_t uSize : {100u, 50u, 70u, 40u, 10u})
        SendFrame(MakeBytes(uSize, 9), 1);
    // 220 + 40 would pass 250: the recording ended whole at 220 bytes and three records.
    EXPECT_FALSE(m_pControl->IsRecording());
    EXPECT_EQ(test::ReadFileBytes(sData).size(), 220u);
    EXPECT_EQ(test::ReadFileBytes(m_Media / "limit.index"),
              (std::vector<uint8_t>{1, 0, 0, 0, 0, 1, 100, 0, 0, 0, 1, 150, 0, 0, 0}));
    EXPECT_EQ(m_pControl->GetRecordedFrameCount(), 5);

    // Without an index there are no offsets to protect.
    const std::string sPlain = m_Media / "plain";
    m_pControl->SetOutputMediaFileName(ToWide(sPlain).c_str());
    for (const size_t uSize : {100u, 50u, 70u, 40u, 10u})
        SendFrame(MakeBytes(uSize, 9), 1);
    EXPECT_TRUE(m_pControl->IsRecording());
    m_pControl->SetOutputMediaFileName(L"");
    // All five frames, 270 bytes, are past the same limit of 250, which does not apply to a name
    // without an extension.
    EXPECT_EQ(test::ReadFileBytes(sPlain).size(), 270u);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
