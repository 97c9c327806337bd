// CQueuedMessagesPool: the fixed pool of 20 records of compressed XML messages that a datagram
// conversation keeps until the peer acknowledges them, with the fragment packet of each.
//
// Contract: TakeRecord marks a free record in use or answers null (counting a failure); in
// strict mode only the record at the round-robin index may be taken. ReturnRecord accepts only
// its own records and ignores anything else, also a record already free.
//
// Threads: none of its own; the owning context calls it under its message-queue lock.
#pragma once

#include <cstdint>

#include "foundation/MemBlockPtr.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx
{

struct SQueuedMessage
{
    CMemBlockPtr m_CompressedMessage;
    // The fragment packet (type 18) currently built from the message.
    SBinaryPacketFields m_Packet;
    uint32_t m_uiSerialNumber = 0;
    int32_t m_iRemainingLength = 0;
    // 0 while no fragment is prepared.
    int32_t m_iFragmentLength = 0;
    int32_t m_iTotalLength = 0;
    const uint8_t* m_pData = nullptr;
    SQueuedMessage* m_pNext = nullptr;
    uint32_t m_uiFragmentFlags = 0;
    int32_t m_iSendCount = 0;
    bool m_bPayloadInline = true;
    bool m_bInTransit = false;
    bool m_bHeaderNeedsRewrite = false;
    bool m_bPacketNeedsBuilding = false;
};

class CQueuedMessagesPool
{
public:
    static constexpr int32_t RECORD_COUNT = 20;

    explicit CQueuedMessagesPool(bool bStrict = true);
    CQueuedMessagesPool(const CQueuedMessagesPool&) = delete;
    CQueuedMessagesPool& operator=(const CQueuedMessagesPool&) = delete;

    SQueuedMessage* TakeRecord();
    void ReturnRecord(SQueuedMessage* pRecord);

    int32_t GetInUseCount() const { return m_iInUse; }
    int32_t GetFreeCount() const { return RECORD_COUNT - m_iInUse; }
    int32_t GetPeakInUse() const { return m_iPeakInUse; }
    int32_t GetFailureCount() const { return m_iFailures; }

private:
    void MarkTaken(int32_t iIndex);

    SQueuedMessage m_aRecords[RECORD_COUNT];
    bool m_abInUse[RECORD_COUNT] = {};
    int32_t m_iInUse = 0;
    int32_t m_iPeakInUse = 0;
    int32_t m_iNextIndex = 0;
    int32_t m_iFailures = 0;
    bool m_bStrict;
};

} // namespace tvx
