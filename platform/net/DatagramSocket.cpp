/*
 * Wraps the IPv4 datagram calls of the socket interface, one datagram at a time or in batches. The
 * batch functions build the kernel's message headers in arrays on the stack, which point at the
 * caller's buffers, so no payload is copied here. SendDatagramsIPv4 only prepares its input for
 * SendDatagramsToTargetsIPv4, which does the sending.
 */
#include "platform/net/DatagramSocket.h"

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace tvx
{

SocketHandle CreateUdpSocket()
{
    // Setting both flags in the creating call leaves no moment in which another thread's exec
    // could inherit the socket.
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
    // Received into a local first, so a failed read leaves the caller's sender untouched.
    sockaddr_in Sender{};
    socklen_t uiSenderLength = sizeof(Sender);
    long lResult = recvfrom(Socket, pDestination, uiCapacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&Sender),
                            &uiSenderLength);
    if (lResult >= 0 && pSender)
        *pSender = Sender;
    return lResult;
}

int ReceiveDatagramsIPv4(SocketHandle Socket, SDatagramSlot* pSlots, int iCount)
{
    // The arrays below have a fixed size: a larger count is cut to the batch limit, and a negative
    // one becomes 0, which makes no system call.
    iCount = std::clamp(iCount, 0, MAX_DATAGRAM_BATCH);
    mmsghdr aMessages[MAX_DATAGRAM_BATCH];
    iovec aVectors[MAX_DATAGRAM_BATCH];
    sockaddr_in aSenders[MAX_DATAGRAM_BATCH];
    for (int i = 0; i < iCount; ++i)
    {
        aVectors[i] = iovec{pSlots[i].m_pData, pSlots[i].m_uiCapacity};
        aSenders[i] = sockaddr_in{};
        aMessages[i] = mmsghdr{};
        aMessages[i].msg_hdr.msg_name = &aSenders[i];
        // The kernel reads this as the room for the address, so it must be set before each call.
        aMessages[i].msg_hdr.msg_namelen = sizeof(aSenders[i]);
        aMessages[i].msg_hdr.msg_iov = &aVectors[i];
        aMessages[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC: each length is the datagram's own, so a cut one is noticed.
    const int iReceived = iCount > 0 ? recvmmsg(Socket, aMessages, static_cast<unsigned>(iCount),
                                                MSG_TRUNC | MSG_DONTWAIT, nullptr)
                                     : 0;
    // On failure the result is -1, the loop does not run and the slots stay as they were.
    for (int i = 0; i < iReceived; ++i)
    {
        // This length can exceed the slot's capacity; callers must compare the two before reading
        // the buffer.
        pSlots[i].m_lLength = static_cast<long>(aMessages[i].msg_len);
        // Address and port stay in network byte order.
        pSlots[i].m_uiSenderAddress = aSenders[i].sin_addr.s_addr;
        pSlots[i].m_uiSenderPort = aSenders[i].sin_port;
    }
    return iReceived;
}

int SendDatagramsIPv4(SocketHandle Socket, const sockaddr_in& Target, const void* const* ppData,
                      const size_t* pLengths, int iCount)
{
    iCount = std::clamp(iCount, 0, MAX_DATAGRAM_BATCH);
    SOutgoingDatagramIPv4 aDatagrams[MAX_DATAGRAM_BATCH];
    iovec aVectors[MAX_DATAGRAM_BATCH];
    for (int i = 0; i < iCount; ++i)
    {
        aVectors[i] = iovec{const_cast<void*>(ppData[i]), pLengths[i]};
        // All entries share the one target, and each datagram consists of a single vector. Both
        // arrays live until the call below returns.
        aDatagrams[i] = SOutgoingDatagramIPv4{&Target, &aVectors[i], 1};
    }
    return SendDatagramsToTargetsIPv4(Socket, aDatagrams, iCount);
}

int SendDatagramsToTargetsIPv4(SocketHandle Socket, const SOutgoingDatagramIPv4* pDatagrams, int iCount)
{
    iCount = std::clamp(iCount, 0, MAX_DATAGRAM_BATCH);
    mmsghdr aMessages[MAX_DATAGRAM_BATCH];
    for (int i = 0; i < iCount; ++i)
    {
        aMessages[i] = mmsghdr{};
        aMessages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(pDatagrams[i].m_pTarget);
        aMessages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        aMessages[i].msg_hdr.msg_iov = const_cast<iovec*>(pDatagrams[i].m_pVectors);
        aMessages[i].msg_hdr.msg_iovlen = static_cast<size_t>(pDatagrams[i].m_iVectors);
    }
    // The result can be smaller than the count when the kernel stops early; the datagrams from
    // that position on were not sent. An error is returned only when the first one fails.
    return iCount > 0 ? sendmmsg(Socket, aMessages, static_cast<unsigned>(iCount), MSG_NOSIGNAL) : 0;
}

} // namespace tvx
