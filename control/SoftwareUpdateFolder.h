// CSoftwareUpdateFolder: a software-update handler that receives an offered update into a folder:
// the file is written as "<name>.part" and renamed to its name once it is whole; a download that
// ends otherwise removes the part. The host registers it with the manager
// (CMessagingProtocolManagement::SetSoftwareUpdateHandler).
//
// Contract: one download at a time; an offer while one runs, or of a name that is not a plain file
// name ("." and ".." included), is declined. Progress and the last result are kept for the host
// to read. The folder must exist. Nothing received is run or opened as anything but data.
//
// Threads: the manager's polling threads call it; the host reads the values from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/FileAccess.h"
#include "manager/seams/SoftwareUpdateHandler.h"

namespace tvx
{

class ILogger;

class CSoftwareUpdateFolder final : public ISoftwareUpdateHandler
{
public:
    explicit CSoftwareUpdateFolder(const std::wstring& wsFolder, ILogger* pLogger = nullptr);
    ~CSoftwareUpdateFolder() override;
    CSoftwareUpdateFolder(const CSoftwareUpdateFolder&) = delete;
    CSoftwareUpdateFolder& operator=(const CSoftwareUpdateFolder&) = delete;

    // ISoftwareUpdateHandler
    IRandomPositionWriter* BeginDownload(const std::wstring& wsFileName, uint64_t ui64Size,
                                         int32_t iVersion) override;
    void HandleTransferEnded(int32_t iResult) override;
    void HandleTransferProgress(const std::wstring& wsFileName, uint64_t ui64Received, uint64_t ui64Size,
                                uint64_t ui64LastPeriod) override;

    struct SStatus
    {
        bool m_bBusy = false;
        std::wstring m_wsFileName;
        int32_t m_iVersion = 0;
        uint64_t m_ui64Received = 0;
        uint64_t m_ui64Size = 0;
        int32_t m_iProgressReports = 0;
        int32_t m_iEnded = 0;
        int32_t m_iLastResult = -1;
    };
    SStatus GetStatus();

private:
    std::wstring m_wsFolder;
    ILogger* m_pLogger;
    std::mutex m_Mutex;
    CFileAccess m_File;
    std::wstring m_wsPartPath;
    std::wstring m_wsFinalPath;
    SStatus m_Status;
};

} // namespace tvx
