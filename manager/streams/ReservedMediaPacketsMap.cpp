#include "manager/streams/ReservedMediaPacketsMap.h"

#include <iterator>

namespace tvx
{

CReservedMediaPacketsMap::CReservedMediaPacketsMap(int32_t iSize)
    : m_iSize(iSize > 0 ? iSize : 0)
    , m_Entries(std::less<SReservedMediaPacketKey>(), Entries::allocator_type(m_iSize + 1))
{
    m_TakenOut.reserve(static_cast<size_t>(m_iSize));
}

bool CReservedMediaPacketsMap::Insert(const SReservedMediaPacketKey& Key, SBinaryPacketFields* pPacket)
{
    // The check keeps the node pool from ever running out: a full pool would leave the map no
    // node to build the entry in.
    if (IsFull())
    {
        return false;
    }
    // A key past the newest (a live stream's next packet) goes in at the end without a walk.
    if (m_Entries.empty() || std::prev(m_Entries.end())->first < Key)
    {
        m_Entries.emplace_hint(m_Entries.end(), Key, pPacket);
        return true;
    }
    // One walk: the node is made only when the key is new.
    return m_Entries.try_emplace(Key, pPacket).second;
}

CReservedMediaPacketsMap::Iterator CReservedMediaPacketsMap::Find(const SReservedMediaPacketKey& Key)
{
    // Streams let go of their oldest packets first.
    if (!m_Entries.empty() && m_Entries.begin()->first == Key)
    {
        return m_Entries.begin();
    }
    return m_Entries.find(Key);
}

void CReservedMediaPacketsMap::PushTakenOut(SBinaryPacketFields* pPacket)
{
    // Never beyond the reserved room while every packet comes from a pool of the map's size; a
    // larger pool only costs a reallocation here.
    m_TakenOut.push_back(pPacket);
}

SBinaryPacketFields* CReservedMediaPacketsMap::PopTakenOut()
{
    if (m_TakenOut.empty())
    {
        return nullptr;
    }
    SBinaryPacketFields* pPacket = m_TakenOut.back();
    m_TakenOut.pop_back();
    return pPacket;
}

int32_t CReservedMediaPacketsMap::GetNodesInUse() const
{
    const CNodePool* pPool = m_Entries.get_allocator().GetPool();
    return pPool != nullptr ? pPool->GetInUseCount() : 0;
}

} // namespace tvx
