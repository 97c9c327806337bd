// The control's playback members: the input file, the switch to playback mode and the frame
// position, which drive the playback thread by its messages.
#include "control/PlaybackThread.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "foundation/StateScope.h"

namespace tvx
{

// A null name counts as empty. The name is stored before the mode switch because a non-empty one
// keeps OpenRecordedFileForPlayback from putting the current recording in its place.
void CTVX_ActiveX_ControlCtrl::SetInputMediaFileName(const wchar_t* wszName)
{
    TVX_STATE_SCOPE("AXC::SIMFN");
    std::wstring Name = wszName != nullptr ? wszName : L"";
    {
        std::lock_guard<std::mutex> Guard(m_RecordingLock);
        m_InputMediaFileName = Name;
    }
    // The lock must be released by now: the switch takes m_RecordingLock again, and a std::mutex
    // cannot be locked twice by one thread.
    SetPlaybackMode();
    if (m_pPlaybackThread)
        m_pPlaybackThread->OpenFile(Name);
}

std::wstring CTVX_ActiveX_ControlCtrl::GetInputMediaFileName() const
{
    std::lock_guard<std::mutex> Guard(m_RecordingLock);
    return m_InputMediaFileName;
}

// Succeeds only while recording with no input file chosen. The recording then becomes the input,
// so a second call returns false until that name is emptied.
bool CTVX_ActiveX_ControlCtrl::OpenRecordedFileForPlayback()
{
    std::wstring Name;
    {
        std::lock_guard<std::mutex> Guard(m_RecordingLock);
        if (!m_bRecording.load() || !m_InputMediaFileName.empty())
            return false;
        m_InputMediaFileName = m_OutputMediaFileName;
        Name = m_InputMediaFileName;
    }
    m_bLivePlayerConfigured.store(false);
    if (m_pPlaybackThread)
        m_pPlaybackThread->OpenFile(Name);
    m_iMode.store(MODE_PLAYBACK);
    return true;
}

void CTVX_ActiveX_ControlCtrl::SetPlaybackMode()
{
    TVX_STATE_SCOPE("AXC::SPM");
    // While recording the live streams keep running, so that the recording goes on.
    if (IsLiveAndPlaying() && !m_bRecording.load())
        SendAllMediaCommands(false);
    m_bLivePlayerConfigured.store(false);
    if (OpenRecordedFileForPlayback())
        return;
    // Reached when no recording was opened: the playback thread is told to resume with what it
    // has.
    m_iMode.store(MODE_PLAYBACK);
    if (m_pPlaybackThread)
        m_pPlaybackThread->PostThreadMessage(CPlaybackThread::WM_PLAYBACK_RESUME, 0, 0);
}

// The caller reads iLive before the mode is checked; playback without a thread yields iOtherwise.
int32_t CTVX_ActiveX_ControlCtrl::GetByMode(int32_t iLive, int32_t (CPlaybackThread::*pfnPlayback)() const,
                                            int32_t iOtherwise) const
{
    switch (m_iMode.load())
    {
        case MODE_LIVE:
            return iLive;
        case MODE_PLAYBACK:
            return m_pPlaybackThread ? (m_pPlaybackThread.get()->*pfnPlayback)() : iOtherwise;
        default:
            return iOtherwise;
    }
}

int32_t CTVX_ActiveX_ControlCtrl::GetFrameIndex() const
{
    return GetByMode(m_iLastRecordedFrameIndex.load(), &CPlaybackThread::GetCurrentFrame, -1);
}

void CTVX_ActiveX_ControlCtrl::PutFrameIndex(int32_t iFrame)
{
    TVX_STATE_SCOPE("AXC::PFI");
    const int32_t iMode = m_iMode.load();
    // The open comes last because it changes the mode. With last recorded index 120, live frame 50
    // opens the recording and seeks, while 120 or -1 does nothing. In playback mode the frame is
    // passed on unchecked.
    const bool bSeek = iMode == MODE_PLAYBACK ||
                       (iMode == MODE_LIVE && iFrame >= 0 && iFrame < m_iLastRecordedFrameIndex.load() &&
                        OpenRecordedFileForPlayback());
    // Passing through uint32_t keeps a negative frame to its 32 bits, without sign extension.
    if (bSeek && m_pPlaybackThread)
        m_pPlaybackThread->PostThreadMessage(CPlaybackThread::WM_PLAYBACK_SEEK,
                                             static_cast<uintptr_t>(static_cast<uint32_t>(iFrame)), 0);
}

int32_t CTVX_ActiveX_ControlCtrl::GetFrameCount() const
{
    return GetByMode(m_iRecordedFrameCount.load(), &CPlaybackThread::GetFrameCount, 0);
}

} // namespace tvx
