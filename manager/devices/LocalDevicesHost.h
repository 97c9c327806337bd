// ILocalDevicesHost: what the local capture-device handlers vector asks of the protocol manager
// that owns it. The manager implements it.
//
// Contract: SetTime sets the local clock from local calendar fields (telling its conversations
// before and after) and answers whether it did. IsDeviceAccessAllowed answers whether the viewer
// on the context reaches the access level on the device: always for a context this engine opened
// itself, otherwise by the viewer's channel or the access rights table.
//
// Threads: the polling threads and the threads of the manager's callers.
#pragma once

#include <cstdint>

namespace tvx
{

class CMessagingConnectionContext;
struct SDateTime;

class ILocalDevicesHost
{
public:
    virtual bool SetTime(const SDateTime& LocalTime) = 0;
    virtual bool IsDeviceAccessAllowed(int32_t iDeviceID, CMessagingConnectionContext* pContext,
                                       int32_t iRequiredLevel) = 0;

protected:
    virtual ~ILocalDevicesHost() = default;
};

} // namespace tvx
