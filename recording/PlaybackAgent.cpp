/*
 * Plays a stored recording to a requester as a chain of scheduled tasks. ReadTask reads a frame;
 * the frame, preceded by a location packet when one is found, goes out in pieces through SendTask.
 * The end of one packet schedules the next, and after the last piece AdvanceFrame schedules the
 * next read with a paced delay. Commands such as Play, Pause and SetPosition change the shared
 * state under the agent's lock and cancel or restart the chain. Queued tasks and packets in flight
 * hold a reference to the agent. SetManager, SetRequest and a successful Init have to come before
 * Play.
 */
#include "recording/PlaybackAgent.h"

#include <algorithm>

#include "foundation/DateTime.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/Scheduler.h"
#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "manager/MessagingProtocolManagement.h"
#include "records/MonitorMessage.h"

namespace tvx
{
namespace
{

constexpr int LOG_WARNING = 2;
constexpr uint32_t SEND_INITIALIZATION_FLAGS = 4;

// The ids of a monitors chain: comma-separated decimal numbers (leading blanks and a sign allowed,
// reading stops at the first other character); only those above 0 are kept, in order.
std::vector<uint32_t> ParseChain(const std::wstring& wsChain)
{
    // For " 5,-3,+7x,0" the result is 5 and 7: the negative number and the zero are dropped, and
    // the third number ends at the x. An empty chain gives an empty list, which Init refuses.
    std::vector<uint32_t> Ids;
    size_t iStart = 0;
    while (iStart <= wsChain.size())
    {
        size_t iEnd = wsChain.find(L',', iStart);
        if (iEnd == std::wstring::npos)
        {
            iEnd = wsChain.size();
        }
        size_t i = iStart;
        while (i < iEnd && (wsChain[i] == L' ' || wsChain[i] == L'\t'))
        {
            ++i;
        }
        bool bNegative = false;
        if (i < iEnd && (wsChain[i] == L'+' || wsChain[i] == L'-'))
        {
            bNegative = wsChain[i] == L'-';
            ++i;
        }
        int64_t iValue = 0;
        // Reading stops once the value has passed INT32_MAX, so the 64-bit number cannot overflow;
        // the test below then drops the id.
        while (i < iEnd && wsChain[i] >= L'0' && wsChain[i] <= L'9' && iValue <= INT32_MAX)
        {
            iValue = iValue * 10 + (wsChain[i] - L'0');
            ++i;
        }
        if (!bNegative && iValue > 0 && iValue <= INT32_MAX)
        {
            Ids.push_back(static_cast<uint32_t>(iValue));
        }
        iStart = iEnd + 1;
    }
    return Ids;
}

// Orders two date-times by their fields.
int CompareDateTimes(const SDateTime& A, const SDateTime& B)
{
    const int32_t aiA[] = {A.m_iYear, A.m_iMonth, A.m_iDay, A.m_iHour, A.m_iMinute, A.m_iSecond};
    const int32_t aiB[] = {B.m_iYear, B.m_iMonth, B.m_iDay, B.m_iHour, B.m_iMinute, B.m_iSecond};
    // Goes from the year down to the second, so the first difference decides: 10:59:59 comes
    // before 11:00:00 of the same day.
    for (size_t i = 0; i < 6; ++i)
    {
        if (aiA[i] != aiB[i])
        {
            return aiA[i] < aiB[i] ? -1 : 1;
        }
    }
    return 0;
}

// Holds an object's own lock for a scope.
class CObjectLock
{
public:
    // The object must outlive the guard, whose destructor still uses it. Code that may release the
    // last reference therefore locks and unlocks by hand, as ReadTask does.
    explicit CObjectLock(ILockable* pObject)
        : m_pObject(pObject)
    {
        m_pObject->Lock(INFINITE_TIMEOUT);
    }
    ~CObjectLock() { m_pObject->Unlock(); }
    CObjectLock(const CObjectLock&) = delete;
    CObjectLock& operator=(const CObjectLock&) = delete;

private:
    ILockable* m_pObject;
};

} // namespace

// One task object per kind is used again for each scheduling; TaskAborted is the shared
// notification for entries that are removed unrun.
CPlaybackAgent::CPlaybackAgent()
{
    m_pReadTask = new CTask(this, &CPlaybackAgent::ReadTask, &CPlaybackAgent::TaskAborted);
    m_pSendTask = new CTask(this, &CPlaybackAgent::SendTask, &CPlaybackAgent::TaskAborted);
    m_pLocationTask = new CTask(this, &CPlaybackAgent::LocationTask, &CPlaybackAgent::TaskAborted);
}

CPlaybackAgent::~CPlaybackAgent()
{
    TVX_STATE_SCOPE("~PlA");
    // The last reference is gone: no task of this agent is queued any more.
    m_Recording.Close();
    m_Locations.Close();
    delete m_pReadTask;
    delete m_pSendTask;
    delete m_pLocationTask;
}

// Reads use the manager's general scheduler, media and location packets the preferred one. No lock
// is taken, and CancelScheduledTasks searches the schedulers set here, so call it before anything
// is queued.
void CPlaybackAgent::SetManager(CMessagingProtocolManagement* pManager)
{
    m_pManager = pManager;
    m_ReadScheduler = pManager != nullptr ? pManager->GetScheduler() : nullptr;
    m_SendScheduler = pManager != nullptr ? pManager->GetPreferredScheduler() : nullptr;
}

void CPlaybackAgent::SetMaxPacketDataSize(int32_t iSize)
{
    CObjectLock Lock(this);
    // A payload of 0 would never finish a frame.
    m_uiMaxPayload = static_cast<uint32_t>(std::max(iSize, 1));
}

// A null clock brings back GetRawTime. The time of the last growth check is taken anew, because
// readings of two different clocks cannot be compared.
void CPlaybackAgent::SetGrowthClock(MonotonicClock pClock)
{
    CObjectLock Lock(this);
    m_pGrowthClock = pClock != nullptr ? pClock : &GetRawTime;
    m_uiGrowthChecked = m_pGrowthClock();
}

// Takes no lock, and the packet descriptors point into m_ChainIds, so it must be called before
// Init and not during playback.
void CPlaybackAgent::SetRequest(const std::wstring& wsMonitorsChain, int32_t iDeviceID,
                                int32_t iStorageHostType, bool bSendLocations)
{
    m_wsMonitorsChain = wsMonitorsChain;
    m_ChainIds = ParseChain(wsMonitorsChain);
    m_iDeviceID = iDeviceID;
    m_iStorageHostType = iStorageHostType;
    m_bSendLocations = bSendLocations;
}

int32_t CPlaybackAgent::GetState()
{
    CObjectLock Lock(this);
    return m_iState;
}

uint32_t CPlaybackAgent::GetFrameNumber()
{
    CObjectLock Lock(this);
    return m_uiFrameNumber;
}

uint32_t CPlaybackAgent::GetFrameCount()
{
    CObjectLock Lock(this);
    return m_Recording.GetFrameCount();
}

double CPlaybackAgent::GetSpeed()
{
    CObjectLock Lock(this);
    return m_Recording.GetSpeed();
}

std::vector<uint64_t> CPlaybackAgent::GetMediaTimes()
{
    CObjectLock Lock(this);
    return m_MediaTimes;
}

std::vector<uint64_t> CPlaybackAgent::GetDelays()
{
    CObjectLock Lock(this);
    return m_Delays;
}

// Opens the recording first, because the right to play is asked for the device id stored in it.
// The lock is therefore taken in two stretches with the manager's answer between them; a refusal
// closes the recording again.
bool CPlaybackAgent::Init(const std::wstring& wsDirectory, const std::wstring& wsFolder,
                          const std::wstring& wsName)
{
    TVX_STATE_SCOPE("PlA::Init");
    ILogger* pLogger = m_pManager != nullptr ? m_pManager->GetLogger() : nullptr;
    int32_t iRecordingDevice = 0;
    {
        CObjectLock Lock(this);
        // At least one id is required: the log text below and SendNextPacket take the first one
        // without testing for an empty list.
        if (m_iState == epasClosed || m_ChainIds.empty())
        {
            return false;
        }
        m_Recording.SetLogger(pLogger);
        if (!m_Recording.Open(wsFolder, wsName, m_pEncryption))
        {
            return false;
        }
        iRecordingDevice = m_Recording.GetDescription().m_iDeviceID;
    }
    // Asked without the agent's lock: the manager takes its channels' locks.
    if (m_pManager != nullptr && !m_pManager->MayRequesterPlayDevice(m_ChainIds, iRecordingDevice))
    {
        LogFormatted(pLogger, LOG_WARNING, "Playback of %ls refused: monitor %u may not play device %d",
                     wsName.c_str(), m_ChainIds.front(), iRecordingDevice);
        CObjectLock Lock(this);
        m_Recording.Close();
        return false;
    }
    CObjectLock Lock(this);
    // Close may have come while the lock was free, and a closed agent must not become ready again.
    if (m_iState == epasClosed)
    {
        return false;
    }
    m_wsDirectory = wsDirectory;
    m_Pacing.SetLead(m_Recording.GetLead());
    m_Pacing.Reset();
    // SwitchToNextMediaFile runs Init on an agent already in use, so the locations of the former
    // recording are closed before the new device and folder are set.
    m_Locations.Close();
    m_Locations.SetDeviceID(iRecordingDevice);
    m_Locations.SetFolder(m_Recording.GetFolder());
    m_Locations.Open();
    m_iState = epasReady;
    // A packet of the former recording may still be in flight; with this flag set, the completion
    // of a media packet reads anew instead of sending on.
    m_bRepositionPending = true;
    m_bEndReached = false;
    m_bHasFrame = false;
    m_uiBytesLeft = 0;
    m_uiFrameNumber = 0;
    m_uiPacketSequence = 0;
    m_uiGrowthChecked = m_pGrowthClock();
    return true;
}

// Searches each task on the scheduler it was queued on. A packet in flight is no queue entry and
// stays untouched; its completion still arrives, which is why SetPosition and FindTime look at
// m_bSending as well.
void CPlaybackAgent::CancelScheduledTasks()
{
    // Each removed entry drops its reference through its abort notification; the caller holds one
    // of its own, so the agent outlives the removal.
    if (m_ReadScheduler)
    {
        m_ReadScheduler->RemoveTaskNoWait(m_pReadTask, nullptr);
    }
    if (m_SendScheduler)
    {
        m_SendScheduler->RemoveTaskNoWait(m_pSendTask, nullptr);
        m_SendScheduler->RemoveTaskNoWait(m_pLocationTask, nullptr);
    }
}

// The command index is stored even if nothing gets started, so that later packets carry it.
// Otherwise the point where playback stood decides what is scheduled: the rest of a frame already
// read, or a new read.
bool CPlaybackAgent::Play(int32_t iCommandIndex, bool bReset)
{
    CObjectLock Lock(this);
    m_iCommandIndex = iCommandIndex;
    if (m_iState == epasPlaying || m_iState == epasClosed || m_iState == epasCreated)
    {
        return true;
    }
    m_iState = epasPlaying;
    // The length of a pause is handed to the pacing as elapsed time; a reset makes the pacing
    // start over, so the pause does not matter then.
    if (bReset)
    {
        m_Pacing.Reset();
    }
    else if (m_PauseWatch.IsRunning())
    {
        m_PauseWatch.Stop();
        m_Pacing.AddElapsed(m_PauseWatch.GetElapsedMicroseconds());
    }
    if (m_bEndReached)
    {
        // Played to its end: a new start begins at the first frame.
        m_Recording.SetPosition(0);
        m_uiFrameNumber = 0;
        m_bEndReached = false;
        m_bHasFrame = false;
        m_uiBytesLeft = 0;
    }
    if (m_bSending)
    {
        // The completion of the packet in flight goes on.
        return true;
    }
    if (m_bHasFrame)
    {
        // Paused within a frame, or before the read after it: its rest (or the pacing) goes first.
        ScheduleSendNextPacket(SEND_DELAY, "send playback packet");
        return true;
    }
    ScheduleRead(0, "read first frame");
    return true;
}

// Keeps the frame, the cursor and the bytes left, so that Play can go on within the frame. The
// watch started here measures the pause for Play.
void CPlaybackAgent::Pause(int32_t iCommandIndex)
{
    CObjectLock Lock(this);
    CancelScheduledTasks();
    m_iCommandIndex = iCommandIndex;
    if (m_iState != epasClosed)
    {
        m_iState = epasReady;
    }
    m_PauseWatch.Start();
}

// Unlike Pause, this drops the current frame and goes back to frame 0, so the next Play reads from
// the beginning.
void CPlaybackAgent::Stop(int32_t iCommandIndex)
{
    TVX_STATE_SCOPE("PlA::Stop");
    CObjectLock Lock(this);
    CancelScheduledTasks();
    m_iCommandIndex = iCommandIndex;
    if (m_iState == epasClosed)
    {
        return;
    }
    m_bRepositionPending = true;
    m_iState = epasReady;
    m_uiFrameNumber = 0;
    m_Recording.SetPosition(0);
    m_bHasFrame = false;
    m_uiBytesLeft = 0;
    m_bEndReached = false;
}

// Drops the frame being sent and moves the recording to uiFrame. When the agent is not playing,
// ScheduleRead does nothing and the new position waits for Play.
bool CPlaybackAgent::SetPosition(int32_t iCommandIndex, uint32_t uiFrame, bool bReset)
{
    TVX_STATE_SCOPE("PlA::SetPos");
    CObjectLock Lock(this);
    CancelScheduledTasks();
    m_iCommandIndex = iCommandIndex;
    m_bRepositionPending = true;
    m_bEndReached = false;
    m_uiPacketSequence = 0;
    if (m_iState == epasClosed || !m_Recording.SetPosition(uiFrame))
    {
        return false;
    }
    if (bReset)
    {
        m_Pacing.Reset();
    }
    m_uiFrameNumber = uiFrame;
    m_bHasFrame = false;
    m_uiBytesLeft = 0;
    // A packet in flight leaves the read to its completion.
    if (!m_bSending)
    {
        ScheduleRead(0, "read frame position changed");
    }
    return true;
}

// In contrast to SetPosition, this keeps the command index and always restarts the pacing on
// success. A negative time, a recording without times or a time that is not found leaves the
// agent's own fields as they are.
bool CPlaybackAgent::FindTime(int32_t iSeconds)
{
    TVX_STATE_SCOPE("PlA::FdTm");
    CObjectLock Lock(this);
    if (iSeconds < 0 || !m_Recording.IsTimed())
    {
        return false;
    }
    if (!m_Recording.FindTime(iSeconds))
    {
        return false;
    }
    if (m_iState == epasPlaying)
    {
        CancelScheduledTasks();
        // A packet in flight leaves the read to its completion.
        if (!m_bSending)
        {
            m_iState = epasPlaying;
            // The read can be queued before the fields below are reset, because ReadTask has to
            // wait for the lock held here.
            ScheduleRead(0, "read frame position changed");
        }
    }
    m_Pacing.Reset();
    m_uiPacketSequence = 0;
    m_uiFrameNumber = m_Recording.GetPosition();
    m_bHasFrame = false;
    m_uiBytesLeft = 0;
    m_bEndReached = false;
    m_bRepositionPending = true;
    return true;
}

void CPlaybackAgent::SetCommandIndex(int32_t iCommandIndex)
{
    CObjectLock Lock(this);
    m_iCommandIndex = iCommandIndex;
}

bool CPlaybackAgent::SetSpeed(double dSpeed)
{
    CObjectLock Lock(this);
    return m_Recording.SetSpeed(dSpeed);
}

bool CPlaybackAgent::SetFrameRate(int32_t iFrameRate)
{
    CObjectLock Lock(this);
    m_Recording.SetFrameRate(iFrameRate);
    return true;
}

// Goes on with the recording of the same device and channels in the same folder that starts next.
// With the current one at 10:00 and others at 09:00, 10:30 and 10:15, it takes 10:15. Init then
// opens it, the requester gets a new initialization message, and Play starts with fresh pacing.
bool CPlaybackAgent::SwitchToNextMediaFile(int32_t iCommandIndex)
{
    TVX_STATE_SCOPE("PA::SNMF");
    std::wstring wsChosen;
    {
        CObjectLock Lock(this);
        CancelScheduledTasks();
        if (m_iState == epasClosed || m_iState == epasCreated)
        {
            return false;
        }
        const SMediaFileDescription Current = m_Recording.GetDescription();
        // A missing channel is compared as -1, so a summary with a real index in that place does
        // not match.
        const int32_t iVideo = Current.m_bHasVideo ? Current.m_VideoChannel.m_iIndex : -1;
        const int32_t iAudio = Current.m_bHasAudio ? Current.m_AudioChannel.m_iIndex : -1;
        std::vector<std::wstring> Names;
        ListFiles(m_Recording.GetFolder().c_str(), L".mfd", Names);
        SDateTime Best;
        bool bFound = false;
        for (const std::wstring& wsFile : Names)
        {
            // The extension alone has 4 characters, so a shorter or equal name leaves no base
            // name.
            if (wsFile.size() <= 4)
            {
                continue;
            }
            const std::wstring wsBase = wsFile.substr(0, wsFile.size() - 4);
            if (wsBase == m_Recording.GetName())
            {
                continue;
            }
            SRecordingSummary Summary;
            if (!CRecordingFiles::GetMediaFileSummary(m_Recording.GetFolder() + wsBase, Summary))
            {
                continue;
            }
            SDateTime Start;
            // The start must be strictly later than the current one, so repeated switching moves
            // forward and cannot alternate between recordings of the same time.
            if (Summary.m_bLocalDevice != Current.m_bLocalDevice ||
                Summary.m_iDeviceID != Current.m_iDeviceID || Summary.m_iVideoIndex != iVideo ||
                Summary.m_iAudioIndex != iAudio || !ParseDateTime(Summary.m_wsStartingTime, Start) ||
                CompareDateTimes(Start, Current.m_StartingTime) <= 0)
            {
                continue;
            }
            // The earliest; of equal times the later in the listing.
            if (!bFound || CompareDateTimes(Start, Best) <= 0)
            {
                Best = Start;
                wsChosen = wsBase;
                bFound = true;
            }
        }
        if (!bFound)
        {
            return false;
        }
    }
    if (!Init(m_wsDirectory, m_Recording.GetFolder(), wsChosen))
    {
        return false;
    }
    SendInitializationMessage();
    return Play(iCommandIndex, true);
}

// Collects everything under the lock and hands the message to the manager after the lock is
// released. An agent that is closed, or was not opened yet, sends nothing.
void CPlaybackAgent::SendInitializationMessage()
{
    TVX_STATE_SCOPE("PlA::SAIM");
    SMonitorMessage Message;
    std::vector<uint8_t> Header;
    {
        CObjectLock Lock(this);
        if (m_pManager == nullptr || m_iState == epasClosed || m_iState == epasCreated)
        {
            return;
        }
        const SMediaFileDescription& Description = m_Recording.GetDescription();
        // A copy of the header bytes: m_pData points into it below, when the lock no longer
        // protects the recording.
        Header = m_Recording.GetHeaderBytes();
        Message.m_emmtType = emmtPlaybackInitialization;
        Message.m_iDeviceID = m_iDeviceID;
        Message.m_wsMonitorsChain = m_wsMonitorsChain;
        Message.m_iIndex = m_iPlaybackIndex;
        Message.m_wsDirectory = m_wsDirectory;
        Message.m_wsName = m_Recording.GetName();
        // Carries the number of frames, not a size in bytes.
        Message.m_llSize = m_Recording.GetFrameCount();
        Message.m_wsMediaFileExtension = Description.m_wsMediaFileExtension;
        Message.m_wsStartingTime = DateTimeToStringW(Description.m_StartingTime);
        Message.m_wsEndingTime = DateTimeToStringW(m_Recording.GetIndexFileTime());
        // The duration is in microseconds, so 90500000 gives 90 seconds; it is capped at
        // INT32_MAX. Without a span between the first and last frame the field keeps its default.
        if (m_Recording.GetLastFrameTime() > m_Recording.GetFirstFrameTime())
        {
            Message.m_iNumberOfSeconds =
                static_cast<int32_t>(std::min<uint64_t>(m_Recording.GetDuration() / 1000000, INT32_MAX));
        }
        Message.m_eshtStorageHostType = static_cast<EStorageHostType>(m_iStorageHostType);
        if (Description.m_bHasAudio)
        {
            Message.m_AudioChannel = Description.m_AudioChannel;
        }
        if (Description.m_bHasVideo)
        {
            Message.m_VideoChannel = Description.m_VideoChannel;
        }
    }
    Message.m_pData = Header.empty() ? nullptr : Header.data();
    Message.m_iDataSize = static_cast<int32_t>(Header.size());
    m_pManager->DistributeMonitorMessage(Message, SEND_INITIALIZATION_FLAGS);
}

// Init refuses a closed agent, and Play, Pause and Stop leave it closed. A packet in flight is not
// waited for: its completion finds the agent not playing, schedules nothing and drops its
// reference.
void CPlaybackAgent::Close()
{
    TVX_STATE_SCOPE("PlA::Cl");
    CObjectLock Lock(this);
    CancelScheduledTasks();
    m_iState = epasClosed;
    m_bRepositionPending = true;
    m_Recording.Close();
    m_Locations.Close();
}

// ---- The playback loop ----

// Under the lock.
void CPlaybackAgent::ScheduleRead(int64_t iDelay, const char* szName)
{
    // The state is tested here, so callers may ask for a read without knowing whether the agent
    // plays.
    if (m_iState != epasPlaying || !m_ReadScheduler)
    {
        return;
    }
    // This reference belongs to the queue entry; ReadTask or TaskAborted gives it back. It is
    // taken before Schedule, because afterwards the entry may already have been handled. A refused
    // entry gives it back here.
    AddRefLocked();
    m_WaitingWatch.Start();
    if (!m_ReadScheduler->Schedule(iDelay, szName, m_pReadTask, nullptr, nullptr, 0, 0))
    {
        ReleaseLocked();
    }
}

// Under the lock.
void CPlaybackAgent::ScheduleSendNextPacket(int64_t iDelay, const char* szName)
{
    // The state is not tested here; SendNextPacket does that when it runs.
    if (!m_SendScheduler)
    {
        return;
    }
    AddRefLocked();
    if (!m_SendScheduler->Schedule(iDelay, szName, m_pSendTask, nullptr, nullptr, 0, 0))
    {
        ReleaseLocked();
    }
}

void CPlaybackAgent::TaskAborted(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

// Locks by hand, since the reference released at the end may be the last: then the agent is gone
// together with its lock, and Unlock must not be called. pbAgain stays false because each further
// step is queued as an entry of its own. SendTask and LocationTask follow the same pattern.
void CPlaybackAgent::ReadTask(IScheduler*, uintptr_t, uintptr_t, bool* pbAgain)
{
    *pbAgain = false;
    Lock(INFINITE_TIMEOUT);
    ReadNextFrame();
    if (ReleaseLocked() > 0)
    {
        Unlock();
    }
}

void CPlaybackAgent::SendTask(IScheduler*, uintptr_t, uintptr_t, bool* pbAgain)
{
    *pbAgain = false;
    Lock(INFINITE_TIMEOUT);
    SendNextPacket();
    if (ReleaseLocked() > 0)
    {
        Unlock();
    }
}

void CPlaybackAgent::LocationTask(IScheduler*, uintptr_t, uintptr_t, bool* pbAgain)
{
    *pbAgain = false;
    Lock(INFINITE_TIMEOUT);
    SendCurrentLocationPacket();
    if (ReleaseLocked() > 0)
    {
        Unlock();
    }
}

// Under the lock.
void CPlaybackAgent::ReadNextFrame()
{
    TVX_STATE_SCOPE("PA::RNF");
    if (m_iState != epasPlaying)
    {
        return;
    }
    // The time since ScheduleRead, the intended delay included, is reported to the pacing as
    // elapsed.
    m_WaitingWatch.Stop();
    m_Pacing.AddElapsed(m_WaitingWatch.GetElapsedMicroseconds());
    m_bRepositionPending = false;
    // Runs until AdvanceFrame, so the processing time covers the read and the sending of all
    // pieces.
    m_ProcessingWatch.Start();
    // A clock that stands still or steps back makes no check due.
    const uint64_t uiNow = m_pGrowthClock();
    if (uiNow > m_uiGrowthChecked && uiNow - m_uiGrowthChecked > GROWTH_CHECK_INTERVAL)
    {
        CheckCurrentFile();
        // The clock is read again so that the time taken by the check does not shorten the next
        // interval.
        m_uiGrowthChecked = m_pGrowthClock();
    }
    int32_t iResult = eprrSkipped;
    // Records that cannot be real are passed over one by one; each moves the position on.
    while (iResult == eprrSkipped)
    {
        iResult = m_Recording.ReadNextFrame(m_Frame);
    }
    // An index that ends for now and a failed read are both tried again after RETRY_READ_DELAY;
    // eprrEnd is the result that finishes the playback.
    switch (iResult)
    {
        case eprrIndexEnds:
            ScheduleRead(RETRY_READ_DELAY, "re-read next frame (1)");
            return;
        case eprrReadFailed:
            ScheduleRead(RETRY_READ_DELAY, "re-read next frame (3)");
            return;
        case eprrEnd:
            SendEndPacket();
            return;
        default:
            break;
    }
    m_bHasFrame = true;
    m_uiFrameNumber = m_Frame.m_uiNumber;
    m_uiBytesLeft = m_Frame.m_uiSize;
    m_uiCursor = 0;
    FillDescriptor();
    // The location goes out ahead of its frame, and the end of its packet schedules the frame's
    // first piece. If the location cannot be queued, the frame is sent without it.
    if (m_bSendLocations && FindLocation())
    {
        AddRefLocked();
        if (!m_SendScheduler || !m_SendScheduler->Schedule(0, "send location playback packet",
                                                           m_pLocationTask, nullptr, nullptr, 0, 0))
        {
            ReleaseLocked();
            ScheduleSendNextPacket(SEND_DELAY, "send playback packet");
        }
        return;
    }
    ScheduleSendNextPacket(SEND_DELAY, "send playback packet");
}

// Under the lock.
void CPlaybackAgent::FillDescriptor()
{
    // A fresh descriptor drops what the previous packet left behind. Payload, flags and sequence
    // number differ from packet to packet and are set by SendNextPacket and SendEndPacket.
    m_Descriptor = SPlaybackPacketDescriptor();
    m_Descriptor.m_uiDeviceId = static_cast<uint32_t>(m_iDeviceID);
    m_Descriptor.m_iMediaType = m_Frame.m_iType == 1   ? PLAYBACK_MEDIA_VIDEO
                                : m_Frame.m_iType == 2 ? PLAYBACK_MEDIA_AUDIO
                                                       : m_Frame.m_iType;
    m_Descriptor.m_iChannelIndex = m_iPlaybackIndex;
    m_Descriptor.m_ui64Timestamp = m_Frame.m_uiTime;
    m_Descriptor.m_uiIdentifierCount = static_cast<uint32_t>(m_ChainIds.size());
    // Points into the member list without copying it, so the list must stay unchanged while
    // packets are sent.
    m_Descriptor.m_puiIdentifiers = m_ChainIds.data();
    m_Descriptor.m_uiPlaybackValue1 = m_Recording.GetFrameCount();
    m_Descriptor.m_uiPlaybackValue2 = static_cast<uint32_t>(m_Recording.GetMediaFileSize());
    m_Descriptor.m_uiPlaybackValue3 = m_uiFrameNumber;
    m_Descriptor.m_uiPlaybackValue4 = static_cast<uint32_t>(m_iCommandIndex);
}

// Under the lock.
void CPlaybackAgent::SendEndPacket()
{
    m_bHasFrame = false;
    m_uiBytesLeft = 0;
    m_uiFrameNumber = m_Frame.m_uiNumber;
    FillDescriptor();
    // Replaces the media type FillDescriptor took from the frame. No payload is set, and the
    // single packet is first and last piece at once.
    m_Descriptor.m_iMediaType = PLAYBACK_MEDIA_END;
    m_Descriptor.m_uiFlags = PLAYBACK_FLAG_FIRST_PIECE | PLAYBACK_FLAG_LAST_PIECE;
    m_Descriptor.m_uiSequenceNumber = m_uiPacketSequence;
    // Tells the next Play to rewind to the first frame; SetPosition, FindTime and Stop clear it
    // because they choose a position themselves.
    m_bEndReached = true;
    m_iState = epasReady;
    if (SendCurrentMediaPacket())
    {
        ++m_uiPacketSequence;
    }
}

// Under the lock.
void CPlaybackAgent::SendNextPacket()
{
    TVX_STATE_SCOPE("PlA::SNP");
    if (m_pManager == nullptr || m_iState != epasPlaying || !m_bHasFrame)
    {
        return;
    }
    // Either the last piece went out before, or the frame has no data; in both cases the next
    // frame is due.
    if (m_uiBytesLeft == 0)
    {
        AdvanceFrame();
        return;
    }
    const int32_t iFirst = static_cast<int32_t>(m_ChainIds.front());
    // While the first monitor of the chain is not active, nothing is consumed and the same piece
    // is tried again later.
    if (!m_pManager->IsMonitorActiveForPlayback(&iFirst, IsRequesterLocal() ? 1 : 2))
    {
        ScheduleSendNextPacket(RETRY_SEND_DELAY, "try to send playback packet");
        return;
    }
    // With a limit of 1000, a frame of 2500 bytes goes out as 1000 with the first flag, 1000 with
    // no flag and 500 with the last flag. A frame of 800 bytes is one piece with both flags.
    const uint32_t uiPiece = std::min(m_uiBytesLeft, m_uiMaxPayload);
    uint32_t uiFlags = uiPiece == m_uiBytesLeft ? PLAYBACK_FLAG_LAST_PIECE : 0;
    if (m_uiBytesLeft == m_Frame.m_uiSize)
    {
        uiFlags |= PLAYBACK_FLAG_FIRST_PIECE;
    }
    m_Descriptor.m_pPayload = m_Frame.m_pData + m_uiCursor;
    m_Descriptor.m_uiPayloadLength = uiPiece;
    m_Descriptor.m_uiFlags = uiFlags;
    m_Descriptor.m_uiSequenceNumber = m_uiPacketSequence;
    // Set again for each piece, because a command may have changed the index since FillDescriptor
    // ran.
    m_Descriptor.m_uiPlaybackValue4 = static_cast<uint32_t>(m_iCommandIndex);
    // The piece counts as sent before the lock is let go: a completion that comes meanwhile goes
    // on with the next piece.
    m_uiBytesLeft -= uiPiece;
    m_uiCursor += uiPiece;
    ++m_uiPacketSequence;
    if (!SendCurrentMediaPacket())
    {
        if (m_bRepositionPending || !m_bHasFrame)
        {
            return;
        }
        // No packet was to be had, so the piece is given back and the retry sends the same bytes
        // under the same sequence number.
        m_uiBytesLeft += uiPiece;
        m_uiCursor -= uiPiece;
        --m_uiPacketSequence;
        ScheduleSendNextPacket(RETRY_SEND_DELAY, "try to send playback packet");
    }
}

// Under the lock; false only when no packet could be had. Releases the lock while the manager
// delivers the packet.
bool CPlaybackAgent::SendCurrentMediaPacket()
{
    TVX_STATE_SCOPE("PA::SCMP");
    SBinaryPacketFields* pPacket = m_pManager->AllocateBinaryPacket(ebptPlaybackVideo);
    if (pPacket == nullptr)
    {
        return false;
    }
    pPacket->m_pCompletionHandler = this;
    // This reference belongs to the packet in flight. HandleDataTransport gives it back, or the
    // branch below if the packet stays with the agent.
    AddRefLocked();
    m_bSending = true;
    // Copied because other threads may change m_Descriptor while the lock is free. The payload is
    // not copied and still lies in m_Frame; m_bSending keeps SetPosition and FindTime from queuing
    // a read that would replace it.
    const SPlaybackPacketDescriptor Descriptor = m_Descriptor;
    Unlock();
    bool bStillMine = true;
    m_pManager->SendPlaybackPacket(Descriptor, pPacket, bStillMine);
    Lock(INFINITE_TIMEOUT);
    // The manager did not take the packet over, so this branch does the work of a completion: it
    // returns the packet, schedules the next step and drops the reference.
    if (bStillMine)
    {
        // Taken at once by a local requester, or not delivered: counted as sent all the same.
        m_bSending = false;
        pPacket->m_pCompletionHandler = nullptr;
        pPacket->ReturnToPool();
        if (m_iState == epasPlaying && !m_bRepositionPending)
        {
            ScheduleSendNextPacket(SEND_DELAY, "send playback packet");
        }
        else if (m_iState == epasPlaying)
        {
            ScheduleRead(0, "send frame position changed");
        }
        ReleaseLocked();
    }
    return true;
}

// Completion of a media or location packet. After a change of position the old frame is no longer
// valid and a new read comes next; otherwise playback goes on with the next piece. As in ReadTask,
// the lock is released only if a reference is left.
bool CPlaybackAgent::HandleDataTransport(const void*, int, int)
{
    TVX_STATE_SCOPE("PlA::HTD");
    Lock(INFINITE_TIMEOUT);
    m_bSending = false;
    if (m_bRepositionPending)
    {
        ScheduleRead(0, "read frame modified position");
    }
    else if (m_iState == epasPlaying)
    {
        ScheduleSendNextPacket(SEND_DELAY, "send playback packet");
    }
    if (ReleaseLocked() > 0)
    {
        Unlock();
    }
    return true;
}

// Under the lock: every piece of the frame went out.
void CPlaybackAgent::AdvanceFrame()
{
    TVX_STATE_SCOPE("PlA::AF");
    int32_t iNextType = 0;
    uint64_t uiNextTime = m_Frame.m_uiTime;
    // The distance to the next record decides how long this frame lasts. Without a next record its
    // time is taken as this frame's own, which makes the distance 0.
    if (!m_Recording.PeekNextRecord(iNextType, uiNextTime))
    {
        uiNextTime = m_Frame.m_uiTime;
    }
    const uint64_t uiMedia =
        m_Recording.GetSleepTimeMicroseconds(m_Frame.m_iType, m_Frame.m_uiTime, uiNextTime, m_Frame.m_uiSize);
    m_bHasFrame = false;
    m_ProcessingWatch.Stop();
    // The pacing turns the frame's media time and the time already spent on it into the delay
    // before the next read.
    const uint64_t uiDelay = m_Pacing.Advance(uiMedia, m_ProcessingWatch.GetElapsedMicroseconds());
    // The first steps only: a long playback keeps no growing list.
    if (m_Delays.size() < MAX_KEPT_STEPS)
    {
        m_MediaTimes.push_back(uiMedia);
        m_Delays.push_back(uiDelay);
    }
    ScheduleRead(static_cast<int64_t>(uiDelay), "advance frame");
}

// Under the lock.
bool CPlaybackAgent::FindLocation()
{
    // A frame earlier than the first one counts as offset 0, as the unsigned difference would
    // wrap. The factor 10 turns microseconds into the 100 ns units of a file time: 2 seconds,
    // 2000000, become 20000000.
    uint64_t uiOffset = m_Frame.m_uiTime > m_Recording.GetFirstFrameTime()
                            ? m_Frame.m_uiTime - m_Recording.GetFirstFrameTime()
                            : 0;
    const uint64_t uiInstant = m_Recording.GetStartingFileTime() + uiOffset * 10;
    SLocationInfo Found;
    if (!m_Locations.FindNextLocation(uiInstant, Found))
    {
        return false;
    }
    // Assigns the base part alone; the fields that address the packet are filled in below.
    static_cast<SLocationInfo&>(m_Location) = Found;
    m_Location.m_uiDeviceId = static_cast<uint32_t>(m_iDeviceID);
    m_Location.m_uiIdentifierCount = static_cast<uint32_t>(m_ChainIds.size());
    m_Location.m_puiIdentifiers = m_ChainIds.data();
    m_Location.m_uiChannelValue = static_cast<uint32_t>(m_iPlaybackIndex);
    m_Location.m_uiPlaybackValue = static_cast<uint32_t>(m_iCommandIndex);
    m_Location.m_byDestinationKind = static_cast<uint8_t>(m_iStorageHostType);
    return true;
}

// Under the lock.
void CPlaybackAgent::SendCurrentLocationPacket()
{
    TVX_STATE_SCOPE("PA::SCLP");
    if (m_pManager == nullptr || m_iState != epasPlaying)
    {
        return;
    }
    SBinaryPacketFields* pPacket = m_pManager->AllocateBinaryPacket(ebptPlaybackLocation);
    if (pPacket == nullptr)
    {
        // The frame goes without its position rather than waiting for one.
        ScheduleSendNextPacket(SEND_DELAY, "send playback packet");
        return;
    }
    pPacket->m_pCompletionHandler = this;
    // The same handover as in SendCurrentMediaPacket: a reference for the packet and a local copy
    // of the data, since the lock is free during delivery. Whichever way the packet ends, the
    // frame it belongs to is sent next while playback goes on undisturbed.
    AddRefLocked();
    m_bSending = true;
    const SPlaybackLocationInfo Location = m_Location;
    Unlock();
    bool bStillMine = true;
    m_pManager->SendPlaybackLocation(Location, pPacket, bStillMine);
    Lock(INFINITE_TIMEOUT);
    if (bStillMine)
    {
        m_bSending = false;
        pPacket->m_pCompletionHandler = nullptr;
        pPacket->ReturnToPool();
        if (m_iState == epasPlaying)
        {
            ScheduleSendNextPacket(SEND_DELAY, "send playback packet");
        }
        ReleaseLocked();
    }
}

// Under the lock: a recording still being written has grown.
void CPlaybackAgent::CheckCurrentFile()
{
    TVX_STATE_SCOPE("PA::CCF");
    if (!m_Recording.CheckGrowth())
    {
        return;
    }
    // The initialization message is sent again so that the new frame count, ending time and
    // duration go out. This needs a recording with times and a real span between its first and
    // last frame.
    if (m_Recording.IsTimed() && m_Recording.GetLastFrameTime() > m_Recording.GetFirstFrameTime() &&
        m_pManager != nullptr)
    {
        // The message is sent without the lock; the read goes on when it is back.
        AddRefLocked();
        Unlock();
        SendInitializationMessage();
        Lock(INFINITE_TIMEOUT);
        // This cannot be the last reference, since the ReadTask that led here still holds its own;
        // the result needs no test.
        ReleaseLocked();
    }
}

} // namespace tvx
