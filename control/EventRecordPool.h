// CEventRecordPool: a fixed pool of event records that carry a copied report from the polling
// thread to the user-interface thread inside a posted window message, so that the polling thread
// neither allocates nor waits for the window. A record is taken and filled on the polling thread,
// its address travels as the message parameter, and the window's handler redeems it: copies the
// payload out and gives the record back.
//
// Contract: Take answers a free record marked taken, or null when all are taken (the report is
// dropped: a window that falls behind loses reports instead of queueing them). Redeem and GiveBack
// accept any pointer-sized value: only the exact address of a taken record of this pool is acted
// on; any other value is left alone and nothing is ever read through it. A record that was given
// back is the first to be taken again.
//
// Threads: any; the free list is updated under the pool's own lock, held only for that update.
// The payload of a taken record belongs to whoever took it until it is redeemed or given back.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace tvx
{

template <class TPayload, int32_t CAPACITY = 10>
class CEventRecordPool
{
public:
    struct SRecord
    {
        TPayload m_Payload{};
        int32_t m_iNextFree = -1;
        bool m_bTaken = false;
    };

    CEventRecordPool()
    {
        for (int32_t i = 0; i < CAPACITY; ++i)
            m_Records[static_cast<size_t>(i)].m_iNextFree = i + 1 < CAPACITY ? i + 1 : -1;
    }
    CEventRecordPool(const CEventRecordPool&) = delete;
    CEventRecordPool& operator=(const CEventRecordPool&) = delete;

    SRecord* Take()
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        if (m_iFreeHead < 0)
            return nullptr;
        SRecord& Record = m_Records[static_cast<size_t>(m_iFreeHead)];
        m_iFreeHead = Record.m_iNextFree;
        Record.m_bTaken = true;
        Record.m_iNextFree = -1;
        ++m_iInUse;
        return &Record;
    }

    // The payload of the taken record at uiAddress into Payload, and the record back to the pool;
    // false (Payload untouched) for any value that is not a taken record of this pool.
    bool Redeem(uintptr_t uiAddress, TPayload& Payload)
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        const int32_t iIndex = FindTaken(uiAddress);
        if (iIndex < 0)
            return false;
        Payload = m_Records[static_cast<size_t>(iIndex)].m_Payload;
        Free(iIndex);
        return true;
    }

    // The record back unread (its message could not be posted); false when uiAddress is not a
    // taken record of this pool.
    bool GiveBack(uintptr_t uiAddress)
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        const int32_t iIndex = FindTaken(uiAddress);
        if (iIndex < 0)
            return false;
        Free(iIndex);
        return true;
    }

    int32_t GetInUse()
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return m_iInUse;
    }
    static constexpr int32_t GetCapacity() { return CAPACITY; }

private:
    // The index of the taken record that starts exactly at uiAddress, or -1. Only addresses are
    // compared: the value is never turned into a pointer before it is known to be a record.
    int32_t FindTaken(uintptr_t uiAddress) const
    {
        const auto uiFirst = reinterpret_cast<uintptr_t>(m_Records.data());
        if (m_iInUse <= 0 || uiAddress < uiFirst)
            return -1;
        const uintptr_t uiOffset = uiAddress - uiFirst;
        if (uiOffset % sizeof(SRecord) != 0 || uiOffset / sizeof(SRecord) >= static_cast<uintptr_t>(CAPACITY))
            return -1;
        const auto iIndex = static_cast<int32_t>(uiOffset / sizeof(SRecord));
        return m_Records[static_cast<size_t>(iIndex)].m_bTaken ? iIndex : -1;
    }

    void Free(int32_t iIndex)
    {
        SRecord& Record = m_Records[static_cast<size_t>(iIndex)];
        Record.m_iNextFree = m_iFreeHead;
        Record.m_bTaken = false;
        --m_iInUse;
        m_iFreeHead = iIndex;
    }

    std::mutex m_Lock;
    int32_t m_iFreeHead = 0;
    int32_t m_iInUse = 0;
    std::array<SRecord, static_cast<size_t>(CAPACITY)> m_Records;
};

} // namespace tvx
