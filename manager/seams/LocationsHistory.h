// ILocationsHistory: the manager's side of the history file of device locations.
//
// Contract: inactive until the owner gives it its storage settings; with one file per day a new
// file starts whenever an entry's date differs from the open file's. HandleConfigurationChange
// and Close close the open file.
//
// Threads: polling threads; Close also from the control's thread.
#pragma once

#include <cstdint>

namespace tvx
{

class CMediaRecorderConfiguration;
struct SLocationInfo;

class ILocationsHistory
{
public:
    virtual ~ILocationsHistory() = default;

    virtual void SetStorageSettings(CMediaRecorderConfiguration* pSettings) = 0;
    virtual void SetOneFilePerDay(bool bOneFilePerDay) = 0;
    // A history of one device's own (0, the default, serves every device).
    virtual void SetDeviceID(int32_t iDeviceID) = 0;
    virtual int LogLocation(const SLocationInfo& Location, bool bWriteAtOnce) = 0;
    virtual int WriteMultipleLocationsToFile(bool bRemoveWritten) = 0;
    virtual void HandleConfigurationChange() = 0;
    virtual void Close() = 0;
};

} // namespace tvx
