// CDatagramSender: sends datagrams to one target, from a socket of its own or from the socket of
// the listener that made it (so that answers come back to the listener's port).
//
// Contract: OpenOwnSocket (run by the connections provider) binds a socket of its own to any
// address and an ephemeral port (or the port asked for); AttachSharedSocket takes a reference on a listener's
// socket. SendBatch sends runs of equal datagrams segmented (UDP GSO) while the system takes that. A
// host-name target is resolved by the engine's own resolver when resolution is allowed; until its address is
// known Send sends nothing and reports -797. Disconnect closes an own socket, lets go of a shared one and
// drops the resolver.
//
// Threads: no lock; its owner uses it from one thread at a time. The segment refusal is an atomic
// flag, read and set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <string>

#include "foundation/StickyPtr.h"
#include "transport/PacketsSender.h"
#include "transport/SocketRef.h"

namespace tvx
{

class CHostAddressResolution;
class INetworkConnectionsProvider;

class CDatagramSender : public IPacketsSender
{
public:
    CDatagramSender();
    ~CDatagramSender() override;
    CDatagramSender(const CDatagramSender&) = delete;
    CDatagramSender& operator=(const CDatagramSender&) = delete;

    void SetProvider(INetworkConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    bool OpenOwnSocket();
    // The same on a port of the caller's choosing; false when it is taken.
    bool OpenOwnSocket(int iLocalPort);
    void AttachSharedSocket(CSocketRef* pSocketRef, INetworkConnectionsProvider* pProvider,
                            const char* szLocalAddress, int iLocalPort, const wchar_t* wszInterfaceName);
    int GetLastError() const { return m_iLastError; }

    // IPacketsSender
    void Disconnect() override;
    bool SetTarget(const char* szHost, bool bNameResolutionAllowed, bool bBroadcast, int iPort) override;
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
             const SDatagramParts* pTrailing) override;
    int SendBatch(const SOutgoingDatagram* pDatagrams, int iCount) override;
    bool GetSocketRoute(SocketHandle* pSocket, sockaddr_in* pTarget) override;
    bool TakesSegmentedSends() override;
    void NoteSegmentRefusal() override;
    const char* GetTargetAddress() override;
    int GetPort() override;
    bool IsValid() override;
    const char* GetLocalAddress() override { return m_LocalAddress.c_str(); }

private:
    bool ResolveTarget();
    void CloseSocket();
    bool Fail(const char* szAction);

    sockaddr_in m_TargetAddress{};
    SocketHandle m_Socket = INVALID_SOCKET_HANDLE;
    bool m_bTargetSet = false;
    bool m_bOwnsSocket = false;
    bool m_bBroadcast = false;
    bool m_bNameResolutionAllowed = false;
    // Set once the system refused a segmented send to the target: the later ones go unsegmented.
    std::atomic<bool> m_bSegmentRefused{false};
    std::string m_LocalAddress;
    std::string m_TargetHost;
    std::string m_TargetAddressText;
    std::wstring m_InterfaceName;
    int m_iLocalPort = 0;
    int m_iTargetPort = 0;
    int m_iLastError = 0;
    CStickyPtr<CSocketRef> m_SocketRef;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    CHostAddressResolution* m_pResolver = nullptr;
};

} // namespace tvx
