// CFileDownloadAgent: receives one file (a range of it from a start offset) that a peer's upload
// agent sends in blocks: asks for the missing ranges with "Request File Content" messages, writes
// each block at its offset, keeps the received ranges in order, acknowledges blocks (type 37, or
// 55 for several), reports progress and the end to its transfer handler, and asks again for what
// is missing after ten activity checks without a block.
//
// Contract: the download agents collection creates agents (counted, AutoDeleteThreadObjectImpl;
// the wrapper's mutex is the agent's lock) and ends them. The public calls take the lock
// themselves. Blocks outside the wanted range, empty ones and those that overlap received data
// are not written (an overlapping one is acknowledged again); offsets and lengths are checked
// without overflow. The request message carries 32-bit Offset and Size: a range that does not fit
// them ends the download with result 3 and a log instead of asking for other bytes. At most 100
// acknowledgements wait; one task sends all that wait in one packet. EndTransfer tells the handler
// once, outside the agent's lock.
//
// Threads: the manager's polling threads call it; the acknowledgement task and the activity check
// run on the manager's preferred scheduler, each queued run holding a reference to the agent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Lockable.h"
#include "foundation/ScheduledTaskMethod.h"
#include "foundation/StickyPtr.h"
#include "manager/seams/FileDownloadAgent.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "transport/TrafficCounter.h"

namespace tvx
{

class CMessagingProtocolManagement;
class IFileTransferHandler;
class ILogger;
class IRandomPositionWriter;
class IScheduler;

// Results a download ends with.
enum EDownloadResult : int32_t
{
    edrNone = 0,
    edrComplete = 1,
    edrSenderFailed = 3,
    edrSenderFailedAfterData = 5,
    edrRejected = 7,
};

class CFileDownloadAgent : public IFileDownloadAgent, public virtual ILockableSticky
{
public:
    static constexpr int32_t MAXIMUM_PENDING_ACKNOWLEDGEMENTS = 100;
    static constexpr int64_t DATAGRAM_CHECK_INTERVAL = 100000;
    static constexpr int64_t STREAM_CHECK_INTERVAL = 400000;
    static constexpr uint32_t REQUEST_AT_IDLE_CHECKS = 10;
    // A sender that answers this many requests in a row with no new byte has failed the transfer.
    static constexpr uint32_t MAXIMUM_REQUESTS_WITHOUT_PROGRESS = 10;
    static constexpr int32_t MAXIMUM_GAP_REQUESTS = 10;
    static constexpr uint64_t MAXIMUM_ROUND_BYTES = 131071;

    CFileDownloadAgent();
    CFileDownloadAgent(const CFileDownloadAgent&) = delete;
    CFileDownloadAgent& operator=(const CFileDownloadAgent&) = delete;

    void SetManager(CMessagingProtocolManagement* pManager);
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }
    void SetReceiveToken(uint32_t uiToken) { m_uiReceiveToken = uiToken; }
    void SetConnectionContext(CMessagingConnectionContext* pContext);
    void SetWriter(IRandomPositionWriter* pWriter) { m_pWriter = pWriter; }
    void SetTransferHandler(IFileTransferHandler* pHandler) { m_pHandler = pHandler; }
    // Replaces the activity check's interval (0: the one of the conversation's kind).
    void SetCheckIntervalOverride(int64_t iMicroseconds) { m_iCheckIntervalOverride = iMicroseconds; }
    void SetFileDetails(int32_t iCategory, const std::wstring& wsDirectory, const std::wstring& wsFileName,
                        uint64_t ui64StartOffset);
    bool Start();
    void SetResult(int32_t iResult);
    void EndTransfer();
    void CloseTrafficPeriod();
    // Requests the gaps and the tail (see the header); the number of requests sent.
    int32_t RequestMissingRanges();
    bool AcknowledgeBlock(uint64_t ui64Offset);

    // IFileDownloadAgent
    bool HandleFileBlock(uint64_t ui64Offset, const uint8_t* pbyData, int32_t iLength) override;
    void HandleSenderDone() override {}
    void SetFileSize(uint64_t ui64Size) override;
    bool IsFinished() override;
    CMessagingConnectionContext* GetConnectionContext() override { return m_pContext; }
    int32_t GetDeviceID() override { return 0; }
    uint64_t GetStartOffset() override { return m_ui64StartOffset; }

    uint32_t GetReceiveToken() const { return m_uiReceiveToken; }
    int32_t GetResult();
    bool IsActive();
    bool IsDone();
    uint64_t GetBytesReceived();
    int64_t GetCheckInterval();
    int32_t GetPendingAcknowledgements();
    // The received ranges as [start, end) pairs, in order.
    std::vector<std::pair<uint64_t, uint64_t>> GetReceivedRanges();

protected:
    ~CFileDownloadAgent() override;

private:
    typedef CScheduledTaskMethod<CFileDownloadAgent> CTask;

    enum ERangeBoundary : int32_t
    {
        erbStart = 1,
        erbEnd = 2,
    };

    void AcknowledgeBlocksTask(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                               bool* pbAgain);
    void ActivityCheckTaskAction(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                                 bool* pbAgain);
    void TaskAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2);
    void AcknowledgeTaskAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2);

    // RequestMissingRanges where the lock is held (the lock logs a thread that takes it twice).
    int32_t RequestMissingRangesLocked();
    bool RequestFileChunk(uint64_t ui64Offset, uint64_t ui64Count);
    // Merges [offset, offset + length) into the ranges; false when it overlaps received data.
    bool MergeRange(uint64_t ui64Offset, uint64_t ui64End);
    bool CoversWholeRange() const;
    uint64_t WantedEnd() const;

    CMessagingProtocolManagement* m_pManager = nullptr;
    CStickyPtr<IScheduler> m_Scheduler;
    CMessagingConnectionContext* m_pContext = nullptr;
    IRandomPositionWriter* m_pWriter = nullptr;
    IFileTransferHandler* m_pHandler = nullptr;
    ILogger* m_pLogger = nullptr;

    uint32_t m_uiReceiveToken = 0;
    int32_t m_iCategory = 0;
    std::wstring m_wsDirectory;
    std::wstring m_wsFileName;
    uint64_t m_ui64StartOffset = 0;
    uint64_t m_ui64FileSize = 0;

    uint64_t m_ui64BytesReceived = 0;
    std::map<uint64_t, int32_t> m_Ranges;
    int32_t m_iResult = edrNone;
    bool m_bActive = false;
    bool m_bDone = false;
    bool m_bAcknowledgeTaskIdle = true;
    // Set where the lock is held and the end must wait until it is let go.
    bool m_bEndPending = false;

    uint64_t m_aui64PendingAcks[MAXIMUM_PENDING_ACKNOWLEDGEMENTS] = {};
    int32_t m_iPendingAcks = 0;

    uint32_t m_uiIdleCounter = 0;
    uint32_t m_uiRequestsWithoutProgress = 0;
    int64_t m_iCheckInterval = DATAGRAM_CHECK_INTERVAL;
    int64_t m_iCheckIntervalOverride = 0;
    SBinaryPacketFields m_AckPacket;
    bool m_bAckPacketBuilt = false;
    TrafficCounter m_Traffic;

    CTask* m_pAcknowledgeTask = nullptr;
    CTask* m_pActivityTask = nullptr;
};

} // namespace tvx
