// POSIX stand-in for the Winsock calls of the engine's UDP sockets: creation, broadcast and
// multicast options, sendto and recvfrom.
//
// Contract: sockets made here are non-blocking and close-on-exec, so a read never waits; the
// datagram objects read only when the poll loop reports the socket readable. ReceiveDatagram
// tells the datagram's real length (MSG_TRUNC), so a datagram larger than the buffer is noticed
// instead of being cut silently. Failures leave the error number in GetLastSocketError.
//
// Threads: plain functions without shared state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net/Socket.h"

struct sockaddr_in;

namespace tvx
{

SocketHandle CreateUdpSocket();
bool SetSocketBroadcast(SocketHandle Socket, bool bBroadcast);
// IP_ADD_MEMBERSHIP of the group on the interface with the given address (both network order;
// 0 for any interface).
bool JoinMulticastGroupIPv4(SocketHandle Socket, uint32_t uiGroup, uint32_t uiInterfaceAddress);

// Bytes sent, or -1 with the error number set.
long SendDatagramIPv4(SocketHandle Socket, const sockaddr_in& Target, const void* pData, size_t uiLength);
// The datagram's full length (which may exceed uiCapacity: only uiCapacity bytes were stored),
// or -1 with the error number set. pSender receives the sender's address when given.
long ReceiveDatagramIPv4(SocketHandle Socket, void* pDestination, size_t uiCapacity, sockaddr_in* pSender);

} // namespace tvx
