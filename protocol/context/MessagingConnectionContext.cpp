/*
 * Runs one conversation with a peer: finds its format from the first byte, cuts the input into
 * messages and packets for the protocol manager, and sends over a connection, a packet stream,
 * datagrams, FCM or an external transport. Reading progress lives in members, so a reader may stop
 * inside a frame and go on in the next call. Received text passes through m_aBuffers to
 * HandleXmlMessageWith, which picks handlers by element name; sends branch on format and carrier
 * in SendFormattedData and SendPacketWithHandler. Separate locks guard links, datagram sender and
 * message queue. Disconnect clears m_bActive first and ends in ReleaseResources, which gives up
 * the manager.
 */
#include "protocol/context/MessagingConnectionContext.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "foundation/BufferedConnectionReader.h"
#include "foundation/ByteOrder.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/ReentrantLock.h"
#include "foundation/Scheduler.h"
#include "foundation/StateScope.h"
#include "foundation/XmlDocument.h"
#include "platform/statereport/StateReport.h"
#include "protocol/context/ConnectionProbe.h"
#include "protocol/context/HasPreferredConnectionContext.h"
#include "protocol/context/IMessagingProtocolManagement.h"
#include "protocol/context/QueuedMessagesPool.h"
#include "protocol/context/SecureLayersFactory.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/RtmpConversation.h"
#include "protocol/conversations/TrackerConversation.h"
#include "protocol/conversations/WebSocketConversation.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/MessageCompression.h"
#include "protocol/packets/MessageDecompressor.h"
#include "protocol/stream/BiPacketStream.h"
#include "records/MonitorIdentification.h"
#include "records/XMLAble.h"
#include "transport/HostAddressResolution.h"
#include "transport/InternetConnection.h"
#include "transport/NetworkConnectionsProvider.h"
#include "transport/PacketsSender.h"

namespace tvx
{

namespace
{

// The position in the array is the format's number, so the order has to follow the ecf values and
// a new format needs its name at its own index: number 4 reads "HTTP", number 15 "ZQ41".
const char* const g_aszFormatNames[] = {
    "Unknown", "TVX XML",     "TVX Bin",     "RTMP",  "HTTP",      "RTSP", "Web Req 1",
    "GPHERO4", "Tracker UDP", "Tracker TCP", "MOHOC", "WebSocket", "FCM",  "External Messaging",
    "ONVIF",   "ZQ41",
};

// Indexed by m_iTransportProtocol. GetProtocolDisplayName tests the index against a literal 3, so
// a fourth name would need that bound raised as well.
const char* const g_aszTransportNames[] = {"Any", "TCP", "UDP"};

// An array, not a pointer, so that sizeof below counts its characters: 15 with the closing zero,
// 14 without.
constexpr char MESSAGE_END[] = "</tvx:Message>";
constexpr int32_t MESSAGE_END_LENGTH = sizeof(MESSAGE_END) - 1;
constexpr std::string_view MESSAGE_ROOT_NAME = "tvx:Message";
// Free write-queue room below which file blocks wait.
constexpr int FILE_DATA_MINIMUM_ROOM = 3299;
// Applies when there is no connection: with two free queue records left file blocks wait, with
// three they may go, which leaves records for ordinary messages.
constexpr int32_t FILE_DATA_MINIMUM_FREE_RECORDS = 3;

// Turns each byte into one wide character without decoding, so it suits ASCII text such as the
// literals LogConnectionEvent is given here, not UTF-8 names.
std::wstring Widen(const char* szText)
{
    return std::wstring(szText, szText + strlen(szText));
}

// The first end of a message in decompressed text. Where SSE2 is there, sixteen places are tried at a
// time for the end's first and last bytes at their distance ('<' and '>' thirteen bytes on), which
// XML text seldom has, and only those places are compared whole.
const uint8_t* FindMessageEnd(const uint8_t* pStart, const uint8_t* pEnd)
{
    // A text shorter than the end cannot hold it, and pLast below would lie before pStart.
    if (pEnd - pStart < MESSAGE_END_LENGTH)
    {
        return nullptr;
    }
    const uint8_t* const pLast = pEnd - MESSAGE_END_LENGTH; // the last place an end can start
    const uint8_t* p = pStart;
#ifdef __SSE2__
    const __m128i First = _mm_set1_epi8(MESSAGE_END[0]);
    const __m128i Final = _mm_set1_epi8(MESSAGE_END[MESSAGE_END_LENGTH - 1]);
    // Sixteen starting places p to p + 15 are tried per turn, so p + 15 may not pass pLast. The
    // second load then reads up to p + 28, at most pLast + 13, which is the last byte of the text;
    // a looser bound would read past the end.
    for (; pLast - p >= 15; p += 16)
    {
        const __m128i Starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i Ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + MESSAGE_END_LENGTH - 1));
        // Bit i is set when p[i] is '<' and p[i + 13] is '>'.
        auto uiCandidates = static_cast<uint32_t>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(Starts, First), _mm_cmpeq_epi8(Ends, Final))));
        // Clears the lowest set bit per turn, so candidates are tried in address order and the
        // first match is the earliest end in the text.
        for (; uiCandidates != 0; uiCandidates &= uiCandidates - 1)
        {
            const uint8_t* pCandidate = p + __builtin_ctz(uiCandidates);
            // The first and last bytes have matched already; the twelve between them are compared
            // here.
            if (memcmp(pCandidate + 1, MESSAGE_END + 1, MESSAGE_END_LENGTH - 2) == 0)
            {
                return pCandidate;
            }
        }
    }
#endif
    // Handles the places the wide loop left over, or the whole text without SSE2. A text of 20
    // bytes has seven possible places, too few for a wide step, and is searched here alone.
    for (; p <= pLast; ++p)
    {
        if (*p == MESSAGE_END[0] && memcmp(p, MESSAGE_END, MESSAGE_END_LENGTH) == 0)
        {
            return p;
        }
    }
    return nullptr;
}

// A frame's payload that is a binary packet: at least 5 bytes, the first three the packet's magic letters.
bool IsPacketPayload(const uint8_t* pPayload, uint32_t uiLength)
{
    // The length is tested first, so no byte behind a short payload is read. HandleFramePayload
    // relies on the five bytes too when it logs the type at index 3.
    return uiLength >= 5 && pPayload[0] == 'T' && pPayload[1] == 'V' && pPayload[2] == 'X';
}

// The handler of each child element of a message, by the element's name.
struct SDispatchEntry
{
    std::string_view m_Name;
    // The same name as a wide literal. The trace frame in HandleXmlMessageWith can point at it
    // without a conversion per message.
    const wchar_t* m_wszName;
    bool (IMessagingProtocolManagement::*m_pHandler)(CMessagingConnectionContext*, SReceivedMessageBuffer*);
};

// Names an element in both spellings and the manager method that takes it. The status element and
// its update share one handler. An element without an entry is logged and passed over, so a new
// message kind needs a line here besides its handler.
constexpr SDispatchEntry DISPATCH_TABLE[] = {
    {"tvx:CaptureDeviceConfig", L"tvx:CaptureDeviceConfig",
     &IMessagingProtocolManagement::HandleCaptureDeviceConfigMessage},
    {"tvx:CaptureDeviceStatus", L"tvx:CaptureDeviceStatus",
     &IMessagingProtocolManagement::HandleCaptureDeviceStatusMessage},
    {"tvx:CaptureDeviceStatusUpdate", L"tvx:CaptureDeviceStatusUpdate",
     &IMessagingProtocolManagement::HandleCaptureDeviceStatusMessage},
    {"tvx:CaptureDeviceRules", L"tvx:CaptureDeviceRules",
     &IMessagingProtocolManagement::HandleCaptureDeviceRulesMessage},
    {"tvx:CaptureDeviceEvent", L"tvx:CaptureDeviceEvent",
     &IMessagingProtocolManagement::HandleCaptureDeviceEvent},
    {"tvx:MonitorIdentification", L"tvx:MonitorIdentification",
     &IMessagingProtocolManagement::HandleMonitorIdentificationMessage},
    {"tvx:CaptureDeviceCommand", L"tvx:CaptureDeviceCommand",
     &IMessagingProtocolManagement::HandleCaptureDeviceCommandMessage},
    {"tvx:MonitorCommand", L"tvx:MonitorCommand", &IMessagingProtocolManagement::HandleMonitorMessage},
    {"tvx:MaintenanceMessage", L"tvx:MaintenanceMessage",
     &IMessagingProtocolManagement::HandleMaintenanceXMLMessage},
    {"tvx:CaptureDeviceStatusExtension", L"tvx:CaptureDeviceStatusExtension",
     &IMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage},
};

// Null for a name outside the table.
const SDispatchEntry* FindDispatchEntry(std::string_view Name)
{
    for (const SDispatchEntry& Entry : DISPATCH_TABLE)
    {
        // Compares whole names, so "tvx:CaptureDeviceStatus" does not catch
        // "tvx:CaptureDeviceStatusUpdate", which begins with it, and the order of the table does
        // not matter.
        if (Entry.m_Name == Name)
        {
            return &Entry;
        }
    }
    return nullptr;
}

// Whether the conversation's binary packets leave in TCP frames (or through its packet stream or
// the FCM connection) rather than as datagrams. An accepted conversation whose peer's datagrams
// never arrived (so it has no datagram sender) has only its TCP side: its packets travel there,
// as on a conversation announced as TCP.
bool SendsPacketsInFrames(int32_t iCarrier, bool bServerSide, CMessagingConnectionContext* pContext)
{
    // The two questions take m_ConnectionLock and m_SenderLock one after the other, so a caller
    // should hold neither. On an accepted emcMixed conversation the answer is true until a
    // datagram sender is set and false from then on, unless there is a packet stream.
    return iCarrier == emcStream || iCarrier == emcFcm || pContext->HasPacketStream() ||
           (iCarrier == emcMixed && bServerSide && !pContext->HasPacketSender());
}

} // namespace

// Answers "?" for a number outside the table, negative ones included, so the result can go into a
// log without a null test: 15 gives "ZQ41", 16 gives "?".
const char* GetConnectionFormatName(int32_t iFormat)
{
    if (iFormat < 0 ||
        iFormat >= static_cast<int32_t>(sizeof(g_aszFormatNames) / sizeof(g_aszFormatNames[0])))
    {
        return "?";
    }
    return g_aszFormatNames[iFormat];
}

// Pairs each task with the method to run and the method for a task that is dropped before it ran.
// The aborts give back the context reference a scheduled task holds; the binary packet's task has
// an abort of its own because a packet must be completed too. The conversation helpers keep a
// reference to this object and live exactly as long as it does.
CMessagingConnectionContext::CMessagingConnectionContext()
    : m_SendBinaryPacketTask(this, &CMessagingConnectionContext::SendBinaryPacketTask,
                             &CMessagingConnectionContext::AbortSendBinaryPacketTask)
    , m_SendQueuedPacketTask(this, &CMessagingConnectionContext::SendQueuedPacketTask,
                             &CMessagingConnectionContext::AbortReferencedTask)
    , m_ResendQueuedMessageTask(this, &CMessagingConnectionContext::ResendQueuedMessageTask,
                                &CMessagingConnectionContext::AbortReferencedTask)
    , m_SendAckTask(this, &CMessagingConnectionContext::SendAckPacketTask,
                    &CMessagingConnectionContext::AbortReferencedTask)
    , m_StartClientConversationTask(this, &CMessagingConnectionContext::StartClientConversationTask,
                                    &CMessagingConnectionContext::AbortReferencedTask)
    , m_pHttp(std::make_unique<CHttpConversation>(*this))
    , m_pWebSocket(std::make_unique<CWebSocketConversation>(*this))
    , m_pRtmp(std::make_unique<CRtmpConversation>(*this))
    , m_pTracker(std::make_unique<CTrackerConversation>(*this))
{
}

// Runs once the last reference is gone, so nothing is locked. Each pointer is tested because
// ReleaseResources has emptied many of them when the conversation ended in the usual way, while a
// context that was never disconnected still holds them. The readers go before the layers and
// connection they read from.
CMessagingConnectionContext::~CMessagingConnectionContext()
{
    ReleaseConnectionToken();
    ReleasePeerResources();
    delete m_pReader;
    delete m_pPlainReader;
    if (m_pSecureSession != nullptr)
    {
        m_pSecureSession->Release();
    }
    if (m_pTlsSession != nullptr)
    {
        m_pTlsSession->Release();
    }
    if (m_pConnection != nullptr)
    {
        m_pConnection->Release();
    }
    if (m_pPacketSender != nullptr)
    {
        m_pPacketSender->Release();
    }
    if (m_pPacketStream != nullptr)
    {
        // Disconnected and not just released: another holder of the stream could keep it alive,
        // and it would go on sending for a conversation that no longer exists.
        m_pPacketStream->Disconnect();
        m_pPacketStream->Release();
    }
    if (m_pResolver != nullptr)
    {
        // Ends the look-up before the reference goes, so that a late answer does not call into a
        // destroyed context.
        m_pResolver->Disconnect();
        m_pResolver->Release();
    }
    if (m_pStateListener != nullptr)
    {
        m_pStateListener->Release();
    }
    // ReleaseResources leaves the scheduler in place, so its reference ends here or in
    // SetProtocolManager.
    if (m_pScheduler != nullptr)
    {
        m_pScheduler->Release();
    }
    if (m_pmpmProtocol != nullptr)
    {
        m_pmpmProtocol->Release();
    }
}

// ---------------------------------------------------------------------------------------------
// Set-up

void CMessagingConnectionContext::SetProtocolManager(IMessagingProtocolManagement* pManager)
{
    // New references are taken before the exchange and old ones dropped after the lock is left.
    // Setting the same manager again therefore cannot bring its count to zero in between, and a
    // Release that destroys something does not run under m_ConnectionLock. Null detaches the
    // manager and its scheduler together.
    IMessagingProtocolManagement* pOld;
    IScheduler* pOldScheduler;
    IScheduler* pScheduler = pManager != nullptr ? pManager->GetPreferredScheduler() : nullptr;
    if (pManager != nullptr)
    {
        pManager->AddRef();
    }
    if (pScheduler != nullptr)
    {
        pScheduler->AddRef();
    }
    {
        CMutualExclusionLock Lock(m_ConnectionLock);
        // Manager and scheduler change in one locked step, so no thread holding the lock sees the
        // scheduler of one manager beside another manager.
        pOld = std::exchange(m_pmpmProtocol, pManager);
        pOldScheduler = std::exchange(m_pScheduler, pScheduler);
    }
    if (pOld != nullptr)
    {
        pOld->Release();
    }
    if (pOldScheduler != nullptr)
    {
        pOldScheduler->Release();
    }
}

// Stored without a lock, so it belongs to set-up, before other threads work with the context.
void CMessagingConnectionContext::SetLogger(ILogger* pLogger)
{
    m_pLogger = pLogger;
}

// Replaces the datagram sender and takes a reference on the new one; null takes it away without
// disconnecting it, unlike DisconnectPacketSender.
void CMessagingConnectionContext::SetPacketSender(IPacketsSender* pSender)
{
    if (pSender != nullptr)
    {
        pSender->AddRef();
    }
    IPacketsSender* pOld;
    {
        CMutualExclusionLock Lock(m_SenderLock);
        pOld = std::exchange(m_pPacketSender, pSender);
    }
    // Comes after the exchange, because the presence of a sender decides whether an accepted mixed
    // conversation sends its packets as datagrams or in frames; a route worked out earlier may no
    // longer hold.
    NoteSendRouteChange();
    if (pOld != nullptr)
    {
        pOld->Release();
    }
}

// The two texts address the FCM sends of SendBinaryStreamFromXMLMessage and
// SendBinaryPacketAsMessageEx. They are stored without a lock and have to be set before the first
// such send.
void CMessagingConnectionContext::SetFcmTarget(const std::string& ApplicationName,
                                               const std::string& DeviceToken)
{
    m_FcmApplicationName = ApplicationName;
    m_FcmDeviceToken = DeviceToken;
}

// Gives the context its queue for messages that are resent until acknowledged. Without a pool such
// messages leave once as raw packets, see SendsMessagesAsRawPackets.
void CMessagingConnectionContext::CreateQueuedMessagesPool()
{
    auto pPool = std::make_unique<CQueuedMessagesPool>(true);
    CMutualExclusionLock Lock(m_QueueLock);
    // Queued records come from the pool, so list and byte count are emptied in the same locked
    // step that replaces it; a head left behind would point into a pool that is gone.
    m_pQueueHead = nullptr;
    m_pQueueTail = nullptr;
    m_iQueuedBytes = 0;
    m_pQueuedMessages = std::move(pPool);
}

// Replaces the listener told of connection changes; null removes it, as ReleaseResources does. The
// old listener is released outside the lock, so that its destruction cannot call back into a
// locked context.
void CMessagingConnectionContext::SetStateListener(IConnectionProbe* pListener)
{
    if (pListener != nullptr)
    {
        pListener->AddRef();
    }
    IConnectionProbe* pOld;
    {
        CMutualExclusionLock Lock(m_ConnectionLock);
        pOld = std::exchange(m_pStateListener, pListener);
    }
    if (pOld != nullptr)
    {
        pOld->Release();
    }
}

// Narrows or widens the noted protocol with each call. From "any" the first definite protocol is
// taken, a different one after it widens back to "any": TCP followed by UDP gives etpAny. A call
// with etpAny changes nothing.
void CMessagingConnectionContext::SetTransportProtocol(int32_t iProtocol)
{
    if (iProtocol == etpAny)
    {
        return;
    }
    if (m_iTransportProtocol == etpAny)
    {
        m_iTransportProtocol = iProtocol;
    }
    else if (m_iTransportProtocol != iProtocol)
    {
        m_iTransportProtocol = etpAny;
    }
    // The carrier follows a TCP call even when the protocol itself has just widened to etpAny, and
    // a later UDP call does not take it back.
    if (iProtocol == etpTCP)
    {
        m_iCarrier = emcStream;
        NoteSendRouteChange();
    }
}

// The reference taken for a scheduled run is normally given back by the run. A run that will not
// happen gives it back here; without this the context would never be destroyed.
void CMessagingConnectionContext::AbortReferencedTask(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

// The handler is kept as a plain pointer, since its interface has no references to take. Its owner
// therefore has to withdraw it with null before it goes away.
void CMessagingConnectionContext::SetPreferredContextHandler(IHasPreferredConnectionContext* pHandler)
{
    {
        CMutualExclusionLock Lock(m_ConnectionLock);
        m_pPreferredContext = pHandler;
    }
    NoteSendRouteChange();
}

bool CMessagingConnectionContext::HasPreferredContextHandler()
{
    CMutualExclusionLock Lock(m_ConnectionLock);
    return m_pPreferredContext != nullptr;
}

// Answers the path a send should take now: the handler's choice, or this context when there is no
// handler or it answers null. Holder keeps a chosen other path alive, so it must outlive the use
// of the result; for this context itself the caller's own reference counts.
CMessagingConnectionContext*
CMessagingConnectionContext::GetEffectiveContext(CStickyPtr<CMessagingConnectionContext>& Holder)
{
    IHasPreferredConnectionContext* pHandler;
    {
        CMutualExclusionLock Lock(m_ConnectionLock);
        pHandler = m_pPreferredContext;
    }
    // Called outside m_ConnectionLock, because the handler may look at several contexts, this one
    // among them, to make its choice.
    CMessagingConnectionContext* pContext =
        pHandler != nullptr ? pHandler->GetPreferredConnectionContext(this, Holder) : nullptr;
    return pContext != nullptr ? pContext : this;
}

// Keeps a copy, so the caller's record may go afterwards; null drops the kept one. Handing in the
// kept record itself, or null when there is none, changes nothing.
void CMessagingConnectionContext::SetMonitorIdentification(const CMonitorIdentification* pIdentification)
{
    if (pIdentification == m_pMonitorIdentification.get())
    {
        return;
    }
    m_pMonitorIdentification =
        pIdentification != nullptr ? std::make_unique<CMonitorIdentification>(*pIdentification) : nullptr;
}

void CMessagingConnectionContext::CountHttpBytesReceived(int64_t iBytes)
{
    // A packet stream counts what it carries itself.
    if (HasPacketStream())
    {
        return;
    }
    // The upper bound leaves room for the overhead added next, so the sum stays within 32 bits. A
    // negative count is taken as 0 and still adds the overhead of one packet.
    int64_t iCounted = std::clamp<int64_t>(iBytes, 0, INT32_MAX - TCP_OVERHEAD_BYTES);
    m_ReceivedCounter.AddPacket(static_cast<int32_t>(iCounted) + TCP_OVERHEAD_BYTES);
}

// Unlike AddAddressParameters it names the interface, when one is known, and leaves the remote
// port out.
void CMessagingConnectionContext::AddConnectionInfoToLog(SLogRecord& Record)
{
    if (!m_InterfaceName.empty())
    {
        Record.AddStringParameter(L"Interface", m_InterfaceName);
    }
    Record.AddUtf8StringParameter(L"Local Address", m_LocalAddress);
    Record.AddIntParameter(L"Local Port", m_iLocalPort);
    Record.AddUtf8StringParameter(L"Remote Address", m_RemoteAddress);
}

// Null stands for two cases, no manager attached or a manager without a web front end;
// RunFormatReader treats them alike and ends the conversation.
IWebFrontEndHandlers* CMessagingConnectionContext::GetWebHandlers()
{
    // The manager owns its front end; the caller runs while the context holds the manager.
    CStickyPtr<IMessagingProtocolManagement> Manager;
    return GetManager(Manager) != nullptr ? Manager->GetWebFrontEndHandlers() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Links

IInternetConnection* CMessagingConnectionContext::GetConnection(CStickyPtr<IInternetConnection>& Holder)
{
    // Holder takes its reference while the lock is held. Otherwise DisconnectReliableConnection on
    // another thread could release the connection between reading the pointer and referencing it.
    // The returned pointer is good as long as Holder keeps it.
    CMutualExclusionLock Lock(m_ConnectionLock);
    Holder = m_pConnection;
    return m_pConnection;
}

// Stays true once a TLS layer has become m_pConnection on top of the stream, because the stream is
// remembered separately. Code that asks how packets travel has to ask here and not compare
// m_pConnection.
bool CMessagingConnectionContext::HasPacketStream()
{
    CMutualExclusionLock Lock(m_ConnectionLock);
    return m_pPacketStream != nullptr;
}

// Same pattern as GetConnection, with the sender's own lock: the datagram side can be replaced
// while another thread works on the connection.
IPacketsSender* CMessagingConnectionContext::GetPacketSender(CStickyPtr<IPacketsSender>& Holder)
{
    CMutualExclusionLock Lock(m_SenderLock);
    Holder = m_pPacketSender;
    return m_pPacketSender;
}

bool CMessagingConnectionContext::HasPacketSender()
{
    CMutualExclusionLock Lock(m_SenderLock);
    return m_pPacketSender != nullptr;
}

// Answers null once ReleaseResources has run, so callers test the result. While Holder lives the
// manager stays alive even if the context lets go of it in a handler.
IMessagingProtocolManagement*
CMessagingConnectionContext::GetManager(CStickyPtr<IMessagingProtocolManagement>& Holder)
{
    CMutualExclusionLock Lock(m_ConnectionLock);
    Holder = m_pmpmProtocol;
    return m_pmpmProtocol;
}

// Tells whether an event's connection belongs to this context. After a secure layer has been put
// in, events may still name the raw connection beneath it, so the inner pointers count as well.
// These are compared and not followed; they have no reference of their own and mean something only
// while their session exists. The cast matters because the base part of an object may have an
// address of its own.
bool CMessagingConnectionContext::IsOwnConnection(IConnection* pConnection)
{
    if (pConnection == nullptr)
    {
        return false;
    }
    CMutualExclusionLock Lock(m_ConnectionLock);
    return pConnection == static_cast<IConnection*>(m_pConnection) ||
           (m_pSecureSession != nullptr && pConnection == m_pSecureSessionInner) ||
           (m_pTlsSession != nullptr && pConnection == m_pTlsInner);
}

// Answers true when the state really changed. A repeated report is swallowed, so the listener
// hears of an end once although Disconnect and then ReleaseResources both report it.
bool CMessagingConnectionContext::ReportConnectionStatus(bool bConnected)
{
    if (bConnected == m_bConnected)
    {
        return false;
    }
    m_bConnected = bConnected;
    if (bConnected)
    {
        // Runs before the listener is told, so a listener that asks for the connected time sees
        // the new connection's.
        m_ConnectedTime.Start();
    }
    // The listener may be replaced or released on another thread while it is being told.
    CStickyPtr<IConnectionProbe> Listener;
    {
        CMutualExclusionLock Lock(m_ConnectionLock);
        Listener = m_pStateListener;
    }
    if (Listener.Get() != nullptr)
    {
        Listener->HandleConnectionStateChange(this, m_LocalAddress.c_str(), m_iPriority, bConnected);
    }
    return true;
}

// Takes down connection, readers, secure layers and packet stream. It may be called repeatedly:
// the second call finds null pointers and has nothing to end.
void CMessagingConnectionContext::DisconnectReliableConnection()
{
    IInternetConnection* pConnection;
    CBufferedConnectionReader* pReader;
    CBufferedConnectionReader* pPlainReader;
    ISecureConnectionLayer* pSecure;
    ISecureConnectionLayer* pTls;
    CBiPacketStream* pStream;
    {
        // The pointers leave the context in one locked step, so other threads see either the whole
        // set or none of it, and the slow part below runs unlocked.
        CMutualExclusionLock Lock(m_ConnectionLock);
        pConnection = std::exchange(m_pConnection, nullptr);
        pStream = std::exchange(m_pPacketStream, nullptr);
        pReader = std::exchange(m_pReader, nullptr);
        pPlainReader = std::exchange(m_pPlainReader, nullptr);
        pSecure = std::exchange(m_pSecureSession, nullptr);
        pTls = std::exchange(m_pTlsSession, nullptr);
        m_pSecureSessionInner = nullptr;
        m_pTlsInner = nullptr;
    }
    NoteSendRouteChange();
    // The reader loops may be running further up the call stack when a handler ends the
    // conversation. They test m_pReader again after each step, which works because the member was
    // cleared before the object is deleted.
    delete pReader;
    delete pPlainReader;
    if (pConnection != nullptr)
    {
        // m_pConnection is the outermost link, the secure layer if there is one, so the end starts
        // there and the layer still has what it needs beneath it.
        pConnection->Disconnect();
        pConnection->Release();
    }
    if (pSecure != nullptr)
    {
        // CreateSecureLayer takes two references on a layer, one for the session pointer and one
        // for m_pConnection; the second went with the connection above.
        pSecure->Release();
    }
    if (pTls != nullptr)
    {
        pTls->Release();
    }
    if (pStream != nullptr)
    {
        // Under a TLS session the stream is not the connection just disconnected; a stream left
        // running would go on sending its start, resend and alive packets.
        pStream->Disconnect();
        pStream->Release();
    }
}

// Ends the datagram side. Sends that come later find no sender in SendPacketEx and fail with
// esrNoConnection; a send already under way keeps its own reference.
void CMessagingConnectionContext::DisconnectPacketSender()
{
    IPacketsSender* pSender;
    {
        CMutualExclusionLock Lock(m_SenderLock);
        pSender = std::exchange(m_pPacketSender, nullptr);
    }
    NoteSendRouteChange();
    if (pSender != nullptr)
    {
        pSender->Disconnect();
        pSender->Release();
    }
}

// Tells a datagram peer that the conversation is over, as such a peer sees no connection close.
// Failure at any step is silent: the conversation ends anyway.
void CMessagingConnectionContext::SendClosingMessagePacket()
{
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (GetManager(Manager) == nullptr)
    {
        return;
    }
    SBinaryPacketFields* pPacket = Manager->AllocateBinaryPacket(ebptMessageFragment);
    if (pPacket == nullptr)
    {
        return;
    }
    // The serial is drawn after the packet was obtained, so a failed allocation leaves no gap in
    // the numbers. It comes from the counter the messages use, and the fragment also carries the
    // last serial received.
    uint32_t uiSerial;
    uint32_t uiAck;
    {
        CMutualExclusionLock Lock(m_QueueLock);
        uiSerial = m_uiNextOutgoingSerial++;
        uiAck = m_uiLastReceivedSerial;
    }
    // A fragment without payload whose flag says that the session ends.
    if (pPacket->CreateMessageFragmentPacket(nullptr, 0, FRAGMENT_FLAG_SESSION_END, uiSerial, uiAck))
    {
        // Sent without a completion, so the packet stays this method's property and can go back to
        // the pool right after the call.
        SendPacketFields(pPacket, false);
    }
    pPacket->ReturnToPool();
}

// Ends the conversation whoever asks for it. The order counts: closing packet, links, listener,
// the manager's clean-up, then the release of what is left. May be called from inside a handler.
void CMessagingConnectionContext::Disconnect()
{
    // The context may lose its last outside reference in the manager's clean-up.
    CStickyPtr<ISticky> Self(static_cast<ILink*>(this));
    // A conversation may be ended by the thread that processes it (an HTTP one after its response,
    // the intake on the peer's end): that holder goes on without taking the lock again.
    CReentrantLock Lock(m_ProcessingLock);
    // The exchange lets one caller through; a second one, nested or on another thread, finds false
    // and returns.
    if (!m_bActive.exchange(false))
    {
        return;
    }
    // Has to happen while the datagram sender is still there; DisconnectPacketSender takes it away
    // two steps further down.
    if (m_iCarrier == emcDatagram)
    {
        SendClosingMessagePacket();
    }
    DisconnectReliableConnection();
    DisconnectPacketSender();
    // A listener that steers sends over this path must learn that it is gone, whoever ends it.
    ReportConnectionStatus(false);
    // Held locally, because ReleaseResources below drops the context's own reference on the
    // manager. The clean-up is called before that and still finds the context attached.
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (GetManager(Manager) != nullptr)
    {
        Manager->HandleConnectionTermination(this);
    }
    ReleaseResources();
}

// Takes the context's tasks off the scheduler. The scheduler is referenced under the lock and used
// outside it, so a removal that waits does not block threads that need m_ConnectionLock.
void CMessagingConnectionContext::RemovePendingTasks()
{
    IScheduler* pScheduler;
    {
        CMutualExclusionLock Lock(m_ConnectionLock);
        pScheduler = m_pScheduler;
        if (pScheduler != nullptr)
        {
            pScheduler->AddRef();
        }
    }
    if (pScheduler != nullptr)
    {
        // A removed task ends through its abort method, which releases a context reference. The
        // caller therefore needs a reference of its own; ReleaseResources holds one in Self.
        pScheduler->RemoveTask(&m_SendBinaryPacketTask, nullptr);
        pScheduler->RemoveTask(&m_SendQueuedPacketTask, nullptr);
        pScheduler->RemoveTask(&m_ResendQueuedMessageTask, nullptr);
        pScheduler->RemoveTask(&m_SendAckTask, nullptr);
        // Its run takes the processing lock, which a release from Disconnect or the upkeep holds:
        // waiting for that run would never end. The run holds a reference and finds the context
        // inactive.
        pScheduler->RemoveTaskNoWait(&m_StartClientConversationTask, nullptr);
        pScheduler->Release();
    }
}

// Empties the context for good. Disconnect ends here, but it can be called without it: the steps
// find null pointers or an unchanged state when the work was done before.
void CMessagingConnectionContext::ReleaseResources()
{
    TVX_STATE_SCOPE("MCC::RelRes");
    CStickyPtr<ISticky> Self(static_cast<ILink*>(this));
    // Cleared before the tasks are removed, so that a client start still running finds the context
    // inactive.
    m_bActive = false;
    RemovePendingTasks();
    // The listener hears of the end once, before it is let go; the active flag is already clear,
    // so it can tell a released path from one that is only reconnecting.
    ReportConnectionStatus(false);
    SetStateListener(nullptr);
    ReleasePeerResources();
    // A connection or stream that is only forgotten stays open: its peer would stay connected and
    // its input would keep a polling thread busy with a context that no longer reads.
    DisconnectReliableConnection();
    // The manager is taken out late, since the steps above may still ask for it. From then on
    // GetManager answers null, and methods such as SendXmlMessage answer false.
    IMessagingProtocolManagement* pManager;
    CHostAddressResolution* pResolver;
    {
        CMutualExclusionLock Lock(m_ConnectionLock);
        pManager = std::exchange(m_pmpmProtocol, nullptr);
    }
    {
        CMutualExclusionLock Lock(m_ResolverLock);
        pResolver = std::exchange(m_pResolver, nullptr);
    }
    {
        // Nothing is announced any more to a peer whose conversation is over.
        CMutualExclusionLock Lock(m_QueueLock);
        m_PendingDevices.clear();
        m_AnnouncedDevices.clear();
    }
    if (pResolver != nullptr)
    {
        // No late answer may reach a released context.
        pResolver->Disconnect();
        pResolver->Release();
    }
    if (pManager != nullptr)
    {
        pManager->Release();
    }
}

// Builds the name shown for the conversation. A TVX format on transport 2 over a packet stream
// gives "TVX UDP Packet Stream"; a transport number outside the table leaves plain "TVX". Other
// formats have their name from the table.
void CMessagingConnectionContext::GetProtocolDisplayName(std::string& Name)
{
    if (m_cfConnectionFormat == ecfTvxXml || m_cfConnectionFormat == ecfTvxBin)
    {
        if (m_iTransportProtocol >= 0 && m_iTransportProtocol < 3)
        {
            Name = "TVX ";
            Name += g_aszTransportNames[m_iTransportProtocol];
        }
        else
        {
            Name = "TVX";
        }
        CMutualExclusionLock Lock(m_ConnectionLock);
        if (m_pPacketStream != nullptr)
        {
            Name += " Packet Stream";
        }
        return;
    }
    Name = GetConnectionFormatName(m_cfConnectionFormat);
}

// When both layers exist the "Random XOR" session is the one named. The TLS session is asked under
// m_ConnectionLock, so its description must not need that lock.
void CMessagingConnectionContext::GetSecurityName(std::string& Name)
{
    CMutualExclusionLock Lock(m_ConnectionLock);
    if (m_pSecureSession != nullptr)
    {
        Name = "Random XOR";
    }
    else if (m_pTlsSession != nullptr)
    {
        m_pTlsSession->GetDescription(Name);
    }
    else
    {
        Name = "None";
    }
}

// ---------------------------------------------------------------------------------------------
// Logging

void CMessagingConnectionContext::AddAddressParameters(SLogRecord& Record)
{
    Record.AddUtf8StringParameter(L"Local-Address", m_LocalAddress);
    Record.AddIntParameter(L"Local-Port", m_iLocalPort);
    Record.AddUtf8StringParameter(L"Remote-Address", m_RemoteAddress);
    Record.AddIntParameter(L"Remote-Port", m_iRemotePort);
}

// The lambda fills the record when the level is on; for a level that is off the addresses are not
// gathered.
void CMessagingConnectionContext::LogWithAddresses(int iLevel, const wchar_t* wszText)
{
    LogRecordIfEnabled(m_pLogger, iLevel, wszText,
                       [this](SLogRecord& Record) { AddAddressParameters(Record); });
}

// The level is tested before the text is widened, so a switched-off level costs no allocation.
void CMessagingConnectionContext::LogConnectionEvent(const char* szText)
{
    TVX_STATE_SCOPE("MCC::LSMWMCP");
    if (!IsLogLevelEnabled(m_pLogger, ellInformation))
    {
        return;
    }
    SLogRecord Record(Widen(szText));
    AddAddressParameters(Record);
    Record.Send(m_pLogger, ellInformation);
}

void CMessagingConnectionContext::LogReceivedMessage(const XmlElement& Element)
{
    // Every received element passes here: its text is made only for a record that is sent.
    if (!IsLogLevelEnabled(m_pLogger, ellDebug))
    {
        return;
    }
    std::wstring Name;
    Element.GetName(Name);
    SLogRecord Record(L"Received: " + Name);
    std::wstring Type;
    // The type is added for elements that have the attribute; others are logged by name and
    // addresses.
    if (Element.GetAttribute(L"tvx:Type", Type))
    {
        Record.AddStringParameter(L"Type", Type);
    }
    AddAddressParameters(Record);
    Record.Send(m_pLogger, ellDebug);
}

// Names the first child of the message and its type; the text itself is not put into the record. A
// failed send is logged as a warning, a good one at debug level. The text is parsed again just for
// the log, hence the level test first.
void CMessagingConnectionContext::LogSentMessage(const char* pText, size_t uLength, bool bSent)
{
    int iLevel = bSent ? ellDebug : ellWarning;
    if (!IsLogLevelEnabled(m_pLogger, iLevel))
    {
        return;
    }
    XmlDocument Document;
    XmlElement Child = Document.LoadFromText(pText, uLength).GetFirstChild();
    std::wstring Name;
    Child.GetName(Name);
    SLogRecord Record((bSent ? L"Sent: " : L"Failed to send: ") + Name);
    std::wstring Type;
    if (Child.GetAttribute(L"tvx:Type", Type))
    {
        Record.AddStringParameter(L"Type", Type);
    }
    AddAddressParameters(Record);
    Record.Send(m_pLogger, iLevel);
}

// ---------------------------------------------------------------------------------------------
// Format detection

bool CMessagingConnectionContext::CreateSecureLayer(bool bTls)
{
    // Puts a secure layer between the connection and the conversation. The layer reads through the
    // old reader and becomes m_pConnection, and a new reader on top of it becomes m_pReader, so
    // that the next look at the first byte in Conversation sees the byte inside the layer. False
    // leaves connection and readers as they were.
    CStickyPtr<IMessagingProtocolManagement> Manager;
    ISecureLayersFactory* pFactory =
        GetManager(Manager) != nullptr ? Manager->GetSecureLayersFactory() : nullptr;
    ISecureConnectionLayer* pLayer = nullptr;
    if (pFactory != nullptr)
    {
        pLayer = bTls ? pFactory->CreateStdSecureSession() : pFactory->CreateSecureInternetConnection();
    }
    if (pLayer == nullptr)
    {
        LogConnectionEvent(bTls ? "SSL connection ignored - no TLS layer"
                                : "Secure connection ignored - no secure layer");
        return false;
    }
    // The reference held by the session pointer. The one taken near the end of the method belongs
    // to m_pConnection.
    pLayer->AddRef();
    CBufferedConnectionReader* pNewReader = new CBufferedConnectionReader(pLayer, CONTEXT_READER_BUFFER_SIZE);
    CMutualExclusionLock Lock(m_ConnectionLock);
    pLayer->SetLogger(m_pLogger);
    if (bTls)
    {
        // An earlier session is replaced and gives its reference back first; assigning over it
        // would leak it.
        if (m_pTlsSession != nullptr)
        {
            m_pTlsSession->Release();
        }
        pLayer->SetOption(Manager->GetTlsOption());
        // Role and, on the client side, the target name are set before the connection, so that the
        // session knows them when it gets its bytes.
        pLayer->SetServerRole(m_bServerSide);
        if (!m_bServerSide)
        {
            // The server's certificate is checked against the name this context connected to.
            std::string TargetName;
            GetTargetName(TargetName);
            pLayer->SetTargetHost(TargetName.c_str());
            // Over TCP the conversation reconnects a failed session at its own pace (the alert
            // leaves first); the packet stream restarts its own sessions.
            pLayer->SetOwnerReconnects(m_pConnection != m_pPacketStream);
        }
        // The old reader goes along because it already holds bytes of the session: Conversation
        // has peeked at the first one without taking it, and the layer must see it again.
        pLayer->SetConnection(m_pConnection, m_pReader);
        m_pTlsSession = pLayer;
        m_pTlsInner = m_pConnection;
        // The session reads its bytes through the old reader, which it now owns the use of.
        delete m_pPlainReader;
        m_pPlainReader = m_pReader;
    }
    else
    {
        if (m_pSecureSession != nullptr)
        {
            m_pSecureSession->Release();
        }
        delete m_pPlainReader;
        m_pPlainReader = m_pReader;
        pLayer->SetConnection(m_pConnection, m_pPlainReader);
        m_pSecureSession = pLayer;
        // Kept so that IsOwnConnection still recognises events that name the raw connection under
        // the layer.
        m_pSecureSessionInner = m_pConnection;
    }
    // The layer becomes the current connection; the inner one stays alive through the layer.
    pLayer->AddRef();
    if (m_pConnection != nullptr)
    {
        m_pConnection->Release();
    }
    // Connection and reader change under the same lock: a reader on the old connection beside the
    // new one would hand undeciphered bytes to the conversation.
    m_pConnection = pLayer;
    m_pReader = pNewReader;
    return true;
}

// Finds the format on the first call that has a byte and then runs its reader. The loop goes round
// again after a secure layer was put in, as the format is still unknown then: 0x16 outside and
// 0x01 inside end as TVX binary over TLS. False is answered, among others, for a refused format, a
// closed connection and a manager that is stopping.
bool CMessagingConnectionContext::Conversation()
{
    TVX_STATE_SCOPE("MCC::Conv");
    uint8_t uchFirstChar = 0;
    TVX_STATE_VARIABLE(uchFirstChar, tvx::esvtByte);
    CStickyPtr<IInternetConnection> Connection;
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (GetConnection(Connection) == nullptr || GetManager(Manager) == nullptr || m_pReader == nullptr)
    {
        return false;
    }
    bool bInsecureAccepted = Manager->IsAcceptingInsecureConnections();
    bool bSecureAccepted = Manager->IsAcceptingSecureConnections();
    while (m_cfConnectionFormat == ecfUnknown)
    {
        bool bAlreadySecure = m_pTlsSession != nullptr;
        // Plain formats inside a TLS session pass even when insecure connections are not accepted.
        // The other secure layer does not count here: the test asks for m_pTlsSession alone.
        bool bInsecureOk = bInsecureAccepted || bAlreadySecure;
        // Looks at the byte without taking it, because the format's reader or the new layer needs
        // it as the start of its data.
        if (m_pReader->ReadWithoutAdvancing(&uchFirstChar, 1) < 1)
        {
            // Fetched again, since a secure layer may have replaced the connection in an earlier
            // turn. With no byte yet and an open connection the answer is true, and the decision
            // waits for the next call.
            GetConnection(Connection);
            return Connection && Connection->GetConnectionState() != ecsClosed;
        }
        uint8_t byDecide = uchFirstChar;
        // Once the layer is in place this byte starts binary frames, as 0x01 does. Without the
        // change the loop would wrap the layer in another one.
        if (byDecide == 0xCE && m_pSecureSession != nullptr)
        {
            byDecide = 0x01;
        }
        // No second TLS session is put inside the first; the byte then falls to the default case
        // and is read as HTTP.
        if (byDecide == 0x16 && bAlreadySecure)
        {
            byDecide = 0x00; // as any other byte
        }
        switch (byDecide)
        {
            case 0x01:
                if (!bInsecureOk)
                {
                    LogConnectionEvent("Insecure TVX connection ignored");
                    return false;
                }
                m_cfConnectionFormat = ecfTvxBin;
                m_etvxReadState = ersSeekHeader;
                LogConnectionEvent("New TVX Binary TCP Connection");
                break;
            case 0x03:
                if (!bInsecureOk)
                {
                    LogConnectionEvent("Insecure RTMP connection ignored");
                    return false;
                }
                m_cfConnectionFormat = ecfRtmp;
                LogConnectionEvent("New RTMP Connection");
                // The handshake has to be started before ReadRtmp runs; if it cannot be, the
                // conversation is refused.
                if (!m_pRtmp->StartRtmpHandshake())
                {
                    return false;
                }
                break;
            case 0x16:
                if (!bSecureAccepted)
                {
                    LogConnectionEvent("SSL connection ignored");
                    return false;
                }
                LogConnectionEvent("New SSL Connection");
                // The format stays unknown on purpose, so the loop looks at the first byte inside
                // the new layer.
                if (!CreateSecureLayer(true))
                {
                    return false;
                }
                break;
            case '*':
                if (!bInsecureAccepted)
                {
                    LogConnectionEvent("Insecure tracker connection ignored");
                    return false;
                }
                m_cfConnectionFormat = ecfTrackerTcp;
                m_etvxReadState = ersSeekHeader;
                m_pTracker->StartTrackerConversation();
                LogConnectionEvent("Tracker TCP Session Beginning");
                // A tracker counts as connected as soon as its first byte is known; no other case
                // of this switch reports the connection.
                ReportConnectionStatus(true);
                break;
            case '<':
                if (!bInsecureOk)
                {
                    LogConnectionEvent("Insecure XML connection ignored");
                    return false;
                }
                m_cfConnectionFormat = ecfTvxXml;
                m_etvxReadState = ersSeekHeader;
                LogConnectionEvent("New TVX XML Connection");
                break;
            case 0xCE:
                if (!bSecureAccepted)
                {
                    LogConnectionEvent("Legacy secure reliable connection ignored");
                    return false;
                }
                LogConnectionEvent("New TVX Binary Secure TCP Connection");
                if (!CreateSecureLayer(false))
                {
                    return false;
                }
                break;
            // HTTP has no byte of its own. Whatever the cases above do not claim ends up here,
            // such as the 'G' of a GET request, and binary packets of such a conversation are set
            // to travel in the stream.
            default:
                if (!bInsecureOk)
                {
                    LogConnectionEvent("Insecure default HTTP connection ignored");
                    return false;
                }
                LogConnectionEvent("New Default HTTP Connection");
                m_cfConnectionFormat = ecfHttp;
                m_iCarrier = emcStream;
                NoteSendRouteChange();
                break;
        }
    }
    // Starting a conversation may already have ended it and taken the reader away; then there is
    // nothing to run.
    if (m_pReader == nullptr)
    {
        return true;
    }
    return RunFormatReader();
}

// The two TVX formats are read here without a front end, the others need the manager's web
// handlers. A switch from HTTP to WebSocket takes two passes: the first ends with a changed
// format, the second reads with the new one and returns because the format stayed the same.
bool CMessagingConnectionContext::RunFormatReader()
{
    switch (m_cfConnectionFormat)
    {
        case ecfTvxXml:
            return ReadXmlConversation();
        case ecfTvxBin:
            return ReadBinaryConversation();
        default:
            break;
    }
    if (GetWebHandlers() == nullptr)
    {
        return ReadUnsupportedConversation();
    }
    // A reader may switch the format (an HTTP request upgraded to WebSocket); the new format's
    // reader then reads what is already buffered. Each switch moves forward, so a few passes do.
    for (int iPass = 0; iPass < 4; ++iPass)
    {
        int32_t iFormat = m_cfConnectionFormat;
        bool bResult = RunWebReader(iFormat);
        // A changed format with a good result is the one reason for another pass. A failure, or a
        // reader lost on the way, ends the call at once.
        if (!bResult || m_cfConnectionFormat == iFormat || m_pReader == nullptr)
        {
            return bResult;
        }
    }
    return true;
}

bool CMessagingConnectionContext::RunWebReader(int32_t iFormat)
{
    switch (iFormat)
    {
        case ecfRtmp:
            return m_pRtmp->ReadRtmp();
        case ecfTrackerTcp:
            return m_pTracker->ReadTracker();
        case ecfWebSocket:
            return m_pWebSocket->ReadWebSocket();
        // Formats without a case of their own go to the HTTP reader, not just ecfHttp.
        default:
            return m_pHttp->ReadHttp();
    }
}

bool CMessagingConnectionContext::ReadUnsupportedConversation()
{
    // Without a web front end nobody answers web, streaming or tracker peers; the conversation
    // ends here instead of leaving the peer waiting.
    LogRecordIfEnabled(m_pLogger, ellWarning, L"No reader for the connection format",
                       [&](SLogRecord& Record)
                       {
                           Record.AddUtf8TextParameter(L"Format",
                                                       GetConnectionFormatName(m_cfConnectionFormat));
                           AddAddressParameters(Record);
                       });
    // The disconnect takes the readers away; the false answer keeps the caller from reading on.
    Disconnect();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Readers

int CMessagingConnectionContext::GetReadContinuation()
{
    // Asked by the binary reader after each step. Read on means more input or a blocking read that
    // got some, stop with true means come back when data arrives, stop with false means the
    // conversation is over. A missing reader belongs to the last kind, as a handler may have
    // disconnected.
    if (m_pReader == nullptr)
    {
        return ercStopFalse;
    }
    // Bytes still buffered are what the queue state reports first; asked after every step of every
    // frame, they spare the call.
    if (m_pReader->GetBufferedCount() > 0 || m_pReader->GetReadQueueState() == erqsOpenDataSignalled)
    {
        return ercReadOn;
    }
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (GetManager(Manager) == nullptr || Manager->IsStopping())
    {
        return ercStopFalse;
    }
    // A polled conversation gives its thread back here, and the progress kept in the members lets
    // the next call continue in the middle of a frame.
    if (!m_bBlockingRead)
    {
        return ercStopTrue;
    }
    int iState;
    // A blocking read looks ten times a second. The stop flag is tested in the same rhythm, so
    // shut-down is noticed after about 100 ms even when the peer stays silent.
    while ((iState = m_pReader->GetReadQueueState()) == erqsOpenNothingSignalled)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (Manager->IsStopping())
        {
            return ercStopFalse;
        }
    }
    return iState == erqsClosed ? ercStopFalse : ercReadOn;
}

// Reads frames: the magic, the payload length as 32 bits little-endian at offset 4, then the
// payload. m_etvxReadState, m_iHeaderFill and m_uiPayloadLength survive between calls, so a frame
// split at whatever byte is completed later. True means waiting for more data, false that the
// conversation is over or stopping.
bool CMessagingConnectionContext::ReadBinaryConversation()
{
    TVX_STATE_SCOPE("MCC::RBC");
    int iNumIterations = 0;
    TVX_STATE_VARIABLE(iNumIterations, tvx::esvtInt32);
    TVX_STATE_VARIABLE(m_etvxReadState, tvx::esvtInt32);
    SReceivedMessageBuffer& Main = m_aBuffers[0];
    // One reference for the whole pass instead of one per frame.
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (GetManager(Manager) == nullptr)
    {
        return false;
    }
    // A packet stream counts the datagrams it carries; the frames inside them are not counted again.
    const bool bStreamCounts = HasPacketStream();
    // Counts a read as one packet with its TCP overhead; the figure is an estimate, as the real
    // packets are not visible here.
    auto CountReceived = [&](int32_t iRead)
    {
        if (!bStreamCounts)
        {
            m_ReceivedCounter.AddPacket(iRead + TCP_OVERHEAD_BYTES);
        }
    };
    for (;;)
    {
        ++iNumIterations;
        // A handler run by the step before may have disconnected the context and deleted the
        // reader.
        if (m_pReader == nullptr)
        {
            return false;
        }
        switch (m_etvxReadState)
        {
            case ersSeekHeader:
            {
                // Frames usually follow each other directly: a look at the next four bytes spares
                // the search.
                int iResult;
                if (m_pReader->GetBufferedCount() >= static_cast<int32_t>(sizeof(FRAME_MAGIC)) &&
                    memcmp(m_pReader->GetBufferedData(), FRAME_MAGIC, sizeof(FRAME_MAGIC)) == 0)
                {
                    iResult = etrFound;
                }
                else
                {
                    int64_t iSkipped = 0;
                    // Bytes before the magic are dropped, but the magic itself has to stay unread:
                    // the next state reads the header from its first byte and expects the length
                    // at offset 4.
                    iResult = m_pReader->ReadUntilText(FRAME_MAGIC, sizeof(FRAME_MAGIC), &iSkipped);
                }
                if (iResult == etrFound)
                {
                    m_etvxReadState = ersReadHeader;
                    m_iHeaderFill = 0;
                    m_uiPayloadLength = 0;
                }
                else if (iResult == etrLimitReached || iResult == etrNoMoreData)
                {
                    return true;
                }
                else
                {
                    LogRecordIfEnabled(m_pLogger, ellInformation, L"Binary header search",
                                       [&](SLogRecord& Record)
                                       { Record.AddIntParameter(L"Result", iResult); });
                    // A search that cannot succeed would only spin on the buffered bytes.
                    return true;
                }
                break;
            }
            case ersReadHeader:
            {
                // A whole frame of XML already buffered is decompressed or copied from where it lies,
                // without first being copied into the header and the binary block. Packets still
                // go through the binary block: a packet points into the bytes it was parsed from,
                // and the manager may keep it.
                const int32_t iBuffered = m_pReader->GetBufferedCount();
                if (m_iHeaderFill == 0 && iBuffered > FRAME_HEADER_SIZE)
                {
                    const uint8_t* pFrame = m_pReader->GetBufferedData();
                    const uint32_t uiLength = ReadUInt32LE(pFrame + 4);
                    const uint8_t* pPayload = pFrame + FRAME_HEADER_SIZE;
                    // The length is compared with the buffered bytes before the payload is looked
                    // at, so IsPacketPayload sees buffered bytes only. An empty frame, or one not
                    // fully here, takes the slower way below, where the size limit is tested.
                    if (uiLength > 0 && uiLength <= static_cast<uint32_t>(iBuffered - FRAME_HEADER_SIZE) &&
                        !IsPacketPayload(pPayload, uiLength))
                    {
                        // The reader moves on first, because a handler may end the conversation
                        // and delete it. The payload is still read where it lies, which relies on
                        // Skip leaving the bytes in place, until HandleFramePayload has copied or
                        // decompressed it; that is done before a handler runs.
                        m_pReader->Skip(FRAME_HEADER_SIZE + static_cast<int32_t>(uiLength), false);
                        // Two counts, as the slower way makes for a header and a payload read
                        // whole, so both ways add the same overhead.
                        CountReceived(FRAME_HEADER_SIZE);
                        CountReceived(static_cast<int32_t>(uiLength));
                        m_uiPayloadLength = uiLength;
                        HandleFramePayload(Manager.Get(), pPayload);
                        Main.TrimReadingBlocks();
                        break;
                    }
                }
                // Asks for what is missing of the header. If three bytes came with the last call,
                // m_iHeaderFill is 3 and the read goes on behind them.
                int32_t iRead =
                    m_pReader->Read(m_abyHeader + m_iHeaderFill, FRAME_HEADER_SIZE - m_iHeaderFill, false);
                if (iRead <= 0)
                {
                    LogMessageTextIfEnabled(m_pLogger, ellInformation, L"Binary header read failure");
                    return true;
                }
                if (m_iHeaderFill == 0)
                {
                    m_iFrameTicks = 0;
                }
                m_iHeaderFill += iRead;
                CountReceived(iRead);
                if (m_iHeaderFill < FRAME_HEADER_SIZE)
                {
                    break;
                }
                m_uiPayloadLength = ReadUInt32LE(m_abyHeader + 4);
                // Tested before the length is cast to a signed number or used for an allocation.
                if (m_uiPayloadLength > MAX_FRAME_PAYLOAD_SIZE)
                {
                    // Nothing is allocated for it: a peer that announces such a frame is not one of ours.
                    ++m_iOversizedFrames;
                    LogRecordIfEnabled(m_pLogger, ellError, L"Binary message too big!",
                                       [&](SLogRecord& Record)
                                       {
                                           Record.AddInt64Parameter(L"Size", m_uiPayloadLength);
                                           Record.AddInt64Parameter(L"Limit", MAX_FRAME_PAYLOAD_SIZE);
                                           AddAddressParameters(Record);
                                       });
                    m_etvxReadState = ersSeekHeader;
                    Disconnect();
                    return false;
                }
                // At least one byte is asked for, so that an empty frame also gets a block and
                // null keeps meaning that memory ran out.
                if (Main.m_BinaryBlock.EnsureSize(
                        std::max<int32_t>(static_cast<int32_t>(m_uiPayloadLength), 1)) == nullptr)
                {
                    LogMessageTextIfEnabled(m_pLogger, ellError, L"Binary message too big!");
                    // The payload that follows is not read as such; the search for the next magic
                    // passes over it.
                    m_etvxReadState = ersSeekHeader;
                    break;
                }
                m_etvxReadState = ersReadPayload;
                // From here on the same member counts payload bytes, so it has to start at 0
                // again.
                m_iHeaderFill = 0;
                // An empty payload is handled at once: the payload state would ask for 0 bytes and
                // take the result for a failed read.
                if (m_uiPayloadLength == 0)
                {
                    HandleFramePayload(Manager.Get(), Main.m_BinaryBlock.GetData());
                    Main.TrimReadingBlocks();
                }
                break;
            }
            case ersReadPayload:
            {
                int32_t iLength = static_cast<int32_t>(m_uiPayloadLength);
                int32_t iRead = m_pReader->Read(Main.m_BinaryBlock.GetData() + m_iHeaderFill,
                                                iLength - m_iHeaderFill, false);
                if (iRead <= 0)
                {
                    LogMessageTextIfEnabled(m_pLogger, ellInformation, L"Binary data read failure");
                    return true;
                }
                m_iHeaderFill += iRead;
                CountReceived(iRead);
                if (m_iHeaderFill < iLength)
                {
                    // The payload is not whole yet; the state stays and the next step or call
                    // reads on at m_iHeaderFill.
                    break;
                }
                HandleFramePayload(Manager.Get(), Main.m_BinaryBlock.GetData());
                Main.TrimReadingBlocks();
                break;
            }
            // HandleFramePayload normally passes through this state within one call. If it is
            // found here, the unread rest of the text is processed, and ProcessDataBlock sets the
            // state back to the header search.
            case ersDispatch:
                ProcessDataBlock(&Main);
                break;
            default:
                LogRecordIfEnabled(m_pLogger, ellError, L"Undefined binary message read state!",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddBoolParameter(L"Server", m_bServerSide);
                                       Record.AddBoolParameter(L"Packets-Stream", HasPacketStream());
                                       Record.AddBoolParameter(L"Secure", m_pTlsSession != nullptr);
                                   });
                return true;
        }
        switch (GetReadContinuation())
        {
            case ercReadOn:
                break;
            case ercStopTrue:
                return true;
            default:
                return false;
        }
    }
}

// Sorts a whole frame by its first bytes: a binary packet goes to the manager, text that starts
// with "<tvx:" is taken as it is, and the rest is decompressed. Texts are then cut into messages
// by ProcessDataBlockWith.
void CMessagingConnectionContext::HandleFramePayload(IMessagingProtocolManagement* pManager,
                                                     const uint8_t* pPayload)
{
    SReceivedMessageBuffer& Main = m_aBuffers[0];
    Main.m_iTextLength = 0;
    int32_t iLength = static_cast<int32_t>(m_uiPayloadLength);
    // Set before the payload is examined, so that each early return below leaves the reader
    // looking for the next frame and one bad payload does not stop the conversation.
    m_etvxReadState = ersSeekHeader;
    if (IsPacketPayload(pPayload, m_uiPayloadLength))
    {
        SBinaryPacketFields* pPacket = pManager->AllocateBinaryPacket(ebptNone);
        if (pPacket == nullptr)
        {
            LogMessageTextIfEnabled(m_pLogger, ellError, L"Failed to allocate embedded packet");
            return;
        }
        int iResult = pPacket->Parse(pPayload, iLength);
        if (iResult == eppValid)
        {
            // The manager clears the flag when it keeps the packet. Returning it all the same
            // would give the pool a packet still in use.
            bool bReturnPacket = true;
            pManager->ProcessContextPacket(this, pPacket, &bReturnPacket);
            // Reached for a packet that parsed; one that did not leaves the near-disconnection
            // state as it is.
            LeaveNearDisconnectionTcp();
            if (bReturnPacket)
            {
                pPacket->ReturnToPool();
            }
            return;
        }
        LogRecordIfEnabled(m_pLogger, ellError, L"Invalid embedded packet",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Size", iLength);
                               Record.AddIntParameter(L"Type", pPayload[3]);
                               Record.AddIntParameter(L"Error", iResult);
                               AddAddressParameters(Record);
                           });
        pPacket->ReturnToPool();
        return;
    }
    // Plain text arrives when the sender could not compress it, see
    // SendBinaryStreamFromXMLMessage.
    if (iLength >= 5 && memcmp(pPayload, "<tvx:", 5) == 0)
    {
        if (Main.m_TextBlock.EnsureSize(iLength) == nullptr)
        {
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Decompression buffer copy allocation failure",
                               [&](SLogRecord& Record) { Record.AddIntParameter(L"Size", iLength); });
            return;
        }
        // Copied because the steps that follow work on the text block, and ReadAvailableData looks
        // for an attachment there.
        memcpy(Main.m_TextBlock.GetData(), pPayload, static_cast<size_t>(iLength));
        Main.m_iTextLength = iLength;
    }
    else
    {
        int32_t iTextLength = 0;
        int iResult = CMessageDecompressor::ForThisThread().Uncompress(pPayload, iLength, Main.m_TextBlock,
                                                                       &iTextLength);
        // A payload that cannot be decompressed is dropped with a warning; the frame's length was
        // known, so the next frame is still found.
        if (iResult != 0)
        {
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Message decompression failure",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"Result", iResult);
                                   AddAddressParameters(Record);
                               });
            return;
        }
        Main.m_iTextLength = iTextLength;
    }
    Main.m_iReadPosition = 0;
    m_etvxReadState = ersDispatch;
    ProcessDataBlockWith(&Main, pManager);
}

// For callers without a manager reference at hand; the reference taken here lasts until the last
// message of the block is handled.
void CMessagingConnectionContext::ProcessDataBlock(SReceivedMessageBuffer* pBuffer)
{
    CStickyPtr<IMessagingProtocolManagement> Manager;
    GetManager(Manager);
    ProcessDataBlockWith(pBuffer, Manager.Get());
}

// Cuts a text block into messages, each from the next '<' to the first "</tvx:Message>" behind it.
// Two messages of 100 and 50 bytes in a row move m_iReadPosition from 0 to 100 to 150. What lies
// between messages is skipped.
void CMessagingConnectionContext::ProcessDataBlockWith(SReceivedMessageBuffer* pBuffer,
                                                       IMessagingProtocolManagement* pManager)
{
    TVX_STATE_SCOPE("MCC::PDB");
    bool bFirst = true;
    while (pBuffer->m_iReadPosition < pBuffer->m_iTextLength)
    {
        // Positions are kept as offsets and the pointers taken anew in each turn, because a
        // handler moves m_iReadPosition when it reads an attachment.
        const uint8_t* pText = pBuffer->m_TextBlock.GetData();
        const uint8_t* pEnd = pText + pBuffer->m_iTextLength;
        const uint8_t* pStart =
            static_cast<const uint8_t*>(memchr(pText + pBuffer->m_iReadPosition, '<',
                                               static_cast<size_t>(pEnd - pText - pBuffer->m_iReadPosition)));
        if (pStart == nullptr)
        {
            // Blanks behind the last message are no missing message.
            if (bFirst)
            {
                LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Missing start of message");
            }
            break;
        }
        bFirst = false;
        pBuffer->m_iReadPosition = static_cast<int32_t>(pStart - pText);
        const uint8_t* pClose = FindMessageEnd(pStart, pEnd);
        // The rest of the block is given up. A message does not go on in another frame, so nothing
        // is kept for later.
        if (pClose == nullptr)
        {
            LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Missing end of message");
            break;
        }
        const uint8_t* pAfter = pClose + MESSAGE_END_LENGTH;
        pBuffer->m_CurrentMessageText.assign(reinterpret_cast<const char*>(pStart),
                                             static_cast<size_t>(pAfter - pStart));
        // Set behind the message before its handler runs: ReadAvailableData starts its search for
        // the attachment here, and the next turn continues behind whatever the handler took.
        pBuffer->m_iReadPosition = static_cast<int32_t>(pAfter - pText);
        if (!HandleXmlMessageWith(pBuffer, pManager))
        {
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Message not handled.",
                               [&](SLogRecord& Record)
                               { Record.AddUtf8StringParameter(L"Message", pBuffer->m_CurrentMessageText); });
        }
        // The second buffer carries messages from an external transport, which tell nothing about
        // the state of the TCP side.
        if (pBuffer == &m_aBuffers[0])
        {
            LeaveNearDisconnectionTcp();
        }
        pBuffer->m_CurrentMessageText.clear();
    }
    m_etvxReadState = ersSeekHeader;
}

// Collects an attachment of m_iAttachmentLength bytes into the text block, over several calls if
// need be. m_bAttachmentStarted and m_iTextLength hold the progress: with 1200 of 5000 bytes here
// it answers eacWaiting, and the next call asks for the other 3800.
int CMessagingConnectionContext::CollectXmlTextAttachment()
{
    SReceivedMessageBuffer& Main = m_aBuffers[0];
    // The attachment sits behind a zero byte. A message that has none is followed by the next
    // message, whose bytes must stay for the reader: the search stops before a '<'.
    while (!m_bAttachmentStarted)
    {
        uint8_t byNext = 0;
        if (m_pReader->ReadWithoutAdvancing(&byNext, 1) < 1)
        {
            return eacWaiting;
        }
        if (byNext == '<')
        {
            return eacNone;
        }
        // The byte is taken once it is known not to be '<'. Bytes before the zero are dropped, and
        // the zero itself is not part of the attachment.
        m_pReader->Read(&byNext, 1, false);
        m_bAttachmentStarted = byNext == 0;
    }
    while (Main.m_iTextLength < m_iAttachmentLength)
    {
        int32_t iRead = m_pReader->Read(Main.m_TextBlock.GetData() + Main.m_iTextLength,
                                        m_iAttachmentLength - Main.m_iTextLength, false);
        if (iRead <= 0)
        {
            return eacWaiting;
        }
        Main.m_iTextLength += iRead;
    }
    return eacComplete;
}

// Puts the XML reader back to the search for the next message. An attachment length left standing
// would send the loop into collecting again, and a text left standing would be taken for the start
// of an unfinished message.
void CMessagingConnectionContext::EndXmlTextMessage()
{
    SReceivedMessageBuffer& Main = m_aBuffers[0];
    m_iAttachmentLength = 0;
    Main.m_iTextLength = 0;
    Main.m_iReadPosition = 0;
    m_etvxReadState = ersSeekHeader;
    LeaveNearDisconnectionTcp();
    Main.m_CurrentMessageText.clear();
    Main.TrimReadingBlocks();
}

// Reads XML messages straight from the stream, without frames. It can stop at two places: inside a
// message, whose text so far stays in m_CurrentMessageText, or inside an attachment, with
// m_iAttachmentLength above 0. The next call finds out from these two where to go on.
bool CMessagingConnectionContext::ReadXmlConversation()
{
    TVX_STATE_SCOPE("MCC::RXML");
    SReceivedMessageBuffer& Main = m_aBuffers[0];
    CStickyPtr<IMessagingProtocolManagement> Manager;
    GetManager(Manager);
    for (;;)
    {
        if (m_pReader == nullptr)
        {
            return true;
        }
        if (m_iAttachmentLength > 0)
        {
            // A handled message waits for the rest of its attachment; once it is whole the message
            // is handled again, now with it.
            int iCollected = CollectXmlTextAttachment();
            if (iCollected == eacWaiting)
            {
                return true;
            }
            if (iCollected == eacComplete)
            {
                m_etvxReadState = ersDispatch;
                // Back to 0, so that the handler reads the collected attachment from its first
                // byte.
                Main.m_iReadPosition = 0;
                HandleXmlMessageWith(&Main, Manager.Get());
            }
            EndXmlTextMessage();
            continue;
        }
        // A text that is not empty is the first part of a message from an earlier call; searching
        // for '<' then would drop bytes from its middle.
        if (Main.m_CurrentMessageText.empty())
        {
            uint64_t ui64Skipped = 0;
            if (!m_pReader->ReadUntilChar('<', false, ui64Skipped))
            {
                LogMessageTextIfEnabled(m_pLogger, ellInformation, L"Looking for XML");
                return true;
            }
        }
        m_etvxReadState = ersReadXmlText;
        int iResult = m_pReader->ReadStringEndingWith(Main.m_CurrentMessageText, MESSAGE_END, true,
                                                      MAX_XML_TEXT_MESSAGE_SIZE);
        if (iResult == etrFound)
        {
            m_etvxReadState = ersDispatch;
            HandleXmlMessageWith(&Main, Manager.Get());
            // True when the handler asked for an attachment that has not arrived in full. Text and
            // length are kept, and the message is handled a second time later. A handler therefore
            // has to cope with ReadAvailableData giving 0 on the first run.
            if (m_iAttachmentLength > Main.m_iTextLength)
            {
                return true;
            }
            EndXmlTextMessage();
            continue;
        }
        // A message over the limit is dropped, and the search goes on with the next '<' in what
        // follows.
        if (iResult == etrLimitReached)
        {
            Main.m_CurrentMessageText.clear();
            Main.TrimReadingBlocks();
            m_etvxReadState = ersSeekHeader;
            continue;
        }
        // The text read so far is not cleared, since the next call appends to it.
        if (iResult == etrNoMoreData)
        {
            return true;
        }
        LogRecordIfEnabled(m_pLogger, ellInformation, L"XML String token search",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Result", iResult); });
        Main.m_CurrentMessageText.clear();
        m_etvxReadState = ersSeekHeader;
        return true;
    }
}

// Lets a handler fetch the bytes that follow the message it is handling. The answer is the number
// of bytes copied; 0 means there is no attachment, or not yet a whole one. Where the bytes come
// from depends on the format: the reader for XML, the text block for the others.
int CMessagingConnectionContext::ReadAvailableData(SReceivedMessageBuffer* pBuffer, void* pDestination,
                                                   int32_t iRequest)
{
    TVX_STATE_SCOPE("MCC::ReAdDa");
    if (pBuffer == nullptr || pDestination == nullptr || iRequest <= 0)
    {
        return 0;
    }
    switch (m_cfConnectionFormat)
    {
        case ecfTvxXml:
        {
            if (m_pReader == nullptr || pBuffer != &m_aBuffers[0])
            {
                return 0;
            }
            // The first request for a message fixes the attachment's length, so the handler has to
            // ask for the full size at once. The text block is free for it, as an XML conversation
            // keeps the message itself in m_CurrentMessageText.
            if (m_iAttachmentLength == 0)
            {
                // The attachment is collected whole in the text block before anything is handed
                // out, however the peer's bytes were split.
                if (iRequest > static_cast<int32_t>(MAX_FRAME_PAYLOAD_SIZE) ||
                    pBuffer->m_TextBlock.EnsureSize(iRequest) == nullptr)
                {
                    LogRecordIfEnabled(m_pLogger, ellError, L"Attachment too large",
                                       [&](SLogRecord& Record)
                                       {
                                           Record.AddIntParameter(L"Size", iRequest);
                                           AddAddressParameters(Record);
                                       });
                    return 0;
                }
                m_iAttachmentLength = iRequest;
                m_bAttachmentStarted = false;
                pBuffer->m_iTextLength = 0;
                pBuffer->m_iReadPosition = 0;
                if (CollectXmlTextAttachment() == eacNone)
                {
                    // The next message follows directly, so there is no attachment; the length
                    // goes back to 0, or the reader would wait for one.
                    m_iAttachmentLength = 0;
                    return 0;
                }
            }
            // Until all of it has arrived nothing is handed out: the reader hands the message over
            // again once it has.
            if (pBuffer->m_iTextLength < m_iAttachmentLength)
            {
                return 0;
            }
            // Later requests go on where the last copy ended and get 0 once the attachment is used
            // up.
            int32_t iCount = std::min(iRequest, pBuffer->m_iTextLength - pBuffer->m_iReadPosition);
            if (iCount <= 0)
            {
                return 0;
            }
            memcpy(pDestination, pBuffer->m_TextBlock.GetData() + pBuffer->m_iReadPosition,
                   static_cast<size_t>(iCount));
            pBuffer->m_iReadPosition += iCount;
            return iCount;
        }
        case ecfTvxBin:
        case ecfFcm:
        case ecfExternalMessaging:
        {
            const uint8_t* pText = pBuffer->m_TextBlock.GetData();
            int32_t iPosition = pBuffer->m_iReadPosition;
            int32_t iLength = pBuffer->m_iTextLength;
            if (pText == nullptr || iPosition < 0 || iPosition >= iLength)
            {
                return 0;
            }
            // The attachment sits behind a zero byte right after its message (blanks aside); a
            // '<' first starts the next message, whose attachment is not this one's.
            const uint8_t* pZero = pText + iPosition;
            const uint8_t* pEnd = pText + iLength;
            // Example: 120 bytes of text, read position 100, a blank at 100 and the zero byte at
            // 101. The attachment starts at 102 and has 18 bytes, so a request for 50 gets 18.
            while (pZero < pEnd && *pZero != 0 && *pZero != '<')
            {
                ++pZero;
            }
            if (pZero == pEnd || *pZero != 0)
            {
                return 0;
            }
            int32_t iFrom = static_cast<int32_t>(pZero - pText) + 1;
            int32_t iCount = std::min(iRequest, iLength - iFrom);
            if (iCount > 0)
            {
                memcpy(pDestination, pText + iFrom, static_cast<size_t>(iCount));
            }
            // The position ends behind the bytes handed out, where ProcessDataBlockWith looks for
            // the next message. Another call would search for a zero byte again, so an attachment
            // is to be read with one request.
            pBuffer->m_iReadPosition = iFrom + std::max(iCount, 0);
            return std::max(iCount, 0);
        }
        default:
            return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch

bool CMessagingConnectionContext::HandleXmlMessage(SReceivedMessageBuffer* pBuffer)
{
    CStickyPtr<IMessagingProtocolManagement> Manager;
    return HandleXmlMessageWith(pBuffer, GetManager(Manager));
}

// Parses one message and calls the handler of each child element the table knows, in document
// order. True means that at least one child was known, whatever its handler answered. The text
// must have "tvx:Message" as its root.
bool CMessagingConnectionContext::HandleXmlMessageWith(SReceivedMessageBuffer* pBuffer,
                                                       IMessagingProtocolManagement* pManager)
{
    TVX_STATE_SCOPE("MCC::HXML");
    if (pManager == nullptr)
    {
        return false;
    }
    const std::string& Text = pBuffer->m_CurrentMessageText;
    XmlDocument Document;
    XmlElement Root = Document.LoadFromText(Text.data(), Text.size());
    // The ring keeps the text from the same parse.
    pBuffer->m_ReceivedRing.Remember(m_uiLastReceivedSerial, Text.data(), Text.size(),
                                     Root.IsValid() ? Document.GetTree() : nullptr);
    const std::string_view RootName = Root.GetNameView();
    // The text has gone to the ring by now, so a message refused here or below has still taken a
    // place and a serial in it.
    if (!Root.IsValid() || RootName.empty())
    {
        LogMessageTextIfEnabled(m_pLogger, ellInformation, L"Invalid message (1)");
        return false;
    }
    if (RootName != MESSAGE_ROOT_NAME)
    {
        LogMessageTextIfEnabled(m_pLogger, ellInformation, L"Invalid message (2)");
        return false;
    }
    // Names are compared as the tree keeps them; only a name outside the table is widened, for the
    // trace frame.
    std::wstring OtherName;
    const wchar_t* wszMessageChildName = L"";
    TVX_STATE_VARIABLE(wszMessageChildName, tvx::esvtWideText);
    int iCount = 0;
    for (XmlElement Child = Root.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
    {
        // The handlers take their element from the buffer and not as an argument, so it has to be
        // set before the call.
        pBuffer->m_CurrentElement = Child;
        const SDispatchEntry* pEntry = FindDispatchEntry(Child.GetNameView());
        if (pEntry != nullptr)
        {
            wszMessageChildName = pEntry->m_wszName;
        }
        else
        {
            Child.GetName(OtherName);
            wszMessageChildName = OtherName.c_str();
        }
        // Elements outside the table are logged too, which is how an unknown message shows up.
        LogReceivedMessage(Child);
        if (pEntry != nullptr)
        {
            ++iCount;
            (pManager->*pEntry->m_pHandler)(this, pBuffer);
        }
    }
    // The element lives in this call's document.
    pBuffer->m_CurrentElement.Clear();
    return iCount > 0;
}

// Takes one uncompressed message that came in from outside the context's own connection, with an
// optional attachment behind a zero byte. The first buffer is used and emptied again at the end.
bool CMessagingConnectionContext::HandleExternalXmlMessage(const uint8_t* pbyData, int32_t iLength)
{
    TVX_STATE_SCOPE("MCC::HEXTXML");
    SReceivedMessageBuffer& Main = m_aBuffers[0];
    Main.m_iReadPosition = 0;
    Main.m_iTextLength = 0;
    if (pbyData == nullptr || iLength <= 0)
    {
        return false;
    }
    const uint8_t* pZero = static_cast<const uint8_t*>(memchr(pbyData, 0, static_cast<size_t>(iLength)));
    if (pZero != nullptr)
    {
        int32_t iTextLength = static_cast<int32_t>(pZero - pbyData);
        // The zero byte stays at the front of the attachment, since ReadAvailableData looks for it
        // there. Of 300 bytes with the zero at index 200, the text gets 200 and the block 100.
        int32_t iAttachment = iLength - iTextLength;
        if (Main.m_TextBlock.EnsureSize(iAttachment) == nullptr)
        {
            return false;
        }
        memcpy(Main.m_TextBlock.GetData(), pZero, static_cast<size_t>(iAttachment));
        Main.m_iTextLength = iAttachment;
        Main.m_CurrentMessageText.assign(reinterpret_cast<const char*>(pbyData),
                                         static_cast<size_t>(iTextLength));
    }
    else
    {
        Main.m_CurrentMessageText.assign(reinterpret_cast<const char*>(pbyData),
                                         static_cast<size_t>(iLength));
    }
    bool bResult = HandleXmlMessage(&Main);
    // Cleared so that the text is not taken for the beginning of the next message.
    Main.m_CurrentMessageText.clear();
    Main.TrimReadingBlocks();
    return bResult;
}

// Works in the second buffer, so that a frame half read into the first one is not disturbed. True
// means the data could be decompressed, even if a message in it was not handled.
bool CMessagingConnectionContext::HandleExternalCompressedMessage(const uint8_t* pbyData, int32_t iLength)
{
    TVX_STATE_SCOPE("MCC::HECM");
    SReceivedMessageBuffer& Second = m_aBuffers[1];
    Second.m_iReadPosition = 0;
    Second.m_iTextLength = 0;
    int32_t iTextLength = 0;
    int iResult =
        CMessageDecompressor::ForThisThread().Uncompress(pbyData, iLength, Second.m_TextBlock, &iTextLength);
    if (iResult != 0)
    {
        Second.TrimReadingBlocks(m_iCollectedLength > 0);
        LogRecordIfEnabled(m_pLogger, ellWarning, L"External message decompression failure",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Result", iResult); });
        return false;
    }
    Second.m_iTextLength = iTextLength;
    ProcessDataBlock(&Second);
    // The binary block may hold the fragments of a datagram message being collected.
    Second.TrimReadingBlocks(m_iCollectedLength > 0);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Sending

void CMessagingConnectionContext::CompleteSend(IDataTransportHandler* pCompletion, const void* pData,
                                               int iLength, int iResult)
{
    if (pCompletion != nullptr)
    {
        pCompletion->HandleDataTransport(pData, iLength, iResult);
    }
}

// Reports a failed send to both listeners, the error variable first and then the completion, and
// answers 0 so that a caller can return the call directly. Either pointer may be null.
int CMessagingConnectionContext::FailSend(IDataTransportHandler* pCompletion, const void* pData, int iCode,
                                          int* piError)
{
    if (piError != nullptr)
    {
        *piError = iCode;
    }
    CompleteSend(pCompletion, pData, 0, iCode);
    return 0;
}

// Copies a block that the caller may change or free right after the send. There is one copy block,
// so one copied send can be under way at a time; m_iTransportSource marks it as taken, and a
// second attempt answers false until the transport has reported.
bool CMessagingConnectionContext::BeginCopiedSend(int32_t iSource, const uint8_t* pbyData, int32_t iLength,
                                                  const uint8_t** ppCopy)
{
    {
        CMutualExclusionLock Lock(m_QueueLock);
        if (m_iTransportSource != etsNone)
        {
            return false;
        }
        // Reserved under the lock before the copy is made, since the copy itself is written
        // without the lock and a second sender would overwrite it.
        m_iTransportSource = iSource;
    }
    SReceivedMessageBuffer& Main = m_aBuffers[0];
    uint8_t* pCopy = Main.m_CopyBlock.EnsureSize(iLength);
    if (pCopy == nullptr)
    {
        CMutualExclusionLock Lock(m_QueueLock);
        // The reservation is taken back, or no further copied send would ever be accepted.
        m_iTransportSource = etsNone;
        return false;
    }
    memcpy(pCopy, pbyData, static_cast<size_t>(iLength));
    *ppCopy = pCopy;
    // Held until the transport reports the copy sent.
    AddRef();
    return true;
}

// Undoes BeginCopiedSend for a block the transport refused. For a block it accepted,
// HandleDataTransport takes the same two steps.
void CMessagingConnectionContext::EndCopiedSend()
{
    {
        CMutualExclusionLock Lock(m_QueueLock);
        m_iTransportSource = etsNone;
    }
    Release();
}

// Sends one block on the given connection and answers whether it was taken whole. After a false
// answer the completion has not been called here, so reporting the failure is left to the caller,
// as SendBinaryPacketAsMessageEx does.
bool CMessagingConnectionContext::SendOnConnection(IConnection* pConnection, const uint8_t* pbyData,
                                                   int32_t iLength, IDataTransportHandler* pCompletion)
{
    TVX_STATE_SCOPE("MCC::SM-2");
    if (pConnection == nullptr || iLength < 0)
    {
        return false;
    }
    const uint8_t* pSend = pbyData;
    bool bCopied = false;
    // A caller with a completion learns when its bytes are free again and needs no copy. Without
    // one the bytes are copied, if the options ask for it, and the context becomes the completion
    // that frees the copy.
    if (iLength > 0 && pCompletion == nullptr && (m_uiSendCopyOptions & SEND_COPY_STREAM) != 0)
    {
        if (!BeginCopiedSend(etsStreamCopy, pbyData, iLength, &pSend))
        {
            return false;
        }
        pCompletion = this;
        bCopied = true;
    }
    // Cleared before the send and not after it, so that a signal raised while the block is leaving
    // is not wiped out.
    m_bOutputReady = false;
    int iSent = pConnection->Send(pSend, iLength, pCompletion);
    if (iSent == iLength)
    {
        {
            CMutualExclusionLock Lock(m_QueueLock);
            m_SentCounter.AddPacket(iLength + TCP_OVERHEAD_BYTES);
        }
        m_iTicksSinceLastSend = 0;
        return true;
    }
    // A block the connection did not take is never reported, so the copy ends here.
    if (bCopied)
    {
        EndCopiedSend();
    }
    return false;
}

// Has the manager turn the record into text and sends that in the conversation's format. Text and
// Block stay in scope until the end because pData points into one of them.
bool CMessagingConnectionContext::SendXmlMessage(IXMLAble& Record, uint32_t uiFlags)
{
    TVX_STATE_SCOPE("MCC::SM-3");
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (GetManager(Manager) == nullptr)
    {
        return false;
    }
    std::string Text;
    CMemBlockPtr Block;
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    if (!Manager->PrepareMessage(Record, Text, Block, &pData, &iLength))
    {
        return false;
    }
    {
        CMutualExclusionLock Lock(m_QueueLock);
        // The ring notes the serial that is next in line. No number is reserved by this, so
        // another send may still draw it.
        m_SentRing.Remember(m_uiNextOutgoingSerial, Text.data(), Text.size());
    }
    bool bSent = SendFormattedData(pData, iLength, nullptr, uiFlags);
    LogSentMessage(Text.data(), Text.size(), bSent);
    return bSent;
}

// Sends the texts in order and stops at the first failure; those before it have already been
// handed over.
bool CMessagingConnectionContext::SendXmlTextMessages(const std::vector<std::string>& Texts, uint32_t uiFlags)
{
    TVX_STATE_SCOPE("MCC::SXTMs");
    for (const std::string& Text : Texts)
    {
        // Checked before the cast to 32 bits, with room for the header and compression margin that
        // are added later.
        if (Text.size() > static_cast<size_t>(INT32_MAX - FRAME_HEADER_SIZE - COMPRESSION_MARGIN))
        {
            return false;
        }
        {
            CMutualExclusionLock Lock(m_QueueLock);
            m_SentRing.Remember(m_uiNextOutgoingSerial, Text.data(), Text.size());
        }
        if (!SendFormattedData(reinterpret_cast<const uint8_t*>(Text.data()),
                               static_cast<int32_t>(Text.size()), nullptr, uiFlags))
        {
            return false;
        }
    }
    return true;
}

// Chooses the way for a message text: raw for XML, framed and compressed on a binary stream,
// packets for datagrams, text frames for WebSocket. The flags matter for datagrams only. Formats
// without a way to carry messages answer false, and the completion is not called.
bool CMessagingConnectionContext::SendFormattedData(const uint8_t* pbyData, int32_t iLength,
                                                    IDataTransportHandler* pCompletion, uint32_t uiFlags)
{
    switch (m_cfConnectionFormat)
    {
        case ecfTvxXml:
            return SendRawMessage(pbyData, iLength, pCompletion);
        case ecfTvxBin:
            if (SendsMessagesInDatagrams())
            {
                return SendBinaryPacketFromXMLMessage(pbyData, iLength, pCompletion, uiFlags);
            }
            return SendBinaryStreamFromXMLMessage(pbyData, iLength, pCompletion);
        case ecfWebSocket:
        {
            // Messages travel as text frames; the frame is queued as a copy, so the completion
            // can be reported at once.
            bool bSent =
                iLength >= 0 && m_pWebSocket->SendWebSocketFrame(1, pbyData, static_cast<uint64_t>(iLength));
            CompleteSend(pCompletion, pbyData, bSent ? iLength : 0, bSent ? 0 : esrSendFailed);
            return bSent;
        }
        case ecfFcm:
        case ecfExternalMessaging:
            return SendBinaryStreamFromXMLMessage(pbyData, iLength, pCompletion);
        default:
            return false;
    }
}

// Compresses a text behind an empty frame header and sends it. The stream block is shared, so
// m_StreamLock is held from the building to the end of the send; two messages at once would mix
// their bytes in it.
bool CMessagingConnectionContext::SendBinaryStreamFromXMLMessage(const uint8_t* pbyData, int32_t iLength,
                                                                 IDataTransportHandler* pCompletion)
{
    TVX_STATE_SCOPE("MCC::SBSFXM");
    int iResCompress = 0;
    TVX_STATE_VARIABLE(iResCompress, tvx::esvtInt32);
    if (pbyData == nullptr || iLength < 0 || iLength > INT32_MAX - FRAME_HEADER_SIZE - COMPRESSION_MARGIN)
    {
        return false;
    }
    SReceivedMessageBuffer& Main = m_aBuffers[0];
    CMutualExclusionLock Lock(Main.m_StreamLock);
    int32_t iBlockSize = iLength + FRAME_HEADER_SIZE + COMPRESSION_MARGIN;
    uint8_t* pBlock = Main.m_StreamBlock.EnsureSize(iBlockSize);
    if (pBlock == nullptr)
    {
        LogRecordIfEnabled(m_pLogger, ellError, L"Compressed message allocation failure",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Length", iBlockSize); });
        return false;
    }
    // Goes in as the room behind the header and comes back as the compressed length.
    int32_t iPayload = iLength + COMPRESSION_MARGIN;
    iResCompress = CompressMessage(pBlock + FRAME_HEADER_SIZE, &iPayload, pbyData, iLength);
    if (iResCompress != 0)
    {
        LogRecordIfEnabled(m_pLogger, ellError, L"Message compression failure",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Length", iLength);
                               Record.AddIntParameter(L"Result", iResCompress);
                           });
        // The receiver tells the plain text by its "<tvx:" start.
        memcpy(pBlock + FRAME_HEADER_SIZE, pbyData, static_cast<size_t>(iLength));
        iPayload = iLength;
    }
    switch (m_cfConnectionFormat)
    {
        case ecfTvxBin:
            memcpy(pBlock, FRAME_MAGIC, sizeof(FRAME_MAGIC));
            WriteUInt32LE(pBlock + 4, static_cast<uint32_t>(iPayload));
            return SendRawMessage(pBlock, iPayload + FRAME_HEADER_SIZE, pCompletion);
        // FCM and the external transport get the payload without the frame header, as they keep
        // message borders themselves. Their result is known at once, so the completion is called
        // here.
        case ecfFcm:
        {
            CStickyPtr<IMessagingProtocolManagement> Manager;
            bool bSent =
                GetManager(Manager) != nullptr &&
                Manager->EnqueueFCMDeviceMessage(m_FcmApplicationName.c_str(), m_FcmDeviceToken.c_str(),
                                                 pBlock + FRAME_HEADER_SIZE, iPayload);
            CompleteSend(pCompletion, pbyData, bSent ? iLength : 0, bSent ? 0 : esrSendFailed);
            return bSent;
        }
        case ecfExternalMessaging:
        {
            bool bSent = m_pExternalTransport != nullptr &&
                         m_pExternalTransport->SendExternalMessage(pBlock + FRAME_HEADER_SIZE, iPayload);
            CompleteSend(pCompletion, pbyData, bSent ? iLength : 0, bSent ? 0 : esrSendFailed);
            return bSent;
        }
        default:
            CompleteSend(pCompletion, pbyData, 0, esrFormatCannotCarryPacket);
            return false;
    }
}

// Sends a text as datagrams in one of two ways. With flags and a queue it becomes a record that is
// cut into numbered fragments and resent until acknowledged; otherwise it leaves once as a raw
// packet.
bool CMessagingConnectionContext::SendBinaryPacketFromXMLMessage(const uint8_t* pbyData, int32_t iLength,
                                                                 IDataTransportHandler* pCompletion,
                                                                 uint32_t uiFlags)
{
    TVX_STATE_SCOPE("MCC::SBPFXM");
    (void)pCompletion;
    if (pbyData == nullptr || iLength < 0 || iLength > INT32_MAX - COMPRESSION_MARGIN)
    {
        return false;
    }
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (GetManager(Manager) == nullptr)
    {
        return false;
    }
    if (!SendsMessagesAsRawPackets(uiFlags))
    {
        // The record is taken and returned under the lock but filled outside it. No other thread
        // can see it before it is linked into the queue.
        SQueuedMessage* pRecord;
        {
            CMutualExclusionLock Lock(m_QueueLock);
            pRecord = m_pQueuedMessages->TakeRecord();
        }
        if (pRecord == nullptr)
        {
            // A peer that stops acknowledging fills the queue with every further message: once per
            // episode, with the count.
            LogEpisodeFailure(m_pLogger, ellError, L"Message Queue Full", m_QueueFullEpisode,
                              [this](SLogRecord& Record) { AddAddressParameters(Record); });
            return false;
        }
        LogEpisodeEnd(m_pLogger, ellError, L"Message Queue Full", m_QueueFullEpisode);
        int32_t iCompressed = iLength + COMPRESSION_MARGIN;
        uint8_t* pBlock = pRecord->m_CompressedMessage.EnsureSize(iCompressed);
        // Without a block the result is set to 0 and the null pointer alone tells the failure, so
        // the two causes can be logged apart.
        int iResult = pBlock == nullptr ? 0 : CompressMessage(pBlock, &iCompressed, pbyData, iLength);
        if (pBlock == nullptr || iResult != 0)
        {
            if (pBlock == nullptr)
            {
                FatalProgramError("Packet Resize Failure");
                LogMessageTextIfEnabled(m_pLogger, ellError, L"Compressed packet allocation failure");
            }
            else
            {
                FatalProgramError("Packet Compression Failure");
                LogRecordIfEnabled(m_pLogger, ellError, L"Packet compression failure",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddIntParameter(L"Length", iLength);
                                       Record.AddIntParameter(L"Result", iResult);
                                   });
            }
            CMutualExclusionLock Lock(m_QueueLock);
            m_pQueuedMessages->ReturnRecord(pRecord);
            return false;
        }
        // Data points into the record's own block, which keeps the message alive while it is
        // resent.
        pRecord->m_pData = pBlock;
        pRecord->m_uiFragmentFlags = uiFlags | FRAGMENT_FLAG_SERIAL_VALID;
        pRecord->m_bPayloadInline = IsFeatureFlagClear();
        // Both lengths start equal; the whole compressed message is still to be sent.
        pRecord->m_iRemainingLength = iCompressed;
        pRecord->m_iTotalLength = iCompressed;
        pRecord->m_bPacketNeedsBuilding = true;
        pRecord->m_bHeaderNeedsRewrite = false;
        pRecord->m_pNext = nullptr;
        pRecord->m_uiSerialNumber = 0;
        pRecord->m_iFragmentLength = 0;
        {
            CMutualExclusionLock Lock(m_QueueLock);
            m_iQueuedBytes += iCompressed;
            // Behind a waiting message the new one is just linked, and true means queued, not
            // sent. The thread that finds the queue empty starts the sending below, so the same
            // head is not started twice.
            if (m_pQueueHead != nullptr)
            {
                m_pQueueTail->m_pNext = pRecord;
                m_pQueueTail = pRecord;
                return true;
            }
            m_pQueueHead = pRecord;
            m_pQueueTail = pRecord;
        }
        return SendCompressedPacket();
    }

    SBinaryPacketFields* pPacket = MakeRawMessagePacket(pbyData, iLength);
    if (pPacket == nullptr)
    {
        return false;
    }
    {
        CMutualExclusionLock PacketLock(pPacket->GetLock());
        // One report is expected, and with this status that report gives the packet back to its
        // pool. The packet is its own completion and must not be touched after the send.
        pPacket->m_iPendingSends = 1;
        pPacket->m_ppsPoolStatus = eppsSendOnce;
    }
    return SendPacketWithHandler(pPacket, pPacket, false);
}

// Compresses a text into a packet of type ebptRawMessage. The packet belongs to the caller, who
// sends it or returns it to the pool; after a null answer nothing is left to give back.
SBinaryPacketFields* CMessagingConnectionContext::MakeRawMessagePacket(const uint8_t* pbyData,
                                                                       int32_t iLength)
{
    TVX_STATE_SCOPE("MCC::MRMP");
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (pbyData == nullptr || iLength < 0 || iLength > INT32_MAX - COMPRESSION_MARGIN ||
        GetManager(Manager) == nullptr)
    {
        return nullptr;
    }
    // The packet copies the compressed bytes, so the block is needed only while it is made.
    SReceivedMessageBuffer& Second = m_aBuffers[1];
    CMutualExclusionLock Lock(Second.m_PacketLock);
    int32_t iCompressed = iLength + COMPRESSION_MARGIN;
    uint8_t* pBlock = Second.m_PacketBlock.EnsureSize(iCompressed);
    if (pBlock == nullptr)
    {
        FatalProgramError("Packet Resize Failure (2)");
        LogMessageTextIfEnabled(m_pLogger, ellError, L"Compressed packet allocation failure (2)");
        return nullptr;
    }
    int iResult = CompressMessage(pBlock, &iCompressed, pbyData, iLength);
    if (iResult != 0)
    {
        FatalProgramError("Packet Compression Failure (2)");
        LogRecordIfEnabled(m_pLogger, ellError, L"Packet compression failure (2)",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Length", iLength);
                               Record.AddIntParameter(L"Result", iResult);
                           });
        return nullptr;
    }
    SBinaryPacketFields* pPacket = Manager->AllocateBinaryPacket(ebptRawMessage);
    if (pPacket == nullptr)
    {
        LogWithAddresses(ellError, L"Binary packet allocation for compressed message failed!");
        return nullptr;
    }
    if (!pPacket->CreateRawMessagePacket(pBlock, iCompressed))
    {
        pPacket->ReturnToPool();
        FatalProgramError("Packet Resize Failure (3)");
        LogRecordIfEnabled(m_pLogger, ellError, L"Message Allocation Failure",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Size", iCompressed); });
        return nullptr;
    }
    return pPacket;
}

// Sends a packet over whichever carrier the conversation uses and answers whether it was taken
// whole. A completion given here is called once: by the transport when it is handed over,
// otherwise by this method right after the send.
bool CMessagingConnectionContext::SendPacketWithHandler(SBinaryPacketFields* pPacket,
                                                        IDataTransportHandler* pCompletion, bool bResetIdle)
{
    TVX_STATE_SCOPE("MCC:SPWH");
    if (pPacket == nullptr)
    {
        return false;
    }
    const uint8_t* pBytes = pPacket->m_pPacketStart;
    int32_t iLength = pPacket->m_iPacketLength;
    bool bStream = SendsPacketsInFrames(m_iCarrier, m_bServerSide, this);
    uint32_t uiCopyBit = bStream ? SEND_COPY_STREAM : SEND_COPY_DATAGRAM;
    // Handed over when the packet wants to hear from the transport, or when blocks would be copied
    // for this carrier. The second case spares the copy, as the senders below copy only when they
    // are given no completion.
    bool bHandOver = pCompletion != nullptr &&
                     (pPacket->m_bNotifyAfterTransport || (m_uiSendCopyOptions & uiCopyBit) != 0);
    int iError = 0;
    int iResult = bStream ? SendBinaryPacketAsMessageEx(pBytes, iLength, bHandOver ? pCompletion : nullptr,
                                                        pPacket, &iError)
                          : SendPacketEx(pBytes, iLength, bHandOver ? pCompletion : nullptr, pPacket,
                                         bResetIdle, &iError);
    // Both senders answer the packet's own length for success, even when a trailing payload went
    // along.
    bool bSent = iResult == iLength;
    if (!bHandOver && pCompletion != nullptr)
    {
        // A failed send is reported as the failure it was, not as a send of 0 bytes.
        pCompletion->HandleDataTransport(pBytes, iResult, bSent ? 0 : (iError != 0 ? iError : esrSendFailed));
    }
    return bSent;
}

// True for the binary format on the datagram carrier. A packet stream also runs over datagrams but
// takes messages like a connection, so it is excluded.
bool CMessagingConnectionContext::SendsMessagesInDatagrams()
{
    return m_cfConnectionFormat == ecfTvxBin && m_iCarrier == emcDatagram && !HasPacketStream();
}

// Flags 0 give a raw packet even when there is a queue, and flags without a queue do as well; both
// together are needed for numbered fragments.
bool CMessagingConnectionContext::SendsMessagesAsRawPackets(uint32_t uiFlags)
{
    // As SendFormattedData and SendBinaryPacketFromXMLMessage choose: a message kept for resending
    // goes through the queue of numbered fragments instead.
    return SendsMessagesInDatagrams() && !(m_pQueuedMessages && uiFlags != 0);
}

// Answers the sender for callers that make several raw packets and send them in one go. Null tells
// them to use the single way, for instance when the peer's address is not free to be answered: the
// allowance is checked per datagram in SendPacketEx, which a batch does not pass through.
IPacketsSender* CMessagingConnectionContext::GetMessageBatchSender(uint32_t uiFlags,
                                                                   CStickyPtr<IPacketsSender>& Holder)
{
    Holder = nullptr;
    if (!SendsMessagesAsRawPackets(uiFlags) || !AnswersAddressFreely())
    {
        return nullptr;
    }
    return GetBatchSender(Holder);
}

IPacketsSender* CMessagingConnectionContext::GetBatchSender(CStickyPtr<IPacketsSender>& Holder)
{
    // Emptied first, so that after a null answer the holder does not keep a sender from an earlier
    // call.
    Holder = nullptr;
    // The conditions under which SendPacketWithHandler goes to SendPacketEx without a hand-over
    // or a copy, for a packet not watched past the transport.
    if (SendsPacketsInFrames(m_iCarrier, m_bServerSide, this) ||
        (m_uiSendCopyOptions & SEND_COPY_DATAGRAM) != 0)
    {
        return nullptr;
    }
    return GetPacketSender(Holder);
}

// The batch way does not pass SendPacketEx, so its datagrams are counted here under one lock.
// Overhead is added per datagram: three of 100 bytes count as 300 plus three times the overhead.
void CMessagingConnectionContext::CountDatagramsSent(const int* piBytes, int iCount)
{
    CMutualExclusionLock Lock(m_QueueLock);
    for (int i = 0; i < iCount; ++i)
    {
        ++m_iDatagramsSent;
        m_SentCounter.AddPacket(piBytes[i] + DATAGRAM_OVERHEAD_BYTES);
    }
}

// Without a completion the packet stays with the caller, who returns it to the pool after the
// call.
bool CMessagingConnectionContext::SendPacketFields(SBinaryPacketFields* pPacket, bool bResetIdle)
{
    TVX_STATE_SCOPE("MCC::SPF");
    return SendPacketWithHandler(pPacket, nullptr, bResetIdle);
}

int CMessagingConnectionContext::SendBinaryPacketAsMessage(const uint8_t* pbyData, int32_t iLength,
                                                           IDataTransportHandler* pCompletion,
                                                           ITrailingBuffersProvider* pTrailing)
{
    return SendBinaryPacketAsMessageEx(pbyData, iLength, pCompletion, pTrailing, nullptr);
}

// Packs a packet and its trailing buffers into one frame for the stream, FCM or external carrier.
// The answer is iLength, without the trailing bytes, when the frame was taken, otherwise 0 with
// the reason in piError.
int CMessagingConnectionContext::SendBinaryPacketAsMessageEx(const uint8_t* pbyData, int32_t iLength,
                                                             IDataTransportHandler* pCompletion,
                                                             ITrailingBuffersProvider* pTrailing,
                                                             int* piError)
{
    TVX_STATE_SCOPE("MCC::SBPAM");
    // Updated along the way so that a state report can tell where a send is stuck, for instance
    // waiting for the frame lock.
    const char* szStage = "initial";
    TVX_STATE_VARIABLE(szStage, tvx::esvtText);
    auto Fail = [&](int iCode) { return FailSend(pCompletion, pbyData, iCode, piError); };
    if (pbyData == nullptr || iLength < 0)
    {
        return Fail(esrSendFailed);
    }
    bool bFcm = m_iCarrier == emcFcm;
    CStickyPtr<IInternetConnection> Connection;
    if (!bFcm)
    {
        if (GetConnection(Connection) == nullptr)
        {
            szStage = "no-con";
            return Fail(esrNoConnection);
        }
        szStage = "status";
        if (Connection->GetConnectionState() != ecsOpen)
        {
            szStage = "not-open";
            return Fail(esrConnectionNotOpen);
        }
    }
    szStage = "extra buffers";
    struct SExtra
    {
        const uint8_t* m_pData;
        int32_t m_iLength;
    };
    SExtra aExtra[4];
    int iExtraCount = 0;
    int64_t iTotal = iLength;
    if (pTrailing != nullptr)
    {
        const uint8_t* pBuffer = nullptr;
        int32_t iBufferLength = 0;
        // Buffers are asked for from index 1 until the provider has no more. A fifth one, or one
        // with a length but no address, fails the send: leaving it out would deliver a damaged
        // packet.
        for (int i = 1; pTrailing->GetTrailingBuffer(i, &pBuffer, &iBufferLength); ++i)
        {
            if (iExtraCount == 4 || iBufferLength < 0 || (iBufferLength > 0 && pBuffer == nullptr))
            {
                return Fail(esrFrameAllocationFailed);
            }
            aExtra[iExtraCount++] = {pBuffer, iBufferLength};
            iTotal += iBufferLength;
        }
    }
    // The sum is kept in 64 bits so that it can be tested before it is narrowed to a frame length.
    if (iTotal + FRAME_HEADER_SIZE > INT32_MAX)
    {
        return Fail(esrFrameAllocationFailed);
    }
    int32_t iFrame = static_cast<int32_t>(iTotal) + FRAME_HEADER_SIZE;
    szStage = "queue check";
    if (!bFcm)
    {
        int iRoom = Connection->GetAvailableWriteQueueLength();
        // A negative room is not taken as a limit. A frame has to fit whole: with room for 1000
        // bytes a frame of 1001 is refused, since half a frame would spoil the stream for the
        // reader.
        if (iRoom >= 0 && iRoom < iFrame)
        {
            szStage = "full queue";
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Write queue not long enough",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"Rem-Queue-Length", iRoom);
                                   Record.AddIntParameter(L"Write-Length", iFrame);
                               });
            return Fail(esrWriteQueueTooShort);
        }
    }
    szStage = "lock temp buffer";
    SReceivedMessageBuffer& Main = m_aBuffers[0];
    // The frame block is shared by packet sends and stays locked until the frame has been handed
    // over.
    CMutualExclusionLock Lock(Main.m_FrameLock);
    szStage = "buffer size";
    uint8_t* pFrame = Main.m_FrameBlock.EnsureSize(iFrame);
    if (pFrame == nullptr)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Write output allocation failure",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Write-Length", iFrame); });
        return Fail(esrFrameAllocationFailed);
    }
    szStage = "build block";
    memcpy(pFrame, FRAME_MAGIC, sizeof(FRAME_MAGIC));
    // The length covers the packet and its trailing buffers, as the receiver sees them as one
    // payload.
    WriteUInt32LE(pFrame + 4, static_cast<uint32_t>(iTotal));
    uint8_t* pCursor = pFrame + FRAME_HEADER_SIZE;
    memcpy(pCursor, pbyData, static_cast<size_t>(iLength));
    pCursor += iLength;
    for (int i = 0; i < iExtraCount; ++i)
    {
        if (aExtra[i].m_iLength > 0)
        {
            memcpy(pCursor, aExtra[i].m_pData, static_cast<size_t>(aExtra[i].m_iLength));
            pCursor += aExtra[i].m_iLength;
        }
    }
    szStage = "send";
    bool bSent = false;
    bool bCompletionCalled = false;
    switch (m_cfConnectionFormat)
    {
        case ecfTvxBin:
            bSent = SendOnConnection(Connection.Get(), pFrame, iFrame, pCompletion);
            // SendOnConnection does not call the completion for a refused block, so the failure is
            // reported here, with the caller's own address.
            if (!bSent)
            {
                FailSend(pCompletion, pbyData, esrConnectionRefused, piError);
            }
            // Either reported just now or by the transport when the frame has left.
            bCompletionCalled = true;
            break;
        case ecfFcm:
        {
            CStickyPtr<IMessagingProtocolManagement> Manager;
            bSent = GetManager(Manager) != nullptr &&
                    Manager->EnqueueFCMDeviceMessage(m_FcmApplicationName.c_str(), m_FcmDeviceToken.c_str(),
                                                     pFrame + FRAME_HEADER_SIZE, iFrame - FRAME_HEADER_SIZE);
            break;
        }
        case ecfExternalMessaging:
            bSent = m_pExternalTransport != nullptr &&
                    m_pExternalTransport->SendExternalMessage(pFrame + FRAME_HEADER_SIZE,
                                                              iFrame - FRAME_HEADER_SIZE);
            break;
        default:
            // WebSocket frames come with the WebSocket conversation; no other format frames packets.
            if (m_cfConnectionFormat != ecfWebSocket)
            {
                return Fail(esrFormatCannotCarryPacket);
            }
            break;
    }
    szStage = "final";
    int iResult = bSent ? iLength : 0;
    if (!bSent && piError != nullptr && *piError == 0)
    {
        *piError = esrSendFailed;
    }
    // The queues of FCM and the external transport report nothing later, so the completion hears
    // the outcome now.
    if (!bCompletionCalled)
    {
        CompleteSend(pCompletion, pbyData, iResult, bSent ? 0 : esrSendFailed);
    }
    return iResult;
}

int CMessagingConnectionContext::SendPacket(const uint8_t* pbyData, int32_t iLength,
                                            IDataTransportHandler* pCompletion,
                                            ITrailingBuffersProvider* pTrailing, bool bResetIdle)
{
    return SendPacketEx(pbyData, iLength, pCompletion, pTrailing, bResetIdle, nullptr);
}

// Sends a packet and its trailing buffers as one datagram. The answer is iLength when the whole
// datagram left and less otherwise, so callers compare with the packet's own length and need not
// know of the trailing bytes.
int CMessagingConnectionContext::SendPacketEx(const uint8_t* pbyData, int32_t iLength,
                                              IDataTransportHandler* pCompletion,
                                              ITrailingBuffersProvider* pTrailing, bool bResetIdle,
                                              int* piError)
{
    TVX_STATE_SCOPE("MCC::SP");
    CStickyPtr<IPacketsSender> Sender;
    // The sender is referenced for the whole call, so DisconnectPacketSender on another thread
    // cannot destroy it under the send.
    if (GetPacketSender(Sender) == nullptr)
    {
        LogEpisodeFailure(m_pLogger, ellWarning, L"Packet sending failed - missing packet sender object!",
                          m_MissingSenderEpisode);
        return FailSend(pCompletion, pbyData, esrNoConnection, piError);
    }
    LogEpisodeEnd(m_pLogger, ellWarning, L"Packet sending failed - missing packet sender object!",
                  m_MissingSenderEpisode);
    // A payload kept outside the packet travels in the same datagram, behind the packet bytes.
    SDatagramParts Parts;
    int64_t iTotal = iLength;
    if (pTrailing != nullptr)
    {
        const uint8_t* pBuffer = nullptr;
        int32_t iBuffer = 0;
        for (int iIndex = 1; pTrailing->GetTrailingBuffer(iIndex, &pBuffer, &iBuffer); ++iIndex)
        {
            // A part that is malformed or finds no place in Parts fails the whole send; a datagram
            // with a piece missing is not sent.
            if (iBuffer < 0 || (pBuffer == nullptr && iBuffer > 0) || !Parts.Add(pBuffer, iBuffer))
            {
                return FailSend(pCompletion, pbyData, esrSendFailed, piError);
            }
            iTotal += iBuffer;
        }
    }
    if (iTotal > INT32_MAX)
    {
        return FailSend(pCompletion, pbyData, esrSendFailed, piError);
    }
    // The full size is asked for, trailing parts included. A datagram over the allowance is not
    // kept for later: it fails like any other send, and resending is up to the caller.
    if (!MayAnswerUnprovenAddress(iTotal))
    {
        LogEpisodeFailure(m_pLogger, ellInformation, L"Datagram held back for an address not proven yet",
                          m_UnprovenAddressEpisode,
                          [&](SLogRecord& Record)
                          {
                              Record.AddInt64Parameter(L"Received", m_iUnprovenBytesReceived.load());
                              Record.AddInt64Parameter(L"Sent", m_iUnprovenBytesSent.load());
                              AddAddressParameters(Record);
                          });
        return FailSend(pCompletion, pbyData, esrSendFailed, piError);
    }
    const uint8_t* pSend = pbyData;
    int32_t iSendLength = iLength;
    const SDatagramParts* pParts = Parts.m_iCount > 0 ? &Parts : nullptr;
    std::vector<uint8_t> Joined;
    if (iLength > 0 && pCompletion == nullptr && (m_uiSendCopyOptions & SEND_COPY_DATAGRAM) != 0)
    {
        if (pParts != nullptr)
        {
            // The copy must hold the whole datagram, so the parts join the packet bytes first.
            Joined.assign(pbyData, pbyData + iLength);
            for (int i = 0; i < Parts.m_iCount; ++i)
            {
                const uint8_t* pPart = static_cast<const uint8_t*>(Parts.m_apData[i]);
                Joined.insert(Joined.end(), pPart, pPart + Parts.m_aiLengths[i]);
            }
            // Joined lives until the end of this call, and BeginCopiedSend takes its copy from it
            // before that, so the pointer does not outlast the vector.
            pSend = Joined.data();
            iSendLength = static_cast<int32_t>(Joined.size());
            pParts = nullptr;
        }
        int32_t iCurrentSource;
        {
            // Read for the log record and an early way out; the binding test is made again inside
            // BeginCopiedSend, under the lock.
            CMutualExclusionLock Lock(m_QueueLock);
            iCurrentSource = m_iTransportSource;
        }
        if (iCurrentSource != etsNone || !BeginCopiedSend(etsDatagramCopy, pSend, iSendLength, &pSend))
        {
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Packet sending rejected - busy",
                               [&](SLogRecord& Record)
                               { Record.AddIntParameter(L"Current-Source", iCurrentSource); });
            if (piError != nullptr)
            {
                *piError = esrSendFailed;
            }
            // No completion is called, because this branch is entered without one.
            return 0;
        }
        // The context hears of the end of the copied send in HandleDataTransport and frees the
        // copy there.
        pCompletion = this;
    }
    int iSent = Sender->Send(pSend, iSendLength, pCompletion, pParts);
    // Compared with the total and not with iLength, as the trailing parts belong to the datagram.
    if (iSent == iTotal)
    {
        CountDatagramSent(iSent);
    }
    else if (piError != nullptr)
    {
        *piError = esrSendFailed;
    }
    // The idle count starts over whether or not the datagram left.
    if (bResetIdle)
    {
        m_iTicksSinceLastPacket = 0;
    }
    // Callers compare with the packet's own length: a datagram that left whole counts as it.
    if (iSent == iTotal)
    {
        return iLength;
    }
    // A datagram that left in part must not look like a success. With a packet of 100 bytes, 1000
    // trailing and 600 sent, the answer is 99 and not 100. A negative result passes through
    // unchanged.
    return std::min(iSent, iLength - 1 < 0 ? 0 : iLength - 1);
}

// Sends a packet from a scheduler task instead of the calling thread. True means scheduled. The
// packet is taken over in both cases: its completion hears the outcome, and the caller must not
// return it after a false answer either. The exception is a null packet, for which nothing
// happens.
bool CMessagingConnectionContext::SendSinglePacket(SBinaryPacketFields* pPacket, bool bResetIdle)
{
    TVX_STATE_SCOPE("MCC::SSP");
    if (pPacket == nullptr)
    {
        return false;
    }
    if (bResetIdle)
    {
        m_iTicksSinceLastPacket = 0;
    }
    {
        CMutualExclusionLock Lock(pPacket->GetLock());
        // One send is expected, so a single report completes the packet.
        pPacket->m_iPendingSends = 1;
    }
    // Held for the task and given back by its run, by its abort, or below when it cannot be
    // scheduled.
    AddRef();
    IScheduler* pScheduler = m_pScheduler;
    if (pScheduler == nullptr ||
        !pScheduler->Schedule(0, "send binary packet", &m_SendBinaryPacketTask, nullptr, nullptr,
                              reinterpret_cast<uintptr_t>(pPacket), bResetIdle ? 1 : 0))
    {
        // The failure report is the packet's last send, so it goes back to its pool.
        {
            CMutualExclusionLock Lock(pPacket->GetLock());
            pPacket->m_ppsPoolStatus = eppsSendOnce;
        }
        pPacket->HandleDataTransport(pPacket->m_pPacketStart, 0, esrCannotSchedule);
        Release();
        return false;
    }
    return true;
}

// The run for SendSinglePacket. The status is set just before the send, so that the one report
// that follows returns the packet to its pool. Release comes last, because it may destroy the
// context.
void CMessagingConnectionContext::SendBinaryPacketTask(IScheduler*, uintptr_t uiPacket, uintptr_t uiResetIdle,
                                                       bool*)
{
    TVX_STATE_SCOPE("MCC::TTSBP");
    SBinaryPacketFields* pPacket = reinterpret_cast<SBinaryPacketFields*>(uiPacket);
    {
        CMutualExclusionLock Lock(pPacket->GetLock());
        pPacket->m_ppsPoolStatus = eppsSendOnce;
    }
    SendPacketWithHandler(pPacket, pPacket, uiResetIdle != 0);
    Release();
}

void CMessagingConnectionContext::AbortSendBinaryPacketTask(IScheduler*, uintptr_t uiPacket, uintptr_t)
{
    TVX_STATE_SCOPE("MCC::ASBP");
    // The send never happens: the packet's completion hears of it (its sender may hold a reference
    // for it) and the report, the packet's last send, gives it back to its pool.
    auto* pPacket = reinterpret_cast<SBinaryPacketFields*>(uiPacket);
    {
        CMutualExclusionLock Lock(pPacket->GetLock());
        pPacket->m_ppsPoolStatus = eppsSendOnce;
    }
    pPacket->HandleDataTransport(pPacket->m_pPacketStart, 0, esrNoConnection);
    Release();
}

// The completion of blocks the context sent under its own name: copied sends and the head of the
// message queue. m_iTransportSource tells which of them this report belongs to.
bool CMessagingConnectionContext::HandleDataTransport(const void*, int iLength, int iResult)
{
    {
        CMutualExclusionLock Lock(m_QueueLock);
        if (m_iTransportSource == etsQueueHead && m_pQueueHead != nullptr)
        {
            if (!m_pQueueHead->m_bInTransit)
            {
                LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Transport done without sending flag");
            }
            if (iResult != 0)
            {
                LogRecordIfEnabled(m_pLogger, ellWarning, L"Message transport result",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddIntParameter(L"Length", iLength);
                                       Record.AddIntParameter(L"Error", iResult);
                                   });
                // An attempt the transport could not carry out does not count against the
                // message's number of sends.
                --m_pQueueHead->m_iSendCount;
            }
            // Frees the head for its next fragment or a resend.
            m_pQueueHead->m_bInTransit = false;
        }
        else if (m_pQueueHead != nullptr && m_pQueueHead->m_bInTransit)
        {
            LogRecordIfEnabled(
                m_pLogger, ellWarning, L"Invalid message transport source while packet is sending",
                [&](SLogRecord& Record) { Record.AddIntParameter(L"Transport-Source", m_iTransportSource); });
        }
        // Opens the way for the next send that BeginCopiedSend would refuse while a source is set.
        m_iTransportSource = etsNone;
    }
    // Gives back the reference held for the transport. It stands outside the locked block because
    // it may be the last one, and the lock is a member of the context it would destroy.
    Release();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Queue measures

int CMessagingConnectionContext::GetCurrentWriteQueueLength()
{
    // Answers 0 without a connection, which looks the same as an empty queue.
    TVX_STATE_SCOPE("MCC::GCWQL");
    CMutualExclusionLock Lock(m_ConnectionLock);
    return m_pConnection != nullptr ? m_pConnection->GetCurrentWriteQueueLength() : 0;
}

int CMessagingConnectionContext::GetAvailableWriteQueueLength()
{
    // Here 0 without a connection reads as no room, so a caller that waits for room holds back.
    CMutualExclusionLock Lock(m_ConnectionLock);
    return m_pConnection != nullptr ? m_pConnection->GetAvailableWriteQueueLength() : 0;
}

uint64_t CMessagingConnectionContext::GetOldestQueuedDataTime()
{
    TVX_STATE_SCOPE("MCC::GOQDT");
    CMutualExclusionLock Lock(m_ConnectionLock);
    return m_pConnection != nullptr ? m_pConnection->GetOldestQueuedDataTime() : 0;
}

// The filled part of the write queue, from 0 to 1, or -1 when there is no meaningful figure. A
// queue of 1000 bytes with 250 free gives 0.75.
double CMessagingConnectionContext::GetQueueSaturation()
{
    TVX_STATE_SCOPE("MCC::GQSat");
    CMutualExclusionLock Lock(m_ConnectionLock);
    // A conversation that sends datagrams without a packet stream has no write queue to measure,
    // even if it has a connection.
    if (m_pConnection == nullptr || (m_iCarrier != emcStream && m_pPacketStream == nullptr))
    {
        return -1.0;
    }
    int iMaximum = m_pConnection->GetMaximumWriteQueueLength();
    int iAvailable = m_pConnection->GetAvailableWriteQueueLength();
    // Keeps the division away from 0 and the result between 0 and 1, whatever a connection answers
    // for a queue without limit.
    if (iMaximum <= 0 || iAvailable < 0 || iAvailable > iMaximum)
    {
        return -1.0;
    }
    return static_cast<double>(iMaximum - iAvailable) / iMaximum;
}

// The source depends on the link: a packet stream measures the time itself, a plain connection
// gives 0 as nothing is measured, and a datagram conversation uses its resend tick.
int64_t CMessagingConnectionContext::GetLastRoundTripTime()
{
    TVX_STATE_SCOPE("MCC::GLRTT");
    CMutualExclusionLock Lock(m_ConnectionLock);
    if (m_pPacketStream != nullptr)
    {
        return static_cast<int64_t>(m_pPacketStream->GetLastRoundTripTime());
    }
    return m_pConnection != nullptr ? 0 : m_iResendTick;
}

// Tells whether file blocks may be sent now without crowding out other traffic. FCM has no queue
// here and is free at all times. A side in its near-disconnection state holds them back, as do
// waiting device announcements.
bool CMessagingConnectionContext::IsAvailableForFileData()
{
    TVX_STATE_SCOPE("MCC::IAFFD");
    if (m_iCarrier == emcFcm)
    {
        return true;
    }
    if (m_iNearStateTcp != 0 || m_iNearStateUdp != 0)
    {
        return false;
    }
    // The connection's room, when there is a connection; the datagram queue's otherwise. Each lock
    // is taken once: this runs for every monitor of every media frame.
    int iConnectionRoom = 0;
    bool bConnection = false;
    {
        CMutualExclusionLock Lock(m_ConnectionLock);
        if (m_pConnection != nullptr)
        {
            bConnection = true;
            iConnectionRoom = m_pConnection->GetAvailableWriteQueueLength();
        }
    }
    // Taken after m_ConnectionLock was given up, so the two locks are not held together and no
    // order between them arises.
    CMutualExclusionLock Lock(m_QueueLock);
    // Device announcements go first: file blocks would take the room they wait for.
    if (!m_PendingDevices.empty())
    {
        return false;
    }
    if (bConnection)
    {
        // The room has to be above the limit: 3299 bytes free still wait, 3300 do not.
        return iConnectionRoom > FILE_DATA_MINIMUM_ROOM;
    }
    // Without a queue of numbered messages there are no records to save, so datagram conversations
    // of that kind are not held back.
    return !m_pQueuedMessages || m_pQueuedMessages->GetFreeCount() >= FILE_DATA_MINIMUM_FREE_RECORDS;
}

} // namespace tvx
