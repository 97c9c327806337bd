// CCaptureDeviceChannelsVector: a snapshot of capture-device channels, each held with a reference,
// taken from the channels manager under its lock and acted on after the lock is released, so that
// work that sends or calls other registries never runs under the map's lock.
//
// Contract: the vector owns one reference per entry and drops them when it is destroyed.
// HandleOneSecondPeriod sends each channel's routing statistics; RequestStreams asks the manager's
// media streams again for every channel (after a conversation of a device that still has others
// ended). Both do nothing without a manager.
//
// Threads: a snapshot belongs to the thread that made it.
#pragma once

#include <vector>

#include "foundation/StickyPtr.h"

namespace tvx
{

class CCaptureDeviceChannel;
class CMessagingProtocolManagement;

class CCaptureDeviceChannelsVector : public std::vector<CStickyPtr<CCaptureDeviceChannel>>
{
public:
    void HandleOneSecondPeriod(CMessagingProtocolManagement* pManager) const;
    void RequestStreams(CMessagingProtocolManagement* pManager) const;
};

} // namespace tvx
