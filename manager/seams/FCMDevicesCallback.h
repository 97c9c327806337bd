// IFCMDevicesCallback: what the map of push-registered devices tells the manager: a device was
// removed (reason as 8-bit text).
//
// Threads: called on a polling thread.
#pragma once

#include <cstdint>

namespace tvx
{

class IFCMDevicesCallback
{
public:
    virtual void HandleFCMDeviceRemoved(int32_t iDeviceID, const char* szReason) = 0;

protected:
    virtual ~IFCMDevicesCallback() = default;
};

} // namespace tvx
