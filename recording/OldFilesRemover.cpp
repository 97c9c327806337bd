/*
 * Frees space on the recording volume by deleting old files in name order, and deletes a stored
 * folder tree on request. RemoveOldFiles measures the volume, derives two thresholds and, when
 * free space is not above the low one, runs m_Walk, which calls back into FilterDirectory, OnFile
 * and OnDirectory. OnFile deletes, measures again and ends the run through bStop once the high
 * threshold is reached; the walk keeps its stack and the next run continues from it.
 * RemoveAllFiles works with a stack of its own. Both entry points do nothing without a
 * configuration and exclude each other through the busy flag.
 */
#include "recording/OldFilesRemover.h"

#include <sys/stat.h>

#include <vector>

#include "foundation/LogRecord.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/SystemUtilities.h"
#include "foundation/Utf8.h"
#include "recording/FileNameClassifiers.h"
#include "records/MediaRecorderConfiguration.h"

namespace tvx
{
namespace
{

// Seven characters with the blank; the length compared in IsDeviceFolderName has to change
// together with this text.
constexpr wchar_t DEVICE_FOLDER_PREFIX[] = L"Device ";
// The prefix plus at least one character: "Device 1" qualifies, the bare prefix does not.
constexpr size_t DEVICE_FOLDER_MIN_LENGTH = 8;

bool IsDeviceFolderName(const std::wstring& wsName)
{
    return wsName.size() >= DEVICE_FOLDER_MIN_LENGTH && wsName.compare(0, 7, DEVICE_FOLDER_PREFIX) == 0;
}

std::wstring WithoutTrailingSeparator(std::wstring wsPath)
{
    // The size test keeps a lone separator: "/" stays "/", while "/data//" becomes "/data".
    while (wsPath.size() > 1 && (wsPath.back() == L'/' || wsPath.back() == L'\\'))
    {
        wsPath.pop_back();
    }
    return wsPath;
}

void SplitPath(const std::wstring& wsPath, std::wstring& wsDirectory, std::wstring& wsName)
{
    // Cuts at the last separator of either kind: "/rec/Device 1/a.log" gives "/rec/Device 1" and
    // "a.log". The separator belongs to neither part.
    const size_t uSeparator = wsPath.find_last_of(L"/\\");
    if (uSeparator == std::wstring::npos)
    {
        wsDirectory.clear();
        wsName = wsPath;
        return;
    }
    wsDirectory = wsPath.substr(0, uSeparator);
    wsName = wsPath.substr(uSeparator + 1);
}

// A real directory, not a symbolic link to one.
bool IsPlainDirectory(const std::wstring& wsPath)
{
    // lstat reports on a link itself, where stat would follow it. A path that cannot be examined
    // counts as no directory too.
    struct stat Status;
    return ::lstat(WideToUtf8(wsPath).c_str(), &Status) == 0 && S_ISDIR(Status.st_mode);
}

void LogNamed(ILogger* pLogger, int iLevel, const wchar_t* wszText, const std::wstring& wsPath)
{
    LogRecordIfEnabled(pLogger, iLevel, wszText,
                       [&wsPath](SLogRecord& Record) { Record.AddStringParameter(L"Name", wsPath); });
}

} // namespace

COldFilesRemover::COldFilesRemover()
    : m_DiskSpaceQuery([](const std::wstring& wsDirectory, uint64_t* puiTotal, uint64_t* puiFree)
                       { return GetAvailableDiskSpace(wsDirectory.c_str(), puiTotal, puiFree); })
{
}

// The fractions are cut off. For a volume of 1000 GB, low is about 50 GB. Without a split
// threshold high is about 100 GB, with one of 200 GB about 250 GB; with one of 960 GB the sum
// would pass the volume, so high becomes about 700 GB.
void COldFilesRemover::ComputeThresholds(uint64_t uiTotal, int64_t llSplitThreshold, uint64_t* puiLow,
                                         uint64_t* puiHigh)
{
    const long double ldTotal = static_cast<long double>(uiTotal);
    const uint64_t uiLow = static_cast<uint64_t>(ldTotal * 0.05L);
    uint64_t uiHigh;
    if (llSplitThreshold <= 0)
    {
        uiHigh = static_cast<uint64_t>(ldTotal * 0.10L);
    }
    else
    {
        const uint64_t uiSplit = static_cast<uint64_t>(llSplitThreshold);
        // Compared by subtraction because uiLow + uiSplit could overflow; low is a twentieth of
        // the total, so the difference cannot wrap.
        uiHigh = uiSplit >= uiTotal - uiLow ? uiTotal : uiLow + uiSplit;
        if (uiHigh >= uiTotal)
        {
            uiHigh = static_cast<uint64_t>(ldTotal * 0.70L);
        }
    }
    *puiLow = uiLow;
    *puiHigh = uiHigh;
}

bool COldFilesRemover::MayDeleteFileName(const std::wstring& wsPath, bool bNamesInFiles)
{
    if (!bNamesInFiles)
    {
        return IsRemovableFileName(wsPath.c_str());
    }
    // With names in files, a recording's numeric name no longer tells it apart: take the family's
    // form and the classified logs, and leave everything else that shares the storage alone.
    std::wstring wsDirectory;
    std::wstring wsName;
    SplitPath(wsPath, wsDirectory, wsName);
    return IsRecordingFamilyFileName(wsName.c_str()) || IsClassifiedLogFileName(wsName);
}

// Test and set happen under one lock, so of two callers just one gets true. The lock is not held
// during the removal; the flag alone marks it, so each way out after a successful TryEnter needs a
// Leave.
bool COldFilesRemover::TryEnter()
{
    CMutualExclusionLock Lock(m_Lock);
    if (m_bBusy)
    {
        return false;
    }
    m_bBusy = true;
    return true;
}

void COldFilesRemover::Leave()
{
    CMutualExclusionLock Lock(m_Lock);
    m_bBusy = false;
}

// Adds the storage root and, as further roots, its device folders, so that the walk can merge the
// same day folder of several devices. A source without a root directory adds nothing.
void COldFilesRemover::AddRoots(EStorageSource essSource, std::vector<std::wstring>& Roots) const
{
    const std::wstring wsRoot = WithoutTrailingSeparator(m_pConfiguration->GetRootDirectory(essSource));
    if (wsRoot.empty())
    {
        return;
    }
    Roots.push_back(wsRoot);
    std::vector<std::wstring> Names;
    ListSubdirectories(wsRoot.c_str(), Names);
    for (const std::wstring& wsName : Names)
    {
        if (IsDeviceFolderName(wsName))
        {
            Roots.push_back(wsRoot + GetPathSeparator() + wsName);
        }
    }
}

// Compares without trailing separators, the form in which AddRoots hands over the roots. Device
// folders are roots of the walk but not storage roots, so OnDirectory may delete them.
bool COldFilesRemover::IsStorageRoot(const std::wstring& wsPath) const
{
    if (m_pConfiguration == nullptr)
    {
        return false;
    }
    return wsPath == WithoutTrailingSeparator(m_pConfiguration->GetRootDirectory(essRecording)) ||
           wsPath == WithoutTrailingSeparator(m_pConfiguration->GetRootDirectory(essDownloads));
}

bool COldFilesRemover::RemoveOldFiles()
{
    if (m_pConfiguration == nullptr)
    {
        return false;
    }
    if (!TryEnter())
    {
        return true;
    }
    const std::wstring& wsRoot = m_pConfiguration->GetRootDirectory(essRecording);
    uint64_t uiTotal = 0;
    uint64_t uiFree = 0;
    if (wsRoot.empty() || !m_DiskSpaceQuery(wsRoot, &uiTotal, &uiFree) || uiTotal == 0)
    {
        Leave();
        return false;
    }
    uint64_t uiLow = 0;
    uint64_t uiHigh = 0;
    ComputeThresholds(uiTotal, m_pConfiguration->m_llFileSizeSplitThreshold, &uiLow, &uiHigh);
    // On a volume of a few bytes both values are cut to 0: 5 bytes give 0.25 and 0.5. There is
    // then no range to free into.
    if (uiLow >= uiHigh)
    {
        Leave();
        return false;
    }
    // Free space exactly at the low threshold already starts a removal.
    if (uiFree > uiLow)
    {
        Leave();
        return true;
    }
    // OnFile compares against this member, so it must be set before the walk runs.
    m_uiHighThreshold = uiHigh;
    m_uiNumTotalBytes = uiTotal;
    m_uiNumBytesFree = uiFree;
    // The counters run on over the object's life; the result comes from comparing them with their
    // values before this run.
    const int32_t iFilesBefore = m_iNumFilesDeleted;
    const int32_t iDirsBefore = m_iNumDirsDeleted;
    bool bStop = false;
    // The roots are collected again only when the previous walk has run empty, so new device
    // folders come in with the next fresh walk.
    if (m_Walk.IsEmpty())
    {
        std::vector<std::wstring> Roots;
        AddRoots(essRecording, Roots);
        if (m_pConfiguration->HasSeparateDownloadsDirectory())
        {
            AddRoots(essDownloads, Roots);
        }
        m_Walk.Start(*this, Roots, bStop);
    }
    m_Walk.Run(*this, bStop);
    Leave();
    return m_iNumFilesDeleted != iFilesBefore || m_iNumDirsDeleted != iDirsBefore;
}

void COldFilesRemover::FilterDirectory(const std::wstring& wsPath, bool& /*bStop*/, int32_t iGroup,
                                       bool& bEnter)
{
    // The walk numbers directories m+2, so 2 marks those found when the roots are expanded from a
    // counter of 0. Deeper directories keep bEnter as it came, whatever their name.
    if (iGroup != 2)
    {
        return;
    }
    std::wstring wsDirectory;
    std::wstring wsName;
    SplitPath(wsPath, wsDirectory, wsName);
    if (IsDeviceFolderName(wsName))
    {
        bEnter = false; // walked as a root of its own
    }
}

void COldFilesRemover::OnDirectory(const std::wstring& wsPath, bool& /*bStop*/)
{
    if (IsStorageRoot(wsPath))
    {
        return;
    }
    if (DeleteDirectoryTraced(wsPath.c_str()))
    {
        ++m_iNumDirsDeleted;
        LogNamed(m_pLogger, ellInformation, L"Old file remover deleted directory", wsPath);
    }
    else
    {
        LogNamed(m_pLogger, ellWarning, L"Old file remover failed to delete directory", wsPath);
    }
}

// A file that must stay, or one that cannot be deleted, leaves bStop alone, so the walk goes on
// with the next file.
void COldFilesRemover::OnFile(const std::wstring& wsPath, bool& bStop)
{
    if (!MayDeleteFileName(wsPath, m_pConfiguration->m_bUseNamesInFiles))
    {
        return;
    }
    if (m_WritingFileCheck)
    {
        std::wstring wsDirectory;
        std::wstring wsName;
        SplitPath(wsPath, wsDirectory, wsName);
        if (m_WritingFileCheck(wsDirectory, wsName))
        {
            return;
        }
    }
    if (!DeleteFileTraced(wsPath.c_str()))
    {
        LogNamed(m_pLogger, ellWarning, L"Old file remover failed to delete file", wsPath);
        return;
    }
    ++m_iNumFilesDeleted;
    LogNamed(m_pLogger, ellInformation, L"Old file remover deleted file", wsPath);
    uint64_t uiTotal = 0;
    uint64_t uiFree = 0;
    // Measuring after each deletion lets the run end at the first file that brings free space up
    // to the threshold. When the query fails, progress can no longer be judged and the run ends
    // too.
    if (!m_DiskSpaceQuery(m_pConfiguration->GetRootDirectory(essRecording), &uiTotal, &uiFree))
    {
        bStop = true;
        return;
    }
    m_uiNumTotalBytes = uiTotal;
    m_uiNumBytesFree = uiFree;
    if (uiFree >= m_uiHighThreshold)
    {
        bStop = true;
    }
}

// Builds the target step by step and checks each prefix: for "Device 1/Day" first the root with
// "Device 1", then that with "Day". wsTarget is already changed when a later component is refused,
// so it may be used only after true.
bool COldFilesRemover::ResolveRelativeDirectory(const std::wstring& wsRoot,
                                                const std::wstring& wsRelativePath,
                                                std::wstring& wsTarget) const
{
    const std::wstring wsRelative = WithoutTrailingSeparator(wsRelativePath);
    if (wsRelative.empty() || wsRelative[0] == L'/' || wsRelative[0] == L'\\')
    {
        return false;
    }
    wsTarget = WithoutTrailingSeparator(wsRoot);
    size_t uStart = 0;
    while (uStart <= wsRelative.size())
    {
        size_t uEnd = wsRelative.find_first_of(L"/\\", uStart);
        if (uEnd == std::wstring::npos)
        {
            uEnd = wsRelative.size();
        }
        const std::wstring wsComponent = wsRelative.substr(uStart, uEnd - uStart);
        if (wsComponent.empty() || wsComponent == L"." || wsComponent == L"..")
        {
            return false;
        }
        wsTarget += GetPathSeparator();
        wsTarget += wsComponent;
        // Every step must be a real directory: a link could lead out of the storage.
        if (!IsPlainDirectory(wsTarget))
        {
            return false;
        }
        uStart = uEnd + 1;
    }
    return true;
}

// iDeleted counts files and directories alike, the member counter files alone; m_iNumDirsDeleted
// is raised by OnDirectory.
bool COldFilesRemover::RemoveWithLog(const std::wstring& wsPath, bool bDirectory, int& iDeleted)
{
    const bool bDeleted =
        bDirectory ? DeleteDirectoryTraced(wsPath.c_str()) : DeleteFileTraced(wsPath.c_str());
    if (bDeleted)
    {
        ++iDeleted;
        if (!bDirectory)
        {
            ++m_iNumFilesDeleted;
        }
        LogNamed(m_pLogger, ellInformation, bDirectory ? L"Deleted directory" : L"Deleted file", wsPath);
    }
    else
    {
        LogNamed(m_pLogger, ellWarning, bDirectory ? L"Failed to delete directory" : L"Failed to delete file",
                 wsPath);
    }
    return bDeleted;
}

// Deletes depth first with an explicit stack instead of recursion. A relative path removes that
// directory with its content; an empty one removes the content of the storage root and keeps the
// root, which is not put on the stack. The result counts deleted files and directories.
int COldFilesRemover::RemoveAllFiles(const std::wstring& wsRelativePath, EStorageSource essSource)
{
    if (m_pConfiguration == nullptr)
    {
        return 0;
    }
    if (!TryEnter())
    {
        // This call deleted nothing; the 1 tells that another removal is running.
        return 1;
    }
    struct SWorkEntry
    {
        std::wstring m_wsPath;
        bool m_bDirectory;
        bool m_bExpanded;
    };
    std::vector<SWorkEntry> Work;
    const std::wstring wsRoot = WithoutTrailingSeparator(m_pConfiguration->GetRootDirectory(essSource));
    if (!wsRoot.empty())
    {
        if (!wsRelativePath.empty())
        {
            std::wstring wsTarget;
            if (ResolveRelativeDirectory(wsRoot, wsRelativePath, wsTarget))
            {
                Work.push_back(SWorkEntry{wsTarget, true, false});
            }
            else
            {
                LogNamed(m_pLogger, ellWarning, L"Refused to delete directory", wsRelativePath);
            }
        }
        else if (IsPlainDirectory(wsRoot))
        {
            std::vector<std::wstring> Names;
            ListFiles(wsRoot.c_str(), L".*", Names);
            for (const std::wstring& wsName : Names)
            {
                Work.push_back(SWorkEntry{wsRoot + GetPathSeparator() + wsName, false, false});
            }
            Names.clear();
            ListSubdirectories(wsRoot.c_str(), Names);
            for (const std::wstring& wsName : Names)
            {
                Work.push_back(SWorkEntry{wsRoot + GetPathSeparator() + wsName, true, false});
            }
        }
    }
    int iDeleted = 0;
    while (!Work.empty())
    {
        SWorkEntry& Top = Work.back();
        // Files, and directories whose children have been handled, are due for deletion. The entry
        // is popped even if that fails, so one stuck file cannot keep the loop going.
        if (!Top.m_bDirectory || Top.m_bExpanded)
        {
            const SWorkEntry Entry = std::move(Top);
            Work.pop_back();
            RemoveWithLog(Entry.m_wsPath, Entry.m_bDirectory, iDeleted);
            continue;
        }
        // Left in place and marked, the directory comes up again after its children: with files
        // pushed as a, b the order is b, a, directory.
        Top.m_bExpanded = true;
        // A copy is needed: the push_back calls below may move the vector's storage and leave Top
        // dangling.
        const std::wstring wsDirectory = Top.m_wsPath;
        std::vector<std::wstring> Names;
        ListFiles(wsDirectory.c_str(), L".*", Names);
        for (const std::wstring& wsName : Names)
        {
            Work.push_back(SWorkEntry{wsDirectory + GetPathSeparator() + wsName, false, false});
        }
        Names.clear();
        ListSubdirectories(wsDirectory.c_str(), Names);
        for (const std::wstring& wsName : Names)
        {
            Work.push_back(SWorkEntry{wsDirectory + GetPathSeparator() + wsName, true, false});
        }
    }
    Leave();
    return iDeleted;
}

} // namespace tvx
