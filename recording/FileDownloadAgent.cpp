/*
 * Rebuilds a byte range of a remote file from blocks that may arrive out of order. Start sends the
 * first content requests and queues a repeating activity check; HandleFileBlock then merges each
 * block into an ordered map of range boundaries, writes it and queues its offset for
 * acknowledgement. The two scheduled tasks work beside it: one sends the queued offsets, the other
 * asks again for gaps after a quiet spell and gives up when requests bring nothing new. Both share
 * the agent's lock, and each queued run owns one reference. The start offset has to be set before
 * the file size, and both before Start.
 */
#include "recording/FileDownloadAgent.h"

#include <algorithm>
#include <climits>

#include "foundation/FileInterfaces.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/Scheduler.h"
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/seams/FileTransferHandler.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaEnumerations.h"

namespace tvx
{

namespace
{

// The lock of the agent for one scope.
class CAgentLock
{
public:
    // Waits without limit. The lock is not meant to be taken twice by one thread, so code inside
    // such a scope calls the Locked variants and leaves EndTransfer until the scope has closed.
    explicit CAgentLock(ILockable* pLockable)
        : m_pLockable(pLockable)
    {
        m_pLockable->Lock(INFINITE_TIMEOUT);
    }
    ~CAgentLock() { m_pLockable->Unlock(); }
    CAgentLock(const CAgentLock&) = delete;
    CAgentLock& operator=(const CAgentLock&) = delete;

private:
    ILockable* m_pLockable;
};

} // namespace

CFileDownloadAgent::CFileDownloadAgent()
{
    // Both task objects are created once and queued again for later runs. Their abort methods
    // differ because a dropped acknowledgement run must also reset the idle flag, while a dropped
    // activity check only gives back its reference.
    m_pAcknowledgeTask = new CTask(this, &CFileDownloadAgent::AcknowledgeBlocksTask,
                                   &CFileDownloadAgent::AcknowledgeTaskAborted);
    m_pActivityTask =
        new CTask(this, &CFileDownloadAgent::ActivityCheckTaskAction, &CFileDownloadAgent::TaskAborted);
}

CFileDownloadAgent::~CFileDownloadAgent()
{
    // Every queued run held a reference, so none is left.
    SetConnectionContext(nullptr);
    delete m_pAcknowledgeTask;
    delete m_pActivityTask;
}

void CFileDownloadAgent::SetManager(CMessagingProtocolManagement* pManager)
{
    m_pManager = pManager;
    // With a null manager there is no scheduler: Start then queues no activity check, and
    // AcknowledgeBlock keeps the offset but answers false.
    m_Scheduler = pManager != nullptr ? pManager->GetPreferredScheduler() : nullptr;
}

// The new context is referenced before the old one is released, so setting the same context again
// cannot drop its last reference in between.
void CFileDownloadAgent::SetConnectionContext(CMessagingConnectionContext* pContext)
{
    if (pContext != nullptr)
    {
        pContext->AddRef();
    }
    CMessagingConnectionContext* pOld = m_pContext;
    m_pContext = pContext;
    if (pOld != nullptr)
    {
        pOld->Release();
    }
}

void CFileDownloadAgent::SetFileDetails(int32_t iCategory, const std::wstring& wsDirectory,
                                        const std::wstring& wsFileName, uint64_t ui64StartOffset)
{
    CAgentLock Lock(this);
    m_iCategory = iCategory;
    m_wsDirectory = wsDirectory;
    m_wsFileName = wsFileName;
    m_ui64StartOffset = ui64StartOffset;
}

void CFileDownloadAgent::SetFileSize(uint64_t ui64Size)
{
    CAgentLock Lock(this);
    // A range whose end does not fit 64 bits ends where they end.
    m_ui64FileSize = std::min(ui64Size, UINT64_MAX - m_ui64StartOffset);
    // An empty range is complete from the outset, so Start sends no request for it. The clamp
    // above works like this: with an offset 9 below UINT64_MAX, a size of 100 becomes 9.
    if (m_ui64FileSize == 0)
    {
        m_bDone = true;
    }
}

// The end is exclusive. The sum cannot wrap as long as SetFileSize ran after the offset was set,
// because it limits the size to what is left above that offset.
uint64_t CFileDownloadAgent::WantedEnd() const
{
    return m_ui64StartOffset + m_ui64FileSize;
}

bool CFileDownloadAgent::Start()
{
    TVX_STATE_SCOPE("FDA::S");
    bool bEnd = false;
    {
        CAgentLock Lock(this);
        m_bActive = true;
        // Plain datagrams, or no context at all, are checked every 0.1 seconds, other carriers
        // every 0.4. A new request needs ten quiet checks, so it follows after about one second or
        // four.
        const bool bPlainDatagrams = m_pContext != nullptr &&
                                     m_pContext->GetMessageCarrier() == emcDatagram &&
                                     !m_pContext->HasPacketStream();
        m_iCheckInterval =
            m_pContext == nullptr || bPlainDatagrams ? DATAGRAM_CHECK_INTERVAL : STREAM_CHECK_INTERVAL;
        if (m_iCheckIntervalOverride > 0)
        {
            m_iCheckInterval = m_iCheckIntervalOverride;
        }
        if (m_Scheduler)
        {
            // A removed run's reference goes with its abort notification.
            m_Scheduler->RemoveTaskNoWait(m_pActivityTask, nullptr);
            AddRefLocked();
            // The reference is taken before queueing so that the run owns it from the moment it is
            // queued; a refused schedule gives it straight back.
            if (!m_Scheduler->Schedule(m_iCheckInterval, "download activity check", m_pActivityTask, nullptr,
                                       nullptr, 0, 0))
            {
                ReleaseLocked();
            }
        }
        if (!m_bDone)
        {
            RequestMissingRangesLocked();
        }
        // RequestFileChunk can only mark the end as pending, since it runs under the lock and
        // EndTransfer takes that lock itself. The flag is copied here and acted on after the
        // scope.
        bEnd = m_bEndPending;
    }
    if (bEnd)
    {
        EndTransfer();
    }
    return true;
}

int32_t CFileDownloadAgent::RequestMissingRanges()
{
    CAgentLock Lock(this);
    return RequestMissingRangesLocked();
}

// Walks the boundaries with a cursor on the end of the last received range; each start beyond the
// cursor closes a gap. With 1000 bytes wanted from 0 and [100,200) and [500,600) received, it asks
// for 100 bytes at 0, 300 at 200 and 400 at 600. The caller holds the lock.
int32_t CFileDownloadAgent::RequestMissingRangesLocked()
{
    TVX_STATE_SCOPE("FDA::RMR");
    const uint64_t ui64End = WantedEnd();
    if (m_Ranges.empty())
    {
        return RequestFileChunk(m_ui64StartOffset, m_ui64FileSize) ? 1 : 0;
    }
    int32_t iSent = 0;
    uint64_t ui64Asked = 0;
    uint64_t ui64Cursor = m_ui64StartOffset;
    for (const auto& Boundary : m_Ranges)
    {
        if (Boundary.second == erbEnd)
        {
            ui64Cursor = Boundary.first;
        }
        else if (Boundary.second == erbStart && ui64Cursor < Boundary.first)
        {
            const uint64_t ui64Count = Boundary.first - ui64Cursor;
            iSent += RequestFileChunk(ui64Cursor, ui64Count) ? 1 : 0;
            ui64Asked += ui64Count;
            // The limits are tested after the request, so one gap larger than MAXIMUM_ROUND_BYTES
            // is still asked for whole. Whatever lies behind it, the tail included, waits for a
            // later round.
            if (iSent >= MAXIMUM_GAP_REQUESTS || ui64Asked > MAXIMUM_ROUND_BYTES)
            {
                return iSent;
            }
        }
    }
    if (ui64Cursor < ui64End)
    {
        iSent += RequestFileChunk(ui64Cursor, ui64End - ui64Cursor) ? 1 : 0;
    }
    return iSent;
}

bool CFileDownloadAgent::RequestFileChunk(uint64_t ui64Offset, uint64_t ui64Count)
{
    LogRecordIfEnabled(m_pLogger, ellInformation, L"Requesting file chunk",
                       [&](SLogRecord& Record)
                       {
                           Record.AddStringParameter(L"Name", m_wsFileName);
                           Record.AddInt64Parameter(L"Offset", static_cast<int64_t>(ui64Offset));
                           Record.AddInt64Parameter(L"Size", static_cast<int64_t>(ui64Count));
                       });
    if (m_pContext == nullptr)
    {
        return false;
    }
    // Offset and count are tested separately: 2,147,483,647 still passes for either, one more does
    // not. The failure becomes the download's result and stops it, and the caller's side delivers
    // the end once the lock is free.
    if (ui64Offset > static_cast<uint64_t>(INT32_MAX) || ui64Count > static_cast<uint64_t>(INT32_MAX))
    {
        // The request carries 32-bit numbers: anything else would ask for other bytes.
        LogRecordIfEnabled(m_pLogger, ellError, L"File chunk does not fit a file content request",
                           [&](SLogRecord& Record)
                           {
                               Record.AddStringParameter(L"Name", m_wsFileName);
                               Record.AddInt64Parameter(L"Offset", static_cast<int64_t>(ui64Offset));
                               Record.AddInt64Parameter(L"Size", static_cast<int64_t>(ui64Count));
                           });
        m_iResult = m_ui64BytesReceived > 0 ? edrSenderFailedAfterData : edrSenderFailed;
        m_bActive = false;
        m_bEndPending = true;
        return false;
    }
    SMaintenanceMessage Message;
    Message.m_emntType = emntRequestFileContent;
    Message.m_essFileTransferCategory = static_cast<EStorageSource>(m_iCategory);
    Message.m_iReceiveToken = static_cast<int32_t>(m_uiReceiveToken);
    Message.m_wsDirectory = m_wsDirectory;
    Message.m_wsFileName = m_wsFileName;
    Message.m_iOffset = static_cast<int32_t>(ui64Offset);
    Message.m_iSize = static_cast<int32_t>(ui64Count);
    return m_pContext->SendXmlMessage(Message, 0);
}

// The map alternates start and end boundaries, and touching ranges are joined, so two ranges never
// share a boundary. A block is accepted only if all its bytes are new; a partial overlap is
// refused whole and leaves the map unchanged.
bool CFileDownloadAgent::MergeRange(uint64_t ui64Offset, uint64_t ui64End)
{
    auto Next = m_Ranges.lower_bound(ui64Offset);
    // No boundary at or after the offset means the block lies beyond everything received, with a
    // gap before it, so it becomes a range of its own.
    if (Next == m_Ranges.end())
    {
        m_Ranges.emplace(ui64Offset, erbStart);
        m_Ranges.emplace(ui64End, erbEnd);
        return true;
    }
    // The next boundary being a start puts the block's first byte in a gap, or on the first byte
    // of a received range. The latter fails both tests below, as a block has at least one byte.
    if (Next->second == erbStart)
    {
        if (ui64End < Next->first)
        {
            m_Ranges.emplace(ui64Offset, erbStart);
            m_Ranges.emplace(ui64End, erbEnd);
            return true;
        }
        // The block touches the following range, whose start moves down: [100,200) with block
        // [50,100) becomes [50,200).
        if (ui64End == Next->first)
        {
            m_Ranges.erase(Next);
            m_Ranges.emplace(ui64Offset, erbStart);
            return true;
        }
        return false;
    }
    // An end beyond the offset means the block begins inside received data. Only an end exactly at
    // the offset lets the block continue that range.
    if (Next->second != erbEnd || Next->first != ui64Offset)
    {
        return false;
    }
    auto After = std::next(Next);
    // The range grows without reaching the next one: [0,100) with block [100,200) becomes [0,200).
    if (After == m_Ranges.end() || (After->second == erbStart && After->first > ui64End))
    {
        m_Ranges.erase(Next);
        m_Ranges.emplace(ui64End, erbEnd);
        return true;
    }
    // The block fills the gap exactly, so both inner boundaries go: [0,100) and [200,300) with
    // block [100,200) become [0,300). Erasing one map element leaves the iterator to the other
    // valid.
    if (After->second == erbStart && After->first == ui64End)
    {
        m_Ranges.erase(Next);
        m_Ranges.erase(After);
        return true;
    }
    return false;
}

bool CFileDownloadAgent::CoversWholeRange() const
{
    // Touching ranges are always joined, so a complete file is exactly one range, which means two
    // boundaries.
    if (m_Ranges.size() != 2)
    {
        return false;
    }
    const auto First = m_Ranges.begin();
    const auto Last = std::next(First);
    return First->first == m_ui64StartOffset && First->second == erbStart && Last->first == WantedEnd() &&
           Last->second == erbEnd;
}

bool CFileDownloadAgent::HandleFileBlock(uint64_t ui64Offset, const uint8_t* pbyData, int32_t iLength)
{
    TVX_STATE_SCOPE("FDA::HFB");
    bool bEnd = false;
    {
        CAgentLock Lock(this);
        const uint64_t ui64End = WantedEnd();
        // Checked without forming offset + length where it could wrap.
        if (iLength <= 0 || pbyData == nullptr || ui64Offset < m_ui64StartOffset || ui64Offset >= ui64End ||
            static_cast<uint64_t>(iLength) > ui64End - ui64Offset)
        {
            return false;
        }
        // Every block within the range restarts the idle count, even a repeated one. Only new
        // bytes clear the count of fruitless requests below.
        m_uiIdleCounter = 0;
        m_Traffic.AddPacket(iLength);
        if (MergeRange(ui64Offset, ui64Offset + static_cast<uint64_t>(iLength)))
        {
            m_uiRequestsWithoutProgress = 0;
            // MergeRange refuses overlaps, so no byte is counted twice.
            m_ui64BytesReceived += static_cast<uint64_t>(iLength);
            if (m_pWriter != nullptr &&
                m_pWriter->WriteAt(static_cast<int64_t>(ui64Offset), static_cast<uint32_t>(iLength), pbyData))
            {
                m_bDone = CoversWholeRange();
                // Progress is reported with the agent's lock held, unlike the end of the transfer.
                if (m_pHandler != nullptr)
                {
                    m_pHandler->HandleTransferProgress(m_wsFileName, m_ui64BytesReceived, m_ui64FileSize,
                                                       static_cast<uint64_t>(m_Traffic.m_iLastPeriodBytes));
                }
                if (m_bDone)
                {
                    // Set before EndTransfer runs, because that is where the result is read for
                    // the handler.
                    m_iResult = edrComplete;
                    bEnd = true;
                }
            }
            else if (m_pWriter != nullptr)
            {
                LogRecordIfEnabled(m_pLogger, ellWarning, L"Downloaded file block write failure",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddStringParameter(L"Name", m_wsFileName);
                                       Record.AddInt64Parameter(L"Offset", static_cast<int64_t>(ui64Offset));
                                   });
            }
        }
    }
    if (bEnd)
    {
        // The handler hears of the end without the agent's lock.
        EndTransfer();
    }
    // Repeated blocks are acknowledged too, as is the last block after the transfer has ended. The
    // call stands outside the scope above because it takes the lock itself.
    return AcknowledgeBlock(ui64Offset);
}

bool CFileDownloadAgent::AcknowledgeBlock(uint64_t ui64Offset)
{
    CAgentLock Lock(this);
    if (m_iPendingAcks >= MAXIMUM_PENDING_ACKNOWLEDGEMENTS)
    {
        return false;
    }
    m_aui64PendingAcks[m_iPendingAcks++] = ui64Offset;
    // A run already queued or sending picks the new offset up in its loop, so at most one
    // acknowledgement run exists at a time.
    if (!m_bAcknowledgeTaskIdle)
    {
        return true;
    }
    if (!m_Scheduler)
    {
        return false;
    }
    m_bAcknowledgeTaskIdle = false;
    AddRefLocked();
    if (!m_Scheduler->Schedule(0, "acknowledge downloaded block", m_pAcknowledgeTask, nullptr, nullptr, 0, 0))
    {
        // Undone on failure, otherwise later calls would count on a run that was never queued. The
        // offset stays in the queue.
        m_bAcknowledgeTaskIdle = true;
        ReleaseLocked();
        return false;
    }
    return true;
}

void CFileDownloadAgent::AcknowledgeBlocksTask(IScheduler*, uintptr_t, uintptr_t, bool* pbAgain)
{
    TVX_STATE_SCOPE("FDA::ABT");
    *pbAgain = false;
    // Locked by hand instead of through CAgentLock, because the final release may destroy the
    // agent and a scope object would then unlock a dead one.
    Lock(INFINITE_TIMEOUT);
    for (int iRound = 0; m_iPendingAcks > 0 && iRound < MAXIMUM_PENDING_ACKNOWLEDGEMENTS; ++iRound)
    {
        const int32_t iCount = m_iPendingAcks;
        uint64_t aui64Offsets[MAXIMUM_PENDING_ACKNOWLEDGEMENTS];
        // The offsets are copied because HandleFileBlock may append to the queue while the send
        // runs unlocked.
        std::copy(m_aui64PendingAcks, m_aui64PendingAcks + iCount, aui64Offsets);
        m_AckPacket.m_uiTransferId = m_uiReceiveToken;
        m_AckPacket.m_uiDeviceId = 0;
        m_AckPacket.m_IdentifierList.clear();
        if (iCount == 1)
        {
            m_AckPacket.m_bptPacketType = ebptRequest37;
            m_AckPacket.m_aui64Values[0] = aui64Offsets[0];
            m_AckPacket.m_iNumberListCount = 0;
            m_AckPacket.m_pNumberList64 = nullptr;
        }
        else
        {
            m_AckPacket.m_bptPacketType = ebptRequest55;
            m_AckPacket.m_iNumberListCount = iCount;
            // Points into this round's local array, so it is cleared after the send and before the
            // array goes out of scope.
            m_AckPacket.m_pNumberList64 = aui64Offsets;
        }
        CMessagingProtocolManagement* pManager = m_pManager;
        CMessagingConnectionContext* pContext = m_pContext;
        if (pContext != nullptr)
        {
            // Keeps the context alive through the unlocked send, even if SetConnectionContext
            // replaces it meanwhile.
            pContext->AddRef();
        }
        // The send goes out without the agent's lock; this task alone uses the packet.
        Unlock();
        const bool bSent =
            pManager != nullptr && pManager->SendFileBinaryRequestPacket(&m_AckPacket, pContext);
        if (pContext != nullptr)
        {
            pContext->Release();
        }
        Lock(INFINITE_TIMEOUT);
        m_AckPacket.m_pNumberList64 = nullptr;
        if (!bSent)
        {
            // They stay queued for the next acknowledgement.
            break;
        }
        // Offsets queued meanwhile move to the front and go out at once.
        std::copy(m_aui64PendingAcks + iCount, m_aui64PendingAcks + m_iPendingAcks, m_aui64PendingAcks);
        // Offsets leave the queue only after a successful send. With 3 sent and 5 now queued, the
        // last two have moved to the front and 2 remain for the next round.
        m_iPendingAcks -= iCount;
    }
    // Set under the same hold of the lock as the loop's last look at the queue, so an offset added
    // later finds the task idle and queues a new run.
    m_bAcknowledgeTaskIdle = true;
    // The run's reference; the last one unlocks and destroys the agent.
    if (ReleaseLocked() > 0)
    {
        Unlock();
    }
}

void CFileDownloadAgent::AcknowledgeTaskAborted(IScheduler*, uintptr_t, uintptr_t)
{
    Lock(INFINITE_TIMEOUT);
    // Without this, AcknowledgeBlock would go on waiting for a run that was dropped and never
    // queue another.
    m_bAcknowledgeTaskIdle = true;
    if (ReleaseLocked() > 0)
    {
        Unlock();
    }
}

void CFileDownloadAgent::TaskAborted(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

void CFileDownloadAgent::ActivityCheckTaskAction(IScheduler*, uintptr_t, uintptr_t, bool* pbAgain)
{
    TVX_STATE_SCOPE("FDA::ACTA");
    *pbAgain = false;
    Lock(INFINITE_TIMEOUT);
    // Counts checks since the last block; before the tenth, the run does nothing but queue itself
    // again.
    if (++m_uiIdleCounter >= REQUEST_AT_IDLE_CHECKS)
    {
        if (m_bDone)
        {
            m_bActive = false;
        }
        // A completed or ended download keeps its check going until ten quiet ones have passed.
        // Then the run gives up its reference and is not repeated.
        if (!m_bActive)
        {
            if (ReleaseLocked() > 0)
            {
                Unlock();
            }
            return;
        }
        m_uiIdleCounter = 0;
        // Ten repeated rounds of requests go out and the eleventh quiet spell ends the transfer.
        // With no block at all that is 110 checks, about 11 seconds at the datagram interval or 44
        // at the stream one.
        if (++m_uiRequestsWithoutProgress > MAXIMUM_REQUESTS_WITHOUT_PROGRESS)
        {
            // Asked again and again for bytes that never come (a file shorter than offered, a
            // sender that went silent): the transfer ends instead of asking for ever.
            LogRecordIfEnabled(m_pLogger, ellWarning, L"File download gets no more data",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddStringParameter(L"Name", m_wsFileName);
                                   Record.AddInt64Parameter(L"Received",
                                                            static_cast<int64_t>(m_ui64BytesReceived));
                               });
            m_iResult = m_ui64BytesReceived > 0 ? edrSenderFailedAfterData : edrSenderFailed;
            m_bActive = false;
            m_bEndPending = true;
        }
        else
        {
            RequestMissingRangesLocked();
        }
    }
    // The same reference carries over to the next run.
    *pbAgain = !m_bEndPending;
    // Copied before unlocking; it may come from the limit above or from a range that
    // RequestFileChunk could not express.
    const bool bEnd = m_bEndPending;
    Unlock();
    if (bEnd)
    {
        // The run's reference is released only after EndTransfer, so the agent outlives the
        // handler's call.
        EndTransfer();
        Release();
    }
}

bool CFileDownloadAgent::IsFinished()
{
    CAgentLock Lock(this);
    // Also true before Start, since the agent is not active until then.
    return m_bDone || !m_bActive;
}

void CFileDownloadAgent::SetResult(int32_t iResult)
{
    CAgentLock Lock(this);
    // A plain sender failure (3) turns into 5 once any bytes have arrived. This only stores the
    // result; EndTransfer reports it.
    m_iResult = iResult == edrSenderFailed && m_ui64BytesReceived > 0 ? edrSenderFailedAfterData : iResult;
}

void CFileDownloadAgent::EndTransfer()
{
    IFileTransferHandler* pHandler = nullptr;
    int32_t iResult = edrNone;
    {
        CAgentLock Lock(this);
        m_bActive = false;
        m_bEndPending = false;
        pHandler = m_pHandler;
        // The handler is taken and cleared in one locked step, so a second call finds none and the
        // end is told once. It is called unlocked and can therefore use the agent's locking
        // methods.
        m_pHandler = nullptr;
        m_pWriter = nullptr;
        iResult = m_iResult;
    }
    if (pHandler != nullptr)
    {
        pHandler->HandleTransferEnded(iResult);
    }
}

void CFileDownloadAgent::CloseTrafficPeriod()
{
    CAgentLock Lock(this);
    m_Traffic.ClosePeriod();
}

int32_t CFileDownloadAgent::GetResult()
{
    CAgentLock Lock(this);
    return m_iResult;
}

bool CFileDownloadAgent::IsActive()
{
    CAgentLock Lock(this);
    return m_bActive;
}

bool CFileDownloadAgent::IsDone()
{
    CAgentLock Lock(this);
    return m_bDone;
}

uint64_t CFileDownloadAgent::GetBytesReceived()
{
    CAgentLock Lock(this);
    return m_ui64BytesReceived;
}

int64_t CFileDownloadAgent::GetCheckInterval()
{
    CAgentLock Lock(this);
    return m_iCheckInterval;
}

// Includes offsets whose packet is being sent at the moment, as they are removed only when the
// send has succeeded.
int32_t CFileDownloadAgent::GetPendingAcknowledgements()
{
    CAgentLock Lock(this);
    return m_iPendingAcks;
}

// Relies on the strict alternation MergeRange keeps: boundaries 0 start, 100 end, 200 start, 300
// end give (0,100) and (200,300). The result is a copy that later blocks do not change.
std::vector<std::pair<uint64_t, uint64_t>> CFileDownloadAgent::GetReceivedRanges()
{
    CAgentLock Lock(this);
    std::vector<std::pair<uint64_t, uint64_t>> Ranges;
    uint64_t ui64Start = 0;
    for (const auto& Boundary : m_Ranges)
    {
        if (Boundary.second == erbStart)
        {
            ui64Start = Boundary.first;
        }
        else
        {
            Ranges.emplace_back(ui64Start, Boundary.first);
        }
    }
    return Ranges;
}

} // namespace tvx
