/*
 * Files a stream's packets in an index-ordered map and uses them in two ways: delivery hands a
 * packet's media description to the manager for distribution, and a resend puts the packet itself
 * on a connection context. Both walk the map upwards, delivery from an exact index or a given
 * position, a resend from the first kept index in the requested range. Delivery leaves the
 * counters alone; a resend claims each packet under that packet's own lock before sending it.
 */
#include "manager/StreamResendPacketsMap.h"

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "protocol/BinaryPacketFields.h"
#include "protocol/MessagingConnectionContext.h"

namespace tvx
{

CStreamResendPacketsMap::CStreamResendPacketsMap(int32_t iCapacity)
    : m_Packets(CPacketMap::allocator_type(iCapacity + 1))
    , m_iCapacity(iCapacity)
{
}

// With a capacity of 100, sizes 0 to 100 pass and 101 is refused, which matches the 101 nodes of
// the pool. The test comes before the lookup, so a full map refuses even an index it already
// holds.
bool CStreamResendPacketsMap::InsertPacket(uint32_t uiIndex, SBinaryPacketFields* pPacket,
                                           uint64_t ui64MediaTime)
{
    // The pool holds capacity + 1 nodes; a map at that size would ask for a node it cannot have.
    if (m_Packets.size() > static_cast<size_t>(m_iCapacity))
    {
        return false;
    }
    // The reserved key stays at its default here. ReleaseAllPackets frees by that key, so the
    // entry must be given its key after this call.
    m_Packets[uiIndex] = {pPacket, ui64MediaTime};
    ++m_uiStored;
    return true;
}

void CStreamResendPacketsMap::DeliverPacket(CMediaStream* pStream, SBinaryPacketFields* pPacket,
                                            CMessagingProtocolManagement* pManager,
                                            const SMediaStreamTargetList& Targets)
{
    SMediaPacketDescriptor Descriptor;
    if (pManager != nullptr && pPacket->GetMediaPacketInfo(Descriptor))
    {
        pManager->DistributeStreamDeviceMedia(pStream, Descriptor, Targets);
    }
}

void CStreamResendPacketsMap::DeliverPacketSequence(CMediaStream* pStream, uint32_t& uiLast,
                                                    CMessagingProtocolManagement* pManager,
                                                    const SMediaStreamTargetList& Targets)
{
    auto Entry = m_Packets.find(uiLast);
    if (Entry == m_Packets.end())
    {
        return;
    }
    DeliverPacket(pStream, Entry->second.m_pPacket, pManager, Targets);
    // Kept indexes 5, 6, 7 and 9 with uiLast 5 deliver 5 to 7 and leave uiLast at 7. After index
    // 4294967295 the sum wraps to 0, which no later entry of the ordered map can have, so the run
    // ends.
    for (++Entry; Entry != m_Packets.end() && Entry->first == uiLast + 1; ++Entry)
    {
        ++uiLast;
        DeliverPacket(pStream, Entry->second.m_pPacket, pManager, Targets);
    }
}

void CStreamResendPacketsMap::DeliverFrom(CMediaStream* pStream, CPacketMap::iterator Position,
                                          CMessagingProtocolManagement* pManager,
                                          const SMediaStreamTargetList& Targets)
{
    for (; Position != m_Packets.end(); ++Position)
    {
        DeliverPacket(pStream, Position->second.m_pPacket, pManager, Targets);
    }
}

// Without a manager nothing is freed and the map is only emptied. The entries go last because they
// hold the keys by which the packets are freed.
void CStreamResendPacketsMap::ReleaseAllPackets(CMessagingProtocolManagement* pManager)
{
    for (const auto& Entry : m_Packets)
    {
        if (pManager != nullptr)
        {
            pManager->FreeMediaPacketFromReservedMap(Entry.second.m_ReservedKey, Entry.second.m_pPacket);
        }
    }
    m_Packets.clear();
}

// All three pointers are written untested and must be valid.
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
        // First 100 with count 80 becomes first 130, count 50 and last 179; the 30 lowest indexes
        // are given up.
        ui64First += ui64Count - RESEND_LIMIT;
        ui64Count = RESEND_LIMIT;
    }
    const uint64_t ui64Last = ui64First + ui64Count - 1;
    uint32_t uiSent = 0;
    // A trimmed start can leave the 32-bit range: first 4294967290 with count 80 gives 4294967320,
    // which cast down would be 24 and serve unrelated packets. Such a request goes straight to the
    // end.
    auto Entry =
        ui64First > UINT32_MAX ? m_Packets.end() : m_Packets.lower_bound(static_cast<uint32_t>(ui64First));
    uint64_t ui64NextIndex = ui64First;
    for (;; ++Entry)
    {
        if (Entry == m_Packets.end())
        {
            if (uiSent < ui64Count)
            {
                LogRecordIfEnabled(
                    m_pLogger, ellInformation, L"Requested packet not kept",
                    [&](SLogRecord& Record)
                    { Record.AddInt64Parameter(L"Index", static_cast<int64_t>(ui64NextIndex)); });
                // Counts the request, not its packets: however many are absent, one request adds
                // one.
                ++m_uiUnserved;
            }
            break;
        }
        // Gaps show only once the range is passed: with 150 absent from 130 to 179, 49 packets go
        // out and entry 180 ends the loop.
        if (Entry->first > ui64Last)
        {
            if (uiSent < ui64Count)
            {
                LogRecordIfEnabled(m_pLogger, ellInformation, L"Exceeded last packet to resend",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddInt64Parameter(L"First", static_cast<int64_t>(ui64First));
                                       Record.AddInt64Parameter(L"Requested",
                                                                static_cast<int64_t>(ui64Count));
                                       Record.AddInt64Parameter(L"Current", Entry->first);
                                       Record.AddInt64Parameter(L"Sent", uiSent);
                                   });
                ++m_uiUnserved;
            }
            break;
        }
        // Widened before adding, so that index 4294967295 is followed by 4294967296 and not by 0.
        ui64NextIndex = uint64_t{Entry->first} + 1;
        SBinaryPacketFields* pPacket = Entry->second.m_pPacket;
        uint32_t uiStatus;
        {
            // Status test and claim share one hold of the packet's lock, so two resends cannot
            // both take it. The send itself runs after the lock is released.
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
                                   Record.AddInt64Parameter(L"Index", Entry->first);
                                   Record.AddInt64Parameter(L"Sent", uiSent);
                                   Record.AddIntParameter(L"Status", static_cast<int32_t>(uiStatus));
                               });
            continue;
        }
        // Counts attempts, whereas uiSent counts only sends that answered true.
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
