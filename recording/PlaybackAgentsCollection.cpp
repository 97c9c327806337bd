/*
 * Keeps the running playback agents in a map by index and turns playback commands into calls on
 * them. HandlePlaybackCommand drops the time-out of the index a command names, creates, looks up
 * or deletes the agent, and queues a fresh time-out if it still holds one, so an agent that gets
 * no more commands is deleted by HandleAgentTimeout. Agents are built by CreateNewAgent, either
 * for a named recording or after CreateAgentForAbstractPlayback has searched the storage for one
 * covering a wanted time. m_Lock guards the map, the last index and the limits, and is released
 * before an agent is configured, commanded or closed.
 */
#include "recording/PlaybackAgentsCollection.h"

#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/DateTime.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/Scheduler.h"
#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "manager/MessagingProtocolManagement.h"
#include "recording/PlaybackAgent.h"
#include "recording/PlaybackStoragePath.h"
#include "recording/RecordingFiles.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"

namespace tvx
{
namespace
{

constexpr int LOG_WARNING = 2;
constexpr uint32_t SEND_REPLY_FLAGS = 4;

} // namespace

CPlaybackAgentsCollection::CPlaybackAgentsCollection(CMessagingProtocolManagement* pManager)
    : m_pManager(pManager)
{
}

CPlaybackAgentsCollection::~CPlaybackAgentsCollection()
{
    // Queued time-outs carry a raw pointer to this collection, so they have to be gone before its
    // memory is.
    ReleaseAllResources();
}

// The stored size is what CreateNewAgent gives to later agents; the running ones are told one by
// one. They are copied out as counted references first, so each stays alive outside m_Lock even if
// it is deleted from the map meanwhile.
void CPlaybackAgentsCollection::SetMaxPacketDataSize(int32_t iSize)
{
    TVX_STATE_SCOPE("PAC::SMPDS");
    std::vector<CStickyPtr<CPlaybackAgent>> Agents;
    {
        CMutualExclusionLock Lock(m_Lock);
        m_iMaxPayload = iSize;
        for (const auto& Entry : m_Agents)
        {
            Agents.push_back(Entry.second);
        }
    }
    for (const auto& Agent : Agents)
    {
        Agent->SetMaxPacketDataSize(iSize);
    }
}

// The limit is looked at only when an agent is about to be created, so lowering it closes none of
// those already running.
void CPlaybackAgentsCollection::SetAgentLimit(int32_t iLimit)
{
    CMutualExclusionLock Lock(m_Lock);
    m_iAgentLimit = iLimit;
}

size_t CPlaybackAgentsCollection::GetCount()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_Agents.size();
}

// The returned pointer is valid for as long as Holder keeps its reference, even if another thread
// deletes the agent from the map. An unknown index clears Holder and gives null.
CPlaybackAgent* CPlaybackAgentsCollection::GetAgent(int32_t iIndex, CStickyPtr<CPlaybackAgent>& Holder)
{
    TVX_STATE_SCOPE("PAC::GA");
    CMutualExclusionLock Lock(m_Lock);
    const auto Found = m_Agents.find(iIndex);
    Holder = Found != m_Agents.end() ? Found->second : nullptr;
    return Holder.Get();
}

bool CPlaybackAgentsCollection::DeleteAgent(int32_t iIndex)
{
    TVX_STATE_SCOPE("PAC::DA");
    // This reference keeps the agent alive between its removal from the map and Close, which runs
    // without m_Lock because it takes the agent's own lock. Of two threads deleting the same
    // index, only the one that finds the entry closes the agent; the other gets false.
    CStickyPtr<CPlaybackAgent> Agent;
    {
        CMutualExclusionLock Lock(m_Lock);
        const auto Found = m_Agents.find(iIndex);
        if (Found == m_Agents.end())
        {
            return false;
        }
        Agent = Found->second;
        m_Agents.erase(Found);
    }
    Agent->Close();
    return true;
}

void CPlaybackAgentsCollection::StopAllPlaybacks()
{
    TVX_STATE_SCOPE("PAC::StAlPl");
    std::map<int32_t, CStickyPtr<CPlaybackAgent>> Agents;
    {
        CMutualExclusionLock Lock(m_Lock);
        // Swapping empties the map in one step, so no command can look up an agent that is about
        // to be closed, and the closing can go on without the lock.
        Agents.swap(m_Agents);
    }
    for (const auto& Entry : Agents)
    {
        RemoveTimeout(Entry.first);
        Entry.second->Close();
    }
}

void CPlaybackAgentsCollection::ReleaseAllResources()
{
    StopAllPlaybacks();
    IScheduler* pScheduler = m_pManager != nullptr ? m_pManager->GetScheduler() : nullptr;
    if (pScheduler != nullptr)
    {
        // Time-outs of agents closed by a command already are gone with them; any left go now.
        pScheduler->RemoveTask(nullptr, &CPlaybackAgentsCollection::HandleAgentTimeout);
    }
}

// A negative limit means no limit, while 0 refuses every request. With a limit of 3, the third
// agent is still accepted because 2 are running, and the fourth is refused. The size is widened to
// a signed 64-bit value so that the comparison with the signed limit is not made unsigned.
bool CPlaybackAgentsCollection::IsAtLimit()
{
    CMutualExclusionLock Lock(m_Lock);
    if (m_iAgentLimit >= 0 && static_cast<int64_t>(m_Agents.size()) >= m_iAgentLimit)
    {
        LogFormatted(m_pManager != nullptr ? m_pManager->GetLogger() : nullptr, LOG_WARNING,
                     "Playback request refused: %d playback agents are running", m_iAgentLimit);
        return true;
    }
    return false;
}

void CPlaybackAgentsCollection::RemoveTimeout(int32_t iIndex)
{
    IScheduler* pScheduler = m_pManager != nullptr ? m_pManager->GetScheduler() : nullptr;
    if (pScheduler != nullptr)
    {
        // The two parameters must be the same pair that ArmTimeout queues, this collection and the
        // index, or the task would not be matched and would later delete an agent still in use.
        pScheduler->RemoveTaskWithParameters(nullptr, &CPlaybackAgentsCollection::HandleAgentTimeout,
                                             reinterpret_cast<uintptr_t>(this),
                                             static_cast<uintptr_t>(iIndex));
    }
}

void CPlaybackAgentsCollection::ArmTimeout(int32_t iIndex)
{
    IScheduler* pScheduler = m_pManager != nullptr ? m_pManager->GetScheduler() : nullptr;
    if (pScheduler != nullptr)
    {
        // The task carries the index and not a reference to the agent, so a waiting time-out does
        // not keep a closed agent alive.
        pScheduler->Schedule(AGENT_TIMEOUT, "playback timeout", nullptr,
                             &CPlaybackAgentsCollection::HandleAgentTimeout, nullptr,
                             reinterpret_cast<uintptr_t>(this), static_cast<uintptr_t>(iIndex));
    }
}

// Runs once per arming, since it never asks to be repeated. If the agent was deleted before the
// task ran, DeleteAgent finds no entry and nothing happens.
void CPlaybackAgentsCollection::HandleAgentTimeout(IScheduler*, uintptr_t uiCollection, uintptr_t uiIndex,
                                                   bool* pbAgain)
{
    TVX_STATE_SCOPE("PAC::AT");
    *pbAgain = false;
    reinterpret_cast<CPlaybackAgentsCollection*>(uiCollection)->DeleteAgent(static_cast<int32_t>(uiIndex));
}

// Returns false only for a command type it does not know; a command that was refused or names an
// unknown agent still counts as handled.
bool CPlaybackAgentsCollection::HandlePlaybackCommand(const SCaptureDeviceCommand& Command)
{
    TVX_STATE_SCOPE("PAC::HPC");
    int32_t ectCommandType = Command.m_ectType;
    TVX_STATE_VARIABLE(ectCommandType, tvx::esvtInt32);
    // The time-out is removed before the command is carried out, so it is less likely to expire
    // during the work; it is queued anew at the end.
    if (Command.m_iIndex > 0)
    {
        RemoveTimeout(Command.m_iIndex);
    }
    // Stays empty unless an agent was created or found, and that decides at the end whether a
    // time-out is queued.
    CStickyPtr<CPlaybackAgent> Agent;
    switch (Command.m_ectType)
    {
        case ectInitializePlayback:
            if (CreateNewAgent(Command, Agent) != nullptr)
            {
                Agent->SendInitializationMessage();
            }
            break;
        case ectClosePlayback:
            DeleteAgent(Command.m_iIndex);
            // Returning here skips the arming, as there is no agent left to time out.
            return true;
        case ectInitializeAbstractPlayback:
        {
            SMonitorMessage Reply;
            // Type 0 marks a reply that was not filled in. CreateAgentForAbstractPlayback sets a
            // real type only when its search found nothing to play, so a refusal by the agent
            // limit or an unusable time sends no message.
            Reply.m_emmtType = static_cast<EMonitorMessageType>(0);
            if (CreateAgentForAbstractPlayback(Command, Agent, Reply) != nullptr)
            {
                Agent->SendInitializationMessage();
            }
            else if (Reply.m_emmtType != 0 && m_pManager != nullptr)
            {
                m_pManager->DistributeMonitorMessage(Reply, SEND_REPLY_FLAGS);
            }
            break;
        }
        case ectStartPlayback:
        case ectStopPlayback:
        case ectSetPlaybackPosition:
        case ectPausePlayback:
        case ectPlaybackSetAlive:
        case ectSetPlaybackFrameRate:
        case ectSetPlaybackSpeed:
        case ectPlaybackNextMediaFile:
        case ectSetPlaybackTime:
        case ectResendPlaybackPacket:
            // All of these commands need an existing agent. The lookup alone is enough to get the
            // time-out renewed below, which is how a command with no further action keeps its
            // agent running.
            if (GetAgent(Command.m_iIndex, Agent) == nullptr)
            {
                return true;
            }
            switch (Command.m_ectType)
            {
                case ectStartPlayback:
                    Agent->Play(Command.m_iCommandIndex, Command.m_bResetBuffer);
                    break;
                case ectStopPlayback:
                    Agent->Stop(Command.m_iCommandIndex);
                    break;
                case ectSetPlaybackPosition:
                    // The range is checked before the cast, because -1 would otherwise become
                    // frame 4294967295. A position out of range is ignored, but the agent's
                    // time-out is still renewed.
                    if (Command.m_llPosition >= 0 && Command.m_llPosition <= UINT32_MAX)
                    {
                        Agent->SetPosition(Command.m_iCommandIndex,
                                           static_cast<uint32_t>(Command.m_llPosition),
                                           Command.m_bResetBuffer);
                    }
                    break;
                case ectPausePlayback:
                    Agent->Pause(Command.m_iCommandIndex);
                    break;
                case ectSetPlaybackFrameRate:
                    Agent->SetFrameRate(Command.m_iFrameRate);
                    break;
                case ectSetPlaybackSpeed:
                    Agent->SetSpeed(Command.m_dSpeed);
                    break;
                case ectPlaybackNextMediaFile:
                    Agent->SwitchToNextMediaFile(Command.m_iCommandIndex);
                    break;
                case ectSetPlaybackTime:
                    Agent->FindTime(Command.m_iTime);
                    // FindTime takes no command index, unlike the other positioning calls, so it
                    // is handed over separately.
                    Agent->SetCommandIndex(Command.m_iCommandIndex);
                    break;
                default:
                    // Set Alive and resend requests only keep the agent.
                    break;
            }
            break;
        default:
            return false;
    }
    if (Agent)
    {
        ArmTimeout(Agent->GetPlaybackIndex());
    }
    return true;
}

// Builds an agent for the recording named by directory and name, and enters it in the map only
// once it is initialized and positioned. On any failure it returns null with Holder empty and the
// map unchanged.
CPlaybackAgent* CPlaybackAgentsCollection::CreateNewAgent(const SCaptureDeviceCommand& Command,
                                                          CStickyPtr<CPlaybackAgent>& Holder)
{
    TVX_STATE_SCOPE("PAC::CNA");
    Holder = nullptr;
    if (m_pManager == nullptr || IsAtLimit())
    {
        return nullptr;
    }
    CMediaRecorderConfiguration* pSettings = m_pManager->GetRecordersStorageSettings();
    if (pSettings == nullptr)
    {
        return nullptr;
    }
    std::wstring wsFolder;
    // The directory and the name both come from the command, so they are checked before an index
    // is used up or an agent is made: the directory must give a folder under the storage root, and
    // the name must be a plain file name.
    if (!MakePlaybackFolder(pSettings->GetRootDirectory(Command.m_essStorageSource), Command.m_wsDirectory,
                            wsFolder) ||
        !CRecordingFiles::IsPlainFileName(Command.m_wsName))
    {
        LogFormatted(
            m_pManager->GetLogger(), LOG_WARNING,
            "Playback request refused: the recording \"%ls\" in \"%ls\" is not below the storage root",
            Command.m_wsName.c_str(), Command.m_wsDirectory.c_str());
        return nullptr;
    }
    int32_t iIndex = 0;
    int32_t iMaxPayload = 0;
    {
        CMutualExclusionLock Lock(m_Lock);
        // Indexes are not reused after a failure: if Init fails for index 7, the next agent gets
        // 8.
        iIndex = ++m_iLastIndex;
        iMaxPayload = m_iMaxPayload;
    }
    CStickyPtr<CPlaybackAgent> Agent(new AutoDeleteThreadObjectImpl<CPlaybackAgent>());
    Agent->SetPlaybackIndex(iIndex);
    Agent->SetMaxPacketDataSize(iMaxPayload);
    Agent->SetManager(m_pManager);
    Agent->SetRequest(Command.m_wsMonitorsChain, Command.m_iDeviceID, Command.GetMachineRoleCode(),
                      Command.m_bSendLocations);
    // The agent keeps this pointer without owning it, so the settings object must outlive every
    // agent.
    Agent->SetEncryptionSettings(&pSettings->m_Encryption);
    if (!Agent->Init(Command.m_wsDirectory, wsFolder, Command.m_wsName))
    {
        Agent->Close();
        return nullptr;
    }
    // For this command m_llPosition is a time in seconds, not a frame number as in
    // ectSetPlaybackPosition. If the time cannot be found, playback begins at frame 0; the command
    // index -1 is the agent's initial value, as no positioning command caused this move.
    if (!Agent->FindTime(static_cast<int32_t>(static_cast<uint32_t>(Command.m_llPosition))))
    {
        Agent->SetPosition(-1, 0, true);
    }
    {
        CMutualExclusionLock Lock(m_Lock);
        m_Agents[iIndex] = Agent;
    }
    Holder = Agent;
    return Holder.Get();
}

// Finds a recording of the source device that was running at the wanted moment and starts an agent
// on it through CreateNewAgent. The first match that can be opened wins; one that fails is passed
// over and the search goes on.
CPlaybackAgent* CPlaybackAgentsCollection::CreateAgentForAbstractPlayback(
    const SCaptureDeviceCommand& Command, CStickyPtr<CPlaybackAgent>& Holder, SMonitorMessage& Reply)
{
    TVX_STATE_SCOPE("PAC::CAFAP");
    Holder = nullptr;
    if (m_pManager == nullptr || IsAtLimit())
    {
        return nullptr;
    }
    SDateTime Target;
    if (!ParseDateTime(Command.m_wsTimeText, Target))
    {
        // Without a readable time text, m_iTime says how many seconds before now the wanted moment
        // lies, so it must be at least 1. File times count units of 100 ns: 90 seconds become
        // 900000000 units.
        if (Command.m_iTime < 1)
        {
            return nullptr;
        }
        uint64_t uiNow = 0;
        if (!LocalDateTimeToFileTime(m_pManager->GetCurrentLocalTime(), uiNow) ||
            !FileTimeToLocalDateTime(uiNow - static_cast<uint64_t>(Command.m_iTime) * 10000000ULL, Target))
        {
            return nullptr;
        }
    }
    std::vector<EStorageSource> Sources;
    switch (Command.m_essStorageSource)
    {
        case essUndefined:
            // With no source given, downloads are searched before recordings. Any source other
            // than these leaves the list empty, which leads straight to the "not found" reply.
            Sources = {essDownloads, essRecording};
            break;
        case essRecording:
        case essDownloads:
            Sources = {Command.m_essStorageSource};
            break;
        default:
            break;
    }
    CMediaRecorderConfiguration* pSettings = m_pManager->GetRecordersStorageSettings();
    uint64_t uiTarget = 0;
    LocalDateTimeToFileTime(Target, uiTarget);
    for (EStorageSource essSource : Sources)
    {
        std::wstring wsDirectory;
        std::wstring wsFolder;
        if (pSettings == nullptr || !pSettings->GetRecordingFolder(
                                        essSource, Target, Command.m_iSourceDeviceID, wsDirectory, wsFolder))
        {
            continue;
        }
        // The folder is joined to base names by plain concatenation below, so it has to end in a
        // separator.
        if (!wsFolder.empty() && wsFolder.back() != GetPathSeparator())
        {
            wsFolder += GetPathSeparator();
        }
        std::vector<std::wstring> Names;
        ListFiles(wsFolder.c_str(), L".mfd", Names);
        for (const std::wstring& wsFile : Names)
        {
            // A name that is only the four-character extension has no base name left; "a.mfd"
            // gives "a".
            if (wsFile.size() <= 4)
            {
                continue;
            }
            const std::wstring wsBase = wsFile.substr(0, wsFile.size() - 4);
            SRecordingSummary Summary;
            SDateTime Start;
            SDateTime End;
            uint64_t uiStart = 0;
            uint64_t uiEnd = 0;
            // A negative channel in the command accepts any channel of the recording. The start
            // and end are converted before they are compared, and both bounds are exclusive: a
            // recording from 10:00:00 to 10:10:00 matches 10:05:00 but not 10:10:00.
            if (!CRecordingFiles::GetMediaFileSummary(wsFolder + wsBase, Summary) ||
                Summary.m_iDeviceID != Command.m_iSourceDeviceID ||
                (Command.m_iVideoChannel >= 0 && Summary.m_iVideoIndex != Command.m_iVideoChannel) ||
                (Command.m_iAudioChannel >= 0 && Summary.m_iAudioIndex != Command.m_iAudioChannel) ||
                !ParseDateTime(Summary.m_wsStartingTime, Start) ||
                !ParseDateTime(Summary.m_wsEndingTime, End) || !LocalDateTimeToFileTime(Start, uiStart) ||
                !LocalDateTimeToFileTime(End, uiEnd) || !(uiStart < uiTarget && uiTarget < uiEnd))
            {
                continue;
            }
            // A copy is turned into an ordinary request for a named recording, leaving Command
            // unchanged for the next candidate and for the reply.
            SCaptureDeviceCommand Named = Command;
            Named.m_ectType = ectInitializePlayback;
            Named.m_essStorageSource = essSource;
            Named.m_wsDirectory = wsDirectory;
            Named.m_wsName = wsBase;
            // The offset into the recording in seconds, which CreateNewAgent passes to FindTime: a
            // start at 10:00:00 and a target of 10:01:30 give 36090 - 36000 = 90.
            Named.m_llPosition = Target.GetSecondsOfDay() - Start.GetSecondsOfDay();
            if (CreateNewAgent(Named, Holder) != nullptr)
            {
                return Holder.Get();
            }
        }
    }
    // Reached when no recording matched or none of the matches could be opened. The reply repeats
    // the request's own values, including the source as asked for rather than those searched, so
    // the requester can tell which request it answers.
    Reply.m_emmtType = emmtAbstractPlaybackNotFound;
    Reply.m_wsMonitorsChain = Command.m_wsMonitorsChain;
    Reply.m_iDeviceID = Command.m_iDeviceID;
    Reply.m_eshtStorageHostType = static_cast<EStorageHostType>(Command.GetMachineRoleCode());
    Reply.m_essStorageSource = Command.m_essStorageSource;
    Reply.m_iIndex = Command.m_iIndex;
    Reply.m_wsStartingTime = Command.m_wsTimeText;
    Reply.m_iNumberOfSeconds = Command.m_iTime;
    Reply.m_iSourceDeviceID = Command.m_iSourceDeviceID;
    return nullptr;
}

} // namespace tvx
