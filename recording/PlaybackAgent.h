// CPlaybackAgent: plays one stored recording back to one requester: reads its frames in index
// order (CPlaybackRecording), cuts each into playback packets of at most the maximum payload
// (flags 1 on a frame's first piece, 2 on its last), hands them to the manager for the requester
// named by the monitors chain, and paces the frames by their times divided by the speed with a
// lead (CPlaybackPacing). It announces itself with a "Playback Initialization" monitor message,
// re-announces a recording that grows, seeks by frame or time, pauses, resumes, stops, moves on to
// the next recording of the same device and channels, and can send the positions logged while
// the recording was made before the frames of their time.
//
// Contract: made by the playback agents collection (AutoDeleteThreadObjectImpl; the wrapper's
// mutex is the agent's lock); SetManager, the request fields and the maximum payload come first,
// then Init (a chain with at least one id above 0; a recording the requester may play: the
// manager's MayRequesterPlayDevice on the recording's device). Reads run only while playing
// (state 2). The end record sends one packet of media kind 8, flags 3 and no payload, and leaves
// the agent ready (state 1). An index that ends, a frame that cannot be read yet, an inactive
// requester and an empty packet pool are tried again later ("re-read next frame (1)" and "(3)"
// after 1 s, "try to send playback packet" after 100 ms). A packet the manager could not deliver
// counts as sent. Close removes the tasks and closes the files; an agent closed stays closed.
//
// Threads: commands from the polling threads, tasks on the manager's schedulers, completions from
// any thread; all take the agent's lock, which is released while the manager delivers a packet.
// Every queued task and every packet in flight holds a reference to the agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Lockable.h"
#include "foundation/ScheduledTaskMethod.h"
#include "foundation/StickyPtr.h"
#include "foundation/Stopwatch.h"
#include "foundation/StreamInterfaces.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "recording/LocationHistoryReader.h"
#include "recording/PlaybackPacing.h"
#include "recording/PlaybackRecording.h"

namespace tvx
{

class CMessagingProtocolManagement;
class IScheduler;
struct SRecorderEncryptionSettings;

enum EPlaybackAgentState : int32_t
{
    epasCreated = 0,
    epasReady = 1,
    epasPlaying = 2,
    epasClosed = 3,
};

// Media kinds of playback packets.
constexpr int32_t PLAYBACK_MEDIA_VIDEO = 3;
constexpr int32_t PLAYBACK_MEDIA_AUDIO = 4;
constexpr int32_t PLAYBACK_MEDIA_END = 8;
constexpr uint32_t PLAYBACK_FLAG_FIRST_PIECE = 1;
constexpr uint32_t PLAYBACK_FLAG_LAST_PIECE = 2;

class CPlaybackAgent : public IDataTransportHandler, public virtual ILockableSticky
{
public:
    static constexpr int64_t RETRY_READ_DELAY = 1000000;
    static constexpr int64_t RETRY_SEND_DELAY = 100000;
    static constexpr int64_t SEND_DELAY = 100;
    static constexpr uint64_t GROWTH_CHECK_INTERVAL = 10000000;
    static constexpr size_t MAX_KEPT_STEPS = 4096;

    CPlaybackAgent();
    CPlaybackAgent(const CPlaybackAgent&) = delete;
    CPlaybackAgent& operator=(const CPlaybackAgent&) = delete;

    void SetManager(CMessagingProtocolManagement* pManager);
    void SetPlaybackIndex(int32_t iIndex) { m_iPlaybackIndex = iIndex; }
    void SetMaxPacketDataSize(int32_t iSize);
    // The monotonic clock (microseconds) that spaces the checks whether the recording grew; a seam
    // for tests, GetRawTime by default. Setting it starts the interval again on the new clock.
    using MonotonicClock = uint64_t (*)();
    void SetGrowthClock(MonotonicClock pClock);
    void SetRequest(const std::wstring& wsMonitorsChain, int32_t iDeviceID, int32_t iStorageHostType,
                    bool bSendLocations);
    // Not owned; must outlive the agent (the manager's recorder storage settings).
    void SetEncryptionSettings(const SRecorderEncryptionSettings* pEncryption)
    {
        m_pEncryption = pEncryption;
    }

    bool Init(const std::wstring& wsDirectory, const std::wstring& wsFolder, const std::wstring& wsName);
    bool Play(int32_t iCommandIndex, bool bReset);
    void Pause(int32_t iCommandIndex);
    void Stop(int32_t iCommandIndex);
    bool SetPosition(int32_t iCommandIndex, uint32_t uiFrame, bool bReset);
    bool FindTime(int32_t iSeconds);
    bool SetSpeed(double dSpeed);
    bool SetFrameRate(int32_t iFrameRate);
    void SetCommandIndex(int32_t iCommandIndex);
    bool SwitchToNextMediaFile(int32_t iCommandIndex);
    void SendInitializationMessage();
    void Close();

    // IDataTransportHandler: a handed-over packet completed.
    bool HandleDataTransport(const void* pBlock, int iLength, int iResult) override;

    int32_t GetState();
    int32_t GetPlaybackIndex() const { return m_iPlaybackIndex; }
    uint32_t GetFrameNumber();
    uint32_t GetFrameCount();
    double GetSpeed();
    const std::wstring& GetName() const { return m_Recording.GetName(); }
    // After each frame, in order: the media time it stood for (divided by the speed) and the delay
    // computed before the next read. Pacing is checked through these, not through the wall clock.
    std::vector<uint64_t> GetMediaTimes();
    std::vector<uint64_t> GetDelays();

protected:
    ~CPlaybackAgent() override;

private:
    typedef CScheduledTaskMethod<CPlaybackAgent> CTask;

    void CancelScheduledTasks();
    void ScheduleRead(int64_t iDelay, const char* szName);
    void ScheduleSendNextPacket(int64_t iDelay, const char* szName);
    void ReadTask(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2, bool* pbAgain);
    void SendTask(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2, bool* pbAgain);
    void LocationTask(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2, bool* pbAgain);
    void TaskAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2);
    void ReadNextFrame();
    void SendNextPacket();
    void AdvanceFrame();
    bool SendCurrentMediaPacket();
    void SendCurrentLocationPacket();
    bool FindLocation();
    void CheckCurrentFile();
    void SendEndPacket();
    void FillDescriptor();
    bool IsRequesterLocal() const { return m_ChainIds.size() == 1; }

    CMessagingProtocolManagement* m_pManager = nullptr;
    CStickyPtr<IScheduler> m_ReadScheduler;
    CStickyPtr<IScheduler> m_SendScheduler;
    const SRecorderEncryptionSettings* m_pEncryption = nullptr;
    CTask* m_pReadTask = nullptr;
    CTask* m_pSendTask = nullptr;
    CTask* m_pLocationTask = nullptr;

    std::wstring m_wsMonitorsChain;
    std::vector<uint32_t> m_ChainIds;
    int32_t m_iPlaybackIndex = -1;
    int32_t m_iDeviceID = 0;
    int32_t m_iStorageHostType = 0;
    bool m_bSendLocations = false;
    int32_t m_iCommandIndex = -1;
    uint32_t m_uiMaxPayload = 1000;
    std::wstring m_wsDirectory;

    CPlaybackRecording m_Recording;
    CPlaybackPacing m_Pacing;
    LocationHistoryReader m_Locations;
    SPlaybackFrame m_Frame;
    uint32_t m_uiBytesLeft = 0;
    uint32_t m_uiCursor = 0;
    uint32_t m_uiPacketSequence = 0;
    uint32_t m_uiFrameNumber = 0;
    SPlaybackPacketDescriptor m_Descriptor;
    SPlaybackLocationInfo m_Location;
    std::vector<uint64_t> m_MediaTimes;
    std::vector<uint64_t> m_Delays;

    bool m_bRepositionPending = false;
    bool m_bSending = false;
    bool m_bEndReached = false;
    bool m_bHasFrame = false;
    int32_t m_iState = epasCreated;
    CStopwatch m_ProcessingWatch;
    CStopwatch m_WaitingWatch;
    CStopwatch m_PauseWatch;
    MonotonicClock m_pGrowthClock = &GetRawTime;
    uint64_t m_uiGrowthChecked = 0;
};

} // namespace tvx
