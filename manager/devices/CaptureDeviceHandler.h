// ICaptureDeviceHandler: a capture device served inside this process (its cameras and microphones
// are driven here instead of through a connection). The manager asks such handlers first wherever
// it looks a device up, and gives them the commands addressed to their device.
//
// Contract: reference counted; the first five operations describe the device
// (IHasCaptureDeviceInformation). HandleCommand gets the command-context of the connection the
// command came on, or null for a command of this process. Reserved8 is never called by the engine.
// SetStreaming starts or stops one channel towards the Broadcast (0) or Recording (1) destination.
//
// Threads: the manager calls from the polling threads and from the threads of command senders;
// an implementation guards its own state.
#pragma once

#include <cstdint>

#include "manager/devices/HasCaptureDeviceInformation.h"
#include "records/MediaEnumerations.h"

namespace tvx
{

class INetworkCommandContext;
struct SCaptureDeviceCommand;

class ICaptureDeviceHandler : public IHasCaptureDeviceInformation
{
public:
    virtual bool HandleCommand(INetworkCommandContext* pSource, const SCaptureDeviceCommand& Command) = 0;
    virtual void HandleLocalRecordingStatusChange(int32_t iValue) = 0;
    virtual void Reserved8() = 0;
    virtual bool SetStreaming(EMediaType emtMediaType, int32_t iChannelIndex,
                              EMediaStreamDestination emsdDestination, bool bStart) = 0;
    virtual void HandlePacketSendFailure() = 0;
    virtual void HandleStorageSetting(int32_t iValue) = 0;

protected:
    ~ICaptureDeviceHandler() override = default;
};

} // namespace tvx
