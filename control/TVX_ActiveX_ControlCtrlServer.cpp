// The control's connection to its server as a monitor, and the set-up of its talk-back record.
#include "control/ActiveXMonitorBehavior.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "foundation/Utf8.h"
#include "records/MonitorIdentification.h"
#include "transport/SocketConnectionsProvider.h"

namespace tvx
{

namespace
{

// The manager's start of a connection to a server; while the manager offers none, no connection is
// made.
template <class TManager>
IDisconnectable* StartConnectionToServer(TManager& Manager, INetworkConnectionsProvider* pProvider,
                                         const std::string& Address, int iTcpPort, int iUdpPort, bool bSecure,
                                         int iTransportMode, const CMonitorIdentification* pIdentification)
{
    if constexpr (requires {
                      Manager.StartConnectionToServer(pProvider, Address.c_str(), iTcpPort, iUdpPort, nullptr,
                                                      bSecure, iTransportMode, pIdentification);
                  })
        return Manager.StartConnectionToServer(pProvider, Address.c_str(), iTcpPort, iUdpPort, nullptr,
                                               bSecure, iTransportMode, pIdentification);
    else
        return nullptr;
}

} // namespace

void CTVX_ActiveX_ControlCtrl::ConnectToServer()
{
    if (m_ServerConnection)
    {
        m_ServerConnection->Disconnect();
        m_ServerConnection = nullptr;
    }
    if (m_ServerAddress.empty() || !m_Engine.m_Manager || !m_pMonitorBehavior)
        return;
    m_ServerConnection = StartConnectionToServer(*m_Engine.m_Manager, m_Engine.m_pConnectionsProvider.get(),
                                                 WideToUtf8(m_ServerAddress), SERVER_TCP_PORT,
                                                 SERVER_UDP_PORT, m_bSecureConnection, SERVER_TRANSPORT_MODE,
                                                 m_pMonitorBehavior->GetIdentification());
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
