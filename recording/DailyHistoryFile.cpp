/*
 * Keeps the file that history lines go to in step with the local date of each entry. The caller
 * runs Prepare first, which may close the old file and open another through Open, and then
 * WriteBytes for the line. A failed folder or file is remembered, so later entries fail at once
 * instead of trying the disk again.
 */
#include "recording/DailyHistoryFile.h"

#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "foundation/TextFormat.h"
#include "records/MediaRecorderConfiguration.h"

namespace tvx
{

CDailyHistoryFile::CDailyHistoryFile(PFN_FILE_NAME pfnFileName, bool bDayFolder)
    : m_pfnFileName(pfnFileName)
    , m_bDayFolder(bDayFolder)
{
}

bool CDailyHistoryFile::Prepare(uint64_t uiFileTime, SDateTime& Local, bool& bSwitched)
{
    TVX_STATE_SCOPE("DHF::Prep");
    bSwitched = false;
    if (m_bOpenFailed)
    {
        return false;
    }
    if (!FileTimeToLocalDateTime(uiFileTime, Local) || !IsValidDateTime(Local))
    {
        return false;
    }
    // The local day counts, and a change in either direction switches: an entry from 31 January
    // after one from 1 February reopens the January file.
    const bool bSwitchFiles =
        m_bDailyFiles && (!m_File.IsOpen() || Local.m_iDay != m_FileDate.m_iDay ||
                          Local.m_iMonth != m_FileDate.m_iMonth || Local.m_iYear != m_FileDate.m_iYear);
    // Set before Open, which takes the folder and the file name from this date.
    m_FileDate = Local;
    if (bSwitchFiles)
    {
        m_File.Close();
        if (!Open())
        {
            return false;
        }
        bSwitched = true;
    }
    return m_File.IsOpen();
}

bool CDailyHistoryFile::WriteBytes(const std::string& sLine)
{
    return m_File.IsOpen() && m_File.Write(sLine.data(), static_cast<int32_t>(sLine.size())) ==
                                  static_cast<int32_t>(sLine.size());
}

// Without bRetry an earlier failure stays in force and Prepare goes on refusing.
void CDailyHistoryFile::Close(bool bRetry)
{
    m_File.Close();
    if (bRetry)
    {
        m_bOpenFailed = false;
    }
}

bool CDailyHistoryFile::Open()
{
    TVX_STATE_SCOPE("DHF::Open");
    if (!IsValidDateTime(m_FileDate))
    {
        return false;
    }
    const wchar_t wcSeparator = GetPathSeparator();
    std::wstring wsFolder;
    if (m_pStorageSettings != nullptr)
    {
        std::wstring wsFolderPart;
        if (!m_pStorageSettings->GetAndCreateRecordingFolder(essRecording, m_FileDate, m_iDeviceID,
                                                             wsFolderPart, wsFolder))
        {
            m_bOpenFailed = true;
            return false;
        }
    }
    else
    {
        // A missing root folder is not recorded as a failed open, so a root set later takes effect
        // at the next Prepare.
        if (m_wsRootFolder.empty())
        {
            return false;
        }
        wsFolder = m_wsRootFolder;
        if (wsFolder.back() != wcSeparator)
        {
            wsFolder += wcSeparator;
        }
        bool bMade = false;
        if (m_bDayFolder)
        {
            wsFolder +=
                FormatTextW(L"%04d%lc%02d %ls%lc%02d", m_FileDate.m_iYear, wcSeparator, m_FileDate.m_iMonth,
                            GetMonthName(m_FileDate.m_iMonth), wcSeparator, m_FileDate.m_iDay);
            bMade = CreateDirectoryPath(wsFolder.c_str());
        }
        else
        {
            // Made in two steps, since the month folder lies inside the year folder and is tried
            // only once that exists.
            wsFolder += FormatTextW(L"%04d", m_FileDate.m_iYear);
            bMade = CreateDirectoryTraced(wsFolder.c_str());
            if (bMade)
            {
                wsFolder += FormatTextW(L"%lc%02d %ls", wcSeparator, m_FileDate.m_iMonth,
                                        GetMonthName(m_FileDate.m_iMonth));
                bMade = CreateDirectoryTraced(wsFolder.c_str());
            }
        }
        if (!bMade)
        {
            m_bOpenFailed = true;
            return false;
        }
    }
    if (!wsFolder.empty() && wsFolder.back() != wcSeparator)
    {
        wsFolder += wcSeparator;
    }
    m_wsFilePath = wsFolder + m_pfnFileName(m_iDeviceID, m_FileDate);
    // An existing file is kept and written on from its end, so returning to a day adds to its
    // lines.
    if (!m_File.Open(m_wsFilePath.c_str(), efomOpenAlways, true) || !m_File.SetPosition(m_File.GetSize()))
    {
        // The file may be open with only the positioning failed; left open, WriteBytes would still
        // accept lines.
        m_File.Close();
        m_bOpenFailed = true;
        return false;
    }
    m_bOpenFailed = false;
    return true;
}

} // namespace tvx
