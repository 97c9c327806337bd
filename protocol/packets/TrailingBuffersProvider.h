// ITrailingBuffersProvider: a packet whose bytes are followed on the wire by further buffers that
// are not copied into it (a payload kept outside the packet).
//
// Contract: GetTrailingBuffer is asked for indexes 1, 2, ... until it answers false; each true
// answer gives one buffer that a framing sender sends behind the packet bytes, in index order.
//
// Threads: the thread that sends the packet.
#pragma once

#include <cstdint>

namespace tvx
{

class ITrailingBuffersProvider
{
public:
    virtual bool GetTrailingBuffer(int iIndex, const uint8_t** ppBuffer, int32_t* piLength) = 0;

protected:
    virtual ~ITrailingBuffersProvider() = default;
};

} // namespace tvx
