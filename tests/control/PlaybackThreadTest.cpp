#include <atomic>
#include <future>
#include <gtest/gtest.h>

#include "control/PlaybackThread.h"
#include "tests/foundation/RecordingLogger.h"

namespace tvx
{

namespace TVX_FILE_LOCAL
{

// A playback thread whose loop starts only when the test says so, and whose message handling
// can be held up.
class CHeldPlaybackThread : public CPlaybackThread
{
public:
    CHeldPlaybackThread()
        : CPlaybackThread(false)
    {
        Start();
    }
    std::promise<void> m_LoopMayStart;
    std::promise<void> m_HandlingMayEnd;
    std::atomic<uint32_t> m_uiHandled{0};
    std::atomic<bool> m_bHoldHandling{false};

protected:
    int ThreadMain(int iParameter) override
    {
        m_LoopMayStart.get_future().wait();
        return CPlaybackThread::ThreadMain(iParameter);
    }
    void HandleThreadMessage(const SMessage& Message) override
    {
        m_uiHandled.store(Message.m_uiMessage);
        if (m_bHoldHandling.load())
            m_HandlingMayEnd.get_future().wait();
    }
};

TEST(PlaybackThreadTest, APostBeforeTheLoopStartsIsKept)
{
    CHeldPlaybackThread Thread;
    ASSERT_TRUE(Thread.IsRunning());
    ASSERT_NE(0u, Thread.GetPlaybackThreadId());
    EXPECT_TRUE(CMessageQueue::PostThreadMessage(Thread.GetPlaybackThreadId(), WM_USER + 2, 0, 0));
    Thread.PostQuit();
    Thread.m_LoopMayStart.set_value();
    EXPECT_TRUE(Thread.WaitForEnd(CMessageQueue::INFINITE_WAIT));
    EXPECT_EQ(WM_USER + 2, Thread.m_uiHandled.load());
}

TEST(PlaybackThreadTest, TheWaitForTheEndIsBoundedAndLogged)
{
    CProcessLoggerScope Logger(ellDebug);
    CHeldPlaybackThread Thread;
    Thread.m_bHoldHandling.store(true);
    Thread.m_LoopMayStart.set_value();
    ASSERT_TRUE(Thread.PostThreadMessage(WM_USER + 5, 0, 0));
    Thread.PostQuit();
    EXPECT_FALSE(Thread.WaitForEnd(1));
    std::vector<CRecordingLogger::SMessage> Messages = Logger->Messages();
    ASSERT_EQ(1u, Messages.size());
    EXPECT_EQ(ellError, Messages[0].m_iLevel);
    EXPECT_EQ("Playback thread did not end within 1 ms", Messages[0].m_sText);
    Thread.m_HandlingMayEnd.set_value();
    EXPECT_TRUE(Thread.WaitForEnd(CMessageQueue::INFINITE_WAIT));
}

TEST(PlaybackThreadTest, WindowAndFitFlagAreSharedWithTheThread)
{
    CPlaybackThread Thread;
    EXPECT_TRUE(Thread.GetFitPlayer());
    Thread.SetWindow(0x1234);
    Thread.SetFitPlayer(false);
    EXPECT_EQ(0x1234u, Thread.GetWindow());
    EXPECT_FALSE(Thread.GetFitPlayer());
    Thread.PostQuit();
    EXPECT_TRUE(Thread.WaitForEnd(CMessageQueue::INFINITE_WAIT));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

// ---------------------------------------------------------------------------------------------
// Playing files

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/ActiveMediaControl.h"
#include "control/SharedVideoPlayer.h"
#include "desktop/player/MediaStreamPlayerInterfaces.h"
#include "desktop/ui/MessageBoxes.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "foundation/XmlDocument.h"
#include "records/ChannelDescriptors.h"
#include "tests/control/RecordingPlayer.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using CBytes = std::vector<uint8_t>;
using test::CRecordingPlayer;
using test::CRecordingPlayerObject;

class CCountingControl : public IActiveMediaControl
{
public:
    bool AttachPlayerToWindow() override
    {
        m_iAttached.fetch_add(1);
        return true;
    }
    void TakeOverPlayer() override { m_iTakenOver.fetch_add(1); }
    std::atomic<int> m_iAttached{0};
    std::atomic<int> m_iTakenOver{0};
};

// A playback thread whose pacing waits return at once and are recorded, and whose idle waits last
// until the next message, so that a test sees each step without depending on time.
class CSteppedPlaybackThread : public CPlaybackThread
{
public:
    CSteppedPlaybackThread()
        : CPlaybackThread(false)
    {
        Start();
    }
    ~CSteppedPlaybackThread() override
    {
        PostQuit();
        WaitForEnd(CMessageQueue::INFINITE_WAIT);
    }
    // Waits until the thread has gone idle more than iIdleCount times in all.
    bool WaitForIdle(int iIdleCount)
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        return m_Changed.wait_for(Lock, std::chrono::seconds(30), [&] { return m_iIdle > iIdleCount; });
    }
    int IdleCount()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_iIdle;
    }
    std::vector<uint32_t> TakeFrameWaits()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        std::vector<uint32_t> Waits;
        Waits.swap(m_FrameWaits);
        return Waits;
    }
    // Posts and waits until the thread has handled it and gone idle again.
    bool PostAndSettle(uint32_t uiMessage, uintptr_t wParam = 0)
    {
        const int iIdle = IdleCount();
        return PostThreadMessage(uiMessage, wParam, 0) && WaitForIdle(iIdle);
    }

protected:
    void WaitForMessage(uint32_t uiMilliseconds, bool bBetweenFrames) override
    {
        if (bBetweenFrames)
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            m_FrameWaits.push_back(uiMilliseconds);
            return;
        }
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            ++m_iIdle;
        }
        m_Changed.notify_all();
        CPlaybackThread::WaitForMessage(CMessageQueue::INFINITE_WAIT, false);
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_iIdle = 0;
    std::vector<uint32_t> m_FrameWaits;
};

void AppendFile(const std::string& sPath, const CBytes& Bytes)
{
    std::ofstream Stream(sPath, std::ios::binary | std::ios::app);
    Stream.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// One 5-byte record: kind 1 and the offset, little-endian, written byte by byte.
CBytes IndexRecord(uint32_t uiOffset)
{
    return {1, static_cast<uint8_t>(uiOffset), static_cast<uint8_t>(uiOffset >> 8),
            static_cast<uint8_t>(uiOffset >> 16), static_cast<uint8_t>(uiOffset >> 24)};
}

CBytes Text(const std::string& sText)
{
    return CBytes(sText.begin(), sText.end());
}

// The ".mfd" of a recording with a video channel at the frame rate.
void WriteDescription(const test::CTemporaryDirectory& Directory, const std::string& sBase,
                      int32_t iFrameRate)
{
    XmlDocument Document;
    XmlElement Root = Document.CreateRoot(L"tvx:MediaFileDescription", TVX_NAMESPACE_URI);
    Root.AddChild(L"tvx:MediaFileExtension", TVX_NAMESPACE_URI).SetText(L".h264");
    SVideoChannelDescriptor Video;
    Video.m_iIndex = 0;
    Video.m_iFrameRate = iFrameRate;
    Video.m_iBitrate = 256000;
    Video.ToXML(Root);
    ASSERT_TRUE(Document.SaveToFile(Directory.Wide(sBase + ".mfd").c_str()));
}

// A recording in the control's layout: the frames one after the other, the index with one record
// per frame, and a description with the frame rate when one is given.
void WriteRecording(const test::CTemporaryDirectory& Directory, const std::string& sName,
                    const std::vector<std::string>& Frames, int32_t iFrameRate)
{
    const std::string sBase = sName.substr(0, sName.rfind('.'));
    CBytes Data;
    CBytes Index;
    for (const std::string& sFrame : Frames)
    {
        const CBytes Record = IndexRecord(static_cast<uint32_t>(Data.size()));
        Index.insert(Index.end(), Record.begin(), Record.end());
        Data.insert(Data.end(), sFrame.begin(), sFrame.end());
    }
    test::WriteWholeFile(Directory.Narrow(sName), Data);
    test::WriteWholeFile(Directory.Narrow(sBase + ".index"), Index);
    if (iFrameRate > 0)
        WriteDescription(Directory, sBase, iFrameRate);
}

// One second of 160x120 H.264 as ffmpeg writes it raw; the error text, empty when it was made.
std::string MakeRawH264(const std::string& sPath)
{
    int iExit = 0;
    const std::string sOutput =
        test::RunShell("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                       "testsrc=size=160x120:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -f h264 '" +
                           sPath + "'",
                       &iExit);
    return iExit == 0 ? std::string() : sOutput + " (exit " + std::to_string(iExit) + ")";
}

std::vector<std::string> Feeds(const std::vector<std::string>& Frames)
{
    std::vector<std::string> Calls;
    for (const std::string& sFrame : Frames)
        Calls.push_back("Feed " + sFrame + " 0 0");
    return Calls;
}

class PlaybackFilesTest : public ::testing::Test
{
protected:
    PlaybackFilesTest()
        : m_pPlayer(new CRecordingPlayerObject())
    {
        m_Shared.SetIfNone(m_pPlayer.Get());
        m_Thread.SetSharedPlayer(&m_Shared);
        m_Thread.SetActiveMediaControl(&m_Control);
        m_Thread.SetWindow(0x77);
        CMessageBoxes::Clear();
        EXPECT_TRUE(m_Thread.WaitForIdle(0));
    }
    // Opens the file and waits until the thread has played what it can.
    bool Play(const std::string& sName)
    {
        const int iIdle = m_Thread.IdleCount();
        return m_Thread.OpenFile(m_Directory.Wide(sName)) && m_Thread.WaitForIdle(iIdle);
    }
    std::vector<std::wstring> BoxTexts()
    {
        std::vector<std::wstring> Texts;
        for (const SMessageBoxRecord& Record : CMessageBoxes::GetRecords())
        {
            EXPECT_EQ(L"TVX AV Player", Record.m_Caption);
            EXPECT_EQ(0x77u, Record.m_hWnd);
            Texts.push_back(Record.m_Text);
        }
        return Texts;
    }

    test::CTemporaryDirectory m_Directory;
    CStickyPtr<CRecordingPlayerObject> m_pPlayer;
    CSharedVideoPlayer m_Shared;
    CCountingControl m_Control;
    CSteppedPlaybackThread m_Thread;
};

const std::vector<std::string> FRAMES = {"frame-0", "frame-one-1", "f2", "frame-three-3", "frame-4"};
// What the thread asks of the shared player as playing starts: whatever the live path set up before
// (the live option, the device's codec) gives way to the recording's settings.
const std::vector<std::string> START_CALLS = {"Stop",  "SetOption 0", "SetCodec H264", "SetFrameRate 25",
                                              "Flush", "Start"};

// The frames go to the player in order at the description's rate (20 ms waits at 25 frames a
// second); the frame after the last record is not shown.
TEST_F(PlaybackFilesTest, ARecordingPlaysInOrderAtTheDescriptionsRate)
{
    WriteRecording(m_Directory, "cam.h264", FRAMES, 25);
    ASSERT_TRUE(Play("cam.h264"));
    std::vector<std::string> Expected = START_CALLS;
    const std::vector<std::string> Fed = Feeds({FRAMES[0], FRAMES[1], FRAMES[2], FRAMES[3]});
    Expected.insert(Expected.end(), Fed.begin(), Fed.end());
    EXPECT_EQ(Expected, m_pPlayer->Take());
    EXPECT_EQ((std::vector<uint32_t>{20, 20, 20, 20}), m_Thread.TakeFrameWaits());
    EXPECT_EQ(5, m_Thread.GetFrameCount());
    EXPECT_EQ(4, m_Thread.GetCurrentFrame());
    EXPECT_EQ(25, m_Thread.GetFrameRate());
    EXPECT_EQ(256000, m_Thread.GetBitRate());
    EXPECT_EQ(CPlaybackThread::STATE_PLAYING, m_Thread.GetPlayState());
    // The player was there already: it is used as it is and attached with the first frame.
    EXPECT_EQ(m_pPlayer.Get(), m_Shared.Get().Get());
    EXPECT_EQ(1, m_Control.m_iAttached.load());
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(PlaybackFilesTest, WithoutDescriptionEachFrameWaitsOneSecond)
{
    WriteRecording(m_Directory, "cam.h264", {"a", "b", "c"}, 0);
    ASSERT_TRUE(Play("cam.h264"));
    EXPECT_EQ((std::vector<uint32_t>{1000, 1000}), m_Thread.TakeFrameWaits());
}

// Seeking to frame 3 moves the index to byte 15: frame 3 is the next one shown, also while paused
// (it waits for the resume).
TEST_F(PlaybackFilesTest, SeekingToFrameThreeShowsFrameThreeNext)
{
    WriteRecording(m_Directory, "cam.h264", FRAMES, 25);
    ASSERT_TRUE(Play("cam.h264"));
    m_pPlayer->Take();
    ASSERT_TRUE(m_Thread.PostAndSettle(CPlaybackThread::WM_PLAYBACK_SEEK, 3));
    EXPECT_EQ((std::vector<std::string>{"Flush", "Feed frame-three-3 0 0"}), m_pPlayer->Take());
    EXPECT_EQ(4, m_Thread.GetCurrentFrame());

    ASSERT_TRUE(m_Thread.PostAndSettle(CPlaybackThread::WM_PLAYBACK_PAUSE));
    ASSERT_TRUE(m_Thread.PostAndSettle(CPlaybackThread::WM_PLAYBACK_SEEK, 1));
    EXPECT_EQ((std::vector<std::string>{"Pause", "Flush"}), m_pPlayer->Take());
    EXPECT_EQ(1, m_Thread.GetCurrentFrame());
    ASSERT_TRUE(m_Thread.PostAndSettle(CPlaybackThread::WM_PLAYBACK_RESUME));
    EXPECT_EQ(
        (std::vector<std::string>{"Resume", "Feed frame-one-1 0 0", "Feed f2 0 0", "Feed frame-three-3 0 0"}),
        m_pPlayer->Take());

    // A frame the index cannot hold stops at frame 0.
    ASSERT_TRUE(m_Thread.PostAndSettle(CPlaybackThread::WM_PLAYBACK_SEEK, static_cast<uintptr_t>(-1)));
    EXPECT_EQ(CPlaybackThread::STATE_STOPPED, m_Thread.GetPlayState());
    EXPECT_EQ(0, m_Thread.GetCurrentFrame());
}

// Pause while stopped and resume while playing do nothing; stop rewinds to frame 0.
TEST_F(PlaybackFilesTest, PauseResumeAndStopFollowThePlayState)
{
    WriteRecording(m_Directory, "cam.h264", FRAMES, 25);
    ASSERT_TRUE(Play("cam.h264"));
    m_pPlayer->Take();
    ASSERT_TRUE(m_Thread.PostAndSettle(CPlaybackThread::WM_PLAYBACK_RESUME));
    EXPECT_TRUE(m_pPlayer->Take().empty());
    ASSERT_TRUE(m_Thread.PostAndSettle(CPlaybackThread::WM_PLAYBACK_STOP));
    EXPECT_EQ((std::vector<std::string>{"Flush"}), m_pPlayer->Take());
    EXPECT_EQ(CPlaybackThread::STATE_STOPPED, m_Thread.GetPlayState());
    EXPECT_EQ(0, m_Thread.GetCurrentFrame());
    ASSERT_TRUE(m_Thread.PostAndSettle(CPlaybackThread::WM_PLAYBACK_PAUSE));
    ASSERT_TRUE(m_Thread.PostAndSettle(CPlaybackThread::WM_PLAYBACK_STOP));
    EXPECT_TRUE(m_pPlayer->Take().empty());
    // A pause for the return to live mode hands the player over also while stopped; others never.
    EXPECT_EQ(0, m_Control.m_iTakenOver.load());
    ASSERT_TRUE(
        m_Thread.PostAndSettle(CPlaybackThread::WM_PLAYBACK_PAUSE, CPlaybackThread::HAND_OVER_TO_LIVE));
    EXPECT_EQ(1, m_Control.m_iTakenOver.load());
    EXPECT_TRUE(m_pPlayer->Take().empty());
    // The live path may have set the player up for its camera meanwhile: the resume sets it up for
    // the recording again (and drops what the live path left queued).
    ASSERT_TRUE(m_Thread.PostAndSettle(CPlaybackThread::WM_PLAYBACK_RESUME));
    std::vector<std::string> Expected = {"SetOption 0", "SetCodec H264", "SetFrameRate 25", "Flush",
                                         "Resume"};
    const std::vector<std::string> Fed = Feeds({FRAMES[0], FRAMES[1], FRAMES[2], FRAMES[3]});
    Expected.insert(Expected.end(), Fed.begin(), Fed.end());
    EXPECT_EQ(Expected, m_pPlayer->Take());
}

// A full player queue holds the frames back.
TEST_F(PlaybackFilesTest, AFullPlayerHoldsTheFramesBack)
{
    WriteRecording(m_Directory, "cam.h264", FRAMES, 25);
    m_pPlayer->m_dLevel = 0.75;
    ASSERT_TRUE(Play("cam.h264"));
    EXPECT_EQ(START_CALLS, m_pPlayer->Take());
    m_pPlayer->m_dLevel = 0.7;
    ASSERT_TRUE(m_Thread.PostAndSettle(WM_USER + 100));
    EXPECT_EQ(Feeds({FRAMES[0], FRAMES[1], FRAMES[2], FRAMES[3]}), m_pPlayer->Take());
}

struct SNameCase
{
    const wchar_t* m_wszName;
    bool m_bSplit;
    const wchar_t* m_wszBase;
    const wchar_t* m_wszExtension;
};

TEST(PlaybackThreadTest, FileNamesSplitAtTheirLastDot)
{
    const SNameCase Cases[] = {
        {L"C:\\rec\\cam.h264", true, L"C:\\rec\\cam", L"h264"},
        {L"/rec/cam.tar.h264", true, L"/rec/cam.tar", L"h264"},
        {L"cam.", true, L"cam", L""},
        {L"cam", false, L"", L""},
        {L".h264", false, L"", L""},
        {L"C:\\rec.d\\cam", false, L"", L""},
        {L"/rec.d/cam", false, L"", L""},
        {L"", false, L"", L""},
    };
    for (const SNameCase& Case : Cases)
    {
        std::wstring Base;
        std::wstring Extension;
        EXPECT_EQ(Case.m_bSplit, CPlaybackThread::SplitFileName(Case.m_wszName, Base, Extension))
            << Case.m_wszName;
        if (Case.m_bSplit)
        {
            EXPECT_EQ(Case.m_wszBase, Base);
            EXPECT_EQ(Case.m_wszExtension, Extension);
        }
    }
}

struct SIntervalCase
{
    int32_t m_iKind;
    uint32_t m_uiSize;
    int32_t m_iFrameRate;
    int32_t m_iBitRate;
    int32_t m_iAudioBitRate;
    uint32_t m_uiMilliseconds;
};

TEST(PlaybackThreadTest, FrameIntervalsByKindAndRates)
{
    const SIntervalCase Cases[] = {
        {1, 5000, 25, 64000, 0, 20},  {3, 5000, 30, 0, 0, 16},
        {1, 1000, 0, 8000, 0, 500},   {1, 1000, -5, 0, 0, 1000},
        {1, 1000, 0, -8, 0, 1000},    {2, 1000, 25, 0, 16000, 250},
        {4, 1000, 25, 8000, 0, 1000}, {7, 1000, 25, 8000, 8000, 1000},
        {0, 10, 25, 0, 0, 1000},      {1, 0xFFFFFFFF, 0, 1, 0, 0xFFFFFFFE},
    };
    for (const SIntervalCase& Case : Cases)
        EXPECT_EQ(Case.m_uiMilliseconds,
                  CPlaybackThread::GetFrameInterval(Case.m_iKind, Case.m_uiSize, Case.m_iFrameRate,
                                                    Case.m_iBitRate, Case.m_iAudioBitRate))
            << Case.m_iKind << " " << Case.m_uiSize << " " << Case.m_iFrameRate;
}

TEST_F(PlaybackFilesTest, ANameWithoutExtensionShowsBadFileNameAndPostsNothing)
{
    WriteRecording(m_Directory, "cam.h264", FRAMES, 25);
    std::filesystem::rename(m_Directory.Path() / "cam.h264", m_Directory.Path() / "cam");
    EXPECT_FALSE(m_Thread.OpenFile(m_Directory.Wide("cam")));
    EXPECT_EQ((std::vector<std::wstring>{L"Bad File Name"}), BoxTexts());
    ASSERT_TRUE(m_Thread.PostAndSettle(WM_USER + 100));
    EXPECT_TRUE(m_pPlayer->Take().empty());
    EXPECT_EQ(CPlaybackThread::STATE_STOPPED, m_Thread.GetPlayState());
}

TEST_F(PlaybackFilesTest, AnAviWithoutIndexShowsMissingFramesIndex)
{
    WriteRecording(m_Directory, "cam.avi", FRAMES, 25);
    std::filesystem::remove(m_Directory.Path() / "cam.index");
    ASSERT_TRUE(Play("cam.avi"));
    EXPECT_EQ((std::vector<std::wstring>{L"Missing Frames Index"}), BoxTexts());
    EXPECT_TRUE(m_pPlayer->Take().empty());
    EXPECT_EQ(CPlaybackThread::STATE_STOPPED, m_Thread.GetPlayState());
    EXPECT_FALSE(std::filesystem::exists(m_Directory.Path() / "cam.index"));
    // A data file that is not there shows nothing further.
    ASSERT_TRUE(Play("none.h264"));
    EXPECT_EQ(1u, BoxTexts().size());
}

// A frame that runs beyond the end of the data file is skipped without memory being taken for it,
// and playing goes on at the record that ends it: when the file grows, the next frame plays alone,
// not glued to the bytes of the skipped one.
TEST_F(PlaybackFilesTest, AFrameLongerThanTheDataLeftIsSkippedAndPlayGoesOn)
{
    WriteRecording(m_Directory, "cam.h264", {"f0", "f1"}, 25);
    const std::string sData = m_Directory.Narrow("cam.h264");
    const std::string sIndex = m_Directory.Narrow("cam.index");
    // Frame 2 ("F2F2", bytes 4 to 8) is cut short after its first half.
    AppendFile(sIndex, IndexRecord(4));
    AppendFile(sIndex, IndexRecord(8));
    AppendFile(sData, Text("F2"));
    ASSERT_TRUE(Play("cam.h264"));
    const std::vector<std::string> Calls = m_pPlayer->Take();
    ASSERT_EQ(START_CALLS.size() + 2, Calls.size());
    EXPECT_EQ(Feeds({"f0", "f1"}),
              std::vector<std::string>(Calls.begin() + static_cast<std::ptrdiff_t>(START_CALLS.size()),
                                       Calls.end()));
    EXPECT_EQ(3, m_Thread.GetCurrentFrame());

    // The rest of frame 2 arrives with frame 3 and the record that ends it.
    AppendFile(sData, Text("F2f3"));
    AppendFile(sIndex, IndexRecord(10));
    ASSERT_TRUE(m_Thread.PostAndSettle(WM_USER + 100));
    EXPECT_EQ(Feeds({"f3"}), m_pPlayer->Take());
    EXPECT_EQ(4, m_Thread.GetCurrentFrame());

    // A record far beyond the data: nothing is read or allocated for the frame before it.
    AppendFile(sData, Text("f4"));
    AppendFile(sIndex, IndexRecord(0x7FFFFF00));
    ASSERT_TRUE(m_Thread.PostAndSettle(WM_USER + 100));
    EXPECT_TRUE(m_pPlayer->Take().empty());
    EXPECT_LT(m_Thread.GetFrameBufferSize(), 64);
    EXPECT_EQ(5, m_Thread.GetCurrentFrame());
}

// A raw H.264 file without index gets one record per start code, as Python's struct reads them
// from the file ffmpeg made, and plays.
TEST_F(PlaybackFilesTest, ARawH264FileWithoutIndexGetsOneRecordPerStartCode)
{
    if (!test::HasProgram("ffmpeg") || !test::HasProgram("python3"))
        GTEST_SKIP() << "ffmpeg and python3 are needed (scripts/bootstrap installs them)";
    const std::string sData = m_Directory.Narrow("cam.h264");
    const std::string sError = MakeRawH264(sData);
    ASSERT_TRUE(sError.empty()) << sError;
    ASSERT_TRUE(Play("cam.h264"));
    const std::string sExpected =
        test::RunCommand("python3 -c 'import struct,sys\n"
                         "d=open(sys.argv[1],\"rb\").read()\n"
                         "o=[];i=d.find(b\"\\0\\0\\0\\1\")\n"
                         "while i>=0:\n o.append(i);i=d.find(b\"\\0\\0\\0\\1\",i+4)\n"
                         "x=open(sys.argv[2],\"rb\").read()\n"
                         "r=[struct.unpack_from(\"<BI\",x,n) for n in range(0,len(x),5)]\n"
                         "print(len(o), len(x)%5, r==[(1,v) for v in o])' '" +
                         sData + "' '" + m_Directory.Narrow("cam.index") + "'");
    EXPECT_EQ(std::to_string(m_Thread.GetFrameCount()) + " 0 True\n", sExpected);
    EXPECT_GT(m_Thread.GetFrameCount(), 25);
    const std::vector<std::string> Calls = m_pPlayer->Take();
    ASSERT_GE(Calls.size(), START_CALLS.size());
    EXPECT_EQ(static_cast<size_t>(m_Thread.GetFrameCount() - 1), Calls.size() - START_CALLS.size());
    EXPECT_TRUE(BoxTexts().empty());
}

// Without a player in the control's field the thread makes one, keeps it there for the control and
// attaches it; the real player decodes what is fed, at the pace of the description.
TEST(PlaybackThreadTest, TheThreadMakesThePlayerWhenTheControlHasNone)
{
    if (!test::HasProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed (scripts/bootstrap installs it)";
    test::CTemporaryDirectory Directory;
    const std::string sError = MakeRawH264(Directory.Narrow("cam.h264"));
    ASSERT_TRUE(sError.empty()) << sError;
    WriteDescription(Directory, "cam", 50);
    CSharedVideoPlayer Shared;
    CCountingControl Control;
    {
        CPlaybackThread Thread;
        Thread.SetSharedPlayer(&Shared);
        Thread.SetActiveMediaControl(&Control);
        ASSERT_TRUE(Thread.OpenFile(Directory.Wide("cam.h264")));
        // Every index record but the last is fed.
        ASSERT_TRUE(test::EventuallyWithin(
            [&]
            { return Thread.GetFrameCount() > 0 && Thread.GetCurrentFrame() == Thread.GetFrameCount() - 1; },
            60));
        Thread.PostQuit();
        ASSERT_TRUE(Thread.WaitForEnd(CMessageQueue::INFINITE_WAIT));
        const CStickyPtr<IMediaStreamPlayer> Player = Shared.Get();
        ASSERT_TRUE(Player);
        EXPECT_EQ(Player.Get(), Thread.GetPlayer().Get());
        EXPECT_EQ(1, Control.m_iAttached.load());
        const SMediaStreamPlayerCounters Counters = Player->GetCounters();
        EXPECT_EQ(static_cast<uint64_t>(Thread.GetFrameCount() - 1), Counters.m_uiFramesFed);
        // The pictures of the second's 25 frames but the last few, which the decoder holds back to
        // put B-frames in order (the last unit is never fed).
        EXPECT_GE(Counters.m_uiPicturesDecoded, 20u);
    }
    Shared.Take()->Close();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// A raw ".h264" of uCount start codes, each followed by one byte: its rebuilt index needs more
// than one batch of records for a count above 13,107.
void WriteStartCodes(const std::string& sPath, size_t uCount)
{
    CBytes Data;
    for (size_t u = 0; u < uCount; ++u)
        Data.insert(Data.end(), {0, 0, 0, 1, 0x65});
    test::WriteWholeFile(sPath, Data);
}

// A playback thread that handles each message only once the test lets it.
class CGatedPlaybackThread : public CPlaybackThread
{
public:
    CGatedPlaybackThread()
        : CPlaybackThread(false)
    {
        Start();
    }
    std::promise<void> m_MayHandle;

protected:
    void HandleThreadMessage(const SMessage& Message) override
    {
        m_Gate.wait();
        CPlaybackThread::HandleThreadMessage(Message);
    }

private:
    std::shared_future<void> m_Gate = m_MayHandle.get_future().share();
};

// A stop request ends the rebuild before its next batch of records: only whole batches were
// written, and the build says it did not finish.
TEST(PlaybackThreadTest, AStopRequestEndsTheIndexRebuildBetweenBatches)
{
    test::CTemporaryDirectory Directory;
    WriteStartCodes(Directory.Narrow("long.h264"), 40000);
    CFileAccess Data;
    ASSERT_TRUE(Data.Open(Directory.Wide("long.h264").c_str(), efomRead, true));
    for (const bool bStop : {false, true})
    {
        CFileAccess Index;
        ASSERT_TRUE(Index.Open(Directory.Wide("long.index").c_str(), efomCreateAlways, false));
        const std::atomic<bool> Stop{bStop};
        EXPECT_EQ(!bStop, CPlaybackThread::BuildStartCodeIndex(Data, Index, &Stop));
        EXPECT_EQ(bStop ? 0 : 40000 * 5, Index.GetSize());
    }
}

// A quit that arrives while the thread opens a raw file ends the rebuild of its index, removes the
// partial index (the next open would take it for the whole one) and shows no box.
TEST(PlaybackThreadTest, AQuitDuringTheIndexRebuildRemovesThePartialIndex)
{
    test::CTemporaryDirectory Directory;
    WriteStartCodes(Directory.Narrow("long.h264"), 40000);
    CMessageBoxes::Clear();
    CGatedPlaybackThread Thread;
    ASSERT_TRUE(Thread.OpenFile(Directory.Wide("long.h264")));
    Thread.PostQuit();
    Thread.m_MayHandle.set_value();
    ASSERT_TRUE(Thread.WaitForEnd(CMessageQueue::INFINITE_WAIT));
    EXPECT_FALSE(std::filesystem::exists(Directory.Narrow("long.index")));
    EXPECT_TRUE(CMessageBoxes::GetRecords().empty());
}

// Once detached, the thread never reaches its owner again: the control and its shared player field
// are gone (freed) before the thread opens the file and makes its player.
TEST(PlaybackThreadTest, ADetachedThreadNeverReachesTheGoneOwner)
{
    test::CTemporaryDirectory Directory;
    WriteStartCodes(Directory.Narrow("cam.h264"), 50);
    auto pShared = std::make_unique<CSharedVideoPlayer>();
    auto pControl = std::make_unique<CCountingControl>();
    CGatedPlaybackThread Thread;
    Thread.SetSharedPlayer(pShared.get());
    Thread.SetActiveMediaControl(pControl.get());
    ASSERT_TRUE(Thread.OpenFile(Directory.Wide("cam.h264")));
    ASSERT_TRUE(
        Thread.PostThreadMessage(CPlaybackThread::WM_PLAYBACK_PAUSE, CPlaybackThread::HAND_OVER_TO_LIVE, 0));
    Thread.DetachOwner();
    pShared.reset();
    pControl.reset();
    Thread.m_MayHandle.set_value();
    Thread.PostQuit();
    ASSERT_TRUE(Thread.WaitForEnd(CMessageQueue::INFINITE_WAIT));
    EXPECT_FALSE(Thread.GetPlayer());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
