/*
 * Keeps borrowed packet pointers by number and settles each packet that leaves through Erase or
 * Clear. The pointer leaves the map first and the packet's state is changed afterwards under the
 * packet's own lock, so a settled packet can no longer be found here.
 */
#include "protocol/StreamPacketMap.h"

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "protocol/BinaryPacketFields.h"

namespace tvx
{

// The size plus one is only kept for GetReserve; the entries allocate nothing ahead.
CStreamPacketMap::CStreamPacketMap(uint32_t uiSize, ILogger* pLogger)
    : m_uiReserve(uiSize + 1)
    , m_pLogger(pLogger)
{
}

CStreamPacketMap::~CStreamPacketMap()
{
    Clear();
}

bool CStreamPacketMap::Insert(uint32_t uiNumber, SBinaryPacketFields* pPacket)
{
    return m_Entries.emplace(uiNumber, pPacket).second;
}

SBinaryPacketFields* CStreamPacketMap::Find(uint32_t uiNumber) const
{
    const auto Position = m_Entries.find(uiNumber);
    return Position == m_Entries.end() ? nullptr : Position->second;
}

bool CStreamPacketMap::Erase(uint32_t uiNumber)
{
    const auto Position = m_Entries.find(uiNumber);
    if (Position == m_Entries.end())
    {
        return false;
    }
    // Taken before the erase, which makes Position invalid.
    SBinaryPacketFields* pPacket = Position->second;
    m_Entries.erase(Position);
    SettlePacket(pPacket);
    return true;
}

void CStreamPacketMap::Clear()
{
    // Swapping empties the map before the first packet is settled.
    CEntries Entries;
    Entries.swap(m_Entries);
    for (auto& Entry : Entries)
    {
        SettlePacket(Entry.second);
    }
}

void CStreamPacketMap::SettlePacket(SBinaryPacketFields* pPacket)
{
    if (pPacket == nullptr)
    {
        return;
    }
    // The state is tested and changed under one lock, so it cannot change between the two steps
    // for others using that lock.
    CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
    if (pPacket->m_ppsPoolStatus == eppsSendReserved)
    {
        pPacket->m_ppsPoolStatus = eppsSendOnce;
    }
    else if (pPacket->m_ppsPoolStatus == eppsReserved)
    {
        pPacket->ReturnToPool();
    }
}

void CStreamPacketMap::Dump(int iLevel) const
{
    if (!IsLogLevelEnabled(m_pLogger, iLevel))
    {
        return;
    }
    for (const auto& Entry : m_Entries)
    {
        SLogRecord Record(L"Output packet");
        Record.AddInt64Parameter(L"Index", Entry.first);
        Record.AddIntParameter(L"Status", static_cast<int32_t>(Entry.second->m_ppsPoolStatus));
        Record.AddInt64Parameter(L"Timestamp", static_cast<int64_t>(Entry.second->m_ui64Timestamp));
        Record.AddIntParameter(L"SentCount", Entry.second->m_iSendCount);
        Record.Send(m_pLogger, iLevel);
    }
}

} // namespace tvx
