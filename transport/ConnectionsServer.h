// CConnectionsServer: a listening TCP socket served by the poll loop. Each readable event accepts
// one client and hands it, as a new CReliableConnection, to the protocol manager (event 1).
//
// Contract: Listen binds (SO_REUSEADDR) and listens; port 0 lets the system choose and the
// chosen port is written back. Disconnect unregisters before it closes and may be called again.
// The server keeps no reference to the connections it accepts.
//
// Threads: Listen and Disconnect from any thread; the ISocketTrafficHandler slots on a polling
// thread, one at a time.
#pragma once

#include <atomic>

#include "transport/ConnectionsListener.h"
#include "transport/SocketTrafficHandler.h"

namespace tvx
{

class CSocketConnectionsProvider;
class IConnectionProtocolManagement;

class CConnectionsServer : public IConnectionsListener, public ISocketTrafficHandler
{
public:
    static constexpr int LISTEN_BACKLOG = 100;

    CConnectionsServer();
    ~CConnectionsServer() override;
    CConnectionsServer(const CConnectionsServer&) = delete;
    CConnectionsServer& operator=(const CConnectionsServer&) = delete;

    void SetProvider(CSocketConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    void SetProtocolManager(IConnectionProtocolManagement* pManager) { m_pProtocolManager = pManager; }
    // szLocalAddress null or empty for any address; *piPort 0 lets the system choose.
    bool Listen(const char* szLocalAddress, int* piPort);
    int GetLastError() const { return m_iLastError; }

    // IConnectionsListener
    void Disconnect() override;
    int GetPort() override;
    // ISocketTrafficHandler
    int GetWantedEvents() override;
    SocketHandle GetSocket() override;
    int HandleInput() override;
    void AfterInput(int iInputResult) override;
    void HandleOutput() override;
    void HandleError() override;

private:
    void AcceptConnection();
    bool Fail(const char* szAction);

    CSocketConnectionsProvider* m_pProvider = nullptr;
    IConnectionProtocolManagement* m_pProtocolManager = nullptr;
    std::atomic<SocketHandle> m_Socket{INVALID_SOCKET_HANDLE};
    std::atomic<int> m_iPort{-1};
    int m_iLastError = 0;
    bool m_bListening = false;
};

} // namespace tvx
