// IEventsHistory: the manager's side of the history file of device events.
//
// Contract: inactive until the owner gives it its storage settings; with one file per day a new
// file starts whenever an entry's date differs from the open file's. LogEvent refuses when the
// in-memory list is full. HandleConfigurationChange closes the open file.
//
// Threads: polling threads.
#pragma once

#include <cstdint>

namespace tvx
{

class CMediaRecorderConfiguration;
class IHasLastDeviceStatus;
struct SCaptureDeviceEvent;

class IEventsHistory
{
public:
    virtual ~IEventsHistory() = default;

    virtual void SetStorageSettings(CMediaRecorderConfiguration* pSettings) = 0;
    virtual void SetOneFilePerDay(bool bOneFilePerDay) = 0;
    // A history of one device's own (0, the default, serves every device).
    virtual void SetDeviceID(int32_t iDeviceID) = 0;
    virtual void SetDeviceInformationSource(IHasLastDeviceStatus* pSource) = 0;
    virtual bool LogEvent(const SCaptureDeviceEvent& Event, bool bWriteAtOnce, bool* pbWritten) = 0;
    virtual void WriteMultipleEventsToFile() = 0;
    virtual void HandleConfigurationChange() = 0;
};

} // namespace tvx
