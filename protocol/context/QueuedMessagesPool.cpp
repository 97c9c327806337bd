/*
 * Lends records from a fixed array; the in-use flags and their count must change together. Both
 * modes take from a ring index that moves on with each take.
 */
#include "protocol/context/QueuedMessagesPool.h"

#include <functional>

namespace tvx
{

CQueuedMessagesPool::CQueuedMessagesPool(bool bStrict)
    : m_bStrict(bStrict)
{
}

void CQueuedMessagesPool::MarkTaken(int32_t iIndex)
{
    m_abInUse[iIndex] = true;
    if (++m_iInUse > m_iPeakInUse)
    {
        m_iPeakInUse = m_iInUse;
    }
}

SQueuedMessage* CQueuedMessagesPool::TakeRecord()
{
    if (m_iInUse >= RECORD_COUNT)
    {
        ++m_iFailures;
        return nullptr;
    }
    if (m_bStrict)
    {
        // Records go out in ring order, so a record is reused only after the ones before it.
        int32_t iIndex = m_iNextIndex;
        // With all 20 out and only record 1 returned, the index stands at 0, so this fails until
        // record 0 is back.
        if (m_abInUse[iIndex])
        {
            ++m_iFailures;
            return nullptr;
        }
        m_iNextIndex = (m_iNextIndex + 1) % RECORD_COUNT;
        MarkTaken(iIndex);
        return &m_aRecords[iIndex];
    }
    for (int32_t i = 0; i < RECORD_COUNT; ++i)
    {
        int32_t iIndex = m_iNextIndex;
        m_iNextIndex = (m_iNextIndex + 1) % RECORD_COUNT;
        if (!m_abInUse[iIndex])
        {
            MarkTaken(iIndex);
            return &m_aRecords[iIndex];
        }
    }
    ++m_iFailures;
    return nullptr;
}

void CQueuedMessagesPool::ReturnRecord(SQueuedMessage* pRecord)
{
    // std::less orders even unrelated pointers, which a plain < does not guarantee.
    std::less<const SQueuedMessage*> Before;
    if (pRecord == nullptr || Before(pRecord, &m_aRecords[0]) || !Before(pRecord, &m_aRecords[RECORD_COUNT]))
    {
        return;
    }
    int32_t iIndex = static_cast<int32_t>(pRecord - &m_aRecords[0]);
    if (!m_abInUse[iIndex])
    {
        return;
    }
    m_abInUse[iIndex] = false;
    --m_iInUse;
    // Only the link is cleared; the next taker finds the other fields as they were left.
    pRecord->m_pNext = nullptr;
}

} // namespace tvx
