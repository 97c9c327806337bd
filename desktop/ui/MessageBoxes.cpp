/*
 * Keeps a bounded log of message boxes for the whole process behind one mutex. Showing a box
 * appends a record and answers at once; readers copy the log, or copy and empty it in one step.
 */
#include "desktop/ui/MessageBoxes.h"

#include <deque>
#include <mutex>

namespace tvx
{

namespace
{

struct SRecords
{
    std::mutex m_Lock;
    std::deque<SMessageBoxRecord> m_Records;
};

SRecords& GetRecordsStore()
{
    // Allocated once and not deleted, so a thread still running at process exit finds a live
    // mutex.
    static SRecords* pRecords = new SRecords();
    return *pRecords;
}

} // namespace

int CMessageBoxes::Show(uintptr_t hWnd, const std::wstring& Text, const std::wstring& Caption,
                        uint32_t uiType)
{
    SRecords& Records = GetRecordsStore();
    std::lock_guard<std::mutex> Lock(Records.m_Lock);
    // With 256 records held, the next box pushes out the first, so unread records can be lost.
    if (Records.m_Records.size() >= MAX_RECORDS)
        Records.m_Records.pop_front();
    Records.m_Records.push_back(SMessageBoxRecord{hWnd, Text, Caption, uiType});
    return IDOK;
}

std::vector<SMessageBoxRecord> CMessageBoxes::GetRecords()
{
    SRecords& Records = GetRecordsStore();
    std::lock_guard<std::mutex> Lock(Records.m_Lock);
    return std::vector<SMessageBoxRecord>(Records.m_Records.begin(), Records.m_Records.end());
}

std::vector<SMessageBoxRecord> CMessageBoxes::TakeRecords()
{
    SRecords& Records = GetRecordsStore();
    std::lock_guard<std::mutex> Lock(Records.m_Lock);
    // Copying and clearing under one lock puts a concurrent box in this result or a later one.
    std::vector<SMessageBoxRecord> Taken(Records.m_Records.begin(), Records.m_Records.end());
    Records.m_Records.clear();
    return Taken;
}

void CMessageBoxes::Clear()
{
    SRecords& Records = GetRecordsStore();
    std::lock_guard<std::mutex> Lock(Records.m_Lock);
    Records.m_Records.clear();
}

} // namespace tvx
