// IReturnablePacket: a buffer lent from a pool (a binary packet, a datagram buffer) that its
// holder hands back when done with it.
//
// Contract: ReturnToPool gives the object back to the pool that lent it; an object outside a
// pool ignores the call. After the call the holder must not touch the object again.
//
// Threads: implementations accept the call from any thread.
#pragma once

namespace tvx
{

class IReturnablePacket
{
public:
    virtual void ReturnToPool() = 0;

protected:
    virtual ~IReturnablePacket() = default;
};

} // namespace tvx
