// The manager's packet allocation and its reserved media-packet map.
//
// Lock order: stream lock, then reserved-map lock, then packet lock, then pool lock. The
// reserved-map lock is never held while a stream's or the streams map's lock is awaited: a packet
// leaves the map under the map lock, goes on the map's taken-out list, and is taken out of its
// stream after the map lock is released; only then is it settled ("Send Res." becomes "Send
// Once", "Reserved" goes back to the pool or to the allocating caller). The caller of a store or
// an allocation may hold its own stream's lock, so those operations only try other streams' locks
// and leave a packet whose stream is busy on the taken-out list; the every-second job and the
// recovery, which hold no stream lock, wait for them.
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MediaPacketDescriptor.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/streams/MediaStreamsMap.h"
#include "manager/streams/ReservedMediaPacketsMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/BinaryPacketsPool.h"

namespace tvx
{

namespace
{

constexpr int32_t POOL_PAGE_SIZE = 32768;
constexpr char POOL_PAGE_HEAD[] = "<html><head><title>Binary Packets Pool Dump</title></head><body><p>"
                                  "<h1>Binary Packets Pool Dump</h1>";
constexpr char POOL_PAGE_TAIL[] = "</p></body></html>";

void LogInvalidStatus(ILogger* pLogger, const wchar_t* wszText, const SBinaryPacketFields* pPacket,
                      uint32_t uiStatus)
{
    LogRecordIfEnabled(pLogger, ellWarning, wszText,
                       [&](SLogRecord& Record)
                       {
                           Record.AddInt64Parameter(L"Device ID", pPacket->m_uiDeviceId);
                           Record.AddInt64Parameter(L"Status", uiStatus);
                       });
}

} // namespace

SBinaryPacketFields* CMessagingProtocolManagement::AllocateBinaryPacket(uint32_t uiPacketType)
{
    TVX_STATE_SCOPE("MPM::ABP");
    // The common case takes only the pool's own lock.
    SBinaryPacketFields* pPacket = m_pPacketsPool != nullptr ? m_pPacketsPool->GetPacket() : nullptr;
    if (pPacket == nullptr && m_pReservedMediaPackets != nullptr)
    {
        SBinaryPacketFields* pReclaimed = nullptr;
        ReclaimReservedPackets(1, &pReclaimed);
        pPacket = pReclaimed;
    }
    if (pPacket == nullptr)
    {
        if (m_pPacketsPool != nullptr && m_bPoolDumpPending.exchange(false, std::memory_order_acq_rel))
        {
            m_pPacketsPool->LogPool(m_pLogger);
        }
        LogRecordIfEnabled(m_pLogger, ellError, L"Binary packet allocation failure",
                           [&](SLogRecord& Record) { Record.AddInt64Parameter(L"Type", uiPacketType); });
        return nullptr;
    }
    pPacket->m_ppsPoolStatus = eppsLocked;
    pPacket->m_bptPacketType = static_cast<EBinaryPacketType>(uiPacketType);
    return pPacket;
}

bool CMessagingProtocolManagement::AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets,
                                                                 uint32_t uiPacketType)
{
    TVX_STATE_SCOPE("MPM::AMBP");
    if (iCount <= 0 || ppPackets == nullptr || m_pPacketsPool == nullptr)
    {
        return iCount == 0;
    }
    int32_t iTaken = m_pPacketsPool->GetMultiplePackets(iCount, iCount, ppPackets);
    if (iTaken < iCount)
    {
        int32_t iFree = 0;
        int32_t iReserved = 0;
        {
            CMutualExclusionLock Lock(m_PacketAllocationLock, INFINITE_TIMEOUT);
            iFree = m_pPacketsPool->GetAvailableCount();
            iReserved = m_pReservedMediaPackets != nullptr ? m_pReservedMediaPackets->GetCount() : 0;
        }
        if (iCount + GetPollingThreadsCount() >= iFree + iReserved)
        {
            LogMultiplePacketsFailure(iCount, iFree, iReserved);
            return false;
        }
        iTaken = iFree > 0
                     ? m_pPacketsPool->GetMultiplePackets(iFree < iCount ? iFree : iCount, iCount, ppPackets)
                     : 0;
        const int32_t iReclaimed = ReclaimReservedPackets(iCount - iTaken, ppPackets + iTaken);
        iTaken += iReclaimed;
        if (iReclaimed > 0)
        {
            LogRecordIfEnabled(m_pLogger, ellWarning,
                               L"Removed reserved media packets for multiple packet allocation",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"Packets-Removed", iReclaimed);
                                   Record.AddBoolParameter(L"Helped", iTaken == iCount);
                               });
        }
        if (iTaken < iCount)
        {
            for (int32_t i = 0; i < iTaken; ++i)
            {
                ppPackets[i]->ReturnToPool();
                ppPackets[i] = nullptr;
            }
            LogMultiplePacketsFailure(iCount, iFree, iReserved);
            return false;
        }
    }
    for (int32_t i = 0; i < iCount; ++i)
    {
        ppPackets[i]->m_ppsPoolStatus = eppsLocked;
        ppPackets[i]->m_bptPacketType = static_cast<EBinaryPacketType>(uiPacketType);
    }
    return true;
}

void CMessagingProtocolManagement::LogMultiplePacketsFailure(int32_t iCount, int32_t iFree, int32_t iReserved)
{
    LogRecordIfEnabled(m_pLogger, ellWarning, L"Multiple packets not available",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"Num-Packets", iCount);
                           Record.AddIntParameter(L"Num-Free", iFree);
                           Record.AddIntParameter(L"Num-Reserved", iReserved);
                       });
}

int32_t CMessagingProtocolManagement::ReclaimReservedPackets(int32_t iCount, SBinaryPacketFields** ppPackets)
{
    TVX_STATE_SCOPE("MPM::RRP");
    // Packets parked earlier whose streams are free now may go straight back to the pool.
    TakeOutParkedPackets(false);
    int32_t iTaken = 0;
    // Each turn takes the oldest idle kept packet out of the map; it is handed out only once its
    // stream no longer holds it. A packet whose stream is busy stays parked and the walk goes on,
    // so a map whose every stream is busy ends the loop within its entries.
    for (int32_t iTurns = m_pReservedMediaPackets->GetSize(); iTaken < iCount && iTurns > 0; --iTurns)
    {
        SBinaryPacketFields* pPacket = nullptr;
        {
            CMutualExclusionLock Lock(m_PacketAllocationLock, INFINITE_TIMEOUT);
            for (auto Entry = m_pReservedMediaPackets->Begin(); Entry != m_pReservedMediaPackets->End();
                 ++Entry)
            {
                CMutualExclusionLock PacketLock(Entry->second->GetLock(), INFINITE_TIMEOUT);
                // A packet being sent stays with its send; any status but "Reserved" in the map
                // belongs to someone else and is never handed out.
                if (Entry->second->m_ppsPoolStatus == eppsReserved)
                {
                    pPacket = Entry->second;
                    m_pReservedMediaPackets->Erase(Entry);
                    break;
                }
            }
        }
        if (pPacket == nullptr)
        {
            break;
        }
        const EStreamRemoval Removal = TakePacketOutOfStream(pPacket, false);
        if (Removal == EStreamRemoval::Busy)
        {
            ParkTakenOutPacket(pPacket);
            continue;
        }
        CMutualExclusionLock PacketLock(pPacket->GetLock(), INFINITE_TIMEOUT);
        if (pPacket->m_ppsPoolStatus != eppsReserved)
        {
            // Its stream sent it again before it let go of it: the send gives it back.
            SettleTakenOutPacketLocked(pPacket);
            continue;
        }
        pPacket->m_ppsPoolStatus = eppsLocked;
        pPacket->ResetPayloadState();
        ppPackets[iTaken++] = pPacket;
    }
    return iTaken;
}

CMessagingProtocolManagement::EStreamRemoval
CMessagingProtocolManagement::TakePacketOutOfStream(SBinaryPacketFields* pPacket, bool bWait)
{
    SMediaPacketDescriptor Descriptor;
    {
        CMutualExclusionLock PacketLock(pPacket->GetLock(), INFINITE_TIMEOUT);
        if (!pPacket->GetMediaPacketInfo(Descriptor))
        {
            return EStreamRemoval::NoStream;
        }
    }
    const EStreamRemoval Removal = RemovePacketFromStream(Descriptor, pPacket, bWait);
    if (Removal == EStreamRemoval::Removed)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Using saved packet",
                           [&](SLogRecord& Record)
                           {
                               Record.AddInt64Parameter(L"Device", Descriptor.m_uiDeviceId);
                               Record.AddIntParameter(L"ChType", Descriptor.m_iMediaType);
                               Record.AddIntParameter(L"ChIndex", Descriptor.m_iChannelIndex);
                               Record.AddInt64Parameter(L"Packet-index", Descriptor.m_uiSequenceNumber);
                           });
    }
    return Removal;
}

CMessagingProtocolManagement::EStreamRemoval
CMessagingProtocolManagement::RemovePacketFromStream(const SMediaPacketDescriptor& Descriptor,
                                                     const SBinaryPacketFields* pPacket, bool bWait)
{
    if (m_pMediaStreams == nullptr)
    {
        return EStreamRemoval::NoStream;
    }
    switch (m_pMediaStreams->RemoveStreamPacket(static_cast<int32_t>(Descriptor.m_uiDeviceId),
                                                Descriptor.m_iMediaType, Descriptor.m_iChannelIndex,
                                                Descriptor.m_uiSequenceNumber, pPacket, bWait))
    {
        case CMediaStreamsMap::EPacketRemoval::Removed:
            return EStreamRemoval::Removed;
        case CMediaStreamsMap::EPacketRemoval::Busy:
            return EStreamRemoval::Busy;
        case CMediaStreamsMap::EPacketRemoval::NoStream:
            break;
    }
    return EStreamRemoval::NoStream;
}

void CMessagingProtocolManagement::ParkTakenOutPacket(SBinaryPacketFields* pPacket)
{
    CMutualExclusionLock Lock(m_PacketAllocationLock, INFINITE_TIMEOUT);
    m_pReservedMediaPackets->PushTakenOut(pPacket);
}

bool CMessagingProtocolManagement::SettleTakenOutPacketLocked(SBinaryPacketFields* pPacket)
{
    switch (pPacket->m_ppsPoolStatus)
    {
        case eppsSendReserved:
            pPacket->m_ppsPoolStatus = eppsSendOnce;
            return false;
        case eppsReserved:
            pPacket->ReturnToPool();
            return true;
        default:
            LogInvalidStatus(m_pLogger, L"Invalid media packet status in reserved map (settle)", pPacket,
                             pPacket->m_ppsPoolStatus);
            return false;
    }
}

int32_t CMessagingProtocolManagement::TakeOutParkedPackets(bool bWait)
{
    if (m_pReservedMediaPackets == nullptr)
    {
        return 0;
    }
    int32_t iReturned = 0;
    int32_t iTurns = 0;
    {
        CMutualExclusionLock Lock(m_PacketAllocationLock, INFINITE_TIMEOUT);
        iTurns = m_pReservedMediaPackets->GetTakenOutCount();
    }
    for (; iTurns > 0; --iTurns)
    {
        SBinaryPacketFields* pPacket = nullptr;
        {
            CMutualExclusionLock Lock(m_PacketAllocationLock, INFINITE_TIMEOUT);
            pPacket = m_pReservedMediaPackets->PopTakenOut();
        }
        if (pPacket == nullptr)
        {
            break;
        }
        if (TakePacketOutOfStream(pPacket, bWait) == EStreamRemoval::Busy)
        {
            // Its stream is in use now; a later turn takes it out.
            ParkTakenOutPacket(pPacket);
            continue;
        }
        CMutualExclusionLock PacketLock(pPacket->GetLock(), INFINITE_TIMEOUT);
        iReturned += SettleTakenOutPacketLocked(pPacket) ? 1 : 0;
    }
    return iReturned;
}

bool CMessagingProtocolManagement::GetMediaPacketTimeId(int32_t iDeviceID, int32_t iChannelIndex,
                                                        uint32_t uiPacketIndex, uint64_t ui64MediaTime,
                                                        SReservedMediaPacketKey& Key)
{
    TVX_STATE_SCOPE("MPM::GMPTID");
    Key.m_iChannelIndex = iChannelIndex;
    Key.m_uiPacketIndex = uiPacketIndex;
    if (m_pCaptureDeviceHandlers != nullptr && m_pCaptureDeviceHandlers->HasDevice(iDeviceID))
    {
        Key.m_ui64TimeId = ui64MediaTime;
        return true;
    }
    uint64_t ui64LocalTime = ui64MediaTime;
    if (m_pCaptureDeviceChannels == nullptr ||
        !m_pCaptureDeviceChannels->ConvertToLocalMediaTime(iDeviceID, ui64LocalTime))
    {
        return false;
    }
    Key.m_ui64TimeId = ui64LocalTime;
    return true;
}

bool CMessagingProtocolManagement::StoreMediaPacketInReservedMap(SBinaryPacketFields* pPacket,
                                                                 SReservedMediaPacketKey* pKey)
{
    TVX_STATE_SCOPE("MPM::SDMPIRM");
    if (pPacket == nullptr || m_pReservedMediaPackets == nullptr)
    {
        return false;
    }
    SReservedMediaPacketKey Key;
    if (!GetMediaPacketTimeId(static_cast<int32_t>(pPacket->m_uiDeviceId),
                              static_cast<int32_t>(pPacket->m_uiChannelIndex), pPacket->m_uiSequenceNumber,
                              pPacket->m_ui64Timestamp, Key))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"No time ID for media packet",
                           [&](SLogRecord& Record)
                           { Record.AddInt64Parameter(L"Device ID", pPacket->m_uiDeviceId); });
        return false;
    }
    SMediaPacketDescriptor Descriptor;
    pPacket->GetMediaPacketInfo(Descriptor);
    Key.m_uiDeviceId = pPacket->m_uiDeviceId;
    Key.m_iMediaType = Descriptor.m_iMediaType;
    bool bStored = false;
    bool bEvicted = false;
    {
        CMutualExclusionLock Lock(m_PacketAllocationLock, INFINITE_TIMEOUT);
        // A map with room finds an existing key in the insert's own walk; a full one is searched
        // first, since making room evicts its oldest packet.
        const bool bFull = m_pReservedMediaPackets->IsFull();
        if (bFull ? m_pReservedMediaPackets->Find(Key) != m_pReservedMediaPackets->End()
                  : !m_pReservedMediaPackets->Insert(Key, pPacket))
        {
            LogRecordIfEnabled(m_pLogger, ellWarning,
                               L"Attempt to store a media packet with an existing key to the reserved map.",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddInt64Parameter(L"Type", pPacket->m_bptPacketType);
                                   Record.AddInt64Parameter(L"Device ID", pPacket->m_uiDeviceId);
                                   Record.AddInt64Parameter(L"Status", pPacket->m_ppsPoolStatus);
                                   Record.AddInt64Parameter(L"Index", pPacket->m_uiSequenceNumber);
                               });
            return false;
        }
        if (bFull)
        {
            auto Oldest = m_pReservedMediaPackets->Begin();
            SBinaryPacketFields* pOldest = Oldest->second;
            CMutualExclusionLock PacketLock(pOldest->GetLock(), INFINITE_TIMEOUT);
            if (pOldest->m_ppsPoolStatus != eppsSendReserved && pOldest->m_ppsPoolStatus != eppsReserved)
            {
                LogInvalidStatus(m_pLogger, L"Invalid media packet status in reserved map (store)", pOldest,
                                 pOldest->m_ppsPoolStatus);
                return false;
            }
            // Taken out of its stream once the map's lock is released.
            m_pReservedMediaPackets->Erase(Oldest);
            m_pReservedMediaPackets->PushTakenOut(pOldest);
            bEvicted = true;
        }
        bStored = !bFull || m_pReservedMediaPackets->Insert(Key, pPacket);
        if (bStored)
        {
            // Its sender still holds it: whoever takes it out of the map before the send ends
            // leaves it to that send to give back.
            CMutualExclusionLock PacketLock(pPacket->GetLock(), INFINITE_TIMEOUT);
            pPacket->m_ppsPoolStatus = eppsSendReserved;
        }
    }
    if (bStored && pKey != nullptr)
    {
        *pKey = Key;
    }
    if (bEvicted)
    {
        TakeOutParkedPackets(false);
    }
    return bStored;
}

void CMessagingProtocolManagement::FreeMediaPacketFromReservedMap(const SReservedMediaPacketKey& Key,
                                                                  SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("MPM::FDMPFRMK");
    if (m_pReservedMediaPackets == nullptr || pPacket == nullptr)
    {
        return;
    }
    // Only for the log, should the entry be missing.
    SMediaPacketDescriptor Descriptor;
    pPacket->GetMediaPacketInfo(Descriptor);
    FreeReservedEntry(Key, pPacket, Descriptor);
}

void CMessagingProtocolManagement::FreeMediaPacketFromReservedMap(const SMediaPacketDescriptor& Descriptor)
{
    TVX_STATE_SCOPE("MPM::FDMPFRM");
    SReservedMediaPacketKey Key;
    if (m_pReservedMediaPackets == nullptr ||
        !GetMediaPacketTimeId(static_cast<int32_t>(Descriptor.m_uiDeviceId), Descriptor.m_iChannelIndex,
                              Descriptor.m_uiSequenceNumber, Descriptor.m_ui64Timestamp, Key))
    {
        return;
    }
    Key.m_uiDeviceId = Descriptor.m_uiDeviceId;
    Key.m_iMediaType = Descriptor.m_iMediaType;
    FreeReservedEntry(Key, nullptr, Descriptor);
}

void CMessagingProtocolManagement::FreeReservedEntry(const SReservedMediaPacketKey& Key,
                                                     SBinaryPacketFields* pExpected,
                                                     const SMediaPacketDescriptor& Descriptor)
{
    CMutualExclusionLock Lock(m_PacketAllocationLock, INFINITE_TIMEOUT);
    auto Entry = m_pReservedMediaPackets->Find(Key);
    // Under a key that came back another packet may be filed (a reclaimed packet's key reused):
    // only the stream's own packet is freed.
    if (Entry == m_pReservedMediaPackets->End() || (pExpected != nullptr && Entry->second != pExpected))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Failed to find media packet in the reserved map",
                           [&](SLogRecord& Record)
                           {
                               Record.AddInt64Parameter(L"Device-ID", Descriptor.m_uiDeviceId);
                               Record.AddIntParameter(L"Channel-Type", Descriptor.m_iMediaType);
                               Record.AddIntParameter(L"Channel-Index", Descriptor.m_iChannelIndex);
                           });
        return;
    }
    // The stream frees its own packet: it has let go of it already.
    SBinaryPacketFields* pPacket = Entry->second;
    CMutualExclusionLock PacketLock(pPacket->GetLock(), INFINITE_TIMEOUT);
    if (pPacket->m_ppsPoolStatus != eppsSendReserved && pPacket->m_ppsPoolStatus != eppsReserved)
    {
        LogInvalidStatus(m_pLogger, L"Invalid media packet status in reserved map (free)", pPacket,
                         pPacket->m_ppsPoolStatus);
        return;
    }
    m_pReservedMediaPackets->Erase(Entry);
    SettleTakenOutPacketLocked(pPacket);
}

int32_t CMessagingProtocolManagement::TakeEntriesOut(const wchar_t* wszInvalidText, const int32_t* piDeviceID)
{
    int32_t iTakenOut = 0;
    CMutualExclusionLock Lock(m_PacketAllocationLock, INFINITE_TIMEOUT);
    for (auto Entry = m_pReservedMediaPackets->Begin(); Entry != m_pReservedMediaPackets->End();)
    {
        SBinaryPacketFields* pPacket = Entry->second;
        CMutualExclusionLock PacketLock(pPacket->GetLock(), INFINITE_TIMEOUT);
        if (piDeviceID != nullptr && pPacket->m_uiDeviceId != static_cast<uint32_t>(*piDeviceID))
        {
            ++Entry;
            continue;
        }
        if (pPacket->m_ppsPoolStatus != eppsSendReserved && pPacket->m_ppsPoolStatus != eppsReserved)
        {
            LogInvalidStatus(m_pLogger, wszInvalidText, pPacket, pPacket->m_ppsPoolStatus);
            ++Entry;
            continue;
        }
        Entry = m_pReservedMediaPackets->Erase(Entry);
        m_pReservedMediaPackets->PushTakenOut(pPacket);
        ++iTakenOut;
    }
    return iTakenOut;
}

void CMessagingProtocolManagement::RemoveDeviceMediaPacketsFromReservedMap(int32_t iDeviceID)
{
    TVX_STATE_SCOPE("MPM::RADMPFRM");
    if (m_pReservedMediaPackets == nullptr)
    {
        return;
    }
    // The callers removed the device's streams first, so no stream is waited for.
    TakeEntriesOut(L"Invalid media packet status in reserved map (remove device packets)", &iDeviceID);
    TakeOutParkedPackets(false);
}

int32_t CMessagingProtocolManagement::RemoveAllFromReservedMap(bool bWait)
{
    TVX_STATE_SCOPE("MPM::RALFSM");
    if (m_pReservedMediaPackets == nullptr)
    {
        return 0;
    }
    TakeEntriesOut(L"Invalid media packet status in reserved map (remove all)", nullptr);
    return TakeOutParkedPackets(bWait);
}

int32_t CMessagingProtocolManagement::ReturnLostPackets()
{
    TVX_STATE_SCOPE("MPM::RLP");
    // Only what nobody can still touch comes back: idle kept packets go to the pool and kept
    // packets being sent are given back by their send. Lent packets and packets being sent stay
    // with their holders, who return them themselves. The callers hold no stream lock.
    return RemoveAllFromReservedMap(true);
}

int CMessagingProtocolManagement::GetAvailableBinaryPackets()
{
    if (m_pPacketsPool == nullptr)
    {
        return 0;
    }
    CMutualExclusionLock Lock(m_PacketAllocationLock, INFINITE_TIMEOUT);
    return m_pPacketsPool->GetAvailableCount() +
           (m_pReservedMediaPackets != nullptr ? m_pReservedMediaPackets->GetCount() : 0);
}

int CMessagingProtocolManagement::GetObtainableBinaryPackets()
{
    return GetAvailableBinaryPackets();
}

int32_t CMessagingProtocolManagement::WriteBinaryPacketsPoolPage(char* szBuffer, int32_t iSize)
{
    constexpr int32_t HEAD_LENGTH = sizeof(POOL_PAGE_HEAD) - 1;
    constexpr int32_t TAIL_ROOM = 100;
    if (szBuffer == nullptr || iSize < HEAD_LENGTH + TAIL_ROOM)
    {
        return 0;
    }
    std::memcpy(szBuffer, POOL_PAGE_HEAD, HEAD_LENGTH);
    int32_t iLength = HEAD_LENGTH;
    szBuffer[iLength] = '\0';
    if (m_pPacketsPool != nullptr)
    {
        const int32_t iTable =
            m_pPacketsPool->WriteHtmlTable(szBuffer + iLength, iSize - iLength - TAIL_ROOM);
        // A pool larger than the page stops its table after the last row that fit: close it.
        const std::string_view Table(szBuffer + iLength, static_cast<size_t>(iTable));
        iLength += iTable;
        if (Table.find("<table") != std::string_view::npos &&
            Table.find("</table>") == std::string_view::npos)
        {
            std::memcpy(szBuffer + iLength, "</table>", 8);
            iLength += 8;
        }
    }
    std::memcpy(szBuffer + iLength, POOL_PAGE_TAIL, sizeof(POOL_PAGE_TAIL));
    return iLength + static_cast<int32_t>(sizeof(POOL_PAGE_TAIL) - 1);
}

bool CMessagingProtocolManagement::DumpBinaryPacketsPoolPage(CMessagingConnectionContext* pContext,
                                                             bool bSendBody)
{
    CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
    if (pHttp == nullptr)
    {
        return false;
    }
    std::unique_ptr<char[]> pBuffer(new (std::nothrow) char[POOL_PAGE_SIZE]);
    if (pBuffer == nullptr)
    {
        return false;
    }
    const int32_t iLength = WriteBinaryPacketsPoolPage(pBuffer.get(), POOL_PAGE_SIZE);
    return pHttp->SendHttpContent("text/html", true, reinterpret_cast<const uint8_t*>(pBuffer.get()), iLength,
                                  bSendBody);
}

} // namespace tvx
