#include "transport/ReliableConnection.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/StateScope.h"
#include "transport/HostAddressResolution.h"
#include "transport/SocketConnectionsProvider.h"

namespace tvx
{

namespace
{

ILogger* Log()
{
    return GetProcessLogger();
}

} // namespace

CReliableConnection::CReliableConnection()
{
    auto* pQueue = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    pQueue->AddRef();
    pQueue->Resize(SEND_QUEUE_BYTES);
    m_pSendQueue = pQueue;
    m_PeerAddress.sin_family = AF_INET;
    m_ReceiveStopwatch.Start();
}

CReliableConnection::~CReliableConnection()
{
    CBlockList Aborted;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        CloseLocked(Aborted);
    }
    NotifyAborted(Aborted);
    static_cast<IStreamReader*>(m_pSendQueue)->Release();
    if (m_pResolver)
        m_pResolver->Release();
}

void CReliableConnection::LogSocketFailure(const char* szAction, int iError)
{
    if (IsLogLevelEnabled(Log(), ellError))
        LogFormatted(Log(), ellError, "Failed to %s: socket error %d = %s", szAction, iError,
                     GetSocketErrorText(iError).c_str());
}

void CReliableConnection::ReportEvent(int iEvent)
{
    // Copies: the manager may disconnect (and so clear the members) during the call.
    IConnectionProtocolManagement* pManager;
    std::string Host, Remote, Local;
    int iRemotePort, iLocalPort;
    bool bAccepted;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        pManager = m_pProtocolManager;
        if (!pManager || (iEvent != eceClosed && m_iState != ecsOpen))
            return;
        Host = m_Host;
        Remote = m_RemoteAddress;
        Local = m_LocalAddress;
        iRemotePort = m_iRemotePort;
        iLocalPort = m_iLocalPort;
        bAccepted = m_iKind == ekAccepted;
    }
    pManager->ManageConnectionProtocol(bAccepted, Host.c_str(), Remote.c_str(), iRemotePort, Local.c_str(),
                                       iLocalPort, this, iEvent, m_pProvider);
}

void CReliableConnection::SetSocketOptions(SocketHandle Socket)
{
    TVX_STATE_SCOPE("RelCon::SSO");
    SetTcpConnectionOptions(Socket);
}

bool CReliableConnection::MakeNonBlocking(SocketHandle Socket)
{
    if (SetSocketNonBlocking(Socket))
        return true;
    LogFormatted(Log(), ellWarning, "Failed to set a non-blocking socket. Socket=%d Error=%d", Socket,
                 GetLastSocketError());
    return false;
}

bool CReliableConnection::Attach(SocketHandle Socket, const char* szAddress, int iPort, bool bAccepted,
                                 IConnectionProtocolManagement* pProtocolManager)
{
    TVX_STATE_SCOPE("RelCon::Att");
    if (Socket == INVALID_SOCKET_HANDLE)
        return false;
    CBlockList Aborted;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        CloseLocked(Aborted);
        m_Socket = Socket;
        m_Host = szAddress ? szAddress : "";
        m_RemoteAddress = m_Host;
        m_iRemotePort = iPort;
        m_iKind = bAccepted ? ekAccepted : ekConnected;
        m_pProtocolManager = pProtocolManager;
        uint32_t uiAddress = 0;
        if (ParseIPv4Address(m_Host.c_str(), &uiAddress))
            m_PeerAddress.sin_addr.s_addr = uiAddress;
        m_PeerAddress.sin_port = htons(static_cast<uint16_t>(iPort & 0xFFFF));
        SetSocketOptions(Socket);
        MakeNonBlocking(Socket);
        OpenedLocked();
    }
    NotifyAborted(Aborted);
    // Opened is reported before the socket is polled, so that no other polling thread can report
    // it readable while the manager is still taking it in.
    ReportEvent(eceOpened);
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_pProvider && m_Socket == Socket)
        m_pProvider->RegisterReliableConnection(this);
    return true;
}

bool CReliableConnection::Connect(const char* szHost, bool bNameResolutionAllowed, int iPort,
                                  IConnectionProtocolManagement* pProtocolManager)
{
    TVX_STATE_SCOPE("RelCon::Con");
    CBlockList Aborted;
    bool bOpened = false;
    bool bResult;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        CloseLocked(Aborted);
        bResult = ConnectLocked(szHost, bNameResolutionAllowed, iPort, pProtocolManager, &bOpened);
    }
    NotifyAborted(Aborted);
    if (bOpened)
        ReportEvent(eceOpened);
    return bResult;
}

bool CReliableConnection::ConnectLocked(const char* szHost, bool bNameResolutionAllowed, int iPort,
                                        IConnectionProtocolManagement* pProtocolManager, bool* pbOpened)
{
    m_pProtocolManager = pProtocolManager;
    m_Host = szHost ? szHost : "";
    m_iState = ecsConnecting;
    m_PeerAddress.sin_family = AF_INET;
    m_bNameResolutionAllowed = bNameResolutionAllowed;
    m_iRemotePort = iPort;
    m_iKind = ekConnected;
    if (iPort <= 0 || iPort > 65535)
    {
        // A port that does not fit the wire field would silently connect somewhere else.
        LogFormatted(Log(), ellError, "Failed to %s: invalid port %d for %s", "connect a TCP client socket",
                     iPort, m_Host.c_str());
        m_iState = ecsClosed;
        return false;
    }
    m_PeerAddress.sin_port = htons(static_cast<uint16_t>(iPort));
    uint32_t uiAddress = 0;
    if (ParseIPv4Address(m_Host.c_str(), &uiAddress))
    {
        m_PeerAddress.sin_addr.s_addr = uiAddress;
        m_RemoteAddress = m_Host;
        return ConnectToResolvedAddressLocked(pbOpened);
    }
    // Names are resolved by the engine's own resolver, which reports back through
    // HandleAddressResolution when the answer is not there at once.
    if (!bNameResolutionAllowed)
    {
        m_iState = ecsClosed;
        return false;
    }
    if (!m_pResolver)
    {
        m_pResolver = CHostAddressResolution::Create(CHostAddressResolution::erkTcpConnection, m_pProvider,
                                                     m_LocalAddress.c_str(), m_InterfaceName.c_str());
        m_pResolver->AddRef();
    }
    if (!m_pResolver->Resolve(m_Host.c_str(), iPort, &uiAddress, this))
        return true;
    m_PeerAddress.sin_addr.s_addr = uiAddress;
    m_RemoteAddress = m_pResolver->GetResolvedAddressText();
    return ConnectToResolvedAddressLocked(pbOpened);
}

void CReliableConnection::HandleAddressResolution(const char*, const uint32_t*)
{
    TVX_STATE_SCOPE("RelCon::HAR");
    bool bOpened = false;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        if (m_iState != ecsConnecting || m_Socket != INVALID_SOCKET_HANDLE || !m_pResolver)
            return;
        // Only the resolver's answer for the host this connection is aiming at counts: an answer
        // to a request made before a close or a new connect is not this connection's any more.
        uint32_t uiAddress = 0;
        std::string Text;
        if (!m_pResolver->GetAnswerFor(m_Host.c_str(), &uiAddress, &Text))
            return;
        m_PeerAddress.sin_addr.s_addr = uiAddress;
        m_RemoteAddress = Text;
        ConnectToResolvedAddressLocked(&bOpened);
    }
    if (bOpened)
        ReportEvent(eceOpened);
}

bool CReliableConnection::ConnectToResolvedAddressLocked(bool* pbOpened)
{
    TVX_STATE_SCOPE("RelCon::CTRA");
    SocketHandle Socket = CreateTcpSocket();
    if (Socket == INVALID_SOCKET_HANDLE)
    {
        LogSocketFailure("create a TCP client socket", GetLastSocketError());
        m_iState = ecsClosed;
        return false;
    }
    m_Socket = Socket;
    SetSocketOptions(Socket);
    uint32_t uiLocal = 0;
    if (!m_LocalAddress.empty())
    {
        if (!ParseIPv4Address(m_LocalAddress.c_str(), &uiLocal) || !BindSocketIPv4(Socket, uiLocal, 0))
        {
            LogSocketFailure("bind a TCP client socket", GetLastSocketError());
            m_iState = ecsClosed;
            return false;
        }
    }
    MakeNonBlocking(Socket);
    const int iError = ConnectSocketIPv4(Socket, m_PeerAddress);
    if (iError == 0)
    {
        OpenedLocked();
        *pbOpened = true;
    }
    // Registered whatever the outcome: a connect under way completes in the poll loop, a failed
    // socket stays with the connection until its next close.
    if (m_pProvider)
        m_pProvider->RegisterReliableConnection(this);
    if (iError == 0 || IsSocketConnectInProgressError(iError))
        return true;
    LogSocketFailure("connect a TCP client socket", iError);
    m_iState = ecsClosed;
    return false;
}

void CReliableConnection::FillLocalConnectionParameters()
{
    TVX_STATE_SCOPE("RelCon::FLCP");
    sockaddr_in Local{};
    if (!GetSocketNameIPv4(m_Socket, &Local))
    {
        if (m_LocalAddress.empty())
            m_LocalAddress = "unknown";
        return;
    }
    if (m_LocalAddress.empty())
    {
        char szText[16];
        m_LocalAddress =
            FormatIPv4Address(Local.sin_addr.s_addr, szText, sizeof(szText)) ? szText : "unknown";
    }
    m_iLocalPort = ntohs(Local.sin_port);
}

void CReliableConnection::OpenedLocked()
{
    TVX_STATE_SCOPE("RelCon::HCO");
    m_iState = ecsOpen;
    FillLocalConnectionParameters();
}

void CReliableConnection::Disconnect()
{
    TVX_STATE_SCOPE("RelCon::Dis");
    CBlockList Aborted;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        m_Host.clear();
        m_RemoteAddress.clear();
        m_iRemotePort = 0;
        m_LocalAddress.clear();
        m_iLocalPort = 0;
        m_iKind = ekNone;
        CloseLocked(Aborted);
        m_pProtocolManager = nullptr;
    }
    NotifyAborted(Aborted);
}

int CReliableConnection::Reconnect()
{
    TVX_STATE_SCOPE("RelCon::Rec");
    CBlockList Aborted;
    bool bOpened = false;
    int iResult;
    {
        // Closed and connected again in one hold of the lock: a Disconnect on another thread comes
        // wholly before (nothing to reopen) or wholly after (the new connect is closed), never
        // between, where it would be undone by a connect to the target it had just forgotten.
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        CloseLocked(Aborted);
        const std::string Host = m_Host;
        if (Host.empty() || m_iRemotePort == 0 || m_iKind != ekConnected)
            iResult = errCannotReopen;
        else
            iResult = ConnectLocked(Host.c_str(), m_bNameResolutionAllowed, m_iRemotePort, m_pProtocolManager,
                                    &bOpened)
                          ? errConnecting
                          : errFailed;
    }
    NotifyAborted(Aborted);
    if (bOpened)
        ReportEvent(eceOpened);
    return iResult;
}

int CReliableConnection::GetConnectionState()
{
    TVX_STATE_SCOPE("RelCon::GCS");
    if (m_iState != ecsConnecting || m_Socket != INVALID_SOCKET_HANDLE)
        return m_iState;
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // A name that found no answer within 5 s gives the connect up.
    if (m_iState == ecsConnecting && m_Socket == INVALID_SOCKET_HANDLE && m_pResolver &&
        m_pResolver->GetLookupElapsedMicroseconds() >= 5000000)
    {
        m_pResolver->Disconnect();
        m_iState = ecsClosed;
    }
    return m_iState;
}

int CReliableConnection::GetReadQueueState()
{
    TVX_STATE_SCOPE("RelCon::GRQS");
    switch (m_iState.load())
    {
        case ecsClosed:
            return erqsClosed;
        case ecsOpen:
            return m_bReadable ? erqsOpenDataSignalled : erqsOpenNothingSignalled;
        default:
            return erqsConnecting;
    }
}

int CReliableConnection::GetAvailableReadQueueLength()
{
    TVX_STATE_SCOPE("RelCon::GARQS");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_iState != ecsOpen || m_Socket == INVALID_SOCKET_HANDLE)
        return 0;
    // Bytes read ahead that did not fill the look-ahead were all the socket held at the report:
    // later bytes bring a report of their own, so the socket is asked only after a full one.
    const int iLookahead = m_iLookaheadEnd - m_iLookaheadStart;
    if (iLookahead > 0 && m_iLookaheadEnd < LOOKAHEAD_BYTES)
        return iLookahead;
    int iBytes = 0;
    if (!GetSocketReadableBytes(m_Socket, &iBytes))
    {
        int iError = GetLastSocketError();
        if (IsLogLevelEnabled(Log(), ellError))
            LogFormatted(Log(), ellError, "Error in IOCTL FIONREAD of %s:%d - %d %s", m_Host.c_str(),
                         m_iRemotePort, iError, GetSocketErrorText(iError).c_str());
        return iLookahead;
    }
    return static_cast<int>(std::min<int64_t>(int64_t{iLookahead} + iBytes, INT32_MAX));
}

int CReliableConnection::GetCurrentWriteQueueLength()
{
    TVX_STATE_SCOPE("RelCon::GCWQL");
    return m_pSendQueue->GetDataSize();
}

int CReliableConnection::GetAvailableWriteQueueLength()
{
    TVX_STATE_SCOPE("RelCon::GAWQL");
    if (m_iState != ecsOpen)
        return 0;
    int iFree = m_pSendQueue->GetLargestFreeBlockSize();
    return iFree <= BLOCK_HEADER_BYTES ? 0 : iFree - BLOCK_HEADER_BYTES;
}

int CReliableConnection::GetMaximumWriteQueueLength()
{
    TVX_STATE_SCOPE("RelCon::GMWQL");
    return MAXIMUM_BLOCK_BYTES;
}

uint64_t CReliableConnection::GetOldestQueuedDataTime()
{
    TVX_STATE_SCOPE("RelCon::GOQDT");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_CurrentBlock.m_iLength <= 0)
        return 0;
    uint64_t uiNow = GetRawTime();
    return uiNow > m_CurrentBlock.m_uiQueuedAt ? uiNow - m_CurrentBlock.m_uiQueuedAt : 0;
}

const char* CReliableConnection::GetLocalAddress()
{
    return m_LocalAddress.c_str();
}

int CReliableConnection::GetLocalPort()
{
    return m_iLocalPort;
}

void CReliableConnection::SetLocalAddress(const char* szAddress)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_LocalAddress = szAddress ? szAddress : "";
}

void CReliableConnection::SetInterfaceName(const wchar_t* wszName)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_InterfaceName = wszName ? wszName : L"";
}

bool CReliableConnection::HasReceiveTimeoutElapsed(int64_t iMicroseconds)
{
    if (iMicroseconds <= 0)
        return true;
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_ReceiveStopwatch.HasElapsed(iMicroseconds);
}

void CReliableConnection::SetWritableAfterEverySend(bool bEvery)
{
    m_bWritableAfterEverySend = bEvery;
}

void CReliableConnection::HoldInput(bool bHold)
{
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        m_bInputHeld = bHold;
        if (bHold || m_iState != ecsOpen)
            return;
        // The writable report that follows tells the owner on its polling thread to read on.
        m_bWritableSeen = false;
    }
    if (m_pProvider)
        m_pProvider->WakeHandler(this);
}

int CReliableConnection::Receive(void* pDestination, int iCapacity)
{
    TVX_STATE_SCOPE("RelCon::Recv");
    if (!pDestination || iCapacity <= 0)
        return 0;
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_Socket == INVALID_SOCKET_HANDLE)
    {
        m_bReadable = false;
        return 0;
    }
    auto* pbyOut = static_cast<uint8_t*>(pDestination);
    int iTaken = 0;
    if (m_iLookaheadEnd > m_iLookaheadStart)
    {
        iTaken = std::min(m_iLookaheadEnd - m_iLookaheadStart, iCapacity);
        memcpy(pbyOut, m_pLookahead.get() + m_iLookaheadStart, static_cast<size_t>(iTaken));
        m_iLookaheadStart += iTaken;
        if (m_iLookaheadStart < m_iLookaheadEnd)
            return iTaken; // still readable
        const bool bMayHoldMore = m_iLookaheadEnd == LOOKAHEAD_BYTES;
        m_iLookaheadStart = m_iLookaheadEnd = 0;
        m_bReadable = false;
        // A look-ahead that was not full took all the socket held at the report.
        if (!bMayHoldMore || iTaken == iCapacity)
            return iTaken;
    }
    m_bReadable = false;
    long iReceived = ReceiveSocket(m_Socket, pbyOut + iTaken, static_cast<size_t>(iCapacity - iTaken));
    if (iReceived > 0)
        return iTaken + static_cast<int>(iReceived);
    if (iReceived == 0)
    {
        // The peer's end of its side: what it asked for may still be answered, so the connection
        // closes once the send queue is empty (the poll loop sees to that).
        if (!m_bPeerEnded.exchange(true))
            LogText(Log(), ellWarning, "TCP socket receives 0 bytes.");
        return iTaken;
    }
    int iError = GetLastSocketError();
    // Nothing waiting is no error on a non-blocking socket.
    if (!IsSocketWouldBlockError(iError) && IsLogLevelEnabled(Log(), ellWarning))
        LogFormatted(Log(), ellWarning, "TCP receive socket error %d: %s", iError,
                     GetSocketErrorText(iError).c_str());
    return iTaken;
}

int CReliableConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    TVX_STATE_SCOPE("RelCon::Send");
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        if (m_iState != ecsOpen)
        {
            LogFormatted(Log(), ellError, "Sending %d bytes to a connection which is not open!", iLength);
            return 0;
        }
        if (iLength <= 0 || !pData)
        {
            // An empty block would stall the queue; refuse it here and leave the queue as it is.
            LogFormatted(Log(), ellWarning, "Invalid socket connection packet size to send in %s:%d: %d",
                         m_Host.c_str(), m_iRemotePort, iLength);
            return 0;
        }
        uint8_t* pBlock = iLength <= MAXIMUM_BLOCK_BYTES
                              ? m_pSendQueue->AllocateBlock(iLength + BLOCK_HEADER_BYTES)
                              : nullptr;
        if (!pBlock)
        {
            LogFormatted(Log(), ellWarning, "TCP Send: no place for block of size %d", iLength);
            return 0;
        }
        SQueuedBlockHeader Header{};
        Header.m_pSource = pData;
        Header.m_iLength = iLength;
        Header.m_uiQueuedAt = GetRawTime();
        Header.m_pHandler = pHandler;
        memcpy(pBlock, &Header, sizeof(Header));
        memcpy(pBlock + BLOCK_HEADER_BYTES, pData, static_cast<size_t>(iLength));
        // With nothing queued and nothing under way the socket was not found full: the block
        // leaves at once, also while the writable report of an earlier send is still due (a
        // block that waited for it would be dropped by a close that comes first).
        const bool bWritableSeen = m_bWritableSeen;
        const bool bIdle = !m_bSending && !HasItemsToSend();
        m_pSendQueue->CommitWholeBlock(pBlock, iLength + BLOCK_HEADER_BYTES);

        if ((bWritableSeen || bIdle) && !m_bSending && SendNextPacket() == esrComplete)
        {
            AcknowledgeCurrentPacket();
            // The socket took the whole block, so it is still writable: with nothing else under
            // way (the handler ran without the lock) no writable event is needed, unless one was
            // due before.
            if (bWritableSeen && !m_bWritableAfterEverySend && m_iState == ecsOpen && !m_bSending &&
                !HasItemsToSend())
            {
                m_bWritableSeen = true;
                return iLength;
            }
        }
    }
    // What is left, and the writable report after a send, need the writable event: a poll that
    // holds the socket without waiting for it is ended at once instead of at its time-out.
    if (m_pProvider)
        m_pProvider->WakeHandler(this);
    return iLength;
}

bool CReliableConnection::HasItemsToSend()
{
    TVX_STATE_SCOPE("RelCon::HITS");
    return m_pSendQueue->IsDataAvailable();
}

int CReliableConnection::SendNextPacket()
{
    TVX_STATE_SCOPE("RelCon::SNP");
    const char* szStage = "poll block";
    TVX_STATE_VARIABLE(szStage, esvtText);
    int iSize = 0;
    uint8_t* pBlock = m_pSendQueue->PeekBlockToRead(&iSize);
    if (!pBlock || iSize < BLOCK_HEADER_BYTES)
        return esrNothing;
    memcpy(&m_CurrentBlock, pBlock, sizeof(m_CurrentBlock));
    m_pCurrentBlockPosition = pBlock;
    if (m_CurrentBlock.m_iLength <= 0 || m_CurrentBlock.m_iLength > iSize - BLOCK_HEADER_BYTES)
    {
        LogFormatted(Log(), ellWarning, "Invalid socket connection packet size to send in %s:%d: %d",
                     m_Host.c_str(), m_iRemotePort, m_CurrentBlock.m_iLength);
        m_pSendQueue->Reset();
        m_CurrentBlock = SQueuedBlockHeader{};
        m_pCurrentBlockPosition = nullptr;
        return esrNothing;
    }
    m_bWritableSeen = false;
    m_bSending = true;
    int iPacketSize = m_CurrentBlock.m_iLength;
    TVX_STATE_VARIABLE(iPacketSize, esvtInt32);
    szStage = "send";
    return SendCurrentRemainder();
}

int CReliableConnection::SendCurrentRemainder()
{
    const int iRemaining = m_CurrentBlock.m_iLength - m_CurrentBlock.m_iSent;
    long iSent = SendSocket(m_Socket, m_pCurrentBlockPosition + BLOCK_HEADER_BYTES + m_CurrentBlock.m_iSent,
                            static_cast<size_t>(iRemaining));
    if (iSent >= 0)
    {
        m_CurrentBlock.m_iSent += static_cast<int32_t>(iSent);
        if (m_CurrentBlock.m_iSent >= m_CurrentBlock.m_iLength)
        {
            m_bSending = false;
            return esrComplete;
        }
        // The rest leaves when the socket is writable again.
        m_CurrentBlock.m_iResult = RESULT_SENT_LATER;
        return esrPending;
    }
    int iError = GetLastSocketError();
    if (IsSocketWouldBlockError(iError))
    {
        m_CurrentBlock.m_iResult = RESULT_SENT_LATER;
        return esrPending;
    }
    m_CurrentBlock.m_iResult = iError;
    if (IsLogLevelEnabled(Log(), ellWarning))
        LogFormatted(Log(), ellWarning, "TCP send socket error %d: %s", iError,
                     GetSocketErrorText(iError).c_str());
    m_bSending = false;
    return esrFailed;
}

bool CReliableConnection::AcknowledgeCurrentPacket()
{
    TVX_STATE_SCOPE("RelCon::ACP");
    const char* szStage = "initial";
    TVX_STATE_VARIABLE(szStage, esvtText);
    if (m_CurrentBlock.m_iLength < 1 || !m_pCurrentBlockPosition)
        return false;
    szStage = "commit";
    const SQueuedBlockHeader Done = m_CurrentBlock;
    m_pSendQueue->CommitReadBlock(m_pCurrentBlockPosition, Done.m_iLength + BLOCK_HEADER_BYTES);
    m_CurrentBlock = SQueuedBlockHeader{};
    m_pCurrentBlockPosition = nullptr;
    m_bSending = false;
    if (Done.m_pHandler)
    {
        szStage = "unlock";
        m_Lock.Unlock();
        szStage = "handler";
        Done.m_pHandler->HandleDataTransport(Done.m_pSource, Done.m_iSent, Done.m_iResult);
        szStage = "relock";
        m_Lock.Lock(INFINITE_TIMEOUT);
    }
    return true;
}

void CReliableConnection::TakeAbortedBlocks(CBlockList& Aborted)
{
    TVX_STATE_SCOPE("RelCon::APB");
    if (m_CurrentBlock.m_iLength > 0 && m_pCurrentBlockPosition)
    {
        SQueuedBlockHeader Done = m_CurrentBlock;
        Done.m_iResult = RESULT_ABORTED;
        Aborted.push_back(Done);
        m_pSendQueue->CommitReadBlock(m_pCurrentBlockPosition, Done.m_iLength + BLOCK_HEADER_BYTES);
    }
    m_CurrentBlock = SQueuedBlockHeader{};
    m_pCurrentBlockPosition = nullptr;
    // Every block still queued is dropped, started or not, so none goes out on a later connect.
    for (;;)
    {
        int iSize = 0;
        uint8_t* pBlock = m_pSendQueue->PeekBlockToRead(&iSize);
        if (!pBlock || iSize < BLOCK_HEADER_BYTES)
            break;
        SQueuedBlockHeader Done;
        memcpy(&Done, pBlock, sizeof(Done));
        if (Done.m_iLength <= 0 || Done.m_iLength > iSize - BLOCK_HEADER_BYTES)
            break;
        Done.m_iResult = RESULT_ABORTED;
        Aborted.push_back(Done);
        m_pSendQueue->CommitReadBlock(pBlock, Done.m_iLength + BLOCK_HEADER_BYTES);
    }
    if (m_pSendQueue->IsDataAvailable())
        m_pSendQueue->Reset();
}

void CReliableConnection::NotifyAborted(const CBlockList& Aborted)
{
    for (const SQueuedBlockHeader& Done : Aborted)
        if (Done.m_pHandler)
            Done.m_pHandler->HandleDataTransport(Done.m_pSource, Done.m_iSent, Done.m_iResult);
}

void CReliableConnection::CloseLocked(CBlockList& Aborted)
{
    TVX_STATE_SCOPE("RelCon::SClSo");
    // A late answer must never aim the closed (or a reconnected) connection anywhere.
    if (m_pResolver)
        m_pResolver->Disconnect();
    m_iState = ecsClosed;
    m_bReadable = false;
    m_iLookaheadStart = m_iLookaheadEnd = 0;
    m_bWritableSeen = false;
    m_bPeerEnded = false;
    m_bInputHeld = false;
    m_bSending = false;
    if (m_Socket != INVALID_SOCKET_HANDLE)
    {
        if (m_pProvider)
            m_pProvider->UnregisterReliableConnection(this);
        ShutdownAndCloseSocket(m_Socket.exchange(INVALID_SOCKET_HANDLE));
    }
    TakeAbortedBlocks(Aborted);
}

int CReliableConnection::GetWantedEvents()
{
    if (m_Socket == INVALID_SOCKET_HANDLE)
        return 0;
    switch (m_iState.load(std::memory_order_relaxed))
    {
        case ecsConnecting:
            return SOCKET_EVENT_WRITABLE;
        case ecsOpen:
            // After the peer's end the socket stays readable for good: only the replies are
            // waited for, and an idle ended connection is polled once more to be closed.
            if (m_bPeerEnded)
                return (!m_bWritableSeen || HasItemsToSend()) ? SOCKET_EVENT_WRITABLE : SOCKET_EVENT_READABLE;
            {
                const int iInput = m_bInputHeld ? 0 : SOCKET_EVENT_READABLE;
                return (m_bWritableSeen && !HasItemsToSend()) ? iInput : iInput | SOCKET_EVENT_WRITABLE;
            }
        default:
            return 0;
    }
}

SocketHandle CReliableConnection::GetSocket()
{
    return m_Socket;
}

int CReliableConnection::HandleInput()
{
    TVX_STATE_SCOPE("RelCon::HIn");
    int iEvent = 0;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        if (m_Socket == INVALID_SOCKET_HANDLE || m_iState != ecsOpen)
            return 0;
        m_ReceiveStopwatch.Start();
        // One read tells bytes, the peer's end and "nothing any more" apart (another thread may
        // have read what made the socket readable) and takes the bytes for the receives that
        // follow. Bytes read ahead earlier and not yet taken are reported again, and no more are
        // read meanwhile. Without the look-ahead's memory a look at the socket tells the same.
        if (!m_pLookahead)
            m_pLookahead.reset(new (std::nothrow) uint8_t[LOOKAHEAD_BYTES]);
        long iRead = m_iLookaheadEnd - m_iLookaheadStart;
        if (iRead == 0)
        {
            iRead = m_pLookahead ? ReceiveSocket(m_Socket, m_pLookahead.get(), LOOKAHEAD_BYTES)
                                 : PeekSocket(m_Socket);
            if (iRead > 0 && m_pLookahead)
            {
                m_iLookaheadStart = 0;
                m_iLookaheadEnd = static_cast<int>(iRead);
            }
        }
        if (iRead > 0)
        {
            m_bReadable = true;
            iEvent = eceReadable;
        }
        else if (iRead == 0)
        {
            if (!m_bPeerEnded.exchange(true))
                LogText(Log(), ellWarning, "TCP socket receives 0 bytes.");
        }
        else
        {
            const int iError = GetLastSocketError();
            if (!IsSocketWouldBlockError(iError))
            {
                Lock.Unlock();
                ReportErrorAndClose(true, iError);
                return 0;
            }
        }
    }
    if (iEvent != 0)
        ReportEvent(iEvent);
    // The end may have been seen now or by a receive during the event.
    CloseEndedIfDrained();
    return 0;
}

void CReliableConnection::AfterInput(int) {}

void CReliableConnection::CloseEndedIfDrained()
{
    CBlockList Aborted;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        if (!m_bPeerEnded || m_Socket == INVALID_SOCKET_HANDLE || m_bSending ||
            m_CurrentBlock.m_iLength > 0 || HasItemsToSend())
            return;
        CloseLocked(Aborted);
    }
    NotifyAborted(Aborted);
    ReportEvent(eceClosed);
}

void CReliableConnection::ReportErrorAndClose(bool bHaveError, int iError)
{
    CBlockList Aborted;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        // Closed meanwhile by another thread, which has reported it.
        if (m_Socket == INVALID_SOCKET_HANDLE)
            return;
        if (m_iLocalPort == 0 || m_LocalAddress.empty())
            FillLocalConnectionParameters();
        if (IsLogLevelEnabled(Log(), ellError))
            LogFormatted(Log(), ellError,
                         bHaveError
                             ? "Error %d [%s] in connection with %s:%d using %s:%d"
                             : "Error %d [%s] when requesting the error in connection with %s:%d using %s:%d",
                         iError, GetSocketErrorText(iError).c_str(), m_Host.c_str(), m_iRemotePort,
                         m_LocalAddress.c_str(), m_iLocalPort);
        CloseLocked(Aborted);
    }
    NotifyAborted(Aborted);
    ReportEvent(eceClosed);
}

void CReliableConnection::HandleError()
{
    TVX_STATE_SCOPE("RelCon::HErr");
    int iError = 0;
    bool bHaveError;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        // Closed earlier in this pass (by the input handler): it has been reported already.
        if (m_Socket == INVALID_SOCKET_HANDLE)
            return;
        bHaveError = GetSocketPendingError(m_Socket, &iError);
        if (!bHaveError)
            iError = GetLastSocketError();
        // A hang-up without error while bytes still wait: the input side reads them first and
        // sees the end itself.
        if (bHaveError && iError == 0 && m_iState == ecsOpen && !m_bPeerEnded &&
            (m_iLookaheadEnd > m_iLookaheadStart || PeekSocket(m_Socket) > 0))
            return;
    }
    ReportErrorAndClose(bHaveError, iError);
}

void CReliableConnection::HandleOutput()
{
    TVX_STATE_SCOPE("RelCon::HOut");
    bool bConnectDone = false;
    bool bHaveError = true;
    int iError = 0;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        // A connection closed earlier in this pass is not writable any more.
        if (m_Socket == INVALID_SOCKET_HANDLE || m_iState == ecsClosed)
            return;
        if (m_iState == ecsConnecting)
        {
            // Writable after a connect means done, not necessarily succeeded.
            bConnectDone = true;
            bHaveError = GetSocketPendingError(m_Socket, &iError);
            if (!bHaveError)
                iError = GetLastSocketError();
            if (bHaveError && iError == 0)
            {
                m_bWritableSeen = true;
                OpenedLocked();
            }
        }
    }
    if (!bConnectDone)
        SendQueuedBlocks();
    else if (bHaveError && iError == 0)
        ReportEvent(eceOpened);
    else
        ReportErrorAndClose(bHaveError, iError);
}

void CReliableConnection::SendQueuedBlocks()
{
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        if (m_Socket == INVALID_SOCKET_HANDLE || m_iState != ecsOpen)
            return;
        m_bWritableSeen = true;
        for (;;)
        {
            if (m_bSending && m_CurrentBlock.m_iLength > 0 && SendCurrentRemainder() == esrPending)
                break;
            AcknowledgeCurrentPacket();
            if (!HasItemsToSend())
            {
                Lock.Unlock();
                ReportEvent(eceWritable);
                Lock.Lock(INFINITE_TIMEOUT);
            }
            if (m_iState != ecsOpen || m_bSending || !HasItemsToSend())
                break;
            if (SendNextPacket() != esrComplete)
                break;
        }
    }
    CloseEndedIfDrained();
}

} // namespace tvx
