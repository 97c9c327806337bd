// The manager's record of where a device's images can be downloaded ("Device Image Address").
#include <string>

#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"

namespace tvx
{

namespace
{

// The port of a node's web server when the conversation gives none.
constexpr int SERVER_TCP_PORT = 12654;

} // namespace

bool CMessagingProtocolManagement::SetDownloadInfo(const SMaintenanceMessage& Message,
                                                   CMessagingConnectionContext* pContext)
{
    CStickyPtr<CCaptureDeviceChannel> Device;
    if (pContext == nullptr || m_pCaptureDeviceChannels == nullptr ||
        m_pCaptureDeviceChannels->FindDevice(Message.m_iDeviceID, Device) == nullptr ||
        !Device->HasConnectionContext(pContext))
    {
        return false;
    }
    std::wstring Address = Message.m_wsAddress;
    std::string Host;
    if (!Address.empty() && Address[0] == L'/' && pContext->GetTargetName(Host))
    {
        // The device's own web server: the port this node connected to, else the server port.
        const int iPort = !pContext->IsServerSide() && pContext->GetTcpPort() > 0 ? pContext->GetTcpPort()
                                                                                  : SERVER_TCP_PORT;
        Address = L"http://" + Utf8ToWide(Host) + L":" + std::to_wstring(iPort) + Address;
    }
    Device->SetDownloadInformation(Address);
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastDownloadInfo(Message.m_iDeviceID, Address);
    }
    return true;
}

} // namespace tvx
