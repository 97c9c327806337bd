// IConnectionsListener: a listening TCP socket that turns accepted clients into connections.
//
// Contract: GetPort is the listening port, -1 when not listening; Disconnect stops listening and
// may be called more than once.
//
// Threads: any thread.
#pragma once

#include "foundation/Connection.h"

namespace tvx
{

class IConnectionsListener : public IDisconnectable
{
public:
    virtual int GetPort() = 0;

protected:
    ~IConnectionsListener() override = default;
};

} // namespace tvx
