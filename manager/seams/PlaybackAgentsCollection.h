// IPlaybackAgentsCollection: the manager's side of the agents that play recordings back to peers.
//
// Threads: polling threads; ReleaseAllResources also from the control's thread.
#pragma once

#include <cstdint>

namespace tvx
{

struct SCaptureDeviceCommand;

class IPlaybackAgentsCollection
{
public:
    virtual ~IPlaybackAgentsCollection() = default;

    virtual void SetMaxPacketDataSize(int32_t iSize) = 0;
    // Playback command types 36-43, 72, 93, 96, 99 and 103; false for a type it does not handle.
    virtual bool HandlePlaybackCommand(const SCaptureDeviceCommand& Command) = 0;
    virtual void ReleaseAllResources() = 0;
};

} // namespace tvx
