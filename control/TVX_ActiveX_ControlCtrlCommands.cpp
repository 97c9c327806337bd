// The control's dispatch members that act: the commands to the device, the play state and the
// modes, and the setters of the device and its channels, which stop the streams that no longer
// apply and start the ones that now do.
#include "control/AudioStreamPlayer.h"
#include "control/PlaybackThread.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "desktop/ui/MessageBoxes.h"
#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "manager/MessagingProtocolManagement.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"

namespace tvx
{

namespace
{

// The about box (the module's dialog 1).
constexpr const wchar_t* ABOUT_BOX_CAPTION = L"About TVX_ActiveX_Control Control";
constexpr const wchar_t* ABOUT_BOX_TEXT = L"TVX_ActiveX_Control Control, Version 1.0\n"
                                          L"Viewer and commander of Talvex capture devices";
constexpr uint32_t MB_OK = 0;

} // namespace

// The pointer is borrowed and can be null when neither a status source nor a manager is set, so
// callers test it before use.
IHasLastDeviceStatus* CTVX_ActiveX_ControlCtrl::GetRecordSource()
{
    IHasLastDeviceStatus* pSource = m_pStatusSource.load();
    return pSource != nullptr ? pSource : m_Engine.m_Manager.Get();
}

bool CTVX_ActiveX_ControlCtrl::GetDeviceConfiguration(CCaptureDeviceConfiguration& Configuration)
{
    IHasLastDeviceStatus* pSource = GetRecordSource();
    return pSource != nullptr && pSource->GetLastDeviceConfiguration(m_iDeviceID.load(), Configuration);
}

void CTVX_ActiveX_ControlCtrl::UpdateCameraEngineIndex()
{
    CCaptureDeviceConfiguration Configuration;
    // The index depends on both the device and the video channel, so each setter of either calls
    // this after storing its new value. Without a known configuration it falls to -1.
    m_iCameraEngineIndex.store(GetDeviceConfiguration(Configuration)
                                   ? Configuration.FindPtzEngineForVideoChannel(m_iVideoChannelIndex.load())
                                   : -1);
}

bool CTVX_ActiveX_ControlCtrl::IsLiveAndPlaying() const
{
    return m_bDeviceReady.load() && m_iMode.load() == MODE_LIVE && m_iPlayState.load() == PLAY_STATE_PLAYING;
}

// ---- Commands ----

void CTVX_ActiveX_ControlCtrl::SendCommand(SCaptureDeviceCommand& Command)
{
    // Any id the caller filled in is overwritten here. Without a monitor behavior the command is
    // dropped silently, and callers are not told.
    Command.m_iDeviceID = m_iDeviceID.load();
    if (m_pMonitorBehavior)
        m_pMonitorBehavior->SendCaptureDeviceCommand(Command, true);
}

void CTVX_ActiveX_ControlCtrl::SendMediaCommand(bool bStart, int32_t iMediaType, int32_t iChannelIndex)
{
    // A negative index means no channel, so nothing is sent for it. The manager is tested before
    // it is asked about the device.
    if (iChannelIndex < 0 || !m_Engine.m_Manager || !m_Engine.m_Manager->IsKnownDevice(m_iDeviceID.load()))
        return;
    SCaptureDeviceCommand Command;
    Command.m_ectType = bStart ? ectStartStreaming : ectStopStreaming;
    Command.m_emtMediaType = static_cast<EMediaType>(iMediaType);
    Command.m_iIndex = iChannelIndex;
    SendCommand(Command);
}

void CTVX_ActiveX_ControlCtrl::SendVideoMediaCommand(bool bStart)
{
    SendMediaCommand(bStart, emtVideo, m_iVideoChannelIndex.load());
}

void CTVX_ActiveX_ControlCtrl::SendAudioMediaCommand(bool bStart)
{
    SendMediaCommand(bStart, emtAudio, m_iAudioChannelIndex.load());
}

void CTVX_ActiveX_ControlCtrl::SendAudioOutMediaCommand(bool bStart)
{
    SendMediaCommand(bStart, emtAudioOut, m_iAudioOutChannelIndex.load());
}

void CTVX_ActiveX_ControlCtrl::SendAllMediaCommands(bool bStart)
{
    // Each of the three skips itself when its channel is negative: with video 0, audio -1 and
    // audio out -1, one command goes out.
    SendVideoMediaCommand(bStart);
    SendAudioMediaCommand(bStart);
    SendAudioOutMediaCommand(bStart);
}

// ---- Play state and modes ----

void CTVX_ActiveX_ControlCtrl::ChangePlayState(bool bPlay, uint32_t uiPlaybackMessage)
{
    // Loaded once, so that both branches judge the same mode even if another thread changes it
    // meanwhile.
    const int32_t iMode = m_iMode.load();
    if (iMode == MODE_LIVE)
    {
        // Stored even while the device is not ready. No command goes out then, but PutDeviceID
        // reads this state and starts the streams once it is given a known device.
        m_iPlayState.store(bPlay ? PLAY_STATE_PLAYING : PLAY_STATE_PAUSED);
        if (m_bDeviceReady.load())
            SendAllMediaCommands(bPlay);
    }
    // The playback thread keeps its own play state.
    else if (iMode == MODE_PLAYBACK && m_pPlaybackThread)
        m_pPlaybackThread->PostThreadMessage(uiPlaybackMessage, 0, 0);
}

void CTVX_ActiveX_ControlCtrl::Play()
{
    TVX_STATE_SCOPE("AXC::Play");
    ChangePlayState(true, CPlaybackThread::WM_PLAYBACK_RESUME);
}

void CTVX_ActiveX_ControlCtrl::Pause()
{
    TVX_STATE_SCOPE("AXC::Pause");
    ChangePlayState(false, CPlaybackThread::WM_PLAYBACK_PAUSE);
}

void CTVX_ActiveX_ControlCtrl::Stop()
{
    TVX_STATE_SCOPE("AXC::Stop");
    // Live has no stopped state of its own: it becomes PLAY_STATE_PAUSED, just as with Pause. Only
    // the playback thread can tell the two apart, by the message.
    ChangePlayState(false, CPlaybackThread::WM_PLAYBACK_STOP);
}

void CTVX_ActiveX_ControlCtrl::SetLiveMode()
{
    TVX_STATE_SCOPE("AXC::SLM");
    if (m_iMode.load() == MODE_PLAYBACK)
    {
        // The live path flushes and resumes the shared player with its next frame, once the
        // playback thread paused it (TakeOverPlayer): a pause after the resume would freeze the
        // live picture.
        if (m_pPlaybackThread && m_pPlaybackThread->IsRunning())
        {
            // Counted before the message is posted, so that the thread cannot act on a hand-over
            // that is not counted yet.
            m_iHandOversPending.fetch_add(1);
            m_pPlaybackThread->PostThreadMessage(CPlaybackThread::WM_PLAYBACK_PAUSE,
                                                 CPlaybackThread::HAND_OVER_TO_LIVE, 0);
        }
        else
            m_bResumePending.store(true);
        m_bLivePlayerConfigured.store(false);
    }
    // The mode changes only after the hand-over or the resume is marked pending, so whoever sees
    // MODE_LIVE also finds that mark set.
    m_iMode.store(MODE_LIVE);
    m_iPlayState.store(PLAY_STATE_PLAYING);
    // A call while already live still sends the start commands again. During a recording the mode
    // and play state change, but no command is sent from here.
    if (m_bDeviceReady.load() && !m_bRecording.load())
        SendAllMediaCommands(true);
}

// ---- The device and its channels ----

void CTVX_ActiveX_ControlCtrl::PutDeviceID(int32_t iDeviceID)
{
    TVX_STATE_SCOPE("AXC::PDID");
    // Putting the same id again neither interrupts the streams nor marks the control modified.
    if (iDeviceID == m_iDeviceID.load())
        return;
    // The old device's streams stop, the new one's start; the audio player and the talk-back
    // take the new device at their next configuration.
    if (IsLiveAndPlaying())
        SendAllMediaCommands(false);
    // The id must change between the stop and the start, because SendMediaCommand and SendCommand
    // read it from the member. Going from 3 to 5, the stop commands carry 3 and the start commands
    // 5.
    m_iDeviceID.store(iDeviceID);
    m_bLivePlayerConfigured.store(false);
    UpdateCameraEngineIndex();
    // An unknown device, or no manager, makes the control not ready. The test below then fails and
    // no stream is started.
    m_bDeviceReady.store(m_Engine.m_Manager && m_Engine.m_Manager->IsKnownDevice(iDeviceID));
    // Asked anew instead of remembered from before the change, since readiness belongs to the new
    // device. From an unknown to a known device nothing was stopped, yet the streams start here.
    if (IsLiveAndPlaying())
        SendAllMediaCommands(true);
    SetModifiedFlag();
}

void CTVX_ActiveX_ControlCtrl::PutVideoChannelIndex(int32_t iIndex)
{
    TVX_STATE_SCOPE("AXC::PVCI");
    if (iIndex == m_iVideoChannelIndex.load())
        return;
    // Remembered, because a change of channel does not alter the device's readiness, and so that a
    // stop sent here is matched by a start even if the play state changes in between.
    const bool bWasActive = IsLiveAndPlaying();
    if (bWasActive)
        SendVideoMediaCommand(false);
    // SendVideoMediaCommand takes the index from the member, so the store has to sit between stop
    // and start. Going from 0 to -1, channel 0 is stopped and the start is skipped, which leaves
    // video off.
    m_iVideoChannelIndex.store(iIndex);
    m_bLivePlayerConfigured.store(false);
    UpdateCameraEngineIndex();
    if (bWasActive)
        SendVideoMediaCommand(true);
    SetModifiedFlag();
}

void CTVX_ActiveX_ControlCtrl::PutAudioChannelIndex(int32_t iIndex)
{
    TVX_STATE_SCOPE("AXC::PACI");
    if (iIndex == m_iAudioChannelIndex.load())
        return;
    const bool bWasActive = IsLiveAndPlaying();
    if (bWasActive)
        SendAudioMediaCommand(false);
    m_iAudioChannelIndex.store(iIndex);
    if (bWasActive)
    {
        // The player gets the codec and format of the new channel before the start command goes
        // out, so that they are in place when its data arrives. If the status is unknown or the
        // channel disabled, the player keeps its former settings, but the start is still sent.
        CCaptureDeviceStatus Status;
        if (m_pAudioStreamPlayer && GetDeviceStatus(Status) && Status.IsAudioChannelEnabled(iIndex))
        {
            m_pAudioStreamPlayer->SetCodec(Status.GetAudioChannelCompression(iIndex));
            m_pAudioStreamPlayer->SetStreamFormat(Status.GetAudioChannelSampleRate(iIndex),
                                                  Status.GetAudioChannelNumberOfChannels(iIndex),
                                                  Status.GetAudioChannelBitrate(iIndex));
        }
        SendAudioMediaCommand(true);
    }
    // The player learns of the new channel even when nothing is streaming; the last argument tells
    // it which case applies.
    if (m_pAudioStreamPlayer)
        m_pAudioStreamPlayer->Select(m_iDeviceID.load(), iIndex, bWasActive);
    SetModifiedFlag();
}

void CTVX_ActiveX_ControlCtrl::PutAudioOutChannelIndex(int32_t iIndex)
{
    TVX_STATE_SCOPE("AXC::PAOCI");
    if (iIndex == m_iAudioOutChannelIndex.load())
        return;
    const bool bWasActive = IsLiveAndPlaying();
    if (bWasActive)
    {
        {
            // The polling thread's device reactions start and stop the same chain.
            std::lock_guard<std::mutex> Guard(m_TalkBackLock);
            // The lock is held for this stop only and is released before the commands and
            // ConfigureTalkBack below. The local chain stops before the device is told to end the
            // stream.
            if (m_pTalkBack)
                m_pTalkBack->Stop();
        }
        SendAudioOutMediaCommand(false);
    }
    m_iAudioOutChannelIndex.store(iIndex);
    if (bWasActive)
    {
        // Both steps come after the store, as the start command reads the new index from the
        // member. While inactive, the index is only kept.
        SendAudioOutMediaCommand(true);
        ConfigureTalkBack();
    }
    SetModifiedFlag();
}

// ---- Rates ----

int32_t CTVX_ActiveX_ControlCtrl::GetFrameRate() const
{
    return GetByMode(m_iLiveFrameRate.load(), &CPlaybackThread::GetFrameRate, 0);
}

int32_t CTVX_ActiveX_ControlCtrl::GetVideoBitrate() const
{
    return GetByMode(m_iLiveVideoBitrate.load(), &CPlaybackThread::GetBitRate, 0);
}

void CTVX_ActiveX_ControlCtrl::PutFrameRate(int32_t iRate)
{
    TVX_STATE_SCOPE("AXC::PFR");
    // Kept in every mode, so a put during playback also replaces the live figure, though no
    // command goes to the device then.
    m_iLiveFrameRate.store(iRate);
    const int32_t iMode = m_iMode.load();
    if (iMode == MODE_LIVE)
    {
        SCaptureDeviceCommand Command;
        Command.m_ectType = ectSetFrameRate;
        Command.m_emtMediaType = emtVideo;
        Command.m_iIndex = m_iVideoChannelIndex.load();
        Command.m_iFrameRate = iRate;
        SendCommand(Command);
    }
    else if (iMode == MODE_PLAYBACK && m_pPlaybackThread)
    {
        // The thread and its player each hold a rate, so both are told; the player is skipped when
        // the thread has none.
        m_pPlaybackThread->SetFrameRate(iRate);
        if (CStickyPtr<IMediaStreamPlayer> Player = m_pPlaybackThread->GetPlayer())
            Player->SetFrameRate(static_cast<double>(iRate));
    }
}

void CTVX_ActiveX_ControlCtrl::PutVideoBitrate(int32_t iBitrate)
{
    TVX_STATE_SCOPE("AXC::PVB");
    m_iLiveVideoBitrate.store(iBitrate);
    // Outside live mode the value is only stored, and neither the device nor the playback thread
    // hears of it.
    if (m_iMode.load() != MODE_LIVE)
        return;
    SCaptureDeviceCommand Command;
    Command.m_ectType = ectSetBitRate;
    Command.m_emtMediaType = emtVideo;
    Command.m_iIndex = m_iVideoChannelIndex.load();
    Command.m_iBitrate = iBitrate;
    SendCommand(Command);
}

// ---- Others ----

void CTVX_ActiveX_ControlCtrl::AboutBox()
{
    CMessageBoxes::Show(GetWindowHandle(), ABOUT_BOX_TEXT, ABOUT_BOX_CAPTION, MB_OK);
}

} // namespace tvx
