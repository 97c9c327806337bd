// CLocationsHistory: the positions reported by capture devices, kept in memory and written one
// text line each to daily files in the dated recording folders ("DeviceLocations_<id>.txt" for a
// device's own history, "LocationsLog_<yyyy>_<mm>_<dd>.txt" for the shared one). Opened on an
// existing file it is also the file searcher of the location reader (FindByTime).
//
// Contract: LogLocation refuses with -1 while the list holds capacity (256) unwritten entries; a
// location logged with the write flag goes to the file at once and stays in the list only when
// the write failed, for the next WriteMultipleLocationsToFile, which writes the list in order,
// stops at the first failure and (with the erase flag) removes only the entries it wrote. Refusals
// are counted in the log. Once an open fails nothing is written until HandleConfigurationChange.
// A line is "<yyyy/mm/dd hh:mm:ss> <location text>\r\n" in local time, UTF-8. The clock and the
// line writes are virtual so that tests can drive days and failing writes.
//
// Threads: logging from any thread; a mutex guards the list and counters, a second one makes line
// writes and file switches one writer at a time (taken before the list mutex, never after). The
// search side (OpenForReading, FindByTime) belongs to one reader and takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "foundation/MutualExclusion.h"
#include "manager/seams/LocationsHistory.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "recording/DailyHistoryFile.h"

namespace tvx
{

class ILogger;

struct SLocationEntry
{
    uint32_t m_uiSequence = 0;
    // UTC file time (100 ns units since 1601); 0 means unknown.
    uint64_t m_uiTime = 0;
    SLocationInfo m_Location;
};

// Location flags of the history lines; the height is m_dAltitude.
constexpr uint32_t HISTORY_LOCATION_HEIGHT = 0x01;
constexpr uint32_t HISTORY_LOCATION_FROM_FILE = 0x08;
constexpr uint32_t HISTORY_LOCATION_FIX_TIME = 0x10;
// The time of fix (m_uiExtraValue, seconds) is a time of day below this, else seconds since 1970.
constexpr uint32_t HISTORY_SECONDS_PER_DAY = 86400;

// "tvx:DeviceID=%d tvx:Latitude=%3.6f tvx:Longitude=%3.6f" with the optional height and time of fix.
std::string FormatLocationText(const SLocationInfo& Location);
// Reads the text after the date back; false when a device id, latitude or longitude is missing.
bool ParseLocationText(const std::string& sText, SLocationInfo& Location);
// One line without its CR LF; false for lines shorter than 20 bytes or not parsing.
bool ParseLocationLine(const std::string& sLine, SLocationEntry& Entry);
std::wstring GetLocationsLogFileName(int32_t iDeviceID, const SDateTime& Date);

class CLocationsHistory : public ILocationsHistory
{
public:
    static constexpr int32_t DEFAULT_CAPACITY = 256;
    // Lines longer than this (with CR LF) end a search.
    static constexpr int64_t MAX_LINE_LENGTH = 512;

    CLocationsHistory();
    ~CLocationsHistory() override;
    CLocationsHistory(const CLocationsHistory&) = delete;
    CLocationsHistory& operator=(const CLocationsHistory&) = delete;

    // ILocationsHistory
    void SetStorageSettings(CMediaRecorderConfiguration* pSettings) override;
    void SetOneFilePerDay(bool bOneFilePerDay) override;
    void SetDeviceID(int32_t iDeviceID) override;
    int LogLocation(const SLocationInfo& Location, bool bWriteAtOnce) override;
    int WriteMultipleLocationsToFile(bool bRemoveWritten) override;
    void HandleConfigurationChange() override;
    void Close() override;

    // Used only when no storage settings are set.
    void SetRootFolder(const std::wstring& wsRoot);
    void SetCapacity(int32_t iCapacity);
    // Not owned; the process logger when none is set.
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }
    bool WriteLocationEntryToFile(const SLocationEntry& Entry, bool& bSwitched);
    int GetEntryCount();
    uint32_t GetRefusedCount();
    std::wstring GetFilePath();

    // ---- Search side ----
    bool OpenForReading(const std::wstring& wsPath);
    const std::wstring& GetReadPath() const { return m_wsFilePath; }
    // 3: a new entry of the device at or before the instant (out); 2: the entry at or before the
    // instant is the one answered last (out holds it); 1: this file cannot answer.
    int FindByTime(int32_t iDeviceID, uint64_t uiTime, SLocationEntry& Found);
    // Lines read by the last FindByTime.
    uint32_t GetLastIterationCount() const { return m_uiLastIterations; }

protected:
    // The current UTC file time.
    virtual uint64_t GetCurrentFileTime();
    // Writes one whole line to the open file; true when every byte was written.
    virtual bool WriteLineBytes(const std::string& sLine);

private:
    bool WriteLocationLine(const SLocationEntry& Entry, const SDateTime& Local);
    void NoteRefused();
    ILogger* GetLogger() const;
    bool MoveReader(int64_t iPosition);
    // 1: a line (without CR LF) in sLine; 0: no whole line within MAX_LINE_LENGTH or the data ended.
    int ReadLine(std::string& sLine);

    CMutualExclusion m_Lock;
    CMutualExclusion m_WriterLock;
    std::vector<SLocationEntry> m_Entries;
    CDailyHistoryFile m_Output;
    uint32_t m_uiSequence = 0;
    int32_t m_iCapacity = DEFAULT_CAPACITY;
    // The device id for the refusal log, read without the writer lock.
    int32_t m_iDeviceID = 0;
    uint32_t m_uiRefused = 0;
    ILogger* m_pLogger = nullptr;

    // The file a search reads.
    CFileAccess m_File;
    std::wstring m_wsFilePath;

    // Search caches: found last (F), the first entry after it (N), the file's first entry (P).
    SLocationEntry m_Found;
    SLocationEntry m_Next;
    SLocationEntry m_First;
    std::vector<char> m_ReadBuffer;
    int64_t m_iBufferStart = 0;
    int64_t m_iReadPosition = 0;
    int64_t m_iFileSize = 0;
    uint32_t m_uiLastIterations = 0;
};

} // namespace tvx
