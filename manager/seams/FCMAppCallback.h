// IFCMAppCallback: what the push-notification connection tells the manager: a message that a
// device sent through FCM (a JSON object) and a device that FCM reports unreachable.
//
// Threads: called on a polling thread.
#pragma once

#include <string>

namespace tvx
{

class CJSONObjectPtr;

class IFCMAppCallback
{
public:
    virtual void HandleFCMMessageFromDevice(const std::string& ApplicationName,
                                            const std::string& DeviceToken, CJSONObjectPtr& Message) = 0;
    virtual void HandleFCMDeviceUnreachable(const std::string& ApplicationName,
                                            const std::string& DeviceToken) = 0;

protected:
    virtual ~IFCMAppCallback() = default;
};

} // namespace tvx
