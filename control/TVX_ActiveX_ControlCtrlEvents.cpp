// The control's side of its monitor behaviour and its events. What the engine reports arrives on the
// polling thread: the control reacts there to its own device connecting and going (audio, talk-back,
// the live rates and the stream starts), and posts everything the host must hear to its window.
// The window's handlers, on the user-interface thread, fire the events through the advised sinks.
#include "control/AudioStreamPlayer.h"
#include "control/ControlEvents.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"

namespace tvx
{

namespace
{

constexpr int32_t SIGNAL_QUALITY_FULL = 255;

// Identifiers, indexes and values travel in the pointer-sized message parameters as their 32 bits.
uintptr_t ToParameter(int32_t iValue)
{
    return static_cast<uintptr_t>(static_cast<uint32_t>(iValue));
}

int32_t FromParameter(uintptr_t uiParameter)
{
    return static_cast<int32_t>(static_cast<uint32_t>(uiParameter));
}

SVariant I4(int32_t iValue)
{
    return MakeVariantI4(iValue);
}

SVariant R8(double dValue)
{
    return MakeVariantR8(dValue);
}

} // namespace

bool CTVX_ActiveX_ControlCtrl::PostToWindow(uint32_t uiMessage, uintptr_t wParam, uintptr_t lParam)
{
    const uintptr_t hWnd = m_hPlayerWindow.load();
    return hWnd != 0 && CWindow::PostMessage(hWnd, uiMessage, wParam, lParam);
}

template <class TPool, class TPayload>
void CTVX_ActiveX_ControlCtrl::PostRecord(TPool& Pool, uint32_t uiMessage, const TPayload& Payload)
{
    // Without a window there is nobody to give the record back.
    if (m_hPlayerWindow.load() == 0)
        return;
    typename TPool::SRecord* pRecord = Pool.Take();
    if (pRecord == nullptr)
        return; // the window is ten reports behind: this one is dropped
    pRecord->m_Payload = Payload;
    const auto uiAddress = reinterpret_cast<uintptr_t>(pRecord);
    // A message that was never posted cannot bring its record back: it goes back now, or the pool
    // would shrink with every post to a window that is gone.
    if (!PostToWindow(uiMessage, 0, uiAddress))
        Pool.GiveBack(uiAddress);
}

// ---- Polling thread ----

void CTVX_ActiveX_ControlCtrl::HandleDeviceInformation(const CCaptureDeviceConfiguration& Configuration)
{
    const int32_t iVideoChannel = m_iVideoChannelIndex;
    if (Configuration.m_iDeviceID == m_iDeviceID && iVideoChannel >= 0)
        m_iCameraEngineIndex.store(Configuration.FindPtzEngineForVideoChannel(iVideoChannel));
}

void CTVX_ActiveX_ControlCtrl::HandleDeviceConnection(const CCaptureDeviceStatus& Status)
{
    TVX_STATE_SCOPE("AXC::HDC");
    {
        // A device becomes known only with a connection the window was told of, so that a status
        // that arrives while there is no window is posted again with the next one.
        std::lock_guard<std::mutex> Guard(m_KnownDevicesLock);
        if (m_KnownDevices.count(Status.m_iDeviceID) == 0 &&
            PostToWindow(WM_DEVICE_CONNECTION, ToParameter(Status.m_iDeviceID), 0))
            m_KnownDevices.insert(Status.m_iDeviceID);
    }
    const int32_t iDeviceID = m_iDeviceID;
    if (Status.m_iDeviceID != iDeviceID)
        return;
    if (m_pAudioStreamPlayer)
        m_pAudioStreamPlayer->ResumeForDevice(iDeviceID);
    {
        std::lock_guard<std::mutex> Guard(m_TalkBackLock);
        // The sound form comes from this status: the chain may have been set up before any was
        // known.
        if (m_pTalkBack && m_pTalkBack->m_bSelected && m_pTalkBack->m_iDeviceID == iDeviceID &&
            TakeTalkBackFormat(*m_pTalkBack, Status))
            m_pTalkBack->Start();
    }
    const int32_t iAudioChannel = m_iAudioChannelIndex;
    if (iAudioChannel >= 0 && Status.IsAudioChannelEnabled(iAudioChannel) && m_pAudioStreamPlayer)
    {
        m_pAudioStreamPlayer->SetCodec(Status.GetAudioChannelCompression(iAudioChannel));
        m_pAudioStreamPlayer->SetStreamFormat(Status.GetAudioChannelSampleRate(iAudioChannel),
                                              Status.GetAudioChannelNumberOfChannels(iAudioChannel),
                                              Status.GetAudioChannelBitrate(iAudioChannel));
    }
    const int32_t iVideoChannel = m_iVideoChannelIndex;
    if (!Status.IsVideoChannelEnabled(iVideoChannel))
        return;
    m_iLiveVideoBitrate.store(Status.GetVideoChannelBitrate(iVideoChannel, 0));
    m_iLiveFrameRate.store(Status.GetVideoChannelFrameRate(iVideoChannel, 0));
    // The streams run already: a status update of a streaming device sends nothing again.
    if (Status.IsVideoChannelStreaming(iVideoChannel) && m_bDeviceReady.load())
        return;
    m_bDeviceReady.store(true);
    if ((m_bRecording.load() || m_iMode.load() == MODE_LIVE) && m_iPlayState.load() == PLAY_STATE_PLAYING)
        SendAllMediaCommands(true);
    // A recording begun before the device's status was known gets its description now.
    RetryMediaFileDescription();
}

void CTVX_ActiveX_ControlCtrl::HandleDeviceDisconnection(int32_t iDeviceID)
{
    TVX_STATE_SCOPE("AXC::HDD");
    if (iDeviceID == m_iDeviceID)
    {
        m_bDeviceReady.store(false);
        if (m_pAudioStreamPlayer)
            m_pAudioStreamPlayer->StopForDevice(iDeviceID);
        std::lock_guard<std::mutex> Guard(m_TalkBackLock);
        if (m_pTalkBack && m_pTalkBack->m_bSelected && m_pTalkBack->m_iDeviceID == iDeviceID)
            m_pTalkBack->Stop();
    }
    std::lock_guard<std::mutex> Guard(m_KnownDevicesLock);
    if (m_KnownDevices.erase(iDeviceID) != 0)
        PostToWindow(WM_DEVICE_DISCONNECTION, ToParameter(iDeviceID), 0);
}

void CTVX_ActiveX_ControlCtrl::HandleLocationChange(const SLocationInfo& Location)
{
    if (static_cast<int32_t>(Location.m_uiDeviceId) == m_iDeviceID)
        PostRecord(m_LocationRecords, WM_LOCATION_CHANGE, Location);
}

void CTVX_ActiveX_ControlCtrl::HandleBatteryStatus(const SBatteryStatus& Battery)
{
    if (static_cast<int32_t>(Battery.m_uiDeviceId) == m_iDeviceID)
        PostRecord(m_BatteryRecords, WM_BATTERY_STATUS, Battery);
}

void CTVX_ActiveX_ControlCtrl::HandleGPSSatellitesCount(int32_t iDeviceID, int32_t iSatellitesCount)
{
    if (iDeviceID == m_iDeviceID)
        PostToWindow(WM_GPS_SATELLITES_COUNT, ToParameter(iDeviceID), ToParameter(iSatellitesCount));
}

void CTVX_ActiveX_ControlCtrl::HandleSignalQuality(const SSignalQualityInfo& Quality)
{
    if (Quality.m_iDeviceID == m_iDeviceID)
        PostToWindow(
            WM_SIGNAL_QUALITY, 0,
            ToParameter(static_cast<int32_t>(Quality.m_bySignalQuality) * 100 / SIGNAL_QUALITY_FULL));
}

void CTVX_ActiveX_ControlCtrl::HandlePortValueChange(const SCaptureDeviceEvent& Event)
{
    if (Event.m_iDeviceID != m_iDeviceID)
        return;
    uint32_t uiMessage;
    if (Event.m_eetType == eetInputPortValueSet)
        uiMessage = WM_INPUT_PORT_VALUE;
    else if (Event.m_eetType == eetOutputPortValueSet)
        uiMessage = WM_OUTPUT_PORT_VALUE;
    else
        return;
    // The event carries the value as a 32-bit integer: a wider one is not cut to fit.
    if (Event.m_llValue < INT32_MIN || Event.m_llValue > INT32_MAX)
    {
        LogFormatted(GetProcessLogger(), ellWarning,
                     "Port %d of device %d reported a value beyond 32 bits (%lld): no event", Event.m_iIndex,
                     Event.m_iDeviceID, static_cast<long long>(Event.m_llValue));
        return;
    }
    PostToWindow(uiMessage, ToParameter(Event.m_iIndex), ToParameter(static_cast<int32_t>(Event.m_llValue)));
}

// ---- User-interface thread ----

bool CTVX_ActiveX_ControlCtrl::HandleEventMessage(uint32_t uiMessage, uintptr_t wParam, uintptr_t lParam)
{
    // Every argument here is a number: the variants own nothing and need no clearing.
    auto Fire = [this](DISPID DispId, std::initializer_list<SVariant> Arguments) {
        m_EventSinks.Fire(DispId, SDispParams{Arguments.begin(), static_cast<uint32_t>(Arguments.size())});
    };
    switch (uiMessage)
    {
        case WM_LOCATION_CHANGE:
        {
            // Only a record of the pool is read; any other value is left alone.
            SLocationInfo Location;
            if (m_LocationRecords.Redeem(lParam, Location))
                Fire(DISPID_LOCATION_CHANGE,
                     {R8(Location.m_dLatitude), R8(Location.m_dLongitude), R8(Location.m_dAltitude)});
            return true;
        }
        case WM_BATTERY_STATUS:
        {
            SBatteryStatus Battery;
            if (m_BatteryRecords.Redeem(lParam, Battery))
                Fire(DISPID_BATTERY_STATUS,
                     {I4(static_cast<int32_t>(Battery.m_uiFlags)), R8(Battery.m_dVoltage),
                      R8(Battery.m_dChargePart), I4(static_cast<int32_t>(Battery.m_uiMinutes))});
            return true;
        }
        case WM_DEVICE_CONNECTION:
            Fire(DISPID_DEVICE_CONNECTION, {I4(FromParameter(wParam))});
            return true;
        case WM_DEVICE_DISCONNECTION:
            Fire(DISPID_DEVICE_DISCONNECTION, {I4(FromParameter(wParam))});
            return true;
        case WM_GPS_SATELLITES_COUNT:
            Fire(DISPID_GPS_SATELLITES_COUNT, {I4(FromParameter(lParam))});
            return true;
        case WM_SIGNAL_QUALITY:
            Fire(DISPID_SIGNAL_QUALITY, {I4(FromParameter(lParam))});
            return true;
        case WM_INPUT_PORT_VALUE:
            Fire(DISPID_INPUT_PORT_VALUE_CHANGED, {I4(FromParameter(wParam)), I4(FromParameter(lParam))});
            return true;
        case WM_OUTPUT_PORT_VALUE:
            Fire(DISPID_OUTPUT_PORT_VALUE_CHANGED, {I4(FromParameter(wParam)), I4(FromParameter(lParam))});
            return true;
        case WM_LBUTTONDOWN:
            m_bLeftButtonDown = true;
            return true;
        case WM_LBUTTONUP:
        {
            // A click is a press and a release both inside the window (x and y in the low and high
            // 16 bits, signed, as the platform packs them).
            const bool bWasDown = m_bLeftButtonDown;
            m_bLeftButtonDown = false;
            const auto x = static_cast<int16_t>(lParam & 0xFFFF);
            const auto y = static_cast<int16_t>(lParam >> 16 & 0xFFFF);
            if (bWasDown && m_pWindow && x >= 0 && y >= 0 && x < m_pWindow->GetRect().GetWidth() &&
                y < m_pWindow->GetRect().GetHeight())
                Fire(DISPID_CLICK, {});
            return true;
        }
        default:
            return false;
    }
}

} // namespace tvx
