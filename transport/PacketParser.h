// IPacketParser: the receiver of the datagrams that arrive on a datagram listener (the protocol
// manager, the SNTP client, the name resolver).
//
// Contract: AllocatePacketBuffer may lend a buffer for the next datagram (it sets *ppData and the
// usable *piSize, and returns the packet that owns the buffer) or lend none (null). On entry
// *piSize is the datagram's length when the listener knows it (a parser may lend a larger buffer
// than usual for it, and never more than asked), or 0 for a buffer of the usual size. ParsePacket is given
// one datagram with its sender and takes over the packet (which may be null when the listener's own buffer
// was used): it must return it to its pool.
//
// Threads: both are called on a polling thread. ParsePacket runs without the listener's lock;
// AllocatePacketBuffer runs under it, so it must not call back into the listener.
#pragma once

#include <cstdint>

namespace tvx
{

class INetworkConnectionsProvider;
class IPacketsReceiver;
class IReturnablePacket;

class IPacketParser
{
public:
    virtual void ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                             const char* szSenderAddress, int iSenderPort, uint8_t* pData, int iLength,
                             IReturnablePacket* pPacket) = 0;
    virtual IReturnablePacket* AllocatePacketBuffer(uint8_t** ppData, int* piSize) = 0;

protected:
    virtual ~IPacketParser() = default;
};

} // namespace tvx
