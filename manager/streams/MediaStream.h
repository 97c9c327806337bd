// CMediaStream: one channel (media type and channel index) of one capture device that somebody
// watches: its targets, the packets it keeps for ordering and resends, and its codec headers.
// Update files every media packet that arrives for the channel, hands on in order every packet
// that is now in order (through the manager's stream distribution), gives up packets that have
// waited too long, enters each kept packet in the manager's reserved media-packet map, and over
// plain-datagram conversations asks the sender for missing packets 100 ms after it saw a gap.
//
// Contract: made only as AutoDeleteThreadObjectImpl<CMediaStream> (count 0) by the streams map.
// A stream without manager ignores packets. A packet the reserved map refuses is taken out of the
// packet map, after delivering what it completes, before the lock is released, so the stream never
// holds a packet the pool may lend again; Update then answers false and the caller sends the packet
// once. Packets handed on are delivered with the targets collected just before, under the lock.
//
// Threads: any polling thread; one recursive lock guards targets, packet map and ordering state.
// The codec headers have a lock of their own, which is taken after any other lock and under which
// nothing else is locked, so that a delivery of one stream (a recorder's writer) may read another
// stream's header. Lock order: the streams map's lock, then a stream's lock, then the reserved-map
// lock, then a packet's lock, then the pool's lock; the streams map's lookup lock and a stream's
// header lock come after all of them. RemovePacket may be asked not to wait for the
// lock (the reserved map's reclaiming side, which may hold another stream's lock). Scheduled
// requests hold a reference on the stream and on their conversation until they run or are aborted.
// The web front end's values (frame assembler, continuity, guest counter) are used without the
// lock, only by the thread that delivers the stream's packets at the time; the reference
// timestamp and the sequence number may also be read from its request handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "foundation/FrameAssembler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/ScheduledTaskMethod.h"
#include "foundation/Sticky.h"
#include "manager/streams/MediaStreamKey.h"
#include "manager/streams/StreamCodecHeader.h"

namespace tvx
{

class CMemBlockPtr;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class CStreamResendPacketsMap;
class ILogger;
class IScheduler;
struct SBinaryPacketFields;

class CMediaStream : public virtual ISticky
{
public:
    static constexpr uint64_t DEFAULT_MAXIMUM_PACKET_DELAY = 3000000;
    static constexpr int64_t REQUEST_DELAY = 100000;
    static constexpr int32_t SMALLEST_CAPACITY = 32;
    static constexpr int32_t LARGEST_CAPACITY = 500;
    // Seconds of packets the packet map is sized for.
    static constexpr int64_t KEPT_SECONDS = 3;

    CMediaStream();
    ~CMediaStream() override;
    CMediaStream(const CMediaStream&) = delete;
    CMediaStream& operator=(const CMediaStream&) = delete;

    void SetProtocolManager(CMessagingProtocolManagement* pManager);
    void SetLogger(ILogger* pLogger);
    void SetScheduler(IScheduler* pScheduler);
    void SetKey(const SMediaStreamKey& Key) { m_Key = Key; }
    const SMediaStreamKey& GetKey() const { return m_Key; }
    void SetMaximumPacketDelay(uint64_t ui64Delay) { m_ui64MaximumPacketDelay = ui64Delay; }
    void QueryCodecs();
    void UpdatePacketsMap();

    // Targets.
    void AddTarget(const SMediaStreamTargetKey& Target, bool* pbFirstOfKind);
    int32_t RemoveTarget(const SMediaStreamTargetKey& Target, bool* pbLastOfKind);
    int32_t GetTargetsCount();
    bool HasNoTargets();
    int32_t GetTargetSetSize(int32_t iSet);
    void CountTargets(uint32_t* puiLocal, uint32_t* puiMonitors, uint32_t* puiGuests);
    void CollectTargets(SMediaStreamTargetList& Targets);
    void CollectTargetsUnlocked(SMediaStreamTargetList& Targets);

    // Packets.
    bool Update(const SMediaPacketDescriptor& Descriptor, SBinaryPacketFields* pPacket,
                CMessagingConnectionContext* pSource);
    // Takes the kept packet out of the packet map (the caller took it out of the reserved map) when
    // the index still holds that packet; with bWait false answers false at once when another thread
    // holds the lock. While the stream is inside Update or a delivery on this thread (the reserved
    // map evicting one of the stream's own packets) it answers false and changes nothing: the
    // caller keeps the packet parked and takes it out later.
    bool RemovePacket(uint32_t uiIndex, const SBinaryPacketFields* pPacket, bool bWait = true);
    int32_t ResendPackets(uint32_t uiFirst, uint32_t uiCount, CMessagingConnectionContext* pContext);
    void GetResendStatistics(uint32_t* puiStored, uint32_t* puiResent, uint32_t* puiUnserved, bool bReset);
    void ReleaseResources();

    // The media-traffic recording started for the stream's first target; -1 when none was.
    void SetStartRequestValue(int64_t iValue)
    {
        m_iStartRequestValue.store(iValue, std::memory_order_release);
    }
    int64_t GetStartRequestValue() const { return m_iStartRequestValue.load(std::memory_order_acquire); }

    // Whether a "Refresh Encoder" for the destination (0 or 1) may go to the device at ui64Now: not
    // when one went less than i64Interval before; a turn taken is remembered.
    bool TakeRefreshTurn(int32_t iDestination, uint64_t ui64Now, int64_t i64Interval);

    // Codec headers.
    int32_t GetChannelCodec(int32_t iDestination);
    int32_t GetCodecHeader(int32_t iDestination, const uint8_t** ppHeader);
    int32_t CopyCodecHeader(int32_t iDestination, CMemBlockPtr& Block);

    // The request task's run and abort operations: (conversation, first missing index).
    void RequestMissingPackets(IScheduler* pScheduler, uintptr_t uiContext, uintptr_t uiFirstMissing,
                               bool* pbAgain);
    void OnRequestTaskAborted(IScheduler* pScheduler, uintptr_t uiContext, uintptr_t uiFirstMissing);

    // For the web front end while it serves the stream to guests, on the delivering thread.
    // The time it last saw a whole frame at; false while it saw none.
    bool GetReferenceTimestamp(uint64_t* pui64Timestamp) const;
    void SetReferenceTimestamp(uint64_t ui64Timestamp);
    // The index of the last packet given to Update; false before the first.
    bool GetSequenceNumber(uint32_t* puiIndex);
    // Adds a delivered packet to the stream's frame; true when it completes one, which is then
    // copied into *pFrame when given (and the copy must succeed) and stays readable through
    // GetAssembledFrame until the next first fragment. A fragment that does not follow the last
    // one, or comes before any frame began, is refused with the rest of its frame.
    bool AddFrameFragment(const SMediaPacketDescriptor& Packet, CMemBlockPtr* pFrame);
    // The frame being collected or just completed, and the bytes it holds.
    const uint8_t* GetAssembledFrame(int32_t* piSize);
    // Cleared by Update when a packet's index does not follow the last one; the web front end
    // sets it again.
    bool GetContinuity() const { return m_bContinuity.load(std::memory_order_acquire); }
    void SetContinuity(bool bContinuity) { m_bContinuity.store(bContinuity, std::memory_order_release); }
    // Frames begun while guests were served; counted by the web front end.
    int32_t CountGuestFrame() { return m_iGuestCounter.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t GetGuestCounter() const { return m_iGuestCounter.load(std::memory_order_relaxed); }

    // For tests and statistics.
    int32_t GetCapacity();
    size_t GetKeptCount();
    bool GetLastDeliveredIndex(uint32_t* puiIndex);

private:
    bool UpdateUnderLock(const SMediaPacketDescriptor& Descriptor, SBinaryPacketFields* pPacket,
                         CMessagingConnectionContext* pSource);
    // Asks the manager for the codecs and forgets the headers of a destination whose codec changed.
    void RefreshCodecs();
    // Runs a release asked for while this thread walked the stream's packets.
    void FinishPendingRelease();
    void DeliverSequenceFromLastDelivered();
    // Gives up the kept packets before the oldest one when it waited too long, the map is too long
    // or full; answers whether packet uiIndex is now in order.
    bool TrimFront(uint32_t uiIndex, uint64_t ui64MediaTime, bool bInOrder);
    void RequestGapBefore(uint32_t uiIndex, CMessagingConnectionContext* pSource);
    // The smallest kept index above uiFirst when uiFirst is missing and not older than what is kept.
    bool FindEndOfGap(uint32_t uiFirst, uint32_t* puiEnd);
    static bool IsPlainDatagramConversation(CMessagingConnectionContext* pContext);
    // Lists both sets' targets again after a change (local set first).
    void ListTargets();

    std::set<SMediaStreamTargetKey> m_LocalTargets;
    std::set<SMediaStreamTargetKey> m_ConnectionTargets;
    // Both sets' targets in one list, so that each delivery copies it rather than walking the sets;
    // when it could not be made whole (no memory), delivery walks the sets.
    SMediaStreamTargetList m_ListedTargets;
    bool m_bTargetsListed = true;
    CStreamResendPacketsMap* m_pPacketsMap = nullptr;
    CMessagingProtocolManagement* m_pManager = nullptr; // referenced
    ILogger* m_pLogger = nullptr;                       // referenced
    CScheduledTaskMethod<CMediaStream> m_RequestTask;
    IScheduler* m_pScheduler = nullptr; // referenced
    SMediaStreamKey m_Key;
    SStreamCodecHeader m_CodecHeaders[2];
    uint64_t m_ui64LastMediaTime = 0;
    std::atomic<uint64_t> m_ui64ReferenceTimestamp{0};
    uint64_t m_ui64MaximumPacketDelay = DEFAULT_MAXIMUM_PACKET_DELAY;
    uint32_t m_uiLastIndex = 0;
    std::atomic<int32_t> m_iGuestCounter{0};
    uint32_t m_uiLastDelivered = 0;
    bool m_bHasPrevious = false;
    std::atomic<bool> m_bContinuity{false};
    std::atomic<bool> m_bReferenceTimestampSet{false};
    bool m_bDeliveredValid = false;
    bool m_bDeliver = false;
    // Update or a delivery of RemovePacket runs on the thread holding the lock: nested removals
    // answer busy and a release waits until the walk is over.
    int32_t m_iWalking = 0;
    std::atomic<bool> m_bReleasePending{false};
    std::atomic<int64_t> m_iStartRequestValue{-1};
    uint64_t m_aui64LastRefresh[2] = {0, 0};
    bool m_abRefreshed[2] = {false, false};
    CMutualExclusion m_Lock;
    // Guards the codec headers; innermost of all locks.
    CMutualExclusion m_HeaderLock;
    // Fed only by the thread that delivers the stream's packets.
    CFrameAssembler m_FrameAssembler;
};

} // namespace tvx
