#include "transport/SocketConnectionsProvider.h"

#include <cstring>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "transport/ConnectionsServer.h"
#include "transport/ReliableConnection.h"
#include "transport/SocketTrafficListener.h"

namespace tvx
{

CSocketConnectionsProvider::CSocketConnectionsProvider() = default;

CSocketConnectionsProvider::~CSocketConnectionsProvider() = default;

IInternetConnection* CSocketConnectionsProvider::CreateReliableConnection()
{
    auto* pConnection = new AutoDeleteThreadObjectImpl<CReliableConnection>();
    pConnection->SetProvider(this);
    return pConnection;
}

IConnectionsListener*
CSocketConnectionsProvider::CreateConnectionsServer(const char* szLocalAddress, int* piPort,
                                                    IConnectionProtocolManagement* pManager)
{
    auto* pServer = new AutoDeleteThreadObjectImpl<CConnectionsServer>();
    pServer->SetProvider(this);
    pServer->SetProtocolManager(pManager);
    if (!pServer->Listen(szLocalAddress, piPort))
    {
        pServer->AddRef();
        pServer->Disconnect();
        pServer->Release();
        return nullptr;
    }
    if (m_pTrafficListener)
        m_pTrafficListener->AddHandler(pServer);
    return pServer;
}

IPacketsReceiver* CSocketConnectionsProvider::CreateDatagramsListener(const wchar_t*, const char*, int*, int,
                                                                      IPacketParser*)
{
    return nullptr;
}

IPacketsSender* CSocketConnectionsProvider::CreateDatagramSender()
{
    return nullptr;
}

void CSocketConnectionsProvider::SetReservedValue(uint32_t) {}

int CSocketConnectionsProvider::GetReservedKind()
{
    return 3;
}

bool CSocketConnectionsProvider::IsReservedFeatureOn()
{
    return true;
}

int CSocketConnectionsProvider::GetSendCopyOptions()
{
    return 0;
}

int CSocketConnectionsProvider::RefreshLocalAddresses()
{
    TVX_STATE_SCOPE("CSP::FLIPA");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_LocalAddresses.clear();
    // Filled from the interface list once that layer is attached.
    return static_cast<int>(m_LocalAddresses.size());
}

bool CSocketConnectionsProvider::IsLocalAddress(const char* szAddress)
{
    if (!szAddress)
        return false;
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (const std::string& Address : m_LocalAddresses)
        if (Address == szAddress)
            return true;
    return false;
}

bool CSocketConnectionsProvider::GetLocalAddress(int iIndex, char* szDestination)
{
    TVX_STATE_SCOPE("CSP::GLIPA");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (!szDestination || iIndex < 0 || static_cast<size_t>(iIndex) >= m_LocalAddresses.size())
        return false;
    const std::string& Address = m_LocalAddresses[static_cast<size_t>(iIndex)];
    // Dotted IPv4 texts are at most 15 characters; the caller's buffer holds 16 bytes.
    size_t uiLength = std::min<size_t>(Address.size(), 15);
    memcpy(szDestination, Address.data(), uiLength);
    szDestination[uiLength] = '\0';
    return true;
}

INetworkInterfaces* CSocketConnectionsProvider::GetNetworkInterfaces()
{
    return m_pNetworkInterfaces;
}

int CSocketConnectionsProvider::GetDnsServerAddresses(const wchar_t*, const char*, std::vector<std::string>*)
{
    return 0;
}

int CSocketConnectionsProvider::GetDefaultInterfaceOrder()
{
    return 0;
}

void CSocketConnectionsProvider::RegisterReliableConnection(CReliableConnection* pConnection)
{
    RegisterHandler(pConnection);
}

void CSocketConnectionsProvider::UnregisterReliableConnection(CReliableConnection* pConnection)
{
    UnregisterHandler(pConnection);
}

void CSocketConnectionsProvider::UnregisterConnectionsServer(CConnectionsServer* pServer)
{
    UnregisterHandler(pServer);
}

void CSocketConnectionsProvider::RegisterHandler(ISocketTrafficHandler* pHandler)
{
    if (m_pTrafficListener && pHandler)
        m_pTrafficListener->AddHandler(pHandler);
}

void CSocketConnectionsProvider::UnregisterHandler(ISocketTrafficHandler* pHandler)
{
    if (m_pTrafficListener && pHandler)
        m_pTrafficListener->RemoveHandler(pHandler);
}

} // namespace tvx
