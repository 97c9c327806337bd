// CDailyHistoryFile: the file a history (locations, events) writes its lines to, in the dated
// recording folders: one file per day when daily files are on, one file kept open otherwise.
//
// Contract: Prepare turns an entry's UTC file time into local time and, with daily files, opens
// the file of that day when none is open or the day changed (bSwitched). Without storage settings
// the folder is the root folder's "yyyy/mm Month/dd" (with the day folder) or "yyyy/mm Month",
// made when missing. Once an open fails nothing is written (Prepare answers false) until Close
// with the retry flag. The file's name comes from the owner's naming function (device id, day).
//
// Threads: no lock of its own; the owning history calls it under its writer lock.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"

namespace tvx
{

class CMediaRecorderConfiguration;

class CDailyHistoryFile
{
public:
    typedef std::wstring (*PFN_FILE_NAME)(int32_t iDeviceID, const SDateTime& Date);

    CDailyHistoryFile(PFN_FILE_NAME pfnFileName, bool bDayFolder);
    CDailyHistoryFile(const CDailyHistoryFile&) = delete;
    CDailyHistoryFile& operator=(const CDailyHistoryFile&) = delete;

    void SetStorageSettings(CMediaRecorderConfiguration* pSettings) { m_pStorageSettings = pSettings; }
    void SetOneFilePerDay(bool bOneFilePerDay) { m_bDailyFiles = bOneFilePerDay; }
    void SetDeviceID(int32_t iDeviceID) { m_iDeviceID = iDeviceID; }
    int32_t GetDeviceID() const { return m_iDeviceID; }
    // Used only when no storage settings are set.
    void SetRootFolder(const std::wstring& wsRoot) { m_wsRootFolder = wsRoot; }
    const std::wstring& GetFilePath() const { return m_wsFilePath; }

    // False when the time has no local date or there is no file to write to.
    bool Prepare(uint64_t uiFileTime, SDateTime& Local, bool& bSwitched);
    // True when every byte of the line was written to the open file.
    bool WriteBytes(const std::string& sLine);
    // Closes the file; with bRetry a failed open is tried again at the next write.
    void Close(bool bRetry);

private:
    bool Open();

    PFN_FILE_NAME m_pfnFileName;
    bool m_bDayFolder;
    CMediaRecorderConfiguration* m_pStorageSettings = nullptr;
    SDateTime m_FileDate;
    int32_t m_iDeviceID = 0;
    CFileAccess m_File;
    std::wstring m_wsRootFolder;
    std::wstring m_wsFilePath;
    bool m_bOpenFailed = false;
    bool m_bDailyFiles = false;
};

} // namespace tvx
