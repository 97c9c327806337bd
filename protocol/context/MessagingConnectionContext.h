// CMessagingConnectionContext: one conversation of the messaging engine with one peer. It owns the
// link objects of the conversation (connection, buffered reader, secure layers, datagram sender),
// detects an accepted peer's protocol from its first byte, runs the reader of that protocol
// (framed binary packets and XML messages, or XML text), hands what it reads to the protocol
// manager, and frames and sends what the manager gives it. It also hosts the web, streaming and
// tracker conversations (HTTP and RTSP, WebSocket, RTMP, tracker text), whose requests go to the
// manager's web front end; without one those conversations end as soon as they are detected.
//
// Contract: always made as AutoDeleteThreadObjectImpl<CMessagingConnectionContext> with a count
// of 0; the creator takes the first reference. A frame whose declared payload is larger than
// MAX_FRAME_PAYLOAD_SIZE ends the conversation before anything is allocated for it. Every send
// that is given a completion handler calls it exactly once with 0 or one of the ESendResult
// codes, so a pool packet handed to a send always comes back to its pool once.
//
// Threads: Conversation and the readers run on the polling thread under the processing lock;
// senders may be called from any engine thread holding a reference; completions arrive from the
// transport. Lock order: processing lock, then the connection, sender and queue locks; the queue
// lock is released before a send is handed to a transport.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Connection.h"
#include "foundation/Lockable.h"
#include "foundation/LogEpisode.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusion.h"
#include "foundation/ScheduledTaskMethod.h"
#include "foundation/StickyPtr.h"
#include "foundation/Stopwatch.h"
#include "foundation/StreamInterfaces.h"
#include "protocol/context/ReceivedMessageBuffer.h"
#include "protocol/context/SocialNetwork1Parameters.h"
#include "protocol/conversations/WebConversationHost.h"
#include "protocol/conversations/WebTimeouts.h"
#include "records/DeviceEnumerations.h"
#include "records/RecordingsList.h"
#include "transport/AddressResolutionHandler.h"
#include "transport/TrafficCounter.h"

namespace tvx
{

class CBiPacketStream;
class CBufferedConnectionReader;
class CHostAddressResolution;
class CMonitorIdentification;
class CSafeStreamBuffer;
class IContextChannel;
class IConnectionProbe;
class IConnectionsSet;
class IFileUploadAgent;
class IHasPreferredConnectionContext;
class CHttpConversation;
class CQueuedMessagesPool;
class CRtmpConversation;
class CTrackerConversation;
class CWebSocketConversation;
class IInternetConnection;
class ILogger;
class IMessagingProtocolManagement;
class INetworkConnectionsProvider;
class IPacketsSender;
class IScheduler;
class ISecureConnectionLayer;
class IWebFrontEndHandlers;
class ITrailingBuffersProvider;
class IXMLAble;
struct SBinaryPacketFields;
struct SLogRecord;
struct SMaintenanceMessage;
struct SQueuedMessage;

// The context's number for commands that name it.
class INetworkCommandContext
{
public:
    virtual int GetCommandContextId() = 0;

protected:
    virtual ~INetworkCommandContext() = default;
};

// Sends a byte buffer through a transport outside the engine (format 13).
class IExternalMessagingTransport
{
public:
    virtual bool SendExternalMessage(const uint8_t* pbyData, int32_t iLength) = 0;

protected:
    virtual ~IExternalMessagingTransport() = default;
};

enum EConnectionFormat : int32_t
{
    ecfUnknown = 0,
    ecfTvxXml = 1,
    ecfTvxBin = 2,
    ecfRtmp = 3,
    ecfHttp = 4,
    ecfRtsp = 5,
    ecfWebRequest1 = 6,
    ecfGpHero4 = 7,
    ecfTrackerUdp = 8,
    ecfTrackerTcp = 9,
    ecfMohoc = 10,
    ecfWebSocket = 11,
    ecfFcm = 12,
    ecfExternalMessaging = 13,
    ecfOnvif = 14,
    ecfZq41 = 15,
};

// The name of a format in status pages and logs; "?" outside the table.
const char* GetConnectionFormatName(int32_t iFormat);

enum EMessageCarrier : int32_t
{
    emcNone = 0,
    emcDatagram = 1,
    emcMixed = 2,
    emcStream = 3,
    emcFcm = 4,
};

// What a peer says of itself in its "Node Attributes".
struct SPeerCapabilities
{
    std::wstring m_ApplicationName;
    std::wstring m_ProductName;
    int32_t m_iApplicationType = 0;
    int32_t m_iVersionNumber = 0;
    EPlatform m_eplPlatform = eplUndefined;
    bool m_bCanUpgradeSoftware = false;
    bool m_bUsesLocalAddresses = false;
    bool m_bSplitMessagePackets = false;
    // The peer's version text ("7.1.0.0").
    std::wstring m_Version;
    // What the peer says of its storage in its "Ready".
    bool m_bHasRecordableStorage = false;
    bool m_bHasDownloadsFolder = false;
};

enum EReadState : int32_t
{
    ersIdle = 0,
    ersSeekHeader = 1,
    ersReadHeader = 2,
    ersReadPayload = 3,
    ersDispatch = 4,
    ersReadXmlText = 5,
};

// Results of GetReadContinuation.
enum EReadContinuation : int
{
    ercReadOn = 1,
    ercStopTrue = 2,
    ercStopFalse = 3,
};

// Completion codes of sends beside 0.
enum ESendResult : int
{
    esrFormatCannotCarryPacket = -784,
    esrConnectionNotOpen = -785,
    esrCannotSchedule = -786,
    esrWriteQueueTooShort = -789,
    esrFrameAllocationFailed = -790,
    esrConnectionRefused = -793,
    esrNoConnection = -798,
    esrSendFailed = -800,
};

// Bits of the send-copy option word.
constexpr uint32_t SEND_COPY_STREAM = 0x01;
constexpr uint32_t SEND_COPY_DATAGRAM = 0x02;
constexpr uint32_t SEND_QUEUED_BY_REFERENCE = 0x10;

// In-flight transport sources.
enum ETransportSource : int32_t
{
    etsNone = 0,
    etsQueueHead = 1,
    etsStreamCopy = 2,
    etsDatagramCopy = 3,
};

// The four bytes in front of every frame of a "TVX Bin" conversation, and the frame header size.
constexpr uint8_t FRAME_MAGIC[4] = {0x01, 0x2A, 0x53, 0xE8};
constexpr int32_t FRAME_HEADER_SIZE = 8;
// The largest frame payload accepted from a peer. Real frames (file blocks, configuration
// messages, compressed message batches) stay well below it.
constexpr uint32_t MAX_FRAME_PAYLOAD_SIZE = 16 * 1024 * 1024;
// The largest XML message of a text conversation.
constexpr int32_t MAX_XML_TEXT_MESSAGE_SIZE = 1024 * 1024;
// The buffer of every context reader.
constexpr uint32_t CONTEXT_READER_BUFFER_SIZE = 131072;
// Room an XML message may grow by when compressed.
constexpr int32_t COMPRESSION_MARGIN = 100;
// Bytes counted per TCP read and send for the TCP/IP headers, and per datagram for UDP/IP.
constexpr int32_t TCP_OVERHEAD_BYTES = 40;
constexpr int32_t DATAGRAM_OVERHEAD_BYTES = 28;

class CMessagingConnectionContext : public ILink,
                                    public INetworkCommandContext,
                                    public IDataTransportHandler,
                                    public IAddressResolutionHandler,
                                    public virtual ILockableSticky,
                                    public IWebConversationHost
{
public:
    CMessagingConnectionContext();
    ~CMessagingConnectionContext() override;
    CMessagingConnectionContext(const CMessagingConnectionContext&) = delete;
    CMessagingConnectionContext& operator=(const CMessagingConnectionContext&) = delete;

    // Set-up of the links: the manager (a reference is taken) and the logger. The start operations
    // below set a conversation up whole.
    void SetProtocolManager(IMessagingProtocolManagement* pManager);
    void SetLogger(ILogger* pLogger);
    void SetPacketSender(IPacketsSender* pSender);
    // A datagram sender is set: the conversation's packets can travel as plain datagrams.
    bool HasPacketSender();
    void SetExternalTransport(IExternalMessagingTransport* pTransport) { m_pExternalTransport = pTransport; }
    void SetFcmTarget(const std::string& ApplicationName, const std::string& DeviceToken);
    void SetConnectionFormat(int32_t iFormat) override { m_cfConnectionFormat = iFormat; }
    void SetMessageCarrier(int32_t iCarrier)
    {
        m_iCarrier = iCarrier;
        NoteSendRouteChange();
    }
    void SetSendCopyOptions(uint32_t uiOptions)
    {
        m_uiSendCopyOptions = uiOptions;
        NoteSendRouteChange();
    }
    void SetBlockingRead(bool bBlocking) { m_bBlockingRead = bBlocking; }
    void SetCommandContextId(int iId) { m_iCommandContextId = iId; }
    // The set that files this context by its datagram port (null when it is in none): told when the
    // port changes, so that its datagrams are still found. Set and cleared by the set alone.
    void SetOwningSet(IConnectionsSet* pSet) { m_pOwningSet.store(pSet); }
    void LeaveOwningSet(IConnectionsSet* pSet) { m_pOwningSet.compare_exchange_strong(pSet, nullptr); }
    // Creates the queued-message pool of a datagram conversation (replacing an older one).
    void CreateQueuedMessagesPool();

    // Life cycle and detection.
    bool Conversation();
    // The current connection, also held (with a reference) in Holder; null without one.
    IInternetConnection* GetConnection(CStickyPtr<IInternetConnection>& Holder);
    bool IsOwnConnection(IConnection* pConnection);
    bool ReportConnectionStatus(bool bConnected) override;
    void ReleaseResources();
    void DisconnectReliableConnection();
    void DisconnectPacketSender();
    void GetProtocolDisplayName(std::string& Name);
    void GetSecurityName(std::string& Name);
    CMutualExclusion& GetProcessingLock() { return m_ProcessingLock; }

    // Readers.
    bool ReadBinaryConversation();
    bool ReadXmlConversation();
    void ProcessDataBlock(SReceivedMessageBuffer* pBuffer);
    int GetReadContinuation();
    // The binary attachment behind the XML text of the message being handled: only bytes that
    // belong to this message, and never part of an attachment. On an XML text conversation an
    // attachment that has not all arrived gives 0 now, and the message is handled once more when
    // it has (up to MAX_FRAME_PAYLOAD_SIZE; the receive time-out ends a peer that stops halfway).
    int ReadAvailableData(SReceivedMessageBuffer* pBuffer, void* pDestination, int32_t iRequest);

    // Dispatch.
    bool HandleXmlMessage(SReceivedMessageBuffer* pBuffer);
    XmlElement GetMessageElement(SReceivedMessageBuffer* pBuffer) { return pBuffer->m_CurrentElement; }
    const std::string& GetMessageText(SReceivedMessageBuffer* pBuffer)
    {
        return pBuffer->m_CurrentMessageText;
    }
    bool HandleExternalXmlMessage(const uint8_t* pbyData, int32_t iLength);
    bool HandleExternalCompressedMessage(const uint8_t* pbyData, int32_t iLength);
    SReceivedMessageBuffer* GetMainBuffer() { return &m_aBuffers[0]; }
    SReceivedMessageBuffer* GetSecondBuffer() { return &m_aBuffers[1]; }

    // Sending.
    bool SendXmlMessage(IXMLAble& Record, uint32_t uiFlags);
    bool SendXmlTextMessages(const std::vector<std::string>& Texts, uint32_t uiFlags);
    bool SendFormattedData(const uint8_t* pbyData, int32_t iLength, IDataTransportHandler* pCompletion,
                           uint32_t uiFlags);
    // While a guest's stream buffer is set and holds bytes, the data queues behind them (see
    // SetStreamBuffer); otherwise it goes to the connection.
    bool SendRawMessage(const uint8_t* pbyData, int32_t iLength, IDataTransportHandler* pCompletion) override;
    // Straight to the connection, past the stream buffer: for the stream buffer's own reader.
    bool SendPastStreamBuffer(const uint8_t* pbyData, int32_t iLength);
    bool SendOnConnection(IConnection* pConnection, const uint8_t* pbyData, int32_t iLength,
                          IDataTransportHandler* pCompletion);
    bool SendBinaryStreamFromXMLMessage(const uint8_t* pbyData, int32_t iLength,
                                        IDataTransportHandler* pCompletion);
    bool SendBinaryPacketFromXMLMessage(const uint8_t* pbyData, int32_t iLength,
                                        IDataTransportHandler* pCompletion, uint32_t uiFlags);
    bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pCompletion,
                               bool bResetIdle);
    bool SendPacketFields(SBinaryPacketFields* pPacket, bool bResetIdle);
    // The sender through which SendPacketWithHandler would send the packet as one plain datagram,
    // with nothing handed over to the transport and no copy, or null. A caller that sends it
    // itself (in a batch with other conversations' datagrams) counts each whole datagram with
    // CountDatagramsSent and completes the packet as SendPacketWithHandler does.
    // The packet must not be watched past the transport (m_bNotifyAfterTransport): such a packet
    // is always handed over.
    IPacketsSender* GetBatchSender(CStickyPtr<IPacketsSender>& Holder);
    // Moves on whenever what GetEffectiveContext and GetBatchSender answer may have changed (the
    // carrier, the copy options, the sender, the packet stream, the owner of several paths); an
    // answer read after a version holds while the version stays. Lock-free.
    uint64_t GetSendRouteVersion() const { return m_uiSendRouteVersion.load(std::memory_order_acquire); }
    // An owner of several paths chooses the path of each send (GetEffectiveContext).
    bool HasPreferredContextHandler();
    // Whether SendFormattedData with these flags sends a message as a raw-message packet in one
    // plain datagram (the packet session over UDP, for a message not kept for resending).
    bool SendsMessagesAsRawPackets(uint32_t uiFlags);
    // Whether SendFormattedData sends messages as packets in datagrams (the packet session over UDP).
    bool SendsMessagesInDatagrams();
    // The message as SendFormattedData sends it then: compressed into a raw-message packet of the
    // manager's pool with no send pending on it (the caller sets the sends and its pool status), or
    // null after a logged failure. The packet holds its own copy of the bytes.
    SBinaryPacketFields* MakeRawMessagePacket(const uint8_t* pbyData, int32_t iLength);
    // The sender through which SendFormattedData with these flags would send a packet made by
    // MakeRawMessagePacket (of any conversation: the bytes depend on the message only) as GetBatchSender
    // tells for a data packet, or null, also while the peer's address still limits what it is sent.
    // A caller that sends it itself counts and completes it as GetBatchSender's caller does.
    IPacketsSender* GetMessageBatchSender(uint32_t uiFlags, CStickyPtr<IPacketsSender>& Holder);
    void CountDatagramSent(int iBytes) { CountDatagramsSent(&iBytes, 1); }
    // iCount datagrams that left, of piBytes[i] bytes each.
    void CountDatagramsSent(const int* piBytes, int iCount);
    // Sends the packet from the conversation's scheduler. Its completion always hears once: after
    // the send, at once when it cannot be scheduled, or when the conversation ends first.
    bool SendSinglePacket(SBinaryPacketFields* pPacket, bool bResetIdle);
    int SendBinaryPacketAsMessage(const uint8_t* pbyData, int32_t iLength, IDataTransportHandler* pCompletion,
                                  ITrailingBuffersProvider* pTrailing);
    int SendPacket(const uint8_t* pbyData, int32_t iLength, IDataTransportHandler* pCompletion,
                   ITrailingBuffersProvider* pTrailing, bool bResetIdle);

    // Queue measures.
    int GetAvailableWriteQueueLength();
    uint64_t GetOldestQueuedDataTime();
    double GetQueueSaturation();
    int64_t GetLastRoundTripTime();
    bool IsAvailableForFileData();

    // IDisconnectable, ILink
    void Disconnect() override;
    // IWebConversationHost: the conversation ends once the send queue is empty (at once, on
    // FinishEndAfterSending or at the next upkeep pass).
    void EndAfterSending() override;
    // Sends more of a held HTTP response, then ends the conversation when EndAfterSending was asked
    // for and nothing is left to send; the connection's writable event and the upkeep call it.
    // True when it ended.
    bool FinishEndAfterSending();
    // IWebConversationHost: holds the connection's input while a response is still going out (a
    // held HTTP response or an upload agent's body); false, and nothing held, when none is.
    bool HoldInputWhileResponding() override;
    bool IsResponding() override;
    // Reads the input that waited for a response once that response has gone; the connection's
    // writable event calls it on the polling thread, under the processing lock.
    void ReadOnAfterResponse();
    // The time-outs of web, streaming and tracker conversations in the server role.
    void SetWebTimeouts(const SWebTimeouts& Timeouts) { m_WebTimeouts = Timeouts; }
    const SWebTimeouts& GetWebTimeouts() const { return m_WebTimeouts; }
    int GetCurrentWriteQueueLength() override;
    // INetworkCommandContext, IWebConversationHost
    int GetCommandContextId() override { return m_iCommandContextId; }
    // EWebTimeout of the web, streaming or tracker conversation (ewtNone for the others).
    int32_t GetWebTimeoutKind();
    // Ends a server-side web conversation whose time-out ran out; true when it ended.
    bool CheckWebTimeout();
    // IDataTransportHandler
    bool HandleDataTransport(const void* pBlock, int iLength, int iResult) override;
    // IAddressResolutionHandler: the answer of the context's resolver for its TCP or datagram target.
    void HandleAddressResolution(const char* szAddress, const uint32_t* puiAddress) override;

    // Accessors.
    int32_t GetConnectionFormat() const { return m_cfConnectionFormat; }
    int32_t GetReadState() const { return m_etvxReadState; }
    int32_t GetMessageCarrier() const { return m_iCarrier; }
    int32_t GetTransportProtocol() const { return m_iTransportProtocol; }
    void SetTransportProtocol(int32_t iProtocol);
    bool IsServerSide() const { return m_bServerSide; }
    bool IsActive() const { return m_bActive; }
    bool IsBinaryFormat() const { return m_cfConnectionFormat <= ecfTvxBin; }
    bool IsFeatureFlagClear() const { return (m_uiSendCopyOptions & SEND_QUEUED_BY_REFERENCE) == 0; }
    void SetStateListener(IConnectionProbe* pListener);
    void SetRemoteAddress(const std::string& Address, int iPort)
    {
        m_RemoteAddress = Address;
        m_iRemotePort = iPort;
    }
    CQueuedMessagesPool* GetQueuedMessagesPool() { return m_pQueuedMessages.get(); }
    int32_t GetTransportSource() const { return m_iTransportSource; }
    const SMessageRing& GetSentRing() const { return m_SentRing; }
    TrafficCounter& GetReceivedCounter() { return m_ReceivedCounter; }
    TrafficCounter& GetSentCounter() { return m_SentCounter; }
    // Frames dropped because their declared payload passed the limit.
    int32_t GetOversizedFrames() const { return m_iOversizedFrames; }
    int32_t GetTcpReceiveIdleTicks() const { return m_iTcpReceiveIdleTicks; }
    // Seconds since the peer was last heard, over TCP or UDP, whichever came later.
    int32_t GetIdleSeconds() const
    {
        return std::min<int32_t>(m_iTcpReceiveIdleTicks, m_iUdpReceiveIdleTicks.load());
    }
    void LeaveNearDisconnectionTcp() override;

    // IWebConversationHost: the web, streaming and tracker conversations of this context.
    CBufferedConnectionReader* GetWebReader() override { return m_pReader; }
    void CountHttpBytesReceived(int64_t iBytes) override;
    int32_t GetConnectionFormat() override { return m_cfConnectionFormat; }
    bool IsServerSide() override { return m_bServerSide; }
    ILogger* GetWebLogger() override { return m_pLogger; }
    void AddConnectionInfoToLog(SLogRecord& Record) override;
    std::string GetPeerAddressText() override { return m_RemoteAddress; }
    int GetPeerPort() override { return m_iRemotePort; }
    // Contexts that serve web peers have no configured target; the peer's address names it.
    std::string GetTargetHostName() override { return m_RemoteAddress; }
    // The social-network parameters of a "Web Req 1" connection (0 when none).
    uintptr_t GetWebRequestParameter() override
    {
        return reinterpret_cast<uintptr_t>(m_pSocialNetwork.get());
    }
    INetworkConnectionsProvider* GetConnectionsProvider() override { return m_pProvider; }
    IWebFrontEndHandlers* GetWebHandlers() override;
    CHttpConversation* GetHttpConversation() override { return m_pHttp.get(); }
    CWebSocketConversation* GetWebSocketConversation() override { return m_pWebSocket.get(); }
    CRtmpConversation* GetRtmpConversation() override { return m_pRtmp.get(); }
    CTrackerConversation* GetTrackerConversation() { return m_pTracker.get(); }

    // ---- Datagram message reliability, pings and keep-alive packets
    // (MessagingConnectionContextDatagram.cpp)
    bool SendQueuedPacket();
    bool ScheduleQueuedPacketSend();
    bool HandleCompressedMessagePacket(SBinaryPacketFields* pPacket);
    bool SendAckPacket();
    bool ScheduleAckPacket();
    bool Ping();
    bool HandlePing(uint32_t uiToken);
    bool HandlePong(uint32_t uiToken);
    bool SendKeepAlivePacket();
    void ResendQueuedPackets();
    bool MatchAndCountDatagram(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                               const char* szLocalAddress, const char* szAddress, int iPort, int iBytes);
    // An accepted plain UDP session answers an address that has not proven itself (by acknowledging
    // a message of ours, whose serials start at a random number) with at most
    // UNPROVEN_ANSWER_FACTOR times the bytes it received from it; what would pass that is held back
    // (a queued message waits for its next resend). The first datagram of a session, which the
    // set did not count, is credited here; a session nothing was credited to is not bound.
    static constexpr int64_t UNPROVEN_ANSWER_FACTOR = 3;
    void CreditDatagramReceived(int iBytes);
    bool IsAddressProven() const { return m_bAddressProven.load(); }
    int64_t GetUnprovenBytesSent() const { return m_iUnprovenBytesSent.load(); }
    void SetFragmentingAllowed(bool bAllowed) { m_bFragmentingAllowed = bAllowed; }
    int32_t GetPingState() const { return m_iPingState; }
    int64_t GetResendTick() const { return m_iResendTick; }
    int32_t GetDatagramsSent() const { return m_iDatagramsSent; }
    int32_t GetDatagramsReceived() const { return m_iDatagramsReceived; }
    // Compressed bytes one reassembled datagram message may collect before it is dropped.
    static constexpr int32_t MAX_REASSEMBLED_MESSAGE_SIZE = 4 * 1024 * 1024;
    // Microseconds of the clock that times a fragment's round trip; tests run it virtually.
    virtual uint64_t ReadRoundTripClock();

    // ---- Connection upkeep (MessagingConnectionContextUpkeep.cpp)
    int ProcessConnection();
    void LeaveNearDisconnectionUdp();
    bool MaintainConnection();
    void HandleOutputReady();
    int SendPeerDeviceInfo();
    // 0: the peer has the device already; 3: it waits already; 2: queued now; 1: announced at once.
    int QueueDeviceToSend(uint32_t uiDeviceId);
    // Whether the peer was given the device's information on this conversation.
    bool IsDeviceAnnounced(uint32_t uiDeviceId);
    void MarkEndingAfterRedirection();
    void SetDisconnectionTime(int32_t iSeconds, bool bServerSide);
    // The peer's own wish: on an accepted conversation it applies only once the peer logged in
    // (or identified as a device), until then it is kept.
    void ChangeDisconnectionTime(int32_t iSeconds);
    // An accepted TVX conversation whose peer has neither logged in nor identified as a device
    // within this many seconds is ended by the upkeep (0: no deadline, the default).
    void SetLoginDeadline(int32_t iSeconds) { m_iLoginDeadline = iSeconds; }
    // A frame of an accepted TCP conversation that has been arriving for more than
    // FRAME_PROGRESS_GRACE_SECONDS must have brought this many bytes a second on average since its
    // first byte, or the upkeep ends the conversation (0: no minimum, the default).
    static constexpr int32_t FRAME_PROGRESS_GRACE_SECONDS = 10;
    void SetMinimumFrameRate(int32_t iBytesPerSecond) { m_iMinimumFrameRate = iBytesPerSecond; }
    // The peer logged in as a monitor or identified as a device: the deadline no longer applies
    // and a disconnection time the peer asked for takes effect.
    void MarkLoggedIn();
    bool IsLoggedIn() const { return m_bLoggedIn; }
    void AddConnectionDetailsToLog(SLogRecord& Record);
    // The beginning of each connection is logged; the ending once for each time the connection
    // was lost, however many connects fail after it, until one opens again. Ending tells whether the
    // connection had opened since the previous ending (a conversation that was running ended).
    void LogReliableConnectionBeginning();
    bool LogReliableConnectionEnding();
    void LogSessionBeginning(const wchar_t* wszText);
    // The agent that sends this conversation's HTTP response body (null when none). Letting go of
    // it, from any thread, has input that waited for the body read on (ReadOnAfterResponse).
    void SetUploadAgent(IFileUploadAgent* pAgent);
    IFileUploadAgent* GetUploadAgent() const { return m_pUploadAgent; }
    // The web routers count the conversation's HTTP requests: the new count (the first is 1).
    int32_t CountHttpRequest() { return ++m_iHttpRequests; }
    int32_t GetDisconnectionTime() const { return m_iDisconnectionTime; }
    int32_t GetNearDisconnectionLimit() const { return m_iNearDisconnectionLimit; }
    int32_t GetKeepAliveInterval() const { return m_iKeepAliveInterval; }
    int32_t GetKeepAliveIdle() const { return m_iKeepAliveIdle; }
    int32_t GetNearStateTcp() const { return m_iNearStateTcp; }
    int32_t GetNearStateUdp() const { return m_iNearStateUdp; }
    int32_t GetUdpReceiveIdleTicks() const { return m_iUdpReceiveIdleTicks; }
    int32_t GetReceiveIdleTicks() const;
    bool IsEnding() const { return m_bEnding; }

    // ---- Conversation start, reset, address resolution and datagram targets
    // (MessagingConnectionContextStart.cpp)
    void StartTcpClientProtocol(IMessagingProtocolManagement* pManager, IInternetConnection* pConnection,
                                bool bServerSide, const char* szHostName, const char* szAddress, int iPort,
                                bool bBlockingRead, ILogger* pLogger, INetworkConnectionsProvider* pProvider,
                                int32_t iFormat, bool bTls);
    void StartUdpClientProtocol(IMessagingProtocolManagement* pManager, bool bServerSide,
                                const char* szHostName, const char* szAddress, int iPort, ILogger* pLogger,
                                INetworkConnectionsProvider* pProvider, int32_t iFormat);
    void StartFcmClientProtocol(IMessagingProtocolManagement* pManager, ILogger* pLogger,
                                const char* szApplicationName, const char* szDeviceToken);
    // The stream is also returned with a reference in Holder when one is given.
    CBiPacketStream* StartPacketStream(CStickyPtr<CBiPacketStream>* pHolder = nullptr,
                                       bool bMayCreate = true);
    CBiPacketStream* StartSecurePacketStream(CStickyPtr<CBiPacketStream>* pHolder = nullptr);
    // Whether the link runs under TLS (a secure TCP link or a secure packet stream).
    bool IsLinkSecure();
    // The stream object StartPacketStream makes (count 0); tests give one on a clock of their own.
    virtual CBiPacketStream* CreatePacketStreamObject();
    // The current packet stream, also held in Holder; null without one.
    CBiPacketStream* GetPacketStream(CStickyPtr<CBiPacketStream>& Holder);
    bool HasPacketStream();
    void ResetConversation();
    bool ScheduleStartClientConversation();
    // A client whose connection (re)opened starts its conversation over: reset, the connection's
    // local address and port noted, the beginning logged, the first message scheduled and the
    // near-disconnection state left; takes the processing lock. The one start on an opening, with one
    // caller for each opening: the manager when the connection reports its opening to it (on
    // whichever thread sees it open, maybe inside the upkeep's Connect), the upkeep on the first pass
    // that finds the connection open when nobody hears of its opening (ProcessConnection). A packet
    // stream starts its own session. False when the first message could not be scheduled.
    bool RestartOnOpenConnection(IInternetConnection* pOpened);
    bool StartClientConversation();
    bool SendConnectionMessage();
    bool InitPacketSender(bool* pbOpened);
    CHostAddressResolution* GetResolver(CStickyPtr<CHostAddressResolution>& Holder);
    bool SendTokenPacket();
    bool SetDatagramTarget(const char* szAddress, int iPort, bool bMustMatch);
    void ResetTargetToConfigured();
    void SetInterfaceName(const wchar_t* wszName);
    void SetLocalAddressAndTcpPort(const char* szAddress, int iPort);
    void SetLocalAddressAndDatagramPort(const char* szAddress, int iPort);
    void SetLocalAddressText(const char* szAddress);
    // iPort is the datagram port, iTcpPort the TCP port; 0 matches nothing.
    bool MatchesTarget(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                       const char* szLocalAddress, const char* szAddress, int iPort, int iTcpPort = 0);
    void ResetSecureConnection();
    void SetRemoteToken(uint32_t uiToken) { m_uiRemoteToken = uiToken; }
    uint32_t GetRemoteToken() const { return m_uiRemoteToken; }
    void SetTokenAccepted(bool bAccepted) { m_bTokenAccepted = bAccepted; }
    bool IsTokenAccepted() const { return m_bTokenAccepted; }
    uint32_t GetConnectionToken() const { return m_uiConnectionToken; }
    // Tokens are unique among the live contexts of the process; the destructor gives it back.
    void ReleaseConnectionToken();
    const std::string& GetTcpHostName() const { return m_TcpHostName; }
    const std::string& GetTcpAddress() const { return m_TcpAddress; }
    const std::string& GetDatagramHostName() const { return m_DatagramHostName; }
    const std::string& GetDatagramAddress() const { return m_DatagramAddress; }
    const std::string& GetLocalAddressText() const { return m_LocalAddress; }
    const std::wstring& GetInterfaceName() const { return m_InterfaceName; }
    int32_t GetInterfaceOrder() const { return m_iInterfaceOrder; }
    void SetInterfaceOrder(int32_t iOrder) { m_iInterfaceOrder = iOrder; }
    int GetTcpPort() const { return m_iTcpPort; }
    int GetDatagramPort() const { return m_iDatagramPort; }
    int GetLocalDatagramPort() const { return m_iLocalDatagramPort; }
    int32_t GetReconnectionAttempts() const { return m_iReconnectionAttempts; }
    bool WasStartConnectionSent() const { return m_bStartConnectionSent; }
    INetworkConnectionsProvider* GetProvider() const { return m_pProvider; }
    // The byte the manager sets on contexts it opens towards a server (its main server).
    void SetServerConnection(bool bServerConnection) { m_bServerConnection = bServerConnection; }
    bool IsServerConnection() const { return m_bServerConnection; }

    // ---- Packet-stream packets (MessagingConnectionContextStream.cpp)
    // Takes over the packet: it goes back to its pool unless the stream keeps it.
    void HandleConnectionPacket(SBinaryPacketFields* pPacket, CStickyPtr<ISticky>* pPeerHolder);
    // The stream's session ended (a client with bRestart opens a new one), or the peer started a
    // new one.
    void EndPacketStreamSession(bool bRestart);
    void StartPacketStreamOver();

    // ---- Paths of a multi-path connection
    void SetPriority(int32_t iPriority) { m_iPriority = iPriority; }
    int32_t GetPriority() const { return m_iPriority; }
    bool IsConnected() const { return m_bConnected; }
    void SetPreferredContextHandler(IHasPreferredConnectionContext* pHandler);
    // The context a send should go through now: the preferred path's answer, else this context.
    CMessagingConnectionContext* GetEffectiveContext(CStickyPtr<CMessagingConnectionContext>& Holder);
    void SetMonitorIdentification(const CMonitorIdentification* pIdentification);
    const CMonitorIdentification* GetMonitorIdentification() const { return m_pMonitorIdentification.get(); }
    // What a "Web Req 1" connection asks its web service for; set before the connection starts.
    void SetSocialNetworkParameters(const SSocialNetwork1Parameters& Parameters)
    {
        m_pSocialNetwork = std::make_unique<SSocialNetwork1Parameters>(Parameters);
    }
    // Null when none was set.
    const SSocialNetwork1Parameters* GetSocialNetworkParameters() const { return m_pSocialNetwork.get(); }

    // ---- The peer, the attached channel and per-conversation values
    // (MessagingConnectionContextPeer.cpp)
    // From the peer's "Node Attributes": its identity texts and capabilities; a peer that splits
    // message packets takes datagram messages in fragments.
    void SetPeerCapabilities(const SMaintenanceMessage& Message);
    // From a "Media Recording Status" message: the peer's list of active recordings.
    void SetPeerFeatures(const SMaintenanceMessage& Message);
    // The storage flags of the peer's "Ready".
    void SetPeerStorageFlags(bool bHasRecordableStorage, bool bHasDownloadsFolder);
    // Keeps the old name when Name is empty.
    void SetPeerName(const std::wstring& Name);
    // The first non-zero level is kept; level 1 is the legacy peer.
    void SetPeerProtocolVersion(int32_t iLevel);
    std::wstring GetPeerName();
    SPeerCapabilities GetPeerCapabilities();
    SRecordingsList GetPeerRecordings();
    int32_t GetPeerProtocolVersion() const { return m_iPeerProtocolVersion; }
    // Accepted conversations pass unless restricted to secure links; those this engine opened pass
    // by the manager's secure-only setting.
    bool IsSecureEnough();
    void SetSecureOnly(bool bSecureOnly) { m_bSecureOnly = bSecureOnly; }
    void SetDeviceChannel(IContextChannel* pChannel);
    IContextChannel* GetDeviceChannel(CStickyPtr<IContextChannel>& Holder);
    bool DeviceChannelHasEntries();
    // The first non-empty of the target host name and address texts; false when all are empty.
    bool GetTargetName(std::string& Name);
    std::string GetRemoteAddressText() { return m_RemoteAddress; }
    std::string GetInterfaceNameText();
    // The peer's other addresses, handed on to peers that should connect to it directly; false
    // (and nothing kept) for an address longer than a host name or beyond MAX_NAME_ENTRIES.
    bool AddNameEntry(const std::wstring& Address, int32_t iPort);
    static constexpr size_t MAX_NAME_ENTRIES = 64;
    static constexpr size_t MAX_NAME_ENTRY_LENGTH = 255;
    void CopyNameEntriesToMessage(SMaintenanceMessage& Message);
    // The peer has been given the device's information by other means: it is not announced again.
    void AddDeviceId(uint32_t uiDeviceId);
    // The device went away: it is neither pending nor counted as announced any more.
    void RemoveDeviceId(uint32_t uiDeviceId);
    // The value kept under the key (made 0 when bCreate); null when missing and not bCreate.
    int32_t* SetContextValue(int32_t iKey, bool bCreate);
    bool IsFcmConnectionFor(const char* szApplicationName, const char* szDeviceToken);
    // Set when the peer reported "Ready"; file data waits for it.
    void SetReadyReceived(bool bReady) { m_bReadyReceived = bReady; }
    bool IsReadyReceived() const { return m_bReadyReceived; }
    // The handshake's "Send Features" each way: each mark answers whether the other one was
    // already there, in one step, so exactly one of the two sees both and sends the ready messages;
    // a repeated mark of either kind answers false.
    bool MarkFeaturesSent();
    bool MarkFeaturesReceived();
    bool WereFeaturesSent();
    bool WereFeaturesReceived();
    bool CanSendFileData();
    void MarkConfigurationReceived() { m_bConfigurationReceived = true; }
    bool IsConfigurationReceived() const { return m_bConfigurationReceived; }
    // "Enable Media Messages": while off, the device records of this conversation are ignored.
    void SetMediaMessagesEnabled(bool bEnabled) { m_bMediaMessagesEnabled.store(bEnabled); }
    bool AreMediaMessagesEnabled() const { return m_bMediaMessagesEnabled.load(); }
    // The system clock was set; nothing here depends on it.
    void HandleClockChange() {}
    // The guest's output buffer. While it holds bytes, SendRawMessage queues behind them under the
    // buffer's writers' lock (taken unless this thread holds it already), so that no send cuts into
    // a message the connection has taken only part of; the buffer's reader sends them on with
    // SendPastStreamBuffer. While it is set, a send that leaves at once is followed by no writable
    // report (see IInternetConnection).
    void SetStreamBuffer(CSafeStreamBuffer* pBuffer);
    // Access of the conversation's user to a device, as the manager rules.
    bool HasDeviceAccess(uint32_t uiDeviceId, int32_t iLevel);
    int32_t IsDeviceAllowed(uint32_t uiDeviceId);
    // The packet stream's counter when one runs, else the sent counter.
    TrafficCounter GetTrafficCounter();
    void ResetTrafficCounters();
    void CloseTrafficPeriods();
    // The web user of a web conversation; none is attached until the web front end logs one in.
    std::wstring GetWebUserName() { return std::wstring(); }
    std::wstring GetWebUserPassword() { return std::wstring(); }
    std::string GetWebSessionId() { return std::string(); }
    bool HasActiveWebUser() { return false; }

private:
    // Called after a change of what GetSendRouteVersion covers.
    void NoteSendRouteChange() { m_uiSendRouteVersion.fetch_add(1, std::memory_order_acq_rel); }
    // Holds or lets go of the connection's input; false when there is no connection.
    bool HoldConnectionInput(bool bHold);
    bool RunFormatReader();
    bool ReadUnsupportedConversation();
    bool RunWebReader(int32_t iFormat);
    bool CreateSecureLayer(bool bTls);
    void LogConnectionEvent(const char* szText);
    void AddAddressParameters(SLogRecord& Record);
    void LogWithAddresses(int iLevel, const wchar_t* wszText);
    void LogWithAddressesAndPort(const wchar_t* wszText, int32_t iPort, int iLevel = ellWarning);
    void LogReceivedMessage(const XmlElement& Element);
    void LogSentMessage(const char* pText, size_t uLength, bool bSent);
    void HandleFramePayload(IMessagingProtocolManagement* pManager, const uint8_t* pPayload);
    // The same as the public operations, with the manager reference the caller already holds.
    void ProcessDataBlockWith(SReceivedMessageBuffer* pBuffer, IMessagingProtocolManagement* pManager);
    bool HandleXmlMessageWith(SReceivedMessageBuffer* pBuffer, IMessagingProtocolManagement* pManager);
    // The attachment of the XML text message being handled, collected into the main text block.
    enum EAttachmentCollection : int
    {
        eacNone = 0,
        eacWaiting = 1,
        eacComplete = 2,
    };
    int CollectXmlTextAttachment();
    void EndXmlTextMessage();
    void RemovePendingTasks();
    void CompleteSend(IDataTransportHandler* pCompletion, const void* pData, int iLength, int iResult);
    // A send that failed before it reached a transport: the code goes to piError (when given) and to the
    // completion; the result is the 0 bytes sent.
    int FailSend(IDataTransportHandler* pCompletion, const void* pData, int iCode, int* piError);
    bool BeginCopiedSend(int32_t iSource, const uint8_t* pbyData, int32_t iLength, const uint8_t** ppCopy);
    void EndCopiedSend();
    IPacketsSender* GetPacketSender(CStickyPtr<IPacketsSender>& Holder);
    IMessagingProtocolManagement* GetManager(CStickyPtr<IMessagingProtocolManagement>& Holder);
    int SendBinaryPacketAsMessageEx(const uint8_t* pbyData, int32_t iLength,
                                    IDataTransportHandler* pCompletion, ITrailingBuffersProvider* pTrailing,
                                    int* piError);
    int SendPacketEx(const uint8_t* pbyData, int32_t iLength, IDataTransportHandler* pCompletion,
                     ITrailingBuffersProvider* pTrailing, bool bResetIdle, int* piError);
    bool SendCompressedPacket();
    void SendClosingMessagePacket();

    void SendBinaryPacketTask(IScheduler* pScheduler, uintptr_t uiPacket, uintptr_t uiResetIdle,
                              bool* pbAgain);
    void AbortSendBinaryPacketTask(IScheduler* pScheduler, uintptr_t uiPacket, uintptr_t uiResetIdle);

    // Tasks of the datagram reliability and of the conversation start.
    void SendQueuedPacketTask(IScheduler* pScheduler, uintptr_t uiUnused1, uintptr_t uiUnused2,
                              bool* pbAgain);
    void ResendQueuedMessageTask(IScheduler* pScheduler, uintptr_t uiUnused1, uintptr_t uiUnused2,
                                 bool* pbAgain);
    void SendAckPacketTask(IScheduler* pScheduler, uintptr_t uiUnused1, uintptr_t uiUnused2, bool* pbAgain);
    void StartClientConversationTask(IScheduler* pScheduler, uintptr_t uiUnused1, uintptr_t uiUnused2,
                                     bool* pbAgain);
    // Drops the reference a task took when it is removed unrun.
    void AbortReferencedTask(IScheduler* pScheduler, uintptr_t uiUnused1, uintptr_t uiUnused2);
    // Builds and sends a ping (25) or keep-alive (9, 11) packet carrying the next ping token.
    bool SendPingTokenPacket(uint32_t uiType);
    // One upkeep second of the frame being read (if any): true when it came slower than the minimum.
    bool IsFrameTooSlow();

    // What every send of a monitor's media reads (carrier and flags, the paths and their locks, the
    // free room of the datagram queue, the counts), kept together at the front: a frame sent to many
    // monitors meets each conversation cold, and each cache line more is a miss more per monitor.
    int32_t m_iCarrier = emcNone;
    bool m_bServerSide = false;
    // Set once the peer's "Ready" arrived (read without a lock).
    std::atomic<bool> m_bReadyReceived{false};
    uint32_t m_uiSendCopyOptions = 0;
    int32_t m_iNearStateTcp = 0;
    std::atomic<int32_t> m_iNearStateUdp{0};
    int32_t m_iDatagramsSent = 0;
    std::atomic<uint64_t> m_uiSendRouteVersion{0};
    CMutualExclusion m_ConnectionLock;
    CMutualExclusion m_SenderLock;
    CMutualExclusion m_QueueLock;
    IInternetConnection* m_pConnection = nullptr;
    IPacketsSender* m_pPacketSender = nullptr;
    CBiPacketStream* m_pPacketStream = nullptr;
    // Paths of a multi-path connection: the owner that chooses among them.
    IHasPreferredConnectionContext* m_pPreferredContext = nullptr;
    std::unique_ptr<CQueuedMessagesPool> m_pQueuedMessages;
    std::set<uint32_t> m_PendingDevices;
    TrafficCounter m_SentCounter;

    // Format and reading.
    int32_t m_cfConnectionFormat = ecfUnknown;
    int32_t m_etvxReadState = ersIdle;
    int32_t m_iTransportProtocol = etpAny;
    uint8_t m_abyHeader[FRAME_HEADER_SIZE] = {};
    int32_t m_iHeaderFill = 0;
    uint32_t m_uiPayloadLength = 0;
    SReceivedMessageBuffer m_aBuffers[2];
    // The attachment a handler asked for on an XML text conversation (0: none), and whether its
    // zero byte has been passed.
    int32_t m_iAttachmentLength = 0;
    bool m_bAttachmentStarted = false;
    SMessageRing m_SentRing;
    int32_t m_iOversizedFrames = 0;

    // Links.
    INetworkConnectionsProvider* m_pProvider = nullptr;
    ISecureConnectionLayer* m_pSecureSession = nullptr;
    IConnection* m_pSecureSessionInner = nullptr;
    CBufferedConnectionReader* m_pPlainReader = nullptr;
    ISecureConnectionLayer* m_pTlsSession = nullptr;
    IConnection* m_pTlsInner = nullptr;
    CBufferedConnectionReader* m_pReader = nullptr;
    IExternalMessagingTransport* m_pExternalTransport = nullptr;
    std::string m_FcmApplicationName;
    std::string m_FcmDeviceToken;

    // Owners and partners.
    IMessagingProtocolManagement* m_pmpmProtocol = nullptr;
    ILogger* m_pLogger = nullptr;
    IScheduler* m_pScheduler = nullptr;
    IConnectionProbe* m_pStateListener = nullptr;

    // Peer.
    std::string m_LocalAddress;
    int m_iLocalPort = 0;
    std::string m_RemoteAddress;
    int m_iRemotePort = 0;
    int m_iCommandContextId = 0;

    // Counters.
    std::atomic<int32_t> m_iTicksSinceLastSend{0};
    std::atomic<int32_t> m_iTicksSinceLastPacket{0};
    int32_t m_iTcpReceiveIdleTicks = 0;
    TrafficCounter m_ReceivedCounter;
    CStopwatch m_ConnectedTime;

    // Datagram message reliability.
    SQueuedMessage* m_pQueueHead = nullptr;
    SQueuedMessage* m_pQueueTail = nullptr;
    int64_t m_iQueuedBytes = 0;
    int32_t m_iTransportSource = etsNone;
    int64_t m_iResendTick = 1000000;
    uint32_t m_uiNextOutgoingSerial = 1;
    uint32_t m_uiLastReceivedSerial = 0;
    // The serials received last: a copy of any of them that arrives late is a repeat. The peer has
    // one fragment out at a time, so this covers many of its resend periods.
    static constexpr int RECENT_SERIALS = 128;
    uint32_t m_auiRecentSerials[RECENT_SERIALS] = {};
    int32_t m_iRecentSerialsNext = 0;
    int32_t m_iRecentSerialsCount = 0;

    // Flags.
    std::atomic<bool> m_bActive{true};
    bool m_bBlockingRead = false;
    std::atomic<bool> m_bOutputReady{false};
    bool m_bConnected = false;

    CScheduledTaskMethod<CMessagingConnectionContext> m_SendBinaryPacketTask;
    CScheduledTaskMethod<CMessagingConnectionContext> m_SendQueuedPacketTask;
    CScheduledTaskMethod<CMessagingConnectionContext> m_ResendQueuedMessageTask;
    CScheduledTaskMethod<CMessagingConnectionContext> m_SendAckTask;
    CScheduledTaskMethod<CMessagingConnectionContext> m_StartClientConversationTask;

    // Datagram message reliability (beside the queue fields above).
    int32_t m_iResendTickCounter = 0;
    bool m_bAckPending = false;
    uint64_t m_uiHeadSendTime = 0;
    // Compressed bytes of a fragmented message collected so far; -1 while the rest of a dropped
    // message is passed over.
    int32_t m_iCollectedLength = 0;
    bool m_bFragmentingAllowed = false;
    uint32_t m_uiPingTokenSent = 0;
    // When the last ping left (round-trip clock), 0 once answered or when the last token went out
    // in a keep-alive packet.
    uint64_t m_uiPingSendTime = 0;
    uint32_t m_uiPingTokenReceived = UINT32_MAX;
    int32_t m_iPingState = 0;
    int32_t m_iDatagramsReceived = 0;

    // Upkeep: limits in seconds, tick counters, states and device announcements.
    int32_t m_iLoginDeadline = 0;
    int32_t m_iTicksBeforeLogin = 0;
    int32_t m_iMinimumFrameRate = 0;
    // Seconds since the first byte of the frame being read.
    int32_t m_iFrameTicks = 0;
    int32_t m_iAskedDisconnectionTime = 0;
    bool m_bLoggedIn = false;
    int32_t m_iDisconnectionTime = 60;
    int32_t m_iNearDisconnectionLimit = 45;
    int32_t m_iKeepAliveInterval = 18;
    int32_t m_iKeepAliveIdle = 36;
    SWebTimeouts m_WebTimeouts;
    std::atomic<bool> m_bEndAfterSending{false};
    // Cleared by the datagram receive path, which runs without the processing lock.
    std::atomic<int32_t> m_iUdpReceiveIdleTicks{0};
    int32_t m_iEndingTicks = 0;
    bool m_bEnding = false;
    std::set<uint32_t> m_AnnouncedDevices;
    // Set by the polling thread, cleared by the agent's thread when its body ends.
    std::atomic<IFileUploadAgent*> m_pUploadAgent{nullptr};
    // Input waits for the response in flight (HoldInputWhileResponding).
    std::atomic<bool> m_bInputHeld{false};
    int32_t m_iHttpRequests = 0;
    // A client connect or reconnect that was still under way when it was made: the conversation
    // restarts on the first upkeep pass that finds the connection open.
    bool m_bRestartWhenOpen = false;
    // Whether the connection opened since its last ending, and whether that ending was logged.
    bool m_bConnectionBegun = false;
    bool m_bEndingLogged = false;

    // Targets of the conversation.
    std::string m_TcpHostName;
    std::string m_TcpAddress;
    std::string m_DatagramHostName;
    std::string m_DatagramAddress;
    std::wstring m_InterfaceName;
    int32_t m_iInterfaceOrder = 0;
    int m_iTcpPort = 0;
    int m_iLocalDatagramPort = 0;
    int m_iDatagramPort = 0;
    std::atomic<IConnectionsSet*> m_pOwningSet{nullptr};
    // The answer bound of an unproven address (see UNPROVEN_ANSWER_FACTOR).
    std::atomic<bool> m_bAddressProven{false};
    std::atomic<int64_t> m_iUnprovenBytesReceived{0};
    std::atomic<int64_t> m_iUnprovenBytesSent{0};
    bool MayAnswerUnprovenAddress(int64_t iBytes);
    // Whether any send may answer the peer's address, unproven or not (no count to keep).
    bool AnswersAddressFreely();
    // Sets the datagram port and, when it changed, tells the owning set.
    void SetDatagramPort(int iPort);
    uint32_t m_uiRemoteToken = 0;
    bool m_bTokenAccepted = false;
    uint32_t m_uiConnectionToken = 0;
    int32_t m_iReconnectionAttempts = 0;
    bool m_bStartConnectionSent = false;
    bool m_bServerConnection = false;
    CHostAddressResolution* m_pResolver = nullptr;

    // Paths of a multi-path connection.
    int32_t m_iPriority = -1;
    std::unique_ptr<CMonitorIdentification> m_pMonitorIdentification;
    std::unique_ptr<SSocialNetwork1Parameters> m_pSocialNetwork;

    // The web, streaming and tracker conversations; made with the context, used by its format.
    std::unique_ptr<CHttpConversation> m_pHttp;
    std::unique_ptr<CWebSocketConversation> m_pWebSocket;
    std::unique_ptr<CRtmpConversation> m_pRtmp;
    std::unique_ptr<CTrackerConversation> m_pTracker;

    // The peer, the attached channel and per-conversation values; the texts, lists and maps under
    // the peer lock, which is taken after every other lock and held around no call.
    CMutualExclusion m_PeerLock;
    std::wstring m_PeerName;
    SPeerCapabilities m_PeerCapabilities;
    SRecordingsList m_PeerRecordings;
    int32_t m_iPeerProtocolVersion = 0;
    bool m_bSecureOnly = false;
    // Guarded by m_PeerLock.
    bool m_bFeaturesSent = false;
    bool m_bFeaturesReceived = false;
    bool m_bConfigurationReceived = false;
    std::atomic<bool> m_bMediaMessagesEnabled{true};
    IContextChannel* m_pDeviceChannel = nullptr;
    CSafeStreamBuffer* m_pStreamBuffer = nullptr;
    // Whether m_pStreamBuffer is set, for sends that need no lock to learn that it is not.
    std::atomic<bool> m_bStreamBufferSet{false};
    std::set<std::pair<std::wstring, int32_t>> m_NameEntries;
    std::unique_ptr<std::map<int32_t, int32_t>> m_pContextValues;
    // Lets go of the channel, the stream buffer and the redirect handler when the conversation ends.
    void ReleasePeerResources();
    CSafeStreamBuffer* GetStreamBuffer(CStickyPtr<CSafeStreamBuffer>& Holder);

    CMutualExclusion m_ProcessingLock;
    CMutualExclusion m_ResolverLock;

    // Repeated failures written once per episode with their count (a full queue, a missing sender).
    CLogEpisode m_QueueFullEpisode;
    CLogEpisode m_MissingSenderEpisode;
    CLogEpisode m_UnprovenAddressEpisode;
};

} // namespace tvx
