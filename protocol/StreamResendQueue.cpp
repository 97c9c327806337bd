#include "protocol/StreamResendQueue.h"

#include <algorithm>

#include "protocol/BinaryPacketFields.h"
#include "protocol/StreamPacketMap.h"

namespace tvx
{

namespace
{

// Ordered for std::push_heap and std::pop_heap, which keep the largest in front: the earliest due
// time, then the lowest number, is the "largest".
struct SLater
{
    template <typename TEntry>
    bool operator()(const TEntry& A, const TEntry& B) const
    {
        return A.m_uiDue != B.m_uiDue ? A.m_uiDue > B.m_uiDue : A.m_uiNumber > B.m_uiNumber;
    }
};

// Entries beyond twice the live ones (and this many) make the heap rebuild itself.
constexpr size_t COMPACT_SLACK = 64;

} // namespace

SBinaryPacketFields* CStreamResendQueue::LivePacket(const CStreamPacketMap& Map, const SEntry& Entry)
{
    SBinaryPacketFields* pPacket = Map.Find(Entry.m_uiNumber);
    return pPacket != nullptr && pPacket->m_ui64FileSize == Entry.m_uiDue ? pPacket : nullptr;
}

void CStreamResendQueue::Add(const CStreamPacketMap& Map, SBinaryPacketFields* pPacket, uint64_t uiDue)
{
    // 0 marks "not listed"; a due time of 0 could only come from a clock at its start.
    uiDue = std::max<uint64_t>(uiDue, 1);
    if (pPacket->m_ui64FileSize == uiDue)
    {
        // Listed already at that very time: its entry is live.
        return;
    }
    pPacket->m_ui64FileSize = uiDue;
    if (m_Entries.size() >= 2 * static_cast<size_t>(Map.GetCount()) + COMPACT_SLACK)
    {
        Compact(Map);
    }
    m_Entries.push_back(SEntry{uiDue, pPacket->m_uiSequenceNumber});
    std::push_heap(m_Entries.begin(), m_Entries.end(), SLater());
}

void CStreamResendQueue::Remove(SBinaryPacketFields* pPacket)
{
    pPacket->m_ui64FileSize = 0;
}

bool CStreamResendQueue::IsListed(const SBinaryPacketFields* pPacket)
{
    return pPacket->m_ui64FileSize != 0;
}

SBinaryPacketFields* CStreamResendQueue::Front(const CStreamPacketMap& Map, uint64_t* puiDue)
{
    while (!m_Entries.empty())
    {
        SBinaryPacketFields* pPacket = LivePacket(Map, m_Entries.front());
        if (pPacket != nullptr)
        {
            *puiDue = m_Entries.front().m_uiDue;
            return pPacket;
        }
        std::pop_heap(m_Entries.begin(), m_Entries.end(), SLater());
        m_Entries.pop_back();
    }
    return nullptr;
}

void CStreamResendQueue::Compact(const CStreamPacketMap& Map)
{
    std::erase_if(m_Entries, [&](const SEntry& Entry) { return LivePacket(Map, Entry) == nullptr; });
    std::make_heap(m_Entries.begin(), m_Entries.end(), SLater());
}

} // namespace tvx
