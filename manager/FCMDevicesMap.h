// IFCMDevicesMap: the manager's side of the map of push-registered devices.
//
// Contract: RemoveDevice answers the removed device's identifier (0 or less when none).
//
// Threads: polling threads.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

class CMessagingConnectionContext;
class IFCMConnection;
struct SCaptureDeviceCommand;

class IFCMDevicesMap
{
public:
    virtual ~IFCMDevicesMap() = default;

    virtual bool HasDevice(int32_t iDeviceID) = 0;
    virtual int32_t RemoveDevice(const std::string& ApplicationName, const std::string& DeviceToken) = 0;
    virtual void HandleConnectionTermination(CMessagingConnectionContext* pContext) = 0;
    // Wakes an asleep registered device with the command through the push service; the user
    // name says who asked. False when the device cannot be told.
    virtual bool NotifyDeviceAboutServerCommand(IFCMConnection*, const SCaptureDeviceCommand&,
                                                CMessagingConnectionContext*, const std::wstring&)
    {
        return false;
    }
};

} // namespace tvx
