// CReservedMediaPacketsMap: the media packets kept for resends after they were sent, ordered by
// age so that the oldest is the first to be reclaimed when the binary packet pool runs dry, and
// the packets already taken out of the map that still have to be taken out of their streams.
//
// Contract: holds at most its size (the packet pool's size) entries; Insert refuses a full map and
// an existing key. Its nodes come from a CPooledNodeAllocator of size + 1 nodes made at the first
// insert, so inserting and erasing never touch the heap afterwards. Packets come mostly in time
// order and leave oldest first: a key past the newest goes in without a walk of the tree, and Find
// tries the oldest entry before walking. The map holds no reference on a packet: a kept packet is
// simply not in the pool's free list, and its status ("Send Res.", "Reserved") says who gives it
// back. The taken-out list has room for every packet of the pool
// (a packet is in the map, on that list, or neither), so PushTakenOut never allocates.
//
// Threads: no lock of its own: every operation runs under the owner's reserved-map lock (the
// manager's packet allocation lock), which is never held while a stream's lock is awaited.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "manager/streams/PooledNodeAllocator.h"
#include "manager/streams/ReservedMediaPacketKey.h"

namespace tvx
{

struct SBinaryPacketFields;

class CReservedMediaPacketsMap
{
public:
    using Entries =
        std::map<SReservedMediaPacketKey, SBinaryPacketFields*, std::less<SReservedMediaPacketKey>,
                 CPooledNodeAllocator<std::pair<const SReservedMediaPacketKey, SBinaryPacketFields*>>>;
    using Iterator = Entries::iterator;

    explicit CReservedMediaPacketsMap(int32_t iSize);
    ~CReservedMediaPacketsMap() = default;
    CReservedMediaPacketsMap(const CReservedMediaPacketsMap&) = delete;
    CReservedMediaPacketsMap& operator=(const CReservedMediaPacketsMap&) = delete;

    int32_t GetSize() const { return m_iSize; }
    int32_t GetCount() const { return static_cast<int32_t>(m_Entries.size()); }
    bool IsFull() const { return GetCount() >= m_iSize; }

    // False when the map is full or holds the key already (the map is left as it was).
    bool Insert(const SReservedMediaPacketKey& Key, SBinaryPacketFields* pPacket);
    Iterator Find(const SReservedMediaPacketKey& Key);
    Iterator Begin() { return m_Entries.begin(); }
    Iterator End() { return m_Entries.end(); }
    // The entry after the erased one.
    Iterator Erase(Iterator Entry) { return m_Entries.erase(Entry); }

    // Packets out of the map whose streams may still hold them.
    void PushTakenOut(SBinaryPacketFields* pPacket);
    // Null when there is none.
    SBinaryPacketFields* PopTakenOut();
    int32_t GetTakenOutCount() const { return static_cast<int32_t>(m_TakenOut.size()); }

    // The node pool's counters (0 before the first insert).
    int32_t GetNodesInUse() const;
    int32_t GetNodeCapacity() const { return m_iSize + 1; }

private:
    int32_t m_iSize;
    Entries m_Entries;
    std::vector<SBinaryPacketFields*> m_TakenOut;
};

} // namespace tvx
