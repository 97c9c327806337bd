/*
 * Opens the location files of one folder and answers position queries by putting the same question
 * to each file in turn. SetDeviceID and SetFolder come before Open, which builds the file names
 * from both. FindNextLocation goes through the files until one settles the matter, and hands out a
 * position only when FindByTime reports it as newly found. Each file keeps its own search state
 * between calls.
 */
#include "recording/LocationHistoryReader.h"

#include <algorithm>
#include <new>

#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "foundation/TextFormat.h"
#include "recording/LocationsHistory.h"

namespace tvx
{

LocationHistoryReader::LocationHistoryReader() = default;

LocationHistoryReader::~LocationHistoryReader()
{
    Close();
}

void LocationHistoryReader::SetFolder(const std::wstring& wsFolder)
{
    m_wsFolder = wsFolder;
    if (!m_wsFolder.empty() && m_wsFolder.back() != GetPathSeparator())
    {
        m_wsFolder += GetPathSeparator();
    }
}

void LocationHistoryReader::AddFile(const std::wstring& wsPath)
{
    if (!FileExists(wsPath.c_str()))
    {
        return;
    }
    std::unique_ptr<CLocationsHistory> pFile(new (std::nothrow) CLocationsHistory());
    if (pFile != nullptr && pFile->OpenForReading(wsPath))
    {
        m_Files.push_back(std::move(pFile));
    }
}

void LocationHistoryReader::Open()
{
    // Lets a second Open start afresh instead of adding the same files twice.
    Close();
    AddFile(m_wsFolder + L"ServerLocations.txt");
    AddFile(m_wsFolder + FormatTextW(L"DeviceLocations_%d.txt", m_iDeviceID));
    std::vector<std::wstring> Names;
    ListFiles(m_wsFolder.c_str(), L".txt", Names);
    // The writer pads year, month and day with zeros, so name order is also date order.
    std::sort(Names.begin(), Names.end());
    for (const std::wstring& wsName : Names)
    {
        if (wsName.rfind(L"LocationsLog_", 0) == 0)
        {
            AddFile(m_wsFolder + wsName);
        }
    }
}

bool LocationHistoryReader::FindNextLocation(uint64_t uiTime, SLocationInfo& Location)
{
    TVX_STATE_SCOPE("LHR::FNL");
    m_uiLastIterations = 0;
    for (const std::unique_ptr<CLocationsHistory>& pFile : m_Files)
    {
        SLocationEntry Entry;
        const int iResult = pFile->FindByTime(m_iDeviceID, uiTime, Entry);
        m_uiLastIterations += pFile->GetLastIterationCount();
        if (iResult == 3)
        {
            Location = Entry.m_Location;
            return true;
        }
        // 2 means the file still stands by the entry it remembers: there is nothing new to report,
        // and later files are not asked. A 1 falls through to the next file.
        if (iResult == 2)
        {
            return false;
        }
    }
    return false;
}

void LocationHistoryReader::Close()
{
    TVX_STATE_SCOPE("LHR::Cl");
    for (const std::unique_ptr<CLocationsHistory>& pFile : m_Files)
    {
        pFile->Close();
    }
    m_Files.clear();
}

std::vector<std::wstring> LocationHistoryReader::GetFilePaths() const
{
    std::vector<std::wstring> Paths;
    for (const std::unique_ptr<CLocationsHistory>& pFile : m_Files)
    {
        Paths.push_back(pFile->GetReadPath());
    }
    return Paths;
}

} // namespace tvx
