// The control's stream commands: start and stop of its device's video, audio and audio-out
// channels, sent in the monitor behaviour's name so that the answers find their way back.
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "manager/MessagingProtocolManagement.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaEnumerations.h"

namespace tvx
{

void CTVX_ActiveX_ControlCtrl::SendMediaCommand(bool bStart, int32_t iMediaType, int32_t iChannelIndex)
{
    const int32_t iDeviceID = m_iDeviceID;
    if (iChannelIndex < 0 || !m_Engine.m_Manager || !m_pMonitorBehavior ||
        !m_Engine.m_Manager->IsKnownDevice(iDeviceID))
        return;
    SCaptureDeviceCommand Command;
    Command.m_ectType = bStart ? ectStartStreaming : ectStopStreaming;
    Command.m_emtMediaType = static_cast<EMediaType>(iMediaType);
    Command.m_iDeviceID = iDeviceID;
    Command.m_iIndex = iChannelIndex;
    m_pMonitorBehavior->SendCaptureDeviceCommand(Command, true);
}

void CTVX_ActiveX_ControlCtrl::SendVideoMediaCommand(bool bStart)
{
    SendMediaCommand(bStart, emtVideo, m_iVideoChannelIndex);
}

void CTVX_ActiveX_ControlCtrl::SendAudioMediaCommand(bool bStart)
{
    SendMediaCommand(bStart, emtAudio, m_iAudioChannelIndex);
}

void CTVX_ActiveX_ControlCtrl::SendAudioOutMediaCommand(bool bStart)
{
    SendMediaCommand(bStart, emtAudioOut, m_iAudioOutChannelIndex);
}

void CTVX_ActiveX_ControlCtrl::SendAllStreamCommands(bool bStart)
{
    SendVideoMediaCommand(bStart);
    SendAudioMediaCommand(bStart);
    SendAudioOutMediaCommand(bStart);
}

} // namespace tvx
