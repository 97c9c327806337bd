// IHasCaptureDeviceInformation: what a device channel or a local capture-device handler offers
// about its device: its last configuration, status, rules, status extension and geo-fences.
//
// Contract: each operation returns a reference to the holder's own record, valid while the holder
// lives; callers that keep anything copy it. The configuration's device identifier identifies the
// device.
//
// Threads: the holder says which threads may read while it updates its records.
#pragma once

#include "foundation/Sticky.h"

namespace tvx
{

class CCaptureDeviceConfiguration;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
struct SGeofenceList;

class IHasCaptureDeviceInformation : public virtual ISticky
{
public:
    virtual const CCaptureDeviceConfiguration& GetConfiguration() = 0;
    virtual const CCaptureDeviceStatus& GetStatus() = 0;
    virtual const CCaptureDeviceRules& GetRules() = 0;
    virtual const CCaptureDeviceStatusExtension& GetStatusExtension() = 0;
    virtual const SGeofenceList& GetFences() = 0;

protected:
    ~IHasCaptureDeviceInformation() override = default;
};

} // namespace tvx
