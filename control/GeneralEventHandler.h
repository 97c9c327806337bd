// IGeneralEventHandler: the control's side of its monitor behaviour: what the behaviour, running on
// the polling thread, reports to the control. The control answers by posting to its window, never
// by touching it.
//
// Threads: called on the manager's polling threads.
#pragma once

namespace tvx
{

struct SMediaPacketDescriptor;

class IGeneralEventHandler
{
public:
    // One media packet of a stream the control watches; its payload lives only for the call.
    virtual void HandleMediaPacket(const SMediaPacketDescriptor& Packet) = 0;

protected:
    virtual ~IGeneralEventHandler() = default;
};

} // namespace tvx
