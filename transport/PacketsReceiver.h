// IPacketsReceiver: a bound UDP socket that receives datagrams for a packet parser.
//
// Contract: CreateSender returns a new sender (count 0) that sends from the receiver's own socket,
// so that answers come back to its port, or null when the receiver is closed. GetPort is -1 when
// closed. Texts stay valid until the receiver is started again or released.
//
// Threads: any thread.
#pragma once

#include "foundation/Connection.h"

namespace tvx
{

class IPacketsSender;

class IPacketsReceiver : public IDisconnectable
{
public:
    virtual IPacketsSender* CreateSender() = 0;
    virtual int GetPort() = 0;
    virtual const char* GetLocalAddress() = 0;
    virtual const wchar_t* GetInterfaceName() = 0;

protected:
    ~IPacketsReceiver() override = default;
};

} // namespace tvx
