// CEventsHistory: the events reported by capture devices, stamped with the time they were logged,
// kept in memory and written one line each to a file in the dated recording folders
// ("DeviceEvents_<id>.txt" for a device's own history, "EventsLog_<yyyy>_<mm>_<dd>.txt" for the
// shared one).
//
// Contract: the list holds only entries not yet written: LogEvent refuses with -1 while it holds
// capacity (256) of them (counted in the log), and refuses an event equal to the last one logged
// within the same second. With the write flag the list is written in order at once; a written
// entry leaves the list, a failed write keeps it and everything after it for the next
// WriteMultipleEventsToFile. A line is "<yyyy/mm/dd hh:mm:ss> <tvx:CaptureDeviceEvent .../>\r\n" in
// local time, UTF-8. Once an open fails nothing is written until HandleConfigurationChange. The
// clock and the line writes are virtual so that tests can drive days and failing writes.
//
// Threads: logging from any thread; a mutex guards the list and counters, a second one makes line
// writes and file switches one writer at a time (taken before the list mutex, never after).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "foundation/MutualExclusion.h"
#include "manager/seams/EventsHistory.h"
#include "recording/DailyHistoryFile.h"
#include "records/CaptureDeviceEvent.h"

namespace tvx
{

class ILogger;

struct SEventEntry
{
    uint32_t m_uiSequence = 0;
    // Never reused; tells an entry apart after renumbering.
    uint64_t m_uiId = 0;
    // UTC file time (100 ns units since 1601).
    uint64_t m_uiTime = 0;
    SCaptureDeviceEvent m_Event;
};

std::wstring GetEventsLogFileName(int32_t iDeviceID, const SDateTime& Date);
// The whole line of an entry, CR LF included; empty when the event gives no text.
std::string FormatEventLine(const SCaptureDeviceEvent& Event, const SDateTime& Local);
// A line without its CR LF back into its local time and event.
bool ParseEventLine(const std::string& sLine, SDateTime& Local, SCaptureDeviceEvent& Event);

class CEventsHistory : public IEventsHistory
{
public:
    static constexpr int32_t DEFAULT_CAPACITY = 256;

    CEventsHistory();
    ~CEventsHistory() override;
    CEventsHistory(const CEventsHistory&) = delete;
    CEventsHistory& operator=(const CEventsHistory&) = delete;

    // IEventsHistory; LogEvent answers whether the event was kept, *pbWritten whether it reached
    // the file.
    void SetStorageSettings(CMediaRecorderConfiguration* pSettings) override;
    void SetOneFilePerDay(bool bOneFilePerDay) override;
    void SetDeviceID(int32_t iDeviceID) override;
    void SetDeviceInformationSource(IHasLastDeviceStatus* pSource) override;
    bool LogEvent(const SCaptureDeviceEvent& Event, bool bWriteAtOnce, bool* pbWritten) override;
    void WriteMultipleEventsToFile() override;
    void HandleConfigurationChange() override;

    // The number of unwritten entries before this one (0 after a day switch), or -1 when refused.
    int LogEvent(const SCaptureDeviceEvent& Event, bool bWriteAtOnce, bool& bSwitched, bool& bWritten);
    bool WriteLogEntryToFile(const SEventEntry& Entry, bool& bSwitched);

    // Used only when no storage settings are set.
    void SetRootFolder(const std::wstring& wsRoot);
    void SetCapacity(int32_t iCapacity);
    // Not owned; the process logger when none is set.
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }
    int GetEntryCount();
    uint32_t GetRefusedCount();
    std::wstring GetFilePath();

protected:
    virtual uint64_t GetCurrentFileTime();
    // Writes one whole line to the open file; true when every byte was written.
    virtual bool WriteLineBytes(const std::string& sLine);

private:
    // Writes the list in order under the writer lock; true when the entry uiId was written;
    // bSwitched tells whether a write started a new day.
    bool WritePending(uint64_t uiId, bool& bSwitched);
    void NoteRefused();
    ILogger* GetLogger() const;

    CMutualExclusion m_Lock;
    CMutualExclusion m_WriterLock;
    std::vector<SEventEntry> m_Entries;
    CDailyHistoryFile m_Output;
    IHasLastDeviceStatus* m_pDeviceInformationSource = nullptr;
    uint32_t m_uiSequence = 0;
    uint64_t m_uiNextId = 0;
    int32_t m_iCapacity = DEFAULT_CAPACITY;
    int32_t m_iDeviceID = 0;
    uint32_t m_uiRefused = 0;
    // The last event logged, for dropping a repeat within its second.
    bool m_bHasLast = false;
    SEventEntry m_Last;
    ILogger* m_pLogger = nullptr;
};

} // namespace tvx
