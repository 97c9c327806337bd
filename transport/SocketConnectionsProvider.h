// CSocketConnectionsProvider: the factory of the engine's socket objects over the socket traffic
// listener, and the keeper of the local IPv4 address list.
//
// Contract: the objects it creates keep a plain pointer back to it and register and remove their
// sockets with the poll loop through it; a TCP server is registered here when it listens. The
// traffic listener is set once, right after construction, and outlives every socket object.
// It owns the system's interface list (CWindowsNetworkInterfaces), from which the local address
// list is refilled; DNS server addresses come from the system's resolver configuration.
//
// Threads: any thread; the address list is guarded by the provider's lock.
#pragma once

#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "transport/NetworkConnectionsProvider.h"

namespace tvx
{

class CConnectionsServer;
class CReliableConnection;
class CSocketTrafficListener;
class ISocketTrafficHandler;

class CSocketConnectionsProvider : public INetworkConnectionsProvider
{
public:
    CSocketConnectionsProvider();
    ~CSocketConnectionsProvider() override;
    CSocketConnectionsProvider(const CSocketConnectionsProvider&) = delete;
    CSocketConnectionsProvider& operator=(const CSocketConnectionsProvider&) = delete;

    void SetTrafficListener(CSocketTrafficListener* pListener) { m_pTrafficListener = pListener; }
    CSocketTrafficListener* GetTrafficListener() const { return m_pTrafficListener; }

    IInternetConnection* CreateReliableConnection() override;
    IConnectionsListener* CreateConnectionsServer(const char* szLocalAddress, int* piPort,
                                                  IConnectionProtocolManagement* pProtocolManager) override;
    IPacketsReceiver* CreateDatagramsListener(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                              int* piPort, int iMulticast, IPacketParser* pParser) override;
    IPacketsSender* CreateDatagramSender() override;
    IPacketsSender* CreateDatagramSenderAt(int iLocalPort) override;
    void SetReservedValue(uint32_t uiValue) override;
    int GetReservedKind() override;
    bool IsReservedFeatureOn() override;
    int GetSendCopyOptions() override;
    int RefreshLocalAddresses() override;
    bool IsLocalAddress(const char* szAddress) override;
    bool GetLocalAddress(int iIndex, char* szDestination) override;
    INetworkInterfaces* GetNetworkInterfaces() override;
    int GetDnsServerAddresses(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                              std::vector<std::string>* pAddresses) override;
    int GetDefaultInterfaceOrder() override;

    void RegisterReliableConnection(CReliableConnection* pConnection);
    void UnregisterReliableConnection(CReliableConnection* pConnection);
    void UnregisterConnectionsServer(CConnectionsServer* pServer);
    // For the datagram layer, whose listeners register through the same listener.
    void RegisterHandler(ISocketTrafficHandler* pHandler);
    void UnregisterHandler(ISocketTrafficHandler* pHandler);
    // A handler that now wants events its poll does not wait for has that poll end at once.
    void WakeHandler(ISocketTrafficHandler* pHandler);

private:
    CMutualExclusion m_Lock;
    std::vector<std::string> m_LocalAddresses;
    INetworkInterfaces* m_pNetworkInterfaces = nullptr;
    CSocketTrafficListener* m_pTrafficListener = nullptr;
};

} // namespace tvx
