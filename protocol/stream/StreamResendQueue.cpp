#include "protocol/stream/StreamResendQueue.h"

#include <algorithm>
#include <cstddef>

#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/stream/StreamPacketMap.h"

namespace tvx
{

namespace
{

// Entries beyond twice the live ones (and this many) make the ring rebuild itself.
constexpr size_t COMPACT_SLACK = 64;

} // namespace

bool CStreamResendQueue::IsEarlier(const SEntry& A, const SEntry& B)
{
    return A.m_uiDue != B.m_uiDue ? A.m_uiDue < B.m_uiDue : A.m_uiNumber < B.m_uiNumber;
}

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
    if (m_uiSize >= 2 * static_cast<size_t>(Map.GetCount()) + COMPACT_SLACK)
    {
        Compact(Map);
    }
    if (m_uiSize == m_Ring.size())
    {
        Grow();
    }
    Insert(SEntry{uiDue, pPacket->m_uiSequenceNumber});
}

void CStreamResendQueue::Insert(const SEntry& Entry)
{
    // The first entry not earlier than the new one; mostly none (the new one goes last).
    size_t uiPosition = m_uiSize;
    if (m_uiSize > 0 && IsEarlier(Entry, At(m_uiSize - 1)))
    {
        size_t uiLow = 0;
        size_t uiHigh = m_uiSize - 1;
        while (uiLow < uiHigh)
        {
            const size_t uiMiddle = uiLow + (uiHigh - uiLow) / 2;
            if (IsEarlier(At(uiMiddle), Entry))
            {
                uiLow = uiMiddle + 1;
            }
            else
            {
                uiHigh = uiMiddle;
            }
        }
        uiPosition = uiLow;
    }
    if (uiPosition < m_uiSize / 2)
    {
        // Nearer the front: the entries before it move one place forward.
        m_uiHead = (m_uiHead + m_Ring.size() - 1) & (m_Ring.size() - 1);
        for (size_t i = 0; i < uiPosition; ++i)
        {
            At(i) = At(i + 1);
        }
    }
    else
    {
        for (size_t i = m_uiSize; i > uiPosition; --i)
        {
            At(i) = At(i - 1);
        }
    }
    At(uiPosition) = Entry;
    ++m_uiSize;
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
    while (m_uiSize > 0)
    {
        const SEntry& Entry = At(0);
        SBinaryPacketFields* pPacket = LivePacket(Map, Entry);
        if (pPacket != nullptr)
        {
            *puiDue = Entry.m_uiDue;
            return pPacket;
        }
        m_uiHead = (m_uiHead + 1) & (m_Ring.size() - 1);
        --m_uiSize;
    }
    return nullptr;
}

void CStreamResendQueue::Compact(const CStreamPacketMap& Map)
{
    // In place and in order: an entry only ever moves towards the front.
    size_t uiKept = 0;
    for (size_t i = 0; i < m_uiSize; ++i)
    {
        if (LivePacket(Map, At(i)) != nullptr)
        {
            At(uiKept++) = At(i);
        }
    }
    m_uiSize = uiKept;
}

void CStreamResendQueue::Grow()
{
    std::vector<SEntry> Ring(std::max<size_t>(2 * m_Ring.size(), COMPACT_SLACK));
    for (size_t i = 0; i < m_uiSize; ++i)
    {
        Ring[i] = At(i);
    }
    m_Ring.swap(Ring);
    m_uiHead = 0;
}

} // namespace tvx
