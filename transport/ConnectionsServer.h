// CConnectionsServer: a listening TCP socket served by the poll loop. Each readable event accepts
// the clients waiting in the system's queue (at most MAXIMUM_ACCEPTS_PER_PASS, so one pass stays
// short) and hands each, as a new CReliableConnection, to the protocol manager (event 1).
//
// Contract: Listen binds (SO_REUSEADDR) and listens; port 0 lets the system choose and the
// chosen port is written back. Disconnect unregisters before it closes and may be called again.
// The server keeps no reference to the connections it accepts. An accept that fails for want of
// descriptors or memory would fail again at once while the client waits in the queue: the server
// then leaves the poll for ACCEPT_BACKOFF_MICROSECONDS, and logs the failure once per episode
// (until an accept succeeds again).
//
// Threads: Listen and Disconnect from any thread; the ISocketTrafficHandler slots on a polling
// thread, one at a time.
#pragma once

#include <atomic>
#include <cstdint>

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
    static constexpr int MAXIMUM_ACCEPTS_PER_PASS = 64;
    static constexpr uint64_t ACCEPT_BACKOFF_MICROSECONDS = 100000;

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
    // False when nothing more should be accepted in this pass.
    bool AcceptConnection();
    bool Fail(const char* szAction);

    CSocketConnectionsProvider* m_pProvider = nullptr;
    IConnectionProtocolManagement* m_pProtocolManager = nullptr;
    std::atomic<SocketHandle> m_Socket{INVALID_SOCKET_HANDLE};
    std::atomic<int> m_iPort{-1};
    int m_iLastError = 0;
    bool m_bListening = false;
    // Raw time until which a failed accept keeps the socket out of the poll.
    std::atomic<uint64_t> m_uiAcceptResumeAt{0};
    bool m_bAcceptFailureLogged = false;
};

} // namespace tvx
