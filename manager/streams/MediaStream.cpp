/*
 * Keeps a media stream's recent packets, hands them to its targets in sequence order and asks the
 * source for missing ones. Update is the way in: it detects restarted numbering, trims old
 * packets, stores the new one in m_pPacketsMap and the manager's reserved map, and delivers the
 * run starting at m_uiLastDelivered. An out-of-order packet waits until the gap closes or
 * TrimFront skips it. m_Lock guards this state; m_HeaderLock, taken after it, guards the codec
 * headers. UpdatePacketsMap must have made a map before packets can be kept.
 */
#include "manager/streams/MediaStream.h"

#include <algorithm>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/ReentrantLock.h"
#include "foundation/Scheduler.h"
#include "foundation/StateScope.h"
#include "foundation/StickyPtr.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/streams/StreamResendPacketsMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx
{

namespace
{

// Affects logging alone: a gap of 51 packets is logged, one of 50 is not, and both are requested.
constexpr uint32_t MANY_MISSING_PACKETS = 50;

// Counts a walk over the stream's packets for as long as it lasts (under the stream's lock).
class CWalkScope
{
public:
    explicit CWalkScope(int32_t& iWalking)
        : m_iWalking(iWalking)
    {
        ++m_iWalking;
    }
    ~CWalkScope() { --m_iWalking; }
    CWalkScope(const CWalkScope&) = delete;
    CWalkScope& operator=(const CWalkScope&) = delete;

private:
    int32_t& m_iWalking;
};

// The new reference is taken before the old one is dropped, so setting the same object again
// cannot destroy it in between. The member is switched before Release, so code run by that release
// already finds the new value.
template <class T>
void ReplaceReference(T*& pMember, T* pObject)
{
    if (pObject != nullptr)
    {
        pObject->AddRef();
    }
    T* pOld = pMember;
    pMember = pObject;
    if (pOld != nullptr)
    {
        pOld->Release();
    }
}

} // namespace

// The task is bound to its two outcomes: RequestMissingPackets when it runs, OnRequestTaskAborted
// when it is removed first. Both end by dropping the references taken in RequestGapBefore.
CMediaStream::CMediaStream()
    : m_RequestTask(this, &CMediaStream::RequestMissingPackets, &CMediaStream::OnRequestTaskAborted)
{
}

CMediaStream::~CMediaStream()
{
    ReleaseResources();
    // ReleaseResources deletes the map only when a manager is set; a map made without one is
    // deleted here.
    delete m_pPacketsMap;
    m_pPacketsMap = nullptr;
}

void CMediaStream::SetProtocolManager(CMessagingProtocolManagement* pManager)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    ReplaceReference(m_pManager, pManager);
}

void CMediaStream::SetLogger(ILogger* pLogger)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    ReplaceReference(m_pLogger, pLogger);
    // The map keeps a logger setting of its own. A map made later gets the logger in
    // UpdatePacketsMap.
    if (m_pPacketsMap != nullptr)
    {
        m_pPacketsMap->SetLogger(pLogger);
    }
}

void CMediaStream::SetScheduler(IScheduler* pScheduler)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    ReplaceReference(m_pScheduler, pScheduler);
}

void CMediaStream::QueryCodecs()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_pManager != nullptr)
    {
        // Read into locals so that the manager is not called under the header lock. The result is
        // not checked, so a codec the manager does not fill in is stored as 0. Unlike
        // RefreshCodecs, this leaves the stored header blocks alone.
        int32_t aiCodecs[2] = {0, 0};
        m_pManager->GetCodec(m_Key, &aiCodecs[0], &aiCodecs[1]);
        CMutualExclusionLock HeaderLock(m_HeaderLock, INFINITE_TIMEOUT);
        m_CodecHeaders[0].m_iCodec = aiCodecs[0];
        m_CodecHeaders[1].m_iCodec = aiCodecs[1];
    }
}

void CMediaStream::UpdatePacketsMap()
{
    TVX_STATE_SCOPE("MS::UPM");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    const int64_t iRate = m_pManager != nullptr ? m_pManager->EstimatePacketRate(m_Key) : 0;
    // Three seconds of packets; a rate beyond the largest capacity needs no multiplication.
    int32_t iCapacity = SMALLEST_CAPACITY;
    if (iRate > 0)
    {
        iCapacity = iRate >= LARGEST_CAPACITY
                        ? LARGEST_CAPACITY
                        : static_cast<int32_t>(
                              std::clamp<int64_t>(iRate * KEPT_SECONDS, SMALLEST_CAPACITY, LARGEST_CAPACITY));
    }
    const int32_t iCurrent = m_pPacketsMap != nullptr ? m_pPacketsMap->GetCapacity() : 0;
    // A map is replaced only when the wanted capacity is more than double or less than half the
    // present one, because replacing it gives up the packets it keeps. A map of 1000 stays for
    // wanted capacities from 500 to 2000; 2001 or 499 replaces it.
    if (m_pPacketsMap != nullptr && iCapacity <= 2 * iCurrent && iCapacity >= iCurrent / 2)
    {
        return;
    }
    if (m_pPacketsMap != nullptr)
    {
        // The packets are released through the manager first, while the map still knows their
        // reserved keys.
        m_pPacketsMap->ReleaseAllPackets(m_pManager);
        delete m_pPacketsMap;
        m_pPacketsMap = nullptr;
    }
    // Creation can yield no map. Update then passes packets straight to the targets and keeps
    // none, and the other methods test for null.
    m_pPacketsMap = CStreamResendPacketsMap::Create(iCapacity);
    if (m_pPacketsMap != nullptr)
    {
        m_pPacketsMap->SetLogger(m_pLogger);
    }
}

// ---- Targets ----

void CMediaStream::AddTarget(const SMediaStreamTargetKey& Target, bool* pbFirstOfKind)
{
    TVX_STATE_SCOPE("MS::AddT");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // Monitors and guests share one set, so "first of kind" means first of that side: a guest
    // joining a monitor gets false. The flag is taken before the insertion. A target of another
    // kind is ignored and gets false too.
    std::set<SMediaStreamTargetKey>* pSet = Target.m_iKind == emstkLocal ? &m_LocalTargets
                                            : Target.m_iKind == emstkMonitor || Target.m_iKind == emstkGuest
                                                ? &m_ConnectionTargets
                                                : nullptr;
    *pbFirstOfKind = pSet != nullptr && pSet->empty();
    // A target already in the set leaves the flat list as it is.
    if (pSet != nullptr && pSet->insert(Target).second)
    {
        ListTargets();
    }
}

int32_t CMediaStream::RemoveTarget(const SMediaStreamTargetKey& Target, bool* pbLastOfKind)
{
    TVX_STATE_SCOPE("MS::RemT");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    const bool bLocal = Target.m_iKind == emstkLocal;
    // An unknown kind has no set here, so it counts as the last of its kind with nothing removed.
    if (!bLocal && Target.m_iKind != emstkMonitor && Target.m_iKind != emstkGuest)
    {
        *pbLastOfKind = true;
        return 0;
    }
    std::set<SMediaStreamTargetKey>& Set = bLocal ? m_LocalTargets : m_ConnectionTargets;
    const int32_t iRemoved = static_cast<int32_t>(Set.erase(Target));
    if (iRemoved != 0)
    {
        ListTargets();
    }
    *pbLastOfKind = Set.empty();
    // The set is tested even when nothing was erased, so removing an absent target from an empty
    // set also reports the last one.
    if (Set.empty())
    {
        // Extracted again when targets of that side come back.
        CMutualExclusionLock HeaderLock(m_HeaderLock, INFINITE_TIMEOUT);
        // Slot 1 belongs to the local targets and slot 0 to the connections.
        m_CodecHeaders[bLocal ? 1 : 0].m_bComplete = false;
    }
    return iRemoved;
}

int32_t CMediaStream::GetTargetsCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return static_cast<int32_t>(m_LocalTargets.size() + m_ConnectionTargets.size());
}

bool CMediaStream::HasNoTargets()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_LocalTargets.empty() && m_ConnectionTargets.empty();
}

int32_t CMediaStream::GetTargetSetSize(int32_t iSet)
{
    TVX_STATE_SCOPE("MS::GNET");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // The numbering here is the reverse of the codec headers' slots: 0 is the local set and 1 the
    // connections.
    return iSet == 0   ? static_cast<int32_t>(m_LocalTargets.size())
           : iSet == 1 ? static_cast<int32_t>(m_ConnectionTargets.size())
                       : 0;
}

void CMediaStream::CountTargets(uint32_t* puiLocal, uint32_t* puiMonitors, uint32_t* puiGuests)
{
    TVX_STATE_SCOPE("MS::CoTa");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    *puiLocal = static_cast<uint32_t>(m_LocalTargets.size());
    *puiMonitors = 0;
    *puiGuests = 0;
    // AddTarget lets only monitors and guests into this set, so whatever is not a monitor counts
    // as a guest.
    for (const SMediaStreamTargetKey& Target : m_ConnectionTargets)
    {
        *(Target.m_iKind == emstkMonitor ? puiMonitors : puiGuests) += 1;
    }
}

void CMediaStream::CollectTargets(SMediaStreamTargetList& Targets)
{
    TVX_STATE_SCOPE("MS::GSTs");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    CollectTargetsUnlocked(Targets);
}

// Rebuilds the flat copy of both sets, local targets first, that deliveries read instead of
// walking two trees for each packet. The caller holds m_Lock and calls this after each change to a
// set.
void CMediaStream::ListTargets()
{
    m_ListedTargets.Clear();
    m_bTargetsListed = true;
    for (const std::set<SMediaStreamTargetKey>* pSet : {&m_LocalTargets, &m_ConnectionTargets})
    {
        for (const SMediaStreamTargetKey& Target : *pSet)
        {
            // The first failed append clears the flag and stops further appends.
            // CollectTargetsUnlocked then ignores the incomplete list and reads the sets.
            m_bTargetsListed = m_bTargetsListed && m_ListedTargets.Append(Target);
        }
    }
}

// The caller holds m_Lock. Targets are appended to what the list already contains, in the same
// order from either source.
void CMediaStream::CollectTargetsUnlocked(SMediaStreamTargetList& Targets)
{
    TVX_STATE_SCOPE("MS::GSTsU");
    if (m_bTargetsListed)
    {
        for (const SMediaStreamTargetKey& Target : m_ListedTargets)
        {
            Targets.Append(Target);
        }
        return;
    }
    for (const SMediaStreamTargetKey& Target : m_LocalTargets)
    {
        Targets.Append(Target);
    }
    for (const SMediaStreamTargetKey& Target : m_ConnectionTargets)
    {
        Targets.Append(Target);
    }
}

// ---- Packets ----

void CMediaStream::DeliverSequenceFromLastDelivered()
{
    // The caller holds m_Lock, has a walk open and has checked that the map exists. Delivery
    // starts with the packet numbered m_uiLastDelivered itself, so callers first set that to the
    // packet they want sent next.
    SMediaStreamTargetList Targets;
    CollectTargetsUnlocked(Targets);
    m_pPacketsMap->DeliverPacketSequence(this, m_uiLastDelivered, m_pManager, Targets);
}

void CMediaStream::FinishPendingRelease()
{
    // The exchange lets one caller alone carry out a pending release. It is called after m_Lock is
    // left; if an outer walk on this thread is still open, ReleaseResources sets the flag again
    // and the outer call finishes the work.
    if (m_bReleasePending.exchange(false))
    {
        ReleaseResources();
    }
}

// Called under m_Lock with a manager set, when the numbering starts or restarts. If the manager
// has no answer, the known codecs and headers stay; otherwise only a slot whose codec changed is
// cleared, so an unchanged codec keeps its header across a restart.
void CMediaStream::RefreshCodecs()
{
    int32_t aiCodecs[2] = {m_CodecHeaders[0].m_iCodec, m_CodecHeaders[1].m_iCodec};
    if (!m_pManager->GetCodec(m_Key, &aiCodecs[0], &aiCodecs[1]))
    {
        return;
    }
    CMutualExclusionLock HeaderLock(m_HeaderLock, INFINITE_TIMEOUT);
    for (int i = 0; i < 2; ++i)
    {
        SStreamCodecHeader& Header = m_CodecHeaders[i];
        if (Header.m_iCodec != aiCodecs[i])
        {
            // The old codec's sets and record describe nothing of the new stream.
            Header.m_VpsBlock.Free();
            Header.m_SpsBlock.Free();
            Header.m_PpsBlock.Free();
            Header.m_HeaderBlock.Free();
            Header.m_pHeader = nullptr;
            Header.m_iHeaderSize = 0;
            Header.m_bComplete = false;
            Header.m_bRecordCurrent = false;
            Header.m_iCodec = aiCodecs[i];
        }
    }
}

// Answers true when the packet is now kept by the stream and the reserved map. The work is split
// in two so that a release requested by a delivery handler runs after both the walk and the lock
// have ended.
bool CMediaStream::Update(const SMediaPacketDescriptor& Descriptor, SBinaryPacketFields* pPacket,
                          CMessagingConnectionContext* pSource)
{
    const bool bKept = UpdateUnderLock(Descriptor, pPacket, pSource);
    FinishPendingRelease();
    return bKept;
}

// A null pSource stores the packet without delivering it or asking for missing ones.
bool CMediaStream::UpdateUnderLock(const SMediaPacketDescriptor& Descriptor, SBinaryPacketFields* pPacket,
                                   CMessagingConnectionContext* pSource)
{
    TVX_STATE_SCOPE("MS::Upd");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_pManager == nullptr)
    {
        return false;
    }
    if (m_pPacketsMap == nullptr)
    {
        if (pSource != nullptr)
        {
            SMediaStreamTargetList Targets;
            CollectTargetsUnlocked(Targets);
            // The manager and the targets are held locally because the lock is opened before the
            // distribution, and ReleaseResources on another thread may then drop the member.
            CStickyPtr<CMessagingProtocolManagement> Manager(m_pManager);
            Lock.Unlock();
            Manager->DistributeStreamDeviceMedia(this, Descriptor, Targets);
        }
        return false;
    }
    // While this counts, a handler on this thread that calls ReleaseResources only leaves a note,
    // and RemovePacket refuses, so the map used below stays in place. Declared after Lock, it is
    // undone before the lock is left.
    CWalkScope Walk(m_iWalking);
    const uint32_t uiIndex = Descriptor.m_uiSequenceNumber;
    const uint64_t ui64Time = Descriptor.m_ui64Timestamp;
    // The device began its numbering again: with a later media time, or (a reboot) numbering and
    // media time both going back, the numbering by more than the packet map's ring spans (a late
    // packet is never that old).
    const uint32_t uiWindow = m_pPacketsMap->GetRingSize();
    // With a ring of 1024 and last index 5000, index 10 with an earlier time is 4990 back and a
    // restart; index 4900 with an earlier time is 100 back and merely late. An equal index with an
    // equal time is a repeat, not a restart.
    const bool bRestart = m_bHasPrevious && uiIndex <= m_uiLastIndex &&
                          (ui64Time > m_ui64LastMediaTime ||
                           (ui64Time < m_ui64LastMediaTime && m_uiLastIndex - uiIndex > uiWindow));
    const bool bFirst = !m_bHasPrevious;
    // Kept as a member because TrimFront and a later RemovePacket also decide by it whether
    // undelivered packets are handed on.
    m_bDeliver = pSource != nullptr;
    // A late or repeated packet clears the flag as well as a gap does.
    if (m_bHasPrevious && uiIndex != m_uiLastIndex + 1)
    {
        m_bContinuity.store(false, std::memory_order_release);
    }
    m_ui64LastMediaTime = ui64Time;
    // This is the latest arrival, not the highest number: after 10, 12, 11 it is 11, so 13 does
    // not count as its successor.
    m_uiLastIndex = uiIndex;
    m_bHasPrevious = true;

    if (bRestart)
    {
        // Packets still waiting in the old numbering are handed on before the map is emptied, gaps
        // or not.
        if (pSource != nullptr)
        {
            SMediaStreamTargetList Targets;
            CollectTargetsUnlocked(Targets);
            // What follows the last delivered packet; nothing when that one is no longer kept.
            uint64_t ui64From = 0;
            // The start is 64 bits wide so that adding 1 to the largest 32-bit index does not wrap
            // to 0, and UINT64_MAX lies beyond every index. With 70 delivered last and still kept,
            // delivery starts at 71; with nothing delivered yet it starts at 0.
            if (m_bDeliveredValid)
            {
                ui64From = m_pPacketsMap->Find(m_uiLastDelivered) != nullptr ? uint64_t{m_uiLastDelivered} + 1
                                                                             : UINT64_MAX;
            }
            m_pPacketsMap->DeliverFrom(this, ui64From, m_pManager, Targets);
        }
        // A frame begun in the old numbering is never completed by the new one.
        m_FrameAssembler.Reset();
        m_pPacketsMap->ReleaseAllPackets(m_pManager);
        m_bDeliveredValid = false;
        // The packet rate may have changed with the restart, so the capacity is worked out anew.
        // This can replace the map or leave none, hence the test that follows.
        UpdatePacketsMap();
        if (m_pPacketsMap == nullptr || m_pManager == nullptr)
        {
            return false;
        }
    }
    else if (!m_pPacketsMap->IsEmpty())
    {
        const uint32_t uiNewest = m_pPacketsMap->GetNewestIndex();
        const uint32_t uiCapacity = static_cast<uint32_t>(m_pPacketsMap->GetCapacity());
        // With capacity 100 and newest index 500, index 400 is refused and 401 is still accepted.
        if (uiNewest >= uiCapacity && uiIndex < uiNewest && uiNewest - uiIndex >= uiCapacity)
        {
            // Too old to be kept or delivered: the caller sends it once.
            return false;
        }
    }
    // Bound only here, because the restart branch above may have replaced the map.
    CStreamResendPacketsMap& Kept = *m_pPacketsMap;

    bool bInOrder = false;
    // The first packet of a numbering has no predecessor to wait for, so it becomes the starting
    // point of delivery.
    if (bRestart || bFirst)
    {
        m_uiLastDelivered = uiIndex;
        m_bDeliveredValid = true;
        RefreshCodecs();
        bInOrder = true;
    }
    else if (m_bDeliveredValid && uiIndex == m_uiLastDelivered + 1)
    {
        m_uiLastDelivered = uiIndex;
        bInOrder = true;
    }
    // Trimming comes before the insertion to make room, and the packets it delivers may turn the
    // new one into the next in order.
    bInOrder = TrimFront(uiIndex, ui64Time, bInOrder);

    if (const SKeptPacket* pExisting = Kept.Find(uiIndex))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Overwrite existing packet",
                           [&](SLogRecord& Record) { Record.AddInt64Parameter(L"index", uiIndex); });
        // Copied because erasing the entry ends the life of what pExisting points to, while the
        // key and packet are still needed to free it.
        const SKeptPacket Old = *pExisting;
        Kept.Erase(uiIndex);
        m_pManager->FreeMediaPacketFromReservedMap(Old.m_ReservedKey, Old.m_pPacket);
    }
    if (!Kept.InsertPacket(uiIndex, pPacket, ui64Time))
    {
        return false;
    }
    SReservedMediaPacketKey ReservedKey;
    const bool bStored = m_pManager->StoreMediaPacketInReservedMap(pPacket, &ReservedKey);
    // Storing may have evicted packets of this stream; this one is looked up again.
    if (bStored)
    {
        Kept.SetReservedKey(uiIndex, pPacket, ReservedKey);
    }

    // Out-of-order packets are not searched for codec headers here.
    if (bInOrder)
    {
        {
            // This lock is closed again before the delivery: handlers may take stream locks, and
            // the header lock has to come last.
            CMutualExclusionLock HeaderLock(m_HeaderLock, INFINITE_TIMEOUT);
            m_CodecHeaders[0].ExtractStreamHeader(Descriptor, pPacket);
        }
        if (m_bDeliver)
        {
            DeliverSequenceFromLastDelivered();
        }
    }
    else if (pSource != nullptr && IsPlainDatagramConversation(pSource))
    {
        // The packet stays in the map undelivered. A resend is asked for only when the source has
        // a packet sender and no packet stream.
        RequestGapBefore(uiIndex, pSource);
    }
    if (!bStored)
    {
        // Nothing keeps a packet out of the pool but the reserved map: once delivered, it leaves
        // the stream before anyone can lend it again.
        const SKeptPacket* pRefused = Kept.Find(uiIndex);
        // The pointer is compared as well as the index, so an entry that holds another packet is
        // left alone.
        if (pRefused != nullptr && pRefused->m_pPacket == pPacket)
        {
            Kept.Erase(uiIndex);
        }
    }
    return bStored;
}

// Removes old packets from the front until the new one fits, first delivering any that were still
// waiting. Returns bInOrder, raised to true when those deliveries reach the packet just before
// uiIndex. The caller holds m_Lock with a walk open.
bool CMediaStream::TrimFront(uint32_t uiIndex, uint64_t ui64MediaTime, bool bInOrder)
{
    CStreamResendPacketsMap& Kept = *m_pPacketsMap;
    const uint32_t uiCapacity = static_cast<uint32_t>(Kept.GetCapacity());
    while (!Kept.IsEmpty())
    {
        const uint32_t uiOldest = Kept.GetOldestIndex();
        const SKeptPacket& Oldest = *Kept.Find(uiOldest);
        const bool bLongDelay = Oldest.m_ui64MediaTime + m_ui64MaximumPacketDelay < ui64MediaTime;
        // With capacity 100 and new index 500, packet 400 goes and 401 stays. The 64-bit sum
        // cannot wrap near the largest index.
        const bool bLongQueue = uint64_t{uiOldest} + uiCapacity <= uiIndex;
        // At capacity one packet must go, since the new one is inserted after this loop.
        const bool bManyPackets = Kept.GetCount() >= uiCapacity;
        if (!bLongDelay && !bLongQueue && !bManyPackets)
        {
            break;
        }
        SMediaPacketDescriptor Packet;
        const bool bMedia = Oldest.m_pPacket->GetMediaPacketInfo(Packet);
        // The oldest packet was held back by a gap that can no longer be waited for. Only media
        // packets are handed on; others are just removed.
        if (bMedia && m_bDeliver && (!m_bDeliveredValid || uiOldest > m_uiLastDelivered))
        {
            LogRecordIfEnabled(m_pLogger, ellInformation, L"Skipping media stream packets",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddInt64Parameter(L"Last", m_uiLastDelivered);
                                   Record.AddInt64Parameter(L"Current", uiOldest);
                                   Record.AddBoolParameter(L"Long-delay", bLongDelay);
                                   Record.AddBoolParameter(L"Long-queue", bLongQueue);
                                   Record.AddBoolParameter(L"Many-packets", bManyPackets);
                                   Record.AddInt64Parameter(L"Max-Packets", uiCapacity);
                               });
            const int iSkipped = m_bDeliveredValid ? static_cast<int>(uiOldest - m_uiLastDelivered) : 0;
            m_pManager->AddMediaStreamStatistics(iSkipped, bLongDelay, bLongQueue, bManyPackets);
            // Moves the delivery point over the gap, so that delivery resumes at this packet and
            // runs on to the next gap.
            m_uiLastDelivered = uiOldest;
            m_bDeliveredValid = true;
            DeliverSequenceFromLastDelivered();
            // With 10 delivered last, 13 and 14 kept and 15 arriving, trimming 13 delivers 13 and
            // 14, which makes 15 the next in order.
            if (!bInOrder && uiIndex == m_uiLastDelivered + 1)
            {
                m_uiLastDelivered = uiIndex;
                bInOrder = true;
            }
        }
        // Delivery may have taken packets out of this map (a reclaimed packet leaves its stream):
        // the oldest entry is looked up again.
        if (const SKeptPacket* pEntry = Kept.Find(uiOldest))
        {
            // A copy again, since the key and the packet are needed after the entry is gone.
            const SKeptPacket Entry = *pEntry;
            Kept.Erase(uiOldest);
            m_pManager->FreeMediaPacketFromReservedMap(Entry.m_ReservedKey, Entry.m_pPacket);
        }
    }
    return bInOrder;
}

// Schedules a delayed request for the packets missing directly before uiIndex. The delay gives
// packets that are merely late time to arrive; RequestMissingPackets looks at the gap again before
// it asks.
void CMediaStream::RequestGapBefore(uint32_t uiIndex, CMessagingConnectionContext* pSource)
{
    const CStreamResendPacketsMap& Kept = *m_pPacketsMap;
    // Storing the packet may have evicted it from the map again, and then there is no gap to
    // measure from it.
    if (Kept.Find(uiIndex) == nullptr || m_pScheduler == nullptr)
    {
        return;
    }
    const uint32_t uiCapacity = static_cast<uint32_t>(Kept.GetCapacity());
    uint32_t uiFirstMissing;
    // With 7 kept and 12 arriving, the gap starts at 8.
    if (Kept.FindLastBefore(uiIndex, &uiFirstMissing))
    {
        ++uiFirstMissing;
    }
    else
    {
        // With nothing kept before it, the request reaches back no further than the capacity:
        // index 500 with capacity 100 starts at 401, and an index up to 100 starts at 0.
        uiFirstMissing = uiIndex > uiCapacity ? uiIndex - uiCapacity + 1 : 0;
    }
    // The direct predecessor is kept, so an earlier gap is what holds this packet back, not a new
    // one.
    if (uiFirstMissing >= uiIndex)
    {
        return;
    }
    // The task carries both objects as plain pointers, so it needs a reference on each until it
    // has run or been aborted. The end of the gap is not passed on, because it may have moved by
    // then.
    pSource->AddRef();
    AddRef();
    m_pScheduler->Schedule(REQUEST_DELAY, "request missing packets", &m_RequestTask, nullptr, nullptr,
                           reinterpret_cast<uintptr_t>(pSource), uiFirstMissing);
}

bool CMediaStream::IsPlainDatagramConversation(CMessagingConnectionContext* pContext)
{
    return pContext->HasPacketSender() && !pContext->HasPacketStream();
}

// Takes a packet out of the stream, delivering it first if it was still waiting. False means that
// the stream was busy and may still hold the packet; true means it is gone, or was not kept here.
// A null pPacket matches whatever is kept at the index.
bool CMediaStream::RemovePacket(uint32_t uiIndex, const SBinaryPacketFields* pPacket, bool bWait)
{
    TVX_STATE_SCOPE("MS::RPFM");
    // Without bWait the timeout is 0, so the caller does not block on a stream that another thread
    // is using.
    if (!m_Lock.Lock(bWait ? INFINITE_TIMEOUT : 0))
    {
        return false;
    }
    if (m_iWalking > 0)
    {
        // This thread is inside the stream's own walk, which still uses the delivery state.
        m_Lock.Unlock();
        return false;
    }
    {
        // The inner block ends this walk before the unlock and FinishPendingRelease; a release
        // noted during the delivery would otherwise be put off again.
        CWalkScope Walk(m_iWalking);
        const SKeptPacket* pKept = m_pPacketsMap != nullptr ? m_pPacketsMap->Find(uiIndex) : nullptr;
        if (pKept != nullptr && (pPacket == nullptr || pKept->m_pPacket == pPacket))
        {
            if (m_bDeliver && (!m_bDeliveredValid || uiIndex > m_uiLastDelivered))
            {
                // Not handed on yet: it goes now, with what follows it.
                m_uiLastDelivered = uiIndex;
                m_bDeliveredValid = true;
                DeliverSequenceFromLastDelivered();
            }
            // Delivery may have released the stream meanwhile (the release waits for the walk).
            if (m_pPacketsMap != nullptr)
            {
                // Erased by index, since delivery may have removed the entry already and pKept can
                // no longer be relied on. Unlike TrimFront, this does not free the packet in the
                // reserved map.
                m_pPacketsMap->Erase(uiIndex);
            }
        }
    }
    m_Lock.Unlock();
    FinishPendingRelease();
    return true;
}

int32_t CMediaStream::ResendPackets(uint32_t uiFirst, uint32_t uiCount, CMessagingConnectionContext* pContext)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_pPacketsMap != nullptr ? m_pPacketsMap->ResendRequestedPackets(uiFirst, uiCount, pContext) : 0;
}

void CMediaStream::GetResendStatistics(uint32_t* puiStored, uint32_t* puiResent, uint32_t* puiUnserved,
                                       bool bReset)
{
    TVX_STATE_SCOPE("MS::GRS");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // Without a map the three outputs are left untouched, so the caller sets them beforehand.
    if (m_pPacketsMap != nullptr)
    {
        m_pPacketsMap->GetPacketCounters(puiStored, puiResent, puiUnserved, bReset);
    }
}

// Lets go of the packets, manager, logger and scheduler. A second call finds null members and does
// nothing more. The packets go first because giving them back needs the manager.
void CMediaStream::ReleaseResources()
{
    TVX_STATE_SCOPE("MS::RR");
    IScheduler* pScheduler = nullptr;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        if (m_iWalking > 0)
        {
            // A handler of the walk on this thread: the walk's map and manager stay until it ends.
            m_bReleasePending.store(true);
            return;
        }
        if (m_pManager != nullptr)
        {
            if (m_pPacketsMap != nullptr)
            {
                m_pPacketsMap->ReleaseAllPackets(m_pManager);
                delete m_pPacketsMap;
                m_pPacketsMap = nullptr;
            }
            ReplaceReference<CMessagingProtocolManagement>(m_pManager, nullptr);
        }
        // The member's reference moves to the local variable, to be dropped after RemoveTask. With
        // the member null, RequestGapBefore schedules nothing new.
        pScheduler = m_pScheduler;
        m_pScheduler = nullptr;
        ReplaceReference<ILogger>(m_pLogger, nullptr);
    }
    // Outside the lock: the aborted requests drop their references on this stream.
    if (pScheduler != nullptr)
    {
        pScheduler->RemoveTask(&m_RequestTask, nullptr);
        pScheduler->Release();
    }
}

// Limits how often each of the two destinations is refreshed; true grants the turn and records its
// time. With interval 1000 and the last turn at 5000, 5999 is refused and 6000 granted. A refusal
// leaves the recorded time alone. An interval of 0 or less, or a clock that went back, does not
// limit, and other destinations are granted without a record.
bool CMediaStream::TakeRefreshTurn(int32_t iDestination, uint64_t ui64Now, int64_t i64Interval)
{
    if (iDestination < 0 || iDestination > 1)
    {
        return true;
    }
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    const uint64_t ui64Last = m_aui64LastRefresh[iDestination];
    if (m_abRefreshed[iDestination] && i64Interval > 0 && ui64Now >= ui64Last &&
        ui64Now - ui64Last < static_cast<uint64_t>(i64Interval))
    {
        return false;
    }
    m_abRefreshed[iDestination] = true;
    m_aui64LastRefresh[iDestination] = ui64Now;
    return true;
}

// ---- The web front end's values ----

bool CMediaStream::GetReferenceTimestamp(uint64_t* pui64Timestamp) const
{
    // The acquire pairs with the release in SetReferenceTimestamp: whoever sees the flag also sees
    // the timestamp stored before it.
    if (!m_bReferenceTimestampSet.load(std::memory_order_acquire))
    {
        return false;
    }
    *pui64Timestamp = m_ui64ReferenceTimestamp.load(std::memory_order_relaxed);
    return true;
}

void CMediaStream::SetReferenceTimestamp(uint64_t ui64Timestamp)
{
    // The value must be stored before the flag, or a reader could see the flag and take a
    // timestamp not yet set.
    m_ui64ReferenceTimestamp.store(ui64Timestamp, std::memory_order_relaxed);
    m_bReferenceTimestampSet.store(true, std::memory_order_release);
}

// The index is that of the latest arrival and means something only when the answer is true.
bool CMediaStream::GetSequenceNumber(uint32_t* puiIndex)
{
    // Asked from a delivery of this stream, which holds the lock, and from request handlers.
    CReentrantLock Lock(m_Lock);
    *puiIndex = m_uiLastIndex;
    return m_bHasPrevious;
}

// Answers true only when this packet completes a frame and, if pFrame is given, the copy succeeds;
// false may simply mean that more fragments are needed. A restart seen by Update resets the same
// assembler, dropping a partly collected frame.
bool CMediaStream::AddFrameFragment(const SMediaPacketDescriptor& Packet, CMemBlockPtr* pFrame)
{
    const uint8_t* pAssembled = nullptr;
    int32_t iSize = 0;
    if (!m_FrameAssembler.AddPacket(Packet) || !m_FrameAssembler.GetAssembledFrame(&pAssembled, &iSize))
    {
        return false;
    }
    return pFrame == nullptr || pFrame->Assign(pAssembled, iSize);
}

// The buffer belongs to the assembler, so its content is to be used or copied before the next
// fragment is added.
const uint8_t* CMediaStream::GetAssembledFrame(int32_t* piSize)
{
    *piSize = m_FrameAssembler.GetCollectedSize();
    return m_FrameAssembler.GetBuffer();
}

// ---- Codec headers ----

int32_t CMediaStream::GetChannelCodec(int32_t iDestination)
{
    return iDestination == 0 || iDestination == 1 ? m_CodecHeaders[iDestination].m_iCodec : 0;
}

// The pointer is handed out after the header lock is left, and a codec change frees the header
// blocks. A caller that needs the bytes for longer uses CopyCodecHeader.
int32_t CMediaStream::GetCodecHeader(int32_t iDestination, const uint8_t** ppHeader)
{
    if (iDestination < 0 || iDestination > 1)
    {
        return 0;
    }
    CMutualExclusionLock HeaderLock(m_HeaderLock, INFINITE_TIMEOUT);
    return m_CodecHeaders[iDestination].GetHeader(ppHeader);
}

int32_t CMediaStream::CopyCodecHeader(int32_t iDestination, CMemBlockPtr& Block)
{
    if (iDestination < 0 || iDestination > 1)
    {
        return 0;
    }
    // Also asked from deliveries of this and other streams (a recorder's writer), which hold
    // their stream's lock: the headers have a lock of their own, taken after any other.
    CMutualExclusionLock HeaderLock(m_HeaderLock, INFINITE_TIMEOUT);
    const uint8_t* pHeader = nullptr;
    const int32_t iSize = m_CodecHeaders[iDestination].GetHeader(&pHeader);
    // Copied while the header lock is held, so a codec change cannot free the source midway. The
    // answer is 0 both when there is no header and when the copy fails.
    return iSize > 0 && Block.Assign(pHeader, iSize) ? iSize : 0;
}

// ---- Missing-packet requests ----

bool CMediaStream::FindEndOfGap(uint32_t uiFirst, uint32_t* puiEnd)
{
    // Nothing is missing any more when the packet came meanwhile or lies before what is kept.
    if (m_pPacketsMap == nullptr || m_pPacketsMap->IsEmpty() || uiFirst < m_pPacketsMap->GetOldestIndex())
    {
        return false;
    }
    uint32_t uiFound = 0;
    // Asked from 8 with 12 kept next, the end is 12 and four packets are missing. If 9 has arrived
    // meanwhile, the end is 9 and one is missing. If 8 itself is there, or nothing from 8 on is
    // kept, there is no gap to report.
    if (!m_pPacketsMap->FindFirstFrom(uiFirst, &uiFound) || uiFound == uiFirst)
    {
        return false;
    }
    *puiEnd = uiFound;
    return true;
}

void CMediaStream::RequestMissingPackets(IScheduler*, uintptr_t uiContext, uintptr_t uiFirstMissing, bool*)
{
    TVX_STATE_SCOPE("MS::TTRMP");
    CMessagingConnectionContext* pContext = reinterpret_cast<CMessagingConnectionContext*>(uiContext);
    const uint32_t uiFirst = static_cast<uint32_t>(uiFirstMissing);
    // An inactive connection gets no request, but the references are still dropped at the end.
    if (pContext->IsActive())
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        uint32_t uiEnd = 0;
        // The manager is tested again because the stream may have been released since the task was
        // scheduled.
        if (m_pManager != nullptr && FindEndOfGap(uiFirst, &uiEnd))
        {
            const uint32_t uiCount = uiEnd - uiFirst;
            if (uiCount > MANY_MISSING_PACKETS)
            {
                LogRecordIfEnabled(m_pLogger, ellInformation, L"Missing many packets",
                                   [&](SLogRecord& Record) { Record.AddInt64Parameter(L"Count", uiCount); });
            }
            SBinaryPacketFields* pRequest = m_pManager->AllocateBinaryPacket(ebptResendRequest);
            if (pRequest != nullptr)
            {
                SMediaResendRequest Request;
                Request.m_uiDeviceId = static_cast<uint32_t>(m_Key.m_iDeviceID);
                Request.m_iMediaType = m_Key.m_iMediaType;
                Request.m_iChannelIndex = m_Key.m_iChannelIndex;
                Request.m_uiFirstMissingSequence = uiFirst;
                Request.m_uiMissingCount = uiCount;
                if (pRequest->CreateResendRequestPacket(Request))
                {
                    // Back to the pool when it has left.
                    pRequest->m_ppsPoolStatus = eppsSendOnce;
                    pRequest->m_iPendingSends = 1;
                    pContext->SendPacketWithHandler(pRequest, pRequest, false);
                }
                else
                {
                    // A request that could not be built is not sent, so no completed send would
                    // return it.
                    pRequest->ReturnToPool();
                }
            }
        }
    }
    // Comes last and outside the lock's block: it may drop the final reference on this stream, and
    // with it m_Lock.
    OnRequestTaskAborted(nullptr, uiContext, uiFirstMissing);
}

// Gives back the two references taken in RequestGapBefore, both for an aborted task and after a
// completed run. The stream's own goes last, as nothing may touch the object afterwards.
void CMediaStream::OnRequestTaskAborted(IScheduler*, uintptr_t uiContext, uintptr_t)
{
    TVX_STATE_SCOPE("MS::AMPR");
    reinterpret_cast<CMessagingConnectionContext*>(uiContext)->Release();
    Release();
}

// ---- For tests and statistics ----

int32_t CMediaStream::GetCapacity()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_pPacketsMap != nullptr ? m_pPacketsMap->GetCapacity() : 0;
}

size_t CMediaStream::GetKeptCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_pPacketsMap != nullptr ? m_pPacketsMap->GetCount() : 0;
}

// The index is written in either case but is valid only when the answer is true; a restart makes
// it invalid until the new numbering has its first packet.
bool CMediaStream::GetLastDeliveredIndex(uint32_t* puiIndex)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    *puiIndex = m_uiLastDelivered;
    return m_bDeliveredValid;
}

} // namespace tvx
