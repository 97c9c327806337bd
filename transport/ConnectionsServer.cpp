/*
 * Accepts TCP clients on a listening socket and passes each on as a connection object of its own.
 * Listen prepares the socket; the polling side asks GetSocket and GetWantedEvents what to watch
 * and calls HandleInput, which accepts clients through AcceptConnection. A failed accept sets a
 * resume time that GetWantedEvents reads, which is how the server rests. Disconnect also forgets
 * the provider and the manager, so set both again before a later Listen.
 */
#include "transport/ConnectionsServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/Stopwatch.h"
#include "transport/ReliableConnection.h"
#include "transport/SocketConnectionsProvider.h"

namespace tvx
{

CConnectionsServer::CConnectionsServer() = default;

CConnectionsServer::~CConnectionsServer()
{
    Disconnect();
}

// Takes the error code before logging, which could change it. The result is false in every case,
// so callers can return it directly.
bool CConnectionsServer::Fail(const char* szAction)
{
    m_iLastError = GetLastSocketError();
    if (IsLogLevelEnabled(GetProcessLogger(), ellError))
        LogFormatted(GetProcessLogger(), ellError, "Failed to %s: socket error %d = %s", szAction,
                     m_iLastError, GetSocketErrorText(m_iLastError).c_str());
    return false;
}

bool CConnectionsServer::Listen(const char* szLocalAddress, int* piPort)
{
    if (m_Socket != INVALID_SOCKET_HANDLE)
    {
        // Disconnect forgets the provider and the manager; keep them for the new socket.
        CSocketConnectionsProvider* pProvider = m_pProvider;
        IConnectionProtocolManagement* pManager = m_pProtocolManager;
        Disconnect();
        m_pProvider = pProvider;
        m_pProtocolManager = pManager;
    }
    const int iRequestedPort = piPort ? *piPort : 0;
    SocketHandle Socket = CreateTcpSocket();
    if (Socket == INVALID_SOCKET_HANDLE)
        return Fail("create a TCP server socket");
    // Stored before the steps that can fail, so that a later Disconnect or the destructor closes
    // the socket after a failure.
    m_Socket = Socket;
    SetSocketReuseAddress(Socket);
    uint32_t uiAddress = htonl(INADDR_ANY);
    if (szLocalAddress && *szLocalAddress && !ParseIPv4Address(szLocalAddress, &uiAddress))
    {
        // A malformed address is no failed socket call, so the error code is set by hand for Fail
        // to pick up.
        errno = EINVAL;
        return Fail("bind a TCP server socket");
    }
    if (!BindSocketIPv4(Socket, uiAddress, iRequestedPort))
        return Fail("bind a TCP server socket");
    // AcceptConnection is repeated until the queue is empty; on a blocking socket that last accept
    // would hold up the polling thread.
    SetSocketNonBlocking(Socket);
    if (!ListenSocket(Socket, LISTEN_BACKLOG))
        return Fail("listen to socket");
    m_bListening = true;
    m_iPort = iRequestedPort;
    if (iRequestedPort == 0)
    {
        sockaddr_in Bound{};
        if (!GetSocketNameIPv4(Socket, &Bound))
            return Fail("get TCP server port number");
        m_iPort = ntohs(Bound.sin_port);
        if (piPort)
            *piPort = m_iPort;
    }
    return true;
}

void CConnectionsServer::Disconnect()
{
    if (m_Socket == INVALID_SOCKET_HANDLE)
        return;
    // Unregistering comes before closing because the system may give a closed descriptor's number
    // to another socket, which the poll would then watch in this server's name.
    if (m_pProvider)
        m_pProvider->UnregisterConnectionsServer(this);
    m_pProvider = nullptr;
    m_bListening = false;
    SocketHandle Socket = m_Socket.exchange(INVALID_SOCKET_HANDLE);
    CloseSocket(Socket);
    m_iPort = -1;
    m_pProtocolManager = nullptr;
}

int CConnectionsServer::GetPort()
{
    return m_iPort;
}

int CConnectionsServer::GetWantedEvents()
{
    // Zero means no pause. A resume time that has passed need not be cleared, since the comparison
    // alone lets events through again.
    const uint64_t uiResumeAt = m_uiAcceptResumeAt.load(std::memory_order_relaxed);
    if (uiResumeAt != 0 && GetRawTime() < uiResumeAt)
        return 0;
    return SOCKET_EVENT_READABLE;
}

SocketHandle CConnectionsServer::GetSocket()
{
    return m_Socket;
}

int CConnectionsServer::HandleInput()
{
    // With 100 clients waiting, a pass without failures accepts 64 and leaves 36 in the queue for
    // the next one.
    for (int i = 0; i < MAXIMUM_ACCEPTS_PER_PASS && AcceptConnection(); ++i)
    {
    }
    return 0;
}

void CConnectionsServer::AfterInput(int) {}

void CConnectionsServer::HandleOutput() {}

void CConnectionsServer::HandleError() {}

bool CConnectionsServer::AcceptConnection()
{
    TVX_STATE_SCOPE("CS::AC");
    SocketHandle Listener = m_Socket;
    if (Listener == INVALID_SOCKET_HANDLE)
        return false;
    sockaddr_in Peer{};
    SocketHandle Client = AcceptSocket(Listener, &Peer);
    if (Client == INVALID_SOCKET_HANDLE)
    {
        int iError = GetLastSocketError();
        // The queue is empty (another pass took the rest), or a client gave up while it waited.
        if (IsSocketWouldBlockError(iError))
            return false;
        // Only this client is gone, so the pass goes on to the next; the attempt still counts
        // towards the limit.
        if (iError == ECONNABORTED)
            return true;
        // The client stays queued, so the socket stays readable: rest instead of failing again
        // at once, and say so once until accepting works again.
        if (!m_bAcceptFailureLogged)
        {
            m_bAcceptFailureLogged = true;
            Fail("accept socket");
        }
        else
            m_iLastError = iError;
        // A failure at raw time 5000000 pauses accepting until 5100000. The lower bound of 1 keeps
        // the sum from ever being 0, which would mean no pause.
        m_uiAcceptResumeAt = std::max<uint64_t>(GetRawTime() + ACCEPT_BACKOFF_MICROSECONDS, 1);
        return false;
    }
    m_bAcceptFailureLogged = false;
    m_uiAcceptResumeAt = 0;
    char szAddress[16];
    if (!FormatIPv4Address(Peer.sin_addr.s_addr, szAddress, sizeof(szAddress)))
        snprintf(szAddress, sizeof(szAddress), "unknown");
    auto* pConnection = new AutoDeleteThreadObjectImpl<CReliableConnection>();
    pConnection->SetProvider(m_pProvider);
    // The poll loop's registration (and whatever the manager attaches) keeps the connection; this
    // reference only spans the hand-over.
    pConnection->AddRef();
    pConnection->Attach(Client, szAddress, ntohs(Peer.sin_port), true, m_pProtocolManager);
    // pConnection must not be used after this, since nothing here keeps it alive any longer.
    pConnection->Release();
    return true;
}

} // namespace tvx
