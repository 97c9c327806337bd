#include "manager/monitors/ReaderMarks.h"

#include <mutex>

namespace tvx
{

namespace
{

std::atomic<CReaderMarks::SRecord*> g_pFirstRecord{nullptr};

std::mutex& RecordsLock()
{
    static std::mutex Lock;
    return Lock;
}

// Gives the thread's record back when the thread ends; marks made after that read another way.
struct SRecordOwner
{
    CReaderMarks::SRecord* m_pRecord = nullptr;
    ~SRecordOwner();
};

thread_local SRecordOwner t_Owner;
thread_local bool t_bEnded = false;

} // namespace

constinit thread_local CReaderMarks::SRecord* CReaderMarks::t_pRecord TVX_READER_MARKS_TLS = nullptr;

SRecordOwner::~SRecordOwner()
{
    t_bEnded = true;
    CReaderMarks::ForgetRecord();
    if (m_pRecord != nullptr)
    {
        m_pRecord->m_bOwned.store(false, std::memory_order_release);
    }
}

CReaderMarks::SRecord* CReaderMarks::AcquireRecord()
{
    // Without the expedited barrier a mark would need a full fence of its own: read another way.
    if (t_bEnded || !IsProcessBarrierExpedited())
    {
        return nullptr;
    }
    std::lock_guard<std::mutex> Lock(RecordsLock());
    SRecord* pRecord = g_pFirstRecord.load(std::memory_order_acquire);
    while (pRecord != nullptr && pRecord->m_bOwned.load(std::memory_order_acquire))
    {
        pRecord = pRecord->m_pNext.load(std::memory_order_acquire);
    }
    if (pRecord == nullptr)
    {
        // Never freed: writers walk the records without the lock.
        pRecord = new SRecord();
        pRecord->m_pNext.store(g_pFirstRecord.load(std::memory_order_relaxed), std::memory_order_relaxed);
        g_pFirstRecord.store(pRecord, std::memory_order_release);
    }
    pRecord->m_bOwned.store(true, std::memory_order_relaxed);
    t_Owner.m_pRecord = pRecord;
    t_pRecord = pRecord;
    return pRecord;
}

bool CReaderMarks::IsMarked(const void* pObject)
{
    for (SRecord* pRecord = g_pFirstRecord.load(std::memory_order_acquire); pRecord != nullptr;
         pRecord = pRecord->m_pNext.load(std::memory_order_acquire))
    {
        for (const auto& Marked : pRecord->m_apMarked)
        {
            if (Marked.load(std::memory_order_acquire) == pObject)
            {
                return true;
            }
        }
    }
    return false;
}

} // namespace tvx
