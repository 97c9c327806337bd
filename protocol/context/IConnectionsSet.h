// IConnectionsSet: what this layer asks of the protocol manager's set of connection contexts. The
// manager (one layer up) owns the set and implements it; the automatic multi-path connection uses
// it to register the contexts it opens and to end the ones it no longer wants.
//
// Contract: AddContext takes a reference on the context and gives it the set's next context
// number (CMessagingConnectionContext::SetCommandContextId), which the context keeps. The finders
// return a context with a reference held in Holder, or null. FindMatchingContext answers the first
// context made for the same provider, interface name, local address, server address and ports.
// DisconnectIfMember removes a member, calls its Disconnect and drops the set's reference; it does
// nothing for a context that is not a member. DisconnectByPriority does the same for every member
// of that provider, server address and ports whose priority is greater than or equal to iPriority,
// except pSpare, and answers how many it ended. RefileDatagramContext is the call of a member whose
// datagram port changed (CMessagingConnectionContext::SetOwningSet names the set it calls).
//
// Threads: any thread; the set guards itself with its own lock, which it does not hold while it
// calls a context's Disconnect.
#pragma once

#include <cstdint>

#include "foundation/StickyPtr.h"

namespace tvx
{

class CMessagingConnectionContext;
class INetworkConnectionsProvider;

class IConnectionsSet
{
public:
    virtual void AddContext(CMessagingConnectionContext* pContext) = 0;
    virtual CMessagingConnectionContext*
    FindMatchingContext(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                        const char* szLocalAddress, const char* szServerAddress, int iTcpPort, int iUdpPort,
                        CStickyPtr<CMessagingConnectionContext>& Holder) = 0;
    virtual CMessagingConnectionContext* FindContextById(int32_t iNumber,
                                                         CStickyPtr<CMessagingConnectionContext>& Holder) = 0;
    virtual void DisconnectIfMember(CMessagingConnectionContext* pContext) = 0;
    virtual int DisconnectByPriority(INetworkConnectionsProvider* pProvider, int32_t iPriority,
                                     const char* szServerAddress, int iTcpPort, int iUdpPort,
                                     CMessagingConnectionContext* pSpare) = 0;
    virtual void RefileDatagramContext(CMessagingConnectionContext* pContext) = 0;

protected:
    virtual ~IConnectionsSet() = default;
};

} // namespace tvx
