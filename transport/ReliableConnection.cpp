#include "transport/ReliableConnection.h"

#include <arpa/inet.h>
#include <cstring>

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
    SafeCloseSocket();
    static_cast<IStreamReader*>(m_pSendQueue)->Release();
    if (m_pResolver)
    {
        m_pResolver->Disconnect();
        m_pResolver->Release();
    }
}

void CReliableConnection::LogSocketFailure(const char* szAction, int iError)
{
    if (IsLogLevelEnabled(Log(), ellError))
        LogFormatted(Log(), ellError, "Failed to %s: socket error %d = %s", szAction, iError,
                     GetSocketErrorText(iError).c_str());
}

void CReliableConnection::ReportEvent(int iEvent)
{
    IConnectionProtocolManagement* pManager = m_pProtocolManager;
    if (!pManager)
        return;
    // Copies: the manager may disconnect (and so clear the members) during the call.
    std::string Host, Remote, Local;
    int iRemotePort, iLocalPort;
    bool bAccepted;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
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
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        SafeCloseSocket();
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
    }
    SetSocketOptions(Socket);
    MakeNonBlocking(Socket);
    // Opened is reported before the socket is polled, so that no other polling thread can report
    // it readable while the manager is still taking it in.
    HandleConnectionOpened();
    if (m_pProvider)
        m_pProvider->RegisterReliableConnection(this);
    return true;
}

bool CReliableConnection::Connect(const char* szHost, bool bNameResolutionAllowed, int iPort,
                                  IConnectionProtocolManagement* pProtocolManager)
{
    TVX_STATE_SCOPE("RelCon::Con");
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        SafeCloseSocket();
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
            LogFormatted(Log(), ellError, "Failed to %s: invalid port %d for %s",
                         "connect a TCP client socket", iPort, m_Host.c_str());
            m_iState = ecsClosed;
            return false;
        }
        m_PeerAddress.sin_port = htons(static_cast<uint16_t>(iPort));
        uint32_t uiAddress = 0;
        if (ParseIPv4Address(m_Host.c_str(), &uiAddress))
        {
            m_PeerAddress.sin_addr.s_addr = uiAddress;
            m_RemoteAddress = m_Host;
        }
        else
        {
            // Names are resolved by the engine's own resolver, which reports back through
            // HandleAddressResolution when the answer is not there at once.
            if (!bNameResolutionAllowed)
            {
                m_iState = ecsClosed;
                return false;
            }
            if (!m_pResolver)
            {
                m_pResolver =
                    CHostAddressResolution::Create(CHostAddressResolution::erkTcpConnection, m_pProvider,
                                                   m_LocalAddress.c_str(), m_InterfaceName.c_str());
                m_pResolver->AddRef();
            }
            if (!m_pResolver->Resolve(m_Host.c_str(), iPort, &uiAddress, this))
                return true;
            m_PeerAddress.sin_addr.s_addr = uiAddress;
            m_RemoteAddress = m_pResolver->GetResolvedAddressText();
        }
    }
    return ConnectToResolvedAddress();
}

void CReliableConnection::HandleAddressResolution(const char* szAddress, const uint32_t* puiAddress)
{
    TVX_STATE_SCOPE("RelCon::HAR");
    bool bContinue;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        if (puiAddress)
            m_PeerAddress.sin_addr.s_addr = *puiAddress;
        m_RemoteAddress = szAddress ? szAddress : "";
        bContinue = m_iState == ecsConnecting && m_Socket == INVALID_SOCKET_HANDLE;
    }
    if (bContinue)
        ConnectToResolvedAddress();
}

bool CReliableConnection::ConnectToResolvedAddress()
{
    TVX_STATE_SCOPE("RelCon::CTRA");
    SocketHandle Socket;
    sockaddr_in Peer;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        Socket = CreateTcpSocket();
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
        Peer = m_PeerAddress;
    }
    int iError = ConnectSocketIPv4(Socket, Peer);
    if (iError == 0)
        HandleConnectionOpened();
    // Registered whatever the outcome: a connect under way completes in the poll loop, a failed
    // socket stays with the connection until its next close.
    if (m_pProvider)
        m_pProvider->RegisterReliableConnection(this);
    if (iError == 0)
        return true;
    if (IsSocketConnectInProgressError(iError))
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

void CReliableConnection::HandleConnectionOpened()
{
    TVX_STATE_SCOPE("RelCon::HCO");
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        m_iState = ecsOpen;
        FillLocalConnectionParameters();
    }
    ReportEvent(eceOpened);
}

void CReliableConnection::Disconnect()
{
    TVX_STATE_SCOPE("RelCon::Dis");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_Host.clear();
    m_RemoteAddress.clear();
    m_iRemotePort = 0;
    m_LocalAddress.clear();
    m_iLocalPort = 0;
    m_iKind = ekNone;
    SafeCloseSocket();
    m_pProtocolManager = nullptr;
    if (m_pResolver)
        m_pResolver->Disconnect();
}

int CReliableConnection::Reconnect()
{
    TVX_STATE_SCOPE("RelCon::Rec");
    std::string Host;
    bool bResolution;
    int iPort;
    IConnectionProtocolManagement* pManager;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        SafeCloseSocket();
        if (m_Host.empty() || m_iRemotePort == 0 || m_iKind != ekConnected)
            return errCannotReopen;
        Host = m_Host;
        bResolution = m_bNameResolutionAllowed;
        iPort = m_iRemotePort;
        pManager = m_pProtocolManager;
    }
    return Connect(Host.c_str(), bResolution, iPort, pManager) ? errConnecting : errFailed;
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
    if (m_iState != ecsOpen)
        return 0;
    int iBytes = 0;
    if (!GetSocketReadableBytes(m_Socket, &iBytes))
    {
        int iError = GetLastSocketError();
        if (IsLogLevelEnabled(Log(), ellError))
            LogFormatted(Log(), ellError, "Error in IOCTL FIONREAD of %s:%d - %d %s", m_Host.c_str(),
                         m_iRemotePort, iError, GetSocketErrorText(iError).c_str());
        return 0;
    }
    if (iBytes == 0 && m_bReadable && m_iEmptyInputs > 1)
        LogFormatted(Log(), ellWarning,
                     "Empty read queue length after data can be read at %s:%d - connection will be closed",
                     m_Host.c_str(), m_iRemotePort);
    return iBytes;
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

int CReliableConnection::Receive(void* pDestination, int iCapacity)
{
    TVX_STATE_SCOPE("RelCon::Recv");
    if (!pDestination || iCapacity <= 0)
        return 0;
    m_bReadable = false;
    SocketHandle Socket = m_Socket;
    if (Socket == INVALID_SOCKET_HANDLE)
        return 0;
    long iReceived = ReceiveSocket(Socket, pDestination, static_cast<size_t>(iCapacity));
    if (iReceived > 0)
    {
        m_iEmptyInputs = 0;
        return static_cast<int>(iReceived);
    }
    if (iReceived == 0)
    {
        LogText(Log(), ellWarning, "TCP socket receives 0 bytes.");
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        SafeCloseSocket();
        return 0;
    }
    int iError = GetLastSocketError();
    // Nothing waiting is no error on a non-blocking socket.
    if (!IsSocketWouldBlockError(iError) && IsLogLevelEnabled(Log(), ellWarning))
        LogFormatted(Log(), ellWarning, "TCP receive socket error %d: %s", iError,
                     GetSocketErrorText(iError).c_str());
    return 0;
}

int CReliableConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    TVX_STATE_SCOPE("RelCon::Send");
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
    uint8_t* pBlock =
        iLength <= MAXIMUM_BLOCK_BYTES ? m_pSendQueue->AllocateBlock(iLength + BLOCK_HEADER_BYTES) : nullptr;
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
    m_pSendQueue->CommitWholeBlock(pBlock, iLength + BLOCK_HEADER_BYTES);

    if (m_bWritableSeen && !m_bSending && SendNextPacket() == esrComplete)
        AcknowledgeCurrentPacket();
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

void CReliableConnection::AbortPendingBlocks()
{
    TVX_STATE_SCOPE("RelCon::APB");
    if (m_CurrentBlock.m_iLength > 0)
    {
        m_CurrentBlock.m_iResult = RESULT_ABORTED;
        AcknowledgeCurrentPacket();
    }
    // Every block still queued is dropped, started or not, so none goes out on a later connect.
    for (;;)
    {
        int iSize = 0;
        uint8_t* pBlock = m_pSendQueue->PeekBlockToRead(&iSize);
        if (!pBlock || iSize < BLOCK_HEADER_BYTES)
            break;
        memcpy(&m_CurrentBlock, pBlock, sizeof(m_CurrentBlock));
        m_pCurrentBlockPosition = pBlock;
        if (m_CurrentBlock.m_iLength <= 0 || m_CurrentBlock.m_iLength > iSize - BLOCK_HEADER_BYTES)
            break;
        m_CurrentBlock.m_iResult = RESULT_ABORTED;
        AcknowledgeCurrentPacket();
    }
    m_CurrentBlock = SQueuedBlockHeader{};
    m_pCurrentBlockPosition = nullptr;
    if (m_pSendQueue->IsDataAvailable())
        m_pSendQueue->Reset();
}

void CReliableConnection::SafeCloseSocket()
{
    TVX_STATE_SCOPE("RelCon::SClSo");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_Socket == INVALID_SOCKET_HANDLE)
        return;
    if (m_pProvider)
        m_pProvider->UnregisterReliableConnection(this);
    SocketHandle Socket = m_Socket.exchange(INVALID_SOCKET_HANDLE);
    ShutdownAndCloseSocket(Socket);
    m_iState = ecsClosed;
    m_bReadable = false;
    m_bWritableSeen = false;
    m_iEmptyInputs = 0;
    m_bSending = false;
    AbortPendingBlocks();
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
            return (m_bWritableSeen && !HasItemsToSend()) ? SOCKET_EVENT_READABLE
                                                          : SOCKET_EVENT_READABLE | SOCKET_EVENT_WRITABLE;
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
    if (m_Socket == INVALID_SOCKET_HANDLE)
        return 0;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        ++m_iEmptyInputs;
        m_bReadable = true;
        m_ReceiveStopwatch.Start();
    }
    if (GetAvailableReadQueueLength() == 0)
    {
        {
            CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
            SafeCloseSocket();
        }
        ReportEvent(eceClosed);
    }
    else
        ReportEvent(eceReadable);
    return 0;
}

void CReliableConnection::AfterInput(int) {}

void CReliableConnection::ReportErrorAndClose(bool bHaveError, int iError)
{
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        if (m_iLocalPort == 0 || m_LocalAddress.empty())
            FillLocalConnectionParameters();
        if (IsLogLevelEnabled(Log(), ellError))
            LogFormatted(Log(), ellError,
                         bHaveError
                             ? "Error %d [%s] in connection with %s:%d using %s:%d"
                             : "Error %d [%s] when requesting the error in connection with %s:%d using %s:%d",
                         iError, GetSocketErrorText(iError).c_str(), m_Host.c_str(), m_iRemotePort,
                         m_LocalAddress.c_str(), m_iLocalPort);
        SafeCloseSocket();
    }
    ReportEvent(eceClosed);
}

void CReliableConnection::HandleError()
{
    TVX_STATE_SCOPE("RelCon::HErr");
    SocketHandle Socket = m_Socket;
    // Closed earlier in this pass (by the input handler): it has been reported already.
    if (Socket == INVALID_SOCKET_HANDLE)
        return;
    int iError = 0;
    bool bHaveError = GetSocketPendingError(Socket, &iError);
    if (!bHaveError)
        iError = GetLastSocketError();
    int iWaiting = 0;
    // A hang-up without error while bytes still wait: the input side reads them first and sees
    // the end itself.
    if (bHaveError && iError == 0 && m_iState == ecsOpen && GetSocketReadableBytes(Socket, &iWaiting) &&
        iWaiting > 0)
        return;
    ReportErrorAndClose(bHaveError, iError);
}

void CReliableConnection::HandleOutput()
{
    TVX_STATE_SCOPE("RelCon::HOut");
    SocketHandle Socket = m_Socket;
    // A connection closed earlier in this pass is not writable any more.
    if (Socket == INVALID_SOCKET_HANDLE || m_iState == ecsClosed)
        return;
    if (m_iState == ecsConnecting)
    {
        // Writable after a connect means done, not necessarily succeeded.
        int iError = 0;
        bool bHaveError = GetSocketPendingError(Socket, &iError);
        if (!bHaveError || iError != 0)
        {
            ReportErrorAndClose(bHaveError, bHaveError ? iError : GetLastSocketError());
            return;
        }
        m_bWritableSeen = true;
        HandleConnectionOpened();
        return;
    }
    m_bWritableSeen = true;
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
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

} // namespace tvx
