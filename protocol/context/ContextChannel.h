// IContextChannel: the one channel object the manager attaches to a conversation: the device's
// channel on a device's conversation, the monitor's channel on a monitor's. The connection context
// holds it (with a reference) for the manager and asks it one thing of its own.
//
// Contract: reference counted; HasClientStreamEntries answers whether the channel has client-stream
// entries (a monitor's channel has none and answers false).
//
// Threads: any thread holding a reference; the channel guards itself.
#pragma once

#include "foundation/Sticky.h"

namespace tvx
{

class IContextChannel : public virtual ISticky
{
public:
    virtual bool HasClientStreamEntries() = 0;

protected:
    ~IContextChannel() override = default;
};

} // namespace tvx
