#include "platform/net/DatagramSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace tvx
{

SocketHandle CreateUdpSocket()
{
    return socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
}

bool SetSocketBroadcast(SocketHandle Socket, bool bBroadcast)
{
    return SetSocketIntOption(Socket, SOL_SOCKET, SO_BROADCAST, bBroadcast ? 1 : 0);
}

bool JoinMulticastGroupIPv4(SocketHandle Socket, uint32_t uiGroup, uint32_t uiInterfaceAddress)
{
    ip_mreq Request{};
    Request.imr_multiaddr.s_addr = uiGroup;
    Request.imr_interface.s_addr = uiInterfaceAddress;
    return setsockopt(Socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &Request, sizeof(Request)) == 0;
}

long SendDatagramIPv4(SocketHandle Socket, const sockaddr_in& Target, const void* pData, size_t uiLength)
{
    return sendto(Socket, pData, uiLength, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&Target),
                  sizeof(Target));
}

long ReceiveDatagramIPv4(SocketHandle Socket, void* pDestination, size_t uiCapacity, sockaddr_in* pSender)
{
    sockaddr_in Sender{};
    socklen_t uiSenderLength = sizeof(Sender);
    long lResult = recvfrom(Socket, pDestination, uiCapacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&Sender),
                            &uiSenderLength);
    if (lResult >= 0 && pSender)
        *pSender = Sender;
    return lResult;
}

} // namespace tvx
