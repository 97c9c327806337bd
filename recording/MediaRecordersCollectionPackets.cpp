// The packet path of CMediaRecordersCollection: straight to the recorders, or through the block
// buffer (each block a copy of the packet's descriptor followed by its payload) and the "file
// media packet" job; the recorders' results (bytes for the old-files check, write failures).
#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/Scheduler.h"
#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "recording/MediaRecordersCollection.h"

namespace tvx
{

namespace
{

static_assert(std::is_trivially_copyable_v<SMediaPacketDescriptor>);
constexpr int HEADER_SIZE = static_cast<int>(sizeof(SMediaPacketDescriptor));

} // namespace

void CMediaRecordersCollection::HandleMediaPacket(const SMediaPacketDescriptor& Packet)
{
    TVX_STATE_SCOPE("MRC::HMP");
    // One look under the lock: whether there is a buffer and, with one, whether a recorder takes
    // the packet; the packet is then stored in the same hold of the lock.
    StorePacket(Packet, true);
}

bool CMediaRecordersCollection::HasRecordingBuffer()
{
    std::lock_guard Lock(m_Mutex);
    return m_pBuffer.Get() != nullptr;
}

bool CMediaRecordersCollection::SetRecordingBuffer(int32_t iSize)
{
    TVX_STATE_SCOPE("MRC::SRB");
    if (iSize < 0)
    {
        return false;
    }
    // No flush reads the ring while it changes, and no packet is written into it.
    std::lock_guard FlushLock(m_FlushMutex);
    std::lock_guard Lock(m_Mutex);
    if (iSize == 0)
    {
        if (m_pBuffer.Get() == nullptr)
        {
            return true;
        }
        if (m_pBuffer->GetDataSize() > 0)
        {
            return false;
        }
        m_pBuffer = nullptr;
        return true;
    }
    const bool bCreated = m_pBuffer.Get() == nullptr;
    if (bCreated)
    {
        m_pBuffer = new (std::nothrow) AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
        if (m_pBuffer.Get() == nullptr)
        {
            return false;
        }
    }
    const bool bResized = m_pBuffer->Resize(iSize);
    if (!bResized && bCreated)
    {
        m_pBuffer = nullptr;
    }
    return bResized;
}

bool CMediaRecordersCollection::HasRecorderForPacket(const SMediaPacketDescriptor& Packet)
{
    std::lock_guard Lock(m_Mutex);
    const auto Range = FindStreamLocked(Packet);
    return Range.first != Range.second;
}

std::pair<const CMediaRecordersCollection::SStreamEntry*, const CMediaRecordersCollection::SStreamEntry*>
CMediaRecordersCollection::FindStreamLocked(const SMediaPacketDescriptor& Packet) const
{
    if ((Packet.m_iMediaType != emtVideo && Packet.m_iMediaType != emtAudio) || Packet.m_iChannelIndex < 0 ||
        m_Streams.empty())
    {
        return {nullptr, nullptr};
    }
    const uint64_t uiWanted = StreamKey(Packet.m_uiDeviceId, Packet.m_iMediaType, Packet.m_iChannelIndex);
    // The first entry not before the stream, by halving without branches (every packet comes here
    // twice, and the streams are in no order a branch predictor could learn).
    const SStreamEntry* pFirst = m_Streams.data();
    size_t nLength = m_Streams.size();
    while (nLength > 1)
    {
        const size_t nHalf = nLength / 2;
        pFirst = pFirst[nHalf - 1].m_uiStream < uiWanted ? pFirst + nHalf : pFirst;
        nLength -= nHalf;
    }
    if (pFirst->m_uiStream < uiWanted)
    {
        ++pFirst;
    }
    const SStreamEntry* pEnd = m_Streams.data() + m_Streams.size();
    const SStreamEntry* pLast = pFirst;
    while (pLast != pEnd && pLast->m_uiStream == uiWanted)
    {
        ++pLast;
    }
    return {pFirst, pLast};
}

bool CMediaRecordersCollection::BufferMediaPacket(const SMediaPacketDescriptor& Packet)
{
    TVX_STATE_SCOPE("MRC::BMP");
    return IsBufferable(Packet) && StorePacket(Packet, false);
}

bool CMediaRecordersCollection::IsBufferable(const SMediaPacketDescriptor& Packet)
{
    return Packet.m_uiPayloadLength != 0 && Packet.m_pPayload != nullptr &&
           Packet.m_uiPayloadLength <= static_cast<uint32_t>(INT32_MAX - HEADER_SIZE);
}

bool CMediaRecordersCollection::StorePacket(const SMediaPacketDescriptor& Packet, bool bOnlyRecorded)
{
    ILogger* pLogger = GetLogger();
    enum EOutcome
    {
        eoDropped,
        eoBuffered,
        eoScheduleFlush,
        eoNoBuffer,
    };
    const auto Store = [&]() -> EOutcome
    {
        std::lock_guard Lock(m_Mutex);
        if (m_pBuffer.Get() == nullptr)
        {
            return eoNoBuffer;
        }
        if (bOnlyRecorded)
        {
            // A packet that no recorder takes is neither buffered nor forwarded.
            const auto Range = FindStreamLocked(Packet);
            if (Range.first == Range.second || !IsBufferable(Packet))
            {
                return eoDropped;
            }
        }
        // The length is checked by now (above, or by the caller without bOnlyRecorded).
        const int iBlockSize = HEADER_SIZE + static_cast<int>(Packet.m_uiPayloadLength);
        uint8_t* pBlock = m_pBuffer->AllocateBlock(iBlockSize);
        if (pBlock == nullptr)
        {
            if (m_bBufferWarningArmed)
            {
                m_bBufferWarningArmed = false;
                const int iAvailable = m_pBuffer->GetLargestFreeBlockSize();
                LogRecordIfEnabled(pLogger, ellWarning, L"Cannot buffer media packet for recording",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddIntParameter(L"Allocation size", iBlockSize);
                                       Record.AddIntParameter(L"Available size", iAvailable);
                                   });
            }
            return eoDropped;
        }
        m_bBufferWarningArmed = true;
        std::memcpy(pBlock, &Packet, sizeof(SMediaPacketDescriptor));
        std::memcpy(pBlock + HEADER_SIZE, Packet.m_pPayload, Packet.m_uiPayloadLength);
        if (!m_pBuffer->CommitWholeBlock(pBlock, iBlockSize))
        {
            LogRecordIfEnabled(pLogger, ellError, L"Recording block buffer commit failure",
                               [&](SLogRecord& Record)
                               { Record.AddIntParameter(L"Allocation Size", iBlockSize); });
            return eoDropped;
        }
        if (m_bFlushPending || m_bReleased)
        {
            return eoBuffered;
        }
        m_bFlushPending = true;
        return eoScheduleFlush;
    };
    switch (Store())
    {
        case eoScheduleFlush:
        {
            CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
            IScheduler* pScheduler = pHost.Get() != nullptr ? pHost->GetScheduler() : nullptr;
            if (pScheduler == nullptr)
            {
                std::lock_guard Lock(m_Mutex);
                m_bFlushPending = false;
                return false;
            }
            return ScheduleFlush(pScheduler);
        }
        case eoNoBuffer:
            // Without a buffer (or once a configuration change found it empty and dropped it) the
            // packet goes straight on.
            ForwardMediaPacket(Packet);
            return false;
        default:
            return false;
    }
}

bool CMediaRecordersCollection::ScheduleFlush(IScheduler* pScheduler)
{
    // The entry keeps the collection until it runs or is aborted.
    AddRef();
    if (!pScheduler->Schedule(0, "file media packet", nullptr, &OnFlushDue, &OnFlushAborted,
                              reinterpret_cast<uintptr_t>(this), 0))
    {
        {
            std::lock_guard Lock(m_Mutex);
            m_bFlushPending = false;
        }
        Release();
        return false;
    }
    return true;
}

void CMediaRecordersCollection::OnFlushDue(IScheduler* pScheduler, uintptr_t uiCollection, uintptr_t, bool*)
{
    CMediaRecordersCollection* pCollection = reinterpret_cast<CMediaRecordersCollection*>(uiCollection);
    pCollection->FlushBufferedMediaPackets();
    // Packets left after this job would otherwise wait for a next packet that may never come: the
    // job is queued again while the ring holds data.
    bool bAgain = false;
    {
        std::lock_guard Lock(pCollection->m_Mutex);
        bAgain = !pCollection->m_bReleased && pCollection->m_pBuffer.Get() != nullptr &&
                 pCollection->m_pBuffer->GetDataSize() > 0;
        pCollection->m_bFlushPending = bAgain;
    }
    if (bAgain)
    {
        pCollection->ScheduleFlush(pScheduler);
    }
    pCollection->Release();
}

void CMediaRecordersCollection::OnFlushAborted(IScheduler*, uintptr_t uiCollection, uintptr_t)
{
    CMediaRecordersCollection* pCollection = reinterpret_cast<CMediaRecordersCollection*>(uiCollection);
    {
        std::lock_guard Lock(pCollection->m_Mutex);
        pCollection->m_bFlushPending = false;
    }
    pCollection->Release();
}

int32_t CMediaRecordersCollection::FlushBufferedMediaPackets()
{
    TVX_STATE_SCOPE("MRC::FNBMP");
    std::lock_guard FlushLock(m_FlushMutex);
    CStickyPtr<CSafeStreamBuffer> pBuffer;
    {
        std::lock_guard Lock(m_Mutex);
        pBuffer = m_pBuffer;
    }
    if (pBuffer.Get() == nullptr)
    {
        return 0;
    }
    ILogger* pLogger = GetLogger();
    int32_t iCount = 0;
    while (iCount < FLUSH_PACKETS)
    {
        // The blocks of one contiguous readable run are taken together and consumed at once after
        // they were written: one look at the ring and one commit for the run, not two per packet.
        int iAvailable = 0;
        uint8_t* pRun = pBuffer->PeekBlockToRead(&iAvailable);
        if (pRun == nullptr || iAvailable <= 0)
        {
            break;
        }
        SMediaPacketDescriptor Packets[FLUSH_PACKETS];
        int32_t iTaken = 0;
        int iUsed = 0;
        // A broken block ends the run: the packets before it are still written, then the ring is
        // emptied with the block's log.
        enum EBroken
        {
            ebNone,
            ebShortHeader,
            ebBadLength,
            ebShortPayload,
        } ebBroken = ebNone;
        int iLeft = 0;
        int64_t llLength = 0;
        while (iCount + iTaken < FLUSH_PACKETS && iUsed < iAvailable)
        {
            iLeft = iAvailable - iUsed;
            const uint8_t* pBlock = pRun + iUsed;
            if (iLeft < HEADER_SIZE)
            {
                ebBroken = ebShortHeader;
                break;
            }
            SMediaPacketDescriptor& Packet = Packets[iTaken];
            std::memcpy(&Packet, pBlock, sizeof(SMediaPacketDescriptor));
            llLength = Packet.m_uiPayloadLength;
            if (llLength <= 0 || llLength > INT32_MAX)
            {
                ebBroken = ebBadLength;
                break;
            }
            if (int64_t(iLeft) < HEADER_SIZE + llLength)
            {
                ebBroken = ebShortPayload;
                break;
            }
            Packet.m_pPayload = pBlock + HEADER_SIZE;
            iUsed += HEADER_SIZE + static_cast<int>(llLength);
            ++iTaken;
        }
        ForwardMediaPackets(Packets, iTaken);
        iCount += iTaken;
        if (ebBroken == ebNone)
        {
            pBuffer->CommitReadBlock(pRun, iUsed);
            continue;
        }
        switch (ebBroken)
        {
            case ebShortHeader:
                LogRecordIfEnabled(pLogger, ellError, L"Cannot extract media packet from recording buffer",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddIntParameter(L"Available", iLeft);
                                       Record.AddIntParameter(L"Header size", HEADER_SIZE);
                                   });
                break;
            case ebBadLength:
                LogRecordIfEnabled(pLogger, ellError, L"Negative media packet data length -> Reset buffer",
                                   [&](SLogRecord& Record)
                                   { Record.AddInt64Parameter(L"Data length", llLength); });
                break;
            default:
                LogRecordIfEnabled(
                    pLogger, ellWarning,
                    L"Available read size for recording media packet too small -> Reset buffer",
                    [&](SLogRecord& Record)
                    {
                        Record.AddIntParameter(L"Available", iLeft);
                        Record.AddIntParameter(L"Header size", HEADER_SIZE);
                        Record.AddInt64Parameter(L"Data length", llLength);
                    });
                break;
        }
        pBuffer->Reset();
        break;
    }
    return iCount;
}

void CMediaRecordersCollection::ForwardMediaPacket(const SMediaPacketDescriptor& Packet)
{
    ForwardMediaPackets(&Packet, 1);
}

void CMediaRecordersCollection::ForwardMediaPackets(const SMediaPacketDescriptor* pPackets, int32_t iCount)
{
    TVX_STATE_SCOPE("MRC::FMP");
    // A packet has one recorder or a few: no allocation on this path for a job's packets.
    struct SDelivery
    {
        const SMediaPacketDescriptor* m_pPacket;
        RecorderPtr m_pRecorder;
    };
    constexpr size_t INLINE = 2 * FLUSH_PACKETS;
    SDelivery Inline[INLINE];
    std::vector<SDelivery> More;
    size_t nDeliveries = 0;
    {
        std::lock_guard Lock(m_Mutex);
        for (int32_t i = 0; i < iCount; ++i)
        {
            const auto Range = FindStreamLocked(pPackets[i]);
            for (const SStreamEntry* pEntry = Range.first; pEntry != Range.second; ++pEntry)
            {
                if (nDeliveries < INLINE)
                {
                    Inline[nDeliveries].m_pPacket = &pPackets[i];
                    Inline[nDeliveries].m_pRecorder = pEntry->m_pRecorder;
                }
                else
                {
                    More.push_back({&pPackets[i], RecorderPtr(pEntry->m_pRecorder)});
                }
                ++nDeliveries;
            }
        }
    }
    for (size_t i = 0; i < nDeliveries; ++i)
    {
        const SDelivery& Delivery = i < INLINE ? Inline[i] : More[i - INLINE];
        CMediaRecorder* pRecorder = Delivery.m_pRecorder.Get();
        HandleRecorderResult(pRecorder, pRecorder->HandleMediaPacket(*Delivery.m_pPacket));
    }
}

void CMediaRecordersCollection::HandleRecorderResult(CMediaRecorder* pRecorder, int32_t iResult)
{
    if (iResult == 0)
    {
        return;
    }
    if (iResult > 0)
    {
        const uint64_t uiBytes = m_uiBytesSinceStorageCheck.fetch_add(static_cast<uint64_t>(iResult)) +
                                 static_cast<uint64_t>(iResult);
        const int64_t llThreshold = m_llStorageCheckBytes.load();
        // One of the threads that see the sum go over the threshold wins the check.
        if (llThreshold > 0 && uiBytes > static_cast<uint64_t>(llThreshold) &&
            m_uiBytesSinceStorageCheck.exchange(0) > static_cast<uint64_t>(llThreshold))
        {
            RunRemover();
        }
        return;
    }
    // The recorder could not open or write its file.
    const auto pSettings = GetSettings();
    if (pSettings->m_bDeleteOldFiles)
    {
        m_uiBytesSinceStorageCheck = 0;
        if (RunRemover())
        {
            pRecorder->CloseCurrentFile();
            pRecorder->ClearOpenFailed();
        }
        return;
    }
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    const std::wstring& wsRoot = pSettings->GetRootDirectory(essRecording);
    if (pHost.Get() == nullptr || wsRoot.empty())
    {
        return;
    }
    const int32_t iState = pHost->GetStorageStatus();
    if (iState != esfsOK && iState != esfsLimited)
    {
        return;
    }
    int32_t iNewState = esfsFaulty;
    uint64_t uiTotal = 0;
    uint64_t uiFree = 0;
    const bool bKnown = m_DiskSpaceQuery ? m_DiskSpaceQuery(wsRoot, &uiTotal, &uiFree)
                                         : GetAvailableDiskSpace(wsRoot.c_str(), &uiTotal, &uiFree);
    if (bKnown && uiFree < uiTotal / 256)
    {
        iNewState = esfsFull;
    }
    pHost->SetStorageStatus(iNewState);
}

} // namespace tvx
