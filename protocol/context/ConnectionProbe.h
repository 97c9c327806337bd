// IConnectionProbe: told by a connection context whenever its connected flag changes.
//
// Contract: called with the context, its source (local) address text, the interface priority kept
// beside it (-1 until set; lower is better) and the new value; the probe is reference counted and
// held by the context.
//
// Threads: the thread that changes the flag (polling thread or a scheduler task).
#pragma once

#include <cstdint>

#include "foundation/Sticky.h"

namespace tvx
{

class CMessagingConnectionContext;

class IConnectionProbe : public virtual ISticky
{
public:
    virtual void HandleConnectionStateChange(CMessagingConnectionContext* pContext,
                                             const char* szSourceAddress, int32_t iPriority,
                                             bool bConnected) = 0;

protected:
    ~IConnectionProbe() override = default;
};

} // namespace tvx
