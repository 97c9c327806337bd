// The server-local storage commands of CMessagingProtocolManagement: the dispatcher, the deferred
// queue's task, the "Media Files List" reply, rename and delete of recordings and directories and
// the permission checks on stored files.
#include <algorithm>
#include <climits>

#include <sys/stat.h>

#include "foundation/DateTime.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "foundation/TextUtilities.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/MonitorsChain.h"
#include "manager/SoftwareUpdatesHolder.h"
#include "manager/StoredFileNames.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/CaptureDeviceCommandsQueue.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "manager/seams/MediaRecorderFiles.h"
#include "manager/seams/MediaRecordersCollection.h"
#include "manager/seams/PlaybackAgentsCollection.h"
#include "manager/seams/UploadAgentsCollection.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"

namespace tvx
{

namespace
{

// Start and stop pass the same reason, so a manual stop carries the code of the manual start.
constexpr uint32_t REASON_MANUAL = 1;
// Loading recording descriptions can take long on a polling thread: it yields every so many.
constexpr size_t MEDIA_FILES_PER_YIELD = 8;
// The folder under the storage root that storage source 2 names, and the level that renames or
// deletes there (the maintenance level).
constexpr wchar_t SOFTWARE_UPDATES_FOLDER[] = L"Software Updates";
// A directory delete needs the higher of this level and the command's own. Renaming or deleting a
// single file checks it in addition to the file's normal permission check.
constexpr int32_t SOFTWARE_UPDATES_CHANGE_LEVEL = edalAdministrative;

// Shorthand for warnings with one text parameter; those that need more fill their record in place.
void LogStorageWarning(ILogger* pLogger, const wchar_t* wszText, const wchar_t* wszName,
                       const std::wstring& wsValue)
{
    LogRecordIfEnabled(pLogger, ellWarning, wszText,
                       [&](SLogRecord& Record) { Record.AddStringParameter(wszName, wsValue); });
}

// Last write time as "yyyy/mm/dd hh:mm:ss" of the file's own clock (no time-zone change) and size,
// from one look at the file.
void FillFileTimeAndSize(const std::wstring& wsPath, SMediaFileEntry& Entry)
{
    constexpr int64_t SECONDS_FROM_1601_TO_1970 = 11644473600LL;
    struct stat Status
    {
    };
    // When the file can't be read, the entry keeps its empty time and default size and still stays
    // in the list.
    if (::stat(WideToUtf8(wsPath).c_str(), &Status) != 0)
    {
        return;
    }
    SDateTime Time;
    // The file's time is turned into 100-nanosecond ticks since 1601, the form FileTimeToDateTime
    // takes. A file stamped exactly 1970-01-01 00:00:00 gives 11644473600 * 10000000 =
    // 116444736000000000 ticks, and tv_nsec / 100 adds the part below a second.
    const uint64_t uiFileTime =
        static_cast<uint64_t>(Status.st_mtim.tv_sec + SECONDS_FROM_1601_TO_1970) * 10000000ULL +
        static_cast<uint64_t>(Status.st_mtim.tv_nsec / 100);
    // A time before 1601 would make the sum negative and wrap to a huge tick count, so the seconds
    // are tested before the ticks are used.
    if (Status.st_mtim.tv_sec >= -SECONDS_FROM_1601_TO_1970 && FileTimeToDateTime(uiFileTime, Time))
    {
        Entry.m_wsEndingTime = DateTimeToStringW(Time);
    }
    // The size is filled in even when the time could not be converted.
    Entry.m_llSize = static_cast<int64_t>(Status.st_size);
}

// The device of a downloads folder "Device <id>/..." (separators of either kind, leading ones
// skipped); 0 for a folder of no device.
int32_t DeviceOfDownloadsFolder(const std::wstring& wsDirectory)
{
    // Example: "/Device 42/in" starts at index 1 and its first component ends at index 10, so
    // wsFirst is "Device 42". The seven characters of the prefix are skipped and the digits "42"
    // give 42.
    const size_t uStart = wsDirectory.find_first_not_of(L"/\\");
    if (uStart == std::wstring::npos)
    {
        return 0;
    }
    const size_t uEnd = wsDirectory.find_first_of(L"/\\", uStart);
    const std::wstring wsFirst =
        wsDirectory.substr(uStart, uEnd == std::wstring::npos ? std::wstring::npos : uEnd - uStart);
    const std::wstring wsPrefix = L"Device ";
    // At least one and at most nine characters may follow the prefix. Nine digits reach 999999999,
    // which fits in int32_t, so the loop below can't overflow. The prefix must match exactly,
    // upper and lower case included.
    if (wsFirst.size() <= wsPrefix.size() || wsFirst.size() > wsPrefix.size() + 9 ||
        wsFirst.compare(0, wsPrefix.size(), wsPrefix) != 0)
    {
        return 0;
    }
    int32_t iDeviceID = 0;
    for (size_t i = wsPrefix.size(); i < wsFirst.size(); ++i)
    {
        // One character that is no digit makes the whole folder one of no device: "Device 42a"
        // gives 0, not 42.
        if (wsFirst[i] < L'0' || wsFirst[i] > L'9')
        {
            return 0;
        }
        iDeviceID = iDeviceID * 10 + (wsFirst[i] - L'0');
    }
    return iDeviceID;
}

} // namespace

// Reached directly from QueueOrExecuteLocalStorageCommand or later from DrainStorageCommands, so
// it may run on another thread than the one that took the command. The handlers' results are
// dropped here; a requester learns of success only through the messages they send. With a null
// pSource the listing, rename, file delete, section and upload handlers skip their permission
// checks.
void CMessagingProtocolManagement::ExecuteLocalStorageCommand(const SCaptureDeviceCommand& Command,
                                                              CMessagingConnectionContext* pSource)
{
    TVX_STATE_SCOPE("MPM::ELSC");
    int32_t ectType = Command.m_ectType;
    TVX_STATE_VARIABLE(ectType, tvx::esvtInt32);
    switch (Command.m_ectType)
    {
        case ectStartRecording:
            if (m_pRecorders != nullptr)
            {
                m_pRecorders->SetRecording(Command, REASON_MANUAL);
            }
            break;
        case ectStopRecording:
            if (m_pRecorders != nullptr)
            {
                // The stop names its recorder by m_iIndex alone, while the start hands over the
                // whole command.
                m_pRecorders->StopRecording(static_cast<uint32_t>(Command.m_iIndex), true, REASON_MANUAL);
            }
            break;
        case ectGetRecordingsList:
            SendRecordingsList(Command, pSource);
            break;
        case ectRenameRecording:
            RenameRecording(Command, pSource);
            break;
        case ectDeleteRecording:
            DeleteRecording(Command, pSource);
            break;
        case ectDeleteDirectory:
            DeleteRecordingDirectory(Command, pSource);
            break;
        case ectRequestFileContent:
            SendStoredFile(Command, pSource);
            break;
        case ectCloneMediaSection:
            ExtractMediaSection(Command, pSource);
            break;
        default:
            // Playback commands are a range of the enumeration plus single values outside it. The
            // range test relies on the order of the enumerators: a new value placed between its
            // two ends is sent to the playback agents as well. A type that matches nothing is
            // ignored without a log entry.
            if ((Command.m_ectType >= ectInitializePlayback &&
                 Command.m_ectType <= ectSetPlaybackFrameRate) ||
                Command.m_ectType == ectSetPlaybackSpeed || Command.m_ectType == ectPlaybackNextMediaFile ||
                Command.m_ectType == ectSetPlaybackTime || Command.m_ectType == ectResendPlaybackPacket ||
                Command.m_ectType == ectInitializeAbstractPlayback)
            {
                if (m_pPlaybackAgents != nullptr)
                {
                    m_pPlaybackAgents->HandlePlaybackCommand(Command);
                }
            }
            break;
    }
}

// Without a second scheduler or a queue the command runs at once on the calling thread, and the
// caller waits for the disk work. Otherwise it is only stored, and the drain task runs it later.
void CMessagingProtocolManagement::QueueOrExecuteLocalStorageCommand(const SCaptureDeviceCommand& Command,
                                                                     CMessagingConnectionContext* pSource)
{
    IScheduler* pSecond = m_pSecondScheduler.Get();
    if (pSecond == nullptr || m_pCommandsQueue == nullptr)
    {
        ExecuteLocalStorageCommand(Command, pSource);
        return;
    }
    // The task is scheduled when the queue was empty; it drains what comes in meanwhile.
    if (m_pCommandsQueue->Enqueue(Command, pSource) == 1)
    {
        // This manager's address and 0 are also what CancelDeferredStorageCommands uses to find
        // the task. Change both places together, or the cancel will miss a pending task.
        pSecond->Schedule(0, "device command", nullptr,
                          &CMessagingProtocolManagement::TimerTaskDrainStorageCommands, nullptr,
                          reinterpret_cast<uintptr_t>(this), 0);
    }
}

// Each scheduling runs the drain once and asks for no repeat; the next command that enters an
// empty queue schedules a new task.
void CMessagingProtocolManagement::TimerTaskDrainStorageCommands(IScheduler*, uintptr_t uiManager, uintptr_t,
                                                                 bool* pbAgain)
{
    TVX_STATE_SCOPE("MPM::TTDSC");
    reinterpret_cast<CMessagingProtocolManagement*>(uiManager)->DrainStorageCommands();
    *pbAgain = false;
}

// Runs the queued commands one after another until the queue is empty or the manager is stopping.
void CMessagingProtocolManagement::DrainStorageCommands()
{
    TVX_STATE_SCOPE("MPM::DSC");
    // The stopping flag is looked at between commands only. A command that has begun runs to its
    // end, and those still queued are left for CancelDeferredStorageCommands.
    while (!IsStopping() && m_pCommandsQueue != nullptr)
    {
        SCaptureDeviceCommand Command;
        CMessagingConnectionContext* pSource = nullptr;
        // Declared inside the loop, so that what it holds is let go after each command and not
        // kept until the whole queue is drained. ExecuteLocalStorageCommand uses the raw pSource,
        // so the holder has to outlive that call.
        CStickyPtr<CMessagingConnectionContext> Holder;
        if (!m_pCommandsQueue->Dequeue(Command, &pSource, Holder))
        {
            return;
        }
        ExecuteLocalStorageCommand(Command, pSource);
    }
}

// A null scheduler switches back to running storage commands directly on the caller's thread.
void CMessagingProtocolManagement::SetDeferredStorageCommands(IScheduler* pSecondScheduler)
{
    m_pSecondScheduler = pSecondScheduler;
}

// Call it while the second scheduler is still set: without one it returns before removing the task
// or emptying the queue. The manager should already be stopping, because that flag is what ends a
// long drain early; otherwise the wait lasts until the queue has been worked off.
void CMessagingProtocolManagement::CancelDeferredStorageCommands()
{
    IScheduler* pSecond = m_pSecondScheduler.Get();
    if (pSecond == nullptr)
    {
        return;
    }
    // The drain task names this manager: none may run after the release. A drain that is running
    // is waited for; it stops at the stopping flag.
    while (pSecond->RemoveTaskWithParameters(nullptr,
                                             &CMessagingProtocolManagement::TimerTaskDrainStorageCommands,
                                             reinterpret_cast<uintptr_t>(this), 0))
    {
    }
    // What is left queued lets go of its conversations, which hold the manager.
    SCaptureDeviceCommand Command;
    CMessagingConnectionContext* pSource = nullptr;
    CStickyPtr<CMessagingConnectionContext> Holder;
    // The commands taken out here are dropped, not executed. This comes after the task removal, so
    // no drain is taking from the queue at the same time.
    while (m_pCommandsQueue != nullptr && m_pCommandsQueue->Dequeue(Command, &pSource, Holder))
    {
        // Lets go of the conversation at once, including the one of the last command.
        Holder = nullptr;
    }
}

// Builds root, optional updates folder and relative directory, and ends the path with a separator
// so that callers can append a file name directly. With the root "/data", the software update
// source and the directory "a", the result is "/data/Software Updates/a/". wsDirectory is taken as
// it stands, so command handlers must pass it through IsAcceptedRelativeDirectory first. On false
// wsPath is empty.
bool CMessagingProtocolManagement::BuildStorageDirectoryPath(int32_t iStorageSource,
                                                             const std::wstring& wsDirectory,
                                                             std::wstring& wsPath)
{
    CMediaRecorderConfiguration* pConfiguration = GetRecordersStorageSettings();
    wsPath = pConfiguration != nullptr
                 ? pConfiguration->GetRootDirectory(static_cast<EStorageSource>(iStorageSource))
                 : std::wstring();
    // Without a root the relative directory would name a folder of the machine's own root.
    if (wsPath.empty())
    {
        return false;
    }
    EnsureTrailingPathSeparator(wsPath);
    // Software updates keep a folder of their own beside the recordings.
    if (iStorageSource == essSoftwareUpdate)
    {
        wsPath += SOFTWARE_UPDATES_FOLDER;
        EnsureTrailingPathSeparator(wsPath);
    }
    wsPath += wsDirectory;
    EnsureTrailingPathSeparator(wsPath);
    return true;
}

// Answers a list request, and is also called after a successful rename or delete so that the
// requester sees the new state. It adds folders, text logs, images, modem logs and recordings in
// that order, then distributes one reply. An unaccepted directory gets a log entry but no reply.
void CMessagingProtocolManagement::SendRecordingsList(const SCaptureDeviceCommand& Command,
                                                      CMessagingConnectionContext* pSource)
{
    TVX_STATE_SCOPE("MPM::SRL");
    const char* szState = "Initial";
    TVX_STATE_VARIABLE(szState, tvx::esvtText);
    if (!IsAcceptedRelativeDirectory(Command.m_wsDirectory))
    {
        LogStorageWarning(m_pLogger, L"Send recordings list - invalid relative directory", L"Directory",
                          Command.m_wsDirectory);
        return;
    }
    SMonitorMessage Reply;
    Reply.m_emmtType = emmtMediaFilesList;
    Reply.m_wsMonitorsChain = Command.m_wsMonitorsChain;
    Reply.m_iDeviceID = Command.m_iDeviceID;
    Reply.m_wsDirectory = Command.m_wsDirectory;
    Reply.m_eshtStorageHostType = static_cast<EStorageHostType>(Command.GetMachineRoleCode());
    Reply.m_essStorageSource = Command.m_essStorageSource;
    Reply.m_iReceiveToken = Command.m_iReceiveToken;

    szState = "GDSA";
    std::wstring wsFull;
    const bool bStorage =
        BuildStorageDirectoryPath(Command.m_essStorageSource, Command.m_wsDirectory, wsFull);
    uint64_t uiTotal = 0;
    uint64_t uiFree = 0;
    // Stays 0 when there is no storage path or the disk can't be asked.
    Reply.m_iFreeSpaceMBytes = 0;
    if (bStorage && GetAvailableDiskSpace(wsFull.c_str(), &uiTotal, &uiFree))
    {
        // The shift by 20 turns bytes into whole megabytes: 5368709120 bytes free become 5120. The
        // cap keeps a volume with 2 PiB or more free from turning into a negative number.
        Reply.m_iFreeSpaceMBytes = static_cast<int32_t>(std::min<uint64_t>(uiFree >> 20, INT32_MAX));
    }

    // Every command that came over a connection is checked file by file.
    auto Allowed = [&](int32_t iDeviceID, int32_t iFeature)
    { return pSource == nullptr || VerifyFileCommandPermission(iDeviceID, iFeature, pSource); };
    // Use the returned reference before the next AddEntry, since growing the list can move its
    // entries.
    auto AddEntry = [&](EMediaFileType Type, const std::wstring& wsName) -> SMediaFileEntry&
    {
        Reply.m_MediaFiles.emplace_back();
        Reply.m_MediaFiles.back().m_emftMediaFileType = Type;
        Reply.m_MediaFiles.back().m_wsName = wsName;
        return Reply.m_MediaFiles.back();
    };

    // Found counts each description file and accepted only those that reach the reply; the
    // difference selects the warning after the scan.
    int iMediaFound = 0;
    int iMediaAccepted = 0;
    if (bStorage)
    {
        szState = "FindDirs";
        std::vector<std::wstring> Names;
        ListSubdirectories(wsFull.c_str(), Names);
        szState = "AddDirs";
        for (const std::wstring& wsName : Names)
        {
            AddEntry(emftFilesFolder, wsName);
        }

        szState = "FindTextFiles";
        Names.clear();
        ListFiles(wsFull.c_str(), L".txt", Names);
        szState = "AddTextFiles";
        for (const std::wstring& wsName : Names)
        {
            int32_t iNumber = 0;
            EMediaFileType Type = emftUndefined;
            int32_t iFeature = 0;
            // The kind of log is read from the file name, and the first parser that matches wins.
            // The number in the name serves as the device id for the permission check, and each
            // kind asks for its own viewing right. Text files that match no parser are left out.
            if (ParseLocationsLogFileName(wsName, iNumber))
            {
                Type = emftLocationsLog;
                iFeature = edfViewLocation;
            }
            else if (ParseEventsLogFileName(wsName, iNumber))
            {
                Type = emftEventsLog;
                iFeature = edfViewEvents;
            }
            else if (ParseDebugLogFileName(wsName, iNumber))
            {
                Type = emftDebugLog;
                iFeature = edfViewLog;
            }
            else if (ParseTransfersListFileName(wsName, iNumber))
            {
                Type = emftTransfersList;
                iFeature = edfViewFileTransfers;
            }
            if (Type == emftUndefined || !Allowed(iNumber, iFeature))
            {
                continue;
            }
            SMediaFileEntry& Entry = AddEntry(Type, wsName);
            // A transfers list is sent with its name and type only; the three logs also get their
            // last write time and size.
            if (Type != emftTransfersList)
            {
                FillFileTimeAndSize(wsFull + wsName, Entry);
            }
        }

        szState = "FindImages";
        Names.clear();
        ListFiles(wsFull.c_str(), L".jpg", Names);
        szState = "AddImages";
        for (const std::wstring& wsName : Names)
        {
            int32_t iNumber = 0;
            if (ParseImageFileName(wsName, iNumber) && Allowed(iNumber, edfViewEvents))
            {
                AddEntry(emftJPEGImageFile, wsName);
            }
        }

        szState = "Find Modem Diagnostic Files";
        Names.clear();
        // Names is cleared once before this loop and not inside it, because the files of the three
        // endings are collected into one list.
        for (const wchar_t* wszEnding : {L".log", L".bin", L".dml"})
        {
            ListFiles(wsFull.c_str(), wszEnding, Names);
        }
        // Without the sort the files would be grouped by ending; this puts them in one order by
        // name.
        std::sort(Names.begin(), Names.end());
        szState = "Are Modem Diagnostic Files";
        for (const std::wstring& wsName : Names)
        {
            // These files belong to no particular device. Device 0 makes
            // VerifyFileCommandPermission use the access level of the conversation itself.
            if (IsDiagnosticLogFileName(wsName) && Allowed(0, edfViewLog))
            {
                AddEntry(emftModemDiagnosticLog, wsName);
            }
        }

        szState = "FindMediaFiles";
        Names.clear();
        ListFiles(wsFull.c_str(), L".mfd", Names);
        szState = "AddMediaFiles";
        IMediaRecorderFiles* pFiles = m_pRecorders != nullptr ? m_pRecorders->GetRecorderFiles() : nullptr;
        for (const std::wstring& wsName : Names)
        {
            ++iMediaFound;
            // Counted before the checks, so rejected files also lead to a yield: it happens at the
            // 8th, 16th, 24th file and so on, whatever their outcome.
            if (iMediaFound % MEDIA_FILES_PER_YIELD == 0)
            {
                YieldTimeSlice("media recordings list");
            }
            // Cuts off the four characters of ".mfd". The names come from a search for that
            // ending, so the subtraction can't go below zero.
            const std::wstring wsBase = wsName.substr(0, wsName.size() - 4);
            SMediaFileSummary Summary;
            // The description has to be loaded before the permission check, because the device
            // that owns the recording is known only from it.
            if (pFiles == nullptr || !pFiles->GetMediaFileSummary(wsFull + wsBase, Summary))
            {
                LogRecordIfEnabled(m_pLogger, ellWarning, L"Media file with bad status rejected from list",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddStringParameter(L"Directory", wsFull);
                                       Record.AddStringParameter(L"File", wsName);
                                   });
                continue;
            }
            if (!Allowed(Summary.m_iDeviceID, edfPlayback))
            {
                LogRecordIfEnabled(m_pLogger, ellWarning, L"Media file with no permission rejected from list",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddStringParameter(L"Directory", wsFull);
                                       Record.AddStringParameter(L"File", wsName);
                                   });
                continue;
            }
            // Recordings are listed under the name without ".mfd"; the extension of the media file
            // itself travels in a field of its own.
            SMediaFileEntry& Entry = AddEntry(static_cast<EMediaFileType>(Summary.m_iMediaFileType), wsBase);
            Entry.m_wsStartingTime = Summary.m_wsStartingTime;
            Entry.m_wsEndingTime = Summary.m_wsEndingTime;
            Entry.m_iDeviceID = Summary.m_iDeviceID;
            Entry.m_wsMediaFileExtension = Summary.m_wsMediaFileExtension;
            Entry.m_iDuration = Summary.m_iDuration;
            Entry.m_iVideoChannel = Summary.m_iVideoChannel;
            Entry.m_iAudioChannel = Summary.m_iAudioChannel;
            ++iMediaAccepted;
        }
    }
    // Three description files found and all rejected log the first warning, even when images or
    // folders are in the reply. The second appears only when the reply holds no entry of any kind,
    // which includes the case of no storage path.
    if (iMediaFound > 0 && iMediaAccepted == 0)
    {
        LogStorageWarning(m_pLogger, L"No media files confirmed.", L"Directory", wsFull);
    }
    else if (Reply.m_MediaFiles.empty())
    {
        LogStorageWarning(m_pLogger, L"Empty directory items list.", L"Directory", wsFull);
    }
    szState = "DistributeMessage";
    // The reply goes out even when it is empty, so a request for an accepted directory is
    // answered.
    DistributeMonitorMessage(Reply, 4);
}

// Shared first step of rename and delete. Directory and name are checked before a path is built
// from them, and the two texts let the log tell which command was refused. wsFull may be used only
// when the result is not null. Missing recorders or a missing storage root also give null, but
// without a log entry.
IMediaRecorderFiles*
CMessagingProtocolManagement::CheckRecordingFileCommand(const SCaptureDeviceCommand& Command,
                                                        const wchar_t* wszInvalidDirectory,
                                                        const wchar_t* wszInvalidName, std::wstring& wsFull)
{
    if (!IsAcceptedRelativeDirectory(Command.m_wsDirectory))
    {
        LogStorageWarning(m_pLogger, wszInvalidDirectory, L"Directory", Command.m_wsDirectory);
        return nullptr;
    }
    if (!IsAcceptedFileName(Command.m_wsName))
    {
        LogStorageWarning(m_pLogger, wszInvalidName, L"Filename", Command.m_wsName);
        return nullptr;
    }
    IMediaRecorderFiles* pFiles = m_pRecorders != nullptr ? m_pRecorders->GetRecorderFiles() : nullptr;
    if (pFiles == nullptr ||
        !BuildStorageDirectoryPath(Command.m_essStorageSource, Command.m_wsDirectory, wsFull))
    {
        return nullptr;
    }
    return pFiles;
}

// Checks directory, old name, new name and permission before anything on disk is touched. On
// failure it returns false and sends nothing to the requester.
bool CMessagingProtocolManagement::RenameRecording(const SCaptureDeviceCommand& Command,
                                                   CMessagingConnectionContext* pSource)
{
    TVX_STATE_SCOPE("MPM::RR");
    std::wstring wsFull;
    IMediaRecorderFiles* pFiles =
        CheckRecordingFileCommand(Command, L"Rename recording invalid relative directory",
                                  L"Rename recording invalid file name", wsFull);
    if (pFiles == nullptr)
    {
        return false;
    }
    // The new name becomes part of a path as well, so it must pass the same test as the old one.
    if (!IsAcceptedFileName(Command.m_wsNewName))
    {
        LogStorageWarning(m_pLogger, L"Rename recording invalid new file name", L"Filename",
                          Command.m_wsNewName);
        return false;
    }
    // The modify right is asked of the device that owns the file; edalActive applies only to a
    // file that belongs to no device.
    if (pSource != nullptr &&
        !IsLocalServerFileAccessAllowed(pSource, Command.m_essStorageSource, Command.m_wsDirectory,
                                        Command.m_wsName, L"Rename File", edfModifyRecordings, edalActive))
    {
        return false;
    }
    if (!pFiles->RenameRecordingFiles(wsFull, Command.m_wsName, Command.m_wsNewName))
    {
        return false;
    }
    // The rename command also serves as the list request, since it already carries the directory,
    // storage source, monitors chain and token that the reply copies.
    SendRecordingsList(Command, pSource);
    return true;
}

// Follows the same steps as RenameRecording, and also sends a fresh list of the directory only
// after the files are gone.
bool CMessagingProtocolManagement::DeleteRecording(const SCaptureDeviceCommand& Command,
                                                   CMessagingConnectionContext* pSource)
{
    TVX_STATE_SCOPE("MPM::DR");
    std::wstring wsFull;
    IMediaRecorderFiles* pFiles =
        CheckRecordingFileCommand(Command, L"Delete recording invalid relative directory",
                                  L"Delete recording invalid file name", wsFull);
    if (pFiles == nullptr)
    {
        return false;
    }
    // Logged before the permission check, so this record shows an attempt and not a completed
    // delete; a refused one appears here too.
    LogRecordIfEnabled(m_pLogger, ellWarning, L"Delete Recording Manually",
                       [&](SLogRecord& Record)
                       {
                           Record.AddStringParameter(L"Directory", wsFull);
                           Record.AddStringParameter(L"File", Command.m_wsName);
                       });
    if (pSource != nullptr &&
        !IsLocalServerFileAccessAllowed(pSource, Command.m_essStorageSource, Command.m_wsDirectory,
                                        Command.m_wsName, L"Delete File", edfModifyRecordings, edalActive))
    {
        return false;
    }
    if (!pFiles->DeleteRecordingFiles(wsFull, Command.m_wsName))
    {
        return false;
    }
    SendRecordingsList(Command, pSource);
    return true;
}

// Deletes what one directory holds and then sends the list of its parent. Unlike the file
// commands, its permission check also runs when pSource is null.
bool CMessagingProtocolManagement::DeleteRecordingDirectory(const SCaptureDeviceCommand& Command,
                                                            CMessagingConnectionContext* pSource)
{
    TVX_STATE_SCOPE("MPM::DRD");
    // The storage root itself is never deleted; listing it stays allowed.
    if (!IsAcceptedRelativeDirectory(Command.m_wsDirectory) || NamesStorageRoot(Command.m_wsDirectory))
    {
        LogStorageWarning(m_pLogger, L"Delete directory invalid relative directory", L"Directory",
                          Command.m_wsDirectory);
        return false;
    }
    LogStorageWarning(m_pLogger, L"Delete Recording Directory Manually", L"Directory", Command.m_wsDirectory);
    // For software updates the command's own level can only raise the requirement, never lower it
    // below SOFTWARE_UPDATES_CHANGE_LEVEL. For other sources the command's level stands alone.
    const int32_t iRequired =
        Command.m_essStorageSource == essSoftwareUpdate
            ? std::max<int32_t>(Command.GetRequiredAccessLevel(), SOFTWARE_UPDATES_CHANGE_LEVEL)
            : Command.GetRequiredAccessLevel();
    // A directory can hold files of several devices, so the right is checked for storage as a
    // whole, with device 0.
    if (!MayConversation(pSource, 0, edoStorage, iRequired))
    {
        LogStorageWarning(m_pLogger, L"Delete directory permission denied", L"Directory",
                          Command.m_wsDirectory);
        return false;
    }
    // RemoveAllFiles takes the relative directory and the storage source, not the full path that
    // the rename and delete of single files use.
    if (m_pRecorders == nullptr ||
        !m_pRecorders->RemoveAllFiles(Command.m_wsDirectory, Command.m_essStorageSource))
    {
        return false;
    }
    // The deleted folder can no longer be listed, so a copy of the command is pointed at its
    // parent. The trailing separator goes first, because otherwise the last component of "A/B/"
    // would be empty and not "B". For a folder directly under the root, the list is that of the
    // root.
    SCaptureDeviceCommand Parent = Command;
    RemoveTrailingPathSeparator(Parent.m_wsDirectory);
    std::wstring wsLast;
    SplitLastPathComponent(Parent.m_wsDirectory, wsLast);
    SendRecordingsList(Parent, pSource);
    return true;
}

// Cuts a section out of stored media. The reply is distributed only when the extraction succeeds;
// a refusal or failure ends with false and no message.
bool CMessagingProtocolManagement::ExtractMediaSection(const SCaptureDeviceCommand& Command,
                                                       CMessagingConnectionContext* pSource)
{
    TVX_STATE_SCOPE("MPM::EMS");
    // The section is written beside its source: the folder must stay inside the storage root.
    if (!IsAcceptedRelativeDirectory(Command.m_wsDirectory))
    {
        LogStorageWarning(m_pLogger, L"Media section invalid relative directory", L"Directory",
                          Command.m_wsDirectory);
        return false;
    }
    // An empty name is allowed here, unlike in rename and delete: the command then names no
    // recording, and its source device decides the permission.
    if (!Command.m_wsName.empty() && !IsAcceptedFileName(Command.m_wsName))
    {
        LogStorageWarning(m_pLogger, L"Media section invalid file name", L"Filename", Command.m_wsName);
        return false;
    }
    IMediaRecorderFiles* pFiles = m_pRecorders != nullptr ? m_pRecorders->GetRecorderFiles() : nullptr;
    // A section is a new recording of the device: the requester must be allowed to modify its
    // recordings (the named recording's own device when it names one).
    if (pSource != nullptr)
    {
        // Starts with the device the command states. When the named recording has a readable
        // description, the device found there replaces it, so the check follows the real owner of
        // the recording.
        int32_t iDeviceID = Command.m_iSourceDeviceID;
        std::wstring wsFolder;
        SMediaFileSummary Summary;
        if (!Command.m_wsName.empty() && pFiles != nullptr &&
            BuildStorageDirectoryPath(Command.m_essStorageSource, Command.m_wsDirectory, wsFolder) &&
            pFiles->GetMediaFileSummary(wsFolder + Command.m_wsName, Summary))
        {
            iDeviceID = Summary.m_iDeviceID;
        }
        if (!VerifyFileCommandPermission(iDeviceID, edfModifyRecordings, pSource))
        {
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Media section denied by device feature",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddStringParameter(L"Directory", Command.m_wsDirectory);
                                   Record.AddStringParameter(L"File", Command.m_wsName);
                                   Record.AddIntParameter(L"Device", iDeviceID);
                               });
            return false;
        }
    }
    SMonitorMessage Reply;
    if (pFiles == nullptr || !pFiles->ExtractMediaSection(Command, GetRecordersStorageSettings(), Reply))
    {
        return false;
    }
    DistributeMonitorMessage(Reply, 4);
    return true;
}

// Only starts an upload. The requests for its blocks arrive later through
// HandleDownloadFileBlockRequestPacket, which hands them to the same upload agents.
bool CMessagingProtocolManagement::SendStoredFile(const SCaptureDeviceCommand& Command,
                                                  CMessagingConnectionContext* pSource)
{
    TVX_STATE_SCOPE("MPM::SSF");
    if (!IsAcceptedRelativeDirectory(Command.m_wsDirectory))
    {
        LogStorageWarning(m_pLogger, L"Send file invalid relative directory", L"Directory",
                          Command.m_wsDirectory);
        return false;
    }
    if (!IsAcceptedFileName(Command.m_wsName))
    {
        LogStorageWarning(m_pLogger, L"Send file invalid file name", L"Filename", Command.m_wsName);
        return false;
    }
    // Feature 0 leaves the choice to the check, which then uses the feature that belongs to the
    // kind of file found. edalPassive is the level for files of no device and for published
    // downloads that have no feature of their own.
    if (pSource != nullptr &&
        !IsLocalServerFileAccessAllowed(pSource, Command.m_essStorageSource, Command.m_wsDirectory,
                                        Command.m_wsName, L"TVX Download", 0, edalPassive))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"File access for upload was not allowed at server side",
                           [&](SLogRecord& Record)
                           {
                               Record.AddStringParameter(L"Directory", Command.m_wsDirectory);
                               Record.AddStringParameter(L"Filename", Command.m_wsName);
                           });
        return false;
    }
    // Taken only after the checks, then held until the upload has been started or refused.
    CMutualExclusionLock Lock(m_TransferLock, INFINITE_TIMEOUT);
    std::vector<uint32_t> Ids;
    // Refusing an empty chain also protects the route below, which skips the first identifier and
    // subtracts one from the count.
    if (ParseMonitorsChain(Command.m_wsMonitorsChain, Ids) == 0)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning,
                           L"Empty monitor identification for file upload was rejected.",
                           [&](SLogRecord& Record)
                           {
                               Record.AddStringParameter(L"Directory", Command.m_wsDirectory);
                               Record.AddStringParameter(L"Filename", Command.m_wsName);
                           });
        return false;
    }
    if (m_pUploadAgents == nullptr)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Upload agent creation failure for device");
        return false;
    }
    SStoredFileUploadRequest Request;
    Request.m_pContext = pSource;
    // The first identifier is left out of the route: a chain of 7, 3, 9 gives the route 3, 9 with
    // a count of 2, and a single identifier gives a count of 0. The pointer leads into the local
    // Ids, so it must not be used after StartStoredFileUpload returns.
    Request.m_puiRoute = Ids.data() + 1;
    Request.m_iRouteCount = static_cast<int32_t>(Ids.size()) - 1;
    Request.m_uiReceiveToken = static_cast<uint32_t>(Command.m_iReceiveToken);
    // A negative device id is passed on as 0 and not as a huge unsigned number.
    Request.m_uiDeviceID = Command.m_iDeviceID > 0 ? static_cast<uint32_t>(Command.m_iDeviceID) : 0;
    Request.m_iCategory = Command.m_essStorageSource;
    Request.m_wsDirectory = Command.m_wsDirectory;
    Request.m_wsName = Command.m_wsName;
    // A negative position or size names no range; the agent's range check refuses it.
    Request.m_ui64Offset =
        Command.m_llPosition >= 0 ? static_cast<uint64_t>(Command.m_llPosition) : UINT64_MAX;
    Request.m_ui64Count = Command.m_llSize >= 0 ? static_cast<uint64_t>(Command.m_llSize) : 0;
    return m_pUploadAgents->StartStoredFileUpload(Request);
}

// Gives the root folder for one of three transfer categories and refuses others. wsRoot is empty
// whenever the result is false.
bool CMessagingProtocolManagement::GetFileTransferRootDirectory(int32_t iCategory, std::wstring& wsRoot)
{
    wsRoot.clear();
    if (iCategory != essRecording && iCategory != essSoftwareUpdate && iCategory != essDownloads)
    {
        return false;
    }
    // Software updates come from the folder of their own configuration when it names one.
    if (iCategory == essSoftwareUpdate && m_pSoftwareUpdates != nullptr &&
        !m_pSoftwareUpdates->GetConfiguration().m_wsRootDirectory.empty())
    {
        // A configured folder is used as it stands, without "Software Updates" added. That name is
        // appended only on the way through BuildStorageDirectoryPath.
        wsRoot = m_pSoftwareUpdates->GetConfiguration().m_wsRootDirectory;
        EnsureTrailingPathSeparator(wsRoot);
        return true;
    }
    return BuildStorageDirectoryPath(iCategory, std::wstring(), wsRoot);
}

// Serves a block request here when it names no device or one found in m_pCaptureDeviceHandlers,
// and otherwise relays it to the channel of the named device. The relay changes the packet: it
// adds an identifier and rebuilds the bytes.
bool CMessagingProtocolManagement::HandleDownloadFileBlockRequestPacket(SBinaryPacketFields* pPacket,
                                                                        CMessagingConnectionContext* pSource)
{
    TVX_STATE_SCOPE("MPM::HDFBRP");
    if (pPacket == nullptr || pSource == nullptr)
    {
        return false;
    }
    // An id above 2147483647 turns negative here, so it passes neither the local test nor the
    // relay test and the packet is refused.
    const int32_t iDeviceID = static_cast<int32_t>(pPacket->m_uiDeviceId);
    if (pPacket->m_uiDeviceId == 0 || (iDeviceID > 0 && m_pCaptureDeviceHandlers != nullptr &&
                                       m_pCaptureDeviceHandlers->FindDevice(iDeviceID) != nullptr))
    {
        // Kept apart from the result, so that an agent which is found but fails the request does
        // not cause the warning about a missing agent.
        bool bFound = false;
        const bool bResult = m_pUploadAgents != nullptr &&
                             m_pUploadAgents->HandleBlockRequestPacket(pPacket, pSource, &bFound);
        if (!bFound)
        {
            LogRecordIfEnabled(
                m_pLogger, ellWarning, L"Failed to find matching upload agent",
                [&](SLogRecord& Record)
                {
                    Record.AddIntParameter(L"Packet-Type", static_cast<int32_t>(pPacket->m_bptPacketType));
                    Record.AddIntParameter(L"Token", static_cast<int32_t>(pPacket->m_uiTransferId));
                });
        }
        return bResult;
    }
    // On towards the device that holds the file, never back to one of its own conversations.
    CStickyPtr<CCaptureDeviceChannel> Channel;
    // The order matters: Channel may be used only after FindDevice has filled it.
    if (iDeviceID <= 0 || m_pCaptureDeviceChannels == nullptr ||
        m_pCaptureDeviceChannels->FindDevice(iDeviceID, Channel) == nullptr ||
        Channel->HasConnectionContext(pSource))
    {
        return false;
    }
    CStickyPtr<CMessagingConnectionContext> Target;
    if (Channel->GetLeastLoadedContext(Target) == nullptr)
    {
        return false;
    }
    // Tested before the insertion, because the list grows by one below.
    if (pPacket->m_IdentifierList.size() >= MAX_PACKET_IDENTIFIERS)
    {
        return false;
    }
    CStickyPtr<CMonitorChannel> Monitor;
    // A sender that is no monitor is entered as 0.
    const int32_t iMonitorId =
        CMonitorChannel::FromContext(pSource, Monitor) != nullptr ? Monitor->GetMonitorId() : 0;
    // The sender goes in front of the identifiers already in the packet. A 0 is inserted as well,
    // so the list grows by exactly one entry on each relay.
    pPacket->m_IdentifierList.insert(pPacket->m_IdentifierList.begin(),
                                     static_cast<uint32_t>(std::max(iMonitorId, 0)));
    // The offsets of a type-55 packet point into its received bytes, which the rebuild overwrites.
    std::vector<uint8_t> Offsets;
    if (pPacket->m_bptPacketType == ebptRequest55 && pPacket->m_iNumberListCount > 0)
    {
        // Each offset takes 8 bytes, so three offsets copy 24. The copy belongs to the function
        // and not to this block, because the rebuild below still reads it through m_pNumberList64.
        const auto* pbyOffsets = static_cast<const uint8_t*>(pPacket->m_pNumberList64);
        Offsets.assign(pbyOffsets, pbyOffsets + static_cast<size_t>(pPacket->m_iNumberListCount) * 8);
        pPacket->m_pNumberList64 = Offsets.data();
    }
    // The rebuild writes the packet again with the longer identifier list, so the packet needs a
    // buffer of its own first.
    if (!pPacket->EnsureOwnBuffer() || !pPacket->CreatePacketFromInfo())
    {
        return false;
    }
    return Target->SendPacketFields(pPacket, false);
}

// Compares the requester's level with the level the feature demands. A device id selects the
// requester's level for that device, and 0 selects the level of the conversation as a whole. A
// null pSource is a command that came over no connection and is allowed.
bool CMessagingProtocolManagement::VerifyFileCommandPermission(int32_t iDeviceID, int32_t iFeature,
                                                               CMessagingConnectionContext* pSource)
{
    if (pSource == nullptr)
    {
        return true;
    }
    const int32_t iLevel =
        iDeviceID != 0 ? GetDeviceAccessLevel(iDeviceID, pSource) : GetContextAccessLevel(pSource);
    return IsAccessLevelAtLeast(iLevel, GetRequiredAccessLevel(iFeature));
}

// Decides in steps: find the file's device and feature, then check the right that fits. A file
// without a device needs iDefaultLevel; a file of a device needs the caller's feature or, when
// that is 0, the file's own. wszAction only names the operation in the log.
bool CMessagingProtocolManagement::IsLocalServerFileAccessAllowed(
    CMessagingConnectionContext* pSource, int32_t iStorageSource, const std::wstring& wsDirectory,
    const std::wstring& wsFileName, const wchar_t* wszAction, int32_t iFeature, int32_t iDefaultLevel)
{
    TVX_STATE_SCOPE("MPM::ILSFAA");
    // Devices fetch software updates without a login; renaming or deleting them is checked below.
    if (iStorageSource == essSoftwareUpdate && iFeature != edfModifyRecordings)
    {
        return true;
    }
    // Returns false in each case, so a refusal can be logged and returned in one statement. The
    // device is logged only when one is known.
    auto Refuse = [&](const wchar_t* wszText, int32_t iDeviceID)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, wszText,
                           [&](SLogRecord& Record)
                           {
                               Record.AddStringParameter(L"Directory", wsDirectory);
                               Record.AddStringParameter(L"File", wsFileName);
                               if (iDeviceID > 0)
                               {
                                   Record.AddIntParameter(L"Device", iDeviceID);
                               }
                               Record.AddTextParameter(L"Action", wszAction);
                           });
        return false;
    };
    std::wstring wsPath;
    IMediaRecorderFiles* pFiles = m_pRecorders != nullptr ? m_pRecorders->GetRecorderFiles() : nullptr;
    int32_t iDeviceID = 0;
    int32_t iFileFeature = 0;
    bool bPublished = false;
    if (pFiles == nullptr || !BuildStorageDirectoryPath(iStorageSource, wsDirectory, wsPath))
    {
        return Refuse(L"Server file access denied of unidentified file", 0);
    }
    // A recognised file supplies both its device and the feature that guards it.
    if (!pFiles->IdentifyStoredFile(wsPath + wsFileName, iDeviceID, iFileFeature))
    {
        // Files that peers published into the downloads tree have no description: they belong to
        // the device of their folder ("Device <id>/..."), or to none without device folders.
        if (iStorageSource != essDownloads)
        {
            return Refuse(L"Server file access denied of unidentified file", 0);
        }
        // A file in "Device 42/in" is treated as belonging to device 42. Outside such a folder the
        // result is 0, and the default level decides below.
        iDeviceID = DeviceOfDownloadsFolder(wsDirectory);
        // Clears whatever the failed identification may have left, since the tests below read this
        // value.
        iFileFeature = 0;
        bPublished = true;
    }
    // Renaming or deleting a software update is maintenance.
    if (iStorageSource == essSoftwareUpdate && iFeature == edfModifyRecordings &&
        !MayConversation(pSource, 0, edoStorage, SOFTWARE_UPDATES_CHANGE_LEVEL))
    {
        return Refuse(L"Server file access denied to software updates", 0);
    }
    // No device means no device right to ask for, so the storage right at the caller's default
    // level decides. A software update that passed the maintenance check still has to pass this or
    // the device check.
    if (iDeviceID <= 0)
    {
        return MayConversation(pSource, 0, edoStorage, iDefaultLevel)
                   ? true
                   : Refuse(L"Server file access denied by default permission", 0);
    }
    // A published file has no feature of its own, so with none from the caller there is no
    // required level to look up. The requester's level for the device is then compared with
    // iDefaultLevel. A rename or delete brings edfModifyRecordings and goes on to the last check.
    if (bPublished && iFeature == 0)
    {
        return IsAccessLevelAtLeast(GetDeviceAccessLevel(iDeviceID, pSource), iDefaultLevel)
                   ? true
                   : Refuse(L"Server file access denied by device feature", iDeviceID);
    }
    // The caller's feature comes before the file's own: a rename asks for edfModifyRecordings
    // whatever the file is, while a download passes 0 and gets the viewing right of that kind of
    // file.
    return VerifyFileCommandPermission(iDeviceID, iFeature != 0 ? iFeature : iFileFeature, pSource)
               ? true
               : Refuse(L"Server file access denied by device feature", iDeviceID);
}

} // namespace tvx
