// CMessagingConnectionContext, part: starting a conversation over TCP, datagrams, the packet
// stream or FCM; its reset; target resolution; the datagram sender and connection tokens.
#include <cwchar>
#include <mutex>
#include <set>
#include <utility>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/Randomizer.h"
#include "foundation/Scheduler.h"
#include "foundation/StateScope.h"
#include "protocol/context/IConnectionsSet.h"
#include "protocol/context/IMessagingProtocolManagement.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/QueuedMessagesPool.h"
#include "protocol/context/SecureLayersFactory.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/HttpRequest.h"
#include "protocol/conversations/RtmpConversation.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/stream/BiPacketStream.h"
#include "records/MonitorIdentification.h"
#include "transport/HostAddressResolution.h"
#include "transport/InternetConnection.h"
#include "transport/NetworkConnectionsProvider.h"
#include "transport/NetworkInterfaces.h"
#include "transport/PacketsSender.h"

namespace tvx
{

namespace
{

// The resend tick after a reset; a server answers a little later than its clients resend.
constexpr int64_t CLIENT_RESEND_TICK = 1000000;
constexpr int64_t SERVER_RESEND_TICK = 1200000;
// Fragment flags of the start message: start of session and serial valid (client), serial valid
// (server).
constexpr uint32_t CLIENT_START_MESSAGE_FLAGS = 0x05;
// Both start messages share bit 0x04; the client's value adds 0x01 to it, 0x05 = 0x04 + 0x01.
// SendConnectionMessage picks between the two by m_bServerSide.
constexpr uint32_t SERVER_START_MESSAGE_FLAGS = 0x04;
// Flags of the connection messages that precede the start message on a mixed carrier.
constexpr uint32_t CONNECTION_MESSAGES_FLAGS = 0x04;

// The tokens of the live contexts: the manager finds a context by its token.
std::mutex g_TokensMutex;
// Callers hold g_TokensMutex for as long as they use the returned set; the function takes no lock
// itself.
std::set<uint32_t>& LiveTokens()
{
    // The set is made on first use and left allocated, so a context that gives its token back late
    // in the process, during static destruction, still finds it.
    static std::set<uint32_t>* pTokens = new std::set<uint32_t>();
    return *pTokens;
}

// A random non-zero token no live context has: a peer names this context by it when it tells the
// server its datagram address, so it must not be guessable from the outside.
// A first message serial from the strong generator: 30 random bits, never 0, far from the wrap.
uint32_t DrawFirstSerial()
{
    IRandomizer* pRandomizer = CRandomizer::GetActiveRandomizer();
    const uint32_t uiHigh = static_cast<uint32_t>(pRandomizer->Random()) & 0x7FFF;
    const uint32_t uiLow = static_cast<uint32_t>(pRandomizer->Random()) & 0x7FFF;
    // The two 15-bit halves give 0 to 0x3FFFFFFF, and the added 1 moves that to 1 to 0x40000000.
    // The largest first serial thus leaves three quarters of the 32-bit range before the counter
    // wraps.
    return ((uiHigh << 15) | uiLow) + 1;
}

// The test for a free token and its insertion happen under one hold of g_TokensMutex, so two
// contexts starting at once cannot claim the same number. The token stays taken until
// ReleaseConnectionToken erases it. The result is not 0, which the callers use as the mark for no
// token yet.
uint32_t ClaimConnectionToken()
{
    IRandomizer* pRandomizer = CRandomizer::GetActiveRandomizer();
    std::lock_guard<std::mutex> Guard(g_TokensMutex);
    std::set<uint32_t>& Tokens = LiveTokens();
    uint32_t uiToken = 0;
    // Each draw gives 15 bits; three cover 32. A replacement randomizer with a poor sequence
    // still ends in a free token after the bounded draws.
    for (int iTry = 0; iTry < 64 && (uiToken == 0 || Tokens.count(uiToken) != 0); ++iTry)
    {
        uint32_t uiHigh = static_cast<uint32_t>(pRandomizer->Random()) & 0x7FFF;
        uint32_t uiMiddle = static_cast<uint32_t>(pRandomizer->Random()) & 0x7FFF;
        uint32_t uiLow = static_cast<uint32_t>(pRandomizer->Random()) & 0x7FFF;
        // The high draw fills bits 17 to 31, the middle one bits 2 to 16 and the low one bits 0 to
        // 14; where the last two overlap, XOR mixes them. Draws of 1, 1 and 1 give 0x20000 ^ 0x4 ^
        // 0x1 = 0x20005.
        uiToken = (uiHigh << 17) ^ (uiMiddle << 2) ^ uiLow;
    }
    // This runs only when the 64 draws found nothing free. It counts up from the last draw, and a
    // wrap past the largest value lands on 0, which the condition rejects, so the search goes on
    // at 1. With a randomizer that returns only zeros, the first context gets 1 and the next one
    // 2.
    while (uiToken == 0 || Tokens.count(uiToken) != 0)
    {
        ++uiToken;
    }
    Tokens.insert(uiToken);
    return uiToken;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Starts

void CMessagingConnectionContext::StartTcpClientProtocol(IMessagingProtocolManagement* pManager,
                                                         IInternetConnection* pConnection, bool bServerSide,
                                                         const char* szHostName, const char* szAddress,
                                                         int iPort, bool bBlockingRead, ILogger* pLogger,
                                                         INetworkConnectionsProvider* pProvider,
                                                         int32_t iFormat, bool bTls)
{
    TVX_STATE_SCOPE("MCC::STCPCP");
    // The manager reference and its preferred scheduler.
    SetProtocolManager(pManager);
    // A transport other than these two leaves m_iCarrier as it was. The carrier has to be settled
    // before ResetConversation below, which reads it to choose the first outgoing serial.
    if (m_iTransportProtocol == etpAny)
    {
        m_iCarrier = emcMixed;
    }
    else if (m_iTransportProtocol == etpTCP)
    {
        m_iCarrier = emcStream;
    }
    m_bServerSide = bServerSide;
    m_TcpHostName = szHostName != nullptr ? szHostName : "";
    m_TcpAddress = szAddress != nullptr ? szAddress : "";
    m_LocalAddress.clear();
    m_iTcpPort = iPort;
    m_iLocalPort = 0;
    m_bBlockingRead = bBlockingRead;
    m_pLogger = pLogger;
    m_pProvider = pProvider;
    m_uiSendCopyOptions = pProvider != nullptr ? static_cast<uint32_t>(pProvider->GetSendCopyOptions()) : 0;
    NoteSendRouteChange();
    // An order of 0 counts as not chosen. One that SetInterfaceName found earlier is kept and the
    // provider's default is not asked for.
    if (m_iInterfaceOrder == 0 && pProvider != nullptr)
    {
        m_iInterfaceOrder = pProvider->GetDefaultInterfaceOrder();
    }
    // The format passed in counts for a client only. An accepted connection begins as unknown,
    // whatever iFormat says.
    m_cfConnectionFormat = bServerSide ? ecfUnknown : iFormat;
    // The token is claimed once and survives further starts of the same context, so a peer that
    // already learnt it can go on using it.
    if (m_uiConnectionToken == 0)
    {
        m_uiConnectionToken = ClaimConnectionToken();
    }

    // What gets replaced is collected here under the lock and destroyed after it, so no Release or
    // destructor of an old object runs while m_ConnectionLock is held.
    IInternetConnection* pOldConnection = nullptr;
    CBufferedConnectionReader* pOldReader = nullptr;
    CBufferedConnectionReader* pOldPlainReader = nullptr;
    ISecureConnectionLayer* pOldTls = nullptr;
    bool bReplaced = false;
    {
        CMutualExclusionLock Lock(m_ConnectionLock);
        // When the secure session itself is the current connection, the whole stack stays:
        // pConnection is not referenced or stored, and bReplaced stays false, so no new TLS layer
        // is made either.
        bool bKeepStack = m_pSecureSession != nullptr && m_pConnection == m_pSecureSession;
        if (!bKeepStack && pConnection != nullptr)
        {
            // This reference belongs to m_pConnection. It is taken before the exchange, so the
            // pointer is already counted when it becomes visible.
            pConnection->AddRef();
            pOldConnection = std::exchange(m_pConnection, pConnection);
            pOldReader = std::exchange(
                m_pReader, new CBufferedConnectionReader(pConnection, CONTEXT_READER_BUFFER_SIZE));
            // A TLS session of an earlier link ran over the connection just replaced.
            pOldTls = std::exchange(m_pTlsSession, nullptr);
            m_pTlsInner = nullptr;
            if (pOldTls != nullptr)
            {
                pOldPlainReader = std::exchange(m_pPlainReader, nullptr);
            }
            bReplaced = true;
        }
    }
    // The order matters: the readers were built on connection pointers, and the TLS session ran
    // over the old connection, so the readers go first, then the session, and the connection last.
    delete pOldReader;
    delete pOldPlainReader;
    if (pOldTls != nullptr)
    {
        pOldTls->Release();
    }
    if (pOldConnection != nullptr)
    {
        pOldConnection->Release();
    }
    // A new layer is made only over a connection installed just now. With a kept stack, or with a
    // null pConnection, bTls has no effect here. The call comes after the lock's scope has closed.
    if (bTls && bReplaced)
    {
        CreateSecureLayer(true);
    }
    // The reset comes last because it depends on what was set above: m_bServerSide and m_iCarrier
    // choose the first serial and the resend tick, and the new reader and TLS session are reset
    // too.
    ResetConversation();
}

void CMessagingConnectionContext::StartUdpClientProtocol(IMessagingProtocolManagement* pManager,
                                                         bool bServerSide, const char* szHostName,
                                                         const char* szAddress, int iPort, ILogger* pLogger,
                                                         INetworkConnectionsProvider* pProvider,
                                                         int32_t iFormat)
{
    TVX_STATE_SCOPE("MCC::SUDPCP");
    SetProtocolManager(pManager);
    m_bServerSide = bServerSide;
    m_iCarrier = emcDatagram;
    m_iTransportProtocol = etpUDP;
    m_DatagramHostName = szHostName != nullptr ? szHostName : "";
    m_DatagramAddress = szAddress != nullptr ? szAddress : "";
    // The empty TCP name has an effect later: GetResolver sees it and creates a resolver of the
    // datagram kind. HandleAddressResolution does not fill m_TcpAddress for this transport.
    m_TcpHostName.clear();
    m_TcpAddress.clear();
    m_LocalAddress.clear();
    m_iTcpPort = 0;
    m_iLocalPort = 0;
    m_bBlockingRead = false;
    m_pLogger = pLogger;
    m_pProvider = pProvider;
    m_uiSendCopyOptions = pProvider != nullptr ? static_cast<uint32_t>(pProvider->GetSendCopyOptions()) : 0;
    NoteSendRouteChange();
    if (m_iInterfaceOrder == 0 && pProvider != nullptr)
    {
        m_iInterfaceOrder = pProvider->GetDefaultInterfaceOrder();
    }
    // Unlike the TCP start, the server side takes the given format as well.
    m_cfConnectionFormat = iFormat;
    if (m_uiConnectionToken == 0)
    {
        m_uiConnectionToken = ClaimConnectionToken();
    }
    // The pool is requested before the reset, which hands any records still queued back to
    // m_pQueuedMessages.
    CreateQueuedMessagesPool();
    ResetConversation();
    // The port is set last because a changed port makes the owning set refile this context; by
    // then its target, format and state are those of the new conversation.
    SetDatagramPort(iPort);
}

void CMessagingConnectionContext::StartFcmClientProtocol(IMessagingProtocolManagement* pManager,
                                                         ILogger* pLogger, const char* szApplicationName,
                                                         const char* szDeviceToken)
{
    TVX_STATE_SCOPE("MCC::SFCMCP");
    SetProtocolManager(pManager);
    m_pLogger = pLogger;
    SetFcmTarget(szApplicationName != nullptr ? szApplicationName : "",
                 szDeviceToken != nullptr ? szDeviceToken : "");
    // The transport does not decide the carrier here, as it does in the TCP start; emcFcm is set
    // directly. The format ecfFcm leads StartClientConversation to SendConnectionMessage, whose
    // carrier check accepts emcFcm as its upper bound.
    m_iTransportProtocol = etpAny;
    m_cfConnectionFormat = ecfFcm;
    m_iCarrier = emcFcm;
    m_bServerSide = false;
    NoteSendRouteChange();
    m_pMonitorIdentification = std::make_unique<CMonitorIdentification>();
    if (m_uiConnectionToken == 0)
    {
        m_uiConnectionToken = ClaimConnectionToken();
    }
    ResetConversation();
}

CBiPacketStream* CMessagingConnectionContext::CreatePacketStreamObject()
{
    // The object is handed out without a reference for the caller. StartPacketStream adds one for
    // m_pPacketStream and a second one for m_pConnection.
    return new AutoDeleteThreadObjectImpl<CBiPacketStream>();
}

CBiPacketStream* CMessagingConnectionContext::StartPacketStream(CStickyPtr<CBiPacketStream>* pHolder,
                                                                bool bMayCreate)
{
    TVX_STATE_SCOPE("MCC::SPS");
    // Sender and manager are looked up before m_ConnectionLock is taken, so the lookups do not run
    // under it. If either is missing no stream is created, though an existing one is still
    // returned.
    CStickyPtr<IPacketsSender> Sender;
    GetPacketSender(Sender);
    CStickyPtr<IMessagingProtocolManagement> Manager;
    GetManager(Manager);
    CStickyPtr<CBiPacketStream> Stream;
    {
        CMutualExclusionLock Lock(m_ConnectionLock);
        // A stream that already exists is returned whatever bMayCreate says; the flag matters for
        // creation only.
        if (m_pPacketStream != nullptr)
        {
            Stream = m_pPacketStream;
        }
        else if (bMayCreate && Sender && Manager)
        {
            CBiPacketStream* pStream = CreatePacketStreamObject();
            if (pStream == nullptr)
            {
                return nullptr;
            }
            pStream->AddRef();
            // The stream is fully set up before it is stored in m_pPacketStream. Both happen under
            // the lock, so a thread calling GetPacketStream sees either no stream or a configured
            // one.
            pStream->SetProtocolManager(Manager.Get());
            pStream->SetPacketsSender(Sender.Get());
            pStream->SetLocalAddress(m_LocalAddress.c_str());
            pStream->SetRemoteAddress(m_DatagramAddress.c_str(), m_iDatagramPort);
            pStream->SetLogger(m_pLogger);
            pStream->AllocatePacketMaps(Manager->GetPacketStreamMapSize(),
                                        Manager->GetPacketStreamWindowLimit());
            m_pPacketStream = pStream;
            // The stream becomes the current connection, with a reference of its own.
            pStream->AddRef();
            // The connection and its reader are exchanged together, so m_pReader does not go on
            // reading from the connection just replaced. As in the TCP start, the old reader is
            // deleted before the connection under it is released.
            IInternetConnection* pOldConnection = std::exchange(m_pConnection, pStream);
            CBufferedConnectionReader* pOldReader =
                std::exchange(m_pReader, new CBufferedConnectionReader(pStream, CONTEXT_READER_BUFFER_SIZE));
            delete pOldReader;
            if (pOldConnection != nullptr)
            {
                pOldConnection->Release();
            }
            Stream = pStream;
            NoteSendRouteChange();
        }
    }
    if (!Stream)
    {
        // A stray stream packet leaves a plain datagram conversation and its message pool alone.
        return nullptr;
    }
    // The stream carries what the queued-message pool would have carried; a pool that still
    // holds queued messages stays until they are gone with the conversation.
    std::unique_ptr<CQueuedMessagesPool> pOldPool;
    {
        // Only the move happens under the queue lock; the pool is destroyed after it. The test of
        // the queue head and the move share one hold of the lock, so no record can be queued in
        // between.
        CMutualExclusionLock Lock(m_QueueLock);
        if (m_pQueueHead == nullptr)
        {
            pOldPool = std::move(m_pQueuedMessages);
        }
    }
    pOldPool.reset();
    if (pHolder != nullptr)
    {
        *pHolder = Stream;
    }
    // The local reference ends with this return. A caller that passed no holder relies on the
    // context's own references to keep the stream alive; one that works with the stream for longer
    // passes pHolder.
    return Stream.Get();
}

CBiPacketStream* CMessagingConnectionContext::StartSecurePacketStream(CStickyPtr<CBiPacketStream>* pHolder)
{
    CStickyPtr<CBiPacketStream> Stream;
    if (StartPacketStream(&Stream) == nullptr)
    {
        return nullptr;
    }
    bool bSecure;
    {
        // The lock covers just this look at the session. It is released before CreateSecureLayer
        // is called.
        CMutualExclusionLock Lock(m_ConnectionLock);
        bSecure = m_pTlsSession != nullptr;
    }
    // A stream kept from before may already carry its TLS session.
    if (!bSecure)
    {
        CreateSecureLayer(true);
    }
    if (pHolder != nullptr)
    {
        *pHolder = Stream;
    }
    return Stream.Get();
}

bool CMessagingConnectionContext::IsLinkSecure()
{
    // Only the TLS session counts. A connection that runs through m_pSecureSession alone gives
    // false.
    CMutualExclusionLock Lock(m_ConnectionLock);
    return m_pTlsSession != nullptr;
}

CBiPacketStream* CMessagingConnectionContext::GetPacketStream(CStickyPtr<CBiPacketStream>& Holder)
{
    // The holder takes its reference while the lock is held, so the stream cannot be released
    // between the read of the member and its use. The returned raw pointer is good for as long as
    // the holder keeps it; both are null when there is no stream.
    CMutualExclusionLock Lock(m_ConnectionLock);
    Holder = m_pPacketStream;
    return m_pPacketStream;
}

void CMessagingConnectionContext::ReleaseConnectionToken()
{
    // The token is set to 0 once erased, so a second call does nothing and cannot erase a number
    // that another context has claimed since. A later start of this context claims a new one.
    if (m_uiConnectionToken == 0)
    {
        return;
    }
    std::lock_guard<std::mutex> Guard(g_TokensMutex);
    LiveTokens().erase(m_uiConnectionToken);
    m_uiConnectionToken = 0;
}

// ---------------------------------------------------------------------------------------------
// Reset

void CMessagingConnectionContext::ResetConversation()
{
    // The locks below are taken one after another, none of them inside another, so this method
    // adds no lock order of its own. Many of the plain fields are written without a lock;
    // RestartOnOpenConnection holds m_ProcessingLock around the call.
    TVX_STATE_SCOPE("MCC::ReCo");
    // Only a live conversation starts over: one that Disconnect or its release ended stays ended
    // (a context is active from its making until then), whatever late event asks for a reset.
    m_bEnding = false;
    m_iEndingTicks = 0;
    m_bOutputReady = false;
    m_bConnected = false;
    m_bTokenAccepted = false;
    m_iNearStateTcp = 0;
    m_iNearStateUdp = 0;
    // A peer that comes back identifies itself again, and the handshake starts over.
    m_bStartConnectionSent = false;
    // This is the start over a connect under way waited for (the manager resets a conversation
    // whose connection opened): left set, the next upkeep would reset the handshake once more.
    m_bRestartWhenOpen = false;
    {
        CMutualExclusionLock Lock(m_PeerLock);
        m_bFeaturesSent = false;
        m_bFeaturesReceived = false;
    }
    {
        CMutualExclusionLock Lock(m_QueueLock);
        // The whole list is detached at once. For each record the next pointer is read and cleared
        // before the record goes back, because the pool may reuse it as soon as it has it.
        SQueuedMessage* pRecord = std::exchange(m_pQueueHead, nullptr);
        while (pRecord != nullptr)
        {
            SQueuedMessage* pNext = pRecord->m_pNext;
            pRecord->m_pNext = nullptr;
            if (m_pQueuedMessages)
            {
                m_pQueuedMessages->ReturnRecord(pRecord);
            }
            pRecord = pNext;
        }
        m_pQueueTail = nullptr;
        m_iQueuedBytes = 0;
        m_iTransportSource = etsNone;
        // An accepted datagram session numbers its messages from a number nobody can guess: the
        // peer's acknowledgement of one proves that it reads what is sent to its address.
        m_uiNextOutgoingSerial = m_bServerSide && m_iCarrier == emcDatagram ? DrawFirstSerial() : 1;
        // The history of received serials is emptied together with the last one, since a peer that
        // starts over numbers its messages anew. 0 is free to mean none received: both ways of
        // choosing a first serial above give at least 1.
        m_uiLastReceivedSerial = 0;
        m_iRecentSerialsNext = 0;
        m_iRecentSerialsCount = 0;
        m_bAckPending = false;
        m_ReceivedCounter.Reset();
        m_SentCounter.Reset();
    }
    m_bAddressProven = false;
    m_iUnprovenBytesReceived = 0;
    m_iUnprovenBytesSent = 0;
    m_iTicksSinceLastSend = 0;
    m_iTicksSinceLastPacket = 0;
    m_iTcpReceiveIdleTicks = 0;
    m_iUdpReceiveIdleTicks = 0;
    m_iResendTick = m_bServerSide ? SERVER_RESEND_TICK : CLIENT_RESEND_TICK;
    m_iResendTickCounter = 0;
    m_iReconnectionAttempts = 0;
    m_iDatagramsSent = 0;
    m_iDatagramsReceived = 0;
    m_uiPingTokenSent = 0;
    m_uiPingSendTime = 0;
    // The sent token starts at 0 and the received one at UINT32_MAX, so the two differ before the
    // first ping and do not look like a ping that was answered.
    m_uiPingTokenReceived = UINT32_MAX;
    m_iPingState = 0;
    m_ConnectedTime = CStopwatch();
    {
        CMutualExclusionLock Lock(m_ConnectionLock);
        // The reader object stays in place and is only reset, under the lock that also guards its
        // replacement. A conversation without a connection, such as a plain datagram one, may have
        // none.
        if (m_pReader != nullptr)
        {
            m_pReader->Reset();
        }
    }
    for (SReceivedMessageBuffer& Buffer : m_aBuffers)
    {
        Buffer.m_iReadPosition = 0;
        Buffer.m_iTextLength = 0;
        Buffer.m_CurrentMessageText.clear();
        Buffer.m_CurrentElement.Clear();
    }
    m_iCollectedLength = 0;
    m_iAttachmentLength = 0;
    m_bAttachmentStarted = false;
    {
        CMutualExclusionLock Lock(m_QueueLock);
        m_PendingDevices.clear();
        m_AnnouncedDevices.clear();
    }
    // The same object: a packager on another thread may hold it while the conversation restarts.
    m_pRtmp->Reset();
    // Idle lasts until StartClientConversation moves the state on to seeking a header.
    m_etvxReadState = ersIdle;
    m_iHeaderFill = 0;
    m_uiPayloadLength = 0;
    ResetSecureConnection();
}

void CMessagingConnectionContext::ResetSecureConnection()
{
    // The sessions are reset in place, not replaced, so m_pConnection and the readers built over
    // them keep pointing at the same objects. ResetConversation calls this after its own hold of
    // m_ConnectionLock has ended.
    CMutualExclusionLock Lock(m_ConnectionLock);
    if (m_pSecureSession != nullptr)
    {
        m_pSecureSession->ResetSession();
    }
    if (m_pTlsSession != nullptr)
    {
        m_pTlsSession->ResetSession();
    }
}

// ---------------------------------------------------------------------------------------------
// The client's first message

bool CMessagingConnectionContext::ScheduleStartClientConversation()
{
    TVX_STATE_SCOPE("MCC::SSMRC");
    // The scheduler is copied into a holder under the lock and used after it, so it stays alive
    // even if the context is given another one meanwhile.
    CStickyPtr<IScheduler> Scheduler;
    {
        CMutualExclusionLock Lock(m_ConnectionLock);
        Scheduler = m_pScheduler;
    }
    if (!Scheduler)
    {
        return false;
    }
    // The removed task drops the reference it held. Most callers hold the processing lock, which a
    // run of the task takes, so a run under way is not waited for: it starts the conversation once
    // more, as the new one does.
    Scheduler->RemoveTaskNoWait(&m_StartClientConversationTask, nullptr);
    // The reference for the task is taken before scheduling: with a delay of 0 the task may run on
    // another thread before Schedule returns, and its closing Release must find it.
    AddRef();
    if (!Scheduler->Schedule(0, "start tvx client conversation", &m_StartClientConversationTask, nullptr,
                             nullptr, 0, 0))
    {
        // A task that was not accepted will not run its Release, so the reference is given back
        // here.
        Release();
        return false;
    }
    return true;
}

bool CMessagingConnectionContext::RestartOnOpenConnection(IInternetConnection* pOpened)
{
    TVX_STATE_SCOPE("MCC::ROOC");
    CMutualExclusionLock Lock(m_ProcessingLock);
    // The status is reported first, while the state of the old conversation is still there; the
    // reset that follows clears it.
    ReportConnectionStatus(false);
    ResetConversation();
    SetLocalAddressAndTcpPort(pOpened->GetLocalAddress(), pOpened->GetLocalPort());
    LogReliableConnectionBeginning();
    // The task takes m_ProcessingLock, which is held here, so the first message cannot go out
    // before this method has finished its remaining steps.
    bool bScheduled = ScheduleStartClientConversation();
    LeaveNearDisconnectionTcp();
    return bScheduled;
}

void CMessagingConnectionContext::StartClientConversationTask(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    TVX_STATE_SCOPE("MCC::TTSMCC");
    {
        CMutualExclusionLock Lock(m_ProcessingLock);
        // The flag is tested under the processing lock: a context that ended between scheduling
        // and this run sends nothing.
        if (m_bActive)
        {
            StartClientConversation();
        }
    }
    // This gives back the reference taken in ScheduleStartClientConversation. It stands outside
    // the lock's scope because it may be the last one, and the context must not be destroyed, with
    // its mutex, while that mutex is held.
    Release();
}

bool CMessagingConnectionContext::StartClientConversation()
{
    // The reader is set to expect a header before anything is sent, so an answer that comes at
    // once finds the right state.
    m_etvxReadState = ersSeekHeader;
    m_iReconnectionAttempts = 0;
    switch (m_cfConnectionFormat)
    {
        case ecfTvxXml:
        case ecfTvxBin:
        case ecfFcm:
            return SendConnectionMessage();
        case ecfRtmp:
        {
            CStickyPtr<IMessagingProtocolManagement> Manager;
            return GetManager(Manager) != nullptr && Manager->HandleRtmpClientConnect(this);
        }
        case ecfHttp:
            return m_pHttp->SendHttpHeadKeepAlive();
        case ecfRtsp:
        {
            CStickyPtr<IMessagingProtocolManagement> Manager;
            return GetManager(Manager) != nullptr && Manager->HandleRtspClientConnect(this);
        }
        case ecfWebRequest1:
        {
            CStickyPtr<IMessagingProtocolManagement> Manager;
            if (GetManager(Manager) == nullptr)
            {
                return false;
            }
            // The reply state awaits the service's answer before the request leaves.
            SHttpRequest* pRequest = m_pHttp->GetOrCreateRequest();
            pRequest->m_iRequestTag = ehrtSocialNetwork1;
            pRequest->m_bBodyExpected = true;
            return Manager->SendSocialNetwork1WebRequest(this, GetWebRequestParameter());
        }
        default:
            // Formats without a client opening end here, among them ecfUnknown, with which an
            // accepted TCP connection begins.
            return false;
    }
}

bool CMessagingConnectionContext::SendConnectionMessage()
{
    TVX_STATE_SCOPE("MCC::SCM");
    TVX_STATE_VARIABLE(m_pmpmProtocol, tvx::esvtPointer);
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (GetManager(Manager) == nullptr)
    {
        return false;
    }
    // The check relies on the order of the carrier constants: whatever lies from emcDatagram to
    // emcFcm passes. A new carrier that may send this message has to be placed inside that range.
    if (m_iCarrier < emcDatagram || m_iCarrier > emcFcm)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning,
                                L"Invalid protocol for sending client connection message.");
        return false;
    }
    CStickyPtr<CBiPacketStream> Stream;
    // On a mixed carrier the connection messages go ahead of the start message only while there is
    // no packet stream; once one exists, the start message goes alone.
    if (m_iCarrier == emcMixed && GetPacketStream(Stream) == nullptr)
    {
        std::vector<std::string> Texts;
        Manager->BuildConnectionMessages(Texts, this);
        SendXmlTextMessages(Texts, CONNECTION_MESSAGES_FLAGS);
    }
    std::string Text;
    // If the manager cannot build the text, the send is skipped and bSent is false, so a failed
    // build and a failed send are recorded and logged alike.
    bool bSent =
        Manager->BuildApplicationMessage(Text, this) &&
        SendFormattedData(reinterpret_cast<const uint8_t*>(Text.data()), static_cast<int32_t>(Text.size()),
                          nullptr, m_bServerSide ? SERVER_START_MESSAGE_FLAGS : CLIENT_START_MESSAGE_FLAGS);
    m_bStartConnectionSent = bSent;
    int iLevel = bSent ? ellDebug : ellWarning;
    LogRecordIfEnabled(m_pLogger, iLevel, L"Sending start connection message",
                       [&](SLogRecord& Record) { Record.AddBoolParameter(L"Sent", bSent); });
    return bSent;
}

// ---------------------------------------------------------------------------------------------
// Datagram sender, resolution and tokens

bool CMessagingConnectionContext::InitPacketSender(bool* pbOpened)
{
    // The result and pbOpened answer different questions. The result is true once a sender exists,
    // even if SetTarget then failed; pbOpened tells whether the target could be set. Without a
    // sender both are false.
    TVX_STATE_SCOPE("MCC::IPackSe");
    if (pbOpened != nullptr)
    {
        *pbOpened = false;
    }
    CStickyPtr<IPacketsSender> Sender;
    {
        // The lock is held across the creation, so two threads cannot each make a sender. The name
        // resolution and SetTarget below work on the local reference, outside the lock.
        CMutualExclusionLock Lock(m_SenderLock);
        if (m_pPacketSender == nullptr)
        {
            CStickyPtr<IMessagingProtocolManagement> Manager;
            IPacketsSender* pSender = GetManager(Manager) != nullptr
                                          ? Manager->CreatePacketsSender(m_pProvider, m_InterfaceName.c_str(),
                                                                         m_LocalAddress.c_str())
                                          : nullptr;
            if (pSender == nullptr)
            {
                return false;
            }
            pSender->AddRef();
            m_pPacketSender = pSender;
            NoteSendRouteChange();
        }
        Sender = m_pPacketSender;
    }
    // A known address is used as it is; the host name is resolved only when there is none.
    std::string Target = m_DatagramAddress;
    if (Target.empty() && !m_DatagramHostName.empty())
    {
        CStickyPtr<CHostAddressResolution> Resolver;
        uint32_t uiAddress = 0;
        if (GetResolver(Resolver) != nullptr)
        {
            // The resolver is shared with the TCP side and may have been created with the TCP
            // kind, so the kind is set again before each request from here.
            Resolver->SetRequesterKind(CHostAddressResolution::erkDatagramUser);
            // True means the address is at hand now. Otherwise m_DatagramAddress stays empty, and
            // that is what lets HandleAddressResolution, reached through the last argument, fill
            // it in and set the sender's target again.
            if (Resolver->Resolve(m_DatagramHostName.c_str(), m_iDatagramPort, &uiAddress, this))
            {
                m_DatagramAddress = Resolver->GetResolvedAddressText();
                Target = m_DatagramAddress;
            }
        }
        if (Target.empty())
        {
            LogRecordIfEnabled(m_pLogger, ellInformation, L"Pending target address host name resolution",
                               [&](SLogRecord& Record)
                               { Record.AddUtf8StringParameter(L"Name", m_DatagramHostName); });
            // Until the answer comes, the sender is given the bare host name as its target.
            Target = m_DatagramHostName;
        }
    }
    bool bOpened = Sender->SetTarget(Target.c_str(), false, false, m_iDatagramPort);
    if (pbOpened != nullptr)
    {
        *pbOpened = bOpened;
    }
    m_iTicksSinceLastPacket = 0;
    return true;
}

CHostAddressResolution* CMessagingConnectionContext::GetResolver(CStickyPtr<CHostAddressResolution>& Holder)
{
    CMutualExclusionLock Lock(m_ResolverLock);
    if (m_pResolver == nullptr)
    {
        // The kind is decided once, at the first call; later calls return the same resolver even
        // if the host names have changed since.
        int32_t iKind = m_TcpHostName.empty() ? CHostAddressResolution::erkDatagramUser
                                              : CHostAddressResolution::erkTcpConnection;
        m_pResolver = CHostAddressResolution::Create(iKind, m_pProvider, m_LocalAddress.c_str(),
                                                     m_InterfaceName.c_str());
        if (m_pResolver != nullptr)
        {
            m_pResolver->AddRef();
        }
    }
    Holder = m_pResolver;
    return m_pResolver;
}

void CMessagingConnectionContext::HandleAddressResolution(const char* szAddress, const uint32_t*)
{
    TVX_STATE_SCOPE("MCC::HAR");
    TVX_STATE_VARIABLE(szAddress, tvx::esvtText);
    // An empty answer changes nothing, so the target stays unresolved and a later answer can still
    // fill it.
    if (szAddress == nullptr || *szAddress == 0)
    {
        return;
    }
    // The answer arrives on a polling thread; the conversation's own work is kept out meanwhile.
    CMutualExclusionLock ProcessingLock(m_ProcessingLock);
    std::string OriginalName = m_iTransportProtocol == etpUDP ? m_DatagramHostName : m_TcpHostName;
    // An address already known is not overwritten. With etpAny one answer can fill both targets:
    // this block stores the TCP address and the next one the datagram address. With etpTCP only
    // this block applies, with etpUDP only the next.
    if (m_iTransportProtocol != etpUDP && m_TcpAddress.empty())
    {
        m_TcpAddress = szAddress;
        m_iReconnectionAttempts = 0;
    }
    CStickyPtr<IPacketsSender> Sender;
    if (m_iTransportProtocol != etpTCP && m_DatagramAddress.empty() && GetPacketSender(Sender) != nullptr)
    {
        if (OriginalName.empty())
        {
            OriginalName = m_DatagramHostName;
        }
        m_DatagramAddress = szAddress;
        Sender->SetTarget(szAddress, false, false, m_iDatagramPort);
        CStickyPtr<CBiPacketStream> Stream;
        if (GetPacketStream(Stream) != nullptr)
        {
            // The stream is told its new peer before it connects. Without a stream, a pure
            // datagram conversation has its first message scheduled now that there is an address;
            // with etpAny and no stream, nothing is started here.
            Stream->SetRemoteAddress(szAddress, m_iDatagramPort);
            Stream->Connect(szAddress, false, m_iDatagramPort, nullptr);
        }
        else if (m_iTransportProtocol == etpUDP)
        {
            ScheduleStartClientConversation();
        }
    }
    LogRecordIfEnabled(m_pLogger, ellWarning, L"Target address resolved",
                       [&](SLogRecord& Record)
                       {
                           if (!m_LocalAddress.empty())
                           {
                               Record.AddUtf8StringParameter(L"Local Address", m_LocalAddress);
                           }
                           Record.AddUtf8StringParameter(L"Original Address", OriginalName);
                           Record.AddUtf8TextParameter(L"Resolved Address", szAddress);
                       });
}

bool CMessagingConnectionContext::SendTokenPacket()
{
    // 0 means the peer has not named its token, and without it the packet could not say which
    // context it is meant for.
    if (m_uiRemoteToken == 0)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Missing remote connection token");
        return false;
    }
    CStickyPtr<IPacketsSender> Sender;
    // The sender is looked up just to fail early, before a packet is taken from the manager; the
    // sending itself goes through SendSinglePacket.
    if (GetPacketSender(Sender) == nullptr)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Missing datagram sending object");
        return false;
    }
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (GetManager(Manager) == nullptr)
    {
        return false;
    }
    SBinaryPacketFields* pPacket = Manager->AllocateBinaryPacket(ebptConnectionToken);
    if (pPacket == nullptr)
    {
        return false;
    }
    if (!pPacket->CreateConnectionTokenPacket(m_uiRemoteToken))
    {
        // A packet that could not be filled has to go back to its pool here, since it does not
        // reach SendSinglePacket.
        pPacket->ReturnToPool();
        return false;
    }
    return SendSinglePacket(pPacket, true);
}

bool CMessagingConnectionContext::SetDatagramTarget(const char* szAddress, int iPort, bool bMustMatch)
{
    if (szAddress == nullptr)
    {
        return false;
    }
    // With bMustMatch the address has to be the same text as the TCP address, so datagrams can
    // only be directed to the host the TCP connection goes to. A mismatch leaves name, address and
    // port untouched.
    if (bMustMatch && m_TcpAddress != szAddress)
    {
        return false;
    }
    // Name and address get the same text. As the address is then filled, InitPacketSender uses it
    // without resolving.
    m_DatagramHostName = szAddress;
    m_DatagramAddress = szAddress;
    SetDatagramPort(iPort);
    // A port of 0 is stored like any other, but the result is false.
    return iPort != 0;
}

void CMessagingConnectionContext::SetDatagramPort(int iPort)
{
    // An unchanged port returns early and spares the owning set the refiling.
    if (m_iDatagramPort == iPort)
    {
        return;
    }
    m_iDatagramPort = iPort;
    // The new port is already stored when the set is told, so it can file the context under the
    // current value. The pointer is read once; it is null for a context that belongs to no set.
    if (IConnectionsSet* pSet = m_pOwningSet.load())
    {
        pSet->RefileDatagramContext(this);
    }
}

void CMessagingConnectionContext::ResetTargetToConfigured()
{
    // This takes back what SetDatagramTarget put in place; the datagram port is not changed. After
    // StartUdpClientProtocol both source fields are empty, so the datagram target would become
    // empty too.
    m_DatagramHostName = m_TcpHostName;
    m_DatagramAddress = m_TcpAddress;
}

void CMessagingConnectionContext::SetInterfaceName(const wchar_t* wszName)
{
    // The name is stored even if no interface has it. The order changes only on a match, and the
    // lookup needs a provider, which the TCP and datagram starts set; a null name clears the name
    // and keeps the order.
    m_InterfaceName = wszName != nullptr ? wszName : L"";
    INetworkInterfaces* pInterfaces =
        wszName != nullptr && m_pProvider != nullptr ? m_pProvider->GetNetworkInterfaces() : nullptr;
    if (pInterfaces == nullptr)
    {
        return;
    }
    int iCount = pInterfaces->GetCount();
    for (int i = 0; i < iCount; ++i)
    {
        const wchar_t* wszEntry = pInterfaces->GetName(i);
        if (wszEntry != nullptr && wcscmp(wszEntry, wszName) == 0)
        {
            m_iInterfaceOrder = pInterfaces->GetOrder(i);
            return;
        }
    }
}

void CMessagingConnectionContext::SetLocalAddressAndTcpPort(const char* szAddress, int iPort)
{
    // A null address keeps the one already known and just the port is updated, whereas
    // SetLocalAddressText takes null as a request to clear it.
    if (szAddress != nullptr)
    {
        m_LocalAddress = szAddress;
    }
    m_iLocalPort = iPort;
}

void CMessagingConnectionContext::SetLocalAddressAndDatagramPort(const char* szAddress, int iPort)
{
    if (szAddress != nullptr)
    {
        m_LocalAddress = szAddress;
    }
    // The datagram port is kept apart from m_iLocalPort, but both setters write the same
    // m_LocalAddress, so the later call decides the address.
    m_iLocalDatagramPort = iPort;
}

void CMessagingConnectionContext::SetLocalAddressText(const char* szAddress)
{
    m_LocalAddress = szAddress != nullptr ? szAddress : "";
}

bool CMessagingConnectionContext::MatchesTarget(INetworkConnectionsProvider* pProvider,
                                                const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                                const char* szAddress, int iPort, int iTcpPort)
{
    if (!m_bActive || pProvider != m_pProvider || szAddress == nullptr)
    {
        return false;
    }
    // A context that has not learnt its interface yet matches any: MatchAndCountDatagram stores it.
    if (wszInterfaceName != nullptr && !m_InterfaceName.empty() && m_InterfaceName != wszInterfaceName)
    {
        return false;
    }
    // A null local address from the caller matches any context. The reverse does not hold, unlike
    // for the interface name: a context whose local address is still empty fails against a given
    // one.
    if (szLocalAddress != nullptr && m_LocalAddress != szLocalAddress)
    {
        return false;
    }
    // The comparison is by text against names and addresses of both targets, and one equal string
    // is enough.
    if (m_DatagramAddress != szAddress && m_DatagramHostName != szAddress && m_TcpHostName != szAddress &&
        m_TcpAddress != szAddress)
    {
        return false;
    }
    // A port of 0 on the caller's side means not given and matches nothing. For a context with
    // datagram port 5000 and TCP port 80, the pairs 5000/0 and 0/80 match, while 0/0 and 80/5000
    // do not.
    return (iPort != 0 && iPort == m_iDatagramPort) || (iTcpPort != 0 && iTcpPort == m_iTcpPort);
}

} // namespace tvx
