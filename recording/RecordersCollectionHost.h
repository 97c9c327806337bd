// IRecordersCollectionHost: what the media recorders collection asks of the protocol manager: the
// device records its recorders read (IMediaRecorderSource), the records its triggers read, whether
// a device is local or known, the two schedulers, the recording status announcements and the
// storage functional state. The manager's adapter (CManagerRecordersHost) implements it; tests
// hand the collection a scripted one.
//
// Contract: the Get* lookups answer false for a device whose record has not been received and
// leave the output as it was. GetScheduler and GetPreferredScheduler may answer null once the
// manager has shut down. GetStorageStatus answers an EStorageFunctionalState value.
//
// Threads: any thread. The collection calls it without holding its own lock, except the lookups of
// IMediaRecorderSource, which recorders make under their own lock; an implementation never calls
// back into the collection or a recorder.
#pragma once

#include <cstdint>

#include "recording/MediaRecorderSource.h"

namespace tvx
{

class CCaptureDeviceStatusExtension;
class IScheduler;
struct SGeofenceList;
struct SLocationInfo;

class IRecordersCollectionHost : public IMediaRecorderSource
{
public:
    virtual bool GetLastDeviceStatusExtension(int32_t iDeviceID,
                                              CCaptureDeviceStatusExtension& Extension) = 0;
    virtual bool GetLastDeviceFences(int32_t iDeviceID, SGeofenceList& Fences) = 0;
    virtual bool GetDeviceLocation(int32_t iDeviceID, SLocationInfo& Location) = 0;
    virtual bool IsKnownDevice(int32_t iDeviceID) = 0;
    virtual IScheduler* GetScheduler() = 0;
    virtual IScheduler* GetPreferredScheduler() = 0;
    // The "Media Recording Status" message to the monitors, built from the collection's status.
    virtual void SendRecordingStatusMessage() = 0;
    // The change of the local recording status to the local capture-device handlers.
    virtual void HandleLocalRecordingStatusChange(int32_t iValue) = 0;
    virtual int32_t GetStorageStatus() = 0;
    virtual void SetStorageStatus(int32_t iState) = 0;

protected:
    ~IRecordersCollectionHost() override = default;
};

} // namespace tvx
