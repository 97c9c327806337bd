// Plain loopback sockets and a connection handler that ignores every event, for the benchmarks
// that measure our transport against a bare socket loop in the same run.
#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/InternetConnection.h"
#include "transport/SocketConnectionsProvider.h"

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

} // namespace tvx::bench
