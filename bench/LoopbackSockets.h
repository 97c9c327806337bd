// Plain loopback sockets, a connection handler that ignores every event and an idle (or always
// readable) socket-pair handler for the poll loop, for the benchmarks
// that measure our transport against a bare socket loop in the same run.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstddef>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "transport/InternetConnection.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficHandler.h"

namespace tvx::bench
{

// A listening socket on 127.0.0.1 with a port the system chose; *piPort receives the port.
inline int ListenLoopback(int* piPort)
{
    int iListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(iListener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
    listen(iListener, 4);
    socklen_t iLength = sizeof(Address);
    getsockname(iListener, reinterpret_cast<sockaddr*>(&Address), &iLength);
    *piPort = ntohs(Address.sin_port);
    return iListener;
}

// A blocking TCP connection to 127.0.0.1:iPort without Nagle's delay.
inline int ConnectLoopback(int iPort)
{
    int iSocket = socket(AF_INET, SOCK_STREAM, 0);
    int iOn = 1;
    setsockopt(iSocket, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(static_cast<uint16_t>(iPort));
    connect(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
    return iSocket;
}

// Reads whatever has arrived without waiting; returns the bytes read.
inline size_t Drain(int iSocket, char* pBuffer, size_t uiSize)
{
    size_t uiTotal = 0;
    for (;;)
    {
        ssize_t iRead = recv(iSocket, pBuffer, uiSize, MSG_DONTWAIT);
        if (iRead <= 0)
            return uiTotal;
        uiTotal += static_cast<size_t>(iRead);
    }
}

class CNoConnectionEvents : public IConnectionProtocolManagement
{
public:
    void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int, IInternetConnection*,
                                  int, CSocketConnectionsProvider*) override
    {
    }
};

// Raises the soft limit of open descriptors toward uiWanted.
inline void RaiseDescriptorLimit(rlim_t uiWanted)
{
    rlimit Limit{};
    if (getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < uiWanted)
    {
        Limit.rlim_cur = std::min(uiWanted, Limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &Limit);
    }
}

// One end of a socket pair registered with the poll loop; with bReady its peer wrote a byte that
// is never read, so the socket stays readable.
class CIdleHandler : public ISocketTrafficHandler
{
public:
    explicit CIdleHandler(bool bReady)
    {
        int Pair[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, Pair);
        m_Socket = Pair[0];
        m_Peer = Pair[1];
        if (bReady)
            (void)!write(m_Peer, "x", 1);
    }
    ~CIdleHandler() override
    {
        close(m_Socket);
        close(m_Peer);
    }
    int32_t AddRef() override { return ++m_iReferences; }
    int32_t Release() override { return --m_iReferences; }
    int GetWantedEvents() override { return SOCKET_EVENT_READABLE; }
    SocketHandle GetSocket() override { return m_Socket; }
    int HandleInput() override { return ++m_iInputs; }
    void AfterInput(int) override {}
    void HandleOutput() override {}
    void HandleError() override {}

    int m_Socket;
    int m_Peer;
    std::atomic<int32_t> m_iReferences{0};
    int m_iInputs = 0;
};

// iIdle idle sockets and, when asked, one more that stays readable (a byte nobody reads).
inline std::vector<std::unique_ptr<CIdleHandler>> MakeIdleHandlers(int iIdle, bool bWithReady)
{
    RaiseDescriptorLimit(rlim_t(iIdle) * 2 + 256);
    std::vector<std::unique_ptr<CIdleHandler>> Handlers;
    for (int i = 0; i < iIdle; ++i)
        Handlers.push_back(std::make_unique<CIdleHandler>(false));
    if (bWithReady)
        Handlers.push_back(std::make_unique<CIdleHandler>(true));
    return Handlers;
}

} // namespace tvx::bench
