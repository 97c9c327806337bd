/*
 * Keeps packet pointers by number in a power-of-two table, where a number's low bits pick its
 * slot. The span from the first to the last kept number never exceeds the table, so two kept
 * numbers cannot share a slot; Insert grows the table or refuses the packet to hold that rule.
 * Packets that leave through Erase or Clear have their pool status settled, after the map itself
 * is up to date.
 */
#include "protocol/stream/StreamPacketMap.h"

#include <algorithm>
#include <bit>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx
{

// The mask is taken from the table's size, so m_Slots must be initialised before m_uiMask. A size
// of 0 still gives one slot, with mask 0.
CStreamPacketMap::CStreamPacketMap(uint32_t uiSize, ILogger* pLogger)
    : m_Slots(std::bit_ceil(std::clamp<uint32_t>(uiSize, 1, MAX_SPAN)), nullptr)
    , m_uiMask(static_cast<uint32_t>(m_Slots.size()) - 1)
    , m_uiFirst(0)
    , m_uiLast(0)
    , m_uiCount(0)
    , m_pLogger(pLogger)
{
}

CStreamPacketMap::~CStreamPacketMap()
{
    // The table holds bare pointers, so destroying it alone would leave the kept packets
    // unsettled.
    Clear();
}

void CStreamPacketMap::Grow(uint64_t uiSpan)
{
    // Packets are placed anew because their slots depend on the mask: 5 and 9 would both fall in
    // slot 1 of four, but a span of 5 gives eight slots, and they go to 5 and 1.
    std::vector<SBinaryPacketFields*> Slots(std::bit_ceil(uiSpan), nullptr);
    const uint32_t uiMask = static_cast<uint32_t>(Slots.size()) - 1;
    ForEach(
        [&](uint32_t uiNumber, SBinaryPacketFields* pPacket)
        {
            Slots[uiNumber & uiMask] = pPacket;
            return true;
        });
    m_Slots.swap(Slots);
    m_uiMask = uiMask;
}

bool CStreamPacketMap::Insert(uint32_t uiNumber, SBinaryPacketFields* pPacket)
{
    if (pPacket == nullptr)
    {
        return false;
    }
    if (m_uiCount == 0)
    {
        // An empty map may start at any number; ends left over from earlier packets are
        // overwritten here.
        m_uiFirst = uiNumber;
        m_uiLast = uiNumber;
    }
    else
    {
        const uint32_t uiFirst = std::min(m_uiFirst, uiNumber);
        const uint32_t uiLast = std::max(m_uiLast, uiNumber);
        // Wide: the span of the whole 32-bit range does not fit 32 bits.
        const uint64_t uiSpan = static_cast<uint64_t>(uiLast) - uiFirst + 1;
        // Refused before anything changes; the packet is not settled and stays with the caller.
        if (uiSpan > MAX_SPAN)
        {
            return false;
        }
        if (uiSpan > m_Slots.size())
        {
            Grow(uiSpan);
        }
        // Within the kept range a filled slot can only hold this same number, so a duplicate is
        // refused and the earlier packet stays.
        if (uiNumber >= m_uiFirst && uiNumber <= m_uiLast && m_Slots[uiNumber & m_uiMask] != nullptr)
        {
            return false;
        }
        m_uiFirst = uiFirst;
        m_uiLast = uiLast;
    }
    m_Slots[uiNumber & m_uiMask] = pPacket;
    ++m_uiCount;
    return true;
}

bool CStreamPacketMap::Erase(uint32_t uiNumber)
{
    SBinaryPacketFields* pPacket = Find(uiNumber);
    if (pPacket == nullptr)
    {
        return false;
    }
    m_Slots[uiNumber & m_uiMask] = nullptr;
    --m_uiCount;
    // The ends move to the nearest packets still kept; the walk stops at the other end.
    if (m_uiCount > 0 && uiNumber == m_uiFirst)
    {
        // Gaps are skipped: with 3, 6 and 7 kept, erasing 3 moves the first number to 6.
        do
        {
            ++m_uiFirst;
        } while (m_Slots[m_uiFirst & m_uiMask] == nullptr);
    }
    else if (m_uiCount > 0 && uiNumber == m_uiLast)
    {
        do
        {
            --m_uiLast;
        } while (m_Slots[m_uiLast & m_uiMask] == nullptr);
    }
    SettlePacket(pPacket);
    return true;
}

void CStreamPacketMap::Clear()
{
    if (m_uiCount == 0)
    {
        return;
    }
    // Emptied first, settled after: a settled packet goes back to its pool, which never calls
    // back into the map, but the map is consistent whatever it does.
    std::vector<SBinaryPacketFields*> Packets;
    Packets.reserve(m_uiCount);
    ForEach(
        [&](uint32_t uiNumber, SBinaryPacketFields* pPacket)
        {
            Packets.push_back(pPacket);
            m_Slots[uiNumber & m_uiMask] = nullptr;
            return true;
        });
    m_uiCount = 0;
    for (SBinaryPacketFields* pPacket : Packets)
    {
        SettlePacket(pPacket);
    }
}

// A send-reserved packet is only marked as send-once and not returned here, while a reserved one
// goes back to its pool at once. Any other status is left alone.
void CStreamPacketMap::SettlePacket(SBinaryPacketFields* pPacket)
{
    if (pPacket == nullptr)
    {
        return;
    }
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
    // Checked first so that a disabled level costs neither the walk nor the records.
    if (!IsLogLevelEnabled(m_pLogger, iLevel))
    {
        return;
    }
    ForEach(
        [&](uint32_t uiNumber, SBinaryPacketFields* pPacket)
        {
            SLogRecord Record(L"Output packet");
            Record.AddInt64Parameter(L"Index", uiNumber);
            Record.AddIntParameter(L"Status", static_cast<int32_t>(pPacket->m_ppsPoolStatus));
            Record.AddInt64Parameter(L"Timestamp", static_cast<int64_t>(pPacket->m_ui64Timestamp));
            Record.AddIntParameter(L"SentCount", pPacket->m_iSendCount);
            Record.Send(m_pLogger, iLevel);
            return true;
        });
}

} // namespace tvx
