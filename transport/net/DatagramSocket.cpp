/*
 * Wraps the socket calls for IPv4 datagrams: single sends and receives, batches in one system
 * call, and runs of datagrams that the kernel cuts apart or joins. The batch functions build
 * headers and control blocks in fixed stack arrays that point at the caller's buffers, so no
 * payload is copied here and those buffers must live until the call returns. Control data carries
 * the segment size in both directions. SendDatagramsIPv4 repeats a refused segmented send as plain
 * datagrams, while SendDatagramsToTargetsIPv4 leaves that to its caller.
 */
#include "transport/net/DatagramSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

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
    // On a socket from CreateUdpSocket a full send buffer gives -1 with EAGAIN instead of waiting.
    return sendto(Socket, pData, uiLength, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&Target),
                  sizeof(Target));
}

long ReceiveDatagramIPv4(SocketHandle Socket, void* pDestination, size_t uiCapacity, sockaddr_in* pSender)
{
    sockaddr_in Sender{};
    socklen_t uiSenderLength = sizeof(Sender);
    // A 1500-byte datagram read into 1000 bytes returns 1500, so compare the result with
    // uiCapacity before using the bytes. A result of 0 is an empty datagram, not the end of a
    // stream.
    long lResult = recvfrom(Socket, pDestination, uiCapacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&Sender),
                            &uiSenderLength);
    if (lResult >= 0 && pSender)
        *pSender = Sender;
    return lResult;
}

bool EnableCoalescedReceive(SocketHandle Socket, bool bOn)
{
    return SetSocketIntOption(Socket, SOL_UDP, UDP_GRO, bOn ? 1 : 0);
}

int ReceiveDatagramsIPv4(SocketHandle Socket, SDatagramSlot* pSlots, int iCount)
{
    // Keeps iCount within the stack arrays: 100 becomes 64 and a negative count becomes 0.
    iCount = std::clamp(iCount, 0, MAX_DATAGRAM_BATCH);
    mmsghdr aMessages[MAX_DATAGRAM_BATCH];
    iovec aVectors[MAX_DATAGRAM_BATCH];
    sockaddr_in aSenders[MAX_DATAGRAM_BATCH];
    // Room for the segment size of a coalesced datagram.
    union UControl
    {
        char m_aBytes[CMSG_SPACE(sizeof(int))];
        // Never used by name; it gives the bytes the alignment a cmsghdr needs.
        cmsghdr m_Align;
    } aControls[MAX_DATAGRAM_BATCH];
    for (int i = 0; i < iCount; ++i)
    {
        aVectors[i] = iovec{pSlots[i].m_pData, pSlots[i].m_uiCapacity};
        aSenders[i] = sockaddr_in{};
        aMessages[i] = mmsghdr{};
        aMessages[i].msg_hdr.msg_name = &aSenders[i];
        // The name and control lengths go in and out: the kernel overwrites them, so they must
        // state the full room before each call.
        aMessages[i].msg_hdr.msg_namelen = sizeof(aSenders[i]);
        aMessages[i].msg_hdr.msg_iov = &aVectors[i];
        aMessages[i].msg_hdr.msg_iovlen = 1;
        aMessages[i].msg_hdr.msg_control = aControls[i].m_aBytes;
        aMessages[i].msg_hdr.msg_controllen = sizeof(aControls[i].m_aBytes);
    }
    // MSG_TRUNC: each length is the datagram's own, so a cut one is noticed.
    const int iReceived = iCount > 0 ? recvmmsg(Socket, aMessages, static_cast<unsigned>(iCount),
                                                MSG_TRUNC | MSG_DONTWAIT, nullptr)
                                     : 0;
    // After a failure iReceived is -1, so the loop does not run and the slots keep their old
    // values.
    for (int i = 0; i < iReceived; ++i)
    {
        pSlots[i].m_lLength = static_cast<long>(aMessages[i].msg_len);
        pSlots[i].m_uiSenderAddress = aSenders[i].sin_addr.s_addr;
        pSlots[i].m_uiSenderPort = aSenders[i].sin_port;
        // Cleared first because slots may be reused, and a datagram that was not coalesced brings
        // no control entry to replace an old size.
        pSlots[i].m_uiSegmentSize = 0;
        for (cmsghdr* pControl = CMSG_FIRSTHDR(&aMessages[i].msg_hdr); pControl != nullptr;
             pControl = CMSG_NXTHDR(&aMessages[i].msg_hdr, pControl))
        {
            if (pControl->cmsg_level == SOL_UDP && pControl->cmsg_type == UDP_GRO &&
                pControl->cmsg_len >= CMSG_LEN(sizeof(int)))
            {
                int iSegment = 0;
                // Copied bytewise, since CMSG_DATA does not promise alignment for an int.
                std::memcpy(&iSegment, CMSG_DATA(pControl), sizeof(iSegment));
                // The slot's field has 16 bits; a size that does not fit stays 0, which reads as a
                // single datagram.
                if (iSegment > 0 && iSegment < 65536)
                    pSlots[i].m_uiSegmentSize = static_cast<uint16_t>(iSegment);
            }
        }
    }
    return iReceived;
}

// Groups the datagrams into runs, one message each, then turns the count of sent messages back
// into datagrams. With bSegment, lengths 1200, 1200, 500, 1200 make two messages: a run of three
// ended by the 500, and the last one alone. If only the first message leaves, the result is 3.
int SendDatagramsIPv4(SocketHandle Socket, const sockaddr_in& Target, const void* const* ppData,
                      const size_t* pLengths, int iCount, bool bSegment, bool* pbSegmentRefused)
{
    iCount = std::clamp(iCount, 0, MAX_DATAGRAM_BATCH);
    mmsghdr aMessages[MAX_DATAGRAM_BATCH];
    iovec aVectors[MAX_DATAGRAM_BATCH];
    // The datagrams each message carries, and each segmented message's segment size.
    int aiDatagrams[MAX_DATAGRAM_BATCH];
    union UControl
    {
        char m_aBytes[CMSG_SPACE(sizeof(uint16_t))];
        cmsghdr m_Align;
    } aControls[MAX_DATAGRAM_BATCH];
    int iMessages = 0;
    for (int i = 0; i < iCount;)
    {
        // A run: datagrams of the first one's length, then at most one shorter one to end it.
        const size_t uiSegment = pLengths[i];
        int iRun = 1;
        size_t uiBytes = uiSegment;
        if (bSegment && uiSegment > 0 && uiSegment <= MAX_SEGMENT_BYTES)
        {
            // A longer or empty datagram stays out of the run, because the kernel cuts at one
            // fixed size. At 1200 bytes a run stops at 54 datagrams (64800 bytes), since a 55th
            // would pass MAX_SEGMENTED_BYTES.
            while (i + iRun < iCount && iRun < MAX_SEGMENTS_PER_SEND && pLengths[i + iRun] > 0 &&
                   pLengths[i + iRun] <= uiSegment && uiBytes + pLengths[i + iRun] <= MAX_SEGMENTED_BYTES)
            {
                uiBytes += pLengths[i + iRun];
                ++iRun;
                // iRun has already grown, hence the index one back. Nothing may follow a shorter
                // datagram, or the later cuts would fall in the wrong places.
                if (pLengths[i + iRun - 1] < uiSegment)
                    break;
            }
        }
        for (int j = 0; j < iRun; ++j)
            aVectors[i + j] = iovec{const_cast<void*>(ppData[i + j]), pLengths[i + j]};
        mmsghdr& Message = aMessages[iMessages];
        Message = mmsghdr{};
        Message.msg_hdr.msg_name = const_cast<sockaddr_in*>(&Target);
        Message.msg_hdr.msg_namelen = sizeof(Target);
        // Vectors sit at their datagrams' own indexes, so a run is one unbroken slice of the
        // array.
        Message.msg_hdr.msg_iov = &aVectors[i];
        Message.msg_hdr.msg_iovlen = static_cast<size_t>(iRun);
        if (iRun > 1)
        {
            Message.msg_hdr.msg_control = aControls[iMessages].m_aBytes;
            Message.msg_hdr.msg_controllen = sizeof(aControls[iMessages].m_aBytes);
            cmsghdr* pControl = CMSG_FIRSTHDR(&Message.msg_hdr);
            pControl->cmsg_level = SOL_UDP;
            pControl->cmsg_type = UDP_SEGMENT;
            pControl->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // The cast loses nothing: a run of two or more has a segment of at most
            // MAX_SEGMENT_BYTES, which is 32500.
            const uint16_t uiSize = static_cast<uint16_t>(uiSegment);
            std::memcpy(CMSG_DATA(pControl), &uiSize, sizeof(uiSize));
        }
        aiDatagrams[iMessages++] = iRun;
        i += iRun;
    }
    if (iMessages == 0)
        return 0;
    // Fails only when the first message could not leave. An error further on shows as a smaller
    // count, and the caller meets it when sending the rest.
    const int iSent = sendmmsg(Socket, aMessages, static_cast<unsigned>(iMessages), MSG_NOSIGNAL);
    if (iSent < 0)
    {
        const int iError = errno;
        // A kernel or device without segmentation, or a path whose MTU is below the segment
        // (which plain datagrams cross as IP fragments).
        const bool bRefused = aiDatagrams[0] > 1 && IsSegmentRefusal(iError);
        // A first message that was a single datagram asked for no segmentation, so the same error
        // number is then a real failure.
        if (!bRefused)
            return -1;
        if (pbSegmentRefused)
            *pbSegmentRefused = true;
        // The first message failed, so nothing has left and starting over sends no datagram twice.
        // Without bSegment each run is 1, so this branch cannot be taken again and the recursion
        // ends after one step.
        return SendDatagramsIPv4(Socket, Target, ppData, pLengths, iCount, false, nullptr);
    }
    int iDatagrams = 0;
    for (int i = 0; i < iSent; ++i)
        iDatagrams += aiDatagrams[i];
    return iDatagrams;
}

int GetRouteMtuIPv4(uint32_t uiLocalAddress, const sockaddr_in& Target)
{
    const SocketHandle Socket = CreateUdpSocket();
    if (Socket == INVALID_SOCKET_HANDLE)
        return -1;
    // Stays -1 when bind or connect fails, because the condition below then stops before
    // getsockopt.
    int iMtu = -1;
    socklen_t uiLength = sizeof(iMtu);
    // Connecting a datagram socket only looks the route up: nothing is sent.
    if ((uiLocalAddress == 0 || BindSocketIPv4(Socket, uiLocalAddress, 0)) &&
        connect(Socket, reinterpret_cast<const sockaddr*>(&Target), sizeof(Target)) == 0 &&
        getsockopt(Socket, IPPROTO_IP, IP_MTU, &iMtu, &uiLength) != 0)
        iMtu = -1;
    CloseSocket(Socket);
    return iMtu > 0 ? iMtu : -1;
}

// Some of these numbers, such as EINVAL, have other causes too, so the answer means something only
// for a message that carried a segment size.
bool IsSegmentRefusal(int iError)
{
    return iError == EIO || iError == EINVAL || iError == EMSGSIZE || iError == ENOPROTOOPT ||
           iError == EOPNOTSUPP;
}

int SendDatagramsToTargetsIPv4(SocketHandle Socket, const SOutgoingDatagramIPv4* pDatagrams, int iCount)
{
    // Messages past the limit are not tried; the caller goes on from the returned count.
    iCount = std::clamp(iCount, 0, MAX_DATAGRAM_BATCH);
    mmsghdr aMessages[MAX_DATAGRAM_BATCH];
    union UControl
    {
        char m_aBytes[CMSG_SPACE(sizeof(uint16_t))];
        cmsghdr m_Align;
    } aControls[MAX_DATAGRAM_BATCH];
    for (int i = 0; i < iCount; ++i)
    {
        aMessages[i] = mmsghdr{};
        msghdr& Header = aMessages[i].msg_hdr;
        Header.msg_name = const_cast<sockaddr_in*>(pDatagrams[i].m_pTarget);
        Header.msg_namelen = sizeof(sockaddr_in);
        // The casts only suit msghdr, whose pointers are not const; sending just reads through
        // them.
        Header.msg_iov = const_cast<iovec*>(pDatagrams[i].m_pVectors);
        Header.msg_iovlen = static_cast<size_t>(pDatagrams[i].m_iVectors);
        // Lengths are not checked against the segment limits here, so whoever gathered the vectors
        // must keep to them.
        if (pDatagrams[i].m_uiSegmentSize > 0)
        {
            Header.msg_control = aControls[i].m_aBytes;
            Header.msg_controllen = sizeof(aControls[i].m_aBytes);
            cmsghdr* pControl = CMSG_FIRSTHDR(&Header);
            pControl->cmsg_level = SOL_UDP;
            pControl->cmsg_type = UDP_SEGMENT;
            pControl->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t uiSize = pDatagrams[i].m_uiSegmentSize;
            std::memcpy(CMSG_DATA(pControl), &uiSize, sizeof(uiSize));
        }
    }
    // Counts messages, not datagrams: a message holding a run of 10 counts as 1. After -1 the
    // caller can pass the error number to IsSegmentRefusal to decide on a plain retry.
    return iCount > 0 ? sendmmsg(Socket, aMessages, static_cast<unsigned>(iCount), MSG_NOSIGNAL) : 0;
}

} // namespace tvx
