// POSIX stand-in for the Winsock calls of the engine's UDP sockets: creation, broadcast and
// multicast options, sendto and recvfrom, and their batched forms (sendmmsg, recvmmsg, and
// segmented sends where the kernel offers them).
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

#include "transport/net/Socket.h"

struct iovec;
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

// One datagram of a batch: its buffer and, once received, its full length (which may exceed the
// capacity, as with ReceiveDatagramIPv4) and its sender.
struct SDatagramSlot
{
    void* m_pData = nullptr;
    size_t m_uiCapacity = 0;
    long m_lLength = 0;
    uint32_t m_uiSenderAddress = 0; // network order
    uint16_t m_uiSenderPort = 0;    // network order
    // On a socket that takes coalesced datagrams: the size of each datagram the buffer holds (the
    // last may be shorter); 0 when it holds one datagram.
    uint16_t m_uiSegmentSize = 0;
};
// Lets the socket receive runs of datagrams of one sender coalesced into one buffer (UDP GRO), to
// be cut by their segment size (bOn false: no longer coalesces what arrives from now on); false
// where the system offers no such thing. Every receive of such a socket needs buffers of
// MAX_COALESCED_BYTES, also after it is turned off, while runs coalesced before may wait.
bool EnableCoalescedReceive(SocketHandle Socket, bool bOn = true);
constexpr size_t MAX_COALESCED_BYTES = 65536;
// Most datagrams one batched call moves.
constexpr int MAX_DATAGRAM_BATCH = 64;
// Receives up to iCount (at most MAX_DATAGRAM_BATCH) datagrams that are waiting now, in one system
// call; the number received, or -1 with the error number set when none could be.
int ReceiveDatagramsIPv4(SocketHandle Socket, SDatagramSlot* pSlots, int iCount);
// Most datagrams, and most bytes, that one segmented send carries.
constexpr int MAX_SEGMENTS_PER_SEND = 64;
constexpr size_t MAX_SEGMENTED_BYTES = 65000;
// Largest datagram sent segmented (a run needs two). The system refuses a segment larger than the
// route's MTU allows (the refusal below); senders keep their datagrams within it (GetRouteMtuIPv4).
constexpr size_t MAX_SEGMENT_BYTES = MAX_SEGMENTED_BYTES / 2;
// Sends datagrams to one target in order in one system call; pLengths[i] bytes from ppData[i].
// The number that left (each whole), or -1 with the error number set when the first could not.
// With bSegment, each run of datagrams of one length (the last of a run may be shorter) goes as
// one segmented send (UDP GSO) that the system cuts into the same datagrams, crossing the stack
// once instead of once per datagram. When the system refuses segmented sends (a kernel or device
// without them), the datagrams go unsegmented and *pbSegmentRefused (when given) is set, so the
// caller stops asking.
int SendDatagramsIPv4(SocketHandle Socket, const sockaddr_in& Target, const void* const* ppData,
                      const size_t* pLengths, int iCount, bool bSegment = false,
                      bool* pbSegmentRefused = nullptr);
// The MTU of the route from the local address (network order; 0 for any) to the target, IP header
// included, as the system knows it now (a discovered path MTU included); -1 when there is no route
// or the system does not tell. Asks through a socket of its own, connected and closed at once.
int GetRouteMtuIPv4(uint32_t uiLocalAddress, const sockaddr_in& Target);
// One message of a batch to many targets: its target and the pieces gathered into it. With a
// segment size, the gathered bytes are a run of datagrams of that size (the last may be shorter,
// at most MAX_SEGMENTS_PER_SEND and MAX_SEGMENTED_BYTES in all) that the system cuts apart (UDP
// GSO); without one they are one datagram.
struct SOutgoingDatagramIPv4
{
    const sockaddr_in* m_pTarget = nullptr;
    const iovec* m_pVectors = nullptr;
    int m_iVectors = 0;
    uint16_t m_uiSegmentSize = 0;
};
// Sends up to MAX_DATAGRAM_BATCH messages in order in one system call, each to its own target.
// The number that left (each whole), or -1 with the error number set when the first could not.
int SendDatagramsToTargetsIPv4(SocketHandle Socket, const SOutgoingDatagramIPv4* pDatagrams, int iCount);
// Whether the error of a segmented message that could not leave says the system or the path takes
// no segmented sends (the same datagrams may still leave one by one).
bool IsSegmentRefusal(int iError);

} // namespace tvx
