/*
 * Files a stream's packets in ring slots, walks them in index order for delivery, and sends
 * requested ranges again. The count and the two ends, oldest and newest, steer every lookup: while
 * the count is not zero, both ends name occupied slots, and InsertPacket and Erase are what keep
 * it so. Loops that call out of the map carry an index from step to step and search again, as the
 * call may have changed the entries. Destroying the map frees no packet, so ReleaseAllPackets has
 * to run first.
 */
#include "manager/streams/StreamResendPacketsMap.h"

#include <new>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx
{

CStreamResendPacketsMap* CStreamResendPacketsMap::Create(int32_t iCapacity)
{
    // Beyond this the ring's size would not fit in 32 bits.
    constexpr int32_t LARGEST = 1 << 30;
    if (iCapacity < 1 || iCapacity > LARGEST)
    {
        iCapacity = iCapacity < 1 ? 1 : LARGEST;
    }
    // A capacity of 100 asks for 200 slots and gets 256. The largest capacity stops at 2^31; one
    // more doubling would wrap to 0 and the loop would not end.
    uint32_t uiRingSize = 2;
    while (uiRingSize < 2 * static_cast<uint32_t>(iCapacity))
    {
        uiRingSize *= 2;
    }
    // The slots start right behind the object, so its size must be a multiple of their alignment.
    static_assert(sizeof(CStreamResendPacketsMap) % alignof(SKeptPacket) == 0);
    void* pBlock =
        ::operator new(sizeof(CStreamResendPacketsMap) + uiRingSize * sizeof(SKeptPacket), std::nothrow);
    if (pBlock == nullptr)
    {
        return nullptr;
    }
    auto* pSlots =
        reinterpret_cast<SKeptPacket*>(static_cast<uint8_t*>(pBlock) + sizeof(CStreamResendPacketsMap));
    for (uint32_t i = 0; i < uiRingSize; ++i)
    {
        // A null packet pointer marks a slot as free, so raw memory must not be left in the ring.
        new (&pSlots[i]) SKeptPacket();
    }
    return new (pBlock) CStreamResendPacketsMap(iCapacity, uiRingSize, pSlots);
}

// The mask replaces a modulo: with 256 slots it is 255, and index 1000 falls into slot 232.
CStreamResendPacketsMap::CStreamResendPacketsMap(int32_t iCapacity, uint32_t uiRingSize, SKeptPacket* pSlots)
    : m_pSlots(pSlots)
    , m_uiMask(uiRingSize - 1)
    , m_iCapacity(iCapacity)
{
}

// The index comes in 64 bits so that callers can pass one past the largest 32-bit index; 2^32 lies
// above any newest index and ends their walk, where a 32-bit value would start again at 0.
bool CStreamResendPacketsMap::FindFirstFrom(uint64_t ui64Index, uint32_t* puiFound) const
{
    if (m_uiCount == 0 || ui64Index > m_uiNewest)
    {
        return false;
    }
    // The newest index is kept, so the walk ends there at the latest.
    uint32_t uiIndex = ui64Index < m_uiOldest ? m_uiOldest : static_cast<uint32_t>(ui64Index);
    while (m_pSlots[uiIndex & m_uiMask].m_pPacket == nullptr)
    {
        ++uiIndex;
    }
    *puiFound = uiIndex;
    return true;
}

bool CStreamResendPacketsMap::FindLastBefore(uint32_t uiIndex, uint32_t* puiFound) const
{
    // This also turns away index 0, so the subtraction below cannot wrap.
    if (m_uiCount == 0 || uiIndex <= m_uiOldest)
    {
        return false;
    }
    // The oldest index is kept, so the walk ends there at the latest.
    uint32_t uiFound = uiIndex - 1 < m_uiNewest ? uiIndex - 1 : m_uiNewest;
    while (m_pSlots[uiFound & m_uiMask].m_pPacket == nullptr)
    {
        --uiFound;
    }
    *puiFound = uiFound;
    return true;
}

bool CStreamResendPacketsMap::InsertPacket(uint32_t uiIndex, SBinaryPacketFields* pPacket,
                                           uint64_t ui64MediaTime)
{
    // Packets are accepted while the count is at most the capacity, hence one above it. In a full
    // map even a replacement for a kept index is refused, so trim before inserting.
    if (m_uiCount > static_cast<uint32_t>(m_iCapacity))
    {
        return false;
    }
    if (m_uiCount == 0)
    {
        // An emptied map still has the ends of its last entry; they are set anew here rather than
        // widened.
        m_uiOldest = uiIndex;
        m_uiNewest = uiIndex;
    }
    else
    {
        // Two kept indexes a ring's size apart would share a slot.
        const uint32_t uiOldest = uiIndex < m_uiOldest ? uiIndex : m_uiOldest;
        const uint32_t uiNewest = uiIndex > m_uiNewest ? uiIndex : m_uiNewest;
        // With 256 slots and oldest index 1000, index 1255 fits, but 1256 would fall into slot 232
        // as well and is refused. The ends are written only after this test, so a refusal changes
        // nothing.
        if (uiNewest - uiOldest > m_uiMask)
        {
            return false;
        }
        m_uiOldest = uiOldest;
        m_uiNewest = uiNewest;
    }
    SKeptPacket& Slot = m_pSlots[uiIndex & m_uiMask];
    // Within the window an occupied slot can only hold this same index, so a replacement leaves
    // the count alone.
    m_uiCount += Slot.m_pPacket == nullptr ? 1 : 0;
    // This also resets the reserved key to its default; SetReservedKey has to follow, because
    // ReleaseAllPackets frees the packet by that key.
    Slot = {pPacket, ui64MediaTime};
    ++m_uiStored;
    return true;
}

// Takes the entry out of the ring without freeing the packet, and moves an end inward when the
// entry was one. With 5, 6 and 9 kept, erasing 5 moves the oldest to 6, and erasing 6 then moves
// it to 9.
bool CStreamResendPacketsMap::Erase(uint32_t uiIndex)
{
    if (Find(uiIndex) == nullptr)
    {
        return false;
    }
    m_pSlots[uiIndex & m_uiMask] = {};
    // With nothing left the walks below would find no occupied slot to stop at. The stale ends do
    // no harm, since lookups test the count first.
    if (--m_uiCount == 0)
    {
        return true;
    }
    // The ends are kept entries: the walks stop at the other end at the latest.
    if (uiIndex == m_uiOldest)
    {
        while (m_pSlots[++m_uiOldest & m_uiMask].m_pPacket == nullptr)
        {
        }
    }
    else if (uiIndex == m_uiNewest)
    {
        while (m_pSlots[--m_uiNewest & m_uiMask].m_pPacket == nullptr)
        {
        }
    }
    return true;
}

void CStreamResendPacketsMap::DeliverPacket(CMediaStream* pStream, SBinaryPacketFields* pPacket,
                                            CMessagingProtocolManagement* pManager,
                                            const SMediaStreamTargetList& Targets)
{
    SMediaPacketDescriptor Descriptor;
    // Without a manager or a media description the packet is passed over, and the caller is not
    // told.
    if (pManager != nullptr && pPacket->GetMediaPacketInfo(Descriptor))
    {
        pManager->DistributeStreamDeviceMedia(pStream, Descriptor, Targets);
    }
}

void CStreamResendPacketsMap::DeliverPacketSequence(CMediaStream* pStream, uint32_t& uiLast,
                                                    CMessagingProtocolManagement* pManager,
                                                    const SMediaStreamTargetList& Targets)
{
    const SKeptPacket* pEntry = Find(uiLast);
    while (pEntry != nullptr)
    {
        DeliverPacket(pStream, pEntry->m_pPacket, pManager, Targets);
        // Comparing with the newest index first keeps uiLast + 1 from wrapping. With 5, 6 and 8
        // kept, a start at 5 delivers 5 and 6 and leaves uiLast at 6.
        if (uiLast >= m_uiNewest || (pEntry = Find(uiLast + 1)) == nullptr)
        {
            break;
        }
        ++uiLast;
    }
}

void CStreamResendPacketsMap::DeliverFrom(CMediaStream* pStream, uint64_t ui64First,
                                          CMessagingProtocolManagement* pManager,
                                          const SMediaStreamTargetList& Targets)
{
    uint32_t uiIndex = 0;
    for (uint64_t ui64Next = ui64First; FindFirstFrom(ui64Next, &uiIndex); ui64Next = uint64_t{uiIndex} + 1)
    {
        DeliverPacket(pStream, m_pSlots[uiIndex & m_uiMask].m_pPacket, pManager, Targets);
    }
}

void CStreamResendPacketsMap::ReleaseAllPackets(CMessagingProtocolManagement* pManager)
{
    while (m_uiCount != 0)
    {
        // The copy keeps key and packet usable after Erase has cleared the slot, and the map no
        // longer lists the packet when the manager frees it. Without a manager the entries are
        // only dropped.
        const SKeptPacket Entry = m_pSlots[m_uiOldest & m_uiMask];
        Erase(m_uiOldest);
        if (pManager != nullptr)
        {
            pManager->FreeMediaPacketFromReservedMap(Entry.m_ReservedKey, Entry.m_pPacket);
        }
    }
}

void CStreamResendPacketsMap::GetPacketCounters(uint32_t* puiStored, uint32_t* puiResent,
                                                uint32_t* puiUnserved, bool bReset)
{
    *puiStored = m_uiStored;
    *puiResent = m_uiResent;
    *puiUnserved = m_uiUnserved;
    if (bReset)
    {
        m_uiStored = 0;
        m_uiResent = 0;
        m_uiUnserved = 0;
    }
}

int32_t CStreamResendPacketsMap::ResendRequestedPackets(uint32_t uiFirst, uint32_t uiCount,
                                                        CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("SRPM::RRS");
    if (pContext == nullptr || uiCount == 0)
    {
        return 0;
    }
    if (!pContext->CanSendFileData())
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"No priority available to resend datagrams",
                           [&](SLogRecord& Record)
                           {
                               Record.AddInt64Parameter(L"First", uiFirst);
                               Record.AddInt64Parameter(L"NumPackets", uiCount);
                           });
        return 0;
    }
    // The range comes from the wire: in 64 bits it cannot wrap, and only its last RESEND_LIMIT
    // packets are served however long it is.
    uint64_t ui64First = uiFirst;
    uint64_t ui64Count = uiCount;
    if (ui64Count > RESEND_LIMIT)
    {
        // A request for 200 packets from 1000 becomes 50 from 1150, so the last index is 1199.
        ui64First += ui64Count - RESEND_LIMIT;
        ui64Count = RESEND_LIMIT;
    }
    const uint64_t ui64Last = ui64First + ui64Count - 1;
    uint32_t uiSent = 0;
    uint64_t ui64NextIndex = ui64First;
    // Gaps inside the range are stepped over and show up only as a shortfall at the end. If 10 to
    // 14 are requested and 10, 11, 13 and 20 are kept, three are sent, then 20 lies past the range
    // and the request counts as unserved, once, however many packets were missing.
    for (uint32_t uiIndex = 0;; ui64NextIndex = uint64_t{uiIndex} + 1)
    {
        if (!FindFirstFrom(ui64NextIndex, &uiIndex))
        {
            if (uiSent < ui64Count)
            {
                LogRecordIfEnabled(
                    m_pLogger, ellInformation, L"Requested packet not kept",
                    [&](SLogRecord& Record)
                    { Record.AddInt64Parameter(L"Index", static_cast<int64_t>(ui64NextIndex)); });
                ++m_uiUnserved;
            }
            break;
        }
        if (uiIndex > ui64Last)
        {
            if (uiSent < ui64Count)
            {
                LogRecordIfEnabled(m_pLogger, ellInformation, L"Exceeded last packet to resend",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddInt64Parameter(L"First", static_cast<int64_t>(ui64First));
                                       Record.AddInt64Parameter(L"Requested",
                                                                static_cast<int64_t>(ui64Count));
                                       Record.AddInt64Parameter(L"Current", uiIndex);
                                       Record.AddInt64Parameter(L"Sent", uiSent);
                                   });
                ++m_uiUnserved;
            }
            break;
        }
        SBinaryPacketFields* pPacket = m_pSlots[uiIndex & m_uiMask].m_pPacket;
        uint32_t uiStatus;
        {
            // Testing and claiming the packet under one hold of its lock keeps two senders from
            // both taking it. The status is copied out so that logging happens after the lock is
            // released.
            CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
            uiStatus = pPacket->m_ppsPoolStatus;
            if (uiStatus == eppsReserved)
            {
                pPacket->m_ppsPoolStatus = eppsSendReserved;
                pPacket->m_iPendingSends = 1;
                pPacket->m_bInTransit = true;
                pPacket->m_pCompletionHandler = nullptr;
            }
        }
        if (uiStatus != eppsReserved)
        {
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Binary packet not ready to resend",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddInt64Parameter(L"Index", uiIndex);
                                   Record.AddInt64Parameter(L"Sent", uiSent);
                                   Record.AddIntParameter(L"Status", static_cast<int32_t>(uiStatus));
                               });
            // The loop step still moves on to the next index; the skipped packet leaves the
            // request short.
            continue;
        }
        ++m_uiResent;
        // The packet is its own completion: its status goes back to "Reserved" when it has left.
        if (pContext->SendPacketWithHandler(pPacket, pPacket, false) && ++uiSent >= ui64Count)
        {
            break;
        }
    }
    return static_cast<int32_t>(uiSent);
}

} // namespace tvx
