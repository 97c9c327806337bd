// CMediaRecordersCollection: the engine's local recording service. It keeps the media recorders
// by id, each held by reasons (manual, motion, input port, recording destination, geofence alarm):
// a recorder lives while a reason holds it. Recorders start and stop by command, by the triggers
// the devices report (motion, input ports away from their defaults, geofence alarms, disabled
// channels) with a delayed stop after the configuration's event time, and resume from the saved
// manual recordings a local device reports. Media packets reach the recorders of their stream at
// once or, with a block buffer configured, one scheduler job later and in order. Write failures
// either free disk space (old files removed, a new file tried) or lower the storage functional
// state to Faulty, or Full when the volume has less than 1/256 free.
//
// Contract: reference counted (final class AutoDeleteThreadObjectImpl). The manager attaches
// itself, registers the collection as a monitor handler, writes the configuration it reaches
// through GetStorageSettings and then calls HandleConfigurationChange, which hands every recorder
// and every later reading a new immutable copy: nothing here reads the manager's object while it
// is written except that call. SetRecording answers the recorder id, or 0xFFFFFFFF when the
// channels asked for are disabled or no recorder could be made. Every queued job (the status,
// event and disconnection tasks, the "file media packet" flush, the "stop recording" entries) holds
// a reference to the collection until it runs or is aborted; ReleaseAllResources removes them all,
// so no job runs on a freed collection. The encryption key of the configuration is never logged.
//
// Threads: any polling thread, the manager's scheduler thread and the control's thread. Lock order:
// the flush lock, then the remover's lock, then the collection's lock, then a recorder's own lock,
// then the manager's records (through the host). Recorders are
// called outside the collection's lock through counted snapshots, except the field comparisons of
// the lookups and IsWritingFile. The scheduler and the host are never called under the
// collection's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ScheduledTaskMethod.h"
#include "foundation/StickyPtr.h"
#include "manager/monitors/MonitorBehaviorBase.h"
#include "manager/seams/MediaRecordersCollection.h"
#include "recording/MediaRecorder.h"
#include "recording/MediaRecorderFiles.h"
#include "recording/OldFilesRemover.h"
#include "recording/RecordersCollectionHost.h"
#include "records/MediaRecorderConfiguration.h"

namespace tvx
{

class CSafeStreamBuffer;
class ILogger;
struct SGeofenceList;
struct SRecordingsList;

class CMediaRecordersCollection : public CMonitorBehaviorBase, public IMediaRecordersCollection
{
public:
    static constexpr uint32_t ALL_REASONS = 31;
    static constexpr int32_t FLUSH_PACKETS = 10;
    static constexpr uint32_t NO_RECORDER = 0xFFFFFFFF;

    using DiskSpaceQuery = COldFilesRemover::DiskSpaceQuery;
    using RecorderPtr = CStickyPtr<CMediaRecorder>;

    CMediaRecordersCollection();
    ~CMediaRecordersCollection() override;
    CMediaRecordersCollection(const CMediaRecordersCollection&) = delete;
    CMediaRecordersCollection& operator=(const CMediaRecordersCollection&) = delete;

    // Seams, set before the manager is attached: the host (without one, AttachProtocolManager
    // makes the manager's adapter), the logger (the process logger without one), the space figures
    // of a volume (of the remover and of the storage state), the recorders' clock and the length
    // of one second of the event time in microseconds.
    void SetHost(IRecordersCollectionHost* pHost);
    void SetLogger(ILogger* pLogger)
    {
        m_pLogger = pLogger;
        m_Files.SetLogger(pLogger);
    }
    void SetDiskSpaceQuery(DiskSpaceQuery Query);
    void SetRecorderClock(CMediaRecorder::LocalClock pClock) { m_pRecorderClock = pClock; }
    void SetEventSecond(int64_t iMicroseconds) { m_iEventSecond = iMicroseconds; }

    // IMediaRecordersCollection
    IMonitorHandler* GetMonitorHandler() override { return this; }
    void AttachProtocolManager(ICaptureDeviceCommandSender* pManager) override;
    void SetMonitorFlag(bool bFlag) override;
    CMediaRecorderConfiguration* GetStorageSettings() override { return &m_Configuration; }
    void CloseAllFiles(bool bNow) override;
    void GetStatus(SRecordingsList& Recordings) override;
    bool IsWritingFile(const std::wstring& wsDirectory, const std::wstring& wsFile) override;
    void HandleConfigurationChange() override;
    void RemoveOldFilesIfNeeded() override;
    uint32_t SetRecording(const SCaptureDeviceCommand& Command, uint32_t uiReasons) override;
    bool StopRecording(uint32_t uiRecordingId, bool bNotify, uint32_t uiReasons) override;
    bool RemoveAllFiles(const std::wstring& wsRelativeDirectory, int32_t iStorageSource) override;
    void ReleaseAllResources() override;
    IMediaRecorderFiles* GetRecorderFiles() override { return &m_Files; }

    // IMonitorHandler
    void AcceptDeviceStatus(const CCaptureDeviceStatus& Status) override;
    bool GetMonitorFlag() override;
    void HandleMediaPacket(const SMediaPacketDescriptor& Packet) override;
    void HandleLocationUpdate(const SLocationInfo& Location) override;
    void HandleDeviceEvent(const SCaptureDeviceEvent& Event) override;
    void AcceptLocalDevice(IHasCaptureDeviceInformation* pDevice) override;
    void HandleDeviceDisconnection(int32_t iDeviceID) override;
    // Dynamic input ports: both re-evaluate the device's default channels.
    void HandleDeviceInputsChange(int32_t iDeviceID, const std::wstring& wsPortName, int32_t iValue,
                                  int32_t iDefaultValue) override;
    void HandleDeviceInputsState(int32_t iDeviceID, const std::wstring& wsPortName) override;
    void HandleDeviceGeofence(int32_t iDeviceID, const SGeofenceList& Fences) override;

    // Lookups: the first recorder in id order of the device with the given indexes, or null.
    RecorderPtr FindVideoRecorder(int32_t iDeviceID, int32_t iVideoChannel);
    RecorderPtr FindAudioRecorder(int32_t iDeviceID, int32_t iAudioChannel);
    RecorderPtr FindRecorder(int32_t iDeviceID, int32_t iVideoChannel, int32_t iAudioChannel);
    RecorderPtr FindRecorderById(int32_t iRecorderID);
    std::vector<RecorderPtr> SnapshotRecorders();

    // Recordings resumed from a saved list; answers how many recorders were started.
    int32_t RestartSavedRecordings(const SRecordingsList& Recordings);

    // Triggers.
    void OnDeviceStatus(int32_t iDeviceID);
    void OnDeviceEvent(const SCaptureDeviceEvent& Event);
    void OpenChannels(const CCaptureDeviceStatus& Status);
    void RecordOnMotionDetection(const CCaptureDeviceStatus& Status);
    void StartMotionRecording(int32_t iDeviceID, int32_t iVideoChannel);
    void StopMotionRecording(int32_t iDeviceID, int32_t iVideoChannel);
    void UpdateInputPortRecording(int32_t iDeviceID, int32_t iPortIndex);
    void UpdateAllInputPortRecordings(const CCaptureDeviceStatus& Status);
    void UpdateGeofenceRecording(int32_t iDeviceID, const SGeofenceList& Fences, bool bLocationRequired);
    void UpdateGeofenceRecordingFromLastFences(int32_t iDeviceID, bool bLocationRequired);
    // The stop of one reason after the event time (manual and all reasons: at once).
    void ScheduleRecordingStop(CMediaRecorder* pRecorder, uint32_t uiReason);
    void CancelRecordingStop(int32_t iRecorderID, uint32_t uiReason);
    // Whether a "stop recording" entry of the reason is queued for the recorder.
    bool IsRecordingStopPending(int32_t iRecorderID, uint32_t uiReason);

    // The packet path.
    bool SetRecordingBuffer(int32_t iSize);
    bool HasRecordingBuffer();
    bool HasRecorderForPacket(const SMediaPacketDescriptor& Packet);
    bool BufferMediaPacket(const SMediaPacketDescriptor& Packet);
    // Writes at most FLUSH_PACKETS buffered packets; answers how many.
    int32_t FlushBufferedMediaPackets();
    void ForwardMediaPacket(const SMediaPacketDescriptor& Packet);
    // The packets in order, their recorders looked up under one hold of the lock.
    void ForwardMediaPackets(const SMediaPacketDescriptor* pPackets, int32_t iCount);

private:
    // One of the five (collection, reason) pairs that a queued stop carries.
    struct SReasonContext
    {
        CMediaRecordersCollection* m_pCollection;
        uint32_t m_uiReason;
    };

    // The stream of each recorder of the map, in id order: set before a recorder is registered and
    // never changed, so that packets and lookups are matched without the recorders' locks.
    struct SRecorderKey
    {
        int32_t m_iRecorderID;
        int32_t m_iDeviceID;
        int32_t m_iVideoChannel;
        int32_t m_iAudioChannel;
        CMediaRecorder* m_pRecorder;
    };

    // One entry per recorded stream (device, media type, channel) of each recorder of the map,
    // sorted by stream and then by recorder id: a packet finds its recorders by a binary search.
    // The stream is one number (StreamKey) in the order of its three fields, so that a packet's
    // search compares one word per step.
    struct SStreamEntry
    {
        uint64_t m_uiStream;
        int32_t m_iRecorderID;
        CMediaRecorder* m_pRecorder;
    };
    // The device in the high half, then video before audio, then the channel (never negative here).
    static uint64_t StreamKey(uint32_t uiDeviceID, int32_t iMediaType, int32_t iChannel)
    {
        return (uint64_t{uiDeviceID} << 32) | (iMediaType == emtAudio ? uint64_t{1} << 31 : 0) |
               static_cast<uint32_t>(iChannel);
    }
    static bool StreamBefore(const SStreamEntry& Left, const SStreamEntry& Right)
    {
        return Left.m_uiStream < Right.m_uiStream ||
               (Left.m_uiStream == Right.m_uiStream && Left.m_iRecorderID < Right.m_iRecorderID);
    }

    struct SPendingStop
    {
        const SReasonContext* m_pContext;
        int32_t m_iRecorderID;
    };

    std::shared_ptr<const CMediaRecorderConfiguration> GetSettings();
    CStickyPtr<IRecordersCollectionHost> GetHost();
    ILogger* GetLogger() const;
    const SReasonContext* GetReasonContext(uint32_t uiReason) const;
    bool IsEligible(int32_t iDeviceID);

    RecorderPtr CreateNewRecorder(int32_t iDeviceID);
    // Registers a recorder whose device and channels are set; under the lock.
    void AddLocked(const RecorderPtr& pRecorder);
    void EraseLocked(std::map<int32_t, RecorderPtr>::iterator Found);
    // The recorders of the packet's stream, in id order (an empty range for other media types).
    std::pair<const SStreamEntry*, const SStreamEntry*>
    FindStreamLocked(const SMediaPacketDescriptor& Packet) const;
    RecorderPtr FindLocked(int32_t iDeviceID, int32_t iVideoChannel, int32_t iAudioChannel, bool bAnyVideo,
                           bool bAnyAudio);
    // Removes reasons; answers the recorder with the map's reference once no reason is left.
    RecorderPtr DetachReasons(int32_t iRecorderID, bool bNotify, uint32_t uiReasons);
    void UpdateRecordingStatus(bool bManual);
    void SendStreamingCommand(int32_t iDeviceID, int32_t iCommandType, int32_t iMediaType, int32_t iIndex);
    void StopAllRecorders();
    // Adds the reason to the recorder and cancels that reason's pending stop; without a recorder,
    // SetRecording.
    void HoldRecorder(CMediaRecorder* pRecorder, int32_t iDeviceID, int32_t iVideoChannel,
                      int32_t iAudioChannel, uint32_t uiReason);
    void HandleRecorderResult(CMediaRecorder* pRecorder, int32_t iResult);
    bool RunRemover();
    void ApplyConfigurationToRemover(const CMediaRecorderConfiguration& Configuration);
    static bool IsBufferable(const SMediaPacketDescriptor& Packet);
    // Buffers the packet under one hold of the lock (with bOnlyRecorded, only when a recorder takes
    // it); without a buffer the packet is forwarded at once.
    bool StorePacket(const SMediaPacketDescriptor& Packet, bool bOnlyRecorded);
    bool ScheduleFlush(IScheduler* pScheduler);
    bool ScheduleTask(IScheduler* pScheduler, const char* szName, IScheduledTask* pTask,
                      uintptr_t uiParameter);

    // Scheduler callbacks.
    static void OnStopDue(IScheduler* pScheduler, uintptr_t uiContext, uintptr_t uiRecorderID, bool* pbAgain);
    static void OnStopAborted(IScheduler* pScheduler, uintptr_t uiContext, uintptr_t uiRecorderID);
    static void OnFlushDue(IScheduler* pScheduler, uintptr_t uiCollection, uintptr_t uiValue, bool* pbAgain);
    static void OnFlushAborted(IScheduler* pScheduler, uintptr_t uiCollection, uintptr_t uiValue);
    void ForgetPendingStop(const SReasonContext* pContext, int32_t iRecorderID);
    void RunStatusTask(IScheduler* pScheduler, uintptr_t uiDeviceID, uintptr_t uiValue, bool* pbAgain);
    void RunEventTask(IScheduler* pScheduler, uintptr_t uiEvent, uintptr_t uiValue, bool* pbAgain);
    void RunDisconnectionTask(IScheduler* pScheduler, uintptr_t uiDeviceID, uintptr_t uiValue, bool* pbAgain);
    void OnTaskAborted(IScheduler* pScheduler, uintptr_t uiParameter, uintptr_t uiValue);
    void OnEventTaskAborted(IScheduler* pScheduler, uintptr_t uiEvent, uintptr_t uiValue);
    void OnDeviceDisconnected(int32_t iDeviceID);

    // Guarded by m_Mutex: the map, the last id, the buffer pointer and its flags, the settings
    // copy, the host and the flags below.
    std::mutex m_Mutex;
    std::map<int32_t, RecorderPtr> m_Recorders;
    std::vector<SRecorderKey> m_Keys;
    std::vector<SStreamEntry> m_Streams;
    int32_t m_iLastRecorderID = 0;
    CMediaRecorderConfiguration m_Configuration;
    std::shared_ptr<const CMediaRecorderConfiguration> m_pSettings;
    CStickyPtr<IRecordersCollectionHost> m_pHost;
    ILogger* m_pLogger = nullptr;
    CStickyPtr<CSafeStreamBuffer> m_pBuffer;
    bool m_bRecordRemoteDevices = false;
    bool m_bBufferWarningArmed = true;
    bool m_bFlushPending = false;
    bool m_bReleased = false;
    std::atomic<uint64_t> m_uiBytesSinceStorageCheck{0};
    // The file size split threshold while old files are deleted, else 0: bytes written between
    // two runs of the remover.
    std::atomic<int64_t> m_llStorageCheckBytes{0};
    std::vector<SPendingStop> m_PendingStops;

    // One flush at a time, and no resize while one reads the buffer.
    std::mutex m_FlushMutex;

    // The remover reads its own copy of the configuration, replaced under this lock.
    std::mutex m_RemoverMutex;
    std::unique_ptr<COldFilesRemover> m_pRemover;
    CMediaRecorderConfiguration m_RemoverConfiguration;
    DiskSpaceQuery m_DiskSpaceQuery;

    CMediaRecorder::LocalClock m_pRecorderClock = nullptr;
    int64_t m_iEventSecond = 1000000;
    CMediaRecorderFiles m_Files;

    const SReasonContext m_ReasonContexts[5];
    CScheduledTaskMethod<CMediaRecordersCollection> m_StatusTask;
    CScheduledTaskMethod<CMediaRecordersCollection> m_EventTask;
    CScheduledTaskMethod<CMediaRecordersCollection> m_DisconnectionTask;
};

} // namespace tvx
