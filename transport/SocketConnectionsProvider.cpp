/*
 * Makes the engine's TCP connections, TCP servers, datagram listeners and datagram senders, and
 * links them to one traffic listener that polls their sockets. Servers and datagram listeners are
 * registered here once their socket listens; a TCP connection comes out idle and is registered
 * later through RegisterReliableConnection. New objects are handed out unreferenced, so the caller
 * takes the first reference. The provider also caches the machine's address texts:
 * RefreshLocalAddresses fills the list that IsLocalAddress and GetLocalAddress read, all three
 * under m_Lock. The factory and registration methods do not take that lock.
 */
#include "transport/SocketConnectionsProvider.h"

#include <cstring>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "transport/ConnectionsServer.h"
#include "transport/DatagramSender.h"
#include "transport/DatagramsListener.h"
#include "transport/ReliableConnection.h"
#include "transport/SocketTrafficListener.h"
#include "transport/WindowsNetworkInterfaces.h"

namespace tvx
{

CSocketConnectionsProvider::CSocketConnectionsProvider()
    : m_pNetworkInterfaces(new CWindowsNetworkInterfaces(this))
{
}

CSocketConnectionsProvider::~CSocketConnectionsProvider()
{
    // The constructor stored a CWindowsNetworkInterfaces behind the interface pointer, which makes
    // the downcast valid. Pointers obtained from GetNetworkInterfaces end with the provider.
    delete static_cast<CWindowsNetworkInterfaces*>(m_pNetworkInterfaces);
}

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
        // The new server has no reference yet, so one is taken for the cleanup: Disconnect runs on
        // a held object and Release then destroys it.
        pServer->AddRef();
        pServer->Disconnect();
        pServer->Release();
        return nullptr;
    }
    if (m_pTrafficListener)
        m_pTrafficListener->AddHandler(pServer);
    return pServer;
}

IPacketsReceiver* CSocketConnectionsProvider::CreateDatagramsListener(const wchar_t* wszInterfaceName,
                                                                      const char* szLocalAddress, int* piPort,
                                                                      int iMulticast, IPacketParser* pParser)
{
    TVX_STATE_SCOPE("CSP::AP");
    const char* szStage = "initial";
    TVX_STATE_VARIABLE(szStage, esvtText);
    auto* pListener = new AutoDeleteThreadObjectImpl<CDatagramsListener>();
    pListener->SetParser(pParser);
    pListener->SetProvider(this);
    szStage = "listen";
    // The requested port is kept apart from *piPort, because zero (or a null pointer) means that
    // the caller named no port. With *piPort at 0 the port in use is written back below; with 5004
    // it stays 5004.
    const int iPort = piPort ? *piPort : 0;
    if (!pListener->StartListening(wszInterfaceName, szLocalAddress, iPort, true, iMulticast != 0))
    {
        szStage = "failure";
        pListener->AddRef();
        pListener->Disconnect();
        pListener->Release();
        return nullptr;
    }
    if (piPort && iPort == 0)
    {
        szStage = "get-port";
        *piPort = pListener->GetPort();
    }
    szStage = "register";
    // Registration comes last, so the polling thread never meets a listener whose setup failed.
    RegisterHandler(pListener);
    szStage = "final";
    return pListener;
}

IPacketsSender* CSocketConnectionsProvider::CreateDatagramSender()
{
    auto* pSender = new AutoDeleteThreadObjectImpl<CDatagramSender>();
    pSender->SetProvider(this);
    pSender->OpenOwnSocket();
    return pSender;
}

IPacketsSender* CSocketConnectionsProvider::CreateDatagramSenderAt(int iLocalPort)
{
    // Handed out unreferenced, as CreateDatagramSender's.
    auto* pSender = new AutoDeleteThreadObjectImpl<CDatagramSender>();
    pSender->SetProvider(this);
    if (!pSender->OpenOwnSocket(iLocalPort))
    {
        pSender->AddRef();
        pSender->Disconnect();
        pSender->Release();
        return nullptr;
    }
    return pSender;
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
    if (m_pNetworkInterfaces)
    {
        TVX_STATE_SCOPE("CSP::CAFI");
        // Interfaces without an address are skipped, so list positions can differ from interface
        // indexes. Three interfaces with an empty second one give a result of 2, and
        // GetLocalAddress(1) then returns the third one's address.
        const int iCount = m_pNetworkInterfaces->GetCount();
        for (int i = 0; i < iCount; ++i)
            if (const char* szAddress = m_pNetworkInterfaces->GetAddress(i); szAddress && *szAddress)
                m_LocalAddresses.emplace_back(szAddress);
    }
    return static_cast<int>(m_LocalAddresses.size());
}

bool CSocketConnectionsProvider::IsLocalAddress(const char* szAddress)
{
    if (!szAddress)
        return false;
    // The comparison is by exact text against the last refresh; before the first refresh nothing
    // counts as local.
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
    // Valid indexes run from 0 to one less than the last refresh returned. Another thread may
    // refresh between two calls, so a caller looping over the list must accept false, which leaves
    // its buffer untouched.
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

int CSocketConnectionsProvider::GetDnsServerAddresses(const wchar_t* wszInterfaceName,
                                                      const char* szLocalAddress,
                                                      std::vector<std::string>* pAddresses)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return CWindowsNetworkInterfaces::GetDnsServerAddresses(wszInterfaceName, szLocalAddress, pAddresses);
}

int CSocketConnectionsProvider::GetDefaultInterfaceOrder()
{
    return 0;
}

void CSocketConnectionsProvider::RegisterReliableConnection(CReliableConnection* pConnection)
{
    // The conversion to the ISocketTrafficHandler base gives the same pointer here and on
    // unregistering, so the listener can match the two.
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
    // Without a listener the handler is not remembered for later.
    if (m_pTrafficListener && pHandler)
        m_pTrafficListener->AddHandler(pHandler);
}

void CSocketConnectionsProvider::UnregisterHandler(ISocketTrafficHandler* pHandler)
{
    if (m_pTrafficListener && pHandler)
        m_pTrafficListener->RemoveHandler(pHandler);
}

void CSocketConnectionsProvider::WakeHandler(ISocketTrafficHandler* pHandler)
{
    // A handler whose wanted events change during a poll needs this, as when a send starts waiting
    // for the writable event.
    if (m_pTrafficListener && pHandler)
        m_pTrafficListener->WakeHandler(pHandler);
}

} // namespace tvx
