// The control's connection to its server as a monitor, and the set-up of its talk-back record.
#include "control/ActiveXMonitorBehavior.h"
#include "control/ManagerPacketSink.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "foundation/Utf8.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MonitorIdentification.h"
#include "transport/SocketConnectionsProvider.h"

namespace tvx
{

void CTVX_ActiveX_ControlCtrl::ConnectToServer()
{
    if (m_ServerConnection)
    {
        m_ServerConnection->Disconnect();
        m_ServerConnection = nullptr;
    }
    if (m_ServerAddress.empty() || !m_Engine.m_Manager || !m_pMonitorBehavior)
        return;
    const std::string Address = WideToUtf8(m_ServerAddress);
    m_ServerConnection = m_Engine.m_Manager->StartConnectionToServer(
        m_Engine.m_pConnectionsProvider.get(), Address.c_str(), SERVER_TCP_PORT, SERVER_UDP_PORT, nullptr,
        m_bSecureConnection, SERVER_TRANSPORT_MODE, m_pMonitorBehavior->GetIdentification());
}

void CTVX_ActiveX_ControlCtrl::ConfigureTalkBack()
{
    if (!m_pTalkBack)
        return;
    std::lock_guard<std::mutex> Guard(m_TalkBackLock);
    STalkBackChain& Chain = *m_pTalkBack;
    if (m_Engine.m_Manager)
        Chain.m_pEngine = new AutoDeleteThreadObjectImpl<CManagerPacketSink>(m_Engine.m_Manager.Get());
    else
        Chain.m_pEngine = nullptr;
    Chain.m_iSoundInputDeviceID = m_iSoundInputDeviceIndex;
    Chain.m_iDeviceID = m_iDeviceID;
    Chain.m_iAudioOutChannelIndex = m_iAudioOutChannelIndex;
    Chain.m_bSelected = m_iDeviceID >= 1 && m_iAudioOutChannelIndex >= 0;
    if (!Chain.m_bSelected || !m_Engine.m_Manager)
        return;
    // Without the device's status (a restore from the property bag, before the connection) the
    // chain starts when the device connects.
    CCaptureDeviceStatus Status;
    if (!m_Engine.m_Manager->GetLastDeviceStatus(m_iDeviceID, Status))
        return;
    if (TakeTalkBackFormat(Chain, Status))
        Chain.Start();
}

bool CTVX_ActiveX_ControlCtrl::TakeTalkBackFormat(STalkBackChain& Chain, const CCaptureDeviceStatus& Status)
{
    const int32_t iIndex = Chain.m_iAudioOutChannelIndex;
    Chain.m_iNumChannels = Status.GetAudioOutChannelNumberOfChannels(iIndex);
    Chain.m_iSampleRate = Status.GetAudioOutChannelSampleRate(iIndex);
    Chain.m_iBitRate = Status.GetAudioOutChannelBitrate(iIndex);
    Chain.m_iPacketSize = Status.m_iMaxPacketSize;
    // A chain without a sound format would capture nothing the device can play.
    return Chain.m_iNumChannels > 0 && Chain.m_iSampleRate > 0;
}

} // namespace tvx
