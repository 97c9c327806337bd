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

class CJSONObjectPtr;
class CMessagingConnectionContext;
class IFCMConnection;
class ILogger;
struct SCaptureDeviceCommand;
class IScheduler;

class IFCMDevicesMap
{
public:
    virtual ~IFCMDevicesMap() = default;

    // The manager's scheduler (for the pings of registrations kept from an earlier run) and logger,
    // given right after the object is made.
    virtual void Attach(IScheduler*, ILogger*) {}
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
    // Registers the device under the pair; the registration stands whatever follows. *piDisplaced
    // is the id the pair was registered under before when that differs from the new one, else 0.
    // The password is the device's own and is never logged.
    virtual void SetDevice(int32_t, const std::string&, const std::string&, const std::string&,
                           const std::wstring&, IScheduler*, int32_t* piDisplaced)
    {
        *piDisplaced = 0;
    }
    // The registered device has connected: the commands queued while it slept go out on the
    // conversation.
    virtual void SendPendingDeviceCommands(int32_t, CMessagingConnectionContext*) {}
    // An FCM answer about the device of the pair (to a ping, for example).
    virtual void HandleResponse(const std::string&, const std::string&, CJSONObjectPtr&) {}
};

} // namespace tvx
