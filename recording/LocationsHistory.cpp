/*
 * Keeps device positions as text lines and finds them again by time. On the writing side
 * LogLocation stamps a position and queues it or writes it at once, and
 * WriteMultipleLocationsToFile flushes the queue. On the search side OpenForReading comes first;
 * FindByTime then mixes straight reading with halving over byte offsets, helped by what it
 * remembers from earlier calls. FormatLocationText and ParseLocationText share one set of keys and
 * must change together. Where both locks are needed, m_WriterLock is taken before m_Lock; the
 * search state has no lock here.
 */
#include "recording/LocationsHistory.h"

#include <algorithm>
#include <charconv>
#include <cstring>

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

// The date and time take 19 characters and one blank follows, so the location text starts at
// offset 20.
constexpr size_t MIN_LINE_LENGTH = 20;
constexpr size_t MAX_LOCATION_TEXT_LENGTH = 200;
// 60 seconds in file-time units: farther than this a search halves its window.
constexpr uint64_t BISECT_DISTANCE = 600000000;
constexpr int64_t READ_CHUNK = 2 * CLocationsHistory::MAX_LINE_LENGTH;
constexpr int LOG_WARNING = 2;

const char* SkipBlanks(const char* p, const char* pEnd)
{
    while (p < pEnd && (*p == ' ' || *p == '\t'))
    {
        ++p;
    }
    // std::from_chars accepts a minus but no plus sign, so a leading plus is passed over here.
    if (p < pEnd && *p == '+')
    {
        ++p;
    }
    return p;
}

// Where the value after sKey starts, or nullptr when the key is missing.
const char* FindValue(const std::string& sText, const char* szKey)
{
    const size_t iAt = sText.find(szKey);
    return iAt == std::string::npos ? nullptr : sText.data() + iAt + std::strlen(szKey);
}

bool ParseDouble(const std::string& sText, const char* szKey, double& dValue)
{
    const char* p = FindValue(sText, szKey);
    if (p == nullptr)
    {
        return false;
    }
    const char* pEnd = sText.data() + sText.size();
    p = SkipBlanks(p, pEnd);
    return std::from_chars(p, pEnd, dValue).ec == std::errc();
}

// Two or four decimal digits; false on anything else.
bool ReadDigits(const char* p, int iCount, int32_t& iValue)
{
    iValue = 0;
    for (int i = 0; i < iCount; ++i)
    {
        if (p[i] < '0' || p[i] > '9')
        {
            return false;
        }
        iValue = iValue * 10 + (p[i] - '0');
    }
    return true;
}

} // namespace

std::string FormatLocationText(const SLocationInfo& Location)
{
    std::string sText =
        FormatText("tvx:DeviceID=%d tvx:Latitude=%3.6f tvx:Longitude=%3.6f",
                   static_cast<int32_t>(Location.m_uiDeviceId), Location.m_dLatitude, Location.m_dLongitude);
    if (Location.m_uiFlags & HISTORY_LOCATION_HEIGHT)
    {
        sText += FormatText(" tvx:Height=%g", Location.m_dAltitude);
    }
    if (Location.m_uiFlags & HISTORY_LOCATION_FIX_TIME)
    {
        // The extra value has two meanings: below HISTORY_SECONDS_PER_DAY it is a time of day,
        // otherwise epoch seconds. 3661 is written as 010101, without a date.
        const uint32_t s = Location.m_uiExtraValue;
        if (s < HISTORY_SECONDS_PER_DAY)
        {
            sText += FormatText(" tvx:GlobalTime=%02u%02u%02u", s / 3600 % 24, s / 60 % 60, s % 60);
        }
        else
        {
            SDateTime Fix;
            Fix.FromEpochSeconds(s);
            sText += FormatText(" tvx:GlobalDate=%04d%02d%02d tvx:GlobalTime=%02d%02d%02d", Fix.m_iYear,
                                Fix.m_iMonth, Fix.m_iDay, Fix.m_iHour, Fix.m_iMinute, Fix.m_iSecond);
        }
    }
    if (sText.size() > MAX_LOCATION_TEXT_LENGTH)
    {
        // Only absurd coordinates get here: the line keeps its first 200 characters.
        sText.resize(MAX_LOCATION_TEXT_LENGTH);
    }
    return sText;
}

// Keys are looked up by name, so their order does not matter. Device, latitude and longitude are
// required; height and fix time are optional and show in the flags. After a false result Location
// may be partly filled.
bool ParseLocationText(const std::string& sText, SLocationInfo& Location)
{
    Location = SLocationInfo();
    Location.m_uiFlags = HISTORY_LOCATION_FROM_FILE;
    Location.m_iExtraIndex = -1;
    Location.m_uiReserved = 0;
    const char* p = FindValue(sText, "tvx:DeviceID=");
    if (p == nullptr)
    {
        return false;
    }
    const char* pEnd = sText.data() + sText.size();
    int64_t iDevice = 0;
    p = SkipBlanks(p, pEnd);
    // FormatLocationText prints the id as signed, so 4294967295 is written as -1 and the cast
    // below restores it. Hence both the signed and the unsigned range are accepted.
    if (std::from_chars(p, pEnd, iDevice).ec != std::errc() || iDevice < INT32_MIN || iDevice > UINT32_MAX)
    {
        return false;
    }
    Location.m_uiDeviceId = static_cast<uint32_t>(iDevice);
    if (!ParseDouble(sText, "tvx:Latitude=", Location.m_dLatitude) ||
        !ParseDouble(sText, "tvx:Longitude=", Location.m_dLongitude))
    {
        return false;
    }
    if (ParseDouble(sText, "tvx:Height=", Location.m_dAltitude))
    {
        Location.m_uiFlags |= HISTORY_LOCATION_HEIGHT;
    }
    else
    {
        Location.m_dAltitude = 0;
    }
    SDateTime Fix(1970, 1, 1, 0, 0, 0);
    bool bDate = false;
    const char* pDate = FindValue(sText, "tvx:GlobalDate=");
    // ReadDigits does not know where the text ends, so the length is checked before it is called.
    if (pDate != nullptr && pEnd - pDate >= 8)
    {
        bDate = ReadDigits(pDate, 4, Fix.m_iYear) && ReadDigits(pDate + 4, 2, Fix.m_iMonth) &&
                ReadDigits(pDate + 6, 2, Fix.m_iDay);
    }
    const char* pTime = FindValue(sText, "tvx:GlobalTime=");
    if (pTime != nullptr && pEnd - pTime >= 6 && ReadDigits(pTime, 2, Fix.m_iHour) &&
        ReadDigits(pTime + 2, 2, Fix.m_iMinute) && ReadDigits(pTime + 4, 2, Fix.m_iSecond))
    {
        Location.m_uiFlags |= HISTORY_LOCATION_FIX_TIME;
        // Without a complete date the value is the second of the day: 013005 gives 3600 + 1800 + 5
        // = 5405.
        Location.m_uiExtraValue =
            bDate ? static_cast<uint32_t>(Fix.ToEpochSeconds())
                  : static_cast<uint32_t>(Fix.m_iHour * 3600 + Fix.m_iMinute * 60 + Fix.m_iSecond);
    }
    return true;
}

// The line holds local time, which is turned back into the file time that searches compare with.
// On false the caller's Entry is unchanged.
bool ParseLocationLine(const std::string& sLine, SLocationEntry& Entry)
{
    if (sLine.size() < MIN_LINE_LENGTH)
    {
        return false;
    }
    std::wstring wsDate;
    if (Utf8ToWideChecked(sLine.data(), 19, wsDate, nullptr) != 19)
    {
        return false;
    }
    SDateTime Local;
    uint64_t uiTime = 0;
    if (!ParseDateTime(wsDate, Local) || !LocalDateTimeToFileTime(Local, uiTime))
    {
        return false;
    }
    SLocationInfo Location;
    if (!ParseLocationText(sLine.substr(MIN_LINE_LENGTH), Location))
    {
        return false;
    }
    Entry.m_uiSequence = 0;
    Entry.m_uiTime = uiTime;
    Entry.m_Location = Location;
    return true;
}

std::wstring GetLocationsLogFileName(int32_t iDeviceID, const SDateTime& Date)
{
    if (iDeviceID > 0)
    {
        return FormatTextW(L"DeviceLocations_%d.txt", iDeviceID);
    }
    return FormatTextW(L"LocationsLog_%04d_%02d_%02d.txt", Date.m_iYear, Date.m_iMonth, Date.m_iDay);
}

CLocationsHistory::CLocationsHistory()
    : m_Output(&GetLocationsLogFileName, true)
{
    m_Entries.reserve(10);
}

CLocationsHistory::~CLocationsHistory() = default;

void CLocationsHistory::SetStorageSettings(CMediaRecorderConfiguration* pSettings)
{
    CMutualExclusionLock Writer(m_WriterLock);
    m_Output.SetStorageSettings(pSettings);
}

void CLocationsHistory::SetOneFilePerDay(bool bOneFilePerDay)
{
    CMutualExclusionLock Writer(m_WriterLock);
    m_Output.SetOneFilePerDay(bOneFilePerDay);
}

// The id is kept twice: m_Output's under the writer lock, m_iDeviceID under the list lock. Taking
// the two locks in the opposite order could deadlock with LogLocation.
void CLocationsHistory::SetDeviceID(int32_t iDeviceID)
{
    CMutualExclusionLock Writer(m_WriterLock);
    m_Output.SetDeviceID(iDeviceID);
    CMutualExclusionLock Lock(m_Lock);
    m_iDeviceID = iDeviceID;
}

void CLocationsHistory::SetRootFolder(const std::wstring& wsRoot)
{
    CMutualExclusionLock Writer(m_WriterLock);
    m_Output.SetRootFolder(wsRoot);
}

// Negative means no limit, 0 refuses every location. Lowering it drops no queued entry; it only
// refuses new ones.
void CLocationsHistory::SetCapacity(int32_t iCapacity)
{
    CMutualExclusionLock Lock(m_Lock);
    m_iCapacity = iCapacity;
}

int CLocationsHistory::GetEntryCount()
{
    CMutualExclusionLock Lock(m_Lock);
    return static_cast<int>(m_Entries.size());
}

uint32_t CLocationsHistory::GetRefusedCount()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_uiRefused;
}

std::wstring CLocationsHistory::GetFilePath()
{
    CMutualExclusionLock Writer(m_WriterLock);
    return m_Output.GetFilePath();
}

ILogger* CLocationsHistory::GetLogger() const
{
    return m_pLogger != nullptr ? m_pLogger : GetProcessLogger();
}

uint64_t CLocationsHistory::GetCurrentFileTime()
{
    return GetSystemFileTime();
}

bool CLocationsHistory::WriteLineBytes(const std::string& sLine)
{
    return m_Output.WriteBytes(sLine);
}

// Under m_Lock.
void CLocationsHistory::NoteRefused()
{
    ++m_uiRefused;
    // The first refusal and every 256th after it, so that a long outage cannot flood the log.
    if (m_uiRefused % 256 == 1)
    {
        LogFormatted(GetLogger(), LOG_WARNING,
                     "Locations history of device %d is full (%d unwritten entries): %u locations refused",
                     m_iDeviceID, static_cast<int>(m_Entries.size()), m_uiRefused);
    }
}

// Returns the number of entries waiting, without one that went straight to the file, or -1 when
// the location was refused. A full list refuses even a location meant to be written at once.
int CLocationsHistory::LogLocation(const SLocationInfo& Location, bool bWriteAtOnce)
{
    TVX_STATE_SCOPE("LH::LogLoc");
    // One writer at a time: taken before the list lock, and only by those that write.
    CMutualExclusionLock Writer(bWriteAtOnce ? &m_WriterLock : nullptr);
    CMutualExclusionLock Lock(m_Lock);
    const int iSize = static_cast<int>(m_Entries.size());
    if (m_iCapacity >= 0 && iSize >= m_iCapacity)
    {
        NoteRefused();
        return -1;
    }
    SLocationEntry Entry;
    Entry.m_uiSequence = ++m_uiSequence;
    Entry.m_uiTime = GetCurrentFileTime();
    Entry.m_Location = Location;
    if (bWriteAtOnce)
    {
        // Other threads can queue locations during the file write; the writer lock stays held, so
        // no second writer comes in between.
        Lock.Unlock();
        bool bSwitched = false;
        const bool bWritten = WriteLocationEntryToFile(Entry, bSwitched);
        Lock.Lock();
        if (bWritten)
        {
            return static_cast<int>(m_Entries.size());
        }
        // Kept for the next flush rather than lost.
        if (m_iCapacity >= 0 && static_cast<int>(m_Entries.size()) >= m_iCapacity)
        {
            // The list may have filled while it was unlocked: with a capacity of 10 and 9 entries
            // at the first check, one queued meanwhile leaves no room.
            NoteRefused();
            return -1;
        }
    }
    m_Entries.push_back(Entry);
    return static_cast<int>(m_Entries.size());
}

// Writes in queue order and stops at the first failure. The result is the number of entries found
// at the start, not the number written: with 5 queued and the third failing, 2 are written and 5
// is returned.
int CLocationsHistory::WriteMultipleLocationsToFile(bool bRemoveWritten)
{
    TVX_STATE_SCOPE("LH::WMLTF");
    CMutualExclusionLock Writer(m_WriterLock);
    CMutualExclusionLock Lock(m_Lock);
    const int iNumEntries = static_cast<int>(m_Entries.size());
    int iWritten = 0;
    while (iWritten < iNumEntries)
    {
        // A copy, since a push_back in another thread may move the vector's storage while the list
        // is unlocked. The index stays right because LogLocation only appends and the erasing
        // below is done under the writer lock.
        const SLocationEntry Entry = m_Entries[static_cast<size_t>(iWritten)];
        Lock.Unlock();
        bool bSwitched = false;
        const bool bWritten = WriteLocationEntryToFile(Entry, bSwitched);
        Lock.Lock();
        if (!bWritten)
        {
            break;
        }
        ++iWritten;
    }
    if (bRemoveWritten)
    {
        // Entries appended meanwhile stay, as they lie behind the written ones. Without removal a
        // later call writes the same entries again.
        m_Entries.erase(m_Entries.begin(), m_Entries.begin() + iWritten);
    }
    return iNumEntries;
}

// Under m_WriterLock.
bool CLocationsHistory::WriteLocationEntryToFile(const SLocationEntry& Entry, bool& bSwitched)
{
    TVX_STATE_SCOPE("LH::WLETF1");
    SDateTime Local;
    // Prepare is given the entry's own time, not the present one, so an entry flushed late keeps
    // the moment it was logged.
    if (!m_Output.Prepare(Entry.m_uiTime, Local, bSwitched))
    {
        return false;
    }
    return WriteLocationLine(Entry, Local);
}

bool CLocationsHistory::WriteLocationLine(const SLocationEntry& Entry, const SDateTime& Local)
{
    TVX_STATE_SCOPE("LH::WLETF2");
    std::string sLine = WideToUtf8(DateTimeToStringW(Local));
    sLine += ' ';
    sLine += FormatLocationText(Entry.m_Location);
    // ReadLine recognises only this pair as the end of a line.
    sLine += "\r\n";
    return WriteLineBytes(sLine);
}

void CLocationsHistory::HandleConfigurationChange()
{
    TVX_STATE_SCOPE("LH::HCC");
    CMutualExclusionLock Writer(m_WriterLock);
    m_Output.Close(true);
}

// Entries still queued stay in memory and are not flushed here.
void CLocationsHistory::Close()
{
    TVX_STATE_SCOPE("LH::ClF");
    CMutualExclusionLock Writer(m_WriterLock);
    m_Output.Close(false);
}

// ---- Search side ----

bool CLocationsHistory::OpenForReading(const std::wstring& wsPath)
{
    if (!m_File.Open(wsPath.c_str(), efomRead, true))
    {
        return false;
    }
    m_wsFilePath = wsPath;
    m_iFileSize = m_File.GetSize();
    m_ReadBuffer.clear();
    m_iBufferStart = 0;
    m_iReadPosition = 0;
    // FindByTime takes a time of 0 in these as nothing known yet, so entries of an earlier file
    // must not linger.
    m_Found = m_Next = m_First = SLocationEntry();
    return m_iFileSize >= 0;
}

bool CLocationsHistory::MoveReader(int64_t iPosition)
{
    if (iPosition < 0 || iPosition > m_iFileSize)
    {
        return false;
    }
    m_iReadPosition = iPosition;
    return true;
}

// Returns 1 and the line without its end, or 0 when no line end is found within MAX_LINE_LENGTH
// bytes, be it for the file's end, a failed read or an overlong line. On 0 the position does not
// move.
int CLocationsHistory::ReadLine(std::string& sLine)
{
    const int64_t iBufferEnd = m_iBufferStart + static_cast<int64_t>(m_ReadBuffer.size());
    if (m_iReadPosition < m_iBufferStart || m_iReadPosition + MAX_LINE_LENGTH > iBufferEnd)
    {
        // Refill from the line's start so that a whole line of the longest length is in the buffer.
        m_ReadBuffer.resize(static_cast<size_t>(READ_CHUNK));
        int32_t iRead = 0;
        if (m_File.SetPosition(m_iReadPosition))
        {
            iRead = m_File.Read(m_ReadBuffer.data(), static_cast<int32_t>(READ_CHUNK));
        }
        m_ReadBuffer.resize(static_cast<size_t>(std::max(iRead, 0)));
        m_iBufferStart = m_iReadPosition;
    }
    const char* pStart = m_ReadBuffer.data() + (m_iReadPosition - m_iBufferStart);
    const int64_t iAvailable = std::min<int64_t>(
        MAX_LINE_LENGTH, m_iBufferStart + static_cast<int64_t>(m_ReadBuffer.size()) - m_iReadPosition);
    for (int64_t i = 0; i + 1 < iAvailable; ++i)
    {
        if (pStart[i] == '\r' && pStart[i + 1] == '\n')
        {
            sLine.assign(pStart, static_cast<size_t>(i));
            m_iReadPosition += i + 2;
            return 1;
        }
    }
    return 0;
}

// Returns 3 with an entry this search came upon, 2 with the remembered one when it still holds,
// and 1, with Found untouched, when the file gives no answer. m_Next is the later line, of
// whichever device, at which straight reading stopped; m_First is the file's first line. The
// halving relies on lines being in ascending time.
int CLocationsHistory::FindByTime(int32_t iDeviceID, uint64_t uiTime, SLocationEntry& Found)
{
    TVX_STATE_SCOPE("LH::FBT");
    const uint32_t uiDevice = static_cast<uint32_t>(iDeviceID);
    m_uiLastIterations = 0;
    bool bSkipLine = false;
    bool bBisect = false;
    bool bFound = false;
    if (uiTime != 0 && uiTime == m_Found.m_uiTime)
    {
        Found = m_Found;
        return 2;
    }
    if (m_Found.m_uiTime < uiTime && uiTime < m_Next.m_uiTime)
    {
        Found = m_Found;
        return 2;
    }
    // The instant has reached the line read ahead, so that line becomes the answer so far. The
    // search still goes on behind it, because a newer line of the device may follow before the
    // instant.
    if (m_Next.m_uiTime != 0 && uiTime >= m_Next.m_uiTime && m_Next.m_Location.m_uiDeviceId == uiDevice)
    {
        m_Found = m_Next;
        m_Next.m_uiTime = 0;
        bFound = true;
        if (uiTime == m_Found.m_uiTime)
        {
            Found = m_Found;
            return 3;
        }
    }
    if (uiTime < m_First.m_uiTime)
    {
        return 1;
    }
    if (m_Next.m_uiTime != 0 && uiTime > m_Next.m_uiTime)
    {
        m_Next.m_uiTime = 0;
    }
    if (!m_File.IsOpen())
    {
        return 1;
    }
    int64_t iLow = 0;
    int64_t iHigh = m_iFileSize;
    const int64_t iPosition = m_iReadPosition;
    bool bMoved = true;
    if (uiTime < m_Found.m_uiTime)
    {
        // Going back: estimate the place from the times of the first entry and the one found last.
        int64_t iEstimate = 0;
        if (m_Found.m_uiTime > m_First.m_uiTime)
        {
            // With the first entry at 0 s, the last answer at 1000 s and the reader at byte 50000,
            // an instant of 400 s gives 400 * 50000 / 1000 - 256 = 19744.
            const double dEstimate = static_cast<double>(uiTime - m_First.m_uiTime) *
                                         static_cast<double>(iPosition) /
                                         static_cast<double>(m_Found.m_uiTime - m_First.m_uiTime) -
                                     256.0;
            iEstimate = dEstimate > 0 ? static_cast<int64_t>(dEstimate) : 0;
        }
        if (iEstimate != 0)
        {
            // The estimate may fall inside a line, whose remainder must be dropped before parsing.
            bSkipLine = true;
            bBisect = true;
        }
        m_Found.m_uiTime = 0;
        m_Next.m_uiTime = 0;
        iHigh = iPosition;
        bMoved = MoveReader(iEstimate);
    }
    else if (m_Found.m_uiTime != 0 && uiTime > m_Found.m_uiTime)
    {
        if (iPosition >= m_iFileSize)
        {
            // The entry taken over from the one read ahead was the file's last line.
            if (bFound)
            {
                Found = m_Found;
                return 3;
            }
            return 1;
        }
        iLow = iPosition;
        const int64_t iMiddle = (iLow + iHigh - MAX_LINE_LENGTH) / 2;
        // A near instant is reached line by line; a jump is made only beyond BISECT_DISTANCE, and
        // only if it leads forward from the reader.
        if (uiTime - m_Found.m_uiTime > BISECT_DISTANCE && iMiddle > iLow)
        {
            bMoved = MoveReader(iMiddle);
            bSkipLine = true;
            bBisect = true;
        }
    }
    else if (m_Found.m_uiTime == 0 && m_First.m_uiTime != 0)
    {
        // Nothing of the device found yet: an earlier search may have left the reader anywhere, so
        // search the whole file again, halving while the instant is far.
        bMoved = MoveReader(0);
        bBisect = true;
    }
    if (!bMoved)
    {
        return 1;
    }
    // A readable line has at least 20 bytes, so a file of 2000 bytes allows 100 reads. The limit
    // ends a search whose jumps would not settle.
    const int64_t iMaxLines = m_iFileSize / static_cast<int64_t>(MIN_LINE_LENGTH);
    std::string sLine;
    for (;;)
    {
        if (static_cast<int64_t>(m_uiLastIterations) >= iMaxLines)
        {
            LogFormatted(GetLogger(), LOG_WARNING,
                         "Number of iterations to find location exceeds history file (%ls) size (%lld)",
                         m_wsFilePath.c_str(), static_cast<long long>(m_iFileSize));
            return 1;
        }
        ++m_uiLastIterations;
        if (ReadLine(sLine) != 1)
        {
            // The file ends before a later entry: what this search found is still the answer (the
            // newest positions are at the end of the day's file).
            if (bFound && m_iReadPosition >= m_iFileSize)
            {
                Found = m_Found;
                return 3;
            }
            return 1;
        }
        if (bSkipLine)
        {
            bSkipLine = false;
            continue;
        }
        SLocationEntry Entry;
        if (!ParseLocationLine(sLine, Entry))
        {
            return 1;
        }
        const int64_t iAfter = m_iReadPosition;
        if (m_First.m_uiTime == 0)
        {
            m_First = Entry;
            if (iLow + MAX_LINE_LENGTH < iHigh)
            {
                bBisect = true;
            }
            if (uiTime < Entry.m_uiTime)
            {
                return 1;
            }
        }
        // Lines of other devices steer the search but are not answers. A match is kept at once,
        // and a later one replaces it.
        if (Entry.m_Location.m_uiDeviceId == uiDevice && Entry.m_uiTime <= uiTime)
        {
            m_Found = Entry;
            bFound = true;
            if (Entry.m_uiTime == uiTime)
            {
                Found = m_Found;
                return 3;
            }
        }
        if (Entry.m_uiTime < uiTime)
        {
            iLow = iAfter;
            // Halving goes on while the line is far short of the instant and the window is wider
            // than one longest line. Otherwise reading continues straight from here, so that the
            // first later line is not jumped over.
            if (bBisect && uiTime - Entry.m_uiTime > BISECT_DISTANCE && iHigh - iLow > MAX_LINE_LENGTH)
            {
                MoveReader((iLow + iHigh - MAX_LINE_LENGTH) / 2);
                bSkipLine = true;
            }
            else
            {
                bBisect = false;
            }
            continue;
        }
        // A line of this device at this instant has already returned above, so this is another
        // device's; the wanted one may follow with the same time.
        if (Entry.m_uiTime == uiTime)
        {
            continue;
        }
        iHigh = iAfter;
        iLow = std::min(iLow, iHigh);
        if (!bBisect)
        {
            // In straight reading this is the first later line. It is kept so that instants before
            // it can be answered without reading, and the reader stands just behind it.
            m_Next = Entry;
            if (m_Found.m_uiTime != 0)
            {
                Found = m_Found;
                return bFound ? 3 : 2;
            }
            return 1;
        }
        // Near the file's start the difference can be negative, which MoveReader would refuse. It
        // becomes 0, where a line begins and nothing needs skipping.
        const int64_t iMiddle = std::max<int64_t>(0, (iLow + iHigh - MAX_LINE_LENGTH) / 2);
        MoveReader(iMiddle);
        bSkipLine = iMiddle != 0;
        // Once the window is no wider than one longest line, iMiddle is at or before iLow. Further
        // halving would gain nothing, so the rest is read line by line.
        if (iLow + MAX_LINE_LENGTH >= iAfter)
        {
            bBisect = false;
        }
    }
}

} // namespace tvx
