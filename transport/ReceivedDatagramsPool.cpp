/*
 * Hands out slots of a fixed array through a free list linked by index inside the entries. Take
 * pops the head and Put pushes onto it, both under the pool's lock, so the slot returned last is
 * reused first.
 */
#include "transport/ReceivedDatagramsPool.h"

#include "foundation/MutualExclusionLock.h"

namespace tvx
{

// m_Entries is sized from m_iCapacity, which the class declares earlier and so initialises first.
CReceivedDatagramsPool::CReceivedDatagramsPool(int iCapacity)
    : m_iFreeHead(iCapacity > 0 ? 0 : -1)
    , m_iCapacity(iCapacity > 0 ? iCapacity : 0)
    , m_Entries(static_cast<size_t>(m_iCapacity))
{
    // Capacity 3 gives the links 1, 2, -1.
    for (int i = 0; i < m_iCapacity; ++i)
        m_Entries[static_cast<size_t>(i)].m_iNextFree = i + 1 < m_iCapacity ? i + 1 : -1;
}

int CReceivedDatagramsPool::Take()
{
    CMutualExclusionLock Lock(m_Lock);
    if (m_iFreeHead < 0)
    {
        ++m_iFailedTakes;
        return -1;
    }
    const int iIndex = m_iFreeHead;
    SReceivedDatagramEntry& Entry = m_Entries[static_cast<size_t>(iIndex)];
    m_iFreeHead = Entry.m_iNextFree;
    Entry.m_iNextFree = -1;
    Entry.m_bInUse = true;
    // The sender address and its length keep their values from the previous use.
    Entry.m_iReceivedLength = 0;
    Entry.m_pData = nullptr;
    Entry.m_pPacket = nullptr;
    if (++m_iInUse > m_iMostInUse)
        m_iMostInUse = m_iInUse;
    return iIndex;
}

void CReceivedDatagramsPool::Put(int iIndex)
{
    CMutualExclusionLock Lock(m_Lock);
    if (iIndex < 0 || iIndex >= m_iCapacity)
        return;
    SReceivedDatagramEntry& Entry = m_Entries[static_cast<size_t>(iIndex)];
    // A second Put would otherwise link the entry twice and let two takers share it.
    if (!Entry.m_bInUse)
        return;
    Entry.m_bInUse = false;
    Entry.m_iNextFree = m_iFreeHead;
    m_iFreeHead = iIndex;
    --m_iInUse;
}

SReceivedDatagramEntry* CReceivedDatagramsPool::GetEntry(int iIndex)
{
    // Takes no lock, as the array is never resized and its entries never move.
    if (iIndex < 0 || iIndex >= m_iCapacity)
        return nullptr;
    return &m_Entries[static_cast<size_t>(iIndex)];
}

int CReceivedDatagramsPool::GetInUse()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_iInUse;
}

int CReceivedDatagramsPool::GetMostInUse()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_iMostInUse;
}

int CReceivedDatagramsPool::GetFailedTakes()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_iFailedTakes;
}

} // namespace tvx
