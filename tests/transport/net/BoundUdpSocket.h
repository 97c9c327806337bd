// The datagram tests' socket: UDP, bound to a loopback port the system chose (m_Address; its port
// is 0 when binding failed), with a receive buffer large enough for a test's whole burst, closed at
// the end. Readable waits at most the given time for a datagram; Receive takes the next one. One
// thread uses it.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "transport/net/DatagramSocket.h"
#include "transport/net/Socket.h"

namespace tvx::test
{

class CBoundUdpSocket
{
public:
    CBoundUdpSocket()
    {
        m_Socket = CreateUdpSocket();
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t uiLength = sizeof(Address);
        if (m_Socket != INVALID_SOCKET_HANDLE &&
            bind(m_Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0 &&
            getsockname(m_Socket, reinterpret_cast<sockaddr*>(&Address), &uiLength) == 0)
            m_Address = Address;
        SetSocketIntOption(m_Socket, SOL_SOCKET, SO_RCVBUF, 4 * 1024 * 1024);
    }
    ~CBoundUdpSocket()
    {
        if (m_Socket != INVALID_SOCKET_HANDLE)
            close(m_Socket);
    }
    CBoundUdpSocket(const CBoundUdpSocket&) = delete;
    CBoundUdpSocket& operator=(const CBoundUdpSocket&) = delete;

    // Whether a datagram waits, or comes within the time.
    bool Readable(int iMilliseconds) const
    {
        pollfd Poll{m_Socket, POLLIN, 0};
        return poll(&Poll, 1, iMilliseconds) == 1;
    }
    // The next datagram, waiting at most 5 s; empty when none came.
    std::string Receive() const
    {
        if (!Readable(5000))
            return std::string();
        char Buffer[2048];
        const long lLength = ReceiveDatagramIPv4(m_Socket, Buffer, sizeof(Buffer), nullptr);
        return lLength > 0 ? std::string(Buffer, static_cast<size_t>(lLength)) : std::string();
    }
    // Whether no datagram waits now.
    bool IsEmpty() const
    {
        pollfd Poll{m_Socket, POLLIN, 0};
        return poll(&Poll, 1, 0) == 0;
    }

    SocketHandle m_Socket = INVALID_SOCKET_HANDLE;
    sockaddr_in m_Address{};
};

} // namespace tvx::test
