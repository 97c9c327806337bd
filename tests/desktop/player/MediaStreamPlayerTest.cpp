/*
 * Feeds coloured test videos to the media stream player and checks which pictures reach a window,
 * in what order and with what times. A video is encoded by ffmpeg and split into one buffer per
 * frame; Feed hands these to the player, and CPlayerWindow paints on WM_PAINT and notes the mean
 * colour and the time. Painting happens on the test's own thread, so a test must pump messages
 * before it can expect a picture. The codec is set, the window attached and the player started
 * before frames go in, and teardown stops the player before closing it.
 */
#include "desktop/player/MediaStreamPlayerInterfaces.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/ui/Window.h"
#include "foundation/StickyPtr.h"
#include "tests/desktop/VideoTestSupport.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::FrameColour;
using test::SRgb;

constexpr int VIDEO_WIDTH = 320;
constexpr int VIDEO_HEIGHT = 240;
// Half the video's size in both directions, so a correct picture must have been scaled and keeps
// its 4:3 shape.
constexpr int WINDOW_WIDTH = 160;
constexpr int WINDOW_HEIGHT = 120;
// Lossy coding and the conversion to RGB may shift a colour slightly, so colours are compared with
// a margin.
constexpr int COLOUR_TOLERANCE = 12;
// Generous: the machine may be loaded; a passing run never waits this long.
constexpr auto PUMP_LIMIT = std::chrono::seconds(60);

// The window's owner: paints the player on WM_PAINT and notes the colour of each new picture.
class CPlayerWindow final : public IWindowMessageHandler
{
public:
    explicit CPlayerWindow(IMediaStreamPlayer* pPlayer)
        : m_pPlayer(pPlayer)
        , m_Window(this, nullptr, SRect{0, 0, WINDOW_WIDTH, WINDOW_HEIGHT})
    {
    }
    intptr_t HandleWindowMessage(CWindow& Window, uint32_t uiMessage, uintptr_t, uintptr_t) override
    {
        if (uiMessage != WM_PAINT)
            return 0;
        // PaintWindow can also succeed when it repaints a picture already seen. Only a raised
        // counter marks a new one; without this check a repaint would add a second entry and shift
        // the indexes the tests rely on.
        const uint64_t uiBefore = m_pPlayer->GetCounters().m_uiPicturesPainted;
        uint64_t ui64Time = 0;
        if (m_pPlayer->PaintWindow(Window, &ui64Time) &&
            m_pPlayer->GetCounters().m_uiPicturesPainted != uiBefore)
        {
            // Leaves out a border of 8 pixels, so that blending at the edges does not affect the
            // mean; columns 8 to 152 and rows 8 to 112 bound the area.
            m_Colours.push_back(test::MeanColour(Window.GetSurface(), WINDOW_WIDTH, 8, 8, WINDOW_WIDTH - 8,
                                                 WINDOW_HEIGHT - 8));
            m_Times.push_back(ui64Time);
        }
        return 0;
    }
    // Handles this thread's messages until uPainted pictures were painted; false at the limit.
    bool PumpUntilPainted(size_t uPainted)
    {
        // Compares with >=, because more pictures than asked for may already have been painted.
        return test::PumpMessagesUntil([&] { return m_Colours.size() >= uPainted; }, [] {});
    }
    bool Attach()
    {
        return m_pPlayer->AttachToWindow(m_Window.GetHandle(), 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT);
    }

    // Borrowed from the fixture. It is declared before m_Window and so is already set when the
    // window is made with this object as its handler.
    IMediaStreamPlayer* m_pPlayer;
    CWindow m_Window;
    // Grows together with m_Times: entry n of both belongs to the nth newly painted picture.
    std::vector<SRgb> m_Colours;
    std::vector<uint64_t> m_Times;
};

// One codec under test: szCodec is the name given to the player, szEncoder the one given to
// ffmpeg, and bHevc selects how the stream is split into frames.
struct SCodecCase
{
    const char* szCodec;
    const char* szEncoder;
    bool bHevc;
};

class MediaStreamPlayerTest : public ::testing::TestWithParam<SCodecCase>
{
protected:
    // More frames than the queue holds.
    static constexpr int FRAMES_FOR_QUEUE = IMediaStreamPlayer::MAX_QUEUED_FRAMES + 4;

    void SetUp() override
    {
        // A skip leaves m_Player empty, and GoogleTest still calls TearDown, which is why that
        // method tests the pointer.
        if (!test::HasProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
        Init();
        m_Player = CreateMediaStreamPlayer();
        ASSERT_TRUE(m_Player);
    }
    // The codec of the case, the window attached and the showing started.
    bool Begin(CPlayerWindow& Window)
    {
        // The order matters, and the chain stops at the first step that fails, so a player without
        // codec or window is never started.
        return m_Player->SetCodec(0, GetParam().szCodec) && Window.Attach() && m_Player->Start();
    }
    std::vector<std::vector<uint8_t>> MakeFrames(int iFrames, int iKeyInterval = 0)
    {
        std::string sError;
        const std::vector<uint8_t> Stream = test::MakeColourVideo(
            m_Directory, GetParam().szEncoder, iFrames, VIDEO_WIDTH, VIDEO_HEIGHT, 10, &sError, iKeyInterval);
        // ASSERT macros need a void function, so failures here do not end the test. Callers
        // therefore assert the number of frames again before they index the result.
        EXPECT_FALSE(Stream.empty()) << sError;
        std::vector<std::vector<uint8_t>> Frames = test::SplitAccessUnits(Stream, GetParam().bHevc);
        EXPECT_EQ(Frames.size(), static_cast<size_t>(iFrames));
        return Frames;
    }
    void TearDown() override
    {
        if (m_Player)
        {
            m_Player->Stop();
            m_Player->Close();
        }
    }

    test::CTestDirectory m_Directory;
    CStickyPtr<IMediaStreamPlayer> m_Player;
};

TEST_P(MediaStreamPlayerTest, ShowsEveryFrameInOrderScaledToTheWindow)
{
    constexpr int FRAMES = 12;
    const auto Frames = MakeFrames(FRAMES);
    ASSERT_EQ(Frames.size(), static_cast<size_t>(FRAMES));
    CPlayerWindow Window(m_Player.Get());
    m_Player->SetOption(1);
    ASSERT_TRUE(Begin(Window));
    EXPECT_EQ(m_Player->GetShownFrameTime(), 0u);
    // Waits for each picture before feeding the next, so the queue cannot fill up and no frame is
    // dropped, although the live option is on.
    for (int i = 0; i < FRAMES; ++i)
    {
        EXPECT_TRUE(m_Player->Feed(Frames[static_cast<size_t>(i)].data(),
                                   static_cast<int32_t>(Frames[static_cast<size_t>(i)].size()), 0x3,
                                   1000000u + static_cast<uint64_t>(i) * 100000u));
        ASSERT_TRUE(Window.PumpUntilPainted(static_cast<size_t>(i) + 1)) << "frame " << i;
    }
    for (int i = 0; i < FRAMES; ++i)
    {
        const SRgb Seen = Window.m_Colours[static_cast<size_t>(i)];
        EXPECT_TRUE(test::IsNear(Seen, FrameColour(i), COLOUR_TOLERANCE))
            << "frame " << i << ": " << Seen[0] << "," << Seen[1] << "," << Seen[2];
        EXPECT_EQ(Window.m_Times[static_cast<size_t>(i)], 1000000u + static_cast<uint64_t>(i) * 100000u);
    }
    // Equal counts mean that no picture was lost on the way from Feed to the window. The last time
    // is 1000000 + 11 * 100000 = 2100000.
    const SMediaStreamPlayerCounters Counters = m_Player->GetCounters();
    EXPECT_EQ(Counters.m_uiFramesFed, static_cast<uint64_t>(FRAMES));
    EXPECT_EQ(Counters.m_uiPicturesShown, static_cast<uint64_t>(FRAMES));
    EXPECT_EQ(Counters.m_uiPicturesPainted, static_cast<uint64_t>(FRAMES));
    EXPECT_EQ(Counters.m_uiDecoderErrors, 0u);
    EXPECT_EQ(m_Player->GetShownFrameTime(), 1000000u + (FRAMES - 1) * 100000u);
}

TEST_P(MediaStreamPlayerTest, SavesTheShownPictureAsPngOfTheWindowSize)
{
    const auto Frames = MakeFrames(2);
    ASSERT_EQ(Frames.size(), 2u);
    CPlayerWindow Window(m_Player.Get());
    const std::string sImage = m_Directory / "shown.png";
    // Turns each byte into one wide character, so the path must be plain ASCII.
    const std::wstring wsImage(sImage.begin(), sImage.end());
    EXPECT_FALSE(m_Player->SaveImage(wsImage.c_str())) << "nothing shown yet";
    ASSERT_TRUE(Begin(Window));
    ASSERT_TRUE(m_Player->Feed(Frames[0].data(), static_cast<int32_t>(Frames[0].size()), 0x3, 5));
    ASSERT_TRUE(Window.PumpUntilPainted(1));
    ASSERT_TRUE(m_Player->SaveImage(wsImage.c_str()));
    int iExit = 0;
    const std::string sProbe = test::RunShell("ffprobe -v error -show_entries stream=codec_name,width,height "
                                              "-of csv=p=0 '" +
                                                  sImage + "'",
                                              &iExit);
    EXPECT_EQ(iExit, 0);
    // The saved picture has the window's 160 by 120 pixels, not the video's 320 by 240.
    EXPECT_EQ(sProbe, "png,160,120\n");
    // The folder in this path does not exist, so the file cannot be created.
    EXPECT_FALSE(m_Player->SaveImage((wsImage + L".missing/x.png").c_str()));
}

TEST_P(MediaStreamPlayerTest, RandomBytesAreCountedAndTheNextKeyFrameIsShown)
{
    constexpr int FRAMES = 15;
    // Frames 0, 5 and 10 are key frames.
    constexpr int KEY_INTERVAL = 5;
    const auto Frames = MakeFrames(FRAMES, KEY_INTERVAL);
    ASSERT_EQ(Frames.size(), static_cast<size_t>(FRAMES));
    CPlayerWindow Window(m_Player.Get());
    ASSERT_TRUE(Begin(Window));
    // Frame i carries the time i + 1, which the checks at the end use to tell the frames apart.
    auto FeedFrame = [this, &Frames](int i)
    {
        return m_Player->Feed(Frames[static_cast<size_t>(i)].data(),
                              static_cast<int32_t>(Frames[static_cast<size_t>(i)].size()), 0x3,
                              static_cast<uint64_t>(i) + 1);
    };
    // Shows frames 0 to 2 first, so the noise arrives in the middle of a group whose later frames
    // depend on earlier ones.
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(FeedFrame(i));
        ASSERT_TRUE(Window.PumpUntilPainted(static_cast<size_t>(i) + 1));
    }
    std::mt19937 Random(30);
    // Sizes run from a single byte to 64 KiB, and the fixed seed repeats the same noise in each
    // run.
    for (const size_t uSize : {1u, 7u, 100u, 4000u, 65536u})
    {
        std::vector<uint8_t> Noise(uSize);
        for (auto& byValue : Noise)
            byValue = static_cast<uint8_t>(Random());
        EXPECT_FALSE(m_Player->Feed(Noise.data(), static_cast<int32_t>(Noise.size()), 0x3, 999));
    }
    EXPECT_GT(m_Player->GetCounters().m_uiDecoderErrors, 0u);
    // Frames 3 and 4 refer to pictures the noise may have spoilt: not shown; frame 5 is a key frame.
    for (int i = 3; i < FRAMES; ++i)
        EXPECT_EQ(FeedFrame(i), i >= KEY_INTERVAL) << "frame " << i;
    // Three pictures from before the noise and frames 5 to 14 make 3 + 15 - 5 = 13. Entry 3 must
    // then have the time 5 + 0 + 1 = 6, and entry 12 the time 5 + 9 + 1 = 15.
    ASSERT_TRUE(Window.PumpUntilPainted(3 + FRAMES - KEY_INTERVAL));
    for (size_t n = 3; n < Window.m_Colours.size(); ++n)
        EXPECT_EQ(Window.m_Times[n], KEY_INTERVAL + (n - 3) + 1);
    EXPECT_TRUE(test::IsNear(Window.m_Colours[3], FrameColour(KEY_INTERVAL), COLOUR_TOLERANCE));
}

TEST_P(MediaStreamPlayerTest, PauseHoldsTheQueueAndFlushEmptiesIt)
{
    constexpr int FRAMES = MediaStreamPlayerTest::FRAMES_FOR_QUEUE;
    // An interval of 8 puts key frames at 0, 8 and 16. Frame 16 is fed below, so MAX_QUEUED_FRAMES
    // must stay at 13 or more for that index to exist.
    const auto Frames = MakeFrames(FRAMES, 8);
    ASSERT_EQ(Frames.size(), static_cast<size_t>(FRAMES));
    CPlayerWindow Window(m_Player.Get());
    ASSERT_TRUE(Begin(Window));
    // Paused before the first frame, so nothing leaves the queue and its level can be compared
    // exactly.
    m_Player->Pause();
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(m_Player->Feed(Frames[static_cast<size_t>(i)].data(),
                                   static_cast<int32_t>(Frames[static_cast<size_t>(i)].size()), 0, 0));
    EXPECT_DOUBLE_EQ(m_Player->GetLevel(), 4.0 / IMediaStreamPlayer::MAX_QUEUED_FRAMES);
    EXPECT_EQ(m_Player->GetCounters().m_uiPicturesShown, 0u);

    // Without the live option a full queue refuses the new picture; the level stays at 1.
    for (int i = 4; i < FRAMES; ++i)
        m_Player->Feed(Frames[static_cast<size_t>(i)].data(),
                       static_cast<int32_t>(Frames[static_cast<size_t>(i)].size()), 0,
                       static_cast<uint64_t>(i));
    EXPECT_DOUBLE_EQ(m_Player->GetLevel(), 1.0);
    // The queue is four pictures smaller than the number of frames, so exactly four are dropped.
    EXPECT_EQ(m_Player->GetCounters().m_uiPicturesDropped,
              static_cast<uint64_t>(FRAMES - IMediaStreamPlayer::MAX_QUEUED_FRAMES));

    m_Player->Flush();
    EXPECT_DOUBLE_EQ(m_Player->GetLevel(), 0.0);
    m_Player->Resume();
    // After the flush the player waits for a key frame: frame 12 is not one, frame 16 is.
    EXPECT_FALSE(m_Player->Feed(Frames[12].data(), static_cast<int32_t>(Frames[12].size()), 0, 12));
    // The queue is empty and the player runs again, so this is the first picture the window ever
    // paints, hence m_Colours[0].
    ASSERT_TRUE(m_Player->Feed(Frames[16].data(), static_cast<int32_t>(Frames[16].size()), 0, 16));
    ASSERT_TRUE(Window.PumpUntilPainted(1));
    EXPECT_EQ(m_Player->GetShownFrameTime(), 16u);
    EXPECT_TRUE(test::IsNear(Window.m_Colours[0], FrameColour(16), COLOUR_TOLERANCE));
}

TEST_P(MediaStreamPlayerTest, LiveOptionKeepsTheNewestPictures)
{
    constexpr int FRAMES = MediaStreamPlayerTest::FRAMES_FOR_QUEUE;
    const auto Frames = MakeFrames(FRAMES);
    ASSERT_EQ(Frames.size(), static_cast<size_t>(FRAMES));
    CPlayerWindow Window(m_Player.Get());
    m_Player->SetOption(1);
    ASSERT_TRUE(Begin(Window));
    m_Player->Pause();
    // Each Feed succeeds even when the queue is full, because an old picture makes room for the
    // new one.
    for (int i = 0; i < FRAMES; ++i)
        EXPECT_TRUE(m_Player->Feed(Frames[static_cast<size_t>(i)].data(),
                                   static_cast<int32_t>(Frames[static_cast<size_t>(i)].size()), 0,
                                   static_cast<uint64_t>(i)));
    EXPECT_EQ(m_Player->GetCounters().m_uiPicturesDropped,
              static_cast<uint64_t>(FRAMES - IMediaStreamPlayer::MAX_QUEUED_FRAMES));
    // At 200 pictures a second one lasts 5 ms, so the queued pictures pass quickly once the player
    // resumes.
    m_Player->SetFrameRate(200.0);
    m_Player->Resume();
    ASSERT_TRUE(Window.PumpUntilPainted(IMediaStreamPlayer::MAX_QUEUED_FRAMES));
    // The time equals the frame's index. Frames 0 to 3 were dropped, so the first picture has the
    // time 4 and the last one FRAMES - 1.
    for (size_t n = 0; n < Window.m_Times.size(); ++n)
        EXPECT_EQ(Window.m_Times[n], FRAMES - IMediaStreamPlayer::MAX_QUEUED_FRAMES + n);
}

TEST_P(MediaStreamPlayerTest, ThreeThreadsShareOnePlayer)
{
    constexpr int FRAMES = 40;
    const auto Frames = MakeFrames(FRAMES, 10);
    ASSERT_EQ(Frames.size(), static_cast<size_t>(FRAMES));
    CPlayerWindow Window(m_Player.Get());
    m_Player->SetOption(1);
    ASSERT_TRUE(Begin(Window));
    const std::string sImage = m_Directory / "busy.png";
    const std::wstring wsImage(sImage.begin(), sImage.end());
    // Set by the feeding thread and read by the pump loop, so it has to be atomic.
    std::atomic<bool> bFed{false};
    // The live path feeds while the playback thread flushes, pauses and reads the level, and the
    // user-interface thread paints and saves.
    std::thread Live(
        [&]
        {
            // The results are ignored: after a flush from the other thread, frames up to the next
            // key frame, at most ten apart, may be refused.
            for (int i = 0; i < FRAMES; ++i)
                m_Player->Feed(Frames[static_cast<size_t>(i)].data(),
                               static_cast<int32_t>(Frames[static_cast<size_t>(i)].size()), 0x3,
                               static_cast<uint64_t>(i));
            bFed = true;
        });
    std::thread Playback(
        [&]
        {
            // Over 50 rounds this flushes, pauses and resumes five times each, a pause lasting one
            // round, while the frame rate changes in every round.
            for (int i = 0; i < 50; ++i)
            {
                m_Player->GetLevel();
                if (i % 10 == 3)
                    m_Player->Flush();
                if (i % 10 == 5)
                    m_Player->Pause();
                if (i % 10 == 6)
                    m_Player->Resume();
                m_Player->SetFrameRate(i % 2 == 0 ? 0.0 : 500.0);
            }
            m_Player->Resume();
            m_Player->SetFrameRate(0.0);
        });
    std::shared_ptr<CMessageQueue> Queue = CMessageQueue::ForCurrentThread();
    const auto Deadline = std::chrono::steady_clock::now() + PUMP_LIMIT;
    while (!bFed && std::chrono::steady_clock::now() < Deadline)
    {
        // Waits at most 10 ms, so images are saved and bFed is checked even when no message comes.
        // A wake-up may stand for several messages, so the queue is emptied each time.
        if (Queue->Wait(10))
        {
            SMessage Message;
            while (Queue->Peek(Message, true))
                CWindow::DispatchMessage(Message);
        }
        m_Player->SaveImage(wsImage.c_str());
        m_Player->GetShownFrameTime();
    }
    // Both threads use locals of this test by reference and must end before those go away.
    Live.join();
    Playback.join();
    EXPECT_TRUE(bFed);
    // How many pictures are shown depends on timing, so only the number of frames fed is checked.
    EXPECT_EQ(m_Player->GetCounters().m_uiFramesFed, static_cast<uint64_t>(FRAMES));
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaStreamPlayerTest,
                         ::testing::Values(SCodecCase{"H264", "libx264", false},
                                           SCodecCase{"HEVC", "libx265", true}),
                         [](const ::testing::TestParamInfo<SCodecCase>& Info)
                         { return std::string(Info.param.szCodec); });

// A plain TEST without the fixture, so it also runs where ffmpeg is not installed.
TEST(MediaStreamPlayer, RefusesWhatItCannotDecodeWithoutReadingIt)
{
    Init();
    CStickyPtr<IMediaStreamPlayer> Player(CreateMediaStreamPlayer());
    ASSERT_TRUE(Player);
    const uint8_t abySmall[16] = {0, 0, 0, 1, 0x09, 0xF0};
    EXPECT_FALSE(Player->Feed(abySmall, sizeof(abySmall), 0, 0)) << "no codec yet";
    // The whole name must match: "H26" is too short and "h264x" too long. Case does not matter, as
    // "h264" is accepted below.
    for (const char* szName : {"MJPEG", "", "H26", "h264x"})
        EXPECT_FALSE(Player->SetCodec(0, szName)) << szName;
    EXPECT_FALSE(Player->SetCodec(0, nullptr));
    EXPECT_TRUE(Player->SetCodec(0, "h264"));
    EXPECT_TRUE(Player->SetCodec(0, "HEVC"));
    // A size beyond the limit, or beyond what the pointer holds, is refused before any byte is read.
    EXPECT_FALSE(Player->Feed(abySmall, IMediaStreamPlayer::MAX_FRAME_SIZE + 1, 0, 0));
    EXPECT_FALSE(Player->Feed(abySmall, -1, 0, 0));
    EXPECT_FALSE(Player->Feed(nullptr, 10, 0, 0));
    // Counts the oversized, the negative and the null frame; the one fed before a codec was set is
    // not counted.
    EXPECT_EQ(Player->GetCounters().m_uiDecoderErrors, 3u);
    // Neither handle belongs to a window made in this test, so both attachments are refused.
    EXPECT_FALSE(Player->AttachToWindow(0, 0, 0, 10, 10));
    EXPECT_FALSE(Player->AttachToWindow(0x10000, 5, 5, 5, 10));
    EXPECT_DOUBLE_EQ(Player->GetLevel(), 0.0);
    Player->Close();
    // A codec had been set, yet feeding, choosing a codec and starting all fail now: Close is
    // final.
    EXPECT_FALSE(Player->Feed(abySmall, sizeof(abySmall), 0, 0));
    EXPECT_FALSE(Player->SetCodec(0, "H264"));
    EXPECT_FALSE(Player->Start());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
