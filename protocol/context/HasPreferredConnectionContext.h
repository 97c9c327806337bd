// IHasPreferredConnectionContext: the owner of several paths to one peer, asked by a path which
// of them a send should take now.
//
// Contract: GetPreferredConnectionContext answers the asking context itself while fewer than two
// paths are known (Holder untouched); otherwise the chosen path, also stored in Holder with a
// reference. Queue times are raw time (µs).
//
// Threads: the send path (polling thread and engine threads holding a context reference).
#pragma once

#include <cstdint>

#include "foundation/StickyPtr.h"

namespace tvx
{

class CMessagingConnectionContext;

class IHasPreferredConnectionContext
{
public:
    virtual CMessagingConnectionContext*
    GetPreferredConnectionContext(CMessagingConnectionContext* pAsking,
                                  CStickyPtr<CMessagingConnectionContext>& Holder) = 0;
    virtual double GetAvailableQueueSize() = 0;
    virtual uint64_t GetSmallestOldestQueuedDataTime() = 0;
    virtual int GetConnectionsCount() = 0;

protected:
    virtual ~IHasPreferredConnectionContext() = default;
};

} // namespace tvx
