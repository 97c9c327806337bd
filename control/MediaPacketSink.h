// IMediaPacketSink: where the talk-back chain hands its media packets for the device: the engine
// in the control (CManagerPacketSink), a test's own sink elsewhere.
//
// Contract: SendPacketToDevice takes the built packet and the descriptor it was built from; when
// it answers true the packet's completion (SBinaryPacketFields::HandleDataTransport) runs exactly
// once, on this thread or later on another; when it answers false it never runs.
//
// Threads: any; completions come on the thread that finished the send.
#pragma once

#include "foundation/MediaPacketDescriptor.h"
#include "foundation/Sticky.h"

namespace tvx
{

struct SBinaryPacketFields;

class IMediaPacketSink : public virtual ISticky
{
public:
    virtual bool SendPacketToDevice(const SMediaPacketDescriptor& Descriptor,
                                    SBinaryPacketFields* pPacket) = 0;

protected:
    ~IMediaPacketSink() override = default;
};

} // namespace tvx
