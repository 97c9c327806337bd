// CBiPacketStream: an ordered, acknowledged byte stream over datagrams, so that a connection
// context can run its framed binary and XML protocol over UDP as over TCP.
//
// Contract: the stream is an IInternetConnection. Send cuts a write into Data packets of at most
// FrameSize() payload bytes, numbers them, keeps them until the peer acknowledges them and resends them
// on a timer smoothed from the measured round trips (with exponential back-off), and resends at
// once a packet that later packets overtook; a write is queued whole or refused whole (0). Nothing
// is sent at or beyond the lowest unacknowledged number plus the peer's window, which the peer's
// receiver would drop, and no more packets fly unacknowledged than the in-flight threshold: three
// quarters of the starting window (the map size) at first, then IN_FLIGHT_BDP_GAIN times the
// measured bandwidth-delay product, never beyond three quarters of the smaller announced window,
// nor, once a burst of loss came with a full queue, or loss with a queue standing on the path,
// beyond the in-flight ceiling (CStreamInFlightCeiling, one step a rate sample), whose cuts slow
// the pacing rate alike, nor, while a probe of the path's smallest round trip holds
// (CStreamMinRoundTrip: a minimum not measured again for 10 s expires, the session's first 2 s
// after it was measured), beyond a few packets.
// Receive hands out the received payloads strictly in packet-number order. The client role starts
// a session with Client Start packets every 2 s until the peer's Server Start arrives; the server
// role (the default) answers a Client Start with a Server Start. A session byte in every packet
// tells the current conversation from stale ones; End, Reset and Alive close, reject and keep
// alive a conversation. Frames: each side's Start packet announces the largest Data payload it
// takes (ours MAX_FRAME_SIZE; 0 or nothing larger than STANDARD_FRAME_SIZE from a peer that keeps
// to the standard frame), and each side sends the smaller of the peer's and its own, never more
// than the route to the peer carries in one IP packet where that is larger than an Ethernet
// frame (else the standard frame, which such routes carry whole), so that large frames are never
// cut into IP fragments. The context sets
// the stream up (SetProtocolManager, SetPacketsSender, SetLocalAddress, SetRemoteAddress, SetLogger,
// AllocatePacketMaps), dispatches the received stream packets to the Handle... operations and acts on what
// they report. Every value read from a packet is checked before it is used. Round trips and queue ages are
// raw time (µs).
//
// Threads: every entry point runs on a polling thread (the context's calls and the packet
// handlers) or as a task of the manager's scheduler; the send and receive locks let two polling
// threads serve one stream. The send lock is always taken before the receive lock, and data
// packets leave with neither held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "foundation/MutualExclusion.h"
#include "foundation/ScheduledTaskMethod.h"
#include "foundation/StickyPtr.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/stream/StreamInFlightCeiling.h"
#include "protocol/stream/StreamMinRoundTrip.h"
#include "protocol/stream/StreamPacketMap.h"
#include "protocol/stream/StreamResendQueue.h"
#include "transport/InternetConnection.h"
#include "transport/TrafficCounter.h"

namespace tvx
{

class ILogger;
class IMessagingProtocolManagement;
class IPacketsSender;
class IScheduler;
struct SBinaryPacketFields;

class CBiPacketStream : public IInternetConnection
{
public:
    // The Data payload every peer takes (what a peer announcing 0 takes), and the largest this
    // side sends and takes.
    static constexpr uint32_t STANDARD_FRAME_SIZE = 1100;
    static constexpr uint32_t MAX_FRAME_SIZE = MAX_STREAM_FRAME_SIZE;
    // Routes of at most an Ethernet frame's MTU keep the standard frame; larger ones (loopback,
    // jumbo frames) carry frames up to their MTU less the IPv4, UDP and Data headers.
    static constexpr int32_t STANDARD_PATH_MTU = 1500;
    // The most bytes of Data in flight, whatever the frame: what a receiving listener's socket
    // buffer holds (CDatagramsListener asks for 4 MiB; the system may give less, and a peer of
    // ours on the same kind of system gets what our own socket got), so that on a path of large
    // frames (loopback) a window counted in packets does not overflow it and turn into loss.
    // Where that holds fewer than MIN_FRAMES_IN_FLIGHT frames, frames shrink (to no less than the
    // standard one) so that the acknowledgements keep the sender going.
    static constexpr uint64_t MAX_IN_FLIGHT_BYTES = 4 * 1024 * 1024;
    static constexpr uint32_t MIN_FRAMES_IN_FLIGHT = 64;
    // Most packet numbers one Multi-Ack carries.
    static constexpr uint32_t MAX_ACK_NUMBERS = 200;
    // The map size the manager gives unless configured otherwise: the window a session starts with.
    static constexpr uint32_t DEFAULT_MAP_SIZE = 512;
    // The window the manager lets a session grow to unless configured otherwise; this side
    // announces it, so a peer that does the same grows to it too.
    static constexpr uint32_t DEFAULT_WINDOW_LIMIT = 4096;
    // Largest window a Start packet can announce (a 16-bit field).
    static constexpr uint32_t MAX_MAP_SIZE = 0xFFFF;
    // What flies follows the path: this many times the measured bandwidth-delay product (delivery
    // rate times smallest round trip), as BBR bounds what it has in flight, at least
    // MIN_IN_FLIGHT_THRESHOLD, within three quarters of the smaller announced window; the window a
    // writer fills is a third more. More in flight only fills the queues on the path whenever the
    // measured rate runs ahead of the path's, and they overflow; the span of numbers a repair holds
    // open is the peer's window, not the in-flight one.
    static constexpr uint64_t IN_FLIGHT_BDP_GAIN = 2;
    static constexpr uint32_t MIN_IN_FLIGHT_THRESHOLD = 32;
    static constexpr uint64_t INITIAL_ROUND_TRIP = 500000;
    static constexpr uint64_t MAX_RESEND_DELAY = 5000000;
    // The smallest resend time-out: below it, scheduling noise passes for loss.
    static constexpr uint64_t MIN_RESEND_DELAY = 30000;
    // The clock granularity term of the time-out.
    static constexpr uint64_t RESEND_GRANULARITY = 1000;
    // The smallest window with room for a packet in flight (three quarters of it is at least 1).
    static constexpr uint32_t MIN_MAP_SIZE = 2;
    // A Client Start of the current session is a late duplicate, not a restart, while the peer's
    // data came after the session began and within this time (below the client's repeat interval,
    // so a client that really restarted with the same session byte is accepted at its next try).
    static constexpr int64_t DUPLICATE_START_GUARD = 1000000;
    // Numbers acknowledged lately that every Multi-Ack lists again behind its new ones (as room
    // allows), so that one lost Multi-Ack does not make the peer resend what arrived.
    static constexpr uint32_t ACK_HISTORY = 64;
    // Pacing: data packets leave at the highest delivery rate measured lately (one sample per
    // smallest round trip while packets waited to be sent, of the packets sent after those
    // acknowledged when it began, reaching back over the round before where a round is shorter
    // than RATE_SAMPLE_SPAN; the highest of the last RATE_SAMPLES kept), raised by the share
    // of sends lately that were resends (up to 5/4: what the path loses at random is sent on top
    // of what arrives; not while a queue stands on the path, whose overflow that would only feed,
    // nor while a loss burst is repaired), in a cycle of PACING_CYCLE smallest round
    // trips: the first at 5/4 of that, which probes for more (not during a burst's repair), the
    // second at 3/4, which drains the
    // queue the probe built on the path, the rest at it; with bursts of at most PACING_BURST
    // packets, and a paced sender waits for
    // room for PACING_CHUNK packets at once. Without pacing, a window that opens at once (the
    // repair of a hole acknowledged) would send hundreds of packets in one burst and overflow the
    // queues on the path; pacing always above the rate keeps those queues full, which lengthens
    // every repair and with it the span of numbers a repair holds open.
    static constexpr uint32_t RATE_SAMPLES = 8;
    // A round shorter than this (raw time) takes its rate sample over itself and the round
    // before: the jitter of when acknowledgements are read stays a smaller share of the span.
    static constexpr uint64_t RATE_SAMPLE_SPAN = 40000;
    static constexpr uint64_t PACING_CYCLE = 8;
    static constexpr uint32_t PACING_BURST = 64;
    static constexpr uint32_t PACING_CHUNK = 16;
    // Fixed-point scale of the pacing interval (raw time per packet).
    static constexpr uint64_t PACING_SCALE = 256;
    // Most packets one run of the resend task sends before it lets other tasks run.
    static constexpr uint32_t SEND_BURST = 64;
    // A packet is taken for lost once this many packets sent with or after it were acknowledged.
    static constexpr uint32_t REORDER_PACKETS = 3;
    // Doublings of the resend time-out beyond which the 5 s cap always holds.
    static constexpr uint32_t MAX_BACK_OFF = 16;
    static constexpr int64_t CLIENT_START_INTERVAL = 2000000;
    static constexpr uint32_t STREAM_FEATURE_MULTI_ACK = 0x01;
    static constexpr uint32_t STREAM_FEATURE_ALIVE = 0x02;
    // A datagram's IPv4 and UDP headers, added to every counted datagram.
    static constexpr int32_t DATAGRAM_HEADER_ALLOWANCE = 28;
    // Completion result of a control packet whose task could not be scheduled.
    static constexpr int RESULT_TASK_NOT_SCHEDULED = -786;
    // More single acknowledgements pending than this are worth a warning.
    static constexpr int32_t ACKS_WARNING_THRESHOLD = 10;

    // Slots of the pending-task counters.
    enum ETaskSlot : uint32_t
    {
        etsSingleAck = 2,
        etsReset = 3,
        etsServerStart = 5,
        etsConnectionEnd = 6,
        etsMultiAck = 7,
        etsFeatures = 8,
        etsAlive = 9,
        TASK_SLOTS = 10,
    };
    // A task tag keeps its slot below this many bits and the epoch above.
    static constexpr unsigned TASK_TAG_SHIFT = 8;

    // Counters for statistics and tests; read under the send and receive locks.
    struct SStatistics
    {
        uint32_t m_uiQueuedNotSent = 0;
        uint32_t m_uiResent = 0;
        uint32_t m_uiMultiAcksReceived = 0;
        uint32_t m_uiSingleAcksReceived = 0;
        uint32_t m_uiDataStored = 0;
        uint32_t m_uiDuplicates = 0;
        uint32_t m_uiAcknowledged = 0;
        uint32_t m_uiUnknownAcks = 0;
        uint32_t m_uiRoundTripSamples = 0;
        uint32_t m_uiDroppedBeyondWindow = 0;
        // Data packets longer than the frame size we announce.
        uint32_t m_uiDroppedOversized = 0;
    };

    // The time per packet (raw time times PACING_SCALE) of a delivery-rate sample: uiAcknowledged
    // packets acknowledged over uiAckElapsed, the latest of them sent uiLastSent, the latest of
    // those before them uiFirstSent (0: unknown).
    static uint64_t DeliveryInterval(uint64_t uiAckElapsed, uint64_t uiFirstSent, uint64_t uiLastSent,
                                     uint32_t uiAcknowledged);
    // The share of sends that were not resends (times PACING_SCALE) after a sample of uiSends sends,
    // uiResends of them resends, from uiShare before it.
    static uint64_t NextDeliveredShare(uint64_t uiShare, uint64_t uiSends, uint64_t uiResends);

    CBiPacketStream();
    ~CBiPacketStream() override;
    CBiPacketStream(const CBiPacketStream&) = delete;
    CBiPacketStream& operator=(const CBiPacketStream&) = delete;

    // Set-up.
    void SetProtocolManager(IMessagingProtocolManagement* pManager);
    void SetPacketsSender(IPacketsSender* pSender);
    void SetRemoteAddress(const char* szAddress, int32_t iPort);
    void SetLogger(ILogger* pLogger);
    // uiMapSize is the window a session starts with, uiWindowLimit (0: the same) the window this
    // side announces and takes, up to which a session's window grows; both are clamped to
    // MIN_MAP_SIZE .. MAX_MAP_SIZE, the limit to no less than the map size.
    void AllocatePacketMaps(uint32_t uiMapSize, uint32_t uiWindowLimit = 0);

    // IDisconnectable, ILink, IConnection, IInternetConnection.
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
    int Receive(void* pDestination, int iCapacity) override;
    int GetConnectionState() override;
    int Reconnect() override;
    int GetReadQueueState() override;
    int GetAvailableReadQueueLength() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaximumWriteQueueLength() override;
    uint64_t GetOldestQueuedDataTime() override;
    const char* GetLocalAddress() override;
    int GetLocalPort() override;
    void SetLocalAddress(const char* szAddress) override;
    void SetInterfaceName(const wchar_t* wszName) override;
    bool Connect(const char* szHost, bool bNameResolutionAllowed, int iPort,
                 IConnectionProtocolManagement* pProtocolManager) override;
    bool HasReceiveTimeoutElapsed(int64_t iMicroseconds) override;

    // Packet handlers, one per stream packet type; each returns whether the packet was accepted.
    bool HandleDataPacket(SBinaryPacketFields* pPacket, bool* pbKeepPacket, bool* pbDataReceived,
                          bool* pbReadable);
    bool HandleAckPacket(SBinaryPacketFields* pPacket, bool* pbSendMapEmpty, bool* pbAcknowledged,
                         bool* pbWritable);
    bool HandleMultiAckPacket(SBinaryPacketFields* pPacket, bool* pbSendMapEmpty, bool* pbAcknowledged,
                              bool* pbWritable);
    bool HandleClientStartPacket(SBinaryPacketFields* pPacket);
    bool HandleServerStartPacket(SBinaryPacketFields* pPacket);
    bool HandleFeaturesPacket(SBinaryPacketFields* pPacket);
    bool HandleEndPacket(uint8_t bySession);
    bool HandleAlivePacket(SBinaryPacketFields* pPacket, bool* pbPacketNotUsed);
    bool IsCurrentSession(uint8_t bySession);

    // Other operations of the context.
    bool ScheduleAlivePacket();
    bool IsSendMapEmpty();
    uint64_t GetLastRoundTripTime();
    bool IsNearCounterWrap();

    // Diagnostics.
    bool IsServerRole();
    uint8_t GetSession();
    uint32_t GetPeerFeatures();
    uint32_t GetOwnWindow();
    uint32_t GetPeerWindow();
    uint32_t GetPeerFrameSize();
    // The Data payload this side sends in the running session.
    uint32_t GetFrameSize();
    uint32_t GetInFlightThreshold();
    uint32_t GetNextSendNumber();
    uint32_t GetExpectedNumber();
    uint32_t GetSendMapCount();
    uint32_t GetReceiveMapCount();
    uint32_t GetAppendedWrites();
    uint32_t GetSendsSinceHeard();
    uint32_t GetAckListPeak();
    uint64_t GetSmallestRoundTrip();
    // The delivery rate the pace follows: raw time per packet times PACING_SCALE (0: none yet).
    uint64_t GetDeliveryInterval();
    uint64_t GetLargestRoundTrip();
    uint64_t GetLastResendDelay();
    // The smoothed round trip and the resend time-out it gives (raw time).
    uint64_t GetSmoothedRoundTrip();
    uint64_t GetResendTimeout();
    SStatistics GetStatistics();
    TrafficCounter GetTrafficCounter();
    void ResetTrafficCounter();
    void CloseTrafficPeriod();

protected:
    // The raw clock (µs) that every time of the stream is read from; tests drive their own.
    virtual uint64_t ReadRawTime();

private:
    // Elapsed time on the stream's own clock.
    struct STimer
    {
        bool m_bRunning = false;
        uint64_t m_uiStart = 0;
        // What a stopped timer shows; 0 for one never started.
        uint64_t m_uiStopped = 0;
    };

    void Clear(int iStatus);
    bool ScheduleClientStart();
    bool SendPacket(SBinaryPacketFields* pPacket);
    // The sender with a reference of the caller's own: sends run with the locks free, while
    // Disconnect or SetPacketsSender may drop the stream's reference on another thread.
    CStickyPtr<IPacketsSender> HoldSender();
    // Sends Data packets in order in as few system calls as the sender allows, with neither lock
    // held; returns how many left before the first that failed. The packets hear nothing of their
    // sends (FinishPacketSends settles them); pLastHandler, when given, hears the last packet's.
    uint32_t SendPackets(SBinaryPacketFields* const* ppPackets, uint32_t uiCount,
                         IDataTransportHandler* pLastHandler = nullptr);
    bool ScheduleSendPacket(SBinaryPacketFields* pPacket, uint32_t uiSlot, const char* szTaskName);
    // Builds and schedules a control packet of the given type and session.
    bool ScheduleControlPacket(uint32_t uiType, uint8_t bySession, uint32_t uiSlot, const char* szTaskName);
    // A control packet of the type and session, with every field a control packet may carry;
    // null when the pool is empty or the build fails.
    SBinaryPacketFields* BuildControlPacket(uint32_t uiType, uint8_t bySession, uint32_t uiNumber = 0);
    // Sends a built control packet at once; it goes back to the pool when sent. Null is ignored.
    void SendControlPacketNow(SBinaryPacketFields* pPacket);
    // Lowers the counter of the tag's slot, unless the tag is from before the last Clear.
    void LowerPendingTask(uintptr_t uiTag);
    // A task's tag: its pending-task slot (TASK_SLOTS for none) and the epoch it was queued in.
    // Clear removes tasks without waiting for a run blocked on our locks, so each run checks its
    // tag under the send lock and does nothing when a Clear came since it was queued.
    uintptr_t TaskTag(uintptr_t uiSlot) const;
    bool IsCurrentTask(uintptr_t uiTag) const;
    void SendFeaturesPacket();
    uint64_t ComputeResendDelay();
    // With the send lock held. True when a packet is due now (*ppPacket) or a candidate was found
    // (*ppPacket and *piRemaining); false when nothing waits.
    bool FindPacketToResend(uint64_t uiNow, SBinaryPacketFields** ppPacket, int64_t* piRemaining);
    // With the send lock held: joins the write's head to the last packet while that has never
    // left (the bytes joined, 0: none), and takes the join back, the packet's payload as before.
    uint32_t JoinLastPacket(const uint8_t* pBytes, uint32_t uiLength, uint32_t uiFrame, uint32_t* puiBefore);
    void UndoJoin(uint32_t uiBefore);
    // With the send lock held: the packets sent and not acknowledged, and the most that may be.
    uint32_t PacketsInFlight() const;
    uint32_t InFlightLimit() const;
    // With the send lock held: the rate estimate after the in-flight ceiling was cut.
    void FollowCeilingCut();
    // With the send lock held: the lowest never-sent packet when the windows let it leave now.
    SBinaryPacketFields* FindUnsentToSend();
    // With the send lock held: whether the packet of that never-sent number may leave now.
    bool MayTransmitNew(uint32_t uiNumber) const;
    // With the send lock held: the packet leaves now (status "Send Res."), due for its next send
    // after its resend delay; false when it had never been sent.
    bool StartPacketSend(SBinaryPacketFields* pPacket, uint64_t uiNow);
    // With the send lock held: a send that failed leaves the packet waiting, due again after the
    // resend time-out (or gives it back when it left the send map meanwhile).
    void UndoPacketSend(SBinaryPacketFields* pPacket, bool bSentBefore, uint64_t uiNow);
    // With the send lock held: settles a batch of which the first uiSent left (their send is over;
    // packets acknowledged meanwhile go back to the pool) and the rest failed or were not tried
    // (they wait again, newest first). Every status change of a packet in the send map is made
    // under the send lock, so a packet's own lock is not needed. pbSentBefore: whether each had
    // left before (null: none had).
    void FinishPacketSends(SBinaryPacketFields* const* ppPackets, const bool* pbSentBefore, uint32_t uiCount,
                           uint32_t uiSent, uint64_t uiNow);
    void QueueForResend(SBinaryPacketFields* pPacket, uint64_t uiDue);
    void DropFromResendQueue(SBinaryPacketFields* pPacket);
    // With the send lock held: packets sent before an acknowledged one by more than the reordering
    // allowance are taken as lost and become due now; true when any did.
    bool DetectOvertakenPackets(uint64_t uiNow);
    // With the send lock held: a late copy of the Client Start that opened the running session.
    bool IsDuplicateClientStart(const SBinaryPacketFields* pPacket);
    bool ScheduleResendTask(int64_t iDelay, const char* szName);
    // With the send lock held. Pacing: a delivery-rate sample from the packets newly
    // acknowledged; the time per packet now (scaled; 0: not paced yet); the packets that may leave
    // now; what leaving takes from that room; the time until a chunk (or uiWanted, when fewer) may
    // leave.
    void TakeDeliverySample(uint64_t uiNow, uint32_t uiAcknowledged);
    uint64_t PacingInterval(uint64_t uiNow) const;
    uint32_t PacingRoom(uint64_t uiNow) const;
    void ChargePacing(uint64_t uiNow, uint32_t uiPackets);
    uint64_t PacingWait(uint64_t uiNow, uint32_t uiWanted) const;
    uint64_t PacingBase(uint64_t uiNow, uint64_t uiInterval) const;
    // With the send lock held: the in-flight threshold a session starts with, and its growth
    // from a new delivery rate (never below the start, never beyond the smaller window).
    uint32_t StartInFlightThreshold(uint32_t uiWindow) const;
    void GrowInFlightThreshold();
    void TakeRoundTripSample(uint64_t uiNow, uint64_t uiSample);
    // With the send lock held: drops an acknowledged packet; false when unknown.
    bool AcknowledgePacket(uint32_t uiNumber, bool bTakeSample, uint64_t uiNow, bool* pbSampled);
    void AfterAcknowledgements(uint64_t uiNow, bool* pbSendMapEmpty, bool* pbAcknowledged, bool* pbWritable);
    void QueueAcknowledgement(uint32_t uiNumber);
    void TakePeerParameters(const SBinaryPacketFields* pPacket);
    void LogStartPacket(const char* szText, int iLevel, const SBinaryPacketFields* pPacket);
    void LogInvalidSession(const wchar_t* wszText, const SBinaryPacketFields* pPacket, bool bWithStatus);
    bool HandleAcknowledgements(SBinaryPacketFields* pPacket, bool bMulti, bool* pbSendMapEmpty,
                                bool* pbAcknowledged, bool* pbWritable);
    uint32_t SmallerWindow() const;
    // The packets the send map keeps, sent or waiting: the window the packets in flight are three
    // quarters of (at least the starting window), so that what waits unsent (and the pool packets
    // it holds) follows the path rather than the announced windows; of large frames, no more than
    // four thirds of what MAX_IN_FLIGHT_BYTES holds.
    uint32_t WriteWindow() const;
    // The Data payload this side sends: the peer's frame size, bounded by ours and the path's.
    uint32_t FrameSize() const;
    // The packets of that payload within the in-flight bytes: the most that fly at once.
    uint32_t FramesInFlightLimit() const;
    // With the send lock held: the bytes that may fly to the peer (MAX_IN_FLIGHT_BYTES, or less
    // where our own socket's receive buffer is smaller).
    uint64_t FindInFlightBytes() const;
    // With the send lock held: the largest Data payload the route to the peer carries whole, as
    // the system knows it now; the standard frame where the route is an Ethernet one or unknown.
    uint32_t FindPathFrameSize() const;

    void StartTimer(STimer& Timer);
    // Starts the timer at a time already read.
    static void StartTimerAt(STimer& Timer, uint64_t uiNow);
    void StopTimer(STimer& Timer);
    uint64_t GetTimerElapsed(const STimer& Timer);

    // Scheduled tasks.
    void TaskResend(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2, bool* pbAgain);
    void TaskResendAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2);
    void TaskDelayedSend(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                         bool* pbAgain);
    void TaskDelayedSendAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2);
    void TaskClientStart(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                         bool* pbAgain);
    void TaskReferenceAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2);
    void TaskAcknowledge(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                         bool* pbAgain);
    void TaskAcknowledgeAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2);
    void TaskMultiAcknowledge(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                              bool* pbAgain);
    void TaskMultiAcknowledgeAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2);
    void TaskAlive(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2, bool* pbAgain);
    void TaskAliveAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2);
    void RemoveAllTasks();

    bool m_bServerRole;
    bool m_bLocalResourcesWarningArmed;
    bool m_bGlobalResourcesWarningArmed;
    bool m_bTooManyAcksWarningArmed;
    bool m_bSendMapDumpArmed;
    uint8_t m_bySession;
    int32_t m_iRemotePort;
    int32_t m_aiPendingTasks[TASK_SLOTS];
    // Counts the Clears, for the tags of tasks; under the send lock.
    uintptr_t m_uiTaskEpoch;
    uint32_t m_auiAckList[MAX_ACK_NUMBERS];
    // The numbers acknowledged lately, a ring; the newest at m_uiAckHistoryNext - 1.
    uint32_t m_auiAckHistory[ACK_HISTORY];
    uint32_t m_uiAckHistoryCount;
    uint32_t m_uiAckHistoryNext;
    uint32_t m_uiNextSendNumber;
    uint32_t m_uiExpectedNumber;
    uint32_t m_uiReadOffset;
    uint32_t m_uiHighestAcknowledged;
    uint32_t m_uiOwnWindow;
    // The window a session starts with (no more than the own window).
    uint32_t m_uiStartWindow;
    uint32_t m_uiWrapLimit;
    uint32_t m_uiPeerWindow;
    uint32_t m_uiPeerFrameSize;
    // The path's limit (FindPathFrameSize, and the in-flight bytes), found when the session starts.
    uint32_t m_uiPathFrameSize;
    uint64_t m_uiInFlightBytes;
    uint32_t m_uiInFlightThreshold;
    SStatistics m_Statistics;
    uint32_t m_uiPeerFeatures;
    // When our Features packet last went (raw time).
    uint64_t m_uiFeaturesSent;
    uint32_t m_uiAckCount;
    uint32_t m_uiAckPeak;
    uint32_t m_uiQueuedBytes;
    uint32_t m_uiSendsSinceHeard;
    uint32_t m_uiAppendedWrites;
    uint64_t m_uiLastRoundTrip;
    // The smallest round trip measured lately (m_MinRoundTrip's, once there is one).
    uint64_t m_uiSmallestRoundTrip;
    uint64_t m_uiLargestRoundTrip;
    uint64_t m_uiMaxResendDelay;
    uint64_t m_uiLastResendDelay;
    // Round-trip smoothing of the resend time-out: SRTT, RTTVAR and the time-out (raw time).
    uint64_t m_uiSmoothedRoundTrip;
    uint64_t m_uiRoundTripVariance;
    uint64_t m_uiResendTimeout;
    // Every send of a Data packet takes the next send order, kept in the packet's first 64-bit
    // value (which a Data packet does not send). The acknowledged send latest in that order, and
    // its time: earlier sends still unacknowledged were overtaken.
    uint64_t m_uiLatestAcknowledgedSend;
    uint64_t m_uiLatestAcknowledgedOrder;
    uint64_t m_uiSendOrder;
    // Time-outs since the peer last acknowledged a packet; each doubles the resend delay.
    uint32_t m_uiBackOff;
    // When the peer last acknowledged a packet it had not acknowledged before (raw time, 0: not
    // since the session began). A sent packet times out only a resend delay after both its send
    // and this, as TCP restarts its timer with every acknowledgement of new data: while
    // acknowledgements flow, a queue that grows on the path delays them without any packet being
    // taken for lost, and real losses are found by the later packets acknowledged before them.
    uint64_t m_uiLastAcknowledgement;
    // Pacing state: the fastest delivery measured lately (raw time per packet times PACING_SCALE;
    // 0: none yet, not paced), the send clock (when the room taken so far is paid off), the rate
    // samples (intervals, scaled) and the sample under way.
    uint64_t m_uiDeliveryInterval;
    // The share of sends lately that were not resends (times PACING_SCALE; NextDeliveredShare), and
    // the send order and resend count when the sample under way began.
    uint64_t m_uiDeliveredShare;
    uint64_t m_uiRateSampleSendOrder;
    uint32_t m_uiRateSampleResent;
    uint64_t m_uiPacingNext;
    uint64_t m_auiRateSamples[RATE_SAMPLES];
    uint32_t m_uiRateSampleNext;
    uint64_t m_uiRateSampleStart;
    // The send time and send order of the latest packet acknowledged when the sample under way
    // began, and the packets sent after it acknowledged since (AcknowledgePacket).
    uint64_t m_uiRateSampleSent;
    uint64_t m_uiRateSampleAcknowledgedOrder;
    uint32_t m_uiRateSampleAcknowledged;
    // Packets waited unsent (for the window or the pace) during the sample under way.
    bool m_bRateSampleBusy;
    // The same of the round before the one under way, its acknowledgements counted on to now: a
    // sample shorter than RATE_SAMPLE_SPAN reaches back over it (0: none).
    uint64_t m_uiPreviousSampleStart;
    uint64_t m_uiPreviousSampleSent;
    uint64_t m_uiPreviousSampleAcknowledgedOrder;
    uint32_t m_uiPreviousSampleAcknowledged;
    bool m_bPreviousSampleBusy;
    // The round under way (a rate sample): its smallest round trip (0: none yet), the most packets
    // that flew in it and whether the in-flight ceiling held packets back.
    uint64_t m_uiRoundSmallestTrip;
    uint32_t m_uiRoundMostInFlight;
    bool m_bCeilingHeld;
    // What a full queue on the path left of the packets that may fly.
    CStreamInFlightCeiling m_InFlightCeiling;
    // The path's smallest round trip, refreshed by probes.
    CStreamMinRoundTrip m_MinRoundTrip;
    // The lowest number never sent; every higher number up to the next one waits unsent.
    uint32_t m_uiFirstUnsent;
    int32_t m_iStatus;
    std::unique_ptr<CStreamPacketMap> m_pSendMap;
    // Sent packets awaiting acknowledgement by the time their next send is due.
    CStreamResendQueue m_ResendQueue;
    std::unique_ptr<CStreamPacketMap> m_pReceiveMap;
    IPacketsSender* m_pSender;
    IMessagingProtocolManagement* m_pManager;
    ILogger* m_pLogger;
    CScheduledTaskMethod<CBiPacketStream> m_ResendTask;
    CScheduledTaskMethod<CBiPacketStream> m_DelayedSendTask;
    CScheduledTaskMethod<CBiPacketStream> m_ClientStartTask;
    CScheduledTaskMethod<CBiPacketStream> m_AcknowledgeTask;
    CScheduledTaskMethod<CBiPacketStream> m_MultiAcknowledgeTask;
    CScheduledTaskMethod<CBiPacketStream> m_AliveTask;
    IScheduler* m_pScheduler;
    std::string m_LocalAddress;
    std::string m_RemoteAddress;
    std::wstring m_InterfaceName;
    STimer m_LastReception;
    STimer m_ClientStartTimer;
    STimer m_OldestUnacknowledged;
    bool m_bHasRoundTripSample;
    CMutualExclusion m_ReceiveLock;
    CMutualExclusion m_SendLock;
    TrafficCounter m_SentTraffic;
};

} // namespace tvx
