// INetworkAddressChangesListener: told when a local IPv4 address becomes available or is lost.
//
// Contract: each report carries the provider whose interface list saw the change, the interface
// name (possibly empty), the interface order and kind (the priority, lower is better) and the
// dotted address. HandleLocalAddressList reports a lost address.
//
// Threads: reports come on the thread that checks the interface list (the polling thread), with
// the list's lock held: a listener must not call back into the list.
#pragma once

#include <cstdint>

#include "foundation/Connection.h"

namespace tvx
{

class INetworkConnectionsProvider;

class INetworkAddressChangesListener : public IDisconnectable
{
public:
    virtual void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider,
                                         const wchar_t* wszInterfaceName, int32_t iOrder, int32_t iPriority,
                                         const char* szLocalAddress) = 0;
    virtual void HandleLocalAddressList(INetworkConnectionsProvider* pProvider,
                                        const wchar_t* wszInterfaceName, int32_t iOrder, int32_t iPriority,
                                        const char* szLocalAddress) = 0;

protected:
    ~INetworkAddressChangesListener() override = default;
};

} // namespace tvx
