// The control's playback members with its playback thread: the file being recorded played while
// the recording goes on, and a seek in live mode into the recording. Frames reach the control at
// its media packet entry point as the engine's dispatch hands them over; the shared video player is
// a recording stand-in, so what the thread feeds is seen byte for byte.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/PlaybackThread.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "foundation/MediaPacketDescriptor.h"
#include "manager/devices/HasLastDeviceStatus.h"
#include "records/CaptureDeviceStatus.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/control/RecordingPlayer.h"
#include "tests/foundation/Eventually.h"
#include "tests/manager/NoDeviceRecords.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr int32_t DEVICE_ID = 9;

// The device's status with one H.264 video channel at the frame rate the test sets, which the
// recording's description takes and the playback thread paces by.
class CVideoStatusSource final : public test::CNoDeviceRecords
{
public:
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& Status) override
    {
        if (iDeviceID != DEVICE_ID)
            return false;
        Status = CCaptureDeviceStatus();
        Status.m_iDeviceID = DEVICE_ID;
        SVideoChannelStatus Video;
        Video.m_bEnable = true;
        Video.m_Parameters[0].m_iFrameRate = m_iFrameRate;
        Video.m_Parameters[0].m_iCompressionAlgorithm = 7;
        Status.m_VideoChannels = {Video};
        return true;
    }

    int32_t m_iFrameRate = 10;
};

std::string FrameText(int iFrame)
{
    return "frame-" + std::to_string(100 + iFrame);
}

// The recording player whose feeds from threads other than the test's wait while the test holds
// them, so that the playback thread can be caught inside a frame.
class CHeldPlayer : public test::CRecordingPlayer
{
public:
    bool Feed(const uint8_t* pFrame, int32_t iSize, uint32_t uiFlags, uint64_t ui64Time) override
    {
        if (std::this_thread::get_id() != m_TestThread)
        {
            std::unique_lock<std::mutex> Lock(m_Lock);
            m_bWaiting = true;
            m_Changed.notify_all();
            m_Changed.wait_for(Lock, std::chrono::seconds(60), [&] { return !m_bHeld; });
            m_bWaiting = false;
        }
        return test::CRecordingPlayer::Feed(pFrame, iSize, uiFlags, ui64Time);
    }
    void Hold()
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_bHeld = true;
    }
    void LetGo()
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_bHeld = false;
        m_Changed.notify_all();
    }
    bool WaitForHeldFeed()
    {
        std::unique_lock<std::mutex> Lock(m_Lock);
        return m_Changed.wait_for(Lock, std::chrono::seconds(60), [&] { return m_bWaiting; });
    }

private:
    const std::thread::id m_TestThread = std::this_thread::get_id();
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_bHeld = false;
    bool m_bWaiting = false;
};
using CHeldPlayerObject = AutoDeleteThreadObjectImpl<CHeldPlayer>;

class LocalPlaybackTest : public test::CControlTest
{
protected:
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
        m_pControl->GetVideoPlayer().SetIfNone(m_pPlayer.Get());
        m_sRecording = m_Folder / "rec.h264";
    }
    void TearDown() override
    {
        m_pPlayer->LetGo();
        if (m_pControl != nullptr)
        {
            m_pControl->Cleanup();
            m_pControl->Release();
        }
        test::CControlTest::TearDown();
    }
    // Frames iFirst to iLast, each in one packet.
    void SendFrames(int iFirst, int iLast)
    {
        for (int i = iFirst; i <= iLast; ++i)
        {
            const std::string sFrame = FrameText(i);
            SMediaPacketDescriptor Packet;
            Packet.m_uiDeviceId = DEVICE_ID;
            Packet.m_iMediaType = 1;
            Packet.m_iChannelIndex = 0;
            Packet.m_uiSequenceNumber = m_uiSequence++;
            Packet.m_uiFlags = MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT;
            Packet.m_pPayload = reinterpret_cast<const uint8_t*>(sFrame.data());
            Packet.m_uiPayloadLength = static_cast<uint32_t>(sFrame.size());
            m_pControl->HandleMediaPacket(Packet);
        }
    }
    std::vector<std::string> TakeFeeds()
    {
        std::vector<std::string> Feeds;
        for (const std::string& sCall : m_pPlayer->Take())
            if (sCall.compare(0, 5, "Feed ") == 0)
                Feeds.push_back(sCall.substr(5, sCall.find(' ', 5) - 5));
        return Feeds;
    }
    CPlaybackThread& Thread() { return *m_pControl->GetPlaybackThread(); }

    CTVX_ActiveX_ControlCtrl* m_pControl = nullptr;
    CVideoStatusSource m_Status;
    CStickyPtr<CHeldPlayerObject> m_pPlayer{new CHeldPlayerObject()};
    std::string m_sRecording;
    uint32_t m_uiSequence = 1;
};

// With no input file chosen, SetPlaybackMode plays the recording, which goes on: frames recorded
// later play too.
TEST_F(LocalPlaybackTest, SetPlaybackModeWhileRecordingPlaysTheFileBeingRecorded)
{
    m_pControl->SetOutputMediaFileName(std::wstring(m_sRecording.begin(), m_sRecording.end()).c_str());
    ASSERT_TRUE(m_pControl->IsRecording());
    SendFrames(0, 9);
    TakeFeeds();
    EXPECT_EQ(10, m_pControl->GetFrameCount());
    EXPECT_EQ(9, m_pControl->GetFrameIndex());

    m_pControl->SetPlaybackMode();
    EXPECT_EQ(2, m_pControl->GetMode());
    EXPECT_TRUE(m_pControl->IsRecording());
    EXPECT_EQ(std::wstring(m_sRecording.begin(), m_sRecording.end()), m_pControl->GetInputMediaFileName());
    // Ten records: the first nine frames are shown, paced by the description's 10 frames a second.
    ASSERT_TRUE(test::EventuallyWithin([&] { return m_pControl->GetFrameIndex() == 9; }, 60));
    EXPECT_EQ(10, m_pControl->GetFrameCount());
    EXPECT_EQ(10, Thread().GetFrameRate());

    // In playback mode the live frames are recorded, not shown, and the thread plays them.
    SendFrames(10, 12);
    EXPECT_EQ(13, m_pControl->GetFrameCount());
    ASSERT_TRUE(test::EventuallyWithin([&] { return m_pControl->GetFrameIndex() == 12; }, 60));
    std::vector<std::string> Expected;
    for (int i = 0; i < 12; ++i)
        Expected.push_back(FrameText(i));
    EXPECT_EQ(Expected, TakeFeeds());
}

// FrameIndex := 5 in live mode does nothing with 3 frames recorded; with 10 it plays the recording
// from frame 5.
TEST_F(LocalPlaybackTest, FrameIndexInLiveModeSeeksIntoTheRecording)
{
    // Frames 500 ms apart: the seek, posted right after the open, comes long before the fifth.
    m_Status.m_iFrameRate = 1;
    m_pControl->SetOutputMediaFileName(std::wstring(m_sRecording.begin(), m_sRecording.end()).c_str());
    SendFrames(0, 2);
    m_pControl->PutFrameIndex(5);
    EXPECT_EQ(1, m_pControl->GetMode());
    EXPECT_EQ(L"", m_pControl->GetInputMediaFileName());

    SendFrames(3, 9);
    TakeFeeds();
    m_pControl->PutFrameIndex(5);
    EXPECT_EQ(2, m_pControl->GetMode());
    ASSERT_TRUE(test::EventuallyWithin([&] { return m_pControl->GetFrameIndex() == 9; }, 60));
    // The open may show the first frames before the seek is taken; from the seek on, frames 5 to 8.
    const std::vector<std::string> Feeds = TakeFeeds();
    ASSERT_GE(Feeds.size(), 4u);
    const size_t uBeforeSeek = Feeds.size() - 4;
    EXPECT_LT(uBeforeSeek, 5u);
    for (size_t i = 0; i < Feeds.size(); ++i)
        EXPECT_EQ(FrameText(i < uBeforeSeek ? static_cast<int>(i) : static_cast<int>(5 + i - uBeforeSeek)),
                  Feeds[i])
            << i;
}

// Back to live mode while the playback thread is inside a frame: the live path's next frame comes
// before the thread's pause. The player must end resumed, with no frame of the recording after the
// flush, so the live picture goes on.
TEST_F(LocalPlaybackTest, ReturningToLiveWhileThePlaybackThreadFeedsLeavesThePlayerResumed)
{
    m_pControl->SetOutputMediaFileName(std::wstring(m_sRecording.begin(), m_sRecording.end()).c_str());
    SendFrames(0, 9);
    m_pPlayer->Hold();
    m_pControl->SetPlaybackMode();
    ASSERT_TRUE(m_pPlayer->WaitForHeldFeed());
    m_pPlayer->Take();
    // SetLiveMode, as the host calls it.
    SVariant Result;
    ASSERT_EQ(S_OK, m_pControl->Invoke(39, DISPATCH_METHOD, SDispParams{nullptr, 0}, &Result));
    SendFrames(10, 10);
    m_pPlayer->LetGo();
    ASSERT_TRUE(test::EventuallyWithin(
        [&] { return Thread().GetPlayState() == CPlaybackThread::STATE_STOPPED; }, 60));
    SendFrames(11, 11);
    std::vector<std::string> Calls;
    for (const std::string& sCall : m_pPlayer->Take())
        Calls.push_back(sCall.substr(0, sCall.find(' ', 5)));
    // The live path sets the player up for live again (the playback thread set its pace) before
    // it flushes and resumes it.
    EXPECT_EQ((std::vector<std::string>{"Feed frame-100", "Pause", "SetOption", "SetFrameRate", "SetCodec",
                                        "Flush", "Resume", "Feed frame-111"}),
              Calls);
    EXPECT_EQ(12, m_pControl->GetFrameCount());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
