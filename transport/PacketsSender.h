// IPacketsSender: sends datagrams to one target.
//
// Contract: SetTarget stores the target (a dotted address, or a host name when resolution is
// allowed) and returns whether its address is known. Send sends one datagram and tells the
// optional completion handler at once: 0 when it left, a system error number when sending
// failed, -789 when nothing left for a non-empty datagram, -797 when the target is unknown;
// it returns the bytes sent. uiReserved is ignored.
//
// Threads: a sender belongs to one owner, which uses it from one thread at a time.
#pragma once

#include <cstdint>

#include "foundation/Connection.h"

namespace tvx
{

class IDataTransportHandler;

class IPacketsSender : public IDisconnectable
{
public:
    static constexpr int RESULT_NOTHING_SENT = -789;
    static constexpr int RESULT_TARGET_UNKNOWN = -797;

    virtual bool SetTarget(const char* szHost, bool bNameResolutionAllowed, bool bBroadcast, int iPort) = 0;
    virtual int Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
                     uint32_t uiReserved) = 0;
    virtual const char* GetTargetAddress() = 0;
    virtual int GetPort() = 0;
    virtual bool IsValid() = 0;

protected:
    ~IPacketsSender() override = default;
};

} // namespace tvx
