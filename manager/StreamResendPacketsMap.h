// CStreamResendPacketsMap: the packets a media stream keeps, by their 32-bit packet index, for
// delivery in order and for resends on request; with the stream's counters of packets stored,
// packets resent and requests not served in full.
//
// Contract: the map's nodes come from a pool of (capacity + 1) nodes made once, so filing and
// trimming never touch the heap; the stream never holds more than its capacity (InsertPacket
// refuses beyond the pool). The map holds no reference on its packets: a kept packet is in the
// manager's reserved media-packet map as well, which keeps it out of the pool. A resend serves at
// most RESEND_LIMIT packets, the last of the requested range, computed without overflow whatever
// the range.
//
// Threads: none of its own; every operation runs under the owning stream's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "manager/MediaStreamKey.h"
#include "manager/PooledNodeAllocator.h"
#include "manager/ReservedMediaPacketKey.h"

namespace tvx
{

class CMediaStream;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class ILogger;
struct SBinaryPacketFields;

// A kept packet with its media time, so that trimming by age reads no packet, and the key it is
// filed under in the reserved map, by which it is freed there.
struct SKeptPacket
{
    SBinaryPacketFields* m_pPacket;
    uint64_t m_ui64MediaTime;
    SReservedMediaPacketKey m_ReservedKey{};
};

class CStreamResendPacketsMap
{
public:
    using CPacketMap = std::map<uint32_t, SKeptPacket, std::less<uint32_t>,
                                CPooledNodeAllocator<std::pair<const uint32_t, SKeptPacket>>>;

    static constexpr uint32_t RESEND_LIMIT = 50;

    explicit CStreamResendPacketsMap(int32_t iCapacity);
    ~CStreamResendPacketsMap() = default;
    CStreamResendPacketsMap(const CStreamResendPacketsMap&) = delete;
    CStreamResendPacketsMap& operator=(const CStreamResendPacketsMap&) = delete;

    // The stream's logger; the stream holds the reference.
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }
    int32_t GetCapacity() const { return m_iCapacity; }

    // Files the packet under its index and counts it as stored; false when the map is full.
    bool InsertPacket(uint32_t uiIndex, SBinaryPacketFields* pPacket, uint64_t ui64MediaTime);
    // Delivers the entry of index uiLast (nothing when it is not kept), then each following entry
    // while the indexes run on without a gap; uiLast ends at the last index delivered.
    void DeliverPacketSequence(CMediaStream* pStream, uint32_t& uiLast,
                               CMessagingProtocolManagement* pManager, const SMediaStreamTargetList& Targets);
    // Delivers every entry from Position to the end, gaps included.
    void DeliverFrom(CMediaStream* pStream, CPacketMap::iterator Position,
                     CMessagingProtocolManagement* pManager, const SMediaStreamTargetList& Targets);
    // Frees every packet in the manager's reserved map and empties the map.
    void ReleaseAllPackets(CMessagingProtocolManagement* pManager);
    void GetPacketCounters(uint32_t* puiStored, uint32_t* puiResent, uint32_t* puiUnserved, bool bReset);
    // Resends the kept packets of [uiFirst, uiFirst + uiCount) on the context, at most the last
    // RESEND_LIMIT of them; answers how many were sent.
    int32_t ResendRequestedPackets(uint32_t uiFirst, uint32_t uiCount, CMessagingConnectionContext* pContext);

    // Delivers one kept packet to the stream's targets (through the manager's distribution).
    static void DeliverPacket(CMediaStream* pStream, SBinaryPacketFields* pPacket,
                              CMessagingProtocolManagement* pManager, const SMediaStreamTargetList& Targets);

    CPacketMap m_Packets;

private:
    int32_t m_iCapacity;
    uint32_t m_uiStored = 0;
    uint32_t m_uiResent = 0;
    uint32_t m_uiUnserved = 0;
    ILogger* m_pLogger = nullptr;
};

} // namespace tvx
