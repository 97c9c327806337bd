#include "transport/DatagramsListener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/ReturnablePacket.h"
#include "foundation/StateScope.h"
#include "foundation/Utf8.h"
#include "transport/DatagramSender.h"
#include "transport/NetworkConnectionsProvider.h"
#include "transport/NetworkInterfaces.h"
#include "transport/PacketParser.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketFailureLog.h"
#include "transport/net/DatagramSocket.h"

namespace tvx
{

static_assert(CDatagramsListener::BATCH_SLOT_BYTES >= CDatagramsListener::MAX_DATAGRAM_BYTES);

namespace
{

ILogger* Log()
{
    return GetProcessLogger();
}

void FormatSender(const sockaddr_in& Sender, char* szAddress, size_t uiSize, int* piPort)
{
    if (!FormatIPv4Address(Sender.sin_addr.s_addr, szAddress, uiSize))
        snprintf(szAddress, uiSize, "%s", "unknown");
    *piPort = ntohs(Sender.sin_port);
}

void ReturnPacket(IReturnablePacket* pPacket)
{
    if (pPacket)
        pPacket->ReturnToPool();
}

// A buffer lent by the parser for a datagram of iWanted bytes (0: not known yet), or null when
// it lends none that can hold anything.
IReturnablePacket* BorrowBuffer(IPacketParser* pParser, int iWanted, uint8_t** ppData, int* piSize)
{
    *piSize = iWanted;
    IReturnablePacket* pPacket = pParser ? pParser->AllocatePacketBuffer(ppData, piSize) : nullptr;
    if (pPacket && (!*ppData || *piSize <= 0))
    {
        ReturnPacket(pPacket);
        pPacket = nullptr;
    }
    return pPacket;
}

// A datagram cut by its buffer is dropped whole: parsed cut it could pass for a shorter one.
bool IsCut(long lLength, long lCapacity)
{
    if (lLength <= lCapacity)
        return false;
    LogText(Log(), ellWarning, "Input datagrams buffer size may be too small!");
    return true;
}

} // namespace

CDatagramsListener::CDatagramsListener()
{
    m_Event.Reset();
}

CDatagramsListener::~CDatagramsListener()
{
    CMutualExclusionLock Lock(m_Lock);
    SafeCloseSocket();
    m_pProvider = nullptr;
    m_pParser = nullptr;
}

bool CDatagramsListener::EnsureOpen(CStickyPtr<IPacketsReceiver>& Listener,
                                    INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                    const char* szLocalAddress, IPacketParser* pParser, bool* pbRenewed)
{
    if (pbRenewed)
        *pbRenewed = false;
    if (Listener && Listener->GetPort() < 0)
    {
        Listener->Disconnect();
        Listener = nullptr;
    }
    if (Listener)
        return true;
    if (!pProvider)
        return false;
    int iPort = 0;
    Listener = pProvider->CreateDatagramsListener(wszInterfaceName, szLocalAddress, &iPort, 0, pParser);
    if (pbRenewed)
        *pbRenewed = static_cast<bool>(Listener);
    return static_cast<bool>(Listener);
}

void CDatagramsListener::SetProvider(CSocketConnectionsProvider* pProvider)
{
    CMutualExclusionLock Lock(m_Lock);
    m_pProvider = pProvider;
}

void CDatagramsListener::SetParser(IPacketParser* pParser)
{
    CMutualExclusionLock Lock(m_Lock);
    m_pParser = pParser;
}

int CDatagramsListener::GetLastError()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_iLastError;
}

bool CDatagramsListener::IsListening()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_bListening;
}

bool CDatagramsListener::Fail(const char* szAction)
{
    m_iLastError = LogSocketCallFailure(szAction);
    return false;
}

bool CDatagramsListener::StartListening(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                        int iPort, bool bBlocking, bool bMulticast)
{
    TVX_STATE_SCOPE("DL::StaLi");
    CMutualExclusionLock Lock(m_Lock);
    // Copies: the arguments may be this listener's own texts, which the close clears.
    const std::wstring InterfaceName = wszInterfaceName ? wszInterfaceName : L"";
    const std::string LocalAddress = szLocalAddress ? szLocalAddress : "";
    return StartListeningLocked(InterfaceName.c_str(), LocalAddress.c_str(), iPort, bBlocking, bMulticast);
}

void CDatagramsListener::SafeCloseSocket()
{
    TVX_STATE_SCOPE("DL::SaClSo");
    if (CSocketConnectionsProvider* pProvider = m_pProvider.load();
        m_Socket != INVALID_SOCKET_HANDLE && pProvider)
        pProvider->UnregisterHandler(this);
    m_Socket = INVALID_SOCKET_HANDLE;
    m_bCoalesced = false;
    m_bListening = false;
    m_Event.Set();
    m_SocketRef = nullptr;
    m_iPort = -1;
}

bool CDatagramsListener::StartListeningLocked(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                              int iPort, bool bBlocking, bool bMulticast)
{
    TVX_STATE_SCOPE("DL::StaLi_P");
    SafeCloseSocket();
    if (iPort < 0 || iPort > 65535)
    {
        errno = EINVAL;
        return Fail("bind a UDP server socket");
    }
    uint32_t uiLocal = INADDR_ANY;
    if (!bMulticast && szLocalAddress[0] != '\0' && !ParseIPv4Address(szLocalAddress, &uiLocal))
    {
        errno = EINVAL;
        return Fail("bind a UDP server socket");
    }
    SocketHandle Socket = CreateUdpSocket();
    if (Socket == INVALID_SOCKET_HANDLE)
        return Fail("create a socket for a UDP server");
    m_SocketRef = new AutoDeleteThreadObjectImpl<CSocketRef>(Socket);
    m_bBlocking = bBlocking;
    m_bMulticast = bMulticast;
    SetSocketBroadcast(Socket, bMulticast);
    // Best effort: a smaller buffer only means more loss under bursts.
    SetSocketIntOption(Socket, SOL_SOCKET, SO_RCVBUF, m_iSocketReceiveBufferBytes);
    // Sockets are always non-blocking here: they are read only when the poll loop reports them
    // readable, and a spurious report must never stall a polling thread.
    if (bMulticast && !SetSocketReuseAddress(Socket))
        Fail("reuse broadcast address");
    if (!BindSocketIPv4(Socket, bMulticast ? INADDR_ANY : uiLocal, iPort))
    {
        Fail("bind a UDP server socket");
        m_SocketRef = nullptr;
        return false;
    }
    if (bMulticast)
        JoinMulticastGroups(Socket, wszInterfaceName, szLocalAddress);
    m_Socket = Socket;
    ApplyCoalescedReceive();
    m_iPort = iPort;
    m_LocalAddress = szLocalAddress;
    m_InterfaceName = wszInterfaceName;
    m_bListening = true;
    m_Event.Reset();
    if (iPort == 0)
    {
        sockaddr_in Bound{};
        if (!GetSocketNameIPv4(Socket, &Bound))
            return Fail("get UDP server port number");
        m_iPort = ntohs(Bound.sin_port);
    }
    return true;
}

void CDatagramsListener::JoinMulticastGroups(SocketHandle Socket, const wchar_t* wszInterfaceName,
                                             const char* szGroup)
{
    uint32_t uiGroup = INADDR_ANY;
    ParseIPv4Address(szGroup, &uiGroup);
    auto Join = [&](uint32_t uiInterface)
    {
        if (!JoinMulticastGroupIPv4(Socket, uiGroup, uiInterface))
            Fail("add IP multicast membership");
    };
    CSocketConnectionsProvider* pProvider = m_pProvider.load();
    INetworkInterfaces* pInterfaces = pProvider ? pProvider->GetNetworkInterfaces() : nullptr;
    if (!pInterfaces)
    {
        Join(INADDR_ANY);
        return;
    }
    const int iCount = pInterfaces->GetCount();
    if (wszInterfaceName[0] == L'\0')
    {
        for (int i = 0; i < iCount; ++i)
        {
            const int iOrder = pInterfaces->GetOrder(i);
            uint32_t uiAddress;
            const char* szAddress = pInterfaces->GetAddress(i);
            if (iOrder >= 1 && iOrder <= 3 && szAddress && ParseIPv4Address(szAddress, &uiAddress))
                Join(uiAddress);
        }
        return;
    }
    for (int i = 0; i < iCount; ++i)
    {
        const wchar_t* wszName = pInterfaces->GetName(i);
        uint32_t uiAddress;
        const char* szAddress = pInterfaces->GetAddress(i);
        if (wszName && wcscmp(wszName, wszInterfaceName) == 0 && szAddress &&
            ParseIPv4Address(szAddress, &uiAddress))
        {
            Join(uiAddress);
            return;
        }
    }
    Join(INADDR_ANY);
}

void CDatagramsListener::Disconnect()
{
    CMutualExclusionLock Lock(m_Lock);
    SafeCloseSocket();
    m_pProvider = nullptr;
    m_pParser = nullptr;
}

IPacketsSender* CDatagramsListener::CreateSender()
{
    CMutualExclusionLock Lock(m_Lock);
    if (!m_SocketRef || m_Socket == INVALID_SOCKET_HANDLE)
        return nullptr;
    auto* pSender = new AutoDeleteThreadObjectImpl<CDatagramSender>();
    pSender->AttachSharedSocket(m_SocketRef.Get(), m_pProvider.load(), m_LocalAddress.c_str(), m_iPort,
                                m_InterfaceName.c_str());
    return pSender;
}

int CDatagramsListener::GetPort()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_iPort;
}

const char* CDatagramsListener::GetLocalAddress()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_LocalAddress.c_str();
}

const wchar_t* CDatagramsListener::GetInterfaceName()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_InterfaceName.c_str();
}

int CDatagramsListener::GetWantedEvents()
{
    return m_bInputHeld.load(std::memory_order_acquire) ? 0 : SOCKET_EVENT_READABLE;
}

SocketHandle CDatagramsListener::GetSocket()
{
    return m_Socket;
}

int CDatagramsListener::HandleInput()
{
    TVX_STATE_SCOPE("DL::HInp");
    const char* szState = "initial";
    TVX_STATE_VARIABLE(szState, esvtText);
    CMutualExclusionLock Lock(m_Lock);
    if (m_Socket == INVALID_SOCKET_HANDLE)
        return -1;

    szState = "alloc-pack";
    // A datagram received straight into the lent buffer (the batch is another thread's, or large
    // datagrams are coming) may be as long as any; otherwise the first one is copied once its
    // length is known.
    const bool bStraight = !m_bCoalesced && (m_bBatchTaken || m_iLendAhead > 0);
    uint8_t* pData = nullptr;
    int iSize = 0;
    IReturnablePacket* pPacket = BorrowBuffer(m_pParser.load(std::memory_order_acquire),
                                              bStraight ? MAX_DATAGRAM_BYTES : 0, &pData, &iSize);
    // The smallest: a pool may lend an entry that grew a larger buffer before.
    if (pPacket && !bStraight && (m_iUsualLendBytes == 0 || iSize < m_iUsualLendBytes))
        m_iUsualLendBytes = iSize;
    if (!pPacket)
    {
        pData = m_ReceiveBuffer;
        iSize = RECEIVE_BUFFER_BYTES;
    }
    const int iEntry = pPacket ? m_Entries.Take() : -1;
    SReceivedDatagramEntry* pEntry = m_Entries.GetEntry(iEntry);
    sockaddr_in Sender{};

    szState = "recvfrom";
    // Whether datagrams wait in the batch for this call (no entry) to parse.
    bool bBatch = false;
    long lReceived = m_bCoalesced ? ReceiveCoalesced(pData, iSize, iEntry, &Sender, &bBatch)
                                  : ReceiveWithBatch(pData, iSize, iEntry, &Sender, &bBatch);
    if (lReceived < 0)
    {
        const int iError = GetLastSocketError();
        // A readable report without a datagram behind it is not worth a line.
        if (!IsSocketWouldBlockError(iError) && IsLogLevelEnabled(Log(), ellWarning))
            LogFormatted(Log(), ellWarning, "Datagrams socket %s:%d receive error %d: %s",
                         m_LocalAddress.c_str(), m_iPort, iError, GetSocketErrorText(iError).c_str());
    }
    else if (IsCut(lReceived, iSize))
    {
        lReceived = 0;
    }
    const int iLength = static_cast<int>(lReceived);

    if (pEntry)
    {
        pEntry->m_SenderAddress = Sender;
        pEntry->m_iReceivedLength = iLength;
        pEntry->m_pData = pData;
        pEntry->m_pPacket = pPacket;
        return iEntry;
    }
    Lock.Unlock();
    szState = "process";
    if (iLength < 1)
        ReturnPacket(pPacket);
    else
        Parse(Sender, pData, iLength, pPacket);
    if (bBatch)
        ParseBatch();
    return -1;
}

void CDatagramsListener::Parse(const sockaddr_in& Sender, uint8_t* pData, int iLength,
                               IReturnablePacket* pPacket)
{
    IPacketParser* pParser = m_pParser.load(std::memory_order_acquire);
    CSocketConnectionsProvider* pProvider = m_pProvider.load(std::memory_order_acquire);
    SSenderText Text;
    ParseWith(pParser, pProvider, Sender, Text, pData, iLength, pPacket);
}

void CDatagramsListener::ParseWith(IPacketParser* pParser, CSocketConnectionsProvider* pProvider,
                                   const sockaddr_in& Sender, SSenderText& Text, uint8_t* pData, int iLength,
                                   IReturnablePacket* pPacket)
{
    if (!pParser)
    {
        ReturnPacket(pPacket);
        return;
    }
    // The text of the sender before is kept: a batch mostly comes from one.
    if (!Text.m_bSet || Text.m_uiAddress != Sender.sin_addr.s_addr || Text.m_uiPort != Sender.sin_port)
    {
        FormatSender(Sender, Text.m_szAddress, sizeof(Text.m_szAddress), &Text.m_iPort);
        Text.m_uiAddress = Sender.sin_addr.s_addr;
        Text.m_uiPort = Sender.sin_port;
        Text.m_bSet = true;
    }
    pParser->ParsePacket(this, pProvider, Text.m_szAddress, Text.m_iPort, pData, iLength, pPacket);
}

long CDatagramsListener::ReceiveWithBatch(uint8_t* pData, int iSize, int iEntry, sockaddr_in* pSender,
                                          bool* pbBatch)
{
    *pbBatch = false;
    if (m_bBatchTaken)
        return ReceiveDatagramIPv4(m_Socket, pData, static_cast<size_t>(iSize), pSender);
    if (!m_pBatch)
        m_pBatch = std::make_unique_for_overwrite<SBatch>();
    SBatch& Batch = *m_pBatch;
    // Each buffer takes any datagram whole; a lent buffer that does too takes the first.
    SDatagramSlot aSlots[PLAIN_SLOTS];
    const int iFirst = iSize >= MAX_DATAGRAM_BYTES ? 1 : 0;
    if (iFirst > 0)
    {
        aSlots[0].m_pData = pData;
        aSlots[0].m_uiCapacity = static_cast<size_t>(iSize);
    }
    PrepareSlots(aSlots, iFirst, PLAIN_SLOTS, BATCH_SLOT_BYTES);
    const int iReceived = ReceiveDatagramsIPv4(m_Socket, aSlots, PLAIN_SLOTS);
    SettleLentSlots(aSlots, PLAIN_SLOTS, iReceived);
    if (iReceived < 1)
        return -1;
    for (int i = 0; i < iReceived; ++i)
        Batch.m_aDatagrams[i] = SBatchDatagram{static_cast<uint8_t*>(aSlots[i].m_pData),
                                               aSlots[i].m_lLength,
                                               static_cast<long>(aSlots[i].m_uiCapacity),
                                               aSlots[i].m_uiSenderAddress,
                                               aSlots[i].m_uiSenderPort,
                                               Batch.m_apLent[i]};
    return TakeFirstOfBatch(pData, iSize, iEntry, iReceived, pSender, pbBatch);
}

long CDatagramsListener::TakeFirstOfBatch(uint8_t* pData, int iSize, int iEntry, int iCount,
                                          sockaddr_in* pSender, bool* pbBatch)
{
    SBatch& Batch = *m_pBatch;
    const SBatchDatagram& First = Batch.m_aDatagrams[0];
    pSender->sin_family = AF_INET;
    pSender->sin_addr.s_addr = First.m_uiSenderAddress;
    pSender->sin_port = First.m_uiSenderPort;
    long lFirst = First.m_lLength;
    int iFirstInBatch = 1;
    if (First.m_pData != pData)
    {
        if (First.m_pPacket == nullptr && First.m_lLength <= iSize && First.m_lLength <= First.m_lCapacity)
            std::memcpy(pData, First.m_pData, static_cast<size_t>(std::max<long>(First.m_lLength, 0)));
        else
        {
            // In a buffer lent ahead, or longer than the lent buffer: parsed from the batch, in
            // its own lent buffer or one lent for its length.
            lFirst = 0;
            iFirstInBatch = 0;
        }
    }
    if (iCount > iFirstInBatch)
    {
        m_bBatchTaken = true;
        m_iBatchEntry = iEntry;
        Batch.m_iFirst = iFirstInBatch;
        Batch.m_iCount = iCount;
        *pbBatch = iEntry < 0;
        // A coalesced run fits no single buffer: no other thread reads until the batch is parsed.
        if (m_bCoalesced)
            m_bInputHeld.store(true, std::memory_order_release);
    }
    else
    {
        // Nothing waits: no run was cut from a lent buffer.
        ReturnHeld();
    }
    return lFirst;
}

long CDatagramsListener::ReceiveCoalesced(uint8_t* pData, int iSize, int iEntry, sockaddr_in* pSender,
                                          bool* pbBatch)
{
    *pbBatch = false;
    if (m_bBatchTaken)
    {
        // A coalesced run fits no single buffer: it waits for the batch.
        errno = EAGAIN;
        return -1;
    }
    if (!m_pBatch)
        m_pBatch = std::make_unique_for_overwrite<SBatch>();
    SBatch& Batch = *m_pBatch;
    const int iSlots = std::clamp(m_iCoalescedSlots, 1, PLAIN_SLOTS);
    SDatagramSlot aSlots[PLAIN_SLOTS];
    // A buffer lent ahead holds any one datagram, and so any run: the system coalesces no more
    // than one IPv4 datagram carries.
    PrepareSlots(aSlots, 0, iSlots, MAX_COALESCED_BYTES);
    const int iReceived = ReceiveDatagramsIPv4(m_Socket, aSlots, iSlots);
    SettleLentSlots(aSlots, iSlots, iReceived);
    if (iReceived < 1)
        return -1;
    // Runs coming: few buffers hold many datagrams; plain datagrams: many buffers, one each.
    const bool bRuns =
        std::any_of(aSlots, aSlots + iReceived,
                    [](const SDatagramSlot& Slot)
                    { return Slot.m_uiSegmentSize > 0 && Slot.m_lLength > Slot.m_uiSegmentSize; });
    m_iCoalescedSlots = bRuns ? COALESCED_SLOTS : PLAIN_SLOTS;
    // Each buffer cut into its datagrams.
    int iCount = 0;
    int iDropped = 0;
    for (int i = 0; i < iReceived; ++i)
    {
        const SDatagramSlot& Slot = aSlots[i];
        auto* pBuffer = static_cast<uint8_t*>(Slot.m_pData);
        const long lCapacity = static_cast<long>(Slot.m_uiCapacity);
        const long lStored = std::min(Slot.m_lLength, lCapacity);
        if (Slot.m_uiSegmentSize == 0 || Slot.m_lLength <= Slot.m_uiSegmentSize)
        {
            // One datagram, in its lent buffer when it has one.
            if (iCount < MAX_BATCH_DATAGRAMS)
                Batch.m_aDatagrams[iCount++] = SBatchDatagram{
                    pBuffer,          Slot.m_lLength, lCapacity, Slot.m_uiSenderAddress, Slot.m_uiSenderPort,
                    Batch.m_apLent[i]};
            else
            {
                ReturnPacket(Batch.m_apLent[i]);
                ++iDropped;
            }
            continue;
        }
        // A run: each datagram is as long as the segment (the last may be shorter); one the
        // buffer cut has less room than its length, and is dropped.
        const long lSegment = Slot.m_uiSegmentSize;
        for (long lOffset = 0; lOffset < lStored; lOffset += lSegment)
        {
            if (iCount < MAX_BATCH_DATAGRAMS)
                Batch.m_aDatagrams[iCount++] =
                    SBatchDatagram{pBuffer + lOffset,   std::min(lSegment, Slot.m_lLength - lOffset),
                                   lStored - lOffset,   Slot.m_uiSenderAddress,
                                   Slot.m_uiSenderPort, nullptr};
            else
                ++iDropped;
        }
    }
    if (iDropped > 0 && IsLogLevelEnabled(Log(), ellWarning))
        LogFormatted(Log(), ellWarning, "Datagrams socket %s:%d dropped %d coalesced datagrams beyond %d",
                     m_LocalAddress.c_str(), m_iPort, iDropped, MAX_BATCH_DATAGRAMS);
    if (iCount < 1)
    {
        ReturnHeld();
        return -1;
    }
    return TakeFirstOfBatch(pData, iSize, iEntry, iCount, pSender, pbBatch);
}

void CDatagramsListener::PrepareSlots(SDatagramSlot* pSlots, int iFirst, int iSlots, size_t uiCapacity)
{
    SBatch& Batch = *m_pBatch;
    IPacketParser* pParser = m_pParser.load(std::memory_order_acquire);
    // A first slot given already is one of the buffers wanted.
    int iLend = m_iLendAhead - iFirst;
    for (int i = 0; i < iSlots; ++i)
    {
        Batch.m_apLent[i] = nullptr;
        if (i < iFirst)
            continue;
        pSlots[i].m_pData = Batch.m_aBuffers[i];
        pSlots[i].m_uiCapacity = uiCapacity;
        if (iLend <= 0)
            continue;
        uint8_t* pData = nullptr;
        int iSize = 0;
        IReturnablePacket* pPacket = BorrowBuffer(pParser, MAX_DATAGRAM_BYTES, &pData, &iSize);
        if (pPacket && iSize < MAX_DATAGRAM_BYTES)
        {
            ReturnPacket(pPacket);
            pPacket = nullptr;
        }
        // A parser that lends none (or none that large) now gets asked again at the next receive.
        if (!pPacket)
        {
            iLend = 0;
            continue;
        }
        --iLend;
        Batch.m_apLent[i] = pPacket;
        pSlots[i].m_pData = pData;
        pSlots[i].m_uiCapacity = static_cast<size_t>(iSize);
    }
}

void CDatagramsListener::SettleLentSlots(const SDatagramSlot* pSlots, int iSlots, int iReceived)
{
    SBatch& Batch = *m_pBatch;
    int iLarge = 0;
    for (int i = 0; i < iSlots; ++i)
    {
        IReturnablePacket*& pLent = Batch.m_apLent[i];
        if (i >= iReceived)
        {
            ReturnPacket(pLent);
            pLent = nullptr;
            continue;
        }
        const SDatagramSlot& Slot = pSlots[i];
        const bool bRun = Slot.m_uiSegmentSize > 0 && Slot.m_lLength > Slot.m_uiSegmentSize;
        if (!bRun && m_iUsualLendBytes > 0 && Slot.m_lLength > m_iUsualLendBytes)
            ++iLarge;
        // A run is cut into datagrams that each get a buffer of their own: the one it came in
        // goes back once they are parsed.
        if (bRun && pLent)
        {
            Batch.m_apHeld[Batch.m_iHeld++] = pLent;
            pLent = nullptr;
        }
    }
    // A receive that found nothing tells nothing of what comes.
    if (iReceived > 0)
        m_iLendAhead = iLarge > 0 ? std::min(2 * iLarge + 1, static_cast<int>(PLAIN_SLOTS)) : 0;
}

void CDatagramsListener::ReturnHeld()
{
    SBatch& Batch = *m_pBatch;
    for (int i = 0; i < Batch.m_iHeld; ++i)
        ReturnPacket(Batch.m_apHeld[i]);
    Batch.m_iHeld = 0;
}

void CDatagramsListener::ApplyCoalescedReceive()
{
    if (m_Socket == INVALID_SOCKET_HANDLE)
        return;
    // Turned off, the socket stops coalescing what arrives, but keeps receiving into the large
    // buffers until it is closed: runs already coalesced in its queue would not fit single ones.
    if (m_bCoalescedWanted && !m_bCoalesced)
        m_bCoalesced = EnableCoalescedReceive(m_Socket);
    else if (m_bCoalesced)
        EnableCoalescedReceive(m_Socket, m_bCoalescedWanted);
}

void CDatagramsListener::SetCoalescedReceive(bool bCoalesced)
{
    CMutualExclusionLock Lock(m_Lock);
    m_bCoalescedWanted = bCoalesced;
    ApplyCoalescedReceive();
}

bool CDatagramsListener::IsReceivingCoalesced()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_bCoalesced && m_bCoalescedWanted;
}

void CDatagramsListener::ParseBatch()
{
    SBatch& Batch = *m_pBatch;
    SSenderText Text;
    for (int i = Batch.m_iFirst; i < Batch.m_iCount; ++i)
    {
        const SBatchDatagram& Slot = Batch.m_aDatagrams[i];
        if (Slot.m_lLength < 1 || IsCut(Slot.m_lLength, Slot.m_lCapacity))
        {
            ReturnPacket(Slot.m_pPacket);
            continue;
        }
        const int iLength = static_cast<int>(Slot.m_lLength);
        sockaddr_in Sender{};
        Sender.sin_family = AF_INET;
        Sender.sin_addr.s_addr = Slot.m_uiSenderAddress;
        Sender.sin_port = Slot.m_uiSenderPort;
        // Read again for each datagram (without the lock): a Disconnect stops the rest of a batch.
        IPacketParser* pParser = m_pParser.load(std::memory_order_acquire);
        CSocketConnectionsProvider* pProvider = m_pProvider.load(std::memory_order_acquire);
        if (Slot.m_pPacket)
        {
            // Received straight into the buffer lent for it.
            ParseWith(pParser, pProvider, Sender, Text, Slot.m_pData, iLength, Slot.m_pPacket);
            continue;
        }
        // Each datagram gets its own lent buffer only now, one at a time, asked for its length.
        uint8_t* pData = nullptr;
        int iSize = 0;
        IReturnablePacket* pPacket = BorrowBuffer(pParser, iLength, &pData, &iSize);
        if (pPacket)
        {
            if (IsCut(iLength, iSize))
            {
                ReturnPacket(pPacket);
                continue;
            }
            std::memcpy(pData, Slot.m_pData, static_cast<size_t>(iLength));
        }
        else
        {
            pData = Slot.m_pData;
        }
        ParseWith(pParser, pProvider, Sender, Text, pData, iLength, pPacket);
    }
    ReturnHeld();
    CMutualExclusionLock Lock(m_Lock);
    m_bBatchTaken = false;
    m_bInputHeld.store(false, std::memory_order_release);
}

void CDatagramsListener::AfterInput(int iInputResult)
{
    TVX_STATE_SCOPE("DL::PIO");
    SReceivedDatagramEntry* pEntry = m_Entries.GetEntry(iInputResult);
    if (!pEntry || !pEntry->m_bInUse)
        return;
    const sockaddr_in Sender = pEntry->m_SenderAddress;
    const int iLength = pEntry->m_iReceivedLength;
    uint8_t* pData = pEntry->m_pData;
    IReturnablePacket* pPacket = pEntry->m_pPacket;
    // Claimed before the entry goes back: another thread may take the entry at once (and finds
    // no batch behind it).
    const bool bBatch = [&]
    {
        CMutualExclusionLock Lock(m_Lock);
        if (!m_bBatchTaken || m_iBatchEntry != iInputResult)
            return false;
        m_iBatchEntry = -1;
        return true;
    }();
    m_Entries.Put(iInputResult);
    if (iLength <= 0)
        ReturnPacket(pPacket);
    else
        Parse(Sender, pData, iLength, pPacket);
    if (bBatch)
        ParseBatch();
}

void CDatagramsListener::SetReceiveBufferSize(int iBytes)
{
    CMutualExclusionLock Lock(m_Lock);
    m_iSocketReceiveBufferBytes = iBytes;
    if (m_Socket != INVALID_SOCKET_HANDLE)
        SetSocketIntOption(m_Socket, SOL_SOCKET, SO_RCVBUF, iBytes);
}

int CDatagramsListener::GetReceiveBufferSize()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_iSocketReceiveBufferBytes;
}

void CDatagramsListener::HandleOutput() {}

void CDatagramsListener::HandleError()
{
    TVX_STATE_SCOPE("DL::HErr");
    CMutualExclusionLock Lock(m_Lock);
    if (m_Socket == INVALID_SOCKET_HANDLE)
        return;
    if (IsLogLevelEnabled(Log(), ellError))
        LogFormatted(Log(), ellError, "Datagrams socket error at %s:%d", m_LocalAddress.c_str(), m_iPort);
    RestartListening();
}

bool CDatagramsListener::RestartListening()
{
    TVX_STATE_SCOPE("DL::RAL");
    const std::wstring InterfaceName = m_InterfaceName;
    const std::string LocalAddress = m_LocalAddress;
    const int iPort = m_iPort;
    // The provider and the parser stay, and the new socket is registered again, so that the
    // listener goes on receiving for its owner.
    bool bResult =
        StartListeningLocked(InterfaceName.c_str(), LocalAddress.c_str(), iPort, m_bBlocking, m_bMulticast);
    if (IsLogLevelEnabled(Log(), ellError))
        LogFormatted(Log(), ellError, "Socket restart listening %s:%d result: %s", LocalAddress.c_str(),
                     iPort, bResult ? "Success" : "Failure");
    if (!bResult)
    {
        SafeCloseSocket();
        return false;
    }
    if (CSocketConnectionsProvider* pProvider = m_pProvider.load())
        pProvider->RegisterHandler(this);
    return true;
}

} // namespace tvx
