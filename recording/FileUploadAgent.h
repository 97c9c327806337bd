// CFileUploadAgent: sends one stored file, or a byte range of it, to one requester: in binary
// mode as file block packets of at most 1000 bytes (each with the CRC-32 of its data) through a
// window of 64 blocks awaiting acknowledgement, with resends of blocks presumed lost and a
// "blocks sent" packet after each round; in HTTP mode as the body of a 200 or 206 response.
// Binary blocks are cut from stretches of the file read ahead, several go out per run of the
// upload task, and the send task hands all the packets made meanwhile to the conversation at
// once (one block of frames on TCP).
//
// Contract: the upload agents collection creates agents (counted, AutoDeleteThreadObjectImpl; the
// wrapper's mutex is the agent's lock), hands them out locked, and closes them when it removes
// them. Callers hold the lock while they call: SetTransferMode and SetConnectionContext, then
// Open (category, directory, name: only a relative directory of plain components and a plain
// name, under the category's root; a file being recorded is refused in category 1; only regular
// files open), SetUploadLimits (offset, count; 0 for the rest of the file), StartUpload. A first
// binary round sends a single block; after HandleRepeatedRequest each round sends the whole range.
// Acknowledgements release blocks and mark older unacknowledged ones for sending again; marked
// blocks go before new ones. The activity check closes an agent that sees no request and no
// acknowledgement for its idle limit (it runs ten times per limit). Close ends the agent once
// (later calls, the destructor's among them, do nothing); the queued tasks it removes let go of
// their references without taking the lock again. Offsets and counts from packets are checked
// without overflow.
//
// Threads: the manager's polling threads call it under its lock; the upload task and the
// activity check run on the manager's scheduler, the send-block task on its preferred scheduler;
// completions may come from any thread and take the lock themselves. Every queued task, send and
// check holds its own reference to the agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/FileAccess.h"
#include "foundation/Lockable.h"
#include "foundation/MutualExclusion.h"
#include "foundation/ScheduledTaskMethod.h"
#include "foundation/StickyPtr.h"
#include "foundation/Stopwatch.h"
#include "foundation/StreamInterfaces.h"
#include "protocol/context/FileUploadAgent.h"
#include "transport/TrafficCounter.h"

namespace tvx
{

class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class CUploadFileBlockPool;
class ILogger;
class IScheduler;
struct SBinaryPacketFields;
struct SUploadFileBlock;

enum EFileTransferMode : int32_t
{
    eftmBinary = 1,
    eftmHttp = 2,
};

enum EUploadAgentState : int32_t
{
    euasIdle = 1,
    euasSending = 2,
    euasWaiting = 3,
};

// Results of SendNextBlock.
enum ESendBlockResult : int32_t
{
    esbrSent = 1,
    esbrRoundDone = 2,
    esbrNoRoom = 3,
    esbrReadFailed = 4,
    esbrScheduleFailed = 5,
    esbrNoConnection = 6,
    esbrBadMode = 7,
    esbrSlotFreed = 8,
};

class CFileUploadAgent : public IDataTransportHandler, public IFileUploadAgent, public virtual ILockableSticky
{
public:
    typedef void (*PFN_CLOSE_CALLBACK)(void* pContext, uint32_t uiAgentIndex);

    static constexpr int32_t BLOCK_SIZE = 1000;
    // HTTP bodies are read ahead in stretches of this size and handed to the connection in as few
    // blocks as its queue takes.
    static constexpr int32_t HTTP_READ_AHEAD = 0x10000;
    // Binary blocks are cut from stretches of the file of this size.
    static constexpr int32_t BLOCK_READ_AHEAD = 0x40000;
    // The most blocks one run of the upload task makes: as many as the window holds, so that the
    // blocks one batch of acknowledgements frees go out in one send.
    static constexpr int32_t BLOCKS_PER_RUN = 64;
    // The most bytes of frames the send task hands the connection as one block.
    static constexpr int32_t MAXIMUM_FRAMES_BYTES = 0x20000;
    // Free pool packets kept for the engine's other traffic.
    static constexpr int32_t RESERVED_POOL_PACKETS = 10;
    static constexpr uint32_t CLOSE_AT_IDLE_CHECKS = 10;

    CFileUploadAgent();
    CFileUploadAgent(const CFileUploadAgent&) = delete;
    CFileUploadAgent& operator=(const CFileUploadAgent&) = delete;

    void SetManager(CMessagingProtocolManagement* pManager);
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }
    void SetCloseCallback(PFN_CLOSE_CALLBACK pfnClose, void* pContext);
    void SetMaximumIdleTime(int64_t iMicroseconds);
    void SetTransferMode(int32_t iMode) { m_iTransferMode = iMode; }
    void SetConnectionContext(CMessagingConnectionContext* pContext);
    void DetachConnectionContext();
    void SetAgentIndex(uint32_t uiIndex) { m_uiAgentIndex = uiIndex; }
    void SetReceiveToken(uint32_t uiToken) { m_uiReceiveToken = uiToken; }
    void SetDeviceID(uint32_t uiDeviceID) { m_uiDeviceID = uiDeviceID; }
    void SetIdList(const uint32_t* puiIds, int32_t iCount);

    bool Open(int32_t iCategory, const std::wstring& wsDirectory, const std::wstring& wsName);
    bool SetUploadLimits(uint64_t ui64Offset, uint64_t ui64Count);
    bool StartUpload();
    bool SendHttpHeader();
    // The HTTP response head for the current range (a 206 with its Content-Range when partial).
    // Every head says nosniff; files of the Downloads tree with active types (HTML, SVG, XML,
    // JavaScript) go out as an application/octet-stream attachment.
    void BuildHttpHeader(std::string& sHead);
    void HandleRepeatedRequest();
    bool HandleBlockAcknowledge(uint64_t ui64Offset);
    // iCount offsets of 8 bytes each, little-endian, at pbyOffsets.
    void HandleMultipleBlocksAcknowledge(int32_t iCount, const uint8_t* pbyOffsets);
    void ContinueHttpUpload() override;
    void HandleConnectionTermination();
    void Close();
    void CloseTrafficPeriod();
    bool IsSameRequester(CMessagingConnectionContext* pContext, const uint32_t* puiIds, int32_t iCount,
                         uint32_t uiToken);
    bool SendFileErrorPacket();

    // A block's packet finished its send (from SUploadFileBlock::HandleDataTransport).
    void HandleBlockTransportDone(SUploadFileBlock* pBlock, int iResult);
    // IDataTransportHandler: an HTTP piece, the HTTP head or the "blocks sent" packet went out.
    bool HandleDataTransport(const void* pBlock, int iLength, int iResult) override;

    uint32_t GetAgentIndex() const { return m_uiAgentIndex; }
    CMessagingConnectionContext* GetConnectionContext() const { return m_pContext; }
    int32_t GetState() const { return m_iState; }
    bool IsActive() const { return m_bActive; }
    uint32_t GetIdleCounter() const { return m_uiIdleCounter; }
    int64_t GetIdleLimit() const { return m_iIdleLimit; }
    uint64_t GetCurrentOffset() const { return m_ui64CurrentOffset; }
    uint64_t GetRemaining() const { return m_ui64Remaining; }
    uint64_t GetFileSize() const { return m_ui64FileSize; }
    const std::wstring& GetPath() const { return m_wsPath; }
    CUploadFileBlockPool* GetBlockWindow() { return m_pWindow; }
    const TrafficCounter& GetTraffic() const { return m_Traffic; }

protected:
    ~CFileUploadAgent() override;

private:
    typedef CScheduledTaskMethod<CFileUploadAgent> CTask;

    void TaskAction(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2, bool* pbAgain);
    void TaskAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2);
    void ActivityCheckTaskAction(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                                 bool* pbAgain);
    void SendBlockPacketTask(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                             bool* pbAgain);
    void AbortSendBlockPacketTask(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2);
    // Lets go of the reference a queued task or send held, from any thread.
    void DropTaskReference();

    int32_t SendNextBlock();
    int32_t SendNextHttpPiece();
    int32_t SendBinaryBlock(SUploadFileBlock* pBlock);
    // Queues the send task for the packets SendBinaryBlock collected; false (the packets undone)
    // when it cannot be queued.
    bool ScheduleCollectedPackets();
    // Sends the packets in order, each its own completion: on a conversation of binary frames over
    // TCP as one block of frames (one system call when the socket has room) when the connection's
    // queue takes them all, else one by one. Each packet's completion hears once. False when any
    // failed.
    bool SendPacketsTogether(CMessagingConnectionContext* pContext,
                             const std::vector<SBinaryPacketFields*>& Packets);
    // Gives a packet whose send never started back to its block, and the send's reference.
    void UndoPacketSend(SBinaryPacketFields* pPacket);
    bool ScheduleUploadTask(const char* szName);
    void SendBlocksSentMessage();
    bool SendEmptyDataPacket();
    // Lets go of the connection at the body's end. A body that ended short leaves the connection in
    // pEndedShort, to be ended once the agent's lock is free: the client must not wait for bytes
    // that will never come, nor read the next response as the rest of this body.
    void EndHttpBody(CStickyPtr<CMessagingConnectionContext>* pEndedShort = nullptr);

    CMessagingProtocolManagement* m_pManager = nullptr;
    CStickyPtr<IScheduler> m_Scheduler;
    CStickyPtr<IScheduler> m_SendScheduler;
    ILogger* m_pLogger = nullptr;
    CMessagingConnectionContext* m_pContext = nullptr;
    PFN_CLOSE_CALLBACK m_pfnClose = nullptr;
    void* m_pCloseContext = nullptr;

    uint32_t m_uiAgentIndex = 0;
    uint32_t m_uiReceiveToken = 0;
    uint32_t m_uiDeviceID = 0;
    std::vector<uint32_t> m_IdList;

    int32_t m_iTransferMode = 0;
    int32_t m_iState = euasIdle;
    bool m_bActive = false;
    bool m_bRepeatedRequest = false;
    bool m_bPartial = false;
    bool m_bClosed = false;

    CFileAccess m_File;
    std::wstring m_wsFileName;
    std::wstring m_wsPath;
    std::wstring m_wsExtension;
    int32_t m_iCategory = 0;
    uint64_t m_ui64FileSize = 0;
    uint64_t m_ui64CurrentOffset = 0;
    uint64_t m_ui64Remaining = 0;

    std::vector<uint8_t> m_ReadBuffer;
    // The stretch of the file the read buffer holds for binary blocks (none when 0 bytes).
    uint64_t m_ui64ReadStart = 0;
    int32_t m_iReadBytes = 0;
    // Packets made for sending and not yet handed to the send task, under their own lock (the
    // send task's abort may come while the agent's lock is held).
    CMutualExclusion m_CollectedLock;
    std::vector<SBinaryPacketFields*> m_CollectedPackets;
    bool m_bSendTaskQueued = false;
    std::vector<uint8_t> m_FramesBuffer;
    // Bytes read but not yet sent, at m_iPendingHttpStart of the read buffer.
    int32_t m_iPendingHttpPiece = 0;
    int32_t m_iPendingHttpStart = 0;
    bool m_bHttpOutputReady = false;
    // The file ended or failed before the body's length was read.
    bool m_bHttpBodyShort = false;
    CUploadFileBlockPool* m_pWindow = nullptr;

    CStopwatch m_RoundStopwatch;
    int64_t m_iIdleLimit = 0;
    uint32_t m_uiIdleCounter = 0;
    TrafficCounter m_Traffic;

    CTask* m_pUploadTask = nullptr;
    CTask* m_pActivityTask = nullptr;
    CTask* m_pSendBlockTask = nullptr;
};

} // namespace tvx
