#include "recording/EventsHistory.h"

#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "foundation/TextFormat.h"
#include "foundation/Utf8.h"
#include "records/MediaRecorderConfiguration.h"

namespace tvx
{
namespace
{

constexpr int LOG_WARNING = 2;
constexpr size_t DATE_TEXT_LENGTH = 19;
// The attribute text begins with its own blank.
const char EVENT_ELEMENT_START[] = "<tvx:CaptureDeviceEvent";
const char EVENT_ELEMENT_END[] = "/>";

} // namespace

std::wstring GetEventsLogFileName(int32_t iDeviceID, const SDateTime& Date)
{
    if (iDeviceID > 0)
    {
        return FormatTextW(L"DeviceEvents_%d.txt", iDeviceID);
    }
    return FormatTextW(L"EventsLog_%04d_%02d_%02d.txt", Date.m_iYear, Date.m_iMonth, Date.m_iDay);
}

std::string FormatEventLine(const SCaptureDeviceEvent& Event, const SDateTime& Local)
{
    std::wstring wsAttributes;
    Event.ToXMLText(wsAttributes);
    if (wsAttributes.empty())
    {
        return std::string();
    }
    std::string sLine = WideToUtf8(DateTimeToStringW(Local));
    sLine += ' ';
    sLine += EVENT_ELEMENT_START;
    sLine += WideToUtf8(wsAttributes);
    sLine += EVENT_ELEMENT_END;
    sLine += "\r\n";
    return sLine;
}

bool ParseEventLine(const std::string& sLine, SDateTime& Local, SCaptureDeviceEvent& Event)
{
    const size_t iStart = DATE_TEXT_LENGTH + 1 + sizeof(EVENT_ELEMENT_START) - 1;
    if (sLine.size() < iStart + sizeof(EVENT_ELEMENT_END) - 1 || sLine[DATE_TEXT_LENGTH] != ' ' ||
        sLine.compare(DATE_TEXT_LENGTH + 1, sizeof(EVENT_ELEMENT_START) - 1, EVENT_ELEMENT_START) != 0 ||
        sLine.compare(sLine.size() - 2, 2, EVENT_ELEMENT_END) != 0)
    {
        return false;
    }
    std::wstring wsDate;
    std::wstring wsAttributes;
    ptrdiff_t iBad = -1;
    if (Utf8ToWideChecked(sLine.data(), DATE_TEXT_LENGTH, wsDate, &iBad) != DATE_TEXT_LENGTH || iBad >= 0 ||
        !ParseDateTime(wsDate, Local))
    {
        return false;
    }
    // The closing "/" stays: the attribute reader wants to see where the element ends.
    const size_t iLength = sLine.size() - 1 - iStart;
    Utf8ToWideChecked(sLine.data() + iStart, iLength, wsAttributes, &iBad);
    if (iBad >= 0 || wsAttributes.find_first_not_of(L" /") == std::wstring::npos)
    {
        return false;
    }
    Event = SCaptureDeviceEvent();
    return Event.FromXMLText(wsAttributes.c_str());
}

CEventsHistory::CEventsHistory() = default;

CEventsHistory::~CEventsHistory() = default;

void CEventsHistory::SetStorageSettings(CMediaRecorderConfiguration* pSettings)
{
    CMutualExclusionLock Writer(m_WriterLock);
    m_pStorageSettings = pSettings;
}

void CEventsHistory::SetOneFilePerDay(bool bOneFilePerDay)
{
    CMutualExclusionLock Writer(m_WriterLock);
    m_bDailyFiles = bOneFilePerDay;
}

void CEventsHistory::SetDeviceID(int32_t iDeviceID)
{
    CMutualExclusionLock Writer(m_WriterLock);
    m_iDeviceID = iDeviceID;
}

void CEventsHistory::SetDeviceInformationSource(IHasLastDeviceStatus* pSource)
{
    CMutualExclusionLock Lock(m_Lock);
    m_pDeviceInformationSource = pSource;
}

void CEventsHistory::SetRootFolder(const std::wstring& wsRoot)
{
    CMutualExclusionLock Writer(m_WriterLock);
    m_wsRootFolder = wsRoot;
}

void CEventsHistory::SetCapacity(int32_t iCapacity)
{
    CMutualExclusionLock Lock(m_Lock);
    m_iCapacity = iCapacity;
}

int CEventsHistory::GetEntryCount()
{
    CMutualExclusionLock Lock(m_Lock);
    return static_cast<int>(m_Entries.size());
}

uint32_t CEventsHistory::GetRefusedCount()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_uiRefused;
}

std::wstring CEventsHistory::GetFilePath()
{
    CMutualExclusionLock Writer(m_WriterLock);
    return m_wsFilePath;
}

ILogger* CEventsHistory::GetLogger() const
{
    return m_pLogger != nullptr ? m_pLogger : GetProcessLogger();
}

uint64_t CEventsHistory::GetCurrentFileTime()
{
    return GetSystemFileTime();
}

bool CEventsHistory::WriteLineBytes(const std::string& sLine)
{
    return m_File.IsOpen() && m_File.Write(sLine.data(), static_cast<int32_t>(sLine.size())) ==
                                  static_cast<int32_t>(sLine.size());
}

// Under m_Lock.
void CEventsHistory::NoteRefused()
{
    ++m_uiRefused;
    // The first refusal and every 256th after it, so that a long outage cannot flood the log.
    if (m_uiRefused % 256 == 1)
    {
        LogFormatted(GetLogger(), LOG_WARNING,
                     "Events history of device %d is full (%d unwritten entries): %u events refused",
                     m_iDeviceID, static_cast<int>(m_Entries.size()), m_uiRefused);
    }
}

bool CEventsHistory::LogEvent(const SCaptureDeviceEvent& Event, bool bWriteAtOnce, bool* pbWritten)
{
    bool bSwitched = false;
    bool bWritten = false;
    const int iResult = LogEvent(Event, bWriteAtOnce, bSwitched, bWritten);
    if (pbWritten != nullptr)
    {
        *pbWritten = bWritten;
    }
    return iResult >= 0;
}

int CEventsHistory::LogEvent(const SCaptureDeviceEvent& Event, bool bWriteAtOnce, bool& bSwitched,
                             bool& bWritten)
{
    TVX_STATE_SCOPE("EH::LE");
    bSwitched = false;
    bWritten = false;
    CMutualExclusionLock Writer(bWriteAtOnce ? &m_WriterLock : nullptr);
    CMutualExclusionLock Lock(m_Lock);
    const int n = static_cast<int>(m_Entries.size());
    if (m_iCapacity >= 0 && n >= m_iCapacity)
    {
        NoteRefused();
        return -1;
    }
    const uint64_t uiNow = GetCurrentFileTime();
    if (m_bHasLast && m_Last.m_Event.IsSameEvent(Event))
    {
        SDateTime LastLocal;
        SDateTime NowLocal;
        if (FileTimeToLocalDateTime(m_Last.m_uiTime, LastLocal) && FileTimeToLocalDateTime(uiNow, NowLocal) &&
            AreDateTimesEqual(LastLocal, NowLocal))
        {
            // A repeated report of the same event.
            return -1;
        }
    }
    SEventEntry Entry;
    Entry.m_uiSequence = ++m_uiSequence;
    Entry.m_uiId = ++m_uiNextId;
    Entry.m_uiTime = uiNow;
    Entry.m_Event = Event;
    m_Entries.push_back(Entry);
    m_Last = Entry;
    m_bHasLast = true;
    if (!bWriteAtOnce)
    {
        return n;
    }
    Lock.Unlock();
    bWritten = WritePending(Entry.m_uiId, bSwitched);
    return bSwitched ? 0 : n;
}

void CEventsHistory::WriteMultipleEventsToFile()
{
    TVX_STATE_SCOPE("EH::WMETF");
    CMutualExclusionLock Writer(m_WriterLock);
    bool bSwitched = false;
    WritePending(0, bSwitched);
}

// Under m_WriterLock, without m_Lock. Only the writer removes entries, so the front entry stays
// the one copied while its line is written.
bool CEventsHistory::WritePending(uint64_t uiId, bool& bSwitched)
{
    bool bWrittenId = false;
    CMutualExclusionLock Lock(m_Lock);
    while (!m_Entries.empty())
    {
        const SEventEntry Entry = m_Entries.front();
        Lock.Unlock();
        bool bEntrySwitched = false;
        const bool bWritten = WriteLogEntryToFile(Entry, bEntrySwitched);
        Lock.Lock();
        if (!bWritten)
        {
            break;
        }
        m_Entries.erase(m_Entries.begin());
        bWrittenId = bWrittenId || Entry.m_uiId == uiId;
        if (bEntrySwitched)
        {
            // A new day numbers its entries from 1: the one just written, then those waiting.
            bSwitched = true;
            uint32_t uiSequence = 1;
            for (SEventEntry& Waiting : m_Entries)
            {
                Waiting.m_uiSequence = ++uiSequence;
            }
            m_uiSequence = uiSequence;
        }
    }
    return bWrittenId;
}

// Under m_WriterLock.
bool CEventsHistory::WriteLogEntryToFile(const SEventEntry& Entry, bool& bSwitched)
{
    TVX_STATE_SCOPE("EH::WLETF");
    bSwitched = false;
    if (m_bOpenFailed)
    {
        return false;
    }
    SDateTime Local;
    if (!FileTimeToLocalDateTime(Entry.m_uiTime, Local))
    {
        return false;
    }
    const bool bSwitchFiles =
        m_bDailyFiles && (!m_File.IsOpen() || Local.m_iDay != m_FileDate.m_iDay ||
                          Local.m_iMonth != m_FileDate.m_iMonth || Local.m_iYear != m_FileDate.m_iYear);
    m_FileDate = Local;
    if (bSwitchFiles)
    {
        m_File.Close();
        if (!OpenEventsLogFile())
        {
            return false;
        }
        bSwitched = true;
    }
    if (!m_File.IsOpen())
    {
        return false;
    }
    const std::string sLine = FormatEventLine(Entry.m_Event, Local);
    return !sLine.empty() && WriteLineBytes(sLine);
}

// Under m_WriterLock.
bool CEventsHistory::OpenEventsLogFile()
{
    TVX_STATE_SCOPE("EH::OELF");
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
        if (m_wsRootFolder.empty())
        {
            m_bOpenFailed = true;
            return false;
        }
        wsFolder = m_wsRootFolder;
        if (wsFolder.back() != wcSeparator)
        {
            wsFolder += wcSeparator;
        }
        wsFolder += FormatTextW(L"%04d", m_FileDate.m_iYear);
        if (!CreateDirectoryTraced(wsFolder.c_str()))
        {
            m_bOpenFailed = true;
            return false;
        }
        wsFolder +=
            FormatTextW(L"%lc%02d %ls", wcSeparator, m_FileDate.m_iMonth, GetMonthName(m_FileDate.m_iMonth));
        if (!CreateDirectoryTraced(wsFolder.c_str()))
        {
            m_bOpenFailed = true;
            return false;
        }
    }
    if (!wsFolder.empty() && wsFolder.back() != wcSeparator)
    {
        wsFolder += wcSeparator;
    }
    m_wsFilePath = wsFolder + GetEventsLogFileName(m_iDeviceID, m_FileDate);
    if (!m_File.Open(m_wsFilePath.c_str(), efomOpenAlways, true) || !m_File.SetPosition(m_File.GetSize()))
    {
        m_File.Close();
        m_bOpenFailed = true;
        return false;
    }
    m_bOpenFailed = false;
    return true;
}

void CEventsHistory::HandleConfigurationChange()
{
    TVX_STATE_SCOPE("EH::HCC");
    CMutualExclusionLock Writer(m_WriterLock);
    m_File.Close();
    m_bOpenFailed = false;
}

} // namespace tvx
