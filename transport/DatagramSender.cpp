/*
 * Sends IPv4 UDP datagrams to one target, over a socket bound here or lent by a listener.
 * SetTarget stores the target and tries to find its address at once. An address of 0 means not
 * known yet, and Send and GetSocketRoute try again while it is 0. SendBatch is the fast path and
 * falls back to Send for whatever it cannot pass on in bulk. Opening or attaching a socket first
 * runs CloseSocket, which leaves the target in place, so a target outlives a change of socket.
 */
#include "transport/DatagramSender.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/StreamInterfaces.h"
#include "foundation/Utf8.h"
#include "transport/HostAddressResolution.h"
#include "transport/SocketFailureLog.h"
#include "transport/net/DatagramSocket.h"

namespace tvx
{

namespace
{

ILogger* Log()
{
    return GetProcessLogger();
}

} // namespace

CDatagramSender::CDatagramSender()
{
    m_TargetAddress.sin_family = AF_INET;
}

CDatagramSender::~CDatagramSender()
{
    CloseSocket();
}

// Returns false so that a caller can log, keep the error code and fail in a single statement.
bool CDatagramSender::Fail(const char* szAction)
{
    m_iLastError = LogSocketCallFailure(szAction);
    return false;
}

bool CDatagramSender::OpenOwnSocket()
{
    return OpenOwnSocket(0);
}

bool CDatagramSender::OpenOwnSocket(int iLocalPort)
{
    CloseSocket();
    SocketHandle Socket = CreateUdpSocket();
    if (Socket == INVALID_SOCKET_HANDLE)
        return Fail("create a socket for a packet sender");
    // Stored as owned before the bind, so that a failure below leaks nothing: the next CloseSocket
    // closes it.
    m_Socket = Socket;
    m_bOwnsSocket = true;
    if (iLocalPort < 0 || iLocalPort > 65535 || !BindSocketIPv4(Socket, INADDR_ANY, iLocalPort))
        return Fail("bind packet sender");
    // With port 0 the system picks the port, so the real number has to be read back from the
    // socket.
    sockaddr_in Bound{};
    if (!GetSocketNameIPv4(Socket, &Bound))
        return Fail("get packet sender local port number");
    m_iLocalPort = ntohs(Bound.sin_port);
    return true;
}

void CDatagramSender::AttachSharedSocket(CSocketRef* pSocketRef, INetworkConnectionsProvider* pProvider,
                                         const char* szLocalAddress, int iLocalPort,
                                         const wchar_t* wszInterfaceName)
{
    // Comes before the new values are stored, because it resets the port. It also drops a resolver
    // built with the former provider, address and interface.
    CloseSocket();
    m_SocketRef = pSocketRef;
    m_Socket = pSocketRef ? pSocketRef->GetSocket() : INVALID_SOCKET_HANDLE;
    // Keeps CloseSocket from closing a handle that the listener still reads from.
    m_bOwnsSocket = false;
    m_pProvider = pProvider;
    m_LocalAddress = szLocalAddress ? szLocalAddress : "";
    m_iLocalPort = iLocalPort;
    m_InterfaceName = wszInterfaceName ? wszInterfaceName : L"";
}

void CDatagramSender::CloseSocket()
{
    // Both are tested because SetTarget can create a resolver before there is a socket.
    if (m_Socket == INVALID_SOCKET_HANDLE && !m_pResolver)
        return;
    if (m_Socket != INVALID_SOCKET_HANDLE && m_bOwnsSocket)
        ::tvx::CloseSocket(m_Socket);
    if (m_pResolver)
    {
        m_pResolver->Disconnect();
        m_pResolver->Release();
        m_pResolver = nullptr;
    }
    m_SocketRef = nullptr;
    m_bOwnsSocket = false;
    m_iLocalPort = 0;
    m_Socket = INVALID_SOCKET_HANDLE;
}

void CDatagramSender::Disconnect()
{
    CloseSocket();
}

// True only if the address is known on return. False for a host name need not be final, as Send
// asks again.
bool CDatagramSender::SetTarget(const char* szHost, bool bNameResolutionAllowed, bool bBroadcast, int iPort)
{
    m_TargetHost = szHost ? szHost : "";
    m_bNameResolutionAllowed = bNameResolutionAllowed;
    m_bBroadcast = bBroadcast;
    m_iTargetPort = iPort;
    m_TargetAddress.sin_family = AF_INET;
    // Forgets the former address, so that a failed resolution cannot leave datagrams going to the
    // previous target.
    m_TargetAddress.sin_addr.s_addr = 0;
    m_TargetAddressText.clear();
    m_bTargetSet = true;
    // A port that does not fit the field would send somewhere else: such a target stays unknown.
    if (iPort <= 0 || iPort > 65535)
        return false;
    m_TargetAddress.sin_port = htons(static_cast<uint16_t>(iPort));
    if (m_Socket != INVALID_SOCKET_HANDLE)
        SetSocketBroadcast(m_Socket, bBroadcast);
    return ResolveTarget();
}

bool CDatagramSender::ResolveTarget()
{
    TVX_STATE_SCOPE("DS::TANTN");
    // Checked here as well because Send comes back with the stored port: a bad one keeps the
    // address at 0.
    if (m_iTargetPort <= 0 || m_iTargetPort > 65535)
        return false;
    uint32_t uiAddress = 0;
    // A numeric address needs no resolver, so it is accepted even when name resolution is not
    // allowed.
    if (!m_TargetHost.empty() && ParseIPv4Address(m_TargetHost.c_str(), &uiAddress))
    {
        m_TargetAddress.sin_addr.s_addr = uiAddress;
        m_TargetAddressText = m_TargetHost;
        return true;
    }
    if (!m_bNameResolutionAllowed || m_TargetHost.empty())
        return false;
    // Created on first need and kept until CloseSocket, which gives back the reference taken here;
    // repeated attempts ask the same object.
    if (!m_pResolver)
    {
        m_pResolver = CHostAddressResolution::Create(CHostAddressResolution::erkDatagramUser, m_pProvider,
                                                     m_LocalAddress.c_str(), m_InterfaceName.c_str());
        m_pResolver->AddRef();
    }
    if (!m_pResolver->Resolve(m_TargetHost.c_str(), m_iTargetPort, &uiAddress, nullptr))
        return false;
    m_TargetAddress.sin_addr.s_addr = uiAddress;
    m_TargetAddressText = m_pResolver->GetResolvedAddressText();
    return true;
}

namespace
{

// The first bytes and the trailing parts as one gather list; false when they cannot form one
// datagram. *piTotal receives their length.
bool GatherParts(const void* pData, int iLength, const SDatagramParts* pTrailing, iovec* pVectors,
                 int* piCount, int* piTotal)
{
    if (iLength < 0 || (pData == nullptr && iLength > 0))
    {
        return false;
    }
    int iParts = pTrailing != nullptr ? pTrailing->m_iCount : 0;
    if (iParts < 0 || iParts > SDatagramParts::MAX_PARTS)
    {
        return false;
    }
    // Summed in 64 bits: two parts of 2,000,000,000 bytes make 4,000,000,000, which would overflow
    // an int before the check below.
    int64_t iTotal = iLength;
    int iCount = 0;
    // The first part takes an entry even when empty, so the count is 1 plus the trailing parts,
    // and a count of 1 tells Send that nothing trails.
    pVectors[iCount++] = iovec{const_cast<void*>(pData), static_cast<size_t>(iLength)};
    for (int i = 0; i < iParts; ++i)
    {
        const int32_t iPart = pTrailing->m_aiLengths[i];
        if (iPart < 0 || (pTrailing->m_apData[i] == nullptr && iPart > 0))
        {
            return false;
        }
        iTotal += iPart;
        pVectors[iCount++] = iovec{const_cast<void*>(pTrailing->m_apData[i]), static_cast<size_t>(iPart)};
    }
    if (iTotal > INT32_MAX)
    {
        return false;
    }
    *piCount = iCount;
    *piTotal = static_cast<int>(iTotal);
    return true;
}

} // namespace

// Returns the bytes sent, 0 on failure; a handler is called once either way. The count covers all
// parts although the handler gets only the first pointer: 12 bytes with a trailing 1000 report
// 1012.
int CDatagramSender::Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
                          const SDatagramParts* pTrailing)
{
    TVX_STATE_SCOPE("DS::Send");
    int iSent = 0;
    int iResult;
    if (m_TargetAddress.sin_addr.s_addr == 0 && m_bTargetSet)
        ResolveTarget();
    iovec aVectors[1 + SDatagramParts::MAX_PARTS];
    int iVectors = 0;
    int iTotal = 0;
    if (!GatherParts(pData, iLength, pTrailing, aVectors, &iVectors, &iTotal))
    {
        iResult = EINVAL;
    }
    else if (m_TargetAddress.sin_addr.s_addr == 0 || !m_bTargetSet)
    {
        iResult = RESULT_TARGET_UNKNOWN;
    }
    else if (m_Socket == INVALID_SOCKET_HANDLE)
    {
        iResult = EBADF;
    }
    else
    {
        long lSent;
        if (iVectors == 1)
        {
            lSent = SendDatagramIPv4(m_Socket, m_TargetAddress, pData, static_cast<size_t>(iLength));
        }
        else
        {
            // One sendmsg keeps a packet and its payload in a single datagram without copying.
            msghdr Message{};
            Message.msg_name = &m_TargetAddress;
            Message.msg_namelen = sizeof(m_TargetAddress);
            Message.msg_iov = aVectors;
            Message.msg_iovlen = static_cast<size_t>(iVectors);
            lSent = sendmsg(m_Socket, &Message, MSG_NOSIGNAL);
        }
        if (lSent < 0)
        {
            // Read before the logging calls, which could overwrite the system's error value.
            iResult = GetLastSocketError();
            m_iLastError = iResult;
            if (IsLogLevelEnabled(Log(), ellError))
                LogFormatted(
                    Log(), ellError, "Failed to send UDP packet over interface %s: socket error %d = %s",
                    WideToUtf8(m_InterfaceName).c_str(), iResult, GetSocketErrorText(iResult).c_str());
        }
        else
        {
            iSent = static_cast<int>(lSent);
            // An empty datagram is valid in UDP, so 0 bytes sent is a failure only when there was
            // something to send.
            iResult = (iSent == 0 && iTotal > 0) ? RESULT_NOTHING_SENT : 0;
        }
    }
    if (pHandler)
        pHandler->HandleDataTransport(pData, iSent, iResult);
    return iSent;
}

// Returns how many datagrams left, counted from the front, and stops at the first failure. If 3 of
// a chunk of 8 leave, index 3 goes through Send: on success the next chunk starts at index 4, on
// failure the result is 3 and the handlers of later datagrams are not called.
int CDatagramSender::SendBatch(const SOutgoingDatagram* pDatagrams, int iCount)
{
    TVX_STATE_SCOPE("DS::SendB");
    int iDone = 0;
    while (iDone < iCount)
    {
        const int iChunk = std::min(iCount - iDone, MAX_DATAGRAM_BATCH);
        const void* apData[MAX_DATAGRAM_BATCH];
        size_t auiLengths[MAX_DATAGRAM_BATCH];
        // No resolution is tried here: with an unknown target the chunk is not plain, and Send
        // below resolves it or reports the failure.
        bool bPlain =
            m_bTargetSet && m_TargetAddress.sin_addr.s_addr != 0 && m_Socket != INVALID_SOCKET_HANDLE;
        for (int i = 0; i < iChunk && bPlain; ++i)
        {
            const SOutgoingDatagram& Datagram = pDatagrams[iDone + i];
            // One empty or null datagram keeps its whole chunk off the bulk path. With an empty
            // one at index 2, indexes 0 to 2 go singly and bulk sending resumes at 3.
            bPlain = Datagram.m_iLength > 0 && Datagram.m_pData != nullptr;
            apData[i] = Datagram.m_pData;
            auiLengths[i] = static_cast<size_t>(Datagram.m_iLength);
        }
        bool bRefused = false;
        const int iSent = bPlain ? SendDatagramsIPv4(m_Socket, m_TargetAddress, apData, auiLengths, iChunk,
                                                     TakesSegmentedSends(), &bRefused)
                                 : 0;
        if (bRefused)
            NoteSegmentRefusal();
        // Successes are reported before the fallback below, so handlers hear of their datagrams in
        // sending order.
        for (int i = 0; i < iSent; ++i)
        {
            const SOutgoingDatagram& Datagram = pDatagrams[iDone + i];
            if (Datagram.m_pHandler)
                Datagram.m_pHandler->HandleDataTransport(Datagram.m_pData, Datagram.m_iLength, 0);
        }
        iDone += std::max(iSent, 0);
        if (iSent == iChunk)
            continue;
        // The datagram that did not leave goes alone, so that its failure is found, logged and
        // reported as for any send (or it leaves now, when the batch only met a full buffer).
        const SOutgoingDatagram& Datagram = pDatagrams[iDone];
        if (Send(Datagram.m_pData, Datagram.m_iLength, Datagram.m_pHandler, nullptr) != Datagram.m_iLength)
            break;
        ++iDone;
    }
    return iDone;
}

// Hands out the bare handle without a reference or ownership, so it is usable only while this
// sender keeps its socket. On false the outputs are untouched.
bool CDatagramSender::GetSocketRoute(SocketHandle* pSocket, sockaddr_in* pTarget)
{
    if (m_TargetAddress.sin_addr.s_addr == 0 && m_bTargetSet)
        ResolveTarget();
    if (!m_bTargetSet || m_TargetAddress.sin_addr.s_addr == 0 || m_Socket == INVALID_SOCKET_HANDLE)
        return false;
    *pSocket = m_Socket;
    *pTarget = m_TargetAddress;
    return true;
}

bool CDatagramSender::TakesSegmentedSends()
{
    // Relaxed order is enough, since the flag publishes no other data.
    return !m_bBroadcast && !m_bSegmentRefused.load(std::memory_order_relaxed);
}

void CDatagramSender::NoteSegmentRefusal()
{
    m_bSegmentRefused.store(true, std::memory_order_relaxed);
}

// Empty until the address is known; for a host name it is the resolved address, not the name. The
// pointer holds only until the target changes.
const char* CDatagramSender::GetTargetAddress()
{
    return m_TargetAddressText.c_str();
}

int CDatagramSender::GetPort()
{
    return m_iLocalPort;
}

// Does not try to resolve, so a pending host name reads as invalid until a send or GetSocketRoute
// finds its address.
bool CDatagramSender::IsValid()
{
    return m_Socket != INVALID_SOCKET_HANDLE && m_TargetAddress.sin_addr.s_addr != 0;
}

} // namespace tvx
