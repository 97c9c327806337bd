/*
 * Sends a range of one file over a messaging connection, either as an HTTP response or as binary
 * blocks that the receiver acknowledges. Open and SetUploadLimits fix the file and range,
 * StartUpload queues the upload task, and that task sends until the range ends or room runs out.
 * It then waits until an acknowledgement or a writable report queues it again. Binary packets are
 * collected under their own lock and leave through a second task, without the agent's lock. Queued
 * upload and activity runs and collected packets hold references to the agent, dropped on
 * completion or abort. A periodic check asks the owner to close an idle agent.
 */
#include "recording/FileUploadAgent.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/Scheduler.h"
#include "foundation/StateScope.h"
#include "foundation/TextUtilities.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/StoredFileNames.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/MessageCompression.h"
#include "recording/UploadFileBlockPool.h"
#include "records/MediaEnumerations.h"

namespace tvx
{

namespace
{

// Extensions of the Downloads tree that a browser would run as active content on the server's
// origin: such files go out as an attachment of no particular type.
bool IsActiveContentExtension(const std::wstring& wsExtension)
{
    static const wchar_t* const s_awszActive[] = {L"htm", L"html", L"xhtml", L"shtml", L"svg", L"svgz",
                                                  L"xml", L"xsl",  L"xslt",  L"js",    L"mjs"};
    std::wstring wsLower = wsExtension;
    // Only A to Z are folded, so the result does not depend on the locale: "HTML" matches "html".
    // The extension is expected without its dot, as Open stores it.
    std::transform(wsLower.begin(), wsLower.end(), wsLower.begin(),
                   [](wchar_t c)
                   { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; });
    for (const wchar_t* wszActive : s_awszActive)
    {
        if (wsLower == wszActive)
        {
            return true;
        }
    }
    return false;
}

} // namespace

CFileUploadAgent::CFileUploadAgent()
{
    // The task objects are made once and scheduled again and again, so a queued run can be found
    // or removed by its task pointer.
    m_pUploadTask = new CTask(this, &CFileUploadAgent::TaskAction, &CFileUploadAgent::TaskAborted);
    m_pActivityTask =
        new CTask(this, &CFileUploadAgent::ActivityCheckTaskAction, &CFileUploadAgent::TaskAborted);
    m_pSendBlockTask =
        new CTask(this, &CFileUploadAgent::SendBlockPacketTask, &CFileUploadAgent::AbortSendBlockPacketTask);
}

CFileUploadAgent::~CFileUploadAgent()
{
    // Close takes the tasks out of their schedulers, so it must come before they are deleted. It
    // does nothing the second time, which is why a context set after an earlier Close is released
    // separately.
    Close();
    SetConnectionContext(nullptr);
    delete m_pWindow;
    delete m_pUploadTask;
    delete m_pActivityTask;
    delete m_pSendBlockTask;
}

void CFileUploadAgent::SetManager(CMessagingProtocolManagement* pManager)
{
    m_pManager = pManager;
    // Upload and activity runs use the first scheduler, packet sends the second. Set the manager
    // before the idle time: without a scheduler SetMaximumIdleTime only stores the limit and no
    // idle check is queued.
    m_Scheduler = pManager != nullptr ? pManager->GetScheduler() : nullptr;
    m_SendScheduler = pManager != nullptr ? pManager->GetPreferredScheduler() : nullptr;
}

void CFileUploadAgent::SetCloseCallback(PFN_CLOSE_CALLBACK pfnClose, void* pContext)
{
    m_pfnClose = pfnClose;
    m_pCloseContext = pContext;
}

void CFileUploadAgent::SetMaximumIdleTime(int64_t iMicroseconds)
{
    m_iIdleLimit = iMicroseconds;
    if (!m_Scheduler)
    {
        return;
    }
    // A check that is still queued is taken out first, so that changing the limit does not leave
    // two checks counting on the same counter.
    if (m_Scheduler->RemoveTaskNoWait(m_pActivityTask, nullptr) > 0)
    {
        // The removed run's reference was dropped by its abort notification.
    }
    // The reference is taken before scheduling because the run may start, and drop it, before
    // Schedule returns.
    AddRef();
    // The limit is split over CLOSE_AT_IDLE_CHECKS runs, so that many runs without activity add up
    // to about the whole limit. The interval is kept at 1 or more even for a tiny limit.
    if (!m_Scheduler->Schedule(std::max<int64_t>(m_iIdleLimit / CLOSE_AT_IDLE_CHECKS, 1),
                               "file upload activity check", m_pActivityTask, nullptr, nullptr, 0, 0))
    {
        Release();
    }
}

void CFileUploadAgent::SetConnectionContext(CMessagingConnectionContext* pContext)
{
    // The new context gains its reference before the old one loses its own; setting the same
    // context again therefore cannot drop its last reference in between.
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

void CFileUploadAgent::DetachConnectionContext()
{
    // The context's link back to the agent is cleared while the agent still holds its reference to
    // the context.
    if (m_pContext != nullptr)
    {
        m_pContext->SetUploadAgent(nullptr);
    }
    SetConnectionContext(nullptr);
}

void CFileUploadAgent::SetIdList(const uint32_t* puiIds, int32_t iCount)
{
    // A negative count is taken as zero and leaves an empty list.
    m_IdList.assign(puiIds, puiIds + std::max(iCount, 0));
}

bool CFileUploadAgent::Open(int32_t iCategory, const std::wstring& wsDirectory, const std::wstring& wsName)
{
    TVX_STATE_SCOPE("FUA::O");
    if (m_pManager == nullptr)
    {
        return false;
    }
    // Even a request that is refused below counts as activity and puts off the idle close.
    m_uiIdleCounter = 0;
    if (iCategory == essRecording && m_pManager->IsFileBeingRecorded(wsDirectory, wsName))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Refusing to upload a file currently recording.",
                           [&](SLogRecord& Record)
                           {
                               Record.AddStringParameter(L"Directory", wsDirectory);
                               Record.AddStringParameter(L"Name", wsName);
                           });
        return false;
    }
    std::wstring wsRoot;
    if (!m_pManager->GetFileTransferRootDirectory(iCategory, wsRoot) || wsRoot.empty())
    {
        return false;
    }
    // Both parts are checked before the path is built, because the path is a plain concatenation
    // of root, directory and name.
    if (!IsAcceptedRelativeDirectory(wsDirectory) || !IsAcceptedFileName(wsName))
    {
        return false;
    }
    std::wstring wsPath = wsRoot;
    EnsureTrailingPathSeparator(wsPath);
    if (!wsDirectory.empty())
    {
        wsPath += wsDirectory;
        EnsureTrailingPathSeparator(wsPath);
    }
    wsPath += wsName;
    // A repeated request for the open file keeps the handle and the blocks in the window;
    // SetUploadLimits then decides which of those blocks still fit the new range.
    if (wsPath == m_wsPath && m_File.IsOpen())
    {
        return true;
    }
    // Blocks are looked up by file offset alone, so those of the former file must go before
    // another file is opened, or an offset could match the wrong data.
    if (m_pWindow != nullptr)
    {
        m_pWindow->Reset();
    }
    // The extension is stored without its dot: "a.tar.gz" gives "gz", a name without a dot gives
    // an empty string.
    const size_t uiDot = wsName.rfind(L'.');
    m_wsExtension = uiDot == std::wstring::npos ? std::wstring() : wsName.substr(uiDot + 1);
    m_iCategory = iCategory;
    // Only a regular file opens: a directory or a device is refused by the file layer.
    if (m_File.Open(wsPath.c_str(), efomRead, true))
    {
        m_wsPath = wsPath;
        m_wsFileName = wsName;
        m_iReadBytes = 0;
        m_ui64CurrentOffset = 0;
        m_ui64Remaining = 0;
        m_iPendingHttpPiece = 0;
        m_iPendingHttpStart = 0;
        m_bHttpBodyShort = false;
        const int64_t iSize = m_File.GetSize();
        m_ui64FileSize = iSize > 0 ? static_cast<uint64_t>(iSize) : 0;
        return true;
    }
    m_wsPath.clear();
    m_ui64CurrentOffset = 0;
    m_ui64FileSize = 0;
    return false;
}

// Sets the range to send; a count of 0 means up to the end of the file. With a size of 1000 and no
// kept blocks, offset 200 and count 0 leave 800 bytes, and count 300 leaves 300. Call it after
// Open and before StartUpload, which takes the offset and the remaining count from here.
bool CFileUploadAgent::SetUploadLimits(uint64_t ui64Offset, uint64_t ui64Count)
{
    TVX_STATE_SCOPE("FUA::SUL");
    if (!m_File.IsOpen())
    {
        LogMessageTextIfEnabled(m_pLogger, ellError, L"Invalid file");
        return false;
    }
    // The size is read again because Open may have reused a handle whose file has changed in
    // length since.
    const int64_t iSize = m_File.GetSize();
    m_ui64FileSize = iSize > 0 ? static_cast<uint64_t>(iSize) : 0;
    // Each request reads the file afresh.
    m_iReadBytes = 0;
    auto LogPositionWarning = [&](const wchar_t* wszText)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, wszText,
                           [&](SLogRecord& Record)
                           {
                               Record.AddStringParameter(L"Path", m_wsPath);
                               Record.AddInt64Parameter(L"Offset", static_cast<int64_t>(ui64Offset));
                               Record.AddInt64Parameter(L"Size", static_cast<int64_t>(m_ui64FileSize));
                           });
    };
    // An offset equal to the size passes and leaves nothing to send, which StartUpload handles as
    // an empty range.
    if (ui64Offset > m_ui64FileSize)
    {
        LogPositionWarning(L"File upload offset exceeds file size");
        return false;
    }
    int32_t iKept = 0;
    if (m_pWindow != nullptr)
    {
        int32_t iReleased = 0;
        m_pWindow->RetainRange(ui64Offset, ui64Count, iReleased, iKept);
    }
    // When blocks of the range are kept, the current offset stays where reading had got to, so
    // their data is not read a second time.
    if (iKept == 0)
    {
        // Reads name their offset: the file's own position is never used.
        m_ui64CurrentOffset = ui64Offset;
    }
    m_ui64Remaining = m_ui64FileSize > m_ui64CurrentOffset ? m_ui64FileSize - m_ui64CurrentOffset : 0;
    if (ui64Count != 0 && ui64Count < m_ui64Remaining)
    {
        m_ui64Remaining = ui64Count;
    }
    // This flag makes BuildHttpHeader choose 206 with a Content-Range, or 200 for the whole file.
    m_bPartial = m_ui64Remaining < m_ui64FileSize;
    return true;
}

// The caller holds the agent's lock. In HTTP mode the lock is let go while the head is sent, so
// the agent's fields may have changed when this returns.
bool CFileUploadAgent::StartUpload()
{
    TVX_STATE_SCOPE("FUA::SU");
    if (m_iState == euasSending)
    {
        return true;
    }
    // The state changes before the head goes out. A writable report that arrives during that send
    // then finds the agent sending and is only noted, instead of queuing body data ahead of the
    // head.
    m_iState = euasSending;
    m_bActive = true;
    LogRecordIfEnabled(m_pLogger, ellInformation, L"Start HTTP file upload agent",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"index", static_cast<int32_t>(m_uiAgentIndex));
                           Record.AddPointerParameter(L"Context", m_pContext);
                           Record.AddStringParameter(L"File", m_wsPath);
                           Record.AddInt64Parameter(L"Offset", static_cast<int64_t>(m_ui64CurrentOffset));
                           Record.AddInt64Parameter(L"Size", static_cast<int64_t>(m_ui64Remaining));
                       });
    if (m_iTransferMode == eftmHttp)
    {
        if (!SendHttpHeader())
        {
            m_bActive = false;
            return false;
        }
        // An empty range is complete with its head, so no task is queued and the agent is let go
        // at once.
        if (m_ui64Remaining == 0)
        {
            EndHttpBody();
            return true;
        }
    }
    else if (m_iTransferMode == eftmBinary)
    {
        // With nothing left to read and nothing marked for resending, an empty block still tells
        // the receiver the offset and the file size. Marked blocks need the task even when no
        // unread bytes remain.
        if (m_ui64Remaining == 0 && (m_pWindow == nullptr || m_pWindow->GetMarkedCount() == 0))
        {
            const bool bSent = SendEmptyDataPacket();
            m_iState = euasWaiting;
            return bSent;
        }
    }
    else
    {
        return false;
    }
    if (!ScheduleUploadTask("start upload"))
    {
        m_bActive = false;
        return false;
    }
    return true;
}

bool CFileUploadAgent::ScheduleUploadTask(const char* szName)
{
    if (!m_Scheduler)
    {
        return false;
    }
    // This reference belongs to the queued run. TaskAction drops it at the end of its last
    // repetition, or TaskAborted does if the run is removed. The Locked calls require the caller
    // to hold the agent's lock.
    AddRefLocked();
    if (!m_Scheduler->Schedule(0, szName, m_pUploadTask, nullptr, nullptr, 0, 0))
    {
        ReleaseLocked();
        return false;
    }
    return true;
}

void CFileUploadAgent::BuildHttpHeader(std::string& sHead)
{
    // The longest line put here is Content-Range: even with three 20-character numbers it takes 85
    // characters and the terminator.
    char szLine[160];
    const long long llOffset = static_cast<long long>(m_ui64CurrentOffset);
    if (m_bPartial)
    {
        sHead = "HTTP/1.1 206 Partial Content\r\n";
        // The last position is inclusive, hence the minus 1: offset 200 with 300 bytes of a
        // 1000-byte file gives "bytes 200-499/1000".
        std::snprintf(szLine, sizeof(szLine), "Content-Range: bytes %lld-%lld/%lld\r\n", llOffset,
                      llOffset + static_cast<long long>(m_ui64Remaining) - 1,
                      static_cast<long long>(m_ui64FileSize));
        sHead += szLine;
    }
    else
    {
        sHead = "HTTP/1.1 200 OK\r\n";
    }
    sHead += "Server: TVX\r\nConnection: Keep-Alive\r\n";
    // The idle limit is in microseconds and the header wants whole seconds: 60000000 becomes 60.
    std::snprintf(szLine, sizeof(szLine), "Keep-Alive: timeout=%d\r\n",
                  static_cast<int>(m_iIdleLimit / 1000000));
    sHead += szLine;
    std::string sType;
    const std::string sExtension = WideToUtf8(m_wsExtension);
    // Files peers published into the Downloads tree never run as pages of this server's origin.
    const bool bAttachment = m_iCategory == essDownloads && IsActiveContentExtension(m_wsExtension);
    if (bAttachment)
    {
        sType = "application/octet-stream";
    }
    else
    {
        GetMimeTypeFromExtension(sExtension.data(), sExtension.size(), sType);
    }
    sHead += "Content-Type: " + sType + "\r\n";
    // Tells the browser to keep to the announced type; otherwise it might recognise a page inside
    // an application/octet-stream file.
    sHead += "X-Content-Type-Options: nosniff\r\n";
    if (bAttachment)
    {
        sHead += "Content-Disposition: attachment\r\n";
    }
    sHead += "Accept-Ranges: bytes\r\n";
    // This line must come last, since its blank line ends the head. The length is promised before
    // any of the body is read, so a file that turns out shorter can only be signalled by ending
    // the connection.
    std::snprintf(szLine, sizeof(szLine), "Content-Length: %lld\r\n\r\n",
                  static_cast<long long>(m_ui64Remaining));
    sHead += szLine;
}

bool CFileUploadAgent::SendHttpHeader()
{
    TVX_STATE_SCOPE("FUA::SHH");
    std::string sHead;
    BuildHttpHeader(sHead);
    m_RoundStopwatch.Start();
    CMessagingConnectionContext* pContext = m_pContext;
    if (pContext == nullptr)
    {
        m_bActive = false;
        return false;
    }
    // While the lock is free another thread may detach the context, so a local holder keeps it
    // alive through the send. The reference taken next does the same for the agent.
    CStickyPtr<CMessagingConnectionContext> ContextHolder(pContext);
    AddRefLocked();
    // The head is copied by the transport before the send returns; the agent's buffer is local.
    Unlock();
    const bool bSent = pContext->SendRawMessage(reinterpret_cast<const uint8_t*>(sHead.data()),
                                                static_cast<int32_t>(sHead.size()), nullptr);
    Lock(INFINITE_TIMEOUT);
    ReleaseLocked();
    if (!bSent)
    {
        m_bActive = false;
    }
    return bSent;
}

// Lets go of the connection after the body. A body that fell short of its Content-Length hands the
// context to the caller first, because detaching drops the agent's reference and the caller still
// has to end that connection once the lock is free.
void CFileUploadAgent::EndHttpBody(CStickyPtr<CMessagingConnectionContext>* pEndedShort)
{
    if (m_bHttpBodyShort && pEndedShort != nullptr)
    {
        *pEndedShort = m_pContext;
    }
    m_bActive = false;
    DetachConnectionContext();
    // Puts the counter at its limit, so the next activity check closes the agent instead of
    // waiting out the idle time.
    m_uiIdleCounter = CLOSE_AT_IDLE_CHECKS;
}

void CFileUploadAgent::TaskAction(IScheduler*, uintptr_t, uintptr_t, bool* pbAgain)
{
    TVX_STATE_SCOPE("FUA::TA");
    Lock(INFINITE_TIMEOUT);
    bool bAgain = false;
    CStickyPtr<CMessagingConnectionContext> EndedShort;
    // A run that finds the agent closed or no longer sending does no work and just gives back its
    // reference.
    if (m_bActive && m_iState == euasSending)
    {
        if (m_iTransferMode == eftmBinary)
        {
            // Without room the task stops instead of polling; a later acknowledgement that
            // releases a block queues it again.
            if (m_pContext == nullptr || !m_pContext->IsAvailableForFileData())
            {
                m_iState = euasWaiting;
            }
            else
            {
                // Several blocks a run, while the conversation has room for them.
                int32_t iResult = esbrSent;
                int32_t iBlocks = 0;
                // SendNextBlock gives up the lock while it reads, so the context is tested again
                // after every pass. A slot freed during the read is no failure and does not count
                // as a block; the loop simply tries again.
                do
                {
                    iResult = SendNextBlock();
                    iBlocks += iResult == esbrSent ? 1 : 0;
                } while ((iResult == esbrSent || iResult == esbrSlotFreed) && iBlocks < BLOCKS_PER_RUN &&
                         m_pContext != nullptr && m_pContext->IsAvailableForFileData());
                // Whatever this run collected must be handed over even if the last block failed,
                // because those packets already hold references and are marked as in transit.
                if (!ScheduleCollectedPackets())
                {
                    iResult = esbrScheduleFailed;
                }
                else if (iResult == esbrRoundDone && iBlocks > 0)
                {
                    // "Blocks sent" goes in the next run, after the blocks' send task.
                    iResult = esbrSent;
                }
                if (iResult == esbrSent || iResult == esbrSlotFreed)
                {
                    bAgain = true;
                }
                else if (iResult == esbrRoundDone)
                {
                    // The range is read and no block waits to be resent, so the receiver is told
                    // that the round is over and its answer is awaited.
                    m_iState = euasWaiting;
                    SendBlocksSentMessage();
                }
                else if (m_bActive)
                {
                    // Covers no room, failed reads, a lost connection and failed scheduling. Close
                    // may have set the state to idle while the lock was free, and the test keeps
                    // that from being overwritten.
                    m_iState = euasWaiting;
                }
            }
        }
        else if (m_iTransferMode == eftmHttp)
        {
            if (m_ui64Remaining > 0 || m_iPendingHttpPiece > 0)
            {
                const int32_t iResult = SendNextBlock();
                if (iResult == esbrSent)
                {
                    // Bytes already read but not yet accepted by the connection count as
                    // unfinished work, even when the file range itself is used up.
                    bAgain = m_ui64Remaining > 0 || m_iPendingHttpPiece > 0;
                    if (!bAgain)
                    {
                        EndHttpBody(&EndedShort);
                    }
                }
                else if (iResult == esbrSlotFreed)
                {
                    // The queue drained while the refused send was under way.
                    bAgain = true;
                }
                else if (iResult == esbrReadFailed)
                {
                    EndHttpBody(&EndedShort);
                }
                else
                {
                    // The connection took nothing; ContinueHttpUpload queues the next run when
                    // there is room again.
                    m_iState = euasWaiting;
                }
            }
            else
            {
                EndHttpBody(&EndedShort);
            }
        }
    }
    // Running again keeps this run's reference and lets go of the lock only.
    *pbAgain = bAgain;
    // If this was the last reference, the agent is gone and its lock with it, so Unlock is called
    // only while references remain.
    if (bAgain || ReleaseLocked() > 0)
    {
        Unlock();
    }
    // What was sent still leaves first; then the connection ends.
    if (EndedShort)
    {
        // Runs without the agent's lock and through the local holder alone, as the agent may no
        // longer exist here.
        EndedShort->EndAfterSending();
    }
}

// A removed run never reaches the end of TaskAction or ActivityCheckTaskAction, so the reference
// it was queued with is dropped here.
void CFileUploadAgent::TaskAborted(IScheduler*, uintptr_t, uintptr_t)
{
    DropTaskReference();
}

void CFileUploadAgent::DropTaskReference()
{
    // A remove under the agent's lock (Close) notifies at once on this thread: the count changes
    // under the lock already held, and the holder's own reference keeps the agent.
    if (IsLockedByCurrentThread())
    {
        ReleaseLocked();
    }
    else
    {
        Release();
    }
}

// Sends one block or HTTP piece and tells the task by its result whether to go on, wait or finish.
// It is entered and left with the agent's lock held but frees it during file reads, so block,
// window and context may change in the middle.
int32_t CFileUploadAgent::SendNextBlock()
{
    TVX_STATE_SCOPE("FUA::SNB");
    if (m_pContext == nullptr)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"File Upload: no connection");
        return esbrNoConnection;
    }
    if (!m_pContext->IsActive())
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"File Upload: connection not valid");
        return esbrNoConnection;
    }
    if (m_iTransferMode != eftmBinary && m_iTransferMode != eftmHttp)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"File Upload: invalid protocol");
        return esbrBadMode;
    }
    if (m_iTransferMode == eftmHttp)
    {
        return SendNextHttpPiece();
    }
    if (m_ReadBuffer.size() < static_cast<size_t>(BLOCK_READ_AHEAD))
    {
        m_ReadBuffer.resize(BLOCK_READ_AHEAD);
    }
    if (m_pWindow == nullptr)
    {
        m_pWindow = new CUploadFileBlockPool(this, m_pLogger);
    }
    // Blocks marked for resending go before new data. Their packets are already built, so no file
    // read is needed.
    SUploadFileBlock* pResend = m_pWindow->FindBlockToResend();
    if (pResend != nullptr)
    {
        return SendBinaryBlock(pResend);
    }
    if (m_ui64Remaining == 0)
    {
        return esbrRoundDone;
    }
    SUploadFileBlock* pBlock = m_pWindow->AllocateBlock(m_ui64CurrentOffset);
    if (pBlock == nullptr)
    {
        LogMessageTextIfEnabled(m_pLogger, ellInformation, L"File Upload: no block to send");
        return esbrNoRoom;
    }
    const uint64_t ui64BlockOffset = m_ui64CurrentOffset;
    const int32_t iPiece = static_cast<int32_t>(std::min<uint64_t>(m_ui64Remaining, BLOCK_SIZE));
    int32_t iRead = iPiece;
    // The buffer serves the block only if it holds the whole piece. With 100000 bytes read from
    // offset 0, a 20000-byte piece at 90000 finds just 10000 and is read anew. The first test also
    // keeps the unsigned subtractions after it from wrapping below zero.
    if (ui64BlockOffset < m_ui64ReadStart ||
        ui64BlockOffset - m_ui64ReadStart > static_cast<uint64_t>(m_iReadBytes) ||
        static_cast<uint64_t>(m_iReadBytes) - (ui64BlockOffset - m_ui64ReadStart) <
            static_cast<uint64_t>(iPiece))
    {
        // The next stretch of the range, read at the block's offset without the agent's lock; the
        // block may be released meanwhile. The read leaves the file's position alone, so a new
        // range set meanwhile cannot move it; only this task touches the buffer.
        const int32_t iWanted = static_cast<int32_t>(std::min<uint64_t>(m_ui64Remaining, BLOCK_READ_AHEAD));
        // The buffer counts as empty while it is being overwritten, so a failed read leaves no
        // stale bytes that a later block could take for file data.
        m_iReadBytes = 0;
        Unlock();
        iRead = m_File.ReadAt(static_cast<int64_t>(ui64BlockOffset), m_ReadBuffer.data(), iWanted);
        Lock(INFINITE_TIMEOUT);
        if (iRead > iWanted)
        {
            iRead = -1;
        }
        if (iRead > 0)
        {
            m_ui64ReadStart = ui64BlockOffset;
            m_iReadBytes = iRead;
            // All bytes read stay recorded for the following blocks, while this block takes only
            // its own piece.
            iRead = std::min(iRead, iPiece);
        }
    }
    const uint8_t* pbyData = m_ReadBuffer.data() + (iRead > 0 ? ui64BlockOffset - m_ui64ReadStart : 0);
    if (iRead > iPiece || iRead < 1)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"File Upload: cannot read file");
        m_ui64Remaining = 0;
        // The lock was free during the read, so the block may have been released already and must
        // not be released twice.
        if (m_pWindow != nullptr && pBlock->m_bInUse)
        {
            m_pWindow->ReleaseBlock(pBlock);
        }
        SendFileErrorPacket();
        return esbrReadFailed;
    }
    // The slot was released, or given to another offset, while the lock was free. The data is
    // dropped without moving the range, and the caller tries again.
    if (!pBlock->m_bInUse || pBlock->m_ui64Offset != ui64BlockOffset)
    {
        return esbrSlotFreed;
    }
    // Uploads stop before the shared pool runs dry, leaving RESERVED_POOL_PACKETS for other
    // packets.
    if (m_pManager->GetAvailableBinaryPackets() < RESERVED_POOL_PACKETS)
    {
        LogMessageTextIfEnabled(m_pLogger, ellInformation, L"File Upload: not enough available packets");
        m_pWindow->ReleaseBlock(pBlock);
        return esbrNoRoom;
    }
    SBinaryPacketFields* pPacket =
        m_pManager->AllocateBinaryPacket(m_uiDeviceID > 0 ? ebptDeviceFileBlock : ebptFileBlock);
    if (pPacket == nullptr)
    {
        LogMessageTextIfEnabled(m_pLogger, ellInformation, L"File Upload: binary packet allocation failure");
        m_pWindow->ReleaseBlock(pBlock);
        return esbrNoRoom;
    }
    // The range moves on only once a packet is in hand; the returns just above leave the offset as
    // it was, so the same block is tried again later.
    pBlock->m_iSize = iRead;
    m_ui64CurrentOffset += static_cast<uint64_t>(iRead);
    m_ui64Remaining -= std::min<uint64_t>(m_ui64Remaining, static_cast<uint64_t>(iRead));
    uint64_t ui64FileSize = m_ui64FileSize;
    // For example, if 200 bytes are expected at offset 800 of a 1000-byte file and 150 come, the
    // block reports a file size of 950.
    if (iRead < iPiece)
    {
        // The file ended early: this block carries the real end.
        m_ui64Remaining = 0;
        ui64FileSize = m_ui64CurrentOffset;
    }
    pPacket->m_uiDeviceId = m_uiDeviceID;
    pPacket->m_uiTransferId = m_uiReceiveToken;
    pPacket->m_ui64FileSize = ui64FileSize;
    pPacket->m_IdentifierList = m_IdList;
    pPacket->m_ui64FileOffset = ui64BlockOffset;
    // This points into the shared read buffer, which a later read overwrites.
    pPacket->m_pPayloadPtr = const_cast<uint8_t*>(pbyData);
    pPacket->m_iPayloadLength = iRead;
    pPacket->m_uiCrc32 = CalculateCrc32(pbyData, static_cast<size_t>(iRead));
    pPacket->m_pCompletionHandler = pBlock;
    pBlock->m_pPacket = pPacket;
    if (!pPacket->CreatePacketFromInfo())
    {
        LogMessageTextIfEnabled(m_pLogger, ellInformation, L"File Upload: binary packet allocation failure");
        m_pWindow->ReleaseBlock(pBlock);
        return esbrNoRoom;
    }
    // Until HandleRepeatedRequest has seen the receiver ask again, a request gets a single new
    // block: clearing the rest makes the next call report the round as done.
    if (!m_bRepeatedRequest)
    {
        m_ui64Remaining = 0;
    }
    return SendBinaryBlock(pBlock);
}

// Works in two steps: it reads a stretch when nothing is pending, then offers part of it to the
// connection. A refused send leaves the pending start and length alone, so the next run offers the
// same bytes without another read.
int32_t CFileUploadAgent::SendNextHttpPiece()
{
    TVX_STATE_SCOPE("FUA::SNHP");
    if (m_iPendingHttpPiece == 0)
    {
        if (m_ui64Remaining == 0)
        {
            return esbrRoundDone;
        }
        if (m_ReadBuffer.size() < static_cast<size_t>(HTTP_READ_AHEAD))
        {
            m_ReadBuffer.resize(HTTP_READ_AHEAD);
        }
        // One read of the next stretch of the range, never past it, without the lock; only this
        // task touches the buffer. The range moves on before the bytes go out.
        const int32_t iPiece = static_cast<int32_t>(std::min<uint64_t>(m_ui64Remaining, HTTP_READ_AHEAD));
        const int64_t iOffset = static_cast<int64_t>(m_ui64CurrentOffset);
        Unlock();
        const int32_t iRead = m_File.ReadAt(iOffset, m_ReadBuffer.data(), iPiece);
        Lock(INFINITE_TIMEOUT);
        if (iRead > iPiece || iRead < 1)
        {
            LogMessageTextIfEnabled(m_pLogger, ellWarning, L"File Upload: cannot read file");
            m_ui64Remaining = 0;
            m_bHttpBodyShort = true;
            return esbrReadFailed;
        }
        m_ui64CurrentOffset += static_cast<uint64_t>(iRead);
        m_ui64Remaining -= std::min<uint64_t>(m_ui64Remaining, static_cast<uint64_t>(iRead));
        if (iRead < iPiece)
        {
            // The file ended early: the body ends short, and so does the connection.
            m_ui64Remaining = 0;
            m_bHttpBodyShort = true;
        }
        m_iPendingHttpStart = 0;
        m_iPendingHttpPiece = iRead;
    }
    m_iState = euasSending;
    CMessagingConnectionContext* pContext = m_pContext;
    // As much of what was read as the connection's queue takes whole, in one block (one system
    // call when the socket has room); a queue that tells no room gets one ordinary block to try.
    const int iRoom = pContext->GetAvailableWriteQueueLength();
    // With three blocks pending and room for two, two go out. With room for less than one block,
    // or a negative value, at most one block is tried.
    const int32_t iSend = iRoom >= BLOCK_SIZE ? std::min(m_iPendingHttpPiece, iRoom)
                                              : std::min(m_iPendingHttpPiece, BLOCK_SIZE);
    const uint8_t* pData = m_ReadBuffer.data() + m_iPendingHttpStart;
    // A writable report that comes while the lock is free is kept, so a refused send tries again
    // instead of waiting for a report that already came.
    m_bHttpOutputReady = false;
    CStickyPtr<CMessagingConnectionContext> ContextHolder(pContext);
    AddRefLocked();
    Unlock();
    const bool bSent = pContext->SendRawMessage(pData, iSend, nullptr);
    Lock(INFINITE_TIMEOUT);
    ReleaseLocked();
    if (!bSent)
    {
        // A writable report that arrived during the refused send is answered with esbrSlotFreed,
        // which makes the task run again at once. Waiting instead could stall the body.
        return m_bHttpOutputReady ? esbrSlotFreed : esbrNoRoom;
    }
    // When the pending length reaches zero, the next call reads a new stretch.
    m_iPendingHttpStart += iSend;
    m_iPendingHttpPiece -= iSend;
    // A body that goes out is no idle agent, even when the socket never fills.
    m_uiIdleCounter = 0;
    m_Traffic.AddPacket(iSend);
    return esbrSent;
}

// Prepares a new or marked block's packet for sending and collects it; nothing goes out here. The
// caller holds the agent's lock.
int32_t CFileUploadAgent::SendBinaryBlock(SUploadFileBlock* pBlock)
{
    SBinaryPacketFields* pPacket = pBlock->m_pPacket;
    if (pPacket == nullptr || !m_SendScheduler)
    {
        return esbrScheduleFailed;
    }
    m_iState = euasSending;
    // This reference belongs to the packet's send. Its completion drops it, or UndoPacketSend if
    // the send never starts.
    AddRefLocked();
    // Unmarking keeps FindBlockToResend from picking the block again while it is on its way; a
    // failed transport marks it once more.
    m_pWindow->UnmarkBlock(pBlock);
    {
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        pPacket->m_iPendingSends = 1;
        pPacket->m_ppsPoolStatus = eppsSendReserved;
        pPacket->m_bInTransit = true;
        pPacket->m_pCompletionHandler = pBlock;
    }
    // The run's packets go to the send task together (ScheduleCollectedPackets).
    {
        CMutualExclusionLock Lock(m_CollectedLock, INFINITE_TIMEOUT);
        m_CollectedPackets.push_back(pPacket);
    }
    m_Traffic.AddPacket(pBlock->m_iSize);
    return esbrSent;
}

bool CFileUploadAgent::ScheduleCollectedPackets()
{
    {
        CMutualExclusionLock Lock(m_CollectedLock, INFINITE_TIMEOUT);
        // A send task that is already queued will take these packets too, since it swaps out the
        // whole list when it runs.
        if (m_CollectedPackets.empty() || m_bSendTaskQueued)
        {
            return true;
        }
        // Set before scheduling, because the task may run at once and clear the flag. Setting it
        // afterwards could leave it on with no task queued, and later packets would never leave.
        m_bSendTaskQueued = true;
    }
    if (m_SendScheduler &&
        m_SendScheduler->Schedule(0, "send file packets", m_pSendBlockTask, nullptr, nullptr, 0, 0))
    {
        return true;
    }
    // The packets are moved out under the list's lock and undone after it is released, because
    // undoing takes packet and agent locks.
    std::vector<SBinaryPacketFields*> Packets;
    {
        CMutualExclusionLock Lock(m_CollectedLock, INFINITE_TIMEOUT);
        Packets.swap(m_CollectedPackets);
        m_bSendTaskQueued = false;
    }
    for (SBinaryPacketFields* pPacket : Packets)
    {
        UndoPacketSend(pPacket);
    }
    return false;
}

void CFileUploadAgent::UndoPacketSend(SBinaryPacketFields* pPacket)
{
    {
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        // The send never started: the packet is kept, not in flight, and may be sent again.
        pPacket->m_bInTransit = false;
        pPacket->m_iPendingSends = 0;
        if (pPacket->m_ppsPoolStatus == eppsSendReserved)
        {
            pPacket->m_ppsPoolStatus = eppsReserved;
        }
        else if (pPacket->m_ppsPoolStatus == eppsSendOnce)
        {
            // Its block let go of it meanwhile.
            pPacket->ReturnToPool();
        }
    }
    // Comes last and outside the packet's lock, since it may drop the final reference to the
    // agent.
    DropTaskReference();
}

void CFileUploadAgent::SendBlockPacketTask(IScheduler*, uintptr_t, uintptr_t, bool* pbAgain)
{
    TVX_STATE_SCOPE("FUA::SBPT");
    *pbAgain = false;
    // Each collected packet holds a reference to the agent, so it lives until the last packet's
    // completion; nothing of the agent is touched after the sends.
    std::vector<SBinaryPacketFields*> Packets;
    {
        // List and flag change under one lock: a packet added after this finds the flag clear and
        // has a new run queued for it.
        CMutualExclusionLock Lock(m_CollectedLock, INFINITE_TIMEOUT);
        Packets.swap(m_CollectedPackets);
        m_bSendTaskQueued = false;
    }
    // The agent lives on through the packets' references, so a run without packets leaves without
    // touching it further.
    if (Packets.empty())
    {
        return;
    }
    CStickyPtr<CMessagingConnectionContext> Context;
    Lock(INFINITE_TIMEOUT);
    // Holding the context locally lets the sends go on without the agent's lock, even if the agent
    // is detached meanwhile.
    Context = m_pContext;
    ILogger* pLogger = m_pLogger;
    Unlock();
    // Each packet's completion (its block, then the agent) drops the reference taken for its
    // send, whether the send succeeded or not.
    if (!Context)
    {
        for (SBinaryPacketFields* pPacket : Packets)
        {
            pPacket->HandleDataTransport(pPacket->m_pPacketStart, 0, -1);
        }
        return;
    }
    if (!SendPacketsTogether(Context.Get(), Packets))
    {
        LogMessageTextIfEnabled(pLogger, ellInformation, L"Upload file blocks failed");
    }
}

// Writes all packets as one buffer when the connection allows it, otherwise sends them one by one.
// Either way each packet is completed once, which is what gives back its reference to the agent.
bool CFileUploadAgent::SendPacketsTogether(CMessagingConnectionContext* pContext,
                                           const std::vector<SBinaryPacketFields*>& Packets)
{
    // Frames of one block: a conversation that carries binary frames on TCP alone, nothing
    // handed over to the transport.
    const int32_t iCarrier = pContext->GetMessageCarrier();
    bool bTogether = Packets.size() > 1 && pContext->GetConnectionFormat() == ecfTvxBin &&
                     !pContext->HasPacketStream() &&
                     (iCarrier == emcStream ||
                      (iCarrier == emcMixed && pContext->IsServerSide() && !pContext->HasPacketSender()));
    size_t uTotal = 0;
    for (const SBinaryPacketFields* pPacket : Packets)
    {
        bTogether = bTogether && !pPacket->m_bNotifyAfterTransport && pPacket->m_pPacketStart != nullptr &&
                    pPacket->m_iPacketLength > 0;
        // Each frame costs its header as well: two packets of 1000 bytes need 2000 plus twice
        // FRAME_HEADER_SIZE. Once one packet rules out joining, the total is no longer used.
        uTotal += bTogether ? static_cast<size_t>(pPacket->m_iPacketLength + FRAME_HEADER_SIZE) : 0;
    }
    CStickyPtr<IInternetConnection> Connection;
    if (bTogether)
    {
        bTogether = uTotal <= static_cast<size_t>(MAXIMUM_FRAMES_BYTES) &&
                    pContext->GetConnection(Connection) != nullptr;
        const int iRoom = bTogether ? Connection->GetAvailableWriteQueueLength() : 0;
        // A negative room means that the connection states none, and the send is tried. Otherwise
        // all frames must fit, so the joined buffer is not offered to a queue known to be too
        // short.
        bTogether = bTogether && (iRoom < 0 || static_cast<size_t>(iRoom) >= uTotal);
    }
    if (!bTogether)
    {
        bool bAll = true;
        for (SBinaryPacketFields* pPacket : Packets)
        {
            // The send stands before "&& bAll" so that it runs even after an earlier failure. In
            // the other order the remaining packets would never complete or drop their references.
            bAll = pContext->SendPacketWithHandler(pPacket, pPacket, true) && bAll;
        }
        return bAll;
    }
    // Only the send task, one run at a time, uses the frames buffer.
    m_FramesBuffer.resize(uTotal);
    uint8_t* pCursor = m_FramesBuffer.data();
    for (const SBinaryPacketFields* pPacket : Packets)
    {
        memcpy(pCursor, FRAME_MAGIC, sizeof(FRAME_MAGIC));
        // The length field, at byte 4 of the frame header, counts the packet's bytes without the
        // header.
        WriteUInt32LE(pCursor + 4, static_cast<uint32_t>(pPacket->m_iPacketLength));
        memcpy(pCursor + FRAME_HEADER_SIZE, pPacket->m_pPacketStart,
               static_cast<size_t>(pPacket->m_iPacketLength));
        pCursor += FRAME_HEADER_SIZE + pPacket->m_iPacketLength;
    }
    const bool bSent = pContext->SendOnConnection(Connection.Get(), m_FramesBuffer.data(),
                                                  static_cast<int32_t>(uTotal), nullptr);
    // The last completion may end the agent: nothing of it is touched after them.
    for (SBinaryPacketFields* pPacket : Packets)
    {
        // The frames went out as one write, so every packet gets the same result: its full length
        // or nothing.
        pPacket->HandleDataTransport(pPacket->m_pPacketStart, bSent ? pPacket->m_iPacketLength : 0,
                                     bSent ? 0 : esrConnectionRefused);
    }
    return bSent;
}

// Called when the queued send run is removed, as Close does. Each packet goes back to its unsent
// state and gives up its reference, so the agent does not outlive its work.
void CFileUploadAgent::AbortSendBlockPacketTask(IScheduler*, uintptr_t, uintptr_t)
{
    std::vector<SBinaryPacketFields*> Packets;
    {
        CMutualExclusionLock Lock(m_CollectedLock, INFINITE_TIMEOUT);
        Packets.swap(m_CollectedPackets);
        m_bSendTaskQueued = false;
    }
    for (SBinaryPacketFields* pPacket : Packets)
    {
        UndoPacketSend(pPacket);
    }
}

void CFileUploadAgent::HandleBlockTransportDone(SUploadFileBlock* pBlock, int iResult)
{
    Lock(INFINITE_TIMEOUT);
    if (iResult != 0)
    {
        // A failed block is marked for resending unless it was released, is already marked or has
        // been sent anew since. A successful one stays in the window until the receiver
        // acknowledges its offset.
        if (m_pWindow != nullptr && pBlock->m_bInUse && !pBlock->m_bMarked && pBlock->m_pPacket != nullptr)
        {
            // The packet clears its in-flight flag before it reports.
            if (!pBlock->IsPacketInFlight())
            {
                m_pWindow->MarkBlock(pBlock);
            }
        }
        m_iState = euasWaiting;
    }
    // Drops the reference taken in SendBinaryBlock. As in TaskAction, the lock may be touched only
    // if the agent still exists.
    if (ReleaseLocked() > 0)
    {
        Unlock();
    }
}

// Completes the "blocks sent" message, which names the agent itself as its handler. The result is
// not looked at; only the reference is given back.
bool CFileUploadAgent::HandleDataTransport(const void*, int, int)
{
    // A send that could not be queued completes at once, under the lock of the agent that sent.
    DropTaskReference();
    return true;
}

// The caller holds the agent's lock. Releasing a block makes room in the window, so a waiting
// upload goes on; an acknowledgement that releases nothing just resets the idle counter.
bool CFileUploadAgent::HandleBlockAcknowledge(uint64_t ui64Offset)
{
    m_uiIdleCounter = 0;
    if (m_pWindow == nullptr)
    {
        return false;
    }
    const bool bReleased = m_pWindow->AcknowledgeBlock(ui64Offset);
    if (bReleased && m_iState == euasWaiting && m_bActive)
    {
        m_iState = euasSending;
        // A run that is still queued will see the new state and do the work, so a second one is
        // not added.
        if (!m_Scheduler || !m_Scheduler->FindTask(m_pUploadTask, nullptr))
        {
            ScheduleUploadTask("block released -> continue upload");
        }
    }
    return bReleased;
}

void CFileUploadAgent::HandleMultipleBlocksAcknowledge(int32_t iCount, const uint8_t* pbyOffsets)
{
    m_uiIdleCounter = 0;
    if (m_pWindow == nullptr || pbyOffsets == nullptr)
    {
        return;
    }
    bool bReleased = false;
    for (int32_t i = 0; i < iCount; ++i)
    {
        // Offsets are packed as 8-byte little-endian values, so the caller must supply at least
        // iCount times 8 bytes. A count of zero or less releases nothing.
        const uint64_t ui64Offset = ReadUInt64LE(pbyOffsets + static_cast<size_t>(i) * 8);
        // The call comes first so that every offset is acknowledged, even after one has already
        // released its block.
        bReleased = m_pWindow->AcknowledgeBlock(ui64Offset) || bReleased;
    }
    if (bReleased && m_iState == euasWaiting && m_bActive)
    {
        m_iState = euasSending;
        if (!m_Scheduler || !m_Scheduler->FindTask(m_pUploadTask, nullptr))
        {
            ScheduleUploadTask("blocks released -> continue upload");
        }
    }
}

void CFileUploadAgent::HandleRepeatedRequest()
{
    m_uiIdleCounter = 0;
    // The stopwatch runs only after an HTTP head or a "blocks sent" message. A request that finds
    // it running therefore answers an earlier round, and lifts the limit of one new block per
    // request.
    if (m_RoundStopwatch.IsRunning())
    {
        m_bRepeatedRequest = true;
        m_RoundStopwatch.Stop();
    }
}

// Called when the connection can take more. Unlike the acknowledgement handlers it takes the
// agent's lock itself.
void CFileUploadAgent::ContinueHttpUpload()
{
    Lock(INFINITE_TIMEOUT);
    m_uiIdleCounter = 0;
    if (m_iState == euasWaiting && (m_ui64Remaining > 0 || m_iPendingHttpPiece > 0))
    {
        m_iState = euasSending;
        ScheduleUploadTask("read next http block");
    }
    else
    {
        // The agent is not waiting for room with bytes to send, so the report is only noted;
        // SendNextHttpPiece looks at it if its current send is refused.
        m_bHttpOutputReady = true;
    }
    Unlock();
}

void CFileUploadAgent::HandleConnectionTermination()
{
    LogRecordIfEnabled(m_pLogger, ellWarning, L"File upload connection terminated",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"index", static_cast<int32_t>(m_uiAgentIndex));
                           Record.AddStringParameter(L"file", m_wsPath);
                       });
    // The agent is not torn down from here; the next activity check finds the limit reached and
    // asks the owner to close it.
    m_uiIdleCounter = CLOSE_AT_IDLE_CHECKS;
}

void CFileUploadAgent::Close()
{
    if (m_bClosed)
    {
        return;
    }
    m_bClosed = true;
    // Activity and state are cleared first, so a run that gets the lock afterwards finds nothing
    // to do.
    m_bActive = false;
    m_iState = euasIdle;
    m_File.Close();
    LogRecordIfEnabled(m_pLogger, ellInformation, L"File upload agent close",
                       [&](SLogRecord& Record)
                       { Record.AddIntParameter(L"index", static_cast<int32_t>(m_uiAgentIndex)); });
    DetachConnectionContext();
    if (m_Scheduler)
    {
        // Removing a queued run triggers its abort notification, which drops that run's reference.
        // The caller needs a reference of its own to keep the agent through this.
        m_Scheduler->RemoveTaskNoWait(m_pUploadTask, nullptr);
        m_Scheduler->RemoveTaskNoWait(m_pActivityTask, nullptr);
        // Without a scheduler ScheduleUploadTask fails, so a closed agent queues no further runs.
        m_Scheduler = nullptr;
    }
    if (m_SendScheduler)
    {
        m_SendScheduler->RemoveTaskNoWait(m_pSendBlockTask, nullptr);
        m_SendScheduler = nullptr;
    }
}

void CFileUploadAgent::CloseTrafficPeriod()
{
    m_Traffic.ClosePeriod();
}

bool CFileUploadAgent::IsSameRequester(CMessagingConnectionContext* pContext, const uint32_t* puiIds,
                                       int32_t iCount, uint32_t uiToken)
{
    // The counts are compared before the identifiers, so the comparison below never reads past the
    // caller's array. The identifiers must match in the same order.
    if (pContext != m_pContext || uiToken != m_uiReceiveToken ||
        static_cast<size_t>(std::max(iCount, 0)) != m_IdList.size())
    {
        return false;
    }
    return m_IdList.empty() || std::equal(m_IdList.begin(), m_IdList.end(), puiIds);
}

void CFileUploadAgent::SendBlocksSentMessage()
{
    if (m_pContext == nullptr || m_pManager == nullptr)
    {
        return;
    }
    SBinaryPacketFields* pPacket =
        m_pManager->AllocateBinaryPacket(m_uiDeviceID > 0 ? ebptDeviceBlocksMessage : ebptBlocksMessage);
    if (pPacket == nullptr)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Failed to create blocks send message");
        return;
    }
    pPacket->m_uiDeviceId = m_uiDeviceID;
    pPacket->m_uiTransferId = m_uiReceiveToken;
    pPacket->m_IdentifierList = m_IdList;
    if (!pPacket->CreatePacketFromInfo())
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Failed to create blocks send message");
        // A packet that was never sent gets no completion, so it has to be returned to the pool by
        // hand.
        pPacket->ReturnToPool();
        return;
    }
    {
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        // No block stands behind this message, so the agent itself receives the completion and
        // drops the reference taken below.
        pPacket->m_pCompletionHandler = this;
        pPacket->m_ppsPoolStatus = eppsSendOnce;
        pPacket->m_bInTransit = true;
    }
    // Started before the send, so that even a very quick answer finds it running in
    // HandleRepeatedRequest.
    m_RoundStopwatch.Start();
    AddRefLocked();
    // A send that cannot be queued completes the packet at once, which drops the reference.
    m_pContext->SendSinglePacket(pPacket, true);
}

// Tells the receiver that the transfer ends because the file could not be read. No completion
// handler is set, so no reference to the agent is taken for this packet.
bool CFileUploadAgent::SendFileErrorPacket()
{
    if (m_pContext == nullptr || m_pManager == nullptr)
    {
        return false;
    }
    SBinaryPacketFields* pPacket = m_pManager->AllocateBinaryPacket(ebptFileTransferEnd);
    if (pPacket == nullptr)
    {
        return false;
    }
    pPacket->m_uiDeviceId = m_uiDeviceID;
    pPacket->m_uiTransferId = m_uiReceiveToken;
    pPacket->m_IdentifierList = m_IdList;
    if (!pPacket->CreatePacketFromInfo())
    {
        pPacket->ReturnToPool();
        return false;
    }
    {
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        pPacket->m_ppsPoolStatus = eppsSendOnce;
    }
    return m_pContext->SendSinglePacket(pPacket, true);
}

// Answers an empty binary range with a block that has no payload but carries the file size and the
// current offset. Like the error packet, it takes no reference to the agent.
bool CFileUploadAgent::SendEmptyDataPacket()
{
    if (m_pContext == nullptr || m_pManager == nullptr)
    {
        return false;
    }
    SBinaryPacketFields* pPacket =
        m_pManager->AllocateBinaryPacket(m_uiDeviceID > 0 ? ebptDeviceFileBlock : ebptFileBlock);
    if (pPacket == nullptr)
    {
        return false;
    }
    pPacket->m_uiDeviceId = m_uiDeviceID;
    pPacket->m_uiTransferId = m_uiReceiveToken;
    pPacket->m_ui64FileSize = m_ui64FileSize;
    pPacket->m_IdentifierList = m_IdList;
    pPacket->m_ui64FileOffset = m_ui64CurrentOffset;
    pPacket->m_uiCrc32 = 0;
    pPacket->m_pPayloadPtr = nullptr;
    pPacket->m_iPayloadLength = 0;
    if (!pPacket->CreatePacketFromInfo())
    {
        pPacket->ReturnToPool();
        return false;
    }
    {
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        pPacket->m_ppsPoolStatus = eppsSendOnce;
    }
    return m_pContext->SendSinglePacket(pPacket, true);
}

void CFileUploadAgent::ActivityCheckTaskAction(IScheduler*, uintptr_t, uintptr_t, bool* pbAgain)
{
    TVX_STATE_SCOPE("FUA::ACTA");
    *pbAgain = false;
    // Open, acknowledgements, repeated requests, writable reports and sent HTTP pieces set the
    // counter back to 0, so only an unbroken series of quiet runs reaches the limit. A counter
    // already put at the limit closes on the very next run.
    if (++m_uiIdleCounter < CLOSE_AT_IDLE_CHECKS)
    {
        // The queued run keeps its reference.
        *pbAgain = true;
        return;
    }
    LogRecordIfEnabled(m_pLogger, ellWarning, L"Inactive file upload agent will be closed",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"index", static_cast<int32_t>(m_uiAgentIndex));
                           Record.AddStringParameter(L"filename", m_wsFileName);
                           Record.AddInt64Parameter(L"idle-time", m_iIdleLimit / 1000000);
                       });
    m_bActive = false;
    if (m_pfnClose != nullptr)
    {
        m_pfnClose(m_pCloseContext, m_uiAgentIndex);
    }
    // Released last: the callback may drop the owner's reference, and until here this run's own
    // reference keeps the agent alive.
    Release();
}

} // namespace tvx
