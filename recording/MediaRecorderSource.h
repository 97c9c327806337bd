// IMediaRecorderSource: what a media recorder asks of the protocol manager besides the stream
// headers its writer fetches: the device's last configuration, status and rules (copies), and
// whether a local capture-device handler serves the device. The recorders collection hands the
// recorders an adapter over the manager; tests hand them a scripted one.
//
// Contract: GetLastDeviceConfiguration and GetLastDeviceStatus answer false for a device whose
// record has not been received; GetLastDeviceRules answers false and leaves the rules as they were
// for an unknown device. The object is counted (ISticky, from IRecordingStreamSource).
//
// Threads: any thread; the recorder calls it while holding its own lock, so an implementation never
// calls back into a recorder.
#pragma once

#include <cstdint>

#include "manager/seams/RecordingStreamSource.h"

namespace tvx
{

class CCaptureDeviceConfiguration;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;

class IMediaRecorderSource : public IRecordingStreamSource
{
public:
    virtual bool GetLastDeviceConfiguration(int32_t iDeviceID,
                                            CCaptureDeviceConfiguration& Configuration) = 0;
    virtual bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& Status) = 0;
    virtual bool GetLastDeviceRules(int32_t iDeviceID, CCaptureDeviceRules& Rules) = 0;
    virtual bool IsLocalDevice(int32_t iDeviceID) = 0;

protected:
    ~IMediaRecorderSource() override = default;
};

} // namespace tvx
