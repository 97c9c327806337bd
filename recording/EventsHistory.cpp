/*
 * Keeps device events in a list in memory and appends them, oldest first, as text lines through
 * m_Output. LogEvent adds an entry and, on request, drains the list with WritePending, as
 * WriteMultipleEventsToFile does; WriteLogEntryToFile gets an entry's local time from
 * m_Output.Prepare and its text from FormatEventLine. m_WriterLock is held through a whole drain
 * but m_Lock only while the list is touched, so events can still be queued while a line goes to
 * disk. ParseEventLine reverses FormatEventLine.
 */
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
// Ten characters of date, a blank and eight of time. ParseEventLine derives its later offsets from
// this, so it must match what DateTimeToStringW produces.
constexpr size_t DATE_TEXT_LENGTH = 19;
// The attribute text begins with its own blank.
const char EVENT_ELEMENT_START[] = "<tvx:CaptureDeviceEvent";
const char EVENT_ELEMENT_END[] = "/>";

} // namespace

std::wstring GetEventsLogFileName(int32_t iDeviceID, const SDateTime& Date)
{
    // A positive ID gives a name without a date: ID 7 gives DeviceEvents_7.txt on any day. Zero
    // and negative IDs share the dated name, padded so that month 3 and day 5 end it in _03_05.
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
    // sizeof counts the terminating zero, hence the - 1. The result is 19 + 1 + 23 = 43, the
    // offset of the first attribute byte.
    const size_t iStart = DATE_TEXT_LENGTH + 1 + sizeof(EVENT_ELEMENT_START) - 1;
    // The length is tested first so that the indexed reads after it stay inside the line; anything
    // under 45 bytes is refused.
    if (sLine.size() < iStart + sizeof(EVENT_ELEMENT_END) - 1 || sLine[DATE_TEXT_LENGTH] != ' ' ||
        sLine.compare(DATE_TEXT_LENGTH + 1, sizeof(EVENT_ELEMENT_START) - 1, EVENT_ELEMENT_START) != 0 ||
        sLine.compare(sLine.size() - 2, 2, EVENT_ELEMENT_END) != 0)
    {
        return false;
    }
    std::wstring wsDate;
    std::wstring wsAttributes;
    ptrdiff_t iBad = -1;
    // The 19 bytes must give 19 characters, so a multi-byte character among them fails the line
    // before the date is parsed.
    if (Utf8ToWideChecked(sLine.data(), DATE_TEXT_LENGTH, wsDate, &iBad) != DATE_TEXT_LENGTH || iBad >= 0 ||
        !ParseDateTime(wsDate, Local))
    {
        return false;
    }
    // The closing "/" stays: the attribute reader wants to see where the element ends.
    const size_t iLength = sLine.size() - 1 - iStart;
    Utf8ToWideChecked(sLine.data() + iStart, iLength, wsAttributes, &iBad);
    // A line of the minimum 45 bytes leaves only "/" here, which counts as an element without
    // attributes.
    if (iBad >= 0 || wsAttributes.find_first_not_of(L" /") == std::wstring::npos)
    {
        return false;
    }
    // Event is replaced only after these checks, so an earlier failure leaves it as it was; Local
    // may already hold the parsed date by then.
    Event = SCaptureDeviceEvent();
    return Event.FromXMLText(wsAttributes.c_str());
}

CEventsHistory::CEventsHistory()
    : m_Output(&GetEventsLogFileName, false)
{
}

CEventsHistory::~CEventsHistory() = default;

void CEventsHistory::SetStorageSettings(CMediaRecorderConfiguration* pSettings)
{
    CMutualExclusionLock Writer(m_WriterLock);
    m_Output.SetStorageSettings(pSettings);
}

void CEventsHistory::SetOneFilePerDay(bool bOneFilePerDay)
{
    CMutualExclusionLock Writer(m_WriterLock);
    m_Output.SetOneFilePerDay(bOneFilePerDay);
}

void CEventsHistory::SetDeviceID(int32_t iDeviceID)
{
    // m_Output belongs to the writer mutex and m_iDeviceID, which NoteRefused reads, to m_Lock.
    // Both are taken in the same order as in LogEvent; the reverse order could deadlock.
    CMutualExclusionLock Writer(m_WriterLock);
    m_Output.SetDeviceID(iDeviceID);
    CMutualExclusionLock Lock(m_Lock);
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
    m_Output.SetRootFolder(wsRoot);
}

void CEventsHistory::SetCapacity(int32_t iCapacity)
{
    // A capacity below the present count removes nothing: LogEvent refuses until a drain brings
    // the count under it. A negative value lifts the limit and 0 refuses every event.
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
    return m_Output.GetFilePath();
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
    return m_Output.WriteBytes(sLine);
}

// Under m_Lock.
void CEventsHistory::NoteRefused()
{
    // Counts refusals for a full list only; a dropped repeat leaves it alone. Warnings come at
    // counts 1, 257, 513 and so on.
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
    // An event that was queued but could not be written yet still gives true here, with *pbWritten
    // false.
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
    // Without bWriteAtOnce no writer mutex is passed, so queueing an event need not wait for a
    // line write in progress.
    CMutualExclusionLock Writer(bWriteAtOnce ? &m_WriterLock : nullptr);
    CMutualExclusionLock Lock(m_Lock);
    // Taken before the new entry is added, so it is both the fill level to test and the number of
    // entries ahead of it.
    const int n = static_cast<int>(m_Entries.size());
    if (m_iCapacity >= 0 && n >= m_iCapacity)
    {
        NoteRefused();
        return -1;
    }
    const uint64_t uiNow = GetCurrentFileTime();
    // Only the last accepted event is compared: A, B, A within one second keeps all three. m_Last
    // outlives the entry's removal from the list, so a repeat is caught even after the first was
    // written. If a time cannot be converted, the event is kept.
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
    // WritePending takes m_Lock itself, so it must be free here; the writer mutex stays held.
    Lock.Unlock();
    bWritten = WritePending(Entry.m_uiId, bSwitched);
    return bSwitched ? 0 : n;
}

void CEventsHistory::WriteMultipleEventsToFile()
{
    TVX_STATE_SCOPE("EH::WMETF");
    CMutualExclusionLock Writer(m_WriterLock);
    bool bSwitched = false;
    // IDs start at 1, so 0 matches no entry; the result is not needed here.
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
        // A copy, not a reference: while m_Lock is free another thread may add an entry and make
        // the vector move its storage.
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
            // With three entries waiting they become 2, 3 and 4 and m_uiSequence ends at 4, so the
            // next event logged gets 5.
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
    SDateTime Local;
    // The entry's own time is passed, not the present one, so a line written late still shows when
    // its event was logged.
    if (!m_Output.Prepare(Entry.m_uiTime, Local, bSwitched))
    {
        return false;
    }
    const std::string sLine = FormatEventLine(Entry.m_Event, Local);
    return !sLine.empty() && WriteLineBytes(sLine);
}

void CEventsHistory::HandleConfigurationChange()
{
    TVX_STATE_SCOPE("EH::HCC");
    CMutualExclusionLock Writer(m_WriterLock);
    // The writer mutex keeps the file from being closed between Prepare and the line write of
    // another thread.
    m_Output.Close(true);
}

} // namespace tvx
