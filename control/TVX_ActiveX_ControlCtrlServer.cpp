// The control's connection to its server as a monitor, and the set-up of its talk-back record.
#include "control/ActiveXMonitorBehavior.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "foundation/Utf8.h"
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
    m_pTalkBack->m_Manager = m_Engine.m_Manager.Get();
    m_pTalkBack->m_iSoundInputDevice = m_iSoundInputDeviceIndex;
    m_pTalkBack->m_iDeviceID = m_iDeviceID;
    m_pTalkBack->m_iAudioOutChannel = m_iAudioOutChannelIndex;
    m_pTalkBack->m_bSelected = m_iDeviceID >= 1 && m_iAudioOutChannelIndex >= 0;
}

} // namespace tvx
