// ITrackerInformationRetriever: how the host program tells the manager which device a GPS tracker
// stands for: given the tracker's IMEI text, the device's information holder (configuration,
// status, rules, status extension, geo-fences).
//
// Contract: the holder comes back with a reference in Holder; null (Holder untouched) for an IMEI
// the host does not know. The engine installs none; a host may, before the trackers start sending.
//
// Threads: called on the polling threads that receive tracker messages.
#pragma once

#include <string>

#include "foundation/StickyPtr.h"

namespace tvx
{

class IHasCaptureDeviceInformation;

class ITrackerInformationRetriever
{
public:
    virtual IHasCaptureDeviceInformation*
    RetrieveDeviceInformation(const std::string& Imei, CStickyPtr<IHasCaptureDeviceInformation>& Holder) = 0;

protected:
    virtual ~ITrackerInformationRetriever() = default;
};

} // namespace tvx
