/*
 * Receives one offered file at a time through the single writer m_File. BeginDownload records the
 * offer in m_Status, opens the part file and hands m_File to the caller, which writes the blocks
 * itself. HandleTransferProgress only updates the figures, and HandleTransferEnded compares the
 * file's size with the offer, then renames or removes the part and clears the busy flag that lets
 * the next offer in. m_Mutex guards the status, the paths and the opening and closing of the file
 * in these calls.
 */
#include "control/SoftwareUpdateFolder.h"

#include <cstdio>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/TextUtilities.h"
#include "foundation/Utf8.h"

namespace tvx
{

CSoftwareUpdateFolder::CSoftwareUpdateFolder(const std::wstring& wsFolder, ILogger* pLogger)
    : m_wsFolder(wsFolder)
    , m_pLogger(pLogger)
{
    // Paths are built by plain appending, so "updates" becomes "updates/". An empty folder stays
    // empty: a slash would turn it into the root directory.
    if (!m_wsFolder.empty() && m_wsFolder.back() != L'/')
    {
        m_wsFolder += L'/';
    }
}

CSoftwareUpdateFolder::~CSoftwareUpdateFolder()
{
    // The file is open only between BeginDownload and HandleTransferEnded, so an open file here
    // means an unfinished part.
    if (m_File.IsOpen())
    {
        m_File.Close();
        std::remove(WideToUtf8(m_wsPartPath).c_str());
    }
}

IRandomPositionWriter* CSoftwareUpdateFolder::BeginDownload(const std::wstring& wsFileName, uint64_t ui64Size,
                                                            int32_t iVersion)
{
    std::lock_guard<std::mutex> Guard(m_Mutex);
    // The name comes from the server: it names a file of this folder and nothing else.
    if (m_Status.m_bBusy || !IsPlainFileName(wsFileName) || wsFileName == L"." || wsFileName == L"..")
    {
        // The record is filled from m_Status directly, as Guard already holds the mutex; GetStatus
        // would lock it a second time.
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Software update offer declined",
                           [&](SLogRecord& Record)
                           {
                               Record.AddStringParameter(L"File name", wsFileName);
                               Record.AddIntParameter(L"Busy", m_Status.m_bBusy ? 1 : 0);
                           });
        return nullptr;
    }
    m_wsFinalPath = m_wsFolder + wsFileName;
    m_wsPartPath = m_wsFinalPath + L".part";
    // A failed open leaves m_Status as it was, so the folder is not busy and the previous result
    // stays readable.
    if (!m_File.Open(m_wsPartPath.c_str(), efomCreateAlways, false))
    {
        return nullptr;
    }
    // Starts all counters over, so m_iEnded is 0 during a download and 1 after it, not a total.
    m_Status = SStatus();
    m_Status.m_bBusy = true;
    m_Status.m_wsFileName = wsFileName;
    m_Status.m_iVersion = iVersion;
    m_Status.m_ui64Size = ui64Size;
    LogRecordIfEnabled(m_pLogger, ellInformation, L"Software update download started",
                       [&](SLogRecord& Record)
                       {
                           Record.AddStringParameter(L"File name", wsFileName);
                           Record.AddInt64Parameter(L"Size", static_cast<int64_t>(ui64Size));
                           Record.AddIntParameter(L"Version", iVersion);
                       });
    // The folder keeps ownership; HandleTransferEnded closes the file under the caller's pointer.
    return &m_File;
}

void CSoftwareUpdateFolder::HandleTransferEnded(int32_t iResult)
{
    std::lock_guard<std::mutex> Guard(m_Mutex);
    if (!m_Status.m_bBusy)
    {
        return;
    }
    // A part shorter than the offer (a zero-byte file, or blocks never written) is never renamed.
    const int64_t iSize = m_File.GetSize();
    // The sign test precedes the cast because -1 would become a huge unsigned size. With 1000
    // bytes offered, a result of 1 and a size of 996 is not whole.
    const bool bWhole = iResult == 1 && iSize >= 0 && static_cast<uint64_t>(iSize) == m_Status.m_ui64Size;
    // The size had to be read while the file was open, and the rename below works on the closed
    // file.
    m_File.Close();
    const std::string Part = WideToUtf8(m_wsPartPath);
    // The rename is not tried for an incomplete part; a rename that fails also leads to the
    // removal below.
    const bool bKept = bWhole && std::rename(Part.c_str(), WideToUtf8(m_wsFinalPath).c_str()) == 0;
    if (!bKept)
    {
        std::remove(Part.c_str());
    }
    m_Status.m_bBusy = false;
    ++m_Status.m_iEnded;
    m_Status.m_iLastResult = iResult;
    LogRecordIfEnabled(m_pLogger, bKept ? ellInformation : ellWarning,
                       bKept ? L"Software update downloaded" : L"Software update download failed",
                       [&](SLogRecord& Record)
                       {
                           Record.AddStringParameter(L"File name", m_Status.m_wsFileName);
                           Record.AddIntParameter(L"Result", iResult);
                       });
}

void CSoftwareUpdateFolder::HandleTransferProgress(const std::wstring&, uint64_t ui64Received, uint64_t,
                                                   uint64_t)
{
    std::lock_guard<std::mutex> Guard(m_Mutex);
    m_Status.m_ui64Received = ui64Received;
    ++m_Status.m_iProgressReports;
}

CSoftwareUpdateFolder::SStatus CSoftwareUpdateFolder::GetStatus()
{
    std::lock_guard<std::mutex> Guard(m_Mutex);
    // The copy is made under the lock, so the fields belong together.
    return m_Status;
}

} // namespace tvx
