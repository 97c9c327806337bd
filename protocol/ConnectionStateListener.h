// IConnectionStateListener: told by a connection context whenever its connected flag changes.
//
// Contract: called with the context, its local address text, the address number kept beside it
// (-1 until set) and the new value; the listener is reference counted and held by the context.
//
// Threads: the thread that changes the flag (polling thread or a scheduler task).
#pragma once

#include "foundation/Sticky.h"

namespace tvx
{

class CMessagingConnectionContext;

class IConnectionStateListener : public virtual ISticky
{
public:
    virtual void HandleConnectionState(CMessagingConnectionContext* pContext, const char* szLocalAddress,
                                       int iAddressNumber, bool bConnected) = 0;

protected:
    ~IConnectionStateListener() override = default;
};

} // namespace tvx
