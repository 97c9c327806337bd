/*
 * Keeps the set of running media recorders and decides when one is made, kept or dropped. Requests
 * add or remove reason bits; a recorder that a stop leaves without bits goes from the registry,
 * and its file closes with its last reference. The registry is three containers changed together
 * under m_Mutex: the owning map by id, and the key and stream lists with bare pointers. Status,
 * events, disconnections and delayed stops run through schedulers, and a queued entry holds a
 * reference to the collection until it runs or is aborted. After ReleaseAllResources no recorder
 * is added until a manager is attached again.
 */
#include "recording/MediaRecordersCollection.h"

#include <algorithm>
#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/Scheduler.h"
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/HasCaptureDeviceInformation.h"
#include "recording/ManagerRecordersHost.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CommandTypeTable.h"
#include "records/RecordingsList.h"

namespace tvx
{

// The delayed stops get the address of an m_ReasonContexts entry as their parameter and read the
// collection and the reason from it, so the entries must stay in place while a stop may be queued.
// The table is also the list of reason masks that can have a delayed stop.
CMediaRecordersCollection::CMediaRecordersCollection()
    : m_pSettings(std::make_shared<const CMediaRecorderConfiguration>(m_Configuration))
    , m_pRemover(std::make_unique<COldFilesRemover>())
    , m_ReasonContexts{{this, errManual},
                       {this, errMotion},
                       {this, errInputPort},
                       {this, errGeofenceAlarm},
                       {this, ALL_REASONS}}
    , m_StatusTask(this, &CMediaRecordersCollection::RunStatusTask, &CMediaRecordersCollection::OnTaskAborted)
    , m_EventTask(this, &CMediaRecordersCollection::RunEventTask,
                  &CMediaRecordersCollection::OnEventTaskAborted)
    , m_DisconnectionTask(this, &CMediaRecordersCollection::RunDisconnectionTask,
                          &CMediaRecordersCollection::OnTaskAborted)
{
    // The remover gets a pointer to this separate copy, not to m_Configuration, which the manager
    // writes. Later changes are copied into the same object under m_RemoverMutex, so the pointer
    // stays good.
    m_RemoverConfiguration = m_Configuration;
    m_pRemover->SetConfiguration(&m_RemoverConfiguration);
    // The remover asks back through IsWritingFile, which takes m_Mutex and then the recorders'
    // locks. m_RemoverMutex therefore comes before m_Mutex, and a thread holding m_Mutex must not
    // start the remover.
    m_pRemover->SetWritingFileCheck([this](const std::wstring& wsDirectory, const std::wstring& wsName)
                                    { return IsWritingFile(wsDirectory, wsName); });
}

// Queued stops and the status, event and disconnection tasks each hold a reference, so none of
// them is still waiting when this runs. The call ends the recorders and lets the host go if that
// has not been done before.
CMediaRecordersCollection::~CMediaRecordersCollection()
{
    ReleaseAllResources();
}

// A host set here before a manager is attached stays in use, because AttachProtocolManager makes
// its own adapter just when there is none.
void CMediaRecordersCollection::SetHost(IRecordersCollectionHost* pHost)
{
    std::lock_guard Lock(m_Mutex);
    m_pHost = pHost;
}

void CMediaRecordersCollection::SetDiskSpaceQuery(DiskSpaceQuery Query)
{
    std::lock_guard Lock(m_RemoverMutex);
    // The member takes its copy first, since the move below leaves the parameter without a defined
    // value.
    m_DiskSpaceQuery = Query;
    if (m_pRemover != nullptr)
    {
        m_pRemover->SetDiskSpaceQuery(std::move(Query));
    }
}

void CMediaRecordersCollection::AttachProtocolManager(ICaptureDeviceCommandSender* pManager)
{
    CMonitorBehaviorBase::AttachProtocolManager(pManager);
    CMessagingProtocolManagement* pProtocolManager = dynamic_cast<CMessagingProtocolManagement*>(pManager);
    std::lock_guard Lock(m_Mutex);
    // A sender that is not a CMessagingProtocolManagement, or a null one, gives a null cast and
    // leaves the host as it was. A failed allocation leaves it null, which the users of GetHost
    // check for.
    if (m_pHost.Get() == nullptr && pProtocolManager != nullptr)
    {
        m_pHost = new (std::nothrow) AutoDeleteThreadObjectImpl<CManagerRecordersHost>(pProtocolManager);
    }
    // Opens the collection again after ReleaseAllResources; while the mark is set, SetRecording,
    // ScheduleRecordingStop and ScheduleTask refuse.
    m_bReleased = false;
}

// The flag admits devices that no local handler serves, in IsEligible and RestartSavedRecordings.
// Changing it does not touch recorders that already run.
void CMediaRecordersCollection::SetMonitorFlag(bool bFlag)
{
    std::lock_guard Lock(m_Mutex);
    m_bRecordRemoteDevices = bFlag;
}

bool CMediaRecordersCollection::GetMonitorFlag()
{
    std::lock_guard Lock(m_Mutex);
    return m_bRecordRemoteDevices;
}

// Hands out the immutable copy, so a caller keeps reading one consistent set of values while
// HandleConfigurationChange puts a new one in its place.
std::shared_ptr<const CMediaRecorderConfiguration> CMediaRecordersCollection::GetSettings()
{
    std::lock_guard Lock(m_Mutex);
    return m_pSettings;
}

// The counted copy keeps the host alive when another thread releases the collection meanwhile, so
// callers can use it without holding m_Mutex. It is null before a host is set and after a release.
CStickyPtr<IRecordersCollectionHost> CMediaRecordersCollection::GetHost()
{
    std::lock_guard Lock(m_Mutex);
    return m_pHost;
}

ILogger* CMediaRecordersCollection::GetLogger() const
{
    return m_pLogger != nullptr ? m_pLogger : GetProcessLogger();
}

const CMediaRecordersCollection::SReasonContext*
CMediaRecordersCollection::GetReasonContext(uint32_t uiReason) const
{
    // The mask must equal an entry as a whole: errMotion (2) finds its entry, while errMotion |
    // errInputPort (6) is no entry of its own among the single reasons and is not split into two.
    for (const SReasonContext& Context : m_ReasonContexts)
    {
        if (Context.m_uiReason == uiReason)
        {
            return &Context;
        }
    }
    return nullptr;
}

bool CMediaRecordersCollection::IsEligible(int32_t iDeviceID)
{
    if (GetMonitorFlag())
    {
        return true;
    }
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    return pHost.Get() != nullptr && pHost->IsLocalDevice(iDeviceID);
}

// ---- The registry ----

CMediaRecordersCollection::RecorderPtr CMediaRecordersCollection::FindLocked(int32_t iDeviceID,
                                                                             int32_t iVideoChannel,
                                                                             int32_t iAudioChannel,
                                                                             bool bAnyVideo, bool bAnyAudio)
{
    // Scans the keys in the order the recorders were added, so with several matches the oldest
    // recorder wins. The keys hold copies of the channels, which spares taking each recorder's
    // lock. Without an "any" flag, -1 is compared like a number and finds a recorder that lacks
    // that channel.
    for (const SRecorderKey& Key : m_Keys)
    {
        if (Key.m_iDeviceID == iDeviceID && (bAnyVideo || Key.m_iVideoChannel == iVideoChannel) &&
            (bAnyAudio || Key.m_iAudioChannel == iAudioChannel))
        {
            return RecorderPtr(Key.m_pRecorder);
        }
    }
    return RecorderPtr();
}

// Registers a recorder in all three containers; the caller holds m_Mutex. Device and channels must
// be set before, because the key and the stream entries copy them here and do not follow a later
// change.
void CMediaRecordersCollection::AddLocked(const RecorderPtr& pRecorder)
{
    // Ids only grow and are not handed out again after a removal, so a late stop for a removed
    // recorder finds nothing instead of hitting a newer one.
    const int32_t iRecorderID = ++m_iLastRecorderID;
    pRecorder->SetRecorderID(iRecorderID);
    m_Recorders.emplace(iRecorderID, pRecorder);
    m_Keys.push_back({iRecorderID, pRecorder->GetDeviceID(), pRecorder->GetVideoChannel(),
                      pRecorder->GetAudioChannel(), pRecorder.Get()});
    const int32_t iDeviceID = pRecorder->GetDeviceID();
    // A negative device id would turn into a large unsigned number in the stream key, so such a
    // recorder gets a key but no stream entries.
    if (iDeviceID < 0)
    {
        return;
    }
    // Adds one entry per channel the recorder has: video 0 with audio 1 gives two entries, video 0
    // with audio -1 gives one.
    const auto AddStream = [&](int32_t iMediaType, int32_t iChannel)
    {
        if (iChannel < 0)
        {
            return;
        }
        const SStreamEntry Entry{StreamKey(static_cast<uint32_t>(iDeviceID), iMediaType, iChannel),
                                 iRecorderID, pRecorder.Get()};
        // The new id is the highest: the entry goes after its stream's others.
        const auto Position = std::upper_bound(m_Streams.begin(), m_Streams.end(), Entry, StreamBefore);
        // Inserting at the upper bound keeps m_Streams ordered by StreamBefore, which the binary
        // search of the next insertion depends on.
        m_Streams.insert(Position, Entry);
    };
    AddStream(emtVideo, pRecorder->GetVideoChannel());
    AddStream(emtAudio, pRecorder->GetAudioChannel());
}

// Takes a recorder out of all three containers under m_Mutex. The map entry goes last because it
// owns the reference, while the other two hold bare pointers that must not outlive it. Callers
// keep a reference of their own, so the recorder is not destroyed, and its file not closed, under
// the lock.
void CMediaRecordersCollection::EraseLocked(std::map<int32_t, RecorderPtr>::iterator Found)
{
    const int32_t iRecorderID = Found->first;
    // Needs the key to be there, as erasing the end iterator is undefined; AddLocked adds one key
    // for each map entry, which guarantees it.
    m_Keys.erase(std::find_if(m_Keys.begin(), m_Keys.end(),
                              [&](const SRecorderKey& Key) { return Key.m_iRecorderID == iRecorderID; }));
    std::erase_if(m_Streams, [&](const SStreamEntry& Entry) { return Entry.m_iRecorderID == iRecorderID; });
    m_Recorders.erase(Found);
}

// Matches the video channel whatever audio goes with it, so StopRecording can tell whether another
// recorder still needs the stream.
CMediaRecordersCollection::RecorderPtr CMediaRecordersCollection::FindVideoRecorder(int32_t iDeviceID,
                                                                                    int32_t iVideoChannel)
{
    std::lock_guard Lock(m_Mutex);
    return FindLocked(iDeviceID, iVideoChannel, -1, false, true);
}

// A recorder of video 0 with audio 1 is found here for audio 1 as well, not just an audio-only
// one.
CMediaRecordersCollection::RecorderPtr CMediaRecordersCollection::FindAudioRecorder(int32_t iDeviceID,
                                                                                    int32_t iAudioChannel)
{
    std::lock_guard Lock(m_Mutex);
    return FindLocked(iDeviceID, -1, iAudioChannel, true, false);
}

// Both channels must match, and -1 stands for a missing one: (5, -1, 1) finds the audio-only
// recorder of device 5, not one that records video 0 with audio 1.
CMediaRecordersCollection::RecorderPtr
CMediaRecordersCollection::FindRecorder(int32_t iDeviceID, int32_t iVideoChannel, int32_t iAudioChannel)
{
    std::lock_guard Lock(m_Mutex);
    return FindLocked(iDeviceID, iVideoChannel, iAudioChannel, false, false);
}

CMediaRecordersCollection::RecorderPtr CMediaRecordersCollection::FindRecorderById(int32_t iRecorderID)
{
    std::lock_guard Lock(m_Mutex);
    const auto Found = m_Recorders.find(iRecorderID);
    return Found != m_Recorders.end() ? Found->second : RecorderPtr();
}

// Copies counted pointers so that callers can close files or remove recorders without holding
// m_Mutex and without a change of the map upsetting their loop. A recorder in the copy may have
// left the registry by the time it is used.
std::vector<CMediaRecordersCollection::RecorderPtr> CMediaRecordersCollection::SnapshotRecorders()
{
    std::lock_guard Lock(m_Mutex);
    std::vector<RecorderPtr> Snapshot;
    Snapshot.reserve(m_Recorders.size());
    for (const auto& [iID, pRecorder] : m_Recorders)
    {
        Snapshot.push_back(pRecorder);
    }
    return Snapshot;
}

// Makes a recorder that is not registered yet: the caller still sets the channels, the local mark
// and the reasons, then calls AddLocked. It is called without m_Mutex, which GetHost and
// GetSettings take; SetRecording, already holding the lock, does the same steps from the members.
// Null when memory runs out.
CMediaRecordersCollection::RecorderPtr CMediaRecordersCollection::CreateNewRecorder(int32_t iDeviceID)
{
    TVX_STATE_SCOPE("MRC::CNR");
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    RecorderPtr pRecorder(new (std::nothrow) AutoDeleteThreadObjectImpl<CMediaRecorder>());
    if (pRecorder.Get() == nullptr)
    {
        return pRecorder;
    }
    pRecorder->SetDeviceID(iDeviceID);
    pRecorder->SetManager(pHost.Get());
    pRecorder->SetConfiguration(GetSettings());
    if (m_pRecorderClock != nullptr)
    {
        pRecorder->SetClock(m_pRecorderClock);
    }
    return pRecorder;
}

void CMediaRecordersCollection::SendStreamingCommand(int32_t iDeviceID, int32_t iCommandType,
                                                     int32_t iMediaType, int32_t iIndex)
{
    SCaptureDeviceCommand Command;
    Command.m_ectType = static_cast<ECommandType>(iCommandType);
    Command.m_iDeviceID = iDeviceID;
    Command.m_emtMediaType = static_cast<EMediaType>(iMediaType);
    Command.m_iIndex = iIndex;
    SendCaptureDeviceCommand(Command, false);
}

// Settles which channels to record, finds or makes the recorder for exactly that pair, adds the
// reasons and answers its id, or NO_RECORDER. The collection's lock covers just the lookup and
// registration; commands and status messages go out after it is released.
uint32_t CMediaRecordersCollection::SetRecording(const SCaptureDeviceCommand& Command, uint32_t uiReasons)
{
    TVX_STATE_SCOPE("MRC::SetR");
    const int32_t iDeviceID = Command.m_iDeviceID;
    int32_t iVideo = Command.m_iVideoChannel;
    int32_t iAudio = Command.m_iAudioChannel;
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    CCaptureDeviceStatus Status;
    // With a known status, disabled channels are dropped and a video request without audio takes
    // the audio attached to it. Asking for video 0 alone, with audio 2 attached, gives the pair
    // (0, 2), or (0, -1) if audio 2 is disabled. If video 0 is disabled, a request for (0, 2)
    // shrinks to (-1, 2), and one for video alone is refused. Without a status the channels are
    // taken as asked.
    if (pHost.Get() != nullptr && pHost->GetLastDeviceStatus(iDeviceID, Status))
    {
        if (iVideo >= 0)
        {
            if (Status.IsVideoChannelEnabled(iVideo))
            {
                if (iAudio < 0)
                {
                    iAudio = Status.GetVideoChannelAttachedAudio(iVideo);
                }
            }
            else
            {
                if (iAudio < 0)
                {
                    return NO_RECORDER;
                }
                iVideo = -1;
            }
        }
        // Checks attached audio as well as requested audio, so it has to follow the video step.
        if (iAudio >= 0 && !Status.IsAudioChannelEnabled(iAudio))
        {
            if (iVideo < 0)
            {
                return NO_RECORDER;
            }
            iAudio = -1;
        }
    }
    // A recorder without a channel would never see a packet.
    if (iVideo < 0 && iAudio < 0)
    {
        return NO_RECORDER;
    }
    const bool bLocal = pHost.Get() != nullptr && pHost->IsLocalDevice(iDeviceID);

    RecorderPtr pRecorder;
    bool bNew = false;
    {
        std::lock_guard Lock(m_Mutex);
        if (m_bReleased)
        {
            return NO_RECORDER;
        }
        // The pair must match exactly: a recorder of (0, -1) does not serve a request that came
        // out as (0, 2), which gets a recorder of its own.
        pRecorder = FindLocked(iDeviceID, iVideo, iAudio, false, false);
        if (pRecorder.Get() == nullptr)
        {
            // Made and registered under the lock, so that two requests for the same channels make
            // one recorder.
            pRecorder = new (std::nothrow) AutoDeleteThreadObjectImpl<CMediaRecorder>();
            if (pRecorder.Get() == nullptr)
            {
                return NO_RECORDER;
            }
            pRecorder->SetDeviceID(iDeviceID);
            pRecorder->SetVideoChannel(iVideo);
            pRecorder->SetAudioChannel(iAudio);
            pRecorder->SetLocalDevice(bLocal);
            pRecorder->SetStreamingRequested(true);
            pRecorder->SetManager(m_pHost.Get());
            pRecorder->SetConfiguration(m_pSettings);
            if (m_pRecorderClock != nullptr)
            {
                pRecorder->SetClock(m_pRecorderClock);
            }
            AddLocked(pRecorder);
            bNew = true;
        }
    }
    // Read before AddReasons, which reports that some bit was new but not which one; the status
    // update needs to know whether it was the manual one.
    const bool bManualAdded = (uiReasons & errManual) != 0 && (pRecorder->GetReasons() & errManual) == 0;
    const bool bChanged = pRecorder->AddReasons(uiReasons);
    // Just a new recorder asks the device for its streams; adding a reason to an existing one
    // sends no start command.
    if (bNew)
    {
        if (iVideo >= 0)
        {
            SendStreamingCommand(iDeviceID, ectStartStreaming, emtVideo, iVideo);
        }
        if (iAudio >= 0)
        {
            SendStreamingCommand(iDeviceID, ectStartStreaming, emtAudio, iAudio);
        }
    }
    if (bChanged)
    {
        UpdateRecordingStatus(bManualAdded);
    }
    return static_cast<uint32_t>(pRecorder->GetRecorderID());
}

// Takes reasons from a recorder and, when none is left, unregisters it and hands its reference to
// the caller. Null means the id is unknown or the recorder goes on. Of the two outcomes, this
// method reports the second; the first is left to StopRecording, so one stop sends one update.
CMediaRecordersCollection::RecorderPtr
CMediaRecordersCollection::DetachReasons(int32_t iRecorderID, bool bNotify, uint32_t uiReasons)
{
    TVX_STATE_SCOPE("MRC::DetRec");
    RecorderPtr pRecorder;
    {
        std::lock_guard Lock(m_Mutex);
        const auto Found = m_Recorders.find(iRecorderID);
        if (Found == m_Recorders.end())
        {
            return RecorderPtr();
        }
        Found->second->RemoveReasons(uiReasons);
        // With reasons 3 (manual and motion), removing motion (2) leaves 1 and the recorder stays;
        // removing manual (1) as well leaves 0 and it is erased. Testing and erasing under one
        // lock keeps two stops from erasing the same entry.
        if (Found->second->GetReasons() == 0)
        {
            pRecorder = Found->second;
            EraseLocked(Found);
            return pRecorder;
        }
    }
    if (bNotify)
    {
        UpdateRecordingStatus((uiReasons & errManual) != 0);
    }
    return RecorderPtr();
}

// True when this call ended the recorder, false when other reasons keep it running or the id is
// unknown. HandleConfigurationChange relies on that difference to skip a recorder that is gone.
bool CMediaRecordersCollection::StopRecording(uint32_t uiRecordingId, bool bNotify, uint32_t uiReasons)
{
    TVX_STATE_SCOPE("MRC::StopR");
    // Recorder ids are positive int32_t values, so a larger number is refused before the cast
    // could turn it negative.
    if (uiRecordingId > static_cast<uint32_t>(INT32_MAX))
    {
        return false;
    }
    RecorderPtr pRecorder = DetachReasons(static_cast<int32_t>(uiRecordingId), bNotify, uiReasons);
    if (pRecorder.Get() == nullptr)
    {
        return false;
    }
    if (bNotify)
    {
        UpdateRecordingStatus((uiReasons & errManual) != 0);
    }
    const int32_t iDeviceID = pRecorder->GetDeviceID();
    const int32_t iVideo = pRecorder->GetVideoChannel();
    const int32_t iAudio = pRecorder->GetAudioChannel();
    // The recorder has already left the registry, so a match here is another one that still
    // records the channel, and the stream must go on for it. Of the pairs (0, 2) and (0, -1),
    // ending the first stops audio 2 but not video 0.
    if (iVideo >= 0 && FindVideoRecorder(iDeviceID, iVideo).Get() == nullptr)
    {
        SendStreamingCommand(iDeviceID, ectStopStreaming, emtVideo, iVideo);
    }
    if (iAudio >= 0 && FindAudioRecorder(iDeviceID, iAudio).Get() == nullptr)
    {
        SendStreamingCommand(iDeviceID, ectStopStreaming, emtAudio, iAudio);
    }
    // The last reference closes the file (a packet being written holds one until it is done).
    return true;
}

void CMediaRecordersCollection::UpdateRecordingStatus(bool bManual)
{
    TVX_STATE_SCOPE("MRC::URSC");
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    if (pHost.Get() != nullptr)
    {
        pHost->SendRecordingStatusMessage();
        pHost->HandleLocalRecordingStatusChange(bManual ? 1 : 0);
    }
}

// Fills the list in order of id, with m_Mutex held before each recorder's lock as the lock order
// asks. RestartSavedRecordings reads the same kind of list and passes over entries without the
// manual mark.
void CMediaRecordersCollection::GetStatus(SRecordingsList& Recordings)
{
    TVX_STATE_SCOPE("MRC::GS");
    std::lock_guard Lock(m_Mutex);
    Recordings.m_Recordings.clear();
    Recordings.m_Recordings.reserve(m_Recorders.size());
    for (const auto& [iID, pRecorder] : m_Recorders)
    {
        SRecordingEntry Entry;
        Entry.m_iIdentifier = iID;
        Entry.m_iDeviceID = pRecorder->GetDeviceID();
        Entry.m_iVideoChannel = pRecorder->GetVideoChannel();
        Entry.m_iAudioChannel = pRecorder->GetAudioChannel();
        Entry.m_bManual = (pRecorder->GetReasons() & errManual) != 0;
        Recordings.m_Recordings.push_back(Entry);
    }
}

// Answers the remover's question whether a file is still open. It can run while a removal holds
// m_RemoverMutex, so it must not reach for that mutex.
bool CMediaRecordersCollection::IsWritingFile(const std::wstring& wsDirectory, const std::wstring& wsFile)
{
    TVX_STATE_SCOPE("MRC::IWF");
    std::lock_guard Lock(m_Mutex);
    return std::any_of(m_Recorders.begin(), m_Recorders.end(),
                       [&](const auto& Entry) { return Entry.second->IsWritingFile(wsDirectory, wsFile); });
}

// With bNow the files close at once; otherwise each recorder gets a request and goes on with its
// file until a packet comes at which a new one may begin. The snapshot keeps file work out of
// m_Mutex.
void CMediaRecordersCollection::CloseAllFiles(bool bNow)
{
    TVX_STATE_SCOPE("MRC::ClAlIF");
    for (const RecorderPtr& pRecorder : SnapshotRecorders())
    {
        if (bNow)
        {
            pRecorder->CloseCurrentFile();
        }
        else
        {
            pRecorder->RequestSwitch();
        }
    }
}

// ---- Delayed stops ----

void CMediaRecordersCollection::ScheduleRecordingStop(CMediaRecorder* pRecorder, uint32_t uiReason)
{
    TVX_STATE_SCOPE("MRC::ScReSto");
    const SReasonContext* pContext = GetReasonContext(uiReason);
    if (pRecorder == nullptr || pContext == nullptr)
    {
        return;
    }
    // A manual stop keeps the delay of 0 but still goes through the scheduler, so the recorder is
    // not stopped within this call. Other reasons wait for the event time.
    int64_t iDelay = 0;
    if ((uiReason & errManual) == 0)
    {
        const int32_t iEventTime = GetSettings()->m_iRecordingEventTime;
        if (iEventTime <= 0)
        {
            // Without an event time the recording goes on until it is stopped by hand.
            const bool bManualAdded = pRecorder->AddReasons(errManual);
            const bool bRemoved = pRecorder->RemoveReasons(uiReason);
            if (bManualAdded || bRemoved)
            {
                UpdateRecordingStatus(bManualAdded);
            }
            return;
        }
        // Widened before the multiplication so that the product does not overflow 32 bits. An
        // event time of 30 with an m_iEventSecond of 1000 gives 30000.
        iDelay = int64_t(iEventTime) * m_iEventSecond;
    }
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    IScheduler* pScheduler = pHost.Get() != nullptr ? pHost->GetScheduler() : nullptr;
    if (pScheduler == nullptr)
    {
        return;
    }
    const int32_t iRecorderID = pRecorder->GetRecorderID();
    {
        std::lock_guard Lock(m_Mutex);
        if (m_bReleased)
        {
            return;
        }
        // Noted before scheduling, because the entry may run at once on another thread and looks
        // for its note to remove. Several stops for the same recorder and reason each get a note.
        m_PendingStops.push_back({pContext, iRecorderID});
    }
    // The entry keeps the collection until it runs or is aborted.
    AddRef();
    pScheduler->Schedule(iDelay, "stop recording", nullptr, &OnStopDue, &OnStopAborted,
                         reinterpret_cast<uintptr_t>(pContext), static_cast<uintptr_t>(iRecorderID));
}

// Takes back the delayed stops of one recorder and reason. An abort enters ForgetPendingStop,
// which locks m_Mutex, so this must not be called with that lock held.
void CMediaRecordersCollection::CancelRecordingStop(int32_t iRecorderID, uint32_t uiReason)
{
    const SReasonContext* pContext = GetReasonContext(uiReason);
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    IScheduler* pScheduler = pHost.Get() != nullptr ? pHost->GetScheduler() : nullptr;
    if (pContext == nullptr || pScheduler == nullptr)
    {
        return;
    }
    // Every queued stop of the reason goes; each abort drops its reference.
    while (pScheduler->RemoveTaskWithParameters(nullptr, &OnStopDue, reinterpret_cast<uintptr_t>(pContext),
                                                static_cast<uintptr_t>(iRecorderID)))
    {
    }
}

// A mask outside the table gives a null context, which no note holds, so the answer is false.
bool CMediaRecordersCollection::IsRecordingStopPending(int32_t iRecorderID, uint32_t uiReason)
{
    const SReasonContext* pContext = GetReasonContext(uiReason);
    std::lock_guard Lock(m_Mutex);
    return std::any_of(m_PendingStops.begin(), m_PendingStops.end(),
                       [&](const SPendingStop& Stop)
                       { return Stop.m_pContext == pContext && Stop.m_iRecorderID == iRecorderID; });
}

void CMediaRecordersCollection::ForgetPendingStop(const SReasonContext* pContext, int32_t iRecorderID)
{
    std::lock_guard Lock(m_Mutex);
    const auto Found =
        std::find_if(m_PendingStops.begin(), m_PendingStops.end(),
                     [&](const SPendingStop& Stop)
                     { return Stop.m_pContext == pContext && Stop.m_iRecorderID == iRecorderID; });
    // Removes one note, not all equal ones: two queued stops of the same recorder and reason have
    // two notes, and the second must count as pending after the first has run.
    if (Found != m_PendingStops.end())
    {
        m_PendingStops.erase(Found);
    }
}

// Runs a delayed stop. The note goes first, so the stop no longer counts as pending while it is
// carried out; the Release matches the AddRef in ScheduleRecordingStop and comes last, as it may
// destroy the collection.
void CMediaRecordersCollection::OnStopDue(IScheduler*, uintptr_t uiContext, uintptr_t uiRecorderID, bool*)
{
    const SReasonContext* pContext = reinterpret_cast<const SReasonContext*>(uiContext);
    CMediaRecordersCollection* pCollection = pContext->m_pCollection;
    const int32_t iRecorderID = static_cast<int32_t>(uiRecorderID);
    pCollection->ForgetPendingStop(pContext, iRecorderID);
    pCollection->StopRecording(static_cast<uint32_t>(iRecorderID), true, pContext->m_uiReason);
    pCollection->Release();
}

// The counterpart of OnStopDue for an entry taken off the queue: it clears the note and the
// reference but leaves the recorder's reasons alone.
void CMediaRecordersCollection::OnStopAborted(IScheduler*, uintptr_t uiContext, uintptr_t uiRecorderID)
{
    const SReasonContext* pContext = reinterpret_cast<const SReasonContext*>(uiContext);
    CMediaRecordersCollection* pCollection = pContext->m_pCollection;
    pCollection->ForgetPendingStop(pContext, static_cast<int32_t>(uiRecorderID));
    pCollection->Release();
}

// ---- Tasks ----

bool CMediaRecordersCollection::ScheduleTask(IScheduler* pScheduler, const char* szName,
                                             IScheduledTask* pTask, uintptr_t uiParameter)
{
    if (pScheduler == nullptr)
    {
        return false;
    }
    {
        std::lock_guard Lock(m_Mutex);
        if (m_bReleased)
        {
            return false;
        }
    }
    // The reference is taken before scheduling because the task may finish, and release it, before
    // Schedule returns.
    AddRef();
    if (!pScheduler->Schedule(0, szName, pTask, nullptr, nullptr, uiParameter, 0))
    {
        Release();
        return false;
    }
    return true;
}

// Passes on just the device id, not the status object, so the task depends on nothing the caller
// may free. The step through uint32_t keeps 32 bits: -1 travels as 4294967295 and RunStatusTask
// turns it back into -1.
void CMediaRecordersCollection::AcceptDeviceStatus(const CCaptureDeviceStatus& Status)
{
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    if (pHost.Get() != nullptr)
    {
        ScheduleTask(pHost->GetPreferredScheduler(), "accept device status in recorders collection",
                     &m_StatusTask, static_cast<uintptr_t>(static_cast<uint32_t>(Status.m_iDeviceID)));
    }
}

// The task gets its own copy of the event, because the caller's may be gone by then. Once queued,
// the copy belongs to the task and is deleted by RunEventTask or OnEventTaskAborted; if queuing
// fails, it is deleted here.
void CMediaRecordersCollection::HandleDeviceEvent(const SCaptureDeviceEvent& Event)
{
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    if (pHost.Get() == nullptr)
    {
        return;
    }
    SCaptureDeviceEvent* pCopy = new (std::nothrow) SCaptureDeviceEvent(Event);
    if (pCopy == nullptr)
    {
        return;
    }
    if (!ScheduleTask(pHost->GetPreferredScheduler(), "handle device event in recorders collection",
                      &m_EventTask, reinterpret_cast<uintptr_t>(pCopy)))
    {
        delete pCopy;
    }
}

// Goes to the host's GetScheduler queue, not the preferred one that takes status and events;
// ReleaseAllResources must remove each task from the queue it was put in.
void CMediaRecordersCollection::HandleDeviceDisconnection(int32_t iDeviceID)
{
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    if (pHost.Get() != nullptr)
    {
        ScheduleTask(pHost->GetScheduler(), "media recorders device disconnection", &m_DisconnectionTask,
                     static_cast<uintptr_t>(static_cast<uint32_t>(iDeviceID)));
    }
}

void CMediaRecordersCollection::RunStatusTask(IScheduler*, uintptr_t uiDeviceID, uintptr_t, bool*)
{
    OnDeviceStatus(static_cast<int32_t>(static_cast<uint32_t>(uiDeviceID)));
    // Must stay the last statement: it drops the reference taken by ScheduleTask, which may be the
    // last one.
    Release();
}

void CMediaRecordersCollection::RunEventTask(IScheduler*, uintptr_t uiEvent, uintptr_t, bool*)
{
    // Takes over the copy made in HandleDeviceEvent, so it is freed even if the handling throws.
    std::unique_ptr<SCaptureDeviceEvent> pEvent(reinterpret_cast<SCaptureDeviceEvent*>(uiEvent));
    OnDeviceEvent(*pEvent);
    pEvent.reset();
    Release();
}

void CMediaRecordersCollection::RunDisconnectionTask(IScheduler*, uintptr_t uiDeviceID, uintptr_t, bool*)
{
    OnDeviceDisconnected(static_cast<int32_t>(static_cast<uint32_t>(uiDeviceID)));
    Release();
}

// Shared by the status and disconnection tasks, whose parameter is a plain device id and leaves
// nothing to free but the reference.
void CMediaRecordersCollection::OnTaskAborted(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

void CMediaRecordersCollection::OnEventTaskAborted(IScheduler*, uintptr_t uiEvent, uintptr_t)
{
    delete reinterpret_cast<SCaptureDeviceEvent*>(uiEvent);
    Release();
}

// Closes the files of the device's recorders. Those with the manual reason stay registered for
// when the device returns; the others are removed whatever reasons they still have, and no stop
// command is sent to the device.
void CMediaRecordersCollection::OnDeviceDisconnected(int32_t iDeviceID)
{
    TVX_STATE_SCOPE("MRC::TTHDD");
    bool bRemoved = false;
    for (const RecorderPtr& pRecorder : SnapshotRecorders())
    {
        if (pRecorder->GetDeviceID() != iDeviceID)
        {
            continue;
        }
        pRecorder->CloseAfterDisconnection();
        if ((pRecorder->GetReasons() & errManual) == 0)
        {
            std::lock_guard Lock(m_Mutex);
            const auto Found = m_Recorders.find(pRecorder->GetRecorderID());
            // The snapshot may be out of date, so the entry is looked up again and the pointers
            // compared before erasing; a stop may have removed the recorder meanwhile.
            if (Found != m_Recorders.end() && Found->second.Get() == pRecorder.Get())
            {
                EraseLocked(Found);
                bRemoved = true;
            }
        }
    }
    if (bRemoved)
    {
        UpdateRecordingStatus(false);
    }
}

// ---- Saved recordings ----

namespace
{

void LogRecordingEntry(ILogger* pLogger, const wchar_t* wszText, const SRecordingEntry& Entry)
{
    LogRecordIfEnabled(pLogger, ellWarning, wszText,
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"DeviceID", Entry.m_iDeviceID);
                           Record.AddIntParameter(L"RecordingID", Entry.m_iIdentifier);
                           Record.AddIntParameter(L"VideoChannel", Entry.m_iVideoChannel);
                           Record.AddIntParameter(L"AudioChannel", Entry.m_iAudioChannel);
                       });
}

} // namespace

// Resumes the manual recordings of a saved list. An entry whose video is already recorded adds the
// manual reason to that recorder instead of making a second one. The answer counts the recorders
// made, including those for a device not yet known, but not the existing ones that gained the
// reason.
int32_t CMediaRecordersCollection::RestartSavedRecordings(const SRecordingsList& Recordings)
{
    TVX_STATE_SCOPE("MRC::SRFSS");
    ILogger* pLogger = GetLogger();
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    int32_t iStarted = 0;
    for (const SRecordingEntry& Entry : Recordings.m_Recordings)
    {
        if (!Entry.m_bManual)
        {
            LogRecordingEntry(pLogger, L"Recording is not manual", Entry);
            continue;
        }
        const bool bLocal = pHost.Get() != nullptr && pHost->IsLocalDevice(Entry.m_iDeviceID);
        if (!GetMonitorFlag() && !bLocal)
        {
            LogRecordingEntry(pLogger,
                              L"Recording is not from a local device and not recording from remote devices",
                              Entry);
            continue;
        }
        // These stay -1 for a channel that needs no new recorder. For a saved (0, 1) with nothing
        // running, both are set and one recorder takes the pair. If video 0 already runs, iVideo
        // stays -1 and audio 1 is looked up as an audio-only recorder, or gets a new one.
        int32_t iVideo = -1;
        int32_t iAudio = -1;
        if (Entry.m_iVideoChannel >= 0)
        {
            RecorderPtr pFound = FindVideoRecorder(Entry.m_iDeviceID, Entry.m_iVideoChannel);
            if (pFound.Get() != nullptr)
            {
                pFound->AddReasons(errManual);
            }
            else
            {
                iVideo = Entry.m_iVideoChannel;
            }
        }
        if (Entry.m_iAudioChannel >= 0)
        {
            if (iVideo >= 0)
            {
                iAudio = Entry.m_iAudioChannel;
            }
            else
            {
                RecorderPtr pFound = FindRecorder(Entry.m_iDeviceID, -1, Entry.m_iAudioChannel);
                if (pFound.Get() != nullptr)
                {
                    pFound->AddReasons(errManual);
                }
                else
                {
                    iAudio = Entry.m_iAudioChannel;
                }
            }
        }
        if (iVideo >= 0 || iAudio >= 0)
        {
            RecorderPtr pRecorder = CreateNewRecorder(Entry.m_iDeviceID);
            if (pRecorder.Get() == nullptr)
            {
                continue;
            }
            const bool bKnown = pHost.Get() != nullptr && pHost->IsKnownDevice(Entry.m_iDeviceID);
            pRecorder->SetLocalDevice(bLocal);
            // Channels and reasons are set before AddLocked: the registry copies the channels, and
            // a recorder visible without a reason could be erased by any stop that names its id.
            pRecorder->SetVideoChannel(iVideo);
            pRecorder->SetAudioChannel(iAudio);
            pRecorder->AddReasons(errManual);
            // For an unknown device no start command is sent, and the recorder keeps that on
            // record as streaming not requested.
            pRecorder->SetStreamingRequested(bKnown);
            {
                std::lock_guard Lock(m_Mutex);
                if (m_bReleased)
                {
                    // A release on another thread has ended the collection; the recorder just made
                    // is dropped with its pointer, and the remaining entries are not tried.
                    break;
                }
                AddLocked(pRecorder);
            }
            if (bKnown)
            {
                if (iVideo >= 0)
                {
                    SendStreamingCommand(Entry.m_iDeviceID, ectStartStreaming, emtVideo, iVideo);
                }
                if (iAudio >= 0)
                {
                    SendStreamingCommand(Entry.m_iDeviceID, ectStartStreaming, emtAudio, iAudio);
                }
            }
            else
            {
                LogRecordingEntry(pLogger, L"Recording will not start as the device is not reachable", Entry);
            }
            ++iStarted;
        }
        if (Entry.m_iVideoChannel < 0 && Entry.m_iAudioChannel < 0)
        {
            LogRecordingEntry(pLogger, L"Recording has no video and no audio channel", Entry);
        }
    }
    LogRecordIfEnabled(pLogger, ellWarning, L"Recordings Resumed",
                       [&](SLogRecord& Record) { Record.AddIntParameter(L"Started", iStarted); });
    return iStarted;
}

// Takes up the recordings a local device reports in its status. The update is sent once for the
// whole list, and only if at least one recorder was made.
void CMediaRecordersCollection::AcceptLocalDevice(IHasCaptureDeviceInformation* pDevice)
{
    TVX_STATE_SCOPE("MRC::ALD");
    if (pDevice == nullptr)
    {
        return;
    }
    // The list is copied, so the loop does not depend on the status object the device returned.
    const SRecordingsList Recordings = pDevice->GetStatus().m_Recordings;
    if (RestartSavedRecordings(Recordings) > 0)
    {
        UpdateRecordingStatus(false);
    }
}

// ---- Configuration and storage ----

void CMediaRecordersCollection::ApplyConfigurationToRemover(const CMediaRecorderConfiguration& Configuration)
{
    // Waits for a removal in progress, because the remover reads this object through its pointer
    // and must not see it half written.
    std::lock_guard Lock(m_RemoverMutex);
    m_RemoverConfiguration = Configuration;
}

// The lock is tried, not waited for, so a caller is not held up by a long removal. True can
// therefore mean that another thread is already at it, not that files were removed by this call.
bool CMediaRecordersCollection::RunRemover()
{
    // One removal at a time; a second caller finds it running and goes on.
    std::unique_lock Lock(m_RemoverMutex, std::try_to_lock);
    if (!Lock.owns_lock())
    {
        return true;
    }
    return m_pRemover != nullptr && m_pRemover->RemoveOldFiles();
}

void CMediaRecordersCollection::RemoveOldFilesIfNeeded()
{
    if (GetSettings()->m_bDeleteOldFiles)
    {
        RunRemover();
    }
}

bool CMediaRecordersCollection::RemoveAllFiles(const std::wstring& wsRelativeDirectory,
                                               int32_t iStorageSource)
{
    // Unlike RunRemover this waits for a removal in progress, since the request names its own
    // directory and would be lost if skipped. The answer is true when at least one file was
    // removed.
    std::lock_guard Lock(m_RemoverMutex);
    return m_pRemover != nullptr &&
           m_pRemover->RemoveAllFiles(wsRelativeDirectory, static_cast<EStorageSource>(iStorageSource)) > 0;
}

// Makes the new configuration current, hands it to the recorders and the remover, and ends
// recordings whose reason it no longer allows. The settings are replaced before the snapshot is
// taken, so a recorder registered after it starts with the new ones.
void CMediaRecordersCollection::HandleConfigurationChange()
{
    TVX_STATE_SCOPE("MRC::HCC");
    // The manager has written its object before this call: from here on everything reads a copy.
    auto pSettings = std::make_shared<const CMediaRecorderConfiguration>(m_Configuration);
    {
        std::lock_guard Lock(m_Mutex);
        m_pSettings = pSettings;
    }
    ApplyConfigurationToRemover(*pSettings);
    // 0 while old files are to be kept; otherwise the split size of a file, so the limit follows
    // the configured file length.
    m_llStorageCheckBytes = pSettings->m_bDeleteOldFiles ? pSettings->m_llFileSizeSplitThreshold : 0;
    bool bStopped = false;
    for (const RecorderPtr& pRecorder : SnapshotRecorders())
    {
        pRecorder->HandleConfigurationChange(pSettings);
        const uint32_t uiReasons = pRecorder->GetReasons();
        const uint32_t uiID = static_cast<uint32_t>(pRecorder->GetRecorderID());
        if ((uiReasons & errMotion) != 0 && !pSettings->m_bRecordIfMotionDetected)
        {
            // Stops in this loop pass false for the notification and are reported by the single
            // update at the end, however many recorders they touch.
            bStopped = true;
            if (StopRecording(uiID, false, errMotion))
            {
                // The recorder had no other reason and is gone. One with other reasons left goes
                // on to the alarm test; the mask read earlier still serves there, since just the
                // motion bit was removed.
                continue;
            }
        }
        const bool bVideo = pRecorder->GetVideoChannel() >= 0;
        const bool bAudio = pRecorder->GetAudioChannel() >= 0;
        // A recorder with video is judged by the video setting alone, even if it records audio
        // too; the audio setting decides for audio-only recorders. So (0, 1) goes on with audio
        // recording on alarm switched off, and (-1, 1) does not.
        if ((uiReasons & (errInputPort | errGeofenceAlarm)) != 0 &&
            ((bAudio && !bVideo && !pSettings->m_bRecordAudioOnAlarm) ||
             (bVideo && !pSettings->m_bRecordVideoOnAlarm)))
        {
            bStopped = true;
            StopRecording(uiID, false, errInputPort | errGeofenceAlarm);
        }
    }
    if (pSettings->m_bDeleteOldFiles)
    {
        RunRemover();
    }
    SetRecordingBuffer(pSettings->m_iBufferSize);
    if (bStopped)
    {
        UpdateRecordingStatus(false);
    }
}

// ---- Release ----

void CMediaRecordersCollection::StopAllRecorders()
{
    std::map<int32_t, RecorderPtr> Recorders;
    {
        std::lock_guard Lock(m_Mutex);
        // The map is emptied by a swap so that the recorders are destroyed, and their files
        // closed, after the lock is released. Keys and streams are cleared in the same locked step
        // because their pointers are bare. No stop commands are sent.
        Recorders.swap(m_Recorders);
        m_Keys.clear();
        m_Streams.clear();
    }
    // The recorders close their files as the map goes.
}

// Ends the recorders, takes queued work off both schedulers, then drops the buffer, the host and
// the manager. The tasks must go while the host is still there, as it is the way to the
// schedulers. A second call finds no host and skips that part.
void CMediaRecordersCollection::ReleaseAllResources()
{
    TVX_STATE_SCOPE("MRC::RelAllRes");
    StopAllRecorders();
    CStickyPtr<IRecordersCollectionHost> pHost;
    std::vector<SPendingStop> PendingStops;
    {
        std::lock_guard Lock(m_Mutex);
        // Set before the queues are emptied, so that ScheduleTask and ScheduleRecordingStop turn
        // down new work while the old is taken off.
        m_bReleased = true;
        pHost = m_pHost;
        // A copy is needed because each abort removes its note from m_PendingStops, under m_Mutex,
        // while the loop below runs.
        PendingStops = m_PendingStops;
    }
    if (pHost.Get() != nullptr)
    {
        // Each abort drops the reference its entry held; the caller holds one of its own.
        if (IScheduler* pScheduler = pHost->GetScheduler())
        {
            for (const SPendingStop& Stop : PendingStops)
            {
                while (pScheduler->RemoveTaskWithParameters(nullptr, &OnStopDue,
                                                            reinterpret_cast<uintptr_t>(Stop.m_pContext),
                                                            static_cast<uintptr_t>(Stop.m_iRecorderID)))
                {
                }
            }
            pScheduler->RemoveTaskWithParameters(nullptr, &OnFlushDue, reinterpret_cast<uintptr_t>(this), 0);
            pScheduler->RemoveTask(&m_DisconnectionTask, nullptr);
        }
        if (IScheduler* pPreferred = pHost->GetPreferredScheduler())
        {
            pPreferred->RemoveTask(&m_StatusTask, nullptr);
            pPreferred->RemoveTask(&m_EventTask, nullptr);
        }
    }
    {
        // The flush lock comes before m_Mutex; code that needs both must keep this order, or two
        // threads could wait for each other.
        std::lock_guard FlushLock(m_FlushMutex);
        std::lock_guard Lock(m_Mutex);
        m_pBuffer = nullptr;
        m_bFlushPending = false;
        // The local pointer still holds the host here, so clearing the member cannot destroy it
        // under the two locks; the reference goes after they are released.
        m_pHost = nullptr;
    }
    pHost = nullptr;
    DetachProtocolManager();
}

} // namespace tvx
