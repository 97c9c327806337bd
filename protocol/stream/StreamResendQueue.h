// CStreamResendQueue: the sent packets of a packet stream that await acknowledgement, ordered by
// the time their next send is due (the lower packet number first on equal times).
//
// Contract: a listed packet keeps its due time in its file-size member, which a Data packet does
// not send; 0 there means "not listed". Listing a packet again replaces its earlier due time, and
// Remove (or the packet leaving the send map) unlists it at once. The queue is a ring of entries
// sorted by due time; entries are checked against the packet when they reach the front, and an
// entry whose packet left the send map or was listed again since is dropped then. Packets are
// mostly listed as they are sent, a time-out ahead, so a listing mostly joins the back and an
// entry leaves from the front, each at constant cost; a packet found lost early is placed by a
// binary search, moving the entries of the shorter side. The ring is rebuilt from its live
// entries whenever stale ones outnumber them, so it holds at most about twice the packets listed
// and allocates nothing once it has grown to that.
//
// Threads: none of its own; the stream guards it with its send lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx
{

class CStreamPacketMap;
struct SBinaryPacketFields;

class CStreamResendQueue
{
public:
    // Lists the packet (kept in Map under its number) as due at uiDue (at least 1).
    void Add(const CStreamPacketMap& Map, SBinaryPacketFields* pPacket, uint64_t uiDue);
    // Unlists the packet.
    static void Remove(SBinaryPacketFields* pPacket);
    static bool IsListed(const SBinaryPacketFields* pPacket);
    // The packet due first, and its due time; null when none is listed.
    SBinaryPacketFields* Front(const CStreamPacketMap& Map, uint64_t* puiDue);
    void Clear()
    {
        m_uiHead = 0;
        m_uiSize = 0;
    }
    // Entries held, stale ones included (for tests).
    size_t GetEntryCount() const { return m_uiSize; }

private:
    struct SEntry
    {
        uint64_t m_uiDue;
        uint32_t m_uiNumber;
    };
    // The packet of a live entry, or null.
    static SBinaryPacketFields* LivePacket(const CStreamPacketMap& Map, const SEntry& Entry);
    static bool IsEarlier(const SEntry& A, const SEntry& B);
    SEntry& At(size_t uiIndex) { return m_Ring[(m_uiHead + uiIndex) & (m_Ring.size() - 1)]; }
    void Insert(const SEntry& Entry);
    // Keeps the live entries only, in order.
    void Compact(const CStreamPacketMap& Map);
    // Doubles the ring (COMPACT_SLACK entries at first).
    void Grow();

    // A power of two long (or empty); the entries are m_uiSize from m_uiHead on, wrapping.
    std::vector<SEntry> m_Ring;
    size_t m_uiHead = 0;
    size_t m_uiSize = 0;
};

} // namespace tvx
