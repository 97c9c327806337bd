// CStreamResendPacketsMap: the packets a media stream keeps, by their 32-bit packet index, for
// delivery in order and for resends on request; with the stream's counters of packets stored,
// packets resent and requests not served in full.
//
// The packets sit in a ring of slots indexed by packet index modulo the ring's size, a power of two
// at least twice the capacity: the stream keeps only indexes within its capacity of the newest
// (older ones are trimmed or refused), so every kept index lies in a window narrower than the ring
// and each slot holds at most one of them. Looking a packet up, filing and taking it out are one
// slot's work; the slots follow the map's own fields in the one block Create allocates, so a
// packet's way through the map touches as few cache lines as it can.
//
// Contract: made by Create, which answers null when the ring cannot be had. The map never holds
// more than its capacity + 1 packets, nor indexes as far apart as the ring is long: InsertPacket
// refuses such a packet. Indexes compare as plain unsigned numbers (a device that starts its
// numbering again is a restart for the stream, which empties the map first). The map holds no
// reference on its packets: a kept packet is in the manager's reserved media-packet map as well,
// which keeps it out of the pool. A resend serves at most RESEND_LIMIT packets, the last of the
// requested range, computed without overflow whatever the range. Delivery may take packets out of
// the map (a reclaimed packet leaves its stream): every walk looks its next entry up afresh.
//
// Threads: none of its own; every operation runs under the owning stream's lock.
#pragma once

#include <cstdint>

#include "manager/streams/MediaStreamKey.h"
#include "manager/streams/ReservedMediaPacketKey.h"

namespace tvx
{

class CMediaStream;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class ILogger;
struct SBinaryPacketFields;

// A kept packet with its media time, so that trimming by age reads no packet, and the key it is
// filed under in the reserved map, by which it is freed there; a slot without packet is free.
struct SKeptPacket
{
    SBinaryPacketFields* m_pPacket = nullptr;
    uint64_t m_ui64MediaTime = 0;
    SReservedMediaPacketKey m_ReservedKey{};
};

class CStreamResendPacketsMap
{
public:
    static constexpr uint32_t RESEND_LIMIT = 50;

    // A map for iCapacity packets (at least 1), or null when its memory cannot be had.
    static CStreamResendPacketsMap* Create(int32_t iCapacity);
    ~CStreamResendPacketsMap() = default;
    // The block Create allocated, slots included.
    static void operator delete(void* pMap) { ::operator delete(pMap); }
    CStreamResendPacketsMap(const CStreamResendPacketsMap&) = delete;
    CStreamResendPacketsMap& operator=(const CStreamResendPacketsMap&) = delete;

    // The stream's logger; the stream holds the reference.
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }
    int32_t GetCapacity() const { return m_iCapacity; }
    // The number of slots: a power of two, at least twice the capacity.
    uint32_t GetRingSize() const { return m_uiMask + 1; }

    bool IsEmpty() const { return m_uiCount == 0; }
    uint32_t GetCount() const { return m_uiCount; }
    // The smallest and the largest kept index; only while the map is not empty.
    uint32_t GetOldestIndex() const { return m_uiOldest; }
    uint32_t GetNewestIndex() const { return m_uiNewest; }
    // The entry of the index, or null when it is not kept.
    const SKeptPacket* Find(uint32_t uiIndex) const
    {
        if (m_uiCount == 0 || uiIndex < m_uiOldest || uiIndex > m_uiNewest)
        {
            return nullptr;
        }
        const SKeptPacket* pSlot = &m_pSlots[uiIndex & m_uiMask];
        return pSlot->m_pPacket != nullptr ? pSlot : nullptr;
    }
    // The smallest kept index not below ui64Index; false when there is none.
    bool FindFirstFrom(uint64_t ui64Index, uint32_t* puiFound) const;
    // The largest kept index below uiIndex; false when there is none.
    bool FindLastBefore(uint32_t uiIndex, uint32_t* puiFound) const;

    // Notes the key the packet of the index is filed under in the reserved map; nothing when the
    // index no longer holds that packet (storing may have evicted it).
    void SetReservedKey(uint32_t uiIndex, const SBinaryPacketFields* pPacket,
                        const SReservedMediaPacketKey& Key)
    {
        if (Find(uiIndex) != nullptr && m_pSlots[uiIndex & m_uiMask].m_pPacket == pPacket)
        {
            m_pSlots[uiIndex & m_uiMask].m_ReservedKey = Key;
        }
    }
    // Files the packet under its index (replacing a packet kept there) and counts it as stored;
    // false when the map is full or the index lies as far as the ring's size from a kept one.
    bool InsertPacket(uint32_t uiIndex, SBinaryPacketFields* pPacket, uint64_t ui64MediaTime);
    // Takes the entry out; false when the index is not kept.
    bool Erase(uint32_t uiIndex);
    // Delivers the entry of index uiLast (nothing when it is not kept), then each following entry
    // while the indexes run on without a gap; uiLast ends at the last index delivered.
    void DeliverPacketSequence(CMediaStream* pStream, uint32_t& uiLast,
                               CMessagingProtocolManagement* pManager, const SMediaStreamTargetList& Targets);
    // Delivers every entry from index ui64First on, gaps included.
    void DeliverFrom(CMediaStream* pStream, uint64_t ui64First, CMessagingProtocolManagement* pManager,
                     const SMediaStreamTargetList& Targets);
    // Frees every packet in the manager's reserved map and empties the map.
    void ReleaseAllPackets(CMessagingProtocolManagement* pManager);
    void GetPacketCounters(uint32_t* puiStored, uint32_t* puiResent, uint32_t* puiUnserved, bool bReset);
    // Resends the kept packets of [uiFirst, uiFirst + uiCount) on the context, at most the last
    // RESEND_LIMIT of them; answers how many were sent.
    int32_t ResendRequestedPackets(uint32_t uiFirst, uint32_t uiCount, CMessagingConnectionContext* pContext);

    // Delivers one kept packet to the stream's targets (through the manager's distribution).
    static void DeliverPacket(CMediaStream* pStream, SBinaryPacketFields* pPacket,
                              CMessagingProtocolManagement* pManager, const SMediaStreamTargetList& Targets);

private:
    CStreamResendPacketsMap(int32_t iCapacity, uint32_t uiRingSize, SKeptPacket* pSlots);

    SKeptPacket* m_pSlots;
    uint32_t m_uiMask;
    uint32_t m_uiCount = 0;
    uint32_t m_uiOldest = 0;
    uint32_t m_uiNewest = 0;
    int32_t m_iCapacity;
    uint32_t m_uiStored = 0;
    uint32_t m_uiResent = 0;
    uint32_t m_uiUnserved = 0;
    ILogger* m_pLogger = nullptr;
};

} // namespace tvx
