// INetworkChangesScanTrigger: how the network interfaces list asks for a network-changes scan when
// the system reports a change; the scan runs at the next scheduler pass.
//
// Threads: any thread.
#pragma once

namespace tvx
{

class INetworkChangesScanTrigger
{
public:
    virtual void TriggerNetworkChangesScan() = 0;

protected:
    virtual ~INetworkChangesScanTrigger() = default;
};

} // namespace tvx
