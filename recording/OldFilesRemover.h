// COldFilesRemover: keeps room on the recording volume. When free space falls below 5 % of the
// volume it deletes the oldest recorded and log files, walking the storage folders of all devices
// together in name (that is, date) order, until free space reaches the high threshold (10 % of the
// volume, or low + the file size split threshold, or 70 % when that reaches the whole volume).
// It also deletes a stored folder on request.
//
// Contract: RemoveOldFiles returns true when something was deleted, when free space is already
// above the low threshold, or when another removal is running. A removal stops as soon as free
// space reaches the high threshold; the next call goes on where it stopped. Files deleted: with
// names in files off, only IsRemovableFileName names; with them on, names of a recording's family
// and the classified logs; never a file a recorder is writing (the writing-file check). Emptied
// folders are removed when the walk leaves them; the storage roots themselves stay.
// RemoveAllFiles takes a relative path of plain components ('/' or '\\' between them, none empty,
// "." or ".."), refuses any other and never follows a symbolic link; only regular files and
// directories are removed. The space query is a seam (SetDiskSpaceQuery) so that thresholds can be
// driven without a volume of that size.
//
// Threads: RemoveOldFiles and RemoveAllFiles may be called from different threads; a busy flag
// under the lock lets one run at a time and a second caller returns at once. Setters are called
// before the remover is used.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/MutualExclusion.h"
#include "recording/MultiPathOrderHandler.h"
#include "recording/MultiPathOrderedWalk.h"
#include "records/MediaEnumerations.h"

namespace tvx
{

class CMediaRecorderConfiguration;
class ILogger;

class COldFilesRemover : public IMultiPathOrderHandler
{
public:
    using DiskSpaceQuery =
        std::function<bool(const std::wstring& wsDirectory, uint64_t* puiTotal, uint64_t* puiFree)>;
    // True while a recorder writes the file (directory and name as separate parts).
    using WritingFileCheck = std::function<bool(const std::wstring& wsDirectory, const std::wstring& wsName)>;

    COldFilesRemover();
    ~COldFilesRemover() override = default;
    COldFilesRemover(const COldFilesRemover&) = delete;
    COldFilesRemover& operator=(const COldFilesRemover&) = delete;

    void SetConfiguration(const CMediaRecorderConfiguration* pConfiguration)
    {
        m_pConfiguration = pConfiguration;
    }
    // Not owned; no reference is taken: the logger outlives the remover.
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }
    void SetDiskSpaceQuery(DiskSpaceQuery Query) { m_DiskSpaceQuery = std::move(Query); }
    void SetWritingFileCheck(WritingFileCheck Check) { m_WritingFileCheck = std::move(Check); }

    bool RemoveOldFiles();
    int RemoveAllFiles(const std::wstring& wsRelativePath, EStorageSource essSource);

    // The low and high thresholds for a volume of uiTotal bytes and a split threshold.
    static void ComputeThresholds(uint64_t uiTotal, int64_t llSplitThreshold, uint64_t* puiLow,
                                  uint64_t* puiHigh);
    // The deletion rule of OnFile for one file name.
    static bool MayDeleteFileName(const std::wstring& wsPath, bool bNamesInFiles);

    void FilterDirectory(const std::wstring& wsPath, bool& bStop, int32_t iGroup, bool& bEnter) override;
    void OnDirectory(const std::wstring& wsPath, bool& bStop) override;
    void OnFile(const std::wstring& wsPath, bool& bStop) override;

    int32_t m_iNumFilesDeleted = 0;
    int32_t m_iNumDirsDeleted = 0;
    uint64_t m_uiNumTotalBytes = 0;
    uint64_t m_uiNumBytesFree = 0;

private:
    bool TryEnter();
    void Leave();
    void AddRoots(EStorageSource essSource, std::vector<std::wstring>& Roots) const;
    bool IsStorageRoot(const std::wstring& wsPath) const;
    // The checked target directory of a relative path; false for an unsafe path.
    bool ResolveRelativeDirectory(const std::wstring& wsRoot, const std::wstring& wsRelativePath,
                                  std::wstring& wsTarget) const;
    bool RemoveWithLog(const std::wstring& wsPath, bool bDirectory, int& iDeleted);

    CMutualExclusion m_Lock;
    bool m_bBusy = false;
    CMultiPathOrderedWalk m_Walk;
    const CMediaRecorderConfiguration* m_pConfiguration = nullptr;
    ILogger* m_pLogger = nullptr;
    uint64_t m_uiHighThreshold = 0;
    DiskSpaceQuery m_DiskSpaceQuery;
    WritingFileCheck m_WritingFileCheck;
};

} // namespace tvx
