// INetworkConnectionsProvider: the engine's single factory of network objects (TCP connections,
// TCP servers, datagram listeners and senders) and its source of local addressing facts.
//
// Contract: the slot order is fixed. Factories return objects with a count of 0 (the caller takes
// the first reference) or null; text arguments are 8-bit, interface names wide.
//
// Threads: factories from any thread; the address list is guarded by the provider.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvx
{

class IConnectionProtocolManagement;
class IConnectionsListener;
class IInternetConnection;
class INetworkInterfaces;
class IPacketParser;
class IPacketsReceiver;
class IPacketsSender;

class INetworkConnectionsProvider
{
public:
    virtual IInternetConnection* CreateReliableConnection() = 0;
    virtual IConnectionsListener*
    CreateConnectionsServer(const char* szLocalAddress, int* piPort,
                            IConnectionProtocolManagement* pProtocolManager) = 0;
    virtual IPacketsReceiver* CreateDatagramsListener(const wchar_t* wszInterfaceName,
                                                      const char* szLocalAddress, int* piPort, int iMulticast,
                                                      IPacketParser* pParser) = 0;
    virtual IPacketsSender* CreateDatagramSender() = 0;
    // A sender whose own socket is bound to the port on every address (the port that a peer is
    // told to expect datagrams from); null when the port is taken or the provider has no such
    // senders.
    virtual IPacketsSender* CreateDatagramSenderAt(int /*iLocalPort*/) { return nullptr; }
    virtual void SetReservedValue(uint32_t uiValue) = 0;
    virtual int GetReservedKind() = 0;
    virtual bool IsReservedFeatureOn() = 0;
    virtual int GetSendCopyOptions() = 0;
    virtual int RefreshLocalAddresses() = 0;
    virtual bool IsLocalAddress(const char* szAddress) = 0;
    // szDestination holds at least 16 bytes.
    virtual bool GetLocalAddress(int iIndex, char* szDestination) = 0;
    virtual INetworkInterfaces* GetNetworkInterfaces() = 0;
    virtual int GetDnsServerAddresses(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                      std::vector<std::string>* pAddresses) = 0;
    virtual int GetDefaultInterfaceOrder() = 0;

protected:
    virtual ~INetworkConnectionsProvider() = default;
};

} // namespace tvx
